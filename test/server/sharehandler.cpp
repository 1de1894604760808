/*
 * Answers share, sharee and activity requests of the OCS API out of lists held in memory, and
 * tells other code which permissions, share types and tags an item has. seed() fills the lists,
 * handle() picks a handler by path and method, and record() turns a stored share into the JSON a
 * given viewer sees. Shares are kept under the file owner's name and path: resolve() translates a
 * user's path into that form and pathFor() translates it back. One mutex guards the lists; the
 * public entry points that use them take it, and the private helpers rely on it being held. The
 * settings mutex is taken inside it, for short reads of the capabilities.
 */
#include "sharehandler.h"

#include "ocshandler.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace TLN::TestServer {

namespace {
// These paths start after the OCS prefix, which handle() cuts off before comparing.
const QString SharesPath = QStringLiteral("/apps/files_sharing/api/v1/shares");
const QString ShareesPath = QStringLiteral("/apps/files_sharing/api/v1/sharees");
const QString ActivityPath = QStringLiteral("/apps/activity/api/v2/activity/filter");
// Permissions are a bit set: 31 is 1 + 2 + 4 + 8 + 16. The three bits below have names because the
// code tests or masks them one at a time.
constexpr int All = 31;
constexpr int Create = 4;
constexpr int Delete = 8;
constexpr int Reshare = 16;

// Gives paths one spelling, so that they can be compared as strings and used as map keys: "A/b/"
// becomes "/A/b", and both "" and "/" become "/".
QString absolute(const QString &path)
{
    QString p = path;
    while (p.endsWith(QLatin1Char('/')) && p.size() > 1)
        p.chop(1);
    return p.startsWith(QLatin1Char('/')) ? p : QLatin1Char('/') + p;
}

/// Whether `outer` holds `inner` by whole segments.
bool holds(const QString &outer, const QString &inner)
{
    // The added slash keeps "/A" from holding "/AB" while it still holds "/A/b". The root needs
    // its own test, because "/" plus a slash would be "//", which no normalised path starts with.
    return inner == outer || outer == QLatin1String("/") || inner.startsWith(outer + QLatin1Char('/'));
}

QString randomToken(int length)
{
    // The alphabet leaves out l, I, O, 0 and 1, which are easily mistaken for one another. The
    // size is reduced by one below so that the string's closing NUL is never drawn.
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString token;
    for (int i = 0; i < length; ++i)
        token.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]));
    return token;
}

// setPassword() and checkSharePassword() both hash through here; a change to the order of salt and
// password or to the encoding has to reach both sides together.
QByteArray hashPassword(const QByteArray &salt, const QString &password)
{
    return QCryptographicHash::hash(QByteArray(salt + password.toUtf8()), QCryptographicHash::Sha256);
}

// Errors pass no data and so carry an empty array. The status goes into the envelope and the HTTP
// answer alike, except that 100 is sent as HTTP 200.
Reply ocs(const Request &request, int status, const QString &message, const QJsonValue &data = QJsonArray())
{
    // OCS version 2 reports its status as the HTTP status too.
    const int http = status == 100 ? 200 : status;
    return OcsHandler::envelope(request, http, status == 100 ? 100 : status, message, data);
}

// Walks down nested objects. A missing key, or a value that is not an object, gives an empty
// object, and the walk goes on from there, so callers read false or 0 for a setting that is
// absent.
QJsonObject valueAt(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    QJsonObject current = object;
    for (const char *key : keys)
        current = current.value(QLatin1String(key)).toObject();
    return current;
}

bool containsText(const QString &haystack, const QString &needle)
{
    return haystack.contains(needle, Qt::CaseInsensitive);
}
} // namespace

ShareHandler::ShareHandler(ServerModel &model, ServerSettings &settings)
    : _model(model)
    , _settings(settings)
{ }

// An empty result means the request is not for this handler. A wrong method on the sharee or
// activity path ends that way too, whereas on the shares path it is answered with 405.
std::optional<Reply> ShareHandler::handle(const Request &request)
{
    if (!OcsHandler::isOcsPath(request.path))
        return std::nullopt;
    // 11 is the length of "/ocs/v2.php", so "/ocs/v2.php/apps/..." leaves "/apps/...".
    const QString tail = request.path.mid(11);
    // Held until the answer is built, so the handlers below can keep iterators and references into
    // the lists without locking again.
    QMutexLocker locker(&_mutex);
    if (tail == SharesPath || tail.startsWith(SharesPath + QLatin1Char('/')))
        return shareRequest(request, tail.mid(SharesPath.size()));
    if (tail == ShareesPath && request.method == "GET")
        return sharees(request);
    if (tail == ActivityPath && request.method == "GET")
        return activities(request);
    return std::nullopt;
}

Reply ShareHandler::shareRequest(const Request &request, const QString &tail)
{
    // An empty tail or a lone slash addresses the whole collection; "/12" addresses the share with
    // id "12". The id stays a string and is compared as one, so malformed ids simply match
    // nothing.
    if (tail.isEmpty() || tail == QLatin1String("/")) {
        if (request.method == "GET")
            return list(request);
        if (request.method == "POST")
            return create(request);
    } else {
        const QString id = tail.mid(1);
        if (request.method == "PUT")
            return update(request, id);
        if (request.method == "DELETE")
            return remove(request, id);
    }
    return ocs(request, 405, QStringLiteral("Method not allowed"));
}

QJsonObject ShareHandler::sharingCapabilities() const
{
    // The copy is made under the lock; callers then read it freely, even if the settings change
    // meanwhile. The lock is gone on return, which lets checkPassword() take the same mutex
    // afterwards.
    QMutexLocker locker(&_settings.mutex);
    return _settings.capabilities.value(QLatin1String("files_sharing")).toObject();
}

// Only user shares (type 0) and group shares (type 1) can have a local recipient. For a group,
// membership is looked up at each call, and an unknown group has no members.
bool ShareHandler::isRecipient(const QString &user, const StoredShare &share) const
{
    if (share.type == 0)
        return share.shareWith == user;
    if (share.type == 1) {
        for (const Named &group : _groups) {
            if (group.id == share.shareWith)
                return group.members.contains(user);
        }
    }
    return false;
}

// Finds whose file a user's path really is. Incoming shares are tried before the user's own tree,
// and the first one that covers the path wins.
std::optional<ShareHandler::Item> ShareHandler::resolve(const QString &user, const QString &path) const
{
    const QString wanted = absolute(path);
    for (const StoredShare &share : _shares) {
        // An empty target means the share is not mounted in anyone's tree. create() leaves it
        // empty; shares loaded by seed() have one.
        if (share.target.isEmpty() || !isRecipient(user, share) || !holds(share.target, wanted))
            continue;
        Item item;
        item.fileOwner = share.fileOwner;
        // The part below the mount point is carried over to the owner's path: with "/Docs" mounted
        // at "/Shared", "/Shared/a.txt" becomes "/Docs" + "/a.txt".
        item.ownerPath = share.ownerPath + wanted.mid(share.target.size());
        item.cap = share.permissions;
        item.viaIncoming = true;
        // The model wants paths without the leading slash, hence mid(1). If it has no such node
        // the path still resolves, and counts as a folder only at the mount point of a folder
        // share.
        const auto info = _model.info(user, wanted.mid(1));
        item.isFolder = info ? info->isDirectory : (wanted == share.target && share.isFolder);
        return item;
    }
    // Outside incoming shares the node has to exist in the user's own tree. cap is left alone
    // here, since it is meaningful only together with viaIncoming.
    const auto info = _model.info(user, wanted.mid(1));
    if (!info)
        return std::nullopt;
    Item item;
    item.fileOwner = user;
    item.ownerPath = wanted;
    item.isFolder = info->isDirectory;
    return item;
}

// The reverse of resolve(): with the owner's "/Docs" mounted at "/Shared", "/Docs/a.txt" is shown
// as "/Shared/a.txt". If no incoming share covers the item, the owner's path is used as it is.
QString ShareHandler::pathFor(const QString &user, const StoredShare &share) const
{
    if (user == share.fileOwner)
        return share.ownerPath;
    for (const StoredShare &incoming : _shares) {
        if (!incoming.target.isEmpty() && incoming.fileOwner == share.fileOwner && isRecipient(user, incoming)
            && holds(incoming.ownerPath, share.ownerPath))
            return incoming.target + share.ownerPath.mid(incoming.ownerPath.size());
    }
    return share.ownerPath;
}

// The same share gives different records for different viewers, because the path depends on who
// looks. From the request only the base URL is used, for a link's address.
QJsonObject ShareHandler::record(const Request &request, const StoredShare &share, const QString &viewer) const
{
    const bool passwordSet = !share.passwordHash.isEmpty();
    // A direct recipient sees the share's own mount point; everyone else, such as the owner or a
    // resharer, sees the item where it lies in their tree.
    const QString path = !share.target.isEmpty() && isRecipient(viewer, share) ? share.target : pathFor(viewer, share);
    QJsonObject record {
        { QStringLiteral("id"), share.id },
        { QStringLiteral("share_type"), share.type },
        { QStringLiteral("uid_owner"), share.owner },
        { QStringLiteral("displayname_owner"), _model.displayName(share.owner) },
        { QStringLiteral("uid_file_owner"), share.fileOwner },
        { QStringLiteral("displayname_file_owner"), _model.displayName(share.fileOwner) },
        { QStringLiteral("path"), path },
        { QStringLiteral("file_target"), path },
        { QStringLiteral("item_type"), share.isFolder ? QStringLiteral("folder") : QStringLiteral("file") },
        { QStringLiteral("permissions"), share.permissions },
        { QStringLiteral("expiration"),
            share.expiration.isValid() ? QJsonValue(share.expiration.toString(QStringLiteral("yyyy-MM-dd 00:00:00")))
                                       : QJsonValue() },
        { QStringLiteral("note"), share.note },
        { QStringLiteral("label"), share.label },
        { QStringLiteral("hide_download"), share.hideDownload ? 1 : 0 },
        { QStringLiteral("mail_send"), 0 },
    };
    if (share.type == 3) {
        // A link's "share_with" is a string exactly when a password protects it; the password
        // itself never leaves the server.
        record.insert(QStringLiteral("share_with"), passwordSet ? QJsonValue(QString()) : QJsonValue());
        record.insert(QStringLiteral("token"), share.token);
        record.insert(QStringLiteral("name"), share.name);
        record.insert(QStringLiteral("url"), QString(request.baseUrl.toString() + QStringLiteral("/index.php/s/") + share.token));
    } else {
        record.insert(QStringLiteral("share_with"), share.shareWith);
        record.insert(QStringLiteral("share_with_displayname"), share.shareWithDisplayName);
        record.insert(QStringLiteral("password"), passwordSet ? QStringLiteral("(set)") : QString());
    }
    return record;
}

Reply ShareHandler::list(const Request &request)
{
    const QString path = request.queryItem(QStringLiteral("path"));
    QJsonArray records;
    // Incoming shares are filtered by coverage: a path below a share's target finds that share
    // too, and no path lists them all.
    if (request.queryItem(QStringLiteral("shared_with_me")) == QLatin1String("true")) {
        for (const StoredShare &share : std::as_const(_shares)) {
            if (isRecipient(request.user, share) && !share.target.isEmpty()
                && (path.isEmpty() || holds(share.target, absolute(path))))
                records.append(record(request, share, request.user));
        }
        return ocs(request, 200, QStringLiteral("OK"), records);
    }
    const auto item = resolve(request.user, path);
    if (!item)
        return ocs(request, 404, QStringLiteral("Wrong path, file/folder does not exist"));
    // Here only shares of exactly this item count, not those of its parents or children. Comparing
    // in the owner's terms makes the match work when the user reaches the item through an incoming
    // share.
    for (const StoredShare &share : std::as_const(_shares)) {
        if (share.fileOwner == item->fileOwner && share.ownerPath == item->ownerPath)
            records.append(record(request, share, request.user));
    }
    return ocs(request, 200, QStringLiteral("OK"), records);
}

// An empty result means the password is acceptable. Enforcement concerns only link (3) and mail
// (4) shares, but the minimum length applies to a password on a share of any type.
std::optional<Reply> ShareHandler::checkPassword(
    const Request &request, const StoredShare &share, const QString &password) const
{
    const QJsonObject sharing = sharingCapabilities();
    const bool enforced = (share.type == 3 && valueAt(sharing, { "public", "password" }).value(QLatin1String("enforced")).toBool())
        || (share.type == 4 && valueAt(sharing, { "sharebymail", "password" }).value(QLatin1String("enforced")).toBool());
    if (password.isEmpty()) {
        if (enforced)
            return ocs(request, 403, QStringLiteral("Passwords are enforced for link and mail shares"));
        return std::nullopt;
    }
    // Locked only now, as sharingCapabilities() above takes the same mutex itself. With no
    // password policy the minimum is 0 and any password passes.
    QMutexLocker locker(&_settings.mutex);
    const int minimum = valueAt(_settings.capabilities, { "password_policy" }).value(QLatin1String("minLength")).toInt();
    locker.unlock();
    if (password.size() < minimum)
        return ocs(request, 400, QStringLiteral("Password needs to be at least %1 characters long").arg(minimum));
    return std::nullopt;
}

// Writes *date only when the value is accepted. An empty value clears the date, unless the rule
// for this share type enforces one.
std::optional<Reply> ShareHandler::checkExpiry(
    const Request &request, const StoredShare &share, const QString &value, QDate *date) const
{
    const QJsonObject pub = sharingCapabilities().value(QLatin1String("public")).toObject();
    const char *key = "expire_date_internal";
    if (share.type == 3 || share.type == 4)
        key = "expire_date";
    else if (share.type == 6)
        key = "expire_date_remote";
    const QJsonObject rule = pub.value(QLatin1String(key)).toObject();
    const bool enforced = rule.value(QLatin1String("enforced")).toBool();
    // With 7 days and today the 10th, the 17th is the last date accepted. The limit counts only
    // when the rule is enforced; otherwise any date from today on will do.
    const QDate latest = QDate::currentDate().addDays(rule.value(QLatin1String("days")).toInt());
    if (value.isEmpty()) {
        if (enforced)
            return ocs(request, 400, QStringLiteral("Expiration date is enforced"));
        *date = QDate();
        return std::nullopt;
    }
    // Only the first ten characters are read, so a date in the form record() writes, "2030-01-31
    // 00:00:00", can be sent back unchanged.
    QDate parsed = QDate::fromString(value.left(10), QStringLiteral("yyyy-MM-dd"));
    if (!parsed.isValid())
        return ocs(request, 400, QStringLiteral("Invalid date, date format must be YYYY-MM-DD"));
    if (parsed < QDate::currentDate())
        return ocs(request, 400, QStringLiteral("Expiration date is in the past"));
    if (enforced && parsed > latest)
        return ocs(request, 400,
            QStringLiteral("Cannot set expiration date more than %1 days in the future")
                .arg(rule.value(QLatin1String("days")).toInt()));
    *date = parsed;
    return std::nullopt;
}

void ShareHandler::setPassword(StoredShare &share, const QString &password)
{
    // An empty hash is what marks a share as having no password; record() and checkSharePassword()
    // rely on that.
    if (password.isEmpty()) {
        share.passwordSalt.clear();
        share.passwordHash.clear();
        return;
    }
    // Each new password gets a fresh salt, so the same password set twice gives different hashes.
    share.passwordSalt = randomToken(16).toLatin1();
    share.passwordHash = hashPassword(share.passwordSalt, password);
}

// Builds the share in a local copy and stores it only after the last check, so a refused request
// leaves no share behind and uses up no id.
Reply ShareHandler::create(const Request &request)
{
    const QJsonObject fields = request.bodyFields();
    // Going through QVariant accepts numbers and strings alike: 3 and "3" both give "3". A missing
    // field gives an empty string.
    const auto text = [&fields](const char *key) { return fields.value(QLatin1String(key)).toVariant().toString(); };
    const auto item = resolve(request.user, text("path"));
    if (!item)
        return ocs(request, 404, QStringLiteral("Wrong path, file/folder does not exist"));

    StoredShare share;
    bool typeOk = false;
    share.type = text("shareType").toInt(&typeOk);
    share.owner = request.user;
    share.fileOwner = item->fileOwner;
    share.ownerPath = item->ownerPath;
    share.isFolder = item->isFolder;
    share.shareWith = text("shareWith");

    if (item->viaIncoming) {
        // Passing on a received item takes both the server's resharing setting and the Reshare bit
        // in what was granted: 17 (1 + 16) may be reshared, 15 may not.
        const bool resharing = sharingCapabilities().value(QLatin1String("resharing")).toBool();
        if (!resharing || !(item->cap & Reshare))
            return ocs(request, 403, QStringLiteral("Cannot increase permissions of %1").arg(text("path")));
    }

    const QJsonObject sharing = sharingCapabilities();
    int permissions = sharing.value(QLatin1String("default_permissions")).toInt(All);
    // A failed conversion leaves type 0, which would pass for a user share; -1 sends it to the
    // default branch instead.
    switch (typeOk ? share.type : -1) {
    case 0:
        if (!_model.hasUser(share.shareWith) || share.shareWith == request.user)
            return ocs(request, 404, QStringLiteral("Please specify a valid user"));
        share.shareWithDisplayName = _model.displayName(share.shareWith);
        break;
    case 1:
    case 7:
    case 10: {
        const QList<Named> &names = share.type == 1 ? _groups : share.type == 7 ? _teams : _rooms;
        const auto it = std::find_if(names.cbegin(), names.cend(), [&](const Named &n) { return n.id == share.shareWith; });
        if (it == names.cend())
            return ocs(request, 404, QStringLiteral("Please specify a valid recipient"));
        share.shareWithDisplayName = it->displayName;
        break;
    }
    case 4:
        if (!share.shareWith.contains(QLatin1Char('@')))
            return ocs(request, 400, QStringLiteral("Please specify a valid e-mail address"));
        share.shareWithDisplayName = share.shareWith;
        break;
    case 6: {
        // One "@" with no slash or space on either side. The captured part is the host, and naming
        // this server's own host is refused.
        static const QRegularExpression federated(QStringLiteral("^[^@/\\s]+@([^@/\\s]+)$"));
        const auto match = federated.match(share.shareWith);
        if (!match.hasMatch() || match.captured(1) == request.baseUrl.host())
            return ocs(request, 400, QStringLiteral("Please specify a valid federated user"));
        share.shareWithDisplayName = share.shareWith;
        break;
    }
    // Links ignore the default permissions and are read-only (1). The one explicit value accepted
    // is 4, create only, and only for a folder.
    case 3:
        share.shareWith.clear();
        share.token = randomToken(15);
        share.name = text("name");
        permissions = 1;
        if (fields.contains(QLatin1String("permissions"))) {
            if (text("permissions").toInt() != Create || !item->isFolder)
                return ocs(request, 400, QStringLiteral("A file drop needs a folder"));
            permissions = Create;
        }
        break;
    default:
        return ocs(request, 400, QStringLiteral("Unknown share type"));
    }
    if (share.type != 3 && fields.contains(QLatin1String("permissions")))
        permissions = text("permissions").toInt();
    // A single file has nothing to create or delete inside it, so 31 becomes 19.
    if (!share.isFolder)
        permissions &= ~(Create | Delete);
    // A reshare cannot give more than its owner received: 19 under a cap of 17 becomes 17. Extra
    // bits are dropped silently here, while update() refuses them.
    if (item->viaIncoming)
        permissions &= item->cap;
    share.permissions = permissions;

    const QString password = text("password");
    if (auto refused = checkPassword(request, share, password))
        return *refused;
    setPassword(share, password);

    // An enforced expiry applies to a new share that names none.
    QString expiry = text("expireDate");
    const QJsonObject pub = sharing.value(QLatin1String("public")).toObject();
    const char *key = share.type == 3 || share.type == 4 ? "expire_date" : share.type == 6 ? "expire_date_remote" : "expire_date_internal";
    const QJsonObject rule = pub.value(QLatin1String(key)).toObject();
    // Filled in before the check, because checkExpiry() refuses an empty date when one is
    // enforced. The date chosen is the latest that the rule allows.
    if (expiry.isEmpty() && rule.value(QLatin1String("enforced")).toBool())
        expiry = QDate::currentDate().addDays(rule.value(QLatin1String("days")).toInt()).toString(QStringLiteral("yyyy-MM-dd"));
    if (auto refused = checkExpiry(request, share, expiry, &share.expiration))
        return *refused;
    share.note = text("note");
    share.label = text("label");

    share.id = QString::number(_nextId++);
    _shares.append(share);
    return ocs(request, 200, QStringLiteral("OK"), record(request, share, request.user));
}

// Changes one property per request. A share that belongs to someone else is answered like one that
// does not exist, so the caller cannot tell the two apart.
Reply ShareHandler::update(const Request &request, const QString &id)
{
    const auto it = std::find_if(_shares.begin(), _shares.end(), [&](const StoredShare &s) { return s.id == id; });
    if (it == _shares.end() || (it->owner != request.user && it->fileOwner != request.user))
        return ocs(request, 404, QStringLiteral("Wrong share ID, share does not exist"));
    const QJsonObject fields = request.bodyFields();
    // This also guarantees that begin() below points at a field.
    if (fields.size() != 1)
        return ocs(request, 400, QStringLiteral("Wrong or no update parameter given"));
    const QString name = fields.begin().key();
    const QString value = fields.begin().value().toVariant().toString();
    // Edits go to a copy that is written back at the end, so a refusal in any branch leaves the
    // stored share as it was.
    StoredShare changed = *it;
    if (name == QLatin1String("permissions")) {
        bool ok = false;
        int permissions = value.toInt(&ok);
        if (!ok || permissions <= 0 || permissions > All)
            return ocs(request, 400, QStringLiteral("Invalid permissions"));
        if (!changed.isFolder)
            permissions &= ~(Create | Delete);
        // Different owners mean this is a reshare. The cap is looked up through the resharer's
        // view, even when the file's owner makes the change: 19 asked under a cap of 17 leaves bit
        // 2 over and is refused.
        if (changed.owner != changed.fileOwner) {
            const auto item = resolve(changed.owner, pathFor(changed.owner, changed));
            if (item && item->viaIncoming && (permissions & ~item->cap))
                return ocs(request, 403, QStringLiteral("Cannot increase permissions"));
        }
        changed.permissions = permissions;
    } else if (name == QLatin1String("password")) {
        // An empty value removes the password, unless one is enforced for this share type.
        if (auto refused = checkPassword(request, changed, value))
            return *refused;
        setPassword(changed, value);
    } else if (name == QLatin1String("expireDate")) {
        if (auto refused = checkExpiry(request, changed, value, &changed.expiration))
            return *refused;
    } else if (name == QLatin1String("note")) {
        changed.note = value;
    } else if (name == QLatin1String("label")) {
        changed.label = value;
    } else if (name == QLatin1String("name")) {
        changed.name = value;
    } else if (name == QLatin1String("hideDownload")) {
        // JSON true arrives here as "true" as well; any other value, "1" included, turns the
        // setting off.
        changed.hideDownload = value == QLatin1String("true");
    } else {
        return ocs(request, 400, QStringLiteral("Wrong or no update parameter given"));
    }
    *it = changed;
    return ocs(request, 200, QStringLiteral("OK"), record(request, changed, request.user));
}

Reply ShareHandler::remove(const Request &request, const QString &id)
{
    const auto it = std::find_if(_shares.begin(), _shares.end(), [&](const StoredShare &s) { return s.id == id; });
    if (it == _shares.end())
        return ocs(request, 404, QStringLiteral("Wrong share ID, share does not exist"));
    // Both the person who shared and the file's owner may delete; a mere recipient may not. Unlike
    // update(), this tells a foreign share (403) from an unknown one (404).
    if (it->owner != request.user && it->fileOwner != request.user)
        return ocs(request, 403, QStringLiteral("Could not delete share"));
    _shares.erase(it);
    return ocs(request, 200, QStringLiteral("OK"));
}

Reply ShareHandler::sharees(const Request &request)
{
    const QString search = request.queryItem(QStringLiteral("search"));
    const bool lookup = request.queryItem(QStringLiteral("lookup")) == QLatin1String("true");
    QJsonObject found;
    QJsonObject exact;
    const auto add = [&](const char *key, const QString &id, const QString &label, int type) {
        const QJsonObject element { { QStringLiteral("label"), label },
            { QStringLiteral("value"),
                QJsonObject { { QStringLiteral("shareType"), type }, { QStringLiteral("shareWith"), id },
                    { QStringLiteral("shareWithAdditionalInfo"), QString() } } } };
        // A hit whose id or label equals the whole search text, ignoring case, goes to the exact
        // results and not to the others.
        const bool isExact = id.compare(search, Qt::CaseInsensitive) == 0 || label.compare(search, Qt::CaseInsensitive) == 0;
        QJsonObject &target = isExact ? exact : found;
        // A QJsonObject hands out its arrays by value, so the list is taken out, extended and put
        // back. The first hit starts from an empty array.
        QJsonArray list = target.value(QLatin1String(key)).toArray();
        list.append(element);
        target.insert(QLatin1String(key), list);
    };
    // An empty search text would be contained in every name, so it finds nothing instead.
    if (!search.isEmpty()) {
        for (const QString &user : _model.users()) {
            const QString name = _model.displayName(user);
            if (user != request.user && (containsText(user, search) || containsText(name, search)))
                add("users", user, name.isEmpty() ? user : name, 0);
        }
        const auto addNamed = [&](const QList<Named> &names, const char *key, int type) {
            for (const Named &n : names) {
                if (containsText(n.id, search) || containsText(n.displayName, search))
                    add(key, n.id, n.displayName, type);
            }
        };
        addNamed(_groups, "groups", 1);
        addNamed(_teams, "circles", 7);
        addNamed(_rooms, "rooms", 10);
        static const QRegularExpression address(QStringLiteral("^[^@/\\s]+@([^@/\\s]+)$"));
        const auto match = address.match(search);
        // An address-like search text is offered as a recipient itself. Its id equals the search
        // text, so it lands among the exact results.
        if (match.hasMatch()) {
            add("emails", search, search, 4);
            if (match.captured(1) != request.baseUrl.host())
                add("remotes", search, search, 6);
        }
        if (lookup)
            addNamed(_lookup, "lookup", 6);
    }
    // Each key is present in both objects even without hits, so a client can read the lists
    // without testing for them.
    for (const char *key : { "users", "groups", "remotes", "remote_groups", "emails", "circles", "rooms", "lookup" }) {
        if (!found.contains(QLatin1String(key)))
            found.insert(QLatin1String(key), QJsonArray());
        if (!exact.contains(QLatin1String(key)))
            exact.insert(QLatin1String(key), QJsonArray());
    }
    // Inserted after the lists are complete, since this stores a copy and later additions to the
    // exact results would be lost.
    found.insert(QStringLiteral("exact"), exact);
    found.insert(QStringLiteral("lookupEnabled"), lookup);
    return ocs(request, 200, QStringLiteral("OK"), found);
}

Reply ShareHandler::activities(const Request &request)
{
    bool ok = false;
    const qint64 id = request.queryItem(QStringLiteral("object_id")).toLongLong(&ok);
    if (!ok || request.queryItem(QStringLiteral("object_type")) != QLatin1String("files"))
        return ocs(request, 400, QStringLiteral("Invalid filter"));
    QList<QJsonObject> list;
    // An id without activities gives an empty list and still a 200 answer. Entries of other users
    // are skipped.
    for (const QJsonObject &activity : _activities.value(id)) {
        if (activity.value(QLatin1String("user")).toString() == request.user)
            list.append(activity);
    }
    std::stable_sort(list.begin(), list.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(QLatin1String("activity_id")).toInteger() < b.value(QLatin1String("activity_id")).toInteger();
    });
    // Sorting is ascending unless "desc" is asked for; reversing also turns round entries that
    // have the same id.
    if (request.queryItem(QStringLiteral("sort")) == QLatin1String("desc"))
        std::reverse(list.begin(), list.end());
    QJsonArray data;
    for (const QJsonObject &activity : list)
        data.append(activity);
    return ocs(request, 200, QStringLiteral("OK"), data);
}

// An empty result means that the path does not resolve. Otherwise this is the largest permission
// set the user could give away for the item.
std::optional<int> ShareHandler::sharePermissions(const QString &user, const QString &path) const
{
    QMutexLocker locker(&_mutex);
    const auto item = resolve(user, path);
    if (!item)
        return std::nullopt;
    int permissions = All;
    const auto info = _model.info(user, absolute(path).mid(1));
    // A node without "R" in its permission string cannot be shared on. An empty string says
    // nothing and takes nothing away.
    if (info && !info->permissions.isEmpty() && !info->permissions.contains(QLatin1Char('R')))
        permissions &= ~Reshare;
    if (item->viaIncoming)
        permissions &= item->cap;
    // Switching resharing off affects received items only: a cap of 31 becomes 15, while the
    // user's own files keep the Reshare bit.
    if (item->viaIncoming && !sharingCapabilities().value(QLatin1String("resharing")).toBool())
        permissions &= ~Reshare;
    return permissions;
}

QList<int> ShareHandler::shareTypes(const QString &user, const QString &path) const
{
    QMutexLocker locker(&_mutex);
    // Asked for every entry of every listing: without any share there is nothing to look up.
    if (_shares.isEmpty())
        return {};
    const auto item = resolve(user, path);
    QList<int> types;
    if (!item)
        return types;
    for (const StoredShare &share : _shares) {
        // Each type is reported once, however many shares have it, and only for shares the user
        // made or whose file the user owns.
        if (share.fileOwner == item->fileOwner && share.ownerPath == item->ownerPath
            && (share.owner == user || share.fileOwner == user) && !types.contains(share.type))
            types.append(share.type);
    }
    return types;
}

QStringList ShareHandler::tags(const QString &user, const QString &path) const
{
    QMutexLocker locker(&_mutex);
    // The key is the user, a newline and the normalised path, and has to be built just as seed()
    // builds it.
    return _tags.value(user + QLatin1Char('\n') + absolute(path));
}

QList<QJsonObject> ShareHandler::systemTags(const QString &user, const QString &path) const
{
    QMutexLocker locker(&_mutex);
    return _systemTags.value(user + QLatin1Char('\n') + absolute(path));
}

QList<QJsonObject> ShareHandler::shares() const
{
    QMutexLocker locker(&_mutex);
    QList<QJsonObject> records;
    // A blank request will do, as record() takes only the base URL from it; link addresses in
    // these records therefore come without the address of a real request.
    Request request;
    for (const StoredShare &share : _shares)
        records.append(record(request, share, share.owner));
    return records;
}

// A share without a password matches nothing, not even an empty password, and neither does an
// unknown id.
bool ShareHandler::checkSharePassword(const QString &id, const QString &password) const
{
    QMutexLocker locker(&_mutex);
    for (const StoredShare &share : _shares) {
        if (share.id == id)
            return !share.passwordHash.isEmpty() && hashPassword(share.passwordSalt, password) == share.passwordHash;
    }
    return false;
}

// Adds to what is already there and does not clear it. On a bad entry it sets *error and returns
// false; entries read before that one stay. error must be a valid pointer.
bool ShareHandler::seed(const QJsonObject &document, QString *error)
{
    // Held for the whole load, so no request sees the data half filled.
    QMutexLocker locker(&_mutex);
    const auto named = [](const QJsonValue &value) {
        const QJsonObject o = value.toObject();
        Named n { o.value(QLatin1String("id")).toString(), o.value(QLatin1String("displayName")).toString(), {} };
        for (const QJsonValue &member : o.value(QLatin1String("members")).toArray())
            n.members.append(member.toString());
        // Searches and share records show the display name, so an entry without one falls back to
        // its id.
        if (n.displayName.isEmpty())
            n.displayName = n.id;
        return n;
    };
    for (const auto &[key, list] : { std::pair { "groups", &_groups }, std::pair { "teams", &_teams },
             std::pair { "rooms", &_rooms }, std::pair { "lookup", &_lookup } }) {
        for (const QJsonValue &value : document.value(QLatin1String(key)).toArray()) {
            const Named n = named(value);
            if (n.id.isEmpty()) {
                *error = QStringLiteral("an entry of \"%1\" has no id").arg(QLatin1String(key));
                return false;
            }
            list->append(n);
        }
    }
    for (const QJsonValue &value : document.value(QLatin1String("incomingShares")).toArray()) {
        const QJsonObject o = value.toObject();
        StoredShare share;
        share.type = o.value(QLatin1String("shareType")).toInt(0);
        share.owner = o.value(QLatin1String("owner")).toString();
        share.fileOwner = share.owner;
        share.ownerPath = absolute(o.value(QLatin1String("path")).toString());
        share.shareWith = o.value(QLatin1String("recipient")).toString();
        share.shareWithDisplayName = _model.displayName(share.shareWith);
        // Without a target the share is mounted in the recipient's root under its last path
        // segment: "/A/Docs" appears as "/Docs". The result is never empty, which is what makes
        // resolve() consider the share.
        share.target = absolute(o.value(QLatin1String("target")).toString(share.ownerPath.section(QLatin1Char('/'), -1)));
        share.permissions = o.value(QLatin1String("permissions")).toInt(All);
        share.isFolder = o.value(QLatin1String("isFolder")).toBool(true);
        // A missing or malformed date gives an invalid QDate, which stands for no expiry.
        share.expiration = QDate::fromString(o.value(QLatin1String("expiration")).toString(), QStringLiteral("yyyy-MM-dd"));
        if (share.owner.isEmpty() || share.shareWith.isEmpty()) {
            *error = QStringLiteral("an incoming share needs an owner and a recipient");
            return false;
        }
        // Drawn from the same counter as create(), so ids do not clash between loaded and newly
        // made shares.
        share.id = QString::number(_nextId++);
        _shares.append(share);
    }
    for (const QJsonValue &value : document.value(QLatin1String("tags")).toArray()) {
        const QJsonObject o = value.toObject();
        // The same key form as in tags() and systemTags(). Several entries for one user and path
        // add up.
        const QString key = o.value(QLatin1String("user")).toString() + QLatin1Char('\n')
            + absolute(o.value(QLatin1String("path")).toString());
        for (const QJsonValue &tag : o.value(QLatin1String("tags")).toArray())
            _tags[key].append(tag.toString());
        for (const QJsonValue &tag : o.value(QLatin1String("systemTags")).toArray())
            _systemTags[key].append(tag.toObject());
    }
    for (const QJsonValue &value : document.value(QLatin1String("activities")).toArray()) {
        const QJsonObject o = value.toObject();
        // Through QVariant the id may be written as a number or as a string.
        const qint64 id = o.value(QLatin1String("object_id")).toVariant().toLongLong();
        _activities[id].append(o);
    }
    if (document.contains(QLatin1String("firstFileId")))
        _model.raiseFileIds(document.value(QLatin1String("firstFileId")).toVariant().toLongLong() - 1);
    return true;
}

} // namespace TLN::TestServer
