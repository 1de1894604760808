// One connection check, the terms-of-service checker and the user data, against the test server.

#include "accountstate.h"
#include "accounttestsupport.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "connectionvalidator.h"
#include "corvathtestserver.h"
#include "termsofservicechecker.h"
#include "testenvironment.h"
#include "userinfo.h"

#include <QApplication>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// Registered with the server in initTestCase and also the default DAV user of makeState, so a
// plain account finds the id it expects in the server's answers.
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
} // namespace

// The slots share one running server and take a new account from makeState. init() resets the
// faults, the request log and the terms signature before each slot. Server version and
// capabilities are not reset there, so a slot that changes them has to put them back itself. Most
// slots go through check(), which turns the validator's signal into a status and an error list.
class TestConnectionValidator : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Empty until initTestCase has started the server; the accounts made from it are usable after
    // that.
    QUrl _base;
    // Raised before use, so the first account is "v1" and the next "v2". Separate ids keep what is
    // stored for one account from being found by another.
    int _accountNumber = 0;

    // Gives a new account and state on every call. davUser can differ from the login name:
    // userInfoFillsTheAccount passes "ALICE" while the login stays "alice".
    AccountStatePtr makeState(const QUrl &url, const QString &davUser = User)
    {
        AccountPtr account = Test::makeWebFlowAccount(url, QStringLiteral("v%1").arg(++_accountNumber), User, Password);
        account->setDavUser(davUser);
        AccountStatePtr state(new AccountState(account));
        // The state's own periodic check stays out of the way: only the test's checks run.
        state->setState(AccountState::ConfigurationError);
        return state;
    }

    /// Runs one check and gives its status and errors.
    std::pair<ConnectionValidator::Status, QStringList> check(const AccountStatePtr &state, bool full)
    {
        auto validator = new ConnectionValidator(state);
        // The spy has to exist before the check starts, or a result emitted during the call itself
        // would be lost.
        QSignalSpy result(validator, &ConnectionValidator::connectionResult);
        if (full)
            validator->checkServerAndAuth();
        else
            validator->checkAuthentication();
        // wait() reacts to a new emission, so a result that is already there must be looked for
        // first; otherwise the call would sit out the ten seconds and fail. On a timeout the
        // caller gets Undefined, which matches none of the expected statuses and so fails its
        // comparison.
        if (result.isEmpty() && !result.wait(10000))
            return { ConnectionValidator::Undefined, {} };
        return { result[0][0].value<ConnectionValidator::Status>(), result[0][1].toStringList() };
    }

    // Matches by substring in the requests logged since init() cleared the log. contains() adds 0
    // or 1, so a path counts once even if the part occurs in it twice.
    int requestCount(const QString &pathPart) const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.path.contains(pathPart);
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to come before the ConfigFile below and before the first account, so that settings
        // are read and written in a temporary directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config; // names the application as the program does
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        // This quota and the 1234 bytes of a.txt are the totals userInfoFillsTheAccount compares
        // with; another file for this user would change the used amount there.
        _server.setQuota(User, 1000000);
        _server.putFile(User, QStringLiteral("a.txt"), QByteArray(1234, 'a'));
    }

    // Qt Test runs this before every test function, so faults and request counts left by one test
    // do not reach the next.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
        _server.setTermsSigned(User, true);
    }

    void authenticationAloneAsksNothingElse()
    {
        const auto [status, errors] = check(makeState(_base), false);
        QCOMPARE(status, ConnectionValidator::Connected);
        QVERIFY(errors.isEmpty());
        // The three zero counts show that checkAuthentication() stops after the login itself: no
        // capabilities, terms or user data are fetched.
        QCOMPARE(requestCount(QStringLiteral("capabilities")), 0);
        QCOMPARE(requestCount(QStringLiteral("terms_of_service")), 0);
        QCOMPARE(requestCount(QStringLiteral("cloud/user")), 0);
    }

    void serverTooOld()
    {
        _server.setServerVersion(QStringLiteral("6.9.9"));
        const auto [status, errors] = check(makeState(_base), true);
        // Put back before the comparisons, because a failing QCOMPARE returns from the function at
        // once and the later tests would then meet a server of version 6.9.9.
        _server.setServerVersion(QStringLiteral("30.0.2"));
        QCOMPARE(status, ConnectionValidator::ServerVersionMismatch);
        QCOMPARE(errors.size(), 2);
    }

    void otherTermsExceptionIsATimeout()
    {
        // A 403 can mean that the terms are unsigned, and the exception name in the body tells the
        // cases apart. Here it is plain Forbidden, so the check must report Timeout and not ask
        // for a signature.
        _server.injectFault("PROPFIND", QString(), 403,
            "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
            "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception><s:message>No</s:message></d:error>");
        QCOMPARE(check(makeState(_base), false).first, ConnectionValidator::Timeout);
    }

    void answerForAnotherUserEndsTheCheck()
    {
        // The server authenticates the password as someone else: the account must not wait for
        // a result that never comes.
        _server.injectFault("GET", QStringLiteral("/cloud/user$"), 200,
            R"({"ocs":{"meta":{"status":"ok","statuscode":100,"message":"OK"},"data":{"id":"mallory","display-name":"M"}}})");
        // The injected reply is well formed and has status 200; the one thing wrong is the id,
        // "mallory" instead of "alice". That alone must give CredentialsWrong, and the account
        // must keep its own DAV user.
        const AccountStatePtr state = makeState(_base);
        const auto [status, errors] = check(state, true);
        QCOMPARE(status, ConnectionValidator::CredentialsWrong);
        QCOMPARE(errors, QStringList { QStringLiteral("The provided credentials are not correct") });
        QCOMPARE(state->account()->davUser(), User);
    }

    void termsCheckerEndsEveryRun()
    {
        const AccountStatePtr state = makeState(_base);
        TermsOfServiceChecker checker(state->account());
        QSignalSpy done(&checker, &TermsOfServiceChecker::done);
        QSignalSpy changed(&checker, &TermsOfServiceChecker::needToSignChanged);

        // The first run turns needToSign from false to true, which gives one change signal. The
        // second run finds the same answer, so done rises to 2 while changed stays at 1. init()
        // sets the signature again for the next test.
        _server.setTermsSigned(User, false);
        checker.start();
        QVERIFY(done.wait(10000));
        QVERIFY(checker.needToSign());
        QCOMPARE(changed.size(), 1);

        checker.start();
        // Compares the total instead of waiting for a signal, so it holds whether the second run
        // ends at once or later.
        QTRY_COMPARE(done.size(), 2);
        QCOMPARE(changed.size(), 1);

        // A failed request ends the run too, with nothing to sign.
        AccountPtr gone = Test::makeWebFlowAccount(
            QUrl(QStringLiteral("http://127.0.0.1:1")), QStringLiteral("gone"), User, Password);
        // The account points at port 1 of the local machine, where no server is expected, so the
        // request fails on the network and not with an answer.
        TermsOfServiceChecker failing(gone);
        QSignalSpy failingDone(&failing, &TermsOfServiceChecker::done);
        failing.start();
        QVERIFY(failingDone.wait(10000));
        QVERIFY(!failing.needToSign());
    }

    void userInfoFillsTheAccount()
    {
        // The account knows the user in other letter case: the server's id is accepted and kept.
        const AccountStatePtr state = makeState(_base, QStringLiteral("ALICE"));
        UserInfo userInfo(state.data(), true, true);
        QSignalSpy quota(&userInfo, &UserInfo::quotaUpdated);
        QSignalSpy fetched(&userInfo, &UserInfo::fetchedLastInfo);
        // Activation starts the fetch, so both spies are set up before it.
        userInfo.setActive(true);
        // Everything below is compared without further waiting: fetchedLastInfo must come after
        // the name, the quota and the avatar have been stored.
        QVERIFY(fetched.wait(10000));

        const AccountPtr account = state->account();
        QCOMPARE(account->davUser(), User);
        QCOMPARE(account->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(quota.size(), 1);
        // The signal carries the total first and the used bytes second.
        QCOMPARE(quota[0][0].toLongLong(), 1000000);
        QCOMPARE(quota[0][1].toLongLong(), 1234);
        QCOMPARE(account->avatar().size(), QSize(128, 128));
        QCOMPARE(account->avatar().pixel(3, 3), QRgb(TestServer::avatarRgb(User)));
        userInfo.setActive(false);
    }

    void fullCheckConnects()
    {
        const AccountStatePtr state = makeState(_base);
        const auto [status, errors] = check(state, true);
        QCOMPARE(status, ConnectionValidator::Connected);
        QVERIFY(errors.isEmpty());
        QCOMPARE(state->account()->davDisplayName(), QStringLiteral("Alice A."));
        // The full check asks for the terms exactly once, where authentication alone does not ask
        // at all.
        QCOMPARE(requestCount(QStringLiteral("terms_of_service")), 1);
    }

    // The full check loads the account's encryption keys from the keychain before it reports the
    // account connected, so that no folder runs without them.
    void fullCheckLoadsTheEncryptionKeys()
    {
        const QJsonObject offered { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("2.0") } };
        _server.mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"), offered } });
        // A guard and not a last line, because a failing QVERIFY leaves the function early and the
        // later users of this server must not be offered encryption.
        const auto offerNoMore = qScopeGuard([this] {
            _server.mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
                QJsonObject { { QStringLiteral("enabled"), false } } } });
        });
        // An earlier start of the program made the keys and keeps them in the keychain.
        const AccountStatePtr earlier = makeState(_base);
        const AccountPtr first = earlier->account();
        // No check has run for this account, so it would not know the server's capabilities; they
        // are copied in by hand before the keys are initialized.
        first->setCapabilities(_server.capabilities().toVariantMap());
        first->setE2eEncryptionKeysGenerationAllowed(true);
        first->setAskUserForMnemonic(true);
        QSignalSpy made(first->e2e(), &ClientSideEncryption::initializationFinished);
        first->e2e()->initialize(nullptr, first);
        // The signal may have come before initialize() returned, hence the look at the spy first.
        // Making keys can be slow, so the limit is a minute.
        QVERIFY(!made.isEmpty() || made.wait(60000));
        QVERIFY(first->e2e()->canDecrypt());

        // This start: the same account, nothing loaded yet.
        AccountPtr account = Test::makeWebFlowAccount(_base, first->id(), User, Password);
        // The account above reuses the id of the first one, which is how the stored keys are found
        // again. makeState would give it a new id, and so it is not used here.
        account->setDavUser(User);
        AccountStatePtr state(new AccountState(account));
        state->setState(AccountState::ConfigurationError);
        QVERIFY(!account->e2e()->canDecrypt());
        auto validator = new ConnectionValidator(state);
        QSignalSpy result(validator, &ConnectionValidator::connectionResult);
        bool keysAtResult = false;
        // Notes the state at the moment of the signal. Asking canDecrypt() after the wait would
        // also pass if the keys were loaded shortly after the result, which is the order this test
        // must rule out.
        connect(validator, &ConnectionValidator::connectionResult, this,
            [&keysAtResult, account] { keysAtResult = account->e2e()->canDecrypt(); });
        validator->checkServerAndAuth();
        QVERIFY(!result.isEmpty() || result.wait(60000));
        QCOMPARE(result[0][0].value<ConnectionValidator::Status>(), ConnectionValidator::Connected);
        QVERIFY(keysAtResult);
        // The same certificate and mnemonic show that the keys were loaded and not made anew.
        QCOMPARE(account->e2e()->getCertificate(), first->e2e()->getCertificate());
        QCOMPARE(account->e2e()->getMnemonic(), first->e2e()->getMnemonic());
    }
};

TLN_TEST_WIDGETS_MAIN(TestConnectionValidator)
#include "tst_connectionvalidator.moc"
