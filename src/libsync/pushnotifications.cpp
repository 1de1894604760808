/*
 * Keeps a web socket to the server's push service open and turns its text messages into Qt
 * signals. setup() closes whatever is open, opens the socket again and, once connected, sends the
 * user name and password; the answer "authenticated" starts the ping cycle and emits ready(). Two
 * single-shot timers then take turns: one waits to send a ping, the other waits for its pong, and
 * a missing pong runs setup() again. Refused credentials are retried on a third timer up to a
 * limit, while socket errors end in connectionLost() without a retry from here.
 */
#include "pushnotifications.h"

#include "account.h"
#include "creds/abstractcredentials.h"
#include "qtcompat_websocket.h"

#include <QLoggingCategory>
#include <QWebSocket>

Q_LOGGING_CATEGORY(lcPushNotifications, "corvath.sync.pushnotifications", QtInfoMsg)

namespace TLN {

namespace {
// Default for both timers, so a dead connection is noticed about 60 seconds after the last pong at
// the latest: 30 until the next ping and 30 more waiting for its answer.
constexpr int pingIntervalMsec = 30 * 1000;
constexpr uint8_t maxAllowedFailedAuthenticationAttempts = 3;
} // namespace

PushNotifications::PushNotifications(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _webSocket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
{
    connectErrorSignals();
    connect(_webSocket, &QWebSocket::connected, this, &PushNotifications::onWebSocketConnected);
    connect(_webSocket, &QWebSocket::disconnected, this, &PushNotifications::onWebSocketDisconnected);
    connect(_webSocket, &QWebSocket::pong, this, &PushNotifications::onWebSocketPongReceived);

    connect(&_pingTimer, &QTimer::timeout, this, &PushNotifications::pingWebSocketServer);
    // Single shot because each pong restarts the timer through startPingTimer; a repeating timer
    // would send further pings while an answer is still outstanding.
    _pingTimer.setSingleShot(true);
    _pingTimer.setInterval(pingIntervalMsec);

    connect(&_pongTimeoutTimer, &QTimer::timeout, this, &PushNotifications::onPingTimedOut);
    _pongTimeoutTimer.setSingleShot(true);
    _pongTimeoutTimer.setInterval(pingIntervalMsec);
}

PushNotifications::~PushNotifications()
{
    // The account may be half destroyed already (it is the parent): touch nothing of it here.
    _pingTimer.stop();
    _pongTimeoutTimer.stop();
    _authenticated = false;
    // Cutting the connections before close() keeps the socket's signals from calling slots of an
    // object that is being destroyed. The socket is a child object, so QObject deletes it
    // afterwards.
    _webSocket->disconnect(this);
    _webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void PushNotifications::setup()
{
    qCInfo(lcPushNotifications) << "Setup push notifications";
    // A fresh start gets the full number of login attempts. The retry timer calls
    // reconnectToWebSocket instead, so the count survives from one attempt to the next.
    _failedAuthenticationCount = 0;
    reconnectToWebSocket();
}

void PushNotifications::setReconnectTimerInterval(uint32_t interval)
{
    _reconnectTimerInterval = interval;
}

void PushNotifications::setPingInterval(int timeoutInterval)
{
    _pingTimer.setInterval(timeoutInterval);
    _pongTimeoutTimer.setInterval(timeoutInterval);
}

bool PushNotifications::isTrustedWebSocketUrl(const QUrl &webSocketUrl, const QUrl &accountUrl)
{
    // An empty host is turned away first, because two empty hosts would compare as equal below.
    if (!webSocketUrl.isValid() || webSocketUrl.host().isEmpty())
        return false;
    if (webSocketUrl.host().compare(accountUrl.host(), Qt::CaseInsensitive) != 0)
        return false;
    const QString scheme = webSocketUrl.scheme().toLower();
    // An https account accepts wss only; an account reached over http accepts both wss and ws.
    if (accountUrl.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        return scheme == QLatin1String("wss");
    return scheme == QLatin1String("wss") || scheme == QLatin1String("ws");
}

void PushNotifications::connectErrorSignals()
{
    connect(_webSocket, Compat::webSocketErrorSignal, this, &PushNotifications::onWebSocketError, Qt::UniqueConnection);
    connect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors, Qt::UniqueConnection);
}

void PushNotifications::disconnectErrorSignals()
{
    disconnect(_webSocket, Compat::webSocketErrorSignal, this, &PushNotifications::onWebSocketError);
    disconnect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);
}

// Reads the address from the capabilities on each attempt, so a changed one is used from the next
// reconnect on. A refused address emits connectionLost() directly, which means its slots can run
// before setup() has returned.
void PushNotifications::openWebSocket()
{
    const QUrl webSocketUrl = _account->capabilities().pushNotificationsWebSocketUrl();
    qCInfo(lcPushNotifications) << "Open connection to websocket on" << webSocketUrl << "for account"
                                << _account->url();

    // The login sends the account's password: never to another host, never in the clear when
    // the account itself is only reached encrypted.
    if (!isTrustedWebSocketUrl(webSocketUrl, _account->url())) {
        qCWarning(lcPushNotifications) << "Refusing to send the credentials to the websocket" << webSocketUrl
                                       << "of account" << _account->url();
        Q_EMIT connectionLost();
        return;
    }

    // closeWebSocket cut these signals, so without this call a failed reconnect would go
    // unnoticed. Qt::UniqueConnection keeps the slots from running twice when the signals are
    // still connected, as they are after construction.
    connectErrorSignals();
    _webSocket->open(webSocketUrl);
}

// Brings the object back to its idle state. With all three timers stopped, no ping, timeout or
// login retry can reopen the socket after a deliberate close.
void PushNotifications::closeWebSocket()
{
    qCInfo(lcPushNotifications) << "Close websocket for account" << _account->url();

    _pingTimer.stop();
    _pongTimeoutTimer.stop();
    _authenticated = false;
    if (_reconnectTimer)
        _reconnectTimer->stop();

    // Errors caused by the close itself are no news.
    disconnectErrorSignals();
    _webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void PushNotifications::reconnectToWebSocket()
{
    closeWebSocket();
    openWebSocket();
}

void PushNotifications::onWebSocketConnected()
{
    qCInfo(lcPushNotifications) << "Connected to websocket for account" << _account->url();
    // The same socket object serves every reconnect, so this slot runs again each time; without
    // Qt::UniqueConnection every message would be handled once more after each reconnect.
    connect(_webSocket, &QWebSocket::textMessageReceived, this, &PushNotifications::onWebSocketTextMessageReceived,
        Qt::UniqueConnection);
    authenticateOnWebSocket();
}

// Sends the user name and the password as two separate messages, in that order. The verdict
// arrives later as a text message and is handled in onWebSocketTextMessageReceived.
void PushNotifications::authenticateOnWebSocket()
{
    const auto credentials = _account->credentials();
    if (!credentials) {
        qCWarning(lcPushNotifications) << "No credentials to log in to the websocket of account" << _account->url();
        closeWebSocket();
        Q_EMIT authenticationFailed();
        return;
    }
    _webSocket->sendTextMessage(credentials->user());
    _webSocket->sendTextMessage(credentials->password());
}

// Only logs. While the ping cycle is running, a dropped connection shows up as a missing pong, and
// onPingTimedOut reconnects.
void PushNotifications::onWebSocketDisconnected()
{
    qCInfo(lcPushNotifications) << "Disconnected from websocket for account" << _account->url();
}

void PushNotifications::onWebSocketTextMessageReceived(const QString &message)
{
    qCInfo(lcPushNotifications) << "Received push notification:" << message;

    // The messages must match exactly, including case; other texts are logged above and otherwise
    // ignored.
    if (message == QLatin1String("notify_file"))
        handleNotifyFile();
    else if (message == QLatin1String("notify_activity"))
        handleNotifyActivity();
    else if (message == QLatin1String("notify_notification"))
        handleNotifyNotification();
    else if (message == QLatin1String("authenticated"))
        handleAuthenticated();
    else if (message == QLatin1String("err: Invalid credentials"))
        handleInvalidCredentials();
}

void PushNotifications::onWebSocketError(QAbstractSocket::SocketError error)
{
    // An operation still in progress is not a failure.
    if (error == QAbstractSocket::UnfinishedSocketOperationError)
        return;

    qCWarning(lcPushNotifications) << "Websocket error on with account" << _account->url() << error;
    // Closing also stops a pending login retry, so the channel stays down until setup() is called
    // again. The signal comes last, so a slot may call setup() right away without its new
    // connection being closed here.
    closeWebSocket();
    Q_EMIT connectionLost();
}

bool PushNotifications::tryReconnectToWebSocket()
{
    ++_failedAuthenticationCount;
    // With a limit of 3, the first and second refusals schedule a retry and the third returns
    // false.
    if (_failedAuthenticationCount >= maxAllowedFailedAuthenticationAttempts) {
        qCInfo(lcPushNotifications) << "Max authentication attempts reached";
        return false;
    }

    if (!_reconnectTimer) {
        _reconnectTimer = new QTimer(this);
        _reconnectTimer->setSingleShot(true);
        connect(_reconnectTimer, &QTimer::timeout, this, &PushNotifications::reconnectToWebSocket);
    }
    _reconnectTimer->setInterval(static_cast<int>(_reconnectTimerInterval));
    _reconnectTimer->start();
    return true;
}

// The errors are not ignored on the socket, so the handshake does not go on. Unlike other socket
// errors, these are reported as authenticationFailed().
void PushNotifications::onWebSocketSslErrors(const QList<QSslError> &errors)
{
    qCWarning(lcPushNotifications) << "Websocket ssl errors on with account" << _account->url() << errors;
    closeWebSocket();
    Q_EMIT authenticationFailed();
}

void PushNotifications::handleAuthenticated()
{
    qCInfo(lcPushNotifications) << "Authenticated successful on websocket";
    _failedAuthenticationCount = 0;
    // Set before ready() is emitted, so that isReady() already returns true in the slots connected
    // to it.
    _authenticated = true;
    startPingTimer();
    Q_EMIT ready();

    // Whatever happened while the channel was down is fetched once now.
    emitFilesChanged();
    emitNotificationsChanged();
    emitActivitiesChanged();
}

void PushNotifications::handleNotifyFile()
{
    qCInfo(lcPushNotifications) << "Files push notification arrived";
    emitFilesChanged();
}

void PushNotifications::handleInvalidCredentials()
{
    qCInfo(lcPushNotifications) << "Invalid credentials submitted to websocket";
    // While a retry is pending the socket is not closed here; reconnectToWebSocket closes it when
    // the timer fires.
    if (!tryReconnectToWebSocket()) {
        closeWebSocket();
        Q_EMIT authenticationFailed();
    }
}

void PushNotifications::handleNotifyNotification()
{
    qCInfo(lcPushNotifications) << "Push notification arrived";
    emitNotificationsChanged();
}

void PushNotifications::handleNotifyActivity()
{
    qCInfo(lcPushNotifications) << "Push activity arrived";
    emitActivitiesChanged();
}

void PushNotifications::onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload)
{
    Q_UNUSED(elapsedTime)
    Q_UNUSED(payload)
    qCDebug(lcPushNotifications) << "Pong received in time";
    _pongReceived = true;
    startPingTimer();
}

// Switches from waiting for a pong to waiting for the next ping, which goes out one full interval
// from now. The two timers do not run at the same time.
void PushNotifications::startPingTimer()
{
    _pongTimeoutTimer.stop();
    _pingTimer.start();
}

void PushNotifications::startPingTimedOutTimer()
{
    _pongTimeoutTimer.start();
}

void PushNotifications::pingWebSocketServer()
{
    qCDebug(lcPushNotifications) << "Ping websocket server";
    // Cleared before the ping goes out, or the previous pong would still count as the answer to
    // this one.
    _pongReceived = false;
    _webSocket->ping({});
    startPingTimedOutTimer();
}

void PushNotifications::onPingTimedOut()
{
    // A pong normally stops this timer through startPingTimer; the flag is a second check before a
    // working connection is torn down.
    if (_pongReceived) {
        qCDebug(lcPushNotifications) << "Websocket respond with a pong in time.";
        return;
    }
    qCInfo(lcPushNotifications) << "Websocket did not respond with a pong in time. Try to reconnect.";
    setup();
}

void PushNotifications::emitFilesChanged()
{
    Q_EMIT filesChanged(_account);
}

void PushNotifications::emitNotificationsChanged()
{
    Q_EMIT notificationsChanged(_account);
}

void PushNotifications::emitActivitiesChanged()
{
    Q_EMIT activitiesChanged(_account);
}

} // namespace TLN
