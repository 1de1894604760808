/*
 * Runs an in-process WebDAV test server and checks, over real HTTP requests, that its fault
 * switches and refusal rules behave as the client tests rely on. Each test sets state straight on
 * the server object, sends requests through the client, then compares the answer's status and body
 * with what the server now holds. Server and client are shared by the whole run, so a reset before
 * each test or data row puts back one known file and clears faults, quota and log. Tests that need
 * numbers or contents count on that starting file being exactly 16 bytes.
 */
#include "corvathtestserver.h"
#include "testenvironment.h"
#include "testhttpclient.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace TLN::TestServer;

// Qt Test runs the private slots in order of declaration and pairs a slot with the one named like
// it plus "_data", calling it once per row. Server methods called directly bypass HTTP, so they
// are not refused by permissions or locks and leave no entry in the request log.
class TestTestServerFaults : public QObject
{
    Q_OBJECT

private:
    CorvathTestServer _server;
    HttpClient _client;
    // Builds the URL path of an entry in alice's account. The argument is relative and has no
    // leading slash; without an argument the result is the account's root folder, ending in a
    // slash.
    QString dav(const QString &path = {}) const { return QStringLiteral("/remote.php/dav/files/alice/") + path; }

private Q_SLOTS:
    // Runs once, before the first init(). The base URL exists only after start(), and when the
    // check on it fails Qt Test skips the test functions. The user is added here just once, so the
    // clearAccount() in init() has to leave the user itself in place.
    void initTestCase()
    {
        _client.base = _server.start();
        QVERIFY2(_client.base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice"));
    }

    // Runs before each test function and again before each data row, so a row can delete, move or
    // lock the file without affecting the next one.
    void init()
    {
        _server.clearAccount(QStringLiteral("alice"));
        _server.clearFaults();
        _server.clearRequestLog();
        // A quota of -1 means no limit; quotaAndVirus() also uses it to lift its own limit halfway
        // through.
        _server.setQuota(QStringLiteral("alice"), -1);
        _server.setMaintenanceMode(false);
        _server.setVirusSignature({});
        // These 16 bytes are the baseline: the quota sums start from them, and tests of refused
        // requests compare against them to show that nothing was written.
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("f.txt"), "0123456789abcdef"));
    }

    void injectedStatus_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expectedInBody");
        // With no canned body the server writes its own error document, whose exception name
        // follows from the status, here Locked for 423.
        QTest::newRow("423 default body") << QByteArray("PUT") << 423 << QByteArray()
                                          << QByteArray("<s:exception>Sabre\\DAV\\Exception\\Locked</s:exception>");
        // A canned body has to arrive unchanged in place of the generated one.
        QTest::newRow("503 canned body") << QByteArray("GET") << 503 << QByteArray("<d:error>down</d:error>")
                                         << QByteArray("<d:error>down</d:error>");
        // An empty method makes the fault match whatever verb is sent.
        QTest::newRow("any method") << QByteArray() << 500 << QByteArray()
                                    << QByteArray("<s:message>Injected failure</s:message>");
    }

    void injectedStatus()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expectedInBody);
        // The pattern is matched against the request path, and the last argument is how many
        // requests the fault answers before it is spent.
        _server.injectFault(method, QStringLiteral("/f\\.txt$"), status, body, 2);
        // The row with an empty method still needs a real verb on the wire, so it sends GET.
        const QByteArray verb = method.isEmpty() ? QByteArray("GET") : method;
        for (int i = 0; i < 2; ++i) {
            const Answer answer = _client.send(verb, dav(QStringLiteral("f.txt")), "new");
            QCOMPARE(answer.status, status);
            QVERIFY2(answer.body.contains(expectedInBody), answer.body.constData());
        }
        // Other paths are untouched, and the fault is used up after two requests.
        QCOMPARE(_client.send("PROPFIND", dav(), {}, { { "Depth", "0" } }).status, 207);
        // The exact success code depends on the verb, as a GET and an overwriting PUT differ, so
        // any status below 300 passes.
        QVERIFY(_client.send(verb, dav(QStringLiteral("f.txt")), "new").status < 300);
        // Two faulted requests, the PROPFIND and the final success make 4. Faulted requests are
        // logged too, oldest first and with the injected status.
        QCOMPARE(_server.requestLog().size(), 4);
        QCOMPARE(_server.requestLog().first().status, status);
    }

    // A change another client makes while a request waits for its answer: the request is
    // handled against the tree with that change.
    void changeOnArrival()
    {
        // No status is set on this fault, so the request is still handled normally; only the
        // callback runs before that.
        Fault fault;
        fault.method = "PUT";
        fault.pathPattern = QStringLiteral("/new\\.txt$");
        fault.onArrival = [this] { _server.putFile(QStringLiteral("alice"), QStringLiteral("new.txt"), "theirs"); };
        _server.injectFault(fault);
        // The file does not exist when the request is sent, so "If-None-Match: *" would let the
        // upload through. The callback creates it first, the condition fails with 412, and the
        // other client's content survives.
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("new.txt")), "mine", { { "If-None-Match", "*" } }).status, 412);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("new.txt")), QByteArray("theirs"));
        // Used up: the next upload meets no change.
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("new.txt")), "mine").status, 204);
    }

    void maintenanceMode()
    {
        _server.setMaintenanceMode(true);
        // The status page must keep answering during maintenance, since that is where a client
        // reads the flag. Only the file request below gets the 503.
        const QJsonObject status
            = QJsonDocument::fromJson(_client.send("GET", QStringLiteral("/status.php")).body).object();
        QCOMPARE(status[QStringLiteral("maintenance")].toBool(), true);
        const Answer answer = _client.send("GET", dav(QStringLiteral("f.txt")));
        QCOMPARE(answer.status, 503);
        QVERIFY(answer.body.contains(">Sabre\\DAV\\Exception\\ServiceUnavailable<"));
        // A 503 can also mean that a storage is down. The maintenance answer must not carry that
        // message, or the two cases could not be told apart by their body.
        QVERIFY(!answer.body.contains("Storage is temporarily not available"));
    }

    void connectionCutInAnswer()
    {
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("big.bin"), QByteArray(100000, 'b')));
        // The rule is given without a count and applies to one answer: the first GET is cut after
        // 1000 of its 100000 bytes and the second one arrives whole.
        _server.cutConnectionAfter("GET", QStringLiteral("big\\.bin$"), 1000);
        const Answer cut = _client.send("GET", dav(QStringLiteral("big.bin")));
        QVERIFY(cut.error != QNetworkReply::NoError);
        // This is an upper bound, because the client may see the connection close before it has
        // taken in all the bytes that were sent.
        QVERIFY(cut.body.size() <= 1000);
        const Answer whole = _client.send("GET", dav(QStringLiteral("big.bin")));
        QCOMPARE(whole.error, QNetworkReply::NoError);
        QCOMPARE(whole.body.size(), 100000);
    }

    void connectionCutInRequestBody()
    {
        // Every attempt: the network stack resends an idempotent request once by itself.
        _server.cutConnectionAfter("PUT", QStringLiteral("upload\\.bin$"), 5000, -1);
        const Answer cut = _client.send("PUT", dav(QStringLiteral("upload.bin")), QByteArray(200000, 'u'));
        QVERIFY(cut.error != QNetworkReply::NoError);
        // The server received part of the 200000 bytes at most, and a partial body must not become
        // a file.
        QVERIFY(!_server.exists(QStringLiteral("alice"), QStringLiteral("upload.bin")));
        // A count of -1 does not run out, so the rule has to be removed before an upload can
        // succeed. The 201 that follows, rather than 204, confirms that no file was there before.
        _server.clearFaults();
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("upload.bin")), QByteArray(200000, 'u')).status, 201);
    }

    // Holds each answer back long enough for four requests to overlap, then reads the highest
    // number the server handled at once.
    void delayShowsConcurrency()
    {
        _server.setDelay(800);
        // The maximum is kept across requests and init() does not call this reset, so it is
        // cleared here before counting.
        _server.resetMaxConcurrentRequests();
        QList<QNetworkReply *> replies;
        for (int i = 0; i < 4; ++i) {
            QNetworkRequest request(QUrl(_client.base.toString() + QStringLiteral("/status.php")));
            // The requests go straight to the network manager because send() returns a finished
            // answer, so four calls to it would run one after another. Four also stays below the
            // six parallel connections per host that Qt opens for HTTP/1.1; more than six would
            // queue and never be counted together.
            replies.append(_client.nam.get(request));
        }
        for (QNetworkReply *reply : std::as_const(replies)) {
            // Waiting runs the event loop, which moves all the replies forward, so later ones have
            // often finished by the time the loop reaches them.
            if (!reply->isFinished())
                QVERIFY(QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            reply->deleteLater();
        }
        QCOMPARE(_server.maxConcurrentRequests(), 4);
    }

    void quotaAndVirus()
    {
        // The file from init() uses 16 of the 20 bytes. Adding 10 would make 26, so the new file
        // is refused; replacing the 16 bytes with 20 adds just 4 and fills the quota exactly,
        // which gives used 20 and free 0 below.
        _server.setQuota(QStringLiteral("alice"), 20);
        const Answer full = _client.send("PUT", dav(QStringLiteral("g.txt")), QByteArray(10, 'x'));
        QCOMPARE(full.status, 507);
        QVERIFY(full.body.contains("InsufficientStorage"));
        // Replacing a file only needs room for the difference.
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("f.txt")), QByteArray(20, 'y')).status, 204);
        const QJsonObject user
            = QJsonDocument::fromJson(_client.send("GET", QStringLiteral("/ocs/v2.php/cloud/user?format=json")).body)
                  .object()[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("quota")]
                  .toObject();
        QCOMPARE(user[QStringLiteral("used")].toInteger(), 20);
        QCOMPARE(user[QStringLiteral("free")].toInteger(), 0);

        // A chunked upload that cannot fit is refused when its folder is made.
        QCOMPARE(_client
                     .send("MKCOL", QStringLiteral("/remote.php/dav/uploads/alice/55"), {},
                         { { "PL-Total-Length", "1000" } })
                     .status,
            507);
        // The refusal must not leave an upload folder behind.
        QVERIFY(_server.pendingUploads(QStringLiteral("alice")).isEmpty());

        // The account is full at this point, so the limit is lifted; otherwise the next uploads
        // could be refused for space instead of for their content.
        _server.setQuota(QStringLiteral("alice"), -1);
        _server.setVirusSignature("EICAR-TEST");
        const Answer virus = _client.send("PUT", dav(QStringLiteral("v.txt")), "xxEICAR-TESTxx");
        QCOMPARE(virus.status, 415);
        QVERIFY(virus.body.contains("UnsupportedMediaType</s:exception>"));
        QVERIFY(virus.body.toLower().contains("virus"));
        QVERIFY(!_server.exists(QStringLiteral("alice"), QStringLiteral("v.txt")));
        // Also when the signature straddles two chunks.
        QCOMPARE(_client.send("MKCOL", QStringLiteral("/remote.php/dav/uploads/alice/56")).status, 201);
        QCOMPARE(_client.send("PUT", QStringLiteral("/remote.php/dav/uploads/alice/56/00001"), "xxEICAR").status, 201);
        QCOMPARE(_client.send("PUT", QStringLiteral("/remote.php/dav/uploads/alice/56/00002"), "-TESTxx").status, 201);
        QCOMPARE(_client
                     .send("MOVE", QStringLiteral("/remote.php/dav/uploads/alice/56/.file"), {},
                         { { "Destination", dav(QStringLiteral("v.txt")).toUtf8() } })
                     .status,
            415);
        QVERIFY(!_server.exists(QStringLiteral("alice"), QStringLiteral("v.txt")));
    }

    // With "G" set on both folder and file, creating, overwriting, deleting and renaming over HTTP
    // are each refused with 403. The content check at the end shows that the refused requests
    // changed nothing.
    void permissions()
    {
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("ro")));
        // The file has to be put in place before the permissions are set, as these are stored per
        // entry and given to the folder and the file separately.
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("ro/r.txt"), "r"));
        QVERIFY(_server.setPermissions(QStringLiteral("alice"), QStringLiteral("ro"), QStringLiteral("G")));
        QVERIFY(_server.setPermissions(QStringLiteral("alice"), QStringLiteral("ro/r.txt"), QStringLiteral("G")));
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("ro/new.txt")), "n").status, 403);
        QCOMPARE(_client.send("MKCOL", dav(QStringLiteral("ro/sub"))).status, 403);
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("ro/r.txt")), "w").status, 403);
        QCOMPARE(_client.send("DELETE", dav(QStringLiteral("ro/r.txt"))).status, 403);
        QCOMPARE(_client
                     .send("MOVE", dav(QStringLiteral("ro/r.txt")), {},
                         { { "Destination", dav(QStringLiteral("ro/s.txt")).toUtf8() } })
                     .status,
            403);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("ro/r.txt")), QByteArray("r"));
    }

    // Follows one file through a lock taken over HTTP, its release, a lock held by someone else
    // and an expired lock. The steps build on each other, so their order matters.
    void locks()
    {
        // The server object keeps the etag bare, while an If-Match header needs it in double
        // quotes.
        const QByteArray etag = '"' + _server.fileInfo(QStringLiteral("alice"), QStringLiteral("f.txt"))->etag + '"';
        QCOMPARE(
            _client
                .send("LOCK", dav(QStringLiteral("f.txt")), {}, { { "X-User-Lock", "1" }, { "If-Match", "\"stale\"" } })
                .status,
            412);
        const Answer locked = _client.send("LOCK", dav(QStringLiteral("f.txt")), {},
            { { "X-User-Lock", "1" }, { "X-User-Lock-Type", "0" }, { "If-Match", etag } });
        QCOMPARE(locked.status, 200);
        QVERIFY(locked.body.contains("<cv:lock>1</cv:lock>"));
        QVERIFY(locked.body.contains("<cv:lock-owner-displayname>Alice</cv:lock-owner-displayname>"));
        // The holder may still write; the lock shows in listings.
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("f.txt")), "mine").status, 204);
        const Listing listing = parseMultistatus(
            _client
                .send("PROPFIND", dav(QStringLiteral("f.txt")),
                    "<d:propfind xmlns:d=\"DAV:\" "
                    "xmlns:cv=\"http://corvath.org/ns\"><d:prop><cv:lock/><cv:lock-owner/></d:prop></d:propfind>",
                    { { "Depth", "0" } })
                .body);
        // The listing is keyed by the path of the entry and then by the property name without its
        // namespace prefix.
        QCOMPARE(listing[dav(QStringLiteral("f.txt"))][QStringLiteral("lock-owner")], QStringLiteral("alice"));
        QCOMPARE(_client.send("UNLOCK", dav(QStringLiteral("f.txt")), {}, { { "X-User-Lock", "1" } }).status, 200);
        // Releasing a lock that is no longer there is an error, 412, and the body reports the lock
        // state as 0.
        const Answer notLocked = _client.send("UNLOCK", dav(QStringLiteral("f.txt")), {}, { { "X-User-Lock", "1" } });
        QCOMPARE(notLocked.status, 412);
        QVERIFY(notLocked.body.contains("<cv:lock>0</cv:lock>"));

        // Another client's lock refuses writes and names its holder.
        LockInfo other;
        // The lock is placed directly on the server, because the test creates no user bob who
        // could send a LOCK request.
        other.locked = true;
        other.owner = QStringLiteral("bob");
        other.ownerDisplayName = QStringLiteral("Bob B.");
        QVERIFY(_server.setLock(QStringLiteral("alice"), QStringLiteral("f.txt"), other));
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("f.txt")), "theirs").status, 423);
        QCOMPARE(_client.send("DELETE", dav(QStringLiteral("f.txt"))).status, 423);
        const Answer refused = _client.send("LOCK", dav(QStringLiteral("f.txt")), {}, { { "X-User-Lock", "1" } });
        QCOMPARE(refused.status, 423);
        QVERIFY(refused.body.contains("Bob B."));
        // "mine" comes from the write made under alice's own lock, so the refused PUT and DELETE
        // both left the file alone.
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("f.txt")), QByteArray("mine"));

        // An expired lock no longer holds anything.
        other.time = QDateTime::currentSecsSinceEpoch() - 100;
        // The lock began 100 seconds ago and lasts 10, so it ended 90 seconds ago. The server must
        // then report the file as unlocked and accept the write without an UNLOCK.
        other.timeout = 10;
        QVERIFY(_server.setLock(QStringLiteral("alice"), QStringLiteral("f.txt"), other));
        QVERIFY(!_server.fileInfo(QStringLiteral("alice"), QStringLiteral("f.txt"))->lock.locked);
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("f.txt")), "after expiry").status, 204);
    }

    // The status tells the outcomes apart: 204 for an overwrite or a delete, 201 for a move to a
    // new name, 412 for a token that does not match and 423 when a locked file is written without
    // a token.
    void lockConditions_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("token"); // "held": the token of the lock the file has now
        QTest::addColumn<bool>("locked"); // by a token lock of alice's before the request
        QTest::addColumn<int>("status");
        QTest::newRow("PUT with the held token") << QByteArray("PUT") << "held" << true << 204;
        QTest::newRow("PUT with an unknown token") << QByteArray("PUT") << "unknown" << true << 412;
        // "released" sends the same token as "held"; what differs is that the "locked" column
        // makes the test drop the lock first. The two columns therefore have to be set together.
        QTest::newRow("PUT with the token of a released lock") << QByteArray("PUT") << "released" << false << 412;
        QTest::newRow("DELETE with an unknown token") << QByteArray("DELETE") << "unknown" << true << 412;
        QTest::newRow("DELETE with the token of a released lock") << QByteArray("DELETE") << "released" << false << 412;
        QTest::newRow("DELETE with the held token") << QByteArray("DELETE") << "held" << true << 204;
        QTest::newRow("MOVE with an unknown token") << QByteArray("MOVE") << "unknown" << true << 412;
        QTest::newRow("MOVE with the held token") << QByteArray("MOVE") << "held" << true << 201;
        QTest::newRow("PUT without a token past a token lock") << QByteArray("PUT") << "" << true << 423;
    }

    /// A request whose "If" names a lock the file does not have fails as a whole (412), as on a
    /// WebDAV server with locking; the held token lets it through.
    void lockConditions()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, token);
        QFETCH(bool, locked);
        const Answer lock = _client.send("LOCK", dav(QStringLiteral("f.txt")), {},
            { { "X-User-Lock", "1" }, { "X-User-Lock-Type", "2" } });
        QCOMPARE(lock.status, 200);
        // Read before the lock may be dropped below, since afterwards the server no longer has the
        // token to give.
        const QString held = _server.fileInfo(QStringLiteral("alice"), QStringLiteral("f.txt"))->lock.token;
        QVERIFY(!held.isEmpty());
        QCOMPARE(lock.header("Lock-Token"), "<opaquelocktoken:" + held.toUtf8() + '>');
        // A default LockInfo stands for no lock, so setting it releases the file while the test
        // still knows the old token.
        if (!locked)
            QVERIFY(_server.setLock(QStringLiteral("alice"), QStringLiteral("f.txt"), LockInfo()));
        // The unknown token has the form of a real one, so the refusal comes from the mismatch and
        // not from a header that cannot be parsed.
        const QString sent = token == QLatin1String("unknown") ? QStringLiteral("5c7d2b1e-0000-4000-8000-000000000000")
                                                               : held;
        HeaderList headers;
        if (!token.isEmpty()) {
            // Builds a tagged If header: the full URL in angle brackets, then the token in
            // parentheses. The URL is joined from the base and a path that starts with a slash, so
            // the base must not end in one.
            headers.append({ "If",
                ('<' + _client.base.toString() + dav(QStringLiteral("f.txt")) + QStringLiteral("> (<opaquelocktoken:")
                    + sent + QStringLiteral(">)"))
                    .toUtf8() });
        }
        if (method == "MOVE")
            headers.append({ "Destination", dav(QStringLiteral("g.txt")).toUtf8() });
        const Answer answer = _client.send(method, dav(QStringLiteral("f.txt")), method == "PUT" ? "new" : "", headers);
        QTEST(answer.status, "status");
        const bool changed = answer.status < 300;
        // fileContent() gives a null array for a missing file. The source is gone exactly when a
        // DELETE or MOVE succeeded; after a successful PUT, or any refusal, it must still exist.
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("f.txt")).isNull(),
            changed && method != "PUT");
        if (!changed)
            QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("f.txt")), QByteArray("0123456789abcdef"));
    }

    void lockTargets_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("made"); // an empty file is there afterwards
        // An existing entry is locked with 200, a newly made file gives 201, and a missing parent
        // folder gives 409 because the file cannot be created there.
        QTest::newRow("folder") << QStringLiteral("D") << 200 << false;
        QTest::newRow("missing file") << QStringLiteral("new.txt") << 201 << true;
        QTest::newRow("missing file in a missing folder") << QStringLiteral("none/new.txt") << 409 << false;
    }

    /// A folder can be locked, and a lock on an unmapped URL makes a locked empty file there.
    void lockTargets()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(bool, made);
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("D")));
        const Answer answer = _client.send("LOCK", dav(path), {}, { { "X-User-Lock", "1" } });
        QTEST(answer.status, "status");
        const auto info = _server.fileInfo(QStringLiteral("alice"), path);
        // The one refused row names a path that did not exist, so nothing may be found there
        // afterwards. A refused row for an existing path would need a different check.
        if (answer.status >= 300) {
            QVERIFY(!info);
            QVERIFY(answer.header("Lock-Token").isEmpty());
            return;
        }
        QVERIFY(info && info->lock.locked);
        QCOMPARE(answer.header("Lock-Token"), "<opaquelocktoken:" + info->lock.token.toUtf8() + '>');
        QVERIFY(answer.body.contains("<cv:lock>1</cv:lock>"));
        // A null and an empty QByteArray compare equal, so this line shows only that the file has
        // no content. That it exists was settled by the check on info above.
        if (made)
            QCOMPARE(_server.fileContent(QStringLiteral("alice"), path), QByteArray(""));
    }

    // The server hashes the stored content on request, returns the result as "SHA1:" plus
    // lower-case hex and keeps the same text with the file. An algorithm it does not know gives
    // 400.
    void recalculateHash()
    {
        const Answer sha1
            = _client.send("PATCH", dav(QStringLiteral("f.txt")), {}, { { "X-Recalculate-Hash", "SHA1" } });
        QCOMPARE(sha1.status, 200);
        QCOMPARE(sha1.header("PL-Checksum"),
            "SHA1:" + QCryptographicHash::hash("0123456789abcdef", QCryptographicHash::Sha1).toHex());
        QCOMPARE(
            _server.fileInfo(QStringLiteral("alice"), QStringLiteral("f.txt"))->checksums, sha1.header("PL-Checksum"));
        QCOMPARE(
            _client.send("PATCH", dav(QStringLiteral("f.txt")), {}, { { "X-Recalculate-Hash", "CRC99" } }).status, 400);
    }

    void requestLogRecordsHeaders()
    {
        _client.send("PUT", dav(QStringLiteral("logged.txt")), "abc",
            { { "X-Request-ID", "0f0e0d0c-0000-4000-8000-000000000001" } });
        const QList<LoggedRequest> log = _server.requestLog();
        // The log was cleared in init(), and the putFile() after that did not go through HTTP, so
        // the upload is the single entry.
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].method, QByteArray("PUT"));
        QCOMPARE(log[0].path, dav(QStringLiteral("logged.txt")));
        // The header was sent as "X-Request-ID" and is looked up in lower case, so finding it must
        // not depend on the case used by the sender.
        QCOMPARE(log[0].header("x-request-id"), QByteArray("0f0e0d0c-0000-4000-8000-000000000001"));
        QCOMPARE(log[0].body, QByteArray("abc"));
        QCOMPARE(log[0].status, 201);
    }

    // Headers are given as raw text, each line ending in CRLF, because sendRaw() takes the header
    // block as it stands.
    void malformedRequests_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray root = "/remote.php/dav/files/alice/";
        QTest::newRow("bad depth") << QByteArray("PROPFIND") << root << QByteArray("Depth: 7\r\n") << QByteArray()
                                   << 400;
        QTest::newRow("propfind not xml")
            << QByteArray("PROPFIND") << root << QByteArray() << QByteArray("<a><b") << 400;
        QTest::newRow("move without destination")
            << QByteArray("MOVE") << root + "f.txt" << QByteArray() << QByteArray() << 400;
        // The address opens a bracket for an IPv6 host and never closes it, so it cannot be parsed
        // as a URL.
        QTest::newRow("garbage destination") << QByteArray("MOVE") << root + "f.txt"
                                             << QByteArray("Destination: http://[::1\r\n") << QByteArray() << 400;
        // An unknown verb gets 501, since the method itself is not supported; the other rows use
        // known methods with bad input and get 400.
        QTest::newRow("unknown method") << QByteArray("BREW") << root + "f.txt" << QByteArray() << QByteArray() << 501;
        QTest::newRow("bad lock type") << QByteArray("LOCK") << root + "f.txt"
                                       << QByteArray("X-User-Lock: 1\r\nX-User-Lock-Type: x\r\n") << QByteArray()
                                       << 400;
        // The header announces 9 bytes while the body has 3.
        QTest::newRow("total length mismatch")
            << QByteArray("PUT") << root + "n.txt" << QByteArray("PL-Total-Length: 9\r\n") << QByteArray("abc") << 400;
        // The name asks for chunk index 5 of an upload of 2 chunks.
        QTest::newRow("chunk index out of range") << QByteArray("PUT") << root + "n.txt-chunking-1-2-5"
                                                  << QByteArray("PL-Chunked: 1\r\n") << QByteArray("a") << 400;
        QTest::newRow("bulk without boundary")
            << QByteArray("POST") << QByteArray("/remote.php/dav/bulk")
            << QByteArray("Content-Type: multipart/related\r\n") << QByteArray("x") << 400;
    }

    void malformedRequests()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const Answer answer = _client.sendRaw(method, path, headers, body);
        QCOMPARE(answer.status, status);
        // A refused request must have no side effect: f.txt, the source of the MOVE rows, keeps
        // its content, and n.txt, the target of the PUT rows, must not appear.
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("f.txt")), QByteArray("0123456789abcdef"));
        QVERIFY(!_server.exists(QStringLiteral("alice"), QStringLiteral("n.txt")));
    }
};

// The test class with its Q_OBJECT macro is declared in a .cpp file, so the moc output has to be
// included at the end, after the class; without it the program does not link.
TLN_TEST_MAIN(TestTestServerFaults)
#include "tst_testserverfaults.moc"
