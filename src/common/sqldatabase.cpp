/*
 * Wraps an SQLite connection and its statements. Opening sets the busy timeout and cache size,
 * then runs a consistency check; in read-write mode a file that SQLite itself calls broken is
 * deleted with its companions and created anew, while other failures leave it in place. Queries
 * enter themselves in their database's set once prepared, and close() finishes them before it lets
 * go of the connection. A query is prepared, bound, started with exec() and, for rows, read with
 * next(). Errors are kept as code and text on the object that met them.
 */
#include "sqldatabase.h"

#include "asserts.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>

#include <sqlite3.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcSql, "corvath.sync.database.sql", QtInfoMsg)

namespace {
// Twenty tries with 0.1 s after each wait about 2 s, on top of the connection's own busy timeout.
constexpr int maxBusyAttempts = 20;
constexpr int busyWaitMicroseconds = 100000;
constexpr qint64 minimumFreeSpaceForCheck = 1000000;

QString lastSqliteMessage(sqlite3 *db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString();
}

/// Only these answers prove that the file itself is broken. Busy, locked, full, I/O and
/// permission errors say nothing about the content and must never cost the user the journal.
bool meansBrokenFile(int code)
{
    // The low byte is the primary code; extended codes add detail above it. SQLITE_CORRUPT_VTAB is
    // 267, and 267 & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}
} // namespace

SqlDatabase::SqlDatabase() = default;

SqlDatabase::~SqlDatabase()
{
    close();
}

bool SqlDatabase::isOpen() const
{
    return _connection != nullptr;
}

sqlite3 *SqlDatabase::sqliteDb() const
{
    return _connection;
}

QString SqlDatabase::error() const
{
    return _errorText;
}

int SqlDatabase::errorId() const
{
    return _errorCode;
}

// Read while a connection is being opened, so set it before that.
void SqlDatabase::setBusyTimeout(int milliseconds)
{
    _busyTimeoutMs = milliseconds;
}

void SqlDatabase::setCacheSizeKiB(int kibibytes)
{
    _cacheSizeKiB = kibibytes;
}

bool SqlDatabase::openHelper(const QString &filename, int sqliteFlags)
{
    // An open connection stays as it is, even when `filename` names another file.
    if (isOpen())
        return true;

    // Without SQLite's own mutexes, two threads must not use this connection or its statements at
    // the same time.
    sqliteFlags |= SQLITE_OPEN_NOMUTEX;
    _errorCode = sqlite3_open_v2(filename.toUtf8().constData(), &_connection, sqliteFlags, nullptr);
    if (_errorCode != SQLITE_OK) {
        _errorText = lastSqliteMessage(_connection);
        qCWarning(lcSql) << "Error:" << _errorText << "for" << filename;
        if (_errorCode == SQLITE_CANTOPEN) {
            qCWarning(lcSql) << "CANTOPEN extended errcode: " << sqlite3_extended_errcode(_connection);
            qCWarning(lcSql) << "CANTOPEN system errno: " << sqlite3_system_errno(_connection);
        }
        // sqlite3_open_v2 hands out a handle even on failure; release it but keep the open's code.
        const int openCode = _errorCode;
        close();
        _errorCode = openCode;
        return false;
    }
    if (!_connection) {
        qCWarning(lcSql) << "Error: no database for" << filename;
        return false;
    }
    sqlite3_busy_timeout(_connection, _busyTimeoutMs);
    applyCacheSize();
    return true;
}

void SqlDatabase::applyCacheSize()
{
    if (_cacheSizeKiB <= 0)
        return;
    // Before the consistency check, which reads every page of the file once: a cache larger than
    // the owner keeps afterwards would only be filled with fresh memory, page by page, for that.
    // The statement reads the file's schema. Only memory depends on it: a file that is locked
    // (not waited for twice), broken or unreadable keeps SQLite's default here and meets the
    // check as before.
    const QByteArray pragma = "PRAGMA cache_size = -" + QByteArray::number(_cacheSizeKiB) + ";";
    sqlite3_busy_timeout(_connection, 0);
    if (sqlite3_exec(_connection, pragma.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        qCDebug(lcSql) << "Page cache size left as it is:" << lastSqliteMessage(_connection);
    // Runs after a failure as well, or later statements would no longer wait for locks.
    sqlite3_busy_timeout(_connection, _busyTimeoutMs);
}

// Copies the query's error into this object, because the query dies on return and
// openOrCreateReadWrite() judges the file by that code.
SqlDatabase::CheckDbResult SqlDatabase::checkDb()
{
    SqlQuery quick_check(*this);
    if (quick_check.prepare("PRAGMA quick_check;", /*allow_failure=*/true) != SQLITE_OK) {
        qCWarning(lcSql) << "Error preparing quick_check on database";
        _errorCode = quick_check.errorId();
        _errorText = quick_check.error();
        return CheckDbResult::PrepareFailed;
    }
    if (!quick_check.exec()) {
        qCWarning(lcSql) << "Error running quick_check on database";
        _errorCode = quick_check.errorId();
        _errorText = quick_check.error();
        return CheckDbResult::ExecFailed;
    }
    const auto step = quick_check.next();
    if (!step.ok) {
        // The check could not run to its answer (for example another process holds the file):
        // only SQLite's own verdict on the content counts as a failed check.
        _errorCode = quick_check.errorId();
        _errorText = quick_check.error();
        if (!meansBrokenFile(_errorCode)) {
            qCWarning(lcSql) << "Error running quick_check on database";
            return CheckDbResult::ExecFailed;
        }
    }
    // SQLite answers "ok" for a sound file and otherwise describes the damage. A step that failed
    // with a broken-file code has no row, so its empty text counts as a failed check too.
    const QString result = step.hasData ? quick_check.stringValue(0) : QString();
    if (result != QLatin1String("ok")) {
        qCWarning(lcSql) << "quick_check returned failure:" << result;
        return CheckDbResult::CheckFailed;
    }
    return CheckDbResult::Ok;
}

// Close the connection first. A file that is not there counts as removed, and one failure does not
// keep the others from being removed.
bool SqlDatabase::removeBrokenDatabaseFiles(const QString &filename)
{
    bool ok = true;
    for (const auto *suffix : { "", "-wal", "-shm", "-journal" }) {
        const QString path = filename + QLatin1String(suffix);
        QFile file(path);
        if (file.exists() && !file.remove()) {
            qCWarning(lcSql) << "Could not remove broken database file" << path << file.errorString();
            ok = false;
        }
    }
    return ok;
}

bool SqlDatabase::openOrCreateReadWrite(const QString &filename)
{
    if (isOpen())
        return true;
    // Has to be asked before opening, which creates the file.
    const bool isNew = !QFileInfo::exists(filename);
    if (!openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        return false;
    // Its write-ahead log and shared-memory files take the database's mode: one step closes
    // all three to other users.
    if (isNew)
        QFile::setPermissions(filename, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    const auto checkResult = checkDb();
    if (checkResult == CheckDbResult::Ok)
        return true;

    // Low space and CANTOPEN return before the test for a broken file, so the file is kept in both
    // cases. A free space of -1 does not count as low.
    if (checkResult == CheckDbResult::PrepareFailed) {
        const qint64 freeSpace = Utility::freeDiskSpace(QFileInfo(filename).absolutePath());
        if (freeSpace != -1 && freeSpace < minimumFreeSpaceForCheck) {
            qCWarning(lcSql) << "Can't prepare consistency check and disk space is low:" << freeSpace;
            close();
            return false;
        }
        if (_errorCode == SQLITE_CANTOPEN) {
            qCWarning(lcSql) << "Can't open db to prepare consistency check, aborting";
            close();
            return false;
        }
    }

    // A failed check counts as broken whatever the code, since a check that ran and described
    // damage leaves no error code. Otherwise the code decides: 11 (SQLITE_CORRUPT) means broken, 5
    // (SQLITE_BUSY) keeps the file.
    const bool broken = checkResult == CheckDbResult::CheckFailed || meansBrokenFile(_errorCode);
    if (!broken) {
        // Keep the file: the error text and code tell the caller why, and the next open retries.
        qCWarning(lcSql) << "Consistency check could not run, keeping database" << filename << "error:" << _errorCode
                         << _errorText;
        const int checkCode = _errorCode;
        close();
        _errorCode = checkCode;
        return false;
    }

    qCCritical(lcSql) << "Consistency check failed, removing broken db" << filename;
    close();
    // The companions belong to the broken file: a stale write-ahead log would be replayed
    // into the fresh database.
    if (!removeBrokenDatabaseFiles(filename)) {
        _errorText = QStringLiteral("Could not remove the broken database %1").arg(filename);
        return false;
    }
    return openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

bool SqlDatabase::openReadOnly(const QString &filename)
{
    if (isOpen())
        return true;
    if (!openHelper(filename, SQLITE_OPEN_READONLY))
        return false;
    if (checkDb() != CheckDbResult::Ok) {
        qCWarning(lcSql) << "Consistency check failed in readonly mode, giving up" << filename;
        close();
        return false;
    }
    return true;
}

// `statement` points to the slot that keeps the prepared statement until close() finalizes it. A
// failed preparation leaves the slot empty, so the next call tries again.
bool SqlDatabase::runKept(sqlite3_stmt **statement, const char *sql)
{
    if (!_connection)
        return false;
    // Kept prepared: a sync begins and commits a transaction for every few files, and parsing
    // the statement each time costs more than running it.
    if (!*statement) {
        _errorCode = sqlite3_prepare_v2(_connection, sql, -1, statement, nullptr);
        if (_errorCode != SQLITE_OK) {
            _errorText = lastSqliteMessage(_connection);
            *statement = nullptr;
            return false;
        }
    }
    const int rc = sqlite3_step(*statement);
    // Reset at once, whatever the outcome: a statement left running would hold the transaction.
    sqlite3_reset(*statement);
    // BEGIN and COMMIT give no rows, so SQLITE_DONE is their success and is stored as SQLITE_OK.
    _errorCode = rc == SQLITE_DONE ? SQLITE_OK : rc;
    if (_errorCode != SQLITE_OK)
        _errorText = lastSqliteMessage(_connection);
    return _errorCode == SQLITE_OK;
}

// A plain BEGIN takes no lock yet; that happens at the first read or write. SQLite refuses it
// while a transaction is already open.
bool SqlDatabase::transaction()
{
    return runKept(&_beginStatement, "BEGIN");
}

// When COMMIT fails with SQLITE_BUSY, the transaction stays open and can be committed again.
bool SqlDatabase::commit()
{
    return runKept(&_commitStatement, "COMMIT");
}

// Statements go first, because sqlite3_close refuses with SQLITE_BUSY while one is left. Queries
// that outlive this call hold no statement any more: their exec() and next() fail with a warning.
void SqlDatabase::close()
{
    if (!_connection)
        return;
    // finish() removes the query from the set, so work on a copy.
    const auto queries = _preparedQueries;
    for (SqlQuery *query : queries)
        query->finish();
    _preparedQueries.clear();
    for (sqlite3_stmt **kept : { &_beginStatement, &_commitStatement }) {
        sqlite3_finalize(*kept);
        *kept = nullptr;
    }
    _errorCode = sqlite3_close(_connection);
    if (_errorCode != SQLITE_OK) {
        _errorText = lastSqliteMessage(_connection);
        qCWarning(lcSql) << "Closing database failed" << _errorText;
    }
    _connection = nullptr;
}

// ---------------------------------------------------------------------------------------------

SqlQuery::SqlQuery(SqlDatabase &db)
    : _sqldb(&db)
    , _connection(db.sqliteDb())
{ }

SqlQuery::SqlQuery(const QByteArray &sql, SqlDatabase &db)
    : _sqldb(&db)
    , _connection(db.sqliteDb())
{
    prepare(sql);
}

SqlQuery::~SqlQuery()
{
    finish();
}

void SqlQuery::storeError()
{
    _errorText = lastSqliteMessage(_connection);
}

// Finalizes an earlier statement before making the new one. Only a successful preparation puts the
// query into the database's set, through which close() finds it.
int SqlQuery::prepare(const QByteArray &sql, bool allow_failure)
{
    // Failure is allowed only for the consistency check, whose caller reports it; both log.
    Q_UNUSED(allow_failure)
    _sqlText = sql.trimmed();
    finish();
    if (_sqlText.isEmpty())
        return _errorCode;

    int attempts = 0;
    do {
        _errorCode = sqlite3_prepare_v2(_connection, _sqlText.constData(), -1, &_stmt, nullptr);
        if (_errorCode != SQLITE_BUSY && _errorCode != SQLITE_LOCKED)
            break;
        ++attempts;
        Utility::usleep(busyWaitMicroseconds);
    } while (attempts < maxBusyAttempts);

    if (_errorCode != SQLITE_OK) {
        storeError();
        qCWarning(lcSql) << "Sqlite prepare statement error:" << _errorText << "in" << _sqlText;
        return _errorCode;
    }
    TLN_ASSERT(_stmt);
    if (_stmt && _sqldb)
        _sqldb->_preparedQueries.insert(this);
    return 0;
}

static bool startsWithIgnoringCase(const QByteArray &text, const char *prefix)
{
    const QByteArray p(prefix);
    return text.size() >= p.size() && qstrnicmp(text.constData(), p.constData(), p.size()) == 0;
}

bool SqlQuery::isSelect()
{
    return startsWithIgnoringCase(_sqlText, "SELECT");
}

bool SqlQuery::isPragma()
{
    return startsWithIgnoringCase(_sqlText, "PRAGMA");
}

bool SqlQuery::exec()
{
    if (!_stmt) {
        qCWarning(lcSql) << "Can't exec query, statement unprepared.";
        return false;
    }
    if (isSelect() || isPragma())
        return true;

    int attempts = 0;
    int rc = SQLITE_OK;
    do {
        rc = sqlite3_step(_stmt);
        if (rc == SQLITE_LOCKED) {
            // sqlite3_reset returns the error of the step before it, so rc stays SQLITE_LOCKED and
            // the loop goes on.
            rc = sqlite3_reset(_stmt);
            ++attempts;
            Utility::usleep(busyWaitMicroseconds);
        } else if (rc == SQLITE_BUSY) {
            ++attempts;
            Utility::usleep(busyWaitMicroseconds);
        }
    } while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempts < maxBusyAttempts);
    _errorCode = rc;

    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        storeError();
        qCWarning(lcSql) << "Sqlite exec statement error:" << rc << _errorText << "in" << _sqlText;
        if (rc == SQLITE_IOERR) {
            qCWarning(lcSql) << "IOERR extended errcode: " << sqlite3_extended_errcode(_connection);
            qCWarning(lcSql) << "IOERR system errno: " << sqlite3_system_errno(_connection);
        }
    }
    return rc == SQLITE_DONE;
}

SqlQuery::NextResult SqlQuery::next()
{
    NextResult result;
    if (!_stmt) {
        qCWarning(lcSql) << "Can't step query, statement unprepared.";
        return result;
    }
    // Not busy means that the statement is fresh, reset or at its end. Only such a first step may
    // be retried: the reset in the loop starts the query over, and in the middle of a result the
    // caller would get the first rows again.
    const bool firstStep = !sqlite3_stmt_busy(_stmt);
    _errorCode = sqlite3_step(_stmt);
    if (firstStep) {
        int attempts = 0;
        while ((_errorCode == SQLITE_LOCKED || _errorCode == SQLITE_BUSY) && attempts < maxBusyAttempts) {
            sqlite3_reset(_stmt);
            Utility::usleep(busyWaitMicroseconds);
            _errorCode = sqlite3_step(_stmt);
            ++attempts;
        }
    }
    // The end of the rows is no error: ok is true and hasData false. Check hasData before reading
    // a column.
    result.ok = _errorCode == SQLITE_ROW || _errorCode == SQLITE_DONE;
    result.hasData = _errorCode == SQLITE_ROW;
    if (!result.ok) {
        storeError();
        qCWarning(lcSql) << "Sqlite step statement error:" << _errorCode << _errorText << "in" << _sqlText;
    }
    return result;
}

// Positions count from 1. The text binds pass SQLITE_TRANSIENT, so that SQLite copies the bytes
// before the local strings go away.
void SqlQuery::bindValueInternal(int pos, const QVariant &value)
{
    if (!_stmt) {
        TLN_ASSERT(false);
        return;
    }
    int res = SQLITE_OK;
    auto bindText16 = [&](const QString &text) {
        return sqlite3_bind_text16(_stmt, pos, text.utf16(), int(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    };
    switch (value.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
        res = sqlite3_bind_int(_stmt, pos, value.toInt());
        break;
    case QMetaType::Double:
        res = sqlite3_bind_double(_stmt, pos, value.toDouble());
        break;
    // A uint can exceed a 32-bit int (3000000000 does), so it is bound with 64 bits. An unsigned
    // 64-bit value above the signed range is stored as a negative number, and int64Value() casts
    // it back.
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        res = sqlite3_bind_int64(_stmt, pos, value.toLongLong());
        break;
    case QMetaType::QDateTime:
        res = bindText16(value.toDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")));
        break;
    case QMetaType::QTime:
        res = bindText16(value.toTime().toString(QStringLiteral("hh:mm:ss.zzz")));
        break;
    case QMetaType::QString: {
        const QString str = value.toString();
        res = str.isNull() ? sqlite3_bind_null(_stmt, pos) : bindText16(str);
        break;
    }
    // Bytes are stored as text. A null array becomes empty text, whereas a null string above
    // becomes NULL.
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        res = sqlite3_bind_text(
            _stmt, pos, bytes.isNull() ? "" : bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    default:
        res = bindText16(value.toString());
        break;
    }
    if (res != SQLITE_OK) {
        qCWarning(lcSql) << "ERROR binding SQL value:" << value << "error:" << res;
        TLN_ASSERT(res == 0);
    }
}

QString SqlQuery::stringValue(int index)
{
    const void *text = sqlite3_column_text16(_stmt, index);
    if (!text)
        return QString();
    return QString::fromUtf16(static_cast<const char16_t *>(text));
}

QByteArray SqlQuery::baValue(int index)
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(_stmt, index));
    return QByteArray(data, sqlite3_column_bytes(_stmt, index));
}

// No copy is made: the view points into SQLite's memory and ends with the next step, reset or
// finalize, or when the column is converted to another type.
QByteArrayView SqlQuery::baView(int index)
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(_stmt, index));
    return QByteArrayView(data, data ? sqlite3_column_bytes(_stmt, index) : 0);
}

int SqlQuery::intValue(int index)
{
    return sqlite3_column_int(_stmt, index);
}

quint64 SqlQuery::int64Value(int index)
{
    return static_cast<quint64>(sqlite3_column_int64(_stmt, index));
}

// Ask before reading the column as another type: after a conversion SQLite no longer defines what
// the type call returns.
bool SqlQuery::nullValue(int index)
{
    return sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

// The count belongs to the connection, not to this query: read it right after the INSERT, UPDATE
// or DELETE.
int SqlQuery::numRowsAffected()
{
    return sqlite3_changes(_connection);
}

int SqlQuery::errorId() const
{
    return _errorCode;
}

QString SqlQuery::error() const
{
    return _errorText;
}

const QByteArray &SqlQuery::lastQuery() const
{
    return _sqlText;
}

// A second call does nothing. sqlite3_finalize repeats the error of the last step, so a code
// stored here can stem from running the query.
void SqlQuery::finish()
{
    if (!_stmt)
        return;
    _errorCode = sqlite3_finalize(_stmt);
    if (_errorCode != SQLITE_OK && _errorCode != SQLITE_ROW && _errorCode != SQLITE_DONE)
        storeError();
    _stmt = nullptr;
    if (_sqldb)
        _sqldb->_preparedQueries.remove(this);
}

// SQLite keeps bindings across a reset, so they are cleared separately; otherwise a value from one
// use could reach the next.
void SqlQuery::reset_and_clear_bindings()
{
    if (!_stmt)
        return;
    _errorCode = sqlite3_reset(_stmt);
    if (_errorCode != SQLITE_OK)
        storeError();
    _errorCode = sqlite3_clear_bindings(_stmt);
    if (_errorCode != SQLITE_OK)
        storeError();
}

} // namespace TLN
