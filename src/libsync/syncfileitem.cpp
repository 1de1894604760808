/*
 * Carries file state between three forms: the item a sync run works on, the journal record kept in
 * the database, and the property map of one PROPFIND entry. Items are built from a record or from
 * server properties, and are turned back into a record under their destination path. On the way
 * the encryption status passes through a pair of enum mappings, and lock state read from a record
 * goes through one copy step. A few predicates combine status, error text and instruction to
 * decide in which tab of the user interface an item appears.
 */
#include "syncfileitem.h"

#include "checksums.h"
#include "filesystem.h"
#include "loggablepath.h"
#include "syncjournalfilerecord.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFileItem, "corvath.sync.fileitem", QtInfoMsg)

namespace TLN {

namespace EncryptionStatusEnums {

// The mapping is not one to one. EncryptedMigratedV1_2Invalid is read as plain Encrypted, so an
// item written back through toDbEncryptionStatus() stores Encrypted and the invalid marker is
// gone. A stored number that matches no enumerator falls out of the switch and yields
// NotEncrypted.
ItemEncryptionStatus fromDbEncryptionStatus(JournalDbEncryptionStatus status)
{
    switch (status) {
    case JournalDbEncryptionStatus::Encrypted:
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid:
        return ItemEncryptionStatus::Encrypted;
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2:
        return ItemEncryptionStatus::EncryptedMigratedV1_2;
    case JournalDbEncryptionStatus::EncryptedMigratedV2_0:
        return ItemEncryptionStatus::EncryptedMigratedV2_0;
    case JournalDbEncryptionStatus::NotEncrypted:
        break;
    }
    return ItemEncryptionStatus::NotEncrypted;
}

JournalDbEncryptionStatus toDbEncryptionStatus(ItemEncryptionStatus status)
{
    switch (status) {
    case ItemEncryptionStatus::Encrypted:
        return JournalDbEncryptionStatus::Encrypted;
    case ItemEncryptionStatus::EncryptedMigratedV1_2:
        return JournalDbEncryptionStatus::EncryptedMigratedV1_2;
    case ItemEncryptionStatus::EncryptedMigratedV2_0:
        return JournalDbEncryptionStatus::EncryptedMigratedV2_0;
    case ItemEncryptionStatus::NotEncrypted:
        break;
    }
    return JournalDbEncryptionStatus::NotEncrypted;
}

// Thresholds are tested from the highest down, because a lower one would also accept the versions
// above it: 2.1 gives EncryptedMigratedV2_0, 1.2 gives EncryptedMigratedV1_2, 1.1 gives Encrypted
// and 0 gives NotEncrypted. With the test for 1.0 first, 2.0 would come out as plain Encrypted.
ItemEncryptionStatus fromEndToEndEncryptionApiVersion(double version)
{
    if (version >= 2.0)
        return ItemEncryptionStatus::EncryptedMigratedV2_0;
    if (version >= 1.2)
        return ItemEncryptionStatus::EncryptedMigratedV1_2;
    if (version >= 1.0)
        return ItemEncryptionStatus::Encrypted;
    return ItemEncryptionStatus::NotEncrypted;
}

} // namespace EncryptionStatusEnums

// A non-empty error text is enough, whatever the status. DetailError and BlacklistedError are not
// listed, so items with these statuses count only through their text.
bool SyncFileItem::hasErrorStatus() const
{
    return _status == SoftError || _status == NormalError || _status == FatalError || !_errorString.isEmpty();
}

bool SyncFileItem::showInIssuesTab() const
{
    return hasErrorStatus() || _status == Conflict;
}

// Mostly the complement of the issues tab, with two exceptions. A Restoration is listed here even
// if its error text also puts it among the issues. A conflict instruction that ended in Success is
// left out, and without an error text it then appears in neither tab.
bool SyncFileItem::showInProtocolTab() const
{
    return (!showInIssuesTab() || _status == Restoration)
        && !(_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT && _status == Success);
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    SyncJournalFileRecord rec = toSyncJournalFileRecord();
    // A failed lookup is only logged. The record is still returned, so the caller can't tell the
    // failure from the result.
    if (!FileSystem::getInode(localFileName, &rec._inode))
        qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    return rec;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecord() const
{
    SyncJournalFileRecord rec;
    // The record gets the path where the item ends up: a rename from a.txt to b.txt is stored as
    // b.txt.
    rec._path = destination().toUtf8();
    rec._modtime = _modtime;

    rec._type = _type;
    // The two types handled here name work to do rather than a lasting state. A finished download
    // leaves a normal file and a finished dehydration a virtual one, so the record gets the
    // resulting type. Other types are stored unchanged.
    if (_type == LowSyncEnums::ItemTypeVirtualFileDownload) {
        rec._type = LowSyncEnums::ItemTypeFile;
        qCInfo(lcFileItem)
            << "Changing item type from ItemTypeVirtualFileDownload to normal file to avoid wrong record "
               "type in database"
            << rec._path;
    } else if (_type == LowSyncEnums::ItemTypeVirtualFileDehydration) {
        rec._type = LowSyncEnums::ItemTypeVirtualFile;
    }

    rec._etag = _etag;
    rec._fileId = _fileId;
    rec._fileSize = _size;
    rec._remotePerm = _remotePerm;
    rec._isShared = _isShared;
    rec._sharedByMe = _sharedByMe;
    rec._lastShareStateFetchedTimestamp = _lastShareStateFetchedTimestamp;
    rec._ignoredChildrenRemote = _serverHasIgnoredFiles;
    rec._checksumHeader = _checksumHeader;
    rec._e2eMangledName = _encryptedFileName.toUtf8();
    rec._e2eEncryptionStatus = EncryptionStatusEnums::toDbEncryptionStatus(_e2eEncryptionStatus);
    rec._e2eCertificateFingerprint = _e2eCertificateFingerprint;

    // The record holds the lock as a flag and the owner type as a plain integer.
    // updateLockStateFromDbRecord() does the reverse, so a lock field added here has to be added
    // there as well to survive a round trip.
    rec._lockInfo._locked = _locked == LockStatus::LockedItem;
    rec._lockInfo._lockOwnerDisplayName = _lockOwnerDisplayName;
    rec._lockInfo._lockOwnerId = _lockOwnerId;
    rec._lockInfo._lockOwnerType = static_cast<qint64>(_lockOwnerType);
    rec._lockInfo._lockOwnerEditor = _lockEditorApp;
    rec._lockInfo._lockTime = _lockTime;
    rec._lockInfo._lockTimeout = _lockTimeout;
    rec._lockInfo._lockToken = _lockToken;
    rec._isLivePhoto = _isLivePhoto;
    rec._livePhotoFile = _livePhotoFile;

    rec._inode = _inode;
    return rec;
}

void SyncFileItem::updateLockStateFromDbRecord(const SyncJournalFileRecord &record)
{
    _locked = record._lockInfo._locked ? LockStatus::LockedItem : LockStatus::UnlockedItem;
    _lockOwnerType = static_cast<LockOwnerType>(record._lockInfo._lockOwnerType);
    _lockOwnerId = record._lockInfo._lockOwnerId;
    _lockOwnerDisplayName = record._lockInfo._lockOwnerDisplayName;
    _lockEditorApp = record._lockInfo._lockOwnerEditor;
    _lockTime = record._lockInfo._lockTime;
    _lockTimeout = record._lockInfo._lockTimeout;
    _lockToken = record._lockInfo._lockToken;
}

QString SyncFileItem::loggablePath() const
{
    return LoggablePath::of(_file, _isInsideEncryptedFolder, _encryptedFileName);
}

QString SyncFileItem::loggableDestination() const
{
    if (_renameTarget.isEmpty())
        return loggablePath();
    return LoggablePath::of(_renameTarget, _isInsideEncryptedFolder || !_encryptedFileName.isEmpty());
}

SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &rec)
{
    return fromSyncJournalFileRecord(rec, rec.path());
}

// Direction, instruction and status keep their defaults: the item describes stored state and
// carries no work yet. _renameTarget stays empty too, so destination() returns the given file.
SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &rec, const QString &file)
{
    auto item = SyncFileItemPtr::create();
    item->_file = file;
    item->_inode = rec._inode;
    item->_modtime = rec._modtime;
    item->_type = rec._type;
    item->_etag = rec._etag;
    item->_fileId = rec._fileId;
    item->_size = rec._fileSize;
    item->_remotePerm = rec._remotePerm;
    item->_serverHasIgnoredFiles = rec._ignoredChildrenRemote;
    item->_checksumHeader = rec._checksumHeader;
    item->_encryptedFileName = rec.e2eMangledName();
    item->_e2eEncryptionStatus = EncryptionStatusEnums::fromDbEncryptionStatus(rec._e2eEncryptionStatus);
    // No separate capability is read from the record; it starts out equal to the stored status.
    item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;
    item->_e2eCertificateFingerprint = rec._e2eCertificateFingerprint;
    item->updateLockStateFromDbRecord(rec);
    item->_isShared = rec._isShared;
    item->_lastShareStateFetchedTimestamp = rec._lastShareStateFetchedTimestamp;
    item->_sharedByMe = rec._sharedByMe;
    item->_isLivePhoto = rec._isLivePhoto;
    item->_livePhotoFile = rec._livePhotoFile;
    return item;
}

SyncFileItemPtr SyncFileItem::fromProperties(const QString &filePath, const QMap<QString, QString> &properties,
    RemotePermissions::MountedPermissionAlgorithm algorithm)
{
    auto item = SyncFileItemPtr::create();
    item->_file = filePath;
    item->_originalFile = filePath;

    // A missing resource type reads as an empty string, which makes the entry a file.
    const bool isDirectory = properties.value(QStringLiteral("resourcetype")).contains(QStringLiteral("collection"));
    item->_type = isDirectory ? LowSyncEnums::ItemTypeDirectory : LowSyncEnums::ItemTypeFile;

    // Sizes are 64-bit: files beyond 2 GiB are common and must not read as empty.
    if (!isDirectory) {
        // A missing, unreadable or negative size becomes 0: "-1" gives 0, while "3000000000" is
        // kept whole. Directories skip this and keep the default of 0.
        bool ok = false;
        const qint64 size = properties.value(QStringLiteral("size")).toLongLong(&ok);
        item->_size = ok && size >= 0 ? size : 0;
    }

    item->_fileId = properties.value(QStringLiteral("id")).toUtf8();

    if (properties.contains(QStringLiteral("permissions"))) {
        item->_remotePerm = RemotePermissions::fromServerString(
            properties.value(QStringLiteral("permissions")), algorithm, properties);
    }
    // Share types mark the item as shared even when the permissions property is absent or lacks
    // that flag. This has to come before _isShared is derived from the permissions below.
    if (!properties.value(QStringLiteral("share-types")).isEmpty())
        item->_remotePerm.setPermission(RemotePermissions::IsShared);
    item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::IsShared);
    // This timestamp is in milliseconds, unlike _modtime, which is in seconds.
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    // Only the exact value "1" counts as encrypted. The flag tells no format version, so the
    // result is never one of the migrated states.
    item->_e2eEncryptionStatus = properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1")
        ? ItemEncryptionStatus::Encrypted
        : ItemEncryptionStatus::NotEncrypted;
    if (item->isEncrypted())
        item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;

    item->_locked = properties.value(QStringLiteral("lock")) == QLatin1String("1") ? LockStatus::LockedItem
                                                                                   : LockStatus::UnlockedItem;
    // A missing, empty or negative value fails to parse and becomes 0, which for the owner type
    // means UserLock.
    const auto unsignedValue = [&properties](const char *name) -> qint64 {
        bool ok = false;
        const qulonglong v = properties.value(QString::fromLatin1(name)).toULongLong(&ok);
        return ok ? static_cast<qint64>(v) : 0;
    };
    item->_lockOwnerType = static_cast<LockOwnerType>(unsignedValue("lock-owner-type"));
    item->_lockOwnerDisplayName = properties.value(QStringLiteral("lock-owner-displayname"));
    item->_lockOwnerId = properties.value(QStringLiteral("lock-owner"));
    item->_lockEditorApp = properties.value(QStringLiteral("lock-owner-editor"));
    item->_lockTime = unsignedValue("lock-time");
    item->_lockTimeout = unsignedValue("lock-timeout");
    item->_lockToken = properties.value(QStringLiteral("lock-token"));

    const QDateTime lastModified
        = QDateTime::fromString(properties.value(QStringLiteral("getlastmodified")), Qt::RFC2822Date);
    // A missing or malformed date, or one at or before the epoch, leaves _modtime at its default
    // of 0.
    if (lastModified.isValid() && lastModified.toSecsSinceEpoch() > 0)
        item->_modtime = lastModified.toSecsSinceEpoch();

    if (properties.contains(QStringLiteral("getetag")))
        item->_etag = parseEtag(properties.value(QStringLiteral("getetag")).toUtf8().constData());
    if (properties.contains(QStringLiteral("checksums")))
        item->_checksumHeader = findBestChecksum(properties.value(QStringLiteral("checksums")).toUtf8());
    // The presence of the property sets the flag, even if its value is empty.
    if (properties.contains(QStringLiteral("metadata-files-live-photo"))) {
        item->_isLivePhoto = true;
        item->_livePhotoFile = properties.value(QStringLiteral("metadata-files-live-photo"));
    }

    item->_direction = None;
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
    return item;
}

} // namespace TLN
