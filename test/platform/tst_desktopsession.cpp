/*
 * Exercises the desktop session functions against the real file system, inside the home folder of
 * the test environment. The autostart test writes an entry, compares its raw text and removes it
 * again; the other test covers the links folder, the user name and the taskbar geometry.
 */
#include "platform/desktopsession.h"
#include "testenvironment.h"

#include <QSettings>
#include <QtTest>

#include <unistd.h>

using namespace TLN::Platform;

class TestDesktopSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testAutostartEntry_data()
    {
        QTest::addColumn<QString>("program");
        // Two layers of escaping add up: a quote in the path gets a backslash for the quoted
        // argument, which is doubled for the entry file, so `"` is written as `\\"`. A percent
        // sign becomes `%%`.
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/opt/Tolvane/tolvane"
                               << "\"/opt/Tolvane/tolvane\"";
        QTest::newRow("spaces") << "/opt/My Apps/tolvane"
                                << "\"/opt/My Apps/tolvane\"";
        // Characters that mean something to the reader of the entry come out escaped.
        QTest::newRow("special") << "/opt/a\"b$c`d\\e%f/x"
                                 << "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/x\"";
    }
    void testAutostartEntry()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        const QString path = autostartEntryPath(QStringLiteral("Tolvane"));
        QVERIFY(path.startsWith(TLN::Test::TestEnvironment::home()));
        // The line break in the display name must come out as a space, or the rest would become a
        // key of its own.
        QVERIFY(writeAutostartEntry(QStringLiteral("Tolvane"), QStringLiteral("Tolvane\nInjected=1"), program));
        const QByteArray text = TLN::Test::readFile(path);
        QVERIFY(text.contains(QByteArray("\nExec=" + exec.toUtf8() + "\n")));
        QVERIFY(text.contains("\nName=Tolvane Injected=1\n"));
        QVERIFY(removeAutostartEntry(QStringLiteral("Tolvane")));
        QVERIFY(!QFile::exists(path));
        // Removing an entry that is already gone counts as success.
        QVERIFY(removeAutostartEntry(QStringLiteral("Tolvane")));
        QVERIFY(!writeAutostartEntry(QStringLiteral("../evil"), QString(), program));
    }

    void testLinksFolderAndUser()
    {
        qunsetenv("TLN_LINKS_DIR");
        const QString links = linksFolder();
        QVERIFY(links.startsWith(TLN::Test::TestEnvironment::home()));
        QVERIFY(QFileInfo(links).isDir());
        // Neither "custom" nor "Links" exists yet, so linksFolder() has to create the parents too.
        const QString custom = TLN::Test::TestEnvironment::makeTempDir() + "/custom/Links";
        qputenv("TLN_LINKS_DIR", custom.toUtf8());
        QCOMPARE(linksFolder(), custom);
        QVERIFY(QFileInfo(custom).isDir());
        qunsetenv("TLN_LINKS_DIR");

        QVERIFY(!currentUserName().isEmpty());
        QVERIFY(taskbarGeometry().isNull());
    }
};

TLN_TEST_MAIN(TestDesktopSession)
#include "tst_desktopsession.moc"
