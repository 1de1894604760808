#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QSslError>
#include <QString>

#include <memory>

class QSslSocket;
class QTcpSocket;

namespace TLN {

class DirectExchange;

/// One HTTP/1.1 connection to a server, kept open from one exchange to the next, used with
/// blocking calls on the worker thread that made it.
///
/// A connection that was idle may have been closed by the server meanwhile (its keep-alive time
/// ran out): it is looked at before it is used and opened afresh then. When the server closes it
/// the moment a request goes out, the request is sent again on a new connection only when no
/// byte of it can have been acted on: a GET or HEAD that got no byte of an answer, or a request
/// whose body was not handed to the connection yet. Anything else is reported to the reply.
class TLN_SYNC_EXPORT DirectConnection
{
public:
    DirectConnection(QString scheme, QString host, quint16 port);
    ~DirectConnection();
    DirectConnection(const DirectConnection &) = delete;
    DirectConnection &operator=(const DirectConnection &) = delete;

    /// Carries out the exchange to its end (it is finished, or it was stopped).
    void run(DirectExchange &exchange);
    /// Whether the connection is open for the next exchange.
    [[nodiscard]] bool isOpen() const;
    void close();

private:
    enum class Outcome { Done, SendAgain };

    Outcome attempt(DirectExchange &exchange, bool reused);
    /// Connects (and shakes hands over TLS); false with the exchange finished or stopped.
    bool open(DirectExchange &exchange);
    /// Whether an idle connection is still fit for a request: open, and nothing unasked for
    /// arrived on it.
    bool stillUsable();
    /// Writes everything handed to the socket; false when the connection broke or the exchange
    /// stopped.
    bool flush(DirectExchange &exchange);
    /// Reads what the socket has (waiting for it in slices); false at the end of the connection
    /// or when the exchange stopped.
    bool readMore(DirectExchange &exchange);
    /// Hands the body of the answer over (to the exchange's sink with `toSink`); true when it
    /// ended where the answer says it ends.
    bool readBody(DirectExchange &exchange, qint64 contentLength, bool chunked, bool untilClose, bool toSink);
    void failFromSocket(DirectExchange &exchange);

    const QString _scheme;
    const QString _host;
    const quint16 _port;
    std::unique_ptr<QTcpSocket> _socket;
    QSslSocket *_sslSocket = nullptr;
    /// Bytes read but not used yet.
    QByteArray _in;
    /// The exchange being carried out (the one whose reply decides about certificate errors).
    DirectExchange *_current = nullptr;
    bool _handshakeRefused = false;
    QList<QSslError> _acceptedSslErrors;
};

} // namespace TLN
