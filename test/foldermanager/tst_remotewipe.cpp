// The server's wipe order: after a refused login the device asks whether to wipe; a yes takes
// the account's folders, settings and secrets and tells the server, anything else asks for
// credentials and keeps everything.

#include "creds/webflowcredentials.h"
#include "foldertestsupport.h"
#include "tlsidentity.h"

#include <QApplication>
#include <QSignalSpy>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
const QString DevicePassword = QStringLiteral("device-pw");

// The account id goes into the key next to the URL, so two accounts of the same user on the same
// server get their own entries. The wipe test depends on this to tell the wiped account's secrets
// from those of the other one.
QString entry(const AccountPtr &account, const QString &key)
{
    return AbstractCredentials::keychainKey(account->url().toString(), key, account->id());
}
} // namespace

class TestRemoteWipe : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    std::unique_ptr<FolderMan> _folderMan;
    // Runs on across the tests and is not reset by init(), so account names and folder aliases do
    // not repeat. The wipe test runs first and makes d1 and d2. The first data row after it
    // therefore uses the password kept-2, read before the increment, and the account d3.
    int _number = 0;

    // The state pointer comes from the account manager and is not owned here. Once the wipe has
    // removed the account, go on with `account` and `folderPath`, as the test does; the shared
    // pointer keeps the account usable for building key names.
    struct Device
    {
        AccountState *state = nullptr;
        AccountPtr account;
        QString folderPath;
    };

    /// A connected account of alice with a synced folder and its secrets in the keychain.
    Device addDevice(const QString &appPassword)
    {
        Device device;
        // The server has to know the app password before the connectivity check below logs in with
        // it.
        _server.addAppPassword(User, appPassword);
        const auto authority = TestServer::makeCertificateAuthority();
        const auto client = TestServer::makeClientIdentity(authority, User);
        device.account = Test::makeWebFlowAccount(_base, QStringLiteral("d%1").arg(++_number), User, appPassword,
            QSslCertificate(client.certificatePem), QSslKey(client.keyPem, QSsl::Rsa));
        device.account->setDavUser(User);
        device.account->credentials()->persist();
        device.account->writeAppPasswordOnce(appPassword);
        device.state = AccountManager::instance()->addAccount(device.account);
        device.state->checkConnectivity();
        // The outcome of the wait is dropped, so a device that did not connect within ten seconds
        // is still returned. Callers check isConnected() themselves before they rely on it.
        QTest::qWaitFor([&] { return device.state->isConnected(); }, 10000);
        device.folderPath = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("wipe"))).canonicalFilePath();
        QFile file(device.folderPath + QStringLiteral("/mine.txt"));
        file.open(QIODevice::WriteOnly);
        file.write("mine");
        file.close();
        _folderMan->addFolder(device.state, Test::definition(QStringLiteral("F%1").arg(_number), device.folderPath));
        // Writes the account's group to the settings file. Without it hasSettingsGroup() would
        // find nothing for the other account, and its absence after a wipe would prove nothing.
        AccountManager::instance()->save();
        return device;
    }

    // Four entries per account: the login under the plain user name, the client key, the client
    // certificate and the app password. The key and certificate exist because addDevice() gives
    // the account a client identity.
    static QStringList secretsOf(const Device &device)
    {
        return { entry(device.account, User), entry(device.account, User + QStringLiteral("_clientKeyPEM")),
            entry(device.account, User + QStringLiteral("_clientCertificatePEM")),
            entry(device.account, User + QStringLiteral("_app-password")) };
    }

    static bool hasSettingsGroup(const QString &id)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        return settings.childGroups().contains(id);
    }

    QList<TestServer::LoggedRequest> requestsTo(const QString &path) const
    {
        QList<TestServer::LoggedRequest> out;
        for (const auto &request : _server.requestLog()) {
            if (request.path == path)
                out.append(request);
        }
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to come before the first ConfigFile, so that accounts and folders are stored in a
        // temporary directory and not in the user's own configuration.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        Test::startCapturingMessages();
    }

    // The request log is emptied for each test and data row, which is what lets the tests expect
    // exactly one wipe check. The folder manager has to exist before addDevice() adds a folder to
    // it.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
        _folderMan = std::make_unique<FolderMan>();
    }

    void cleanup()
    {
        AccountManager::instance()->shutdown();
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    void orderedWipeTakesEverythingOfThatAccountOnly()
    {
        // Same user on the same server: both accounts show the same display name.
        Test::BrowserCatcher browser;
        // Added first on purpose: code that looked the account up by display name or user and took
        // the first match would hit this one, and the checks at the end would fail.
        const Device other = addDevice(QStringLiteral("other-pw"));
        const Device wiped = addDevice(DevicePassword);
        QVERIFY(other.state->isConnected() && wiped.state->isConnected());
        QCOMPARE(other.account->displayName(), wiped.account->displayName());
        for (const QString &name : secretsOf(wiped))
            QVERIFY2(Test::waitForEntry(name), qPrintable(name));

        // This alone changes nothing on the device. The connectivity check that follows makes it
        // log in, be refused and ask the server about a wipe.
        _server.requestWipe(User, DevicePassword);
        wiped.state->checkConnectivity();

        // The notice to the server is the last step waited for. The folder, the account and its
        // settings have to be gone by then, so they are checked at once, while the keychain
        // entries are given time to disappear.
        QTRY_COMPARE_WITH_TIMEOUT(_server.wipeNotices(), QStringList { DevicePassword }, 10000);
        QVERIFY(!QFileInfo::exists(wiped.folderPath));
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QCOMPARE(AccountManager::instance()->accounts().first()->account(), other.account);
        QVERIFY(!hasSettingsGroup(wiped.account->id()));
        for (const QString &name : secretsOf(wiped))
            QVERIFY2(Test::waitForNoEntry(name), qPrintable(name));

        // The token went in the form body only, never as a login.
        const auto notices = requestsTo(QStringLiteral("/index.php/core/wipe/success"));
        QCOMPARE(notices.size(), 1);
        QVERIFY(notices.first().header("Authorization").isEmpty());
        QCOMPARE(notices.first().body, QByteArray("token=device-pw"));
        const auto checks = requestsTo(QStringLiteral("/index.php/core/wipe/check"));
        QCOMPARE(checks.size(), 1);
        QVERIFY(checks.first().header("Authorization").isEmpty());
        // The refused password is not offered a second time to revoke itself.
        const QByteArray refusedLogin = "Basic " + QByteArray(User.toUtf8() + ':' + DevicePassword.toUtf8()).toBase64();
        int revocationsWithIt = 0;
        for (const auto &request : requestsTo(QStringLiteral("/ocs/v2.php/core/apppassword")))
            revocationsWithIt += request.header("Authorization") == refusedLogin ? 1 : 0;
        // One request with the refused password is tolerated, a second one fails the test.
        QVERIFY(revocationsWithIt <= 1);

        // The other account keeps its folder, settings and secrets.
        QVERIFY(QFileInfo::exists(other.folderPath + QStringLiteral("/mine.txt")));
        QVERIFY(hasSettingsGroup(other.account->id()));
        QVERIFY(other.state->isConnected());
        for (const QString &name : secretsOf(other))
            QCOMPARE(Test::readRawKeychainEntry(name).error, QKeychain::NoError);
    }

    // Just a 200 answer with the boolean true counts as a yes. The rows break one condition at a
    // time: false, the string "true", and a true body under status 500 or 302.
    void anythingButAYesAsksForCredentials_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("wipe false") << 200 << QByteArray("{\"wipe\":false}");
        QTest::newRow("wipe as a string") << 200 << QByteArray("{\"wipe\":\"true\"}");
        QTest::newRow("server error") << 500 << QByteArray("{\"wipe\":true}");
        QTest::newRow("redirect") << 302 << QByteArray("{\"wipe\":true}");
    }

    void anythingButAYesAsksForCredentials()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        Test::BrowserCatcher browser;
        const QString appPassword = QStringLiteral("kept-%1").arg(_number);
        const Device device = addDevice(appPassword);
        QVERIFY(device.state->isConnected());
        QVERIFY(Test::waitForEntry(entry(device.account, User + QStringLiteral("_app-password"))));

        // Notices of an earlier test can still be listed on the server, so the row compares with
        // the count before its own order instead of with zero.
        const int noticesBefore = int(_server.wipeNotices().size());
        _server.requestWipe(User, appPassword);
        // Replaces the server's real answer, which would be a yes after requestWipe(). Location
        // points back at the check itself, so following the redirect would show up as a second
        // request to that path and fail the count further down.
        _server.injectFault(TestServer::Fault { "POST", QStringLiteral("/core/wipe/check$"), status, body,
            { { "Location", _base.toString().toUtf8() + "/index.php/core/wipe/check" } }, -1 });
        device.state->checkConnectivity();

        const auto credentials = qobject_cast<WebFlowCredentials *>(device.account->credentials());
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(QStringLiteral("/index.php/core/wipe/check")).size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(credentials->askDialog(), 10000);
        // Time for the answer to be acted on, had it been taken for a wipe order.
        QTest::qWait(200);
        QCOMPARE(device.state->state(), AccountState::AskingCredentials);
        QCOMPARE(requestsTo(QStringLiteral("/index.php/core/wipe/check")).size(), 1);
        QCOMPARE(_server.wipeNotices().size(), noticesBefore);
        QVERIFY(QFileInfo::exists(device.folderPath + QStringLiteral("/mine.txt")));
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        // The password has to survive both in memory and in the keychain, since the refusal may be
        // temporary and the user is merely asked to log in.
        QCOMPARE(credentials->password(), appPassword);
        QCOMPARE(Test::readRawKeychainEntry(entry(device.account, User)).error, QKeychain::NoError);
    }
};

TLN_TEST_WIDGETS_MAIN(TestRemoteWipe)
#include "tst_remotewipe.moc"
