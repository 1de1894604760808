/*
 * Checks how client status events are counted in a database and reported to the server.
 * reportClientStatus adds each event to the row of its status, a timer groups the rows into a JSON
 * report and sends it with PUT, and an accepted report empties the rows and stores the time. The
 * static dbPathForTesting decides which file a database opens, so tests set it before they create
 * the account or database, and cleanup() resets it. Tests often open a second database on the same
 * file to see what the account wrote.
 */
#include "clientstatusreportingdatabase.h"
#include "clientstatusreportingnetwork.h"
#include "configfile.h"
#include "servicestestutil.h"
#include "testenvironment.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

using namespace TLN;
using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;

namespace {

// The diagnostics switch is what turns reporting on. Without it reportClientStatus does nothing,
// as the end of accountCountsInItsOwnFile shows.
const char *reportingCapabilities = R"({"security_guard": {"diagnostics": true}})";
const QString diagnosticsPath = QStringLiteral("/apps/security_guard/diagnostics");

// Fills the three fields that the database insists on: status, name and time. The count is left
// alone because the database does its own counting.
ClientStatusReportingRecord record(ClientStatusReportingStatus status, quint64 time)
{
    ClientStatusReportingRecord r;
    r.status = static_cast<int>(status);
    r.name = clientStatusstatusStringFromNumber(status);
    r.lastOccurrence = time;
    return r;
}

} // namespace

class TestClientStatusReporting : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    int _dbIndex = 0;

    // The index grows before use, giving store1.db, store2.db and so on, so no test finds the rows
    // of another.
    QString nextDbPath() { return _dir.filePath(QStringLiteral("store%1.db").arg(++_dbIndex)); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // The interval is static and holds for all tests here. It has to be this short for several
        // ticks to fit into the fixed waits below.
        ClientStatusReportingNetwork::clientStatusReportingTrySendTimerInterval = 50;
    }

    // A path left behind would make accountCountsInItsOwnFile open the store of the test before
    // it, instead of one file per account.
    void cleanup() { ClientStatusReportingDatabase::dbPathForTesting.clear(); }

    void storeCountsRepeatedStatus()
    {
        ClientStatusReportingDatabase::dbPathForTesting = nextDbPath();
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        ClientStatusReportingDatabase db(account.data());
        QVERIFY(db.isInitialized());
        // A timestamp of 0 means that no report has been sent yet.
        QCOMPARE(db.getLastSentReportTimestamp(), quint64(0));

        auto r = record(ClientStatusReportingStatus::DownloadError_ServerError, 1000);
        r.count = 40; // only occurrences count
        QVERIFY(db.setClientStatusReportingRecord(r).isValid());
        r.lastOccurrence = 2000;
        QVERIFY(db.setClientStatusReportingRecord(r).isValid());
        r.lastOccurrence = 3000;
        QVERIFY(db.setClientStatusReportingRecord(r).isValid());
        QVERIFY(db.setClientStatusReportingRecord(record(ClientStatusReportingStatus::E2EeError_GeneralError, 10))
                    .isValid());

        auto rows = db.getClientStatusReportingRecords();
        // The order of the rows is not relied on. Sorting by status puts
        // DownloadError_ServerError, with number 2, first.
        std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.status < b.status; });
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].name, QByteArray("DownloadError.SERVER_ERROR"));
        QCOMPARE(rows[0].status, 2);
        // Three writes of the same status make one row with a count of 3. The 40 passed in has no
        // effect, and the time ends at 3000, the last one written.
        QCOMPARE(rows[0].count, quint64(3));
        QCOMPARE(rows[0].lastOccurrence, quint64(3000));
        QCOMPARE(rows[1].count, quint64(1));

        // Too large for 32 bits, so a store that narrowed the value would fail the comparison
        // below.
        db.setLastSentReportTimestamp(1234567890123ULL);
        QCOMPARE(db.getLastSentReportTimestamp(), 1234567890123ULL);
        QVERIFY(db.deleteClientStatusReportingRecords().isValid());
        QVERIFY(db.getClientStatusReportingRecords().isEmpty());
    }

    void storeRefusesInvalidRecords_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<quint64>("time");
        // Each row spoils one field and keeps the other two valid, so a refusal can only come from
        // that field. Only the negative status is refused, since 0 is the number of a real status.
        QTest::newRow("no time") << 2 << QByteArray("DownloadError.SERVER_ERROR") << quint64(0);
        QTest::newRow("no name") << 2 << QByteArray() << quint64(5);
        QTest::newRow("no status") << -1 << QByteArray("DownloadError.SERVER_ERROR") << quint64(5);
    }

    void storeRefusesInvalidRecords()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, name);
        QFETCH(quint64, time);
        ClientStatusReportingDatabase::dbPathForTesting = nextDbPath();
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        ClientStatusReportingDatabase db(account.data());
        ClientStatusReportingRecord r;
        r.status = status;
        r.name = name;
        r.lastOccurrence = time;
        const auto result = db.setClientStatusReportingRecord(r);
        QVERIFY(!result.isValid());
        QCOMPARE(result.error(), QStringLiteral("Invalid parameter"));
        QVERIFY(db.getClientStatusReportingRecords().isEmpty());
    }

    void storeDropsRowsOfAnotherVocabulary()
    {
        // The path is kept in a variable because this test opens the same file three times: to
        // fill it, to find the row again, and to find it dropped.
        const QString path = nextDbPath();
        ClientStatusReportingDatabase::dbPathForTesting = path;
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        {
            // The block ends this object's life before the next one opens the file.
            ClientStatusReportingDatabase db(account.data());
            QCOMPARE(db.getStatusNamesHash(), ClientStatusReportingDatabase::computeStatusNamesHash());
            QVERIFY(db.setClientStatusReportingRecord(record(ClientStatusReportingStatus::UploadError_VirusDetected, 7))
                        .isValid());
        }
        {
            // The same vocabulary keeps the rows.
            ClientStatusReportingDatabase db(account.data());
            QCOMPARE(db.getClientStatusReportingRecords().size(), 1);
            // Planted last, while the row is still in the file, so the next opening meets a hash
            // that does not match its own list of names. The planted hash has the usual 32
            // characters, so its length does not give it away.
            QVERIFY(db.setStatusNamesHash("0123456789abcdef0123456789abcdef").isValid());
        }
        ClientStatusReportingDatabase db(account.data());
        QVERIFY(db.isInitialized());
        QVERIFY(db.getClientStatusReportingRecords().isEmpty());
        // Dropping the rows goes together with storing the current hash. Otherwise every later
        // opening would drop the rows again.
        QCOMPARE(db.getStatusNamesHash(), ClientStatusReportingDatabase::computeStatusNamesHash());
        QCOMPARE(db.getStatusNamesHash().size(), 32);
    }

    void accountCountsInItsOwnFile()
    {
        const QUrl urlA(QStringLiteral("http://127.0.0.1:1/a"));
        // dbPathForTesting is empty here, so each account opens the file named after itself.
        AccountPtr a = makeServiceAccount(urlA, capabilitiesFrom(reportingCapabilities), QStringLiteral("0"));
        AccountPtr b = makeServiceAccount(
            QUrl(QStringLiteral("http://127.0.0.1:1/b")), capabilitiesFrom(reportingCapabilities), QStringLiteral("1"));

        // The name comes from the user and the URL joined by "@": the first 6 bytes of the MD5
        // hash, written as 12 hex digits. Two accounts of the same user therefore differ by URL.
        const QByteArray key
            = QCryptographicHash::hash(QByteArray("alice@http://127.0.0.1:1/a"), QCryptographicHash::Md5)
                  .left(6)
                  .toHex();
        const QString fileName = QStringLiteral(".userdata_") + QString::fromLatin1(key) + QStringLiteral(".db");
        QCOMPARE(ClientStatusReportingDatabase::dbFileName(a.data()), fileName);
        QVERIFY(ClientStatusReportingDatabase::dbFileName(b.data()) != fileName);
        // Both files exist before anything is reported, because setting the capabilities already
        // opens the store.
        QVERIFY(QFileInfo::exists(ConfigFile().configPath() + fileName));
        QVERIFY(QFileInfo::exists(ConfigFile().configPath() + ClientStatusReportingDatabase::dbFileName(b.data())));

        a->reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
        a->reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
        // Count and -1 both lie outside the range of real statuses. They must be ignored, which
        // the single row below confirms.
        a->reportClientStatus(ClientStatusReportingStatus::Count);
        a->reportClientStatus(static_cast<ClientStatusReportingStatus>(-1));
        b->reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);

        // Set only now, when both accounts have opened their own files, so that the extra database
        // below reads the file of the first account.
        ClientStatusReportingDatabase::dbPathForTesting = ConfigFile().configPath() + fileName;
        ClientStatusReportingDatabase store(a.data());
        const auto rows = store.getClientStatusReportingRecords();
        // The event of the second account must not appear here, so one row with a count of 2
        // remains.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].status, 0);
        QCOMPARE(rows[0].count, quint64(2));

        // Capabilities without the switch drop the reporting; reports are then ignored.
        a->setCapabilities(capabilitiesFrom(R"({"security_guard": {}})"));
        a->reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
        QCOMPARE(store.getClientStatusReportingRecords()[0].count, quint64(2));
    }

    void reportGroupsCategories()
    {
        ClientStatusReportingDatabase::dbPathForTesting = nextDbPath();
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        // The test and the reporter share this database, so rows added below show up in the next
        // prepareReport().
        auto db = QSharedPointer<ClientStatusReportingDatabase>::create(account.data());
        ClientStatusReportingNetwork reporter(account.data(), db);
        // With no rows the report is an empty map, not a set of empty categories. An empty report
        // is the case in which nothing needs to be sent.
        QVERIFY(reporter.prepareReport().isEmpty());

        // One write is one occurrence, so a count of 3 takes three calls. A failing QVERIFY only
        // leaves the lambda: the test is marked as failed, but its remaining lines still run.
        const auto add = [&](ClientStatusReportingStatus status, quint64 time, int times) {
            for (int i = 0; i < times; ++i)
                QVERIFY(db->setClientStatusReportingRecord(record(status, time)).isValid());
        };
        add(ClientStatusReportingStatus::DownloadError_ConflictCaseClash, 100, 2);
        add(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters, 200, 3);
        add(ClientStatusReportingStatus::DownloadError_ServerError, 300, 1);
        add(ClientStatusReportingStatus::UploadError_ServerError, 400, 4);

        const QJsonObject report = QJsonObject::fromVariantMap(reporter.prepareReport());
        // QJsonObject sorts its keys, which fixes the expected order. All four categories are
        // present as soon as there is any row, even those without events.
        QCOMPARE(report.keys(),
            QStringList({ QStringLiteral("e2ee_errors"), QStringLiteral("problems"), QStringLiteral("sync_conflicts"),
                QStringLiteral("virus_detected") }));
        const QJsonObject conflicts = report.value(QStringLiteral("sync_conflicts")).toObject();
        // Different conflict statuses are added up in one entry: 2 case clashes and 3 invalid
        // names make 5.
        QCOMPARE(conflicts.value(QStringLiteral("count")).toInt(), 5);
        QCOMPARE(conflicts.value(QStringLiteral("oldest")).toInteger(), 200);
        const QJsonObject problems = report.value(QStringLiteral("problems")).toObject();
        // Problems are not added up: each status keeps its own entry under its name, with its own
        // count.
        QCOMPARE(problems.size(), 2);
        QCOMPARE(problems.value(QStringLiteral("DownloadError.SERVER_ERROR")).toObject(),
            QJsonObject({ { QStringLiteral("count"), 1 }, { QStringLiteral("oldest"), 300 } }));
        QCOMPARE(problems.value(QStringLiteral("UploadError.SERVER_ERROR")).toObject(),
            QJsonObject({ { QStringLiteral("count"), 4 }, { QStringLiteral("oldest"), 400 } }));
        // A category without events is an empty object, with no count of 0 inside.
        QCOMPARE(report.value(QStringLiteral("e2ee_errors")).toObject(), QJsonObject());
        QCOMPARE(report.value(QStringLiteral("virus_detected")).toObject(), QJsonObject());
    }

    void sendsOncePerInterval()
    {
        CorvathTestServer server;
        const QUrl base = server.start();
        QVERIFY2(base.isValid(), qPrintable(server.errorString()));
        server.addUser(ServiceUser, ServicePassword);
        ClientStatusReportingDatabase::dbPathForTesting = nextDbPath();
        AccountPtr account = makeServiceAccount(base, capabilitiesFrom(reportingCapabilities));

        // Nothing counted: nothing sent.
        QTest::qWait(200);
        QVERIFY(requestsTo(server.requestLog(), "PUT", diagnosticsPath).isEmpty());

        // The timer can only fire from the event loop, which does not run between these two calls.
        // Both events therefore go into the first report, with a count of 2.
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_VirusDetected);
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_VirusDetected);
        const auto log = waitForRequests(
            server, [](const auto &log) { return !requestsTo(log, "PUT", diagnosticsPath).isEmpty(); });
        const auto puts = requestsTo(log, "PUT", diagnosticsPath);
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts[0].header("OCS-APIREQUEST"), QByteArray("true"));
        QVERIFY(puts[0].path.startsWith(QLatin1String("/ocs/v2.php/")));
        const QJsonObject body = QJsonDocument::fromJson(puts[0].body).object();
        QCOMPARE(body.value(QStringLiteral("virus_detected")).toObject().value(QStringLiteral("count")).toInt(), 2);
        QCOMPARE(body.value(QStringLiteral("problems")).toObject(), QJsonObject());

        // Opens the same file as the account, since dbPathForTesting is still set, and so reads
        // what the account's own database stored.
        ClientStatusReportingDatabase store(account.data());
        // The server logs the request before the client has handled the answer, so the timestamp
        // may appear a little later.
        QTRY_VERIFY(store.getLastSentReportTimestamp() != 0);
        QVERIFY(store.getClientStatusReportingRecords().isEmpty());
        // The stored time is in milliseconds since the epoch. A minute of tolerance is enough to
        // catch a value in seconds.
        const auto sentAt = static_cast<qint64>(store.getLastSentReportTimestamp());
        QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - sentAt) < 60000);

        // The next report is due a day later.
        account->reportClientStatus(ClientStatusReportingStatus::UploadError_VirusDetected);
        // Several ticks pass in this time. The new event stays in the database and no second PUT
        // may follow.
        QTest::qWait(300);
        QCOMPARE(requestsTo(server.requestLog(), "PUT", diagnosticsPath).size(), 1);
        account->clearQNAMCache();
    }

    void failedReportKeepsRows_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        // HTTP reports success here and only the status code inside the OCS body says no, so the
        // reporter has to read the body before it clears any rows.
        QTest::newRow("ocs refusal") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":403},"data":[]}})");
        QTest::newRow("http refusal") << 403 << QByteArray(R"({"ocs":{"meta":{"statuscode":403},"data":[]}})");
        QTest::newRow("server error") << 500 << QByteArray();
    }

    void failedReportKeepsRows()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        CorvathTestServer server;
        const QUrl base = server.start();
        QVERIFY(base.isValid());
        server.addUser(ServiceUser, ServicePassword);
        // The fault must outlast the first request, or the second attempt would be accepted and
        // the row would be gone.
        server.injectFault("PUT", QStringLiteral("diagnostics"), httpStatus, body, -1);
        ClientStatusReportingDatabase::dbPathForTesting = nextDbPath();
        AccountPtr account = makeServiceAccount(base, capabilitiesFrom(reportingCapabilities));
        account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);

        // Refused reports are tried again at the next ticks.
        const auto log = waitForRequests(
            server, [](const auto &log) { return requestsTo(log, "PUT", diagnosticsPath).size() >= 2; });
        QVERIFY(requestsTo(log, "PUT", diagnosticsPath).size() >= 2);
        ClientStatusReportingDatabase store(account.data());
        // A timestamp still at 0 keeps the report due at the next tick, and the row is kept so
        // that the event is not lost.
        QCOMPARE(store.getLastSentReportTimestamp(), quint64(0));
        QCOMPARE(store.getClientStatusReportingRecords().size(), 1);
        account->clearQNAMCache();
    }

    void unreachableServerKeepsRows()
    {
        quint16 port = 0;
        {
            // Started only to learn a port number that was free a moment ago. When the block ends
            // the server is gone, so connections to that port should be refused.
            CorvathTestServer probe;
            QVERIFY(probe.start().isValid());
            port = probe.port();
        }
        ClientStatusReportingDatabase::dbPathForTesting = nextDbPath();
        AccountPtr account = makeServiceAccount(
            QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), capabilitiesFrom(reportingCapabilities));
        account->reportClientStatus(ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure);
        // Leaves time for several failed attempts, none of which may clear the row or store a
        // time.
        QTest::qWait(400);
        ClientStatusReportingDatabase store(account.data());
        QCOMPARE(store.getLastSentReportTimestamp(), quint64(0));
        QCOMPARE(store.getClientStatusReportingRecords().size(), 1);
        account->clearQNAMCache();
    }

    void noSecondReportWhileOneIsOnItsWay()
    {
        CorvathTestServer server;
        const QUrl base = server.start();
        QVERIFY(base.isValid());
        server.addUser(ServiceUser, ServicePassword);
        // The delay is 14 times the timer interval of 50, so the timer fires many times while the
        // first report is still waiting for its answer. Without a guard, each of those ticks would
        // send the same rows again.
        server.setDelay(700);
        ClientStatusReportingDatabase::dbPathForTesting = nextDbPath();
        AccountPtr account = makeServiceAccount(base, capabilitiesFrom(reportingCapabilities));
        account->reportClientStatus(ClientStatusReportingStatus::DownloadError_ServerError);

        ClientStatusReportingDatabase store(account.data());
        QTRY_VERIFY_WITH_TIMEOUT(store.getLastSentReportTimestamp() != 0, 5000);
        // Gives a surplus report time to reach the log before the requests are counted.
        QTest::qWait(200);
        QCOMPARE(requestsTo(server.requestLog(), "PUT", diagnosticsPath).size(), 1);
        account->clearQNAMCache();
    }
};

TLN_TEST_MAIN(TestClientStatusReporting)
#include "tst_clientstatusreporting.moc"
