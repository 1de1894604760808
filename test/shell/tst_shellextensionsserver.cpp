// The shell-extension server, played by a local-socket client: thumbnails from the server's
// previews, custom states from the journal refreshed by one listing, and the limits on what a
// client may send.

#include "../foldermanager/foldertestsupport.h"

#include "common/shellextensionutils.h"
#include "platform/localsocket.h"
#include "shellextensionsserver.h"
#include "socketapi/socketapi.h"

#include <QApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSignalSpy>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

/// One extension request: connects, sends, and collects the reply until the program hangs up.
struct Request
{
    // Connecting happens on construction, so a Request that is never sent to still occupies the
    // server as an open, silent connection. A failed connect is not reported here: the reply then
    // stays empty and parses to an object without a version, which differs from emptyReply.
    explicit Request(const QString &server)
    {
        // The handler captures this, so a Request has to stay where it was built.
        QObject::connect(&socket, &QIODevice::readyRead, &socket, [this] { reply += socket.readAll(); });
        socket.connectToServer(server);
        socket.waitForConnected(5000);
    }
    void send(const QByteArray &data)
    {
        socket.write(data);
        socket.flush();
    }
    QJsonObject waitForReply()
    {
        // The hang-up is the only end mark of a reply; no length or terminator is looked for.
        // qWaitFor keeps the event loop turning, which matters because the server lives in this
        // same process.
        QTest::qWaitFor([this] { return socket.state() == QLocalSocket::UnconnectedState; }, 15000);
        reply += socket.readAll();
        // After a timeout or a reply cut short, parsing fails and gives an empty object, so the
        // caller's comparison fails rather than this function.
        return QJsonDocument::fromJson(reply).object();
    }
    QLocalSocket socket;
    QByteArray reply;
};

// Well-formed messages come from the protocol's own encoder; only the "old version" and "over 64
// KiB" rows write their bytes by hand.
QByteArray message(const QVariantMap &payload)
{
    return VfsShellExtensions::Protocol::createJsonMessage(payload);
}

QVariantMap thumbnail(const QString &path, int width, int height)
{
    return { { QStringLiteral("thumbnailProviderRequest"),
        QVariantMap { { QStringLiteral("filePath"), path },
            { QStringLiteral("fileSize"), QVariantMap { { QStringLiteral("width"), width }, { QStringLiteral("height"), height } } } } } };
}

QVariantMap customState(const QString &path)
{
    return { { QStringLiteral("customStateProviderRequest"), QVariantMap { { QStringLiteral("filePath"), path } } } };
}

// What a refused request gets: a version and nothing else. Tests compare the whole object, so one
// extra key in a reply makes them fail.
const QJsonObject emptyReply { { QStringLiteral("version"), QStringLiteral("2.0") } };
} // namespace

// All tests share one server, one synced folder and one extension server, and run in the order
// they are declared.
class TestShellExtensionsServer : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<ShellExtensionsServer> _extensions;
    Folder *_folder = nullptr;
    // Canonical and without a trailing slash, so requests append paths that begin with a
    // separator.
    QString _root;

    /// A round trip on the socket API: the program has handled what was written before it.
    static void barrier()
    {
        QLocalSocket api;
        api.connectToServer(SocketApi::serverName());
        api.waitForConnected(5000);
        api.write("VERSION\n");
        QByteArray got;
        // The answer may arrive in pieces and after the registration lines that a new connection
        // gets, so the bytes are added up and searched as a whole.
        QTest::qWaitFor([&] { return (got += api.readAll()).contains("VERSION:"); }, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before any account or folder manager exists, so that their settings land in a
        // temporary folder.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY2(base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Alice, Password);
        for (const char *name : { "pics/a.png", "pics/b.png", "pics/gone.png" })
            _server.putFile(Alice, QString::fromLatin1(name), "x");
        // a.png gets both a lock and a share before the first sync, while b.png gets neither. The
        // state test relies on this when it expects two states for a.png.
        TestServer::LockInfo lock;
        lock.locked = true;
        lock.owner = Alice;
        lock.ownerDisplayName = Alice;
        lock.time = QDateTime::currentSecsSinceEpoch();
        _server.setLock(Alice, QStringLiteral("pics/a.png"), lock);
        _server.setShared(Alice, QStringLiteral("pics/a.png"), true);
        AccountState *alice = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, Password);
        QVERIFY(alice->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        _root = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("alice"))).canonicalFilePath();
        _folder = _folderMan->addFolder(alice, Test::definition(QStringLiteral("f"), _root));
        // The spy is in place before the sync is scheduled, so a quick finish cannot be missed.
        QSignalSpy finished(_folder, &Folder::syncFinished);
        _folderMan->scheduleFolder(_folder);
        QVERIFY(finished.wait(30000));
        QVERIFY(QFile::exists(_root + QStringLiteral("/pics/a.png")));
        // Removed only after the sync: the file was known to the client by then, but the server
        // now has no preview to give. The "server answers 404" row needs this order.
        _server.remove(Alice, QStringLiteral("pics/gone.png"));
        _extensions = std::make_unique<ShellExtensionsServer>();
        QVERIFY(!_extensions->serverName().isEmpty());
        Test::startCapturingMessages();
    }

    void cleanupTestCase()
    {
        // The extension server goes before the folder manager, the reverse of their creation.
        _extensions.reset();
        _folderMan.reset();
    }

    // The extension finds the server by its well-known name, in the user's private runtime folder;
    // a socket file that a run left behind does not keep the name taken.
    void listensOnTheWellKnownName()
    {
        const QString name = Platform::localSocketPath(VfsShellExtensions::serverNameForApplicationNameDefault());
        QCOMPARE(_extensions->serverName(), name);
        QCOMPARE(QFileInfo(name).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
            QFileDevice::Permissions());
        // The running server must let go of the name first. An ordinary file then takes the place
        // of a leftover socket, and the new server has to claim the path all the same. It stays in
        // _extensions for the tests that follow.
        _extensions.reset();
        QFile stale(name);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        _extensions = std::make_unique<ShellExtensionsServer>();
        QCOMPARE(_extensions->serverName(), name);
        // Holding the right name is not enough: a full round trip shows that the new server also
        // accepts and answers.
        Request request(_extensions->serverName());
        request.send(message({ { QStringLiteral("other"), 1 } }));
        QCOMPARE(request.waitForReply(), emptyReply);
    }

    void thumbnails_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("image");
        QTest::newRow("synced file") << QStringLiteral("/pics/a.png") << 256 << true;
        // Appended to the root as it stands, so the path mixes both kinds of separator where the
        // native one is a slash.
        QTest::newRow("backslashes") << QStringLiteral("\\pics\\b.png") << 64 << true;
        QTest::newRow("width 0") << QStringLiteral("/pics/a.png") << 0 << false;
        QTest::newRow("server answers 404") << QStringLiteral("/pics/gone.png") << 64 << false;
        QTest::newRow("outside the folder") << QStringLiteral("/../elsewhere.png") << 64 << false;
        // With nothing appended, the request names the sync folder itself.
        QTest::newRow("folder root") << QString() << 64 << false;
    }

    void thumbnails()
    {
        QFETCH(QString, path);
        QFETCH(int, width);
        QFETCH(bool, image);
        Request request(_extensions->serverName());
        // Only the root is converted, so that the separators in the row reach the server
        // unchanged.
        request.send(message(thumbnail(QDir::toNativeSeparators(_root) + path, width, width)));
        const QJsonObject reply = request.waitForReply();
        if (!image) {
            QCOMPARE(reply, emptyReply);
            return;
        }
        // The synced file holds just "x", so a PNG that decodes cannot be its own content. Missing
        // or broken data gives a null image of size 0x0, which fails the comparison with, say,
        // 256x256.
        const QImage decoded = QImage::fromData(QByteArray::fromBase64(reply.value(QStringLiteral("thumbnailData")).toString().toLatin1()), "PNG");
        QCOMPARE(decoded.size(), QSize(width, width));
    }

    void malformedRequestsGetTheEmptyReply_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("old version") << QByteArray(R"({"version":"1.0","customStateProviderRequest":{"filePath":"x"}})");
        QTest::newRow("no request") << message({ { QStringLiteral("other"), 1 } });
        // 70 * 1024 is 71680 bytes against a limit of 65536. The brackets never close, so the data
        // is no complete message, and the reply has to come from the limit.
        QTest::newRow("over 64 KiB") << QByteArray(70 * 1024, '[');
    }

    void malformedRequestsGetTheEmptyReply()
    {
        QFETCH(QByteArray, data);
        Request request(_extensions->serverName());
        request.send(data);
        QCOMPARE(request.waitForReply(), emptyReply);
    }

    void requestInTwoParts()
    {
        Request request(_extensions->serverName());
        const QByteArray whole = message(customState(_root + QStringLiteral("/pics/b.png")));
        request.send(whole.left(10));
        // Without this round trip both parts could arrive in a single read, and the joining of a
        // split message would go untested.
        barrier();
        request.send(whole.mid(10));
        QVERIFY(request.waitForReply().contains(QStringLiteral("customStateData")));
    }

    void customStatesOneListingForSiblings()
    {
        Test::capturedMessages().clear();
        Request first(_extensions->serverName());
        Request second(_extensions->serverName());
        first.send(message(customState(_root + QStringLiteral("/pics/a.png"))));
        // Makes sure that the request for a.png has been taken up before its sibling's is sent.
        barrier();
        second.send(message(customState(_root + QStringLiteral("/pics/b.png"))));
        const QJsonObject firstReply = first.waitForReply();
        const QJsonObject secondReply = second.waitForReply();
        QCOMPARE(firstReply.value(QStringLiteral("customStateData")).toObject().value(QStringLiteral("states")).toArray(),
            (QJsonArray { 0, 1 }));
        QVERIFY(secondReply.contains(QStringLiteral("customStateData")));
        // Fetched a moment ago: answered from the journal, without another listing.
        Test::capturedMessages().clear();
        Request again(_extensions->serverName());
        again.send(message(customState(_root + QStringLiteral("/pics/a.png"))));
        QCOMPARE(again.waitForReply().value(QStringLiteral("customStateData")).toObject().value(QStringLiteral("states")).toArray(),
            (QJsonArray { 0, 1 }));
        // The reply is the same whether it comes from the journal or from a listing, so only the
        // log message tells the two apart. The log was cleared just before this request for that
        // reason.
        QVERIFY(!Test::capturedMessages().filter(QStringLiteral("Returning data from SyncJournal")).isEmpty());
    }

    void silentExtensionStallsNothing()
    {
        Request silent(_extensions->serverName());
        QLocalSocket api;
        api.connectToServer(SocketApi::serverName());
        QVERIFY(api.waitForConnected(5000));
        api.write("VERSION\n");
        QByteArray got;
        QVERIFY(QTest::qWaitFor([&] { return (got += api.readAll()).contains("VERSION:"); }, 10000));
        // The idle connection must still be open, or the answer above might have come only because
        // the server had dropped it.
        QCOMPARE(silent.socket.state(), QLocalSocket::ConnectedState);
    }
};

TLN_TEST_MAIN_IMPL(TestShellExtensionsServer, QApplication)
#include "tst_shellextensionsserver.moc"
