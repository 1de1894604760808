// The log window (temporary-folder logging) and the legal notice.

#include "configfile.h"
#include "legalnotice.h"
#include "logbrowser.h"
#include "logger.h"
#include "testenvironment.h"
#include "theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>

using namespace TLN;

// Takes the place of the desktop's file handler: it records each URL it is given, so a test can
// check what would have been opened without a file manager starting. QDesktopServices calls the
// slot by its name, so "open" and its QUrl parameter must stay as they are.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl &url) { urls.append(url); }
};

// Drives the log window through its child widgets and checks the effect in the stored
// configuration, the logger and the caught URLs. The logger and the URL handler are global to the
// process, so cleanupTestCase() puts both back.
class TestLogBrowser : public QObject
{
    Q_OBJECT

    UrlCatcher _catcher;

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &_catcher, "open");
    }

    void cleanupTestCase()
    {
        // The handler points at a member of this object and must not stay registered after it.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        Logger::instance()->disableTemporaryFolderLogDir();
    }

    void togglingPersistsAndStartsOrStopsTheTemporaryLog()
    {
        LogBrowser browser;
        QCOMPARE(browser.windowTitle(), QStringLiteral("Log Output"));
        auto *box = browser.findChild<QCheckBox *>(QStringLiteral("enableLoggingCheckBox"));
        // The configuration directory is fresh, so this is the default state. The test must run
        // before anything stores another value.
        QVERIFY(!box->isChecked());

        box->setChecked(true);
        QVERIFY(ConfigFile().automaticLogDir());
        QVERIFY(Logger::instance()->isLoggingToTemporaryFolder());
        QVERIFY(Logger::instance()->isLoggingToFile());
        QVERIFY(QFileInfo(Logger::instance()->logFile()).fileName().contains(QStringLiteral("corvath.log")));

        box->setChecked(false);
        QVERIFY(!ConfigFile().automaticLogDir());
        QVERIFY(!Logger::instance()->isLoggingToTemporaryFolder());

        LogBrowser again;
        QVERIFY(!again.findChild<QCheckBox *>(QStringLiteral("enableLoggingCheckBox"))->isChecked());
    }

    void openFolderCreatesItFirst()
    {
        const QString folder = Logger::temporaryFolderLogDirPath();
        // With the directory gone beforehand, only the click can account for its existence below.
        QDir(folder).removeRecursively();
        LogBrowser browser;
        _catcher.urls.clear();
        browser.findChild<QPushButton *>(QStringLiteral("openFolderButton"))->click();
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(_catcher.urls, QList<QUrl> { QUrl::fromLocalFile(folder) });
    }

    void closingStoresTheGeometry()
    {
        {
            // The inner block destroys the window before the settings are read, so the size can
            // only come back through the file.
            LogBrowser browser;
            browser.resize(640, 321);
            browser.show();
            browser.close();
        }
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QVERIFY(settings.contains(QStringLiteral("LogBrowser/geometry")));
        LogBrowser restored;
        QCOMPARE(restored.size(), QSize(640, 321));
    }

    void legalNoticeHoldsTheLicenceAndTheBuild()
    {
        LegalNotice notice;
        const QString text = notice.findChild<QLabel *>(QStringLiteral("notice"))->text();
        QVERIFY(text.contains(QStringLiteral("GNU General Public License")));
        QVERIFY(text.contains(QStringLiteral("Git revision")));
        QCOMPARE(notice.windowTitle(), QStringLiteral("Legal notice"));
        auto *close = notice.findChild<QPushButton *>(QStringLiteral("closeButton"));
        notice.show();
        close->click();
        // The close button accepts the dialog. The cast is needed because QCOMPARE wants both
        // sides to have the same type and result() is an int.
        QCOMPARE(notice.result(), int(QDialog::Accepted));
    }
};

TLN_TEST_WIDGETS_MAIN(TestLogBrowser)
#include "tst_logbrowser.moc"
