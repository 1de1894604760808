// Update checks against the test server's feed, the installer download and its safety checks,
// and the hand-over to a fake installer at the next start.

#include "configfile.h"
#include "corvathtestserver.h"
#include "messagecapture.h"
#include "testenvironment.h"
#include "updater/nsisupdater.h"
#include "updater/updateinfo.h"
#include "updaterscheduler.h"
#include "wizard/pellionsetupwizard.h"
#include "wizard/pellionwizard.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// 3000 bytes, so a transfer cut after 1000 is clearly incomplete, and content left over from
// another source can be told apart by comparing against this.
const QByteArray Installer(3000, 'i');

QByteArray offer(const QString &version, const QString &downloadUrl)
{
    QByteArray xml = "<pellionclient><version>" + version.toUtf8() + "</version><versionstring>Tolvane "
        + version.toUtf8() + "</versionstring><web>https://tolvane.example/news</web>";
    // Leaving the element out altogether, rather than sending it empty, is what makes an offer
    // that the user has to fetch by hand.
    if (!downloadUrl.isEmpty())
        xml += "<downloadurl>" + downloadUrl.toUtf8() + "</downloadurl>";
    return xml + "</pellionclient>";
}

// Reads through a new QSettings on each call, so the answer comes from the configuration folder
// that init() set for the running case. A missing key gives an invalid QVariant, and callers use
// isValid() to tell "not recorded" from a recorded value.
QVariant updaterKey(const QString &key)
{
    return QSettings(ConfigFile().configFile(), QSettings::IniFormat).value(QStringLiteral("Updater/") + key);
}

// Puts the settings into the state an earlier run would have left, so a case can begin at the
// second start without doing a download first. Must run before handleStartup(), which acts on
// these keys.
void setUpdaterKeys(const QVariantMap &keys)
{
    // A local object: its destructor writes pending changes to the file before the function
    // returns.
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        settings.setValue(QStringLiteral("Updater/") + it.key(), it.value());
}
} // namespace

// Qt Test calls initTestCase() once and init() before every data row; a slot ending in _data
// supplies the rows for the slot of the same name. The cases share one server, the process
// environment and the static configuration folder, so whatever a case changes there must be reset
// by init() or by the case itself. Most cases set up an offer or settings keys, drive an
// NSISUpdater, then compare its state with the settings, the download folder, the request log or
// the fake installer's output.
class TestUpdater : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Address of the feed, ending in /updates. Installer addresses are built by appending to it.
    QUrl _feed;
    // Where the fake installer leaves its arguments. The file's existence is the sign that an
    // installer was launched.
    QString _launcherLog;

    // configPath() ends with a separator, so the name is appended directly. Evaluated on each call
    // because the folder changes with every case.
    static QString downloadFolder() { return ConfigFile().configPath() + QStringLiteral("updates"); }

    /// An installer as a finished download leaves it; its path, or empty when it could not be written.
    static QString placeInstaller(const QString &name)
    {
        // A fresh configuration folder has no download folder yet, and opening the file does not
        // create missing parents.
        QDir().mkpath(downloadFolder());
        const QString path = downloadFolder() + QLatin1Char('/') + name;
        // The file is closed, and so flushed, when this object goes out of scope on return; the
        // updater then finds all the bytes.
        QFile installer(path);
        if (!installer.open(QIODevice::WriteOnly) || installer.write(Installer) != Installer.size())
            return {};
        return path;
    }
    // Appends the name as given, so percent escapes reach the updater undecoded. With the name
    // setup.exe the path becomes /updates/setup.exe.
    QString installerUrl(const QString &name) const { return _feed.toString() + QLatin1Char('/') + name; }

    /// Runs one check and waits for it to settle.
    static void check(NSISUpdater &updater)
    {
        // The wait below ends as soon as the state is neither Checking nor Downloading. On a
        // timeout the macro records the failure and returns from this helper only, so the calling
        // case still runs its own comparisons afterwards.
        updater.checkForUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(
            updater.downloadState() != PLUpdater::Checking && updater.downloadState() != PLUpdater::Downloading, 10000);
    }

    // The arguments of the last launch, one per entry, or an empty list when there is no log. The
    // installer runs as a separate process, so a case expecting a launch has to poll this with
    // QTRY_COMPARE.
    QStringList launched() const
    {
        QFile log(_launcherLog);
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString base = Test::TestEnvironment::makeTempDir(QStringLiteral("updater"));
        // First holds the address that start() returns, just to see whether the server came up;
        // the feed's own address replaces it below.
        _feed = _server.start();
        QVERIFY2(_feed.isValid(), qPrintable(_server.errorString()));
        _feed = _server.updateFeedUrl();
        // The fake installer writes its arguments, one a line.
        const QString launcher = base + QStringLiteral("/fake-installer.sh");
        _launcherLog = base + QStringLiteral("/launched.txt");
        QFile script(launcher);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The arguments go to a .part file that is renamed when complete. A poll of launched()
        // therefore sees either no log or the whole list, never half of it.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + _launcherLog.toUtf8() + ".part\" && mv \""
            + _launcherLog.toUtf8() + ".part\" \"" + _launcherLog.toUtf8() + "\"\n");
        // Closing flushes the script, and a file still open for writing may be refused by the
        // system when it is executed.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Set once for the whole run: every launch by an updater in this process is to go to the
        // script instead of a real installer.
        qputenv("TLN_INSTALLER_LAUNCHER", QFile::encodeName(launcher));
        Test::startCapturingMessages();
    }

    void init()
    {
        // A configuration folder of its own for every case, with a space and a quote in its name.
        const QString conf = Test::TestEnvironment::makeTempDir(QStringLiteral("it's conf"));
        // setConfDir() is static, so each ConfigFile created later, in the test or in the updater,
        // uses this folder. No record or download of one case is carried into the next.
        QVERIFY(ConfigFile::setConfDir(conf));
        // A log from an earlier case would otherwise be taken for a launch in this one.
        QFile::remove(_launcherLog);
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void queryIsReplaced_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<bool>("valid");
        QTest::newRow("own query dropped") << QByteArray("http://127.0.0.1:9/updates?version=0&evil=1") << true;
        QTest::newRow("host dot") << QByteArray("http://./updates") << false;
    }

    void queryIsReplaced()
    {
        QFETCH(QByteArray, env);
        QFETCH(bool, valid);
        qputenv("TLN_UPDATE_URL", env);
        const QUrl url = Updater::updateUrl();
        // Put back before the first check, since a failing QVERIFY returns at once. With this host
        // updateUrl() gives an empty address, as the "host dot" row shows, so later code cannot
        // pick up the address of this row.
        qputenv("TLN_UPDATE_URL", "http://./");
        if (!valid) {
            QVERIFY(url.isEmpty());
            return;
        }
        QStringList keys;
        for (const auto &item : QUrlQuery(url).queryItems())
            keys.append(item.first);
        // Compares the whole list, so an extra, missing, repeated or reordered key fails as well.
        QCOMPARE(keys,
            (QStringList { "version", "platform", "osRelease", "osVersion", "kernelVersion", "oem", "buildArch",
                "currentArch", "versionsuffix", "channel", "msi" }));
        QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("version")), QStringLiteral("3.16.5.0"));
        QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("msi")), QStringLiteral("true"));
        QCOMPARE(url.path(), QStringLiteral("/updates"));
    }

    void versionNumbers_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("number");
        // The parts sit at bits 56, 48 and 40, with the build number in the lowest bits: 3 * 2^56
        // + 16 * 2^48 + 5 * 2^40 + 0 = 220681879299293184. Comparing two such numbers thus
        // compares major, minor, patch and build in that order.
        QTest::newRow("client") << "3.16.5.0" << qint64(220681879299293184);
        QTest::newRow("three parts") << "3.16.6" << ((qint64(3) << 56) | (qint64(16) << 48) | (qint64(6) << 40));
        // The build part is added unshifted, so build 7 is exactly 7 above build 0.
        QTest::newRow("build") << "3.16.5.7" << qint64(220681879299293184 + 7);
        QTest::newRow("empty") << "" << qint64(0);
        // Reading stops at the first stray character: 3 and 16 count, while the 9 after the "x" is
        // dropped, leaving the same number as 3.16.
        QTest::newRow("junk after a number") << "3.16x.9" << ((qint64(3) << 56) | (qint64(16) << 48));
    }

    void versionNumbers()
    {
        QFETCH(QString, version);
        QFETCH(qint64, number);
        QCOMPARE(Updater::versionNumber(version), number);
        QCOMPARE(Updater::clientVersionNumber(), qint64(220681879299293184));
    }

    void checkOutcomes_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("state");
        // The same version as the client, although an installer is offered: equal is not newer, so
        // nothing is downloaded.
        QTest::newRow("up to date") << offer("3.16.5.0", installerUrl("setup.exe")) << 200 << int(PLUpdater::UpToDate);
        QTest::newRow("nothing offered") << QByteArray("<pellionclient/>") << 200 << int(PLUpdater::UpToDate);
        QTest::newRow("other root") << QByteArray("<otherclient><version>9.0.0.0</version></otherclient>") << 200
                                    << int(PLUpdater::CheckFailed);
        // The elements are never closed, so the parser hits the end of the data in the middle of
        // the document.
        QTest::newRow("not xml") << QByteArray("<pellionclient><version>") << 200 << int(PLUpdater::CheckFailed);
        QTest::newRow("server error") << QByteArray("oops") << 500 << int(PLUpdater::CheckFailed);
    }

    void checkOutcomes()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(int, state);
        _server.setUpdateOffer(reply);
        // The pattern is anchored at both ends, so the fault hits the feed itself and no installer
        // address below it.
        if (status != 200)
            _server.injectFault("GET", QStringLiteral("^/updates$"), status, reply);
        // _feed is absolute, and an absolute address resolved against any base stays as it is. The
        // updater therefore starts on the test server whatever the environment holds.
        NSISUpdater updater(Updater::updateUrl().resolved(_feed));
        updater.setUpdateUrl(_feed);
        check(updater);
        QCOMPARE(updater.downloadState(), state);
        // None of these outcomes may leave a record, or the next start would offer an installer
        // that was not downloaded.
        QVERIFY(!updaterKey(QStringLiteral("updateAvailable")).isValid());
    }

    void timeOutFailsTheCheck()
    {
        NSISUpdater updater(_feed);
        // Calls the slot directly instead of waiting for a real timer. No check has been started
        // here, so the state comes from the time-out alone.
        QMetaObject::invokeMethod(&updater, "slotTimedOut");
        QCOMPARE(updater.downloadState(), int(PLUpdater::CheckFailed));
        QCOMPARE(updater.statusString(), QStringLiteral("Could not check for new updates."));
    }

    void newerVersionIsDownloadedAndRecorded()
    {
        _server.setInstaller(QStringLiteral("setup-9.exe"), Installer);
        _server.setUpdateOffer(offer("9.0.0.0", installerUrl("setup-9.exe")));
        // The stale query must be gone by the time the request is sent; the request log is checked
        // for it further down.
        qputenv("TLN_UPDATE_URL", _feed.toString().toUtf8() + "?stale=1");
        NSISUpdater updater(Updater::updateUrl());
        qputenv("TLN_UPDATE_URL", "http://./");
        // Must be connected before the check, as a spy records only signals sent after its
        // creation.
        QSignalSpy announced(&updater, &PLUpdater::newUpdateAvailable);
        check(updater);
        QCOMPARE(updater.downloadState(), int(PLUpdater::Downloaded));
        QCOMPARE(announced.size(), 1);
        QCOMPARE(announced.first().at(1).toString(),
            QStringLiteral("Tolvane 9.0.0.0 available. Restart application to start the update."));

        const QString target = downloadFolder() + QStringLiteral("/setup-9.exe");
        // The full path is recorded, not just the file name. handleStartup() works from this key
        // at the next start.
        QCOMPARE(updaterKey(QStringLiteral("updateAvailable")).toString(), target);
        QCOMPARE(updaterKey(QStringLiteral("updateTargetVersion")).toString(), QStringLiteral("9.0.0.0"));
        QCOMPARE(updaterKey(QStringLiteral("updateTargetVersionString")).toString(), QStringLiteral("Tolvane 9.0.0.0"));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), Installer);
        // The folder must be open to its owner and closed to everyone else, mode 0700 in Unix
        // terms, because a file in it is executed later.
        const auto permissions = QFileInfo(downloadFolder()).permissions();
        QCOMPARE(permissions & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(permissions
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                    | QFile::ExeOther),
            QFile::Permissions());
        // Only the installer is left in the folder.
        QCOMPARE(QDir(downloadFolder()).entryList(QDir::Files), QStringList { QStringLiteral("setup-9.exe") });

        // The check carried the query of this installation, none of the address's own, and no login.
        const auto log = _server.requestLog();
        // The first request is the check and the later one fetches the installer, so the query is
        // looked for in the first and the missing login in all of them.
        QVERIFY(log.first().query.startsWith("version=3.16.5.0&platform=win32&"));
        QVERIFY(log.first().query.endsWith("&msi=true"));
        QVERIFY(!log.first().query.contains("stale"));
        for (const auto &request : log)
            QVERIFY(request.header("Authorization").isEmpty());

        // Recorded for this version: a later check takes it as it is.
        _server.clearRequestLog();
        // A second updater shares no memory with the first, so it can know of the download only
        // through the settings and the file. One request means the feed was asked and the
        // installer was not fetched again.
        NSISUpdater again(_feed);
        check(again);
        QCOMPARE(again.downloadState(), int(PLUpdater::Downloaded));
        QCOMPARE(_server.requestLog().size(), 1);
    }

    void unfitDownloadsRecordNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("served");
        QTest::addColumn<bool>("cut");
        QTest::newRow("cut short") << "setup-cut.exe"
                                   << "setup-cut.exe" << true;
        QTest::newRow("no length") << "setup-chunked.exe"
                                   << "setup-chunked.exe" << false;
        // The name is what stands in the address, the served value its decoded form. Joined to
        // conf/updates/ the decoded path ../../evil.exe would land beside the conf folder, one
        // level above it.
        QTest::newRow("walks out of the folder") << "..%2F..%2Fevil.exe"
                                                 << "../../evil.exe" << false;
        QTest::newRow("backslash") << "..%5Cevil.exe"
                                   << "..\\evil.exe" << false;
        // The transfer itself is complete and correct here; the ending alone makes it unfit.
        QTest::newRow("not an installer") << "setup.sh"
                                          << "setup.sh" << false;
    }

    void unfitDownloadsRecordNothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, served);
        QFETCH(bool, cut);
        // The last argument decides whether the reply states its length. Without it the updater
        // cannot tell a full file from a shortened one by size.
        _server.setInstaller(served, Installer, !served.contains(QLatin1String("chunked")));
        // 1000 of the 3000 bytes arrive before the connection drops.
        if (cut)
            _server.cutConnectionAfter("GET", QStringLiteral("/updates/setup-cut"), 1000);
        _server.setUpdateOffer(offer("9.0.0.0", installerUrl(name)));
        NSISUpdater updater(_feed);
        check(updater);
        QCOMPARE(updater.downloadState(), int(PLUpdater::DownloadFailed));
        QVERIFY(!updaterKey(QStringLiteral("updateAvailable")).isValid());
        // A partly written file must be gone too. A folder that was never created also lists as
        // empty.
        QVERIFY(QDir(downloadFolder()).entryList(QDir::Files).isEmpty());
        // The place the "walks out of the folder" row aims at: configPath() plus ../ is the same
        // directory as updates/ plus ../../.
        QVERIFY(!QFileInfo::exists(ConfigFile().configPath() + QStringLiteral("../evil.exe")));
    }

    // A file of the right name is not enough to skip the download: no settings key vouches for it,
    // so its 8 bytes must give way to the 3000 served ones.
    void foreignFileAtTheTargetIsFetchedAgain()
    {
        _server.setInstaller(QStringLiteral("setup-9.msi"), Installer);
        _server.setUpdateOffer(offer("9.0.0.0", installerUrl("setup-9.msi")));
        QDir().mkpath(downloadFolder());
        QFile foreign(downloadFolder() + QStringLiteral("/setup-9.msi"));
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.write("not ours");
        // Flushes the content before the updater looks at the folder, and lets the same object be
        // opened again for reading below.
        foreign.close();
        NSISUpdater updater(_feed);
        check(updater);
        QCOMPARE(updater.downloadState(), int(PLUpdater::Downloaded));
        QVERIFY(foreign.open(QIODevice::ReadOnly));
        QCOMPARE(foreign.readAll(), Installer);
    }

    void newerVersionWithoutInstallerIsForTheUser()
    {
        _server.setUpdateOffer(offer("9.0.0.0", QString()));
        NSISUpdater updater(_feed);
        check(updater);
        // With no download address the state ends here instead of in Downloading, and the status
        // text sends the user to the feed's web address.
        QCOMPARE(updater.downloadState(), int(PLUpdater::ManualDownloadOnly));
        QCOMPARE(updater.statusString(),
            QStringLiteral("New Tolvane 9.0.0.0 is available. Please open https://tolvane.example/news to download "
                           "the update."));
        QDialog *dialog = updater.manualDownloadDialog();
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("New Version Available"));
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("messageLabel"))
                    ->text()
                    .contains(QStringLiteral("<b>Tolvane 9.0.0.0</b> is available for download. The installed "
                                             "version is 3.16.5.0.")));
        dialog->findChild<QPushButton *>(QStringLiteral("skipButton"))->click();
        // The dialog may go only when the event loop runs, hence the wait instead of a direct
        // check.
        QTRY_VERIFY(!updater.manualDownloadDialog());
        // Background checks go on.
        _server.clearRequestLog();
        // Having skipped the dialog must not stop later checks: exactly one new request has to
        // reach the feed.
        updater.backgroundCheckForUpdate();
        QTRY_COMPARE(_server.requestLog().size(), 1);
    }

    // On a first start the account wizard opens over everything: the prompt waits for it.
    void startUpPromptWaitsForTheAccountWizard()
    {
        const QString path = placeInstaller(QStringLiteral("setup-wizard.exe"));
        QVERIFY(!path.isEmpty());
        setUpdaterKeys({ { "updateAvailable", path }, { "updateTargetVersion", "9.0.0.0" },
            { "updateTargetVersionString", "Tolvane 9.0.0.0" } });

        QObject receiver;
        PellionSetupWizard::runWizard(&receiver, SLOT(deleteLater()));
        // A QPointer turns null when the wizard is deleted, so the checks below cannot touch a
        // dead window. running() may be null when no wizard was started.
        QPointer<PellionWizard> wizard = PellionSetupWizard::running() ? PellionSetupWizard::running()->wizard() : nullptr;
        QVERIFY(wizard && wizard->isVisible());

        NSISUpdater updater(_feed);
        // False lets the application carry on starting. The prompt already exists at this point
        // but stays hidden while the wizard is open.
        QVERIFY(!updater.handleStartup());
        QPointer<QDialog> prompt = updater.installPrompt();
        QVERIFY(prompt);
        QVERIFY(!prompt->isVisible());
        // Closing the wizard is the only thing that happens between the hidden and the visible
        // prompt, so it must be what triggers the showing.
        wizard->close();
        QTRY_VERIFY(prompt && prompt->isVisible());
        prompt->close();
        QFile::remove(path);
    }

    void startAfterADownload_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("arguments");
        // The names in angle brackets are filled in by the test, since the paths are known only
        // once init() has made the folder.
        QTest::newRow("exe, installed") << "setup-9.exe"
                                        << "install" << QStringList { "<path>", "/S", "/launch" };
        // An msi needs msiexec, so PowerShell runs it with a log and then starts the application
        // again. Piping to Out-Null makes PowerShell wait for msiexec to end before it goes on.
        QTest::newRow("msi, installed") << "setup-9.msi"
                                        << "install"
                                        << QStringList { "powershell.exe", "-Command",
                                               "&{msiexec /i '<quoted>' /L*V '<conf>msi.log'| Out-Null ; &'<app>'}" };
        // Closing the prompt counts as agreeing: the same launch is expected as for the button.
        QTest::newRow("prompt closed") << "setup-9.exe"
                                       << "close" << QStringList { "<path>", "/S", "/launch" };
        QTest::newRow("other ending") << "setup-9.zip"
                                      << "install" << QStringList {};
        QTest::newRow("checks off") << "setup-9.exe"
                                    << "off" << QStringList {};
    }

    void startAfterADownload()
    {
        QFETCH(QString, file);
        QFETCH(QString, answer);
        QFETCH(QStringList, arguments);
        const QString path = placeInstaller(file);
        QVERIFY(!path.isEmpty());
        setUpdaterKeys({ { "updateAvailable", path }, { "updateTargetVersion", "9.0.0.0" },
            { "updateTargetVersionString", "Tolvane 9.0.0.0" } });
        // Has to be in the settings before handleStartup() reads them. With checks off no prompt
        // may appear, even though a finished download is recorded.
        if (answer == QLatin1String("off"))
            ConfigFile().setSkipUpdateCheck(true, QString());

        NSISUpdater updater(_feed);
        // The prompt does not block: handleStartup() returns while it is still open, which is why
        // the test can answer it afterwards.
        QVERIFY(!updater.handleStartup());
        auto prompt = qobject_cast<QMessageBox *>(updater.installPrompt());
        if (answer == QLatin1String("off")) {
            QVERIFY(!prompt);
            return;
        }
        QVERIFY(prompt && prompt->isVisible());
        QCOMPARE(prompt->windowTitle(), QStringLiteral("New Tolvane update ready"));
        if (answer == QLatin1String("close"))
            prompt->close();
        else
            prompt->button(QMessageBox::Ok)->click();

        if (arguments.isEmpty()) {
            // There is no event to wait for when nothing should happen, so a wrongly started
            // script gets some time to write its log.
            QTest::qWait(300);
            QVERIFY(launched().isEmpty());
            // Left for the next prompt.
            QVERIFY(QFileInfo::exists(path));
            QCOMPARE(updaterKey(QStringLiteral("updateAvailable")).toString(), path);
            // Still unset, as no installer was run. Were it set, the next start would treat this
            // as an attempted installation.
            QVERIFY(!updaterKey(QStringLiteral("autoUpdateAttempted")).toBool());
            return;
        }
        QString quoted = QDir::toNativeSeparators(path);
        // Inside a single-quoted PowerShell string a quote is written twice, so a folder named
        // "it's conf" appears as "it''s conf". The exe rows use the plain path, because it is
        // passed as an argument of its own and no shell parses it.
        quoted.replace(QLatin1String("'"), QLatin1String("''"));
        QString conf = ConfigFile().configPath();
        conf.replace(QLatin1String("'"), QLatin1String("''"));
        for (QString &argument : arguments) {
            argument.replace(QLatin1String("<path>"), path)
                .replace(QLatin1String("<quoted>"), quoted)
                .replace(QLatin1String("<conf>"), conf)
                .replace(QLatin1String("<app>"), QCoreApplication::applicationFilePath());
        }
        // Waits for the separate process to finish its log, then compares every argument in order.
        QTRY_COMPARE(launched(), arguments);
        // The mark that startAfterAnInstallation() sets by hand: it tells the next start to judge
        // the result instead of prompting again.
        QVERIFY(updaterKey(QStringLiteral("autoUpdateAttempted")).toBool());
    }

    void schedulerFollowsTheSettingsFile()
    {
        // Created before the interval is written, so the new value can take effect only if the
        // timer slot reads the settings file again.
        UpdaterScheduler scheduler;
        {
            // The inner block ends the object's life, which writes the value out before the slot
            // runs.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Tolvane/updateCheckInterval"), 600000);
        }
        // Counts below start from here; messages from earlier cases would add to them.
        Test::capturedMessages().clear();
        QMetaObject::invokeMethod(&scheduler, "slotTimerFired");
        QCOMPARE(Test::countMessages(QStringLiteral("Setting new update check interval  600000")), 1);
        QMetaObject::invokeMethod(&scheduler, "slotTimerFired");
        // Still 1 after the second call: an unchanged interval is not set again. The shorter text
        // would also match a message with another value.
        QCOMPARE(Test::countMessages(QStringLiteral("Setting new update check interval")), 1);

        ConfigFile().setSkipUpdateCheck(true, QString());
        QMetaObject::invokeMethod(&scheduler, "slotTimerFired");
        // One in total, so the two calls made before the setting was changed did not skip their
        // check.
        QCOMPARE(Test::countMessages(QStringLiteral("Skipping update check because of config file")), 1);
    }

    void startAfterAnInstallation_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("succeeded");
        QTest::newRow("now on the target version") << "3.16.5.0" << true;
        QTest::newRow("still older") << "9.0.0.0" << false;
    }

    void startAfterAnInstallation()
    {
        QFETCH(QString, target);
        QFETCH(bool, succeeded);
        const QString path = placeInstaller(QStringLiteral("setup.exe"));
        QVERIFY(!path.isEmpty());
        // autoUpdateAttempted is what separates this from startAfterADownload(): with it set,
        // handleStartup() compares versions instead of offering the installer.
        setUpdaterKeys({ { "updateAvailable", path }, { "updateTargetVersion", target },
            { "updateTargetVersionString", QString("Tolvane " + target) }, { "autoUpdateAttempted", true } });

        NSISUpdater updater(_feed);
        QVERIFY(!updater.handleStartup());
        // After success the installer and its record are both cleared away. After a failure both
        // stay, because the retry button needs them.
        QCOMPARE(QFileInfo::exists(path), !succeeded);
        QCOMPARE(updaterKey(QStringLiteral("updateAvailable")).isValid(), !succeeded);
        QCOMPARE(updater.updateFailedDialog() != nullptr, !succeeded);
        if (succeeded)
            return;
        QDialog *dialog = updater.updateFailedDialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Update Failed"));
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("messageLabel"))
                    ->text()
                    .contains(QStringLiteral("<b>Tolvane 9.0.0.0</b> has been downloaded.")));
        dialog->findChild<QPushButton *>(QStringLiteral("retryButton"))->click();
        // Retry launches the same file with the same arguments as the first attempt, without a new
        // download.
        QTRY_COMPARE(launched(), (QStringList { path, "/S", "/launch" }));
    }
};

// The class is declared in a source file, not in a header, so the moc output is included below,
// after the full class definition it depends on.
TLN_TEST_WIDGETS_MAIN(TestUpdater)
#include "tst_updater.moc"
