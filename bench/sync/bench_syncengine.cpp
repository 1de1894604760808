// Runs the sync engine over an unchanged tree of 100,000 files (local folder, journal and server
// agree): discovery, reconcile, an empty propagation and the journal upkeep, as every run of an
// idle folder does, first listing the local tree, then with only the journal standing for it
// (nothing reported by the watcher). Then drives the file status tracker through one propagation of 100,000
// items. Prints times and the peak memory of the process; asserts nothing about time.
#include "benchmemory.h"
#include "benchtree.h"
#include "networktestutil.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSignalSpy>

#include <cstdio>
#include <functional>

using namespace TLN;
using namespace TLN::Bench;

namespace {
constexpr int runs = 3;

void benchTracker(SyncEngine &engine)
{
    SyncFileItemVector items;
    items.reserve(TreeFiles);
    for (int f = 0; f < TreeFolders; ++f) {
        for (int i = 0; i < TreeFilesPerFolder; ++i) {
            auto item = SyncFileItemPtr::create();
            item->_file = QStringLiteral("folder%1/file-%2.txt").arg(f).arg(i);
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Down;
            item->_type = LowSyncEnums::ItemTypeFile;
            items.append(item);
        }
    }
    qsizetype announcements = 0;
    QObject::connect(&engine.syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged,
        [&announcements](const QString &, SyncFileStatus) { ++announcements; });
    QElapsedTimer timer;
    timer.start();
    Q_EMIT engine.aboutToPropagate(items);
    const qint64 started = timer.elapsed();
    for (const auto &item : std::as_const(items)) {
        item->_status
            = (item->_file.endsWith(QLatin1String("7.txt"))) ? SyncFileItem::NormalError : SyncFileItem::Success;
        Q_EMIT engine.itemCompleted(item, ErrorCategory::NoError);
    }
    const qint64 completed = timer.elapsed() - started;
    timer.restart();
    qint64 warnings = 0;
    for (int f = 0; f < TreeFolders; ++f) {
        if (engine.syncFileStatusTracker().fileStatus(QStringLiteral("folder%1").arg(f)).tag()
            == SyncFileStatus::StatusWarning)
            ++warnings;
    }
    std::printf("status tracker, %lld items: propagation start %lld ms, completions %lld ms (10%% errors), "
                "%lld announcements, %d folder lookups %lld ms (%lld warnings)\n",
        static_cast<long long>(items.size()), static_cast<long long>(started), static_cast<long long>(completed),
        static_cast<long long>(announcements), TreeFolders, static_cast<long long>(timer.elapsed()),
        static_cast<long long>(warnings));
}
} // namespace

int main(int argc, char *argv[])
{
    Test::TestEnvironment::setUp();
    QCoreApplication app(argc, argv);
    // The engine and discovery log every name at info level; that would measure the logging.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\n*.warning=false"));

    TestServer::CorvathTestServer server;
    const QUrl base = startTreeServer(server);
    if (!base.isValid())
        return 1;
    const QString localDir = Test::TestEnvironment::makeTempDir() + QLatin1Char('/');
    SyncJournalDb journal(Test::TestEnvironment::makeTempDir() + QStringLiteral("/.sync.db"));
    AccountPtr account = Test::makeAccount(base, TreeUser, TreePassword);
    account->setServerVersion(QStringLiteral("29.0.0"));

    if (!buildSyncedTree(server, localDir, journal))
        return 1;
    const long peakBefore = peakRssKiB();

    SyncEngine engine(account, localDir, SyncOptions(), QStringLiteral("/"), &journal);
    // Times `runs` runs of the engine, each with `prepare` done first; false when one never ends.
    const auto timeRuns = [&](const char *label, const std::function<void()> &prepare, QList<qint64> *times) {
        QElapsedTimer timer;
        for (int r = 0; r < runs; ++r) {
            server.clearRequestLog();
            QSignalSpy finished(&engine, &SyncEngine::finished);
            prepare();
            timer.start();
            engine.startSync();
            if (finished.isEmpty() && !finished.wait(600000)) {
                std::fprintf(stderr, "the run did not end\n");
                return false;
            }
            const qint64 elapsed = timer.elapsed();
            times->append(elapsed);
            std::printf("%s %d: %lld ms, success %d, %lld server requests\n", label, r + 1,
                static_cast<long long>(elapsed), int(finished.first().first().toBool()),
                static_cast<long long>(server.requestLog().size()));
        }
        return true;
    };
    QList<qint64> times;
    if (!timeRuns("run", [] {}, &times))
        return 1;
    printMedianRun("run of an unchanged tree", times);

    // As a run after the watcher reported nothing: the local side is listed only where the
    // watcher pointed, the journal stands for the rest.
    times.clear();
    const auto partial = [&engine] {
        engine.setLocalDiscoveryOptions(LocalDiscoveryEnums::LocalDiscoveryStyle::DatabaseAndFilesystem);
    };
    if (!timeRuns("partial run", partial, &times))
        return 1;
    printMedianRun("run of an unchanged tree, nothing reported locally", times);
    std::printf("peak RSS %ld KiB (+%ld KiB during the runs)\n", peakRssKiB(), peakRssKiB() - peakBefore);

    benchTracker(engine);
    std::printf("peak RSS after the tracker: %ld KiB\n", peakRssKiB());
    return 0;
}
