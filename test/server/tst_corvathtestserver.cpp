/*
 * Drives a test cloud server over HTTP and checks its status pages, OCS calls, logins, WebDAV
 * listings, transfers and path handling. Requests go out through one HTTP client, while the server
 * object's own methods prepare accounts and trees and read them back, so that an answer can be
 * compared with the state behind it. One server is started before the first test and shared;
 * before each test, and each data row, alice's account, the injected faults and the request log
 * are cleared. Tests therefore build the files they need themselves and must not count on what an
 * earlier one left. Only the HTTPS test starts servers of its own.
 */
#include "corvathtestserver.h"
#include "testenvironment.h"
#include "testhttpclient.h"
#include "tlsidentity.h"

#include <QBuffer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTest>
#include <QXmlStreamReader>

using namespace TLN::TestServer;

namespace {

// Asks for the properties the listing test compares, in three namespaces. downloadURL has to stay
// in the list although the test expects no value for it: the check that it is reported as not
// found would pass without meaning if it were never asked for.
const QByteArray ListingBody
    = "<?xml version=\"1.0\" ?>\n"
      "<d:propfind xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\" xmlns:cv=\"http://corvath.org/ns\">\n"
      "  <d:prop>\n"
      "    <d:resourcetype />\n"
      "    <d:getlastmodified />\n"
      "    <d:getcontentlength />\n"
      "    <d:getetag />\n"
      "    <pl:id />\n"
      "    <pl:fileid />\n"
      "    <pl:permissions />\n"
      "    <pl:size />\n"
      "    <pl:checksums />\n"
      "    <pl:share-types />\n"
      "    <cv:is-encrypted />\n"
      "    <cv:lock />\n"
      "    <cv:is-mount-root />\n"
      "    <pl:downloadURL />\n"
      "  </d:prop>\n"
      "</d:propfind>\n";

} // namespace

// Qt Test calls the private slots by name: initTestCase once, init before every test function and
// data row, and a slot ending in _data to fill the rows of the function it is named after. A
// failed QVERIFY or QCOMPARE returns from the slot at once, so the steps after it do not run;
// cleanup that later tests depend on must come before the checks.
class TestCorvathTestServer : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests, so a setting such as the server version or an added editor is not
    // undone by the test that made it. init() resets only what it names.
    CorvathTestServer _server;
    // Calls that leave out user and password are answered as alice; an empty user stands for a
    // request without credentials.
    HttpClient _client;
    // Root URL as start() returned it, invalid when the server did not start. Needed where an
    // absolute URL is sent or expected, as in a Destination header or an editor link.
    QUrl _base;

    // Appends the path unencoded, so a caller that needs escapes writes them itself. The result
    // also serves as the key into a parsed listing, whose hrefs are decoded: folders need their
    // trailing slash there, as in "Docs/sub/", and files have none.
    QString dav(const QString &path = {}) const { return QStringLiteral("/remote.php/dav/files/alice/") + path; }

private Q_SLOTS:
    // A failure here makes Qt Test skip the test functions, so they can take a running server and
    // both accounts for granted.
    void initTestCase()
    {
        // The port is not fixed here but read from the returned URL, so the client can be pointed
        // at the server only after start().
        _base = _server.start();
        _client.base = _base;
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        QCOMPARE(_base.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(_server.port() != 0);
        // Two accounts, so that reaching into another user's tree is tried against a user who
        // exists; a refusal then cannot come from an unknown name. Only alice gets a display name,
        // which the user test reads back.
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("hunter2"));
    }

    // Runs before each data row too, so a row never sees files that the row before it put into
    // alice's tree. Bob's account is not cleared: files put there stay for the rest of the run.
    void init()
    {
        _server.clearAccount(QStringLiteral("alice"));
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void statusCapabilitiesAndUser()
    {
        // Set explicitly because three later checks derive from it: the version string of the
        // status page, the four-part version in the capabilities and the major number.
        _server.setServerVersion(QStringLiteral("28.0.4"));
        // Sent without credentials: a client looks at the status page before it has an account to
        // log in with.
        Answer status = _client.send("GET", QStringLiteral("/status.php"), {}, {}, QString());
        QCOMPARE(status.status, 200);
        QJsonObject doc = QJsonDocument::fromJson(status.body).object();
        QCOMPARE(doc.value(QStringLiteral("installed")).toBool(), true);
        QCOMPARE(doc.value(QStringLiteral("versionstring")).toString(), QStringLiteral("28.0.4"));
        QCOMPARE(_client.send("GET", QStringLiteral("/corvath/status.php"), {}, {}, QString()).status, 200);
        QCOMPARE(_client.send("GET", QStringLiteral("/index.php/204"), {}, {}, QString()).status, 204);

        // The object given holds only one key below "dav". Merging has to go down into nested
        // objects: "chunking" takes the new value while its neighbour "bulkupload" keeps the one
        // it had. Replacing "dav" as a whole would lose the latter.
        _server.mergeCapabilities(QJsonObject {
            { QStringLiteral("dav"), QJsonObject { { QStringLiteral("chunking"), QStringLiteral("0.9") } } } });
        const Answer caps = _client.send(
            "GET", QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json"), {}, { { "OCS-APIREQUEST", "true" } });
        QCOMPARE(caps.status, 200);
        // The status inside the OCS envelope depends on the API version: v2 repeats the HTTP code,
        // 200, while v1 reports success as 100, as the XML request further down shows.
        QVERIFY(caps.body.contains("\"statuscode\":200"));
        const QJsonObject data
            = QJsonDocument::fromJson(caps.body).object()[QStringLiteral("ocs")][QStringLiteral("data")].toObject();
        const QJsonObject c = data[QStringLiteral("capabilities")].toObject();
        QCOMPARE(c[QStringLiteral("dav")][QStringLiteral("chunking")].toString(), QStringLiteral("0.9"));
        QCOMPARE(c[QStringLiteral("dav")][QStringLiteral("bulkupload")].toString(),
            QStringLiteral("1.0")); // merged, not replaced
        QCOMPARE(c[QStringLiteral("core")][QStringLiteral("status")][QStringLiteral("version")].toString(),
            QStringLiteral("28.0.4.0"));
        QCOMPARE(data[QStringLiteral("version")][QStringLiteral("major")].toInt(), 28);

        // Without format=json the answer is XML, so the body is checked as text.
        const Answer xml = _client.send(
            "GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"), {}, { { "OCS-APIREQUEST", "true" } });
        QVERIFY(xml.body.startsWith("<?xml version=\"1.0\"?>"));
        QVERIFY(xml.body.contains("<statuscode>100</statuscode>"));

        const Answer user = _client.send(
            "GET", QStringLiteral("/ocs/v1.php/cloud/user?format=json"), {}, { { "OCS-APIREQUEST", "true" } });
        QCOMPARE(user.status, 200);
        const QJsonObject u
            = QJsonDocument::fromJson(user.body).object()[QStringLiteral("ocs")][QStringLiteral("data")].toObject();
        QCOMPARE(u[QStringLiteral("id")].toString(), QStringLiteral("alice"));
        QCOMPARE(u[QStringLiteral("display-name")].toString(), QStringLiteral("Alice A."));
    }

    void userStatusAndAppPasswords()
    {
        // Sends one OCS request as alice and returns the HTTP status with the "data" part of the
        // envelope, so a check can look at either. It appends the query itself, hence a path
        // passed in must not have one. The password can be exchanged for an app token, which the
        // second half of the test relies on.
        const auto ocs = [&](const QByteArray &verb, const QString &path, const QByteArray &body = {},
                             const QString &password = QStringLiteral("secret")) {
            const Answer answer
                = _client.send(verb, QStringLiteral("/ocs/v2.php") + path + QStringLiteral("?format=json"), body,
                    { { "OCS-APIREQUEST", "true" }, { "Content-Type", "application/json" } }, QStringLiteral("alice"),
                    password);
            return qMakePair(
                answer.status, QJsonDocument::fromJson(answer.body)[QStringLiteral("ocs")][QStringLiteral("data")]);
        };
        const QString base = QStringLiteral("/apps/user_status/api/v1");
        // Reads the default before anything is set, so this has to stay ahead of the PUT requests.
        QCOMPARE(ocs("GET", base + QStringLiteral("/user_status")).second[QStringLiteral("status")].toString(),
            QStringLiteral("online"));
        QCOMPARE(ocs("PUT", base + QStringLiteral("/user_status/status"), R"({"statusType":"dnd"})")
                     .second[QStringLiteral("status")]
                     .toString(),
            QStringLiteral("dnd"));
        // An unknown status type is refused and must leave the earlier "dnd" in place, which the
        // checks after the DELETE would notice.
        QCOMPARE(ocs("PUT", base + QStringLiteral("/user_status/status"), R"({"statusType":"sleeping"})").first, 400);
        const auto predefined = ocs("GET", base + QStringLiteral("/predefined_statuses"));
        QVERIFY(predefined.second.isArray());
        // Takes the id from the server's own list, so the test does not depend on which predefined
        // messages it offers.
        const QString id = predefined.second[0][QStringLiteral("id")].toString();
        const QJsonValue set = ocs("PUT", base + QStringLiteral("/user_status/message/predefined"),
            QStringLiteral(R"({"messageId":"%1","clearAt":1900000000})").arg(id).toUtf8())
                                   .second;
        QCOMPARE(set[QStringLiteral("messageIsPredefined")].toBool(), true);
        QCOMPARE(set[QStringLiteral("clearAt")].toInteger(), 1900000000);
        QCOMPARE(
            ocs("PUT", base + QStringLiteral("/user_status/message/predefined"), R"({"messageId":"nope"})").first, 400);
        const QJsonValue custom = ocs("PUT", base + QStringLiteral("/user_status/message/custom"),
            R"({"statusIcon":" x ","message":"Working","clearAt":null})")
                                      .second;
        QCOMPARE(custom[QStringLiteral("message")].toString(), QStringLiteral("Working"));
        // isNull() is true for a JSON null only, not for a missing key, so the answer has to
        // contain clearAt even when the message never expires.
        QVERIFY(custom[QStringLiteral("clearAt")].isNull());
        // Message and status are kept apart: deleting the message empties its text while the
        // status stays "dnd", both in the answer and in the server's own record.
        const QJsonValue cleared = ocs("DELETE", base + QStringLiteral("/user_status/message")).second;
        QCOMPARE(cleared[QStringLiteral("message")].toString(), QString());
        QCOMPARE(cleared[QStringLiteral("status")].toString(), QStringLiteral("dnd"));
        QCOMPARE(
            _server.userStatus(QStringLiteral("alice"))[QStringLiteral("status")].toString(), QStringLiteral("dnd"));

        // Life of an app password, where the order matters: it is issued to a login with the
        // account password, is then accepted in that password's place, and finally revokes itself.
        const QString token
            = ocs("GET", QStringLiteral("/core/apppassword")).second[QStringLiteral("apppassword")].toString();
        QVERIFY(!token.isEmpty());
        QCOMPARE(ocs("GET", QStringLiteral("/cloud/user"), {}, token).first, 200);
        // Only a login made with an app password can be revoked this way. With the account
        // password there is no token to remove, so the request is refused and the token issued
        // above remains valid for the next line.
        QCOMPARE(ocs("DELETE", QStringLiteral("/core/apppassword"), {}, QStringLiteral("secret")).first, 403);
        QCOMPARE(ocs("DELETE", QStringLiteral("/core/apppassword"), {}, token).first, 200);
        // The same request that gave 200 with this token before the DELETE now gives 401.
        QCOMPARE(ocs("GET", QStringLiteral("/cloud/user"), {}, token).first, 401);
        QVERIFY(ocs("GET", QStringLiteral("/apps/files/api/v1/directEditing"))
                    .second[QStringLiteral("editors")]
                    .isObject());
        QCOMPARE(ocs("GET", QStringLiteral("/no/such/api")).first, 404);
    }

    // The path and the editor may come in the query or in a form body, and one row covers each.
    // The failing rows separate a missing parameter (400) from a parameter that names nothing
    // usable (404); a folder counts as the latter although it exists.
    void directEditingOpensFilesOfTheUser_data()
    {
        QTest::addColumn<QString>("query"); // after "?format=json"
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<int>("status");
        // Starts with "&" because the test appends it to a URL that already has its
        // "?format=json". The path is percent-encoded UTF-8 and has to be decoded to find the
        // file.
        QTest::newRow("in the query") << QStringLiteral("&path=/Edit/n%C3%A4tes.md&editorId=text") << QByteArray() << 200;
        QTest::newRow("in the form body") << QString() << QByteArray("path=%2FEdit%2Fn%C3%A4tes.md&editorId=text") << 200;
        QTest::newRow("unknown editor") << QString() << QByteArray("path=%2FEdit%2Fn%C3%A4tes.md&editorId=draw") << 404;
        QTest::newRow("unknown file") << QString() << QByteArray("path=%2FEdit%2Fnone.md&editorId=text") << 404;
        QTest::newRow("a folder") << QString() << QByteArray("path=%2FEdit&editorId=text") << 404;
        QTest::newRow("no path") << QString() << QByteArray("editorId=text") << 400;
    }

    void directEditingOpensFilesOfTheUser()
    {
        QFETCH(QString, query);
        QFETCH(QByteArray, form);
        QFETCH(int, status);
        // Put anew for each row, as init() has emptied the account. This also creates the folder
        // "Edit", which the folder row needs to exist.
        _server.putFile(QStringLiteral("alice"), QStringLiteral("Edit/n\u00e4tes.md"), "# N");
        _server.addDirectEditor(QStringLiteral("text"), QStringLiteral("Text"), { QStringLiteral("text/markdown") });
        const Answer answer = _client.send("POST", QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing/open?format=json") + query,
            form, { { "OCS-APIREQUEST", "true" }, { "Content-Type", "application/x-www-form-urlencoded" } },
            QStringLiteral("alice"), QStringLiteral("secret"));
        QCOMPARE(answer.status, status);
        // For a refused request the lookup finds no such key and yields an empty string, so the
        // link is compared for the successful rows only.
        const QString url = QJsonDocument::fromJson(answer.body)[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("url")].toString();
        if (status == 200) {
            // The server assigns file ids, so the expected link is built from the id it reports
            // instead of a fixed number.
            const qint64 fileId = _server.fileInfo(QStringLiteral("alice"), QStringLiteral("Edit/n\u00e4tes.md"))->fileId;
            QCOMPARE(url, _base.toString() + QStringLiteral("/index.php/apps/files/directEditing/text?fileId=%1").arg(fileId));
        }
        // Announced with the editors, which the listing gives.
        const Answer capabilities = _client.send("GET", QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json"), {},
            { { "OCS-APIREQUEST", "true" } }, QStringLiteral("alice"), QStringLiteral("secret"));
        const QJsonValue announced = QJsonDocument::fromJson(capabilities.body)[QStringLiteral("ocs")][QStringLiteral("data")]
                                                                               [QStringLiteral("capabilities")][QStringLiteral("files")][QStringLiteral("directEditing")];
        // Checked for failing rows as well: the announcement depends on the editor being
        // registered, not on the outcome of the open request.
        QCOMPARE(announced[QStringLiteral("url")].toString(), _base.toString() + QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing"));
        QVERIFY(!announced[QStringLiteral("etag")].toString().isEmpty());
    }

    // The four requests form a sequence. A wrong path and a wrong user are refused without using
    // up the token, or the third request could not succeed; the third one consumes it, so its
    // exact repeat finds no token and gets 404 instead of 403.
    void editLocallyTokensAreSingleUse()
    {
        const QString token = _server.issueEditLocallyToken(QStringLiteral("alice"), QStringLiteral("Docs/ä b.txt"));
        // Anchored at both ends, so the token has exactly 128 characters, all letters or digits,
        // and can be put into a URL path without escaping.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{128}$")).match(token).hasMatch());
        // Token and path are filled in by a single arg() call, which replaces both markers in one
        // pass. Escapes in the encoded path, such as the "%2F" of its leading slash, are thus not
        // mistaken for markers.
        const auto post = [&](const QString &user, const QString &password, const QString &path) {
            return _client
                .send("POST",
                    QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/%1?format=json&path=%2")
                        .arg(token, QString::fromLatin1(QUrl::toPercentEncoding(path))),
                    {}, { { "OCS-APIREQUEST", "true" } }, user, password)
                .status;
        };
        QCOMPARE(post(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("/Docs/other.txt")), 403);
        QCOMPARE(post(QStringLiteral("bob"), QStringLiteral("hunter2"), QStringLiteral("/Docs/ä b.txt")), 403);
        QCOMPARE(post(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("/Docs/ä b.txt")), 200);
        QCOMPARE(post(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("/Docs/ä b.txt")), 404);
    }

    // Uses servers of its own because the shared one speaks plain HTTP. The certificate is made on
    // the spot, so no system trusts it beforehand.
    void httpsWithGeneratedIdentity()
    {
        const TlsIdentity identity = makeSelfSignedIdentity();
        QVERIFY(identity.isValid());
        CorvathTestServer server;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = identity.certificatePem;
        options.tlsKeyPem = identity.keyPem;
        const QUrl base = server.start(options);
        QVERIFY2(base.isValid(), qPrintable(server.errorString()));
        QCOMPARE(base.scheme(), QStringLiteral("https"));

        // Fetches the status page and returns the network error, once with the generated
        // certificate as the accepted authority and once with the default ones. The second call
        // shows that the first succeeds because of the certificate given and not because checking
        // is off.
        const auto fetch = [&](bool trusted) {
            QNetworkAccessManager nam; // its own, so no trusted connection is reused
            QNetworkRequest request(QUrl(base.toString() + QStringLiteral("/status.php")));
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            // A self-signed certificate is its own issuer, so listing it as the only authority is
            // enough to complete the chain.
            if (trusted)
                ssl.setCaCertificates(QSslCertificate::fromData(identity.certificatePem));
            request.setSslConfiguration(ssl);
            QNetworkReply *reply = nam.get(request);
            // The reply finishes through the event loop, which does not run between get() and
            // exec(), so connecting the signal here cannot miss it.
            QEventLoop loop;
            connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            // deleteLater() only schedules the deletion for a later turn of the event loop, so the
            // reply can still be asked for its error on the next line.
            reply->deleteLater();
            return reply->error();
        };
        QCOMPARE(fetch(true), QNetworkReply::NoError);
        QCOMPARE(fetch(false), QNetworkReply::SslHandshakeFailedError);

        // A certificate without its key must keep the server from starting and leave a reason
        // behind, not fall back to plain HTTP.
        CorvathTestServer half;
        options.tlsKeyPem.clear();
        QVERIFY(!half.start(options).isValid());
        QVERIFY(!half.errorString().isEmpty());
    }

    // 207 is the success of a PROPFIND. An unknown user and a wrong password get the same 401, and
    // a password that is valid for another account does not open this one.
    void authentication_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::newRow("right password") << "alice"
                                        << "secret" << 207;
        QTest::newRow("app password") << "alice"
                                      << "app-token-1" << 207;
        QTest::newRow("wrong password") << "alice"
                                        << "nope" << 401;
        QTest::newRow("unknown user") << "mallory"
                                      << "secret" << 401;
        QTest::newRow("no credentials") << ""
                                        << "" << 401;
        QTest::newRow("other user's password") << "alice"
                                               << "hunter2" << 401;
    }

    void authentication()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, status);
        _server.addAppPassword(QStringLiteral("alice"), QStringLiteral("app-token-1"));
        // Depth 0 on the root folder is enough: it needs a login but no files, so the empty
        // account init() leaves will do.
        const Answer answer = _client.send("PROPFIND", dav(), {}, { { "Depth", "0" } }, user, password);
        QCOMPARE(answer.status, status);
        // A refusal carries both a Basic challenge, which tells the client how to log in, and an
        // error body in the WebDAV error format.
        if (status == 401) {
            QVERIFY(answer.header("WWW-Authenticate").startsWith("Basic"));
            QVERIFY(answer.body.contains("<s:exception>Sabre\\DAV\\Exception\\NotAuthenticated</s:exception>"));
        }
    }

    // Compares a listing property by property with the tree behind it, then varies the request:
    // properties under a default namespace, other depths, a missing folder and broken XML.
    void listingMatchesTree()
    {
        // putFile() creates the parent folders. The fixed mtime makes the date predictable:
        // 1700000000 seconds after the epoch has to appear as 14 Nov 2023 22:13:20 GMT.
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("Docs/a file.txt"), "hello", 1700000000));
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("Docs/sub/deep.bin"), QByteArray(1000, 'x')));
        QVERIFY(_server.setChecksums(QStringLiteral("alice"), QStringLiteral("Docs/a file.txt"), "SHA1:aaa MD5:bbb"));
        QVERIFY(_server.setPermissions(QStringLiteral("alice"), QStringLiteral("Docs/sub"), QStringLiteral("RGDNVCK")));
        QVERIFY(_server.setShared(QStringLiteral("alice"), QStringLiteral("Docs/sub"), true));

        // Depth 1 means the folder itself and its direct children: "Docs/", "a file.txt" and
        // "sub/", but not "sub/deep.bin".
        const Answer answer = _client.send("PROPFIND", dav(QStringLiteral("Docs")), ListingBody, { { "Depth", "1" } });
        QCOMPARE(answer.status, 207);
        QVERIFY(answer.header("Content-Type").contains("application/xml; charset=utf-8"));
        // Looks at the raw body, since the parsed listing no longer shows how an href was written:
        // a folder ends in a slash and a space travels as "%20".
        QVERIFY(answer.body.indexOf("<d:href>/remote.php/dav/files/alice/Docs/</d:href>") > 0);
        QVERIFY(answer.body.contains("/remote.php/dav/files/alice/Docs/a%20file.txt"));
        const Listing listing = parseMultistatus(answer.body);
        QCOMPARE(listing.keys(),
            (QStringList { dav(QStringLiteral("Docs/")), dav(QStringLiteral("Docs/a file.txt")),
                dav(QStringLiteral("Docs/sub/")) }));

        const FileInfo file = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("Docs/a file.txt"));
        const auto &f = listing[dav(QStringLiteral("Docs/a file.txt"))];
        QCOMPARE(f[QStringLiteral("getcontentlength")], QStringLiteral("5"));
        // The server keeps the ETag bare; the quotes that HTTP requires are added when it is sent.
        QCOMPARE(f[QStringLiteral("getetag")], QStringLiteral("\"%1\"").arg(QString::fromLatin1(file.etag)));
        QCOMPARE(f[QStringLiteral("id")], file.ocId);
        QCOMPARE(f[QStringLiteral("fileid")], QString::number(file.fileId));
        QCOMPARE(f[QStringLiteral("checksums")], QStringLiteral("SHA1:aaa MD5:bbb"));
        QCOMPARE(f[QStringLiteral("getlastmodified")], QStringLiteral("Tue, 14 Nov 2023 22:13:20 GMT"));
        QCOMPARE(f[QStringLiteral("resourcetype")], QString());
        QCOMPARE(f[QStringLiteral("is-mount-root")], QStringLiteral("false"));
        QVERIFY(!f.contains(QStringLiteral("downloadURL"))); // answered in the 404 propstat
        const auto &sub = listing[dav(QStringLiteral("Docs/sub/"))];
        QCOMPARE(sub[QStringLiteral("permissions")], QStringLiteral("RGDNVCK"));
        // A folder's size is the sum of what lies below it, here the 1000 bytes of deep.bin.
        // Folders report it as "size" and have no getcontentlength.
        QCOMPARE(sub[QStringLiteral("size")], QStringLiteral("1000"));
        QVERIFY(sub[QStringLiteral("resourcetype")].contains(QLatin1String("collection")));
        QVERIFY(!sub[QStringLiteral("share-types")].isEmpty());
        QVERIFY(!sub.contains(QStringLiteral("getcontentlength")));

        // Properties named through a default namespace, as a listing client writes its own ones.
        QVERIFY(_server.setEncrypted(QStringLiteral("alice"), QStringLiteral("Docs/sub"), true));
        // is-encrypted carries its namespace on the element itself, without a prefix, so names
        // have to be matched by namespace. The unknown property must not fail the request: it goes
        // into a 404 propstat inside an answer that is otherwise good.
        const Answer plain = _client.send("PROPFIND", dav(QStringLiteral("Docs/sub")),
            "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n    <is-encrypted "
            "xmlns=\"http://corvath.org/ns\" />\n"
            "    <nonsense xmlns=\"urn:x\" />\n  </d:prop>\n</d:propfind>\n",
            { { "Depth", "0" } });
        const Listing plainListing = parseMultistatus(plain.body);
        QCOMPARE(plainListing[dav(QStringLiteral("Docs/sub/"))][QStringLiteral("is-encrypted")], QStringLiteral("1"));
        QVERIFY(!plainListing[dav(QStringLiteral("Docs/sub/"))].contains(QStringLiteral("nonsense")));
        QVERIFY(plain.body.contains("404 Not Found"));

        // With no Depth header the answer goes one level deep: the root and "Docs/", nothing below
        // it.
        const Answer noDepth = _client.send("PROPFIND", dav(), ListingBody);
        QCOMPARE(parseMultistatus(noDepth.body).keys(), (QStringList { dav(), dav(QStringLiteral("Docs/")) }));
        const Answer depth0 = _client.send("PROPFIND", dav(QStringLiteral("Docs")), ListingBody, { { "Depth", "0" } });
        QCOMPARE(parseMultistatus(depth0.body).size(), 1);
        QCOMPARE(
            _client.send("PROPFIND", dav(QStringLiteral("missing")), ListingBody, { { "Depth", "0" } }).status, 404);
        // The elements are never closed, so the body is not well-formed XML and is refused with
        // 400 instead of being read as far as it goes.
        QCOMPARE(
            _client.send("PROPFIND", dav(), "<d:propfind xmlns:d=\"DAV:\"><d:prop>", { { "Depth", "0" } }).status, 400);
    }

    // Texts that break if escaping or encoding goes wrong on the way in or out: XML markup
    // characters, line breaks and tabs, and a character that takes four bytes in UTF-8 and a
    // surrogate pair in QString.
    void deadPropertiesKeepTheirText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("markup") << QStringLiteral("a < b & \"c\" > 'd'");
        QTest::newRow("lines and tabs") << QStringLiteral("one\ntwo\tthree");
        QTest::newRow("beyond the basic plane") << QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x81");
    }
    void deadPropertiesKeepTheirText()
    {
        // Values clients set come back as they were set, whatever their namespace; a property
        // of an unknown namespace that nobody set is answered as missing.
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("noted.txt"), "x"));
        QFETCH(QString, text);
        // Only the request is escaped. The comparison at the end uses the plain text, as the XML
        // reader undoes the escaping of the answer.
        const QString escaped = text.toHtmlEscaped();
        // Set with the prefix "u" but asked for below through a default namespace: what identifies
        // the property is namespace and name, not the prefix.
        const QByteArray set = "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\" xmlns:u=\"urn:x:notes\">"
                               "<d:set><d:prop><u:note>"
            + escaped.toUtf8() + "</u:note></d:prop></d:set></d:propertyupdate>";
        QCOMPARE(_client.send("PROPPATCH", dav(QStringLiteral("noted.txt")), set).status, 207);

        const Answer answer = _client.send("PROPFIND", dav(QStringLiteral("noted.txt")),
            "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><note xmlns=\"urn:x:notes\"/>"
            "<other xmlns=\"urn:x:unset\"/><d:getetag/></d:prop></d:propfind>",
            { { "Depth", "0" } });
        QCOMPARE(answer.status, 207);
        QXmlStreamReader reader(answer.body);
        // Names seen in a propstat are held back until its status arrives, since only then is it
        // known whether they were found. For "other" the list holds that name when the 404 status
        // is read, and it moves to the missing ones.
        QString note;
        QStringList unsetInPropstat;
        QStringList unsetMissing;
        while (!reader.atEnd()) {
            reader.readNext();
            if (!reader.isStartElement())
                continue;
            if (reader.namespaceUri() == QLatin1String("urn:x:notes")) {
                // Reads on to the closing tag and joins the text on the way, so a value sent in
                // several pieces is still compared as a whole.
                note = reader.readElementText();
            } else if (reader.namespaceUri() == QLatin1String("urn:x:unset")) {
                unsetInPropstat.append(reader.name().toString());
            } else if (reader.name() == QLatin1String("status")) {
                // A propstat's status follows its properties.
                if (reader.readElementText().contains(QLatin1String("404")))
                    unsetMissing += unsetInPropstat;
                // Emptied after each status, whatever it was, so that names from one propstat are
                // not counted under the next one's status.
                unsetInPropstat.clear();
            }
        }
        // The loop also ends when the reader meets broken XML, so without this check a cut-off
        // answer could pass for a complete one.
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        QCOMPARE(note, text);
        QCOMPARE(unsetMissing, QStringList { QStringLiteral("other") });
        QVERIFY(answer.body.contains("404 Not Found"));
    }

    // One long sequence in which later steps use the files and ids of earlier ones, so inserting
    // or moving a step can change what the following ones find.
    void transfersMovesAndEtags()
    {
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("A/B")));
        // Taken before the upload. Clients find changes by comparing folder ETags downwards from
        // the root, so a new file in "A/B" has to change those of "A" and of the root as well.
        const QByteArray rootEtag = _server.fileInfo(QStringLiteral("alice"), QString())->etag;
        const QByteArray aEtag = _server.fileInfo(QStringLiteral("alice"), QStringLiteral("A"))->etag;

        Answer put = _client.send("PUT", dav(QStringLiteral("A/B/f.txt")), "content",
            { { "X-PL-Mtime", "1600000000" }, { "PL-Checksum", "SHA1:040f06fd774092478d450774f5ba30c5da78acc8" } });
        QCOMPARE(put.status, 201);
        QCOMPARE(put.header("X-PL-MTime"), QByteArray("accepted"));
        // A copy of the state after the first upload. Its ETag serves as the right If-Match for
        // the overwrite, and its file id shows later that overwriting and moving keep the file's
        // identity.
        const FileInfo info = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("A/B/f.txt"));
        QCOMPARE(put.header("PL-ETag"), '"' + info.etag + '"');
        QCOMPARE(put.header("PL-FileID"), info.ocId.toUtf8());
        QCOMPARE(info.mtime, 1600000000);
        QCOMPARE(info.checksums, QByteArray("SHA1:040f06fd774092478d450774f5ba30c5da78acc8"));
        QVERIFY(_server.fileInfo(QStringLiteral("alice"), QString())->etag != rootEtag);
        QVERIFY(_server.fileInfo(QStringLiteral("alice"), QStringLiteral("A"))->etag != aEtag);

        // Overwrite with the right and a wrong If-Match.
        QCOMPARE(
            _client.send("PUT", dav(QStringLiteral("A/B/f.txt")), "v2", { { "If-Match", "\"stale\"" } }).status, 412);
        // 204 for an overwrite, where the first upload gave 201. The stale ETag before it was
        // refused with 412 and changed nothing, or this one would no longer match.
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("A/B/f.txt")), "v2", { { "If-Match", '"' + info.etag + '"' } })
                     .status,
            204);
        QCOMPARE(_server.fileInfo(QStringLiteral("alice"), QStringLiteral("A/B/f.txt"))->fileId, info.fileId);

        const Answer get = _client.send("GET", dav(QStringLiteral("A/B/f.txt")));
        QCOMPARE(get.status, 200);
        QCOMPARE(get.body, QByteArray("v2"));
        QVERIFY(!get.header("ETag").isEmpty());
        QVERIFY(get.header("Last-Modified").endsWith("GMT"));

        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("big.bin"), QByteArray("0123456789")));
        // The file has 10 bytes at positions 0 to 9, so "4-" gives the six from 4 to 9. A range
        // that starts at 10 begins past the last byte and is answered with 416.
        const Answer range = _client.send("GET", dav(QStringLiteral("big.bin")), {}, { { "Range", "bytes=4-" } });
        QCOMPARE(range.status, 206);
        QCOMPARE(range.body, QByteArray("456789"));
        QCOMPARE(range.header("Content-Range"), QByteArray("bytes 4-9/10"));
        QCOMPARE(_client.send("GET", dav(QStringLiteral("big.bin")), {}, { { "Range", "bytes=10-" } }).status, 416);
        // Makes the server answer with the whole file and status 200, which a client resuming a
        // download must notice. It is switched back right after the request and before the checks,
        // because a failing check leaves the function and would leave the setting on for later
        // tests.
        _server.setIgnoreRanges(true);
        const Answer whole = _client.send("GET", dav(QStringLiteral("big.bin")), {}, { { "Range", "bytes=4-" } });
        _server.setIgnoreRanges(false);
        QCOMPARE(whole.status, 200);
        QVERIFY(whole.header("Content-Range").isEmpty());
        QCOMPARE(whole.body, QByteArray("0123456789"));

        QCOMPARE(_client.send("MKCOL", dav(QStringLiteral("C"))).status, 201);
        QCOMPARE(_client.send("MKCOL", dav(QStringLiteral("C"))).status, 405);
        // A missing parent gives 409, for a folder as for an upload, and is not created on the
        // way; a folder that already exists gives 405.
        QCOMPARE(_client.send("MKCOL", dav(QStringLiteral("X/Y"))).status, 409);
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("nope/f.txt")), "x").status, 409);

        // An absolute URL, as clients send it, with the space escaped by hand because dav() does
        // not encode. Other moves below pass just the path, and both forms are accepted.
        const QByteArray dest = _base.toEncoded() + dav(QStringLiteral("C/renamed%20f.txt")).toUtf8();
        const Answer move = _client.send("MOVE", dav(QStringLiteral("A/B/f.txt")), {}, { { "Destination", dest } });
        QCOMPARE(move.status, 201);
        QVERIFY(!_server.exists(QStringLiteral("alice"), QStringLiteral("A/B/f.txt")));
        QCOMPARE(_server.fileInfo(QStringLiteral("alice"), QStringLiteral("C/renamed f.txt"))->fileId, info.fileId);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("C/renamed f.txt")), QByteArray("v2"));

        // "Overwrite: F" onto an existing file has to fail with 412. That the target keeps its
        // content is needed further down, where it is deleted by name.
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("C/other.txt"), "o"));
        QCOMPARE(
            _client
                .send("MOVE", dav(QStringLiteral("C/other.txt")), {}, { { "Destination", dest }, { "Overwrite", "F" } })
                .status,
            412);
        // Moving a folder keeps its id and takes its content along, so "A/B" is found again as
        // "C/A2/B".
        const qint64 movedFolderId = _server.fileInfo(QStringLiteral("alice"), QStringLiteral("A"))->fileId;
        QCOMPARE(
            _client
                .send("MOVE", dav(QStringLiteral("A")), {}, { { "Destination", dav(QStringLiteral("C/A2")).toUtf8() } })
                .status,
            201);
        QCOMPARE(_server.fileInfo(QStringLiteral("alice"), QStringLiteral("C/A2"))->fileId, movedFolderId);
        QVERIFY(_server.exists(QStringLiteral("alice"), QStringLiteral("C/A2/B")));
        // The target lies inside the folder being moved, which would leave the tree hanging from
        // itself, hence 409.
        QCOMPARE(_client
                     .send("MOVE", dav(QStringLiteral("C")), {},
                         { { "Destination", dav(QStringLiteral("C/A2/inside")).toUtf8() } })
                     .status,
            409);

        // Unlike a move, a copy is a new item with an id of its own, while the content below comes
        // along in the same way.
        const Answer copy = _client.send(
            "COPY", dav(QStringLiteral("C/A2")), {}, { { "Destination", dav(QStringLiteral("C/A3")).toUtf8() } });
        QCOMPARE(copy.status, 201);
        QVERIFY(_server.fileInfo(QStringLiteral("alice"), QStringLiteral("C/A3"))->fileId != movedFolderId);
        QVERIFY(_server.exists(QStringLiteral("alice"), QStringLiteral("C/A3/B")));
        // Source and target are the same file. A copy that cleared the target first would destroy
        // its own source, so the content is checked after the refusal.
        QCOMPARE(_client
                     .send("COPY", dav(QStringLiteral("C/other.txt")), {},
                         { { "Destination", dav(QStringLiteral("C/other.txt")).toUtf8() } })
                     .status,
            403);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("C/other.txt")), QByteArray("o"));

        QCOMPARE(_client.send("DELETE", dav(QStringLiteral("C/other.txt"))).status, 204);
        // The header asks to delete for good. Both files are gone from the tree afterwards, but
        // only the one deleted without it is found in the trash.
        QCOMPARE(
            _client.send("DELETE", dav(QStringLiteral("C/renamed f.txt")), {}, { { "X-CV-Skip-Trashbin", "true" } })
                .status,
            204);
        QCOMPARE(_client.send("DELETE", dav(QStringLiteral("C/other.txt"))).status, 404);
        QCOMPARE(_server.trash(QStringLiteral("alice")).count(QStringLiteral("C/other.txt")), 1);
        QVERIFY(!_server.trash(QStringLiteral("alice")).contains(QStringLiteral("C/renamed f.txt")));
    }

    // Each row is a request that has to be refused. Malformed paths and names give 400, another
    // user's tree 403, another host 502, and a target that would replace a folder holding the
    // source 409. An empty destination means that no Destination header is sent.
    void hostilePaths_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("destination");
        QTest::addColumn<int>("status");
        QTest::newRow("dot-dot") << QByteArray("GET") << "/remote.php/dav/files/alice/../bob/secret.txt" << QByteArray()
                                 << 400;
        // Escaped dots and slashes have to be treated like plain ones, so the path must be judged
        // after decoding; looking at the raw text alone would let these two rows through.
        QTest::newRow("encoded dot-dot") << QByteArray("GET") << "/remote.php/dav/files/alice/%2e%2e/bob/secret.txt"
                                         << QByteArray() << 400;
        QTest::newRow("encoded slashes") << QByteArray("GET") << "/remote.php/dav/files/alice%2F..%2Fbob/secret.txt"
                                         << QByteArray() << 400;
        QTest::newRow("other user") << QByteArray("GET") << "/remote.php/dav/files/bob/secret.txt" << QByteArray()
                                    << 403;
        QTest::newRow("NUL") << QByteArray("GET") << "/remote.php/dav/files/alice/a%00b" << QByteArray() << 400;
        QTest::newRow("move to other user") << QByteArray("MOVE") << "/remote.php/dav/files/alice/mine.txt"
                                            << QByteArray("/remote.php/dav/files/bob/stolen.txt") << 403;
        QTest::newRow("move up and out") << QByteArray("MOVE") << "/remote.php/dav/files/alice/mine.txt"
                                         << QByteArray("/remote.php/dav/files/alice/../bob/stolen.txt") << 400;
        QTest::newRow("move to other host")
            << QByteArray("MOVE") << "/remote.php/dav/files/alice/mine.txt"
            << QByteArray("http://cloud.example.com/remote.php/dav/files/alice/x.txt") << 502;
        // Replacing "keep" would first remove the folder that contains the file being moved, and
        // the source with it. The same holds for the copy in the next row.
        QTest::newRow("move over own folder") << QByteArray("MOVE") << "/remote.php/dav/files/alice/keep/inner/mine.txt"
                                              << QByteArray("/remote.php/dav/files/alice/keep") << 409;
        QTest::newRow("copy over own folder") << QByteArray("COPY") << "/remote.php/dav/files/alice/keep/inner/mine.txt"
                                              << QByteArray("/remote.php/dav/files/alice/keep") << 409;
        QTest::newRow("backslash name") << QByteArray("PUT") << "/remote.php/dav/files/alice/a%5Cb.txt" << QByteArray()
                                        << 400;
        QTest::newRow("forbidden name") << QByteArray("PUT") << "/remote.php/dav/files/alice/.htaccess" << QByteArray()
                                        << 400;
        QTest::newRow("CR LF name") << QByteArray("PUT") << "/remote.php/dav/files/alice/a%0D%0Ab.txt" << QByteArray()
                                    << 400;
    }

    void hostilePaths()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, destination);
        QFETCH(int, status);
        // Bob's file exists under the name the rows ask for, so the refusal is not just a file
        // that could not be found. Writing it again for each row replaces it, which keeps bob's
        // tree at one entry.
        QVERIFY(_server.putFile(QStringLiteral("bob"), QStringLiteral("secret.txt"), "bob's"));
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("mine.txt"), "alice's"));
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("keep/inner/mine.txt"), "alice's"));
        // The header line is assembled by hand and needs its own CR LF at the end.
        const QByteArray headers = destination.isEmpty() ? QByteArray() : "Destination: " + destination + "\r\n";
        const Answer answer = _client.sendRaw(method, path.toUtf8(), headers, "data");
        QCOMPARE(answer.status, status);
        QVERIFY(answer.body.contains("<s:exception>"));
        // Uploads refused for their name have to say so with a particular exception, so that a
        // client can tell a bad name from other bad requests.
        if (method == "PUT" && status == 400)
            QVERIFY(answer.body.contains("\\InvalidPath</s:exception>"));
        // The status alone does not show that nothing happened, so the three files are compared as
        // well. The count of bob's entries would reveal a file moved into his tree under a new
        // name.
        QCOMPARE(_server.fileContent(QStringLiteral("bob"), QStringLiteral("secret.txt")), QByteArray("bob's"));
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("mine.txt")), QByteArray("alice's"));
        QCOMPARE(
            _server.fileContent(QStringLiteral("alice"), QStringLiteral("keep/inner/mine.txt")), QByteArray("alice's"));
        QCOMPARE(_server.list(QStringLiteral("bob")).size(), 1);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated meta-object code has to be
// included after it; without that include the program does not link.
TLN_TEST_MAIN(TestCorvathTestServer)
#include "tst_corvathtestserver.moc"
