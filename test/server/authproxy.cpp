/*
 * Runs a small proxy on blocking sockets: start() opens the listening socket and a thread for
 * acceptLoop(), which gives each accepted connection its own thread in serve(). serve() reads
 * whole requests, answers 407 until the credentials match, then relays one request and ends the
 * connection. stop() brings the threads down, accept thread first, and closes the descriptors; the
 * destructor calls it. The counters and the stop flag are atomic because those threads and the
 * caller share them.
 */
#include "authproxy.h"

#include <QList>
#include <QMutex>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace TLN::TestServer {

class AuthProxy::Private
{
public:
    QByteArray expected;
    int listenFd = -1;
    quint16 port = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> refused { 0 };
    std::atomic<int> forwarded { 0 };
    std::thread acceptThread;
    QMutex mutex;
    std::vector<std::thread> workers;
    // Descriptors stay here, open, until stop(); serve() only shuts its own down. So a number
    // cannot be reused by another socket while stop() may still call shutdown on it.
    QList<int> clientFds;

    void acceptLoop();
    void serve(int fd);
};

namespace {
bool sendAll(int fd, const QByteArray &data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
        // the process. A send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

/// Reads one request (head and a Content-Length body) into `request`; false at the end.
bool readRequest(int fd, QByteArray &buffer, QByteArray &head, QByteArray &body)
{
    char chunk[16384];
    qsizetype end = -1;
    while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
    }
    head = buffer.left(end + 4);
    // What follows the head stays in the buffer, which the caller keeps across calls: it is the
    // start of the body or of the next request on the same connection.
    buffer.remove(0, end + 4);
    qint64 length = 0;
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    while (buffer.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
    }
    body = buffer.left(length);
    buffer.remove(0, length);
    return true;
}
} // namespace

void AuthProxy::Private::acceptLoop()
{
    while (!stopping) {
        pollfd p { listenFd, POLLIN, 0 };
        // The 100 ms timeout lets the loop notice stopping even when nobody connects.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        QMutexLocker locker(&mutex);
        clientFds.append(fd);
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

void AuthProxy::Private::serve(int fd)
{
    QByteArray buffer;
    QByteArray head;
    QByteArray body;
    while (!stopping && readRequest(fd, buffer, head, body)) {
        QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        QByteArray authorization;
        QByteArray forwardedHead;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const QByteArray lower = line.toLower();
            if (line.isEmpty())
                continue;
            if (lower.startsWith("proxy-authorization:")) {
                authorization = line.mid(20).trimmed();
                continue;
            }
            if (lower.startsWith("proxy-connection:") || lower.startsWith("connection:"))
                continue;
            forwardedHead += line + "\r\n";
        }
        if (requestLine.size() < 3 || authorization != expected) {
            ++refused;
            sendAll(fd,
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"loopback proxy\"\r\n"
                "Content-Length: 0\r\n\r\n");
            // The connection stays open, and the body has been read already, so the client can
            // send the request again with credentials on it.
            continue;
        }
        // A proxy request names the full URL. Its port, 80 if it has none, its path and its query
        // are used; the host is ignored, since the connection goes to loopback in any case.
        const QUrl target(QString::fromLatin1(requestLine.at(1)));
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(quint16(target.port(80)));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            if (upstream >= 0)
                ::close(upstream);
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        ++forwarded;
        const QByteArray path = target.path(QUrl::FullyEncoded).toLatin1()
            + (target.hasQuery() ? "?" + target.query(QUrl::FullyEncoded).toLatin1() : QByteArray());
        sendAll(upstream,
            requestLine.at(0) + ' ' + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\n" + forwardedHead
                + "Connection: close\r\n\r\n" + body);
        // The server closes after its answer; the answer goes back as it came, then this
        // connection ends too.
        char chunk[16384];
        ssize_t n = 0;
        while ((n = ::recv(upstream, chunk, sizeof chunk, 0)) > 0) {
            if (!sendAll(fd, QByteArray(chunk, n)))
                break;
        }
        ::close(upstream);
        break;
    }
    ::shutdown(fd, SHUT_RDWR);
}

AuthProxy::AuthProxy(const QString &user, const QString &password)
    : d(std::make_unique<Private>())
{
    // For user a and password b this is "Basic YTpi", the base64 of a:b, compared byte for byte
    // with the header value.
    d->expected = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

AuthProxy::~AuthProxy()
{
    stop();
}

quint16 AuthProxy::start()
{
    d->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (d->listenFd < 0)
        return 0;
    const int yes = 1;
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr asks the system for a free port, and getsockname then reports which one it
    // chose.
    if (::bind(d->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(d->listenFd, 16) != 0
        || ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(d->listenFd);
        d->listenFd = -1;
        return 0;
    }
    d->port = ntohs(addr.sin_port);
    d->acceptThread = std::thread([this] { d->acceptLoop(); });
    return d->port;
}

void AuthProxy::stop()
{
    // Returns at once if start() never succeeded or stop() has already run, so the destructor can
    // follow an explicit stop().
    if (d->listenFd < 0)
        return;
    d->stopping = true;
    // The order matters. Once the accept thread has ended, workers and clientFds no longer grow;
    // shutting the sockets down then wakes workers waiting for a client, so that they can be
    // joined; and the descriptors are closed only when no thread uses them.
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    {
        QMutexLocker locker(&d->mutex);
        for (int fd : std::as_const(d->clientFds))
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &worker : d->workers) {
        if (worker.joinable())
            worker.join();
    }
    for (int fd : std::as_const(d->clientFds))
        ::close(fd);
    ::close(d->listenFd);
    d->listenFd = -1;
}

quint16 AuthProxy::port() const
{
    return d->port;
}

int AuthProxy::refused() const
{
    return d->refused;
}

int AuthProxy::forwarded() const
{
    return d->forwarded;
}

} // namespace TLN::TestServer
