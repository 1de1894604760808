#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <memory>

class QThread;

namespace TLN::TestServer {

class ServerModel;
class PushWorker;

/// The push service of the test server: a websocket endpoint on a loopback port of its own. A
/// client logs in with two text messages, the user and a password of the user (an app password
/// as well), and is answered "authenticated" or "err: Invalid credentials"; afterwards it gets
/// "notify_file" whenever the user's tree changes.
///
/// The sockets live on a thread of its own with an event loop, since the HTTP side runs on
/// libmicrohttpd's threads. Every member is thread-safe.
class PushService
{
public:
    explicit PushService(ServerModel &model);
    ~PushService();
    PushService(const PushService &) = delete;
    PushService &operator=(const PushService &) = delete;

    /// Listens on `host`, on a free port; with a certificate and key the endpoint is "wss".
    /// Returns the endpoint's URL, or an invalid URL with the reason in `error`.
    QUrl start(const QString &host, const QByteArray &certificatePem, const QByteArray &keyPem, QString *error);
    void stop();
    [[nodiscard]] QUrl url() const;

    /// Sends "notify_file" to every logged-in socket of the user. Never blocks.
    void notifyFileChange(const QString &user);
    /// The user's sockets that are logged in now.
    [[nodiscard]] int loggedInSockets(const QString &user) const;

private:
    ServerModel &_model;
    mutable QMutex _mutex;
    std::unique_ptr<QThread> _thread;
    PushWorker *_worker = nullptr; // lives on _thread
    QUrl _url;
};

} // namespace TLN::TestServer
