#include "encryptedfolderleftovers.h"

#include "account.h"
#include "deletejob.h"
#include "encryptedfoldermetadatahandler.h"
#include "networkjobs.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace TLN {

Q_LOGGING_CATEGORY(lcEncryptedFolderLeftovers, "corvath.sync.propagator.encrypted.leftovers", QtInfoMsg)

EncryptedFolderLeftovers::EncryptedFolderLeftovers(PellionPropagator *propagator)
    : PropagatorJob(propagator)
{ }

bool EncryptedFolderLeftovers::anyIn(SyncJournalDb &journal)
{
    return !journal.e2eePendingUploads().isEmpty() || !journal.e2eePendingDeletes().isEmpty();
}

EncryptedFolderLeftovers::~EncryptedFolderLeftovers()
{
    if (auto p = propagator())
        p->removeAllWorkInFlight(this);
}

bool EncryptedFolderLeftovers::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    _state = Running;
    // Read when the run's own changes are over: those whose unlock kept their document are gone.
    SyncJournalDb *journal = propagator()->_journal;
    for (const Name &upload : journal->e2eePendingUploads())
        _byFolder[upload.folder].uploads.append(upload);
    for (const Name &deletion : journal->e2eePendingDeletes())
        _byFolder[deletion.folder].deletes.append(deletion);
    if (_byFolder.isEmpty()) {
        QMetaObject::invokeMethod(this, &EncryptedFolderLeftovers::finish, Qt::QueuedConnection);
        return false;
    }
    propagator()->addWorkInFlight(this, isLikelyFinishedQuickly());
    nextFolder();
    return true;
}

void EncryptedFolderLeftovers::nextFolder()
{
    if (_handler) {
        // Called from its own signals: it goes once they have returned.
        EncryptedFolderMetadataHandler *done = _handler.release();
        disconnect(done, nullptr, this, nullptr);
        done->deleteLater();
    }
    _unnamed.clear();
    _stillNamed.clear();
    _dropped.clear();
    _storing = false;
    auto p = propagator();
    if (_byFolder.isEmpty() || p->_abortRequested) {
        p->_journal->commit(QStringLiteral("encrypted folder leftovers"));
        finish();
        return;
    }
    _folder = _byFolder.firstKey();
    QString root = Utility::noLeadingSlashPath(p->remotePath());
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    _absoluteFolder = Utility::noTrailingSlashPath(root + _folder);
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_absoluteFolder, p->remotePath());
    SyncJournalFileRecord rootRecord;
    if (!p->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        // No longer an encrypted folder this client knows: what it held went with it.
        qCInfo(lcEncryptedFolderLeftovers) << "the folder of" << _byFolder.first().size()
                                           << "unconfirmed encrypted names is gone; forgetting them";
        forget(_byFolder.take(_folder));
        nextFolder();
        return;
    }
    qCInfo(lcEncryptedFolderLeftovers) << "checking" << _byFolder.first().size()
                                       << "encrypted names changed without a kept document";
    _handler = std::make_unique<EncryptedFolderMetadataHandler>(
        p->account(), _absoluteFolder, p->remotePath(), p->_journal, rootRecord.path());
    connect(_handler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        [this](int statusCode) { metadataFetched(statusCode); });
    connect(_handler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        [this](int statusCode) { metadataStored(statusCode); });
    _handler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

void EncryptedFolderLeftovers::metadataFetched(int statusCode)
{
    if (_storing) {
        // A refused lock is reported as a fetch result.
        metadataStored(statusCode == 200 ? -1 : statusCode);
        return;
    }
    const Names names = _byFolder.take(_folder);
    if (statusCode == 404 && _handler->folderId().isEmpty()) {
        // The folder itself is gone from the server, and its files with it.
        forget(names);
        nextFolder();
        return;
    }
    const auto metadata = _handler->folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        qCInfo(lcEncryptedFolderLeftovers) << "could not read the folder's document" << statusCode
                                           << "; its unconfirmed names wait for a later run";
        nextFolder();
        return;
    }
    if (!propagator()->_journal->e2EeLockedFolder(_handler->folderId()).isEmpty()) {
        // A lock left behind whose lifting has not been answered yet: the document read may be
        // the one written under it, which the lifting takes back.
        qCInfo(lcEncryptedFolderLeftovers) << "the folder's lock left behind is not lifted yet"
                                           << "; its unconfirmed names wait for a later run";
        nextFolder();
        return;
    }
    sortByDocument(names);
    if (_stillNamed.isEmpty())
        storeIfChanged();
    else
        listFolder();
}

void EncryptedFolderLeftovers::sortByDocument(const Names &names)
{
    QSet<QString> named;
    for (const auto &file : _handler->folderMetadata()->files())
        named.insert(file.encryptedFilename);
    for (const Name &upload : names.uploads) {
        if (named.contains(upload.encryptedName))
            forgetUpload(upload); // its document was kept after all
        else
            _unnamed.append(upload);
    }
    for (const Name &deletion : names.deletes) {
        if (named.contains(deletion.encryptedName))
            _stillNamed.append(deletion);
        else
            forgetDelete(deletion); // the document without its entry was kept after all
    }
}

void EncryptedFolderLeftovers::listFolder()
{
    auto *job = new LsColJob(propagator()->account(), _absoluteFolder);
    job->setParent(this);
    job->setProperties({ QByteArrayLiteral("resourcetype") });
    auto held = std::make_shared<QSet<QString>>();
    connect(job, &LsColJob::directoryListingIterated, this, [held](const QString &path, const QMap<QString, QString> &) {
        held->insert(Utility::noTrailingSlashPath(path).section(QLatin1Char('/'), -1));
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, held] { folderListed(true, *held); });
    connect(job, &LsColJob::finishedWithError, this, [this] { folderListed(false, {}); });
    job->start();
}

void EncryptedFolderLeftovers::folderListed(bool ok, const QSet<QString> &held)
{
    if (!ok) {
        qCInfo(lcEncryptedFolderLeftovers) << "could not list the folder; its deleted names wait for a later run";
        _stillNamed.clear();
        storeIfChanged();
        return;
    }
    const auto metadata = _handler->folderMetadata();
    for (const Name &deletion : std::as_const(_stillNamed)) {
        if (held.contains(deletion.encryptedName)) {
            // Its delete never went: the entry still explains a file the server holds.
            forgetDelete(deletion);
            continue;
        }
        for (const auto &file : metadata->files()) {
            if (file.encryptedFilename == deletion.encryptedName) {
                metadata->removeEncryptedFile(file);
                break;
            }
        }
        _dropped.append(deletion);
    }
    _stillNamed.clear();
    storeIfChanged();
}

void EncryptedFolderLeftovers::storeIfChanged()
{
    if ((_unnamed.isEmpty() && _dropped.isEmpty()) || propagator()->_abortRequested) {
        nextFolder();
        return;
    }
    // Stored under the lock, without the entries of files gone: from then on the folder's
    // document is the one read here, and nothing it does not name is any document's.
    _storing = true;
    _handler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void EncryptedFolderLeftovers::metadataStored(int statusCode)
{
    if (!_storing)
        return;
    _storing = false;
    if (statusCode != 200) {
        qCInfo(lcEncryptedFolderLeftovers) << "could not lock the folder to mend its document" << statusCode;
        unlock(false);
        return;
    }
    // The lock's token on disk first: killed now, the next run can still lift the lock.
    propagator()->_journal->commit(QStringLiteral("encrypted folder leftovers lock"));
    if (_unnamed.isEmpty())
        unlock(true);
    else
        deleteUnnamed();
}

void EncryptedFolderLeftovers::deleteUnnamed()
{
    auto p = propagator();
    const QString remoteFolder = _folder.isEmpty() ? QString() : _folder + QLatin1Char('/');
    for (const Name &upload : std::as_const(_unnamed)) {
        qCInfo(lcEncryptedFolderLeftovers) << "deleting a file no document of its folder names";
        const QMap<QByteArray, QByteArray> headers { { QByteArrayLiteral("e2e-token"), _handler->folderToken() } };
        auto *job = new DeleteJob(p->account(), p->fullRemotePath(remoteFolder + upload.encryptedName), headers, this);
        job->setSkipTrashbin(true); // restored, it would again be a file no document names
        connect(job, &DeleteJob::finishedSignal, this, [this, job, upload] {
            QNetworkReply *reply = job->reply();
            blobDeleted(upload, reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);
        });
        ++_deletesRunning;
        job->start();
    }
}

void EncryptedFolderLeftovers::blobDeleted(const Name &upload, int httpStatus)
{
    if (httpStatus == 204 || httpStatus == 404 || httpStatus == 200)
        forgetUpload(upload);
    else
        qCWarning(lcEncryptedFolderLeftovers) << "could not delete an unnamed encrypted file" << httpStatus;
    if (--_deletesRunning == 0)
        unlock(true);
}

void EncryptedFolderLeftovers::unlock(bool success)
{
    if (!_handler->isFolderLocked() || propagator()->_abortRequested) {
        // Stopped: the lock's journal row lets the next run lift it.
        nextFolder();
        return;
    }
    connect(_handler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        [this, success](const QByteArray &, int status) { unlocked(success, status); });
    _handler->unlockFolder(success ? EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success
                                   : EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
}

void EncryptedFolderLeftovers::unlocked(bool success, int httpStatus)
{
    if (httpStatus != 200) {
        qCWarning(lcEncryptedFolderLeftovers) << "could not unlock the folder after mending its document" << httpStatus;
    } else if (success) {
        // The server keeps the document without their entries.
        for (const Name &deletion : std::as_const(_dropped))
            forgetDelete(deletion);
    }
    nextFolder();
}

void EncryptedFolderLeftovers::forget(const Names &names)
{
    for (const Name &upload : names.uploads)
        forgetUpload(upload);
    for (const Name &deletion : names.deletes)
        forgetDelete(deletion);
}

void EncryptedFolderLeftovers::forgetUpload(const Name &upload)
{
    propagator()->_journal->deleteE2eePendingUpload(upload.folder, upload.encryptedName);
}

void EncryptedFolderLeftovers::forgetDelete(const Name &deletion)
{
    propagator()->_journal->deleteE2eePendingDelete(deletion.folder, deletion.encryptedName);
}

void EncryptedFolderLeftovers::abort(AbortType abortType)
{
    if (_handler && _handler->isFolderLocked() && !_handler->folderId().isEmpty())
        propagator()->account()->setE2eeLockHeldHere(_handler->folderId(), false);
    _byFolder.clear();
    if (abortType == Asynchronous)
        QMetaObject::invokeMethod(this, [this] { Q_EMIT abortFinished(); }, Qt::QueuedConnection);
}

void EncryptedFolderLeftovers::finish()
{
    if (_state == Finished)
        return;
    _state = Finished;
    if (auto p = propagator())
        p->removeAllWorkInFlight(this);
    Q_EMIT finished(SyncFileItem::Success);
}

} // namespace TLN
