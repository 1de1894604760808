#pragma once

#include "account.h"
#include "checkserverjob.h"
#include "common/vfs.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QWizard>

#include <functional>

namespace TLN {

class AbstractCredentials;
class AbstractCredentialsWizardPage;
class WelcomePage;
class PellionSetupPage;
class PellionHttpCredsPage;
class Flow2AuthCredsPage;
class TermsOfServiceWizardPage;
class PellionAdvancedSetupPage;
class WebViewPage;

/// The window of the account set-up: its pages, their order and the log of what was tried.
class PellionWizard : public QWizard
{
    Q_OBJECT
public:
    enum PageId {
        PageWelcome = 0,
        PageServerAddress = 1,
        PagePassword = 2,
        PageLoginFlow = 3,
        PageWebViewLogin = 4,
        PageTermsOfService = 5,
        PageAdvancedSetup = 6,
    };
    Q_ENUM(PageId)

    enum LogType {
        LogPlain,
        LogParagraph,
    };
    Q_ENUM(LogType)

    explicit PellionWizard(QWidget *parent = nullptr);

    AccountPtr account() const { return _account; }
    void setAccount(AccountPtr account) { _account = std::move(account); }
    void setServerUrl(const QString &url);
    QString serverUrl() const;
    QString localFolder() const;
    QStringList selectiveSyncBlackList() const;
    bool isBigFolderConfirmationChecked() const;
    bool isVirtualFileSyncChecked() const;
    /// The mode of the new folder when virtual files are checked (the advanced page's choice).
    Vfs::Mode chosenVirtualFilesMode() const;
    bool isLoginFlowForced() const { return _loginFlowForced; }
    bool termsOfServicePending() const { return _termsOfServicePending; }
    void setTermsOfServicePending(bool pending) { _termsOfServicePending = pending; }
    /// New credentials from the chosen credentials page, null when none is chosen.
    AbstractCredentials *credentials() const;
    void showPageError(const QString &message, bool retryHTTPonly);
    void raiseWindow();
    /// Puts the widget's window in the middle of the screen it is on.
    static void centerOnScreen(QWidget *widget);
    /// Asks whether virtual files may be used, as the best mode of this machine needs; the
    /// answer reaches `callback`.
    static void confirmVirtualFilesMode(QWidget *receiver, std::function<void(bool)> callback);
    /// The embedded web login page; null when this build or the configuration offers none.
    WebViewPage *webViewPage() const { return _webViewPage; }
    QString configurationLog() const { return _setupLog.join(QString()); }

    PellionSetupPage *setupPage() const { return _setupPage; }
    PellionAdvancedSetupPage *advancedPage() const { return _advancedPage; }

    // Client certificate material of this run.
    QByteArray _clientCertBundle;
    QByteArray _clientCertPassword;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientSslCaCertificates;

Q_SIGNALS:
    void determineAuthType(const QString &url);
    void connectToPLUrl(const QString &url);
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void basicSetupFinished(int result);
    void skipFolderConfiguration();
    void styleChanged();
    void onActivate();
    void wizardClosed();

public Q_SLOTS:
    void setAuthType(TLN::DetermineAuthTypeJob::AuthType type);
    void setRemoteFolder(const QString &folder);
    void appendToConfigurationLog(const QString &msg, TLN::PellionWizard::LogType type = LogParagraph);
    void slotCurrentPageChanged(int id);
    void successfulStep();
    void slotCustomButtonClicked(int which);
    void adjustWizardSize();

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    /// Fixed for the life of the wizard; set before the pages, which copy it.
    bool _loginFlowForced = false;
    AccountPtr _account;
    WelcomePage *_welcomePage;
    PellionSetupPage *_setupPage;
    PellionHttpCredsPage *_httpCredsPage;
    Flow2AuthCredsPage *_flow2CredsPage;
    TermsOfServiceWizardPage *_termsPage;
    WebViewPage *_webViewPage = nullptr;
    PellionAdvancedSetupPage *_advancedPage = nullptr;
    AbstractCredentialsWizardPage *_credentialsPage = nullptr;
    void customizeStyle();
    QList<QSize> pageSizeHints();

    QStringList _setupLog;
    bool _restyling = false;
    bool _termsOfServicePending = false;
};

} // namespace TLN
