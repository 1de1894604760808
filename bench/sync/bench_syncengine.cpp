// Runs the sync engine over an unchanged tree of 100,000 files (local folder, journal and server
// agree): discovery, reconcile, an empty propagation and the journal upkeep, as every run of an
// idle folder does. Then drives the file status tracker through one propagation of 100,000
// items. Prints times and the peak memory of the process; asserts nothing about time.
#include "discoveryrun.h"
#include "networktestutil.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSignalSpy>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using namespace TLN;

namespace {
constexpr int folderCount = 100;
constexpr int filesPerFolder = 1000;
constexpr qint64 mtime = 1700000000;
constexpr int runs = 3;
const QString user = QStringLiteral("alice");

long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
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

void benchTracker(SyncEngine &engine)
{
    SyncFileItemVector items;
    items.reserve(folderCount * filesPerFolder);
    for (int f = 0; f < folderCount; ++f) {
        for (int i = 0; i < filesPerFolder; ++i) {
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
    for (int f = 0; f < folderCount; ++f) {
        if (engine.syncFileStatusTracker().fileStatus(QStringLiteral("folder%1").arg(f)).tag()
            == SyncFileStatus::StatusWarning)
            ++warnings;
    }
    std::printf("status tracker, %lld items: propagation start %lld ms, completions %lld ms (10%% errors), "
                "%lld announcements, %d folder lookups %lld ms (%lld warnings)\n",
        static_cast<long long>(items.size()), static_cast<long long>(started), static_cast<long long>(completed),
        static_cast<long long>(announcements), folderCount, static_cast<long long>(timer.elapsed()),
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
    const QUrl base = server.start();
    if (!base.isValid()) {
        std::fprintf(stderr, "cannot start the test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(user, QStringLiteral("secret"));
    const QString localDir = Test::TestEnvironment::makeTempDir() + QLatin1Char('/');
    SyncJournalDb journal(Test::TestEnvironment::makeTempDir() + QStringLiteral("/.sync.db"));
    AccountPtr account = Test::makeAccount(base, user, QStringLiteral("secret"));
    account->setServerVersion(QStringLiteral("29.0.0"));

    QElapsedTimer timer;
    timer.start();
    if (!buildTree(server, localDir) || !Test::recordSyncedTree(server, user, localDir, journal)) {
        std::fprintf(stderr, "cannot build the tree\n");
        return 1;
    }
    std::printf("tree of %d files in %d folders built in %.1f s\n", folderCount * filesPerFolder, folderCount,
        double(timer.elapsed()) / 1000);
    const long peakBefore = peakRssKiB();

    SyncEngine engine(account, localDir, SyncOptions(), QStringLiteral("/"), &journal);
    QList<qint64> times;
    for (int r = 0; r < runs; ++r) {
        server.clearRequestLog();
        QSignalSpy finished(&engine, &SyncEngine::finished);
        timer.restart();
        engine.startSync();
        if (finished.isEmpty() && !finished.wait(600000)) {
            std::fprintf(stderr, "the run did not end\n");
            return 1;
        }
        const qint64 elapsed = timer.elapsed();
        times.append(elapsed);
        std::printf("run %d: %lld ms, success %d, %lld server requests\n", r + 1, static_cast<long long>(elapsed),
            int(finished.first().first().toBool()), static_cast<long long>(server.requestLog().size()));
    }
    std::sort(times.begin(), times.end());
    std::printf("median run of an unchanged tree: %lld ms (%.0f files/s)\n", static_cast<long long>(times.at(runs / 2)),
        times.at(runs / 2) > 0 ? double(folderCount * filesPerFolder) * 1000 / double(times.at(runs / 2)) : 0.0);
    std::printf("peak RSS %ld KiB (+%ld KiB during the runs)\n", peakRssKiB(), peakRssKiB() - peakBefore);

    benchTracker(engine);
    std::printf("peak RSS after the tracker: %ld KiB\n", peakRssKiB());
    return 0;
}
