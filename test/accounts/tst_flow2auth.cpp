// The browser login against the test server: the token, the countdown, the polls and what the
// server's answers may do wrong.

#include "accounttestsupport.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "creds/flow2auth.h"
#include "messagecapture.h"
#include "platform/desktopsession.h"
#include "testenvironment.h"
#include "tlsidentity.h"

#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
// These are only the beginnings of the messages; they are compared with startsWith(), so the rest
// of the text may change.
const QString HttpsTextStart = QStringLiteral("The polling URL does not start with HTTPS");
const QString ServerTextStart = QStringLiteral("The returned server URL does not start with HTTPS");
} // namespace

/// Trusts the test server's own certificate, as a user who accepted it would.
class TrustingSslErrorHandler : public AbstractSslErrorHandler
{
public:
    bool handleErrors(QList<QSslError>, const QSslConfiguration &, QList<QSslCertificate> *, AccountPtr) override
    {
        return true;
    }
};

// A login runs in two steps: openBrowser() or copyLinkToClipboard() fetches a token and a login
// address, then polls ask whether the user has granted access. The tests call the timer and poll
// slots directly instead of waiting out the 30 seconds. Results and progress are read from signal
// spies, and injected faults stand in for bad answers.
class TestFlow2Auth : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    int _accountNumber = 0;

    // Each call gives an account with a new id. The version is set by hand because no connection
    // check runs here, and the flow consults it for the user name hint.
    AccountPtr makeAccount(const QUrl &url)
    {
        AccountPtr account = Test::makeWebFlowAccount(url, QString::number(++_accountNumber), User, Password);
        account->setServerVersion(QStringLiteral("30.0.2"));
        return account;
    }

    // Keeps the first argument of each emission, the status, and drops the seconds that come
    // second. Plain ints can be compared with the enum values as one list, which also checks their
    // order.
    static QList<int> statuses(const QSignalSpy &spy)
    {
        QList<int> out;
        for (const auto &args : spy)
            out.append(args.at(0).toInt());
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::startCapturingMessages();
    }

    // Runs before each data row as well as before each plain test, so a faulty token reply from
    // one row does not meet the next.
    void init() { _server.clearFaults(); }

    void loginThroughTheBrowser()
    {
        // Has to be in place before openBrowser(): it collects the addresses that would otherwise
        // go to the desktop's browser.
        Test::BrowserCatcher browser;
        // The slash at the end is on purpose: the flow must build its addresses from such an
        // account as well as from the bare address the other tests use.
        AccountPtr account = makeAccount(QUrl(_base.toString() + QStringLiteral("/")));
        Flow2Auth flow(account.data());
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        QSignalSpy result(&flow, &Flow2Auth::result);

        flow.openBrowser();
        // The token request is asynchronous, so the browser is asked to open some time after
        // openBrowser() has returned.
        QTRY_COMPARE(browser.opened.size(), 1);
        QCOMPARE(statuses(status), (QList<int> { Flow2Auth::StatusFetchToken, Flow2Auth::StatusPollCountdown }));
        // The countdown starts from the poll interval in seconds.
        QCOMPARE(status.last().at(1).toInt(), 30);
        const QUrl login = browser.opened.first();
        QVERIFY(_server.openLoginFlows().contains(login.path()));

        // One tick counts down; the requests start when it reaches zero.
        status.clear();
        flow.slotPollTimerTimeout();
        // No event loop runs between the clear and this count, so the flow's own timer cannot add
        // a tick: 30 becomes 29 through the direct call alone.
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first().at(1).toInt(), 29);

        // Not granted yet: a 404 says nothing and the countdown starts over.
        flow.slotPollNow();
        QCOMPARE(statuses(status).last(), int(Flow2Auth::StatusPollNow));
        // The tick above left 29, so a return to 30 shows that the poll's reply was handled and
        // the countdown restarted. The result count can then be checked without a further wait.
        QTRY_COMPARE(flow.secondsLeft(), 30);
        QCOMPARE(result.size(), 0);

        // A reply without app password is an error, and polling goes on.
        _server.injectFault(
            "POST", QStringLiteral("/login/v2/poll$"), 200, "{\"server\":\"http://x\",\"loginName\":\"alice\"}");
        flow.slotPollNow();
        // The injected reply has a server and a login name but no app password. The flow reports
        // the error and returns to the countdown, so the same token can still be granted below.
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QCOMPARE(result.first().at(1).toString(),
            QStringLiteral("The reply from the server did not contain all expected fields"));
        QTRY_COMPARE(flow.secondsLeft(), 30);

        const QUrl moved(_base.toString() + QStringLiteral("/moved"));
        // Set before the poll that collects the grant, because that reply carries the server
        // address. It differs from the login address, which lets the test see that the account
        // takes over the one returned.
        _server.setLoginFlowServer(moved);
        QVERIFY(_server.grantLoginFlow(login.toString(), User));
        flow.slotPollNow();
        QTRY_COMPARE(result.size(), 2);
        // init() clears the faults but not this setting, so it is put back here for the tests that
        // follow.
        _server.setLoginFlowServer({});
        QCOMPARE(result.last().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        // After the result and the error text, the signal carries the user name and then the app
        // password.
        QCOMPARE(result.last().at(2).toString(), User);
        QVERIFY(!result.last().at(3).toString().isEmpty());
        QCOMPARE(account->url(), moved);
        // Over: no token is held any more.
        status.clear();
        flow.slotPollNow();
        // A poll without a token returns before it reports any status.
        QCOMPARE(status.size(), 0);
    }

    // The two rows sit on either side of the limit: 23.0.5 must get no hint and 24.0.0 must get
    // one.
    void userNameHintFromVersion24_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("hint");
        QTest::newRow("23.0.5") << "23.0.5" << false;
        QTest::newRow("24.0.0") << "24.0.0" << true;
    }

    void userNameHintFromVersion24()
    {
        QFETCH(QString, version);
        QFETCH(bool, hint);
        Test::BrowserCatcher browser;
        AccountPtr account = makeAccount(_base);
        account->setServerVersion(version);
        Flow2Auth flow(account.data());
        flow.openBrowser();
        QTRY_COMPARE(browser.opened.size(), 1);
        const QUrlQuery query(browser.opened.first());
        // Without a name for the current desktop user the hint is left out even from version 24
        // on, so the expectation depends on the machine that runs the test.
        QCOMPARE(query.hasQueryItem(QStringLiteral("user")), hint && !Platform::currentUserName().isEmpty());
        if (hint)
            QCOMPARE(query.queryItemValue(QStringLiteral("user")), Platform::currentUserName());
    }

    void copyLinkPutsItOnTheClipboard()
    {
        AccountPtr account = makeAccount(_base);
        Flow2Auth flow(account.data());
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        flow.copyLinkToClipboard();
        // The link exists only after the token reply, so the status is waited for; by then the
        // clipboard must already be filled.
        QTRY_VERIFY(statuses(status).contains(Flow2Auth::StatusCopyLinkToClipboard));
        // Compared in fully encoded form, since that is the text a user pastes into a browser.
        QCOMPARE(QGuiApplication::clipboard()->text(), flow.authorisationLink().toString(QUrl::FullyEncoded));
    }

    void browserThatCannotOpenStillPolls()
    {
        // The program opens web pages only: a login link of another scheme cannot be opened.
        _server.injectFault("POST", QStringLiteral("/login/v2$"), 200,
            "{\"poll\":{\"token\":\"t\",\"endpoint\":\"" + _base.toString().toUtf8()
                + "/index.php/login/v2/poll\"},\"login\":\"ftp://elsewhere/login\"}");
        AccountPtr account = makeAccount(_base);
        Flow2Auth flow(account.data());
        QSignalSpy result(&flow, &Flow2Auth::result);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        flow.openBrowser();
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::NotSupported);
        // NotSupported does not end the flow: the poll endpoint in the reply is a good one and the
        // token is kept, so a user who opens the link by other means can still log in.
        flow.slotPollNow();
        QVERIFY(statuses(status).contains(Flow2Auth::StatusPollNow));
    }

    // text is the beginning of the expected message. In the last two rows the parser's or the
    // network's own words follow the "<em>" and are not compared.
    void badTokenReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // An error string in the body takes precedence over the general message for a failed
        // request, and its "<" and ">" must arrive escaped, as the message is rich text.
        QTest::newRow("error string") << 400 << QByteArray(R"({"error":"no <logins>"})")
                                      << "Error returned from the server: <em>no &lt;logins&gt;</em>";
        QTest::newRow("missing login") << 200 << QByteArray("{\"poll\":{\"token\":\"t\",\"endpoint\":\"http://x/p\"}}")
                                       << "The reply from the server did not contain all expected fields";
        QTest::newRow("not json") << 200 << QByteArray("{nope")
                                  << "Could not parse the JSON returned from the server: <br><em>";
        // The body is valid JSON without an error string, so the message falls back to the one for
        // the failed request.
        QTest::newRow("server error") << 500 << QByteArray("{}")
                                      << "There was an error accessing the \"token\" endpoint: <br><em>";
    }

    void badTokenReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        // The "$" keeps the fault to the token request; the poll address goes on after "/login/v2"
        // and is not matched.
        _server.injectFault("POST", QStringLiteral("/login/v2$"), status, body);
        AccountPtr account = makeAccount(_base);
        Flow2Auth flow(account.data());
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.openBrowser();
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QVERIFY2(result.first().at(1).toString().startsWith(text), qPrintable(result.first().at(1).toString()));
    }

    // The rows differ in when the plain address shows up: the endpoint comes with the token reply,
    // the server address only with the reply to a granted poll.
    void httpsLoginWantsHttpsAddresses_data()
    {
        QTest::addColumn<bool>("httpEndpoint");
        QTest::newRow("http poll endpoint") << true;
        QTest::newRow("http server") << false;
    }

    void httpsLoginWantsHttpsAddresses()
    {
        QFETCH(bool, httpEndpoint);
        const auto identity = TestServer::makeSelfSignedIdentity();
        CorvathTestServer::Options options;
        options.tlsCertificatePem = identity.certificatePem;
        options.tlsKeyPem = identity.keyPem;
        // A server of its own, because the shared one speaks plain HTTP and the rule applies to
        // accounts with an https address.
        CorvathTestServer secure;
        const QUrl base = secure.start(options);
        QVERIFY(base.isValid());
        secure.addUser(User, Password);
        // Same port as the secure address but with the http scheme, so the scheme is what the flow
        // has to object to.
        const QByteArray plain = "http://127.0.0.1:" + QByteArray::number(base.port());
        if (httpEndpoint) {
            secure.injectFault("POST", QStringLiteral("/login/v2$"), 200,
                "{\"poll\":{\"token\":\"t\",\"endpoint\":\"" + plain + "/index.php/login/v2/poll\"},\"login\":\""
                    + base.toString().toUtf8() + "/x\"}");
        } else {
            secure.setLoginFlowServer(QUrl(QString::fromLatin1(plain)));
        }

        Test::BrowserCatcher browser;
        AccountPtr account = makeAccount(base);
        account->setSslErrorHandler(new TrustingSslErrorHandler);
        Flow2Auth flow(account.data());
        QSignalSpy result(&flow, &Flow2Auth::result);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        flow.openBrowser();
        if (httpEndpoint) {
            // Refused as soon as the token reply is read, before a browser is opened, so there is
            // no login to grant in this case.
            QTRY_COMPARE(result.size(), 1);
            QVERIFY(result.first().at(1).toString().startsWith(HttpsTextStart));
        } else {
            // Here the token reply is in order and the browser opens. The refusal comes after the
            // grant, when the poll returns the http server address.
            QTRY_COMPARE(browser.opened.size(), 1);
            QVERIFY(secure.grantLoginFlow(browser.opened.first().toString(), User));
            flow.slotPollNow();
            QTRY_COMPARE(result.size(), 1);
            QVERIFY(result.first().at(1).toString().startsWith(ServerTextStart));
            // The refused address must not reach the account, which would otherwise send its
            // password over plain HTTP from then on.
            QCOMPARE(account->url(), base);
        }
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        // The flow stays stopped: no new token and no further poll.
        status.clear();
        flow.openBrowser();
        flow.slotPollNow();
        // That nothing happens cannot be waited for with a condition, so the event loop gets a
        // short time in which a late status would show up.
        QTest::qWait(50);
        QCOMPARE(status.size(), 0);
    }
};

// The clipboard and the desktop services need a running application object, which this macro's
// main provides.
TLN_TEST_WIDGETS_MAIN(TestFlow2Auth)
#include "tst_flow2auth.moc"
