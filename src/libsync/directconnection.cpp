#include "directconnection.h"

#include "blocksource.h"
#include "directexchange.h"
#include "directhttpcodec.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

namespace TLN {

Q_LOGGING_CATEGORY(lcDirectConnection, "corvath.sync.networkjob.directconnection", QtInfoMsg)

namespace {

/// Large enough that a block costs little besides copying it, small enough to stay in cache.
constexpr qint64 BlockSize = 256 * 1024;
/// A body up to this size goes out in one write with the head.
constexpr qint64 SmallBody = 64 * 1024;
/// How long a wait on the socket lasts before the worker looks whether the exchange stopped.
constexpr int WaitSliceMs = 50;
/// How long the worker waits for more of a body before it wakes the reply for what it has.
constexpr int QuietMs = 2;
/// Body bytes that are worth waking the reply for at once.
constexpr qint64 PublishBlock = 256 * 1024;
/// The pause before a device that gave no bytes (choked, out of quota) is asked again.
constexpr int IdleDeviceMs = 10;
/// An answer's head beyond this is no answer a client can use.
constexpr qsizetype MaxHeadSize = 256 * 1024;
/// A reply body nobody bounds (the answer to a PUT) is cut off here: no answer a client needs is
/// larger.
constexpr qint64 MaxUnboundedBody = 16 * 1024 * 1024;

QString tr(const char *text)
{
    return QCoreApplication::translate("TLN::DirectConnection", text);
}

} // namespace

DirectConnection::DirectConnection(QString scheme, QString host, quint16 port)
    : _scheme(std::move(scheme))
    , _host(std::move(host))
    , _port(port)
{
}

DirectConnection::~DirectConnection()
{
    close();
}

bool DirectConnection::isOpen() const
{
    return _socket && _socket->state() == QAbstractSocket::ConnectedState
        && (!_sslSocket || _sslSocket->isEncrypted());
}

void DirectConnection::close()
{
    if (_socket)
        _socket->abort();
    _socket.reset();
    _sslSocket = nullptr;
    _in.clear();
    _handshakeRefused = false;
    _acceptedSslErrors.clear();
}

void DirectConnection::run(DirectExchange &exchange)
{
    _current = &exchange;
    bool reused = isOpen();
    if (reused && !stillUsable()) {
        close();
        reused = false;
    }
    if (attempt(exchange, reused) == Outcome::SendAgain) {
        qCInfo(lcDirectConnection) << "The server closed an idle connection to" << _host << "as"
                                   << exchange.verb() << "went out; sending it on a new one";
        close();
        attempt(exchange, false);
    }
    if (exchange.stopped())
        close(); // somewhere in an exchange nobody waits for any more: of no use for the next
    exchange.releaseBody();
    _current = nullptr;
}

bool DirectConnection::stillUsable()
{
    if (!_in.isEmpty() || _socket->bytesAvailable() > 0)
        return false;
    // Looks without waiting: a server that closed the connection has sent its end by now.
    if (_socket->waitForReadyRead(0) && _socket->bytesAvailable() > 0)
        return false;
    return isOpen();
}

void DirectConnection::failFromSocket(DirectExchange &exchange)
{
    if (_handshakeRefused
        || (_sslSocket && !_sslSocket->isEncrypted() && _socket->error() == QAbstractSocket::SslHandshakeFailedError))
        exchange.finish(QNetworkReply::SslHandshakeFailedError, _socket->errorString());
    else
        exchange.finish(DirectHttpCodec::errorForSocket(_socket->error()), _socket->errorString());
}

bool DirectConnection::open(DirectExchange &exchange)
{
    close();
    if (_scheme == QLatin1String("https")) {
        auto ssl = std::make_unique<QSslSocket>();
        _sslSocket = ssl.get();
        _socket = std::move(ssl);
    } else {
        _socket = std::make_unique<QTcpSocket>();
    }
    _socket->setProxy(QNetworkProxy::NoProxy);
    // The socket's own buffer is bounded so that a reader that waits holds the sender back.
    _socket->setReadBufferSize(BlockSize * 2);

    if (_sslSocket) {
        _sslSocket->setSslConfiguration(exchange.requestSslConfiguration());
        // Runs inside the handshake, on this thread: the errors may be ignored only as the
        // reply's thread decides. They may come more than once; what was decided holds.
        QObject::connect(
            _sslSocket, &QSslSocket::sslErrors, _sslSocket,
            [this](const QList<QSslError> &errors) {
                DirectExchange &exchange = *_current;
                const bool known = std::all_of(errors.cbegin(), errors.cend(),
                    [this](const QSslError &e) { return _acceptedSslErrors.contains(e); });
                qCInfo(lcDirectConnection) << "TLS errors on" << _host << errors;
                if (!known) {
                    exchange.setConnectionSslConfiguration(_sslSocket->sslConfiguration());
                    if (!exchange.waitForSslAnswer(errors)) {
                        _handshakeRefused = true;
                        return;
                    }
                }
                _acceptedSslErrors += errors;
                _sslSocket->ignoreSslErrors(_acceptedSslErrors);
            },
            Qt::DirectConnection);
        _sslSocket->connectToHostEncrypted(_host, _port);
    } else {
        _socket->connectToHost(_host, _port);
    }
    while (!isOpen()) {
        if (exchange.stopped())
            return false;
        const bool waited
            = _sslSocket ? _sslSocket->waitForEncrypted(WaitSliceMs) : _socket->waitForConnected(WaitSliceMs);
        if (!waited && _socket->state() == QAbstractSocket::UnconnectedState) {
            failFromSocket(exchange);
            return false;
        }
    }
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

bool DirectConnection::flush(DirectExchange &exchange)
{
    while (_socket->bytesToWrite() > 0) {
        if (exchange.stopped())
            return false;
        exchange.publish();
        if (!_socket->waitForBytesWritten(WaitSliceMs) && _socket->state() != QAbstractSocket::ConnectedState)
            return false;
    }
    return _socket->state() == QAbstractSocket::ConnectedState;
}

bool DirectConnection::readMore(DirectExchange &exchange)
{
    const qsizetype before = _in.size();
    auto take = [&] {
        if (!_in.isEmpty()) {
            _in += _socket->readAll();
            return _in.size() > before;
        }
        // Exactly what arrived, in a block of its size: a body's block is handed on whole and
        // may wait a while to be written or hashed, and should hold no more memory than its bytes.
        const qint64 available = _socket->bytesAvailable();
        if (available <= 0)
            return false;
        QByteArray block(qsizetype(available), Qt::Uninitialized);
        const qint64 count = _socket->read(block.data(), available);
        if (count <= 0)
            return false;
        block.truncate(qsizetype(count));
        _in = std::move(block);
        return true;
    };
    while (!exchange.stopped()) {
        if (_socket->bytesAvailable() > 0 || _socket->waitForReadyRead(0)) {
            if (take())
                return true;
            continue;
        }
        // About to wait. A stream that goes on brings its next bytes within a moment: the reply
        // is woken for what it has only when it does not, so that it reads in large pieces.
        if (_socket->waitForReadyRead(QuietMs) && take())
            return true;
        if (_socket->state() != QAbstractSocket::ConnectedState)
            return take();
        exchange.publish();
        if (_socket->waitForReadyRead(WaitSliceMs) && take())
            return true;
        if (_socket->state() != QAbstractSocket::ConnectedState)
            return take();
    }
    return false;
}

DirectConnection::Outcome DirectConnection::attempt(DirectExchange &exchange, bool reused)
{
    if (!reused && !open(exchange))
        return Outcome::Done;
    if (_sslSocket)
        exchange.setConnectionSslConfiguration(_sslSocket->sslConfiguration());

    // The request. A small body goes in the same write as the head.
    QIODevice *body = exchange.body();
    const qint64 bodySize = exchange.bodySize();
    bool bodyHanded = false;
    bool sentAll = true;
    qint64 sent = 0;
    QByteArray out = exchange.head();
    if (body && bodySize > 0 && bodySize <= SmallBody) {
        const qsizetype headSize = out.size();
        out.resize(headSize + bodySize);
        qint64 got = 0;
        while (got < bodySize) {
            if (exchange.stopped())
                return Outcome::Done;
            const qint64 count = body->read(out.data() + headSize + got, bodySize - got);
            if (count < 0) {
                const QString reason = body->errorString();
                exchange.finish(QNetworkReply::UnknownNetworkError,
                    reason.isEmpty() ? tr("Could not read the data to send") : reason);
                return Outcome::Done;
            }
            if (count == 0)
                QThread::msleep(IdleDeviceMs);
            got += count;
        }
        bodyHanded = true;
        sent = bodySize;
    }
    sentAll = _socket->write(out) == out.size() && flush(exchange);
    if (exchange.stopped())
        return Outcome::Done;
    // A small body is reported sent with the answer: a wake-up of its own would cost the reply's
    // thread more than the bytes.
    if (sentAll && body && !bodyHanded) {
        // A body that makes its own blocks lets the hash beside the transfer keep them uncopied.
        auto *blocks = dynamic_cast<BlockSource *>(body);
        QByteArray block(int(std::min(BlockSize, std::max<qint64>(bodySize, 1))), Qt::Uninitialized);
        const qint64 blockSize = block.size();
        while (sentAll && sent < bodySize) {
            if (exchange.stopped())
                return Outcome::Done;
            const qint64 wanted = std::min<qint64>(blockSize, bodySize - sent);
            const qint64 count = blocks ? blocks->readBlock(block, wanted) : body->read(block.data(), wanted);
            if (count < 0) {
                const QString reason = body->errorString();
                exchange.finish(QNetworkReply::UnknownNetworkError,
                    reason.isEmpty() ? tr("Could not read the data to send") : reason);
                close(); // the server waits for bytes that never come
                return Outcome::Done;
            }
            if (count == 0) {
                exchange.publish();
                QThread::msleep(IdleDeviceMs);
                continue;
            }
            bodyHanded = true;
            sentAll = _socket->write(block.constData(), count) == count && flush(exchange);
            if (sentAll) {
                sent += count;
                exchange.setSent(sent);
            }
        }
    }
    if (exchange.stopped())
        return Outcome::Done;
    if (body)
        exchange.releaseBody();

    // The answer; a server that refuses a request early answers before it has the whole body,
    // and that answer counts.
    DirectHttpCodec::ResponseHead head;
    for (;;) {
        const qsizetype headEnd = _in.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            if (!DirectHttpCodec::parseResponseHead(_in.left(headEnd), head)) {
                exchange.finish(QNetworkReply::ProtocolFailure, tr("The server's answer is not HTTP"));
                close();
                return Outcome::Done;
            }
            _in.remove(0, headEnd + 4);
            if (head.status >= 100 && head.status < 200)
                continue; // an interim answer: the final one follows
            break;
        }
        if (_in.size() > MaxHeadSize) {
            exchange.finish(QNetworkReply::ProtocolFailure, tr("The server's answer is not HTTP"));
            close();
            return Outcome::Done;
        }
        const bool nothingYet = _in.isEmpty();
        if (!readMore(exchange)) {
            if (exchange.stopped())
                return Outcome::Done;
            // Nothing of an answer: the server closed the connection as the request came. It
            // goes again only if the server cannot have acted on it.
            if (nothingYet && reused && (exchange.isIdempotent() || !bodyHanded))
                return Outcome::SendAgain;
            if (!sentAll || nothingYet) {
                const auto error = _socket->error();
                if (error == QAbstractSocket::UnknownSocketError || error == QAbstractSocket::RemoteHostClosedError)
                    exchange.finish(QNetworkReply::RemoteHostClosedError, tr("Connection closed"));
                else
                    failFromSocket(exchange);
            } else {
                exchange.finish(QNetworkReply::ProtocolFailure, tr("The server's answer was cut off"));
            }
            close();
            return Outcome::Done;
        }
    }
    const bool noBody = DirectHttpCodec::hasNoBody(exchange.verb(), head.status);
    // Decided before the reply learns of the head: the whole body goes one way.
    const bool toSink = !noBody && exchange.bodyGoesToSink(head);
    exchange.setHead(head);

    const bool untilClose = !noBody && !head.chunked && head.contentLength < 0;
    bool complete = true;
    if (!noBody)
        complete = readBody(exchange, head.chunked ? -1 : head.contentLength, head.chunked, untilClose, toSink);
    // The answer counts as complete only once the body is in the file.
    if (complete && toSink && !exchange.stopped())
        complete = exchange.drainSink();
    if (exchange.stopped())
        return Outcome::Done;
    if (!complete) {
        close();
        return Outcome::Done;
    }
    exchange.finish();
    // Kept for the next request only when this one left it clean.
    if (!head.keepAlive || !sentAll || untilClose || !_in.isEmpty())
        close();
    return Outcome::Done;
}

bool DirectConnection::readBody(
    DirectExchange &exchange, qint64 contentLength, bool chunked, bool untilClose, bool toSink)
{
    // The answer to a PUT has no reader that bounds it: what goes beyond a sane size is dropped.
    // A download and a listing are bounded by their readers, through the exchange's read limit.
    const bool bounded = exchange.verb() == "GET" || exchange.verb() == "PROPFIND";
    qint64 delivered = 0;
    // False when the sink refused the bytes: the exchange is finished with its error then.
    auto deliver = [&](const char *data, qint64 length) {
        if (toSink)
            return exchange.sink(data, length);
        if (!bounded) {
            length = std::min(length, MaxUnboundedBody - delivered);
            if (length <= 0)
                return true;
        }
        exchange.append(data, length);
        delivered += length;
        return true;
    };
    auto cutOff = [&] {
        if (!exchange.stopped())
            exchange.finish(QNetworkReply::RemoteHostClosedError, tr("The server's answer was cut off"));
        return false;
    };
    // Waits for room before reading on, so that a slow reader holds the server back.
    auto more = [&]() -> bool {
        const qint64 buffered = exchange.bufferedBytes();
        if (buffered >= PublishBlock || exchange.isFull()) {
            exchange.publish();
            if (!exchange.waitForRoom())
                return false;
        }
        return readMore(exchange);
    };

    if (untilClose) {
        for (;;) {
            if (!_in.isEmpty()) {
                if (!deliver(_in.constData(), _in.size()))
                    return false;
                _in.clear();
            }
            if (exchange.stopped())
                return false;
            if (!more())
                return !exchange.stopped();
        }
    }
    if (!chunked) {
        qint64 remaining = contentLength;
        for (;;) {
            const qint64 take = std::min<qint64>(remaining, _in.size());
            if (take > 0 && take == _in.size() && bounded) {
                // The common case of a large body: the bytes as read go over without a copy.
                const bool taken = toSink ? exchange.sink(std::move(_in)) : (exchange.append(std::move(_in)), true);
                _in = QByteArray();
                if (!taken)
                    return false;
                remaining -= take;
            } else if (take > 0) {
                if (!deliver(_in.constData(), take))
                    return false;
                _in.remove(0, take);
                remaining -= take;
            }
            if (remaining == 0)
                return true;
            if (exchange.stopped() || !more())
                return cutOff();
        }
    }
    // Chunks: a size line, the bytes, an empty line; a last chunk of size 0 and trailers.
    for (;;) {
        qsizetype lineEnd = _in.indexOf("\r\n");
        while (lineEnd < 0) {
            if (_in.size() > MaxHeadSize || !more())
                return _in.size() > MaxHeadSize ? (exchange.finish(QNetworkReply::ProtocolFailure,
                                                       tr("The server's answer is not HTTP")),
                                                      false)
                                                : cutOff();
            lineEnd = _in.indexOf("\r\n");
        }
        bool sizeOk = false;
        const qint64 size = _in.left(lineEnd).split(';').value(0).trimmed().toLongLong(&sizeOk, 16);
        if (!sizeOk || size < 0) {
            exchange.finish(QNetworkReply::ProtocolFailure, tr("The server's answer is not HTTP"));
            return false;
        }
        _in.remove(0, lineEnd + 2);
        if (size == 0) {
            // Trailers up to an empty line; their content is of no use here.
            for (;;) {
                const qsizetype end = _in.indexOf("\r\n");
                if (end == 0) {
                    _in.remove(0, 2);
                    return true;
                }
                if (end > 0) {
                    _in.remove(0, end + 2);
                    continue;
                }
                if (!more())
                    return cutOff();
            }
        }
        qint64 remaining = size;
        while (remaining > 0) {
            const qint64 take = std::min<qint64>(remaining, _in.size());
            if (take > 0) {
                if (!deliver(_in.constData(), take))
                    return false;
                _in.remove(0, take);
                remaining -= take;
            }
            if (remaining > 0 && (exchange.stopped() || !more()))
                return cutOff();
        }
        while (_in.size() < 2) {
            if (!more())
                return cutOff();
        }
        if (!_in.startsWith("\r\n")) {
            exchange.finish(QNetworkReply::ProtocolFailure, tr("The server's answer is not HTTP"));
            return false;
        }
        _in.remove(0, 2);
    }
}

} // namespace TLN
