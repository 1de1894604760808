// The server side of account checks: terms of service, navigation apps, avatars and https that
// requires a client certificate.

#include "corvathtestserver.h"
#include "testenvironment.h"
#include "testhttpclient.h"
#include "tlsidentity.h"

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslKey>
#include <QTest>

using namespace TLN::TestServer;

// The terms, navigation and avatar tests share the member server. The certificate test starts one
// of its own, because the TLS settings are given at start.
class TestServerAccounts : public QObject
{
    Q_OBJECT

private:
    CorvathTestServer _server;
    HttpClient _client;

    // Unwraps the "ocs" and "data" levels of an OCS reply. If a level is missing or the data is
    // not an object, the result is empty and a flag such as hasSigned reads as false.
    QJsonObject ocsData(const Answer &answer) const
    {
        return QJsonDocument::fromJson(answer.body)[QStringLiteral("ocs")][QStringLiteral("data")].toObject();
    }

private Q_SLOTS:
    void initTestCase()
    {
        _client.base = _server.start();
        QVERIFY2(_client.base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
    }

    void termsOfService()
    {
        const QString terms = QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms?format=json");
        // A new account counts as having signed, so tests that do not care about the terms need no
        // preparation.
        QCOMPARE(ocsData(_client.send("GET", terms))[QStringLiteral("hasSigned")].toBool(), true);
        QCOMPARE(_client.send("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/")).status, 207);

        _server.setTermsSigned(QStringLiteral("alice"), false);
        QCOMPARE(ocsData(_client.send("GET", terms))[QStringLiteral("hasSigned")].toBool(), false);
        const Answer blocked = _client.send("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(blocked.status, 403);
        // The exception's name sets this 403 apart from a refusal for another reason. Each doubled
        // backslash stands for one in the body.
        QVERIFY(blocked.body.contains("PLA\\TermsOfService\\TermsNotSignedException"));
        // OCS requests other than DAV still work, so that a client can read and sign the terms.
        QCOMPARE(_client.send("GET", QStringLiteral("/ocs/v1.php/cloud/user?format=json")).status, 200);

        QCOMPARE(
            _client.send("POST", QStringLiteral("/ocs/v2.php/apps/terms_of_service/sign?format=json")).status, 200);
        // Signing over the API lifts the block at once, and the shared account is left usable for
        // the tests that follow.
        QCOMPARE(_client.send("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/")).status, 207);
    }

    // The ETag stands for the content of the list: the same list answers 304 to its tag, and a
    // changed one answers 200 with a new tag.
    void navigationApps()
    {
        const QString path = QStringLiteral("/ocs/v2.php/core/navigation/apps?absolute=true&format=json");
        QJsonObject app;
        app.insert(QStringLiteral("id"), QStringLiteral("activity"));
        app.insert(QStringLiteral("name"), QStringLiteral("Activity"));
        app.insert(QStringLiteral("href"), QString(_client.base.toString() + QStringLiteral("/apps/activity/")));
        app.insert(QStringLiteral("icon"), QString(_client.base.toString() + QStringLiteral("/activity.svg")));
        const QJsonArray apps { app };
        _server.setNavigationApps(apps);

        const Answer first = _client.send("GET", path);
        QCOMPARE(first.status, 200);
        QCOMPARE(QJsonDocument::fromJson(first.body)[QStringLiteral("ocs")][QStringLiteral("data")].toArray(), apps);
        const QByteArray etag = first.header("ETag");
        QVERIFY(!etag.isEmpty());

        // A 304 carries no body, so the client has to keep its own copy, and the repeated tag
        // confirms which one.
        const Answer same = _client.send("GET", path, {}, { { "If-None-Match", etag } });
        QCOMPARE(same.status, 304);
        QVERIFY(same.body.isEmpty());
        QCOMPARE(same.header("ETag"), etag);

        // An empty list is a change like any other, so the old tag no longer matches and a full
        // answer comes back.
        _server.setNavigationApps({});
        const Answer changed = _client.send("GET", path, {}, { { "If-None-Match", etag } });
        QCOMPARE(changed.status, 200);
        QVERIFY(changed.header("ETag") != etag);

        // Links from the server's root, as a seed gives them, come back whole when asked for so.
        _server.setNavigationApps({ QJsonObject { { QStringLiteral("id"), QStringLiteral("files") },
            { QStringLiteral("href"), QStringLiteral("/apps/files/") }, { QStringLiteral("icon"), QStringLiteral("/files.svg") } } });
        // The data is an array here. ocsData takes objects only and would return an empty one, so
        // the first entry is picked by hand.
        const QJsonObject whole = QJsonDocument::fromJson(_client.send("GET", path).body)[QStringLiteral("ocs")][QStringLiteral("data")][0].toObject();
        QCOMPARE(whole.value(QStringLiteral("href")).toString(), _client.base.toString() + QStringLiteral("/apps/files/"));
        QCOMPARE(whole.value(QStringLiteral("icon")).toString(), _client.base.toString() + QStringLiteral("/files.svg"));
    }

    // The first two rows reach the same picture by different paths, both with the size of 128
    // pixels in the path.
    void avatar_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("dav") << "/remote.php/dav/avatars/alice/128.png" << 200;
        QTest::newRow("index") << "/index.php/avatar/alice/128" << 200;
        QTest::newRow("unknown user") << "/remote.php/dav/avatars/nobody/128.png" << 404;
    }

    void avatar()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        const Answer answer = _client.send("GET", path);
        QCOMPARE(answer.status, status);
        // The error reply holds no picture to look at.
        if (status != 200)
            return;
        const QImage image = QImage::fromData(answer.body, "PNG");
        // Data that is not a PNG gives a null image of size 0 x 0, so this check fails before a
        // pixel is read.
        QCOMPARE(image.size(), QSize(128, 128));
        // A point near the corner is compared with the colour that avatarRgb computes from the
        // user name. PNG loses nothing, so the values must match exactly.
        QCOMPARE(image.pixel(5, 5), QRgb(avatarRgb(QStringLiteral("alice"))));
    }

    void httpsRequiresClientCertificate()
    {
        const TlsIdentity serverIdentity = makeSelfSignedIdentity();
        const TlsIdentity authority = makeCertificateAuthority();
        const TlsIdentity client = makeClientIdentity(authority, QStringLiteral("alice"));
        // The stranger bears the same name, alice, but comes from another authority, so the issuer
        // is the only thing the server can refuse it for.
        const TlsIdentity stranger
            = makeClientIdentity(makeCertificateAuthority(QStringLiteral("Other CA")), QStringLiteral("alice"));
        QVERIFY(serverIdentity.isValid() && authority.isValid() && client.isValid() && stranger.isValid());

        CorvathTestServer server;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = serverIdentity.certificatePem;
        options.tlsKeyPem = serverIdentity.keyPem;
        // The authority's certificate decides which clients are let in; the two PEMs above are
        // what the server shows of itself.
        options.tlsClientCaPem = authority.certificatePem;
        const QUrl base = server.start(options);
        QVERIFY2(base.isValid(), qPrintable(server.errorString()));

        // Each call has a network manager of its own. A shared one could reuse the connection
        // opened with the accepted certificate, and the calls meant to fail would succeed.
        const auto fetch = [&](const TlsIdentity *identity) {
            QNetworkAccessManager nam;
            QNetworkRequest request(QUrl(base.toString() + QStringLiteral("/status.php")));
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            // The server's certificate is self-signed, so it has to be its own authority. Without
            // this line the fetch would fail on the server's identity, and the two refusals below
            // would pass for the wrong reason.
            ssl.setCaCertificates(QSslCertificate::fromData(serverIdentity.certificatePem));
            if (identity) {
                ssl.setLocalCertificate(QSslCertificate(identity->certificatePem));
                ssl.setPrivateKey(QSslKey(identity->keyPem, QSsl::Rsa));
            }
            request.setSslConfiguration(ssl);
            QNetworkReply *reply = nam.get(request);
            QEventLoop loop;
            connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            reply->deleteLater();
            return reply->error();
        };
        // The good certificate goes first: it shows that the connection works, so that the
        // failures below come down to the client's certificate.
        QCOMPARE(fetch(&client), QNetworkReply::NoError);
        // With TLS 1.3 the server refuses the certificate after the client has finished its part
        // of the handshake, so the client sees the connection closed rather than a TLS error.
        QVERIFY(fetch(nullptr) != QNetworkReply::NoError);
        QVERIFY(fetch(&stranger) != QNetworkReply::NoError);
    }
};

TLN_TEST_GUI_MAIN(TestServerAccounts)
#include "tst_testserveraccounts.moc"
