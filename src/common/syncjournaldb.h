#pragma once

#include "filemovewatch.h"
#include "journalownerlock.h"
#include "lowsynclib.h"
#include "pinstate.h"
#include "preparedsqlquerymanager.h"
#include "result.h"
#include "sqldatabase.h"
#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <utility>

namespace TLN {

/// The SQLite journal of one sync folder: what the last sync saw, failed items, interrupted
/// transfers, selective-sync lists, conflicts, pin states and small folder values.
///
/// Every public operation holds one recursive mutex for its whole run, so discovery's worker
/// threads and the main thread may share one journal. The file is opened on first use; after a
/// failed statement the connection is closed and the next operation opens it again.
class TLN_LOWSYNC_EXPORT SyncJournalDb : public QObject
{
    Q_OBJECT
public:
    explicit SyncJournalDb(const QString &dbFilePath, QObject *parent = nullptr);
    ~SyncJournalDb() override;

    /// Lets this many checkConnect() calls pass and makes the next one fail; -1 disables it.
    /// For tests of the failure paths.
    int _failureInjectionCounter = -1;

    /// The journal's file name for a folder (not a path); it does not depend on the local path.
    static QString makeDbName(
        const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user);
    /// Moves a journal of the old name in `localPath` (which ends with a separator) to
    /// `absoluteJournalPath`; true when there was nothing to do or the move succeeded.
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);
    static qint64 getPHash(const QByteArray &file);

    QString databaseFilePath() const;
    bool exists();
    bool open();
    /// Opens an existing journal on a pool thread while the caller does other work (a program
    /// asking the server for its state first): the consistency check of a large journal then costs
    /// the caller nothing. Every operation waits for the open, which runs as open() would, so a
    /// broken file is found before anything is written. Does nothing when there is no file yet.
    void openAhead();
    bool isOpen();
    void close();
    /// The program that held the journal when it last failed to open for that reason; empty
    /// after an open that succeeded. The journal belongs to one program at a time: while another
    /// one holds it, every open fails at once instead of waiting for the database's lock.
    std::optional<JournalOwnerLock::Holder> heldByAnotherProgram();

    /// Writes a consistent copy of the journal to `targetPath` (a new SQLite file without a
    /// write-ahead log) through SQLite's online backup, with all that was committed. Works while
    /// the journal is open and in use: the copy is made through the journal's own connection.
    bool backupTo(const QString &targetPath, QString *error);

    void commit(const QString &context, bool startTrans = true);
    void commitIfNeededAndStartNewTransaction(const QString &context);
    void walCheckpoint();

    // File records -------------------------------------------------------------------------
    using RowCallback = std::function<void(const SyncJournalFileRecord &)>;

    Result<void, QString> setFileRecord(const SyncJournalFileRecord &record);
    /// False only when the database did not answer; a missing row leaves `rec` invalid.
    bool getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec);
    bool getFileRecord(const QString &filename, SyncJournalFileRecord *rec);
    bool getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec);
    bool getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec);
    bool getFileRecordsByFileId(const QByteArray &fileId, const RowCallback &rowCallback);
    /// Every row strictly below `path` (every row for the empty path), each folder before its content.
    bool getFilesBelowPath(const QByteArray &path, const RowCallback &rowCallback);
    /// The direct children of a folder (the top level for the empty path). The callback may keep
    /// what it is handed (move from it): each row gets a record of its own.
    using KeptRowCallback = std::function<void(SyncJournalFileRecord &)>;
    enum class ListOrder { ByPath, Any };
    bool listFilesInPath(const QByteArray &path, const KeptRowCallback &rowCallback);
    /// The same rows, each decoded straight into the record `place` names for the row's path
    /// (a null record skips the row). Spares a record and its move for each row.
    using RowPlaceCallback = std::function<SyncJournalFileRecord *(QByteArrayView path)>;
    bool listFilesInPathInto(
        const QByteArray &path, const RowPlaceCallback &place, ListOrder order = ListOrder::ByPath);
    /// The same rows in any order, each record holding only what tells whether the file is still
    /// the one recorded: path, inode, modification time, type, size and encryption marks. The rest
    /// of such a record is read with getFileRecord() where it is needed.
    bool listFileIdentitiesInPathInto(const QByteArray &path, const RowPlaceCallback &place);
    /// Changes since the journal was first opened: equal stamps mean nothing was written in between, so
    /// rows read earlier are still what the journal holds. Zero while the journal is closed (never equal).
    [[nodiscard]] quint64 changeStamp();
    bool listAllE2eeFoldersWithEncryptionStatusLessThan(int status, const RowCallback &rowCallback);
    bool getRootE2eFolderRecord(const QString &remoteFolderPath, SyncJournalFileRecord *rec);
    bool findEncryptedAncestorForRecord(const QString &filename, SyncJournalFileRecord *rec);
    bool deleteFileRecord(const QString &filename, bool recursively = false);
    /// Moves every record below the folder `from` to the same place below `to` in one statement:
    /// path, path hash, path length and a mangled name that lies below `from` change; a record
    /// already standing at a new path is replaced. The records of the two folders themselves are
    /// left alone. False when the database did not answer.
    bool renameFileRecordsBelow(const QByteArray &from, const QByteArray &to);
    bool updateFileRecordChecksum(
        const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType);
    bool updateLocalMetadata(
        const QString &filename, qint64 modtime, qint64 size, quint64 inode, const SyncJournalFileLockInfo &lockInfo);
    QByteArray getChecksumType(int checksumTypeId);
    void clearFileTable();

    // Error blacklist ----------------------------------------------------------------------
    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    void setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &record);
    int errorBlackListEntryCount();
    bool deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);
    int wipeErrorBlacklist();
    void wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category);
    void wipeErrorBlacklistEntry(const QString &file);

    // Transfer state -----------------------------------------------------------------------
    struct DownloadInfo
    {
        QString _tmpfile;
        QByteArray _etag;
        int _errorCount = 0;
        bool _valid = false;
        friend bool operator==(const DownloadInfo &, const DownloadInfo &) = default;
    };
    struct UploadInfo
    {
        int _chunk = 0;
        uint _transferid = 0;
        qint64 _size = 0;
        qint64 _modtime = 0;
        int _errorCount = 0;
        bool _valid = false;
        QByteArray _contentChecksum;
        /// Bytes at the start of the file that the transfer's chunks hold or may hold, and their
        /// checksum header: a later run reuses those chunks only when the same bytes of the local
        /// file have that checksum. 0 and empty when the transfer records none.
        qint64 _sentSize = 0;
        QByteArray _sentChecksum;
        friend bool operator==(const UploadInfo &, const UploadInfo &) = default;
    };
    struct PollInfo
    {
        QString _file;
        /// Empty: there is no poll job for the file.
        QString _url;
        qint64 _modtime = 0;
        qint64 _fileSize = 0;
    };

    DownloadInfo getDownloadInfo(const QString &file);
    void setDownloadInfo(const QString &file, const DownloadInfo &info);
    /// Deletes the rows whose path is not in `keep` and returns them; the caller removes their
    /// temporary files.
    QList<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    /// The same with the rows to keep chosen by `keep(path)`, asked once per row only: a caller
    /// with many candidate paths and usually no rows needs no set of them.
    QList<DownloadInfo> getAndDeleteDownloadInfosNotKept(const std::function<bool(const QString &)> &keep);
    int downloadInfoCount();
    UploadInfo getUploadInfo(const QString &file);
    void setUploadInfo(const QString &file, const UploadInfo &info);
    QList<uint> deleteStaleUploadInfos(const QSet<QString> &keep);
    /// The same with the rows to keep chosen by `keep(path)`, asked once per row only.
    QList<uint> deleteUploadInfosNotKept(const std::function<bool(const QString &)> &keep);
    QList<PollInfo> getPollInfos();
    void setPollInfo(const PollInfo &info);
    void markVirtualFileForDownloadRecursively(const QByteArray &path);

    // Selective sync, conflicts and folder values ------------------------------------------
    enum SelectiveSyncListType {
        SelectiveSyncBlackList = 1,
        SelectiveSyncWhiteList = 2,
        SelectiveSyncUndecidedList = 3,
        SelectiveSyncE2eFoldersToRemoveFromBlacklist = 4,
    };

    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    /// Replaces the whole list of that type, or leaves the stored one untouched on failure.
    void setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);
    /// `list` sorted, entries ending with "/": true when `path` is an entry or lies below one.
    static bool findPathInSelectiveSyncList(const QStringList &list, const QString &path);

    ConflictRecord conflictRecord(const QByteArray &path);
    void setConflictRecord(const ConflictRecord &record);
    void deleteConflictRecord(const QByteArray &path);
    QByteArrayList conflictRecordPaths();
    QByteArray conflictFileBaseName(const QByteArray &conflictName);

    ConflictRecord caseConflictRecordByBasePath(const QString &baseNamePath);
    ConflictRecord caseConflictRecordByPath(const QString &path);
    QByteArrayList caseClashConflictRecordPaths();

    QByteArray dataFingerprint();
    void setDataFingerprint(const QByteArray &dataFingerprint);

    void keyValueStoreSet(const QString &key, QVariant value);
    qint64 keyValueStoreGetInt(const QString &key, qint64 defaultValue);
    void keyValueStoreDelete(const QString &key);

    QByteArray e2EeLockedFolder(const QByteArray &folderId);
    QList<QPair<QByteArray, QByteArray>> e2EeLockedFolders();
    void setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken);
    void deleteE2EeLockedFolder(const QByteArray &folderId);

    /// A file of an encrypted folder that a change under the folder's lock concerns, as long as
    /// no unlock has kept the document written for that change.
    struct E2eePendingName
    {
        /// The folder as the server has it (encrypted names), relative to the sync folder's root.
        QString folder;
        QString encryptedName;
        /// The file's local path, relative to the sync folder.
        QString path;
        friend bool operator==(const E2eePendingName &, const E2eePendingName &) = default;
    };

    /// A name under which a file may have been sent into an encrypted folder that no stored
    /// document of the folder names yet: written before the file is sent, removed once the
    /// folder's unlock has kept the document that names it. One that outlives its run marks a
    /// file the server may hold unnamed (a lifted lock took back its entry).
    using E2eePendingUpload = E2eePendingName;
    void setE2eePendingUpload(const E2eePendingUpload &upload);
    QList<E2eePendingUpload> e2eePendingUploads();
    /// Whether `encryptedName` in `folder` is one of them: one look-up of its key.
    bool hasE2eePendingUpload(const QString &folder, const QString &encryptedName);
    void deleteE2eePendingUpload(const QString &folder, const QString &encryptedName);

    /// A file deleted from an encrypted folder under the folder's lock: written before the
    /// delete is sent, removed once the folder's unlock has kept the document without its entry.
    /// One that outlives its run marks an entry a lifted lock may have brought back for a file
    /// the server no longer holds.
    using E2eePendingDelete = E2eePendingName;
    void setE2eePendingDelete(const E2eePendingDelete &deletion);
    QList<E2eePendingDelete> e2eePendingDeletes();
    void deleteE2eePendingDelete(const QString &folder, const QString &encryptedName);

    // Pin states ---------------------------------------------------------------------------
    /// Reads and writes the pin states kept in the journal; a cheap value bound to its journal.
    class TLN_LOWSYNC_EXPORT PinStateInterface
    {
    public:
        PinStateInterface(const PinStateInterface &) = default;
        PinStateInterface &operator=(const PinStateInterface &) = default;

        /// The state stored for exactly this path; `Inherited` when none is; empty on a failure.
        Optional<PinState> rawForPath(const QByteArray &path);
        /// The nearest explicit state at or above the path; never `Inherited`.
        Optional<PinState> effectiveForPath(const QByteArray &path);
        /// The effective state when everything below agrees with it, else `Inherited`.
        Optional<PinState> effectiveForPathRecursive(const QByteArray &path);
        void setForPath(const QByteArray &path, PinState state);
        void wipeForPathAndBelow(const QByteArray &path);
        Optional<QList<std::pair<QByteArray, PinState>>> rawList();

    private:
        explicit PinStateInterface(SyncJournalDb *db)
            : _db(db)
        { }
        SyncJournalDb *_db;
        friend class SyncJournalDb;
    };
    PinStateInterface internalPinStates();

    struct HasHydratedDehydrated
    {
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };
    Optional<HasHydratedDehydrated> hasHydratedOrDehydratedFiles(const QByteArray &path);
    void deleteStaleFlagsEntries();

    // Remote re-discovery ------------------------------------------------------------------
    /// Marks the folder and the folders above it for re-reading from the server, and keeps
    /// their etags from being stored until clearEtagStorageFilter().
    void schedulePathForRemoteDiscovery(const QByteArray &fileName);
    void schedulePathForRemoteDiscovery(const QString &fileName);
    void forceRemoteDiscoveryNextSync();
    /// Forgets file ids and inodes at and below `path`, so that nothing there counts as a move.
    void avoidRenamesOnNextSync(const QByteArray &path);
    void avoidRenamesOnNextSync(const QString &path);
    void clearEtagStorageFilter();

    /// The case-clash copies below a moved folder, and the names they stand for, follow it.
    void moveCaseConflictRecordsBelow(const QByteArray &from, const QByteArray &to);

public Q_SLOTS:
    void setCaseConflictRecord(const TLN::ConflictRecord &record);
    void deleteCaseClashConflictByPathRecord(const QString &path);

private:
    bool checkConnect();
    /// Before a close: syncs a small write-ahead log and leaves it for the next open.
    void leaveSmallLogForNextOpen();
    bool sqlFail(const QString &log, const SqlQuery &query);
    void startTransaction();
    void commitTransaction();
    void commitInternal(const QString &context, bool startTrans = true);
    int getFileRecordCount();
    void forceRemoteDiscoveryNextSyncLocked();
    int mapChecksumType(const QByteArray &checksumType);
    /// A record from a row of a statement made with the record columns of the file table.
    void fillFileRecordFromGetQuery(SyncJournalFileRecord &rec, SqlQuery &query);
    /// The pending names kept in the key/value store under `prefix`, in key order.
    QList<E2eePendingName> e2eePendingNames(const QString &prefix);
    static void fillFileIdentity(SyncJournalFileRecord &rec, SqlQuery &query);
    const QByteArray &checksumTypeName(int checksumTypeId);
    bool updateDatabaseStructure();
    bool updateMetadataTableStructure();
    bool updateErrorBlacklistTableStructure();
    QList<QByteArray> tableColumns(const QByteArray &table);
    bool createTables();
    bool updateVersionRow(bool *forceRemoteDiscovery);
    bool prepareStartupQueries();
    bool listRecords(PreparedSqlQuery &query, const RowCallback &rowCallback);
    /// Runs `row` for each direct child of `path`, with the row's path, the journal locked.
    enum class ChildColumns { Record, Identity };
    bool listChildRows(const QByteArray &path, ListOrder order, ChildColumns columns,
        const std::function<void(SqlQuery &, QByteArrayView)> &row);
    ConflictRecord caseConflictRecord(PreparedSqlQueryManager::Key key, const QByteArray &sql, const QString &value);
    void storeConflictRecord(PreparedSqlQueryManager::Key key, const QByteArray &sql, const ConflictRecord &record);
    /// Whether `table` holds a row; true when that cannot be told.
    bool hasRows(const QByteArray &table);
    /// Runs a cached statement with one parameter that yields no rows.
    void runCachedStatement(PreparedSqlQueryManager::Key key, const QByteArray &sql, const QVariant &value);

    SqlDatabase _database;
    /// Held from each open to its close.
    JournalOwnerLock _ownerLock;
    std::optional<JournalOwnerLock::Holder> _otherHolder;
    /// Spares the look at the journal's path on every use while nothing moved or removed it.
    FileMoveWatch _fileMoveWatch;
    QString _databaseFilePath;
    QRecursiveMutex _mutex;
    QFuture<void> _openAhead;
    QMap<QByteArray, int> _checksumTypeCache;
    QHash<int, QByteArray> _checksumTypeNames;
    int _transaction = 0;
    bool _metadataTableEmpty = false;
    /// No conflict recorded since the journal was opened: every upload asks for its conflict
    /// record, and the answer is then known without a query.
    bool _conflictsTableEmpty = false;
    /// Opens of the database, so that a reopened connection's change count never matches an old stamp.
    quint64 _opens = 0;
    QList<QByteArray> _etagStorageFilter;
    QByteArray _journalMode;
    PreparedSqlQueryManager _queryManager;
};

/// "WAL", or "DELETE" on file systems that cannot share memory maps (FAT and its kin).
TLN_LOWSYNC_EXPORT QByteArray defaultJournalMode(const QString &dbPath);

} // namespace TLN
