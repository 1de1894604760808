#include "wizard/pellionconnectionmethoddialog.h"

#include "common/utility.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TLN {

PellionConnectionMethodDialog::PellionConnectionMethodDialog(QWidget *parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint)
    , _label(new QLabel(this))
{
    setObjectName(QStringLiteral("TLN__PellionConnectionMethodDialog"));
    setWindowTitle(tr("Connection failed"));
    setModal(true);
    _label->setObjectName(QStringLiteral("label"));
    _label->setWordWrap(true);
    _label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address specified. How do you wish to proceed?</p></body></html>"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_label);
    const auto addButton = [this, layout](const char *name, const QString &text, Result result) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(name));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
        layout->addWidget(button);
    };
    addButton("btnBack", tr("Select a different URL"), Back);
    addButton("btnNoTLS", tr("Retry unencrypted over HTTP (insecure)"), NoTls);
    addButton("btnClientSideTLS", tr("Configure client-side TLS certificate"), ClientSideTls);
    setMinimumWidth(367);
}

void PellionConnectionMethodDialog::setUrl(const QUrl &url)
{
    _label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. How do you wish to proceed?</p></body></html>")
                        .arg(Utility::escape(url.toDisplayString(QUrl::RemoveUserInfo))));
}

} // namespace TLN
