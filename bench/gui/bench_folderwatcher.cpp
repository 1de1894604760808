// The folder watcher on a tree of 100,000 files (1,000 folders of 100, from the tree generator):
// how long setting up the watches takes, how soon a save is reported, what an overflow of the
// kernel's event queue costs, and what the idle watcher thread uses. Prints figures; asserts
// nothing about time.
//
//   bench_folderwatcher [--files N] [--folders N] [--idle-seconds S] [--work DIR]

#include "benchmemory.h"
#include "filesystem.h"
#include "folderwatcher.h"
#include "folderwatcher_linux.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace TLN;

namespace {

struct Settings
{
    int files = 100000;
    int folders = 1000;
    int idleSeconds = 10;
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
        else if (name == QLatin1String("--work"))
            settings->workDir = value;
        else
            return false;
    }
    return args.size() % 2 == 0 && settings->files > 0 && settings->folders > 0 && settings->idleSeconds >= 0;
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

// The real program: idle CPU and RSS over 60 s, watch set-up and save-to-upload latency of
// `tolvane --background` against `corvath-testserver` after the first sync of this tree.
// To be added here once the program syncs folders (it needs an account and folder from a
// fixture tolvane.cfg, started with an isolated HOME and XDG folders and the secret service).
void measureRealProgram()
{
    std::printf("real program (idle CPU/RSS over 60 s, save-to-upload latency): not measured yet\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Settings settings;
    if (!parse(app.arguments().mid(1), &settings)) {
        std::fprintf(stderr, "usage: bench_folderwatcher [--files N] [--folders N] [--idle-seconds S] [--work DIR]\n");
        return 2;
    }
    QTemporaryDir work(settings.workDir.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-watcher-XXXXXX")
                                                  : settings.workDir + QStringLiteral("/bench-watcher-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot create a work folder\n");
        return 1;
    }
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
    FolderWatcher watcher;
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

    measureRealProgram();
    return 0;
}
