#include "datetimeprovider.h"
#include "ocsprofileconnector.h"
#include "servicestestutil.h"
#include "testenvironment.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QSignalSpy>

using namespace TLN;
using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;

namespace {

const QByteArray svgIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
                           "<rect width=\"16\" height=\"16\" fill=\"#ff0000\"/></svg>";

QByteArray pngIcon()
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

class FixedClock : public DateTimeProvider
{
public:
    QDateTime currentDateTime() const override { return QDateTime(QDate(2024, 2, 29), QTime(12, 0)); }
    QDate currentDate() const override { return QDate(2024, 2, 29); }
};

} // namespace

class TestOcsProfileConnector : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

    AccountPtr account(const QString &version = QStringLiteral("28.0.1"))
    {
        AccountPtr acc = makeServiceAccount(_base);
        acc->setServerVersion(version);
        return acc;
    }

    void serveHovercard(const QJsonArray &actions, int count = 1)
    {
        const QJsonObject reply { { QStringLiteral("ocs"),
            QJsonObject { { QStringLiteral("meta"), QJsonObject { { QStringLiteral("statuscode"), 200 } } },
                { QStringLiteral("data"),
                    QJsonObject { { QStringLiteral("userId"), QStringLiteral("bob") },
                        { QStringLiteral("actions"), actions } } } } } };
        _server.injectFault("GET", QStringLiteral("/hovercard/v1/bob$"), 200,
            QJsonDocument(reply).toJson(QJsonDocument::Compact), count);
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(ServiceUser, ServicePassword);
        _server.addUser(QStringLiteral("bob"), QStringLiteral("hunter2"));
    }

    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void needsAProfileServer_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<bool>("requested");
        QTest::newRow("22.2.10") << QStringLiteral("22.2.10") << QStringLiteral("bob") << false;
        QTest::newRow("23.0.0") << QStringLiteral("23.0.0") << QStringLiteral("bob") << true;
        QTest::newRow("user id with a slash") << QStringLiteral("28.0.0") << QStringLiteral("../bob") << false;
    }

    void needsAProfileServer()
    {
        QFETCH(QString, version);
        QFETCH(QString, userId);
        QFETCH(bool, requested);
        AccountPtr acc = account(version);
        OcsProfileConnector connector(acc);
        QSignalSpy errors(&connector, &OcsProfileConnector::error);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        connector.fetchHovercard(userId);
        if (requested) {
            QTRY_COMPARE(fetched.count(), 1);
            QCOMPARE(requestsTo(_server.requestLog(), "GET", QStringLiteral("/ocs/v2.php/hovercard/v1/bob")).size(), 1);
        } else {
            QTest::qWait(100);
            QCOMPARE(errors.count(), 1);
            QVERIFY(_server.requestLog().isEmpty());
        }
        acc->clearQNAMCache();
    }

    void loadsActionsAndSvgIcons()
    {
        const QString svgUrl = _base.toString() + QStringLiteral("/icons/mail.svg");
        const QString pngUrl = _base.toString() + QStringLiteral("/icons/profile.png");
        _server.injectFault("GET", QStringLiteral("/icons/mail.svg$"), 200, svgIcon, -1);
        _server.injectFault("GET", QStringLiteral("/icons/profile.png$"), 200, pngIcon(), -1);
        const QJsonArray actions { 5,
            QJsonObject { { QStringLiteral("title"), QStringLiteral("Email") }, { QStringLiteral("icon"), svgUrl },
                { QStringLiteral("hyperlink"), QStringLiteral("mailto:bob@example.org") } },
            QJsonObject { { QStringLiteral("icon"), pngUrl } } };
        serveHovercard(actions, 2);

        AccountPtr acc = account();
        OcsProfileConnector connector(acc);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy iconLoaded(&connector, &OcsProfileConnector::iconLoaded);
        bool iconShownAtFirst = true;
        connect(&connector, &OcsProfileConnector::hovercardFetched, this,
            [&] { iconShownAtFirst = !connector.hovercard()._actions.at(0)._icon.isNull(); });
        connector.fetchHovercard(QStringLiteral("bob"));
        QTRY_COMPARE(fetched.count(), 1);
        const auto &card = connector.hovercard();
        QCOMPARE(card._actions.size(), std::size_t(2));
        QCOMPARE(card._actions[0]._title, QStringLiteral("Email"));
        QCOMPARE(card._actions[0]._link, QUrl(QStringLiteral("mailto:bob@example.org")));
        QCOMPARE(card._actions[1]._title, QStringLiteral("No title"));
        QCOMPARE(card._actions[1]._link, QUrl(QStringLiteral("no-link")));
        QVERIFY(!iconShownAtFirst);

        QTRY_COMPARE(iconLoaded.count(), 1);
        QTRY_COMPARE(requestsTo(_server.requestLog(), "GET", QStringLiteral("/icons/profile.png")).size(), 1);
        QTest::qWait(100);
        // Only SVG icons are shown.
        QCOMPARE(iconLoaded.count(), 1);
        QCOMPARE(iconLoaded.first().first().value<std::size_t>(), std::size_t(0));
        QCOMPARE(connector.hovercard()._actions[0]._icon.size(), QSize(16, 16));
        QVERIFY(connector.hovercard()._actions[1]._icon.isNull());

        // The icon is cached for the whole process: the next hovercard shows it at once.
        OcsProfileConnector second(acc);
        QSignalSpy secondFetched(&second, &OcsProfileConnector::hovercardFetched);
        second.fetchHovercard(QStringLiteral("bob"));
        QTRY_COMPARE(secondFetched.count(), 1);
        QVERIFY(!second.hovercard()._actions[0]._icon.isNull());
        acc->clearQNAMCache();
    }

    void failedHovercardKeepsTheOldOne()
    {
        _server.injectFault("GET", QStringLiteral("/hovercard/v1/bob$"), 404);
        AccountPtr acc = account();
        OcsProfileConnector connector(acc);
        QSignalSpy fetched(&connector, &OcsProfileConnector::hovercardFetched);
        QSignalSpy errors(&connector, &OcsProfileConnector::error);
        connector.fetchHovercard(QStringLiteral("bob"));
        QTRY_COMPARE(requestsTo(_server.requestLog(), "GET", QStringLiteral("/hovercard/v1/bob")).size(), 1);
        QTest::qWait(100);
        QCOMPARE(fetched.count(), 0);
        QCOMPARE(errors.count(), 0);
        QVERIFY(connector.hovercard()._actions.empty());
        acc->clearQNAMCache();
    }

    void clockCanBeReplaced()
    {
        const FixedClock fixed;
        const DateTimeProvider &clock = fixed;
        QCOMPARE(clock.currentDate(), QDate(2024, 2, 29));
        QCOMPARE(clock.currentDateTime().time(), QTime(12, 0));
        const DateTimeProvider system;
        QVERIFY(qAbs(system.currentDateTime().secsTo(QDateTime::currentDateTime())) < 5);
    }
};

TLN_TEST_GUI_MAIN(TestOcsProfileConnector)
#include "tst_ocsprofileconnector.moc"
