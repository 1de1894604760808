#include "abstractnetworkjob.h"
#include "account.h"
#include "accountsettingsaccess.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "creds/httpcredentials.h"
#include "httptestaccount.h"
#include "networkjobs.h"
#include "rawkeychainentry.h"
#include "testenvironment.h"
#include "theme.h"

#include <QFile>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <qt6keychain/keychain.h>

using namespace TLN;
using TLN::Test::AskingCredentials;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

QByteArray testData(const char *name)
{
    QFile file(QStringLiteral(TLN_TEST_DATA_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test data %s", name);
    return file.readAll();
}

using Test::readRawKeychainEntry;
using Test::writeRawKeychainEntry;

/// Waits until the entry holds `expected` (writes report to nobody, so a test can only watch).
bool waitForEntry(const QString &name, const QByteArray &expected)
{
    for (int i = 0; i < 200; ++i) {
        const Test::RawKeychainEntry entry = readRawKeychainEntry(name);
        if (entry.error == QKeychain::NoError && entry.data == expected)
            return true;
        QTest::qWait(20);
    }
    return false;
}

bool waitForNoEntry(const QString &name)
{
    for (int i = 0; i < 200; ++i) {
        if (readRawKeychainEntry(name).error == QKeychain::EntryNotFound)
            return true;
        QTest::qWait(20);
    }
    return false;
}

AccountPtr makeAccount(
    const QUrl &url, const QString &id, HttpCredentials *credentials, const QVariantMap &settings = {})
{
    return Test::makeHttpAccount(url, id, credentials, User, settings);
}

/// Fetches the credentials of a fresh account object, as the next start of the program would.
HttpCredentials *fetchAgain(const AccountPtr &original, AccountPtr *holder, int *fetchedCount = nullptr)
{
    auto credentials = new AskingCredentials;
    *holder = makeAccount(
        original->url(), original->id(), credentials, TLN::Test::AccountSettingsAccess::settingsMap(original));
    QSignalSpy fetched(credentials, &AbstractCredentials::fetched);
    credentials->fetchFromKeychain();
    if (fetched.isEmpty())
        fetched.wait(10000);
    QTest::qWait(50); // a second, wrong fetched() would arrive now
    if (fetchedCount)
        *fetchedCount = int(fetched.size());
    return credentials;
}

} // namespace

class TestHttpCredentials : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    int _accountNumber = 0;
    QString _id;

    QString entry(const QString &key, const QString &id) const
    {
        return AbstractCredentials::keychainKey(_base.toString(), key, id);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The configuration names the application, which every keychain key starts with: a key
        // made before the program's first use of its configuration would name another one.
        ConfigFile();
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
    }

    void init()
    {
        // Every test has an account of its own, so that keychain entries never meet.
        _id = QString::number(++_accountNumber);
        _server.clearRequestLog();
        _server.clearFaults();
    }

    void authorizationHeader_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("dontAdd");
        QTest::addColumn<QByteArray>("expected");

        const QString own = QStringLiteral("/remote.php/dav/files/alice/");
        QTest::newRow("password") << Password << own << false << "Basic " + QByteArray("alice:secret").toBase64();
        QTest::newRow("marked without credentials") << Password << own << true << QByteArray();
        QTest::newRow("no password, none in url") << QString() << own << false << QByteArray();
        QTest::newRow("no password, url carries one")
            << QString() << QStringLiteral("bob:p%40ss@") << false << "Basic " + QByteArray("bob:p@ss").toBase64();
        QTest::newRow("other host") << Password << QStringLiteral("localhost") << false << QByteArray();
    }

    void authorizationHeader()
    {
        QFETCH(QString, password);
        QFETCH(QString, url);
        QFETCH(bool, dontAdd);
        QFETCH(QByteArray, expected);

        auto credentials = new AskingCredentials(User, password, QSslCertificate(testData("client-cert.pem")),
            QSslKey(testData("client-key.pem"), QSsl::Rsa));
        AccountPtr account = makeAccount(_base, _id, credentials);

        QUrl target = _base;
        if (url == QLatin1String("localhost")) {
            target.setHost(url);
        } else if (url.endsWith(QLatin1Char('@'))) {
            target = QUrl(_base.scheme() + QStringLiteral("://") + url + _base.authority() + QStringLiteral("/"));
        } else {
            target.setPath(url);
        }
        QNetworkRequest request(target);
        if (dontAdd)
            request.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
        std::unique_ptr<QNetworkReply> reply(account->networkAccessManager()->get(request));

        QCOMPARE(reply->request().rawHeader("Authorization"), expected);
        // The client certificate goes along whatever the marker says, but only to the own server.
        const bool ownServer = url != QLatin1String("localhost");
        QCOMPARE(reply->request().sslConfiguration().localCertificate().isNull(), !ownServer);
        QCOMPARE(reply->request().sslConfiguration().privateKey().isNull(), !ownServer);
        reply->abort();
    }

    void stillValid_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("markedFailed");
        QTest::addColumn<bool>("valid");
        QTest::newRow("refused") << 401 << false << false;
        QTest::newRow("cancelled after refusal") << 0 << true << false;
        QTest::newRow("cancelled") << 0 << false << true;
        QTest::newRow("not found") << 404 << true << true;
    }

    void stillValid()
    {
        QFETCH(int, status);
        QFETCH(bool, markedFailed);
        QFETCH(bool, valid);

        auto credentials = new AskingCredentials(User, Password);
        AccountPtr account = makeAccount(_base, _id, credentials);
        if (status)
            _server.injectFault("GET", QStringLiteral("^/status\\.php$"), status, {}, -1);
        else
            _server.setDelay(2000);
        std::unique_ptr<QNetworkReply> reply(
            account->networkAccessManager()->get(QNetworkRequest(QUrl(_base.toString() + "/status.php"))));
        if (markedFailed)
            reply->setProperty("pellion-authentication-failed", true);
        if (status) {
            QSignalSpy done(reply.get(), &QNetworkReply::finished);
            QVERIFY(done.wait(10000));
        } else {
            reply->abort();
        }
        _server.setDelay(0);
        QCOMPARE(credentials->stillValid(reply.get()), valid);
    }

    void wrongPasswordIsReported()
    {
        auto credentials = new AskingCredentials(User, QStringLiteral("wrong"));
        AccountPtr account = makeAccount(_base, _id, credentials);
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);

        auto job = account->sendRequest("PROPFIND", account->davUrl());
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(done.wait(10000));
        auto reply = done.first().first().value<QNetworkReply *>();
        QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
        QVERIFY(reply->property("pellion-authentication-failed").toBool());
        QVERIFY(!credentials->stillValid(reply));
        QCOMPARE(invalid.size(), 1);
        QCOMPARE(_server.requestLog().last().status, 401);
    }

    void persistFetchAndForget()
    {
        auto credentials = new AskingCredentials(User, Password);
        AccountPtr account = makeAccount(_base, _id, credentials);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        credentials->persist();
        QCOMPARE(saved.size(), 1);
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), User);
        QVERIFY(waitForEntry(entry(User, _id), Password.toUtf8()));

        AccountPtr second;
        int fetchedCount = 0;
        HttpCredentials *read = fetchAgain(account, &second, &fetchedCount);
        QCOMPARE(fetchedCount, 1);
        QVERIFY(read->ready());
        QCOMPARE(read->user(), User);
        QCOMPARE(read->password(), Password);
        QVERIFY(read->fetchErrorString().isEmpty());

        // Requests of the second account carry the stored login and are accepted.
        auto job = second->sendRequest("PROPFIND", second->davUrl());
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(done.wait(10000));
        QCOMPARE(done.first().first().value<QNetworkReply *>()->error(), QNetworkReply::NoError);

        read->invalidateToken();
        QVERIFY(!read->ready());
        QVERIFY(read->password().isEmpty());
        QCOMPARE(read->previousPassword(), Password);
        read->forgetSensitiveData();
        QVERIFY(read->previousPassword().isEmpty());
        QVERIFY(read->password().isEmpty());
        QVERIFY(waitForNoEntry(entry(User, _id)));

        // Nothing under either form now: one fetched(), not ready, no error text.
        AccountPtr third;
        HttpCredentials *none = fetchAgain(account, &third, &fetchedCount);
        QCOMPARE(fetchedCount, 1);
        QVERIFY(!none->ready());
        QVERIFY(none->fetchErrorString().isEmpty());
        QCOMPARE(none->user(), User);
    }

    void persistWithoutUserWritesNothing()
    {
        auto credentials = new AskingCredentials(QString(), Password);
        AccountPtr account = makeAccount(_base, _id, credentials);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        credentials->persist();
        QCOMPARE(saved.size(), 0);
        QVERIFY(account->credentialSetting(QStringLiteral("user")).isNull());
    }

    void olderEntriesAreMigrated()
    {
        const QString oldPassword = entry(User, QString());
        const QString oldCert = entry(User + QStringLiteral("_clientCertificatePEM"), QString());
        const QString oldKey = entry(User + QStringLiteral("_clientKeyPEM"), QString());
        QVERIFY(writeRawKeychainEntry(oldPassword, "older-secret"));
        QVERIFY(writeRawKeychainEntry(oldCert, testData("client-cert.pem")));
        QVERIFY(writeRawKeychainEntry(oldKey, testData("client-key.pem")));

        QVariantMap settings { { QStringLiteral("http_user"), User } };
        AccountPtr original = makeAccount(_base, _id, new AskingCredentials, settings);
        AccountPtr account;
        int fetchedCount = 0;
        HttpCredentials *credentials = fetchAgain(original, &account, &fetchedCount);
        QCOMPARE(fetchedCount, 1);
        QVERIFY(credentials->ready());
        QCOMPARE(credentials->password(), QStringLiteral("older-secret"));
        QCOMPARE(credentials->clientSslCertificate(), QSslCertificate(testData("client-cert.pem")));
        QVERIFY(!credentials->clientSslKey().isNull());

        QVERIFY(waitForEntry(entry(User, _id), "older-secret"));
        QVERIFY(waitForEntry(entry(User + QStringLiteral("_clientKeyPEM"), _id), credentials->clientSslKey().toPem()));
        for (const QString &old : { oldPassword, oldCert, oldKey })
            QVERIFY2(waitForNoEntry(old), qPrintable(old));
    }

    void clientCertificateBundleStaysOutOfSettings_data()
    {
        QTest::addColumn<QByteArray>("bundleFile");
        QTest::addColumn<bool>("fitsKeychain");
        QTest::newRow("bundle") << QByteArray("client.p12") << true;
        // Past the chunked entries' limit the certificate and key are kept in its place.
        QTest::newRow("bundle with a long chain") << QByteArray("client-large.p12") << false;
    }

    void clientCertificateBundleStaysOutOfSettings()
    {
        QFETCH(QByteArray, bundleFile);
        QFETCH(bool, fitsKeychain);

        const QByteArray bundle = testData(bundleFile.constData());
        auto credentials = new AskingCredentials(User, Password, bundle, "bundlepass");
        QVERIFY(!credentials->clientSslCertificate().isNull());
        AccountPtr account = makeAccount(_base, _id, credentials);
        if (!fitsKeychain)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Could not write client cert bundle"));
        credentials->persist();
        QVERIFY(waitForEntry(entry(User, _id), Password.toUtf8()));

        for (const QVariant &value : TLN::Test::AccountSettingsAccess::settingsMap(account))
            QVERIFY(!value.toByteArray().contains(bundle.left(64)));
        QVERIFY(account->credentialSetting(QStringLiteral("clientCertPkcs12")).toByteArray().isEmpty());
        const QString bundlePassword = entry(User + QStringLiteral("_clientCertPassword"), _id);
        const QString keyPem = entry(User + QStringLiteral("_clientKeyPEM"), _id);
        if (fitsKeychain) {
            QCOMPARE(readRawKeychainEntry(bundlePassword).data, QByteArray("bundlepass"));
            QCOMPARE(readRawKeychainEntry(keyPem).error, QKeychain::EntryNotFound);
        } else {
            QCOMPARE(readRawKeychainEntry(bundlePassword).error, QKeychain::EntryNotFound);
            QCOMPARE(readRawKeychainEntry(keyPem).data, credentials->clientSslKey().toPem());
        }

        AccountPtr second;
        HttpCredentials *read = fetchAgain(account, &second);
        QVERIFY(read->ready());
        QCOMPARE(read->clientSslCertificate(), QSslCertificate(testData("client-cert.pem")));
        QCOMPARE(read->clientSslKey().toPem(), credentials->clientSslKey().toPem());
    }

    void bundleFromOlderSettingsMovesToKeychain()
    {
        const QByteArray bundle = testData("client.p12");
        QVERIFY(writeRawKeychainEntry(entry(User, _id), Password.toUtf8()));
        QVERIFY(writeRawKeychainEntry(entry(User + QStringLiteral("_clientCertPassword"), _id), "bundlepass"));
        QVariantMap settings { { QStringLiteral("http_user"), User },
            { QStringLiteral("http_clientCertPkcs12"), bundle } };
        AccountPtr original = makeAccount(_base, _id, new AskingCredentials, settings);

        AccountPtr account;
        HttpCredentials *credentials = fetchAgain(original, &account);
        QVERIFY(credentials->ready());
        QCOMPARE(credentials->clientSslCertificate(), QSslCertificate(testData("client-cert.pem")));
        QTRY_VERIFY(account->credentialSetting(QStringLiteral("clientCertPkcs12")).toByteArray().isEmpty());

        // The next start finds the bundle in the keychain.
        AccountPtr next;
        HttpCredentials *again = fetchAgain(account, &next);
        QCOMPARE(again->clientSslCertificate(), QSslCertificate(testData("client-cert.pem")));
        QVERIFY(!again->clientSslKey().isNull());
    }

    void invalidBundleIsDropped()
    {
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("pkcs12 client cert bundle passed to HttpCredentials"));
        AskingCredentials credentials(User, Password, "not a bundle", "x");
        QVERIFY(credentials.ready());
        QVERIFY(credentials.clientSslCertificate().isNull());
    }
};

TLN_TEST_MAIN(TestHttpCredentials)
#include "tst_httpcredentials.moc"
