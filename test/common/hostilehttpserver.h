#pragma once

// A web server on loopback that answers every request with one scripted answer, byte for byte:
// a server that says one thing in its listing and sends another, with or without a length, with
// a body as long as it likes.

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <memory>

namespace TLN::Test {

class HostileHttpServer : public QObject
{
public:
    /// The status line and headers, without the blank line that ends them.
    QByteArray head = "HTTP/1.1 200 OK";
    /// Sent over and over after the head until `bodyLength` bytes are out or the client leaves.
    QByteArray bodyPattern = QByteArray(64 * 1024, 'x');
    qint64 bodyLength = 0;
    /// Whether the connection closes after the body: the end of a body that names no length.
    bool closeAfterBody = true;

    /// Requests that arrived, and the body bytes that went out to all of them.
    int requests = 0;
    qint64 bodyBytesSent = 0;

    HostileHttpServer()
    {
        connect(&_server, &QTcpServer::newConnection, this, &HostileHttpServer::accept);
        _server.listen(QHostAddress::LocalHost, 0);
    }

    [[nodiscard]] QUrl url(const QString &path = QStringLiteral("/")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto received = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] { readRequest(socket, *received); });
        }
    }

    void readRequest(QTcpSocket *socket, QByteArray &buffer)
    {
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        ++requests;
        socket->write(head + "\r\n\r\n");
        auto sent = std::make_shared<qint64>(0);
        const auto pump = [this, socket, sent] {
            // Kept short, so that a client that stops reading is seen to stop the body.
            while (*sent < bodyLength && socket->bytesToWrite() < 256 * 1024
                && socket->state() == QAbstractSocket::ConnectedState) {
                const qint64 piece = qMin<qint64>(bodyPattern.size(), bodyLength - *sent);
                socket->write(bodyPattern.constData(), piece);
                *sent += piece;
                bodyBytesSent += piece;
            }
            if (*sent >= bodyLength && closeAfterBody && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, this, pump);
        pump();
    }

    QTcpServer _server;
};

} // namespace TLN::Test
