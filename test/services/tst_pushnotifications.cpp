#include "pushnotifications.h"
#include "servicestestutil.h"
#include "testenvironment.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace TLN;
using namespace TLN::Test;

namespace {

/// The server's push service: records what clients send and answers the login as told.
class PushPeer : public QObject
{
    Q_OBJECT
public:
    enum class Answer { Accept, Refuse, Silent };

    PushPeer()
        : _server(QStringLiteral("push"), QWebSocketServer::NonSecureMode)
    {
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                const Answer thisAnswer = connections < script.size() ? script[connections] : answer;
                ++connections;
                current = socket;
                auto received = std::make_shared<QStringList>();
                connect(socket, &QWebSocket::textMessageReceived, this,
                    [this, socket, received, thisAnswer](const QString &m) {
                        received->append(m);
                        messages.append(m);
                        if (received->size() == 2 && thisAnswer != Answer::Silent)
                            socket->sendTextMessage(thisAnswer == Answer::Accept
                                    ? QStringLiteral("authenticated")
                                    : QStringLiteral("err: Invalid credentials"));
                    });
            }
        });
    }

    bool listen() { return _server.listen(QHostAddress::LocalHost); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/push/ws").arg(_server.serverPort()); }

    Answer answer = Answer::Accept;
    /// Answers of the first connections, in order; `answer` for the later ones.
    QList<Answer> script;
    int connections = 0;
    QStringList messages;
    QPointer<QWebSocket> current;

private:
    QWebSocketServer _server;
};

QVariantMap pushCapabilities(const QString &webSocketUrl)
{
    return QVariantMap { { QStringLiteral("notify_push"),
        QVariantMap { { QStringLiteral("type"),
                          QStringList { QStringLiteral("files"), QStringLiteral("activities"),
                              QStringLiteral("notifications") } },
            { QStringLiteral("endpoints"), QVariantMap { { QStringLiteral("websocket"), webSocketUrl } } } } } };
}

/// The signals of a push client, counted.
struct PushSpies
{
    explicit PushSpies(PushNotifications *push)
        : ready(push, &PushNotifications::ready)
        , files(push, &PushNotifications::filesChanged)
        , activities(push, &PushNotifications::activitiesChanged)
        , notifications(push, &PushNotifications::notificationsChanged)
        , authenticationFailed(push, &PushNotifications::authenticationFailed)
        , connectionLost(push, &PushNotifications::connectionLost)
    { }
    QSignalSpy ready, files, activities, notifications, authenticationFailed, connectionLost;
};

/// A push service that logs the client in and then answers nothing, pings included.
struct MutePushPeer
{
    MutePushPeer()
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { answerHandshake(socket); });
        });
    }

    static void answerHandshake(QTcpSocket *socket)
    {
        static const QByteArray guid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
        const QByteArray data = socket->readAll();
        const int at = data.indexOf("Sec-WebSocket-Key: ");
        if (at < 0)
            return; // frames after the handshake go unanswered
        const int end = data.indexOf("\r\n", at);
        const QByteArray key = data.mid(at + 19, end - at - 19).trimmed();
        const QByteArray accept = QCryptographicHash::hash(QByteArray(key + guid), QCryptographicHash::Sha1).toBase64();
        socket->write(QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                 "Upgrade\r\nSec-WebSocket-Accept: ")
            + accept + QByteArray("\r\n\r\n"));
        const QByteArray text = QByteArrayLiteral("authenticated");
        QByteArray frame;
        frame.append(char(0x81));
        frame.append(char(text.size()));
        frame.append(text);
        socket->write(frame);
    }

    QTcpServer server;
    int connections = 0;
};

} // namespace

class TestPushNotifications : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void logsInAndRelaysMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("activities");
        QTest::addColumn<int>("notifications");
        QTest::newRow("file") << QStringLiteral("notify_file") << 1 << 0 << 0;
        QTest::newRow("activity") << QStringLiteral("notify_activity") << 0 << 1 << 0;
        QTest::newRow("notification") << QStringLiteral("notify_notification") << 0 << 0 << 1;
        QTest::newRow("capital letter") << QStringLiteral("Notify_file") << 0 << 0 << 0;
        QTest::newRow("trailing space") << QStringLiteral("notify_file ") << 0 << 0 << 0;
        QTest::newRow("unknown") << QStringLiteral("hello") << 0 << 0 << 0;
    }

    void logsInAndRelaysMessages()
    {
        QFETCH(QString, message);
        QFETCH(int, files);
        QFETCH(int, activities);
        QFETCH(int, notifications);

        PushPeer peer;
        QVERIFY(peer.listen());
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        QSignalSpy accountReady(account.data(), &Account::pushNotificationsReady);
        account->setCapabilities(pushCapabilities(peer.url()));
        PushNotifications *push = account->pushNotifications();
        QVERIFY(push);
        PushSpies spies(push);

        QTRY_COMPARE(spies.ready.count(), 1);
        QCOMPARE(peer.messages, QStringList({ ServiceUser, ServicePassword }));
        QVERIFY(push->isReady());
        QCOMPARE(accountReady.count(), 1);
        // Everything is fetched once after logging in.
        QCOMPARE(spies.files.count(), 1);
        QCOMPARE(spies.activities.count(), 1);
        QCOMPARE(spies.notifications.count(), 1);
        QCOMPARE(spies.files.first().first().value<Account *>(), account.data());

        peer.current->sendTextMessage(message);
        peer.current->sendTextMessage(QStringLiteral("notify_file")); // a marker that the first one arrived
        QTRY_COMPARE(spies.files.count(), 2 + files);
        QCOMPARE(spies.activities.count(), 1 + activities);
        QCOMPARE(spies.notifications.count(), 1 + notifications);
        QCOMPARE(spies.ready.count(), 1);
    }

    void givesUpAfterThreeRefusalsAndTheAccountRetries()
    {
        PushPeer peer;
        QVERIFY(peer.listen());
        peer.answer = PushPeer::Answer::Refuse;
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        account->setPushNotificationsReconnectInterval(600);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        QSignalSpy accountReady(account.data(), &Account::pushNotificationsReady);
        account->setCapabilities(pushCapabilities(peer.url()));
        PushNotifications *push = account->pushNotifications();
        push->setReconnectTimerInterval(50);
        PushSpies spies(push);

        QTRY_COMPARE(spies.authenticationFailed.count(), 1);
        QCOMPARE(peer.connections, 3);
        QCOMPARE(disabled.count(), 1);
        QVERIFY(!push->isReady());

        // The account sets the whole channel up again later; this time the login is accepted.
        peer.answer = PushPeer::Answer::Accept;
        QTRY_COMPARE(accountReady.count(), 1);
        QCOMPARE(peer.connections, 4);
        QCOMPARE(account->pushNotifications(), push);
        QCOMPARE(spies.authenticationFailed.count(), 1);
    }

    void successfulLoginResetsTheRefusalCount()
    {
        PushPeer peer;
        QVERIFY(peer.listen());
        peer.answer = PushPeer::Answer::Refuse;
        peer.script = { PushPeer::Answer::Refuse, PushPeer::Answer::Refuse, PushPeer::Answer::Accept };
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        account->setPushNotificationsReconnectInterval(60000);
        account->setCapabilities(pushCapabilities(peer.url()));
        PushNotifications *push = account->pushNotifications();
        push->setReconnectTimerInterval(50);
        PushSpies spies(push);

        QTRY_COMPARE(spies.ready.count(), 1);
        QCOMPARE(peer.connections, 3);
        // After the login the count starts over: two more reconnections before giving up.
        peer.current->sendTextMessage(QStringLiteral("err: Invalid credentials"));
        QTRY_COMPARE(spies.authenticationFailed.count(), 1);
        QCOMPARE(peer.connections, 5);
    }

    void reconnectsAfterTheConnectionIsLost()
    {
        PushPeer peer;
        QVERIFY(peer.listen());
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        account->setPushNotificationsReconnectInterval(100);
        QSignalSpy accountReady(account.data(), &Account::pushNotificationsReady);
        account->setCapabilities(pushCapabilities(peer.url()));
        PushSpies spies(account->pushNotifications());
        QTRY_COMPARE(accountReady.count(), 1);

        peer.current->abort();
        QTRY_COMPARE(spies.connectionLost.count(), 1);
        QTRY_COMPARE(accountReady.count(), 2);
        QCOMPARE(peer.connections, 2);
        QCOMPARE(peer.messages.size(), 4);
    }

    void noAnswerToThePingReconnects()
    {
        // Pongs keep the connection.
        {
            PushPeer peer;
            QVERIFY(peer.listen());
            AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
            account->setCapabilities(pushCapabilities(peer.url()));
            PushNotifications *push = account->pushNotifications();
            push->setPingInterval(100);
            PushSpies spies(push);
            QTRY_COMPARE(spies.ready.count(), 1);
            QTest::qWait(500);
            QCOMPARE(peer.connections, 1);
        }

        MutePushPeer mute;
        QVERIFY(mute.server.listen(QHostAddress::LocalHost));
        int &connections = mute.connections;
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        account->setCapabilities(
            pushCapabilities(QStringLiteral("ws://127.0.0.1:%1/ws").arg(mute.server.serverPort())));
        PushNotifications *push = account->pushNotifications();
        push->setPingInterval(100);
        PushSpies spies(push);
        QTRY_COMPARE(spies.ready.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(connections >= 2, 5000);
        QTRY_COMPARE(spies.ready.count(), 2);
    }

    void credentialsGoOnlyToTheAccountsHost_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("webSocketUrl");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("same host ws") << "http://127.0.0.1:8080"
                                      << "ws://127.0.0.1:7867/ws" << true;
        QTest::newRow("same host wss") << "http://127.0.0.1"
                                       << "wss://127.0.0.1/ws" << true;
        QTest::newRow("https needs wss") << "https://cloud.example"
                                         << "ws://cloud.example/ws" << false;
        QTest::newRow("https with wss") << "https://cloud.example"
                                        << "wss://CLOUD.example/push/ws" << true;
        QTest::newRow("other host") << "https://cloud.example"
                                    << "wss://evil.example/ws" << false;
        QTest::newRow("other scheme") << "http://cloud.example"
                                      << "http://cloud.example/ws" << false;
        QTest::newRow("empty") << "https://cloud.example"
                               << "" << false;
    }

    void credentialsGoOnlyToTheAccountsHost()
    {
        QFETCH(QString, accountUrl);
        QFETCH(QString, webSocketUrl);
        QFETCH(bool, trusted);
        QCOMPARE(PushNotifications::isTrustedWebSocketUrl(QUrl(webSocketUrl), QUrl(accountUrl)), trusted);
    }

    void untrustedSocketGetsNoCredentials()
    {
        PushPeer peer;
        QVERIFY(peer.listen());
        // The push service claims a host other than the account's.
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://localhost:1")));
        account->setPushNotificationsReconnectInterval(60000);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        account->setCapabilities(pushCapabilities(peer.url()));
        QCOMPARE(disabled.count(), 1);
        QTest::qWait(200);
        QCOMPARE(peer.connections, 0);
        QVERIFY(peer.messages.isEmpty());
    }

    void noPushServiceNoClient()
    {
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        // Endpoints without a push kind offered.
        QVariantMap capabilities = pushCapabilities(QStringLiteral("ws://127.0.0.1:1/ws"));
        capabilities[QStringLiteral("notify_push")] = QVariantMap { { QStringLiteral("endpoints"),
            capabilities.value(QStringLiteral("notify_push")).toMap().value(QStringLiteral("endpoints")) } };
        account->setCapabilities(capabilities);
        QVERIFY(!account->pushNotifications());
    }
};

TLN_TEST_MAIN(TestPushNotifications)
#include "tst_pushnotifications.moc"
