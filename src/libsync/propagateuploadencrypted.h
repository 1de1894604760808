#pragma once

#include "encryptedfoldermetadatahandler.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace TLN {

class EncryptedUploadRun;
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
    /// Makes this preparer one of the files of `run`, which fetches, locks and stores the
    /// folder's metadata once for all of them; start() then only reports what the run did.
    void joinRun(EncryptedUploadRun *run) { _run = run; }
    [[nodiscard]] bool inRun() const { return _run != nullptr; }
    /// For the run: enters the file into `metadata` under its name and encrypts it. False (with
    /// the error kept for start()) when it cannot be encrypted.
    bool prepareInRun(FolderMetadata &metadata);
    /// For the run: the metadata is stored under its lock (or could not be, with `statusCode`
    /// and `message`); start() reports that.
    void setRunOutcome(int statusCode, const QString &message);
    /// For the run: its lock is released; relayed as folderUnlocked.
    void runUnlocked(const QByteArray &folderId, int httpStatus);
    /// Keeps the file's new encrypted name in the journal until an unlock keeps the document
    /// that names it; the caller commits the journal before the file is sent.
    void recordUnconfirmedName();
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
    QString _remoteName;
    /// No document the server kept names `_remoteName` yet.
    bool _remoteNameUnconfirmed = false;
    int _errorStatus = 0;
    QString _errorMessage;
    bool _failed = false;
    EncryptedUploadRun *_run = nullptr;
    bool _runPrepared = false;
    int _runStatus = 0;
    QString _runMessage;
    bool _releasedRun = false;
};

} // namespace TLN
