// Checksum throughput per algorithm over one 64 MiB file (read from the page cache after the
// first pass, so the figures are those of reading in chunks and hashing, not of the disk).

#include "checksumcalculator.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {
// main writes one pseudo-random file, and each benchmark registered below hashes it once per
// iteration. The registrations run before main and fix only the algorithm name, so the path
// reaches checksumThroughput through s_path, which main must set, with the file written, before
// RunSpecifiedBenchmarks. A failed checksum stops that one benchmark with an error, while a failed
// write ends the program with 1.
constexpr qint64 fileSize = 64 * 1024 * 1024;
QString s_path;

void checksumThroughput(benchmark::State &state, const char *type)
{
    double seconds = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        TLN::ChecksumCalculator calculator(s_path, type);
        const QByteArray checksum = calculator.calculate();
        // Sums wall time, construction of the calculator included, for the MB/s counter: at 0.1 s
        // per pass, 67,108,864 bytes give 671.1 MB/s.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (checksum.isEmpty()) {
            state.SkipWithError("checksum computation failed");
            return;
        }
        benchmark::DoNotOptimize(checksum.constData());
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
    // Decimal megabytes per second, as a plain figure.
    state.counters["MB/s"] = static_cast<double>(fileSize) * static_cast<double>(state.iterations()) / 1e6 / seconds;
}

bool writeTestFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    quint32 x = 1;
    for (qint64 written = 0; written < fileSize; written += block.size()) {
        for (auto &c : block) {
            // Unsigned overflow wraps, and the fixed start value gives the same bytes in every
            // run. The top byte is taken because the low bits of such a generator repeat quickly;
            // the first x is 1015568748, so the first byte is 60.
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        if (file.write(block) != block.size()) {
            return false;
        }
    }
    return file.flush();
}
} // namespace

BENCHMARK_CAPTURE(checksumThroughput, Adler32, "Adler32")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(checksumThroughput, MD5, "MD5")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(checksumThroughput, SHA1, "SHA1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(checksumThroughput, SHA256, "SHA256")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(checksumThroughput, SHA3_256, "SHA3-256")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Lives until main returns, so the file outlasts the benchmarks.
    QTemporaryDir dir;
    s_path = dir.filePath(QStringLiteral("checksum-input.bin"));
    if (!dir.isValid() || !writeTestFile(s_path)) {
        std::fprintf(stderr, "cannot write the 64 MiB input file\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
