#pragma once

#include "encryptionstatusenums.h"
#include "lowsync.h"
#include "lowsynclib.h"
#include "remotepermissions.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace TLN {

/// The lock state of a file as the server last reported it.
struct TLN_LOWSYNC_EXPORT SyncJournalFileLockInfo
{
    bool _locked = false;
    QString _lockOwnerDisplayName;
    QString _lockOwnerId;
    /// A lock owner kind (user 0, app 1, token 2), kept as the number the server sent.
    qint64 _lockOwnerType = 0;
    QString _lockOwnerEditor;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
    QString _lockToken;
};

/// One row of the journal's file table: what the last sync saw of an item on both sides.
class TLN_LOWSYNC_EXPORT SyncJournalFileRecord
{
public:
    [[nodiscard]] bool isValid() const { return !_path.isEmpty(); }
    [[nodiscard]] bool isDirectory() const { return _type == LowSyncEnums::ItemTypeDirectory; }
    [[nodiscard]] bool isFile() const
    {
        return _type == LowSyncEnums::ItemTypeFile || _type == LowSyncEnums::ItemTypeVirtualFileDehydration;
    }
    [[nodiscard]] bool isVirtualFile() const
    {
        return _type == LowSyncEnums::ItemTypeVirtualFile || _type == LowSyncEnums::ItemTypeVirtualFileDownload;
    }
    [[nodiscard]] bool isE2eEncrypted() const
    {
        return _e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    }
    [[nodiscard]] QString path() const { return QString::fromUtf8(_path); }
    [[nodiscard]] QString e2eMangledName() const { return QString::fromUtf8(_e2eMangledName); }
    /// The leading decimal digits of the file id: the server's numeric id without its instance suffix.
    [[nodiscard]] QByteArray numericFileId() const;
    [[nodiscard]] QDateTime modDateTime() const;

    QByteArray _path;
    quint64 _inode = 0;
    qint64 _modtime = 0;
    LowSyncEnums::ItemType _type = LowSyncEnums::ItemTypeSkip;
    QByteArray _etag;
    QByteArray _fileId;
    qint64 _fileSize = 0;
    RemotePermissions _remotePerm;
    bool _ignoredChildrenRemote = false;
    QByteArray _checksumHeader;
    QByteArray _e2eMangledName;
    EncryptionStatusEnums::JournalDbEncryptionStatus _e2eEncryptionStatus
        = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    QByteArray _e2eCertificateFingerprint;
    SyncJournalFileLockInfo _lockInfo;
    bool _isShared = false;
    qint64 _lastShareStateFetchedTimestamp = 0;
    bool _sharedByMe = false;
    bool _isLivePhoto = false;
    QString _livePhotoFile;
};

/// Compares what identifies the synced state of an item; encryption, lock, share and
/// live-photo fields are deliberately left out.
TLN_LOWSYNC_EXPORT bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs);

/// A failed item and when to try it again.
class TLN_LOWSYNC_EXPORT SyncJournalErrorBlacklistRecord
{
public:
    enum Category {
        Normal = 0,
        /// The server answered that its storage is full.
        InsufficientRemoteStorage = 1,
    };

    int _retryCount = 0;
    QString _errorString;
    Category _errorCategory = Category::Normal;
    qint64 _lastTryModtime = 0;
    QByteArray _lastTryEtag;
    qint64 _lastTryTime = 0;
    qint64 _ignoreDuration = 0;
    QString _file;
    QString _renameTarget;
    QByteArray _requestId;

    [[nodiscard]] bool isValid() const;
};

/// What a conflict copy (or a case-clash copy) was made from.
class TLN_LOWSYNC_EXPORT ConflictRecord
{
public:
    QByteArray path;
    QByteArray baseFileId;
    /// -1 when the base file's modification time is not known.
    qint64 baseModtime = -1;
    QByteArray baseEtag;
    /// The base file's path when the conflict arose; it may have moved since.
    QByteArray basePath;

    [[nodiscard]] bool isValid() const { return !path.isEmpty(); }
};

} // namespace TLN
