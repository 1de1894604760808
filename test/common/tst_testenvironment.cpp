/*
 * Checks that the home folder and the XDG locations derived from it point into the test
 * environment's own folder, and that its temporary folders and file helpers work.
 */
#include "testenvironment.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTest>

// Every other test relies on this isolation: nothing may reach the real user's folders.
class TestTestEnvironment : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void homeAndXdgFoldersAreTemporary()
    {
        const QString home = TLN::Test::TestEnvironment::home();
        QVERIFY(!home.isEmpty());
        QCOMPARE(QDir::homePath(), home);
        QVERIFY(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).startsWith(home));
        QVERIFY(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).startsWith(home));
        // Only has to exist as a folder; unlike the two locations above, it is not required to lie
        // below home.
        QVERIFY(QFileInfo(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"))).isDir());
    }

    void tempDirsAreDistinct()
    {
        const QString a = TLN::Test::TestEnvironment::makeTempDir();
        const QString b = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(a != b);
        QVERIFY(QFileInfo(a).isDir());
        // Nothing in this test makes the folder x, so the write passes only if writeFile creates
        // missing parents.
        QVERIFY(TLN::Test::writeFile(a + QStringLiteral("/x/y.txt"), "data"));
        QCOMPARE(TLN::Test::readFile(a + QStringLiteral("/x/y.txt")), QByteArray("data"));
    }
};

TLN_TEST_MAIN(TestTestEnvironment)
#include "tst_testenvironment.moc"
