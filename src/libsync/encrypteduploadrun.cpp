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
    : EncryptedFolderRun(propagator)
    , _remoteParentPath(Utility::noLeadingSlashPath(remoteParentPath))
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
        appendFileJob(job);
    }
}

EncryptedUploadRun::~EncryptedUploadRun() = default;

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
    fetchMetadata(_remoteParentAbsolutePath, rootRecord.path(), EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void EncryptedUploadRun::metadataFetched(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        startUploads(statusCode, message);
        return;
    }
    const auto metadata = folderMetadata();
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
    storeMetadata();
}

void EncryptedUploadRun::metadataStored(int statusCode, const QString &message)
{
    if (statusCode == 200) {
        // This run's downloads must not explain files with the document as it was before.
        propagator()->encryptedMetadataReads().forget(_remoteParentAbsolutePath);
        startUploads(200, QString());
        return;
    }
    qCInfo(lcEncryptedUploadRun) << "Could not store the metadata of the encrypted folder" << statusCode;
    const QString text = message.isEmpty() ? tr("Failed to upload the folder's encryption data.") : message;
    unlockAfterFailedStore([this, statusCode, text] { startUploads(statusCode, text); });
}

void EncryptedUploadRun::startUploads(int statusCode, const QString &message)
{
    if (isPrepared())
        return;
    for (const auto &file : std::as_const(_files)) {
        if (!file)
            continue;
        file->setRunOutcome(statusCode, message);
        if (statusCode == 200) {
            file->recordUnconfirmedName();
            hold(file.data());
        }
    }
    // On disk before any file is sent, so that a run killed before the unlock leaves the names.
    if (statusCode == 200)
        propagator()->_journal->commit(QStringLiteral("encrypted upload names"));
    prepared();
}

void EncryptedUploadRun::runUnlocked(const QByteArray &folderId, int httpStatus)
{
    for (const auto &file : std::as_const(_files)) {
        if (file)
            file->runUnlocked(folderId, httpStatus);
    }
}

} // namespace TLN
