// The decrypting download: however the body is cut into pieces, the plain bytes come out whole
// and only once the tag held; a changed byte or an unknown length gives a write failure.

#include "encryptionhelper.h"
#include "foldermetadata.h"
#include "propagatedownload.h"
#include "testenvironment.h"

#include "../network/networktestutil.h"

#include <QBuffer>
#include <QTest>

using namespace TLN;

namespace {
/// Reaches the piece-by-piece write of the job without a network reply.
class Probe : public GETEncryptedFileJob
{
public:
    using GETEncryptedFileJob::GETEncryptedFileJob;
    using GETEncryptedFileJob::writeToDevice;
};
} // namespace

class TestGetEncryptedFileJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pieces_data()
    {
        QTest::addColumn<int>("plainSize");
        QTest::addColumn<QList<int>>("cuts"); // piece lengths but the last, which takes the rest
        QTest::addColumn<bool>("tamper");
        QTest::newRow("whole body") << 5000 << QList<int> {} << false;
        // The body is the plain bytes and a 16-byte tag, here 5000 + 16 = 5016, so a cut at 5015
        // leaves one byte of the tag for the last piece.
        QTest::newRow("last piece of 1 byte") << 5000 << QList<int> { 5015 } << false;
        QTest::newRow("last piece of 15 bytes") << 5000 << QList<int> { 5001 } << false;
        QTest::newRow("last piece is the tag") << 5000 << QList<int> { 5000 } << false;
        // Bytes 4990 to 5003 make the second piece: 10 bytes of data and the first 4 of the tag.
        // The last piece brings the other 12.
        QTest::newRow("tag split over three pieces") << 5000 << QList<int> { 4990, 14 } << false;
        // Ten cuts of 7 take 70 of the 316 bytes; the last piece takes the other 246.
        QTest::newRow("many small pieces") << 300 << QList<int> { 7, 7, 7, 7, 7, 7, 7, 7, 7, 7 } << false;
        // The body is the tag alone, 16 bytes in a single piece.
        QTest::newRow("empty file") << 0 << QList<int> {} << false;
        // The changed byte, at index 2, lies in the first piece, which must still be taken as
        // usual; the failure comes only with the last piece, once the tag can be checked.
        QTest::newRow("changed byte") << 5000 << QList<int> { 1000 } << true;
    }

    void pieces()
    {
        QFETCH(int, plainSize);
        QFETCH(QList<int>, cuts);
        QFETCH(bool, tamper);
        FolderMetadata::EncryptedFile entry;
        entry.encryptionKey = EncryptionHelper::generateRandom(16);
        entry.initializationVector = EncryptionHelper::generateRandom(16);
        const QByteArray plain = Test::randomBytes(plainSize, 3);
        QByteArray body;
        QByteArray tag;
        QVERIFY(EncryptionHelper::dataEncryption(entry.encryptionKey, entry.initializationVector, plain, body, tag));
        QCOMPARE(body.size(), plainSize + 16);
        if (tamper)
            body[2] = char(body.at(2) ^ 0x10);

        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        const AccountPtr account = Test::makeAccount(QUrl(QStringLiteral("http://127.0.0.1:1")), "u", "p");
        auto *job = new Probe(account, QStringLiteral("f"), &device, {}, {}, 0, entry);
        // The reply named no length: the size known from the listing stands in.
        job->setEncryptedSize(body.size());
        qsizetype offset = 0;
        qint64 lastResult = 0;
        for (const int cut : std::as_const(cuts)) {
            lastResult = job->writeToDevice(body.mid(offset, cut));
            // A piece before the last must report its full length, even where it ends inside the
            // tag.
            QCOMPARE(lastResult, qint64(cut));
            offset += cut;
        }
        lastResult = job->writeToDevice(body.mid(offset));
        if (tamper) {
            QCOMPARE(lastResult, qint64(-1));
        } else {
            // The result counts the bytes taken from the body, not the plain bytes written: with a
            // cut at 5000 the last call gives 16.
            QCOMPARE(lastResult, qint64(body.size() - offset));
            QCOMPARE(device.data(), plain);
        }
        delete job;
    }

    void unknownLengthIsRefused()
    {
        FolderMetadata::EncryptedFile entry;
        entry.encryptionKey = EncryptionHelper::generateRandom(16);
        entry.initializationVector = EncryptionHelper::generateRandom(16);
        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        const AccountPtr account = Test::makeAccount(QUrl(QStringLiteral("http://127.0.0.1:1")), "u", "p");
        auto *job = new Probe(account, QStringLiteral("f"), &device, {}, {}, 0, entry);
        // setEncryptedSize() was not called, so the job can't tell where the tag begins. Forty
        // bytes are more than a tag, so the piece isn't refused merely for being shorter than one.
        QCOMPARE(job->writeToDevice(QByteArray(40, 'x')), qint64(-1));
        QVERIFY(!job->errorString().isEmpty());
        // The refusal must come before any byte reaches the device.
        QVERIFY(device.data().isEmpty());
        delete job;
    }
};

QTEST_GUILESS_MAIN(TestGetEncryptedFileJob)
#include "tst_getencryptedfilejob.moc"
