// 1,000 small files synced into an encrypted folder, brought down again by a fresh client and
// deleted, beside the same for a plain folder: time and server requests per file. Needs a secret service
// for the account's keys (run it under scripts/with-test-session.sh). Asserts nothing about time.
#include "e2etestaccount.h"
#include "encryptfolderjob.h"
#include "filesystem.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenvironment.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMap>
#include <QSignalSpy>

#include <cstdio>

using namespace TLN;

namespace {

int Files = 1000; // --files N runs fewer, e.g. to profile
constexpr qsizetype FileSize = 1024;
constexpr qint64 Mtime = 1700000000;
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

bool runSync(const AccountPtr &account, const QString &local, SyncJournalDb *journal)
{
    SyncOptions options;
    SyncEngine engine(account, local, options, QStringLiteral("/"), journal);
    QSignalSpy finished(&engine, &SyncEngine::finished);
    engine.startSync();
    if (finished.isEmpty() && !finished.wait(1800000))
        return false;
    return finished.first().first().toBool();
}

struct Figures
{
    qint64 ms = 0;
    qsizetype requests = 0;
    QMap<QString, int> byKind; // "PUT", "GET", "LOCK" ...: where the requests per file go
    int mostAtOnce = 0;
    bool ok = false;
};

/// DAV requests by method; the encryption API's by what they do (its paths name it).
QString kindOf(const TestServer::LoggedRequest &request)
{
    const QString method = QString::fromLatin1(request.method);
    if (!request.path.contains(QStringLiteral("end_to_end_encryption")))
        return method;
    for (const QString what : { QStringLiteral("lock"), QStringLiteral("meta-data"), QStringLiteral("encrypted") }) {
        if (request.path.contains(QLatin1Char('/') + what + QLatin1Char('/')))
            return method + QLatin1Char(' ') + what;
    }
    return method + QStringLiteral(" e2ee");
}

Figures measure(TestServer::CorvathTestServer &server, const AccountPtr &account, const QString &local,
    SyncJournalDb *journal)
{
    server.clearRequestLog();
    server.resetMaxConcurrentRequests();
    QElapsedTimer timer;
    timer.start();
    Figures figures;
    figures.ok = runSync(account, local, journal);
    figures.ms = timer.elapsed();
    const QList<TestServer::LoggedRequest> log = server.requestLog();
    figures.requests = log.size();
    for (const auto &request : log) {
        ++figures.byKind[kindOf(request)];
    }
    figures.mostAtOnce = server.maxConcurrentRequests();
    return figures;
}

void print(const char *what, const Figures &f)
{
    QStringList kinds;
    for (auto it = f.byKind.cbegin(); it != f.byKind.cend(); ++it)
        kinds << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    std::printf("%-22s %d files: %6lld ms, %5.1f requests per file, success %d, at most %d at once, requests: %s\n",
        what, Files, static_cast<long long>(f.ms), double(f.requests) / Files, int(f.ok), f.mostAtOnce,
        qPrintable(kinds.join(QStringLiteral(", "))));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    Test::TestEnvironment::setUp();
    // No window is ever shown: the widgets library is only linked for the account's key set-up.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--files")); at > 0 && at + 1 < arguments.size())
        Files = qMax(1, arguments.at(at + 1).toInt());
    // --log keeps the engine's log on stderr, to see where a run spends its time.
    if (!arguments.contains(QStringLiteral("--log")))
        QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\n*.warning=false"));

    TestServer::CorvathTestServer server;
    const QUrl base = server.start();
    if (!base.isValid()) {
        std::fprintf(stderr, "cannot start the test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(User, Password);
    Test::offerE2ee(server, QStringLiteral("2.0"));
    AccountPtr account = Test::makeE2eAccount(server, base, QStringLiteral("bench"), User, Password);
    if (Test::runInitialize(account) != QList<bool> { true }) {
        std::fprintf(stderr, "the account's keys could not be set up (is a secret service running?)\n");
        return 1;
    }

    const QString up = Test::TestEnvironment::makeTempDir(QStringLiteral("up")) + QLatin1Char('/');
    SyncJournalDb upJournal(Test::TestEnvironment::makeTempDir(QStringLiteral("updb")) + QStringLiteral("/j.db"));
    server.mkdir(User, QStringLiteral("enc"));
    server.mkdir(User, QStringLiteral("plain"));
    if (!runSync(account, up, &upJournal))
        return 1;
    SyncJournalFileRecord folder;
    upJournal.getFileRecord(QStringLiteral("enc"), &folder);
    EncryptFolderJob encrypt(account, &upJournal, QStringLiteral("enc"), QStringLiteral("enc"), QStringLiteral("/"),
        folder._fileId);
    QSignalSpy encrypted(&encrypt, &EncryptFolderJob::finished);
    encrypt.start();
    if (!encrypted.wait(20000) || encrypted.first().first().toInt() != EncryptFolderJob::Success) {
        std::fprintf(stderr, "the folder could not be encrypted\n");
        return 1;
    }

    int result = 0;
    for (const QString name : { QStringLiteral("plain"), QStringLiteral("enc") }) {
        const QByteArray content = Test::randomBytes(FileSize);
        for (int i = 0; i < Files; ++i) {
            const QString path = up + name + QStringLiteral("/file-%1.bin").arg(i);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                return 1;
            file.close();
            FileSystem::setModTime(path, Mtime);
        }
        const Figures upload = measure(server, account, up, &upJournal);
        print(qPrintable(name + QStringLiteral(" upload")), upload);

        const QString down = Test::TestEnvironment::makeTempDir(QStringLiteral("down")) + QLatin1Char('/');
        SyncJournalDb downJournal(Test::TestEnvironment::makeTempDir(QStringLiteral("downdb")) + QStringLiteral("/j.db"));
        // Only the folder measured comes down, so that its figure holds its own files alone.
        const QString other = name == QStringLiteral("enc") ? QStringLiteral("plain/") : QStringLiteral("enc/");
        downJournal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { other });
        const Figures download = measure(server, account, down, &downJournal);
        print(qPrintable(name + QStringLiteral(" fresh download")), download);
        QDir(down).removeRecursively();

        // The same files deleted locally and so on the server.
        for (int i = 0; i < Files; ++i)
            QFile::remove(up + name + QStringLiteral("/file-%1.bin").arg(i));
        const Figures removal = measure(server, account, up, &upJournal);
        print(qPrintable(name + QStringLiteral(" delete")), removal);
        if (!upload.ok || !download.ok || !removal.ok)
            result = 1;
    }
    QDir(up).removeRecursively();
    return result;
}
