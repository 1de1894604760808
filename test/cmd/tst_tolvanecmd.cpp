// Runs the built tolvanecmd as a real process against the Corvath test server.

#include "cmdprocessfixture.h"
#include "corvathtestserver.h"
#include "journalholderprocess.h"
#include "testenvironment.h"
#include "tlsidentity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using TLN::Test::cmdProgram;
using TLN::Test::localTree;
using TLN::Test::TestEnvironment;
using TLN::Test::writeLocal;
using TLN::TestServer::CorvathTestServer;

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QByteArray all() const { return out + err; }
    QByteArray problems() const { return TLN::Test::reportedProblems(all()); }
};

bool hasEffectiveCapability(int capability)
{
    const QList<QByteArray> lines = TLN::Test::readFile(QStringLiteral("/proc/self/status")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("CapEff:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> capability) & 1;
    }
    return false;
}

} // namespace

class TestTolvaneCmd : public QObject, public TLN::Test::CmdProcessFixture
{
    Q_OBJECT

    /// The environment of the runs of the current test.
    QProcessEnvironment _environment;

    QStringList credentialArgs() const { return { QStringLiteral("-u"), User, QStringLiteral("-p"), Password }; }

    /// tolvanecmd with `args`, non-interactive unless asked, the local folder and the server last.
    Run run(QStringList args, const QUrl &server = {}, bool dropFileAccessOverride = false)
    {
        return runProgram(
            args << _local << (server.isEmpty() ? _base : server).toString(), dropFileAccessOverride, _environment);
    }

    /// tolvanecmd with exactly `args`, standard input closed.
    static Run runProgram(const QStringList &args, bool dropFileAccessOverride = false,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        if (dropFileAccessOverride) {
            // Root passes every permission check; without these capabilities it meets mode bits.
            process.setChildProcessModifier([] {
                ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
                ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            });
        }
        process.start(cmdProgram(), args);
        Run result;
        if (!process.waitForStarted()) {
            qWarning() << "cannot start" << cmdProgram() << process.errorString();
            return result;
        }
        process.closeWriteChannel();
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            // What it said last tells where it got stuck.
            qWarning().noquote() << "tolvanecmd did not finish:" << process.readAllStandardOutput().right(4000)
                                 << process.readAllStandardError().right(20000);
            return result;
        }
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    Run sync(const QStringList &extra = {})
    {
        return run(extra + credentialArgs() + QStringList { QStringLiteral("--non-interactive") });
    }

    int transfers() const
    {
        int count = 0;
        for (const auto &request : _server.requestLog()) {
            const bool dav = request.path.startsWith(QLatin1String("/remote.php/"));
            if (dav
                && (request.method == "PUT" || request.method == "GET" || request.method == "MKCOL"
                    || request.method == "DELETE" || request.method == "MOVE"))
                ++count;
        }
        return count;
    }

    QStringList journalFiles() const
    {
        return QDir(_local).entryList({ QStringLiteral(".sync_*") }, QDir::Files | QDir::Hidden);
    }

    int runsStarted() const
    {
        int count = 0;
        for (const auto &request : _server.requestLog()) {
            if (request.method == "PROPFIND"
                && request.path.endsWith(QLatin1String("/files/") + User + QLatin1Char('/')))
                ++count;
        }
        return count;
    }

private Q_SLOTS:
    void initTestCase() { startServer(); }

    void init()
    {
        resetSides();
        _environment = QProcessEnvironment::systemEnvironment();
        QFile::remove(TestEnvironment::home() + QStringLiteral("/.netrc"));
    }

    void twoWaySync()
    {
        _server.putFile(User, QStringLiteral("Docs/report.txt"), "remote report");
        _server.putFile(User, QStringLiteral("photo.jpg"), QByteArray(300000, 'p'));
        _server.putFile(User, QStringLiteral("gone.txt"), "to be removed");
        QVERIFY(writeLocal(_local + QStringLiteral("/notes/todo.txt"), "local todo"));
        QVERIFY(writeLocal(_local + QStringLiteral("/.hidden"), "hidden files are synced"));

        Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        QCOMPARE(localTree(_local), remoteTree());
        QCOMPARE(remoteTree().value(QStringLiteral("notes/todo.txt")), QByteArray("local todo"));
        QVERIFY(remoteTree().contains(QStringLiteral(".hidden")));
        QCOMPARE(localTree(_local).value(QStringLiteral("photo.jpg")).size(), 300000);

        // Nothing changed: the second run only looks.
        _server.clearRequestLog();
        Run second = sync();
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(transfers(), 0);

        // A change on each side, an edit and a removal.
        _server.putFile(User, QStringLiteral("Docs/new-remote.txt"), "from the server");
        _server.putFile(User, QStringLiteral("Docs/report.txt"), "remote report, second draft");
        QVERIFY(writeLocal(_local + QStringLiteral("/notes/new-local.txt"), "from here"));
        QVERIFY(QFile::remove(_local + QStringLiteral("/gone.txt")));
        Run third = sync();
        QVERIFY2(third.exitCode == 0, third.problems().constData());
        const auto remote = remoteTree();
        QCOMPARE(localTree(_local), remote);
        QCOMPARE(remote.value(QStringLiteral("Docs/report.txt")), QByteArray("remote report, second draft"));
        QCOMPARE(remote.value(QStringLiteral("notes/new-local.txt")), QByteArray("from here"));
        QVERIFY(!remote.contains(QStringLiteral("gone.txt")));
        QVERIFY(remote.contains(QStringLiteral("Docs/new-remote.txt")));
    }

    void remoteFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("absolute") << "/Docs";
        QTest::newRow("relative") << "Docs";
    }

    void remoteFolder()
    {
        QFETCH(QString, path);
        _server.putFile(User, QStringLiteral("Docs/inside.txt"), "inside");
        _server.putFile(User, QStringLiteral("outside.txt"), "outside");
        QVERIFY(writeLocal(_local + QStringLiteral("/up.txt"), "up"));
        Run result = sync({ QStringLiteral("--path"), path });
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/inside.txt")), QByteArray("inside"));
        QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/outside.txt")));
        QCOMPARE(_server.fileContent(User, QStringLiteral("Docs/up.txt")), QByteArray("up"));
    }

    void usageAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("firstLine");
        const QByteArray usage = "tolvanecmd - command line Tolvane client tool";
        QTest::newRow("no argument") << QStringList() << 1 << usage;
        QTest::newRow("help") << QStringList { "--help" } << 0 << usage;
        QTest::newRow("version") << QStringList { "--version" } << 0 << QByteArray("Tolvane version ");
        QTest::newRow("-v") << QStringList { "-v" } << 0 << QByteArray("Tolvane version ");
        QTest::newRow("unknown option") << QStringList { "--bogus", "/tmp", "http://127.0.0.1:1" } << 1 << usage;
        QTest::newRow("value missing") << QStringList { "--user", "/tmp", "http://127.0.0.1:1" } << 1 << usage;
        QTest::newRow("version among others") << QStringList { "-v", "/tmp", "http://127.0.0.1:1" } << 1 << usage;
    }

    void usageAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, firstLine);
        const Run result = runProgram(args);
        QCOMPARE(result.exitCode, exitCode);
        const QByteArray &out = result.out;
        QVERIFY2(out.startsWith(firstLine), out.constData());
        if (firstLine.startsWith("tolvanecmd"))
            QCOMPARE(out.count('\n'), 26);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("stderrText");
        QTest::newRow("missing source") << "/no/such/folder"
                                        << "http://127.0.0.1:1"
                                        << QByteArray("Source dir '/no/such/folder/' does not exist.");
        QTest::newRow("dav path") << ""
                                  << "http://127.0.0.1:1/remote.php/dav"
                                  << QByteArray("Error! Please specify only the base URL of your host");
        QTest::newRow("webdav any case") << ""
                                         << "http://127.0.0.1:1/WebDAV/"
                                         << QByteArray("https://username:password@cloud.example.com");
    }

    void refusals()
    {
        QFETCH(QString, source);
        QFETCH(QString, url);
        QFETCH(QByteArray, stderrText);
        const Run result = runProgram({ QStringLiteral("--non-interactive"), source.isEmpty() ? _local : source, url });
        QCOMPARE(result.exitCode, 1);
        const QByteArray &err = result.err;
        QVERIFY2(err.contains(stderrText), err.constData());
        QVERIFY(_server.requestLog().isEmpty());
    }

    void folderNamedLikeDavIsNoDavPath()
    {
        // "/davids" is an installation folder; the server is not there, so the status check fails.
        QUrl url = _base;
        url.setPath(QStringLiteral("/davids"));
        Run result = run(credentialArgs() << QStringLiteral("--non-interactive"), url);
        QCOMPARE(result.exitCode, 1);
        QVERIFY(!result.err.contains("Dav or webdav"));
        QVERIFY2(result.out.contains("Error connecting to server for status"), result.out.constData());
        QVERIFY(!_server.requestLog().isEmpty());
    }

    void netrc_data()
    {
        QTest::addColumn<QByteArray>("netrc");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        const QByteArray entry = "machine 127.0.0.1 login " + User.toUtf8() + " password " + Password.toUtf8() + "\n";
        QTest::newRow("entry for the host") << entry << QStringList() << 0;
        QTest::newRow("netrc wins over options") << entry << QStringList { "-u", "nobody", "-p", "wrong" } << 0;
        // A file with entries only for other hosts gives this host an empty login, whatever the
        // options said.
        QTest::newRow("no entry for the host empties the login")
            << QByteArray("machine other.test login x password y\n") << QStringList { "-u", User, "-p", Password } << 1;
        QTest::newRow("file without usable entry keeps options")
            << QByteArray("macdef init\n") << QStringList { "-u", User, "-p", Password } << 0;
        QTest::newRow("wrong netrc password")
            << QByteArray("machine 127.0.0.1 login " + User.toUtf8() + " password nope\n") << QStringList() << 1;
    }

    void netrc()
    {
        QFETCH(QByteArray, netrc);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QVERIFY(TLN::Test::writeFile(TestEnvironment::home() + QStringLiteral("/.netrc"), netrc));
        _server.putFile(User, QStringLiteral("a.txt"), "a");
        Run result = run(args << QStringLiteral("-n") << QStringLiteral("--non-interactive"));
        QVERIFY2(result.exitCode == exitCode, result.problems().constData());
        QCOMPARE(QFileInfo::exists(_local + QStringLiteral("/a.txt")), exitCode == 0);
    }

    void netrcWithoutLogin_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("missing file") << "missing" << QByteArray("No such file or directory");
        QTest::newRow("folder in its place") << "folder" << QByteArray("directory");
        QTest::newRow("unreadable file") << "unreadable" << QByteArray("Permission denied");
        QTest::newRow("no entry for the host")
            << "no entry" << QByteArray("has no entry for 127.0.0.1 (no \"machine 127.0.0.1\" and no \"default\")");
    }

    void netrcWithoutLogin()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, reason);
        const QString netrc = TestEnvironment::home() + QStringLiteral("/.netrc");
        const bool unreadable = kind == QLatin1String("unreadable");
        if (unreadable && ::geteuid() == 0 && !hasEffectiveCapability(CAP_SETPCAP))
            QSKIP("root without CAP_SETPCAP reads every file");
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(netrc));
        else if (kind != QLatin1String("missing"))
            QVERIFY(TLN::Test::writeFile(netrc, "machine other.test login x password y\n"));
        if (unreadable)
            QVERIFY(QFile::setPermissions(netrc, {}));
        _server.putFile(User, QStringLiteral("a.txt"), "a");

        // The warning names the file and why; the login stays empty and the server refuses it.
        Run result
            = run({ QStringLiteral("-n"), QStringLiteral("--non-interactive") }, {}, unreadable && ::geteuid() == 0);
        QDir(netrc).removeRecursively();
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(netrc.toLocal8Bit()) && result.err.contains(reason), result.all().constData());
        QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/a.txt")));
    }

    void serverOrLocalFolderEmptied_data()
    {
        QTest::addColumn<bool>("serverKeepsTree");
        QTest::addColumn<bool>("localFilesGone");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("server restarted with an empty tree")
            << false << false << 1 << QByteArray("the server lists none of the files synced before. Nothing was done.");
        QTest::newRow("server restarted with its tree") << true << false << 0 << QByteArray();
        QTest::newRow("local files gone")
            << true << true << 1 << QByteArray("holds none of the files synced before. Nothing was done.");
    }

    /// A server whose storage is gone answers with an empty tree, and a local disk that is not
    /// mounted leaves an empty folder: neither may wipe the other side.
    void serverOrLocalFolderEmptied()
    {
        QFETCH(bool, serverKeepsTree);
        QFETCH(bool, localFilesGone);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        CorvathTestServer::Options options;
        options.rootDir = TestEnvironment::makeTempDir(QStringLiteral("server"));
        options.keepTree = true;
        auto first = std::make_unique<CorvathTestServer>();
        const QUrl base = first->start(options);
        QVERIFY2(base.isValid(), qPrintable(first->errorString()));
        first->addUser(User, Password);
        for (const char *name : { "a.txt", "Docs/b.txt", "Docs/Deep/c.txt" })
            QVERIFY(writeLocal(_local + QLatin1Char('/') + QLatin1String(name), name));
        const QStringList args = credentialArgs() << QStringLiteral("--non-interactive");
        Run result = run(args, base);
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        const TLN::Test::CmdTree synced = localTree(_local);
        QCOMPARE(remoteTree(*first), synced);
        first.reset();

        if (localFilesGone) {
            for (const QString &entry : QDir(_local).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
                if (!TLN::Test::isJournalName(entry))
                    QVERIFY(QFile::remove(_local + QLatin1Char('/') + entry)
                        || QDir(_local + QLatin1Char('/') + entry).removeRecursively());
            }
        }
        CorvathTestServer second;
        options.port = base.port();
        options.keepTree = serverKeepsTree;
        QCOMPARE(second.start(options), base);
        second.addUser(User, Password);
        const TLN::Test::CmdTree localBefore = localTree(_local);
        const TLN::Test::CmdTree serverBefore = remoteTree(second);

        result = run(args, base);
        QVERIFY2(result.exitCode == exitCode, result.problems().constData());
        QCOMPARE(localTree(_local), localBefore);
        QCOMPARE(remoteTree(second), serverBefore);
        for (const auto &request : second.requestLog()) {
            const bool transfer = request.method == "DELETE" || request.method == "PUT" || request.method == "GET"
                || request.method == "MKCOL" || request.method == "MOVE";
            QVERIFY2(!transfer || !request.path.startsWith(QLatin1String("/remote.php/")),
                qPrintable(request.method + ' ' + request.path));
        }
        if (message.isEmpty())
            return;
        QVERIFY2(result.err.contains(message), result.all().constData());
        const QByteArray journalAdvice = "remove the journal " + _local.toLocal8Bit() + "/.sync_";
        QVERIFY(result.err.contains(journalAdvice));

        // Starting afresh as the message says: without the journal both sides are merged again.
        for (const QString &journal : QDir(_local).entryList({ QStringLiteral(".sync_*") }, QDir::Files | QDir::Hidden))
            QVERIFY(QFile::remove(_local + QLatin1Char('/') + journal));
        result = run(args, base);
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QCOMPARE(localTree(_local), synced);
        QCOMPARE(remoteTree(second), synced);
    }

    void unsyncedFolders()
    {
        _server.putFile(User, QStringLiteral("Skip/big.bin"), "left on the server");
        _server.putFile(User, QStringLiteral("Keep/small.txt"), "synced");
        const QString list = TestEnvironment::makeTempDir() + QStringLiteral("/unsynced.txt");
        // Written on Windows: CR LF line ends.
        QVERIFY(TLN::Test::writeFile(list, "# folders to leave out\r\nSkip\r\n\r\n"));
        Run result = sync({ QStringLiteral("--unsyncedfolders"), list });
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QVERIFY(QFileInfo::exists(_local + QStringLiteral("/Keep/small.txt")));
        QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/Skip")));
        QVERIFY(_server.exists(User, QStringLiteral("Skip/big.bin")));

        // An empty file leaves the journal's list as it is.
        QVERIFY(TLN::Test::writeFile(list, ""));
        result = sync({ QStringLiteral("--unsyncedfolders"), list });
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/Skip")));

        // A new list: the folder that left it comes down, the one that joined stays on the server only.
        QVERIFY(TLN::Test::writeFile(list, "Keep\n"));
        result = sync({ QStringLiteral("--unsyncedfolders"), list });
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/Skip/big.bin")), QByteArray("left on the server"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("Keep/small.txt")), QByteArray("synced"));
    }

    void excludeList()
    {
        const QString list = TestEnvironment::makeTempDir() + QStringLiteral("/exclude.lst");
        QVERIFY(TLN::Test::writeFile(list, "*.secret\n"));
        QVERIFY(writeLocal(_local + QStringLiteral("/keys.secret"), "private"));
        QVERIFY(writeLocal(_local + QStringLiteral("/plain.txt"), "public"));
        Run result = sync({ QStringLiteral("--exclude"), list });
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QVERIFY(_server.exists(User, QStringLiteral("plain.txt")));
        QVERIFY(!_server.exists(User, QStringLiteral("keys.secret")));
        QVERIFY(QFileInfo::exists(_local + QStringLiteral("/keys.secret")));

        // A list that is not there would sync what it should keep out.
        _server.clearRequestLog();
        Run missing = sync({ QStringLiteral("--exclude"), list + QStringLiteral(".missing") });
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(missing.err.contains("Cannot load system exclude list or list supplied via --exclude"));
        QCOMPARE(transfers(), 0);
        QVERIFY(!_server.exists(User, QStringLiteral("keys.secret")));
    }

    void insufficientStorage()
    {
        QVERIFY(writeLocal(_local + QStringLiteral("/large.bin"), QByteArray(100000, 'x')));
        _server.putFile(User, QStringLiteral("kept.txt"), "kept");
        _server.injectFault("PUT", QStringLiteral("large\\.bin"), 507, {}, -1);
        Run result = sync();
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains("Could not sync large.bin"), result.problems().constData());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/large.bin")), QByteArray(100000, 'x'));
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/kept.txt")), QByteArray("kept"));
        QVERIFY(_server.exists(User, QStringLiteral("kept.txt")));
        QVERIFY(!_server.exists(User, QStringLiteral("large.bin")));
    }

    void failedFolderListingFailsTheRun()
    {
        QVERIFY(_server.mkdir(User, QStringLiteral("A")));
        QVERIFY(_server.putFile(User, QStringLiteral("A/one.txt"), "one"));
        QVERIFY(_server.putFile(User, QStringLiteral("top.txt"), "top"));
        QCOMPARE(sync().exitCode, 0);

        // The server fails to list A: the rest syncs, the run is not reported as a success, and
        // nothing in A is taken for removed on either side.
        QVERIFY(_server.putFile(User, QStringLiteral("A/two.txt"), "two"));
        QVERIFY(writeLocal(_local + QStringLiteral("/A/three.txt"), "three"));
        QVERIFY(_server.putFile(User, QStringLiteral("top.txt"), "top, edited"));
        _server.injectFault("PROPFIND", QStringLiteral("/files/ann/A$"), 503, {}, -1);
        Run failed = sync();
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.contains("Could not sync A"), failed.problems().constData());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/top.txt")), QByteArray("top, edited"));
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/A/one.txt")), QByteArray("one"));
        QVERIFY(_server.exists(User, QStringLiteral("A/one.txt")));
        QVERIFY(!_server.exists(User, QStringLiteral("A/three.txt")));

        // Once the server answers again, the next run brings A up to date.
        _server.clearFaults();
        Run recovered = sync();
        QCOMPARE(recovered.exitCode, 0);
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/A/two.txt")), QByteArray("two"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("A/three.txt")), QByteArray("three"));
    }

    void fileAheadOfTheClockIsUploaded()
    {
        // Written on a machine whose clock runs far ahead: its time tells nothing of its age.
        const QString path = _local + QStringLiteral("/ahead.txt");
        QVERIFY(TLN::Test::writeFile(path, "ahead"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite)
            && file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(20), QFileDevice::FileModificationTime));
        file.close();
        Run result = sync();
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QCOMPARE(_server.fileContent(User, QStringLiteral("ahead.txt")), QByteArray("ahead"));
    }

    void maxSyncRetries_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("runs");
        QTest::newRow("default") << QStringList() << 2;
        QTest::newRow("no retry") << QStringList { "--max-sync-retries", "0" } << 1;
        QTest::newRow("not a number counts as 0") << QStringList { "--max-sync-retries", "many" } << 1;
    }

    void maxSyncRetries()
    {
        QFETCH(QStringList, args);
        QFETCH(int, runs);
        // A file made on both sides with different contents: the run keeps the local one as a
        // conflict copy and asks for one more run.
        _server.putFile(User, QStringLiteral("both.txt"), "made on the server");
        QVERIFY(writeLocal(_local + QStringLiteral("/both.txt"), "made here"));
        Run result = sync(args);
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QCOMPARE(runsStarted(), runs);
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/both.txt")), QByteArray("made on the server"));
        const QStringList copies = QDir(_local).entryList({ QStringLiteral("both*conflict*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(TLN::Test::readFile(_local + QLatin1Char('/') + copies.first()), QByteArray("made here"));
    }

    // Another client makes the name of a new local file while its upload is under way: whatever
    // the protocol, the server keeps that client's file, and the follow-up run brings it down and
    // keeps this client's version beside it as a conflicted copy.
    void newNameMadeMeanwhileElsewhere_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("chunking");
        QTest::addColumn<QString>("arrival"); // the request during which the other client writes
        QTest::addColumn<QString>("refused"); // the request that would have replaced that file
        QTest::addColumn<bool>("replacesFolder"); // the new file takes a synced folder's place
        QTest::newRow("single PUT") << QStringLiteral("z.txt") << 5000 << QByteArray() << QStringLiteral("/z\\.txt$")
                                    << QStringLiteral("PUT .*/z\\.txt$") << false;
        QTest::newRow("first chunking protocol")
            << QStringLiteral("z.bin") << 250000 << QByteArray("0") << QStringLiteral("/z\\.bin-chunking-")
            << QStringLiteral("PUT .*/z\\.bin-chunking-\\d+-3-2$") << false;
        QTest::newRow("second chunking protocol")
            << QStringLiteral("z.bin") << 250000 << QByteArray("1") << QStringLiteral("/remote\\.php/dav/uploads/")
            << QStringLiteral("MOVE .*/\\.file$") << false;
        // The other client writes after the folder went and before the file arrives.
        QTest::newRow("file replacing a folder")
            << QStringLiteral("z.txt") << 5000 << QByteArray() << QStringLiteral("/z\\.txt$")
            << QStringLiteral("PUT .*/z\\.txt$") << true;
    }

    void newNameMadeMeanwhileElsewhere()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(QByteArray, chunking);
        QFETCH(QString, arrival);
        QFETCH(QString, refused);
        QFETCH(bool, replacesFolder);
        if (!chunking.isEmpty()) {
            _environment.insert(QStringLiteral("PELLION_CHUNK_SIZE"), QStringLiteral("100000"));
            _environment.insert(QStringLiteral("PELLION_CHUNKING_NG"), QString::fromLatin1(chunking));
        }
        const QByteArray mine = TLN::Test::randomBytes(size, 7);
        const QByteArray theirs = "another client's version";
        QVERIFY(writeLocal(_local + QStringLiteral("/other.txt"), "unrelated"));
        if (replacesFolder) {
            QVERIFY(writeLocal(_local + QLatin1Char('/') + name + QStringLiteral("/inner.txt"), "inner"));
            Run first = sync();
            QVERIFY2(first.exitCode == 0, first.problems().constData());
            QVERIFY(_server.exists(User, name + QStringLiteral("/inner.txt")));
            QVERIFY(QDir(_local + QLatin1Char('/') + name).removeRecursively());
            _server.clearRequestLog();
        }
        QVERIFY(writeLocal(_local + QLatin1Char('/') + name, mine));
        TLN::TestServer::Fault otherClient;
        otherClient.method = "PUT";
        otherClient.pathPattern = arrival;
        otherClient.onArrival = [this, name, theirs] { _server.putFile(User, name, theirs); };
        _server.injectFault(otherClient);

        Run result = sync();
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        const auto remote = remoteTree();
        QCOMPARE(remote.keys(), (QStringList { QStringLiteral("other.txt"), name }));
        QCOMPARE(remote.value(name), theirs);
        auto local = localTree(_local);
        const QStringList copies = local.keys().filter(QStringLiteral("conflicted copy"));
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().startsWith(QFileInfo(name).completeBaseName()), qPrintable(copies.first()));
        QVERIFY(local.take(copies.first()) == mine);
        QVERIFY(local == remote);
        QStringList refusals;
        for (const auto &request : _server.requestLog()) {
            if (request.status == 412)
                refusals << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
        }
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(QRegularExpression(refused).match(refusals.first()).hasMatch(), qPrintable(refusals.first()));
        // The refused upload asked for the run that made the copy.
        QVERIFY(runsStarted() >= 2);
    }

    // Another client makes the new name of a local rename while the move is under way: the
    // server keeps that client's item, and the user's one stays under its old name, on both sides.
    void renameToNameMadeMeanwhileElsewhere_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("folder");
        QTest::newRow("file") << QStringLiteral("a.txt") << QStringLiteral("b.txt") << false;
        QTest::newRow("folder") << QStringLiteral("A") << QStringLiteral("B") << true;
        QTest::newRow("file moved into a folder") << QStringLiteral("a.txt") << QStringLiteral("D/a.txt") << false;
    }

    void renameToNameMadeMeanwhileElsewhere()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, folder);
        const QByteArray mine = "the user's version";
        const QByteArray theirs = "another client's version";
        const QString myFile = folder ? from + QStringLiteral("/inner.txt") : from;
        const QString theirFile = folder ? to + QStringLiteral("/theirs.txt") : to;
        QVERIFY(writeLocal(_local + QLatin1Char('/') + myFile, mine));
        QVERIFY(QDir().mkpath(_local + QStringLiteral("/D")));
        Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        QVERIFY(_server.exists(User, myFile));

        QVERIFY(QDir(_local).rename(from, to));
        _server.clearRequestLog();
        TLN::TestServer::Fault otherClient;
        otherClient.method = "MOVE";
        otherClient.pathPattern = QLatin1Char('/') + QRegularExpression::escape(from) + QLatin1Char('$');
        otherClient.onArrival = [this, folder, to, theirFile, theirs] {
            if (folder)
                _server.mkdir(User, to);
            _server.putFile(User, theirFile, theirs);
        };
        _server.injectFault(otherClient);

        Run result = sync();
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        const auto remote = remoteTree();
        QCOMPARE(remote.value(theirFile), theirs);
        QCOMPARE(remote.values().count(mine), 1);
        QVERIFY(localTree(_local) == remote);
        QStringList refusals;
        for (const auto &request : _server.requestLog()) {
            if (request.status == 412)
                refusals << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
        }
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals.first().startsWith(QLatin1String("MOVE ")), qPrintable(refusals.first()));
        // The refused move asked for the run that brought the other client's item down.
        QVERIFY(runsStarted() >= 2);
    }

    // A move keeps what stands under its new name, except where the name differs from the old one
    // only in letter case: a server that ignores case would take it for the item itself.
    void moveKeepsAnExistingDestination_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QByteArray>("overwrite");
        QTest::newRow("other name") << QStringLiteral("b.txt") << QByteArray("F");
        QTest::newRow("other case") << QStringLiteral("A.txt") << QByteArray();
        QTest::newRow("other folder") << QStringLiteral("D/a.txt") << QByteArray("F");
    }

    void moveKeepsAnExistingDestination()
    {
        QFETCH(QString, to);
        QFETCH(QByteArray, overwrite);
        QVERIFY(writeLocal(_local + QStringLiteral("/a.txt"), "content"));
        QVERIFY(QDir().mkpath(_local + QStringLiteral("/D")));
        Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        QVERIFY(QDir(_local).rename(QStringLiteral("a.txt"), to));
        _server.clearRequestLog();
        Run result = sync();
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QCOMPARE(_server.fileContent(User, to), QByteArray("content"));
        QVERIFY(!_server.exists(User, QStringLiteral("a.txt")));
        QList<TLN::TestServer::LoggedRequest> moves;
        for (const auto &request : _server.requestLog()) {
            if (request.method == "MOVE")
                moves << request;
        }
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().header("Overwrite"), overwrite);
    }

    void serverProblems_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("server down") << "down" << QByteArray("Error connecting to server for status");
        // An answer that is no status document does not end the program; the capabilities do.
        QTest::newRow("not a Corvath server") << "foreign" << QByteArray("Error connecting to server");
        QTest::newRow("wrong password") << "password" << QByteArray("refused the user name or password");
        QTest::newRow("capabilities fail") << "capabilities" << QByteArray("Error connecting to server");
    }

    void serverProblems()
    {
        QFETCH(QString, problem);
        QFETCH(QByteArray, message);
        _server.putFile(User, QStringLiteral("remote.txt"), "remote");
        QVERIFY(writeLocal(_local + QStringLiteral("/local.txt"), "local"));
        QUrl url = _base;
        QStringList args { QStringLiteral("--non-interactive"), QStringLiteral("-u"), User, QStringLiteral("-p"),
            Password };
        if (problem == QLatin1String("down")) {
            QTcpServer probe; // a port that nobody listens on once it is closed
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            url.setPort(probe.serverPort());
        } else if (problem == QLatin1String("foreign")) {
            _server.injectFault("GET", QStringLiteral("status\\.php"), 200, "<html>a web shop</html>", -1);
            _server.injectFault("GET", QStringLiteral("capabilities"), 404, "<html>not here</html>", -1);
        } else if (problem == QLatin1String("password")) {
            args[4] = QStringLiteral("wrong");
        } else {
            _server.injectFault("GET", QStringLiteral("capabilities"), 500, {}, -1);
        }
        Run result = run(args, url);
        QCOMPARE(result.exitCode, 1);
        const bool refusedLogin = problem == QLatin1String("password");
        // A refused login is no connection error: the run starts and ends on the server's refusal.
        QVERIFY2((refusedLogin ? result.all() : result.out).contains(message), result.problems().constData());
        QVERIFY(!result.all().contains("wrong") || !refusedLogin);
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/local.txt")), QByteArray("local"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("remote.txt")), QByteArray("remote"));
        QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/remote.txt")));
        // The journal is opened while the server is asked, but a run that never starts makes none.
        if (!refusedLogin)
            QVERIFY(journalFiles().isEmpty());
    }

    void brokenJournalIsReplacedBeforeTheRun()
    {
        // An old time: a file of this very second, recorded without a checksum by the merge of
        // equal sides, is sent once more by the next run, which cannot tell it was not saved again.
        _server.putFile(User, QStringLiteral("Docs/remote.txt"), "remote", 1700000000);
        QVERIFY(writeLocal(_local + QStringLiteral("/notes/local.txt"), "local"));
        Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        // The journal, beside its log when it kept one.
        const QStringList journals = journalFiles().filter(QRegularExpression(QStringLiteral("\\.db$")));
        QCOMPARE(journals.size(), 1);

        // Checked as it is opened, beside the questions to the server: a broken file is replaced
        // before the run writes anything, and both sides are merged again as equal.
        QFile journal(_local + QLatin1Char('/') + journals.first());
        QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(journal.write(QByteArray(8192, '\x7f')) == 8192);
        journal.close();
        for (const QString &companion : journalFiles()) {
            if (companion != journals.first())
                QVERIFY(QFile::remove(_local + QLatin1Char('/') + companion));
        }
        Run second = sync();
        QVERIFY2(second.exitCode == 0, second.problems().constData());
        const auto tree = localTree(_local);
        QCOMPARE(tree, remoteTree());
        QCOMPARE(tree.value(QStringLiteral("Docs/remote.txt")), QByteArray("remote"));
        QCOMPARE(tree.value(QStringLiteral("notes/local.txt")), QByteArray("local"));
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            QVERIFY2(!it.key().contains(QLatin1String("conflict")), qPrintable(it.key()));

        _server.clearRequestLog();
        Run third = sync();
        QCOMPARE(third.exitCode, 0);
        QCOMPARE(transfers(), 0);
    }

    void folderSyncedByAnotherProgram_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("plain") << QStringList();
        QTest::newRow("silent") << QStringList { QStringLiteral("--silent") };
    }

    void folderSyncedByAnotherProgram()
    {
        QFETCH(QStringList, options);
        _server.putFile(User, QStringLiteral("first.txt"), "first");
        Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        const QStringList journals = journalFiles().filter(QRegularExpression(QStringLiteral("\\.db$")));
        QCOMPARE(journals.size(), 1);
        TLN::Test::JournalHolderProcess other;
        QVERIFY(other.hold(_local + QLatin1Char('/') + journals.first()));

        QVERIFY(writeLocal(_local + QStringLiteral("/local.txt"), "local"));
        _server.putFile(User, QStringLiteral("later.txt"), "later");
        _server.clearRequestLog();
        // It says so and ends, rather than waiting for the other program's journal.
        QProcess held;
        held.start(cmdProgram(),
            options + credentialArgs() + QStringList { QStringLiteral("--non-interactive"), _local, _base.toString() });
        QVERIFY(held.waitForStarted());
        held.closeWriteChannel();
        const bool ended = held.waitForFinished(30000);
        if (!ended)
            held.kill();
        QVERIFY(ended);
        QCOMPARE(held.exitCode(), 1);
        const QByteArray said = held.readAllStandardError();
        const QByteArray expected = QStringLiteral("The folder %1 is being synced by another program: "
                                                   "tln-journalholder (process %2).")
                                        .arg(_local)
                                        .arg(other.processId())
                                        .toLocal8Bit();
        QVERIFY2(said.contains(expected), said.constData());
        QVERIFY(_server.requestLog().isEmpty());
        QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/later.txt")));
        QVERIFY(!_server.fileInfo(User, QStringLiteral("local.txt")));

        // Once the other program has let go, the folder is this one's again.
        QVERIFY(other.letGo());
        Run after = sync();
        QVERIFY2(after.exitCode == 0, after.problems().constData());
        QCOMPARE(localTree(_local), remoteTree());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/later.txt")), QByteArray("later"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("local.txt")), QByteArray("local"));
    }

    void localFolderNotWritable()
    {
        if (::geteuid() == 0 && !hasEffectiveCapability(CAP_SETPCAP))
            QSKIP("root without CAP_SETPCAP passes every permission check");
        _server.putFile(User, QStringLiteral("remote.txt"), "remote");
        QVERIFY(writeLocal(_local + QStringLiteral("/local.txt"), "local"));
        QVERIFY(QFile::setPermissions(_local, QFile::ReadOwner | QFile::ExeOwner));
        Run result = run(credentialArgs() << QStringLiteral("--non-interactive"), {}, ::geteuid() == 0);
        QFile::setPermissions(_local, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains("Sync error:"), result.problems().constData());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/local.txt")), QByteArray("local"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("remote.txt")), QByteArray("remote"));
    }

    void noSecretInLog()
    {
        _server.putFile(User, QStringLiteral("a.txt"), "a");
        QUrl url = _base;
        url.setUserName(User);
        url.setPassword(Password);
        Run result = run({ QStringLiteral("--logdebug"), QStringLiteral("--non-interactive") }, url);
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QVERIFY(QFileInfo::exists(_local + QStringLiteral("/a.txt")));
        QVERIFY(result.all().contains("a.txt"));
        QVERIFY(!result.all().contains(Password.toUtf8()));
    }

    void syncWithoutDisplay()
    {
        // A server or a container has no display: the run must make no window-system object (an
        // icon or pixmap would need a GUI application and abort or warn here).
        _environment.remove(QStringLiteral("DISPLAY"));
        _environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        _environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString());
        _server.putFile(User, QStringLiteral("a.txt"), "a");
        QVERIFY(writeLocal(_local + QStringLiteral("/b.txt"), "b"));
        Run result = sync();
        QVERIFY2(result.exitCode == 0, result.problems().constData());
        QCOMPARE(localTree(_local), remoteTree());
        for (const QByteArray &word : { QByteArray("QPixmap"), QByteArray("QIcon"), QByteArray("QGuiApplication") })
            QVERIFY2(!result.all().contains(word), result.all().constData());
    }

    void silent()
    {
        Run result = run({ QStringLiteral("--silent"), QStringLiteral("--non-interactive"), QStringLiteral("-u"), User,
            QStringLiteral("-p"), QStringLiteral("wrong") });
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(!result.err.contains(" warning "), result.err.constData());
    }

    void plainHttpRunWithoutDisplay()
    {
        _server.putFile(User, QStringLiteral("Docs/a.txt"), "a");
        Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());

        // A run that only looks, and one that moves, on a machine without a display: the account's
        // picture and colours are plain images and colours, which need no window system.
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            _environment.remove(QString::fromLatin1(name));
        for (const bool rename : { false, true }) {
            if (rename)
                QVERIFY(QDir(_local).rename(QStringLiteral("Docs"), QStringLiteral("Papers")));
            Run result = sync({ QStringLiteral("--silent") });
            QVERIFY2(result.exitCode == 0, result.problems().constData());
        }
        QVERIFY(remoteTree().contains(QStringLiteral("Papers/a.txt")));
    }

    void trustCertificates()
    {
        const auto identity = TLN::TestServer::makeSelfSignedIdentity();
        QVERIFY(identity.isValid());
        CorvathTestServer tlsServer;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = identity.certificatePem;
        options.tlsKeyPem = identity.keyPem;
        const QUrl url = tlsServer.start(options);
        QVERIFY2(url.isValid(), qPrintable(tlsServer.errorString()));
        QCOMPARE(url.scheme(), QStringLiteral("https"));
        tlsServer.addUser(User, Password);
        tlsServer.putFile(User, QStringLiteral("over-tls.txt"), "tls");

        Run refused = run(credentialArgs() << QStringLiteral("--non-interactive"), url);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.out.contains("Error connecting to server for status"), refused.problems().constData());
        QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/over-tls.txt")));

        Run trusted = run(credentialArgs() << QStringLiteral("--non-interactive") << QStringLiteral("--trust"), url);
        QVERIFY2(trusted.exitCode == 0, trusted.problems().constData());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/over-tls.txt")), QByteArray("tls"));
    }

    void promptsOnTerminal()
    {
        _server.putFile(User, QStringLiteral("prompted.txt"), "p");
        const QByteArray program = cmdProgram().toLocal8Bit();
        const QByteArray local = _local.toLocal8Bit();
        const QByteArray url = _base.toString().toLocal8Bit();

        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        QVERIFY(pid >= 0);
        if (pid == 0) {
            ::execl(program.constData(), program.constData(), local.constData(), url.constData(), nullptr);
            ::_exit(127);
        }

        QByteArray screen;
        // Reads the terminal until `text` shows or the program ends; false on time-out.
        const auto readUntil = [&](const QByteArray &text) {
            for (int waited = 0; waited < 60000 && (text.isEmpty() || !screen.contains(text));) {
                pollfd pfd { master, POLLIN, 0 };
                const int ready = ::poll(&pfd, 1, 200);
                waited += 200;
                if (ready <= 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    return text.isEmpty();
                screen.append(buffer, n);
            }
            return text.isEmpty() || screen.contains(text);
        };
        QVERIFY2(readUntil("Please enter username: "), screen.constData());
        const QByteArray userLine = User.toUtf8() + '\n';
        QCOMPARE(::write(master, userLine.constData(), size_t(userLine.size())), ssize_t(userLine.size()));
        QVERIFY2(readUntil("Password for account with username " + User.toUtf8() + ": "), screen.constData());
        const qsizetype afterPrompt = screen.size();
        const QByteArray passwordLine = Password.toUtf8() + '\n';
        QCOMPARE(::write(master, passwordLine.constData(), size_t(passwordLine.size())), ssize_t(passwordLine.size()));
        readUntil({});
        int status = -1;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        ::close(master);

        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, screen.right(2000).constData());
        QVERIFY2(!screen.mid(afterPrompt).contains(Password.toUtf8()), "the password was echoed or logged");
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/prompted.txt")), QByteArray("p"));
    }
};

TLN_TEST_MAIN(TestTolvaneCmd)
#include "tst_tolvanecmd.moc"
