#include "checksums.h"
#include "filesystem.h"
#include "propagateupload.h"
#include "testenvironment.h"
#include "uploadcontentcheck.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

using namespace TLN;

namespace {

constexpr qint64 Mtime = 1700000000;
constexpr qint64 Block = 64 * 1024;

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
        QRandomGenerator generator(42);
        for (char &c : content)
            c = char(generator.bounded(256));
        const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("contentcheck")) + "/file.bin";
        QVERIFY(Test::writeFile(path, content));
        QVERIFY(FileSystem::setModTime(path, Mtime));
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
        QRandomGenerator generator(7);
        for (char &c : content)
            c = char(generator.bounded(256));
        const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("contentcheck")) + "/file.bin";
        QVERIFY(Test::writeFile(path, content));
        QVERIFY(FileSystem::setModTime(path, Mtime));
        const QByteArray header = makeChecksumHeader("SHA1", QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());

        const qint64 size = content.size() - start;
        auto check = std::make_shared<UploadContentCheck>(path, header, content.size(), Mtime);
        UploadDevice device(path, start, size, nullptr);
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
