// The connection state of an account against the test server, driven through checkConnectivity.

#include "accountmanager.h"
#include "accountstate.h"
#include "accounttestsupport.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "messagecapture.h"
#include "testenvironment.h"
#include "tray/ocsnavigationappsjob.h"

#include <QApplication>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

} // namespace

// Tests make an AccountState with makeState(), let checkConnectivity() run against the shared
// server and wait with the QTRY macros, since the check answers from the event loop. Where a
// network condition would be hard to produce, a validator result or a signal is fed in by hand.
// What the state does not show is read from the server's request log or from the captured
// messages.
class TestAccountState : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    // Raised before use, so the first account gets id 1 and no two accounts of the run share an id
    // or the keychain entries named by it.
    int _accountNumber = 0;

    // The account is not added to the AccountManager, so the caller has to hold the returned
    // pointer for as long as the state is needed and start the check itself.
    AccountStatePtr makeState(const QUrl &url, const QString &password = Password)
    {
        AccountPtr account = Test::makeWebFlowAccount(url, QString::number(++_accountNumber), User, password);
        account->setDavUser(User);
        return AccountStatePtr(new AccountState(account));
    }

    int requestCount(const QByteArray &method, const QString &path) const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == method && request.path == path;
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config; // names the application, and so the keychain entries, as the program does
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        Test::startCapturingMessages();
    }

    // Runs before each test function and each data row. Without it the 301 of the redirect row or
    // version 6.9.9 would still be in force for the next one.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
        _server.setMaintenanceMode(false);
        _server.setServerVersion(QStringLiteral("30.0.2"));
        _server.setTermsSigned(User, true);
        _server.setNavigationApps({});
        // networkErrorsBackOffUntilTheServerAnswers() expects a message exactly once, so lines of
        // earlier tests must be gone.
        Test::capturedMessages().clear();
    }

    // Each row pairs the validator's status with the state it leads to. The names can differ, as
    // with StatusNotFound, which becomes NetworkError. An empty setup leaves the server healthy.
    void checkOutcome_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("password");
        QTest::addColumn<AccountState::State>("state");
        QTest::addColumn<ConnectionValidator::Status>("status");

        QTest::newRow("connected") << "" << Password << AccountState::Connected << ConnectionValidator::Connected;
        QTest::newRow("maintenance") << "maintenance" << Password << AccountState::MaintenanceMode
                                     << ConnectionValidator::MaintenanceMode;
        QTest::newRow("server too old") << "version 6.9.9" << Password << AccountState::ConfigurationError
                                        << ConnectionValidator::ServerVersionMismatch;
        QTest::newRow("redirect") << "redirect" << Password << AccountState::RedirectDetected
                                  << ConnectionValidator::StatusRedirect;
        QTest::newRow("terms unsigned") << "terms" << Password << AccountState::NeedToSignTermsOfService
                                        << ConnectionValidator::NeedToSignTermsOfService;
        // A refused login asks for credentials again; nothing signs the account out on its own.
        QTest::newRow("wrong password") << "" << QStringLiteral("wrong") << AccountState::AskingCredentials
                                        << ConnectionValidator::CredentialsWrong;
        QTest::newRow("no server") << "stopped" << Password << AccountState::NetworkError
                                   << ConnectionValidator::StatusNotFound;
    }

    void checkOutcome()
    {
        QFETCH(QString, setup);
        QFETCH(QString, password);
        QFETCH(AccountState::State, state);
        QFETCH(ConnectionValidator::Status, status);

        QUrl url = _base;
        // The server is prepared before the state exists, so the first check already meets the
        // condition. The redirect row answers just the /index.php/204 request with 301. The
        // stopped row points at a loopback port where nothing answers instead of stopping the
        // shared server, which later tests need.
        if (setup == QLatin1String("maintenance"))
            _server.setMaintenanceMode(true);
        else if (setup == QLatin1String("version 6.9.9"))
            _server.setServerVersion(QStringLiteral("6.9.9"));
        else if (setup == QLatin1String("terms"))
            _server.setTermsSigned(User, false);
        else if (setup == QLatin1String("redirect"))
            _server.injectFault(TestServer::Fault { "GET", QStringLiteral("^/index\\.php/204$"), 301, {},
                { { "Location", _base.toString().toUtf8() + "/elsewhere" } }, -1 });
        else if (setup == QLatin1String("stopped"))
            url = QUrl(QStringLiteral("http://127.0.0.1:1"));

        const AccountStatePtr accountState = makeState(url, password);
        accountState->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(accountState->state(), state, 10000);
        QTRY_COMPARE(accountState->connectionStatus(), status);
    }

    void refusedLoginIsNotSentStraightBack()
    {
        // The server takes the app password for another user's: the check ends as wrong
        // credentials. Until somebody logs in anew the account waits, instead of sending the same
        // refused login again as fast as the server answers.
        _server.injectFault(TestServer::Fault { "GET", QStringLiteral("/cloud/user$"), 200,
            R"({"ocs":{"meta":{"status":"ok","statuscode":100,"message":"OK"},"data":{"id":"mallory"}}})", {}, -1 });
        const AccountStatePtr accountState = makeState(_base);
        accountState->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(accountState->state(), AccountState::AskingCredentials, 10000);
        QTest::qWait(500);
        QCOMPARE(accountState->state(), AccountState::AskingCredentials);
        // The half second above gives a repeated login time to show; a second request in the log
        // would mean that the account had tried again by itself.
        QCOMPARE(requestCount("GET", QStringLiteral("/ocs/v1.php/cloud/user")), 1);
    }

    // The expected delay is 62000 ms times the count, with the count held between 1 and 8: 0 gives
    // 62000 like 1, 5 gives 310000, and 20 gives 496000 like 8.
    void retryDelays_data()
    {
        QTest::addColumn<int>("retryCount");
        QTest::addColumn<int>("delay");
        QTest::newRow("0") << 0 << 62000;
        QTest::newRow("1") << 1 << 62000;
        QTest::newRow("5") << 5 << 310000;
        QTest::newRow("8") << 8 << 496000;
        QTest::newRow("20") << 20 << 496000;
    }

    void retryDelays()
    {
        QFETCH(int, retryCount);
        QFETCH(int, delay);
        QCOMPARE(AccountState::connectionRetryDelay(retryCount).count(), delay);
    }

    void networkErrorsBackOffUntilTheServerAnswers()
    {
        // A server of its own, because it is stopped and started again while the shared one stays
        // up.
        CorvathTestServer server;
        const QUrl base = server.start();
        QVERIFY(base.isValid());
        server.addUser(User, Password);
        const AccountStatePtr accountState = makeState(base);
        accountState->checkConnectivity();
        QTRY_COMPARE(accountState->state(), AccountState::Connected);

        server.stop();
        accountState->freshConnectionAttempt();
        QTRY_COMPARE(accountState->state(), AccountState::NetworkError);
        QCOMPARE(accountState->retryCount(), 1);
        accountState->checkConnectivity();
        // The state is NetworkError already, so waiting for it would succeed at once; the count
        // shows that the second check has finished. checkConnectivity() is not held by the
        // back-off, unlike slotCheckConnection() below.
        QTRY_COMPARE(accountState->retryCount(), 2);
        QCOMPARE(accountState->state(), AccountState::NetworkError);
        // Within the back-off the periodic check does nothing.
        accountState->slotCheckConnection();
        QVERIFY(Test::capturedMessages().filter(QStringLiteral("timer has not expired: do not check now")).size() == 1);

        TestServer::CorvathTestServer::Options options;
        // The account's URL contains the port, so the restarted server has to listen on the same
        // one.
        options.port = base.port();
        QVERIFY(server.start(options).isValid());
        server.addUser(User, Password);
        // The availability probe gets through during the back-off. Once the server answers it, the
        // account connects and the retry count returns to 0.
        accountState->slotCheckServerAvailibility();
        QTRY_COMPARE(accountState->state(), AccountState::Connected);
        QCOMPARE(accountState->retryCount(), 0);
    }

    void maintenanceEndsOnlyAfterThePause()
    {
        _server.setMaintenanceMode(true);
        const AccountStatePtr accountState = makeState(_base);
        accountState->checkConnectivity();
        QTRY_COMPARE(accountState->state(), AccountState::MaintenanceMode);

        _server.setMaintenanceMode(false);
        accountState->checkConnectivity();
        const QRegularExpression delayLine(QStringLiteral("AccountState reconnection: delaying for (\\d+) ms"));
        // The state stays the same, so the message is what shows that the check has reached the
        // delay. The accepted range is one minute to just under five, 60000 to 299999 ms, and the
        // test does not wait it out.
        QTRY_VERIFY(!Test::capturedMessages().filter(delayLine).isEmpty());
        const int delay = delayLine.match(Test::capturedMessages().filter(delayLine).first()).captured(1).toInt();
        QVERIFY2(delay >= 60000 && delay <= 299999, qPrintable(QString::number(delay)));
        QCOMPARE(delay, accountState->maintenanceReconnectDelay());
        QCOMPARE(accountState->state(), AccountState::MaintenanceMode);
    }

    void termsOfServiceAndBack()
    {
        _server.setTermsSigned(User, false);
        const AccountStatePtr accountState = makeState(_base);
        QSignalSpy terms(accountState.data(), &AccountState::termsOfServiceChanged);
        accountState->checkConnectivity();
        QTRY_COMPARE(accountState->state(), AccountState::NeedToSignTermsOfService);
        QCOMPARE(terms.size(), 1);
        // The second argument of the signal is the new state. The signal comes both on entering
        // the terms state and on leaving it, when it carries Connected.
        QCOMPARE(terms[0][1].value<AccountState::State>(), AccountState::NeedToSignTermsOfService);

        _server.setTermsSigned(User, true);
        accountState->checkConnectivity();
        QTRY_COMPARE(accountState->state(), AccountState::Connected);
        QCOMPARE(terms.size(), 2);
        QCOMPARE(terms[1][1].value<AccountState::State>(), AccountState::Connected);
    }

    void navigationAppsOnConnectAndKeptOnNotModified()
    {
        QJsonObject app;
        app.insert(QStringLiteral("id"), QStringLiteral("activity"));
        app.insert(QStringLiteral("name"), QStringLiteral("Activity"));
        app.insert(QStringLiteral("href"), QStringLiteral("https://cloud.example.com/apps/activity/"));
        app.insert(QStringLiteral("icon"), QStringLiteral("https://cloud.example.com/activity.svg"));
        _server.setNavigationApps(QJsonArray { app });

        const AccountStatePtr accountState = makeState(_base);
        QSignalSpy fetched(accountState.data(), &AccountState::hasFetchedNavigationApps);
        accountState->checkConnectivity();
        QTRY_COMPARE(accountState->state(), AccountState::Connected);
        // The validator's result and the connected signal each ask, both before any ETag is known.
        QTRY_COMPARE(fetched.size(), 2);
        // Lets a third request turn up if there were one, so that the count of 2 is more than a
        // passing value.
        QTest::qWait(100);
        const QString path = QStringLiteral("/ocs/v2.php/core/navigation/apps");
        QCOMPARE(requestCount("GET", path), 2);

        QCOMPARE(accountState->appList().size(), 1);
        AccountApp *activity = accountState->findApp(QStringLiteral("activity"));
        QVERIFY(activity);
        QCOMPARE(activity->name(), QStringLiteral("Activity"));
        QCOMPARE(activity->url(), QUrl(QStringLiteral("https://cloud.example.com/apps/activity/")));
        QVERIFY(!accountState->findApp(QString()));

        accountState->fetchNavigationApps();
        QTRY_COMPARE(requestCount("GET", path), 3);
        // The ETag is known by now, so the server answers 304. That must neither signal nor
        // rebuild the list: the AccountApp found before is still the same object, and pointers to
        // it stay valid.
        QTRY_COMPARE(_server.requestLog().last().status, 304);
        QTest::qWait(50);
        QCOMPARE(fetched.size(), 2);
        QCOMPARE(accountState->findApp(QStringLiteral("activity")), activity);
    }

    void sslErrorSignsOutAndTheNextCheckSignsIn()
    {
        // Before any check has run, so that no back-off holds the periodic check.
        const AccountStatePtr accountState = makeState(_base);
        // The result is passed in directly, so no real handshake failure is needed. It signs the
        // account out and sets the status to Undefined.
        accountState->slotConnectionValidatorResult(ConnectionValidator::SslError, {});
        QCOMPARE(accountState->state(), AccountState::SignedOut);
        QCOMPARE(accountState->connectionStatus(), ConnectionValidator::Undefined);
        // The periodic check logs the earlier SSL failure and signs the account in again; the
        // message is expected at once, the connection a little later.
        accountState->slotCheckConnection();
        QVERIFY(!Test::capturedMessages().filter(QStringLiteral("SSL Handshake error")).isEmpty());
        QTRY_COMPARE(accountState->state(), AccountState::Connected);
    }

    void availabilityProbeWantsExactly204()
    {
        const AccountStatePtr accountState = makeState(QUrl(QStringLiteral("http://127.0.0.1:1")));
        accountState->checkConnectivity();
        QTRY_COMPARE(accountState->state(), AccountState::NetworkError);
        QCOMPARE(accountState->retryCount(), 1);
        // The probe only goes to the account's own URL; a 200 of another server would not count
        // either. Here nothing answers, and nothing changes.
        accountState->slotCheckServerAvailibility();
        // A failed probe does not count as a retry. Nothing signals that it is over, so the test
        // waits briefly and the count must still be 1.
        QTest::qWait(200);
        QCOMPARE(accountState->retryCount(), 1);
        QCOMPARE(accountState->state(), AccountState::NetworkError);

        const AccountStatePtr answered = makeState(_base);
        answered->checkConnectivity();
        QTRY_COMPARE(answered->state(), AccountState::Connected);
        answered->slotConnectionValidatorResult(ConnectionValidator::Timeout, {});
        QCOMPARE(answered->retryCount(), 1);
        // The probe now gets an answer, but 200 instead of 204. It must not pass for the server
        // being back, so state and count stay as they were.
        _server.injectFault("GET", QStringLiteral("^/index\\.php/204$"), 200, "ok");
        answered->slotCheckServerAvailibility();
        QTRY_COMPARE(_server.requestLog().last().status, 200);
        QTest::qWait(100);
        QCOMPARE(answered->retryCount(), 1);
        QCOMPARE(answered->state(), AccountState::NetworkError);
    }

    // After a refused login the user is asked for credentials: at once without a stored app
    // password, after the wipe check (here unreachable, so no wipe) with one.
    void appPasswordAfterRefusalAsksForCredentials_data()
    {
        QTest::addColumn<QString>("appPassword");
        QTest::newRow("no app password") << QString();
        QTest::newRow("app password") << QStringLiteral("app-pw");
    }

    void appPasswordAfterRefusalAsksForCredentials()
    {
        QFETCH(QString, appPassword);
        AccountPtr account = Test::makeWebFlowAccount(
            QUrl(QStringLiteral("http://127.0.0.1:1")), QString::number(++_accountNumber), User, Password);
        account->setDavUser(User);
        // Added through the manager, the account is checked without a call from the test; with
        // nothing answering, it ends in NetworkError before the signal is sent.
        AccountState *accountState = AccountManager::instance()->addAccount(account);
        QTRY_COMPARE(accountState->state(), AccountState::NetworkError);

        // Emitted by hand, in place of reading the app password from storage. The value is not
        // taken over into the credentials, which still hold the original password afterwards.
        Q_EMIT account->appPasswordRetrieved(appPassword);
        QTRY_COMPARE(accountState->state(), AccountState::AskingCredentials);
        QCOMPARE(account->credentials()->password(), Password);
        // The class has no cleanup(), so the manager is shut down here before the next row adds
        // its account.
        AccountManager::instance()->shutdown();
    }

    void setStateToTheSameStateOnlySignals()
    {
        const AccountStatePtr accountState = makeState(QUrl(QStringLiteral("http://127.0.0.1:1")));
        accountState->signOutByUi();
        // The spies start after the sign-out, so they count just the repeated setState():
        // stateChanged comes even without a change, isConnectedChanged does not.
        QSignalSpy changed(accountState.data(), &AccountState::stateChanged);
        QSignalSpy connected(accountState.data(), &AccountState::isConnectedChanged);
        accountState->setState(AccountState::SignedOut);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(connected.size(), 0);
        // A result that arrives while signed out changes nothing.
        accountState->slotConnectionValidatorResult(ConnectionValidator::Connected, {});
        QCOMPARE(accountState->state(), AccountState::SignedOut);
    }
};

TLN_TEST_WIDGETS_MAIN(TestAccountState)
#include "tst_accountstate.moc"
