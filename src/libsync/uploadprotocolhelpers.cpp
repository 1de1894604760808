/*
 * Moves upload state between the sync item, the server's replies and the journal. Before a
 * request, the item and account give the lock condition; after it, the take and store functions
 * copy the outcome into the item, and an empty file id or empty permission letters leave the old
 * value in place. Other helpers look at the local file, repair its time and build or judge a
 * journal record. Nothing is remembered here between calls: what changes is the caller's item,
 * state or file.
 */
#include "uploadprotocolhelpers.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "checksums.h"
#include "filesystem.h"
#include "lowsync_vio_local_win.h"
#include "propagateupload.h"
#include "remotepermissions.h"
#include "syncjournalfilerecord.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace TLN::UploadProtocol {

bool holdsOwnLock(const AccountPtr &account, const SyncFileItem &item)
{
    // The token of a lock that someone else holds is theirs: presenting it would write past
    // their lock.
    return item._locked == SyncFileItem::LockStatus::LockedItem && !item._lockToken.isEmpty() && account
        && !item._lockOwnerId.isEmpty() && item._lockOwnerId == account->davUser();
}

QByteArray lockTokenCondition(const AccountPtr &account, const QString &file, const SyncFileItem &item)
{
    if (item._lockOwnerType != SyncFileItem::LockOwnerType::TokenLock || !holdsOwnLock(account, item))
        return {};
    // For an account URL U, the file "/a.txt" and the token T this gives "<U/a.txt>
    // (<opaquelocktoken:T>)", which ties the token to that one resource. The file is appended as
    // it stands, so it has to bring the slash that U lacks.
    return (QLatin1Char('<') + account->davUrl().toString() + file + QStringLiteral("> (<opaquelocktoken:")
        + item._lockToken + QStringLiteral(">)"))
        .toUtf8();
}

bool createsName(const SyncFileItem &item)
{
    return item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
}

void takeReplyDetails(SyncFileItem &item, AbstractNetworkJob *job)
{
    // Without an HTTP answer the attribute is an invalid variant, which toInt() turns into 0.
    item._httpErrorCode = quint16(job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    item._responseTimeStamp = job->responseTimestamp();
    item._requestId = job->requestId();
}

void storeReplyException(SyncFileItem &item, QNetworkReply *reply)
{
    const auto exception = getExceptionFromReply(reply);
    item._errorExceptionName = QString::fromUtf8(exception.first);
    item._errorExceptionMessage = QString::fromUtf8(exception.second);
}

void takeFileId(SyncFileItem &item, const QByteArray &fileId, const QLoggingCategory &category)
{
    if (fileId.isEmpty())
        return;
    // A first id is no change. A differing one is only logged and still replaces the old.
    if (!item._fileId.isEmpty() && item._fileId != fileId)
        qCWarning(category) << "File ID changed!" << item._fileId << fileId;
    item._fileId = fileId;
}

void takeRemotePermissions(SyncFileItem &item, const QByteArray &letters)
{
    if (letters.isEmpty())
        return;
    item._remotePerm = RemotePermissions::fromServerString(
        QString::fromLatin1(letters), RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>());
}

void takeLockStateOfOtherVersion(SyncJournalDb *journal, SyncFileItem &item)
{
    SyncJournalFileRecord record;
    // A record with the item's own ETag describes this very version and has nothing to add.
    if (journal->getFileRecord(item.destination(), &record) && record.isValid() && record._etag != item._etag)
        item.updateLockStateFromDbRecord(record);
}

bool localFileState(const QString &path, LocalFileState *state)
{
    lowsync_file_stat_s stat;
    // On failure `state` keeps what the caller had in it.
    if (lowsync_vio_local_stat(path, &stat) != 0)
        return false;
    state->size = stat.size;
    state->modtime = stat.modtime;
    state->inode = stat.inode;
    return true;
}

bool repairInvalidModtime(SyncFileItem &item, const QString &localPath, const QLoggingCategory &category)
{
    if (item._modtime > 0)
        return true;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qCInfo(category) << "File" << localPath << "has invalid modification time of" << item._modtime
                     << "-- trying to update it to" << now;
    // The disk comes first: the item gets the new time only once the file has taken it, so the two
    // cannot drift apart.
    if (!FileSystem::setModTime(localPath, now)) {
        qCWarning(category) << "Could not update modification time for" << localPath;
        return false;
    }
    item._modtime = now;
    return true;
}

QString invalidModtimeMessage(const QString &file)
{
    return QCoreApplication::translate(
        "TLN::PropagateUploadFileCommon", "File %1 has invalid modification time. Do not upload to the server.")
        .arg(QDir::toNativeSeparators(file));
}

bool vouchesForNoBytes(const SyncJournalDb::UploadInfo &info)
{
    QByteArray type;
    QByteArray checksum;
    // "SHA1:" names a type without a checksum and qualifies; "SHA1:ab12" carries one and does not.
    // An empty header is ruled out beforehand, as it names no type.
    return info._valid && info._sentChecksum.isEmpty() && !info._contentChecksum.isEmpty()
        && parseChecksumHeader(info._contentChecksum, &type, &checksum) && checksum.isEmpty();
}

SyncJournalDb::UploadInfo uploadInfo(const SyncFileItem &item, int chunk, uint transferId)
{
    // The content checksum is only a start value: records written ahead take this with chunk 0 and
    // transfer id 0, then put in the checksum they computed themselves.
    SyncJournalDb::UploadInfo info;
    info._valid = true;
    info._chunk = chunk;
    info._transferid = transferId;
    info._modtime = item._modtime;
    info._errorCount = 0;
    info._contentChecksum = item._checksumHeader;
    info._size = item._size;
    return info;
}

} // namespace TLN::UploadProtocol
