// Discovers an unchanged tree of 100,000 files: the local folder, the journal and the server
// agree and the server's folder ETags have not changed since the journal was written, so the
// server is listed at the root only, every local folder is listed and every name is compared
// with its journal record. Prints the time of each run and the peak memory of the process;
// asserts nothing about time.
#include "discoveryrun.h"
#include "networktestutil.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using namespace TLN;

namespace {
constexpr int folderCount = 100;
constexpr int filesPerFolder = 1000;
constexpr qint64 mtime = 1700000000;
constexpr int runs = 5;
const QString user = QStringLiteral("alice");

long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long currentRssKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

bool buildTree(TestServer::CorvathTestServer &server, const QString &localDir)
{
    for (int f = 0; f < folderCount; ++f) {
        const QString folder = QStringLiteral("folder%1").arg(f);
        if (!QDir().mkpath(localDir + folder))
            return false;
        for (int i = 0; i < filesPerFolder; ++i) {
            const QString path = folder + QStringLiteral("/file-%1.txt").arg(i);
            if (!server.putFile(user, path, "x", mtime) || !Test::writeFile(localDir + path, "x")
                || c_utimes(localDir + path, mtime) != 0)
                return false;
        }
    }
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    Test::TestEnvironment::setUp();
    QCoreApplication app(argc, argv);
    // Discovery logs every name at info level; that would measure the logging instead.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));

    TestServer::CorvathTestServer server;
    const QUrl base = server.start();
    if (!base.isValid()) {
        std::fprintf(stderr, "cannot start the test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(user, QStringLiteral("secret"));

    Test::DiscoveryRun run;
    run.localDir = Test::TestEnvironment::makeTempDir() + QLatin1Char('/');
    SyncJournalDb journal(Test::TestEnvironment::makeTempDir() + QStringLiteral("/.sync.db"));
    ExcludedFiles excludes(run.localDir);
    run.account = Test::makeAccount(base, user, QStringLiteral("secret"));
    run.account->setServerVersion(QStringLiteral("29.0.0"));
    run.journal = &journal;
    run.excludes = &excludes;

    QElapsedTimer timer;
    timer.start();
    if (!buildTree(server, run.localDir) || !Test::recordSyncedTree(server, user, run.localDir, journal)) {
        std::fprintf(stderr, "cannot build the tree\n");
        return 1;
    }
    std::printf("tree of %d files in %d folders built in %.1f s\n", folderCount * filesPerFolder, folderCount,
        double(timer.elapsed()) / 1000);
    const long peakBefore = peakRssKiB();
    const long rssBefore = currentRssKiB();
    std::printf("before discovery: peak RSS %ld KiB, current RSS %ld KiB (test server and journal included)\n",
        peakBefore, rssBefore);

    QList<qint64> times;
    for (int r = 0; r < runs; ++r) {
        server.clearRequestLog();
        run.prepare();
        timer.restart();
        if (!run.start(600000) || !run.fatalError.isEmpty()) {
            std::fprintf(stderr, "discovery failed: %s\n", qPrintable(run.fatalError));
            return 1;
        }
        const qint64 elapsed = timer.elapsed();
        times.append(elapsed);
        qsizetype changed = 0;
        for (const auto &item : std::as_const(run.items))
            if (item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_NONE)
                ++changed;
        std::printf("run %d: %lld ms, %lld items (%lld with work to do), %lld server requests\n", r + 1,
            static_cast<long long>(elapsed), static_cast<long long>(run.items.size()), static_cast<long long>(changed),
            static_cast<long long>(server.requestLog().size()));
        run.items.clear();
        run.phase.reset();
    }
    std::sort(times.begin(), times.end());
    std::printf("median discovery time: %lld ms (%.0f files/s)\n", static_cast<long long>(times.at(runs / 2)),
        times.at(runs / 2) > 0 ? double(folderCount * filesPerFolder) * 1000 / double(times.at(runs / 2)) : 0.0);
    const long peakAfter = peakRssKiB();
    std::printf("after discovery: peak RSS %ld KiB (+%ld KiB during discovery), current RSS %ld KiB\n", peakAfter,
        peakAfter - peakBefore, currentRssKiB());
    return 0;
}
