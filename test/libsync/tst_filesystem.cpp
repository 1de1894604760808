#include "filesystem.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <sys/stat.h>

using namespace TLN;
using namespace TLN::FileSystem;

namespace {

bool ownerCanWrite(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IWUSR);
}

std::filesystem::path fsPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

class TestFileSystem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readOnlyFolders()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("ro"));
        QVERIFY(Test::writeFile(dir + QStringLiteral("/a.txt"), "a"));
        QVERIFY(Test::writeFile(dir + QStringLiteral("/.hidden"), "h"));
        QVERIFY(!isFolderReadOnly(fsPath(dir)));

        bool changed = false;
        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadOnly, &changed));
        QVERIFY(changed);
        QVERIFY(isFolderReadOnly(fsPath(dir)));
        QVERIFY(!ownerCanWrite(dir));
        QVERIFY(!ownerCanWrite(dir + QStringLiteral("/a.txt")));
        QVERIFY(ownerCanWrite(dir + QStringLiteral("/.hidden")));

        // A second protection is not stacked on the first.
        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadOnly, &changed));
        QVERIFY(!changed);

        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadWrite, &changed));
        QVERIFY(changed);
        QVERIFY(!isFolderReadOnly(fsPath(dir)));
        QVERIFY(ownerCanWrite(dir));
        QVERIFY(ownerCanWrite(dir + QStringLiteral("/a.txt")));
    }

    void foreignReadOnlyIsKept()
    {
        // A folder someone else made read-only keeps its restriction, and so do files in a
        // protected folder that were read-only before.
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("foreign"));
        QVERIFY(Test::writeFile(dir + QStringLiteral("/mine.txt"), "x"));
        QFile::setPermissions(dir + QStringLiteral("/mine.txt"), QFileDevice::ReadOwner);
        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadOnly));
        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadWrite));
        QVERIFY(!ownerCanWrite(dir + QStringLiteral("/mine.txt")));

        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        bool changed = true;
        QVERIFY(isFolderReadOnly(fsPath(dir)));
        QVERIFY(!setFolderPermissions(dir, FolderPermissions::ReadWrite, &changed));
        QVERIFY(!changed);
        QVERIFY(!ownerCanWrite(dir));
        {
            const FilePermissionsRestore guard(dir, FolderPermissions::ReadWrite);
            QVERIFY(!ownerCanWrite(dir));
        }
        QVERIFY(!ownerCanWrite(dir));
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::setPermissions(dir + QStringLiteral("/mine.txt"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    void permissionsGuard()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("guard"));
        {
            const FilePermissionsRestore guard(dir, FolderPermissions::ReadWrite);
            QVERIFY(ownerCanWrite(dir));
        }
        QVERIFY(!isFolderReadOnly(fsPath(dir)));

        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadOnly));
        {
            const FilePermissionsRestore guard(dir, FolderPermissions::ReadWrite);
            QVERIFY(ownerCanWrite(dir));
            QVERIFY(!isFolderReadOnly(fsPath(dir)));
        }
        QVERIFY(isFolderReadOnly(fsPath(dir)));
        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadWrite));
    }

    void removeRecursivelyStaysInTree()
    {
        const QString outside = Test::TestEnvironment::makeTempDir(QStringLiteral("outside"));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/precious.txt"), "keep"));
        const QString tree = Test::TestEnvironment::makeTempDir(QStringLiteral("tree"));
        QVERIFY(Test::writeFile(tree + QStringLiteral("/sub/deeper/file.txt"), "x"));
        QVERIFY(Test::writeFile(tree + QStringLiteral("/.hidden"), "x"));
        QVERIFY(QFile::link(outside, tree + QStringLiteral("/sub/link-to-dir")));
        QVERIFY(QFile::link(outside + QStringLiteral("/precious.txt"), tree + QStringLiteral("/link-to-file")));
        QVERIFY(QFile::link(tree + QStringLiteral("/nowhere"), tree + QStringLiteral("/dangling")));
        QVERIFY(setFolderPermissions(tree + QStringLiteral("/sub"), FolderPermissions::ReadOnly));
        // A protected folder outside the tree must not be touched through a link either.
        QVERIFY(setFolderPermissions(outside, FolderPermissions::ReadOnly));

        QStringList deleted;
        QStringList failed;
        QStringList errors;
        QVERIFY(removeRecursively(
            tree, [&](const QString &p, bool) { deleted.append(p); }, &errors,
            [&](const QString &p, bool) { failed.append(p); }));
        QVERIFY(errors.isEmpty());
        QVERIFY(failed.isEmpty());
        QVERIFY(!QFileInfo::exists(tree));
        QVERIFY(deleted.contains(tree));
        QVERIFY(deleted.contains(tree + QStringLiteral("/sub/link-to-dir")));
        QCOMPARE(Test::readFile(outside + QStringLiteral("/precious.txt")), QByteArray("keep"));
        QVERIFY(isFolderReadOnly(fsPath(outside)));
        QVERIFY(setFolderPermissions(outside, FolderPermissions::ReadWrite));

        // A link handed in as the tree itself is removed as a link.
        const QString linkTop = Test::TestEnvironment::makeTempDir(QStringLiteral("top")) + QStringLiteral("/l");
        QVERIFY(QFile::link(outside, linkTop));
        QVERIFY(removeRecursively(linkTop));
        QVERIFY(QFileInfo::exists(outside + QStringLiteral("/precious.txt")));

        const QString empty = Test::TestEnvironment::makeTempDir(QStringLiteral("empty"));
        QList<QPair<QString, bool>> calls;
        QVERIFY(removeRecursively(empty, [&](const QString &p, bool d) { calls.append({ p, d }); }));
        QCOMPARE(calls, (QList<QPair<QString, bool>> { { empty, true } }));
    }

    void removeRecursivelyReportsWhatStays()
    {
        const QString tree = Test::TestEnvironment::makeTempDir(QStringLiteral("stuck"));
        const QString stuck = tree + QStringLiteral("/a/b/stuck.txt");
        QVERIFY(Test::writeFile(stuck, "x"));
        QVERIFY(Test::writeFile(tree + QStringLiteral("/a/other.txt"), "x"));
        QVERIFY(Test::writeFile(tree + QStringLiteral("/c/d.txt"), "x"));
        // An immutable file cannot be removed by anyone, the owner and root included.
        const auto chattr = [&stuck](const char *flag) {
            QProcess p;
            p.start(QStringLiteral("chattr"), { QString::fromLatin1(flag), stuck });
            return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        if (!chattr("+i"))
            QSKIP("cannot make a file immutable here");
        const auto release = qScopeGuard([&] { chattr("-i"); });

        QStringList errors;
        QStringList failed;
        QVERIFY(!removeRecursively(tree, nullptr, &errors, [&](const QString &p, bool) { failed.append(p); }));
        QCOMPARE(failed, QStringList { stuck });
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().startsWith(QStringLiteral("Error removing \"%1\": ").arg(stuck)));
        QVERIFY(QFileInfo::exists(stuck));
        QVERIFY(!QFileInfo::exists(tree + QStringLiteral("/a/other.txt")));
        QVERIFY(!QFileInfo::exists(tree + QStringLiteral("/c")));
    }

    void lockFiles_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("lockFile");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");

        QTest::newRow("libreoffice") << QStringList { QStringLiteral("report.odt") }
                                     << QStringLiteral(".~lock.report.odt#") << QStringLiteral(".~lock.")
                                     << QStringLiteral("report.odt");
        QTest::newRow("word shortened") << QStringList { QStringLiteral("report.docx") }
                                        << QStringLiteral("~$port.docx") << QStringLiteral("~$")
                                        << QStringLiteral("report.docx");
        QTest::newRow("exact beats longer")
            << QStringList { QStringLiteral("airport.docx"), QStringLiteral("port.docx") }
            << QStringLiteral("~$port.docx") << QStringLiteral("~$") << QStringLiteral("port.docx");
        QTest::newRow("never a longer name") << QStringList { QStringLiteral("airport.docx") }
                                             << QStringLiteral("~$port.docx") << QStringLiteral("~$") << QString();
        QTest::newRow("ambiguous") << QStringList { QStringLiteral("report.docx"), QStringLiteral("deport.docx") }
                                   << QStringLiteral("~$port.docx") << QStringLiteral("~$") << QString();
        QTest::newRow("missing document")
            << QStringList {} << QStringLiteral(".~lock.gone.odt#") << QStringLiteral(".~lock.") << QString();
        QTest::newRow("no prefix") << QStringList { QStringLiteral("a.odt") } << QStringLiteral(".~lock.a.odt#")
                                   << QString() << QString();
    }

    void lockFiles()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, lockFile);
        QFETCH(QString, prefix);
        QFETCH(QString, expected);

        // The prefix in a folder name stays: only the file name is a lock-file name.
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("~$lock"));
        for (const auto &f : files)
            QVERIFY(Test::writeFile(dir + QLatin1Char('/') + f, "doc"));
        const QString lockPath = dir + QLatin1Char('/') + lockFile;
        QVERIFY(Test::writeFile(lockPath, "lock"));

        auto info = lockFileTargetFilePath(lockPath, prefix);
        if (expected.isEmpty()) {
            QVERIFY(info.lockedFilePath.isEmpty());
            QCOMPARE(info.lockState, int(FileLockingInfo::Unset));
            return;
        }
        QCOMPARE(info.lockedFilePath, dir + QLatin1Char('/') + expected);
        QCOMPARE(info.lockState, int(FileLockingInfo::Locked));
        QCOMPARE(findAllLockFilesInDir(dir), QStringList { lockPath });
        QVERIFY(QFile::remove(lockPath));
        info = lockFileTargetFilePath(lockPath, prefix);
        QCOMPARE(info.lockState, int(FileLockingInfo::Unlocked));
    }

    void lockFileNames()
    {
        QCOMPARE(filePathLockFilePatternMatch(QStringLiteral("/a/~$report.docx")), QStringLiteral("~$"));
        QCOMPARE(filePathLockFilePatternMatch(QStringLiteral("/a/.~lock.x.odt#")), QStringLiteral(".~lock."));
        QCOMPARE(filePathLockFilePatternMatch(QStringLiteral("/a/report.docx")), QString());
        QCOMPARE(filePathLockFilePatternMatch(QStringLiteral("/a/~$x/report.docx")), QString());
        QVERIFY(isMatchingOfficeFileExtension(QStringLiteral("a/b.docx")));
        QVERIFY(!isMatchingOfficeFileExtension(QStringLiteral("a/b.DOCX")));
        QVERIFY(!isMatchingOfficeFileExtension(QStringLiteral("a/b.pdf")));
        QVERIFY(!isMatchingOfficeFileExtension(QStringLiteral("a/README")));
    }

    void timesSizesAndEquality()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("times"));
        const QString a = dir + QStringLiteral("/a");
        const QString b = dir + QStringLiteral("/b");
        QVERIFY(Test::writeFile(a, QByteArray(40000, 'x')));
        QVERIFY(Test::writeFile(b, QByteArray(40000, 'x')));
        QVERIFY(setModTime(a, 1700000000));
        QCOMPARE(getModTime(a), qint64(1700000000));
        QCOMPARE(getSize(a), qint64(40000));
        QCOMPARE(getSize(dir + QStringLiteral("/missing")), qint64(0));
        quint64 inode = 0;
        QVERIFY(getInode(a, &inode));
        QVERIFY(inode != 0);
        QVERIFY(!getInode(dir + QStringLiteral("/missing"), &inode));

        QVERIFY(!fileChanged(a, 40000, 1700000000));
        QVERIFY(fileChanged(a, 40000, 1700000001));
        QVERIFY(verifyFileUnchanged(a, 40000, 1700000000));
        QVERIFY(verifyFileUnchanged(a, 40000, 0));
        QVERIFY(!verifyFileUnchanged(a, 39999, 0));
        QVERIFY(!verifyFileUnchanged(a, 40000, 1600000000));

        QVERIFY(fileEquals(a, b));
        QByteArray last(40000, 'x');
        last[39999] = 'y';
        QVERIFY(Test::writeFile(b, last));
        QVERIFY(!fileEquals(a, b));
        QVERIFY(Test::writeFile(a, QByteArray()));
        QVERIFY(Test::writeFile(b, QByteArray()));
        QVERIFY(fileEquals(a, b));
        QVERIFY(!fileEquals(a, dir + QStringLiteral("/missing")));
    }

    void renameReplace()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("rename"));
        const QString from = dir + QStringLiteral("/.download.tmp");
        const QString to = dir + QStringLiteral("/file.txt");
        QVERIFY(Test::writeFile(from, "new"));
        QVERIFY(Test::writeFile(to, "old"));
        QFile::setPermissions(to, QFileDevice::ReadOwner);
        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadOnly));

        QString error;
        QVERIFY2(uncheckedRenameReplace(from, to, &error), qPrintable(error));
        QCOMPARE(Test::readFile(to), QByteArray("new"));
        QVERIFY(!QFileInfo::exists(from));
        QVERIFY(isFolderReadOnly(fsPath(dir)));
        QVERIFY(setFolderPermissions(dir, FolderPermissions::ReadWrite));

        QVERIFY(!uncheckedRenameReplace(dir + QStringLiteral("/missing"), to, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(Test::readFile(to), QByteArray("new"));
    }

    void etags_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("weak quoted gzip") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("quoted") << QByteArray("\"5f3a\"") << QByteArray("5f3a");
        QTest::newRow("one quote") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("plain") << QByteArray("abc") << QByteArray("abc");
    }

    void etags()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, expected);
        QCOMPARE(parseEtag(header.constData()), expected);
        QVERIFY(parseEtag(nullptr).isNull());
    }
};

TLN_TEST_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
