#pragma once

// What the upload protocols share beyond the upload base: the lock condition of a request, the
// parts of a server answer that go into the item, and the journal's record of a transfer.

#include "accountfwd.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

class QNetworkReply;

namespace TLN {
class AbstractNetworkJob;
}

namespace TLN::UploadProtocol {

/// Whether the item is locked by the account's own user, with a token known.
TLN_SYNC_EXPORT bool holdsOwnLock(const AccountPtr &account, const SyncFileItem &item);
/// The "If" condition that lets a request through the item's token lock; empty unless the item
/// is locked with a token by the account's own user.
TLN_SYNC_EXPORT QByteArray lockTokenCondition(const AccountPtr &account, const QString &file, const SyncFileItem &item);

/// Whether the upload is of a new file: one the journal knows no server version of. Such an
/// upload must not replace a file another client made under its name since discovery.
TLN_SYNC_EXPORT bool createsName(const SyncFileItem &item);

/// Keeps the HTTP status, time stamp and request id of a finished request in the item.
TLN_SYNC_EXPORT void takeReplyDetails(SyncFileItem &item, AbstractNetworkJob *job);

/// Keeps the exception name and message of a failed reply's body in the item.
TLN_SYNC_EXPORT void storeReplyException(SyncFileItem &item, QNetworkReply *reply);

/// Takes a file id the server sent (nothing when it is empty), noting when it replaces another.
TLN_SYNC_EXPORT void takeFileId(SyncFileItem &item, const QByteArray &fileId, const QLoggingCategory &category);

/// Takes the permission letters a server sends with the stored file ("PL-Perm"), so that the
/// record written now already matches what the next listing reports; nothing when it sent none.
TLN_SYNC_EXPORT void takeRemotePermissions(SyncFileItem &item, const QByteArray &letters);

/// Before the item takes the new ETag: the lock state of a journal record for another version.
TLN_SYNC_EXPORT void takeLockStateOfOtherVersion(SyncJournalDb *journal, SyncFileItem &item);

/// Gives a file whose modification time is unusable (not after 1970) the current time, on disk
/// and in the item; false, logged, when the file refuses it.
TLN_SYNC_EXPORT bool repairInvalidModtime(
    SyncFileItem &item, const QString &localPath, const QLoggingCategory &category);

/// Why a file with an unusable modification time does not go up.
TLN_SYNC_EXPORT QString invalidModtimeMessage(const QString &file);

/// What the checks of an upload compare of the local file, read with one look at it.
struct LocalFileState
{
    qint64 size = 0;
    qint64 modtime = 0;
    quint64 inode = 0;
};

/// The state of the local file at `path`; false when nothing is there.
TLN_SYNC_EXPORT bool localFileState(const QString &path, LocalFileState *state);

/// Whether the record of a transfer vouches for no byte of it: it names the checksum type that
/// was being computed while the chunks went ("<type>:") and no part sent. Such a transfer
/// started on the file as it is now (size and modification time tell), but none of its chunks
/// went through whole.
TLN_SYNC_EXPORT bool vouchesForNoBytes(const SyncJournalDb::UploadInfo &info);

/// The journal's record of a transfer of the item, with no errors counted yet.
TLN_SYNC_EXPORT SyncJournalDb::UploadInfo uploadInfo(const SyncFileItem &item, int chunk, uint transferId);

} // namespace TLN::UploadProtocol
