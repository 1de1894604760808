#pragma once

#include "accountfwd.h"
#include "lowsync_exclude.h"
#include "networkjobs.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncoptions.h"
#include "tolvanesynclib.h"
#include "utility.h"

#include <QByteArray>
#include <QDateTime>
#include <QFutureWatcher>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QRunnable>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

class QNetworkReply;

namespace TLN {

class FolderMetadata;

class Account;
class LsColJob;
class ProcessDirectoryJob;
class SyncJournalDb;
class Vfs;

namespace LocalDiscoveryEnums {
Q_NAMESPACE_EXPORT(TLN_SYNC_EXPORT)

/// Whether a run lists the whole local tree or only the paths known to have changed.
enum class LocalDiscoveryStyle {
    FilesystemOnly = 0,
    DatabaseAndFilesystem = 1,
};
Q_ENUM_NS(LocalDiscoveryStyle)
} // namespace LocalDiscoveryEnums

/// One child entry of a server directory listing.
struct TLN_SYNC_EXPORT RemoteInfo
{
    QString name;
    QByteArray etag;
    QByteArray fileId;
    QByteArray checksumHeader;
    RemotePermissions remotePerm;
    qint64 modtime = 0;
    qint64 size = -1;
    qint64 sizeOfFolder = 0;
    bool isDirectory = false;
    bool isE2eEncrypted = false;
    QString e2eMangledName;
    bool isShared = false;
    QString directDownloadUrl;
    QString directDownloadCookies;
    SyncFileItem::LockStatus locked = SyncFileItem::LockStatus::UnlockedItem;
    QString lockOwnerDisplayName;
    QString lockOwnerId;
    SyncFileItem::LockOwnerType lockOwnerType = SyncFileItem::LockOwnerType::UserLock;
    QString lockEditorApp;
    qint64 lockTime = 0;
    qint64 lockTimeout = 0;
    QString lockToken;
    bool isLivePhoto = false;
    QString livePhotoFile;
};

/// One entry of a local directory listing.
struct TLN_SYNC_EXPORT LocalInfo
{
    QString name;
    QString renameName;
    qint64 modtime = 0;
    qint64 size = 0;
    quint64 inode = 0;
    LowSyncEnums::ItemType type = LowSyncEnums::ItemTypeSkip;
    bool isDirectory = false;
    bool isHidden = false;
    bool isVirtualFile = false;
    bool isSymLink = false;
    bool isMetadataMissing = false;
    bool isPermissionsInvalid = false;
};

/// Fills `result` from the properties (names without namespace) of one PROPFIND entry.
TLN_SYNC_EXPORT void propertyMapToRemoteInfo(const QMap<QString, QString> &properties,
    RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result);

/// What discovery takes from one listing of a server directory (PROPFIND depth 1). It is plain
/// data, so that the reply can be read on a worker thread and handed to the main thread whole.
struct TLN_SYNC_EXPORT DiscoveryListing
{
    bool ok = false; ///< false: the reply was no usable listing
    bool hasOwnEntry = false; ///< the first response, the listed directory itself, was seen
    QString ownPath; ///< the directory's own href path, as the parser reports it
    std::optional<RemotePermissions> ownPermissions;
    QByteArray dataFingerprint; ///< "[empty]" for an empty one; empty when not sent
    QByteArray fileId; ///< the directory's own numeric file id
    bool encrypted = false;
    QByteArray firstEtag; ///< the first ETag of the listing, the directory's own
    qint64 ownModtime = 0; ///< the directory's own modification time; 0 when not sent
    QList<RemoteInfo> entries;
    /// Children whose names cannot become a local path: the name and why.
    QList<std::pair<QString, QString>> unusableNames;
    /// Why the listing was refused, for the user; empty when it was read or the reason is plain
    /// malformed XML.
    QString errorText;
    /// A child name the listing holds more than once (twice a file, or a file and a folder): the
    /// listing cannot say which one the server means. Empty when every name is unique.
    QString ambiguousName;
    bool ambiguousKinds = false; ///< the ambiguous name stands for a file and for a folder

private:
    QHash<QString, bool> _isDirectoryByName;
public:

    /// Takes one response, in document order.
    void add(const QString &file, const QMap<QString, QString> &properties,
        RemotePermissions::MountedPermissionAlgorithm algorithm);
};

/// Reads the body of a listing reply into a DiscoveryListing; safe on any thread.
TLN_SYNC_EXPORT DiscoveryListing readDiscoveryListing(
    const QByteArray &xml, const QString &expectedPath, RemotePermissions::MountedPermissionAlgorithm algorithm);

/// Where `path` lies after the directory moves of `renamedItems` (old path -> new path): the
/// deepest moved parent wins; a path below no moved directory comes back unchanged.
TLN_SYNC_EXPORT QString adjustRenamedPath(const QMap<QString, QString> &renamedItems, const QString &path);

/// Lists one server directory (PROPFIND depth 1) for discovery and reports its children once,
/// then deletes itself.
class TLN_SYNC_EXPORT DiscoverySingleDirectoryJob : public QObject
{
    Q_OBJECT
public:
    /// `path` is relative to `remoteRootFolderPath`, the remote folder of the sync.
    explicit DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path,
        const QString &remoteRootFolderPath, const QSet<QString> &topLevelE2eeFolderPaths, QObject *parent = nullptr);

    /// The listing of the sync root also asks for the server's data fingerprint.
    void setIsRootPath(bool isRootPath) { _isRootPath = isRootPath; }
    /// The journal that keeps the highest metadata counter seen per encrypted folder.
    void setJournal(SyncJournalDb *journal) { _journal = journal; }
    [[nodiscard]] bool isRootPath() const { return _isRootPath; }

    void start();
    void abort();

    /// The property list the PROPFIND asks for, as handed to the listing job.
    [[nodiscard]] QList<QByteArray> propertyList() const;

    /// The data fingerprint of the sync root ("[empty]" when the server sent an empty one).
    [[nodiscard]] QByteArray dataFingerprint() const { return _dataFingerprint; }

    /// The listed directory's own modification time on the server (0 when not sent); valid
    /// once the listing has been read.
    [[nodiscard]] qint64 ownModtime() const { return _ownModtime; }

    [[nodiscard]] bool isFileDropDetected() const { return _isFileDropDetected; }
    /// The server answered, but its listing of this folder was refused for what it holds (a name
    /// twice, beyond a size bound, an entry outside the folder): only this folder is skipped.
    [[nodiscard]] bool listingRefused() const { return _listingRefused; }
    /// The folder's encryption metadata could not be read or was refused: its entries cannot be
    /// named, so the folder is left alone in this run.
    [[nodiscard]] bool metadataRefused() const { return _metadataRefused; }
    [[nodiscard]] bool encryptedMetadataNeedUpdate() const { return _encryptedMetadataNeedUpdate; }
    [[nodiscard]] SyncFileItem::ItemEncryptionStatus currentEncryptionStatus() const
    {
        return _encryptionStatusCurrent;
    }
    [[nodiscard]] SyncFileItem::ItemEncryptionStatus requiredEncryptionStatus() const
    {
        return _encryptionStatusRequired;
    }
    [[nodiscard]] QByteArray certificateSha256Fingerprint() const { return _e2eCertificateFingerprint; }
    /// The encrypted names of server entries that the folder's metadata does not name.
    [[nodiscard]] QSet<QString> unknownEncryptedNames() const { return _unknownEncryptedNames; }
    /// Those entries themselves, still under their encrypted names; the caller may know them
    /// from its journal, else it reports them with reportUnknownEncryptedEntry().
    [[nodiscard]] QList<RemoteInfo> unknownEncryptedEntries() const { return _unknownEncryptedEntries; }
    void reportUnknownEncryptedEntry(const QString &encryptedName, bool missing);

Q_SIGNALS:
    void firstDirectoryPermissions(TLN::RemotePermissions);
    void etag(const QByteArray &etag, const QDateTime &time);
    void finished(const TLN::HttpResult<QList<TLN::RemoteInfo>> &result);
    /// An entry that cannot be synced (a name no local path may be built from), as an ignored
    /// item with an error; it is left out of the results.
    void itemDiscovered(const TLN::SyncFileItemPtr &item);

private Q_SLOTS:
    void lsJobFinishedWithoutErrorSlot();
    void lsJobFinishedWithErrorSlot(QNetworkReply *reply);
    void fetchE2eMetadata();
    void metadataReceived(const QJsonDocument &json, int statusCode);
    void metadataError(const QByteArray &fileId, int httpReturnCode);

private:
    [[nodiscard]] RemotePermissions::MountedPermissionAlgorithm permissionAlgorithm() const;
    void emitEtag();
    /// Reads the listing's body on a worker thread; listingRead() takes the result.
    void readListingInWorker(const QByteArray &body, const QString &expectedPath);
    void listingRead(const DiscoveryListing &listing);
    void reportInvalidName(const QString &name, const QString &reason);
    void reportAndDelete(const HttpResult<QList<RemoteInfo>> &result);
    /// The top-level encrypted folder above the listed one, as the metadata wants it.
    [[nodiscard]] QString topLevelE2eeFolderPath() const;
    /// Gives the entries their plain names from the folder's metadata; those it does not name
    /// become ignored items.
    void applyMetadata(const FolderMetadata &metadata);
    /// Fails the listing of an encrypted folder whose metadata could not be read.
    void reportMetadataFailure(int httpReturnCode, const QString &message);

    QList<RemoteInfo> _results;
    QString _subPath;
    QString _remoteRootFolderPath;
    QByteArray _firstEtag;
    qint64 _ownModtime = 0;
    QByteArray _localFileId;
    AccountPtr _account;
    bool _ignoredFirst = false;
    bool _listingRefused = false;
    bool _metadataRefused = false;
    bool _isRootPath = false;
    bool _isFileDropDetected = false;
    bool _encryptedMetadataNeedUpdate = false;
    SyncFileItem::ItemEncryptionStatus _encryptionStatusCurrent = SyncFileItem::ItemEncryptionStatus::NotEncrypted;
    SyncFileItem::ItemEncryptionStatus _encryptionStatusRequired = SyncFileItem::ItemEncryptionStatus::NotEncrypted;
    QByteArray _e2eCertificateFingerprint;
    QSet<QString> _unknownEncryptedNames;
    QList<RemoteInfo> _unknownEncryptedEntries;
    SyncJournalDb *_journal = nullptr;
    QPointer<LsColJob> _lsColJob;
    /// The reply's "Date" header, kept for the etag signal once the job is gone.
    QByteArray _replyDate;
    /// Set while the worker reads the listing; deleting it drops a result that is not wanted.
    std::unique_ptr<QFutureWatcher<DiscoveryListing>> _listingWatcher;
    QSet<QString> _topLevelE2eeFolderPaths;
    QByteArray _dataFingerprint;
    QString _listedPath; // the directory's own path relative to the sync folder's remote root
};

/// Lists one local directory on a thread of the global pool; results arrive by queued signals.
class TLN_SYNC_EXPORT DiscoverySingleLocalDirectoryJob : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit DiscoverySingleLocalDirectoryJob(
        const AccountPtr &account, const QString &localPath, Vfs *vfs, QObject *parent = nullptr);

    void run() override;

Q_SIGNALS:
    void finished(QList<TLN::LocalInfo> result);
    void finishedFatalError(QString errorString);
    void finishedNonFatalError(QString errorString);
    void itemDiscovered(TLN::SyncFileItemPtr item);
    void childIgnored(bool b);

private:
    QString _localPath;
    AccountPtr _account;
    Vfs *_vfs;
};

/// The shared state and services of one discovery run: configuration for the reconcile jobs,
/// the bound on listings in flight, renames and planned deletions, selective-sync decisions.
class TLN_SYNC_EXPORT DiscoveryPhase : public QObject
{
    Q_OBJECT
public:
    explicit DiscoveryPhase(QObject *parent = nullptr);
    ~DiscoveryPhase() override;

    // State of the running tree, written by the reconcile jobs.
    QPointer<ProcessDirectoryJob> _currentRootJob;
    QMap<QString, SyncFileItemPtr> _deletedItem;
    /// Folders replaced by a file on one side whose contents were walked: a change below them
    /// that is settled only later (below a removed folder) still keeps the folder.
    QMap<QString, SyncFileItemPtr> _typeChangedFolders;
    QStringList _directoryNamesToRestoreOnPropagation;
    QMap<QString, ProcessDirectoryJob *> _queuedDeletedDirectories;
    /// Removed folders kept in place after they were announced (the engine already holds them).
    QSet<QString> _removalsKeptAfterAnnouncement;
    /// Folders announced with a new ETag to record, by path: see keepEtagsAbove().
    QHash<QString, SyncFileItemPtr> _foldersWithNewEtag;
    QMap<QString, QString> _renamedItemsRemote;
    QMap<QString, QString> _renamedItemsLocal;
    QMap<QString, bool> _forbiddenDeletes; // keys end with "/"
    int _currentlyActiveJobs = 0;

    // Configuration, set by the engine before the run starts.
    QStringList _selectiveSyncBlackList;
    QStringList _selectiveSyncWhiteList;
    QSet<QString> _permanentDeletionRequests;
    QString _localDir; // ends with "/"
    QString _remoteFolder; // ends with "/"
    SyncJournalDb *_statedb = nullptr;
    AccountPtr _account;
    SyncOptions _syncOptions;
    ExcludedFiles *_excludes = nullptr;
    QRegularExpression _invalidFilenameRx;
    QStringList _serverBlacklistedFiles;
    QStringList _acceptedInvalidFileNames;
    bool _shouldEnforceWindowsFileNameCompatibility = false;
    bool _ignoreHiddenFiles = false;
    /// Whether the local folder's disk ignores letter case (found out by the engine's probe).
    bool _folderIgnoresCase = false;
    /// Synced names missing locally because a local name of other letters holds their place on
    /// a disk that ignores case (paths as the journal has them): they and all below them come
    /// down again instead of being removed on the server.
    QSet<QString> _heldByOtherLetters;
    [[nodiscard]] bool isHeldByOtherLetters(const QString &path) const
    {
        for (QString p = path; !p.isEmpty(); p = p.left(std::max<qsizetype>(p.lastIndexOf(QLatin1Char('/')), 0))) {
            if (_heldByOtherLetters.contains(p))
                return true;
        }
        return false;
    }
    /// A local file whose size and modification time are those recorded, while that time is
    /// this or later (seconds since the epoch), may have been rewritten in the very second in
    /// which it was recorded: its content is compared with the recorded checksum. The start of
    /// the last run that ended well, as the engine reads it; unset, no time is unsure.
    qint64 _unsureModtimesFrom = std::numeric_limits<qint64>::max();
    std::function<bool(const QString &)> _shouldDiscoverLocally = [](const QString &) { return true; };

    // Results the engine reads after discovery.
    QByteArray _dataFingerprint;
    bool _anotherSyncNeeded = false;
    /// Encrypted folders left out of the run for want of keys (folder-relative paths).
    QStringList _skippedEncryptedFolders;
    QMap<QString, qint64> _filesNeedingScheduledSync;
    QStringList _filesUnscheduleSync;

    QStringList _listExclusiveFiles;
    QStringList _forbiddenFilenames;
    QStringList _forbiddenBasenames;
    QStringList _forbiddenExtensions;
    QStringList _forbiddenChars;

    bool _hasUploadErrorItems = false;
    bool _hasDownloadRemovedItems = false;
    bool _noCaseConflictRecordsInDb = false;
    /// Whether _noCaseConflictRecordsInDb was read from the journal in this run. Once is enough:
    /// discovery adds no case clash records, and a record dropped meanwhile only costs a look-up.
    bool _caseConflictRecordsLookedUp = false;
    QSet<QString> _topLevelE2eeFolderPaths;

    /// Whether local names that differ only in letter case are one name here: the platform's
    /// rule, or a disk that ignores case.
    [[nodiscard]] bool namesDifferingInCaseClash() const { return Utility::fsCasePreserving() || _folderIgnoresCase; }

    /// Runs `job` as the root of the reconcile tree; the phase owns it from here on.
    void startJob(ProcessDirectoryJob *job);

    void setSelectiveSyncBlackList(const QStringList &list);
    void setSelectiveSyncWhiteList(const QStringList &list);

    [[nodiscard]] bool isInSelectiveSyncBlackList(const QString &path) const;

    /// Decides whether a folder new on the server is held back; `callback(true)` means it is
    /// not synced.
    void checkSelectiveSyncNewFolder(
        const QString &path, RemotePermissions remotePerm, const std::function<void(bool)> &callback);
    /// Tells the user when a synced folder has grown beyond the big-folder limit.
    void checkSelectiveSyncExistingFolder(const QString &path);

    [[nodiscard]] bool isRenamed(const QString &p) const
    {
        return _renamedItemsLocal.contains(p) || _renamedItemsRemote.contains(p);
    }
    /// Whether a local move away from the record at `p` waits for the server's word on its source.
    [[nodiscard]] bool isMoveSourceBeingChecked(const QString &p) const
    {
        return _moveSourcesBeingChecked.value(p) > 0;
    }
    /// Sources of local moves whose check with the server is under way, with how many moves wait.
    QHash<QString, int> _moveSourcesBeingChecked;
    /// A folder removed on one side whose walk, already done, brought it back for what the other
    /// side changed in it: what was found below it is settled at its old place.
    [[nodiscard]] bool isBroughtBack(const QString &path) const
    {
        const SyncFileItemPtr item = _deletedItem.value(path);
        return item && item->isDirectory() && item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
            && !item->_isRestoration;
    }
    /// Where `original` lies after the directory moves found so far on the side of `direction`
    /// (the server's for Down, the local one otherwise).
    [[nodiscard]] QString adjustRenamedPath(const QString &original, SyncFileItem::Direction direction) const;

    /// Cancels the planned removal of `originalPath`; (found, ETag of the cancelled item).
    std::pair<bool, QByteArray> findAndCancelDeletedJob(const QString &originalPath);
    /// Cancels what was planned for the removal of the contents of `originalPath`, found to be moved.
    void cancelRemovalsBelow(const QString &originalPath);

    /// Postpones the job of a directory that is to be removed until the main tree is done.
    void enqueueDirectoryToDelete(const QString &path, ProcessDirectoryJob *directoryJob);
    /// Carries what a postponed removed directory settled on to the folders above it, which were
    /// settled first: a directory that comes back brings back its removed parents (and keeps a
    /// parent that was replaced by a file), one kept for a local-only child keeps them as well.
    void restoreRemovedParents(const SyncFileItemPtr &item);
    void keepEtagsAbove(const QString &path);
    /// A folder one side replaced by a file stays a folder when the other side changed something
    /// below it: the file becomes the conflict.
    static void keepFolderReplacedByFile(SyncFileItem &item);

    void markPermanentDeletionRequests();

    /// Asynchronous: `completionCallback(true)` when the folder reaches the big-folder limit.
    void checkFolderSizeLimit(const QString &path, const std::function<void(bool)> &completionCallback);

public Q_SLOTS:
    /// Starts more directory jobs while fewer listings than allowed are in flight.
    void scheduleMoreJobs();
    void slotItemDiscovered(const TLN::SyncFileItemPtr &item);

Q_SIGNALS:
    void fatalError(const QString &errorString, TLN::ErrorCategory errorCategory);
    void itemDiscovered(const TLN::SyncFileItemPtr &item);
    void finished();
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void silentlyExcluded(const QString &folderPath);
    void addErrorToGui(TLN::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        TLN::ErrorCategory category);
    void remnantReadOnlyFolderDiscovered(const TLN::SyncFileItemPtr &item);

private:
    void rootJobFinished(ProcessDirectoryJob *job);
    [[nodiscard]] bool isInSelectiveSyncWhiteList(const QString &path) const;
    /// The setting, read once a run: every known folder of the run asks for it.
    [[nodiscard]] bool notifyExistingFoldersOverLimit();

    std::optional<bool> _notifyExistingFoldersOverLimit;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::RemoteInfo)
Q_DECLARE_METATYPE(TLN::LocalInfo)
