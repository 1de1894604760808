// Whole runs into a local folder whose disk is taken to ignore letter case (the engine's probe is
// handed an answer), while the platform's own rule is off: what keeps the server's names that
// differ only in case apart is the probe alone.

#include "account.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "foldercaseprobe.h"
#include "localfolderrun.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenvironment.h"
#include "utility.h"

#include "../network/networktestutil.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

constexpr qint64 OldMtime = 1700000000;

} // namespace

class TestCaseIgnoringDisk : public QObject, protected Test::LocalFolderRun
{
    Q_OBJECT

    bool runSync(bool diskIgnoresCase)
    {
        return LocalFolderRun::runSync([diskIgnoresCase](const QString &) { return diskIgnoresCase; });
    }

    /// The local names of the folder, without the journal's.
    QStringList localNames() const
    {
        QStringList names = QDir(local()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        names.removeIf([](const QString &name) { return name.startsWith(QLatin1String(".sync_")); });
        return names;
    }

    int deletesSent() const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == "DELETE" ? 1 : 0;
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(!Utility::fsCasePreserving());
        startServer();
    }

    void init() { makeFreshFolder(); }

    void cleanup() { dropFolder(); }

    // The probe's own answer for a folder of this machine's temporary disk, which keeps case
    // apart, and it leaves nothing behind.
    void testProbeOfAFolderThatKeepsCase()
    {
        QVERIFY(!FolderCaseProbe::ignoresCase(local()));
        QVERIFY(localNames().isEmpty());
        const QString name = FolderCaseProbe::probeFileName(QStringLiteral("abc"));
        QCOMPARE(name, name.toLower());
        QVERIFY(name != name.toUpper());
    }

    // Two server names that differ only in case: one comes down under its own name, the other
    // beside it as a case-clash copy, and the next run deletes nothing on the server.
    void testTwoServerNamesOfOneSpellingComeDownApart()
    {
        QVERIFY(_server.putFile(User, QStringLiteral("A.txt"), "upper", OldMtime));
        QVERIFY(_server.putFile(User, QStringLiteral("a.txt"), "lower!", OldMtime));

        runSync(true);
        runSync(true);

        const QStringList names = localNames();
        QStringList clashCopies = names;
        clashCopies.removeIf([](const QString &name) { return !Utility::isCaseClashConflictFile(name); });
        QStringList plain = names;
        plain.removeIf([](const QString &name) { return Utility::isCaseClashConflictFile(name); });
        QCOMPARE(plain.size(), 1);
        QCOMPARE(clashCopies.size(), 1);
        QCOMPARE(plain.first().compare(QStringLiteral("a.txt"), Qt::CaseInsensitive), 0);
        const QSet<QByteArray> contents { Test::readFile(local(plain.first())),
            Test::readFile(local(clashCopies.first())) };
        QCOMPARE(contents, (QSet<QByteArray> { "upper", "lower!" }));

        QCOMPARE(deletesSent(), 0);
        QCOMPARE(_server.fileContent(User, QStringLiteral("A.txt")), QByteArray("upper"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("a.txt")), QByteArray("lower!"));
    }

    // Both names synced, then one missing from the folder while the other spelling is there (as a
    // copy of the folder onto such a disk leaves it). On a disk that ignores case the other
    // spelling holds its place: the server's file stays and comes down as a case-clash copy. On
    // a disk that keeps case the user removed it, and the removal goes up.
    void testSyncedNameMissingBesideItsOtherSpelling_data()
    {
        QTest::addColumn<bool>("diskIgnoresCase");
        QTest::newRow("disk ignores case") << true;
        QTest::newRow("disk keeps case") << false;
    }

    void testSyncedNameMissingBesideItsOtherSpelling()
    {
        QFETCH(bool, diskIgnoresCase);
        QVERIFY(_server.mkdir(User, QStringLiteral("D")));
        QVERIFY(_server.putFile(User, QStringLiteral("D/Notes.md"), "first", OldMtime));
        QVERIFY(_server.putFile(User, QStringLiteral("D/notes.md"), "second", OldMtime));
        QVERIFY(runSync(false));
        QCOMPARE(Test::readFile(local(QStringLiteral("D/Notes.md"))), QByteArray("first"));
        QCOMPARE(Test::readFile(local(QStringLiteral("D/notes.md"))), QByteArray("second"));

        QVERIFY(QFile::remove(local(QStringLiteral("D/Notes.md"))));
        _server.clearRequestLog();
        runSync(diskIgnoresCase);
        runSync(diskIgnoresCase);

        QCOMPARE(Test::readFile(local(QStringLiteral("D/notes.md"))), QByteArray("second"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("D/notes.md")), QByteArray("second"));
        if (!diskIgnoresCase) {
            QVERIFY(!_server.exists(User, QStringLiteral("D/Notes.md")));
            return;
        }
        QCOMPARE(deletesSent(), 0);
        QCOMPARE(_server.fileContent(User, QStringLiteral("D/Notes.md")), QByteArray("first"));
        QStringList copies = QDir(local(QStringLiteral("D"))).entryList(QDir::Files);
        copies.removeIf([](const QString &name) { return !Utility::isCaseClashConflictFile(name); });
        QCOMPARE(copies.size(), 1);
        QCOMPARE(Test::readFile(local(QStringLiteral("D/") + copies.first())), QByteArray("first"));
    }

    // The same for a folder: the folder of other letters holds its place, and nothing of what the
    // server holds in it is deleted.
    void testSyncedFolderMissingBesideItsOtherSpelling()
    {
        QVERIFY(_server.mkdir(User, QStringLiteral("Photos")));
        QVERIFY(_server.mkdir(User, QStringLiteral("photos")));
        QVERIFY(_server.putFile(User, QStringLiteral("Photos/p.jpg"), "p", OldMtime));
        QVERIFY(_server.putFile(User, QStringLiteral("photos/q.jpg"), "q", OldMtime));
        QVERIFY(runSync(false));
        QVERIFY(QDir(local(QStringLiteral("Photos"))).removeRecursively());
        _server.clearRequestLog();
        runSync(true);
        runSync(true);

        QCOMPARE(deletesSent(), 0);
        QCOMPARE(_server.fileContent(User, QStringLiteral("Photos/p.jpg")), QByteArray("p"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("photos/q.jpg")), QByteArray("q"));
        QCOMPARE(Test::readFile(local(QStringLiteral("photos/q.jpg"))), QByteArray("q"));
    }
};

int main(int argc, char *argv[])
{
    // The platform's rule is read once, when the library loads: started without it switched
    // off, the program starts itself again with it off.
    if (qgetenv("PELLION_TEST_CASE_PRESERVING") != "0") {
        qputenv("PELLION_TEST_CASE_PRESERVING", "0");
        ::execv("/proc/self/exe", argv);
        return 127;
    }
    TLN::Test::TestEnvironment::setUp();
    QCoreApplication app(argc, argv);
    TestCaseIgnoringDisk tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_caseignoringdisk.moc"
