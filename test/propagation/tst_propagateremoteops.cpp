/*
 * Checks the jobs that carry local changes to the server as MOVE, DELETE and MKCOL requests, using
 * a test server, a journal and a local folder that belong to one fixture. A test first builds the
 * state in which discovery would leave things: the server and journal still hold the old state
 * while the local folder already shows the new one. It then hands sync items either to a single
 * job, run to its end by the fixture, or to the propagator, which builds the jobs itself.
 * Afterwards it compares the request log, the server's tree, the journal records and the local
 * files, because a job has to keep these in agreement on failure too.
 */
#include "filesystem.h"
#include "movejob.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdir.h"
#include "propagateremotemove.h"
#include "propagationfixture.h"
#include "syncjournalfilerecord.h"

#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace TLN::TestServer;
using namespace LowSyncEnums;

namespace {

using Test::writeFile;

const QString User = Test::PropagationUser;

// The server's exception body for a name it cannot store.
const QByteArray InvalidPathBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                   "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                                   "<s:exception>Corvath\\Connector\\Sabre\\Exception\\InvalidPath</s:exception>"
                                   "<s:message>Invalid characters</s:message></d:error>";

/// Pin states kept in memory, and the placeholder suffix when asked for one.
class PinVfs : public VfsOff
{
    Q_OBJECT
public:
    explicit PinVfs(Mode mode)
        : _mode(mode)
    { }
    Mode mode() const override { return _mode; }
    // The suffix is empty in every mode but WithSuffix, so a test that uses this class just for
    // its pin states runs with unchanged file names.
    QString fileSuffix() const override { return _mode == WithSuffix ? QStringLiteral(".tolvane") : QString(); }
    bool setPinState(const QString &path, PinState state) override
    {
        pins[path] = state;
        return true;
    }
    // A path without an entry gives an empty Optional, not a default state, so a caller can tell a
    // path that was never pinned from one with a state of its own. Parent folders are not
    // consulted.
    Optional<PinState> pinState(const QString &path) override
    {
        return pins.contains(path) ? Optional<PinState>(pins.value(path)) : Optional<PinState>();
    }

    // Public so that a test can set a pin before a job runs and read afterwards what the job made
    // of it. Keys are the paths exactly as passed in.
    QHash<QString, PinState> pins;

private:
    Mode _mode;
};

/// The propagation setting, optionally for a sync folder below the server's root.
struct Fixture : Test::PropagationFixture
{
    // The folder needs a slash at both ends: for "/Sync/", mid(1) gives "Sync/" and chopped(1)
    // gives "Sync", the name created on the server. The propagator is then replaced by one rooted
    // there, over the same account, local folder, journal and block list. This happens in the
    // constructor, so options set later through useVfs() reach the replacement.
    explicit Fixture(const QString &remoteFolder = QStringLiteral("/"))
    {
        if (remoteFolder != QLatin1String("/")) {
            server.mkdir(User, remoteFolder.mid(1).chopped(1));
            propagator
                = std::make_unique<PellionPropagator>(account, localDir, remoteFolder, journal.get(), bulkBlockList);
        }
    }

    // The options and the caller share one object, so pins changed by a job are visible through
    // the returned pointer. The call starts from default SyncOptions and so replaces whatever
    // options the propagator had; call it before creating jobs.
    QSharedPointer<PinVfs> useVfs(Vfs::Mode mode)
    {
        auto vfs = QSharedPointer<PinVfs>::create(mode);
        SyncOptions options;
        options._vfs = vfs;
        propagator->setSyncOptions(options);
        return vfs;
    }

    // Builds an item as discovery would hand it over, with the original path equal to the current
    // one. Size, file id, ETag and times keep their defaults; a test whose job should write them
    // to the journal has to fill them in.
    static SyncFileItemPtr item(const QString &path, ItemType type, int instruction, SyncFileItem::Direction direction,
        const QString &renameTarget = {})
    {
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_originalFile = path;
        item->_renameTarget = renameTarget;
        item->_type = type;
        item->_instruction = instruction;
        item->_direction = direction;
        return item;
    }

    /// Runs one job to its end and returns the item's status.
    SyncFileItem::Status run(PropagateItemJob *job)
    {
        // The job is owned here and deleted on return, so a caller must not touch it afterwards.
        // Whoever needs the item's error text or HTTP code keeps a shared pointer to the item, as
        // testPathsLeavingRemoteRootAreRefused() does before it calls this.
        std::unique_ptr<PropagateItemJob> owner(job);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        // A job may finish inside start(), for instance when it fails before sending a request.
        // The spy already holds the signal then, and waiting would run into the 20 second limit
        // for a second one. NoStatus stands for a timeout, which no test here expects as a result.
        if (finished.isEmpty() && !finished.wait(20000))
            return SyncFileItem::NoStatus;
        return job->_item->_status;
    }

    /// Records what an earlier run left in the journal for a path the server holds.
    void seedRecord(const QString &path, const QString &serverPath = {})
    {
        // The two paths differ when the journal still knows an item under a name the server has
        // given up: seedRecord("A/x.txt", "B/x.txt") writes a record for A/x.txt with the ETag,
        // file id, size and time of B/x.txt.
        const auto info = server.fileInfo(User, serverPath.isEmpty() ? path : serverPath);
        QVERIFY(info);
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = info->isDirectory ? ItemTypeDirectory : ItemTypeFile;
        rec._etag = info->etag;
        rec._fileId = info->ocId.toUtf8();
        rec._fileSize = info->size;
        rec._modtime = info->mtime;
        // The checksum is a marker, not a hash of the content. A record found later under a new
        // path with this value was carried over from the old record, whereas a record built afresh
        // would have lost it.
        rec._checksumHeader = info->isDirectory ? QByteArray() : QByteArray("SHA1:abc");
        QVERIFY(journal->setFileRecord(rec));
    }

    SyncJournalFileRecord record(const QString &path) const
    {
        // A path without a record comes back as a record whose isValid() is false. The tests use
        // that to assert absence, so a lookup that finds nothing is no failure here.
        SyncJournalFileRecord rec;
        journal->getFileRecord(path, &rec);
        return rec;
    }
};

} // namespace

// Each test function, and each data row, builds a Fixture of its own, so no server, journal or
// propagator state passes from one to the next. Qt Test runs a slot ending in _data first to get
// the rows for the slot of the same name.
class TestPropagateRemoteOps : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The timeout is a static member, so this one assignment, made before the first test, holds
    // for the network jobs of every test in the process.
    void initTestCase() { AbstractNetworkJob::httpTimeout = 30; }

    void testMoveFolderWithContents()
    {
        // The jobs are run one by one here, in the order parent before child, on one propagator.
        // What the first job notes there about the renamed folder is what lets the later ones
        // succeed without a request of their own.
        Fixture f;
        auto vfs = f.useVfs(Vfs::Off);
        vfs->pins[QStringLiteral("A/sub")] = PinState::OnlineOnly;
        const QStringList tree { "A", "A/x.txt", "A/sub", "A/sub/y.txt" };
        QVERIFY(f.server.mkdir(User, "A"));
        QVERIFY(f.server.putFile(User, "A/x.txt", "x content"));
        QVERIFY(f.server.mkdir(User, "A/sub"));
        QVERIFY(f.server.putFile(User, "A/sub/y.txt", "y"));
        // The ids are collected before the first job because that job moves the records of the
        // whole tree. Looking up A/sub/y.txt afterwards would find nothing under the old name.
        QHash<QString, QByteArray> fileIds;
        for (const QString &path : tree) {
            f.seedRecord(path);
            fileIds[path] = f.record(path)._fileId;
        }
        // Neighbours that share the folder's prefix are not below it.
        for (const QByteArray &neighbour : { QByteArray("AB/q.txt"), QByteArray("A b/q.txt") }) {
            // The two neighbours enclose the range of paths below the folder when compared byte by
            // byte: a space sorts before the slash and B sorts after it, so the order is "A
            // b/q.txt", "A/...", "AB/q.txt". A prefix match without the slash, or a range one step
            // too wide, would catch one of them.
            SyncJournalFileRecord rec;
            rec._path = neighbour;
            rec._type = ItemTypeFile;
            rec._fileId = "id-" + neighbour;
            QVERIFY(f.journal->setFileRecord(rec));
        }
        // The list has an entry for a folder that was renamed along, one that merely shares the
        // first letter, and one for a folder with neither a record nor a place on the server. The
        // third must follow the rename as well, so the rewrite has to work on the path prefix and
        // not on known records.
        f.journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { "A/sub/", "AB/", "A/sub/deep/" });
        // The user renamed A to B.
        QVERIFY(writeFile(f.local("B/x.txt"), "x content"));
        QVERIFY(writeFile(f.local("B/sub/y.txt"), "y"));
        // From here on the log has to hold just what the jobs send, since the number of requests
        // is part of what is checked.
        f.server.clearRequestLog();

        for (const QString &path : tree) {
            const bool dir = !path.endsWith(".txt");
            // The target is the old path with its first letter exchanged: mid(1) of "A/sub/y.txt"
            // is "/sub/y.txt", which makes "B/sub/y.txt". For "A" itself mid(1) is empty and the
            // target is "B".
            auto item = Fixture::item(path, dir ? ItemTypeDirectory : ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME,
                SyncFileItem::Up, QStringLiteral("B") + path.mid(1));
            item->_fileId = fileIds[path];
            item->_size = f.record(path)._fileSize;
            auto *job = new PropagateRemoteMove(f.propagator.get(), item);
            // A folder's move has to be finished before later jobs start, because their paths
            // depend on where the folder is. Moves of files do not depend on each other and may
            // run side by side.
            QCOMPARE(job->parallelism(), dir ? PropagatorJob::WaitForFinished : PropagatorJob::FullParallelism);
            QCOMPARE(f.run(job), SyncFileItem::Success);
            if (path == QLatin1String("A")) {
                // The folder's own job already put everything below it under the new path.
                QCOMPARE(f.record("B/sub/y.txt")._fileId, fileIds["A/sub/y.txt"]);
                QCOMPARE(f.record("B/x.txt")._checksumHeader, QByteArray("SHA1:abc"));
                QVERIFY(!f.record("A/sub").isValid());
            }
        }

        const auto moves = f.requests("MOVE");
        // Four rename items, one request: a MOVE of a collection takes its members along. A second
        // MOVE for A/x.txt would address a path the server no longer has.
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().path, QStringLiteral("/remote.php/dav/files/alice/A"));
        QCOMPARE(moves.first().header("Destination"), QByteArray("/remote.php/dav/files/alice/B"));
        QCOMPARE(f.server.fileContent(User, "B/sub/y.txt"), QByteArray("y"));
        QVERIFY(!f.server.exists(User, "A"));

        for (const QString &path : tree) {
            const QString moved = QStringLiteral("B") + path.mid(1);
            QVERIFY2(!f.record(path).isValid(), qPrintable(path));
            const auto rec = f.record(moved);
            QVERIFY2(rec.isValid(), qPrintable(moved));
            QCOMPARE(rec._fileId, fileIds[path]);
        }
        QCOMPARE(f.record("B/x.txt")._checksumHeader, QByteArray("SHA1:abc"));
        QCOMPARE(f.record("AB/q.txt")._fileId, QByteArray("id-AB/q.txt"));
        QCOMPARE(f.record("A b/q.txt")._fileId, QByteArray("id-A b/q.txt"));
        QCOMPARE(vfs->pins.value(QStringLiteral("B/sub")), PinState::OnlineOnly);
        QCOMPARE(vfs->pins.value(QStringLiteral("A/sub")), PinState::Inherited);
        // The propagator must translate a path that was never among the items as well, since later
        // jobs may meet names below A that came from before the move.
        QCOMPARE(f.propagator->adjustRenamedPath(QStringLiteral("A/sub/new.txt")), QStringLiteral("B/sub/new.txt"));
        bool ok = false;
        // Just the entries below "A/" change, "AB/" stays, and the list keeps its order.
        QCOMPARE(f.journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList({ "B/sub/", "AB/", "B/sub/deep/" }));
        QVERIFY(ok);
    }

    // The run's job tree routes each local change to its server operation, one MOVE for a
    // folder with all its contents and one DELETE for a removed tree.
    void testWholeRun()
    {
        // Unlike the test before, no job is created here. The propagator gets the items as one
        // list and has to decide which jobs to build, in which order, and which items need none.
        Fixture f;
        const QStringList known { "A", "A/x.txt", "A/sub", "A/sub/y.txt", "D", "D/a.txt", "f.txt" };
        for (const QString &path : known) {
            if (path.endsWith(".txt"))
                QVERIFY(f.server.putFile(User, path, "content"));
            else
                QVERIFY(f.server.mkdir(User, path));
            f.seedRecord(path);
        }
        QVERIFY(writeFile(f.local("B/x.txt"), "content"));
        QVERIFY(writeFile(f.local("B/sub/y.txt"), "content"));
        QVERIFY(QDir().mkpath(f.local("N/deeper")));
        const QByteArray movedFileId = f.record("A/sub/y.txt")._fileId;
        f.server.clearRequestLog();

        SyncFileItemVector items;
        // The record is read while the item is being added, before the run starts, so the renamed
        // and removed items find their id and size under the old path. The new folders have no
        // record yet and get the values of an empty one.
        const auto add = [&](const QString &path, int instruction, const QString &target = {}) {
            const bool dir = !path.endsWith(".txt");
            auto item
                = Fixture::item(path, dir ? ItemTypeDirectory : ItemTypeFile, instruction, SyncFileItem::Up, target);
            item->_fileId = f.record(path)._fileId;
            item->_size = f.record(path)._fileSize;
            items.append(item);
        };
        // In the order discovery hands them over: by destination.
        for (const QString &path : { "A", "A/sub", "A/sub/y.txt", "A/x.txt" })
            add(path, LOWSYNC_INSTRUCTION_RENAME, QStringLiteral("B") + QString(path).mid(1));
        add("D", LOWSYNC_INSTRUCTION_REMOVE);
        add("D/a.txt", LOWSYNC_INSTRUCTION_REMOVE);
        add("N", LOWSYNC_INSTRUCTION_NEW);
        add("N/deeper", LOWSYNC_INSTRUCTION_NEW);
        add("f.txt", LOWSYNC_INSTRUCTION_REMOVE);
        // The list itself is moved into start(), but its elements are shared pointers. This copy
        // keeps the same items alive, so the statuses the jobs write can be read after the run.
        const SyncFileItemVector kept = items;

        QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
        f.propagator->start(std::move(items));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        // The first value is the first emission of the signal, the second its first argument,
        // which is the status of the run as a whole.
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Success);
        // The removal of D covers D/a.txt, which gets no job of its own.
        for (const SyncFileItemPtr &item : kept) {
            if (item->_file != QLatin1String("D/a.txt"))
                QVERIFY2(item->_status == SyncFileItem::Success,
                    qPrintable(item->_file + QLatin1Char(' ') + item->_errorString));
        }

        // Of nine items five lead to a request: one MOVE for A, which covers the other three
        // renames, two MKCOL for N and N/deeper, and two DELETE for D and f.txt.
        QCOMPARE(f.requests("MOVE").size(), 1);
        QCOMPARE(f.requests("MKCOL").size(), 2);
        QCOMPARE(f.requests("DELETE").size(), 2);
        QCOMPARE(f.server.fileContent(User, "B/sub/y.txt"), QByteArray("content"));
        QVERIFY(f.server.fileInfo(User, "N/deeper")->isDirectory);
        QVERIFY(!f.server.exists(User, "D") && !f.server.exists(User, "f.txt") && !f.server.exists(User, "A"));
        QCOMPARE(f.record("B/sub/y.txt")._fileId, movedFileId);
        // Every path known at the start was either moved or removed, so none of the old records
        // may be left. Records under new names are checked on their own above and below.
        for (const QString &path : known)
            QVERIFY2(!f.record(path).isValid(), qPrintable(path));
        QVERIFY(f.record("N/deeper").isValid());
    }

    // A file moved out of a folder that the same run moves: its MOVE fails, so the file goes
    // along with the folder on the server. No record may stay under the folder's old name, and
    // the folder's new place must be listed again.
    void testFailedMoveOutOfAMovedFolder()
    {
        Fixture f;
        for (const QString &path : { "G", "h", "h/F", "h/F/A.txt" }) {
            if (path.endsWith(".txt"))
                QVERIFY(f.server.putFile(User, path, "content"));
            else
                QVERIFY(f.server.mkdir(User, path));
            f.seedRecord(path);
        }
        // Locally both moves have already happened: h is now H with an empty F in it, and A.txt
        // lies in G under the name d.
        QVERIFY(QDir().mkpath(f.local("H/F")));
        QVERIFY(writeFile(f.local("G/d"), "content"));
        // The pattern confines the fault to the request that names A.txt. The MOVE of the folder h
        // must still go through, since the test is about the two outcomes meeting.
        f.server.injectFault("MOVE", QStringLiteral("A\\.txt"), 503);

        auto moved = Fixture::item("h/F/A.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "G/d");
        // The file's move stands before that of its folder, so it is tried while h/F/A.txt is
        // still the valid path on the server. After it has failed, the MOVE of h takes the file to
        // H/F/A.txt.
        SyncFileItemVector items { moved,
            Fixture::item("h", ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "H"),
            Fixture::item("h/F", ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "H/F") };
        QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
        f.propagator->start(std::move(items));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);

        QCOMPARE(moved->_status, SyncFileItem::NormalError);
        QVERIFY(f.server.exists(User, "H/F/A.txt"));
        QVERIFY(!f.record("h/F/A.txt").isValid());
        QVERIFY(f.record("H/F").isValid());
        // The record of the new folder must not carry an ETag the server could report as
        // unchanged. Discovery would then skip H/F and never notice that A.txt is in it.
        QCOMPARE(f.record("H/F")._etag, QByteArray("_invalid_"));
        QVERIFY(f.propagator->_anotherSyncNeeded);
        // The local file stays at its new place here, whereas testMoveFailure() expects a failed
        // move to be undone. The folder it came from no longer exists locally under the name h.
        QCOMPARE(Test::readFile(f.local("G/d")), QByteArray("content"));
    }

    // A folder renamed here whose subfolder gained a file on the server: the subfolder keeps the
    // ETag it had until that file has come down, so that a failed download is found again.
    void testRenamedFolderEtagWaitsForItsContent_data()
    {
        QTest::addColumn<bool>("downloadFails");
        QTest::newRow("download fails") << true;
        QTest::newRow("download succeeds") << false;
    }

    void testRenamedFolderEtagWaitsForItsContent()
    {
        QFETCH(bool, downloadFails);
        Fixture f;
        QVERIFY(f.server.mkdir(User, "G"));
        QVERIFY(f.server.mkdir(User, "G/F"));
        f.seedRecord("G");
        f.seedRecord("G/F");
        // Taken before the file is uploaded, because the upload changes the folder's ETag on the
        // server. The check further down makes sure that the two values differ; without that the
        // final comparison would prove nothing.
        const QByteArray syncedEtag = f.record("G/F")._etag;
        QVERIFY(f.server.putFile(User, "G/F/a.txt", "new on the server"));
        const auto info = f.server.fileInfo(User, "G/F/a.txt");
        const auto folderInfo = f.server.fileInfo(User, "G/F");
        QVERIFY(info && folderInfo && folderInfo->etag != syncedEtag);
        QVERIFY(QDir().mkpath(f.local("g/F")));
        // The folder moves are left alone and just the download of a.txt fails, so the record of
        // g/F has to reflect its missing content and not a failed rename.
        if (downloadFails)
            f.server.injectFault("GET", QStringLiteral("a\\.txt"), 503);

        auto top = Fixture::item("G", ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "g");
        top->_etag = f.record("G")._etag;
        auto sub = Fixture::item("G/F", ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "g/F");
        // The subfolder's item brings the ETag discovery saw on the server, which already includes
        // the new file. Writing it to the journal together with the rename would mark g/F as up to
        // date before a.txt has arrived.
        sub->_etag = folderInfo->etag;
        // The download uses the new folder name, so it depends on the MOVE of G having been done
        // earlier in the same run.
        auto download = Fixture::item("g/F/a.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down);
        download->_size = info->size;
        download->_etag = info->etag;
        download->_modtime = info->mtime;
        download->_fileId = info->ocId.toUtf8();
        QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
        f.propagator->start({ top, sub, download });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);

        QVERIFY(f.server.exists(User, "g/F/a.txt"));
        QVERIFY(!f.record("G/F").isValid());
        QCOMPARE(f.record("g/F/a.txt").isValid(), !downloadFails);
        QCOMPARE(QFile::exists(f.local("g/F/a.txt")), !downloadFails);
        // With a failed download the record keeps the old ETag, which differs from the server's,
        // and the next discovery looks into the folder again. With a successful one it takes the
        // server's ETag and the folder counts as synchronized.
        QCOMPARE(f.record("g/F")._etag, downloadFails ? syncedEtag : folderInfo->etag);
    }

    // Whichever journal write fails while a folder's move is recorded, no record is left below
    // a folder name the journal has no record of: no run would ever visit it again.
    void testJournalFailureWhileRecordingFolderMove()
    {
        // Every round starts from a new fixture and lets a different journal access fail, so the
        // fault falls on a different step of the run each time. The outcome of the run is not
        // compared, as it may succeed or fail depending on the step; what must hold are the three
        // conditions at the end.
        for (int failing = 0; failing < 12; ++failing) {
            Fixture f;
            QVERIFY(f.server.mkdir(User, "F"));
            QVERIFY(f.server.putFile(User, "F/A.txt", "content"));
            f.seedRecord("F");
            f.seedRecord("F/A.txt");
            QVERIFY(writeFile(f.local("f/A.txt"), "content"));
            const QByteArray fileId = f.record("F/A.txt")._fileId;

            auto folder = Fixture::item("F", ItemTypeDirectory, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "f");
            folder->_etag = f.record("F")._etag;
            auto file = Fixture::item("F/A.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "f/A.txt");
            file->_fileId = fileId;
            file->_size = f.record("F/A.txt")._fileSize;
            QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
            // Set after the records are seeded, so that the accesses counted are those of the run.
            // It is set back to -1 before the checks, because they read the journal too and could
            // otherwise meet the fault themselves.
            f.journal->_failureInjectionCounter = failing;
            f.propagator->start({ folder, file });
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
            f.journal->_failureInjectionCounter = -1;

            const QString context = QStringLiteral("failing journal access %1").arg(failing);
            // The file may end up under the old or the new folder name, but it has to exist
            // somewhere on the server and, by the next check, somewhere locally as well.
            QVERIFY2(f.server.exists(User, "f/A.txt") || f.server.exists(User, "F/A.txt"), qPrintable(context));
            QVERIFY2(QFile::exists(f.local("f/A.txt")) || QFile::exists(f.local("F/A.txt")), qPrintable(context));
            // Both names are examined, since an interrupted rename can leave records on either
            // side. A record for f/A.txt is allowed just when f has one, and the same goes for F.
            for (const QString &name : { QStringLiteral("F"), QStringLiteral("f") }) {
                if (f.record(name + QStringLiteral("/A.txt")).isValid())
                    QVERIFY2(f.record(name).isValid(), qPrintable(context + QLatin1Char(' ') + name));
            }
        }
    }

    void testMoveJobRequest()
    {
        Fixture f;
        QVERIFY(f.server.putFile(User, "x.txt", "x"));
        QVERIFY(f.server.putFile(User, "y.txt", "y"));
        QVERIFY(f.server.mkdir(User, "a b"));
        const QString davPath = QStringLiteral("/remote.php/dav/files/alice/");

        // A move can be given its source as a path relative to the account's DAV folder or as a
        // complete URL. The destination is in both cases the full path on the server, without a
        // host and not yet percent-encoded.
        auto *byPath = new MoveJob(f.account, "/x.txt", davPath + QStringLiteral("a b/ü.txt"), nullptr);
        QSignalSpy pathDone(byPath, &MoveJob::finishedSignal);
        byPath->start();
        // The first job has to be done before the second starts. That fixes the order of the log,
        // on which the indexes 0 and 1 below rely.
        QVERIFY(pathDone.wait(10000));

        const QUrl source(f.server.davUrl(User).toString() + QStringLiteral("y.txt"));
        auto *byUrl = new MoveJob(f.account, source, davPath + QStringLiteral("a b/z.txt"),
            { { "X-Extra", "1" }, { "Overwrite", "T" } }, nullptr);
        QSignalSpy urlDone(byUrl, &MoveJob::finishedSignal);
        byUrl->start();
        QVERIFY(urlDone.wait(10000));

        const auto moves = f.requests("MOVE");
        QCOMPARE(moves.size(), 2);
        // The job encodes the destination itself: the space becomes %20 and the ü its two UTF-8
        // bytes, %C3%BC, while the slashes stay separators. A caller that passed an encoded path
        // would have it encoded twice.
        QCOMPARE(moves[0].header("Destination"), QByteArray("/remote.php/dav/files/alice/a%20b/%C3%BC.txt"));
        // A header that was not sent reads as an empty value, so this shows that the extra header
        // of the second job does not appear in the first.
        QCOMPARE(moves[0].header("X-Extra"), QByteArray());
        QCOMPARE(moves[1].header("X-Extra"), QByteArray("1"));
        QCOMPARE(moves[1].header("Overwrite"), QByteArray("T"));
        QCOMPARE(f.server.fileContent(User, QStringLiteral("a b/ü.txt")), QByteArray("x"));
        QCOMPARE(f.server.fileContent(User, QStringLiteral("a b/z.txt")), QByteArray("y"));
    }

    void testMoveFailure_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<int>("faultStatus"); // -1: the server is gone
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected");
        // Tells whether the local rename is taken back, so that the file stands under its old name
        // again after the job.
        QTest::addColumn<bool>("restored");
        QTest::addColumn<QString>("errorText");

        QTest::newRow("412") << false << 412 << QByteArray() << int(SyncFileItem::SoftError) << true << QString();
        QTest::newRow("423") << false << 423 << QByteArray() << int(SyncFileItem::FileLocked) << true << QString();
        QTest::newRow("503") << false << 503 << QByteArray() << int(SyncFileItem::NormalError) << true << QString();
        QTest::newRow("507") << false << 507 << QByteArray() << int(SyncFileItem::NormalError) << true << QString();
        QTest::newRow("invalid path") << false << 400 << InvalidPathBody << int(SyncFileItem::NormalError) << true
                                      << QString();
        QTest::newRow("connection refused")
            << false << -1 << QByteArray() << int(SyncFileItem::FatalError) << true << QString();
        QTest::newRow("folder, 507") << true << 507 << QByteArray() << int(SyncFileItem::NormalError) << true
                                     << QString();
        // A 2xx reply other than 201 is an error, but not a refusal: the server may have done the
        // move. The local file therefore keeps its new name, in contrast to the other rows.
        QTest::newRow("204")
            << false << 204 << QByteArray(" ") << int(SyncFileItem::NormalError) << false
            << QStringLiteral("Wrong HTTP code returned by server. Expected 201, but received \"204 No Content\".");
    }

    void testMoveFailure()
    {
        QFETCH(bool, folder);
        QFETCH(int, faultStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);
        QFETCH(bool, restored);
        QFETCH(QString, errorText);

        Fixture f;
        const QString oldName = folder ? QStringLiteral("old") : QStringLiteral("old.txt");
        const QString newName = folder ? QStringLiteral("new") : QStringLiteral("new.txt");
        if (folder) {
            QVERIFY(f.server.mkdir(User, oldName));
            QVERIFY(writeFile(f.local("new/inside.txt"), "content"));
        } else {
            QVERIFY(f.server.putFile(User, oldName, "content"));
            QVERIFY(writeFile(f.local(newName), "content"));
        }
        f.seedRecord(oldName);
        // A stopped server gives no HTTP reply at all, so the expected code is 0, which qMax(-1,
        // 0) yields further down. The other rows let the server answer the MOVE with the given
        // status.
        if (faultStatus < 0)
            f.server.stop();
        else
            f.server.injectFault("MOVE", QString(), faultStatus, body);

        auto item = Fixture::item(
            oldName, folder ? ItemTypeDirectory : ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, newName);
        QCOMPARE(int(f.run(new PropagateRemoteMove(f.propagator.get(), item))), expected);
        QCOMPARE(int(item->_httpErrorCode), qMax(faultStatus, 0));
        // A refused move (412: the new name was taken meanwhile) asks for a run that sees both.
        QCOMPARE(f.propagator->_anotherSyncNeeded, faultStatus == 423 || faultStatus == 412);
        if (!errorText.isEmpty())
            QCOMPARE(item->_errorString, errorText);

        // Exactly one of the two names exists afterwards. With a folder the content must come back
        // too, hence the check for the file inside it.
        QCOMPARE(QFileInfo::exists(f.local(oldName)), restored);
        QCOMPARE(QFileInfo::exists(f.local(newName)), !restored);
        if (folder)
            QVERIFY(QFile::exists(f.local("old/inside.txt")));
        // In every row the journal still describes the old name, even where the local file kept
        // the new one. The next discovery can then recognise the rename again and has something to
        // compare with.
        QVERIFY(f.record(oldName).isValid());
        QVERIFY(!f.record(newName).isValid());
        if (faultStatus >= 0)
            QVERIFY(f.server.exists(User, oldName));
    }

    // An abort ends the request at once; the item is tried again by the next run.
    void testAbortWhileMoving()
    {
        Fixture f;
        QVERIFY(f.server.putFile(User, "old.txt", "content"));
        f.seedRecord("old.txt");
        QVERIFY(writeFile(f.local("new.txt"), "content"));
        // The delay keeps the reply outstanding, so that the abort meets a request still under way
        // and the end of the job does not come from the server's answer.
        f.server.setDelay(5000);

        auto item = Fixture::item("old.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "new.txt");
        auto *job = new PropagateRemoteMove(f.propagator.get(), item);
        // The test drives the job itself because run() would block until the end and leave no
        // moment for the abort. The owner deletes the job at the end of the test.
        std::unique_ptr<PropagateItemJob> owner(job);
        QSignalSpy finished(job, &PropagatorJob::finished);
        QSignalSpy aborted(job, &PropagatorJob::abortFinished);
        job->start();
        // The job is in this list while its request is running. Aborting earlier could hit a job
        // that has not sent anything yet.
        QTRY_VERIFY(!f.propagator->_activeJobList.isEmpty());
        // The job is aborted directly and not through the propagator, so the flag that marks the
        // whole run as aborted has to be set by hand, and before the call, since the job may
        // finish inside abort().
        f.propagator->_abortRequested = true;
        job->abort(PropagatorJob::Asynchronous);
        // Even for an asynchronous abort the job reports completion before abort() returns,
        // whereas the finished signal may come a little later, as the next check allows.
        QCOMPARE(aborted.size(), 1);
        QVERIFY(finished.size() == 1 || finished.wait(2000));
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY(QFile::exists(f.local("old.txt")));
        QVERIFY(f.record("old.txt").isValid());
        // A job that stayed in the list would keep the propagator counting it as running. It must
        // leave the list on this way out too.
        QVERIFY(f.propagator->_activeJobList.isEmpty());
    }

    void testPathsLeavingRemoteRootAreRefused_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("target");

        const int move = LOWSYNC_INSTRUCTION_RENAME;
        // The remote root in this test is /Sync/. From there "../a.txt" leads to /a.txt,
        // "sub/../../elsewhere/a.txt" to /elsewhere/a.txt, and "." to the root folder itself,
        // which no item may replace.
        QTest::newRow("move to the parent of the root") << move << "a.txt"
                                                        << "../a.txt";
        QTest::newRow("move through a subfolder") << move << "a.txt"
                                                  << "sub/../../elsewhere/a.txt";
        QTest::newRow("move onto the root itself") << move << "a.txt"
                                                   << ".";
        QTest::newRow("move without target") << move << "a.txt"
                                             << "";
        QTest::newRow("move from outside") << move << "../Other/a.txt"
                                           << "a.txt";
        QTest::newRow("delete outside") << int(LOWSYNC_INSTRUCTION_REMOVE) << "../Other/a.txt"
                                        << "";
        // "sub/.." does not leave the root but resolves to it, and deleting it would remove the
        // whole synchronized folder. A check that just looks for a leading ".." would let this
        // path through.
        QTest::newRow("delete the root") << int(LOWSYNC_INSTRUCTION_REMOVE) << "sub/.."
                                         << "";
        QTest::newRow("create outside") << int(LOWSYNC_INSTRUCTION_NEW) << "../Other/new"
                                        << "";
    }

    void testPathsLeavingRemoteRootAreRefused()
    {
        QFETCH(int, instruction);
        QFETCH(QString, file);
        QFETCH(QString, target);

        Fixture f(QStringLiteral("/Sync/"));
        QVERIFY(f.server.mkdir(User, "Other"));
        QVERIFY(f.server.putFile(User, "Other/a.txt", "content"));
        QVERIFY(f.server.putFile(User, "Sync/a.txt", "content"));
        QVERIFY(writeFile(f.local("a.txt"), "content"));
        // The log is emptied so that the later check can demand that no request at all was sent:
        // the path has to be refused before anything reaches the server.
        f.server.clearRequestLog();

        PropagateItemJob *job = nullptr;
        if (instruction == LOWSYNC_INSTRUCTION_RENAME) {
            job = new PropagateRemoteMove(
                f.propagator.get(), Fixture::item(file, ItemTypeFile, instruction, SyncFileItem::Up, target));
        } else if (instruction == LOWSYNC_INSTRUCTION_REMOVE) {
            job = new PropagateRemoteDelete(
                f.propagator.get(), Fixture::item(file, ItemTypeFile, instruction, SyncFileItem::None));
        } else {
            job = new PropagateRemoteMkdir(
                f.propagator.get(), Fixture::item(file, ItemTypeDirectory, instruction, SyncFileItem::Up));
        }
        // Holds the item past run(), which deletes the job, so that the error text can still be
        // read.
        const SyncFileItemPtr item = job->_item;
        QCOMPARE(f.run(job), SyncFileItem::NormalError);
        QVERIFY(item->_errorString.contains("outside the synchronized folder"));
        QVERIFY(f.server.requestLog().isEmpty());
        QVERIFY(f.server.exists(User, "Sync/a.txt"));
        QVERIFY(f.server.exists(User, "Other/a.txt"));
        QVERIFY(!f.server.exists(User, "Other/new"));
        QVERIFY(QFile::exists(f.local("a.txt")));
    }

    void testParentAlreadyMoved_data()
    {
        QTest::addColumn<QString>("encryptedName");
        QTest::addColumn<QByteArray>("parentMangledName");
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<QString>("expectedEncryptedName");

        QTest::newRow("plain") << "" << QByteArray() << true << "";
        QTest::newRow("target gone meanwhile") << "" << QByteArray() << false << "";
        // The item's encrypted name follows its parent: in "AAA/XYZ" the folder part is exchanged
        // for the parent's mangled name, giving "BBB/XYZ". If the parent has none, its plain path
        // is used and the result is "B/XYZ". A name without a slash has no folder part to exchange
        // and stays "XYZ".
        QTest::newRow("encrypted, mangled parent") << "AAA/XYZ" << QByteArray("BBB") << true << "BBB/XYZ";
        QTest::newRow("encrypted, plain parent") << "AAA/XYZ" << QByteArray() << true << "B/XYZ";
        QTest::newRow("encrypted, no folder part") << "XYZ" << QByteArray("BBB") << true << "XYZ";
    }

    void testParentAlreadyMoved()
    {
        QFETCH(QString, encryptedName);
        QFETCH(QByteArray, parentMangledName);
        QFETCH(bool, targetExists);
        QFETCH(QString, expectedEncryptedName);

        Fixture f;
        QVERIFY(f.server.mkdir(User, "B"));
        QVERIFY(f.server.putFile(User, "B/x.txt", "content"));
        f.seedRecord("B");
        // Sets up a file whose folder has already moved on the server while its record still lies
        // under the old path.
        f.seedRecord("A/x.txt", "B/x.txt");
        SyncJournalFileRecord parent = f.record("B");
        parent._e2eMangledName = parentMangledName;
        QVERIFY(f.journal->setFileRecord(parent));
        if (targetExists)
            QVERIFY(writeFile(f.local("B/x.txt"), "content"));
        // Stands in for the folder's own job, which would have noted the rename earlier in the
        // run. With it the source A/x.txt resolves to B/x.txt, the same as the target, so there is
        // nothing left to move and just the records need attention.
        f.propagator->_renamedDirectories.insert(QStringLiteral("A"), QStringLiteral("B"));
        f.server.clearRequestLog();

        auto item = Fixture::item("A/x.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "B/x.txt");
        item->_encryptedFileName = encryptedName;
        item->_size = 7;
        QCOMPARE(f.run(new PropagateRemoteMove(f.propagator.get(), item)), SyncFileItem::Success);
        QVERIFY(f.requests("MOVE").isEmpty());
        QCOMPARE(item->_encryptedFileName, expectedEncryptedName);
        // If the local file has vanished in the meantime the job still succeeds, but the old
        // record stays where it is. With the file present the record goes to B/x.txt and keeps its
        // checksum.
        QCOMPARE(f.record("A/x.txt").isValid(), !targetExists);
        if (targetExists)
            QCOMPARE(f.record("B/x.txt")._checksumHeader, QByteArray("SHA1:abc"));
    }

    void testCarriedItemKeepsOrRefreshesItsRecord_data()
    {
        QTest::addColumn<qint64>("modtimeShift");
        QTest::addColumn<QByteArray>("permissions");
        QTest::newRow("unchanged") << qint64(0) << QByteArray();
        QTest::newRow("newer modification time") << qint64(60) << QByteArray();
        QTest::newRow("new permissions") << qint64(0) << QByteArray("GDNV");
    }

    // An item below a folder that moved on the server finds its record under the new path
    // already; whatever else discovery learnt of it still reaches the record.
    void testCarriedItemKeepsOrRefreshesItsRecord()
    {
        QFETCH(qint64, modtimeShift);
        QFETCH(QByteArray, permissions);

        Fixture f;
        QVERIFY(f.server.mkdir(User, "B"));
        QVERIFY(f.server.putFile(User, "B/x.txt", "content"));
        f.seedRecord("B");
        f.seedRecord("B/x.txt");
        QVERIFY(writeFile(f.local("B/x.txt"), "content"));
        SyncJournalFileRecord before = f.record("B/x.txt");
        before._remotePerm = RemotePermissions::fromDbValue("GWDNV");
        // The inode is read from the real file, so that item and record agree in the first row.
        // Each of the other two rows then differs in just the one property it names.
        QVERIFY(FileSystem::getInode(f.local("B/x.txt"), &before._inode));
        QVERIFY(f.journal->setFileRecord(before));
        f.propagator->_renamedDirectories.insert(QStringLiteral("A"), QStringLiteral("B"));
        f.server.clearRequestLog();

        auto item = Fixture::item("A/x.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, "B/x.txt");
        item->_size = before._fileSize;
        item->_modtime = before._modtime + modtimeShift;
        item->_inode = before._inode;
        item->_etag = before._etag;
        item->_fileId = before._fileId;
        // An empty column means that discovery saw no change and the item repeats the record's
        // permissions. Otherwise the item brings the new set, which has to replace "GWDNV" in the
        // journal.
        item->_remotePerm = permissions.isEmpty() ? before._remotePerm : RemotePermissions::fromDbValue(permissions);
        QCOMPARE(f.run(new PropagateRemoteMove(f.propagator.get(), item)), SyncFileItem::Success);

        QVERIFY(f.requests("MOVE").isEmpty());
        QVERIFY(!f.record("A/x.txt").isValid());
        const SyncJournalFileRecord after = f.record("B/x.txt");
        QCOMPARE(after._modtime, item->_modtime);
        QCOMPARE(after._remotePerm, item->_remotePerm);
        QCOMPARE(after._fileId, before._fileId);
        QCOMPARE(after._etag, before._etag);
        QCOMPARE(after._inode, before._inode);
        // The checksum survives even when the modification time is refreshed. The item does not
        // bring one, so the job has to update the existing record and not write a new one from the
        // item alone.
        QCOMPARE(after._checksumHeader, before._checksumHeader);
    }

    // The server moved the folder around the item in the same run, and the local folder move took
    // the item's record to the folder's new name: the move leaves no record there.
    void testMoveOutOfFolderMovedOnServer_data()
    {
        QTest::addColumn<bool>("isFolder");
        QTest::addColumn<QString>("target");
        QTest::newRow("file renamed inside") << false << "B/y.txt";
        QTest::newRow("folder renamed inside") << true << "B/y";
        QTest::newRow("file moved out") << false << "y.txt";
    }

    void testMoveOutOfFolderMovedOnServer()
    {
        QFETCH(bool, isFolder);
        QFETCH(QString, target);

        Fixture f;
        QVERIFY(f.server.mkdir(User, "B"));
        QVERIFY(isFolder ? f.server.mkdir(User, "B/x") : f.server.putFile(User, "B/x", "content"));
        f.seedRecord("B");
        f.seedRecord("B/x");
        QVERIFY(isFolder ? QDir().mkpath(f.local(target)) : writeFile(f.local(target), "content"));
        // The source A/x resolves to B/x as in testParentAlreadyMoved(), but here the target is a
        // different path, so a real MOVE from B/x is needed. A request for A/x would name
        // something the server does not have.
        f.propagator->_renamedDirectories.insert(QStringLiteral("A"), QStringLiteral("B"));

        auto item = Fixture::item(
            "A/x", isFolder ? ItemTypeDirectory : ItemTypeFile, LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, target);
        item->_size = isFolder ? 0 : 7;
        QCOMPARE(f.run(new PropagateRemoteMove(f.propagator.get(), item)), SyncFileItem::Success);
        QVERIFY(f.server.exists(User, target));
        QVERIFY(!f.server.exists(User, "B/x"));
        // The record was found under the resolved path and not under the item's own, so both have
        // to be free of records afterwards. A leftover at B/x would describe an item that no
        // longer exists.
        QVERIFY(!f.record("B/x").isValid());
        QVERIFY(!f.record("A/x").isValid());
        QVERIFY(f.record(target).isValid());
        if (!isFolder)
            QCOMPARE(f.record(target)._checksumHeader, QByteArray("SHA1:abc"));
    }

    void testMoveWithSuffixPlaceholders_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("localBefore"); // the name the local file stands under
        QTest::addColumn<QString>("localAfter");

        // The item is a full file with bare names, yet the local file got the placeholder suffix
        // in the rename. The job moves a.txt to b.txt on the server and then takes the suffix off
        // locally, so b.txt.tolvane becomes b.txt.
        QTest::newRow("file whose local name carries the suffix") << int(ItemTypeFile) << "a.txt"
                                                                  << "b.txt"
                                                                  << "b.txt.tolvane"
                                                                  << "b.txt";
        // For a placeholder the item's names carry the suffix themselves. It is stripped for the
        // request, giving the same MOVE from a.txt to b.txt, while the local name and the journal
        // path keep it.
        QTest::newRow("placeholder") << int(ItemTypeVirtualFile) << "a.txt.tolvane"
                                     << "b.txt.tolvane"
                                     << "b.txt.tolvane"
                                     << "b.txt.tolvane";
    }

    void testMoveWithSuffixPlaceholders()
    {
        QFETCH(int, type);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, localBefore);
        QFETCH(QString, localAfter);

        Fixture f;
        f.useVfs(Vfs::WithSuffix);
        QVERIFY(f.server.putFile(User, "a.txt", "content"));
        QVERIFY(writeFile(f.local(localBefore), type == ItemTypeFile ? "content" : " "));
        auto item = Fixture::item(from, ItemType(type), LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Up, to);
        QCOMPARE(f.run(new PropagateRemoteMove(f.propagator.get(), item)), SyncFileItem::Success);

        const auto moves = f.requests("MOVE");
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().path, QStringLiteral("/remote.php/dav/files/alice/a.txt"));
        QCOMPARE(moves.first().header("Destination"), QByteArray("/remote.php/dav/files/alice/b.txt"));
        QCOMPARE(f.server.fileContent(User, "b.txt"), QByteArray("content"));
        QVERIFY(QFile::exists(f.local(localAfter)));
        // The record stands under the item's target as given: b.txt for the file, b.txt.tolvane
        // for the placeholder.
        QVERIFY(f.record(to).isValid());
    }

    void testDeleteSuffixPlaceholder()
    {
        Fixture f;
        f.useVfs(Vfs::WithSuffix);
        QVERIFY(f.server.putFile(User, "a.txt", "content"));
        // The suffix exists just on the local side, so the job must send DELETE for a.txt. With
        // the suffix left on, the request would name a file the server does not hold and a.txt
        // would remain there.
        auto item = Fixture::item("a.txt.tolvane", ItemTypeVirtualFile, LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::None);
        QCOMPARE(f.run(new PropagateRemoteDelete(f.propagator.get(), item)), SyncFileItem::Success);
        QCOMPARE(f.requests("DELETE").size(), 1);
        QVERIFY(!f.server.exists(User, "a.txt"));
    }

    // Items of an encrypted folder are stored under other names: no request may carry the plain
    // ones, whatever becomes of the item.
    void testEncryptedItemsSendNoPlainRequest()
    {
        Fixture f;
        QVERIFY(f.server.mkdir(User, "E"));
        f.seedRecord("E");
        SyncJournalFileRecord folder = f.record("E");
        // The folder counts as encrypted because its journal record says so, which is where the
        // jobs for items below it can find out.
        folder._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(f.journal->setFileRecord(folder));
        QVERIFY(QDir().mkpath(f.local("E/new")));
        f.server.clearRequestLog();

        auto removed = Fixture::item("E/gone.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::None);
        removed->_encryptedFileName = QStringLiteral("E/0123abcd");
        // The returned status is not looked at, since the test makes no claim about the outcome.
        // What counts is the request log at the end.
        f.run(new PropagateRemoteDelete(f.propagator.get(), removed));

        auto created = Fixture::item("E/new", ItemTypeDirectory, LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
        auto *mkdir = new PropagateRemoteMkdir(f.propagator.get(), created);
        // Changes below an encrypted folder have to run one after the other, even a new folder,
        // because they share that folder's metadata. The job's answer is read before run(), which
        // deletes it.
        QCOMPARE(mkdir->parallelism(), PropagatorJob::WaitForFinished);
        // A file's transfer below the folder holds the later jobs back as well.
        const std::unique_ptr<PropagateDownloadFile> download(new PropagateDownloadFile(
            f.propagator.get(), Fixture::item("E/in.txt", ItemTypeFile, LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down)));
        // This job is created for its parallelism alone and never started, so it adds nothing to
        // the log.
        QCOMPARE(download->parallelism(), PropagatorJob::WaitForFinished);
        // This account holds no keys: the folder cannot be entered into the metadata.
        QCOMPARE(f.run(mkdir), SyncFileItem::NormalError);
        QVERIFY(!f.record("E/new").isValid());

        // The log covers both jobs. It may contain requests for the folder E or for mangled names,
        // but none that ends in "/new" or contains the plain name of the removed file.
        for (const auto &request : f.server.requestLog()) {
            QVERIFY2(!request.path.contains(QLatin1String("gone.txt")), qPrintable(request.path));
            QVERIFY2(!request.path.endsWith(QLatin1String("/new")), qPrintable(request.path));
        }
        // Both jobs end early or through side steps for the metadata, and neither may leave an
        // entry among the running jobs.
        QVERIFY(f.propagator->_activeJobList.isEmpty());
    }

    void testDelete_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("permanent");
        QTest::addColumn<QString>("lockToken"); // the item's; the server holds "tok-1" when set
        QTest::addColumn<int>("faultStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("lockOwner"); // of the lock on the server and in the item

        const int ok = SyncFileItem::Success;
        const QString own = User;
        QTest::newRow("file") << "D/a.txt" << true << false << "" << 0 << QByteArray() << ok << own;
        QTest::newRow("folder with contents") << "D" << true << false << "" << 0 << QByteArray() << ok << own;
        QTest::newRow("permanent") << "D/a.txt" << true << true << "" << 0 << QByteArray() << ok << own;
        // The goal of a removal is reached if the path is not there, so this row expects success
        // and the record removed, just as after a real deletion.
        QTest::newRow("already gone") << "D/a.txt" << false << false << "" << 0 << QByteArray() << ok << own;
        QTest::newRow("locked, token sent") << "D/a.txt" << true << false << "tok-1" << 0 << QByteArray() << ok << own;
        // A token the server does not hold fails the request as a whole.
        QTest::newRow("locked, other token") << "D/a.txt" << true << false << "tok-2" << 0 << QByteArray()
                                             << int(SyncFileItem::SoftError) << own;
        // Another user's token is never presented: their lock holds.
        QTest::newRow("locked by another user") << "D/a.txt" << true << false << "tok-1" << 0 << QByteArray()
                                                << int(SyncFileItem::FileLocked) << QStringLiteral("bob");
        QTest::newRow("412") << "D/a.txt" << true << false << "" << 412 << QByteArray() << int(SyncFileItem::SoftError)
                             << own;
        QTest::newRow("423") << "D/a.txt" << true << false << "" << 423 << QByteArray()
                             << int(SyncFileItem::FileLocked) << own;
        QTest::newRow("507") << "D/a.txt" << true << false << "" << 507 << QByteArray()
                             << int(SyncFileItem::NormalError) << own;
        QTest::newRow("invalid path") << "D/a.txt" << true << false << "" << 400 << InvalidPathBody
                                      << int(SyncFileItem::NormalError) << own;
        // A 200 does not come from a WebDAV DELETE that worked as expected here: the job insists
        // on 204. Otherwise the record would go while the file is still on the server.
        QTest::newRow("200 from a proxy") << "D/a.txt" << true << false << "" << 200 << QByteArray("ok")
                                          << int(SyncFileItem::NormalError) << own;
    }

    void testDelete()
    {
        QFETCH(QString, path);
        QFETCH(bool, onServer);
        QFETCH(bool, permanent);
        QFETCH(QString, lockToken);
        QFETCH(int, faultStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);
        QFETCH(QString, lockOwner);

        Fixture f;
        const QStringList tree { "D", "D/a.txt", "D/sub", "D/sub/b.txt" };
        QVERIFY(f.server.mkdir(User, "D"));
        QVERIFY(f.server.putFile(User, "D/a.txt", "a"));
        QVERIFY(f.server.mkdir(User, "D/sub"));
        QVERIFY(f.server.putFile(User, "D/sub/b.txt", "b"));
        QVERIFY(f.server.putFile(User, "Dx.txt", "neighbour"));
        // Dx.txt shares the first letter with the folder D but does not lie below it. Its record
        // has to survive in every row.
        for (const QString &p : tree + QStringList { "Dx.txt" })
            f.seedRecord(p);
        // The server's lock carries "tok-1" in every row with a lock, while the item gets the
        // token of the row. "tok-2" thus stands for a token that has gone out of date.
        if (!lockToken.isEmpty()) {
            LockInfo lock;
            lock.locked = true;
            lock.ownerType = LockInfo::TokenLock;
            lock.owner = lockOwner;
            lock.token = QStringLiteral("tok-1");
            QVERIFY(f.server.setLock(User, path, lock));
        }
        if (!onServer)
            QVERIFY(f.server.remove(User, path));
        if (faultStatus)
            f.server.injectFault("DELETE", QString(), faultStatus, body);
        f.server.clearRequestLog();

        const bool dir = !path.endsWith(".txt");
        auto item = Fixture::item(
            path, dir ? ItemTypeDirectory : ItemTypeFile, LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::None);
        item->_wantsPermanentDeletion = permanent;
        if (!lockToken.isEmpty()) {
            item->_locked = SyncFileItem::LockStatus::LockedItem;
            item->_lockOwnerType = SyncFileItem::LockOwnerType::TokenLock;
            item->_lockOwnerId = lockOwner;
            item->_lockToken = lockToken;
        }
        auto *job = new PropagateRemoteDelete(f.propagator.get(), item);
        // A folder's removal may take the server a while, so just the removal of a file is
        // announced as quick.
        QCOMPARE(job->isLikelyFinishedQuickly(), !dir);
        QCOMPARE(int(f.run(job)), expected);

        const auto deletes = f.requests("DELETE");
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes.first().path, QStringLiteral("/remote.php/dav/files/alice/") + path);
        QCOMPARE(deletes.first().header("X-CV-Skip-Trashbin"), permanent ? QByteArray("true") : QByteArray());
        // The token is sent when the item has one and the lock belongs to the account's user. The
        // If header names the full URL of the resource in angle brackets and then the token in a
        // list, so the condition applies to that resource alone.
        if (!lockToken.isEmpty() && lockOwner == User) {
            QCOMPARE(deletes.first().header("If"),
                ("<" + f.account->davUrl().toString() + path + "> (<opaquelocktoken:" + lockToken + ">)").toUtf8());
        } else {
            QCOMPARE(deletes.first().header("If"), QByteArray());
        }
        if (faultStatus == 200) {
            QCOMPARE(item->_errorString,
                QStringLiteral("Wrong HTTP code returned by server. Expected 204, but received \"200 OK\"."));
        }

        const bool deleted = expected == SyncFileItem::Success;
        // The path is on the server afterwards exactly if it was there before and the job failed.
        // In the row where it was already gone the result is false, whatever the job reports.
        QCOMPARE(f.server.exists(User, path), onServer && !deleted);
        // A plain deletion goes to the trash bin and a permanent one does not. Nothing is asserted
        // for a path that was missing beforehand, as no deletion took place.
        if (deleted && onServer)
            QCOMPARE(f.server.trash(User).contains(path), !permanent);
        for (const QString &p : tree) {
            // The slash matters: with path "D" the records of D/a.txt, D/sub and D/sub/b.txt must
            // go, but Dx.txt is not below it. After a failed job every record of the tree must
            // still be there.
            const bool below = p == path || p.startsWith(path + QLatin1Char('/'));
            QCOMPARE(f.record(p).isValid(), !(deleted && below));
        }
        QVERIFY(f.record("Dx.txt").isValid());
    }

    void testNestedNewFolders()
    {
        Fixture f;
        QVERIFY(f.server.mkdir(User, "A"));
        f.seedRecord("A");
        QVERIFY(QDir().mkpath(f.local("A/new/deeper")));
        f.server.clearRequestLog();

        // The parent comes first, since a MKCOL below a folder that does not exist is refused by
        // the server.
        for (const QString &path : { QStringLiteral("A/new"), QStringLiteral("A/new/deeper") }) {
            auto item = Fixture::item(path, ItemTypeDirectory, LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
            // An ETag left in the item must not get into the journal. The record of a new folder
            // keeps an empty one, so the folder is not taken for synchronized before its content
            // has been dealt with.
            item->_etag = "stale";
            QCOMPARE(f.run(new PropagateRemoteMkdir(f.propagator.get(), item)), SyncFileItem::Success);
            const auto info = f.server.fileInfo(User, path);
            QVERIFY(info && info->isDirectory);
            QCOMPARE(item->_fileId, info->ocId.toUtf8());
            const auto rec = f.record(path);
            QVERIFY(rec.isValid());
            QVERIFY(rec.isDirectory());
            QVERIFY(rec._etag.isEmpty());
            QVERIFY(item->_errorString.isEmpty());
            QCOMPARE(rec._fileId, info->ocId.toUtf8());
            QVERIFY(!rec._remotePerm.isNull());
        }
        const auto mkcols = f.requests("MKCOL");
        QCOMPARE(mkcols.size(), 2);
        QCOMPARE(mkcols[1].path, QStringLiteral("/remote.php/dav/files/alice/A/new/deeper"));
        // One PROPFIND goes with each new folder, in addition to its MKCOL. The log also shows
        // that no DELETE is sent unless the job was told to replace something.
        QCOMPARE(f.requests("PROPFIND").size(), 2);
        QCOMPARE(f.requests("DELETE").size(), 0);
    }

    // A folder that discovery saw under another name is first put in place locally, below
    // parents that moved earlier in the run.
    void testMkdirMovesLocalFolderFirst()
    {
        Fixture f;
        QVERIFY(f.server.mkdir(User, "New"));
        QVERIFY(writeFile(f.local("New/c/inside.txt"), "kept"));
        f.propagator->_renamedDirectories.insert(QStringLiteral("Old"), QStringLiteral("New"));
        QSignalSpy touched(f.propagator.get(), &PellionPropagator::touchedFile);

        auto item = Fixture::item("New/d", ItemTypeDirectory, LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up, "New/d");
        // The original path goes back to before the run: Old/c resolves through the noted rename
        // to New/c, and that is the folder to be renamed to New/d. Using Old/c directly would find
        // nothing on disk.
        item->_originalFile = QStringLiteral("Old/c");
        QCOMPARE(f.run(new PropagateRemoteMkdir(f.propagator.get(), item)), SyncFileItem::Success);
        // The file inside shows that the folder was renamed with its content and not created empty
        // next to the old one.
        QCOMPARE(Test::readFile(f.local("New/d/inside.txt")), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(f.local("New/c")));
        // One local rename gives two notifications, so that a watcher of the local folder can tell
        // the run's own changes from the user's.
        QCOMPARE(touched.size(), 2);
        QVERIFY(f.server.fileInfo(User, "New/d")->isDirectory);
        QVERIFY(f.record("New/d").isValid());
    }

    void testMkdirReplies_data()
    {
        QTest::addColumn<QString>("serverHas"); // "", "folder" or "file"
        QTest::addColumn<bool>("typeChange");
        QTest::addColumn<int>("deleteFault");
        QTest::addColumn<int>("mkcolFault");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected");

        const int ok = SyncFileItem::Success;
        // MKCOL on an existing folder is refused by the server, but the folder that was wanted is
        // there. The job treats this as success and writes the record.
        QTest::newRow("exists already") << "folder" << false << 0 << 0 << QByteArray() << ok;
        QTest::newRow("200") << "" << false << 0 << 200 << QByteArray("ok") << int(SyncFileItem::NormalError);
        QTest::newRow("412") << "" << false << 0 << 412 << QByteArray() << int(SyncFileItem::SoftError);
        QTest::newRow("423") << "" << false << 0 << 423 << QByteArray() << int(SyncFileItem::FileLocked);
        QTest::newRow("507") << "" << false << 0 << 507 << QByteArray() << int(SyncFileItem::NormalError);
        QTest::newRow("invalid path") << "" << false << 0 << 400 << InvalidPathBody << int(SyncFileItem::NormalError);
        QTest::newRow("file replaced") << "file" << true << 0 << 0 << QByteArray() << ok;
        QTest::newRow("file replaced, nothing there") << "" << true << 0 << 0 << QByteArray() << ok;
        // The old file stays because its DELETE is refused, and the MKCOL sent afterwards cannot
        // create a folder in its place. The item ends with an error and the file's content is
        // untouched.
        QTest::newRow("file kept by a refused DELETE")
            << "file" << true << 403 << 0 << QByteArray() << int(SyncFileItem::NormalError);
        // The DELETE fails here too, but nothing stands in the way on the server. The MKCOL
        // succeeds, and its result is the one that counts for the item.
        QTest::newRow("refused DELETE, MKCOL decides") << "" << true << 500 << 0 << QByteArray() << ok;
    }

    void testMkdirReplies()
    {
        QFETCH(QString, serverHas);
        QFETCH(bool, typeChange);
        QFETCH(int, deleteFault);
        QFETCH(int, mkcolFault);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);

        Fixture f;
        if (serverHas == QLatin1String("folder"))
            QVERIFY(f.server.mkdir(User, "N"));
        if (serverHas == QLatin1String("file"))
            QVERIFY(f.server.putFile(User, "N", "a file"));
        QVERIFY(QDir().mkpath(f.local("N")));
        if (deleteFault)
            f.server.injectFault("DELETE", QString(), deleteFault);
        if (mkcolFault)
            f.server.injectFault("MKCOL", QString(), mkcolFault, body);

        auto item = Fixture::item("N", ItemTypeDirectory,
            typeChange ? LOWSYNC_INSTRUCTION_TYPE_CHANGE : LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
        auto *job = new PropagateRemoteMkdir(f.propagator.get(), item);
        // The flag is set by hand because the job is created directly here. It makes the job send
        // a DELETE for the path before its MKCOL.
        job->setDeleteExisting(typeChange);
        QCOMPARE(int(f.run(job)), expected);

        QCOMPARE(f.requests("DELETE").size(), typeChange ? 1 : 0);
        // Exactly one MKCOL is sent in every row, also after a refused DELETE, so the first reply
        // does not end the job.
        QCOMPARE(f.requests("MKCOL").size(), 1);
        // A locked folder asks for another run. A 412 does not do so here, unlike for a move in
        // testMoveFailure().
        QCOMPARE(f.propagator->_anotherSyncNeeded, mkcolFault == 423);
        if (mkcolFault == 200) {
            QCOMPARE(item->_errorString,
                QStringLiteral("Wrong HTTP code returned by server. Expected 201, but received \"200 OK\"."));
        }
        const bool success = expected == SyncFileItem::Success;
        QCOMPARE(f.record("N").isValid(), success);
        if (success) {
            QVERIFY(f.server.fileInfo(User, "N")->isDirectory);
            // The error of a DELETE that failed on the way must not stay in an item that ended
            // well.
            QCOMPARE(item->_errorString, QString());
        }
        if (serverHas == QLatin1String("file") && !success)
            QCOMPARE(f.server.fileContent(User, "N"), QByteArray("a file"));
    }
};

// Two classes in this source file declare Q_OBJECT, so the code moc generates from it has to be
// included here, after both definitions. Without it their meta-objects would be missing at link
// time.
TLN_TEST_MAIN(TestPropagateRemoteOps)
#include "tst_propagateremoteops.moc"
