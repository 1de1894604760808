/*
 * Reads values out of a decoded request for the handlers and builds the replies they return.
 * Header names compare without regard to case throughout, so a reply filled through setHeader()
 * holds a name once. Both error() overloads end in xml(), which, like json(), sets the status,
 * body and content type and leaves the blob unset. The free functions at the end supply the
 * capabilities, encoded paths and HTTP dates and keep no state.
 */
#include "httpexchange.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QUrlQuery>
#include <QXmlStreamWriter>

#include <chrono>
#include <cstdio>

namespace TLN::TestServer {

// The first match wins when a name is repeated. An absent header and one with an empty value both
// come back empty; Request::hasHeader() tells them apart.
QByteArray headerValue(const HeaderList &headers, QByteArrayView name)
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return {};
}

bool Request::hasHeader(QByteArrayView name) const
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Gives the first value when the name is repeated and an empty string when it is missing. Percent
// escapes are decoded, but a "+" stays a plus sign, unlike in bodyFields().
QString Request::queryItem(const QString &name) const
{
    const QUrlQuery q(QString::fromUtf8(query));
    return q.queryItemValue(name, QUrl::FullyDecoded);
}

QByteArray Request::bodyBytes() const
{
    return body ? body->readAll() : QByteArray();
}

// JSON is tried first; whatever is not a JSON object, an array included, is read as a form. Form
// values are always strings, whereas JSON values keep their types, so a caller that expects a
// number or a boolean has to accept both.
QJsonObject Request::bodyFields() const
{
    const QByteArray body = bodyBytes();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject())
        return document.object();
    QJsonObject fields;
    // QUrlQuery leaves "+" alone, so it becomes a space here. This must precede the
    // percent-decoding, or an encoded plus would be lost too: "a+b%2Bc" gives "a b+c".
    const QUrlQuery form(QString::fromUtf8(body).replace(QLatin1Char('+'), QLatin1Char(' ')));
    // For a repeated field the last value stays, since insert() replaces an existing key.
    for (const auto &item : form.queryItems(QUrl::FullyDecoded))
        fields.insert(item.first, item.second);
    return fields;
}

// Replaces the value in place, keeping the position and spelling of the name already there, and
// appends only a new name.
void Reply::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({ name, value });
}

Reply Reply::error(const DavError &error)
{
    return Reply::error(error.status, error.exception, error.message);
}

Reply Reply::error(int status, const QByteArray &exception, const QString &message)
{
    QByteArray body;
    QXmlStreamWriter writer(&body);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    // Declared before any element is open, both prefixes are attached to the root element that
    // follows.
    writer.writeNamespace(QStringLiteral("DAV:"), QStringLiteral("d"));
    writer.writeNamespace(QStringLiteral("http://sabredav.org/ns"), QStringLiteral("s"));
    writer.writeStartElement(QStringLiteral("DAV:"), QStringLiteral("error"));
    writer.writeTextElement(
        QStringLiteral("http://sabredav.org/ns"), QStringLiteral("exception"), QString::fromUtf8(exception));
    writer.writeTextElement(QStringLiteral("http://sabredav.org/ns"), QStringLiteral("message"), message);
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml(status, body);
}

Reply Reply::xml(int status, const QByteArray &body)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.setHeader("Content-Type", "application/xml; charset=utf-8");
    return reply;
}

Reply Reply::json(int status, const QJsonObject &object)
{
    Reply reply;
    reply.status = status;
    // Compact on purpose: clients look for "statuscode":N without spaces.
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    reply.setHeader("Content-Type", "application/json; charset=utf-8");
    return reply;
}

QJsonObject defaultCapabilities()
{
    return QJsonObject {
        { QStringLiteral("core"),
            QJsonObject { { QStringLiteral("pollinterval"), 60 },
                { QStringLiteral("webdav-root"), QStringLiteral("remote.php/webdav") } } },
        { QStringLiteral("dav"),
            QJsonObject { { QStringLiteral("chunking"), QStringLiteral("1.0") },
                { QStringLiteral("bulkupload"), QStringLiteral("1.0") },
                { QStringLiteral("httpErrorCodesThatResetFailingChunkedUploads"), QJsonArray {} } } },
        { QStringLiteral("files"),
            QJsonObject { { QStringLiteral("bigfilechunking"), true },
                { QStringLiteral("blacklisted_files"), QJsonArray { QStringLiteral(".htaccess") } },
                { QStringLiteral("forbidden_filenames"), QJsonArray { QStringLiteral(".htaccess") } },
                { QStringLiteral("forbidden_filename_characters"), QJsonArray { QStringLiteral("\\") } },
                { QStringLiteral("forbidden_filename_basenames"), QJsonArray {} },
                { QStringLiteral("forbidden_filename_extensions"), QJsonArray {} },
                { QStringLiteral("locking"), QStringLiteral("1.0") },
                { QStringLiteral("api-feature-lock-type"), QStringLiteral("1.0") },
                { QStringLiteral("privateLinks"), true },
                { QStringLiteral("chunked_upload"),
                    QJsonObject {
                        { QStringLiteral("max_size"), 104857600 }, { QStringLiteral("max_parallel_count"), 5 } } } } },
        { QStringLiteral("checksums"),
            QJsonObject { { QStringLiteral("supportedTypes"), QJsonArray { QStringLiteral("SHA1") } },
                { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } },
        { QStringLiteral("files_sharing"),
            QJsonObject { { QStringLiteral("api_enabled"), true },
                { QStringLiteral("public"), QJsonObject { { QStringLiteral("enabled"), true } } },
                { QStringLiteral("resharing"), true }, { QStringLiteral("default_permissions"), 31 } } },
    };
}

// Expects a decoded path: a "%" already in it is encoded again. "a b/c#d" gives "a%20b/c%23d".
QByteArray encodePath(const QString &path)
{
    return QUrl::toPercentEncoding(path, "/");
}

// Formats in UTC; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
QByteArray httpDate(qint64 secsSinceEpoch)
{
    // Every GET and PROPFIND entry carries one: formatted by hand, the names fixed in English,
    // with no look at the time zone (which takes a lock of the C library).
    static constexpr const char *dayNames[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char *monthNames[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // From the year 1 to 9999: what four digits of a year can name.
    constexpr qint64 earliest = -62135596800;
    constexpr qint64 latest = 253402300799;
    if (secsSinceEpoch >= earliest && secsSinceEpoch <= latest) {
        using namespace std::chrono;
        const sys_seconds time { seconds(secsSinceEpoch) };
        // Rounds down rather than toward zero, so times before 1970 keep a clock from 0 to 23
        // hours: -1 falls on 31 Dec 1969 at 23:59:59, not on 1 January with a negative time.
        const sys_days day = floor<std::chrono::days>(time);
        const year_month_day date { day };
        const hh_mm_ss clock { time - day };
        char buffer[32];
        // c_encoding() counts from Sunday as 0, matching dayNames, while months count from 1,
        // hence the subtraction. The text takes 29 characters and its terminator, which fits the
        // buffer.
        const int length = std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
            dayNames[weekday(day).c_encoding()], unsigned(date.day()), monthNames[unsigned(date.month()) - 1],
            int(date.year()), int(clock.hours().count()), int(clock.minutes().count()), int(clock.seconds().count()));
        if (length > 0 && length < int(sizeof buffer))
            return QByteArray(buffer, length);
    }
    // Reached for years outside the range above; the C locale keeps the names English here as
    // well.
    return QLocale::c()
               .toString(
                   QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
               .toLatin1()
        + " GMT";
}

} // namespace TLN::TestServer
