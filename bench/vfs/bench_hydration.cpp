// On-demand download of a 1 GiB placeholder through the cloud-files plug-in and the emulated
// system, next to a plain download of the same file into a local file. Each runs in a child
// process of its own, so that its peak memory is its own. Prints figures; asserts nothing about
// time.
#include "abstractnetworkjob.h"
#include "account.h"
#include "benchmemory.h"
#include "corvathtestserver.h"
#include "networktestutil.h"
#include "platform/cloudfiles.h"
#include "propagatedownload.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace TLN;

namespace {

// Compares two ways of fetching one 1 GiB file from a test server. Run without arguments, the
// program starts the server, uploads the file with curl and then launches itself twice, passing a
// mode and the server's address. The child modes lead to hydrate(), which syncs a placeholder and
// then opens it, and to plainDownload(), which runs a GETFileJob into a local file. Parent and
// children share only the credentials, the file name and the address, so the server must stay up
// until both children have ended.
const QString User = QStringLiteral("bench");
const QString Password = QStringLiteral("secret");
const QString FileName = QStringLiteral("big.bin");
constexpr qint64 FileSize = 1024LL * 1024 * 1024;

// Repeats one random 1 MiB block 1024 times. FileSize must remain a multiple of the block, or the
// file would come out larger than the size the downloads are checked against.
bool writeBigFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block = Test::randomBytes(1024 * 1024, 9);
    for (qint64 written = 0; written < FileSize; written += block.size()) {
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

// Uses decimal megabytes: 1 GiB in 2000 ms prints 536.9 MB/s. The memory figure is that of the
// calling process, which is why each mode needs its own child.
void print(const char *what, qint64 ms, bool ok)
{
    const double seconds = qMax<qint64>(ms, 1) / 1000.0;
    std::printf("%-36s %s %8.1f MB/s  %6.2f s  peak RSS %ld KiB\n", what, ok ? "ok    " : "FAILED",
        FileSize / seconds / 1e6, seconds, Bench::peakRssKiB());
}

// Runs a whole sync first, so that the placeholder exists, and only then times the opening of it.
int hydrate(const QUrl &base)
{
    const AccountPtr account = Test::makeAccount(base, User, Password);
    const QString local = Test::TestEnvironment::makeTempDir() + QLatin1Char('/');
    // Declared ahead of vfs and engine, which hold a pointer to it, so that it is destroyed after
    // them.
    SyncJournalDb journal(Test::TestEnvironment::makeTempDir() + QStringLiteral("/journal.db"));
    QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::WindowsCfApi).release());
    if (!vfs) {
        std::fprintf(stderr, "the cloud-files plug-in is not available\n");
        return 1;
    }
    VfsSetupParams params;
    params.localPath = local;
    params.folderAlias = QStringLiteral("bench");
    params.remotePath = QStringLiteral("/");
    params.account = account;
    params.journal = &journal;
    params.providerName = QStringLiteral("Tolvane");
    vfs->start(params);

    SyncOptions options;
    // The engine gets the same Vfs instance that was started above with this folder's parameters.
    options._vfs = vfs;
    SyncEngine engine(account, local, options, QStringLiteral("/"), &journal);
    QSignalSpy finished(&engine, &SyncEngine::finished);
    engine.startSync();
    // The signal may already have come during startSync(), and wait() would then sit out its
    // timeout for a second one.
    if (finished.isEmpty() && !finished.wait(120000))
        return 1;

    // Starts after the sync, so discovery and placeholder creation are not part of the figure.
    QElapsedTimer timer;
    timer.start();
    auto request = Platform::CloudFiles::Driver::open(local + FileName, 1, QStringLiteral("bench"));
    // Keeps this thread's events running while the request is open; a blocking wait would stall
    // work that depends on this event loop.
    while (!request->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const qint64 ms = timer.elapsed();
    // Success needs both the request's status and the full file size.
    print("hydration through the emulation", ms,
        request->result() == Platform::CloudFiles::StatusCode::Success && QFileInfo(local + FileName).size() == FileSize);
    vfs->stop();
    vfs->unregisterFolder();
    return 0;
}

int plainDownload(const QUrl &base)
{
    const AccountPtr account = Test::makeAccount(base, User, Password);
    QFile file(Test::TestEnvironment::makeTempDir() + QLatin1Char('/') + FileName);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    QElapsedTimer timer;
    timer.start();
    auto *job = new GETFileJob(account, FileName, &file, {}, {}, 0);
    // Attached before start(), so that the signal cannot be missed.
    QSignalSpy done(job, &GETFileJob::finishedSignal);
    job->start();
    done.wait(600000);
    const qint64 ms = timer.elapsed();
    // Closing flushes what QFile still buffers, so the size check below sees the whole file. The
    // time was taken before this.
    file.close();
    print("plain download into a file", ms, file.size() == FileSize);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    Test::TestEnvironment::setUp();
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\n*.warning=false"));
    // Set ahead of the mode checks, so that these settings apply in the child processes too.
    AbstractNetworkJob::httpTimeout = 600;
    qputenv("PELLION_FREE_SPACE_BYTES", "0");
    qputenv("PELLION_CRITICAL_FREE_SPACE_BYTES", "0");

    const QStringList args = app.arguments();
    // Three arguments: the program, the mode and the server's address. Anything else falls through
    // to the parent's part below.
    if (args.size() == 3 && args[1] == QLatin1String("--hydrate"))
        return hydrate(QUrl(args[2]));
    if (args.size() == 3 && args[1] == QLatin1String("--plain"))
        return plainDownload(QUrl(args[2]));

    // Declared before the server, so that the folder is removed only after the server is gone.
    QTemporaryDir dir;
    TestServer::CorvathTestServer server;
    TestServer::CorvathTestServer::Options serverOptions;
    serverOptions.rootDir = dir.path() + QStringLiteral("/server");
    const QUrl base = server.start(serverOptions);
    if (!base.isValid()) {
        std::fprintf(stderr, "test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(User, Password);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    const QString source = dir.path() + QLatin1Char('/') + FileName;
    // The test for curl comes first, so that no 1 GiB file is written when it is missing.
    if (curl.isEmpty() || !writeBigFile(source)) {
        std::fprintf(stderr, "needs curl and room for a 1 GiB file\n");
        return 1;
    }
    // Uploaded over the wire so that the server keeps the content in its folder, not in memory.
    QProcess upload;
    // With -f curl exits non-zero on an HTTP error status, which the exit code check below relies
    // on. The file name is appended to the DAV address without a separator.
    upload.start(curl, { QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                           QStringLiteral("-u"), User + QLatin1Char(':') + Password, QStringLiteral("-T"), source,
                           server.davUrl(User).toString() + FileName });
    upload.waitForFinished(-1);
    // Frees 1 GiB before the children write their own copies.
    QFile::remove(source);
    if (upload.exitCode() != 0) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
    }
    std::printf("Download of 1 GiB from %s\n", qPrintable(base.toString()));
    // The children write to the same output; without the flush this heading could appear after
    // their lines.
    std::fflush(stdout);
    for (const char *mode : { "--hydrate", "--plain" }) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(mode), base.toString() });
        // The server answers from its own threads; this thread only waits.
        child.waitForFinished(-1);
    }
    return 0;
}
