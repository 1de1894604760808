// The real program, headless, with one account and one folder from its settings file, against the
// test server: the first run, local saves, remote changes by polling and by push, failing runs,
// the folder's run log, and what quitting leaves in the settings.

#include "../application/tolvaneprocess.h"
#include "corvathtestserver.h"
#include "creds/abstractcredentials.h"
#include "theme.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>

#include <qt6keychain/keychain.h>

#include <csignal>

using namespace TLN;
using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
const QString FolderKeys = QStringLiteral("Accounts/0/Folders/Docs/");

bool storePassword(const QUrl &url, const QString &password = Password)
{
    // The key carries the application's name, which is the program's, not this test's.
    const QString testName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
    const QString key = AbstractCredentials::keychainKey(url.toString(), User, QStringLiteral("0"));
    QCoreApplication::setApplicationName(testName);
    QKeychain::WritePasswordJob job(QStringLiteral("Tolvane"));
    job.setAutoDelete(false);
    job.setKey(key);
    job.setTextData(password);
    QSignalSpy spy(&job, &QKeychain::Job::finished);
    job.start();
    return spy.wait(10000) && job.error() == QKeychain::NoError;
}

/// Whether the program's keychain holds the entry `key` of the account.
bool hasEntry(const QUrl &url, const QString &key)
{
    const QString testName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
    const QString name = AbstractCredentials::keychainKey(url.toString(), key, QStringLiteral("0"));
    QCoreApplication::setApplicationName(testName);
    QKeychain::ReadPasswordJob job(QStringLiteral("Tolvane"));
    job.setAutoDelete(false);
    job.setKey(name);
    QSignalSpy spy(&job, &QKeychain::Job::finished);
    job.start();
    return spy.wait(10000) && job.error() == QKeychain::NoError;
}

/// The log lines that contain `text`, each with the time the program wrote it.
QList<QDateTime> lineTimes(const QByteArray &log, const QByteArray &text)
{
    QList<QDateTime> times;
    for (const QByteArray &line : log.split('\n')) {
        if (line.contains(text))
            times.append(QDateTime::fromString(QString::fromLatin1(line.left(23)), QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")));
    }
    return times;
}

/// The process that serves the session's secrets: the keyring the program stores passwords in.
qint64 keyringProcessId()
{
    const QDBusReply<uint> reply
        = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    return reply.isValid() ? qint64(reply.value()) : 0;
}

int count(const QByteArray &haystack, const QByteArray &needle)
{
    return int(haystack.count(needle));
}

} // namespace

class TestTolvaneSync : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    QString _local;
    std::unique_ptr<TolvaneInstance> _instance; // lives until cleanup(), which shows its log on failure

    TolvaneInstance &newInstance()
    {
        _instance = std::make_unique<TolvaneInstance>();
        return *_instance;
    }

    /// Writes the instance's settings: the account and its folder "Docs" on the remote "/Docs".
    void writeSettings(const TolvaneInstance &instance, qint64 pollInterval)
    {
        QSettings settings(instance.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Accounts/version"), 13);
        settings.setValue(QStringLiteral("Accounts/0/version"), 13);
        settings.setValue(QStringLiteral("Accounts/0/url"), _base.toString());
        settings.setValue(QStringLiteral("Accounts/0/authType"), QStringLiteral("webflow"));
        settings.setValue(QStringLiteral("Accounts/0/webflow_user"), User);
        settings.setValue(QStringLiteral("Accounts/0/dav_user"), User);
        settings.setValue(QStringLiteral("Accounts/0/displayName"), QStringLiteral("Alice A."));
        settings.setValue(FolderKeys + QStringLiteral("localPath"), QString(_local + QLatin1Char('/')));
        settings.setValue(FolderKeys + QStringLiteral("journalPath"), QString());
        settings.setValue(FolderKeys + QStringLiteral("targetPath"), QStringLiteral("/Docs"));
        settings.setValue(FolderKeys + QStringLiteral("paused"), false);
        settings.setValue(FolderKeys + QStringLiteral("ignoreHiddenFiles"), false);
        settings.setValue(FolderKeys + QStringLiteral("virtualFilesMode"), QStringLiteral("off"));
        settings.setValue(FolderKeys + QStringLiteral("version"), 2);
        settings.setValue(QStringLiteral("Tolvane/remotePollInterval"), pollInterval);
        settings.setValue(QStringLiteral("General/showInExplorerNavigationPane"), false);
        settings.sync();
    }

    static QVariantMap folderDefinition(const TolvaneInstance &instance)
    {
        QSettings settings(instance.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        QVariantMap definition;
        for (const QString &group : { QStringLiteral("Folders"), QStringLiteral("Multifolders"), QStringLiteral("FoldersWithPlaceholders") }) {
            settings.beginGroup(QStringLiteral("Accounts/0/") + group);
            for (const QString &alias : settings.childGroups()) {
                settings.beginGroup(alias);
                for (const QString &key : settings.childKeys())
                    definition.insert(group + QLatin1Char('/') + alias + QLatin1Char('/') + key, settings.value(key));
                settings.endGroup();
            }
            settings.endGroup();
        }
        return definition;
    }

    bool waitFor(const std::function<bool()> &condition, int timeoutMs)
    {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    int etagRequests() const
    {
        int n = 0;
        for (const auto &request : _server.requestLog()) {
            n += request.method == "PROPFIND" && request.header("Depth") == "0"
                && request.path.startsWith(QStringLiteral("/remote.php/dav/files/alice/Docs"));
        }
        return n;
    }

    static QString runLogPath()
    {
        QDirIterator it(TestEnvironment::home(), { QStringLiteral("*_sync.log") }, QDir::Files | QDir::Hidden,
            QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    static bool quit(TolvaneInstance &instance)
    {
        const RunResult result = runTolvane({ QStringLiteral("--confdir"), instance.confDir, QStringLiteral("--quit") });
        Q_UNUSED(result);
        return instance.process.state() == QProcess::NotRunning || instance.process.waitForFinished(15000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        QVERIFY(storePassword(_base));
    }

    void init()
    {
        useFreshRuntimeFolder();
        _server.clearAccount(User);
        _server.clearFaults();
        _server.setPushEnabled(false);
        _server.mkdir(User, QStringLiteral("Docs"));
        _local = TestEnvironment::makeTempDir(QStringLiteral("docs"));
        const QString logs = runLogPath();
        if (!logs.isEmpty())
            QFile::remove(logs);
    }

    void cleanup()
    {
        if (QTest::currentTestFailed() && _instance) {
            const QList<QByteArray> lines = _instance->log().split('\n');
            qWarning().noquote() << "The program's log ends with:\n" << lines.mid(std::max<qsizetype>(0, lines.size() - 300)).join('\n');
        }
        _instance.reset();
    }

    void localSaveGoesUpByTheWatcher()
    {
        _server.putFile(User, QStringLiteral("Docs/remote.txt"), "from the server");
        TolvaneInstance &instance = newInstance();
        writeSettings(instance, 600000);
        const QVariantMap before = folderDefinition(instance);
        instance.start();
        QVERIFY(instance.waitUntilRunning());

        // The first run walks the whole local tree.
        QVERIFY(waitFor([&] { return readFile(_local + QStringLiteral("/remote.txt")) == "from the server"; }, 30000));
        QVERIFY(instance.waitForLog("Forbidding local discovery to read from the database"));
        QVERIFY(instance.waitForLog("<========== Sync finished for folder"));

        // A saved file reaches the server although no poll comes for ten minutes: the watcher
        // starts the run.
        QVERIFY(writeFile(_local + QStringLiteral("/saved.txt"), "saved locally"));
        QVERIFY(waitFor([&] { return _server.fileContent(User, QStringLiteral("Docs/saved.txt")) == "saved locally"; }, 30000));
        const QByteArray log = instance.log();
        const qsizetype detected = log.indexOf("Detected changes in paths:");
        QVERIFY(detected >= 0);
        QVERIFY(log.indexOf("saved.txt", detected) > detected);
        QVERIFY(log.lastIndexOf("*** Start syncing") > detected);
        QCOMPARE(log.count("Etag poll timer timeout"), 0);

        // An upload that the server refuses shows with its HTTP code in the run log.
        _server.injectFault("PUT", QStringLiteral("/Docs/refused\\.txt$"), 500);
        QVERIFY(writeFile(_local + QStringLiteral("/refused.txt"), "refused"));
        // On a loaded machine the first run may find the file still being written and hold it
        // back for the next run: the line that counts is the one of the server's refusal.
        const auto refusedLine = [] {
            for (const QByteArray &line : readFile(runLogPath()).split('\n')) {
                if (line.contains("||refused.txt|") && line.split('|').value(11) == "500")
                    return line;
            }
            return QByteArray();
        };
        QVERIFY(waitFor([&] { return !refusedLine().isEmpty(); }, 30000));
        QVERIFY(instance.waitForLog("syncs failed"));

        QVERIFY(quit(instance));
        QCOMPARE(folderDefinition(instance), before);

        const QString runLog = runLogPath();
        QVERIFY2(!runLog.isEmpty(), "no run log");
        QVERIFY(QFileInfo(runLog).fileName().endsWith(QLatin1String("_sync.log")));
        const QByteArray text = readFile(runLog);
        const QList<QByteArray> lines = text.split('\n');
        QVERIFY(lines.first().startsWith(_local.toUtf8()));
        const int runs = count(text, "#=#=#=# Syncrun started ");
        QVERIFY(runs >= 3);
        QCOMPARE(count(text, "#=#=#=# Syncrun finished "), runs);
        const QList<QByteArray> fields = refusedLine().split('|');
        QCOMPARE(fields.size(), 16); // 15 fields, each ended by "|"
        QCOMPARE(fields.value(11), QByteArray("500"));
    }

    void serverFileArrivesByTheNextPoll()
    {
        TolvaneInstance &instance = newInstance();
        writeSettings(instance, 5000);
        instance.start();
        QVERIFY(instance.waitUntilRunning());
        QVERIFY(instance.waitForLog("<========== Sync finished for folder"));

        _server.putFile(User, QStringLiteral("Docs/polled.txt"), "polled");
        QVERIFY(waitFor([&] { return readFile(_local + QStringLiteral("/polled.txt")) == "polled"; }, 30000));
        QVERIFY(instance.log().contains("-> CHANGED"));
        QVERIFY(quit(instance));
    }

    void wipeOrderedByTheServer()
    {
        // The device logs in with an app password of its own, which the server then orders wiped.
        const QString devicePassword = QStringLiteral("device-app-password");
        _server.addAppPassword(User, devicePassword);
        QVERIFY(storePassword(_base, devicePassword));
        _server.putFile(User, QStringLiteral("Docs/mine.txt"), "mine");
        TolvaneInstance &instance = newInstance();
        writeSettings(instance, 5000);
        instance.start();
        QVERIFY(instance.waitUntilRunning());
        QVERIFY(waitFor([&] { return readFile(_local + QStringLiteral("/mine.txt")) == "mine"; }, 30000));
        QVERIFY(waitFor([&] { return hasEntry(_base, User + QStringLiteral("_app-password")); }, 10000));

        _server.clearRequestLog();
        _server.requestWipe(User, devicePassword);
        // The next poll is refused, the server is asked, and the wipe runs.
        QVERIFY(waitFor([&] { return !_server.wipeNotices().isEmpty(); }, 30000));
        QCOMPARE(_server.wipeNotices(), QStringList { devicePassword });
        QVERIFY(!QFileInfo::exists(_local));
        QVERIFY(waitFor([&] { return !hasEntry(_base, User); }, 40000));
        QVERIFY(!hasEntry(_base, User + QStringLiteral("_app-password")));
        for (const auto &request : _server.requestLog()) {
            if (request.path.startsWith(QLatin1String("/index.php/core/wipe/")))
                QVERIFY(request.header("Authorization").isEmpty());
        }
        QSettings settings(instance.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        QVERIFY(!settings.childGroups().contains(QStringLiteral("0")));
        QVERIFY(quit(instance));
        QVERIFY(storePassword(_base));
    }

    void pushReplacesPolling()
    {
        QVERIFY(_server.setPushEnabled(true));
        TolvaneInstance &instance = newInstance();
        writeSettings(instance, 5000);
        instance.start();
        QVERIFY(instance.waitUntilRunning());
        QVERIFY(instance.waitForLog("<========== Sync finished for folder"));
        QVERIFY(instance.waitForLog("Push notifications ready"));

        // Idle with push ready: two poll intervals pass without an ETag request of the folder.
        QVERIFY(waitFor([&] { return instance.log().count("Number of folders that don't use push notifications: 0") >= 2; }, 20000));
        const int etagsBefore = etagRequests();
        QVERIFY(waitFor([&] { return instance.log().count("Number of folders that don't use push notifications: 0") >= 3; }, 20000));
        QCOMPARE(etagRequests(), etagsBefore);

        _server.putFile(User, QStringLiteral("Docs/pushed.txt"), "pushed");
        QVERIFY(waitFor([&] { return readFile(_local + QStringLiteral("/pushed.txt")) == "pushed"; }, 30000));
        QVERIFY(instance.log().contains("Got files push notification for account"));
        QCOMPARE(etagRequests(), etagsBefore);
        QVERIFY(quit(instance));
    }

    void accountHandedOverWithPushStartsItsFolder()
    {
        // A running program without accounts, polling seldom: only its own scheduling can start
        // a folder soon, since a server with push is not polled at all. The keyring is slow, as
        // one that asks to be unlocked is: the account is connected before its password is
        // stored, and so before its folder is added.
        const qint64 keyring = keyringProcessId();
        QVERIFY2(keyring > 0, "no secret service on the session bus");
        QVERIFY(_server.setPushEnabled(true));
        _server.putFile(User, QStringLiteral("Docs/handed.txt"), "handed over");
        TolvaneInstance &instance = newInstance();
        {
            QSettings settings(instance.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Tolvane/remotePollInterval"), 600000);
        }
        instance.start();
        QVERIFY(instance.waitUntilRunning());

        QCOMPARE(::kill(pid_t(keyring), SIGSTOP), 0);
        auto resumeKeyring = qScopeGuard([keyring] { ::kill(pid_t(keyring), SIGCONT); });
        // The second start waits for the outcome, which the stopped keyring holds back.
        QProcess setup;
        setup.setProgram(tolvaneProgram());
        setup.setArguments({ QStringLiteral("--confdir"), instance.confDir, QStringLiteral("--serverurl"),
            _base.toString(), QStringLiteral("--userid"), User, QStringLiteral("--apppassword-file"),
            QStringLiteral("-"), QStringLiteral("--localdirpath"), _local, QStringLiteral("--remotedirpath"),
            QStringLiteral("/Docs"), QStringLiteral("--isvfsenabled"), QStringLiteral("0") });
        setup.start();
        setup.write(Password.toUtf8() + '\n');
        setup.closeWriteChannel();
        QVERIFY(instance.waitForLog("connected, scheduling its folders"));
        QVERIFY(instance.waitForLog("Authenticated successful on websocket"));
        resumeKeyring.dismiss();
        QCOMPARE(::kill(pid_t(keyring), SIGCONT), 0);
        QVERIFY(waitFor([&] { return setup.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(setup.exitCode(), 0);
        QVERIFY(instance.waitForLog("setup from command line success."));
        QVERIFY(waitFor([&] { return readFile(_local + QStringLiteral("/handed.txt")) == "handed over"; }, 30000));
        QVERIFY(quit(instance));
    }

    void failingDiscoveryBacksOff()
    {
        TolvaneInstance &instance = newInstance();
        writeSettings(instance, 600000);
        // Only the folder's own remote folder fails, not the account root the connection check asks.
        _server.injectFault("PROPFIND", QStringLiteral("^/remote.php/dav/files/alice/Docs/?$"), 500, {}, -1);
        instance.start();
        QVERIFY(instance.waitUntilRunning());

        // The first retry comes by the first tick after 10000 ms, not before.
        QVERIFY(waitFor([&] { return instance.log().contains(", the last 1 syncs failed"); }, 30000));
        const QByteArray log = instance.log();
        const QList<QDateTime> finished = lineTimes(log, "<========== Sync finished for folder");
        const QList<QDateTime> retries = lineTimes(log, ", the last 1 syncs failed");
        QCOMPARE(finished.size(), 1);
        QCOMPARE(retries.size(), 1);
        const qint64 waited = finished.first().msecsTo(retries.first());
        QVERIFY2(waited > 10000, qPrintable(QString::number(waited)));
        QVERIFY2(waited < 10000 + 5000 + 1000, qPrintable(QString::number(waited)));
        QVERIFY(quit(instance));
    }
};

TLN_TEST_MAIN(TestTolvaneSync)
#include "tst_tolvanesync.moc"
