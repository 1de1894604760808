/*
 * Checks what the tables of SyncJournalDb store, find and delete: blacklist, transfers, polls,
 * selective sync, conflicts, pin states, folder values and the etags of file records. Each test
 * that needs a journal gets a new file from newJournalPath and calls the journal without opening
 * it first, which works after construction and after close() alike. Raw rows are read with
 * queryRows, and triggers are planted with execSql, while no journal has the file open, since an
 * open journal keeps it locked. The triggers make chosen statements fail, to show what remains
 * after half-done work.
 */
#include "journaltesthelpers.h"
#include "syncjournaldb.h"

#include <QTest>

using namespace TLN;
using namespace TLN::Test;

namespace {
// Gives the numbers and the strings values that differ from each other, so two columns swapped in
// storage would show up in a comparison. The try time, etag and modification time are all set,
// which makes the record valid.
SyncJournalErrorBlacklistRecord blacklistRecord(
    const QString &file, SyncJournalErrorBlacklistRecord::Category category = {})
{
    SyncJournalErrorBlacklistRecord rec;
    rec._file = file;
    rec._retryCount = 3;
    rec._errorString = QStringLiteral("Server replied 507");
    rec._errorCategory = category;
    rec._lastTryModtime = 1000;
    rec._lastTryEtag = "etag";
    rec._lastTryTime = 2000;
    rec._ignoreDuration = 60;
    rec._renameTarget = QStringLiteral("target");
    rec._requestId = "request-1";
    return rec;
}
} // namespace

class TestJournalTables : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Writes one row of each kind, lets the journal go out of scope and reads everything through a
    // new object, so the values have to come from the file and not from memory.
    void everyKindOfRowRoundTripsAcrossReopen()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            journal.setErrorBlacklistEntry(blacklistRecord(QStringLiteral("a/b.txt")));
            journal.setDownloadInfo(QStringLiteral("d.bin"), { QStringLiteral(".d.bin.~123"), "etagD", 2, true });
            // 3000000000 is above 2147483647, the largest signed 32-bit number. Read back as a
            // signed int it would turn into -1294967296, so this value shows that the unsigned
            // range survives.
            journal.setUploadInfo(QStringLiteral("u.bin"), { 5, 3000000000U, 1 << 20, 1700000000, 1, true, "SHA1:aa" });
            journal.setPollInfo(
                { QStringLiteral("p.bin"), QStringLiteral("https://cloud.example.com/poll/1"), 11, 22 });
            // The second entry has no trailing slash on purpose; it comes back as "y/", the form
            // in which folder entries are matched.
            journal.setSelectiveSyncList(
                SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("x/"), QStringLiteral("y") });
            journal.setConflictRecord({ "c (conflicted copy).txt", "fid", 1234, "baseEtag", "c.txt" });
            journal.setCaseConflictRecord({ "C (case clash).txt", "fid2", 99, "etag2", "c.TXT" });
            journal.setDataFingerprint("fingerprint");
            journal.keyValueStoreSet(QStringLiteral("last_sync"), qint64(1700000001));
            journal.setE2EeLockedFolder("folder-id", "lock-token");
            journal.internalPinStates().setForPath("pinned", PinState::OnlineOnly);
        }

        SyncJournalDb journal(path);
        const auto blacklisted = journal.errorBlacklistEntry(QStringLiteral("a/b.txt"));
        QVERIFY(blacklisted.isValid());
        const auto expected = blacklistRecord(QStringLiteral("a/b.txt"));
        QCOMPARE(blacklisted._retryCount, expected._retryCount);
        QCOMPARE(blacklisted._errorString, expected._errorString);
        QCOMPARE(blacklisted._lastTryModtime, expected._lastTryModtime);
        QCOMPARE(blacklisted._lastTryEtag, expected._lastTryEtag);
        QCOMPARE(blacklisted._lastTryTime, expected._lastTryTime);
        QCOMPARE(blacklisted._ignoreDuration, expected._ignoreDuration);
        QCOMPARE(blacklisted._renameTarget, expected._renameTarget);
        QCOMPARE(blacklisted._requestId, expected._requestId);

        QCOMPARE(journal.getDownloadInfo(QStringLiteral("d.bin")),
            (SyncJournalDb::DownloadInfo { QStringLiteral(".d.bin.~123"), "etagD", 2, true }));
        QCOMPARE(journal.getUploadInfo(QStringLiteral("u.bin")),
            (SyncJournalDb::UploadInfo { 5, 3000000000U, 1 << 20, 1700000000, 1, true, "SHA1:aa" }));
        const auto polls = journal.getPollInfos();
        QCOMPARE(polls.size(), 1);
        QCOMPARE(polls.first()._url, QStringLiteral("https://cloud.example.com/poll/1"));
        QCOMPARE(polls.first()._modtime, 11);
        QCOMPARE(polls.first()._fileSize, 22);

        bool ok = false;
        auto list = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        QVERIFY(ok);
        // Sorted first, so that the test does not depend on the order in which the rows are
        // delivered.
        list.sort();
        QCOMPARE(list, QStringList({ "x/", "y/" }));

        const auto conflict = journal.conflictRecord("c (conflicted copy).txt");
        QVERIFY(conflict.isValid());
        QCOMPARE(conflict.baseFileId, QByteArray("fid"));
        QCOMPARE(conflict.baseModtime, 1234);
        QCOMPARE(conflict.baseEtag, QByteArray("baseEtag"));
        QCOMPARE(conflict.basePath, QByteArray("c.txt"));
        QCOMPARE(journal.conflictRecordPaths(), QByteArrayList({ "c (conflicted copy).txt" }));

        // A case clash record can be found from either side: by the path of the original, as here,
        // or by the path of the renamed copy, as below.
        const auto caseClash = journal.caseConflictRecordByBasePath(QStringLiteral("c.TXT"));
        QCOMPARE(caseClash.path, QByteArray("C (case clash).txt"));
        QCOMPARE(caseClash.baseModtime, 99);
        QCOMPARE(journal.caseConflictRecordByPath(QStringLiteral("C (case clash).txt")).basePath, QByteArray("c.TXT"));
        QCOMPARE(journal.caseClashConflictRecordPaths(), QByteArrayList({ "C (case clash).txt" }));

        QCOMPARE(journal.dataFingerprint(), QByteArray("fingerprint"));
        // The default of -1 differs from the stored number, so a lost row could not pass for a
        // found one.
        QCOMPARE(journal.keyValueStoreGetInt(QStringLiteral("last_sync"), -1), 1700000001);
        QCOMPARE(journal.e2EeLockedFolder("folder-id"), QByteArray("lock-token"));
        QCOMPARE(*journal.internalPinStates().rawForPath("pinned"), PinState::OnlineOnly);
    }

    // Looking up and wiping follow different rules: a lookup matches a path in any case, while a
    // wipe needs the stored spelling.
    void blacklistLookUpIgnoresCaseAndWipeDoesNot()
    {
        SyncJournalDb journal(newJournalPath());
        journal.setErrorBlacklistEntry(blacklistRecord(QStringLiteral("a/B.txt")));
        journal.setErrorBlacklistEntry(
            blacklistRecord(QStringLiteral("full"), SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage));
        QCOMPARE(journal.errorBlackListEntryCount(), 2);

        // The file system here preserves case but ignores it, as Windows does.
        const auto found = journal.errorBlacklistEntry(QStringLiteral("A/b.txt"));
        QVERIFY(found.isValid());
        // The record carries the path that was asked for, not the stored "a/B.txt".
        QCOMPARE(found._file, QStringLiteral("A/b.txt"));
        QVERIFY(!journal.errorBlacklistEntry(QString()).isValid());

        // Wiping compares exactly.
        journal.wipeErrorBlacklistEntry(QStringLiteral("A/b.txt"));
        // The wipe of "A/b.txt" removed nothing, although a lookup with that spelling finds the
        // row.
        QVERIFY(journal.errorBlacklistEntry(QStringLiteral("a/B.txt")).isValid());
        journal.wipeErrorBlacklistEntry(QStringLiteral("a/B.txt"));
        QVERIFY(!journal.errorBlacklistEntry(QStringLiteral("a/B.txt")).isValid());

        // Just the InsufficientRemoteStorage entry is left by now, so wiping another category must
        // not change the count.
        journal.wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Normal);
        QCOMPARE(journal.errorBlackListEntryCount(), 1);
        // The return value is the number of rows removed: one now, and none when the table is
        // already empty.
        QCOMPARE(journal.wipeErrorBlacklist(), 1);
        QCOMPARE(journal.wipeErrorBlacklist(), 0);
    }

    // The set names the paths to keep. "keep/me" does not protect the stored "Keep/Me", which is
    // deleted along with "drop". As lookups ignore case, an invalid result means that no spelling
    // of the path is left.
    void staleBlacklistEntriesAreComparedExactly()
    {
        SyncJournalDb journal(newJournalPath());
        journal.setErrorBlacklistEntry(blacklistRecord(QStringLiteral("Keep/Me")));
        journal.setErrorBlacklistEntry(blacklistRecord(QStringLiteral("Exact")));
        journal.setErrorBlacklistEntry(blacklistRecord(QStringLiteral("drop")));
        QVERIFY(journal.deleteStaleErrorBlacklistEntries({ QStringLiteral("keep/me"), QStringLiteral("Exact") }));
        QVERIFY(!journal.errorBlacklistEntry(QStringLiteral("Keep/Me")).isValid());
        QVERIFY(journal.errorBlacklistEntry(QStringLiteral("Exact")).isValid());
        QVERIFY(!journal.errorBlacklistEntry(QStringLiteral("drop")).isValid());
    }

    // A record is valid when it has a file, a try time other than 0, and an etag or a modification
    // time other than 0. The "no try time" and "no file" rows fill in all the other fields, so the
    // one named in the row decides the result.
    void blacklistRecordValidity_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<qint64>("lastTryTime");
        QTest::addColumn<bool>("valid");
        QTest::newRow("etag") << "f" << QByteArray("e") << qint64(0) << qint64(5) << true;
        QTest::newRow("modtime") << "f" << QByteArray() << qint64(3) << qint64(5) << true;
        QTest::newRow("no try time") << "f" << QByteArray("e") << qint64(3) << qint64(0) << false;
        QTest::newRow("no etag or modtime") << "f" << QByteArray() << qint64(0) << qint64(5) << false;
        QTest::newRow("no file") << "" << QByteArray("e") << qint64(3) << qint64(5) << false;
    }

    void blacklistRecordValidity()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, etag);
        QFETCH(qint64, modtime);
        QFETCH(qint64, lastTryTime);
        QFETCH(bool, valid);
        SyncJournalErrorBlacklistRecord rec;
        rec._file = file;
        rec._lastTryEtag = etag;
        rec._lastTryModtime = modtime;
        rec._lastTryTime = lastTryTime;
        QCOMPARE(rec.isValid(), valid);
    }

    // The set passed in lists the files still in use; rows for other files are removed, and what
    // the caller needs to clean up after them is returned.
    void staleTransfersAreReturnedAndDeleted()
    {
        SyncJournalDb journal(newJournalPath());
        journal.setDownloadInfo(QStringLiteral("keep"), { QStringLiteral("t1"), "e1", 0, true });
        journal.setDownloadInfo(QStringLiteral("drop"), { QStringLiteral("t2"), "e2", 0, true });
        journal.setUploadInfo(QStringLiteral("keep"), { 1, 7, 1, 1, 0, true, {} });
        journal.setUploadInfo(QStringLiteral("drop"), { 1, 3000000000U, 1, 1, 0, true, {} });

        const auto downloads = journal.getAndDeleteStaleDownloadInfos({ QStringLiteral("keep") });
        QCOMPARE(downloads.size(), 1);
        // The temporary file's name is handed back because the row that held it is gone after the
        // call.
        QCOMPARE(downloads.first()._tmpfile, QStringLiteral("t2"));
        QCOMPARE(journal.downloadInfoCount(), 1);
        // The same call again finds nothing, which shows that the first one deleted the row and
        // did not just report it.
        QVERIFY(journal.getAndDeleteStaleDownloadInfos({ QStringLiteral("keep") }).isEmpty());

        // Uploads return a number per deleted row instead of the whole record. The value lies
        // above the signed 32-bit range, so it must stay unsigned on the way.
        QCOMPARE(journal.deleteStaleUploadInfos({ QStringLiteral("keep") }), QList<uint>({ 3000000000U }));
        QVERIFY(journal.getUploadInfo(QStringLiteral("keep"))._valid);
        QVERIFY(!journal.getUploadInfo(QStringLiteral("drop"))._valid);

        // Storing a default-constructed DownloadInfo deletes the row, so the count falls from 1 to
        // 0.
        journal.setDownloadInfo(QStringLiteral("keep"), {});
        QVERIFY(!journal.getDownloadInfo(QStringLiteral("keep"))._valid);
        QCOMPARE(journal.downloadInfoCount(), 0);
    }

    // The deletion works row by row: "a" goes, "b" is refused by the trigger, and "c" stays as
    // well. The result must then list "a" alone, not be empty because of the failure.
    void failedStaleDownloadDeletionStillReportsDeletedRows()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            for (const auto &file : { "a", "b", "c" })
                journal.setDownloadInfo(
                    QString::fromLatin1(file), { QStringLiteral("tmp-") + QLatin1String(file), "e", 0, true });
        }
        // A trigger is stored in the database file, so it also acts on the connection the journal
        // opens afterwards. ABORT undoes just the statement that failed, and the earlier deletion
        // of "a" stands.
        QVERIFY(execSql(path,
            { "CREATE TRIGGER refuse BEFORE DELETE ON downloadinfo WHEN OLD.path = 'b' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;" }));

        SyncJournalDb journal(path);
        // "a" is gone and its temporary file must still be cleaned up by the caller.
        const auto deleted = journal.getAndDeleteStaleDownloadInfos({});
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted.first()._tmpfile, QStringLiteral("tmp-a"));
        QCOMPARE(journal.downloadInfoCount(), 2);
    }

    // The file name is the key: the second entry for "f" replaces the first, so three calls leave
    // two rows.
    void pollInfoKeepsOneRowPerFile()
    {
        SyncJournalDb journal(newJournalPath());
        journal.setPollInfo({ QStringLiteral("f"), QStringLiteral("u1"), 1, 2 });
        journal.setPollInfo({ QStringLiteral("f"), QStringLiteral("u2"), 3, 4 });
        journal.setPollInfo({ QStringLiteral("g"), QStringLiteral("u3"), 5, 6 });
        auto polls = journal.getPollInfos();
        QCOMPARE(polls.size(), 2);
        QCOMPARE(polls.first()._url, QStringLiteral("u2"));

        // An entry without a URL is a request to delete the file's row.
        journal.setPollInfo({ QStringLiteral("f"), QString(), 0, 0 });
        polls = journal.getPollInfos();
        QCOMPARE(polls.size(), 1);
        QCOMPARE(polls.first()._file, QStringLiteral("g"));
    }

    // Marking "p/a" turns the virtual files below it from type 4 into type 5 and invalidates the
    // etags of "p/a", its subfolder and its parent "p", so that the next sync looks into them. The
    // files keep their etags. "p/ab" shares a prefix with the folder and "P" differs in case, and
    // neither may be touched.
    void markVirtualFilesForDownload()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            using LowSyncEnums::ItemTypeDirectory;
            using LowSyncEnums::ItemTypeVirtualFile;
            for (const auto &dir : { "p", "p/a", "p/a/b", "p/ab", "P" })
                QVERIFY(journal.setFileRecord(makeRecord(dir, ItemTypeDirectory, "dir-etag")));
            for (const auto &file : { "p/a/x", "p/a/b/y", "p/ab/z", "P/x" })
                QVERIFY(journal.setFileRecord(makeRecord(file, ItemTypeVirtualFile, "file-etag")));
            journal.markVirtualFileForDownloadRecursively("p/a");
        }
        // SQLite compares these paths byte by byte: "P" sorts before "p", and "p/a/x" before
        // "p/ab" because a slash is lower than any letter.
        QCOMPARE(queryRows(path, "SELECT path, type, md5 FROM metadata ORDER BY path;"),
            QStringList({ "P|2|dir-etag", "P/x|4|file-etag", "p|2|_invalid_", "p/a|2|_invalid_", "p/a/b|2|_invalid_",
                "p/a/b/y|5|file-etag", "p/a/x|5|file-etag", "p/ab|2|dir-etag", "p/ab/z|4|file-etag" }));

        SyncJournalDb journal(path);
        // The empty path stands for the root of the synced folder, so no virtual file may keep
        // type 4.
        journal.markVirtualFileForDownloadRecursively("");
        journal.close();
        QCOMPARE(queryRows(path, "SELECT count(*) FROM metadata WHERE type=4;"), QStringList({ "0" }));
    }

    // Setting a list replaces what was stored for that type and leaves the other type alone:
    // "old/" vanishes, while the white list keeps its "/".
    void selectiveSyncListIsReplacedPerType()
    {
        SyncJournalDb journal(newJournalPath());
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("old/") });
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("/") });
        journal.setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("new1/"), QStringLiteral("new2/") });
        bool ok = false;
        auto black = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        black.sort();
        QCOMPARE(black, QStringList({ "new1/", "new2/" }));
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({ "/" }));

        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
        QVERIFY(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        // An empty list and a failed query both come back without entries; the ok flag tells them
        // apart.
        QVERIFY(ok);
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({ "/" }));
    }

    // Replacing a list means deleting the old rows and inserting the new ones. When "bad/" is
    // rejected, all of it has to be undone together, or the user's choice of folders would be lost
    // or half stored.
    void failedSelectiveSyncReplacementKeepsTheOldList()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("old/") });
        }
        // Rejects one of the new entries half-way through the replacement.
        QVERIFY(execSql(path,
            { "CREATE TRIGGER refuse BEFORE INSERT ON selectivesync WHEN NEW.path = 'bad/' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;" }));

        SyncJournalDb journal(path);
        journal.setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("good/"), QStringLiteral("bad/") });
        bool ok = false;
        QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList({ "old/" }));
        QVERIFY(ok);
        journal.close();
        // Reads the table itself after closing, to show that neither "good/" nor the removal of
        // "old/" reached the file.
        QCOMPARE(queryRows(path, "SELECT path FROM selectivesync;"), QStringList({ "old/" }));
    }

    // An entry covers its own folder and everything below it, and "/" covers any path. The
    // trailing slash makes the difference: "a/" matches "a" and "a/x" but not "ab". The lists with
    // several entries are in sorted order, and "b/z" must find "b/" between its neighbours.
    void findPathInSelectiveSyncList_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");
        const QStringList onlyA = { QStringLiteral("a/") };
        QTest::newRow("root entry") << QStringList({ "/" }) << "any/thing" << true;
        QTest::newRow("entry") << onlyA << "a" << true;
        QTest::newRow("below") << onlyA << "a/x" << true;
        QTest::newRow("deep below") << onlyA << "a/x/y" << true;
        QTest::newRow("sibling prefix") << onlyA << "ab" << false;
        QTest::newRow("other case") << onlyA << "A" << false;
        QTest::newRow("empty list") << QStringList() << "a" << false;
        QTest::newRow("between entries") << QStringList({ "a/", "b/", "c/" }) << "b/z" << true;
        QTest::newRow("after entries") << QStringList({ "a/", "b/" }) << "bz" << false;
    }

    // The function is static and works on the list alone, so no journal is needed.
    void findPathInSelectiveSyncList()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, path);
        QFETCH(bool, found);
        QCOMPARE(SyncJournalDb::findPathInSelectiveSyncList(list, path), found);
    }

    void conflictRecordsAndBaseNames()
    {
        SyncJournalDb journal(newJournalPath());
        const auto none = journal.conflictRecord("nothing");
        QVERIFY(!none.isValid());
        // A record that was not found has -1 here, which keeps it apart from a real modification
        // time of 0.
        QCOMPARE(none.baseModtime, -1);

        auto base = makeRecord("moved/base.txt");
        // Replaces the id made up by makeRecord with the one the conflict record refers to.
        base._fileId = "base-id";
        QVERIFY(journal.setFileRecord(base));
        journal.setConflictRecord(
            { "base (conflicted copy ann 2024-01-01 000000).txt", "base-id", 1, "e", "base.txt" });
        // The record still says "base.txt", but the file with that id now lives in "moved", and
        // the id wins over the stored path.
        QCOMPARE(journal.conflictFileBaseName("base (conflicted copy ann 2024-01-01 000000).txt"),
            QByteArray("moved/base.txt"));
        // Without a record the base name is worked out from the conflict file's own name, by
        // taking out the part in brackets.
        QCOMPARE(journal.conflictFileBaseName("x (conflicted copy ann 2024-01-01 000000).txt"), QByteArray("x.txt"));

        journal.deleteConflictRecord("base (conflicted copy ann 2024-01-01 000000).txt");
        QVERIFY(journal.conflictRecordPaths().isEmpty());

        // Both records name the same original. One clash is kept per base path, so "two" replaces
        // "one".
        journal.setCaseConflictRecord({ "one", "f", 1, "e", "Base" });
        journal.setCaseConflictRecord({ "two", "f", 1, "e", "Base" });
        QCOMPARE(journal.caseClashConflictRecordPaths(), QByteArrayList({ "two" }));
        journal.deleteCaseClashConflictByPathRecord(QStringLiteral("two"));
        QVERIFY(!journal.caseConflictRecordByBasePath(QStringLiteral("Base")).isValid());

        // A moved folder takes its case-clash copies along, and nothing of a neighbour sharing
        // the prefix.
        journal.setCaseConflictRecord({ "d/A (case clash).txt", "f", 1, "e", "d/A.txt" });
        journal.setCaseConflictRecord({ "dd/B (case clash).txt", "f", 1, "e", "dd/B.txt" });
        // Renames a folder by case alone. Both the path of the copy and its base path must change
        // from "d/" to "D/".
        journal.moveCaseConflictRecordsBelow("d", "D");
        QCOMPARE(journal.caseConflictRecordByPath(QStringLiteral("D/A (case clash).txt")).basePath,
            QByteArray("D/A.txt"));
        // The lookup by path respects case; otherwise the moved record would be found here under
        // its old name.
        QVERIFY(!journal.caseConflictRecordByPath(QStringLiteral("d/A (case clash).txt")).isValid());
        QCOMPARE(journal.caseConflictRecordByPath(QStringLiteral("dd/B (case clash).txt")).basePath,
            QByteArray("dd/B.txt"));
    }

    void conflictRecordsWrittenBeforeOrAfterOpeningAreFound()
    {
        // An opened journal without conflicts answers lookups without asking the table: the
        // first conflict written, and the ones found when it opens again, must still be seen.
        const QString path = newJournalPath();
        const ConflictRecord record { "a (conflicted copy).txt", "id", 7, "e", "a.txt" };
        {
            SyncJournalDb journal(path);
            // This lookup comes first on purpose: the journal has now seen an empty conflict
            // table, and the record written next must still be found.
            QVERIFY(!journal.conflictRecord(record.path).isValid());
            journal.setConflictRecord(record);
            QCOMPARE(journal.conflictRecord(record.path).baseModtime, 7);
            journal.close();
            // After close the lookup opens the journal again and has to notice the row that is
            // already there.
            QCOMPARE(journal.conflictRecord(record.path).basePath, QByteArray("a.txt"));
            journal.deleteConflictRecord(record.path);
            journal.close();
            // The opposite case: the table is empty again when the journal reopens, and nothing
            // remembered from before may answer.
            QVERIFY(!journal.conflictRecord(record.path).isValid());
            journal.setConflictRecord(record);
        }
        SyncJournalDb reopened(path);
        QCOMPARE(reopened.conflictRecord(record.path).baseFileId, QByteArray("id"));
    }

    // Covers the small values kept per folder: the data fingerprint, the key-value store and the
    // tokens of locked encrypted folders. Storing a value again replaces it.
    void folderValues()
    {
        const QString path = newJournalPath();
        SyncJournalDb journal(path);
        journal.setDataFingerprint("one");
        journal.setDataFingerprint("two");
        QCOMPARE(journal.dataFingerprint(), QByteArray("two"));

        QCOMPARE(journal.keyValueStoreGetInt(QStringLiteral("missing"), 17), 17);
        journal.keyValueStoreSet(QStringLiteral("text"), QStringLiteral("not a number"));
        // The default stands in for a missing key alone. A key whose text is not a number gives 0,
        // not 17.
        QCOMPARE(journal.keyValueStoreGetInt(QStringLiteral("text"), 17), 0);
        journal.keyValueStoreSet(QStringLiteral("n"), 5);
        journal.close();
        // Deleting works on a closed journal too.
        journal.keyValueStoreDelete(QStringLiteral("n"));
        QCOMPARE(journal.keyValueStoreGetInt(QStringLiteral("n"), -1), -1);

        journal.setE2EeLockedFolder("id", "t1");
        journal.setE2EeLockedFolder("id", "t2");
        journal.setE2EeLockedFolder("id2", "t3");
        const auto locked = journal.e2EeLockedFolders();
        // Three calls used two ids, so there are two rows, and "id" holds its later token.
        QCOMPARE(locked.size(), 2);
        QCOMPARE(journal.e2EeLockedFolder("id"), QByteArray("t2"));
        journal.deleteE2EeLockedFolder("id");
        QVERIFY(journal.e2EeLockedFolder("id").isEmpty());
        journal.close();
        // Two fingerprints were set, but the table holds one row: the new value took the place of
        // the old.
        QCOMPARE(queryRows(path, "SELECT count(*) FROM datafingerprint;"), QStringList({ "1" }));
    }

    // The raw state is what is stored for exactly one path. The effective state climbs to the
    // nearest parent with a state other than Inherited, and the recursive one also takes the paths
    // below into account.
    void effectivePinStates()
    {
        SyncJournalDb journal(newJournalPath());
        auto pins = journal.internalPinStates();
        QCOMPARE(*pins.rawForPath("a"), PinState::Inherited);
        // With nothing stored up to the root, the answer falls back to AlwaysLocal.
        QCOMPARE(*pins.effectiveForPath("a/b"), PinState::AlwaysLocal);
        QCOMPARE(*pins.effectiveForPathRecursive(""), PinState::AlwaysLocal);

        pins.setForPath("", PinState::OnlineOnly);
        pins.setForPath("a", PinState::AlwaysLocal);
        // An explicit Inherited row does not stop the climb, so "a/b" and "a/b/c" still get
        // AlwaysLocal from "a".
        pins.setForPath("a/b", PinState::Inherited);
        for (const auto &p : { "a", "a/b", "a/b/c" })
            QCOMPARE(*pins.effectiveForPath(p), PinState::AlwaysLocal);
        // "ab" is no child of "a" despite the shared prefix, so it takes its state from the root.
        QCOMPARE(*pins.effectiveForPath("ab"), PinState::OnlineOnly);
        QCOMPARE(*pins.effectiveForPath("b"), PinState::OnlineOnly);
        // In a recursive answer, Inherited means mixed: the root is OnlineOnly while "a" below it
        // is AlwaysLocal.
        QCOMPARE(*pins.effectiveForPathRecursive(""), PinState::Inherited);
        QCOMPARE(*pins.effectiveForPathRecursive("a"), PinState::AlwaysLocal);

        pins.setForPath("a/x", PinState::OnlineOnly);
        // The new OnlineOnly child makes the answer for "a" mixed as well, where "a/b" with its
        // Inherited state had not.
        QCOMPARE(*pins.effectiveForPathRecursive("a"), PinState::Inherited);
        // The four rows are the root, "a", "a/b" and "a/x"; the Inherited one is listed like the
        // others.
        QCOMPARE(pins.rawList()->size(), 4);
    }

    // Removes the path and its descendants, comparing case and whole path parts: "a", "a/b" and
    // "a/b/c" go, while "ab" and "A/b" stay.
    void wipePinStatesBelowPath()
    {
        SyncJournalDb journal(newJournalPath());
        auto pins = journal.internalPinStates();
        for (const auto &p : { "a", "a/b", "a/b/c", "ab", "A/b" })
            pins.setForPath(p, PinState::OnlineOnly);
        pins.wipeForPathAndBelow("a");
        QStringList left;
        const auto rows = pins.rawList();
        // The list may be absent when the query fails, so it is checked before the loop
        // dereferences it.
        QVERIFY(rows);
        for (const auto &[path, state] : *rows)
            left.append(QString::fromUtf8(path));
        left.sort();
        QCOMPARE(left, QStringList({ "A/b", "ab" }));
        pins.wipeForPathAndBelow("");
        QVERIFY(pins.rawList()->isEmpty());
    }

    void staleFlagsAndHydrationState()
    {
        SyncJournalDb journal(newJournalPath());
        auto pins = journal.internalPinStates();
        QVERIFY(journal.setFileRecord(makeRecord("dir", LowSyncEnums::ItemTypeDirectory)));
        QVERIFY(journal.setFileRecord(makeRecord("dir/sub", LowSyncEnums::ItemTypeDirectory)));
        QVERIFY(journal.setFileRecord(makeRecord("dir/v", LowSyncEnums::ItemTypeVirtualFile)));
        QVERIFY(journal.setFileRecord(makeRecord("local", LowSyncEnums::ItemTypeFile)));
        pins.setForPath("", PinState::AlwaysLocal);
        pins.setForPath("dir", PinState::OnlineOnly);
        pins.setForPath("gone", PinState::OnlineOnly);
        journal.deleteStaleFlagsEntries();
        // "gone" has no file record and loses its pin. The root has no record either, but its pin
        // must survive, which leaves two rows.
        QCOMPARE(pins.rawList()->size(), 2);
        QCOMPARE(*pins.rawForPath("gone"), PinState::Inherited);

        const auto dir = journal.hasHydratedOrDehydratedFiles("dir");
        QVERIFY(dir);
        // "dir/v" is virtual and counts as dehydrated. Directories count as neither, so "dir/sub"
        // yields false for both.
        QVERIFY(!dir->hasHydrated);
        QVERIFY(dir->hasDehydrated);
        const auto sub = journal.hasHydratedOrDehydratedFiles("dir/sub");
        QVERIFY(!sub->hasHydrated && !sub->hasDehydrated);
        const auto all = journal.hasHydratedOrDehydratedFiles("");
        // From the root both kinds are seen: "local" has its content and "dir/v" does not.
        QVERIFY(all->hasHydrated && all->hasDehydrated);
    }

    // Scheduling a path overwrites the etags of the folder and its parents with "_invalid_", so
    // the next sync cannot take them for unchanged. The journal also remembers the path, so that a
    // sync still running does not put a fresh etag back over the mark.
    void scheduledFoldersKeepTheirMarks()
    {
        const QString path = newJournalPath();
        SyncJournalDb journal(path);
        for (const auto &dir : { "a", "a/b", "a/b/c", "a/b/c/d", "a/bc" })
            QVERIFY(journal.setFileRecord(makeRecord(dir, LowSyncEnums::ItemTypeDirectory, "e0")));
        QVERIFY(journal.setFileRecord(makeRecord("a/b/x.txt", LowSyncEnums::ItemTypeFile, "e0")));

        // The same folder is given with and without a trailing slash, and as both string types;
        // the marks must come out the same.
        journal.schedulePathForRemoteDiscovery(QStringLiteral("a/b/c/"));
        journal.schedulePathForRemoteDiscovery(QByteArray("a/b/c"));
        auto etagOf = [&](const QByteArray &p) {
            SyncJournalFileRecord rec;
            journal.getFileRecord(p, &rec);
            return rec._etag;
        };
        QCOMPARE(etagOf("a"), QByteArray("_invalid_"));
        // The mark goes up from "a/b/c" and not down. The child "a/b/c/d", the neighbour "a/bc"
        // and the file beside the folder keep "e0".
        QCOMPARE(etagOf("a/b/c"), QByteArray("_invalid_"));
        QCOMPARE(etagOf("a/b/c/d"), QByteArray("e0"));
        QCOMPARE(etagOf("a/bc"), QByteArray("e0"));
        QCOMPARE(etagOf("a/b/x.txt"), QByteArray("e0"));

        // While the filter holds the folder, fresh etags of it and its ancestors are not stored.
        for (const auto &dir : { "a", "a/b/c", "a/b/c/d", "a/bc" })
            QVERIFY(journal.setFileRecord(makeRecord(dir, LowSyncEnums::ItemTypeDirectory, "e1")));
        QCOMPARE(etagOf("a"), QByteArray("_invalid_"));
        QCOMPARE(etagOf("a/b/c"), QByteArray("_invalid_"));
        QCOMPARE(etagOf("a/b/c/d"), QByteArray("e1"));
        QCOMPARE(etagOf("a/bc"), QByteArray("e1"));

        // Once the filter is cleared, a new etag for "a" is stored again.
        journal.clearEtagStorageFilter();
        QVERIFY(journal.setFileRecord(makeRecord("a", LowSyncEnums::ItemTypeDirectory, "e1")));
        QCOMPARE(etagOf("a"), QByteArray("e1"));

        // A file can be scheduled too, and its parent folders are marked for it.
        journal.schedulePathForRemoteDiscovery(QStringLiteral("a/b/x.txt"));
        QCOMPARE(etagOf("a"), QByteArray("_invalid_"));
        journal.close();
        QVERIFY(journal.setFileRecord(makeRecord("a/b/x.txt", LowSyncEnums::ItemTypeFile, "e2")));
        QCOMPARE(etagOf("a/b/x.txt"), QByteArray("e2"));
    }

    // Avoiding renames clears the file id and inode of "a" and everything below it, so those
    // records can no longer be matched to a file at a new path. The etag of "a" itself is
    // invalidated, while those below stay. "ab" and "f" are outside and keep all their values.
    void forceRemoteDiscoveryAndAvoidRenames()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            for (const auto &dir : { "a", "a/y", "ab" })
                QVERIFY(journal.setFileRecord(makeRecord(dir, LowSyncEnums::ItemTypeDirectory, "e0")));
            for (const auto &file : { "a/x", "a/y/z", "f" }) {
                auto rec = makeRecord(file, LowSyncEnums::ItemTypeFile, "e0");
                // makeRecord leaves the inode unset, so a number is needed here for the clearing
                // to be visible; "f" shows that it is otherwise kept.
                rec._inode = 5;
                QVERIFY(journal.setFileRecord(rec));
            }
            journal.avoidRenamesOnNextSync(QStringLiteral("a"));
        }
        QCOMPARE(queryRows(path, "SELECT path, fileid, inode, md5 FROM metadata ORDER BY path;"),
            QStringList({ "a||0|_invalid_", "a/x||0|e0", "a/y||0|e0", "a/y/z||0|e0", "ab|id-ab|0|e0", "f|id-f|5|e0" }));
        {
            SyncJournalDb journal(path);
            // Invalidates the etags of all folders at once. The files "a/x", "a/y/z" and "f" are
            // missing from the result because they keep theirs.
            journal.forceRemoteDiscoveryNextSync();
        }
        QCOMPARE(queryRows(path, "SELECT path FROM metadata WHERE md5='_invalid_' ORDER BY path;"),
            QStringList({ "a", "a/y", "ab" }));
    }
};

TLN_TEST_MAIN(TestJournalTables)
#include "tst_journaltables.moc"
