// tolvane-window-gallery: shows one of the program's small secret windows on its own, with the
// content a user meets, for the screenshots of windows that only a rare situation opens.
// Usage: tolvane-window-gallery password|certificate|proxy|folder-creation|conflict|folder-wizard|download-error|
//        edit-locally-error|legal-notice

#include "account.h"
#include "addcertificatedialog.h"
#include "conflictdialog.h"
#include "editlocallymanager.h"
#include "creds/httpcredentialsgui.h"
#include "foldercreationdialog.h"
#include "folderman.h"
#include "folderwizard.h"
#include "legalnotice.h"
#include "configfile.h"
#include "proxyauthdialog.h"
#include "vfsdownloaderrordialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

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
    } else if (which == QLatin1String("folder-creation")) {
        // Two proposals are taken already: the dialog offers the third.
        static QTemporaryDir destination;
        QDir(destination.path()).mkpath(QStringLiteral("Documents/New folder"));
        QDir(destination.path()).mkpath(QStringLiteral("Documents/New folder (2)"));
        auto dialog = new TLN::FolderCreationDialog(destination.path() + QStringLiteral("/Documents"));
        dialog->show();
    } else if (which == QLatin1String("folder-wizard")) {
        // The first page of the wizard, checking the proposed local folder.
        static QTemporaryDir config;
        TLN::ConfigFile::setConfDir(config.path());
        static TLN::FolderMan folderMan;
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com")));
        account->setDavUser(QStringLiteral("alice"));
        auto wizard = new TLN::FolderWizard(account);
        wizard->show();
    } else if (which == QLatin1String("legal-notice")) {
        // No control of the settings opens it; it is shown here as the program would run it.
        auto dialog = new TLN::LegalNotice;
        dialog->show();
    } else if (which == QLatin1String("download-error")) {
        auto dialog = new TLN::VfsDownloadErrorDialog(QStringLiteral("Photos/holiday.jpg"),
            QStringLiteral("Virtual file download failed with code \"3\", status \"503\" and error message "
                           "\"Service Unavailable\""));
        dialog->show();
        // The details as a user sees them after "> More details".
        if (auto *more = dialog->findChild<QPushButton *>(QStringLiteral("moreDetailsButton")))
            more->click();
    } else if (which == QLatin1String("conflict")) {
        static QTemporaryDir folder;
        const QString remote = folder.path() + QStringLiteral("/report.txt");
        const QString local = folder.path() + QStringLiteral("/report (conflicted copy 2026-12-27 101500).txt");
        for (const auto &[path, content] : { std::pair { remote, QByteArray("server side\n") },
                 std::pair { local, QByteArray("the local side, edited on the train\n") } }) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(content);
        }
        auto dialog = new TLN::ConflictDialog;
        dialog->setBaseFilename(QStringLiteral("report.txt"));
        dialog->setLocalVersionFilename(local);
        dialog->setRemoteVersionFilename(remote);
        dialog->show();
    } else if (which == QLatin1String("edit-locally-error")) {
        // What every refused edit-locally link ends with.
        TLN::EditLocallyManager::showError(QStringLiteral("Could not validate the request to open a file from server."),
            QStringLiteral("Please try again."));
    } else {
        return 2;
    }
    return QApplication::exec();
}
