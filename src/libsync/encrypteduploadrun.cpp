/*
 * Uploads a group of files into one encrypted folder under a single lock and with a single store
 * of the folder's document. start() fetches the document, metadataFetched() has the files
 * encrypted in the background, copiesMade() adds their entries and stores the document, and
 * metadataStored() lets the uploads begin. A step that fails also ends in startUploads(), with a
 * status other than 200, so that the files' jobs run and report the failure themselves. After a
 * successful store the base class keeps the lock until the held files have released it, and
 * runUnlocked() hands them the result.
 */
#include "encrypteduploadrun.h"

#include "account.h"
#include "common/syncjournaldb.h"
#include "encryptedfoldermetadatahandler.h"
#include "encryptedmetadatareads.h"
#include "propagateupload.h"
#include "propagateuploadencrypted.h"
#include "utility.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentMap>

namespace TLN {

Q_LOGGING_CATEGORY(lcEncryptedUploadRun, "corvath.sync.propagator.upload.encrypted.run", QtInfoMsg)

bool EncryptedUploadRun::takes(const SyncFileItem &item)
{
    using namespace LowSyncEnums;
    // Takes plain uploads of new or changed files only; renames and restorations stay out. Both
    // ends of the size range are included, so an empty file and one of exactly maximumFileSize are
    // taken.
    return item._direction == SyncFileItem::Up && item._type == ItemTypeFile
        && (item._instruction == LOWSYNC_INSTRUCTION_NEW || item._instruction == LOWSYNC_INSTRUCTION_SYNC)
        && item._size >= 0 && item._size <= maximumFileSize && !item._isRestoration
        && (item._originalFile.isEmpty() || item._originalFile == item._file) && item._renameTarget.isEmpty()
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
        // A job of another type still runs with the others, but has no encryption step and never
        // holds the lock.
        if (auto *upload = qobject_cast<PropagateUploadFileCommon *>(job)) {
            auto *file = new PropagateUploadEncrypted(propagator, _remoteParentPath, item, upload);
            file->joinRun(this);
            upload->joinEncryptedRun(file);
            _files.append(file);
        }
        appendFileJob(job);
    }
}

EncryptedUploadRun::~EncryptedUploadRun()
{
    dropUntakenCopies();
}

void EncryptedUploadRun::dropUntakenCopies()
{
    // A run that never began encrypting still has the watcher's default future, which Qt reports
    // as canceled, so there is nothing to wait for.
    if (_copiesTaken || _copies.future().isCanceled() || !_copies.future().isStarted())
        return;
    // The copies are the run's until its files take them: none may stay behind it.
    _copiesTaken = true;
    // Blocks until the background encryption is over; a copy still being written would otherwise
    // be missed and left on disk.
    _copies.waitForFinished();
    const QList<PropagateUploadEncrypted::EncryptedCopy> copies = _copies.future().results();
    for (const auto &copy : copies) {
        if (!copy.temporaryFile.isEmpty())
            QFile::remove(copy.temporaryFile);
    }
}

void EncryptedUploadRun::start()
{
    auto p = propagator();
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_remoteParentAbsolutePath, p->remotePath());
    SyncJournalFileRecord rootRecord;
    if (!p->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        qCWarning(lcEncryptedUploadRun) << "No encrypted root folder record for the upload";
        // Status 0 marks a failure that has no HTTP status. startUploads() treats whatever is not
        // 200 as failed.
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
    // The entry of a name is the last one of it, as for a single upload.
    QHash<QString, FolderMetadata::EncryptedFile> entriesByName;
    const QList<FolderMetadata::EncryptedFile> entries = metadata->files();
    for (const auto &entry : entries)
        entriesByName.insert(entry.plainFilename, entry);
    const QString temporaryFolder = PropagateUploadEncrypted::temporaryFolder();
    QList<PropagateUploadEncrypted::CopyTask> tasks;
    for (const auto &file : std::as_const(_files)) {
        if (!file)
            continue;
        // Both lists grow together and skip the same files, so result i of the encryption belongs
        // to file i in copiesMade().
        tasks.append(file->copyTaskInRun(entriesByName, metadata->existingMetadataEncryptionStatus(), temporaryFolder));
        _encrypting.append(file);
    }
    // Connected before setFuture(), because the work may finish very soon, and with no tasks there
    // is nothing to wait for.
    connect(&_copies, &QFutureWatcherBase::finished, this, &EncryptedUploadRun::copiesMade, Qt::UniqueConnection);
    _copies.setFuture(QtConcurrent::mapped(tasks, &PropagateUploadEncrypted::makeEncryptedCopy));
}

void EncryptedUploadRun::copiesMade()
{
    if (_copiesTaken)
        return;
    // From here the copies belong to the files, and the destructor no longer removes them.
    _copiesTaken = true;
    const QList<PropagateUploadEncrypted::EncryptedCopy> copies = _copies.future().results();
    QList<FolderMetadata::EncryptedFile> entries;
    for (qsizetype i = 0; i < copies.size() && i < _encrypting.size(); ++i) {
        PropagateUploadEncrypted *file = _encrypting.at(i);
        // The file went away while its copy was made. Nobody else will take the copy, so it is
        // removed here, and the index still moves on to keep the pairs aligned.
        if (!file) {
            if (!copies.at(i).temporaryFile.isEmpty())
                QFile::remove(copies.at(i).temporaryFile);
            continue;
        }
        // One that cannot be encrypted stays out of the document and fails when it starts.
        if (file->takeCopy(copies.at(i)))
            entries.append(file->entry());
    }
    _encrypting.clear();
    const auto metadata = folderMetadata();
    // Checked only after the copies were handed over, so that a stopped run does not leave them
    // without an owner.
    if (auto p = propagator(); !p || p->_abortRequested) {
        // Stopped meanwhile: nothing is locked yet, and nothing is stored.
        startUploads(0, tr("The upload was stopped."));
        return;
    }
    // No file could be encrypted, so the folder is neither locked nor stored. The empty text means
    // the run has no reason of its own to give.
    if (entries.isEmpty() || !metadata) {
        startUploads(0, QString());
        return;
    }
    metadata->addEncryptedFiles(entries);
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
    // The uploads wait until the unlock has been answered. The lambda may run after this method
    // has returned, so it holds the status and the text by value.
    unlockAfterFailedStore([this, statusCode, text] { startUploads(statusCode, text); });
}

void EncryptedUploadRun::startUploads(int statusCode, const QString &message)
{
    // The outcome is set once; a later call must not change it under jobs that may already be
    // running.
    if (isPrepared())
        return;
    for (const auto &file : std::as_const(_files)) {
        if (!file)
            continue;
        file->setRunOutcome(statusCode, message);
        if (statusCode == 200) {
            file->recordUnconfirmedName();
            // The files must be held before prepared() is called: with none held it would unlock
            // the folder at once. With three files held, the unlock follows the third release().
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
    // The base class passes the status on unchecked, so a failed unlock reaches the files too and
    // they have to look at httpStatus.
    for (const auto &file : std::as_const(_files)) {
        if (file)
            file->runUnlocked(folderId, httpStatus);
    }
}

} // namespace TLN
