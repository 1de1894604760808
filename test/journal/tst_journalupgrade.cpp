/*
 * Tests how SyncJournalDb opens journals written with older table layouts, and how an old journal
 * file is moved to its current name. The upgrade tests build a database with raw SQL, let
 * SyncJournalDb open it, and then check the result through the journal's own calls or by querying
 * the file directly. The migration tests never open a database: they use small text files as
 * markers, so the contents show which file ended up where. Each test makes its own journal or
 * folder, so the tests share no state.
 */
#include "journaltesthelpers.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QTest>

using namespace TLN;
using namespace TLN::Test;

namespace {
/// The layout of a journal written before any column or index was added.
QList<QByteArray> oldestLayout(int major, int minor, int patch)
{
    // The column counts matter to the tests below: metadata has 10 columns, uploadinfo 6,
    // blacklist 5 and conflicts 4. Columns added by an upgrade come after these, so adding or
    // removing one here shifts the expected positions and totals.
    return {
        "CREATE TABLE metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,gid "
        "INTEGER,"
        "mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),PRIMARY KEY(phash));",
        "CREATE TABLE uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,errorcount INTEGER,size "
        "INTEGER(8),"
        "modtime INTEGER(8),PRIMARY KEY(path));",
        "CREATE TABLE blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],lastTryModtime INTEGER[8],retrycount "
        "INTEGER,"
        "errorstring VARCHAR[4096],PRIMARY KEY(path));",
        "CREATE TABLE conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime INTEGER);",
        "CREATE TABLE version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom VARCHAR(256));",
        QStringLiteral("INSERT INTO version VALUES (%1, %2, %3, 'old');").arg(major).arg(minor).arg(patch).toUtf8(),
    };
}

// Gives one value for each of the ten original metadata columns, by position, so it works only
// while the table still has exactly those columns. Path and etag are pasted into the SQL text
// unescaped and must not contain a single quote.
QByteArray insertOldRow(const QByteArray &path, int type, const QByteArray &etag)
{
    return QStringLiteral("INSERT INTO metadata VALUES (%1, %2, '%3', 7, 0, 0, 0, 1600000000, %4, '%5');")
        .arg(SyncJournalDb::getPHash(path))
        .arg(path.size())
        .arg(QString::fromUtf8(path))
        .arg(type)
        .arg(QString::fromUtf8(etag))
        .toUtf8();
}

// Creates a journal holding "a" and its child "a/f" and returns its path, or an empty string if a
// statement failed, which callers check first.
QString oldJournal(int major, int minor, int patch, const QList<QByteArray> &extra = {})
{
    const QString path = newJournalPath();
    auto statements = oldestLayout(major, minor, patch);
    // The extra statements run last because the rows are inserted by position. An ALTER TABLE on
    // metadata placed before them would make the ten-value inserts fail.
    statements << insertOldRow("a", 2, "etag-a") << insertOldRow("a/f", 0, "etag-f") << extra;
    if (!execSql(path, statements))
        return {};
    return path;
}
} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot it
// is named after, which then runs once per row.
class TestJournalUpgrade : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oldestJournalIsUpgradedInPlace()
    {
        const QString path = oldJournal(2, 2, 9, { "INSERT INTO blacklist VALUES ('b', 'e', 1, 2, 'failed');" });
        // A failed QVERIFY or QCOMPARE returns from the slot at once, so the later steps can rely
        // on the earlier ones.
        QVERIFY(!path.isEmpty());
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.open());
            SyncJournalFileRecord rec;
            QVERIFY(journal.getFileRecord(QByteArray("a/f"), &rec));
            QCOMPARE(rec._etag, QByteArray("etag-f"));
            QCOMPARE(rec._inode, 7ULL);
            // Fields whose columns did not exist when the row was written must read as empty, not
            // as an error.
            QVERIFY(rec._fileId.isEmpty());
            QVERIFY(rec._checksumHeader.isEmpty());
            QVERIFY(rec._remotePerm.isNull());
            QCOMPARE(childrenOf(journal, "a"), QStringList({ "a/f" }));
            const auto blacklisted = journal.errorBlacklistEntry(QStringLiteral("b"));
            QCOMPARE(blacklisted._retryCount, 2);
            QCOMPARE(blacklisted._lastTryTime, 0);
        }
        // The journal object is gone by now, so this reads what was left in the file. New columns
        // are appended: the ten old ones keep indexes 0 to 9, and the first new one is at index
        // 10.
        const QStringList columns = queryRows(path, "SELECT name FROM pragma_table_info('metadata');");
        QCOMPARE(columns.size(), 32);
        QCOMPARE(columns.at(10), QStringLiteral("fileid"));
        QCOMPARE(columns.last(), QStringLiteral("livePhotoFile"));
        // Skipping the six original columns leaves just the added ones, in the order they were
        // added.
        QCOMPARE(queryRows(path, "SELECT name FROM pragma_table_info('uploadinfo');").mid(6),
            QStringList({ "contentChecksum", "sentSize", "sentChecksum" }));
        QCOMPARE(
            queryRows(path, "SELECT name FROM pragma_table_info('conflicts');").last(), QStringLiteral("basePath"));
        QCOMPARE(queryRows(path, "SELECT name FROM pragma_table_info('blacklist');").size(), 10);
        QCOMPARE(
            queryRows(path, "SELECT count(*) FROM sqlite_master WHERE name='metadata_fileid';"), QStringList({ "1" }));
        // The old layout has five tables; opening the journal creates the missing ones.
        QCOMPARE(queryRows(path, "SELECT count(*) FROM sqlite_master WHERE type='table';"), QStringList({ "14" }));
    }

    // A journal from before the record of a transfer kept the part sent: its row stays as it was,
    // with no part sent. A client that knows only the earlier columns still reads the rows the
    // new one writes, and a row it writes over one of them leaves no part behind to trust.
    void uploadInfoGainsThePartSent()
    {
        // The ALTER comes first because the INSERT gives seven values. The transfer id 3000000000
        // is above the signed 32-bit maximum of 2147483647, so a signed conversion on the way
        // would show up.
        const QString path = oldJournal(3, 16, 5,
            { "ALTER TABLE uploadinfo ADD COLUMN contentChecksum TEXT;",
                "INSERT INTO uploadinfo VALUES ('big.bin', 0, 3000000000, 1, 5000000, 1700000000, 'SHA1:');" });
        QVERIFY(!path.isEmpty());
        // The member order differs from the column order: the error count 1 follows the
        // modification time here but precedes the size in the table. The sent fields are left at
        // their defaults.
        const SyncJournalDb::UploadInfo before { 0, 3000000000U, 5000000, 1700000000, 1, true, "SHA1:" };
        SyncJournalDb::UploadInfo sent = before;
        sent._sentSize = 4000000;
        sent._sentChecksum = "SHA1:0123456789abcdef0123456789abcdef01234567";
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.open());
            QCOMPARE(journal.getUploadInfo(QStringLiteral("big.bin")), before);
            journal.setUploadInfo(QStringLiteral("big.bin"), sent);
            journal.commit(QStringLiteral("test"));
            QCOMPARE(journal.getUploadInfo(QStringLiteral("big.bin")), sent);
        }
        // Names the columns as an earlier client would, and must see the same values as before the
        // sent part was stored.
        QCOMPARE(queryRows(path,
                     "SELECT chunk, transferid, errorcount, size, modtime, contentChecksum FROM uploadinfo WHERE "
                     "path='big.bin';"),
            QStringList({ "0|3000000000|1|5000000|1700000000|SHA1:" }));
        // In SQLite, REPLACE deletes the row with the same path and inserts a new one. Columns not
        // named here therefore get their defaults instead of keeping the earlier sent size of
        // 4000000.
        QVERIFY(execSql(path,
            { "INSERT OR REPLACE INTO uploadinfo (path, chunk, transferid, errorcount, size, modtime, "
              "contentChecksum) VALUES ('big.bin', 0, 7, 0, 5000000, 1700000000, 'SHA1:');" }));
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.open());
            SyncJournalDb::UploadInfo overwritten = before;
            overwritten._transferid = 7;
            overwritten._errorCount = 0;
            QCOMPARE(journal.getUploadInfo(QStringLiteral("big.bin")), overwritten);
        }
    }

    void versionRowDecidesTheFullRediscovery_data()
    {
        // The first three columns are the version stored in the old journal. folderEtag is the
        // etag expected for "a" after opening, and versionRow the expected version row with its
        // columns joined by a bar.
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::addColumn<QString>("folderEtag");
        QTest::addColumn<QString>("versionRow");

        QTest::newRow("before 2.3") << 2 << 2 << 9 << "_invalid_"
                                    << "3|16|5|0";
        QTest::newRow("2.3.0") << 2 << 3 << 0 << "etag-a"
                               << "3|16|5|0";
        QTest::newRow("1.8.0") << 1 << 8 << 0 << "_invalid_"
                               << "3|16|5|0";
        QTest::newRow("1.8.1") << 1 << 8 << 1 << "_invalid_"
                               << "3|16|5|0";
        // The outcome does not simply follow version order: 1.8.2 keeps the etag although 2.2.9,
        // which is higher, loses it.
        QTest::newRow("1.8.2") << 1 << 8 << 2 << "etag-a"
                               << "3|16|5|0";
        // When the stored version already matches, the row is not rewritten, so its custom text
        // stays "old" instead of becoming "0".
        QTest::newRow("current") << 3 << 16 << 5 << "etag-a"
                                 << "3|16|5|old";
        // A journal of a newer client is set back to this version without a full re-read.
        QTest::newRow("newer") << 4 << 0 << 0 << "etag-a"
                               << "3|16|5|0";
        QTest::newRow("newer patch") << 3 << 16 << 6 << "etag-a"
                                     << "3|16|5|0";
    }

    void versionRowDecidesTheFullRediscovery()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QFETCH(QString, folderEtag);
        QFETCH(QString, versionRow);

        const QString path = oldJournal(major, minor, patch);
        QVERIFY(!path.isEmpty());
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.open());
        }
        // Sorting by path puts "a" before "a/f". Only the folder's etag may be invalidated; the
        // file keeps "etag-f" in every case.
        QCOMPARE(queryRows(path, "SELECT md5 FROM metadata ORDER BY path;"), QStringList({ folderEtag, "etag-f" }));
        QCOMPARE(queryRows(path, "SELECT major, minor, patch, custom FROM version;"), QStringList({ versionRow }));
    }

    // Here the fileid column exists but its index does not. Opening leaves it that way, whereas in
    // the oldest journal, which lacks the column, both are added.
    void lostFileIdIndexIsNotRecreated()
    {
        const QString path = oldJournal(3, 16, 5, { "ALTER TABLE metadata ADD COLUMN fileid VARCHAR(128);" });
        QVERIFY(!path.isEmpty());
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.open());
        }
        QCOMPARE(
            queryRows(path, "SELECT count(*) FROM sqlite_master WHERE name='metadata_fileid';"), QStringList({ "0" }));
        QCOMPARE(queryRows(path, "SELECT name FROM pragma_table_info('metadata');").at(10), QStringLiteral("fileid"));
    }

    // Just one of the later blacklist columns is present, so the upgrade has to check columns one
    // by one. Adding lastTryTime again would fail in SQLite, and the entry written below must
    // still be read back with its duration.
    void halfUpgradedBlacklistStillOpens()
    {
        const QString path = oldJournal(3, 16, 5, { "ALTER TABLE blacklist ADD COLUMN lastTryTime INTEGER(8);" });
        QVERIFY(!path.isEmpty());
        SyncJournalDb journal(path);
        QVERIFY(journal.open());
        SyncJournalErrorBlacklistRecord rec;
        rec._file = QStringLiteral("x");
        rec._lastTryEtag = "e";
        rec._lastTryTime = 5;
        rec._ignoreDuration = 60;
        journal.setErrorBlacklistEntry(rec);
        QCOMPARE(journal.errorBlacklistEntry(QStringLiteral("x"))._ignoreDuration, 60);
    }

    void migrationMovesTheOldJournal_data()
    {
        QTest::addColumn<bool>("withCompanions");
        QTest::addColumn<bool>("currentExists");
        QTest::newRow("clean close, no current journal") << false << false;
        QTest::newRow("clean close, replaces current journal") << false << true;
        QTest::newRow("with write-ahead log") << true << true;
    }

    void migrationMovesTheOldJournal()
    {
        QFETCH(bool, withCompanions);
        QFETCH(bool, currentExists);

        const QString folder = TestEnvironment::makeTempDir() + QLatin1Char('/');
        const QString oldPath = folder + QLatin1String(".lowsync_journal.db");
        const QString newPath = folder + QLatin1String(".sync_0123456789ab.db");
        QVERIFY(writeFile(oldPath, "old journal"));
        if (withCompanions) {
            QVERIFY(writeFile(oldPath + QLatin1String("-wal"), "old wal"));
            QVERIFY(writeFile(oldPath + QLatin1String("-shm"), "old shm"));
        }
        if (currentExists) {
            QVERIFY(writeFile(newPath, "current journal"));
            // A log left over from the journal about to be replaced. It must not end up beside the
            // moved database, because SQLite would take it for that database's own log.
            QVERIFY(writeFile(newPath + QLatin1String("-wal"), "current wal"));
        }

        QVERIFY(SyncJournalDb::maybeMigrateDb(folder, newPath));
        QCOMPARE(readFile(newPath), QByteArray("old journal"));
        QVERIFY(!QFile::exists(oldPath));
        // A log may exist under the new name only if the old journal brought one along.
        QCOMPARE(QFile::exists(newPath + QLatin1String("-wal")), withCompanions);
        if (withCompanions)
            QCOMPARE(readFile(newPath + QLatin1String("-shm")), QByteArray("old shm"));
        // The names start with a dot, so they are listed only with the Hidden flag. Three files
        // means the database with its two companions; one means the database alone.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), withCompanions ? 3 : 1);
    }

    void failedMigrationLosesNothing()
    {
        const QString folder = TestEnvironment::makeTempDir() + QLatin1Char('/');
        const QString oldPath = folder + QLatin1String(".lowsync_journal.db");
        // With no old journal in the folder there is nothing to move, and that counts as success.
        QVERIFY(SyncJournalDb::maybeMigrateDb(folder, folder + QLatin1String(".sync_x.db")));

        QVERIFY(writeFile(oldPath, "old journal"));
        QVERIFY(writeFile(oldPath + QLatin1String("-wal"), "old wal"));
        // The current name is taken by something that cannot be removed.
        const QString newPath = folder + QLatin1String(".sync_0123456789ab.db");
        // A file below newPath makes newPath a non-empty directory, which can be neither deleted
        // as a file nor replaced by a rename.
        QVERIFY(writeFile(newPath + QLatin1String("/inside"), "keep me"));

        QVERIFY(!SyncJournalDb::maybeMigrateDb(folder, newPath));
        QCOMPARE(readFile(oldPath), QByteArray("old journal"));
        // The log has to stay with its database, since it can hold committed changes not yet
        // written to the main file.
        QCOMPARE(readFile(oldPath + QLatin1String("-wal")), QByteArray("old wal"));
        QCOMPARE(readFile(newPath + QLatin1String("/inside")), QByteArray("keep me"));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
TLN_TEST_MAIN(TestJournalUpgrade)
#include "tst_journalupgrade.moc"
