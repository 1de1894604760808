#include "httplogger.h"
#include "testenvironment.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace TLN;

namespace {

QStringList captured;
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "sync.httplogger") == 0) {
        // The line arrives quoted by the debug stream; compare against the plain text.
        QString text = message;
        if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
            text = text.mid(1, text.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\""));
        captured.append(text);
    } else if (previousHandler)
        previousHandler(type, context, message);
}

/// Answers every request with a fixed reply once its headers have arrived.
class OneShotServer : public QTcpServer
{
public:
    QByteArray reply;

    OneShotServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (auto socket = nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    if (buffer->contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                        socket->setProperty("answered", true);
                        socket->write(reply);
                        socket->disconnectFromHost();
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};

QByteArray httpReply(const QByteArray &contentType, const QByteArray &body, const QByteArray &extraHeaders = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
}

} // namespace

class TestHttpLogger : public QObject
{
    Q_OBJECT

    OneShotServer _server;
    QNetworkAccessManager _nam;

    QUrl url(const QString &pathAndQuery) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(pathAndQuery));
    }

    /// Sends the request, logs it the way the account's access manager does and waits for the reply.
    void send(QNetworkRequest request, const QByteArray &verb, const QByteArray &body)
    {
        QBuffer device;
        device.setData(body);
        device.open(QIODevice::ReadOnly);
        QNetworkReply *reply = verb == "GET" ? _nam.get(request) : _nam.sendCustomRequest(request, verb, &device);
        HttpLogger::logRequest(reply,
            verb == "GET" ? QNetworkAccessManager::GetOperation : QNetworkAccessManager::CustomOperation, &device);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        reply->deleteLater();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.listen(QHostAddress::LocalHost));
        previousHandler = qInstallMessageHandler(capture);
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
    }

    void init() { captured.clear(); }

    void requestAndResponseLines()
    {
        _server.reply = httpReply("application/json; charset=utf-8",
            R"({"ocs":{"data":{"apppassword":"AppPass-12345","user":"ann"}}})",
            "Set-Cookie: session=SessCookie-777; path=/\r\n");

        QNetworkRequest request(url(QStringLiteral("/ocs/v2.php/core/apppassword?format=json&token=QueryToken-42")));
        request.setRawHeader("X-Request-ID", "rid-1");
        request.setRawHeader("Authorization", "Basic YW5uOkJhc2ljU2VjcmV0");
        request.setRawHeader("Cookie", "oc_sessionPassphrase=CookieSecret-9");
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
        send(request, "POST", "user=ann&password=FormPass-1&app_token=FormToken-2");

        QCOMPARE(captured.size(), 2);
        const QString &req = captured.at(0);
        const QString &res = captured.at(1);
        QVERIFY2(req.startsWith(QStringLiteral("rid-1: Request: POST http://127.0.0.1:")), qPrintable(req));
        QVERIFY(req.contains(QStringLiteral("format=json")));
        QVERIFY(req.contains(QStringLiteral("token=[redacted]")));
        QVERIFY(req.contains(QStringLiteral("Authorization: Basic [redacted], ")));
        QVERIFY(req.contains(QStringLiteral("Cookie: [redacted], ")));
        QVERIFY(req.contains(QStringLiteral("X-Request-ID: rid-1, ")));
        QVERIFY(req.contains(QStringLiteral("} Data: [user=ann&password=[redacted]&app_token=[redacted]]")));

        QVERIFY2(res.startsWith(QStringLiteral("rid-1: Response: POST 200 http://127.0.0.1:")), qPrintable(res));
        QVERIFY(res.contains(QStringLiteral("Set-Cookie: [redacted], ")));
        QVERIFY(res.contains(QStringLiteral("\"user\":\"ann\"")));
        QVERIFY2(res.contains(QStringLiteral("\"apppassword\":\"[redacted]\"")), qPrintable(res));

        for (const auto &line : captured) {
            for (const char *secret : { "AppPass-12345", "SessCookie-777", "QueryToken-42", "YW5uOkJhc2ljU2VjcmV0",
                     "CookieSecret-9", "FormPass-1", "FormToken-2" })
                QVERIFY2(!line.contains(QLatin1String(secret)), secret);
        }
    }

    void bodies_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expectedData");

        QTest::newRow("no body") << QByteArray() << QByteArray() << QStringLiteral("} Data: []");
        QTest::newRow("png") << QByteArray("image/png") << QByteArray(1024, '\x89')
                             << QStringLiteral("} Data: [1024 bytes of image/png data]");
        QTest::newRow("jsonx is not text") << QByteArray("application/jsonx") << QByteArray("{}")
                                           << QStringLiteral("} Data: [2 bytes of application/jsonx data]");
        QTest::newRow("large json") << QByteArray("application/json") << QByteArray(2000000, 'j')
                                    << QStringLiteral("...(951424bytes elided)]");
        QTest::newRow("json secret") << QByteArray("application/json")
                                     << QByteArray(R"({"loginName":"ann","appPassword":"abc","n":1})")
                                     << QStringLiteral(
                                            R"(Data: [{"loginName":"ann","appPassword":"[redacted]","n":1}])");
        QTest::newRow("share record link") << QByteArray("application/json")
                                           << QByteArray("{\"id\":\"4\",\"token\":\"Tk9\",\"url\":\"https:\/\/h/index.php/s/Tk9\"}")
                                           << QStringLiteral("Data: [{\"id\":\"4\",\"token\":\"[redacted]\",\"url\":\"[redacted]\"}]");
        QTest::newRow("a url without tokens stays") << QByteArray("application/json")
                                                    << QByteArray("{\"url\":\"https:\/\/h/apps\"}")
                                                    << QStringLiteral("Data: [{\"url\":\"https:\/\/h/apps\"}]");
        QTest::newRow("wrapped key and lock token")
            << QByteArray("application/json") << QByteArray(R"({"private-key":"w|i|s","e2e-token":"t-1"})")
            << QStringLiteral(R"({"private-key":"[redacted]","e2e-token":"[redacted]"})");
        QTest::newRow("form with the wrapped key")
            << QByteArray("application/x-www-form-urlencoded") << QByteArray("privateKey=w%7Ci%7Cs")
            << QStringLiteral("privateKey=[redacted]");
        QTest::newRow("xml secret") << QByteArray("text/xml")
                                    << QByteArray("<ocs><data><apppassword>abc</apppassword></data></ocs>")
                                    << QStringLiteral("<apppassword>[redacted]</apppassword>");
    }

    void bodies()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expectedData);
        _server.reply = httpReply("text/plain", "ok");

        QNetworkRequest request(url(QStringLiteral("/remote.php/dav/files/ann/x")));
        request.setRawHeader("Authorization", "Bearer abcdef");
        if (!contentType.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        send(request, body.isEmpty() ? "GET" : "PUT", body);

        QVERIFY(!captured.isEmpty());
        const QString req = captured.first();
        QVERIFY2(req.contains(expectedData), qPrintable(req.left(300) + QStringLiteral(" ... ") + req.right(100)));
        QVERIFY(req.contains(QStringLiteral("Authorization: Bearer [redacted]")));
        QVERIFY(!req.contains(QStringLiteral("abcdef")));
        if (body.size() > 1048576)
            QCOMPARE(req.mid(req.indexOf(QStringLiteral("Data: ["))).count(QLatin1Char('j')), 1048576);
    }

    void verbs()
    {
        const QNetworkRequest plain;
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::HeadOperation, plain), QByteArray("HEAD"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::GetOperation, plain), QByteArray("GET"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::PutOperation, plain), QByteArray("PUT"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::PostOperation, plain), QByteArray("POST"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::DeleteOperation, plain), QByteArray("DELETE"));
        QNetworkRequest custom;
        custom.setAttribute(QNetworkRequest::CustomVerbAttribute, QByteArray("PROPFIND"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::CustomOperation, custom), QByteArray("PROPFIND"));
    }

    void silentWhenDisabled()
    {
        QLoggingCategory::setFilterRules(QString());
        _server.reply = httpReply("text/plain", "ok");
        send(QNetworkRequest(url(QStringLiteral("/status.php"))), "GET", {});
        QVERIFY(captured.isEmpty());
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
    }
};

TLN_TEST_MAIN(TestHttpLogger)
#include "tst_httplogger.moc"
