#include "legalnotice.h"

#include "theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TLN {

LegalNotice::LegalNotice(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("TLN__LegalNotice"));
    resize(591, 360);
    setWindowTitle(tr("Legal notice"));
    auto *layout = new QVBoxLayout(this);
    auto *header = new QLabel(tr("Legal notice"), this);
    header->setObjectName(QStringLiteral("header"));
    QFont font = header->font();
    font.setPointSize(13);
    header->setFont(font);
    header->setAlignment(Qt::AlignCenter);
    layout->addWidget(header);
    _notice = new QLabel(QStringLiteral("TextLabel"), this);
    _notice->setObjectName(QStringLiteral("notice"));
    layout->addWidget(_notice, 1);
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    row->addWidget(closeButton);
    layout->addLayout(row);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    customizeStyle();
}

void LegalNotice::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        customizeStyle();
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

void LegalNotice::customizeStyle()
{
    QString notice = Theme::instance()->legalNotice() + Theme::instance()->aboutDetails();
    Theme::replaceLinkColorStringBackgroundAware(notice);
    _notice->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextBrowserInteraction);
    _notice->setText(notice);
    _notice->setWordWrap(true);
    _notice->setOpenExternalLinks(true);
}

} // namespace TLN
