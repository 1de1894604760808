/*
 * Lists one folder level at a time on the server and on disk, and keeps what a discovery run has
 * to remember across folders. The remote job sends a PROPFIND, has a worker parse the reply into a
 * DiscoveryListing and, for encrypted folders, maps the names through the folder's metadata before
 * it emits finished. The local job reads a directory into a list of entries. DiscoveryPhase runs
 * one root job at a time, then the queued removed directories in path order, and revises planned
 * removals when moves or changes turn up. Listings that break off end as errors, since missing
 * entries would look deleted.
 */
#include "discoveryphase.h"

#include "account.h"
#include "capabilities.h"
#include "checksums.h"
#include "clientsideencryptionjobs.h"
#include "clientstatusreportingcommon.h"
#include "encryptedfoldermetadatahandler.h"
#include "foldermetadata.h"
#include "configfile.h"
#include "discovery.h"
#include "filesystem.h"
#include "lowsync_vio_local_win.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace TLN {

Q_LOGGING_CATEGORY(lcDiscovery, "corvath.sync.discovery", QtInfoMsg)

namespace {

// Initialising this constant performs the registrations once, during static initialisation. Queued
// signals need their argument types registered, and a connection made by signature text looks them
// up by name, hence the extra "QVector" spelling for the same list type.
const int registeredDiscoveryTypes = [] {
    qRegisterMetaType<RemoteInfo>();
    qRegisterMetaType<LocalInfo>();
    qRegisterMetaType<QList<LocalInfo>>();
    qRegisterMetaType<QList<LocalInfo>>("QVector<TLN::LocalInfo>");
    qRegisterMetaType<HttpResult<QList<RemoteInfo>>>();
    return 0;
}();

QByteArray plProperty(const char *name)
{
    return QByteArray(DavNamespace::Pl) + ':' + name;
}

QByteArray cvProperty(const char *name)
{
    return QByteArray(DavNamespace::Cv) + ':' + name;
}

qint64 unsignedOrZero(const QString &value)
{
    // Text that is no number and values above the largest qint64 both give 0, so the conversion
    // cannot wrap to a negative number: "1800" gives 1800, while "", "12x" and
    // "9223372036854775808" give 0.
    bool ok = false;
    const qulonglong number = value.toULongLong(&ok);
    return ok && number <= qulonglong(std::numeric_limits<qint64>::max()) ? qint64(number) : 0;
}

/// Why a name from the server cannot become a path below the sync folder; empty when it can.
/// Such a name would leave its folder or address another file once joined into a local path.
QString invalidServerNameReason(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("relative");
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("separator");
        // A backslash separates folders only on Windows. Elsewhere it is an ordinary character of
        // local names, and refusing it would make a synced local file of such a name look deleted.
#ifdef Q_OS_WIN
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("separator");
#endif
    // File system calls take zero-terminated paths, so a name of "a", NUL and "b" would address
    // the file "a".
    if (name.contains(QChar(0)))
        return QStringLiteral("NUL");
    return {};
}

} // namespace

// Sets just the fields whose properties are present and leaves the caller's values in the others.
// The keys are bare names without the namespace prefix that propertyList() uses. They arrive in
// the map's sorted order, not in the server's, so a branch can count on another property only if
// that one sorts before its own.
void propertyMapToRemoteInfo(const QMap<QString, QString> &properties,
    RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result)
{
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const QString &property = it.key();
        const QString &value = it.value();
        if (property == QLatin1String("resourcetype")) {
            result.isDirectory = value.contains(QLatin1String("collection"));
        } else if (property == QLatin1String("getlastmodified")) {
            // HTTP dates end in "GMT", which is rewritten as a numeric zone for the RFC 2822
            // parser. A date that cannot be read, or that lies before 1970, ends up as
            // modification time 0.
            QString date = value;
            date.replace(QLatin1String("GMT"), QLatin1String("+0000"));
            const qint64 secs = QDateTime::fromString(date, Qt::RFC2822Date).toSecsSinceEpoch();
            result.modtime = secs > 0 ? secs : 0;
        } else if (property == QLatin1String("getcontentlength")) {
            bool ok = false;
            // A negative or unreadable length becomes 0. That differs from a length the server did
            // not send at all, for which a file keeps the -1 set in DiscoveryListing::add().
            const qint64 size = value.toLongLong(&ok);
            result.size = ok && size >= 0 ? size : 0;
        } else if (property == QLatin1String("getetag")) {
            result.etag = Utility::normalizeEtag(value.toUtf8());
        } else if (property == QLatin1String("id")) {
            result.fileId = value.toUtf8();
        } else if (property == QLatin1String("downloadURL")) {
            result.directDownloadUrl = value;
        } else if (property == QLatin1String("dDC")) {
            result.directDownloadCookies = value;
        } else if (property == QLatin1String("permissions")) {
            result.remotePerm = RemotePermissions::fromServerString(value, algorithm, properties);
        } else if (property == QLatin1String("checksums")) {
            result.checksumHeader = findBestChecksum(value.toUtf8());
        } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
            // "permissions" sorts before "share-types", so they are known by now.
            if (result.remotePerm.isNull()) {
                qCWarning(lcDiscovery) << "Server returned a share type, but no permissions?";
            } else {
                result.remotePerm.setPermission(RemotePermissions::IsShared);
                result.isShared = true;
            }
        } else if (property == QLatin1String("is-encrypted") && value == QLatin1String("1")) {
            result.isE2eEncrypted = true;
        } else if (property == QLatin1String("lock")) {
            // Any value other than "1", an empty one included, counts as unlocked.
            result.locked = value == QLatin1String("1") ? SyncFileItem::LockStatus::LockedItem
                                                        : SyncFileItem::LockStatus::UnlockedItem;
        } else if (property == QLatin1String("lock-owner-displayname")) {
            result.lockOwnerDisplayName = value;
        } else if (property == QLatin1String("lock-owner")) {
            result.lockOwnerId = value;
        } else if (property == QLatin1String("lock-owner-type")) {
            result.lockOwnerType = static_cast<SyncFileItem::LockOwnerType>(unsignedOrZero(value));
        } else if (property == QLatin1String("lock-owner-editor")) {
            result.lockEditorApp = value;
        } else if (property == QLatin1String("lock-time")) {
            result.lockTime = unsignedOrZero(value);
        } else if (property == QLatin1String("lock-timeout")) {
            result.lockTimeout = unsignedOrZero(value);
        } else if (property == QLatin1String("lock-token")) {
            result.lockToken = value;
        } else if (property == QLatin1String("metadata-files-live-photo")) {
            result.isLivePhoto = true;
            result.livePhotoFile = value;
        }
    }

    if (result.isDirectory && properties.contains(QStringLiteral("size"))) {
        bool ok = false;
        const int size = properties.value(QStringLiteral("size")).toInt(&ok);
        result.sizeOfFolder = ok ? size : 0;
    }
}

QString adjustRenamedPath(const QMap<QString, QString> &renamedItems, const QString &path)
{
    // The search starts at the last slash, so it looks up parent folders but not the path itself,
    // and the deepest renamed parent wins. With "A" renamed to "B", the path "A/x/f" is tried as
    // "A/x", then as "A", and becomes "B/x/f". With no renamed parent the path comes back
    // unchanged.
    int slashPos = path.size();
    while ((slashPos = path.lastIndexOf(QLatin1Char('/'), slashPos - 1)) > 0) {
        const auto it = renamedItems.constFind(path.left(slashPos));
        if (it != renamedItems.constEnd())
            return *it + path.mid(slashPos);
    }
    return path;
}

// DiscoverySingleDirectoryJob ---------------------------------------------------------------------

DiscoverySingleDirectoryJob::DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path,
    const QString &remoteRootFolderPath, const QSet<QString> &topLevelE2eeFolderPaths, QObject *parent)
    : QObject(parent)
    , _subPath(remoteRootFolderPath + path)
    , _remoteRootFolderPath(remoteRootFolderPath)
    , _account(account)
    , _topLevelE2eeFolderPaths(topLevelE2eeFolderPaths)
    , _listedPath(path)
{ }

QList<QByteArray> DiscoverySingleDirectoryJob::propertyList() const
{
    // The prefixes matter for the request only; replies are read by bare name in
    // propertyMapToRemoteInfo() and DiscoveryListing::add(). A property added here has no effect
    // until one of the two picks it up, or RemotePermissions::fromServerString() does, which is
    // handed the whole map.
    QList<QByteArray> props { "resourcetype", "getlastmodified", "getcontentlength", "getetag", plProperty("size"),
        plProperty("id"), plProperty("fileid"), plProperty("downloadURL"), plProperty("dDC"), plProperty("permissions"),
        plProperty("checksums"), cvProperty("is-encrypted"), cvProperty("metadata-files-live-photo") };
    if (_isRootPath)
        props << plProperty("data-fingerprint");
    if (_account->serverVersionInt() >= Account::makeServerVersion(10, 0, 0))
        props << plProperty("share-types");
    if (_account->capabilities().filesLockAvailable()) {
        for (const char *name : { "lock", "lock-owner-displayname", "lock-owner", "lock-owner-type",
                 "lock-owner-editor", "lock-time", "lock-timeout", "lock-token" })
            props << cvProperty(name);
    }
    props << cvProperty("is-mount-root");
    return props;
}

RemotePermissions::MountedPermissionAlgorithm DiscoverySingleDirectoryJob::permissionAlgorithm() const
{
    return _account->serverHasMountRootProperty()
        ? RemotePermissions::MountedPermissionAlgorithm::UseMountRootProperty
        : RemotePermissions::MountedPermissionAlgorithm::IgnoreMountRootProperty;
}

void DiscoverySingleDirectoryJob::start()
{
    auto *lsColJob = new LsColJob(_account, _subPath);
    lsColJob->setProperties(propertyList());
    // A listing of a big folder takes milliseconds to read; a worker reads it, so that the main
    // thread merges one listing while the next ones are read.
    lsColJob->setListingBodyHandler([this, guard = QPointer(this)](const QByteArray &body, const QString &expectedPath) {
        // The listing job is not ours: it may end after this job was deleted.
        if (!guard)
            return;
        // The date is copied while the reply can still be reached. emitEtag() uses it after the
        // worker is done, when the listing job and its reply may be gone.
        if (_lsColJob && _lsColJob->reply())
            _replyDate = _lsColJob->reply()->rawHeader("Date");
        readListingInWorker(body, expectedPath);
    });
    connect(lsColJob, &LsColJob::finishedWithError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot);
    _lsColJob = lsColJob;
    lsColJob->start();
}

void DiscoverySingleDirectoryJob::abort()
{
    // A watcher exists just while the worker parses. Destroying it also drops its finished
    // connection, so listingRead() cannot run after the cancellation has been reported; the worker
    // itself runs on and its result is discarded. Before that stage the reply is aborted instead,
    // and the end is left to the listing job's own signals.
    if (_listingWatcher) {
        // The reply is in; only its reading is left, and its result is no longer wanted.
        _listingWatcher.reset();
        reportAndDelete(HttpError { 0, tr("The listing was cancelled") });
        return;
    }
    if (_lsColJob && _lsColJob->reply())
        _lsColJob->reply()->abort();
}

void DiscoverySingleDirectoryJob::readListingInWorker(const QByteArray &body, const QString &expectedPath)
{
    // The signal is connected before setFuture(), so that a parse that ends at once is not missed.
    // permissionAlgorithm() is evaluated in the lambda's capture, hence on the calling thread, and
    // the worker needs neither this job nor the account.
    _listingWatcher = std::make_unique<QFutureWatcher<DiscoveryListing>>();
    connect(_listingWatcher.get(), &QFutureWatcherBase::finished, this, [this] {
        // The result is copied out before the watcher is given up. release() also clears the
        // member, so an abort() triggered by a signal from listingRead() finds no watcher and
        // cannot delete it while it is still emitting.
        const DiscoveryListing listing = _listingWatcher->result();
        // The watcher is inside its own signal: it goes once that returns.
        _listingWatcher.release()->deleteLater();
        listingRead(listing);
    });
    // The worker holds copies only: it may outlive this job.
    _listingWatcher->setFuture(QtConcurrent::run(
        [body, expectedPath, algorithm = permissionAlgorithm()] {
            return readDiscoveryListing(body, expectedPath, algorithm);
        }));
}

// Takes over the worker's result on this job's side. What the listing says about the directory
// itself is stored first, then ambiguity is checked, and only then do the entries move on. An
// ambiguous listing may thus have emitted firstDirectoryPermissions before it ends in an error,
// but neither an ETag nor entries.
void DiscoverySingleDirectoryJob::listingRead(const DiscoveryListing &listing)
{
    if (!listing.ok) {
        // The reply came through, but was no listing the parser accepted.
        _listingRefused = !listing.errorText.isEmpty();
        // 207 is the HTTP multistatus code: the request itself succeeded and the content was
        // refused.
        reportAndDelete(HttpError { 207,
            listing.errorText.isEmpty() ? tr("Server error: PROPFIND reply is not XML formatted!")
                                        : listing.errorText });
        return;
    }
    if (listing.hasOwnEntry) {
        // Tells lsJobFinishedWithoutErrorSlot() that the reply named at least the directory
        // itself. If it stays false, that slot reports an error instead of an empty folder.
        _ignoredFirst = true;
        if (listing.ownPermissions)
            Q_EMIT firstDirectoryPermissions(*listing.ownPermissions);
        _dataFingerprint = listing.dataFingerprint;
        if (!listing.fileId.isEmpty())
            _localFileId = listing.fileId;
        // This status makes lsJobFinishedWithoutErrorSlot() fetch the folder's metadata, for which
        // fetchE2eMetadata() needs the file id stored just above.
        if (listing.encrypted)
            _encryptionStatusCurrent = SyncFileItem::ItemEncryptionStatus::Encrypted;
        _ownModtime = listing.ownModtime;
    }
    if (!listing.ambiguousName.isEmpty()) {
        // Either entry may be the one the server means; taking one would flip between them from
        // run to run, and dropping one would make it look deleted.
        QString shown = listing.ambiguousName;
        shown.replace(QChar(0), QChar::ReplacementCharacter);
        qCWarning(lcDiscovery) << "The listing of" << _subPath << "holds" << shown << "twice"
                               << (listing.ambiguousKinds ? "as a file and as a folder" : "");
        _listingRefused = true;
        reportAndDelete(HttpError { 207,
            listing.ambiguousKinds
                ? tr("The server lists \"%1\" both as a file and as a folder; the folder is not synced until "
                     "one of them is renamed")
                      .arg(shown)
                : tr("The server lists \"%1\" more than once; the folder is not synced until that is resolved")
                      .arg(shown) });
        return;
    }
    _firstEtag = listing.firstEtag;
    // Unusable names do not fail the folder: each is announced as an ignored item, and the
    // remaining entries are delivered as usual.
    for (const auto &[name, reason] : listing.unusableNames)
        reportInvalidName(name, reason);
    _results = listing.entries;
    lsJobFinishedWithoutErrorSlot();
}

// Takes the entries in the order of the document, and hasOwnEntry separates the first from the
// rest. It runs in the worker while the reply is parsed, so it may touch nothing but this listing
// and its arguments.
void DiscoveryListing::add(const QString &file, const QMap<QString, QString> &properties,
    RemotePermissions::MountedPermissionAlgorithm algorithm)
{
    if (!hasOwnEntry) {
        // The first entry is the listed directory itself.
        hasOwnEntry = true;
        ownPath = file;
        if (properties.contains(QStringLiteral("permissions"))) {
            ownPermissions = RemotePermissions::fromServerString(
                properties.value(QStringLiteral("permissions")), algorithm, properties);
        }
        if (properties.contains(QStringLiteral("data-fingerprint"))) {
            dataFingerprint = properties.value(QStringLiteral("data-fingerprint")).toUtf8();
            // A fingerprint that is sent but empty gets a text of its own, because an empty byte
            // array already stands for a property that was not sent.
            if (dataFingerprint.isEmpty())
                dataFingerprint = "[empty]";
        }
        if (properties.contains(QStringLiteral("fileid")))
            fileId = properties.value(QStringLiteral("fileid")).toUtf8();
        if (properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1"))
            encrypted = true;
        if (properties.contains(QStringLiteral("getlastmodified"))) {
            // The directory's own date goes through propertyMapToRemoteInfo() with a map of just
            // that property, so it follows the same parsing rules as the dates of its entries.
            RemoteInfo own;
            propertyMapToRemoteInfo({ { QStringLiteral("getlastmodified"),
                                        properties.value(QStringLiteral("getlastmodified")) } },
                algorithm, own);
            ownModtime = own.modtime;
        }
    } else {
        // A depth-1 listing has only direct children: whatever follows the directory's own
        // path must be exactly one usable name.
        const QString prefix = ownPath + QLatin1Char('/');
        QString name;
        QString reason;
        // With ownPath "/dav/docs", the entry "/dav/docs/a.txt" gives the name "a.txt".
        // "/dav/docs/x/y" gives "x/y" and is refused for its separator. "/dav/docs2/z" lacks the
        // prefix because of its final slash, so it is refused as outside the folder, under the
        // name "z". This needs an ownPath without a trailing slash; otherwise no child would
        // match.
        if (file.startsWith(prefix)) {
            name = file.mid(prefix.size());
            reason = invalidServerNameReason(name);
        } else if (file == ownPath) {
            reason = QStringLiteral("empty");
        } else {
            name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
            reason = QStringLiteral("outside the listed folder");
        }
        if (!reason.isEmpty()) {
            unusableNames.append({ name, reason });
        } else {
            RemoteInfo result;
            result.name = name;
            // -1 marks a size the server did not give. For a directory it is replaced by 0 below,
            // whatever content length came with the entry.
            result.size = -1;
            propertyMapToRemoteInfo(properties, algorithm, result);
            if (result.isDirectory)
                result.size = 0;
            // Just the first entry of a name goes into entries. The first clash found is recorded
            // and later ones change nothing: "a" as a file and again as a folder sets
            // ambiguousKinds, "a" twice as a file leaves it false. listingRead() then refuses the
            // whole listing, so the entry dropped here is not taken for a deleted one.
            const auto seen = _isDirectoryByName.constFind(name);
            if (seen != _isDirectoryByName.constEnd()) {
                if (ambiguousName.isEmpty()) {
                    ambiguousName = name;
                    ambiguousKinds = *seen != result.isDirectory;
                }
            } else {
                _isDirectoryByName.insert(name, result.isDirectory);
                entries.append(result);
            }
        }
    }

    // This runs for children as well, but the directory is the first entry, so its own ETag wins
    // if it has one.
    if (firstEtag.isEmpty() && properties.contains(QStringLiteral("getetag")))
        firstEtag = parseEtag(properties.value(QStringLiteral("getetag")).toUtf8().constData());
}

DiscoveryListing readDiscoveryListing(
    const QByteArray &xml, const QString &expectedPath, RemotePermissions::MountedPermissionAlgorithm algorithm)
{
    DiscoveryListing listing;
    listing.ok = readLsColListing(
        xml, expectedPath,
        [&](const QString &file, const QMap<QString, QString> &properties) { listing.add(file, properties, algorithm); },
        nullptr, nullptr, &listing.errorText);
    if (!listing.ok) {
        // What was read before the parser stopped is thrown away. The caller gets a new listing
        // with nothing but the error text, so half a folder cannot pass for a whole one.
        DiscoveryListing refused;
        refused.errorText = listing.errorText;
        return refused;
    }
    return listing;
}

void DiscoverySingleDirectoryJob::reportInvalidName(const QString &name, const QString &reason)
{
    // The NUL is replaced because this text becomes part of a path and of a message. The item
    // carries the ignore instruction with an error text: it tells about the entry and plans no
    // change to a file.
    QString shown = name;
    shown.replace(QChar(0), QChar::ReplacementCharacter);
    qCWarning(lcDiscovery) << "Ignoring server entry with an unusable name" << shown << "in" << _subPath << "-"
                           << reason;
    auto item = SyncFileItemPtr::create();
    item->_file = ProcessDirectoryJob::PathTuple::joinPath(_listedPath, shown);
    item->_originalFile = item->_file;
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
    item->_status = SyncFileItem::NormalError;
    item->_errorString
        = tr("The server reported the file name \"%1\", which cannot be used on this computer").arg(shown);
    Q_EMIT itemDiscovered(item);
}

void DiscoverySingleDirectoryJob::emitEtag()
{
    // Without a Date header the time stays an invalid QDateTime, and receivers of the signal have
    // to expect that.
    QDateTime time;
    if (!_replyDate.isEmpty())
        time = QDateTime::fromString(QString::fromLatin1(_replyDate), Qt::RFC2822Date);
    Q_EMIT etag(_firstEtag, time);
}

// The one place where this job emits finished. Deletion is deferred because the callers are still
// running in a method of this object; they have to return right after the call, or a second result
// could follow.
void DiscoverySingleDirectoryJob::reportAndDelete(const HttpResult<QList<RemoteInfo>> &result)
{
    Q_EMIT finished(result);
    deleteLater();
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot()
{
    if (!_ignoredFirst) {
        // A multistatus without any entry: not even the directory itself.
        reportAndDelete(HttpError { 0, tr("Server error: PROPFIND reply is not XML formatted!") });
        return;
    }
    // Both ways emit the ETag before finished. For an encrypted folder the entries stay in
    // _results until applyMetadata() has replaced the server's names with the plain ones; if the
    // account lacks client-side encryption, they are delivered under the server's names.
    if (_encryptionStatusCurrent != SyncFileItem::ItemEncryptionStatus::NotEncrypted
        && _account->capabilities().clientSideEncryptionAvailable()) {
        emitEtag();
        fetchE2eMetadata();
        return;
    }
    emitEtag();
    // Handed over, not shared: the receiver reads the listing while this job still exists.
    reportAndDelete(std::exchange(_results, {}));
}

// The message goes from general to specific. It starts as the network error's text, becomes the
// "not XML" message when there was no network error but the reply was unusable, and is replaced by
// the listing job's own text if it refused the content, timed out or was too slow. A refused
// listing is also reported as 207, whatever status the reply had.
void DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot(QNetworkReply *reply)
{
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool invalidContentType = !contentType.contains(QLatin1String("application/xml; charset=utf-8"))
        && !contentType.contains(QLatin1String("application/xml; charset=\"utf-8\""))
        && !contentType.contains(QLatin1String("text/xml; charset=utf-8"))
        && !contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""));

    QString msg = reply->errorString();
    qCWarning(lcDiscovery) << "LSCOL job error" << msg << httpCode << reply->error();

    // Without a network error the reply came through but was no usable listing: either not XML
    // at all or XML the parser refused.
    if (reply->error() == QNetworkReply::NoError && (invalidContentType || httpCode == 207 || httpCode == 200))
        msg = tr("Server error: PROPFIND reply is not XML formatted!");
    // A listing refused for what it holds (too large, an entry outside the folder) says so.
    const auto *job = qobject_cast<const LsColJob *>(sender());
    if (job && !job->listingError().isEmpty()) {
        msg = job->listingError();
        httpCode = 207;
        _listingRefused = true;
    } else if (job && (job->timedOut() || job->tooSlow())) {
        msg = job->errorString();
    }

    if (reply->error() == QNetworkReply::ContentAccessDenied)
        Q_EMIT _account->termsOfServiceNeedToBeChecked();

    reportAndDelete(HttpError { httpCode, msg });
}

void DiscoverySingleDirectoryJob::fetchE2eMetadata()
{
    // The request is a child of this job, so it does not outlive it and its answer cannot reach a
    // deleted object.
    auto *job = new GetMetadataApiJob(_account, _localFileId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &DiscoverySingleDirectoryJob::metadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &DiscoverySingleDirectoryJob::metadataError);
    job->start();
}

QString DiscoverySingleDirectoryJob::topLevelE2eeFolderPath() const
{
    if (_topLevelE2eeFolderPaths.contains(_subPath))
        return QStringLiteral("/");
    // The slash added to the path keeps siblings apart: "/docs/secret" covers "/docs/secret/a" but
    // not "/docs/secret2". The result "/" has two meanings: this folder is itself a top-level
    // encrypted one, or no listed folder contains it.
    for (const QString &path : _topLevelE2eeFolderPaths) {
        if (_subPath.startsWith(path + QLatin1Char('/')))
            return Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(path));
    }
    return QStringLiteral("/");
}

void DiscoverySingleDirectoryJob::metadataReceived(const QJsonDocument &json, int statusCode)
{
    // sender() is valid only while the slot runs for the signal. The signature is therefore used
    // here and reduced to a flag for the lambda below, which runs when setup is complete and the
    // request may already be gone.
    auto *job = qobject_cast<GetMetadataApiJob *>(sender());
    if (!job) {
        reportAndDelete(HttpError { 0, tr("Encrypted metadata setup error!") });
        return;
    }
    const QString topLevel = topLevelE2eeFolderPath();
    const QString rootPath = topLevel == QLatin1String("/")
        ? topLevel
        : Utility::fullRemotePathToRemoteSyncRootRelative(topLevel, _remoteRootFolderPath);
    // A 404 means there is no document yet. It is passed on as empty metadata and is exempt from
    // the check for a missing signature.
    const QByteArray raw = statusCode == 404 ? QByteArray() : json.toJson(QJsonDocument::Compact);
    auto *metadata = new FolderMetadata(_account, _remoteRootFolderPath, raw,
        RootEncryptedFolderInfo(rootPath, {}, {}, {}), job->signature(), this);
    const bool unsigned_ = job->signature().isEmpty() && statusCode != 404;
    connect(metadata, &FolderMetadata::setupComplete, this, [this, metadata, unsigned_] {
        metadata->deleteLater();
        // Only documents of format 2.0 are signed; the older formats never carry a signature.
        if (unsigned_ && metadata->isVersion2AndUp()) {
            qCDebug(lcDiscovery) << "Initial signature is empty.";
            _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
            reportMetadataFailure(0, tr("Encrypted metadata setup error: initial signature from server is empty."));
            return;
        }
        // The checks run in a fixed order: missing signature, validity, counter. Only a document
        // that passed the first two reaches acceptCounter(), and names are applied only after all
        // three. Each refusal ends the job through reportMetadataFailure() and must return at
        // once.
        if (!metadata->isValid()) {
            QString message = tr("Encrypted metadata setup error!");
            if (metadata->failedCheck())
                message += QLatin1Char(' ')
                    + tr("The folder's metadata failed its check: it was altered or signed by an unknown key.");
            reportMetadataFailure(0, message);
            return;
        }
        if (!EncryptedFolderMetadataHandler::acceptCounter(_account.data(), _journal, _localFileId, *metadata)) {
            reportMetadataFailure(0,
                tr("The server sent an older version of the folder's metadata.") + QLatin1Char(' ')
                    + tr("The folder is left as it is until the server holds the newer version again."));
            return;
        }
        applyMetadata(*metadata);
    });
}

// Turns the listing's encrypted names into plain ones and finishes the job. The flags and
// encryption states are stored before finished is emitted, because the job deletes itself
// afterwards and a receiver can read them only until then.
void DiscoverySingleDirectoryJob::applyMetadata(const FolderMetadata &metadata)
{
    _isFileDropDetected = metadata.isFileDropPresent();
    _encryptedMetadataNeedUpdate = metadata.encryptedMetadataNeedUpdate();
    _e2eCertificateFingerprint = metadata.certificateSha256Fingerprint();
    _encryptionStatusRequired
        = EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(_account->capabilities().clientSideEncryptionVersion());
    _encryptionStatusCurrent = metadata.existingMetadataEncryptionStatus();

    QHash<QString, QString> plainNames;
    const auto files = metadata.files();
    for (const auto &file : files)
        plainNames.insert(file.encryptedFilename, file.plainFilename);
    // Dropped files become regular entries in this run's propagation and are taken in by the
    // next run; until then they are no error.
    QSet<QString> dropped;
    for (const auto &entry : metadata.fileDropEntries())
        dropped.insert(entry.encryptedFilename);

    QList<RemoteInfo> named;
    named.reserve(_results.size());
    // An entry goes one of four ways. A dropped file without an entry in the metadata is noted and
    // left out. Another entry without one is set aside in _unknownEncryptedEntries. One whose
    // plain name is unusable is reported as ignored. The rest are delivered under their plain
    // names. A file both named and dropped counts as named.
    for (RemoteInfo &result : _results) {
        const auto it = plainNames.constFind(result.name);
        // The plain name is checked like a name from a listing, since it becomes part of a local
        // path too. The iterator may be read only if the name was found, hence the condition.
        const QString reason = it == plainNames.constEnd() ? QString() : invalidServerNameReason(*it);
        if (it == plainNames.constEnd() && dropped.contains(result.name)) {
            _unknownEncryptedNames.insert(result.name);
            continue;
        }
        if (it == plainNames.constEnd()) {
            // Without an entry there is no key and no plain name: downloading it under its random
            // name would only put undecryptable bytes into the folder.
            _unknownEncryptedNames.insert(result.name);
            result.isE2eEncrypted = true;
            result.e2eMangledName = _subPath.mid(1) + QLatin1Char('/') + result.name;
            _unknownEncryptedEntries.append(result);
            continue;
        }
        if (!reason.isEmpty()) {
            reportUnknownEncryptedEntry(result.name, false);
            continue;
        }
        result.isE2eEncrypted = true;
        // This must come before the name is replaced, because it needs the encrypted one. With
        // _subPath "/docs/x" and the name "abc" it gives "docs/x/abc"; mid(1) drops the leading
        // slash.
        result.e2eMangledName = _subPath.mid(1) + QLatin1Char('/') + result.name;
        result.name = *it;
        named.append(result);
    }
    _results = named;
    reportAndDelete(std::exchange(_results, {}));
}

void DiscoverySingleDirectoryJob::reportUnknownEncryptedEntry(const QString &encryptedName, bool missing)
{
    _unknownEncryptedNames.insert(encryptedName);
    qCWarning(lcDiscovery) << "Ignoring an encrypted server entry" << encryptedName << "in" << _subPath
                           << (missing ? "that the folder's metadata does not name" : "with an unusable name");
    auto item = SyncFileItemPtr::create();
    // The path uses the encrypted name, since the plain one is either unknown or not fit for a
    // path.
    item->_file = ProcessDirectoryJob::PathTuple::joinPath(_listedPath, encryptedName);
    item->_originalFile = item->_file;
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
    item->_status = SyncFileItem::NormalError;
    item->_errorString = missing
        ? tr("The encrypted server entry \"%1\" is not listed in its folder's encryption data").arg(encryptedName)
        : tr("The encrypted server entry \"%1\" has a name that cannot be used on this computer").arg(encryptedName);
    Q_EMIT itemDiscovered(item);
}

void DiscoverySingleDirectoryJob::reportMetadataFailure(int httpReturnCode, const QString &message)
{
    // Going on with the random names would make every known file look deleted on the server and
    // remove it locally: the folder is left alone in this run and tried again in the next.
    // The status is the server's own, or none when the document itself was refused here.
    if (httpReturnCode > 0)
        qCWarning(lcDiscovery) << "Encrypted folder metadata could not be read" << _subPath << httpReturnCode;
    else
        qCWarning(lcDiscovery) << "Encrypted folder metadata refused" << _subPath << message;
    _metadataRefused = true;
    reportAndDelete(HttpError { httpReturnCode, message });
}

void DiscoverySingleDirectoryJob::metadataError(const QByteArray &fileId, int httpReturnCode)
{
    qCWarning(lcDiscovery) << "E2EE Metadata job error." << fileId << httpReturnCode;
    // With no entries there is nothing to translate, so the missing document counts as success and
    // an empty list is delivered. A 404 for a folder that does hold entries is a failure, as their
    // names cannot be resolved.
    if (httpReturnCode == 404 && _results.isEmpty()) {
        // An encrypted folder that holds nothing yet has no document either.
        reportAndDelete(_results);
        return;
    }
    reportMetadataFailure(httpReturnCode, tr("Could not read the encryption data of the folder (%1).").arg(httpReturnCode));
}

// DiscoverySingleLocalDirectoryJob ----------------------------------------------------------------

DiscoverySingleLocalDirectoryJob::DiscoverySingleLocalDirectoryJob(
    const AccountPtr &account, const QString &localPath, Vfs *vfs, QObject *parent)
    : QObject(parent)
    , _localPath(localPath)
    , _account(account)
    , _vfs(vfs)
{ }

// Reads the directory and ends with exactly one of finished, finishedNonFatalError or
// finishedFatalError. Items with an unreadable name are announced on the way, before that signal.
// Once the directory is open, each way out has to close the handle.
void DiscoverySingleLocalDirectoryJob::run()
{
    QString localPath = _localPath;
    if (localPath.endsWith(QLatin1Char('/')))
        localPath.chop(1);

    lowsync_vio_handle_t *dh = lowsync_vio_local_opendir(localPath);
    if (!dh) {
        // errno is copied at once, because the logging and string handling that follow may change
        // it. A refused permission is not fatal, whereas a missing directory or another error is.
        const int error = errno;
        qCInfo(lcDiscovery) << "Error while opening directory" << localPath << error;
        if (error == EACCES) {
            Q_EMIT finishedNonFatalError(tr("Directory not accessible on client, permission denied"));
        } else if (error == ENOENT) {
            Q_EMIT finishedFatalError(tr("Directory not found: %1").arg(localPath));
        } else {
            Q_EMIT finishedFatalError(tr("Error while opening directory %1").arg(localPath));
        }
        return;
    }

    QList<LocalInfo> results;
    // The loop depends on errno being 0 before each read: a null result means either the end or a
    // failure, and errno alone tells them apart. Each way back to the top resets it, since other
    // calls in the body may have set it.
    errno = 0;
    while (auto dirent = lowsync_vio_local_readdir(dh, _vfs)) {
        if (dirent->type == LowSyncEnums::ItemTypeSkip) {
            // An entry that vanished since the directory was read is gone indeed. One whose
            // metadata cannot be read still exists: leaving it out would make it look deleted.
            if (errno != 0 && errno != ENOENT) {
                const int error = errno;
                lowsync_vio_local_closedir(dh);
                qCWarning(lcDiscovery) << "Cannot read the metadata of" << dirent->name << "in" << localPath
                                       << "- errno:" << error;
                Q_EMIT finishedNonFatalError(tr("Directory not accessible on client, permission denied"));
                return;
            }
            errno = 0;
            continue;
        }

        // The decoder is created for each name, so an invalid sequence in one name cannot affect
        // hasError() for the next.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        LocalInfo i;
        i.name = decoder.decode(dirent->name);
        if (decoder.hasError()) {
            // A name that is not valid UTF-8 does not go into results. childIgnored and the
            // ignored item make the omission known, so the folder is not taken for one that was
            // read in full.
            Q_EMIT childIgnored(true);
            auto item = SyncFileItemPtr::create();
            item->_file = _localPath + i.name;
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::NormalError;
            item->_errorString = tr("Filename encoding is not valid");
            Q_EMIT itemDiscovered(item);
            errno = 0;
            continue;
        }
        i.modtime = dirent->modtime;
        i.size = dirent->size;
        i.inode = dirent->inode;
        i.type = dirent->type;
        i.isDirectory = dirent->type == LowSyncEnums::ItemTypeDirectory;
        i.isHidden = dirent->is_hidden;
        i.isVirtualFile = dirent->type == LowSyncEnums::ItemTypeVirtualFile
            || dirent->type == LowSyncEnums::ItemTypeVirtualFileDownload;
        i.isSymLink = dirent->type == LowSyncEnums::ItemTypeSoftLink;
        i.isMetadataMissing = dirent->is_metadata_missing;
        i.isPermissionsInvalid = dirent->is_permissions_invalid;
        results.push_back(i);
        errno = 0;
    }

    // Zero here means the loop ended at the real end of the directory.
    if (errno != 0) {
        const int error = errno;
        lowsync_vio_local_closedir(dh);
        // A read error can end the listing early: reporting the partial list would make the
        // missing entries look deleted.
        qCWarning(lcDiscovery) << "readdir failed for file in " << localPath << " - errno: " << error;
        Q_EMIT finishedFatalError(tr("Error while reading directory %1").arg(localPath));
        return;
    }

    errno = 0;
    if (lowsync_vio_local_closedir(dh) != 0)
        qCWarning(lcDiscovery) << "closedir failed for file in " << localPath << " - errno: " << errno;

    Q_EMIT finished(results);
}

// DiscoveryPhase ----------------------------------------------------------------------------------

DiscoveryPhase::DiscoveryPhase(QObject *parent)
    : QObject(parent)
{ }

DiscoveryPhase::~DiscoveryPhase() = default;

// Starts the one root job that may run at a time. It is called for the first directory and again
// for each queued removal, so the connection to slotItemDiscovered() is unique; otherwise each
// further start would make the slot run once more per item.
void DiscoveryPhase::startJob(ProcessDirectoryJob *job)
{
    TLN_ASSERT(!_currentRootJob);
    connect(this, &DiscoveryPhase::itemDiscovered, this, &DiscoveryPhase::slotItemDiscovered, Qt::UniqueConnection);
    connect(job, &ProcessDirectoryJob::finished, this, [this, job] { rootJobFinished(job); });
    _currentRootJob = job;
    job->start();
}

void DiscoveryPhase::rootJobFinished(ProcessDirectoryJob *job)
{
    TLN_ASSERT(_currentRootJob == job);
    // This is cleared first because startJob() below asserts that no root job is set. The parents
    // are restored before the job's own item is announced, so that the item goes out with its
    // parents already settled.
    _currentRootJob = nullptr;
    if (job->dirItem()) {
        restoreRemovedParents(job->dirItem());
        Q_EMIT itemDiscovered(job->dirItem());
    }
    job->deleteLater();

    // Directories whose removal was postponed run one after the other, in path order.
    if (!_queuedDeletedDirectories.isEmpty()) {
        // The job is taken out of the map before it starts, so findAndCancelDeletedJob() cannot
        // find and delete it while it runs. While it runs, further entries may be queued or
        // cancelled, which is why the map is looked at again after each job.
        auto nextJob = _queuedDeletedDirectories.take(_queuedDeletedDirectories.firstKey());
        startJob(nextJob);
    } else {
        // Waits until the last queued directory is done, because a removal can be cancelled or
        // turned into a restoration until then.
        markPermanentDeletionRequests();
        Q_EMIT finished();
    }
}

void DiscoveryPhase::scheduleMoreJobs()
{
    // The limit is at least 1, so a setting of 0 or less cannot stall the run. With a limit of 6
    // and 4 active jobs, the root job may start up to 2 more.
    const int limit = qMax(1, _syncOptions._parallelNetworkJobs);
    if (_currentRootJob && _currentlyActiveJobs < limit)
        _currentRootJob->processSubJobs(limit - _currentlyActiveJobs);
}

// Keeps a few facts about the announced items. The folders are stored as shared pointers, so
// keepEtagsAbove() can still change the instruction of an item that has already been announced.
void DiscoveryPhase::slotItemDiscovered(const SyncFileItemPtr &item)
{
    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR && item->_direction == SyncFileItem::Up)
        _hasUploadErrorItems = true;
    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Down)
        _hasDownloadRemovedItems = true;
    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA && item->isDirectory())
        _foldersWithNewEtag.insert(item->_file, item);
}

void DiscoveryPhase::setSelectiveSyncBlackList(const QStringList &list)
{
    _selectiveSyncBlackList = list;
    std::sort(_selectiveSyncBlackList.begin(), _selectiveSyncBlackList.end());
}

void DiscoveryPhase::setSelectiveSyncWhiteList(const QStringList &list)
{
    _selectiveSyncWhiteList = list;
    // The list must stay sorted: checkSelectiveSyncNewFolder() finds the place for a new entry by
    // binary search.
    std::sort(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end());
}

bool DiscoveryPhase::isInSelectiveSyncBlackList(const QString &path) const
{
    if (_selectiveSyncBlackList.isEmpty())
        return false;
    return SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncBlackList, path);
}

bool DiscoveryPhase::isInSelectiveSyncWhiteList(const QString &path) const
{
    if (_selectiveSyncWhiteList.isEmpty())
        return false;
    return SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncWhiteList, path);
}

namespace {
bool vfsIsOff(const SyncOptions &options)
{
    return !options._vfs || options._vfs->mode() == Vfs::Off;
}
} // namespace

// Answers true through the callback when newBigFolder was emitted for the folder, and false when
// it can be synced without asking. The callback may run before this method returns, for instance
// for a folder on the allow list, or later, once the server has reported the size. Callers must
// cope with both.
void DiscoveryPhase::checkSelectiveSyncNewFolder(
    const QString &path, RemotePermissions remotePerm, const std::function<void(bool)> &callback)
{
    if (_syncOptions._confirmExternalStorage && vfsIsOff(_syncOptions)
        && remotePerm.hasPermission(RemotePermissions::IsMounted)) {
        // External storage is confirmed once; the answer is kept in the allow list.
        if (_selectiveSyncWhiteList.contains(path + QLatin1Char('/')))
            return callback(false);
        Q_EMIT newBigFolder(path, true);
        return callback(true);
    }

    if (isInSelectiveSyncWhiteList(path))
        return callback(false);

    checkFolderSizeLimit(path, [this, path, callback](bool tooBig) {
        if (tooBig) {
            Q_EMIT newBigFolder(path, false);
            return callback(true);
        }
        // A folder within the limit joins the allow list, so the same path is not measured again.
        // Entries end in a slash, and upper_bound() keeps the list sorted: "b/" goes between "a/"
        // and "c/".
        const QString entry = path + QLatin1Char('/');
        const auto it = std::upper_bound(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end(), entry);
        _selectiveSyncWhiteList.insert(it, entry);
        callback(false);
    });
}

void DiscoveryPhase::checkSelectiveSyncExistingFolder(const QString &path)
{
    // Cheap conditions come first, and the size is asked for only if the user wants to be told and
    // has not yet decided about the folder by listing it. Nothing waits for the answer; its only
    // effect is the signal.
    if (_syncOptions._newBigFolderSizeLimit < 1 || !vfsIsOff(_syncOptions) || !notifyExistingFoldersOverLimit()
        || isInSelectiveSyncWhiteList(path) || isInSelectiveSyncBlackList(path))
        return;

    checkFolderSizeLimit(path, [this, path](bool tooBig) {
        if (tooBig)
            Q_EMIT existingFolderNowBig(path);
    });
}

bool DiscoveryPhase::notifyExistingFoldersOverLimit()
{
    // The configuration is read at the first call and the answer kept for the life of this object,
    // so the file is not read for each folder and a change made during the run is not seen.
    if (!_notifyExistingFoldersOverLimit)
        _notifyExistingFoldersOverLimit = ConfigFile().notifyExistingFoldersOverLimit();
    return *_notifyExistingFoldersOverLimit;
}

// Without a limit, or with virtual files on, the callback gets false at once and no request is
// sent. A failed request also gives false, as does a missing or unreadable size, which counts as
// 0. A folder of exactly the limit is too big: with a limit of 500, a size of 500 gives true and
// 499 gives false.
void DiscoveryPhase::checkFolderSizeLimit(const QString &path, const std::function<void(bool)> &completionCallback)
{
    const qint64 limit = _syncOptions._newBigFolderSizeLimit;
    if (limit <= 0 || !vfsIsOff(_syncOptions))
        return completionCallback(false);

    auto *propfindJob = new PropfindJob(_account, _remoteFolder + path, this);
    propfindJob->setProperties({ "resourcetype", plProperty("size") });
    connect(propfindJob, &PropfindJob::finishedWithError, this,
        [completionCallback](QNetworkReply *) { completionCallback(false); });
    connect(propfindJob, &PropfindJob::result, this, [path, limit, completionCallback](const QVariantMap &values) {
        bool ok = false;
        qint64 size = values.value(QStringLiteral("size")).toLongLong(&ok);
        if (!ok)
            size = 0;
        qCDebug(lcDiscovery) << "Folder size check complete for" << path << "result:" << size << "limit:" << limit;
        completionCallback(size >= limit);
    });
    propfindJob->start();
}

QString DiscoveryPhase::adjustRenamedPath(const QString &original, SyncFileItem::Direction direction) const
{
    // Changes going down use the renames in _renamedItemsRemote, any other direction those in
    // _renamedItemsLocal.
    return TLN::adjustRenamedPath(direction == SyncFileItem::Down ? _renamedItemsRemote : _renamedItemsLocal, original);
}

// Called when something planned for removal at originalPath turns out to live on elsewhere. It
// withdraws the item, the queued directory job and the removals below, and returns whether there
// was anything to withdraw, with the old ETag. If both an item and a queued job with an item
// exist, the ETag of the queued job's item is returned.
std::pair<bool, QByteArray> DiscoveryPhase::findAndCancelDeletedJob(const QString &originalPath)
{
    bool result = false;
    QByteArray oldEtag;
    const auto it = _deletedItem.find(originalPath);
    if (it != _deletedItem.end()) {
        const SyncFileItemPtr &item = *it;
        const auto instruction = item->_instruction;
        if (instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE
            && item->_type == LowSyncEnums::ItemTypeVirtualFile) {
            // A virtual file that is only being dehydrated keeps its instruction.
            oldEtag = item->_etag;
        } else {
            // These are the states in which an entry of the removal list can be withdrawn. In any
            // other state the run is reported as failed through fatalError, after the details have
            // been logged; the code below still clears the entry.
            if (!(instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE
                    || instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE
                    // the re-creation of a virtual file counts as a removal
                    || (item->_type == LowSyncEnums::ItemTypeVirtualFile
                        && instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW)
                    || (item->_isRestoration && instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW)
                    // a removed folder kept for what is ignored inside it (a conflicted copy)
                    || (item->isDirectory() && instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NONE))) {
                qCWarning(lcDiscovery) << "ENFORCE(FAILING)" << originalPath;
                qCWarning(lcDiscovery) << "instruction == LOWSYNC_INSTRUCTION_REMOVE"
                                       << (instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE);
                qCWarning(lcDiscovery) << "(item->_type == ItemTypeVirtualFile && instruction == "
                                          "LOWSYNC_INSTRUCTION_NEW)"
                                       << (item->_type == LowSyncEnums::ItemTypeVirtualFile
                                              && instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW);
                qCWarning(lcDiscovery) << "(item->_isRestoration && instruction == LOWSYNC_INSTRUCTION_NEW)"
                                       << (item->_isRestoration
                                              && instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW);
                qCWarning(lcDiscovery) << "instruction" << instruction;
                qCWarning(lcDiscovery) << "item->_type" << item->_type;
                qCWarning(lcDiscovery) << "item->_isRestoration " << item->_isRestoration;
                Q_EMIT addErrorToGui(SyncFileItem::FatalError, tr("Error while canceling deletion of a file"),
                    originalPath, ErrorCategory::GenericError);
                Q_EMIT fatalError(
                    tr("Error while canceling deletion of %1").arg(originalPath), ErrorCategory::GenericError);
            }
            // The item is shared with whoever received it when it was announced, so clearing the
            // instruction here withdraws the removal there as well. Erasing the map entry alone
            // would not.
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
            oldEtag = item->_etag;
        }
        _deletedItem.erase(it);
        result = true;
    }

    // take() returns null if nothing is queued. The map owns jobs that have not started, so the
    // job taken out is deleted here, after its item's ETag has been read.
    if (auto *otherJob = _queuedDeletedDirectories.take(originalPath)) {
        if (otherJob->dirItem())
            oldEtag = otherJob->dirItem()->_etag;
        delete otherJob;
        result = true;
    }
    if (result)
        cancelRemovalsBelow(originalPath);
    return { result, oldEtag };
}

void DiscoveryPhase::cancelRemovalsBelow(const QString &originalPath)
{
    // Removed folders are walked in path order, so a folder can be walked as removed before the
    // move that took it elsewhere is found (a move into another removed folder, later in that
    // order). What that walk planned below it would delete the moved contents at their old place
    // before the move runs; the contents are walked again at the destination.
    using namespace LowSyncEnums;
    // The slash limits this to what lies inside the folder. The maps are sorted, so these entries
    // follow each other: for "A" the prefix is "A/", the loop takes "A/x" and "A/x/y", and it
    // stops at "A0", which sorts after them.
    const QString prefix = originalPath + QLatin1Char('/');
    for (auto it = _deletedItem.lowerBound(prefix); it != _deletedItem.end() && it.key().startsWith(prefix);) {
        const SyncFileItemPtr &item = *it;
        const bool dehydrating = item->_instruction == LOWSYNC_INSTRUCTION_IGNORE && item->_type == ItemTypeVirtualFile;
        // Items being dehydrated and those without an instruction leave the list unchanged.
        // Removals are neutralised first and then leave it. Anything else stays in the list with
        // its instruction.
        if (!dehydrating && item->_instruction != LOWSYNC_INSTRUCTION_NONE) {
            if (item->_instruction != LOWSYNC_INSTRUCTION_REMOVE) {
                // A change below the moved folder was settled against its old place: the move
                // can no longer be carried out safely in this run.
                qCWarning(lcDiscovery) << "not cancelling" << it.key() << "below the moved" << originalPath
                                       << item->_instruction;
                ++it;
                continue;
            }
            qCInfo(lcDiscovery) << "cancelling the removal of" << it.key() << "moved with" << originalPath;
            item->_instruction = LOWSYNC_INSTRUCTION_NONE;
        }
        it = _deletedItem.erase(it);
    }
    for (auto it = _queuedDeletedDirectories.lowerBound(prefix);
         it != _queuedDeletedDirectories.end() && it.key().startsWith(prefix);) {
        // The deletion comes before erase(), which would drop the last pointer to the job. None of
        // these jobs has started, as startJob() is given only those already taken out of the map.
        delete it.value();
        it = _queuedDeletedDirectories.erase(it);
    }
}

void DiscoveryPhase::restoreRemovedParents(const SyncFileItemPtr &item)
{
    // Removed directories are settled after the rest of the tree, one by one in path order, so
    // their parents were settled before them without knowing what was found below.
    using namespace LowSyncEnums;
    // Files and items that are neither new nor left without an instruction return early. What
    // remains is a folder brought back (restored) or one that stays for what is in it (kept); the
    // two cases treat their parents differently.
    if (!item->isDirectory())
        return;
    // The removal list and the folders replaced by files are keyed by the path as it was synced:
    // below a renamed folder (even a case-only rename) the item's own path is the new one.
    QString parent = item->_originalFile;
    // The old path is used only if the removal list holds this very item there. Otherwise the
    // entry belongs to another item, and the item's own path is the key.
    if (parent.isEmpty() || _deletedItem.value(parent) != item)
        parent = item->_file;
    if (!_deletedItem.contains(parent))
        return;
    const bool restored = item->_instruction == LOWSYNC_INSTRUCTION_NEW;
    // Still in the removal list without an instruction: kept for a local-only child.
    const bool kept = item->_instruction == LOWSYNC_INSTRUCTION_NONE;
    if (!restored && !kept)
        return;
    if (kept && item->_direction == SyncFileItem::Down)
        keepEtagsAbove(parent);
    // For "A/B/C" this visits "A/B" and then "A". The sync root has no item of its own here, so
    // the loop ends when no slash is left.
    for (auto slash = parent.lastIndexOf(QLatin1Char('/')); slash > 0; slash = parent.lastIndexOf(QLatin1Char('/'))) {
        parent.truncate(slash);
        // Above a folder that moved, the old path's folders are no longer the item's parents.
        if (isRenamed(parent))
            break;
        if (const auto it = _deletedItem.constFind(parent); it != _deletedItem.constEnd()) {
            const SyncFileItemPtr &removed = *it;
            if (!removed->isDirectory())
                continue;
            if (kept) {
                // A parent is kept only if its removal goes the same way as this item. The path is
                // remembered because the removal was already announced: should a later restoration
                // bring the folder back, the item must not be announced again.
                if (removed->_instruction == LOWSYNC_INSTRUCTION_REMOVE && removed->_direction == item->_direction) {
                    qCInfo(lcDiscovery) << "keeping" << parent << "for what stays in" << item->_file;
                    removed->_instruction = LOWSYNC_INSTRUCTION_NONE;
                    _removalsKeptAfterAnnouncement.insert(parent);
                }
                continue;
            }
            // A removal kept for a local-only child has no instruction left, yet the folder is
            // still missing on the other side.
            const bool stillRemoved = removed->_instruction == LOWSYNC_INSTRUCTION_REMOVE
                || removed->_instruction == LOWSYNC_INSTRUCTION_NONE;
            // Suppose the server removed "A" and "A/B", and a local change brings "A/B" back as
            // new, going up. "A" still stands as removed, going down, so it becomes new and goes
            // up too; left as it was, its removal would take the restored folder with it. Parents
            // whose direction already matches are not touched.
            if (stillRemoved && removed->_direction != item->_direction) {
                qCInfo(lcDiscovery) << "bringing back" << parent << "for the changes below it in" << item->_file;
                const bool wasAnnounced = removed->_instruction == LOWSYNC_INSTRUCTION_REMOVE
                    || _removalsKeptAfterAnnouncement.contains(parent);
                removed->_instruction = LOWSYNC_INSTRUCTION_NEW;
                removed->_direction = item->_direction;
                // Items without an instruction were left out of the run when they were announced.
                if (!wasAnnounced)
                    Q_EMIT itemDiscovered(removed);
            }
        } else if (restored) {
            // A folder replaced by a file must not take the change below it along: as when the
            // change is found while walking the folder, the folder stays and the file becomes a
            // conflict.
            const auto changed = _typeChangedFolders.constFind(parent);
            if (changed == _typeChangedFolders.constEnd())
                continue;
            // This applies just to a folder replaced by a file where the replacement goes the
            // opposite way from the restored folder. In the same direction the two changes do not
            // contradict each other.
            const SyncFileItemPtr &typeChange = *changed;
            if (typeChange->_instruction != LOWSYNC_INSTRUCTION_TYPE_CHANGE || typeChange->isDirectory()
                || typeChange->_direction == item->_direction)
                continue;
            qCInfo(lcDiscovery) << "keeping the folder" << parent << "for the changes below it in" << item->_file;
            keepFolderReplacedByFile(*typeChange);
        }
    }
}

/// A folder the server removed that stays here for what must not go with it (a conflicted copy,
/// say) keeps the old ETags of the folders above it: with their new ones the next run would take
/// them as unchanged and the folder, from its record, as still on the server, and what the user
/// puts in it would go up into nothing. This way each run lists it again.
void DiscoveryPhase::keepEtagsAbove(const QString &path)
{
    // The walk starts above the given path: for "A/B/C" it checks "A/B" and "A". Only folders
    // whose metadata update is still pending are changed. Clearing the instruction works after
    // they were announced, because the items are shared.
    QString parent = path;
    for (auto slash = parent.lastIndexOf(QLatin1Char('/')); slash > 0; slash = parent.lastIndexOf(QLatin1Char('/'))) {
        parent.truncate(slash);
        const auto it = _foldersWithNewEtag.constFind(parent);
        if (it != _foldersWithNewEtag.constEnd()
            && (*it)->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA) {
            qCInfo(lcDiscovery) << "keeping the old ETag of" << parent << "for the folder kept in it" << path;
            (*it)->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
        }
    }
}

void DiscoveryPhase::keepFolderReplacedByFile(SyncFileItem &item)
{
    item._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT;
    // A replacement going up means that the file is local and the folder is on the server. The
    // item is turned round to bring the folder down, with the local file as the conflicting side.
    // A replacement going down keeps its type and direction.
    if (item._direction == SyncFileItem::Up) {
        item._type = LowSyncEnums::ItemTypeDirectory;
        item._direction = SyncFileItem::Down;
    }
}

// Holds back the walk of a removed directory until the rest of the tree is done, so that a move
// found in the meantime can still cancel it. The job belongs to the queue from here on: it is
// either started by rootJobFinished() or deleted by one of the cancelling methods.
void DiscoveryPhase::enqueueDirectoryToDelete(const QString &path, ProcessDirectoryJob *directoryJob)
{
    _queuedDeletedDirectories[path] = directoryJob;

    const auto item = directoryJob->dirItem();
    if (item && item->_isRestoration && item->_direction == SyncFileItem::Down
        && item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW) {
        _directoryNamesToRestoreOnPropagation.push_back(path);
    }
}

// Runs once at the end of discovery and sets the flag only on items that are still removals going
// up. A request whose item has since been cancelled, restored or turned the other way is logged
// and skipped, so it cannot affect a file that stays.
void DiscoveryPhase::markPermanentDeletionRequests()
{
    for (const QString &path : std::as_const(_permanentDeletionRequests)) {
        const auto it = _deletedItem.constFind(path);
        if (it == _deletedItem.constEnd()) {
            qCWarning(lcDiscovery) << "didn't find an item for" << path << "(yet)";
            continue;
        }
        const SyncFileItemPtr &item = *it;
        if (item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE || item->_direction != SyncFileItem::Up) {
            qCWarning(lcDiscovery)
                << "will not request permanent deletion for" << path
                << "as the instruction is not LOWSYNC_INSTRUCTION_REMOVE, or the direction is not Up";
            continue;
        }
        qCInfo(lcDiscovery) << "requested permanent server-side deletion for" << path;
        item->_wantsPermanentDeletion = true;
    }
}

} // namespace TLN
