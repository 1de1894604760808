// The tray program's start as a whole: a first instance, later starts that hand it their command
// line, what they leave in the configuration, and its accounts against the test server.

#include "corvathtestserver.h"
#include "creds/abstractcredentials.h"
#include "rawkeychainentry.h"
#include "singleinstance/qtlocalpeer.h"
#include "singleinstance/qtsingleapplication.h"
#include "theme.h"
#include "tolvaneprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtEndian>
#include <QTest>

#include <csignal>
#include <cstring>
#include <memory>

using namespace TLN::Test;
using SharedTools::QtLocalPeer;
using SharedTools::QtSingleApplication;
using TLN::TestServer::CorvathTestServer;

namespace {

// Drives the tray program as a child process and judges it from outside: by exit codes, standard
// error, its log, the settings it saves, the instances list and the requests the test server saw.
// In most tests a TolvaneInstance plays the first instance and runTolvane() a later start; in
// others this test process listens as the first instance itself. The usual order is to write
// settings and keychain entry, start, wait for a log line, act, quit, and then read what was
// saved. The server is shared by all tests, so init() resets its maintenance mode before each one.
const QString appId = QStringLiteral("Tolvane");
const QString User = QStringLiteral("alice");
// Unusual enough that a hit in a log or settings file means the program wrote the password there.
const QString Password = QStringLiteral("pa55-alice-w0rd");

/// The settings file of a client with one web-flow account (id 0) of the user at `url`.
bool writeOneAccountConfig(const QString &confDir, const QUrl &url)
{
    QByteArray cfg = readFile(QStringLiteral(TLN_TEST_DATA_DIR "/oneaccount.cfg"));
    cfg.replace("@URL@", url.toString().toUtf8());
    // An empty template gives false before anything is written, so the caller's QVERIFY stops the
    // test instead of starting a client without an account.
    return !cfg.isEmpty() && writeFile(confDir + QStringLiteral("/tolvane.cfg"), cfg);
}

/// The account's password where the program reads it: its web-flow entry in the keychain.
bool storePassword(const QUrl &url, const QString &password)
{
    // URL, user and account id together form the key. The URL has to be the same one that went
    // into the settings file and the id the "0" of that account, otherwise the program looks under
    // another key and finds no password.
    return writeRawKeychainEntry(
        TLN::AbstractCredentials::keychainKey(url.toString(), User, QStringLiteral("0")), password.toUtf8());
}

/// Makes this test process look like a running instance: its peer listens and its id heads the
/// list, so that the messages of a later start arrive here, word for word.
std::unique_ptr<QtLocalPeer> pretendToBeFirstInstance()
{
    const qint64 pid = QCoreApplication::applicationPid();
    auto peer = std::make_unique<QtLocalPeer>(nullptr, QtSingleApplication::peerId(appId, pid));
    // A client here means that another peer already holds this id, and the messages would go
    // there.
    if (peer->isClient())
        return nullptr;
    // The list has a fixed size and holds one qint64 per instance, in native byte order; a zero
    // marks a free slot. The peer already listens when its id is written, so no start can read the
    // id and find nobody behind it.
    QByteArray list(QtSingleApplication::InstancesSize, '\0');
    std::memcpy(list.data(), &pid, sizeof(pid));
    if (!writeFile(QtSingleApplication::instancesFilePath(appId), list))
        return nullptr;
    // Messages arrive only as long as the caller keeps this pointer.
    return peer;
}

// Builds one message as it travels through the socket: a big-endian length of 4 bytes, then the
// payload. The length is a separate argument so that a test can announce a wrong one:
// framed("MSG_SHOW", 18) promises 18 bytes and carries 8.
QByteArray framed(const QByteArray &payload, qint32 announcedLength)
{
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<qint32>(announcedLength, frame.data());
    return frame + payload;
}

/// The test's event loop may already have seen the end, which waitForFinished does not count.
bool waitForEnd(QProcess &process)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(10000);
}

} // namespace

// Qt Test calls the slots in the order of their declaration. A slot ending in _data supplies the
// rows for the slot of the same name without that ending, and init() runs before each row, not
// just once per test.
class TestTolvaneProcess : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Set once in initTestCase(). Settings files, keychain keys and links are all built from it,
    // so they agree on host and port.
    QUrl _base;

    /// Ends `instance` with "--quit" from a second start, as a user would.
    static bool quitFromASecondStart(TolvaneInstance &instance)
    {
        // The exit code of the second start only tells that the request was taken, so the end of
        // the first is waited for separately. The exit status comes before the exit code because
        // the code means nothing after a crash.
        return runTolvane({ QStringLiteral("--quit") }).exitCode == 0 && waitForEnd(instance.process)
            && instance.process.exitStatus() == QProcess::NormalExit && instance.process.exitCode() == 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Keychain entries are named after the application, as in the program.
        QCoreApplication::setApplicationName(TLN::Theme::instance()->appName());
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
    }

    void init()
    {
        useFreshRuntimeFolder();
        // Done here and not at the end of the maintenance row, because a failed check returns from
        // a test at once and would leave the mode on for the tests that follow.
        _server.setMaintenanceMode(false);
    }

    // Each row after the first changes one thing: the server's mode, its address or the stored
    // password. The state is the name the log must show as the one entered.
    void restoredAccountMeetsTheServer_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("state");
        QTest::newRow("server up") << QString() << Password << QByteArray("Connected");
        QTest::newRow("maintenance") << QStringLiteral("maintenance") << Password << QByteArray("Maintenance mode");
        QTest::newRow("server down") << QStringLiteral("down") << Password << QByteArray("Network error");
        // A refused password is asked for again; it is not thrown away.
        QTest::newRow("wrong password") << QString() << QStringLiteral("wrong") << QByteArray("Asking Credentials");
    }

    void restoredAccountMeetsTheServer()
    {
        QFETCH(QString, setup);
        QFETCH(QString, password);
        QFETCH(QByteArray, state);
        _server.setMaintenanceMode(setup == QLatin1String("maintenance"));
        // Normally nothing listens on port 1 of the loopback address, so the connection is refused
        // at once and the row needs no timeout. The same URL goes into the settings and the
        // keychain key, so the account still finds its password.
        const QUrl url = setup == QLatin1String("down") ? QUrl(QStringLiteral("http://127.0.0.1:1")) : _base;
        TolvaneInstance first;
        QVERIFY(writeOneAccountConfig(first.confDir, url));
        QVERIFY(storePassword(url, password));

        first.start();
        // The arrow ties the match to the state being entered; a line that tells of leaving
        // "Connected" does not count. The closing quote rules out a longer state name with the
        // same beginning.
        QVERIFY2(first.waitForLogLine("AccountState state change: ", "-> \"" + state + "\""),
            first.log().right(3000).constData());

        // On its way out the first saves its accounts: whatever the state, the account stays.
        QVERIFY(quitFromASecondStart(first));
        const QString cfg = first.confDir + QStringLiteral("/tolvane.cfg");
        QSettings saved(cfg, QSettings::IniFormat);
        // These are the account's values from before the start. An account dropped because of a
        // failed connection would read back as 0 and empty strings.
        QCOMPARE(saved.value(QStringLiteral("Accounts/version")).toInt(), 13);
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/version")).toInt(), 13);
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/url")).toString(), url.toString());
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/webflow_user")).toString(), User);
        QCOMPARE(saved.value(QStringLiteral("Accounts/0/authType")).toString(), QStringLiteral("webflow"));
        QVERIFY(!readFile(cfg).contains(password.toUtf8()));
        QVERIFY(!first.log().contains(Password.toUtf8()));
    }

    // Gives the older client ids 4 and 7 and expects them back as 0 and 1: the import numbers the
    // accounts afresh from zero and keeps their order.
    void forcedLegacyImportTakesAccountsAndOptions()
    {
        // An older client's settings beside the configuration folder, with ids of its own.
        const QString root = TestEnvironment::makeTempDir(QStringLiteral("legacy"));
        TolvaneInstance first;
        // The configuration folder has to be a sibling of the older client's folder, so the one
        // the instance came with is replaced before the start.
        first.confDir = root + QStringLiteral("/conf");
        QVERIFY(QDir().mkpath(first.confDir));
        const QString legacyFile = root + QStringLiteral("/Pellion/pellion.cfg");
        const QByteArray legacy = "[General]\nisVfsEnabled=true\nshowChatNotifications=true\n"
                                  "[BWLimit]\nuseUploadLimit=1\nuploadLimit=120\n"
                                  "[Accounts]\nversion=13\n"
                                  "4\\version=13\n4\\url=http://127.0.0.1:1\n4\\authType=webflow\n"
                                  "4\\webflow_user=erin\n4\\dav_user=erin\n"
                                  "7\\version=13\n7\\url=http://127.0.0.1:2\n7\\authType=webflow\n"
                                  "7\\webflow_user=frank\n7\\dav_user=frank\n";
        QVERIFY(writeFile(legacyFile, legacy));

        first.start({ QStringLiteral("--forcelegacyconfigimport") });
        QVERIFY2(first.waitForLog("2 account(s) were migrated"), first.log().right(3000).constData());
        // Ends right after the file name, without the closing quote, so whatever the log adds to
        // the path does not matter. Both spaces before the opening quote belong to the log line.
        const QByteArray found = "Migrate: checking old config  \"" + legacyFile.toUtf8();
        QVERIFY(first.log().contains(found));
        QVERIFY(quitFromASecondStart(first));

        QSettings saved(first.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        saved.beginGroup(QStringLiteral("Accounts"));
        // Compares the full list of groups, so a leftover 4 or 7 fails as much as a missing
        // account does.
        QCOMPARE(saved.childGroups(), QStringList({ QStringLiteral("0"), QStringLiteral("1") }));
        QCOMPARE(saved.value(QStringLiteral("version")).toInt(), 13);
        QCOMPARE(saved.value(QStringLiteral("0/url")).toString(), QStringLiteral("http://127.0.0.1:1"));
        QCOMPARE(saved.value(QStringLiteral("0/webflow_user")).toString(), QStringLiteral("erin"));
        QCOMPARE(saved.value(QStringLiteral("1/url")).toString(), QStringLiteral("http://127.0.0.1:2"));
        QCOMPARE(saved.value(QStringLiteral("1/webflow_user")).toString(), QStringLiteral("frank"));
        // The keys below lie outside this group; without the endGroup() the next line would ask
        // for Accounts/isVfsEnabled. QSettings reads the entries of [General] as keys without a
        // group, which is why they need no prefix.
        saved.endGroup();
        QVERIFY(saved.value(QStringLiteral("isVfsEnabled")).toBool());
        QVERIFY(saved.value(QStringLiteral("showChatNotifications")).toBool());
        QCOMPARE(saved.value(QStringLiteral("BWLimit/uploadLimit")).toInt(), 120);
        // The older client's file is only read.
        QCOMPARE(readFile(legacyFile), legacy);
    }

    // A start without arguments sends a message of its own kind. With arguments, the program's
    // path and then each argument follow the prefix, joined by bars in the order given.
    void forwardsItsCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no arguments") << QStringList() << QStringLiteral("MSG_SHOWMAINDIALOG");
        QTest::newRow("log window") << QStringList { QStringLiteral(
            "--logwindow") } << QStringLiteral("MSG_PARSEOPTIONS:") + tolvaneProgram() + QStringLiteral("|--logwindow");
        QTest::newRow("several") << QStringList { QStringLiteral("--logdebug"), QStringLiteral("--quit") }
                                 << QStringLiteral("MSG_PARSEOPTIONS:") + tolvaneProgram()
                + QStringLiteral("|--logdebug|--quit");
    }

    void forwardsItsCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        auto peer = pretendToBeFirstInstance();
        QVERIFY(peer);
        // The spy has to be connected before the run, since it records nothing that was emitted
        // earlier.
        QSignalSpy received(peer.get(), &QtLocalPeer::messageReceived);

        const RunResult result = runTolvane(arguments);
        QCOMPARE(result.exitCode, 0);
        // Counted without a further wait: the later start ends with 0 once its message has been
        // answered, and the peer that answers lives in this process. A count of 2 would mean that
        // one start was announced twice.
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toString(), message);
    }

    void badOptionForwardsNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("firstLine");
        QTest::newRow("unknown") << QStringList { QStringLiteral("--bogus") }
                                 << QByteArray("Unrecognized option '--bogus'");
        // The argument after --logfile begins with two dashes, so it is taken as the next option
        // and the value counts as missing. Compare logFileNamedLikeAnOption(), where a single dash
        // makes a valid value.
        QTest::newRow("missing value") << QStringList { QStringLiteral("--logfile"), QStringLiteral("--logdebug") }
                                       << QByteArray("Log file not specified");
    }

    void badOptionForwardsNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, firstLine);
        // A listening first instance is what gives the zero below its meaning: the message had
        // somewhere to go and was still not sent.
        auto peer = pretendToBeFirstInstance();
        QVERIFY(peer);
        QSignalSpy received(peer.get(), &QtLocalPeer::messageReceived);

        const RunResult result = runTolvane(arguments);
        QCOMPARE(result.exitCode, 1);
        // Compared as a whole, so any other line on standard error, such as a library's warning,
        // fails the test too.
        QCOMPARE(result.standardError, firstLine + "\nTry 'tolvane --help' for more information\n");
        QCOMPARE(received.count(), 0);
    }

    // The two rows mirror each other: the line that one expects is the line the other must not
    // find.
    void showMainDialogOnlyAfterTheDoubleStartTime_data()
    {
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QByteArray>("unexpected");
        QTest::newRow("just started") << 0 << QByteArray("Ignoring MSG_SHOWMAINDIALOG")
                                      << QByteArray("Opening the account wizard");
        QTest::newRow("ten seconds") << 10000 << QByteArray("Opening the account wizard")
                                     << QByteArray("Ignoring MSG_SHOWMAINDIALOG");
    }

    void showMainDialogOnlyAfterTheDoubleStartTime()
    {
        QFETCH(int, waitMs);
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, unexpected);
        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());
        // The instance's clock started before it wrote its start-up's last line, so it is at least
        // this old when the second start reaches it.
        if (waitMs > 0)
            QTest::qWait(waitMs);

        QCOMPARE(runTolvane({}).exitCode, 0);
        // The order matters: once the expected line is there, the message has been dealt with, and
        // only then does the absence of the other line say anything.
        QVERIFY2(first.waitForLog(expected), first.log().right(2000).constData());
        QVERIFY(!first.log().contains(unexpected));
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    void logFileNamedLikeAnOption()
    {
        // A value that begins with a single dash is a value, not the next option.
        TolvaneInstance first;
        const QString folder = QFileInfo(first.logFile).absolutePath();
        // Two sides must agree on one file. The program resolves the relative "-dash.log" against
        // its working directory, while the test looks for the log at first.logFile. If the value
        // were refused, no log would appear there and the wait would fail.
        first.logFile = folder + QStringLiteral("/-dash.log");
        first.process.setWorkingDirectory(folder);
        first.start({ QStringLiteral("--logfile"), QStringLiteral("-dash.log") });
        QVERIFY2(first.waitUntilRunning(), first.log().right(2000).constData());
        QVERIFY(quitFromASecondStart(first));
    }

    // Makes the checks of quitFromASecondStart() one at a time, so a failure shows which of them
    // broke, and adds a look at the log to tell an orderly shut-down from a bare exit.
    void quitEndsTheFirstInstance()
    {
        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());

        QCOMPARE(runTolvane({ QStringLiteral("--quit") }).exitCode, 0);
        QVERIFY(waitForEnd(first.process));
        QCOMPARE(first.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.process.exitCode(), 0);
        // It went through its shut-down: the folders were unloaded and the windows closed.
        QVERIFY(first.log().contains("Closing the windows before quitting"));
    }

    void badOptionFromAnotherStartKeepsTheFirstRunning()
    {
        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());
        // Handed over as a --confdir further down; it must still have no settings file at the end.
        const QString otherConf = TestEnvironment::makeTempDir(QStringLiteral("other-conf"));

        // Checked here, the option error ends the second start itself; sent through the socket, as
        // another program could, it must not end the first.
        QLocalSocket socket;
        const qint64 pid = first.process.processId();
        // The temporary peer is made only to ask for the path of the socket on which the first
        // instance listens.
        socket.connectToServer(QtLocalPeer(nullptr, QtSingleApplication::peerId(appId, pid)).socketPath());
        QVERIFY(socket.waitForConnected(5000));
        // The good option stands before the bad one on purpose: if the options were carried out
        // while being read, the first would quit before it came to --bogus.
        const QByteArray message = "MSG_PARSEOPTIONS:/bin/tolvane|--quit|--bogus";
        socket.write(framed(message, qint32(message.size())));
        // Waits for all three bytes, as a socket may deliver them in pieces. The answer confirms
        // that the message arrived, not that its options were accepted: here they are refused and
        // "ack" still comes.
        QTRY_COMPARE(socket.bytesAvailable(), 3);
        QCOMPARE(socket.readAll(), QByteArray("ack"));
        QVERIFY(first.waitForLog("Ignoring the options of another instance: \"Unrecognized option '--bogus'\""));

        // Nothing is wrong with this command line, so it is forwarded and the start ends with 0;
        // it is the running instance that declines to change its folder.
        QCOMPARE(runTolvane({ QStringLiteral("--confdir"), otherConf }).exitCode, 0);
        QVERIFY(first.waitForLog("Ignoring --confdir from another instance"));
        QCOMPARE(first.process.state(), QProcess::Running);
        QVERIFY(!QFile::exists(otherConf + QStringLiteral("/tolvane.cfg")));
    }

    // Covers all four combinations, because each start works out on its own where to look for the
    // other, and both must come to the same place with or without the variable.
    void secondStartFindsTheFirstWhateverItsSession_data()
    {
        QTest::addColumn<bool>("firstHasRuntimeDir");
        QTest::addColumn<bool>("secondHasRuntimeDir");
        QTest::newRow("both in the session") << true << true;
        QTest::newRow("second without XDG_RUNTIME_DIR") << true << false;
        QTest::newRow("first without XDG_RUNTIME_DIR") << false << true;
        QTest::newRow("neither") << false << false;
    }

    void secondStartFindsTheFirstWhateverItsSession()
    {
        QFETCH(bool, firstHasRuntimeDir);
        QFETCH(bool, secondHasRuntimeDir);
        // Starts from a copy of this process's environment, so the two starts differ in this one
        // variable and in nothing else.
        const auto environment = [](bool withRuntimeDir) {
            auto environment = QProcessEnvironment::systemEnvironment();
            if (!withRuntimeDir)
                environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            return environment;
        };
        TolvaneInstance first;
        first.start({}, environment(firstHasRuntimeDir));
        QVERIFY2(first.waitUntilRunning(), first.log().right(2000).constData());

        // A second instance would wait on the first one's journals: the start reaches the first
        // and ends instead.
        const RunResult second = runTolvane({}, 20000, environment(secondHasRuntimeDir));
        QCOMPARE(second.exitCode, 0);
        // Being ignored is the proof of arrival: the second start follows the first so closely
        // that it falls within the double-start time.
        QVERIFY(first.waitForLog("Ignoring MSG_SHOWMAINDIALOG"));
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    void startWithoutAnInstanceLockSaysSoAndEnds()
    {
        // Neither the cache folder nor the temporary folder can hold a private folder.
        const QString blocked = TestEnvironment::makeTempDir(QStringLiteral("blocked"));
        // A plain file where a folder is expected makes creating anything below it fail for every
        // user, including root, whom missing permissions would not stop.
        QVERIFY(writeFile(blocked + QStringLiteral("/cache"), "a file, not a folder"));
        QVERIFY(writeFile(blocked + QStringLiteral("/tmp"), "a file, not a folder"));
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), blocked + QStringLiteral("/cache"));
        environment.insert(QStringLiteral("TMPDIR"), blocked + QStringLiteral("/tmp"));
        TolvaneInstance start;
        start.start({}, environment);
        // The start has to end on its own. If it ran on in spite of the missing lock, this wait
        // would give up after 10 seconds and fail.
        QVERIFY(waitForEnd(start.process));
        QCOMPARE(start.process.exitCode(), 1);
        QVERIFY2(start.process.readAllStandardError().contains("Cannot tell whether Tolvane already runs"),
            start.log().right(2000).constData());
    }

    // An empty standardError column stands for a set-up that succeeds. The inTheRunningOne column
    // tells whether the account must turn up in the first instance's settings, which is not the
    // case when the set-up is refused or fails.
    void accountSetUpBesideARunningInstance_data()
    {
        QTest::addColumn<QString>("confDir");
        QTest::addColumn<QString>("localFolder");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("inTheRunningOne");
        QTest::addColumn<QByteArray>("standardError");
        QTest::newRow("no configuration folder given") << QString() << QString() << 0 << true << QByteArray();
        QTest::newRow("the running one's folder") << QStringLiteral("same") << QString() << 0 << true << QByteArray();
        QTest::newRow("another folder") << QStringLiteral("other") << QString() << 1 << false
                                        << QByteArray("already runs with another configuration folder");
        // Carried out by the running instance, and failed there: this start tells why.
        QTest::newRow("a local folder that is not empty")
            << QString() << QStringLiteral("full") << 1 << false << QByteArray("already exists and is non-empty!");
    }

    void accountSetUpBesideARunningInstance()
    {
        QFETCH(QString, confDir);
        QFETCH(QString, localFolder);
        QFETCH(int, exitCode);
        QFETCH(bool, inTheRunningOne);
        QFETCH(QByteArray, standardError);
        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());

        QStringList setup = { QStringLiteral("--serverurl"), _base.toString(), QStringLiteral("--userid"), User,
            QStringLiteral("--apppassword"), Password };
        // Created in every row but passed on in only one, so the check near the end holds for all
        // rows: no settings file may appear in this folder.
        const QString otherConf = TestEnvironment::makeTempDir(QStringLiteral("other-conf"));
        if (confDir == QLatin1String("same"))
            setup << QStringLiteral("--confdir") << first.confDir;
        else if (confDir == QLatin1String("other"))
            setup << QStringLiteral("--confdir") << otherConf;
        if (localFolder == QLatin1String("full")) {
            const QString full = TestEnvironment::makeTempDir(QStringLiteral("full-folder"));
            // One file is enough to make the folder non-empty.
            QVERIFY(writeFile(full + QStringLiteral("/kept.txt"), "mine"));
            setup << QStringLiteral("--localdirpath") << full;
        }
        const RunResult result = runTolvane(setup);
        QCOMPARE(result.exitCode, exitCode);
        // The outcome came back from the running instance: no pointer to its log.
        if (standardError.isEmpty())
            QVERIFY2(!result.standardError.contains("its log tells"), result.standardError.constData());
        else
            QVERIFY2(result.standardError.contains(standardError), result.standardError.constData());
        // The "full" row takes neither branch: its confDir is empty and its inTheRunningOne is
        // false, and its reason was already looked for on standard error.
        if (confDir == QLatin1String("other"))
            QVERIFY(first.waitForLog("Refusing an account set-up for the configuration folder"));
        else if (inTheRunningOne)
            QVERIFY2(first.waitForLog("setup from command line success."), first.log().right(3000).constData());
        // Read while the first instance still runs, so the wait for the success line has to come
        // first. Where no account was made, the missing key reads as an empty string and equals
        // QString().
        QSettings settings(first.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), inTheRunningOne ? User : QString());
        QVERIFY(!QFile::exists(otherConf + QStringLiteral("/tolvane.cfg")));
        // The running program goes on, whatever became of the set-up.
        QTest::qWait(500);
        // The state is current because qWait() ran the event loop, through which QProcess learns
        // that its child has ended.
        QCOMPARE(first.process.state(), QProcess::Running);
        QVERIFY(!first.log().contains(Password.toUtf8()));
        QVERIFY(quitFromASecondStart(first));
    }

    void syncRunLogsStayWhereTheyAreWritten()
    {
        // A user's usual set-up: the settings in the configuration folder, the folders' sync run
        // logs in the application-data folder, where a running instance writes them.
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/Tolvane");
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/Tolvane");
        QVERIFY(writeFile(config + QStringLiteral("/tolvane.cfg"), "[General]\n"));
        QVERIFY(writeFile(data + QStringLiteral("/Docs_sync.log"), "the live sync run log\n"));

        // No instance is running and no configuration folder is named, so this start works with
        // the two standard folders prepared above and then ends itself.
        const RunResult start = runTolvane({ QStringLiteral("--quit") });
        // The results are collected first, then the folders are removed, and only then are the
        // results compared. A failing check returns at once, and with the checks first the folders
        // would remain for later tests.
        const bool movedAway = QFile::exists(config + QStringLiteral("/Docs_sync.log"));
        const QByteArray left = readFile(data + QStringLiteral("/Docs_sync.log"));
        QDir(config).removeRecursively();
        QDir(data).removeRecursively();
        QCOMPARE(start.exitCode, 0);
        QVERIFY(!movedAway);
        QCOMPARE(left, QByteArray("the live sync run log\n"));
    }

    void stoppedFirstInstanceTimesOut()
    {
        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());
        ::kill(pid_t(first.process.processId()), SIGSTOP);
        // The stopped process keeps its socket open, so the start can find it but gets no answer
        // and must give up by itself. SIGCONT follows before the check, because a failing check
        // would leave the process stopped.
        const RunResult result = runTolvane({});
        ::kill(pid_t(first.process.processId()), SIGCONT);
        QCOMPARE(result.exitCode, 255);
    }

    void killedFirstInstanceLeavesTheWayFree()
    {
        {
            // The inner block ends the life of this object before the next instance is made.
            TolvaneInstance first;
            first.start();
            QVERIFY(first.waitUntilRunning());
            // On Unix this is SIGKILL: the process gets no chance to clean up, so whatever it left
            // in the instances list and on the socket path is what the next start has to cope
            // with.
            first.process.kill();
            QVERIFY(first.process.waitForFinished(5000));
        }
        TolvaneInstance next(QStringLiteral("next"));
        next.start();
        QVERIFY2(next.waitUntilRunning(), next.log().right(2000).constData());
        // It is the first now: a later start reaches it.
        QCOMPARE(runTolvane({}).exitCode, 0);
        QVERIFY(next.waitForLog("Ignoring MSG_SHOWMAINDIALOG"));
        const auto listed = QtSingleApplication::readInstances(QtSingleApplication::instancesFilePath(appId));
        // Exactly one entry: the killed instance's id has gone and the new one has taken its
        // place.
        QCOMPARE(listed, QList<qint64> { next.process.processId() });
    }

    // Each row is a way to send less than a full message or to announce an impossible one.
    // "Silent" connects and sends nothing at all.
    void silentOrLyingClientsDoNotHoldUpTheFirst_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("silent") << QByteArray();
        // The size is given because the data begins with a zero byte; read as a C string it would
        // be empty.
        QTest::newRow("half a length") << QByteArray("\0\0", 2);
        QTest::newRow("negative length") << framed({}, -5);
        // Read as an unsigned number these bytes are 2147483648, which is 2 GiB; read as a signed
        // one they are -2147483648. The length must be refused either way.
        QTest::newRow("2 GiB") << QByteArray("\x80\0\0\0", 4);
        // Announces 1048577 bytes, one more than 1 MiB, and sends three.
        QTest::newRow("above 1 MiB") << framed("MSG", 1024 * 1024 + 1);
        // MSG_SHOWMAINDIALOG has 18 characters and only the first 8 are sent, so a first instance
        // that waited for the rest would wait for good.
        QTest::newRow("message cut short") << framed("MSG_SHOW", 18);
    }

    void silentOrLyingClientsDoNotHoldUpTheFirst()
    {
        QFETCH(QByteArray, bytes);
        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());

        QLocalSocket client;
        client.connectToServer(
            QtLocalPeer(nullptr, QtSingleApplication::peerId(appId, first.process.processId())).socketPath());
        QVERIFY(client.waitForConnected(5000));
        client.write(bytes);
        // Pushes the bytes out before the later start runs, so that the first instance already has
        // this client on its hands when the real one comes.
        client.flush();

        // The bad client is still connected at this point. If clients were served strictly one
        // after the other, this start would time out as in stoppedFirstInstanceTimesOut().
        QCOMPARE(runTolvane({}).exitCode, 0);
        QVERIFY(first.waitForLog("Ignoring MSG_SHOWMAINDIALOG"));
        // No "ack" went back for an incomplete or refused message.
        QCOMPARE(client.readAll(), QByteArray());
    }

    void fullInstanceListIsNeverOverrun()
    {
        // 127 live instances, all of them this test: the list is full.
        std::vector<std::unique_ptr<QtLocalPeer>> peers;
        QByteArray list(QtSingleApplication::InstancesSize, '\0');
        for (int i = 0; i < QtSingleApplication::MaxInstances; ++i) {
            // The ids run from 4000000 to 4000126. They count as live because a peer listens for
            // each of them, not because such processes exist; deadInstancesAreDroppedFromTheList()
            // shows what happens to ids without a peer.
            const qint64 fakePid = 4000000 + i;
            peers.push_back(std::make_unique<QtLocalPeer>(nullptr, QtSingleApplication::peerId(appId, fakePid)));
            QVERIFY(!peers.back()->isClient());
            // Slot i begins at byte 8 * i, so the third id, for i = 2, lies at bytes 16 to 23.
            std::memcpy(list.data() + i * sizeof(qint64), &fakePid, sizeof(qint64));
        }
        const QString path = QtSingleApplication::instancesFilePath(appId);
        QVERIFY(writeFile(path, list));
        // Watches the head of the list, as that is the instance to which a later start sends its
        // message.
        QSignalSpy received(peers.front().get(), &QtLocalPeer::messageReceived);

        TolvaneInstance start;
        start.start();
        QVERIFY(start.process.waitForStarted());
        // This macro runs the event loop while it waits, and the peers in this process need it to
        // answer the start.
        QTRY_COMPARE(received.count(), 1);
        QVERIFY(waitForEnd(start.process));
        QCOMPARE(start.process.exitCode(), 0);
        // Byte for byte the same: the start neither added itself nor pushed out another instance,
        // and its message was still delivered.
        QCOMPARE(readFile(path), list);
        QVERIFY(start.process.readAllStandardError().contains("The instances list is full"));
    }

    void deadInstancesAreDroppedFromTheList()
    {
        QByteArray list(QtSingleApplication::InstancesSize, '\0');
        // No peer listens for these two ids. They fill the first two slots, so a start that
        // trusted the head of the list would try to reach an instance that is not there.
        const qint64 gone[] = { 4100001, 4100002 };
        std::memcpy(list.data(), gone, sizeof(gone));
        QVERIFY(writeFile(QtSingleApplication::instancesFilePath(appId), list));

        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());
        const auto listed = QtSingleApplication::readInstances(QtSingleApplication::instancesFilePath(appId));
        // The first instance is at the head and alone, so both dead ids were removed and not just
        // passed over.
        QCOMPARE(listed, QList<qint64> { first.process.processId() });
    }

    void overrideServerUrlIsStored()
    {
        TolvaneInstance first;
        first.start({ QStringLiteral("--overrideserverurl"), QStringLiteral("https://cloud.example.com") });
        // With this option the program stores the value and ends, so there is no running state to
        // wait for. Its end also means that the settings file is complete when it is read.
        QVERIFY(waitForEnd(first.process));
        QCOMPARE(first.process.exitCode(), 0);
        QSettings settings(first.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("overrideServerUrl")).toString(),
            QStringLiteral("https://cloud.example.com"));
    }

    void argumentsLogHidesSecrets()
    {
        TolvaneInstance first;
        // Two kinds of secret on one command line: a password that follows its option, and a token
        // inside a link.
        first.start({ QStringLiteral("--apppassword"), QStringLiteral("s3cr3t-app-password"),
            QStringLiteral("cv://open/user@cloud.example.com/doc.txt?token=t0k3n") });
        QVERIFY(first.waitUntilRunning());
        const QByteArray log = first.log();
        QVERIFY(log.contains("Arguments:"));
        // The option's name stays readable while its value and the whole link are replaced, not
        // just the token part. The two checks after it search the entire log, so a secret in some
        // other line would be found as well.
        QVERIFY(log.contains("\"--apppassword\", \"[redacted]\", \"[redacted]\""));
        QVERIFY(!log.contains("s3cr3t-app-password"));
        QVERIFY(!log.contains("t0k3n"));
    }

    void editLocallyLinkOfASecondStart()
    {
        // A running client with the whole account synced into one folder; a later start hands
        // it the link the web interface made.
        _server.putFile(User, QStringLiteral("Docs/plan.txt"), "plan");
        // Resolves symbolic links in the path, as the temporary folder may be reached through one.
        // The comparison with the opened file further down needs the same spelling on both sides.
        const QString local = QFileInfo(TestEnvironment::makeTempDir(QStringLiteral("synced"))).canonicalFilePath();
        TolvaneInstance first;
        QVERIFY(writeOneAccountConfig(first.confDir, _base));
        {
            // The block makes QSettings write the file in its destructor; still open at the start
            // below, it could leave the program without the folder.
            QSettings settings(first.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/localPath"), QString(local + QLatin1Char('/')));
            // The server's root is mapped to the local folder, so Docs/plan.txt on the server
            // becomes Docs/plan.txt below `local`.
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/targetPath"), QStringLiteral("/"));
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/version"), 2);
        }
        QVERIFY(storePassword(_base, Password));
        first.start();
        QVERIFY(first.waitUntilRunning());
        QVERIFY2(first.waitForLogLine("AccountState state change: ", "-> \"Connected\""), first.log().right(3000).constData());

        // The first arg() fills user and host together, the second the port, which gives
        // alice@host:port. The link names the account this way, so host and port must be those in
        // the settings.
        const QString user = QStringLiteral("%1@%2:%3").arg(User, _base.host()).arg(_base.port());
        const auto link = [&](const QString &token) {
            return QStringLiteral("cv://open/%1/Docs/plan.txt?token=%2").arg(user, token);
        };
        // A token the server did not issue opens nothing and locks nothing.
        const QString forged(128, QLatin1Char('Q'));
        // Cleared once, before both links, so the counts at the end cover the two of them
        // together.
        _server.clearRequestLog();
        // Ends with 0 although the token is worthless: a later start only hands the link over, and
        // the running instance judges it.
        QCOMPARE(runTolvane({ link(forged) }).exitCode, 0);
        QVERIFY(first.waitForLog("Could not validate the request to open a file from server."));

        const QString token = _server.issueEditLocallyToken(User, QStringLiteral("Docs/plan.txt"));
        QCOMPARE(runTolvane({ link(token) }).exitCode, 0);
        QVERIFY2(first.waitForLog("File plan.txt now locked."), first.log().right(3000).constData());
        QVERIFY(QFile::exists(local + QStringLiteral("/Docs/plan.txt")));
        // Offscreen the desktop opens nothing, and the hand-over is the last step to see. On a
        // real display (scripts/screenshots.sh) a recording "xdg-open" first on PATH notes what
        // the program asked it to open.
        const QString record = qEnvironmentVariable("TLN_OPEN_RECORD");
        if (record.isEmpty()) {
            QVERIFY(first.waitForLog("Could not open plan.txt"));
        } else {
            // Opening happens in another process, so the record may appear some time after the
            // lock.
            QTRY_VERIFY_WITH_TIMEOUT(!readFile(record).isEmpty(), 10000);
            const QStringList opened = QString::fromUtf8(readFile(record)).trimmed().split(QLatin1Char('\n'));
            // One line for two links: the forged one opened nothing.
            QCOMPARE(opened.size(), 1);
            // The record may hold a plain path or a file URL; fromUserInput() turns either into a
            // URL that gives the local path.
            QCOMPARE(QUrl::fromUserInput(opened.first()).toLocalFile(), local + QStringLiteral("/Docs/plan.txt"));
        }
        QVERIFY(_server.fileInfo(User, QStringLiteral("Docs/plan.txt"))->lock.locked);
        int verifications = 0;
        int locks = 0;
        for (const auto &request : _server.requestLog()) {
            verifications += request.path.contains(QLatin1String("/openlocaleditor/")) ? 1 : 0;
            locks += request.method == "LOCK" ? 1 : 0;
        }
        // Both tokens were put to the server, the forged one and the real one, but only the real
        // one went on to a lock.
        QCOMPARE(verifications, 2);
        QCOMPARE(locks, 1);
        const QByteArray log = first.log();
        QVERIFY(!log.contains(token.toUtf8()));
        QVERIFY(!log.contains(forged.toUtf8()));
        QVERIFY(quitFromASecondStart(first));
    }

    void editLocallyLinkOfTheFirstStart()
    {
        // The link starts the program: its account has yet to connect when the link is read.
        _server.putFile(User, QStringLiteral("Docs/first.txt"), "first");
        const QString local = QFileInfo(TestEnvironment::makeTempDir(QStringLiteral("synced-first"))).canonicalFilePath();
        TolvaneInstance first;
        QVERIFY(writeOneAccountConfig(first.confDir, _base));
        {
            QSettings settings(first.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/localPath"), QString(local + QLatin1Char('/')));
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/targetPath"), QStringLiteral("/"));
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/version"), 2);
        }
        QVERIFY(storePassword(_base, Password));
        // Issued before the start, because the link that carries it is one of the start's own
        // arguments.
        const QString token = _server.issueEditLocallyToken(User, QStringLiteral("Docs/first.txt"));
        first.start({ QStringLiteral("cv://open/%1@%2:%3/Docs/first.txt?token=%4")
                          .arg(User, _base.host())
                          .arg(_base.port())
                          .arg(token) });
        // This one wait covers the whole way: the account connects, the token is checked and the
        // file is locked. A link dropped because the account was not yet connected would never get
        // to this line.
        QVERIFY2(first.waitForLog("File first.txt now locked."), first.log().right(3000).constData());
        QVERIFY(QFile::exists(local + QStringLiteral("/Docs/first.txt")));
        QVERIFY(!first.log().contains(token.toUtf8()));
        QVERIFY(quitFromASecondStart(first));
    }

    void firstStartStoresTheClientVersion()
    {
        TolvaneInstance first;
        first.start();
        QVERIFY(first.waitUntilRunning());
        QSettings settings(first.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        // Read while the program still runs: the version has to be stored during the start, not at
        // the shut-down.
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), QStringLiteral(TLN_VERSION_STRING));
    }
};

// The moc file is included below because the class with Q_OBJECT is declared in this .cpp file and
// not in a header; without it the class would lack its meta-object code.
TLN_TEST_MAIN(TestTolvaneProcess)
#include "tst_tolvaneprocess.moc"
