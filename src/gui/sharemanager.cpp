/*
 * Turns calls on a share or on the manager into jobs against the server's sharing API, and their
 * JSON replies back into share objects and signals. The usual path is: create a job, connect its
 * outcomes, start it, then let a slot store or parse the result and emit. Share setters leave
 * their fields alone until the matching slot runs, so a getter shows the old value while a request
 * is under way. Parsing picks the class from the record's share type and drops records without a
 * usable id. Created and deleted shares also make the sync folders that hold the path look at the
 * server again.
 */
#include "sharemanager.h"

#include "account.h"
#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "folderusersmetadataupdate.h"
#include "ocssharejob.h"
#include "utility.h"

#include <QJsonArray>
#include <QUrlQuery>

// Debug output of this category is off by default; info and above is logged.
Q_LOGGING_CATEGORY(lcUserGroupShare, "corvath.gui.usergroupshare", QtInfoMsg)

namespace TLN {

namespace {
// The zeros are literal text to the date parser: "2024-05-01 00:00:00" gives 1 May 2024, while any
// other time of day gives an invalid date.
const QString ExpirationFormat = QStringLiteral("yyyy-MM-dd 00:00:00");

// A missing or mistyped level reads as an empty object, so callers need no checks in between. An
// array under "data" comes out empty too; parseShares() therefore reads the array itself.
QJsonObject replyData(const QJsonDocument &reply)
{
    return reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
}

// For fields that may arrive as a number or as a string, such as ids: 42 and "42" both give "42".
// Null, a missing field, an array or an object gives an empty text.
QString anyAsText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // The integer cast keeps all digits: formatted as a double, 1234567 would become
    // "1.23457e+06", which is useless as an id.
    if (value.isDouble())
        return QString::number(qint64(value.toDouble()));
    return value.toVariant().toString();
}

// An invalid QDate stands for "no expiry": the result for a null or missing field as well as for a
// string in another format.
QDate expirationOf(const QJsonObject &data)
{
    const QJsonValue value = data.value(QLatin1String("expiration"));
    return value.isString() ? QDate::fromString(value.toString(), ExpirationFormat) : QDate();
}
} // namespace

// Share ---------------------------------------------------------------------------------------

Share::Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
    const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet,
    Permissions permissions, ShareePtr shareWith)
    : _account(std::move(account))
    , _id(id)
    , _uidOwner(uidOwner)
    , _uidFileOwner(uidFileOwner)
    , _ownerDisplayName(ownerDisplayName)
    , _path(path)
    , _shareType(shareType)
    , _isPasswordSet(isPasswordSet)
    , _permissions(permissions)
    , _shareWith(std::move(shareWith))
{ }

// Takes a plain int because parseShares() passes the record's raw number. TypeCircle is not
// included, so such a record becomes a plain Share without note or expiry date.
bool Share::isUserGroupShareType(int type)
{
    return type == TypeUser || type == TypeGroup || type == TypeEmail || type == TypeRemote || type == TypeRoom;
}

// The caller still has to connect shareJobFinished and start the request. This object is the
// receiver, so if the last pointer to the share goes before the reply, Qt drops the connections
// and no slot runs.
OcsShareJob *Share::newJob()
{
    auto job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    return job;
}

// The server may settle on another date than the one asked for, so a date in the reply wins. A
// string in an unexpected format gives an invalid date, not the one sent.
QDate Share::confirmedExpireDate(const QJsonDocument &reply, const QVariant &sent)
{
    const QJsonValue expiration = replyData(reply).value(QLatin1String("expiration"));
    if (expiration.isString())
        return QDate::fromString(expiration.toString(), ExpirationFormat);
    // Reached when the reply has null or no expiry, for instance after the date was cleared; an
    // invalid date that was sent stays invalid here.
    return sent.toDate();
}

void Share::deleteShare()
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotDeleted);
    job->deleteShare(_id);
}

// The signal comes last, so nothing here touches the members after a receiver has reacted to the
// deletion.
void Share::slotDeleted()
{
    updateFolder(_account, _path);
    Q_EMIT shareDeleted();
}

void Share::setPermissions(Permissions permissions)
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotPermissionsSet);
    job->setPermissions(_id, permissions);
}

// Stores the value the job hands back with its signal, not the reply's content. The number is a
// sum of permission bits: 19 is read (1), update (2) and share (16).
void Share::slotPermissionsSet(const QJsonDocument &, const QVariant &value)
{
    _permissions = Permissions(value.toInt());
    Q_EMIT permissionsSet();
}

// Bypasses newJob() so that a refused password is reported through passwordSetError alone and not
// through serverError as well.
void Share::setPassword(const QString &password)
{
    auto job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotPasswordSet);
    connect(job, &OcsJob::ocsError, this, &Share::slotSetPasswordError);
    job->setPassword(_id, password);
}

// Only the fact that a password exists is kept, not its text. An empty value means the password
// was removed.
void Share::slotPasswordSet(const QJsonDocument &, const QVariant &value)
{
    _isPasswordSet = !value.toString().isEmpty();
    Q_EMIT passwordSet();
}

void Share::slotSetPasswordError(int statusCode, const QString &message)
{
    Q_EMIT passwordSetError(statusCode, message);
}

void Share::slotOcsError(int statusCode, const QString &message)
{
    Q_EMIT serverError(statusCode, message);
}

// LinkShare -----------------------------------------------------------------------------------

LinkShare::LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
    const QString &ownerDisplayName, const QString &path, bool isPasswordSet, Permissions permissions,
    const QString &name, const QString &token, const QString &note, const QDate &expireDate, const QUrl &url,
    const QString &label, bool hideDownload)
    : Share(std::move(account), id, uidOwner, uidFileOwner, ownerDisplayName, path, TypeLink, isPasswordSet,
          permissions)
    , _name(name)
    , _token(token)
    , _note(note)
    , _expireDate(expireDate)
    , _url(url)
    , _label(label)
    , _hideDownload(hideDownload)
{ }

// Works on a copy, so getLink() is unaffected. A path ending in "/s/abc" becomes
// "/s/abc/download".
QUrl LinkShare::getDirectDownloadLink() const
{
    QUrl url = _url;
    // Reading the path decoded and writing it back as decoded text keeps escapes intact: a "%25"
    // is read as "%" and encoded once more, not taken for the start of an escape.
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/download"), QUrl::DecodedMode);
    return url;
}

// Common start of the link setters: both outcomes are connected before the caller sends the
// request. The receiver is the slot that stores the confirmed value; a failure ends in
// serverError.
OcsShareJob *LinkShare::createShareJob(Receiver receiver)
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, receiver);
    return job;
}

// As in the setters below, the field changes in the slot and not here, so getName() returns the
// old name until nameSet is emitted.
void LinkShare::setName(const QString &name)
{
    createShareJob(&LinkShare::slotNameSet)->setName(_id, name);
}

void LinkShare::setNote(const QString &note)
{
    createShareJob(&LinkShare::slotNoteSet)->setNote(_id, note);
}

void LinkShare::setLabel(const QString &label)
{
    createShareJob(&LinkShare::slotLabelSet)->setLabel(_id, label);
}

void LinkShare::setHideDownload(bool hideDownload)
{
    createShareJob(&LinkShare::slotHideDownloadSet)->setHideDownload(_id, hideDownload);
}

// Sends a request even for an unchanged date, unlike UserGroupShare::setExpireDate().
void LinkShare::setExpireDate(const QDate &expireDate)
{
    createShareJob(&LinkShare::slotExpireDateSet)->setExpireDate(_id, expireDate);
}

void LinkShare::slotNameSet(const QJsonDocument &, const QVariant &value)
{
    _name = value.toString();
    Q_EMIT nameSet();
}

void LinkShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    Q_EMIT noteSet();
}

// A confirmed label equal to the stored one emits nothing, so labelSet means a real change. A null
// and an empty label count as equal.
void LinkShare::slotLabelSet(const QJsonDocument &, const QVariant &value)
{
    if (value.toString() == _label)
        return;
    _label = value.toString();
    Q_EMIT labelSet();
}

void LinkShare::slotHideDownloadSet(const QJsonDocument &, const QVariant &value)
{
    // An invalid variant would convert to false and silently show the download again, so it leaves
    // the stored state alone.
    if (!value.isValid())
        return;
    _hideDownload = value.toBool();
    Q_EMIT hideDownloadSet();
}

void LinkShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = confirmedExpireDate(reply, value);
    Q_EMIT expireDateSet();
}

// UserGroupShare ------------------------------------------------------------------------------

UserGroupShare::UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner,
    const QString &uidFileOwner, const QString &ownerDisplayName, const QString &path, ShareType shareType,
    bool isPasswordSet, Permissions permissions, ShareePtr shareWith, const QDate &expireDate, const QString &note)
    : Share(std::move(account), id, uidOwner, uidFileOwner, ownerDisplayName, path, shareType, isPasswordSet,
          permissions, std::move(shareWith))
    , _note(note)
    , _expireDate(expireDate)
{ }

// Failures go to noteSetError, which carries no code or message; serverError is not emitted for a
// note.
void UserGroupShare::setNote(const QString &note)
{
    auto job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &UserGroupShare::slotNoteSet);
    connect(job, &OcsJob::ocsError, this, &UserGroupShare::noteSetError);
    job->setNote(_id, note);
}

void UserGroupShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    Q_EMIT noteSet();
}

void UserGroupShare::setExpireDate(const QDate &date)
{
    // Nothing to send, but a caller waiting for expireDateSet still gets it, here before this call
    // returns. Two invalid dates are equal, so clearing an absent date ends here too.
    if (date == _expireDate) {
        Q_EMIT expireDateSet();
        return;
    }
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &UserGroupShare::slotExpireDateSet);
    job->setExpireDate(_id, date);
}

void UserGroupShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = confirmedExpireDate(reply, value);
    Q_EMIT expireDateSet();
}

// Folders -------------------------------------------------------------------------------------

QString folderRelativePath(const Folder &folder, const QString &localPath)
{
    const QString clean = folder.cleanPath();
    // A plain text prefix is only the first test; the branches below check that it ends at a
    // segment border.
    if (!localPath.startsWith(clean))
        return {};
    QString relative = localPath.mid(clean.size());
    // "/sync" with "/sync/a/b" leaves "/a/b", which becomes "a/b". With the clean path "C:/" the
    // slash is already gone and "C:/a" leaves "a" as it is.
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    else if (!relative.isEmpty() && !clean.endsWith(QLatin1Char('/')))
        return {}; // "/sync2/a" is not inside "/sync"
    // Also empty for the sync folder itself, so an empty result alone does not tell the folder's
    // root from a path outside it.
    return relative;
}

bool remotePathHolds(const QString &remotePath, const QString &sharePath)
{
    if (!sharePath.startsWith(remotePath))
        return false;
    // "/Docs" holds "/Docs" and "/Docs/a" but not "/Docs2"; "/" holds every path that starts with
    // it. The size test must come first: for equal paths, at() would read past the end.
    return sharePath.size() == remotePath.size() || remotePath.endsWith(QLatin1Char('/'))
        || sharePath.at(remotePath.size()) == QLatin1Char('/');
}

namespace {
// The order of the tests matters, as each one guards the pointer that the next uses. Accounts
// match when they are the same object.
bool isFolderOf(Folder *folder, const AccountPtr &account)
{
    return folder && folder->accountState() && folder->accountState()->account() == account;
}
} // namespace

Folder *folderForSharePath(const AccountPtr &account, const QString &sharePath)
{
    auto folderMan = FolderMan::instance();
    if (!folderMan)
        return nullptr;
    QString alias;
    // There is no early exit, so a later match replaces an earlier one. With "/" and "/Docs" both
    // synced, the map's order decides, not the longer path.
    for (Folder *folder : folderMan->map()) {
        if (isFolderOf(folder, account) && remotePathHolds(folder->remotePath(), sharePath))
            alias = folder->alias();
    }
    return alias.isEmpty() ? nullptr : folderMan->folder(alias);
}

// Unlike folderForSharePath(), this serves every matching folder, since the same remote item may
// be synced in several places.
void updateFolder(const AccountPtr &account, QStringView path)
{
    auto folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    const QString sharePath = path.toString();
    for (Folder *folder : folderMan->map()) {
        if (!isFolderOf(folder, account) || !remotePathHolds(folder->remotePath(), sharePath))
            continue;
        // The size includes the closing slash: "/Docs/" counts 6, so "/Docs/a/b" gives "a/b". The
        // share path "/Docs" is shorter than that and gives an empty path, the folder's root.
        const qsizetype prefix = folder->remotePathTrailingSlash().size();
        const QString relative = sharePath.size() > prefix ? sharePath.mid(prefix) : QString();
        // Marked in the journal before the run is requested, so that the run finds the mark.
        folder->journalDb()->schedulePathForRemoteDiscovery(relative);
        folder->scheduleThisFolderSoon();
    }
}

// ShareManager --------------------------------------------------------------------------------

ShareManager::ShareManager(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
    // Run-time registration lets queued signal connections carry these types as arguments.
    qRegisterMetaType<SharePtr>();
    qRegisterMetaType<QList<SharePtr>>();
    qRegisterMetaType<QSharedPointer<LinkShare>>();
}

// Any error of the job surfaces as the manager's serverError; the caller connects the success slot
// and starts the request.
OcsShareJob *ShareManager::newJob()
{
    auto job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    return job;
}

// Answers with sharesFetched, or with serverError when the request fails or the body is no
// listing.
void ShareManager::fetchShares(const QString &path)
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharesFetched);
    job->getShares(path);
}

void ShareManager::fetchSharedWithMe(const QString &path)
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharedWithMeFetched);
    job->getSharedWithMe(path);
}

void ShareManager::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    job->createLinkShare(path, name, password);
}

// Shares its slot with createLinkShare(), so a receiver sees the same signals for both kinds of
// link.
void ShareManager::createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    job->createSecureFileDropLinkShare(path, name, password);
}

// Also the second step of createE2eeShareJob(), so both ways of sharing end in shareCreated or
// serverError.
void ShareManager::createShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
    Share::Permissions permissions, const QString &password)
{
    auto job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotShareCreated);
    job->createShare(path, shareType, shareWith, permissions, password);
}

void ShareManager::createE2eeShareJob(
    const QString &path, const ShareePtr &sharee, Share::Permissions permissions, const QString &password)
{
    Folder *folder = folderForSharePath(_account, path);
    // Without a sync folder there is no journal to work with, and without a sharee nobody to add.
    // Code 0 marks a failure that has no status from the server.
    if (!folder || !sharee) {
        Q_EMIT serverError(0, QStringLiteral("Failed creating share"));
        return;
    }
    FolderUsersMetadataUpdate::Request request;
    request.account = _account;
    request.journal = folder->journalDb();
    request.syncFolderRemotePath = folder->remotePath();
    request.operation = FolderUsersMetadataUpdate::Add;
    request.path = path;
    request.folderUserId = sharee->shareWith();
    auto update = FolderUsersMetadataUpdate::create(request, this);
    // The finished signal brings only a status and a message, so what the later createShare()
    // needs travels with the update object. Set this and connect before start().
    update->setUserData({ sharee, int(permissions), password });
    connect(update, &FolderUsersMetadataUpdate::finished, this, &ShareManager::slotCreateE2eeShareJobFinised);
    update->start(false);
}

void ShareManager::slotCreateE2eeShareJobFinised(int statusCode, const QString &message)
{
    // sender() is only set while a signal is being delivered, so a direct call of this slot ends
    // in the warning.
    auto update = qobject_cast<FolderUsersMetadataUpdate *>(sender());
    if (!update) {
        qCWarning(lcUserGroupShare)
            << "slotCreateE2eeShareJobFinised must be called by UpdateE2eeShareMetadataJob::finished signal!";
        return;
    }
    disconnect(update, &FolderUsersMetadataUpdate::finished, this, &ShareManager::slotCreateE2eeShareJobFinised);
    // The object is still emitting its signal, so it must not be deleted at once. It lives until
    // control returns to the event loop, which is why userData() and path() can be read below.
    update->deleteLater();
    const auto userData = update->userData();
    if (!userData.sharee) {
        qCWarning(lcUserGroupShare) << "missing userData Map in UpdateE2eeShareMetadataJob instance!";
        Q_EMIT serverError(-1, tr("Error"));
        return;
    }
    // Creating the share only after a 200 keeps a recipient from getting a share whose folder
    // metadata does not include them.
    if (statusCode != 200) {
        Q_EMIT serverError(statusCode, message);
        return;
    }
    // The cast relies on both enums using the same numbers for recipients: Room and TypeRoom are
    // 10, for example. Keep them in step when adding a type.
    createShare(update->path(), Share::ShareType(userData.sharee->type()), userData.sharee->shareWith(),
        Share::Permissions(userData.desiredPermissions), userData.password);
}

bool ShareManager::isListing(const QJsonDocument &reply)
{
    const QJsonObject ocs = reply.object().value(QLatin1String("ocs")).toObject();
    // Without a "meta" object the body is not an OCS reply, whatever else it contains.
    if (!ocs.value(QLatin1String("meta")).isObject())
        return false;
    QString message;
    // A 404 counts as a valid empty listing: parseShares() finds no array there and returns an
    // empty list. The message is needed for the call only.
    return ocs.value(QLatin1String("data")).isArray() || OcsJob::getJsonReturnCode(reply, message) == 404;
}

void ShareManager::slotSharesFetched(const QJsonDocument &reply)
{
    // A body that is not a listing (a proxy's page, a cut reply) must not read as "no shares".
    if (!isListing(reply)) {
        Q_EMIT serverError(0, tr("The server sent a share listing that could not be read."));
        return;
    }
    Q_EMIT sharesFetched(parseShares(reply));
}

void ShareManager::slotSharedWithMeFetched(const QJsonDocument &reply)
{
    if (!isListing(reply)) {
        Q_EMIT serverError(0, tr("The server sent a share listing that could not be read."));
        return;
    }
    Q_EMIT sharedWithMeFetched(parseShares(reply));
}

void ShareManager::slotLinkShareCreated(const QJsonDocument &reply)
{
    QString message;
    // Checked before parsing, since a refusal holds no share and would otherwise end in the
    // general error below. The receiver can ask for a password and call again.
    if (OcsJob::getJsonReturnCode(reply, message) == 403) {
        Q_EMIT linkShareRequiresPassword(message);
        return;
    }
    const QJsonObject data = replyData(reply);
    // Null when the record has no usable id; the test below relies on that before it calls
    // getLink().
    const auto share = parseLinkShare(data);
    // Only a record with an id and a link is a share: anything else (an HTML page of a proxy, an
    // empty reply) would leave the user with nothing to copy.
    if (!share || share->getLink().isEmpty() || !share->getLink().isValid()) {
        qCWarning(lcSharing) << "Link share creation reply holds no share";
        Q_EMIT serverError(0, tr("The server did not send the new share."));
        return;
    }
    qCInfo(lcSharing) << "Link share created, id" << share->getId();
    Q_EMIT linkShareCreated(share);
    updateFolder(_account, share->getPath());
}

// Uses parseShare() for each type, so the new share is a plain Share; its note and expiry date
// come with the UserGroupShare of a later listing.
void ShareManager::slotShareCreated(const QJsonDocument &reply)
{
    const SharePtr share = parseShare(replyData(reply));
    if (!share) {
        qCWarning(lcSharing) << "Share creation reply holds no share";
        Q_EMIT serverError(0, tr("The server did not send the new share."));
        return;
    }
    qCInfo(lcSharing) << "Share created, id" << share->getId();
    Q_EMIT shareCreated(share);
    updateFolder(_account, share->getPath());
}

void ShareManager::slotOcsError(int statusCode, const QString &message)
{
    Q_EMIT serverError(statusCode, message);
}

// Keeps the server's order. The result can be shorter than the array, because records without a
// usable id are left out.
QList<SharePtr> ShareManager::parseShares(const QJsonDocument &reply) const
{
    const QJsonArray records
        = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
    qCDebug(lcSharing) << _account->serverVersion() << "Fetched" << records.size() << "shares";
    QList<SharePtr> shares;
    for (const QJsonValue &value : records) {
        const QJsonObject data = value.toObject();
        // A missing or non-numeric type reads as 0, TypeUser. An array entry that is no object
        // becomes an empty record this way and is dropped for its missing id.
        const int type = data.value(QLatin1String("share_type")).toInt();
        SharePtr share;
        if (type == Share::TypeLink)
            share = parseLinkShare(data);
        else if (Share::isUserGroupShareType(type))
            share = parseUserGroupShare(data);
        else
            share = parseShare(data);
        if (share)
            shares.append(share);
    }
    qCDebug(lcSharing) << "Sending" << shares.size() << "shares";
    return shares;
}

namespace {
/// The record's id when it can stand as one segment of a request path; else empty, and the
/// record is skipped: its id would change which address a later change or deletion reaches.
QString usableId(const QJsonObject &data)
{
    // Accepts the id as number or string; a missing one becomes empty and fails the check below.
    const QString id = anyAsText(data.value(QLatin1String("id")));
    if (!Sharee::isPlainSegment(id)) {
        qCWarning(lcSharing) << "Skipping a share record whose id is not a plain path segment";
        return {};
    }
    return id;
}

// Builds a new Sharee for each record, so two shares with the same user do not share one object.
// Missing names stay empty.
ShareePtr shareeOf(const QJsonObject &data)
{
    return ShareePtr::create(data.value(QLatin1String("share_with")).toString(),
        data.value(QLatin1String("share_with_displayname")).toString(),
        Sharee::Type(data.value(QLatin1String("share_type")).toInt()));
}
} // namespace

QSharedPointer<LinkShare> ShareManager::parseLinkShare(const QJsonObject &data) const
{
    const QString id = usableId(data);
    if (id.isEmpty())
        return {};
    const QString token = data.value(QLatin1String("token")).toString();
    QUrl url;
    // The server's own address wins as soon as the key exists. A null value gives an empty link,
    // which slotLinkShareCreated() rejects; a listing keeps the record.
    if (data.contains(QLatin1String("url"))) {
        url = QUrl(data.value(QLatin1String("url")).toString());
    } else if (_account->serverVersionInt() < Account::makeServerVersion(8, 0, 0)) {
        // Servers before 8.0.0 get the form "public.php?service=files&t=TOKEN" under the account's
        // address, newer ones "index.php/s/TOKEN".
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("service"), QStringLiteral("files"));
        query.addQueryItem(QStringLiteral("t"), token);
        url = Utility::concatUrlPath(_account->url(), QStringLiteral("public.php"), query);
    } else {
        url = Utility::concatUrlPath(_account->url(), QStringLiteral("index.php/s/") + token);
    }
    // Stricter than anyAsText(): a number in one of these fields gives an empty text.
    const auto stringOnly = [&data](const char *key) {
        return data.value(QLatin1String(key)).toString();
    };
    // For a link, a string in "share_with" is what marks a password; null means none.
    // "hide_download" counts only as the number 1, so true or "1" leaves it off.
    return QSharedPointer<LinkShare>::create(_account, id, stringOnly("uid_owner"), stringOnly("uid_file_owner"),
        stringOnly("displayname_owner"), stringOnly("path"), data.value(QLatin1String("share_with")).isString(),
        Share::Permissions(data.value(QLatin1String("permissions")).toInt()), stringOnly("name"), token,
        stringOnly("note"), expirationOf(data), url, stringOnly("label"),
        data.value(QLatin1String("hide_download")).isDouble() && data.value(QLatin1String("hide_download")).toInt() == 1);
}

SharePtr ShareManager::parseShare(const QJsonObject &data) const
{
    const QString id = usableId(data);
    if (id.isEmpty())
        return {};
    // Owner ids may be numeric, hence anyAsText(): 1001 becomes "1001". Here a non-empty
    // "password" field marks a password, unlike for links.
    return SharePtr::create(_account, id, anyAsText(data.value(QLatin1String("uid_owner"))),
        anyAsText(data.value(QLatin1String("uid_file_owner"))),
        anyAsText(data.value(QLatin1String("displayname_owner"))), data.value(QLatin1String("path")).toString(),
        Share::ShareType(data.value(QLatin1String("share_type")).toInt()),
        !data.value(QLatin1String("password")).toString().isEmpty(),
        Share::Permissions(data.value(QLatin1String("permissions")).toInt()), shareeOf(data));
}

// Reads the same fields as parseShare() and adds expiry date and note, so a change to the common
// fields belongs in both.
QSharedPointer<UserGroupShare> ShareManager::parseUserGroupShare(const QJsonObject &data) const
{
    const QString id = usableId(data);
    if (id.isEmpty())
        return {};
    return QSharedPointer<UserGroupShare>::create(_account, id, anyAsText(data.value(QLatin1String("uid_owner"))),
        anyAsText(data.value(QLatin1String("uid_file_owner"))),
        anyAsText(data.value(QLatin1String("displayname_owner"))), data.value(QLatin1String("path")).toString(),
        Share::ShareType(data.value(QLatin1String("share_type")).toInt()),
        !data.value(QLatin1String("password")).toString().isEmpty(),
        Share::Permissions(data.value(QLatin1String("permissions")).toInt()), shareeOf(data), expirationOf(data),
        data.value(QLatin1String("note")).toString());
}

} // namespace TLN
