/*
 * Checks the two ways of renaming on real files and folders: one refuses a target that exists, the
 * other puts the source in its place. Both return 0 or an errno value, and after a refusal the
 * tests read the contents again to see that nothing was lost.
 */
#include "platform/direnum.h"
#include "platform/filerename.h"
#include "testenvironment.h"

#include <QtTest>

using namespace TLN::Platform;
using TLN::Test::readFile;
using TLN::Test::writeFile;

class TestFileRename : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testNoReplace()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(writeFile(dir + "/a", "A"));
        QVERIFY(writeFile(dir + "/b", "B"));
        QCOMPARE(renameNoReplace(dir + "/a", dir + "/b"), EEXIST);
        QCOMPARE(readFile(dir + "/a"), QByteArray("A"));
        QCOMPARE(readFile(dir + "/b"), QByteArray("B"));

        QVERIFY(QDir(dir).mkdir("d"));
        // An empty folder as the target counts as existing too; the file is not moved into it.
        QCOMPARE(renameNoReplace(dir + "/a", dir + "/d"), EEXIST);
        QCOMPARE(renameNoReplace(dir + "/missing", dir + "/c"), ENOENT);
        QVERIFY(!QFile::exists(dir + "/c"));

        // The file keeps its identity across the rename.
        FindData before, after;
        QCOMPARE(statPath(dir + "/a", &before), 0);
        QCOMPARE(renameNoReplace(dir + "/a", dir + "/d/c"), 0);
        QCOMPARE(statPath(dir + "/d/c", &after), 0);
        QCOMPARE(after.fileId, before.fileId);
        QVERIFY(!QFile::exists(dir + "/a"));
        QCOMPARE(readFile(dir + "/d/c"), QByteArray("A"));

        // A folder moves as a whole, so the file put into it above is found under the new name.
        QCOMPARE(renameNoReplace(dir + "/d", dir + "/e"), 0);
        QCOMPARE(readFile(dir + "/e/c"), QByteArray("A"));
    }

    void testReplace()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(writeFile(dir + "/a", "A"));
        QVERIFY(writeFile(dir + "/b", "B"));
        QCOMPARE(renameReplace(dir + "/a", dir + "/b"), 0);
        QVERIFY(!QFile::exists(dir + "/a"));
        QCOMPARE(readFile(dir + "/b"), QByteArray("A"));
        // The source is gone after the first rename, and the failed second one must leave the
        // target as it is.
        QCOMPARE(renameReplace(dir + "/a", dir + "/b"), ENOENT);
        QCOMPARE(readFile(dir + "/b"), QByteArray("A"));

        QVERIFY(QDir(dir).mkdir("full"));
        QVERIFY(writeFile(dir + "/full/x", "X"));
        QVERIFY(QDir(dir).mkdir("other"));
        const int rc = renameReplace(dir + "/other", dir + "/full");
        // POSIX lets rename() report a folder that is not empty with either code.
        QVERIFY(rc == ENOTEMPTY || rc == EEXIST);
        QCOMPARE(readFile(dir + "/full/x"), QByteArray("X"));
    }
};

TLN_TEST_MAIN(TestFileRename)
#include "tst_filerename.moc"
