/*
 * Exercises push from the server's capabilities to the client's signals: the capabilities name a
 * WebSocket endpoint, an account given those capabilities connects to it, and file changes arrive
 * as filesChanged. Each test builds its own server, so no users, files or sockets carry over. The
 * account learns the endpoint from the map it is given, so push has to be on before the
 * capabilities are fetched. Counts of signals are compared with a baseline taken after login.
 */
#include "corvathtestserver.h"
#include "httptestaccount.h"
#include "pushnotifications.h"
#include "testenvironment.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace TLN::TestServer;

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
const QString AppPassword = QStringLiteral("app-password-of-alice");

/// Sends one request with Basic authentication and waits for its answer; returns the status.
int send(const QByteArray &method, const QUrl &url, const QString &user, const QString &password,
    const QByteArray &body = {}, QByteArray *reply = nullptr)
{
    // A manager for each call means no cookies or cached credentials pass from one request to the
    // next.
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    // Set by hand so the credentials go out with the first request; no slot here would answer an
    // authentication challenge.
    request.setRawHeader("Authorization", "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64());
    request.setRawHeader("OCS-APIREQUEST", "true");
    QNetworkReply *answer = nam.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(answer, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Deletion waits for an event loop to run again, so the reply can still be read below.
    answer->deleteLater();
    if (reply)
        *reply = answer->readAll();
    // A request that got no HTTP response has no such attribute, which gives 0 and fails any
    // comparison with 200 or 201.
    return answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

/// The capabilities as a client reads them from the server.
QVariantMap fetchCapabilities(const CorvathTestServer &server)
{
    QByteArray body;
    const QUrl url(server.baseUrl().toString() + QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json"));
    // Any other status gives an empty map. So does a missing level in the JSON, because toObject()
    // returns an empty object for it.
    if (send("GET", url, User, Password, {}, &body) != 200)
        return {};
    return QJsonDocument::fromJson(body)
        .object()
        .value(QStringLiteral("ocs"))
        .toObject()
        .value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("capabilities"))
        .toObject()
        .toVariantMap();
}

// The password need not be one the server knows, so the same helper serves the login, app password
// and refusal cases.
AccountPtr makeAccount(const CorvathTestServer &server, const QString &password)
{
    return Test::makeHttpAccount(
        server.baseUrl(), QStringLiteral("0"), new Test::AskingCredentials(User, password), User);
}

} // namespace

class TestServerPush : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Switches push on and off while the server runs; the capabilities and pushUrl() have to
    // change together each time.
    void capabilitiesOfferTheEndpointWhileOn()
    {
        CorvathTestServer server;
        QVERIFY(server.start().isValid());
        server.addUser(User, Password);
        QVERIFY(!fetchCapabilities(server).contains(QStringLiteral("notify_push")));
        QVERIFY(!server.pushUrl().isValid());

        QVERIFY(server.setPushEnabled(true));
        const QVariantMap push = fetchCapabilities(server).value(QStringLiteral("notify_push")).toMap();
        // List comparison is sensitive to order, so the types must come in exactly this sequence.
        QCOMPARE(push.value(QStringLiteral("type")).toStringList(),
            (QStringList { QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications") }));
        const QUrl webSocket(
            push.value(QStringLiteral("endpoints")).toMap().value(QStringLiteral("websocket")).toString());
        QCOMPARE(webSocket, server.pushUrl());
        QCOMPARE(webSocket.scheme(), QStringLiteral("ws"));
        QCOMPARE(webSocket.host(), server.baseUrl().host());
        QVERIFY(PushNotifications::isTrustedWebSocketUrl(webSocket, server.baseUrl()));

        QVERIFY(server.setPushEnabled(false));
        QVERIFY(!fetchCapabilities(server).contains(QStringLiteral("notify_push")));
        QVERIFY(!server.pushUrl().isValid());
    }

    // Two rows are enough to cover both values of each flag, as the flags change together.
    void clientGetsNotifiedOfItsUsersChanges_data()
    {
        QTest::addColumn<bool>("enabledBeforeStart");
        QTest::addColumn<bool>("appPassword");
        QTest::newRow("enabled after start, password") << false << false;
        QTest::newRow("enabled before start, app password") << true << true;
    }

    void clientGetsNotifiedOfItsUsersChanges()
    {
        QFETCH(bool, enabledBeforeStart);
        QFETCH(bool, appPassword);
        CorvathTestServer server;
        if (enabledBeforeStart)
            QVERIFY(server.setPushEnabled(true));
        QVERIFY(server.start().isValid());
        if (!enabledBeforeStart)
            QVERIFY(server.setPushEnabled(true));
        server.addUser(User, Password);
        server.addAppPassword(User, AppPassword);
        server.addUser(QStringLiteral("bob"), QStringLiteral("bobs"));

        AccountPtr account = makeAccount(server, appPassword ? AppPassword : Password);
        // Has to come before pushNotifications(), since this map carries the endpoint. It is
        // fetched with the login password even in the app password row.
        account->setCapabilities(fetchCapabilities(server));
        PushNotifications *push = account->pushNotifications();
        QVERIFY(push);
        // QSignalSpy::wait() succeeds only on a signal emitted during the wait, so the spies are
        // attached before the event loop runs again.
        QSignalSpy ready(push, &PushNotifications::ready);
        QSignalSpy files(push, &PushNotifications::filesChanged);
        QVERIFY(ready.wait(10000));
        QTRY_COMPARE(server.pushSockets(User), 1);
        const int afterLogin = int(files.size()); // the client fetches everything once after logging in

        // A request of the user.
        QUrl fileUrl = server.davUrl(User);
        fileUrl.setPath(fileUrl.path() + QStringLiteral("uploaded.txt"));
        QCOMPARE(send("PUT", fileUrl, User, Password, "by request"), 201);
        QVERIFY(files.wait(5000));
        // The changes of one request come as one message.
        QTest::qWait(300);
        // If login caused one signal, afterLogin is 1 and this expects 2. A second message for the
        // same PUT would make it 3.
        QCOMPARE(files.size(), afterLogin + 1);

        // Another user's change tells alice nothing.
        QVERIFY(server.putFile(QStringLiteral("bob"), QStringLiteral("bobs.txt"), "not alice's"));
        // A signal that must not come cannot be waited for, so a fixed pause gives it time to show
        // up before counting.
        QTest::qWait(300);
        QCOMPARE(files.size(), afterLogin + 1);

        // The seeding API.
        QVERIFY(server.putFile(User, QStringLiteral("seeded.txt"), "seeded"));
        QVERIFY(files.wait(5000));
        QCOMPARE(files.size(), afterLogin + 2);
        // Still one ready signal, so the client did not log in a second time during the test.
        QCOMPARE(ready.size(), 1);
    }

    void wrongPasswordIsRefused()
    {
        CorvathTestServer server;
        QVERIFY(server.setPushEnabled(true));
        QVERIFY(server.start().isValid());
        server.addUser(User, Password);

        AccountPtr account = makeAccount(server, QStringLiteral("wrong"));
        // Ten minutes, far beyond the length of the test, so no reconnect on this interval can
        // interfere.
        account->setPushNotificationsReconnectInterval(600000);
        account->setCapabilities(fetchCapabilities(server));
        PushNotifications *push = account->pushNotifications();
        QVERIFY(push);
        // A short interval on the push object itself keeps retries from using up the ten seconds
        // allowed below.
        push->setReconnectTimerInterval(20);
        QSignalSpy failed(push, &PushNotifications::authenticationFailed);
        QSignalSpy files(push, &PushNotifications::filesChanged);
        QVERIFY(failed.wait(10000));
        QVERIFY(!push->isReady());
        // The refused connection must not count as one of alice's sockets, and the change made
        // next must not reach it.
        QCOMPARE(server.pushSockets(User), 0);
        QVERIFY(server.putFile(User, QStringLiteral("a.txt"), "a"));
        QTest::qWait(200);
        QCOMPARE(files.size(), 0);
    }

    void stopEndsTheService()
    {
        CorvathTestServer server;
        QVERIFY(server.setPushEnabled(true));
        QVERIFY(server.start().isValid());
        const QUrl first = server.pushUrl();
        QVERIFY(first.isValid());
        server.stop();
        QVERIFY(!server.pushUrl().isValid());
        QVERIFY(server.start().isValid());
        // setPushEnabled() is not called again: the setting has to survive stop() and take effect
        // on the next start.
        QVERIFY(server.pushUrl().isValid());
        server.addUser(User, Password);
        server.putFile(User, QStringLiteral("x"), "x"); // no socket: nothing to do, nothing breaks
    }
};

TLN_TEST_MAIN(TestServerPush)
#include "tst_testserverpush.moc"
