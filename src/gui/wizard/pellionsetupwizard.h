#pragma once

#include "accountfwd.h"

#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QWidget;

namespace TLN {

class AccountState;
class PellionWizard;

/// Runs the set-up of a new account: checks the server, tests the credentials, creates the
/// folders and registers the account with its first sync folder.
class PellionSetupWizard : public QObject
{
    Q_OBJECT
public:
    explicit PellionSetupWizard(QObject *parent = nullptr);
    ~PellionSetupWizard() override;

    /// Shows the wizard and calls `member` of `receiver` with its result (1 = accepted).
    static void runWizard(QObject *receiver, const char *member, QWidget *parent = nullptr);
    /// Brings a wizard that is shown to the front; false when none is shown.
    static bool bringWizardToFrontIfVisible();
    /// The running set-up, null when none (for tests and the tray).
    static PellionSetupWizard *running();
    PellionWizard *wizard() const { return _pellionWizard; }

    /// Whether a failure of `reply` may be worth trying again over plain HTTP: only when the
    /// https request got no answer at all, never after a TLS failure.
    static bool isHttpFallbackAdvised(QNetworkReply *reply);
    /// Whether `candidate` names the same server as `checked`: scheme, host and port.
    static bool isSameServer(const QUrl &checked, const QUrl &candidate);
    /// The account's dav path and the remote folder, joined with one slash.
    static QString remoteFolderPath(const QString &davPath, const QString &remoteFolder);

Q_SIGNALS:
    void PellionWizardDone(int result);

private Q_SLOTS:
    void slotCheckServer(const QString &address);
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy);
    void slotFindServer();
    void slotFindServerBehindRedirect();
    void slotFoundServer(const QUrl &url, const QJsonObject &info);
    void slotNoServerFound(QNetworkReply *reply);
    void slotNoServerFoundTimeout(const QUrl &url);
    void slotDetermineAuthType();
    void slotConnectToPLUrl(const QString &url);
    void slotAuthError();
    void slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void slotRemoteFolderExists(QNetworkReply *reply);
    void slotCreateRemoteFolderFinished(QNetworkReply *reply);
    void slotAssistantFinished(int result);
    void slotSkipFolderConfiguration();

private:
    void openForNewAccount();
    static void raiseWaitingDialogs(const QWidget *wizardWindow);
    void testPellionConnect();
    void requestRemoteFolderCreation();
    void reportFolderSetupResult(bool ok);
    AccountState *registerNewAccount();
    void startCheckServerJob(bool second);
    void showError(const QString &message, bool retryHTTPonly);
    void backToAddressPage();

    PellionWizard *_pellionWizard;
    QString _remoteFolder;
    QUrl _checkedUrl;
    bool _userRequestOk = false;
    bool _certificateRejected = false;
};

} // namespace TLN
