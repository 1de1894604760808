// Logging in again when the server refuses the stored app password: the re-login window runs
// the browser login, or the user cancels.

#include "accountmanager.h"
#include "accountstate.h"
#include "accounttestsupport.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "messagecapture.h"
#include "testenvironment.h"
#include "tlsidentity.h"
#include "wizard/flow2authwidget.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

// The entry name is built from the server URL, the key and the account id. The key is the user
// name for the password, and the user name with a suffix for the parts of the client certificate.
QString entry(const AccountPtr &account, const QString &key)
{
    return AbstractCredentials::keychainKey(account->url().toString(), key, account->id());
}

// Gives null for credentials of another type. The cases use the result unchecked, so it is meant
// for accounts made by makeWebFlowAccount().
WebFlowCredentials *credentialsOf(const AccountPtr &account)
{
    return qobject_cast<WebFlowCredentials *>(account->credentials());
}
} // namespace

// Both cases begin with refusedAccount(), which leaves an account with a refused password
// registered in the AccountManager, and then either finish the login or close the window. The
// window and the state changes arrive through the event loop, so the cases poll for them.
class TestRelogin : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    int _accountNumber = 0;

    /// An account whose stored app password the server does not take, with a client
    /// certificate in the keychain, waiting in the re-login window.
    AccountState *refusedAccount(AccountPtr *accountOut)
    {
        // The client certificate plays no part in the refusal. It is there so that the cancel case
        // can check that signing out leaves its entries alone.
        const auto authority = TestServer::makeCertificateAuthority();
        const auto client = TestServer::makeClientIdentity(authority, User);
        const QSslCertificate certificate(client.certificatePem);
        const QSslKey key(client.keyPem, QSsl::Rsa);
        AccountPtr account = Test::makeWebFlowAccount(
            _base, QStringLiteral("r%1").arg(++_accountNumber), User, QStringLiteral("stale"), certificate, key);
        account->setDavUser(User);
        account->credentials()->persist();
        // Keychain writes finish later, so the private key's entry is waited for before the server
        // is contacted. A null result reports the failure, because QVERIFY returns without a value
        // and cannot be used in a function that returns one.
        if (!Test::waitForEntry(entry(account, User + QStringLiteral("_clientKeyPEM"))))
            return nullptr;
        *accountOut = account;
        AccountState *state = AccountManager::instance()->addAccount(account);
        // Only starts the check. The refusal and the window follow later, which is why callers
        // wait for askDialog() to become non-null.
        state->checkConnectivity();
        return state;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        Test::startCapturingMessages();
    }

    // Runs after each case, also after one that failed, so the next case does not meet the
    // previous account in the shared manager.
    void cleanup() { AccountManager::instance()->shutdown(); }

    void loginAgainThroughTheBrowser()
    {
        // Has to exist before the account is refused, since the window opens the login page by
        // itself and the address must be caught here.
        Test::BrowserCatcher browser;
        AccountPtr account;
        AccountState *state = refusedAccount(&account);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(credentialsOf(account)->askDialog(), 10000);
        WebFlowCredentialsDialog *dialog = credentialsOf(account)->askDialog();
        QVERIFY(dialog->isVisible());
        QCOMPARE(state->state(), AccountState::AskingCredentials);
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("infoLabel"))
                    ->text()
                    .startsWith(QStringLiteral("You have been logged out of your account ")));

        QTRY_COMPARE(browser.opened.size(), 1);
        // Plays the user's part in the browser: the caught address tells the server which pending
        // login to grant.
        QVERIFY(_server.grantLoginFlow(browser.opened.first().toString(), User));
        // Coming back from the browser polls at once.
        Q_EMIT dialog->onActivate();

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QVERIFY(!credentialsOf(account)->askDialog());
        // The login yields a new app password. It has to replace "stale" both in memory and, as
        // the wait below checks, in the keychain.
        const QString appPassword = account->credentials()->password();
        QVERIFY(appPassword != QStringLiteral("stale"));
        QVERIFY(Test::waitForEntry(entry(account, User), appPassword.toUtf8()));
    }

    void cancellingSignsOutAndKeepsTheCertificate()
    {
        Test::BrowserCatcher browser;
        AccountPtr account;
        AccountState *state = refusedAccount(&account);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(credentialsOf(account)->askDialog(), 10000);
        // Attached before close(), because the signal is sent while close() runs: the count is
        // compared right afterwards without returning to the event loop.
        QSignalSpy asked(account->credentials(), &AbstractCredentials::asked);
        credentialsOf(account)->askDialog()->close();
        QCOMPARE(asked.size(), 1);
        QTRY_COMPARE(state->state(), AccountState::SignedOut);
        QCOMPARE(account->credentials()->password(), QStringLiteral("stale"));
        // Leaves time for keychain jobs that the sign-out may have queued. Without it, entries
        // about to be deleted would still be found.
        QTest::qWait(100);
        const QStringList kept { User + QStringLiteral("_clientKeyPEM"),
            User + QStringLiteral("_clientCertificatePEM") };
        for (const QString &key : kept)
            QVERIFY2(Test::readRawKeychainEntry(entry(account, key)).error == QKeychain::NoError, qPrintable(key));
    }
};

TLN_TEST_WIDGETS_MAIN(TestRelogin)
#include "tst_relogin.moc"
