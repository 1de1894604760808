// The server side of the tray: activities, notifications and their actions, unified search, the
// chat app and group folders.

#include "testenvironment.h"
#include "corvathtestserver.h"
#include "testhttpclient.h"
#include "trayhandler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace TLN::TestServer;

namespace {
QJsonValue ocsData(const Answer &answer)
{
    return QJsonDocument::fromJson(answer.body)[QStringLiteral("ocs")][QStringLiteral("data")];
}

QJsonObject activity(int id)
{
    return QJsonObject { { QStringLiteral("activity_id"), id },
        { QStringLiteral("type"), QStringLiteral("file_created") },
        { QStringLiteral("subject"), QStringLiteral("Activity %1").arg(id) } };
}

QList<int> ids(const QJsonValue &list, const QString &key)
{
    QList<int> result;
    for (const QJsonValue &v : list.toArray())
        result.append(v[key].toInt());
    return result;
}
} // namespace

class TestServerTray : public QObject
{
    Q_OBJECT

private:
    CorvathTestServer _server;
    HttpClient _client;

private Q_SLOTS:
    void initTestCase()
    {
        _client.base = _server.start();
        QVERIFY2(_client.base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        _server.mergeCapabilities(trayCapabilities());
    }

    void activitiesPageNewestFirst()
    {
        QJsonArray all;
        for (int id : { 3, 120, 7, 55, 1 })
            all.append(activity(id));
        _server.setActivities(QStringLiteral("alice"), all);
        const QString path
            = QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity?format=json&previews=true&limit=2");
        Answer first = _client.send("GET", path + QStringLiteral("&since=0"));
        QCOMPARE(first.status, 200);
        QCOMPARE(ids(ocsData(first), QStringLiteral("activity_id")), (QList<int> { 120, 55 }));
        Answer second = _client.send("GET", path + QStringLiteral("&since=55"));
        QCOMPARE(ids(ocsData(second), QStringLiteral("activity_id")), (QList<int> { 7, 3 }));
        QCOMPARE(_client.send("GET", path + QStringLiteral("&since=1")).status, 304);

        _server.injectFault("GET", QStringLiteral("/apps/activity/"), 500);
        QCOMPARE(_client.send("GET", path).status, 500);
    }

    void notificationsEtagCycle()
    {
        const QJsonArray list { QJsonObject { { QStringLiteral("notification_id"), 4 } },
            QJsonObject { { QStringLiteral("notification_id"), 9 } } };
        _server.setNotifications(QStringLiteral("alice"), list);
        const QString path = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications?format=json");
        const Answer fresh = _client.send("GET", path);
        QCOMPARE(fresh.status, 200);
        const QByteArray etag = fresh.header("ETag");
        QVERIFY(!etag.isEmpty());
        QCOMPARE(_client.send("GET", path, {}, { { "If-None-Match", etag } }).status, 304);

        QCOMPARE(
            _client.send("DELETE", QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/4?format=json"))
                .status,
            200);
        QCOMPARE(
            ids(_server.notifications(QStringLiteral("alice")), QStringLiteral("notification_id")), QList<int> { 9 });
        const Answer changed = _client.send("GET", path, {}, { { "If-None-Match", etag } });
        QCOMPARE(changed.status, 200);
        QVERIFY(changed.header("ETag") != etag);
        QCOMPARE(
            _client.send("DELETE", QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/4?format=json"))
                .status,
            404);

        _server.setNotificationsEtag(false);
        const Answer bare = _client.send("GET", path, {}, { { "If-None-Match", changed.header("ETag") } });
        QCOMPARE(bare.status, 200);
        QVERIFY(bare.header("ETag").isEmpty());
        _server.setNotificationsEtag(true);
    }

    void actionLinksAnswerChosenCode()
    {
        _server.setActionStatus(202);
        _server.clearRequestLog();
        const Answer answer = _client.send("POST", QStringLiteral("/test/actions/accept/1"));
        QCOMPARE(answer.status, 200);
        QVERIFY(answer.body.startsWith("<?xml version=\"1.0\"?>"));
        QVERIFY(answer.body.contains("<statuscode>202</statuscode>"));
        QCOMPARE(_server.requestLog().last().path, QStringLiteral("/test/actions/accept/1"));
        _server.setActionStatus(200);
    }

    void searchPages()
    {
        _server.setSearchProviders(QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("files") },
            { QStringLiteral("name"), QStringLiteral("Files") }, { QStringLiteral("order"), 1 } } });
        QJsonArray entries;
        for (int i = 0; i < 7; ++i)
            entries.append(QJsonObject { { QStringLiteral("title"), QStringLiteral("report %1").arg(i) } });
        entries.append(QJsonObject { { QStringLiteral("title"), QStringLiteral("other") } });
        _server.setSearchEntries(QStringLiteral("files"), entries, 5);
        QCOMPARE(
            ocsData(_client.send("GET", QStringLiteral("/ocs/v2.php/search/providers?format=json"))).toArray().size(),
            1);
        const QString base = QStringLiteral("/ocs/v2.php/search/providers/files/search?format=json&term=Report");
        const QJsonValue first = ocsData(_client.send("GET", base));
        QCOMPARE(first[QStringLiteral("entries")].toArray().size(), 5);
        QCOMPARE(first[QStringLiteral("isPaginated")].toBool(), true);
        QCOMPARE(first[QStringLiteral("cursor")].toInt(), 5);
        const QJsonValue second = ocsData(_client.send("GET", base + QStringLiteral("&cursor=5")));
        QCOMPARE(second[QStringLiteral("entries")].toArray().size(), 2);
        QCOMPARE(second[QStringLiteral("isPaginated")].toBool(), false);
    }

    void chatReplyAndCall()
    {
        const Answer reply
            = _client.send("POST", QStringLiteral("/ocs/v2.php/apps/murmel/api/v1/chat/tok1?format=json"),
                "message=hello%20there&replyTo=123", { { "Content-Type", "application/x-www-form-urlencoded" } });
        QCOMPARE(reply.status, 201);
        QCOMPARE(ocsData(reply)[QStringLiteral("message")].toString(), QStringLiteral("hello there"));
        const QJsonObject stored = _server.chatMessages().last().toObject();
        QCOMPARE(stored[QStringLiteral("token")].toString(), QStringLiteral("tok1"));
        QCOMPARE(stored[QStringLiteral("replyTo")].toString(), QStringLiteral("123"));
        QCOMPARE(
            _client.send("POST", QStringLiteral("/ocs/v2.php/apps/murmel/api/v1/chat/tok1?format=json")).status, 400);

        _server.setCallParticipants(QStringLiteral("tok1"),
            QJsonArray { QJsonObject { { QStringLiteral("actorId"), QStringLiteral("bob") } } });
        for (const char *version : { "v1", "v4" }) {
            const Answer call = _client.send("GET",
                QStringLiteral("/ocs/v2.php/apps/murmel/api/%1/call/tok1?format=json").arg(QLatin1String(version)));
            QCOMPARE(call.status, 200);
            QCOMPARE(ocsData(call).toArray().size(), 1);
        }
        QCOMPARE(
            _client.send("GET", QStringLiteral("/ocs/v2.php/apps/murmel/api/v4/call/none?format=json")).status, 404);
    }

    void groupFoldersAndIcons()
    {
        _server.setGroupFolders(QStringLiteral("alice"), { QStringLiteral("Projects/2024"), QStringLiteral("Docs") });
        const QJsonObject data = ocsData(
            _client.send("GET", QStringLiteral("/index.php/apps/groupfolders/folders?format=json&applicable=1")))
                                     .toObject();
        QStringList mounts;
        for (const QJsonValue &v : data)
            mounts.append(v[QStringLiteral("mount_point")].toString());
        QCOMPARE(mounts, (QStringList { QStringLiteral("Projects/2024"), QStringLiteral("Docs") }));
        const Answer icon = _client.send("GET", QStringLiteral("/index.php/apps/theming/img/core/filetypes/text.svg"));
        QCOMPARE(icon.status, 200);
        QVERIFY(icon.body.startsWith("<svg"));
    }

    void seedLoadsEverything()
    {
        CorvathTestServer server;
        QString error;
        QVERIFY(!server.loadSeed(QJsonObject { { QStringLiteral("users"), QJsonArray { QJsonObject {} } } }, &error));
        QVERIFY(!error.isEmpty());
        const QJsonObject seed
            = QJsonDocument::fromJson("{\"users\": [{\"user\": \"carol\", \"password\": \"pw\","
                                      " \"files\": {\"Docs/\": \"\", \"Docs/a.txt\": \"hi\"},"
                                      " \"activities\": [{\"activity_id\": 1, \"datetime\": -60}],"
                                      " \"notifications\": [{\"notification_id\": 2}], \"groupFolders\": [\"Team\"]}],"
                                      " \"navigationApps\": [{\"id\": \"activity\", \"name\": \"Activity\"}]}")
                  .object();
        QVERIFY2(server.loadSeed(seed, &error), qPrintable(error));
        QCOMPARE(server.fileContent(QStringLiteral("carol"), QStringLiteral("Docs/a.txt")), QByteArray("hi"));
        QCOMPARE(server.notifications(QStringLiteral("carol")).size(), 1);
        HttpClient client;
        client.base = server.start();
        const Answer answer
            = client.send("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity?format=json"), {}, {},
                QStringLiteral("carol"), QStringLiteral("pw"));
        const QDateTime when
            = QDateTime::fromString(ocsData(answer)[0][QStringLiteral("datetime")].toString(), Qt::ISODate);
        QVERIFY(when.isValid() && when < QDateTime::currentDateTimeUtc());
    }
};

TLN_TEST_MAIN(TestServerTray)
#include "tst_testservertray.moc"
