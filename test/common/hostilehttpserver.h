#pragma once

// A web server on loopback that answers every request with one scripted answer, byte for byte:
// a server that says one thing in its listing and sends another, with or without a length, with
// a body as long as it likes, in chunks or not, at full speed or a byte at a time; or, with
// `answerFor`, an answer made for each request (a tree without end).

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <QTimer>

#include <functional>
#include <memory>

namespace TLN::Test {

class HostileHttpServer : public QObject
{
public:
    /// The status line and headers, without the blank line that ends them.
    QByteArray head = "HTTP/1.1 200 OK";
    /// Sent once at the start of the body (counted in `bodyLength`).
    QByteArray bodyStart;
    /// Sent over and over after the head until `bodyLength` bytes are out or the client leaves.
    QByteArray bodyPattern = QByteArray(64 * 1024, 'x');
    qint64 bodyLength = 0;
    /// Whether the connection closes after the body: the end of a body that names no length.
    bool closeAfterBody = true;
    /// Whether the body goes out in chunks ("Transfer-Encoding: chunked" belongs in `head`).
    bool chunked = false;
    /// When above 0, the body goes out one byte every this many milliseconds.
    int trickleIntervalMs = 0;
    /// When set, each request (its request line and headers) gets the whole answer this returns,
    /// head and body, and the connection stays open for the next request.
    std::function<QByteArray(const QByteArray &request)> answerFor;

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
        if (answerFor) {
            answerEach(socket, buffer);
            return;
        }
        if (!buffer.contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        ++requests;
        socket->write(head + "\r\n\r\n");
        auto sent = std::make_shared<qint64>(0);
        if (!bodyStart.isEmpty()) {
            writeBody(socket, bodyStart.constData(), bodyStart.size());
            *sent += bodyStart.size();
            bodyBytesSent += bodyStart.size();
        }
        if (trickleIntervalMs > 0) {
            trickle(socket, sent);
            return;
        }
        const auto pump = [this, socket, sent] {
            // Kept short, so that a client that stops reading is seen to stop the body.
            while (*sent < bodyLength && socket->bytesToWrite() < 256 * 1024
                && socket->state() == QAbstractSocket::ConnectedState) {
                const qint64 piece = qMin<qint64>(bodyPattern.size(), bodyLength - *sent);
                writeBody(socket, bodyPattern.constData(), piece);
                *sent += piece;
                bodyBytesSent += piece;
            }
            if (*sent >= bodyLength && closeAfterBody && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, this, pump);
        pump();
    }

    void writeBody(QTcpSocket *socket, const char *data, qint64 size)
    {
        if (chunked)
            socket->write(QByteArray::number(size, 16) + "\r\n");
        socket->write(data, size);
        if (chunked)
            socket->write("\r\n");
    }

    void trickle(QTcpSocket *socket, const std::shared_ptr<qint64> &sent)
    {
        auto timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent] {
            if (*sent >= bodyLength || socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                if (closeAfterBody)
                    socket->disconnectFromHost();
                return;
            }
            writeBody(socket, bodyPattern.constData() + (*sent % bodyPattern.size()), 1);
            ++*sent;
            ++bodyBytesSent;
        });
        timer->start(trickleIntervalMs);
    }

    void answerEach(QTcpSocket *socket, QByteArray &buffer)
    {
        for (;;) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray request = buffer.left(headEnd);
            qsizetype bodySize = 0;
            for (const QByteArray &line : request.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    bodySize = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < headEnd + 4 + bodySize)
                return;
            buffer.remove(0, headEnd + 4 + bodySize);
            ++requests;
            const QByteArray answer = answerFor(request);
            bodyBytesSent += answer.size();
            socket->write(answer);
        }
    }

    QTcpServer _server;
};

/// The peak resident memory of this process since the last resetPeakResidentBytes(), in bytes;
/// -1 where the system does not tell.
inline qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

/// Starts the count of peakResidentBytes() over from what the process holds now.
inline void resetPeakResidentBytes()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

} // namespace TLN::Test
