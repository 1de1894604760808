#include "abstractnetworkjob.h"

#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "httplogger.h"
#include "requesttargetlookup.h"
#include "utility.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QXmlStreamReader>

Q_LOGGING_CATEGORY(lcNetworkJob, "corvath.sync.networkjob", QtInfoMsg)

namespace TLN {

int AbstractNetworkJob::httpTimeout = qEnvironmentVariableIntValue("PELLION_TIMEOUT");
bool AbstractNetworkJob::enableTimeout = true;

namespace {
constexpr int DefaultTimeoutSecs = 300;

QByteArray verbOf(const QNetworkReply &reply)
{
    return HttpLogger::requestVerb(reply.operation(), reply.request());
}
} // namespace

int AbstractNetworkJob::timeoutSeconds()
{
    // Without an explicit value, the settings decide, read once per process: a job is created
    // for every file of a sync run and must not open the settings file each time.
    static const bool fromSettings = [] {
        if (AbstractNetworkJob::httpTimeout == 0)
            AbstractNetworkJob::httpTimeout = ConfigFile().timeout();
        return true;
    }();
    Q_UNUSED(fromSettings);
    return AbstractNetworkJob::httpTimeout > 0 ? AbstractNetworkJob::httpTimeout : DefaultTimeoutSecs;
}

AbstractNetworkJob::AbstractNetworkJob(const AccountPtr &account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
{
    // A job parented to the account would outlive the reference it holds on it.
    TLN_ASSERT(account != parent);

    _timer.setSingleShot(true);
    _timer.setInterval(timeoutSeconds() * 1000);
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);
    connect(this, &AbstractNetworkJob::networkActivity, this, &AbstractNetworkJob::resetTimeout);
    _progressTimer.setSingleShot(false);
    _progressTimer.setInterval(_timer.interval());
    connect(&_progressTimer, &QTimer::timeout, this, &AbstractNetworkJob::checkProgress);
    if (_account)
        connect(_account.data(), &Account::propagatorNetworkActivity, this, &AbstractNetworkJob::resetTimeout);
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    setReply(nullptr);
}

void AbstractNetworkJob::setReply(QNetworkReply *reply)
{
    if (reply)
        reply->setProperty("timer", QVariant::fromValue(&_timer));
    QNetworkReply *old = _reply;
    _reply = reply;
    // Deferred: the old reply may be the sender of the signal being handled.
    if (old && old != reply)
        old->deleteLater();
}

void AbstractNetworkJob::setTimeout(qint64 msec)
{
    _timer.start(static_cast<int>(msec));
    _progressTimer.setInterval(static_cast<int>(msec));
}

void AbstractNetworkJob::resetTimeout()
{
    // A deadline counts from the start: a trickle of bytes must not keep the request open.
    if (_wholeRequestDeadline && _timer.isActive())
        return;
    const auto interval = _timer.interval();
    _timer.stop();
    _timer.start(interval);
}

void AbstractNetworkJob::setIgnoreCredentialFailure(bool ignore)
{
    _ignoreCredentialFailure = ignore;
}

void AbstractNetworkJob::setFollowRedirects(bool follow)
{
    _followRedirects = follow;
}

void AbstractNetworkJob::setPath(const QString &path)
{
    _path = path;
}

QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->url(), relativePath);
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    // The WebDAV root holds the encoded user id; join in encoded form to keep it one segment.
    return Account::appendEncodedPath(
        _account->davUrl(), QString::fromLatin1(QUrl::toPercentEncoding(relativePath, QByteArrayLiteral("/"))));
}

QNetworkReply *AbstractNetworkJob::sendRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    auto reply = _account->sendRawRequest(verb, url, req, requestBody);
    _requestBody = requestBody;
    _requestBodyIsMultipart = false;
    if (_requestBody)
        _requestBody->setParent(reply);
    adoptRequest(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::sendRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &requestBody)
{
    // The bytes travel in a buffer so that a redirect or an HTTP/2 resend can send them again.
    QBuffer *buffer = nullptr;
    if (!requestBody.isEmpty()) {
        buffer = new QBuffer(this);
        buffer->setData(requestBody);
        buffer->open(QIODevice::ReadOnly);
    }
    return sendRequest(verb, url, req, buffer);
}

QNetworkReply *AbstractNetworkJob::sendRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *requestBody)
{
    auto reply = _account->sendRawRequest(verb, url, req, requestBody);
    _requestBody = nullptr;
    _requestBodyIsMultipart = requestBody != nullptr;
    adoptRequest(reply);
    return reply;
}

void AbstractNetworkJob::adoptRequest(QNetworkReply *reply)
{
    setReply(reply);
    if (!reply)
        return;

    connect(reply, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
    connect(reply, &QNetworkReply::encrypted, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::sslErrors, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::uploadProgress, this, &AbstractNetworkJob::networkActivity);
    if (reply->manager())
        connect(reply->manager(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &AbstractNetworkJob::networkActivity);
    connect(
        reply, &QNetworkReply::redirected, this, [this, reply](const QUrl &url) { Q_EMIT redirected(reply, url, 0); });
    _replyTooLarge = false;
    if (_maxReplySize > 0) {
        // The network thread stops reading once this much waits, however far behind this
        // thread is: the check below then always sees a reply beyond the bound.
        reply->setReadBufferSize(_maxReplySize + 1);
        connect(reply, &QIODevice::readyRead, this, &AbstractNetworkJob::checkReplySize);
    }

    _tooSlow = false;
    _transferredTotal = 0;
    _transferredAtWindowStart = 0;
    _lastDownloaded = 0;
    _lastUploaded = 0;
    _progressTimer.stop();
    _downloadTotal = -1;
    _uploadTotal = -1;
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        if (reply != _reply)
            return;
        _downloadTotal = total;
        noteTransferred(_transferredTotal + std::max<qint64>(0, received - _lastDownloaded));
        _lastDownloaded = std::max(_lastDownloaded, received);
    });
    connect(reply, &QNetworkReply::uploadProgress, this, [this, reply](qint64 sent, qint64 total) {
        if (reply != _reply)
            return;
        _uploadTotal = total;
        noteTransferred(_transferredTotal + std::max<qint64>(0, sent - _lastUploaded));
        _lastUploaded = std::max(_lastUploaded, sent);
    });

    newReplyHook(reply);
}

void AbstractNetworkJob::checkReplySize()
{
    QNetworkReply *reply = _reply;
    // What waits to be read is the decoded body: a compressed answer counts at its full size.
    if (!reply || sender() != reply || reply->bytesAvailable() <= _maxReplySize)
        return;
    qCWarning(lcNetworkJob) << metaObject()->className() << "reply of"
                            << reply->request().url().toDisplayString(QUrl::RemoveUserInfo) << "exceeds"
                            << _maxReplySize << "bytes; stopped";
    _replyTooLarge = true;
    reply->abort();
}

void AbstractNetworkJob::noteTransferred(qint64 total)
{
    _transferredTotal = total;
    // The watch starts with the first byte of a body: waiting for a connection, or for the
    // server to answer, is the time-out's business.
    if (!_progressTimer.isActive() && _transferredTotal > 0 && !_tooSlow) {
        _transferredAtWindowStart = 0;
        _progressTimer.start();
    }
}

void AbstractNetworkJob::checkProgress()
{
    QNetworkReply *reply = _reply;
    if (!reply || !reply->isRunning() || !enableTimeout) {
        _progressTimer.stop();
        return;
    }
    const qint64 moved = _transferredTotal - _transferredAtWindowStart;
    _transferredAtWindowStart = _transferredTotal;
    // Nothing at all is a pause, which the time-out watches; so is the wait for an answer once a
    // body is sent whole, or for the end once one arrived whole. A few bytes of a body still
    // under way are a server that trickles.
    const bool uploading = _lastUploaded > 0 && _uploadTotal > 0 && _lastUploaded < _uploadTotal;
    const bool downloading = _lastDownloaded > 0 && (_downloadTotal < 0 || _lastDownloaded < _downloadTotal);
    if (moved == 0 || moved >= MinimumBytesPerTimeout || (!uploading && !downloading))
        return;
    _progressTimer.stop();
    _tooSlow = true;
    qCWarning(lcNetworkJob) << metaObject()->className() << "moved only" << moved << "bytes in"
                            << _progressTimer.interval() / 1000 << "seconds; the server is too slow"
                            << reply->request().url().toDisplayString(QUrl::RemoveUserInfo);
    onTooSlow();
}

void AbstractNetworkJob::onTooSlow()
{
    if (_reply)
        _reply->abort();
}

QString AbstractNetworkJob::tooSlowErrorString() const
{
    return tr("The server is too slow: less than %1 KiB arrived in %2 seconds")
        .arg(MinimumBytesPerTimeout / 1024)
        .arg(_progressTimer.interval() / 1000);
}

void AbstractNetworkJob::start()
{
    _timer.start();

    // A job starts for every file of a run: the line is put together only when it is written.
    if (!lcNetworkJob().isInfoEnabled())
        return;
    const QUrl url = _account->url();
    const QString displayUrl = QStringLiteral("%1://%2%3").arg(url.scheme(), url.host(), url.path());
    const QString parentClass = parent() ? QString::fromLatin1(parent()->metaObject()->className()) : QString();
    qCInfo(lcNetworkJob) << metaObject()->className() << "created for" << displayUrl << "+" << path() << parentClass;
}

bool AbstractNetworkJob::resend(const QByteArray &verb, const QUrl &url, const QNetworkRequest &req)
{
    if (_requestBodyIsMultipart)
        return false;
    _timer.start();
    if (_requestBody) {
        if (!_requestBody->isOpen())
            _requestBody->open(QIODevice::ReadOnly);
        _requestBody->seek(0);
    }
    QIODevice *body = _requestBody;
    auto newReply = _account->sendRawRequest(verb, url, req, body);
    if (body)
        body->setParent(newReply);
    adoptRequest(newReply);
    return true;
}

void AbstractNetworkJob::resendAfterLookup(const QByteArray &verb, const QUrl &url, const QNetworkRequest &req)
{
    // A name of the server's choosing is sent to only once it is known not to lead to this
    // computer; the job's time-out keeps running while it is looked up.
    auto lookup = new RequestTargetLookup(_account->url(), url, this);
    connect(lookup, &RequestTargetLookup::finished, this,
        [this, lookup, verb, url, req](RequestTargetPolicy::Verdict verdict) {
            lookup->deleteLater();
            QNetworkRequest checked = req;
            checked.setAttribute(AccessManager::ResolvedTargetVerdictAttribute, int(verdict));
            resend(verb, url, checked);
        });
    lookup->start();
}

void AbstractNetworkJob::slotFinished()
{
    _timer.stop();
    _progressTimer.stop();
    QNetworkReply *reply = _reply;
    if (!reply || sender() != reply)
        return;

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        qCWarning(lcNetworkJob) << "SslHandshakeFailedError: " << errorString()
                                << " : can be caused by a webserver wanting SSL client certificates";
    }

    const QByteArray verb = verbOf(*reply);
    const bool sequentialBody = _requestBody && _requestBody->isSequential();

    if (reply->error() == QNetworkReply::ContentReSendError
        && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        if (sequentialBody || verb.isEmpty() || _requestBodyIsMultipart) {
            qCWarning(lcNetworkJob) << "Can't resend HTTP2 request, verb or body not suitable"
                                    << reply->request().url().toDisplayString(QUrl::RemoveUserInfo) << verb
                                    << _requestBody.data();
        } else if (_http2ResendCount >= 3) {
            qCWarning(lcNetworkJob) << "Not resending HTTP2 request, number of resends exhausted"
                                    << reply->request().url().toDisplayString(QUrl::RemoveUserInfo)
                                    << _http2ResendCount;
        } else {
            qCInfo(lcNetworkJob) << "HTTP2 resending" << reply->request().url().toDisplayString(QUrl::RemoveUserInfo);
            ++_http2ResendCount;
            resend(verb, reply->request().url(), reply->request());
            return;
        }
    }

    if (reply->error() != QNetworkReply::NoError) {
        if (_account->credentials() && _account->credentials()->retryIfNeeded(this))
            return;

        if (!_ignoreCredentialFailure || reply->error() != QNetworkReply::AuthenticationRequiredError) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
            if (reply->error() == QNetworkReply::ProxyAuthenticationRequiredError) {
                qCWarning(lcNetworkJob) << key << errorString() << status << reply->rawHeader("Proxy-Authenticate");
            } else {
                qCWarning(lcNetworkJob) << key << errorString() << status;
            }
        }
        Q_EMIT networkError(reply);
        if (_reply != reply)
            return; // a receiver sent a new request or dropped the reply
    }

    _responseTimestamp = reply->rawHeader("Date");

    const QUrl requestedUrl = reply->request().url();
    QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (_followRedirects && !redirectUrl.isEmpty()) {
        if (redirectUrl.isRelative())
            redirectUrl = requestedUrl.resolved(redirectUrl);

        if (reply->operation() == QNetworkAccessManager::PostOperation && requestedUrl.hasQuery()
            && !redirectUrl.hasQuery() && !_requestBody) {
            qCWarning(lcNetworkJob) << "Redirecting a POST request with an implicit body loses that body";
        }

        bool follow = true;
        if (requestedUrl.scheme() == QLatin1String("https") && redirectUrl.scheme() == QLatin1String("http")) {
            qCWarning(lcNetworkJob) << this << "HTTPS->HTTP downgrade detected!";
            follow = false;
        } else if (requestedUrl == redirectUrl || _redirectCount + 1 >= maxRedirects()) {
            qCWarning(lcNetworkJob) << this << "Redirect loop detected!";
            follow = false;
        } else if (sequentialBody) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request with sequential body";
            follow = false;
        } else if (_requestBodyIsMultipart) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request with a multipart body";
            follow = false;
        } else if (verb.isEmpty()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request: could not detect original verb";
            follow = false;
        }

        if (follow) {
            Q_EMIT redirected(reply, redirectUrl, _redirectCount);
            if (_followRedirects && _reply == reply) {
                ++_redirectCount;
                qCInfo(lcNetworkJob) << "Redirecting" << verb << requestedUrl.toDisplayString(QUrl::RemoveUserInfo)
                                     << redirectUrl.toDisplayString(QUrl::RemoveUserInfo);
                QNetworkRequest req = reply->request();
                // The access manager sends the request only where a redirect of it may go.
                req.setAttribute(AccessManager::RedirectedFromAttribute, requestedUrl);
                req.setAttribute(AccessManager::ResolvedTargetVerdictAttribute, QVariant());
                if (!AccessManager::isSameOrigin(requestedUrl, redirectUrl)) {
                    // Cookies of the new origin come from the jar; credentials stay home.
                    req.setRawHeader("Cookie", QByteArray());
                    req.setRawHeader("Authorization", QByteArray());
                }
                if (RequestTargetLookup::isNeeded(_account->url(), redirectUrl)) {
                    resendAfterLookup(verb, redirectUrl, req);
                    return;
                }
                resend(verb, redirectUrl, req);
                return;
            }
        }
    }

    if (auto creds = _account->credentials()) {
        if (!creds->stillValid(reply) && !_ignoreCredentialFailure)
            _account->handleInvalidCredentials();
    }

    if (finished()) {
        qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for" << path();
        deleteLater();
    }
}

void AbstractNetworkJob::retry()
{
    if (!_reply) {
        qCWarning(lcNetworkJob) << "Cannot retry a job without a reply" << path();
        return;
    }
    QNetworkRequest req = _reply->request();
    const QUrl requestedUrl = req.url();
    const QByteArray verb = verbOf(*_reply);
    qCInfo(lcNetworkJob) << "Restarting" << verb << requestedUrl.toDisplayString(QUrl::RemoveUserInfo);
    req.setRawHeader("cookie", QByteArray());
    if (!resend(verb, requestedUrl, req))
        qCWarning(lcNetworkJob) << "Cannot restart a request with a multipart body"
                                << requestedUrl.toDisplayString(QUrl::RemoveUserInfo);
}

QByteArray AbstractNetworkJob::requestId()
{
    return _reply ? _reply->request().rawHeader("X-Request-ID") : QByteArray();
}

QByteArray AbstractNetworkJob::responseTimestamp()
{
    return _responseTimestamp;
}

QString AbstractNetworkJob::errorString() const
{
    if (_tooSlow)
        return tooSlowErrorString();
    if (_timedout)
        return tr("Connection timed out");
    if (_replyTooLarge)
        return tr("The server's answer is larger than %1 MiB").arg(_maxReplySize / (1024 * 1024));
    if (!_reply)
        return tr("Unknown error: network reply was deleted");
    if (_reply->hasRawHeader("PL-ErrorString"))
        return QString::fromUtf8(_reply->rawHeader("PL-ErrorString"));
    return networkReplyErrorString(*_reply);
}

QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const QString base = errorString();
    if (base.isEmpty() || !_reply)
        return QString();

    const QByteArray replyBody = _reply->readAll();
    if (body)
        *body = replyBody;

    const QString extracted = extractErrorMessage(replyBody);
    if (!extracted.isEmpty() && !_reply->hasRawHeader("PL-ErrorString"))
        return extracted;
    return base;
}

QString AbstractNetworkJob::errorStringParsingBodyException(const QByteArray &body) const
{
    return extractException(body);
}

QString AbstractNetworkJob::replyStatusString()
{
    TLN_ASSERT(_reply);
    if (!_reply)
        return QStringLiteral("(no reply)");
    if (_reply->error() == QNetworkReply::NoError)
        return QStringLiteral("OK");
    const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(_reply->error());
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(key), errorString());
}

void AbstractNetworkJob::slotTimeout()
{
    if (!enableTimeout)
        return;
    _timedout = true;
    qCWarning(lcNetworkJob) << "Network job timeout" << (_reply ? _reply->request().url() : QUrl(path()));
    onTimedOut();
}

void AbstractNetworkJob::onTimedOut()
{
    if (_reply)
        _reply->abort();
    else
        deleteLater();
}

int httpStatusOf(const QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QString networkReplyErrorString(const QNetworkReply &reply)
{
    const QString base = reply.errorString();
    const int httpStatus = httpStatusOf(&reply);
    const QString httpReason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

    if (httpReason.isEmpty() || httpStatus == 0 || !base.contains(httpReason))
        return base;

    return AbstractNetworkJob::tr(R"(Server replied "%1 %2" to "%3 %4")")
        .arg(QString::number(httpStatus), httpReason, QString::fromLatin1(verbOf(reply)),
            reply.request().url().toDisplayString(QUrl::RemoveUserInfo));
}

namespace {
/// Walks an XML error body: the first non-empty "message" when `wantMessage`, else the
/// remembered (last) or first "exception".
QString walkErrorBody(const QByteArray &body, bool wantMessage)
{
    QXmlStreamReader reader(body);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error"))
        return QString();

    QString exception;
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNextStartElement();
        if (reader.name() == QLatin1String("message") && wantMessage) {
            const QString message = reader.readElementText();
            if (!message.isEmpty())
                return message;
        } else if (reader.name() == QLatin1String("exception")) {
            exception = reader.readElementText();
            if (!wantMessage)
                return exception;
        }
    }
    return wantMessage ? exception : QString();
}
} // namespace

QString extractErrorMessage(const QByteArray &errorResponse)
{
    return walkErrorBody(errorResponse, true);
}

QString extractException(const QByteArray &errorResponse)
{
    return walkErrorBody(errorResponse, false);
}

QString errorMessage(const QString &baseError, const QByteArray &body)
{
    QString msg = baseError;
    const QString extra = extractErrorMessage(body);
    if (!extra.isEmpty())
        msg += QStringLiteral(" (%1)").arg(extra);
    return msg;
}

} // namespace TLN
