#pragma once

#include "tolvanesynclib.h"

#include "discoveryphase.h"
#include "lowsync.h"
#include "pinstate.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <deque>
#include <map>
#include <memory>

namespace TLN {

/// Reconciles one directory of the synced tree: lists it on the server and on disk, merges
/// both listings with the journal records of its children, and decides for every name what
/// the sync has to do. Sub-directories get child jobs of their own, started by the phase
/// through `processSubJobs`. Lives on the main thread.
class TLN_SYNC_EXPORT ProcessDirectoryJob : public QObject
{
    Q_OBJECT
public:
    enum QueryMode {
        NormalQuery,
        ParentDontExist, // the directory does not exist on that side
        ParentNotChanged, // the journal stands for that side
        InBlackList, // excluded by selective sync: the server side is not listed
    };
    Q_ENUM(QueryMode)

    /// How many folders deep discovery goes below the sync root: no real tree comes near it, and
    /// a server that lists a child folder in every folder is not followed for ever.
    static constexpr int MaxFolderDepth = 256;

    /// The four paths of one name, relative to the sync root without a leading "/". They
    /// differ only below a directory that is renamed in this run.
    struct PathTuple
    {
        QString originalPath; // in the journal, before this sync
        QString targetPath; // after this sync
        QString serverPath; // on the server, before this sync
        QString localPath; // on disk, before this sync

        static QString joinPath(const QString &base, const QString &name)
        {
            return base.isEmpty() ? name : base + QLatin1Char('/') + name;
        }

        [[nodiscard]] PathTuple childPaths(const QString &name) const
        {
            PathTuple result;
            result.originalPath = joinPath(originalPath, name);
            auto buildString = [&](const QString &other) {
                return other == originalPath ? result.originalPath : joinPath(other, name);
            };
            result.targetPath = buildString(targetPath);
            result.serverPath = buildString(serverPath);
            // Below a folder renamed here the local path is the target path: one string for both.
            result.localPath = localPath == targetPath ? result.targetPath : buildString(localPath);
            return result;
        }
    };

    /// The three views of one name.
    struct Entries
    {
        /// When not empty, the name the paths are built from instead of the map key.
        QString effectiveName;
        SyncJournalFileRecord dbEntry;
        RemoteInfo serverEntry;
        LocalInfo localEntry;
    };
    using EntriesMap = std::map<QString, Entries>;

    /// The root job of a run.
    explicit ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, qint64 lastSyncTime, QObject *parent);

    /// The job of a sub-directory; the QObject parent, the phase and the parent item come from `parent`.
    ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
        QueryMode queryServer, qint64 lastSyncTime, ProcessDirectoryJob *parent);

    /// The job of the single directory of a single-item run; the server side is always listed.
    ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path,
        const SyncFileItemPtr &dirItem, const SyncFileItemPtr &parentDirItem, QueryMode queryLocal, qint64 lastSyncTime,
        QObject *parent);

    ~ProcessDirectoryJob() override;

    void start();
    /// Starts at most `nbJobs` directory jobs in this subtree and returns how many it started;
    /// ends this job when nothing is left to do.
    int processSubJobs(int nbJobs);

    [[nodiscard]] SyncFileItemPtr dirItem() const { return _dirItem; }
    [[nodiscard]] const PathTuple &paths() const { return _paths; }
    [[nodiscard]] QueryMode serverQueryMode() const { return _serverQueryMode; }
    [[nodiscard]] QueryMode localQueryMode() const { return _localQueryMode; }
    void setInsideEncryptedTree(bool isInsideEncryptedTree) { _insideEncryptedTree = isInsideEncryptedTree; }
    [[nodiscard]] bool isInsideEncryptedTree() const { return _insideEncryptedTree; }

Q_SIGNALS:
    void finished();
    /// The ETag and time of this directory, as the server listing reports them.
    void etag(const QByteArray &, const QDateTime &time);

private Q_SLOTS:
    void subJobFinished();

private:
    void initPinState(PinState basePinState);
    void finishOnce();
    /// Stops waiting for the server listing: its result, if any, is no longer wanted.
    void abandonServerListing();
    /// Reads the folder's journal rows while the thread pool or the server lists the folder.
    void prefetchDbEntries();
    /// Files the folder's journal rows into `entries` by name; false when the journal failed.
    bool readDbEntries(EntriesMap &entries);
    void settleDirectoryItem();
    [[nodiscard]] Vfs *vfs() const;
    [[nodiscard]] Vfs::Mode vfsMode() const;
    /// The encryption status the server's end-to-end encryption API version calls for.
    [[nodiscard]] SyncFileItem::ItemEncryptionStatus serverEncryptionCapability() const;
    DiscoverySingleDirectoryJob *startAsyncServerQuery();
    void startAsyncLocalQuery();
    void process();

    // Exclusions
    bool handleExcluded(
        const QString &path, const Entries &entries, const EntriesMap &allEntries, bool isHidden, bool isBlacklisted);
    [[nodiscard]] bool caseClashCopyStays(const QByteArray &recordedPath) const;
    void keepAsConflictedCopy(const ConflictRecord &caseClashRecord);
    bool canRemoveCaseClashConflictedCopy(const QString &path, const EntriesMap &allEntries);
    [[nodiscard]] bool copyMatchesServerFile(
        const QString &path, const QString &clashName, const EntriesMap &allEntries);
    void findCaseOnlyServerRenamesOfChangedFiles(const EntriesMap &entries);
    void findSyncedNamesHeldByOtherLetters(const EntriesMap &entries);
    /// Whether a file recorded with this record's time may have been saved again unseen since.
    [[nodiscard]] bool mayBeRewrittenUnseen(const SyncJournalFileRecord &record) const;
    /// Whether the local file, of the size and time recorded, holds other bytes than recorded.
    [[nodiscard]] bool rewrittenWithSameSizeAndTime(
        const SyncJournalFileRecord &record, const LocalInfo &local, const QString &localPath) const;
    void mergeNamesDifferingInCase(EntriesMap &entries);
    bool trimNameForWindows(const QString &absolutePath, LOWSYNC_EXCLUDE_TYPE kind);

    // Per-name decision
    void processFile(PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry,
        const SyncJournalFileRecord &dbEntry);
    void processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void postProcessServerNew(const SyncFileItemPtr &item, PathTuple &path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    /// Plans `item`, found moved from `base` into a folder that is itself moved into it by the
    /// other side, back to its old name on the side where it moved (`where`, now at `currentPath`).
    void putBackMoveIntoItself(const SyncFileItemPtr &item, PathTuple &path, const SyncJournalFileRecord &base,
        SyncFileItem::Direction where, const QString &currentPath);
    void processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode recurseQueryServer);
    void processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse, QueryMode recurseQueryLocal,
        QueryMode recurseQueryServer);

    // Local moves
    void processLocalNew(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode recurseQueryServer);
    bool isMove(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry,
        const SyncJournalFileRecord &base);
    [[nodiscard]] bool isRenameWithinThisDirectory(const QString &sourcePath) const;
    void processRename(const SyncFileItemPtr &item, PathTuple &path, const SyncJournalFileRecord &base);
    void postProcessLocalNew(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry);
    void finishLocalClosing(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode recurseQueryServer);
    /// Drops the records below a folder that is a file on both sides now; false when the journal failed.
    bool dropRecordsBelowReplacedFolder(const QString &path);

    // Selective sync and permissions
    void processBlacklisted(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry);
    bool checkPermissions(const SyncFileItemPtr &item);
    [[nodiscard]] bool isAnyParentBeingRestored(const QString &path) const;

    // Helpers
    [[nodiscard]] QStringList queryEditorsKeepingFileBusy(const SyncFileItemPtr &item, const PathTuple &path) const;
    bool computeLocalChecksum(const QByteArray &header, const QString &path, const SyncFileItemPtr &item);
    void chopVirtualFileSuffix(QString &str) const;
    void addVirtualFileSuffix(QString &str) const;
    [[nodiscard]] bool isVfsWithSuffix() const;
    void reportDatabaseError();
    /// Brings the journal record of this encrypted folder in line with the listing.
    void recordEncryptionFromListing();
    /// Whether `entries` name an encrypted folder that this client holds no keys for.
    [[nodiscard]] bool isUndecryptableFolder(const Entries &entries) const;
    void skipUndecryptableFolder(const PathTuple &path, const Entries &entries);
    void announce(const SyncFileItemPtr &item);
    /// A path of this folder's listing as log lines may show it.
    [[nodiscard]] QString loggable(const QString &path) const;
    [[nodiscard]] QString loggable(const QByteArray &path) const { return loggable(QString::fromUtf8(path)); }
    void queueSubJob(ProcessDirectoryJob *job);
    void scheduleMoreJobsLater();

    SyncFileItemPtr _dirItem;
    SyncFileItemPtr _parentDirItem;
    qint64 _lastSyncTime = 0;
    QueryMode _serverQueryMode = NormalQuery;
    QueryMode _localQueryMode = NormalQuery;
    QList<RemoteInfo> _serverEntries;
    QSet<QString> _namesRetypedOnServer; // names the server now holds as a file where a folder was, or the reverse
    QList<LocalInfo> _localEntries;
    /// The folder's journal rows, read while its listings were still on their way, and the journal's
    /// change stamp they go with: they stand in for a second read only while nothing was written since.
    EntriesMap _prefetchedEntries;
    quint64 _prefetchedDbStamp = 0;
    bool _serverQueryDone = false;
    bool _localQueryDone = false;
    RemotePermissions _dirPermissions;
    QPointer<DiscoverySingleDirectoryJob> _serverListingJob;
    int _pendingQueries = 0;
    std::deque<ProcessDirectoryJob *> _queuedSubJobs;
    QList<ProcessDirectoryJob *> _runningSubJobs;
    DiscoveryPhase *_discovery = nullptr;
    PathTuple _paths;
    bool _hasModifiedChild = false;
    bool _hasIgnoredChild = false;
    void resolveUnknownEncryptedEntries(DiscoverySingleDirectoryJob &serverJob);
    /// Whether the journal lists the server entry at `mangledPath` as sent by this client with no
    /// kept entry of its folder's document naming it yet.
    [[nodiscard]] bool isUnconfirmedUpload(const QString &mangledPath) const;
    /// Encrypted server names the folder's metadata does not name.
    QSet<QString> _unknownEncryptedNames;
    PinState _dirPinState = PinState::Unspecified;
    bool _insideEncryptedTree = false;
    bool _serverQueryRunning = false;
    // Locally changed files (their journal paths) that the server renamed to a name differing only
    // in letter case: the rename comes down with the change, which goes up under the new name.
    QSet<QString> _caseRenamedChangedFiles;

    // The server's forbidden names, read once per merge instead of once per name.
    struct ForbiddenNames
    {
        QStringList names;
        QStringList basenames;
        QStringList extensions;
        QStringList characters;
    };
    std::unique_ptr<ForbiddenNames> _forbiddenNames;
    bool _localQueryRunning = false;
};

} // namespace TLN
