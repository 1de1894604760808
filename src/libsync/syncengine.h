#pragma once

#include "tolvanesynclib.h"

#include "accountfwd.h"
#include "discoveryphase.h"
#include "journalownerlock.h"
#include "foldercaseprobe.h"
#include "progressdispatcher.h"
#include "syncfileitem.h"
#include "syncoptions.h"
#include "utility.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

class ExcludedFiles;

namespace TLN {

class PellionPropagator;
class SyncFileStatusTracker;
class SyncJournalDb;
class Vfs;

/// Whether the caller should start another run after a run has finished.
enum class AnotherSyncNeeded {
    NoFollowUp = 0,
    ImmediateFollowUp = 1,
    /// Try again later, for example once disk space was freed.
    DelayedFollowUp = 2,
};

/// Runs the sync of one folder: discovery, the user's decision on mass deletions, propagation and
/// the journal upkeep around them. One engine serves every run of its folder; only one engine of
/// the process runs at a time.
class TLN_SYNC_EXPORT SyncEngine : public QObject
{
    Q_OBJECT
public:
    /// Asks a run to discover one directory and one file in it only (edit locally).
    struct TLN_SYNC_EXPORT SingleItemDiscoveryOptions
    {
        QString directoryPath; // relative to the folder, "/" for the root
        QString filePath; // relative to the folder
        SyncFileItemPtr directoryItem;

        [[nodiscard]] bool isValid() const;
    };

    /// A single-shot timer that starts a run for the files it holds.
    class ScheduledSyncTimer : public QTimer
    {
    public:
        QSet<QString> files;
    };

    struct ScheduledSyncBucket
    {
        qint64 delaySeconds = 0;
        QStringList files;
    };

    /// `localPath` must end with "/".
    SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions, const QString &remotePath,
        SyncJournalDb *journal);
    ~SyncEngine() override;

    SyncEngine(const SyncEngine &) = delete;
    SyncEngine &operator=(const SyncEngine &) = delete;

    [[nodiscard]] AccountPtr account() const;
    [[nodiscard]] QString localPath() const { return _localPath; }
    [[nodiscard]] SyncJournalDb *journal() const { return _journal; }
    [[nodiscard]] ExcludedFiles &excludedFiles() const { return *_excludedFiles; }
    [[nodiscard]] SyncFileStatusTracker &syncFileStatusTracker() const { return *_syncFileStatusTracker; }
    [[nodiscard]] ProgressInfo *progressInfo() const { return _progressInfo.get(); }
    [[nodiscard]] QSharedPointer<PellionPropagator> getPropagator() const { return _propagator; }
    [[nodiscard]] SyncOptions syncOptions() const { return _syncOptions; }
    [[nodiscard]] bool ignoreHiddenFiles() const { return _ignoreHiddenFiles; }
    /// Also while a run waits for the account's encryption keys.
    [[nodiscard]] bool isSyncRunning() const { return _syncRunning || _keysWait; }
    /// The encrypted folders the last run left out because this client holds no keys for them.
    [[nodiscard]] QStringList skippedEncryptedFolders() const { return _skippedEncryptedFolders; }
    [[nodiscard]] AnotherSyncNeeded isAnotherSyncNeeded() const { return _anotherSyncNeeded; }
    [[nodiscard]] LocalDiscoveryEnums::LocalDiscoveryStyle lastLocalDiscoveryStyle() const
    {
        return _lastLocalDiscoveryStyle;
    }
    [[nodiscard]] const SingleItemDiscoveryOptions &singleItemDiscoveryOptions() const
    {
        return _singleItemDiscoveryOptions;
    }

    /// Whether discovery must list the local directory `path` (folder-relative, "" for the root).
    [[nodiscard]] bool shouldDiscoverLocally(const QString &path) const;

    /// Whether the sync itself changed `fileName` (an absolute path) within the last 3000 ms.
    [[nodiscard]] bool wasFileTouched(const QString &fileName) const;

    /// Turns every file the journal knows into a placeholder of `vfs`.
    static void switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);
    /// Removes the placeholders of `vfs` and their records; the next run lists the whole server.
    static void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

    /// Files changed more recently than this are left for a later run (the command-line client sets 0).
    static std::chrono::milliseconds minimumFileAgeForUpload;
    /// What a user is told of a folder whose journal another program holds.
    static QString folderHeldByAnotherProgramText(const JournalOwnerLock::Holder &holder);

    /// Whether some engine of the process is running a sync.
    [[nodiscard]] static bool isAnySyncRunning() { return s_anySyncRunning; }

public Q_SLOTS:
    void setSingleItemDiscoveryOptions(const TLN::SyncEngine::SingleItemDiscoveryOptions &singleItemDiscoveryOptions);
    void startSync();
    /// A running run ends with `finished(false)`.
    void abort();
    /// Bytes per second above 0, minus a percentage of the measured rate below 0, 0 for none.
    void setNetworkLimits(int upload, int download);
    void setSyncOptions(const TLN::SyncOptions &options);
    void setIgnoreHiddenFiles(bool ignore) { _ignoreHiddenFiles = ignore; }
    void setLocalDiscoveryOptions(TLN::LocalDiscoveryEnums::LocalDiscoveryStyle style, std::set<QString> paths = {});
    void addAcceptedInvalidFileName(const QString &filePath);
    void setLocalDiscoveryEnforceWindowsFileNameCompatibility(bool value);
    /// How a run finds out whether the local folder's disk ignores letter case; the real probe
    /// unless one is handed in here.
    void setFolderCaseProbe(TLN::FolderCaseProbe::Probe probe) { _folderCaseProbe = std::move(probe); }

Q_SIGNALS:
    void rootEtag(const QByteArray &etag, const QDateTime &time);
    /// Receivers may change the items before they are propagated.
    void aboutToPropagate(TLN::SyncFileItemVector &items);
    void itemCompleted(const TLN::SyncFileItemPtr &item, TLN::ErrorCategory category);
    void transmissionProgress(const TLN::ProgressInfo &progress);
    void itemDiscovered(const TLN::SyncFileItemPtr &item);
    void syncError(const QString &message, TLN::ErrorCategory category = TLN::ErrorCategory::NoError);
    void addErrorToGui(TLN::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        TLN::ErrorCategory category);
    /// Emitted once at the end of every run that started.
    void finished(bool success);
    /// The run found something to do and propagation begins.
    void started();
    /// Many files are about to be removed: call `callback(true)` to stop the run (and keep the
    /// files), `callback(false)` to carry the removals out. Only the first answer counts.
    /// A run that would remove every file always asks, whatever "promptDeleteAllFiles" says and
    /// also for the command-line client; with no receiver connected it stops and keeps the files.
    void aboutToRemoveAllFiles(TLN::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void seenLockedFile(const QString &fileName);
    void lockFileDetected(const QString &lockFile);

private Q_SLOTS:
    void slotFolderDiscovered(bool local, const QString &folder);
    void slotRootEtagReceived(const QByteArray &etag, const QDateTime &time);
    void slotItemDiscovered(const TLN::SyncFileItemPtr &item);
    void slotNewItem(const TLN::SyncFileItemPtr &item);
    void slotItemCompleted(const TLN::SyncFileItemPtr &item, TLN::ErrorCategory category);
    void slotDiscoveryFinished();
    void slotPropagationFinished(TLN::SyncFileItem::Status status);
    void slotProgress(const TLN::SyncFileItem &item, qint64 current);
    void slotCleanPollsJobAborted(const QString &error, TLN::ErrorCategory category);
    void detectFileLock(const TLN::SyncFileItemPtr &item);
    void slotAddTouchedFile(const QString &fileName);
    void slotClearTouchedFiles();
    void slotSummaryError(const QString &message);
    void slotInsufficientLocalStorage();
    void slotInsufficientRemoteStorage();
    void slotScheduleFilesDelayedSync();
    void slotUnscheduleFilesDelayedSync();
    void slotCleanupScheduledSyncTimers();
    void remnantReadOnlyFolderDiscovered(const TLN::SyncFileItemPtr &item);

private:
    /// Whether the run must wait for the account's keys; it is started again once they are in.
    bool waitsForEncryptionKeys();
    void finishSync();
    void finalize(bool success);
    /// Lifts, with a roll-back, the locks an earlier run left on encrypted folders.
    void unlockFoldersLeftLocked();
    bool handleMassDeletion();
    [[nodiscard]] qint64 countRemovedFiles() const;
    /// Whether the run keeps, updates or moves a file the journal knew on either side; a new
    /// file does not count.
    [[nodiscard]] bool anyKnownFileStays() const;
    /// Down when at least as many removals come from the server as from the local side.
    [[nodiscard]] SyncFileItem::Direction removalDirection() const;
    void cancelSyncOrContinue(bool cancel);
    void restoreOldFiles(SyncFileItemVector &items);
    bool startDiscovery(const QStringList &selectiveSyncBlackList);

    bool checkErrorBlacklisting(SyncFileItem &item);
    void updateMetadataFromServer(const SyncFileItemPtr &item);
    void updateLocalMetadata(const SyncFileItemPtr &item);
    void processCaseClashConflictsBeforeDiscovery();
    void handleRemnantReadOnlyFolders();

    void deleteStaleDownloadInfos(const SyncFileItemVector &items);
    void deleteStaleUploadInfos(const SyncFileItemVector &items);
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &items);
    void conflictRecordMaintenance();
    void caseClashConflictRecordMaintenance();
    /// Whether `relativePath` names something inside the sync folder (no "..", not absolute).
    [[nodiscard]] bool isInsideLocalFolder(const QString &relativePath) const;

    [[nodiscard]] QHash<qint64, ScheduledSyncBucket> groupNeededScheduledSyncRuns(qint64 interval) const;
    [[nodiscard]] QSharedPointer<ScheduledSyncTimer> nearbyScheduledSyncTimer(qint64 seconds, qint64 interval) const;
    void fireScheduledSyncTimer(const QSharedPointer<ScheduledSyncTimer> &timer);

    SyncFileItemVector _runItems;
    AccountPtr _account;
    bool _hasItemsToPropagate = false;
    bool _syncRunning = false;
    QString _localPath;
    QString _remotePath;
    QByteArray _rootEtag;
    SyncJournalDb *_journal;
    std::unique_ptr<DiscoveryPhase, std::function<void(DiscoveryPhase *)>> _discoveryPhase;
    QSharedPointer<PellionPropagator> _propagator;
    QSet<QString> _bulkUploadBlackList;
    QSet<QString> _conflictFilesOfRun;
    std::unique_ptr<ProgressInfo> _progressInfo;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    std::unique_ptr<SyncFileStatusTracker> _syncFileStatusTracker;
    Utility::StopWatch _stopWatch;
    bool _hasUnremovedFiles = false;
    bool _hasRemovedFiles = false;
    bool _ignoreHiddenFiles = false;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    SyncOptions _syncOptions;
    /// Where the last run's chunked uploads left the chunk size and its ceiling (0: no run yet):
    /// the next run starts from what the link was found to carry, not from a chunk it cuts.
    qint64 _chunkSizeOfLastRun = 0;
    qint64 _chunkSizeCeilingOfLastRun = 0;
    AnotherSyncNeeded _anotherSyncNeeded = AnotherSyncNeeded::NoFollowUp;
    std::multimap<QElapsedTimer, QString> _touchedFiles; // moment of the touch -> cleaned path
    QTimer _clearTouchedFilesTimer;
    QElapsedTimer _lastFolderProgressEmit;
    QSet<QString> _reportedSummaryErrors;
    LocalDiscoveryEnums::LocalDiscoveryStyle _lastLocalDiscoveryStyle
        = LocalDiscoveryEnums::LocalDiscoveryStyle::FilesystemOnly;
    LocalDiscoveryEnums::LocalDiscoveryStyle _localDiscoveryStyle
        = LocalDiscoveryEnums::LocalDiscoveryStyle::FilesystemOnly;
    std::set<QString> _localDiscoveryPaths;
    QStringList _acceptedInvalidFileNames;
    bool _enforceWindowsFileNameCompatibility = false;
    QHash<QString, QSharedPointer<ScheduledSyncTimer>> _scheduledSyncTimerByFile;
    QList<QSharedPointer<ScheduledSyncTimer>> _scheduledSyncTimers;
    SingleItemDiscoveryOptions _singleItemDiscoveryOptions;
    SyncFileItemVector _remnantReadOnlyFolders;
    QStringList _skippedEncryptedFolders;
    QMetaObject::Connection _keysWait;
    FolderCaseProbe::Probe _folderCaseProbe;
    /// Whether the local folder's disk ignores letter case, found out once per run.
    bool _folderIgnoresCase = false;
    /// When the running run started, in seconds since the epoch.
    qint64 _runStart = 0;
    /// Whether the running run looks at the whole folder (no single-item run).
    bool _runWasComplete = false;
    /// The journal's key of the start of the last run that ended well and saw the whole folder.
    static constexpr const char *lastCompleteSyncStartKey = "last_complete_sync_start";
    /// From which modification time on a file whose time and size are unchanged may still have
    /// been rewritten unseen: see `DiscoveryPhase::_unsureModtimesFrom`.
    [[nodiscard]] qint64 unsureModtimesFrom() const;

    static bool s_anySyncRunning;

    friend class SyncEngineTestAccess;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::AnotherSyncNeeded)
