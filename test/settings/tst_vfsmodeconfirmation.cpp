// The question before virtual files are used, per the mode the plug-ins on the plug-in path
// offer: Cloud Files needs none, the suffix mode asks, and only its confirmation says yes.

#include "settingstestsupport.h"

#include "messageboxanswer.h"
#include "vfs.h"
#include "vfsmodeconfirmation.h"

#include <QCoreApplication>
#include <QTest>

using namespace TLN;

// Runs the question once per row with a different set of plug-ins on the library path and compares
// the answer given to the callback. Each row links its plug-ins into a folder of its own, so the
// best available mode depends on that row alone. The library paths belong to the whole process, so
// they are saved first and put back before the results are compared.
class TestVfsModeConfirmation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answers_data()
    {
        QTest::addColumn<QStringList>("plugins");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("expected");
        const QStringList both { QStringLiteral("tolvanesync_vfs_cfapi.so"), QStringLiteral("tolvanesync_vfs_suffix.so") };
        const QStringList suffix { QStringLiteral("tolvanesync_vfs_suffix.so") };
        // An empty button name means that no box is expected, so none is answered.
        QTest::newRow("cloud files, no question") << both << QString() << true;
        QTest::newRow("suffix, enabled") << suffix << QStringLiteral("Enable experimental placeholder mode") << true;
        QTest::newRow("suffix, stay safe") << suffix << QStringLiteral("Stay safe") << false;
        QTest::newRow("suffix, box closed") << suffix << QStringLiteral("(close)") << false;
        QTest::newRow("no plug-in") << QStringList() << QString() << false;
    }

    void answers()
    {
        QFETCH(QStringList, plugins);
        QFETCH(QString, button);
        QFETCH(bool, expected);
        // A plug-in folder of this row's own: the plug-ins it holds decide the best mode.
        const QString folder = Test::TestEnvironment::makeTempDir(QStringLiteral("plugins"));
        for (const QString &plugin : plugins)
            QVERIFY(QFile::link(QCoreApplication::applicationDirPath() + QLatin1Char('/') + plugin, folder + QLatin1Char('/') + plugin));
        const QStringList saved = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({ folder });
        const Vfs::Mode mode = bestAvailableVfsMode();
        // Restored before the skip below, which leaves the function at once and would otherwise
        // hand this row's folder on to the next row.
        QCoreApplication::setLibraryPaths(saved);
        // Only the first row lists two plug-ins. Without a usable Cloud Files plug-in its expected
        // answer would not hold.
        if (plugins.size() == 2 && mode != Vfs::WindowsCfApi)
            QSKIP("the Cloud Files plug-in is not built here");
        QCoreApplication::setLibraryPaths({ folder });

        QWidget receiver;
        std::optional<bool> answer;
        bool asked = false;
        // The reply is set up before the question is asked, so it is ready when the box appears.
        if (!button.isEmpty())
            Test::answerBox(QStringLiteral("confirmVirtualFilesMode"), button, [&asked](QMessageBox *) { asked = true; });
        confirmVirtualFilesMode(&receiver, [&answer](bool enable) { answer = enable; });
        // The answer comes through a callback, possibly only after the box is closed, so the event
        // loop runs for up to five seconds until it is there.
        QVERIFY(QTest::qWaitFor([&answer] { return answer.has_value(); }, 5000));
        QCoreApplication::setLibraryPaths(saved);
        QCOMPARE(*answer, expected);
        // The callback in answerBox sets the flag, so a row that names a button fails if its box
        // never came up.
        QCOMPARE(asked, !button.isEmpty());
    }
};

QTEST_MAIN(TestVfsModeConfirmation)
#include "tst_vfsmodeconfirmation.moc"
