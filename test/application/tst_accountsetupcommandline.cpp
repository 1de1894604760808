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
#include <QDirIterator>
#include <QHash>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>

using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("alice");
// An unusual text, so that finding it in a log or a settings file can only mean that the password
// itself got there.
const QString AppPassword = QStringLiteral("app-pa55-for-alice");

// Polls with qWait() instead of QProcess::waitForFinished(), which would block the event loop: the
// test server lives in this process and has to answer the program meanwhile. Gives up after about
// 30 seconds and then returns false with the process still running.
bool waitForEnd(QProcess &process)
{
    for (int waited = 0; process.state() != QProcess::NotRunning && waited < 30000; waited += 10)
        QTest::qWait(10);
    return process.state() == QProcess::NotRunning;
}

// The user's name stays at index 1, and cases that set up bob overwrite exactly that element. An
// empty local or remote folder leaves its option out entirely, which is how an account without a
// folder is asked for.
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

// A TolvaneInstance stands for one configuration folder, so running it again means the same user
// starting the program again: the second run sees the accounts of the first. The cases use this
// for duplicates, retries and the later start that syncs. Results are read from outside, through
// the exit code, the log, the terminal output, the settings file and the keychain.
class TestAccountSetupCommandLine : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

    /// Runs one set-up in `instance` to its end; returns the exit code.
    static int runSetup(TolvaneInstance &instance, const QStringList &options)
    {
        instance.start(options);
        // An exit code means something only after a normal exit. A hang or a crash becomes -1,
        // which differs from the 0 and 1 the cases expect.
        if (!waitForEnd(instance.process) || instance.process.exitStatus() != QProcess::NormalExit) {
            qWarning() << "the program did not end by itself:" << instance.process.errorString()
                       << instance.process.readAllStandardError().right(2000);
            return -1;
        }
        return instance.process.exitCode();
    }

    // QSettings cannot be copied; returning the temporary works because it is constructed directly
    // in the caller's variable. Each call makes a new object, so changes saved by the last run are
    // seen.
    static QSettings settingsOf(const TolvaneInstance &instance)
    {
        return QSettings(instance.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
    }

    /// Starts the program as a user's own process is started: without CAP_SYS_ADMIN.
    static void runWithoutSysAdmin(TolvaneInstance &instance)
    {
        // Runs in the child between fork and exec, so the test process keeps its own capabilities.
        // Dropping CAP_SYS_ADMIN from the bounding set keeps the exec from granting it again, even
        // to root. It has to be installed before start(). The death signal ends the program if the
        // test dies first.
        instance.process.setChildProcessModifier([] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The test reads keychain entries itself and has to use the program's name for that, or it
        // would look in the wrong place.
        QCoreApplication::setApplicationName(TLN::Theme::instance()->appName());
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, AppPassword, QStringLiteral("Alice A."));
        // The second account for the cases with nested folders and with two accounts on one
        // server.
        _server.addUser(QStringLiteral("bob"), QStringLiteral("bob-app-pa55"), QStringLiteral("Bob B."));
        QVERIFY(_server.putFile(User, QStringLiteral("Docs/welcome.txt"), "hello from the server"));
    }

    // Called before each data row too. The one-instance lock is found through these folders, so
    // without new ones a start could meet an instance from an earlier row.
    void init() { useFreshRuntimeFolder(); }

    void accountAndFolderThenASecondStartSyncs()
    {
        TolvaneInstance setup;
        // Only the parent exists at this point; the sync folder itself is left for the set-up to
        // create.
        const QString local = TestEnvironment::makeTempDir(QStringLiteral("local")) + QStringLiteral("/Tolvane");
        QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, local, QStringLiteral("/Docs"))), 0);
        QVERIFY(setup.log().contains("setup from command line success."));
        QVERIFY2(!setup.log().contains(AppPassword.toUtf8()), "the app password reached the log");

        QSettings settings = settingsOf(setup);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), User);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/url")).toString(), _base.toString());
        const QString folderGroup = QStringLiteral("Accounts/0/Folders/0/");
        // cleanPath() removes a trailing slash, so the comparison does not depend on how the
        // folder's path was saved.
        QCOMPARE(QDir::cleanPath(settings.value(folderGroup + QStringLiteral("localPath")).toString()), local);
        QCOMPARE(settings.value(folderGroup + QStringLiteral("targetPath")).toString(), QStringLiteral("/Docs"));
        QFile cfg(setup.confDir + QStringLiteral("/tolvane.cfg"));
        // The raw file is searched, not single settings, so the password is found under whatever
        // key it might have been written.
        QVERIFY(cfg.open(QIODevice::ReadOnly));
        QVERIFY(!cfg.readAll().contains(AppPassword.toUtf8()));
        // The first account of a configuration has the id 0, the same number as in the settings
        // group Accounts/0.
        const auto stored = readRawKeychainEntry(
            TLN::AbstractCredentials::keychainKey(_base.toString(), User, QStringLiteral("0")));
        QCOMPARE(stored.error, QKeychain::NoError);
        QCOMPARE(stored.data, AppPassword.toUtf8());

        // The next start on that configuration syncs the folder by itself.
        TolvaneInstance &again = setup;
        again.start();
        const QString arrived = local + QStringLiteral("/welcome.txt");
        // Waits up to 30 seconds for the file to arrive; if it does not, opening it below fails
        // and prints the end of the log.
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
        QTest::newRow("folder with hidden files only")
            << "hidden only" << 0 << QByteArray("setup from command line success.");
        // No log text is given here. The reason is looked for on the terminal instead, in a check
        // of its own in outcomes().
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
            // The first run has to succeed; the second one below, with the same configuration and
            // user, is the one under test.
            QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, {})), 0);
        } else if (situation == QLatin1String("hidden only")) {
            // The folder already exists and is not empty, but a hidden file alone must not make
            // the set-up refuse it.
            QVERIFY(QDir().mkpath(local));
            QFile hidden(local + QStringLiteral("/.keep"));
            QVERIFY(hidden.open(QIODevice::WriteOnly));
        } else if (situation == QLatin1String("nested")) {
            // Another account's folder holds the new one.
            TolvaneInstance &first = setup;
            // Bob's sync folder is `local` itself, and alice then asks for `local`/inside. The
            // check has to look at the folders of other accounts as well, since alice has none
            // yet.
            QStringList bob = setupOptions(_base, QStringLiteral("bob-app-pa55"), local);
            bob[1] = QStringLiteral("bob");
            QCOMPARE(runSetup(first, bob), 0);
            local += QStringLiteral("/inside");
        } else if (situation == QLatin1String("bad server")) {
            // The host still answers, only the path is wrong. The program reports the same text as
            // for a wrong password.
            server.setPath(QStringLiteral("/nothing-here"));
        }
        QCOMPARE(runSetup(setup, setupOptions(server, password, local)), exitCode);
        if (!logged.isEmpty())
            QVERIFY2(setup.log().contains(logged), setup.log().right(2000).constData());
        // Whoever ran it sees why it failed, on the terminal.
        const QByteArray said = setup.process.readAllStandardError();
        if (exitCode != 0 && !logged.isEmpty())
            QVERIFY2(said.contains(logged), said.constData());
        if (situation == QLatin1String("nested"))
            QVERIFY2(said.contains("Please choose a different location."), said.constData());
        // Covers the rejected password too: what the user typed must stay out of the log even when
        // the server refuses it.
        QVERIFY(!setup.log().contains(password.toUtf8()));
        // In the two excluded situations an earlier run set up an account on purpose, so
        // Accounts/0/url is there. In the other failures the configuration must not hold a
        // half-made account.
        if (exitCode != 0 && situation != QLatin1String("existing account") && situation != QLatin1String("nested")) {
            QVERIFY(!settingsOf(setup).contains(QStringLiteral("Accounts/0/url")));
        }
        if (situation == QLatin1String("wrong password") || situation == QLatin1String("bad server")) {
            // The folder is left as it was, so that the set-up put right goes through.
            QVERIFY(!QFileInfo::exists(local));
            // The same configuration and the same folder, now with the right data. Leftovers of
            // the failed run, such as a folder or an account entry, would make this one fail.
            QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, local)), 0);
        }
    }

    // The switch --isvfsenabled leaves the choice to the program, which falls back to "suffix"
    // when the filter cannot run. Naming a mode with --vfsmode is binding: "wincfapi" without the
    // capability ends with exit code 1 instead of falling back.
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
        // The child can only inherit a capability the test process has, so these rows are skipped
        // where it is absent. The rows without it run everywhere.
        if (withSysAdmin && !threadHasEffectiveSysAdmin())
            QSKIP("this test runs without CAP_SYS_ADMIN");
        TolvaneInstance setup;
        // Before runSetup(), because the modifier is applied when the process starts.
        if (!withSysAdmin)
            runWithoutSysAdmin(setup);
        const QString local = TestEnvironment::makeTempDir(QStringLiteral("local")) + QStringLiteral("/Tolvane");
        QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, local) + options), exitCode);
        QSettings settings = settingsOf(setup);
        if (exitCode != 0) {
            QVERIFY2(setup.log().contains("wincfapi") && setup.log().contains("cannot be used on this machine."),
                setup.log().right(2000).constData());
            // Asked for on the command line, refused there: the terminal says why.
            const QByteArray standardError = setup.process.readAllStandardError();
            QVERIFY2(standardError.contains("The virtual files mode \"wincfapi\" cannot be used on this machine. It "
                                            "needs the capability CAP_SYS_ADMIN."),
                standardError.constData());
            // Exactly once: the message must not be printed a second time, for instance by the log
            // being echoed on the terminal.
            QCOMPARE(standardError.count("cannot be used on this machine"), 1);
            QVERIFY(!settings.contains(QStringLiteral("Accounts/0/url")));
            return;
        }
        // Folders with virtual files are saved in a settings group of their own,
        // FoldersWithPlaceholders, and not under Folders. For a successful row this value tells
        // which mode was really chosen.
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/FoldersWithPlaceholders/0/virtualFilesMode")).toString(), mode);
    }

    // Both rows begin with the same placeholder. They part once it has arrived, when one of them
    // deletes the file on the server so that the download has to fail.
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
        // The server is shared, so its files have to go however the function ends; a failed check
        // returns early, and the guard still runs. In the second row report.txt is already gone by
        // then, and the result of removing it again is ignored.
        auto removeAgain = qScopeGuard([this] {
            _server.remove(User, QStringLiteral("Open/report.txt"));
            _server.remove(User, QStringLiteral("Open/other.txt"));
        });
        TolvaneInstance instance;
        const QString local = TestEnvironment::makeTempDir(QStringLiteral("local")) + QStringLiteral("/Tolvane");
        // The suffix mode needs no capability, so this case also runs where the filter cannot. Its
        // placeholders carry the extra ending .tolvane.
        QCOMPARE(runSetup(instance,
                     setupOptions(_base, AppPassword, local, QStringLiteral("/Open"))
                         << QStringLiteral("--vfsmode") << QStringLiteral("suffix")),
            0);

        // The desktop's default application, as a script that notes what it was asked to open.
        const QString tools = TestEnvironment::makeTempDir(QStringLiteral("tools"));
        const QString opened = tools + QStringLiteral("/opened.txt");
        const QString viewer = tools + QStringLiteral("/viewer.sh");
        // Appends its first argument and a line end to opened.txt. Since it appends, a file opened
        // twice would leave two lines.
        QVERIFY(writeFile(viewer, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.toUtf8() + "'\n"));
        QVERIFY(QFile::setPermissions(viewer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Goes into the environment of the long-running instance only. The second start below does
        // not get it, so a line in opened.txt also shows which of the two opened the file.
        environment.insert(QStringLiteral("TLN_DEFAULT_APPLICATION"), viewer);
        instance.start({}, environment);
        const QString placeholder = local + QStringLiteral("/report.txt.tolvane");
        const QString real = local + QStringLiteral("/report.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(placeholder), 30000);
        // Before anything is opened only the placeholder may be there; otherwise the download
        // below would prove nothing.
        QVERIFY(!QFile::exists(real));
        if (!serverKeepsTheFile)
            QVERIFY(_server.remove(User, QStringLiteral("Open/report.txt")));

        // What a file association runs: a second start, which hands the file to the running one.
        const RunResult forwarded = runTolvane({ placeholder });
        QCOMPARE(forwarded.exitCode, 0);
        if (serverKeepsTheFile) {
            // Compares the whole note with a single line, so the file must have been opened once,
            // under its real name and not as the placeholder.
            QTRY_COMPARE_WITH_TIMEOUT(readFile(opened), real.toUtf8() + '\n', 30000);
            QCOMPARE(readFile(real), QByteArray("the report's text"));
            QVERIFY(!QFile::exists(placeholder));
            QVERIFY(instance.log().contains("Opening the downloaded file"));
        } else {
            // The log line marks the end of the failed attempt. Only after it do the checks for
            // missing files mean anything.
            QVERIFY(instance.waitForLog("Could not open " + real.toUtf8()));
            QVERIFY(!QFile::exists(opened));
            QVERIFY(!QFile::exists(real));
        }
        // Neither the hand-over nor a failed download may end the program.
        QCOMPARE(instance.process.state(), QProcess::Running);
    }

    void secondAccountKeepsTheFirstSignedIn()
    {
        TolvaneInstance setup;
        QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, {})), 0);
        // Same server, other user. The user's name at index 1 is replaced, and the empty folder
        // means an account only.
        QStringList bob = setupOptions(_base, QStringLiteral("bob-app-pa55"), {});
        bob[1] = QStringLiteral("bob");
        QCOMPARE(runSetup(setup, bob), 0);

        // The second set-up saved every account while the first one's password was still in the
        // keychain only: it is there, unchanged.
        const auto first = readRawKeychainEntry(
            TLN::AbstractCredentials::keychainKey(_base.toString(), User, QStringLiteral("0")));
        QCOMPARE(first.error, QKeychain::NoError);
        QCOMPARE(first.data, AppPassword.toUtf8());
        // The second account of the configuration gets the id 1, so its entry cannot collide with
        // the first one's.
        const auto second = readRawKeychainEntry(
            TLN::AbstractCredentials::keychainKey(_base.toString(), QStringLiteral("bob"), QStringLiteral("1")));
        QCOMPARE(second.data, QByteArray("bob-app-pa55"));

        // And the next start signs both in.
        setup.start();
        QVERIFY(setup.waitUntilRunning());
        // Counts state changes written to the log. Two accounts that sign in once each give 2; an
        // account that dropped out and came back would push the count past it and fail the
        // comparison below.
        const auto connectedCount = [&setup] { return setup.log().count("-> \"Connected\""); };
        for (int waited = 0; connectedCount() < 2 && waited < 30000; waited += 50)
            QTest::qWait(50);
        QVERIFY2(connectedCount() == 2, setup.log().right(3000).constData());
        QVERIFY(!setup.log().contains("-> \"Asking Credentials\""));
    }

    // A mode of -1 marks rows in which no file is written. The password is accepted from a file
    // only if group and others cannot read it, so 0600 and 0400 pass while 0640 and 0644 are
    // refused. The line end is not part of the password: rows with and without it must store the
    // same text.
    void appPasswordOffTheCommandLine_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("error");
        const QByteArray line = AppPassword.toUtf8() + "\n";
        QTest::newRow("standard input") << "-" << line << -1 << 0 << QByteArray();
        QTest::newRow("owner-only file") << "file" << line << 0600 << 0 << QByteArray();
        QTest::newRow("file without a line end") << "file" << AppPassword.toUtf8() << 0400 << 0 << QByteArray();
        QTest::newRow("file the group can read") << "file" << line << 0640 << 1 << QByteArray("can be read by other users");
        QTest::newRow("file all can read") << "file" << line << 0644 << 1 << QByteArray("can be read by other users");
        QTest::newRow("missing file") << "missing" << QByteArray() << -1 << 1 << QByteArray("cannot be read");
        // Not null but empty: the channel is opened and closed at once, so the program reads an
        // immediate end of input instead of waiting.
        QTest::newRow("nothing on standard input") << "-" << QByteArray("") << -1 << 1
                                                   << QByteArray("No app password on standard input");
    }

    void appPasswordOffTheCommandLine()
    {
        QFETCH(QString, source);
        QFETCH(QByteArray, input);
        QFETCH(int, mode);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, error);
        TolvaneInstance setup;
        QString argument = source;
        if (source != QLatin1String("-")) {
            // For "missing" the path is only named and nothing is written, so the folder exists
            // but the file does not.
            argument = TestEnvironment::makeTempDir(QStringLiteral("secret")) + QStringLiteral("/app-password");
            if (source == QLatin1String("file")) {
                QVERIFY(writeFile(argument, input));
                // Set explicitly after writing, since the mode of a new file depends on the umask
                // while chmod() is not affected by it.
                QCOMPARE(::chmod(QFile::encodeName(argument).constData(), mode_t(mode)), 0);
            }
        }
        const QStringList options = { QStringLiteral("--userid"), User, QStringLiteral("--apppassword-file"), argument,
            QStringLiteral("--serverurl"), _base.toString() };
        // Started directly and not through runSetup(), because standard input has to be fed
        // between the start and the wait for the end.
        setup.start(options);
        if (source == QLatin1String("-")) {
            setup.process.write(input);
            // QProcess sends the buffered bytes first and then closes the channel, which gives the
            // program its end of input.
            setup.process.closeWriteChannel();
        }
        QVERIFY(waitForEnd(setup.process));
        const QByteArray standardError = setup.process.readAllStandardError();
        QCOMPARE(setup.process.exitCode(), exitCode);
        QVERIFY(!setup.process.arguments().join(QLatin1Char(' ')).contains(AppPassword));
        if (exitCode != 0) {
            QVERIFY2(standardError.contains(error), standardError.constData());
            // A refused password source must stop the set-up before an account is saved.
            QVERIFY(!settingsOf(setup).contains(QStringLiteral("Accounts/0/url")));
            return;
        }
        QVERIFY(setup.log().contains("setup from command line success."));
        const auto stored = readRawKeychainEntry(
            TLN::AbstractCredentials::keychainKey(_base.toString(), User, QStringLiteral("0")));
        QCOMPARE(stored.data, AppPassword.toUtf8());
    }

    // Each row names a key of the path table that the test function fills, together with the exact
    // permission bits expected there. Files are to be 0600 and folders 0700, since a folder needs
    // the execute bit to be entered.
    void createdFilesAreForTheOwnerOnly_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("mode");
        QTest::newRow("settings file") << "settings" << 0600;
        QTest::newRow("log file") << "log" << 0600;
        QTest::newRow("sync folder") << "sync folder" << 0700;
        QTest::newRow("journal") << "journal" << 0600;
        QTest::newRow("sync run log") << "sync run log" << 0600;
        QTest::newRow("sync run log folder") << "sync run log folder" << 0700;
        QTest::newRow("journal owner lock") << "journal owner lock" << 0600;
        QTest::newRow("own runtime folder") << "own runtime" << 0700;
        // The session's runtime folder is not the program's to change, open as it may be.
        QTest::newRow("session runtime folder") << "session runtime" << 01777;
    }

    void createdFilesAreForTheOwnerOnly()
    {
        QFETCH(QString, what);
        QFETCH(int, mode);
        // Static because the function is called once per row: the first row runs the program and
        // fills the table, the others only look up their path. The files are therefore all from
        // the same run.
        static QHash<QString, QString> paths;
        if (paths.isEmpty()) {
            // One set-up and one start under a mask that would leave everything readable.
            const QString runtime = useFreshRuntimeFolder();
            // 01777 is writable for everyone with the sticky bit, like /tmp. The last row checks
            // that the program left it exactly so.
            QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 01777), 0);
            // The program inherits this mask. With 0 nothing is taken away from the mode asked for
            // at creation, so a file left to the defaults would come out as 0666 and be caught.
            const mode_t oldMask = ::umask(0);
            // The data folder as an older version left it, open to everyone.
            const QString data
                = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tolvane");
            QVERIFY(QDir().mkpath(data));
            QCOMPARE(::chmod(QFile::encodeName(data).constData(), 0755), 0);
            TolvaneInstance setup;
            const QString local = TestEnvironment::makeTempDir(QStringLiteral("local")) + QStringLiteral("/Tolvane");
            // Kept in a variable and compared after the old mask is back: a failing QCOMPARE
            // returns from the function at once and would leave the mask at 0 for later cases.
            const int setupExit = runSetup(setup, setupOptions(_base, AppPassword, local));
            setup.start();
            // The account was set up without a remote folder, so the server's whole tree is synced
            // and the file arrives below Docs.
            const QString arrived = local + QStringLiteral("/Docs/welcome.txt");
            for (int waited = 0; !QFile::exists(arrived) && waited < 30000; waited += 50)
                QTest::qWait(50);
            setup.process.kill();
            setup.process.waitForFinished(5000);
            ::umask(oldMask);
            QCOMPARE(setupExit, 0);
            QVERIFY2(QFile::exists(arrived), setup.log().right(3000).constData());
            paths.insert(QStringLiteral("settings"), setup.confDir + QStringLiteral("/tolvane.cfg"));
            paths.insert(QStringLiteral("log"), setup.logFile);
            paths.insert(QStringLiteral("sync folder"), local);
            // The journal's name differs from folder to folder, so it is found by pattern. Its
            // leading dot makes it hidden, hence QDir::Hidden. The pattern ends in .db, so the
            // lock file beside it does not match and exactly one name is left.
            const QStringList journals = QDir(local).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden);
            QCOMPARE(journals.size(), 1);
            paths.insert(QStringLiteral("journal"), local + QLatin1Char('/') + journals.first());
            paths.insert(QStringLiteral("journal owner lock"),
                local + QLatin1Char('/') + journals.first() + QStringLiteral(".lock"));
            // The depth of the run log below the data folder is not assumed: the search goes
            // through all subfolders, and the log's own folder is then derived from the path
            // found.
            QDirIterator logs(qEnvironmentVariable("XDG_DATA_HOME"), { QStringLiteral("*_sync.log") },
                QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            QVERIFY(logs.hasNext());
            paths.insert(QStringLiteral("sync run log"), logs.next());
            paths.insert(
                QStringLiteral("sync run log folder"), QFileInfo(paths.value(QStringLiteral("sync run log"))).path());
            // Inside the session's folder the program keeps one of its own. That one must be
            // closed to others although its parent is open.
            paths.insert(QStringLiteral("own runtime"), runtime + QStringLiteral("/tolvane"));
            paths.insert(QStringLiteral("session runtime"), runtime);
        }
        struct stat info
        {
        };
        // Also fails if the path does not exist, as stat() then returns -1.
        QCOMPARE(::stat(QFile::encodeName(paths.value(what)).constData(), &info), 0);
        // The mask drops the file type and keeps the permission bits and the sticky bit: a plain
        // file's 0100600 becomes 0600, and a folder's 041777 becomes 01777.
        QCOMPARE(int(info.st_mode & 07777), mode);
    }

    void portDoesNotTellAccountsApart()
    {
        TolvaneInstance setup;
        QCOMPARE(runSetup(setup, setupOptions(_base, AppPassword, {})), 0);
        // The same user on the same host counts as the same account, whatever the port.
        CorvathTestServer other;
        // A second server on the same host gets a port of its own, so the two addresses differ in
        // nothing but the port.
        QUrl otherBase = other.start();
        QVERIFY(otherBase.isValid());
        // The login itself would succeed here, so the exit code 1 comes from the comparison with
        // the existing account and not from the server.
        other.addUser(User, AppPassword, QStringLiteral("Alice A."));
        QCOMPARE(runSetup(setup, setupOptions(otherBase, AppPassword, {})), 1);
        QVERIFY2(setup.log().contains("Account alice already exists!"), setup.log().right(2000).constData());
        // The refused account must not leave a second entry beside the first.
        QVERIFY(!settingsOf(setup).contains(QStringLiteral("Accounts/1/url")));
    }
};

TLN_TEST_MAIN(TestAccountSetupCommandLine)
#include "tst_accountsetupcommandline.moc"
