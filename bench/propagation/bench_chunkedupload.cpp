// Upload rate of 1 GiB with both chunking protocols against the Corvath test server, next to a
// plain "curl -T" of the same file to the same server. Prints figures; asserts nothing about time.

#include "account.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "networktestutil.h"
#include "pellionpropagator.h"
#include "propagateuploadng.h"
#include "propagateuploadv1.h"
#include "syncjournaldb.h"
#include "uploadtestitems.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace TLN;

namespace {

// main starts the test server inside a temporary folder, writes one big file next to it and sends
// that file up to three times in turn: through the two upload job classes and, if it is installed,
// through curl. uploadWith gives each job its own journal and propagator and waits in an event
// loop for its finished signal. The source file and the server are shared, so the three rates
// compare like with like. A failed upload is marked in its printed row and does not change the
// exit code.
const QString User = QStringLiteral("bench");
const QString Password = QStringLiteral("secret");
constexpr qint64 FileSize = qint64(1) << 30;

bool writeBigFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The fixed seed repeats the same content in every run, and the generator carries on from
    // block to block, so the blocks differ.
    QRandomGenerator rng(7);
    for (qint64 written = 0; written < FileSize; written += block.size()) {
        // fillRange counts 32-bit words, not bytes: a block of 1,048,576 bytes takes 262,144 of
        // them.
        rng.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        if (file.write(block) != block.size())
            return false;
    }
    // Closing writes out what is still buffered, which would change the modification time again if
    // it came after setModTime.
    file.close();
    return FileSystem::setModTime(path, QDateTime::currentSecsSinceEpoch() - 3600);
}

void print(const char *name, qint64 elapsedMs, bool ok)
{
    // Megabytes are decimal here: 1 GiB is 1073.7 MB, so 5000 ms give 214.7 MB/s. An elapsed time
    // of 0 yields 0 instead of a division by zero.
    const double mbPerSecond = elapsedMs > 0 ? double(FileSize) / 1e6 / (double(elapsedMs) / 1000.0) : 0.0;
    std::printf(
        "%-34s %8lld ms %9.1f MB/s%s\n", name, static_cast<long long>(elapsedMs), mbPerSecond, ok ? "" : "  (FAILED)");
}

// Job must be constructible from a propagator and an item and be a PropagatorJob. localDir must
// end in a slash, because file names are appended to it directly.
template<typename Job>
void uploadWith(const char *name, const AccountPtr &account, const QString &localDir, const QString &file)
{
    // The first two letters of name tell the journals apart, "se" and "fi" here, so the second
    // upload finds no records of the first. A further label needs a different beginning.
    SyncJournalDb journal(localDir + QStringLiteral(".sync_bench_%1.db").arg(QString::fromLatin1(name).left(2)));
    QSet<QString> blockList;
    PellionPropagator propagator(account, localDir, QStringLiteral("/"), &journal, blockList);
    SyncOptions options;
    // At a constant 10,000,000 bytes, the file makes 107 full chunks and a last one of 3,741,824
    // bytes.
    options._initialChunkSize = 10 * 1000 * 1000;
    propagator.setSyncOptions(options);

    const SyncFileItemPtr item = Test::newUploadItem(localDir, file);

    auto job = new Job(&propagator, item);
    QEventLoop loop;
    bool ok = false;
    QObject::connect(job, &PropagatorJob::finished, &loop, [&](SyncFileItem::Status status) {
        ok = status == SyncFileItem::Success;
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    job->start();
    loop.exec();
    print(name, timer.elapsed(), ok);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    AbstractNetworkJob::httpTimeout = 600;

    QTemporaryDir dir;
    const QString localDir = dir.path() + QLatin1Char('/');
    TestServer::CorvathTestServer server;
    TestServer::CorvathTestServer::Options serverOptions;
    // Lies inside the temporary folder, so the uploaded copies are deleted together with it.
    serverOptions.rootDir = localDir + QStringLiteral("server");
    const QUrl base = server.start(serverOptions);
    if (!base.isValid()) {
        std::fprintf(stderr, "test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(User, Password);
    const AccountPtr account = Test::makeAccount(base, User, Password);
    account->setCapabilities(server.capabilities().toVariantMap());
    account->setServerVersion(QStringLiteral("30.0.0"));

    const QString file = QStringLiteral("big.bin");
    if (!writeBigFile(localDir + file)) {
        std::fprintf(stderr, "could not write the 1 GiB file\n");
        return 1;
    }
    std::printf("Upload of 1 GiB to %s (checksums included for the client jobs)\n", qPrintable(base.toString()));

    uploadWith<PropagateUploadFileNG>("second protocol, dynamic chunks", account, localDir, file);
    // Takes the first copy away so that the second protocol also creates a new file instead of
    // replacing one.
    server.remove(User, file);
    uploadWith<PropagateUploadFileV1>("first protocol, 10 MB chunks", account, localDir, file);

    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::printf("%-34s not installed\n", "curl -T");
        return 0;
    }
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    // With -f, curl exits with an error code when the server answers with an HTTP error, which the
    // exit code test below relies on. The timer already runs, so the start of the process counts
    // too.
    process.start(curl,
        { QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
            QStringLiteral("-u"), User + QLatin1Char(':') + Password, QStringLiteral("-T"), localDir + file,
            server.davUrl(User).toString() + QStringLiteral("curl.bin") });
    // -1 lifts the default limit of 30 seconds, which a slow upload could exceed.
    process.waitForFinished(-1);
    print(
        "curl -T (one PUT)", timer.elapsed(), process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0);
    return 0;
}
