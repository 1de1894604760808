// The folder watcher on a tree of 100,000 files (1,000 folders of 100, from the tree generator):
// how long setting up the watches takes, how soon a save is reported, what an overflow of the
// kernel's event queue costs, and what the idle watcher thread uses; then the real program on that
// tree against the test server program. Prints figures; asserts nothing about time.
//
//   bench_folderwatcher [--files N] [--folders N] [--idle-seconds S] [--program-idle-seconds S]
//                       [--first-sync-minutes M] [--program on|off] [--work DIR]

#include "benchmemory.h"
#include "creds/abstractcredentials.h"
#include "filesystem.h"
#include "folderwatcher.h"
#include "folderwatcher_linux.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <qt6keychain/keychain.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace TLN;

namespace {

struct Settings
{
    int files = 100000;
    int folders = 1000;
    int idleSeconds = 10;
    int programIdleSeconds = 60;
    int firstSyncMinutes = 30;
    bool realProgram = true;
    QString workDir;
};

bool parse(const QStringList &args, Settings *settings)
{
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString &name = args.at(i);
        const QString &value = args.at(i + 1);
        if (name == QLatin1String("--files"))
            settings->files = value.toInt();
        else if (name == QLatin1String("--folders"))
            settings->folders = value.toInt();
        else if (name == QLatin1String("--idle-seconds"))
            settings->idleSeconds = value.toInt();
        else if (name == QLatin1String("--program-idle-seconds"))
            settings->programIdleSeconds = value.toInt();
        else if (name == QLatin1String("--first-sync-minutes"))
            settings->firstSyncMinutes = value.toInt();
        else if (name == QLatin1String("--program"))
            settings->realProgram = value != QLatin1String("off");
        else if (name == QLatin1String("--work"))
            settings->workDir = value;
        else
            return false;
    }
    return args.size() % 2 == 0 && settings->files > 0 && settings->folders > 0 && settings->idleSeconds >= 0
        && settings->programIdleSeconds >= 0 && settings->firstSyncMinutes > 0;
}

/// Runs the event loop until `done` holds or `timeoutMs` passed; returns whether it holds.
template<typename Predicate> bool spinUntil(Predicate done, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

/// CPU time (user + system) of one thread of this process, in clock ticks.
long threadCpuTicks(int tid)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLong() + fields.at(12).toLong() : -1;
}

bool generateTree(const QString &root, const Settings &settings)
{
    QProcess treegen;
    treegen.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    treegen.start(QStringLiteral("python3"),
        { QStringLiteral(TLN_TREEGEN), root, QStringLiteral("--files"), QString::number(settings.files),
            QStringLiteral("--depth"), QStringLiteral("1"), QStringLiteral("--fanout"),
            QString::number(settings.folders), QStringLiteral("--size"), QStringLiteral("16") });
    return treegen.waitForFinished(-1) && treegen.exitStatus() == QProcess::NormalExit && treegen.exitCode() == 0;
}

QStringList someFiles(const QString &root, int count)
{
    QStringList files;
    const QStringList folders = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &folder : folders) {
        const QString dir = root + folder + QLatin1Char('/');
        for (const QString &name : QDir(dir).entryList(QDir::Files, QDir::Name)) {
            files.append(dir + name);
            if (files.size() == count)
                return files;
        }
    }
    return files;
}

void measureSaves(FolderWatcher &watcher, const QStringList &files)
{
    QList<double> latencies;
    QString expected;
    QElapsedTimer clock;
    const auto connection = QObject::connect(&watcher, &FolderWatcher::pathChanged, [&](const QString &path) {
        if (path == expected) {
            latencies.append(clock.nsecsElapsed() / 1e6);
            expected.clear();
        }
    });
    for (const QString &file : files) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            continue;
        expected = file;
        out.write("saved again");
        out.close();
        clock.start();
        if (!spinUntil([&] { return expected.isEmpty(); }, 10000))
            std::printf("  no event for %s\n", qPrintable(file));
    }
    QObject::disconnect(connection);
    if (latencies.isEmpty())
        return;
    std::sort(latencies.begin(), latencies.end());
    std::printf("save to event (%lld saves): median %.2f ms, maximum %.2f ms\n", qlonglong(latencies.size()),
        latencies.at(latencies.size() / 2), latencies.last());
}

void measureOverflow(FolderWatcher &watcher, const QStringList &files)
{
    WatcherThread *thread = watcher.platformWatcher()->thread();
    bool lost = false;
    bool rootReported = false;
    const auto lostConnection = QObject::connect(&watcher, &FolderWatcher::lostChanges, [&] { lost = true; });
    const auto rootConnection = QObject::connect(&watcher, &FolderWatcher::pathChanged,
        [&](const QString &path) { rootReported = rootReported || path.endsWith(QLatin1Char('/')); });
    thread->setHeld(true);
    // One attribute change per file; the queue holds max_queued_events of them.
    for (const QString &file : files)
        FileSystem::setModTime(file, 1700000000);
    QElapsedTimer clock;
    clock.start();
    thread->setHeld(false);
    const bool arrived = spinUntil([&] { return lost && rootReported; });
    std::printf("overflow (%lld changes held back): lostChanges and the root after %.1f ms%s\n",
        qlonglong(files.size()), clock.nsecsElapsed() / 1e6, arrived ? "" : " (never arrived)");
    QObject::disconnect(lostConnection);
    QObject::disconnect(rootConnection);
}

void measureIdle(FolderWatcher &watcher, int seconds)
{
    const int tid = watcher.platformWatcher()->thread()->systemThreadId();
    const long before = threadCpuTicks(tid);
    const long rssBefore = Bench::currentRssKiB();
    QElapsedTimer clock;
    clock.start();
    spinUntil([&] { return clock.elapsed() >= seconds * 1000; }, seconds * 1000 + 1000);
    const long after = threadCpuTicks(tid);
    const double cpuMs = (after - before) * 1000.0 / double(sysconf(_SC_CLK_TCK));
    std::printf("idle watcher thread over %d s: %.1f ms CPU (%.3f %%); process RSS %ld KiB (was %ld KiB)\n", seconds,
        cpuMs, seconds ? cpuMs / (seconds * 10.0) : 0.0, Bench::currentRssKiB(), rssBefore);
}

// ---- the real program --------------------------------------------------------------------

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

/// A started child process that is stopped, and waited for, when this goes.
struct Child
{
    QProcess process;
    ~Child()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

/// Fields of /proc/<pid>/stat after the command name: user and system time in clock ticks.
long processCpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLong() + fields.at(12).toLong() : -1;
}

/// A "Vm..." line of /proc/<pid>/status, in KiB.
long processStatusKiB(qint64 pid, const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key + ':')))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

/// What a growing file holds from `offset` on; all of it when it shrank meanwhile (a log that
/// was rotated).
QByteArray readFrom(const QString &path, qint64 offset = 0)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    if (file.size() >= offset)
        file.seek(offset);
    return file.readAll();
}

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

/// Checks `done` every `stepMs` without keeping a processor busy meanwhile, so that the waiting
/// does not compete with the program it measures.
template<typename Predicate> bool pollUntil(Predicate done, int timeoutMs, int stepMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ::usleep(stepMs * 1000);
    }
    return true;
}

void sleepFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    pollUntil([&] { return clock.elapsed() >= ms; }, ms + 1000, 50);
}

/// Writes the account's password where the program looks for it: the key carries the
/// program's application name, not this benchmark's.
bool storePassword(const QUrl &url)
{
    const QString ownName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
    const QString key = AbstractCredentials::keychainKey(url.toString(), User, QStringLiteral("0"));
    QCoreApplication::setApplicationName(ownName);
    QKeychain::WritePasswordJob job(QStringLiteral("Tolvane"));
    job.setAutoDelete(false);
    job.setKey(key);
    job.setTextData(Password);
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&] { finished = true; });
    job.start();
    return pollUntil([&] { return finished; }, 10000, 5) && job.error() == QKeychain::NoError;
}

/// Starts the test server on a backing folder with a request log; returns its URL.
QUrl startServer(Child &server, const QString &work)
{
    server.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.process.start(QStringLiteral(TLN_TESTSERVER),
        { QStringLiteral("--root"), work + QStringLiteral("/server"), QStringLiteral("--user"),
            User + QLatin1Char(':') + Password, QStringLiteral("--log"), work + QStringLiteral("/server.log") });
    if (!server.process.waitForStarted(10000))
        return {};
    QByteArray out;
    if (!pollUntil([&] {
            server.process.waitForReadyRead(10);
            out += server.process.readAllStandardOutput();
            return out.contains('\n') || server.process.state() == QProcess::NotRunning;
        }, 20000, 1))
        return {};
    const qsizetype at = out.indexOf("listening on ");
    return at < 0 ? QUrl() : QUrl(QString::fromUtf8(out.mid(at + 13).trimmed()));
}

/// The program's settings: one account of the server's user and one folder, the tree, on the
/// account's root.
void writeProgramSettings(const QString &confDir, const QUrl &url, const QString &tree)
{
    QSettings settings(confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
    const QString folder = QStringLiteral("Accounts/0/Folders/Tree/");
    settings.setValue(QStringLiteral("Accounts/version"), 13);
    settings.setValue(QStringLiteral("Accounts/0/version"), 13);
    settings.setValue(QStringLiteral("Accounts/0/url"), url.toString());
    settings.setValue(QStringLiteral("Accounts/0/authType"), QStringLiteral("webflow"));
    settings.setValue(QStringLiteral("Accounts/0/webflow_user"), User);
    settings.setValue(QStringLiteral("Accounts/0/dav_user"), User);
    settings.setValue(folder + QStringLiteral("localPath"), tree);
    settings.setValue(folder + QStringLiteral("journalPath"), QString());
    settings.setValue(folder + QStringLiteral("targetPath"), QStringLiteral("/"));
    settings.setValue(folder + QStringLiteral("paused"), false);
    settings.setValue(folder + QStringLiteral("ignoreHiddenFiles"), false);
    settings.setValue(folder + QStringLiteral("virtualFilesMode"), QStringLiteral("off"));
    settings.setValue(folder + QStringLiteral("version"), 2);
    settings.setValue(QStringLiteral("General/showInExplorerNavigationPane"), false);
    settings.sync();
}

/// Headless, with HOME and the XDG folders of its own below `work`; the session's D-Bus and
/// runtime folder stay, so that it reaches the secret service.
void startProgram(Child &program, const QString &work, const QString &confDir, const QString &logFile)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = work + QStringLiteral("/home");
    for (const QString &dir : { QStringLiteral("/.config"), QStringLiteral("/.cache"), QStringLiteral("/.local/share") })
        QDir().mkpath(home + dir);
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.process.setProcessEnvironment(environment);
    program.process.setProcessChannelMode(QProcess::MergedChannels);
    program.process.setStandardOutputFile(QProcess::nullDevice());
    program.process.start(QStringLiteral(TLN_PROGRAM),
        { QStringLiteral("--confdir"), confDir, QStringLiteral("--logfile"), logFile, QStringLiteral("--logflush"),
            QStringLiteral("--background") });
}

const QByteArray SyncFinished = "<========== Sync finished for folder";

/// The first upload request after `from` in the server's log: a PUT of `name` or a bulk upload.
bool uploadLogged(const QString &serverLog, qint64 from, const QByteArray &name)
{
    const QByteArray log = readFrom(serverLog, from);
    for (const QByteArray &line : log.split('\n')) {
        if ((line.startsWith("PUT ") && line.contains(name)) || line.startsWith("POST /remote.php/dav/bulk"))
            return true;
    }
    return false;
}

void measureProgramSaves(const QString &tree, const QString &logFile, const QString &serverLog)
{
    const QStringList files = someFiles(tree, 1);
    if (files.isEmpty())
        return;
    const QString file = files.first();
    const QByteArray name = QFileInfo(file).fileName().toUtf8();
    QList<double> latencies;
    for (int i = 0; i < 20; ++i) {
        const qint64 logSize = fileSize(logFile);
        const qint64 serverLogSize = fileSize(serverLog);
        QElapsedTimer clock;
        clock.start();
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        out.write("saved by the program's benchmark, round " + QByteArray::number(i));
        out.close();
        if (!pollUntil([&] { return uploadLogged(serverLog, serverLogSize, name); }, 60000, 1)) {
            std::printf("  save %d never reached the server\n", i + 1);
            continue;
        }
        latencies.append(clock.nsecsElapsed() / 1e6);
        // The next save waits for this run's end and past the watcher's merging of repeats.
        pollUntil([&] { return readFrom(logFile, logSize).contains(SyncFinished); }, 60000, 20);
        sleepFor(1500);
    }
    if (latencies.isEmpty())
        return;
    std::sort(latencies.begin(), latencies.end());
    std::printf("real program, save to upload request (%lld saves of one file): median %.1f ms, maximum %.1f ms\n",
        qlonglong(latencies.size()), latencies.at(latencies.size() / 2), latencies.last());
}

/// The commonest requests of a stretch of the server's log ("METHOD path ..." per line), by
/// method and whether they asked for the account's root or something below it, so that an
/// idle figure says what the program was asking.
void printRequestKinds(const QByteArray &requests)
{
    QHash<QByteArray, int> kinds;
    for (const QByteArray &line : requests.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 2)
            continue;
        const QList<QByteArray> segments = words.at(1).split('?').first().split('/');
        const bool below = segments.size() > 6 || (segments.size() == 6 && !segments.last().isEmpty());
        kinds[words.at(0) + ' ' + segments.mid(0, 5).join('/') + (below ? "/..." : "/")] += 1;
    }
    QList<QPair<int, QByteArray>> sorted;
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        sorted.append({ it.value(), it.key() });
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &[count, kind] : sorted.mid(0, 5))
        std::printf("    %6d  %s\n", count, kind.constData());
}

void measureProgramIdle(qint64 pid, int seconds, const QString &logFile, const QString &serverLog)
{
    const qint64 logSize = fileSize(logFile);
    const qint64 serverLogSize = fileSize(serverLog);
    const long before = processCpuTicks(pid);
    const long rssBefore = processStatusKiB(pid, "VmRSS");
    sleepFor(seconds * 1000);
    const double cpuMs = (processCpuTicks(pid) - before) * 1000.0 / double(sysconf(_SC_CLK_TCK));
    std::printf("real program idle over %d s: %.1f ms CPU (%.3f %%); VmRSS %ld KiB (was %ld KiB), VmHWM %ld KiB\n",
        seconds, cpuMs, seconds ? cpuMs / (seconds * 10.0) : 0.0, processStatusKiB(pid, "VmRSS"), rssBefore,
        processStatusKiB(pid, "VmHWM"));
    // What the program did meanwhile tells a quiet wait from one that held a run.
    const QByteArray requests = readFrom(serverLog, serverLogSize);
    std::printf("  meanwhile: %lld sync runs started, %lld server requests\n",
        qlonglong(readFrom(logFile, logSize).count("*** Start syncing")), qlonglong(requests.count('\n')));
    printRequestKinds(requests);
}

// The real program, `tolvane --background`, syncing the tree against `corvath-testserver` on a
// backing folder: after its first sync, what it costs while idle and how soon a save goes up.
// The keychain entry needs the secret service: run inside scripts/with-test-session.sh.
void measureRealProgram(const QString &work, const QString &tree, const Settings &settings)
{
    Child server;
    const QUrl url = startServer(server, work);
    if (!url.isValid()) {
        std::printf("real program: not measured, the test server did not start\n");
        return;
    }
    if (!storePassword(url)) {
        std::printf("real program: not measured, no secret service for the password (run inside "
                    "scripts/with-test-session.sh)\n");
        return;
    }
    const QString confDir = work + QStringLiteral("/conf");
    const QString logFile = work + QStringLiteral("/tolvane.log");
    const QString serverLog = work + QStringLiteral("/server.log");
    QDir().mkpath(confDir);
    writeProgramSettings(confDir, url, tree);

    Child program;
    QElapsedTimer clock;
    clock.start();
    startProgram(program, work, confDir, logFile);
    if (!pollUntil([&] { return readFrom(logFile).contains(SyncFinished); }, settings.firstSyncMinutes * 60000, 500)) {
        std::printf("real program: not measured, the first sync did not finish in %d minutes\n",
            settings.firstSyncMinutes);
        return;
    }
    const QByteArray serverRequests = readFrom(serverLog);
    std::printf("real program, first sync of %d files (uploads into an empty account): %.1f s, %lld server requests\n",
        settings.files, clock.elapsed() / 1000.0, qlonglong(serverRequests.count('\n')));
    // The first run's uploads change the remote tree's ETags, so the next ETag poll finds the
    // root changed and a catch-up run walks the whole tree once more. Idle starts after that:
    // once the last request heard is a poll of the root that 10 s of silence followed.
    QElapsedTimer settling;
    settling.start();
    const qint64 catchUpFrom = fileSize(serverLog);
    qint64 heard = catchUpFrom;
    QElapsedTimer quiet;
    quiet.start();
    const QByteArray rootPoll = "PROPFIND /remote.php/dav/files/" + User.toUtf8() + "/ ";
    const bool settled = pollUntil([&] {
        const qint64 size = fileSize(serverLog);
        if (size != heard) {
            heard = size;
            quiet.start();
        }
        if (quiet.elapsed() < 10000)
            return false;
        const QByteArray requests = readFrom(serverLog, catchUpFrom);
        const QByteArray last = requests.left(requests.size() - 1).split('\n').last();
        return requests.count('\n') > 1 && last.startsWith(rootPoll);
    }, settings.firstSyncMinutes * 60000, 200);
    const QByteArray catchUp = readFrom(serverLog, catchUpFrom);
    std::printf("real program %s %.1f s after the first sync; meanwhile %lld requests (the catch-up walk "
                "of the tree its uploads changed, and ETag polls)\n",
        settled ? "settled" : "did not settle", settling.elapsed() / 1000.0, qlonglong(catchUp.count('\n')));
    printRequestKinds(catchUp);
    measureProgramIdle(program.process.processId(), settings.programIdleSeconds, logFile, serverLog);
    measureProgramSaves(tree, logFile, serverLog);
    std::printf("real program peak VmHWM %ld KiB\n", processStatusKiB(program.process.processId(), "VmHWM"));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Line by line, so that a long run shows its figures as they come, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings settings;
    if (!parse(app.arguments().mid(1), &settings)) {
        std::fprintf(stderr, "usage: bench_folderwatcher [--files N] [--folders N] [--idle-seconds S] [--program-idle-seconds S] [--first-sync-minutes M] [--program on|off] [--work DIR]\n");
        return 2;
    }
    QTemporaryDir work(settings.workDir.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-watcher-XXXXXX")
                                                  : settings.workDir + QStringLiteral("/bench-watcher-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot create a work folder\n");
        return 1;
    }
    // For a look at the program's and the server's logs afterwards.
    work.setAutoRemove(qEnvironmentVariableIsEmpty("TLN_BENCH_KEEP_WORK"));
    const QString root = work.path() + QStringLiteral("/tree/");

    QElapsedTimer clock;
    clock.start();
    if (!generateTree(root, settings)) {
        std::fprintf(stderr, "the tree generator failed\n");
        return 1;
    }
    std::printf("tree: %d files in %d folders, generated in %.1f s\n", settings.files, settings.folders,
        clock.elapsed() / 1000.0);

    const long rssBefore = Bench::currentRssKiB();
    // The program below watches the same tree; this watcher goes before it starts.
    auto ownWatcher = std::make_unique<FolderWatcher>();
    FolderWatcher &watcher = *ownWatcher;
    clock.start();
    watcher.init(root);
    if (!spinUntil([&] { return watcher.platformWatcher()->isReady(); })) {
        std::fprintf(stderr, "the watcher never became ready\n");
        return 1;
    }
    std::printf("watch set-up: %d directories in %.1f ms; process RSS %ld KiB -> %ld KiB\n",
        watcher.platformWatcher()->thread()->watchCount(), clock.nsecsElapsed() / 1e6, rssBefore,
        Bench::currentRssKiB());

    measureSaves(watcher, someFiles(root, 20));

    bool ok = false;
    QFile queueFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    const int queue = queueFile.open(QIODevice::ReadOnly) ? queueFile.readAll().trimmed().toInt(&ok) : 0;
    if (ok && queue < settings.files)
        measureOverflow(watcher, someFiles(root, std::min(settings.files, queue * 2)));
    else
        std::printf("overflow: not measured, the event queue (%d) holds more than the tree's files\n", queue);

    measureIdle(watcher, settings.idleSeconds);
    std::printf("watcher thread peak process RSS %ld KiB\n", Bench::peakRssKiB());

    ownWatcher.reset();
    if (settings.realProgram)
        measureRealProgram(work.path(), root, settings);
    else
        std::printf("real program: not measured (--program off)\n");
    return 0;
}
