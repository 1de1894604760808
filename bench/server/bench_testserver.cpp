// Throughput of the Corvath test server as a client sees it: small GETs over keep-alive
// connections, and the listing of a large folder. Prints figures; asserts nothing about time.

#include "corvathtestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int FileCount = 1000;
constexpr int RequestCount = 10000;
constexpr int ListingSize = 10000;
constexpr qint64 LargeSize = 256 * 1024 * 1024;

struct Run
{
    int errors = 0;
    qint64 bytes = 0;
    qint64 elapsedMs = 0;
};

/// Sends `RequestCount` GETs with at most `inFlight` outstanding, as a client's job queue would.
Run getMany(QNetworkAccessManager &nam, const QUrl &base, int inFlight)
{
    Run run;
    int started = 0;
    int finished = 0;
    QEventLoop loop;
    const QByteArray auth = "Basic " + QByteArray("bench:bench").toBase64();
    std::function<void()> startNext = [&] {
        QNetworkRequest request(QUrl(
            base.toString() + QStringLiteral("/remote.php/dav/files/bench/small/f%1.txt").arg(started % FileCount)));
        request.setRawHeader("Authorization", auth);
        ++started;
        QNetworkReply *reply = nam.get(request);
        QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
            if (reply->error() != QNetworkReply::NoError)
                ++run.errors;
            run.bytes += reply->readAll().size();
            reply->deleteLater();
            if (++finished == RequestCount)
                loop.quit();
            else if (started < RequestCount)
                startNext();
        });
    };
    QElapsedTimer timer;
    timer.start();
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
    for (int i = 0; i < FileCount; ++i)
        server.putFile(QStringLiteral("bench"), QStringLiteral("small/f%1.txt").arg(i), content);
    for (int i = 0; i < ListingSize; ++i)
        server.putFile(QStringLiteral("bench"), QStringLiteral("large/entry-%1.bin").arg(i), QByteArray());

    QNetworkAccessManager nam;
    int errors = 0;
    for (int inFlight : { 1, 6 }) {
        server.resetMaxConcurrentRequests();
        const Run run = getMany(nam, base, inFlight);
        errors += run.errors;
        std::printf(
            "%d GETs of 1 KiB, %d in flight: %lld ms, %.0f requests/s, %d errors, %lld bytes, %d served at once\n",
            RequestCount, inFlight, run.elapsedMs, RequestCount * 1000.0 / qMax<qint64>(1, run.elapsedMs), run.errors,
            run.bytes, server.maxConcurrentRequests());
    }

    QNetworkRequest listing(QUrl(base.toString() + QStringLiteral("/remote.php/dav/files/bench/large")));
    listing.setRawHeader("Authorization", "Basic " + QByteArray("bench:bench").toBase64());
    listing.setRawHeader("Depth", "1");
    const QByteArray body
        = "<?xml version=\"1.0\" ?><d:propfind xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\"><d:prop>"
          "<d:resourcetype/><d:getlastmodified/><d:getcontentlength/><d:getetag/><pl:id/><pl:permissions/>"
          "</d:prop></d:propfind>";
    QElapsedTimer timer;
    timer.start();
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
    for (const QByteArray verb : { QByteArray("PUT"), QByteArray("GET") }) {
        timer.restart();
        QNetworkReply *transfer = nam.sendCustomRequest(put, verb, verb == "PUT" ? large : QByteArray());
        QEventLoop wait;
        QObject::connect(transfer, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        wait.exec();
        const qint64 ms = qMax<qint64>(1, timer.elapsed());
        const qint64 received = transfer->readAll().size();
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
