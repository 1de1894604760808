/*
 * Downloads from a server whose answers break what its listing promised, and checks that the
 * client stops in time and leaves nothing wrong on disk. HostileFixture ties server, account,
 * journal and propagator together. A test sets the server's head and body, builds an item with
 * listedItem(), runs it through download() and then looks at the item, the folder, the journal and
 * the bytes sent. testJobBounds() goes one layer lower and drives a GETFileJob without a
 * propagator. The network time-out is shared static state, so a test that changes it has to put it
 * back.
 */
#include "filesystem.h"
#include "propagatedownload.h"
#include "propagationfixture.h"
#include "propagatortestaccess.h"

#include "../common/hostilehttpserver.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace LowSyncEnums;

namespace {

const QString User = Test::PropagationUser;
const QString Password = Test::PropagationPassword;
const QString FileName = QStringLiteral("a.bin");
// Serves both as the size in the listing and as the announced size given to setBodyLimits(), so a
// body of 1001 bytes is already too long.
constexpr qint64 ListedSize = 1000;
/// More than any answer here should ever bring in: the server stops after it.
constexpr qint64 Endless = 64 * 1024 * 1024;

/// A sync folder whose server lists one thing and sends another.
struct HostileFixture
{
    // Members are built in this order and destroyed in reverse. The account needs the server's
    // URL, and the propagator takes the account, the folder and a pointer to the journal, so it
    // has to stay last.
    Test::HostileHttpServer server;
    AccountPtr account = Test::makeAccount(server.url(), User, Password);
    // The trailing slash matters: file names are appended to this string as they are.
    QString localDir = Test::TestEnvironment::makeTempDir(QStringLiteral("bounds")) + QLatin1Char('/');
    SyncJournalDb journal { localDir + QStringLiteral(".sync_test.db") };
    QSet<QString> bulkBlockList;
    PellionPropagator propagator { account, localDir, QStringLiteral("/"), &journal, bulkBlockList };

    /// The item of a file the listing named with `size` bytes and `checksum`.
    SyncFileItemPtr listedItem(qint64 size, const QByteArray &checksum = QByteArray()) const
    {
        auto item = SyncFileItemPtr::create();
        item->_file = FileName;
        item->_type = ItemTypeFile;
        item->_direction = SyncFileItem::Down;
        item->_instruction = LOWSYNC_INSTRUCTION_NEW;
        // Equals the ETag in the heads the tests send, without the quotes, so a version mismatch
        // is not what ends a download here.
        item->_etag = "e1";
        item->_size = size;
        item->_modtime = 1700000000;
        item->_checksumHeader = checksum;
        return item;
    }

    // Runs one download to its end and returns the status the job left in the item. NoStatus means
    // that nothing finished within 30 seconds.
    SyncFileItem::Status download(const SyncFileItemPtr &item)
    {
        auto job = new PropagateDownloadFile(&propagator, item);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        // The job may finish inside start(). The spy has its signal by then, and wait() would sit
        // out the full time for a second one.
        if (finished.isEmpty() && !finished.wait(30000))
            return SyncFileItem::NoStatus;
        return item->_status;
    }

    /// Everything in the sync folder but the journal's files.
    QStringList filesLeft() const
    {
        // Temporary download files begin with a dot, so without QDir::Hidden a leftover would go
        // unnoticed.
        QStringList names = QDir(localDir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        // Matching the prefix also drops the files SQLite puts beside a database, such as
        // ".sync_test.db-wal".
        names.removeIf([](const QString &name) { return name.startsWith(QLatin1String(".sync_test.db")); });
        return names;
    }
};

QByteArray sha1Of(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

} // namespace

class TestDownloadBounds : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // In seconds. testTricklingDownload() lowers it for itself and returns to this value.
    void initTestCase() { AbstractNetworkJob::httpTimeout = 30; }

    void testAnswerAgainstListing_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("bodyLength");
        QTest::addColumn<qint64>("listedSize");
        QTest::addColumn<bool>("listedChecksumRight");
        // Bytes that may still come in before free space falls to the limit; -1 leaves the
        // propagator's own look at the disk in place.
        QTest::addColumn<qint64>("roomAboveLimit");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedMessage");

        // Ends without a line break, because rows add further headers that start with one. Closing
        // the connection is what marks the end of a body sent without a length.
        const QByteArray ok = "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nConnection: close";
        const auto withLength
            = [&](qint64 length) -> QByteArray { return ok + "\r\nContent-Length: " + QByteArray::number(length); };
        const int success = SyncFileItem::Success;
        const int normal = SyncFileItem::NormalError;
        const int soft = SyncFileItem::SoftError;
        const int detail = SyncFileItem::DetailError;
        const QString larger = QStringLiteral("larger than the server said");

        QTest::newRow("as listed, with length")
            << withLength(ListedSize) << ListedSize << ListedSize << true << qint64(-1) << success << QString();
        QTest::newRow("as listed, no length")
            << ok << ListedSize << ListedSize << true << qint64(-1) << success << QString();
        QTest::newRow("length above the listed size")
            << withLength(5000) << qint64(5000) << ListedSize << true << qint64(-1) << normal << larger;
        QTest::newRow("endless, no length") << ok << Endless << ListedSize << true << qint64(-1) << normal << larger;
        // The smallest excess there is: 1001 bytes against 1000, with no length to give it away
        // beforehand.
        QTest::newRow("endless, chunk of the listed size more")
            << ok << ListedSize + 1 << ListedSize << true << qint64(-1) << normal << larger;
        // With no Content-Length, a close after 600 bytes looks like a regular end. The listed
        // 1000 is what shows that 400 are missing.
        QTest::newRow("no length, short of the listed size")
            << ok << qint64(600) << ListedSize << true << qint64(-1) << soft
            << QStringLiteral("could not be downloaded completely");
        // A listed size of -1 gives no size to hold the body to, so the free space, 300 KiB above
        // the limit, has to stop it.
        QTest::newRow("size not listed, endless, free-space limit reached")
            << ok << Endless << qint64(-1) << true << qint64(300 * 1024) << detail
            << QStringLiteral("free local disk space below the limit");
        // The answer is correct in itself, but 500 bytes of room run out before its 1000 are in,
        // so the disk decides and not the size.
        QTest::newRow("free-space limit before the listed size")
            << withLength(ListedSize) << ListedSize << ListedSize << true << qint64(500) << detail
            << QStringLiteral("free local disk space below the limit");
        QTest::newRow("listed checksum wrong, answer names none")
            << withLength(ListedSize) << ListedSize << ListedSize << false << qint64(-1) << soft
            << QStringLiteral("does not match the checksum");
        // Length, size and checksum all fit in this row, which leaves the encoding as the one
        // reason to refuse.
        QTest::newRow("unasked gzip") << QByteArray(withLength(ListedSize) + "\r\nContent-Encoding: gzip") << ListedSize
                                      << ListedSize << true << qint64(-1) << normal
                                      << QStringLiteral("encoding \"gzip\", which was not asked for");
        QTest::newRow("unasked coding, no length")
            << QByteArray(ok + "\r\nContent-Encoding: br") << ListedSize << ListedSize << true << qint64(-1) << normal
            << QStringLiteral("not asked for");
    }

    void testAnswerAgainstListing()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, bodyLength);
        QFETCH(qint64, listedSize);
        QFETCH(bool, listedChecksumRight);
        QFETCH(qint64, roomAboveLimit);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedMessage);

        HostileFixture f;
        f.server.head = head;
        f.server.bodyLength = bodyLength;
        if (roomAboveLimit >= 0) {
            // Free space is reported relative to the limit: with 500, the 501st byte would go
            // below it.
            PropagatorTestAccess::setFreeSpaceFunction(f.propagator, 
                [roomAboveLimit](const QString &) { return freeSpaceLimit() + roomAboveLimit; });
        }
        // The file a correct answer gives is the start of the server's pattern. A listed size of
        // -1 counts as 0 here, which makes the checksum that of no bytes.
        const QByteArray listedBody = f.server.bodyPattern.left(int(qMax(qint64(0), listedSize)));
        auto item = f.listedItem(listedSize, listedChecksumRight ? sha1Of(listedBody) : sha1Of("something else"));

        const int status = int(f.download(item));
        QVERIFY2(status == expectedStatus, qPrintable(QStringLiteral("%1: %2").arg(status).arg(item->_errorString)));
        // One request also after a failure: a refused answer is not asked for again within the
        // same download.
        QCOMPARE(f.server.requests, 1);
        if (expectedStatus == SyncFileItem::Success) {
            QCOMPARE(f.filesLeft(), QStringList { FileName });
            QCOMPARE(Test::readFile(f.localDir + FileName), listedBody);
            return;
        }
        QVERIFY2(item->_errorString.contains(expectedMessage), qPrintable(item->_errorString));
        // Nothing of the answer stays: neither as the file nor as a part to go on from.
        QCOMPARE(f.filesLeft(), QStringList());
        QVERIFY(!f.journal.getDownloadInfo(FileName)._valid);
        // The client stopped the body long before its end.
        QVERIFY2(f.server.bodyBytesSent < 16 * 1024 * 1024, qPrintable(QString::number(f.server.bodyBytesSent)));
    }

    // The bounds hold for a body read through the reply as for one the transport writes into the
    // file itself.
    void testJobBounds_data()
    {
        QTest::addColumn<bool>("intoFile");
        QTest::addColumn<bool>("withLength");
        QTest::addColumn<qint64>("room");
        QTest::addColumn<int>("limitHit");
        for (bool intoFile : { false, true }) {
            const char *device = intoFile ? "file" : "buffer";
            QTest::addRow("%s, endless", device)
                << intoFile << false << qint64(-1) << int(GETFileJob::BodyLimit::AnnouncedSize);
            QTest::addRow("%s, long length", device)
                << intoFile << true << qint64(-1) << int(GETFileJob::BodyLimit::AnnouncedSize);
            // A room of 400 is below the announced 1000, so the disk reserve has to be the limit
            // reported.
            QTest::addRow("%s, room first", device)
                << intoFile << false << qint64(400) << int(GETFileJob::BodyLimit::DiskReserve);
        }
    }

    void testJobBounds()
    {
        QFETCH(bool, intoFile);
        QFETCH(bool, withLength);
        QFETCH(qint64, room);
        QFETCH(int, limitHit);

        Test::HostileHttpServer server;
        server.head = "HTTP/1.1 200 OK\r\nETag: \"e1\"";
        server.bodyLength = withLength ? 5 * 1024 * 1024 : Endless;
        if (withLength)
            server.head += "\r\nContent-Length: " + QByteArray::number(server.bodyLength);
        AccountPtr account = Test::makeAccount(server.url(), User, Password);

        QBuffer buffer;
        QFile file(Test::TestEnvironment::makeTempDir(QStringLiteral("job")) + QStringLiteral("/body"));
        // The cast gives both branches a common type; QFile and QBuffer pointers have none the
        // conditional operator would find by itself.
        QIODevice *device = intoFile ? static_cast<QIODevice *>(&file) : &buffer;
        QVERIFY(device->open(QIODevice::WriteOnly));
        auto job = new GETFileJob(account, FileName, device, {}, QByteArray(), 0);
        job->setBodyLimits(ListedSize, room);
        QSignalSpy finished(job, &GETFileJob::finishedSignal);
        job->start();
        QVERIFY(finished.wait(30000));
        QCOMPARE(int(job->bodyLimitHit()), limitHit);
        QVERIFY(job->errorStatus() == SyncFileItem::NormalError);
        QVERIFY(!job->errorString().isEmpty());
        // Where room is given it is the tighter bound, 400 against 1000. The device may not hold a
        // single byte beyond it, however large the blocks that came in.
        const qint64 bound = room >= 0 ? room : ListedSize;
        QVERIFY2(device->size() <= bound, qPrintable(QString::number(device->size())));
    }

    // A server that sends a byte now and then never lets a time-out pass without progress: the
    // download ends once it brought less than a few KiB in a time-out, says the server is too
    // slow, and is an error of this file only (the run goes on). A partial file is kept for the
    // next attempt or removed, never put in the file's place.
    void testTricklingDownload()
    {
        // With a send every 100 ms, some twenty fall into these two seconds, so a time-out that
        // waits for silence would not end the download.
        AbstractNetworkJob::httpTimeout = 2;
        HostileFixture fixture;
        constexpr qint64 size = 10 * 1024;
        // Length and listed size agree, so that slowness is the only thing wrong with this answer.
        fixture.server.head = "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: " + QByteArray::number(size);
        fixture.server.bodyLength = size;
        fixture.server.trickleIntervalMs = 100;

        QElapsedTimer clock;
        clock.start();
        const auto item = fixture.listedItem(size);
        const SyncFileItem::Status status = fixture.download(item);
        // Put back before the first check, since a failing QCOMPARE returns from the function and
        // would leave two seconds to the tests that follow.
        AbstractNetworkJob::httpTimeout = 30;
        QCOMPARE(int(status), int(SyncFileItem::NormalError));
        QVERIFY2(item->_errorString.contains(QLatin1String("too slow")), qPrintable(item->_errorString));
        // Less than the 30 seconds download() waits, so the job must have given up by its own
        // measure.
        QVERIFY2(clock.elapsed() < 20000, QByteArray::number(clock.elapsed()).constData());
        QVERIFY(!QFileInfo::exists(fixture.localDir + FileName));
    }
};

TLN_TEST_MAIN(TestDownloadBounds)
#include "tst_downloadbounds.moc"
