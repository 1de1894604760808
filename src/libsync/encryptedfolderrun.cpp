#include "encryptedfolderrun.h"

#include "account.h"

namespace TLN {

EncryptedFolderRun::EncryptedFolderRun(PellionPropagator *propagator)
    : PropagatorJob(propagator)
    , _fileJobs(propagator)
{
    connect(&_fileJobs, &PropagatorJob::finished, this, &EncryptedFolderRun::fileJobsFinished);
}

EncryptedFolderRun::~EncryptedFolderRun()
{
    if (auto p = propagator())
        p->removeAllWorkInFlight(this);
}

bool EncryptedFolderRun::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted) {
        _state = Running;
        start();
        return true;
    }
    if (!_prepared)
        return false; // nothing of it may go before the metadata is stored
    return _fileJobs.scheduleSelfOrChild();
}

void EncryptedFolderRun::fetchMetadata(
    const QString &folderFullRemotePath, const QString &topLevelFolderPath, EncryptedFolderMetadataHandler::FetchMode mode)
{
    auto p = propagator();
    p->addWorkInFlight(this, isLikelyFinishedQuickly());
    _handler = std::make_unique<EncryptedFolderMetadataHandler>(
        p->account(), folderFullRemotePath, p->remotePath(), p->_journal, topLevelFolderPath);
    connect(_handler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this, &EncryptedFolderRun::fetchFinished);
    connect(_handler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this, &EncryptedFolderRun::uploadFinished);
    _handler->fetchMetadata(mode);
}

QSharedPointer<FolderMetadata> EncryptedFolderRun::folderMetadata() const
{
    return _handler ? _handler->folderMetadata() : nullptr;
}

void EncryptedFolderRun::fetchFinished(int statusCode, const QString &message)
{
    if (_storing) {
        // A refused lock is reported as a fetch result: it ends the store.
        uploadFinished(statusCode == 200 ? -1 : statusCode, message);
        return;
    }
    metadataFetched(statusCode, message);
}

void EncryptedFolderRun::storeMetadata()
{
    _storing = true;
    _handler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void EncryptedFolderRun::uploadFinished(int statusCode, const QString &message)
{
    if (!_storing)
        return;
    _storing = false;
    metadataStored(statusCode, message);
}

void EncryptedFolderRun::unlockAfterFailedStore(const std::function<void()> &then)
{
    if (!isFolderLocked()) {
        then();
        return;
    }
    // Nothing was done under the lock yet: release it before the files report, so the folder
    // does not stay blocked.
    connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this, then, Qt::SingleShotConnection);
    _handler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
}

void EncryptedFolderRun::prepared()
{
    if (_prepared)
        return;
    _prepared = true;
    if (auto p = propagator()) {
        p->removeAllWorkInFlight(this);
        // Stopped while it prepared: none of its files will start to let go of the lock.
        if (p->_abortRequested && isFolderLocked())
            leaveLockToNextRun();
        p->scheduleNextJob();
    }
    // A run whose files all failed before the lock has nothing to hold it.
    unlockOnceReleased();
}

QByteArray EncryptedFolderRun::folderToken() const
{
    return _handler ? _handler->folderToken() : QByteArray();
}

bool EncryptedFolderRun::isFolderLocked() const
{
    return _handler && _handler->isFolderLocked();
}

bool EncryptedFolderRun::isUnlockRunning() const
{
    return _handler && _handler->isUnlockRunning();
}

void EncryptedFolderRun::release(QObject *file)
{
    _holding.remove(file);
    // The file waits for the unlock without a request of its own: the next may start meanwhile.
    if (auto p = propagator())
        p->scheduleNextJob();
    unlockOnceReleased();
}

void EncryptedFolderRun::unlockOnceReleased()
{
    if (!_prepared || !_holding.isEmpty() || _lockLeftToNextRun || !isFolderLocked() || isUnlockRunning())
        return;
    if (auto p = propagator(); p && p->_abortRequested) {
        leaveLockToNextRun();
        return;
    }
    connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedFolderRun::runUnlocked,
        Qt::UniqueConnection);
    _handler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

void EncryptedFolderRun::leaveLockToNextRun()
{
    if (_lockLeftToNextRun)
        return;
    _lockLeftToNextRun = true;
    // Only the journal's row still knows the lock: the next run may lift it.
    if (_handler && !_handler->folderId().isEmpty())
        propagator()->account()->setE2eeLockHeldHere(_handler->folderId(), false);
}

void EncryptedFolderRun::abort(AbortType abortType)
{
    if (isFolderLocked())
        leaveLockToNextRun();
    if (abortType == Asynchronous)
        connect(&_fileJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    _fileJobs.abort(abortType);
}

void EncryptedFolderRun::fileJobsFinished(SyncFileItem::Status status)
{
    if (_state == Finished)
        return;
    _state = Finished;
    Q_EMIT finished(status);
}

} // namespace TLN
