// The socket API with a real local-socket client and real folders synced with the test server:
// registrations, the line protocol and its errors, status queries and pushes, the context menu and
// the file commands.

#include "../foldermanager/foldertestsupport.h"

#include "platform/localsocket.h"
#include "socketapi/socketapi.h"
#include "syncfilestatustracker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");
const QString Password = QStringLiteral("secret");

/// One file-manager connection: collects the lines the program sends.
class Client
{
public:
    Client()
    {
        // Lines are taken as they come, so none is lost when the program closes the connection.
        QObject::connect(&socket, &QIODevice::readyRead, &socket, [this] { read(); });
        // The server sends its registration lines unasked to each new connection. Tests that
        // compare complete output therefore first wait for two lines, one for each folder that is
        // not paused, and clear them.
        socket.connectToServer(SocketApi::serverName());
        socket.waitForConnected(5000);
    }

    void send(const QByteArray &data)
    {
        socket.write(data);
        socket.flush();
    }

    /// Sends the lines and then a marker request; returns (and forgets) everything received up to
    /// the marker's reply. The marker is answered after the batch, so this holds all those lines gave.
    QStringList ask(const QByteArray &lines)
    {
        const qsizetype start = 0;
        // With empty lines only the marker goes out, so ask("") collects whatever was pushed since
        // the last call. Work that a command merely starts, such as fetching a link, may still be
        // running when the marker is answered; tests of such commands poll for the effect
        // afterwards.
        send((lines.isEmpty() ? QByteArray() : lines + '\n') + "V2/LIST_ACCOUNTS:{\"id\":\"marker\"}\n");
        // After a timeout this text is returned, which matches no expected answer and so names the
        // cause in the failed comparison.
        if (!waitFor([this, start] { return indexOfMarker(start) >= 0; }))
            return { QStringLiteral("<no marker reply>") };
        const qsizetype end = indexOfMarker(start);
        const QStringList answer = received.mid(start, end - start);
        // The marker's own line goes too. With [A, B, marker] the end is 2: A and B are returned
        // and three entries are removed, so the next call starts with an empty list or with later
        // lines.
        received.remove(start, end - start + 1);
        return answer;
    }

    bool waitFor(const std::function<bool()> &condition)
    {
        // Lines are read again on each poll, so the condition sees all that has arrived by then.
        // The result is false when ten seconds pass without the condition holding.
        return QTest::qWaitFor([&] {
            read();
            return condition();
        }, 10000);
    }

    void read()
    {
        // A line that has only partly arrived stays in the socket's buffer until its newline
        // comes, so received holds complete lines only, each without the newline.
        while (socket.canReadLine())
            received.append(QString::fromUtf8(socket.readLine()).chopped(1));
    }

    qsizetype indexOfMarker(qsizetype from) const
    {
        for (qsizetype i = from; i < received.size(); ++i) {
            // Qt writes the keys of a JSON object in sorted order, so "id" follows "arguments" and
            // ends the line. That allows a match on the ending without parsing, whatever accounts
            // are listed.
            if (received.at(i).endsWith(QLatin1String("\"id\":\"marker\"}")))
                return i;
        }
        return -1;
    }

    QLocalSocket socket;
    QStringList received;
};

/// Records what the program asks the desktop to open.
class OpenRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // Called by its name, which initTestCase passes as a string to setUrlHandler. It has to remain
    // a slot called open, or URLs no longer reach the recorder, and the compiler will not notice.
    void open(const QUrl &url) { opened.append(url); }
};

/// A visible top-level window of that type and object name, or null.
template <typename Widget>
Widget *findTopLevel(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *candidate = qobject_cast<Widget *>(widget);
        // Closed dialogs can stay in the list of top-level widgets until they are deleted, so
        // hidden ones are passed over.
        if (candidate && candidate->objectName() == name && candidate->isVisible())
            return candidate;
    }
    return nullptr;
}

/// Presses `button` of the message box `name` whenever one shows while `active` holds.
void answerWhileActive(const QString &name, const QString &button, std::shared_ptr<bool> asked, std::shared_ptr<bool> active)
{
    // Kept on the heap because the attempt schedules itself again after this function has
    // returned. Since it runs from timers, it also runs inside the nested event loop of a modal
    // box, where the test's own code is stuck.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [=] {
        // Clearing the flag ends the polling, so a box of a later test is not answered by mistake.
        if (!*active)
            return;
        if (auto *box = findTopLevel<QMessageBox>(name)) {
            *asked = true;
            for (QAbstractButton *candidate : box->buttons()) {
                // Button texts can carry a mnemonic: "&Yes" is compared as "Yes". After a click
                // nothing is scheduled again, so one call answers one box at most.
                if (candidate->text().remove(QLatin1Char('&')) == button) {
                    candidate->click();
                    return;
                }
            }
            // A box without the wanted button is dismissed, so that it cannot block the test; it
            // still counts as asked.
            box->reject();
            return;
        }
        QTimer::singleShot(10, *attempt);
    };
    QTimer::singleShot(0, *attempt);
}

} // namespace

// All tests use the same server, two accounts and three folders, and run in the order they are
// declared. What one leaves behind, such as files, shares and locks, is seen by those after it.
// The lock test comes last and leaves sub/b.txt locked.
class TestSocketApi : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountState *_alice = nullptr;
    AccountState *_bob = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_root = nullptr; // alice's whole account
    Folder *_docs = nullptr; // bob's "/Docs"
    Folder *_paused = nullptr; // bob's "/Other", paused
    QString _rootPath;
    OpenRecorder _opener;

    // Canonical, because the tests compare whole lines that contain these paths; a symbolic link
    // in the temporary folder's path could otherwise make equal places look different.
    QString newDir(const QString &name) { return QFileInfo(Test::TestEnvironment::makeTempDir(name)).canonicalFilePath(); }

    QStringList serverPaths() const
    {
        QStringList paths;
        for (const auto &info : _server.list(Alice, {}, true))
            paths.append(info.path);
        return paths;
    }

    void syncNow(Folder *folder)
    {
        // Created before scheduling, so that a sync that ends quickly is still counted.
        QSignalSpy finished(folder, &Folder::syncFinished);
        _folderMan->scheduleFolder(folder);
        // A failure here leaves only this helper, not the calling test. initTestCase therefore
        // checks the sync result and a downloaded file itself.
        QVERIFY(finished.wait(30000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Alice, Password, QStringLiteral("Alice A."));
        _server.addUser(Bob, Password, QStringLiteral("Bob B."));
        _server.putFile(Alice, QStringLiteral("sub/a.txt"), "aaa");
        _server.putFile(Alice, QStringLiteral("sub/b.txt"), "bbb");
        _server.putFile(Alice, QStringLiteral("locked.txt"), "lll");
        _server.putFile(Bob, QStringLiteral("Docs/d.txt"), "ddd");
        _server.mkdir(Bob, QStringLiteral("Other"));
        // The web interface edits Markdown in the browser; the accounts learn it as they connect.
        _server.putFile(Alice, QStringLiteral("notes.md"), "# Notes\n");
        _server.addDirectEditor(QStringLiteral("text"), QStringLiteral("Text"), { QStringLiteral("text/markdown") });
        TestServer::LockInfo lock;
        lock.locked = true;
        lock.owner = Bob;
        lock.ownerDisplayName = QStringLiteral("Bob B.");
        // Taken half a minute ago: 29 whole minutes are left however fast the test runs.
        lock.time = QDateTime::currentSecsSinceEpoch() - 30;
        // 1800 less the 30 seconds already gone leaves 1770 seconds, or 29.5 minutes, which the
        // menu shows as 29. The menu test has to get there within about another 30 seconds, or the
        // text changes to 28.
        lock.timeout = 1800;
        _server.setLock(Alice, QStringLiteral("locked.txt"), lock);
        _alice = Test::addConnectedAccount(_base, QStringLiteral("0"), Alice, Password);
        _bob = Test::addConnectedAccount(_base, QStringLiteral("1"), Bob, Password);
        QVERIFY(_alice->isConnected() && _bob->isConnected());

        _folderMan = std::make_unique<FolderMan>();
        QVERIFY(_folderMan->socketApi()->isListening());
        _rootPath = newDir(QStringLiteral("alice"));
        // The aliases begin with a, b and c to fix the order of the registrations, which
        // registrationsComeFirstInAliasOrder checks.
        _root = _folderMan->addFolder(_alice, Test::definition(QStringLiteral("a-root"), _rootPath));
        _docs = _folderMan->addFolder(_bob, Test::definition(QStringLiteral("b-docs"), newDir(QStringLiteral("docs")), QStringLiteral("/Docs")));
        _paused = _folderMan->addFolder(_bob, Test::definition(QStringLiteral("c-paused"), newDir(QStringLiteral("other")), QStringLiteral("/Other")));
        QVERIFY(_root && _docs && _paused);
        // A paused folder is not registered with new connections, which is why they get two lines
        // and not three. It is also the place for files that must stay off the server.
        _paused->setSyncPaused(true);
        syncNow(_root);
        syncNow(_docs);
        QCOMPARE(_root->syncResult().status(), SyncResult::Success);
        QVERIFY(QFile::exists(_rootPath + QStringLiteral("/sub/a.txt")));
        // These schemes cover local files, web links and mails. With them diverted to the
        // recorder, the tests can check what would be opened, and nothing starts on the desktop.
        for (const QString &scheme : { QStringLiteral("file"), QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto") })
            QDesktopServices::setUrlHandler(scheme, &_opener, "open");
        Test::startCapturingMessages();
    }

    void cleanupTestCase()
    {
        // The handlers are withdrawn while the recorder they point to still exists.
        for (const QString &scheme : { QStringLiteral("file"), QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto") })
            QDesktopServices::unsetUrlHandler(scheme);
        _folderMan.reset();
    }

    void registrationsComeFirstInAliasOrder()
    {
        Client client;
        // Written before anything was read: kept and answered after the registrations.
        client.send("VERSION\n");
        QVERIFY(client.waitFor([&] { return client.received.size() >= 3; }));
        // Folder::path() ends in a slash and the registration lines do not, hence chopped(1). The
        // paused folder must not appear between _docs and the version.
        QCOMPARE(client.received.mid(0, 3),
            (QStringList { QStringLiteral("REGISTER_PATH:") + _root->path().chopped(1),
                QStringLiteral("REGISTER_PATH:") + _docs->path().chopped(1), QStringLiteral("VERSION:%1:1.1").arg(Theme::instance()->version()) }));
    }

    void protocolLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("answer");
        const QString version = QStringLiteral("VERSION:%1:1.1").arg(Theme::instance()->version());
        QTest::newRow("lower-case verb") << QByteArray("version") << QStringList { version };
        QTest::newRow("verb with argument") << QByteArray("VERSION:anything") << QStringList { version };
        // Spaces and the carriage return around the line are dropped before it is parsed. The next
        // row shows that keys, unlike verbs, have to match in case.
        QTest::newRow("white space around") << QByteArray(" GET_STRINGS:CONTEXT_MENU_ICON \r")
                                            << QStringList { QStringLiteral("GET_STRINGS:BEGIN"),
                                                   QStringLiteral("STRING:CONTEXT_MENU_ICON:Corvath"), QStringLiteral("GET_STRINGS:END") };
        QTest::newRow("unknown key") << QByteArray("GET_STRINGS:context_menu_icon")
                                     << QStringList { QStringLiteral("GET_STRINGS:BEGIN"), QStringLiteral("GET_STRINGS:END") };
        QTest::newRow("unknown command") << QByteArray("FOO:bar")
                                         << QStringList { QStringLiteral("ERROR:Function command_FOO(QString,SocketListener*) not found") };
        // An unknown asynchronous command gives two lines: the general error and a REJECT that
        // repeats the request's id, 12, so that the caller can match it.
        QTest::newRow("unknown async command")
            << QByteArray("ASYNC_FOO:12|{}")
            << QStringList { QStringLiteral("ERROR:Function command_ASYNC_FOO(QSharedPointer<SocketApiJob>) not found"),
                   QStringLiteral("REJECT|12|command not found") };
        QTest::newRow("share menu title") << QByteArray("SHARE_MENU_TITLE")
                                          << QStringList { QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI() };
    }

    void protocolLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, answer);
        Client client;
        QVERIFY(client.waitFor([&] { return client.received.size() >= 2; }));
        client.received.clear();
        QCOMPARE(client.ask(line), answer);
    }

    void v2Requests_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("answer");
        // The names can be read here because the data functions run after initTestCase, when both
        // accounts exist. The id is sent as a string and has to come back as one.
        QTest::newRow("accounts") << QByteArray("V2/LIST_ACCOUNTS:{\"id\":\"7\"}")
                                  << QStringLiteral("V2/LIST_ACCOUNTS_RESULT:{\"arguments\":{\"accounts\":[{\"id\":\"0\",\"name\":\"%1\"},{\"id\":\"1\",\"name\":\"%2\"}]},\"id\":\"7\"}")
                                         .arg(_alice->account()->displayName(), _bob->account()->displayName());
        // The verb is sent in lower case but comes back in upper case, with _RESULT added.
        QTest::newRow("unknown") << QByteArray("v2/foo:{\"id\":\"3\"}")
                                 << QStringLiteral("V2/FOO_RESULT:{\"arguments\":{\"error\":\"command not found\"},\"id\":\"3\"}");
    }

    void v2Requests()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, answer);
        Client client;
        client.send(line + '\n');
        // ask() would not do here, as its own marker also gives a _RESULT line. Filtering also
        // skips the registrations, which this test does not clear.
        QVERIFY(client.waitFor([&] { return client.received.filter(QStringLiteral("_RESULT:")).size() == 1; }));
        QCOMPARE(client.received.filter(QStringLiteral("_RESULT:")).first(), answer);
    }

    void malformedRequestsStallTheBatch_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("errors");
        // The command is looked up before its arguments are checked, so both errors come. Without
        // the second field there is no REJECT, unlike for "ASYNC_FOO:12|{}".
        QTest::newRow("async without arguments")
            << QByteArray("ASYNC_FOO:12")
            << QStringList { QStringLiteral("ERROR:Function command_ASYNC_FOO(QSharedPointer<SocketApiJob>) not found"),
                   QStringLiteral("ERROR:argument count is wrong") };
        QTest::newRow("v2 with empty argument") << QByteArray("V2/LIST_ACCOUNTS:")
                                                << QStringList { QStringLiteral("ERROR:illegal value") };
    }

    void malformedRequestsStallTheBatch()
    {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, errors);
        Client client;
        QVERIFY(client.waitFor([&] { return client.received.size() >= 2; }));
        client.received.clear();
        // Both lines go out in one write, so VERSION already lies in the server's buffer when the
        // malformed line is handled.
        client.send(line + "\nVERSION\n");
        QVERIFY(client.waitFor([&] { return client.received.size() >= errors.size(); }));
        // Another connection's round trip: by then the server has handled all of the batch.
        Client other;
        // A fresh connection that sends only the marker gets just the two registrations, hence 2.
        QCOMPARE(other.ask("").size(), 2);
        client.read();
        // The comparison covers all that was received: the errors and no VERSION reply, as the
        // second line is still waiting.
        QCOMPARE(client.received, errors);
        // More data wakes the buffered line up.
        client.send("VERSION\n");
        // Two more lines: the reply to the VERSION that was held back and the reply to the new
        // one. After "ASYNC_FOO:12", with its two errors, that makes four.
        QVERIFY(client.waitFor([&] { return client.received.size() == errors.size() + 2; }));
        QVERIFY(client.received.last().startsWith(QLatin1String("VERSION:")));
    }

    void overlongLineClosesTheConnection()
    {
        Client client;
        QSignalSpy closed(&client.socket, &QLocalSocket::disconnected);
        // Five MiB without a newline, so the server cannot find the end of a line and has to stop
        // at its limit.
        client.send(QByteArray(5 * 1024 * 1024, 'A'));
        // The connection may have closed before the wait began, in which case no further signal
        // comes and the state has to be asked instead.
        QVERIFY(closed.wait(10000) || client.socket.state() != QLocalSocket::ConnectedState);
        client.read();
        QCOMPARE(client.received.last(), QStringLiteral("ERROR:line too long"));
    }

    void peerOfAnotherUserIsClosedWithoutALine()
    {
        // Only root can start a process as another user, so an ordinary run skips this test.
        if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs root and setpriv to play another user");
        // Widen the way to the socket so that the other user can reach it at all.
        QString path = SocketApi::serverName();
        ::chmod(QFile::encodeName(path).constData(), 0777);
        // Climbs from the socket's folder to the root and adds the execute bits for group and
        // others where they are lacking, so 0700 becomes 0711. Execute alone allows passing
        // through, not listing.
        for (QString dir = QFileInfo(path).path(); dir != QLatin1String("/"); dir = QFileInfo(dir).path()) {
            struct stat info {};
            if (::stat(QFile::encodeName(dir).constData(), &info) == 0 && (info.st_mode & 0011) != 0011)
                ::chmod(QFile::encodeName(dir).constData(), (info.st_mode & 07777) | 0011);
        }
        QProcess client;
        client.start(QStringLiteral("setpriv"), { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                                                    QStringLiteral(TLN_BINARY_DIR "/tln-socketcli"), QStringLiteral("--server"), path,
                                                    QStringLiteral("--idle"), QStringLiteral("5000"), QStringLiteral("VERSION") });
        // The server runs in this process, so the wait has to keep the event loop turning; a
        // blocking QProcess wait would leave the client without service.
        QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 20000));
        const QByteArray err = client.readAllStandardError();
        // Empty output proves something only if the client got through: a failed connect prints
        // nothing on standard output either.
        QVERIFY2(!err.contains("cannot connect"), err.constData());
        QCOMPARE(client.readAllStandardOutput(), QByteArray());
        ::chmod(QFile::encodeName(QFileInfo(path).path()).constData(), 0700);
    }

    void statusQueriesAndPushes()
    {
        Client asker;
        Client other;
        QVERIFY(asker.waitFor([&] { return asker.received.size() >= 2; }));
        QVERIFY(other.waitFor([&] { return other.received.size() >= 2; }));
        asker.received.clear();
        other.received.clear();
        const QString file = _rootPath + QStringLiteral("/sub/a.txt");
        // A question about sub/a.txt also signs this connection up for pushes about the folder
        // sub, on which the next steps rely.
        QCOMPARE(asker.ask(file.toUtf8().prepend("RETRIEVE_FILE_STATUS:")), QStringList { QStringLiteral("STATUS:OK:") + file });
        QCOMPARE(asker.ask("RETRIEVE_FILE_STATUS:/elsewhere/x.txt"), QStringList { QStringLiteral("STATUS:NOP:/elsewhere/x.txt") });

        const QString sibling = _rootPath + QStringLiteral("/sub/new.txt");
        SyncFileStatus syncing(SyncFileStatus::StatusSync);
        // The file need not exist. The push reaches the asker because the path lies in the same
        // folder as the file it asked about; the next push, in a folder nobody asked about, must
        // reach no one.
        _folderMan->socketApi()->broadcastStatusPushMessage(sibling, syncing);
        _folderMan->socketApi()->broadcastStatusPushMessage(_rootPath + QStringLiteral("/unasked/x.txt"), syncing);
        QCOMPARE(asker.ask(""), QStringList { QStringLiteral("STATUS:SYNC:") + sibling });
        // This connection never asked for a status, so it gets neither push.
        QCOMPARE(other.ask(""), QStringList());

        // A view refresh reaches everyone; the root's status only those who asked about its parent.
        _folderMan->socketApi()->slotUpdateFolderView(_root);
        QCOMPARE(other.ask(""), QStringList { QStringLiteral("UPDATE_VIEW:") + _rootPath });
        // The asker gets no status line with it: it asked about files in sub, not about anything
        // beside the sync root.
        QCOMPARE(asker.ask(""), QStringList { QStringLiteral("UPDATE_VIEW:") + _rootPath });
    }

    void registerAndUnregisterOnce()
    {
        Client client;
        QVERIFY(client.waitFor([&] { return client.received.size() >= 2; }));
        client.received.clear();
        SocketApi *api = _folderMan->socketApi();
        // An alias that was never registered is ignored without a line.
        api->slotUnregisterPath(QStringLiteral("never-registered"));
        api->slotRegisterPath(_paused->alias());
        api->slotRegisterPath(_paused->alias());
        // Two registrations in a row give a single line, and the same holds for the two removals
        // below.
        QCOMPARE(client.ask(""), QStringList { QStringLiteral("REGISTER_PATH:") + _paused->path().chopped(1) });
        api->slotUnregisterPath(_paused->alias());
        api->slotUnregisterPath(_paused->alias());
        QCOMPARE(client.ask(""), QStringList { QStringLiteral("UNREGISTER_PATH:") + _paused->path().chopped(1) });
    }

    void fileDataResolvesPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inFolder");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("server");
        QTest::newRow("outside") << QStringLiteral("/elsewhere/x") << false << QString() << QString();
        QTest::newRow("root with slash") << QStringLiteral("<root>/") << true << QString() << QStringLiteral("/");
        // The local path keeps the placeholder's ending, while the server path loses it, as the
        // server knows the file by its plain name.
        QTest::newRow("placeholder") << QStringLiteral("<root>/sub/a.txt.tolvane") << true << QStringLiteral("sub/a.txt.tolvane") << QStringLiteral("/sub/a.txt");
        // The dots are resolved before the folder is looked up: "sub/../b" becomes "b", and the
        // last row ends up beside the root and so belongs to no folder.
        QTest::newRow("dot-dot inside") << QStringLiteral("<root>/sub/../b") << true << QStringLiteral("b") << QStringLiteral("/b");
        QTest::newRow("dot-dot out") << QStringLiteral("<root>/../x") << false << QString() << QString();
    }

    void fileDataResolvesPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, inFolder);
        QFETCH(QString, relative);
        QFETCH(QString, server);
        // path is the copy that QFETCH made, so replacing the token in place does not touch the
        // row.
        const auto data = SocketApi::FileData::get(path.replace(QStringLiteral("<root>"), _rootPath));
        QCOMPARE(data.folder == _root, inFolder);
        QCOMPARE(data.folderRelativePath, relative);
        QCOMPARE(data.serverRelativePath, server);
    }

    void shareAnswers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("opensDialog");
        QTest::newRow("synced file") << QStringLiteral("<root>/sub/a.txt") << QStringLiteral("OK") << true;
        QTest::newRow("trailing slash kept") << QStringLiteral("<root>/sub/") << QStringLiteral("OK") << true;
        // The file does not exist yet at this point; menuItems is the test that writes it. Being
        // unknown to the server is enough for NOTSYNCED.
        QTest::newRow("never uploaded") << QStringLiteral("<root>/local-only.txt") << QStringLiteral("NOTSYNCED") << false;
        QTest::newRow("account root") << QStringLiteral("<root>") << QStringLiteral("CANNOTSHAREROOT") << false;
        QTest::newRow("outside") << QStringLiteral("/elsewhere/x") << QStringLiteral("NOP") << false;
    }

    void shareAnswers()
    {
        QFETCH(QString, path);
        QFETCH(QString, word);
        QFETCH(bool, opensDialog);
        path.replace(QStringLiteral("<root>"), _rootPath);
        Client client;
        QSignalSpy dialog(_folderMan->socketApi(), &SocketApi::shareCommandReceived);
        QVERIFY(client.waitFor([&] { return client.received.size() >= 2; }));
        client.received.clear();
        // The path comes back exactly as sent, with a trailing slash if it had one, so that a file
        // manager can match the answer to its question.
        QCOMPARE(client.ask("SHARE:" + path.toUtf8()), QStringList { QStringLiteral("SHARE:%1:%2").arg(word, path) });
        // The dialog is opened through this signal, so counting it shows that refused shares open
        // none.
        QCOMPARE(dialog.size(), opensDialog ? 1 : 0);
    }

    void menuItems_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("entries");
        // Bob holds this lock, so alice is told its owner and remaining time, and no entry to lock
        // or unlock is offered.
        QTest::newRow("locked on the server")
            << QStringLiteral("<root>/locked.txt")
            << QStringList { QStringLiteral("MENU_ITEM:LOCKED_FILE_OWNER:d:Locked by Bob B."), QStringLiteral("MENU_ITEM:LOCKED_FILE_DATE:d:Expires in 29 minutes"),
                   QStringLiteral("MENU_ITEM:ACTIVITY::Activity"), QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser"),
                   QStringLiteral("MENU_ITEM:SHARE::Share options"), QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK::Copy internal link") };
        // Entries that need the server's copy carry the d flag here, while locking is still
        // offered without it.
        QTest::newRow("never uploaded")
            << QStringLiteral("<root>/local-only.txt")
            << QStringList { QStringLiteral("MENU_ITEM:ACTIVITY:d:Activity"), QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK:d:Open in browser"),
                   QStringLiteral("MENU_ITEM:LOCK_FILE::Lock file"), QStringLiteral("MENU_ITEM:SHARE:d:Share options"),
                   QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK:d:Copy internal link") };
        QTest::newRow("conflict copy")
            << QStringLiteral("<root>/sub/a (conflicted copy 2026-01-02 030405).txt")
            << QStringList { QStringLiteral("MENU_ITEM:ACTIVITY:d:Activity"), QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK:d:Open in browser"),
                   QStringLiteral("MENU_ITEM:LOCK_FILE::Lock file"), QStringLiteral("MENU_ITEM:SHARE:d:Share options"),
                   QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK:d:Copy internal link"), QStringLiteral("MENU_ITEM:RESOLVE_CONFLICT::Resolve conflict …") };
        // Where the server has an editor for the type, EDIT takes the place of OPEN_PRIVATE_LINK
        // under the same title.
        QTest::newRow("editable in the browser")
            << QStringLiteral("<root>/notes.md")
            << QStringList { QStringLiteral("MENU_ITEM:ACTIVITY::Activity"), QStringLiteral("MENU_ITEM:EDIT::Open in browser"),
                   QStringLiteral("MENU_ITEM:LOCK_FILE::Lock file"), QStringLiteral("MENU_ITEM:SHARE::Share options"),
                   QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK::Copy internal link") };
        // Folders get neither the activity entry nor a lock entry.
        QTest::newRow("directory") << QStringLiteral("<root>/sub")
                                   << QStringList { QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser"),
                                          QStringLiteral("MENU_ITEM:SHARE::Share options"), QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK::Copy internal link") };
        // Several selected paths are joined by the character 0x1e. These two belong to different
        // sync folders, and such a selection gets no entries at all.
        QTest::newRow("two folders") << QStringLiteral("<root>/sub/a.txt\x1e<docs>/d.txt") << QStringList();
        QTest::newRow("outside") << QStringLiteral("/elsewhere/x") << QStringList();
    }

    void menuItems()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, entries);
        path.replace(QStringLiteral("<root>"), _rootPath).replace(QStringLiteral("<docs>"), _docs->cleanPath());
        for (const QString &file : path.split(QChar(0x1e))) {
            // Creates the files that exist only locally. The check on the prefix keeps the test
            // from writing to "/elsewhere/x".
            if (!QFileInfo::exists(file) && file.startsWith(_rootPath))
                QVERIFY(Test::writeFile(file, "x"));
        }
        Client client;
        QVERIFY(client.waitFor([&] { return client.received.size() >= 2; }));
        client.received.clear();
        // The frame of BEGIN and END comes even when there are no entries, so a file manager
        // always sees where the menu ends.
        entries.prepend(QStringLiteral("GET_MENU_ITEMS:BEGIN"));
        entries.append(QStringLiteral("GET_MENU_ITEMS:END"));
        QCOMPARE(client.ask("GET_MENU_ITEMS:" + path.toUtf8()), entries);
    }

    void openOnlyInsideSyncFolders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("opened");
        QTest::newRow("inside") << QStringLiteral("<root>/sub/a.txt") << QStringLiteral("<root>/sub/a.txt");
        QTest::newRow("outside") << QStringLiteral("/etc/passwd") << QString();
        QTest::newRow("climbing out") << QStringLiteral("<root>/../../../etc/passwd") << QString();
    }

    void openOnlyInsideSyncFolders()
    {
        QFETCH(QString, path);
        QFETCH(QString, opened);
        path.replace(QStringLiteral("<root>"), _rootPath);
        opened.replace(QStringLiteral("<root>"), _rootPath);
        _opener.opened.clear();
        Client client;
        for (const QByteArray verb : { QByteArray("OPEN:"), QByteArray("OPENNEWWINDOW:") })
            client.ask(verb + path.toUtf8());
        // Both verbs open the same file, so a path inside gives the URL twice and any other path
        // gives none. No extra wait is needed: ask() returns only after both commands were
        // handled.
        const QList<QUrl> expected = opened.isEmpty() ? QList<QUrl>() : QList<QUrl> { QUrl::fromLocalFile(opened), QUrl::fromLocalFile(opened) };
        QCOMPARE(_opener.opened, expected);
    }

    void copyAsPathAndPrivateLink()
    {
        Client client;
        // This command copies text and nothing else, so the path need not exist or lie in a sync
        // folder.
        client.ask("COPYASPATH:/any/path with spaces");
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/any/path with spaces"));
        client.ask("COPY_PRIVATE_LINK:" + _rootPath.toUtf8() + "/sub/a.txt");
        // The link has to be fetched first, so the clipboard is polled. It holds the path from
        // above until then, which does not begin with the server's address and so cannot pass for
        // the link.
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().startsWith(_base.toString()), 10000);
        QVERIFY(QGuiApplication::clipboard()->text().contains(QLatin1String("/f/")));
    }

    void secureFileDropLink_data()
    {
        QTest::addColumn<bool>("passwordDemanded");
        // First: the other row leaves its share behind.
        QTest::newRow("password demanded") << true;
        QTest::newRow("created, then reused") << false;
    }

    void secureFileDropLink()
    {
        QFETCH(bool, passwordDemanded);
        // A file drop takes uploads into a folder.
        const QString file = _rootPath + QStringLiteral("/sub");
        // Counts on the server, not in the client: shares of /sub that carry the name the command
        // gives them. That tells them from any other share of the folder.
        const auto commandShares = [this] {
            QStringList tokens;
            for (const QJsonObject &share : _server.shareRecords()) {
                if (share.value(QStringLiteral("path")).toString() == QLatin1String("/sub")
                    && share.value(QStringLiteral("name")).toString() == QLatin1String("Context menu share"))
                    tokens.append(share.value(QStringLiteral("token")).toString());
            }
            return tokens;
        };
        const auto enforcePassword = [this](bool on) {
            _server.mergeCapabilities(QJsonObject { { QStringLiteral("files_sharing"),
                QJsonObject { { QStringLiteral("public"),
                    QJsonObject { { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), on } } } } } } } });
        };
        enforcePassword(passwordDemanded);
        QSignalSpy dialog(_folderMan->socketApi(), &SocketApi::shareCommandReceived);
        Client client;
        // The second command finds the share that the first one made.
        for (int round = 1; round <= 2; ++round) {
            // Reset in each round, or the link left by the first round would satisfy the second
            // before its command had done anything.
            QGuiApplication::clipboard()->setText(QStringLiteral("before"));
            client.ask("COPY_SECUREFILEDROP_LINK:" + file.toUtf8());
            // With an enforced password the command cannot finish by itself. The share dialog must
            // open once per round, so the count equals the round number, and the clipboard has to
            // stay as it was.
            if (passwordDemanded) {
                // No password is asked for here: the share dialog, where one can be set, opens.
                QTRY_COMPARE_WITH_TIMEOUT(dialog.size(), round, 10000);
                QCOMPARE(dialog.last().first().toString(), file);
                QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text().contains(QLatin1String("/index.php/s/")), true, 10000);
                // Still one after the second round: the existing share was found again, not a
                // second one made.
                QCOMPARE(commandShares().size(), 1);
                QCOMPARE(QGuiApplication::clipboard()->text(), _base.toString() + QStringLiteral("/index.php/s/") + commandShares().first());
            }
        }
        QCOMPARE(commandShares().size(), passwordDemanded ? 0 : 1);
        if (!passwordDemanded)
            QVERIFY(dialog.isEmpty());
        // Neither answer is a failure worth a box.
        QVERIFY(!findTopLevel<QMessageBox>(QStringLiteral("sharingErrorBox")));
        // Put back for the tests that follow on the same server.
        enforcePassword(false);
    }

    void privateLinkOpensOrMails_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("mail");
        QTest::newRow("open") << QByteArray("OPEN_PRIVATE_LINK") << false;
        QTest::newRow("mail") << QByteArray("EMAIL_PRIVATE_LINK") << true;
    }

    void privateLinkOpensOrMails()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, mail);
        // The recorder is shared by all tests, so it has to be emptied before the count of 1 below
        // means anything.
        _opener.opened.clear();
        Client client;
        client.ask(command + ':' + _rootPath.toUtf8() + "/sub/a.txt");
        QTRY_COMPARE_WITH_TIMEOUT(_opener.opened.size(), 1, 10000);
        const QUrl opened = _opener.opened.first();
        // The expected link is built from the id that the server gave the file: the base address,
        // "/f/" and the number.
        const QString link = _base.toString() + QStringLiteral("/f/") + QString::number(_server.fileInfo(Alice, QStringLiteral("sub/a.txt"))->fileId);
        if (mail) {
            QCOMPARE(opened.scheme(), QStringLiteral("mailto"));
            // The link is escaped inside the mailto URL, so the query is decoded fully before it
            // is compared.
            const QUrlQuery query(opened);
            QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("I shared something with you"));
            QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), link);
        } else {
            QCOMPARE(opened, QUrl(link));
        }
    }

    void editOpensOnlyTheAccountsServer_data()
    {
        QTest::addColumn<QString>("file"); // below alice's folder ("<paused>": bob's paused one); written when missing
        QTest::addColumn<QString>("link"); // what the server answers; empty: its own editor link
        QTest::addColumn<bool>("asks"); // whether the server is asked at all
        QTest::addColumn<bool>("opens");
        QTest::newRow("own link") << QStringLiteral("notes.md") << QString() << true << true;
        QTest::newRow("type without an editor") << QStringLiteral("sub/a.txt") << QString() << false << false;
        // In the paused folder, where no sync uploads it meanwhile.
        QTest::newRow("never uploaded") << QStringLiteral("<paused>/draft.md") << QString() << false << false;
        // From here on the server is told to answer with a link that is not its own. It is still
        // asked, but the link must not be opened.
        QTest::newRow("another server") << QStringLiteral("notes.md") << QStringLiteral("https://elsewhere.invalid/edit") << true << false;
        // The token becomes the server's own address with the next port: for port 4000 the link
        // points to 4001. The same host alone must not be enough.
        QTest::newRow("another port") << QStringLiteral("notes.md") << QStringLiteral("<base+1>/edit") << true << false;
        QTest::newRow("another scheme") << QStringLiteral("notes.md") << QStringLiteral("file:///etc/passwd") << true << false;
    }

    void editOpensOnlyTheAccountsServer()
    {
        QFETCH(QString, file);
        QFETCH(QString, link);
        QFETCH(bool, asks);
        QFETCH(bool, opens);
        QUrl otherPort = _base;
        otherPort.setPort(_base.port() + 1);
        link.replace(QStringLiteral("<base+1>"), otherPort.toString());
        // Rows marked <paused> lie in bob's folder, all others below alice's root.
        const QString path = file.startsWith(QLatin1String("<paused>")) ? QString(file).replace(QStringLiteral("<paused>"), _paused->cleanPath())
                                                                          : _rootPath + QLatin1Char('/') + file;
        if (!QFileInfo::exists(path))
            QVERIFY(Test::writeFile(path, "# Draft\n"));
        _server.setDirectEditingLink(link);
        _server.clearRequestLog();
        _opener.opened.clear();
        // Messages are captured over all tests, so earlier rows have already added refusals; only
        // the increase by one counts.
        const int refusedBefore = Test::countMessages(QStringLiteral("Not opening a direct-editing link"));
        Client client;
        client.ask("EDIT:" + path.toUtf8());
        if (opens) {
            QTRY_COMPARE_WITH_TIMEOUT(_opener.opened.size(), 1, 10000);
            const QUrl opened = _opener.opened.first();
            QVERIFY2(opened.toString().startsWith(_base.toString() + QStringLiteral("/index.php/apps/files/directEditing/text")), qPrintable(opened.toString()));
            QCOMPARE(QUrlQuery(opened).queryItemValue(QStringLiteral("fileId")), QString::number(_server.fileInfo(Alice, file)->fileId));
        } else if (asks) {
            // A refusal opens nothing, so the log message is the sign that the answer has arrived.
            // Only after it does an empty recorder prove anything.
            QTRY_COMPARE_WITH_TIMEOUT(Test::countMessages(QStringLiteral("Not opening a direct-editing link")), refusedBefore + 1, 10000);
            QVERIFY(_opener.opened.isEmpty());
        } else {
            // A request, had one been sent, would be seen before that of the editable file.
            _server.setDirectEditingLink({});
            // notes.md serves as a probe here. It is known to give one request, so once its link
            // has opened, any earlier request would be in the log too.
            client.ask("EDIT:" + _rootPath.toUtf8() + "/notes.md");
            QTRY_COMPARE_WITH_TIMEOUT(_opener.opened.size(), 1, 10000);
            QVERIFY(_opener.opened.first().toString().contains(QLatin1String("fileId=") + QString::number(_server.fileInfo(Alice, QStringLiteral("notes.md"))->fileId)));
        }
        QList<TestServer::LoggedRequest> posts;
        for (const auto &request : _server.requestLog()) {
            if (request.path.endsWith(QLatin1String("/directEditing/open")))
                posts.append(request);
        }
        // One request in each case: the row's own where the server is asked, and only the probe's
        // where it is not.
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().method, QByteArray("POST"));
        // The answer format stays in the query, the parameters come as the form body.
        QVERIFY(posts.first().query.contains("format=json"));
        // The same body fits all rows, because each request that is sent, the probe included, is
        // for notes.md in the root. The slash is escaped as %2F.
        QCOMPARE(posts.first().body, QByteArray("path=%2Fnotes.md&editorId=text"));
        _server.setDirectEditingLink({});
    }

    void deleteItem_data()
    {
        QTest::addColumn<QString>("path"); // "<root>": alice's folder, "<outside>": a folder of no sync
        QTest::addColumn<QString>("answer"); // empty: no question may be asked
        QTest::addColumn<bool>("deleted");
        QTest::newRow("confirmed") << QStringLiteral("<root>/sub/gone.txt") << QStringLiteral("Yes") << true;
        QTest::newRow("declined") << QStringLiteral("<root>/sub/gone.txt") << QStringLiteral("No") << false;
        QTest::newRow("outside") << QStringLiteral("<outside>/gone.txt") << QString() << false;
        QTest::newRow("climbing out") << QStringLiteral("<root>/../outside/gone.txt") << QString() << false;
        QTest::newRow("folder root") << QStringLiteral("<root>") << QString() << false;
    }

    void deleteItem()
    {
        QFETCH(QString, path);
        QFETCH(QString, answer);
        QFETCH(bool, deleted);
        const QString outside = QFileInfo(_rootPath + QStringLiteral("/../outside")).absoluteFilePath();
        QVERIFY(QDir().mkpath(outside));
        path.replace(QStringLiteral("<root>"), _rootPath).replace(QStringLiteral("<outside>"), outside);
        // A path that climbs out is cleaned first, so that the file created and checked is the one
        // it really names: "<root>/../outside/gone.txt" becomes the file in the folder beside the
        // root.
        const QString target = QFileInfo(path).isDir() ? path : QDir::cleanPath(path);
        if (!QFileInfo(target).isDir()) {
            // Written anew for each row, since the confirmed deletion has removed it.
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        auto asked = std::make_shared<bool>(false);
        auto active = std::make_shared<bool>(true);
        // Even when no question may come, an answer stands ready: a box shown by mistake is
        // declined and noted in asked, and the test fails instead of hanging.
        answerWhileActive(QStringLiteral("confirmDeletion"), answer.isEmpty() ? QStringLiteral("No") : answer, asked, active);
        Client client;
        client.ask("DELETE_ITEM:" + path.toUtf8());
        *active = false;
        QCOMPARE(*asked, !answer.isEmpty());
        QCOMPARE(!QFileInfo::exists(target), deleted);
        // A file in the same folder must survive each row, which matters most for the row that
        // names the folder root.
        QVERIFY(QFileInfo::exists(_rootPath + QStringLiteral("/sub/a.txt")));
    }

    void moveItem_data()
    {
        QTest::addColumn<QString>("source"); // below alice's folder
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("target"); // "<outside>": a folder of no sync
        QTest::addColumn<bool>("moved");
        QTest::newRow("within the folder") << QStringLiteral("sub/new.txt") << QStringLiteral("sub/new.txt") << QStringLiteral("moved.txt") << true;
        // The tag in brackets is taken out of the proposed name, so the dialog offers the name of
        // the file that the copy came from.
        QTest::newRow("conflict copy proposes its file")
            << QStringLiteral("sub/c (conflicted copy 2026-01-01 120000).txt") << QStringLiteral("sub/c.txt") << QStringLiteral("sub/c2.txt") << true;
        // sub/b.txt exists, and the command has to leave it alone even though the dialog hands it
        // over as the chosen target.
        QTest::newRow("replaces nothing") << QStringLiteral("sub/new.txt") << QStringLiteral("sub/new.txt") << QStringLiteral("sub/b.txt") << false;
        QTest::newRow("out of the sync folders") << QStringLiteral("sub/new.txt") << QStringLiteral("sub/new.txt") << QStringLiteral("<outside>/new.txt") << false;
    }

    void moveItem()
    {
        QFETCH(QString, source);
        QFETCH(QString, proposed);
        QFETCH(QString, target);
        QFETCH(bool, moved);
        const QString outside = QFileInfo(_rootPath + QStringLiteral("/../outside")).absoluteFilePath();
        QVERIFY(QDir().mkpath(outside));
        target = target.startsWith(QLatin1String("<outside>")) ? target.replace(QStringLiteral("<outside>"), outside)
                                                                  : _rootPath + QLatin1Char('/') + target;
        const QString from = _rootPath + QLatin1Char('/') + source;
        {
            QFile file(from);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("moving");
        }
        // Taken before the command, to show later that a refused move did not change the target. A
        // missing file counts as empty, which fits the target outside the sync folders.
        const QByteArray targetBefore = [&] { QFile f(target); return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(); }();
        QString offered;
        // Queued before the command is sent, because the dialog may already show while ask()
        // waits. The lambda uses locals by reference, so the test must not end before it has run.
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(findTopLevel<QFileDialog>(QStringLiteral("socketApiMoveDialog")));
            auto *dialog = findTopLevel<QFileDialog>(QStringLiteral("socketApiMoveDialog"));
            offered = dialog->selectedFiles().value(0);
            // What the dialog hands on once the user has picked a place (and agreed to replace).
            QMetaObject::invokeMethod(dialog, "fileSelected", Q_ARG(QString, target));
            dialog->close();
        });
        Client client;
        client.ask("MOVE_ITEM:" + from.toUtf8());
        // Waits until the lambda has read the proposal. If the dialog never appeared, offered
        // stays empty and the test fails here.
        QTRY_VERIFY(!offered.isEmpty());
        QCOMPARE(offered, _rootPath + QLatin1Char('/') + proposed);
        QCOMPARE(QFileInfo::exists(from), !moved);
        if (moved) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("moving"));
            // The moved file is taken away again, as is the source after a refusal, so that the
            // next row starts from the same files.
            QVERIFY(file.remove());
        } else {
            QFile file(target);
            QCOMPARE(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), targetBefore);
            // A refused move has to be explained in a box, which is closed so that later tests do
            // not find it.
            QTRY_VERIFY(findTopLevel<QMessageBox>(QStringLiteral("socketApiMessageBox")));
            findTopLevel<QMessageBox>(QStringLiteral("socketApiMessageBox"))->close();
            QFile::remove(from);
        }
    }

    void resolveConflictOpensTheDialog()
    {
        const QString conflict = _rootPath + QStringLiteral("/sub/a (conflicted copy 2026-01-01 120000).txt");
        {
            QFile file(conflict);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        Client client;
        client.ask("RESOLVE_CONFLICT:" + _rootPath.toUtf8() + "/sub/a.txt");
        // sub/a.txt is no conflict copy, so the command does nothing for it. Only then is the real
        // copy tried, so a dialog found below can belong to that one alone.
        QVERIFY(!findTopLevel<QDialog>(QStringLiteral("socketApiConflictDialog")));
        client.ask("RESOLVE_CONFLICT:" + conflict.toUtf8());
        QTRY_VERIFY(findTopLevel<QDialog>(QStringLiteral("socketApiConflictDialog")));
        findTopLevel<QDialog>(QStringLiteral("socketApiConflictDialog"))->reject();
        QVERIFY(QFile::remove(conflict));
    }

    void encryptWithoutKeysExplains()
    {
        QVERIFY(QDir(_rootPath).mkpath(QStringLiteral("empty")));
        Client client;
        client.ask("ENCRYPT:" + _rootPath.toUtf8() + "/empty");
        QTRY_VERIFY(findTopLevel<QMessageBox>(QStringLiteral("socketApiMessageBox")));
        auto *box = findTopLevel<QMessageBox>(QStringLiteral("socketApiMessageBox"));
        // The title names the folder by its path below the sync root, not by its full local path.
        QCOMPARE(box->windowTitle(), QStringLiteral("Failed to encrypt folder at \"empty\""));
        QVERIFY(box->text().contains(_alice->account()->prettyName()));
        box->close();
        // rmdir removes only an empty folder, so this also shows that the failed command put
        // nothing inside.
        QVERIFY(QDir(_rootPath).rmdir(QStringLiteral("empty")));
    }

    void uploadFilesFrom_data()
    {
        QTest::addColumn<QString>("localPath"); // "<dir>" is the prepared folder
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("error"); // empty: success
        const QString alice = QStringLiteral("<alice>");
        QTest::newRow("pdfs") << QStringLiteral("<dir>") << QStringLiteral("Uploads") << QStringLiteral("\\.pdf") << alice << QString();
        QTest::newRow("existing destination") << QStringLiteral("<dir>") << QStringLiteral("/sub") << QStringLiteral("\\.pdf") << alice
                                              << QStringLiteral("Destination /sub already exists");
        QTest::newRow("relative path") << QStringLiteral("relative/dir") << QStringLiteral("U1") << QStringLiteral("\\.pdf") << alice
                                       << QStringLiteral("Local path must be a an absolute path");
        QTest::newRow("bad pattern") << QStringLiteral("<dir>") << QStringLiteral("U2") << QStringLiteral("(") << alice
                                     << QStringLiteral("missing closing parenthesis");
        QTest::newRow("unknown account") << QStringLiteral("<dir>") << QStringLiteral("U3") << QStringLiteral("\\.pdf") << QStringLiteral("nobody")
                                         << QStringLiteral("Unknown account nobody");
        // Two things are wrong in this row. The error about the path shows that the path is
        // checked before the account is looked up.
        QTest::newRow("relative path of an unknown account") << QStringLiteral("relative/dir") << QStringLiteral("U5") << QStringLiteral("\\.pdf")
                                                             << QStringLiteral("nobody") << QStringLiteral("Local path must be a an absolute path");
        QTest::newRow("server refuses the files") << QStringLiteral("<dir>") << QStringLiteral("Refused") << QStringLiteral("\\.pdf") << alice
                                                  << QStringLiteral("Upload failed");
        QTest::newRow("while a folder syncs") << QStringLiteral("<dir>") << QStringLiteral("Busy") << QStringLiteral("\\.pdf") << alice << QString();
        // The remote path is refused, not resolved, and the message shows it with the leading
        // slash that the request left out.
        QTest::newRow("climbing remote path") << QStringLiteral("<dir>") << QStringLiteral("U4/../../x") << QStringLiteral("\\.pdf") << alice
                                              << QStringLiteral("Invalid remote path /U4/../../x");
    }

    void uploadFilesFrom()
    {
        QFETCH(QString, localPath);
        QFETCH(QString, remotePath);
        QFETCH(QString, pattern);
        QFETCH(QString, account);
        QFETCH(QString, error);
        const QString dir = newDir(QStringLiteral("upload"));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("deep")));
        for (const QString &name : { QStringLiteral("a.pdf"), QStringLiteral("deep/b.PDF"), QStringLiteral("c.txt"), QStringLiteral("deep/d.pdf.txt") }) {
            QFile file(dir + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Each file contains its own relative name, so its content on the server tells which
            // file arrived there.
            file.write(name.toUtf8());
            QVERIFY(file.flush());
            // Old enough to count as settled for the upload.
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        localPath.replace(QStringLiteral("<dir>"), dir);
        account.replace(QStringLiteral("<alice>"), _alice->account()->displayName());
        const QJsonObject request { { QStringLiteral("id"), QStringLiteral("u") },
            { QStringLiteral("arguments"),
                QJsonObject { { QStringLiteral("localPath"), localPath }, { QStringLiteral("remotePath"), remotePath },
                    { QStringLiteral("pattern"), pattern }, { QStringLiteral("account"), QJsonObject { { QStringLiteral("name"), account } } } } } };
        // Alice's folder syncs the whole account meanwhile: what counts is where the prepared
        // files went.
        const auto preparedOnServer = [this] {
            // Looks for the prepared names anywhere in alice's account, so a file uploaded to a
            // wrong place is found as well.
            QStringList paths;
            for (const QString &path : serverPaths()) {
                const QString name = path.section(QLatin1Char('/'), -1);
                if (name == QLatin1String("a.pdf") || name == QLatin1String("b.PDF") || name == QLatin1String("c.txt") || name == QLatin1String("d.pdf.txt"))
                    paths.append(path);
            }
            paths.sort();
            return paths;
        };
        // Files that earlier rows uploaded are still on the server, so a failed upload is measured
        // against this list and not against an empty one.
        const QStringList before = preparedOnServer();
        // Only uploads into Refused fail. The destination folder can still be created, so the
        // error comes from the files themselves.
        if (remotePath == QLatin1String("Refused"))
            _server.injectFault("PUT", QStringLiteral("^/remote\\.php/dav/files/alice/Refused/"), 500, {}, -1);
        if (remotePath == QLatin1String("Busy")) {
            // One engine runs at a time: the upload waits for the folder's run.
            if (!_root->isBusy())
                _root->startSync();
            QVERIFY(QTest::qWaitFor([] { return SyncEngine::isAnySyncRunning(); }, 5000));
        }
        Client client;
        client.send("V2/UPLOAD_FILES_FROM:" + QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        // The result is sent when the upload has ended, so it is awaited by its own name. The
        // marker of ask() could be answered long before.
        QVERIFY(client.waitFor([&] { return !client.received.filter(QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:")).isEmpty(); }));
        const QString line = client.received.filter(QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:")).first();
        // The verb ends at the first colon and the JSON begins right after it; the later colons
        // belong to the JSON.
        const QJsonObject result = QJsonDocument::fromJson(line.mid(line.indexOf(QLatin1Char(':')) + 1).toUtf8())
                                       .object().value(QStringLiteral("arguments")).toObject();
        // Done before the checks, so that a failing one cannot leave the fault in place for later
        // tests.
        _server.clearFaults();
        if (!error.isEmpty()) {
            QCOMPARE(result.value(QStringLiteral("error")).toString(), error);
            QCOMPARE(preparedOnServer(), before);
            return;
        }
        QCOMPARE(result.value(QStringLiteral("localPath")).toString(), localPath);
        QStringList synced;
        for (const QJsonValue &value : result.value(QStringLiteral("syncedFiles")).toArray())
            synced.append(value.toString());
        synced.sort();
        // Paths are relative to the uploaded folder, and folders made on the way are listed too.
        // The pattern "\.pdf" takes "b.PDF", so case does not count, but not "d.pdf.txt", so it
        // has to match at the end of the name.
        QCOMPARE(synced, (QStringList { QStringLiteral("a.pdf"), QStringLiteral("deep"), QStringLiteral("deep/b.PDF") }));
        QCOMPARE(_server.fileContent(Alice, remotePath + QStringLiteral("/deep/b.PDF")), QByteArray("deep/b.PDF"));
        QVERIFY(!_server.fileInfo(Alice, remotePath + QStringLiteral("/c.txt")));
        QVERIFY(!_server.fileInfo(Alice, remotePath + QStringLiteral("/deep/d.pdf.txt")));
        // The job's private journal goes with it.
        QTRY_COMPARE(QDir(Platform::runtimeFolder()).entryList({ QStringLiteral("socketupload-*") }), QStringList());
    }

    void lockFileReachesTheServer()
    {
        const QString file = _rootPath + QStringLiteral("/sub/b.txt");
        Client client;
        client.ask("LOCK_FILE:" + file.toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(_server.fileInfo(Alice, QStringLiteral("sub/b.txt"))->lock.locked, 10000);
        // The server knows of the lock before the client has noted it. The menu depends on the
        // client's own record, so asking for it without this second wait could still give the
        // entry from before the lock.
        QTRY_COMPARE_WITH_TIMEOUT(_alice->account()->fileLockStatus(_root->journalDb(), QStringLiteral("sub/b.txt")),
            SyncFileItem::LockStatus::LockedItem, 10000);
        // The lock is alice's own, so the menu offers to undo it, unlike for locked.txt, which bob
        // holds.
        QCOMPARE(client.ask("GET_MENU_ITEMS:" + file.toUtf8()).filter(QStringLiteral("UNLOCK_FILE")),
            QStringList { QStringLiteral("MENU_ITEM:UNLOCK_FILE::Unlock file") });
    }
};

// A full QApplication is needed: the tests look for widgets, press buttons and read the clipboard.
TLN_TEST_MAIN_IMPL(TestSocketApi, QApplication)
#include "tst_socketapi.moc"
