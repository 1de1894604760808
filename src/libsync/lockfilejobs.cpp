/*
 * Sends a LOCK or UNLOCK request for one file and stores the lock state the server answers with in
 * the sync journal. start() builds the request; finished() sorts the outcome by HTTP status and
 * passes the body of a success, locked or precondition-failed reply to handleReply(). That parses
 * the XML into the job's members through decodeStartElement(), checks them and copies them into
 * the file's journal record with setFileRecordLocked(). finished() emits exactly one of
 * finishedWithoutError and finishedWithError.
 */
#include "lockfilejobs.h"

#include "account.h"
#include "filesystem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>
#include <QXmlStreamReader>

Q_LOGGING_CATEGORY(lcLockFileJob, "corvath.sync.networkjob.lockfile", QtInfoMsg)

namespace TLN {

LockFileJob::LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path,
    const QString &remoteSyncPath, const QString &localSyncPath, const QString &expectedEtag,
    const SyncFileItem::LockStatus requestedLockState, const SyncFileItem::LockOwnerType requestedOwnerType,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _requestedLockState(requestedLockState)
    , _requestedLockOwnerType(requestedOwnerType)
    , _remoteSyncPathWithTrailingSlash(remoteSyncPath)
    , _localSyncPath(localSyncPath)
    , _existingEtag(expectedEtag)
{
    if (!_localSyncPath.endsWith(QLatin1Char('/')))
        _localSyncPath.append(QLatin1Char('/'));
}

// Gives the file's key in the journal: with the folder at /docs/ the path /docs/a/b.txt becomes
// a/b.txt. The remote prefix is used as passed in, so it has to end in a slash already. An empty
// result means the path lies outside the folder or is the folder itself, and the callers then skip
// the journal.
QString LockFileJob::relativePath() const
{
    if (!path().startsWith(_remoteSyncPathWithTrailingSlash)) {
        qCWarning(lcLockFileJob) << "path" << path() << "is not below the folder" << _remoteSyncPathWithTrailingSlash;
        return QString();
    }
    return path().mid(_remoteSyncPathWithTrailingSlash.size());
}

void LockFileJob::start()
{
    const QString relative = relativePath();
    QString lockPath = path();

    // The server knows an end-to-end encrypted file by its mangled name only.
    SyncJournalFileRecord rec;
    if (!relative.isEmpty() && _journal->getFileRecord(relative, &rec) && rec.isValid() && rec.isE2eEncrypted()) {
        lockPath = _remoteSyncPathWithTrailingSlash + rec.e2eMangledName();
        qCDebug(lcLockFileJob) << "will (un)lock e2ee file path=" << path() << " remotePath=" << lockPath;
    }

    qCInfo(lcLockFileJob) << "start with path:" << lockPath << "lock state:" << _requestedLockState
                          << "lock owner type:" << _requestedLockOwnerType;

    QNetworkRequest request;
    request.setRawHeader(QByteArrayLiteral("X-User-Lock"), QByteArrayLiteral("1"));
    // The type is sent only when the server's capabilities announce it; an app lock goes out
    // without the header even then.
    if (account()->capabilities().filesLockTypeAvailable()) {
        switch (_requestedLockOwnerType) {
        case SyncFileItem::LockOwnerType::UserLock:
            request.setRawHeader(QByteArrayLiteral("X-User-Lock-Type"), QByteArrayLiteral("0"));
            break;
        case SyncFileItem::LockOwnerType::AppLock:
            break;
        case SyncFileItem::LockOwnerType::TokenLock:
            request.setRawHeader(QByteArrayLiteral("X-User-Lock-Type"), QByteArrayLiteral("2"));
            break;
        }
    }

    QByteArray verb;
    switch (_requestedLockState) {
    case SyncFileItem::LockStatus::LockedItem:
        verb = QByteArrayLiteral("LOCK");
        // Makes the lock conditional on the version the caller knows: if the file has changed on
        // the server, the request fails with a precondition error. The header syntax wants the
        // ETag in quotes, so they are added here.
        request.setRawHeader(QByteArrayLiteral("If-Match"), '"' + _existingEtag.toLatin1() + '"');
        break;
    case SyncFileItem::LockStatus::UnlockedItem:
        verb = QByteArrayLiteral("UNLOCK");
        break;
    }
    sendRequest(verb, makeDavUrl(lockPath), request);

    AbstractNetworkJob::start();
}

bool LockFileJob::finished()
{
    if (reply()->error() != QNetworkReply::NoError) {
        qCInfo(lcLockFileJob) << "finished with error" << reply()->error() << reply()->errorString()
                              << _requestedLockState << _requestedLockOwnerType << _existingEtag;
        const int httpErrorCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (httpErrorCode == LOCKED_HTTP_ERROR_CODE) {
            // The body describes the present lock, so the journal can be brought up to date even
            // though the request failed. Reading consumes the body, hence one handleReply() call
            // per branch.
            const auto record = handleReply();
            const QString owner
                = record._lockInfo._lockOwnerType == static_cast<qint64>(SyncFileItem::LockOwnerType::UserLock)
                ? record._lockInfo._lockOwnerDisplayName
                : record._lockInfo._lockOwnerEditor;
            Q_EMIT finishedWithError(httpErrorCode, {}, owner);
        } else if (httpErrorCode == PRECONDITION_FAILED_ERROR_CODE) {
            const auto record = handleReply();
            // Unlocking a file that is not locked leaves it as the caller wanted.
            if (_requestedLockState == SyncFileItem::LockStatus::UnlockedItem && !record._lockInfo._locked) {
                Q_EMIT finishedWithoutError();
            } else {
                Q_EMIT finishedWithError(httpErrorCode, reply()->errorString(), {});
            }
        } else {
            Q_EMIT finishedWithError(httpErrorCode, reply()->errorString(), {});
        }
    } else {
        qCInfo(lcLockFileJob) << "success" << path() << _requestedLockState << _requestedLockOwnerType;
        handleReply();
        Q_EMIT finishedWithoutError();
    }
    return true;
}

void LockFileJob::setFileRecordLocked(SyncJournalFileRecord &record) const
{
    record._lockInfo._locked = (_lockStatus == SyncFileItem::LockStatus::LockedItem);
    record._lockInfo._lockOwnerType = static_cast<qint64>(_lockOwnerType);
    record._lockInfo._lockOwnerDisplayName = _userDisplayName;
    record._lockInfo._lockOwnerId = _userId;
    record._lockInfo._lockOwnerEditor = _editorName;
    record._lockInfo._lockTime = _lockTime;
    record._lockInfo._lockTimeout = _lockTimeout;
    record._lockInfo._lockToken = _lockToken;
    // A reply without an ETag leaves the recorded one alone, since an empty value would not match
    // the next listing.
    if (!_etag.isEmpty())
        record._etag = _etag;
}

// These are the values a member keeps when the reply leaves its element out: without a lock
// element the file counts as unlocked, without an owner type as a user lock.
void LockFileJob::resetState()
{
    _lockStatus = SyncFileItem::LockStatus::UnlockedItem;
    _lockOwnerType = SyncFileItem::LockOwnerType::UserLock;
    _userDisplayName.clear();
    _editorName.clear();
    _userId.clear();
    _etag.clear();
    _lockTime = 0;
    _lockTimeout = 0;
    _lockToken.clear();
}

SyncJournalFileRecord LockFileJob::handleReply()
{
    const auto xml = reply()->readAll();
    QXmlStreamReader reader(xml);

    resetState();

    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        // This is the local name without its namespace prefix, and start elements are seen at any
        // depth, so the nesting around the lock fields does not matter.
        const auto name = reader.name().toString();
        switch (type) {
        case QXmlStreamReader::StartElement:
            decodeStartElement(name, reader);
            break;
        default:
            break;
        }
    }
    if (reader.hasError())
        qCWarning(lcLockFileJob) << "The lock reply of" << path() << "is not valid XML:" << reader.errorString();

    // A lock the server reports must say who holds it and since when; anything less is not
    // written over what the journal knows.
    if (_lockStatus == SyncFileItem::LockStatus::LockedItem) {
        // A user lock needs a display name, an app lock an editor name, and every kind an owner id
        // and a positive time; a token lock has no further demand. Returning here leaves the
        // journal record and the file's permissions as they were.
        if ((_lockOwnerType == SyncFileItem::LockOwnerType::UserLock && _userDisplayName.isEmpty())
            || (_lockOwnerType == SyncFileItem::LockOwnerType::AppLock && _editorName.isEmpty()) || _userId.isEmpty()
            || _lockTime <= 0) {
            qCWarning(lcLockFileJob) << "Ignoring an incomplete lock reply for" << path();
            return {};
        }
    }

    const QString relative = relativePath();
    SyncJournalFileRecord record;
    if (!relative.isEmpty() && _journal->getFileRecord(relative, &record) && record.isValid()) {
        setFileRecordLocked(record);
        // The local file becomes read-only when another user holds the lock. An app lock does this
        // even under the account's own user id, while a user or token lock of that same user
        // leaves the permissions alone.
        if (_lockStatus == SyncFileItem::LockStatus::LockedItem
            && (_lockOwnerType == SyncFileItem::LockOwnerType::AppLock || _userId != account()->davUser())) {
            FileSystem::setFileReadOnly(_localSyncPath + relative, true);
        }
        const auto result = _journal->setFileRecord(record);
        if (!result) {
            qCWarning(lcLockFileJob) << "Error when setting the file record to the database" << record.path()
                                     << result.error();
        }
        _journal->commit(QStringLiteral("lock file job"));
        return record;
    }
    return {};
}

void LockFileJob::decodeStartElement(const QString &name, QXmlStreamReader &reader)
{
    // readElementText() moves the reader to the end tag and raises an error on a nested element,
    // which ends the loop in handleReply(). Text that is not a number sets ok to false.
    const auto readNumber = [&reader](bool *ok) { return reader.readElementText().toLongLong(ok); };

    if (name == QLatin1String("lock")) {
        bool ok = false;
        const auto value = readNumber(&ok);
        // A 2 or non-numeric text is dropped, and the status stays what it was, which is unlocked
        // after resetState().
        if (ok && (value == 0 || value == 1))
            _lockStatus = static_cast<SyncFileItem::LockStatus>(value);
    } else if (name == QLatin1String("lock-owner-type")) {
        bool ok = false;
        const auto value = readNumber(&ok);
        // Only 0 to 2 are cast to the enum; a 3 or unreadable text becomes a user lock.
        _lockOwnerType = ok && value >= 0 && value <= 2 ? static_cast<SyncFileItem::LockOwnerType>(value)
                                                        : SyncFileItem::LockOwnerType::UserLock;
    } else if (name == QLatin1String("lock-owner-displayname")) {
        _userDisplayName = reader.readElementText();
    } else if (name == QLatin1String("lock-owner")) {
        _userId = reader.readElementText();
    } else if (name == QLatin1String("lock-time")) {
        bool ok = false;
        const auto value = readNumber(&ok);
        // An unreadable time stays at 0, and the check in handleReply() then refuses a reply that
        // reports a lock.
        if (ok)
            _lockTime = value;
    } else if (name == QLatin1String("lock-timeout")) {
        bool ok = false;
        const auto value = readNumber(&ok);
        if (ok)
            _lockTimeout = value;
    } else if (name == QLatin1String("lock-token")) {
        _lockToken = reader.readElementText();
    } else if (name == QLatin1String("lock-owner-editor")) {
        _editorName = reader.readElementText();
    } else if (name == QLatin1String("getetag")) {
        // The journal keeps ETags as listings give them, without quotes: the record must still
        // match the next listing of the unchanged file.
        _etag = parseEtag(reader.readElementText().toUtf8().constData());
    }
}

} // namespace TLN
