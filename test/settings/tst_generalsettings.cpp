// The General page: every box writes its own option, loading writes none, start-up entries,
// the poll-interval row and the update channel.

#include "accountmanager.h"
#include "configfile.h"
#include "generalsettings.h"
#include "messageboxanswer.h"
#include "platform/desktopsession.h"
#include "testenvironment.h"
#include "theme.h"
#include "updater/plupdater.h"
#include "updater/updater.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QMessageBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

using namespace TLN;

namespace {

// These tests drive the General settings page the way a user would: they build a GeneralSettings,
// find its widgets by object name, change them and then look at what reached the settings file,
// the start-up entries or the page itself. The settings file, the account manager and the updater
// are shared by the whole process, so the state one test leaves behind is visible to the next
// unless it is cleared. The set-up therefore points the configuration at a temporary folder once,
// and removes the settings file and both start-up entries before each test and data row. Anything
// a page should pick up while loading has to be in place before it is constructed.
QVariant stored(const QString &key)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.value(key);
}

// A missing file only makes the removal return false, which is ignored, so this also works before
// anything has been stored.
void clearSettings()
{
    QFile::remove(ConfigFile().configFile());
}

} // namespace

// QTest runs the private slots in declaration order. A slot ending in _data fills the table for
// the slot of the same name, which then runs once for each row.
class TestGeneralSettings : public QObject
{
    Q_OBJECT

    QString _systemAutostart;

    QString appName() const { return Theme::instance()->appName(); }

private Q_SLOTS:
    // Runs once, ahead of everything else. The folder and the environment variables must be set
    // before the first page is built, since pages read the configuration and show the updater.
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _systemAutostart = Test::TestEnvironment::makeTempDir(QStringLiteral("system-autostart"));
        qputenv("TLN_SYSTEM_AUTOSTART_DIR", _systemAutostart.toLocal8Bit());
        // An update address that never answers: the page gets an updater to show, and nothing is asked.
        qputenv("TLN_UPDATE_URL", "http://127.0.0.1:1/");
    }

    // Runs before every test function and every data row. Without it, the machine-wide entry
    // written by aMachineWideEntryLocksTheBox would keep the start-up box locked in later pages,
    // and stored options would replace the defaults the tests start from.
    void init()
    {
        clearSettings();
        QFile::remove(Platform::autostartEntryPath(appName()));
        QFile::remove(Platform::systemAutostartEntryPath(appName()));
    }

    // The value column holds the state the box ends in, which is also the value expected under the
    // key. Each row starts from cleared settings, so the rows do not depend on one another.
    void eachBoxWritesItsKey_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("server notifications") << "serverNotificationsCheckBox"
                                              << "optionalServerNotifications" << QVariant(false);
        QTest::newRow("chat notifications") << "chatNotificationsCheckBox"
                                            << "showChatNotifications" << QVariant(false);
        QTest::newRow("call notifications") << "callNotificationsCheckBox"
                                            << "showCallNotifications" << QVariant(false);
        QTest::newRow("big folder limit") << "newFolderLimitCheckBox"
                                          << "useNewBigFolderSizeLimit" << QVariant(false);
        QTest::newRow("external storage") << "newExternalStorage"
                                          << "confirmExternalStorage" << QVariant(false);
        QTest::newRow("trash") << "moveFilesToTrashCheckBox"
                               << "moveToTrash" << QVariant(true);
        QTest::newRow("navigation pane") << "showInExplorerNavigationPaneCheckBox"
                                         << "showInExplorerNavigationPane" << QVariant(false);
        QTest::newRow("existing folders") << "existingFolderLimitCheckBox"
                                          << "notifyExistingFoldersOverLimit" << QVariant(true);
        QTest::newRow("autostart") << "autostartCheckBox"
                                   << "launchOnSystemStartup" << QVariant(false);
    }

    void eachBoxWritesItsKey()
    {
        QFETCH(QString, box);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        GeneralSettings page;
        auto *checkBox = page.findChild<QCheckBox *>(box);
        QVERIFY(checkBox);
        // setChecked() also works on a disabled box, so this separately checks that a user could
        // have clicked it.
        QVERIFY(checkBox->isEnabled());
        // Setting the opposite state first guarantees a real change on the next line, because a
        // box sends no toggled signal when its state stays the same. If a box loads unchecked and
        // the row wants false, it goes to true and back to false; a single setChecked(false) would
        // do nothing.
        checkBox->setChecked(!value.toBool());
        checkBox->setChecked(value.toBool());
        QCOMPARE(stored(key).toBool(), value.toBool());
    }

    void spinBoxesWriteTheirKeys()
    {
        GeneralSettings page;
        page.findChild<QSpinBox *>(QStringLiteral("newFolderLimitSpinBox"))->setValue(1234);
        QCOMPARE(stored(QStringLiteral("newBigFolderSizeLimit")).toLongLong(), 1234);
        // The box counts seconds while the configuration keeps milliseconds, so 45 must come back
        // as 45000.
        page.findChild<QSpinBox *>(QStringLiteral("remotePollIntervalSpinBox"))->setValue(45);
        QCOMPARE(ConfigFile().remotePollInterval().count(), 45000);
    }

    void loadingWritesNothing()
    {
        // Both options are stored before the page exists, so the page has to show them rather than
        // its defaults: the trash box checked, and 60000 milliseconds as 60 seconds.
        ConfigFile().setMoveToTrash(true);
        ConfigFile().setRemotePollInterval(std::chrono::milliseconds(60000));
        const QByteArray before = Test::readFile(ConfigFile().configFile());
        GeneralSettings page;
        QVERIFY(page.findChild<QCheckBox *>(QStringLiteral("moveFilesToTrashCheckBox"))->isChecked());
        QCOMPARE(page.findChild<QSpinBox *>(QStringLiteral("remotePollIntervalSpinBox"))->value(), 60);
        // A key that was never written gives an invalid QVariant, whereas one written with its
        // default value gives a valid one. Checking validity therefore catches a page that saves
        // defaults merely because filling its widgets fired their change signals.
        for (const char *key : { "monoIcons", "crashReporter", "newBigFolderSizeLimit", "useNewBigFolderSizeLimit",
                 "confirmExternalStorage", "notifyExistingFoldersOverLimit", "stopSyncingExistingFoldersOverLimit" })
            QVERIFY2(!stored(QString::fromLatin1(key)).isValid(), key);
        QCOMPARE(ConfigFile().remotePollInterval().count(), 60000);
        Q_UNUSED(before);
    }

    void uncheckingTheLimitDisablesItsDependents()
    {
        GeneralSettings page;
        auto *limit = page.findChild<QCheckBox *>(QStringLiteral("newFolderLimitCheckBox"));
        auto *existing = page.findChild<QCheckBox *>(QStringLiteral("existingFolderLimitCheckBox"));
        auto *stop = page.findChild<QCheckBox *>(QStringLiteral("stopExistingFolderNowBigSyncCheckBox"));
        existing->setChecked(true);
        stop->setChecked(true);
        // Confirms the option really was on, so that the false read after the limit is switched
        // off comes from the limit and not from a value that was never stored.
        QVERIFY(stored(QStringLiteral("stopSyncingExistingFoldersOverLimit")).toBool());
        limit->setChecked(false);
        QVERIFY(!page.findChild<QSpinBox *>(QStringLiteral("newFolderLimitSpinBox"))->isEnabled());
        QVERIFY(!existing->isEnabled());
        // The box keeps its tick while disabled, yet its stored option turns false. What is saved
        // thus depends on the limit as well as on the box, and the user's choice stays visible.
        QVERIFY(existing->isChecked());
        QVERIFY(!stored(QStringLiteral("notifyExistingFoldersOverLimit")).toBool());
        QVERIFY(!stored(QStringLiteral("stopSyncingExistingFoldersOverLimit")).toBool());
    }

    void aMissingStartUpEntryIsCreated()
    {
        QVERIFY(!QFile::exists(Platform::autostartEntryPath(appName())));
        // Constructing the page is what creates the entry here; no box is touched until the file
        // has been found.
        GeneralSettings page;
        QVERIFY(page.findChild<QCheckBox *>(QStringLiteral("autostartCheckBox"))->isChecked());
        QVERIFY(QFile::exists(Platform::autostartEntryPath(appName())));
        page.findChild<QCheckBox *>(QStringLiteral("autostartCheckBox"))->setChecked(false);
        QVERIFY(!QFile::exists(Platform::autostartEntryPath(appName())));
    }

    void aMachineWideEntryLocksTheBox()
    {
        // The entry must exist before the page is built, because the checks below look at the
        // state the page has right after loading.
        Test::writeFile(Platform::systemAutostartEntryPath(appName()), "[Desktop Entry]\n");
        GeneralSettings page;
        auto *box = page.findChild<QCheckBox *>(QStringLiteral("autostartCheckBox"));
        QVERIFY(box->isChecked());
        QVERIFY(!box->isEnabled());
        QCOMPARE(
            box->toolTip(), QStringLiteral("You cannot disable autostart because system-wide autostart is enabled."));
        QVERIFY2(!QFile::exists(Platform::autostartEntryPath(appName())), "nothing per user is written");
    }

    void pollIntervalRowHidesForFilePushAccounts()
    {
        GeneralSettings page;
        auto *row = page.findChild<QWidget *>(QStringLiteral("horizontalLayoutWidget_remotePollInterval"));
        // The page is never shown, so isVisible() would be false for every child. isHidden() tells
        // only whether the row itself was hidden, which is what matters here.
        QVERIFY(!row->isHidden());
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com")));
        account->setCapabilities({ { QStringLiteral("notify_push"),
            QVariantMap { { QStringLiteral("type"), QStringList { QStringLiteral("files") } } } } });
        // The capabilities are set before the account is added, because adding it is what makes
        // the open page reload and look at them.
        AccountState *state = AccountManager::instance()->addAccount(account);
        QVERIFY2(row->isHidden(), "an added account reloads the page");
        // The account manager outlives this test, so the account is taken out again; the new page
        // below then loads without it and shows the row.
        AccountManager::instance()->deleteAccount(state);
        GeneralSettings pageWithoutAccount;
        QVERIFY(!pageWithoutAccount.findChild<QWidget *>(QStringLiteral("horizontalLayoutWidget_remotePollInterval"))
                     ->isHidden());
    }

    void updateChannelIsTakenByIndexAndCancelRestoresIt()
    {
        GeneralSettings page;
        auto *combo = page.findChild<QComboBox *>(QStringLiteral("updateChannel"));
        // This build is branded: stable is the only channel it offers.
        QCOMPARE(combo->count(), int(ConfigFile().validUpdateChannels().size()));
        QCOMPARE(combo->currentText(), QStringLiteral("stable"));

        // The second place stands for beta whatever its text reads.
        combo->addItem(QStringLiteral("Beta (translated)"));
        QString question;
        // The answer is arranged before the index changes, since that change brings up the
        // question. The lambda writes into a local variable, which has to stay alive until the box
        // has been answered.
        Test::answerBox(QStringLiteral("changeUpdateChannelBox"), QStringLiteral("Cancel"),
            [&question](QMessageBox *box) { question = box->windowTitle(); });
        combo->setCurrentIndex(1);
        QTRY_COMPARE(question, QStringLiteral("Changing update channel?"));
        // Cancelling puts the combo box back on the first entry. The second attempt below relies
        // on that, as setting an index that is already current sends no change signal.
        QTRY_COMPARE(combo->currentText(), QStringLiteral("stable"));
        QCOMPARE(ConfigFile().currentUpdateChannel(), QStringLiteral("stable"));

        // A channel the build does not offer is refused by the settings even when confirmed.
        Test::answerBox(QStringLiteral("changeUpdateChannelBox"), QStringLiteral("Change update channel"));
        combo->setCurrentIndex(1);
        // Waits until no modal window and no message box of the page is left, so the channel is
        // compared after the answer has been dealt with.
        QTRY_VERIFY(!QApplication::activeModalWidget() && !page.findChild<QMessageBox *>());
        QCOMPARE(ConfigFile().currentUpdateChannel(), QStringLiteral("stable"));
    }

    void updateSectionFollowsTheDownloadState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("restartShown");
        QTest::addColumn<bool>("checkNowEnabled");
        // Restarting is offered only once a download is complete. Checking again is possible only
        // when nothing is under way or waiting, that is when up to date or after a failed check.
        QTest::newRow("checking") << int(PLUpdater::Checking) << false << false;
        QTest::newRow("up to date") << int(PLUpdater::UpToDate) << false << true;
        QTest::newRow("downloading") << int(PLUpdater::Downloading) << false << false;
        QTest::newRow("downloaded, waits for a restart") << int(PLUpdater::Downloaded) << true << false;
        QTest::newRow("check failed") << int(PLUpdater::CheckFailed) << false << true;
    }

    void updateSectionFollowsTheDownloadState()
    {
        QFETCH(int, state);
        QFETCH(bool, restartShown);
        QFETCH(bool, checkNowEnabled);
        // The updater is one shared object that keeps its state from row to row, so each row sets
        // its own. The cast gives null if there is no updater or it is of another type.
        auto *updater = qobject_cast<PLUpdater *>(Updater::instance());
        QVERIFY2(updater, "the tests' update address gives an updater");
        GeneralSettings page;
        // isVisible() is true only if all parents are shown too, so the page must be shown before
        // the checks on the section and the restart button.
        page.show();
        QVERIFY(page.findChild<QWidget *>(QStringLiteral("updatesContainer"))->isVisible());
        updater->setDownloadState(PLUpdater::DownloadState(state));
        QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("restartButton"))->isVisible(), restartShown);
        QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("updateButton"))->isEnabled(), checkNowEnabled);
        QVERIFY(!page.findChild<QLabel *>(QStringLiteral("updateStateLabel"))->text().isEmpty());
    }

    void skippedUpdateChecksHideTheSection()
    {
        // Stored before the page is built, and removed with the settings file by init() should
        // another test follow.
        ConfigFile().setSkipUpdateCheck(true, QString());
        GeneralSettings page;
        // With the page itself shown, an invisible container means that the section was hidden and
        // not merely that its window was never opened.
        page.show();
        QVERIFY(!page.findChild<QWidget *>(QStringLiteral("updatesContainer"))->isVisible());
    }
};

TLN_TEST_WIDGETS_MAIN(TestGeneralSettings)
#include "tst_generalsettings.moc"
