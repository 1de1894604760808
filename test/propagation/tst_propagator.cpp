/*
 * Runs a PellionPropagator against a local test server, a temporary folder and a fresh journal,
 * and checks the run's outcome on all three sides. Most tests build items, pass them to start(),
 * wait for `finished` and then look at item statuses, the server's request counts, local files and
 * journal records. Others start an empty run and append small scripted jobs to its root, which
 * makes timing, errors and aborts predictable. The server and the account live for the whole test
 * class, so init() resets their state before each test, while folder and journal are made anew.
 * Propagators are locals of their test and end before cleanup() closes the journal and deletes the
 * folder.
 */
#include "account.h"
#include "corvathtestserver.h"
#include "discoveryphase.h"
#include "filesystem.h"
#include "networkjobs.h"
#include "pellionpropagator.h"
#include "propagatortestaccess.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "utility.h"

#include "../network/networktestutil.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

// The same pair registers the user on the server and logs the account in, and it names the owner
// of the files in the direct server calls.
const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");

// Fills in just what picks a job for the item. Size, ETag, times and encryption state keep their
// defaults until a test sets them. The instruction is a plain int, so data columns can carry it.
SyncFileItemPtr makeItem(const QString &file, int instruction, SyncFileItem::Direction direction,
    LowSyncEnums::ItemType type = LowSyncEnums::ItemTypeFile)
{
    auto item = SyncFileItemPtr::create();
    item->_file = file;
    item->_instruction = instruction;
    item->_direction = direction;
    item->_type = type;
    return item;
}

/// Fetches a file from the server and stands in the active job list while its request is in
/// flight, as a transfer does.
class RequestJob : public PropagateItemJob
{
public:
    using PropagateItemJob::PropagateItemJob;

    // Joins the active list before the request goes out, so the scheduler counts the job from the
    // start. The slot does not look at the reply: any finished request ends the job with Success,
    // so tests judge these runs by what the server counted.
    void start() override
    {
        auto p = propagator();
        p->_activeJobList.append(this);
        auto job = p->account()->sendRequest("GET", Account::appendEncodedPath(p->account()->davUrl(), "a.txt"));
        connect(job, &SimpleNetworkJob::finishedSignal, this, [this] {
            // Off the list before done(), so that whatever done() sets off no longer finds this
            // job among the active ones.
            propagator()->_activeJobList.removeOne(this);
            done(SyncFileItem::Success);
        });
    }
    // The comparison is strict: a file of exactly the threshold size counts as large. The test row
    // with 102400 bytes relies on this and expects the lower number of parallel requests.
    bool isLikelyFinishedQuickly() override { return _item->_size < PellionPropagator::smallFileSize(); }
};

/// Ends at once with a given status.
class StatusJob : public PropagateItemJob
{
public:
    // The status is stored as given, so an item can end differently: item completion turns a
    // NormalError into BlacklistedError, for example, when the item already had a blacklist entry.
    StatusJob(PellionPropagator *propagator, const SyncFileItemPtr &item, SyncFileItem::Status status)
        : PropagateItemJob(propagator, item)
        , _status(status)
    { }
    // Reports from inside start() and does not join the active list, so a test that waits for an
    // active job needs another kind of job beside it.
    void start() override { done(_status, QStringLiteral("scripted")); }

private:
    SyncFileItem::Status _status;
};

/// Never ends by itself. Answers an asynchronous abort after a short while, or never.
class StuckJob : public PropagateItemJob
{
public:
    // With answersAbort the job ends 20 ms after an asynchronous abort. Without it, nothing but
    // the propagator's own deadline gets the run past this job.
    StuckJob(PellionPropagator *propagator, const SyncFileItemPtr &item, bool answersAbort)
        : PropagateItemJob(propagator, item)
        , _answersAbort(answersAbort)
    { }
    // Being listed is the whole of the work. Tests wait for a non-empty list to know that the job
    // has really started before they abort.
    void start() override { propagator()->_activeJobList.append(this); }
    void abort(AbortType type) override
    {
        // A synchronous abort gets no answer from either variant.
        if (type == Asynchronous && _answersAbort) {
            // The delay makes the answer arrive after abort() has returned. The job is the timer's
            // context object, so a job destroyed in the meantime is not called any more.
            QTimer::singleShot(20, this, [this] {
                // The item's result goes out before the abort is confirmed, so the item is
                // completed even in a run that is being stopped.
                done(SyncFileItem::NormalError, QStringLiteral("aborted"));
                Q_EMIT abortFinished();
            });
        }
    }

private:
    bool _answersAbort;
};

/// Reports a given number of bytes still to be written locally.
class WritingJob : public StuckJob
{
public:
    // Passes true to the base, so a run with this job can be aborted without waiting for the
    // deadline.
    WritingJob(PellionPropagator *propagator, const SyncFileItemPtr &item, qint64 remaining)
        : StuckJob(propagator, item, true)
        , _remaining(remaining)
    { }
    void start() override
    {
        // Set before the base puts the job on the active list: a test that waits for the list to
        // fill then finds the bytes already counted.
        setCommittedDiskSpace(_remaining);
        StuckJob::start();
    }
    // Also reached from the base's delayed abort answer, since done() is virtual. The claim on the
    // disk is dropped before the result is reported.
    void done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category) override
    {
        setCommittedDiskSpace(0);
        StuckJob::done(status, errorString, category);
    }

private:
    qint64 _remaining;
};

// Names the scripted jobs so that data rows can list them. makeJob() turns each value into a job.
enum class JobKind { Request, Success, SoftError, NormalError, FatalError, StuckAnswering, StuckSilent };

} // namespace

// Lets QList<JobKind> travel through a data column and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(JobKind)

class TestPropagator : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Where the started server listens. It is known after initTestCase() and the account is built
    // from it.
    QUrl _base;
    // One account for all tests. Capabilities are cleared before each test, but the display name
    // and the certificate fingerprint are not, so a test that depends on those must set or reset
    // them itself.
    AccountPtr _account;
    // Handed to each propagator and emptied in init(), so that entries of one test do not show up
    // in the next.
    QSet<QString> _bulkBlackList;
    // The local sync folder of the current test. It also holds the journal's database file.
    std::unique_ptr<QTemporaryDir> _dir;
    // Declared after the folder and therefore destroyed before it, the same order that cleanup()
    // follows by hand.
    std::unique_ptr<SyncJournalDb> _journal;

    // The propagator gets a bare pointer to the journal, so it must not outlive the test that made
    // it. All options but the parallel count stay at their defaults.
    std::unique_ptr<PellionPropagator> makePropagator(const QString &remote = QStringLiteral("/"), int parallel = 6)
    {
        auto p = std::make_unique<PellionPropagator>(_account, _dir->path(), remote, _journal.get(), _bulkBlackList);
        SyncOptions options;
        options._parallelNetworkJobs = parallel;
        // Replaces the whole set of options. A test that calls setSyncOptions() again loses the
        // parallel count chosen here.
        p->setSyncOptions(options);
        return p;
    }

    // Makes a scripted job for appendJob(). The size matters to RequestJob alone, which compares
    // it with the small file threshold; the other kinds ignore it.
    PropagateItemJob *makeJob(PellionPropagator *p, JobKind kind, qint64 size = 0)
    {
        // The name comes from the propagator's number of child objects at this moment, "f3" with
        // three children, so tests should take the name from the item and not assume one.
        auto item = makeItem(QStringLiteral("f%1").arg(p->children().size()), LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC,
            SyncFileItem::Down);
        item->_size = size;
        // No default branch, so a compiler can warn when a new JobKind has no case here. The null
        // below the switch is for values outside the enum.
        switch (kind) {
        case JobKind::Request:
            return new RequestJob(p, item);
        case JobKind::Success:
            return new StatusJob(p, item, SyncFileItem::Success);
        case JobKind::SoftError:
            return new StatusJob(p, item, SyncFileItem::SoftError);
        case JobKind::NormalError:
            return new StatusJob(p, item, SyncFileItem::NormalError);
        case JobKind::FatalError:
            return new StatusJob(p, item, SyncFileItem::FatalError);
        case JobKind::StuckAnswering:
            return new StuckJob(p, item, true);
        case JobKind::StuckSilent:
            return new StuckJob(p, item, false);
        }
        return nullptr;
    }

    // A file that is missing or cannot be opened gives an empty array, just as an empty file does.
    // Comparing with non-empty content therefore also proves that the file exists.
    QByteArray readFile(const QString &rel) const
    {
        QFile f(_dir->path() + QLatin1Char('/') + rel);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Creates missing parent folders. With mtime 0 the file keeps the time of writing. A failed
    // QVERIFY in here leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    void writeFile(const QString &rel, const QByteArray &content, qint64 mtime = 0)
    {
        const QString path = _dir->path() + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // Closed before the time is set: data still in the buffer would be written later and move
        // the modification time to now.
        f.close();
        if (mtime > 0) {
            QVERIFY(FileSystem::setModTime(path, mtime));
        }
    }

private Q_SLOTS:
    // Qt Test calls this once before all tests, and a failure here keeps them from running. The
    // user must exist before an account logs in with it, and the server must run before there is a
    // URL.
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
        // The file that RequestJob asks for. init() does not put it back, so tests have to leave
        // it on the server.
        QVERIFY(_server.putFile(User, QStringLiteral("a.txt"), "hello"));
        _account = Test::makeAccount(_base, User, Password);
    }

    // Runs before each test and before each data row. What earlier tests stored on the server
    // stays there; just delay, counters and log are reset.
    void init()
    {
        // QTemporaryDir replaces the six X with characters that make the name unique.
        _dir = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        QVERIFY(_dir->isValid());
        // The database lies in the sync folder itself, so a test that lists files should look at a
        // sub folder and not at the root.
        _journal = std::make_unique<SyncJournalDb>(_dir->path() + QStringLiteral("/.sync_journal.db"));
        _server.setDelay(0);
        _server.resetMaxConcurrentRequests();
        _server.clearRequestLog();
        // Takes back the encryption, chunking and conflict settings that single tests switch on.
        // Tests that want the defaults, such as conflict names without a user, rely on this.
        _account->setCapabilities({});
        _bulkBlackList.clear();
    }

    // Runs after failed tests as well, so it cannot count on a test having restored anything.
    void cleanup()
    {
        // testDirectoryCompletion can leave this folder without write permission. Its sub folder
        // could then not be removed and the temporary folder would stay behind.
        const QString made = _dir->path() + QStringLiteral("/made");
        if (QFileInfo::exists(made)) {
            FileSystem::setFolderPermissions(made, FileSystem::FolderPermissions::ReadWrite);
        }
        // The journal goes first because its database file is inside the folder that is deleted
        // next.
        _journal.reset();
        _dir.reset();
    }

    // The rows fit half the parallel count rounded up, and at least one: 5 gives 3, 3 gives 2, 0
    // gives 1. The hard maximum is the count itself, again at least one.
    void testMaximumActiveTransferJob_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("transfers");
        QTest::addColumn<int>("hard");
        QTest::newRow("6") << 6 << 0 << 3 << 6;
        QTest::newRow("5") << 5 << 0 << 3 << 5;
        QTest::newRow("4") << 4 << 0 << 2 << 4;
        QTest::newRow("3") << 3 << 0 << 2 << 3;
        QTest::newRow("1") << 1 << 0 << 1 << 1;
        QTest::newRow("0") << 0 << 0 << 1 << 1;
        // A bandwidth limit, absolute or relative, brings the transfers down to one. The hard
        // maximum stays at 6, which leaves room for quick jobs.
        QTest::newRow("limited") << 6 << 100 << 1 << 6;
        QTest::newRow("relative limit") << 6 << -50 << 1 << 6;
    }

    void testMaximumActiveTransferJob()
    {
        QFETCH(int, parallel);
        QFETCH(int, limit);
        auto p = makePropagator(QStringLiteral("/"), parallel);
        p->_uploadLimit = limit;
        QTEST(p->maximumActiveTransferJob(), "transfers");
        QTEST(p->hardMaximumActiveJob(), "hard");
        // The upload limit is cleared before the same value is tried as the download limit, so
        // each of the two is shown to be enough alone.
        p->_uploadLimit = 0;
        p->_downloadLimit = limit;
        QTEST(p->maximumActiveTransferJob(), "transfers");
    }

    // The server sees no more requests at a time than the scheduler allows.
    void testParallelTransfers_data()
    {
        // Large files get the transfer maximum, 3 of 6. Small ones get twice that: 3 becomes 6
        // and, with a limit, 1 becomes 2. With one parallel job the hard maximum keeps even small
        // files at 1.
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("limit");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("expected");
        QTest::newRow("large files") << 6 << 0 << qint64(10000000) << 3;
        QTest::newRow("small files") << 6 << 0 << qint64(100) << 6;
        QTest::newRow("just above small") << 6 << 0 << qint64(102400) << 3;
        QTest::newRow("four parallel") << 4 << 0 << qint64(10000000) << 2;
        QTest::newRow("one parallel") << 1 << 0 << qint64(100) << 1;
        QTest::newRow("limited, large") << 6 << 1000 << qint64(10000000) << 1;
        QTest::newRow("limited, small") << 6 << 1000 << qint64(100) << 2;
    }

    void testParallelTransfers()
    {
        QFETCH(int, parallel);
        QFETCH(int, limit);
        QFETCH(qint64, size);
        auto p = makePropagator(QStringLiteral("/"), parallel);
        p->_downloadLimit = limit;
        // Requests answered at once might not overlap. The delay holds them open long enough for
        // the server to see how many arrive together.
        _server.setDelay(150);
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        QSignalSpy completed(p.get(), &PellionPropagator::itemCompleted);
        // An empty item list gives a root job without children. The run does not end inside
        // start(), so jobs appended before the event loop runs again still belong to it. Many
        // tests below depend on this.
        p->start({});
        // Eight jobs are more than the highest expected number, 6, so the scheduler's limit
        // decides the result and not a lack of work.
        for (int i = 0; i < 8; ++i) {
            PropagatorTestAccess::rootJob(*p)->appendJob(makeJob(p.get(), JobKind::Request, size));
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Success);
        QCOMPARE(completed.size(), 8);
        QTEST(_server.maxConcurrentRequests(), "expected");
    }

    // Real downloads into a local folder: three at a time, and none while the disk is short of space.
    void testDownloadRun_data()
    {
        // maxConcurrent is what the server saw. Zero means that not one request was sent.
        QTest::addColumn<qint64>("freeBytes");
        QTest::addColumn<int>("itemStatus");
        QTest::addColumn<int>("maxConcurrent");
        QTest::newRow("plenty of space") << qint64(5000000000) << int(SyncFileItem::Success) << 3;
        // Room above the reserve for three of the files at a time: each check counts what the
        // running downloads still write, and a finished one no longer.
        QTest::newRow("space for three at a time")
            << freeSpaceLimit() + 7 * 200 * 1024 / 2 << int(SyncFileItem::Success) << 3;
        // Below the reserve of 1000000000 but above the critical 512000000: each download is
        // refused with its own error, and the run goes through all of them.
        QTest::newRow("low space") << qint64(900000000) << int(SyncFileItem::DetailError) << 0;
        // Below the critical limit too, so a single refusal is fatal and stops the run.
        QTest::newRow("critical space") << qint64(400000000) << int(SyncFileItem::FatalError) << 0;
    }

    void testDownloadRun()
    {
        QFETCH(qint64, freeBytes);
        QFETCH(int, itemStatus);
        // Each file has 204800 bytes. The middle row leaves 716800 above the reserve: three
        // running downloads take 614400 of them. All six need 1228800 and would not fit if
        // finished downloads were still counted.
        const QByteArray content(200 * 1024, 'x');
        SyncFileItemVector items;
        for (int i = 0; i < 6; ++i) {
            const QString path = QStringLiteral("down/f%1.bin").arg(i);
            QVERIFY(_server.putFile(User, path, content, 1600000000 + i));
            // ETag, time and file id are read back from the server, so that the items describe
            // exactly what the download will be given.
            const auto info = _server.fileInfo(User, path);
            QVERIFY(info);
            auto item = makeItem(path, LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down);
            item->_size = info->size;
            item->_etag = info->etag;
            item->_modtime = info->mtime;
            item->_fileId = info->ocId.toUtf8();
            items.append(item);
        }
        // No item of this run creates the folder, so it has to be there before the downloads are
        // put into it.
        QVERIFY(QDir(_dir->path()).mkpath(QStringLiteral("down")));
        _server.setDelay(150);
        _server.clearRequestLog();
        _server.resetMaxConcurrentRequests();

        auto p = makePropagator();
        // The answer stays the same for the whole run, although files are written. What changes
        // between two checks is just the space claimed by running downloads.
        PropagatorTestAccess::setFreeSpaceFunction(*p, [freeBytes](const QString &) { return freeBytes; });
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        QSignalSpy lowStorage(p.get(), &PellionPropagator::insufficientLocalStorage);
        // The vector is moved into start(), but its entries are shared pointers. This copy lets
        // the test read the statuses that the run sets on the same items.
        const SyncFileItemVector kept = items;
        p->start(std::move(items));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        // Gives a second `finished` time to arrive before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);

        QTEST(_server.maxConcurrentRequests(), "maxConcurrent");
        const auto expected = static_cast<SyncFileItem::Status>(itemStatus);
        if (expected == SyncFileItem::FatalError) {
            // The first fatal item ends the run; the others never start or end softly.
            QVERIFY(std::any_of(kept.begin(), kept.end(),
                [](const SyncFileItemPtr &item) { return item->_status == SyncFileItem::FatalError; }));
        } else {
            // Unlike a fatal error, success and low space reach all the items, so each one must
            // carry the expected status.
            for (const SyncFileItemPtr &item : kept) {
                QCOMPARE(item->_status, expected);
            }
            QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), expected);
        }
        // The signal belongs to the low space row alone. Critical space is reported through the
        // fatal status and not through this signal.
        QCOMPARE(lowStorage.isEmpty(), expected != SyncFileItem::DetailError);
        for (const SyncFileItemPtr &item : kept) {
            QCOMPARE(QFile::exists(p->fullLocalPath(item->_file)), expected == SyncFileItem::Success);
        }
        // Hidden files are listed as well, so a temporary file left behind by a download would
        // raise the count.
        QCOMPARE(QDir(p->fullLocalPath(QStringLiteral("down"))).entryList(QDir::Files | QDir::Hidden).size(),
            expected == SyncFileItem::Success ? 6 : 0);
    }

    // A run in both directions: a folder made locally with a download inside, a folder made on
    // the server with an upload inside, an upload and a removal on the server.
    void testMixedRun()
    {
        // Putting a file in a folder also creates the folder on the server, which is why "in" has
        // an ETag to read further down.
        QVERIFY(_server.putFile(User, QStringLiteral("in/a.txt"), "from server", 1600000100));
        const auto info = _server.fileInfo(User, QStringLiteral("in/a.txt"));
        QVERIFY(info);
        writeFile(QStringLiteral("out.txt"), "from here", 1600000200);

        auto dirItem = makeItem(QStringLiteral("in"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down,
            LowSyncEnums::ItemTypeDirectory);
        // Older than anything in the run. Downloading a file into the folder changes the folder's
        // time, so finding this value at the end shows that it was set after the content was done.
        dirItem->_modtime = 1500000000;
        dirItem->_etag = _server.fileInfo(User, QStringLiteral("in"))->etag;
        auto download = makeItem(QStringLiteral("in/a.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down);
        download->_size = info->size;
        download->_etag = info->etag;
        download->_modtime = info->mtime;
        auto upload = makeItem(QStringLiteral("out.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
        // Size and time have to describe the file written above: "from here" has 9 bytes.
        upload->_size = 9;
        upload->_modtime = 1600000200;

        // A new local folder with a file in it, and a file removed locally.
        writeFile(QStringLiteral("made/up.txt"), "inside", 1600000300);
        auto madeItem = makeItem(QStringLiteral("made"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up,
            LowSyncEnums::ItemTypeDirectory);
        auto inside = makeItem(QStringLiteral("made/up.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
        inside->_size = 6;
        inside->_modtime = 1600000300;
        QVERIFY(_server.putFile(User, QStringLiteral("old.txt"), "old"));
        // Direction Up means that the change goes to the server: the file is gone locally and is
        // to be deleted there.
        auto removed = makeItem(QStringLiteral("old.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Up);

        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        QSignalSpy completed(p.get(), &PellionPropagator::itemCompleted);
        // Sorted by path, so each folder stands directly before its contents. This is how start()
        // can place an item under its folder's job.
        p->start({ dirItem, download, madeItem, inside, removed, upload });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Success);
        // One completion for each of the six items, the two folders included.
        QCOMPARE(completed.size(), 6);
        QCOMPARE(_server.fileContent(User, QStringLiteral("made/up.txt")), QByteArray("inside"));
        QVERIFY(!_server.exists(User, QStringLiteral("old.txt")));

        QFile local(p->fullLocalPath(QStringLiteral("in/a.txt")));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("from server"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("out.txt")), QByteArray("from here"));
        // Would fail if the folder's time were set when it was created, since the download that
        // follows changes it.
        QCOMPARE(FileSystem::getModTime(p->fullLocalPath(QStringLiteral("in"))), qint64(1500000000));
        // A download, an upload and a folder must all leave a valid record, or the next run would
        // take them for new.
        for (const QString &path : { QStringLiteral("in"), QStringLiteral("in/a.txt"), QStringLiteral("out.txt") }) {
            SyncJournalFileRecord record;
            QVERIFY(_journal->getFileRecord(path, &record));
            QVERIFY2(record.isValid(), qPrintable(path));
        }
    }

    // A job that must finish first holds back every later job of its composite.
    void testWaitForFinished()
    {
        auto p = makePropagator();
        _server.setDelay(100);
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        p->start({});
        for (int i = 0; i < 4; ++i) {
            auto item
                = makeItem(QStringLiteral("e%1").arg(i), LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down);
            // The encryption status alone turns the job's parallelism into WaitForFinished. The
            // check below makes sure of that before the schedule is judged.
            item->_e2eEncryptionStatus = SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV2_0;
            auto *job = new RequestJob(p.get(), item);
            QCOMPARE(job->parallelism(), PropagatorJob::WaitForFinished);
            PropagatorTestAccess::rootJob(*p)->appendJob(job);
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(_server.requestLog().size(), 4);
        // All four requests were sent but no two at a time, although the propagator allows more
        // and the files are small.
        QCOMPARE(_server.maxConcurrentRequests(), 1);
    }

    // An encrypted folder's jobs hold back what comes after them in the tree, the jobs of the
    // folders after it included: the directories above them wait as well.
    void testWaitForFinishedHoldsBackLaterFolders()
    {
        auto p = makePropagator();
        _server.setDelay(100);
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        p->start({});
        for (const QString folder : { QStringLiteral("A"), QStringLiteral("B") }) {
            // With the NONE instruction the folder has nothing to do itself and just groups the
            // jobs below it.
            auto *directory = new PropagateDirectory(p.get(),
                makeItem(folder, LowSyncEnums::LOWSYNC_INSTRUCTION_NONE, SyncFileItem::None, LowSyncEnums::ItemTypeDirectory));
            const bool encrypted = folder == QLatin1String("A");
            // "A" gets two encrypted jobs and "B" one ordinary job, three requests in all.
            for (int i = 0; i < (encrypted ? 2 : 1); ++i) {
                auto item = makeItem(
                    folder + QStringLiteral("/e%1").arg(i), LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down);
                if (encrypted)
                    item->_e2eEncryptionStatus = SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV2_0;
                directory->appendJob(new RequestJob(p.get(), item));
            }
            PropagatorTestAccess::rootJob(*p)->appendJob(directory);
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(_server.requestLog().size(), 3);
        // The job in "B" could run in parallel by itself. It still has to wait, because the wait
        // of "A" reaches up to the root.
        QCOMPARE(_server.maxConcurrentRequests(), 1);
    }

    // However a run ends, `finished` comes exactly once and with the run's outcome.
    void testFinishedOnce_data()
    {
        // status is the outcome of the whole run, which can differ from the status of single
        // items.
        QTest::addColumn<QList<JobKind>>("jobs");
        QTest::addColumn<bool>("abortEarly");
        QTest::addColumn<int>("status");
        QTest::newRow("nothing") << QList<JobKind>() << false << int(SyncFileItem::Success);
        QTest::newRow("all good") << QList<JobKind> { JobKind::Success, JobKind::Success } << false
                                  << int(SyncFileItem::Success);
        QTest::newRow("one soft error") << QList<JobKind> { JobKind::Success, JobKind::SoftError, JobKind::Success }
                                        << false << int(SyncFileItem::SoftError);
        // The outcome follows the error reported last, not the worst one: NormalError and then
        // SoftError gives SoftError.
        QTest::newRow("last error wins") << QList<JobKind> { JobKind::NormalError, JobKind::SoftError } << false
                                         << int(SyncFileItem::SoftError);
        // The second job cannot end by itself and the test does not abort here, so the fatal error
        // has to stop the run. With other work cut off, the run ends like an aborted one, with
        // NormalError.
        QTest::newRow("fatal") << QList<JobKind> { JobKind::FatalError, JobKind::StuckAnswering } << false
                               << int(SyncFileItem::NormalError);
        // With nothing else to stop, the fatal status itself is the outcome.
        QTest::newRow("fatal alone") << QList<JobKind> { JobKind::FatalError } << false
                                     << int(SyncFileItem::FatalError);
        QTest::newRow("abort during run")
            << QList<JobKind> { JobKind::Success, JobKind::StuckAnswering } << true << int(SyncFileItem::NormalError);
    }

    void testFinishedOnce()
    {
        QFETCH(QList<JobKind>, jobs);
        QFETCH(bool, abortEarly);
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        p->start({});
        for (JobKind kind : jobs) {
            PropagatorTestAccess::rootJob(*p)->appendJob(makeJob(p.get(), kind));
        }
        if (abortEarly) {
            // Waits until the stuck job is listed, so that the abort hits a run with a job in
            // progress.
            QTRY_VERIFY(!p->_activeJobList.isEmpty());
            p->abort();
            // The second call comes before the first abort is answered and must not lead to a
            // second `finished`.
            p->abort();
        }
        // Less than the time a run waits for a silent job, so an answered abort has to end the run
        // early and cannot pass by way of the deadline.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 3000);
        QTEST(int(finished.first().first().value<SyncFileItem::Status>()), "status");
        // Longer than the 20 ms a stuck job takes to answer, so a late answer that emitted
        // `finished` once more would be noticed.
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
        // The request is cleared once the run is over, after a fatal error and an abort just as
        // after a normal end.
        QVERIFY(!p->_abortRequested);
    }

    // A run with nothing to do has a root without children and finishes with Success. The mending
    // of encrypted folders joins it only when an earlier run left a name unconfirmed; a name whose
    // folder this client no longer knows is forgotten then.
    void testEmptyRun_data()
    {
        // leftOver puts an unconfirmed delete in the journal. Encryption without one must not add
        // any job.
        QTest::addColumn<bool>("encryption");
        QTest::addColumn<bool>("leftOver");
        QTest::newRow("no encryption") << false << false;
        QTest::newRow("encryption, nothing left over") << true << false;
        QTest::newRow("encryption, a delete left unconfirmed") << true << true;
    }

    void testEmptyRun()
    {
        QFETCH(bool, encryption);
        QFETCH(bool, leftOver);
        if (encryption) {
            // The availability check below confirms that these settings are enough. Without it, a
            // row could pass because encryption was off.
            _account->setCapabilities({ { QStringLiteral("end-to-end-encryption"),
                QVariantMap { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("2.0") } } } });
            QVERIFY(_account->capabilities().clientSideEncryptionAvailable());
        }
        if (leftOver) {
            // The journal of this test has no record of the folder "enc", so the entry belongs to
            // a folder the client does not know.
            _journal->setE2eePendingDelete({ QStringLiteral("enc"), QStringLiteral("0123456789abcdef0123456789abcdef"),
                QStringLiteral("enc/gone.txt") });
        }
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        p->start({});
        // Looked at directly after start(), while the event loop has not yet run a job and the
        // tree is still as it was built.
        auto *root = PropagatorTestAccess::rootJob(*p);
        QVERIFY(root->_subJobs._jobsToDo.isEmpty());
        QVERIFY(root->_subJobs._tasksToDo.isEmpty());
        // The mending job goes to the deletion phase, so it runs behind the ordinary jobs of a
        // run.
        QCOMPARE(root->_dirDeletionJobs._jobsToDo.size(), leftOver ? 1 : 0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 3000);
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Success);
        // In the row with a left over name this shows that the entry was dropped. In the other
        // rows it must simply stay empty.
        QVERIFY(_journal->e2eePendingDeletes().isEmpty());
    }

    void testAbortBeforeStart()
    {
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        p->abort();
        // No wait before this check: with no run in progress, abort() emits `finished` before it
        // returns.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::NormalError);
    }

    // A job that never answers the abort cannot hold the run past the deadline.
    void testAbortDeadline()
    {
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        p->start({});
        PropagatorTestAccess::rootJob(*p)->appendJob(makeJob(p.get(), JobKind::StuckSilent));
        QTRY_VERIFY(!p->_activeJobList.isEmpty());
        // Started right before the abort, so it measures the wait for the silent job and not the
        // start of the run.
        QElapsedTimer timer;
        timer.start();
        p->abort();
        // Together with the next check this brackets the end of the run: at least 4.5 seconds, so
        // jobs get time to answer, and less than 8, so a silent one cannot block it.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 8000);
        QVERIFY2(timer.elapsed() >= 4500, "the deadline is not cut short");
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::NormalError);
    }

    // Item errors after an abort are softened and do not abort again.
    void testErrorAfterAbortIsSoft()
    {
        auto p = makePropagator();
        QSignalSpy completed(p.get(), &PellionPropagator::itemCompleted);
        p->start({});
        auto *job = makeJob(p.get(), JobKind::StuckAnswering);
        PropagatorTestAccess::rootJob(*p)->appendJob(job);
        // A shared pointer of its own, so the item can still be read when its job has ended.
        const SyncFileItemPtr item = job->_item;
        // In a normal run this code would hold the path back for 25. The abort must prevent that.
        item->_httpErrorCode = 500;
        item->_modtime = 1600000000;
        QTRY_VERIFY(!p->_activeJobList.isEmpty());
        p->abort();
        QTRY_COMPARE(completed.size(), 1);
        // The job itself reported NormalError. Completion softened it because the run was being
        // aborted.
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        const auto entry = _journal->errorBlacklistEntry(item->_file);
        QVERIFY(entry.isValid());
        // A record is written all the same, but with no waiting time, so the next run may try the
        // path at once.
        QCOMPARE(entry._ignoreDuration, qint64(0));
    }

    void testBlacklistLimits_data()
    {
        QTest::addColumn<QByteArray>("minText");
        QTest::addColumn<QByteArray>("maxText");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        // The defaults are 25 and 86400. The other rows show how input is corrected: the minimum
        // is at least 25 and the maximum at least the minimum.
        QTest::newRow("unset") << QByteArray() << QByteArray() << qint64(25) << qint64(86400);
        QTest::newRow("minimum below 25") << QByteArray("10") << QByteArray() << qint64(25) << qint64(86400);
        // A maximum of 10 is raised to the minimum, 25. In the next row the maximum of 50 becomes
        // 100 for the same reason.
        QTest::newRow("maximum below minimum") << QByteArray() << QByteArray("10") << qint64(25) << qint64(25);
        QTest::newRow("both") << QByteArray("100") << QByteArray("50") << qint64(100) << qint64(100);
        // Text that is no number and a negative value both fall back to the default. The negative
        // maximum is not raised to the minimum.
        QTest::newRow("not numbers") << QByteArray("abc") << QByteArray("-5") << qint64(25) << qint64(86400);
    }

    void testBlacklistLimits()
    {
        QFETCH(QByteArray, minText);
        QFETCH(QByteArray, maxText);
        const auto limits = blacklistTimeLimitsFrom(minText, maxText);
        QTEST(limits.first, "minimum");
        QTEST(limits.second, "maximum");
    }

    // Repeated failures of one path wait longer and longer.
    void testBlacklistGrowth_data()
    {
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<qint64>>("durations");
        // Each failure multiplies the wait by five: 25, 125, 625 and so on. After 78125 the next
        // step would be 390625 and is cut to the maximum, 86400.
        QTest::newRow("server error") << 500 << int(SyncFileItem::NormalError)
                                      << QList<qint64> { 25, 125, 625, 3125, 15625, 78125, 86400, 86400 };
        // Grows in the same way but has a lower ceiling: after 3125 the next step would be 15625
        // and is cut to 3600.
        QTest::newRow("forbidden") << 403 << int(SyncFileItem::NormalError)
                                   << QList<qint64> { 25, 125, 625, 3125, 3600, 3600 };
        // Goes to the maximum with the first failure, as the unsupported media type in the next
        // row does.
        QTest::newRow("too large") << 413 << int(SyncFileItem::NormalError) << QList<qint64> { 86400, 86400 };
        QTest::newRow("media type") << 415 << int(SyncFileItem::NormalError) << QList<qint64> { 86400 };
        // Soft errors do not wait at all, yet their retries are counted like the others.
        QTest::newRow("soft") << 412 << int(SyncFileItem::SoftError) << QList<qint64> { 0, 0, 0 };
    }

    void testBlacklistGrowth()
    {
        QFETCH(int, httpCode);
        QFETCH(int, status);
        QFETCH(QList<qint64>, durations);
        // Passed back in on each round, so every entry is built on the one before it, as it would
        // be over several runs.
        SyncJournalErrorBlacklistRecord record;
        for (int i = 0; i < durations.size(); ++i) {
            SyncFileItem item;
            item._file = QStringLiteral("dir/a.txt");
            item._httpErrorCode = httpCode;
            item._status = static_cast<SyncFileItem::Status>(status);
            item._errorString = QStringLiteral("failed");
            record = createBlacklistEntry(record, item);
            QCOMPARE(record._ignoreDuration, durations.at(i));
            QCOMPARE(record._retryCount, i + 1);
            QCOMPARE(record._file, item._file);
            QCOMPARE(record._errorString, item._errorString);
        }
        SyncFileItem full;
        // The HTTP code for full storage gets a category of its own, so it can be told apart from
        // other failures.
        full._httpErrorCode = 507;
        full._status = SyncFileItem::NormalError;
        QCOMPARE(
            createBlacklistEntry({}, full)._errorCategory, SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
    }

    // Through item completion: a record on the first failure, held back on the next, gone on success.
    void testBlacklistThroughCompletion()
    {
        const QString file = QStringLiteral("sub/b.txt");
        // Plays one whole run with a single scripted item. Each call has its own propagator, so
        // the journal is all that links one run to the next.
        auto runOnce = [&](SyncFileItem::Status status, bool hadEntry, int httpCode) {
            auto p = makePropagator();
            QSignalSpy finished(p.get(), &PellionPropagator::finished);
            auto item = makeItem(file, LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down);
            item->_hasBlacklistEntry = hadEntry;
            item->_httpErrorCode = httpCode;
            // The path before a move. A success must clear the records of both paths, which is
            // checked further down.
            item->_originalFile = QStringLiteral("old/b.txt");
            item->_modtime = 1600000000;
            p->start({});
            PropagatorTestAccess::rootJob(*p)->appendJob(new StatusJob(p.get(), item, status));
            // On failure the macro executes a plain `return;`, which a lambda that returns an item
            // does not allow. The inner lambda returns nothing and makes it legal.
            [&] { QTRY_COMPARE(finished.size(), 1); }();
            return item;
        };

        // The first failure keeps its own status and writes the first step of the wait, 25.
        auto item = runOnce(SyncFileItem::NormalError, false, 500);
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(_journal->errorBlacklistEntry(file)._ignoreDuration, qint64(25));

        // The same failure with the entry flag set is shown as BlacklistedError, and the wait
        // grows from 25 to 125.
        item = runOnce(SyncFileItem::NormalError, true, 500);
        QCOMPARE(item->_status, SyncFileItem::BlacklistedError);
        QCOMPARE(_journal->errorBlacklistEntry(file)._ignoreDuration, qint64(125));
        QCOMPARE(_journal->errorBlacklistEntry(file)._retryCount, 2);
        QVERIFY(_journal->errorBlacklistEntry(file).isValid());

        SyncFileItem moved;
        moved._file = QStringLiteral("old/b.txt");
        moved._httpErrorCode = 500;
        moved._status = SyncFileItem::NormalError;
        moved._modtime = 1600000000;
        // Puts a record under the old path by hand, so that the success below has something to
        // remove there.
        _journal->setErrorBlacklistEntry(createBlacklistEntry({}, moved));
        QVERIFY(_journal->errorBlacklistEntry(moved._file).isValid());

        item = runOnce(SyncFileItem::Success, true, 0);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(!_journal->errorBlacklistEntry(file).isValid());
        QVERIFY(!_journal->errorBlacklistEntry(QStringLiteral("old/b.txt")).isValid());

        // A second soft error of a path with a record counts as a normal error.
        item = runOnce(SyncFileItem::SoftError, false, 412);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        // The flag on the item is false in this run too, so the record in the journal is what
        // turns the soft error into a normal one.
        item = runOnce(SyncFileItem::SoftError, false, 412);
        QCOMPARE(item->_status, SyncFileItem::NormalError);

        // A local failure leaves no record and clears an old one.
        QVERIFY(_journal->errorBlacklistEntry(file).isValid());
        // HTTP code 0 stands for a failure without an answer from the server. It is what sets this
        // run apart from the first one, which left a record.
        item = runOnce(SyncFileItem::NormalError, false, 0);
        QVERIFY(!_journal->errorBlacklistEntry(file).isValid());
    }

    void testRestoration_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("errorEnd");
        QTest::newRow("success") << int(SyncFileItem::Success) << int(SyncFileItem::Restoration) << QString();
        // The text ends with the message StatusJob gives, "scripted", behind the restoration
        // prefix.
        QTest::newRow("failure") << int(SyncFileItem::NormalError) << int(SyncFileItem::NormalError)
                                 << QStringLiteral("; Restoration Failed: scripted");
    }

    void testRestoration()
    {
        QFETCH(int, status);
        QFETCH(QString, errorEnd);
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        auto item = makeItem(QStringLiteral("r.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down);
        // The flag changes how the result is reported: a plain success becomes Restoration, while
        // an error keeps its status and gets a longer text.
        item->_isRestoration = true;
        p->start({});
        PropagatorTestAccess::rootJob(*p)->appendJob(new StatusJob(p.get(), item, static_cast<SyncFileItem::Status>(status)));
        QTRY_COMPARE(finished.size(), 1);
        QTEST(int(item->_status), "expected");
        QVERIFY(item->_errorString.endsWith(errorEnd));
    }

    void testErrorCategory_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<ErrorCategory>("category");
        // The numbers are QNetworkReply::NetworkError values and not HTTP codes, so 403 here is a
        // server error of Qt's own list. Of these rows, 2 and 7 alone count as network errors.
        QTest::newRow("none") << 0 << ErrorCategory::NoError;
        QTest::newRow("refused") << 1 << ErrorCategory::GenericError;
        QTest::newRow("closed") << 2 << ErrorCategory::NetworkError;
        QTest::newRow("temporary") << 7 << ErrorCategory::NetworkError;
        QTest::newRow("insecure redirect") << 11 << ErrorCategory::GenericError;
        QTest::newRow("unknown network") << 99 << ErrorCategory::GenericError;
        QTest::newRow("proxy") << 105 << ErrorCategory::GenericError;
        QTest::newRow("content") << 207 << ErrorCategory::GenericError;
        QTest::newRow("protocol") << 302 << ErrorCategory::GenericError;
        QTest::newRow("server") << 403 << ErrorCategory::GenericError;
        QTest::newRow("unknown server") << 499 << ErrorCategory::GenericError;
        // Qt names no error 12, and a value that fits no group gives NoError.
        QTest::newRow("other") << 12 << ErrorCategory::NoError;
    }

    void testErrorCategory()
    {
        QFETCH(int, error);
        QTEST(
            PropagatorTestAccess::errorCategoryFromNetworkError(static_cast<QNetworkReply::NetworkError>(error)), "category");
    }

    void testConflict_data()
    {
        QTest::addColumn<bool>("uploadConflicts");
        QTest::newRow("uploaded") << true;
        QTest::newRow("local only") << false;
    }

    void testConflict()
    {
        QFETCH(bool, uploadConflicts);
        _account->setCapabilities({ { QStringLiteral("uploadConflictFiles"), uploadConflicts } });
        _account->setDavDisplayName(QStringLiteral("Ann"));
        // The copy's name is made from the file's modification time. A fixed time lets the test
        // work out the name.
        const qint64 mtime = 1700000000;
        writeFile(QStringLiteral("docs/a.txt"), "local edit", mtime);

        // The last synced state. The conflict record must take the base ETag and file id from
        // here, as the item does not carry them.
        SyncJournalFileRecord base;
        base._path = "docs/a.txt";
        base._etag = "etag-1";
        base._fileId = "0001";
        base._type = LowSyncEnums::ItemTypeFile;
        base._modtime = 1600000000;
        QVERIFY(_journal->setFileRecord(base));

        auto p = makePropagator();
        QSignalSpy newItems(p.get(), &PellionPropagator::newItem);
        QSignalSpy touched(p.get(), &PellionPropagator::touchedFile);
        auto item
            = makeItem(QStringLiteral("docs/a.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT, SyncFileItem::None);
        item->_originalFile = item->_file;
        // Differs from the file's time on disk, 1700000000, so the checks can tell the base
        // version from the local edit.
        item->_previousModtime = 1600000000;
        item->_previousSize = 10;
        // Receives the upload of the copy as a task, if there is one. It is not started, so the
        // test can inspect the queue.
        PropagatorCompositeJob composite(p.get());
        QString error;
        QVERIFY(p->createConflict(item, &composite, &error));

        // The user's name is part of the file name just when conflict files are uploaded, where
        // others get to see them.
        const QString expected = Utility::makeConflictFileName(
            item->_file, QDateTime::fromSecsSinceEpoch(mtime), uploadConflicts ? QStringLiteral("Ann") : QString());
        QCOMPARE(expected.contains(QLatin1String("Ann")), uploadConflicts);
        QVERIFY(expected.startsWith(QLatin1String("docs/a (conflicted copy ")));
        // The local file was moved and not copied: its path is free for the version from the
        // server.
        QVERIFY(!QFile::exists(p->fullLocalPath(item->_file)));
        QFile copy(p->fullLocalPath(expected));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("local edit"));
        // One move touches two paths, so two signals are expected.
        QCOMPARE(touched.size(), 2);

        // The record is stored under the name of the copy and leads back to the path and version
        // it came from.
        const ConflictRecord record = _journal->conflictRecord(expected.toUtf8());
        QVERIFY(record.isValid());
        QCOMPARE(record.baseEtag, QByteArray("etag-1"));
        QCOMPARE(record.baseFileId, QByteArray("0001"));
        QCOMPARE(record.baseModtime, qint64(1600000000));
        QCOMPARE(record.basePath, QByteArray("docs/a.txt"));
        // Set in both rows, so the follow-up run does not depend on whether the copy is uploaded.
        QVERIFY(p->_anotherSyncNeeded);

        QCOMPARE(newItems.size(), uploadConflicts ? 1 : 0);
        QCOMPARE(composite._tasksToDo.size(), uploadConflicts ? 1 : 0);
        if (uploadConflicts) {
            // The queued item is a new upload of the copy. Its time is that of the local edit and
            // its size the 10 bytes of "local edit".
            const SyncFileItemPtr upload = composite._tasksToDo.first();
            QCOMPARE(upload->_file, expected);
            QCOMPARE(upload->_direction, SyncFileItem::Up);
            QCOMPARE(upload->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_NEW));
            QCOMPARE(upload->_modtime, mtime);
            QCOMPARE(upload->_size, qint64(10));
        }
    }

    // A folder in the way is moved aside and recorded, but never queued for upload as a file.
    void testConflictOfFolder()
    {
        _account->setCapabilities({ { QStringLiteral("uploadConflictFiles"), true } });
        writeFile(QStringLiteral("box/inner.txt"), "kept");
        // Set after the inner file is written, because adding a file changes the folder's time and
        // so the name of the copy.
        QVERIFY(FileSystem::setModTime(_dir->path() + QStringLiteral("/box"), 1700000000));
        auto p = makePropagator();
        QSignalSpy newItems(p.get(), &PellionPropagator::newItem);
        // A file item, while the path is taken by a local folder.
        auto item = makeItem(QStringLiteral("box"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down);
        PropagatorCompositeJob composite(p.get());
        QVERIFY(p->createConflict(item, &composite));
        // Uploading of conflict files is switched on, so the account's display name belongs in the
        // expected name.
        const QString copy = Utility::makeConflictFileName(
            QStringLiteral("box"), QDateTime::fromSecsSinceEpoch(1700000000), _account->davDisplayName());
        QVERIFY(QFile::exists(p->fullLocalPath(copy + QStringLiteral("/inner.txt"))));
        QVERIFY(_journal->conflictRecord(copy.toUtf8()).isValid());
        // Empty although the capability is on. This is the difference from a conflict between two
        // files.
        QVERIFY(composite._tasksToDo.isEmpty());
        QVERIFY(newItems.isEmpty());
    }

    // A second conflict of the same time (the folder came back and was replaced again) keeps the
    // first copy and gets a name of its own.
    void testConflictNameTaken()
    {
        const qint64 mtime = 1700000000;
        // No user in the name: init() cleared the capabilities, so conflict files stay local here.
        const QString taken
            = Utility::makeConflictFileName(QStringLiteral("a.txt"), QDateTime::fromSecsSinceEpoch(mtime), QString());
        writeFile(taken, "first conflict");
        writeFile(QStringLiteral("a.txt"), "second conflict", mtime);
        auto p = makePropagator();
        auto item = makeItem(QStringLiteral("a.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT, SyncFileItem::None);
        QString error;
        // Without a composite to take an upload, a null pointer is accepted.
        QVERIFY2(p->createConflict(item, nullptr, &error), qPrintable(error));

        QCOMPARE(readFile(taken), QByteArray("first conflict"));
        // The taken name is avoided by counting the time up: the copy is named as if it had been
        // changed one second later.
        const QString next = Utility::makeConflictFileName(
            QStringLiteral("a.txt"), QDateTime::fromSecsSinceEpoch(mtime + 1), QString());
        QCOMPARE(readFile(next), QByteArray("second conflict"));
        QVERIFY(_journal->conflictRecord(next.toUtf8()).isValid());
        QVERIFY(!QFile::exists(p->fullLocalPath(QStringLiteral("a.txt"))));
    }

    void testConflictFailures()
    {
        auto p = makePropagator();
        auto item
            = makeItem(QStringLiteral("missing.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT, SyncFileItem::None);
        QString error;
        QVERIFY(!p->createConflict(item, nullptr, &error));
        QVERIFY(error.startsWith(QLatin1String("Impossible to get modification time for file in conflict")));
        // A conflict that could not be handled asks for no further run.
        QVERIFY(!p->_anotherSyncNeeded);

        // Every name the copy could take is taken already: nothing is moved or recorded.
        const qint64 mtime = 1700000000;
        writeFile(QStringLiteral("b.txt"), "mine", mtime);
        QString taken;
        // Occupies 101 names, from the file's own time to 100 seconds later. The search for a free
        // name has to give up within that range, or the call below would succeed.
        for (int second = 0; second <= 100; ++second) {
            taken = Utility::makeConflictFileName(
                QStringLiteral("b.txt"), QDateTime::fromSecsSinceEpoch(mtime + second), {});
            writeFile(taken, "older copy");
        }
        item = makeItem(QStringLiteral("b.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT, SyncFileItem::None);
        QVERIFY(!p->createConflict(item, nullptr, &error));
        QVERIFY(!error.isEmpty());
        // The local file must still be in its place with its content: a failed conflict may not
        // lose the user's version.
        QCOMPARE(readFile(QStringLiteral("b.txt")), QByteArray("mine"));
        // taken is the last name of the loop, 100 seconds ahead. Its old content shows that it was
        // not overwritten.
        QCOMPARE(readFile(taken), QByteArray("older copy"));
        QVERIFY(!_journal->conflictRecord(taken.toUtf8()).isValid());
        QVERIFY(!p->_anotherSyncNeeded);
    }

    void testCaseClashConflict()
    {
        const qint64 mtime = 1700000000;
        writeFile(QStringLiteral("Notes.md"), "local", mtime);
        // Plays the finished download that could not be given its final name.
        writeFile(QStringLiteral(".notes.md.~tmp"), "downloaded");
        auto p = makePropagator();
        auto item = makeItem(QStringLiteral("Notes.md"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down);
        item->_renameTarget = QStringLiteral("Notes.md");
        // Returns an error text, or nothing on success, so an empty result is the good case.
        const auto error = p->createCaseClashConflict(item, p->fullLocalPath(QStringLiteral(".notes.md.~tmp")));
        QVERIFY2(!error, error ? qPrintable(*error) : "");
        // The time in the name is that of the existing local file, as the downloaded one was just
        // written and has the current time.
        const QString expected
            = Utility::makeCaseClashConflictFileName(QStringLiteral("Notes.md"), QDateTime::fromSecsSinceEpoch(mtime));
        QFile copy(p->fullLocalPath(expected));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("downloaded"));
        // The reverse of an ordinary conflict: the local file keeps its name and the download is
        // moved to the conflict name.
        QVERIFY(QFile::exists(p->fullLocalPath(QStringLiteral("Notes.md"))));
        const ConflictRecord record = _journal->caseConflictRecordByPath(expected);
        QVERIFY(record.isValid());
        QCOMPARE(record.basePath, QByteArray("Notes.md"));
        QVERIFY(p->_anotherSyncNeeded);
    }

    void testCaseClashAccessibility()
    {
        // Needs a file system where names that differ in case are two files. Otherwise the second
        // write would replace the first.
        writeFile(QStringLiteral("x/Read.me"), "1");
        writeFile(QStringLiteral("x/read.me"), "2");
        writeFile(QStringLiteral("x/other"), "3");
        auto p = makePropagator();
        QVERIFY(p->hasCaseClashAccessibilityProblem(QStringLiteral("x/read.me")));
        QVERIFY(!p->hasCaseClashAccessibilityProblem(QStringLiteral("x/other")));
        // A file that does not exist is no problem either.
        QVERIFY(!p->hasCaseClashAccessibilityProblem(QStringLiteral("x/none")));
    }

    // The check keeps a folder's names between files: a name that comes, goes or is renamed into
    // a clash afterwards must still count, also in a folder that last changed long ago.
    void testCaseClashAccessibilityFollowsTheFolder()
    {
        writeFile(QStringLiteral("y/other"), "1");
        writeFile(QStringLiteral("y/spare"), "2");
        const QString folder = _dir->path() + QStringLiteral("/y");
        // An hour back, so that a check which takes an old folder time as proof of unchanged names
        // would be caught.
        const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 3600;
        QVERIFY(FileSystem::setModTime(folder, longAgo));
        auto p = makePropagator();
        // The first call reads the folder. The calls after it show whether the names it kept are
        // renewed.
        QVERIFY(!p->hasCaseClashAccessibilityProblem(QStringLiteral("y/other")));

        writeFile(QStringLiteral("y/OTHER"), "3");
        QVERIFY(p->hasCaseClashAccessibilityProblem(QStringLiteral("y/other")));

        QVERIFY(QFile::remove(_dir->path() + QStringLiteral("/y/OTHER")));
        // Puts the folder back to the time it had at the first check, so the removal has to be
        // noticed although the folder looks old again.
        QVERIFY(FileSystem::setModTime(folder, longAgo));
        QVERIFY(!p->hasCaseClashAccessibilityProblem(QStringLiteral("y/other")));

        // A rename inside the folder adds no file, yet it creates the clash. Both spellings must
        // then be reported.
        QVERIFY(QFile::rename(_dir->path() + QStringLiteral("/y/spare"), _dir->path() + QStringLiteral("/y/Other")));
        QVERIFY(p->hasCaseClashAccessibilityProblem(QStringLiteral("y/other")));
        QVERIFY(p->hasCaseClashAccessibilityProblem(QStringLiteral("y/Other")));
    }

    void testFreeSpaceLimits_data()
    {
        QTest::addColumn<QByteArray>("freeText");
        QTest::addColumn<QByteArray>("criticalText");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<qint64>("critical");
        QTest::newRow("defaults") << QByteArray() << QByteArray() << qint64(1000000000) << qint64(512000000);
        // The critical limit can be no higher than the free space limit, so 5000 is lowered to
        // 100.
        QTest::newRow("critical above free") << QByteArray("100") << QByteArray("5000") << qint64(100) << qint64(100);
        // A negative critical limit becomes 0 and does not fall back to the default, unlike text
        // that is no number.
        QTest::newRow("negative critical") << QByteArray() << QByteArray("-4") << qint64(1000000000) << qint64(0);
        // "1e3" is not read as 1000. Whole numbers without an exponent are expected.
        QTest::newRow("not numbers") << QByteArray("lots") << QByteArray("1e3") << qint64(1000000000)
                                     << qint64(512000000);
    }

    void testFreeSpaceLimits()
    {
        QFETCH(QByteArray, freeText);
        QFETCH(QByteArray, criticalText);
        const auto limits = freeSpaceLimitsFrom(freeText, criticalText);
        QTEST(limits.first, "free");
        QTEST(limits.second, "critical");
        QCOMPARE(freeSpaceLimit(), qint64(1000000000));
        QCOMPARE(criticalFreeSpaceLimit(), qint64(512000000));
    }

    void testDiskSpaceCheck_data()
    {
        QTest::addColumn<qint64>("freeBytes");
        QTest::addColumn<qint64>("committed");
        QTest::addColumn<PellionPropagator::DiskSpaceResult>("result");
        QTest::newRow("plenty") << qint64(5000000000) << qint64(0) << PellionPropagator::SpaceOk;
        // A negative amount means that the free space could not be found out. Downloads are
        // allowed then.
        QTest::newRow("unknown") << qint64(-1) << qint64(0) << PellionPropagator::SpaceOk;
        QTest::newRow("low") << qint64(900000000) << qint64(0) << PellionPropagator::SpaceLow;
        QTest::newRow("critical") << qint64(400000000) << qint64(0) << PellionPropagator::SpaceCritical;
        // Claimed bytes count as used: 1100000000 less 200000000 leaves 900000000, below the
        // reserve of 1000000000. In the next row 1050000000 remain and are enough.
        QTest::newRow("running download eats the reserve")
            << qint64(1100000000) << qint64(200000000) << PellionPropagator::SpaceLow;
        QTest::newRow("running download fits") << qint64(1100000000) << qint64(50000000) << PellionPropagator::SpaceOk;
    }

    void testDiskSpaceCheck()
    {
        QFETCH(qint64, freeBytes);
        QFETCH(qint64, committed);
        auto p = makePropagator();
        QString askedFor;
        // Records the path it is asked about, so the test can check that the space of the sync
        // folder is measured and not that of some other disk.
        PropagatorTestAccess::setFreeSpaceFunction(*p, [&](const QString &path) {
            askedFor = path;
            return freeBytes;
        });
        p->start({});
        auto item = makeItem(QStringLiteral("big.bin"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down);
        PropagatorTestAccess::rootJob(*p)->appendJob(new WritingJob(p.get(), item, committed));
        // The claim is made when the job starts, so the check has to wait until it is running.
        QTRY_VERIFY(!p->_activeJobList.isEmpty());
        // The root reports the sum of its jobs, here that of the single writer.
        QCOMPARE(PropagatorTestAccess::rootJob(*p)->committedDiskSpace(), committed);
        QTEST(p->diskSpaceCheck(), "result");
        QCOMPARE(askedFor, p->localPath());
        // The job does not end by itself, so the run is stopped before the propagator goes away.
        p->abort();
    }

    void testRemotePathInJournal_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("inJournal");
        // Journal paths are relative to the synced remote folder, so its prefix is removed. The
        // next row gives the folder without a slash and expects the same result.
        QTest::newRow("sub folder") << "/remote/"
                                    << "/remote/dir/a.txt"
                                    << "dir/a.txt";
        QTest::newRow("sub folder without slash") << "/remote"
                                                  << "/remote/dir/a.txt"
                                                  << "dir/a.txt";
        QTest::newRow("root") << "/"
                              << "/a.txt"
                              << "a.txt";
    }

    void testRemotePathInJournal()
    {
        QFETCH(QString, remote);
        QFETCH(QString, full);
        auto p = makePropagator(remote);
        // Both paths end in a slash, however they were given, so that file names can be appended
        // directly.
        QVERIFY(p->remotePath().endsWith(QLatin1Char('/')));
        QVERIFY(p->localPath().endsWith(QLatin1Char('/')));
        QTEST(p->fulllRemotePathToPathInSyncJournalDb(full), "inJournal");
    }

    // Which job each item gets.
    void testCreateJob_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<SyncFileItem::Direction>("direction");
        QTest::addColumn<bool>("directory");
        // An empty class name means that createJob() gives no job for the item.
        QTest::addColumn<QByteArray>("jobClass");
        using L = LowSyncEnums::SyncInstructions;
        const auto up = SyncFileItem::Up;
        const auto down = SyncFileItem::Down;
        QTest::newRow("none") << int(L::LOWSYNC_INSTRUCTION_NONE) << down << false << QByteArray();
        QTest::newRow("update metadata") << int(L::LOWSYNC_INSTRUCTION_UPDATE_METADATA) << down << true << QByteArray();
        QTest::newRow("case clash") << int(L::LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT) << down << false << QByteArray();
        QTest::newRow("ignore") << int(L::LOWSYNC_INSTRUCTION_IGNORE) << down << false
                                << QByteArray("TLN::PropagateIgnoreJob");
        QTest::newRow("error") << int(L::LOWSYNC_INSTRUCTION_ERROR) << up << true
                               << QByteArray("TLN::PropagateIgnoreJob");
        QTest::newRow("vfs metadata") << int(L::LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA) << down << false
                                      << QByteArray("TLN::PropagateVfsUpdateMetadataJob");
        QTest::newRow("local remove") << int(L::LOWSYNC_INSTRUCTION_REMOVE) << down << false
                                      << QByteArray("TLN::PropagateLocalRemove");
        QTest::newRow("remote delete") << int(L::LOWSYNC_INSTRUCTION_REMOVE) << up << true
                                       << QByteArray("TLN::PropagateRemoteDelete");
        QTest::newRow("remote move") << int(L::LOWSYNC_INSTRUCTION_RENAME) << up << false
                                     << QByteArray("TLN::PropagateRemoteMove");
        QTest::newRow("local rename") << int(L::LOWSYNC_INSTRUCTION_RENAME) << down << true
                                      << QByteArray("TLN::PropagateLocalRename");
        QTest::newRow("remote mkdir") << int(L::LOWSYNC_INSTRUCTION_NEW) << up << true
                                      << QByteArray("TLN::PropagateRemoteMkdir");
        QTest::newRow("local mkdir") << int(L::LOWSYNC_INSTRUCTION_TYPE_CHANGE) << down << true
                                     << QByteArray("TLN::PropagateLocalMkdir");
        // A conflict has no direction. For a folder it is settled by making the folder locally,
        // for a file by downloading it.
        QTest::newRow("conflict folder") << int(L::LOWSYNC_INSTRUCTION_CONFLICT) << SyncFileItem::None << true
                                         << QByteArray("TLN::PropagateLocalMkdir");
        QTest::newRow("download") << int(L::LOWSYNC_INSTRUCTION_CONFLICT) << SyncFileItem::None << false
                                  << QByteArray("TLN::PropagateDownloadFile");
        // Folder items get a mkdir job for NEW, TYPE_CHANGE and CONFLICT here. SYNC is not among
        // them and ends up with a download job.
        QTest::newRow("directory sync") << int(L::LOWSYNC_INSTRUCTION_SYNC) << down << true
                                        << QByteArray("TLN::PropagateDownloadFile");
        QTest::newRow("upload") << int(L::LOWSYNC_INSTRUCTION_SYNC) << up << false
                                << QByteArray("TLN::PropagateUploadFileV1");
    }

    void testCreateJob()
    {
        QFETCH(int, instruction);
        QFETCH(SyncFileItem::Direction, direction);
        QFETCH(bool, directory);
        QFETCH(QByteArray, jobClass);
        auto p = makePropagator();
        // The test owns the job. It is declared after the propagator it refers to and therefore
        // destroyed before it.
        std::unique_ptr<PropagateItemJob> job(p->createJob(makeItem(QStringLiteral("a"), instruction, direction,
            directory ? LowSyncEnums::ItemTypeDirectory : LowSyncEnums::ItemTypeFile)));
        // Compares the exact class with its namespace, so a subclass would not pass for its base.
        QCOMPARE(job ? QByteArray(job->metaObject()->className()) : QByteArray(), jobClass);
    }

    // Large uploads go in chunks when the server takes the newer chunking.
    void testCreateUploadJob_data()
    {
        QTest::addColumn<bool>("chunking");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("jobClass");
        // Taken from the default options, which makePropagator() leaves unchanged, so the rows
        // stay at the border if the default moves.
        const qint64 chunk = SyncOptions()._initialChunkSize;
        // A file of exactly one chunk still goes up in a single request. One byte more switches to
        // chunks.
        QTest::newRow("small") << true << chunk << QByteArray("TLN::PropagateUploadFileV1");
        QTest::newRow("large") << true << chunk + 1 << QByteArray("TLN::PropagateUploadFileNG");
        QTest::newRow("large, no chunking") << false << chunk + 1 << QByteArray("TLN::PropagateUploadFileV1");
    }

    void testCreateUploadJob()
    {
        QFETCH(bool, chunking);
        QFETCH(qint64, size);
        // An empty version string counts as no chunking. The check below confirms this before the
        // job's class is judged.
        _account->setCapabilities(
            { { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), chunking ? "1.0" : "" } } } });
        QCOMPARE(_account->capabilities().chunkingNg(), chunking);
        auto p = makePropagator();
        auto item = makeItem(QStringLiteral("big.bin"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
        item->_size = size;
        std::unique_ptr<PropagateItemJob> job(p->createJob(item));
        QVERIFY(job);
        QTEST(QByteArray(job->metaObject()->className()), "jobClass");
    }

    // What the items that need no transfer end with.
    void testIgnoreJob_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected");
        // Without a status of its own the item gets one that follows from its instruction,
        // FileIgnored or NormalError. A status set earlier is kept, as the last row shows.
        QTest::newRow("ignored") << int(LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE) << int(SyncFileItem::NoStatus)
                                 << int(SyncFileItem::FileIgnored);
        QTest::newRow("error") << int(LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR) << int(SyncFileItem::NoStatus)
                               << int(SyncFileItem::NormalError);
        QTest::newRow("kept status") << int(LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE)
                                     << int(SyncFileItem::FileNameInvalid) << int(SyncFileItem::FileNameInvalid);
    }

    void testIgnoreJob()
    {
        QFETCH(int, instruction);
        QFETCH(int, status);
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        auto item = makeItem(QStringLiteral("i.txt"), instruction, SyncFileItem::Down);
        item->_status = static_cast<SyncFileItem::Status>(status);
        p->start({ item });
        QTRY_COMPARE(finished.size(), 1);
        QTEST(int(item->_status), "expected");
    }

    // Where the items of a run land in the job tree.
    void testTreeRemovedDirectory()
    {
        // A removed folder should become a single deletion job in the second phase, and not one
        // job for each item below it.
        auto p = makePropagator();
        const auto dir = LowSyncEnums::ItemTypeDirectory;
        const int remove = LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE;
        auto parent
            = makeItem(QStringLiteral("p"), LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA, SyncFileItem::Down, dir);
        auto gone = makeItem(QStringLiteral("p/gone"), remove, SyncFileItem::Down, dir);
        SyncFileItemVector items { parent, gone, makeItem(QStringLiteral("p/gone/a"), remove, SyncFileItem::Down),
            makeItem(QStringLiteral("p/gone/b"), remove, SyncFileItem::Down, dir),
            makeItem(QStringLiteral("p/gone/b/c"), remove, SyncFileItem::Down),
            makeItem(QStringLiteral("p/gone/ign"), LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::Down),
            makeItem(QStringLiteral("q.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::Down) };
        p->start(std::move(items));
        // start() has built the tree but run nothing yet. Folders stand in _jobsToDo as ready
        // jobs, while single files wait in _tasksToDo as plain items.
        auto *root = PropagatorTestAccess::rootJob(*p);
        QCOMPARE(root->_dirDeletionJobs._jobsToDo.size(), 1);
        auto *deletion = qobject_cast<PropagateDirectory *>(root->_dirDeletionJobs._jobsToDo.first());
        QVERIFY(deletion);
        QCOMPARE(deletion->_item, gone);
        QCOMPARE(gone->_affectedItems, 4);
        // The parent finishes before the deletion phase. Its new metadata is not written, so a
        // deletion that fails can be found again.
        QCOMPARE(parent->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_NONE));
        QCOMPARE(root->_subJobs._jobsToDo.size(), 1); // p
        QCOMPARE(root->_subJobs._tasksToDo.size(), 1); // q.txt
    }

    // A file moved out of a folder that the same run moves on the server waits for that folder's
    // MOVE (or makes it wait): run side by side, the server takes one of them second and finds its
    // source gone.
    void testMoveOutOfAMovedFolderIsNotRacing()
    {
        auto p = makePropagator();
        const int rename = LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME;
        // Lies below "h", which is moved to "H" in the same run, so its source path depends on
        // which of the two moves comes first.
        auto movedOut = makeItem(QStringLiteral("h/F/A.txt"), rename, SyncFileItem::Up);
        movedOut->_renameTarget = QStringLiteral("G/d");
        auto folder = makeItem(QStringLiteral("h"), rename, SyncFileItem::Up, LowSyncEnums::ItemTypeDirectory);
        folder->_renameTarget = QStringLiteral("H");
        // "hx" begins with the same letter but is not inside "h". It shows that whole folder names
        // are compared and not just the first characters.
        auto unrelated = makeItem(QStringLiteral("hx/b"), rename, SyncFileItem::Up);
        unrelated->_renameTarget = QStringLiteral("G/e");
        // Any other file's move holds nothing back, an encrypted one's neither.
        auto encrypted = makeItem(QStringLiteral("hy/c"), rename, SyncFileItem::Up);
        encrypted->_renameTarget = QStringLiteral("G/f");
        encrypted->_e2eEncryptionStatus = SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV2_0;
        // Lets the propagator see all items of the run. The jobs made below need that to know
        // which folders are moving.
        p->start({ movedOut, folder, unrelated, encrypted });

        std::unique_ptr<PropagateItemJob> movedOutJob(p->createJob(movedOut));
        std::unique_ptr<PropagateItemJob> unrelatedJob(p->createJob(unrelated));
        std::unique_ptr<PropagateItemJob> encryptedJob(p->createJob(encrypted));
        QVERIFY(movedOutJob && unrelatedJob && encryptedJob);
        // Waiting for the jobs before it, and holding back those after it, keeps the two related
        // moves in order.
        QCOMPARE(movedOutJob->parallelism(), PropagatorJob::WaitForFinished);
        QCOMPARE(unrelatedJob->parallelism(), PropagatorJob::FullParallelism);
        QCOMPARE(encryptedJob->parallelism(), PropagatorJob::FullParallelism);
    }

    void testTreeConflictDirectoryAndTypeChanges()
    {
        auto p = makePropagator();
        const int conflict = LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT;
        const int typeChange = LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE;
        auto inside = makeItem(QStringLiteral("c/x"), LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down);
        auto after = makeItem(QStringLiteral("d"), LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down);
        auto t1 = makeItem(QStringLiteral("t1"), typeChange, SyncFileItem::Down);
        auto t2 = makeItem(QStringLiteral("t2"), typeChange, SyncFileItem::Down);
        p->start({ makeItem(QStringLiteral("c"), conflict, SyncFileItem::None), inside, after, t1, t2 });
        auto *root = PropagatorTestAccess::rootJob(*p);
        // "c" is a file now, so there is no folder left to sync "c/x" into. The item is switched
        // off and gets no task.
        QCOMPARE(inside->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_NONE));
        QCOMPARE(root->_subJobs._tasksToDo.size(), 2); // c and d
        QCOMPARE(root->_subJobs._tasksToDo.last(), after);
        // A file that replaces a folder is fetched in the deletion phase, after the ordinary jobs.
        QCOMPARE(root->_dirDeletionJobs._jobsToDo.size(), 2);
        // Later items are put in front, so the deletion phase works through them in reverse order.
        QCOMPARE(static_cast<PropagateItemJob *>(root->_dirDeletionJobs._jobsToDo.first())->_item, t2);
    }

    // An encrypted folder whose metadata is migrated gets its migration job and has its record
    // written after it, whichever format it goes to.
    void testTreeMetadataMigration_data()
    {
        QTest::addColumn<int>("capability");
        QTest::newRow("to 1.2") << int(SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV1_2);
        QTest::newRow("to 2.0") << int(SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV2_0);
    }

    void testTreeMetadataMigration()
    {
        QFETCH(int, capability);
        auto p = makePropagator();
        auto folder = makeItem(QStringLiteral("enc"), LowSyncEnums::LOWSYNC_INSTRUCTION_NONE, SyncFileItem::None,
            LowSyncEnums::ItemTypeDirectory);
        // The folder starts out in the 1.2 format, so the first row stays within one format and
        // the second changes it.
        folder->_e2eEncryptionStatus = SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV1_2;
        folder->_e2eEncryptionServerCapability = SyncFileItem::ItemEncryptionStatus(capability);
        folder->_isEncryptedMetadataNeedUpdate = true;
        p->start({ folder });
        // The instruction was NONE. It is raised so that the folder's record is written when its
        // jobs are done.
        QCOMPARE(folder->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA));
        // value(0) gives a null pointer for an empty list, so a missing folder job fails the next
        // check and does not crash the test.
        auto *directory = qobject_cast<PropagateDirectory *>(PropagatorTestAccess::rootJob(*p)->_subJobs._jobsToDo.value(0));
        QVERIFY(directory);
        QCOMPARE(directory->_subJobs._jobsToDo.size(), 1);
    }

    // A file replacing a folder comes down in the deletion phase, after its parents finished: their
    // new ETags are not written, so that the file is found again should its download fail.
    void testTreeTypeChangeKeepsParentEtags()
    {
        auto p = makePropagator();
        const auto dir = LowSyncEnums::ItemTypeDirectory;
        const int metadata = LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        // Both folders above the replaced file have new metadata to write. The sibling has too,
        // but nothing below it changes type.
        auto outer = makeItem(QStringLiteral("p"), metadata, SyncFileItem::Down, dir);
        auto inner = makeItem(QStringLiteral("p/q"), metadata, SyncFileItem::Down, dir);
        auto sibling = makeItem(QStringLiteral("s"), metadata, SyncFileItem::Down, dir);
        auto retyped
            = makeItem(QStringLiteral("p/q/t"), LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Down);
        p->start({ outer, inner, retyped, sibling });
        QCOMPARE(PropagatorTestAccess::rootJob(*p)->_dirDeletionJobs._jobsToDo.size(), 1);
        // The loss of the metadata update reaches all the folders above the file, not just the
        // nearest one.
        QCOMPARE(outer->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_NONE));
        QCOMPARE(inner->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_NONE));
        // Nothing is held back where it is not needed: the sibling still gets its new ETag
        // written.
        QCOMPARE(sibling->_instruction, metadata);
    }

    // Below a folder that is created here, the folder's own record keeps the marker ETag its
    // creation wrote: a failed download of the file is found again by the next run.
    void testTreeTypeChangeBelowNewFolderKeepsMarkerEtag()
    {
        auto p = makePropagator();
        auto created = makeItem(QStringLiteral("g"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down,
            LowSyncEnums::ItemTypeDirectory);
        auto retyped
            = makeItem(QStringLiteral("g/t"), LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Down);
        p->start({ created, retyped });
        QCOMPARE(PropagatorTestAccess::rootJob(*p)->_subJobs._jobsToDo.size(), 1);
        const auto *job = qobject_cast<PropagateDirectory *>(PropagatorTestAccess::rootJob(*p)->_subJobs._jobsToDo.first());
        QVERIFY(job);
        // The folder cannot simply be set to NONE, as it still has to be created. The job carries
        // a mark for its record in that case.
        QVERIFY(PropagatorTestAccess::keepsMarkerEtag(*job));
        QCOMPARE(created->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_NEW));
    }

    void testTreeFilePatternAndRevivedParents()
    {
        auto p = makePropagator();
        SyncOptions options;
        // Anchored at both ends, so it matches the path of a single file and not "x/w.txt".
        options.setPathPattern(QStringLiteral("^x/y/z\\.txt$"));
        p->setSyncOptions(options);
        const auto dir = LowSyncEnums::ItemTypeDirectory;
        // The server removed "x", while "x/y" below it is new here and has to go up. The two
        // wishes contradict each other.
        auto x = makeItem(QStringLiteral("x"), LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Down, dir);
        auto y = makeItem(QStringLiteral("x/y"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up, dir);
        auto z = makeItem(QStringLiteral("x/y/z.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
        auto other = makeItem(QStringLiteral("x/w.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up);
        p->start({ x, other, y, z });
        // The folder that the server removed is created again for the new local folder below it.
        QCOMPARE(x->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_NEW));
        QCOMPARE(x->_direction, SyncFileItem::Up);
        auto *root = PropagatorTestAccess::rootJob(*p);
        // The removal was turned into a creation, so no deletion job may be left that would take
        // the local folder away.
        QVERIFY(root->_dirDeletionJobs._jobsToDo.isEmpty());
        QCOMPARE(root->_subJobs._jobsToDo.size(), 1);
        auto *xJob = qobject_cast<PropagateDirectory *>(root->_subJobs._jobsToDo.first());
        QVERIFY(xJob);
        // The folder "x/y" does not match the pattern and is still in the tree: the pattern
        // filters files, and folders are kept for what lies below them.
        QCOMPARE(xJob->_subJobs._jobsToDo.size(), 1);
        auto *yJob = qobject_cast<PropagateDirectory *>(xJob->_subJobs._jobsToDo.first());
        QVERIFY(yJob);
        QVERIFY(xJob->_subJobs._tasksToDo.isEmpty()); // x/w.txt is filtered out
        QCOMPARE(yJob->_subJobs._tasksToDo, SyncFileItemVector { z });
    }

    // A failed directory job keeps its contents from being propagated; the rest goes on.
    void testFailedDirectoryStopsChildren()
    {
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        QSignalSpy completed(p.get(), &PellionPropagator::itemCompleted);
        const auto dir = LowSyncEnums::ItemTypeDirectory;
        // An item with the ERROR instruction ends with NormalError as soon as it runs, which makes
        // the folder's own job fail.
        auto broken
            = makeItem(QStringLiteral("broken"), LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR, SyncFileItem::Down, dir);
        auto child = makeItem(QStringLiteral("broken/a"), LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::Down);
        auto sibling = makeItem(QStringLiteral("ok"), LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::Down);
        p->start({ broken, child, sibling });
        QTRY_COMPARE(finished.size(), 1);
        // The sibling that comes later is ignored without an error and does not hide the failure
        // from the outcome.
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::NormalError);
        QCOMPARE(broken->_status, SyncFileItem::NormalError);
        // Still without a status: the child was not even started.
        QCOMPARE(child->_status, SyncFileItem::NoStatus);
        QCOMPARE(sibling->_status, SyncFileItem::FileIgnored);
        // The failed folder and the sibling. The child is not reported as completed.
        QCOMPARE(completed.size(), 2);
    }

    // What a finished directory writes: time, permissions and its journal record.
    void testDirectoryCompletion_data()
    {
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("writable");
        // The folder stays writable if the permissions allow adding something: both C and K here,
        // while C alone is enough in the last row. "RDNV" has neither.
        QTest::newRow("created") << qint64(1600000000) << "RDNVCK" << int(SyncFileItem::Success) << true;
        // A time of 0 is refused and makes the folder end with an error, but its record is still
        // written.
        QTest::newRow("no time") << qint64(0) << "RDNVCK" << int(SyncFileItem::NormalError) << true;
        QTest::newRow("read-only share") << qint64(1600000000) << "RDNV" << int(SyncFileItem::Success) << false;
        QTest::newRow("may add files") << qint64(1600000000) << "C" << int(SyncFileItem::Success) << true;
    }

    void testDirectoryCompletion()
    {
        QFETCH(qint64, modtime);
        QFETCH(QString, permissions);
        // The folder exists already, as it would after its own mkdir job.
        QVERIFY(QDir(_dir->path()).mkpath(QStringLiteral("made/sub")));
        const QString path = _dir->path() + QStringLiteral("/made");
        const qint64 before = FileSystem::getModTime(path);
        auto p = makePropagator();
        auto item = makeItem(QStringLiteral("made"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down,
            LowSyncEnums::ItemTypeDirectory);
        item->_modtime = modtime;
        item->_etag = "dir-etag";
        item->_remotePerm = RemotePermissions::fromServerString(permissions, {}, QMap<QString, QString>());
        PropagateDirectory job(p.get(), item);
        // Without the first job, just the completion is tested and nothing tries to create the
        // folder.
        job._firstJob.reset();
        QSignalSpy finished(&job, &PropagatorJob::finished);
        // Called directly in place of a run whose contents are done. The job reports back before
        // the call returns.
        job.slotSubJobsFinished(SyncFileItem::Success);
        QCOMPARE(finished.size(), 1);
        QTEST(int(finished.first().first().value<SyncFileItem::Status>()), "status");
        QCOMPARE(item->_errorString.isEmpty(), modtime > 0);
        // Without a usable time the folder keeps the one it had before.
        QCOMPARE(FileSystem::getModTime(path), modtime > 0 ? modtime : before);
        QTEST(bool(QFileInfo(path).permissions() & QFileDevice::WriteOwner), "writable");
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(QStringLiteral("made"), &record));
        QVERIFY(record.isValid());
        QCOMPARE(record._etag, QByteArray("dir-etag"));
    }

    // A folder moved on both sides: the records below the old path go, the new path gets one.
    // When something inside failed, the folder keeps its old record but the records below the old
    // path still go: nothing is there any more, and the failed items are compared afresh.
    void testMovedDirectoryCompletion_data()
    {
        QTest::addColumn<int>("childStatus");
        QTest::newRow("all content done") << int(SyncFileItem::Success);
        QTest::newRow("a download inside failed") << int(SyncFileItem::NormalError);
    }

    void testMovedDirectoryCompletion()
    {
        QFETCH(int, childStatus);
        const bool childrenDone = childStatus == SyncFileItem::Success;
        // The folder lies at its new path already. What is left to do is the journal.
        QVERIFY(QDir(_dir->path()).mkpath(QStringLiteral("new")));
        // Leaves a folder and a file recorded at the old path, so both levels can be seen to go.
        for (const QByteArray &path : { QByteArray("old"), QByteArray("old/x.txt") }) {
            SyncJournalFileRecord record;
            record._path = path;
            record._etag = "e";
            record._fileId = "id-" + path;
            record._type = path.contains('.') ? LowSyncEnums::ItemTypeFile : LowSyncEnums::ItemTypeDirectory;
            QVERIFY(_journal->setFileRecord(record));
        }
        auto p = makePropagator();
        auto item = makeItem(QStringLiteral("old"), LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Down,
            LowSyncEnums::ItemTypeDirectory);
        item->_originalFile = QStringLiteral("old");
        item->_renameTarget = QStringLiteral("new");
        item->_etag = "new-etag";
        PropagateDirectory job(p.get(), item);
        job._firstJob.reset();
        QSignalSpy finished(&job, &PropagatorJob::finished);
        job.slotSubJobsFinished(SyncFileItem::Status(childStatus));
        QCOMPARE(finished.size(), 1);
        // The result of the contents is passed on unchanged as the result of the folder.
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Status(childStatus));
        SyncJournalFileRecord record;
        // The call also succeeds when there is no such record, so the record itself has to be
        // checked for being invalid.
        QVERIFY(_journal->getFileRecord(QStringLiteral("old"), &record) && !record.isValid());
        QVERIFY(_journal->getFileRecord(QStringLiteral("old/x.txt"), &record) && !record.isValid());
        QVERIFY(_journal->getFileRecord(QStringLiteral("new"), &record) && record.isValid() == childrenDone);
        if (childrenDone)
            QCOMPARE(record._etag, QByteArray("new-etag"));
    }

    void testDirectoryWithCaseClashChild()
    {
        QVERIFY(QDir(_dir->path()).mkpath(QStringLiteral("clash")));
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        auto dirItem = makeItem(QStringLiteral("clash"), LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA,
            SyncFileItem::Down, LowSyncEnums::ItemTypeDirectory);
        auto child = makeItem(QStringLiteral("clash/A"), LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::Down);
        // Set before the run. The job for ignored items keeps a status it finds, so the folder
        // sees the clash when its contents are done.
        child->_status = SyncFileItem::FileNameClash;
        p->start({ dirItem, child });
        QTRY_COMPARE(finished.size(), 1);
        // The child's clash is noted on the folder's item, and the folder then gets no record,
        // although the run has finished.
        QVERIFY(dirItem->_isAnyCaseClashChild);
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(QStringLiteral("clash"), &record));
        QVERIFY(!record.isValid());
    }

    // An encrypted folder's record names the certificate it is encrypted for, the marker record of
    // a stopped run as well: else the next run takes the certificate as changed.
    void testEncryptedDirectoryRecordNamesCertificate_data()
    {
        QTest::addColumn<bool>("abortRequested");
        QTest::addColumn<QByteArray>("etag");
        QTest::newRow("completed") << false << QByteArray("dir-etag");
        // A stopped run does not write the real ETag. The marker differs from what the server has,
        // so the folder is looked at again.
        QTest::newRow("stopped run") << true << QByteArray("_invalid_");
    }

    void testEncryptedDirectoryRecordNamesCertificate()
    {
        QFETCH(bool, abortRequested);
        QVERIFY(QDir(_dir->path()).mkpath(QStringLiteral("enc")));
        _account->setEncryptionCertificateFingerprint("cert-sha256");
        // The account is shared and init() does not touch the fingerprint. The guard clears it
        // even when a failed check leaves the test early.
        const auto resetFingerprint = qScopeGuard([this] { _account->setEncryptionCertificateFingerprint({}); });
        auto p = makePropagator();
        // The flag is set directly, as abort() without a run would emit `finished` and stop there.
        p->_abortRequested = abortRequested;
        auto item = makeItem(QStringLiteral("enc"), LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA,
            SyncFileItem::Down, LowSyncEnums::ItemTypeDirectory);
        item->_etag = "dir-etag";
        item->_e2eEncryptionStatus = SyncFileItem::ItemEncryptionStatus::EncryptedMigratedV2_0;
        PropagateDirectory job(p.get(), item);
        job._firstJob.reset();
        job.slotSubJobsFinished(SyncFileItem::Success);
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(QStringLiteral("enc"), &record));
        QVERIFY(record.isValid());
        QTEST(record._etag, "etag");
        QCOMPARE(record._e2eCertificateFingerprint, QByteArray("cert-sha256"));
    }

    // A new folder whose name clashes in case with a local file that the same run removes (new
    // folders are made before removals) is made by a follow-up run; a lasting clash asks for none.
    void testNewFolderAfterCaseClashingRemoval_data()
    {
        QTest::addColumn<bool>("removedInRun");
        QTest::newRow("clashing file removed in the run") << true;
        QTest::newRow("clashing file stays") << false;
    }

    void testNewFolderAfterCaseClashingRemoval()
    {
        QFETCH(bool, removedInRun);
        // The local file that is in the way: its path differs from the new folder's just in case.
        writeFile(QStringLiteral("h/A.txt"), "old");
        auto p = makePropagator();
        QSignalSpy finished(p.get(), &PellionPropagator::finished);
        SyncFileItemVector items { makeItem(QStringLiteral("h"), LowSyncEnums::LOWSYNC_INSTRUCTION_NONE,
            SyncFileItem::Down, LowSyncEnums::ItemTypeDirectory) };
        if (removedInRun)
            items << makeItem(QStringLiteral("h/A.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Down);
        auto folder = makeItem(QStringLiteral("h/a.txt"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down,
            LowSyncEnums::ItemTypeDirectory);
        items << folder;
        p->start(std::move(items));
        QTRY_COMPARE(finished.size(), 1);
        // The folder fails in both rows, as the file is still there when the folder's turn comes,
        // even if the same run removes it later.
        QCOMPARE(folder->_status, SyncFileItem::FileNameClash);
        // Confirms that the removal really took place in this run, which is what makes another run
        // worthwhile.
        QCOMPARE(QFileInfo::exists(_dir->path() + QStringLiteral("/h/A.txt")), !removedInRun);
        QCOMPARE(p->_anotherSyncNeeded, removedInRun);
    }

    // Uploads that the server finished later are completed before the next run; a failed poll is skipped.
    void testCleanupPolls()
    {
        // The server now answers an upload with the address of a job to ask about later, and not
        // with the finished file.
        _server.setAsyncUploads(true, 1);
        QNetworkRequest request;
        auto *put = _account->sendRequest("PUT", Account::appendEncodedPath(_account->davUrl(), "p.txt"), request,
            new QBuffer(new QByteArray("polled"), this));
        QSignalSpy putDone(put, &SimpleNetworkJob::finishedSignal);
        QByteArray location;
        // The header is copied while the reply is still there. This slot and the spy serve the
        // same signal, so the address is set when the wait returns.
        connect(put, &SimpleNetworkJob::finishedSignal, this,
            [&location](QNetworkReply *reply) { location = reply->rawHeader("PL-JobStatus-Location"); });
        QVERIFY(putDone.wait());
        // Back to normal at once: the server is shared and init() does not reset this setting.
        _server.setAsyncUploads(false);
        QVERIFY(!location.isEmpty());
        writeFile(QStringLiteral("p.txt"), "polled", 1600000000);

        // An address the server does not know. This entry must be skipped without stopping the job
        // or leaving a record.
        _journal->setPollInfo({ QStringLiteral("broken.txt"), QStringLiteral("/no/such/poll"), 1600000000, 3 });
        // Time and size match the local file written above: "polled" has 6 bytes.
        _journal->setPollInfo({ QStringLiteral("p.txt"), QString::fromUtf8(location), 1600000000, 6 });
        auto job = new CleanupPollsJob(_account, _journal.get(), _dir->path(), {}, this);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        // Waits for either signal, so that an abort shows up in the next check at once and does
        // not run into the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size() + aborted.size(), 1, 20000);
        QCOMPARE(finished.size(), 1);
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(QStringLiteral("p.txt"), &record));
        QVERIFY(record.isValid());
        // The file's record has the ETag the server gave it, so the next run sees the upload as
        // done.
        QCOMPARE(record._etag, _server.fileInfo(User, QStringLiteral("p.txt"))->etag);
        QVERIFY(!_journal->getFileRecord(QStringLiteral("broken.txt"), &record) || !record.isValid());
    }

    void testCleanupPollsWithoutPolls()
    {
        auto job = new CleanupPollsJob(_account, _journal.get(), _dir->path(), {}, this);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        // With nothing to ask the server, `finished` is emitted inside start(). The spy has to be
        // connected before that.
        QCOMPARE(finished.size(), 1);
        // The job deletes itself, but not until the event loop runs again, so it can still be used
        // right after `finished`.
        QVERIFY(destroyed.wait());
    }
};

// The class has Q_OBJECT and is defined in a .cpp file. The moc include below supplies its meta
// object, through which Qt Test finds the private slots, and must come after the class.
TLN_TEST_MAIN(TestPropagator)
#include "tst_propagator.moc"
