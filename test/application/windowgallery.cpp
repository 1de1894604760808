// tolvane-window-gallery: shows one of the program's small secret windows on its own, with the
// content a user meets, for the screenshots of windows that only a rare situation opens.
// Usage: tolvane-window-gallery password|certificate|proxy

#include "account.h"
#include "addcertificatedialog.h"
#include "creds/httpcredentialsgui.h"
#include "proxyauthdialog.h"

#include <QApplication>
#include <QLineEdit>

namespace {
/// Password credentials whose keychain could not be read, as after a locked keyring.
class LockedKeychainCredentials : public TLN::HttpCredentialsGui
{
public:
    LockedKeychainCredentials()
        : HttpCredentialsGui(QStringLiteral("alice"), QString())
    {
        _fetchErrorString = QStringLiteral("The keyring is locked");
    }
};
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString which = app.arguments().value(1);
    TLN::AccountPtr account = TLN::Account::create();
    if (which == QLatin1String("password")) {
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com")));
        account->setServerVersion(QStringLiteral("30.0.2"));
        account->setDavUser(QStringLiteral("alice"));
        auto credentials = new LockedKeychainCredentials;
        account->setCredentials(credentials);
        credentials->showDialog();
    } else if (which == QLatin1String("certificate")) {
        auto dialog = new TLN::AddCertificateDialog;
        dialog->findChild<QLineEdit *>(QStringLiteral("lineEditCertificatePath"))
            ->setText(QStringLiteral("/home/alice/alice-laptop.p12"));
        dialog->showErrorMessage(QStringLiteral("Could not load certificate. Maybe wrong password?"));
        dialog->show();
    } else if (which == QLatin1String("proxy")) {
        auto dialog = new TLN::ProxyAuthDialog;
        dialog->showProxyAddress(QStringLiteral("proxy.example.com:3128"));
        dialog->clearInput();
        dialog->show();
    } else {
        return 2;
    }
    return QApplication::exec();
}
