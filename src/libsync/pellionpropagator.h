#pragma once

#include "tolvanesynclib.h"

#include "accountfwd.h"
#include "bandwidthmanager.h"
#include "downloadrecordsahead.h"
#include "result.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "uploadrecordsahead.h"
#include "utility.h"
#include "vfs.h"

#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QStack>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace TLN {

namespace Platform {
class FolderNames;
}
class DurableWrites;
class EncryptedMetadataReads;
class SyncJournalDb;
class SyncJournalErrorBlacklistRecord;
class PellionPropagator;
class PropagatorCompositeJob;
class PropagateDirectory;
class PropagateRootDirectory;
class PropagateUploadFileCommon;

/// Base of every job of a propagation run. Every job is a QObject child of its propagator.
class TLN_SYNC_EXPORT PropagatorJob : public QObject
{
    Q_OBJECT
public:
    enum AbortType { Synchronous = 0, Asynchronous = 1 };
    Q_ENUM(AbortType)

    enum JobState { NotYetStarted = 0, Running = 1, Finished = 2 };
    Q_ENUM(JobState)

    enum JobParallelism {
        /// Later jobs may start while this one runs.
        FullParallelism = 0,
        /// Nothing after this job in the tree starts before it has finished.
        WaitForFinished = 1,
    };
    Q_ENUM(JobParallelism)

    explicit PropagatorJob(PellionPropagator *propagator);
    ~PropagatorJob() override;

    [[nodiscard]] virtual JobParallelism parallelism() const { return FullParallelism; }

    /// Whether the job will most likely be done soon (a small transfer, a quick request), so that
    /// the scheduler may start another one next to it.
    virtual bool isLikelyFinishedQuickly() { return false; }

    /// Bytes that this job (with what runs below it) will still write to the local disk. A job
    /// that writes keeps its own figure current through setCommittedDiskSpace.
    [[nodiscard]] virtual qint64 committedDiskSpace() const { return _committedDiskSpace; }

    void setAssociatedComposite(PropagatorCompositeJob *job) { _associatedComposite = job; }

    JobState _state = NotYetStarted;

    /// The composite whose lists hold this job; conflict copies are queued there.
    PropagatorCompositeJob *_associatedComposite = nullptr;

public Q_SLOTS:
    virtual void abort(TLN::PropagatorJob::AbortType abortType);

    /// Starts this job, or one of its children. True when something was started.
    virtual bool scheduleSelfOrChild() = 0;

Q_SIGNALS:
    void finished(TLN::SyncFileItem::Status status);
    void abortFinished(TLN::SyncFileItem::Status status = SyncFileItem::NormalError);

protected:
    [[nodiscard]] PellionPropagator *propagator() const;

    static ErrorCategory errorCategoryFromNetworkError(QNetworkReply::NetworkError error);

    /// Sets what committedDiskSpace() answers, whenever that changes. The propagator keeps the sum
    /// over its jobs, so that a free-space check before each download needs no walk of the tree.
    void setCommittedDiskSpace(qint64 bytes);

private:
    friend class PropagateItemJob;
    friend class PropagatorCompositeJob;
    friend class PropagatorTestAccess;

    qint64 _committedDiskSpace = 0;
    /// Once running, scheduling the job starts nothing more (one item's own work): the composites
    /// skip it in their walk and only ask whether later jobs must wait for it.
    bool _idleWhileRunning = false;
    /// Set by the composite that runs the job: idle while running and never holding later jobs
    /// back (an item job's parallelism() does not change while it runs), so that the
    /// composite's walks need not look at it at all.
    bool _skippedInWalk = false;
};

/// A job that propagates one item and ends through `done`.
class TLN_SYNC_EXPORT PropagateItemJob : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateItemJob(PellionPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    [[nodiscard]] JobParallelism parallelism() const override { return _parallelism; }
    bool scheduleSelfOrChild() override;

    /// Whether the journal knows an end-to-end encrypted folder above the item.
    [[nodiscard]] bool hasEncryptedAncestor() const;

    SyncFileItemPtr _item;

public Q_SLOTS:
    /// Settles the item's final status, keeps the error blacklist, emits `itemCompleted` and
    /// `finished`; a fatal status aborts the whole run. Called once per job.
    virtual void done(TLN::SyncFileItem::Status status, const QString &errorString = QString(),
        TLN::ErrorCategory category = TLN::ErrorCategory::NoError);

    virtual void start() = 0;

    void slotRestoreJobFinished(TLN::SyncFileItem::Status status);

protected:
    /// Where the journal may hold the item's record: under its original name, and, inside a folder
    /// renamed by this run, which may have taken the record along, under its current one.
    [[nodiscard]] QStringList recordPaths() const;
    /// Deletes the item's records under all those names. When the journal refuses, ends the item
    /// with an error (logged under `category`) and returns false.
    bool deleteItemRecords(const QLoggingCategory &category);

    std::unique_ptr<PropagateItemJob> _restoreJob;
    JobParallelism _parallelism = FullParallelism;
};

/// Holds jobs (and items not yet turned into jobs) and runs them within the parallelism rules.
class TLN_SYNC_EXPORT PropagatorCompositeJob : public PropagatorJob
{
    Q_OBJECT
public:
    explicit PropagatorCompositeJob(PellionPropagator *propagator);

    void appendJob(PropagatorJob *job);
    void appendTask(const SyncFileItemPtr &item) { _tasksToDo.append(item); }

    bool scheduleSelfOrChild() override;
    [[nodiscard]] JobParallelism parallelism() const override;
    /// The sum over the running jobs; jobs to do and tasks write nothing yet.
    [[nodiscard]] qint64 committedDiskSpace() const override;

    QList<PropagatorJob *> _jobsToDo;
    SyncFileItemVector _tasksToDo;
    QList<PropagatorJob *> _runningJobs;
    /// The last error status a child ended with; `NoStatus` while there is none.
    SyncFileItem::Status _hasError = SyncFileItem::NoStatus;
    qint64 _abortsCount = 0;
    bool _isAnyCaseClashChild = false;
    bool _isAnyInvalidCharChild = false;

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotSubJobAbortFinished();
    bool possiblyRunNextJob(TLN::PropagatorJob *next);
private Q_SLOTS:
    void slotSubJobFinished(TLN::SyncFileItem::Status status);
    void finalize();

private:
    /// How many of the running jobs the walks must look at (not `_skippedInWalk`).
    qsizetype _runningJobsToAsk = 0;
};

/// The job of one directory: first the job for the directory itself, then its contents.
class TLN_SYNC_EXPORT PropagateDirectory : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateDirectory(PellionPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDirectory() override;

    void appendJob(PropagatorJob *job) { _subJobs.appendJob(job); }
    void appendTask(const SyncFileItemPtr &item) { _subJobs.appendTask(item); }

    bool scheduleSelfOrChild() override;
    [[nodiscard]] JobParallelism parallelism() const override;
    [[nodiscard]] qint64 committedDiskSpace() const override { return _subJobs.committedDiskSpace(); }

    /// Counts one more item (a removal inside a removed directory) towards the directory's item.
    void increaseAffectedCount();

    SyncFileItemPtr _item;
    /// The job for the directory itself; null when there is nothing to do on it.
    std::unique_ptr<PropagateItemJob> _firstJob;
    PropagatorCompositeJob _subJobs;

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;
    virtual void slotSubJobsFinished(TLN::SyncFileItem::Status status);

private Q_SLOTS:
    void slotFirstJobFinished(TLN::SyncFileItem::Status status);

private:
    friend class PellionPropagator;
    friend class PropagatorTestAccess;

    /// A job below it runs after it has finished (among the removals): its record keeps the
    /// marker ETag its creation wrote, or is written with it, so that the next run reads it again
    /// should that job fail.
    bool _keepsMarkerEtag = false;

    /// Room for the tasks the tree building will append, counted beforehand.
    void reserveTasks(qsizetype count) { _subJobs._tasksToDo.reserve(count); }
    /// Stores the directory's record; a failure lowers `status`.
    void writeRecord(SyncFileItem::Status &status);
    /// Writes the folder's record with the marker ETag, which has the next run list it again.
    void writeMarkerRecord(SyncFileItem::Status &status);
    /// Stores `record` (the folder's item or a copy of it) as the folder's journal record.
    void storeRecord(SyncFileItem &record, SyncFileItem::Status &status);
    void finishDirectory(SyncFileItem::Status status);
};

/// The top of the job tree: the sync root's contents, then the removals of whole directories.
class TLN_SYNC_EXPORT PropagateRootDirectory : public PropagateDirectory
{
    Q_OBJECT
public:
    explicit PropagateRootDirectory(PellionPropagator *propagator);

    bool scheduleSelfOrChild() override;
    [[nodiscard]] JobParallelism parallelism() const override { return WaitForFinished; }
    [[nodiscard]] qint64 committedDiskSpace() const override
    {
        return _subJobs.committedDiskSpace() + _dirDeletionJobs.committedDiskSpace();
    }

    PropagatorCompositeJob _dirDeletionJobs;

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;
    void slotSubJobsFinished(TLN::SyncFileItem::Status status) override;
    void appendDirDeletionJob(TLN::PropagatorJob *job);
    void slotDirDeletionJobsFinished(TLN::SyncFileItem::Status status);

private:
    bool scheduleDelayedJobs();

    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
};

/// Reports an item that needs no transfer (ignored, or in error) with its status.
class TLN_SYNC_EXPORT PropagateIgnoreJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;
};

/// Marks a placeholder in sync without transferring anything.
class TLN_SYNC_EXPORT PropagateVfsUpdateMetadataJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;
};

/// Carries out the items of one sync run.
class TLN_SYNC_EXPORT PellionPropagator : public QObject
{
    Q_OBJECT
public:
    enum DiskSpaceResult { SpaceOk = 0, SpaceLow = 1, SpaceCritical = 2 };
    Q_ENUM(DiskSpaceResult)

    PellionPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
        SyncJournalDb *progressDb, QSet<QString> &bulkUploadBlackList);
    ~PellionPropagator() override;

    /// The items must be sorted by path, so that a directory comes before its contents.
    void start(SyncFileItemVector &&items);

    // The steps of start(), used by it alone.
    using DirectoryStack = QStack<QPair<QString /* path ending in "/" */, PropagateDirectory *>>;
    void startDirectoryPropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
        QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, const SyncFileItemVector &items);
    void startFilePropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
        QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory);
    void processE2eeMetadataMigration(const SyncFileItemPtr &item, DirectoryStack &directories);

    [[nodiscard]] const SyncOptions &syncOptions() const { return _syncOptions; }
    void setSyncOptions(const SyncOptions &syncOptions);

    SyncJournalDb *const _journal;

private:
    bool _finishedEmited = false;

public:
    /// Bandwidth limits as the engine sets them: above 0 bytes per second, below 0 minus a
    /// percentage of the measured speed, 0 none.
    int _downloadLimit = 0;
    int _uploadLimit = 0;
    BandwidthManager _bandwidthManager;

    bool _abortRequested = false;

    /// Jobs with a request or a worker in flight; one job may stand here several times.
    QList<PropagateItemJob *> _activeJobList;

    /// Set by jobs that leave work for a follow-up run.
    bool _anotherSyncNeeded = false;

    /// Per remote folder, the largest upload believed to fit its quota.
    QHash<QString, qint64> _folderQuota;

    /// Current upload chunk size; the chunked upload adjusts it.
    qint64 _chunkSize = 10 * 1000 * 1000;

    /// Old directory path -> new path, for directories moved in this run.
    QMap<QString, QString> _renamedDirectories;

    [[nodiscard]] QString adjustRenamedPath(const QString &original) const;

    /// The job for an item, or null when there is nothing to run for it.
    PropagateItemJob *createJob(const SyncFileItemPtr &item);

    [[nodiscard]] int hardMaximumActiveJob() const;
    [[nodiscard]] int maximumActiveTransferJob() const;
    /// Transfers below this many bytes count as quick for the scheduler.
    [[nodiscard]] static constexpr qint64 smallFileSize() { return 100 * 1024; }

    /// Asks for one scheduling pass soon; many calls in a row cause one pass.
    void scheduleNextJob();
    void reportProgress(const SyncFileItem &item, qint64 bytes);

    /// Ends the run; `finished` follows within the abort deadline.
    void abort();

    [[nodiscard]] AccountPtr account() const;

    [[nodiscard]] QString localPath() const { return _localDir; }
    [[nodiscard]] QString remotePath() const { return _remoteFolder; }
    [[nodiscard]] QString fullLocalPath(const QString &tmpFileName) const { return _localDir + tmpFileName; }
    [[nodiscard]] QString fullRemotePath(const QString &tmpFileName) const { return _remoteFolder + tmpFileName; }
    [[nodiscard]] QString fulllRemotePathToPathInSyncJournalDb(const QString &fullRemotePath) const;

    [[nodiscard]] DiskSpaceResult diskSpaceCheck() const;

    /// Moves the local file at the item's path aside as a conflict copy and records it. With a
    /// composite (and conflict uploads allowed by the server) the copy is queued for upload.
    bool createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error = nullptr);

    /// Files a downloaded temporary file as a case-clash copy. Empty on success, else the error.
    Optional<QString> createCaseClashConflict(const SyncFileItemPtr &item, const QString &temporaryDownloadedFile);

    /// Whether the local file system holds the path under a name that differs in letter case.
    [[nodiscard]] bool localFileNameClash(const QString &relFile) const;
    [[nodiscard]] bool hasCaseClashAccessibilityProblem(const QString &relFile) const;

    /// Writes the item's journal record (under its destination) and brings its placeholder up to
    /// date: `Ok`, `Locked`, or the error text. The record's inode is read from the file.
    Result<Vfs::ConvertToPlaceholderResult, QString> updateMetadata(
        const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType);
    static Result<Vfs::ConvertToPlaceholderResult, QString> staticUpdateMetadata(const SyncFileItem &item,
        const QString &localDir, Vfs *vfs, SyncJournalDb *journal, Vfs::UpdateMetadataTypes updateType);

    void addToBulkUploadBlackList(const QString &file);
    void removeFromBulkUploadBlackList(const QString &file);
    [[nodiscard]] bool isInBulkUploadBlackList(const QString &file) const;

    [[nodiscard]] bool isDelayedUploadItem(const SyncFileItemPtr &item) const;
    [[nodiscard]] const std::deque<SyncFileItemPtr> &delayedTasks() const { return _delayedTasks; }
    void setScheduleDelayedTasks(bool active) { _scheduleDelayedTasks = active; }
    void clearDelayedTasks() { _delayedTasks.clear(); }

private Q_SLOTS:
    void abortTimeout();
    void emitFinished(TLN::SyncFileItem::Status status);
    void scheduleNextJobImpl();

Q_SIGNALS:
    void newItem(const TLN::SyncFileItemPtr &item);
    void itemCompleted(const TLN::SyncFileItemPtr &item, TLN::ErrorCategory category);
    void progress(const TLN::SyncFileItem &item, qint64 bytes);
    void finished(TLN::SyncFileItem::Status status);
    void seenLockedFile(const QString &fileName);
    void touchedFile(const QString &fileName);
    void insufficientLocalStorage();
    void insufficientRemoteStorage();

private:
    // The run's own services for the jobs and their helpers, reached through the friends below:
    // they are part of how one run works, not of what its owner asks of it.
    friend class PropagatorJob;
    friend class PropagateItemJob;
    friend class PropagateRootDirectory;
    friend class PropagateDownloadFile;
    friend class PropagateUploadFileCommon;
    friend class PropagateUploadFileV1;
    friend class PropagateUploadFileNG;
    friend class PropagateRemoteMove;
    friend class PropagateLocalRemove;
    friend class PropagateLocalMkdir;
    friend class PropagateLocalRename;
    friend class EncryptedFolderLeftovers;
    friend class PropagateDownloadEncrypted;
    friend class PropagateRemoteDeleteEncrypted;
    friend class PropagateUploadEncrypted;
    friend class DownloadRecordsAhead;
    friend class UploadRecordsAhead;
    // The engine hands the probe of this run and the chunk ceiling from run to run.
    friend class SyncEngine;
    friend class PropagatorTestAccess;

    /// Where the free bytes of a volume come from; replaceable so that low space can be tried.
    using FreeSpaceFunction = std::function<qint64(const QString &path)>;

    /// The parents' ETags must not be written while a job below them runs in the deletion phase,
    /// after the parents have finished: their records keep or get the marker ETag instead.
    static void leaveParentRecordsUnwritten(DirectoryStack &directories);

    /// Commits the journal a moment later rather than now, so that the records of the items that
    /// finish meanwhile go to disk in one transaction. Only for what a finished item records once
    /// its data is safe on both sides: should the process die before, the next run finds both
    /// sides alike and writes the record again, and nothing is transferred twice or lost.
    /// `context` is the commit point's own text; the shared commit names every one it stands for.
    void commitJournalSoon(const QString &context = QString());

    /// Commits the journal, then calls `then` unless `context` is gone by then. The calls made
    /// before control returns to the event loop share one commit: uploads that start together
    /// need their records on disk before their bytes leave, not a transaction each.
    /// `commitPoint` is the caller's own text for the commit, named by the shared one.
    void commitJournalThen(QObject *context, std::function<void()> then, const QString &commitPoint = QString());

    /// The transfer records of small uploads written ahead of their start.
    UploadRecordsAhead &uploadRecordsAhead() { return _uploadRecordsAhead; }
    DownloadRecordsAhead &downloadRecordsAhead() { return _downloadRecordsAhead; }

    /// Work in flight of the jobs that propagate no single item (the mending of encrypted
    /// folders' leftovers). Each entry takes a place within the limits as
    /// an entry of `_activeJobList` does; `quick` is what isLikelyFinishedQuickly() would answer
    /// for it. One job may stand here several times.
    void addWorkInFlight(PropagatorJob *job, bool quick);
    /// Drops every entry of the job.
    void removeAllWorkInFlight(PropagatorJob *job);

    /// Whether local names that differ only in letter case are one name here: the platform's
    /// rule, or a disk that ignores case.
    [[nodiscard]] bool namesDifferingInCaseClash() const { return Utility::fsCasePreserving() || _folderIgnoresCase; }

    /// Whether `path` lies below a folder this run moves on the server.
    [[nodiscard]] bool liesInFolderMovedOnServer(const QString &path) const;

    /// Notes that the journal records below the folder now at `path` have followed its move, in
    /// the transaction that moved the folder's own record.
    void noteRecordsMovedWithFolder(const QString &path);

    /// The bytes that may still be written to the local disk before the free space would fall
    /// below the limit, counting what the running jobs will still write; -1 when the free space
    /// cannot be told.
    [[nodiscard]] qint64 freeSpaceAboveLimit() const;
    void setFreeSpaceFunction(FreeSpaceFunction function);
    /// A write to the local disk failed for want of space: the downloads still to come in this
    /// run are refused as for low space instead of each failing on its own.
    void setLocalDiskFull() { _localDiskFull = true; }

    /// A suffix placeholder (`placeholder`, relative) that holds bytes of its own, as when an
    /// editor saved into it while the content was absent, is moved aside as a conflict copy of
    /// `item`'s file and recorded. True when there was nothing to keep or it was kept; false with
    /// `error` set when the move failed (the placeholder then stays as it is).
    bool keepBytesWrittenIntoPlaceholder(const QString &placeholder, const SyncFileItem &item, QString *error);

    /// Claims the path for a download of this run about to be put in place; false when another
    /// download of the run claimed a name that differs from it in letter case only, which the
    /// file system takes for the same (always true where such names do not clash). Downloads
    /// side by side do not see each other's files before they are renamed.
    [[nodiscard]] bool claimDownloadedName(const QString &relFile);
    /// Whether every local name that clashes in case with the path is removed or renamed away by
    /// this run: what clashes with it now can be created by the next run.
    [[nodiscard]] bool localFileNameClashGoesAway(const QString &relFile) const;
    /// Makes the run's downloaded files and their folders durable, several at a time.
    [[nodiscard]] DurableWrites &durableWrites();
    /// The encrypted folders' metadata as this run's downloads read it, once per folder.
    [[nodiscard]] EncryptedMetadataReads &encryptedMetadataReads();

    [[nodiscard]] PropagateRootDirectory *rootJob() const { return _rootJob.get(); }

    /// The places taken within the limits: the item jobs' entries and the other work in flight.
    [[nodiscard]] int activeJobCount() const { return int(_activeJobList.size() + _workInFlight.size()); }
    /// Whether the journal knows an encrypted folder above `path`.
    [[nodiscard]] bool liesInEncryptedFolder(const QString &path) const;
    /// Whether the folder or one above it is end-to-end encrypted by its record; no answer when a
    /// read fails. Read once per folder on an account that cannot encrypt.
    [[nodiscard]] std::optional<bool> folderIsOrLiesInEncrypted(const QString &folder) const;
    /// Whether the records below `path` (a folder's new path) have followed a move of it or of a
    /// folder above it in this run.
    [[nodiscard]] bool recordsMovedWithFolder(const QString &path) const;
    /// A conflict-copy name for `file` (relative) stamped with `modTime`, or the next free second
    /// when an earlier copy holds that name; with the user's name when conflict copies go up.
    QString freeConflictFileName(const QString &file, qint64 modTime) const;
    /// The stored names of the local entries that a case-insensitive look-up of `path` (absolute)
    /// finds: the exact name first when it exists, then those equal to it ignoring case.
    [[nodiscard]] QStringList entriesMatchingIgnoringCase(const QString &path) const;

    std::unique_ptr<PropagateUploadFileCommon> createUploadJob(SyncFileItemPtr item, bool deleteExisting);
    void pushDelayedUploadTask(const SyncFileItemPtr &item);
    void resetDelayedUploadTasks();
    [[nodiscard]] bool mayStartAnotherJob() const;
    static void adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items);
    /// How many non-folder items each folder (by destination; "" for the top) of the run holds.
    static QHash<QStringView, qsizetype> countFilesPerFolder(const SyncFileItemVector &items);

    /// As updateMetadata, for an item whose `_inode` was just read from the file it names: the
    /// record takes that inode, and the file is not asked again.
    Result<Vfs::ConvertToPlaceholderResult, QString> updateMetadataWithCurrentInode(
        const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType);

    static Result<Vfs::ConvertToPlaceholderResult, QString> storeMetadata(const SyncFileItem &item,
        const SyncJournalFileRecord &record, const QString &fsPath, Vfs *vfs, SyncJournalDb *journal,
        Vfs::UpdateMetadataTypes updateType);

    /// Commits what commitJournalSoon() left pending.
    void commitPendingJournal();
    /// Removes the records written ahead that no transfer took (at the end of a run).
    void dropUnusedRecordsAhead();

    /// Whether the local folder's disk ignores letter case (the engine's probe of this run).
    bool _folderIgnoresCase = false;
    /// The largest chunk worth trying since a dropped connection cut one: a link that drops
    /// every few seconds carries only chunks that fit between two drops. It creeps up again with
    /// every chunk that goes through at it.
    qint64 _chunkSizeCeiling = std::numeric_limits<qint64>::max();
    /// Old path -> new path of the folders this run moves on the server.
    QMap<QString, QString> _foldersMovedOnServer;
    /// Sources of the MOVEs on their way to the server.
    QStringList _remoteMovesInFlight;

    QTimer *_journalCommitTimer = nullptr;
    /// While start() builds the job tree: how many files each folder of the run holds.
    QHash<QStringView, qsizetype> _filesPerFolder;
    bool _journalCommitPending = false;
    struct WorkInFlight {
        PropagatorJob *job;
        bool quick;
    };
    QList<WorkInFlight> _workInFlight;
    /// Answers of folderIsOrLiesInEncrypted on an account that cannot encrypt: no folder becomes
    /// encrypted during such a run, and every job asks about its folder.
    mutable QHash<QString, bool> _encryptedFolderAnswers;
    /// The commit points the pending commit stands for, each once.
    QStringList _pendingCommitContexts;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> _afterJournalCommit;
    UploadRecordsAhead _uploadRecordsAhead;
    DownloadRecordsAhead _downloadRecordsAhead;
    AccountPtr _account;
    std::unique_ptr<PropagateRootDirectory> _rootJob;
    SyncOptions _syncOptions;
    bool _jobScheduled = false;
    const QString _localDir;
    const QString _remoteFolder;
    std::deque<SyncFileItemPtr> _delayedTasks;
    bool _scheduleDelayedTasks = false;
    QSet<QString> &_bulkUploadBlackList;
    /// New paths of the folders whose records below followed their move in one go.
    QStringList _foldersWithRecordsMoved;
    // Local paths this run removes or renames away (on a case-preserving file system only).
    QSet<QString> _localNamesGoingAway;
    // The paths of this run's downloads put in place, by their case-folded form (on a
    // case-preserving file system only).
    QHash<QString, QString> _downloadedNames;
    // The local folders' names for the case-clash checks, listed once per run and kept current.
    mutable std::unique_ptr<Platform::FolderNames> _localFolderNames;
    DurableWrites *_durableWrites = nullptr;
    EncryptedMetadataReads *_encryptedMetadataReads = nullptr;
    FreeSpaceFunction _freeSpaceFunction;
    bool _localDiskFull = false;
    // The sum of the jobs' committed disk space, kept by the jobs themselves: the root job's
    // committedDiskSpace(), without a walk of the running tree before every download.
    qint64 _committedDiskSpace = 0;
};

/// Completes uploads that the server finished asynchronously in an earlier run, one at a time.
class TLN_SYNC_EXPORT CleanupPollsJob : public QObject
{
    Q_OBJECT
public:
    CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath,
        const QSharedPointer<Vfs> &vfs, QObject *parent = nullptr);
    ~CleanupPollsJob() override;

    void start();

Q_SIGNALS:
    void finished();
    void aborted(const QString &error, TLN::ErrorCategory errorCategory);

private Q_SLOTS:
    void slotPollFinished();

private:
    QList<SyncJournalDb::PollInfo> _pollInfos;
    AccountPtr _account;
    SyncJournalDb *_journal = nullptr;
    QString _localPath;
    QSharedPointer<Vfs> _vfs;
};

/// Free bytes that downloads keep in reserve ("PELLION_FREE_SPACE_BYTES", read once).
TLN_SYNC_EXPORT qint64 freeSpaceLimit();
/// Free bytes below which a run does not start ("PELLION_CRITICAL_FREE_SPACE_BYTES", read once;
/// never above `freeSpaceLimit`, never below 0).
TLN_SYNC_EXPORT qint64 criticalFreeSpaceLimit();

/// Updates, escalates or clears the journal's error blacklist record of a failed item; may turn
/// the item's status into `BlacklistedError` or `NormalError`.
TLN_SYNC_EXPORT void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item);
/// The record that follows `old` after one more failure of the item.
TLN_SYNC_EXPORT SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item);

/// The blacklist wait limits in seconds (minimum, maximum) for the given environment texts.
TLN_SYNC_EXPORT QPair<qint64, qint64> blacklistTimeLimitsFrom(const QByteArray &minText, const QByteArray &maxText);
/// The two free-space limits (reserve, critical) for the given environment texts.
TLN_SYNC_EXPORT QPair<qint64, qint64> freeSpaceLimitsFrom(const QByteArray &freeText, const QByteArray &criticalText);

} // namespace TLN
