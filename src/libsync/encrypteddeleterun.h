#pragma once

#include "pellionpropagator.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

namespace TLN {

class EncryptedFolderMetadataHandler;
class PropagateRemoteDelete;

/// Deletes a run of files of one encrypted folder on the server under one lock of the folder:
/// the folder's document is fetched once, loses the entries of every file of the run and is
/// stored once under the lock; then the files are deleted side by side with the lock's token, and
/// the last of them to end has the folder unlocked. Each file reports its result once that unlock
/// has answered, as a single encrypted delete does.
///
/// When the document cannot be read, every file is deleted on its own, as a single delete would
/// be. When the lock is refused or the document cannot be stored, nothing is deleted and every
/// file fails as a single delete would have. A run stopped before the unlock leaves the lock to
/// the next run, whose stored token lifts it.
class TLN_SYNC_EXPORT EncryptedDeleteRun : public PropagatorJob
{
    Q_OBJECT
public:
    /// The files a run holds at most: the folder stays locked until the last is deleted.
    static constexpr int maximumFiles = 500;

    /// Whether `item` may be part of a run: a file inside an encrypted folder deleted on the server.
    [[nodiscard]] static bool takes(const SyncFileItem &item);
    /// The folder of a file that `takes`, as the server has it (encrypted names).
    [[nodiscard]] static QString folderOf(const SyncFileItem &item);

    EncryptedDeleteRun(PellionPropagator *propagator, const SyncFileItemVector &items);
    ~EncryptedDeleteRun() override;

    bool scheduleSelfOrChild() override;
    /// Nothing after it in its folder touches the folder's metadata while the run holds it.
    [[nodiscard]] JobParallelism parallelism() const override { return WaitForFinishedInFolder; }

    /// How the files of the run go on once the run has prepared.
    enum class Outcome {
        /// The document without their entries is stored under the lock: delete with its token.
        Locked,
        /// The document could not be read: each file is deleted on its own.
        Alone,
        /// The lock or the store failed: nothing is deleted; `failure()` tells why.
        Failed,
    };
    [[nodiscard]] Outcome outcome() const { return _outcome; }
    [[nodiscard]] QString failure() const { return _failure; }
    [[nodiscard]] int failureStatus() const { return _failureStatus; }
    [[nodiscard]] QByteArray folderToken() const;
    /// A file of the run is done with the lock; the last one to say so has it released, and
    /// every file then hears `unlocked`.
    void release(PropagateRemoteDelete *file);

Q_SIGNALS:
    void unlocked(int httpStatus);

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private:
    void start();
    void metadataFetched(int statusCode, const QString &message);
    void metadataStored(int statusCode, const QString &message);
    void letFilesGo(Outcome outcome, int statusCode = 0, const QString &message = {});
    void unlockOnceReleased();
    void leaveLockToNextRun();
    void deletesFinished(SyncFileItem::Status status);

    QString _folder;
    std::unique_ptr<EncryptedFolderMetadataHandler> _handler;
    PropagatorCompositeJob _deletes;
    QList<QPointer<PropagateRemoteDelete>> _files;
    QSet<PropagateRemoteDelete *> _holding;
    Outcome _outcome = Outcome::Alone;
    QString _failure;
    int _failureStatus = 0;
    bool _storing = false;
    bool _prepared = false;
    bool _lockLeftToNextRun = false;
};

} // namespace TLN
