/*
 * Runs a websocket server on a thread of its own and tells logged-in clients when their user's
 * files change. PushService is the front for callers on other threads: it starts and ends the
 * thread and passes work to PushWorker as queued calls. PushWorker owns the sockets, their login
 * state and the users waiting for a message, and uses them on its own thread, so they need no
 * lock. The login counts are read from other threads and have _countMutex. A change goes from
 * notifyFileChange to notify, waits for the timer and leaves in flush.
 */
#include "pushservice.h"

#include "servermodel.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace TLN::TestServer {

Q_LOGGING_CATEGORY(lcPush, "corvath.testserver.push", QtInfoMsg)

namespace {
const QString NotifyFile = QStringLiteral("notify_file");
const QString Authenticated = QStringLiteral("authenticated");
const QString InvalidCredentials = QStringLiteral("err: Invalid credentials");
} // namespace

/// The sockets, on the service's thread.
class PushWorker : public QObject
{
    Q_OBJECT
public:
    explicit PushWorker(ServerModel &model)
        : _model(model)
    {
        // One request changes the tree several times (a part file, its move, the parents' times);
        // a client hears of them once, as from a real push service.
        _flushTimer.setSingleShot(true);
        // Counts from the first change of a burst: changes at 0, 10 and 40 ms give one message at
        // about 50 ms.
        _flushTimer.setInterval(std::chrono::milliseconds(50));
        connect(&_flushTimer, &QTimer::timeout, this, &PushWorker::flush);
    }

    /// Runs on the worker's thread.
    QUrl listen(const QString &host, const QByteArray &certificatePem, const QByteArray &keyPem, QString *error)
    {
        const bool tls = !certificatePem.isEmpty();
        // Created here and not in the constructor, which runs on the caller's thread: the server
        // must belong to the thread whose event loop serves it.
        _server = new QWebSocketServer(QStringLiteral("corvath-testserver push"),
            tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
        if (tls) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(QSslCertificate(certificatePem, QSsl::Pem));
            // QSslKey has to be told the algorithm, so RSA is tried first and a null key leads to
            // a second try as EC.
            QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
            if (key.isNull())
                key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
            configuration.setPrivateKey(key);
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            _server->setSslConfiguration(configuration);
        }
        // Port 0 lets the system pick a free port; serverPort() tells which one for the URL below.
        if (!_server->listen(QHostAddress(host), 0)) {
            *error = QStringLiteral("The push service could not listen: %1").arg(_server->errorString());
            return {};
        }
        connect(_server, &QWebSocketServer::newConnection, this, &PushWorker::accept);
        QUrl url;
        url.setScheme(tls ? QStringLiteral("wss") : QStringLiteral("ws"));
        url.setHost(host);
        url.setPort(_server->serverPort());
        url.setPath(QStringLiteral("/push/ws"));
        return url;
    }

    void close()
    {
        for (auto it = _clients.begin(); it != _clients.end(); ++it) {
            // Otherwise closing could run the disconnected handler, which takes entries out of
            // _clients while this loop walks it.
            it.key()->disconnect(this);
            it.key()->close();
            it.key()->deleteLater();
        }
        _clients.clear();
        {
            QMutexLocker locker(&_countMutex);
            // The handlers that would count the logins down are disconnected above, so the counts
            // are reset as a whole.
            _loggedInCount.clear();
        }
        _flushTimer.stop();
        _pendingUsers.clear();
        if (_server)
            _server->close();
    }

    void notify(const QString &user)
    {
        _pendingUsers.insert(user);
        // A running timer is left alone; restarting it would delay the message for as long as
        // changes keep coming.
        if (!_flushTimer.isActive())
            _flushTimer.start();
    }

    /// Any thread.
    int loggedIn(const QString &user) const
    {
        QMutexLocker locker(&_countMutex);
        return _loggedInCount.value(user);
    }

private:
    void flush()
    {
        const QSet<QString> users = std::exchange(_pendingUsers, {});
        for (auto it = _clients.cbegin(); it != _clients.cend(); ++it) {
            if (it->loggedIn && users.contains(it->user))
                it.key()->sendTextMessage(NotifyFile);
        }
    }

    struct Client
    {
        QString user;
        // Kept apart from the name, since an empty first message counts as the user too.
        bool gotUser = false;
        bool loggedIn = false;
    };

    void accept()
    {
        while (QWebSocket *socket = _server->nextPendingConnection()) {
            _clients.insert(socket, Client());
            connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &message) { receive(socket, message); });
            connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                const Client client = _clients.take(socket);
                if (client.loggedIn)
                    countLogin(client.user, -1);
                socket->deleteLater();
            });
        }
    }

    void receive(QWebSocket *socket, const QString &message)
    {
        const auto it = _clients.find(socket);
        if (it == _clients.end() || it->loggedIn)
            return; // a logged-in client has nothing more to say
        if (!it->gotUser) {
            it->user = message;
            it->gotUser = true;
            return;
        }
        // The second message is the password. checkPassword takes the model's mutex on this
        // thread, so code holding that mutex must not wait for this worker.
        if (!_model.checkPassword(it->user, message)) {
            qCInfo(lcPush) << "refused the login of" << it->user;
            socket->sendTextMessage(InvalidCredentials);
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            return;
        }
        it->loggedIn = true;
        countLogin(it->user, +1);
        socket->sendTextMessage(Authenticated);
    }

    void countLogin(const QString &user, int delta)
    {
        QMutexLocker locker(&_countMutex);
        _loggedInCount[user] += delta;
    }

    ServerModel &_model;
    QWebSocketServer *_server = nullptr;
    QHash<QWebSocket *, Client> _clients;
    QSet<QString> _pendingUsers;
    // A child of the worker, so that moveToThread takes it along; a timer can be started only on
    // the thread it lives on.
    QTimer _flushTimer { this };
    mutable QMutex _countMutex;
    QHash<QString, int> _loggedInCount;
};

PushService::PushService(ServerModel &model)
    : _model(model)
{ }

PushService::~PushService()
{
    stop();
}

QUrl PushService::start(const QString &host, const QByteArray &certificatePem, const QByteArray &keyPem, QString *error)
{
    // Held through the whole start: a second caller waits, then gets the URL of the running
    // service, and its arguments are ignored.
    QMutexLocker locker(&_mutex);
    if (_worker)
        return _url;
    auto thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("push service"));
    auto *worker = new PushWorker(_model);
    worker->moveToThread(thread.get());
    // Deletes the worker as its thread ends, after a failed start as well as after stop().
    QObject::connect(thread.get(), &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    QUrl url;
    // Blocks until listen has run, so the captured references stay valid. From the worker's own
    // thread this would deadlock.
    QMetaObject::invokeMethod(
        worker, [&] { url = worker->listen(host, certificatePem, keyPem, error); }, Qt::BlockingQueuedConnection);
    if (!url.isValid()) {
        thread->quit();
        thread->wait();
        return {};
    }
    _thread = std::move(thread);
    _worker = worker;
    _url = url;
    return url;
}

void PushService::stop()
{
    PushWorker *worker = nullptr;
    std::unique_ptr<QThread> thread;
    {
        // Taken out first: a change listener that holds the model's lock may be waiting for ours,
        // and the worker may be waiting for the model's.
        QMutexLocker locker(&_mutex);
        worker = std::exchange(_worker, nullptr);
        thread = std::move(_thread);
        _url.clear();
    }
    if (!worker)
        return;
    // Notifications queued earlier run before this call, while the worker still exists; none can
    // follow, since _worker is already null.
    QMetaObject::invokeMethod(
        worker, [worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
}

QUrl PushService::url() const
{
    QMutexLocker locker(&_mutex);
    return _url;
}

void PushService::notifyFileChange(const QString &user)
{
    QMutexLocker locker(&_mutex);
    // Posting under the mutex keeps stop() from ending the worker between the test and the post.
    if (_worker)
        QMetaObject::invokeMethod(
            _worker, [worker = _worker, user] { worker->notify(user); }, Qt::QueuedConnection);
}

int PushService::loggedInSockets(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    return _worker ? _worker->loggedIn(user) : 0;
}

} // namespace TLN::TestServer

#include "pushservice.moc"
