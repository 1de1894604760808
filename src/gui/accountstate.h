/*
 * Ties one account to what is known about its connection, in an object that is a QObject, so it
 * can signal and take slots, and is also reference counted, so AccountStatePtr can share it. Slots
 * take in the answers of checks and fetches; the inline getters only read members and start no
 * check. The application listens to stateChanged and termsOfServiceChanged to keep the tray and
 * the folders up to date. AccountApp is a small read-only record that the state lists by raw
 * pointer.
 */
#pragma once

#include "account.h"
#include "connectionvalidator.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>

class QSettings;

namespace TLN {

class AbstractCredentials;
class AccountApp;
class AccountState;
class RemoteWipe;
class TermsOfServiceChecker;

using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;
using AccountAppList = QList<AccountApp *>;

/// The connection state of one account: when to check the connection again, what the last
/// check found, the credentials' answers and the server's navigation apps.
class AccountState : public QObject, public QSharedData
{
    Q_OBJECT
    Q_PROPERTY(TLN::AccountPtr account MEMBER _account)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    // isConnected() is true for Connected alone. MaintenanceMode or AskingCredentials therefore
    // count as not connected, just like Disconnected, although the server may have answered.
    enum State {
        SignedOut,
        Disconnected,
        Connected,
        ServiceUnavailable,
        RedirectDetected,
        MaintenanceMode,
        NetworkError,
        ConfigurationError,
        AskingCredentials,
        NeedToSignTermsOfService,
    };
    Q_ENUM(State)

    explicit AccountState(AccountPtr account);
    // Defined out of line because the unique_ptr members hold types that are only forward-declared
    // here: their deletion needs the full types, which the source file has to include.
    ~AccountState() override;

    AccountPtr account() const { return _account; }

public Q_SLOTS:
    virtual void checkConnectivity();

public:
    virtual void setState(State state);
    State state() const { return _state; }
    static QString stateString(State state);

    bool isConnected() const { return _state == Connected; }
    bool isSignedOut() const { return _state == SignedOut; }
    ConnectionValidator::Status connectionStatus() const { return _connectionStatus; }
    QStringList connectionErrors() const { return _connectionErrors; }

    void signIn();
    void trySignIn();
    void signOutByUi();
    void freshConnectionAttempt();
    void handleInvalidCredentials();
    void tagLastSuccessfulEtagRequest(const QDateTime &tp);

    /// The settings with the account's group begun; the caller owns them.
    std::unique_ptr<QSettings> settings();

    // The returned list is a copy, but its elements are the same AccountApp objects, so a pointer
    // taken from it is valid only while that object lives.
    AccountAppList appList() const { return _apps; }
    AccountApp *findApp(const QString &appId) const;
    void fetchNavigationApps();

    bool isDesktopNotificationsAllowed() const { return _isDesktopNotificationsAllowed; }
    QByteArray notificationsEtagResponseHeader() const { return _notificationsEtagResponseHeader; }
    void setNotificationsEtagResponseHeader(const QByteArray &value) { _notificationsEtagResponseHeader = value; }

    /// How long the periodic check waits after `retryCount` failed checks in a row.
    static std::chrono::milliseconds connectionRetryDelay(int retryCount);
    int retryCount() const { return _retryCount; }
    /// The pause, drawn once, before a server back from maintenance counts as connected.
    int maintenanceReconnectDelay() const { return _maintenanceToConnectedDelay; }

Q_SIGNALS:
    // The state type is spelled with its namespace because the meta-object system compares
    // signatures as text; a shorter spelling would not match in a connection made by name.
    void stateChanged(TLN::AccountState::State state);
    void isConnectedChanged();
    void hasFetchedNavigationApps();
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    void termsOfServiceChanged(TLN::AccountPtr account, TLN::AccountState::State state);

public Q_SLOTS:
    void slotConnectionValidatorResult(TLN::ConnectionValidator::Status status, const QStringList &errors);
    void slotHandleRemoteWipeCheck();
    void slotCredentialsFetched(TLN::AbstractCredentials *creds);
    void slotCredentialsAsked(TLN::AbstractCredentials *creds);
    void slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);
    void slotOcsError(int statusCode, const QString &message);
    // Also invoked by its name as a string when the network comes back, so renaming it or making
    // it a plain method would fail at run time, not when compiling.
    void slotCheckConnection();
    void slotCheckServerAvailibility();
    void slotPushNotificationsReady();
    void slotServerUserStatusChanged();

private:
    void retryStep();
    void onTermsOfServiceChecked();

    AccountPtr _account;
    // With this default both isConnected() and isSignedOut() answer false.
    State _state = Disconnected;
    ConnectionValidator::Status _connectionStatus = ConnectionValidator::Undefined;
    ConnectionValidator::Status _lastConnectionValidatorStatus = ConnectionValidator::Undefined;
    QStringList _connectionErrors;
    bool _waitingForNewCredentials = false;
    // The password the server refused, kept while the user is asked: an answer that leaves it as
    // it was must not send the same refused login straight back.
    QString _refusedPassword;
    QDateTime _timeOfLastETagCheck;
    // A QPointer turns null by itself when the validator is deleted, so a finished check leaves no
    // dangling pointer here.
    QPointer<ConnectionValidator> _connectionValidator;
    std::unique_ptr<TermsOfServiceChecker> _termsOfServiceChecker;
    std::unique_ptr<RemoteWipe> _remoteWipe;
    QByteArray _notificationsEtagResponseHeader;
    QByteArray _navigationAppsEtagResponseHeader;
    QElapsedTimer _maintenanceToConnectedTime;
    int _maintenanceToConnectedDelay;
    AccountAppList _apps;
    bool _isDesktopNotificationsAllowed = true;
    int _retryCount = 0;
    QTimer _checkConnectionTimer;
    QElapsedTimer _lastCheckConnectionTimer;
    QTimer _checkServerAvailibilityTimer;
};

/// One navigation app of the server.
class AccountApp : public QObject
{
    Q_OBJECT
public:
    // All values are fixed here and there are no setters: a changed app needs a new object.
    AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent = nullptr);

    QString name() const { return _name; }
    QUrl url() const { return _url; }
    QString id() const { return _id; }
    QUrl iconUrl() const { return _iconUrl; }

private:
    QString _name;
    QUrl _url;
    QString _id;
    QUrl _iconUrl;
};

} // namespace TLN

// Lets the pointers travel in a QVariant. The macro specialises a Qt template, so it has to stand
// outside the namespace and name the types in full.
Q_DECLARE_METATYPE(TLN::AccountState *)
Q_DECLARE_METATYPE(TLN::AccountStatePtr)
