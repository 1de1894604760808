// Whole runs against listings a client cannot take as they stand: names no local file can have,
// names listed twice. Each is reported to the user, nothing is lost, and nothing is fetched
// again and again.
#include "../network/networktestutil.h"
#include "account.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "discovery.h"
#include "filesystem.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("hana");
const QString Password = QStringLiteral("secret");
constexpr qint64 OldMtime = 1700000000;

QByteArray davResponse(const QByteArray &href, const QByteArray &props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

QByteArray fileProps(const QByteArray &etag, const QByteArray &id)
{
    return "<d:resourcetype/><d:getetag>\"" + etag
        + "\"</d:getetag><d:getcontentlength>5</d:getcontentlength><d:getlastmodified>Tue, 14 Nov 2023 22:13:20 "
          "GMT</d:getlastmodified><pl:permissions>RGDNVW</pl:permissions><pl:fileid>"
        + id + "</pl:fileid><pl:id>" + id + "oc</pl:id>";
}

QByteArray folderProps(const QByteArray &etag, const QByteArray &id)
{
    return "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"" + etag
        + "\"</d:getetag><d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified><pl:permissions>"
          "RGDNVCK</pl:permissions><pl:fileid>"
        + id + "</pl:fileid><pl:id>" + id + "oc</pl:id>";
}

QStringList gets(const QList<TestServer::LoggedRequest> &log)
{
    QStringList result;
    for (const auto &request : log) {
        if (request.method == "GET" && request.path.startsWith(QLatin1String("/remote.php/dav/files/")))
            result << request.path;
    }
    return result;
}
} // namespace

class TestHostileListings : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QTemporaryDir> _journalDir;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;
    QList<SyncFileItemPtr> _items;

    QString local(const QString &relative = {}) const { return _dir->path() + QLatin1Char('/') + relative; }

    SyncEngine &engine()
    {
        if (!_engine) {
            _engine = std::make_unique<SyncEngine>(_account, local(), SyncOptions(), QStringLiteral("/"), _journal.get());
            connect(_engine.get(), &SyncEngine::itemCompleted, this,
                [this](const SyncFileItemPtr &item) { _items.append(item); });
        }
        return *_engine;
    }

    /// One run to its end; whether it ended at all.
    bool runSync()
    {
        _items.clear();
        QSignalSpy finished(&engine(), &SyncEngine::finished);
        engine().startSync();
        return !finished.isEmpty() || finished.wait(60000);
    }

    SyncFileItemPtr item(const QString &file) const
    {
        for (const auto &i : _items)
            if (i->_file == file)
                return i;
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        _account = Test::makeAccount(_base, User, Password);
    }

    void init()
    {
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        _dir = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        _journalDir
            = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/dbXXXXXX"));
        QVERIFY(_dir->isValid() && _journalDir->isValid());
        _journal = std::make_unique<SyncJournalDb>(_journalDir->path() + QStringLiteral("/journal.db"));
        ConfigFile().setPromptDeleteFiles(false);
    }

    void cleanup()
    {
        _engine.reset();
        QTRY_COMPARE_WITH_TIMEOUT(_server.requestsInProgress(), 0, 30000);
        _journal.reset();
        _dir.reset();
        _journalDir.reset();
    }

    // A server file whose name cannot be a local file is skipped, never with the file system's
    // raw error: a name too long for the disk with a message that says why, a device name
    // silently (an empty message below), as the system's own names are.
    void testNamesNoLocalFileCanHave_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");

        QTest::newRow("CON") << QStringLiteral("CON") << QString();
        QTest::newRow("NUL") << QStringLiteral("NUL") << QString();
        QTest::newRow("aux.txt") << QStringLiteral("aux.txt") << QString();
        QTest::newRow("lpt1.log") << QStringLiteral("lpt1.log") << QString();
        QTest::newRow("300 bytes") << QString(100, QChar(0x20AC)) << QStringLiteral("Filename is too long.");
        QTest::newRow("255 characters") << QString(255, QLatin1Char('n')) << QStringLiteral("Filename is too long.");
    }

    void testNamesNoLocalFileCanHave()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);

        QVERIFY(_server.mkdir(User, QStringLiteral("F")));
        QVERIFY(_server.putFile(User, QStringLiteral("F/") + name, "body", OldMtime));
        QVERIFY(_server.putFile(User, QStringLiteral("F/fine.txt"), "fine", OldMtime));

        QVERIFY(runSync());
        const auto skipped = item(QStringLiteral("F/") + name);
        if (message.isEmpty()) {
            QVERIFY(!skipped || skipped->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE);
        } else {
            QVERIFY2(skipped, "the skipped file is reported");
            QCOMPARE(skipped->_instruction, LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE);
            QCOMPARE(skipped->_errorString, message);
            QCOMPARE(skipped->_status, SyncFileItem::FileNameInvalid);
        }
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("F/") + name)));
        QVERIFY(QFileInfo::exists(local(QStringLiteral("F/fine.txt"))));
        // The server keeps its file.
        QVERIFY(_server.fileInfo(User, QStringLiteral("F/") + name));
        for (const auto &i : std::as_const(_items))
            QVERIFY2(!i->_errorString.contains(QLatin1String("WindowsError")), qPrintable(i->_errorString));
    }

    // A listing that names a child twice (two files, or a file and a folder) cannot say which one
    // the server means. The folder is reported and left alone: what was synced stays, and no run
    // downloads anything of it.
    void testNameListedTwice_data()
    {
        QTest::addColumn<QByteArray>("second"); // the second entry of "a.txt"
        QTest::addColumn<QString>("message");

        QTest::newRow("two files")
            << davResponse("/remote.php/dav/files/hana/D/a.txt", fileProps("other", "00000099"))
            << QStringLiteral(
                   "The server lists \"a.txt\" more than once; the folder is not synced until that is resolved");
        QTest::newRow("a file and a folder")
            << davResponse("/remote.php/dav/files/hana/D/a.txt/", folderProps("dir", "00000098"))
            << QStringLiteral("The server lists \"a.txt\" both as a file and as a folder; the folder is not synced "
                              "until one of them is renamed");
    }

    void testNameListedTwice()
    {
        QFETCH(QByteArray, second);
        QFETCH(QString, message);

        QVERIFY(_server.mkdir(User, QStringLiteral("D")));
        QVERIFY(_server.putFile(User, QStringLiteral("D/a.txt"), "first", OldMtime));
        QVERIFY(runSync());
        QCOMPARE(FileSystem::getSize(local(QStringLiteral("D/a.txt"))), qint64(5));

        // The folder changes on the server, so that the next run lists it, and its listing now
        // holds the name twice.
        QVERIFY(_server.putFile(User, QStringLiteral("D/b.txt"), "other", OldMtime));
        const QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
                                "xmlns:pl=\"http://pellion.org/ns\">"
            + davResponse("/remote.php/dav/files/hana/D/", folderProps("d2", "00000010"))
            + davResponse("/remote.php/dav/files/hana/D/a.txt", fileProps("changed", "00000011")) + second
            + "</d:multistatus>";
        TestServer::Fault listing { "PROPFIND", QStringLiteral("/D$"), 207, body,
            { { "Content-Type", "application/xml; charset=utf-8" } } };
        listing.count = -1;
        _server.injectFault(listing);

        for (int run = 0; run < 2; ++run) {
            _server.clearRequestLog();
            QVERIFY(runSync());
            QCOMPARE(gets(_server.requestLog()), QStringList());
            const auto folder = item(QStringLiteral("D"));
            QVERIFY2(folder, "the folder is reported");
            QCOMPARE(folder->_errorString, message);
            QCOMPARE(folder->_status, SyncFileItem::NormalError);
            // Nothing of the folder is removed on either side.
            QCOMPARE(FileSystem::getSize(local(QStringLiteral("D/a.txt"))), qint64(5));
            QVERIFY(_server.fileInfo(User, QStringLiteral("D/a.txt")));
            QVERIFY(_server.fileInfo(User, QStringLiteral("D/b.txt")));
        }
    }

    // A tree deeper than any real one is followed down to the bound and no further: the folder
    // beyond it is reported once, the run ends, and nothing of it is touched on either side.
    void testTreeDeeperThanTheBound()
    {
        QString path;
        for (int depth = 1; depth <= ProcessDirectoryJob::MaxFolderDepth + 2; ++depth) {
            path += (path.isEmpty() ? QString() : QStringLiteral("/")) + QStringLiteral("d");
            QVERIFY(_server.mkdir(User, path));
        }
        QVERIFY(_server.putFile(User, path + QStringLiteral("/deep.txt"), "deep", OldMtime));

        QVERIFY(runSync());
        const QString atBound = QStringLiteral("d/").repeated(ProcessDirectoryJob::MaxFolderDepth).chopped(1);
        const QString beyond = atBound + QStringLiteral("/d");
        QVERIFY(QFileInfo(local(atBound)).isDir());
        QVERIFY(!QFileInfo::exists(local(beyond)));
        const auto refused = item(beyond);
        QVERIFY2(refused, "the folder beyond the bound is reported");
        QCOMPARE(refused->_status, SyncFileItem::NormalError);
        QCOMPARE(refused->_errorString,
            QStringLiteral("The folder lies more than 256 folders deep; it and what it holds are not synced"));
        QVERIFY(_server.fileInfo(User, path + QStringLiteral("/deep.txt")));
    }

    // A value the client cannot read (it names an outside entity, which is never fetched and
    // whose references vanish) would make a file look unreadable and leave it out in silence. The
    // folder is reported instead, and nothing of it is touched.
    void testPropertyOnlyFromAnOutsideEntity()
    {
        QVERIFY(_server.mkdir(User, QStringLiteral("E")));
        const QByteArray body = "<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY perms SYSTEM "
                                "\"file:///etc/hostname\">]><d:multistatus xmlns:d=\"DAV:\" "
                                "xmlns:pl=\"http://pellion.org/ns\">"
            + davResponse("/remote.php/dav/files/hana/E/", folderProps("e1", "00000020"))
            + davResponse("/remote.php/dav/files/hana/E/x.txt",
                "<d:resourcetype/><d:getetag>\"x1\"</d:getetag><d:getcontentlength>5</d:getcontentlength>"
                "<d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified><pl:permissions>&perms;"
                "</pl:permissions><pl:fileid>00000021</pl:fileid><pl:id>00000021oc</pl:id>")
            + "</d:multistatus>";
        TestServer::Fault listing { "PROPFIND", QStringLiteral("/E$"), 207, body,
            { { "Content-Type", "application/xml; charset=utf-8" } } };
        listing.count = -1;
        _server.injectFault(listing);

        QVERIFY(runSync());
        const auto folder = item(QStringLiteral("E"));
        QVERIFY2(folder, "the folder is reported");
        QCOMPARE(folder->_status, SyncFileItem::NormalError);
        QCOMPARE(folder->_errorString,
            QStringLiteral("Server error: the listing refers to the outside entity \"perms\", which is never read"));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("E/x.txt"))));
    }
};

TLN_TEST_MAIN(TestHostileListings)
#include "tst_hostilelistings.moc"
