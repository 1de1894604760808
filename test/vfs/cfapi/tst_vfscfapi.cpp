// The cloud-files plug-in as the program uses it: made by the plug-in loader, driven by the real
// sync engine against the test server, and asked for content by the emulated system.

#include "abstractnetworkjob.h"
#include "account.h"
#include "common/utility_win.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "messagecapture.h"
#include "platform/cloudfiles.h"
#include "platform/cloudfilterprotocol.h"
#include "platform/fileattributes.h"
#include "platform/localsocket.h"
#include "platform/placeholderstate.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "vfs.h"

#include "../../network/networktestutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
namespace Cf = TLN::Platform::CloudFiles;

namespace {

// The namespace-scope values are shared by the whole suite. User and Password log in at the test
// server, and Provider becomes the first part of the registry id that the registration test
// builds.
const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
const QString Provider = QStringLiteral("Tolvane");
constexpr qint64 ServerTime = 1700000000;
constexpr quint32 ForeignProcess = 1; // any process but this one
const QString ManagerKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");

// An empty result means either an empty file or one that could not be opened, so a check against
// known bytes is what proves the content. This process does the reading, and its own opens fetch
// nothing: a placeholder therefore reads as zeros, which the refused-open test relies on.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The tests use the sparse flag as the sign that the content has not been fetched. A file that is
// missing or whose attributes cannot be read gives false as well, so a negated check alone does
// not prove that a whole file is there.
bool isSparse(const QString &path)
{
    quint32 attributes = 0;
    return Platform::fileAttributes(path, &attributes) == 0 && (attributes & Platform::FileAttribute::SparseFile);
}

// Keeps the requests that carry file content, in log order, as entries such as "GET /path".
// Listing and folder requests are dropped, so an empty result after a sync means that no content
// moved, not that the server was left alone.
QStringList transfers(const QList<TestServer::LoggedRequest> &log)
{
    QStringList result;
    for (const auto &request : log) {
        if (request.method == "GET" || request.method == "PUT")
            result << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
    }
    return result;
}

// Whether the process sits in an open() call (the system holds it there while it fetches).
bool isHeldInOpen(qint64 pid)
{
    QFile syscall(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    // The first field of the line is the number of the system call the process is blocked in, here
    // in x86-64 numbering. A process that is on the processor shows the word "running" instead,
    // which matches neither number, so callers have to poll.
    const QByteArray number = syscall.readAll().split(' ').value(0).trimmed();
    return number == "257" || number == "2"; // openat, open
}

// Reads the whole log anew on each call, because the filter is a process of its own and may write
// its line after the opener has already ended. A log that does not exist yet reads as empty, which
// lets a caller keep polling.
QString filterLog()
{
    QFile log(Platform::CloudFilter::folder() + QStringLiteral("/filter.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QString shellLibraryPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tolvane_cloud_shell.dll");
}

QStringList subKeys(const HKEY &root, const QString &key)
{
    QStringList names;
    Utility::registryWalkSubKeys(root, key, [&](HKEY, const QString &name) { names << name; });
    return names;
}

// Holds the matching downloads at the server until released.
struct Gate
{
    // A gate is copied into the server's callback, into _gates and to the test. The shared
    // pointers make the copies act on one semaphore and one counter, and keep both alive as long
    // as a callback may still use them.
    std::shared_ptr<QSemaphore> semaphore = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<int>> arrived = std::make_shared<std::atomic<int>>(0);
    // Permits that nobody has taken yet stay in the semaphore, so downloads that arrive after the
    // opening pass too, up to the count. Opening a gate a second time, as cleanup() does, just
    // adds permits.
    void open(int count = 100) { semaphore->release(count); }
};

} // namespace

// Drives the plug-in from three sides: a test changes files on the server, runSync() lets the sync
// engine bring disk and journal in line, and an open through the driver or by a real program asks
// for content. The results are read from the disk, the journal, the driver's records, the server's
// request log and the captured messages. The server and the account live for the whole suite;
// folder, journal and plug-in instance are new for each test. Hydration jobs answer on the test's
// thread, so waiting for an open has to keep the event loop running.
class TestVfsCfApi : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    QString _local; // ends with "/"
    // The plug-in and the engine get this as a plain pointer, so it has to outlive both. cleanup()
    // resets it last for that reason.
    std::unique_ptr<SyncJournalDb> _journal;
    QSharedPointer<Vfs> _vfs;
    std::unique_ptr<SyncEngine> _engine;
    // Holds the gates handed out during a test, so that cleanup() can release downloads the test
    // itself left waiting.
    QList<Gate> _gates;

    // Makes a plug-in instance and starts it on the folder, which registers and connects it.
    // Returns null when the plug-in cannot be made. The account is whatever _account holds at the
    // time of the call, so a test that wants a root of another account swaps that member first.
    // The journal is passed as a plain pointer and has to outlive the instance.
    QSharedPointer<Vfs> startVfs(const QString &localPath, SyncJournalDb *journal, const QString &alias)
    {
        auto vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        if (!vfs)
            return {};
        VfsSetupParams params;
        params.localPath = localPath;
        params.displayName = QStringLiteral("Files of ") + alias;
        params.folderAlias = alias;
        params.navigationPaneClsid = QStringLiteral("{0E2A2D58-8C2F-4D36-9C3B-0A8B0F6B3D11}");
        params.remotePath = QStringLiteral("/");
        params.account = _account;
        params.journal = journal;
        params.providerName = Provider;
        params.providerVersion = QStringLiteral("3.16.5daily");
        vfs->start(params);
        return QSharedPointer<Vfs>(vfs.release());
    }

    // Runs one sync to its end with a new engine and returns the success flag that the finished
    // signal carries. A run that has not ended after 60 seconds counts as failed too, so callers
    // cannot tell the two apart.
    bool runSync()
    {
        SyncOptions options;
        options._vfs = _vfs;
        _engine = std::make_unique<SyncEngine>(_account, _local, options, QStringLiteral("/"), _journal.get());
        QSignalSpy finished(_engine.get(), &SyncEngine::finished);
        _engine->startSync();
        // The signal may already have been emitted inside startSync(). Waiting without looking
        // first would then wait for a second emission and report a time-out for a run that was
        // complete.
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }

    // The lookup's own result is dropped: a path without an entry gives a record that is not
    // valid, which the rename test uses to show that the old name is gone from the journal.
    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        _journal->getFileRecord(path, &rec);
        return rec;
    }

    /// Opens the file as another program; the request once it has ended.
    std::unique_ptr<Cf::OpenRequest> openAndWait(const QString &relative, quint32 processId = ForeignProcess)
    {
        auto request = Cf::Driver::open(_local + relative, processId, QStringLiteral("viewer"));
        // The wait runs the event loop, which the hydration job needs to make progress. Its result
        // is not passed on: after 60 seconds the request comes back unfinished, so a test about
        // stalls has to check isFinished() itself.
        QTest::qWaitFor([&] { return request->isFinished(); }, 60000);
        return request;
    }

    /// With a status, the held downloads are then answered with it.
    Gate holdDownloads(const QString &pathPattern, int status = 0)
    {
        Gate gate;
        TestServer::Fault fault;
        fault.method = "GET";
        // The pattern is a regular expression on the request path. Callers escape the dot and
        // anchor the end, as in "f\.bin$", so that just the wanted file is held.
        fault.pathPattern = pathPattern;
        fault.status = status;
        fault.count = -1;
        // The arrival is counted before the callback blocks, so a count of 1 tells the test that a
        // request has reached the server and is being held. The test goes on polling meanwhile, so
        // this blocks another thread than the test's; hence the atomic counter.
        fault.onArrival = [gate] {
            ++*gate.arrived;
            gate.semaphore->acquire();
        };
        _server.injectFault(fault);
        // Remembered even if the caller drops the returned gate, as the time-out row of the
        // logged-refusal test does. Without this the server's thread would stay blocked after the
        // test.
        _gates << gate;
        return gate;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends what is written to the machine-wide registry into a temporary folder. It has to be
        // set before init() starts the first plug-in instance, because that start already writes
        // its sync root entries.
        qputenv("TLN_MACHINE_REGISTRY_DIR", Test::TestEnvironment::makeTempDir(QStringLiteral("machine")).toUtf8());
        // Several tests count or search log lines, for instance the number of finished hydration
        // jobs. That works on captured messages, so the capture starts before anything is logged
        // by a plug-in.
        Test::startCapturingMessages();
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
        _account = Test::makeAccount(_base, User, Password);
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
    }

    void init()
    {
        // The server outlives the single test, so its files, faults and request log are emptied
        // here. A leftover fault would hit the next test's downloads, since many tests use the
        // same name f.bin.
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        _local = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QLatin1Char('/');
        // The journal gets a folder of its own outside the synced one, so the engine does not meet
        // the database as a file to sync.
        _journal = std::make_unique<SyncJournalDb>(Test::TestEnvironment::makeTempDir(QStringLiteral("db")) + "/journal.db");
        ConfigFile().setPromptDeleteFiles(false);
        // Records and messages are cleared before the start, not after it, so what the start
        // itself logs is kept for the test. A test that starts the plug-in again and counts such
        // lines has to clear them once more.
        Cf::Driver::clearRecords();
        Test::capturedMessages().clear();
        _vfs = startVfs(_local, _journal.get(), QStringLiteral("1"));
        QVERIFY(_vfs);
        QVERIFY(Cf::Driver::isConnected(_local));
    }

    void cleanup()
    {
        // Gates open before anything is torn down: a callback still waiting in its semaphore keeps
        // a server thread blocked. This also covers tests that returned early at a failed check.
        for (auto &gate : _gates)
            gate.open();
        _gates.clear();
        _server.clearFaults();
        // The engine goes first, because it works with both the plug-in instance and the journal.
        // The instance is then stopped before it is unregistered, and the journal goes last.
        _engine.reset();
        // Some tests have removed the folder themselves and reset the pointer, and init() leaves
        // it null when the plug-in cannot be made.
        if (_vfs) {
            _vfs->stop();
            _vfs->unregisterFolder();
        }
        _vfs.reset();
        _journal.reset();
        QFile::remove(shellLibraryPath());
        // The time-out is a static value shared by all network jobs, so a test that shortened it
        // would shorten it for the tests after it. Zero brings back the default.
        AbstractNetworkJob::httpTimeout = 0;
    }

    void testRegistrationWritesTheSyncRootEntries_data()
    {
        QTest::addColumn<bool>("withLibrary");
        QTest::newRow("shell library next to the program") << true;
        QTest::newRow("no shell library") << false;
    }

    void testRegistrationWritesTheSyncRootEntries()
    {
        QFETCH(bool, withLibrary);
        _vfs->stop();
        _vfs->unregisterFolder();
        if (withLibrary)
            QVERIFY(Test::writeFile(shellLibraryPath(), "stand-in"));
        Test::capturedMessages().clear();
        _vfs = startVfs(_local, _journal.get(), QStringLiteral("1"));

        // The user id is written as a Windows-style security id: for user id 1000 this gives
        // "S-1-22-1-1000". The same text is used below as the value name under UserSyncRoots.
        const QString sid = QStringLiteral("S-1-22-1-%1").arg(::getuid());
        // The id has four parts joined by "!": provider, security id, account name and folder
        // alias. With user id 1000 it reads "Tolvane!S-1-22-1-1000!", then the account's display
        // name, then "!1". The final alias is what tells two roots of the same account apart.
        const QString id = QStringLiteral("%1!%2!%3!1").arg(Provider, sid, _account->displayName());
        const QString key = ManagerKey + QLatin1Char('\\') + id;
        // Comparing the whole list rather than looking for one key also shows that unregistering
        // took the entry of init() away and that no second one was left.
        QCOMPARE(subKeys(HKEY_LOCAL_MACHINE, ManagerKey), QStringList { id });
        const auto value = [&](const QString &name) { return Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, name); };
        QCOMPARE(value("Flags").toUInt(), 34u);
        QCOMPARE(value("DisplayNameResource").toString(), QStringLiteral("Files of 1"));
        QCOMPARE(value("IconResource").toString(), QCoreApplication::applicationFilePath() + ",0");
        QCOMPARE(value("CustomStateHandler").toString(), QStringLiteral("{1E62D59A-6EA4-476C-B707-4A32E88ED822}"));
        QCOMPARE(value("ThumbnailProvider").toString(), QStringLiteral("{6FF9B5B6-389F-444A-9FDD-A286C36EA079}"));
        QCOMPARE(value("NamespaceCLSID").toString(), QStringLiteral("{0E2A2D58-8C2F-4D36-9C3B-0A8B0F6B3D11}"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key + "\\UserSyncRoots", sid).toString(), _local);

        const QString appId = QStringLiteral("{E314A650-DCA4-416E-974E-18EA37C213EA}");
        const QString appKey = "Software\\Classes\\AppID\\" + appId;
        const auto user = [](const QString &k, const QString &name) {
            return Utility::registryGetKeyValue(HKEY_CURRENT_USER, k, name);
        };
        // The machine-wide sync root entries checked above are written in both rows. The user's
        // class entries depend on the library: without it they are left out and one message names
        // the folder that was searched.
        QCOMPARE(Utility::registryKeyExists(HKEY_CURRENT_USER, appKey), withLibrary);
        QCOMPARE(Test::countMessages("Dll does not exist in"), withLibrary ? 0 : 1);
        if (!withLibrary) {
            QVERIFY(Test::capturedMessages().filter("Dll does not exist in").first().contains(QCoreApplication::applicationDirPath()));
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{6FF9B5B6-389F-444A-9FDD-A286C36EA079}"));
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{1E62D59A-6EA4-476C-B707-4A32E88ED822}"));
            return;
        }
        QCOMPARE(user(appKey, "").toString(), QStringLiteral("Tolvane CfApi Shell Extensions"));
        QCOMPARE(user(appKey, "DllSurrogate").toString(), QString());
        // These are the two class ids that the sync root entry names as ThumbnailProvider and
        // CustomStateHandler. Each class has to point back to the shared AppID and to the
        // library's path, or the entry would name a handler that cannot be found.
        const QList<QPair<QString, QString>> handlers {
            { "{6FF9B5B6-389F-444A-9FDD-A286C36EA079}", "Tolvane Thumbnail Handler" },
            { "{1E62D59A-6EA4-476C-B707-4A32E88ED822}", "Tolvane Custom State Handler" },
        };
        for (const auto &[clsid, name] : handlers) {
            const QString classKey = "Software\\Classes\\CLSID\\" + clsid;
            QCOMPARE(user(classKey, "AppID").toString(), appId);
            QCOMPARE(user(classKey, "").toString(), name);
            QCOMPARE(user(classKey + "\\InprocServer32", "").toString(), QDir::toNativeSeparators(shellLibraryPath()));
            QCOMPARE(user(classKey + "\\InprocServer32", "ThreadingModel").toString(), QStringLiteral("Apartment"));
        }
    }

    void testUnwritableMachineStoreStillRegistersAndConnects()
    {
        _vfs->stop();
        _vfs->unregisterFolder();
        // The old value is kept because the variable belongs to the whole process and the later
        // tests need the store that initTestCase() set up.
        const QByteArray saved = qgetenv("TLN_MACHINE_REGISTRY_DIR");
        // A file where the store's folder should be: nothing can be written there, not even by root.
        const QString blocked = Test::TestEnvironment::makeTempDir(QStringLiteral("blocked")) + "/store";
        QVERIFY(Test::writeFile(blocked, "not a folder"));
        qputenv("TLN_MACHINE_REGISTRY_DIR", blocked.toUtf8());
        _vfs = startVfs(_local, _journal.get(), QStringLiteral("1"));
        // The outcomes are stored first and checked after the variable has been put back. A
        // failing QVERIFY returns from the function at once, and checking here would leave the
        // blocked store in place for the tests that follow.
        const bool connected = Cf::Driver::isConnected(_local);
        const bool registered = Cf::registeredSyncRoot(_local, nullptr, nullptr);
        qputenv("TLN_MACHINE_REGISTRY_DIR", saved);
        QVERIFY(registered);
        QVERIFY(connected);
        // The failure is reported in the log once, while registration and connection carry on: the
        // machine-wide entries are not a condition for serving the folder.
        QCOMPARE(Test::countMessages("Failed to create the registry key for path:"), 1);
    }

    void testFirstRunMakesPlaceholdersAndOpeningHydrates()
    {
        const QByteArray small = Test::randomBytes(10000, 1);
        const QByteArray big = Test::randomBytes(1024 * 1024, 2);
        QVERIFY(_server.mkdir(User, "A"));
        QVERIFY(_server.putFile(User, "A/small.bin", small, ServerTime));
        QVERIFY(_server.putFile(User, "big.bin", big, ServerTime + 5));
        QVERIFY(runSync());
        // The first sync makes both files from the server's listing alone. A GET in the log here
        // would mean that it had downloaded content.
        QVERIFY(transfers(_server.requestLog()).isEmpty());

        // Placeholders with the server's size, time and file id, in sync.
        const QString smallPath = _local + "A/small.bin";
        QVERIFY(isSparse(smallPath));
        QCOMPARE(QFileInfo(smallPath).size(), 10000);
        QCOMPARE(QFileInfo(smallPath).lastModified().toSecsSinceEpoch(), ServerTime);
        QCOMPARE(record("A/small.bin")._type, LowSyncEnums::ItemTypeVirtualFile);
        Platform::PlaceholderState state;
        QVERIFY(Platform::readPlaceholderState(smallPath, &state));
        QVERIFY(state.inSync);
        const std::u16string id = QString::fromUtf8(record("A/small.bin")._fileId).toStdU16String();
        // The placeholder's identity is the file id in UTF-16 including the closing null
        // character, at two bytes a character. An id of 3 characters gives (3 + 1) * 2 = 8 bytes.
        // The next check makes sure that the id is not empty, since two empty ids would compare
        // equal as well.
        QCOMPARE(state.identity, QByteArray(reinterpret_cast<const char *>(id.c_str()), qsizetype(id.size() + 1) * 2));
        QVERIFY(!record("A/small.bin")._fileId.isEmpty());
        // Folders carry placeholder state too, although there is nothing to fetch for them.
        QVERIFY(Platform::readPlaceholderState(_local + "A", &state));
        QVERIFY(_vfs->isPlaceHolderInSync(_local + "A"));

        QSignalSpy begin(_vfs.data(), &Vfs::beginHydrating);
        QSignalSpy done(_vfs.data(), &Vfs::doneHydrating);
        auto request = openAndWait("A/small.bin");
        QCOMPARE(request->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(smallPath), small);
        QVERIFY(!isSparse(smallPath));
        // Writing the blocks would by itself leave the current time on the file. The server's time
        // has to be there afterwards, or the next sync would take the hydrated file for a changed
        // one.
        QCOMPARE(QFileInfo(smallPath).lastModified().toSecsSinceEpoch(), ServerTime);
        const auto blocks = Cf::Driver::transfers();
        // The 10000 bytes come in one block of 8192, which is two times 4096, and a rest of 1808.
        // Only the block that ends the file may have a length that is no multiple of 4096.
        QCOMPARE(blocks.size(), 2);
        QCOMPARE(blocks[0].offset, 0);
        QCOMPARE(blocks[0].length, 8192);
        QCOMPARE(blocks[1].offset, 8192);
        QCOMPARE(blocks[1].length, 1808);
        const auto progress = Cf::Driver::progressReports();
        QCOMPARE(progress.size(), 1);
        QCOMPARE(progress[0].total, 10000);
        QCOMPARE(progress[0].completed, 0);
        // The journal entry turns from virtual to ordinary as part of the hydration, without a
        // sync run in between.
        QCOMPARE(record("A/small.bin")._type, LowSyncEnums::ItemTypeFile);
        QCOMPARE(record("A/small.bin")._fileSize, 10000);
        QCOMPARE(begin.size(), 1);
        QCOMPARE(done.size(), 1);
        QVERIFY(!_vfs->isHydrating());

        // Drops the records of the small file, so that the loop below looks at the blocks of
        // big.bin alone.
        Cf::Driver::clearRecords();
        request = openAndWait("big.bin");
        QCOMPARE(request->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + "big.bin"), big);
        for (const auto &block : Cf::Driver::transfers()) {
            // 1 MiB is 256 times 4096, so here even the last block is a whole multiple and the
            // check needs no exception for the end of the file.
            QVERIFY(block.length % 4096 == 0);
            QCOMPARE(block.completionStatus, Cf::StatusCode::Success);
        }

        _server.clearRequestLog();
        // A sync after the hydration has to find nothing to do. A PUT would mean that the fetched
        // content was taken for a local edit, a GET that it was fetched twice.
        QVERIFY(runSync());
        QCOMPARE(transfers(_server.requestLog()), QStringList());
        QCOMPARE(record("big.bin")._type, LowSyncEnums::ItemTypeFile);
    }

    void testServerChangeUpdatesThePlaceholderAndBytesWrittenIntoOneAreKeptAside()
    {
        QVERIFY(_server.putFile(User, "s.txt", "first", ServerTime));
        QVERIFY(_server.putFile(User, "l.txt", "server text", ServerTime));
        QVERIFY(runSync());

        // A change on the server only changes the placeholder's size and time.
        QVERIFY(_server.putFile(User, "s.txt", "second, longer", ServerTime + 60));
        _server.clearRequestLog();
        // A program writes into the other placeholder while no filter guards it: its bytes lie
        // among holes that are no content, so they are no version of the file.
        QVERIFY(Test::writeFile(_local + "l.txt", "typed by the user"));
        // The time is set well apart from the server's, so that the sync sees the file as changed.
        // The check after it makes sure of the starting point: despite the written bytes the file
        // still counts as sparse.
        QVERIFY(FileSystem::setModTime(_local + "l.txt", ServerTime + 120));
        QVERIFY(isSparse(_local + "l.txt"));
        QVERIFY(runSync());

        QVERIFY(isSparse(_local + "s.txt"));
        // "second, longer" has 14 characters against the 5 of "first". The new size shows although
        // no content was fetched, because size and time come from the server's listing.
        QCOMPARE(QFileInfo(_local + "s.txt").size(), 14);
        QCOMPARE(QFileInfo(_local + "s.txt").lastModified().toSecsSinceEpoch(), ServerTime + 60);
        QVERIFY(transfers(_server.requestLog()).filter("PUT").isEmpty());
        QCOMPARE(_server.fileContent(User, "l.txt"), QByteArray("server text"));
        // The written bytes are kept beside the placeholder, which is the server's again.
        const QStringList copies = QDir(_local).entryList({ "l (conflicted copy *" }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        // The copy is an ordinary file with content of its own. Were it sparse as well, the user's
        // text would sit in something that counts as a placeholder.
        QVERIFY(!isSparse(_local + copies.first()));
        QVERIFY(contentOf(_local + copies.first()).startsWith("typed by the user"));
        QVERIFY(isSparse(_local + "l.txt"));
        // The size is that of "server text" again, 11 bytes, and no longer that of the 17 bytes
        // typed over it.
        QCOMPARE(QFileInfo(_local + "l.txt").size(), 11);
        QCOMPARE(QFileInfo(_local + "l.txt").lastModified().toSecsSinceEpoch(), ServerTime);
        QVERIFY(_vfs->isPlaceHolderInSync(_local + "l.txt"));
        QCOMPARE(record("l.txt")._type, LowSyncEnums::ItemTypeVirtualFile);
        // Opening both files shows that the placeholders are usable and not just look right: each
        // one hydrates to what the server has, with no trace of the typed text.
        QCOMPARE(openAndWait("s.txt")->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + "s.txt"), QByteArray("second, longer"));
        QCOMPARE(openAndWait("l.txt")->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + "l.txt"), QByteArray("server text"));
    }

    void testAChangeOfSizeOrTimeAloneIsNoEdit_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("programStopped"); // changed while the program was not running
        // Crosses the four kinds of change with both states of the program, which gives eight
        // rows.
        for (const bool stopped : { false, true }) {
            const char *when = stopped ? "program stopped" : "program running";
            QTest::addRow("touch, %s", when) << "touch" << stopped;
            QTest::addRow("time set back, %s", when) << "old time" << stopped;
            QTest::addRow("truncated shorter, %s", when) << "shorter" << stopped;
            QTest::addRow("truncated longer, %s", when) << "longer" << stopped;
        }
    }

    void testAChangeOfSizeOrTimeAloneIsNoEdit()
    {
        QFETCH(QString, change);
        QFETCH(bool, programStopped);
        const QByteArray content = Test::randomBytes(50000, 21);
        QVERIFY(_server.putFile(User, "f.bin", content, ServerTime));
        QVERIFY(runSync());
        const QString path = _local + "f.bin";
        QVERIFY(isSparse(path));
        // The engine is dropped before the stop because it works with the plug-in instance. The
        // journal stays open, so the restart below compares the disk with entries written before
        // the change.
        if (programStopped) {
            _engine.reset();
            _vfs->stop();
        }

        const QByteArray native = QFile::encodeName(path);
        if (change == "touch") {
            // A null time argument sets access and modification time to now, which is the plain
            // effect of touch without the open that would hydrate the file.
            QCOMPARE(::utimensat(AT_FDCWD, native.constData(), nullptr, 0), 0);
        } else if (change == "old time") {
            QVERIFY(FileSystem::setModTime(path, 1577836800)); // 2020-01-01
        } else {
            // truncate() changes the size without writing a byte: 50000 becomes 5 or 80000. No
            // content of the user is involved, so nothing needs to be uploaded or kept aside.
            QCOMPARE(::truncate(native.constData(), change == "shorter" ? 5 : 80000), 0);
        }
        // Guards the test itself: if the change had not reached the disk, the checks below would
        // pass without having tested anything.
        QVERIFY(QFileInfo(path).size() != 50000 || QFileInfo(path).lastModified().toSecsSinceEpoch() != ServerTime);

        if (programStopped) // it starts again with its journal from before the change
            _vfs = startVfs(_local, _journal.get(), QStringLiteral("1"));
        _server.clearRequestLog();
        QVERIFY(runSync());
        QVERIFY(transfers(_server.requestLog()).filter("PUT").isEmpty());
        QCOMPARE(_server.fileContent(User, "f.bin"), content);
        // The placeholder of the server's version again.
        QVERIFY(isSparse(path));
        QCOMPARE(QFileInfo(path).size(), 50000);
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), ServerTime);
        QVERIFY(_vfs->isPlaceHolderInSync(path));
        QCOMPARE(record("f.bin")._type, LowSyncEnums::ItemTypeVirtualFile);
        // Unlike bytes written into a placeholder, a bare change of size or time leaves nothing
        // worth keeping, so no conflict copy may appear.
        QCOMPARE(QDir(_local).entryList({ "*conflicted copy*" }, QDir::Files), QStringList());

        _server.clearRequestLog();
        // A second run shows that the repair has settled. A journal entry that still disagreed
        // with the disk would make the engine act on the file again.
        QVERIFY(runSync());
        QVERIFY(transfers(_server.requestLog()).isEmpty());
        QCOMPARE(openAndWait("f.bin")->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(path), content);
    }

    void testATimeSetAfterTheHydrationItCausedKeepsTheContent()
    {
        // What touch does: its open hydrates the placeholder, then it sets the time. No byte was
        // written: the server's file keeps its content.
        const QByteArray content = Test::randomBytes(40000, 25);
        QVERIFY(_server.putFile(User, "f.bin", content, ServerTime));
        QVERIFY(runSync());
        QCOMPARE(openAndWait("f.bin")->result(), Cf::StatusCode::Success);
        // The new time makes the engine look at the file although its bytes are the server's. The
        // journal takes over the new time while the server keeps its content.
        QVERIFY(FileSystem::setModTime(_local + "f.bin", ServerTime + 500));
        QVERIFY(runSync());
        QCOMPARE(_server.fileContent(User, "f.bin"), content);
        QCOMPARE(record("f.bin")._type, LowSyncEnums::ItemTypeFile);
        QCOMPARE(record("f.bin")._modtime, ServerTime + 500);

        // A real edit of the same size still goes up.
        QByteArray edited = content;
        // Flipping the bits of one byte keeps the size at 40000. The edit is thus to be found by
        // time and content, which rules out an engine that compares sizes alone.
        edited[0] = char(~edited[0]);
        QVERIFY(Test::writeFile(_local + "f.bin", edited));
        QVERIFY(FileSystem::setModTime(_local + "f.bin", ServerTime + 900));
        QVERIFY(runSync());
        QCOMPARE(_server.fileContent(User, "f.bin"), edited);
    }

    void testAPlaceholderRenamedWhileItHydratesMovesOnTheServer_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("renamed") << "renamed.bin";
        QTest::newRow("moved into another folder") << "B/moved.bin";
    }

    void testAPlaceholderRenamedWhileItHydratesMovesOnTheServer()
    {
        QFETCH(QString, target);
        const QByteArray content = Test::randomBytes(300000, 22);
        QVERIFY(_server.putFile(User, "f.bin", content, ServerTime));
        // The target folder is made on the server before the first sync, so that it exists locally
        // when the placeholder is moved into it.
        QVERIFY(_server.mkdir(User, "B"));
        QVERIFY(runSync());
        Gate gate = holdDownloads("f\\.bin$");
        auto request = Cf::Driver::open(_local + "f.bin", ForeignProcess);
        // The rename has to come while the download is held at the server. Renaming before the
        // request arrived would test an ordinary rename, after the release possibly a finished
        // hydration.
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);
        QVERIFY(QFile::rename(_local + "f.bin", _local + target));
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(request->isFinished(), 30000);
        // The content could not land under a name that is gone: the opener gets an error.
        QVERIFY(request->result() != Cf::StatusCode::Success);
        QTRY_VERIFY_WITH_TIMEOUT(!_vfs->isHydrating(), 30000);
        QVERIFY(!QFileInfo::exists(_local + "f.bin"));
        QVERIFY(isSparse(_local + target));

        _server.clearRequestLog();
        QVERIFY(runSync());
        // Gathers just the requests that change the server. The expected list is a single MOVE: a
        // DELETE followed by a PUT would reach the same names but would have to upload content
        // that is not on this disk.
        QStringList sent;
        for (const auto &logged : _server.requestLog()) {
            if (logged.method == "DELETE" || logged.method == "MOVE" || logged.method == "PUT")
                sent << QString::fromLatin1(logged.method) + QLatin1Char(' ') + logged.path;
        }
        QCOMPARE(sent, QStringList { "MOVE /remote.php/dav/files/ann/f.bin" });
        QVERIFY(!_server.exists(User, "f.bin"));
        QCOMPARE(_server.fileContent(User, target), content);
        QVERIFY(isSparse(_local + target));
        QCOMPARE(record(target)._type, LowSyncEnums::ItemTypeVirtualFile);
        QCOMPARE(record(target)._fileSize, content.size());
        QVERIFY(!record("f.bin").isValid());
        // The moved placeholder has to stay usable: under its new name it fetches the whole
        // content, although the first fetch was broken off.
        QCOMPARE(openAndWait(target)->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + target), content);
    }

    void testRefusedOpensLeaveThePlaceholder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status"); // of the failure the plug-in reports; 0 for none
        QTest::newRow("own process") << "own" << 0;
        QTest::newRow("no virtual record") << "norecord" << 0;
        QTest::newRow("server 404") << "404" << 404;
        QTest::newRow("server 500") << "500" << 500;
        QTest::newRow("connection cut mid-body") << "cut" << 200;
        QTest::newRow("longer on the server since the run") << "longer" << 0;
        QTest::newRow("shorter on the server since the run") << "shorter" << 0;
    }

    void testRefusedOpensLeaveThePlaceholder()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(20000, 3), ServerTime));
        QVERIFY(runSync());
        QString relative = "f.bin";
        if (kind == "norecord") {
            relative = "stray.bin";
            // Makes the placeholder directly through the plug-in, past the engine. The file is
            // then on disk like the others, but the journal has no entry for it.
            QVERIFY(_vfs->createPlaceholder(*SyncFileItem::fromSyncJournalFileRecord([] {
                SyncJournalFileRecord rec;
                rec._path = "stray.bin";
                rec._modtime = ServerTime;
                rec._fileSize = 30;
                rec._fileId = "9";
                return rec;
            }())));
        } else if (kind == "longer" || kind == "shorter") {
            // Content that does not fit the placeholder is no content of it.
            QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(kind == "longer" ? 30000 : 10000, 4), ServerTime));
        } else if (kind != "own") {
            TestServer::Fault fault;
            fault.method = "GET";
            fault.pathPattern = "f\\.bin$";
            // A cut answer starts as a normal one, so no failing status is set: the connection
            // ends after 5000 of the 20000 bytes.
            fault.status = kind == "cut" ? 0 : status;
            fault.cutAfterBytes = kind == "cut" ? 5000 : -1;
            _server.injectFault(fault);
        }
        QSignalSpy failures(_vfs.data(), &Vfs::failureHydrating);
        _server.clearRequestLog();

        auto request = openAndWait(relative, kind == "own" ? quint32(::getpid()) : ForeignProcess);
        QCOMPARE(request->result(), Cf::StatusCode::Unsuccessful);
        QVERIFY(isSparse(_local + relative));
        // This process reads the holes as zeros without starting a fetch. The check covers partly
        // received content as well: the 5000 bytes of the cut answer must not be left in the file.
        QCOMPARE(contentOf(_local + relative), QByteArray(QFileInfo(_local + relative).size(), '\0'));
        QVERIFY(!_vfs->isHydrating());
        if (kind != "norecord")
            QVERIFY(record(relative).isVirtualFile());
        // These two opens are turned down before a download starts, so there is neither a request
        // at the server nor a failure to report. The remaining rows did start a job and are
        // checked further down.
        if (kind == "own" || kind == "norecord") {
            QVERIFY(transfers(_server.requestLog()).isEmpty()); // no job was made
            QVERIFY(failures.isEmpty());
            return;
        }
        // The log tells the result the opener got, and why.
        const QStringList finished = Test::capturedMessages().filter("Hydration job finalized");
        QCOMPARE(finished.size(), 1);
        QVERIFY2(!finished[0].contains("Success"), qPrintable(finished[0]));
        QCOMPARE(failures.size(), 1);
        if (kind == "longer" || kind == "shorter") {
            QCOMPARE(QFileInfo(_local + relative).size(), 20000);
            QVERIFY(failures[0][2].toString().contains("The file changed on the server"));
            QVERIFY(finished[0].contains("The file changed on the server"));
            return;
        }
        // The failure signal carries the network error, the HTTP status, a text and the file's
        // path relative to the folder, in this order. The status is not compared for the cut
        // connection, whose answer began normally.
        QVERIFY(failures[0][0].toInt() != 0); // the network error
        if (kind != "cut")
            QCOMPARE(failures[0][1].toInt(), status);
        QVERIFY(!failures[0][2].toString().isEmpty());
        QCOMPARE(failures[0][3].toString(), relative);
    }

    void testSecondOpenOfARunningHydrationIsRefused()
    {
        const QByteArray content = Test::randomBytes(9000, 4);
        QVERIFY(_server.putFile(User, "f.bin", content, ServerTime));
        QVERIFY(runSync());
        Gate gate = holdDownloads("f\\.bin$");
        auto first = Cf::Driver::open(_local + "f.bin", ForeignProcess);
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);

        // The second open ends while the first is still held, so the refusal does not wait for the
        // download. This holds for opens put to the driver directly; programs that come through
        // the filter share one fetch, as the test with two readers shows.
        auto second = openAndWait("f.bin");
        QCOMPARE(second->result(), Cf::StatusCode::Unsuccessful);
        QVERIFY(_vfs->isHydrating());

        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(first->isFinished(), 30000);
        QCOMPARE(first->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + "f.bin"), content);
    }

    void testCancelledOpenRecreatesThePlaceholder()
    {
        QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(9000, 5), ServerTime));
        QVERIFY(runSync());
        Gate gate = holdDownloads("f\\.bin$");
        auto request = Cf::Driver::open(_local + "f.bin", ForeignProcess);
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);
        request->giveUp();
        // The request has to end while the server still holds the download. Opening the gate first
        // would let the content arrive and leave open which of the two ended the request.
        QTRY_VERIFY_WITH_TIMEOUT(request->isFinished(), 30000);
        gate.open();
        QCOMPARE(request->result(), Cf::StatusCode::Unsuccessful);
        QVERIFY(isSparse(_local + "f.bin"));
        QCOMPARE(QFileInfo(_local + "f.bin").size(), 9000);
        QCOMPARE(QFileInfo(_local + "f.bin").lastModified().toSecsSinceEpoch(), ServerTime);
        QCOMPARE(record("f.bin")._type, LowSyncEnums::ItemTypeVirtualFile);
        QVERIFY(!_vfs->isHydrating());
    }

    void testStalledServerEndsInARefusal()
    {
        QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(9000, 6), ServerTime));
        QVERIFY(runSync());
        // Set before the open, so that the job it starts already runs with one second instead of
        // the default.
        AbstractNetworkJob::httpTimeout = 1;
        Gate gate = holdDownloads("f\\.bin$");
        auto request = openAndWait("f.bin");
        // The gate opens after the wait, so it cannot be what ended the request. The next check is
        // needed because openAndWait() also returns when its own 60 seconds have passed.
        gate.open();
        QVERIFY(request->isFinished());
        QCOMPARE(request->result(), Cf::StatusCode::Unsuccessful);
        QVERIFY(isSparse(_local + "f.bin"));
        QVERIFY(record("f.bin").isVirtualFile());
    }

    void testAnotherProcessOnTheSocketsGetsNothing()
    {
        const QByteArray content = Test::randomBytes(9000, 7);
        QVERIFY(_server.putFile(User, "f.bin", content, ServerTime));
        QVERIFY(runSync());
        Gate gate = holdDownloads("f\\.bin$");
        auto request = Cf::Driver::open(_local + "f.bin", ForeignProcess);
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);

        // The sockets live in a folder of this process below the user's runtime folder.
        QStringList sockets;
        QDirIterator it(Platform::runtimeFolder(), { "hydration-*" }, QDir::Dirs);
        // QDir::System makes the listing include sockets, which a plain file filter leaves out.
        // After next() the iterator's filePath() still names the folder being listed.
        while (it.hasNext()) {
            for (const QString &name : QDir(it.next()).entryList(QDir::System))
                sockets << it.filePath() + "/" + name;
        }
        // The download is held at this point, so the running job has its sockets in place: two of
        // them for one hydration.
        QCOMPARE(sockets.size(), 2);
        // In Qt's permission flags 0x0070 stands for the group and 0x0007 for others. The masked
        // value has to be empty: the folder is open to its owner alone.
        QCOMPARE(QFileInfo(QFileInfo(sockets[0]).path()).permissions() & 0x0077, QFileDevice::Permissions());
        for (const QString &socket : std::as_const(sockets)) {
            // Sends, reads what comes, and prints the number of bytes it received.
            QProcess peer;
            peer.start(QCoreApplication::applicationDirPath() + "/cfapi_socketpeer", { socket });
            // The job answers on this thread: wait with its events running.
            QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QProcess::NotRunning, 30000);
            QCOMPARE(peer.readAllStandardOutput().trimmed(), QByteArray("0"));
        }
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(request->isFinished(), 30000);
        // After both foreign connections the real transfer still completes, so a stranger on a
        // socket neither gets bytes nor breaks the hydration under way.
        QCOMPARE(request->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + "f.bin"), content);
    }

    void testAnyProgramsReadHydratesThePlaceholder_data()
    {
        QTest::addColumn<int>("serverStatus"); // 0: the server answers normally
        QTest::newRow("served") << 0;
        QTest::newRow("server error") << 500;
    }

    void testAnyProgramsReadHydratesThePlaceholder()
    {
        QFETCH(int, serverStatus);
        // Without the filter a program's open goes straight to the file system, and the readers
        // below would see the zeros of an unfilled placeholder.
        if (!Cf::Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify); the driver alone hydrates here");
        const QByteArray content = Test::randomBytes(50000, 10);
        QVERIFY(_server.putFile(User, "A/f.bin", content, ServerTime));
        QVERIFY(runSync());
        QVERIFY(isSparse(_local + "A/f.bin"));
        // Two programs at once: one fetch serves both.
        Gate gate = holdDownloads("f\\.bin$", serverStatus);
        QProcess cat[2];
        for (auto &reader : cat)
            reader.start("cat", { _local + "A/f.bin" });
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);
        // Both programs have to be held in their open before the gate opens. A program that came
        // later would find the file hydrated, and a single download would prove nothing about
        // sharing.
        QTRY_VERIFY_WITH_TIMEOUT(isHeldInOpen(cat[0].processId()) && isHeldInOpen(cat[1].processId()), 30000);
        gate.open();
        // The plug-in serves the opens on this thread: wait with its events running.
        QTRY_VERIFY_WITH_TIMEOUT(cat[0].state() == QProcess::NotRunning && cat[1].state() == QProcess::NotRunning, 60000);
        // Still one arrival at the server after both programs have ended: the second open joined
        // the running fetch instead of starting its own.
        QCOMPARE(gate.arrived->load(), 1);
        for (auto &reader : cat) {
            if (serverStatus) {
                QVERIFY(reader.exitCode() != 0);
                QCOMPARE(reader.readAllStandardOutput(), QByteArray()); // an error, never zeros
            } else {
                QCOMPARE(reader.exitCode(), 0);
                QCOMPARE(reader.readAllStandardOutput(), content);
            }
        }
        if (serverStatus) {
            QVERIFY(isSparse(_local + "A/f.bin"));
            return;
        }
        QVERIFY(!isSparse(_local + "A/f.bin"));
        QCOMPARE(record("A/f.bin")._type, LowSyncEnums::ItemTypeFile);
    }

    void testWithTheProgramStoppedPlaceholdersAreNeitherReadNorWritten()
    {
        if (!Cf::Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify)");
        const QByteArray content = Test::randomBytes(4096, 11);
        QVERIFY(_server.putFile(User, "f.txt", content, ServerTime));
        QVERIFY(runSync());
        QVERIFY(isSparse(_local + "f.txt"));
        // The engine is kept, but it does nothing between runs. From here on no plug-in serves the
        // folder, so the filter has nobody to ask for content.
        _vfs->stop(); // the program quits; the filter stays

        QProcess cat;
        cat.start("cat", { _local + "f.txt" });
        // A blocking wait is enough here, since no hydration job has to run on this thread while
        // the program waits.
        QVERIFY(cat.waitForFinished(30000));
        QVERIFY(cat.exitCode() != 0);
        QCOMPARE(cat.readAllStandardOutput(), QByteArray()); // never zeros
        QProcess append;
        // The shell gets the path as "$0", which spares quoting it inside the script. The append
        // has to fail at the open; a line added to the unfilled placeholder would later look like
        // an edit.
        append.start("sh", { "-c", "printf 'a line\\n' >> \"$0\"", _local + "f.txt" });
        QVERIFY(append.waitForFinished(30000));
        QVERIFY(append.exitCode() != 0);
        QVERIFY(append.readAllStandardError().contains("Resource temporarily unavailable"));
        QVERIFY(isSparse(_local + "f.txt"));

        // The program starts again: nothing goes up over the server's file.
        _vfs = startVfs(_local, _journal.get(), QStringLiteral("1"));
        _server.clearRequestLog();
        QVERIFY(runSync());
        // Had the failed append changed the file, this run would upload zeros and a line over the
        // server's content.
        QVERIFY(transfers(_server.requestLog()).filter("PUT").isEmpty());
        QCOMPARE(_server.fileContent(User, "f.txt"), content);
        QVERIFY(isSparse(_local + "f.txt"));
        QCOMPARE(record("f.txt")._type, LowSyncEnums::ItemTypeVirtualFile);
    }

    void testAPlaceholderMovedOutOfTheFolderKeepsTheServersFile()
    {
        if (!Cf::Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify)");
        const QByteArray content = Test::randomBytes(30000, 14);
        QVERIFY(_server.putFile(User, "A/f.bin", content, ServerTime));
        QVERIFY(runSync());
        QVERIFY(isSparse(_local + "A/f.bin"));
        const QString outside = Test::TestEnvironment::makeTempDir(QStringLiteral("outside")) + "/f.bin";
        QProcess mv;
        mv.start("mv", { _local + "A/f.bin", outside });
        QVERIFY(mv.waitForFinished(30000));
        // The move itself succeeds. It is undone afterwards, which is why the next step polls
        // until the file is back inside and gone from the outside.
        QCOMPARE(mv.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(_local + "A/f.bin") && !QFileInfo::exists(outside), 30000);

        _server.clearRequestLog();
        QVERIFY(runSync());
        // A DELETE would mean that the engine took the moved placeholder for a deleted file. That
        // would remove the only copy with content, since the one on disk has none.
        for (const auto &request : _server.requestLog())
            QVERIFY2(request.method != "DELETE" && request.method != "MOVE", request.path.toUtf8().constData());
        QCOMPARE(_server.fileContent(User, "A/f.bin"), content);
        QCOMPARE(record("A/f.bin")._type, LowSyncEnums::ItemTypeVirtualFile);
        QCOMPARE(openAndWait("A/f.bin")->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + "A/f.bin"), content);
    }

    void testAFolderOfPlaceholdersMovedOutComesBackWhole()
    {
        if (!Cf::Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify)");
        const QByteArray first = Test::randomBytes(30000, 23);
        const QByteArray second = Test::randomBytes(20000, 24);
        QVERIFY(_server.putFile(User, "A/f.bin", first, ServerTime));
        QVERIFY(_server.putFile(User, "A/B/g.bin", second, ServerTime));
        QVERIFY(runSync());
        QVERIFY(isSparse(_local + "A/B/g.bin"));
        const QString outside = Test::TestEnvironment::makeTempDir(QStringLiteral("outside")) + "/A";
        QSignalSpy undone(_vfs.data(), &Vfs::moveUndone);
        QProcess mv;
        mv.start("mv", { _local + "A", outside });
        QVERIFY(mv.waitForFinished(30000));
        QCOMPARE(mv.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(_local + "A/B/g.bin") && !QFileInfo::exists(outside), 30000);
        // The user hears of it where they look, not only in the filter's log.
        QTRY_COMPARE_WITH_TIMEOUT(undone.size(), 1, 30000);
        // One signal reports the move of the whole tree, with the folder's path relative to the
        // root, not one signal for each of the two files in it.
        QCOMPARE(undone.first().first().toString(), QStringLiteral("A"));

        _server.clearRequestLog();
        QVERIFY(runSync());
        for (const auto &request : _server.requestLog())
            QVERIFY2(request.method != "DELETE" && request.method != "MOVE", request.path.toUtf8().constData());
        QCOMPARE(_server.fileContent(User, "A/f.bin"), first);
        QCOMPARE(_server.fileContent(User, "A/B/g.bin"), second);
        QCOMPARE(record("A/B/g.bin")._type, LowSyncEnums::ItemTypeVirtualFile);
        QCOMPARE(openAndWait("A/B/g.bin")->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(_local + "A/B/g.bin"), second);
    }

    void testACutFetchIsNoUserChange()
    {
        const QByteArray content = Test::randomBytes(20000, 12);
        QVERIFY(_server.putFile(User, "f.bin", content, ServerTime));
        QVERIFY(runSync());
        const QString path = _local + "f.bin";
        // What a fetch cut by a crash leaves when nothing tidied up after it: the mark of a
        // running fetch, some blocks, and the time of the last block's write.
        Platform::PlaceholderState state;
        QVERIFY(Platform::readPlaceholderState(path, &state));
        // Sets the mark by hand and writes the changed state back, leaving its other fields as
        // they were read.
        state.hydrating = true;
        QCOMPARE(Platform::writePlaceholderState(path, state), 0);
        {
            // The inner block closes the file before its time is looked at: QFile buffers writes,
            // and the bytes reach the disk at the latest when it is closed.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(content.left(8192)), 8192);
        }
        QVERIFY(QFileInfo(path).lastModified().toSecsSinceEpoch() != ServerTime);
        QVERIFY(isSparse(path));

        _server.clearRequestLog();
        QVERIFY(runSync());
        // The list has to be free of both kinds of transfer: no PUT, because the 8192 of 20000
        // bytes are no edit, and no GET, because a sync does not finish the fetch by itself.
        QVERIFY(transfers(_server.requestLog()).isEmpty());
        QCOMPARE(_server.fileContent(User, "f.bin"), content);
        QCOMPARE(record("f.bin")._type, LowSyncEnums::ItemTypeVirtualFile);

        // The next open fetches it again, whole.
        QCOMPARE(openAndWait("f.bin")->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(path), content);
        QVERIFY(!isSparse(path));
    }

    void testAFrozenServerLetsTheOpenerGoWithAnError_data()
    {
        QTest::addColumn<bool>("interrupt");
        QTest::newRow("the time-out") << false;
        QTest::newRow("a signal") << true;
    }

    void testAFrozenServerLetsTheOpenerGoWithAnError()
    {
        QFETCH(bool, interrupt);
        if (!Cf::Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify)");
        QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(50000, 13), ServerTime));
        QVERIFY(runSync());
        // Without a signal the network time-out ends the wait; with one the default of five
        // minutes would hold it.
        AbstractNetworkJob::httpTimeout = interrupt ? 0 : 2;
        Gate gate = holdDownloads("f\\.bin$");
        QProcess reader;
        reader.start(QStringLiteral(TLN_BINARY_DIR "/cloudfilter_reader"), { _local + "f.bin" });
        // Once the request has arrived, the reader's open depends on the held download. The reader
        // is then let go either by the two-second time-out or by the signal.
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);
        if (interrupt) {
            // The signal has to hit the reader inside its open call. Sent earlier, it would end an
            // ordinary program start and test nothing about a held open.
            QTRY_VERIFY_WITH_TIMEOUT(isHeldInOpen(reader.processId()), 30000);
            ::kill(pid_t(reader.processId()), SIGINT);
        }
        // The plug-in serves the open on this thread: wait with its events running.
        QTRY_VERIFY_WITH_TIMEOUT(reader.state() == QProcess::NotRunning, 60000);
        // Nobody waits for the content any more: the fetch is given up.
        if (interrupt)
            QTRY_VERIFY_WITH_TIMEOUT(Test::countMessages("Cancel hydration") > 0, 30000);
        gate.open();
        // Exit code 3 is expected in both rows, so the interrupted reader also gets its error from
        // the open and reports it, rather than being ended by the signal.
        QCOMPARE(reader.exitCode(), 3);
        QVERIFY(reader.readAllStandardOutput().startsWith("error: Input/output error\n"));
        // The opener may be let go before the job has wound up, so the end of the hydration is
        // polled for and not checked at once.
        QTRY_VERIFY_WITH_TIMEOUT(!_vfs->isHydrating(), 30000);
        QVERIFY(isSparse(_local + "f.bin"));
        QVERIFY(record("f.bin").isVirtualFile());
        const QStringList finished = Test::capturedMessages().filter("Hydration job finalized");
        QCOMPARE(finished.size(), 1);
        QVERIFY(!finished[0].contains("Success"));
        if (!interrupt)
            // The reply's own time-out, or no data within the time-out.
            QVERIFY2(finished[0].contains("Timeout") || finished[0].contains("The server sent no data"),
                qPrintable(finished[0]));
    }

    // Every refusal of another program's open is logged with what went wrong, not with the
    // bare status the refusal carries.
    void testARefusedOpenIsLoggedWithItsReason_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("login refused") << "401"
                                       << "401 Unauthorized";
        QTest::newRow("file missing on the server") << "404"
                                                    << "404 Not Found";
        QTest::newRow("changed on the server") << "longer"
                                               << "The file changed on the server";
        QTest::newRow("time-out") << "frozen"
                                  << "Timeout";
    }

    void testARefusedOpenIsLoggedWithItsReason()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        if (!Cf::Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify)");
        QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(20000, 14), ServerTime));
        QVERIFY(runSync());
        if (kind == "longer") {
            QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(30000, 15), ServerTime));
        } else if (kind == "frozen") {
            AbstractNetworkJob::httpTimeout = 2;
            // The returned gate is not needed: the download is to stay held until the time-out
            // ends it. The copy in _gates is released by cleanup().
            holdDownloads("f\\.bin$");
        } else {
            TestServer::Fault fault;
            fault.method = "GET";
            fault.pathPattern = "f\\.bin$";
            // In the remaining rows the kind is the status itself: "401" becomes 401 for the
            // server's answer.
            fault.status = kind.toInt();
            _server.injectFault(fault);
        }
        QProcess reader;
        reader.start(QStringLiteral(TLN_BINARY_DIR "/cloudfilter_reader"), { _local + "f.bin" });
        QVERIFY(reader.waitForStarted());
        // Taken while the reader runs, because QProcess gives 0 as the process id once the program
        // has ended. The log line is searched for by this number below.
        const qint64 pid = reader.processId();
        // The plug-in serves the open on this thread: wait with its events running.
        QTRY_VERIFY_WITH_TIMEOUT(reader.state() == QProcess::NotRunning, 60000);
        QCOMPARE(reader.exitCode(), 3);
        QVERIFY(isSparse(_local + "f.bin"));
        const QString prefix = QStringLiteral("Refused the open of %1 by process %2: ").arg(_local + "f.bin").arg(pid);
        QString line;
        // The assignment sits inside the condition so that the log is read again at each attempt.
        // value(0) gives an empty string while no line matches, which keeps the loop going.
        QTRY_VERIFY_WITH_TIMEOUT(!(line = filterLog().split('\n').filter(prefix).value(0)).isEmpty(), 10000);
        // The generic text of the status would be true of any refusal. The line has to carry the
        // particular reason of the row instead.
        QVERIFY2(!line.contains("The requested operation was unsuccessful."), qPrintable(line));
        QVERIFY2(line.contains(reason), qPrintable(line));
    }

    // The filter dies while the program serves the folder: the program starts a new one at
    // once and says so; meanwhile the folder's placeholders are told unguarded, and an open
    // that was held gets an error instead of the bytes written so far.
    void testAFilterThatDiesIsStartedAgain()
    {
        if (!Cf::Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify)");
        const QByteArray content = Test::randomBytes(200000, 16);
        QVERIFY(_server.putFile(User, "f.bin", content, ServerTime));
        QVERIFY(_server.putFile(User, "g.txt", "the server's line\n", ServerTime));
        QVERIFY(runSync());
        QVERIFY(_vfs->unguardedReason().isEmpty());
        QSignalSpy guardChanged(_vfs.data(), &Vfs::guardChanged);
        Gate gate = holdDownloads("f\\.bin$");
        QProcess reader;
        reader.start(QStringLiteral(TLN_BINARY_DIR "/cloudfilter_reader"), { _local + "f.bin" });
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);
        // The filter has to die while the reader is held in its open. Otherwise the test would not
        // show what happens to a program that waits at that moment.
        QTRY_VERIFY_WITH_TIMEOUT(isHeldInOpen(reader.processId()), 30000);
        const qint64 stopped = Platform::CloudFilter::runningFilterId();
        // Checked before the kill: a process id of 0 would send the signal to the test's own
        // process group, and -1 to whatever processes the user may signal.
        QVERIFY(stopped > 0);
        ::kill(pid_t(stopped), SIGKILL);

        QTRY_VERIFY_WITH_TIMEOUT(reader.state() == QProcess::NotRunning, 60000);
        QCOMPARE(reader.exitCode(), 3);
        // Compared as a whole, so that neither fetched bytes nor zeros can stand before or after
        // the error.
        QCOMPARE(reader.readAllStandardOutput(), QByteArray("error: Input/output error\n"));
        QTRY_VERIFY_WITH_TIMEOUT(Test::countMessages("Started a new cloud-files filter") == 1, 30000);
        QCOMPARE(Test::countMessages(
                     QStringLiteral("The cloud-files filter (process %1) stopped; starting a new one").arg(stopped)),
            1);
        QTRY_COMPARE_WITH_TIMEOUT(guardChanged.size(), 2, 10000); // unguarded, then guarded again
        // An empty reason means that the folder is guarded. It was empty before the kill, so both
        // changes counted above have brought it back to where it began.
        QVERIFY(_vfs->unguardedReason().isEmpty());
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(!_vfs->isHydrating(), 30000);
        // The download, given up or not yet, leaves either the placeholder or the whole content.
        QVERIFY(isSparse(_local + "f.bin") || contentOf(_local + "f.bin") == content);

        // The new filter serves the folder: an append hydrates first, and only the line is new.
        QProcess append;
        append.start("sh", { "-c", "printf 'a line\n' >> \"$0\"", _local + "g.txt" });
        QTRY_VERIFY_WITH_TIMEOUT(append.state() == QProcess::NotRunning, 60000);
        QCOMPARE(append.exitCode(), 0);
        // The server's line in front shows that the placeholder was filled before the shell wrote
        // to it. Without the fetch, the new line would follow a stretch of zeros.
        QCOMPARE(contentOf(_local + "g.txt"), QByteArray("the server's line\na line\n"));
        QVERIFY(FileSystem::setModTime(_local + "g.txt", ServerTime + 120)); // not a write of this very moment
        QVERIFY(runSync());
        QCOMPARE(_server.fileContent(User, "f.bin"), content);
        QCOMPARE(_server.fileContent(User, "g.txt"), QByteArray("the server's line\na line\n"));
    }

    void testPinningOnlineOnlyDehydratesInTheNextRun()
    {
        QVERIFY(_server.putFile(User, "f.txt", "hydrated content", ServerTime));
        QVERIFY(runSync());
        QCOMPARE(openAndWait("f.txt")->result(), Cf::StatusCode::Success);
        QVERIFY(!isSparse(_local + "f.txt"));
        QCOMPARE(_vfs->availability("f.txt", Vfs::AvailabilityRecursivity::RecursiveAvailability).get(),
            VfsItemAvailability::AllHydrated);

        // Pinning states the wish; the content goes in the sync run after it. The pin state is
        // read back first, so that a later failure can be told from a pin that was not stored.
        QVERIFY(_vfs->setPinState("f.txt", PinState::OnlineOnly));
        QCOMPARE(_vfs->pinState("f.txt").get(), PinState::OnlineOnly);
        QVERIFY(runSync());
        QVERIFY(isSparse(_local + "f.txt"));
        // "hydrated content" has 16 characters. The placeholder keeps showing that size although
        // its content is gone from the disk.
        QCOMPARE(QFileInfo(_local + "f.txt").size(), 16);
        QCOMPARE(record("f.txt")._type, LowSyncEnums::ItemTypeVirtualFile);
        QCOMPARE(_vfs->availability("f.txt", Vfs::AvailabilityRecursivity::RecursiveAvailability).get(),
            VfsItemAvailability::OnlineOnly);
    }

    void testSwitchTurnsFilesIntoPlaceholdersAndWipeRemovesDehydratedOnes()
    {
        // A folder synced without virtual files first.
        QVERIFY(_server.putFile(User, "kept.txt", "content", ServerTime));
        QVERIFY(_server.putFile(User, "later.txt", "more", ServerTime));
        // Keeps the started instance alive while VfsOff takes its place for one run. With VfsOff
        // the engine downloads whole files into the same folder and journal, which gives the
        // starting point for the switch.
        const auto vfs = _vfs;
        _vfs.reset(new VfsOff);
        QVERIFY(runSync());
        _vfs = vfs;
        // Files that came down without the plug-in are no placeholders yet, so it knows no pin
        // state for them. The same question gets an answer after the switch.
        QVERIFY(!_vfs->pinState("kept.txt"));

        SyncEngine::switchToVirtualFiles(_local, *_journal, *_vfs);
        QVERIFY(_vfs->pinState("kept.txt"));
        QVERIFY(_vfs->isPlaceHolderInSync(_local + "kept.txt"));
        // The switch turns the file into a placeholder that already has its content; nothing is
        // emptied or fetched again.
        QCOMPARE(contentOf(_local + "kept.txt"), QByteArray("content"));

        QVERIFY(_vfs->setPinState("later.txt", PinState::OnlineOnly));
        QVERIFY(runSync());
        QVERIFY(isSparse(_local + "later.txt"));
        // Wiping removes later.txt, which the run before had emptied, and leaves kept.txt, whose
        // content is on the disk.
        SyncEngine::wipeVirtualFiles(_local, *_journal, *_vfs);
        QVERIFY(!QFileInfo::exists(_local + "later.txt"));
        QVERIFY(QFileInfo::exists(_local + "kept.txt"));
    }

    void testUnregisteringKeepsWhatOtherRootsNeed()
    {
        // The library has to exist before the folder is registered, or no class entries are
        // written and their later removal could not be seen. init() registered without it, hence
        // the restart.
        QVERIFY(Test::writeFile(shellLibraryPath(), "stand-in"));
        _vfs->stop();
        _vfs->unregisterFolder();
        _vfs = startVfs(_local, _journal.get(), QStringLiteral("1"));
        const QString secondLocal = Test::TestEnvironment::makeTempDir(QStringLiteral("second")) + "/";
        // Declared before the two instances that use it, so it is destroyed after them. The third
        // folder reuses it once the second has been stopped; no sync runs on either.
        SyncJournalDb secondJournal(Test::TestEnvironment::makeTempDir(QStringLiteral("db")) + "/journal.db");
        auto second = startVfs(secondLocal, &secondJournal, QStringLiteral("2"));
        const QString appKey = "Software\\Classes\\AppID\\{E314A650-DCA4-416E-974E-18EA37C213EA}";
        QCOMPARE(subKeys(HKEY_LOCAL_MACHINE, ManagerKey).size(), 2);

        second->stop();
        second->unregisterFolder();
        const QStringList left = subKeys(HKEY_LOCAL_MACHINE, ManagerKey);
        QCOMPARE(left.size(), 1);
        // The alias ends the id, so this shows that the entry of folder 1 was kept and that of
        // folder 2 removed, not the other way round.
        QVERIFY(left.first().endsWith("!1"));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, appKey));
        QVERIFY(Cf::Driver::isConnected(_local));

        // The last root of an account removes the registration, even while another account's
        // root is left: that one registers it again when it next starts.
        const AccountPtr ann = _account;
        // startVfs() reads the account from the member, so it is swapped for the one call and put
        // back. The server has no user "bob": registering a root does not need a login.
        _account = Test::makeAccount(_base, QStringLiteral("bob"), Password);
        const QString otherLocal = Test::TestEnvironment::makeTempDir(QStringLiteral("other")) + "/";
        auto other = startVfs(otherLocal, &secondJournal, QStringLiteral("3"));
        _account = ann;
        _vfs->stop();
        _vfs->unregisterFolder();
        // Tells cleanup() that this folder has already been stopped and unregistered.
        _vfs.reset();
        QCOMPARE(subKeys(HKEY_LOCAL_MACHINE, ManagerKey).size(), 1);
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appKey));

        other->stop();
        other->unregisterFolder();
        QVERIFY(subKeys(HKEY_LOCAL_MACHINE, ManagerKey).isEmpty());
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appKey));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{6FF9B5B6-389F-444A-9FDD-A286C36EA079}"));
    }

    void testRemovingTheFolderDuringAHydrationRefusesTheOpener()
    {
        QVERIFY(_server.putFile(User, "f.bin", Test::randomBytes(9000, 8), ServerTime));
        QVERIFY(runSync());
        Gate gate = holdDownloads("f\\.bin$");
        auto request = Cf::Driver::open(_local + "f.bin", ForeignProcess);
        QTRY_COMPARE_WITH_TIMEOUT(gate.arrived->load(), 1, 30000);

        // Takes the folder away in the same order as cleanup(), but with a download still held at
        // the server. The stop has to answer the waiting opener, since after it nobody is left who
        // could.
        _engine.reset();
        _vfs->stop();
        _vfs->unregisterFolder();
        _vfs.reset();
        // The gate is still closed here, so the request was ended by the removal of the folder and
        // not by the server's answer.
        QTRY_VERIFY_WITH_TIMEOUT(request->isFinished(), 30000);
        gate.open();
        QCOMPARE(request->result(), Cf::StatusCode::Unsuccessful);
        QVERIFY(isSparse(_local + "f.bin"));
        QVERIFY(!Cf::Driver::isConnected(_local));
    }
};

TLN_TEST_MAIN(TestVfsCfApi)
#include "tst_vfscfapi.moc"
