/*
 * Checks how ConfigFile finds, reads, writes and limits settings, and that window geometry ends up
 * in the same file. A value can come from the file, from a machine-wide registry default or from a
 * policy; the tests plant values in these places and compare what the getters return. init() gives
 * each test an empty folder and clears the registry keys, while initTestCase() comes before it and
 * checks the copying of an older folder on the first start. The file is mostly inspected through a
 * separate QSettings, so that setters and getters are not merely checked against each other.
 */
#include "configfile.h"
#include "windowgeometry.h"
#include "lowsync_exclude.h"
#include "platform/registry.h"
#include "testenvironment.h"
#include "theme.h"

#include <QHeaderView>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTableView>
#include <QTest>
#include <QWidget>

#include <functional>

using namespace TLN;
using namespace std::chrono_literals;
using Getter = std::function<QVariant(const ConfigFile &)>;
using Setter = std::function<void(ConfigFile &)>;
// The test tables can hold only types known to Qt's meta-type system. The macro has to stand
// outside any namespace and before the first addColumn() with the type.
Q_DECLARE_METATYPE(Getter)
Q_DECLARE_METATYPE(Setter)

namespace {

// Opens the protected group access for the tests.
class GroupedConfig : public ConfigFile
{
public:
    using ConfigFile::dataExists;
    using ConfigFile::getPolicySetting;
    using ConfigFile::removeData;
    using ConfigFile::retrieveData;
    using ConfigFile::storeData;
};

// The product name does three jobs here: it is the application name, the group for per-connection
// settings in the file, and the last part of both registry keys below.
QString appGroup()
{
    return Theme::instance()->appName();
}

// Values under this key fill gaps in the file. A group in the file is a subkey here, as
// registryDefaultsAndPolicies() shows with BWLimit.
QString machineKey()
{
    return QStringLiteral("Software\\Brannock\\") + appGroup();
}

// Values under this key win over the file, in contrast to those under machineKey().
QString policyKey()
{
    return QStringLiteral("Software\\Policies\\Brannock\\") + appGroup();
}

// Turns a duration into the plain number that the file holds, so that expected, stored and
// returned values can all be compared as QVariant.
QVariant ms(std::chrono::milliseconds value)
{
    return qlonglong(value.count());
}

} // namespace

// _dir is the config folder of the running test. init() replaces it each time, so no test may rely
// on files left by another.
class TestConfigFile : public QObject
{
    Q_OBJECT

    QString _dir;

    // Gives a new QSettings on the current config file with each call. Used as
    // file().setValue(...), the temporary object ends with the statement and its destructor writes
    // the change out. The path is asked for anew, so it follows a change of folder.
    QSettings file() const { return QSettings(ConfigFile().configFile(), QSettings::IniFormat); }

private Q_SLOTS:
    void initTestCase()
    {
        // The first start finds only the folder of the older layout and copies it over.
        QCoreApplication::setApplicationName(appGroup());
        // Both standard locations contain the application name, so the name had to be set before
        // they are asked for.
        const QString primary = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        const QString older = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(primary != older);
        // The new folder must not exist yet, or this would not be a first start and there would be
        // nothing to copy.
        QVERIFY(!QFileInfo::exists(primary));
        // 7 is not the built-in value, which is 24, so reading 7 below proves that the old file
        // was taken over.
        QVERIFY(Test::writeFile(older + QStringLiteral("/tolvane.cfg"), "[General]\nlogExpire=7\n"));
        QVERIFY(Test::writeFile(older + QStringLiteral("/sub/deeper/cookies.db"), "c"));
        const ConfigFile cfg;
        QCOMPARE(cfg.configPath(), primary + QLatin1Char('/'));
        QCOMPARE(cfg.logExpire(), 7);
        // Folders inside the old folder have to come along too, at any depth tried here.
        QCOMPARE(Test::readFile(primary + QStringLiteral("/sub/deeper/cookies.db")), QByteArray("c"));
        // The old folder is copied, not moved, so its files are still in place.
        QVERIFY(QFileInfo::exists(older + QStringLiteral("/tolvane.cfg")));
    }

    // Qt Test calls this before each test function and, for tests with a table, before each row.
    // That is why defaults() can expect an unset value in every row.
    void init()
    {
        _dir = Test::TestEnvironment::makeTempDir(QStringLiteral("cfg"));
        QVERIFY(ConfigFile::setConfDir(_dir));
        // This path is static and outlives a test, so one set by excludeFiles() must not reach the
        // next test.
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
        // Both roots are cleared, as a default or a policy left by an earlier test would change
        // what the getters return.
        for (auto root : { Platform::RegistryRoot::CurrentUser, Platform::RegistryRoot::LocalMachine }) {
            Platform::Registry::deleteKeyTree(root, QStringLiteral("Software\\Brannock"));
            Platform::Registry::deleteKeyTree(root, QStringLiteral("Software\\Policies"));
        }
    }

    void configDirectory()
    {
        // An empty name and the name of a plain file are both refused.
        QVERIFY(!ConfigFile::setConfDir(QString()));
        const QString aFile = _dir + QStringLiteral("/plain-file");
        QVERIFY(Test::writeFile(aFile, "x"));
        QVERIFY(!ConfigFile::setConfDir(aFile));
        // The refused calls must leave the earlier folder in force. The path is always checked
        // with its closing slash, which callers need in order to append a file name.
        QCOMPARE(ConfigFile().configPath(), _dir + QLatin1Char('/'));

        const QString missing = _dir + QStringLiteral("/new/nested");
        // A missing folder is created together with its missing parents.
        QVERIFY(ConfigFile::setConfDir(missing));
        QVERIFY(QFileInfo(missing).isDir());
        ConfigFile cfg;
        QCOMPARE(cfg.configPath(), missing + QLatin1Char('/'));
        QCOMPARE(cfg.configFile(), missing + QStringLiteral("/tolvane.cfg"));
        // The file name is known before the file exists; only the first stored value creates it.
        QVERIFY(!cfg.exists());
        cfg.setLogExpire(12);
        QVERIFY(cfg.exists());
        // A second object sees the value, so it is not held in the first one alone.
        QCOMPARE(ConfigFile().logExpire(), 12);
    }

    // Each row names a group and key, the built-in value, a different value to store and the
    // getter to call. The stored value has to differ from the built-in one, or the second check in
    // defaults() would pass even if the getter ignored the key.
    void defaults_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("defaultValue");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<Getter>("getter");

        // An empty group means the top level of the file. The intervals and update checks at the
        // end of the table lie in the product's group instead.
        const QString top;
        const QString app = appGroup();
        // The getter comes last so that each row can give it as a short lambda. Getter passes a
        // const object, so only const methods of ConfigFile can be called there.
        auto row = [](const char *name, const QString &group, const char *key, QVariant def, QVariant stored,
                       Getter g) { QTest::newRow(name) << group << QString::fromLatin1(key) << def << stored << g; };
        // 104857600 is 100 * 1024 * 1024 bytes.
        row("chunkSize", top, "chunkSize", qlonglong(104857600), qlonglong(1000),
            [](auto &c) { return c.chunkSize(); });
        row("maxChunkSize", top, "maxChunkSize", qlonglong(104857600), qlonglong(2000),
            [](auto &c) { return c.maxChunkSize(); });
        // 5242880 is 5 * 1024 * 1024 bytes.
        row("minChunkSize", top, "minChunkSize", qlonglong(5242880), qlonglong(3000),
            [](auto &c) { return c.minChunkSize(); });
        row("targetChunkUploadDuration", top, "targetChunkUploadDuration", ms(60000ms), ms(1234ms),
            [](auto &c) { return ms(c.targetChunkUploadDuration()); });
        row("timeout", top, "timeout", 300, 42, [](auto &c) { return c.timeout(); });
        row("deleteFilesThreshold", top, "deleteFilesThreshold", 100, 7,
            [](auto &c) { return c.deleteFilesThreshold(); });
        // The key in the file and the getter have different names here, as they do for
        // logToTemporaryLogDir further down. The key is what existing files contain, so it must
        // not be renamed along with a method.
        row("promptDeleteAllFiles", top, "promptDeleteAllFiles", false, true,
            [](auto &c) { return c.promptDeleteFiles(); });
        row("clientVersion", top, "clientVersion", QString(), QStringLiteral("3.16.4"),
            [](auto &c) { return c.clientVersionString(); });
        row("crashReporter", top, "crashReporter", true, false, [](auto &c) { return c.crashReporter(); });
        row("desktopEnterpriseChannel", top, "desktopEnterpriseChannel", QStringLiteral("stable"),
            QStringLiteral("beta"), [](auto &c) { return c.desktopEnterpriseChannel(); });
        row("isVfsEnabled", top, "isVfsEnabled", false, true, [](auto &c) { return c.isVfsEnabled(); });
        row("launchOnSystemStartup", top, "launchOnSystemStartup", true, false,
            [](auto &c) { return c.launchOnSystemStartup(); });
        row("monoIcons", top, "monoIcons", false, true, [](auto &c) { return c.monoIcons(); });
        row("optionalServerNotifications", top, "optionalServerNotifications", true, false,
            [](auto &c) { return c.optionalServerNotifications(); });
        // This and the chat row get the built-in true only because optional notifications are on
        // by default; limitsAndRules() checks the case where they are off.
        row("showCallNotifications", top, "showCallNotifications", true, false,
            [](auto &c) { return c.showCallNotifications(); });
        row("showChatNotifications", top, "showChatNotifications", true, false,
            [](auto &c) { return c.showChatNotifications(); });
        row("showExperimentalOptions", top, "showExperimentalOptions", false, true,
            [](auto &c) { return c.showExperimentalOptions(); });
        row("showInExplorerNavigationPane", top, "showInExplorerNavigationPane", false, true,
            [](auto &c) { return c.showInExplorerNavigationPane(); });
        row("overrideServerUrl", top, "overrideServerUrl", QString(), QStringLiteral("https://cloud.example.com"),
            [](auto &c) { return c.overrideServerUrl(); });
        row("overrideLocalDir", top, "overrideLocalDir", QString(), QStringLiteral("/data"),
            [](auto &c) { return c.overrideLocalDir(); });
        row("logDebug", top, "logDebug", false, true, [](auto &c) { return c.logDebug(); });
        row("logExpire", top, "logExpire", 24, 48, [](auto &c) { return c.logExpire(); });
        row("logFlush", top, "logFlush", false, true, [](auto &c) { return c.logFlush(); });
        row("logToTemporaryLogDir", top, "logToTemporaryLogDir", false, true,
            [](auto &c) { return c.automaticLogDir(); });
        row("serverHasValidSubscription", top, "serverHasValidSubscription", false, true,
            [](auto &c) { return c.serverHasValidSubscription(); });
        // A slash in a key is the same as a group, so these values appear under [BWLimit] in the
        // file.
        row("useUploadLimit", top, "BWLimit/useUploadLimit", 0, -1, [](auto &c) { return c.useUploadLimit(); });
        row("uploadLimit", top, "BWLimit/uploadLimit", 10, 55, [](auto &c) { return c.uploadLimit(); });
        row("useDownloadLimit", top, "BWLimit/useDownloadLimit", 0, 1, [](auto &c) { return c.useDownloadLimit(); });
        row("downloadLimit", top, "BWLimit/downloadLimit", 80, 90, [](auto &c) { return c.downloadLimit(); });
        row("proxyType", top, "Proxy/type", 0, 3, [](auto &c) { return c.proxyType(); });
        row("proxyHost", top, "Proxy/host", QString(), QStringLiteral("proxy.example.com"),
            [](auto &c) { return c.proxyHostName(); });
        row("proxyPort", top, "Proxy/port", 0, 8080, [](auto &c) { return c.proxyPort(); });
        row("proxyNeedsAuth", top, "Proxy/needsAuth", false, true, [](auto &c) { return c.proxyNeedsAuth(); });
        row("proxyUser", top, "Proxy/user", QString(), QStringLiteral("ann"), [](auto &c) { return c.proxyUser(); });
        row("forceLoginV2", top, "forceLoginV2", false, true, [](auto &c) { return c.forceLoginV2(); });
        row("moveToTrash", top, "moveToTrash", false, true, [](auto &c) { return c.moveToTrash(); });
        row("showConfigBackupWarning", top, "showConfigBackupWarning", false, true,
            [](auto &c) { return c.showConfigBackupWarning(); });
        row("showMainDialogAsNormalWindow", top, "showMainDialogAsNormalWindow", false, true,
            [](auto &c) { return c.showMainDialogAsNormalWindow(); });
        row("confirmExternalStorage", top, "confirmExternalStorage", true, false,
            [](auto &c) { return c.confirmExternalStorage(); });
        row("useNewBigFolderSizeLimit", top, "useNewBigFolderSizeLimit", true, false,
            [](auto &c) { return c.useNewBigFolderSizeLimit(); });
        row("notifyExistingFoldersOverLimit", top, "notifyExistingFoldersOverLimit", false, true,
            [](auto &c) { return c.notifyExistingFoldersOverLimit(); });
        // Its default is false only because the notify switch above is off by default;
        // limitsAndRules() shows that it follows that switch.
        row("stopSyncingExistingFoldersOverLimit", top, "stopSyncingExistingFoldersOverLimit", false, true,
            [](auto &c) { return c.stopSyncingExistingFoldersOverLimit(); });
        // The stored intervals have to keep clear of the lower limits tested in limitsAndRules():
        // 45000 is above 5000, for example, so it comes back as it was stored.
        row("remotePollInterval", app, "remotePollInterval", ms(30000ms), ms(45000ms),
            [](auto &c) { return ms(c.remotePollInterval()); });
        row("forceSyncInterval", app, "forceSyncInterval", ms(7200000ms), ms(3600000ms),
            [](auto &c) { return ms(c.forceSyncInterval()); });
        row("notificationRefreshInterval", app, "notificationRefreshInterval", ms(60000ms), ms(120000ms),
            [](auto &c) { return ms(c.notificationRefreshInterval()); });
        row("updateCheckInterval", app, "updateCheckInterval", ms(36000000ms), ms(600000ms),
            [](auto &c) { return ms(c.updateCheckInterval()); });
        // -1 comes back unchanged, so no lower limit is applied to this interval.
        row("fullLocalDiscoveryInterval", app, "fullLocalDiscoveryInterval", ms(3600000ms), ms(-1ms),
            [](auto &c) { return ms(c.fullLocalDiscoveryInterval()); });
        row("autoUpdateCheck", app, "autoUpdateCheck", true, false, [](auto &c) { return c.autoUpdateCheck(); });
        row("skipUpdateCheck", app, "skipUpdateCheck", false, true, [](auto &c) { return c.skipUpdateCheck(); });
    }

    void defaults()
    {
        QFETCH(QString, group);
        QFETCH(QString, key);
        QFETCH(QVariant, defaultValue);
        QFETCH(QVariant, stored);
        QFETCH(Getter, getter);

        // Nothing has been stored since init(), so this is the built-in value.
        QCOMPARE(getter(ConfigFile()), defaultValue);
        {
            // The inner block ends the life of this object before the next read, and its
            // destructor writes the value to the file.
            auto settings = file();
            if (!group.isEmpty())
                settings.beginGroup(group);
            settings.setValue(key, stored);
        }
        QCOMPARE(getter(ConfigFile()), stored);
    }

    // Each row calls one setter and names the key it must write, with the group in front where
    // there is one. The key also serves as the row's name, so it must not appear twice.
    void setters_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<Setter>("setter");
        const QString app = appGroup() + QLatin1Char('/');
        auto row = [](const QString &key, QVariant expected, Setter s) {
            QTest::newRow(qPrintable(key)) << key << expected << s;
        };
        row(QStringLiteral("deleteFilesThreshold"), 5, [](auto &c) { c.setDeleteFilesThreshold(5); });
        row(QStringLiteral("promptDeleteAllFiles"), true, [](auto &c) { c.setPromptDeleteFiles(true); });
        row(QStringLiteral("clientVersion"), QStringLiteral("1.2.3"),
            [](auto &c) { c.setClientVersionString(QStringLiteral("1.2.3")); });
        row(QStringLiteral("crashReporter"), false, [](auto &c) { c.setCrashReporter(false); });
        row(QStringLiteral("isVfsEnabled"), true, [](auto &c) { c.setVfsEnabled(true); });
        row(QStringLiteral("launchOnSystemStartup"), false, [](auto &c) { c.setLaunchOnSystemStartup(false); });
        row(QStringLiteral("monoIcons"), true, [](auto &c) { c.setMonoIcons(true); });
        row(QStringLiteral("showInExplorerNavigationPane"), true,
            [](auto &c) { c.setShowInExplorerNavigationPane(true); });
        row(QStringLiteral("BWLimit/uploadLimit"), 33, [](auto &c) { c.setUploadLimit(33); });
        row(QStringLiteral("BWLimit/useDownloadLimit"), -1, [](auto &c) { c.setUseDownloadLimit(-1); });
        row(QStringLiteral("moveToTrash"), true, [](auto &c) { c.setMoveToTrash(true); });
        row(QStringLiteral("logDir"), QStringLiteral("/var/log/x"),
            [](auto &c) { c.setLogDir(QStringLiteral("/var/log/x")); });
        row(QStringLiteral("logToTemporaryLogDir"), true, [](auto &c) { c.setAutomaticLogDir(true); });
        // 5000 is the smallest interval accepted without a warning; limitsAndRules() tries 4999.
        // The value is stored in milliseconds.
        row(app + QStringLiteral("remotePollInterval"), qlonglong(5000),
            [](auto &c) { c.setRemotePollInterval(5000ms); });
        // The second argument names the connection, and the key is written in the group of that
        // name.
        row(QStringLiteral("conn/autoUpdateCheck"), false,
            [](auto &c) { c.setAutoUpdateCheck(false, QStringLiteral("conn")); });
        // Only the number is checked here; limitsAndRules() covers the switch that is passed with
        // it.
        row(QStringLiteral("newBigFolderSizeLimit"), qlonglong(42),
            [](auto &c) { c.setNewBigFolderSizeLimit(true, 42); });
    }

    void setters()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        QFETCH(Setter, setter);
        ConfigFile cfg;
        setter(cfg);
        // Both sides are compared as text, since values read from an INI file may come back as
        // strings. A missing key gives an empty text, so an expected "false" also fails unless the
        // setter really wrote it.
        QCOMPARE(file().value(key).toString(), expected.toString());
    }

    void registryDefaultsAndPolicies()
    {
        using Platform::Registry;
        using Platform::RegistryRoot;
        using Platform::RegistryValue;
        // A machine-wide default fills in a missing value; the file wins over it.
        QVERIFY(Registry::writeValue(RegistryRoot::LocalMachine, machineKey() + QStringLiteral("\\BWLimit"),
            QStringLiteral("uploadLimit"), RegistryValue::dword(50)));
        // The built-in value is 10, so 50 can only come from the registry.
        QCOMPARE(ConfigFile().uploadLimit(), 50);
        ConfigFile().setUploadLimit(20);
        QCOMPARE(ConfigFile().uploadLimit(), 20);

        // A user policy beats a machine policy, which beats the file.
        ConfigFile().setCrashReporter(true);
        // This policy agrees with the file and proves nothing yet. It is there so that the user
        // policy below has a machine policy to beat.
        QVERIFY(Registry::writeValue(
            RegistryRoot::LocalMachine, policyKey(), QStringLiteral("crashReporter"), RegistryValue::dword(1)));
        QVERIFY(Registry::writeValue(RegistryRoot::LocalMachine, policyKey(), QStringLiteral("confirmExternalStorage"),
            RegistryValue::dword(0)));
        // The built-in value is true and the file holds none, so false shows that the machine
        // policy is used.
        QCOMPARE(ConfigFile().confirmExternalStorage(), false);
        QVERIFY(Registry::writeValue(
            RegistryRoot::CurrentUser, policyKey(), QStringLiteral("crashReporter"), RegistryValue::dword(0)));
        // The file and the machine policy both say true, so false can come only from the user
        // policy.
        QCOMPARE(ConfigFile().crashReporter(), false);

        // Keys read from the file only take no machine-wide default.
        QVERIFY(Registry::writeValue(
            RegistryRoot::LocalMachine, machineKey(), QStringLiteral("timeout"), RegistryValue::dword(5)));
        // The registry holds 5, yet the built-in 300 is returned.
        QCOMPARE(ConfigFile().timeout(), 300);

        // Update-check switches: connection group, then the top level, then the policy.
        ConfigFile().setAutoUpdateCheck(true, QString());
        QCOMPARE(ConfigFile().autoUpdateCheck(), true);
        // The places named above are in order of rising weight: this top-level false has to beat
        // the true that was set just before.
        file().setValue(QStringLiteral("autoUpdateCheck"), false);
        QCOMPARE(ConfigFile().autoUpdateCheck(), false);
        // The policy is written as text and not as a number, so "true" has to be understood as a
        // switch as well.
        QVERIFY(Registry::writeValue(RegistryRoot::CurrentUser, policyKey(), QStringLiteral("autoUpdateCheck"),
            RegistryValue::string(QStringLiteral("true"))));
        QCOMPARE(ConfigFile().autoUpdateCheck(), true);
    }

    // One ConfigFile is kept throughout while a second object changes the file beneath it. The
    // getters therefore have to look at the file on each call, and sync() passes changes between
    // the file and the settings object.
    void limitsAndRules()
    {
        ConfigFile cfg;
        auto settings = file();
        settings.beginGroup(appGroup());

        // One millisecond below the limit. The getter then returns the built-in 30000 and does not
        // round up to 5000.
        settings.setValue(QStringLiteral("remotePollInterval"), 4999);
        settings.sync();
        // The expected message has to be announced before the call that causes it, and the test
        // fails if it does not come.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Remote Interval is less than 5 seconds")));
        QCOMPARE(cfg.remotePollInterval(), 30000ms);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("below five seconds")));
        cfg.setRemotePollInterval(4999ms);
        settings.sync();
        // The setter only warns and stores the low value all the same; it is the getter that
        // guards against it.
        QCOMPARE(settings.value(QStringLiteral("remotePollInterval")).toInt(), 4999);

        cfg.setRemotePollInterval(60000ms);
        settings.setValue(QStringLiteral("forceSyncInterval"), 10000);
        settings.sync();
        // A full sync cannot be due more often than the poll: the stored 10000 is lower than the
        // poll interval of 60000, so 60000 is returned.
        QCOMPARE(cfg.forceSyncInterval(), 60000ms);

        settings.setValue(QStringLiteral("notificationRefreshInterval"), 1000);
        settings.setValue(QStringLiteral("updateCheckInterval"), 1000);
        settings.sync();
        QCOMPARE(cfg.notificationRefreshInterval(), 60000ms);
        // Here a low value is raised to the limit, 300000 or five minutes, and not replaced by the
        // built-in 36000000 as with the poll interval.
        QCOMPARE(cfg.updateCheckInterval(), 300000ms);
        // The segment lies at the top level, so the group has to be left first.
        settings.endGroup();

        // Update segment: a stored value in range stays, one outside is redrawn and stored.
        settings.setValue(QStringLiteral("updateSegment"), 99);
        settings.sync();
        QCOMPARE(cfg.updateSegment(), 99);
        // 100 is the first number above the range and -5 lies below it. A new number is drawn
        // between 0 and 98, while a stored 99 is kept as the check above shows.
        for (int bad : { 100, -5 }) {
            settings.setValue(QStringLiteral("updateSegment"), bad);
            settings.sync();
            const int drawn = cfg.updateSegment();
            QVERIFY(drawn >= 0 && drawn <= 98);
            // The drawn number is written back, so later calls find a valid one and do not draw
            // again.
            QCOMPARE(file().value(QStringLiteral("updateSegment")).toInt(), drawn);
        }

        // Big-folder limit: (enabled, megabytes).
        using Limit = std::pair<bool, qint64>;
        QCOMPARE(cfg.newBigFolderSizeLimit(), Limit(true, 500));
        // A negative limit means no limit: the switch reads as off and the number as 0, although
        // true was passed.
        cfg.setNewBigFolderSizeLimit(true, -1);
        QCOMPARE(cfg.newBigFolderSizeLimit(), Limit(false, 0));
        // 0 is a real limit and leaves the switch on, so it must not be treated like -1.
        cfg.setNewBigFolderSizeLimit(true, 0);
        QCOMPARE(cfg.newBigFolderSizeLimit(), Limit(true, 0));
        // Switching the limit off keeps the number, so it is still there when the limit is
        // switched on again.
        cfg.setNewBigFolderSizeLimit(false, 500);
        QCOMPARE(cfg.newBigFolderSizeLimit(), Limit(false, 500));

        // Optional notifications gate calls and chats.
        cfg.setShowCallNotifications(true);
        cfg.setShowChatNotifications(true);
        cfg.setOptionalServerNotifications(false);
        // Both switches were just set to true, so only the general switch can make them read
        // false.
        QVERIFY(!cfg.showCallNotifications());
        QVERIFY(!cfg.showChatNotifications());

        // The stop switch defaults to the notify switch.
        cfg.setNotifyExistingFoldersOverLimit(true);
        // The stop switch was never stored in this test, so true can only come from the notify
        // switch.
        QVERIFY(cfg.stopSyncingExistingFoldersOverLimit());
        // With no log folder stored, the logs go below the config folder.
        QCOMPARE(cfg.logDir(), cfg.configPath() + QStringLiteral("logs"));
    }

    void groups()
    {
        GroupedConfig cfg;
        QVERIFY(!cfg.dataExists(QString(), QStringLiteral("k")));
        // An empty group name stands for the product's group, as the check of the file below
        // shows, and not for the top level. The same key in another group stays separate.
        cfg.storeData(QString(), QStringLiteral("k"), 17);
        cfg.storeData(QStringLiteral("Accounts"), QStringLiteral("k"), 18);
        QVERIFY(cfg.dataExists(QString(), QStringLiteral("k")));
        QCOMPARE(cfg.retrieveData(QString(), QStringLiteral("k")).toInt(), 17);
        QCOMPARE(file().value(appGroup() + QStringLiteral("/k")).toInt(), 17);
        QCOMPARE(file().value(QStringLiteral("Accounts/k")).toInt(), 18);
        cfg.removeData(QString(), QStringLiteral("k"));
        // A removed key gives an invalid QVariant, which a caller can tell from a stored 0.
        QVERIFY(!cfg.retrieveData(QString(), QStringLiteral("k")).isValid());
        QCOMPARE(cfg.defaultConnection(), appGroup());

        // The settings object arrives with its group already open, so keys are given without the
        // group name. The pointer here owns it.
        std::unique_ptr<QSettings> grouped(ConfigFile::settingsWithGroup(QStringLiteral("Accounts")));
        QCOMPARE(grouped->group(), QStringLiteral("Accounts"));
        QCOMPARE(grouped->value(QStringLiteral("k")).toInt(), 18);
        QCOMPARE(grouped->format(), QSettings::IniFormat);

        auto settings = file();
        settings.beginGroup(QStringLiteral("Updater"));
        // The first four are the keys that the clean-up must remove; "keep" shows that it does not
        // clear the whole group.
        for (const char *key :
            { "autoUpdateAttempted", "updateTargetVersion", "updateTargetVersionString", "updateAvailable", "keep" })
            settings.setValue(QString::fromLatin1(key), 1);
        settings.sync();
        cfg.cleanUpdaterConfiguration();
        // The clean-up worked through another object, so this one has to catch up with the file
        // before its keys are listed.
        settings.sync();
        QCOMPARE(settings.childKeys(), QStringList { QStringLiteral("keep") });
    }

    void backups()
    {
        ConfigFile cfg;
        // A missing source gives no backup path at all.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to create a backup")));
        QCOMPARE(cfg.backup(QStringLiteral("missing.cfg")), QString());

        // Besides giving the version for the file name, this first stored value creates the config
        // file that is then backed up.
        cfg.setClientVersionString(QStringLiteral("3.16.4"));
        const QString withVersion = cfg.backup(QStringLiteral("tolvane.cfg"));
        // The name is the original one plus eight digits, six digits and the version. The dots are
        // escaped so that they match only dots.
        QVERIFY(QRegularExpression(QStringLiteral("/tolvane\\.cfg\\.backup_\\d{8}_\\d{6}_3\\.16\\.4$"))
                    .match(withVersion)
                    .hasMatch());
        QVERIFY(QFile::exists(withVersion));
        QCOMPARE(Test::readFile(withVersion), Test::readFile(cfg.configFile()));

        // With no version left, the name has to end after the time, without a loose underscore.
        cfg.setClientVersionString(QString());
        file().remove(QStringLiteral("clientVersion"));
        const QString plain = cfg.backup(QStringLiteral("tolvane.cfg"));
        QVERIFY(QRegularExpression(QStringLiteral("/tolvane\\.cfg\\.backup_\\d{8}_\\d{6}$")).match(plain).hasMatch());
    }

    void excludeFiles()
    {
        ConfigFile cfg;
        const QString dir = cfg.configPath();
        // Neither list exists yet, and the answer is the current name, ready for a new file.
        QCOMPARE(cfg.excludeFile(ConfigFile::UserListScope), dir + QStringLiteral("sync-exclude.lst"));
        QVERIFY(Test::writeFile(dir + QStringLiteral("exclude.lst"), "*.tmp\n"));
        // The other name is used only while it is the sole list there; once both exist,
        // sync-exclude.lst wins.
        QCOMPARE(cfg.excludeFile(ConfigFile::UserListScope), dir + QStringLiteral("exclude.lst"));
        QVERIFY(Test::writeFile(dir + QStringLiteral("sync-exclude.lst"), "*.bak\n"));
        QCOMPARE(cfg.excludeFile(ConfigFile::UserListScope), dir + QStringLiteral("sync-exclude.lst"));
        QCOMPARE(cfg.excludeFile(ConfigFile::SystemListScope), ConfigFile::excludeFileFromSystem());
        QVERIFY(ConfigFile::excludeFileFromSystem().endsWith(QStringLiteral("/sync-exclude.lst")));

        // With no legacy folder known, no list is taken from the current directory.
        const QString previous = QDir::currentPath();
        // A list that would match everything waits in the current directory. If an empty legacy
        // path led to a relative file name, this list would be picked up.
        QVERIFY(Test::writeFile(_dir + QStringLiteral("/cwd/sync-exclude.lst"), "*\n"));
        QDir::setCurrent(_dir + QStringLiteral("/cwd"));
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
        QCOMPARE(cfg.excludeFile(ConfigFile::LegacyListScope), QString());
        // The current directory belongs to the whole process, so it is put back for the later
        // tests.
        QDir::setCurrent(previous);

        const QString legacy = Test::TestEnvironment::makeTempDir(QStringLiteral("legacy"));
        ConfigFile::setDiscoveredLegacyConfigPath(legacy);
        QCOMPARE(ConfigFile::discoveredLegacyConfigPath(), legacy);
        // The list has not been written yet, so for this scope the path is returned without asking
        // whether the file exists.
        QCOMPARE(cfg.excludeFile(ConfigFile::LegacyListScope), legacy + QStringLiteral("/sync-exclude.lst"));

        // The branded product puts the system list in place of a missing user list on the first
        // start, and from then on keeps the user's list.
        const QString systemList = ConfigFile::excludeFileFromSystem();
        if (!QFile::exists(systemList))
            QSKIP("no system exclusion list beside the test program");
        // A legacy list with other content is planted first, so the comparison below also shows
        // that the system list is the one copied and not this one.
        QVERIFY(Test::writeFile(legacy + QStringLiteral("/sync-exclude.lst"), "legacy-pattern\n"));
        // Both names have to go, as either of them would count as an existing user list.
        QFile::remove(dir + QStringLiteral("sync-exclude.lst"));
        QFile::remove(dir + QStringLiteral("exclude.lst"));
        ExcludedFiles excludes;
        ConfigFile::setupDefaultExcludeFilePaths(excludes);
        QCOMPARE(Test::readFile(dir + QStringLiteral("sync-exclude.lst")), Test::readFile(systemList));
        QVERIFY(Test::writeFile(dir + QStringLiteral("sync-exclude.lst"), "mine\n"));
        // A new object stands for a second start, so nothing loaded by the first call is carried
        // over.
        ExcludedFiles again;
        ConfigFile::setupDefaultExcludeFilePaths(again);
        QCOMPARE(Test::readFile(dir + QStringLiteral("sync-exclude.lst")), QByteArray("mine\n"));
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
    }

    void updateChannels()
    {
        ConfigFile cfg;
        QVERIFY(Theme::instance()->isBranded());
        // No channel has been stored, so this is the built-in one.
        QCOMPARE(cfg.currentUpdateChannel(), QStringLiteral("stable"));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Received invalid update channel:.*beta")));
        cfg.setUpdateChannel(QStringLiteral("beta"));
        // A refused channel must leave no trace in the file: the key is still missing, not empty
        // or reset to "stable".
        QVERIFY(!file().contains(QStringLiteral("updateChannel")));
        cfg.setUpdateChannel(QStringLiteral("stable"));
        QCOMPARE(file().value(QStringLiteral("updateChannel")).toString(), QStringLiteral("stable"));
        // This is a setting of its own beside the update channel, and it takes the word as given.
        cfg.setDesktopEnterpriseChannel(QStringLiteral("enterprise"));
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("enterprise"));
    }

    void geometry()
    {
        QWidget w;
        // The object name becomes the group in the file, so the widget to restore has to carry the
        // same name.
        w.setObjectName(QStringLiteral("mainWindow"));
        // An unusual size, so that a default size cannot pass for a restored one.
        w.resize(321, 123);
        WindowGeometry::save(&w);
        QVERIFY(!file().value(QStringLiteral("mainWindow/geometry")).toByteArray().isEmpty());
        QWidget restored;
        restored.setObjectName(QStringLiteral("mainWindow"));
        WindowGeometry::restore(&restored);
        QCOMPARE(restored.size(), QSize(321, 123));

        QTableView view;
        view.horizontalHeader()->setObjectName(QStringLiteral("header"));
        WindowGeometry::saveHeader(view.horizontalHeader());
        // A header is stored under the same key name as a window, but the bytes are its
        // saveState().
        QCOMPARE(file().value(QStringLiteral("header/geometry")).toByteArray(), view.horizontalHeader()->saveState());
        // A null header has to be accepted without a crash.
        WindowGeometry::saveHeader(nullptr);

        QWidget unnamed;
        // Without an object name there is no group to write to, so save() must report a failed
        // assertion. The pattern escapes the brackets of the quoted expression.
        QTest::ignoreMessage(
            QtCriticalMsg, QRegularExpression(QStringLiteral("ASSERT: \"!w->objectName\\(\\).isNull\\(\\)\"")));
        WindowGeometry::save(&unnamed);
    }

    void proxy()
    {
        ConfigFile cfg;
        cfg.setProxyType(2);
        QCOMPARE(cfg.proxyType(), 2);
        // Passing the type alone must not write a host, not even an empty one.
        QVERIFY(!file().contains(QStringLiteral("Proxy/host")));

        // What follows stores passwords through a secret service on the session bus; without a bus
        // only the check above can run.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the secret service of scripts/with-test-session.sh");

        // A legacy password in the file moves to the keychain and leaves the file.
        file().setValue(QStringLiteral("Proxy/pass"), QByteArray("s3cret-proxy").toBase64());
        // Reading is what starts the move: the Base64 text is decoded, handed to the keychain and
        // removed from the file.
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("s3cret-proxy"));
        QVERIFY(!file().contains(QStringLiteral("Proxy/pass")));
        // The file no longer has the password, so this second read proves that it reached the
        // keychain.
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("s3cret-proxy"));

        cfg.setProxyType(
            3, QStringLiteral("proxy.example.com"), 3128, true, QStringLiteral("ann"), QStringLiteral("other"));
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.example.com"));
        QCOMPARE(cfg.proxyPort(), 3128);
        QVERIFY(cfg.proxyNeedsAuth());
        QCOMPARE(cfg.proxyUser(), QStringLiteral("ann"));
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("other"));
        // The raw bytes of the file are searched, so the password may not appear under any key.
        QVERIFY(!Test::readFile(cfg.configFile()).contains("other"));

        cfg.setProxyType(3, QStringLiteral("proxy.example.com"), 3128, false, QString(), QString());
        // Without authentication the password stored before must no longer be returned.
        QCOMPARE(cfg.proxyPassword(), QString());
    }
};

// The geometry test creates widgets, which need a full QApplication and not just the core one.
TLN_TEST_WIDGETS_MAIN(TestConfigFile)
#include "tst_configfile.moc"
