/*
 * Sets the encryption flag of one remote folder, brings the local journal in line and stores a
 * newly built metadata document. Control passes through signals: the flag request's success slot
 * updates the journal and calls uploadMetadata(), and the handler's uploadFinished signal brings
 * back the outcome. The _finished member is shared by the ending steps and keeps a later answer
 * from being reported again. Failures report NotEncrypted, even when the flag is already set on
 * the server.
 */
#include "encryptfolderjob.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "clientsideencryptiontokenselector.h"
#include "common/syncjournaldb.h"
#include "encryptedfoldermetadatahandler.h"
#include "foldermetadata.h"
#include "pellionpropagator.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcEncryptFolderJob, "corvath.sync.propagator.encryptfolder", QtInfoMsg)

using EncryptionStatusEnums::ItemEncryptionStatus;
using EncryptionStatusEnums::JournalDbEncryptionStatus;

EncryptFolderJob::EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
    const QString &pathNonEncrypted, const QString &remoteSyncRootPath, const QByteArray &fileId,
    PellionPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _path(path)
    , _pathNonEncrypted(pathNonEncrypted)
    , _remoteSyncRootPath(remoteSyncRootPath)
    , _fileId(fileId)
    , _propagator(propagator)
    , _item(std::move(item))
{
    // The path members are declared before the handler and are set by now, so
    // relativeCurrentPath() may be called here. Without a journal the root record stays empty and
    // its path() is passed on as it is.
    SyncJournalFileRecord rootRecord;
    if (_journal)
        _journal->getRootE2eFolderRecord(relativeCurrentPath(), &rootRecord);
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_account,
        Utility::trailingSlashPath(Utility::noLeadingSlashPath(_remoteSyncRootPath)) + relativeCurrentPath(),
        _remoteSyncRootPath, _journal.data(), rootRecord.path());
}

// Defined here because the header only forward-declares the handler, and unique_ptr needs the
// complete type to delete it.
EncryptFolderJob::~EncryptFolderJob() = default;

QString EncryptFolderJob::currentPath() const
{
    // The non-encrypted path wins when there is one, and the journal lookups below go by it.
    return _pathNonEncrypted.isEmpty() ? _path : _pathNonEncrypted;
}

QString EncryptFolderJob::relativeCurrentPath() const
{
    return Utility::fullRemotePathToRemoteSyncRootRelative(currentPath(), _remoteSyncRootPath);
}

void EncryptFolderJob::start()
{
    slotSetEncryptionFlag();
}

void EncryptFolderJob::slotSetEncryptionFlag()
{
    auto job = new SetEncryptionFlagApiJob(_account, _fileId, SetEncryptionFlagApiJob::Set, this);
    // Both outcomes are connected before start(), so no answer can be missed.
    connect(job, &SetEncryptionFlagApiJob::success, this, &EncryptFolderJob::slotEncryptionFlagSuccess);
    connect(job, &SetEncryptionFlagApiJob::error, this, &EncryptFolderJob::slotEncryptionFlagError);
    job->start();
}

void EncryptFolderJob::slotEncryptionFlagError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage)
{
    qCDebug(lcEncryptFolderJob) << "Error on the encryption flag of" << folderId << "HTTP code:" << httpReturnCode;
    _errorString = errorMessage;
    // Nothing has been changed in the journal at this point and no metadata was built.
    _finished = true;
    Q_EMIT finished(Error, ItemEncryptionStatus::NotEncrypted);
}

void EncryptFolderJob::slotEncryptionFlagSuccess(const QByteArray &folderId)
{
    const QByteArray fingerprint = sha256FingerprintOf(_account->e2e()->getCertificate());
    SyncJournalFileRecord record;
    // A failed read is only logged; whether the record is valid decides what follows.
    if (_journal && !_journal->getFileRecord(currentPath(), &record))
        qCWarning(lcEncryptFolderJob) << "could not get file from local DB" << currentPath();
    // Creating the record needs both the propagator and the item, which are optional in the
    // constructor. Without them the job only warns and goes on to the metadata.
    if (!record.isValid() && _propagator && _item) {
        qCWarning(lcEncryptFolderJob) << "No valid record found in local DB for fileId" << folderId
                                      << "going to create it now...";
        _item->_e2eEncryptionStatus = ItemEncryptionStatus::EncryptedMigratedV2_0;
        _item->_e2eCertificateFingerprint = fingerprint;
        // Read again so that the check below sees the record just created.
        if (_propagator->updateMetadata(*_item, Vfs::AllMetadata) && _journal)
            _journal->getFileRecord(currentPath(), &record);
    } else if (!record.isValid()) {
        qCWarning(lcEncryptFolderJob) << "No valid record found in local DB for fileId" << folderId;
    }
    // Only a record still marked NotEncrypted is rewritten, so repeating the job leaves an
    // encrypted folder's status alone.
    if (record.isValid() && record._e2eEncryptionStatus == JournalDbEncryptionStatus::NotEncrypted && _journal) {
        record._e2eEncryptionStatus = JournalDbEncryptionStatus::Encrypted;
        // The fingerprint discovery compares with: a different one would ask for a metadata
        // update of the folder in every later run.
        record._e2eCertificateFingerprint = _account->encryptionCertificateFingerprint();
        // A failed write does not stop the job, because the server's flag is already set and the
        // metadata is still to be stored.
        const auto written = _journal->setFileRecord(record);
        if (!written)
            qCWarning(lcEncryptFolderJob) << "Error when setting the file record to the database" << record.path()
                                          << written.error();
    }
    uploadMetadata();
}

void EncryptFolderJob::uploadMetadata()
{
    SyncJournalFileRecord rootRecord;
    // Without a valid root record the document cannot be placed in a folder tree, so the job ends
    // here with the flag set.
    if (!_journal || !_journal->getRootE2eFolderRecord(relativeCurrentPath(), &rootRecord) || !rootRecord.isValid()) {
        failAfterFlag(_errorString);
        return;
    }
    const RootEncryptedFolderInfo info(
        RootEncryptedFolderInfo::createRootPath(relativeCurrentPath(), rootRecord.path()), {}, {}, {});
    const QSharedPointer<FolderMetadata> metadata(new FolderMetadata(_account, _remoteSyncRootPath, {}, info, {}));
    // The upload goes on only from this signal; uploadMetadata() itself may return before the
    // document is ready.
    connect(metadata.data(), &FolderMetadata::setupComplete, this, [this, metadata] {
        // Invalid metadata and an empty encryption result take the same failure path, before
        // anything is sent.
        const QByteArray encrypted = metadata->isValid() ? metadata->encryptedMetadata() : QByteArray();
        if (encrypted.isEmpty()) {
            failAfterFlag(tr("Could not generate the metadata for encryption, Unlocking the folder.") + QLatin1Char('\n')
                + tr("This can be an issue with your OpenSSL libraries."));
            return;
        }
        _encryptedFolderMetadataHandler->setPrefetchedMetadataAndId(metadata, _fileId);
        // Connected ahead of the upload so that even an immediate result arrives.
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
            &EncryptFolderJob::slotUploadMetadataFinished);
        _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::DoNotKeepLock);
    });
}

void EncryptFolderJob::slotUploadMetadataFinished(int statusCode, const QString &message)
{
    if (_finished)
        return;
    if (statusCode != 200) {
        qCDebug(lcEncryptFolderJob) << "Update metadata error for folder" << _encryptedFolderMetadataHandler->folderId()
                                    << "with error" << message;
        qCDebug(lcEncryptFolderJob) << "Unlocking the folder.";
        failAfterFlag(message.isEmpty() ? tr("Could not store the metadata of the folder.") : message);
        return;
    }
    // Set before the signal, so a receiver that calls back into the job finds it ended.
    _finished = true;
    Q_EMIT finished(Success, _encryptedFolderMetadataHandler->folderMetadata()->encryptedMetadataEncryptionStatus());
}

void EncryptFolderJob::failAfterFlag(const QString &errorString)
{
    if (_finished)
        return;
    _finished = true;
    // The flag stays: the folder is encrypted on the server, and the next upload into it (or
    // another run of this job) stores its first metadata document.
    _errorString = errorString;
    Q_EMIT finished(Error, ItemEncryptionStatus::NotEncrypted);
}

} // namespace TLN
