#pragma once

#include "accountfwd.h"
#include "folder.h"
#include "navigationpanehelper.h"
#include "syncengine.h"
#include "syncresult.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class QSettings;

namespace TLN {

class AccountState;
class LockWatcher;
class ProgressInfo;
class RequestEtagJob;
class SocketApi;
class UpdateE2eeFolderUsersMetadataJob;
class Vfs;

/// All synced folders of all accounts: sets them up from the settings, adds and removes them,
/// runs their syncs one at a time and finds remote changes by ETag polling or push notifications.
class FolderMan : public QObject
{
    Q_OBJECT
public:
    enum class PathValidityResult {
        Valid = 0,
        ErrorInvalidPath = 1,
        ErrorContainsSyncFolder = 2,
        ErrorInsideSyncFolder = 3,
        ErrorSyncFolderForSameServer = 4,
    };
    Q_ENUM(PathValidityResult)

    enum class GoodPathStrategy {
        AllowOnlyNewPath = 0,
        AllowExistingPath = 1,
    };

    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    /// The folder manager; null before it is made and after it is gone.
    static FolderMan *instance();

    const Folder::Map &map() const { return _folderMap; }
    SocketApi *socketApi() const { return _socketApi.get(); }
    NavigationPaneHelper &navigationPaneHelper() { return _navigationPaneHelper; }

    // Set-up and storage

    /// Loads the folders of every account from the settings; returns their number.
    int setupFolders();
    /// Loads the folders of an old client's per-folder files when no account has settings yet.
    int setupFoldersMigration();
    /// The settings groups that are too new for this program: whole folder groups (to delete)
    /// and single folders (to ignore).
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);
    /// Returns the number of folders unloaded.
    int unloadAndDeleteAllFolders();

    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);

    // Adding, finding and removing

    /// Adds a new folder under a free alias and saves its definition; does not schedule it.
    /// Null when its old journal cannot be removed or its virtual-files mode is unavailable.
    Folder *addFolder(AccountState *accountState, const FolderDefinition &folderDefinition);
    Folder *folder(const QString &alias) const;
    /// The folder whose local tree holds the path, the root included. Names compare as the file
    /// system compares them: "Docs" and "docs" are two folders on a case-sensitive one.
    Folder *folderForPath(const QString &path) const;
    /// The existing local files of a server path in the folders of `account` (all folders for a
    /// null account).
    QStringList findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const;
    /// Stops and forgets the folder; its local files stay.
    void removeFolder(Folder *folder);

    // Paths of new folders

    std::pair<PathValidityResult, QString> checkPathValidityForNewFolder(const QString &path, const QUrl &serverUrl) const;
    QString findGoodPathForNewSyncFolder(
        const QString &basePath, const QUrl &serverUrl, GoodPathStrategy allowExisting) const;
    /// The warning for a local folder that several accounts sync.
    static std::optional<QString> unsupportedConfiguration(const QString &path);
    /// Removes an old journal file, asking the user to retry while it cannot be removed.
    static bool ensureJournalGone(const QString &journalDbFile);
    /// Moves a non-empty local folder aside to "<name> (backup)" and creates it again empty.
    bool startFromScratch(const QString &localFolder);
    /// "<path> (backup)", else "<path> (backup 2)", "<path> (backup 3)" ... whichever is free.
    static QString backupName(QString fullPathName);

    void addFolderToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType list);
    void blacklistPath(const QString &path);
    void whitelistPath(const QString &path);

    bool ignoreHiddenFiles() const;
    void setIgnoreHiddenFiles(bool ignore);

    void leaveShare(const QString &localFile);

    // Scheduling

    void scheduleFolder(Folder *folder);
    void scheduleFolderForImmediateSync(Folder *folder);
    void scheduleFolderNext(Folder *folder);
    void scheduleAllFolders();
    void startScheduledSyncSoon();
    bool isAnySyncRunning() const;
    void setSyncEnabled(bool enabled);
    bool isSyncEnabled() const { return _syncEnabled; }
    QList<Folder *> scheduleQueue() const { return _scheduleQueue; }
    Folder *currentSyncFolder() const { return _runningFolder; }
    void runEtagJobIfPossible(Folder *folder);
    /// Queues the folders whose local folder was missing and is there now (checked with every
    /// remote poll).
    void scheduleFoldersThatAppeared();
    void setDirtyNetworkLimits(const AccountPtr &account);
    void setDirtyProxy();

    /// How long a folder with that many failing runs in a row waits before it is queued.
    static std::chrono::milliseconds holdBackDelay(int consecutiveFailingSyncs);
    /// Whether the 5000 ms tick queues a folder: its force interval passed, or a retry is due.
    static bool isDueByTime(qint64 msecSinceLastSync, std::chrono::milliseconds forceSyncInterval,
        int consecutiveFailingSyncs, AnotherSyncNeeded anotherSyncNeeded);
    /// The wait before the next queued run, after a run of `lastSyncDuration` ms that ended
    /// `msecSinceLastSync` ms ago (both -1 when no run ended yet).
    static qint64 startDelay(qint64 lastSyncDuration, qint64 msecSinceLastSync);

    // Tray summary

    static void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status,
        bool *unresolvedConflicts, ProgressInfo **overallProgressInfo);
    static QString trayTooltipStatusString(
        SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused, ProgressInfo *progress);

Q_SIGNALS:
    void folderSyncStateChange(TLN::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const TLN::Folder::Map &folders);
    /// After a remote wipe: `success` only when every folder of the account went completely.
    void wipeDone(TLN::AccountState *account, bool success);

public Q_SLOTS:
    void slotAccountStateChanged();
    void slotScheduleAppRestart();
    void slotSyncOnceFileUnlocks(const QString &path);
    void slotScheduleETagJob(const QString &alias, TLN::RequestEtagJob *job);
    void slotWipeFolderForAccount(TLN::AccountState *accountState);
    void forceSyncForFolder(TLN::Folder *folder);
    void removeE2eFiles(const TLN::AccountPtr &account) const;

private Q_SLOTS:
    void slotFolderSyncPaused(TLN::Folder *folder, bool paused);
    void slotFolderCanSyncChanged();
    void slotFolderSyncStarted();
    void slotFolderSyncFinished(const TLN::SyncResult &result);
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *job);
    void slotStartScheduledFolderSync();
    void slotEtagPollTimerTimeout();
    void slotAccountRemoved(TLN::AccountState *accountState);
    void slotRemoveFoldersForAccount(TLN::AccountState *accountState);
    void slotForwardFolderSyncStateChange();

public Q_SLOTS:
    void slotServerVersionChanged(TLN::AccountPtr account);

private Q_SLOTS:
    void slotWatchedFileUnlocked(const QString &path);
    void slotScheduleFolderByTime();
    void slotSetupPushNotifications(const TLN::Folder::Map &folderMap);
    void slotProcessFilesPushNotification(TLN::Account *account);
    void slotConnectToPushNotifications(const TLN::AccountPtr &account);
    void slotLeaveShare(const QString &localFile, const QByteArray &folderToken = {});
    void slotFolderDestroyed(QObject *folder);

private:
    friend class TestFolderMan;

    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs);
    void unloadFolder(Folder *folder);
    void setupFoldersHelper(QSettings &settings, AccountState *account, const QStringList &ignoreKeys,
        bool backwardsCompatible, bool foldersWithPlaceholders);
    void setupLegacyFolder(const QString &fileNamePath, AccountState *accountState);
    bool migrateAbsoluteJournal(FolderDefinition &folderDefinition, AccountState *account);
    void enqueue(Folder *folder);
    void watchForDeletion(Folder *folder);
    void removeFromScheduleQueue(Folder *folder);
    void deleteOnceIdle(Folder *folder, bool running);
    bool wipeLocalFolder(Folder *folder) const;
    bool isPushReady(const Account *account) const;
    bool pathHoldsFolder(const QString &folderPath, const QString &path) const;
    QString checkPathValidityRecursive(const QString &path) const;
    void restartApplication();

    QSet<Folder *> _pausedFolders;
    Folder::Map _folderMap;
    QString _migrationConfigPath;
    Folder *_runningFolder = nullptr;
    QPointer<Folder> _lastFinishedFolder;
    bool _syncEnabled = true;
    QSet<QString> _reservedAliases;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _runningEtagJob;
    std::unique_ptr<LockWatcher> _lockWatcher;
    QTimer _scheduleByTimeTimer;
    QQueue<Folder *> _scheduleQueue;
    QTimer _startScheduledSyncTimer;
    bool _nextSyncImmediately = false;
    std::unique_ptr<SocketApi> _socketApi;
    NavigationPaneHelper _navigationPaneHelper;
    /// Holds the lock of an encrypted folder being left until the share is gone.
    QPointer<UpdateE2eeFolderUsersMetadataJob> _leaveShareMetadataJob;
    bool _restartRequested = false;

    static FolderMan *_instance;
};

} // namespace TLN
