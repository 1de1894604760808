/*
 * Drives the OCS user status connector against an in-process test server and checks both ends: the
 * signals and status on the connector's side, the requests and stored values on the server's. One
 * server serves the whole class, and its faults and request log are cleared before each test, so
 * canned replies and request counts do not carry over. Tests that need odd or failing input inject
 * a canned reply; the set and clear test relies on what the server itself stores. Signal spies are
 * made before the call they watch, because the replies arrive later through the event loop.
 */
#include "ocsuserstatusconnector.h"
#include "servicestestutil.h"
#include "testenvironment.h"

#include <QJsonArray>
#include <QSignalSpy>

using namespace TLN;
using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;
using OnlineStatus = TLN::UserStatus::OnlineStatus;

namespace {

// Both flags are needed for a change to go out: refusals() takes away one or the other and gets an
// error instead.
const char *userStatusCapabilities = R"({"user_status": {"enabled": true, "supports_emoji": true}})";
// Kept without an end anchor, because the tests append either '$' for a fault pattern or a subpath
// such as "/message/custom".
const QString statusPath = QStringLiteral("/apps/user_status/api/v1/user_status");

// Wraps the data in the OCS envelope with a status code of 200. For example, a status of "away"
// becomes {"ocs":{"data":{"status":"away"},"meta":{"statuscode":200}}}.
QByteArray statusReply(const QJsonObject &data)
{
    return QJsonDocument(
        QJsonObject { { QStringLiteral("ocs"),
            QJsonObject { { QStringLiteral("meta"), QJsonObject { { QStringLiteral("statuscode"), 200 } } },
                { QStringLiteral("data"), data } } } })
        .toJson(QJsonDocument::Compact);
}

} // namespace

class TestUserStatusConnector : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

private Q_SLOTS:
    void initTestCase()
    {
        // Signal arguments of these types are stored by the spies as variants, and the tests read
        // them back with value<>().
        qRegisterMetaType<UserStatus>();
        qRegisterMetaType<UserStatusConnector::Error>();
        _base = _server.start();
        // A failure here makes Qt Test skip the test functions, so none of them runs without a
        // server.
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(ServiceUser, ServicePassword);
    }

    // Qt Test calls this before every test function and every data row. A fault injected with a
    // count of -1 would otherwise still answer in the next row.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void readsTheStatus_data()
    {
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("hasClearAt");
        // Compared only when hasClearAt is true; rows without a clear time put 0 here as a filler.
        QTest::addColumn<quint64>("clearAt");
        QTest::addColumn<QString>("message");

        // The state is matched whatever its case, and blanks around the message are trimmed: "
        // busy " is expected as "busy".
        QTest::newRow("dnd in capitals with a time")
            << QJsonObject { { "status", "DND" }, { "clearAt", 1700000000 }, { "message", "  busy " },
                   { "icon", " x " }, { "messageId", "meeting" }, { "messageIsPredefined", true } }
            << int(OnlineStatus::DoNotDisturb) << true << quint64(1700000000) << QStringLiteral("busy");
        QTest::newRow("null clear time") << QJsonObject { { "status", "away" }, { "clearAt", QJsonValue::Null } }
                                         << int(OnlineStatus::Away) << false << quint64(0) << QString();
        // A state the connector does not know falls back to Online instead of failing the fetch.
        QTest::newRow("unknown status") << QJsonObject { { "status", "sleeping" } } << int(OnlineStatus::Online)
                                        << false << quint64(0) << QString();
        // Differs from the null row: a value that is present but not a number still gives a clear
        // time, with timestamp 0.
        QTest::newRow("clear time not a number") << QJsonObject { { "status", "invisible" }, { "clearAt", "soon" } }
                                                 << int(OnlineStatus::Invisible) << true << quint64(0) << QString();
    }

    void readsTheStatus()
    {
        QFETCH(QJsonObject, data);
        QFETCH(int, state);
        QFETCH(bool, hasClearAt);
        QFETCH(quint64, clearAt);
        QFETCH(QString, message);
        // The '$' ends the pattern at the bare status path, keeping it apart from the longer paths
        // below it.
        _server.injectFault("GET", statusPath + QLatin1Char('$'), 200, statusReply(data), -1);
        AccountPtr account = makeServiceAccount(_base, capabilitiesFrom(userStatusCapabilities));
        OcsUserStatusConnector connector(account);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);
        QSignalSpy changed(&connector, &UserStatusConnector::serverUserStatusChanged);
        connector.fetchUserStatus();
        QTRY_COMPARE(fetched.count(), 1);

        const UserStatus status = connector.userStatus();
        QCOMPARE(int(status.state()), state);
        // A new connector already stands at Online, so the "unknown status" row, which ends at
        // Online, expects no change signal; the other rows expect one.
        QCOMPARE(changed.count(), state == int(OnlineStatus::Online) ? 0 : 1);
        QCOMPARE(status.clearAt().has_value(), hasClearAt);
        if (hasClearAt) {
            QCOMPARE(status.clearAt()->_type, ClearAtType::Timestamp);
            QCOMPARE(status.clearAt()->_timestamp, clearAt);
        }
        QCOMPARE(status.message(), message);
        account->clearQNAMCache();
    }

    // One chain of changes on a single connector, where each stage starts from the status the one
    // before left. The spies are never cleared, so their counts add up over the whole test.
    void setsAndClearsTheStatus()
    {
        AccountPtr account = makeServiceAccount(_base, capabilitiesFrom(userStatusCapabilities));
        OcsUserStatusConnector connector(account);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);
        QSignalSpy set(&connector, &UserStatusConnector::userStatusSet);
        QSignalSpy cleared(&connector, &UserStatusConnector::messageCleared);

        ClearAt inAnHour;
        // A period is relative, here 3600 seconds from now; the server ends up with an absolute
        // time, which is checked further down.
        inAnHour._type = ClearAtType::Period;
        inAnHour._period = 3600;
        connector.setUserStatus(UserStatus(
            {}, QStringLiteral("Writing"), QStringLiteral("\u270D"), OnlineStatus::DoNotDisturb, false, inAnHour));
        // A second change while the first is on its way is dropped.
        connector.setUserStatus(UserStatus({}, QStringLiteral("Other"), {}, OnlineStatus::Away, false));
        // The count fits one signal for each PUT: one for the online status and one for the
        // message. The dropped change adds none.
        QTRY_COMPARE(set.count(), 2);
        // The custom message is read back from the server before it counts as set.
        QTRY_COMPARE(fetched.count(), 1);
        QCOMPARE(connector.userStatus().message(), QStringLiteral("Writing"));
        QCOMPARE(connector.userStatus().state(), OnlineStatus::DoNotDisturb);

        const QJsonObject stored = _server.userStatus(ServiceUser);
        QCOMPARE(stored.value(QStringLiteral("status")).toString(), QStringLiteral("dnd"));
        QCOMPARE(stored.value(QStringLiteral("message")).toString(), QStringLiteral("Writing"));
        const qint64 clearTime = stored.value(QStringLiteral("clearAt")).toInteger();
        // The two clocks are read at different moments, so the stored time may be up to a minute
        // away from now plus 3600.
        QVERIFY(qAbs(clearTime - (QDateTime::currentSecsSinceEpoch() + 3600)) < 60);
        const auto log = _server.requestLog();
        // One PUT of each kind proves the drop: a second change let through would have added its
        // own.
        QCOMPARE(requestsTo(log, "PUT", statusPath + QStringLiteral("/status")).size(), 1);
        QCOMPARE(requestsTo(log, "PUT", statusPath + QStringLiteral("/message/custom")).size(), 1);

        // A predefined message with an unchanged online status sends only the message.
        _server.clearRequestLog();
        // Starting from the current status keeps DoNotDisturb, which is why no PUT for the online
        // status is expected.
        UserStatus predefined = connector.userStatus();
        predefined.setId(QStringLiteral("meeting"));
        predefined.setMessagePredefined(true);
        // An empty clear time has to reach the server as an explicit JSON null, as the body check
        // below shows.
        predefined.setClearAt({});
        connector.setUserStatus(predefined);
        QTRY_COMPARE(set.count(), 3);
        QTRY_COMPARE(fetched.count(), 2);
        const auto predefinedLog = _server.requestLog();
        QCOMPARE(requestsTo(predefinedLog, "PUT", statusPath + QStringLiteral("/status")).size(), 0);
        const auto messagePuts = requestsTo(predefinedLog, "PUT", statusPath + QStringLiteral("/message/predefined"));
        QCOMPARE(messagePuts.size(), 1);
        // The whole body is compared, so the old text "Writing", still in the copied status, must
        // not be sent along.
        QCOMPARE(QJsonDocument::fromJson(messagePuts[0].body).object(),
            QJsonObject({ { QStringLiteral("messageId"), QStringLiteral("meeting") },
                { QStringLiteral("clearAt"), QJsonValue::Null } }));
        // This text comes from the server, which looks it up by the id "meeting".
        QCOMPARE(connector.userStatus().message(), QStringLiteral("In a meeting"));

        connector.clearMessage();
        QTRY_COMPARE(cleared.count(), 1);
        const UserStatus after = connector.userStatus();
        // Clearing the message takes its id, icon and clear time with it but leaves the online
        // status alone.
        QCOMPARE(after.state(), OnlineStatus::DoNotDisturb);
        QVERIFY(after.message().isEmpty());
        QVERIFY(after.id().isEmpty());
        QVERIFY(after.icon().isEmpty());
        QVERIFY(!after.clearAt());
        QVERIFY(_server.userStatus(ServiceUser).value(QStringLiteral("message")).toString().isEmpty());
        account->clearQNAMCache();
    }

    void readsPredefinedStatuses()
    {
        // The 7 is not an object and is skipped, so the four objects after it land at indexes 0 to
        // 3.
        const QJsonArray list { 7, QJsonObject { { "id", "a" }, { "clearAt", QJsonObject { { "type", "period" } } } },
            QJsonObject { { "message", "m" }, { "clearAt", QJsonObject { { "type", "end-of" }, { "time", "week" } } } },
            QJsonObject { { "id", "c" }, { "clearAt", QJsonObject { { "type", "eventually" } } } },
            QJsonObject { { "id", "d" }, { "clearAt", "never" } } };
        const QByteArray body = QJsonDocument(
            QJsonObject {
                { "ocs", QJsonObject { { "meta", QJsonObject { { "statuscode", 200 } } }, { "data", list } } } })
                                    .toJson(QJsonDocument::Compact);
        _server.injectFault("GET", QStringLiteral("predefined_statuses"), 200, body);
        AccountPtr account = makeServiceAccount(_base, capabilitiesFrom(userStatusCapabilities));
        OcsUserStatusConnector connector(account);
        QSignalSpy predefined(&connector, &UserStatusConnector::predefinedStatusesFetched);
        connector.fetchPredefinedStatuses();
        QTRY_COMPARE(predefined.count(), 1);

        const auto statuses = predefined.first().first().value<QList<UserStatus>>();
        QCOMPARE(statuses.size(), 4);
        QCOMPARE(statuses[0].id(), QStringLiteral("a"));
        // Fields absent from an entry get placeholder texts, not empty strings.
        QCOMPARE(statuses[0].message(), QStringLiteral("No message"));
        QCOMPARE(statuses[0].icon(), QStringLiteral("no-icon"));
        QVERIFY(statuses[0].messagePredefined());
        QCOMPARE(statuses[0].clearAt()->_type, ClearAtType::Period);
        // A period without a "time" counts as 0 seconds.
        QCOMPARE(statuses[0].clearAt()->_period, 0);
        QCOMPARE(statuses[1].id(), QStringLiteral("no-id"));
        QCOMPARE(statuses[1].clearAt()->_type, ClearAtType::EndOf);
        QCOMPARE(statuses[1].clearAt()->_endOf, QStringLiteral("week"));
        // An unknown type such as "eventually" is read as a period.
        QCOMPARE(statuses[2].clearAt()->_type, ClearAtType::Period);
        // Here clearAt is a plain string, not an object, so no clear time results.
        QVERIFY(!statuses[3].clearAt());

        // The end of the week is the start of the next Monday.
        const QDateTime monday
            = QDateTime::fromSecsSinceEpoch(OcsUserStatusConnector::clearAtToTimestamp(*statuses[1].clearAt()));
        QCOMPARE(monday.date().dayOfWeek(), 1);
        QCOMPARE(monday.time(), QTime(0, 0));
        // Seen from a Wednesday the next Monday is 5 days off, from a Sunday 1, and from a Monday
        // 7: never today, at most a week ahead.
        QVERIFY(monday.date() > QDate::currentDate());
        QVERIFY(monday.date() <= QDate::currentDate().addDays(7));
        account->clearQNAMCache();
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<int>("expected");
        QTest::newRow("no user status") << QStringLiteral("{}")
                                        << int(UserStatusConnector::Error::UserStatusNotSupported);
        QTest::newRow("no emojis") << QStringLiteral(R"({"user_status": {"enabled": true}})")
                                   << int(UserStatusConnector::Error::EmojisNotSupported);
    }

    void refusals()
    {
        QFETCH(QString, capabilities);
        QFETCH(int, expected);
        // The temporary from toUtf8() lives until the end of the full expression, so the pointer
        // is valid during the call.
        AccountPtr account = makeServiceAccount(_base, capabilitiesFrom(capabilities.toUtf8().constData()));
        OcsUserStatusConnector connector(account);
        QSignalSpy errors(&connector, &UserStatusConnector::error);
        connector.setUserStatus(
            UserStatus({}, QStringLiteral("hi"), QStringLiteral(":)"), OnlineStatus::Online, false));
        // Compared without waiting: the refusal is signalled while setUserStatus() is still
        // running.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(int(errors.first().first().value<UserStatusConnector::Error>()), expected);
        // Gives a request sent by mistake time to reach the log; without the pause the check below
        // could pass too early.
        QTest::qWait(100);
        QVERIFY(requestsTo(_server.requestLog(), "PUT", QStringLiteral("/message/custom")).isEmpty());
        account->clearQNAMCache();
    }

    void failedRequestKeepsTheStatus()
    {
        _server.injectFault("GET", statusPath + QLatin1Char('$'), 500, {}, -1);
        AccountPtr account = makeServiceAccount(_base, capabilitiesFrom(userStatusCapabilities));
        OcsUserStatusConnector connector(account);
        QSignalSpy errors(&connector, &UserStatusConnector::error);
        connector.fetchUserStatus();
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().value<UserStatusConnector::Error>(),
            UserStatusConnector::Error::CouldNotFetchUserStatus);
        // Nothing was fetched before, so the status that must survive the error is the initial
        // Online.
        QCOMPARE(connector.userStatus().state(), OnlineStatus::Online);
        account->clearQNAMCache();
    }

    void accountRelaysItsConnector()
    {
        _server.injectFault("GET", statusPath + QLatin1Char('$'), 200, statusReply({ { "status", "away" } }), -1);
        // Made without the user status capability, so that setting it later has something to
        // change.
        AccountPtr account = makeServiceAccount(_base);
        QSignalSpy statusChanged(account.data(), &Account::userStatusChanged);
        QSignalSpy serverChanged(account.data(), &Account::serverUserStatusChanged);
        const auto before = account->userStatusConnector();
        account->setCapabilities(capabilitiesFrom(userStatusCapabilities));
        QVERIFY(account->userStatusConnector() != before);
        // The test never asks for a fetch: new capabilities alone bring a new connector and the
        // status from the server.
        QTRY_COMPARE(statusChanged.count(), 1);
        QCOMPARE(serverChanged.count(), 1);
        QCOMPARE(account->userStatusConnector()->userStatus().state(), OnlineStatus::Away);

        // The connector holds no strong reference back: the account goes when its owners let go.
        QWeakPointer<Account> weak = account;
        // Has to come before the reset, which leaves the pointer null.
        account->clearQNAMCache();
        account.reset();
        QVERIFY(weak.isNull());
    }
};

TLN_TEST_MAIN(TestUserStatusConnector)
#include "tst_userstatusconnector.moc"
