#include "netrcparser.h"
#include "testenvironment.h"

#include <QTest>

using TLN::NetrcParser;

class TestNetrcParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");

        const QByteArray oneLine = "machine cloud.test login ann password secret\n";
        QTest::newRow("one line") << oneLine << "cloud.test" << true << "ann"
                                  << "secret";
        QTest::newRow("other host") << oneLine << "other.test" << true << ""
                                    << "";
        QTest::newRow("host compared exactly") << oneLine << "Cloud.test" << true << ""
                                               << "";
        QTest::newRow("spread over lines and tabs")
            << QByteArray("\n\n  machine\tcloud.test\n\tlogin ann\r\n password\tsecret\n") << "cloud.test" << true
            << "ann"
            << "secret";
        QTest::newRow("login without password")
            << QByteArray("machine cloud.test login ann") << "cloud.test" << true << "ann"
            << "";
        QTest::newRow("entry without login is not stored")
            << QByteArray("machine cloud.test password secret") << "cloud.test" << false << ""
            << "";
        QTest::newRow("unknown word eats the keyword after it")
            << QByteArray("machine cloud.test login ann account password secret") << "cloud.test" << true << "ann"
            << "";
        QTest::newRow("quotes have no meaning")
            << QByteArray("machine cloud.test login \"ann b\" password \"x y\"") << "cloud.test" << true << "\"ann"
            << "";
        QTest::newRow("default for every host")
            << QByteArray("default login dan password dpw") << "any.test" << true << "dan"
            << "dpw";
        QTest::newRow("machine wins over default")
            << QByteArray("machine cloud.test login ann password secret\ndefault login dan password dpw")
            << "cloud.test" << true << "ann"
            << "secret";
        QTest::newRow("default before a machine")
            << QByteArray("default login dan password dpw machine cloud.test login ann password secret") << "other.test"
            << true << "dan"
            << "dpw";
        QTest::newRow("later entry for a host wins")
            << QByteArray("machine cloud.test login old password o\nmachine cloud.test login new password n")
            << "cloud.test" << true << "new"
            << "n";
        QTest::newRow("keyword without value ends reading")
            << QByteArray("machine cloud.test login ann password secret machine") << "cloud.test" << true << "ann"
            << "secret";
        QTest::newRow("empty file") << QByteArray() << "cloud.test" << false << ""
                                    << "";
        QTest::newRow("no usable entry") << QByteArray("macdef x\n") << "cloud.test" << false << ""
                                         << "";
        QTest::newRow("utf-8 password") << QByteArray("machine h login ann password p\xc3\xa4ss") << "h" << true
                                        << "ann" << QString::fromUtf8("p\xc3\xa4ss");
    }

    void parse()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, host);
        QFETCH(bool, parsed);
        QFETCH(QString, login);
        QFETCH(QString, password);

        const QString file = TLN::Test::TestEnvironment::makeTempDir() + QStringLiteral("/netrc");
        QVERIFY(TLN::Test::writeFile(file, content));
        NetrcParser parser(file);
        QCOMPARE(parser.parse(), parsed);
        QCOMPARE(parser.loginFor(host), NetrcParser::LoginPair(login, password));
    }

    void missingFileAndDefaultLocation()
    {
        NetrcParser missing(TLN::Test::TestEnvironment::home() + QStringLiteral("/no-such-netrc"));
        QVERIFY(!missing.parse());
        QCOMPARE(missing.loginFor(QStringLiteral("h")), NetrcParser::LoginPair());

        NetrcParser home;
        QCOMPARE(home.fileLocation(), QDir::homePath() + QStringLiteral("/.netrc"));
    }
};

TLN_TEST_MAIN(TestNetrcParser)
#include "tst_netrcparser.moc"
