#include "filesystembase.h"
#include "testenvironment.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace TLN;
using Test::readFile;
using Test::writeFile;
namespace fs = std::filesystem;

class TestFileSystemBase : public QObject
{
    Q_OBJECT

    QString dir;

private Q_SLOTS:
    void init() { dir = Test::TestEnvironment::makeTempDir(); }

    void testLongPathNamesTheSameFile_data()
    {
        // The rows give paths relative to dir, because the temporary folder is not yet known when
        // a _data function runs.
        QTest::addColumn<QString>("relative");
        QTest::newRow("plain") << "a";
        // On Unix a backslash is an ordinary character, so this is one file named x\y. A
        // conversion that turned it into a slash would look for y inside a folder x, and the read
        // would fail.
        QTest::newRow("backslash in name") << "x\\y";
        QTest::newRow("nested") << "d/e/f.txt";
    }
    void testLongPathNamesTheSameFile()
    {
        QFETCH(QString, relative);
        const QString path = dir + "/" + relative;
        // Nothing creates d or d/e for the nested row, so writeFile itself has to make the parent
        // folders.
        QVERIFY(writeFile(path, "content"));
        // Reading the content back proves that the converted path reaches the same file, without
        // fixing how the converted string is spelled.
        QCOMPARE(readFile(FileSystem::longWinPath(path)), QByteArray("content"));
        QCOMPARE(FileSystem::pathtoUNC(path), FileSystem::longWinPath(path));
        // QString treats null and empty as equal when comparing, so this asks for an empty result
        // and does not insist on a null one.
        QCOMPARE(FileSystem::longWinPath(QString()), QString());
    }

    void testLnkPathsAnswerForThemselves()
    {
        // A ".lnk" that is a link to nothing still exists as a file of its own.
        QVERIFY(QFile::link(dir + "/missing-target", dir + "/short.lnk"));
        QVERIFY(FileSystem::fileExists(dir + "/short.lnk"));
        // With its target missing, a check that followed the link would find nothing here. For
        // this suffix the link itself is what counts.
        QVERIFY(FileSystem::isFile(dir + "/short.lnk"));
        QVERIFY(!FileSystem::isDir(dir + "/short.lnk"));
        // On disk this is a symbolic link, yet with a ".lnk" name it is not reported as one.
        // Callers looking for links must not count on isSymLink for such names.
        QVERIFY(!FileSystem::isSymLink(dir + "/short.lnk"));
        // Other names go through the file information, which follows the link.
        QVERIFY(QFile::link(dir + "/missing-target", dir + "/short.LNK"));
        // The suffix match is case-sensitive: ".LNK" gets none of the special treatment that
        // ".lnk" gets.
        QVERIFY(!FileSystem::isLnkFile(dir + "/short.LNK"));
        QVERIFY(!FileSystem::fileExists(dir + "/short.LNK"));
        // Existence is asked of the missing target and being a link is asked of the name itself,
        // so the same path can be absent and a link at once.
        QVERIFY(FileSystem::isSymLink(dir + "/short.LNK"));

        // A missing ".lnk": not there, not a folder, but a file with every permission.
        const QString missing = dir + "/gone.lnk";
        QVERIFY(!FileSystem::fileExists(missing));
        QVERIFY(!FileSystem::isDir(missing));
        // A true isFile does not imply existence for ".lnk" names. Code that needs the file to be
        // there has to ask fileExists too.
        QVERIFY(FileSystem::isFile(missing));
        QVERIFY(FileSystem::isReadable(missing));
        QVERIFY(FileSystem::isWritable(missing));

        QVERIFY(QDir(dir).mkdir("folder.lnk"));
        // A real folder wins over the suffix: it is a folder and not a file, whatever its name
        // ends in.
        QVERIFY(FileSystem::isDir(dir + "/folder.lnk"));
        QVERIFY(!FileSystem::isFile(dir + "/folder.lnk"));
    }

    void testFileInfoHint()
    {
        QVERIFY(writeFile(dir + "/a", "x"));
        QVERIFY(QDir(dir).mkdir("d"));
        // A hint for another path is not used.
        QVERIFY(FileSystem::isFile(dir + "/a", QFileInfo(dir + "/d")));
        // If the hint were trusted without comparing paths, d would be judged by the information
        // of the file "a" and would not count as a folder.
        QVERIFY(FileSystem::isDir(dir + "/d", QFileInfo(dir + "/a")));
        QVERIFY(FileSystem::fileExists(dir + "/a", QFileInfo(dir + "/a")));
        // The hint describes a file that exists, so using it for the wrong path would make a
        // missing file look present.
        QVERIFY(!FileSystem::fileExists(dir + "/nothing", QFileInfo(dir + "/a")));
    }

    void testIsExcludeFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("expected");
        QTest::newRow("user list") << "Exclude.lst" << true;
        QTest::newRow("folder list") << ".sync-exclude.lst" << true;
        // Two rules in one row: the last path component decides, and case is ignored.
        QTest::newRow("folder list in path") << "/a/b/.SYNC-EXCLUDE.LST" << true;
        QTest::newRow("user list in path") << "a/exclude.lst" << true;
        // This name ends in "exclude.lst", so a plain suffix test would accept it. The whole file
        // name has to match.
        QTest::newRow("other prefix") << "my-exclude.lst" << false;
        QTest::newRow("system list") << "sync-exclude.lst" << false;
        QTest::newRow("empty") << "" << false;
    }
    void testIsExcludeFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, expected);
        QCOMPARE(FileSystem::isExcludeFile(path), expected);
    }

    void testIsFileLocked()
    {
        const QString path = dir + "/doc";
        QVERIFY(writeFile(path, "x"));
        // A missing file counts as not locked, so the failure to open it must not be taken for a
        // lock.
        QVERIFY(!FileSystem::isFileLocked(dir + "/missing"));
        QVERIFY(!FileSystem::isFileLocked(path));
        FileSystem::setFileReadOnly(path, true);
        QVERIFY(FileSystem::isFileLocked(path)); // it cannot be opened for writing
        FileSystem::setFileReadOnly(path, false);
        QVERIFY(!FileSystem::isFileLocked(path));

        // An editor's lock on the file, through an open file of its own.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        // The empty braces zero the structure. A start and length of 0 cover the file from its
        // beginning to its end, however far it grows, and F_OFD_SETLK demands that l_pid be 0.
        struct flock lock
        {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // An open-file-description lock belongs to this open file, not to the process, so it
        // conflicts with another open made by the same process. A classic F_SETLK lock would not,
        // and the next check could not see it.
        QCOMPARE(::fcntl(fd, F_OFD_SETLK, &lock), 0);
        QVERIFY(FileSystem::isFileLocked(path));
        ::close(fd);
        // Closing the last descriptor of the open file drops its lock, with no explicit unlock.
        QVERIFY(!FileSystem::isFileLocked(path));
        // The probes must not truncate or write, though they test for write access: the single
        // byte is still there after several of them.
        QCOMPARE(readFile(path), QByteArray("x"));
    }

    void testRenameNeverReplaces_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("files") << "a.txt"
                               << "b.txt";
        // The ".lnk" rows repeat the test with such a name on either side, as these names are
        // treated specially elsewhere in FileSystem.
        QTest::newRow("shortcut origin") << "a.lnk"
                                         << "b.txt";
        QTest::newRow("shortcut destination") << "a.txt"
                                              << "b.lnk";
    }
    void testRenameNeverReplaces()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QVERIFY(writeFile(dir + "/" + from, "A"));
        QVERIFY(writeFile(dir + "/" + to, "B"));
        QString error;
        // ignoreMessage accepts one matching message and fails the test if none arrives, so the
        // warning is itself part of what is tested.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Error renaming file"));
        QVERIFY(!FileSystem::rename(dir + "/" + from, dir + "/" + to, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(dir + "/" + from), QByteArray("A"));
        QCOMPARE(readFile(dir + "/" + to), QByteArray("B"));

        // With the destination gone the same rename succeeds, which shows that the existing file
        // was the only obstacle.
        QVERIFY(QFile::remove(dir + "/" + to));
        QVERIFY(FileSystem::rename(dir + "/" + from, dir + "/" + to, nullptr));
        QCOMPARE(readFile(dir + "/" + to), QByteArray("A"));
        QVERIFY(!QFile::exists(dir + "/" + from));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Error renaming file"));
        // The source was moved away just above, so this fails for want of a source. It must cope
        // with a null error pointer and leave nothing at the destination.
        QVERIFY(!FileSystem::rename(dir + "/" + from, dir + "/c", nullptr));
        QVERIFY(!QFile::exists(dir + "/c"));
    }

    void testRenameFolder()
    {
        QVERIFY(writeFile(dir + "/a/inside", "I"));
        // The folder is left empty on purpose. The POSIX rename() call may replace an empty folder
        // with another one, so a bare call would succeed where a refusal is wanted.
        QVERIFY(QDir(dir).mkdir("taken"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Error renaming file"));
        QVERIFY(!FileSystem::rename(dir + "/a", dir + "/taken"));
        QCOMPARE(readFile(dir + "/a/inside"), QByteArray("I"));
        QVERIFY(FileSystem::rename(dir + "/a", dir + "/b"));
        QCOMPARE(readFile(dir + "/b/inside"), QByteArray("I"));
    }

    void testRemove()
    {
        const QString path = dir + "/ro";
        QVERIFY(writeFile(path, "x"));
        FileSystem::setFileReadOnly(path, true);
        // Root passes permission checks whatever the mode bits say, so the file may still look
        // writable when the tests run as root.
        QVERIFY(!FileSystem::isWritable(path) || ::geteuid() == 0);
        // A read-only file is removed without the caller having to make it writable first.
        QVERIFY(FileSystem::remove(path));
        QVERIFY(!QFile::exists(path));

        QString error;
        // Two separate warnings are expected from the one failed call, and each ignoreMessage
        // accounts for one of them.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("has been already deleted"));
        // The path is escaped because it becomes part of a pattern, where a dot or other special
        // character would not stand for itself.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(path)));
        QVERIFY(!FileSystem::remove(path, &error));
        QVERIFY(!error.isEmpty());

        // A folder is not removed by this function, and nothing in it is lost.
        QVERIFY(writeFile(dir + "/d/keep", "k"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(dir + "/d")));
        QVERIFY(!FileSystem::remove(dir + "/d", &error));
        QCOMPARE(readFile(dir + "/d/keep"), QByteArray("k"));
    }

    void testReadOnlyAndPermissions()
    {
        const QString path = dir + "/f";
        QVERIFY(writeFile(path, "x"));
        // Already writable: nothing to do.
        QVERIFY(!FileSystem::setFileReadOnlyWeak(path, false));
        // The return value says whether anything was changed: true here, false above where the
        // file was already in the wanted state.
        QVERIFY(FileSystem::setFileReadOnlyWeak(path, true));
        // The mask leaves the three write bits, so read-only means that owner, group and others
        // have all lost write access, not just the owner.
        QCOMPARE(FileSystem::filePermissionsWin(path) & fs::perms::all
                & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
        QVERIFY(FileSystem::setFileReadOnlyWeak(path, false));
        // Only the owner's write bit is required to come back; what happens to the other two is
        // left open.
        QVERIFY((FileSystem::filePermissionsWin(path) & fs::perms::owner_write) != fs::perms::none);

        FileSystem::setFilePermissionsWin(path, fs::perms(0444));
        QCOMPARE(FileSystem::filePermissionsWin(path), fs::perms(0444));
        FileSystem::setFilePermissionsWin(path, fs::perms(0644));
        QCOMPARE(FileSystem::filePermissionsWin(path), fs::perms(0644));

        const QString missing = dir + "/missing";
        // perms::unknown has every permission bit set, so testing a single bit on it succeeds.
        // Compare with unknown before looking at bits.
        QCOMPARE(FileSystem::filePermissionsWin(missing), fs::perms::unknown);
        QCOMPARE(FileSystem::filePermissionsWinSymlinkSafe(missing), fs::perms::unknown);
        // Setters on a missing path return quietly and must not create the file.
        FileSystem::setFilePermissionsWin(missing, fs::perms(0444));
        FileSystem::setFileReadOnly(missing, true);
        QVERIFY(!QFile::exists(missing));

        // A link answers for itself only through the link-safe query.
        QVERIFY(QFile::link(path, dir + "/link"));
        FileSystem::setFilePermissionsWin(path, fs::perms(0600));
        QCOMPARE(FileSystem::filePermissionsWin(dir + "/link"), fs::perms(0600));
        // The target is 0600 at this moment. The link's own mode is 0777 on Linux, which equals
        // perms::all, so the two queries cannot be confused.
        QCOMPARE(FileSystem::filePermissionsWinSymlinkSafe(dir + "/link"), fs::perms::all);
    }

    void testHidden()
    {
        const QString path = dir + "/plain";
        QVERIFY(writeFile(path, "x"));
        QVERIFY(!FileSystem::isFileHidden(path));
        QVERIFY(writeFile(dir + "/.dotted", "x"));
        // A leading dot is enough to hide a file; nothing was set on it.
        QVERIFY(FileSystem::isFileHidden(dir + "/.dotted"));
        FileSystem::setFileHidden(path, true);
        // Setting the mark reports no failure, so reading it back is how the test learns whether
        // it was stored. The skip also leaves out the rest of this function.
        if (!FileSystem::isFileHidden(path))
            QSKIP("no extended attributes on this file system");
        FileSystem::setFileHidden(path, false);
        QVERIFY(!FileSystem::isFileHidden(path));
        // An empty path and a missing file are both tolerated, and neither leads to a new file.
        FileSystem::setFileHidden(QString(), true);
        FileSystem::setFileHidden(dir + "/missing", true);
        QVERIFY(!QFile::exists(dir + "/missing"));
    }

    void testSharedRead()
    {
        const QString path = dir + "/data";
        QVERIFY(writeFile(path, "0123456789"));
        QFile file(path);
        // Starts with old text to show that success clears the message, not merely leaves it
        // untouched.
        QString error = "stale";
        // Offset 7 in the ten digits leaves the last three, "789".
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&file, &error, 7));
        QVERIFY(error.isEmpty());
        QCOMPARE(file.readAll(), QByteArray("789"));
        file.close();

        QFile beyond(path);
        // Seeking past the end is not an error: the open succeeds and reading yields no bytes, so
        // a caller has to check the size itself.
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&beyond, nullptr, 100));
        QCOMPARE(beyond.readAll(), QByteArray());

        QFile missing(dir + "/missing");
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, &error, 0));
        QVERIFY(!error.isEmpty());
        // After a failure the QFile is left closed, so the caller has nothing to undo.
        QVERIFY(!missing.isOpen());
        QVERIFY(!QFile::exists(dir + "/missing"));
    }

    void testFileSystemName()
    {
        QVERIFY(!FileSystem::fileSystemNameForPath(dir).isEmpty());
        // A network path yields an empty name here, so callers must be ready for no answer.
        QCOMPARE(FileSystem::fileSystemNameForPath(QStringLiteral("\\\\server\\share\\x")), QString());
    }
};

TLN_TEST_MAIN(TestFileSystemBase)
#include "tst_filesystembase.moc"
