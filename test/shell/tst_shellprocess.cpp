// The running program's socket as a file manager meets it: the real program, synced with the test
// server, driven through tln-socketcli. On a real display (scripts/screenshots.sh sets
// TLN_CLIPBOARD_READER to tln-clipboard) the clipboard commands are checked on the desktop's own
// clipboard; offscreen the program's clipboard is its own, and what the server was asked is seen.

#include "../application/tolvaneprocess.h"
#include "corvathtestserver.h"
#include "creds/abstractcredentials.h"
#include "platform/localsocket.h"
#include "rawkeychainentry.h"
#include "theme.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("pa55-alice-w0rd");

/// What a program of this build prints for the given arguments, or an empty text on failure.
QString runHelper(const QString &name, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(TLN_BINARY_DIR "/") + name, arguments);
    if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

/// Sends the lines to the program's socket and waits for the answer of a VERSION sent after them,
/// which comes once the lines before it were handled.
QStringList sendLines(const QStringList &lines)
{
    return runHelper(QStringLiteral("tln-socketcli"), QStringList { QStringLiteral("--until"), QStringLiteral("VERSION:") } + lines + QStringList { QStringLiteral("VERSION") })
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
} // namespace

class TestShellProcess : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

private Q_SLOTS:
    void initTestCase()
    {
        // Keychain entries are named after the application, as in the program.
        QCoreApplication::setApplicationName(TLN::Theme::instance()->appName());
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        useFreshRuntimeFolder();
    }

    void clipboardCommandsOfTheRunningProgram()
    {
        _server.putFile(User, QStringLiteral("Docs/plan text.txt"), "plan");
        const QString local = QFileInfo(TestEnvironment::makeTempDir(QStringLiteral("synced"))).canonicalFilePath();
        const QString file = local + QStringLiteral("/Docs/plan text.txt");
        TolvaneInstance program;
        {
            QSettings settings(program.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Accounts/version"), 13);
            settings.setValue(QStringLiteral("Accounts/0/version"), 13);
            settings.setValue(QStringLiteral("Accounts/0/url"), _base.toString());
            settings.setValue(QStringLiteral("Accounts/0/authType"), QStringLiteral("webflow"));
            settings.setValue(QStringLiteral("Accounts/0/webflow_user"), User);
            settings.setValue(QStringLiteral("Accounts/0/dav_user"), User);
            settings.setValue(QStringLiteral("Accounts/0/displayName"), QStringLiteral("Alice A."));
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/localPath"), QString(local + QLatin1Char('/')));
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/targetPath"), QStringLiteral("/"));
            settings.setValue(QStringLiteral("Accounts/0/Folders/1/version"), 2);
        }
        QVERIFY(writeRawKeychainEntry(TLN::AbstractCredentials::keychainKey(_base.toString(), User, QStringLiteral("0")), Password.toUtf8()));
        program.start();
        QVERIFY(program.waitUntilRunning());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(file), 30000);
        // Once the file is in the journal the server's link of it can be asked for.
        QTRY_VERIFY_WITH_TIMEOUT(sendLines({ QStringLiteral("RETRIEVE_FILE_STATUS:") + file }).contains(QStringLiteral("STATUS:OK:") + file), 30000);

        const QString reader = qEnvironmentVariable("TLN_CLIPBOARD_READER");
        const auto clipboard = [&] { return runHelper(reader, {}); };
        QVERIFY(!sendLines({ QStringLiteral("COPYASPATH:") + file }).isEmpty());
        if (!reader.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(clipboard(), file, 10000);

        _server.clearRequestLog();
        QVERIFY(!sendLines({ QStringLiteral("COPY_PRIVATE_LINK:") + file }).isEmpty());
        const QString link = _base.toString() + QStringLiteral("/f/") + QString::number(_server.fileInfo(User, QStringLiteral("Docs/plan text.txt"))->fileId);
        if (!reader.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(clipboard(), link, 10000);
        } else {
            const auto askedForTheLink = [&] {
                for (const auto &request : _server.requestLog()) {
                    if (request.method == "PROPFIND" && request.path.endsWith(QLatin1String("/Docs/plan text.txt")) && request.body.contains("privatelink"))
                        return true;
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(askedForTheLink(), 10000);
        }
        // A path of no sync folder has no link: the clipboard keeps what it had.
        QVERIFY(!sendLines({ QStringLiteral("COPY_PRIVATE_LINK:/etc/hostname") }).isEmpty());
        if (!reader.isEmpty())
            QCOMPARE(clipboard(), link);
        QCOMPARE(runTolvane({ QStringLiteral("--quit") }).exitCode, 0);
        QVERIFY(program.process.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TestShellProcess)
#include "tst_shellprocess.moc"
