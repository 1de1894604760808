// A server that answers without end, a byte at a time, or with more than any real answer holds:
// every listing and OCS answer is bounded in bytes, in entries and in time whatever its encoding,
// the client's memory stays bounded, and the error says what happened.
#include "networkjobs.h"
#include "networktestutil.h"
#include "testenvironment.h"

#include "../common/hostilehttpserver.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
constexpr qint64 MiB = 1024 * 1024;
/// More than a client may ever take in: a bounded one stops long before.
constexpr qint64 Endless = 4096 * MiB;
/// What the client may grow by while it takes in a hostile answer.
constexpr qint64 MemoryBound = 300 * MiB;

const QByteArray ListingHead = "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8";
const QByteArray MultistatusStart
    = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/remote.php/dav/files/alice/"
      "Docs/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
const QByteArray SmallEntry = "<d:response><d:href>/remote.php/dav/files/alice/Docs/a</d:href></d:response>";
} // namespace

class TestHostileReplies : public QObject
{
    Q_OBJECT

    /// Runs `job` to its end; false when it did not end within a minute.
    template<typename Job, typename Signal> bool runToEnd(Job *job, Signal signal)
    {
        QSignalSpy done(job, signal);
        job->start();
        return done.wait(60000);
    }

private Q_SLOTS:
    void initTestCase() { AbstractNetworkJob::httpTimeout = 30; }

    void cleanup() { AbstractNetworkJob::httpTimeout = 30; }

    // However a listing arrives (with no length and no end, in chunks, as an answer that is no
    // listing, as a flood of tiny entries), it is taken in up to its bound and refused with an
    // error that names the folder and the bound.
    void testEndlessListing_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QString>("error");

        const QString tooLarge = QStringLiteral("Server error: the listing of \"Docs\" is larger than 16 MiB");
        QTest::newRow("close-delimited") << ListingHead << false << QByteArray(64 * 1024, ' ') << tooLarge;
        QTest::newRow("chunked") << ListingHead + "\r\nTransfer-Encoding: chunked" << true << QByteArray(64 * 1024, ' ')
                                 << tooLarge;
        QTest::newRow("an answer that is no listing")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=utf-8") << false
            << QByteArray(64 * 1024, 'x')
            << QStringLiteral("Server error: the answer to the listing of \"Docs\" is larger than 64 MiB");
        QTest::newRow("entries without end")
            << ListingHead << false << SmallEntry.repeated(1000)
            << QStringLiteral("Server error: the listing of \"Docs\" holds more than 200000 entries");
    }

    void testEndlessListing()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, chunked);
        QFETCH(QByteArray, pattern);
        QFETCH(QString, error);

        Test::HostileHttpServer server;
        server.head = head;
        server.chunked = chunked;
        server.bodyStart = MultistatusStart;
        server.bodyPattern = pattern;
        server.bodyLength = Endless;
        AccountPtr account = Test::makeAccount(server.url(), User, Password);

        Test::resetPeakResidentBytes();
        const qint64 before = Test::peakResidentBytes();
        auto job = new LsColJob(account, QStringLiteral("Docs"));
        job->setProperties({ "resourcetype" });
        QString listingError;
        connect(job, &LsColJob::finishedWithError, this, [&, job] { listingError = job->listingError(); });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QVERIFY(runToEnd(job, &LsColJob::finishedWithError));
        QCOMPARE(ok.count(), 0);
        QCOMPARE(listingError, error);
        // Stopped near its bound, not after the gigabytes the server would go on sending.
        QVERIFY2(server.bodyBytesSent < 256 * MiB, QByteArray::number(server.bodyBytesSent).constData());
        if (before > 0) {
            const qint64 grown = Test::peakResidentBytes() - before;
            QVERIFY2(grown < MemoryBound, QByteArray(QByteArray::number(grown / MiB) + " MiB").constData());
        }
    }

    // A listing or an OCS answer that trickles in ends at the account's time-out, counted from
    // the start of the request: each byte does not buy it more time.
    void testTricklingAnswer_data()
    {
        QTest::addColumn<bool>("ocs");
        QTest::newRow("listing") << false;
        QTest::newRow("OCS") << true;
    }

    void testTricklingAnswer()
    {
        QFETCH(bool, ocs);

        Test::HostileHttpServer server;
        server.head = ocs ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json") : ListingHead;
        server.bodyStart = ocs ? QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":\"") : MultistatusStart;
        server.bodyPattern = " ";
        server.bodyLength = 10 * 1024;
        server.trickleIntervalMs = 100;
        AbstractNetworkJob::httpTimeout = 2;
        AccountPtr account = Test::makeAccount(server.url(), User, Password);

        QElapsedTimer clock;
        clock.start();
        QString errorText;
        if (ocs) {
            auto job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/cloud/capabilities"));
            connect(job, &JsonApiJob::jsonReceived, this, [&, job] { errorText = job->errorString(); });
            QVERIFY(runToEnd(job, &JsonApiJob::jsonReceived));
        } else {
            auto job = new LsColJob(account, QStringLiteral("Docs"));
            job->setProperties({ "resourcetype" });
            connect(job, &LsColJob::finishedWithError, this, [&, job] { errorText = job->errorString(); });
            QVERIFY(runToEnd(job, &LsColJob::finishedWithError));
        }
        QCOMPARE(errorText, QStringLiteral("Connection timed out"));
        QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()).constData());
        QVERIFY(server.bodyBytesSent < server.bodyLength);
    }

    // An OCS answer of millions of members is refused before it is parsed, with a message that
    // says so, and costs the client little memory.
    void testOcsAnswerOfManyMembers()
    {
        QByteArray body = "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{";
        for (int i = 0; i < 1000 * 1000; ++i)
            body += "\"k" + QByteArray::number(i) + "\":1,";
        body += "\"end\":1}}}";
        Test::HostileHttpServer server;
        server.head
            = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size());
        server.bodyStart = body;
        server.bodyLength = body.size();
        body.clear();
        body.squeeze();
        AccountPtr account = Test::makeAccount(server.url(), User, Password);

        Test::resetPeakResidentBytes();
        const qint64 before = Test::peakResidentBytes();
        auto job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/cloud/capabilities"));
        QString errorText;
        QJsonDocument received;
        connect(job, &JsonApiJob::jsonReceived, this, [&, job](const QJsonDocument &json) {
            errorText = job->errorString();
            received = json;
        });
        QVERIFY(runToEnd(job, &JsonApiJob::jsonReceived));
        QVERIFY(received.isNull());
        QCOMPARE(errorText, QStringLiteral("The server's answer holds more than 250000 members"));
        if (before > 0) {
            const qint64 grown = Test::peakResidentBytes() - before;
            QVERIFY2(grown < 150 * MiB, QByteArray(QByteArray::number(grown / MiB) + " MiB").constData());
        }
    }
};

TLN_TEST_MAIN(TestHostileReplies)
#include "tst_hostilereplies.moc"
