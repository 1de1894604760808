/*
 * Adds a user to an encrypted folder's metadata or removes one, then writes the metadata of the
 * directories below it again with the resulting keys. The outer job finds the user's certificate
 * if it needs one, fetches the metadata, changes it and uploads it while keeping the lock. It then
 * creates a ReEncrypt instance of the same class for each directory in the journal below the
 * folder, and runs these sub jobs one at a time. They work under the outer job's folder token and
 * report through finished(); unlocking is left to the outer job.
 */
#include "updatee2eefolderusersmetadatajob.h"

#include "account.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "common/syncjournaldb.h"
#include "foldermetadata.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcUpdateE2eeFolderUsersMetadataJob, "corvath.gui.updatee2eefolderusersmetadatajob",
    QtInfoMsg)

UpdateE2eeFolderUsersMetadataJob::UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account,
    SyncJournalDb *journalDb, const QString &syncFolderRemotePath, Operation operation, const QString &path,
    const QString &folderUserId, const QSslCertificate &certificate, QObject *parent, const QString &journalPath)
    : QObject(parent)
    , _account(account)
    , _journalDb(journalDb)
    , _syncFolderRemotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(syncFolderRemotePath)))
    , _operation(operation)
    , _path(Utility::noLeadingSlashPath(path))
    , _journalPath(journalPath)
    , _folderUserId(folderUserId)
    , _folderUserCertificate(certificate)
{
    // A constructor has no receivers to tell about a failure yet, so a failed lookup just leaves
    // the handler null. start() checks for that and emits finished(-1).
    SyncJournalFileRecord rootRecord;
    if (!_journalDb || !_journalDb->getRootE2eFolderRecord(relativePath(), &rootRecord) || !rootRecord.isValid()) {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Could not get root E2ee folder recort for path" << _path;
        return;
    }
    // Built from _path and not from relativePath(), because the server knows a nested folder by
    // its encrypted path, while _journalPath holds the plain one.
    const QString serverPath = Utility::fullRemotePathToRemoteSyncRootRelative(_path, _syncFolderRemotePath);
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_account,
        Utility::trailingSlashPath(_syncFolderRemotePath) + serverPath, _syncFolderRemotePath, _journalDb.data(),
        rootRecord.path());
}

UpdateE2eeFolderUsersMetadataJob::~UpdateE2eeFolderUsersMetadataJob() = default;

// The path for journal lookups. Sub jobs pass their record's plain path as _journalPath; without
// one, the path is worked out from _path.
QString UpdateE2eeFolderUsersMetadataJob::relativePath() const
{
    return _journalPath.isEmpty() ? Utility::fullRemotePathToRemoteSyncRootRelative(_path, _syncFolderRemotePath)
                                  : _journalPath;
}

QString UpdateE2eeFolderUsersMetadataJob::errorText() const
{
    return tr("Error updating metadata for a folder %1").arg(_path);
}

QByteArray UpdateE2eeFolderUsersMetadataJob::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

// Missing or invalid metadata also gives NotEncrypted, so that value alone does not prove that the
// folder is unencrypted.
EncryptionStatusEnums::ItemEncryptionStatus UpdateE2eeFolderUsersMetadataJob::encryptionStatus() const
{
    const auto metadata =
        _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata() : QSharedPointer<FolderMetadata>();
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "_encryptedFolderMetadataHandler->folderMetadata() is invalid";
        return EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    }
    return metadata->encryptedMetadataEncryptionStatus();
}

// Runs the operation; the result comes through finished(), which can be emitted before this call
// returns. With `keepLock`, success is reported while the folder is still locked.
void UpdateE2eeFolderUsersMetadataJob::start(bool keepLock)
{
    qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "[DEBUG_LEAVE_SHARE]: UpdateE2eeFolderUsersMetadataJob::start";
    if (!_encryptedFolderMetadataHandler) {
        Q_EMIT finished(-1, errorText());
        return;
    }
    // The job deletes itself once the folder is unlocked. With keepLock it therefore outlives
    // finished(200), and its handler and token stay usable until the unlock.
    _keepLock = keepLock;
    if (keepLock)
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            &QObject::deleteLater);
    else
        connect(this, &UpdateE2eeFolderUsersMetadataJob::folderUnlocked, this, &QObject::deleteLater);

    switch (_operation) {
    case Add:
        // Connected before the check below, because certificateReady() may be emitted right there,
        // within this call.
        connect(this, &UpdateE2eeFolderUsersMetadataJob::certificateReady, this,
            &UpdateE2eeFolderUsersMetadataJob::slotStartE2eeMetadataJobs);
        if (!_folderUserCertificate.isNull()) {
            Q_EMIT certificateReady();
            return;
        }
        // Only Add needs a certificate. It is looked for in three places in turn: the constructor
        // argument, the keychain, then the server.
        connect(_account->e2e(), &ClientSideEncryption::certificateFetchedFromKeychain, this,
            &UpdateE2eeFolderUsersMetadataJob::slotCertificateFetchedFromKeychain);
        _account->e2e()->fetchCertificateFromKeyChain(_account, _folderUserId);
        return;
    case Remove:
    case ReEncrypt:
        slotStartE2eeMetadataJobs();
        return;
    }
    // Reached only if _operation is none of the three values handled above.
    Q_EMIT finished(-1, errorText());
}

void UpdateE2eeFolderUsersMetadataJob::slotCertificateFetchedFromKeychain(const QSslCertificate &certificate)
{
    // The e2e object belongs to the account and outlives this request, so without the disconnect
    // later keychain fetches would call this slot again.
    disconnect(_account->e2e(), &ClientSideEncryption::certificateFetchedFromKeychain, this,
        &UpdateE2eeFolderUsersMetadataJob::slotCertificateFetchedFromKeychain);
    if (!certificate.isNull()) {
        _folderUserCertificate = certificate;
        Q_EMIT certificateReady();
        return;
    }
    connect(_account->e2e(), &ClientSideEncryption::certificatesFetchedFromServer, this,
        &UpdateE2eeFolderUsersMetadataJob::slotCertificatesFetchedFromServer);
    _account->e2e()->getUsersPublicKeyFromServer(_account, { _folderUserId });
}

// Last step of the certificate search. A certificate that was found is written first, and the job
// goes on when the write is complete.
void UpdateE2eeFolderUsersMetadataJob::slotCertificatesFetchedFromServer(
    const QHash<QString, CorvathSslCertificate> &results)
{
    disconnect(_account->e2e(), &ClientSideEncryption::certificatesFetchedFromServer, this,
        &UpdateE2eeFolderUsersMetadataJob::slotCertificatesFetchedFromServer);
    const QSslCertificate certificate = results.value(_folderUserId).get();
    _folderUserCertificate = certificate;
    // certificateReady() is emitted even without a certificate. slotStartE2eeMetadataJobs() then
    // sees the null one and ends an Add with 404.
    if (certificate.isNull()) {
        Q_EMIT certificateReady();
        return;
    }
    // The connection serves a single write; otherwise every later certificateWriteComplete would
    // start the metadata work again.
    connect(_account->e2e(), &ClientSideEncryption::certificateWriteComplete, this,
        [this] { Q_EMIT certificateReady(); }, Qt::SingleShotConnection);
    _account->e2e()->writeCertificate(_account, _folderUserId, certificate);
}

// Common entry for all three operations. The 404 codes here are set locally and are not replies
// from the server.
void UpdateE2eeFolderUsersMetadataJob::slotStartE2eeMetadataJobs()
{
    if (_operation == Add && _folderUserCertificate.isNull()) {
        Q_EMIT finished(404, tr("Could not fetch public key for user %1").arg(_folderUserId));
        return;
    }
    SyncJournalFileRecord rootRecord;
    // Checked again although the constructor did so, since fetching a certificate takes time and
    // the journal may have changed.
    if (!_journalDb || !_journalDb->getRootE2eFolderRecord(relativePath(), &rootRecord) || !rootRecord.isValid()) {
        Q_EMIT finished(404, tr("Could not find root encrypted folder for folder %1").arg(_path));
        return;
    }
    // In a sub job the keys and checksums are those its parent set in scheduleSubJobs(), so the
    // nested folder is read and written with the parent's keys.
    const RootEncryptedFolderInfo info(RootEncryptedFolderInfo::createRootPath(relativePath(), rootRecord.path()),
        _metadataKeyForEncryption, _metadataKeyForDecryption, _keyChecksums);
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &UpdateE2eeFolderUsersMetadataJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(info, EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void UpdateE2eeFolderUsersMetadataJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata Received, Preparing it for the new file." << message;
    // The real code only goes to the log: a fetch that ends with 404, for example, is reported as
    // -1.
    if (statusCode != 200) {
        qCCritical(lcUpdateE2eeFolderUsersMetadataJob) << "fetch metadata finished with error" << statusCode << message;
        Q_EMIT finished(-1, errorText());
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        Q_EMIT finished(403, tr("Could not add or remove user %1 to access folder %2").arg(_folderUserId, _path));
        return;
    }
    startUpdate();
}

// Add and Remove change the user list in memory before the upload. ReEncrypt skips that block and
// uploads the fetched metadata with the keys it was given.
void UpdateE2eeFolderUsersMetadataJob::startUpdate()
{
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (_operation == Add || _operation == Remove) {
        if (!metadata) {
            qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata is null";
            Q_EMIT finished(-1, errorText());
            return;
        }
        const auto type = _account->e2e()->useTokenBasedEncryption() ? FolderMetadata::HardwareCertificate
                                                                      : FolderMetadata::SoftwareCorvathCertificate;
        const bool done = _operation == Add ? metadata->addUser(_folderUserId, _folderUserCertificate, type)
                                            : metadata->removeUser(_folderUserId);
        // A refused change stops here, before anything is uploaded.
        if (!done) {
            qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Could not perform operation" << _operation << "on metadata";
            Q_EMIT finished(-1, errorText());
            return;
        }
    }
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &UpdateE2eeFolderUsersMetadataJob::slotUpdateMetadataFinished);
    // The token must be set before the upload. A sub job carries its parent's token, which lets it
    // write under the lock the parent holds.
    _encryptedFolderMetadataHandler->setFolderToken(_folderToken);
    // The lock is kept because the sub jobs still have to write the folders below before others
    // may change them.
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void UpdateE2eeFolderUsersMetadataJob::slotUpdateMetadataFinished(int code, const QString &message)
{
    if (code != 200) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Update metadata error for folder"
                                                      << _encryptedFolderMetadataHandler->folderId() << "with error"
                                                      << code << message;
        // A sub job does not own the lock, so it only reports the error. Its parent unlocks in
        // slotSubJobFinished().
        if (_operation == ReEncrypt) {
            Q_EMIT finished(code, errorText() + QLatin1Char(':') + message);
            return;
        }
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Unlocking the folder.";
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Uploading of the metadata success.";
    if (_operation == ReEncrypt) {
        Q_EMIT finished(200);
        return;
    }
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Trying to schedule more jobs.";
    scheduleSubJobs();
    // scheduleSubJobs() reports failure only through _failed. Going on would request a second
    // unlock, this time as Success, while the first one is still to be answered.
    if (_failed)
        return;
    startNextSubJob();
}

// Creates the sub jobs without starting them. Files are skipped, and directories at any depth
// below the folder get a job of their own, so sub jobs create none themselves.
void UpdateE2eeFolderUsersMetadataJob::scheduleSubJobs()
{
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        if (_operation == ReEncrypt) {
            qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata is invalid.";
            _failed = true;
            Q_EMIT finished(-1, errorText());
            return;
        }
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata is invalid. Unlocking the folder.";
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    _journalDb->getFilesBelowPath(relativePath().toUtf8(), [this, metadata](const SyncJournalFileRecord &record) {
        if (!record.isDirectory())
            return;
        // On the server the folder is found under its encrypted path, in the journal under its plain one.
        const QString serverPath = record._e2eMangledName.isEmpty() ? record.path() : record.e2eMangledName();
        auto subJob = new UpdateE2eeFolderUsersMetadataJob(_account, _journalDb.data(), _syncFolderRemotePath,
            ReEncrypt, Utility::trailingSlashPath(_syncFolderRemotePath) + serverPath, {}, QSslCertificate(), this,
            record.path());
        // Taken from the metadata after the user change, so the nested folders get the keys that
        // now apply. The separate decryption key serves to read what is already stored.
        subJob->setMetadataKeyForEncryption(metadata->metadataKeyForEncryption());
        subJob->setMetadataKeyForDecryption(metadata->metadataKeyForDecryption());
        subJob->setKeyChecksums(metadata->keyChecksums());
        subJob->setFolderToken(_encryptedFolderMetadataHandler->folderToken());
        connect(subJob, &UpdateE2eeFolderUsersMetadataJob::finished, this,
            &UpdateE2eeFolderUsersMetadataJob::slotSubJobFinished);
        _subJobs.insert(subJob);
    });
}

// Called after the upload and again after each successful sub job, so one runs at a time. With
// three directories it is entered four times: three calls start a job and the last one finishes. A
// folder without subdirectories goes straight to the end.
void UpdateE2eeFolderUsersMetadataJob::startNextSubJob()
{
    if (!_subJobs.isEmpty()) {
        (*_subJobs.begin())->start(false);
        return;
    }
    // The outer job reports success here without unlocking, and slotFolderUnlocked() stays silent
    // later so that finished(200) is not repeated.
    if (_keepLock) {
        Q_EMIT finished(200);
        return;
    }
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

// Gives the sync items whose encryption status should follow the sub jobs. The keys must be server
// paths relative to the sync root, as slotSubJobFinished() looks them up that way.
void UpdateE2eeFolderUsersMetadataJob::setSubJobSyncItems(const QHash<QString, SyncFileItemPtr> &subJobSyncItems)
{
    const QMutexLocker lock(&_subJobSyncItemsMutex);
    _subJobSyncItems = subJobSyncItems;
}

void UpdateE2eeFolderUsersMetadataJob::slotSubJobFinished(int code, const QString &message)
{
    auto subJob = qobject_cast<UpdateE2eeFolderUsersMetadataJob *>(sender());
    if (subJob) {
        // Removed before startNextSubJob(), which would otherwise start the same job again.
        // deleteLater() is needed because the sub job is still emitting the signal being handled;
        // it also keeps the object valid for the reads below.
        _subJobs.remove(subJob);
        subJob->deleteLater();
    }
    if (code == 200 && subJob) {
        // The folder's item takes the status its stored document now has, in this run already.
        const QString key = Utility::fullRemotePathToRemoteSyncRootRelative(subJob->path(), _syncFolderRemotePath);
        const QMutexLocker lock(&_subJobSyncItemsMutex);
        // take() hands out each item once. A folder without an entry gives a null pointer and is
        // skipped.
        if (const SyncFileItemPtr item = _subJobSyncItems.take(key)) {
            item->_e2eEncryptionStatus = subJob->encryptionStatus();
            item->_e2eEncryptionStatusRemote = item->_e2eEncryptionStatus;
            item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(
                _account->capabilities().clientSideEncryptionVersion());
        }
    }
    if (code != 200) {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "sub job finished with error" << message;
        // The remaining sub jobs were never started, so they can be deleted at once. The one that
        // failed has already left the set.
        qDeleteAll(_subJobs);
        _subJobs.clear();
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    startNextSubJob();
}

// Failure is remembered in _failed and never cleared here, so the reply is reported as an error
// even if the unlock itself works.
void UpdateE2eeFolderUsersMetadataJob::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    if (result == EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure)
        _failed = true;
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Calling Unlock";
    // A unique connection keeps a repeated call from running slotFolderUnlocked() twice for one
    // reply.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &UpdateE2eeFolderUsersMetadataJob::slotFolderUnlocked, Qt::UniqueConnection);
    _encryptedFolderMetadataHandler->unlockFolder(result);
}

// Turns the unlock reply into the final result. After a failure, HTTP 200 gives -1 with the
// general error text, while 500 is passed on as 500. After a success, 204 is reported as 200.
void UpdateE2eeFolderUsersMetadataJob::slotFolderUnlocked(const QByteArray &folderId, int httpStatus)
{
    // Without keepLock this signal triggers deleteLater(). The deletion waits for the event loop,
    // so the members can still be used below.
    Q_EMIT folderUnlocked();
    const bool unlocked = httpStatus == 200 || httpStatus == 204;
    if (_failed) {
        Q_EMIT finished(unlocked ? -1 : httpStatus, unlocked ? errorText() : tr("Failed to unlock a folder."));
        return;
    }
    if (_keepLock)
        return;
    if (!unlocked) {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Failed to unlock a folder" << folderId << httpStatus;
        Q_EMIT finished(httpStatus, tr("Failed to unlock a folder."));
        return;
    }
    Q_EMIT finished(200);
}

} // namespace TLN
