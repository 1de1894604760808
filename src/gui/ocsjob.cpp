/*
 * Builds an OCS request from a verb, a path and a set of parameters, sends it and sorts the reply
 * into success or failure. Subclasses fill the shared state through the protected setters before
 * start(), which composes the URL or the body from it. finished() later takes the status out of
 * the JSON and looks it up in _passStatusCodes, so a code added there changes what counts as
 * success.
 */
#include "ocsjob.h"

#include "account.h"
#include "httplogger.h"
#include "networkjobs.h"
#include "utility.h"

#include <QBuffer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcOcsJob, "corvath.gui.sharing.ocs", QtInfoMsg)

namespace TLN {

namespace {
// Works on the UTF-8 bytes and returns pure ASCII, so separators inside a value survive: "a&b=c"
// becomes "a%26b%3Dc" and cannot be read as a second parameter.
QByteArray percentEncoded(const QString &text)
{
    return QUrl::toPercentEncoding(text);
}

/// The parameters as a log line may show them: passwords and tokens as "[redacted]".
QHash<QString, QString> loggableParams(const QHash<QString, QString> &params)
{
    QHash<QString, QString> shown = params;
    for (auto it = shown.begin(); it != shown.end(); ++it) {
        if (HttpLogger::isSecretName(it.key()))
            it.value() = QStringLiteral("[redacted]");
    }
    return shown;
}
} // namespace

OcsJob::OcsJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
    , _passStatusCodes { 100, 200, 304 }
{
    setIgnoreCredentialFailure(true);
    setMaxReplySize(SmallReplyLimit);
    setWholeRequestDeadline(true);
}

void OcsJob::setVerb(const QByteArray &verb)
{
    _verb = verb;
}

// A second call with the same name replaces the earlier value.
void OcsJob::addParam(const QString &name, const QString &value)
{
    _params.insert(name, value);
}

void OcsJob::addPassStatusCode(int code)
{
    _passStatusCodes.append(code);
}

void OcsJob::appendPath(const QString &id)
{
    setPath(path() + QLatin1Char('/') + id);
}

void OcsJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

void OcsJob::start()
{
    // Set after the subclass has had its turn, so these two replace values given for the same
    // headers through addRawHeader().
    _request.setRawHeader("Ocs-APIREQUEST", "true");
    _request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");

    auto buffer = new QBuffer;
    QUrlQuery query;
    // The verb is compared as written, in capitals. With another verb, such as DELETE, the
    // parameters stay out of the request and only format=json goes along.
    if (_verb == "GET") {
        for (auto it = _params.cbegin(); it != _params.cend(); ++it)
            query.addQueryItem(
                QString::fromLatin1(percentEncoded(it.key())), QString::fromLatin1(percentEncoded(it.value())));
    } else if (_verb == "POST" || _verb == "PUT") {
        QByteArray body;
        for (auto it = _params.cbegin(); it != _params.cend(); ++it) {
            if (!body.isEmpty())
                body += '&';
            body += percentEncoded(it.key()) + '=' + percentEncoded(it.value());
        }
        buffer->setData(body);
    }
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));

    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    sendRequest(_verb, url, _request, buffer);
    AbstractNetworkJob::start();
}

bool OcsJob::finished()
{
    const QByteArray replyData = reply()->readAll();
    QJsonParseError error {};
    QString message;
    int statusCode = 0;
    // Built without the query, so the URL in the log lines below does not show the parameters of a
    // GET.
    const QUrl url = Utility::concatUrlPath(account()->url(), path());
    if (JsonLimits::exceedsMembers(replyData)) {
        // Parsed, it would cost many times its size; no answer the program asks for is as large.
        qCWarning(lcOcsJob) << "Reply to" << _verb << url.toDisplayString(QUrl::RemoveUserInfo) << "holds more than"
                            << JsonLimits::MaxMembers << "members; refused";
        Q_EMIT ocsError(
            httpStatusOf(reply()), tr("The server's answer holds more than %1 members").arg(JsonLimits::MaxMembers));
        return true;
    }
    const QJsonDocument json = QJsonDocument::fromJson(replyData, &error);

    if (error.error != QJsonParseError::NoError) {
        // Without JSON the HTTP status stands in for the OCS one: an empty 304 reply cannot be
        // parsed, yet 304 is in the pass list and ends in jobFinished with a null document.
        statusCode = httpStatusOf(reply());
        qCWarning(lcOcsJob) << "Could not parse reply to" << _verb << url.toDisplayString(QUrl::RemoveUserInfo)
                            << loggableParams(_params) << error.errorString() << ":" << replyData.size() << "bytes";
    } else {
        statusCode = getJsonReturnCode(json, message);
    }

    // A transfer that broke off (a cut connection, a time-out) is a failure even when the
    // status line said 200: what arrived is not the server's answer.
    const auto networkError = reply()->error();
    // Qt numbers connection and proxy errors below ContentAccessDenied (201). A time-out (4)
    // therefore fails here, while ContentNotFoundError (203) leaves the decision to the status
    // code, which lets a subclass accept 404.
    const bool transferFailed = networkError != QNetworkReply::NoError && networkError < QNetworkReply::ContentAccessDenied;
    if (transferFailed && message.isEmpty())
        message = errorString();

    if (_passStatusCodes.contains(statusCode) && !transferFailed) {
        const QByteArray etag = reply()->rawHeader("ETag");
        if (!etag.isEmpty())
            Q_EMIT etagResponseHeaderReceived(etag, statusCode);
        Q_EMIT jobFinished(json, statusCode);
    } else {
        // No body: a failing reply may still carry share records with links and tokens.
        qCWarning(lcOcsJob) << "Reply to" << _verb << url.toDisplayString(QUrl::RemoveUserInfo)
                            << loggableParams(_params) << "has unexpected status code:" << statusCode << message;
        Q_EMIT ocsError(statusCode, message);
    }
    return true;
}

int OcsJob::getJsonReturnCode(const QJsonDocument &json, QString &message)
{
    // A missing or wrongly typed level becomes an empty object, so any document can be passed in;
    // the caller's message is then overwritten with an empty one.
    const QJsonObject meta
        = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta")).toObject();
    message = meta.value(QLatin1String("message")).toString();
    return meta.value(QLatin1String("statuscode")).toInt();
}

} // namespace TLN
