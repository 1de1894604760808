// The OCS request job: what it puts on the wire and how it reads each kind of reply.

#include "testenvironment.h"
#include "../accounts/accounttestsupport.h"
#include "corvathtestserver.h"
#include "creds/abstractcredentials.h"
#include "ocsjob.h"
#include "ocssharejob.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

// It has no leading slash: request() adds one when it compares, and the fault pattern
// "/apps/probe/" of reply() matches inside the full path.
const QString ProbePath = QStringLiteral("ocs/v2.php/apps/probe/api/v1/things");

/// Reaches the job's protected set-up as a subclass does.
class ProbeJob : public OcsJob
{
public:
    using OcsJob::OcsJob;
    // Path, id, verb and parameters are all set before start(), because the request is built from
    // them. An empty id leaves the path at the collection; "42" makes it .../things/42.
    void send(const QByteArray &verb, const QList<QPair<QString, QString>> &params, const QString &id = {})
    {
        setPath(ProbePath);
        if (!id.isEmpty())
            appendPath(id);
        setVerb(verb);
        for (const auto &param : params)
            addParam(param.first, param.second);
        start();
    }
};

using Params = QList<QPair<QString, QString>>;

} // namespace

// The two data-driven slots split the work: request() checks the server's log and ignores the
// outcome, while reply() checks the outcome of answers injected as faults. Both go through run().
class TestOcsJob : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountPtr _account;

    // Counters rather than flags, so that a job reporting twice is noticed. The status starts at
    // -1 to tell "no signal came" from the 0 that a time-out reports.
    struct Outcome
    {
        int finished = 0;
        int errors = 0;
        int etags = 0;
        int status = -1;
        QString message;
        QByteArray etag;
        bool nullDocument = false;
        bool jobGone = false;
    };

    // The job is not deleted here: it has to delete itself once it has reported, and the QPointer
    // turning null shows that. Waiting for the end of the job instead of a signal also lets a
    // second report be counted.
    Outcome run(const QByteArray &verb, const Params &params, const QString &id = {}, int timeoutMs = 0)
    {
        auto job = new ProbeJob(_account);
        // With 0 the job keeps its own default time-out.
        if (timeoutMs > 0)
            job->setTimeout(timeoutMs);
        QPointer<ProbeJob> guard(job);
        Outcome outcome;
        connect(job, &OcsJob::jobFinished, this, [&outcome](const QJsonDocument &doc, int status) {
            ++outcome.finished;
            outcome.status = status;
            outcome.nullDocument = doc.isNull();
        });
        connect(job, &OcsJob::ocsError, this, [&outcome](int status, const QString &message) {
            ++outcome.errors;
            outcome.status = status;
            outcome.message = message;
        });
        connect(job, &OcsJob::etagResponseHeaderReceived, this, [&outcome](const QByteArray &etag, int) {
            ++outcome.etags;
            outcome.etag = etag;
        });
        job->send(verb, params, id);
        outcome.jobGone = QTest::qWaitFor([&guard] { return guard.isNull(); }, 10000);
        return outcome;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start().isValid());
        _server.addUser(QStringLiteral("ann"), QStringLiteral("secret"));
        _account = Test::makeWebFlowAccount(_server.baseUrl(), QStringLiteral("0"), QStringLiteral("ann"), QStringLiteral("secret"));
    }

    // The log must be empty for request() to find exactly one entry, and a fault injected with
    // count -1 would otherwise carry on into the next row.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void request_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("body");

        // The value holds the characters that would change a form-encoded string: a bare "+" reads
        // as a space, "&" starts a new parameter and "=" ends a name. The "ü" shows that UTF-8
        // bytes are escaped, as %C3%BC.
        const Params encoded { { QStringLiteral("v"), QStringLiteral("a b+c&d=e ü") } };
        QTest::newRow("get without parameters") << QByteArray("GET") << Params {} << QString() << QByteArray("format=json") << QByteArray();
        QTest::newRow("get encodes raw") << QByteArray("GET") << encoded << QString()
                                         << QByteArray("v=a%20b%2Bc%26d%3De%20%C3%BC&format=json") << QByteArray();
        // For POST and PUT the same encoding is used, but in the body; the query keeps just
        // format=json.
        QTest::newRow("post puts them in the body") << QByteArray("POST") << encoded << QString()
                                                    << QByteArray("format=json") << QByteArray("v=a%20b%2Bc%26d%3De%20%C3%BC");
        // A null value is still sent, as "note=" and not left out, which is how a field can be
        // emptied.
        QTest::newRow("put on an id") << QByteArray("PUT") << Params { { QStringLiteral("note"), QString() } } << QStringLiteral("42")
                                      << QByteArray("format=json") << QByteArray("note=");
        QTest::newRow("a repeated name sends its last value") << QByteArray("POST")
            << Params { { QStringLiteral("n"), QStringLiteral("1") }, { QStringLiteral("n"), QStringLiteral("2") } } << QString()
            << QByteArray("format=json") << QByteArray("n=2");
        // The parameter x=1 is dropped without an error: neither query nor body shows it.
        QTest::newRow("delete sends no parameters") << QByteArray("DELETE") << Params { { QStringLiteral("x"), QStringLiteral("1") } }
                                                    << QStringLiteral("7") << QByteArray("format=json") << QByteArray();
    }

    void request()
    {
        QFETCH(QByteArray, verb);
        QFETCH(Params, params);
        QFETCH(QString, id);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, body);
        // What the server answers to the probe path does not matter here, so the outcome is not
        // looked at; run() returns after the request has been logged.
        run(verb, params, id);
        const auto log = _server.requestLog();
        QCOMPARE(log.size(), 1);
        const auto &sent = log.first();
        QCOMPARE(sent.method, verb);
        // For the PUT row this is "/ocs/v2.php/apps/probe/api/v1/things/42".
        QCOMPARE(sent.path, QLatin1Char('/') + ProbePath + (id.isEmpty() ? QString() : QLatin1Char('/') + id));
        QCOMPARE(sent.query, query);
        QCOMPARE(sent.body, body);
        QCOMPARE(sent.header("Ocs-APIREQUEST"), QByteArray("true"));
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    }

    void reply_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<int>("cutAfter");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        // The message is put in without JSON escaping, so a row must not use quotes or backslashes
        // in it.
        const auto envelope = [](int code, const char *message) -> QByteArray {
            return QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":") + QByteArray::number(code) + ",\"message\":\""
                + message + "\"},\"data\":[]}}";
        };
        QTest::newRow("ocs 100") << 200 << envelope(100, "OK") << QByteArray() << -1 << true << 100 << QString();
        QTest::newRow("ocs 200 with etag") << 200 << envelope(200, "OK") << QByteArray("\"e1\"") << -1 << true << 200 << QString();
        // Without a body there is no OCS code to read, so the HTTP status is reported, and 304
        // counts as a success.
        QTest::newRow("304 without a body") << 304 << QByteArray() << QByteArray("\"e2\"") << -1 << true << 304 << QString();
        QTest::newRow("ocs 404") << 404 << envelope(404, "Not found") << QByteArray() << -1 << false << 404 << QStringLiteral("Not found");
        // A 200 that is not JSON is still reported as finished with the HTTP status. Callers have
        // to look at the document themselves.
        QTest::newRow("not json with 200") << 200 << QByteArray("<html>proxy</html>") << QByteArray() << -1 << true << 200 << QString();
        // One envelope with "OK" is 60 bytes, so the body has 3000 and the connection closes after
        // 10. The status line had arrived by then, hence an error that carries status 200.
        QTest::newRow("cut") << 200 << envelope(200, "OK").repeated(50) << QByteArray() << 10 << false << 200
                             << QStringLiteral("Connection closed");
        // The OCS code in the body wins over the HTTP status: 997 is reported, not 401.
        QTest::newRow("401") << 401 << envelope(997, "Unauthorised") << QByteArray() << -1 << false << 997 << QStringLiteral("Unauthorised");
    }

    void reply()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, etag);
        QFETCH(int, cutAfter);
        QFETCH(bool, accepted);
        QFETCH(int, status);
        QFETCH(QString, message);

        TestServer::Fault fault;
        fault.method = "GET";
        fault.pathPattern = QStringLiteral("/apps/probe/");
        fault.status = httpStatus;
        fault.body = body;
        fault.cutAfterBytes = cutAfter;
        fault.count = httpStatus == 401 ? -1 : 1; // the credentials answer a challenge once
        fault.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        if (!etag.isEmpty())
            fault.headers.append(qMakePair(QByteArray("ETag"), etag));
        _server.injectFault(fault);
        // The spy has to exist before run(), which returns after the whole exchange is over.
        QSignalSpy invalid(_account.data(), &Account::invalidCredentials);

        const Outcome outcome = run("GET", {});
        QVERIFY(outcome.jobGone);
        // Exactly one of the two signals, once; the next check tells which one.
        QCOMPARE(outcome.finished + outcome.errors, 1);
        QCOMPARE(outcome.finished == 1, accepted);
        QCOMPARE(outcome.status, status);
        QCOMPARE(outcome.message, message);
        QCOMPARE(outcome.etags, accepted && !etag.isEmpty() ? 1 : 0);
        QCOMPARE(outcome.etag, accepted ? etag : QByteArray());
        // An OCS request never sets off the account's handling of invalid credentials.
        QCOMPARE(invalid.count(), 0);
        QVERIFY(_account->credentials()->ready());
    }

    // The server holds its answer for 2000 ms and the job gives up after 100 ms. No HTTP status
    // was received, so 0 is reported, and the message is required to exist but its wording is left
    // open.
    void timeOutReportsOnce()
    {
        TestServer::Fault fault;
        fault.pathPattern = QStringLiteral("/apps/probe/");
        fault.delayMs = 2000;
        _server.injectFault(fault);
        const Outcome outcome = run("GET", {}, {}, 100);
        QVERIFY(outcome.jobGone);
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.finished, 0);
        QCOMPARE(outcome.status, 0);
        QVERIFY(!outcome.message.isEmpty());
    }
};

TLN_TEST_WIDGETS_MAIN(TestOcsJob)
#include "tst_ocsjob.moc"
