#include "corvathtestserver.h"
#include "testenvironment.h"
#include "testhttpclient.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace TLN::TestServer;

namespace {

using TLN::Test::randomBytes;

} // namespace

class TestTestServerUploads : public QObject
{
    Q_OBJECT

private:
    /// Starts `server` on a backing folder of its own, with the user "alice"; the folder's path,
    /// empty when the server did not start.
    static QString startOnBackingFolder(CorvathTestServer &server, HttpClient &client)
    {
        const QString root = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("serverroot"));
        CorvathTestServer::Options options;
        options.rootDir = root;
        client.base = server.start(options);
        if (!client.base.isValid())
            return {};
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        return root;
    }

    CorvathTestServer _server;
    HttpClient _client;
    QString dav(const QString &path = {}) const { return QStringLiteral("/remote.php/dav/files/alice/") + path; }
    QString uploads(const QString &path = {}) const { return QStringLiteral("/remote.php/dav/uploads/alice/") + path; }

private Q_SLOTS:
    void initTestCase()
    {
        _client.base = _server.start();
        QVERIFY2(_client.base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
    }

    void init()
    {
        _server.clearAccount(QStringLiteral("alice"));
        _server.setAsyncUploads(false);
    }

    void firstProtocolAssemblesOutOfOrder()
    {
        const QByteArray data = randomBytes(2500, 1);
        const QString chunk = QStringLiteral("doc.bin-chunking-4711-3-%1");
        const auto chunkOf = [&](int i) { return data.mid(i * 1000, 1000); };
        for (int i : { 2, 0 }) {
            const Answer answer = _client.send("PUT", dav(chunk.arg(i)), chunkOf(i), { { "PL-Chunked", "1" } });
            QCOMPARE(answer.status, 201);
            QVERIFY(answer.header("ETag").isEmpty());
            QVERIFY(!_server.exists(QStringLiteral("alice"), QStringLiteral("doc.bin")));
        }
        const Answer last = _client.send("PUT", dav(chunk.arg(1)), chunkOf(1),
            { { "PL-Chunked", "1" }, { "X-PL-Mtime", "1500000000" }, { "PL-Checksum", "SHA1:abc" } });
        QCOMPARE(last.status, 201);
        QVERIFY(!last.header("PL-ETag").isEmpty());
        QVERIFY(!last.header("PL-FileID").isEmpty());
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("doc.bin")), data);
        const FileInfo info = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("doc.bin"));
        QCOMPARE(info.mtime, 1500000000);
        QCOMPARE(info.checksums, QByteArray("SHA1:abc"));
        QCOMPARE(last.header("PL-ETag"), '"' + info.etag + '"');
        // Chunks are not files of their own.
        QCOMPARE(_server.list(QStringLiteral("alice")).size(), 1);
    }

    void secondProtocolAssemblesAndKeepsFileId()
    {
        const QByteArray data = randomBytes(5000, 2);
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("dir/target.bin"), "old"));
        const FileInfo before = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("dir/target.bin"));
        const QByteArray destination = _client.base.toEncoded() + dav(QStringLiteral("dir/target.bin")).toUtf8();

        QCOMPARE(_client
                     .send("MKCOL", uploads(QStringLiteral("9001")), {},
                         { { "PL-Total-Length", "5000" }, { "Destination", destination } })
                     .status,
            201);
        QCOMPARE(_client.send("MKCOL", uploads(QStringLiteral("9001"))).status, 405);
        QCOMPARE(
            _client
                .send("PUT", uploads(QStringLiteral("9001/00002")), data.mid(3000), { { "PL-Chunk-Offset", "3000" } })
                .status,
            201);
        QCOMPARE(
            _client.send("PUT", uploads(QStringLiteral("9001/00001")), data.left(3000), { { "PL-Chunk-Offset", "0" } })
                .status,
            201);

        const Answer listing = _client.send("PROPFIND", uploads(QStringLiteral("9001")),
            "<?xml version=\"1.0\"?><d:propfind "
            "xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getcontentlength/></d:prop></d:propfind>",
            { { "Depth", "1" } });
        QCOMPARE(listing.status, 207);
        const Listing entries = parseMultistatus(listing.body);
        QCOMPARE(entries.keys(),
            (QStringList { uploads(QStringLiteral("9001/")), uploads(QStringLiteral("9001/00001")),
                uploads(QStringLiteral("9001/00002")) }));
        QCOMPARE(
            entries[uploads(QStringLiteral("9001/00001"))][QStringLiteral("getcontentlength")], QStringLiteral("3000"));

        // A wrong total keeps the chunks and the old file.
        QCOMPARE(_client
                     .send("MOVE", uploads(QStringLiteral("9001/.file")), {},
                         { { "Destination", dav(QStringLiteral("dir/target.bin")).toUtf8() },
                             { "PL-Total-Length", "4999" } })
                     .status,
            400);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("dir/target.bin")), QByteArray("old"));

        const Answer move = _client.send("MOVE", uploads(QStringLiteral("9001/.file")), {},
            { { "Destination", dav(QStringLiteral("dir/target.bin")).toUtf8() }, { "PL-Total-Length", "5000" },
                { "If", "<" + dav(QStringLiteral("dir/target.bin")).toUtf8() + "> ([\"" + before.etag + "\"])" },
                { "X-PL-Mtime", "1400000000" } });
        QCOMPARE(move.status, 204);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("dir/target.bin")), data);
        const FileInfo after = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("dir/target.bin"));
        QCOMPARE(after.fileId, before.fileId);
        QCOMPARE(after.mtime, 1400000000);
        QCOMPARE(move.header("PL-FileID"), after.ocId.toUtf8());
        QCOMPARE(move.header("ETag"), '"' + after.etag + '"');
        QVERIFY(_server.pendingUploads(QStringLiteral("alice")).isEmpty());
        QCOMPARE(_client.send("DELETE", uploads(QStringLiteral("9001"))).status, 404);
    }

    void secondProtocolRefusesStaleTarget()
    {
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("t.bin"), "current"));
        QCOMPARE(_client.send("MKCOL", uploads(QStringLiteral("77"))).status, 201);
        QCOMPARE(_client.send("PUT", uploads(QStringLiteral("77/00001")), "new").status, 201);
        const Answer move = _client.send("MOVE", uploads(QStringLiteral("77/.file")), {},
            { { "Destination", dav(QStringLiteral("t.bin")).toUtf8() },
                { "If", "<" + dav(QStringLiteral("t.bin")).toUtf8() + "> ([\"stale\"])" } });
        QCOMPARE(move.status, 412);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("t.bin")), QByteArray("current"));
        QCOMPARE(_client.send("DELETE", uploads(QStringLiteral("77/00001"))).status, 204);
        QCOMPARE(_client.send("DELETE", uploads(QStringLiteral("77"))).status, 204);
    }

    // Each way of uploading can ask for a name that is still free; it then keeps a file that is
    // there already, whoever made it, and leaves a new name to the upload.
    void uploadOfNewNameKeepsExistingFile_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("single PUT") << QStringLiteral("put");
        QTest::newRow("first protocol's last chunk") << QStringLiteral("legacy");
        QTest::newRow("second protocol's assembly") << QStringLiteral("assembly");
        QTest::newRow("bulk part") << QStringLiteral("bulk");
    }

    void uploadOfNewNameKeepsExistingFile()
    {
        QFETCH(QString, protocol);
        // True when the upload stored the file.
        const auto upload = [&](const QString &path, const QByteArray &data) {
            if (protocol == QLatin1String("put")) {
                const int status = _client.send("PUT", dav(path), data, { { "If-None-Match", "*" } }).status;
                return status == 201 ? 1 : status;
            }
            if (protocol == QLatin1String("legacy")) {
                const QString chunk = path + QStringLiteral("-chunking-31-2-%1");
                const HeaderList headers { { "PL-Chunked", "1" }, { "If-None-Match", "*" } };
                if (_client.send("PUT", dav(chunk.arg(0)), data.left(2), headers).status != 201)
                    return -1;
                const int status = _client.send("PUT", dav(chunk.arg(1)), data.mid(2), headers).status;
                return status == 201 ? 1 : status;
            }
            if (protocol == QLatin1String("assembly")) {
                const QString id = QStringLiteral("4242");
                if (_client.send("MKCOL", uploads(id)).status != 201
                    || _client.send("PUT", uploads(id + QStringLiteral("/00001")), data).status != 201)
                    return -1;
                const int status = _client
                                       .send("MOVE", uploads(id + QStringLiteral("/.file")), {},
                                           { { "Destination", dav(path).toUtf8() }, { "Overwrite", "F" } })
                                       .status;
                // A refused assembly keeps the chunks for the client to drop.
                if (status != 201 && _client.send("DELETE", uploads(id)).status != 204)
                    return -1;
                return status == 201 ? 1 : status;
            }
            const QByteArray body = "--B\r\nContent-Length: " + QByteArray::number(data.size()) + "\r\nX-File-Path: /"
                + path.toUtf8() + "\r\nIf-None-Match: *\r\n\r\n" + data + "\r\n--B--\r\n";
            const Answer answer = _client.send("POST", QStringLiteral("/remote.php/dav/bulk"), body,
                { { "Content-Type", "multipart/related; boundary=B" } });
            const QJsonObject part = QJsonDocument::fromJson(answer.body).object()[QLatin1Char('/') + path].toObject();
            return answer.status == 200 && !part[QStringLiteral("error")].toBool(true) ? 1 : 412;
        };

        QCOMPARE(upload(QStringLiteral("free.txt"), "first upload"), 1);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("free.txt")), QByteArray("first upload"));

        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("taken.txt"), "another client's"));
        const FileInfo before = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("taken.txt"));
        QCOMPARE(upload(QStringLiteral("taken.txt"), "this client's"), 412);
        const FileInfo after = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("taken.txt"));
        QCOMPARE(
            _server.fileContent(QStringLiteral("alice"), QStringLiteral("taken.txt")), QByteArray("another client's"));
        QCOMPARE(after.etag, before.etag);
        QVERIFY(_server.pendingUploads(QStringLiteral("alice")).isEmpty());
    }

    void conflictUploadKeepsBaseInformation()
    {
        const QList<QPair<QByteArray, QByteArray>> conflict { { "PL-Conflict", "1" },
            { "PL-ConflictInitialBasePath", "a.txt" }, { "PL-ConflictBaseFileId", "00000007tlnsrv0" },
            { "PL-ConflictBaseEtag", "\"e1\"" }, { "PL-ConflictBaseMtime", "1200000000" } };
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("a (conflicted copy).txt")), "mine", conflict).status, 201);
        const Answer get = _client.send("GET", dav(QStringLiteral("a (conflicted copy).txt")));
        for (const auto &header : conflict)
            QCOMPARE(get.header(header.first), header.second);
        QCOMPARE(_client.send("PUT", dav(QStringLiteral("a (conflicted copy).txt")), "resolved").status, 204);
        QVERIFY(_client.send("GET", dav(QStringLiteral("a (conflicted copy).txt"))).header("PL-Conflict").isEmpty());
    }

    void bulkUpload()
    {
        const QByteArray one = "first file";
        const QByteArray two = randomBytes(3000, 3);
        QByteArray body;
        const auto part = [&](const QByteArray &path, const QByteArray &data, const QByteArray &md5) {
            body += "--BOUNDARY\r\nContent-Length: " + QByteArray::number(data.size())
                + "\r\nContent-Type: application/octet-stream\r\nX-File-Mtime: 1300000000\r\nX-File-Path: " + path
                + "\r\nX-File-MD5: " + md5 + "\r\nPL-Checksum: MD5:" + md5 + "\r\n\r\n" + data + "\r\n";
        };
        const auto md5
            = [](const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex(); };
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("B")));
        part("/B/one.txt", one, md5(one));
        part("/B/two \xc3\xa4.bin", two, md5(two));
        part("/B/broken.txt", "data", md5("other"));
        part("/missing/x.txt", "x", md5("x"));
        body += "--BOUNDARY--\r\n";
        const Answer answer = _client.send("POST", QStringLiteral("/remote.php/dav/bulk"), body,
            { { "Content-Type", "multipart/related; boundary=\"BOUNDARY\"" } });
        QCOMPARE(answer.status, 200);
        const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
        QCOMPARE(reply.size(), 4);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("B/one.txt")), one);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QString::fromUtf8("B/two \xc3\xa4.bin")), two);
        const QJsonObject first = reply[QStringLiteral("/B/one.txt")].toObject();
        QCOMPARE(first[QStringLiteral("error")].toBool(), false);
        const FileInfo info = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("B/one.txt"));
        QCOMPARE(
            first[QStringLiteral("etag")].toString(), QStringLiteral("\"%1\"").arg(QString::fromLatin1(info.etag)));
        QCOMPARE(first[QStringLiteral("fileid")].toString(), info.ocId);
        QCOMPARE(info.mtime, 1300000000);
        QCOMPARE(reply[QStringLiteral("/B/broken.txt")][QStringLiteral("error")].toBool(), true);
        QVERIFY(!_server.exists(QStringLiteral("alice"), QStringLiteral("B/broken.txt")));
        QCOMPARE(reply[QStringLiteral("/missing/x.txt")][QStringLiteral("error")].toBool(), true);

        QCOMPARE(_client
                     .send("POST", QStringLiteral("/remote.php/dav/bulk"), "--BOUNDARY\r\nX-File-Path: a\r\n",
                         { { "Content-Type", "multipart/related; boundary=BOUNDARY" } })
                     .status,
            400);
        QCOMPARE(
            _client.send("POST", QStringLiteral("/remote.php/dav/bulk"), body, { { "Content-Type", "text/plain" } })
                .status,
            400);
    }

    void asynchronousFinish()
    {
        _server.setAsyncUploads(true, 1);
        const Answer put = _client.send("PUT", dav(QStringLiteral("async.txt")), "later");
        QCOMPARE(put.status, 202);
        const QByteArray location = put.header("PL-JobStatus-Location");
        QVERIFY(location.startsWith('/'));
        const Answer started = _client.send("GET", QString::fromUtf8(location));
        QCOMPARE(QJsonDocument::fromJson(started.body).object()[QStringLiteral("status")].toString(),
            QStringLiteral("started"));
        const QJsonObject finished
            = QJsonDocument::fromJson(_client.send("GET", QString::fromUtf8(location)).body).object();
        QCOMPARE(finished[QStringLiteral("status")].toString(), QStringLiteral("finished"));
        const FileInfo info = *_server.fileInfo(QStringLiteral("alice"), QStringLiteral("async.txt"));
        QCOMPARE(finished[QStringLiteral("ETag")].toString(), QString::fromLatin1(info.etag));
        QCOMPARE(finished[QStringLiteral("fileId")].toString(), info.ocId);
        QCOMPARE(_server.fileContent(QStringLiteral("alice"), QStringLiteral("async.txt")), QByteArray("later"));
        QCOMPARE(_client.send("GET", QStringLiteral("/remote.php/dav/job-status/alice/unknown")).status, 404);
    }

    void backingFolderKeepsLargeContents()
    {
        CorvathTestServer server;
        HttpClient client;
        const QString root = startOnBackingFolder(server, client);
        QVERIFY2(!root.isEmpty(), qPrintable(server.errorString()));
        const QByteArray data = randomBytes(6 * 1024 * 1024, 4);
        QCOMPARE(client.send("PUT", dav(QStringLiteral("large.bin")), data).status, 201);
        QCOMPARE(QDir(root).entryList(QDir::Files).size(), 1);
        const Answer get = client.send("GET", dav(QStringLiteral("large.bin")));
        QCOMPARE(get.body.size(), data.size());
        QVERIFY(get.body == data);
        const Answer tail = client.send("GET", dav(QStringLiteral("large.bin")), {}, { { "Range", "bytes=6000000-" } });
        QVERIFY(tail.body == data.mid(6000000));
        // A range inside the file comes from the file too.
        const Answer middle
            = client.send("GET", dav(QStringLiteral("large.bin")), {}, { { "Range", "bytes=1000-2000999" } });
        QCOMPARE(middle.status, 206);
        QCOMPARE(middle.header("Content-Range"), QByteArray("bytes 1000-2000999/6291456"));
        QVERIFY(middle.body == data.mid(1000, 2000000));
        QCOMPARE(
            client.send("DELETE", dav(QStringLiteral("large.bin")), {}, { { "X-CV-Skip-Trashbin", "true" } }).status,
            204);
        QCOMPARE(QDir(root).entryList(QDir::Files).size(), 0);

        // Chunks go to disk too, and only the assembled file stays.
        QCOMPARE(client.send("MKCOL", uploads(QStringLiteral("5"))).status, 201);
        QCOMPARE(client.send("PUT", uploads(QStringLiteral("5/00001")), data.left(100000)).status, 201);
        QCOMPARE(client.send("PUT", uploads(QStringLiteral("5/00002")), data.mid(100000, 50000)).status, 201);
        // A last chunk small enough to stay in memory joins the spooled ones all the same.
        QCOMPARE(client.send("PUT", uploads(QStringLiteral("5/00003")), data.mid(150000, 1000)).status, 201);
        QCOMPARE(QDir(root).entryList(QDir::Files).size(), 2);
        QCOMPARE(client
                     .send("MOVE", uploads(QStringLiteral("5/.file")), {},
                         { { "Destination", dav(QStringLiteral("joined.bin")).toUtf8() } })
                     .status,
            201);
        QCOMPARE(QDir(root).entryList(QDir::Files).size(), 1);
        QVERIFY(server.fileContent(QStringLiteral("alice"), QStringLiteral("joined.bin")) == data.left(151000));

        // Storage that fails (here: the folder is away for a moment) gives a clear refusal and
        // keeps the old file.
        QVERIFY(QDir().rename(root, root + QStringLiteral(".away")));
        const Answer refused = client.send("PUT", dav(QStringLiteral("joined.bin")), data.left(50000));
        QVERIFY(QDir().rename(root + QStringLiteral(".away"), root));
        QCOMPARE(refused.status, 507);
        QVERIFY(refused.body.contains("could not store the request body"));
        QVERIFY(server.fileContent(QStringLiteral("alice"), QStringLiteral("joined.bin")) == data.left(151000));
        QCOMPARE(client.send("GET", QStringLiteral("/status.php")).status, 200);
    }

    void backingFolderJoinsSpooledChunks_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<bool>("offsets");
        QTest::newRow("largest first") << QList<int> { 300000, 20000, 30000 } << true;
        QTest::newRow("largest in the middle") << QList<int> { 16384, 65536, 400000, 12345 } << true;
        QTest::newRow("largest last") << QList<int> { 10000, 200000 } << true;
        QTest::newRow("equal sizes") << QList<int> { 50000, 50000, 50000 } << true;
        QTest::newRow("largest last, no offsets") << QList<int> { 10000, 200000 } << false;
    }

    void backingFolderJoinsSpooledChunks()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(bool, offsets);
        CorvathTestServer server;
        HttpClient client;
        const QString root = startOnBackingFolder(server, client);
        QVERIFY2(!root.isEmpty(), qPrintable(server.errorString()));

        QByteArray data;
        QCOMPARE(client.send("MKCOL", uploads(QStringLiteral("7"))).status, 201);
        for (int i = 0; i < sizes.size(); ++i) {
            const QByteArray chunk = randomBytes(sizes.at(i), quint32(10 + i));
            data += chunk;
            const QString name = uploads(QStringLiteral("7/%1").arg(i + 1, 5, 10, QLatin1Char('0')));
            const QByteArray offset = QByteArray::number(data.size() - chunk.size());
            QCOMPARE(client
                         .send("PUT", name, chunk,
                             offsets ? QList<QPair<QByteArray, QByteArray>> { { "PL-Chunk-Offset", offset } }
                                     : QList<QPair<QByteArray, QByteArray>> {})
                         .status,
                201);
        }
        QCOMPARE(QDir(root).entryList(QDir::Files).size(), sizes.size());
        // A MOVE refused after the join leaves the chunks as they were, for the next attempt.
        QCOMPARE(client.send("PUT", dav(QStringLiteral("taken.bin")), "x").status, 201);
        QCOMPARE(client
                     .send("MOVE", uploads(QStringLiteral("7/.file")), {},
                         { { "Destination", dav(QStringLiteral("taken.bin")).toUtf8() }, { "Overwrite", "F" } })
                     .status,
            412);
        QCOMPARE(server.fileContent(QStringLiteral("alice"), QStringLiteral("taken.bin")), QByteArray("x"));
        const QStringList chunkFiles = QDir(root).entryList(QDir::Files);
        QCOMPARE(chunkFiles.size(), sizes.size());
        QCOMPARE(client
                     .send("MOVE", uploads(QStringLiteral("7/.file")), {},
                         { { "Destination", dav(QStringLiteral("joined.bin")).toUtf8() },
                             { "PL-Total-Length", QByteArray::number(data.size()) } })
                     .status,
            201);
        // Whichever way the chunks were joined, the file holds them in order and nothing else stays.
        const QStringList left = QDir(root).entryList(QDir::Files);
        QCOMPARE(left.size(), 1);
        // Chunks at their offsets are joined in the largest one's file, without copying it.
        QCOMPARE(chunkFiles.contains(left.first()), offsets);
        const QByteArray stored = server.fileContent(QStringLiteral("alice"), QStringLiteral("joined.bin"));
        QCOMPARE(stored.size(), data.size());
        QVERIFY(stored == data);
        QVERIFY(client.send("GET", dav(QStringLiteral("joined.bin"))).body == data);
    }
    // A client whose connection broke while the server joined the chunks may send the same MOVE
    // again while the first one still runs. One of them assembles the file; the other fails
    // without touching what the first one stored.
    void concurrentAssemblyKeepsFileWhole()
    {
        CorvathTestServer server;
        HttpClient client;
        const QString root = startOnBackingFolder(server, client);
        QVERIFY2(!root.isEmpty(), qPrintable(server.errorString()));
        QVERIFY(server.putFile(QStringLiteral("alice"), QStringLiteral("big.bin"), "old"));
        const QByteArray oldEtag = server.fileInfo(QStringLiteral("alice"), QStringLiteral("big.bin"))->etag;

        // Small chunks first, so that a join in place has them to copy into the largest one.
        const QList<int> sizes { 6 << 20, 6 << 20, 6 << 20, 12 << 20 };
        QByteArray data;
        QCOMPARE(client.send("MKCOL", uploads(QStringLiteral("42"))).status, 201);
        for (int i = 0; i < sizes.size(); ++i) {
            const QByteArray chunk = randomBytes(sizes.at(i), quint32(40 + i));
            const QByteArray offset = QByteArray::number(data.size());
            data += chunk;
            QCOMPARE(client
                         .send("PUT", uploads(QStringLiteral("42/%1").arg(i + 1, 5, 10, QLatin1Char('0'))), chunk,
                             { { "PL-Chunk-Offset", offset } })
                         .status,
                201);
        }

        // Both MOVEs are held on arrival until the other one is there too, then go on together.
        auto arrived = std::make_shared<std::atomic<int>>(0);
        Fault rendezvous;
        rendezvous.method = "MOVE";
        rendezvous.count = 2;
        rendezvous.onArrival = [arrived] {
            ++*arrived;
            QDeadlineTimer deadline(5000);
            while (*arrived < 2 && !deadline.hasExpired())
                QThread::msleep(1);
        };
        server.injectFault(rendezvous);

        QList<QNetworkReply *> replies;
        for (int i = 0; i < 2; ++i) {
            QNetworkRequest request(QUrl(client.base.toString() + uploads(QStringLiteral("42/.file"))));
            request.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
            request.setRawHeader("Destination", dav(QStringLiteral("big.bin")).toUtf8());
            request.setRawHeader("If", "<" + dav(QStringLiteral("big.bin")).toUtf8() + "> ([\"" + oldEtag + "\"])");
            request.setRawHeader("PL-Total-Length", QByteArray::number(data.size()));
            replies.append(client.nam.sendCustomRequest(request, "MOVE"));
        }
        for (QNetworkReply *reply : std::as_const(replies))
            if (!reply->isFinished())
                QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(30000));
        QList<int> statuses;
        for (QNetworkReply *reply : std::as_const(replies)) {
            statuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
            reply->deleteLater();
        }
        std::sort(statuses.begin(), statuses.end());
        // The file was there before: its replacement answers 204.
        QCOMPARE(statuses.first(), 204);
        QVERIFY2(statuses.last() == 404 || statuses.last() == 412, qPrintable(QString::number(statuses.last())));

        const QByteArray stored = server.fileContent(QStringLiteral("alice"), QStringLiteral("big.bin"));
        QCOMPARE(stored.size(), data.size());
        QVERIFY(stored == data);
        const Answer get = client.send("GET", dav(QStringLiteral("big.bin")));
        QCOMPARE(get.status, 200);
        QCOMPARE(get.body.size(), data.size());
        QVERIFY(get.body == data);
        QCOMPARE(client.send("PROPFIND", uploads(QStringLiteral("42")), {}, { { "Depth", "0" } }).status, 404);
        QCOMPARE(QDir(root).entryList(QDir::Files).size(), 1);
    }
};

TLN_TEST_MAIN(TestTestServerUploads)
#include "tst_testserveruploads.moc"
