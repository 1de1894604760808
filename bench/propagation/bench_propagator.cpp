// Runs the job tree of a sync run of 100,000 items that need no transfer (ignored files and
// placeholder updates in 100 folders whose records are written), so that only the propagator's
// own work is measured: building the tree, scheduling and completing every item. Prints the time
// of the tree construction and of the whole run, items per second and the peak memory; asserts
// nothing about time.
#include "benchmemory.h"
#include "pellionpropagator.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>

using namespace TLN;
using TLN::Bench::peakRssKiB;

namespace {
constexpr int folderCount = 100;
constexpr int filesPerFolder = 1000;

SyncFileItemVector makeItems()
{
    SyncFileItemVector items;
    items.reserve(folderCount * (filesPerFolder + 1));
    for (int f = 0; f < folderCount; ++f) {
        auto folder = SyncFileItemPtr::create();
        folder->_file = QStringLiteral("folder%1").arg(f, 3, 10, QLatin1Char('0'));
        folder->_type = LowSyncEnums::ItemTypeDirectory;
        folder->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        folder->_direction = SyncFileItem::Down;
        folder->_modtime = 1700000000;
        folder->_etag = "folder-etag";
        items.append(folder);
        for (int i = 0; i < filesPerFolder; ++i) {
            auto item = SyncFileItemPtr::create();
            item->_file = folder->_file + QStringLiteral("/file-%1.txt").arg(i, 4, 10, QLatin1Char('0'));
            item->_type = LowSyncEnums::ItemTypeFile;
            item->_instruction = i % 2 ? LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE
                                       : LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA;
            item->_direction = SyncFileItem::Down;
            items.append(item);
        }
    }
    return items;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("corvath.*=false\nsync.*=false"));
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    for (int f = 0; f < folderCount; ++f) {
        QDir(dir.path()).mkpath(QStringLiteral("folder%1").arg(f, 3, 10, QLatin1Char('0')));
    }
    SyncJournalDb journal(dir.path() + QStringLiteral("/.sync_journal.db"));
    QSet<QString> bulkBlackList;

    for (int run = 0; run < 3; ++run) {
        SyncFileItemVector items = makeItems();
        const qsizetype count = items.size();
        PellionPropagator propagator(AccountPtr(), dir.path(), QStringLiteral("/"), &journal, bulkBlackList);
        propagator.setSyncOptions(SyncOptions());
        int completed = 0;
        QObject::connect(&propagator, &PellionPropagator::itemCompleted, [&completed] { ++completed; });
        bool done = false;
        QObject::connect(&propagator, &PellionPropagator::finished, [&done] { done = true; });

        QElapsedTimer timer;
        timer.start();
        propagator.start(std::move(items));
        const qint64 buildMs = timer.elapsed();
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        const qint64 totalMs = qMax<qint64>(1, timer.elapsed());
        std::printf(
            "run %d: %lld items, tree built in %lld ms, run %lld ms, %.0f items/s, %d completed, peak RSS %ld KiB\n",
            run + 1, static_cast<long long>(count), static_cast<long long>(buildMs), static_cast<long long>(totalMs),
            count * 1000.0 / totalMs, completed, peakRssKiB());
    }
    return 0;
}
