/*
 * Checks the jobs that probe a server: CheckServerJob for the status document,
 * CheckRedirectCostFreeUrlJob for a redirect on a small URL, and DetermineAuthTypeJob for the way
 * to log in. The data rows describe canned answers, which a test injects into the shared server
 * before it starts one job; afterwards it compares the emitted signal and, in most tests, the
 * requests in the server's log. init() clears faults, log and delay and makes a new account, so a
 * row does not see what an earlier one left there. Capabilities and the login setting are not
 * covered by that, and authType() puts them back itself.
 */
#include "checkserverjob.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "httptestaccount.h"
#include "testenvironment.h"
#include "testserverlog.h"

#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::Test::AskingCredentials;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::Fault;
using TLN::TestServer::LoggedRequest;

// Makes the list known to the meta-type system, which QTest's columns and QFETCH use to store it.
// The macro has to stand outside the namespaces.
Q_DECLARE_METATYPE(QList<TLN::TestServer::Fault>)

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

/// An answer of `status` to GETs of `path` (a regular expression), with an optional target.
Fault answer(const QString &pathPattern, int status, const QByteArray &body = "moved", const QByteArray &location = {})
{
    Fault fault;
    fault.method = "GET";
    fault.pathPattern = pathPattern;
    fault.status = status;
    fault.body = body;
    // Without a target the answer has no Location header at all, which differs from sending an
    // empty one.
    if (!location.isEmpty())
        fault.headers = { { "Location", location } };
    // A negative count keeps the answer in force for more than one request. The row "missing in
    // both places" depends on it, with one fault answering two paths.
    fault.count = -1;
    return fault;
}

// The two version fields differ on purpose, four parts against three, so that statusFields()
// notices if one is read in place of the other.
const QByteArray statusDocument
    = "{\"installed\":true,\"maintenance\":false,\"version\":\"30.0.2.0\",\"versionstring\":\"30.0.2\"}";

using TLN::Test::waitForLog;

/// Accepts every certificate, as a user who trusts the test server would.
class TrustingSslErrorHandler : public AbstractSslErrorHandler
{
public:
    // Hands back the certificate of each error as accepted and lets the connection go on. A
    // certificate with several errors is appended several times.
    bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        for (const QSslError &error : errors)
            certs->append(error.certificate());
        return true;
    }
};

/// The status document's answer: found (with its server URL) or not.
struct StatusAnswer
{
    bool found = false;
    QUrl url;
};

// Runs one status check to its end. A job that gives no answer within about ten seconds looks the
// same as one that found nothing: found is false and the URL empty.
StatusAnswer checkServer(const AccountPtr &account)
{
    auto job = new CheckServerJob(account, nullptr);
    QSignalSpy found(job, &CheckServerJob::instanceFound);
    QSignalSpy notFound(job, &CheckServerJob::instanceNotFound);
    job->start();
    for (int i = 0; i < 1000 && found.isEmpty() && notFound.isEmpty(); ++i)
        QTest::qWait(10);
    return { !found.isEmpty(), found.isEmpty() ? QUrl() : found.first().first().toUrl() };
}

} // namespace

class TestServerProbes : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;

    // Absolute URL on the test server, as used in Location headers. The path must begin with a
    // slash.
    QByteArray at(const QString &path) const { return (_base.toString() + path).toUtf8(); }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
    }

    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
        // statusCheckTimesOut() sets a delay and leaves early when one of its checks fails, so the
        // delay is reset here as well.
        _server.setDelay(0);
        _account = Test::makeHttpAccount(_base, QStringLiteral("1"), new AskingCredentials(User, Password));
    }

    void statusCheck_data()
    {
        // serverPath is the path expected in the reported server URL, where empty means the
        // address stays _base. requested is the exact sequence of paths the server should have
        // seen.
        QTest::addColumn<QList<Fault>>("faults");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("serverPath");
        QTest::addColumn<QStringList>("requested");

        // Anchored at the start, so it matches the document at the root but not
        // /corvath/status.php, which the server then answers itself. The unanchored pattern used
        // for "missing in both places" covers both.
        const QString status = QStringLiteral("^/status\\.php$");
        const QStringList direct { QStringLiteral("/status.php") };
        QTest::newRow("answered") << QList<Fault> {} << true << QString() << direct;
        // A 404 at the root leads to a second try below /corvath. The reported URL is nevertheless
        // expected to be _base.
        QTest::newRow("installed in a sub-folder")
            << QList<Fault> { answer(status, 404, {}) } << true << QString()
            << QStringList { QStringLiteral("/status.php"), QStringLiteral("/corvath/status.php") };
        QTest::newRow("missing in both places")
            << QList<Fault> { answer(QStringLiteral("status\\.php$"), 404, {}) } << false << QString()
            << QStringList { QStringLiteral("/status.php"), QStringLiteral("/corvath/status.php") };
        // Only a missing document is a reason to look in the sub-folder; after a 500 there is a
        // single request.
        QTest::newRow("server error is not retried")
            << QList<Fault> { answer(status, 500, {}) } << false << QString() << direct;

        const Fault sub = answer(QStringLiteral("^/sub/status\\.php$"), 200, statusDocument);
        const QStringList viaSub { QStringLiteral("/status.php"), QStringLiteral("/sub/status.php") };
        // For a permanent move the new server address is the target without its trailing
        // /status.php: /sub/status.php gives /sub.
        QTest::newRow("moved permanently") << QList<Fault> { answer(status, 301, "moved", at("/sub/status.php")), sub }
                                           << true << QStringLiteral("/sub") << viaSub;
        QTest::newRow("permanent redirect") << QList<Fault> { answer(status, 308, "moved", at("/sub/status.php")), sub }
                                            << true << QStringLiteral("/sub") << viaSub;
        // A temporary redirect is followed to the same document, but the address is not adopted,
        // because it may point elsewhere next time.
        QTest::newRow("found elsewhere for now")
            << QList<Fault> { answer(status, 302, "moved", at("/sub/status.php")), sub } << true << QString() << viaSub;
        // The target does not end in /status.php, so no server address can be derived from it. The
        // document is still read and accepted.
        QTest::newRow("moved elsewhere, not to a status document")
            << QList<Fault> { answer(status, 301, "moved", at("/sub/info.php")),
                   answer(QStringLiteral("^/sub/info\\.php$"), 200, statusDocument) }
            << true << QString() << QStringList { QStringLiteral("/status.php"), QStringLiteral("/sub/info.php") };

        const Fault deeper = answer(QStringLiteral("^/b/status\\.php$"), 200, statusDocument);
        const QStringList chain { QStringLiteral("/status.php"), QStringLiteral("/a/status.php"),
            QStringLiteral("/b/status.php") };
        QTest::newRow("two permanent moves") << QList<Fault> { answer(status, 301, "moved", at("/a/status.php")),
            answer(QStringLiteral("^/a/status\\.php$"), 301, "moved", at("/b/status.php")), deeper }
                                             << true << QStringLiteral("/b") << chain;
        // The second hop is permanent, but it was reached through a temporary one, so the chain as
        // a whole gives no lasting address. With two permanent hops, as in the row above, /b is
        // taken over.
        QTest::newRow("permanent move after a temporary one")
            << QList<Fault> { answer(status, 302, "moved", at("/a/status.php")),
                   answer(QStringLiteral("^/a/status\\.php$"), 301, "moved", at("/b/status.php")), deeper }
            << true << QString() << chain;

        // The other name leads to the same test server, so its log still shows both requests while
        // the job sees a move to a different host.
        QUrl otherHost = _base;
        otherHost.setHost(QStringLiteral("localhost"));
        QTest::newRow("moved to another host keeps the address")
            << QList<Fault> { answer(status, 301, "moved", (otherHost.toString() + "/sub/status.php").toUtf8()), sub }
            << true << QString() << viaSub;

        // The presence of the "installed" key identifies the document; its value may be false. The
        // next row has a version but lacks that key and is refused.
        QTest::newRow("not installed still answers")
            << QList<Fault> { answer(status, 200, "{\"installed\":false}") } << true << QString() << direct;
        QTest::newRow("no installed key")
            << QList<Fault> { answer(status, 200, "{\"version\":\"30.0.2\"}") } << false << QString() << direct;
        QTest::newRow("no content") << QList<Fault> { answer(status, 204, {}) } << false << QString() << direct;
        QTest::newRow("not JSON") << QList<Fault> { answer(status, 200, "<html>hello</html>") } << false << QString()
                                  << direct;

        // Servers with many apps send long documents; only an unreasonable size is refused.
        const QByteArray padding(6000, 'x');
        // The JSON around the padding takes 31 bytes, so the body is 6031 bytes long, beyond 4096.
        QTest::newRow("longer than 4 KiB")
            << QList<Fault> { answer(status, 200, "{\"installed\":true,\"padding\":\"" + padding + "\"}") } << true
            << QString() << direct;
        // The padding alone reaches the limit, and the 31 bytes of JSON around it push the body
        // past it. The text would be valid JSON, so its size is the reason for the refusal.
        const QByteArray huge(CheckServerJob::MaxStatusDocumentSize, 'x');
        QTest::newRow("larger than the limit")
            << QList<Fault> { answer(status, 200, "{\"installed\":true,\"padding\":\"" + huge + "\"}") } << false
            << QString() << direct;
    }

    void statusCheck()
    {
        QFETCH(QList<Fault>, faults);
        QFETCH(bool, found);
        QFETCH(QString, serverPath);
        QFETCH(QStringList, requested);

        for (const Fault &fault : faults)
            _server.injectFault(fault);

        auto job = new CheckServerJob(_account, nullptr);
        // Becomes null once the job is destroyed, which shows at the end that it deletes itself
        // after reporting.
        QPointer<CheckServerJob> guard(job);
        QSignalSpy foundSpy(job, &CheckServerJob::instanceFound);
        QSignalSpy notFoundSpy(job, &CheckServerJob::instanceNotFound);
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(foundSpy.size() + notFoundSpy.size() > 0, 10000);
        // Leaves time for a second signal to turn up, so that the next check proves there was
        // exactly one result and not just a first one.
        QTest::qWait(20);
        QCOMPARE(foundSpy.size() + notFoundSpy.size(), 1);
        QCOMPARE(foundSpy.size(), found ? 1 : 0);
        if (found) {
            QUrl expected = _base;
            // An empty path leaves the plain base address, while "/sub" gives the address of the
            // sub-folder.
            expected.setPath(serverPath);
            QCOMPARE(foundSpy.first().at(0).toUrl(), expected);
            const QJsonObject info = foundSpy.first().at(1).toJsonObject();
            // Holds for the row with "installed" set to false as well: being found and being
            // installed are separate answers.
            QCOMPARE(CheckServerJob::installed(info), info.value(QStringLiteral("installed")).toBool());
        }

        QStringList paths;
        // The server logs a request just after answering it, so the signal can be ahead of the
        // log. The expected number of entries is passed along to wait for them.
        for (const LoggedRequest &request : waitForLog(_server, int(requested.size())))
            paths.append(request.path);
        QCOMPARE(paths, requested);
        QTRY_VERIFY(guard.isNull());
    }

    void statusFields()
    {
        const QJsonObject info = QJsonDocument::fromJson(statusDocument).object();
        QVERIFY(CheckServerJob::installed(info));
        QCOMPARE(CheckServerJob::version(info), QStringLiteral("30.0.2.0"));
        QCOMPARE(CheckServerJob::versionString(info), QStringLiteral("30.0.2"));
        // A missing key gives an empty string.
        QCOMPARE(CheckServerJob::version(QJsonObject()), QString());
    }

    void statusCheckTimesOut()
    {
        // The answer is held back for 3000 ms, far longer than the 200 ms the job is given below.
        _server.setDelay(3000);
        auto job = new CheckServerJob(_account, nullptr);
        QPointer<CheckServerJob> guard(job);
        QSignalSpy timeout(job, &CheckServerJob::timeout);
        QSignalSpy found(job, &CheckServerJob::instanceFound);
        job->start();
        job->setTimeout(200);
        QVERIFY(timeout.wait(5000));
        // The signal names the URL that was being requested, not the server's base address.
        QCOMPARE(timeout.first().first().toUrl(), QUrl(_base.toString() + QStringLiteral("/status.php")));
        QTRY_VERIFY(guard.isNull());
        // Checked after the job is gone, when it can no longer emit a late result.
        QCOMPARE(found.size(), 0);
        _server.setDelay(0);
    }

    void tlsDetailsAndSchemeChanges()
    {
        // A second server beside the plain one, so that redirects can lead from http to https and
        // back. It exists for this test alone.
        CorvathTestServer tls;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/client-cert.pem"));
        options.tlsKeyPem = Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/client-key.pem"));
        const QUrl secure = tls.start(options);
        QVERIFY2(secure.isValid(), qPrintable(tls.errorString()));

        // The connection's details land in the account.
        AccountPtr account = Test::makeHttpAccount(secure, QStringLiteral("2"), new AskingCredentials(User, Password));
        // The handler accepts the test certificate, so that the connection can be made and its
        // details recorded.
        account->setSslErrorHandler(new TrustingSslErrorHandler);
        const StatusAnswer direct = checkServer(account);
        QVERIFY(direct.found);
        QCOMPARE(direct.url, secure);
        QVERIFY(!account->_peerCertificateChain.isEmpty());
        // The chain begins with the server's own certificate.
        QCOMPARE(account->_peerCertificateChain.first(), QSslCertificate(options.tlsCertificatePem));
        QVERIFY(!account->_tlsCipher.isNull());

        // A move from http to https on the same host is taken over.
        _account->setSslErrorHandler(new TrustingSslErrorHandler);
        _server.injectFault(
            answer(QStringLiteral("^/status\\.php$"), 301, "moved", (secure.toString() + "/status.php").toUtf8()));
        const StatusAnswer upgraded = checkServer(_account);
        QVERIFY(upgraded.found);
        // Cutting /status.php off the target leaves the address of the TLS server. Its scheme and
        // port differ from _base, yet the move is adopted, whereas the row with another host name
        // in statusCheck_data() keeps the old address.
        QCOMPARE(upgraded.url, secure);

        // A move from https to http is neither followed nor taken over.
        tls.injectFault(
            answer(QStringLiteral("^/status\\.php$"), 301, "moved", (_base.toString() + "/status.php").toUtf8()));
        const StatusAnswer downgraded = checkServer(account);
        QVERIFY(!downgraded.found);
        // Had the downgrade been followed, the log would hold a second entry.
        QCOMPARE(_server.requestLog().size(), 1); // only the first request above reached the http server
    }

    void redirectCheck_data()
    {
        // status is the code the job should report unchanged: 204 for the direct answer, otherwise
        // the code of the redirect itself.
        QTest::addColumn<QList<Fault>>("faults");
        QTest::addColumn<int>("status");
        QTest::newRow("answered directly") << QList<Fault> {} << 204;
        QTest::newRow("redirected") << QList<Fault> {
            answer(QStringLiteral("^/index\\.php/204$"), 302, "moved", at("/index.php/login"))
        } << 302;
        QTest::newRow("moved") << QList<Fault> {
            answer(QStringLiteral("^/index\\.php/204$"), 301, "moved", at("/index.php/login"))
        } << 301;
    }

    void redirectCheck()
    {
        QFETCH(QList<Fault>, faults);
        QFETCH(int, status);
        for (const Fault &fault : faults)
            _server.injectFault(fault);

        auto job = new CheckRedirectCostFreeUrlJob(_account, nullptr);
        QSignalSpy finished(job, &CheckRedirectCostFreeUrlJob::jobFinished);
        job->start();
        // wait() notices signals that arrive while it is running, so this depends on the job
        // answering from the event loop and not from within start().
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().first().toInt(), status);
        // The job never follows the redirect itself.
        QTest::qWait(50);
        const QList<LoggedRequest> log = _server.requestLog();
        // A followed redirect would appear as a second entry for /index.php/login within the pause
        // above.
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first().path, QStringLiteral("/index.php/204"));
    }

    void authType_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<int>("desktopLogin"); // -1: no "globalscale" capability
        QTest::addColumn<bool>("forceLoginV2");
        QTest::addColumn<bool>("basicChallenge");
        QTest::addColumn<DetermineAuthTypeJob::AuthType>("expected");

        using A = DetermineAuthTypeJob;
        // Without other influences the version decides: unknown or 11 gives Basic, 12 and 15 give
        // the web view, 16 gives login flow v2. Forcing flow 2 turns the result for 15 into
        // LoginFlowV2 and changes nothing for 16.
        QTest::newRow("version unknown") << QString() << -1 << false << false << A::Basic;
        QTest::newRow("11.0.0") << QStringLiteral("11.0.0") << -1 << false << false << A::Basic;
        QTest::newRow("12.0.0") << QStringLiteral("12.0.0") << -1 << false << false << A::WebViewFlow;
        QTest::newRow("15.0.0") << QStringLiteral("15.0.0") << -1 << false << false << A::WebViewFlow;
        QTest::newRow("15.0.0, flow 2 forced") << QStringLiteral("15.0.0") << -1 << true << false << A::LoginFlowV2;
        QTest::newRow("16.0.0") << QStringLiteral("16.0.0") << -1 << false << false << A::LoginFlowV2;
        QTest::newRow("16.0.0, flow 2 forced") << QStringLiteral("16.0.0") << -1 << true << false << A::LoginFlowV2;
        // Version 30 alone would lead to login flow v2, but a "desktoplogin" of 1 selects the web
        // view, unless flow 2 is forced. With the value 0 the capability has no such effect.
        QTest::newRow("global scale") << QStringLiteral("30.0.2") << 1 << false << false << A::WebViewFlow;
        QTest::newRow("global scale, flow 2 forced")
            << QStringLiteral("30.0.2") << 1 << true << false << A::LoginFlowV2;
        QTest::newRow("global scale without web login")
            << QStringLiteral("30.0.2") << 0 << false << false << A::LoginFlowV2;
        // A 401 on the start page outweighs the version, which by itself would select login flow
        // v2.
        QTest::newRow("basic challenge") << QStringLiteral("30.0.2") << -1 << false << true << A::Basic;
        QTest::newRow("basic challenge, global scale") << QString() << 1 << false << true << A::Basic;
    }

    void authType()
    {
        QFETCH(QString, serverVersion);
        QFETCH(int, desktopLogin);
        QFETCH(bool, forceLoginV2);
        QFETCH(bool, basicChallenge);
        QFETCH(DetermineAuthTypeJob::AuthType, expected);

        _account->setServerVersion(serverVersion);
        ConfigFile().setForceLoginV2(forceLoginV2);
        // Kept before the merge below, because init() does not reset the server's capabilities.
        const QJsonObject defaults = _server.capabilities();
        // A value of -1 leaves the key out entirely, which is a different case from sending 0.
        if (desktopLogin >= 0) {
            _server.mergeCapabilities(QJsonObject {
                { QStringLiteral("globalscale"), QJsonObject { { QStringLiteral("desktoplogin"), desktopLogin } } } });
        }
        // The pattern matches the bare start page only, so the PROPFIND and capabilities requests
        // get their normal answers.
        if (basicChallenge)
            _server.injectFault("GET", QStringLiteral("^/$"), 401, {}, -1);

        auto job = new DetermineAuthTypeJob(_account, nullptr);
        QPointer<DetermineAuthTypeJob> guard(job);
        QSignalSpy result(job, &DetermineAuthTypeJob::authType);
        job->start();
        QVERIFY(result.wait(10000));
        // Both settings are put back before the comparisons, since a failed one leaves the
        // function and would pass them on to later tests.
        _server.setCapabilities(defaults);
        ConfigFile().setForceLoginV2(false);
        QCOMPARE(result.size(), 1);
        QCOMPARE(result.first().first().value<DetermineAuthTypeJob::AuthType>(), expected);
        QTRY_VERIFY(guard.isNull());

        // The GET and PROPFIND probes went out without credentials, the capabilities with them.
        // The first request of a method below a path (the path itself for "/").
        auto first = [this](const QByteArray &method, const QString &path) {
            // Polls for up to five seconds, 500 rounds of 10 ms, and then returns an empty
            // request.
            for (int i = 0; i < 500; ++i) {
                for (const LoggedRequest &request : _server.requestLog()) {
                    // The added slash lets /files/alice match /files/alice/ but not a longer name
                    // such as /files/alice2.
                    const bool below = path != QLatin1String("/") && request.path.startsWith(path + QLatin1Char('/'));
                    if (request.method == method && (request.path == path || below))
                        return request;
                }
                QTest::qWait(10); // the server records a request just after answering it
            }
            return LoggedRequest();
        };
        const LoggedRequest get = first("GET", QStringLiteral("/"));
        QCOMPARE(get.path, QStringLiteral("/"));
        QVERIFY(get.header("Authorization").isEmpty());
        const LoggedRequest propfind = first("PROPFIND", QStringLiteral("/remote.php/dav/files/alice"));
        // Has to come before the header checks: an empty request, returned when none was found,
        // has no headers either and would pass them.
        QVERIFY(!propfind.method.isEmpty());
        QVERIFY(propfind.header("Authorization").isEmpty());
        QVERIFY(propfind.header("Depth").isEmpty());
        // If this request is missing, its header is empty and the check fails, so no separate test
        // for its presence is needed.
        QVERIFY(!first("GET", QStringLiteral("/ocs/v2.php/cloud/capabilities")).header("Authorization").isEmpty());
    }
};

TLN_TEST_MAIN(TestServerProbes)
#include "tst_serverprobes.moc"
