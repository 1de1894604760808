#include "testenvironment.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

namespace {

const QString Program = QStringLiteral(TLN_BINARY_DIR "/corvath-testserver");

/// Starts the program and waits for its "listening on" line; returns the base URL it printed.
QUrl startProgram(QProcess &process, const QStringList &arguments)
{
    process.start(Program, arguments);
    if (!process.waitForStarted(5000))
        return {};
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(10000))
        line += process.readAllStandardOutput();
    static const QRegularExpression listening(QStringLiteral("^listening on (https?://127\\.0\\.0\\.1:\\d+)\\n$"));
    const auto m = listening.match(QString::fromUtf8(line));
    return m.hasMatch() ? QUrl(m.captured(1)) : QUrl();
}

QPair<int, QByteArray> get(QNetworkAccessManager &nam, const QUrl &url, const QSslConfiguration &ssl = {})
{
    QNetworkRequest request(url);
    if (!ssl.isNull())
        request.setSslConfiguration(ssl);
    request.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
    QNetworkReply *reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QPair<int, QByteArray> result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
        reply->readAll() };
    reply->deleteLater();
    return result;
}

} // namespace

class TestTestServerProgram : public QObject
{
    Q_OBJECT

private:
    QNetworkAccessManager _nam;

private Q_SLOTS:
    void servesUntilTerminated()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString capabilities = dir + QStringLiteral("/caps.json");
        QVERIFY(TLN::Test::writeFile(capabilities, R"({"dav":{"chunking":"0.5"}})"));
        const QString log = dir + QStringLiteral("/requests.log");
        QProcess process;
        const QUrl base = startProgram(process,
            { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("alice:pw"),
                QStringLiteral("--root"), dir + QStringLiteral("/data"), QStringLiteral("--capabilities"), capabilities,
                QStringLiteral("--server-version"), QStringLiteral("25.1.2"), QStringLiteral("--log"), log });
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());

        const auto status = get(_nam, QUrl(base.toString() + QStringLiteral("/status.php")));
        QCOMPARE(status.first, 200);
        QCOMPARE(QJsonDocument::fromJson(status.second)[QStringLiteral("versionstring")].toString(),
            QStringLiteral("25.1.2"));
        const auto caps
            = get(_nam, QUrl(base.toString() + QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json")));
        const QJsonObject c = QJsonDocument::fromJson(
            caps.second)[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("capabilities")]
                                  .toObject();
        QCOMPARE(c[QStringLiteral("dav")][QStringLiteral("chunking")].toString(), QStringLiteral("0.5"));
        QCOMPARE(get(_nam, QUrl(base.toString() + QStringLiteral("/remote.php/dav/files/alice/missing"))).first, 404);

        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QByteArray lines = TLN::Test::readFile(log);
        QVERIFY2(lines.contains("GET /status.php 200 "), lines.constData());
        QVERIFY(lines.contains("GET /remote.php/dav/files/alice/missing 404 "));
    }

    void servesHttps()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString cert = dir + QStringLiteral("/cert.pem");
        const QString key = dir + QStringLiteral("/key.pem");
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"),
                QStringLiteral("1"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert });
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            QSKIP("openssl could not make a certificate");

        QProcess process;
        const QUrl base = startProgram(process,
            { QStringLiteral("--user"), QStringLiteral("alice:pw"), QStringLiteral("--tls-cert"), cert,
                QStringLiteral("--tls-key"), key });
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());
        QCOMPARE(base.scheme(), QStringLiteral("https"));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslCertificate::fromPath(cert));
        const auto status = get(_nam, QUrl(base.toString() + QStringLiteral("/status.php")), ssl);
        QCOMPARE(status.first, 200);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    }

    void badOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no user") << QStringList {};
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--bogus") };
        QTest::newRow("missing value") << QStringList { QStringLiteral("--user") };
        QTest::newRow("user without password") << QStringList { QStringLiteral("--user"), QStringLiteral("alice") };
        QTest::newRow("bad host") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--host"), QStringLiteral("example.com") };
        QTest::newRow("bad port") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--port"), QStringLiteral("70000") };
        QTest::newRow("certificate without key") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--tls-cert"), QStringLiteral("c.pem") };
        QTest::newRow("missing capabilities file") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--capabilities"), QStringLiteral("/nonexistent/caps.json") };
    }

    void badOptions()
    {
        QFETCH(QStringList, arguments);
        QProcess process;
        process.start(Program, arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("usage: corvath-testserver"));
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
};

TLN_TEST_MAIN(TestTestServerProgram)
#include "tst_testserverprogram.moc"
