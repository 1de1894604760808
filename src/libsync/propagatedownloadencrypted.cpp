/*
 * Finds the key of a file in an end-to-end encrypted folder and turns its downloaded bytes into
 * plain ones. start() fetches the parent folder's metadata, the reply slot copies the file's entry
 * into _encryptedInfo, and fileMetadataFound() or failed() tells the outcome. decryptFile() takes
 * its key and initialization vector from that copy, so it has to come after fileMetadataFound().
 * Files of up to 1 MiB are decrypted in memory and larger ones from disk to disk; a small file
 * that cannot be opened or renamed falls back to the second way.
 */
#include "propagatedownloadencrypted.h"

#include "common/syncjournaldb.h"
#include "encryptedfoldermetadatahandler.h"
#include "encryptedmetadatareads.h"
#include "encryptionhelper.h"
#include "pellionpropagator.h"
#include "propagatedownload.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcPropagateDownloadEncrypted, "corvath.sync.propagator.download.encrypted", QtInfoMsg)

PropagateDownloadEncrypted::PropagateDownloadEncrypted(
    PellionPropagator *propagator, const QString &localParentPath, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
    , _info(_item->_file)
{
    Q_UNUSED(localParentPath)
    const QString remotePath = Utility::noLeadingSlashPath(_propagator->remotePath())
        + (_item->_encryptedFileName.isEmpty() ? _item->_file : _item->_encryptedFileName);
    // The metadata belongs to the folder, so the part before the last slash is kept: a remote path
    // of "/Docs/" and the encrypted name "enc/ab12" give "Docs/enc/ab12" and then "Docs/enc".
    const qsizetype slash = remotePath.lastIndexOf(QLatin1Char('/'));
    _remoteParentPath = slash < 0 ? remotePath : remotePath.left(slash);
}

PropagateDownloadEncrypted::~PropagateDownloadEncrypted() = default;

// The outcome arrives by signal. Without a valid root record failed() is emitted before this
// returns, so the caller has to connect first.
void PropagateDownloadEncrypted::start()
{
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_remoteParentPath, _propagator->remotePath());
    SyncJournalFileRecord rootRecord;
    if (!_propagator->_journal->getRootE2eFolderRecord(relative, &rootRecord) || !rootRecord.isValid()) {
        qCWarning(lcPropagateDownloadEncrypted) << "No encrypted root folder record for the download";
        Q_EMIT failed();
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_propagator->account(),
        _remoteParentPath, _propagator->remotePath(), _propagator->_journal, rootRecord.path());
    // Every download of the folder in this run takes its entry from one fetch of the document.
    _encryptedFolderMetadataHandler->setSharedReads(&_propagator->encryptedMetadataReads());
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &PropagateDownloadEncrypted::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void PropagateDownloadEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        qCCritical(lcPropagateDownloadEncrypted)
            << "Failed to find encrypted metadata information of remote file" << _item->_encryptedFileName << message;
        Q_EMIT failed();
        return;
    }
    // The plain names of encrypted files stay out of the log: the encrypted name stands for them.
    qCDebug(lcPropagateDownloadEncrypted) << "Metadata Received reading" << _item->_instruction << _item->_encryptedFileName;
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCCritical(lcPropagateDownloadEncrypted) << "Failed to find encrypted metadata information of remote file"
                                                 << _item->_encryptedFileName;
        Q_EMIT failed();
        return;
    }
    // The lookup uses the bare name: "enc/ab12" becomes "ab12". Without a slash lastIndexOf()
    // gives -1, and mid(0) keeps the whole name.
    const QString encryptedName = _item->_encryptedFileName.mid(_item->_encryptedFileName.lastIndexOf(QLatin1Char('/')) + 1);
    if (const FolderMetadata::EncryptedFile *file = metadata->fileByEncryptedName(encryptedName)) {
        // Copied, because the entry belongs to the metadata object while decryptFile() needs the
        // key after the transfer.
        _encryptedInfo = *file;
        qCDebug(lcPropagateDownloadEncrypted) << "Found matching encrypted metadata for file, starting download";
        Q_EMIT fileMetadataFound();
        return;
    }
    qCCritical(lcPropagateDownloadEncrypted)
        << "Failed to find matching encrypted metadata for file, starting download of remote file"
        << _item->_encryptedFileName;
    Q_EMIT failed();
}

bool PropagateDownloadEncrypted::decryptFile(QFile &tmpFile)
{
    const QString tmpFileName = createDownloadTmpFileName(_item->_file) + QStringLiteral("_dec");
    qCDebug(lcPropagateDownloadEncrypted) << "Content Checksum Computed starting decryption";
    // Closing writes out what may still be buffered, so the decryption, which opens the file
    // again, sees all of it.
    tmpFile.close();
    QFile decrypted(_propagator->fullLocalPath(tmpFileName));
    // The limit is inclusive: 1048576 bytes still go through memory, 1048577 do not. An empty
    // optional means that the encrypted file is untouched under its old name, so the code below
    // can start afresh with it.
    if (tmpFile.size() <= inMemoryMaximumSize) {
        if (const auto done = decryptSmallFile(tmpFile, decrypted))
            return *done;
    }
    const bool ok = EncryptionHelper::fileDecryption(
        _encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, &tmpFile, &decrypted);
    tmpFile.close();
    decrypted.close();
    if (!ok) {
        // Unauthenticated bytes must not stay anywhere on disk.
        _errorString = tr("The downloaded file could not be decrypted: its content does not match its key.");
        decrypted.remove();
        tmpFile.remove();
        return false;
    }
    qCDebug(lcPropagateDownloadEncrypted) << "Decryption finished";
    if (!tmpFile.remove()) {
        qCDebug(lcPropagateDownloadEncrypted) << "Failed to remove temporary file" << tmpFile.errorString();
        _errorString = tmpFile.errorString();
        decrypted.remove();
        return false;
    }
    // The caller goes on with tmpFile, so it now has to name the plain file. It is closed by now,
    // as setFileName() expects.
    tmpFile.setFileName(decrypted.fileName());
    return true;
}

// A returned true or false is final. QFile::rename() does not overwrite, so a leftover file with
// the decrypted name also gives nullopt and leads to the decryption from disk to disk.
std::optional<bool> PropagateDownloadEncrypted::decryptSmallFile(QFile &tmpFile, QFile &decrypted)
{
    if (!tmpFile.open(QIODevice::ReadOnly))
        return std::nullopt; // the decryption from disk to disk tells why
    const QByteArray encrypted = tmpFile.readAll();
    tmpFile.close();
    QByteArray plain;
    // readAll() cannot report an error, so a short read shows only as a size that differs from the
    // file's. It is handled like content that fails authentication.
    if (encrypted.size() != tmpFile.size()
        || !EncryptionHelper::dataDecryption(
            _encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, encrypted, plain)) {
        // Unauthenticated bytes must not stay anywhere on disk.
        _errorString = tr("The downloaded file could not be decrypted: its content does not match its key.");
        tmpFile.remove();
        return false;
    }
    // Only authenticated bytes reach the disk: the downloaded file, moved to the decrypted file's
    // name, takes them in place of the encrypted ones. That spares making a file of its own.
    if (!tmpFile.rename(decrypted.fileName()))
        return std::nullopt;
    // Truncating destroys the encrypted bytes, so from here on a failure is final and there is no
    // fallback. flush() brings out a write error, such as a full disk, while it can still be
    // reported.
    if (!decrypted.open(QIODevice::WriteOnly | QIODevice::Truncate) || decrypted.write(plain) != plain.size()
        || !decrypted.flush()) {
        // Read before close() and remove(), which can reset the error text.
        _errorString = decrypted.errorString();
        decrypted.close();
        decrypted.remove();
        return false;
    }
    decrypted.close();
    qCDebug(lcPropagateDownloadEncrypted) << "Decryption finished";
    tmpFile.setFileName(decrypted.fileName());
    return true;
}

} // namespace TLN
