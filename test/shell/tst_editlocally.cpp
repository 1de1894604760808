// Edit-locally links against the test server with real folders: the link's grammar, what is
// refused before anything reaches the server, the server's confirmation of the token, the
// single-item sync, the lock and what the desktop is asked to open.

#include "../foldermanager/foldertestsupport.h"

#include "editlocallyjob.h"
#include "editlocallymanager.h"
#include "editlocallyverificationjob.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMutex>
#include <QSignalSpy>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");
const QString Password = QStringLiteral("secret");
// The local checks and the server's refusal are both expected to end in this one title, so the
// tests tell the two cases apart by counting POST requests, not by the text.
const QString Validation = QStringLiteral("Could not validate the request to open a file from server.");

/// Records what the program asks the desktop to open; the call comes from a worker thread.
class OpenRecorder : public QObject
{
    Q_OBJECT
public:
    // Returns a copy made while the mutex is held, so the test can compare the list at leisure
    // while another thread may still be appending to it.
    QList<QUrl> opened() const
    {
        QMutexLocker locker(&_mutex);
        return _opened;
    }
    void clear()
    {
        QMutexLocker locker(&_mutex);
        _opened.clear();
    }
public Q_SLOTS:
    void open(const QUrl &url)
    {
        QMutexLocker locker(&_mutex);
        _opened.append(url);
    }

private:
    // Mutable because the const reader has to lock it too.
    mutable QMutex _mutex;
    QList<QUrl> _opened;
};

// 128 characters of one letter: the length and alphabet that pass the local check. The server does
// not know such a token unless it issued it, so the string serves both to get past the form check
// and to be refused later. A different fill gives a different token.
QString validToken(QChar fill = QLatin1Char('a'))
{
    return QString(128, fill);
}
} // namespace

// Every test shares one server, one connected account and one synced folder tree, built once in
// initTestCase. A test builds a link, hands it to the manager, then looks at three records: the
// titles in _notified, the URLs in _opener and the server's request log. Qt Test runs the slots in
// the order they are declared, and init empties only those records. Files, locks and local changes
// made by one test therefore stay for the ones after it, so a new test should use a file of its
// own.
class TestEditLocally : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountState *_alice = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_root = nullptr; // alice's whole account, alias "b-root"
    Folder *_doc = nullptr; // alice's "/Doc", alias "a-doc", never synced
    QString _rootPath;
    OpenRecorder _opener;
    QStringList _notified;

    // Reads the account, so it works only once initTestCase has set _alice. The port is part of
    // the id, and links without a user argument carry it.
    QString userId() const { return _alice->account()->userIdAtHostWithPort(); }

    // An empty user stands for alice. setPath takes decoded text, so spaces, umlauts and dot
    // segments can be passed as they are. For top.txt the path becomes "/", the user id,
    // "/top.txt".
    QUrl link(const QString &path, const QString &token, const QString &user = {}) const
    {
        QUrl url(QStringLiteral("cv://open"));
        url.setPath(QLatin1Char('/') + (user.isEmpty() ? userId() : user) + QLatin1Char('/') + path);
        url.setQuery(QStringLiteral("token=") + token);
        return url;
    }

    // An empty pathPart matches every path, which is how the tests ask whether there was any LOCK
    // at all.
    QList<TestServer::LoggedRequest> requests(const QByteArray &method, const QString &pathPart) const
    {
        QList<TestServer::LoggedRequest> found;
        for (const auto &request : _server.requestLog()) {
            if (request.method == method && request.path.contains(pathPart))
                found.append(request);
        }
        return found;
    }

    // The spy is created before the folder is scheduled, so a quick finish cannot be missed. A
    // failing QVERIFY leaves only this helper, not its caller, which is why the caller checks the
    // sync result itself.
    void syncNow(Folder *folder)
    {
        QSignalSpy finished(folder, &Folder::syncFinished);
        _folderMan->scheduleFolder(folder);
        QVERIFY(finished.wait(30000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        Test::startCapturingMessages();
        // Later rules win: debug output is on for every category except Qt's own. The search for a
        // leaked token thus covers the program's most talkative level too.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Alice, Password, QStringLiteral("Alice A."));
        _server.putFile(Alice, QStringLiteral("Docs/report.txt"), "report");
        _server.putFile(Alice, QStringLiteral("Doc/x.txt"), "x");
        _server.putFile(Alice, QStringLiteral("top.txt"), "top");
        _server.putFile(Alice, QStringLiteral("Blocked/z.txt"), "z");
        TestServer::LockInfo lock;
        lock.locked = true;
        lock.owner = Bob;
        lock.ownerDisplayName = QStringLiteral("Bob B.");
        // The lock starts now and lasts 1800 seconds, so it is still in force when the test for a
        // file held by Bob runs.
        lock.time = QDateTime::currentSecsSinceEpoch();
        lock.timeout = 1800;
        _server.putFile(Alice, QStringLiteral("Docs/held.txt"), "held");
        _server.setLock(Alice, QStringLiteral("Docs/held.txt"), lock);
        _alice = Test::addConnectedAccount(_base, QStringLiteral("0"), Alice, Password);
        QVERIFY(_alice->isConnected());

        _folderMan = std::make_unique<FolderMan>();
        // The tests compare opened URLs for exact equality, so the root is stored with symbolic
        // links resolved; a temporary directory may well be reached through one.
        _rootPath = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("alice"))).canonicalFilePath();
        _root = _folderMan->addFolder(_alice, Test::definition(QStringLiteral("b-root"), _rootPath));
        _doc = _folderMan->addFolder(_alice,
            Test::definition(QStringLiteral("a-doc"), Test::TestEnvironment::makeTempDir(QStringLiteral("doc")), QStringLiteral("/Doc")));
        QVERIFY(_root && _doc);
        // Paused before anything is scheduled, so this folder stays without a sync; it is there
        // for folderChoice, which needs two folders covering the same remote path.
        _doc->setSyncPaused(true);
        // Must be in the journal before the first sync. The "blocked by selective sync" row of
        // folderChoice relies on it.
        _root->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("Blocked/") });
        syncNow(_root);
        QCOMPARE(_root->syncResult().status(), SyncResult::Success);
        // From here on file URLs reach the recorder's slot, found by its name, instead of a real
        // application. Renaming the slot breaks this without a compile error.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &_opener, "open");
        // Only the title is kept; the second argument of the signal is dropped, so no test checks
        // it.
        connect(EditLocallyManager::instance(), &EditLocallyManager::userNotified, this,
            [this](const QString &title, const QString &) { _notified.append(title); });
    }

    // Runs before each test function and each data row, which is what makes exact counts such as
    // one POST per link meaningful.
    void init()
    {
        _opener.clear();
        _notified.clear();
        _server.clearRequestLog();
    }

    // Refusals can leave a top-level error box open. Closing it here keeps it from lingering into
    // the next row.
    void cleanup()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("editLocallyErrorBox"))
                widget->close();
        }
    }

    // The handler registration refers to _opener and has to go before that member does. The folder
    // manager is then destroyed while the server and the recorder still exist.
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        _folderMan.reset();
    }

    void parseLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QStringList>("parsed"); // user id, path, token
        QTest::newRow("plain") << QStringLiteral("cv://open/alice@host/Docs/a b.txt?token=abc")
                               << QStringList { QStringLiteral("alice@host"), QStringLiteral("Docs/a b.txt"), QStringLiteral("abc") };
        QTest::newRow("with port, encoded slash") << QStringLiteral("cv://open/alice@host:8080/Docs%2Fa.txt?token=abc")
                                                  << QStringList { QStringLiteral("alice@host:8080"), QStringLiteral("Docs/a.txt"), QStringLiteral("abc") };
        QTest::newRow("no token") << QStringLiteral("cv://open/alice@host/a.txt")
                                  << QStringList { QStringLiteral("alice@host"), QStringLiteral("a.txt"), QString() };
        // Without a path the whole link counts as unparsed: user and token come back empty too,
        // although both are present. A missing token, in the row above, leaves the other two parts
        // filled.
        QTest::newRow("no path") << QStringLiteral("cv://open/alice@host?token=abc") << QStringList { QString(), QString(), QString() };
    }

    void parseLinks()
    {
        QFETCH(QString, link);
        QFETCH(QStringList, parsed);
        const auto data = EditLocallyManager::parseEditLocallyUrl(QUrl(link));
        QCOMPARE((QStringList { data.userId, data.relPath, data.token }), parsed);
    }

    // Each row breaks a single rule and keeps the rest valid, so the refusal can have only one
    // cause. The hyphen row has 127 + 1 = 128 characters: its length is right and only the
    // character is wrong.
    void refusedBeforeTheServer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("knownUser");
        QTest::newRow("127 characters") << QStringLiteral("Docs/report.txt") << QString(127, QLatin1Char('a')) << true;
        QTest::newRow("129 characters") << QStringLiteral("Docs/report.txt") << QString(129, QLatin1Char('a')) << true;
        QTest::newRow("hyphen") << QStringLiteral("Docs/report.txt") << QString(127, QLatin1Char('a')) + QLatin1Char('-') << true;
        QTest::newRow("no token") << QStringLiteral("Docs/report.txt") << QString() << true;
        QTest::newRow("climbing") << QStringLiteral("Docs/../../etc/passwd") << validToken() << true;
        QTest::newRow("dot") << QStringLiteral("Docs/./report.txt") << validToken() << true;
        QTest::newRow("backslash") << QStringLiteral("Docs\\report.txt") << validToken() << true;
        QTest::newRow("unknown account") << QStringLiteral("Docs/report.txt") << validToken() << false;
    }

    void refusedBeforeTheServer()
    {
        QFETCH(QString, path);
        QFETCH(QString, token);
        QFETCH(bool, knownUser);
        EditLocallyManager::instance()->handleRequest(link(path, token, knownUser ? QString() : QStringLiteral("nobody@127.0.0.1")));
        // Compared without waiting: these refusals must be reported before handleRequest returns.
        QCOMPARE(_notified, QStringList { Validation });
        QVERIFY(requests("POST", QStringLiteral("openlocaleditor")).isEmpty());
        QVERIFY(requests("LOCK", QString()).isEmpty());
        QVERIFY(_opener.opened().isEmpty());
    }

    // Both tokens have the right form, so the local checks let them through. An empty issuedFor
    // means a token the server never gave out; otherwise it is a real one, bound to another file.
    void refusedByTheServer_data()
    {
        QTest::addColumn<QString>("issuedFor");
        QTest::newRow("never issued") << QString();
        QTest::newRow("issued for another file") << QStringLiteral("top.txt");
    }

    void refusedByTheServer()
    {
        QFETCH(QString, issuedFor);
        const QString token = issuedFor.isEmpty() ? validToken(QLatin1Char('z')) : _server.issueEditLocallyToken(Alice, issuedFor);
        EditLocallyManager::instance()->handleRequest(link(QStringLiteral("Docs/report.txt"), token));
        QTRY_COMPARE_WITH_TIMEOUT(_notified, QStringList { Validation }, 10000);
        // Exactly one: the server was asked, and a refusal is not tried again.
        QCOMPARE(requests("POST", QStringLiteral("openlocaleditor")).size(), 1);
        QVERIFY(requests("LOCK", QString()).isEmpty());
        QVERIFY(_opener.opened().isEmpty());
    }

    void opensTheSyncedAndLockedFile()
    {
        // A file the folder has not seen yet: the single-item sync must bring it.
        _server.putFile(Alice, QStringLiteral("Docs/new ä.txt"), "fresh");
        const QString local = _rootPath + QStringLiteral("/Docs/new ä.txt");
        QVERIFY(!QFile::exists(local));
        const QString token = _server.issueEditLocallyToken(Alice, QStringLiteral("Docs/new ä.txt"));
        // Emptied after the token was issued, so the search at the end sees only what handling the
        // link has logged. The check that something was logged keeps that search from passing on
        // an empty capture.
        Test::capturedMessages().clear();
        EditLocallyManager::instance()->handleRequest(link(QStringLiteral("Docs/new ä.txt"), token));
        QTRY_COMPARE_WITH_TIMEOUT(_opener.opened(), QList<QUrl> { QUrl::fromLocalFile(local) }, 20000);
        QVERIFY(QFile::exists(local));
        QCOMPARE(requests("POST", QStringLiteral("openlocaleditor")).size(), 1);
        // Checked without waiting, because the lock request has to be over before the file is
        // opened.
        QCOMPARE(requests("LOCK", QStringLiteral("/Docs/new ä.txt")).size(), 1);
        QVERIFY(_server.fileInfo(Alice, QStringLiteral("Docs/new ä.txt"))->lock.locked);
        // This one does wait, as the notification may arrive after the opening.
        QTRY_COMPARE(_notified, QStringList { QStringLiteral("File new ä.txt now locked.") });
        // The token opens the file: it went to the account's server and nowhere into the log.
        QVERIFY(!Test::capturedMessages().isEmpty());
        QCOMPARE(Test::capturedMessages().filter(token), QStringList());
    }

    void fileLockedByAnotherOpensWithoutALockRequest()
    {
        const QString token = _server.issueEditLocallyToken(Alice, QStringLiteral("Docs/held.txt"));
        EditLocallyManager::instance()->handleRequest(link(QStringLiteral("Docs/held.txt"), token));
        QTRY_COMPARE_WITH_TIMEOUT(_opener.opened(), QList<QUrl> { QUrl::fromLocalFile(_rootPath + QStringLiteral("/Docs/held.txt")) }, 20000);
        QCOMPARE(_notified, QStringList { QStringLiteral("File held.txt already locked.") });
        QVERIFY(requests("LOCK", QString()).isEmpty());
    }

    void refusedLockStillOpensTheFile()
    {
        // The path is a regular expression and the fault applies to LOCK only, so confirming the
        // token and syncing the file go on as usual.
        _server.injectFault("LOCK", QStringLiteral("/Docs/report\\.txt$"), 500);
        const QString token = _server.issueEditLocallyToken(Alice, QStringLiteral("Docs/report.txt"));
        EditLocallyManager::instance()->handleRequest(link(QStringLiteral("Docs/report.txt"), token));
        QTRY_COMPARE_WITH_TIMEOUT(_opener.opened(), QList<QUrl> { QUrl::fromLocalFile(_rootPath + QStringLiteral("/Docs/report.txt")) }, 20000);
        QCOMPARE(_notified, QStringList { QStringLiteral("File report.txt could not be locked.") });
        QVERIFY(!_server.fileInfo(Alice, QStringLiteral("Docs/report.txt"))->lock.locked);
    }

    void runningSyncMakesWayAndFollowsTheOpening()
    {
        // A slow server keeps the folder's own run going while the link arrives.
        _server.putFile(Alice, QStringLiteral("Docs/busy.txt"), "busy");
        const QString token = _server.issueEditLocallyToken(Alice, QStringLiteral("Docs/busy.txt"));
        _server.setDelay(100);
        QSignalSpy started(_root, &Folder::syncStarted);
        _folderMan->scheduleFolder(_root);
        QTRY_VERIFY(_root->isBusy());
        // Forgets the starts seen so far, so the two expected below are counted from the moment
        // the link is handled.
        started.clear();
        EditLocallyManager::instance()->handleRequest(link(QStringLiteral("Docs/busy.txt"), token));
        QTRY_COMPARE_WITH_TIMEOUT(_opener.opened(), QList<QUrl> { QUrl::fromLocalFile(_rootPath + QStringLiteral("/Docs/busy.txt")) }, 30000);
        _server.clearFaults();
        // The single-item run, then the folder's own run again once the file is open.
        QTRY_VERIFY_WITH_TIMEOUT(started.size() >= 2, 30000);
        QCOMPARE(_notified, QStringList { QStringLiteral("File busy.txt now locked.") });
    }

    void linkOutOfTheFolderIsNotOpened()
    {
        // A link in the folder that points outside: the desktop must not be sent there.
        const QString outside = Test::TestEnvironment::makeTempDir(QStringLiteral("outside")) + QStringLiteral("/secret.txt");
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The synced local copy is replaced by a symbolic link of the same name. The target
        // exists, so a refusal cannot be put down to a dangling link.
        QVERIFY(QFile::remove(_rootPath + QStringLiteral("/top.txt")));
        QVERIFY(QFile::link(outside, _rootPath + QStringLiteral("/top.txt")));
        const QString token = _server.issueEditLocallyToken(Alice, QStringLiteral("top.txt"));
        EditLocallyManager::instance()->handleRequest(link(QStringLiteral("top.txt"), token));
        // Looks for the title among others, since further notifications may be recorded on the
        // way.
        QTRY_VERIFY_WITH_TIMEOUT(_notified.contains(QStringLiteral("Could not start editing locally.")), 20000);
        QVERIFY(_opener.opened().isEmpty());
    }

    // An empty alias means no folder is found. Both folders cover Doc/x.txt and the one for /Doc
    // is expected, even though it is paused. Docs/report.txt also begins with the letters "Doc",
    // but folders match by whole path segments, so it belongs to the root.
    void folderChoice_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("sameUser");
        QTest::addColumn<QString>("alias");
        QTest::newRow("in the subfolder's folder") << QStringLiteral("Doc/x.txt") << true << QStringLiteral("a-doc");
        QTest::newRow("not a whole segment") << QStringLiteral("Docs/report.txt") << true << QStringLiteral("b-root");
        QTest::newRow("in the user's root") << QStringLiteral("top.txt") << true << QStringLiteral("b-root");
        QTest::newRow("blocked by selective sync") << QStringLiteral("Blocked/z.txt") << true << QString();
        QTest::newRow("another user") << QStringLiteral("Docs/report.txt") << false << QString();
    }

    void folderChoice()
    {
        QFETCH(QString, path);
        QFETCH(bool, sameUser);
        QFETCH(QString, alias);
        Folder *folder = EditLocallyJob::folderForRelativePath(path, sameUser ? userId() : QStringLiteral("bob@127.0.0.1"));
        QCOMPARE(folder ? folder->alias() : QString(), alias);
    }

    // Whole minutes, rounded down and not below zero: 630 seconds give 10, 50 give 0, and a lock
    // that ran out 30 seconds ago gives 0.
    void lockMinutes_data()
    {
        QTest::addColumn<qint64>("offset"); // lock time + time-out - now, seconds
        QTest::addColumn<int>("minutes");
        QTest::newRow("past") << qint64(-30) << 0;
        QTest::newRow("under a minute") << qint64(50) << 0;
        QTest::newRow("ten and a half") << qint64(630) << 10;
    }

    void lockMinutes()
    {
        QFETCH(qint64, offset);
        QFETCH(int, minutes);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The lock began 1800 seconds ago and lasts 1800 + offset, so it ends offset seconds from
        // now. The rows stay clear of minute boundaries, so a clock tick between the two readings
        // changes nothing.
        QCOMPARE(EditLocallyJob::lockMinutesRemaining(now - 1800, 1800 + offset), minutes);
    }
};

// A QApplication is needed because cleanup walks through widgets.
TLN_TEST_MAIN_IMPL(TestEditLocally, QApplication)
#include "tst_editlocally.moc"
