#pragma once

#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace TLN {

class AccountState;
class JsonApiJob;

/// Watches an incoming call while its window rings: asks the chat app for the call's participants
/// every few seconds and asks the window to close once the user has joined elsewhere, the call is
/// abandoned, or a minute has passed.
class CallStateChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(TLN::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool checking READ checking WRITE setChecking NOTIFY checkingChanged)

public:
    static constexpr int StatusCheckIntervalMsecs = 5000;
    static constexpr int NotificationTimeoutMsecs = 60000;

    explicit CallStateChecker(QObject *parent = nullptr);

    [[nodiscard]] QString token() const { return _token; }
    [[nodiscard]] AccountState *accountState() const { return _accountState; }
    [[nodiscard]] bool checking() const { return _isChecking; }

Q_SIGNALS:
    void tokenChanged();
    void accountStateChanged();
    void checkingChanged();
    void stopNotifying();

public Q_SLOTS:
    void setToken(const QString &token);
    void setAccountState(TLN::AccountState *state);
    void setChecking(bool checking);

private Q_SLOTS:
    void reset();
    void slotStatusCheckTimerElapsed();
    void slotNotificationTimerElapsed();
    void slotCallStateReceived(const QJsonDocument &json, int statusCode);

private:
    void startCallStateCheck();
    [[nodiscard]] bool isAccountServerVersion22OrLater() const;

    QPointer<AccountState> _accountState;
    QString _token;
    QTimer _statusCheckTimer;
    QTimer _notificationTimer;
    QPointer<JsonApiJob> _stateCheckJob;
    bool _isChecking = false;
};

} // namespace TLN
