/*
 * Checks that the SQLite settings taken from the environment reach the journal. The test program
 * starts itself again for each data row, with a journal path and the settings in the child's
 * environment. The child opens that journal in initTestCase, reports the result on stderr and
 * skips its remaining tests. The parent then searches the child's output for the expected log text
 * and, once the child has exited, queries the database file it left.
 */
#include "journaltesthelpers.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <cstdio>

using namespace TLN;
using namespace TLN::Test;

namespace {
// The journal reads its SQLite settings from the environment once per process, so every case
// runs in a child process of this test.
const char childVariable[] = "TLN_TEST_JOURNAL_CHILD";
} // namespace

class TestJournalEnvironment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QString dbPath = qEnvironmentVariable(childVariable);
        if (dbPath.isEmpty())
            return;
        {
            // The inner block destroys the journal, and so ends its use of the file, before the
            // output is flushed.
            SyncJournalDb journal(dbPath);
            const bool opened = journal.open();
            // The parent needs this marker because a skipped run does not count as failed, so the
            // exit code would not tell whether open succeeded.
            std::fprintf(stderr, "opened=%d\n", opened ? 1 : 0);
        }
        std::fflush(stderr);
        QSKIP("ran as the child of pragmasFollowTheEnvironment");
    }

    // The columns are three settings handed to the child, the journal mode later found in the
    // file, and a piece of the log. The synchronous level follows the journal mode: NORMAL with
    // wal, FULL with delete.
    void pragmasFollowTheEnvironment_data()
    {
        QTest::addColumn<QString>("journalMode");
        QTest::addColumn<QString>("lockingMode");
        QTest::addColumn<QString>("tempStore");
        QTest::addColumn<QString>("storedJournalMode");
        QTest::addColumn<QByteArray>("expectedLog");

        QTest::newRow("defaults") << ""
                                  << ""
                                  << ""
                                  << "wal" << QByteArray("sqlite3 synchronous= \"NORMAL\"");
        QTest::newRow("lower-case wal") << "wal"
                                        << ""
                                        << ""
                                        << "wal" << QByteArray("sqlite3 synchronous= \"NORMAL\"");
        QTest::newRow("delete") << "DELETE"
                                << ""
                                << ""
                                << "delete" << QByteArray("sqlite3 synchronous= \"FULL\"");
        QTest::newRow("normal locking") << ""
                                        << "NORMAL"
                                        << ""
                                        << "wal" << QByteArray("sqlite3 locking_mode= \"normal\"");
        QTest::newRow("exclusive by default") << ""
                                              << ""
                                              << ""
                                              << "wal" << QByteArray("sqlite3 locking_mode= \"exclusive\"");
        QTest::newRow("temp store") << ""
                                    << ""
                                    << "MEMORY"
                                    << "wal" << QByteArray("sqlite3 with temp_store = \"MEMORY\"");
        // Values are placed into SQL text, so anything SQLite does not know for the pragma is dropped.
        QTest::newRow("injected journal mode") << "DELETE; DROP TABLE metadata"
                                               << ""
                                               << ""
                                               << "wal" << QByteArray("Ignoring unsupported value");
        // The value is dropped as a whole rather than cut at the semicolon: the log shows
        // exclusive locking, not the "normal" that stands before it.
        QTest::newRow("injected locking mode") << ""
                                               << "NORMAL; DROP TABLE flags"
                                               << ""
                                               << "wal" << QByteArray("sqlite3 locking_mode= \"exclusive\"");
    }

    void pragmasFollowTheEnvironment()
    {
        QFETCH(QString, journalMode);
        QFETCH(QString, lockingMode);
        QFETCH(QString, tempStore);
        QFETCH(QString, storedJournalMode);
        QFETCH(QByteArray, expectedLog);

        const QString dbPath = newJournalPath();
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        // The presence of this path is what makes the new process act as the child.
        env.insert(QString::fromLatin1(childVariable), dbPath);
        env.insert(QStringLiteral("PELLION_SQLITE_JOURNAL_MODE"), journalMode);
        env.insert(QStringLiteral("PELLION_SQLITE_LOCKING_MODE"), lockingMode);
        env.insert(QStringLiteral("PELLION_SQLITE_TEMP_STORE"), tempStore);
        // Replaces any logging rules inherited from the caller, which might otherwise hide the
        // lines searched for below.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("corvath.*.debug=false"));
        child.setProcessEnvironment(env);
        // Starts the same executable without arguments.
        child.start(QCoreApplication::applicationFilePath(), {});
        // Waits up to 60 seconds, so a child that hangs fails the row; one that could not be
        // started fails it too.
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardError() + child.readAllStandardOutput();
        QVERIFY2(output.contains("opened=1"), output.constData());
        QVERIFY2(output.contains(expectedLog), output.constData());

        // A database file remembers WAL mode, so a new connection still sees it. The query has to
        // wait for the child's exit because an open journal locks its file.
        QCOMPARE(queryRows(dbPath, "PRAGMA journal_mode;"), QStringList({ storedJournalMode }));
        // The full number of tables shows that the schema was created and that no DROP TABLE from
        // an injected value was run.
        QCOMPARE(queryRows(dbPath, "SELECT count(*) FROM sqlite_master WHERE type='table';"), QStringList({ "14" }));
    }
};

TLN_TEST_MAIN(TestJournalEnvironment)
#include "tst_journalenvironment.moc"
