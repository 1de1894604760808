/*
 * Checks the calls that read and change file attributes against real files, folders and links in
 * fresh temporary folders. The hidden, system and offline bits are written, read back and cleared
 * again, with a skip where the file system refuses user extended attributes. Read-only is checked
 * through the permission bits, and missing paths and a dangling link through the errno values that
 * the calls return.
 */
#include "platform/fileattributes.h"
#include "testenvironment.h"

#include <QFile>
#include <QtTest>

#include <sys/xattr.h>

using namespace TLN::Platform;

class TestFileAttributes : public QObject
{
    Q_OBJECT

    static bool xattrsSupported(const QString &path)
    {
        const QByteArray native = QFile::encodeName(path);
        // Support depends on the file system that holds the path, so the probe writes a real
        // attribute. Flags of 0 let it create or replace, and it is removed again so that it does
        // not join the names the test sets up.
        if (::lsetxattr(native.constData(), "user.tolvane.probe", "1", 1, 0) != 0)
            return false;
        ::lremovexattr(native.constData(), "user.tolvane.probe");
        return true;
    }

private Q_SLOTS:
    void testStoredBits_data()
    {
        QTest::addColumn<quint32>("bits");
        // Attributes of other programs on the same entry; many of them make a longer list of
        // names than is looked at in one go.
        QTest::addColumn<int>("others");
        QTest::newRow("hidden") << quint32(FileAttribute::Hidden) << 0;
        QTest::newRow("system") << quint32(FileAttribute::System) << 0;
        QTest::newRow("hidden and system") << quint32(FileAttribute::Hidden | FileAttribute::System) << 0;
        QTest::newRow("offline") << quint32(FileAttribute::Offline) << 0;
        QTest::newRow("hidden beside another program's") << quint32(FileAttribute::Hidden) << 1;
        // The names set below have 48 characters, one or two digits and a closing zero byte, so 60
        // of them fill 10 * 50 + 50 * 51 = 3050 bytes of name list.
        QTest::newRow("hidden beside many others") << quint32(FileAttribute::Hidden) << 60;
    }
    void testStoredBits()
    {
        QFETCH(quint32, bits);
        QFETCH(int, others);
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        for (const QString &path : QStringList { dir + "/file", dir + "/folder" }) {
            if (path.endsWith("file"))
                QVERIFY(TLN::Test::writeFile(path, "x"));
            else
                QVERIFY(QDir().mkdir(path));
            if (!xattrsSupported(path))
                QSKIP("no extended attributes on this file system");
            for (int i = 0; i < others; ++i) {
                const QByteArray name = "user.another.program.with.a.long.attribute.name." + QByteArray::number(i);
                QCOMPARE(::lsetxattr(QFile::encodeName(path).constData(), name.constData(), "v", 1, 0), 0);
            }
            quint32 attributes = 0;
            QCOMPARE(fileAttributes(path, &attributes), 0);
            // A new entry has none of the stored bits, whatever attributes other programs have put
            // on it.
            QCOMPARE(attributes & FileAttribute::storedMask, 0u);
            // The bits just read are passed back along with the new ones, so the call has to
            // accept bits such as Directory that describe the entry.
            QCOMPARE(setFileAttributes(path, attributes | bits), 0);
            QCOMPARE(fileAttributes(path, &attributes), 0);
            QCOMPARE(attributes & FileAttribute::storedMask, bits);
            QCOMPARE(bool(attributes & FileAttribute::Directory), path.endsWith("folder"));
            QCOMPARE(setFileAttributes(path, attributes & ~bits), 0);
            QCOMPARE(fileAttributes(path, &attributes), 0);
            QCOMPARE(attributes & FileAttribute::storedMask, 0u);
        }
    }

    void testReadOnlyThroughMode()
    {
        const QString path = TLN::Test::TestEnvironment::makeTempDir() + "/f";
        QVERIFY(TLN::Test::writeFile(path, "x"));
        QVERIFY(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup | QFile::ReadGroup));
        QVERIFY(!isReadOnly(path));
        QCOMPARE(setReadOnly(path, true), 0);
        QVERIFY(isReadOnly(path));
        // The "user" bits tell what this process may do, which differs for root.
        const auto modeBits = [&] { return QFile::permissions(path) & ~QFileDevice::Permissions(0x0700); };
        // Both write bits are gone and both read bits are left: 0660 has become 0440.
        QCOMPARE(modeBits(), QFile::ReadOwner | QFile::ReadGroup);
        quint32 attributes = 0;
        QCOMPARE(fileAttributes(path, &attributes), 0);
        QVERIFY(attributes & FileAttribute::ReadOnly);
        // Clearing read-only gives the write bit back to the owner alone, so 0440 becomes 0640 and
        // not the 0660 it started from.
        QCOMPARE(setFileAttributes(path, 0), 0);
        QVERIFY(!isReadOnly(path));
        QCOMPARE(modeBits(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    }

    void testMissingAndLinks()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        quint32 attributes = 0;
        QCOMPARE(fileAttributes(dir + "/missing", &attributes), ENOENT);
        QCOMPARE(setFileAttributes(dir + "/missing", FileAttribute::Hidden), ENOENT);
        QCOMPARE(setReadOnly(dir + "/missing", true), ENOENT);
        QVERIFY(!isReadOnly(dir + "/missing"));
        QVERIFY(!QFile::exists(dir + "/missing"));

        // The link leads nowhere, so a result of 0 shows that the link itself was read; following
        // it would end in ENOENT as above.
        QVERIFY(QFile::link(dir + "/missing", dir + "/link"));
        QCOMPARE(fileAttributes(dir + "/link", &attributes), 0);
        QVERIFY(attributes & FileAttribute::ReparsePoint);
        // Linux allows user extended attributes on regular files and folders only, so a link
        // cannot carry the hidden bit.
        QCOMPARE(setFileAttributes(dir + "/link", FileAttribute::Hidden), EPERM);
    }
};

TLN_TEST_MAIN(TestFileAttributes)
#include "tst_fileattributes.moc"
