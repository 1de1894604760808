#include "checkeduploaddevice.h"
#include "checksums.h"
#include "filesystem.h"
#include "propagateupload.h"
#include "testenvironment.h"
#include "uploadcontentcheck.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

namespace {

constexpr qint64 Mtime = 1700000000;
constexpr qint64 Block = 64 * 1024;

/// Writes `content`, filled with bytes from `seed`, to a new file with the modification time
/// Mtime, and returns its path; empty when it could not be written.
QString writeRandomFile(QByteArray &content, quint32 seed)
{
    QRandomGenerator generator(seed);
    for (char &c : content)
        c = char(generator.bounded(256));
    const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("contentcheck")) + "/file.bin";
    if (!Test::writeFile(path, content) || !FileSystem::setModTime(path, Mtime))
        return QString();
    return path;
}

/// How the bytes of the file reach the check, as the upload devices hand them over.
enum class Order {
    InOrder, ///< one device, front to back
    GapFromFile, ///< the first half never passes (chunks the server kept): it comes from the file
    SentAgain, ///< the second half goes twice (a chunk sent again)
    RewoundToStart, ///< everything goes, then all of it once more
};

} // namespace

Q_DECLARE_METATYPE(Order)

class TestUploadContentCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void verifiesWhatWasSent_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<Order>("order");
        QTest::addColumn<bool>("corruptSent");
        QTest::addColumn<bool>("expected");

        // Small files hash as the bytes go, large ones on a thread of their own: both must agree.
        const struct
        {
            const char *name;
            qint64 size;
        } sizes[] = { { "small", 300 * 1024 }, { "large", 9 * 1024 * 1024 + 17 } };
        for (const auto &s : sizes) {
            for (const QByteArray type : { QByteArray("SHA1"), QByteArray(checksumTypeAdler32) }) {
                const auto row = [&](const char *what) -> QTestData & {
                    return QTest::newRow(QByteArray(QByteArray(s.name) + ' ' + type + ' ' + what).constData());
                };
                row("in order") << s.size << type << Order::InOrder << false << true;
                row("gap from the file") << s.size << type << Order::GapFromFile << false << true;
                row("sent again") << s.size << type << Order::SentAgain << false << true;
                row("rewound") << s.size << type << Order::RewoundToStart << false << true;
                row("bytes changed on the way") << s.size << type << Order::InOrder << true << false;
                row("bytes changed before a resend") << s.size << type << Order::SentAgain << true << false;
            }
        }
    }

    void verifiesWhatWasSent()
    {
        QFETCH(qint64, size);
        QFETCH(QByteArray, type);
        QFETCH(Order, order);
        QFETCH(bool, corruptSent);
        QFETCH(bool, expected);

        QByteArray content(size, Qt::Uninitialized);
        const QString path = writeRandomFile(content, 42);
        QVERIFY(!path.isEmpty());
        const QByteArray header = makeChecksumHeader(type, ComputeChecksum::computeNowOnFile(path, type));
        QVERIFY(!header.isEmpty());

        // What goes over the wire; a changed byte stands for a file edited while it was read.
        QByteArray sent = content;
        if (corruptSent)
            sent[size - 5] = char(sent[size - 5] ^ 0x5a);

        UploadContentCheck check(path, header, size, Mtime);
        const auto send = [&](qint64 from, qint64 to, const QByteArray &bytes) {
            check.rewind(from);
            for (qint64 offset = from; offset < to; offset += Block)
                check.add(offset, bytes.constData() + offset, std::min(Block, to - offset));
        };
        const qint64 half = size / 2;
        switch (order) {
        case Order::InOrder:
            send(0, size, sent);
            break;
        case Order::GapFromFile:
            send(half, size, sent);
            break;
        case Order::SentAgain:
            send(0, size, content);
            send(half, size, sent);
            break;
        case Order::RewoundToStart:
            send(0, size, content);
            send(0, size, sent);
            break;
        }
        QCOMPARE(check.verify(), expected);
        QCOMPARE(check.failed(), !expected);
    }

    // The device hands its blocks to the hash (on a thread of its own here) without a copy: the
    // hash must see exactly the bytes sent, in order, or the last block is refused.
    void deviceBlocksReachTheHashUnchanged_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::newRow("whole file") << qint64(0);
        QTest::newRow("a later chunk, its front from the file") << qint64(1024 * 1024 + 3);
    }

    void deviceBlocksReachTheHashUnchanged()
    {
        QFETCH(qint64, start);
        QByteArray content(9 * 1024 * 1024 + 17, Qt::Uninitialized);
        const QString path = writeRandomFile(content, 7);
        QVERIFY(!path.isEmpty());
        const QByteArray header = makeChecksumHeader("SHA1", QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());

        const qint64 size = content.size() - start;
        auto check = std::make_shared<UploadContentCheck>(path, header, content.size(), Mtime);
        CheckedUploadDevice device(path, start, size, nullptr);
        device.setContentCheck(check, true);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QByteArray block;
        QByteArray sent;
        while (sent.size() < size) {
            const qint64 count = device.readBlock(block, std::min<qint64>(256 * 1024 + 1, size - sent.size()));
            QVERIFY2(count > 0, qPrintable(device.errorString()));
            sent.append(block.constData(), count);
        }
        QVERIFY(sent == content.mid(start));
        QVERIFY(!device.refusedChangedContent());
        QVERIFY(!check->failed());
    }

    // The checksum of the part sent so far is what a resumed transfer compares the file with:
    // it must be that of exactly the first bytes, however they reached the hash.
    void checksumSoFarCoversThePartSent_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("sentUpTo");
        QTest::addColumn<qint64>("fromFileUpTo"); // then hashed from the file, -1: not
        QTest::addColumn<qint64>("expectedUpTo");
        const qint64 small = 300 * 1024;
        const qint64 large = 9 * 1024 * 1024 + 17;
        for (const qint64 size : { small, large }) {
            const auto row = [size, small](const char *what) -> QTestData & {
                return QTest::newRow(QByteArray((size == small ? "small " : "large ") + QByteArray(what)).constData());
            };
            row("sent") << size << size / 3 << qint64(-1) << size / 3;
            row("all sent") << size << size << qint64(-1) << size;
            row("from the file") << size << qint64(0) << size / 2 << size / 2;
            row("sent, then more from the file") << size << size / 3 << size / 2 << size / 2;
            row("sent beyond, then back") << size << size / 2 << size / 3 << size / 3;
        }
    }

    void checksumSoFarCoversThePartSent()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, sentUpTo);
        QFETCH(qint64, fromFileUpTo);
        QFETCH(qint64, expectedUpTo);
        QByteArray content(size, Qt::Uninitialized);
        const QString path = writeRandomFile(content, 11);
        QVERIFY(!path.isEmpty());

        // As a transfer whose whole checksum is computed beside it hashes.
        UploadContentCheck check(path, QByteArray(), size, Mtime);
        check.hashAs("SHA1");
        QVERIFY(check.hashes());
        for (qint64 offset = 0; offset < sentUpTo; offset += Block)
            check.add(offset, content.constData() + offset, std::min(Block, sentUpTo - offset));
        if (fromFileUpTo >= 0)
            QVERIFY(check.hashFileUpTo(fromFileUpTo));
        QCOMPARE(check.hashedUpTo(), expectedUpTo);
        QCOMPARE(check.checksumSoFar(),
            "SHA1:" + QCryptographicHash::hash(content.left(expectedUpTo), QCryptographicHash::Sha1).toHex());
    }

    // A checksum beside the transfer that cannot be computed leaves the file's look to check,
    // and the part sent is still hashed, in whichever thread feeds it.
    void checksumBesideTheTransferMissing()
    {
        QByteArray content(9 * 1024 * 1024 + 17, Qt::Uninitialized);
        const QString path = writeRandomFile(content, 5);
        QVERIFY(!path.isEmpty());
        UploadContentCheck check(path, QByteArray(), content.size(), Mtime);
        check.hashAs("SHA1");
        const qint64 half = content.size() / 2;
        check.add(0, content.constData(), half);
        check.expect(QByteArray());
        check.add(half, content.constData() + half, content.size() - half);
        QCOMPARE(check.checksumSoFar(), "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        QVERIFY(check.verify());
    }

    // A chunk whose last byte is held back: everything before it goes, the hash has the whole
    // chunk when the device says the byte is held, and the byte goes once released.
    void deviceHoldsTheLastByteUntilReleased_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("blocks");
        QTest::newRow("chunk, in blocks") << qint64(4096) << qint64(1024 * 1024 + 5) << true;
        QTest::newRow("chunk, by read") << qint64(4096) << qint64(1024 * 1024 + 5) << false;
        QTest::newRow("first chunk, one block") << qint64(0) << qint64(1000) << true;
        QTest::newRow("one byte") << qint64(7) << qint64(1) << true;
    }

    void deviceHoldsTheLastByteUntilReleased()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, size);
        QFETCH(bool, blocks);
        QByteArray content(2 * 1024 * 1024, Qt::Uninitialized);
        const QString path = writeRandomFile(content, 9);
        QVERIFY(!path.isEmpty());
        auto check = std::make_shared<UploadContentCheck>(path, QByteArray(), content.size(), Mtime);
        check->hashAs("SHA1");

        CheckedUploadDevice device(path, start, size, nullptr);
        device.holdLastByte();
        device.setContentCheck(check, false);
        QSignalSpy held(&device, &CheckedUploadDevice::lastByteHeld);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QByteArray block;
        QByteArray sent;
        const auto readSome = [&] {
            const qint64 wanted = std::min<qint64>(256 * 1024, size - sent.size());
            QByteArray buffer(int(wanted), Qt::Uninitialized);
            const qint64 count = blocks ? device.readBlock(block, wanted) : device.read(buffer.data(), wanted);
            if (count > 0)
                sent.append(blocks ? block.constData() : buffer.constData(), count);
            return count;
        };
        while (held.isEmpty()) {
            const qint64 count = readSome();
            QVERIFY2(count >= 0, qPrintable(device.errorString()));
            QVERIFY(sent.size() < size);
        }
        QCOMPARE(sent, content.mid(start, size - 1));
        QCOMPARE(check->hashedUpTo(), start + size);
        QCOMPARE(check->checksumSoFar(),
            "SHA1:" + QCryptographicHash::hash(content.left(start + size), QCryptographicHash::Sha1).toHex());
        QCOMPARE(readSome(), 0);
        QVERIFY(!device.atEnd());

        QSignalSpy readyRead(&device, &QIODevice::readyRead);
        device.releaseLastByte();
        QVERIFY(readyRead.wait(5000));
        QCOMPARE(readSome(), 1);
        QCOMPARE(sent, content.mid(start, size));
        QVERIFY(device.atEnd());
        QCOMPARE(check->hashedUpTo(), start + size);
        QCOMPARE(held.size(), 1);
    }

    void refusesAFileChangedOnDisk()
    {
        const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("contentcheck")) + "/file.bin";
        const QByteArray content(9 * 1024 * 1024, 'a');
        QVERIFY(Test::writeFile(path, content));
        QVERIFY(FileSystem::setModTime(path, Mtime));
        const QByteArray header = makeChecksumHeader("SHA1", QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());

        UploadContentCheck check(path, header, content.size(), Mtime);
        check.add(0, content.constData(), content.size());
        QVERIFY(FileSystem::setModTime(path, Mtime + 10));
        QVERIFY(!check.verify());
    }
};

TLN_TEST_MAIN(TestUploadContentCheck)
#include "tst_uploadcontentcheck.moc"
