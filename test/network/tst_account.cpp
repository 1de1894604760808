/*
 * Checks an account's own logic: version rules, names and paths, credentials, proxy and limits,
 * colours and capabilities, and the fetching of direct editors. Most tests create a bare account,
 * attach signal spies before changing it, and then compare both its state and the number of
 * signals. The fetch test instead runs against a local test server that gives a prepared answer.
 * Tables of rows feed the tests whose rules have limits or special cases.
 */
#include "accountsettingsaccess.h"
#include "configfile.h"
#include "cookiejar.h"
#include "corvathtestserver.h"
#include "creds/dummycredentials.h"
#include "networktestutil.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

class TestAccount : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs testServerVersion once for each row added here, and the column names must match
    // those it fetches.
    void testServerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("unsupported");
        QTest::addColumn<bool>("mountRoot");
        QTest::addColumn<bool>("secureFileDrop");
        QTest::addColumn<bool>("legacyChecksum");
        // An unknown version counts as 0 but not as unsupported. The flags differ in what they
        // assume here: no mount root property, yet secure file drop and the legacy checksum
        // header.
        QTest::newRow("none") << "" << 0 << false << false << true << true;
        // The major number is worth 65536, and missing parts count as 0.
        QTest::newRow("major only") << "27" << 27 * 65536 << false << false << true << true;
        QTest::newRow("no patch") << "27.1" << Account::makeServerVersion(27, 1, 0) << false << false << true << true;
        // 28 * 65536 + 2 = 1835010. This row and the next lie on either side of the first version
        // with the mount root property.
        QTest::newRow("28.0.2") << "28.0.2" << 1835010 << false << false << true << true;
        QTest::newRow("28.0.3") << "28.0.3" << 1835011 << false << true << true << true;
        // A fourth part is ignored, so this compares as 28.0.4.
        QTest::newRow("four parts") << "28.0.4.1" << Account::makeServerVersion(28, 0, 4) << false << true << true
                                    << true;
        // A part that is not a number counts as 0. The result is 0.1.2, which is too old, whereas
        // an empty version is merely unknown.
        QTest::newRow("not a number") << "abc.1.2" << Account::makeServerVersion(0, 1, 2) << true << false << false
                                      << true;
        // The last version below the supported range, next to the first one inside it: 18 * 65536
        // = 1179648.
        QTest::newRow("17.9.9") << "17.9.9" << Account::makeServerVersion(17, 9, 9) << true << false << false << true;
        QTest::newRow("18.0.0") << "18.0.0" << 1179648 << false << false << false << true;
        // The one row in which the legacy checksum header is no longer needed.
        QTest::newRow("32.0.0") << "32.0.0" << 2097152 << false << true << true << false;
    }

    void testServerVersion()
    {
        QFETCH(QString, version);
        QFETCH(int, expected);
        AccountPtr account = Account::create();
        QSignalSpy changed(account.data(), &Account::serverVersionChanged);
        account->setServerVersion(version);
        // Setting an empty version on a new account changes nothing and must stay silent.
        QCOMPARE(changed.count(), version.isEmpty() ? 0 : 1);
        QCOMPARE(account->serverVersionInt(), expected);
        QTEST(account->serverVersionUnsupported(), "unsupported");
        QTEST(account->serverHasMountRootProperty(), "mountRoot");
        QTEST(account->secureFileDropSupported(), "secureFileDrop");
        QTEST(account->bulkUploadNeedsLegacyChecksumHeader(), "legacyChecksum");
        // Needs no column of its own, as it follows from the expected number: from 24.0.0 on,
        // which is 1572864. An unknown version counts as 0 and gives false.
        QCOMPARE(account->isUsernamePrefillSupported(), expected >= Account::makeServerVersion(24, 0, 0));
    }

    void testNames_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("davUser");
        QTest::addColumn<QString>("credentialsUser");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("userIdAtHost");
        // A port other than 80 or 443 is part of the name, since two servers may share one host.
        QTest::newRow("port 8443") << QUrl("https://cloud.example.com:8443") << "alice"
                                   << ""
                                   << "alice@cloud.example.com:8443"
                                   << "alice@cloud.example.com:8443";
        // The usual web ports are left out, even when the URL spells them out.
        QTest::newRow("port 443") << QUrl("https://cloud.example.com:443") << "alice"
                                  << ""
                                  << "alice@cloud.example.com"
                                  << "alice@cloud.example.com";
        QTest::newRow("port 80") << QUrl("http://cloud.example.com:80") << "alice"
                                 << ""
                                 << "alice@cloud.example.com"
                                 << "alice@cloud.example.com";
        // The display name takes the login from the credentials, but the user id at host uses the
        // DAV user alone. With none set, nothing stands before the "@".
        QTest::newRow("credentials user first") << QUrl("https://cloud.example.com") << ""
                                                << "login"
                                                << "login@cloud.example.com"
                                                << "@cloud.example.com";
    }

    void testNames()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, davUser);
        QFETCH(QString, credentialsUser);
        AccountPtr account = Account::create();
        account->setUrl(url);
        account->setDavUser(davUser);
        // Rows without a login name run with no credentials object at all, which the name
        // functions must cope with.
        if (!credentialsUser.isEmpty()) {
            auto creds = new DummyCredentials;
            creds->_user = credentialsUser;
            account->setCredentials(creds);
        }
        QTEST(account->displayName(), "displayName");
        QTEST(account->userIdAtHostWithPort(), "userIdAtHost");
    }

    void testDavPaths_data()
    {
        QTest::addColumn<QString>("davUser");
        QTest::addColumn<QString>("credentialsUser");
        QTest::addColumn<QString>("davPathRoot");
        QTest::addColumn<QString>("davUrl");
        // The path root has no trailing slash, while the URL ends in one.
        QTest::newRow("plain") << "alice"
                               << ""
                               << "/remote.php/dav/files/alice"
                               << "https://cloud.example.com/sub/remote.php/dav/files/alice/";
        // Without a DAV user, the login name of the credentials takes its place.
        QTest::newRow("credentials user") << ""
                                          << "bob"
                                          << "/remote.php/dav/files/bob"
                                          << "https://cloud.example.com/sub/remote.php/dav/files/bob/";
        // With no user at all, the root already ends in a slash and the path adds another, hence
        // the two at the end of the URL.
        QTest::newRow("nobody") << ""
                                << ""
                                << "/remote.php/dav/files/"
                                << "https://cloud.example.com/sub/remote.php/dav/files//";
        // Callers find this path in the decoded paths of the server's answers.
        QTest::newRow("e-mail address as user id")
            << "alice@example.org"
            << ""
            << "/remote.php/dav/files/alice@example.org"
            << "https://cloud.example.com/sub/remote.php/dav/files/alice@example.org/";
        // The slash, "?", "#" and "%" are escaped in the path root already, so "../" can't climb
        // to another folder and nothing starts a query. The space is escaped only in the URL.
        // There the escapes must not be escaped again: "%2F" stays as it is and does not become
        // "%252F".
        QTest::newRow("slash and query stay one segment")
            << "a b/../c?#%"
            << ""
            << "/remote.php/dav/files/a b%2F..%2Fc%3F%23%25"
            << "https://cloud.example.com/sub/remote.php/dav/files/a%20b%2F..%2Fc%3F%23%25/";
    }

    void testDavPaths()
    {
        QFETCH(QString, davUser);
        QFETCH(QString, credentialsUser);
        AccountPtr account = Account::create();
        // The base path "/sub" must survive in the DAV URL, while the query must be dropped.
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com/sub?x=1")));
        account->setDavUser(davUser);
        if (!credentialsUser.isEmpty()) {
            auto creds = new DummyCredentials;
            creds->_user = credentialsUser;
            account->setCredentials(creds);
        }
        QTEST(account->davPathRoot(), "davPathRoot");
        QCOMPARE(account->davPath(), account->davPathRoot() + "/");
        // Compared fully encoded, because a prettier form could hide a wrong or missing escape.
        QTEST(account->davUrl().toString(QUrl::FullyEncoded), "davUrl");
    }

    void testDavUserAndDisplayNameSignals()
    {
        AccountPtr account = Account::create();
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QSignalSpy pretty(account.data(), &Account::prettyNameChanged);
        account->setDavUser(QStringLiteral("alice"));
        // Setting the same user again must neither ask for another save nor announce a new name.
        account->setDavUser(QStringLiteral("alice"));
        QCOMPARE(saved.count(), 1);
        QCOMPARE(pretty.count(), 1);
        QCOMPARE(account->prettyName(), QStringLiteral("alice"));
        account->setDavDisplayName(QStringLiteral("Alice A."));
        account->setDavDisplayName(QStringLiteral("Alice A."));
        // The two display name calls bring the count from 1 to 3, while the repeated user above
        // added nothing.
        QCOMPARE(pretty.count(), 3);
        // A display name takes precedence over the user id that was shown before.
        QCOMPARE(account->prettyName(), QStringLiteral("Alice A."));
    }

    void testCredentialSettings()
    {
        AccountPtr account = Account::create();
        QVERIFY(!account->credentialSetting(QStringLiteral("user")).isValid());
        // Without credentials there is no type to build the stored key from: the write is dropped
        // and a read gives an invalid value.
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("ignored"));
        QVERIFY(TLN::Test::AccountSettingsAccess::settingsMap(account).isEmpty());

        // Places a value under the bare key, without the type prefix, to show that reading falls
        // back to it.
        TLN::Test::AccountSettingsAccess::setSettingsMap(
            account, { { QStringLiteral("user"), QStringLiteral("bare") } });
        account->setCredentials(new Test::BasicTestCredentials(QStringLiteral("u"), QStringLiteral("p")));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("bare"));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("prefixed"));
        // A write uses the credential type as prefix: "http" and "user" give "http_user". Reading
        // then returns this value and no longer the bare one.
        QCOMPARE(TLN::Test::AccountSettingsAccess::settingsMap(account).value(QStringLiteral("http_user")).toString(),
            QStringLiteral("prefixed"));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("prefixed"));
    }

    void testSettingTheSameCredentialsAgainKeepsThem()
    {
        AccountPtr account = Account::create();
        auto creds = new Test::BasicTestCredentials(QStringLiteral("u"), QStringLiteral("p"));
        account->setCredentials(creds);
        // The account is given the object it already holds. If it released the old credentials
        // before taking the new ones, it would be left with a dangling pointer, which the reads
        // below would touch.
        account->setCredentials(creds);
        QCOMPARE(account->credentials(), creds);
        QCOMPARE(account->credentials()->user(), QStringLiteral("u"));
        QVERIFY(account->networkAccessManager());
    }

    void testKeychainKey_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("accountId");
        QTest::addColumn<QString>("expected");
        // The application name starts each key, so the expected text is built at run time.
        const QString app = QCoreApplication::applicationName();
        // The key joins user, URL and account id with colons, and the URL gets a slash at its end
        // if it has none.
        QTest::newRow("with id") << "https://cloud.example.com"
                                 << "alice"
                                 << "0" << app + "_alice:https://cloud.example.com/:0";
        // A slash that is already there is not doubled, and an empty id leaves out the last colon
        // as well.
        QTest::newRow("slash kept single") << "https://cloud.example.com/"
                                           << "alice"
                                           << "" << app + "_alice:https://cloud.example.com/";
        // Both parts are empty here, yet only the warning about the URL is expected: the URL is
        // checked first.
        QTest::newRow("no url") << ""
                                << ""
                                << "0"
                                << "";
        QTest::newRow("no user") << "https://cloud.example.com"
                                 << ""
                                 << "0"
                                 << "";
    }

    void testKeychainKey()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, accountId);
        // An announced message that does not arrive fails the test, so each row announces just the
        // one it causes. Rows with both a URL and a user announce none.
        if (url.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, "Empty url in keyChain, error!");
        else if (user.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, "Error: User is empty!");
        QTEST(AbstractCredentials::keychainKey(url, user, accountId), "expected");
    }

    void testDummyCredentials()
    {
        DummyCredentials creds;
        QSignalSpy fetched(&creds, &AbstractCredentials::fetched);
        // The signal is counted without running an event loop, so it has to be sent within the
        // call.
        creds.fetchFromKeychain();
        QCOMPARE(fetched.count(), 1);
        QVERIFY(creds.wasFetched());
        QVERIFY(creds.ready());
        // A null reply is allowed here, as these credentials give their answer without one.
        QVERIFY(creds.stillValid(nullptr));
        QCOMPARE(creds.authType(), QStringLiteral("dummy"));
        // The test owns the new manager and deletes it at the end of the scope, before the
        // credentials that made it.
        std::unique_ptr<QNetworkAccessManager> nam(creds.createQNAM());
        QVERIFY(qobject_cast<AccessManager *>(nam.get()));
        QVERIFY(qobject_cast<CookieJar *>(nam->cookieJar()));
    }

    void testProxySetters()
    {
        AccountPtr account = Account::create();
        account->setCredentials(new DummyCredentials);
        // The same pointer is used throughout, so changes must reach the existing manager and not
        // just one created later.
        QNetworkAccessManager *nam = account->networkAccessManager();

        QSignalSpy port(account.data(), &Account::proxyPortChanged);
        QSignalSpy mode(account.data(), &Account::networkProxySettingChanged);

        // Global mode: values are stored, the manager is untouched.
        account->setProxyPort(3128);
        // Repeating the value must not signal again.
        account->setProxyPort(3128);
        QCOMPARE(port.count(), 1);
        QCOMPARE(nam->proxy().port(), quint16(0));

        // Switching to the account's own proxy hands all the values to the manager at once, with a
        // single signal for the mode.
        account->setProxySettings(Account::AccountNetworkProxySetting::AccountSpecificProxy, QNetworkProxy::HttpProxy,
            QStringLiteral("proxy.example.com"), 8080, true, QStringLiteral("pu"), QStringLiteral("pp"));
        QCOMPARE(mode.count(), 1);
        QCOMPARE(nam->proxy().type(), QNetworkProxy::HttpProxy);
        QCOMPARE(nam->proxy().hostName(), QStringLiteral("proxy.example.com"));
        QCOMPARE(nam->proxy().port(), quint16(8080));
        QCOMPARE(nam->proxy().user(), QStringLiteral("pu"));
        QVERIFY(account->proxyNeedsAuth());

        // In this mode a single setter reaches the manager too, and leaves the other proxy values
        // as they were.
        account->setProxyPort(9090);
        QCOMPARE(nam->proxy().port(), quint16(9090));
        QCOMPARE(nam->proxy().hostName(), QStringLiteral("proxy.example.com"));

        // Back to the application proxy; a second switch changes nothing.
        account->setProxySettings(Account::AccountNetworkProxySetting::GlobalProxy, QNetworkProxy::Socks5Proxy,
            QStringLiteral("ignored"), 1, false, QString(), QString());
        QCOMPARE(mode.count(), 2);
        QCOMPARE(nam->proxy(), QNetworkProxy::applicationProxy());
        QCOMPARE(account->proxyHostName(), QNetworkProxy::applicationProxy().hostName());
        const int before = mode.count();
        account->setNetworkProxySetting(Account::AccountNetworkProxySetting::GlobalProxy);
        QCOMPARE(mode.count(), before);
    }

    void testTransferLimits()
    {
        AccountPtr account = Account::create();
        QSignalSpy up(account.data(), &Account::uploadLimitChanged);
        QSignalSpy mode(account.data(), &Account::downloadLimitSettingChanged);
        QCOMPARE(account->uploadLimitSetting(), Account::AccountNetworkTransferLimitSetting::GlobalLimit);
        // The limit is stored and announced even though the upload setting is still the global
        // one. Repeating a limit or a setting stays silent.
        account->setUploadLimit(10);
        account->setUploadLimit(10);
        account->setDownloadLimitSetting(Account::AccountNetworkTransferLimitSetting::ManualLimit);
        account->setDownloadLimitSetting(Account::AccountNetworkTransferLimitSetting::ManualLimit);
        QCOMPARE(up.count(), 1);
        QCOMPARE(mode.count(), 1);
    }

    void testSslConfigurationIsNotStored()
    {
        AccountPtr account = Account::create();
        const QSslConfiguration first = account->getOrCreateSslConfig();
        account->getOrCreateSslConfig();
        // The configuration is built for the caller and not kept, so the stored one is still null
        // after two calls.
        QVERIFY(account->sslConfiguration().isNull());
        // Both options switch something off, so false means that session tickets and session
        // persistence are in use and a later connection can resume a TLS session.
        QVERIFY(!first.testSslOption(QSsl::SslOptionDisableSessionTickets));
        QVERIFY(!first.testSslOption(QSsl::SslOptionDisableSessionPersistence));
    }

    void testSetCapabilities()
    {
        AccountPtr account = Account::create();
        // Taken before any capabilities arrive, to check at the end that an account without
        // theming has a usable colour too.
        const QColor defaultColor = account->serverColor();
        QSignalSpy changed(account.data(), &Account::capabilitiesChanged);
        account->setCapabilities(
            { { QStringLiteral("theming"), QVariantMap { { QStringLiteral("color"), QStringLiteral("#102030") } } },
                { QStringLiteral("support"), QVariantMap { { QStringLiteral("hasValidSubscription"), true } } } });
        QCOMPARE(changed.count(), 1);
        QCOMPARE(account->serverColor(), QColor(QStringLiteral("#102030")));
        QCOMPARE(account->headerTextColor(), QColor(Qt::white)); // an absent colour keeps the old one
        QCOMPARE(account->accentColor(), QColor(QStringLiteral("#102030"))); // dark: unchanged
        QVERIFY(account->serverHasValidSubscription());
        // The subscription flag is also written to the configuration file, where it outlives this
        // account.
        QVERIFY(ConfigFile().serverHasValidSubscription());

        // Theming is absent this time, so the colours must stay as they are.
        account->setCapabilities(
            { { QStringLiteral("support"), QVariantMap { { QStringLiteral("hasValidSubscription"), false } } } });
        QVERIFY(!account->serverHasValidSubscription());
        // Losing the subscription changes the account but not the configuration file, which still
        // says true. Code reading the two can get different answers.
        QVERIFY(ConfigFile().serverHasValidSubscription());
        QCOMPARE(account->serverColor(), QColor(QStringLiteral("#102030")));
        QVERIFY(defaultColor.isValid());

        // A name no colour answers to is skipped: the last colours stay, never an invalid one.
        account->setCapabilities({ { QStringLiteral("theming"),
            QVariantMap { { QStringLiteral("color"), QStringLiteral("no-such-colour") },
                { QStringLiteral("color-text"), QStringLiteral("#12") } } } });
        QCOMPARE(account->serverColor(), QColor(QStringLiteral("#102030")));
        QCOMPARE(account->headerTextColor(), QColor(Qt::white));
        // The header follows the server colour, so it too keeps the last valid one.
        QCOMPARE(account->headerColor(), account->serverColor());
    }

    void testServerColourNames_data()
    {
        QTest::addColumn<QString>("name");
        // Every name known to the installed Qt gets a row.
        for (const QString &name : QColor::colorNames())
            QTest::newRow(qPrintable(name)) << name;
        // Covers hex forms of many lengths, of which Qt takes 3, 6, 8, 9 and 12 digits, as well as
        // names with odd case, inner or outer blanks, and other stray characters. The rows hold no
        // expected result, because the test asks Qt itself.
        for (const char *name : { "#12", "#123", "#1234", "#12345", "#123456", "#1234567", "#12345678", "#123456789",
                 "#1234567890", "#123456789012", "#1234567890123", "#ggg", "#FfFfFf", " #123", "#123 ", "#12 3", "DARK blue",
                 " red\t", "r e d", "Transparent", "", "no-such-colour", "red;", "r\u00e9d" })
            QTest::newRow(name) << QString::fromUtf8(name);
    }
    void testServerColourNames()
    {
        // The account takes exactly the names the windows can turn into a colour.
        QFETCH(QString, name);
        AccountPtr account = Account::create();
        // Two known, different colours are set first. A refused name then shows by leaving them,
        // and a mix-up of the two keys would show as well.
        account->setCapabilities({ { QStringLiteral("theming"),
            QVariantMap { { QStringLiteral("color"), QStringLiteral("#010203") },
                { QStringLiteral("color-text"), QStringLiteral("#040506") } } } });
        account->setCapabilities({ { QStringLiteral("theming"),
            QVariantMap { { QStringLiteral("color"), name }, { QStringLiteral("color-text"), name } } } });
        // An empty or unknown name is expected to leave the first colour, since applying it would
        // give an invalid one.
        const QColor expected = QColor::isValidColorName(name) ? QColor(name) : QColor(QStringLiteral("#010203"));
        QCOMPARE(account->serverColor(), expected);
        QCOMPARE(account->headerTextColor(),
            QColor::isValidColorName(name) ? QColor(name) : QColor(QStringLiteral("#040506")));
    }

    void testFetchDirectEditors()
    {
        TestServer::CorvathTestServer server;
        const QUrl base = server.start();
        QVERIFY(base.isValid());
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        TestServer::Fault fault;
        // Applies to request paths that end in "directEditing".
        fault.pathPattern = QStringLiteral("directEditing$");
        fault.status = 200;
        // The second editor has an empty id and claims text/plain as a main type, so it would be
        // found below if it were not dropped.
        fault.body = R"({"ocs":{"meta":{"statuscode":200},"data":{"editors":{
            "text":{"id":"text","name":"Text","mimetypes":["text/markdown"],"optionalMimetypes":["text/plain"]},
            "broken":{"id":"","name":"No id","mimetypes":["text/plain"]}}}}})";
        fault.headers = { { "Content-Type", "application/json" } };
        // Must be in place before the fetch, or the server would give its own answer.
        server.injectFault(fault);

        AccountPtr account = Test::makeAccount(base, QStringLiteral("alice"), QStringLiteral("secret"));
        account->setCapabilities({ { QStringLiteral("files"), QVariantMap() } });
        // An empty URL must send no request; the log size checked below would otherwise be 2.
        account->fetchDirectEditors(QUrl(), QStringLiteral("etag")); // nothing to fetch
        account->fetchDirectEditors(
            base.resolved(QUrl("/ocs/v2.php/apps/files/api/v1/directEditing")), QStringLiteral("etag"));

        const QMimeDatabase db;
        // The answer arrives through the event loop, so this keeps it running until the editor
        // shows up or the time limit passes.
        QTRY_VERIFY(
            account->capabilities().getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/markdown"))));
        auto caps = account->capabilities();
        QCOMPARE(caps.getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/markdown")))->id(),
            QStringLiteral("text"));
        // "text" lists text/plain only as optional, so a null result here proves that the editor
        // without an id was left out.
        QCOMPARE(caps.getDirectEditorForMimetype(db.mimeTypeForName(QStringLiteral("text/plain"))), nullptr);
        QVERIFY(caps.getDirectEditorForOptionalMimetype(db.mimeTypeForName(QStringLiteral("text/plain"))));
        QCOMPARE(server.requestLog().size(), 1);
        // The format parameter was not in the URL passed in; the fetch adds it.
        QCOMPARE(server.requestLog().first().query, QByteArray("format=json"));
        // Let the server stop without waiting for the idle connection.
        account->clearQNAMCache();
        account.reset();
        // Objects marked for later deletion would otherwise wait for the event loop. Deleting them
        // now closes their connections while the server still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void testCookieJarPath()
    {
        AccountPtr account = Account::create();
        account->setProperty("id", QStringLiteral("0"));
        // Only the end is compared, since the folder depends on the environment. The id becomes
        // part of the file name, which keeps the cookies of different accounts apart: "0" gives
        // "cookies0.db".
        QVERIFY(account->cookieJarPath().endsWith(QLatin1String("/cookies0.db")));
    }
};

TLN_TEST_MAIN(TestAccount)
#include "tst_account.moc"
