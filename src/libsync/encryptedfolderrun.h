#pragma once

#include "encryptedfoldermetadatahandler.h"
#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace TLN {

/// What a run of files under one lock of an encrypted folder shares, whatever it does with them:
/// the folder's metadata handler (fetch, then store under the lock), the files' jobs, which start
/// only once the run has prepared, the files that still need the lock, and the unlock once the
/// last of them has let go. A run stopped before the unlock leaves the lock to the next run,
/// whose stored token lifts it.
class TLN_SYNC_EXPORT EncryptedFolderRun : public PropagatorJob
{
    Q_OBJECT
public:
    explicit EncryptedFolderRun(PellionPropagator *propagator);
    ~EncryptedFolderRun() override;

    bool scheduleSelfOrChild() override;
    /// Nothing after it touches the folder's metadata while the run holds it.
    [[nodiscard]] JobParallelism parallelism() const override { return WaitForFinished; }

    [[nodiscard]] QByteArray folderToken() const;
    [[nodiscard]] bool isFolderLocked() const;
    [[nodiscard]] bool isUnlockRunning() const;
    /// A file of the run is done with the lock; the last one to say so has it released.
    void release(QObject *file);
    /// The run stops before it could unlock: a later run lifts the lock through the journal.
    void leaveLockToNextRun();

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

protected:
    virtual void start() = 0;
    /// The fetch asked for by fetchMetadata() has ended.
    virtual void metadataFetched(int statusCode, const QString &message) = 0;
    /// The store asked for by storeMetadata() has ended (a refused lock included).
    virtual void metadataStored(int statusCode, const QString &message) = 0;
    /// The lock is released, once every file has let go of it.
    virtual void runUnlocked(const QByteArray &folderId, int httpStatus) = 0;

    void appendFileJob(PropagatorJob *job) { _fileJobs.appendJob(job); }
    void fetchMetadata(const QString &folderFullRemotePath, const QString &topLevelFolderPath,
        EncryptedFolderMetadataHandler::FetchMode mode);
    [[nodiscard]] QSharedPointer<FolderMetadata> folderMetadata() const;
    /// Locks the folder and stores its document, keeping the lock.
    void storeMetadata();
    /// After a failed store: releases a lock taken meanwhile (nothing was done under it), then `then`.
    void unlockAfterFailedStore(const std::function<void()> &then);
    /// `file` needs the lock until it calls release().
    void hold(QObject *file) { _holding.insert(file); }
    /// The run is ready: the files' jobs may start.
    void prepared();
    [[nodiscard]] bool isPrepared() const { return _prepared; }

private:
    void fetchFinished(int statusCode, const QString &message);
    void uploadFinished(int statusCode, const QString &message);
    void unlockOnceReleased();
    void fileJobsFinished(SyncFileItem::Status status);

    std::unique_ptr<EncryptedFolderMetadataHandler> _handler;
    PropagatorCompositeJob _fileJobs;
    QSet<QObject *> _holding;
    bool _storing = false;
    bool _prepared = false;
    bool _lockLeftToNextRun = false;
};

} // namespace TLN
