/*
 * Writes the head of an HTTP/1.1 request from a Qt request, reads the head of an answer into its
 * status, headers and body framing, and maps HTTP statuses and socket errors to reply errors. The
 * functions are static and keep no state; the cookie jar is the one shared object they touch. When
 * parsing fails, the head passed in may be partly filled, so its fields count only after a true
 * result.
 */
#include "directhttpcodec.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>

namespace TLN {

namespace {

/// Headers the transport writes itself, whatever the request carries.
bool ownHeader(const QByteArray &name)
{
    // Header names are case-insensitive, so a request's "HOST" must match too, or the head would
    // carry a second Host line.
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding"
        || lower == "expect" || lower == "keep-alive";
}

} // namespace

QByteArray DirectHttpCodec::requestHead(const QByteArray &verb, const QNetworkRequest &request, bool hasBody,
    qint64 bodySize, QNetworkCookieJar *cookieJar)
{
    const QUrl url = request.url();
    // The fully encoded form is plain ASCII, so the Latin-1 conversion loses nothing and a space
    // stays %20 instead of splitting the request line.
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without brackets, and the port could not be told apart from it: ::1
    // with port 8080 becomes [::1]:8080.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());

    QByteArray head;
    head.reserve(512);
    head += verb + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    const auto names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        // A header set to a null value is one the request has no more (redirects to other
        // origins drop the credentials that way).
        const QByteArray value = request.rawHeader(name);
        if (!ownHeader(name) && !value.isNull())
            head += name + ": " + value + "\r\n";
    }
    // The cookies the network layer would add: the server may tie the session to them.
    if (cookieJar && request.rawHeader("Cookie").isEmpty()) {
        // A request with a Cookie value of its own keeps it, and the jar is then not asked.
        if (const QByteArray line = cookieHeader(cookieJar, url); !line.isEmpty())
            head += "Cookie: " + line + "\r\n";
    }
    // Written for an empty body too, as "Content-Length: 0", so the server knows where the request
    // ends.
    if (hasBody)
        head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    head += "\r\n";
    return head;
}

QByteArray DirectHttpCodec::cookieHeader(QNetworkCookieJar *cookieJar, const QUrl &url)
{
    QByteArray line;
    if (!cookieJar)
        return line;
    const QList<QNetworkCookie> cookies = cookieJar->cookiesForUrl(url);
    for (const QNetworkCookie &cookie : cookies) {
        if (!line.isEmpty())
            line += "; ";
        line += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return line;
}

bool DirectHttpCodec::parseResponseHead(const QByteArray &text, ResponseHead &head)
{
    // Splitting at the line feed and trimming each line removes the carriage return, so lines
    // ending in a bare line feed are read as well.
    const QList<QByteArray> lines = text.split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    if (!statusLine.startsWith("HTTP/1."))
        return false;
    const qsizetype firstSpace = statusLine.indexOf(' ');
    if (firstSpace < 0)
        return false;
    const qsizetype secondSpace = statusLine.indexOf(' ', firstSpace + 1);
    bool ok = false;
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so 3 characters from 9 give 404 and
    // the reason starts at 13. Without a second space the status runs to the end of the line.
    head.status = statusLine.mid(firstSpace + 1, secondSpace < 0 ? -1 : secondSpace - firstSpace - 1).toInt(&ok);
    if (!ok || head.status < 100 || head.status > 999)
        return false;
    head.reason = secondSpace < 0 ? QByteArray() : statusLine.mid(secondSpace + 1);
    // HTTP/1.0 closes unless it says otherwise; 1.1 keeps unless it says otherwise.
    const bool oldVersion = statusLine.startsWith("HTTP/1.0");
    head.keepAlive = !oldVersion;
    // The fields are reset so that a head object used for an earlier answer carries nothing over.
    head.headers.clear();
    head.contentLength = -1;
    head.chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, is skipped and does not fail the
        // whole head.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Kept in order and with repeats, so several Set-Cookie lines all survive.
        head.headers.append({ name, value });
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool lengthOk = false;
            const qint64 length = value.toLongLong(&lengthOk);
            // Two different lengths, or one that is no number, leave the end of the body unknown:
            // such an answer is refused rather than guessed at.
            if (!lengthOk || length < 0 || (head.contentLength >= 0 && head.contentLength != length))
                return false;
            // A repeated length passes if it agrees: 120 twice gives 120, but 120 and then 121 has
            // been refused above.
            head.contentLength = length;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            head.chunked = value.toLower().contains("chunked");
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            // "close" is tested first and so wins when one value names both.
            const QByteArray lower = value.toLower();
            if (lower.contains("close"))
                head.keepAlive = false;
            else if (lower.contains("keep-alive"))
                head.keepAlive = true;
        }
    }
    return true;
}

bool DirectHttpCodec::hasNoBody(const QByteArray &verb, int status)
{
    // The answer to a HEAD request may name the length of a body that is not sent; a reader that
    // trusted it would wait for bytes that do not come.
    return verb == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

QNetworkReply::NetworkError DirectHttpCodec::errorForStatus(int status)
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
    default:
        // Statuses without a case of their own split here: 502 becomes UnknownServerError, 429
        // UnknownContentError.
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

QNetworkReply::NetworkError DirectHttpCodec::errorForSocket(QAbstractSocket::SocketError error)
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
    // Socket errors not listed above, a failed TLS handshake among them, end up here.
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace TLN
