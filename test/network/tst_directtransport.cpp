/*
 * Runs AccessManager's direct transfers against a scripted loopback server and checks both ends:
 * what a caller gets from the reply, and which requests on which connections reached the server. A
 * test sets the server's script, sends through exchange() or through send() and finish(), then
 * compares the Seen it gets back with the server's request list and connection count. The server
 * has no thread of its own, so it answers only while the test's event loop runs; code that blocks
 * without running the loop gets no answer. Each test function and each data row starts with a new
 * AccessManager.
 */
#include "accessmanager.h"
#include "contenthash.h"
#include "directbodysink.h"
#include "directreply.h"
#include "testenvironment.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

using namespace TLN;

namespace {

/// What the scripted server does with a request.
struct Answer
{
    // Close sends the answer in full before it disconnects. DropWithoutAnswer resets the
    // connection and ignores `bytes`. Hold stores the answer until releaseHeld() and leaves the
    // connection open, which keeps the client waiting on it.
    enum After { Keep, Close, DropWithoutAnswer, Hold };
    QByteArray bytes;
    After after = Keep;
};

// Content-Length is taken from the body, so the client finds the end of the answer without the
// connection closing. `extraHeaders` is pasted in front of the ETag line, so each header in it
// must bring its own CRLF.
Answer ok(const QByteArray &body, const QByteArray &extraHeaders = {})
{
    return { "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders
            + "ETag: \"e1\"\r\n\r\n" + body,
        Answer::Keep };
}

/// A server on loopback that answers as its test scripts it, byte for byte, and notes on which
/// connection every request came.
class ScriptedServer : public QObject
{
public:
    struct Request
    {
        // Counts from 1, in the order the server accepted the connections.
        int connection = 0;
        QByteArray method;
        QByteArray path;
        QByteArray body;
    };
    using Script = std::function<Answer(const Request &, int indexOnConnection)>;

    // Listens on a port the system picks, so url() works as soon as the constructor returns. A
    // test must set `script` before it sends, because serve() calls it for each request and an
    // empty std::function cannot be called.
    explicit ScriptedServer(bool tls)
    {
        if (tls) {
            auto *ssl = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(certificate());
            configuration.setPrivateKey(QSslKey(
                Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/selfsigned.key")), QSsl::Rsa, QSsl::Pem));
            ssl->setSslConfiguration(configuration);
            _server = ssl;
        } else {
            _server = new QTcpServer(this);
        }
        // QSslServer gives this signal once the handshake is done, while newConnection can come
        // before that. With it accept() finds a socket ready for HTTP in both modes.
        connect(_server, &QTcpServer::pendingConnectionAvailable, this, &ScriptedServer::accept);
        _server->listen(QHostAddress::LocalHost);
    }

    static QSslCertificate certificate()
    {
        return QSslCertificate(Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/selfsigned.crt")));
    }

    // The scheme follows from the type of the running server, so a test with an http and an https
    // row builds its URLs the same way for both.
    QUrl url(const QString &path) const
    {
        QUrl u;
        u.setScheme(qobject_cast<QSslServer *>(_server) ? QStringLiteral("https") : QStringLiteral("http"));
        u.setHost(QStringLiteral("127.0.0.1"));
        u.setPort(_server->serverPort());
        u.setPath(path);
        return u;
    }

    // Called once for each complete request. The index is the number of requests the same
    // connection brought before, so 0 is the first one on a connection.
    Script script;
    // In the order they were read to their end, across all connections. A request is added before
    // its script runs, so one that is then dropped or held counts too.
    QList<Request> requests;
    // Connections accepted since the start. It does not go down when one closes, so a value of 1
    // after several requests proves that they shared a connection.
    int connections = 0;

    /// Sends the answers held back so far.
    void releaseHeld()
    {
        for (auto &[socket, bytes] : _held) {
            // The pointer is null when the client went away in the meantime and the socket was
            // deleted; that answer has nowhere to go.
            if (socket)
                socket->write(bytes);
        }
        _held.clear();
    }

private:
    void accept()
    {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = _server->nextPendingConnection()) {
            const int index = ++connections;
            // The buffer and the count of served requests belong to one connection. The lambda
            // owns them, so they last as long as the socket's signal connection does.
            auto buffer = std::make_shared<QByteArray>();
            auto served = std::make_shared<int>(0);
            connect(socket, &QIODevice::readyRead, this, [this, socket, index, buffer, served] {
                *buffer += socket->readAll();
                serve(socket, index, *buffer, *served);
            });
            // Deleting the socket here also sets its entry in `_held` to null, which releaseHeld()
            // relies on.
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // Takes each complete request out of `buffer` and leaves an incomplete one for the next
    // readyRead. It loops because one read may end one request and already hold the next.
    void serve(QTcpSocket *socket, int connection, QByteArray &buffer, int &served)
    {
        for (;;) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
            qint64 length = 0;
            for (const QByteArray &line : lines) {
                // The header name with its colon is 15 characters long. trimmed() removes the
                // space before the number and the CR that splitting at LF leaves behind. Without
                // this header the length stays 0 and the request ends with its head.
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            // Nothing is removed until the body is whole, so the next call parses the same head
            // again. With the blank line at 60 and a length of 5, the request takes 60 + 4 + 5 =
            // 69 bytes.
            if (buffer.size() < headEnd + 4 + length)
                return;
            const QList<QByteArray> parts = lines.first().trimmed().split(' ');
            Request request { connection, parts.value(0), parts.value(1), buffer.mid(headEnd + 4, length) };
            buffer.remove(0, headEnd + 4 + length);
            requests.append(request);
            // `served` goes up whatever the answer is, so the index tells the position on the
            // connection and not the number of answers sent.
            const Answer answer = script(request, served++);
            switch (answer.after) {
            case Answer::Keep:
                socket->write(answer.bytes);
                break;
            case Answer::Close:
                socket->write(answer.bytes);
                // Qt writes out what is pending before it closes, so the client gets the answer
                // and then the end of the connection.
                socket->disconnectFromHost();
                return;
            case Answer::DropWithoutAnswer:
                // abort() emits disconnected at once, but the socket is deleted only from the
                // event loop, so the callers up the stack still have a valid object.
                socket->abort();
                return;
            case Answer::Hold:
                // The loop goes on, so the connection would take a further request even while this
                // answer is held.
                _held.append({ QPointer<QTcpSocket>(socket), answer.bytes });
                break;
            }
        }
    }

    QTcpServer *_server = nullptr;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> _held;
};

/// What a caller sees of a finished reply.
struct Seen
{
    // Tells whether a DirectReply carried the exchange. Without this check a test could pass
    // although the request went through the ordinary network layer.
    bool direct = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
};

} // namespace

// Qt Test calls init() and cleanup() around each data row as well, so no row inherits the manager
// of the row before.
class TestDirectTransport : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccessManager> _manager;

    // Asks for a direct transfer. For https the server's own certificate is the one CA the request
    // accepts, so the handshake succeeds without an error handler.
    QNetworkRequest request(const QUrl &url) const
    {
        QNetworkRequest req(url);
        req.setAttribute(AccessManager::DirectTransferAttribute, true);
        if (url.scheme() == QLatin1String("https")) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setCaCertificates({ ScriptedServer::certificate() });
            req.setSslConfiguration(configuration);
        }
        return req;
    }

    // Every verb but GET goes out as a PUT. For a GET `body` is dropped, so callers may pass one
    // regardless of the verb.
    QNetworkReply *send(const QByteArray &verb, const QUrl &url, const QByteArray &body = {})
    {
        if (verb == "GET")
            return _manager->get(request(url));
        auto *buffer = new QBuffer;
        buffer->setData(body);
        buffer->open(QIODevice::ReadOnly);
        QNetworkReply *reply = _manager->put(request(url), buffer);
        // The upload reads from the buffer after put() has returned, so the buffer has to live as
        // long as the reply. The reply exists only now, hence the parent is set last.
        buffer->setParent(reply);
        return reply;
    }

    // Waits up to 10 seconds for the end, gathers the body on the way and deletes the reply, so
    // the caller's pointer is dead afterwards. After a timeout the result holds what came so far,
    // and a missing status reads as 0.
    static Seen finish(QNetworkReply *reply)
    {
        Seen seen;
        seen.direct = qobject_cast<DirectReply *>(reply) != nullptr;
        // What arrived before is read first: a full buffer brings no further readyRead.
        QByteArray body = reply->readAll();
        // Reading as data comes in is what lets a reply with a limited read buffer finish at all.
        // The lambda writes to the local `body`; the reply is deleted before that goes out of
        // scope.
        QObject::connect(reply, &QIODevice::readyRead, reply, [&] { body += reply->readAll(); });
        // A reply that is already finished gives no second signal, and waiting for one would cost
        // the whole timeout.
        if (!reply->isFinished()) {
            QSignalSpy done(reply, &QNetworkReply::finished);
            done.wait(10000);
        }
        body += reply->readAll();
        seen.error = reply->error();
        seen.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        seen.body = body;
        delete reply;
        return seen;
    }

    Seen exchange(const QByteArray &verb, const QUrl &url, const QByteArray &body = {})
    {
        return finish(send(verb, url, body));
    }

private Q_SLOTS:
    void init() { _manager = std::make_unique<AccessManager>(); }
    void cleanup() { _manager.reset(); }

    // Requests one after the other share one connection, over TLS too, and each answer reaches
    // its own reply whole.
    void testConnectionIsReused_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }

    void testConnectionIsReused()
    {
        QFETCH(bool, tls);
        ScriptedServer server(tls);
        // Echoes the method's kind, the path or the body, so an answer that landed at the wrong
        // reply shows up as a wrong text.
        server.script = [](const ScriptedServer::Request &r, int) {
            return ok(r.method == "PUT" ? QByteArray(QByteArray("stored ") + r.body) : QByteArray("content of " + r.path));
        };
        // GET and PUT alternate: i = 2 fetches /f2 and expects "content of /f2", i = 3 stores
        // "body3" and expects "stored body3". A byte too many or too few left on the connection by
        // either kind would spoil the answer after it.
        for (int i = 0; i < 6; ++i) {
            const QString path = QStringLiteral("/f%1").arg(i);
            const bool put = i % 2 == 1;
            const Seen seen = exchange(put ? "PUT" : "GET", server.url(path), "body" + QByteArray::number(i));
            QVERIFY(seen.direct);
            QCOMPARE(seen.error, QNetworkReply::NoError);
            QCOMPARE(seen.status, 200);
            QCOMPARE(seen.body,
                put ? QByteArray("stored body" + QByteArray::number(i)) : QByteArray("content of " + path.toLatin1()));
        }
        QCOMPARE(server.requests.size(), 6);
        QCOMPARE(server.connections, 1);
    }

    // Requests sent from the end of the one before, in several chains side by side: each is
    // taken, whether by the worker just done with the last answer or by one woken for it.
    void testRequestsSentAsAnswersArriveAreAllTaken()
    {
        ScriptedServer server(false);
        server.script = [](const ScriptedServer::Request &r, int) { return ok("answer to " + r.path); };
        constexpr int chains = 3;
        constexpr int length = 40;
        int answered = 0;
        int wrong = 0;
        // Sends one request and, from its finished signal, the next one of the same chain, so at
        // most three are under way at a time. The lambda calls itself through the reference to
        // `next`, which must therefore outlive the last answer.
        std::function<void(int, int)> next = [&](int chain, int step) {
            const QString path = QStringLiteral("/c%1-%2").arg(chain).arg(step);
            QNetworkReply *reply = send(step % 2 ? "PUT" : "GET", server.url(path), "x");
            connect(reply, &QNetworkReply::finished, this, [&, reply, chain, step, path] {
                ++answered;
                if (reply->error() != QNetworkReply::NoError || reply->readAll() != "answer to " + path.toLatin1())
                    ++wrong;
                // The reply is still emitting its signal here, so it may not be deleted directly.
                reply->deleteLater();
                if (step + 1 < length)
                    next(chain, step + 1);
            });
        };
        for (int chain = 0; chain < chains; ++chain)
            next(chain, 0);
        // Three chains of 40 make 120 answers. A request that no worker took would stop its chain,
        // and the count would stay below that until the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(answered, chains * length, 20000);
        QCOMPARE(wrong, 0);
        QVERIFY(server.connections <= DirectConnectionPoolSize);
    }

    // A server that ends a kept connection: a request goes again on a new connection only when
    // the server cannot have acted on it.
    void testServerClosesAConnection_data()
    {
        QTest::addColumn<bool>("closeAfterAnswer"); // else: as the second request arrives
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<int>("seenTimes"); // how often the server saw the second request
        QTest::newRow("idle connection closed, GET") << true << QByteArray("GET") << QNetworkReply::NoError << 1;
        QTest::newRow("idle connection closed, PUT") << true << QByteArray("PUT") << QNetworkReply::NoError << 1;
        QTest::newRow("closed on the next GET, sent again")
            << false << QByteArray("GET") << QNetworkReply::NoError << 2;
        QTest::newRow("closed on the next PUT, reported")
            << false << QByteArray("PUT") << QNetworkReply::RemoteHostClosedError << 1;
    }

    void testServerClosesAConnection()
    {
        QFETCH(bool, closeAfterAnswer);
        QFETCH(QByteArray, verb);
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(int, seenTimes);
        ScriptedServer server(false);
        // The index decides between the first try and a repeat. With closeAfterAnswer false,
        // /first has index 0, /second follows on the same connection with index 1 and is dropped.
        // A GET sent again arrives on a new connection with index 0 and gets "two".
        server.script = [&](const ScriptedServer::Request &r, int index) {
            if (r.path == "/first")
                return Answer { ok("one").bytes, closeAfterAnswer ? Answer::Close : Answer::Keep };
            if (!closeAfterAnswer && index > 0)
                return Answer { {}, Answer::DropWithoutAnswer };
            return ok("two");
        };
        QCOMPARE(exchange("GET", server.url(QStringLiteral("/first"))).body, QByteArray("one"));
        if (closeAfterAnswer)
            QTest::qWait(50); // its end reaches the client before the next request goes
        const Seen seen = exchange(verb, server.url(QStringLiteral("/second")), "data");
        QCOMPARE(seen.error, error);
        QCOMPARE(seen.body, error == QNetworkReply::NoError ? QByteArray("two") : QByteArray());
        // Leaves time for a repeated request to arrive before the requests are counted; otherwise
        // one too many could go unnoticed.
        QTest::qWait(20);
        int seen2 = 0;
        for (const auto &r : std::as_const(server.requests))
            seen2 += r.path == "/second" ? 1 : 0;
        QCOMPARE(seen2, seenTimes);
    }

    // An answer cut off in its body is an error, and the request does not go again.
    void testDropMidResponse()
    {
        ScriptedServer server(false);
        // The head announces 100000 bytes and the connection closes after 50000, so the client can
        // tell that the body is incomplete. The half that arrived must still be readable.
        const QByteArray half(50000, 'x');
        server.script = [&](const ScriptedServer::Request &, int) {
            return Answer { "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + half, Answer::Close };
        };
        const Seen seen = exchange("GET", server.url(QStringLiteral("/cut")));
        QCOMPARE(seen.error, QNetworkReply::RemoteHostClosedError);
        QCOMPARE(seen.body, half);
        QTest::qWait(20);
        QCOMPARE(server.requests.size(), 1);
    }

    // The body of a large answer waits in the server's connection while nobody reads it: the
    // reply holds no more than its read buffer and a block, and what is read is whole.
    void testLargeBodyIsHeldBackUntilRead()
    {
        ScriptedServer server(false);
        // The body is four times the bound checked below, so a reply that read on without limit
        // would go past it.
        const QByteArray content = Test::randomBytes(8 * 1024 * 1024, 7);
        server.script = [&](const ScriptedServer::Request &, int) { return ok(content); };
        QNetworkReply *reply = send("GET", server.url(QStringLiteral("/large")));
        reply->setReadBufferSize(64 * 1024);
        QTRY_VERIFY(reply->bytesAvailable() > 0);
        // Gives the transfer time to run on if nothing held it back; a check right after the first
        // bytes would prove little.
        QTest::qWait(100);
        QVERIFY2(reply->bytesAvailable() <= 2 * 1024 * 1024, QByteArray::number(reply->bytesAvailable()).constData());
        QVERIFY(!reply->isFinished());
        // finish() reads the reply empty again and again, which makes room for the rest of the
        // body.
        const Seen seen = finish(reply);
        QCOMPARE(seen.error, QNetworkReply::NoError);
        QCOMPARE(seen.body.size(), content.size());
        QVERIFY(seen.body == content);
    }

    // A GET with a sink: when the head passes the sink's check, the worker writes the body into
    // the file itself from the sink's offset, hashing it as it goes, and the reply has nothing to
    // read; a refused head brings the body to the reply. A cut, or a file that refuses writes,
    // ends the reply with an error and keeps what was written; the next request goes as usual.
    void testBodyIntoASink_data()
    {
        // "length" and "full" get the same kind of answer with a Content-Length; "full" differs in
        // the file written to. "large " in front is cut off by the test and only picks a bigger
        // body.
        QTest::addColumn<QByteArray>("shape");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::newRow("whole body") << QByteArray("length") << true << QNetworkReply::NoError;
        QTest::newRow("chunked body") << QByteArray("chunked") << true << QNetworkReply::NoError;
        QTest::newRow("head refused") << QByteArray("length") << false << QNetworkReply::NoError;
        QTest::newRow("cut in the body") << QByteArray("cut") << true << QNetworkReply::RemoteHostClosedError;
        QTest::newRow("file refuses writes") << QByteArray("full") << true << QNetworkReply::UnknownContentError;
        // Written on the sink's own thread, and hashed on one.
        QTest::newRow("large body") << QByteArray("large length") << true << QNetworkReply::NoError;
        QTest::newRow("large body cut") << QByteArray("large cut") << true << QNetworkReply::RemoteHostClosedError;
        QTest::newRow("large body, file refuses writes")
            << QByteArray("large full") << true << QNetworkReply::UnknownContentError;
    }

    void testBodyIntoASink()
    {
        QFETCH(QByteArray, shape);
        QFETCH(bool, accepted);
        QFETCH(QNetworkReply::NetworkError, error);
        const bool large = shape.startsWith("large ");
        if (large)
            shape = shape.mid(6);
        // The odd 17 bytes keep the large body from being a whole number of blocks, so the last
        // write is a partial one.
        const QByteArray content = Test::randomBytes(large ? 20 * 1024 * 1024 + 17 : 100000, 3);
        ScriptedServer server(false);
        server.script = [&](const ScriptedServer::Request &r, int) {
            if (r.path != "/body")
                return ok("next");
            if (shape == "chunked") {
                // Chunk sizes are hexadecimal. The 100000 bytes go as three chunks of 30000 (7530)
                // and one of 10000 (2710), and the empty chunk then ends the body with the
                // connection still open.
                QByteArray bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                for (qsizetype at = 0; at < content.size(); at += 30000) {
                    const QByteArray piece = content.mid(at, 30000);
                    bytes += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
                }
                return Answer { bytes + "0\r\n\r\n", Answer::Keep };
            }
            if (shape == "cut") {
                // Announces the full size but sends half, then closes.
                return Answer { "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(content.size())
                        + "\r\n\r\n" + content.left(content.size() / 2),
                    Answer::Close };
            }
            return ok(content);
        };
        QTemporaryDir dir;
        // The prefix is 21 bytes long, so the sink has to start at offset 21 and leave what is
        // before it alone. For /dev/full it is empty, since writing even this much would fail
        // before the test began.
        const QByteArray prefix = shape == "full" ? QByteArray() : QByteArray("the part already here");
        // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without
        // filling one.
        QFile file(shape == "full" ? QStringLiteral("/dev/full") : dir.filePath(QStringLiteral("body")));
        // Unbuffered, so the prefix is in the file before the sink writes behind it through the
        // same descriptor number.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QCOMPARE(file.write(prefix), prefix.size());
        // Atomic, so the check may set it on another thread than the one that reads it below.
        std::atomic<int> checkedStatus { 0 };
        const auto hash = std::make_shared<StreamingContentHash>("SHA1", large);
        const auto sink = std::make_shared<DirectBodySink>(
            int(file.handle()), prefix.size(),
            [&](const DirectHttpCodec::ResponseHead &head) {
                checkedStatus = head.status;
                return accepted;
            },
            hash);
        QVERIFY(sink->isOpen());
        QNetworkRequest req = request(server.url(QStringLiteral("/body")));
        // The attribute carries a shared pointer, so the test can still ask the sink for its state
        // when the request and the reply are gone.
        req.setAttribute(DirectReply::BodySinkAttribute, QVariant::fromValue(sink));
        const Seen seen = finish(_manager->get(req));
        QVERIFY(seen.direct);
        QCOMPARE(seen.error, error);
        QCOMPARE(checkedStatus.load(), 200);
        QCOMPARE(sink->engaged(), accepted);
        // Closing the caller's descriptor early never reaches the worker's.
        file.close();
        const QByteArray written = shape == "cut" ? content.left(content.size() / 2)
            : shape == "full"                     ? QByteArray()
                                                  : content;
        // After a refusal the file must hold the prefix and nothing more, while the body comes the
        // usual way.
        if (!accepted) {
            QVERIFY(seen.body == content);
            QCOMPARE(Test::readFile(file.fileName()), prefix);
        } else {
            QVERIFY(seen.body.isEmpty());
            // written() counts body bytes without the prefix: 50000 after a cut of the small body,
            // 0 when the file takes nothing.
            QCOMPARE(sink->written(), written.size());
            if (shape == "full") {
                QCOMPARE(sink->writeError(), ENOSPC);
                QVERIFY(sink->diskFull());
            } else {
                QCOMPARE(sink->writeError(), 0);
                QVERIFY(Test::readFile(file.fileName()) == prefix + written);
                // The hash covers the body bytes in the file and not the prefix. After a cut it
                // must match the half that was written.
                QCOMPARE(hash->result(), QCryptographicHash::hash(written, QCryptographicHash::Sha1).toHex());
            }
        }
        QCOMPARE(exchange("GET", server.url(QStringLiteral("/next"))).body, QByteArray("next"));
    }

    // Answers of every shape; each leaves the connection as its shape says, so the next answer
    // is read right.
    void testAnswerShapes_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("connections"); // after a second request
        // The extension after the first size has to be skipped and the trailer after the last
        // chunk consumed. Chunks of 5 and 7 bytes give the 12 of "hello, world".
        QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n")
                                 << 200 << QByteArray("hello, world") << 1;
        QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204 << QByteArray() << 1;
        // A 304 has no body even when it names a length. A client that waited for the 12 bytes
        // would take them from the next answer.
        QTest::newRow("not modified") << QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n")
                                      << 304 << QByteArray() << 1;
        // The 100 is not the final answer; the reply must show the 200 that follows it.
        QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << 200
            << QByteArray("ok") << 1;
        QTest::newRow("closes after") << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye")
                                      << 200 << QByteArray("bye") << 2;
        // HTTP/1.0 closes after an answer unless keep-alive was agreed, so the second request
        // needs a new connection though no header says so.
        QTest::newRow("old version") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold") << 200
                                     << QByteArray("old") << 2;
        QTest::newRow("error with body") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")
                                         << 404 << QByteArray("gone") << 1;
    }

    void testAnswerShapes()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, connections);
        ScriptedServer server(false);
        server.script = [&](const ScriptedServer::Request &r, int) {
            // The server really closes in the cases where the answer implies it, so the expected
            // count of 2 holds for both sides.
            const bool closes = answer.contains("Connection: close") || answer.startsWith("HTTP/1.0");
            return r.path == "/shape" ? Answer { answer, closes ? Answer::Close : Answer::Keep } : ok("next");
        };
        const Seen seen = exchange("GET", server.url(QStringLiteral("/shape")));
        QCOMPARE(seen.status, status);
        QCOMPARE(seen.body, body);
        // A status from 400 on is an error although the exchange itself went well: the 404 row has
        // a body and an error, the 304 row has neither.
        QCOMPARE(seen.error == QNetworkReply::NoError, status < 400);
        QCOMPARE(exchange("GET", server.url(QStringLiteral("/next"))).body, QByteArray("next"));
        QCOMPARE(server.connections, connections);
    }

    // Answers no client can read are errors, never guessed at.
    void testMalformedAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("no HTTP") << QByteArray("SMTP ready\r\n\r\n");
        // With lengths of 3 and 5 there is no telling where the body ends, so neither may be
        // picked.
        QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc");
        QTest::newRow("bad chunk size") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    }

    void testMalformedAnswers()
    {
        QFETCH(QByteArray, answer);
        ScriptedServer server(false);
        // The connection stays open, so the error must come from reading the answer and not from a
        // closed connection.
        server.script = [&](const ScriptedServer::Request &, int) { return Answer { answer, Answer::Keep }; };
        const Seen seen = exchange("GET", server.url(QStringLiteral("/bad")));
        QCOMPARE(seen.error, QNetworkReply::ProtocolFailure);
    }

    // An aborted reply is over at once, whether it waits for a connection or is under way; the
    // one that waited never reaches the server.
    void testAbort_data()
    {
        QTest::addColumn<bool>("queued");
        QTest::newRow("queued") << true;
        QTest::newRow("running") << false;
    }

    void testAbort()
    {
        QFETCH(bool, queued);
        ScriptedServer server(false);
        server.script = [&](const ScriptedServer::Request &r, int) {
            return r.path.startsWith("/busy") ? Answer { ok("late").bytes, Answer::Hold } : ok("fine");
        };
        // Every connection the pool may open is busy with an answer the server holds back.
        QList<QNetworkReply *> busy;
        // For the queued case six held requests fill the pool and the target has to wait for a
        // connection. For the running case the one held request is itself the target.
        const int connections = queued ? DirectConnectionPoolSize : 1;
        for (int i = 0; i < connections; ++i)
            busy.append(send("GET", server.url(QStringLiteral("/busy%1").arg(i))));
        // Only once the server has them all is the pool known to be full, or the request known to
        // be under way.
        QTRY_COMPARE(server.requests.size(), connections);
        QNetworkReply *target = queued ? send("GET", server.url(QStringLiteral("/target"))) : busy.takeFirst();
        QSignalSpy finished(target, &QNetworkReply::finished);
        target->abort();
        // The event loop does not run between abort() and this line, so the signal must come from
        // within abort() and exactly once.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(target->error(), QNetworkReply::OperationCanceledError);
        server.releaseHeld();
        for (QNetworkReply *reply : std::as_const(busy))
            QCOMPARE(finish(reply).body, QByteArray("late"));
        delete target;
        QTest::qWait(20);
        for (const auto &r : std::as_const(server.requests))
            QVERIFY(r.path != "/target");
        // The pool goes on serving.
        QCOMPARE(exchange("GET", server.url(QStringLiteral("/after"))).body, QByteArray("fine"));
    }

    // The manager goes while its direct requests wait for their answers, some still queued: its
    // workers stop and the replies go with it, and a new manager serves as before.
    void testManagerGoesWithRequestsOnTheirWay()
    {
        ScriptedServer server(false);
        server.script = [&](const ScriptedServer::Request &r, int) {
            return r.path.startsWith("/busy") ? Answer { ok("late").bytes, Answer::Hold } : ok("fine");
        };
        QList<QPointer<QNetworkReply>> replies;
        // Eight requests for six connections: six reach the server and are held, two stay queued.
        for (int i = 0; i < DirectConnectionPoolSize + 2; ++i)
            replies.append(send("GET", server.url(QStringLiteral("/busy%1").arg(i))));
        QTRY_COMPARE(server.requests.size(), DirectConnectionPoolSize);
        _manager.reset();
        // A QPointer turns null when its object is deleted, so this proves that the replies went
        // with the manager.
        for (const QPointer<QNetworkReply> &reply : std::as_const(replies))
            QVERIFY(!reply);
        server.releaseHeld();
        QTest::qWait(20);
        // Still six: neither queued request was sent while the manager shut down.
        QCOMPARE(server.requests.size(), DirectConnectionPoolSize);

        _manager = std::make_unique<AccessManager>();
        const Seen seen = exchange("GET", server.url(QStringLiteral("/after")));
        QVERIFY(seen.direct);
        QCOMPARE(seen.body, QByteArray("fine"));
    }

    // A server nobody listens on.
    void testRefusedConnection()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        // Closing the probe frees a port that was just in use, so a connection to it is refused.
        probe.close();
        const Seen seen = exchange("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port)));
        QVERIFY(seen.direct);
        QCOMPARE(seen.error, QNetworkReply::ConnectionRefusedError);
    }

private:
    // Has to equal the number of connections the pool opens at most. If it is too small, the
    // target in testAbort finds a free connection and reaches the server; if it is too large, the
    // wait for all busy requests never ends well.
    static constexpr int DirectConnectionPoolSize = 6;
};

TLN_TEST_MAIN(TestDirectTransport)
#include "tst_directtransport.moc"
