/*
 * Works through the journal's pending encrypted uploads one folder at a time, as a chain of
 * asynchronous steps. scheduleSelfOrChild() groups the rows by folder and nextFolder() opens a
 * handler for the first; control then passes through metadataFetched(), metadataStored(),
 * deleteUnnamed() and blobDeleted() to unlock(), which leads back to nextFolder(). A step that
 * fails moves on to the next folder and leaves the rows concerned in the journal. The handler, the
 * unnamed uploads and the storing flag belong to the folder in hand and are reset between folders.
 * An empty map or an abort ends the chain.
 */
#include "encrypteduploadleftovers.h"

#include "account.h"
#include "deletejob.h"
#include "encryptedfoldermetadatahandler.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSet>

namespace TLN {

Q_LOGGING_CATEGORY(lcEncryptedUploadLeftovers, "corvath.sync.propagator.upload.encrypted.leftovers", QtInfoMsg)

EncryptedUploadLeftovers::EncryptedUploadLeftovers(PellionPropagator *propagator)
    : PropagatorJob(propagator)
{ }

EncryptedUploadLeftovers::~EncryptedUploadLeftovers()
{
    // A job destroyed before finish() would otherwise stay in the propagator's list as a dangling
    // pointer.
    if (auto p = propagator())
        p->_activeJobList.removeAll(this);
}

bool EncryptedUploadLeftovers::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    _state = Running;
    // Read when the run's own uploads are over: those whose unlock kept their names are gone.
    for (const Upload &upload : propagator()->_journal->e2eePendingUploads())
        _byFolder[upload.folder].append(upload);
    if (_byFolder.isEmpty()) {
        // Queued, so that finished() is emitted only after this call has returned to the
        // scheduler.
        QMetaObject::invokeMethod(this, &EncryptedUploadLeftovers::finish, Qt::QueuedConnection);
        return false;
    }
    // Must come before nextFolder(), which can run through to finish() at once: added afterwards,
    // the finished job would stay in the list.
    propagator()->_activeJobList.append(this);
    nextFolder();
    return true;
}

// Takes the first key still in the map, so the folder just handled must already be out of it.
// metadataFetched() removes it before it looks at the result, which is why a folder that fails is
// not tried twice in one run.
void EncryptedUploadLeftovers::nextFolder()
{
    if (_handler) {
        // Called from its own signals: it goes once they have returned.
        EncryptedFolderMetadataHandler *done = _handler.release();
        // A late signal of the old handler would otherwise act on the state of the next folder.
        disconnect(done, nullptr, this, nullptr);
        done->deleteLater();
    }
    _unnamed.clear();
    _storing = false;
    auto p = propagator();
    if (_byFolder.isEmpty() || p->_abortRequested) {
        // Writes out the row deletions made by forget(), also when the run was aborted halfway.
        p->_journal->commit(QStringLiteral("encrypted upload leftovers"));
        finish();
        return;
    }
    _folder = _byFolder.firstKey();
    QString root = Utility::noLeadingSlashPath(p->remotePath());
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    // With remote path "/Sync" and folder "docs/a" this gives "Sync/docs/a"; an empty folder, the
    // sync root itself, gives "Sync".
    const QString absolute = Utility::noTrailingSlashPath(root + _folder);
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(absolute, p->remotePath());
    SyncJournalFileRecord rootRecord;
    if (!p->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        // No longer an encrypted folder this client knows: what it held went with it.
        qCInfo(lcEncryptedUploadLeftovers) << "the folder of" << _byFolder.first().size()
                                           << "unconfirmed encrypted names is gone; forgetting them";
        for (const Upload &upload : _byFolder.take(_folder))
            forget(upload);
        nextFolder();
        return;
    }
    qCInfo(lcEncryptedUploadLeftovers) << "checking" << _byFolder.first().size()
                                       << "encrypted names sent without a kept document";
    _handler = std::make_unique<EncryptedFolderMetadataHandler>(
        p->account(), absolute, p->remotePath(), p->_journal, rootRecord.path());
    connect(_handler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        [this](int statusCode) { metadataFetched(statusCode); });
    connect(_handler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        [this](int statusCode) { metadataStored(statusCode); });
    _handler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

void EncryptedUploadLeftovers::metadataFetched(int statusCode)
{
    // metadataStored() takes 200 to mean stored, so a 200 that arrives as a fetch result here
    // becomes -1 and goes the way of a failure.
    if (_storing) {
        // A refused lock is reported as a fetch result.
        metadataStored(statusCode == 200 ? -1 : statusCode);
        return;
    }
    // Out of the map, but not out of the journal: the rows stay there until forget() is called for
    // them.
    const QList<Upload> uploads = _byFolder.take(_folder);
    // Only without a folder id does 404 speak of the folder itself. With an id known it counts as
    // a failed read below, and the rows are kept.
    if (statusCode == 404 && _handler->folderId().isEmpty()) {
        // The folder itself is gone from the server, and its files with it.
        for (const Upload &upload : uploads)
            forget(upload);
        nextFolder();
        return;
    }
    const auto metadata = _handler->folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        qCInfo(lcEncryptedUploadLeftovers) << "could not read the folder's document" << statusCode
                                           << "; its unconfirmed names wait for a later run";
        nextFolder();
        return;
    }
    QSet<QString> named;
    for (const auto &file : metadata->files())
        named.insert(file.encryptedFilename);
    // If the journal lists x1 and x2 and the document names x2, the row of x2 is forgotten and x1
    // becomes a candidate for deletion.
    for (const Upload &upload : uploads) {
        if (named.contains(upload.encryptedName))
            forget(upload); // its document was kept after all
        else
            _unnamed.append(upload);
    }
    if (_unnamed.isEmpty()) {
        nextFolder();
        return;
    }
    // Stored unchanged under the lock: from then on the folder's document is the one read here,
    // and nothing it does not name is any document's.
    _storing = true;
    _handler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void EncryptedUploadLeftovers::metadataStored(int statusCode)
{
    // The end of a store can be reported through either signal of the handler; the first report
    // clears the flag and a second is ignored.
    if (!_storing)
        return;
    _storing = false;
    if (statusCode != 200) {
        qCInfo(lcEncryptedUploadLeftovers) << "could not lock the folder to remove unnamed files" << statusCode;
        unlock(false);
        return;
    }
    // The lock's token on disk first: killed now, the next run can still lift the lock.
    propagator()->_journal->commit(QStringLiteral("encrypted upload leftovers lock"));
    deleteUnnamed();
}

// Needs at least one unnamed upload, which metadataFetched() ensures: the unlock is reached only
// from the reply to a delete.
void EncryptedUploadLeftovers::deleteUnnamed()
{
    auto p = propagator();
    const QString remoteFolder = _folder.isEmpty() ? QString() : _folder + QLatin1Char('/');
    for (const Upload &upload : std::as_const(_unnamed)) {
        qCInfo(lcEncryptedUploadLeftovers) << "deleting a file no document of its folder names";
        // The deletes happen while the folder is locked, so they carry the token of that lock.
        const QMap<QByteArray, QByteArray> headers { { QByteArrayLiteral("e2e-token"), _handler->folderToken() } };
        auto *job = new DeleteJob(p->account(), p->fullRemotePath(remoteFolder + upload.encryptedName), headers, this);
        job->setSkipTrashbin(true); // restored, it would again be a file no document names
        connect(job, &DeleteJob::finishedSignal, this, [this, job, upload] {
            QNetworkReply *reply = job->reply();
            blobDeleted(upload, reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);
        });
        // Counted before the start, so that blobDeleted() finds its own delete in the count. With
        // three deletes the count goes 3, 2, 1, 0 in whatever order the replies come, and the last
        // one unlocks.
        ++_deletesRunning;
        job->start();
    }
}

void EncryptedUploadLeftovers::blobDeleted(const Upload &upload, int httpStatus)
{
    // 404 counts as done, since the file is not there. After other statuses, including 0 when
    // there was no reply, the row stays and a later run checks the name again.
    if (httpStatus == 204 || httpStatus == 404 || httpStatus == 200)
        forget(upload);
    else
        qCWarning(lcEncryptedUploadLeftovers) << "could not delete an unnamed encrypted file" << httpStatus;
    // Unlocks as a success even if a delete failed: the document was stored unchanged and does not
    // name the file either way.
    if (--_deletesRunning == 0)
        unlock(true);
}

void EncryptedUploadLeftovers::unlock(bool success)
{
    if (!_handler->isFolderLocked() || propagator()->_abortRequested) {
        // Stopped: the lock's journal row lets the next run lift it.
        nextFolder();
        return;
    }
    // A failed unlock is only logged, and the job still moves on. This connection ends with the
    // handler, which nextFolder() disconnects.
    connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this, [this](const QByteArray &, int status) {
        if (status != 200)
            qCWarning(lcEncryptedUploadLeftovers) << "could not unlock the folder after removing unnamed files" << status;
        nextFolder();
    });
    _handler->unlockFolder(success ? EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success
                                   : EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
}

void EncryptedUploadLeftovers::forget(const Upload &upload)
{
    propagator()->_journal->deleteE2eePendingUpload(upload.folder, upload.encryptedName);
}

void EncryptedUploadLeftovers::abort(AbortType abortType)
{
    // Clears the account's note that the lock is held here, so that the next run may lift it
    // through the journal's row.
    if (_handler && _handler->isFolderLocked() && !_handler->folderId().isEmpty())
        propagator()->account()->setE2eeLockHeldHere(_handler->folderId(), false);
    // With the map empty, a step that still reaches nextFolder() finishes the job instead of
    // opening another folder. The journal keeps its rows.
    _byFolder.clear();
    if (abortType == Asynchronous)
        QMetaObject::invokeMethod(this, [this] { Q_EMIT abortFinished(); }, Qt::QueuedConnection);
}

void EncryptedUploadLeftovers::finish()
{
    // Keeps finished() to a single emission, whichever way the end is reached.
    if (_state == Finished)
        return;
    _state = Finished;
    if (auto p = propagator())
        p->_activeJobList.removeAll(this);
    Q_EMIT finished(SyncFileItem::Success);
}

} // namespace TLN
