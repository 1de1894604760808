/*
 * Writes one log line for an HTTP request and one for its response, with secrets replaced by a
 * marker. logRequest() logs the request at once and hooks the reply's finished signal for the
 * second line; both pass through logHttp(), which filters headers by name and textual bodies
 * through redactBody(), while redactedUrl() cleans the address beforehand. isSecretName() decides
 * throughout which field names count as secret. Nothing is logged unless the category's info level
 * is enabled.
 */
#include "httplogger.h"
#include "secretnames.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

// Off unless a filter rule enables it: these lines are large and only useful when debugging
// the conversation with a server.
Q_LOGGING_CATEGORY(lcHttpLogger, "sync.httplogger", QtWarningMsg)

namespace TLN::HttpLogger {

// The qualified call is needed: without TLN:: the name would resolve to this function and recurse
// without end.
bool isSecretName(QStringView name)
{
    return TLN::isSecretName(name);
}

namespace {

// Limits how much of a body is copied into a line, in bytes (1048576).
constexpr qint64 BodyLimit = 1024 * 1024;
const QByteArray Redacted = QByteArrayLiteral("[redacted]");

// The type must end or continue with ";" after the subtype: "application/json; charset=utf-8" is
// textual, "application/json-patch+json" is not, and such a body is logged by size alone.
bool isTextual(const QString &contentType)
{
    static const QRegularExpression textual(
        QStringLiteral("^(text/.*|(application/(xml|json|x-www-form-urlencoded)(;|$)))"));
    return textual.match(contentType).hasMatch();
}

bool isSecretHeader(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    return lower == "proxy-authorization" || isSecretName(QString::fromLatin1(name));
}

QByteArray redactForm(const QByteArray &body)
{
    QList<QByteArray> pairs = body.split('&');
    for (auto &pair : pairs) {
        const int eq = pair.indexOf('=');
        if (eq < 0)
            continue;
        // "+" becomes a space before percent-decoding; the other way round, a "+" encoded as %2B
        // would turn into a space as well.
        const QByteArray name = QByteArray::fromPercentEncoding(pair.left(eq).replace('+', ' '));
        if (isSecretName(QString::fromUtf8(name)))
            pair = pair.left(eq + 1) + Redacted;
    }
    return pairs.join('&');
}

/// Works on the text rather than a parsed document, so that a body cut at the size limit is
/// still redacted and the line shows the body as it was sent.
QByteArray redactStructured(const QByteArray &body)
{
    // "name": "value" or "name": 123 in JSON; objects and arrays are searched, not replaced
    static const QRegularExpression jsonField(
        QStringLiteral(R"re(("((?:[^"\\]|\\.)*)"\s*:\s*)("(?:[^"\\]|\\.)*"?|[^,}\]\s{\["]+))re"));
    // <name>value</name> in XML
    static const QRegularExpression xmlField(QStringLiteral(R"re(<([A-Za-z_][\w.:-]*)>([^<]*)(</\1>|$))re"));

    // A share record's link holds its token: where a body carries tokens, its "url" fields are
    // treated like them.
    static const QRegularExpression tokenField(QStringLiteral(R"re("token"\s*:)re"));
    QString text = QString::fromUtf8(body);
    const bool urlsHoldTokens = tokenField.match(text).hasMatch();
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    // Copies the text between secrets unchanged and replaces only the value, group 3. If "token"
    // is a secret name, {"token":"abc","id":5} becomes {"token":"[redacted]","id":5}. A number is
    // replaced by a quoted marker too, which keeps the JSON well formed. For "url", a length above
    // 2 leaves out the empty string, whose two quotes are all it has.
    for (auto it = jsonField.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        const bool secret = isSecretName(m.capturedView(2))
            || (urlsHoldTokens && m.capturedView(2) == QLatin1String("url") && m.capturedLength(3) > 2);
        if (!secret)
            continue;
        out += QStringView(text).mid(last, m.capturedStart(3) - last);
        out += QLatin1String("\"[redacted]\"");
        last = m.capturedEnd(3);
    }
    out += QStringView(text).mid(last);
    text = out;

    // The second pass runs on the result of the first, so a body gets both whatever its type says.
    // Copying resumes after group 2, which keeps the closing tag.
    out.clear();
    last = 0;
    for (auto it = xmlField.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        if (!isSecretName(m.capturedView(1)) || m.capturedLength(2) == 0)
            continue;
        out += QStringView(text).mid(last, m.capturedStart(2) - last);
        out += QLatin1String(Redacted);
        last = m.capturedEnd(2);
    }
    out += QStringView(text).mid(last);
    return out.toUtf8();
}

/// Whether the body may hold a field that isSecretName() matches; most bodies (listings,
/// capabilities) do not, and are then logged without running the patterns over them.
bool mayHoldSecret(const QByteArray &body)
{
    const QByteArray lower = body.toLower();
    // These words have to cover what isSecretName() matches: a name without one of them is never
    // tested, because redactBody() returns the body before any pattern runs. "token" also lets
    // through the bodies whose "url" fields need replacing.
    for (const char *needle : { "pass", "pwd", "token", "secret", "private" }) {
        if (lower.contains(needle))
            return true;
    }
    return false;
}

QByteArray redactBody(const QString &contentType, const QByteArray &body)
{
    if (!mayHoldSecret(body))
        return body;
    if (contentType.startsWith(QLatin1String("application/x-www-form-urlencoded")))
        return redactForm(body);
    return redactStructured(body);
}

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

void logHttp(const QByteArray &verb, const QString &url, const QByteArray &id, const QString &contentType,
    const HeaderList &header, QIODevice *device)
{
    // The device's type alone tells a response from a request, so a reply passed as the upload
    // body would be logged as a response.
    const auto reply = qobject_cast<QNetworkReply *>(device);
    QByteArray msg;
    msg += id + ": ";
    msg += reply ? "Response: " : "Request: ";
    msg += verb;
    if (reply)
        msg += ' ' + QByteArray::number(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    msg += ' ' + url.toUtf8() + " Header: { ";
    for (const auto &[name, value] : header) {
        msg += name + ": ";
        const QByteArray lower = name.toLower();
        // The scheme stays visible and the credentials do not. Any value that does not start with
        // "Bearer " is shown as Basic.
        if (lower == "authorization") {
            msg += value.startsWith("Bearer ") ? "Bearer" : "Basic";
            msg += " [redacted]";
        } else if (lower == "cookie" || lower == "set-cookie" || isSecretHeader(name)) {
            msg += Redacted;
        } else {
            msg += value;
        }
        msg += ", ";
    }
    msg += "} Data: [";
    // For a reply, size() counts the bytes still unread, so data consumed by an earlier handler no
    // longer appears here.
    if (device && device->size() > 0) {
        if (isTextual(contentType)) {
            if (!device->isOpen())
                device->open(QIODevice::ReadOnly);
            // peek() leaves the read position alone, so the body can still be sent, or read by the
            // reply's owner. A body 100 bytes over the limit ends in "...(100bytes elided)".
            msg += redactBody(contentType, device->peek(BodyLimit));
            if (device->size() > BodyLimit)
                msg += "...(" + QByteArray::number(device->size() - BodyLimit) + "bytes elided)";
        } else {
            msg += QByteArray::number(device->size()) + " bytes of " + contentType.toUtf8() + " data";
        }
    }
    msg += ']';
    if (lcHttpLogger().isInfoEnabled())
        qCInfo(lcHttpLogger) << QString::fromUtf8(msg);
}

} // namespace

// A custom verb comes from the request's attribute. An unknown operation is reported as HEAD.
QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    switch (operation) {
    case QNetworkAccessManager::GetOperation:
        return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation:
        return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation:
        return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    case QNetworkAccessManager::HeadOperation:
    case QNetworkAccessManager::UnknownOperation:
        break;
    }
    return QByteArrayLiteral("HEAD");
}

QString redactedUrl(const QUrl &url)
{
    // The web interface's one-time edit-locally token travels as the last path segment.
    static const QRegularExpression pathToken(QStringLiteral("(/openlocaleditor/)[^/]+"));
    const bool tokenInPath = pathToken.match(url.path()).hasMatch();
    // An address with none of the three places for a secret is returned without a copy. Further
    // down, the user name stays visible; only the password is replaced.
    if (!url.hasQuery() && url.password().isEmpty() && !tokenInPath)
        return url.toString();
    QUrl copy = url;
    if (tokenInPath)
        copy.setPath(QString(url.path()).replace(pathToken, QStringLiteral("\\1") + QString::fromLatin1(Redacted)));
    if (!copy.password().isEmpty())
        copy.setPassword(QString::fromLatin1(Redacted));
    if (copy.hasQuery()) {
        QUrlQuery query(copy);
        // Items are read encoded, so that those left alone go back as they were; each name is
        // decoded just for the comparison. The query is rewritten only if an item changed.
        auto items = query.queryItems(QUrl::FullyEncoded);
        bool changed = false;
        for (auto &item : items) {
            if (isSecretName(QUrl::fromPercentEncoding(item.first.toUtf8()))) {
                item.second = QString::fromLatin1(Redacted);
                changed = true;
            }
        }
        if (changed) {
            query.setQueryItems(items);
            copy.setQuery(query);
        }
    }
    return copy.toString();
}

// Has to be called before the reply finishes, or the second line is lost. With logging off,
// neither line is set up, so enabling it later does not show responses to requests already under
// way. A null device gives an empty data part.
void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device)
{
    if (!reply || !lcHttpLogger().isInfoEnabled())
        return;
    const QNetworkRequest request = reply->request();
    HeaderList header;
    const auto names = request.rawHeaderList();
    header.reserve(names.size());
    for (const auto &name : names)
        header.append({ name, request.rawHeader(name) });
    logHttp(requestVerb(operation, request), redactedUrl(request.url()), request.rawHeader("X-Request-ID"),
        request.header(QNetworkRequest::ContentTypeHeader).toString(), header, device);

    // With the reply as context, the connection ends when the reply is destroyed. The upload
    // device is not captured, since it may be gone by then. The shared X-Request-ID pairs the two
    // lines.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        logHttp(requestVerb(reply->operation(), reply->request()), redactedUrl(reply->url()),
            reply->request().rawHeader("X-Request-ID"), reply->header(QNetworkRequest::ContentTypeHeader).toString(),
            reply->rawHeaderPairs(), reply);
    });
}

} // namespace TLN::HttpLogger
