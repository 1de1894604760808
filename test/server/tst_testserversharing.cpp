// The test server's sharing API: the share store's rules, the recipient search, the activity
// filter and the share and tag properties of PROPFIND.

#include "testenvironment.h"
#include "corvathtestserver.h"
#include "testhttpclient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN::TestServer;

namespace {
const QString Shares = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");

/// The document the server's --seed option reads, used here through the API.
QJsonObject seedDocument()
{
    // The macro is a string literal joined to the file name at compile time. An unreadable or
    // malformed file gives an empty object, not an error.
    QFile file(QStringLiteral(TLN_TEST_DATA_DIR "/sharingseed.json"));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// The parsed envelope of an OCS answer. The status is the statuscode inside the body, not the HTTP
// status, and data stays a QJsonValue because it is an object for one share but an array for a
// listing.
struct Ocs
{
    int status = 0;
    QString message;
    QJsonValue data;
};

Ocs ocsOf(const Answer &answer)
{
    // A body that is not JSON falls through as empty objects and ends as status 0, which matches
    // none of the expected codes.
    const QJsonObject ocs = QJsonDocument::fromJson(answer.body).object().value(QLatin1String("ocs")).toObject();
    const QJsonObject meta = ocs.value(QLatin1String("meta")).toObject();
    return { meta.value(QLatin1String("statuscode")).toInt(), meta.value(QLatin1String("message")).toString(),
        ocs.value(QLatin1String("data")) };
}

const QList<QPair<QByteArray, QByteArray>> FormHeaders {
    { "Content-Type", "application/x-www-form-urlencoded" }, { "OCS-APIRequest", "true" }
};
} // namespace

// One server and its share store serve all the tests, which run in the order they are declared.
// Shares made by one test stay for the next ones, so checks compare counts before and after, use a
// path of their own or create a fresh share. Changed capabilities have to be put back for the same
// reason.
class TestServerSharing : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    HttpClient _client;

    // The form is sent as it stands, so callers encode it themselves: %40 for @ and + for a space.
    Ocs post(const QByteArray &form, const QString &user = QStringLiteral("alice"))
    {
        return ocsOf(_client.send("POST", Shares + QStringLiteral("?format=json"), form, FormHeaders, user));
    }
    // Takes the id as the server returned it on creation. A user other than alice is passed to
    // test access to someone else's share.
    Ocs put(const QString &id, const QByteArray &form, const QString &user = QStringLiteral("alice"))
    {
        return ocsOf(_client.send("PUT", Shares + QLatin1Char('/') + id + QStringLiteral("?format=json"), form, FormHeaders, user));
    }
    // The query is appended after an ampersand, so it must not start with one.
    Ocs get(const QString &query, const QString &user = QStringLiteral("alice"))
    {
        return ocsOf(_client.send("GET", Shares + QStringLiteral("?format=json&") + query, {}, FormHeaders, user));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start().isValid());
        // The address is known only once the server has started, and each request of the client
        // builds on it.
        _client.base = _server.baseUrl();
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice"));
        // The display name matters: the search for "bu" finds bob through it, and received shares
        // report it as the owner's name.
        _server.addUser(QStringLiteral("bob"), QStringLiteral("secret"), QStringLiteral("Bob Builder"));
        _server.addUser(QStringLiteral("carol"), QStringLiteral("secret"));
        QString error;
        // The tests below use names such as staff, t1 and r1 that this class never creates, so
        // they depend on the seed being accepted.
        QVERIFY2(_server.seedSharing(seedDocument(), &error), qPrintable(error));
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("Docs"));
        _server.putFile(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"), "a");
        // FromBob and BobRead lie in alice's tree but are treated as received from bob: shares of
        // their content are expected to name him as file owner.
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("FromBob"));
        _server.putFile(QStringLiteral("alice"), QStringLiteral("FromBob/b.txt"), "b");
        _server.putFile(QStringLiteral("alice"), QStringLiteral("FromBob/c.txt"), "c");
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("BobRead"));
    }

    // Each row gives a form, capabilities in force for that one request, and the expected outcome.
    // In the refused rows the permissions column is only a filler and is not compared.
    void creation_data()
    {
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<QJsonObject>("capabilities");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("permissions");

        const QJsonObject none;
        // Wraps a value in the nesting the capabilities use: pub("password", value) gives
        // files_sharing, then public, then password, then the value.
        const auto pub = [](const char *key, const QJsonObject &value) {
            return QJsonObject { { QStringLiteral("files_sharing"),
                QJsonObject { { QStringLiteral("public"), QJsonObject { { QLatin1String(key), value } } } } } };
        };
        const QJsonObject enforcedPassword = pub("password", QJsonObject { { QStringLiteral("enforced"), true } });
        const QJsonObject minimumLength { { QStringLiteral("password_policy"), QJsonObject { { QStringLiteral("minLength"), 10 } } } };

        // Permissions are a bit mask. No permissions are asked for here, so the share gets all
        // five bits: 1 + 2 + 4 + 8 + 16 = 31.
        QTest::newRow("user") << QByteArray("path=/Docs&shareType=0&shareWith=bob") << none << 200 << 31;
        // 31 without the create bit 4 and the delete bit 8 leaves 19.
        QTest::newRow("file never gets create or delete") << QByteArray("path=/Docs/a.txt&shareType=0&shareWith=bob") << none << 200 << 19;
        QTest::newRow("self") << QByteArray("path=/Docs&shareType=0&shareWith=alice") << none << 404 << 0;
        QTest::newRow("unknown user") << QByteArray("path=/Docs&shareType=0&shareWith=nobody") << none << 404 << 0;
        QTest::newRow("group") << QByteArray("path=/Docs&shareType=1&shareWith=staff") << none << 200 << 31;
        QTest::newRow("unknown group") << QByteArray("path=/Docs&shareType=1&shareWith=nope") << none << 404 << 0;
        // A link without a permissions field defaults to read only, unlike the 31 given to a user
        // or group.
        QTest::newRow("link") << QByteArray("path=/Docs&shareType=3") << none << 200 << 1;
        QTest::newRow("drop") << QByteArray("path=/Docs&shareType=3&permissions=4") << none << 200 << 4;
        // The create bit, the only one asked for, cannot apply to a file, so the request is
        // refused rather than reduced.
        QTest::newRow("drop on a file") << QByteArray("path=/Docs/a.txt&shareType=3&permissions=4") << none << 400 << 0;
        QTest::newRow("email") << QByteArray("path=/Docs&shareType=4&shareWith=x%40example.org") << none << 200 << 31;
        QTest::newRow("email without @") << QByteArray("path=/Docs&shareType=4&shareWith=x") << none << 400 << 0;
        QTest::newRow("federated") << QByteArray("path=/Docs&shareType=6&shareWith=x%40other.example") << none << 200 << 31;
        // An address on the server's own host is refused as a federated recipient, even though it
        // is well formed.
        QTest::newRow("federated at this server") << QByteArray("path=/Docs&shareType=6&shareWith=x%40127.0.0.1") << none << 400 << 0;
        QTest::newRow("team") << QByteArray("path=/Docs&shareType=7&shareWith=t1") << none << 200 << 31;
        QTest::newRow("room") << QByteArray("path=/Docs&shareType=10&shareWith=r1") << none << 200 << 31;
        QTest::newRow("unknown type") << QByteArray("path=/Docs&shareType=2&shareWith=bob") << none << 400 << 0;
        QTest::newRow("missing path") << QByteArray("path=/Nope&shareType=3") << none << 404 << 0;
        // This row and the next differ only in the password, so the enforced rule alone decides
        // between 403 and 200.
        QTest::newRow("enforced link password missing") << QByteArray("path=/Docs&shareType=3") << enforcedPassword << 403 << 0;
        QTest::newRow("enforced link password given") << QByteArray("path=/Docs&shareType=3&password=long+enough+1") << enforcedPassword << 200 << 1;
        // "short" has 5 characters against a minimum of 10. A password breaking the policy gives
        // 400, whereas a missing enforced one gives 403.
        QTest::newRow("password too short") << QByteArray("path=/Docs&shareType=3&password=short") << minimumLength << 400 << 0;
        QTest::newRow("past expiry") << QByteArray("path=/Docs&shareType=3&expireDate=2001-01-01") << none << 400 << 0;
        // Alice passes on a file she received. The result of 19 still includes the share bit 16.
        QTest::newRow("reshare capped") << QByteArray("path=/FromBob/b.txt&shareType=0&shareWith=carol") << none << 200 << 19;
        // BobRead is received with permission 1 only, as the PROPFIND test confirms, so the share
        // bit is missing and nothing can be passed on.
        QTest::newRow("reshare without the share bit") << QByteArray("path=/BobRead&shareType=0&shareWith=carol") << none << 403 << 0;
    }

    void creation()
    {
        QFETCH(QByteArray, form);
        QFETCH(QJsonObject, capabilities);
        QFETCH(int, status);
        QFETCH(int, permissions);
        const QJsonObject before = _server.capabilities();
        _server.mergeCapabilities(capabilities);
        const auto count = _server.shareRecords().size();
        const Ocs reply = post(form);
        // Restored before the first check, because a failing QCOMPARE returns from the function at
        // once and would leave this row's rules in force for later rows.
        _server.setCapabilities(before);
        QCOMPARE(reply.status, status);
        // A refusal has to explain itself and leave the store as it was; there is no record to
        // look at after that.
        if (status != 200) {
            QVERIFY(!reply.message.isEmpty());
            QCOMPARE(_server.shareRecords().size(), count);
            return;
        }
        const QJsonObject record = reply.data.toObject();
        QCOMPARE(record.value(QLatin1String("permissions")).toInt(), permissions);
        QVERIFY(!record.value(QLatin1String("id")).toString().isEmpty());
        // The plus signs of the form decode to spaces, so this is the plain text of the enforced
        // password row. A password field may be present, but not with that text.
        QVERIFY(!record.contains(QLatin1String("password")) || record.value(QLatin1String("password")).toString() != QLatin1String("long enough 1"));
        // Only links carry a token, and their public address is the base address, a fixed path and
        // that token.
        if (record.value(QLatin1String("share_type")).toInt() == 3) {
            const QString token = record.value(QLatin1String("token")).toString();
            QVERIFY(token.size() >= 15);
            QCOMPARE(record.value(QLatin1String("url")).toString(), _server.baseUrl().toString() + QStringLiteral("/index.php/s/") + token);
        }
    }

    // The key column is the field name in the reply, which can differ from the one in the form:
    // expireDate comes back as expiration. An empty key means only the status is checked.
    void editing_data()
    {
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");

        // Counted from today so the date stays in the future whenever the test runs.
        const QString later = QDate::currentDate().addDays(3).toString(QStringLiteral("yyyy-MM-dd"));
        QTest::newRow("label") << QByteArray("label=Team") << 200 << "label" << QJsonValue(QStringLiteral("Team"));
        QTest::newRow("note") << QByteArray("note=Hello+there") << 200 << "note" << QJsonValue(QStringLiteral("Hello there"));
        // Sent as the word true, but reported back as the number 1.
        QTest::newRow("hide download") << QByteArray("hideDownload=true") << 200 << "hide_download" << QJsonValue(1);
        // Only a date is sent; the reply adds midnight, so 2040-05-04 would return as 2040-05-04
        // 00:00:00.
        QTest::newRow("expiry") << ("expireDate=" + later.toLatin1()) << 200 << "expiration" << QJsonValue(later + QStringLiteral(" 00:00:00"));
        QTest::newRow("expiry past") << QByteArray("expireDate=2001-01-01") << 400 << QString() << QJsonValue();
        QTest::newRow("expiry malformed") << QByteArray("expireDate=tomorrow") << 400 << QString() << QJsonValue();
        // An empty value clears the date. The key must still be in the reply with null, since a
        // missing key would read as undefined and not compare equal.
        QTest::newRow("expiry removed") << QByteArray("expireDate=") << 200 << "expiration" << QJsonValue(QJsonValue::Null);
        QTest::newRow("permissions") << QByteArray("permissions=15") << 200 << "permissions" << QJsonValue(15);
        // Both fields are valid alone; an edit accepts just one field per request.
        QTest::newRow("two fields") << QByteArray("note=a&label=b") << 400 << QString() << QJsonValue();
        QTest::newRow("unknown field") << QByteArray("colour=red") << 400 << QString() << QJsonValue();
    }

    void editing()
    {
        QFETCH(QByteArray, form);
        QFETCH(int, status);
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // A fresh link for each row, so no edit builds on the one before.
        const QString id = post("path=/Docs&shareType=3").data.toObject().value(QLatin1String("id")).toString();
        const Ocs reply = put(id, form);
        QCOMPARE(reply.status, status);
        if (!key.isEmpty())
            QCOMPARE(reply.data.toObject().value(key), value);
        // Carol has no part in this link, so for her the share does not exist.
        QCOMPARE(put(id, "note=x", QStringLiteral("carol")).status, 404);
    }

    void enforcedRulesOnEditing()
    {
        const QJsonObject before = _server.capabilities();
        _server.mergeCapabilities(QJsonObject { { QStringLiteral("files_sharing"),
            QJsonObject { { QStringLiteral("public"),
                QJsonObject { { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } } },
                    { QStringLiteral("expire_date"), QJsonObject { { QStringLiteral("enforced"), true }, { QStringLiteral("days"), 7 } } } } } } } });
        // The form satisfies the password rule but leaves out the expiry, which the server then
        // has to fill in.
        const Ocs created = post("path=/Docs&shareType=3&password=Secret+pass+1");
        // The rules are lifted before the checks, which may return early, and merged again for the
        // edits further down.
        _server.setCapabilities(before);
        QCOMPARE(created.status, 200);
        const QJsonObject record = created.data.toObject();
        // No date was sent, so the enforced 7 days apply, counted from today.
        QCOMPARE(record.value(QLatin1String("expiration")).toString(),
            QDate::currentDate().addDays(7).toString(QStringLiteral("yyyy-MM-dd 00:00:00")));
        // The form names no recipient, yet this password-protected link must hold a string here.
        QVERIFY(record.value(QLatin1String("share_with")).isString());
        const QString id = record.value(QLatin1String("id")).toString();
        QVERIFY(_server.checkSharePassword(id, QStringLiteral("Secret pass 1")));
        // The newest record is expected to be last. The stored form must not contain the password
        // in plain text, while checkSharePassword() still accepts it.
        QVERIFY(!QJsonDocument(_server.shareRecords().last()).toJson().contains("Secret pass"));

        _server.mergeCapabilities(QJsonObject { { QStringLiteral("files_sharing"),
            QJsonObject { { QStringLiteral("public"),
                QJsonObject { { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } } },
                    { QStringLiteral("expire_date"), QJsonObject { { QStringLiteral("enforced"), true }, { QStringLiteral("days"), 7 } } } } } } } });
        // An empty value would normally remove the password or the expiry; under enforced rules
        // both removals are refused. All three edits are sent before the capabilities are
        // restored, and judged afterwards.
        const Ocs removePassword = put(id, "password=");
        const Ocs removeExpiry = put(id, "expireDate=");
        // Eight days is one past the limit of 7.
        const Ocs tooLate = put(id, "expireDate=" + QDate::currentDate().addDays(8).toString(QStringLiteral("yyyy-MM-dd")).toLatin1());
        _server.setCapabilities(before);
        QCOMPARE(removePassword.status, 403);
        QVERIFY(!removePassword.message.isEmpty());
        QCOMPARE(removeExpiry.status, 400);
        QCOMPARE(tooLate.status, 400);
        // The refused removal must have left the old password working.
        QVERIFY(_server.checkSharePassword(id, QStringLiteral("Secret pass 1")));
    }

    void listingAndDeleting()
    {
        QCOMPARE(get(QStringLiteral("path=/Nowhere&reshares=true")).status, 404);
        // No other test shares c.txt, so the listing below can expect exactly one entry. b.txt
        // would not do, as the creation test already reshared it.
        const QString own = post("path=/FromBob/c.txt&shareType=3").data.toObject().value(QLatin1String("id")).toString();
        // Bob, the file owner, shares the same file with carol.
        const Ocs bobs = post("path=/Shared/c.txt&shareType=0&shareWith=carol", QStringLiteral("bob"));
        QCOMPARE(bobs.status, 404); // bob's tree does not hold the file: nothing is mounted

        const QJsonArray listed = get(QStringLiteral("path=/FromBob/c.txt&reshares=true")).data.toArray();
        QCOMPARE(listed.size(), 1);
        const QJsonObject reshare = listed.at(0).toObject();
        // The two owners differ on a reshare: alice made the share, while the file belongs to bob.
        QCOMPARE(reshare.value(QLatin1String("uid_owner")).toString(), QStringLiteral("alice"));
        QCOMPARE(reshare.value(QLatin1String("uid_file_owner")).toString(), QStringLiteral("bob"));
        QCOMPARE(reshare.value(QLatin1String("path")).toString(), QStringLiteral("/FromBob/c.txt"));

        const QJsonArray withMe = get(QStringLiteral("shared_with_me=true&path=/FromBob")).data.toArray();
        QCOMPARE(withMe.size(), 1);
        QCOMPARE(withMe.at(0).toObject().value(QLatin1String("displayname_owner")).toString(), QStringLiteral("Bob Builder"));
        // Without the path filter both received items appear. No test here shares another user's
        // item with alice, so the seed alone decides this count.
        QCOMPARE(get(QStringLiteral("shared_with_me=true")).data.toArray().size(), 2);

        const auto remove = [this](const QString &id, const QString &user) {
            return ocsOf(_client.send("DELETE", Shares + QLatin1Char('/') + id + QStringLiteral("?format=json"), {}, FormHeaders, user)).status;
        };
        // The order matters: the refused attempt must leave the share for alice to delete, and her
        // second attempt shows that it is gone.
        QCOMPARE(remove(own, QStringLiteral("carol")), 403);
        QCOMPARE(remove(own, QStringLiteral("alice")), 200);
        QCOMPARE(remove(own, QStringLiteral("alice")), 404);
    }

    void sharees_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("found"); // "key:id" of "data", "exact:key:id" of "exact", comma-separated, sorted

        // "bu" matches "Bob Builder" regardless of case. The expected text is in sorted order,
        // since the test sorts what it finds.
        QTest::newRow("name part") << "search=bu" << "circles:t1,rooms:r1,users:bob";
        // The term equals the whole id, so bob appears under exact only and is not repeated among
        // the partial matches.
        QTest::newRow("exact id") << "search=bob" << "exact:users:bob";
        QTest::newRow("never the caller") << "search=alice" << "";
        QTest::newRow("group") << "search=staf" << "groups:staff";
        // A complete address could be a mailbox or a federated account, so it is offered as both.
        QTest::newRow("address") << "search=bo%40far.example" << "exact:emails:bo@far.example,exact:remotes:bo@far.example";
        // The same term finds the address only with lookup=true, so the flag alone makes the
        // difference to the next row.
        QTest::newRow("lookup only when asked") << "search=far&lookup=false" << "";
        QTest::newRow("lookup") << "search=far&lookup=true" << "lookup:bo@far.example";
    }

    void sharees()
    {
        QFETCH(QString, query);
        QFETCH(QString, found);
        // No user is passed, so the client's default applies; the row that expects alice to be
        // left out relies on that being her.
        const Answer answer = _client.send("GET",
            QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees?format=json&itemType=file&") + query, {}, FormHeaders);
        const QJsonObject data = ocsOf(answer).data.toObject();
        QStringList seen;
        // Turns each entry into a "key:id" text, for example "users:bob". A value that is not an
        // array yields no elements, so the first call skips the "exact" object and the second call
        // reads it with its own prefix.
        const auto collect = [&seen](const QJsonObject &object, const QString &prefix) {
            for (auto it = object.begin(); it != object.end(); ++it) {
                for (const QJsonValue &element : it.value().toArray())
                    seen.append(prefix + it.key() + QLatin1Char(':')
                        + element.toObject().value(QLatin1String("value")).toObject().value(QLatin1String("shareWith")).toString());
            }
        };
        collect(data, QString());
        collect(data.value(QLatin1String("exact")).toObject(), QStringLiteral("exact:"));
        seen.sort();
        QCOMPARE(seen.join(QLatin1Char(',')), found);
    }

    void activitiesOfOneItemOldestFirst()
    {
        // The object id narrows the list to one item, and sort=asc puts the older activity first;
        // the exact count shows that other items are filtered out.
        const Answer answer = _client.send("GET",
            QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity/filter?format=json&sort=asc&object_type=files&object_id=3000000001"),
            {}, FormHeaders);
        const QJsonArray data = ocsOf(answer).data.toArray();
        QCOMPARE(data.size(), 2);
        QCOMPARE(data.at(0).toObject().value(QLatin1String("subject")).toString(), QStringLiteral("first"));
        QCOMPARE(data.at(1).toObject().value(QLatin1String("subject")).toString(), QStringLiteral("second"));
    }

    void propfindReportsSharingAndTags()
    {
        // The properties come from several namespaces, but the results are looked up by local name
        // alone.
        const QByteArray body = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" "
                                "xmlns:oc=\"http://open-collaboration-services.org/ns\" xmlns:pl=\"http://pellion.org/ns\" "
                                "xmlns:cv=\"http://corvath.org/ns\"><d:prop><oc:share-permissions/><pl:share-types/>"
                                "<pl:fileid/><cv:tags/><cv:system-tags/></d:prop></d:propfind>";
        const auto propfind = [&](const QString &path) {
            // Depth 0 asks for the item itself without its children, so the first entry is the one
            // wanted.
            const Answer answer = _client.send("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/") + path, body, { { "Depth", "0" } });
            return parseMultistatus(answer.body).first();
        };
        // Creates the link here, so the check for type 3 does not rely on an earlier test. Other
        // types may be listed too, since the creation test shares the same file with bob.
        post("path=/Docs/a.txt&shareType=3");
        const auto own = propfind(QStringLiteral("Docs/a.txt"));
        // The property reports 31 even for a file, although a user share made from one is cut to
        // 19.
        QCOMPARE(own.value(QStringLiteral("share-permissions")), QStringLiteral("31"));
        QVERIFY(own.value(QStringLiteral("share-types")).contains(QLatin1String("3")));
        QCOMPARE(own.value(QStringLiteral("tags")), QStringLiteral("<tag>red<tag>blue"));
        QCOMPARE(own.value(QStringLiteral("system-tags")), QStringLiteral("<system-tag>approved"));
        // Ids in this range exceed a signed 32-bit integer, whose largest value is 2147483647, so
        // the comparison uses 64 bits.
        QVERIFY(own.value(QStringLiteral("fileid")).toLongLong() > 3000000000LL);
        QCOMPARE(propfind(QStringLiteral("BobRead")).value(QStringLiteral("share-permissions")), QStringLiteral("1"));

        // With these letters Docs loses the share bit: 31 - 16 = 15. The change stays on the
        // shared server, so a test added after this one would see it.
        _server.setPermissions(QStringLiteral("alice"), QStringLiteral("Docs"), QStringLiteral("GDNVCK"));
        QCOMPARE(propfind(QStringLiteral("Docs")).value(QStringLiteral("share-permissions")), QStringLiteral("15"));
    }

    void seedRejectsEntriesWithoutIds()
    {
        // A separate server, never started, keeps the rejected seed away from the shared one;
        // seeding needs no running server.
        CorvathTestServer server;
        QString error;
        QVERIFY(!server.seedSharing(QJsonDocument::fromJson("{\"groups\": [{\"displayName\": \"x\"}]}").object(), &error));
        // The group has a display name but no id, and the message has to name the section at
        // fault.
        QVERIFY(error.contains(QLatin1String("groups")));
    }
};

TLN_TEST_MAIN(TestServerSharing)
#include "tst_testserversharing.moc"
