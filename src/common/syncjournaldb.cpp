/*
 * Keeps the state of a synced folder in an SQLite database: file records, transfer progress, the
 * error blacklist, conflicts, pin states and small key/value entries. Operations take the mutex
 * and call checkConnect(), which opens the file on first use, creates or upgrades the tables and
 * prepares a few statements; then they run a cached or a one-off query. They call each other with
 * the mutex held, so it has to be recursive. Writes join the running transaction if there is one
 * and otherwise commit singly. File records are keyed by a 64-bit hash of their path. The
 * table-empty flags, checksum type maps and etag filter mirror or override table contents, so
 * opening and closing reset them.
 */
#include "syncjournaldb.h"
#include "loggablepath.h"

#include "asserts.h"
#include "checksums.h"
#include "filesystembase.h"
#include "utility.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>

namespace TLN {

// The default threshold is info, so the qCDebug lines that report failed table operations stay
// silent unless logging rules enable them.
Q_LOGGING_CATEGORY(lcDb, "corvath.sync.database", QtInfoMsg)

namespace {

// The client version written into the version row.
constexpr int versionMajor = 3;
constexpr int versionMinor = 16;
constexpr int versionPatch = 5;
// Stored in the custom column only. updateVersionRow() compares major, minor and patch, so a
// change of the build number alone rewrites nothing.
constexpr quint64 versionBuild = 0;

// Takes the place of a folder's real etag so that the folder is read from the server again. The
// UPDATE statements further down spell the same text out as a literal, so both have to change
// together.
const QByteArray invalidEtag = QByteArrayLiteral("_invalid_");

// The column order is a contract with fillFileRecordFromGetQuery(), which reads positions 0 to 25;
// a new column has to be added in both places. The LEFT JOIN keeps rows without a checksum type:
// their type name is NULL, and so is the whole "type:checksum" text. The path stays first because
// listChildRows() looks at column 0 before it fills a record.
const char fileRecordQuery[]
    = "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,  ignoredChildrenRemote, "
      "contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted, "
      "e2eCertificateFingerprint,   lock, lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, "
      "lockTime, lockTimeout, lockToken, isShared, lastShareStateFetchedTimestmap,   sharedByMe, isLivePhoto, "
      "livePhotoFile FROM metadata  LEFT JOIN checksumtype as contentchecksumtype ON "
      "metadata.contentChecksumTypeId == contentchecksumtype.id";

// The columns fillFileIdentity() reads, in its order; the first is the path, as in every row query.
const QByteArray fileIdentityQuery
    = QByteArrayLiteral("SELECT path, inode, modtime, type, filesize, e2eMangledName, isE2eEncrypted FROM metadata"
                        " WHERE parent_hash(path) = ?1");

// The condition has to begin with a space, since the select ends in "contentchecksumtype.id" and a
// WHERE glued to it would become part of that name. The condition is pasted in as SQL, so values
// belong in bound parameters.
QByteArray withFileRecordQuery(const char *condition)
{
    return QByteArray(fileRecordQuery) + condition;
}

// The path hash is Bob Jenkins' 64-bit hash (lookup8) with level 0. It keys every stored row,
// so it must never change.
// clang-format off
inline void mix64(quint64 &a, quint64 &b, quint64 &c)
{
    // Each statement group subtracts the two other words from one word and then xors it with a
    // shifted neighbour, so each group can be undone and different inputs give different outputs.
    // The groups build on each other and the arithmetic wraps at 64 bits. Order and shift widths
    // are therefore part of the stored format: one changed number would make existing rows
    // unfindable by their path.
    a -= b; a -= c; a ^= (c >> 43);
    b -= c; b -= a; b ^= (a << 9);
    c -= a; c -= b; c ^= (b >> 8);
    a -= b; a -= c; a ^= (c >> 38);
    b -= c; b -= a; b ^= (a << 23);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 35);
    b -= c; b -= a; b ^= (a << 49);
    c -= a; c -= b; c ^= (b >> 11);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 18);
    c -= a; c -= b; c ^= (b >> 22);
}
// clang-format on

inline quint64 readLittleEndian64(const unsigned char *k)
{
    // Puts the bytes together one by one instead of copying eight of them, so the value depends
    // neither on the machine's byte order nor on the alignment of the text. The bytes 01 02
    // followed by six zeros give 0x0201, which is 513.
    quint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | k[i];
    return v;
}

// Consumes the text in blocks of 24 bytes, eight for each of the three words, then adds the up to
// 23 remaining bytes and mixes once more. The level seeds two of the words; pathHash() passes 0,
// and another level would give another key for the same path.
quint64 jenkinsHash64(const unsigned char *k, quint64 length, quint64 level)
{
    quint64 a = level;
    quint64 b = level;
    quint64 c = 0x9e3779b97f4a7c13ULL; // the golden ratio
    quint64 len = length;

    // A path of 50 bytes goes through this loop twice and leaves 2 bytes for the tail; one of 20
    // bytes skips it.
    while (len >= 24) {
        a += readLittleEndian64(k);
        b += readLittleEndian64(k + 8);
        c += readLittleEndian64(k + 16);
        mix64(a, b, c);
        k += 24;
        len -= 24;
    }

    // This is the full length, not the rest in len, so texts whose tails differ just by trailing
    // zero bytes still end in different states. With a tail of 20 bytes the loop below adds bytes
    // 16 to 19 to c at the shifts 8, 16, 24 and 32.
    c += length;
    // The lowest byte of c is taken by the length, so c's tail bytes start one byte up.
    for (quint64 i = len; i > 16; --i)
        c += quint64(k[i - 1]) << (8 * (i - 16));
    // Tail bytes 8 to 15 fill b from its lowest byte up: byte 8 is added unshifted and byte 15
    // shifted by 56. The loop does nothing when 8 bytes or fewer are left.
    for (quint64 i = std::min<quint64>(len, 16); i > 8; --i)
        b += quint64(k[i - 1]) << (8 * (i - 9));
    // Tail bytes 0 to 7 fill a in the same way. A tail of 2 bytes adds the first one unshifted and
    // the second shifted by 8.
    for (quint64 i = std::min<quint64>(len, 8); i > 0; --i)
        a += quint64(k[i - 1]) << (8 * (i - 1));
    // Runs for an empty tail as well, so the empty path, which stands for the root folder, has a
    // regular hash of its own.
    mix64(a, b, c);
    return c;
}

// SQLite integers are signed, so the unsigned hash is stored with the same 64 bits and about half
// of the keys come out negative. Keys are just compared for equality, which makes their order
// meaningless.
qint64 pathHash(const char *data, qsizetype size)
{
    return static_cast<qint64>(jenkinsHash64(reinterpret_cast<const unsigned char *>(data), quint64(size), 0));
}

// SQL function parent_hash(path): the hash of the text before the last slash. "A/B/c" gives the
// hash of "A/B", the same number getPHash("A/B") yields, and "c" gives the hash of the empty text.
// That lets listChildRows() find the children of a folder by one number. The metadata_parent index
// stores these results, so the function has to keep giving the same answer for the same text.
void parentHashSqlFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    if (!text) {
        // Every writer stores a path; NULL only has to be harmless.
        sqlite3_result_int64(ctx, pathHash("", 0));
        // Returning here matters, because strrchr() below must not be handed a null pointer.
        return;
    }
    // Searching bytes is enough for UTF-8, where the byte of "/" does not occur inside a longer
    // character. Without a slash the length is 0 and the row counts as a child of the root.
    const char *end = std::strrchr(text, '/');
    sqlite3_result_int64(ctx, pathHash(text, end ? end - text : 0));
}

// The same hash as getPHash, for statements that compute new paths inside the database.
void pathHashSqlFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    // The text is fetched before its size on purpose: sqlite3_value_text() may convert the value,
    // and sqlite3_value_bytes() then counts the bytes of the converted text. NULL hashes like the
    // empty path.
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    sqlite3_result_int64(ctx, pathHash(text ? text : "", text ? sqlite3_value_bytes(argv[0]) : 0));
}

/// Pages of write-ahead log after which a commit folds the log back into the database.
constexpr int JournalCheckpointPages = 4000;
/// Bytes of write-ahead log kept on the disk once it was folded back.
constexpr int JournalLogBytesKept = 4 * 1024 * 1024;
/// Bytes of write-ahead log up to which a close leaves the log for the next open, synced, rather
/// than folding it into the database: the next open reads it back whole, a few ms for 4 MiB.
/// A run that renames a folder of 10,000 files logs about 2.3 MB; folding that at the close also
/// writes those pages into the database, syncs it and removes the log, and the next run's first
/// commit then syncs a new log's header and its folder. As much as a fold keeps on the disk
/// anyway is left instead.
constexpr qint64 JournalLogLeftOnClose = JournalLogBytesKept;
/// KiB of page cache of the journal's connection.
constexpr int JournalCacheKiB = 512;
/// KiB of page cache while the records below a moved folder are rewritten: a folder of 10,000
/// files touches about 2 MiB of pages; a larger one lets the rest go to the log as before.
constexpr int JournalRewriteCacheKiB = 16 * 1024;

/// Pragma values taken from the environment are spliced into SQL, so only values SQLite
/// knows for that pragma are accepted.
QByteArray checkedPragmaValue(
    const char *variable, const QByteArray &value, const QList<QByteArray> &allowed, const QByteArray &fallback)
{
    // An unset and an empty variable look the same here, and both give the fallback without a
    // warning.
    if (value.isEmpty())
        return fallback;
    // The comparison ignores case, but the value goes back as it was written: "wal" passes the
    // check as WAL and is returned as "wal".
    if (allowed.contains(value.toUpper()))
        return value;
    qCWarning(lcDb) << "Ignoring unsupported value" << value << "of" << variable << "- using" << fallback;
    return fallback;
}

// The static is filled on the first call, so a later change of the environment has no effect in
// this process. An empty result means that no usable mode was asked for, and the constructor then
// chooses one by file system.
QByteArray environmentJournalMode()
{
    static const QByteArray mode = checkedPragmaValue("PELLION_SQLITE_JOURNAL_MODE",
        qgetenv("PELLION_SQLITE_JOURNAL_MODE"), { "DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF" }, {});
    return mode;
}

// Exclusive locking unless the environment says otherwise: SQLite then keeps its file locks
// between transactions instead of taking and releasing them again. This is why backupTo() has to
// read an open journal through the journal's own connection.
QByteArray lockingMode()
{
    static const QByteArray mode = checkedPragmaValue("PELLION_SQLITE_LOCKING_MODE",
        qgetenv("PELLION_SQLITE_LOCKING_MODE"), { "NORMAL", "EXCLUSIVE" }, QByteArrayLiteral("EXCLUSIVE"));
    return mode;
}

QByteArray tempStore()
{
    static const QByteArray store = checkedPragmaValue("PELLION_SQLITE_TEMP_STORE",
        qgetenv("PELLION_SQLITE_TEMP_STORE"), { "0", "1", "2", "DEFAULT", "FILE", "MEMORY" }, {});
    return store;
}

/// Set on the pool thread while it opens a journal ahead of its first use.
thread_local bool openingAheadOnThisThread = false;

/// Table operations report a statement that cannot be prepared or run only as a debug line.
bool succeeded(bool ok, const SqlQuery &query)
{
    // Hands ok back unchanged, so a call can sit directly inside a condition, and the error text
    // is read on failure alone. Some setters call this just for the log line and ignore the
    // result.
    if (!ok)
        qCDebug(lcDb) << "database error:" << query.error();
    return ok;
}

// For a statement from the cache: its conversion to bool tells whether it could be prepared.
// Callers test this before they bind values.
bool succeeded(const PreparedSqlQuery &query)
{
    return succeeded(bool(query), *query);
}

// A missing file counts as success, so the migration can name the optional -wal and -shm files
// without looking first. False means that the file is still there.
bool removeIfExists(const QString &path, const char *what)
{
    if (!FileSystem::fileExists(path))
        return true;
    QString error;
    if (!FileSystem::remove(path, &error)) {
        qCWarning(lcDb) << "Database migration: Could not remove" << what << LoggablePath::of(path) << "due to"
                        << error;
        return false;
    }
    return true;
}

// With required set, the look at the disk is skipped, so a missing source turns into a failed
// rename that is logged and reported. Without it, a missing source is a success with nothing
// moved.
bool renameIfExists(const QString &from, const QString &to, bool required)
{
    if (!required && !FileSystem::fileExists(from))
        return true;
    QString error;
    if (!FileSystem::rename(from, to, &error)) {
        qCWarning(lcDb) << "Database migration: could not rename" << from << "to" << to << ":" << error;
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------

QByteArray defaultJournalMode(const QString &dbPath)
{
    // The match is case-sensitive and finds the letters anywhere in the name, so both "FAT32" and
    // "exFAT" get the DELETE mode. That mode works with a rollback journal and has no need for the
    // shared memory a write-ahead log relies on. checkConnect() picks the synchronous level from
    // the same choice.
    const QString fs = FileSystem::fileSystemNameForPath(dbPath);
    qCInfo(lcDb) << "Detected filesystem" << fs << "for" << dbPath;
    if (fs.contains(QLatin1String("FAT"))) {
        qCInfo(lcDb) << "Filesystem contains FAT - using DELETE journal mode";
        return QByteArrayLiteral("DELETE");
    }
    return QByteArrayLiteral("WAL");
}

// Opens nothing: the file is first touched by checkConnect() on the first use, or by openAhead().
SyncJournalDb::SyncJournalDb(const QString &dbFilePath, QObject *parent)
    : QObject(parent)
    , _ownerLock(dbFilePath)
    , _databaseFilePath(dbFilePath)
{
    // A mode from the environment wins over the file system's default. checkConnect() may still
    // switch this journal to DELETE later, when the shared memory of the log cannot be mapped.
    _journalMode = environmentJournalMode();
    if (_journalMode.isEmpty())
        _journalMode = defaultJournalMode(_databaseFilePath);
    _database.setCacheSizeKiB(JournalCacheKiB);
}

SyncJournalDb::~SyncJournalDb()
{
    // The task on the pool thread works on this object, so it must be over before the members go
    // away. Waiting first also means that isOpen() sees the result of that open.
    _openAhead.waitForFinished();
    if (isOpen())
        close();
}

// Derives the file name from the user, the server URL and the remote folder, so the same
// combination leads back to the same journal. A change in the format of the key or in the number
// of digest bytes would give existing folders a new name, and with it an empty journal.
QString SyncJournalDb::makeDbName(
    const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
    const QString key = QStringLiteral("%1@%2:%3").arg(user, remoteUrl.toString(), remotePath);
    // The digest serves as a short name. Its first 6 bytes make 12 hex digits, so the name has 6 +
    // 12 + 3 = 21 characters with ".sync_" and ".db".
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5);
    const QString name = QLatin1String(".sync_") + QString::fromLatin1(digest.left(6).toHex()) + QLatin1String(".db");

    // Warn early when the folder cannot hold the journal.
    const QString probePath = QDir(localPath).filePath(name);
    // The probe touches the disk only when no file of that name exists, so a present journal is
    // neither opened nor removed by it. The empty test file is deleted again. A failure is just
    // logged, and the name is returned all the same.
    QFile probe(probePath);
    if (!probe.exists()) {
        if (probe.open(QIODevice::ReadWrite)) {
            probe.close();
            probe.remove();
        } else {
            qCWarning(lcDb) << "Could not find a writable database path" << probe.fileName() << probe.errorString();
        }
    }
    return name;
}

// Moves a journal with the old file name over to the new one, and returns true as well when there
// is nothing to move. The old name is appended directly to localPath, which therefore has to end
// with a slash. Neither database may be open while this runs, since files are renamed and removed
// underneath it.
bool SyncJournalDb::maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath)
{
    const QString oldDbName = localPath + QLatin1String(".lowsync_journal.db");
    if (!FileSystem::fileExists(oldDbName))
        return true;

    // The old journal first moves to a staging name; the current journal is removed only once
    // the whole old journal sits there, and a failure puts everything back.
    const QString staging = absoluteJournalPath + QLatin1String(".migrating");
    // The main file comes first, and the loops depend on it: index 0 is the one file that must
    // exist, while the log and the shared memory may be missing.
    const std::array<const char *, 3> suffixes = { "", "-wal", "-shm" };
    for (const char *suffix : suffixes) {
        if (!removeIfExists(staging + QLatin1String(suffix), "stale db file"))
            return false;
    }
    // Puts back the first movedCount files. If moving "-shm" at index 2 fails, the main file and
    // "-wal" are moved back. Files that did not exist in the first place are skipped, because
    // nothing is required here.
    auto restoreOld = [&](int movedCount) {
        for (int i = 0; i < movedCount; ++i) {
            const QString suffix = QLatin1String(suffixes[i]);
            renameIfExists(staging + suffix, oldDbName + suffix, false);
        }
    };
    for (int i = 0; i < int(suffixes.size()); ++i) {
        const QString suffix = QLatin1String(suffixes[i]);
        // After a clean close the old journal has no -wal or -shm file: nothing to move then.
        if (!renameIfExists(oldDbName + suffix, staging + suffix, /*required=*/i == 0)) {
            restoreOld(i);
            return false;
        }
    }

    // The log and the shared memory have to go along with the main file: left behind, they would
    // lie beside a database they do not belong to. The old log, if there is one, takes the place
    // of the removed one right after this.
    if (!removeIfExists(absoluteJournalPath, "db file")
        || !removeIfExists(absoluteJournalPath + QLatin1String("-wal"), "db WAL file")
        || !removeIfExists(absoluteJournalPath + QLatin1String("-shm"), "db SHM file")) {
        restoreOld(int(suffixes.size()));
        return false;
    }
    for (int i = 0; i < int(suffixes.size()); ++i) {
        const QString suffix = QLatin1String(suffixes[i]);
        if (!renameIfExists(staging + suffix, absoluteJournalPath + suffix, i == 0)) {
            // The old journal stays complete under the staging name for the next attempt.
            return false;
        }
    }
    qCInfo(lcDb) << "Journal successfully migrated from" << oldDbName << "to" << absoluteJournalPath;
    return true;
}

// Hashes the exact bytes, without any clean-up. Paths are relative, in UTF-8 and without a slash
// at the end; "A/" would look for another row than "A".
qint64 SyncJournalDb::getPHash(const QByteArray &file)
{
    return pathHash(file.constData(), file.size());
}

QString SyncJournalDb::databaseFilePath() const
{
    return _databaseFilePath;
}

// Looks at the disk and leaves the connection alone, so it neither opens nor creates a journal.
bool SyncJournalDb::exists()
{
    QMutexLocker locker(&_mutex);
    return !_databaseFilePath.isEmpty() && QFile::exists(_databaseFilePath);
}

// Does what the first use of the journal would do by itself, and tells whether that worked.
bool SyncJournalDb::open()
{
    QMutexLocker locker(&_mutex);
    return checkConnect();
}

// Opens an existing journal on a pool thread so that its first user need not wait for the checks
// and upgrades. It runs once per object, because the future stays valid after the first start. A
// journal that does not exist yet is not created ahead of time.
void SyncJournalDb::openAhead()
{
    if (_openAhead.isValid() || !exists())
        return;
    _openAhead = QtConcurrent::run(QThreadPool::globalInstance(), [this] {
        openingAheadOnThisThread = true;
        if (!open())
            qCWarning(lcDb) << "Opening the journal ahead failed; it is tried again at its first use";
        // Pool threads are reused for other work. A flag left set would make a later close() on
        // this thread skip its wait.
        openingAheadOnThisThread = false;
    });
}

// Blocks while an open is under way on another thread, because checkConnect() runs with the mutex
// held for its whole length.
bool SyncJournalDb::isOpen()
{
    QMutexLocker locker(&_mutex);
    return _database.isOpen();
}

// Reports what the last attempt to open found and does not test the lock again. The value is
// cleared as soon as checkConnect() gets the lock.
std::optional<JournalOwnerLock::Holder> SyncJournalDb::heldByAnotherProgram()
{
    QMutexLocker locker(&_mutex);
    return _otherHolder;
}

void SyncJournalDb::close()
{
    // An open still running ahead would open the journal again after this close; the open's own
    // failure paths close too, and must not wait for themselves.
    if (!openingAheadOnThisThread)
        _openAhead.waitForFinished();
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Closing DB" << _databaseFilePath;
    // The order of the next steps matters: the commit has to come before the log is measured, and
    // the log can be synced only through a connection that is still open.
    commitTransaction();
    leaveSmallLogForNextOpen();
    _database.close();
    _fileMoveWatch.stop();
    _transaction = 0;
    // Folders scheduled for re-discovery keep their invalid etag in the table, where it was
    // written; what ends here is the replacement of etags in later writes.
    clearEtagStorageFilter();
    // False means "not known to be empty". getFileRecord() and its siblings look at this flag
    // before they connect, so a true left over from a closed journal would make them answer "no
    // record" without opening the file again.
    _metadataTableEmpty = false;
    _conflictsTableEmpty = false;
    // Released last, so that another program cannot get hold of the journal while this one still
    // commits, syncs or closes it.
    _ownerLock.unlock();
}

// Called by close() after the commit and before the connection goes. Whichever early return is
// taken, SQLite folds the log into the database on closing as usual; just the last line changes
// that.
void SyncJournalDb::leaveSmallLogForNextOpen()
{
    // Folding the log into the database at a close costs three syncs and the removal of the log,
    // which the next write makes and syncs anew: most of what a quiet run spends on its journal.
    // One sync of a small log makes every commit in it just as durable, and the next open (or a
    // process that finds the files after a kill) reads it back like any log; a large one is
    // folded in as before, so that no open has much to read.
    sqlite3 *db = _database.sqliteDb();
    // Other journal modes have no write-ahead log. The comparison ignores case because a mode from
    // the environment keeps the spelling it was given.
    if (!db || _journalMode.compare("WAL", Qt::CaseInsensitive) != 0)
        return;
    // A missing file has size 0 and leaves nothing to do. With the limit of 4 MiB, a log of 2.3 MB
    // stays for the next open, while one of 5 MiB is folded in.
    const qint64 logSize = QFileInfo(_databaseFilePath + QLatin1String("-wal")).size();
    if (logSize <= 0 || logSize > JournalLogLeftOnClose)
        return;
    // Asks SQLite for its own handle of the log file, since syncing has to go through the file
    // SQLite wrote to. Without pMethods the file is not open, and nothing could be called on it.
    sqlite3_file *log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods)
        return;
    // With synchronous=NORMAL the commits in the log were not synced one by one. If this sync
    // fails, the normal close with its own syncs is the way to keep them.
    if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
        qCWarning(lcDb) << "Cannot sync the journal's log; folding it into the database on closing";
        return;
    }
    // Set only after the sync succeeded. Set earlier, a failed sync would leave commits in a log
    // that a power cut could still lose.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Opening ---------------------------------------------------------------------------------------

bool SyncJournalDb::checkConnect()
{
    // Simulates a failure for tests. A negative counter switches it off; with 2, two calls pass,
    // the third returns false, and the counter then stands at -1, so later calls pass again.
    if (_failureInjectionCounter >= 0) {
        const int before = _failureInjectionCounter--;
        if (before == 0) {
            qCInfo(lcDb) << "Error Simulated";
            return false;
        }
    }

    // The usual case for every operation after the first: the connection is there and nothing has
    // touched the file, so the call returns without any access to the disk.
    if (_database.isOpen()) {
        // The path is looked up only when something may have moved or removed the file: this
        // runs for every query, several times for every file a sync handles.
        if (!_fileMoveWatch.mayHaveMoved() || QFile::exists(_databaseFilePath))
            return true;
        qCWarning(lcDb) << "Database open, but file" << _databaseFilePath << "does not exist";
        // The call that notices the loss fails. The next one finds no connection and goes through
        // the full opening below, which creates the missing file.
        close();
        return false;
    }

    if (_databaseFilePath.isEmpty()) {
        qCWarning(lcDb) << "Database filename" << _databaseFilePath << "is empty";
        return false;
    }

    // Taken before the file is opened, because opening may replace a corrupt database and asks for
    // exclusive locking. Doing either to a journal that another program is using would pull the
    // file out from under it.
    if (!_ownerLock.tryLock()) {
        const JournalOwnerLock::Holder holder = _ownerLock.holder();
        // Said once per holder: every use of the journal comes here while it is held.
        if (!_otherHolder || _otherHolder->processId != holder.processId)
            qCWarning(lcDb) << "The journal" << _databaseFilePath << "is in use by" << holder.description();
        _otherHolder = holder;
        return false;
    }
    // Got the lock, so heldByAnotherProgram() has nobody to report any more, and a later holder is
    // logged anew.
    _otherHolder.reset();

    if (!_database.openOrCreateReadWrite(_databaseFilePath)) {
        qCWarning(lcDb) << "Error opening the db:" << _database.error();
        _ownerLock.unlock();
        return false;
    }
    // Forms the upper part of changeStamp(), which keeps the stamps of two connections apart.
    ++_opens;
    // The type ids belong to this database file: another one (a journal made anew) has its own.
    _checksumTypeCache.clear();
    _checksumTypeNames.clear();

    // Watched before the look, so that nothing between the two goes unseen.
    _fileMoveWatch.watch(_databaseFilePath);
    if (!QFile::exists(_databaseFilePath)) {
        qCWarning(lcDb) << "Database file" << _databaseFilePath << "does not exist";
        return false;
    }

    {
        SqlQuery pragma1(_database);
        auto runPragma = [&](const QByteArray &sql, const char *context, const char *logPrefix) {
            pragma1.prepare(sql);
            if (!pragma1.exec())
                return sqlFail(QString::fromLatin1(context), pragma1);
            if (logPrefix) {
                pragma1.next();
                qCInfo(lcDb) << logPrefix << pragma1.stringValue(0);
            }
            return true;
        };
        if (!runPragma("SELECT sqlite_version();", "SELECT sqlite_version()", "sqlite3 version"))
            return false;
        // Set before the journal mode, because SQLite can do without the shared-memory file of a
        // log only if the exclusive mode is in place before the log is first used.
        if (!runPragma(
                "PRAGMA locking_mode=" + lockingMode() + ";", "Set PRAGMA locking_mode", "sqlite3 locking_mode="))
            return false;
        if (!runPragma("PRAGMA journal_mode=" + _journalMode + ";", "Set PRAGMA journal_mode", "sqlite3 journal_mode="))
            return false;
        const QByteArray tempStoreValue = tempStore();
        if (!tempStoreValue.isEmpty()) {
            if (!runPragma("PRAGMA temp_store = " + tempStoreValue + ";", "Set PRAGMA temp_store", nullptr))
                return false;
            qCInfo(lcDb) << "sqlite3 with temp_store =" << tempStoreValue;
        }
        // In WAL mode NORMAL syncs the log at checkpoints instead of at each commit: a power cut
        // may cost the latest commits, but the database stays consistent. With a rollback journal
        // that promise needs FULL, which syncs on every commit.
        const QByteArray synchronous
            = QString::fromUtf8(_journalMode).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0
            ? QByteArrayLiteral("NORMAL")
            : QByteArrayLiteral("FULL");
        if (!runPragma("PRAGMA synchronous = " + synchronous + ";", "Set PRAGMA synchronous", nullptr))
            return false;
        qCInfo(lcDb) << "sqlite3 synchronous=" << synchronous;
        // A sync of a big tree commits every few dozen files, each commit adding the pages it
        // touched to the write-ahead log; at sqlite's 1000 pages a run would copy the log back
        // and sync both files dozens of times, on the thread that waits for every reply. 4000
        // pages (16 MiB of log at most) leave a few of those. Commits stay as durable as before:
        // this only says how often the log is folded into the database.
        if (!runPragma("PRAGMA wal_autocheckpoint = " + QByteArray::number(JournalCheckpointPages) + ";",
                "Set PRAGMA wal_autocheckpoint", nullptr))
            return false;
        // A client that keeps the journal open all day need not keep the largest log of its
        // runs on the disk: once folded back, the log is cut to the size sqlite's default leaves.
        if (!runPragma("PRAGMA journal_size_limit = " + QByteArray::number(JournalLogBytesKept) + ";",
                "Set PRAGMA journal_size_limit", nullptr))
            return false;
        // SQLite's LIKE would otherwise treat "a" and "A" as equal for ASCII letters, which is
        // wrong for paths.
        if (!runPragma("PRAGMA case_sensitive_like = ON;", "Set PRAGMA case_sensitivity", nullptr))
            return false;
        // 512 KiB of pages instead of sqlite's 2 MiB: the client reads and writes the journal in
        // short bursts that the system's file cache serves as well, and a sync of a big tree
        // reaches its memory peak while the journal takes the first records of the run.
        if (!runPragma("PRAGMA cache_size = -" + QByteArray::number(JournalCacheKiB) + ";", "Set PRAGMA cache_size",
                nullptr))
            return false;
    }

    // SQL functions belong to the connection, so they are registered again on every open. It has
    // to happen before the tables are touched: the metadata_parent index is built with
    // parent_hash(), and SQLite calls the function for each row written to the table. An index
    // expression accepts functions marked deterministic and no others.
    sqlite3_create_function(_database.sqliteDb(), "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        &parentHashSqlFunction, nullptr, nullptr);
    sqlite3_create_function(_database.sqliteDb(), "path_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        &pathHashSqlFunction, nullptr, nullptr);

    // Table creation, the version row and the invalidated etags share this transaction, so an
    // interrupted open leaves either the old state or the complete new one.
    startTransaction();

    {
        SqlQuery createQuery(_database);
        // Creates the table with its oldest ten columns. The others are added by
        // updateMetadataTableStructure(), for a new database just as for an old one, so there is a
        // single path that leads to the current layout.
        createQuery.prepare(
            "CREATE TABLE IF NOT EXISTS metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,"
            "uid INTEGER,gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),PRIMARY "
            "KEY(phash));");
        if (!createQuery.exec()) {
            // The first write is where a file system that cannot map the shared memory of a log
            // shows itself. The extended error code tells this case from other I/O errors, which
            // end the open.
            if (_journalMode != "DELETE" && createQuery.errorId() == SQLITE_IOERR
                && sqlite3_extended_errcode(_database.sqliteDb()) == SQLITE_IOERR_SHMMAP) {
                qCWarning(lcDb) << "IO error SHMMAP on table creation, attempting with DELETE journal mode";
                // The new mode stays for the life of this object. It also ends the recursion: in
                // the second call the mode already is DELETE, so the branch cannot be entered
                // again and another failure is reported.
                _journalMode = "DELETE";
                commitTransaction();
                _database.close();
                _transaction = 0;
                return checkConnect();
            }
            return sqlFail(QStringLiteral("Create table metadata"), createQuery);
        }
    }
    if (!createTables())
        return false;

    bool forceRemoteDiscovery = false;
    // Compares the stored client version with the current one, and tells through the flag whether
    // the folders have to be read from the server again.
    if (!updateVersionRow(&forceRemoteDiscovery))
        return false;
    // Invalidated in the same transaction as the new version row: once the row says "current",
    // nothing would ask for the re-read again if a later step of the open failed.
    if (forceRemoteDiscovery) {
        forceRemoteDiscoveryNextSyncLocked();
        // The call above returns nothing. Its failure path closes the connection, which makes a
        // closed database the sign that it went wrong.
        if (!_database.isOpen())
            return false;
    }

    // Makes the tables and the version row permanent before the upgrade steps start, which commit
    // one column at a time.
    commitInternal(QStringLiteral("checkConnect"));

    // A failed upgrade is kept in rc and becomes the result of the open at the end.
    const bool rc = updateDatabaseStructure();
    if (!rc)
        qCWarning(lcDb) << "Failed to update the database structure!";

    // Must follow the upgrade: the blacklist statement names columns such as lastTryTime that the
    // upgrade may just have added, and it could not be prepared without them.
    if (!prepareStartupQueries())
        return false;

    // Ends the transaction without a new one. After an open, writes commit singly until
    // commitIfNeededAndStartNewTransaction() or another call that starts a transaction begins to
    // bundle them.
    commitInternal(QStringLiteral("checkConnect End"), false);

    // A failed count is -1 and not 0, so an unreadable table counts as filled and look-ups still
    // ask it. While the flag is true, the first run over a new folder answers its look-ups without
    // any SQL.
    _metadataTableEmpty = getFileRecordCount() == 0;
    _conflictsTableEmpty = !hasRows("conflicts");

    FileSystem::setFileHidden(_databaseFilePath, true);
    for (const char *suffix : { "-wal", "-shm", "-journal" })
        FileSystem::setFileHidden(_databaseFilePath + QLatin1String(suffix), true);

    return rc;
}

// Creates what is missing and leaves existing tables as they are. A column added to one of these
// texts therefore reaches new databases only; existing ones need a step in the upgrade methods as
// well, as sentSize and sentChecksum of uploadinfo have in updateMetadataTableStructure().
bool SyncJournalDb::createTables()
{
    struct Table
    {
        // Used for the error text alone; the table that gets created is the one named in the SQL.
        const char *name;
        const char *sql;
    };
    static const Table tables[] = {
        { "key_value_store",
            "CREATE TABLE IF NOT EXISTS key_value_store(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key));" },
        { "downloadinfo",
            "CREATE TABLE IF NOT EXISTS downloadinfo(path VARCHAR(4096),tmpfile VARCHAR(4096),etag VARCHAR(32),"
            "errorcount INTEGER,PRIMARY KEY(path));" },
        { "uploadinfo",
            "CREATE TABLE IF NOT EXISTS uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,errorcount "
            "INTEGER,"
            "size INTEGER(8),modtime INTEGER(8),contentChecksum TEXT,sentSize INTEGER(8),sentChecksum TEXT,"
            "PRIMARY KEY(path));" },
        { "blacklist",
            "CREATE TABLE IF NOT EXISTS blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],lastTryModtime "
            "INTEGER[8],"
            "retrycount INTEGER,errorstring VARCHAR[4096],PRIMARY KEY(path));" },
        { "async_poll",
            "CREATE TABLE IF NOT EXISTS async_poll(path VARCHAR(4096),modtime INTEGER(8),filesize BIGINT,pollpath "
            "VARCHAR(4096));" },
        { "selectivesync", "CREATE TABLE IF NOT EXISTS selectivesync (path VARCHAR(4096),type INTEGER);" },
        { "checksumtype", "CREATE TABLE IF NOT EXISTS checksumtype(id INTEGER PRIMARY KEY,name TEXT UNIQUE);" },
        { "datafingerprint", "CREATE TABLE IF NOT EXISTS datafingerprint(fingerprint TEXT UNIQUE);" },
        { "flags", "CREATE TABLE IF NOT EXISTS flags (path TEXT PRIMARY KEY,pinState INTEGER);" },
        { "conflicts",
            "CREATE TABLE IF NOT EXISTS conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime "
            "INTEGER);" },
        { "caseconflicts",
            "CREATE TABLE IF NOT EXISTS caseconflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime "
            "INTEGER,"
            "basePath TEXT UNIQUE);" },
        { "version",
            "CREATE TABLE IF NOT EXISTS version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom "
            "VARCHAR(256));" },
        { "e2EeLockedFolders",
            "CREATE TABLE IF NOT EXISTS e2EeLockedFolders(folderId VARCHAR(128) PRIMARY KEY,token VARCHAR(4096));" },
    };
    SqlQuery createQuery(_database);
    for (const auto &table : tables) {
        createQuery.prepare(table.sql);
        if (!createQuery.exec())
            return sqlFail(QStringLiteral("Create table ") + QLatin1String(table.name), createQuery);
    }
    return true;
}

// Brings the version row up to date and sets the flag when the stored etags cannot be relied on. A
// stored 2.2.4 is rewritten to 3.16.5 and forces the re-read; 3.15.0 is rewritten without it. The
// caller does the invalidation, inside the same transaction. The flag is only ever set here, so it
// has to come in as false.
bool SyncJournalDb::updateVersionRow(bool *forceRemoteDiscovery)
{
    SqlQuery versionQuery("SELECT major, minor, patch FROM version;", _database);
    // No row means a journal that was just created. It gets the current version and asks for the
    // re-read.
    if (!versionQuery.next().hasData) {
        SqlQuery insert(_database);
        insert.prepare("INSERT INTO version VALUES (?1, ?2, ?3, ?4);");
        insert.bindValue(1, versionMajor);
        insert.bindValue(2, versionMinor);
        insert.bindValue(3, versionPatch);
        insert.bindValue(4, versionBuild);
        if (!insert.exec())
            return sqlFail(QStringLiteral("Update version"), insert);
        *forceRemoteDiscovery = true;
        return true;
    }

    const int major = versionQuery.intValue(0);
    const int minor = versionQuery.intValue(1);
    const int patch = versionQuery.intValue(2);
    // The usual case on every later open: nothing is written.
    if (major == versionMajor && minor == versionMinor && patch == versionPatch)
        return true;

    if (major == 1 && minor == 8 && (patch == 0 || patch == 1)) {
        qCInfo(lcDb) << "possibleUpgradeFromOstrel_1_8_0_or_1 detected!";
        *forceRemoteDiscovery = true;
    }
    if (major == 2 && minor < 3) {
        qCInfo(lcDb) << "upgrade form client < 2.3.0 detected! forcing remote discovery";
        *forceRemoteDiscovery = true;
    }

    // The old numbers in the WHERE clause tie the change to the row that was just read. Parameter
    // 4 goes into the custom column, which takes no part in the comparison.
    SqlQuery update(_database);
    update.prepare(
        "UPDATE version SET major=?1, minor=?2, patch =?3, custom=?4 WHERE major=?5 AND minor=?6 AND patch=?7;");
    update.bindValue(1, versionMajor);
    update.bindValue(2, versionMinor);
    update.bindValue(3, versionPatch);
    update.bindValue(4, versionBuild);
    update.bindValue(5, major);
    update.bindValue(6, minor);
    update.bindValue(7, patch);
    if (!update.exec())
        return sqlFail(QStringLiteral("Update version"), update);
    return true;
}

// Prepares the statements that other methods later fetch by key alone, without the SQL text: the
// blacklist look-up and the deletions of download and upload info. Those methods count on this
// having succeeded, so a failure here ends the open.
bool SyncJournalDb::prepareStartupQueries()
{
    struct Startup
    {
        PreparedSqlQueryManager::Key key;
        QByteArray sql;
        const char *context;
    };
    QByteArray blacklistQuery
        = "SELECT lastTryEtag, lastTryModtime, retrycount, errorstring, lastTryTime, ignoreDuration, renameTarget, "
          "errorCategory, requestId FROM blacklist WHERE path=?1";
    // On a file system that ignores case, an entry stored for "a.txt" also applies to "A.txt".
    // NOCASE folds just the 26 ASCII letters, so "Ä" and "ä" stay different. The index
    // blacklist_index uses the same collation and serves this look-up.
    if (Utility::fsCasePreserving())
        blacklistQuery += " COLLATE NOCASE";
    const Startup startups[] = {
        { PreparedSqlQueryManager::DeleteDownloadInfoQuery, "DELETE FROM downloadinfo WHERE path=?1",
            "prepare _deleteDownloadInfoQuery" },
        { PreparedSqlQueryManager::DeleteUploadInfoQuery, "DELETE FROM uploadinfo WHERE path=?1",
            "prepare _deleteUploadInfoQuery" },
        { PreparedSqlQueryManager::GetErrorBlacklistQuery, blacklistQuery, "prepare _getErrorBlacklistQuery" },
    };
    for (const auto &startup : startups) {
        const auto query = _queryManager.get(startup.key, startup.sql, _database);
        if (!succeeded(query))
            return sqlFail(QString::fromLatin1(startup.context), *query);
    }
    return true;
}

// The common end of an unexpected SQL error: keep what was written so far, log, and close the
// connection so that the next use opens and checks the file anew. It returns false in every case,
// which lets callers write "return sqlFail(...)". After the call the connection is gone, so a
// caller must not go on with its queries.
bool SyncJournalDb::sqlFail(const QString &log, const SqlQuery &query)
{
    commitTransaction();
    qCWarning(lcDb) << "SQL Error" << log << query.error();
    _database.close();
    // Closing ends any transaction, even one whose COMMIT failed; the next open starts afresh.
    _transaction = 0;
    TLN_ASSERT(false);
    return false;
}

// Transactions ---------------------------------------------------------------------------------

void SyncJournalDb::startTransaction()
{
    // Transactions do not nest here: a second start is a no-op, and the first commit ends the
    // transaction for everybody. If BEGIN fails, the flag stays 0; statements then commit one by
    // one, and a later call may try again.
    if (_transaction != 0) {
        qCDebug(lcDb) << "Database Transaction is running, not starting another one!";
        return;
    }
    if (!_database.transaction()) {
        qCWarning(lcDb) << "ERROR starting transaction:" << _database.error();
        return;
    }
    _transaction = 1;
}

void SyncJournalDb::commitTransaction()
{
    if (_transaction != 1) {
        qCDebug(lcDb) << "No database Transaction to commit";
        return;
    }
    // On failure the flag stays 1, because the transaction is still running, and the next commit
    // point tries again.
    if (!_database.commit()) {
        qCWarning(lcDb) << "ERROR committing to the database:" << _database.error();
        return;
    }
    _transaction = 0;
}

// The context is for the log only. With startTrans a new transaction follows right away, so the
// next writes are bundled as well.
void SyncJournalDb::commitInternal(const QString &context, bool startTrans)
{
    qCDebug(lcDb) << "Transaction commit" << context << (startTrans ? "and starting new transaction" : "");
    commitTransaction();
    if (startTrans)
        startTransaction();
}

// Copies the whole journal into another file, whether or not it is open here. The text in error is
// set on failure alone, and the pointer must not be null. The target file stays on the disk even
// when the copy failed.
bool SyncJournalDb::backupTo(const QString &targetPath, QString *error)
{
    QMutexLocker locker(&_mutex);
    sqlite3 *source = nullptr;
    sqlite3 *ownSource = nullptr;
    // Remembered so that a caller in the middle of a bundled run finds a transaction again
    // afterwards. Its earlier writes are committed by then and can no longer be rolled back.
    const bool hadTransaction = _transaction == 1;
    if (_database.isOpen()) {
        // The journal holds its file exclusively: only its own connection can read it. A
        // connection in the middle of writing cannot be backed up, so what it wrote is
        // committed first, as the next commit point would.
        if (hadTransaction)
            commitInternal(QStringLiteral("backup"), false);
        source = _database.sqliteDb();
    } else if (sqlite3_open_v2(
                   QFile::encodeName(_databaseFilePath).constData(), &ownSource, SQLITE_OPEN_READONLY, nullptr)
        == SQLITE_OK) {
        source = ownSource;
    } else {
        *error = QString::fromUtf8(sqlite3_errmsg(ownSource));
        // SQLite usually hands out a handle even when the open failed. It carries the error
        // message, so it is closed after the message was read.
        sqlite3_close(ownSource);
        return false;
    }

    sqlite3 *target = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(
            QFile::encodeName(targetPath).constData(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        == SQLITE_OK) {
        // The target is written through SQLite's backup interface, which copies pages and so takes
        // the schema, the indexes and the rows as they are.
        if (sqlite3_backup *backup = sqlite3_backup_init(target, "main", source, "main")) {
            // -1 asks for all pages in one step. SQLITE_DONE is then the one good result; a busy
            // or full target ends with another code and counts as a failure. The backup object has
            // to be finished before either connection can close.
            const int rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            ok = rc == SQLITE_DONE;
            if (!ok)
                *error = QString::fromUtf8(sqlite3_errstr(rc));
        } else {
            *error = QString::fromUtf8(sqlite3_errmsg(target));
        }
    } else {
        *error = QString::fromUtf8(sqlite3_errmsg(target));
    }
    sqlite3_close(target);
    if (ownSource)
        sqlite3_close(ownSource);
    if (hadTransaction)
        startTransaction();
    return ok;
}

void SyncJournalDb::commit(const QString &context, bool startTrans)
{
    QMutexLocker locker(&_mutex);
    commitInternal(context, startTrans);
}

// Called at points where the work so far is complete. If no transaction is running, as after an
// open, it just starts one, so the first call of a run begins the bundling.
void SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    QMutexLocker locker(&_mutex);
    if (_transaction == 1)
        commitInternal(context, true);
    else
        startTransaction();
}

void SyncJournalDb::walCheckpoint()
{
    QElapsedTimer timer;
    timer.start();
    SqlQuery pragma(_database);
    pragma.prepare("PRAGMA wal_checkpoint(FULL);");
    if (pragma.exec())
        qCDebug(lcDb) << "took" << timer.elapsed() << "msec";
}

// Asks for one row instead of a count, so the size of the table does not matter. The table name is
// pasted into the SQL and has to be a fixed name from the code. It does not call checkConnect(),
// because it runs while the journal is being opened.
bool SyncJournalDb::hasRows(const QByteArray &table)
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    query.prepare("SELECT 1 FROM " + table + " LIMIT 1");
    // Unknown counts as not empty: the lookups then ask the table as before.
    return !query.exec() || query.next().hasData;
}

// Returns -1 when the table cannot be read, which keeps a failure apart from an empty table. It
// does not open the journal itself; checkConnect() uses it as one of its last steps.
int SyncJournalDb::getFileRecordCount()
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    query.prepare("SELECT COUNT(*) FROM metadata");
    if (!query.exec())
        return -1;
    if (query.next().hasData)
        return query.intValue(0);
    return -1;
}

// Schema upgrades ------------------------------------------------------------------------------

QList<QByteArray> SyncJournalDb::tableColumns(const QByteArray &table)
{
    // An empty list means failure, since a table has at least one column; the upgrade methods stop
    // when they get one. Column 1 of a table_info row is the name of the column.
    QList<QByteArray> columns;
    // Only called while opening: a connection closed by a failed upgrade step must not start
    // a nested open (which would run the failing step again).
    if (!_database.isOpen() || !checkConnect())
        return columns;
    SqlQuery query("PRAGMA table_info('" + table + "');", _database);
    if (!query.exec())
        return columns;
    while (query.next().hasData)
        columns.append(query.baValue(1));
    qCDebug(lcDb) << "Columns in the current journal:" << columns;
    return columns;
}

bool SyncJournalDb::updateDatabaseStructure()
{
    // The blacklist is left alone if the first upgrade failed, as that failure has already closed
    // the connection.
    if (!updateMetadataTableStructure())
        return false;
    return updateErrorBlacklistTableStructure();
}

bool SyncJournalDb::updateMetadataTableStructure()
{
    // Taken once, before any change. The steps below add each name a single time, so the list need
    // not be read again. For a new database it holds the ten columns of the CREATE statement, and
    // the rest is added here.
    const auto columns = tableColumns("metadata");
    if (columns.isEmpty())
        return false;
    bool re = true;

    // Adds one column if the table lacks it. A failed step clears re and does not throw or return
    // a value; the result reaches the caller at the end of the method.
    auto addColumn = [&](const QByteArray &table, const QList<QByteArray> &existing, const QByteArray &name,
                         const QByteArray &type, bool withIndex) {
        if (existing.contains(name))
            return;
        SqlQuery query(_database);
        query.prepare("ALTER TABLE " + table + " ADD COLUMN " + name + " " + type + ";");
        if (!query.exec()) {
            sqlFail(
                QStringLiteral("updateMetadataTableStructure: add %1 column").arg(QString::fromLatin1(name)), query);
            re = false;
        }
        // The index is named after table and column, for example metadata_fileid, which serves
        // getFileRecordsByFileId(). It is created together with the column, so a table that
        // already has the column is left as it is.
        if (withIndex) {
            query.prepare("CREATE INDEX " + table + "_" + name + " ON " + table + "(" + name + ");");
            if (!query.exec()) {
                sqlFail(QStringLiteral("updateMetadataTableStructure: create index %1").arg(QString::fromLatin1(name)),
                    query);
                re = false;
            }
        }
        // One commit per column: if the program ends in the middle, the finished columns stay and
        // the next open goes on with the first missing one.
        commitInternal(QStringLiteral("update database structure: add %1 column").arg(QString::fromLatin1(name)), true);
    };
    auto addMetadataColumn = [&](const QByteArray &name, const QByteArray &type, bool withIndex = false) {
        addColumn("metadata", columns, name, type, withIndex);
    };
    // For indexes that use IF NOT EXISTS and are therefore requested on every open. The commit is
    // skipped when no context is given.
    auto createIndex = [&](const QByteArray &sql, const QString &failContext, const QString &commitContext) {
        SqlQuery query(_database);
        query.prepare(sql);
        if (!query.exec()) {
            sqlFail(failContext, query);
            re = false;
            return false;
        }
        if (!commitContext.isEmpty())
            commitInternal(commitContext, true);
        return true;
    };

    addMetadataColumn("fileid", "VARCHAR(128)", true);
    addMetadataColumn("remotePerm", "VARCHAR(128)");
    addMetadataColumn("filesize", "BIGINT");

    // Lets getFileRecordByInode() find a moved file without reading the whole table.
    createIndex("CREATE INDEX IF NOT EXISTS metadata_inode ON metadata(inode);",
        QStringLiteral("updateMetadataTableStructure: create index inode"),
        QStringLiteral("update database structure: add inode index"));
    // Serves the range conditions of the form path > 'A/' AND path < 'A0', which select what lies
    // below a folder. The primary key is a hash and cannot answer a range of paths.
    createIndex("CREATE INDEX IF NOT EXISTS metadata_path ON metadata(path);",
        QStringLiteral("updateMetadataTableStructure: create index path"),
        QStringLiteral("update database structure: add path index"));
    // An index on an expression. SQLite uses it when a query contains the same expression, so
    // listChildRows() has to keep writing parent_hash(path) just like this; otherwise each folder
    // listing would read the full table.
    createIndex("CREATE INDEX IF NOT EXISTS metadata_parent ON metadata(parent_hash(path));",
        QStringLiteral("updateMetadataTableStructure: create index parent"),
        QStringLiteral("update database structure: add parent index"));

    addMetadataColumn("ignoredChildrenRemote", "INT");
    addMetadataColumn("contentChecksum", "TEXT");
    addMetadataColumn("contentChecksumTypeId", "INTEGER");
    addMetadataColumn("e2eMangledName", "TEXT");
    addMetadataColumn("isE2eEncrypted", "INTEGER");
    addMetadataColumn("e2eCertificateFingerprint", "TEXT");
    addMetadataColumn("isShared", "INTEGER");
    addMetadataColumn("lastShareStateFetchedTimestmap", "INTEGER");
    addMetadataColumn("sharedByMe", "INTEGER");

    const auto uploadInfoColumns = tableColumns("uploadinfo");
    if (uploadInfoColumns.isEmpty())
        return false;
    // Done by hand rather than through addColumn(), with its own texts for the log; the effect is
    // the same.
    if (!uploadInfoColumns.contains("contentChecksum")) {
        SqlQuery query(_database);
        query.prepare("ALTER TABLE uploadinfo ADD COLUMN contentChecksum TEXT;");
        if (!query.exec()) {
            sqlFail(QStringLiteral("updateMetadataTableStructure: add contentChecksum column"), query);
            re = false;
        }
        commitInternal(QStringLiteral("update database structure: add contentChecksum col for uploadinfo"), true);
    }
    // What a chunked transfer has sent so far, and the checksum of those bytes. A client that
    // knows nothing of these columns names its columns and never reads them; a row it writes
    // leaves them empty, which only costs a resume.
    addColumn("uploadinfo", uploadInfoColumns, "sentSize", "INTEGER(8)", false);
    addColumn("uploadinfo", uploadInfoColumns, "sentChecksum", "TEXT", false);

    const auto conflictsColumns = tableColumns("conflicts");
    if (conflictsColumns.isEmpty())
        return false;
    if (!conflictsColumns.contains("basePath")) {
        SqlQuery query(_database);
        query.prepare("ALTER TABLE conflicts ADD COLUMN basePath TEXT;");
        if (!query.exec()) {
            sqlFail(QStringLiteral("updateMetadataTableStructure: add basePath column"), query);
            re = false;
        }
    }

    // Has to come after the step that adds e2eMangledName, since an index needs an existing
    // column.
    createIndex("CREATE INDEX IF NOT EXISTS metadata_e2e_id ON metadata(e2eMangledName);",
        QStringLiteral("updateMetadataTableStructure: create index e2eMangledName"),
        QStringLiteral("update database structure: add e2eMangledName index"));

    addMetadataColumn("lock", "INTEGER");
    addMetadataColumn("lockType", "INTEGER");
    addMetadataColumn("lockOwnerDisplayName", "TEXT");
    addMetadataColumn("lockOwnerId", "TEXT");
    addMetadataColumn("lockOwnerEditor", "TEXT");
    addMetadataColumn("lockTime", "INTEGER");
    addMetadataColumn("lockTimeout", "INTEGER");
    addMetadataColumn("lockToken", "TEXT");

    if (!createIndex("CREATE INDEX IF NOT EXISTS caseconflicts_basePath ON caseconflicts(basePath);",
            QStringLiteral("caseconflictsTableStructure: create index basePath"),
            QStringLiteral("update database structure: add basePath index")))
        return false;

    addMetadataColumn("isLivePhoto", "INTEGER");
    addMetadataColumn("livePhotoFile", "TEXT");

    return re;
}

// The same scheme for the blacklist: compare with the columns that exist, add the missing ones,
// commit after each group. A failed step clears the result, which the open then reports.
bool SyncJournalDb::updateErrorBlacklistTableStructure()
{
    const auto columns = tableColumns("blacklist");
    if (columns.isEmpty())
        return false;
    bool re = true;

    auto alter = [&](const QByteArray &sql, const char *context) {
        SqlQuery query(_database);
        query.prepare(sql);
        if (!query.exec()) {
            sqlFail(QString::fromLatin1(context), query);
            re = false;
        }
    };

    // Each column is checked on its own: a table that has only one of the pair would otherwise
    // never get the other, and the look-up that reads both could not be prepared again.
    if (!columns.contains("lastTryTime") || !columns.contains("ignoreDuration")) {
        if (!columns.contains("lastTryTime"))
            alter("ALTER TABLE blacklist ADD COLUMN lastTryTime INTEGER(8);",
                "updateBlacklistTableStructure: Add lastTryTime fileid");
        if (!columns.contains("ignoreDuration"))
            alter("ALTER TABLE blacklist ADD COLUMN ignoreDuration INTEGER(8);",
                "updateBlacklistTableStructure: Add ignoreDuration fileid");
        commitInternal(QStringLiteral("update database structure: add lastTryTime, ignoreDuration cols"), true);
    }
    if (!columns.contains("renameTarget")) {
        alter("ALTER TABLE blacklist ADD COLUMN renameTarget VARCHAR(4096);",
            "updateBlacklistTableStructure: Add renameTarget");
        commitInternal(QStringLiteral("update database structure: add renameTarget col"), true);
    }
    if (!columns.contains("errorCategory")) {
        alter("ALTER TABLE blacklist ADD COLUMN errorCategory INTEGER(8);",
            "updateBlacklistTableStructure: Add errorCategory");
        commitInternal(QStringLiteral("update database structure: add errorCategory col"), true);
    }
    if (!columns.contains("requestId")) {
        alter(
            "ALTER TABLE blacklist ADD COLUMN requestId VARCHAR(36);", "updateBlacklistTableStructure: Add requestId");
        commitInternal(QStringLiteral("update database structure: add requestId col"), true);
    }
    // Uses the collation of the look-up in prepareStartupQueries(). The automatic index of the
    // primary key compares exact bytes and could not serve a search that ignores case.
    alter("CREATE INDEX IF NOT EXISTS blacklist_index ON blacklist(path collate nocase);",
        "updateErrorBlacklistTableStructure: create index blacklit");
    return re;
}

void SyncJournalDb::forceRemoteDiscoveryNextSyncLocked()
{
    qCInfo(lcDb) << "Forcing remote re-discovery by deleting folder Etags";
    // The column md5 holds the etag, and type 2 marks the folders; files keep their etags. The
    // caller holds the mutex and has an open connection. checkConnect() is not called here,
    // because this also runs in the middle of opening.
    SqlQuery deleteRemoteFolderEtagsQuery(_database);
    deleteRemoteFolderEtagsQuery.prepare("UPDATE metadata SET md5='_invalid_' WHERE type=2;");
    if (!deleteRemoteFolderEtagsQuery.exec())
        sqlFail(QStringLiteral("forceRemoteDiscoveryNextSyncLocked"), deleteRemoteFolderEtagsQuery);
}

// File records ---------------------------------------------------------------------------------

Result<void, QString> SyncJournalDb::setFileRecord(const SyncJournalFileRecord &_record)
{
    // A copy, because the etag may have to be replaced below and the caller's record must stay as
    // it is.
    SyncJournalFileRecord record = _record;
    QMutexLocker locker(&_mutex);

    // Keeps a folder scheduled by schedulePathForRemoteDiscovery() from getting a valid etag again
    // in the same run. With "A/B/" in the filter, the records "A" and "A/B" are stored with the
    // invalid etag, since "A/" and "A/B/" are prefixes of it. "A/B/c" and "AB" are stored as
    // given.
    if (!_etagStorageFilter.isEmpty()) {
        const QByteArray prefix = record._path + '/';
        for (const auto &it : std::as_const(_etagStorageFilter)) {
            if (it.startsWith(prefix)) {
                qCInfo(lcDb) << "Filtered writing the etag of" << prefix << "because it is a prefix of" << it;
                record._etag = invalidEtag;
                break;
            }
        }
    }

    qCInfo(lcDb) << "Updating file record for path:" << LoggablePath::of(record._path) << "inode:" << record._inode
                 << "modtime:" << record._modtime << "type:" << record._type << "etag:" << record._etag
                 << "fileId:" << record._fileId << "remotePerm:" << record._remotePerm.toString()
                 << "fileSize:" << record._fileSize << "checksum:" << record._checksumHeader
                 << "e2eMangledName:" << record.e2eMangledName() << "isE2eEncrypted:" << record.isE2eEncrypted()
                 << "lock:" << (record._lockInfo._locked ? "true" : "false")
                 << "lock owner type:" << record._lockInfo._lockOwnerType
                 << "lock owner:" << record._lockInfo._lockOwnerDisplayName
                 << "lock owner id:" << record._lockInfo._lockOwnerId
                 << "lock editor:" << record._lockInfo._lockOwnerEditor << "sharedByMe:" << record._sharedByMe
                 << "isShared:" << record._isShared
                 << "lastShareStateFetchedTimestamp:" << record._lastShareStateFetchedTimestamp << "isLivePhoto"
                 << record._isLivePhoto << "livePhotoFile" << record._livePhotoFile;

    const qint64 phash = getPHash(record._path);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return tr("Failed to connect database.");
    }

    // Empty etags and file ids are stored as '' so that readers never meet NULL.
    const QString etag = record._etag.isEmpty() ? QLatin1String("") : QString::fromUtf8(record._etag);
    const QString fileId = record._fileId.isEmpty() ? QLatin1String("") : QString::fromUtf8(record._fileId);
    const QByteArray remotePerm = record._remotePerm.toDbValue();
    QByteArray checksumType;
    QByteArray checksum;
    parseChecksumHeader(record._checksumHeader, &checksumType, &checksum);
    // A header such as "SHA1:abc" is split, and the type is stored as a small id that
    // fileRecordQuery joins back to its name. If the type cannot be mapped the id is 0; the join
    // then finds nothing and the record reads back without a checksum.
    const int contentChecksumTypeId = mapChecksumType(checksumType);

    // REPLACE deletes an old row with the same hash and inserts a new one, so whatever is not
    // listed here would be lost rather than kept. Each column of the table therefore has to
    // appear, and the numbers have to match the 32 bindings below.
    const auto query = _queryManager.get(PreparedSqlQueryManager::SetFileRecordQuery,
        QByteArrayLiteral(
            "INSERT OR REPLACE INTO metadata (phash, pathlen, path, inode, uid, gid, mode, modtime, type, md5, "
            "fileid, remotePerm, filesize, ignoredChildrenRemote, contentChecksum, contentChecksumTypeId, "
            "e2eMangledName, isE2eEncrypted, e2eCertificateFingerprint, lock, lockType, lockOwnerDisplayName, "
            "lockOwnerId, lockOwnerEditor, lockTime, lockTimeout, lockToken, isShared, "
            "lastShareStateFetchedTimestmap, sharedByMe, isLivePhoto, livePhotoFile) "
            "VALUES (?1 , ?2, ?3 , ?4 , ?5 , ?6 , ?7,  ?8 , ?9 , ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
            "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32);"),
        _database);
    if (!succeeded(query))
        return query->error();

    query->bindValue(1, phash);
    // The length in bytes of the UTF-8 path. renameFileRecordsBelow() computes the same measure in
    // SQL.
    query->bindValue(2, int(record._path.size()));
    query->bindValue(3, record._path);
    query->bindValue(4, record._inode);
    // uid, gid and mode are columns of the table that the queries here do not read; they are
    // filled with 0.
    query->bindValue(5, 0);
    query->bindValue(6, 0);
    query->bindValue(7, 0);
    query->bindValue(8, record._modtime);
    query->bindValue(9, int(record._type));
    query->bindValue(10, etag);
    query->bindValue(11, fileId);
    query->bindValue(12, remotePerm);
    query->bindValue(13, record._fileSize);
    query->bindValue(14, record._ignoredChildrenRemote ? 1 : 0);
    query->bindValue(15, checksum);
    query->bindValue(16, contentChecksumTypeId);
    query->bindValue(17, record._e2eMangledName);
    query->bindValue(18, int(record._e2eEncryptionStatus));
    query->bindValue(19, record._e2eCertificateFingerprint);
    query->bindValue(20, record._lockInfo._locked ? 1 : 0);
    query->bindValue(21, record._lockInfo._lockOwnerType);
    query->bindValue(22, record._lockInfo._lockOwnerDisplayName);
    query->bindValue(23, record._lockInfo._lockOwnerId);
    query->bindValue(24, record._lockInfo._lockOwnerEditor);
    query->bindValue(25, record._lockInfo._lockTime);
    query->bindValue(26, record._lockInfo._lockTimeout);
    query->bindValue(27, record._lockInfo._lockToken);
    query->bindValue(28, record._isShared ? 1 : 0);
    query->bindValue(29, record._lastShareStateFetchedTimestamp);
    query->bindValue(30, record._sharedByMe ? 1 : 0);
    query->bindValue(31, record._isLivePhoto ? 1 : 0);
    query->bindValue(32, record._livePhotoFile);

    if (!succeeded(query->exec(), *query))
        return query->error();
    // Cleared after the row is in. Left set, the look-ups would go on answering "no record"
    // without asking the table.
    _metadataTableEmpty = false;
    return {};
}

bool SyncJournalDb::getFileRecord(const QString &filename, SyncJournalFileRecord *rec)
{
    return getFileRecord(filename.toUtf8(), rec);
}

// The result tells whether the look-up worked, not whether a row was found: an unknown path gives
// true and an empty rec->_path. Only the path is cleared beforehand, so a reused record keeps its
// other old values when nothing is found, and callers have to check the path first.
bool SyncJournalDb::getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    if (_metadataTableEmpty)
        return true;
    if (!checkConnect())
        return false;
    if (filename.isEmpty())
        return true;

    const auto query = _queryManager.get(
        PreparedSqlQueryManager::GetFileRecordQuery, withFileRecordQuery(" WHERE phash=?1"), _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, getPHash(filename));
    if (!query->exec()) {
        qCDebug(lcDb) << "database error:" << query->error();
        // A read that fails on a prepared statement points to trouble with the file or the
        // connection. Closing makes the next call open the database again, with the checks that go
        // with it.
        close();
        return false;
    }
    const auto next = query->next();
    if (!next.ok) {
        qCWarning(lcDb) << "No journal entry found for" << LoggablePath::of(filename) << "Error:" << query->error();
        close();
        return false;
    }
    if (next.hasData)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

bool SyncJournalDb::getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    if (_metadataTableEmpty)
        return true;
    if (!checkConnect())
        return false;
    if (mangledName.isEmpty())
        return true;

    // Follows the rules of getFileRecord(), with the metadata_e2e_id index doing the search. If
    // several rows carry the name, the first one SQLite delivers is used.
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetFileRecordQueryByMangledName,
        withFileRecordQuery(" WHERE e2eMangledName=?1"), _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, mangledName);
    if (!query->exec()) {
        qCDebug(lcDb) << "database error:" << query->error();
        close();
        return false;
    }
    const auto next = query->next();
    if (!next.ok) {
        qCWarning(lcDb) << "No journal entry found for mangled name" << mangledName << "Error: " << query->error();
        close();
        return false;
    }
    if (next.hasData)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

void SyncJournalDb::fillFileRecordFromGetQuery(SyncJournalFileRecord &rec, SqlQuery &query)
{
    // The positions follow the select list of fileRecordQuery, and the query has to stand on a
    // row. Columns that an upgrade added are NULL in rows written before it.
    rec._path = query.baValue(0);
    rec._inode = query.int64Value(1);
    rec._modtime = qint64(query.int64Value(2));
    rec._type = static_cast<LowSyncEnums::ItemType>(query.intValue(3));
    rec._etag = query.baValue(4);
    rec._fileId = query.baValue(5);
    const QByteArrayView storedPermissions = query.baView(6);
    // Read in place: the bytes stay valid until the next step of the query.
    rec._remotePerm = RemotePermissions::fromDbValue(
        QByteArray::fromRawData(storedPermissions.constData(), storedPermissions.size()));
    rec._fileSize = qint64(query.int64Value(7));
    rec._ignoredChildrenRemote = query.intValue(8) > 0;
    // "type:checksum"; NULL, read as empty, when the row has no checksum type.
    rec._checksumHeader = query.baValue(9);
    rec._e2eMangledName = query.baValue(10);
    rec._e2eEncryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(query.intValue(11));
    rec._e2eCertificateFingerprint = query.baValue(12);
    rec._lockInfo._locked = query.intValue(13) > 0;
    rec._lockInfo._lockOwnerDisplayName = query.stringValue(14);
    rec._lockInfo._lockOwnerId = query.stringValue(15);
    rec._lockInfo._lockOwnerType = qint64(query.int64Value(16));
    rec._lockInfo._lockOwnerEditor = query.stringValue(17);
    rec._lockInfo._lockTime = qint64(query.int64Value(18));
    rec._lockInfo._lockTimeout = qint64(query.int64Value(19));
    rec._lockInfo._lockToken = query.stringValue(20);
    rec._isShared = query.intValue(21) > 0;
    rec._lastShareStateFetchedTimestamp = qint64(query.int64Value(22));
    rec._sharedByMe = query.intValue(23) > 0;
    rec._isLivePhoto = query.intValue(24) > 0;
    rec._livePhotoFile = query.stringValue(25);
}

// Fills seven fields and leaves the others as they were. A record filled this way is good for
// comparing a file with its row but must not go to setFileRecord(), which replaces the full row
// and would wipe etag, file id and permissions.
void SyncJournalDb::fillFileIdentity(SyncJournalFileRecord &rec, SqlQuery &query)
{
    rec._path = query.baValue(0);
    rec._inode = query.int64Value(1);
    rec._modtime = qint64(query.int64Value(2));
    rec._type = static_cast<LowSyncEnums::ItemType>(query.intValue(3));
    rec._fileSize = qint64(query.int64Value(4));
    rec._e2eMangledName = query.baValue(5);
    rec._e2eEncryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(query.intValue(6));
}

// Returns a reference into the cache, so a caller has to copy the name if the cache may change
// before it is used.
const QByteArray &SyncJournalDb::checksumTypeName(int checksumTypeId)
{
    // A null name stands for an id without a type (none stored, or a row that is gone). A failed
    // query is not remembered: the next look asks again.
    static const QByteArray none;
    const auto known = _checksumTypeNames.constFind(checksumTypeId);
    if (known != _checksumTypeNames.cend())
        return *known;
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetChecksumTypeQuery,
        QByteArrayLiteral("SELECT name FROM checksumtype WHERE id=?1"), _database);
    if (!succeeded(query))
        return none;
    query->bindValue(1, checksumTypeId);
    if (!succeeded(query->exec(), *query))
        return none;
    const auto next = query->next();
    if (!succeeded(next.ok, *query))
        return none;
    QByteArray name;
    // Null and empty mean different things here: a type stored with an empty name is turned into
    // an empty text that is not null, so that it is not mistaken for an id without a type.
    if (next.hasData && !query->nullValue(0)) {
        name = query->baValue(0);
        if (name.isNull())
            name = QByteArray("");
    }
    // Unknown ids are remembered as well, with a null name. That cannot hide a type created later,
    // because mapChecksumType() overwrites the entry for the id it gets.
    return *_checksumTypeNames.insert(checksumTypeId, name);
}

bool SyncJournalDb::getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    // Inode 0 stands for "not known". avoidRenamesOnNextSync() writes it on purpose, and a search
    // for it would return some unrelated row.
    if (!inode || _metadataTableEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(
        PreparedSqlQueryManager::GetFileRecordQueryByInode, withFileRecordQuery(" WHERE inode=?1"), _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, inode);
    if (!succeeded(query->exec(), *query))
        return false;
    const auto next = query->next();
    if (!succeeded(next.ok, *query))
        return false;
    if (next.hasData)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

// Feeds the rows of a bound statement to the callback, one record at a time. The callback runs
// with the mutex held and with the statement in the middle of its result, so it must not start the
// same listing again. After a failure the result is false, although earlier rows have already been
// delivered.
bool SyncJournalDb::listRecords(PreparedSqlQuery &query, const RowCallback &rowCallback)
{
    if (!succeeded(query->exec(), *query))
        return false;
    for (;;) {
        const auto next = query->next();
        if (!succeeded(next.ok, *query))
            return false;
        if (!next.hasData)
            return true;
        SyncJournalFileRecord rec;
        fillFileRecordFromGetQuery(rec, *query);
        rowCallback(rec);
    }
}

bool SyncJournalDb::getFileRecordsByFileId(const QByteArray &fileId, const RowCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    // An empty file id is stored for rows without one and for those cleared by
    // avoidRenamesOnNextSync(). Searching for it would deliver all of them as if they were the
    // same file.
    if (fileId.isEmpty() || _metadataTableEmpty)
        return true;
    if (!checkConnect())
        return false;
    auto query = _queryManager.get(
        PreparedSqlQueryManager::GetFileRecordQueryByFileId, withFileRecordQuery(" WHERE fileid=?1"), _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, fileId);
    return listRecords(query, rowCallback);
}

bool SyncJournalDb::getFilesBelowPath(const QByteArray &path, const RowCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableEmpty)
        return true;
    if (!checkConnect())
        return false;

    // The order by path plus "/" puts a folder directly before its contents. With plain paths
    // "a-b" would come between "a" and "a/c", because "-" sorts before "/"; with the slash added
    // the order is "a-b", "a", "a/c".
    if (path.isEmpty()) {
        auto query = _queryManager.get(
            PreparedSqlQueryManager::GetAllFilesQuery, withFileRecordQuery(" ORDER BY path||'/' ASC"), _database);
        if (!succeeded(query))
            return false;
        return listRecords(query, rowCallback);
    }

    // "0" follows "/" in byte order, so the range holds exactly the texts beginning with path + "/".
    auto query = _queryManager.get(PreparedSqlQueryManager::GetFilesBelowPathQuery,
        withFileRecordQuery(" WHERE (path > (?1||'/') AND path < (?1||'0')) OR (e2eMangledName > (?1||'/') AND "
                            "e2eMangledName < (?1||'0')) ORDER BY path||'/' ASC"),
        _database);
    if (!succeeded(query))
        return false;
    // The folder itself is not part of the result: for "A" the rows "A/b" and "A/b/c" are listed,
    // but neither "A" nor "AB/c". The second range finds rows by their encrypted path, for callers
    // that know a folder under its mangled name.
    query->bindValue(1, path);
    return listRecords(query, rowCallback);
}

bool SyncJournalDb::listFilesInPath(const QByteArray &path, const KeptRowCallback &rowCallback)
{
    // Each row gets a new record, so the callback may keep it. This is the variant that uses the
    // cached statement and delivers the children in path order.
    return listChildRows(path, ListOrder::ByPath, ChildColumns::Record, [&](SqlQuery &query, QByteArrayView) {
        SyncJournalFileRecord rec;
        fillFileRecordFromGetQuery(rec, query);
        rowCallback(rec);
    });
}

bool SyncJournalDb::listFilesInPathInto(const QByteArray &path, const RowPlaceCallback &place, ListOrder order)
{
    // The caller decides from the path where the record goes, and a null pointer skips the row
    // before any other column is read. The path is a view into the statement's memory, so the
    // callback has to copy it if it is needed after the call.
    return listChildRows(path, order, ChildColumns::Record, [&](SqlQuery &query, QByteArrayView rowPath) {
        if (auto *rec = place(rowPath))
            fillFileRecordFromGetQuery(*rec, query);
    });
}

bool SyncJournalDb::listFileIdentitiesInPathInto(const QByteArray &path, const RowPlaceCallback &place)
{
    // Reads seven columns and spares the join with the checksum types, for callers that merely
    // want to recognise files. The order has to be Any, as listChildRows() asserts.
    return listChildRows(path, ListOrder::Any, ChildColumns::Identity, [&](SqlQuery &query, QByteArrayView rowPath) {
        if (auto *rec = place(rowPath))
            fillFileIdentity(*rec, query);
    });
}

// The common loop behind the three listings: pick a statement, search by the hash of the parent
// folder, drop rows that are not children, and hand each remaining row to the callback. The
// callback runs with the mutex held, and the path view it gets is valid only until it returns.
bool SyncJournalDb::listChildRows(const QByteArray &path, ListOrder order, ChildColumns columns,
    const std::function<void(SqlQuery &, QByteArrayView)> &row)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableEmpty)
        return true;
    if (!checkConnect())
        return false;

    // A caller that files the rows by name itself spares the sort of a large folder's rows.
    TLN_ASSERT(columns == ChildColumns::Record || order == ListOrder::Any);
    // One of the two owns the statement for as long as the loop runs, and query points to it. Both
    // have to live outside the branches, or the pointer would dangle.
    std::optional<PreparedSqlQuery> cached;
    std::optional<SqlQuery> plain;
    SqlQuery *query = nullptr;
    if (columns == ChildColumns::Record && order == ListOrder::ByPath) {
        cached.emplace(_queryManager.get(PreparedSqlQueryManager::ListFilesInPathQuery,
            withFileRecordQuery(" WHERE parent_hash(path) = ?1 ORDER BY path||'/' ASC"), _database));
        if (!succeeded(*cached))
            return false;
        query = &**cached;
    } else {
        // The statement cache serves the listing in path order only; the others are prepared
        // for each call.
        plain.emplace(_database);
        const QByteArray sql = columns == ChildColumns::Identity ? fileIdentityQuery
                                                                 : withFileRecordQuery(" WHERE parent_hash(path) = ?1");
        // prepare() returns an SQLite result code, so 0 is the success.
        if (!succeeded(plain->prepare(sql) == 0, *plain))
            return false;
        query = &*plain;
    }
    // Matches what parent_hash() stored for the children: the row "A/b" carries the hash of "A".
    // An empty path gives the hash that rows without a slash have.
    query->bindValue(1, getPHash(path));
    if (!succeeded(query->exec(), *query))
        return false;
    // Where the child's own name begins. For "A/B" that is 4, so "A/B/c" leaves "c"; for the root
    // it is 0.
    const qsizetype childStart = path.isEmpty() ? 0 : path.size() + 1;
    for (;;) {
        const auto next = query->next();
        if (!succeeded(next.ok, *query))
            return false;
        if (!next.hasData)
            return true;
        // The hash only narrows the search; a row of another folder with the same hash is skipped.
        const QByteArrayView rowPath = query->baView(0);
        // A child begins with the folder's path, continues with a slash and has no further slash
        // after it: below "A/B" that holds for "A/B/c" but not for "A/B/c/d" or "A/Bc". The length
        // is tested before at() and sliced() are reached, which keeps both within the text.
        const bool isChild = rowPath.startsWith(path)
            && (path.isEmpty() || (rowPath.size() > path.size() && rowPath.at(path.size()) == '/'))
            && rowPath.sliced(childStart).indexOf('/') == -1;
        if (!isChild) {
            qCWarning(lcDb) << "hash collision" << LoggablePath::of(path) << LoggablePath::of(QString::fromUtf8(rowPath));
            continue;
        }
        row(*query, rowPath);
    }
}

// A cheap way to see whether the journal was written to: two equal stamps other than 0 mean that
// no row changed between them through this connection. 0 means that the journal is closed, so it
// says nothing about changes.
quint64 SyncJournalDb::changeStamp()
{
    QMutexLocker locker(&_mutex);
    // SQLite counts from zero again on each connection. The shifted number of opens keeps the
    // values apart: 5 changes after the first open give 2^40 + 5, and 5 changes after the second
    // give 2^41 + 5. This works as long as a connection makes fewer than 2^40 changes.
    if (!_database.isOpen())
        return 0;
    // Every INSERT, UPDATE and DELETE on this connection counts, whatever the table.
    return (_opens << 40) + quint64(sqlite3_total_changes64(_database.sqliteDb()));
}

bool SyncJournalDb::listAllE2eeFoldersWithEncryptionStatusLessThan(int status, const RowCallback &rowCallback)
{
    // No encrypted folder's status is below the first encrypted one: the search would read every
    // row of the table (there is no index on the status) to find nothing, at the start of each run.
    if (status <= int(EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted))
        return true;
    QMutexLocker locker(&_mutex);
    if (_metadataTableEmpty)
        return true;
    if (!checkConnect())
        return false;
    // Selects folders whose status lies from Encrypted up to, but not including, the given status.
    // The caller gets those encrypted in an older way and can bring them up to date.
    auto query = _queryManager.get(PreparedSqlQueryManager::ListAllTopLevelE2eeFoldersStatusLessThanQuery,
        withFileRecordQuery(" WHERE type == 2 AND isE2eEncrypted >= ?1 AND isE2eEncrypted < ?2 ORDER BY path||'/' ASC"),
        _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, int(EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted));
    query->bindValue(2, status);
    return listRecords(query, rowCallback);
}

// Climbs from the given folder towards the root and stops at the first encrypted folder without a
// mangled name, which is the top of an encrypted tree: folders inside it have one. For "A/B/C" it
// looks at "A/B/C", "A/B" and "A". If there is no such folder the result is still true and rec
// holds what the last look-up gave, so callers have to test isE2eEncrypted() as well.
bool SyncJournalDb::getRootE2eFolderRecord(const QString &remoteFolderPath, SyncJournalFileRecord *rec)
{
    rec->_path.clear();
    if (remoteFolderPath.isEmpty() || remoteFolderPath == QLatin1String("/")) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }
    QStringList parts = remoteFolderPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }
    while (!parts.isEmpty()) {
        if (!getFileRecord(parts.join(QLatin1Char('/')), rec))
            return false;
        if (rec->isE2eEncrypted() && rec->_e2eMangledName.isEmpty())
            return true;
        parts.removeLast();
    }
    return true;
}

// Finds the nearest encrypted folder above the item; the item itself is not looked at. For "A/B/c"
// the folders "A/B" and "A" are tried. Without a match the result is true and rec holds the
// outcome of the last look-up, so validity and encryption have to be tested by the caller. False
// means that a look-up failed.
bool SyncJournalDb::findEncryptedAncestorForRecord(const QString &filename, SyncJournalFileRecord *rec)
{
    rec->_path.clear();
    const qsizetype slash = filename.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash >= 0 ? filename.left(slash) : QString();
    // An item at the top has an empty parent, which splits into one empty part. The loop then
    // makes a single look-up of the empty path, finds no record and ends.
    QStringList parts = parent.split(QLatin1Char('/'));
    while (!parts.isEmpty()) {
        const QString path = parts.join(QLatin1Char('/'));
        if (!getFileRecord(path, rec)) {
            qCDebug(lcDb) << "could not get file from local DB" << LoggablePath::of(path);
            return false;
        }
        if (rec->isValid() && rec->isE2eEncrypted())
            return true;
        parts.removeLast();
    }
    return true;
}

// Removes the row of the path itself by its hash and, if asked, the rows below it by a range of
// paths. A path without rows is a success. Just the metadata table changes; pin states of removed
// items go in deleteStaleFlagsEntries().
bool SyncJournalDb::deleteFileRecord(const QString &filename, bool recursively)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    const QByteArray path = filename.toUtf8();
    {
        const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteFileRecordPhash,
            QByteArrayLiteral("DELETE FROM metadata WHERE phash=?1"), _database);
        if (!succeeded(query))
            return false;
        query->bindValue(1, getPHash(path));
        if (!succeeded(query->exec(), *query))
            return false;
    }
    if (recursively) {
        const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteFileRecordRecursively,
            QByteArrayLiteral("DELETE FROM metadata WHERE (path > (?1||'/') AND path < (?1||'0'))"), _database);
        if (!succeeded(query))
            return false;
        // For "A" the range covers "A/b" and "A/b/c" but not "AB" or "A-b". The two deletions are
        // separate statements, so a failure here leaves the first one done unless the surrounding
        // transaction is rolled back.
        query->bindValue(1, path);
        if (!succeeded(query->exec(), *query))
            return false;
    }
    return true;
}

// Rewrites the stored paths after a folder was moved, so that its contents need no new records.
// The row of the folder itself is not changed; that is up to the caller. Moving "A" to "X/Y" turns
// "A/b/c" into "X/Y/b/c": substr() starts at character 2, which is the slash, and "X/Y" is put in
// front.
bool SyncJournalDb::renameFileRecordsBelow(const QByteArray &from, const QByteArray &to)
{
    QMutexLocker locker(&_mutex);
    // An empty text stands for the root, which cannot be moved, and a slash at the end would
    // double up with the one the statements add.
    if (from.isEmpty() || to.isEmpty() || from.endsWith('/') || to.endsWith('/')) {
        qCWarning(lcDb) << "Refusing to move the records below" << from << "to" << to;
        return false;
    }
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    if (_metadataTableEmpty)
        return true;

    // A range instead of LIKE: "%" and "_" in folder names stay plain characters, and "A b/c" or
    // "AB/c" are not below "A". The SET expressions all read the row as it was; the paths are
    // text on both sides, so length() and substr() count the same characters. The mangled names
    // that follow the path go first, while the rows still stand under the old path; only those
    // few rows are touched, so the paths' statement need not rewrite the mangled names' index.
    // Every row below the folder changes its entries in four b-trees; in the journal's usual
    // page cache those pages would be written to the log over and over while the statement runs.
    // A larger cache for these statements only keeps each page in memory until the commit.
    SqlQuery cache(_database);
    cache.prepare("PRAGMA cache_size = -" + QByteArray::number(JournalRewriteCacheKiB) + ";");
    cache.exec();
    // Runs on each way out, the failed ones included, so the larger cache does not outlast the
    // move. The guard is declared after the query it uses and is therefore destroyed first.
    const auto restoreCache = qScopeGuard([&cache] {
        cache.prepare("PRAGMA cache_size = -" + QByteArray::number(JournalCacheKiB) + ";");
        cache.exec();
    });
    // Two rare statements: prepared for each call rather than kept in the statement cache.
    SqlQuery names(_database);
    if (!succeeded(names.prepare(QByteArrayLiteral(
                       "UPDATE metadata SET e2eMangledName = ?2 || substr(e2eMangledName, length(?1) + 1) "
                       "WHERE path > (?1||'/') AND path < (?1||'0') "
                       "AND e2eMangledName > (?1||'/') AND e2eMangledName < (?1||'0')"))
                == 0,
            names))
        return false;
    names.bindValue(1, from);
    names.bindValue(2, to);
    if (!succeeded(names.exec(), names))
        return false;
    // Path, hash and length describe the same text and have to change together, or the row could
    // no longer be found by its key. OR REPLACE lets a moved row take the place of one already
    // stored under the new path instead of failing on the primary key. The cast to BLOB makes
    // length() count bytes, as setFileRecord() does: "ü" is one character but two bytes.
    SqlQuery paths(_database);
    if (!succeeded(paths.prepare(QByteArrayLiteral("UPDATE OR REPLACE metadata SET "
                                                   "path = ?2 || substr(path, length(?1) + 1), "
                                                   "phash = path_hash(?2 || substr(path, length(?1) + 1)), "
                                                   "pathlen = length(CAST(?2 || substr(path, length(?1) + 1) AS BLOB)) "
                                                   "WHERE path > (?1||'/') AND path < (?1||'0')"))
                == 0,
            paths))
        return false;
    paths.bindValue(1, from);
    paths.bindValue(2, to);
    if (!succeeded(paths.exec(), paths))
        return false;
    qCInfo(lcDb) << "Moved" << paths.numRowsAffected() << "records below" << from << "to" << to;
    return true;
}

// Changes the checksum of an existing row and nothing else. A path without a row is no error: the
// UPDATE then matches nothing, no row is created and the result is true.
bool SyncJournalDb::updateFileRecordChecksum(
    const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating file checksum" << LoggablePath::of(filename) << contentChecksum << contentChecksumType;
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    const int checksumTypeId = mapChecksumType(contentChecksumType);
    const auto query = _queryManager.get(PreparedSqlQueryManager::SetFileRecordChecksumQuery,
        QByteArrayLiteral("UPDATE metadata SET contentChecksum = ?2, contentChecksumTypeId = ?3 WHERE phash == ?1;"),
        _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, getPHash(filename.toUtf8()));
    query->bindValue(2, contentChecksum);
    query->bindValue(3, checksumTypeId);
    if (!succeeded(query->exec(), *query))
        return false;
    return true;
}

// Stores what the local file system and the lock state say about a file, and leaves etag, file id,
// permissions and checksum as they are. As with the checksum, an unknown path changes nothing and
// still returns true.
bool SyncJournalDb::updateLocalMetadata(
    const QString &filename, qint64 modtime, qint64 size, quint64 inode, const SyncJournalFileLockInfo &lockInfo)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating local metadata for:" << LoggablePath::of(filename) << modtime << size << inode;
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    const auto query = _queryManager.get(PreparedSqlQueryManager::SetFileRecordLocalMetadataQuery,
        QByteArrayLiteral(
            "UPDATE metadata SET inode=?2, modtime=?3, filesize=?4, lock=?5, lockType=?6, "
            "lockOwnerDisplayName=?7, lockOwnerId=?8, lockOwnerEditor = ?9, lockTime=?10, lockTimeout=?11, "
            "lockToken=?12 WHERE phash == ?1;"),
        _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, getPHash(filename.toUtf8()));
    query->bindValue(2, inode);
    query->bindValue(3, modtime);
    query->bindValue(4, size);
    query->bindValue(5, lockInfo._locked ? 1 : 0);
    query->bindValue(6, lockInfo._lockOwnerType);
    query->bindValue(7, lockInfo._lockOwnerDisplayName);
    query->bindValue(8, lockInfo._lockOwnerId);
    query->bindValue(9, lockInfo._lockOwnerEditor);
    query->bindValue(10, lockInfo._lockTime);
    query->bindValue(11, lockInfo._lockTimeout);
    query->bindValue(12, lockInfo._lockToken);
    if (!succeeded(query->exec(), *query))
        return false;
    return true;
}

// Gives the id of a checksum type and creates one for a new name. 0 stands for "no type" and for a
// failure alike; SQLite numbers the rows from 1, so 0 does not match a stored type.
int SyncJournalDb::mapChecksumType(const QByteArray &checksumType)
{
    if (checksumType.isEmpty())
        return 0;
    const auto cached = _checksumTypeCache.constFind(checksumType);
    if (cached != _checksumTypeCache.cend())
        return *cached;

    {
        // IGNORE leaves an existing name with its id, so the SELECT afterwards gives the right one
        // whether the name was new or not. Reading it back this way avoids relying on the id of
        // the last insert, which is not set when the row was ignored.
        const auto query = _queryManager.get(PreparedSqlQueryManager::InsertChecksumTypeQuery,
            QByteArrayLiteral("INSERT OR IGNORE INTO checksumtype (name) VALUES (?1)"), _database);
        if (!succeeded(query))
            return 0;
        query->bindValue(1, checksumType);
        if (!succeeded(query->exec(), *query))
            return 0;
    }
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetChecksumTypeIdQuery,
        QByteArrayLiteral("SELECT id FROM checksumtype WHERE name=?1"), _database);
    if (!succeeded(query))
        return 0;
    query->bindValue(1, checksumType);
    if (!succeeded(query->exec(), *query))
        return 0;
    if (!query->next().hasData) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumType;
        return 0;
    }
    const int id = query->intValue(0);
    // Remembered in both directions, for the writers of records and for checksumTypeName().
    // Failures are not remembered, so they are tried again. checkConnect() empties both maps,
    // because ids are valid for one database file.
    _checksumTypeCache[checksumType] = id;
    _checksumTypeNames.insert(id, checksumType);
    return id;
}

QByteArray SyncJournalDb::getChecksumType(int checksumTypeId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const QByteArray &name = checksumTypeName(checksumTypeId);
    if (name.isNull())
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumTypeId;
    // Returned by value, which copies the name out of the cache while the mutex is still held.
    return name;
}

// Removes the file records and nothing else. The flag for an empty table is left at its value:
// false on an empty table only costs a few queries, while a wrong true would hide rows.
void SyncJournalDb::clearFileTable()
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    query.prepare("DELETE FROM metadata;");
    if (!query.exec()) {
        qCDebug(lcDb) << "database error:" << query.error();
        sqlFail(QStringLiteral("clearFileTable"), query);
    }
}

// Error blacklist ------------------------------------------------------------------------------

SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    SyncJournalErrorBlacklistRecord entry;
    if (file.isEmpty())
        return entry;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return entry;

    // Fetched without SQL text, which works because prepareStartupQueries() has prepared it on
    // this connection; checkConnect() therefore has to come first.
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetErrorBlacklistQuery);
    query->bindValue(1, file);
    if (!succeeded(query->exec(), *query))
        return entry;
    const auto next = query->next();
    if (!succeeded(next.ok, *query))
        return entry;
    if (next.hasData) {
        entry._lastTryEtag = query->baValue(0);
        entry._lastTryModtime = qint64(query->int64Value(1));
        entry._retryCount = query->intValue(2);
        entry._errorString = query->stringValue(3);
        entry._lastTryTime = qint64(query->int64Value(4));
        entry._ignoreDuration = qint64(query->int64Value(5));
        entry._renameTarget = query->stringValue(6);
        entry._errorCategory = static_cast<SyncJournalErrorBlacklistRecord::Category>(query->intValue(7));
        entry._requestId = query->baValue(8);
        // The name that was asked for, not the stored one. The two can differ in case where the
        // look-up ignores it.
        entry._file = file;
    }
    return entry;
}

// Replaces the entry stored under exactly this path. The key compares bytes, so "A.txt" and
// "a.txt" are two rows even where the look-up treats them alike. A failure is logged and the
// caller is not told.
void SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Setting blacklist entry for" << LoggablePath::of(item._file) << item._retryCount
                 << item._errorString << item._lastTryTime << item._ignoreDuration << item._lastTryModtime
                 << item._lastTryEtag << item._renameTarget << item._errorCategory;
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(PreparedSqlQueryManager::SetErrorBlacklistQuery,
        QByteArrayLiteral(
            "INSERT OR REPLACE INTO blacklist (path, lastTryEtag, lastTryModtime, retrycount, errorstring, "
            "lastTryTime, ignoreDuration, renameTarget, errorCategory, requestId) VALUES ( ?1, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, ?9, ?10)"),
        _database);
    if (!succeeded(query))
        return;
    query->bindValue(1, item._file);
    query->bindValue(2, item._lastTryEtag);
    query->bindValue(3, item._lastTryModtime);
    query->bindValue(4, item._retryCount);
    query->bindValue(5, item._errorString);
    query->bindValue(6, item._lastTryTime);
    query->bindValue(7, item._ignoreDuration);
    query->bindValue(8, item._renameTarget);
    query->bindValue(9, int(item._errorCategory));
    query->bindValue(10, item._requestId);
    succeeded(query->exec(), *query);
}

// Returns 0 for an empty blacklist and for a failure. A failed count also closes the connection
// through sqlFail().
int SyncJournalDb::errorBlackListEntryCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;
    SqlQuery query("SELECT count(*) FROM blacklist", _database);
    if (!query.exec() || !query.next().hasData) {
        sqlFail(QStringLiteral("Count number of blacklist entries failed"), query);
        return 0;
    }
    return query.intValue(0);
}

// Deletes the entries whose path is not in the set. The paths are gathered first and deleted
// afterwards, so that the SELECT does not walk over a table that changes beneath it. If a deletion
// fails the result is false, and the rows deleted before it stay deleted.
bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    SqlQuery query(_database);
    query.prepare("SELECT path FROM blacklist");
    if (!query.exec())
        return false;

    // Kept paths are compared exactly, unlike the look-up.
    QStringList superfluousPaths;
    while (query.next().hasData) {
        const QString path = query.stringValue(0);
        if (!keep.contains(path))
            superfluousPaths.append(path);
    }

    SqlQuery delQuery(_database);
    delQuery.prepare("DELETE FROM blacklist WHERE path = ?");
    for (const auto &path : std::as_const(superfluousPaths)) {
        // SQLite refuses new values for a statement that has run and was not reset, so this comes
        // before each binding.
        delQuery.reset_and_clear_bindings();
        delQuery.bindValue(1, path);
        if (!delQuery.exec())
            return false;
    }
    return true;
}

// Returns the number of deleted entries, or -1 if the journal could not be opened or the deletion
// failed.
int SyncJournalDb::wipeErrorBlacklist()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;
    SqlQuery query(_database);
    query.prepare("DELETE FROM blacklist");
    if (!query.exec()) {
        sqlFail(QStringLiteral("Deletion of whole blacklist failed"), query);
        return -1;
    }
    return query.numRowsAffected();
}

void SyncJournalDb::wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    // The category is compared by its number, the form in which setErrorBlacklistEntry() stores
    // it. Entries of other categories keep their retry count and waiting time.
    SqlQuery query(_database);
    query.prepare("DELETE FROM blacklist WHERE errorCategory=?1");
    query.bindValue(1, int(category));
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist category failed."), query);
}

void SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    if (file.isEmpty())
        return;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    SqlQuery query(_database);
    // An exact match, unlike the look-up.
    query.prepare("DELETE FROM blacklist WHERE path=?1");
    query.bindValue(1, file);
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist item failed."), query);
}

// Transfer state -------------------------------------------------------------------------------

SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    // _valid tells whether a row was found. It stays false for an unknown file and after a
    // failure, which makes a transfer start from the beginning in either case.
    QMutexLocker locker(&_mutex);
    DownloadInfo res;
    if (!checkConnect())
        return res;
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetDownloadInfoQuery,
        QByteArrayLiteral("SELECT tmpfile, etag, errorcount FROM downloadinfo WHERE path=?1"), _database);
    if (!succeeded(query))
        return res;
    query->bindValue(1, file);
    if (!succeeded(query->exec(), *query))
        return res;
    const auto next = query->next();
    if (!next.ok)
        qCDebug(lcDb) << "database error:" << query->error();
    if (next.hasData) {
        res._tmpfile = query->stringValue(0);
        res._etag = query->baValue(1);
        res._errorCount = query->intValue(2);
        res._valid = true;
    }
    return res;
}

// Stores or deletes, depending on i._valid: passing a default-constructed DownloadInfo is the way
// to forget a finished download.
void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    if (i._valid) {
        const auto query = _queryManager.get(PreparedSqlQueryManager::SetDownloadInfoQuery,
            QByteArrayLiteral(
                "INSERT OR REPLACE INTO downloadinfo (path, tmpfile, etag, errorcount) VALUES ( ?1 , ?2, ?3, ?4 )"),
            _database);
        if (!succeeded(query))
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._tmpfile);
        query->bindValue(3, i._etag);
        query->bindValue(4, i._errorCount);
        succeeded(query->exec(), *query);
    } else {
        // One of the statements prepared during the open, hence the call without SQL text.
        const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteDownloadInfoQuery);
        query->bindValue(1, file);
        succeeded(query->exec(), *query);
    }
}

QList<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    return getAndDeleteDownloadInfosNotKept([&keep](const QString &file) { return keep.contains(file); });
}

// Deletes the rows for which keep() says no, and returns what they held. The callback is called
// with the mutex held and while the SELECT is still running, so it should decide from the path
// alone.
QList<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteDownloadInfosNotKept(
    const std::function<bool(const QString &)> &keep)
{
    QList<DownloadInfo> empty_result;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return empty_result;

    SqlQuery query(_database);
    query.prepare("SELECT tmpfile, etag, errorcount, path FROM downloadinfo");
    if (!query.exec()) {
        qCDebug(lcDb) << "database error:" << query.error();
        return empty_result;
    }
    // Gathered completely before the first deletion, because the deletions change the table being
    // read. The path is kept alongside, as DownloadInfo does not contain it.
    QList<std::pair<QString, DownloadInfo>> stale;
    while (query.next().hasData) {
        const QString file = query.stringValue(3);
        if (keep(file))
            continue;
        DownloadInfo info;
        info._tmpfile = query.stringValue(0);
        info._etag = query.baValue(1);
        info._errorCount = query.intValue(2);
        info._valid = true;
        stale.append({ file, info });
    }

    const auto deleteQuery = _queryManager.get(PreparedSqlQueryManager::DeleteDownloadInfoQuery);
    // Hand back exactly the rows that are gone, so the caller can remove their temporary files
    // even when a later deletion fails.
    QList<DownloadInfo> deleted;
    for (const auto &[file, info] : std::as_const(stale)) {
        deleteQuery->reset_and_clear_bindings();
        deleteQuery->bindValue(1, file);
        if (!deleteQuery->exec()) {
            qCDebug(lcDb) << "database error:" << deleteQuery->error();
            break;
        }
        deleted.append(info);
    }
    return deleted;
}

int SyncJournalDb::downloadInfoCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;
    SqlQuery query("SELECT count(*) FROM downloadinfo", _database);
    if (!query.exec() || !query.next().hasData) {
        sqlFail(QStringLiteral("Count number of downloadinfo entries failed"), query);
        return 0;
    }
    return query.intValue(0);
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    QMutexLocker locker(&_mutex);
    UploadInfo res;
    if (!checkConnect())
        return res;
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetUploadInfoQuery,
        QByteArrayLiteral(
            "SELECT chunk, transferid, errorcount, size, modtime, contentChecksum, sentSize, sentChecksum FROM "
            "uploadinfo WHERE path=?1"),
        _database);
    if (!succeeded(query))
        return res;
    query->bindValue(1, file);
    if (!succeeded(query->exec(), *query))
        return res;
    const auto next = query->next();
    if (!next.ok)
        qCDebug(lcDb) << "database error:" << query->error();
    if (next.hasData) {
        res._chunk = query->intValue(0);
        // Read as 64 bits and then narrowed: the id is unsigned, and one above 2147483647 does not
        // fit into an int.
        res._transferid = uint(query->int64Value(1));
        res._errorCount = query->intValue(2);
        res._size = qint64(query->int64Value(3));
        res._modtime = qint64(query->int64Value(4));
        res._contentChecksum = query->baValue(5);
        // Rows from before the two sent columns existed hold NULL in them. As noted at the schema
        // upgrade, such a row just means that the transfer cannot be resumed.
        res._sentSize = qint64(query->int64Value(6));
        res._sentChecksum = query->baValue(7);
        res._valid = true;
    }
    return res;
}

// Works like setDownloadInfo(): a valid info replaces the row of this file, an invalid one deletes
// it.
void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    if (i._valid) {
        const auto query = _queryManager.get(PreparedSqlQueryManager::SetUploadInfoQuery,
            QByteArrayLiteral("INSERT OR REPLACE INTO uploadinfo (path, chunk, transferid, errorcount, size, modtime, "
                              "contentChecksum, sentSize, sentChecksum) VALUES ( ?1 , ?2, ?3 , ?4 ,  ?5, ?6 , ?7 , "
                              "?8 , ?9 )"),
            _database);
        if (!succeeded(query))
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._chunk);
        query->bindValue(3, i._transferid);
        query->bindValue(4, i._errorCount);
        query->bindValue(5, i._size);
        query->bindValue(6, i._modtime);
        query->bindValue(7, i._contentChecksum);
        query->bindValue(8, i._sentSize);
        query->bindValue(9, i._sentChecksum);
        succeeded(query->exec(), *query);
    } else {
        const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteUploadInfoQuery);
        query->bindValue(1, file);
        succeeded(query->exec(), *query);
    }
}

QList<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    return deleteUploadInfosNotKept([&keep](const QString &file) { return keep.contains(file); });
}

// Deletes the uploads that keep() rejects and returns their transfer ids. The ids are collected
// before the deletions, so the list names each rejected upload, including those whose row was left
// when a deletion failed. As with the downloads, keep() runs with the mutex held.
QList<uint> SyncJournalDb::deleteUploadInfosNotKept(const std::function<bool(const QString &)> &keep)
{
    QMutexLocker locker(&_mutex);
    QList<uint> ids;
    if (!checkConnect())
        return ids;

    SqlQuery query(_database);
    query.prepare("SELECT path,transferid FROM uploadinfo");
    if (!query.exec())
        return ids;
    QStringList superfluousPaths;
    while (query.next().hasData) {
        const QString file = query.stringValue(0);
        if (!keep(file)) {
            superfluousPaths.append(file);
            ids.append(uint(query.intValue(1)));
        }
    }

    const auto deleteQuery = _queryManager.get(PreparedSqlQueryManager::DeleteUploadInfoQuery);
    for (const auto &file : std::as_const(superfluousPaths)) {
        deleteQuery->reset_and_clear_bindings();
        deleteQuery->bindValue(1, file);
        if (!deleteQuery->exec()) {
            qCDebug(lcDb) << "database error:" << deleteQuery->error();
            break;
        }
    }
    return ids;
}

QList<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    QMutexLocker locker(&_mutex);
    QList<PollInfo> res;
    if (!checkConnect())
        return res;
    SqlQuery query("SELECT path, modtime, filesize, pollpath FROM async_poll", _database);
    if (!query.exec())
        return res;
    while (query.next().hasData) {
        PollInfo info;
        info._file = query.stringValue(0);
        info._modtime = qint64(query.int64Value(1));
        info._fileSize = qint64(query.int64Value(2));
        info._url = query.stringValue(3);
        res.append(info);
    }
    return res;
}

// Stores the poll job of a file, or removes it when the URL is empty. REPLACE alone would not do:
// without a key there is no conflict, and a second job for the same file would be added beside the
// first.
void SyncJournalDb::setPollInfo(const PollInfo &info)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // The table has no key: clearing the path first keeps one poll job per file.
    if (info._url.isEmpty())
        qCDebug(lcDb) << "Deleting Poll job" << LoggablePath::of(info._file);
    SqlQuery query("DELETE FROM async_poll WHERE path=?", _database);
    query.bindValue(1, info._file);
    if (!query.exec()) {
        sqlFail(QStringLiteral("setPollInfo DELETE FROM async_poll"), query);
        return;
    }
    if (info._url.isEmpty())
        return;

    // Reuses the query object with new SQL. The plain question marks are numbered from the left,
    // starting at 1.
    query.prepare("INSERT OR REPLACE INTO async_poll (path, modtime, filesize, pollpath) VALUES( ? , ? , ? , ? )");
    query.bindValue(1, info._file);
    query.bindValue(2, info._modtime);
    query.bindValue(3, info._fileSize);
    query.bindValue(4, info._url);
    if (!query.exec())
        sqlFail(QStringLiteral("setPollInfo INSERT OR REPLACE INTO async_poll"), query);
}

// Rows of type 4 below the path become type 5, and an empty path covers the whole table. The row
// of the path itself is not changed by this first statement. If it fails the connection is closed,
// so the second one is not tried.
void SyncJournalDb::markVirtualFileForDownloadRecursively(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query("UPDATE metadata SET type=5 WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') AND type=4;",
        _database);
    query.bindValue(1, path);
    if (!query.exec()) {
        qCDebug(lcDb) << "database error:" << query.error();
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET type=5 path: %1")
                    .arg(QString::fromUtf8(path)),
            query);
        return;
    }

    // Also re-read the folders at, below and above the path from the server.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '' OR "
                  "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0')))) AND type == 2;");
    query.bindValue(1, path);
    if (!query.exec()) {
        qCDebug(lcDb) << "database error:" << query.error();
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET md5='_invalid_' path: %1")
                    .arg(QString::fromUtf8(path)),
            query);
    }
}

// Selective sync -------------------------------------------------------------------------------

QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QStringList result;
    TLN_ASSERT(ok);
    bool dummy = false;
    if (!ok)
        ok = &dummy;

    QMutexLocker locker(&_mutex);
    if (!checkConnect()) {
        *ok = false;
        return result;
    }
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetSelectiveSyncListQuery,
        QByteArrayLiteral("SELECT path FROM selectivesync WHERE type=?1"), _database);
    if (!query) {
        qCDebug(lcDb) << "database error:" << query->error();
        *ok = false;
        return result;
    }
    query->bindValue(1, int(type));
    if (!query->exec()) {
        qCDebug(lcDb) << "database error:" << query->error();
        *ok = false;
        return result;
    }
    for (;;) {
        const auto next = query->next();
        if (!next.ok) {
            qCDebug(lcDb) << "database error:" << query->error();
            *ok = false;
            return result;
        }
        if (!next.hasData)
            break;
        // Entries end with a slash so that "A/" cannot match the start of "AB".
        // findPathInSelectiveSyncList() relies on that form.
        result.append(Utility::trailingSlashPath(query->stringValue(0)));
    }
    *ok = true;
    return result;
}

void SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // Makes sure that a transaction surrounds the savepoint; if one is already running, this does
    // nothing.
    startTransaction();

    // A savepoint makes the replacement all-or-nothing even inside the journal's long-running
    // transaction: a list that is half old and half new would sync folders the user excluded.
    SqlQuery savepoint(_database);
    savepoint.prepare("SAVEPOINT selectivesync_update;");
    if (!savepoint.exec()) {
        qCWarning(lcDb) << "SQL error when starting to replace selective sync list" << savepoint.error();
        return;
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint in place, so it has to be released
    // as well. Other writes of the surrounding transaction are not affected and stay pending.
    auto rollBack = [&] {
        SqlQuery rollback(_database);
        rollback.prepare("ROLLBACK TO SAVEPOINT selectivesync_update;");
        if (!rollback.exec())
            qCWarning(lcDb) << "SQL error when rolling back selective sync list" << rollback.error();
        rollback.prepare("RELEASE SAVEPOINT selectivesync_update;");
        rollback.exec();
    };

    SqlQuery delQuery("DELETE FROM selectivesync WHERE type == ?1", _database);
    delQuery.bindValue(1, int(type));
    if (!delQuery.exec()) {
        qCWarning(lcDb) << "SQL error when deleting selective sync list" << list << delQuery.error();
        rollBack();
        return;
    }

    // The statement is prepared once and run for each path. The table has no key, so a path given
    // twice is stored twice.
    SqlQuery insQuery("INSERT INTO selectivesync VALUES (?1, ?2)", _database);
    for (const auto &path : list) {
        insQuery.reset_and_clear_bindings();
        insQuery.bindValue(1, path);
        insQuery.bindValue(2, int(type));
        if (!insQuery.exec()) {
            qCWarning(lcDb) << "SQL error when inserting into selective sync" << type << LoggablePath::of(path)
                            << insQuery.error();
            rollBack();
            return;
        }
    }

    // Releasing hands the new list over to the surrounding transaction; nothing is durable until
    // the commit that follows.
    SqlQuery release(_database);
    release.prepare("RELEASE SAVEPOINT selectivesync_update;");
    if (!release.exec())
        qCWarning(lcDb) << "SQL error when storing selective sync list" << release.error();

    // This also commits whatever else was pending in the transaction, and then starts a new one.
    commitInternal(QStringLiteral("setSelectiveSyncList"), true);
}

// Tells whether the path or a folder above it is in the list. The list has to be sorted, its
// entries have to end with a slash, and none may lie below another one; a single "/" covers
// everything.
bool SyncJournalDb::findPathInSelectiveSyncList(const QStringList &list, const QString &path)
{
    if (list.size() == 1 && list.first() == QLatin1String("/"))
        return true;
    const QString pathSlash = path + QLatin1Char('/');
    // Either the entry found is the path itself, or the one before it is the only candidate for a
    // folder above. With "A/" and "B/C/" in the list, "B/C/d" finds the end, and "B/C/" before it
    // is a prefix, so the result is true. For "B" the search stops at "B/C/", the entry before it
    // is "A/", and the result is false.
    const auto it = std::lower_bound(list.cbegin(), list.cend(), pathSlash);
    if (it != list.cend() && *it == pathSlash)
        return true;
    if (it == list.cbegin())
        return false;
    return pathSlash.startsWith(*std::prev(it));
}

// Conflicts ------------------------------------------------------------------------------------

ConflictRecord SyncJournalDb::caseConflictRecord(
    PreparedSqlQueryManager::Key key, const QByteArray &sql, const QString &value)
{
    ConflictRecord entry;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return entry;
    const auto query = _queryManager.get(key, sql, _database);
    if (!succeeded(query))
        return entry;
    query->bindValue(1, value);
    if (!succeeded(query->exec(), *query))
        return entry;
    const auto next = query->next();
    if (!next.ok)
        qCDebug(lcDb) << "database error:" << query->error();
    if (!next.hasData)
        return entry;
    entry.path = query->baValue(0);
    entry.baseFileId = query->baValue(1);
    entry.baseModtime = qint64(query->int64Value(2));
    entry.baseEtag = query->baValue(3);
    entry.basePath = query->baValue(4);
    return entry;
}

// Writes to either conflict table. The SQL of both callers has to take the five values in the
// order bound below.
void SyncJournalDb::storeConflictRecord(
    PreparedSqlQueryManager::Key key, const QByteArray &sql, const ConflictRecord &record)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(key, sql, _database);
    if (!succeeded(query))
        return;
    // Only the plain conflicts table has such a flag. It is cleared before the row is written,
    // which does no harm if the write fails: the look-ups then simply ask the table.
    if (key == PreparedSqlQueryManager::SetConflictRecordQuery)
        _conflictsTableEmpty = false;
    query->bindValue(1, record.path);
    query->bindValue(2, record.baseFileId);
    query->bindValue(3, record.baseModtime);
    query->bindValue(4, record.baseEtag);
    query->bindValue(5, record.basePath);
    succeeded(query->exec(), *query);
}

// For statements with a single parameter and no rows in the result. Failures appear in the log and
// are not reported to the caller.
void SyncJournalDb::runCachedStatement(PreparedSqlQueryManager::Key key, const QByteArray &sql, const QVariant &value)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(key, sql, _database);
    if (!succeeded(query))
        return;
    query->bindValue(1, value);
    succeeded(query->exec(), *query);
}

ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    ConflictRecord entry;
    QMutexLocker locker(&_mutex);
    // The journal is opened first because the opening is what sets the flag. While it is true, the
    // look-up made for each file costs no query.
    if (!checkConnect() || _conflictsTableEmpty)
        return entry;
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetConflictRecordQuery,
        QByteArrayLiteral("SELECT baseFileId, baseModtime, baseEtag, basePath FROM conflicts WHERE path=?1;"),
        _database);
    if (!succeeded(query))
        return entry;
    query->bindValue(1, path);
    if (!succeeded(query->exec(), *query))
        return entry;
    const auto next = query->next();
    if (!next.ok)
        qCDebug(lcDb) << "database error:" << query->error();
    if (!next.hasData)
        return entry;
    // The path is the search key and not among the selected columns, so it is copied from the
    // argument.
    entry.path = path;
    entry.baseFileId = query->baValue(0);
    entry.baseModtime = qint64(query->int64Value(1));
    entry.baseEtag = query->baValue(2);
    entry.basePath = query->baValue(3);
    return entry;
}

void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    storeConflictRecord(PreparedSqlQueryManager::SetConflictRecordQuery,
        "INSERT OR REPLACE INTO conflicts (path, baseFileId, baseModtime, baseEtag, basePath) VALUES (?1, ?2, ?3, ?4, "
        "?5);",
        record);
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    runCachedStatement(
        PreparedSqlQueryManager::DeleteConflictRecordQuery, "DELETE FROM conflicts WHERE path=?1;", path);
}

QByteArrayList SyncJournalDb::conflictRecordPaths()
{
    QMutexLocker locker(&_mutex);
    QByteArrayList paths;
    if (!checkConnect())
        return paths;
    SqlQuery query(_database);
    query.prepare("SELECT path FROM conflicts");
    if (!query.exec()) {
        qCDebug(lcDb) << "database error:" << query.error();
        return paths;
    }
    while (query.next().hasData)
        paths.append(query.baValue(0));
    return paths;
}

// Finds the file a conflict copy belongs to. The record leads to a file id, and the id to the
// current path, so the base file is found even after a rename. If several rows share the id, the
// last one delivered wins. Without a record, or with an id that leads nowhere, the name is derived
// from the pattern of the conflict file's name.
QByteArray SyncJournalDb::conflictFileBaseName(const QByteArray &conflictName)
{
    const auto conflict = conflictRecord(conflictName);
    QByteArray result;
    if (conflict.isValid()) {
        const bool ok = getFileRecordsByFileId(conflict.baseFileId, [&result](const SyncJournalFileRecord &record) {
            if (!record._path.isEmpty())
                result = record._path;
        });
        if (!ok)
            qCWarning(lcDb) << "conflictFileBaseName failed to getFileRecordsByFileId: "
                            << LoggablePath::of(conflictName);
    }
    if (result.isEmpty())
        result = Utility::conflictFileBaseNameFromPattern(conflictName);
    return result;
}

ConflictRecord SyncJournalDb::caseConflictRecordByBasePath(const QString &baseNamePath)
{
    return caseConflictRecord(PreparedSqlQueryManager::GetCaseClashConflictRecordQuery,
        "SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts WHERE basePath=?1;", baseNamePath);
}

ConflictRecord SyncJournalDb::caseConflictRecordByPath(const QString &path)
{
    return caseConflictRecord(PreparedSqlQueryManager::GetCaseClashConflictRecordByPathQuery,
        "SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts WHERE path=?1;", path);
}

void SyncJournalDb::setCaseConflictRecord(const ConflictRecord &record)
{
    // The table is unique in path and in basePath, and REPLACE removes rows that clash in either.
    // A new conflict for the same base file thus takes the place of the older one, even under
    // another path.
    storeConflictRecord(PreparedSqlQueryManager::SetCaseClashConflictRecordQuery,
        "INSERT OR REPLACE INTO caseconflicts (path, baseFileId, baseModtime, baseEtag, basePath) VALUES (?1, ?2, ?3, "
        "?4, ?5);",
        record);
}

void SyncJournalDb::deleteCaseClashConflictByPathRecord(const QString &path)
{
    runCachedStatement(
        PreparedSqlQueryManager::DeleteCaseClashConflictRecordQuery, "DELETE FROM caseconflicts WHERE path=?1;", path);
}

// Keeps the case conflict records in step when a folder is renamed. The base path is changed
// separately, since it may lie outside the moved folder and then stays as it is.
void SyncJournalDb::moveCaseConflictRecordsBelow(const QByteArray &from, const QByteArray &to)
{
    const QByteArray prefix = from + '/';
    // Replaces the leading folder: with from "A" and to "X", "A/b" becomes "X" followed by "/b".
    // The prefix ends with a slash, so "AB/c" is not touched.
    const auto moved = [&](const QByteArray &path) { return path.startsWith(prefix) ? to + path.mid(from.size()) : path; };
    // The list is complete before the loop begins, so deleting and inserting in the loop does not
    // affect what it walks over.
    for (const QByteArray &path : caseClashConflictRecordPaths()) {
        if (!path.startsWith(prefix))
            continue;
        ConflictRecord record = caseConflictRecordByPath(QString::fromUtf8(path));
        if (!record.isValid())
            continue;
        // The path is the key, so storing the record under its new path does not by itself remove
        // the old row. The record was read before and is still complete in memory.
        deleteCaseClashConflictByPathRecord(QString::fromUtf8(path));
        record.path = moved(record.path);
        record.basePath = moved(record.basePath);
        setCaseConflictRecord(record);
    }
}

QByteArrayList SyncJournalDb::caseClashConflictRecordPaths()
{
    QMutexLocker locker(&_mutex);
    QByteArrayList paths;
    if (!checkConnect())
        return paths;
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetAllCaseClashConflictPathQuery,
        QByteArrayLiteral("SELECT path FROM caseconflicts;"), _database);
    if (!succeeded(query))
        return paths;
    if (!succeeded(query->exec(), *query))
        return paths;
    while (query->next().hasData)
        paths.append(query->baValue(0));
    return paths;
}

// Folder values --------------------------------------------------------------------------------

QByteArray SyncJournalDb::dataFingerprint()
{
    // An empty result means that no fingerprint is stored or that it could not be read.
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetDataFingerprintQuery,
        QByteArrayLiteral("SELECT fingerprint FROM datafingerprint"), _database);
    if (!succeeded(query))
        return {};
    if (!succeeded(query->exec(), *query))
        return {};
    if (!query->next().hasData)
        return {};
    return query->baValue(0);
}

void SyncJournalDb::setDataFingerprint(const QByteArray &dataFingerprint)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto deleteQuery = _queryManager.get(PreparedSqlQueryManager::SetDataFingerprintQuery1,
        QByteArrayLiteral("DELETE FROM datafingerprint;"), _database);
    const auto insertQuery = _queryManager.get(PreparedSqlQueryManager::SetDataFingerprintQuery2,
        QByteArrayLiteral("INSERT INTO datafingerprint (fingerprint) VALUES (?1);"), _database);
    // Both statements are checked before the first one runs, so a problem with the INSERT shows up
    // while the old fingerprint is still there. Deleting first is what keeps the table at a single
    // row; being UNIQUE, the column would only prevent equal ones.
    if (!deleteQuery || !insertQuery) {
        qCDebug(lcDb) << "database error:" << deleteQuery->error() << insertQuery->error();
        return;
    }
    succeeded(deleteQuery->exec(), *deleteQuery);
    insertQuery->bindValue(1, dataFingerprint);
    succeeded(insertQuery->exec(), *insertQuery);
}

void SyncJournalDb::keyValueStoreSet(const QString &key, QVariant value)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(PreparedSqlQueryManager::SetKeyValueStoreQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO key_value_store (key, value) VALUES(?1, ?2);"), _database);
    if (!succeeded(query))
        return;
    query->bindValue(1, key);
    query->bindValue(2, value);
    succeeded(query->exec(), *query);
}

qint64 SyncJournalDb::keyValueStoreGetInt(const QString &key, qint64 defaultValue)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return defaultValue;
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetKeyValueStoreQuery,
        QByteArrayLiteral("SELECT value FROM key_value_store WHERE key=?1"), _database);
    if (!succeeded(query))
        return defaultValue;
    query->bindValue(1, key);
    query->exec();
    // A key that was not stored also ends here, so the debug line does not necessarily mean that
    // something failed.
    if (!query->next().hasData) {
        qCDebug(lcDb) << "database error:" << query->error();
        return defaultValue;
    }
    return qint64(query->int64Value(0));
}

void SyncJournalDb::keyValueStoreDelete(const QString &key)
{
    QMutexLocker locker(&_mutex);
    // Opened like every other operation: a delete on a closed journal must not be lost.
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteKeyValueStoreQuery,
        QByteArrayLiteral("DELETE FROM key_value_store WHERE key=?1;"), _database);
    if (!query) {
        qCDebug(lcDb) << "database error:" << query->error();
        qCWarning(lcDb) << "Failed to initOrReset _deleteKeyValueStoreQuery";
        return;
    }
    query->bindValue(1, key);
    if (!query->exec()) {
        qCDebug(lcDb) << "database error:" << query->error();
        qCWarning(lcDb) << "Failed to exec _deleteKeyValueStoreQuery for key" << key;
    }
}

// An empty token means that the folder is not recorded as locked or that the look-up failed.
QByteArray SyncJournalDb::e2EeLockedFolder(const QByteArray &folderId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetE2EeLockedFolderQuery,
        QByteArrayLiteral("SELECT token FROM e2EeLockedFolders WHERE folderId=?1;"), _database);
    if (!succeeded(query))
        return {};
    query->bindValue(1, folderId);
    if (!succeeded(query->exec(), *query))
        return {};
    if (!query->next().hasData)
        return {};
    return query->baValue(0);
}

QList<QPair<QByteArray, QByteArray>> SyncJournalDb::e2EeLockedFolders()
{
    QMutexLocker locker(&_mutex);
    QList<QPair<QByteArray, QByteArray>> folders;
    if (!checkConnect())
        return folders;
    // SELECT * delivers the columns in the order of the CREATE statement, folderId and then token,
    // and the pairs are built on that order.
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetE2EeLockedFoldersQuery,
        QByteArrayLiteral("SELECT * FROM e2EeLockedFolders"), _database);
    if (!succeeded(query))
        return folders;
    if (!succeeded(query->exec(), *query))
        return folders;
    while (query->next().hasData)
        folders.append({ query->baValue(0), query->baValue(1) });
    return folders;
}

// Stores one token per folder: folderId is the key, so a new token replaces the old one.
void SyncJournalDb::setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    const auto query = _queryManager.get(PreparedSqlQueryManager::SetE2EeLockedFolderQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO e2EeLockedFolders (folderId, token) VALUES (?1, ?2);"), _database);
    if (!succeeded(query))
        return;
    query->bindValue(1, folderId);
    query->bindValue(2, folderToken);
    succeeded(query->exec(), *query);
}

void SyncJournalDb::deleteE2EeLockedFolder(const QByteArray &folderId)
{
    runCachedStatement(PreparedSqlQueryManager::DeleteE2EeLockedFolderQuery,
        "DELETE FROM e2EeLockedFolders WHERE folderId=?1;", folderId);
}

namespace {
// Kept in the key/value store, one key a name: "<prefix><folder>/<encrypted name>" -> local path.
const QString pendingUploadPrefix = QStringLiteral("e2eeUnconfirmedUpload:");
// The prefixes are part of the stored keys. With another text, entries written earlier would no
// longer be found. They share the table with ordinary keys, which must not begin with either of
// them.
const QString pendingDeletePrefix = QStringLiteral("e2eeUnconfirmedDelete:");

// Folder "A/B" and name "f1" give the key "<prefix>A/B/f1". The encrypted name must not contain a
// slash, because e2eePendingNames() splits at the last one to get the two parts back.
QString pendingNameKey(const QString &prefix, const QString &folder, const QString &encryptedName)
{
    return prefix + folder + QLatin1Char('/') + encryptedName;
}
} // namespace

QList<SyncJournalDb::E2eePendingName> SyncJournalDb::e2eePendingNames(const QString &prefix)
{
    QMutexLocker locker(&_mutex);
    QList<E2eePendingName> names;
    if (!checkConnect())
        return names;
    // Compares the start of the key as plain text, so no character of the prefix acts as a
    // wildcard. SQLite counts characters where QString counts UTF-16 units, which is the same
    // number for the ASCII prefixes in use.
    SqlQuery query("SELECT key, value FROM key_value_store WHERE substr(key, 1, ?1) = ?2 ORDER BY key;", _database);
    query.bindValue(1, prefix.size());
    query.bindValue(2, prefix);
    if (!query.exec())
        return names;
    while (query.next().hasData) {
        const QString key = query.stringValue(0).mid(prefix.size());
        const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
        names.append({ key.left(slash), key.mid(slash + 1), query.stringValue(1) });
    }
    return names;
}

void SyncJournalDb::setE2eePendingUpload(const E2eePendingUpload &upload)
{
    keyValueStoreSet(pendingNameKey(pendingUploadPrefix, upload.folder, upload.encryptedName), upload.path);
}

QList<SyncJournalDb::E2eePendingUpload> SyncJournalDb::e2eePendingUploads()
{
    return e2eePendingNames(pendingUploadPrefix);
}

// Asks whether the row exists, whatever path is stored in it. A journal that cannot be read gives
// false.
bool SyncJournalDb::hasE2eePendingUpload(const QString &folder, const QString &encryptedName)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    // Uses the same key of the statement cache as keyValueStoreGetInt(). One key stands for one
    // statement, so the SQL has to be the same in both methods.
    const auto query = _queryManager.get(PreparedSqlQueryManager::GetKeyValueStoreQuery,
        QByteArrayLiteral("SELECT value FROM key_value_store WHERE key=?1"), _database);
    if (!succeeded(query))
        return false;
    query->bindValue(1, pendingNameKey(pendingUploadPrefix, folder, encryptedName));
    return query->exec() && query->next().hasData;
}

void SyncJournalDb::deleteE2eePendingUpload(const QString &folder, const QString &encryptedName)
{
    keyValueStoreDelete(pendingNameKey(pendingUploadPrefix, folder, encryptedName));
}

void SyncJournalDb::setE2eePendingDelete(const E2eePendingDelete &deletion)
{
    keyValueStoreSet(pendingNameKey(pendingDeletePrefix, deletion.folder, deletion.encryptedName), deletion.path);
}

QList<SyncJournalDb::E2eePendingDelete> SyncJournalDb::e2eePendingDeletes()
{
    return e2eePendingNames(pendingDeletePrefix);
}

void SyncJournalDb::deleteE2eePendingDelete(const QString &folder, const QString &encryptedName)
{
    keyValueStoreDelete(pendingNameKey(pendingDeletePrefix, folder, encryptedName));
}

// Pin states -----------------------------------------------------------------------------------

SyncJournalDb::PinStateInterface SyncJournalDb::internalPinStates()
{
    // The returned object works through a pointer to this journal and takes the journal's mutex in
    // its calls, so it must not outlive the journal.
    return PinStateInterface(this);
}

// Gives the state stored for exactly this path. An empty result means failure, while a path
// without a row is a regular answer.
Optional<PinState> SyncJournalDb::PinStateInterface::rawForPath(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    const auto query = _db->_queryManager.get(PreparedSqlQueryManager::GetRawPinStateQuery,
        QByteArrayLiteral("SELECT pinState FROM flags WHERE path == ?1;"), _db->_database);
    if (!succeeded(query))
        return {};
    query->bindValue(1, path);
    query->exec();
    const auto next = query->next();
    if (!succeeded(next.ok, *query))
        return {};
    // A path without a row inherits its parent's state.
    if (!next.hasData)
        return PinState::Inherited;
    return static_cast<PinState>(query->intValue(0));
}

// Gives the state that applies to a path after inheritance: its own, or that of the nearest folder
// above with a state set. Rows with NULL or 0 are passed over, so the search goes on further up.
Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPath(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    // The path itself, the folders above it and the root all match; the longest path is the
    // nearest one. For "A/B/c" with rows for "", "A" and "A/B", the row "A/B" wins. A row "A/Bx"
    // does not match, since "A/B/c" lies outside the range from "A/Bx/" to "A/Bx0".
    const auto query = _db->_queryManager.get(PreparedSqlQueryManager::GetEffectivePinStateQuery,
        QByteArrayLiteral(
            "SELECT pinState FROM flags WHERE ((?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) "
            "OR path == '') AND pinState is not null AND pinState != 0 ORDER BY length(path) DESC LIMIT 1;"),
        _db->_database);
    if (!succeeded(query))
        return {};
    query->bindValue(1, path);
    query->exec();
    const auto next = query->next();
    if (!succeeded(next.ok, *query))
        return {};
    // Nothing is set on the whole way up to the root, so the default applies.
    if (!next.hasData)
        return PinState::AlwaysLocal;
    return static_cast<PinState>(query->intValue(0));
}

// Gives the state of a folder if everything below agrees with it. Inherited as a result does not
// mean inheritance here; it marks a folder with differing states below it. An empty result means
// failure.
Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPathRecursive(const QByteArray &path)
{
    const auto basePin = effectiveForPath(path);
    if (!basePin)
        return {};

    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    // DISTINCT keeps the result down to one row per state, however many items are pinned below the
    // folder. The loop can stop at the first state that differs.
    const auto query = _db->_queryManager.get(PreparedSqlQueryManager::GetSubPinsQuery,
        QByteArrayLiteral(
            "SELECT DISTINCT pinState FROM flags WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') "
            "AND pinState is not null and pinState != 0;"),
        _db->_database);
    if (!succeeded(query))
        return {};
    query->bindValue(1, path);
    query->exec();
    for (;;) {
        const auto next = query->next();
        if (!succeeded(next.ok, *query))
            return {};
        if (!next.hasData)
            break;
        if (static_cast<PinState>(query->intValue(0)) != *basePin)
            return PinState::Inherited;
    }
    return *basePin;
}

// Replaces the state of this one path. Rows below it keep their own states and still win over this
// one, because the nearest row counts; wipeForPathAndBelow() removes them where the new state
// should apply to the whole folder.
void SyncJournalDb::PinStateInterface::setForPath(const QByteArray &path, PinState state)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return;
    const auto query = _db->_queryManager.get(PreparedSqlQueryManager::SetPinStateQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO flags(path, pinState) VALUES(?1, ?2);"), _db->_database);
    if (!succeeded(query))
        return;
    query->bindValue(1, path);
    query->bindValue(2, int(state));
    succeeded(query->exec(), *query);
}

void SyncJournalDb::PinStateInterface::wipeForPathAndBelow(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return;
    // Covers the path itself as well as what lies below it. An empty path clears the whole table,
    // including the row for the root.
    const auto query = _db->_queryManager.get(PreparedSqlQueryManager::WipePinStateQuery,
        QByteArrayLiteral(
            "DELETE FROM flags WHERE  ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        _db->_database);
    if (!succeeded(query))
        return;
    query->bindValue(1, path);
    succeeded(query->exec(), *query);
}

// Returns the rows as they are stored, without inheritance. An empty Optional means failure,
// whereas an empty list means that no path has a row. If the query cannot run, the connection is
// closed, and the next use opens it again.
Optional<QList<std::pair<QByteArray, PinState>>> SyncJournalDb::PinStateInterface::rawList()
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    SqlQuery query("SELECT path, pinState FROM flags;", _db->_database);
    if (!query.exec()) {
        qCWarning(lcDb) << "SQL Error"
                        << "PinStateInterface::rawList" << query.error();
        _db->close();
        TLN_ASSERT(false);
        return {};
    }
    QList<std::pair<QByteArray, PinState>> result;
    for (;;) {
        const auto next = query.next();
        if (!next.ok) {
            qCDebug(lcDb) << "database error:" << query.error();
            return {};
        }
        if (!next.hasData)
            break;
        result.append({ query.baValue(0), static_cast<PinState>(query.intValue(1)) });
    }
    return result;
}

Optional<SyncJournalDb::HasHydratedDehydrated> SyncJournalDb::hasHydratedOrDehydratedFiles(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    // Asks just for the distinct types, so even a big folder gives a handful of rows. The path
    // itself counts as well, and an empty path covers the whole journal.
    const auto query = _queryManager.get(PreparedSqlQueryManager::CountDehydratedFilesQuery,
        QByteArrayLiteral("SELECT DISTINCT type FROM metadata WHERE ((path == ?1 OR (path > (?1||'/') AND path < "
                          "(?1||'0'))) OR ?1 == '');"),
        _database);
    if (!succeeded(query))
        return {};
    query->bindValue(1, path);
    query->exec();
    HasHydratedDehydrated result;
    for (;;) {
        const auto next = query->next();
        if (!succeeded(next.ok, *query))
            return {};
        if (!next.hasData)
            break;
        const auto type = static_cast<LowSyncEnums::ItemType>(query->intValue(0));
        // A file marked for dehydration still has its content, so it counts as hydrated; one
        // marked for download does not have it yet and counts as dehydrated. Other types, folders
        // among them, set neither flag.
        if (type == LowSyncEnums::ItemTypeFile || type == LowSyncEnums::ItemTypeVirtualFileDehydration)
            result.hasHydrated = true;
        if (type == LowSyncEnums::ItemTypeVirtualFile || type == LowSyncEnums::ItemTypeVirtualFileDownload)
            result.hasDehydrated = true;
    }
    return result;
}

// Removes pin states of paths that have no file record. The root is left out because its path is
// empty and has no record. A path that was pinned before its record was written would lose its
// state too, so this belongs at a point where the records are complete.
void SyncJournalDb::deleteStaleFlagsEntries()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    SqlQuery delQuery("DELETE FROM flags WHERE path != '' AND path NOT IN (SELECT path from metadata);", _database);
    if (!delQuery.exec())
        sqlFail(QStringLiteral("deleteStaleFlagsEntries"), delQuery);
}

// Remote re-discovery --------------------------------------------------------------------------

void SyncJournalDb::schedulePathForRemoteDiscovery(const QString &fileName)
{
    schedulePathForRemoteDiscovery(fileName.toUtf8());
}

// Makes the next run read a folder and the folders above it from the server again, now by invalid
// etags in the table and, for later writes, through the filter used by setFileRecord(). The filter
// lasts until clearEtagStorageFilter() or close().
void SyncJournalDb::schedulePathForRemoteDiscovery(const QByteArray &fileName)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // Stored paths have no slash at the end, so "A/B/" has to become "A/B" to match its row. The
    // filter entry then gets exactly one slash again.
    QByteArray argument = fileName;
    if (argument.endsWith('/'))
        argument.chop(1);

    SqlQuery query(_database);
    // Matches the path and the folders above it: for "A/B" the rows "A" and "A/B", but not
    // "A/B/C". If the path is a file, its own row is skipped because of the type, and its folders
    // are still invalidated.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE (?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) "
                  "AND type == 2;");
    query.bindValue(1, argument);
    if (!query.exec())
        sqlFail(QStringLiteral("schedulePathForRemoteDiscovery path: %1").arg(QString::fromUtf8(fileName)), query);

    // Records written later in this run (or after a failed UPDATE) must not store real etags
    // for these folders either.
    _etagStorageFilter.append(argument + '/');
}

void SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    // The UPDATE runs under the mutex held here and on the connection that was just checked, as
    // that method requires.
    forceRemoteDiscoveryNextSyncLocked();
}

void SyncJournalDb::avoidRenamesOnNextSync(const QString &path)
{
    avoidRenamesOnNextSync(path.toUtf8());
}

// Makes the items at and below the path unrecognisable as moved ones: without file id and inode,
// neither getFileRecordsByFileId() nor getFileRecordByInode() leads to their rows. Both methods
// ignore the empty id and the inode 0 that are written here.
void SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    // The text '0' is stored as the number 0, since the column is declared INTEGER and SQLite
    // converts it.
    SqlQuery query(_database);
    query.prepare(
        "UPDATE metadata SET fileid = '', inode = '0' WHERE (path == ?1 OR (path > (?1||'/') AND path < (?1||'0')))");
    query.bindValue(1, path);
    if (!query.exec())
        sqlFail(QStringLiteral("avoidRenamesOnNextSync path: %1").arg(QString::fromUtf8(path)), query);

    // Folders whose content changed identity must be listed again.
    schedulePathForRemoteDiscovery(path);
}

// From here on setFileRecord() stores the etags it is given again. Called too early, while a run
// is still writing records of scheduled folders, it would let a valid etag overwrite the invalid
// one and the re-read would not happen.
void SyncJournalDb::clearEtagStorageFilter()
{
    _etagStorageFilter.clear();
}

} // namespace TLN
