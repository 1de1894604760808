/*
 * Answers the HTTP calls of a test server that are not file transfers: status and login pages, OCS
 * requests, avatars and previews, using a ServerModel for accounts and files and a ServerSettings
 * for the rest. handlePublic() covers requests answered without looking at the user and has to be
 * tried before handle(), which has no capabilities route and would reject that path as an unknown
 * query. handle() picks a handler by path and method, and the result goes through envelope(),
 * which adapts it to the API version and output format. avatar(), preview() and termsBlock() are
 * separate entries that return nullopt when a request is not theirs. Settings are shared state,
 * accessed under their mutex.
 */
#include "ocshandler.h"

#include "corvathtestserver.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QXmlStreamWriter>

Q_LOGGING_CATEGORY(lcOcs, "corvath.testserver.ocs", QtInfoMsg)

namespace TLN::TestServer {

namespace {
// Recursive counterpart of the JSON output, used by envelope(). Object keys become element names
// and array items become "element" children. Null has no branch of its own: toString() gives an
// empty string for it, so it comes out as an empty element, just like false, an empty string or an
// empty array.
void writeXmlValue(QXmlStreamWriter &writer, const QString &name, const QJsonValue &value)
{
    writer.writeStartElement(name);
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            writeXmlValue(writer, it.key(), it.value());
    } else if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            writeXmlValue(writer, QStringLiteral("element"), element);
    } else if (value.isBool()) {
        // True is written as "1" and false as empty text, so a reader of the XML form cannot tell
        // false from null.
        writer.writeCharacters(value.toBool() ? QStringLiteral("1") : QString());
    } else if (value.isDouble()) {
        // 17 significant digits let a double survive the round trip through text. They also keep
        // whole numbers such as 1700000000 out of exponent notation, which a shorter precision
        // would force on large byte counts.
        writer.writeCharacters(QString::number(value.toDouble(), 'g', 17));
    } else {
        writer.writeCharacters(value.toString());
    }
    writer.writeEndElement();
}

// Splits a dotted version for the capabilities answer: "28.0.4" gives major 28, minor 0, micro 4.
// QStringList::value() returns an empty string past the end and toInt() turns that into 0, so "30"
// gives 30, 0, 0 rather than an out-of-range access. A part that is not purely numeric also
// becomes 0.
QJsonObject versionObject(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    return QJsonObject {
        { QStringLiteral("major"), parts.value(0).toInt() },
        { QStringLiteral("minor"), parts.value(1).toInt() },
        { QStringLiteral("micro"), parts.value(2).toInt() },
        { QStringLiteral("string"), version },
        { QStringLiteral("edition"), QString() },
        { QStringLiteral("extendedSupport"), false },
    };
}
} // namespace

// The colour is the first three bytes of the SHA-1 of the UTF-8 name, taken as red, green and
// blue. It depends on nothing else, so a user keeps the same colour across runs and sizes, and the
// expected pixel can be computed without fetching the image.
quint32 avatarRgb(const QString &user)
{
    const QByteArray hash = QCryptographicHash::hash(user.toUtf8(), QCryptographicHash::Sha1);
    return qRgb(quint8(hash[0]), quint8(hash[1]), quint8(hash[2]));
}

// Draws a square of one colour, avatarRgb(user). The size must be at least 1: a QImage of size 0
// is null, saving it fails, and the returned array stays empty. avatar() checks the range before
// calling.
QByteArray avatarPng(const QString &user, int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(QColor::fromRgb(avatarRgb(user)));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The settings object carries a mutex and is shared, not copied, so it has to outlive the handler.
// Changes made to it elsewhere under that mutex show up in the next reply.
OcsHandler::OcsHandler(ServerModel &model, ServerSettings &settings)
    : _model(model)
    , _settings(settings)
{ }

// The slash after ".php" is part of the test, so a bare "/ocs/v2.php" is not an OCS path. handle()
// relies on both prefixes having the same length when it cuts them off.
bool OcsHandler::isOcsPath(const QString &path)
{
    return path.startsWith(QLatin1String("/ocs/v1.php/")) || path.startsWith(QLatin1String("/ocs/v2.php/"));
}

// Returns nullopt when the request is not one of these, which leaves it to the other entry points.
// The status page is checked first and does not depend on maintenance mode, so a client can still
// learn that the server is in maintenance while capabilities answers 503.
std::optional<Reply> OcsHandler::handlePublic(const Request &request)
{
    if (request.path == QLatin1String("/status.php") || request.path == QLatin1String("/corvath/status.php"))
        return status();
    if (auto page = webPage(request))
        return page;
    if (request.path == QLatin1String("/index.php/204")) {
        Reply reply;
        reply.status = 204;
        return reply;
    }
    // Static, so the pattern is compiled once. It accepts both API versions and an optional
    // trailing slash, unlike the exact comparisons in handle().
    static const QRegularExpression capabilitiesPath(QStringLiteral("^/ocs/v[12]\\.php/cloud/capabilities/?$"));
    if (capabilitiesPath.match(request.path).hasMatch()) {
        // The maintenance refusal is a DAV-style error, not an OCS envelope, so it keeps HTTP 503
        // even for a v1 path, where envelope() would have forced 200.
        QMutexLocker locker(&_settings.mutex);
        if (_settings.maintenance)
            return Reply::error(
                503, "Sabre\\DAV\\Exception\\ServiceUnavailable", QStringLiteral("System in maintenance mode."));
        // capabilities() locks the same mutex itself; still holding it here would deadlock on an
        // ordinary non-recursive QMutex.
        locker.unlock();
        return capabilities(request);
    }
    return std::nullopt;
}

// Returns nullopt only for paths outside OCS. Within OCS there is always a reply, because whatever
// matches no route ends in the 998 answer at the bottom. Routes test the method too, so a known
// path with the wrong method usually falls through to that same answer.
std::optional<Reply> OcsHandler::handle(const Request &request)
{
    if (!isOcsPath(request.path))
        return std::nullopt;
    // The prefix is 11 characters long in both versions, so the tail keeps its leading slash:
    // "/ocs/v2.php/cloud/user" becomes "/cloud/user". The routes below therefore serve v1 and v2
    // alike, and envelope() looks at the full path again to tell them apart.
    const QString tail = request.path.mid(11); // after "/ocs/vN.php"
    if (tail == QLatin1String("/cloud/user") && request.method == "GET")
        return user(request);
    if (tail == QLatin1String("/core/apppassword") && request.method == "GET") {
        // Two 64-bit random numbers in base 36, at most 13 characters each. They are not padded,
        // so the token length varies up to 26 and should not be relied on.
        const QString token = QString::number(QRandomGenerator::global()->generate64(), 36)
            + QString::number(QRandomGenerator::global()->generate64(), 36);
        // The token is registered in the model before it is sent, so the client can use it as soon
        // as the reply arrives.
        _model.addAppPassword(request.user, token);
        return envelope(
            request, 200, 200, QStringLiteral("OK"), QJsonObject { { QStringLiteral("apppassword"), token } });
    }
    if (tail == QLatin1String("/core/apppassword") && request.method == "DELETE") {
        // The password to remove is the one the request itself was made with; there is no
        // parameter naming another. A request the model cannot match to an app password gets 403.
        if (!_model.removeAppPassword(request.user, request.password))
            return envelope(request, 403, 403, QStringLiteral("Only app passwords can be deleted"), QJsonArray {});
        return envelope(request, 200, 200, QStringLiteral("OK"), QJsonArray {});
    }
    const QString termsBase = QStringLiteral("/apps/terms_of_service");
    // Prefix match: the remaining path is judged by termsOfService(), which gives its own 998
    // answer for anything it does not know. userStatus() is reached in the same way.
    if (tail.startsWith(termsBase))
        return termsOfService(request, tail.mid(termsBase.size()));
    if (tail == QLatin1String("/core/navigation/apps") && request.method == "GET")
        return navigationApps(request);
    const QString userStatusBase = QStringLiteral("/apps/user_status/api/v1");
    if (tail.startsWith(userStatusBase))
        return userStatus(request, tail.mid(userStatusBase.size()));
    if (tail == QLatin1String("/apps/files/api/v1/directEditing") && request.method == "GET") {
        // The lock lasts until the reply is built, since directEditors is read while the arguments
        // of envelope() are assembled. envelope() does not touch the settings, so calling it with
        // the mutex held is fine.
        QMutexLocker locker(&_settings.mutex);
        return envelope(request, 200, 200, QStringLiteral("OK"),
            QJsonObject { { QStringLiteral("editors"), _settings.directEditors },
                { QStringLiteral("creators"), QJsonObject {} } });
    }
    if (tail == QLatin1String("/apps/files/api/v1/directEditing/open") && request.method == "POST")
        return openDirectEditor(request);
    const QString localEditor = QStringLiteral("/apps/files/api/v1/openlocaleditor/");
    if (tail.startsWith(localEditor) && request.method == "POST")
        return openLocalEditor(request, tail.mid(localEditor.size()));
    if (tail.startsWith(QLatin1String("/hovercard/v1/")) && request.method == "GET") {
        // 14 is the length of "/hovercard/v1/"; what follows is the user id, so
        // "/hovercard/v1/alice" asks for "alice".
        const QString who = tail.mid(14);
        if (!_model.hasUser(who))
            return envelope(request, 404, 404, QStringLiteral("No such user"), QJsonArray {});
        return envelope(request, 200, 200, QStringLiteral("OK"),
            QJsonObject { { QStringLiteral("userId"), who }, { QStringLiteral("displayName"), _model.displayName(who) },
                { QStringLiteral("actions"), QJsonArray {} } });
    }
    if (tail == QLatin1String("/apps/security_guard/diagnostics")
        && (request.method == "POST" || request.method == "PUT"))
        return envelope(request, 200, 200, QStringLiteral("OK"), QJsonArray {});
    return envelope(request, 404, 998, QStringLiteral("Invalid query, please check the syntax."), QJsonArray {});
}

// Redeems a one-time token that is tied to a user and a path. The token comes from the URL and the
// path from the query, and the path must equal the stored text exactly, with no normalising of
// slashes.
Reply OcsHandler::openLocalEditor(const Request &request, const QString &token)
{
    const QString path = request.queryItem(QStringLiteral("path"));
    // Held from the lookup to the erase, so two simultaneous requests cannot both redeem one
    // token, and the iterator stays valid in between.
    QMutexLocker locker(&_settings.mutex);
    const auto it = _settings.editLocallyTokens.constFind(token);
    if (it == _settings.editLocallyTokens.cend())
        return envelope(request, 404, 404, QStringLiteral("Token not found"), QJsonArray {});
    // A wrong user or path gets 403 but leaves the token in place, so the rightful request can
    // still succeed afterwards.
    if (it->first != request.user || it->second != path)
        return envelope(request, 403, 403, QStringLiteral("Token does not match"), QJsonArray {});
    _settings.editLocallyTokens.erase(it);
    return envelope(request, 200, 200, QStringLiteral("OK"), QJsonArray {});
}

// Produces the address at which a file opens in an editor. It needs an existing file, not a
// directory, and an editor id that is a key of directEditors; a missing parameter gives 400, and a
// failed check gives 404.
Reply OcsHandler::openDirectEditor(const Request &request) const
{
    const QJsonObject form = request.bodyFields();
    // Parameters may come in the query or in the body. The query wins, and an empty query value
    // counts as absent, so the body is consulted then.
    const auto parameter = [&](const QString &name) {
        const QString fromQuery = request.queryItem(name);
        return fromQuery.isEmpty() ? form.value(name).toString() : fromQuery;
    };
    const QString path = parameter(QStringLiteral("path"));
    const QString editorId = parameter(QStringLiteral("editorId"));
    if (path.isEmpty() || editorId.isEmpty())
        return envelope(request, 400, 400, QStringLiteral("Missing path or editorId"), QJsonArray {});
    QString relative = path;
    // The model is asked with a path relative to the user's root: "//Docs/a.txt" becomes
    // "Docs/a.txt".
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // The file lookup is done before the settings are locked, so the model is not called with that
    // mutex held.
    const auto info = _model.info(request.user, relative);
    QMutexLocker locker(&_settings.mutex);
    // The test for a missing entry must stay first, because the next one dereferences info.
    if (!info || info->isDirectory || !_settings.directEditors.contains(editorId))
        return envelope(request, 404, 404, QStringLiteral("File or editor not found"), QJsonArray {});
    // A configured link is returned unchanged, without editor or file id. Otherwise one is built
    // from the base address; arg() binds tighter than the plus sign, so it fills only the literal,
    // and percent escapes in the base address are not mistaken for placeholders.
    const QString link = !_settings.directEditingLink.isEmpty()
        ? _settings.directEditingLink
        : request.baseUrl.toString() + QStringLiteral("/index.php/apps/files/directEditing/%1?fileId=%2")
                                           .arg(editorId)
                                           .arg(info->fileId);
    return envelope(request, 200, 200, QStringLiteral("OK"), QJsonObject { { QStringLiteral("url"), link } });
}

// Serves and signs a single fixed set of terms. The settings list the users who have not signed,
// so a user absent from that list counts as having signed, and signing twice does no harm.
Reply OcsHandler::termsOfService(const Request &request, const QString &path)
{
    QMutexLocker locker(&_settings.mutex);
    if (path == QLatin1String("/terms") && request.method == "GET") {
        const QJsonObject terms { { QStringLiteral("id"), 1 }, { QStringLiteral("countryCode"), QStringLiteral("--") },
            { QStringLiteral("languageCode"), QStringLiteral("en") },
            { QStringLiteral("body"), QStringLiteral("Be nice.") },
            { QStringLiteral("renderedBody"), QStringLiteral("<p>Be nice.</p>") } };
        return envelope(request, 200, 200, QStringLiteral("OK"),
            QJsonObject { { QStringLiteral("terms"), QJsonArray { terms } },
                { QStringLiteral("languages"), QJsonObject { { QStringLiteral("en"), QStringLiteral("English") } } },
                { QStringLiteral("hasSigned"), !_settings.termsUnsigned.contains(request.user) } });
    }
    if (path == QLatin1String("/sign") && request.method == "POST") {
        // Removing the user is what makes termsBlock() let the file requests through from now on.
        _settings.termsUnsigned.remove(request.user);
        return envelope(request, 200, 200, QStringLiteral("OK"), QJsonArray {});
    }
    return envelope(request, 404, 998, QStringLiteral("Invalid query, please check the syntax."), QJsonArray {});
}

// Gate for the caller to consult before serving a request: a reply means refuse with it, nullopt
// means carry on. Only "/remote.php/" paths are held back, so an unsigned user can still reach the
// OCS calls that show and sign the terms.
std::optional<Reply> OcsHandler::termsBlock(const Request &request) const
{
    if (!request.path.startsWith(QLatin1String("/remote.php/")))
        return std::nullopt;
    QMutexLocker locker(&_settings.mutex);
    if (!_settings.termsUnsigned.contains(request.user))
        return std::nullopt;
    return Reply::error(
        403, "PLA\\TermsOfService\\TermsNotSignedException", QStringLiteral("Terms of service not signed!"));
}

// Returns the configured app list with an ETag, and a bare 304 when the client already holds that
// list.
Reply OcsHandler::navigationApps(const Request &request) const
{
    QMutexLocker locker(&_settings.mutex);
    // Works on a copy, so the lock can be dropped before hashing, and the rewritten links below
    // never reach the stored settings.
    QJsonArray apps = _settings.navigationApps;
    locker.unlock();
    // Asked with "absolute=true" (as clients do), links the seed gives from the server's root come
    // back as whole addresses of this server.
    if (QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(QStringLiteral("absolute")) == QLatin1String("true")) {
        for (auto &&value : apps) {
            QJsonObject app = value.toObject();
            for (const QString key : { QStringLiteral("href"), QStringLiteral("icon") }) {
                const QString link = app.value(key).toString();
                if (link.startsWith(QLatin1Char('/')) && !link.startsWith(QLatin1String("//")))
                    app.insert(key, QString(request.baseUrl.toString() + link));
            }
            // app is a copy of the element, so without this assignment the new links would be
            // lost.
            value = app;
        }
    }
    // Hashed after the links are rewritten, so the absolute and the relative form of a list with
    // root links get different tags. QJsonObject keeps its keys sorted, which makes the compact
    // text, and so the tag, stable for equal content. The quotes are part of the ETag syntax.
    const QByteArray etag = '"'
        + QCryptographicHash::hash(QJsonDocument(apps).toJson(QJsonDocument::Compact), QCryptographicHash::Md5).toHex()
        + '"';
    // Compares the whole header value: a list of tags, a weak "W/" tag or "*" does not match and
    // gets the full answer.
    if (request.header("If-None-Match") == etag) {
        Reply reply;
        reply.status = 304;
        reply.setHeader("ETag", etag);
        return reply;
    }
    Reply reply = envelope(request, 200, 200, QStringLiteral("OK"), apps);
    reply.setHeader("ETag", etag);
    return reply;
}

// Serves avatars under both the DAV and the index.php address. A path of another shape or another
// method gives nullopt, while a matching path with an unknown user or a bad size gives a 404.
std::optional<Reply> OcsHandler::avatar(const Request &request) const
{
    static const QRegularExpression avatarPath(
        QStringLiteral("^/(?:remote\\.php/dav/avatars/([^/]+)/(\\d+)\\.png|index\\.php/avatar/([^/]+)/(\\d+))$"));
    const QRegularExpressionMatch match = avatarPath.match(request.path);
    if (!match.hasMatch() || request.method != "GET")
        return std::nullopt;
    // The pattern has two alternatives with two groups each. A user group cannot match empty text,
    // so an empty group 1 means the second form matched: "/index.php/avatar/alice/64" leaves
    // groups 1 and 2 empty and puts "alice" in 3 and "64" in 4.
    const bool dav = !match.captured(1).isEmpty();
    const QString who = match.captured(dav ? 1 : 3);
    const int size = match.captured(dav ? 2 : 4).toInt();
    // The upper bound limits the memory a request can claim. A number too large for an int makes
    // toInt() return 0, so it is refused here as well.
    if (!_model.hasUser(who) || size < 1 || size > 2048)
        return Reply::error(404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No avatar"));
    Reply reply;
    reply.body = avatarPng(who, size);
    reply.setHeader("Content-Type", "image/png");
    return reply;
}

std::optional<Reply> OcsHandler::preview(const Request &request) const
{
    if (request.path != QLatin1String("/index.php/core/preview") || request.method != "GET")
        return std::nullopt;
    const QUrlQuery query(QString::fromUtf8(request.query));
    // The journal's file id carries the instance suffix after the number.
    const QString fileId = query.queryItemValue(QStringLiteral("fileId"));
    // Counts the leading digits, since toLongLong() would fail on the whole text: "00000042ocabc"
    // has 8 of them and yields id 42. With no digits at all the id becomes 0.
    qsizetype digits = 0;
    while (digits < fileId.size() && fileId.at(digits).isDigit())
        ++digits;
    const auto info = _model.infoById(request.user, fileId.left(digits).toLongLong());
    const int x = query.queryItemValue(QStringLiteral("x")).toInt();
    const int y = query.queryItemValue(QStringLiteral("y")).toInt();
    // A missing or non-numeric x or y parses as 0 and so ends in the 404 too.
    if (!info || x < 1 || y < 1 || x > 2048 || y > 2048) {
        Reply reply;
        reply.status = 404;
        reply.body = "<html><body>Not found</body></html>";
        reply.setHeader("Content-Type", "text/html; charset=utf-8");
        return reply;
    }
    QImage image(x, y, QImage::Format_RGB32);
    // The product is cut to 32 bits and then to the lower 24 for red, green and blue, so
    // neighbouring ids get clearly different colours: id 1 gives 0x3779b1 and id 2 gives 0x6ef362.
    // The same id gives the same colour each time.
    image.fill(QColor::fromRgb(quint32(info->fileId * 2654435761u) & 0xffffff));
    Reply reply;
    // The buffer writes straight into the reply's body, so no copy is needed afterwards.
    QBuffer buffer(&reply.body);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    reply.setHeader("Content-Type", "image/png");
    return reply;
}

namespace {
// State of a user for whom nothing is stored yet. userStatus() also takes the values from here
// when it clears a message, so a changed default changes what clearing does.
QJsonObject defaultUserStatus(const QString &user)
{
    return QJsonObject {
        { QStringLiteral("userId"), user },
        { QStringLiteral("message"), QString() },
        { QStringLiteral("messageId"), QJsonValue::Null },
        { QStringLiteral("messageIsPredefined"), false },
        { QStringLiteral("icon"), QString() },
        { QStringLiteral("clearAt"), QJsonValue::Null },
        { QStringLiteral("status"), QStringLiteral("online") },
        { QStringLiteral("statusIsUserDefined"), false },
    };
}

// The reference to one static array matters: userStatus() calls this separately for begin() and
// end(), and iterators from two temporary arrays could not be compared. The clearAt entries are
// relative rules, such as a period of 3600 seconds, which the server hands out but does not
// evaluate.
const QJsonArray &predefinedStatuses()
{
    static const QJsonArray statuses {
        QJsonObject { { QStringLiteral("id"), QStringLiteral("meeting") },
            { QStringLiteral("icon"), QStringLiteral("\U0001F4C5") },
            { QStringLiteral("message"), QStringLiteral("In a meeting") },
            { QStringLiteral("clearAt"),
                QJsonObject {
                    { QStringLiteral("type"), QStringLiteral("period") }, { QStringLiteral("time"), 3600 } } } },
        QJsonObject { { QStringLiteral("id"), QStringLiteral("commuting") },
            { QStringLiteral("icon"), QStringLiteral("\U0001F68C") },
            { QStringLiteral("message"), QStringLiteral("Commuting") },
            { QStringLiteral("clearAt"),
                QJsonObject {
                    { QStringLiteral("type"), QStringLiteral("period") }, { QStringLiteral("time"), 1800 } } } },
        QJsonObject { { QStringLiteral("id"), QStringLiteral("out-today") },
            { QStringLiteral("icon"), QStringLiteral("\U0001F3E0") },
            { QStringLiteral("message"), QStringLiteral("Out for the day") },
            { QStringLiteral("clearAt"),
                QJsonObject { { QStringLiteral("type"), QStringLiteral("end-of") },
                    { QStringLiteral("time"), QStringLiteral("day") } } } },
    };
    return statuses;
}

// Brings the clearAt of a request to a number or null. 1700000000 and "1700000000" both give the
// number; null, an absent field and an empty string give null, meaning no expiry. Text that is not
// a number gives 0, not null.
QJsonValue clearAtValue(const QJsonValue &value)
{
    if (value.isDouble())
        return value.toInteger();
    if (value.isString() && !value.toString().isEmpty())
        return value.toString().toLongLong();
    return QJsonValue::Null;
}
} // namespace

// Reads or changes the status of the requesting user. Each branch edits a local copy, and only the
// end of the method stores it, so a rejected request returns early and leaves the stored status
// untouched.
Reply OcsHandler::userStatus(const Request &request, const QString &path)
{
    if (path == QLatin1String("/predefined_statuses") && request.method == "GET")
        return envelope(request, 200, 200, QStringLiteral("OK"), predefinedStatuses());
    // Held from reading the status to writing it back, so that two parallel changes for one user
    // cannot overwrite each other.
    QMutexLocker locker(&_settings.mutex);
    QJsonObject current = _settings.userStatus.value(request.user, defaultUserStatus(request.user));
    const QJsonObject body = request.bodyFields();
    if (path == QLatin1String("/user_status") && request.method == "GET") {
        // Nothing: answer the current status below.
    } else if (path == QLatin1String("/user_status/status") && request.method == "PUT") {
        const QString status = body.value(QStringLiteral("statusType")).toString();
        static const QStringList known { QStringLiteral("online"), QStringLiteral("dnd"), QStringLiteral("away"),
            QStringLiteral("offline"), QStringLiteral("invisible") };
        if (!known.contains(status))
            return envelope(
                request, 400, 400, QStringLiteral("Status-type \"%1\" is not supported").arg(status), QJsonArray {});
        current.insert(QStringLiteral("status"), status);
        // Only the status fields change here, and the message branches leave them alone, so status
        // and message can be set independently in any order.
        current.insert(QStringLiteral("statusIsUserDefined"), true);
    } else if (path == QLatin1String("/user_status/message/predefined") && request.method == "PUT") {
        const QString id = body.value(QStringLiteral("messageId")).toString();
        const auto it = std::find_if(predefinedStatuses().begin(), predefinedStatuses().end(),
            [&](const QJsonValue &v) { return v.toObject().value(QStringLiteral("id")).toString() == id; });
        if (it == predefinedStatuses().end())
            return envelope(
                request, 400, 400, QStringLiteral("Message-Id \"%1\" is not supported").arg(id), QJsonArray {});
        current.insert(QStringLiteral("messageId"), id);
        // Text and icon come from the predefined entry, but the expiry is the one in the request:
        // the client has to turn the entry's relative rule into a value itself, and leaving it out
        // means no expiry.
        current.insert(QStringLiteral("message"), it->toObject().value(QStringLiteral("message")));
        current.insert(QStringLiteral("icon"), it->toObject().value(QStringLiteral("icon")));
        current.insert(QStringLiteral("messageIsPredefined"), true);
        current.insert(QStringLiteral("clearAt"), clearAtValue(body.value(QStringLiteral("clearAt"))));
    } else if (path == QLatin1String("/user_status/message/custom") && request.method == "PUT") {
        current.insert(QStringLiteral("messageId"), QJsonValue::Null);
        current.insert(QStringLiteral("message"), body.value(QStringLiteral("message")).toString());
        current.insert(QStringLiteral("icon"), body.value(QStringLiteral("statusIcon")).toString());
        current.insert(QStringLiteral("messageIsPredefined"), false);
        current.insert(QStringLiteral("clearAt"), clearAtValue(body.value(QStringLiteral("clearAt"))));
    } else if (path == QLatin1String("/user_status/message") && request.method == "DELETE") {
        // Only the five message fields go back to their defaults. Replacing the whole object would
        // also lose a status the user had chosen.
        const QJsonObject cleared = defaultUserStatus(request.user);
        for (const char *key : { "message", "messageId", "messageIsPredefined", "icon", "clearAt" })
            current.insert(QLatin1String(key), cleared.value(QLatin1String(key)));
    } else {
        return envelope(request, 404, 998, QStringLiteral("Unknown user status request"), QJsonArray {});
    }
    // A plain GET comes through here too, so the first read stores the default status for that
    // user.
    _settings.userStatus.insert(request.user, current);
    // The reply uses the local copy, so the mutex is not needed while it is serialised.
    locker.unlock();
    return envelope(request, 200, 200, QStringLiteral("OK"), current);
}

std::optional<Reply> OcsHandler::webPage(const Request &request)
{
    // The web interface: its root sends a browser on to the login page, which needs no login.
    if (request.method != "GET")
        return std::nullopt;
    if (request.path == QLatin1String("/")) {
        Reply reply;
        reply.status = 302;
        reply.setHeader("Location", request.baseUrl.toString().toUtf8() + "/index.php/login");
        return reply;
    }
    if (request.path == QLatin1String("/index.php/login")) {
        Reply reply;
        reply.body = "<!DOCTYPE html><html><head><title>Corvath</title></head><body>Log in</body></html>";
        reply.setHeader("Content-Type", "text/html; charset=UTF-8");
        return reply;
    }
    return std::nullopt;
}

Reply OcsHandler::status() const
{
    QMutexLocker locker(&_settings.mutex);
    QJsonObject document {
        { QStringLiteral("installed"), true },
        { QStringLiteral("maintenance"), _settings.maintenance },
        { QStringLiteral("needsDbUpgrade"), false },
        { QStringLiteral("version"), QString(_settings.version + QStringLiteral(".0")) },
        { QStringLiteral("versionstring"), _settings.version },
        { QStringLiteral("edition"), QString() },
        { QStringLiteral("productname"), QStringLiteral("Corvath") },
        { QStringLiteral("extendedSupport"), false },
    };
    Reply reply = Reply::json(200, document);
    return reply;
}

// Wraps data with its meta block and fits both codes to the API version in the path, so callers
// always pass the v2 values. An unknown query, passed as 404 and 998, leaves v2 with HTTP 404 but
// v1 with HTTP 200, where only the statuscode 998 shows the failure. It uses nothing but its
// arguments, so callers may hold the settings mutex.
Reply OcsHandler::envelope(
    const Request &request, int httpStatus, int ocsStatus, const QString &message, const QJsonValue &data)
{
    const bool v1 = request.path.startsWith(QLatin1String("/ocs/v1.php/"));
    // The first API version reports success as 100 and keeps HTTP 200 for OCS failures.
    if (v1 && ocsStatus == 200)
        ocsStatus = 100;
    if (v1)
        httpStatus = 200;
    const QJsonObject meta {
        { QStringLiteral("status"),
            ocsStatus == 100 || ocsStatus == 200 ? QStringLiteral("ok") : QStringLiteral("failure") },
        { QStringLiteral("statuscode"), ocsStatus },
        { QStringLiteral("message"), message },
    };
    const QJsonObject ocs { { QStringLiteral("ocs"),
        QJsonObject { { QStringLiteral("meta"), meta }, { QStringLiteral("data"), data } } } };
    // XML is the default; JSON has to be asked for, either with format=json or through the Accept
    // header.
    const bool json = request.queryItem(QStringLiteral("format")) == QLatin1String("json")
        || request.header("Accept").contains("application/json");
    if (json)
        return Reply::json(httpStatus, ocs);
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(QStringLiteral("ocs"));
    writeXmlValue(writer, QStringLiteral("meta"), meta);
    writeXmlValue(writer, QStringLiteral("data"), data);
    writer.writeEndElement();
    // Clients recognise the XML form by this exact declaration.
    Reply reply = Reply::xml(httpStatus, "<?xml version=\"1.0\"?>\n" + xml);
    reply.setHeader("Content-Type", "text/xml; charset=UTF-8");
    return reply;
}

// Builds on the configured capabilities and overlays what must match the other settings: the
// version and the direct editing entry. It locks the settings itself, so the caller must not hold
// the mutex.
Reply OcsHandler::capabilities(const Request &request) const
{
    QMutexLocker locker(&_settings.mutex);
    // toObject() returns copies, so each changed level has to be put back into its parent, from
    // the inside out: status into core, then core into caps. Other configured entries at each
    // level are kept.
    QJsonObject caps = _settings.capabilities;
    QJsonObject core = caps.value(QStringLiteral("core")).toObject();
    QJsonObject coreStatus = core.value(QStringLiteral("status")).toObject();
    coreStatus.insert(QStringLiteral("version"), QString(_settings.version + QStringLiteral(".0")));
    coreStatus.insert(QStringLiteral("versionstring"), _settings.version);
    core.insert(QStringLiteral("status"), coreStatus);
    caps.insert(QStringLiteral("core"), core);
    // Direct editing is announced only when there are editors to offer. Its etag is a hash of the
    // editor list, so it changes when the list does, and the address points to v2 even if the
    // capabilities were requested through v1.
    if (!_settings.directEditors.isEmpty()) {
        QJsonObject files = caps.value(QStringLiteral("files")).toObject();
        const QByteArray editors = QJsonDocument(_settings.directEditors).toJson(QJsonDocument::Compact);
        files.insert(QStringLiteral("directEditing"),
            QJsonObject { { QStringLiteral("url"),
                              QString(request.baseUrl.toString() + QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing")) },
                { QStringLiteral("etag"),
                    QString::fromLatin1(QCryptographicHash::hash(editors, QCryptographicHash::Md5).toHex()) } });
        caps.insert(QStringLiteral("files"), files);
    }
    const QJsonObject data {
        { QStringLiteral("version"), versionObject(_settings.version) },
        { QStringLiteral("capabilities"), caps },
    };
    locker.unlock();
    return envelope(request, 200, 200, QStringLiteral("OK"), data);
}

// Describes the requesting account, with the same name under both spellings of the display name
// key.
Reply OcsHandler::user(const Request &request) const
{
    const auto [used, quota] = _model.quota(request.user);
    // A negative quota means no limit. With a quota of 1000 and 250 used, free is 750 and relative
    // is 25; with 1200 used, free stops at 0 while relative goes on to 120. A quota of 0 skips the
    // division below and reports 0 percent.
    const qint64 free = quota >= 0 ? qMax<qint64>(0, quota - used) : ServerModel::UnlimitedQuota;
    const QString name = _model.displayName(request.user);
    const QJsonObject data {
        { QStringLiteral("enabled"), true },
        { QStringLiteral("id"), request.user },
        { QStringLiteral("display-name"), name },
        { QStringLiteral("displayname"), name },
        { QStringLiteral("email"), QJsonValue::Null },
        { QStringLiteral("groups"), QJsonArray {} },
        { QStringLiteral("language"), QStringLiteral("en") },
        { QStringLiteral("quota"),
            QJsonObject {
                { QStringLiteral("free"), double(free) },
                { QStringLiteral("used"), double(used) },
                { QStringLiteral("total"), double(quota >= 0 ? quota : used + free) },
                { QStringLiteral("relative"), quota > 0 ? double(used) * 100.0 / double(quota) : 0.0 },
                { QStringLiteral("quota"), double(quota) },
            } },
    };
    return envelope(request, 200, 200, QStringLiteral("OK"), data);
}

} // namespace TLN::TestServer
