// Listing a local tree of 100,000 files as discovery does (open, read every entry, close, one
// folder after another), and the metadata read of single files. Prints entries per second;
// asserts nothing about time.

#include "lowsync_vio_local_win.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Both benchmarks work on one temporary tree that tree() builds on its first call and hands out by
// reference afterwards. BM_ListTree walks its folders through the opendir, readdir and closedir
// calls, while BM_StatFile reads the metadata of a sample of paths noted during the build. Each
// fetches the tree before its timed loop, so the cost of creating the files stays out of the
// figures.
constexpr int folderCount = 100;
constexpr int filesPerFolder = 1000;

struct Tree
{
    QTemporaryDir root;
    QStringList folders;
    QStringList someFiles;
};

const Tree &tree()
{
    // A static object, so that the tree is removed when the program ends.
    static Tree t;
    // The library may call a benchmark function several times while it looks for an iteration
    // count. A static initialiser runs once, so the files are not created again and the path lists
    // do not grow.
    static const bool built = [] {
        Tree *result = &t;
        if (!result->root.isValid()) {
            std::fprintf(stderr, "cannot create a temporary folder\n");
            std::exit(1);
        }
        for (int f = 0; f < folderCount; ++f) {
            const QString folder = result->root.path() + QStringLiteral("/folder%1").arg(f);
            QDir().mkpath(folder);
            result->folders.append(folder);
            for (int i = 0; i < filesPerFolder; ++i) {
                const QString path = folder + QStringLiteral("/file-%1.txt").arg(i);
                QFile file(path);
                if (!file.open(QIODevice::WriteOnly)) {
                    std::fprintf(stderr, "cannot create %s\n", qPrintable(path));
                    std::exit(1);
                }
                file.write("x");
                // Picks files 0, 100, up to 900 of each folder: 10 from each of 100 folders, 1,000
                // paths in all.
                if (i % 100 == 0)
                    result->someFiles.append(path);
            }
        }
        return true;
    }();
    Q_UNUSED(built);
    return t;
}

void BM_ListTree(benchmark::State &state)
{
    const Tree &t = tree();
    qint64 entries = 0;
    for (auto _ : state) {
        for (const QString &folder : t.folders) {
            lowsync_vio_handle_t *handle = lowsync_vio_local_opendir(folder);
            if (!handle) {
                state.SkipWithError("opendir failed");
                return;
            }
            for (;;) {
                errno = 0;
                auto entry = lowsync_vio_local_readdir(handle, nullptr);
                // A null entry ends this folder; the handle still has to be closed below before
                // the next one is opened.
                if (!entry)
                    break;
                benchmark::DoNotOptimize(entry->inode);
                ++entries;
            }
            lowsync_vio_local_closedir(handle);
        }
    }
    // Counts over all iterations, unlike the counter below, which is the size of one tree: two
    // iterations process 200,000 items while "entries" stays 100,000.
    state.SetItemsProcessed(entries);
    state.counters["entries"] = double(folderCount) * filesPerFolder;
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond);

void BM_StatFile(benchmark::State &state)
{
    const Tree &t = tree();
    qint64 count = 0;
    for (auto _ : state) {
        for (const QString &path : t.someFiles) {
            lowsync_file_stat_s st;
            benchmark::DoNotOptimize(lowsync_vio_local_stat(path, &st));
            ++count;
        }
    }
    state.SetItemsProcessed(count);
}
BENCHMARK(BM_StatFile);

} // namespace

BENCHMARK_MAIN();
