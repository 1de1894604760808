/*
 * Checks the free space and file system name reported for a folder against QStorageInfo, and the
 * message texts against a fixed table. Paths that cannot be answered must give -1 or an empty
 * string.
 */
#include "platform/errortext.h"
#include "platform/volume.h"
#include "testenvironment.h"

#include <QStorageInfo>
#include <QtTest>

using namespace TLN::Platform;

class TestVolume : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testFreeSpace()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const qint64 free = freeDiskSpace(dir);
        QVERIFY(free > 0);
        // Compare with Qt's own answer, allowing for other writers on the volume.
        QVERIFY(qAbs(free - QStorageInfo(dir).bytesAvailable()) < 64 * 1024 * 1024);
        // The parent of this path is missing too, and the call does not fall back to the nearest
        // folder that exists.
        QCOMPARE(freeDiskSpace(dir + "/missing/deeper"), -1);
    }

    void testFileSystemName()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString name = fileSystemName(dir);
        QVERIFY(!name.isEmpty());
        const QByteArray qtName = QStorageInfo(dir).fileSystemType();
        // Any type that Qt reports with a name starting with "ext" must come out as ext4. For
        // types not named here, only a name that is not empty is required.
        if (qtName.startsWith("ext"))
            QCOMPARE(name, QStringLiteral("ext4"));
        else if (qtName == "tmpfs" || qtName == "btrfs" || qtName == "xfs")
            QCOMPARE(name, QString::fromLatin1(qtName));
        // Relative paths, server paths and missing paths all give an empty name.
        QCOMPARE(fileSystemName(QStringLiteral("relative/path")), QString());
        QCOMPARE(fileSystemName(QStringLiteral("\\\\server\\share\\x")), QString());
        QCOMPARE(fileSystemName(dir + "/missing"), QString());
    }

    void testErrorMessages_data()
    {
        QTest::addColumn<long>("code");
        QTest::addColumn<QString>("message");
        // The codes are errno values, but the texts are not the C library's wording, so passing on
        // strerror() would fail.
        QTest::newRow("not found") << long(ENOENT) << "The system cannot find the file specified.";
        QTest::newRow("denied") << long(EACCES) << "Access is denied.";
        QTest::newRow("full") << long(ENOSPC) << "There is not enough space on the disk.";
        QTest::newRow("exists") << long(EEXIST) << "Cannot create a file when that file already exists.";
        // Codes without a message, zero and negative ones included, give an empty string.
        QTest::newRow("unknown") << 0x7FFFFFFFL << QString();
        QTest::newRow("negative") << -5L << QString();
        QTest::newRow("zero") << 0L << QString();
    }
    void testErrorMessages()
    {
        QFETCH(long, code);
        QFETCH(QString, message);
        QCOMPARE(systemErrorMessage(code), message);
    }
};

TLN_TEST_MAIN(TestVolume)
#include "tst_volume.moc"
