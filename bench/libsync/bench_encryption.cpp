// Throughput of the end-to-end encryption primitives: file encryption and decryption, the
// streaming decryptor of downloads, and the time of one run of each password derivation.
// Prints figures only.
#include "encryptionhelper.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace TLN::EncryptionHelper;

namespace {

// Fixed 16-byte values, for measuring only: every run does the same work on the same input.
const QByteArray Key = QByteArray(16, 'k');
const QByteArray Iv = QByteArray(16, 'i');

// The fixed seed yields the same bytes on each run, so figures stay comparable. The buffer may
// start uninitialized because the loop sets every byte, each from 0 to 255.
QByteArray randomData(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(generator.bounded(256));
    return data;
}

void BM_FileEncryption(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString plainPath = dir.filePath(QStringLiteral("plain")),
                  sealedPath = dir.filePath(QStringLiteral("sealed"));
    QFile plainFile(plainPath);
    plainFile.open(QIODevice::WriteOnly);
    plainFile.write(randomData(state.range(0)));
    plainFile.close();
    // The input is prepared outside the loop and is not timed. Both files are handed over
    // unopened, so the figure covers file access as well as the cipher.
    for (auto _ : state) {
        QFile input(plainPath), output(sealedPath);
        QByteArray tag;
        benchmark::DoNotOptimize(fileEncryption(Key, Iv, &input, &output, tag));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The arguments are plaintext sizes in bytes, 1 MiB and 64 MiB.
BENCHMARK(BM_FileEncryption)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_FileDecryption(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString plainPath = dir.filePath(QStringLiteral("plain")),
                  sealedPath = dir.filePath(QStringLiteral("sealed"));
    QFile plainFile(plainPath);
    plainFile.open(QIODevice::WriteOnly);
    plainFile.write(randomData(state.range(0)));
    plainFile.close();
    {
        // Seals the file once, untimed. The inner scope closes the output, which flushes it to
        // disk before the loop reads it.
        QFile input(plainPath), output(sealedPath);
        QByteArray tag;
        fileEncryption(Key, Iv, &input, &output, tag);
    }
    for (auto _ : state) {
        // The plaintext file serves as the output, since its content is no longer needed once the
        // sealed file exists.
        QFile input(sealedPath), output(plainPath);
        benchmark::DoNotOptimize(fileDecryption(Key, Iv, &input, &output));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FileDecryption)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

/// The download's decryptor fed in network-sized pieces (argument 1).
void BM_StreamingDecryptor(benchmark::State &state)
{
    QByteArray sealed, tag;
    dataEncryption(Key, Iv, randomData(state.range(0)), sealed, tag);
    const qint64 piece = state.range(1);
    for (auto _ : state) {
        // A decryptor carries its position through one stream, so each iteration needs a new one.
        // The size it is given includes the 16-byte tag at the end.
        StreamingDecryptor decryptor(Key, Iv, quint64(sealed.size()));
        const qint64 cipher = sealed.size() - 16;
        qint64 at = 0;
        // Strictly greater, so that the last call gets the remaining ciphertext together with the
        // whole tag and the tag is not split. For 16 MiB in pieces of 16,384 bytes the loop runs
        // 1,023 times and the last call passes 16,384 + 16 = 16,400 bytes.
        while (cipher - at > piece) {
            benchmark::DoNotOptimize(decryptor.chunkDecryption(sealed.constData() + at, quint64(piece)));
            at += piece;
        }
        benchmark::DoNotOptimize(decryptor.chunkDecryption(sealed.constData() + at, quint64(sealed.size() - at)));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StreamingDecryptor)->Args({ 16 << 20, 16384 })->Args({ 16 << 20, 1024 })->Unit(benchmark::kMillisecond);

// The derivation is a template argument, so one body serves every function of this signature and
// each gets its own registration.
template<QByteArray (*Derive)(const QString &, const QByteArray &)> void BM_Derivation(benchmark::State &state)
{
    const QString phrase = QStringLiteral("abandonabilityableaboutaboveabsentabsorbabstractabsurdabuseaccessaccident");
    const QByteArray salt(40, 's');
    for (auto _ : state)
        benchmark::DoNotOptimize(Derive(phrase, salt));
}
// The number in the label is only text; nothing here passes it to the derivation.
BENCHMARK(BM_Derivation<generatePassword>)->Name("BM_Derivation/sha256_600000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Derivation<deprecatedSha1GeneratePassword>)
    ->Name("BM_Derivation/sha1_600000")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Derivation<deprecatedGeneratePassword>)->Name("BM_Derivation/sha1_1024")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Takes the library's own flags out of the arguments and has to come before the run, which
    // follows them.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
