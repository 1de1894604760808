// Removes a local folder of 20,000 synced files (100 subfolders) that was deleted on the server,
// as the local remove job does it: first the check that nothing below changed since discovery
// (one journal read for the tree and one pass over the disk), then the removal and the journal
// clean-up. Prints the time of the whole job, of a plain removal of an equal tree for comparison
// (what the disk itself costs), and files per second; asserts nothing about time.
#include "filesystem.h"
#include "pellionpropagator.h"
#include "propagatorjobs.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>

using namespace TLN;

namespace {
constexpr int folderCount = 100;
constexpr int filesPerFolder = 200;
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.warning=false"));

    QTemporaryDir dir;
    const QString localDir = dir.path() + QStringLiteral("/sync/");
    QDir().mkpath(localDir);
    SyncJournalDb journal(dir.path() + QStringLiteral("/journal.db"));
    QSet<QString> bulkBlockList;
    PellionPropagator propagator(AccountPtr(), localDir, QStringLiteral("/"), &journal, bulkBlockList);

    auto record = [&](const QString &path, LowSyncEnums::ItemType type) {
        SyncFileItem item;
        item._file = path;
        item._type = type;
        item._modtime = FileSystem::getModTime(localDir + path);
        item._size = type == LowSyncEnums::ItemTypeFile ? FileSystem::getSize(localDir + path) : 0;
        item._etag = "etag";
        propagator.updateMetadata(item, Vfs::DatabaseMetadata);
    };

    QDir().mkpath(localDir + QStringLiteral("Gone"));
    record(QStringLiteral("Gone"), LowSyncEnums::ItemTypeDirectory);
    for (int f = 0; f < folderCount; ++f) {
        const QString folder = QStringLiteral("Gone/folder%1").arg(f, 3, 10, QLatin1Char('0'));
        QDir().mkpath(localDir + folder);
        QDir().mkpath(dir.path() + QStringLiteral("/plain/") + folder);
        record(folder, LowSyncEnums::ItemTypeDirectory);
        for (int i = 0; i < filesPerFolder; ++i) {
            const QString file = folder + QStringLiteral("/file-%1.txt").arg(i, 4, 10, QLatin1Char('0'));
            QFile out(localDir + file);
            if (!out.open(QIODevice::WriteOnly) || out.write("content of a synced file\n") < 0) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(out.fileName()));
                return 1;
            }
            out.close();
            record(file, LowSyncEnums::ItemTypeFile);
            QFile::copy(localDir + file, dir.path() + QStringLiteral("/plain/") + file);
        }
    }
    journal.commit(QStringLiteral("bench"));

    auto item = SyncFileItemPtr::create();
    item->_file = QStringLiteral("Gone");
    item->_originalFile = item->_file;
    item->_type = LowSyncEnums::ItemTypeDirectory;
    item->_direction = SyncFileItem::Down;
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE;

    QElapsedTimer timer;
    timer.start();
    FileSystem::removeRecursively(dir.path() + QStringLiteral("/plain"));
    const qint64 plainMs = std::max<qint64>(1, timer.elapsed());

    auto job = new PropagateLocalRemove(&propagator, item);
    timer.start();
    job->start();
    const qint64 ms = std::max<qint64>(1, timer.elapsed());

    const int files = folderCount * filesPerFolder;
    std::printf("plain removal of %d files: %lld ms, %.0f files/s\n", files, static_cast<long long>(plainMs),
        files * 1000.0 / double(plainMs));
    std::printf("local remove job of a folder with %d files: %lld ms, %.0f files/s, status %d, folder %s\n", files,
        static_cast<long long>(ms), files * 1000.0 / double(ms), int(item->_status),
        QFileInfo::exists(localDir + QStringLiteral("Gone")) ? "kept" : "removed");
    return item->_status == SyncFileItem::Success ? 0 : 1;
}
