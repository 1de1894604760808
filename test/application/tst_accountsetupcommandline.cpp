// An account, and its first folder, set up from the real program's command line against the test
// server: the exit code of each outcome, what lands in the configuration and the keychain, and a
// later start that syncs the folder.

#include "corvathtestserver.h"
#include "creds/abstractcredentials.h"
#include "rawkeychainentry.h"
#include "theme.h"
#include "tolvaneprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTest>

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
