// The first run of a folder over a server tree of 10,000 files of 4 KiB in 100 folders (the
// tree of the download scenario of bench/run.sh), once in the suffix virtual-files mode, where
// it creates placeholders only, and once without virtual files, where it downloads everything.
// Each mode runs in a process of its own, so that each peak memory figure is its own. Prints
// time, server requests and peak RSS; asserts nothing about time.
//
//   bench_suffixvfs            both modes, each in a child process
//   bench_suffixvfs suffix     one mode in this process ("suffix" or "full")
#include "benchmemory.h"
#include "corvathtestserver.h"
#include "networktestutil.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>

#include <cstdio>

using namespace TLN;
using namespace TLN::Bench;

namespace {

constexpr int Folders = 100;
constexpr int FilesPerFolder = 100;
constexpr qsizetype FileSize = 4096;
constexpr qint64 Mtime = 1700000000;
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

int runMode(const QString &mode)
{
    const bool suffix = mode == QLatin1String("suffix");
    if (!suffix && mode != QLatin1String("full")) {
        std::fprintf(stderr, "unknown mode %s: suffix or full\n", qPrintable(mode));
        return 2;
    }
    TestServer::CorvathTestServer server;
    const QUrl base = server.start();
    if (!base.isValid()) {
        std::fprintf(stderr, "cannot start the test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(User, Password);
    const QByteArray content = Test::randomBytes(FileSize);
    for (int f = 0; f < Folders; ++f) {
        for (int i = 0; i < FilesPerFolder; ++i) {
            if (!server.putFile(User, QStringLiteral("folder%1/file-%2.bin").arg(f).arg(i), content, Mtime)) {
                std::fprintf(stderr, "cannot seed the server\n");
                return 1;
            }
        }
    }

    const QString localDir = Test::TestEnvironment::makeTempDir() + QLatin1Char('/');
    SyncJournalDb journal(Test::TestEnvironment::makeTempDir() + QStringLiteral("/.sync.db"));
    AccountPtr account = Test::makeAccount(base, User, Password);
    account->setServerVersion(QStringLiteral("29.0.0"));

    SyncOptions options;
    if (suffix) {
        options._vfs = QSharedPointer<Vfs>(createVfsFromPlugin(Vfs::WithSuffix).release());
        if (!options._vfs) {
            std::fprintf(stderr, "the suffix plug-in is not beside the benchmark\n");
            return 1;
        }
        VfsSetupParams params;
        params.localPath = localDir;
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = &journal;
        options._vfs->start(params);
        // As the folder wizard leaves a new folder with virtual files: nothing comes down.
        options._vfs->setPinState(QString(), PinState::OnlineOnly);
    } else {
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
    }

    const long peakBefore = peakRssKiB();
    server.clearRequestLog();
    SyncEngine engine(account, localDir, options, QStringLiteral("/"), &journal);
    QSignalSpy finished(&engine, &SyncEngine::finished);
    QElapsedTimer timer;
    timer.start();
    engine.startSync();
    if (finished.isEmpty() && !finished.wait(1800000)) {
        std::fprintf(stderr, "the run did not end\n");
        return 1;
    }
    const qint64 elapsed = timer.elapsed();

    QMap<QByteArray, int> methods;
    qint64 replyBytes = 0;
    const auto log = server.requestLog();
    for (const auto &request : log) {
        ++methods[request.method];
        replyBytes += request.replyBytes;
    }
    QStringList perMethod;
    for (auto it = methods.cbegin(); it != methods.cend(); ++it)
        perMethod << QStringLiteral("%1 %2").arg(QString::fromLatin1(it.key())).arg(it.value());
    std::printf("%-6s %d files: %lld ms (%.0f files/s), success %d, %lld requests (%s), %.1f MiB served, "
                "peak RSS %ld KiB (+%ld KiB during the run)\n",
        qPrintable(mode), Folders * FilesPerFolder, static_cast<long long>(elapsed),
        elapsed > 0 ? double(Folders * FilesPerFolder) * 1000 / double(elapsed) : 0.0,
        int(finished.first().first().toBool()), static_cast<long long>(log.size()),
        qPrintable(perMethod.join(QLatin1String(", "))), double(replyBytes) / (1024 * 1024), peakRssKiB(),
        peakRssKiB() - peakBefore);
    std::fflush(stdout);
    return finished.first().first().toBool() ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    Test::TestEnvironment::setUp();
    QCoreApplication app(argc, argv);
    // Discovery and propagation log every name at info level; that would measure the logging.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\n*.warning=false"));

    const QStringList args = app.arguments();
    if (args.size() > 1)
        return runMode(args.at(1));

    int result = 0;
    for (const QString mode : { QStringLiteral("suffix"), QStringLiteral("full") }) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(app.applicationFilePath(), { mode });
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            result = 1;
    }
    return result;
}
