#pragma once

#include "accountfwd.h"
#include "accountstate.h"
#include "common/syncjournaldb.h"
#include "common/vfs.h"
#include "progressdispatcher.h"
#include "syncfileitem.h"
#include "syncoptions.h"
#include "syncresult.h"

#include <QElapsedTimer>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>

class QSettings;

namespace TLN {

class FolderSyncRunLog;
class FolderWatcher;
class LocalDiscoveryTracker;
class RequestEtagJob;
class SyncEngine;

/// The stored description of one synced folder: which local folder syncs with which remote
/// folder, where its journal lies and how it syncs.
class FolderDefinition
{
public:
    /// The folder's identifier; the (escaped) name of its settings group, never a key.
    QString alias;
    /// '/' separators, ends with '/' once loaded.
    QString localPath;
    /// A bare file name inside the local folder, or an absolute path.
    QString journalPath;
    /// Begins with '/', no trailing '/' once loaded ("/" for the root).
    QString targetPath;
    bool paused = false;
    bool ignoreHiddenFiles = true;
    Vfs::Mode virtualFilesMode = Vfs::Off;
    /// The mode the folder had before virtual files were switched off; Off when it never had one.
    /// Switching them on again takes it back rather than whatever this machine offers first.
    Vfs::Mode lastVirtualFilesMode = Vfs::Off;
    /// Null when the folder has no navigation-pane entry.
    QUuid navigationPaneClsid;
    /// Set while loading when the legacy "usePlaceholders" put the folder into suffix mode.
    bool upgradeVfsMode = false;

    /// The highest definition version this program understands.
    static constexpr int maxSettingsVersion = 13;

    /// Reads the definition from the current group of `settings`; `alias` is the group name.
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *folder);
    /// Writes the keys into the current group of `settings`.
    static void save(QSettings &settings, const FolderDefinition &folder);

    static QString prepareLocalPath(const QString &path);
    static QString prepareTargetPath(const QString &path);

    [[nodiscard]] QString absoluteJournalPath() const;
    [[nodiscard]] QString defaultJournalPath(AccountPtr account) const;
};

/// One synced folder at run time: its definition, journal, engine, watcher and virtual-files
/// plug-in. The folder manager owns every folder and decides when each one runs.
class Folder : public QObject
{
    Q_OBJECT
public:
    /// Folders by alias; iteration in alias order decides which folder goes first.
    using Map = QMap<QString, Folder *>;
    using MapIterator = QMapIterator<QString, Folder *>;

    enum class ChangeReason { Other = 0, UnLock = 1 };
    Q_ENUM(ChangeReason)

    Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
        QObject *parent = nullptr);
    ~Folder() override;

    [[nodiscard]] AccountState *accountState() const { return _accountState.data(); }
    [[nodiscard]] QString alias() const { return _definition.alias; }
    /// The canonical local path, ending with '/'.
    [[nodiscard]] QString path() const { return _canonicalLocalPath; }
    [[nodiscard]] QString cleanPath() const;
    [[nodiscard]] QString shortGuiLocalPath() const;
    [[nodiscard]] QString remotePath() const { return _definition.targetPath; }
    [[nodiscard]] QString remotePathTrailingSlash() const;
    [[nodiscard]] QString shortGuiRemotePathOrAppName() const;
    [[nodiscard]] QUrl remoteUrl() const;
    [[nodiscard]] QString filePath(const QString &fileName) const;
    [[nodiscard]] const FolderDefinition &definition() const { return _definition; }

    [[nodiscard]] bool syncPaused() const { return _definition.paused; }
    [[nodiscard]] bool ignoreHiddenFiles() const { return _definition.ignoreHiddenFiles; }
    void setIgnoreHiddenFiles(bool ignore);
    [[nodiscard]] SyncResult syncResult() const { return _syncResult; }
    [[nodiscard]] bool canSync() const;
    virtual bool isBusy() const;
    [[nodiscard]] bool virtualFilesEnabled() const;
    [[nodiscard]] bool supportsSelectiveSync() const;
    Q_INVOKABLE int downloadInfoCount();
    Q_INVOKABLE int errorBlackListEntryCount();
    void acceptInvalidFileName(const QString &filePath);

    [[nodiscard]] SyncEngine &syncEngine() const { return *_engine; }
    [[nodiscard]] SyncJournalDb *journalDb() { return &_journal; }
    [[nodiscard]] Vfs &vfs() const { return *_vfs; }
    [[nodiscard]] bool hasVfs() const { return !_vfs.isNull(); }
    [[nodiscard]] QPointer<RequestEtagJob> etagJob() const { return _requestEtagJob; }
    /// Milliseconds since the last run ended (since construction before the first).
    [[nodiscard]] std::chrono::milliseconds msecSinceLastSync() const;
    [[nodiscard]] std::chrono::milliseconds msecLastSyncDuration() const { return _lastSyncDuration; }
    [[nodiscard]] int consecutiveFailingSyncs() const { return _consecutiveFailingSyncs; }
    [[nodiscard]] int consecutiveFollowUpSyncs() const { return _consecutiveFollowUpSyncs; }

    // Storage of the definition.
    void saveToSettings() const;
    void removeFromSettings() const;
    void setSaveBackwardsCompatible(bool save) { _saveBackwardsCompatible = save; }
    void setSaveInFoldersWithPlaceholders() { _saveInFoldersWithPlaceholders = true; }
    void setNavigationPaneClsid(const QUuid &clsid) { _definition.navigationPaneClsid = clsid; }
    [[nodiscard]] QUuid navigationPaneClsid() const { return _definition.navigationPaneClsid; }

    // Sync start and options.
    void setDirtyNetworkLimits();
    void prepareToSync();
    void setSyncPaused(bool paused);
    [[nodiscard]] SyncOptions initializeSyncOptions() const;
    void schedulePathForLocalDiscovery(const QString &relativePath);
    void setSilenceErrorsUntilNextSync(bool silence) { _silenceErrorsUntilNextSync = silence; }
    bool checkLocalPath();
    /// Whether the local folder was missing (a disk not mounted yet, say) and is there now: it
    /// then gets what a folder present from the start has (watcher, virtual files) and can be
    /// scheduled. The folder is never made here: an empty one in place of a disk still to be
    /// mounted would look as though every file had been deleted.
    bool localPathAppeared();
    /// Whether the local folder was missing when it was last looked at.
    [[nodiscard]] bool localPathMissing() const { return _localPathMissing; }

    // Results and reactions.
    void showSyncResultPopup();
    void appendPathToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType);
    void removePathFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType);
    void blacklistPath(const QString &path);
    void whitelistPath(const QString &path);
    void migrateBlackListPath(const QString &legacyPath);
    /// Removes the case-clash copy at `path` (relative to the folder) and its journal record;
    /// only a file the journal records as that path's case-clash copy goes.
    void acceptCaseClashConflictFileName(const QString &path);

    // Local changes, locks, virtual files and removal.
    void registerFolderWatcher();
    [[nodiscard]] bool isFileExcludedRelative(const QString &relativePath) const;
    [[nodiscard]] bool pathIsIgnored(const QString &path) const;
    void warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relativePath);
    void startVfs();
    void correctPlaceholderFiles();
    void setVirtualFilesEnabled(bool enabled);
    /// The mode that setVirtualFilesEnabled(true) switches to: the current one, else the one the
    /// folder had before, when it still works here, else the best this machine offers.
    [[nodiscard]] Vfs::Mode virtualFilesModeToEnable() const;
    void setVfsOnOffSwitchPending(bool pending) { _vfsOnOffPending = pending; }
    [[nodiscard]] bool isVfsOnOffSwitchPending() const { return _vfsOnOffPending; }
    void convertToVirtualFiles();
    void processSwitchedToVirtualFiles();
    void setRootPinState(PinState state);
    /// Asks the next run to bring down the content of the virtual file; false when the path is
    /// no virtual file of this folder (nothing is asked then).
    bool implicitlyHydrateFile(const QString &relativePath);
    /// Removes the journal files; the folder must not sync afterwards.
    virtual void wipeForRemoval();

Q_SIGNALS:
    void syncStateChange();
    void syncStarted();
    void syncFinished(const TLN::SyncResult &result);
    void progressInfo(const TLN::ProgressInfo &progress);
    void newBigFolderDiscovered(const QString &path);
    void syncPausedChanged(TLN::Folder *folder, bool paused);
    void canSyncChanged();
    void watchedFileChangedExternally(const QString &path);

public Q_SLOTS:
    /// `pathList` is not used by the run.
    void startSync(const QStringList &pathList = {});
    void slotTerminateSync();
    void slotRunEtagJob();
    void slotScheduleThisFolder();
    /// Starts the 2000 ms self-schedule timer unless it runs; true when it was already running.
    bool scheduleThisFolderSoon();
    void slotNextSyncFullLocalDiscovery();
    int slotDiscardDownloadProgress();
    int slotWipeErrorBlacklist();
    void slotWatchedPathChanged(QStringView path, TLN::Folder::ChangeReason reason);
    void disconnectFolderWatcher();
    void removeLocalE2eFiles();
    void slotFilesLockReleased(const QSet<QString> &files);
    void slotFilesLockImposed(const QSet<QString> &files);
    void slotLockedFilesFound(const QSet<QString> &files);

private Q_SLOTS:
    void etagRetrieved(const QByteArray &etag, const QDateTime &tp);
    void etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time);

    void slotSyncStarted();
    void slotSyncFinished(bool success);
    void slotTransmissionProgress(const TLN::ProgressInfo &progress);
    void slotItemCompleted(const TLN::SyncFileItemPtr &item, TLN::ErrorCategory category);
    void slotSyncError(const QString &message, TLN::ErrorCategory category);
    void slotAddErrorToGui(TLN::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        TLN::ErrorCategory category);
    void slotLogPropagationStart();
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths);
    void slotAboutToRemoveAllFiles(TLN::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void slotNewBigFolderDiscovered(const QString &path, bool isExternal);
    void slotExistingFolderNowBig(const QString &path);
    void slotEmitFinishedDelayed();
    void slotWatcherUnreliable(const QString &message);
    void slotCapabilitiesChanged();
    void slotHydrationStarts();
    void slotHydrationDone();
    void slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName);
    void slotVfsGuardChanged();
    void slotMoveUndone(const QString &fileName, const QString &message);

private:
    /// Counts a completed item that failed, apart for items of encrypted folders.
    void countFailedItem(const TLN::SyncFileItem &item);
    /// Whether every failure of the run finished was an item of an encrypted folder.
    [[nodiscard]] bool onlyEncryptedItemsFailed() const;
    void createGuiLog(const QString &filename, int kind, int count);
    /// Puts a big folder on the undecided list and announces it; false when the list cannot be read.
    bool markUndecided(const QString &folder);
    void notifyFolderOverLimit(const QString &reportedPath, const QString &folder, qint64 limitMb, bool stopped);
    void connectVfs();
    void disconnectVfs();
    void startEngineFromAccount();
    /// Sends one lock or unlock request at a time, so each answer meets its own request.
    void queueLockRequest(const QString &remotePath, const QString &etag, SyncFileItem::LockStatus status,
        SyncFileItem::LockOwnerType ownerType);
    void sendNextLockRequest();
    void lockRequestAnswered(bool success, const QString &errorText);
    [[nodiscard]] bool isInsideFolder(QStringView path) const;
    [[nodiscard]] QString relativePathOf(QStringView path) const;

    struct LockRequest
    {
        QString remotePath;
        QString etag;
        SyncFileItem::LockStatus status;
        SyncFileItem::LockOwnerType ownerType;
    };

    AccountStatePtr _accountState;
    FolderDefinition _definition;
    QString _canonicalLocalPath;
    SyncResult _syncResult;
    SyncJournalDb _journal;
    std::unique_ptr<SyncEngine> _engine;
    QPointer<RequestEtagJob> _requestEtagJob;
    QByteArray _lastEtag;
    QElapsedTimer _timeSinceLastSyncStart;
    QElapsedTimer _timeSinceLastSyncDone;
    QElapsedTimer _timeSinceLastFullLocalDiscovery;
    std::chrono::milliseconds _lastSyncDuration{0};
    int _consecutiveFailingSyncs = 0;
    /// Items of the running sync that failed, and how many of those are encrypted ones.
    int _failedItemsThisRun = 0;
    int _failedEncryptedItemsThisRun = 0;
    int _consecutiveFollowUpSyncs = 0;
    std::unique_ptr<FolderSyncRunLog> _fileLog;
    QTimer _scheduleSelfTimer;
    bool _saveBackwardsCompatible = false;
    bool _saveInFoldersWithPlaceholders = false;
    bool _vfsOnOffPending = false;
    bool _hasSwitchedToVfs = false;
    // The virtual-files mode cannot guard the placeholders now (Vfs::unguardedReason): no sync.
    bool _unguarded = false;
    bool _silenceErrorsUntilNextSync = false;
    bool _localPathMissing = false;
    /// While the question about removing all files is open the folder stays paused: a resume
    /// meanwhile would run past the question. What was asked for meanwhile applies after it.
    bool _waitingForRemovalAnswer = false;
    bool _pausedAfterRemovalAnswer = false;
    std::unique_ptr<FolderWatcher> _folderWatcher;
    std::unique_ptr<LocalDiscoveryTracker> _localDiscoveryTracker;
    QSharedPointer<Vfs> _vfs;
    QList<LockRequest> _lockRequests;
    bool _lockRequestRunning = false;
    QTimer _lockRequestTimeout;
    QMetaObject::Connection _lockSuccessConnection;
    QMetaObject::Connection _lockFailureConnection;

    friend class FolderTestAccess;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::Folder *)
