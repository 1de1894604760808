/*
 * Checks how ClientProxy prints proxies, applies the stored configuration to Qt, imports settings
 * from an older file and looks up the system proxy. The configuration reached through ConfigFile
 * and Qt's application proxy are shared by the whole process, so a test that reads them first
 * writes the state it needs. ProxyReceiver collects the answers of the asynchronous look-up.
 */
#include "clientproxy.h"
#include "configfile.h"
#include "testenvironment.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

/// Receives the answer of a system proxy look-up.
class ProxyReceiver : public QObject
{
    Q_OBJECT
public:
    // A list rather than the last value, so that a second, unwanted answer can be noticed.
    QList<QNetworkProxy> answers;
public Q_SLOTS:
    // The SLOT() text in testLookupAnswersOnce is matched against this signature at run time. A
    // rename here would still compile, but no answer would arrive.
    void systemProxyLookupDone(const QNetworkProxy &proxy) { answers.append(proxy); }
};

class TestClientProxy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("printed");
        QTest::newRow("default") << 0 << "h" << 8080 << "DefaultProxy://h:8080";
        QTest::newRow("socks") << 1 << "h" << 1080 << "Socks5Proxy://h:1080";
        QTest::newRow("none") << 2 << "" << 0 << "NoProxy://:0";
        QTest::newRow("http") << 3 << "proxy.example.com" << 3128 << "HttpProxy://proxy.example.com:3128";
        QTest::newRow("http caching") << 4 << "c" << 1 << "HttpCachingProxy://c:1";
        QTest::newRow("ftp caching") << 5 << "f" << 2 << "FtpCachingProxy://f:2";
    }

    void testNames()
    {
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        const QNetworkProxy proxy(static_cast<QNetworkProxy::ProxyType>(type), host, static_cast<quint16>(port));
        QTEST(ClientProxy::printQNetworkProxy(proxy), "printed");
        // 42 is no proxy type at all; the name falls back to NoProxy.
        QCOMPARE(QString::fromLatin1(ClientProxy::proxyTypeToCStr(static_cast<QNetworkProxy::ProxyType>(42))),
            QStringLiteral("NoProxy"));
    }

    void testSetupFromConfig_data()
    {
        QTest::addColumn<int>("storedType");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<QString>("expectedHost");
        QTest::addColumn<int>("expectedPort");
        QTest::newRow("socks5") << 1 << "h" << 1080 << int(QNetworkProxy::Socks5Proxy) << "h" << 1080;
        // A missing host does not stop the proxy from being applied: the host becomes empty
        // instead of staying "previous".
        QTest::newRow("http without host") << 3 << "" << 0 << int(QNetworkProxy::HttpProxy) << "" << 0;
        QTest::newRow("no proxy") << 2 << "" << 0 << int(QNetworkProxy::NoProxy) << "" << 0;
        // Type 7 is unknown, so the proxy that testSetupFromConfig installed beforehand,
        // "previous" on port 1, has to survive.
        QTest::newRow("unknown type keeps the proxy")
            << 7 << "" << 0 << int(QNetworkProxy::HttpProxy) << "previous" << 1;
    }

    void testSetupFromConfig()
    {
        QFETCH(int, storedType);
        QFETCH(QString, host);
        QFETCH(int, port);

        // A recognisable starting value, so that a proxy left alone can be told from one that was
        // replaced.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("previous"), 1));
        // Has to be stored before setupQtProxyFromConfig() runs, since the configuration is the
        // only way these values reach it.
        ConfigFile().setProxyType(storedType, host, port, false, QString(), QString());
        ClientProxy proxy;
        proxy.setupQtProxyFromConfig();

        const QNetworkProxy applied = QNetworkProxy::applicationProxy();
        QTEST(int(applied.type()), "expectedType");
        QTEST(applied.hostName(), "expectedHost");
        QTEST(int(applied.port()), "expectedPort");
        QVERIFY(!ClientProxy::isUsingSystemDefault());
    }

    // An older file without Proxy/type must change nothing, not even the host it does contain.
    // Once the type is there, the import takes type, host and port.
    void testSaveFromSettingsWithoutType()
    {
        // A known starting type; the unchanged 2 below then proves that nothing was imported.
        ConfigFile().setProxyType(2);
        const QString legacy = Test::TestEnvironment::makeTempDir() + QStringLiteral("/legacy.cfg");
        {
            QSettings settings(legacy, QSettings::IniFormat);
            settings.setValue(QStringLiteral("Proxy/host"), QStringLiteral("ignored"));
            settings.sync();
            ClientProxy().saveProxyConfigurationFromSettings(settings);
        }
        QCOMPARE(ConfigFile().proxyType(), 2);
        QCOMPARE(ConfigFile().proxyHostName(), QString());

        // Opens the same file again. The host written in the block above is still in it, which is
        // why "ignored" is expected once the type has been added.
        QSettings settings(legacy, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Proxy/type"), 3);
        settings.setValue(QStringLiteral("Proxy/port"), 8080);
        ClientProxy().saveProxyConfigurationFromSettings(settings);
        QCOMPARE(ConfigFile().proxyType(), 3);
        QCOMPARE(ConfigFile().proxyHostName(), QStringLiteral("ignored"));
        QCOMPARE(ConfigFile().proxyPort(), 8080);
    }

    void testSavedLegacyPasswordIsDecoded()
    {
        const QString legacy = Test::TestEnvironment::makeTempDir() + QStringLiteral("/legacy.cfg");
        QSettings settings(legacy, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Proxy/type"), 3);
        settings.setValue(QStringLiteral("Proxy/host"), QStringLiteral("proxy.example.com"));
        settings.setValue(QStringLiteral("Proxy/port"), 3128);
        settings.setValue(QStringLiteral("Proxy/needsAuth"), true);
        settings.setValue(QStringLiteral("Proxy/user"), QStringLiteral("alice"));
        // The older format keeps the password as Base64 of its UTF-8 bytes. The bytes c3 a9 are
        // one character, U+00E9, so the check below fails if the decoded bytes are read as
        // Latin-1.
        settings.setValue(QStringLiteral("Proxy/pass"), QByteArrayLiteral("s3cr\xc3\xa9t").toBase64());
        ClientProxy().saveProxyConfigurationFromSettings(settings);
        QCOMPARE(ConfigFile().proxyPassword(), QStringLiteral("s3cr\u00e9t"));
    }

    void testLookupAnswersOnce()
    {
        ProxyReceiver receiver;
        ClientProxy::lookupSystemProxyAsync(
            QUrl(QStringLiteral("https://cloud.example.com")), &receiver, SLOT(systemProxyLookupDone(QNetworkProxy)));
        // Runs the event loop until the answer arrives or the time limit is reached. Only the
        // number of answers is checked, because the proxy itself depends on the machine.
        QTRY_COMPARE(receiver.answers.size(), 1);
        // Gives a second answer time to arrive; without the wait the count below would only repeat
        // the check above.
        QTest::qWait(50);
        QCOMPARE(receiver.answers.size(), 1);
    }
};

TLN_TEST_MAIN(TestClientProxy)
#include "tst_clientproxy.moc"
