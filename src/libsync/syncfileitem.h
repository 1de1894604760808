#pragma once

#include "tolvanesynclib.h"

#include "encryptionstatusenums.h"
#include "lazyfield.h"
#include "lowsync.h"
#include "remotepermissions.h"

#include <QMap>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

namespace TLN {

class SyncJournalFileRecord;
class SyncFileItem;

using SyncFileItemPtr = QSharedPointer<SyncFileItem>;
using SyncFileItemVector = QList<SyncFileItemPtr>;

/// Why an item failed, as far as the user interface and the blacklist care.
enum class ErrorCategory {
    NoError = 0,
    GenericError = 1,
    NetworkError = 2,
    InsufficientRemoteStorage = 3,
};

namespace EncryptionStatusEnums {
TLN_SYNC_EXPORT ItemEncryptionStatus fromDbEncryptionStatus(JournalDbEncryptionStatus status);
TLN_SYNC_EXPORT JournalDbEncryptionStatus toDbEncryptionStatus(ItemEncryptionStatus status);
TLN_SYNC_EXPORT ItemEncryptionStatus fromEndToEndEncryptionApiVersion(double version);
} // namespace EncryptionStatusEnums

/// What the server says of a file's lock beyond whether there is one (the item's own
/// `_locked`). Set for locked files only: the item keeps it out of line as one value.
struct SyncFileItemLock
{
    QString ownerId;
    QString ownerDisplayName;
    QString editorApp;
    QString token;
    qint64 time = 0;
    qint64 timeout = 0;

    [[nodiscard]] bool isNull() const
    {
        return ownerId.isNull() && ownerDisplayName.isNull() && editorApp.isNull() && token.isNull() && time == 0
            && timeout == 0;
    }
};

/// What the server answered to the item's last request: its status, date and request id, and the
/// exception a failure named. Unset until a request of the item returns: the item keeps it out of
/// line as one value, written together after each reply.
struct SyncFileItemReply
{
    qint64 httpErrorCode = 0;
    QByteArray responseTimeStamp;
    QByteArray requestId;
    QString errorExceptionName;
    QString errorExceptionMessage;

    [[nodiscard]] bool isNull() const
    {
        return httpErrorCode == 0 && responseTimeStamp.isNull() && requestId.isNull() && errorExceptionName.isNull()
            && errorExceptionMessage.isNull();
    }
};

/// Size and modification time of the file as the journal or the local disk knew it before this
/// run, for the checks that it did not change meanwhile. Unset on files that are new on both
/// sides, which the biggest runs (a first upload or download) consist of.
struct SyncFileItemPrevious
{
    qint64 size = 0;
    qint64 modtime = 0;

    [[nodiscard]] bool isNull() const { return size == 0 && modtime == 0; }
};

/// Where the server lets a file be fetched without its WebDAV URL, and the cookies that go along.
struct SyncFileItemDirectDownload
{
    QString url;
    QString cookies;

    [[nodiscard]] bool isNull() const { return url.isNull() && cookies.isNull(); }
};

template <>
TLN_SYNC_EXPORT LazyFieldValues<SyncFileItemLock> &lazyFieldValues<SyncFileItemLock>();
template <>
TLN_SYNC_EXPORT LazyFieldValues<SyncFileItemReply> &lazyFieldValues<SyncFileItemReply>();
template <>
TLN_SYNC_EXPORT LazyFieldValues<SyncFileItemPrevious> &lazyFieldValues<SyncFileItemPrevious>();
template <>
TLN_SYNC_EXPORT LazyFieldValues<SyncFileItemDirectDownload> &lazyFieldValues<SyncFileItemDirectDownload>();

/// One unit of work of a sync run: discovery creates it, propagation carries it out and writes
/// its outcome into it, the engine stores it in the journal. A plain value with public members.
class TLN_SYNC_EXPORT SyncFileItem
{
    Q_GADGET
public:
    enum Direction { None = 0, Up = 1, Down = 2 };
    Q_ENUM(Direction)

    enum Status {
        NoStatus = 0,
        FatalError = 1,
        NormalError = 2,
        SoftError = 3,
        Conflict = 4,
        FileIgnored = 5,
        FileLocked = 6,
        Restoration = 7,
        FileNameInvalid = 8,
        FileNameInvalidOnServer = 9,
        FileNameClash = 10,
        DetailError = 11,
        BlacklistedError = 12,
        Success = 13,
    };
    Q_ENUM(Status)

    enum class LockStatus { UnlockedItem = 0, LockedItem = 1 };
    Q_ENUM(LockStatus)

    enum class LockOwnerType { UserLock = 0, AppLock = 1, TokenLock = 2 };
    Q_ENUM(LockOwnerType)

    using ItemEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus;

    [[nodiscard]] QString destination() const { return _renameTarget.isEmpty() ? _file : _renameTarget.get(); }
    [[nodiscard]] bool isEmpty() const { return _file.isEmpty(); }
    /// The path the item had in the journal before this run; empty while nobody set it.
    [[nodiscard]] const QString &originalFile() const
    {
        return _originalFileIsFile ? _file : _originalFileIfOther.get();
    }
    /// Almost every item keeps its path, so an original path equal to `_file` costs no room of
    /// its own: set `_file` first.
    void setOriginalFile(const QString &path)
    {
        _originalFileIsFile = path == _file;
        _originalFileIfOther = _originalFileIsFile ? QString() : path;
    }
    /// Moves the item to another path and keeps the original one. Every change of `_file` once
    /// the original is set goes through here: a plain assignment would move the original along.
    void setFile(const QString &path)
    {
        if (_originalFileIsFile && path != _file) {
            _originalFileIfOther = _file;
            _originalFileIsFile = false;
        }
        _file = path;
    }
    [[nodiscard]] bool isDirectory() const { return _type == LowSyncEnums::ItemTypeDirectory; }
    [[nodiscard]] bool isEncrypted() const { return _e2eEncryptionStatus != ItemEncryptionStatus::NotEncrypted; }
    /// `_file` as log lines show it: no plain name of an entry inside an encrypted folder.
    [[nodiscard]] QString loggablePath() const;
    /// `destination()` as log lines show it.
    [[nodiscard]] QString loggableDestination() const;
    [[nodiscard]] bool hasErrorStatus() const;
    /// How many entries the item stands for in the progress: 1, or more for a removed folder
    /// that takes its contents along.
    [[nodiscard]] qint64 affectedItems() const { return 1 + _extraAffectedItems.get(); }
    void setAffectedItems(qint64 count) { _extraAffectedItems = count - 1; }
    [[nodiscard]] bool showInIssuesTab() const;
    [[nodiscard]] bool showInProtocolTab() const;

    // The parts of the lock and of the last reply, each group one field of the item.
    [[nodiscard]] const QString &lockOwnerId() const { return _lock->ownerId; }
    void setLockOwnerId(const QString &id) { _lock.setPart(&SyncFileItemLock::ownerId, id); }
    [[nodiscard]] const QString &lockOwnerDisplayName() const { return _lock->ownerDisplayName; }
    void setLockOwnerDisplayName(const QString &name) { _lock.setPart(&SyncFileItemLock::ownerDisplayName, name); }
    [[nodiscard]] const QString &lockEditorApp() const { return _lock->editorApp; }
    void setLockEditorApp(const QString &app) { _lock.setPart(&SyncFileItemLock::editorApp, app); }
    [[nodiscard]] const QString &lockToken() const { return _lock->token; }
    void setLockToken(const QString &token) { _lock.setPart(&SyncFileItemLock::token, token); }
    [[nodiscard]] qint64 lockTime() const { return _lock->time; }
    void setLockTime(qint64 time) { _lock.setPart(&SyncFileItemLock::time, time); }
    [[nodiscard]] qint64 lockTimeout() const { return _lock->timeout; }
    void setLockTimeout(qint64 timeout) { _lock.setPart(&SyncFileItemLock::timeout, timeout); }
    /// All parts of the lock at once.
    void setLock(SyncFileItemLock lock) { _lock = std::move(lock); }

    /// The status of the item's last request.
    [[nodiscard]] qint64 httpErrorCode() const { return _reply->httpErrorCode; }
    void setHttpErrorCode(qint64 code) { _reply.setPart(&SyncFileItemReply::httpErrorCode, code); }
    [[nodiscard]] const QByteArray &responseTimeStamp() const { return _reply->responseTimeStamp; }
    void setResponseTimeStamp(const QByteArray &date) { _reply.setPart(&SyncFileItemReply::responseTimeStamp, date); }
    [[nodiscard]] const QByteArray &requestId() const { return _reply->requestId; }
    void setRequestId(const QByteArray &id) { _reply.setPart(&SyncFileItemReply::requestId, id); }
    [[nodiscard]] const QString &errorExceptionName() const { return _reply->errorExceptionName; }
    void setErrorExceptionName(const QString &name) { _reply.setPart(&SyncFileItemReply::errorExceptionName, name); }
    [[nodiscard]] const QString &errorExceptionMessage() const { return _reply->errorExceptionMessage; }
    void setErrorExceptionMessage(const QString &message)
    {
        _reply.setPart(&SyncFileItemReply::errorExceptionMessage, message);
    }

    [[nodiscard]] qint64 previousSize() const { return _previous->size; }
    void setPreviousSize(qint64 size) { _previous.setPart(&SyncFileItemPrevious::size, size); }
    [[nodiscard]] qint64 previousModtime() const { return _previous->modtime; }
    void setPreviousModtime(qint64 modtime) { _previous.setPart(&SyncFileItemPrevious::modtime, modtime); }

    [[nodiscard]] const QString &directDownloadUrl() const { return _directDownload->url; }
    void setDirectDownloadUrl(const QString &url) { _directDownload.setPart(&SyncFileItemDirectDownload::url, url); }
    [[nodiscard]] const QString &directDownloadCookies() const { return _directDownload->cookies; }
    void setDirectDownloadCookies(const QString &cookies)
    {
        _directDownload.setPart(&SyncFileItemDirectDownload::cookies, cookies);
    }

    /// The journal record that stores this item's outcome; the inode is read from the local file.
    [[nodiscard]] SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;
    /// The same record with the item's own inode, for a caller that just read it from the file.
    [[nodiscard]] SyncJournalFileRecord toSyncJournalFileRecord() const;
    void updateLockStateFromDbRecord(const SyncJournalFileRecord &record);

    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &record);
    /// The same, for an item that goes by `file` rather than the record's own path.
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &record, const QString &file);
    /// An item from one PROPFIND entry whose property names carry no namespace.
    static SyncFileItemPtr fromProperties(const QString &filePath, const QMap<QString, QString> &properties,
        RemotePermissions::MountedPermissionAlgorithm algorithm);

    // Fields every item of a run uses come first, at their full width; fields that most items
    // leave unset (errors, renames, locks, encryption, direct downloads) are LazyFields, one byte
    // wide until set and kept together at the end: a run holds an item for every file it changes.
    QString _file;
    QByteArray _etag;
    QByteArray _fileId;
    qint64 _modtime = 0;
    qint64 _size = 0;
    quint64 _inode = 0;
    /// One of LowSyncEnums::SyncInstructions; they all fit in 16 bits.
    quint16 _instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
    RemotePermissions _remotePerm;

    LowSyncEnums::ItemType _type : 4 = LowSyncEnums::ItemTypeSkip;
    Direction _direction : 4 = None;
    Status _status : 5 = NoStatus;
    bool _serverHasIgnoredFiles : 1 = false;
    bool _hasBlacklistEntry : 1 = false;
    bool _errorMayBeBlacklisted : 1 = false;
    bool _isRestoration : 1 = false;
    bool _isSelectiveSync : 1 = false;
    /// A rename that only follows its folder's: the item was unchanged on both sides, so the
    /// folder's move carries it over and nothing of its own needs doing.
    bool _carriedByParentMove : 1 = false;
    ItemEncryptionStatus _e2eEncryptionStatus : 3 = ItemEncryptionStatus::NotEncrypted;
    ItemEncryptionStatus _e2eEncryptionServerCapability : 3 = ItemEncryptionStatus::NotEncrypted;
    ItemEncryptionStatus _e2eEncryptionStatusRemote : 3 = ItemEncryptionStatus::NotEncrypted;
    LockStatus _locked : 2 = LockStatus::UnlockedItem;
    LockOwnerType _lockOwnerType : 3 = LockOwnerType::UserLock;
    bool _isShared : 1 = false;
    bool _sharedByMe : 1 = false;
    bool _isFileDropDetected : 1 = false;
    bool _isEncryptedMetadataNeedUpdate : 1 = false;
    bool _isAnyInvalidCharChild : 1 = false;
    bool _isAnyCaseClashChild : 1 = false;
    bool _isLivePhoto : 1 = false;
    bool _isPermissionsInvalid : 1 = false;
    bool _wantsPermanentDeletion : 1 = false;
    /// Set by discovery for entries below an encrypted folder, whose plain names stay out of logs.
    bool _isInsideEncryptedFolder : 1 = false;
    /// originalFile() is `_file`; otherwise it is `_originalFileIfOther`.
    bool _originalFileIsFile : 1 = false;

    /// Unset on the new files of an upload until they go up, the biggest runs there are: lazy, so
    /// that the item of each such file is a size class smaller while discovery holds them all.
    LazyField<QByteArray> _checksumHeader;
    LazyField<QString> _renameTarget;
    /// Set only for an item whose original path differs from `_file` (a move, a rename).
    LazyField<QString> _originalFileIfOther;
    LazyField<QString> _encryptedFileName;
    LazyField<QByteArray> _e2eCertificateFingerprint;
    LazyField<QString> _errorString;
    LazyField<QString> _livePhotoFile;
    LazyField<QString> _discoveryResult;
    /// Set for shared files only.
    LazyField<qint64> _lastShareStateFetchedTimestamp;
    /// affectedItems() beyond the item itself.
    LazyField<qint64> _extraAffectedItems;
    // Groups of parts that are set together, one field each (read and written through the
    // accessors above): one field per part would put the item in the next larger allocation size.
    LazyField<SyncFileItemLock> _lock;
    LazyField<SyncFileItemReply> _reply;
    // Out of line, so that the item of a file new on both sides fits the next smaller allocation
    // size (one file of a first upload or download costs 16 bytes less); a changed file pays the
    // table's entry instead.
    LazyField<SyncFileItemPrevious> _previous;
    LazyField<SyncFileItemDirectDownload> _directDownload;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::SyncFileItemPtr)
Q_DECLARE_METATYPE(TLN::ErrorCategory)
