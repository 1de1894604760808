// Throughput of the Corvath test server as a client sees it: small GETs over keep-alive
// connections, and the listing of a large folder. Prints figures; asserts nothing about time.

#include "corvathtestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Seeds an in-process server through its API, then times GETs through Qt's network stack, the same
// GETs over a bare socket, one PROPFIND, and a PUT and GET against a second server with a folder
// on disk. The folders small and large must be seeded before the requests that read them. getMany
// drives its requests from reply callbacks inside a local event loop, while the bare socket blocks
// on each response in turn. Failures from these steps add up in one count that decides the exit
// code.
constexpr int FileCount = 1000;
constexpr int RequestCount = 10000;
constexpr int ListingSize = 10000;
constexpr int SeedCount = 100000;
// The product is computed as int before it is widened: 268435456 fits, but 2048 MiB would already
// overflow, so a larger size needs a 64-bit first factor.
constexpr qint64 LargeSize = 256 * 1024 * 1024;

struct Run
{
    int errors = 0;
    // Body bytes of all replies, failed ones included; a clean pass gives 10000 * 1024 = 10240000.
    qint64 bytes = 0;
    qint64 elapsedMs = 0;
};

/// Sends `RequestCount` GETs with at most `inFlight` outstanding, as a client's job queue would.
Run getMany(QNetworkAccessManager &nam, const QUrl &base, int inFlight)
{
    // The callbacks capture these locals by reference. That holds because loop.exec() returns only
    // once the last reply has finished, so no callback outlives this frame. inFlight must be at
    // least 1, or nothing starts and the loop never quits.
    Run run;
    int started = 0;
    int finished = 0;
    QEventLoop loop;
    const QByteArray auth = "Basic " + QByteArray("bench:bench").toBase64();
    // A std::function rather than auto, because the lambda calls itself by name from the finished
    // handler.
    std::function<void()> startNext = [&] {
        // The index wraps at FileCount, so request 1000 asks for f0.txt again and each file is
        // fetched ten times.
        QNetworkRequest request(QUrl(
            base.toString() + QStringLiteral("/remote.php/dav/files/bench/small/f%1.txt").arg(started % FileCount)));
        request.setRawHeader("Authorization", auth);
        ++started;
        QNetworkReply *reply = nam.get(request);
        QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
            if (reply->error() != QNetworkReply::NoError)
                ++run.errors;
            run.bytes += reply->readAll().size();
            // Deferred because the reply is still emitting the signal that runs this handler.
            reply->deleteLater();
            // Each completion starts one successor, which keeps the window full. With 6 in flight,
            // completion 9994 starts request 10000; the last six then drain without successors and
            // the final one ends the loop.
            if (++finished == RequestCount)
                loop.quit();
            else if (started < RequestCount)
                startNext();
        });
    };
    QElapsedTimer timer;
    timer.start();
    // Opens the window; from here on the finished handlers keep it filled.
    for (int i = 0; i < inFlight && started < RequestCount; ++i)
        startNext();
    loop.exec();
    run.elapsedMs = timer.elapsed();
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TLN::TestServer::CorvathTestServer server;
    const QUrl base = server.start();
    if (!base.isValid()) {
        std::fprintf(stderr, "cannot start the server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(QStringLiteral("bench"), QStringLiteral("bench"));
    const QByteArray content(1024, 'c');
    // The names must match the pattern getMany and the socket client build, with indexes 0 to
    // FileCount - 1.
    for (int i = 0; i < FileCount; ++i)
        server.putFile(QStringLiteral("bench"), QStringLiteral("small/f%1.txt").arg(i), content);
    // Empty files, since the PROPFIND reads only their properties.
    for (int i = 0; i < ListingSize; ++i)
        server.putFile(QStringLiteral("bench"), QStringLiteral("large/entry-%1.bin").arg(i), QByteArray());

    // Seeding through the API, as the benchmarks of the client do for their trees.
    QElapsedTimer seeding;
    seeding.start();
    // The two remainders spread the files over 700 leaf folders: i = 250 becomes
    // tree/d50/d5/f250.txt.
    for (int i = 0; i < SeedCount; ++i)
        server.putFile(
            QStringLiteral("bench"), QStringLiteral("tree/d%1/d%2/f%3.txt").arg(i % 100).arg(i % 7).arg(i), content);
    std::printf("seeding %d files of 1 KiB through the API: %lld ms\n", SeedCount, seeding.elapsed());

    QNetworkAccessManager nam;
    int errors = 0;
    for (int inFlight : { 1, 6 }) {
        // Clears the peak so that the figure printed below belongs to this pass and not to the one
        // before.
        server.resetMaxConcurrentRequests();
        const Run run = getMany(nam, base, inFlight);
        errors += run.errors;
        // The elapsed time is raised to at least 1 ms to avoid dividing by zero; 2000 ms gives
        // 5000 requests/s.
        std::printf(
            "%d GETs of 1 KiB, %d in flight: %lld ms, %.0f requests/s, %d errors, %lld bytes, %d served at once\n",
            RequestCount, inFlight, run.elapsedMs, RequestCount * 1000.0 / qMax<qint64>(1, run.elapsedMs), run.errors,
            run.bytes, server.maxConcurrentRequests());
    }

    // The same GETs from a minimal client on one keep-alive connection: what the server itself
    // sustains, without the cost of a full HTTP stack on the client side.
    {
        QTcpSocket socket;
        socket.connectToHost(base.host(), base.port());
        socket.waitForConnected(5000);
        const QByteArray auth = "Authorization: Basic " + QByteArray("bench:bench").toBase64() + "\r\n";
        QElapsedTimer raw;
        raw.start();
        int rawErrors = 0;
        // Lives across requests: each turn removes exactly one response, so the next one starts at
        // offset 0.
        QByteArray buffer;
        for (int i = 0; i < RequestCount; ++i) {
            socket.write("GET /remote.php/dav/files/bench/small/f" + QByteArray::number(i % FileCount)
                + ".txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
            qsizetype headerEnd = -1;
            qint64 length = -1;
            while (true) {
                // Runs once per response, as headerEnd stays set after the blank line is found.
                if (headerEnd < 0 && (headerEnd = buffer.indexOf("\r\n\r\n")) >= 0) {
                    // Lower-casing keeps offsets, so the position also fits the original buffer.
                    // The header name with its colon is 15 characters: for "Content-Length: 1024"
                    // at 40, with the line end at 60, mid(55, 5) gives " 1024", trimmed to 1024. A
                    // missing header counts as an empty body.
                    const qsizetype at = buffer.toLower().indexOf("content-length:");
                    length
                        = at < 0 ? 0 : buffer.mid(at + 15, buffer.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                }
                // The 4 is the blank line's "\r\n\r\n": with headerEnd 180 and length 1024 the
                // response is complete at 1208 bytes.
                if (headerEnd >= 0 && buffer.size() >= headerEnd + 4 + length)
                    break;
                if (!socket.waitForReadyRead(5000))
                    break;
                buffer += socket.readAll();
            }
            // Stops at the first bad response, so this pass adds at most one error.
            if (headerEnd < 0 || !buffer.startsWith("HTTP/1.1 200")) {
                ++rawErrors;
                break;
            }
            buffer.remove(0, headerEnd + 4 + length);
        }
        errors += rawErrors;
        std::printf("%d GETs of 1 KiB on one keep-alive connection from a minimal client: %lld ms, %.0f requests/s, %d "
                    "errors\n",
            RequestCount, raw.elapsed(), RequestCount * 1000.0 / qMax<qint64>(1, raw.elapsed()), rawErrors);
    }

    QNetworkRequest listing(QUrl(base.toString() + QStringLiteral("/remote.php/dav/files/bench/large")));
    listing.setRawHeader("Authorization", "Basic " + QByteArray("bench:bench").toBase64());
    // Depth 1 asks for the folder itself and its direct children.
    listing.setRawHeader("Depth", "1");
    const QByteArray body
        = "<?xml version=\"1.0\" ?><d:propfind xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\"><d:prop>"
          "<d:resourcetype/><d:getlastmodified/><d:getcontentlength/><d:getetag/><pl:id/><pl:permissions/>"
          "</d:prop></d:propfind>";
    QElapsedTimer timer;
    timer.start();
    // The reply finishes only through the event loop, so connecting after sending misses nothing.
    QNetworkReply *reply = nam.sendCustomRequest(listing, "PROPFIND", body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const qint64 size = reply->readAll().size();
    std::printf("PROPFIND depth 1 of %d entries: %lld ms, status %d, %lld bytes\n", ListingSize, timer.elapsed(),
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), size);
    if (reply->error() != QNetworkReply::NoError)
        ++errors;
    delete reply;

    // One large file through a server that keeps contents on disk.
    QTemporaryDir root;
    TLN::TestServer::CorvathTestServer diskServer;
    TLN::TestServer::CorvathTestServer::Options options;
    options.rootDir = root.path();
    const QUrl diskBase = diskServer.start(options);
    diskServer.addUser(QStringLiteral("bench"), QStringLiteral("bench"));
    const QByteArray large(LargeSize, 'L');
    QNetworkRequest put(QUrl(diskBase.toString() + QStringLiteral("/remote.php/dav/files/bench/large.bin")));
    put.setRawHeader("Authorization", "Basic " + QByteArray("bench:bench").toBase64());
    // The order matters: the GET fetches the file that the PUT has just stored. Both verbs reuse
    // the same request object.
    for (const QByteArray verb : { QByteArray("PUT"), QByteArray("GET") }) {
        timer.restart();
        QNetworkReply *transfer = nam.sendCustomRequest(put, verb, verb == "PUT" ? large : QByteArray());
        QEventLoop wait;
        QObject::connect(transfer, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        wait.exec();
        // Taken before readAll(), so copying the body out of the reply is not timed.
        const qint64 ms = qMax<qint64>(1, timer.elapsed());
        const qint64 received = transfer->readAll().size();
        // The rate is based on LargeSize, not on the bytes received: 512 ms gives 500 MiB/s.
        std::printf("%s of %lld MiB with a backing folder: %lld ms, %.0f MiB/s, status %d, %lld bytes received\n",
            verb.constData(), LargeSize / (1024 * 1024), ms,
            double(LargeSize) / (1024.0 * 1024.0) * 1000.0 / double(ms),
            transfer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), received);
        if (transfer->error() != QNetworkReply::NoError)
            ++errors;
        delete transfer;
    }
    return errors == 0 ? 0 : 1;
}
