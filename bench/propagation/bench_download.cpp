// Download rate of the propagation jobs against the Corvath test server, without a limit and
// under absolute and relative bandwidth limits. Prints figures; asserts nothing about time.

#include "account.h"
#include "corvathtestserver.h"
#include "networktestutil.h"
#include "pellionpropagator.h"
#include "propagatortestaccess.h"
#include "propagatedownload.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace TLN;

namespace {

// main takes the scenarios one after another, and run() plays each: it puts the files on the
// server, describes them as download items, starts all jobs on one propagator and waits until the
// last has finished. Folder, journal and propagator are new for each run, so no limit or record
// carries over; the server and the account are shared. The Outcome that comes back becomes one row
// of the table.
const QString User = QStringLiteral("bench");

// fileSize is per job, so a scenario with 2 jobs of 16 MiB transfers 32 MiB.
struct Scenario
{
    const char *name;
    int limit; ///< bytes per second above 0, minus a percentage below 0, 0 none
    int jobs;
    qint64 fileSize;
};

// bytes grows only with successful jobs, so a failure lowers the printed rate as well as raising
// failures.
struct Outcome
{
    qint64 elapsedMs = 0;
    qint64 bytes = 0;
    int failures = 0;
};

Outcome run(TestServer::CorvathTestServer &server, const AccountPtr &account, const Scenario &scenario, int round)
{
    QTemporaryDir dir;
    const QString localDir = dir.path() + QLatin1Char('/');
    SyncJournalDb journal(localDir + QStringLiteral(".sync_bench.db"));
    QSet<QString> blockList;
    PellionPropagator propagator(account, localDir, QStringLiteral("/"), &journal, blockList);
    // The figures are about rates; the disk-space guard has its own tests.
    PropagatorTestAccess::setFreeSpaceFunction(propagator, [](const QString &) { return qint64(1) << 40; });
    propagator._downloadLimit = scenario.limit;
    // Called after the limit is set and before any job exists, so that it works with this
    // scenario's limit from the start.
    propagator._bandwidthManager.switchingTimerExpired();

    QList<SyncFileItemPtr> items;
    for (int i = 0; i < scenario.jobs; ++i) {
        // The round number keeps paths apart on the shared server: the third scenario's first file
        // is "r2/abs-1MiB-1-0.bin".
        const QString path = QStringLiteral("r%1/%2-%3.bin").arg(round).arg(scenario.name).arg(i);
        server.putFile(User, path, QByteArray(scenario.fileSize, char('a' + i)));
        // Etag, size and time are read back from the server, so the item describes exactly the
        // file stored there.
        const auto info = server.fileInfo(User, path);
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_type = LowSyncEnums::ItemTypeFile;
        item->_direction = SyncFileItem::Down;
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
        item->_etag = info->etag;
        item->_size = info->size;
        item->_modtime = info->mtime;
        items.append(item);
        QDir().mkpath(localDir + QStringLiteral("r%1").arg(round));
    }

    Outcome outcome;
    // Set to the full number before any job starts; counting up with each start could reach zero
    // while jobs were still to come.
    int pending = scenario.jobs;
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    for (const auto &item : std::as_const(items)) {
        auto job = new PropagateDownloadFile(&propagator, item);
        // item is captured by value to keep it alive for the handler. The locals captured by
        // reference stay valid because run() does not return while jobs are pending.
        QObject::connect(job, &PropagatorJob::finished, &loop, [&, item](SyncFileItem::Status status) {
            if (status == SyncFileItem::Success)
                outcome.bytes += item->_size;
            else
                ++outcome.failures;
            if (--pending == 0)
                loop.quit();
        });
        job->start();
    }
    // Jobs may all finish inside start(). quit() then had no running loop to end, and exec() would
    // wait forever.
    if (pending > 0)
        loop.exec();
    outcome.elapsedMs = timer.elapsed();
    return outcome;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    // These variables point settings, cache and data at a temporary folder before the server and
    // the account are created, which keeps the run away from the user's own files.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());

    TestServer::CorvathTestServer server;
    const QUrl base = server.start();
    if (!base.isValid()) {
        std::fprintf(stderr, "test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(User, User);
    const AccountPtr account = Test::makeAccount(base, User, User);

    const qint64 MiB = 1024 * 1024;
    // The limit belongs to the one propagator of a run: in "abs-1MiB-3", three files of 1 MiB take
    // about 3 seconds if the jobs share 1 MiB/s.
    const Scenario scenarios[] = {
        { "unlimited-1", 0, 1, 16 * MiB },
        { "unlimited-4", 0, 4, 4 * MiB },
        { "abs-1MiB-1", int(MiB), 1, 3 * MiB },
        { "abs-1MiB-3", int(MiB), 3, MiB },
        { "abs-4MiB-2", int(4 * MiB), 2, 6 * MiB },
        { "rel-50-2", -50, 2, 16 * MiB },
        { "rel-10-2", -10, 2, 16 * MiB },
    };

    std::printf("%-14s %10s %5s %10s %10s %12s %8s\n", "scenario", "limit", "jobs", "MiB", "ms", "MiB/s", "failed");
    int round = 0;
    for (const auto &scenario : scenarios) {
        const Outcome outcome = run(server, account, scenario, round++);
        const double mib = double(outcome.bytes) / double(MiB);
        // 32 MiB in 4000 ms give 8.00 MiB/s; an elapsed time of 0 prints 0.
        const double rate = outcome.elapsedMs > 0 ? mib * 1000.0 / double(outcome.elapsedMs) : 0.0;
        std::printf("%-14s %10d %5d %10.1f %10lld %12.2f %8d\n", scenario.name, scenario.limit, scenario.jobs, mib,
            static_cast<long long>(outcome.elapsedMs), rate, outcome.failures);
        // Shows each row as soon as its scenario ends, even when the output goes to a pipe and is
        // buffered in blocks.
        std::fflush(stdout);
    }
    return 0;
}
