// Local saves that keep a synced file's size and its modification time in whole seconds: saved
// again within the second of the last sync, saved through a new file renamed over the old one,
// or rewritten by a program that puts the old time back. Discovery compares sizes and seconds;
// none of these may be lost to a later server edit, and those discovery can tell go up.

#include "account.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "localfolderrun.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenvironment.h"
#include "utility.h"

#include "../network/networktestutil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

constexpr qint64 OldMtime = 1700000000;

} // namespace

class TestUnseenLocalChanges : public QObject, protected Test::LocalFolderRun
{
    Q_OBJECT

    /// The contents of the conflict copies of the folder.
    QList<QByteArray> conflictCopies() const
    {
        QList<QByteArray> result;
        for (const QString &name : QDir(local()).entryList(QDir::Files)) {
            if (Utility::isConflictFile(name))
                result << Test::readFile(local(name));
        }
        return result;
    }

private Q_SLOTS:
    void initTestCase() { startServer(); }

    void init() { makeFreshFolder(); }

    void cleanup() { dropFolder(); }

    void testSaveWithSyncedSizeAndTime_data()
    {
        QTest::addColumn<QString>("save");
        QTest::addColumn<bool>("serverEdits");
        QTest::addColumn<bool>("goesUp");
        // The server's time is one this run is still in when the file is saved again: a time ahead
        // stands for the second of the sync, which a test cannot hold on to.
        QTest::newRow("in the second of the sync, then a server edit") << "same second" << true << false;
        QTest::newRow("in the second of the sync") << "same second" << false << true;
        QTest::newRow("new file renamed over it, then a server edit") << "new inode" << true << false;
        QTest::newRow("new file renamed over it") << "new inode" << false << true;
        QTest::newRow("in place with its time put back, then a server edit") << "time put back" << true << false;
    }

    void testSaveWithSyncedSizeAndTime()
    {
        QFETCH(QString, save);
        QFETCH(bool, serverEdits);
        QFETCH(bool, goesUp);
        const qint64 mtime
            = save == QLatin1String("same second") ? QDateTime::currentSecsSinceEpoch() + 3600 : OldMtime;
        const QString path = local(QStringLiteral("doc.txt"));
        QVERIFY(_server.putFile(User, QStringLiteral("doc.txt"), "version one", mtime));
        QVERIFY(runSync());
        QCOMPARE(Test::readFile(path), QByteArray("version one"));

        const QByteArray mine = "my version!";
        QCOMPARE(mine.size(), QByteArray("version one").size());
        if (save == QLatin1String("new inode")) {
            const QString saved = local(QStringLiteral(".doc.txt.saving"));
            QVERIFY(Test::writeFile(saved, mine));
            QVERIFY(FileSystem::setModTime(saved, mtime));
            QVERIFY(QFile::remove(path) && QFile::rename(saved, path));
        } else {
            QVERIFY(Test::writeFile(path, mine));
            QVERIFY(FileSystem::setModTime(path, mtime));
        }
        QCOMPARE(FileSystem::getModTime(path), mtime);

        if (serverEdits)
            QVERIFY(_server.putFile(User, QStringLiteral("doc.txt"), "the server's edit", OldMtime + 100));
        runSync();
        runSync();

        if (goesUp) {
            QCOMPARE(_server.fileContent(User, QStringLiteral("doc.txt")), mine);
            QCOMPARE(Test::readFile(path), mine);
            QVERIFY(conflictCopies().isEmpty());
            return;
        }
        // Both versions are kept: the server's under the name, the user's as a conflict copy.
        QCOMPARE(_server.fileContent(User, QStringLiteral("doc.txt")), QByteArray("the server's edit"));
        QCOMPARE(Test::readFile(path), QByteArray("the server's edit"));
        QCOMPARE(conflictCopies(), QList<QByteArray> { mine });
    }

    // A file merely copied back with its size and time (a new inode, the same bytes) is not
    // taken for a change: nothing goes up, the record takes the new inode.
    void testSameBytesUnderANewInodeStayUnchanged()
    {
        const QString path = local(QStringLiteral("doc.txt"));
        QVERIFY(_server.putFile(User, QStringLiteral("doc.txt"), "version one", OldMtime));
        QVERIFY(runSync());
        const QString copy = local(QStringLiteral(".doc.txt.copy"));
        QVERIFY(QFile::copy(path, copy));
        QVERIFY(FileSystem::setModTime(copy, OldMtime));
        QVERIFY(QFile::remove(path) && QFile::rename(copy, path));
        _server.clearRequestLog();
        QVERIFY(runSync());
        for (const auto &request : _server.requestLog())
            QVERIFY2(request.method != "PUT", qPrintable(request.path));
        QCOMPARE(_server.fileContent(User, QStringLiteral("doc.txt")), QByteArray("version one"));
    }
};

TLN_TEST_MAIN(TestUnseenLocalChanges)
#include "tst_unseenlocalchanges.moc"
