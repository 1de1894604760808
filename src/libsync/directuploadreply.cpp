/*
 * Sends one PUT over a connection of its own and presents the answer as a QNetworkReply. The
 * constructor builds the request head and queues startWorker(), which runs send() on a thread made
 * for this reply. The result comes back in an Outcome, and deliver() turns it into attributes,
 * headers, body and signals on the reply's thread. While send() runs, progress figures and
 * certificate questions cross between the threads, the latter under _sslMutex. _stop makes the
 * worker give up, and _over ensures that the end is reported once, be it by deliver() or by
 * abort().
 */
#include "directuploadreply.h"

#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace TLN {

Q_LOGGING_CATEGORY(lcDirectUpload, "corvath.sync.networkjob.directupload", QtInfoMsg)

namespace {

/// Large enough that a block costs little besides copying it, small enough to stay in cache.
constexpr qint64 BlockSize = 256 * 1024;
/// How long a wait on the socket lasts before the worker looks whether it is to stop.
constexpr int WaitSliceMs = 100;
/// The pause before a device that gave no bytes (choked, out of quota) is asked again.
constexpr int IdleDeviceMs = 10;
/// A reply body beyond this is no answer to a PUT a client needs: the rest is dropped.
constexpr qint64 MaxReplyBody = 16 * 1024 * 1024;

/// The network layer's error for an HTTP status at or above 400, as its own replies report it.
QNetworkReply::NetworkError errorForStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    // Codes without a case of their own are split by range: 502 becomes UnknownServerError, 422
    // UnknownContentError.
    default:
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

QNetworkReply::NetworkError errorForSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    // There is no way to get NoError from here. Handshake failures are sorted out by the caller
    // first, as they would end up as UnknownNetworkError.
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

/// Headers the reply writes itself, whatever the request carries.
bool ownHeader(const QByteArray &name)
{
    // Header names are case-insensitive, hence the lower case. A Content-Length copied from the
    // request could contradict the counted one, and Expect would announce a pause before the body
    // that send() does not make.
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding"
        || lower == "expect";
}

} // namespace

// Written in full before it is posted to the reply's thread, so its fields need no lock. The
// status stays 0 when the connection failed before an answer was parsed.
struct DirectUploadReply::Outcome
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 sent = 0;
};

DirectUploadReply::DirectUploadReply(
    const QNetworkRequest &request, QIODevice *body, QNetworkCookieJar *cookieJar, QObject *parent)
    : QNetworkReply(parent)
    , _body(body)
    , _cookieJar(cookieJar)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::PutOperation);
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    // This length is promised in the head, and send() reads no more than that from the device's
    // current position. Nobody else may move or read the device until the upload is over.
    _bodySize = std::max<qint64>(0, body->size() - body->pos());
    const QUrl url = request.url();
    // Fully encoded means plain ASCII, so toLatin1() loses nothing: a folder "a b" is sent as
    // "a%20b".
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 address without brackets, but the Host header needs them to tell the
    // address from the port: ::1 with port 8080 becomes [::1]:8080.
    if (host.contains(':'))
        host = '[' + host + ']';
    // port() is -1 when the URL names none, and the header then leaves it out.
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());

    _head = "PUT " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    const auto names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        if (!ownHeader(name))
            _head += name + ": " + request.rawHeader(name) + "\r\n";
    }
    // The cookies the network layer would add: the server may tie the session to them.
    if (_cookieJar && !request.hasRawHeader("Cookie")) {
        const QList<QNetworkCookie> cookies = _cookieJar->cookiesForUrl(url);
        if (!cookies.isEmpty()) {
            QByteArray line;
            for (const QNetworkCookie &cookie : cookies) {
                if (!line.isEmpty())
                    line += "; ";
                // A request carries bare name=value pairs, without path or expiry: two cookies
                // give "a=1; b=2".
                line += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
            }
            _head += "Cookie: " + line + "\r\n";
        }
    }
    // The connection serves this one request. Asking the server to close it lets send() take the
    // end of the connection as the end of a body that has neither a length nor chunks.
    _head += "Content-Length: " + QByteArray::number(_bodySize) + "\r\nConnection: close\r\n\r\n";

    // Like the network layer's replies, this one reports nothing before its caller connected.
    QMetaObject::invokeMethod(this, &DirectUploadReply::startWorker, Qt::QueuedConnection);
}

DirectUploadReply::~DirectUploadReply()
{
    // The worker reads the body, which goes with this reply: it has to be done first.
    _stop = true;
    // There is no worker if the reply was aborted before startWorker() ran, or if deliver() has
    // already removed it. An Outcome still queued for this object is discarded by Qt.
    if (_worker) {
        _worker->wait();
        delete _worker;
    }
}

bool DirectUploadReply::canSend(
    QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QIODevice *body)
{
    const QString scheme = request.url().scheme();
    // Has to be checked before construction, because the constructor uses the body without a null
    // test and needs its size in advance.
    return op == QNetworkAccessManager::PutOperation && body && body->isOpen() && !body->isSequential()
        && (scheme == QLatin1String("http") || (scheme == QLatin1String("https") && QSslSocket::supportsSsl()))
        && !request.url().host().isEmpty();
}

void DirectUploadReply::startWorker()
{
    // This call was queued by the constructor, so abort() may have ended the reply meanwhile; no
    // thread is started then.
    if (_over)
        return;
    if (!_body) {
        // The failure takes the same way as a worker's result, so the caller gets errorOccurred()
        // and finished() as usual.
        auto outcome = std::make_shared<Outcome>();
        outcome->error = QNetworkReply::UnknownNetworkError;
        outcome->errorString = tr("The data to send is gone");
        deliver(outcome);
        return;
    }
    // The thread may use this reply because the destructor waits for it. The Outcome is shared
    // since the queued call can run after this function object is gone.
    _worker = QThread::create([this] {
        auto outcome = std::make_shared<Outcome>();
        send(*outcome);
        QMetaObject::invokeMethod(
            this, [this, outcome] { deliver(outcome); }, Qt::QueuedConnection);
    });
    _worker->setObjectName(QStringLiteral("Direct upload"));
    _worker->start();
}

void DirectUploadReply::postProgress(qint64 sent, qint64 total)
{
    // Stored before the flag is tested: if a report is already on its way, it will read this newer
    // figure.
    _sent = sent;
    // One report on its way at a time: a busy event loop gets the latest figure, not a queue.
    if (_progressPosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this, total] {
            // Cleared before the figure is read. In the other order, a block finished in between
            // would post nothing and its figure could be missed. Three full blocks sent while the
            // event loop is busy give one signal with 786432.
            _progressPosted = false;
            if (!_over)
                Q_EMIT uploadProgress(_sent.load(), total);
        },
        Qt::QueuedConnection);
}

// Runs on the worker thread and uses blocking socket calls, so it needs no event loop. The stages
// are connecting, sending head and body, reading the answer's head and reading its body. A return
// because of _stop may leave the Outcome without an error; deliver() ignores it, as the reply is
// over by then.
void DirectUploadReply::send(Outcome &outcome)
{
    const QUrl url = request().url();
    const bool tls = url.scheme() == QLatin1String("https");
    std::unique_ptr<QTcpSocket> own;
    QSslSocket *sslSocket = nullptr;
    if (tls) {
        own = std::make_unique<QSslSocket>();
        sslSocket = static_cast<QSslSocket *>(own.get());
    } else {
        own = std::make_unique<QTcpSocket>();
    }
    QTcpSocket &socket = *own;
    // A socket would otherwise follow the application's proxy setting, while the request head
    // built here is meant for the server itself.
    socket.setProxy(QNetworkProxy::NoProxy);

    auto fail = [&](QNetworkReply::NetworkError error, const QString &text) {
        outcome.error = error;
        outcome.errorString = text;
    };
    bool handshakeRefused = false;
    QList<QSslError> accepted;
    auto socketFailed = [&] {
        // Refused certificates are reported as a handshake failure whatever error the socket
        // gives. Before encryption is up, the socket's own handshake error is treated likewise, as
        // errorForSocket() has no case for it.
        if (handshakeRefused
            || (sslSocket && !sslSocket->isEncrypted() && socket.error() == QAbstractSocket::SslHandshakeFailedError))
            fail(QNetworkReply::SslHandshakeFailedError, socket.errorString());
        else
            fail(errorForSocket(socket.error()), socket.errorString());
    };

    if (sslSocket) {
        // Must come before connecting, since the handshake uses this configuration.
        sslSocket->setSslConfiguration(request().sslConfiguration());
        // Runs inside the handshake, on this thread: the errors may be ignored only as the
        // reply's thread decides. They may come more than once; what was decided holds.
        QObject::connect(
            sslSocket, &QSslSocket::sslErrors, sslSocket,
            [&, sslSocket](const QList<QSslError> &errors) {
                const bool known = std::all_of(
                    errors.cbegin(), errors.cend(), [&](const QSslError &e) { return accepted.contains(e); });
                // Blocks the handshake, and with it this thread, until the reply's thread has
                // decided.
                if (known || mayIgnoreSslErrors(errors, sslSocket->sslConfiguration())) {
                    accepted += errors;
                    // The socket replaces its list with each call, so everything accepted so far
                    // is passed again.
                    sslSocket->ignoreSslErrors(accepted);
                } else {
                    handshakeRefused = true;
                }
            },
            Qt::DirectConnection);
        sslSocket->connectToHostEncrypted(url.host(), quint16(url.port(443)));
    } else {
        socket.connectToHost(url.host(), quint16(url.port(80)));
    }
    // For TLS a connected socket is not enough: the head, which may carry cookies and credentials,
    // must wait until the connection is encrypted.
    auto ready
        = [&] { return sslSocket ? sslSocket->isEncrypted() : socket.state() == QAbstractSocket::ConnectedState; };
    while (!ready()) {
        if (_stop)
            return;
        const bool waited = sslSocket ? sslSocket->waitForEncrypted(WaitSliceMs) : socket.waitForConnected(WaitSliceMs);
        if (!waited && socket.state() == QAbstractSocket::UnconnectedState) {
            socketFailed();
            return;
        }
    }
    if (sslSocket) {
        // The copy now includes the server's certificate and the cipher, which sslConfiguration()
        // hands out on the reply's thread.
        std::lock_guard lock(_sslMutex);
        _sslConfiguration = sslSocket->sslConfiguration();
    }
    // Turns off the delay that gathers small writes, so a short last block does not wait for an
    // acknowledgement.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // Every byte handed to the socket is written out before the next block is read.
    auto flush = [&]() -> bool {
        // write() merely appends to the socket's buffer, which has no limit of its own. Emptying
        // it each time keeps a large file out of memory and makes the progress figures mean bytes
        // passed to the system.
        while (socket.bytesToWrite() > 0) {
            if (_stop)
                return false;
            // A slice that ends without a write is no failure while the connection stands; the
            // loop just waits again.
            if (!socket.waitForBytesWritten(WaitSliceMs) && socket.state() != QAbstractSocket::ConnectedState)
                return false;
        }
        return true;
    };
    auto write
        = [&](const char *data, qint64 length) -> bool { return socket.write(data, length) == length && flush(); };

    bool sentAll = write(_head.constData(), _head.size());
    // Small bodies get a small block: 10 bytes need 10, an empty body gets 1, and anything from
    // 256 KiB up uses the full size.
    QByteArray block(int(std::min(BlockSize, std::max<qint64>(_bodySize, 1))), Qt::Uninitialized);
    qint64 sent = 0;
    while (sentAll && sent < _bodySize) {
        if (_stop)
            return;
        // Capped by what is left of the promised length, so a file that grows during the upload
        // does not spill past Content-Length.
        const qint64 count = _body->read(block.data(), std::min<qint64>(block.size(), _bodySize - sent));
        // Returning closes the connection with fewer bytes sent than the head announced, so the
        // server can tell that the body is incomplete.
        if (count < 0) {
            const QString reason = _body->errorString();
            fail(QNetworkReply::UnknownNetworkError, reason.isEmpty() ? tr("Could not read the data to send") : reason);
            return;
        }
        if (count == 0) {
            QThread::msleep(IdleDeviceMs);
            continue;
        }
        sentAll = write(block.constData(), count);
        // Leaves the loop but not the function, as an answer may still be waiting to be read. The
        // failed block is not counted in sent.
        if (!sentAll)
            break;
        sent += count;
        // After every block: the bandwidth manager measures a limited upload by its progress.
        postProgress(sent, _bodySize);
    }
    outcome.sent = sent;
    if (_stop)
        return;

    // The answer; a server that refuses a request early answers before it has the whole body,
    // and that answer counts.
    QByteArray in;
    qsizetype headerEnd = -1;
    // True means that the buffer should be looked at again. False means that the connection ended
    // or that _stop is set, so callers test _stop before they report an error.
    auto readMore = [&]() -> bool {
        while (!_stop) {
            if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(WaitSliceMs)) {
                in += socket.readAll();
                return true;
            }
            if (socket.state() != QAbstractSocket::ConnectedState) {
                in += socket.readAll();
                return false;
            }
        }
        return false;
    };
    for (;;) {
        headerEnd = in.indexOf("\r\n\r\n");
        if (headerEnd >= 0) {
            // In "HTTP/1.1 100 Continue" the three characters from index 9 are the status.
            // Anything that does not look like this gives 0 here and is judged by the full parsing
            // below.
            const int status = in.size() > 12 && in.startsWith("HTTP/1.") ? in.mid(9, 3).toInt() : 0;
            if (status >= 100 && status < 200) {
                in.remove(0, headerEnd + 4); // an interim answer: the final one follows
                continue;
            }
            break;
        }
        if (!readMore()) {
            if (_stop)
                return;
            // If the request did not get out, or no byte of an answer came, the socket's error
            // explains it best. A partial head after a complete upload is the server's broken
            // answer instead.
            if (!sentAll || in.isEmpty()) {
                socketFailed();
                if (outcome.error == QNetworkReply::NoError)
                    fail(QNetworkReply::RemoteHostClosedError, tr("Connection closed"));
            } else {
                fail(QNetworkReply::ProtocolFailure, tr("The server's answer was cut off"));
            }
            return;
        }
    }

    const QList<QByteArray> lines = in.left(headerEnd).split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> statusParts = statusLine.split(' ');
    bool statusOk = false;
    outcome.status = statusParts.value(1).toInt(&statusOk);
    if (!statusLine.startsWith("HTTP/1.") || !statusOk || outcome.status < 200 || outcome.status > 999) {
        fail(QNetworkReply::ProtocolFailure, tr("The server's answer is not HTTP"));
        return;
    }
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. In
    // "HTTP/1.1 204" the second search finds nothing and mid() returns the whole line, which is
    // why the reason is cleared below.
    outcome.reason = statusLine.mid(statusLine.indexOf(' ', statusLine.indexOf(' ') + 1) + 1);
    if (statusParts.size() < 3)
        outcome.reason.clear();
    qint64 contentLength = -1;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        outcome.headers.append({ name, value });
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
        else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            chunked = value.toLower().contains("chunked");
    }
    in.remove(0, headerEnd + 4);

    // The body: by its length, in chunks, or up to the end of the connection.
    if (chunked) {
        // Chunks are looked at before Content-Length: when an answer has both headers, the chunk
        // framing decides where the body ends.
        QByteArray body;
        for (;;) {
            qsizetype lineEnd = in.indexOf("\r\n");
            while (lineEnd < 0 && readMore())
                lineEnd = in.indexOf("\r\n");
            if (lineEnd < 0)
                break;
            bool sizeOk = false;
            // The size is hexadecimal and may be followed by extensions after a semicolon:
            // "1a;x=y" means 26 bytes.
            const qint64 size = in.left(lineEnd).split(';').value(0).trimmed().toLongLong(&sizeOk, 16);
            if (!sizeOk || size < 0)
                break;
            // The chunk of size 0 is the regular end. Trailing headers are not read, as the
            // connection is not used again.
            if (size == 0) {
                outcome.body = body;
                return;
            }
            // A chunk is complete with its size line, its data and both line ends: "5", "hello"
            // and two line ends make 1 + 2 + 5 + 2 = 10 bytes.
            while (in.size() < lineEnd + 2 + size + 2 && readMore()) { }
            if (in.size() < lineEnd + 2 + size + 2)
                break;
            // Chunks past the limit are still parsed, so that the end of the answer is found, but
            // their bytes are dropped. The chunk that crosses the limit is kept whole.
            if (body.size() < MaxReplyBody)
                body += in.mid(lineEnd + 2, size);
            in.remove(0, lineEnd + 2 + size + 2);
        }
        // Reached when the chunks broke off: what did arrive is kept and delivered together with
        // the error.
        outcome.body = body;
        if (!_stop)
            fail(QNetworkReply::ProtocolFailure, tr("The server's answer was cut off"));
        return;
    }
    if (contentLength >= 0) {
        while (in.size() < std::min(contentLength, MaxReplyBody) && readMore()) { }
        if (in.size() < std::min(contentLength, MaxReplyBody) && !_stop)
            fail(QNetworkReply::RemoteHostClosedError, tr("The server's answer was cut off"));
        // Cuts off bytes that came after the announced length, which do not belong to the body.
        in.truncate(std::min<qint64>(in.size(), contentLength));
    } else {
        // Without a length the closing of the connection is the normal end, so no error is set
        // here.
        while (in.size() < MaxReplyBody && readMore()) { }
    }
    outcome.body = in.left(MaxReplyBody);
}

void DirectUploadReply::deliver(const std::shared_ptr<Outcome> &outcome)
{
    // Comes before the test of _over, so the thread object is removed for an aborted reply too.
    // The worker posts its result as its last step, which keeps the wait short.
    if (_worker) {
        _worker->wait();
        delete _worker;
        _worker = nullptr;
    }
    if (_over)
        return;
    // Set before any signal, so a slot that calls abort() does not cause a second finished().
    _over = true;

    // Also done when the body failed later: the caller then sees the status and headers next to
    // the error.
    if (outcome->status > 0) {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, outcome->status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, outcome->reason);
        QList<QByteArray> cookieLines;
        QList<QPair<QByteArray, QByteArray>> merged;
        for (const auto &header : outcome->headers) {
            if (header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
                cookieLines.append(header.second);
            // Repeated fields become one value, since setRawHeader() would keep just the last.
            // Cookies are separated by a newline, because a comma may be part of an expiry date.
            auto same = std::find_if(merged.begin(), merged.end(),
                [&](const auto &m) { return m.first.compare(header.first, Qt::CaseInsensitive) == 0; });
            if (same == merged.end())
                merged.append(header);
            else
                same->second
                    += (header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + header.second;
        }
        for (const auto &header : merged)
            setRawHeader(header.first, header.second);
        if (_cookieJar && !cookieLines.isEmpty()) {
            QList<QNetworkCookie> cookies;
            for (const QByteArray &line : cookieLines)
                cookies += QNetworkCookie::parseCookies(line);
            _cookieJar->setCookiesFromUrl(cookies, url());
        }
        const QByteArray location = rawHeader("Location");
        if (outcome->status >= 300 && outcome->status < 400 && !location.isEmpty())
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
        // The status turns into an error only if the transfer had none; an answer that was cut off
        // keeps its own error.
        if (outcome->error == QNetworkReply::NoError && outcome->status >= 400) {
            outcome->error = errorForStatus(outcome->status);
            outcome->errorString = tr("Error transferring %1 - server replied: %2")
                                       .arg(url().toString(), QString::fromLatin1(outcome->reason));
        }
    }
    // In place before the first signal, so that a slot can already read the body.
    _content = outcome->body;
    Q_EMIT metaDataChanged();
    // Reports still queued by postProgress() are dropped now that _over is set, so the final
    // figure is emitted here.
    if (outcome->sent > 0)
        Q_EMIT uploadProgress(outcome->sent, _bodySize);
    if (outcome->error != QNetworkReply::NoError) {
        qCInfo(lcDirectUpload) << "PUT of" << url().toDisplayString(QUrl::RemoveUserInfo) << "failed:" << outcome->error
                               << outcome->errorString;
        setError(outcome->error, outcome->errorString);
        Q_EMIT errorOccurred(outcome->error);
    }
    if (!_content.isEmpty()) {
        Q_EMIT readyRead();
        Q_EMIT downloadProgress(_content.size(), _content.size());
    }
    setFinished(true);
    Q_EMIT finished();
}

// Called on the worker thread from inside the handshake. It posts the question to the reply's
// thread and sleeps until askAboutSslErrors() has answered or _stop is set.
bool DirectUploadReply::mayIgnoreSslErrors(const QList<QSslError> &errors, const QSslConfiguration &peer)
{
    qCInfo(lcDirectUpload) << "TLS errors on" << request().url().toDisplayString(QUrl::RemoveUserInfo) << errors;
    {
        std::lock_guard lock(_sslMutex);
        // Stored before the question goes out, so a slot of sslErrors() can look at the server's
        // certificate. The old answer is cleared at the same time, or it could be taken for the
        // new one.
        _sslConfiguration = peer;
        _sslAnswerReady = false;
    }
    QMetaObject::invokeMethod(
        this, [this, errors] { askAboutSslErrors(errors); }, Qt::QueuedConnection);
    // The decision may wait for the user; a reply that goes meanwhile ends the wait.
    std::unique_lock lock(_sslMutex);
    // Waits in slices because _stop is set without a notification. If it ends the wait, there is
    // no answer and the errors count as refused.
    while (!_sslAnswerReady && !_stop)
        _sslAnswered.wait_for(lock, std::chrono::milliseconds(WaitSliceMs));
    return _sslAnswerReady && _sslAnswer;
}

void DirectUploadReply::askAboutSslErrors(const QList<QSslError> &errors)
{
    // The access manager passes the reply's report on as its own sslErrors(), where the account
    // decides.
    if (!_over)
        Q_EMIT sslErrors(errors);
    // Locked only after the signal: slots call ignoreSslErrors() and sslConfiguration(), which
    // take this mutex themselves.
    std::lock_guard lock(_sslMutex);
    bool all = _ignoreAllSslErrors;
    if (!all) {
        all = std::all_of(errors.cbegin(), errors.cend(),
            [this](const QSslError &error) { return _ignoredSslErrors.contains(error); });
    }
    // Every reported error must have been ignored, by one call for all or by being listed; if one
    // of two is missing, the handshake is refused. A slot that aborted the reply refuses as well.
    _sslAnswer = !_over && all;
    _sslAnswerReady = true;
    _sslAnswered.notify_all();
}

void DirectUploadReply::ignoreSslErrors()
{
    std::lock_guard lock(_sslMutex);
    _ignoreAllSslErrors = true;
}

void DirectUploadReply::ignoreSslErrorsImplementation(const QList<QSslError> &errors)
{
    std::lock_guard lock(_sslMutex);
    // Lists from several calls add up.
    _ignoredSslErrors += errors;
}

void DirectUploadReply::sslConfigurationImplementation(QSslConfiguration &configuration) const
{
    std::lock_guard lock(_sslMutex);
    // Until a handshake has stored something, the configuration the request asked for is returned.
    configuration = _sslConfiguration.isNull() ? request().sslConfiguration() : _sslConfiguration;
}

void DirectUploadReply::finishAsAborted()
{
    _over = true;
    setError(QNetworkReply::OperationCanceledError, tr("Operation canceled"));
    Q_EMIT errorOccurred(QNetworkReply::OperationCanceledError);
    setFinished(true);
    Q_EMIT finished();
}

void DirectUploadReply::abort()
{
    // Set before the test, so the worker is told to stop in any case. Its Outcome still arrives
    // later, and deliver() then just removes the thread.
    _stop = true;
    if (_over)
        return;
    // The worker notices within a moment and ends; the reply is over now, as the network layer's
    // replies are when aborted.
    finishAsAborted();
}

qint64 DirectUploadReply::bytesAvailable() const
{
    return _content.size() - _contentRead + QNetworkReply::bytesAvailable();
}

qint64 DirectUploadReply::readData(char *data, qint64 maxlen)
{
    // The content stays in place and only the offset moves. With 10 bytes, a read of 4 returns 4
    // and a read of 100 returns 6; after that comes 0, or -1 once the reply is finished.
    const qint64 count = std::min<qint64>(maxlen, _content.size() - _contentRead);
    if (count <= 0)
        return isFinished() ? -1 : 0;
    std::memcpy(data, _content.constData() + _contentRead, size_t(count));
    _contentRead += count;
    return count;
}

} // namespace TLN
