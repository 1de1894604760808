#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace TLN::TestServer {

/// A loopback HTTP proxy that demands Basic credentials: requests without the right
/// "Proxy-Authorization" get 407 with "Proxy-Authenticate", the others are passed on to their
/// (loopback) server over a connection of their own. Serves from its own threads.
class AuthProxy
{
public:
    AuthProxy(const QString &user, const QString &password);
    ~AuthProxy();
    AuthProxy(const AuthProxy &) = delete;
    AuthProxy &operator=(const AuthProxy &) = delete;

    /// Listens on 127.0.0.1; returns the port, 0 on failure.
    quint16 start();
    void stop();
    quint16 port() const;
    /// Requests answered with 407, and requests passed on.
    int refused() const;
    int forwarded() const;

    class Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace TLN::TestServer
