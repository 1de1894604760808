/*
 * Runs the jobs that apply changes to the local disk (removing, making and renaming files and
 * folders) and checks what each leaves behind. A typical test writes entries to disk, records them
 * in the journal as synced, may then alter the disk without telling the journal, and runs one job
 * on a hand-made item. The outcome is read from the job's status, the disk and the journal
 * together, since a job can get one right and another wrong. Order matters: recording reads the
 * entry from disk, so it must exist by then, and a local edit counts as one only if it comes after
 * the recording.
 */
#include "filesystem.h"
#include "pellionpropagator.h"
#include "propagationfixture.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace LowSyncEnums;

namespace {

using Test::readFile;

// The time is set after the content, because writing would move it to the present. With the fixed
// default, two files written separately carry the same modification time, which lets a test vary
// size, time and file identity one by one.
bool writeFile(const QString &path, const QByteArray &data, qint64 mtime = 1700000000)
{
    return Test::writeFile(path, data) && FileSystem::setModTime(path, mtime);
}

bool isReadOnlyFolder(const QString &path)
{
    return FileSystem::isFolderReadOnly(FileSystem::toFilesystemPath(path));
}

/// Local operations need no server; the shared setting brings one along all the same.
struct Fixture : Test::PropagationFixture
{
    // Both names start out equal, as for an entry whose parents have not moved. Tests with a
    // renamed parent overwrite _originalFile with the name from before that rename, and rename
    // tests add _renameTarget themselves.
    static SyncFileItemPtr makeItem(const QString &path, ItemType type, int instruction)
    {
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_originalFile = path;
        item->_type = type;
        item->_direction = SyncFileItem::Down;
        item->_instruction = instruction;
        return item;
    }

    /// Records the local entry as synced, as the last run left it.
    void recordSynced(const QString &path, const QByteArray &checksum = {})
    {
        // Type, time and size are taken from the disk, so the record matches the entry as it
        // stands at this call. Changing the entry first and recording it afterwards would hide the
        // change from the job under test.
        const bool dir = FileSystem::isDir(local(path));
        auto item = makeItem(path, dir ? ItemTypeDirectory : ItemTypeFile, LOWSYNC_INSTRUCTION_NONE);
        item->_modtime = FileSystem::getModTime(local(path));
        item->_size = dir ? 0 : FileSystem::getSize(local(path));
        // Etag and file id are built from the path at recording time. A record that later turns up
        // under another path still shows where it came from.
        item->_etag = "etag-" + path.toUtf8();
        item->_fileId = "id-" + path.toUtf8();
        item->_checksumHeader = checksum;
        QVERIFY(propagator->updateMetadata(*item, Vfs::DatabaseMetadata).isValid());
    }

    // Asks for a successful lookup and a valid record, so a lookup that succeeds without finding
    // an entry does not count as a hit.
    bool hasRecord(const QString &path) const
    {
        SyncJournalFileRecord rec;
        return journal->getFileRecord(path, &rec) && rec.isValid();
    }

    // The lookup's result is dropped here; callers compare fields with the values they expect, or
    // use hasRecord() when presence is the question.
    SyncJournalFileRecord record(const QString &path) const
    {
        SyncJournalFileRecord rec;
        journal->getFileRecord(path, &rec);
        return rec;
    }

    // Expects the job to finish inside start(): no event loop is run, so a job still waiting for
    // something is reported as NoStatus. The spy has to be connected before start(), or the signal
    // would already be over. The status is read from the job's item afterwards, so the job must
    // still exist once it has emitted finished().
    SyncFileItem::Status run(PropagateItemJob *job)
    {
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        return finished.isEmpty() ? SyncFileItem::NoStatus : job->_item->_status;
    }
};

} // namespace

// Qt Test runs the private slots as test functions and feeds each one from the slot of the same
// name ending in _data, where there is one. The names given to QFETCH must match the columns added
// there. Each test builds its own Fixture, so none relies on another having run.
class TestPropagatorJobs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testLocalRemove_data()
    {
        // The value also steers the test: the ending "-dir" makes the whole folder D the thing to
        // remove, and the beginning "content" picks the edit for both the file and the folder row.
        // "none" and "none-dir" match no branch and leave the disk alone.
        QTest::addColumn<QString>("change"); // what happens locally between discovery and removal
        QTest::addColumn<bool>("removed");

        QTest::newRow("unchanged file") << "none" << true;
        QTest::newRow("file already gone") << "gone" << true;
        QTest::newRow("file with new content") << "content" << false;
        QTest::newRow("file touched") << "mtime" << false;
        QTest::newRow("file replaced by another") << "inode" << false;
        QTest::newRow("unchanged folder") << "none-dir" << true;
        QTest::newRow("file changed in the folder") << "content-dir" << false;
        QTest::newRow("file new in the folder") << "new-dir" << false;
    }

    void testLocalRemove()
    {
        QFETCH(QString, change);
        QFETCH(bool, removed);

        Fixture f;
        const bool folder = change.endsWith(QLatin1String("-dir"));
        const QString path = folder ? QStringLiteral("D") : QStringLiteral("D/a.txt");
        QVERIFY(writeFile(f.local(QStringLiteral("D/a.txt")), "synced"));
        QVERIFY(writeFile(f.local(QStringLiteral("D/sub/b.txt")), "synced too"));
        // The folders are recorded along with the files, and before the change below, so the
        // journal describes the state the change departs from.
        for (const char *p : { "D", "D/a.txt", "D/sub", "D/sub/b.txt" })
            f.recordSynced(QString::fromLatin1(p));

        // For a folder the changed file sits two levels down, in D/sub. A check that looked only
        // at D or its direct children would miss it.
        const QString victim = f.local(folder ? QStringLiteral("D/sub/b.txt") : QStringLiteral("D/a.txt"));
        // The old time is read before the write and put back after it, so time gives nothing away.
        // Only the size does: "edited!" has 7 bytes against 6 in "synced" and 10 in "synced too".
        if (change.startsWith(QLatin1String("content")))
            QVERIFY(writeFile(victim, "edited!", FileSystem::getModTime(victim)));
        else if (change == QLatin1String("mtime"))
            QVERIFY(FileSystem::setModTime(victim, 1700000100));
        else if (change == QLatin1String("inode")) {
            // Saved through a temporary file: same size and time, another file.
            QVERIFY(writeFile(victim + QStringLiteral(".tmp"), "SYNCED"));
            // The replacement was written while the old file still existed, so the two cannot
            // share an inode. The old file has to go first because QFile::rename() does not
            // overwrite an existing target.
            QVERIFY(QFile::remove(victim));
            QVERIFY(QFile::rename(victim + QStringLiteral(".tmp"), victim));
        } else if (change == QLatin1String("gone"))
            QVERIFY(QFile::remove(victim));
        else if (change == QLatin1String("new-dir"))
            QVERIFY(writeFile(f.local(QStringLiteral("D/sub/new.txt")), "new"));

        auto item = Fixture::makeItem(path, folder ? ItemTypeDirectory : ItemTypeFile, LOWSYNC_INSTRUCTION_REMOVE);
        const auto status = f.run(new PropagateLocalRemove(f.propagator.get(), item));

        QCOMPARE(status, removed ? SyncFileItem::Success : SyncFileItem::SoftError);
        // A file that was already gone counts as removed: the job reports success, and its record
        // must disappear as well.
        QCOMPARE(QFileInfo::exists(f.local(path)), !removed);
        QCOMPARE(f.hasRecord(path), !removed);
        // The record of D/sub/b.txt goes only when D itself was removed. In the row "unchanged
        // file" just D/a.txt is removed, so !(true && false) expects the sibling's record to stay.
        QCOMPARE(f.hasRecord(QStringLiteral("D/sub/b.txt")), !(removed && folder));
        // A refused removal has to ask for another sync, so that the local change gets looked at
        // again.
        QCOMPARE(f.propagator->_anotherSyncNeeded, !removed);
        // In the row with a new file, this file was not touched itself; it must stay all the same,
        // so a refusal may not remove the unchanged part of the folder first.
        if (!removed)
            QVERIFY(QFileInfo::exists(victim));
    }

    void testLocalRemoveInRenamedFolder_data()
    {
        QTest::addColumn<QString>("recordRoot"); // where the journal holds the records of the folder's contents
        QTest::addColumn<bool>("edited");
        QTest::addColumn<bool>("removed");

        QTest::newRow("records moved with the folder") << "E" << false << true;
        QTest::newRow("records under the old name") << "D" << false << true;
        QTest::newRow("edited, records moved with the folder") << "E" << true << false;
        QTest::newRow("edited, records under the old name") << "D" << true << false;
    }

    // The server removed D/sub and renamed D to E; the rename ran first, so the folder to remove is
    // E/sub on disk while its records are under either name.
    void testLocalRemoveInRenamedFolder()
    {
        QFETCH(QString, recordRoot);
        QFETCH(bool, edited);
        QFETCH(bool, removed);

        Fixture f;
        // The content is created under the name the journal is to hold, because recordSynced()
        // reads from disk. For "D" the folder is then renamed on disk alone, which leaves the
        // records under the old name; for "E" disk and journal already agree.
        QVERIFY(writeFile(f.local(recordRoot + QStringLiteral("/sub/b.txt")), "synced"));
        for (const QString &p : { QStringLiteral("/sub"), QStringLiteral("/sub/b.txt") })
            f.recordSynced(recordRoot + p);
        if (recordRoot != QLatin1String("E"))
            QVERIFY(QDir(f.local(QString())).rename(recordRoot, QStringLiteral("E")));
        const QString victim = f.local(QStringLiteral("E/sub/b.txt"));
        if (edited)
            QVERIFY(writeFile(victim, "edited!", FileSystem::getModTime(victim)));

        auto item = Fixture::makeItem(QStringLiteral("E/sub"), ItemTypeDirectory, LOWSYNC_INSTRUCTION_REMOVE);
        // The item carries both names: _file is where the folder is now, _originalFile where it
        // was before D was renamed. The job needs the second to find records that have not moved.
        item->_originalFile = QStringLiteral("D/sub");
        const auto status = f.run(new PropagateLocalRemove(f.propagator.get(), item));

        QCOMPARE(status, removed ? SyncFileItem::Success : SyncFileItem::SoftError);
        QCOMPARE(QFileInfo::exists(victim), !removed);
        // The record is looked up under the name it was stored with, while the file above is under
        // E in all rows. Missing the old records would leave an entry for content that no longer
        // exists.
        QCOMPARE(f.hasRecord(recordRoot + QStringLiteral("/sub/b.txt")), !removed);
    }

    void testRemoveToTrash_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("readOnly");

        QTest::newRow("file") << "a.txt" << false;
        QTest::newRow("folder") << "D" << false;
        QTest::newRow("read-only folder") << "D" << true;
    }

    void testRemoveToTrash()
    {
        QFETCH(QString, path);
        QFETCH(bool, readOnly);

        Fixture f;
        SyncOptions options;
        options._moveFilesToTrash = true;
        f.propagator->setSyncOptions(options);
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "keep me"));
        QVERIFY(writeFile(f.local(QStringLiteral("D/inner.txt")), "keep me too"));
        for (const char *p : { "a.txt", "D", "D/inner.txt" })
            f.recordSynced(QString::fromLatin1(p));
        // Permissions are tightened last, since D/inner.txt could not be written into a read-only
        // folder.
        if (readOnly)
            QVERIFY(FileSystem::setFolderPermissions(f.local(path), FileSystem::FolderPermissions::ReadOnly));

        const bool dir = path == QLatin1String("D");
        auto item = Fixture::makeItem(path, dir ? ItemTypeDirectory : ItemTypeFile, LOWSYNC_INSTRUCTION_REMOVE);
        QCOMPARE(f.run(new PropagateLocalRemove(f.propagator.get(), item)), SyncFileItem::Success);

        QVERIFY(!QFileInfo::exists(f.local(path)));
        QVERIFY(!f.hasRecord(path));
        // This is the files folder of the desktop trash below XDG_DATA_HOME, so the variable has
        // to be set for the process. For a folder the inner file is checked, which shows that the
        // content went along and not just the folder.
        const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files/");
        const QString inTrash = trash + (dir ? QStringLiteral("D/inner.txt") : path);
        QCOMPARE(readFile(inTrash), dir ? QByteArray("keep me too") : QByteArray("keep me"));
    }

    void testLocalMkdir_data()
    {
        // C or K alone is enough to keep the new folder writable; "WDNV" holds neither and makes
        // it read-only. "null" leaves the item's permissions unset, which must not be taken for
        // permissions that were reported without C and K.
        QTest::addColumn<QString>("permissions"); // "null": none reported
        QTest::addColumn<bool>("readOnly");

        QTest::newRow("no permissions known") << "null" << false;
        QTest::newRow("create files and folders") << "CK" << false;
        QTest::newRow("create folders") << "K" << false;
        QTest::newRow("create files") << "C" << false;
        QTest::newRow("neither") << "WDNV" << true;
    }

    void testLocalMkdir()
    {
        QFETCH(QString, permissions);
        QFETCH(bool, readOnly);

        Fixture f;
        auto item = Fixture::makeItem(QStringLiteral("P/New"), ItemTypeDirectory, LOWSYNC_INSTRUCTION_NEW);
        if (permissions != QLatin1String("null"))
            item->_remotePerm = RemotePermissions::fromServerString(
                permissions, RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>());
        item->_etag = "server-etag";
        // The spy is set up before the run because the job announces the path while it works.
        QSignalSpy touched(f.propagator.get(), &PellionPropagator::touchedFile);

        QCOMPARE(f.run(new PropagateLocalMkdir(f.propagator.get(), item)), SyncFileItem::Success);
        QVERIFY(FileSystem::isDir(f.local(QStringLiteral("P/New"))));
        QCOMPARE(isReadOnlyFolder(f.local(QStringLiteral("P/New"))), readOnly);
        QVERIFY(!touched.isEmpty());
        const auto rec = f.record(QStringLiteral("P/New"));
        QVERIFY(rec.isDirectory());
        // The server's etag must not be in the record yet: so far only the folder itself exists,
        // and storing "server-etag" would describe its content as up to date.
        QCOMPARE(rec._etag, QByteArray("_invalid_"));
    }

    // The second name mixes an umlaut, a space and Chinese characters, so the steps that change
    // permissions and create the folder must convert the path the same way.
    void testMkdirInReadOnlyParent_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::newRow("ascii") << QStringLiteral("P");
        QTest::newRow("non-ascii") << QStringLiteral("Pä 文件夹");
    }

    void testMkdirInReadOnlyParent()
    {
        QFETCH(QString, parent);
        Fixture f;
        QVERIFY(QDir().mkpath(f.local(parent)));
        QVERIFY(FileSystem::setFolderPermissions(f.local(parent), FileSystem::FolderPermissions::ReadOnly));
        auto item = Fixture::makeItem(parent + QStringLiteral("/New"), ItemTypeDirectory, LOWSYNC_INSTRUCTION_NEW);
        QCOMPARE(f.run(new PropagateLocalMkdir(f.propagator.get(), item)), SyncFileItem::Success);
        QVERIFY(FileSystem::isDir(f.local(parent + QStringLiteral("/New"))));
        // Creating an entry needs a writable parent, so the job has to lift the protection for the
        // moment and put it back. Checking only the new folder would miss a parent left writable.
        QVERIFY(isReadOnlyFolder(f.local(parent)));
    }

    void testMkdirWhereAFileIs_data()
    {
        // Instruction and status travel as int, so the enums need no meta type of their own; the
        // test casts the status back to int for its comparison.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("deleteExisting");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("conflictCopy");

        QTest::newRow("type change") << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE) << true << int(SyncFileItem::Success)
                                     << false;
        // Here the file in the way is kept under a conflict name. The folder is created in both
        // rows, but this one ends with the status Conflict instead of Success.
        QTest::newRow("conflict") << int(LOWSYNC_INSTRUCTION_CONFLICT) << false << int(SyncFileItem::Conflict) << true;
    }

    void testMkdirWhereAFileIs()
    {
        QFETCH(int, instruction);
        QFETCH(bool, deleteExisting);
        QFETCH(int, expected);
        QFETCH(bool, conflictCopy);

        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("X")), "a file in the way"));
        auto item = Fixture::makeItem(QStringLiteral("X"), ItemTypeDirectory, instruction);
        auto job = new PropagateLocalMkdir(f.propagator.get(), item);
        // Has to be set before the job runs. With false, the file may not simply be deleted to
        // make room.
        job->setDeleteExistingFile(deleteExisting);
        QCOMPARE(int(f.run(job)), expected);
        QVERIFY(FileSystem::isDir(f.local(QStringLiteral("X"))));
        const QStringList copies = QDir(f.localDir).entryList({ QStringLiteral("X (conflicted copy*") }, QDir::Files);
        // This comparison leaves the test when it fails, so first() below is reached only with
        // exactly one copy in the list.
        QCOMPARE(copies.size(), conflictCopy ? 1 : 0);
        if (conflictCopy)
            QCOMPARE(readFile(f.local(copies.first())), QByteArray("a file in the way"));
    }

    void testRenameFile()
    {
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "content"));
        f.recordSynced(QStringLiteral("a.txt"), "SHA1:abc");
        auto item = Fixture::makeItem(QStringLiteral("a.txt"), ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME);
        item->_renameTarget = QStringLiteral("b.txt");
        item->_modtime = 1700000000;
        // Time and size match the file on disk: writeFile() set the default time, and "content"
        // has 7 bytes.
        item->_size = 7;

        QCOMPARE(f.run(new PropagateLocalRename(f.propagator.get(), item)), SyncFileItem::Success);
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("a.txt"))));
        QCOMPARE(readFile(f.local(QStringLiteral("b.txt"))), QByteArray("content"));
        QVERIFY(!f.hasRecord(QStringLiteral("a.txt")));
        // The item was given no checksum, so this value can only have come from the old record. It
        // must be carried over when the record changes its path.
        QCOMPARE(f.record(QStringLiteral("b.txt"))._checksumHeader, QByteArray("SHA1:abc"));
    }

    void testRenameFolder()
    {
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("D/x.txt")), "x"));
        QVERIFY(writeFile(f.local(QStringLiteral("D/sub/y.txt")), "y"));
        // Dother begins with the same letter as D but is no child of it. Matching records by the
        // bare prefix "D" instead of "D/" would drag it into the rename.
        QVERIFY(writeFile(f.local(QStringLiteral("Dother/z.txt")), "z"));
        for (const char *p : { "D", "D/x.txt", "D/sub", "D/sub/y.txt", "Dother", "Dother/z.txt" })
            f.recordSynced(QString::fromLatin1(p));
        // One entry lies below the renamed folder, one shares the old name's prefix and one the
        // new name's. Only the first may change, from "D/sub/skip/" to "E/sub/skip/".
        f.journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            { QStringLiteral("D/sub/skip/"), QStringLiteral("Dother/"), QStringLiteral("E2/") });

        auto item = Fixture::makeItem(QStringLiteral("D"), ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME);
        item->_renameTarget = QStringLiteral("E");
        auto job = new PropagateLocalRename(f.propagator.get(), item);
        // Items below D are found through the new path once the rename is done, so no other job
        // may start while this one is running.
        QCOMPARE(job->parallelism(), PropagatorJob::WaitForFinished);
        QCOMPARE(f.run(job), SyncFileItem::Success);

        QCOMPARE(readFile(f.local(QStringLiteral("E/sub/y.txt"))), QByteArray("y"));
        // E itself is left out on purpose: this job moves the records below the folder, while the
        // folder's own record is written after its content.
        for (const char *p : { "E/x.txt", "E/sub", "E/sub/y.txt", "Dother", "Dother/z.txt" })
            QVERIFY2(f.hasRecord(QString::fromLatin1(p)), p);
        for (const char *p : { "D", "D/x.txt", "D/sub", "D/sub/y.txt" })
            QVERIFY2(!f.hasRecord(QString::fromLatin1(p)), p);
        // recordSynced() built this etag from the old path, so finding it under the new one shows
        // that the record was moved and not made anew.
        QCOMPARE(f.record(QStringLiteral("E/sub/y.txt"))._etag, QByteArray("etag-D/sub/y.txt"));
        QCOMPARE(f.propagator->_renamedDirectories.value(QStringLiteral("D")), QStringLiteral("E"));
        // Items made before the rename still name D/sub/y.txt; this mapping is how later jobs get
        // from there to the place on disk.
        QCOMPARE(f.propagator->adjustRenamedPath(QStringLiteral("D/sub/y.txt")), QStringLiteral("E/sub/y.txt"));
        bool ok = false;
        // The lists are compared in order as well, so the renamed entry has to keep its place in
        // front of "Dother/".
        QCOMPARE(f.journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            (QStringList { QStringLiteral("E/sub/skip/"), QStringLiteral("Dother/"), QStringLiteral("E2/") }));
    }

    // Whichever journal statement fails while a folder's move is applied here, no record is left
    // below a folder name the journal has no record of: no run would ever visit it again.
    void testJournalFailureWhileRenamingFolder()
    {
        // Each round lets a later journal access fail, from 0 to 11, and starts from a new Fixture
        // because the round before has changed both disk and journal.
        for (int failing = 0; failing < 12; ++failing) {
            Fixture f;
            QVERIFY(writeFile(f.local(QStringLiteral("D/x.txt")), "x"));
            QVERIFY(writeFile(f.local(QStringLiteral("D/sub/y.txt")), "y"));
            for (const char *p : { "D", "D/x.txt", "D/sub", "D/sub/y.txt" })
                f.recordSynced(QString::fromLatin1(p));

            auto item = Fixture::makeItem(QStringLiteral("D"), ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME);
            item->_renameTarget = QStringLiteral("E");
            // Set only after the records are in place, so that the failure hits the rename and not
            // the setup. It goes back to -1 before the checks, whose own lookups must work.
            f.journal->_failureInjectionCounter = failing;
            // The status is ignored: a round may end in success or in an error, and the conditions
            // below have to hold either way.
            f.run(new PropagateLocalRename(f.propagator.get(), item));
            f.journal->_failureInjectionCounter = -1;
            f.journal->commit(QStringLiteral("test"));

            const QString context = QStringLiteral("failing journal access %1").arg(failing);
            // Under one of the two names the file must still exist; a journal failure may never
            // cost the user's data.
            QVERIFY2(QFile::exists(f.local(QStringLiteral("E/sub/y.txt")))
                    || QFile::exists(f.local(QStringLiteral("D/sub/y.txt"))),
                qPrintable(context));
            // Below the new name the folder's own job writes the record after its content; the
            // old name is on neither side any more, so its records are reached through its own.
            for (const char *child : { "D/x.txt", "D/sub", "D/sub/y.txt" }) {
                // A missing child record is fine in itself. What may not happen is, for example, a
                // record for D/sub/y.txt without one for D.
                if (f.hasRecord(QString::fromLatin1(child)))
                    QVERIFY2(f.hasRecord(QStringLiteral("D")), qPrintable(context + QLatin1Char(' ') + child));
            }
        }
    }

    void testRenameAlreadyDone()
    {
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "content"));
        f.recordSynced(QStringLiteral("a.txt"), "SHA1:abc");
        // Someone moved it already; only the journal must follow.
        QVERIFY(QFile::rename(f.local(QStringLiteral("a.txt")), f.local(QStringLiteral("b.txt"))));
        auto item = Fixture::makeItem(QStringLiteral("a.txt"), ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME);
        item->_renameTarget = QStringLiteral("b.txt");
        // The missing source alone is no error, since the target is in place. When the target is
        // missing too, as in testRenameIntoReadOnlyFolder(), the same job reports NormalError.
        QCOMPARE(f.run(new PropagateLocalRename(f.propagator.get(), item)), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("b.txt"))), QByteArray("content"));
        QVERIFY(!f.hasRecord(QStringLiteral("a.txt")));
        QVERIFY(f.hasRecord(QStringLiteral("b.txt")));
    }

    void testRenameOutOfAFolderWhoseMoveIsPending()
    {
        // The folder G was renamed to g locally; its move on the server, which carries the journal's
        // records along, runs after this file's move out of it.
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("G/c.md")), "content"));
        QVERIFY(QDir(f.localDir).mkpath(QStringLiteral("F")));
        for (const char *p : { "G", "G/c.md", "F" })
            f.recordSynced(QString::fromLatin1(p), "SHA1:abc");
        // Renamed on disk only, so from here on the file is at g/c.md while its record is still at
        // G/c.md. The item below names both: _file for the disk, _originalFile for the journal.
        QVERIFY(QFile::rename(f.local(QStringLiteral("G")), f.local(QStringLiteral("g"))));
        auto item = Fixture::makeItem(QStringLiteral("g/c.md"), ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME);
        item->_originalFile = QStringLiteral("G/c.md");
        item->_renameTarget = QStringLiteral("F/d");

        QCOMPARE(f.run(new PropagateLocalRename(f.propagator.get(), item)), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("F/d"))), QByteArray("content"));
        QVERIFY(!f.hasRecord(QStringLiteral("G/c.md")));
        QVERIFY(!f.hasRecord(QStringLiteral("g/c.md")));
        QCOMPARE(f.record(QStringLiteral("F/d"))._checksumHeader, QByteArray("SHA1:abc"));
        // Only the file's record may move. The folder's own record has to remain under G, because
        // the pending move still has to carry it along.
        QVERIFY(f.hasRecord(QStringLiteral("G")));
    }

    // The server renamed D to E and D/b.txt to E/B.txt: once the folder moved, the file is found
    // at E/b.txt, which is its own old spelling and no other file in the way.
    void testCaseOnlyRenameInRenamedFolder()
    {
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("D/b.txt")), "content"));
        f.recordSynced(QStringLiteral("D"));
        f.recordSynced(QStringLiteral("D/b.txt"), "SHA1:abc");
        auto folder = Fixture::makeItem(QStringLiteral("D"), ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME);
        folder->_renameTarget = QStringLiteral("E");
        // Both jobs share one propagator, which remembers that D became E. The second item can
        // therefore still name D/b.txt, and running it first would test another case.
        QCOMPARE(f.run(new PropagateLocalRename(f.propagator.get(), folder)), SyncFileItem::Success);

        auto item = Fixture::makeItem(QStringLiteral("D/b.txt"), ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME);
        item->_renameTarget = QStringLiteral("E/B.txt");
        item->_modtime = 1700000000;
        item->_size = 7;
        QCOMPARE(f.run(new PropagateLocalRename(f.propagator.get(), item)), SyncFileItem::Success);

        // The listing shows the spelling on disk. An exists() check would accept either spelling
        // on a file system that ignores case, and so could not tell whether the rename took place.
        QCOMPARE(QDir(f.local(QStringLiteral("E"))).entryList(QDir::Files), QStringList { QStringLiteral("B.txt") });
        QCOMPARE(readFile(f.local(QStringLiteral("E/B.txt"))), QByteArray("content"));
        QVERIFY(f.hasRecord(QStringLiteral("E/B.txt")));
        QVERIFY(!f.hasRecord(QStringLiteral("E/b.txt")));
    }

    // The server moved G/b.txt to A.txt where a local folder a.txt stands: the file is kept as a
    // case-clash copy next to its new name, never left behind under the old one.
    void testRenameIntoCaseClash()
    {
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("G/b.txt")), "content"));
        f.recordSynced(QStringLiteral("G"));
        f.recordSynced(QStringLiteral("G/b.txt"));
        // The folder differs from the target A.txt only in case. Being a folder, it cannot be
        // taken for the file's own old spelling.
        QVERIFY(QDir().mkpath(f.local(QStringLiteral("a.txt"))));
        auto item = Fixture::makeItem(QStringLiteral("G/b.txt"), ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME);
        item->_renameTarget = QStringLiteral("A.txt");
        QCOMPARE(f.run(new PropagateLocalRename(f.propagator.get(), item)), SyncFileItem::FileNameClash);

        const QStringList copies = QDir(f.localDir).entryList({ QStringLiteral("A (case clash from*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(f.local(copies.first())), QByteArray("content"));
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("G/b.txt"))));
        // The journal must link the copy to the name it should have had, so that the clash can be
        // found again by that name.
        QCOMPARE(f.journal->caseConflictRecordByBasePath(QStringLiteral("A.txt")).path, copies.first().toUtf8());
    }

    void testRenameIntoReadOnlyFolder_data()
    {
        QTest::addColumn<bool>("sourceExists");
        QTest::newRow("renamed") << true;
        QTest::newRow("rename fails") << false;
    }

    void testRenameIntoReadOnlyFolder()
    {
        QFETCH(bool, sourceExists);

        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "content"));
        f.recordSynced(QStringLiteral("a.txt"));
        // Removed after recording, and with nothing at the target either, so the job has no file
        // to move and must fail.
        if (!sourceExists)
            QVERIFY(QFile::remove(f.local(QStringLiteral("a.txt"))));
        QVERIFY(QDir().mkpath(f.local(QStringLiteral("RO"))));
        QVERIFY(
            FileSystem::setFolderPermissions(f.local(QStringLiteral("RO")), FileSystem::FolderPermissions::ReadOnly));

        auto item = Fixture::makeItem(QStringLiteral("a.txt"), ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME);
        item->_renameTarget = QStringLiteral("RO/a.txt");
        const auto status = f.run(new PropagateLocalRename(f.propagator.get(), item));

        QCOMPARE(status, sourceExists ? SyncFileItem::Success : SyncFileItem::NormalError);
        QCOMPARE(QFileInfo::exists(f.local(QStringLiteral("RO/a.txt"))), sourceExists);
        // The folder has to be made writable for the move and protected again afterwards, on the
        // failing path just as on the successful one.
        QVERIFY(isReadOnlyFolder(f.local(QStringLiteral("RO"))));
        // A failed rename leaves the journal as it was.
        QCOMPARE(f.hasRecord(QStringLiteral("a.txt")), !sourceExists);
        QCOMPARE(f.hasRecord(QStringLiteral("RO/a.txt")), sourceExists);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so moc's output is included here, after the class
// definition it depends on.
TLN_TEST_MAIN(TestPropagatorJobs)
#include "tst_propagatorjobs.moc"
