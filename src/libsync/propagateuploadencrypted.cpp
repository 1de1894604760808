/*
 * Prepares one file or folder for upload into an end-to-end encrypted folder. The work runs as a
 * chain of signals: the folder's metadata is fetched, the item is entered in it, a file's content
 * is encrypted into a private temporary file, the changed metadata is uploaded with the folder
 * kept locked, and finalized then hands the local path, remote path and size to the uploader. The
 * chosen entry ties the steps together, as its key, vector and tag must match the bytes sent.
 * Failures go through one function that emits error once. After finalized, the caller still has to
 * ask for the unlock, and this object must outlive the transfer because its destructor removes the
 * encrypted copy.
 */
#include "propagateuploadencrypted.h"

#include "account.h"
#include "capabilities.h"
#include "common/syncjournaldb.h"
#include "encryptionhelper.h"
#include "encryptedmetadatareads.h"
#include "filesystem.h"
#include "pellionpropagator.h"
#include "utility.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <unistd.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcPropagateUploadEncrypted, "corvath.sync.propagator.upload.encrypted", QtInfoMsg)

PropagateUploadEncrypted::PropagateUploadEncrypted(
    PellionPropagator *propagator, const QString &remoteParentPath, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _remoteParentPath(Utility::noLeadingSlashPath(remoteParentPath))
    , _item(std::move(item))
{
    // Builds the absolute parent path with exactly one slash at the join: a remote path of "/docs"
    // and a parent of "a/b" give "docs/a/b". With an empty parent the join leaves "docs/", which
    // is why the trailing slash is taken off at the end.
    QString root = Utility::noLeadingSlashPath(_propagator->remotePath());
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    _remoteParentAbsolutePath = Utility::noTrailingSlashPath(root + _remoteParentPath);
}

PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    removeTemporaryFile();
}

// Returns the folder for encrypted copies, or an empty string when a private one cannot be had;
// makeEncryptedCopy turns the empty string into an error before it writes anything.
QString PropagateUploadEncrypted::temporaryFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    QDir().mkpath(cache);
    const QString folder = QDir::cleanPath(cache + QStringLiteral("/tolvane-encrypted"));
    const QByteArray encoded = QFile::encodeName(folder);
    // Created with mode 0700 in a single call, so the folder never exists with wider permissions.
    // EEXIST is the normal case from the second upload on, and the checks below then decide
    // whether the existing entry is usable.
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    // lstat looks at the entry itself, so a symbolic link under this name fails the directory test
    // instead of being followed. A folder owned by another user is refused too.
    struct stat info {};
    if (::lstat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return {};
    // Our own folder that others could enter: close it before plain-derived data goes there.
    if ((info.st_mode & 0077) != 0 && ::chmod(encoded.constData(), 0700) != 0)
        return {};
    return folder;
}

// Empty until start() has found the root record and created the metadata handler; the two state
// queries below answer false for the same reason.
QByteArray PropagateUploadEncrypted::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

bool PropagateUploadEncrypted::isFolderLocked() const
{
    return _encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked();
}

bool PropagateUploadEncrypted::isUnlockRunning() const
{
    return _encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isUnlockRunning();
}

void PropagateUploadEncrypted::start()
{
    const QString relative
        = Utility::fullRemotePathToRemoteSyncRootRelative(_remoteParentAbsolutePath, _propagator->remotePath());
    SyncJournalFileRecord rootRecord;
    // The metadata handler needs the path of the encrypted root folder, which comes from the
    // journal. Without a valid record the upload ends here, before any request is made.
    if (!_propagator->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        qCWarning(lcPropagateUploadEncrypted) << "No encrypted root folder record for the upload";
        fail(0, tr("Could not find the encrypted folder of the upload."));
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_propagator->account(),
        _remoteParentAbsolutePath, _propagator->remotePath(), _propagator->_journal, rootRecord.path());
    // Connected before the fetch begins, so that its result cannot be missed.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &PropagateUploadEncrypted::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

// Ends the preparation. Only the first call counts, so error is emitted at most once. The status
// and message are stored and the temporary file is gone before the signal, so a receiver can read
// the result at once. A status of 0 marks a failure found locally, without an HTTP reply.
void PropagateUploadEncrypted::fail(int statusCode, const QString &message)
{
    if (_failed)
        return;
    _failed = true;
    _errorStatus = statusCode;
    _errorMessage = message;
    removeTemporaryFile();
    Q_EMIT error();
}

// Can be called repeatedly: the path is cleared even when the removal fails, so fail() followed by
// the destructor does not try the same file twice.
void PropagateUploadEncrypted::removeTemporaryFile()
{
    if (!_temporaryFile.isEmpty() && QFile::exists(_temporaryFile) && !QFile::remove(_temporaryFile))
        qCWarning(lcPropagateUploadEncrypted) << "Could not remove the encrypted temporary file";
    _temporaryFile.clear();
}

// The order matters here: chooseEntry sets the key and vector that copyTask reads, and takeCopy
// puts the resulting tag and MIME type into the entry. Only then is the entry complete enough to
// go into the metadata. When this returns false, fail() has already reported the error.
bool PropagateUploadEncrypted::enterAndEncrypt(FolderMetadata &metadata)
{
    const QString fileName = QFileInfo(_propagator->fullLocalPath(_item->_file)).fileName();
    const FolderMetadata::EncryptedFile *existing = nullptr;
    // This local list keeps the pointer below valid until chooseEntry has copied the entry out of
    // it.
    const QList<FolderMetadata::EncryptedFile> files = metadata.files();
    for (const auto &file : files) {
        if (file.plainFilename == fileName)
            existing = &file; // the last one wins
    }
    chooseEntry(existing, metadata.existingMetadataEncryptionStatus());

    EncryptedCopy copy;
    if (!_item->isDirectory())
        copy = makeEncryptedCopy(copyTask(temporaryFolder(), inMemoryMaximumSize));
    if (!takeCopy(std::move(copy)))
        return false;
    qCDebug(lcPropagateUploadEncrypted) << "Creating the metadata for the encrypted file.";
    metadata.addEncryptedFile(_entry);
    return true;
}

// Picks the entry the upload is made under. A file already listed keeps its key and its encrypted
// name, so the new content goes to the same remote name; a new one gets random values for both.
void PropagateUploadEncrypted::chooseEntry(
    const FolderMetadata::EncryptedFile *existing, EncryptionStatusEnums::ItemEncryptionStatus status)
{
    _entryFound = existing != nullptr;
    if (existing) {
        _entry = *existing;
    } else {
        _entry = {};
        _entry.encryptionKey = EncryptionHelper::generateRandom(16);
        _entry.encryptedFilename = EncryptionHelper::generateRandomFilename();
        _entry.plainFilename = QFileInfo(_item->_file).fileName();
        if (_item->isDirectory())
            _entry.mimetype = "httpd/unix-directory";
    }
    // Renewed for known files as well: their key is kept, so a fresh vector is what keeps two
    // versions from being encrypted under the same key and vector.
    _entry.initializationVector = EncryptionHelper::generateRandom(16);

    // Relative to the same root as the parent path: parent "a/b" and name "x" give "a/b/x". An
    // empty parent gives plain "x", since joining would add a leading slash.
    _item->_encryptedFileName = _remoteParentPath + QLatin1Char('/') + _entry.encryptedFilename;
    if (_remoteParentPath.isEmpty())
        _item->_encryptedFileName = _entry.encryptedFilename;
    _item->_e2eEncryptionStatus = status;
    _item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(
        _propagator->account()->capabilities().clientSideEncryptionVersion());
}

// Works from the task alone and reports through the returned value, without touching the item or
// the entry; takeCopy applies the result afterwards.
PropagateUploadEncrypted::EncryptedCopy PropagateUploadEncrypted::makeEncryptedCopy(const CopyTask &task)
{
    EncryptedCopy copy;
    if (task.temporaryFolder.isEmpty()) {
        copy.error = tr("Could not create a private folder for encrypted files.");
        return copy;
    }
    QFile input(task.localPath);
    std::optional<QByteArray> plain;
    if (task.inMemoryMaximumSize > 0) {
        if (!input.open(QIODevice::ReadOnly)) {
            copy.error = tr("There was an error encrypting the file.");
            return copy;
        }
        // One byte more than the limit is requested to tell a file that fits from one that does
        // not. With a limit of 100, a file of 100 bytes returns 100 and stays in memory, while a
        // larger one returns 101 and takes the disk path below.
        plain = input.read(task.inMemoryMaximumSize + 1);
        input.close();
        if (plain->size() > task.inMemoryMaximumSize)
            plain.reset(); // grown since it was found: encrypted from disk like any large file
    }
    if (task.wantsMimetype) {
        // By name and content, as for any file; the content read already serves for it.
        const QMimeDatabase mimeDatabase;
        const QMimeType type = plain ? mimeDatabase.mimeTypeForFileNameAndData(task.localPath, *plain)
                                     : mimeDatabase.mimeTypeForFile(QFileInfo(task.localPath));
        copy.mimetype = type.name().toLocal8Bit();
    }

    // Created exclusively under an unguessable name, so nothing else can stand in its place.
    QTemporaryFile output(task.temporaryFolder + QStringLiteral("/upload-XXXXXXXXXXXX"));
    // The file has to outlive this function because the upload reads it later; removing it is up
    // to removeTemporaryFile().
    output.setAutoRemove(false);
    if (!output.open()) {
        copy.error = tr("Could not create the encrypted temporary file: %1").arg(output.errorString());
        return copy;
    }
    copy.temporaryFile = output.fileName();
    bool encrypted = false;
    if (plain) {
        QByteArray cipher;
        // A short write or a failed flush counts as a failed encryption. The ciphertext is kept in
        // memory only once the file holds the same bytes.
        encrypted = EncryptionHelper::dataEncryption(task.key, task.iv, *plain, cipher, copy.tag)
            && output.write(cipher) == cipher.size() && output.flush();
        if (encrypted)
            copy.content = std::move(cipher);
        output.close();
    } else {
        // The temporary file is closed but stays on disk, and the encryption writes to it again by
        // name. The input is closed at this point too, whether it was read above or never opened.
        output.close();
        QFile outputFile(copy.temporaryFile);
        encrypted = EncryptionHelper::fileEncryption(task.key, task.iv, &input, &outputFile, copy.tag);
    }
    if (!encrypted) {
        qCDebug(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload.";
        // A partly written copy is removed at once and its name cleared, so takeCopy receives an
        // error and no path.
        QFile::remove(copy.temporaryFile);
        copy.temporaryFile.clear();
        copy.content.reset();
        copy.error = tr("There was an error encrypting the file.");
    }
    return copy;
}

PropagateUploadEncrypted::CopyTask PropagateUploadEncrypted::copyTask(
    const QString &temporaryFolder, qint64 inMemoryLimit) const
{
    CopyTask task;
    task.localPath = _propagator->fullLocalPath(_item->_file);
    task.temporaryFolder = temporaryFolder;
    task.key = _entry.encryptionKey;
    task.iv = _entry.initializationVector;
    // Only a new entry needs its type detected; a known one keeps the type stored in the metadata.
    task.wantsMimetype = !_entryFound;
    task.inMemoryMaximumSize = inMemoryLimit;
    return task;
}

// Moves the result of the encryption into this object and the entry. A folder has no content to
// encrypt, so its tag is empty and its encrypted name stands in for the local file name.
bool PropagateUploadEncrypted::takeCopy(EncryptedCopy copy)
{
    qCDebug(lcPropagateUploadEncrypted) << "Creating the encrypted file.";
    if (_item->isDirectory()) {
        _entry.authenticationTag.clear();
        _completeFileName = _entry.encryptedFilename;
    } else {
        // Kept before any failure, so that whatever was written is removed with the preparer.
        _temporaryFile = copy.temporaryFile;
        if (!copy.error.isEmpty()) {
            fail(0, copy.error);
            return false;
        }
        if (!_entryFound) {
            // Matches the type chooseEntry gives to folders, so the metadata uses one name for
            // them.
            if (copy.mimetype == "inode/directory")
                copy.mimetype = "httpd/unix-directory";
            _entry.mimetype = copy.mimetype;
        }
        _entry.authenticationTag = copy.tag;
        _completeFileName = _temporaryFile;
        _encryptedContent = std::move(copy.content);
    }
    _remoteName = _entry.encryptedFilename;
    // A new name stays unconfirmed until an unlock answers 200. A name that was already in the
    // metadata needs no such tracking.
    _remoteNameUnconfirmed = !_entryFound;
    return true;
}

// Writes a journal row for a new name only; unlocked() deletes it under the same parent path and
// name, so both must use the same values. The caller commits.
void PropagateUploadEncrypted::recordUnconfirmedName()
{
    if (_remoteNameUnconfirmed && !_remoteName.isEmpty())
        _propagator->_journal->setE2eePendingUpload({ _remoteParentPath, _remoteName, _item->_file });
}

void PropagateUploadEncrypted::unlocked(const QByteArray &folderId, int httpStatus)
{
    // The kept document names the file (or its entry stood there already): nothing to clean up.
    if (httpStatus == 200 && _remoteNameUnconfirmed) {
        _propagator->_journal->deleteE2eePendingUpload(_remoteParentPath, _remoteName);
        _remoteNameUnconfirmed = false;
    }
    Q_EMIT folderUnlocked(folderId, httpStatus);
}

void PropagateUploadEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    qCDebug(lcPropagateUploadEncrypted) << "Metadata Received, Preparing it for the new file." << message;
    if (statusCode != 200) {
        fail(statusCode, message);
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCDebug(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload. Invalid metadata.";
        fail(0, tr("The folder's encryption data is not valid."));
        return;
    }

    if (!enterAndEncrypt(*metadata))
        return;
    qCDebug(lcPropagateUploadEncrypted) << "Metadata created, sending to the server.";
    // The handler exists for the whole preparation, so the unique connection keeps this slot from
    // running twice for one upload result.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &PropagateUploadEncrypted::slotUploadMetadataFinished, Qt::UniqueConnection);
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void PropagateUploadEncrypted::slotUploadMetadataFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        qCDebug(lcPropagateUploadEncrypted) << "Update metadata error for folder"
                                            << _encryptedFolderMetadataHandler->folderId() << "with error" << message;
        const QString text = message.isEmpty() ? tr("Failed to upload the folder's encryption data.") : message;
        if (_encryptedFolderMetadataHandler->isFolderLocked()) {
            // Nothing was uploaded under the lock yet: release it before reporting, so the folder
            // does not stay blocked.
            qCDebug(lcPropagateUploadEncrypted) << "Unlocking the folder.";
            // The error is held back until the unlock has ended, and is then reported whatever the
            // unlock's outcome. The connection fires once and bypasses unlocked(), so this
            // object's own folderUnlocked is not emitted on this path.
            connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
                [this, statusCode, text] { fail(statusCode, text); }, Qt::SingleShotConnection);
            _encryptedFolderMetadataHandler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
            return;
        }
        fail(statusCode, text);
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Uploading of the metadata success, Encrypting the file";
    // This run's downloads must not explain files with the document as it was before.
    _propagator->encryptedMetadataReads().forget(_remoteParentAbsolutePath);
    // On disk before anything is sent, so that a run killed before the unlock leaves its name.
    recordUnconfirmedName();
    _propagator->_journal->commit(QStringLiteral("encrypted upload name"));
    emitFinalized();
}

void PropagateUploadEncrypted::emitFinalized()
{
    // The size is that of the encrypted copy, as those are the bytes sent, and not that of the
    // user's file. A folder reports 0.
    quint64 size = 0;
    if (!_item->isDirectory())
        size = quint64(FileSystem::getSize(_completeFileName));
    const QFileInfo outputInfo(_completeFileName);
    qCDebug(lcPropagateUploadEncrypted) << "Encrypted Info:" << outputInfo.path() << outputInfo.fileName() << size;
    qCDebug(lcPropagateUploadEncrypted) << "Finalizing the upload part, now the actuall uploader will take over";
    const QString remote = _remoteParentPath.isEmpty() ? _remoteName : _remoteParentPath + QLatin1Char('/') + _remoteName;
    // For a file this is the path of the temporary copy. For a folder only a bare name was set, so
    // QFileInfo gives "." as its path and the receiver gets "./" followed by the encrypted name.
    Q_EMIT finalized(outputInfo.path() + QLatin1Char('/') + outputInfo.fileName(), remote, size);
}

void PropagateUploadEncrypted::leaveLockToNextRun()
{
    // Only the journal's row still knows the lock: the next run may lift it.
    if (_encryptedFolderMetadataHandler && !_encryptedFolderMetadataHandler->folderId().isEmpty())
        _propagator->account()->setE2eeLockHeldHere(_encryptedFolderMetadataHandler->folderId(), false);
}

// Called once the transfer is over, since the metadata upload kept the lock. Without a handler
// there is no lock to release, and the answer is emitted at once, inside this call, with an empty
// folder id and status 204. Otherwise it comes through unlocked().
void PropagateUploadEncrypted::unlockFolder()
{
    if (!_encryptedFolderMetadataHandler) {
        Q_EMIT folderUnlocked(QByteArray(), 204);
        return;
    }
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &PropagateUploadEncrypted::unlocked, Qt::UniqueConnection);
    _encryptedFolderMetadataHandler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

} // namespace TLN
