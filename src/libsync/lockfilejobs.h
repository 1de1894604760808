#pragma once

#include "abstractnetworkjob.h"
#include "accountfwd.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QString>

class QXmlStreamReader;

namespace TLN {

class SyncJournalDb;
class SyncJournalFileRecord;

/// Locks or unlocks one file on the server, writes the lock the server reports into the
/// file's journal record, and makes a file that somebody else holds read-only on disk.
class TLN_SYNC_EXPORT LockFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    static constexpr int LOCKED_HTTP_ERROR_CODE = 423;
    static constexpr int PRECONDITION_FAILED_ERROR_CODE = 412;

    /// `path` is the file's path below the WebDAV root and starts with `remoteSyncPath` (the
    /// folder's remote path ending in "/"); `expectedEtag` is the ETag the journal knows.
    explicit LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path,
        const QString &remoteSyncPath, const QString &localSyncPath, const QString &expectedEtag,
        const SyncFileItem::LockStatus requestedLockState, const SyncFileItem::LockOwnerType requestedOwnerType,
        QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    void finishedWithError(int httpErrorCode, const QString &errorString, const QString &lockOwnerName);
    void finishedWithoutError();

private:
    bool finished() override;

    SyncJournalFileRecord handleReply();
    void decodeStartElement(const QString &name, QXmlStreamReader &reader);
    void resetState();
    void setFileRecordLocked(SyncJournalFileRecord &record) const;
    /// The file's path relative to the folder, the key of its journal record.
    [[nodiscard]] QString relativePath() const;

    SyncJournalDb *_journal = nullptr;
    SyncFileItem::LockStatus _requestedLockState = SyncFileItem::LockStatus::LockedItem;
    SyncFileItem::LockOwnerType _requestedLockOwnerType = SyncFileItem::LockOwnerType::UserLock;

    SyncFileItem::LockStatus _lockStatus = SyncFileItem::LockStatus::UnlockedItem;
    SyncFileItem::LockOwnerType _lockOwnerType = SyncFileItem::LockOwnerType::UserLock;
    QString _userDisplayName;
    QString _editorName;
    QString _userId;
    QByteArray _etag;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
    QString _lockToken;
    QString _remoteSyncPathWithTrailingSlash;
    QString _localSyncPath;
    QString _existingEtag;
};

} // namespace TLN
