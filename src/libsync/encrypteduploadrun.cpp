#include "encrypteduploadrun.h"

#include "account.h"
#include "common/syncjournaldb.h"
#include "encryptedfoldermetadatahandler.h"
#include "encryptedmetadatareads.h"
#include "propagateupload.h"
#include "propagateuploadencrypted.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcEncryptedUploadRun, "corvath.sync.propagator.upload.encrypted.run", QtInfoMsg)

bool EncryptedUploadRun::takes(const SyncFileItem &item)
{
    using namespace LowSyncEnums;
    return item._direction == SyncFileItem::Up && item._type == ItemTypeFile
        && (item._instruction == LOWSYNC_INSTRUCTION_NEW || item._instruction == LOWSYNC_INSTRUCTION_SYNC)
        && item._size >= 0 && item._size <= maximumFileSize && !item._isRestoration
        && (item.originalFile().isEmpty() || item.originalFile() == item._file) && item._renameTarget.isEmpty()
        // A recall file carries a tag of its own.
        && !item._file.contains(QLatin1String(".sys.admin#recall#"));
}

EncryptedUploadRun::EncryptedUploadRun(
    PellionPropagator *propagator, const QString &remoteParentPath, const SyncFileItemVector &items)
    : PropagatorJob(propagator)
    , _remoteParentPath(Utility::noLeadingSlashPath(remoteParentPath))
    , _uploads(propagator)
{
    QString root = Utility::noLeadingSlashPath(propagator->remotePath());
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    _remoteParentAbsolutePath = Utility::noTrailingSlashPath(root + _remoteParentPath);
    for (const SyncFileItemPtr &item : items) {
        PropagateItemJob *job = propagator->createJob(item);
        if (!job)
            continue;
        if (auto *upload = qobject_cast<PropagateUploadFileCommon *>(job)) {
            auto *file = new PropagateUploadEncrypted(propagator, _remoteParentPath, item, upload);
            file->joinRun(this);
            upload->joinEncryptedRun(file);
            _files.append(file);
        }
        _uploads.appendJob(job);
    }
    connect(&_uploads, &PropagatorJob::finished, this, &EncryptedUploadRun::uploadsFinished);
}

EncryptedUploadRun::~EncryptedUploadRun()
{
    if (auto p = propagator())
        p->_activeJobList.removeAll(this);
}

bool EncryptedUploadRun::scheduleSelfOrChild()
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
    return _uploads.scheduleSelfOrChild();
}

void EncryptedUploadRun::start()
{
    auto p = propagator();
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_remoteParentAbsolutePath, p->remotePath());
    SyncJournalFileRecord rootRecord;
    if (!p->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        qCWarning(lcEncryptedUploadRun) << "No encrypted root folder record for the upload";
        startUploads(0, tr("Could not find the encrypted folder of the upload."));
        return;
    }
    qCInfo(lcEncryptedUploadRun) << "Uploading" << _files.size() << "files into an encrypted folder under one lock";
    p->_activeJobList.append(this);
    _handler = std::make_unique<EncryptedFolderMetadataHandler>(
        p->account(), _remoteParentAbsolutePath, p->remotePath(), p->_journal, rootRecord.path());
    connect(_handler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this, &EncryptedUploadRun::metadataFetched);
    connect(_handler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this, &EncryptedUploadRun::metadataStored);
    _handler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void EncryptedUploadRun::metadataFetched(int statusCode, const QString &message)
{
    if (_storing) {
        // A refused lock may be reported as a fetch result: it ends the store.
        metadataStored(statusCode == 200 ? -1 : statusCode, message);
        return;
    }
    if (statusCode != 200) {
        startUploads(statusCode, message);
        return;
    }
    const auto metadata = _handler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        startUploads(0, tr("The folder's encryption data is not valid."));
        return;
    }
    int entered = 0;
    for (const auto &file : std::as_const(_files)) {
        // One that cannot be encrypted stays out of the document and fails when it starts.
        if (file && file->prepareInRun(*metadata))
            ++entered;
    }
    if (entered == 0) {
        startUploads(0, QString());
        return;
    }
    _storing = true;
    _handler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void EncryptedUploadRun::metadataStored(int statusCode, const QString &message)
{
    if (!_storing)
        return;
    _storing = false;
    if (statusCode == 200) {
        // This run's downloads must not explain files with the document as it was before.
        propagator()->encryptedMetadataReads().forget(_remoteParentAbsolutePath);
        startUploads(200, QString());
        return;
    }
    qCInfo(lcEncryptedUploadRun) << "Could not store the metadata of the encrypted folder" << statusCode;
    const QString text = message.isEmpty() ? tr("Failed to upload the folder's encryption data.") : message;
    if (_handler->isFolderLocked()) {
        // Nothing was uploaded under the lock yet: release it before the files report, so the
        // folder does not stay blocked.
        connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            [this, statusCode, text] { startUploads(statusCode, text); }, Qt::SingleShotConnection);
        _handler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    startUploads(statusCode, text);
}

void EncryptedUploadRun::startUploads(int statusCode, const QString &message)
{
    if (_prepared)
        return;
    for (const auto &file : std::as_const(_files)) {
        if (!file)
            continue;
        file->setRunOutcome(statusCode, message);
        if (statusCode == 200) {
            file->recordUnconfirmedName();
            _holding.insert(file.data());
        }
    }
    // On disk before any file is sent, so that a run killed before the unlock leaves the names.
    if (statusCode == 200)
        propagator()->_journal->commit(QStringLiteral("encrypted upload names"));
    _prepared = true;
    if (auto p = propagator()) {
        p->_activeJobList.removeAll(this);
        // Stopped while it prepared: none of its files will start to let go of the lock.
        if (p->_abortRequested && isFolderLocked())
            leaveLockToNextRun();
        p->scheduleNextJob();
    }
    // A run whose files all failed before the lock has nothing to hold it.
    unlockOnceReleased();
}

QByteArray EncryptedUploadRun::folderToken() const
{
    return _handler ? _handler->folderToken() : QByteArray();
}

bool EncryptedUploadRun::isFolderLocked() const
{
    return _handler && _handler->isFolderLocked();
}

bool EncryptedUploadRun::isUnlockRunning() const
{
    return _handler && _handler->isUnlockRunning();
}

void EncryptedUploadRun::release(PropagateUploadEncrypted *file)
{
    _holding.remove(file);
    // The file waits for the unlock without a request of its own: the next may start meanwhile.
    if (auto p = propagator())
        p->scheduleNextJob();
    unlockOnceReleased();
}

void EncryptedUploadRun::unlockOnceReleased()
{
    if (!_prepared || !_holding.isEmpty() || _lockLeftToNextRun || !isFolderLocked() || isUnlockRunning())
        return;
    if (auto p = propagator(); p && p->_abortRequested) {
        leaveLockToNextRun();
        return;
    }
    connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedUploadRun::folderUnlocked,
        Qt::UniqueConnection);
    _handler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

void EncryptedUploadRun::folderUnlocked(const QByteArray &folderId, int httpStatus)
{
    for (const auto &file : std::as_const(_files)) {
        if (file)
            file->runUnlocked(folderId, httpStatus);
    }
}

void EncryptedUploadRun::leaveLockToNextRun()
{
    if (_lockLeftToNextRun)
        return;
    _lockLeftToNextRun = true;
    // Only the journal's row still knows the lock: the next run may lift it.
    if (_handler && !_handler->folderId().isEmpty())
        propagator()->account()->setE2eeLockHeldHere(_handler->folderId(), false);
}

void EncryptedUploadRun::abort(AbortType abortType)
{
    if (isFolderLocked())
        leaveLockToNextRun();
    if (abortType == Asynchronous)
        connect(&_uploads, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    _uploads.abort(abortType);
}

void EncryptedUploadRun::uploadsFinished(SyncFileItem::Status status)
{
    if (_state == Finished)
        return;
    _state = Finished;
    Q_EMIT finished(status);
}

} // namespace TLN
