// Discovers an unchanged tree of 100,000 files: the local folder, the journal and the server
// agree and the server's folder ETags have not changed since the journal was written, so the
// server is listed at the root only, every local folder is listed and every name is compared
// with its journal record. Prints the time of each run and the peak memory of the process;
// asserts nothing about time.
#include "benchmemory.h"
#include "benchtree.h"
#include "discoveryrun.h"
#include "networktestutil.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>

using namespace TLN;
using namespace TLN::Bench;

namespace {
constexpr int runs = 5;
} // namespace

int main(int argc, char *argv[])
{
    Test::TestEnvironment::setUp();
    QCoreApplication app(argc, argv);
    // Discovery logs every name at info level; that would measure the logging instead.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));

    TestServer::CorvathTestServer server;
    const QUrl base = startTreeServer(server);
    if (!base.isValid())
        return 1;

    Test::DiscoveryRun run;
    run.localDir = Test::TestEnvironment::makeTempDir() + QLatin1Char('/');
    SyncJournalDb journal(Test::TestEnvironment::makeTempDir() + QStringLiteral("/.sync.db"));
    ExcludedFiles excludes(run.localDir);
    run.account = Test::makeAccount(base, TreeUser, TreePassword);
    run.account->setServerVersion(QStringLiteral("29.0.0"));
    run.journal = &journal;
    run.excludes = &excludes;

    if (!buildSyncedTree(server, run.localDir, journal))
        return 1;
    const long peakBefore = peakRssKiB();
    const long rssBefore = currentRssKiB();
    std::printf("before discovery: peak RSS %ld KiB, current RSS %ld KiB (test server and journal included)\n",
        peakBefore, rssBefore);

    QList<qint64> times;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        server.clearRequestLog();
        run.prepare();
        timer.start();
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
    printMedianRun("discovery time", times);
    const long peakAfter = peakRssKiB();
    std::printf("after discovery: peak RSS %ld KiB (+%ld KiB during discovery), current RSS %ld KiB\n", peakAfter,
        peakAfter - peakBefore, currentRssKiB());
    return 0;
}
