#include "platform/foldernames.h"
#include "testenvironment.h"

#include <QtTest>

using namespace TLN::Platform;
using TLN::Test::writeFile;

class TestFolderNames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testMatchesIgnoringCase()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(writeFile(dir + "/Report.txt", "A"));
        QVERIFY(writeFile(dir + "/report.TXT", "B"));
        QVERIFY(writeFile(dir + "/other.txt", "C"));
        FolderNames names;
        const QStringList found = names.matchingIgnoringCase(dir, "report.TXT");
        QCOMPARE(found.size(), 2);
        QCOMPARE(found.first(), QStringLiteral("report.TXT")); // the exact name first
        QCOMPARE(found.last(), QStringLiteral("Report.txt"));
        QCOMPARE(names.matchingIgnoringCase(dir, "OTHER.txt"), QStringList{QStringLiteral("other.txt")});
        QVERIFY(names.matchingIgnoringCase(dir, "missing.txt").isEmpty());
        QVERIFY(names.matchingIgnoringCase(dir + "/missing-folder", "a").isEmpty());
        // Beyond ASCII, letter case is compared as well.
        QVERIFY(writeFile(dir + QStringLiteral("/\u00c4rger"), "D"));
        QCOMPARE(names.matchingIgnoringCase(dir, QStringLiteral("\u00e4rger")), QStringList{QStringLiteral("\u00c4rger")});
    }

    // The names come from one listing of the folder: what changes after it must show all the
    // same, or a name made during a run would not clash.
    void testFollowsChangesAfterTheFirstLookUp()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(writeFile(dir + "/a.txt", "A"));
        FolderNames names;
        QCOMPARE(names.matchingIgnoringCase(dir, "A.TXT"), QStringList{QStringLiteral("a.txt")});

        QVERIFY(writeFile(dir + "/A.txt", "made later"));
        QCOMPARE(names.matchingIgnoringCase(dir, "A.TXT").size(), 2);

        QVERIFY(QFile::remove(dir + "/a.txt"));
        QCOMPARE(names.matchingIgnoringCase(dir, "a.txt"), QStringList{QStringLiteral("A.txt")});

        QVERIFY(QFile::rename(dir + "/A.txt", dir + "/b.txt"));
        QVERIFY(names.matchingIgnoringCase(dir, "a.txt").isEmpty());
        QCOMPARE(names.matchingIgnoringCase(dir, "B.txt"), QStringList{QStringLiteral("b.txt")});

        QVERIFY(QDir(dir).mkdir("Sub"));
        QCOMPARE(names.matchingIgnoringCase(dir, "sub"), QStringList{QStringLiteral("Sub")});
    }

    // A path may come to name another folder: the folder itself or one above it renamed, or the
    // folder removed and made again.
    void testAnotherFolderAtThePath()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(QDir(dir).mkpath("p/f"));
        QVERIFY(QDir(dir).mkpath("q/f"));
        QVERIFY(writeFile(dir + "/p/f/old.txt", "A"));
        QVERIFY(writeFile(dir + "/q/f/new.txt", "B"));
        FolderNames names;
        QCOMPARE(names.matchingIgnoringCase(dir + "/p/f", "OLD.txt").size(), 1);

        // A parent swapped for another: the watched folder now lies elsewhere.
        QVERIFY(QDir(dir).rename("p", "p-away"));
        QVERIFY(QDir(dir).rename("q", "p"));
        QVERIFY(names.matchingIgnoringCase(dir + "/p/f", "old.txt").isEmpty());
        QCOMPARE(names.matchingIgnoringCase(dir + "/p/f", "NEW.txt"), QStringList{QStringLiteral("new.txt")});

        // The folder removed and made again under the same path.
        QVERIFY(QFile::remove(dir + "/p/f/new.txt"));
        QVERIFY(QDir(dir + "/p").rmdir("f"));
        QVERIFY(names.matchingIgnoringCase(dir + "/p/f", "new.txt").isEmpty());
        QVERIFY(QDir(dir + "/p").mkdir("f"));
        QVERIFY(writeFile(dir + "/p/f/NEW.txt", "C"));
        QCOMPARE(names.matchingIgnoringCase(dir + "/p/f", "new.txt"), QStringList{QStringLiteral("NEW.txt")});
    }

    // More folders than are followed at once: the ones let go are listed again when asked for.
    void testManyFolders()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        FolderNames names;
        for (int i = 0; i < 100; ++i) {
            const QString folder = dir + QStringLiteral("/d%1").arg(i);
            QVERIFY(QDir().mkdir(folder));
            QVERIFY(writeFile(folder + "/File", "x"));
            QCOMPARE(names.matchingIgnoringCase(folder, "file").size(), 1);
        }
        for (int i = 0; i < 100; ++i) {
            const QString folder = dir + QStringLiteral("/d%1").arg(i);
            QVERIFY(writeFile(folder + "/FILE", "y"));
            QCOMPARE(names.matchingIgnoringCase(folder, "file").size(), 2);
        }
    }
};

QTEST_GUILESS_MAIN(TestFolderNames)
#include "tst_foldernames.moc"
