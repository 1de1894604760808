#pragma once

#include "encryptedfoldermetadatahandler.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace TLN {

class PellionPropagator;

/// Gets a file or a new folder ready for an encrypted folder: locks the parent folder, enters
/// the item under a random name into the folder's metadata, encrypts a file into a private
/// temporary file and stores the metadata. The caller uploads what `finalized` names with the
/// folder's token and calls unlockFolder() when it is done, on success and on failure alike.
class TLN_SYNC_EXPORT PropagateUploadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateUploadEncrypted(PellionPropagator *propagator, const QString &remoteParentPath, SyncFileItemPtr item,
        QObject *parent = nullptr);
    ~PropagateUploadEncrypted() override;

    void start();
    /// What encrypting one file takes; made on the main thread, used on any.
    struct CopyTask
    {
        QString localPath;
        QString temporaryFolder;
        QByteArray key;
        QByteArray iv;
        bool wantsMimetype = false;
        /// A file of at most this many bytes is read and encrypted whole, and its encrypted bytes
        /// are kept for sending; a larger one (or any, at 0) is encrypted from disk to disk.
        qint64 inMemoryMaximumSize = 0;
    };
    /// The largest file encrypted in memory: what is read whole stays bounded even when a file
    /// grew after it was found.
    static constexpr qint64 inMemoryMaximumSize = 1024 * 1024;
    /// The encrypted copy of one file in a new private temporary file.
    struct EncryptedCopy
    {
        QString temporaryFile;
        QByteArray tag;
        QByteArray mimetype;
        /// The bytes of the temporary file when the task was in memory.
        std::optional<QByteArray> content;
        /// Empty when the copy was made.
        QString error;
    };
    /// Encrypts the file `task` names into a new temporary file. It touches nothing else, so it
    /// may run on any thread.
    static EncryptedCopy makeEncryptedCopy(const CopyTask &task);

    /// The encrypted bytes to send, when they were kept in memory; taken once.
    std::optional<QByteArray> takeEncryptedContent() { return std::exchange(_encryptedContent, std::nullopt); }
    void unlockFolder();
    /// For a run that stops before it could unlock: a later run of this program lifts the lock
    /// through the journal.
    void leaveLockToNextRun();

    [[nodiscard]] QByteArray folderToken() const;
    [[nodiscard]] bool isFolderLocked() const;
    [[nodiscard]] bool isUnlockRunning() const;
    /// The HTTP status of the failure that ended the preparation (0 when none came from the server).
    [[nodiscard]] int errorStatus() const { return _errorStatus; }
    [[nodiscard]] QString errorMessage() const { return _errorMessage; }

    /// The private folder below the user's cache folder that holds encrypted temporary files;
    /// created (0700) when missing, empty when it cannot be made private.
    static QString temporaryFolder();

Q_SIGNALS:
    void finalized(const QString &path, const QString &filename, quint64 size);
    void error();
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

public:
    /// Removes the encrypted copy of the file once nothing will send it any more; the helper's
    /// end would do it too, but that may come well after the run has ended.
    void removeTemporaryFile();

private Q_SLOTS:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void slotUploadMetadataFinished(int statusCode, const QString &message);

private:
    /// Enters the file into `metadata` (the entry of its name reused) and encrypts it; false
    /// after fail() when that cannot be done.
    bool enterAndEncrypt(FolderMetadata &metadata);
    /// Picks `_entry`: `existing` reused when given (key, MIME type and name stay), a new one
    /// otherwise; a new IV either way. Sets the item's encrypted name and status.
    void chooseEntry(const FolderMetadata::EncryptedFile *existing, EncryptionStatusEnums::ItemEncryptionStatus status);
    /// What encrypting the file into `_entry` takes; `inMemoryLimit` as CopyTask::inMemoryMaximumSize.
    [[nodiscard]] CopyTask copyTask(const QString &temporaryFolder, qint64 inMemoryLimit) const;
    /// Takes in the copy made for the file (for a folder, nothing); false after fail() when
    /// there is none.
    bool takeCopy(EncryptedCopy copy);
    /// Keeps the file's new encrypted name in the journal until an unlock keeps the document
    /// that names it; the caller commits the journal before the file is sent.
    void recordUnconfirmedName();
    void emitFinalized();
    void unlocked(const QByteArray &folderId, int httpStatus);
    void fail(int statusCode, const QString &message);

    PellionPropagator *_propagator;
    QString _remoteParentPath;
    SyncFileItemPtr _item;
    QString _completeFileName;
    QString _remoteParentAbsolutePath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    QString _temporaryFile;
    FolderMetadata::EncryptedFile _entry;
    bool _entryFound = false;
    std::optional<QByteArray> _encryptedContent;
    QString _remoteName;
    /// No document the server kept names `_remoteName` yet.
    bool _remoteNameUnconfirmed = false;
    int _errorStatus = 0;
    QString _errorMessage;
    bool _failed = false;
};

} // namespace TLN
