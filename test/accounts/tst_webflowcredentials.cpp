// Web-flow credentials: their keychain entries and key migration, the client certificate on
// https, and secrets that stay with the account's own server.

#include "accountstate.h"
#include "accounttestsupport.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "creds/credentialsfactory.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentialsdialog.h"
#include "testenvironment.h"
#include "tlsidentity.h"

#include <QApplication>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::TlsIdentity;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

// Takes the id separately from the account, so that a case can also name the older form of the
// entry, which is built with an empty id.
QString entry(const AccountPtr &account, const QString &key, const QString &id)
{
    return AbstractCredentials::keychainKey(account->url().toString(), key, id);
}

WebFlowCredentials *credentialsOf(const AccountPtr &account)
{
    return qobject_cast<WebFlowCredentials *>(account->credentials());
}

// The signal may be sent while fetchFromKeychain() still runs. The spy is therefore attached first
// and looked at before waiting, as wait() only notices a further signal. True means that the fetch
// ended, not that a password was found: the case with the missing password gets true as well.
bool fetch(const AccountPtr &account)
{
    QSignalSpy fetched(account->credentials(), &AbstractCredentials::fetched);
    account->credentials()->fetchFromKeychain();
    return !fetched.isEmpty() || fetched.wait(10000);
}

// Sends one GET and blocks until it ends or ten seconds pass. `status` is optional and becomes 0
// when no HTTP response came, for example after a failed TLS handshake, because an unset attribute
// converts to 0.
QNetworkReply::NetworkError get(const AccountPtr &account, const QUrl &url, int *status = nullptr)
{
    QNetworkReply *reply = account->sendRawRequest("GET", url);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(10000);
    // Deletion waits until control is back in an event loop, so the attribute and the error can
    // still be read below.
    reply->deleteLater();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->error();
}
} // namespace

// The cases work with pairs of accounts: one made with its secrets in memory, and one reloaded
// from it that has to find them in the keychain. Cases about where secrets go start a second
// server with the same user, so that a leaked password or certificate would be accepted there and
// show up as a success.
class TestWebFlowCredentials : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    int _accountNumber = 0;

    // A new id for each account keeps the keychain entries of one case apart from those of the
    // next, since the id is part of the entry's name.
    QString nextId() { return QStringLiteral("w") + QString::number(++_accountNumber); }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config; // names the application, and so the keychain entries, as the program does
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
    }

    // Only the exact names "webflow" and "http" select those types. The match is case-sensitive,
    // so "HTTP" falls through to the dummy credentials, as do the empty string and "shibboleth".
    void factory_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("authType");
        QTest::newRow("webflow") << "webflow"
                                 << "webflow";
        QTest::newRow("http") << "http"
                              << "http";
        QTest::newRow("empty") << ""
                               << "dummy";
        QTest::newRow("dummy") << "dummy"
                               << "dummy";
        QTest::newRow("other case") << "HTTP"
                                    << "dummy";
        QTest::newRow("legacy single sign-on") << "shibboleth"
                                               << "dummy";
    }

    void factory()
    {
        QFETCH(QString, type);
        QFETCH(QString, authType);
        // create() hands over a raw pointer, and the unique_ptr deletes the object at the end of
        // each row.
        const std::unique_ptr<AbstractCredentials> credentials(CredentialsFactory::create(type));
        QCOMPARE(credentials->authType(), authType);
    }

    void passwordUnderTheOlderKeyIsMigrated()
    {
        AccountPtr original = Test::makeWebFlowAccount(_base, nextId(), User, Password);
        // The empty id gives the older name of the entry. The original account is not persisted
        // here, so this is the one place the password can be found.
        const QString olderEntry = entry(original, User, QString());
        const QString newEntry = entry(original, User, original->id());
        QVERIFY(Test::writeRawKeychainEntry(olderEntry, Password.toUtf8()));

        AccountPtr account = Test::reloadWebFlowAccount(original, User);
        QVERIFY(fetch(account));
        QVERIFY(account->credentials()->ready());
        QCOMPARE(account->credentials()->password(), Password);

        // The new entry is waited for first, then the disappearance of the old one. Both happen
        // after the fetch has already reported its end, hence the waits.
        QVERIFY(Test::waitForEntry(newEntry, Password.toUtf8()));
        QVERIFY(Test::waitForNoEntry(olderEntry));

        // The next start reads it under the new key at once.
        AccountPtr again = Test::reloadWebFlowAccount(original, User);
        QVERIFY(fetch(again));
        QCOMPARE(again->credentials()->password(), Password);
    }

    // Nothing was persisted for this id. The fetch must still end with its signal, or a caller
    // waiting for it would hang, and ready() alone tells that there is no password.
    void missingPasswordLeavesTheCredentialsNotReady()
    {
        AccountPtr original = Test::makeWebFlowAccount(_base, nextId(), User, Password);
        AccountPtr account = Test::reloadWebFlowAccount(original, User);
        QVERIFY(fetch(account));
        QVERIFY(!account->credentials()->ready());
    }

    void clientCertificateOpensTheServerAndStaysHome()
    {
        const TlsIdentity serverIdentity = TestServer::makeSelfSignedIdentity();
        const TlsIdentity authority = TestServer::makeCertificateAuthority();
        const TlsIdentity client = TestServer::makeClientIdentity(authority, User);
        QVERIFY(serverIdentity.isValid() && client.isValid());

        // Both servers get the same certificate and ask for client certificates of the same
        // authority. The other server would accept this client, so its failure further down can
        // only come from the certificate being held back.
        CorvathTestServer::Options options;
        options.tlsCertificatePem = serverIdentity.certificatePem;
        options.tlsKeyPem = serverIdentity.keyPem;
        options.tlsClientCaPem = authority.certificatePem;
        CorvathTestServer own;
        CorvathTestServer other;
        const QUrl ownBase = own.start(options);
        const QUrl otherBase = other.start(options);
        QVERIFY(ownBase.isValid() && otherBase.isValid());
        own.addUser(User, Password, QStringLiteral("Alice A."));
        other.addUser(User, Password);

        // Twelve CA certificates, the server's first: ten are kept.
        QList<QSslCertificate> caCertificates = QSslCertificate::fromData(serverIdentity.certificatePem);
        // Adds "CA 1" to "CA 11" behind the server's own certificate, which makes twelve. The
        // server's has to come first: were it beyond the tenth place it would be dropped, and the
        // reloaded account could not verify the server.
        for (int i = 1; i < 12; ++i)
            caCertificates += QSslCertificate::fromData(
                TestServer::makeCertificateAuthority(QStringLiteral("CA %1").arg(i)).certificatePem);
        const QSslCertificate certificate(client.certificatePem);
        const QSslKey key(client.keyPem, QSsl::Rsa);

        AccountPtr original
            = Test::makeWebFlowAccount(ownBase, nextId(), User, Password, certificate, key, caCertificates);
        // Writes the password, the certificate, the key and the CA certificates as separate
        // entries, each of which is waited for below.
        original->credentials()->persist();
        const QString id = original->id();
        QVERIFY(Test::waitForEntry(entry(original, User, id), Password.toUtf8()));
        QVERIFY(Test::waitForEntry(
            entry(original, User + QStringLiteral("_clientCertificatePEM"), id), certificate.toPem()));
        QVERIFY(Test::waitForEntry(entry(original, User + QStringLiteral("_clientKeyPEM"), id), key.toPem()));
        // Slots are numbered from 0, so the ten kept certificates fill _clientCaCertificatePEM0 to
        // _clientCaCertificatePEM9, in the order of the list. The entry with 10 would be the
        // eleventh and must not exist.
        for (int slot = 0; slot < 10; ++slot) {
            const QString name = entry(original, User + QStringLiteral("_clientCaCertificatePEM%1").arg(slot), id);
            QVERIFY2(Test::waitForEntry(name, caCertificates[slot].toPem()), qPrintable(name));
        }
        QCOMPARE(
            Test::readRawKeychainEntry(entry(original, User + QStringLiteral("_clientCaCertificatePEM10"), id)).error,
            QKeychain::EntryNotFound);

        // From here on the secrets come from the keychain, not from the objects built above.
        AccountPtr account = Test::reloadWebFlowAccount(original, User);
        account->setDavUser(User);
        QVERIFY(fetch(account));
        WebFlowCredentials *credentials = credentialsOf(account);
        QCOMPARE(credentials->clientSslCertificate(), certificate);
        QVERIFY(!credentials->clientSslKey().isNull());
        // The order is kept too: the comparison is with the first ten of the twelve, one by one.
        QCOMPARE(credentials->clientSslCaCertificates(), caCertificates.mid(0, 10));

        const AccountStatePtr state(new AccountState(account));
        state->checkConnectivity();
        // Reaching Connected takes the client certificate for the handshake and the password for
        // the login, so it covers everything that was read back.
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 15000);

        // The other server asks for a certificate of the same authority; it gets none.
        QCOMPARE(get(account, QUrl(ownBase.toString() + QStringLiteral("/status.php"))), QNetworkReply::NoError);
        // Only the presence of an error is checked, not its code. The request to the account's own
        // server just before succeeded with the same account, which rules out a broken
        // certificate.
        QVERIFY(get(account, QUrl(otherBase.toString() + QStringLiteral("/status.php"))) != QNetworkReply::NoError);
    }

    void passwordStaysWithTheAccountsServer()
    {
        CorvathTestServer other;
        const QUrl otherBase = other.start();
        QVERIFY(otherBase.isValid());
        // Same user and password as on the account's server: if they were sent here, the answer
        // would be a success and not 401.
        other.addUser(User, Password);

        AccountPtr account = Test::makeWebFlowAccount(_base, nextId(), User, Password);
        int status = 0;
        QCOMPARE(get(account, QUrl(_base.toString() + QStringLiteral("/ocs/v1.php/cloud/user")), &status),
            QNetworkReply::NoError);
        // A challenge from another origin is not answered either.
        get(account, QUrl(otherBase.toString() + QStringLiteral("/ocs/v1.php/cloud/user")), &status);
        // `status` still holds the value of the first request until get() overwrites it, so 401
        // proves that the second one got a real HTTP answer.
        QCOMPARE(status, 401);
        const auto log = other.requestLog();
        QVERIFY(!log.isEmpty());
        // The access manager answers a challenge it may not fill with a throw-away user name.
        for (const auto &request : log) {
            // Skips the six characters of "Basic " and decodes the rest. A leak would look like
            // "Basic YWxpY2U6c2VjcmV0", which decodes to "alice:secret". A request without the
            // header gives an empty text and passes.
            const QByteArray decoded = QByteArray::fromBase64(request.header("Authorization").mid(6));
            QVERIFY2(!decoded.contains(Password.toUtf8()) && !decoded.startsWith(User.toUtf8()), decoded.constData());
        }
        // The counterpart: the account's own server did receive an Authorization header, so the
        // checks above do not pass merely because nothing is ever sent.
        QVERIFY(!_server.requestLog().last().header("Authorization").isEmpty());
    }

    void credentialsOfAFreshLoginKeepTheirUser()
    {
        // An account made from a finished login is used before it was ever saved: reading the
        // credentials again must not lose the user, or requests go out without a name.
        AccountPtr account = Test::makeWebFlowAccount(_base, nextId(), User, Password);
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), User);
        // Not waited for on purpose: the user name is compared straight after the call, and the
        // fetch can go on while the request below runs its event loop.
        account->credentials()->fetchFromKeychain();
        QCOMPARE(account->credentials()->user(), User);
        int status = 0;
        QCOMPARE(get(account, QUrl(_base.toString() + QStringLiteral("/ocs/v1.php/cloud/user")), &status),
            QNetworkReply::NoError);
    }

    void secondChallengeGetsNoCredentials()
    {
        // The server refuses the header and challenges: one answer, then the request fails.
        AccountPtr account = Test::makeWebFlowAccount(_base, nextId(), User, QStringLiteral("wrong"));
        // The 401 has to reach the caller as a finished reply. If the same wrong password were
        // offered to every challenge, the request would go round in circles.
        int status = 0;
        QCOMPARE(get(account, QUrl(_base.toString() + QStringLiteral("/ocs/v1.php/cloud/user")), &status),
            QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(status, 401);
    }

    void cancelledQuestionsChangeNothing()
    {
        // The re-login window closed without a login.
        AccountPtr account = Test::makeWebFlowAccount(_base, nextId(), User, Password);
        auto credentials = qobject_cast<WebFlowCredentials *>(account->credentials());
        QSignalSpy asked(credentials, &AbstractCredentials::asked);
        // The window does not have to exist when this returns, so it is polled for before it is
        // closed.
        credentials->askFromUser();
        QTRY_VERIFY_WITH_TIMEOUT(credentials->askDialog(), 10000);
        credentials->askDialog()->close();
        // Closing reports exactly one answer, and does so before close() returns. The dialog
        // pointer is cleared later, which is why the check below retries.
        QCOMPARE(asked.size(), 1);
        QVERIFY(credentials->ready());
        QCOMPARE(credentials->password(), Password);
        QTRY_VERIFY(!credentials->askDialog());

        // Password credentials that belong to no account have nobody to ask.
        HttpCredentialsGui http(User, Password);
        QSignalSpy httpAsked(&http, &AbstractCredentials::asked);
        http.askFromUser();
        QTRY_COMPARE(httpAsked.size(), 1);
        QVERIFY(http.ready());
        QVERIFY(!http.dialog());
    }

    // The page depends on the major version: 12 has its own address, 11 and 13 share a path but
    // differ in the fragment, and version 10 or an unknown version gets no text at all.
    void requestAppPasswordText_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("link");
        QTest::newRow("13") << "13.0.0"
                            << "https://cloud.example.com/index.php/settings/user/security";
        QTest::newRow("12") << "12.0.1"
                            << "https://cloud.example.com/index.php/settings/personal#security";
        QTest::newRow("11") << "11.0.0"
                            << "https://cloud.example.com/index.php/settings/user/security#security";
        QTest::newRow("10") << "10.0.0"
                            << "";
        QTest::newRow("unknown") << ""
                                 << "";
    }

    void requestAppPasswordText()
    {
        QFETCH(QString, version);
        QFETCH(QString, link);
        AccountPtr account = Account::create();
        // The address ends in a slash while the expected links have a single one before index.php,
        // so the joining must not double it.
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com/")));
        account->setServerVersion(version);
        const QString text = HttpCredentialsGui::requestAppPasswordText(account.data());
        if (link.isEmpty())
            QVERIFY(text.isEmpty());
        else
            QCOMPARE(text,
                QStringLiteral("<a href=\"%1\">Click here</a> to request an app password from the web interface.")
                    .arg(link));
    }
};

TLN_TEST_WIDGETS_MAIN(TestWebFlowCredentials)
#include "tst_webflowcredentials.moc"
