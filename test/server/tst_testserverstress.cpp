#include "corvathtestserver.h"
#include "testenvironment.h"
#include "testhttpclient.h"

#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace TLN::TestServer;

namespace {

/// One blocking request on its own connection; returns the status, 0 when the server hung up.
int rawStatus(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write(request);
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer.startsWith("HTTP/1.") ? answer.mid(9, 3).toInt() : 0;
}

QByteArray pick(QRandomGenerator &random, const QList<QByteArray> &choices)
{
    return choices.at(random.bounded(int(choices.size())));
}

} // namespace

class TestTestServerStress : public QObject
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
        _server.addUser(QStringLiteral("bob"), QStringLiteral("pw"));
        QVERIFY(_server.putFile(QStringLiteral("bob"), QStringLiteral("keep/secret.txt"), "bob's"));
    }

    // Random methods, paths, headers and bodies: every one gets an HTTP answer or a hang-up,
    // the server keeps serving and the other account is never touched.
    void garbageNeverBreaksTheServer()
    {
        QRandomGenerator random(20261221);
        const QList<QByteArray> methods { "GET", "PUT", "PROPFIND", "PROPPATCH", "MKCOL", "MOVE", "COPY", "DELETE",
            "LOCK", "UNLOCK", "PATCH", "POST", "HEAD", "OPTIONS", "X\x01Y", "" };
        const QList<QByteArray> prefixes { "/remote.php/dav/files/alice/", "/remote.php/dav/uploads/alice/",
            "/remote.php/dav/files/bob/", "/remote.php/dav/bulk", "/remote.php/webdav/", "/ocs/v2.php/cloud/user",
            "/remote.php/dav/job-status/alice/", "/status.php", "", "*", "//" };
        const QList<QByteArray> segments { "a", "..", ".", "%2e%2e", "%2F", "%00", "%", "%zz", "\xc3\xa4", "\xff\xfe",
            "x-chunking-1-2-1", ".file", "00001", "%0d%0a", "a b", "?format=json", "#frag", "" };
        const QList<QByteArray> headers { "Depth: 1\r\n", "Depth: infinity\r\n", "Depth: -1\r\n",
            "Range: bytes=5-2\r\n", "Range: bytes=99999999999999999999-\r\n",
            "Destination: /remote.php/dav/files/alice/../bob/keep/secret.txt\r\n",
            "Destination: http://127.0.0.1:1/x\r\n", "Destination: %%%\r\n", "Overwrite: F\r\n", "If: <x> ([\"\r\n",
            "If-Match: *\r\n", "PL-Chunked: 1\r\n", "X-PL-Mtime: -5\r\n", "X-PL-Mtime: 1e308\r\n",
            "PL-Total-Length: abc\r\n", "X-User-Lock-Type: 9\r\n", "X-Recalculate-Hash: SHA1\r\n",
            "Content-Type: multipart/related; boundary=b\r\n", "X-CV-Skip-Trashbin: true\r\n" };
        const QList<QByteArray> bodies { "", "<",
            "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/>",
            "--b\r\nX-File-Path: ../../bob/keep/secret.txt\r\nContent-Length: 3\r\n\r\nabc\r\n--b--\r\n",
            "--b\r\nContent-Length: 99999\r\n\r\nab", QByteArray(3000, '\0') };
        const QByteArray auth = "Authorization: Basic " + QByteArray("alice:secret").toBase64() + "\r\n";
        for (int i = 0; i < 600; ++i) {
            QByteArray path = pick(random, prefixes);
            for (int n = random.bounded(4); n > 0; --n)
                path += pick(random, segments) + (random.bounded(2) ? "/" : "");
            const QByteArray body = pick(random, bodies);
            QByteArray request
                = pick(random, methods) + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth;
            for (int n = random.bounded(4); n > 0; --n)
                request += pick(random, headers);
            request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            const int status = rawStatus(_server.port(), request);
            QVERIFY2(status == 0 || (status >= 200 && status < 600), request.left(200).constData());
        }
        QCOMPARE(_client.send("GET", QStringLiteral("/status.php")).status, 200);
        QCOMPARE(_server.fileContent(QStringLiteral("bob"), QStringLiteral("keep/secret.txt")), QByteArray("bob's"));
        QCOMPARE(_server.list(QStringLiteral("bob"), {}, true).size(), 2);
    }

    // Clients working at once leave a consistent tree: folder sizes add up to their files.
    void concurrentClientsKeepTheTreeConsistent()
    {
        constexpr int Workers = 8;
        std::atomic<int> failures { 0 };
        QList<QThread *> threads;
        const quint16 port = _server.port();
        for (int w = 0; w < Workers; ++w) {
            threads.append(QThread::create([w, port, &failures] {
                QRandomGenerator random(quint32(w + 1));
                const QByteArray auth = "Authorization: Basic " + QByteArray("alice:secret").toBase64() + "\r\n";
                const QByteArray dir = "/remote.php/dav/files/alice/shared/";
                for (int i = 0; i < 60; ++i) {
                    const QByteArray name = "f" + QByteArray::number(random.bounded(10));
                    const QByteArray other = "f" + QByteArray::number(random.bounded(10));
                    QByteArray request;
                    QByteArray body;
                    switch (random.bounded(4)) {
                    case 0:
                        body = QByteArray(random.bounded(2000), 'w');
                        request = "PUT " + dir + name;
                        break;
                    case 1:
                        request = "MOVE " + dir + name;
                        body.clear();
                        break;
                    case 2:
                        request = "DELETE " + dir + name;
                        break;
                    default:
                        request = "PROPFIND " + dir;
                        break;
                    }
                    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nDepth: 1\r\n" + auth
                        + "Destination: " + dir + other + "\r\nContent-Length: " + QByteArray::number(body.size())
                        + "\r\n\r\n" + body;
                    const int status = rawStatus(port, request);
                    if (status < 200 || status >= 500)
                        ++failures;
                }
            }));
        }
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("shared")));
        for (QThread *thread : std::as_const(threads))
            thread->start();
        for (QThread *thread : std::as_const(threads)) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        QCOMPARE(failures.load(), 0);
        qint64 total = 0;
        for (const FileInfo &info : _server.list(QStringLiteral("alice"), QStringLiteral("shared")))
            total += info.size;
        QCOMPARE(_server.fileInfo(QStringLiteral("alice"), QStringLiteral("shared"))->size, total);
        QVERIFY(_server.maxConcurrentRequests() >= 2);
    }
};

TLN_TEST_MAIN(TestTestServerStress)
#include "tst_testserverstress.moc"
