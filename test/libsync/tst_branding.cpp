/*
 * Checks the branding object: its fixed texts and switches, the setters with their change signals,
 * and the longer version and about texts. Most tests build their own FreshTheme and so see the
 * values of the base class, while one looks at the shared instance. Fixed values go through
 * tables: the data function reads them from a theme, and the test function of the same name
 * compares one row at a time. initTestCase() has to run first, because it narrows the plug-in
 * search that some expected texts depend on.
 */
#include "configfile.h"
#include "testenvironment.h"
#include "theme.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

namespace {

// A fresh branding object per test, so that switches set by one test do not leak into the next.
class FreshTheme : public Theme
{
public:
    // Nothing is overridden, so the tests read the values of Theme itself and not those of the
    // branded subclass behind Theme::instance().
    FreshTheme() = default;
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name without that ending, which then runs once per row.
class TestBranding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests. setLibraryPaths() replaces the whole list instead of adding to
    // it, so the application's own folder is no longer searched. aboutTexts() counts on this when
    // it expects the plug-in name "off".
    void initTestCase()
    {
        // Qt's own plug-ins (the TLS back end) but no virtual-files plug-ins: the texts that name
        // the best mode are then fixed.
        QCoreApplication::setLibraryPaths({ QLibraryInfo::path(QLibraryInfo::PluginsPath) });
    }

    void instanceIsTheBrandingSubclass()
    {
        Theme *theme = Theme::instance();
        QVERIFY(theme);
        // A second call has to give the same pointer, since the object is shared and not built
        // anew for each caller.
        QCOMPARE(Theme::instance(), theme);
        // The meta object gives the class at run time, with its namespace, although the pointer is
        // of the base type.
        QCOMPARE(theme->metaObject()->className(), "TLN::CorvathTheme");
        QVERIFY(theme->wizardUrlHint().startsWith(QLatin1String("https://")));
        // An empty path means the hint stops after the host. Even a closing slash would fail here,
        // as its path would be "/".
        QCOMPARE(QUrl(theme->wizardUrlHint()).path(), QString());
        // The base class has no hint, so the one checked above must come from the subclass.
        QVERIFY(FreshTheme().wizardUrlHint().isEmpty());
        QVERIFY(!theme->systrayUseMonoIcons());
    }

    // The values are read while the table is built. Each row holds its own strings, so the local
    // theme may be gone by the time textValues() runs.
    void textValues_data()
    {
        const FreshTheme theme;
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        QTest::newRow("appName") << theme.appName() << "Tolvane";
        QTest::newRow("appNameGUI") << theme.appNameGUI() << "Tolvane";
        QTest::newRow("defaultClientFolder") << theme.defaultClientFolder() << "Tolvane";
        QTest::newRow("configFileName") << theme.configFileName() << "tolvane.cfg";
        QTest::newRow("version") << theme.version() << TLN_VERSION_STRING;
        QTest::newRow("versionSuffix") << theme.versionSuffix() << "daily";
        QTest::newRow("quotaBaseFolder") << theme.quotaBaseFolder() << "/";
        QTest::newRow("defaultServerFolder") << theme.defaultServerFolder() << "/";
        QTest::newRow("customUserID") << theme.customUserID() << "";
        QTest::newRow("enforcedLocale") << theme.enforcedLocale() << "";
        QTest::newRow("forceConfigAuthType") << theme.forceConfigAuthType() << "";
        QTest::newRow("userIDHint") << theme.userIDHint() << "";
        QTest::newRow("wizardUrlPostfix") << theme.wizardUrlPostfix() << "";
        QTest::newRow("overrideServerUrl") << theme.overrideServerUrl() << "";
        QTest::newRow("conflictHelpUrl") << theme.conflictHelpUrl()
                                         << (theme.helpUrl().endsWith(QLatin1Char('/')) ? theme.helpUrl()
                                                                                        : theme.helpUrl() + "/")
                + "conflicts.html";
    }
    // A row that differs is reported under its row name, and the rows after it still run.
    void textValues()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    // Reads the switches of a theme on which no setter has been called, so these are the starting
    // values.
    void switches_data()
    {
        const FreshTheme theme;
        QTest::addColumn<bool>("actual");
        QTest::addColumn<bool>("expected");
        QTest::newRow("isBranded") << theme.isBranded() << true;
        QTest::newRow("enforceVirtualFilesSyncFolder") << theme.enforceVirtualFilesSyncFolder() << false;
        QTest::newRow("disableVirtualFilesSyncFolder") << theme.disableVirtualFilesSyncFolder() << false;
        QTest::newRow("doNotUseProxy") << theme.doNotUseProxy() << false;
        QTest::newRow("enableStaplingOCSP") << theme.enableStaplingOCSP() << false;
        QTest::newRow("forbidBadSSL") << theme.forbidBadSSL() << false;
        QTest::newRow("forceSystemNetworkProxy") << theme.forceSystemNetworkProxy() << false;
        QTest::newRow("singleSyncFolder") << theme.singleSyncFolder() << false;
        QTest::newRow("wizardHideExternalStorageConfirmationCheckbox")
            << theme.wizardHideExternalStorageConfirmationCheckbox() << false;
        QTest::newRow("wizardHideFolderSizeLimitCheckbox") << theme.wizardHideFolderSizeLimitCheckbox() << false;
        QTest::newRow("wizardSelectiveSyncDefaultNothing") << theme.wizardSelectiveSyncDefaultNothing() << false;
        QTest::newRow("displayLegacyImportDialog") << theme.displayLegacyImportDialog() << true;
        QTest::newRow("linkSharing") << theme.linkSharing() << true;
        QTest::newRow("multiAccount") << theme.multiAccount() << true;
        QTest::newRow("userGroupSharing") << theme.userGroupSharing() << true;
        // This row and those for isVfsEnabled and startLoginFlowAutomatically fix the starting
        // values that switchesSignalOnlyChanges() needs: it first sets each switch to the value it
        // already has. A changed default here means a change there too.
        QTest::newRow("forceOverrideServerUrl") << theme.forceOverrideServerUrl() << true;
        QTest::newRow("multipleOverrideServers") << theme.multipleOverrideServers() << false;
        QTest::newRow("isVfsEnabled") << theme.isVfsEnabled() << false;
        QTest::newRow("startLoginFlowAutomatically") << theme.startLoginFlowAutomatically() << false;
    }
    void switches()
    {
        QFETCH(bool, actual);
        QFETCH(bool, expected);
        QCOMPARE(actual, expected);
    }

    void numbersAndAddresses()
    {
        const FreshTheme theme;
        // The cast gives QCOMPARE the same type on both sides.
        QCOMPARE(theme.newBigFolderSizeLimit(), qint64(500));
        QCOMPARE(theme.userIDType(), Theme::UserIDUserName);
        for (const QString &address : { theme.helpUrl(), theme.updateCheckUrl() }) {
            const QUrl url(address);
            // isValid() alone would also accept a relative address such as "help/index", so the
            // scheme is compared as well.
            QVERIFY2(url.isValid() && url.scheme() == QLatin1String("https"), qPrintable(address));
        }
        // Only the update address must end after the host; the help address may carry a path.
        QCOMPARE(QUrl(theme.updateCheckUrl()).path(), QString());
    }

    void virtualFilesOptionFollowsTheExperimentalSetting()
    {
        const FreshTheme theme;
        // Opens the very file that ConfigFile names, so the switch can be changed from outside the
        // theme.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        // Without the Cloud Files plug-in the option is hidden unless experiments are shown.
        QVERIFY(!theme.showVirtualFilesOption());
        settings.setValue(QStringLiteral("showExperimentalOptions"), true);
        settings.sync();
        // The same theme object gives a new answer after the file has changed, so it must not keep
        // the first one.
        QVERIFY(theme.showVirtualFilesOption());
        // This class has no init() that gives each test a new folder, so the key is taken out
        // again for the tests that follow.
        settings.remove(QStringLiteral("showExperimentalOptions"));
    }

    // The status travels as an int so that the table can also hold numbers that are no member of
    // the enumeration.
    void statusHeaderText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("Undefined") << int(SyncResult::Undefined) << "Sync status is unknown";
        QTest::newRow("NotYetStarted") << int(SyncResult::NotYetStarted) << "Waiting to start syncing";
        QTest::newRow("SyncPrepare") << int(SyncResult::SyncPrepare) << "Preparing to sync";
        QTest::newRow("SyncRunning") << int(SyncResult::SyncRunning) << "Sync is running";
        QTest::newRow("SyncAbortRequested") << int(SyncResult::SyncAbortRequested) << "Stopping sync";
        QTest::newRow("Success") << int(SyncResult::Success) << "Sync was successful";
        QTest::newRow("Problem") << int(SyncResult::Problem) << "Sync was successful but some files were ignored";
        QTest::newRow("Error") << int(SyncResult::Error) << "Error occurred during sync";
        QTest::newRow("SetupError") << int(SyncResult::SetupError) << "Error occurred during setup";
        QTest::newRow("Paused") << int(SyncResult::Paused) << "Sync is paused";
        // Numbers outside the enumeration, here 10 and -1, must give an empty text and not that of
        // some neighbour. The cast in statusHeaderText() lets them through to the theme.
        QTest::newRow("above the range") << 10 << "";
        QTest::newRow("below the range") << -1 << "";
    }
    void statusHeaderText()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QCOMPARE(FreshTheme().statusHeaderText(SyncResult::Status(status)), text);
    }

    // Each row gives up to two addresses to set in turn, then the text kept at the end, the number
    // of signals from both calls together and the final state of the multiple-servers switch. An
    // empty second address means that there is no second call.
    void overrideServerUrl_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("emitted");
        QTest::addColumn<bool>("multiple");
        QTest::newRow("plain address") << "https://a.example"
                                       << ""
                                       << "https://a.example" << 1 << false;
        QTest::newRow("quotes are stripped") << "\"https://a.example\""
                                             << ""
                                             << "https://a.example" << 1 << false;
        // The quotes go before the comparison with the current value: the first call signals, the
        // second comes down to the same address and stays silent, which makes 1.
        QTest::newRow("quoted current address changes nothing") << "https://a.example"
                                                                << "\"https://a.example\""
                                                                << "https://a.example" << 1 << false;
        // A quote is removed even when it has no partner at the other end.
        QTest::newRow("one leading quote only") << "\"https://a.example"
                                                << ""
                                                << "https://a.example" << 1 << false;
        // A JSON array is kept as it came, with its inner quotes, and two entries turn the
        // multiple-servers switch on.
        QTest::newRow("two servers")
            << R"([{"name":"A","url":"https://a.example"},{"name":"B","url":"https://b.example"}])"
            << ""
            << R"([{"name":"A","url":"https://a.example"},{"name":"B","url":"https://b.example"}])" << 1 << true;
        // An empty array still counts as a change from the empty start value, hence one signal,
        // but it does not make several servers.
        QTest::newRow("empty array") << "[]"
                                     << ""
                                     << "[]" << 1 << false;
        // Both calls change the text, so there are 2 signals, and the plain address must leave the
        // switch off whatever the array did to it.
        QTest::newRow("back to plain") << R"([{"name":"A","url":"https://a.example"}])"
                                       << "https://c.example"
                                       << "https://c.example" << 2 << false;
    }
    void overrideServerUrl()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, stored);
        QFETCH(int, emitted);
        QFETCH(bool, multiple);
        FreshTheme theme;
        // The spy counts only from here on, so it has to be in place before the first call.
        QSignalSpy spy(&theme, &Theme::overrideServerUrlChanged);
        theme.setOverrideServerUrl(first);
        if (!second.isEmpty())
            theme.setOverrideServerUrl(second);
        QCOMPARE(theme.overrideServerUrl(), stored);
        QCOMPARE(spy.count(), emitted);
        QCOMPARE(theme.multipleOverrideServers(), multiple);
    }

    void switchesSignalOnlyChanges()
    {
        FreshTheme theme;
        QSignalSpy vfs(&theme, &Theme::vfsEnabledChanged);
        QSignalSpy force(&theme, &Theme::forceOverrideServerUrlChanged);
        QSignalSpy login(&theme, &Theme::startLoginFlowAutomaticallyChanged);
        // These three calls repeat the starting values and so must stay silent.
        theme.setVfsEnabled(false);
        theme.setForceOverrideServerUrl(true);
        theme.setStartLoginFlowAutomatically(false);
        // Counts cannot be negative, so a sum of 0 proves that each of them is 0.
        QCOMPARE(vfs.count() + force.count() + login.count(), 0);

        theme.setVfsEnabled(true);
        theme.setForceOverrideServerUrl(false);
        theme.setStartLoginFlowAutomatically(true);
        // Repeats the value set three lines earlier; the count for this switch must stay at 1.
        theme.setVfsEnabled(true);
        QCOMPARE(vfs.count(), 1);
        QCOMPARE(force.count(), 1);
        QCOMPARE(login.count(), 1);
        QVERIFY(theme.isVfsEnabled());
        QVERIFY(!theme.forceOverrideServerUrl());
        QVERIFY(theme.startLoginFlowAutomatically());
    }

    // Unlike the switches above, this setter signals on each call, even when the value stays the
    // same. Code that listens must not take the signal as proof of a change.
    void monoIconSwitchAlwaysSignals()
    {
        FreshTheme theme;
        QSignalSpy spy(&theme, &Theme::systrayUseMonoIconsChanged);
        theme.setSystrayUseMonoIcons(false);
        theme.setSystrayUseMonoIcons(true);
        theme.setSystrayUseMonoIcons(true);
        QCOMPARE(spy.count(), 3);
        // at(n) is the argument list of signal n, and at(0) within it the new value. The third
        // signal carries true although the second already did.
        QCOMPARE(spy.at(0).at(0).toBool(), false);
        QCOMPARE(spy.at(2).at(0).toBool(), true);
        QVERIFY(theme.systrayUseMonoIcons());
    }

    void versionSwitchOutputWithoutGui()
    {
        const QStringList lines = FreshTheme().versionSwitchOutput().split(QLatin1Char('\n'));
        // Five lines, each ended by a line end: no platform plug-in line without a GUI.
        QCOMPARE(lines.size(), 6);
        // Splitting a text that ends in a line end leaves an empty last piece: "a\nb\n" gives "a",
        // "b" and "". That is why five lines count as six pieces.
        QCOMPARE(lines.last(), QString());
        QCOMPARE(lines.at(0), QStringLiteral("Tolvane version " TLN_VERSION_STRING));
        // The anchors and the count of 40 demand the full revision in lower-case hex digits, with
        // nothing after it.
        QVERIFY2(
            QRegularExpression("^Git revision [0-9a-f]{40}$").match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));
        // QT_VERSION_STR is fixed when the test is built, while qVersion() asks the library loaded
        // now, so the two numbers may differ.
        QCOMPARE(lines.at(2), QStringLiteral("Using Qt %1, built against Qt " QT_VERSION_STR).arg(qVersion()));
        // The text between the quotes depends on the machine, so it only has to be there.
        QVERIFY2(QRegularExpression("^Using '.+'$").match(lines.at(3)).hasMatch(), qPrintable(lines.at(3)));
        QCOMPARE(lines.at(4),
            QStringLiteral("Running on %1, %2").arg(QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture()));
    }

    void aboutTexts()
    {
        const FreshTheme theme;
        // Only the first word of the system's name is used: "Windows 11" gives "Windows".
        const QString developer = QStringLiteral("Tolvane Desktop Client Version %1 (%2)")
                                      .arg(QStringLiteral(TLN_VERSION_STRING),
                                          QSysInfo::prettyProductName().split(QLatin1Char(' ')).first());
        QCOMPARE(theme.about(), developer);
        // arg() works on the second literal only, so the two markers there are filled with the
        // product type and the kernel version and the text before it stays untouched.
        QCOMPARE(theme.aboutInfo(),
            developer
                + QStringLiteral("<p><small>Using virtual files plugin: off</small></p><br>%1-%2")
                      .arg(QSysInfo::productType(), QSysInfo::kernelVersion()));
        // Only the start and the end are fixed here; what stands between them may change freely.
        QVERIFY(theme.aboutDetails().startsWith(developer + "<p>This release was supplied by Brannock.</p>"));
        QVERIFY(theme.aboutDetails().endsWith(theme.gitSHA1()));

        // The groups are the full revision, the short one, the date, the time, the Qt version and
        // a last free text. The day may start with a blank, because the compiler's __DATE__ pads
        // days below 10 that way.
        const auto match = QRegularExpression(
            "^<p><small>Built from Git revision <a href=\"https://[^\"]+/commit/([0-9a-f]{40})\">([0-9a-f]{6})</a> on "
            "(\\w{3} [ \\d]\\d \\d{4}), (\\d\\d:\\d\\d:\\d\\d) using Qt ([^,]+), (.+)</small></p>$")
                               .match(theme.gitSHA1());
        QVERIFY2(match.hasMatch(), qPrintable(theme.gitSHA1()));
        // The link text has to be the first six digits of the revision that the link leads to.
        QCOMPARE(match.captured(2), match.captured(1).left(6));
        QCOMPARE(match.captured(5), QString::fromLatin1(qVersion()));
    }
};

// The class with Q_OBJECT stands in a source file, so its generated moc code has to be included at
// the end.
TLN_TEST_MAIN(TestBranding)
#include "tst_branding.moc"
