#pragma once

#include "lowsynclib.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QSet>
#include <QString>
#include <QVariant>

struct sqlite3;
struct sqlite3_stmt;

namespace TLN {

TLN_LOWSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcSql)

    class SqlQuery;
class PreparedSqlQueryManager;

/// One SQLite connection. Opened without SQLite's own mutex: the owner serialises every call.
class TLN_LOWSYNC_EXPORT SqlDatabase
{
    Q_DISABLE_COPY(SqlDatabase)
public:
    SqlDatabase();
    ~SqlDatabase();

    /// Opens (creating when missing) and checks the file. A file that SQLite reports as corrupt
    /// or not a database is replaced by a new, empty one; any other failure (busy, locked, full
    /// disk, I/O) keeps the file and fails, so a later call can try again.
    bool openOrCreateReadWrite(const QString &filename);
    /// Opens and checks the file; never changes or removes it.
    bool openReadOnly(const QString &filename);

    bool isOpen() const;
    sqlite3 *sqliteDb() const;
    QString error() const;
    /// Result code of the last open, BEGIN, COMMIT, close or failed check.
    int errorId() const;

    bool transaction();
    bool commit();
    void close();

    /// How long a single SQLite call waits for a lock held by another connection.
    /// Applies to connections opened after the call.
    void setBusyTimeout(int milliseconds);
    /// KiB of page cache of connections opened after the call; 0 leaves SQLite's default.
    /// Applies from the open on, the consistency check included.
    void setCacheSizeKiB(int kibibytes);

    enum class CheckDbResult {
        Ok = 0,
        PrepareFailed = 1,
        ExecFailed = 2,
        CheckFailed = 3,
    };

private:
    bool openHelper(const QString &filename, int sqliteFlags);
    void applyCacheSize();
    CheckDbResult checkDb();
    bool removeBrokenDatabaseFiles(const QString &filename);
    /// Runs one of the statements kept prepared for the connection's lifetime.
    bool runKept(sqlite3_stmt **statement, const char *sql);

    sqlite3 *_connection = nullptr;
    QString _errorText;
    int _errorCode = 0;
    QSet<SqlQuery *> _preparedQueries;
    int _busyTimeoutMs = 5000;
    int _cacheSizeKiB = 0;
    sqlite3_stmt *_beginStatement = nullptr;
    sqlite3_stmt *_commitStatement = nullptr;

    friend class SqlQuery;
};

/// One prepared statement on a SqlDatabase.
class TLN_LOWSYNC_EXPORT SqlQuery
{
    Q_DISABLE_COPY(SqlQuery)
public:
    SqlQuery() = default;
    explicit SqlQuery(SqlDatabase &db);
    SqlQuery(const QByteArray &sql, SqlDatabase &db);
    ~SqlQuery();

    struct NextResult
    {
        bool ok = false;
        bool hasData = false;
    };

    /// Returns the SQLite result code, 0 on success.
    int prepare(const QByteArray &sql, bool allow_failure = false);

    /// `pos` is the SQLite parameter number ("?1" is 1).
    template<class T> void bindValue(int pos, const T &value) { bindValueInternal(pos, QVariant::fromValue(value)); }
    void bindValue(int pos, const QByteArray &value) { bindValueInternal(pos, QVariant(value)); }
    void bindValue(int pos, const QVariant &value) { bindValueInternal(pos, value); }

    /// Runs a statement that yields no rows; SELECT and PRAGMA statements are read with next().
    bool exec();
    NextResult next();

    QString stringValue(int index);
    QByteArray baValue(int index);
    /// The bytes of a column without a copy; valid until the next step of the query.
    QByteArrayView baView(int index);
    int intValue(int index);
    quint64 int64Value(int index);
    bool nullValue(int index);

    bool isSelect();
    bool isPragma();
    int numRowsAffected();
    int errorId() const;
    QString error() const;
    const QByteArray &lastQuery() const;
    void reset_and_clear_bindings();

private:
    void bindValueInternal(int pos, const QVariant &value);
    void finish();
    void storeError();

    SqlDatabase *_sqldb = nullptr;
    sqlite3 *_connection = nullptr;
    sqlite3_stmt *_stmt = nullptr;
    QString _errorText;
    int _errorCode = 0;
    QByteArray _sqlText;

    friend class SqlDatabase;
    friend class PreparedSqlQueryManager;
};

} // namespace TLN
