// An account, and its first folder, set up from the real program's command line against the test
// server: the exit code of each outcome, what lands in the configuration and the keychain, and a
// later start that syncs the folder.

#include "corvathtestserver.h"
#include "creds/abstractcredentials.h"
#include "rawkeychainentry.h"
#include "sysadmincapability.h"
#include "theme.h"
#include "tolvaneprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>

#include <csignal>
#include <linux/capability.h>
#include <sys/prctl.h>

using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("alice");
const QString AppPassword = QStringLiteral("app-pa55-for-alice");

bool waitForEnd(QProcess &process)
{
    for (int waited = 0; process.state() != QProcess::NotRunning && waited < 30000; waited += 10)
        QTest::qWait(10);
    return process.state() == QProcess::NotRunning;
}

QStringList setupOptions(const QUrl &server, const QString &password, const QString &localDir, const QString &remoteDir = {})
{
    QStringList options = { QStringLiteral("--userid"), User, QStringLiteral("--apppassword"), password,
        QStringLiteral("--serverurl"), server.toString() };
    if (!localDir.isEmpty())
        options << QStringLiteral("--localdirpath") << localDir;
    if (!remoteDir.isEmpty())
        options << QStringLiteral("--remotedirpath") << remoteDir;
    return options;
}

} // namespace

class TestAccountSetupCommandLine : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

    /// Runs one set-up in `instance` to its end; returns the exit code.
    static int runSetup(TolvaneInstance &instance, const QStringList &options)
    {
        instance.start(options);
        if (!waitForEnd(instance.process) || instance.process.exitStatus() != QProcess::NormalExit) {
            qWarning() << "the program did not end by itself:" << instance.process.errorString()
                       << instance.process.readAllStandardError().right(2000);
            return -1;
        }
        return instance.process.exitCode();
    }

    static QSettings settingsOf(const TolvaneInstance &instance)
    {
        return QSettings(instance.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
    }

    /// Starts the program as a user's own process is started: without CAP_SYS_ADMIN.
    static void runWithoutSysAdmin(TolvaneInstance &instance)
    {
        instance.process.setChildProcessModifier([] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(TLN::Theme::instance()->appName());
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, AppPassword, QStringLiteral("Alice A."));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("bob-app-pa55"), QStringLiteral("Bob B."));
        QVERIFY(_server.putFile(User, QStringLiteral("Docs/welcome.txt"), "hello from the server"));
    }

    void init() { useFreshRuntimeFolder(); }

    void accountAndFolderThenASecondStartSyncs()
    {
        TolvaneInstance setup;
        const QString local = TestEnvironment::makeTempDir(QStringLiteral("local")) + QStringLiteral("/Tolvane");
        QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, local, QStringLiteral("/Docs"))), 0);
        QVERIFY(setup.log().contains("setup from command line success."));
        QVERIFY2(!setup.log().contains(AppPassword.toUtf8()), "the app password reached the log");

        QSettings settings = settingsOf(setup);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), User);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/url")).toString(), _base.toString());
        const QString folderGroup = QStringLiteral("Accounts/0/Folders/0/");
        QCOMPARE(QDir::cleanPath(settings.value(folderGroup + QStringLiteral("localPath")).toString()), local);
        QCOMPARE(settings.value(folderGroup + QStringLiteral("targetPath")).toString(), QStringLiteral("/Docs"));
        QFile cfg(setup.confDir + QStringLiteral("/tolvane.cfg"));
        QVERIFY(cfg.open(QIODevice::ReadOnly));
        QVERIFY(!cfg.readAll().contains(AppPassword.toUtf8()));
        const auto stored = readRawKeychainEntry(
            TLN::AbstractCredentials::keychainKey(_base.toString(), User, QStringLiteral("0")));
        QCOMPARE(stored.error, QKeychain::NoError);
        QCOMPARE(stored.data, AppPassword.toUtf8());

        // The next start on that configuration syncs the folder by itself.
        TolvaneInstance &again = setup;
        again.start();
        const QString arrived = local + QStringLiteral("/welcome.txt");
        for (int waited = 0; !QFile::exists(arrived) && waited < 30000; waited += 50)
            QTest::qWait(50);
        QFile file(arrived);
        QVERIFY2(file.open(QIODevice::ReadOnly), again.log().right(3000).constData());
        QCOMPARE(file.readAll(), QByteArray("hello from the server"));
    }

    void outcomes_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("account only") << "no folder" << 0 << QByteArray("Set up a new account without a folder.");
        QTest::newRow("wrong app password") << "wrong password" << 1 << QByteArray("Could not fetch username.");
        QTest::newRow("same account again") << "existing account" << 1 << QByteArray("Account alice already exists!");
        QTest::newRow("folder with hidden files only") << "hidden only" << 1 << QByteArray("already exists and is non-empty!");
        QTest::newRow("folder inside a sync folder") << "nested" << 1 << QByteArray();
        QTest::newRow("server unknown") << "bad server" << 1 << QByteArray("Could not fetch username.");
    }

    void outcomes()
    {
        QFETCH(QString, situation);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, logged);
        TolvaneInstance setup;
        const QString locals = TestEnvironment::makeTempDir(QStringLiteral("locals"));
        QString local = locals + QStringLiteral("/Tolvane");
        QString password = AppPassword;
        QUrl server = _base;
        if (situation == QLatin1String("no folder")) {
            local.clear();
        } else if (situation == QLatin1String("wrong password")) {
            password = QStringLiteral("not-the-app-password");
        } else if (situation == QLatin1String("existing account")) {
            QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, {})), 0);
        } else if (situation == QLatin1String("hidden only")) {
            QVERIFY(QDir().mkpath(local));
            QFile hidden(local + QStringLiteral("/.keep"));
            QVERIFY(hidden.open(QIODevice::WriteOnly));
        } else if (situation == QLatin1String("nested")) {
            // Another account's folder holds the new one.
            TolvaneInstance &first = setup;
            QStringList bob = setupOptions(_base, QStringLiteral("bob-app-pa55"), local);
            bob[1] = QStringLiteral("bob");
            QCOMPARE(runSetup(first, bob), 0);
            local += QStringLiteral("/inside");
        } else if (situation == QLatin1String("bad server")) {
            server.setPath(QStringLiteral("/nothing-here"));
        }
        QCOMPARE(runSetup(setup, setupOptions(server, password, local)), exitCode);
        if (!logged.isEmpty())
            QVERIFY2(setup.log().contains(logged), setup.log().right(2000).constData());
        QVERIFY(!setup.log().contains(password.toUtf8()));
        if (exitCode != 0 && situation != QLatin1String("existing account") && situation != QLatin1String("nested")) {
            QVERIFY(!settingsOf(setup).contains(QStringLiteral("Accounts/0/url")));
        }
    }

    void virtualFilesModeFromTheCommandLine_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("withSysAdmin");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("mode");
        const QStringList enabled = { QStringLiteral("--isvfsenabled"), QStringLiteral("1") };
        QTest::newRow("enabled, filter can run") << enabled << true << 0 << "wincfapi";
        QTest::newRow("enabled, filter cannot run") << enabled << false << 0 << "suffix";
        QTest::newRow("suffix named where both work")
            << QStringList { QStringLiteral("--vfsmode"), QStringLiteral("suffix") } << true << 0 << "suffix";
        QTest::newRow("cloud files named where the filter cannot run")
            << QStringList { QStringLiteral("--vfsmode"), QStringLiteral("wincfapi") } << false << 1 << QString();
    }

    void virtualFilesModeFromTheCommandLine()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, withSysAdmin);
        QFETCH(int, exitCode);
        QFETCH(QString, mode);
        if (withSysAdmin && !threadHasEffectiveSysAdmin())
            QSKIP("this test runs without CAP_SYS_ADMIN");
        TolvaneInstance setup;
        if (!withSysAdmin)
            runWithoutSysAdmin(setup);
        const QString local = TestEnvironment::makeTempDir(QStringLiteral("local")) + QStringLiteral("/Tolvane");
        QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, local) + options), exitCode);
        QSettings settings = settingsOf(setup);
        if (exitCode != 0) {
            QVERIFY2(setup.log().contains("wincfapi") && setup.log().contains("cannot be used on this machine."),
                setup.log().right(2000).constData());
            QVERIFY(!settings.contains(QStringLiteral("Accounts/0/url")));
            return;
        }
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/FoldersWithPlaceholders/0/virtualFilesMode")).toString(), mode);
    }

    void openingAPlaceholderDownloadsAndOpensIt_data()
    {
        QTest::addColumn<bool>("serverKeepsTheFile");
        QTest::newRow("file on the server") << true;
        QTest::newRow("file gone from the server") << false;
    }

    void openingAPlaceholderDownloadsAndOpensIt()
    {
        QFETCH(bool, serverKeepsTheFile);
        QVERIFY(_server.putFile(User, QStringLiteral("Open/report.txt"), "the report's text"));
        // Another file stays: a run that removes every file waits for the user's answer.
        QVERIFY(_server.putFile(User, QStringLiteral("Open/other.txt"), "another file"));
        auto removeAgain = qScopeGuard([this] {
            _server.remove(User, QStringLiteral("Open/report.txt"));
            _server.remove(User, QStringLiteral("Open/other.txt"));
        });
        TolvaneInstance instance;
        const QString local = TestEnvironment::makeTempDir(QStringLiteral("local")) + QStringLiteral("/Tolvane");
        QCOMPARE(runSetup(instance,
                     setupOptions(_base, AppPassword, local, QStringLiteral("/Open"))
                         << QStringLiteral("--vfsmode") << QStringLiteral("suffix")),
            0);

        // The desktop's default application, as a script that notes what it was asked to open.
        const QString tools = TestEnvironment::makeTempDir(QStringLiteral("tools"));
        const QString opened = tools + QStringLiteral("/opened.txt");
        const QString viewer = tools + QStringLiteral("/viewer.sh");
        QVERIFY(writeFile(viewer, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.toUtf8() + "'\n"));
        QVERIFY(QFile::setPermissions(viewer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TLN_DEFAULT_APPLICATION"), viewer);
        instance.start({}, environment);
        const QString placeholder = local + QStringLiteral("/report.txt.tolvane");
        const QString real = local + QStringLiteral("/report.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(placeholder), 30000);
        QVERIFY(!QFile::exists(real));
        if (!serverKeepsTheFile)
            QVERIFY(_server.remove(User, QStringLiteral("Open/report.txt")));

        // What a file association runs: a second start, which hands the file to the running one.
        const RunResult forwarded = runTolvane({ placeholder });
        QCOMPARE(forwarded.exitCode, 0);
        if (serverKeepsTheFile) {
            QTRY_COMPARE_WITH_TIMEOUT(readFile(opened), real.toUtf8() + '\n', 30000);
            QCOMPARE(readFile(real), QByteArray("the report's text"));
            QVERIFY(!QFile::exists(placeholder));
            QVERIFY(instance.log().contains("Opening the downloaded file"));
        } else {
            QVERIFY(instance.waitForLog("Could not open " + real.toUtf8()));
            QVERIFY(!QFile::exists(opened));
            QVERIFY(!QFile::exists(real));
        }
        QCOMPARE(instance.process.state(), QProcess::Running);
    }

    void portTellsAccountsApart()
    {
        TolvaneInstance setup;
        QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, {})), 0);
        // The same user on the same host but another port is another account.
        CorvathTestServer other;
        QUrl otherBase = other.start();
        QVERIFY(otherBase.isValid());
        other.addUser(User, AppPassword, QStringLiteral("Alice A."));
        QCOMPARE(runSetup(setup, setupOptions(otherBase, AppPassword, {})), 0);
        QCOMPARE(settingsOf(setup).value(QStringLiteral("Accounts/1/url")).toString(), otherBase.toString());
    }
};

TLN_TEST_MAIN(TestAccountSetupCommandLine)
#include "tst_accountsetupcommandline.moc"
