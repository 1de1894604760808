// The file manager's "encrypt" command for an account with end-to-end encryption set up: the
// user is asked first, and only an uploaded, empty folder becomes encrypted.

#include "../e2e/e2etestaccount.h"
#include "../foldermanager/foldertestsupport.h"

#include "socketapi/socketapi.h"

#include <QApplication>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

/// A visible message box of that name, or null.
QMessageBox *visibleBox(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->objectName() == name && box->isVisible())
            return box;
    }
    return nullptr;
}
} // namespace

class TestSocketApiEncrypt : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountState *_alice = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_root = nullptr;
    QString _rootPath;

    /// Sends the line and a marker request, and returns once the marker is answered: the line's
    /// command has run by then.
    void send(const QByteArray &line)
    {
        QLocalSocket socket;
        socket.connectToServer(SocketApi::serverName());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(line + "\nV2/LIST_ACCOUNTS:{\"id\":\"marker\"}\n");
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).contains("\"id\":\"marker\""), 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY2(base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Alice, Password, QStringLiteral("Alice A."));
        Test::offerE2ee(_server, QStringLiteral("2.0"));
        _server.mkdir(Alice, QStringLiteral("vault"));
        _server.putFile(Alice, QStringLiteral("full/a.txt"), "a");
        _alice = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, Password);
        QVERIFY(_alice->isConnected());
        _alice->account()->setE2eEncryptionKeysGenerationAllowed(true);
        _alice->account()->setAskUserForMnemonic(true);
        QCOMPARE(Test::runInitialize(_alice->account()), QList<bool> { true });

        _folderMan = std::make_unique<FolderMan>();
        _rootPath = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("alice"))).canonicalFilePath();
        _root = _folderMan->addFolder(_alice, Test::definition(QStringLiteral("root"), _rootPath));
        QVERIFY(_root);
        QSignalSpy finished(_root, &Folder::syncFinished);
        _folderMan->scheduleFolder(_root);
        QVERIFY(finished.wait(30000));
        QVERIFY(QFileInfo(_rootPath + QStringLiteral("/vault")).isDir());
    }

    void cleanupTestCase() { _folderMan.reset(); }

    void encrypt_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("refusal"); // the start of the text that says why, when refused
        QTest::newRow("empty and synced") << QStringLiteral("vault") << true << QString();
        QTest::newRow("encrypted already") << QStringLiteral("vault") << true
                                           << QStringLiteral("The folder is encrypted already.");
        QTest::newRow("not empty") << QStringLiteral("full") << false
                                   << QStringLiteral("You cannot encrypt a folder with contents");
        QTest::newRow("not synced yet") << QStringLiteral("fresh") << false
                                        << QStringLiteral("The folder is not on the server yet.");
    }

    // The command encrypts an empty, uploaded folder at once and says how it went; any other
    // folder is refused with the reason.
    void encrypt()
    {
        QFETCH(QString, folder);
        QFETCH(bool, encrypted);
        QFETCH(QString, refusal);
        // Made here after the last sync: the server does not know it.
        if (folder == QLatin1String("fresh"))
            QVERIFY(QDir().mkpath(_rootPath + QLatin1Char('/') + folder));
        send("ENCRYPT:" + (_rootPath + QLatin1Char('/') + folder).toUtf8());
        if (!refusal.isEmpty()) {
            QTRY_VERIFY(visibleBox(QStringLiteral("socketApiMessageBox")));
            QMessageBox *box = visibleBox(QStringLiteral("socketApiMessageBox"));
            QVERIFY2(box->text().startsWith(refusal), qPrintable(box->text()));
            QVERIFY(box->windowTitle().contains(folder));
            box->close();
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(visibleBox(QStringLiteral("socketApiMessageBox")), 20000);
            QMessageBox *box = visibleBox(QStringLiteral("socketApiMessageBox"));
            QCOMPARE(box->windowTitle(), QStringLiteral("Folder encrypted successfully"));
            box->close();
        }
        const auto info = _server.fileInfo(Alice, folder);
        QCOMPARE(info && info->encrypted, encrypted);
    }
};

TLN_TEST_MAIN_IMPL(TestSocketApiEncrypt, QApplication)
#include "tst_socketapiencrypt.moc"
