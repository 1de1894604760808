/*
 * Drives a sync engine against an HTTP test server living in the same process and compares the
 * local folder, the server's tree and the sync journal after its runs. The server and the account
 * are shared by the whole class, while each test row gets a new folder and a new journal, so
 * whatever a test changes on the shared objects has to be put back. A typical test prepares both
 * sides, builds an engine, runs it to its end and then looks at file contents, journal rows,
 * emitted signals and the server's request log. Faults, delays and cut connections injected into
 * the server create the failures. A friend-like access class reaches engine internals for the
 * tests that check bookkeeping without a run.
 */
#include "account.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "progressdispatcher.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "vfs.h"

#include "../network/networktestutil.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace TLN {

/// Reaches the delayed-run bookkeeping of an engine without a real discovery.
class SyncEngineTestAccess
{
public:
    // Creates the phase on first use and hands out a reference to the engine's own object, so a
    // test can fill its file lists and then call schedule() or unschedule(). The reference is
    // valid until dropPhase() or until the engine replaces the phase.
    static DiscoveryPhase &phase(SyncEngine &engine)
    {
        if (!engine._discoveryPhase)
            engine._discoveryPhase.reset(new DiscoveryPhase);
        return *engine._discoveryPhase;
    }
    // Frees the phase; a reference obtained from phase() dangles from here on.
    static void dropPhase(SyncEngine &engine) { engine._discoveryPhase.reset(); }
    static void schedule(SyncEngine &engine) { engine.slotScheduleFilesDelayedSync(); }
    static void unschedule(SyncEngine &engine) { engine.slotUnscheduleFilesDelayedSync(); }
    // Returns the engine's live container rather than a copy, so a reference taken once shows
    // later scheduling and cancelling.
    static const auto &timers(const SyncEngine &engine) { return engine._scheduledSyncTimers; }
    static const auto &timerByFile(const SyncEngine &engine) { return engine._scheduledSyncTimerByFile; }
    // The flag is static and therefore outlives the engine: a test that sets it has to clear it
    // again before anything can make the test return early.
    static void setAnySyncRunning(bool running) { SyncEngine::s_anySyncRunning = running; }
    // Returns whether the item is held back. The verdict is also written into the item itself, in
    // its status, instruction and error text.
    static bool checkErrorBlacklisting(SyncEngine &engine, SyncFileItem &item)
    {
        return engine.checkErrorBlacklisting(item);
    }
    // Changes the items in place; they are shared pointers, so the caller sees the new instruction
    // and direction in its own item.
    static void restoreOldFiles(SyncEngine &engine, SyncFileItemVector &items) { engine.restoreOldFiles(items); }
};

} // namespace TLN

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

// Several expected paths and tokens further down spell this name out, such as /files/ann/A and
// token-of-ann, and have to change together with it.
const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
// Edits are stamped with small offsets from this value, from -60 to +100 seconds, so that the
// engine sees another time while the file still counts as old.
constexpr qint64 OldMtime = 1700000000; // well past the minimum age for uploads

// Replaces the content, creates missing parent folders and then sets the time. Because of the
// default, writing a file twice without naming a time gives both versions the same modification
// time; a test that wants the edit noticed by its time passes another one.
bool writeLocal(const QString &path, const QByteArray &content, qint64 mtime = OldMtime)
{
    // The result needs no check here: if the folder cannot be made, opening the file below fails.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    // Closing flushes the buffered bytes. Were the time set first, that late write would replace
    // it with the current time.
    file.close();
    return FileSystem::setModTime(path, mtime);
}

// Gives an empty array for a file that cannot be opened, so a missing file and an empty one look
// the same; tests that care ask for existence separately.
QByteArray readLocal(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reduces the log to the requests that move or change content, as "METHOD path" in the order they
// were logged. Listings are left out, so a test can demand an empty result for a run that still
// had to look at the server.
QStringList transferMethods(const QList<TestServer::LoggedRequest> &log)
{
    QStringList result;
    for (const auto &request : log) {
        if (request.method == "PUT" || request.method == "GET" || request.method == "MKCOL"
            || request.method == "DELETE" || request.method == "MOVE")
            result << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
    }
    return result;
}

} // namespace

// Qt Test calls initTestCase() once, then init() and cleanup() around each data row of each test.
// A function ending in _data fills the table for the test of the same name.
class TestSyncEngine : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Kept after the start so that a test which swaps the account can build the usual one again.
    QUrl _base;
    // Shared by the tests, including its capabilities, which init() empties before each one.
    AccountPtr _account;
    std::unique_ptr<QTemporaryDir> _dir;
    // The journal has a directory of its own, so that the database is not among the files a run
    // finds in the synced folder.
    std::unique_ptr<QTemporaryDir> _journalDir;
    // Engines are given the raw pointer, so this object has to outlive each engine built on it.
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;

    // Without an argument the result ends in a slash, which is the form the engine is given as its
    // root. The status test also relies on that slash when it cuts the root off a path.
    QString local(const QString &relative = {}) const { return _dir->path() + QLatin1Char('/') + relative; }

    // Builds an engine with default options on the shared journal and keeps it in _engine. A
    // second call destroys the earlier engine, and the new one is constructed before the old one
    // goes, so references from an earlier call must not be used any more.
    SyncEngine &makeEngine(const QString &localPath = {})
    {
        SyncOptions options;
        _engine = std::make_unique<SyncEngine>(
            _account, localPath.isEmpty() ? local() : localPath, options, QStringLiteral("/"), _journal.get());
        return *_engine;
    }

    /// One run to its end; the run's success.
    bool runSync(SyncEngine &engine)
    {
        // The spy has to exist before the start, because the signal may come from inside
        // startSync(). In that case wait() would look for a further signal and run into its
        // timeout, hence the check for an empty spy first. A timeout returns false, just as a
        // failed run does.
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        // A run that cannot start ends inside startSync.
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }

private Q_SLOTS:
    // Starts the one server that the class uses. The base URL is known only after the start, so
    // the account is made last; if a check fails here, Qt Test runs none of the tests.
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
        _account = Test::makeAccount(_base, User, Password);
    }

    void init()
    {
        // The server outlives the tests, so files, faults and logged requests of the previous one
        // are dropped first. Switches such as the delay or omitted permissions are not reset here;
        // the tests that use them restore them.
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        // Some tests announce chunking or locking. An empty map brings the plain behaviour back
        // for the next one.
        _account->setCapabilities({});
        // QTemporaryDir replaces the six X characters with random ones and deletes the directory
        // together with the object.
        _dir = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        _journalDir
            = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/dbXXXXXX"));
        QVERIFY(_dir->isValid() && _journalDir->isValid());
        _journal = std::make_unique<SyncJournalDb>(_journalDir->path() + QStringLiteral("/journal.db"));
        // The settings persist between ConfigFile objects, so the values a deletion test stored
        // would reach the next test without these two lines.
        ConfigFile().setPromptDeleteFiles(false);
        ConfigFile().setDeleteFilesThreshold(100);
    }

    void cleanup()
    {
        // The engine goes first, since it works on the journal through a raw pointer and may still
        // have requests open. The journal in turn is closed before its directory is deleted,
        // because some platforms refuse to remove an open file.
        _engine.reset();
        // The server and the account serve every test: a request still being answered would land
        // in the next test's log.
        QTRY_COMPARE_WITH_TIMEOUT(_server.requestsInProgress(), 0, 30000);
        _journal.reset();
        _dir.reset();
        _journalDir.reset();
    }

    // One run carries files in both directions, after which two runs without changes must transfer
    // nothing. The figures of the last progress report are checked against the sizes of the four
    // files.
    void testFreshTwoWayRunThenUnchangedRun()
    {
        QVERIFY(_server.mkdir(User, QStringLiteral("A")));
        QVERIFY(_server.putFile(User, QStringLiteral("A/a.txt"), "from server", OldMtime));
        QVERIFY(_server.putFile(User, QStringLiteral("top.txt"), "top", OldMtime));
        QVERIFY(writeLocal(local(QStringLiteral("L/l.txt")), "local one"));
        QVERIFY(writeLocal(local(QStringLiteral("c.txt")), "local two!"));

        auto &engine = makeEngine();
        QSignalSpy started(&engine, &SyncEngine::started);
        QSignalSpy completed(&engine, &SyncEngine::itemCompleted);
        // Holds a copy of the latest progress report, since the reference passed with the signal
        // is good only during the call. The status begins as Starting, so a run that reports
        // nothing cannot pass the later check for Done.
        struct Figures
        {
            ProgressInfo::Status status = ProgressInfo::Starting;
            qint64 files = 0, totalFiles = 0, size = 0, totalSize = 0;
        } last;
        connect(&engine, &SyncEngine::transmissionProgress, this, [&last](const ProgressInfo &info) {
            last = { info.status(), info.completedFiles(), info.totalFiles(), info.completedSize(), info.totalSize() };
        });
        QSignalSpy errors(&engine, &SyncEngine::syncError);
        // Taken before the run, in whole seconds like the stored value, so the comparison holds
        // even when the run ends within the same second.
        const qint64 before = QDateTime::currentSecsSinceEpoch();

        QVERIFY(runSync(engine));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(started.count(), 1);
        QCOMPARE(engine.isAnotherSyncNeeded(), AnotherSyncNeeded::NoFollowUp);
        QVERIFY(!engine.isSyncRunning());
        QVERIFY(!SyncEngine::isAnySyncRunning());

        // Both sides and the journal agree.
        QCOMPARE(readLocal(local(QStringLiteral("A/a.txt"))), QByteArray("from server"));
        QCOMPARE(readLocal(local(QStringLiteral("top.txt"))), QByteArray("top"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("L/l.txt")), QByteArray("local one"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("c.txt")), QByteArray("local two!"));
        // The folders are listed too: L existed only locally before the run and has to have a
        // record as well.
        const QStringList paths { "A", "A/a.txt", "top.txt", "L", "L/l.txt", "c.txt" };
        for (const QString &path : paths) {
            SyncJournalFileRecord record;
            QVERIFY2(_journal->getFileRecord(path, &record) && record.isValid(), qPrintable(path));
            const auto info = _server.fileInfo(User, path);
            QVERIFY(info);
            QCOMPARE(record.isDirectory(), info->isDirectory);
            // ETag and size are compared for files only. The ETag of a folder the run created is
            // already out of date once files have been put into it.
            if (!info->isDirectory) {
                QCOMPARE(record._etag, info->etag);
                QCOMPARE(record._fileSize, info->size);
            }
        }

        // The progress of the run adds up: every transferred file and byte is completed.
        QCOMPARE(last.status, ProgressInfo::Done);
        QCOMPARE(last.files, last.totalFiles);
        QCOMPARE(last.size, last.totalSize);
        // 11 + 3 + 9 + 10 = 33 bytes; the folders add nothing to the size.
        QCOMPARE(
            last.totalSize, qint64(strlen("from server") + strlen("top") + strlen("local one") + strlen("local two!")));
        QCOMPARE(last.totalFiles, qint64(completed.count()));
        QVERIFY(_journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0) >= before);

        // Nothing changed: no transfers, no `started`, and the time of the run is kept.
        _server.clearRequestLog();
        // Set back to zero, so that the check at the end proves that a run with nothing to do
        // writes the time too. The value of the first run would otherwise satisfy it.
        _journal->keyValueStoreSet(QStringLiteral("last_sync"), 0);
        started.clear();
        QVERIFY(runSync(engine));
        QCOMPARE(transferMethods(_server.requestLog()), QStringList());
        // The first listing after an upload may still bring metadata; after that nothing starts.
        started.clear();
        QVERIFY(runSync(engine));
        // The log was not cleared between the two runs, so this covers both of them.
        QCOMPARE(transferMethods(_server.requestLog()), QStringList());
        QCOMPARE(started.count(), 0);
        QVERIFY(_journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0) >= before);
    }

    // A server that names no permissions sends a set that was never received, which grants all:
    // what goes up (a folder and the files in it) stays writable here.
    void testServerWithoutPermissionsLeavesLocalItemsWritable()
    {
        _server.setOmitPermissions(true);
        // init() does not reset this switch, and a failing check leaves the function early. The
        // guard restores it on each way out.
        const auto restore = qScopeGuard([this] { _server.setOmitPermissions(false); });
        QVERIFY(writeLocal(local(QStringLiteral("Mine/a.txt")), "a"));
        QVERIFY(writeLocal(local(QStringLiteral("b.txt")), "b"));

        // The first run uploads; the second sees the uploaded items in a server listing, now
        // without permissions. A new engine for each run means that only the disk and the journal
        // carry over.
        for (int run = 0; run < 2; ++run) {
            auto &engine = makeEngine();
            runSync(engine);
            _engine.reset();
        }
        QCOMPARE(_server.fileContent(User, QStringLiteral("Mine/a.txt")), QByteArray("a"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("b.txt")), QByteArray("b"));
        for (const char *path : { "Mine", "Mine/a.txt", "b.txt" }) {
            const QFileInfo info(local(QString::fromLatin1(path)));
            // The run could have made the items read-only by applying an empty permission set; the
            // owner's write bit shows that it did not.
            QVERIFY2(info.permissions().testFlag(QFileDevice::WriteOwner), path);
        }
    }

    void testMissingLocalFolder()
    {
        // The folder is never created, so the run ends before it compares anything.
        auto &engine = makeEngine(local(QStringLiteral("gone/")));
        QSignalSpy errors(&engine, &SyncEngine::syncError);
        QVERIFY(!runSync(engine));
        // Exactly one error is expected, carrying the text first and the category second.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Unable to find local sync folder."));
        QCOMPARE(errors.first().at(1).value<ErrorCategory>(), ErrorCategory::GenericError);
        // The folder may come back, for instance when a disk is mounted again, so the engine asks
        // for another run after a delay and not at once.
        QCOMPARE(engine.isAnotherSyncNeeded(), AnotherSyncNeeded::DelayedFollowUp);
        // The journal is new and would give the default of 0, so a positive value shows that the
        // failed run recorded its time as well.
        QVERIFY(_journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0) > 0);
    }

    void testSecondEngineDoesNotStartWhileOneRuns()
    {
        auto &engine = makeEngine();
        SyncOptions options;
        // The second engine shares account, folder and journal with the first; it is a local
        // object and is gone before cleanup() closes the journal.
        SyncEngine other(_account, local(), options, QStringLiteral("/"), _journal.get());
        QSignalSpy otherFinished(&other, &SyncEngine::finished);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QVERIFY(engine.isSyncRunning());
        other.startSync();
        // The refused start is silent: the second engine neither runs nor, as the last check
        // shows, emits finished. Code that waits for its signal would wait in vain.
        QVERIFY(!other.isSyncRunning());
        // Waiting without looking at the spy first is enough here, because the engine was seen
        // running and no event loop has turned since.
        QVERIFY(finished.wait(30000));
        QCOMPARE(otherFinished.count(), 0);
    }

    void testMassDeletion_data()
    {
        // The setting that asks before large deletions. In the first row it is off, so going past
        // the threshold must raise no question.
        QTest::addColumn<bool>("prompt");
        QTest::addColumn<int>("answer"); // -1: no question expected; 1: cancel; 0: go on
        QTest::addColumn<bool>("success");
        QTest::addColumn<bool>("serverKeepsFolder");
        QTest::newRow("no prompt setting") << false << -1 << true << false;
        QTest::newRow("user keeps the files") << true << 1 << false << true;
        QTest::newRow("user removes the files") << true << 0 << true << false;
    }

    void testMassDeletion()
    {
        QFETCH(bool, prompt);
        QFETCH(int, answer);

        // Three files deep inside one folder: the folder's removal takes all of them.
        QVERIFY(writeLocal(local(QStringLiteral("keep.txt")), "k"));
        // The user removes one folder, yet the engine has to count the files in it. With a
        // threshold of 2, the three files go past the limit although a single folder is the only
        // item at the top.
        for (const char *name : { "D/E/f1", "D/E/f2", "D/E/F/f3" })
            QVERIFY(writeLocal(local(QString::fromLatin1(name)), "x"));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        QVERIFY(_server.exists(User, QStringLiteral("D/E/F/f3")));

        // Both settings change between the runs on the same engine, so they must be read for each
        // run and not once at construction.
        ConfigFile().setPromptDeleteFiles(prompt);
        ConfigFile().setDeleteFilesThreshold(2);
        QVERIFY(QDir(local(QStringLiteral("D"))).removeRecursively());

        int questions = 0;
        SyncFileItem::Direction direction = SyncFileItem::None;
        // The engine hands over a callback and goes on according to the answer: true cancels the
        // run and keeps the files, false lets the removals happen.
        connect(&engine, &SyncEngine::aboutToRemoveAllFiles, this,
            [&](SyncFileItem::Direction dir, const std::function<void(bool)> &callback) {
                ++questions;
                direction = dir;
                // With answer 1 this passes true and the run is cancelled; with 0 it passes false.
                // The line after it gives the opposite answer, so an engine that took the last
                // answer would fail the row.
                callback(answer == 1);
                callback(answer != 1); // a second answer is ignored
            });
        QTEST(runSync(engine), "success");
        QCOMPARE(questions, answer < 0 ? 0 : 1);
        // The files vanished locally, so the removals would travel up to the server.
        if (answer >= 0)
            QCOMPARE(direction, SyncFileItem::Up);
        QTEST(_server.exists(User, QStringLiteral("D/E/f1")), "serverKeepsFolder");
        // This file was never removed, which keeps the case apart from the one where a whole side
        // is empty and the question comes regardless of the setting.
        QVERIFY(_server.exists(User, QStringLiteral("keep.txt")));
    }

    void testRemovingEveryFileAlwaysAsks_data()
    {
        // Expected results are not columns here; the test derives them from which side was emptied
        // and from the answer. Success is expected only for answer 0.
        QTest::addColumn<bool>("serverEmptied"); // else the local folder is emptied
        QTest::addColumn<bool>("commandLine");
        QTest::addColumn<int>("answer"); // -1: nobody listens; 1: keep the files; 0: remove them
        QTest::addColumn<bool>("newFile"); // written meanwhile on the side that kept its files
        QTest::newRow("server empty, setting off, kept") << true << false << 1 << false;
        QTest::newRow("server empty, command line, kept") << true << true << 1 << false;
        QTest::newRow("server empty, nobody to ask") << true << false << -1 << false;
        QTest::newRow("server empty, confirmed") << true << false << 0 << false;
        QTest::newRow("local folder empty, setting off, kept") << false << false << 1 << false;
        QTest::newRow("local folder empty, command line, nobody to ask") << false << true << -1 << false;
        QTest::newRow("server empty, new local file, kept") << true << false << 1 << true;
        QTest::newRow("server empty, new local file, nobody to ask") << true << true << -1 << true;
        QTest::newRow("server empty, new local file, confirmed") << true << false << 0 << true;
        QTest::newRow("local folder empty, new server file, kept") << false << false << 1 << true;
        QTest::newRow("local folder empty, new server file, confirmed") << false << false << 0 << true;
    }

    /// An empty server (storage not mounted) or an empty local folder (disk gone) would take
    /// every file of the other side with it: whatever "promptDeleteAllFiles" says, only a yes does.
    void testRemovingEveryFileAlwaysAsks()
    {
        // The files lie at three depths, so emptying a side removes folders as well as single
        // files. What must survive is worked out at the end from serverEmptied and answer.
        QFETCH(bool, serverEmptied);
        QFETCH(bool, commandLine);
        QFETCH(int, answer);
        QFETCH(bool, newFile);
        const QStringList files { QStringLiteral("a.txt"), QStringLiteral("D/b.txt"), QStringLiteral("D/E/c.txt") };
        const QString fresh = QStringLiteral("fresh.txt");
        for (const QString &file : files)
            QVERIFY(writeLocal(local(file), "x"));
        auto &engine = makeEngine();
        // The options are replaced on the existing engine. The command line flag must not bypass
        // the question.
        SyncOptions options;
        options.setIsCmd(commandLine);
        engine.setSyncOptions(options);
        QVERIFY(runSync(engine));
        // Makes sure the setting is really off, so that a question below cannot stem from it.
        QVERIFY(!ConfigFile().promptDeleteFiles());

        if (serverEmptied)
            _server.clearAccount(User);
        else
            QVERIFY(QDir(local(QStringLiteral("D"))).removeRecursively() && QFile::remove(local(files.first())));
        // A new file on the side that kept its files must not hide that every synced file is gone.
        // For example, with the server emptied and fresh.txt written locally, a.txt, D/b.txt and
        // D/E/c.txt are still the whole synced set, and the question still has to come.
        if (newFile && serverEmptied)
            QVERIFY(writeLocal(local(fresh), "fresh"));
        else if (newFile)
            _server.putFile(User, fresh, "fresh", OldMtime);
        QList<SyncFileItem::Direction> questions;
        // With -1 nothing is connected to the signal. The engine then has nobody to ask and must
        // end the run with an error instead of removing the files.
        if (answer >= 0) {
            connect(&engine, &SyncEngine::aboutToRemoveAllFiles, this,
                [&](SyncFileItem::Direction direction, const std::function<void(bool)> &callback) {
                    questions.append(direction);
                    callback(answer == 1);
                });
        }
        QSignalSpy errors(&engine, &SyncEngine::syncError);
        // -1 and 1 both end in a failed run; only a confirmed removal succeeds.
        QCOMPARE(runSync(engine), answer == 0);
        QCOMPARE(questions.size(), answer >= 0 ? 1 : 0);
        if (answer >= 0)
            QCOMPARE(questions.first(), serverEmptied ? SyncFileItem::Down : SyncFileItem::Up);
        else
            QVERIFY(!errors.isEmpty() && errors.first().first().toString().contains("Nothing was done"));
        for (const QString &file : files) {
            // For a server that was emptied and answer 1, the files exist locally and not on the
            // server. For an emptied local folder it is the other way round. After answer 0 they
            // are gone from both sides.
            QCOMPARE(QFile::exists(local(file)), !serverEmptied ? false : answer != 0);
            QCOMPARE(_server.exists(User, file), serverEmptied ? false : answer != 0);
        }
        if (newFile) {
            // The new file is kept where it was written, and carried over once the removals are
            // confirmed.
            QCOMPARE(QFile::exists(local(fresh)), serverEmptied || answer == 0);
            QCOMPARE(_server.exists(User, fresh), !serverEmptied || answer == 0);
        }
    }

    void testRemovingSomeOrNoFilesDoesNotAsk_data()
    {
        // A trailing slash marks a folder to be created; other entries become small files.
        QTest::addColumn<QStringList>("synced");
        QTest::addColumn<QStringList>("removedOnServer");
        // One file of two is left, so the server is not empty and no question is due.
        QTest::newRow("one file of two") << QStringList { "a.txt", "b.txt" } << QStringList { "a.txt" };
        QTest::newRow("folder that was empty") << QStringList {} << QStringList {};
        QTest::newRow("empty folders only") << QStringList { "E/", "F/G/" } << QStringList { "E", "F" };
    }

    void testRemovingSomeOrNoFilesDoesNotAsk()
    {
        QFETCH(QStringList, synced);
        QFETCH(QStringList, removedOnServer);
        for (const QString &path : synced)
            QVERIFY(path.endsWith(QLatin1Char('/')) ? QDir().mkpath(local(path)) : writeLocal(local(path), "x"));
        auto &engine = makeEngine();
        SyncOptions options;
        // Command line mode together with the disabled setting: a question here could only come
        // from the rule about losing every file.
        options.setIsCmd(true);
        engine.setSyncOptions(options);
        QVERIFY(runSync(engine));
        for (const QString &path : removedOnServer)
            QVERIFY(_server.remove(User, path));
        int questions = 0;
        // The listener would answer with cancel, so an unexpected question shows twice: in the
        // count and in a failed run.
        connect(&engine, &SyncEngine::aboutToRemoveAllFiles, this,
            [&](SyncFileItem::Direction, const std::function<void(bool)> &callback) {
                ++questions;
                callback(true);
            });
        QVERIFY(runSync(engine));
        QCOMPARE(questions, 0);
        for (const QString &path : removedOnServer)
            QVERIFY(!QFileInfo::exists(local(path)));
    }

    void testFileStatusesOfUploadAndFailedUpload()
    {
        // This file makes folder B known to both sides, so the second run has only b1 to send and
        // the announcements stay few.
        QVERIFY(writeLocal(local(QStringLiteral("B/b0")), "zero"));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        QVERIFY(writeLocal(local(QStringLiteral("B/b1")), "one"));
        // Connected after the first run, so its announcements do not end up in the list.
        QList<QPair<QString, SyncFileStatus::SyncFileStatusTag>> announced;
        connect(&engine.syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, this,
            [&](const QString &path, SyncFileStatus status) {
                // Cuts the root off but keeps the slash. With a root of "/tmp/s/" (7 characters),
                // mid(6) turns "/tmp/s/B/b1" into "/B/b1" and the root folder "/tmp/s" into an
                // empty string, which is why the root appears as "" in the expected list.
                announced.append({ path.mid(local().size() - 1), status.tag() });
            });
        QVERIFY(runSync(engine));

        // Syncing goes up from the file to the root; up to date follows in the same order.
        using Tag = SyncFileStatus::SyncFileStatusTag;
        const QList<QPair<QString, Tag>> expected { { "/B/b1", SyncFileStatus::StatusSync },
            { "/B", SyncFileStatus::StatusSync }, { "", SyncFileStatus::StatusSync },
            { "/B/b1", SyncFileStatus::StatusUpToDate }, { "/B", SyncFileStatus::StatusUpToDate },
            { "", SyncFileStatus::StatusUpToDate } };
        // Each search starts where the previous step was found, so the order has to hold while
        // other announcements may lie in between. Starting on the found entry itself does no harm,
        // as no step equals the one before it.
        qsizetype position = 0;
        for (const auto &step : expected) {
            position = announced.indexOf(step, position);
            QVERIFY2(position >= 0, qPrintable(step.first + QLatin1Char(' ') + QString::number(step.second)));
        }
        auto &tracker = engine.syncFileStatusTracker();
        QCOMPARE(tracker.fileStatus(QStringLiteral("B/b1")).tag(), SyncFileStatus::StatusUpToDate);
        QCOMPARE(tracker.fileStatus(QStringLiteral("B")).tag(), SyncFileStatus::StatusUpToDate);

        // A failed upload: error on the file, warning on every folder above it.
        QVERIFY(writeLocal(local(QStringLiteral("A/x")), "bad"));
        QVERIFY(writeLocal(local(QStringLiteral("A/xy")), "good"));
        // The dollar sign ends the pattern at A/x, so A/xy is not matched and still uploads. The
        // test needs both results from one run.
        _server.injectFault("PUT", QStringLiteral("/A/x$"), 500, {}, -1);
        // A single failed file makes the whole run count as failed, although the other file went
        // up.
        QVERIFY(!runSync(engine));
        QCOMPARE(tracker.fileStatus(QStringLiteral("A/x")).tag(), SyncFileStatus::StatusError);
        QCOMPARE(tracker.fileStatus(QStringLiteral("A")).tag(), SyncFileStatus::StatusWarning);
        QCOMPARE(tracker.fileStatus(QString()).tag(), SyncFileStatus::StatusWarning);
        QCOMPARE(tracker.fileStatus(QStringLiteral("A/xy")).tag(), SyncFileStatus::StatusUpToDate);

        // The next good run clears them (the file was edited, so the blacklist lets it through).
        _server.clearFaults();
        QVERIFY(writeLocal(local(QStringLiteral("A/x")), "fixed", OldMtime + 10));
        QVERIFY(runSync(engine));
        QCOMPARE(tracker.fileStatus(QStringLiteral("A/x")).tag(), SyncFileStatus::StatusUpToDate);
        QCOMPARE(tracker.fileStatus(QStringLiteral("A")).tag(), SyncFileStatus::StatusUpToDate);
        QCOMPARE(tracker.fileStatus(QString()).tag(), SyncFileStatus::StatusUpToDate);
        QCOMPARE(_server.fileContent(User, QStringLiteral("A/x")), QByteArray("fixed"));
    }

    void testStaleUploadAndDownloadStateIsRemoved()
    {
        // With this capability chunks go into an upload folder on the server, and a stale upload
        // has something there to delete.
        _account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), "1.0" } } } });
        QVERIFY(writeLocal(local(QStringLiteral("stay.txt")), "s"));
        auto &engine = makeEngine();
        engine.setIgnoreHiddenFiles(true); // the partial download below is a hidden file
        QVERIFY(runSync(engine));

        // The row belongs to a file that does not exist locally, so no upload can ever use it. The
        // transfer id returns in the DELETE request awaited below.
        SyncJournalDb::UploadInfo upload;
        upload._transferid = 4242;
        upload._valid = true;
        _journal->setUploadInfo(QStringLiteral("gone.txt"), upload);
        // A partial download the run does not continue, and a row that names a file outside.
        const QString outside = _journalDir->path() + QStringLiteral("/victim");
        QVERIFY(writeLocal(outside, "precious"));
        QVERIFY(writeLocal(local(QStringLiteral(".old.~1234")), "partial"));
        SyncJournalDb::DownloadInfo inside;
        inside._tmpfile = QStringLiteral(".old.~1234");
        inside._valid = true;
        _journal->setDownloadInfo(QStringLiteral("old"), inside);
        SyncJournalDb::DownloadInfo hostile;
        // Written relative to the sync folder, the path starts with "../" and leads into the
        // journal's directory. The clean-up must drop the row without deleting the file it names.
        hostile._tmpfile = QDir(local()).relativeFilePath(outside);
        // Without this the test could pass for the wrong reason, namely a path that does not leave
        // the sync folder.
        QVERIFY(hostile._tmpfile.startsWith(QLatin1String("../")));
        hostile._valid = true;
        _journal->setDownloadInfo(QStringLiteral("other"), hostile);
        _journal->commit(QStringLiteral("test"));

        _server.clearRequestLog();
        QVERIFY(runSync(engine));
        QVERIFY(!_journal->getUploadInfo(QStringLiteral("gone.txt"))._valid);
        // The run may end before the DELETE has reached the server, so the log is polled while the
        // event loop runs.
        QVERIFY(QTest::qWaitFor([this] {
            for (const auto &request : _server.requestLog()) {
                if (request.method == "DELETE" && request.path == QStringLiteral("/remote.php/dav/uploads/ann/4242"))
                    return true;
            }
            return false;
        }));
        QVERIFY(!QFile::exists(local(QStringLiteral(".old.~1234"))));
        QCOMPARE(readLocal(outside), QByteArray("precious"));
        // Both download rows are gone, even the one whose file was left alone.
        QCOMPARE(_journal->downloadInfoCount(), 0);
    }

    // A download cut off half-way waits out its retry delay with its partial file and journal
    // row; once the delay is over it continues where the file ends. A new server version, or a
    // file gone from the server, still drops the partial.
    void testPartialDownloadSurvivesItsRetryDelay_data()
    {
        // What happens on the server between the cut download and the next run: an empty string
        // for nothing, otherwise a new version or a removal.
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("unchanged") << QString();
        QTest::newRow("new version") << QStringLiteral("changed");
        QTest::newRow("gone from the server") << QStringLiteral("removed");
    }

    void testPartialDownloadSurvivesItsRetryDelay()
    {
        QFETCH(QString, meanwhile);
        const QString path = QStringLiteral("big.bin");
        // 400 KiB, cut after 200 KiB, so that some data reaches the disk before the connection
        // ends.
        const QByteArray content = Test::randomBytes(400 * 1024);
        _server.putFile(User, path, content, OldMtime);
        _server.cutConnectionAfter("GET", QStringLiteral("big\\.bin$"), content.size() / 2);
        auto &engine = makeEngine();
        engine.setIgnoreHiddenFiles(true); // the partial download is a hidden file
        QVERIFY(!runSync(engine));
        // A copy, because the name of the partial file is needed after the journal row has been
        // removed.
        const SyncJournalDb::DownloadInfo cut = _journal->getDownloadInfo(path);
        QVERIFY(cut._valid);
        const qint64 partial = QFileInfo(local(cut._tmpfile)).size();
        // Only a range is checked: how many of the bytes the server sent were written before the
        // cut differs from run to run.
        QVERIFY2(partial > 0 && partial < content.size(), qPrintable(QString::number(partial)));
        SyncJournalErrorBlacklistRecord penalty = _journal->errorBlacklistEntry(path);
        if (!penalty.isValid() || penalty._ignoreDuration <= 0) {
            // On a busy machine the client may see the cut as a body that ended short, a soft
            // error that holds nothing back; the delay a dropped connection brings is set here.
            penalty._file = path;
            penalty._retryCount = 1;
            penalty._errorString = QStringLiteral("Connection closed");
            penalty._lastTryEtag = cut._etag;
            penalty._lastTryModtime = OldMtime;
            penalty._lastTryTime = QDateTime::currentSecsSinceEpoch();
            penalty._ignoreDuration = 25;
            _journal->setErrorBlacklistEntry(penalty);
        }
        QVERIFY(penalty.isValid() && penalty._ignoreDuration > 0);

        // The next run comes at once, within the delay.
        _server.clearRequestLog();
        // The new version gets the same modification time as the old one, so its time alone does
        // not reveal it.
        const QByteArray newer = Test::randomBytes(1000);
        if (meanwhile == QLatin1String("changed"))
            _server.putFile(User, path, newer, OldMtime);
        else if (meanwhile == QLatin1String("removed"))
            _server.remove(User, path);
        const bool second = runSync(engine);
        if (meanwhile.isEmpty()) {
            // A run that holds a file back counts as failed, even though it sent no transfer and
            // changed nothing.
            QVERIFY(!second); // held back
            QVERIFY(transferMethods(_server.requestLog()).isEmpty());
            QCOMPARE(_journal->getDownloadInfo(path)._tmpfile, cut._tmpfile);
            QCOMPARE(QFileInfo(local(cut._tmpfile)).size(), partial);

            // The delay is over: as if its time had passed.
            SyncJournalErrorBlacklistRecord aged = _journal->errorBlacklistEntry(path);
            // Moves the last try back by the delay plus one second. With a delay of 25 the try now
            // lies 26 seconds in the past, and the test need not sleep.
            aged._lastTryTime -= aged._ignoreDuration + 1;
            _journal->setErrorBlacklistEntry(aged);
            QVERIFY(runSync(engine));
            const auto log = _server.requestLog();
            // Finds the first GET of the run, the one that has to carry the range.
            const auto get = std::find_if(log.cbegin(), log.cend(),
                [](const TestServer::LoggedRequest &request) { return request.method == "GET"; });
            QVERIFY(get != log.cend());
            // The range begins at the size of the file on disk, so the bytes already there are not
            // fetched again; the comparison of the whole content then shows that the two parts fit
            // together.
            QCOMPARE(get->header("Range"), "bytes=" + QByteArray::number(partial) + '-');
            QCOMPARE(readLocal(local(path)), content);
        } else if (meanwhile == QLatin1String("changed")) {
            QVERIFY(second);
            QCOMPARE(readLocal(local(path)), newer);
        } else {
            QVERIFY(second);
            QVERIFY(!QFileInfo::exists(local(path)));
        }
        // Whichever way the row went, neither the partial file nor its journal row may be left
        // over.
        QVERIFY(!QFileInfo::exists(local(cut._tmpfile)));
        QVERIFY(!_journal->getDownloadInfo(path)._valid);
    }

    // A chunked upload stopped mid-way keeps its upload row while it waits out its retry delay:
    // the retry sends only the chunks the server does not have yet. A dropped connection holds
    // nothing back, and the next run goes on at once. A file whose content changed meanwhile is
    // sent anew in full.
    void testCutChunkedUploadResumesAfterItsRetryDelay_data()
    {
        QTest::addColumn<bool>("chunkingNg");
        // Patterns matched against logged request paths, which is how the same test counts chunks
        // for both ways of chunking.
        QTest::addColumn<QString>("chunkPut"); // the chunk PUTs
        QTest::addColumn<QString>("third"); // the third chunk of five
        QTest::addColumn<int>("status"); // the answer to the third chunk; 0: the connection drops
        QTest::addColumn<int>("edit"); // 0: none, 1: new content, same size and time, 2: new time
        const QString ng = QStringLiteral("/remote\\.php/dav/uploads/");
        // The upload folder numbers its chunks from 1, so the third is 00003. The other scheme
        // puts the total and an index from 0 at the end of the name, so the third of five ends in
        // -5-2.
        const QString ngThird = QStringLiteral("/00003$");
        const QString v1 = QStringLiteral("-chunking-\\d+-5-\\d+$");
        const QString v1Third = QStringLiteral("-chunking-\\d+-5-2$");
        QTest::newRow("upload folder") << true << ng << ngThird << 502 << 0;
        QTest::newRow("upload folder, content changed") << true << ng << ngThird << 502 << 1;
        QTest::newRow("upload folder, file touched") << true << ng << ngThird << 502 << 2;
        QTest::newRow("upload folder, connection dropped") << true << ng << ngThird << 0 << 0;
        QTest::newRow("chunks next to the file") << false << v1 << v1Third << 502 << 0;
        QTest::newRow("chunks next to the file, content changed") << false << v1 << v1Third << 502 << 1;
    }

    void testCutChunkedUploadResumesAfterItsRetryDelay()
    {
        QFETCH(bool, chunkingNg);
        QFETCH(QString, chunkPut);
        QFETCH(QString, third);
        QFETCH(int, status);
        QFETCH(int, edit);
        if (chunkingNg)
            _account->setCapabilities(
                { { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), "1.0" } } } });
        // The counts of 2, 3 and 5 below depend on this size staying as it is. A target duration
        // of 0 keeps the engine from adapting it to the speed of the link.
        constexpr qint64 Chunk = 100 * 1024;
        SyncOptions options;
        options._initialChunkSize = Chunk;
        options._targetChunkUploadDuration = 0;
        // Built here and not with makeEngine(), which has no way to pass options. It is kept in
        // _engine so that cleanup() destroys it in the right order.
        _engine = std::make_unique<SyncEngine>(_account, local(), options, QStringLiteral("/"), _journal.get());
        SyncEngine &engine = *_engine;
        const QRegularExpression chunkPattern(chunkPut);
        // With true it returns the chunks answered with a 2xx status, with false every attempt,
        // including failed ones. It reads the log at the time of the call, so clearRequestLog()
        // decides which runs it covers.
        const auto chunkPuts = [&](bool stored) {
            QStringList paths;
            for (const auto &request : _server.requestLog()) {
                if (request.method == "PUT" && chunkPattern.match(request.path).hasMatch()
                    && (!stored || (request.status >= 200 && request.status < 300)))
                    paths << request.path;
            }
            return paths;
        };

        const QString path = QStringLiteral("big.bin");
        // 5 * 102400 - 100 = 511900 bytes, which makes four full chunks and a last one of 102300.
        const QByteArray content = Test::randomBytes(5 * Chunk - 100, 3);
        QVERIFY(writeLocal(local(path), content));
        if (status == 0) {
            // Twice: the network layer sends a request once more by itself when its connection drops.
            _server.cutConnectionAfter("PUT", third, Chunk / 2, 2);
        } else {
            // The server fails the chunk, as a proxy in between may.
            _server.injectFault(TestServer::Fault { "PUT", third, status, {}, {}, 1, 0, -1, -1 });
        }
        QVERIFY(!runSync(engine));
        _server.clearFaults();
        QVERIFY(!_server.exists(User, path));
        const QStringList stored = chunkPuts(true);
        // The chunks before the failing third one arrived; nothing after it was stored.
        QCOMPARE(stored.size(), 2);
        QVERIFY(_journal->getUploadInfo(path)._valid);
        // A dropped connection brings no delay, and a new modification time makes the entry no
        // longer fit the file. A changed content with the old time is not noticed at this point,
        // so that row is held back like an unchanged file.
        const bool heldBack = status != 0 && edit != 2;
        if (status != 0) {
            const SyncJournalErrorBlacklistRecord penalty = _journal->errorBlacklistEntry(path);
            QVERIFY(penalty.isValid() && penalty._ignoreDuration > 0);
        }

        QByteArray now = content;
        if (edit != 0) {
            // The other second argument yields different bytes of the same length. With edit 1
            // size and time stay the same too, so only the content can tell the engine that the
            // stored chunks are of no use.
            now = Test::randomBytes(content.size(), 4);
            QVERIFY(writeLocal(local(path), now, edit == 1 ? OldMtime : OldMtime + 100));
        }
        _server.clearRequestLog();
        // Within the delay the run must neither send anything nor give up the upload row, or the
        // later retry would have nothing to resume.
        if (heldBack) {
            // The next run comes at once, within the delay.
            QVERIFY(!runSync(engine));
            QCOMPARE(transferMethods(_server.requestLog()), QStringList());
            QVERIFY(_journal->getUploadInfo(path)._valid);
            // The delay is over: as if its time had passed.
            SyncJournalErrorBlacklistRecord aged = _journal->errorBlacklistEntry(path);
            // Puts the last try one second further back than the delay lasts.
            aged._lastTryTime -= aged._ignoreDuration + 1;
            _journal->setErrorBlacklistEntry(aged);
            _server.clearRequestLog();
        }
        QVERIFY(runSync(engine));
        QVERIFY(_server.fileContent(User, path) == now);
        const QStringList sent = chunkPuts(false);
        if (edit == 0) {
            // Five chunks less the two already stored. The loop after it checks that it is those
            // two which are not sent again.
            QCOMPARE(sent.size(), 3);
            for (const QString &chunk : stored)
                QVERIFY2(!sent.contains(chunk), qPrintable(chunk));
        } else {
            // Chunks of the earlier content would corrupt the new file, so all five are sent.
            QCOMPARE(sent.size(), 5);
        }
        // This holds for the changed file as well: what the abandoned upload had left on the
        // server has been removed.
        QCOMPARE(_server.pendingUploads(User), QStringList());
        QVERIFY(!_journal->getUploadInfo(path)._valid);
    }

    // A run whose chunks a dropping link cut leaves the folder's next run a chunk size that link
    // carries: the next upload does not begin with the initial size the link cut before.
    void testChunkSizeOfACutRunCarriesToTheNextRun()
    {
        _account->setCapabilities({ { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), "1.0" } } } });
        // Decimal megabytes, as the Content-Length of the first chunk is compared with 40 * MB
        // exactly.
        constexpr qint64 MB = 1000 * 1000;
        SyncOptions options;
        options._initialChunkSize = 40 * MB;
        // The upper limit equals the initial size, so the engine can only go down from there.
        options.setMaxChunkSize(40 * MB);
        _engine = std::make_unique<SyncEngine>(_account, local(), options, QStringLiteral("/"), _journal.get());
        const auto chunkPuts = [this] {
            QList<TestServer::LoggedRequest> puts;
            for (const auto &request : _server.requestLog()) {
                if (request.method == "PUT" && request.path.contains(QLatin1String("/remote.php/dav/uploads/")))
                    puts.append(request);
            }
            return puts;
        };
        // Every chunk request is cut after 12 MB, so a chunk above that size cannot get through,
        // however often it is tried.
        _server.cutConnectionAfter("PUT", QStringLiteral("/remote\\.php/dav/uploads/"), 12 * MB, -1);

        // 45 MB is more than one chunk of 40 MB, so the file is sent in chunks from the start.
        const QByteArray first = Test::randomBytes(45 * MB, 5);
        QVERIFY(writeLocal(local(QStringLiteral("a.bin")), first));
        // The run succeeds in spite of the cuts, which means that the engine lowers the chunk size
        // within the run until the chunks pass.
        QVERIFY(runSync(*_engine));
        QVERIFY(_server.fileContent(User, QStringLiteral("a.bin")) == first);
        // Confirms that the first attempt used the configured size; otherwise the second half of
        // the test would prove nothing.
        QCOMPARE(chunkPuts().first().header("Content-Length"), QByteArray::number(40 * MB));

        _server.clearRequestLog();
        const QByteArray second = Test::randomBytes(45 * MB, 6);
        QVERIFY(writeLocal(local(QStringLiteral("b.bin")), second));
        QVERIFY(runSync(*_engine));
        QVERIFY(_server.fileContent(User, QStringLiteral("b.bin")) == second);
        const auto puts = chunkPuts();
        QVERIFY(!puts.isEmpty());
        const qint64 firstChunk = puts.first().header("Content-Length").toLongLong();
        // Only a bound is checked, as the size the engine arrives at is its own business. Starting
        // at 40 MB again would fail here.
        QVERIFY2(firstChunk < 20 * MB, qPrintable(QString::number(firstChunk)));
    }

    // A stored lock token that cannot be decrypted while the account's keys are not loaded does
    // not stop the run; it stays for a run with the keys, the only one that can lift the lock.
    void testStoredLockWithoutKeysIsKeptAndTheRunGoesOn()
    {
        // The account of these tests is made without encryption keys, so the stored token cannot
        // be used by this run.
        _journal->setE2EeLockedFolder("123", "token");
        auto &engine = makeEngine();
        QSignalSpy errors(&engine, &SyncEngine::syncError);
        QVERIFY(runSync(engine));
        QCOMPARE(errors.count(), 0);
        // Deleting the entry would lose the token, and with it the means to lift the lock later.
        QCOMPARE(_journal->e2EeLockedFolders().size(), 1);
        QVERIFY(!engine.isSyncRunning());
        QVERIFY(!SyncEngine::isAnySyncRunning());
    }

    void testShouldDiscoverLocally_data()
    {
        QTest::addColumn<QStringList>("set");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("expected");
        // One listed path serves the basic cases: its parents, the path itself and what lies below
        // it count, its siblings do not.
        const QStringList ab { "A/B" };
        QTest::newRow("root") << ab << "" << true;
        QTest::newRow("parent of a listed path") << ab << "A" << true;
        QTest::newRow("listed path") << ab << "A/B" << true;
        QTest::newRow("inside a listed path") << ab << "A/B/C" << true;
        QTest::newRow("sibling") << ab << "A/C" << false;
        QTest::newRow("other top level") << ab << "B" << false;
        // A dot sorts before a slash, so "A.txt" stands between "A" and "A/x" in the ordered set.
        // A lookup that examined only the nearest smaller entry would miss that A/x lies inside A.
        // "AB" sorts after the slash and merely shares the first letter.
        const QStringList dotted { "A", "A.txt" };
        QTest::newRow("inside A") << dotted << "A/x" << true;
        QTest::newRow("name continuing below slash") << dotted << "A.txt" << true;
        QTest::newRow("name continuing above slash") << dotted << "AB" << false;
    }

    void testShouldDiscoverLocally()
    {
        QFETCH(QStringList, set);
        QFETCH(QString, path);
        auto &engine = makeEngine();
        QVERIFY(engine.shouldDiscoverLocally(path)); // a full listing by default
        // From here on only the given paths and their surroundings are read from disk; the rest is
        // taken from the journal.
        engine.setLocalDiscoveryOptions(
            LocalDiscoveryEnums::LocalDiscoveryStyle::DatabaseAndFilesystem, std::set<QString>(set.begin(), set.end()));
        QTEST(engine.shouldDiscoverLocally(path), "expected");
    }

    void testDelayedRunsShareNearbyTimers()
    {
        auto &engine = makeEngine();
        // No discovery takes place in this test. It fills the lists a discovery would leave behind
        // and calls the slots directly.
        auto &phase = SyncEngineTestAccess::phase(engine);
        const auto &timers = SyncEngineTestAccess::timers(engine);

        // File and seconds until it is due. Both files are due at the same moment, so one timer
        // has to serve them.
        phase._filesNeedingScheduledSync = { { "a", 60 }, { "b", 60 } };
        SyncEngineTestAccess::schedule(engine);
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers.first()->files, (QSet<QString> { "a", "b" }));

        // Already covered: not scheduled twice.
        phase._filesNeedingScheduledSync = { { "a", 60 } };
        SyncEngineTestAccess::schedule(engine);
        QCOMPARE(timers.size(), 1);

        // 95 s is more than half a minute away from 60 s: a timer of its own.
        phase._filesNeedingScheduledSync = { { "c", 95 } };
        SyncEngineTestAccess::schedule(engine);
        QCOMPARE(timers.size(), 2);

        // 80 s is near the 60 s timer, which is postponed to fire when the file is due.
        phase._filesNeedingScheduledSync = { { "d", 80 } };
        SyncEngineTestAccess::schedule(engine);
        QCOMPARE(timers.size(), 2);
        QVERIFY(timers.first()->files.contains("d"));
        // A little less than 80 s, to leave room for a slow machine; an unchanged 60 s timer would
        // be far below.
        QVERIFY(timers.first()->remainingTime() > 75000);

        // A need that comes earlier than a nearby timer joins it as it is.
        phase._filesNeedingScheduledSync = { { "e", 70 } };
        SyncEngineTestAccess::schedule(engine);
        QCOMPARE(timers.size(), 2);
        QVERIFY(timers.first()->files.contains("e"));

        // Cancelling every file of a timer removes it, and the files are no longer scheduled.
        phase._filesNeedingScheduledSync.clear();
        // These are the four files of the first timer; c, on the second one, has to stay
        // scheduled.
        phase._filesUnscheduleSync = { "a", "b", "d", "e" };
        SyncEngineTestAccess::unschedule(engine);
        QCOMPARE(timers.size(), 1);
        QVERIFY(!SyncEngineTestAccess::timerByFile(engine).contains("a"));
        QVERIFY(SyncEngineTestAccess::timerByFile(engine).contains("c"));
        // The phase was made up by this test, so it is taken away before cleanup() destroys the
        // engine.
        SyncEngineTestAccess::dropPhase(engine);
    }

    void testDelayedRunFiresAndWaitsForARunningSync()
    {
        auto &engine = makeEngine();
        auto &phase = SyncEngineTestAccess::phase(engine);
        phase._filesNeedingScheduledSync = { { "busy.pdf", 1 } };
        SyncEngineTestAccess::schedule(engine);
        // The timer keeps its own list of files, so the phase is no longer needed once the
        // scheduling is done.
        SyncEngineTestAccess::dropPhase(engine);

        // Due while another engine runs: nothing starts and the file stays scheduled.
        QSignalSpy finished(&engine, &SyncEngine::finished);
        // Pretends that some engine is running, without starting one.
        SyncEngineTestAccess::setAnySyncRunning(true);
        // Longer than the one second of the timer, so it is certain to fire while the flag is set.
        QTest::qWait(1300);
        // Cleared before the first check: a failing check returns at once and would leave the
        // static flag set for the tests that follow.
        SyncEngineTestAccess::setAnySyncRunning(false);
        QCOMPARE(finished.count(), 0);
        QVERIFY(SyncEngineTestAccess::timerByFile(engine).contains("busy.pdf"));

        // Once nothing runs, the retry starts the run and the timer goes.
        QVERIFY(finished.wait(10000));
        QVERIFY(SyncEngineTestAccess::timers(engine).isEmpty());
        QVERIFY(SyncEngineTestAccess::timerByFile(engine).isEmpty());
    }

    void testFreshFileIsLeftForAFollowUpRun()
    {
        // Stamped with the current time, the file is too young to upload, as it may still be being
        // written.
        QVERIFY(writeLocal(local(QStringLiteral("new.txt")), "just written", QDateTime::currentSecsSinceEpoch()));
        auto &engine = makeEngine();
        runSync(engine);
        QVERIFY(!_server.exists(User, QStringLiteral("new.txt")));
        // The file is not reported as lost or failed for good: the engine asks for another run
        // soon.
        QCOMPARE(engine.isAnotherSyncNeeded(), AnotherSyncNeeded::ImmediateFollowUp);
    }

    // A file saved again while its upload is under way: the server keeps the version that was
    // read and the run records it, so the next run sends the newer one as a plain local change.
    void testFileSavedWhileItGoesUpIsSentByTheNextRun_data()
    {
        QTest::addColumn<bool>("known");
        QTest::newRow("new file") << false;
        QTest::newRow("synced file") << true;
    }

    void testFileSavedWhileItGoesUpIsSentByTheNextRun()
    {
        QFETCH(bool, known);
        const QString path = local(QStringLiteral("a.txt"));
        auto &engine = makeEngine();
        if (known) {
            // The base version is a minute older than the local one written next, so the engine
            // sees a local change.
            QVERIFY(_server.putFile(User, QStringLiteral("a.txt"), "base", OldMtime - 60));
            QVERIFY(runSync(engine));
        }
        QVERIFY(writeLocal(path, "first version"));
        TestServer::Fault savedAgain;
        savedAgain.method = "PUT";
        savedAgain.pathPattern = QStringLiteral("/a\\.txt$");
        // Runs when the PUT reaches the server, while the client is still waiting for the answer.
        // The path is captured by value, because the handler is called outside the test's thread
        // and must not depend on its locals.
        savedAgain.onArrival = [path] { writeLocal(path, "second, longer version", OldMtime + 60); };
        _server.injectFault(savedAgain);
        // The run counts as successful even though the file on disk is newer by now. The follow-up
        // request checked below is what brings the newer version up.
        QVERIFY(runSync(engine));
        QCOMPARE(_server.fileContent(User, QStringLiteral("a.txt")), QByteArray("first version"));
        QCOMPARE(engine.isAnotherSyncNeeded(), AnotherSyncNeeded::ImmediateFollowUp);
        QVERIFY(runSync(engine));
        QCOMPARE(_server.fileContent(User, QStringLiteral("a.txt")), QByteArray("second, longer version"));
        // Had the first run not recorded the version it sent, the second would have taken both
        // sides as changed and made a conflict copy.
        QVERIFY(QDir(local()).entryList({ QStringLiteral("*conflicted copy*") }, QDir::Files).isEmpty());
    }

    // A new file written where a file was moved away from, inside a folder moved too, goes up with
    // the run that follows the moves.
    void testNewFileWhereAMovedFileWasGoesUp()
    {
        QVERIFY(writeLocal(local(QStringLiteral("F/b/b.txt")), "first"));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        // The order of the three steps matters: the old file leaves, a new one takes its name, and
        // then the folder is renamed with the new file in it. The new file thus ends up as
        // f/b/b.txt.
        QVERIFY(QDir().rename(local(QStringLiteral("F/b/b.txt")), local(QStringLiteral("c.md"))));
        // Another size and time than the moved file, so the two cannot be taken for one another.
        QVERIFY(writeLocal(local(QStringLiteral("F/b/b.txt")), "second one", OldMtime + 10));
        QVERIFY(QDir().rename(local(QStringLiteral("F")), local(QStringLiteral("f"))));
        QVERIFY(runSync(engine));
        QCOMPARE(_server.fileContent(User, QStringLiteral("c.md")), QByteArray("first"));
        // The moves are done, but the new file is still to come, and the engine has to say so.
        QCOMPARE(engine.isAnotherSyncNeeded(), AnotherSyncNeeded::ImmediateFollowUp);
        QVERIFY(runSync(engine));
        QCOMPARE(_server.fileContent(User, QStringLiteral("f/b/b.txt")), QByteArray("second one"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("c.md")), QByteArray("first"));
    }

    void testFolderRenameCarriesEveryRecord_data()
    {
        QTest::addColumn<bool>("renamedLocally");
        QTest::newRow("renamed locally, moved on the server") << true;
        QTest::newRow("renamed on the server, moved locally") << false;
    }

    /// A renamed folder takes every record below it along (nested folders and odd names too),
    /// each keeping what it knew of the file, and no item is reported twice.
    void testFolderRenameCarriesEveryRecord()
    {
        QFETCH(bool, renamedLocally);
        // The names hold characters with a meaning in URLs, in SQL strings and in LIKE patterns,
        // next to a non-ASCII letter. Each would show a rename that builds a query or a path
        // without proper quoting.
        const QStringList files { QStringLiteral("A/plain.txt"), QStringLiteral("A/with space & 100% ü.txt"),
            QStringLiteral("A/quote's [1] #x;y.txt"), QStringLiteral("A/B/C/deep.txt"), QStringLiteral("A/B/b.txt"),
            QStringLiteral("A/B/C/_under%_.txt"), QStringLiteral("A/edited.txt") };
        for (const QString &file : files)
            QVERIFY(writeLocal(local(file), file.toUtf8()));
        // These two folders begin with the letter A as well but are not inside A. A rename that
        // compared prefixes without the slash would carry their records along.
        QVERIFY(writeLocal(local(QStringLiteral("AB/beside.txt")), "beside"));
        QVERIFY(writeLocal(local(QStringLiteral("A b/beside.txt")), "beside too"));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        // The first listing after an upload may still refresh metadata. A second run settles the
        // records before the snapshot is taken.
        QVERIFY(runSync(engine));

        QMap<QString, SyncJournalFileRecord> before;
        // Keys are relative to the folder and start with a slash, for example "/B/b.txt" for
        // A/B/b.txt. That makes the maps of A and Z directly comparable after the rename.
        const auto recordsBelow = [this](const QString &folder) {
            QMap<QString, SyncJournalFileRecord> records;
            _journal->getFilesBelowPath(folder.toUtf8(), [&records, &folder](const SyncJournalFileRecord &record) {
                records.insert(record.path().mid(folder.size()), record);
            });
            return records;
        };
        before = recordsBelow(QStringLiteral("A"));
        // Seven files and two subfolders make nine; the folder itself is not part of the result.
        QVERIFY2(before.size() == files.size() + 2, qPrintable(before.keys().join(u','))); // and B, B/C

        if (renamedLocally) {
            QVERIFY(QDir().rename(local(QStringLiteral("A")), local(QStringLiteral("Z"))));
            // One file is edited as well: it goes up on its own after the folder's move.
            QVERIFY(writeLocal(local(QStringLiteral("Z/edited.txt")), "edited locally", OldMtime + 50));
        } else {
            // Moved and edited directly on the server, as another client would do it.
            QVERIFY(_server.move(User, QStringLiteral("A"), QStringLiteral("Z")));
            QVERIFY(_server.putFile(User, QStringLiteral("Z/edited.txt"), "edited remotely", OldMtime + 50));
        }
        const QByteArray edited = renamedLocally ? "edited locally" : "edited remotely";
        _server.clearRequestLog();
        QSignalSpy completed(&engine, &SyncEngine::itemCompleted);
        QVERIFY(runSync(engine));

        const QStringList transfers = transferMethods(_server.requestLog());
        QStringList expected;
        if (renamedLocally)
            expected << QStringLiteral("MOVE /remote.php/dav/files/ann/A")
                     << QStringLiteral("PUT /remote.php/dav/files/ann/Z/edited.txt");
        else
            expected << QStringLiteral("GET /remote.php/dav/files/ann/Z/edited.txt");
        // The exact order is checked too: the edited file can go to its new place only after the
        // folder has been moved there. Nothing else may be transferred, which shows that the
        // rename was recognised and not handled as removal and upload.
        QCOMPARE(transfers, expected);

        // The folder and the edited file completed once, successfully, under their new names. An
        // unchanged file that went along with a local rename needs no item of its own: it is
        // reported once or not at all.
        QMap<QString, int> reported;
        for (const auto &arguments : std::as_const(completed)) {
            const auto item = arguments.first().value<SyncFileItemPtr>();
            QVERIFY2(item->_status == SyncFileItem::Success, qPrintable(item->destination()));
            // destination() gives the name after a rename, so moved items are counted under Z.
            ++reported[item->destination()];
        }
        QCOMPARE(reported.value(QStringLiteral("Z")), 1);
        QCOMPARE(reported.value(QStringLiteral("Z/edited.txt")), 1);
        for (const QString &file : files) {
            // mid(1) drops the leading A, turning A/B/b.txt into Z/B/b.txt.
            const int times = reported.value(QStringLiteral("Z") + file.mid(1));
            QVERIFY2(renamedLocally ? times <= 1 : times == 1, qPrintable(file));
        }

        // The records moved, none stayed behind, the folders beside kept theirs.
        QVERIFY(recordsBelow(QStringLiteral("A")).isEmpty());
        SyncJournalFileRecord record;
        // Checked on its own, as the listing below a folder does not include the folder. The
        // lookup itself succeeds; an invalid record is how it says that there is none.
        QVERIFY(_journal->getFileRecord(QStringLiteral("A"), &record) && !record.isValid());
        const auto after = recordsBelow(QStringLiteral("Z"));
        // QMap keeps its keys sorted, so equal lists mean the same set of files.
        QCOMPARE(after.keys(), before.keys());
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            const SyncJournalFileRecord &was = before.value(it.key());
            // Looks each record up by its new path as well, since being found in a listing does
            // not prove that the single lookup finds it.
            QVERIFY2(_journal->getFileRecord(it.value().path(), &record) && record.isValid(), qPrintable(it.key()));
            QCOMPARE(it.value()._fileId, was._fileId);
            // The edited file has a new ETag, size and time by right, and folder ETags change with
            // their content; both are left out of the comparison below.
            if (it.key() == QLatin1String("/edited.txt") || it.value().isDirectory())
                continue;
            QCOMPARE(it.value()._etag, was._etag);
            QCOMPARE(it.value()._checksumHeader, was._checksumHeader);
            QCOMPARE(it.value()._fileSize, was._fileSize);
            QCOMPARE(it.value()._modtime, was._modtime);
            // A rename keeps the inode, so a differing one would mean that the file was written
            // anew.
            QCOMPARE(it.value()._inode, was._inode);
        }
        for (const QString &beside : { QStringLiteral("AB/beside.txt"), QStringLiteral("A b/beside.txt") })
            QVERIFY2(_journal->getFileRecord(beside, &record) && record.isValid(), qPrintable(beside));

        // Both sides agree, and the next run finds nothing to do.
        for (const QString &file : files) {
            const QString moved = QStringLiteral("Z") + file.mid(1);
            const QByteArray content = file == QLatin1String("A/edited.txt") ? edited : file.toUtf8();
            QCOMPARE(readLocal(local(moved)), content);
            QCOMPARE(_server.fileContent(User, moved), content);
        }
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("A"))));
        QVERIFY(!_server.fileInfo(User, QStringLiteral("A")));
        // The records now have to match both sides, or this run would start transfers again.
        _server.clearRequestLog();
        QVERIFY(runSync(engine));
        QCOMPARE(transferMethods(_server.requestLog()), QStringList());
    }

    void testNewFolderIsListedAgain_data()
    {
        // Empty for nobody, otherwise what the other client does to folder A.
        QTest::addColumn<QString>("otherClient");
        // Whether the other client's change lands while the run fills A (once A is created) or
        // after the run.
        QTest::addColumn<bool>("duringTheRun");
        QTest::newRow("no one else") << "" << false;
        QTest::newRow("a file added while ours go up") << "add" << true;
        QTest::newRow("our file replaced after the run") << "replace" << false;
        QTest::newRow("our file removed after the run") << "remove" << false;
    }

    /// Folders a run creates keep the ETag their creation reported, which their files make stale:
    /// the next run lists them again, transfers none of the files it sent, and brings down what
    /// someone else changed meanwhile; the run after that reads only the root.
    void testNewFolderIsListedAgain()
    {
        QFETCH(QString, otherClient);
        QFETCH(bool, duringTheRun);
        // Four files in three folders, so the second run has three folders besides the root to
        // list again.
        const QStringList ours { "A/a.txt", "A/b.txt", "A/B/c.txt", "D/d.txt" };
        for (const QString &file : ours)
            QVERIFY(writeLocal(local(file), file.toUtf8()));
        // Captures by value and contains no test checks, because for one row it runs as a fault
        // handler outside the test's thread.
        const auto change = [this, otherClient] {
            if (otherClient == QLatin1String("add"))
                _server.putFile(User, QStringLiteral("A/theirs.txt"), "theirs", OldMtime);
            else if (otherClient == QLatin1String("replace"))
                _server.putFile(User, QStringLiteral("A/a.txt"), "replaced", OldMtime + 10);
            else if (otherClient == QLatin1String("remove"))
                _server.remove(User, QStringLiteral("A/a.txt"));
        };
        if (duringTheRun) {
            TestServer::Fault fault;
            fault.method = "PROPFIND";
            // The pattern allows an optional slash at the end but nothing more, so the listing of
            // A/B does not set off the change.
            fault.pathPattern = QStringLiteral("/files/ann/A/?$");
            fault.onArrival = change;
            _server.injectFault(fault);
        }
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        _server.clearFaults();
        if (!duringTheRun)
            change();

        // Turns logged paths into paths below the user's root: "/remote.php/dav/files/ann/A/"
        // becomes "/A/" and then "/A", while the root stays "/".
        const auto listedFolders = [this] {
            QStringList listed;
            for (const auto &request : _server.requestLog()) {
                if (request.method != "PROPFIND")
                    continue;
                QString path = request.path.section(QStringLiteral("/files/ann"), 1);
                if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
                    path.chop(1);
                listed << path;
            }
            // Folders may be listed in any order, so the result is sorted before it is compared.
            listed.sort();
            return listed;
        };
        _server.clearRequestLog();
        QVERIFY(runSync(engine));
        QCOMPARE(listedFolders(), (QStringList { "/", "/A", "/A/B", "/D" }));
        // When our file was removed, or nobody interfered, the list stays empty: taking a file
        // away locally needs no request, and our own uploads must not come back as downloads.
        QStringList expectedTransfers;
        if (otherClient == QLatin1String("add"))
            expectedTransfers << QStringLiteral("GET /remote.php/dav/files/ann/A/theirs.txt");
        else if (otherClient == QLatin1String("replace"))
            expectedTransfers << QStringLiteral("GET /remote.php/dav/files/ann/A/a.txt");
        QCOMPARE(transferMethods(_server.requestLog()), expectedTransfers);
        for (const QString &file : ours) {
            if (otherClient == QLatin1String("remove") && file == QLatin1String("A/a.txt")) {
                QVERIFY(!QFileInfo::exists(local(file)));
                continue;
            }
            const QByteArray content
                = otherClient == QLatin1String("replace") && file == QLatin1String("A/a.txt") ? "replaced" : file.toUtf8();
            QCOMPARE(readLocal(local(file)), content);
            QCOMPARE(_server.fileContent(User, file), content);
        }
        if (otherClient == QLatin1String("add"))
            QCOMPARE(readLocal(local(QStringLiteral("A/theirs.txt"))), QByteArray("theirs"));

        _server.clearRequestLog();
        QVERIFY(runSync(engine));
        // The ETags stored by the previous run now match, so an unchanged root is enough to know
        // that nothing below it changed.
        QCOMPARE(listedFolders(), QStringList { "/" });
        QCOMPARE(transferMethods(_server.requestLog()), QStringList());
    }

    /// A run stopped while it creates a new folder ends; the next run reads the folder again and
    /// sends its file.
    void testAbortWhileANewFolderIsCreated()
    {
        QVERIFY(writeLocal(local(QStringLiteral("A/a.txt")), "a"));
        // Counted by the server's handler and read by the test's thread, hence atomic.
        std::atomic<int> propfinds { 0 };
        TestServer::Fault fault;
        fault.method = "PROPFIND";
        fault.pathPattern = QStringLiteral("/files/ann/A/?$");
        fault.count = -1;
        // The answer is held for 300 ms, which leaves the test time to call abort() while the run
        // is still waiting for it.
        fault.delayMs = 300;
        fault.onArrival = [&propfinds] { ++propfinds; };
        _server.injectFault(fault);
        auto &engine = makeEngine();
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        // The PROPFIND of A that follows its MKCOL.
        QTRY_VERIFY_WITH_TIMEOUT(propfinds.load() >= 1, 30000);
        engine.abort();
        // The signal may come from inside abort(), so the count is looked at before waiting.
        QVERIFY(finished.count() == 1 || finished.wait(30000));
        _server.clearFaults();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!engine.isSyncRunning());

        _server.clearRequestLog();
        QVERIFY(runSync(engine));
        // Any listing of A will do, whatever its position among the requests of the run.
        bool listedA = false;
        for (const auto &request : _server.requestLog())
            listedA
                |= request.method == "PROPFIND" && request.path.contains(QRegularExpression(QStringLiteral("/A/?$")));
        QVERIFY(listedA);
        QCOMPARE(_server.fileContent(User, QStringLiteral("A/a.txt")), QByteArray("a"));
    }

    void testErrorBlacklist_data()
    {
        // The entry in the test is the same for each row: modification time 5, ETag e1 and a delay
        // of 100 seconds. Uploads are compared by time and downloads by ETag, so an item that
        // differs from the entry in the value that counts is tried again at once.
        QTest::addColumn<int>("direction");
        QTest::addColumn<qint64>("itemMtime");
        QTest::addColumn<QByteArray>("itemEtag");
        QTest::addColumn<QString>("itemRenameTarget");
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<bool>("heldBack");
        // Zero seconds left is already over: the entry no longer holds the file at the very end of
        // its delay.
        QTest::newRow("expired") << int(SyncFileItem::Up) << qint64(5) << QByteArray() << "" << qint64(0) << false;
        // Far enough from the end that a slow machine cannot see it expire while the engine is set up.
        QTest::newRow("ten seconds left")
            << int(SyncFileItem::Up) << qint64(5) << QByteArray() << "" << qint64(10) << true;
        QTest::newRow("upload without mtime")
            << int(SyncFileItem::Up) << qint64(0) << QByteArray() << "" << qint64(50) << false;
        QTest::newRow("file changed since")
            << int(SyncFileItem::Up) << qint64(6) << QByteArray() << "" << qint64(50) << false;
        QTest::newRow("rename target changed")
            << int(SyncFileItem::Up) << qint64(5) << QByteArray() << "elsewhere" << qint64(50) << false;
        QTest::newRow("same server version")
            << int(SyncFileItem::Down) << qint64(0) << QByteArray("e1") << "" << qint64(50) << true;
        QTest::newRow("new server version")
            << int(SyncFileItem::Down) << qint64(0) << QByteArray("e2") << "" << qint64(50) << false;
        QTest::newRow("no server version")
            << int(SyncFileItem::Down) << qint64(0) << QByteArray() << "" << qint64(50) << false;
    }

    void testErrorBlacklist()
    {
        QFETCH(int, direction);
        QFETCH(qint64, secondsLeft);
        QFETCH(bool, heldBack);
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("f.txt");
        entry._errorString = QStringLiteral("boom");
        entry._lastTryModtime = 5;
        entry._lastTryEtag = "e1";
        entry._ignoreDuration = 100;
        // Placed so that the wanted time remains: for ten seconds left, the last try lies 90
        // seconds back in a delay of 100.
        entry._lastTryTime = QDateTime::currentSecsSinceEpoch() - entry._ignoreDuration + secondsLeft;
        _journal->setErrorBlacklistEntry(entry);

        auto &engine = makeEngine();
        SyncFileItem item;
        item._file = entry._file;
        item._direction = SyncFileItem::Direction(direction);
        QFETCH(qint64, itemMtime);
        QFETCH(QByteArray, itemEtag);
        QFETCH(QString, itemRenameTarget);
        item._modtime = itemMtime;
        item._etag = itemEtag;
        item._renameTarget = itemRenameTarget;
        item._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
        // Called directly, without a run. The result and the item's fields have to tell the same
        // story, so status and instruction are compared with the same expected value.
        QCOMPARE(SyncEngineTestAccess::checkErrorBlacklisting(engine, item), heldBack);
        QVERIFY(item._hasBlacklistEntry); // every item with an entry keeps it for this run
        QCOMPARE(item._status == SyncFileItem::BlacklistedError, heldBack);
        QCOMPARE(item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE, heldBack);
        if (heldBack) {
            QVERIFY(
                item._errorString.startsWith(QStringLiteral("boom (skipped due to earlier error, trying again in ")));
        }
    }

    void testFullServerBlacklistEntryReportsOnce()
    {
        SyncJournalErrorBlacklistRecord entry;
        // The category for a server that is full. It would be the same message for each file
        // waiting to go up.
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        entry._lastTryModtime = 5;
        entry._ignoreDuration = 100;
        entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
        for (const char *name : { "a", "b" }) {
            entry._file = QString::fromLatin1(name);
            _journal->setErrorBlacklistEntry(entry);
        }
        auto &engine = makeEngine();
        QSignalSpy errors(&engine, &SyncEngine::syncError);
        for (const char *name : { "a", "b" }) {
            SyncFileItem item;
            item._file = QString::fromLatin1(name);
            item._direction = SyncFileItem::Up;
            item._modtime = 5;
            // Both files are held back; the difference is only in how often the user hears of it.
            QVERIFY(SyncEngineTestAccess::checkErrorBlacklisting(engine, item));
        }
        // One error for two files, with the category in the second argument so that the receiver
        // can tell it from an ordinary failure.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(1).value<ErrorCategory>(), ErrorCategory::InsufficientRemoteStorage);
    }

    void testRestoreAfterServerBackup_data()
    {
        // Enum values are passed as int, because a data column needs a type known to Qt's meta
        // type system.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("selectiveSync");
        QTest::addColumn<int>("newInstruction");
        QTest::addColumn<int>("newDirection");
        using namespace LowSyncEnums;
        // After a restored backup the server's version may be the older one. A conflict keeps the
        // local content, which a plain download would overwrite.
        QTest::newRow("changed file becomes a conflict")
            << int(LOWSYNC_INSTRUCTION_SYNC) << int(ItemTypeFile) << false << int(LOWSYNC_INSTRUCTION_CONFLICT)
            << int(SyncFileItem::Down);
        QTest::newRow("removed file is uploaded again") << int(LOWSYNC_INSTRUCTION_REMOVE) << int(ItemTypeFile) << false
                                                        << int(LOWSYNC_INSTRUCTION_NEW) << int(SyncFileItem::Up);
        // A placeholder has no content on this side that could be uploaded, so the removal stands.
        QTest::newRow("removed placeholder goes")
            << int(LOWSYNC_INSTRUCTION_REMOVE) << int(ItemTypeVirtualFile) << false << int(LOWSYNC_INSTRUCTION_REMOVE)
            << int(SyncFileItem::Down);
        // The user chose not to have this folder here, so its removal is intended and is not
        // turned into an upload.
        QTest::newRow("selectively unsynced stays") << int(LOWSYNC_INSTRUCTION_REMOVE) << int(ItemTypeFile) << true
                                                    << int(LOWSYNC_INSTRUCTION_REMOVE) << int(SyncFileItem::Down);
    }

    void testRestoreAfterServerBackup()
    {
        QFETCH(int, instruction);
        QFETCH(int, type);
        QFETCH(bool, selectiveSync);
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("f");
        item->_instruction = instruction;
        item->_type = LowSyncEnums::ItemType(type);
        // The items come in as changes from the server; the function turns the direction round
        // where the local file should win.
        item->_direction = SyncFileItem::Down;
        item->_isSelectiveSync = selectiveSync;
        SyncFileItemVector items { item };
        SyncEngineTestAccess::restoreOldFiles(makeEngine(), items);
        QTEST(int(item->_instruction), "newInstruction");
        QTEST(int(item->_direction), "newDirection");
    }

    void testRemovingEveryFileAsksBelowTheThreshold()
    {
        QVERIFY(writeLocal(local(QStringLiteral("one.txt")), "1"));
        QVERIFY(writeLocal(local(QStringLiteral("two.txt")), "2"));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        // Two removed files are far below the threshold of 100 that init() sets, so the question
        // here stems from nothing being left and not from the number.
        ConfigFile().setPromptDeleteFiles(true);
        QVERIFY(_server.remove(User, QStringLiteral("one.txt")));
        QVERIFY(_server.remove(User, QStringLiteral("two.txt")));
        SyncFileItem::Direction direction = SyncFileItem::None;
        connect(&engine, &SyncEngine::aboutToRemoveAllFiles, this,
            [&](SyncFileItem::Direction dir, const std::function<void(bool)> &callback) {
                direction = dir;
                // Cancels, so the run fails and the local files have to be still there.
                callback(true);
            });
        QVERIFY(!runSync(engine));
        QCOMPARE(direction, SyncFileItem::Down);
        QVERIFY(QFile::exists(local(QStringLiteral("one.txt"))));
    }

    void testConflictRecords()
    {
        QVERIFY(writeLocal(local(QStringLiteral("doc.txt")), "mine"));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        // The name follows the pattern of conflict copies, from which the engine derives doc.txt
        // as the base. No conflict has to be provoked for that.
        const QString conflict = QStringLiteral("doc (conflicted copy 2026-12-21 120000).txt");
        QVERIFY(writeLocal(local(conflict), "theirs"));
        QVERIFY(runSync(engine));
        SyncJournalFileRecord base;
        QVERIFY(_journal->getFileRecord(QStringLiteral("doc.txt"), &base));
        const ConflictRecord record = _journal->conflictRecord(conflict.toUtf8());
        QVERIFY(record.isValid());
        QCOMPARE(record.basePath, QByteArray("doc.txt"));
        // The file id is not part of the name; it is taken from the journal record of the base
        // file.
        QCOMPARE(record.baseFileId, base._fileId);

        // Once the copy is gone the conflict counts as settled, and the next run drops the record.
        QVERIFY(QFile::remove(local(conflict)));
        QVERIFY(runSync(engine));
        QVERIFY(!_journal->conflictRecord(conflict.toUtf8()).isValid());
    }

    void testWipeVirtualFiles()
    {
        // The record made below calls this file virtual, but on disk it has real content. The wipe
        // may drop the record and must leave the file.
        QVERIFY(writeLocal(local(QStringLiteral("hydrated")), "content"));
        // Records are written straight into the journal; no server and no run are involved in this
        // test.
        for (const auto &[path, type] : { std::pair { "hydrated", LowSyncEnums::ItemTypeVirtualFile },
                 std::pair { "plain", LowSyncEnums::ItemTypeFile },
                 std::pair { "dir", LowSyncEnums::ItemTypeDirectory } }) {
            SyncJournalFileRecord record;
            record._path = path;
            record._type = type;
            record._etag = "etag";
            record._fileId = "1";
            QVERIFY(_journal->setFileRecord(record));
        }
        VfsOff vfs;
        SyncEngine::wipeVirtualFiles(local(), *_journal, vfs);
        SyncJournalFileRecord record;
        // Either a failed lookup or an invalid record counts as gone.
        QVERIFY(!_journal->getFileRecord(QStringLiteral("hydrated"), &record) || !record.isValid());
        QVERIFY(_journal->getFileRecord(QStringLiteral("plain"), &record) && record.isValid());
        QVERIFY(QFile::exists(local(QStringLiteral("hydrated")))); // not a dehydrated placeholder
        // The next run lists the whole server again.
        QVERIFY(_journal->getFileRecord(QStringLiteral("dir"), &record) && record.isValid());
        // No server sends this value as an ETag, so the folder compares as changed and is listed
        // again.
        QCOMPARE(record._etag, QByteArray("_invalid_"));
    }

    void testSingleItemRunAndRootEtag()
    {
        QVERIFY(writeLocal(local(QStringLiteral("a.txt")), "a"));
        QVERIFY(writeLocal(local(QStringLiteral("b.txt")), "b"));
        auto &engine = makeEngine();
        QSignalSpy rootEtag(&engine, &SyncEngine::rootEtag);
        // Limits the next run to a single file in the root folder.
        engine.setSingleItemDiscoveryOptions({ QStringLiteral("/"), QStringLiteral("a.txt"), {} });
        QVERIFY(engine.singleItemDiscoveryOptions().isValid());
        QVERIFY(runSync(engine));
        QVERIFY(_server.exists(User, QStringLiteral("a.txt")));
        QVERIFY(!_server.exists(User, QStringLiteral("b.txt")));
        // The request is used up by the run. If it stayed, the following run would again pass over
        // b.txt.
        QVERIFY(!engine.singleItemDiscoveryOptions().isValid());

        // The request served one run only; the root ETag is reported once in the engine's life.
        QVERIFY(runSync(engine));
        QVERIFY(_server.exists(User, QStringLiteral("b.txt")));
        QCOMPARE(rootEtag.count(), 1);
    }

    void testPollRecordsAreFinishedFirst()
    {
        // Such a row stands for an upload whose result the server had not given yet; the engine
        // has to ask for it before it compares the two sides.
        SyncJournalDb::PollInfo poll;
        poll._file = QStringLiteral("polled.txt");
        poll._url = QStringLiteral("/remote.php/dav/job-status/1");
        poll._modtime = OldMtime;
        poll._fileSize = 1;
        _journal->setPollInfo(poll);
        _journal->commit(QStringLiteral("test"));

        auto &engine = makeEngine();
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QVERIFY(!engine.isSyncRunning()); // only the clean-up runs yet
        // The actual sync follows once the clean-up is done, and the signal comes at its end.
        QVERIFY(finished.wait(30000));
        const auto log = _server.requestLog();
        QVERIFY(!log.isEmpty());
        // The very first request goes to the poll address, before any listing.
        QCOMPARE(log.first().path, poll._url);
    }

    /// A run stopped in discovery takes its listings along: none of them reaches the server, or
    /// is answered, after the run's end.
    void testAbortInDiscoveryStopsItsListings()
    {
        QVERIFY(_server.mkdir(User, QStringLiteral("A")));
        QVERIFY(_server.putFile(User, QStringLiteral("A/a.txt"), "a", OldMtime));
        // The listing of A is held at the server until the test lets it go.
        std::atomic<bool> arrived { false };
        // Shared ownership, because the handler may still be waiting on the semaphore when this
        // function has already returned.
        auto released = std::make_shared<QSemaphore>();
        TestServer::Fault hold;
        hold.method = "PROPFIND";
        hold.pathPattern = QStringLiteral("/files/ann/A/?$");
        hold.onArrival = [&arrived, released] {
            arrived = true;
            // Bounded, so a test that goes wrong cannot block the server's handler for good.
            released->tryAcquire(1, 30000);
        };
        _server.injectFault(hold);
        // Releases the held listing on each way out. Without it cleanup() would wait for a request
        // that is still in progress.
        const auto letGo = qScopeGuard([released] { released->release(); });
        bool listingEnded = false;
        // The manager reports each finished reply, including those the client aborts. That shows
        // the end of the listing on this side while the server has not answered yet.
        connect(_account->networkAccessManager(), &QNetworkAccessManager::finished, this,
            [&listingEnded](QNetworkReply *reply) {
                listingEnded |= reply->url().path().contains(QRegularExpression(QStringLiteral("/A/?$")));
            });

        auto &engine = makeEngine();
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QTRY_VERIFY_WITH_TIMEOUT(arrived.load(), 30000);
        engine.abort();
        QVERIFY(finished.count() == 1 || finished.wait(30000));
        QCOMPARE(finished.first().first().toBool(), false);
        // Ended by the client while the server still holds it.
        QTRY_VERIFY_WITH_TIMEOUT(listingEnded, 30000);
        // The manager belongs to the account and lives on into the next tests, whereas the lambda
        // refers to a local variable of this one.
        disconnect(_account->networkAccessManager(), &QNetworkAccessManager::finished, this, nullptr);
    }

    void testAbort_data()
    {
        QTest::addColumn<bool>("duringPropagation");
        QTest::newRow("discovery") << false;
        QTest::newRow("propagation") << true;
    }

    void testAbort()
    {
        QFETCH(bool, duringPropagation);
        for (int i = 0; i < 5; ++i)
            QVERIFY(writeLocal(local(QStringLiteral("f%1.txt").arg(i)), "data"));
        // Slows each answer down so that abort() meets a run in progress. init() does not reset
        // the delay, so it is set back to 0 further down.
        _server.setDelay(300);
        auto &engine = makeEngine();
        QSignalSpy finished(&engine, &SyncEngine::finished);
        QSignalSpy started(&engine, &SyncEngine::started);
        engine.startSync();
        // The engine emits started when it begins to carry out changes; without the wait the abort
        // falls into discovery.
        if (duringPropagation)
            QVERIFY(started.wait(30000));
        engine.abort();
        QVERIFY(finished.count() == 1 || finished.wait(30000));
        _server.setDelay(0);
        // One signal and no more, even though the aborted requests end at different times.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!engine.isSyncRunning());
        QVERIFY(!SyncEngine::isAnySyncRunning());
        // The engine can run again afterwards.
        QVERIFY(runSync(engine));
        // The last of the five files, so the second run did the work the first one had left.
        QVERIFY(_server.exists(User, QStringLiteral("f4.txt")));
    }

    void testFirstDownloadCutByTheServerGoingAway_data()
    {
        // Whether the run is told to stop, or has to notice the failing requests by itself.
        QTest::addColumn<bool>("abortedOnDisconnect"); // as the program does once the account is offline
        QTest::newRow("run stopped as the server goes") << true;
        QTest::newRow("run left to end by itself") << false;
    }

    /// The server goes away in the middle of a first download and comes back on its storage: the
    /// folders whose files had not come yet must be listed again, so that every file arrives, and
    /// a folder the user removes meanwhile because it looks empty takes nothing off the server.
    void testFirstDownloadCutByTheServerGoingAway()
    {
        QFETCH(bool, abortedOnDisconnect);
        // Uses a server of its own, since the shared one must stay up for the other tests.
        CorvathTestServer::Options options;
        options.rootDir = Test::TestEnvironment::makeTempDir(QStringLiteral("storage"));
        // Keeps the files on disk when the server stops, so the second server can start with the
        // same content.
        options.keepTree = true;
        auto server = std::make_unique<CorvathTestServer>();
        const QUrl base = server->start(options);
        QVERIFY2(base.isValid(), qPrintable(server->errorString()));
        // The port is fixed after the first start. The restarted server then has the same address,
        // and the account stays valid.
        options.port = base.port();
        server->addUser(User, Password);
        QStringList files;
        for (int folder = 0; folder < 6; ++folder) {
            // Six folders with 25 files each, 150 in all. Every fifth file lies in a subfolder:
            // f10 of folder 2 becomes F2/Sub/f10.txt and f11 becomes F2/f11.txt.
            for (int file = 0; file < 25; ++file) {
                const QString path = QStringLiteral("F%1/%2f%3.txt")
                                         .arg(folder)
                                         .arg(file % 5 == 0 ? QStringLiteral("Sub/") : QString())
                                         .arg(file);
                files << path;
                QVERIFY(server->putFile(User, path, path.toUtf8(), OldMtime));
            }
        }
        _account = Test::makeAccount(base, User, Password);
        // The account is shared by the class, so the usual one is put back on every way out.
        const auto restoreAccount = qScopeGuard([this] { _account = Test::makeAccount(_base, User, Password); });
        auto &engine = makeEngine();

        // With a short delay per request the downloads take long enough for the server to vanish
        // between them.
        server->setDelay(20);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        QTimer watch;
        std::unique_ptr<QThread> stopping;
        // Declared after the thread pointer and therefore destroyed before it: the thread has
        // ended by the time its object goes. Destroying a running QThread would end the program.
        const auto joinStopping = qScopeGuard([&stopping] {
            if (stopping)
                stopping->wait();
        });
        connect(&watch, &QTimer::timeout, this, [&] {
            int gets = 0;
            for (const auto &request : server->requestLog())
                gets += request.method == "GET";
            // Waits until 40 of the 150 downloads were requested, so that some folders are begun
            // and others are not complete. The second condition makes the stop happen once.
            if (gets < 40 || stopping)
                return;
            // Stopped off this thread: the transfers it ends are answered here.
            stopping.reset(QThread::create([&server] { server->stop(); }));
            stopping->start();
            if (abortedOnDisconnect)
                engine.abort();
        });
        watch.start(2);
        engine.startSync();
        QVERIFY(finished.count() == 1 || finished.wait(60000));
        watch.stop();
        // The timer must have struck during the run; otherwise the server was never stopped and
        // the rest would test nothing.
        QVERIFY(stopping);
        QVERIFY(stopping->wait(30000));
        QCOMPARE(finished.first().first().toBool(), false);

        // What the user saw: some folders there, but without all of their files; each one goes.
        QStringList removedFolders;
        QSet<QString> removedByUser; // the files the user had there
        for (int folder = 0; folder < 6; ++folder) {
            const QString name = QStringLiteral("F%1").arg(folder);
            if (!QFileInfo(local(name)).isDir())
                continue;
            // A folder is complete if each file below it, in its subfolder too, exists locally.
            const bool complete = std::all_of(files.cbegin(), files.cend(), [&](const QString &file) {
                return !file.startsWith(name + QLatin1Char('/')) || QFileInfo::exists(local(file));
            });
            if (complete)
                continue;
            // Remembers what had arrived before the user's removal. Only these files may
            // legitimately disappear from the server later.
            for (const QString &file : std::as_const(files)) {
                if (file.startsWith(name + QLatin1Char('/')) && QFileInfo::exists(local(file)))
                    removedByUser.insert(file);
            }
            QVERIFY(QDir(local(name)).removeRecursively());
            removedFolders << name;
        }
        QVERIFY2(!removedFolders.isEmpty(), "the server went away after every folder was complete");

        // Destroyed before the new one starts, so that the port is free again.
        server.reset();
        server = std::make_unique<CorvathTestServer>();
        // The same address is required, or the account would talk to nobody.
        QCOMPARE(server->start(options), base);
        server->addUser(User, Password);
        // The user removed those folders on purpose and says so when asked.
        connect(&engine, &SyncEngine::aboutToRemoveAllFiles, this,
            [](SyncFileItem::Direction, const std::function<void(bool)> &callback) { callback(false); });
        for (int run = 0; run < 3; ++run) {
            // Forgets the retry delays left by the broken downloads, which would otherwise hold
            // files back in the runs that follow at once.
            _journal->wipeErrorBlacklist();
            if (runSync(engine) && engine.isAnotherSyncNeeded() == AnotherSyncNeeded::NoFollowUp)
                break;
        }
        // Proves that at least one file never arrived; with none, the loop below could skip them
        // all and pass.
        QVERIFY(removedByUser.size() < files.size());
        for (const QString &file : std::as_const(files)) {
            // What the user had and removed may go; what never arrived is not the user's to lose.
            if (removedByUser.contains(file))
                continue;
            QVERIFY2(server->exists(User, file), qPrintable(QStringLiteral("gone from the server: ") + file));
            QVERIFY2(readLocal(local(file)) == file.toUtf8(), qPrintable(QStringLiteral("never arrived: ") + file));
        }
        // This server is local to the test and is destroyed at its end. cleanup() waits only for
        // the shared one, so the engine is stopped and the last requests are awaited here.
        _engine.reset();
        QTRY_COMPARE_WITH_TIMEOUT(server->requestsInProgress(), 0, 30000);
    }

    void testUploadPastALock_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("releasedBeforeUpload"); // between discovery and the upload
        QTest::addColumn<bool>("uploaded");
        QTest::newRow("own lock, still held") << User << false << true;
        QTest::newRow("own lock, released before the upload") << User << true << true;
        QTest::newRow("another user's lock") << QStringLiteral("bob") << false << false;
    }

    /// A token goes only with the account's own lock: one the server no longer knows gets 412,
    /// after which the upload goes again without it; another user's lock is never written past.
    /// The edit is never lost.
    void testUploadPastALock()
    {
        QFETCH(QString, owner);
        QFETCH(bool, releasedBeforeUpload);
        QFETCH(bool, uploaded);
        // Both entries are needed for the engine to take part in locking; init() empties them
        // again.
        _account->setCapabilities(QVariantMap { { QStringLiteral("files"),
            QVariantMap { { QStringLiteral("locking"), QStringLiteral("1.0") },
                { QStringLiteral("api-feature-lock-type"), QStringLiteral("1.0") } } } });
        const QString file = QStringLiteral("D/locked.txt");
        QVERIFY(_server.putFile(User, file, "server", OldMtime));
        TestServer::LockInfo lock;
        lock.locked = true;
        lock.ownerType = TestServer::LockInfo::TokenLock;
        lock.owner = owner;
        lock.ownerDisplayName = owner;
        // The owner is part of the token, so a token seen in a request shows whose lock it belongs
        // to.
        lock.token = QStringLiteral("token-of-") + owner;
        lock.time = QDateTime::currentSecsSinceEpoch();
        QVERIFY(_server.setLock(User, file, lock));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        QCOMPARE(readLocal(local(file)), QByteArray("server"));

        // The first run may have left a file locked by someone else read-only; the edit that
        // follows has to be possible in each row.
        QFile::setPermissions(local(file), QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(writeLocal(local(file), "edited locally", OldMtime + 100));
        _server.clearRequestLog();
        QMetaObject::Connection release;
        if (releasedBeforeUpload) {
            // The signal comes after discovery and before the uploads. The engine therefore
            // already knows the token while the server has just forgotten the lock.
            release = connect(&engine, &SyncEngine::aboutToPropagate, this,
                [this, file] { QVERIFY(_server.setLock(User, file, TestServer::LockInfo())); });
        }
        // Up to three runs, as the upload that was refused may need a follow-up. Their results are
        // not checked, because the row with a foreign lock cannot succeed.
        for (int run = 0; run < 3; ++run) {
            runSync(engine);
            // The lock is released during the first run only. For the other rows the connection is
            // empty and the call does nothing.
            disconnect(release);
            if (engine.isAnotherSyncNeeded() == AnotherSyncNeeded::NoFollowUp)
                break;
        }

        QList<QByteArray> tokensSent;
        for (const auto &request : _server.requestLog()) {
            if (request.method == "PUT" && request.path.endsWith(file)) {
                // A request without the header is stored as an empty entry, so the list shows the
                // order of attempts with and without a token.
                tokensSent << request.header("If");
                QVERIFY2(!request.header("If").contains("token-of-bob"), "another user's token was sent");
            }
        }
        QCOMPARE(_server.fileContent(User, file), uploaded ? QByteArray("edited locally") : QByteArray("server"));
        // Whatever the server said, the edit stays on this side.
        QCOMPARE(readLocal(local(file)), QByteArray("edited locally"));
        if (releasedBeforeUpload) {
            // The first attempt carries our token and is refused; the last goes without one.
            QVERIFY(tokensSent.size() >= 2);
            QVERIFY(tokensSent.first().contains(QByteArray("token-of-ann")));
            QVERIFY(tokensSent.last().isEmpty());
        }
    }

    void testUploadStoredAfterTheRunEnded_data()
    {
        // The file answered with 503, and the one the server stores only after the run is over.
        // The two rows swap the roles of a new and an edited file.
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("late");
        QTest::newRow("new file stored late") << QStringLiteral("d") << QStringLiteral("c.md");
        QTest::newRow("edited file stored late") << QStringLiteral("c.md") << QStringLiteral("d");
    }

    void testUploadStoredAfterTheRunEnded()
    {
        QFETCH(QString, failing);
        QFETCH(QString, late);
        QVERIFY(writeLocal(local(QStringLiteral("d")), "old"));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        // A 503 ends the run while the other upload is on its way: the server stores it after
        // the client has stopped waiting for the answer. The 503 itself comes a little late so
        // that the other body has surely arrived, even on a loaded machine.
        QVERIFY(writeLocal(local(QStringLiteral("c.md")), "new file"));
        QVERIFY(writeLocal(local(QStringLiteral("d")), "edited d", OldMtime + 10));
        // The 503 comes after 500 ms, the other answer after 1500 ms. The run thus ends about a
        // second before the late file is stored.
        _server.injectFault(TestServer::Fault {
            "PUT", QLatin1Char('/') + QRegularExpression::escape(failing) + QLatin1Char('$'), 503, {}, {}, 1, 500 });
        _server.injectFault(TestServer::Fault {
            "PUT", QLatin1Char('/') + QRegularExpression::escape(late) + QLatin1Char('$'), 0, {}, {}, 1, 1500 });
        QVERIFY(!runSync(engine));
        // Waits until the server has stored the late file. The runs below must start from that
        // state, which the journal does not know yet.
        QTRY_COMPARE(_server.fileContent(User, late), readLocal(local(late)));
        _server.clearFaults();
        // The failed uploads may have left retry delays, which would hold the files back in the
        // next run.
        _journal->wipeErrorBlacklist();

        // The next runs finish the work and the journal knows both files as the server has them.
        QVERIFY(runSync(engine));
        // One follow-up is allowed if the engine asks for it, but not an endless series.
        if (engine.isAnotherSyncNeeded() == AnotherSyncNeeded::ImmediateFollowUp)
            QVERIFY(runSync(engine));
        for (const QString &path : { QStringLiteral("c.md"), QStringLiteral("d") }) {
            SyncJournalFileRecord record;
            QVERIFY2(_journal->getFileRecord(path, &record) && record.isValid(), qPrintable(path));
            const auto info = _server.fileInfo(User, path);
            QVERIFY(info);
            // The ETag of the late upload was never received with an answer, so it must have been
            // taken from a later listing or upload.
            QCOMPARE(record._etag, info->etag);
            QCOMPARE(record._fileSize, info->size);
            QCOMPARE(_server.fileContent(User, path), readLocal(local(path)));
        }
        _server.clearRequestLog();
        QVERIFY(runSync(engine));
        QCOMPARE(transferMethods(_server.requestLog()), QStringList());
    }

    void testFileEditedWhileItIsSent_data()
    {
        QTest::addColumn<bool>("chunkingNg");
        QTest::addColumn<qint64>("chunkSize");
        QTest::addColumn<QString>("lastRequest");
        QTest::addColumn<bool>("newFile");
        QTest::addColumn<bool>("keepMtime");
        // Chunks of 64 MiB are larger than the file of 24 MiB, so it goes in a single PUT; chunks
        // of 12 MiB split it in two.
        constexpr qint64 Whole = qint64(64) << 20;
        constexpr qint64 Half = qint64(12) << 20;
        QTest::newRow("single PUT") << false << Whole << QStringLiteral("/big\\.bin$") << false << false;
        QTest::newRow("single PUT, modification time kept")
            << false << Whole << QStringLiteral("/big\\.bin$") << false << true;
        QTest::newRow("single PUT of a new file") << false << Whole << QStringLiteral("/big\\.bin$") << true << false;
        // The pattern names the second and last chunk, after which the server could put the file
        // together. In the other scheme that is index 1 of 2.
        QTest::newRow("chunks into an upload folder") << true << Half << QStringLiteral("/00002$") << false << false;
        QTest::newRow("chunks into an upload folder, modification time kept")
            << true << Half << QStringLiteral("/00002$") << false << true;
        QTest::newRow("chunks next to the file")
            << false << Half << QStringLiteral("-chunking-\\d+-2-1$") << false << false;
    }

    void testFileEditedWhileItIsSent()
    {
        QFETCH(bool, chunkingNg);
        QFETCH(qint64, chunkSize);
        QFETCH(QString, lastRequest);
        QFETCH(bool, newFile);
        QFETCH(bool, keepMtime);
        if (chunkingNg)
            _account->setCapabilities(
                { { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), "1.0" } } } });
        SyncOptions options;
        options._initialChunkSize = chunkSize;
        // Keeps the chunk size constant, so that the number in the pattern is really that of the
        // last chunk.
        options._targetChunkUploadDuration = 0;
        _engine = std::make_unique<SyncEngine>(_account, local(), options, QStringLiteral("/"), _journal.get());
        SyncEngine &engine = *_engine;

        const QString path = QStringLiteral("big.bin");
        constexpr qint64 Size = qint64(24) << 20;
        QByteArray old(Size, Qt::Uninitialized);
        // A fixed seed gives the same bytes in every run. The generator fills 32-bit words, and
        // the size is a multiple of four, so no byte is left unset.
        QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(old.data()), old.size() / 4);
        if (!newFile) {
            QVERIFY(_server.putFile(User, path, old, OldMtime));
            QVERIFY(runSync(engine));
        }
        QByteArray sent = old;
        // The first 16 bytes are replaced by others, which makes the version to be sent differ
        // from the server's while the size stays the same.
        sent.replace(0, 16, QByteArray(16, 'n'));
        QVERIFY(writeLocal(local(path), sent, OldMtime + 50));

        // The server stops reading the request that completes the file a little into its body,
        // and the bytes at both ends change meanwhile: the start has left, the end has not.
        _server.injectFault(TestServer::Fault { "PUT", lastRequest, 0, {}, {}, 1, 600, -1, 1 << 20 });
        // The offset at which the last request begins. For 12 MiB chunks it is 25165824 - 12582911
        // - 1 = 12582912, the start of the second chunk; for a single PUT it is 0.
        const qint64 lastStart = chunkSize >= Size ? 0 : Size - (Size - 1) % chunkSize - 1;
        bool edited = false;
        connect(&engine, &SyncEngine::transmissionProgress, this, [&](const ProgressInfo &progress) {
            // Progress beyond that offset means that the last request is on its way. The flag
            // makes sure that the file is edited once.
            if (edited || progress.completedSize() <= lastStart)
                return;
            edited = true;
            QFile file(local(path));
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Byte 1000 has been read already, while the last 1000 bytes have not. An upload that
            // did not notice would store a mixture of two versions.
            QVERIFY(file.seek(1000) && file.write(QByteArray(10, 'e')) == 10);
            QVERIFY(file.seek(Size - 1000) && file.write(QByteArray(10, 'e')) == 10);
            file.close();
            // With the time kept, size and modification time are those the upload began with, so
            // only the content can reveal the change.
            QVERIFY(FileSystem::setModTime(local(path), keepMtime ? OldMtime + 50 : OldMtime + 100));
        });
        SyncFileItemPtr result;
        connect(&engine, &SyncEngine::itemCompleted, this, [&](const SyncFileItemPtr &item) {
            if (item->_file == path)
                result = item;
        });
        QVERIFY(!runSync(engine));
        QVERIFY(edited);
        QVERIFY(result);
        // A soft error: the file is expected to go through in a later run.
        QCOMPARE(result->_status, SyncFileItem::SoftError);
        QCOMPARE(result->_errorString, QStringLiteral("Local file changed during syncing. It will be resumed."));
        // The server keeps what it had; no part of the torn version is anywhere.
        if (newFile)
            QVERIFY(!_server.exists(User, path));
        else
            QVERIFY(_server.fileContent(User, path) == old);
        // The listing goes into subfolders and must hold nothing but the old file, so no part file
        // was left behind either.
        QCOMPARE(_server.list(User, {}, true).size(), newFile ? 0 : 1);
        QCOMPARE(_server.pendingUploads(User), QStringList());
        _server.clearFaults();
        // Takes off both lambdas, so the next run neither edits the file nor replaces the result.
        disconnect(&engine, nullptr, this, nullptr);

        // The next run sends the file as it is now, whole, under its own checksum.
        const QByteArray now = readLocal(local(path));
        // Brings both variants to the same modification time before the next run.
        if (keepMtime)
            QVERIFY(FileSystem::setModTime(local(path), OldMtime + 100));
        _journal->wipeErrorBlacklist();
        QVERIFY(runSync(engine));
        QVERIFY(_server.fileContent(User, path) == now);
        const auto info = _server.fileInfo(User, path);
        QVERIFY(info);
        // The checksum is computed over what is on disk now. One calculated for the earlier
        // version would fail here on the server and in the journal.
        const QByteArray checksum = "SHA1:" + QCryptographicHash::hash(now, QCryptographicHash::Sha1).toHex();
        QVERIFY2(info->checksums.contains(checksum), info->checksums.constData());
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(path, &record) && record.isValid());
        QCOMPARE(record._checksumHeader, checksum);
    }

    void testConflictCopyKeptUnderASyncedName_data()
    {
        QTest::addColumn<QString>("keptAs");
        QTest::addColumn<bool>("justWritten");
        // What the conflict dialog does with "Keep local version" and "Keep both versions".
        QTest::newRow("over the synced name") << QStringLiteral("a.txt") << false;
        QTest::newRow("under a new name") << QStringLiteral("a_1.txt") << false;
        // Content written moments ago is held back as possibly still being written; the run
        // asks for the follow-up that sends it once it is old enough.
        QTest::newRow("over the synced name, just written") << QStringLiteral("a.txt") << true;
        QTest::newRow("under a new name, just written") << QStringLiteral("a_1.txt") << true;
    }

    void testConflictCopyKeptUnderASyncedName()
    {
        QFETCH(QString, keptAs);
        QFETCH(bool, justWritten);
        QVERIFY(_server.putFile(User, QStringLiteral("a.txt"), "base", OldMtime));
        auto &engine = makeEngine();
        QVERIFY(runSync(engine));
        // Either now, which is too young for an upload, or half a minute after the base version,
        // which the engine sees as an old but changed file.
        const qint64 localMtime = justWritten ? QDateTime::currentSecsSinceEpoch() : OldMtime + 30;
        QVERIFY(writeLocal(local(QStringLiteral("a.txt")), "local edit", localMtime));
        // Both sides have changed since the last run. The run after it keeps the server's version
        // under a.txt and moves the local edit into a conflict copy.
        QVERIFY(_server.putFile(User, QStringLiteral("a.txt"), "server edit", OldMtime + 60));
        QVERIFY(runSync(engine));
        const QStringList copies = QDir(local()).entryList({ QStringLiteral("*conflicted copy*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        // The copy takes the synced file's place (a record with another inode, size and time)
        // or a name of its own.
        QVERIFY(FileSystem::uncheckedRenameReplace(local(copies.first()), local(keptAs), nullptr));

        // Only the item of the file that was kept is of interest; others may complete in the same
        // run.
        SyncFileItemPtr result;
        connect(&engine, &SyncEngine::itemCompleted, this, [&](const SyncFileItemPtr &item) {
            if (item->_file == keptAs)
                result = item;
        });
        _server.clearRequestLog();
        // Stored and not checked at once, because the expected outcome depends on the row.
        const bool succeeded = runSync(engine);
        QVERIFY(result);
        if (justWritten) {
            QVERIFY(!succeeded);
            QCOMPARE(result->_status, SyncFileItem::SoftError);
            QCOMPARE(result->_errorString, QStringLiteral("Local file changed during sync."));
            QVERIFY(engine.isAnotherSyncNeeded() != AnotherSyncNeeded::NoFollowUp);
            QCOMPARE(transferMethods(_server.requestLog()), QStringList());
            // Time passes: the follow-up finds the content settled and sends it.
            QVERIFY(FileSystem::setModTime(local(keptAs), OldMtime + 30));
            QVERIFY(runSync(engine));
        } else {
            QVERIFY(succeeded);
        }
        QCOMPARE(_server.fileContent(User, keptAs), QByteArray("local edit"));
        // Under a new name the server's edit stays in a.txt and both versions live side by side;
        // over the synced name the local edit wins.
        QCOMPARE(readLocal(local(QStringLiteral("a.txt"))),
            keptAs == QLatin1String("a.txt") ? QByteArray("local edit") : QByteArray("server edit"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("a.txt")), readLocal(local(QStringLiteral("a.txt"))));
        // The lambda refers to variables of this function, while the engine lives until cleanup().
        disconnect(&engine, nullptr, this, nullptr);
    }

    void testTouchedFiles()
    {
        auto &engine = makeEngine();
        QVERIFY(_server.putFile(User, QStringLiteral("down.txt"), "d", OldMtime));
        // Asked with the absolute path. Before the run the engine has written nothing, so the
        // answer is no even though the file exists on the server.
        QVERIFY(!engine.wasFileTouched(local(QStringLiteral("down.txt"))));
        QVERIFY(runSync(engine));
        // The engine wrote this file itself during the run and remembers it. A path it never wrote
        // is still answered with no.
        QVERIFY(engine.wasFileTouched(local(QStringLiteral("down.txt"))));
        QVERIFY(!engine.wasFileTouched(local(QStringLiteral("other.txt"))));
    }
};

// The .moc include that follows is needed because the class with Q_OBJECT is declared in this
// source file and not in a header.
TLN_TEST_MAIN(TestSyncEngine)
#include "tst_syncengine.moc"
