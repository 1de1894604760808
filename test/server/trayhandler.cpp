/*
 * Answers activity, notification, search, chat, group folder and icon requests from in-memory
 * JSON. handleOcs() routes on the method and the tail of the path, handleOther() on the whole
 * path, and both return nullopt for what they do not serve, so the caller can try elsewhere. One
 * mutex guards the shared data and is taken inside the handlers, so call them without holding it.
 * The two list handlers copy their data and unlock before building a reply, while search() and
 * chat() keep the lock to the end. Icons are built from constant SVG text and need no lock.
 */
#include "trayhandler.h"

#include "ocshandler.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>

namespace {
/// A recognisable file-type picture, as a server's theming app draws them: a folder, or a page
/// with a folded corner in the type's colour with a few lines or a mark on it.
QByteArray fileTypeIcon(const QString &type)
{
    const QByteArray head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">";
    if (type == QLatin1String("folder"))
        return head
            + "<path d=\"M2 7a2 2 0 0 1 2-2h8l3 3h13a2 2 0 0 1 2 2v15a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2z\" fill=\"#0082c9\"/>"
              "<path d=\"M2 12h28v13a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2z\" fill=\"#4fa8e0\"/></svg>";
    // The defaults serve unknown types too: a grey page with three lines. The branches below
    // change the colour, and the image type also replaces the lines with a picture mark.
    QByteArray colour = "#6d7b8a";
    QByteArray mark = "<path d=\"M10 15h12M10 19h12M10 23h8\" stroke=\"#fff\" stroke-width=\"2\"/>";
    if (type == QLatin1String("image")) {
        colour = "#0aa35b";
        mark = "<path d=\"M9 24l5-6 3 4 2-2 4 4z\" fill=\"#fff\"/><circle cx=\"20\" cy=\"14\" r=\"2\" fill=\"#fff\"/>";
    } else if (type == QLatin1String("x-office-document")) {
        colour = "#2a5ba8";
    } else if (type == QLatin1String("x-office-spreadsheet")) {
        colour = "#2b8a3e";
    } else if (type == QLatin1String("x-office-presentation")) {
        colour = "#d9731a";
    } else if (type == QLatin1String("application-pdf")) {
        colour = "#c92a2a";
    }
    return head + "<path d=\"M7 2h13l7 7v19a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2z\" fill=\"" + colour
        + "\"/><path d=\"M20 2v7h7z\" fill=\"#fff\" fill-opacity=\".5\"/>" + mark + "</svg>";
}
/// The server names an activity's or notification's icon by its whole address; the seed gives
/// it from the server's root.
QJsonObject withWholeIconAddress(QJsonObject entry, const QUrl &base)
{
    const QString icon = entry.value(QStringLiteral("icon")).toString();
    if (icon.startsWith(QLatin1Char('/')) && !icon.startsWith(QLatin1String("//")))
        entry.insert(QStringLiteral("icon"), QString(base.toString() + icon));
    return entry;
}

/// An app's action glyph, as a server hands out beside its activities: one dark shape on a
/// transparent square (the client tints such glyphs itself).
QByteArray actionIcon(const QString &name)
{
    const QByteArray head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">";
    if (name == QLatin1String("add-color"))
        return head + "<path d=\"M8 2v12M2 8h12\" stroke=\"#2d7b41\" stroke-width=\"2.5\" stroke-linecap=\"round\"/></svg>";
    if (name == QLatin1String("change"))
        return head
            + "<path d=\"M2.5 6.5a5.5 5.5 0 0 1 10-2M13.5 9.5a5.5 5.5 0 0 1-10 2\" fill=\"none\" stroke=\"#000\" "
              "stroke-width=\"1.6\"/><path d=\"M13.5 1v4h-4zM2.5 15v-4h4z\"/></svg>";
    if (name == QLatin1String("delete"))
        return head + "<path d=\"M3 4h10M6 4V2.5h4V4M4.5 4l.8 10h5.4l.8-10\" fill=\"none\" stroke=\"#000\" "
                      "stroke-width=\"1.5\" stroke-linejoin=\"round\"/></svg>";
    if (name == QLatin1String("info"))
        return head
            + "<circle cx=\"8\" cy=\"8\" r=\"6.5\" fill=\"none\" stroke=\"#000\" stroke-width=\"1.5\"/>"
              "<path d=\"M8 7v4.5\" stroke=\"#000\" stroke-width=\"1.6\"/><circle cx=\"8\" cy=\"4.8\" r=\"1\"/></svg>";
    if (name == QLatin1String("share"))
        return head
            + "<circle cx=\"12\" cy=\"3.5\" r=\"2.5\"/><circle cx=\"4\" cy=\"8\" r=\"2.5\"/>"
              "<circle cx=\"12\" cy=\"12.5\" r=\"2.5\"/><path d=\"M12 3.5L4 8l8 4.5\" stroke=\"#000\" "
              "stroke-width=\"1.5\" fill=\"none\"/></svg>";
    // An unknown name still gets a picture, a plain filled circle, and not an error.
    return head + "<circle cx=\"8\" cy=\"8\" r=\"6\"/></svg>";
}
} // namespace

namespace TLN::TestServer {

namespace {
// Repeats the tag without a body, so the client keeps the copy it already has.
Reply notModified(const QByteArray &etag)
{
    Reply reply;
    reply.status = 304;
    reply.setHeader("ETag", etag);
    return reply;
}

// Derives the tag from the content: the same JSON gives the same tag, and a changed list gives
// another. MD5 serves here as a short fingerprint.
QByteArray etagOf(const QJsonValue &value)
{
    // A QJsonDocument holds an object or an array but not a bare value, so the value is wrapped
    // under a key; the compact form keeps the bytes stable.
    const QByteArray json
        = QJsonDocument(QJsonObject { { QStringLiteral("v"), value } }).toJson(QJsonDocument::Compact);
    return '"' + QCryptographicHash::hash(json, QCryptographicHash::Md5).toHex() + '"';
}

// The answer of search() and chat() to paths that do not fit their pattern, and of chat() to a
// method it does not serve for the path.
Reply ocsNotFound(const Request &request)
{
    return OcsHandler::envelope(
        request, 404, 998, QStringLiteral("Invalid query, please check the syntax."), QJsonArray {});
}
} // namespace

// Constant and independent of the handler's state, so switches such as notificationsEtag do not
// show up here.
QJsonObject trayCapabilities()
{
    return QJsonObject {
        { QStringLiteral("activity"),
            QJsonObject { { QStringLiteral("apiv2"), QJsonArray { QStringLiteral("filters") } } } },
        { QStringLiteral("notifications"),
            QJsonObject { { QStringLiteral("ocs-endpoints"),
                QJsonArray { QStringLiteral("list"), QStringLiteral("get"), QStringLiteral("delete") } } } },
        { QStringLiteral("user_status"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("supports_emoji"), true } } },
        { QStringLiteral("groupfolders"), QJsonObject { { QStringLiteral("hasGroupFolders"), true } } },
    };
}

// The order of the tests matters little, as their paths do not overlap. Exact comparison is used
// for the lists and prefixes where a further part of the path is needed.
std::optional<Reply> TrayHandler::handleOcs(const Request &request, const QString &tail)
{
    if (tail == QLatin1String("/apps/activity/api/v2/activity") && request.method == "GET")
        return activityList(request);
    const QString notificationsBase = QStringLiteral("/apps/notifications/api/v2/notifications");
    if (tail == notificationsBase && request.method == "GET")
        return notificationList(request);
    // The slash is part of the prefix, so the bare list address does not count as a request to
    // delete one entry.
    if (tail.startsWith(notificationsBase + QLatin1Char('/')) && request.method == "DELETE") {
        const qint64 id = tail.mid(notificationsBase.size() + 1).toLongLong();
        // Search and removal happen under one lock, so the index found still points at the same
        // entry when it is removed.
        QMutexLocker locker(&mutex);
        // A reference into the map, so removeAt() changes the stored list; a user without
        // notifications gets an empty one.
        QJsonArray &list = notifications[request.user];
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (list.at(i)[QStringLiteral("notification_id")].toInteger() == id) {
                list.removeAt(i);
                // Returning at once keeps the loop from going on with an index that the removal
                // has shifted; one matching entry is removed per request.
                return OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), QJsonArray {});
            }
        }
        return OcsHandler::envelope(request, 404, 404, QStringLiteral("Notification not found"), QJsonArray {});
    }
    // The prefix is 17 characters long, so "/search/providers/files/search" passes on
    // "/files/search" and the bare address passes on an empty path.
    if (tail.startsWith(QLatin1String("/search/providers")) && request.method == "GET")
        return search(request, tail.mid(17));
    // This prefix is also 17 characters but includes its last slash, so chat() gets "v1/chat/abc"
    // without a leading one.
    if (tail.startsWith(QLatin1String("/apps/murmel/api/")))
        return chat(request, tail.mid(17));
    return std::nullopt;
}

// Lists one page of the user's activities. With ids 5 to 1 and a limit of 2, the first page holds
// 5 and 4, since=4 gives 3 and 2, since=2 gives 1, and since=1 leaves nothing and answers 304.
Reply TrayHandler::activityList(const Request &request)
{
    const qint64 since = request.queryItem(QStringLiteral("since")).toLongLong();
    // A missing, unreadable or non-positive limit becomes 50 and a larger one is cut to 200:
    // limit=500 gives 200, limit=-1 gives 50.
    const int limit = qBound(1,
        request.queryItem(QStringLiteral("limit")).toInt() > 0 ? request.queryItem(QStringLiteral("limit")).toInt()
                                                               : 50,
        200);
    QMutexLocker locker(&mutex);
    QList<QJsonObject> all;
    for (const QJsonValue &v : activities.value(request.user))
        all.append(v.toObject());
    // The entries were copied above, so sorting and building the reply need no lock and do not
    // hold up other requests.
    locker.unlock();
    // Newest first, as the server's activity app lists them; "since" pages to older ones.
    std::sort(all.begin(), all.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a[QStringLiteral("activity_id")].toInteger() > b[QStringLiteral("activity_id")].toInteger();
    });
    QJsonArray page;
    // "since" is exclusive, so a client passes the last id it received without getting that entry
    // twice; 0 or no value starts at the newest.
    for (const QJsonObject &activity : std::as_const(all)) {
        if (since > 0 && activity[QStringLiteral("activity_id")].toInteger() >= since)
            continue;
        if (page.size() == limit)
            break;
        page.append(withWholeIconAddress(activity, request.baseUrl));
    }
    // An empty page is reported as 304 without a body, which covers both a user without activities
    // and the end of paging.
    if (page.isEmpty()) {
        Reply reply;
        reply.status = 304;
        return reply;
    }
    return OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), page);
}

// Lists the user's notifications; an empty list is still a 200 with an empty array, unlike in
// activityList().
Reply TrayHandler::notificationList(const Request &request)
{
    QMutexLocker locker(&mutex);
    // The list and the switch are read under the same lock, so the reply is built from one
    // consistent state.
    const QJsonArray list = notifications.value(request.user);
    const bool withEtag = notificationsEtag;
    locker.unlock();
    // Computed from the stored list before the icon addresses are completed, so the tag does not
    // depend on the address through which the client reached the server.
    const QByteArray etag = etagOf(list);
    // With the switch off, If-None-Match is ignored and the whole list is sent each time. The
    // comparison is exact, quotes included.
    if (withEtag && request.header("If-None-Match") == etag)
        return notModified(etag);
    QJsonArray listed;
    for (const QJsonValue &notification : list)
        listed.append(withWholeIconAddress(notification.toObject(), request.baseUrl));
    Reply reply = OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), listed);
    if (withEtag)
        reply.setHeader("ETag", etag);
    return reply;
}

Reply TrayHandler::search(const Request &request, const QString &path)
{
    QMutexLocker locker(&mutex);
    // Without a provider in the path the list of providers itself is the answer.
    if (path.isEmpty() || path == QLatin1String("/"))
        return OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), searchProviders);
    static const QRegularExpression searchPath(QStringLiteral("^/([^/]+)/search$"));
    const QRegularExpressionMatch match = searchPath.match(path);
    if (!match.hasMatch())
        return ocsNotFound(request);
    const QString provider = match.captured(1);
    const QString term = request.queryItem(QStringLiteral("term"));
    const int cursor = request.queryItem(QStringLiteral("cursor")).toInt();
    QJsonArray matching;
    // An empty term matches each entry, since every string contains the empty one. An unknown
    // provider has no entries and so gives an empty 200 reply, not a 404.
    for (const QJsonValue &entry : searchEntries.value(provider)) {
        if (entry[QStringLiteral("title")].toString().contains(term, Qt::CaseInsensitive))
            matching.append(entry);
    }
    QJsonArray page;
    // The cursor is an index into the matching entries, not into all of the provider's entries, so
    // a client must repeat the same term when it asks for the next page.
    for (int i = cursor; i < matching.size() && page.size() < searchPageSize; ++i)
        page.append(matching.at(i));
    const int next = cursor + int(page.size());
    // With five matches and a page size of 2, cursor 0 returns next 2, cursor 2 returns 4, and
    // cursor 4 returns 5 with isPaginated false, which tells the client to stop.
    const QJsonObject data { { QStringLiteral("name"), provider }, { QStringLiteral("cursor"), next },
        { QStringLiteral("isPaginated"), next < matching.size() }, { QStringLiteral("entries"), page } };
    return OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), data);
}

Reply TrayHandler::chat(const Request &request, const QString &path)
{
    // path: "v1/chat/<token>" or "v1/call/<token>", "v4/call/<token>"
    static const QRegularExpression chatPath(QStringLiteral("^v(\\d)/(chat|call)/([^/]+)$"));
    const QRegularExpressionMatch match = chatPath.match(path);
    if (!match.hasMatch())
        return ocsNotFound(request);
    const QString token = match.captured(3);
    // Held until the return, so appending a message and deriving its id from the list size happen
    // as one step.
    QMutexLocker locker(&mutex);
    if (match.captured(2) == QLatin1String("chat") && request.method == "POST") {
        const QJsonObject body = request.bodyFields();
        QString message = body.value(QStringLiteral("message")).toString();
        QString replyTo = body.value(QStringLiteral("replyTo")).toString();
        // Body fields take precedence and the query is a fallback, so a client may send the
        // message either way.
        if (message.isEmpty())
            message = request.queryItem(QStringLiteral("message"));
        if (replyTo.isEmpty())
            replyTo = request.queryItem(QStringLiteral("replyTo"));
        if (message.isEmpty())
            return OcsHandler::envelope(request, 400, 400, QStringLiteral("No message"), QJsonArray {});
        // The message is kept for whatever token was given; no check is made that the room exists.
        chatMessages.append(QJsonObject { { QStringLiteral("token"), token }, { QStringLiteral("message"), message },
            { QStringLiteral("replyTo"), replyTo } });
        // The id is the size after appending, so the first message gets 1; the list is shared by
        // all rooms, and so is the numbering.
        return OcsHandler::envelope(request, 201, 200, QStringLiteral("OK"),
            QJsonObject { { QStringLiteral("id"), chatMessages.size() }, { QStringLiteral("message"), message },
                { QStringLiteral("actorId"), request.user } });
    }
    if (match.captured(2) == QLatin1String("call") && request.method == "GET") {
        // Tells an unknown room from an empty call: a token that is present with no participants
        // gives 200 and an empty list.
        if (!callParticipants.contains(token))
            return OcsHandler::envelope(request, 404, 404, QStringLiteral("Room not found"), QJsonArray {});
        return OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), callParticipants.value(token));
    }
    return ocsNotFound(request);
}

std::optional<Reply> TrayHandler::handleOther(const Request &request)
{
    // Matches by prefix and for any method. The configured status appears only inside the XML
    // while the HTTP status stays 200: actionStatus 404 gives a 200 reply whose meta says
    // "failure" and 404.
    if (request.path.startsWith(QLatin1String(ActionPath))) {
        QMutexLocker locker(&mutex);
        const int status = actionStatus;
        locker.unlock();
        const QByteArray xml = "<?xml version=\"1.0\"?>\n<ocs><meta><status>"
            + QByteArray(status < 300 ? "ok" : "failure") + "</status><statuscode>" + QByteArray::number(status)
            + "</statuscode><message/></meta><data/></ocs>";
        Reply reply = Reply::xml(200, xml);
        reply.setHeader("Content-Type", "text/xml; charset=UTF-8");
        return reply;
    }
    if (request.path == QLatin1String("/index.php/apps/groupfolders/folders") && request.method == "GET") {
        QMutexLocker locker(&mutex);
        // An object rather than an array, so a user without group folders gets an empty object.
        QJsonObject data;
        int id = 1;
        for (const QString &mountPoint : groupFolders.value(request.user))
            data.insert(QString::number(id++),
                QJsonObject { { QStringLiteral("id"), id - 1 }, { QStringLiteral("mount_point"), mountPoint } });
        return OcsHandler::envelope(request, 200, 200, QStringLiteral("OK"), data);
    }
    // Takes the glyph's name from the path: "/apps/files/img/add-color.svg" gives "add-color".
    // Names with capitals or digits do not match and fall through to the tests below.
    static const QRegularExpression appIcon(QStringLiteral("^/apps/[a-z_]+/img/([a-z-]+)\\.svg$"));
    if (const QRegularExpressionMatch match = appIcon.match(request.path); match.hasMatch() && request.method == "GET") {
        Reply reply;
        reply.body = actionIcon(match.captured(1));
        reply.setHeader("Content-Type", "image/svg+xml");
        return reply;
    }
    static const QString iconBase = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");
    if (request.path.startsWith(iconBase) && request.path.endsWith(QLatin1String(".svg")) && request.method == "GET") {
        Reply reply;
        // Cuts the prefix and the four characters of ".svg", so ".../filetypes/image.svg" asks for
        // "image". A type without a picture of its own gets the grey page, never a 404.
        reply.body = fileTypeIcon(request.path.mid(iconBase.size()).chopped(4));
        reply.setHeader("Content-Type", "image/svg+xml");
        return reply;
    }
    return std::nullopt;
}

} // namespace TLN::TestServer
