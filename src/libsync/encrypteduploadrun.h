#pragma once

#include "encryptedfolderrun.h"
#include "propagateuploadencrypted.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QFutureWatcher>
#include <QList>
#include <QPointer>
#include <QString>

namespace TLN {

/// Uploads a run of files into one encrypted folder under one lock of the folder: the folder's
/// metadata is fetched once, every file of the run is encrypted and entered into it, and the
/// document goes to the server once, under one lock with one new counter. The files are encrypted
/// on worker threads, side by side, while the main thread goes on. Then the files go up
/// side by side with the lock's token, each as an ordinary upload, and the last of them to end
/// has the folder unlocked; each file reports its result once that unlock has answered, as a
/// single upload does.
///
/// A file that cannot be encrypted stays out of the document and fails on its own. When the
/// document cannot be fetched or stored, or the lock is refused, every file of the run fails as a
/// single upload would have. A run stopped before the unlock leaves the lock to the next run, as
/// a single upload does: its token is in the journal.
class TLN_SYNC_EXPORT EncryptedUploadRun : public EncryptedFolderRun
{
    Q_OBJECT
public:
    /// The files a run holds at most, and their bytes together: all of them are encrypted to
    /// temporary files before the lock, and the folder stays locked until the last is up. Each
    /// run lists the folder and reads its document, which grows with the folder: 1,000 files of
    /// 1 KiB went up in about 3 s in runs of 500, and in about 5 s in runs of 100.
    static constexpr int maximumFiles = 500;
    static constexpr qint64 maximumBytes = 16 * 1024 * 1024;
    /// The largest file a run takes; a larger one goes up on its own.
    static constexpr qint64 maximumFileSize = 1024 * 1024;

    /// Whether `item` may be part of a run: a new or changed file going up, not renamed first.
    [[nodiscard]] static bool takes(const SyncFileItem &item);

    /// `remoteParentPath` is the folder's path as the server has it (encrypted names), relative
    /// to the sync folder's remote root.
    EncryptedUploadRun(PellionPropagator *propagator, const QString &remoteParentPath, const SyncFileItemVector &items);
    ~EncryptedUploadRun() override;

private:
    void start() override;
    void metadataFetched(int statusCode, const QString &message) override;
    void metadataStored(int statusCode, const QString &message) override;
    void runUnlocked(const QByteArray &folderId, int httpStatus) override;
    /// Lets the files start, each reporting `statusCode` (200: the metadata is stored).
    void startUploads(int statusCode, const QString &message);
    /// The files' encrypted copies are made: their entries go into the metadata, which is stored.
    void copiesMade();
    /// Removes the copies of a run that ends before its files took them.
    void dropUntakenCopies();

    QString _remoteParentPath;
    QString _remoteParentAbsolutePath;
    QList<QPointer<PropagateUploadEncrypted>> _files;
    /// The files being encrypted, in the order of the copies the worker threads make.
    QList<QPointer<PropagateUploadEncrypted>> _encrypting;
    QFutureWatcher<PropagateUploadEncrypted::EncryptedCopy> _copies;
    bool _copiesTaken = false;
};

} // namespace TLN
