// Exclusion matching per path with the shipped system list, as discovery and the file status
// tracker ask it. Prints paths per second; asserts nothing about time.

#include "lowsync_exclude.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Corpus
{
    QStringList files;
    QStringList dirs;
};

// A deterministic tree of ordinary names: folders up to six levels deep, common extensions,
// and now and then a name that a pattern of the system list catches.
const Corpus &corpus()
{
    static const Corpus c = [] {
        Corpus result;
        const QStringList folders { "Documents", "Photos", "2024", "Project Alpha", "src", "node_modules", "Invoices",
            "Holiday", "backup", "Music" };
        const QStringList names { "report", "IMG_4031", "notes", "main", "index", "budget", "song", "draft" };
        const QStringList extensions { ".docx", ".jpg", ".txt", ".cpp", ".html", ".xlsx", ".mp3", ".pdf", ".tmp", "~",
            ".part", "" };
        unsigned seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fff;
        };
        for (int i = 0; i < 100000; ++i) {
            QString path;
            const int depth = 1 + next() % 6;
            for (int d = 0; d < depth; ++d)
                path += folders.at(next() % folders.size()) + QLatin1Char('/');
            if (i % 10 == 0)
                result.dirs.append(path.chopped(1));
            path += names.at(next() % names.size()) + QString::number(i % 97)
                + extensions.at(next() % extensions.size());
            result.files.append(path);
        }
        return result;
    }();
    return c;
}

struct Fixture
{
    QTemporaryDir root;
    ExcludedFiles excludes { root.path() + QLatin1Char('/') };
    Fixture()
    {
        excludes.addExcludeFilePath(QStringLiteral(TLN_SYSTEM_EXCLUDE_LIST));
        if (!excludes.reloadExcludeFiles()) {
            std::fprintf(stderr, "cannot read %s\n", TLN_SYSTEM_EXCLUDE_LIST);
            std::exit(1);
        }
    }
};

void setRate(benchmark::State &state, qsizetype perIteration)
{
    state.counters["paths_per_second"]
        = benchmark::Counter(double(state.iterations()) * double(perIteration), benchmark::Counter::kIsRate);
}

// Directories also look for a ".sync-exclude.lst" inside them on every visit.
void BM_Traversal(benchmark::State &state, LowSyncEnums::ItemType type)
{
    Fixture f;
    const auto &paths = type == LowSyncEnums::ItemTypeDirectory ? corpus().dirs : corpus().files;
    qsizetype excluded = 0;
    for (auto _ : state) {
        for (const auto &path : paths)
            excluded += f.excludes.traversalPatternMatch(path, type) != LOWSYNC_NOT_EXCLUDED;
    }
    benchmark::DoNotOptimize(excluded);
    setRate(state, paths.size());
}
BENCHMARK_CAPTURE(BM_Traversal, files, LowSyncEnums::ItemTypeFile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Traversal, directories, LowSyncEnums::ItemTypeDirectory)->Unit(benchmark::kMillisecond);

void BM_IsExcluded(benchmark::State &state)
{
    Fixture f;
    const QString base = f.root.path() + QLatin1Char('/');
    QStringList paths;
    for (const auto &path : corpus().files)
        paths.append(base + path);
    qsizetype excluded = 0;
    for (auto _ : state) {
        for (const auto &path : std::as_const(paths))
            excluded += f.excludes.isExcluded(path, base, false);
    }
    benchmark::DoNotOptimize(excluded);
    setRate(state, paths.size());
}
BENCHMARK(BM_IsExcluded)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
