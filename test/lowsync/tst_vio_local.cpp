/*
 * Checks the local listing, stat and time-setting calls against real entries in temporary
 * directories. listDir drives one listing from open through repeated reads to close, and returns
 * the entries with the errno that ended the reading. lstatOf supplies the file system's own view
 * to compare with, and setMtime prepares times that a plain write can't give. ClassifyingVfs
 * stands in for a virtual file plugin, so that one test can see how a listing reacts to the hook's
 * answers. Each test works in a directory of its own.
 */
#include "filesystembase.h"
#include "lowsync_vio_local_win.h"
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace TLN;

namespace {

// Claims entries whose name ends in ".cloud" as placeholders, and marks entries named
// "offline" as offline so that the listing's own classification skips them.
class ClassifyingVfs : public VfsOff
{
public:
    bool statTypeVirtualFile(lowsync_file_stat_s *stat, void *findData) override
    {
        // The pointer leads to the listing's own data for this entry, so a change made through it
        // is seen by the listing after the hook returns.
        auto *data = static_cast<Platform::FindData *>(findData);
        if (stat->name.endsWith(".cloud")) {
            stat->type = LowSyncEnums::ItemTypeVirtualFile;
            stat->is_metadata_missing = true;
            // True ends the classification here: the type set above is the one the entry keeps.
            return true;
        }
        if (stat->name == "offline")
            data->attributes |= Platform::FileAttribute::Offline;
        // False leaves the type to the listing, which then judges by the attributes, including the
        // offline bit just added.
        return false;
    }
};

// Result of one pass over a directory. The map sorts the entries by the bytes of their names, so
// tests don't depend on the order in which the file system returns them.
struct Listing
{
    QMap<QByteArray, lowsync_file_stat_s> entries;
    // Stays -1 if the directory could not be opened; 0 means the end was reached without an error.
    int endErrno = -1;
};

Listing listDir(const QString &path, Vfs *vfs = nullptr)
{
    Listing listing;
    lowsync_vio_handle_t *handle = lowsync_vio_local_opendir(path);
    if (!handle)
        return listing;
    for (;;) {
        // A null entry stands for both the end and a failure, and errno alone tells them apart.
        // Without this reset a value left by an earlier call would look like a read error.
        errno = 0;
        auto entry = lowsync_vio_local_readdir(handle, vfs);
        if (!entry) {
            // Saved before the handle is closed, because closing may change errno.
            listing.endErrno = errno;
            break;
        }
        listing.entries.insert(entry->name, *entry);
    }
    lowsync_vio_local_closedir(handle);
    return listing;
}

// Describes a link itself and not its target, so the size of a link is the length of the path
// stored in it.
struct stat lstatOf(const QString &path)
{
    struct stat st
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Sets access and modification time alike, on a link itself if the path is one. The nanoseconds
// count forward from the second, so half a second before 1970 is written as sec -1 and nsec
// 500000000.
bool setMtime(const QString &path, time_t sec, long nsec)
{
    const struct timespec times[2] = { { sec, nsec }, { sec, nsec } };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

class TestVioLocal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testListTree()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        QVERIFY(Test::writeFile(dir + "/file.txt", "hello"));
        QVERIFY(QDir(dir).mkdir("folder"));
        QVERIFY(QFile::link(dir + "/file.txt", dir + "/link"));
        QVERIFY(QFile::link(dir + "/folder", dir + "/dirlink"));
        QVERIFY(Test::writeFile(dir + "/.hidden", "h"));
        QVERIFY(Test::writeFile(dir + "/old", "12"));
        QVERIFY(Test::writeFile(dir + "/Grüße", ""));
        // The listing must round down: -0.5 s becomes -1, where cutting towards zero would give 0.
        QVERIFY(setMtime(dir + "/old", -1, 500000000)); // 1969-12-31 23:59:59.5
        // The fraction is dropped, not rounded: the expected time is 1700000000, although the next
        // second is one nanosecond away.
        QVERIFY(setMtime(dir + "/file.txt", 1700000000, 999999999));
        // Neither file, directory nor link, so the listing has to report it as an entry to skip.
        QVERIFY(::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600) == 0);

        const Listing listing = listDir(dir);
        QCOMPARE(listing.endErrno, 0);
        // Byte order puts the dot first, then the capital, then the small letters. The exact list
        // also proves that "." and ".." are left out.
        QCOMPARE(listing.entries.keys(),
            (QList<QByteArray> { ".hidden", "Grüße", "dirlink", "fifo", "file.txt", "folder", "link", "old" }));

        struct Expected
        {
            QByteArray name;
            LowSyncEnums::ItemType type;
            qint64 size;
            qint64 modtime;
            bool hidden;
        };
        // Folders are expected with size 0 whatever lstat says, while links carry their own size
        // and time and not those of the target.
        const Expected expected[] = {
            { "file.txt", LowSyncEnums::ItemTypeFile, 5, 1700000000, false },
            { "folder", LowSyncEnums::ItemTypeDirectory, 0, lstatOf(dir + "/folder").st_mtim.tv_sec, false },
            { "link", LowSyncEnums::ItemTypeSoftLink, qint64(lstatOf(dir + "/link").st_size),
                lstatOf(dir + "/link").st_mtim.tv_sec, false },
            { "dirlink", LowSyncEnums::ItemTypeSoftLink, qint64(lstatOf(dir + "/dirlink").st_size),
                lstatOf(dir + "/dirlink").st_mtim.tv_sec, false },
            { ".hidden", LowSyncEnums::ItemTypeFile, 1, lstatOf(dir + "/.hidden").st_mtim.tv_sec, true },
            { "old", LowSyncEnums::ItemTypeFile, 2, -1, false },
            { "Grüße", LowSyncEnums::ItemTypeFile, 0, lstatOf(dir + "/Grüße").st_mtim.tv_sec, false },
            { "fifo", LowSyncEnums::ItemTypeSkip, 0, lstatOf(dir + "/fifo").st_mtim.tv_sec, false },
        };
        for (const Expected &e : expected) {
            // On a const map this operator returns a copy, which the reference keeps alive. A
            // missing name would give a default entry, but the key comparison above has ruled that
            // out.
            const lowsync_file_stat_s &st = listing.entries[e.name];
            QVERIFY2(st.type == e.type, e.name.constData());
            QCOMPARE(st.size, e.size);
            QCOMPARE(st.modtime, e.modtime);
            QCOMPARE(bool(st.is_hidden), e.hidden);
            // The identity keeps the low 48 bits of the inode number: 0x0001000000000005 would be
            // listed as 5.
            QCOMPARE(st.inode, quint64(lstatOf(dir + "/" + QString::fromUtf8(e.name)).st_ino) & 0xFFFFFFFFFFFFULL);
            QVERIFY(st.inode != 0);
            QVERIFY(!st.is_metadata_missing);
            QVERIFY(!st.is_permissions_invalid);
        }
    }

    void testHiddenAttribute()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        // The name has no leading dot, so a hidden result can come only from the attribute set
        // next.
        QVERIFY(QDir(dir).mkdir("secret"));
        FileSystem::setFileHidden(dir + "/secret", true);
        // Reads the attribute back, since some file systems can't store it; the test is then
        // skipped instead of failing.
        if (!FileSystem::isFileHidden(dir + "/secret"))
            QSKIP("no extended attributes on this file system");
        const auto st = listDir(dir).entries["secret"];
        QCOMPARE(st.type, LowSyncEnums::ItemTypeDirectory);
        QVERIFY(st.is_hidden);
    }

    // Covers the three outcomes of the hook: the entry is claimed, its attributes are changed, or
    // it is left alone. "offline" and "plain" have the same content, so the skip type can come
    // only from the added attribute.
    void testVirtualFilesHook()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        QVERIFY(Test::writeFile(dir + "/a.cloud", ""));
        QVERIFY(Test::writeFile(dir + "/offline", "x"));
        QVERIFY(Test::writeFile(dir + "/plain", "x"));
        ClassifyingVfs vfs;
        const Listing listing = listDir(dir, &vfs);
        QCOMPARE(listing.entries["a.cloud"].type, LowSyncEnums::ItemTypeVirtualFile);
        QVERIFY(listing.entries["a.cloud"].is_metadata_missing);
        QCOMPARE(listing.entries["offline"].type, LowSyncEnums::ItemTypeSkip);
        QCOMPARE(listing.entries["plain"].type, LowSyncEnums::ItemTypeFile);
    }

    void testOpenErrors()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        // An empty directory opens and ends normally with 0, unlike a failed open, which would
        // leave -1.
        const Listing empty = listDir(dir);
        QVERIFY(empty.entries.isEmpty());
        QCOMPARE(empty.endErrno, 0);

        errno = 0;
        QVERIFY(!lowsync_vio_local_opendir(dir + "/missing"));
        QCOMPARE(errno, ENOENT);
        errno = 0;
        // A missing parent is expected as EACCES, whereas a missing last part above gives ENOENT.
        // Code that tells a vanished folder from an unreadable one depends on this difference.
        QVERIFY(!lowsync_vio_local_opendir(dir + "/missing/below"));
        QCOMPARE(errno, EACCES);
        QVERIFY(Test::writeFile(dir + "/file", "x"));
        errno = 0;
        // Opening a plain file also counts as EACCES, not ENOTDIR.
        QVERIFY(!lowsync_vio_local_opendir(dir + "/file"));
        QCOMPARE(errno, EACCES);
        // The failed opens must not have created anything.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "file" });
    }

    void testStatAndIdentityAcrossRename()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        QVERIFY(Test::writeFile(dir + "/a", "abc"));
        lowsync_file_stat_s before;
        // Name and type are set to values that don't fit the file, so that any write to them by
        // the stat call would show.
        before.name = "kept";
        before.type = LowSyncEnums::ItemTypeDirectory;
        QCOMPARE(lowsync_vio_local_stat(dir + "/a", &before), 0);
        QCOMPARE(before.size, 3);
        QCOMPARE(before.name, QByteArray("kept")); // only inode, size and modtime are filled
        QCOMPARE(before.type, LowSyncEnums::ItemTypeDirectory);

        QVERIFY(FileSystem::rename(dir + "/a", dir + "/b"));
        lowsync_file_stat_s after;
        QCOMPARE(lowsync_vio_local_stat(dir + "/b", &after), 0);
        QCOMPARE(after.inode, before.inode);
        // The listing and the single stat must derive the same identity, or a renamed file could
        // not be matched between them.
        QCOMPARE(listDir(dir).entries["b"].inode, before.inode);

        lowsync_file_stat_s untouched;
        // A marker value that shows whether the failing call writes to the result.
        untouched.size = 42;
        // Must be registered before the call; the test also fails if the message does not appear.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("CreateFileW failed on"));
        QCOMPARE(lowsync_vio_local_stat(dir + "/a", &untouched), -1);
        QCOMPARE(errno, ENOENT);
        QCOMPARE(untouched.size, 42);
    }

    void testUtimes()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        // Deeper than the classic 260-character limit.
        QString deep = dir;
        // Each round adds 26 characters: a 40-character start reaches 404 after 14 rounds. Every
        // single folder name stays short, so only the length of the whole path is put to the test.
        while (deep.size() < 400)
            deep += "/a-rather-long-folder-name";
        QVERIFY(QDir().mkpath(deep));
        for (const QString &path : QStringList { dir + "/f", deep + "/f" }) {
            QVERIFY(Test::writeFile(path, "x"));
            // A time after 1970, one before it, and zero, which has to be stored as a real time
            // and not taken as "no time given".
            for (const qint64 time : { qint64(1234567890), qint64(-86400), qint64(0) }) {
                QCOMPARE(c_utimes(path, time), 0);
                lowsync_file_stat_s st;
                QCOMPARE(lowsync_vio_local_stat(path, &st), 0);
                QCOMPARE(st.modtime, time);
                // Read with lstat because the stat call under test does not report the access
                // time.
                QCOMPARE(qint64(lstatOf(path).st_atim.tv_sec), time);
            }
        }
        QCOMPARE(c_utimes(dir + "/missing", 5), -1);
        QCOMPARE(errno, ENOENT);
        // A parent that is a file and a parent that is missing both give ENOTDIR; ENOENT is kept
        // for a missing last part.
        QCOMPARE(c_utimes(dir + "/f/below", 5), -1);
        QCOMPARE(errno, ENOTDIR);
        QCOMPARE(c_utimes(dir + "/missing/below", 5), -1);
        QCOMPARE(errno, ENOTDIR);
        QVERIFY(!QFile::exists(dir + "/missing"));
    }
};

// The include that follows is needed because a class with Q_OBJECT is defined in a .cpp file.
TLN_TEST_MAIN(TestVioLocal)
#include "tst_vio_local.moc"
