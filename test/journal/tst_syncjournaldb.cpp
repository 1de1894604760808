/*
 * Exercises the sync journal, the SQLite database that remembers a record for each synchronised
 * file, together with the lock that keeps other programs out of it. Most tests write records
 * through one journal object, then read them back through the same object, a reopened one or plain
 * SQL, and compare. While a journal is open it keeps its file locked, so a test has to close it,
 * or let it leave its scope, before raw SQL can look at the file. Calls open the journal on
 * demand, which is why many tests never call open(). A lookup that finds nothing still succeeds
 * and hands back an invalid record, so the returned flag and isValid() are checked separately: the
 * first tells of errors, the second of absence.
 */
#include "journalholderprocess.h"
#include "journaltesthelpers.h"
#include "syncjournaldb.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace TLN;
using namespace TLN::Test;

class TestSyncJournalDb : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The column, index and version checks pin the layout, so a change to the schema has to be
    // repeated here. The journal lives in an inner scope because queryRows() could not read a file
    // that is still locked.
    void newJournalHasTheCurrentLayout()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            // Constructing the object touches nothing on the disk; only open() creates the file.
            QVERIFY(!journal.exists());
            QVERIFY(journal.open());
            QVERIFY(journal.exists());
        }

        QStringList tables = queryRows(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;");
        QCOMPARE(tables,
            QStringList({ "async_poll", "blacklist", "caseconflicts", "checksumtype", "conflicts", "datafingerprint",
                "downloadinfo", "e2EeLockedFolders", "flags", "key_value_store", "metadata", "selectivesync",
                "uploadinfo", "version" }));

        const QStringList metadataColumns = queryRows(path, "SELECT name FROM pragma_table_info('metadata');");
        QCOMPARE(metadataColumns.size(), 32);
        // Positions count from 0, so fileid is the eleventh column. Inserting a column before it
        // would break this even if the total were adjusted.
        QCOMPARE(metadataColumns.indexOf(QStringLiteral("fileid")), 10);
        QCOMPARE(metadataColumns.last(), QStringLiteral("livePhotoFile"));
        // The name is compared letter for letter and has to stay spelled as the table has it.
        QVERIFY(metadataColumns.contains(QStringLiteral("lastShareStateFetchedTimestmap")));

        // The first five columns are skipped; the rest must match in both name and order.
        QCOMPARE(queryRows(path, "SELECT name FROM pragma_table_info('blacklist');").mid(5),
            QStringList({ "lastTryTime", "ignoreDuration", "renameTarget", "errorCategory", "requestId" }));
        QCOMPARE(
            queryRows(path, "SELECT name FROM pragma_table_info('conflicts');").last(), QStringLiteral("basePath"));

        // Indexes that SQLite makes by itself for primary keys and unique columns have no SQL
        // text, so the condition leaves only those created by a statement.
        QCOMPARE(
            queryRows(path, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name;"),
            QStringList({ "blacklist_index", "caseconflicts_basePath", "metadata_e2e_id", "metadata_fileid",
                "metadata_inode", "metadata_parent", "metadata_path" }));
        // The index is built on a function that SQLite does not bring along. A connection that
        // writes to this table therefore has to register parent_hash first.
        QCOMPARE(queryRows(path, "SELECT sql FROM sqlite_master WHERE name='metadata_parent';"),
            QStringList({ "CREATE INDEX metadata_parent ON metadata(parent_hash(path))" }));

        // Each row comes back as one string with its columns joined by a bar, so major 3, minor
        // 16, patch 5 and custom 0 read as 3|16|5|0.
        QCOMPARE(queryRows(path, "SELECT major, minor, patch, custom FROM version;"), QStringList({ "3|16|5|0" }));
        QCOMPARE(queryRows(path, "PRAGMA journal_mode;"), QStringList({ "wal" }));
    }

    void journalKeepsItsFileLockedWhileOpen()
    {
        const QString path = newJournalPath();
        SyncJournalDb journal(path);
        // There is no open() before this: the first write opens the journal, and the lock is then
        // held for as long as it stays open.
        QVERIFY(journal.setFileRecord(makeRecord("f")));

        sqlite3 *other = nullptr;
        // Opening succeeds even though the file is locked, because SQLite takes no lock before the
        // first statement. The refusal can only show in the query after it.
        QCOMPARE(sqlite3_open_v2(path.toUtf8().constData(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "SELECT count(*) FROM metadata;", nullptr, nullptr, nullptr), SQLITE_BUSY);
        sqlite3_close(other);

        journal.close();
        // The same count that was refused before now works, and it finds the one record written.
        QCOMPARE(queryRows(path, "SELECT count(*) FROM metadata;"), QStringList({ "1" }));
    }

    void emptyPathOpensNothing()
    {
        SyncJournalDb journal(QString {});
        // The expected warning has to be announced before the call that prints it, and the test
        // fails if it does not come.
        QTest::ignoreMessage(QtWarningMsg, "Database filename \"\" is empty");
        QVERIFY(!journal.open());
        QVERIFY(!journal.isOpen());
    }

    void makeDbNameDependsOnAccountNotLocalPath()
    {
        const QString dirA = TestEnvironment::makeTempDir();
        const QString dirB = TestEnvironment::makeTempDir();
        const QUrl url(QStringLiteral("https://cloud.example.com/corvath"));
        const QString name = SyncJournalDb::makeDbName(dirA, url, QStringLiteral("/Photos"), QStringLiteral("ann"));

        // The hash covers user, server address and remote path in the form user@url:path. The
        // local folder is not part of it, so the name stays the same when the folder moves.
        const QByteArray digest
            = QCryptographicHash::hash("ann@https://cloud.example.com/corvath:/Photos", QCryptographicHash::Md5);
        QCOMPARE(name, QStringLiteral(".sync_%1.db").arg(QString::fromLatin1(digest.left(6).toHex())));
        // Six bytes of the digest give 12 hex digits. With the 6 characters of ".sync_" and the 3
        // of ".db" that makes 21.
        QCOMPARE(name.size(), 21);
        QCOMPARE(SyncJournalDb::makeDbName(dirB, url, QStringLiteral("/Photos"), QStringLiteral("ann")), name);
        QVERIFY(SyncJournalDb::makeDbName(dirA, url, QStringLiteral("/Photos"), QStringLiteral("bob")) != name);
        QVERIFY(SyncJournalDb::makeDbName(dirA, url, QStringLiteral("/Music"), QStringLiteral("ann")) != name);
        QVERIFY(SyncJournalDb::makeDbName(dirA, QUrl(QStringLiteral("https://other.example.com")),
                    QStringLiteral("/Photos"), QStringLiteral("ann"))
            != name);
        // The writability probe leaves nothing behind.
        QVERIFY(QDir(dirA).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

        // Only opening a journal under the name puts a file into the folder. The Hidden filter is
        // needed because the name begins with a dot.
        SyncJournalDb journal(QDir(dirA).filePath(name));
        QVERIFY(journal.open());
        QVERIFY(QDir(dirA).entryList(QDir::Files | QDir::Hidden).contains(name));
    }

    // Nearly every field gets a value that differs from a fresh record's, so a column that is not
    // written or not read shows up as a mismatch. The first journal goes out of scope before the
    // second one opens the file.
    void fileRecordRoundTripsAcrossReopen()
    {
        const QString path = newJournalPath();
        SyncJournalFileRecord record = makeRecord("dir/file \u00e9.txt");
        // The top bit is set, which is more than SQLite's signed 64-bit integers can hold as a
        // positive number. The value has to survive the way there and back as a bit pattern.
        record._inode = 0xfedcba9876543210ULL;
        record._modtime = -5;
        // The size is 1,099,511,627,776 bytes, so it would be lost in a 32-bit column value.
        record._fileSize = qint64(1) << 40;
        record._remotePerm = RemotePermissions::fromDbValue("WDNVR");
        record._ignoredChildrenRemote = true;
        record._checksumHeader = "SHA1:abc";
        record._e2eMangledName = "mangled/x";
        record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        record._e2eCertificateFingerprint = "fp";
        // The values are matched to the fields by position: the two strings after the flag are the
        // display name and the id of the owner. The checks below would catch a swap, because "Ann"
        // and "ann" differ in case.
        record._lockInfo = { true, QStringLiteral("Ann"), QStringLiteral("ann"), 2, QStringLiteral("editor"), 100, 200,
            QStringLiteral("token") };
        record._isShared = true;
        record._lastShareStateFetchedTimestamp = 123456789012;
        record._sharedByMe = true;
        record._isLivePhoto = true;
        record._livePhotoFile = QStringLiteral("dir/file.mov");
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.setFileRecord(record));
        }

        SyncJournalDb journal(path);
        SyncJournalFileRecord read;
        QVERIFY(journal.getFileRecord(record._path, &read));
        QVERIFY(read.isValid());
        // Record equality leaves out the lock and encryption fields, among others, so each of
        // those is compared on its own below.
        QCOMPARE(read, record);
        QCOMPARE(read._remotePerm.toDbValue(), record._remotePerm.toDbValue());
        QCOMPARE(read._e2eMangledName, record._e2eMangledName);
        QCOMPARE(read._e2eEncryptionStatus, record._e2eEncryptionStatus);
        QCOMPARE(read._e2eCertificateFingerprint, record._e2eCertificateFingerprint);
        QCOMPARE(read._lockInfo._locked, true);
        QCOMPARE(read._lockInfo._lockOwnerDisplayName, record._lockInfo._lockOwnerDisplayName);
        QCOMPARE(read._lockInfo._lockOwnerId, record._lockInfo._lockOwnerId);
        QCOMPARE(read._lockInfo._lockOwnerType, 2);
        QCOMPARE(read._lockInfo._lockOwnerEditor, record._lockInfo._lockOwnerEditor);
        QCOMPARE(read._lockInfo._lockTime, 100);
        QCOMPARE(read._lockInfo._lockTimeout, 200);
        QCOMPARE(read._lockInfo._lockToken, record._lockInfo._lockToken);
        QCOMPARE(read._isShared, true);
        QCOMPARE(read._lastShareStateFetchedTimestamp, record._lastShareStateFetchedTimestamp);
        QCOMPARE(read._sharedByMe, true);
        QCOMPARE(read._isLivePhoto, true);
        QCOMPARE(read._livePhotoFile, record._livePhotoFile);

        SyncJournalFileRecord missing;
        // A leftover path makes sure that the lookup clears the record it was given. Finding
        // nothing is a success with an invalid record, not an error.
        missing._path = "stale";
        QVERIFY(journal.getFileRecord(QStringLiteral("nothing/here"), &missing));
        QVERIFY(!missing.isValid());
    }

    void emptyValuesAreStoredAsEmptyText()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            // The third argument is the etag, stored in the column md5. A null byte array has to
            // arrive there as empty text and not as NULL.
            QVERIFY(journal.setFileRecord(makeRecord("f", LowSyncEnums::ItemTypeFile, QByteArray())));
            SyncJournalFileRecord noId = makeRecord("g");
            noId._fileId.clear();
            QVERIFY(journal.setFileRecord(noId));
        }
        // The last column is 0 for both records, the value of a record without a checksum type.
        // Real types count from 1.
        QCOMPARE(queryRows(path,
                     "SELECT path, typeof(md5), typeof(fileid), contentChecksumTypeId FROM metadata ORDER BY path;"),
            QStringList({ "f|text|text|0", "g|text|text|0" }));

        SyncJournalDb journal(path);
        SyncJournalFileRecord read;
        QVERIFY(journal.getFileRecord(QByteArray("f"), &read));
        QVERIFY(read._etag.isEmpty());
        QVERIFY(read._checksumHeader.isEmpty());
    }

    // The part of the header before the colon is kept once in a table of its own, and the records
    // refer to it by id. Two records with SHA1 share id 1, and MD5 gets id 2 when the update first
    // brings it in.
    void checksumTypesAreMappedOnce()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            SyncJournalFileRecord a = makeRecord("a");
            a._checksumHeader = "SHA1:abc";
            SyncJournalFileRecord b = makeRecord("b");
            b._checksumHeader = "SHA1:def";
            QVERIFY(journal.setFileRecord(a));
            QVERIFY(journal.setFileRecord(b));
            // The checksum and its type are passed apart here but are read back as one header,
            // "MD5:0123", replacing "SHA1:def".
            QVERIFY(journal.updateFileRecordChecksum(QStringLiteral("b"), "0123", "MD5"));

            SyncJournalFileRecord read;
            QVERIFY(journal.getFileRecord(QByteArray("b"), &read));
            QCOMPARE(read._checksumHeader, QByteArray("MD5:0123"));
            QCOMPARE(journal.getChecksumType(1), QByteArray("SHA1"));
            // An id that was never given out yields an empty name and no error.
            QCOMPARE(journal.getChecksumType(99), QByteArray());
        }
        QCOMPARE(queryRows(path, "SELECT id, name FROM checksumtype ORDER BY id;"), QStringList({ "1|SHA1", "2|MD5" }));
    }

    void lookUpsByInodeFileIdAndMangledName()
    {
        SyncJournalDb journal(newJournalPath());
        SyncJournalFileRecord a = makeRecord("a");
        a._inode = 11;
        a._fileId = "shared-id";
        SyncJournalFileRecord b = makeRecord("b/c");
        b._inode = 12;
        b._fileId = "shared-id";
        b._e2eMangledName = "x/y";
        QVERIFY(journal.setFileRecord(a));
        QVERIFY(journal.setFileRecord(b));

        SyncJournalFileRecord rec;
        QVERIFY(journal.getFileRecordByInode(12, &rec));
        QCOMPARE(rec._path, QByteArray("b/c"));
        // The record still holds "b/c" from the lookup before, so this also shows that a miss
        // empties it.
        QVERIFY(journal.getFileRecordByInode(0, &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(journal.getFileRecordByInode(99, &rec));
        QVERIFY(!rec.isValid());

        QVERIFY(journal.getFileRecordByE2eMangledName(QStringLiteral("x/y"), &rec));
        QCOMPARE(rec._path, QByteArray("b/c"));
        QVERIFY(journal.getFileRecordByE2eMangledName(QStringLiteral("x/z"), &rec));
        QVERIFY(!rec.isValid());

        QStringList found;
        // Two records carry the same file id, so the callback runs once for each. They are sorted
        // afterwards because the test relies on no order.
        QVERIFY(journal.getFileRecordsByFileId(
            "shared-id", [&](const SyncJournalFileRecord &r) { found.append(r.path()); }));
        found.sort();
        QCOMPARE(found, QStringList({ "a", "b/c" }));
    }

    void treeQueriesUseExactPathPrefixes()
    {
        SyncJournalDb journal(newJournalPath());
        // The names share the beginning "a/b" but go on with characters on both sides of the
        // slash: space and dot sort before it, digits and letters after it. A range or pattern
        // that is off by one character would take in a neighbour. "A/b" differs only in case.
        const QByteArrayList paths
            = { "a", "a/b", "a/b/c", "a/b c", "a/bc", "a/b0", "a/b/c/d", "ab", "a0", "A/b", "a/b.txt" };
        for (const auto &p : paths)
            QVERIFY(journal.setFileRecord(
                makeRecord(p, p.contains('.') ? LowSyncEnums::ItemTypeFile : LowSyncEnums::ItemTypeDirectory)));

        // The folder itself is not part of the result, only what lies below it at any depth.
        QCOMPARE(pathsBelow(journal, "a/b"), QStringList({ "a/b/c", "a/b/c/d" }));
        // Sorted as path + "/": every folder comes right before its own content.
        QCOMPARE(
            pathsBelow(journal, "a"), QStringList({ "a/b c", "a/b.txt", "a/b", "a/b/c", "a/b/c/d", "a/b0", "a/bc" }));
        // An empty path stands for the root, so the result holds every record, including "A/b".
        const QStringList all = pathsBelow(journal, "");
        QCOMPARE(all.size(), paths.size());
        QVERIFY(all.indexOf(QStringLiteral("a")) < all.indexOf(QStringLiteral("a/b")));
        QVERIFY(all.indexOf(QStringLiteral("a/b")) + 1 == all.indexOf(QStringLiteral("a/b/c")));

        // Only direct children are listed, so "a/b/c" is missing although "a/b" is there.
        QCOMPARE(childrenOf(journal, "a"), QStringList({ "a/b c", "a/b.txt", "a/b", "a/b0", "a/bc" }));
        QCOMPARE(childrenOf(journal, "a/b"), QStringList({ "a/b/c" }));
        // "A/b" does not count as a child of the root, and its parent "A" has no record that could
        // appear in its place.
        QCOMPARE(childrenOf(journal, ""), QStringList({ "a", "a0", "ab" }));

        // With the flag set, the folder's own record goes along with everything below it, while
        // "a/b c" and "a/b0" stay.
        QVERIFY(journal.deleteFileRecord(QStringLiteral("a/b"), true));
        QCOMPARE(pathsBelow(journal, "a"), QStringList({ "a/b c", "a/b.txt", "a/b0", "a/bc" }));
        QVERIFY(journal.deleteFileRecord(QStringLiteral("a/bc")));
        QCOMPARE(pathsBelow(journal, "a"), QStringList({ "a/b c", "a/b.txt", "a/b0" }));
    }

    // The record lies under "secret" by its path and under "e2e" by its mangled name. Asking for
    // the second has to find it too, and the result shows the clear path.
    void subtreeQueryFindsEncryptedNames()
    {
        SyncJournalDb journal(newJournalPath());
        SyncJournalFileRecord clear = makeRecord("secret/plain.txt");
        clear._e2eMangledName = "e2e/abcdef";
        QVERIFY(journal.setFileRecord(clear));
        QCOMPARE(pathsBelow(journal, "e2e"), QStringList({ "secret/plain.txt" }));
    }

    void updateLocalMetadataChangesOnlyLocalFields()
    {
        SyncJournalDb journal(newJournalPath());
        QVERIFY(journal.setFileRecord(makeRecord("f", LowSyncEnums::ItemTypeFile, "e1")));
        SyncJournalFileLockInfo lock;
        lock._locked = true;
        lock._lockOwnerId = QStringLiteral("bob");
        // The numbers are the modification time, the size and the inode, in this order.
        QVERIFY(journal.updateLocalMetadata(QStringLiteral("f"), 77, 88, 99, lock));
        // Updating a path without a record succeeds and does nothing. The last check of the test
        // makes sure that no row was created for it.
        QVERIFY(journal.updateLocalMetadata(QStringLiteral("missing"), 1, 2, 3, lock));

        SyncJournalFileRecord rec;
        QVERIFY(journal.getFileRecord(QByteArray("f"), &rec));
        QCOMPARE(rec._modtime, 77);
        QCOMPARE(rec._fileSize, 88);
        QCOMPARE(rec._inode, 99ULL);
        // The etag comes from the first write and has to outlive an update of the local fields.
        QCOMPARE(rec._etag, QByteArray("e1"));
        QCOMPARE(rec._lockInfo._lockOwnerId, QStringLiteral("bob"));
        QVERIFY(journal.getFileRecord(QByteArray("missing"), &rec));
        QVERIFY(!rec.isValid());
    }

    void numericFileId_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("numeric");
        // The leading run of digits is kept as text, so its zeros stay, and the 9 after the
        // letters is not picked up: "00012345abc9" gives "00012345".
        QTest::newRow("with instance") << QByteArray("00012345abc9") << QByteArray("00012345");
        QTest::newRow("digits only") << QByteArray("12345") << QByteArray("12345");
        QTest::newRow("no leading digit") << QByteArray("abc123") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void numericFileId()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, numeric);
        SyncJournalFileRecord rec;
        rec._fileId = fileId;
        QCOMPARE(rec.numericFileId(), numeric);
    }

    // Equality answers only for part of the fields. Code that needs to know whether a lock, the
    // sharing state or an encrypted name changed has to compare those by itself.
    void recordEqualityIgnoresLockAndEncryptionFields()
    {
        const auto a = makeRecord("x");
        auto b = a;
        b._e2eMangledName = "other";
        b._lockInfo._locked = true;
        b._isShared = true;
        QVERIFY(a == b);
        b._etag = "changed";
        QVERIFY(!(a == b));
    }

    void encryptedFolderLookUps()
    {
        SyncJournalDb journal(newJournalPath());
        using Status = EncryptionStatusEnums::JournalDbEncryptionStatus;
        // QVERIFY returns from the function it stands in, which is the lambda here. A failed write
        // is reported, but the test runs on to its next line.
        auto folder = [&](const QByteArray &path, Status status, const QByteArray &mangled) {
            auto rec = makeRecord(path, LowSyncEnums::ItemTypeDirectory);
            rec._e2eEncryptionStatus = status;
            rec._e2eMangledName = mangled;
            QVERIFY(journal.setFileRecord(rec));
        };
        folder("a", Status::NotEncrypted, {});
        folder("a/b", Status::Encrypted, {});
        folder("a/b/c", Status::EncryptedMigratedV1_2Invalid, "a/b/0f0f");
        folder("d", Status::EncryptedMigratedV1_2, {});
        folder("e", Status::EncryptedMigratedV2_0, {});
        QVERIFY(journal.setFileRecord(makeRecord("a/b/file")));

        QStringList below;
        // Encrypted and EncryptedMigratedV1_2Invalid count as below 3, the two later states do
        // not. Folder "a" is left out although its status is lower still, since it is not
        // encrypted at all.
        QVERIFY(journal.listAllE2eeFoldersWithEncryptionStatusLessThan(
            3, [&](const SyncJournalFileRecord &rec) { below.append(rec.path()); }));
        QCOMPARE(below, QStringList({ "a/b", "a/b/c" }));

        SyncJournalFileRecord rec;
        QTest::ignoreMessage(QtWarningMsg, "Invalid folder path!");
        QVERIFY(!journal.getRootE2eFolderRecord(QStringLiteral("/"), &rec));
        // A leading slash is accepted. The answer is the outermost encrypted folder on the way
        // down, so it is "a/b": "a" is not encrypted, and "a/b/c" lies deeper.
        QVERIFY(journal.getRootE2eFolderRecord(QStringLiteral("/a/b/c"), &rec));
        QCOMPARE(rec._path, QByteArray("a/b"));

        QVERIFY(journal.findEncryptedAncestorForRecord(QStringLiteral("x.txt"), &rec));
        QVERIFY(!rec.isValid());
        // Here the nearest encrypted folder is wanted, which is "a/b/c", and not the outermost one
        // as in the call before.
        QVERIFY(journal.findEncryptedAncestorForRecord(QStringLiteral("a/b/c/f.txt"), &rec));
        QCOMPARE(rec._path, QByteArray("a/b/c"));
    }

    // A file sent and a file deleted under the same encrypted name (a run killed twice) are told
    // apart, come back after a reopen, and a folder name holding a slash is read back whole.
    void pendingEncryptedNamesOfBothKindsStayApart()
    {
        const QString path = newJournalPath();
        // The folder holds a slash of its own, so a stored key made of folder and name must not be
        // split at the first slash.
        const SyncJournalDb::E2eePendingName sent { QStringLiteral("a/0f0f"), QStringLiteral("1a2b"), QStringLiteral("x/y.txt") };
        const SyncJournalDb::E2eePendingName other { QStringLiteral("a"), QStringLiteral("3c4d"), QStringLiteral("x/z.txt") };
        {
            SyncJournalDb journal(path);
            // The same entry is filed under both kinds. If the two shared a key, the second call
            // would overwrite the first.
            journal.setE2eePendingUpload(sent);
            journal.setE2eePendingDelete(sent);
            journal.setE2eePendingDelete(other);
            journal.commit(QStringLiteral("test"));
        }
        SyncJournalDb journal(path);
        QCOMPARE(journal.e2eePendingUploads(), QList<SyncJournalDb::E2eePendingUpload> { sent });
        QCOMPARE(journal.e2eePendingDeletes(), (QList<SyncJournalDb::E2eePendingDelete> { sent, other }));

        // Removing the pending delete must leave the upload of the same name alone, and further
        // down the upload's removal must leave the other delete alone.
        journal.deleteE2eePendingDelete(sent.folder, sent.encryptedName);
        QVERIFY(journal.hasE2eePendingUpload(sent.folder, sent.encryptedName));
        QCOMPARE(journal.e2eePendingDeletes(), QList<SyncJournalDb::E2eePendingDelete> { other });
        journal.deleteE2eePendingUpload(sent.folder, sent.encryptedName);
        QVERIFY(journal.e2eePendingUploads().isEmpty());
        QCOMPARE(journal.e2eePendingDeletes(), QList<SyncJournalDb::E2eePendingDelete> { other });
    }

    void failureInjectionFailsOneCallThenRecovers()
    {
        SyncJournalDb journal(newJournalPath());
        // This write comes before the counter is set, so it does not use up one of the counted
        // calls.
        QVERIFY(journal.setFileRecord(makeRecord("f")));
        SyncJournalFileRecord rec;
        // The counter gives the number of calls that still succeed. With 2, the first two reads
        // work and the third fails; the counter then stands at -1, which switches the injection
        // off.
        journal._failureInjectionCounter = 2;
        QVERIFY(journal.getFileRecord(QByteArray("f"), &rec));
        QVERIFY(journal.getFileRecord(QByteArray("f"), &rec));
        QTest::ignoreMessage(QtInfoMsg, "Error Simulated");
        QVERIFY(!journal.getFileRecord(QByteArray("f"), &rec));
        QCOMPARE(journal._failureInjectionCounter, -1);
        QVERIFY(journal.getFileRecord(QByteArray("f"), &rec));
        QVERIFY(rec.isValid());
        // The result is kept and not tested in place, because it carries the error text as well as
        // the success. A counter of 0 fails the very next call.
        const auto failed = [&] {
            journal._failureInjectionCounter = 0;
            return journal.setFileRecord(makeRecord("g"));
        }();
        QVERIFY(!failed);
        QCOMPARE(failed.error(), QStringLiteral("Failed to connect database."));
    }

    void failedStatementClosesAndNextCallReopens()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.setFileRecord(makeRecord("kept")));
        }
        // A view in place of a table: reads work, writes fail.
        QVERIFY(execSql(path,
            { "DROP TABLE async_poll;",
                "CREATE VIEW async_poll AS SELECT 'p' AS path, 1 AS modtime, 2 AS filesize, 'u' AS pollpath;" }));

        // The view bears the table's name, so opening finds the name taken and leaves it. Its
        // single constant row is what the poll query returns.
        SyncJournalDb journal(path);
        QVERIFY(journal.open());
        QCOMPARE(journal.getPollInfos().size(), 1);
        // SQLite cannot write to a view without a trigger, so this fails inside an otherwise
        // healthy database. The journal answers by closing itself.
        journal.setPollInfo({ QStringLiteral("p"), QString(), 0, 0 });
        QVERIFY(!journal.isOpen());

        SyncJournalFileRecord rec;
        // No open() is needed after the failure: the next call opens the file again and finds the
        // earlier record, so nothing was thrown away.
        QVERIFY(journal.getFileRecord(QByteArray("kept"), &rec));
        QVERIFY(rec.isValid());
        QVERIFY(journal.isOpen());
    }

    void removedFileIsNoticedAndRecreated_data()
    {
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<bool>("reopened");
        QTest::newRow("removed") << false << false;
        QTest::newRow("renamed away") << true << false;
        // The watch of the second open reuses what the first one left behind.
        QTest::newRow("removed after a reopen") << false << true;
        QTest::newRow("renamed away after a reopen") << true << true;
    }

    void removedFileIsNoticedAndRecreated()
    {
        QFETCH(bool, renamed);
        QFETCH(bool, reopened);
        const QString path = newJournalPath();
        SyncJournalDb journal(path);
        QVERIFY(journal.setFileRecord(makeRecord("f")));
        // Going through close and open once more makes the watch on the file start a second time
        // for the same path.
        if (reopened) {
            journal.close();
            QVERIFY(journal.open());
        }
        // A use that finds the file in place changes nothing.
        SyncJournalFileRecord before;
        QVERIFY(journal.getFileRecord(QByteArray("f"), &before));
        QVERIFY(before.isValid());
        // The connection is still open at this point, so without a check the journal could go on
        // working with a file that is no longer at its path.
        QVERIFY(renamed ? QFile::rename(path, path + QStringLiteral(".moved")) : QFile::remove(path));
        SyncJournalFileRecord rec;
        // The first call after the loss fails and closes the journal. Only the one after that
        // creates a new file, which is empty, so "f" is not found although the call succeeds.
        QVERIFY(!journal.getFileRecord(QByteArray("f"), &rec));
        QVERIFY(!journal.isOpen());
        QVERIFY(journal.getFileRecord(QByteArray("f"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(journal.exists());
    }

    void closeLeavesOnlyASmallLog_data()
    {
        QTest::addColumn<int>("records");
        QTest::addColumn<bool>("logLeft");
        // Every record is a commit of its own here, about 30 KB of log each.
        QTest::newRow("a quiet run's few pages") << 3 << true;
        // At about 30 KB each, 80 records make some 2.4 MB of log, and the 500 of the next row
        // some 15 MB. The size from which closing clears the log lies between the two.
        QTest::newRow("about what a folder rename of 10,000 files logs") << 80 << true;
        QTest::newRow("a log of many megabytes") << 500 << false;
    }

    void closeLeavesOnlyASmallLog()
    {
        QFETCH(int, records);
        QFETCH(bool, logLeft);
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            for (int i = 0; i < records; ++i)
                QVERIFY(journal.setFileRecord(makeRecord(QByteArray("folder/file-") + QByteArray::number(i))));
            // The journal is closed by hand so that the log can be checked while the object still
            // exists.
            journal.close();
            QCOMPARE(QFileInfo::exists(path + QStringLiteral("-wal")), logLeft);
        }
        // What the files on the disk hold, as another process finds them.
        const QString copy = newJournalPath();
        // The log may hold records that the main file lacks, so it is copied under the matching
        // name. A copy of the main file alone could miss the newest ones.
        for (const QString &suffix : { QString(), QStringLiteral("-wal") }) {
            if (QFileInfo::exists(path + suffix))
                QVERIFY(QFile::copy(path + suffix, copy + suffix));
        }
        // The original and the copy go through the same steps, as both have to be complete and
        // writable.
        for (const QString &file : { path, copy }) {
            SyncJournalDb reopened(file);
            SyncJournalFileRecord rec;
            // The record written last is the likeliest to be only in the log, so it stands for the
            // others: file-2 out of three records.
            QVERIFY(reopened.getFileRecord(QByteArray("folder/file-") + QByteArray::number(records - 1), &rec));
            QVERIFY2(rec.isValid(), qPrintable(file));
            QVERIFY(reopened.setFileRecord(makeRecord("added")));
            reopened.close();
            // One more close and open shows that a journal which started from a leftover log also
            // keeps what is written to it afterwards.
            SyncJournalDb again(file);
            QVERIFY(again.getFileRecord(QByteArray("added"), &rec));
            QVERIFY(rec.isValid());
        }
    }

    void corruptJournalIsReplaced()
    {
        const QString path = newJournalPath();
        // The bytes carry no SQLite header, so the open has to replace the file and still report
        // success.
        QVERIFY(writeFile(path, QByteArray(8192, '\x7f')));
        SyncJournalDb journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.setFileRecord(makeRecord("f")));
        SyncJournalFileRecord rec;
        QVERIFY(journal.getFileRecord(QByteArray("f"), &rec));
        QVERIFY(rec.isValid());
    }

    void openAheadOpensOnlyAnExistingJournal()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            // With no file at the path, opening ahead must not create one; that is left to the
            // first real use.
            journal.openAhead();
            journal.close(); // waits for the open ahead
            QVERIFY(!QFile::exists(path));
        }
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.setFileRecord(makeRecord("kept")));
        }
        {
            SyncJournalDb journal(path);
            journal.openAhead();
            SyncJournalFileRecord rec;
            // The read comes straight after openAhead() without any waiting in the test, so the
            // journal has to sort out by itself whether the other open is done.
            QVERIFY(journal.getFileRecord(QByteArray("kept"), &rec));
            QVERIFY(rec.isValid());
        }

        // A broken file is found by the open ahead and replaced before the first write (with its
        // log, which would otherwise still hold the pages written last).
        QVERIFY(writeFile(path, QByteArray(8192, '\x7f')));
        QFile::remove(path + QStringLiteral("-wal"));
        SyncJournalDb journal(path);
        journal.openAhead();
        SyncJournalFileRecord rec;
        // The call succeeds and finds nothing, because the replaced journal starts out empty.
        QVERIFY(journal.getFileRecord(QByteArray("kept"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(journal.setFileRecord(makeRecord("f")));
        QVERIFY(journal.getFileRecord(QByteArray("f"), &rec));
        QVERIFY(rec.isValid());
    }

    void journalHeldByAnotherConnectionIsKept()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.setFileRecord(makeRecord("precious")));
        }
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
        // An exclusive transaction in exclusive locking mode blocks readers as well, so the
        // journal cannot look into the file until the lock is gone.
        QCOMPARE(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
        // The lock is released from a second thread while open() is waiting. Committing is not
        // enough in exclusive locking mode; the close is what frees the file. From here on only
        // this thread uses the connection.
        std::thread releaser([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });

        SyncJournalDb journal(path);
        // The result is stored and checked only after the join. A failing QVERIFY would leave the
        // function at once, and destroying a thread that was not joined ends the whole program.
        const bool opened = journal.open();
        releaser.join();
        QVERIFY(opened);
        SyncJournalFileRecord rec;
        // Finding the record shows that a file which is merely busy is waited for and not replaced
        // like a broken one.
        QVERIFY(journal.getFileRecord(QByteArray("precious"), &rec));
        QVERIFY(rec.isValid());
    }

    void journalOfAnotherProgramIsRefusedAtOnce()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            QVERIFY(journal.setFileRecord(makeRecord("theirs")));
        }
        // The holder has to be a process of its own, because locks within one process are shared,
        // as locksOfOneProcessShareOneHold() shows.
        JournalHolderProcess other;
        QVERIFY(other.hold(path));

        // Without waiting for the database's lock: the holder is known at once.
        SyncJournalDb journal(path);
        QVERIFY(!journal.open());
        const auto holder = journal.heldByAnotherProgram();
        QVERIFY(holder);
        // Process id and program name identify the holder to the user. The host is empty here,
        // where the holder runs on the same machine, and the description then leaves it out.
        QCOMPARE(holder->processId, other.processId());
        QCOMPARE(holder->program, QStringLiteral("tln-journalholder"));
        QVERIFY(holder->host.isEmpty());
        QCOMPARE(holder->description(), QStringLiteral("tln-journalholder (process %1)").arg(other.processId()));
        // A write tries to open the journal again and is refused in the same way. It is not kept
        // for later either: "mine" is still missing at the end.
        QVERIFY(!journal.setFileRecord(makeRecord("mine")));

        QVERIFY(other.letGo());
        // The same object can be opened once the other program has let go, and the holder it had
        // noted is forgotten.
        QVERIFY(journal.open());
        QVERIFY(!journal.heldByAnotherProgram());
        SyncJournalFileRecord rec;
        QVERIFY(journal.getFileRecord(QByteArray("theirs"), &rec));
        QVERIFY(rec.isValid());
        QVERIFY(journal.getFileRecord(QByteArray("mine"), &rec));
        QVERIFY(!rec.isValid());
    }

    void lockOfAKilledProgramHoldsNothingBack()
    {
        const QString path = newJournalPath();
        JournalHolderProcess other;
        QVERIFY(other.hold(path));
        // A killed process gets no chance to tidy up, so whatever it held has to be free without
        // its help.
        other.kill();

        SyncJournalDb journal(path);
        QVERIFY(journal.open());
        const QString lockFile = JournalOwnerLock::lockFilePath(path);
        // The existence of the lock file says nothing about whether anyone holds the journal; here
        // it belongs to the journal just opened.
        QVERIFY(QFile::exists(lockFile));
        // Qt reports the current user's rights next to the owner's, so the user bits are masked
        // out. What is left must be exactly read and write for the owner, with nothing for group
        // or others.
        QCOMPARE(QFile::permissions(lockFile) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // It is this process's now.
        JournalHolderProcess next;
        // Another process is turned away, while otherHolder() reports nobody, since it speaks only
        // of processes other than this one.
        QVERIFY(!next.hold(path));
        QVERIFY(!JournalOwnerLock::otherHolder(path));
    }

    void locksOfOneProcessShareOneHold()
    {
        const QString path = newJournalPath();
        // The pointer lets the first lock be destroyed in the middle of the test, while the second
        // one lives on.
        auto first = std::make_unique<JournalOwnerLock>(path);
        JournalOwnerLock second(path);
        QVERIFY(first->tryLock());
        QVERIFY(second.tryLock());
        first.reset();
        JournalHolderProcess other;
        // One of the two locks is gone, but the process keeps its hold until the last one lets go.
        // Only after the unlock() below can the other process succeed.
        QVERIFY(!other.hold(path));
        second.unlock();
        QVERIFY(other.hold(path));
        // The refused attempt leaves behind who holds the journal, and the static query on the
        // next lines has to name the same process.
        QVERIFY(!second.tryLock());
        QCOMPARE(second.holder().processId, other.processId());
        const auto seen = JournalOwnerLock::otherHolder(path);
        QVERIFY(seen);
        QCOMPARE(seen->processId, other.processId());
        // The journal of a program still at work is not taken from it.
        QVERIFY(!JournalOwnerLock::removeUnheld(path));
        QVERIFY(QFile::exists(JournalOwnerLock::lockFilePath(path)));
        QVERIFY(other.letGo());
        // The same call that was refused while the other process was at work now succeeds and
        // takes the lock file away.
        QVERIFY(JournalOwnerLock::removeUnheld(path));
        QVERIFY(!QFile::exists(JournalOwnerLock::lockFilePath(path)));
    }

    void threadsShareOneJournal()
    {
        SyncJournalDb journal(newJournalPath());
        constexpr int threadCount = 4;
        constexpr int perThread = 150;
        std::vector<std::thread> threads;
        // The workers only count what went wrong, because QVERIFY would merely leave the lambda.
        // The counter is atomic since all threads add to it, and it is compared after the joins.
        std::atomic<int> misses = 0;
        for (int t = 0; t < threadCount; ++t) {
            // The thread's number is captured by value, as the loop changes `t` while the threads
            // are already running.
            threads.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    // Each thread writes below a folder of its own, t0/f0 up to t3/f149, so no
                    // record is overwritten and 4 * 150 = 600 must exist at the end.
                    const QByteArray path = "t" + QByteArray::number(t) + "/f" + QByteArray::number(i);
                    if (!journal.setFileRecord(makeRecord(path)))
                        ++misses;
                    SyncJournalFileRecord rec;
                    if (!journal.getFileRecord(path, &rec) || !rec.isValid())
                        ++misses;
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(misses.load(), 0);
        QCOMPARE(pathsBelow(journal, "").size(), threadCount * perThread);
    }

    void fileIdentitiesOfAFolderLeaveTheRestOut()
    {
        SyncJournalDb journal(newJournalPath());
        SyncJournalFileRecord full = makeRecord("d/a");
        full._inode = 0xfedcba9876543210ULL;
        full._modtime = -5;
        full._fileSize = qint64(1) << 40;
        full._checksumHeader = "SHA1:abc";
        full._e2eMangledName = "mangled/x";
        full._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        full._lockInfo = { true, QStringLiteral("Ann"), QStringLiteral("ann"), 2, QStringLiteral("editor"), 100, 200,
            QStringLiteral("token") };
        full._isShared = true;
        QVERIFY(journal.setFileRecord(makeRecord("d", LowSyncEnums::ItemTypeDirectory)));
        QVERIFY(journal.setFileRecord(full));
        // "d/sub/below" is too deep, "e/a" lies elsewhere, and "d2/a" shares only the first letter
        // with the folder. None of them may appear.
        for (const char *p : { "d/b", "d/skipped", "d/sub/below", "e/a", "d2/a" })
            QVERIFY(journal.setFileRecord(makeRecord(p)));
        QVERIFY(journal.setFileRecord(makeRecord("d/sub", LowSyncEnums::ItemTypeDirectory)));

        // The direct children only, each into the record asked for; a null record skips the row.
        std::map<QByteArray, SyncJournalFileRecord> read;
        // The callback is given the path first and returns the place the row is to be read into.
        // Adding entries to a std::map does not move the ones already there, so earlier pointers
        // stay valid.
        QVERIFY(journal.listFileIdentitiesInPathInto(
            "d", [&](QByteArrayView path) { return path == "d/skipped" ? nullptr : &read[path.toByteArray()]; }));
        QStringList paths;
        for (const auto &entry : read)
            paths.append(QString::fromUtf8(entry.first));
        QCOMPARE(paths, QStringList({ "d/a", "d/b", "d/sub" }));
        QCOMPARE(read["d/sub"]._type, LowSyncEnums::ItemTypeDirectory);

        // What tells the file unchanged is there; what only a change would need is not.
        const SyncJournalFileRecord &a = read["d/a"];
        QCOMPARE(a._path, full._path);
        QCOMPARE(a._inode, full._inode);
        QCOMPARE(a._modtime, full._modtime);
        QCOMPARE(a._fileSize, full._fileSize);
        QCOMPARE(a._type, full._type);
        QCOMPARE(a._e2eMangledName, full._e2eMangledName);
        QCOMPARE(a._e2eEncryptionStatus, full._e2eEncryptionStatus);
        // Etag, file id, checksum, lock and sharing state are left at their defaults. A record
        // from this listing must therefore not be written back or compared as a whole.
        QVERIFY(a._etag.isEmpty());
        QVERIFY(a._fileId.isEmpty());
        QVERIFY(a._checksumHeader.isEmpty());
        QVERIFY(!a._lockInfo._locked);
        QVERIFY(!a._isShared);
        // The whole record is still there for whoever needs it.
        SyncJournalFileRecord whole;
        QVERIFY(journal.getFileRecord(QByteArray("d/a"), &whole));
        QCOMPARE(whole, full);
        QCOMPARE(whole._checksumHeader, full._checksumHeader);
    }

    // No final commit is made here: the first record is committed when the second transaction
    // starts, and the second record depends on the journal committing as it goes out of scope.
    void transactionsAreCommittedOnClose()
    {
        const QString path = newJournalPath();
        {
            SyncJournalDb journal(path);
            journal.commitIfNeededAndStartNewTransaction(QStringLiteral("batch"));
            QVERIFY(journal.setFileRecord(makeRecord("a")));
            journal.commitIfNeededAndStartNewTransaction(QStringLiteral("batch"));
            QVERIFY(journal.setFileRecord(makeRecord("b")));
        }
        QCOMPARE(queryRows(path, "SELECT path FROM metadata ORDER BY path;"), QStringList({ "a", "b" }));
    }
    void changeStampSeesEveryWriteAndNoRead()
    {
        SyncJournalDb journal(newJournalPath());
        QVERIFY(journal.setFileRecord(makeRecord("d", LowSyncEnums::ItemTypeDirectory)));
        for (const QByteArray &p : { QByteArray("d/x"), QByteArray("d/y"), QByteArray("d/y z") })
            QVERIFY(journal.setFileRecord(makeRecord(p)));

        // Rows kept from a read stand for the journal only while its stamp stays: reads keep it,
        // every kind of write moves it.
        quint64 stamp = journal.changeStamp();
        // 0 is the stamp of a closed journal, as the end of the test shows, so an open one must
        // never report it.
        QVERIFY(stamp != 0);
        SyncJournalFileRecord rec;
        QVERIFY(journal.getFileRecord(QByteArray("d/x"), &rec));
        QStringList unordered;
        SyncJournalFileRecord placed;
        // The rows all go into the same record, since only the paths matter here. With any order
        // allowed, they have to be sorted before they are compared.
        QVERIFY(journal.listFilesInPathInto(
            "d",
            [&](QByteArrayView path) {
                unordered.append(QString::fromUtf8(path));
                return &placed;
            },
            SyncJournalDb::ListOrder::Any));
        unordered.sort();
        QCOMPARE(unordered, QStringList({ "d/x", "d/y", "d/y z" }));
        QCOMPARE(journal.changeStamp(), stamp);

        // The entries depend on their order: "d/w" is added, changed and removed, then the content
        // of "d" moves to "e", and "e" is emptied last. Each one finds the rows that the ones
        // before it left.
        const std::vector<std::pair<const char *, std::function<bool()>>> writes = {
            { "new record", [&] { return bool(journal.setFileRecord(makeRecord("d/w"))); } },
            { "changed record",
                [&] { return bool(journal.setFileRecord(makeRecord("d/w", LowSyncEnums::ItemTypeFile, "e2"))); } },
            { "local metadata", [&] { return journal.updateLocalMetadata(QStringLiteral("d/x"), 1, 2, 3, {}); } },
            { "removed record", [&] { return journal.deleteFileRecord(QStringLiteral("d/w")); } },
            { "records below a folder moved", [&] { return journal.renameFileRecordsBelow("d", "e"); } },
            { "records below a folder removed", [&] { return journal.deleteFileRecord(QStringLiteral("e"), true); } },
        };
        for (const auto &[what, write] : writes) {
            QVERIFY2(write(), what);
            const quint64 next = journal.changeStamp();
            QVERIFY2(next != stamp, what);
            // Every write is measured against the stamp right before it, so one that leaves the
            // stamp alone cannot hide behind an earlier one.
            stamp = next;
        }

        // A reopened journal counts afresh: an old stamp must not match the new count by chance.
        journal.close();
        QCOMPARE(journal.changeStamp(), quint64(0));
        // This read reopens the journal. The record "d" itself was not moved with its content, but
        // only the call's success matters here.
        QVERIFY(journal.getFileRecord(QByteArray("d"), &rec));
        QVERIFY(journal.changeStamp() != 0);
        QVERIFY(journal.changeStamp() != stamp);
    }

    void renameBelowMovesExactlyTheFolderContent_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QStringList>("moved");

        // Neighbours sharing a prefix, LIKE wildcards and multi-byte names must stay where they are.
        QTest::newRow("plain") << QByteArray("a") << QByteArray("n/m")
                               << QStringList({ "n/m/b c.txt", "n/m/b", "n/m/b/c" });
        // Taken as a LIKE pattern, "a%" would match every path that begins with "a", and "_" in
        // the next row any single character.
        QTest::newRow("percent") << QByteArray("a%") << QByteArray("p") << QStringList({ "p/x" });
        QTest::newRow("underscore") << QByteArray("_") << QByteArray("u") << QStringList({ "u/r" });
        QTest::newRow("wildcards in the target") << QByteArray("a_") << QByteArray("%_")
                                                 << QStringList({ "%_/y" });
        // The source is one character in two bytes, the target three characters in five bytes. A
        // move that mixed up characters and bytes would cut the rest of the path in the wrong
        // place.
        QTest::newRow("multi-byte") << QByteArrayLiteral("\xc3\xa4") << QByteArrayLiteral("\xc3\xa9\xc3\xa9x")
                                    << QStringList({ QStringLiteral("\u00e9\u00e9x/\u00fc") });
        // A folder without content is moved successfully, with no record changed.
        QTest::newRow("nothing below") << QByteArray("a0") << QByteArray("q") << QStringList();
    }

    void renameBelowMovesExactlyTheFolderContent()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QStringList, moved);

        const QString path = newJournalPath();
        SyncJournalDb journal(path);
        const QByteArrayList paths = { "a", "a/b", "a/b/c", "a/b c.txt", "a b/c", "ab/c", "a0", "a%", "a%/x", "a_",
            "a_/y", "_", "_/r", "%/q", QByteArrayLiteral("\xc3\xa4"), QByteArrayLiteral("\xc3\xa4/\xc3\xbc") };
        for (const auto &p : paths)
            QVERIFY(journal.setFileRecord(makeRecord(p)));

        QVERIFY(journal.renameFileRecordsBelow(from, to));

        QCOMPARE(pathsBelow(journal, to), moved);
        // Nothing may be left below the old folder, and further down the total must be the same as
        // before, so records are neither lost nor doubled.
        QCOMPARE(pathsBelow(journal, from), QStringList());
        // The folder's own record is the caller's to move.
        SyncJournalFileRecord rec;
        QVERIFY(journal.getFileRecord(from, &rec));
        QVERIFY(rec.isValid());
        QCOMPARE(pathsBelow(journal, "").size(), paths.size());
        for (const QString &newPath : std::as_const(moved)) {
            // Found by its new hash, and it is still the record it was, with its length in bytes.
            QVERIFY(journal.getFileRecord(newPath, &rec));
            QVERIFY2(rec.isValid(), qPrintable(newPath));
            // The old path is the old folder plus what follows the new one: for "n/m/b/c" the part
            // after the three bytes of "n/m" is "/b/c", which gives "a/b/c". The file id still
            // carries that path.
            const QByteArray oldPath = from + newPath.toUtf8().mid(to.size());
            QCOMPARE(rec._fileId, "id-" + oldPath);
            QVERIFY(journal.getFileRecord(oldPath, &rec));
            QVERIFY(!rec.isValid());
        }
        if (!moved.isEmpty()) {
            // Folder listings find the children under their new parent.
            const QByteArray firstParent = moved.first().toUtf8().left(moved.first().toUtf8().lastIndexOf('/'));
            // For "n/m/b c.txt" the text before the last slash is "n/m". Finding the child there
            // shows that the parent side of the index follows the new path too.
            QVERIFY(childrenOf(journal, firstParent).contains(moved.first()));
        }
        // The file has to be unlocked before the plain query below can read it.
        journal.close();
        // length() counts characters in text but bytes in a blob, hence the cast. The multi-byte
        // target has 5 characters in 8 bytes, and pathlen must say 8.
        QCOMPARE(queryRows(path, "SELECT count(*) FROM metadata WHERE pathlen != length(CAST(path AS BLOB));"),
            QStringList({ "0" }));
    }

    void renameBelowKeepsFieldsAndReplacesStaleTargets()
    {
        SyncJournalDb journal(newJournalPath());
        SyncJournalFileRecord file = makeRecord("a/f");
        file._inode = 77;
        file._checksumHeader = "SHA1:abc";
        file._remotePerm = RemotePermissions::fromDbValue("WDNVR");
        QVERIFY(journal.setFileRecord(file));
        SyncJournalFileRecord mangled = makeRecord("a/s");
        // This encrypted name lies below the folder that moves and has to become "z/MANGLED". The
        // next record's name lies below "e2e" and must stay as it is.
        mangled._e2eMangledName = "a/MANGLED";
        QVERIFY(journal.setFileRecord(mangled));
        SyncJournalFileRecord elsewhere = makeRecord("a/t");
        elsewhere._e2eMangledName = "e2e/OTHER";
        QVERIFY(journal.setFileRecord(elsewhere));
        // The target already has a record under a name that arrives with the move. The moved one
        // has to win, while "z/keep" has no counterpart and stays.
        QVERIFY(journal.setFileRecord(makeRecord("z/f", LowSyncEnums::ItemTypeFile, "stale")));
        QVERIFY(journal.setFileRecord(makeRecord("z/keep")));

        QVERIFY(journal.renameFileRecordsBelow("a", "z"));

        SyncJournalFileRecord rec;
        QVERIFY(journal.getFileRecord(QByteArray("z/f"), &rec));
        QCOMPARE(rec._etag, QByteArray("etag"));
        // The file id is that of "a/f", which shows that the stale record was replaced and not
        // merely left in place.
        QCOMPARE(rec._fileId, QByteArray("id-a/f"));
        QCOMPARE(rec._inode, quint64(77));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:abc"));
        QCOMPARE(rec._remotePerm.toString(), file._remotePerm.toString());
        QVERIFY(journal.getFileRecordByE2eMangledName(QStringLiteral("z/MANGLED"), &rec));
        QCOMPARE(rec.path(), QStringLiteral("z/s"));
        QVERIFY(journal.getFileRecord(QByteArray("z/t"), &rec));
        QCOMPARE(rec.e2eMangledName(), QStringLiteral("e2e/OTHER"));
        QCOMPARE(pathsBelow(journal, "z"), QStringList({ "z/f", "z/keep", "z/s", "z/t" }));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Refusing to move the records below"));
        // An empty folder name would stand for the whole journal, so the move is refused and the
        // four records stay where they are.
        QVERIFY(!journal.renameFileRecordsBelow("", "z"));
        QCOMPARE(pathsBelow(journal, "").size(), 4);
    }
};

TLN_TEST_MAIN(TestSyncJournalDb)
#include "tst_syncjournaldb.moc"
