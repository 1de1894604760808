#pragma once

#include "tolvanesynclib.h"

#include "encryptionstatusenums.h"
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

    [[nodiscard]] QString destination() const { return _renameTarget.isEmpty() ? _file : _renameTarget; }
    [[nodiscard]] bool isEmpty() const { return _file.isEmpty(); }
    [[nodiscard]] bool isDirectory() const { return _type == LowSyncEnums::ItemTypeDirectory; }
    [[nodiscard]] bool isEncrypted() const { return _e2eEncryptionStatus != ItemEncryptionStatus::NotEncrypted; }
    /// `_file` as log lines show it: no plain name of an entry inside an encrypted folder.
    [[nodiscard]] QString loggablePath() const;
    /// `destination()` as log lines show it.
    [[nodiscard]] QString loggableDestination() const;
    [[nodiscard]] bool hasErrorStatus() const;
    [[nodiscard]] bool showInIssuesTab() const;
    [[nodiscard]] bool showInProtocolTab() const;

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

    QString _file;
    QString _renameTarget;
    QString _originalFile;
    QString _encryptedFileName;

    LowSyncEnums::ItemType _type : 4 = LowSyncEnums::ItemTypeSkip;
    Direction _direction : 4 = None;
    bool _serverHasIgnoredFiles : 2 = false;
    bool _hasBlacklistEntry : 2 = false;
    bool _errorMayBeBlacklisted : 2 = false;
    Status _status : 5 = NoStatus;
    bool _isRestoration : 2 = false;
    bool _isSelectiveSync : 2 = false;

    ItemEncryptionStatus _e2eEncryptionStatus = ItemEncryptionStatus::NotEncrypted;
    ItemEncryptionStatus _e2eEncryptionServerCapability = ItemEncryptionStatus::NotEncrypted;
    ItemEncryptionStatus _e2eEncryptionStatusRemote = ItemEncryptionStatus::NotEncrypted;
    QByteArray _e2eCertificateFingerprint;

    quint16 _httpErrorCode = 0;
    RemotePermissions _remotePerm;
    QString _errorString;
    QString _errorExceptionName;
    QString _errorExceptionMessage;
    QByteArray _responseTimeStamp;
    QByteArray _requestId;
    int _affectedItems = 1;
    /// One of LowSyncEnums::SyncInstructions.
    int _instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
    qint64 _modtime = 0;
    QByteArray _etag;
    qint64 _size = 0;
    quint64 _inode = 0;
    QByteArray _fileId;
    QByteArray _checksumHeader;

    qint64 _previousSize = 0;
    qint64 _previousModtime = 0;

    QString _directDownloadUrl;
    QString _directDownloadCookies;

    LockStatus _locked = LockStatus::UnlockedItem;
    QString _lockOwnerId;
    QString _lockOwnerDisplayName;
    LockOwnerType _lockOwnerType = LockOwnerType::UserLock;
    QString _lockEditorApp;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
    QString _lockToken;

    bool _isShared = false;
    qint64 _lastShareStateFetchedTimestamp = 0;
    bool _sharedByMe = false;
    bool _isFileDropDetected = false;
    bool _isEncryptedMetadataNeedUpdate = false;
    bool _isAnyInvalidCharChild = false;
    bool _isAnyCaseClashChild = false;
    bool _isLivePhoto = false;
    QString _livePhotoFile;
    bool _isPermissionsInvalid = false;
    QString _discoveryResult;
    bool _wantsPermanentDeletion = false;

    /// A rename that only follows its folder's: the item was unchanged on both sides, so the
    /// folder's move carries it over and nothing of its own needs doing.
    bool _carriedByParentMove = false;
    /// Set by discovery for entries below an encrypted folder, whose plain names stay out of logs.
    bool _isInsideEncryptedFolder = false;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::SyncFileItemPtr)
Q_DECLARE_METATYPE(TLN::ErrorCategory)
