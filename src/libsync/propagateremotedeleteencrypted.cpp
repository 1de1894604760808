/*
 * Deletes encrypted items on the server while keeping the folder's metadata in step. The base
 * class fetches the metadata, sends the DELETE, unlocks the folder and gathers errors; its two
 * subclasses decide the order. For a single file the entry leaves the metadata first, then the
 * file is deleted under the lock that the upload kept, then the folder is unlocked. For the top of
 * an encrypted tree the metadata is emptied, the nested items are deleted, the folder is unlocked,
 * its encryption flag is cleared and the folder itself is deleted. Failures go through
 * taskFailed(), which gives back a held lock before finished(false) is emitted.
 */
#include "propagateremotedeleteencrypted.h"

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "common/syncjournaldb.h"
#include "deletejob.h"
#include "encryptedmetadatareads.h"
#include "pellionpropagator.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncrypted, "corvath.sync.propagator.remove.encrypted", QtDebugMsg)
Q_LOGGING_CATEGORY(
    lcPropagateRemoteDeleteEncryptedRootFolder, "corvath.sync.propagator.remove.encrypted.rootfolder", QtDebugMsg)

namespace {
// Gives "a/b" for "a/b/c", and an empty string for a name without a slash, which stands for the
// top of the synchronized folder.
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString fileNameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

/// The journal's mark of an encrypted file deleted under its folder's lock, kept until an unlock
/// has kept the document without its entry.
SyncJournalDb::E2eePendingDelete pendingDeleteOf(const SyncFileItem &item)
{
    // For the encrypted name "/enc/ab12" this gives the folder "enc", the name "ab12" and the
    // item's plain path. Setting and removing the mark both build it here, so _encryptedFileName
    // must not change in between, or the mark would not be found again.
    return { Utility::noLeadingSlashPath(item._encryptedFileName.section(QLatin1Char('/'), 0, -2)),
        item._encryptedFileName.section(QLatin1Char('/'), -1), item._file };
}

QString wrongCodeText(const QNetworkReply *reply, int status)
{
    // The reply may be null; the reason is then left empty and the status is the caller's 0.
    const QString reason = reply ? reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString() : QString();
    return BasePropagateRemoteDeleteEncrypted::tr(
        "Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
        .arg(status)
        .arg(reason);
}
} // namespace

// BasePropagateRemoteDeleteEncrypted ------------------------------------------------------------

BasePropagateRemoteDeleteEncrypted::BasePropagateRemoteDeleteEncrypted(
    PellionPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{ }

BasePropagateRemoteDeleteEncrypted::~BasePropagateRemoteDeleteEncrypted() = default;

// Several paths can end the job, for instance an unlock answer after a failure. The first call
// decides the result, and later ones are ignored so that the owner gets finished() once.
void BasePropagateRemoteDeleteEncrypted::finish(bool success)
{
    if (_finished)
        return;
    _finished = true;
    Q_EMIT finished(success);
}

// The first error wins, because later ones are often its consequences. Code and text are kept
// separately: a call with NoError and a text fixes the text but leaves the code open for a later
// network error.
void BasePropagateRemoteDeleteEncrypted::setError(QNetworkReply::NetworkError error, const QString &text)
{
    if (_networkError == QNetworkReply::NoError)
        _networkError = error;
    if (_errorString.isEmpty())
        _errorString = text;
}

// Looks up the encrypted root above path in the journal, then starts the fetch. Path is relative
// to the synchronized folder, and the handler gets the full remote path. Without a valid root
// record the task fails before this returns.
void BasePropagateRemoteDeleteEncrypted::fetchMetadataForPath(const QString &path)
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder is encrypted, let's fetch its metadata.";
    SyncJournalFileRecord rootRecord;
    if (!_propagator->_journal->getRootE2eFolderRecord(Utility::noLeadingSlashPath(path), &rootRecord)
        || !rootRecord.isValid()) {
        setError(QNetworkReply::NoError, tr("Could not find the encrypted folder of %1.").arg(_item->_file));
        taskFailed();
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_propagator->account(),
        _propagator->fullRemotePath(path), _propagator->remotePath(), _propagator->_journal, rootRecord.path());
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &BasePropagateRemoteDeleteEncrypted::slotFetchMetadataJobFinished);
    // Connected here together with the fetch, since the same handler later uploads the changed
    // metadata and holds the folder's lock and token.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &BasePropagateRemoteDeleteEncrypted::slotUpdateMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

// Gives a null pointer while there is no handler or no metadata, so callers test the pointer
// before isValid().
QSharedPointer<FolderMetadata> BasePropagateRemoteDeleteEncrypted::folderMetadata() const
{
    if (!_encryptedFolderMetadataHandler || !_encryptedFolderMetadataHandler->folderMetadata()) {
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "Metadata is null!";
        return {};
    }
    return _encryptedFolderMetadataHandler->folderMetadata();
}

QByteArray BasePropagateRemoteDeleteEncrypted::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

// Sends the DELETE for an encrypted file or, at the end of a root folder's deletion, for the
// folder itself. The folder's token goes along when there is valid metadata and a token; after a
// 404 for the metadata the request goes out without it.
void BasePropagateRemoteDeleteEncrypted::deleteRemoteItem(const QString &filename)
{
    qCInfo(lcPropagateRemoteDeleteEncrypted) << "Deleting nested encrypted item" << filename;
    QMap<QByteArray, QByteArray> headers;
    const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata() : nullptr;
    if (metadata && metadata->isValid() && !folderToken().isEmpty())
        headers[QByteArrayLiteral("e2e-token")] = folderToken();
    // Skipping the trash bin: a restored item would lack its metadata entry.
    auto job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(filename), headers, this);
    job->setSkipTrashbin(true);
    connect(job, &DeleteJob::finishedSignal, this, &BasePropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished);
    job->start();
}

// Judges the answer to deleteRemoteItem(). Both 204 and 404 mean that the item is gone; the record
// is then dropped and the lock given back. Other answers keep the record, so the journal still
// knows the item.
void BasePropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    if (!job) {
        qCCritical(lcPropagateRemoteDeleteEncrypted) << "Sender is not a DeleteJob instance.";
        taskFailed();
        return;
    }
    QNetworkReply *reply = job->reply();
    const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    _item->_httpErrorCode = status;
    _item->_responseTimeStamp = job->responseTimestamp();
    _item->_requestId = job->requestId();

    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        setError(err, job->errorString());
        taskFailed();
        return;
    }
    if (status != 204 && status != 404) {
        setError(QNetworkReply::NoError, wrongCodeText(reply, status));
        taskFailed();
        return;
    }
    // The journal may still hold the item under the path it had before a rename, so _originalFile
    // takes precedence when it is set. The second argument of deleteFileRecord() takes the records
    // below a folder along.
    const QString recordPath = _item->_originalFile.isEmpty() ? _item->_file : _item->_originalFile;
    if (!_propagator->_journal->deleteFileRecord(recordPath, _item->isDirectory()))
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "Failed to delete file record from local DB"
                                                    << _item->_encryptedFileName;
    _propagator->_journal->commit(QStringLiteral("Remote Remove"));
    // With a lock held, the end comes with the unlock answer. Without one, as after clearing the
    // flag of a root folder, unlockFolder() calls finish() directly.
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

// Gives back the lock if there is one, and otherwise finishes the job with the state reached so
// far. The result passed on tells the handler whether the change made under the lock succeeded.
void BasePropagateRemoteDeleteEncrypted::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    if (!_encryptedFolderMetadataHandler) {
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "Null _encryptedFolderMetadataHandler";
    }
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
        // An unlock is already on its way and its answer will end the job; a second request or an
        // early finish() would get ahead of it.
        if (_encryptedFolderMetadataHandler->isUnlockRunning())
            return;
        qCDebug(lcPropagateRemoteDeleteEncrypted) << "Unlocking folder" << _encryptedFolderMetadataHandler->folderId();
        // The unique connection keeps a repeated call from connecting the slot twice, which would
        // handle one unlock answer two times.
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            &BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished, Qt::UniqueConnection);
        _encryptedFolderMetadataHandler->unlockFolder(result);
        return;
    }
    finish(!_isTaskFailed);
}

// Records the answer but does not call finish(): the overrides call this first and then decide how
// to go on. A failed unlock turns a job that was successful so far into a failed one, and its text
// replaces an earlier one.
void BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    // 204: the server held no lock; the folder is free all the same.
    if (statusCode == 200 || statusCode == 204) {
        qCDebug(lcPropagateRemoteDeleteEncrypted) << "Folder id" << folderId << "successfully unlocked";
        return;
    }
    _item->_httpErrorCode = statusCode;
    _errorString = QStringLiteral("\"%1 Failed to unlock encrypted folder %2\".")
                       .arg(statusCode)
                       .arg(QString::fromUtf8(folderId));
    _item->_errorString = _errorString;
    _isTaskFailed = true;
}

// The common way out for failures. The flag is set before the unlock, so that even a successful
// unlock answer ends in finished(false). With no lock held there is nothing to wait for and the
// job finishes at once.
void BasePropagateRemoteDeleteEncrypted::taskFailed()
{
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Task failed for job" << sender();
    _isTaskFailed = true;
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    finish(false);
}

// PropagateRemoteDeleteEncrypted ------------------------------------------------------------------

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(
    PellionPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : BasePropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{ }

// The metadata to change is that of the folder holding the file: for "enc/ab12" it is the one of
// "enc".
void PropagateRemoteDeleteEncrypted::start()
{
    fetchMetadataForPath(parentOf(_item->_encryptedFileName));
}

void PropagateRemoteDeleteEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (_uploadAsked)
        return; // the upload reports its own result
    // Without metadata there is no entry to remove and no lock to take, so the file is deleted
    // right away and the job ends with the answer to that request.
    if (statusCode == 404) {
        qCDebug(lcPropagateRemoteDeleteEncrypted)
            << "Metadata not found, but let's proceed with removing the file anyway.";
        deleteRemoteItem(_item->_encryptedFileName);
        return;
    }
    const auto metadata = folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        setError(QNetworkReply::NoError,
            message.isEmpty() ? tr("Could not read the encryption data of the folder of %1.").arg(_item->_file) : message);
        taskFailed();
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata Received, preparing it for removal of the file";
    // Entries are matched by plain name without the folder: "Private/notes.txt" looks for
    // "notes.txt".
    const QString fileName = fileNameOf(_item->_file);
    for (const auto &file : metadata->files()) {
        if (file.plainFilename == fileName) {
            metadata->removeEncryptedFile(file);
            qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata updated, sending to the server.";
            // Set before the upload starts, so that a fetchFinished() during the upload is ignored
            // above instead of changing and storing the metadata a second time.
            _uploadAsked = true;
            // KeepLock leaves the folder locked after the upload, because the DELETE that follows
            // needs the token. The return also leaves the loop right after the removal, which may
            // have changed the list being walked.
            _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
            return;
        }
    }
    // Not named any more (an interrupted delete): the document is stored unchanged, only to take
    // the lock that a change inside the folder needs.
    _uploadAsked = true;
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

// The file is deleted only after the metadata without its entry has been stored. The order here
// matters: drop the shared copy, write the pending mark, commit it, then send the DELETE.
void PropagateRemoteDeleteEncrypted::slotUpdateMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        // The item stays on the server with its entry, so the two keep matching; the next run
        // tries again.
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "Could not store the folder's metadata" << statusCode;
        // A code of 0 or below is no HTTP status, so it does not overwrite the item's code, though
        // it still appears in the message when there is no other text.
        if (statusCode > 0)
            _item->_httpErrorCode = statusCode;
        setError(QNetworkReply::NoError,
            tr("Could not update the encryption data of the folder of %1: %2")
                .arg(_item->_file, message.isEmpty() ? QString::number(statusCode) : message));
        taskFailed();
        return;
    }
    // This run's downloads must not explain files with the document as it was before.
    _propagator->encryptedMetadataReads().forget(_propagator->fullRemotePath(parentOf(_item->_encryptedFileName)));
    // The name and the lock's token on disk before the delete goes: killed before the unlock,
    // the next run lifts the lock, which brings the entry back, and then takes the entry out
    // again if the file is gone.
    _propagator->_journal->setE2eePendingDelete(pendingDeleteOf(*_item));
    _propagator->_journal->commit(QStringLiteral("encrypted delete lock"));
    deleteRemoteItem(_item->_encryptedFileName);
}

void PropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(folderId, statusCode);
    // Only a 200 removes the mark. After a 204 the server held no lock, which does not show that
    // the metadata without the entry was kept, so the mark stays for the next run although the job
    // itself can still succeed.
    if (statusCode == 200) {
        const SyncJournalDb::E2eePendingDelete deletion = pendingDeleteOf(*_item);
        _propagator->_journal->deleteE2eePendingDelete(deletion.folder, deletion.encryptedName);
    }
    finish(!_isTaskFailed);
}

// PropagateRemoteDeleteEncryptedRootFolder --------------------------------------------------------

PropagateRemoteDeleteEncryptedRootFolder::PropagateRemoteDeleteEncryptedRootFolder(
    PellionPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : BasePropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{ }

// Collects the journal's records below the folder, keyed by encrypted name. If there are none, or
// the listing fails, no metadata is changed and no lock is taken, and the job goes straight to
// clearing the flag. The later steps rely on _nestedItems not being empty.
void PropagateRemoteDeleteEncryptedRootFolder::start()
{
    const QString path = _item->_originalFile.isEmpty() ? _item->_file : _item->_originalFile;
    const bool listed = _propagator->_journal->listFilesInPath(path.toUtf8(), [this](const SyncJournalFileRecord &record) {
        _nestedItems[record.e2eMangledName()] = record;
    });
    if (!listed || _nestedItems.isEmpty()) {
        decryptAndRemoteDelete();
        return;
    }
    fetchMetadataForPath(_item->_file);
}

void PropagateRemoteDeleteEncryptedRootFolder::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (_uploadAsked) {
        taskFailed();
        return;
    }
    // With no metadata there is nothing to empty and no lock, so the nested items are deleted
    // without a token.
    if (statusCode == 404) {
        qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder)
            << "There is no metadata for this folder. Just remove it's nested items.";
        deleteNestedRemoteItems();
        return;
    }
    const auto metadata = folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        setError(QNetworkReply::NoError,
            message.isEmpty() ? tr("Could not read the encryption data of %1.").arg(_item->_file) : message);
        taskFailed();
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "It's a root encrypted folder. Let's remove nested items first.";
    // All entries go in one upload, ahead of the files. If that upload fails, no nested item has
    // been deleted yet.
    metadata->removeAllEncryptedFiles();
    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "Metadata updated, sending to the server.";
    _uploadAsked = true;
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void PropagateRemoteDeleteEncryptedRootFolder::slotUpdateMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        if (statusCode > 0)
            _item->_httpErrorCode = statusCode;
        setError(QNetworkReply::NoError,
            tr("Could not update the encryption data of %1: %2")
                .arg(_item->_file, message.isEmpty() ? QString::number(statusCode) : message));
        taskFailed();
        return;
    }
    deleteNestedRemoteItems();
}

void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItems()
{
    // keys() returns a copy of the names, because the finish slot takes entries out of
    // _nestedItems. All requests are started without waiting for one another, and the last answer
    // moves the job on.
    const QStringList names = _nestedItems.keys();
    for (const QString &name : names)
        deleteNestedRemoteItem(name);
}

void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItem(const QString &filename)
{
    qCInfo(lcPropagateRemoteDeleteEncryptedRootFolder) << "Deleting nested encrypted remote item" << filename;
    QMap<QByteArray, QByteArray> headers;
    if (!folderToken().isEmpty())
        headers[QByteArrayLiteral("e2e-token")] = folderToken();
    auto job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(filename), headers, this);
    // Answers can come back in any order, so the job carries the name under which its record is
    // found again.
    job->setProperty("encryptedFileName", filename);
    job->setSkipTrashbin(true);
    connect(job, &DeleteJob::finishedSignal, this,
        &PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished);
    job->start();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    if (!job)
        return;
    const QString name = job->property("encryptedFileName").toString();
    // Taken out whatever the answer is, since an empty map is the sign that all requests have been
    // answered. With three items of which the second fails, the map shrinks from 3 to 0 all the
    // same and _nestedFailed keeps the failure.
    const SyncJournalFileRecord record = _nestedItems.take(name);
    QNetworkReply *reply = job->reply();
    const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    _item->_responseTimeStamp = job->responseTimestamp();
    _item->_requestId = job->requestId();

    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        setError(err, job->errorString());
        _nestedFailed = true;
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete nested item finished with error" << err << ".";
    } else if (status != 204 && status != 404) {
        setError(QNetworkReply::NoError, wrongCodeText(reply, status));
        // Keeps the first unexpected code; later ones do not replace it.
        if (_item->_httpErrorCode == 0)
            _item->_httpErrorCode = status;
        _nestedFailed = true;
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete nested item finished with error" << status << ".";
    } else if (record.isValid()) {
        // Only what is gone from the server leaves the journal.
        if (!_propagator->_journal->deleteFileRecord(record.path(), record.isDirectory()))
            qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Failed to delete file record from local DB"
                                                                  << record.e2eMangledName();
        // Committed per item, so that an interruption between two answers does not lose what is
        // already known to be gone.
        _propagator->_journal->commit(QStringLiteral("Remote Remove"));
    }

    // Other deletes are still running. Failing or unlocking now would take away the lock under
    // which they were sent.
    if (!_nestedItems.isEmpty())
        return;
    if (_nestedFailed) {
        qCCritical(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete of nested items finished with error"
            << (_networkError != QNetworkReply::NoError ? int(_networkError) : _item->_httpErrorCode)
            << ". Failing the entire sequence.";
        taskFailed();
        return;
    }
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
        // The job does not end here: slotFolderUnLockFinished() continues with the folder itself.
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
        return;
    }
    // Nothing was locked (the folder had no metadata): the folder itself still has to go.
    decryptAndRemoteDelete();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(folderId, statusCode);
    // The unlock after emptying the folder arrives with the flag not yet cleared and goes on to
    // clear it. After a failed task or a failed unlock the folder is left alone and the job ends
    // with false.
    if ((statusCode == 200 || statusCode == 204) && !_isTaskFailed && !_flagCleared) {
        decryptAndRemoteDelete();
        return;
    }
    // Success needs the cleared flag as well, so an unlock alone never counts as a deleted folder.
    finish(!_isTaskFailed && _flagCleared);
}

// The last stage, reached when no lock is held any more: clear the encryption flag by file id,
// then delete the folder like a single item. The answer in slotDeleteRemoteItemFinished() drops
// the folder's records and finishes the job.
void PropagateRemoteDeleteEncryptedRootFolder::decryptAndRemoteDelete()
{
    auto job = new SetEncryptionFlagApiJob(_propagator->account(), _item->_fileId, SetEncryptionFlagApiJob::Clear, this);
    connect(job, &SetEncryptionFlagApiJob::success, this, [this](const QByteArray &) {
        // Set before the DELETE, so that an unlock answer from here on ends the job instead of
        // starting this stage again.
        _flagCleared = true;
        deleteRemoteItem(_item->_originalFile.isEmpty() ? _item->_file : _item->_originalFile);
    });
    connect(job, &SetEncryptionFlagApiJob::error, this, [this](const QByteArray &, int httpReturnCode, const QString &message) {
        _item->_httpErrorCode = httpReturnCode;
        setError(QNetworkReply::NoError,
            tr("Could not clear the encryption of %1: %2").arg(_item->_file, message.isEmpty() ? QString::number(httpReturnCode) : message));
        taskFailed();
    });
    job->start();
}

} // namespace TLN
