#pragma once

#include "tolvanesynclib.h"

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QTimer>
#include <QUrl>

class QWebSocket;

namespace TLN {

class Account;

/// The push channel of one account: a web socket to the server's push service that announces
/// changed files, new activities and new notifications as they happen.
class TLN_SYNC_EXPORT PushNotifications : public QObject
{
    Q_OBJECT
public:
    explicit PushNotifications(Account *account, QObject *parent = nullptr);
    ~PushNotifications() override;

    /// (Re)opens the connection and logs in.
    void setup();
    bool isReady() const { return _authenticated; }
    /// Delay before reconnecting after refused credentials; used from the next reconnection on.
    void setReconnectTimerInterval(uint32_t interval);
    /// Interval of the keep-alive pings and of the wait for their answer.
    void setPingInterval(int timeoutInterval);

    /// Whether the credentials may go to `webSocketUrl`: only to the account's own host, and
    /// only encrypted when the account itself is reached over https.
    static bool isTrustedWebSocketUrl(const QUrl &webSocketUrl, const QUrl &accountUrl);

Q_SIGNALS:
    void ready();
    void filesChanged(TLN::Account *account);
    void activitiesChanged(TLN::Account *account);
    void notificationsChanged(TLN::Account *account);
    void authenticationFailed();
    void connectionLost();

private Q_SLOTS:
    void onWebSocketConnected();
    void onWebSocketDisconnected();
    void onWebSocketTextMessageReceived(const QString &message);
    void onWebSocketError(QAbstractSocket::SocketError error);
    void onWebSocketSslErrors(const QList<QSslError> &errors);
    void onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload);
    void onPingTimedOut();

private:
    void openWebSocket();
    void closeWebSocket();
    void reconnectToWebSocket();
    void authenticateOnWebSocket();
    bool tryReconnectToWebSocket();
    void pingWebSocketServer();
    void startPingTimer();
    void startPingTimedOutTimer();

    void handleAuthenticated();
    void handleNotifyFile();
    void handleInvalidCredentials();
    void handleNotifyNotification();
    void handleNotifyActivity();

    void emitFilesChanged();
    void emitNotificationsChanged();
    void emitActivitiesChanged();

    void connectErrorSignals();
    void disconnectErrorSignals();

    Account *_account = nullptr;
    QWebSocket *_webSocket = nullptr;
    uint8_t _failedAuthenticationCount = 0;
    QTimer *_reconnectTimer = nullptr;
    uint32_t _reconnectTimerInterval = 20 * 1000;
    bool _authenticated = false;
    QTimer _pingTimer;
    QTimer _pongTimeoutTimer;
    bool _pongReceived = false;
};

} // namespace TLN
