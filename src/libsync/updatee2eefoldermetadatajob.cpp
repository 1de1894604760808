/*
 * Fetches an encrypted folder's metadata, moves dropped entries into its file list, and uploads
 * the result only if something moved or the metadata needs an update. The propagator enters
 * through scheduleSelfOrChild(); after that, start() and the two result slots follow each other
 * through signals of one EncryptedFolderMetadataHandler. An ending that needs no upload, or fails
 * before it, mostly goes through unlockFolder(). Whatever the path, finish() writes the item's
 * status and emits finished().
 */
#include "updatee2eefoldermetadatajob.h"

#include "account.h"
#include "capabilities.h"
#include "clientstatusreportingcommon.h"
#include "common/syncjournaldb.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcUpdateFileDropMetadataJob, "corvath.sync.propagator.updatee2eefoldermetadatajob", QtInfoMsg)

UpdateE2eeFolderMetadataJob::UpdateE2eeFolderMetadataJob(
    PellionPropagator *propagator, const SyncFileItemPtr &item, const QString &encryptedRemotePath)
    : PropagatorJob(propagator)
    , _item(item)
    , _encryptedRemotePath(Utility::noLeadingSlashPath(propagator->fullRemotePath(encryptedRemotePath)))
{ }

UpdateE2eeFolderMetadataJob::~UpdateE2eeFolderMetadataJob() = default;

// Starts the job at most once. A call while it is running returns true without a second start, and
// a call after the end returns false.
bool UpdateE2eeFolderMetadataJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted) {
        // Running has to be set before start(), which can finish within the call when the journal
        // has no root record. Set afterwards, it would overwrite Finished and the job would never
        // count as done.
        _state = Running;
        start();
    }
    return true;
}

// The first call wins: later ones change neither the status nor emit the signal again. State and
// item are updated first, so receivers of finished() already see the final values.
void UpdateE2eeFolderMetadataJob::finish(SyncFileItem::Status status)
{
    if (_state == Finished)
        return;
    _state = Finished;
    _item->_status = status;
    Q_EMIT finished(status);
}

void UpdateE2eeFolderMetadataJob::start()
{
    qCDebug(lcUpdateFileDropMetadataJob) << "Folder is encrypted, let's fetch metadata.";
    auto p = propagator();
    SyncJournalFileRecord rootRecord;
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_encryptedRemotePath, p->remotePath());
    // Without a valid root record no handler is created here, so unlockFolder() finds nothing to
    // unlock and ends the job with FatalError straight away.
    if (!p->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        p->account(), _encryptedRemotePath, p->remotePath(), p->_journal, rootRecord.path());
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &UpdateE2eeFolderMetadataJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void UpdateE2eeFolderMetadataJob::slotFetchMetadataJobFinished(int httpReturnCode, const QString &message)
{
    // Ends through finish() directly, which keeps the message of the failed fetch. unlockFolder()
    // would replace it with a general text.
    if (httpReturnCode != 200) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Error Getting the encrypted metadata.";
        _item->_errorString = message;
        finish(SyncFileItem::FatalError);
        return;
    }
    auto p = propagator();
    SyncJournalFileRecord rootRecord;
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_encryptedRemotePath, p->remotePath());
    // Looked up again because the fetch is asynchronous and the journal may have changed since
    // start().
    if (!p->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    // The move changes the metadata in memory only; the upload below makes it last. Either reason
    // is enough for an upload: if nothing moved but the metadata needs an update, it is still
    // written.
    const bool moved = metadata->moveFromFileDropToFiles();
    if (!moved && !metadata->encryptedMetadataNeedUpdate()) {
        // Nothing to write: the folder is as the server wants it.
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
        return;
    }
    // Receivers see the adjusted metadata before the server has it. They get a plain pointer,
    // while ownership stays with the shared pointer.
    Q_EMIT fileDropMetadataParsedAndAdjusted(metadata.data());
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &UpdateE2eeFolderMetadataJob::slotUpdateMetadataFinished);
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::DoNotKeepLock);
}

// The upload ran with DoNotKeepLock, so this slot does not call unlockFolder() itself. A new
// discovery and another sync are requested even after a failed upload.
void UpdateE2eeFolderMetadataJob::slotUpdateMetadataFinished(int httpReturnCode, const QString &message)
{
    if (httpReturnCode == 200) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Uploading of the metadata success, Encrypting the file";
    } else {
        _item->_errorString = message.isEmpty() ? tr("Failed to update folder metadata.") : message;
        qCDebug(lcUpdateFileDropMetadataJob) << "Update metadata error for folder"
                                             << _encryptedFolderMetadataHandler->folderId() << "with error"
                                             << httpReturnCode << message;
    }
    // The next run lists the folder again and takes in what came out of the drop.
    propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
    propagator()->_anotherSyncNeeded = true;
    // The statuses are taken over only after 200, so a failed upload leaves those of the item as
    // they were.
    if (httpReturnCode == 200) {
        const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
        if (metadata) {
            _item->_e2eEncryptionStatus = metadata->encryptedMetadataEncryptionStatus();
            _item->_e2eEncryptionStatusRemote = _item->_e2eEncryptionStatus;
        }
    }
    finish(httpReturnCode == 200 ? SyncFileItem::Success : SyncFileItem::FatalError);
}

// Ends the job, first releasing the lock if one is held. `result` gives the final status only if
// the unlock works: Success followed by HTTP 500 ends as FatalError, and Failure followed by 200
// stays FatalError.
void UpdateE2eeFolderMetadataJob::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    // The callback of the running unlock will finish the job, so a second request must not add
    // another one.
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isUnlockRunning()) {
        qCWarning(lcUpdateFileDropMetadataJob) << "Double-call to unlockFolder.";
        return;
    }
    const bool success = result == EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success;
    if (!success)
        _item->_errorString = tr("Failed to update folder metadata.");
    // With no lock held there is no unlock reply to wait for, so the job must finish here.
    if (!_encryptedFolderMetadataHandler || !_encryptedFolderMetadataHandler->isFolderLocked()) {
        const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata() : nullptr;
        if (success && metadata) {
            // Nothing was uploaded on this path. If the status for encrypted metadata is
            // NotEncrypted, that of the existing metadata is used, so an unchanged encrypted
            // folder is not marked as unencrypted.
            _item->_e2eEncryptionStatus = metadata->encryptedMetadataEncryptionStatus() == EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted
                ? metadata->existingMetadataEncryptionStatus()
                : metadata->encryptedMetadataEncryptionStatus();
            if (_item->_e2eEncryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted)
                _item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(
                    propagator()->account()->capabilities().clientSideEncryptionVersion());
        }
        finish(success ? SyncFileItem::Success : SyncFileItem::FatalError);
        return;
    }
    qCDebug(lcUpdateFileDropMetadataJob) << "Calling Unlock";
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        [this, success](const QByteArray &folderId, int httpStatus) {
            // Both 200 and 204 count as unlocked. Any other code replaces the earlier error text
            // and is also reported to the account.
            if (httpStatus != 200 && httpStatus != 204) {
                qCWarning(lcUpdateFileDropMetadataJob) << "Unlock Error" << folderId << httpStatus;
                propagator()->account()->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
                _item->_errorString = tr("Failed to unlock encrypted folder.");
                finish(SyncFileItem::FatalError);
                return;
            }
            qCDebug(lcUpdateFileDropMetadataJob) << "Successfully Unlocked";
            finish(success ? SyncFileItem::Success : SyncFileItem::FatalError);
        });
    _encryptedFolderMetadataHandler->unlockFolder(result);
}

} // namespace TLN
