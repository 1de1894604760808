// Accounts in the settings file and the keychain: restore, save, legacy import, ids, lookups and
// deletion against the test server and the session's secret service.

#include "accountmanager.h"
#include "accountsettingsaccess.h"
#include "accountstate.h"
#include "accounttestsupport.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "creds/abstractcredentials.h"
#include "messageboxanswer.h"
#include "testenvironment.h"
#include "theme.h"
#include "tlsidentity.h"

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

QString fixture(const char *name)
{
    return QStringLiteral(TLN_TEST_DATA_DIR "/") + QLatin1String(name);
}

/// A fresh configuration folder with `cfg` (a fixture name or nothing) as the settings file.
QString freshConfig(const char *cfg = nullptr)
{
    // A new folder for each call keeps settings written by one test out of the next, and lets the
    // copy succeed, since QFile::copy does not overwrite an existing file.
    const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("config"));
    ConfigFile::setConfDir(dir);
    if (cfg)
        QFile::copy(fixture(cfg), dir + QStringLiteral("/tolvane.cfg"));
    return dir;
}

// The path is asked of ConfigFile, so it follows the latest freshConfig(). Tests open the file
// with a QSettings of their own to see what was really written, apart from the defaults that the
// getters fill in.
QString settingsPath()
{
    return ConfigFile().configFile();
}
} // namespace

// Qt Test runs the slots in the order they are declared, and they share one server and one
// AccountManager. A test makes a fresh folder, restores or adds accounts, and then checks the
// manager, the settings file or the keychain, each on its own. The keychain tests use separate ids
// from 31 up, because the id is part of an entry's name and an entry left by one test must not
// answer for another.
class TestAccountManager : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

    AccountManager *manager() { return AccountManager::instance(); }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
    }

    // Runs after each test function and each data row, even after a failed check, so accounts of
    // one row do not show up in the next.
    void cleanup() { manager()->shutdown(); }

    // Runs before any id is blocked: the imported accounts take the first free ids.
    void legacyImportTakesAccountsAndOptions()
    {
        const QString dir = freshConfig();
        QVERIFY(QFile::copy(fixture("pellion.cfg"), dir + QStringLiteral("/pellion.cfg")));
        // Takes the import without the question that legacyImportAsksFirst() answers; no box is
        // prepared here.
        manager()->setForceLegacyImport(true);

        QCOMPARE(manager()->restore(true), AccountManager::AccountsRestoreSuccessFromLegacyVersion);
        const auto accounts = manager()->accounts();
        QCOMPARE(accounts.size(), 2);
        QCOMPARE(accounts[0]->account()->id(), QStringLiteral("0"));
        QCOMPARE(accounts[1]->account()->id(), QStringLiteral("1"));
        QCOMPARE(accounts[0]->account()->url(), QUrl(QStringLiteral("https://localhost:4")));
        QCOMPARE(accounts[1]->account()->davUser(), QStringLiteral("frank"));
        QCOMPARE(accounts[1]->account()->credentials()->authType(), QStringLiteral("webflow"));

        ConfigFile config;
        QVERIFY(config.isVfsEnabled());
        QVERIFY(config.promptDeleteFiles());
        QVERIFY(config.showChatNotifications());
        // Not in the older file: the default stays.
        QVERIFY(config.showCallNotifications());
        QCOMPARE(config.useUploadLimit(), 1);
        QCOMPARE(config.uploadLimit(), 120);
        // Compared as a canonical path, since a temporary folder can be reached through a symbolic
        // link and the plain strings would then differ.
        QCOMPARE(ConfigFile::discoveredLegacyConfigPath(), QFileInfo(dir).canonicalFilePath());
        // The older file is only read.
        QCOMPARE(Test::readFile(dir + QStringLiteral("/pellion.cfg")), Test::readFile(fixture("pellion.cfg")));
        // The option is set on the shared manager, so it is taken back before
        // legacyImportAsksFirst() relies on the question being asked.
        manager()->setForceLegacyImport(false);
    }

    void restoreWithoutAnyLegacyFile()
    {
        freshConfig();
        // Neither settings file exists, and the result is still the legacy one. The value alone
        // does not say that any account was found.
        QCOMPARE(manager()->restore(true), AccountManager::AccountsRestoreSuccessFromLegacyVersion);
        QVERIFY(manager()->accounts().isEmpty());
        // A fresh install keeps its defaults: nothing is copied from a source that has nothing.
        ConfigFile config;
        QVERIFY(!config.isVfsEnabled());
        QVERIFY(config.launchOnSystemStartup());
        QVERIFY(config.optionalServerNotifications());
        QVERIFY(config.showChatNotifications());
        QVERIFY(config.showCallNotifications());
        // The getters above would return true for a stored value as well as for a default. Reading
        // the file directly shows that launchOnSystemStartup was not stored; on failure the
        // message lists the keys that were.
        QSettings written(settingsPath(), QSettings::IniFormat);
        QVERIFY2(!written.contains(QStringLiteral("launchOnSystemStartup")), qPrintable(written.allKeys().join(", ")));
    }

    // Without the option the user is asked first; skipping takes neither accounts nor options.
    void legacyImportAsksFirst_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("imported");
        QTest::newRow("skip") << QStringLiteral("Skip") << 0;
        QTest::newRow("import") << QStringLiteral("Import") << 2;
    }

    void legacyImportAsksFirst()
    {
        QFETCH(QString, answer);
        QFETCH(int, imported);
        const QString dir = freshConfig();
        QVERIFY(QFile::copy(fixture("pellion.cfg"), dir + QStringLiteral("/pellion.cfg")));
        QString question;
        // The answer has to be prepared before restore(), because the box opens and is answered
        // while that call is still running.
        Test::answerBox(QStringLiteral("legacyImportQuestionBox"), answer,
            [&question](QMessageBox *box) { question = box->text(); });

        // Skip and Import give the same result value, so the account count and the two options
        // have to tell them apart.
        QCOMPARE(manager()->restore(true), AccountManager::AccountsRestoreSuccessFromLegacyVersion);
        QCOMPARE(question,
            QStringLiteral("2 accounts were detected from a legacy desktop client.\nShould the accounts be imported?"));
        QCOMPARE(manager()->accounts().size(), imported);
        QCOMPARE(ConfigFile().isVfsEnabled(), imported > 0);
        QCOMPARE(ConfigFile().uploadLimit(), imported > 0 ? 120 : 10);
    }

    void tooNewAccountsStructureIsIgnored()
    {
        const QString dir = freshConfig();
        QSettings settings(dir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        // One above the 13 that save() writes in restoreAndSaveFixture(). Here the number stands
        // on the whole Accounts group, so account 0 is skipped although it has no version of its
        // own.
        settings.setValue(QStringLiteral("Accounts/version"), 14);
        settings.setValue(QStringLiteral("Accounts/0/url"), QStringLiteral("https://cloud.example.com"));
        settings.sync();
        QCOMPARE(manager()->restore(true), AccountManager::AccountsRestoreSuccessWithSkipped);
        QVERIFY(manager()->accounts().isEmpty());
    }

    void restoreAndSaveFixture()
    {
        freshConfig("tolvane.cfg");
        // Accounts 0, 3 and 4 are taken. Account 1 has version 14 and is passed over, which makes
        // the result the one with skipped.
        QCOMPARE(manager()->restore(true), AccountManager::AccountsRestoreSuccessWithSkipped);

        // Position and id differ from here on: the gap left by account 1 puts id 3 at index 1 and
        // id 4 at index 2.
        const auto accounts = manager()->accounts();
        QCOMPARE(accounts.size(), 3);
        const AccountPtr basic = accounts[0]->account();
        const AccountPtr proxied = accounts[1]->account();
        QCOMPARE(basic->id(), QStringLiteral("0"));
        QCOMPARE(proxied->id(), QStringLiteral("3"));
        // A legacy single sign-on account has no credentials of this client.
        QCOMPARE(accounts[2]->account()->id(), QStringLiteral("4"));
        QCOMPARE(accounts[2]->account()->credentials()->authType(), QStringLiteral("dummy"));

        // Basic authentication comes back as the web flow, its keys under the new prefix.
        QCOMPARE(basic->credentials()->authType(), QStringLiteral("webflow"));
        QCOMPARE(basic->credentials()->user(), User);
        QCOMPARE(TLN::Test::AccountSettingsAccess::settingsMap(basic).value(QStringLiteral("webflow_user")).toString(),
            User);
        QCOMPARE(TLN::Test::AccountSettingsAccess::settingsMap(basic)
                     .value(QStringLiteral("webflow_clientSslCertificatePem"))
                     .toString(),
            QStringLiteral("ignored"));
        QCOMPARE(basic->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(basic->serverVersion(), QStringLiteral("30.0.2"));

        QCOMPARE(proxied->url(), QUrl(QStringLiteral("https://localhost:3/corvath")));
        QCOMPARE(proxied->networkProxySetting(), Account::AccountNetworkProxySetting::AccountSpecificProxy);
        QCOMPARE(proxied->proxyType(), QNetworkProxy::HttpProxy);
        QCOMPARE(proxied->proxyHostName(), QStringLiteral("localhost"));
        QCOMPARE(proxied->proxyPort(), 3128);
        QVERIFY(proxied->proxyNeedsAuth());
        QCOMPARE(proxied->proxyUser(), QStringLiteral("proxyuser"));
        QCOMPARE(proxied->uploadLimitSetting(), Account::AccountNetworkTransferLimitSetting::ManualLimit);
        QCOMPARE(proxied->uploadLimit(), 250u);
        QCOMPARE(proxied->downloadLimitSetting(), Account::AccountNetworkTransferLimitSetting::GlobalLimit);
        // The server's colours of the last session are shown before it is asked again.
        QCOMPARE(proxied->serverColor(), QColor(QStringLiteral("#112233")));
        QCOMPARE(proxied->headerTextColor(), QColor(QStringLiteral("#fefefe")));

        // The id of the newer client's account is never handed out: ids 0, 3 and 4 in use, 1 blocked.
        AccountPtr added = AccountManager::createAccount();
        added->setUrl(QUrl(QStringLiteral("https://localhost:6")));
        added->setCredentials(new WebFlowCredentials(QStringLiteral("gina"), QStringLiteral("pw")));
        QCOMPARE(manager()->addAccount(added)->account()->id(), QStringLiteral("2"));

        manager()->save(false);
        QSettings saved(settingsPath(), QSettings::IniFormat);
        // The version is written for the group as a whole and again in the accounts that were
        // saved: 13 for accounts 0 and 2, against the 14 left in account 1.
        QCOMPARE(saved.value(QStringLiteral("Accounts/version")).toInt(), 13);
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/version")).toInt(), 13);
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/authType")).toString(), QStringLiteral("webflow"));
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/webflow_user")).toString(), User);
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/http_user")).toString(), User);
        QCOMPARE(saved.value(QStringLiteral("Accounts/3/networkProxyPort")).toInt(), 3128);
        QCOMPARE(saved.value(QStringLiteral("Accounts/3/serverColor")).value<QColor>(), QColor(QStringLiteral("#112233")));
        QCOMPARE(
            saved.value(QStringLiteral("Accounts/3/serverTextColor")).value<QColor>(), QColor(QStringLiteral("#fefefe")));
        QVERIFY(saved.value(QStringLiteral("Accounts/3/skipE2eeMetadataChecksumValidation")).toBool());
        QCOMPARE(saved.value(QStringLiteral("Accounts/2/url")).toString(), QStringLiteral("https://localhost:6"));
        QCOMPARE(saved.value(QStringLiteral("Accounts/2/version")).toInt(), 13);
        // The newer client's group stays as it wrote it.
        QCOMPARE(saved.value(QStringLiteral("Accounts/1/version")).toInt(), 14);
        QCOMPARE(saved.value(QStringLiteral("Accounts/1/webflow_user")).toString(), QStringLiteral("bob"));
        // Tested with contains(), since value() would give an empty result for a missing key and
        // false for a stored false, and toBool() cannot tell the two apart.
        QVERIFY(!saved.contains(QStringLiteral("Accounts/0/skipE2eeMetadataChecksumValidation")));
        QVERIFY(!saved.contains(QStringLiteral("Accounts/0/General/CaCertificates")));
    }

    // The rows show the rules of the lookup: a port such as 8443 may be given in the id or left
    // out, an id with 443 does not match whether or not the URL spells that port out, and the user
    // name is compared with its letter case.
    void accountFromUserId_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("found");
        // Hosts on loopback: the accounts start connection checks of their own.
        QTest::newRow("other port, plain id") << "https://localhost:8443"
                                              << "alice@localhost" << true;
        QTest::newRow("other port, with port") << "https://localhost:8443"
                                               << "alice@localhost:8443" << true;
        QTest::newRow("default port, id with 443") << "https://localhost"
                                                   << "alice@localhost:443" << false;
        QTest::newRow("explicit 443, id with 443") << "https://localhost:443"
                                                   << "alice@localhost:443" << false;
        QTest::newRow("other letter case") << "https://localhost:8443"
                                           << "Alice@localhost" << false;
    }

    void accountFromUserId()
    {
        QFETCH(QString, url);
        QFETCH(QString, id);
        QFETCH(bool, found);
        freshConfig();
        AccountPtr account = Test::makeWebFlowAccount(QUrl(url), QString(), User, Password);
        account->setDavUser(User);
        AccountState *state = manager()->addAccount(account);
        QCOMPARE(manager()->accountFromUserId(id).data(), found ? state : nullptr);
        // Found by display name in the rows without an id match too, which shows that the account
        // is there and just the id was refused.
        QCOMPARE(manager()->account(account->displayName()).data(), state);
    }

    void signOutKeepsClientCertificateEntries()
    {
        freshConfig();
        const auto [certificate, key] = clientIdentity();
        AccountPtr account = Test::makeWebFlowAccount(_base, QStringLiteral("31"), User, Password, certificate, key,
            QSslCertificate::fromData(TestServer::makeCertificateAuthority().certificatePem));
        AccountState *state = manager()->addAccount(account);
        // Keychain writes finish later, from the event loop, so the test waits for the entries.
        // Signing out before they exist would prove nothing about what is removed.
        account->credentials()->persist();
        QVERIFY(Test::waitForEntry(entry(account, User)));
        QVERIFY(Test::waitForEntry(entry(account, User + QStringLiteral("_clientCaCertificatePEM0"))));

        state->signOutByUi();
        // Waiting for this removal first means the reads below happen after the sign-out has
        // worked on the keychain, not before.
        QVERIFY(Test::waitForNoEntry(entry(account, User)));
        QCOMPARE(Test::readRawKeychainEntry(entry(account, User + QStringLiteral("_clientCertificatePEM"))).error,
            QKeychain::NoError);
        QCOMPARE(Test::readRawKeychainEntry(entry(account, User + QStringLiteral("_clientKeyPEM"))).error,
            QKeychain::NoError);
        QCOMPARE(Test::readRawKeychainEntry(entry(account, User + QStringLiteral("_clientCaCertificatePEM0"))).error,
            QKeychain::NoError);
    }

    // Account 35 has no subscription and stays. With it still in the manager the flag must drop,
    // so the flag depends on the accounts' own subscriptions and not on whether an account is
    // left.
    void deletingTheLastSubscribedAccountClearsTheSubscription()
    {
        freshConfig();
        AccountPtr subscribed = Test::makeWebFlowAccount(_base, QStringLiteral("34"), User, Password);
        subscribed->setServerHasValidSubscription(true);
        AccountPtr plain = Test::makeWebFlowAccount(_base, QStringLiteral("35"), User, Password);
        manager()->addAccount(plain);
        AccountState *state = manager()->addAccount(subscribed);
        QVERIFY(ConfigFile().serverHasValidSubscription());
        manager()->deleteAccount(state);
        QVERIFY(!ConfigFile().serverHasValidSubscription());
    }

    // Some effects are expected as soon as deleteAccount() returns, such as the signal, the empty
    // list and the cleared settings. The keychain and the request to the server finish later. The
    // test checks the first group at once and gives the second one time.
    void deleteAccountRevokesAndForgetsEverything()
    {
        freshConfig();
        const QString appPassword = QStringLiteral("app-password-1");
        _server.addAppPassword(User, appPassword);
        const auto [certificate, key] = clientIdentity();
        AccountPtr account = Test::makeWebFlowAccount(_base, QStringLiteral("32"), User, appPassword, certificate, key,
            QSslCertificate::fromData(TestServer::makeCertificateAuthority().certificatePem));
        account->setDavUser(User);
        account->setProxyPassword(QStringLiteral("proxy-secret"));
        AccountState *state = manager()->addAccount(account);
        manager()->save(true);

        // Named after user, host and port without the account's id, unlike the names built by
        // entry(), so it is not tied to one account.
        const QString proxyEntry = account->userIdAtHostWithPort() + QStringLiteral("_proxy_password");
        const QStringList entries { entry(account, User),
            entry(account, User + QStringLiteral("_clientCertificatePEM")),
            entry(account, User + QStringLiteral("_clientKeyPEM")),
            entry(account, User + QStringLiteral("_clientCaCertificatePEM0")) };
        // Each entry has to exist before the deletion, or the later wait for its absence would
        // succeed without anything having been removed.
        for (const QString &name : entries)
            QVERIFY2(Test::waitForEntry(name), qPrintable(name));
        QVERIFY(Test::waitForEntry(proxyEntry));
        // End-to-end encryption set up on this device: its key, certificate and phrase go too.
        const QStringList e2eEntries { entry(account, User + QStringLiteral("_e2e-private")),
            entry(account, User + QStringLiteral("_e2e-certificate")),
            entry(account, User + QStringLiteral("_e2e-mnemonic")) };
        for (const QString &name : e2eEntries)
            QVERIFY2(Test::writeRawKeychainEntry(name, "secret"), qPrintable(name));
        account->e2e()->setPrivateKey("private key");
        QVERIFY(QSettings(settingsPath(), QSettings::IniFormat).contains(QStringLiteral("Accounts/32/url")));

        _server.clearRequestLog();
        QSignalSpy removed(manager(), &AccountManager::accountRemoved);
        // A connection check still running keeps the state alive past its deletion.
        const AccountStatePtr stillHeld(state);
        // Attached before the deletion, so a short visit to AskingCredentials would be recorded
        // even if the state had moved on by the end.
        QSignalSpy stateChanges(state, &AccountState::stateChanged);
        manager()->deleteAccount(state);
        QCOMPARE(removed.size(), 1);
        QVERIFY(stillHeld->isSignedOut());
        QVERIFY(manager()->accounts().isEmpty());
        QVERIFY(!QSettings(settingsPath(), QSettings::IniFormat).contains(QStringLiteral("Accounts/32/url")));

        for (const QString &name : entries + e2eEntries)
            QVERIFY2(Test::waitForNoEntry(name), qPrintable(name));
        QVERIFY(account->e2e()->getPrivateKey().isEmpty());
        // The proxy's password belongs to the proxy, not to the account.
        QCOMPARE(Test::readRawKeychainEntry(proxyEntry).error, QKeychain::NoError);
        // Forgetting the credentials must not make the deleted account ask for a login.
        stillHeld->checkConnectivity();
        // An unwanted login request cannot be waited for, so the event loop gets 200 ms in which
        // it would appear.
        QTest::qWait(200);
        for (const auto &change : stateChanges)
            QVERIFY(change.first().value<AccountState::State>() != AccountState::AskingCredentials);
        QVERIFY(stillHeld->isSignedOut());

        bool revoked = false;
        for (const auto &request : _server.requestLog()) {
            if (request.method == "DELETE" && request.path == QLatin1String("/ocs/v2.php/core/apppassword")) {
                revoked = request.status == 200;
                // The revocation has to be authorised with the password it revokes: Basic with the
                // base64 form of alice:app-password-1. The request therefore needs that password
                // although the deletion also removes it from the keychain.
                QCOMPARE(request.header("Authorization"),
                    "Basic " + QByteArray(User.toUtf8() + ':' + appPassword.toUtf8()).toBase64());
            }
        }
        QVERIFY(revoked);
        QVERIFY(!_server.requestLog().isEmpty());
        // The server refuses the app password from now on.
        AccountPtr probe = Test::makeWebFlowAccount(_base, QStringLiteral("33"), User, appPassword);
        // Sent through an account that is not added to the manager and has an id of its own, so
        // the answer depends on the server's view of the password alone.
        QNetworkReply *reply
            = probe->sendRawRequest("GET", QUrl(_base.toString() + QStringLiteral("/ocs/v1.php/cloud/user")));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        reply->deleteLater();
    }

private:
    // Gives the keychain name of one entry from URL, key and id together. Two accounts of the same
    // user on the same server thus have different names, and a changed URL would lead to a
    // different entry.
    static QString entry(const AccountPtr &account, const QString &key)
    {
        return AbstractCredentials::keychainKey(account->url().toString(), key, account->id());
    }

    // Makes a certificate for User with its RSA key. Both come as PEM, the default encoding of the
    // two Qt constructors, but QSslKey has to be told the algorithm.
    static std::pair<QSslCertificate, QSslKey> clientIdentity()
    {
        const auto identity = TestServer::makeClientIdentity(TestServer::makeCertificateAuthority(), User);
        return { QSslCertificate(identity.certificatePem), QSslKey(identity.keyPem, QSsl::Rsa) };
    }
};

TLN_TEST_WIDGETS_MAIN(TestAccountManager)
#include "tst_accountmanager.moc"
