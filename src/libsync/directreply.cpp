/*
 * Carries one request as a QNetworkReply while a worker from a connection pool does the socket
 * work. The constructor builds the request head and queues a DirectExchange, which reply and
 * worker share. News from the exchange ends up in takeNews(), which compares running totals with
 * what was already reported and emits the difference. A normal end goes through finishWith(), a
 * cancelled one through abort(); both set _over before they emit, so that later news is dropped.
 * Body bytes stay in the exchange until readData() fetches them.
 */
#include "directreply.h"

#include "directbodysink.h"
#include "directconnectionpool.h"
#include "directexchange.h"
#include "directhttpcodec.h"

#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSslSocket>

#include <algorithm>

namespace TLN {

Q_LOGGING_CATEGORY(lcDirectReply, "corvath.sync.networkjob.direct", QtInfoMsg)

namespace {
// Reading a request's TLS configuration loads the TLS back end: a plain-http run needs none.
std::optional<QSslConfiguration> tlsConfigurationOf(const QNetworkRequest &request)
{
    if (request.url().scheme() != QLatin1String("https"))
        return std::nullopt;
    return request.sslConfiguration();
}
} // namespace

DirectReply::DirectReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body,
    QNetworkCookieJar *cookieJar, DirectConnectionPool &pool, QObject *parent)
    : QNetworkReply(parent)
    , _cookieJar(cookieJar)
    , _hasBody(op == QNetworkAccessManager::PutOperation || (op == QNetworkAccessManager::CustomOperation && body))
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    // Unbuffered, so QIODevice keeps no second copy: bytes that wait for the reader stay in the
    // exchange, where the read limit applies.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    const QByteArray verb = op == QNetworkAccessManager::CustomOperation
        ? request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray()
        : (_hasBody ? QByteArrayLiteral("PUT") : QByteArrayLiteral("GET"));
    // A PUT counts as having a body by its operation alone, so the device must not be null here.
    // What lies before its position is left out: 100 bytes at position 40 give 60.
    if (_hasBody)
        _bodySize = std::max<qint64>(0, body->size() - body->pos());
    QByteArray head = DirectHttpCodec::requestHead(verb, request, _hasBody, _bodySize, cookieJar);
    _exchange = std::make_shared<DirectExchange>(verb, request.url(), std::move(head), _hasBody ? body : nullptr,
        _bodySize, tlsConfigurationOf(request), this, [this] { takeNews(); });
    _exchange->setSslErrorHandler([this](const QList<QSslError> &errors) { askAboutSslErrors(errors); });
    // The sink has to be in place before the exchange is queued, since a worker may pick it up at
    // once. On other operations the attribute is ignored.
    if (op == QNetworkAccessManager::GetOperation) {
        const QVariant sink = request.attribute(BodySinkAttribute);
        if (sink.isValid())
            _exchange->setBodySink(sink.value<std::shared_ptr<DirectBodySink>>());
    }
    // Nothing is reported before the caller connected: every report reaches this thread queued.
    pool.enqueue(_exchange);
}

DirectReply::~DirectReply()
{
    // The worker may read the body, which goes with this reply: it has to be done with it first.
    _exchange->stop();
    // Comes after stop(), so that the wait below need not last for the rest of the upload. The
    // callbacks given to the exchange capture this reply, hence the detaching.
    _exchange->detach();
    _exchange->waitUntilBodyReleased();
}

bool DirectReply::canSend(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QIODevice *body)
{
    const QString scheme = request.url().scheme();
    // Sequential devices are refused because the constructor works out Content-Length from size()
    // and pos() before a byte is read.
    const bool put = op == QNetworkAccessManager::PutOperation && body && body->isOpen() && !body->isSequential();
    const bool get = op == QNetworkAccessManager::GetOperation && !body;
    // A listing is read through a read limit that this transport keeps however its answer is
    // framed: the network layer's own limit does not hold back a chunked answer every time.
    const bool listing = op == QNetworkAccessManager::CustomOperation
        && request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray() == "PROPFIND" && body && body->isOpen()
        && !body->isSequential();
    return (put || get || listing)
        && (scheme == QLatin1String("http") || (scheme == QLatin1String("https") && QSslSocket::supportsSsl()))
        && !request.url().host().isEmpty();
}

void DirectReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    _exchange->setReadLimit(size);
}

void DirectReply::takeNews()
{
    // Every signal below may run a slot that calls abort(), which emits finished() itself. That is
    // why _over is tested again after each one.
    if (_over)
        return;
    const DirectExchange::Snapshot news = _exchange->take();
    if (news.headArrived) {
        applyHead(news.head.status, news.head.reason, news.head.headers, news.head.contentLength);
        if (_over)
            return; // aborted on seeing the head
    }
    // The figures are totals, not steps: if 100 was reported and the snapshot says 300, one signal
    // with 300 covers all that went out between.
    if (_hasBody && news.sent > _sent) {
        _sent = news.sent;
        Q_EMIT uploadProgress(_sent, _bodySize);
        if (_over)
            return;
    }
    if (news.received > _received) {
        _received = news.received;
        if (!news.bodyInSink) {
            Q_EMIT readyRead();
            if (_over)
                return;
        }
        Q_EMIT downloadProgress(_received, _total);
        if (_over)
            return;
    }
    // Comes last, so that head, progress and body bytes of the same snapshot are announced before
    // finished().
    if (news.done)
        finishWith(news.error, news.errorString);
}

void DirectReply::applyHead(int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers,
    qint64 contentLength)
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, url().scheme() == QLatin1String("https"));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    QList<QByteArray> cookieLines;
    QList<QPair<QByteArray, QByteArray>> merged;
    for (const auto &header : headers) {
        const bool cookie = header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0;
        if (cookie)
            cookieLines.append(header.second);
        // setRawHeader() replaces an earlier value, so repeated fields are joined first: two Vary
        // lines "a" and "b" become "a, b". Cookies are joined by a newline because their expiry
        // dates contain commas.
        auto same = std::find_if(merged.begin(), merged.end(),
            [&](const auto &m) { return m.first.compare(header.first, Qt::CaseInsensitive) == 0; });
        if (same == merged.end())
            merged.append(header);
        else
            same->second += (cookie ? "\n" : ", ") + header.second;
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
    if (status >= 300 && status < 400 && !location.isEmpty())
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
    // Must be set before takeNews() emits downloadProgress(); -1 tells listeners that the size is
    // unknown.
    _total = contentLength;
    Q_EMIT metaDataChanged();
}

void DirectReply::finishWith(QNetworkReply::NetworkError error, QString errorString)
{
    // Set before the first signal: a slot that calls abort() from here on finds the reply over,
    // and finished() is not emitted twice.
    _over = true;
    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A transport error takes precedence over the status, so a 500 whose body broke off keeps the
    // transport's error.
    if (error == QNetworkReply::NoError && status >= 400) {
        error = DirectHttpCodec::errorForStatus(status);
        errorString = tr("Error transferring %1 - server replied: %2")
                          .arg(url().toString(),
                              QString::fromLatin1(attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
    }
    // A successful upload ends at its full size even if the last snapshot counted less. After an
    // error, a status of 400 or more included, the figure stays where it was.
    if (_hasBody && _sent < _bodySize && error == QNetworkReply::NoError) {
        _sent = _bodySize;
        Q_EMIT uploadProgress(_sent, _bodySize);
    }
    if (error != QNetworkReply::NoError) {
        qCInfo(lcDirectReply) << _exchange->verb() << "of" << url().toDisplayString(QUrl::RemoveUserInfo)
                              << "failed:" << error << errorString;
        setError(error, errorString);
        Q_EMIT errorOccurred(error);
    }
    setFinished(true);
    Q_EMIT finished();
}

void DirectReply::askAboutSslErrors(const QList<QSslError> &errors)
{
    // The access manager passes the reply's report on as its own sslErrors(), where the account
    // decides.
    if (!_over)
        Q_EMIT sslErrors(errors);
    // Read after the signal, because slots connected directly call ignoreSslErrors() while it is
    // being emitted.
    bool all = _ignoreAllSslErrors;
    if (!all) {
        all = std::all_of(errors.cbegin(), errors.cend(),
            [this](const QSslError &error) { return _ignoredSslErrors.contains(error); });
    }
    // An answer goes out even when the reply is over, and then it is a refusal, so the exchange is
    // not left without a decision.
    _exchange->answerSslErrors(!_over && all);
}

void DirectReply::ignoreSslErrors()
{
    _ignoreAllSslErrors = true;
}

void DirectReply::ignoreSslErrorsImplementation(const QList<QSslError> &errors)
{
    _ignoredSslErrors += errors;
}

void DirectReply::sslConfigurationImplementation(QSslConfiguration &configuration) const
{
    configuration = _exchange->connectionSslConfiguration();
}

void DirectReply::abort()
{
    // Done even for a reply that is over; the signals below are sent only if no end was reported
    // yet.
    _exchange->stop();
    if (_over)
        return;
    _over = true;
    // The reply is over now, as the network layer's replies are when aborted; the worker drops
    // the exchange at its next look, and is done with the body before the caller may close it.
    _exchange->waitUntilBodyReleased();
    setError(QNetworkReply::OperationCanceledError, tr("Operation canceled"));
    Q_EMIT errorOccurred(QNetworkReply::OperationCanceledError);
    setFinished(true);
    Q_EMIT finished();
}

qint64 DirectReply::bytesAvailable() const
{
    return _exchange->bytesAvailable() + QNetworkReply::bytesAvailable();
}

qint64 DirectReply::readData(char *data, qint64 maxlen)
{
    const qint64 count = _exchange->read(data, maxlen);
    // 0 means no bytes for now, -1 the end of the data. Before the reply is finished an empty
    // buffer must not look like the end.
    if (count <= 0)
        return isFinished() ? -1 : 0;
    return count;
}

} // namespace TLN
