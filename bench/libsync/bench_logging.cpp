// Throughput of the logger writing to a file, the line discovery logs for every name (put together,
// and put together and written), and the cost of one HTTP log line with a large textual body
// (redaction included). Prints figures only.
#include "discoverydiagnostic.h"
#include "discoveryphase.h"
#include "httplogger.h"
#include "logger.h"
#include "syncjournalfilerecord.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

Q_LOGGING_CATEGORY(lcBench, "corvath.bench.logging", QtInfoMsg)

namespace {

/// A reply that never talks to a network: enough to hand a request to the HTTP logger.
class FakeReply : public QNetworkReply
{
public:
    explicit FakeReply(const QNetworkRequest &request)
    {
        setRequest(request);
        setOperation(QNetworkAccessManager::PostOperation);
        open(QIODevice::ReadOnly);
    }
    void abort() override { }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

void BM_LoggerToFile(benchmark::State &state)
{
    QTemporaryDir dir;
    TLN::Logger::instance()->setLogFile(dir.filePath(QStringLiteral("bench.log")));
    qint64 i = 0;
    for (auto _ : state)
        qCInfo(lcBench) << "synced" << QStringLiteral("folder/sub/file.txt") << ++i;
    TLN::Logger::instance()->setLogFile(QString());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerToFile);

/// An unchanged file of an already synced folder, as every name of a re-run looks.
struct SyncedName
{
    SyncedName()
    {
        db._path = "d0_0474/f0012474.bin";
        db._inode = 1631723;
        db._modtime = 1798497306;
        db._type = LowSyncEnums::ItemTypeFile;
        db._etag = "be7c40000017f45";
        db._fileId = "00000195tlnsrv0";
        db._fileSize = 1024;
        db._remotePerm = TLN::RemotePermissions::fromDbValue("GWDNVR");
        local.name = QStringLiteral("f0012474.bin");
        local.modtime = db._modtime;
        local.size = 1024;
        local.inode = db._inode;
        local.type = LowSyncEnums::ItemTypeFile;
    }
    TLN::DiscoveryDiagnostic::Views views() const { return { path, db, local, server, "true", "db", false }; }

    QString path = QStringLiteral("d0_0474/f0012474.bin");
    TLN::SyncJournalFileRecord db;
    TLN::LocalInfo local;
    TLN::RemoteInfo server;
};

void BM_DiscoveryLine(benchmark::State &state)
{
    const SyncedName name;
    for (auto _ : state)
        benchmark::DoNotOptimize(TLN::DiscoveryDiagnostic::line(name.views()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscoveryLine);

void BM_DiscoveryLineToFile(benchmark::State &state)
{
    QTemporaryDir dir;
    TLN::Logger::instance()->setLogFile(dir.filePath(QStringLiteral("bench.log")));
    const SyncedName name;
    for (auto _ : state) {
        // Handed to the log as discovery hands it: without a debug stream in between.
        const QMessageLogContext context(__FILE__, __LINE__, Q_FUNC_INFO, lcBench().categoryName());
        qt_message_output(QtInfoMsg, context, TLN::DiscoveryDiagnostic::line(name.views()));
    }
    TLN::Logger::instance()->setLogFile(QString());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscoveryLineToFile);

void dropHttpLines(QtMsgType, const QMessageLogContext &, const QString &) { }

void BM_HttpLogLine(benchmark::State &state)
{
    const auto previous = qInstallMessageHandler(dropHttpLines);
    QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
    // The second argument puts a token into every record, so that every record is redacted.
    const QByteArray record = state.range(1) ? QByteArray(R"({"name":"file.txt","token":"abcdefgh","size":1234},)")
                                             : QByteArray(R"({"name":"file.txt","etag":"abcdefgh","size":1234},)");
    QByteArray body = R"({"ocs":{"data":[)";
    while (body.size() < state.range(0))
        body += record;
    body += "{}]}}";
    QNetworkRequest request(QUrl(QStringLiteral("https://cloud.example.com/ocs/v2.php/apps/files?format=json")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setRawHeader("Authorization", "Basic abc");
    for (auto _ : state) {
        QBuffer device(&body);
        device.open(QIODevice::ReadOnly);
        FakeReply reply(request);
        TLN::HttpLogger::logRequest(&reply, QNetworkAccessManager::PostOperation, &device);
    }
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
    state.SetBytesProcessed(state.iterations() * qMin<qint64>(body.size(), 1024 * 1024));
}
BENCHMARK(BM_HttpLogLine)->ArgsProduct({ { 4 * 1024, 1024 * 1024 }, { 0, 1 } });

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
