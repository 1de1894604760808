#include "wizard/wizardstylehelpers.h"

#include "theme.h"
#include "qprogressindicator.h"

#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QPixmap>
#include <QVariant>

namespace TLN::WizardStyleHelpers {

QString headerTitleFormat()
{
    return QStringLiteral("<font color=\"%1\" size=\"5\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
        + QStringLiteral("%1</font>");
}

QString headerSubTitleFormat()
{
    return QStringLiteral("<font color=\"%1\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
        + QStringLiteral("%1</font>");
}

void setupErrorLabel(QLabel *label)
{
    label->setStyleSheet(QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;"
                                        "background-color: #f2dede; color: #b94a48;"));
    label->setWordWrap(true);
    QSizePolicy policy = label->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
    label->hide();
}

QString browserLogoFile(const QColor &background)
{
    // A branded build brings its white and black sets; the default look has one coloured picture.
    return Theme::instance()->isBranded() ? Theme::hidpiFileName(QStringLiteral("external.png"), background)
                                          : Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/external.png"));
}

void placeBusyIndicator(QProgressIndicator *indicator, QLayout *layout)
{
    indicator->setObjectName(QStringLiteral("progressIndicator"));
    QSizePolicy keep = indicator->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    indicator->setSizePolicy(keep);
    layout->addWidget(indicator);
}

void styleHintLabel(QLabel *label)
{
    QPalette palette = label->palette();
    QColor color = palette.color(QPalette::Text);
    color.setAlpha(128);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void showCustomMedia(const QVariant &media, QLabel *label)
{
    if (!label)
        return;
    if (media.canConvert<QPixmap>() && !media.value<QPixmap>().isNull()) {
        label->setPixmap(media.value<QPixmap>());
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        label->setVisible(true);
    } else if (!media.toString().isEmpty()) {
        label->setText(media.toString());
        label->setTextFormat(Qt::RichText);
        label->setVisible(true);
        label->setOpenExternalLinks(true);
    }
}

} // namespace TLN::WizardStyleHelpers
