#pragma once

#include "tolvanesynclib.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>

class QNetworkCookieJar;
class QNetworkRequest;

namespace TLN {

/// The HTTP/1.1 text of the direct transport: the head of a request as the network layer would
/// send it, the head of an answer, and the network layer's error codes for what went wrong.
class TLN_SYNC_EXPORT DirectHttpCodec
{
public:
    /// What the head of an answer says.
    struct ResponseHead
    {
        int status = 0;
        QByteArray reason;
        QList<QPair<QByteArray, QByteArray>> headers;
        /// -1 when the answer names no length.
        qint64 contentLength = -1;
        bool chunked = false;
        /// Whether the server keeps the connection open after this answer.
        bool keepAlive = true;
    };

    /// The request line and headers of `verb` for `request` (every header it carries, the
    /// cookies of the jar, and the length of a body of `bodySize` bytes when `hasBody`). Called
    /// on the thread of the jar, or on any without one.
    static QByteArray requestHead(const QByteArray &verb, const QNetworkRequest &request, bool hasBody,
        qint64 bodySize, QNetworkCookieJar *cookieJar);
    /// The value of the "Cookie" header the jar has for `url`, empty for none. Called on the
    /// thread of the jar.
    static QByteArray cookieHeader(QNetworkCookieJar *cookieJar, const QUrl &url);

    /// Parses the head in `text` (without its closing empty line). False when it is no HTTP/1.x
    /// answer.
    static bool parseResponseHead(const QByteArray &text, ResponseHead &head);

    /// Whether an answer to `verb` with `status` carries no body whatever its headers say.
    static bool hasNoBody(const QByteArray &verb, int status);

    /// The network layer's error for an HTTP status at or above 400, as its own replies report it.
    static QNetworkReply::NetworkError errorForStatus(int status);
    static QNetworkReply::NetworkError errorForSocket(QAbstractSocket::SocketError error);
};

} // namespace TLN
