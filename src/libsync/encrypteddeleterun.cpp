#include "encrypteddeleterun.h"

#include "common/syncjournaldb.h"
#include "encryptedmetadatareads.h"
#include "propagateremotedelete.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcEncryptedDeleteRun, "corvath.sync.propagator.remove.encrypted.run", QtInfoMsg)

bool EncryptedDeleteRun::takes(const SyncFileItem &item)
{
    return item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE && item._direction != SyncFileItem::Down
        && !item.isDirectory() && item._encryptedFileName.contains(QLatin1Char('/'));
}

QString EncryptedDeleteRun::folderOf(const SyncFileItem &item)
{
    return item._encryptedFileName.section(QLatin1Char('/'), 0, -2);
}

SyncJournalDb::E2eePendingDelete EncryptedDeleteRun::pendingDeleteOf(const SyncFileItem &item)
{
    return { Utility::noLeadingSlashPath(folderOf(item)), item._encryptedFileName.section(QLatin1Char('/'), -1),
        item._file };
}

EncryptedDeleteRun::EncryptedDeleteRun(PellionPropagator *propagator, const SyncFileItemVector &items)
    : EncryptedFolderRun(propagator)
    , _folder(items.isEmpty() ? QString() : folderOf(*items.first()))
{
    for (const SyncFileItemPtr &item : items) {
        PropagateItemJob *job = propagator->createJob(item);
        if (!job)
            continue;
        if (auto *file = qobject_cast<PropagateRemoteDelete *>(job)) {
            file->joinEncryptedRun(this);
            _files.append(file);
        }
        appendFileJob(job);
    }
}

EncryptedDeleteRun::~EncryptedDeleteRun() = default;

void EncryptedDeleteRun::start()
{
    auto p = propagator();
    SyncJournalFileRecord rootRecord;
    if (!p->_journal->getRootE2eFolderRecord(Utility::noLeadingSlashPath(_folder), &rootRecord)
        || !rootRecord.isValid()) {
        letFilesGo(Outcome::Alone); // each reports the missing folder on its own
        return;
    }
    qCInfo(lcEncryptedDeleteRun) << "Deleting" << _files.size() << "files of an encrypted folder under one lock";
    fetchMetadata(p->fullRemotePath(_folder), rootRecord.path(), EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

void EncryptedDeleteRun::metadataFetched(int statusCode, const QString &)
{
    const auto metadata = folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        // Each file then meets the missing or unreadable document as a single delete does.
        letFilesGo(Outcome::Alone);
        return;
    }
    for (const auto &file : std::as_const(_files)) {
        if (!file)
            continue;
        const QString fileName = file->_item->_file.section(QLatin1Char('/'), -1);
        for (const auto &entry : metadata->files()) {
            if (entry.plainFilename == fileName) {
                metadata->removeEncryptedFile(entry);
                break;
            }
        }
    }
    // Stored even when no entry went (interrupted deletes): it takes the lock the deletes need.
    storeMetadata();
}

void EncryptedDeleteRun::metadataStored(int statusCode, const QString &message)
{
    if (statusCode == 200) {
        // This run's downloads must not explain files with the document as it was before.
        propagator()->encryptedMetadataReads().forget(
            Utility::noTrailingSlashPath(Utility::noLeadingSlashPath(propagator()->fullRemotePath(_folder))));
        letFilesGo(Outcome::Locked);
        return;
    }
    qCInfo(lcEncryptedDeleteRun) << "Could not store the metadata of the encrypted folder" << statusCode;
    const QString text = message.isEmpty() ? QString::number(statusCode) : message;
    unlockAfterFailedStore([this, statusCode, text] { letFilesGo(Outcome::Failed, statusCode, text); });
}

void EncryptedDeleteRun::letFilesGo(Outcome outcome, int statusCode, const QString &message)
{
    if (isPrepared())
        return;
    _outcome = outcome;
    _failureStatus = statusCode;
    _failure = message;
    if (outcome == Outcome::Locked) {
        SyncJournalDb *journal = propagator()->_journal;
        for (const auto &file : std::as_const(_files)) {
            if (!file)
                continue;
            hold(file.data());
            journal->setE2eePendingDelete(pendingDeleteOf(*file->_item));
        }
        // The lock's token and the names on disk before anything is deleted under the lock: a
        // run killed before the unlock leaves the next run a way to lift the lock, and to take
        // out of the document the entries the lifted lock brings back for files already gone.
        journal->commit(QStringLiteral("encrypted delete lock"));
    }
    prepared();
}

void EncryptedDeleteRun::runUnlocked(const QByteArray &, int httpStatus)
{
    if (httpStatus == 200) {
        // The server keeps the document without their entries.
        SyncJournalDb *journal = propagator()->_journal;
        for (const auto &file : std::as_const(_files)) {
            if (file) {
                const SyncJournalDb::E2eePendingDelete deletion = pendingDeleteOf(*file->_item);
                journal->deleteE2eePendingDelete(deletion.folder, deletion.encryptedName);
            }
        }
    }
    Q_EMIT unlocked(httpStatus);
}

} // namespace TLN
