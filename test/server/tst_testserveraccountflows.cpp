/*
 * Checks a test server from the client's side: the tests send HTTP requests and compare the
 * replies with the records the server object keeps. initTestCase starts the server, points the
 * shared client at it and creates the account alice, so it has to succeed first. The login tests
 * follow a password from the grant to a PROPFIND that must accept it; the wipe test sets two app
 * passwords of one account against each other. The proxy test puts a second local server between a
 * network manager and the first.
 */
#include "testenvironment.h"
#include "authproxy.h"
#include "corvathtestserver.h"
#include "testhttpclient.h"

#include <QAuthenticator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QTest>

using namespace TLN::TestServer;

/// The server side of a device's browser login and wipe order, the update feed, and the
/// authenticating loopback proxy.
class TestServerAccountFlows : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    HttpClient _client;

    Answer postAnonymous(const QString &pathOrUrl, const QByteArray &form)
    {
        const QString path = pathOrUrl.startsWith(QLatin1String("http")) ? QUrl(pathOrUrl).path() : pathOrUrl;
        return _client.send("POST", path, form, { { "Content-Type", "application/x-www-form-urlencoded" } }, {});
    }
    // A body that is not a JSON object gives an empty object, so a failed reply shows up as
    // missing values in the checks that follow.
    static QJsonObject json(const Answer &answer) { return QJsonDocument::fromJson(answer.body).object(); }

private Q_SLOTS:
    void initTestCase()
    {
        _client.base = _server.start();
        // An invalid base means that the server did not start. Qt Test runs none of the tests once
        // initTestCase has failed, so the server's own error text is reported here.
        QVERIFY2(_client.base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
    }

    void loginFlowHandsOutAnAppPasswordOnceGranted_data()
    {
        QTest::addColumn<bool>("byForm");
        QTest::newRow("granted through the API") << false;
        QTest::newRow("granted on the login page") << true;
    }

    // The token and the login address play separate parts: the device polls with the token, while
    // the address is what a browser opens. Polling answers 404 before the grant, 200 once, and 404
    // again afterwards.
    void loginFlowHandsOutAnAppPasswordOnceGranted()
    {
        QFETCH(bool, byForm);
        const QJsonObject start = json(postAnonymous(QStringLiteral("/index.php/login/v2"), {}));
        const QString token = start.value("poll").toObject().value("token").toString();
        const QString endpoint = start.value("poll").toObject().value("endpoint").toString();
        const QString login = start.value("login").toString();
        QVERIFY(!token.isEmpty());
        // postAnonymous drops the host of a full URL, so an endpoint on a wrong host would go
        // unnoticed without this check.
        QVERIFY(endpoint.startsWith(_client.base.toString()));
        QVERIFY(_server.openLoginFlows().contains(QUrl(login).path()));

        QCOMPARE(postAnonymous(endpoint, "token=" + token.toLatin1()).status, 404);
        if (byForm) {
            // The wrong and the right password both answer 200, so the status does not tell them
            // apart. The poll in between does: it stays at 404.
            QCOMPARE(postAnonymous(login, "user=alice&password=wrong").status, 200);
            QCOMPARE(postAnonymous(endpoint, "token=" + token.toLatin1()).status, 404);
            QCOMPARE(postAnonymous(login, "user=alice&password=secret").status, 200);
        } else {
            // A grant for an unknown account must fail and leave the flow open, or the next grant
            // would have nothing to act on.
            QVERIFY(!_server.grantLoginFlow(login, QStringLiteral("nobody")));
            QVERIFY(_server.grantLoginFlow(login, QStringLiteral("alice")));
        }

        const Answer granted = postAnonymous(endpoint, "token=" + token.toLatin1());
        QCOMPARE(granted.status, 200);
        const QJsonObject reply = json(granted);
        QCOMPARE(reply.value("server").toString(), _client.base.toString());
        QCOMPARE(reply.value("loginName").toString(), QStringLiteral("alice"));
        const QString appPassword = reply.value("appPassword").toString();
        QVERIFY(!appPassword.isEmpty());
        // The new app password logs in; the login is over.
        QCOMPARE(
            _client.send("PROPFIND", "/remote.php/dav/files/alice/", {}, { { "Depth", "0" } }, "alice", appPassword)
                .status,
            207);
        QCOMPARE(postAnonymous(endpoint, "token=" + token.toLatin1()).status, 404);
    }

    // Nothing is polled in this variant: the right password is answered with a redirect whose
    // address carries the server, the user and a new app password to the client's own scheme.
    void webLoginEndsOnTheClientScheme()
    {
        const Answer page = _client.send("GET", QStringLiteral("/index.php/login/flow"), {}, {}, {});
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("name=\"password\""));
        QCOMPARE(postAnonymous(QStringLiteral("/index.php/login/flow"), "user=alice&password=wrong").status, 200);

        // The test needs the 303 itself, and a network manager could not follow it to the cv
        // scheme anyway. The policy is put back before the checks, since a failing QCOMPARE
        // returns at once and would leave the shared client changed.
        _client.nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        const Answer done = postAnonymous(QStringLiteral("/index.php/login/flow"), "user=alice&password=secret");
        _client.nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        QCOMPARE(done.status, 303);
        const QUrl target(QString::fromUtf8(done.header("Location")));
        QCOMPARE(target.scheme(), QStringLiteral("cv"));
        QCOMPARE(target.host(), QStringLiteral("login"));
        const QStringList parts = target.path(QUrl::FullyDecoded).mid(1).split(QLatin1Char('&'));
        QCOMPARE(parts.value(0), QStringLiteral("server:") + _client.base.toString());
        QCOMPARE(parts.value(1), QStringLiteral("user:alice"));
        // Nine is the length of "password:", so "password:abc" gives "abc". The prefix itself is
        // checked on the next line.
        const QString appPassword = parts.value(2).mid(9);
        QVERIFY(parts.value(2).startsWith(QLatin1String("password:")) && !appPassword.isEmpty());
        QCOMPARE(
            _client.send("PROPFIND", "/remote.php/dav/files/alice/", {}, { { "Depth", "0" } }, "alice", appPassword).status,
            207);
    }

    // Both app passwords belong to alice; device-2 is the control that must stay untouched. The
    // check for device-1 is true only from the order until the device reports success.
    void wipeOrderIsAnsweredForItsTokenOnly()
    {
        _server.addAppPassword(QStringLiteral("alice"), QStringLiteral("device-1"));
        _server.addAppPassword(QStringLiteral("alice"), QStringLiteral("device-2"));
        _server.requestWipe(QStringLiteral("alice"), QStringLiteral("device-1"));

        QCOMPARE(_client.send("PROPFIND", "/remote.php/dav/files/alice/", {}, { { "Depth", "0" } }, "alice", "device-1")
                     .status,
            401);
        QCOMPARE(json(postAnonymous("/index.php/core/wipe/check", "token=device-1")).value("wipe"), QJsonValue(true));
        QCOMPARE(json(postAnonymous("/index.php/core/wipe/check", "token=device-2")).value("wipe"), QJsonValue(false));
        // Reporting success without an order is refused and leaves no trace, which is why the
        // notices below list device-1 alone.
        QCOMPARE(postAnonymous("/index.php/core/wipe/success", "token=device-2").status, 404);
        QCOMPARE(postAnonymous("/index.php/core/wipe/success", "token=device-1").status, 200);
        QCOMPARE(_server.wipeNotices(), QStringList { QStringLiteral("device-1") });
        QCOMPARE(json(postAnonymous("/index.php/core/wipe/check", "token=device-1")).value("wipe"), QJsonValue(false));
    }

    void updateFeedServesTheOfferAndTheInstaller()
    {
        _server.setUpdateOffer("<pellionclient><version>9.0.0.0</version></pellionclient>");
        _server.setInstaller(QStringLiteral("setup.msi"), QByteArray(3000, 'x'));
        _server.clearRequestLog();
        const Answer offer = _client.send("GET", "/updates?version=1&msi=true", {}, {}, {});
        QCOMPARE(offer.status, 200);
        QVERIFY(offer.body.contains("<version>9.0.0.0</version>"));
        QCOMPARE(_server.requestLog().last().query, QByteArray("version=1&msi=true"));

        const Answer installer = _client.send("GET", "/updates/setup.msi", {}, {}, {});
        QCOMPARE(installer.status, 200);
        QCOMPARE(installer.header("Content-Length"), QByteArray("3000"));
        QCOMPARE(installer.body.size(), 3000);
        QCOMPARE(_client.send("GET", "/updates/other.msi", {}, {}, {}).status, 404);

        // The third argument, false, makes the server send the installer without a Content-Length.
        // The body still has to arrive whole.
        _server.setInstaller(QStringLiteral("chunked.msi"), QByteArray(3000, 'c'), false);
        const Answer chunked = _client.send("GET", "/updates/chunked.msi", {}, {}, {});
        QCOMPARE(chunked.body.size(), 3000);
        QVERIFY(chunked.header("Content-Length").isEmpty());
    }

    // Qt first sends the request without credentials, is refused, asks through the signal and
    // repeats it. One successful get therefore means one question, one forwarded request and at
    // least one refusal.
    void proxyDemandsItsCredentials()
    {
        AuthProxy proxy(QStringLiteral("proxyuser"), QStringLiteral("proxypass"));
        const quint16 port = proxy.start();
        QVERIFY(port != 0);

        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
        int asked = 0;
        QString offeredUser = QStringLiteral("proxyuser");
        connect(&nam, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            [&](const QNetworkProxy &, QAuthenticator *auth) {
                // Leaving the authenticator unchanged is how a slot declines, and Qt then ends the
                // request with an error.
                if (++asked > 1)
                    return; // a second question in a row: give up
                auth->setUser(offeredUser);
                auth->setPassword(QStringLiteral("proxypass"));
            });
        // Waits in a local event loop until the reply has finished. A reply without an HTTP status
        // gives 0 here, which cannot pass for 200.
        const auto get = [&] {
            QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(_client.base.toString() + "/status.php")));
            QEventLoop loop;
            connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            reply->deleteLater();
            return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        };
        QCOMPARE(get(), 200);
        QCOMPARE(asked, 1);
        QCOMPARE(proxy.forwarded(), 1);
        QVERIFY(proxy.refused() >= 1);

        // A network manager remembers proxy credentials that worked, so the wrong password needs a
        // manager of its own.
        QNetworkAccessManager wrong;
        wrong.setProxy(nam.proxy());
        connect(&wrong, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            [](const QNetworkProxy &, QAuthenticator *auth) {
                // A user that is already set means the wrong password was offered before, so the
                // slot declines a further try.
                if (auth->user().isEmpty()) {
                    auth->setUser(QStringLiteral("proxyuser"));
                    auth->setPassword(QStringLiteral("wrong"));
                }
            });
        QNetworkReply *reply = wrong.get(QNetworkRequest(QUrl(_client.base.toString() + "/status.php")));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(reply->error(), QNetworkReply::ProxyAuthenticationRequiredError);
        // The count is still the one from the successful get: the request with the wrong password
        // must not get through to the server.
        QCOMPARE(proxy.forwarded(), 1);
        delete reply;
    }
};

TLN_TEST_MAIN(TestServerAccountFlows)
#include "tst_testserveraccountflows.moc"
