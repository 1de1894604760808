/*
 * Checks a thin C++ layer over SQLite by driving real database files on disk: how values are bound
 * and read back, how statements are prepared, stepped and reset, and how a connection opens, fails
 * and closes. The helpers at the top open one connection or run one statement each, and the tests
 * combine them. Most cases follow one path: put a file into a known state, open it through the
 * class, then look at the returned flags, the error id and the rows. The tests on broken and
 * locked files belong together, since the first kind must be replaced on a read-write open while
 * the second must be left as it is.
 */
#include "preparedsqlquerymanager.h"
#include "sqldatabase.h"
#include "testenvironment.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

using namespace TLN;

namespace {
// The tests count on getting a path where no database exists yet, so that an open without
// preparation creates one and its schema count starts at 0.
QString newDbPath()
{
    return QDir(Test::TestEnvironment::makeTempDir(QStringLiteral("sql"))).filePath(QStringLiteral("test.db"));
}

bool execRaw(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool exec(SqlDatabase &db, const QByteArray &sql)
{
    SqlQuery query(sql, db);
    return query.exec();
}

/// The first column of the first row `sql` yields; -1 without a row.
int firstInt(SqlDatabase &db, const QByteArray &sql)
{
    // The query is stepped right after it is prepared, without exec(). The -1 cannot be mistaken
    // for a result of count(*), which is 0 or more.
    SqlQuery query(sql, db);
    return query.next().hasData ? query.intValue(0) : -1;
}

/// Creates a database at `path` with what `statements` write into it.
bool writeDatabase(const QString &path, const QByteArrayList &statements)
{
    // The connection is local, so it is gone before the caller damages, locks or reopens the file.
    SqlDatabase db;
    if (!db.openOrCreateReadWrite(path))
        return false;
    for (const QByteArray &sql : statements) {
        if (!exec(db, sql))
            return false;
    }
    return true;
}

/// The number of tables and indexes a database holds: none in one that was created anew.
constexpr const char *countSchema = "SELECT count(*) FROM sqlite_master;";

/// The page cache of the connection, from SQLite's default to one smaller than the file.
void addCacheSizes()
{
    // A value of 0 leaves SQLite's default in place. 16 KiB is room for four pages of 4096 bytes,
    // so a file of more than eight such pages cannot be held in it as a whole.
    QTest::addColumn<int>("cacheKiB");
    QTest::newRow("default cache") << 0;
    QTest::newRow("small cache") << 16;
}
} // namespace

class TestSqlDatabase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bindingStoresTheRightSqlType_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("sqlType");
        QTest::addColumn<QByteArray>("stored");

        // A null QString becomes SQL NULL while an empty one becomes text of length zero. A null
        // QByteArray, further down, is stored as empty text too and not as NULL.
        QTest::newRow("null string") << QVariant(QString()) << "null" << QByteArray();
        QTest::newRow("empty string") << QVariant(QLatin1String("")) << "text" << QByteArray("");
        QTest::newRow("string") << QVariant(QStringLiteral("a/\u00e9")) << "text" << QByteArray("a/\xc3\xa9");
        QTest::newRow("null byte array") << QVariant(QByteArray()) << "text" << QByteArray("");
        QTest::newRow("byte array") << QVariant(QByteArray("etag")) << "text" << QByteArray("etag");
        QTest::newRow("bool") << QVariant(true) << "integer" << QByteArray("1");
        QTest::newRow("int") << QVariant(-7) << "integer" << QByteArray("-7");
        // 1 << 40 needs more than 32 bits, so a binding that went through int would lose the
        // value.
        QTest::newRow("int64") << QVariant(qint64(1) << 40) << "integer" << QByteArray("1099511627776");
        // 3000000000 is above 2147483647, the largest signed 32-bit number, and would turn
        // negative if it were narrowed to one.
        QTest::newRow("uint64") << QVariant(quint64(3000000000ULL)) << "integer" << QByteArray("3000000000");
        QTest::newRow("double") << QVariant(1.5) << "real" << QByteArray("1.5");
    }

    void bindingStoresTheRightSqlType()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, sqlType);
        QFETCH(QByteArray, stored);

        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(newDbPath()));
        // The column has no declared type, so SQLite converts nothing on the way in and typeof()
        // reports what was really bound.
        QVERIFY(exec(db, "CREATE TABLE t(v);"));
        // Parameters count from 1, while the result columns read further down count from 0.
        SqlQuery insert("INSERT INTO t VALUES (?1);", db);
        insert.bindValue(1, value);
        QVERIFY(insert.exec());

        SqlQuery select("SELECT typeof(v), v FROM t;", db);
        QVERIFY(select.exec());
        QVERIFY(select.next().hasData);
        QCOMPARE(select.stringValue(0), sqlType);
        // The bytes alone cannot tell NULL from empty text, because a null and an empty QByteArray
        // compare equal. This check and the typeof() one do.
        QCOMPARE(select.nullValue(1), sqlType == QLatin1String("null"));
        QCOMPARE(select.baValue(1), stored);
    }

    void emptyStatementPreparesNothing()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(newDbPath()));
        SqlQuery query(db);
        // Blank SQL is no error to SQLite: the result is 0, but there is no statement either, so
        // the exec() that follows has to refuse.
        QCOMPARE(query.prepare("   "), 0);
        QTest::ignoreMessage(QtWarningMsg, "Can't exec query, statement unprepared.");
        QVERIFY(!query.exec());
    }

    void execDoesNotStepReadingStatements()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(newDbPath()));
        QVERIFY(exec(db, "CREATE TABLE t(v);"));
        SqlQuery insert("INSERT INTO t VALUES (1), (2);", db);
        QVERIFY(insert.exec());
        QCOMPARE(insert.numRowsAffected(), 2);

        // The keyword is in lower case on purpose of the check below: isSelect() has to recognise
        // it in this form as well.
        SqlQuery select("select v from t order by v;", db);
        QVERIFY(select.isSelect());
        // Executing twice and still reading 1 first shows that exec() consumes no row. Had it
        // stepped, the first next() would give 2.
        QVERIFY(select.exec());
        QVERIFY(select.exec());
        QVERIFY(select.next().hasData);
        QCOMPARE(select.intValue(0), 1);
        QVERIFY(select.next().hasData);
        QCOMPARE(select.intValue(0), 2);
        // Running out of rows is not a failure: ok stays true and only hasData turns false.
        const auto end = select.next();
        QVERIFY(end.ok);
        QVERIFY(!end.hasData);

        // A statement that yields a row without being a SELECT is not "done".
        SqlQuery returning("INSERT INTO t VALUES (3) RETURNING v;", db);
        QVERIFY(!returning.exec());
        QCOMPARE(returning.errorId(), SQLITE_ROW);
    }

    void transactionsRepeatAndSurviveAFailureAndAReopen()
    {
        const QString path = newDbPath();
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(path));
        QVERIFY(exec(db, "CREATE TABLE t(v);"));
        // Several rounds on one connection show that beginning and committing work again after
        // they have run once. They leave three rows.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(db.transaction());
            QVERIFY(exec(db, "INSERT INTO t VALUES (1);"));
            QVERIFY(db.commit());
        }
        // Refused statements report why, and leave the next ones free to run.
        QVERIFY(!db.commit());
        QVERIFY(db.error().contains(QLatin1String("no transaction")));
        // The second transaction() fails because SQLite does not nest them, yet the first one
        // stays open and still takes the insert and the commit.
        QVERIFY(db.transaction());
        QVERIFY(!db.transaction());
        QVERIFY(db.error().contains(QLatin1String("within a transaction")));
        QVERIFY(exec(db, "INSERT INTO t VALUES (1);"));
        QVERIFY(db.commit());

        // Closing lets go of the statements kept for the connection; a new one makes its own.
        db.close();
        QCOMPARE(db.errorId(), SQLITE_OK);
        QVERIFY(db.openOrCreateReadWrite(path));
        QVERIFY(db.transaction());
        QVERIFY(exec(db, "INSERT INTO t VALUES (1);"));
        QVERIFY(db.commit());
        SqlQuery count("SELECT count(*) FROM t;", db);
        QVERIFY(count.next().hasData);
        // Three rows from the loop, one from after the refused statements and one from after the
        // reopen make 5.
        QCOMPARE(count.intValue(0), 5);
    }

    void failedStatementReportsItsError()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(newDbPath()));
        SqlQuery query(db);
        // SQLite looks up table names while it prepares, so a missing table already shows here and
        // not at the first step.
        QVERIFY(query.prepare("SELECT * FROM missing;") != 0);
        QVERIFY(query.error().contains(QLatin1String("missing")));
        QCOMPARE(query.lastQuery(), QByteArray("SELECT * FROM missing;"));
    }

    void notADatabaseIsReplacedOnlyInReadWriteMode()
    {
        const QString path = newDbPath();
        // The file starts without SQLite's header, so it cannot be taken for a database of any
        // kind.
        QVERIFY(Test::writeFile(path, QByteArray(4096, 'x')));
        QVERIFY(Test::writeFile(path + QLatin1String("-wal"), "stale log"));
        QVERIFY(Test::writeFile(path + QLatin1String("-journal"), "stale journal"));

        {
            // The read-only attempt has to come first, since the read-write one below replaces the
            // bytes compared here.
            SqlDatabase db;
            QVERIFY(!db.openReadOnly(path));
            QVERIFY(!db.isOpen());
            QCOMPARE(Test::readFile(path), QByteArray(4096, 'x'));
        }
        {
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path));
            QVERIFY(db.isOpen());
            // The stale companions of the broken file went with it.
            QVERIFY(!QFile::exists(path + QLatin1String("-wal")));
            QVERIFY(!QFile::exists(path + QLatin1String("-journal")));
            QCOMPARE(firstInt(db, countSchema), 0);
        }
    }

    void corruptDatabaseIsReplaced_data() { addCacheSizes(); }

    void corruptDatabaseIsReplaced()
    {
        QFETCH(int, cacheKiB);
        const QString path = newDbPath();
        // 2000 rows of 100 digits make at least 200,000 bytes, far more than the 32,768 the size
        // check below asks for.
        QVERIFY(writeDatabase(path,
            { "CREATE TABLE t(v TEXT);",
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 2000) "
                "INSERT INTO t SELECT printf('%0100d', x) FROM c;" }));
        // Overwrite the middle pages while the header stays valid.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 8 * 4096);
        // Page 1 with the header and the schema is skipped. The 24,576 bytes written end at offset
        // 28,672, still inside the file, so the damage shows only when the table's pages are read.
        file.seek(4096);
        file.write(QByteArray(6 * 4096, '\x5a'));
        file.close();

        SqlDatabase db;
        db.setCacheSizeKiB(cacheKiB);
        QVERIFY(db.openOrCreateReadWrite(path));
        QCOMPARE(firstInt(db, countSchema), 0);
    }

    void cacheSizeHoldsFromTheOpenOn_data()
    {
        QTest::addColumn<int>("kibibytes");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("brokenFile");
        QTest::addColumn<int>("expected");
        // SQLite's own default, in KiB as a negative page count.
        QTest::newRow("none asked for") << 0 << false << false << -2000;
        QTest::newRow("read-write") << 256 << false << false << -256;
        QTest::newRow("read-only") << 256 << true << false << -256;
        QTest::newRow("broken file replaced") << 256 << false << true << -256;
    }

    /// The size is the connection's from its open on, so that the consistency check already reads
    /// the file through it, also when a broken file was replaced.
    void cacheSizeHoldsFromTheOpenOn()
    {
        QFETCH(int, kibibytes);
        QFETCH(bool, readOnly);
        QFETCH(bool, brokenFile);
        QFETCH(int, expected);
        const QString path = newDbPath();
        if (brokenFile)
            QVERIFY(Test::writeFile(path, QByteArray(4096, 'x')));
        else
            QVERIFY(writeDatabase(path, { "CREATE TABLE t(v);" }));

        SqlDatabase db;
        // The size has to be set before the open. SQLite reports a size in KiB as a negative
        // number, so 256 reads back as -256.
        db.setCacheSizeKiB(kibibytes);
        QVERIFY(readOnly ? db.openReadOnly(path) : db.openOrCreateReadWrite(path));
        QCOMPARE(firstInt(db, "PRAGMA cache_size;"), expected);
        QCOMPARE(firstInt(db, countSchema), brokenFile ? 0 : 1);
    }

    void lockedDatabaseIsKeptAndOpensOnceFree_data() { addCacheSizes(); }

    void lockedDatabaseIsKeptAndOpensOnceFree()
    {
        QFETCH(int, cacheKiB);
        const QString path = newDbPath();
        QVERIFY(writeDatabase(path, { "CREATE TABLE keep(v);", "INSERT INTO keep VALUES (42);" }));

        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
        // The exclusive transaction keeps other connections from even reading the file, so the
        // open below cannot get as far as judging its content.
        QVERIFY(execRaw(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"));

        {
            SqlDatabase db;
            // Without a timeout the refusal comes at once instead of after a wait.
            db.setBusyTimeout(0);
            db.setCacheSizeKiB(cacheKiB);
            QVERIFY(!db.openOrCreateReadWrite(path));
            QVERIFY(!db.isOpen());
            // Extended result codes keep the primary code in the low byte: 261, one of the busy
            // variants, masked with 0xff gives 5, which is SQLITE_BUSY.
            QCOMPARE(db.errorId() & 0xff, SQLITE_BUSY);
        }

        // In exclusive locking mode the commit alone keeps the file lock. Only closing the
        // connection gives it up, so both steps are needed before the next open.
        QVERIFY(execRaw(other, "COMMIT;"));
        sqlite3_close(other);

        SqlDatabase db;
        db.setCacheSizeKiB(cacheKiB);
        QVERIFY(db.openOrCreateReadWrite(path));
        // The 42 proves that a busy file was not treated as a broken one and created anew.
        QCOMPARE(firstInt(db, "SELECT v FROM keep;"), 42);
    }

    void closeFinalisesCachedStatements()
    {
        const QString path = newDbPath();
        SqlDatabase db;
        PreparedSqlQueryManager manager;
        QVERIFY(db.openOrCreateReadWrite(path));
        {
            // The enumerator serves only as the key of the cached statement; the SQL passed along
            // is what runs. The block ends the handle's life before close().
            const auto query = manager.get(PreparedSqlQueryManager::GetDataFingerprintQuery, "SELECT 7;", db);
            QVERIFY(query);
            QVERIFY(query->next().hasData);
            QCOMPARE(query->intValue(0), 7);
        }
        // Without finalising, sqlite3_close would refuse to close a connection with statements.
        db.close();
        QVERIFY(!db.isOpen());
        QCOMPARE(db.errorId(), SQLITE_OK);

        QVERIFY(db.openOrCreateReadWrite(path));
        // The same key has to yield a statement of the new connection, as the one prepared before
        // close() belonged to the old.
        const auto again = manager.get(PreparedSqlQueryManager::GetDataFingerprintQuery, "SELECT 7;", db);
        QVERIFY(again);
        QVERIFY(again->next().hasData);
        QCOMPARE(again->intValue(0), 7);
    }

    void handleResetsTheStatementForTheNextUser()
    {
        SqlDatabase db;
        PreparedSqlQueryManager manager;
        QVERIFY(db.openOrCreateReadWrite(newDbPath()));
        // The second round gets the statement under the same key after the first one stepped it to
        // a row. SQLite refuses to bind to a statement that was not reset, so without the reset
        // `i` = 1 would not arrive.
        for (int i = 0; i < 2; ++i) {
            const auto query = manager.get(PreparedSqlQueryManager::GetKeyValueStoreQuery, "SELECT ?1;", db);
            QVERIFY(query);
            query->bindValue(1, i);
            QVERIFY(query->next().hasData);
            QCOMPARE(query->intValue(0), i);
        }
    }
};

TLN_TEST_MAIN(TestSqlDatabase)
#include "tst_sqldatabase.moc"
