/*
 * Creates small and large folders in temporary directories and checks what DirectoryEnumerator
 * reports about them. Records are compared with lstat, with statPath on the same path and with the
 * names-only mode, so the different ways of reading have to agree. An enumerator is opened by its
 * constructor and read with next() until that returns false; error() then separates a regular end
 * from a failure.
 */
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace TLN::Platform;

class TestDirEnum : public QObject
{
    Q_OBJECT

    static QMap<QByteArray, FindData> listAll(const QString &dir)
    {
        // The map sorts by name, which makes keys() independent of the directory's order. It would
        // also hide an entry delivered twice, so the large-folder test collects a list instead.
        QMap<QByteArray, FindData> entries;
        DirectoryEnumerator e(dir);
        FindData data;
        while (e.next(&data))
            entries.insert(data.name, data);
        return entries;
    }

private Q_SLOTS:
    void testEntries()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(TLN::Test::writeFile(dir + "/file", "12345"));
        QVERIFY(QDir(dir).mkdir("sub"));
        // link() takes the target first. The links cover a folder, a file and a target that
        // doesn't exist.
        QVERIFY(QFile::link(dir + "/sub", dir + "/dirlink"));
        QVERIFY(QFile::link(dir + "/file", dir + "/filelink"));
        QVERIFY(QFile::link(dir + "/missing", dir + "/dangling"));
        QVERIFY(TLN::Test::writeFile(dir + "/.dot", ""));
        QVERIFY(::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600) == 0);

        const auto entries = listAll(dir);
        // Sorted by bytes, the dot (0x2E) comes before the letters. The entries "." and ".." must
        // not be reported.
        QCOMPARE(
            entries.keys(), (QList<QByteArray> { ".dot", "dangling", "dirlink", "fifo", "file", "filelink", "sub" }));

        const FindData &file = entries["file"];
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(dir + "/file").constData(), &st), 0);
        QCOMPARE(file.size, 5);
        QCOMPARE(file.fileId, quint64(st.st_ino));
        QCOMPARE(file.modTimeSec, qint64(st.st_mtim.tv_sec));
        QCOMPARE(file.modTimeNsec, qint32(st.st_mtim.tv_nsec));
        QCOMPARE(file.reparseTag, 0u);
        // Masking with the three flags leaves other attribute bits free to be set on a plain file.
        QCOMPARE(
            file.attributes & (FileAttribute::Directory | FileAttribute::ReparsePoint | FileAttribute::Hidden), 0u);

        QCOMPARE(entries["sub"].attributes & FileAttribute::Directory, quint32(FileAttribute::Directory));
        // A folder reports size 0, whatever st_size the file system gives for it.
        QCOMPARE(entries["sub"].size, 0);
        // A link to a folder carries both flags, so its target has been looked at; a link to a
        // file has ReparsePoint without Directory.
        QCOMPARE(entries["dirlink"].attributes & (FileAttribute::Directory | FileAttribute::ReparsePoint),
            quint32(FileAttribute::Directory | FileAttribute::ReparsePoint));
        QCOMPARE(entries["dirlink"].reparseTag, quint32(ReparseTag::SymbolicLink));
        QCOMPARE(entries["filelink"].attributes & (FileAttribute::Directory | FileAttribute::ReparsePoint),
            quint32(FileAttribute::ReparsePoint));
        // The link is still recognised as one when its target can't be resolved.
        QCOMPARE(entries["dangling"].reparseTag, quint32(ReparseTag::SymbolicLink));
        QVERIFY(entries[".dot"].attributes & FileAttribute::Hidden);
        QVERIFY(entries["fifo"].attributes & FileAttribute::Device);
    }

    // A folder large enough to have its records read by several threads, in more than one window
    // of entries: every entry comes once, in the directory's own order, with the record a read of
    // its path alone gives.
    void testLargeDirectoryAgreesWithPathReads()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        constexpr int files = 4500;
        // `i % 7` gives sizes from 0 to 6, so a record attached to the wrong name is likely to
        // show up as a wrong size.
        for (int i = 0; i < files; ++i)
            QVERIFY(TLN::Test::writeFile(dir + QStringLiteral("/f%1").arg(i), QByteArray(i % 7, 'x')));
        QVERIFY(QDir(dir).mkdir("sub"));
        QVERIFY(TLN::Test::writeFile(dir + "/.dot", ""));
        QVERIFY(QFile::link(dir + "/f1", dir + "/link"));
        // Hides a file whose name has no leading dot, so the flag has to come from the stored
        // attribute. This must happen before the listings below.
        QCOMPARE(setFileAttributes(dir + "/f42", FileAttribute::Hidden), 0);

        // The names-only pass supplies the reference order. The folder isn't changed between the
        // two passes, so the full listing has to repeat it exactly.
        QList<QByteArray> namesInOrder;
        {
            DirectoryEnumerator names(dir, DirectoryEnumerator::Detail::NamesOnly);
            FindData data;
            while (names.next(&data))
                namesInOrder.append(data.name);
        }
        DirectoryEnumerator e(dir);
        QList<QByteArray> listed;
        FindData data;
        while (e.next(&data)) {
            listed.append(data.name);
            FindData alone;
            // Reads the same entry by its path, as the reference for each field compared below.
            QCOMPARE(statPath(dir + '/' + QString::fromUtf8(data.name), &alone), 0);
            QCOMPARE(data.name, alone.name);
            QCOMPARE(data.attributes, alone.attributes);
            QCOMPARE(data.reparseTag, alone.reparseTag);
            QCOMPARE(data.size, alone.size);
            QCOMPARE(data.modTimeSec, alone.modTimeSec);
            QCOMPARE(data.modTimeNsec, alone.modTimeNsec);
            QCOMPARE(data.fileId, alone.fileId);
            QCOMPARE(data.metadataError, 0);
        }
        // next() returns false at the end and on failure alike, so without this check a listing
        // cut short would look complete.
        QCOMPARE(e.error(), 0);
        QCOMPARE(listed, namesInOrder);
        // The three extra entries are "sub", ".dot" and "link".
        QCOMPARE(listed.size(), files + 3);
        const auto entries = listAll(dir);
        QVERIFY(entries["f42"].attributes & FileAttribute::Hidden);
        QVERIFY(!(entries["f43"].attributes & FileAttribute::Hidden));
        // 13 % 7 = 6 bytes.
        QCOMPARE(entries["f13"].size, 13 % 7);
    }

    void testNamesOnly()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(TLN::Test::writeFile(dir + "/file", "12345"));
        QVERIFY(QDir(dir).mkdir("sub"));
        QVERIFY(TLN::Test::writeFile(dir + "/.dot", ""));

        DirectoryEnumerator e(dir, DirectoryEnumerator::Detail::NamesOnly);
        QVERIFY(e.isOpen());
        QList<QByteArray> names;
        // The checks in the loop hold if FindData starts out zeroed and next() leaves these fields
        // at zero.
        FindData data;
        while (e.next(&data)) {
            names.append(data.name);
            // Only the name is read: no record is made up for the rest.
            QCOMPARE(data.attributes, 0u);
            QCOMPARE(data.size, 0);
            QCOMPARE(data.fileId, quint64(0));
            QCOMPARE(data.metadataError, 0);
        }
        QCOMPARE(e.error(), 0);
        // A directory returns its entries in no particular order, so they are sorted before the
        // comparison.
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (QList<QByteArray> { ".dot", "file", "sub" }));
    }

    void testEmptyAndMissing()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        DirectoryEnumerator empty(dir);
        QVERIFY(empty.isOpen());
        FindData data;
        // An empty folder ends at the first call, with no error set.
        QVERIFY(!empty.next(&data));
        QCOMPARE(empty.error(), 0);
        QCOMPARE(empty.close(), 0);

        DirectoryEnumerator missing(dir + "/missing");
        // A failed open is kept in the object: isOpen() is false, error() holds the errno value
        // and next() can still be called, returning false.
        QVERIFY(!missing.isOpen());
        QCOMPARE(missing.error(), ENOENT);
        QVERIFY(!missing.next(&data));

        QVERIFY(TLN::Test::writeFile(dir + "/plain", "x"));
        DirectoryEnumerator notDir(dir + "/plain");
        QCOMPARE(notDir.error(), ENOTDIR);
        QCOMPARE(DirectoryEnumerator(QString()).error(), ENOENT);
    }

    void testPre1970Time()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString path = dir + "/old";
        QVERIFY(TLN::Test::writeFile(path, "x"));
        // Half a second before 1970 is the second -1, not 0.
        const struct timespec times[2] = { { -1, 500000000 }, { -1, 500000000 } };
        // The second element of `times` is the modification time. Nanoseconds count forward from
        // the second, so -0.5 s is stored as -1 s plus 500000000 ns. The path is absolute, so
        // AT_FDCWD has no effect.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        FindData data;
        QCOMPARE(statPath(path, &data), 0);
        QCOMPARE(data.modTimeSec, -1);
        QCOMPARE(data.modTimeNsec, 500000000);
        // The name is the last component of the path, not the path as passed in.
        QCOMPARE(data.name, QByteArray("old"));
        QCOMPARE(listAll(dir)["old"].modTimeSec, -1);
        QCOMPARE(statPath(dir + "/missing", &data), ENOENT);
    }

    // The read without attributes agrees with the full one on everything it fills.
    void testSizeTimeAndIdAgreeWithFullRead()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(TLN::Test::writeFile(dir + "/f", "abc"));
        QVERIFY(QDir().mkdir(dir + "/d"));
        // A folder is included because its size is reported as 0 rather than taken from st_size,
        // and the light read has to do the same.
        for (const QString &path : { dir + "/f", dir + "/d" }) {
            FindData full;
            FindData light;
            QCOMPARE(statPath(path, &full), 0);
            QCOMPARE(statPathSizeTimeAndId(path, &light), 0);
            QCOMPARE(light.name, full.name);
            QCOMPARE(light.size, full.size);
            QCOMPARE(light.modTimeSec, full.modTimeSec);
            QCOMPARE(light.modTimeNsec, full.modTimeNsec);
            QCOMPARE(light.fileId, full.fileId);
        }
        FindData missing;
        // A missing path is reported through the returned errno value, as with statPath.
        QCOMPARE(statPathSizeTimeAndId(dir + "/missing", &missing), ENOENT);
    }
};

TLN_TEST_MAIN(TestDirEnum)
#include "tst_direnum.moc"
