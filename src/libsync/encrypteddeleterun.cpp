#include "encrypteddeleterun.h"

#include "account.h"
#include "common/syncjournaldb.h"
#include "encryptedfoldermetadatahandler.h"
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

EncryptedDeleteRun::EncryptedDeleteRun(PellionPropagator *propagator, const SyncFileItemVector &items)
    : PropagatorJob(propagator)
    , _folder(items.isEmpty() ? QString() : folderOf(*items.first()))
    , _deletes(propagator)
{
    for (const SyncFileItemPtr &item : items) {
        PropagateItemJob *job = propagator->createJob(item);
        if (!job)
            continue;
        if (auto *file = qobject_cast<PropagateRemoteDelete *>(job)) {
            file->joinEncryptedRun(this);
            _files.append(file);
        }
        _deletes.appendJob(job);
    }
    connect(&_deletes, &PropagatorJob::finished, this, &EncryptedDeleteRun::deletesFinished);
}

EncryptedDeleteRun::~EncryptedDeleteRun()
{
    if (auto p = propagator())
        p->_activeJobList.removeAll(this);
}

bool EncryptedDeleteRun::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted) {
        _state = Running;
        start();
        return true;
    }
    if (!_prepared)
        return false; // nothing of it may go before the document is stored
    return _deletes.scheduleSelfOrChild();
}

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
    p->_activeJobList.append(this);
    _handler = std::make_unique<EncryptedFolderMetadataHandler>(
        p->account(), p->fullRemotePath(_folder), p->remotePath(), p->_journal, rootRecord.path());
    connect(_handler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this, &EncryptedDeleteRun::metadataFetched);
    connect(_handler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this, &EncryptedDeleteRun::metadataStored);
    _handler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

void EncryptedDeleteRun::metadataFetched(int statusCode, const QString &message)
{
    if (_storing) {
        // A refused lock is reported as a fetch result: it ends the store.
        metadataStored(statusCode == 200 ? -1 : statusCode, message);
        return;
    }
    const auto metadata = _handler->folderMetadata();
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
    _storing = true;
    _handler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void EncryptedDeleteRun::metadataStored(int statusCode, const QString &message)
{
    if (!_storing)
        return;
    _storing = false;
    if (statusCode == 200) {
        // This run's downloads must not explain files with the document as it was before.
        propagator()->encryptedMetadataReads().forget(Utility::noTrailingSlashPath(
            Utility::noLeadingSlashPath(propagator()->fullRemotePath(_folder))));
        letFilesGo(Outcome::Locked);
        return;
    }
    qCInfo(lcEncryptedDeleteRun) << "Could not store the metadata of the encrypted folder" << statusCode;
    const QString text = message.isEmpty() ? QString::number(statusCode) : message;
    if (_handler->isFolderLocked()) {
        // Nothing was deleted under the lock: release it before the files report.
        connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            [this, statusCode, text] { letFilesGo(Outcome::Failed, statusCode, text); }, Qt::SingleShotConnection);
        _handler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    letFilesGo(Outcome::Failed, statusCode, text);
}

void EncryptedDeleteRun::letFilesGo(Outcome outcome, int statusCode, const QString &message)
{
    if (_prepared)
        return;
    _outcome = outcome;
    _failureStatus = statusCode;
    _failure = message;
    if (outcome == Outcome::Locked) {
        for (const auto &file : std::as_const(_files)) {
            if (file)
                _holding.insert(file.data());
        }
    }
    _prepared = true;
    if (auto p = propagator()) {
        p->_activeJobList.removeAll(this);
        // Stopped while it prepared: none of its files will start to let go of the lock.
        if (p->_abortRequested && _handler && _handler->isFolderLocked())
            leaveLockToNextRun();
        p->scheduleNextJob();
    }
    unlockOnceReleased();
}

QByteArray EncryptedDeleteRun::folderToken() const
{
    return _handler ? _handler->folderToken() : QByteArray();
}

void EncryptedDeleteRun::release(PropagateRemoteDelete *file)
{
    _holding.remove(file);
    if (auto p = propagator())
        p->scheduleNextJob();
    unlockOnceReleased();
}

void EncryptedDeleteRun::unlockOnceReleased()
{
    if (!_prepared || !_holding.isEmpty() || _lockLeftToNextRun || !_handler || !_handler->isFolderLocked()
        || _handler->isUnlockRunning())
        return;
    if (auto p = propagator(); p && p->_abortRequested) {
        leaveLockToNextRun();
        return;
    }
    connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        [this](const QByteArray &, int httpStatus) { Q_EMIT unlocked(httpStatus); }, Qt::SingleShotConnection);
    _handler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

void EncryptedDeleteRun::leaveLockToNextRun()
{
    if (_lockLeftToNextRun)
        return;
    _lockLeftToNextRun = true;
    // Only the journal's row still knows the lock: the next run may lift it.
    if (_handler && !_handler->folderId().isEmpty())
        propagator()->account()->setE2eeLockHeldHere(_handler->folderId(), false);
}

void EncryptedDeleteRun::abort(AbortType abortType)
{
    if (_handler && _handler->isFolderLocked())
        leaveLockToNextRun();
    if (abortType == Asynchronous)
        connect(&_deletes, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    _deletes.abort(abortType);
}

void EncryptedDeleteRun::deletesFinished(SyncFileItem::Status status)
{
    if (_state == Finished)
        return;
    _state = Finished;
    Q_EMIT finished(status);
}

} // namespace TLN
