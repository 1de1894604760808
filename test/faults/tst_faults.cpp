// Runs the built tolvanecmd as a real process and breaks it from outside: killed mid-transfer,
// connections cut, server errors, time-outs and a full disk. Whatever happens, nothing on either
// side may be lost, and a run without the fault afterwards must bring both sides together.

#include "../cmd/cmdprocessfixture.h"
#include "corvathtestserver.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

using TLN::Test::cmdProgram;
using TLN::Test::isDownloadTemporary;
using TLN::Test::localTree;
using TLN::Test::setModified;
using TLN::Test::TestEnvironment;
using TLN::Test::writeLocal;
using TLN::TestServer::CorvathTestServer;

namespace {

using Tree = TLN::Test::CmdTree;
using Env = QMap<QString, QString>;

/// Contents no run could make up: every block differs from its neighbours.
QByteArray patterned(qint64 size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 31 + (i >> 12) * 7 + seed) & 0xff);
    return data;
}

/// Bytes the process has written so far, sockets included.
qint64 bytesWritten(qint64 pid)
{
    const QByteArray io = TLN::Test::readFile(QStringLiteral("/proc/%1/io").arg(pid));
    for (const QByteArray &line : io.split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

struct Run
{
    int exitCode = -1;
    QByteArray output;
    QByteArray problems() const { return TLN::Test::reportedProblems(output); }
};

} // namespace

class TestFaults : public QObject, public TLN::Test::CmdProcessFixture
{
    Q_OBJECT

    QString _mountPoint;

    void startProgram(QProcess &process, const QStringList &extra, const Env &env)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The free space the machine happens to have decides nothing here but where it is the test.
        environment.insert(QStringLiteral("PELLION_FREE_SPACE_BYTES"), QStringLiteral("0"));
        environment.insert(QStringLiteral("PELLION_CRITICAL_FREE_SPACE_BYTES"), QStringLiteral("0"));
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            environment.insert(it.key(), it.value());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(cmdProgram(),
            extra
                + QStringList { QStringLiteral("-u"), User, QStringLiteral("-p"), Password,
                    QStringLiteral("--non-interactive"), _local, _base.toString() });
        process.closeWriteChannel();
    }

    static Run finish(QProcess &process)
    {
        Run result;
        if (!process.waitForFinished(60000)) {
            qWarning() << "tolvanecmd did not finish";
            process.kill();
            process.waitForFinished();
        }
        result.output = process.readAll();
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    Run sync(const QStringList &extra = {}, const Env &env = {})
    {
        QProcess process;
        startProgram(process, extra, env);
        return finish(process);
    }

    /// Runs the program until `due` holds, then kills it; false when it ended first.
    /// The server logs a request the killed process left half sent only once it has seen the
    /// connection close: wait for that, or it would count among the next run's requests.
    void settleServer()
    {
        if (!QTest::qWaitFor([this] { return _server.requestsInProgress() == 0; }, 20000))
            qWarning() << "the server still has requests of the killed process in progress";
    }

    bool killWhen(const QStringList &extra, const Env &env, const std::function<bool(qint64 pid)> &due)
    {
        QProcess process;
        startProgram(process, extra, env);
        if (!process.waitForStarted())
            return false;
        const qint64 pid = process.processId();
        QElapsedTimer timer;
        timer.start();
        while (process.state() == QProcess::Running && timer.elapsed() < 30000) {
            if (due(pid)) {
                ::kill(pid_t(pid), SIGKILL);
                process.waitForFinished();
                settleServer();
                return process.exitStatus() == QProcess::CrashExit;
            }
            process.waitForFinished(2);
        }
        qWarning().noquote() << "the run ended before the kill:" << process.readAll().right(2000);
        process.kill();
        process.waitForFinished();
        return false;
    }

    /// Runs the program until its output shows `text`, then kills it; false when it ended first.
    bool killOnOutput(const QByteArray &text)
    {
        QProcess process;
        startProgram(process, {}, {});
        if (!process.waitForStarted())
            return false;
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        while (process.state() == QProcess::Running && timer.elapsed() < 30000) {
            output += process.readAll();
            if (output.contains(text)) {
                ::kill(pid_t(process.processId()), SIGKILL);
                process.waitForFinished();
                settleServer();
                return process.exitStatus() == QProcess::CrashExit;
            }
            process.waitForReadyRead(2);
        }
        output += process.readAll();
        qWarning().noquote() << "the run ended before the kill:" << output.right(2000);
        process.kill();
        process.waitForFinished();
        return false;
    }

    QString journalPath() const
    {
        const QStringList names = QDir(_local).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden);
        return names.size() == 1 ? _local + QLatin1Char('/') + names.first() : QString();
    }

    /// The journal opens and answers; `file`, when given, still has its record.
    void verifyJournal(const QString &file = {})
    {
        const QString path = journalPath();
        QVERIFY2(!path.isEmpty(), qPrintable(QDir(_local).entryList(QDir::Hidden | QDir::Files).join(u' ')));
        TLN::SyncJournalDb db(path);
        QVERIFY(db.open());
        if (!file.isEmpty()) {
            TLN::SyncJournalFileRecord record;
            QVERIFY(db.getFileRecord(file, &record));
            QVERIFY2(record.isValid(), qPrintable(file));
        }
    }

    /// The temporary files that the journal's download rows name, read from a copy so that the
    /// journal stays as the kill left it for the next run.
    /// A copy of the journal as it is on disk (what a process killed now would find), in `copy`.
    QString journalOnDisk(const QTemporaryDir &copy)
    {
        const QString path = journalPath();
        const QString copied = copy.filePath(QStringLiteral("journal.db"));
        for (const QString &suffix : { QString(), QStringLiteral("-wal") }) {
            if (QFileInfo::exists(path + suffix))
                QFile::copy(path + suffix, copied + suffix);
        }
        return copied;
    }

    /// The paths among `paths` that the journal on disk has a transfer record of.
    QStringList transferRecordsInJournal(const QStringList &paths)
    {
        QTemporaryDir copy;
        TLN::SyncJournalDb db(journalOnDisk(copy));
        QStringList recorded;
        for (const QString &path : paths) {
            if (db.getUploadInfo(path)._valid)
                recorded << path;
        }
        return recorded;
    }

    /// Whether the journal on disk knows each of `paths`: by a file record or a transfer record.
    void verifyRecordedInJournal(const QStringList &paths)
    {
        QTemporaryDir copy;
        TLN::SyncJournalDb db(journalOnDisk(copy));
        for (const QString &path : paths) {
            TLN::SyncJournalFileRecord record;
            const bool known = (db.getFileRecord(path, &record) && record.isValid()) || db.getUploadInfo(path)._valid;
            QVERIFY2(known, qPrintable(path));
        }
    }

    QSet<QString> temporariesInJournal()
    {
        QTemporaryDir copy;
        TLN::SyncJournalDb db(journalOnDisk(copy));
        QSet<QString> names;
        if (!db.open())
            return names;
        for (const auto &info : db.getAndDeleteStaleDownloadInfos({}))
            names.insert(info._tmpfile);
        return names;
    }

    /// Lets the back-off after failed transfers of these paths run out, as if its time had passed.
    void agePenalties(const QStringList &paths)
    {
        TLN::SyncJournalDb db(journalPath());
        QVERIFY(db.open());
        for (const QString &path : paths) {
            TLN::SyncJournalErrorBlacklistRecord entry = db.errorBlacklistEntry(path);
            if (!entry.isValid())
                continue;
            entry._lastTryTime -= entry._ignoreDuration + 1;
            db.setErrorBlacklistEntry(entry);
        }
        db.close();
    }

    /// A run without faults brings both sides together, leaving no temporary behind.
    void verifyConverges(const Tree &mustHave)
    {
        _server.clearFaults();
        agePenalties(mustHave.keys() << QStringLiteral("Notes") << QStringLiteral("Docs"));
        const Run run = sync();
        QVERIFY2(run.exitCode == 0, run.problems().constData());
        QStringList temporaries;
        const Tree local = localTree(_local, &temporaries);
        QCOMPARE(temporaries, QStringList());
        QCOMPARE(local, remoteTree());
        for (auto it = mustHave.cbegin(); it != mustHave.cend(); ++it)
            QVERIFY2(local.value(it.key()) == it.value(), qPrintable(it.key()));
    }

    /// Every request so far was meant for the account's own origin, then forgets them.
    void verifyOrigin()
    {
        const QByteArray origin = _base.host().toUtf8() + ':' + QByteArray::number(_base.port());
        const auto requests = _server.requestLog();
        _server.clearRequestLog();
        for (const auto &request : requests)
            QVERIFY2(request.header("Host") == origin, request.header("Host").constData());
    }

    /// Makes the local folder a file system of `size` (mount option form); skips the test where
    /// that cannot be had.
    bool useSmallDisk(const QByteArray &size = QByteArrayLiteral("size=2m"))
    {
        if (::geteuid() != 0) {
            QTest::qSkip("mounting a small file system needs root", __FILE__, __LINE__);
            return false;
        }
        const QString mountPoint = TestEnvironment::makeTempDir(QStringLiteral("small"));
        if (::mount("tmpfs", mountPoint.toLocal8Bit().constData(), "tmpfs", 0, size.constData()) != 0) {
            const QString why = QStringLiteral("cannot mount a tmpfs here: ") + QString::fromLocal8Bit(strerror(errno));
            QTest::qSkip(qPrintable(why), __FILE__, __LINE__);
            return false;
        }
        _mountPoint = mountPoint;
        _local = mountPoint;
        return true;
    }

private Q_SLOTS:
    void initTestCase() { startServer(); }

    void init() { resetSides(); }

    void cleanup()
    {
        _server.clearFaults();
        _server.setIgnoreRanges(false);
        if (!_mountPoint.isEmpty()) {
            ::umount2(_mountPoint.toLocal8Bit().constData(), MNT_DETACH);
            _mountPoint.clear();
        }
        verifyOrigin();
    }

    void killDuringDownload_data()
    {
        QTest::addColumn<bool>("replacing");
        QTest::addColumn<bool>("changedMeanwhile"); // on the server, before the next run
        QTest::addColumn<bool>("ignoreRanges"); // the server sends the whole file to a resumption
        QTest::newRow("new file") << false << false << false;
        QTest::newRow("newer version of a synced file") << true << false << false;
        QTest::newRow("changed again before the next run") << false << true << false;
        QTest::newRow("server without ranges") << false << false << true;
    }

    void killDuringDownload()
    {
        QFETCH(bool, replacing);
        QFETCH(bool, changedMeanwhile);
        QFETCH(bool, ignoreRanges);
        const QByteArray old = patterned(50000, 'o');
        QByteArray large = patterned(4 * 1000 * 1000, 'n');
        QVERIFY(writeLocal(_local + QStringLiteral("/kept.txt"), "kept"));
        if (replacing)
            _server.putFile(User, QStringLiteral("Docs/large.bin"), old, 1600000000);
        const Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        _server.putFile(User, QStringLiteral("Docs/large.bin"), large);
        Tree before = localTree(_local);
        before.insert(QStringLiteral("Docs/"), {}); // the folder comes before its files

        // Slowed so that the kill lands with part of the file written.
        QStringList temporaries;
        const bool killed = killWhen({ QStringLiteral("--downlimit"), QStringLiteral("1000") }, {}, [&](qint64) {
            const auto entries = QDir(_local + QStringLiteral("/Docs")).entryInfoList(QDir::Files | QDir::Hidden);
            for (const QFileInfo &entry : entries) {
                if (isDownloadTemporary(entry.fileName()) && entry.size() > 300000)
                    return true;
            }
            return false;
        });
        QVERIFY(killed);

        // Only the hidden temporary may hold the part already fetched.
        QCOMPARE(localTree(_local, &temporaries), before);
        QVERIFY(temporaries.size() <= 1);
        QCOMPARE(_server.fileContent(User, QStringLiteral("Docs/large.bin")), large);
        verifyJournal(replacing ? QStringLiteral("Docs/large.bin") : QStringLiteral("kept.txt"));

        _server.setIgnoreRanges(ignoreRanges);
        if (changedMeanwhile) {
            // Same size, other bytes: what was fetched so far must not be taken for part of it.
            large = patterned(large.size(), 'm');
            _server.putFile(User, QStringLiteral("Docs/large.bin"), large);
        }
        verifyOrigin();
        verifyConverges({ { QStringLiteral("Docs/large.bin"), large }, { QStringLiteral("kept.txt"), "kept" } });
        // What was fetched is kept: the next run asks only for the rest, unless the file changed.
        QByteArray range;
        for (const auto &request : _server.requestLog()) {
            if (request.method == "GET" && request.path.endsWith(QLatin1String("/large.bin")))
                range = request.header("Range");
        }
        QCOMPARE(range.startsWith("bytes="), !changedMeanwhile);
    }

    void killDuringUpload_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("replacing");
        QTest::addColumn<bool>("editedMeanwhile"); // locally, before the next run
        QTest::addColumn<bool>("keepingTime"); // the edit leaves the modification time as it was
        QTest::newRow("whole file") << false << false << false << false;
        QTest::newRow("whole file replacing") << false << true << false << false;
        QTest::newRow("chunks") << true << false << false << false;
        QTest::newRow("chunks replacing") << true << true << false << false;
        QTest::newRow("chunks, edited before the next run") << true << false << true << false;
        QTest::newRow("chunks, edited keeping size and time") << true << false << true << true;
    }

    void killDuringUpload()
    {
        QFETCH(bool, chunked);
        QFETCH(bool, replacing);
        QFETCH(bool, editedMeanwhile);
        QFETCH(bool, keepingTime);
        const QByteArray old = patterned(50000, 'o');
        QByteArray large = patterned(3 * 1000 * 1000, 'u');
        const QString path = _local + QStringLiteral("/Up/large.bin");
        _server.putFile(User, QStringLiteral("kept.txt"), "kept");
        if (replacing)
            QVERIFY(writeLocal(path, old));
        const Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        QVERIFY(writeLocal(path, large, 1700000100));
        verifyOrigin();

        QStringList args { QStringLiteral("--uplimit"), QStringLiteral("1000") };
        qint64 baseline = -1;
        bool killed = false;
        if (chunked) {
            const QString chunk = QStringLiteral("500000");
            const Env env { { QStringLiteral("PELLION_CHUNK_SIZE"), chunk },
                { QStringLiteral("PELLION_MIN_CHUNK_SIZE"), chunk },
                { QStringLiteral("PELLION_MAX_CHUNK_SIZE"), chunk } };
            // Once two chunks are in, the third is on its way.
            killed = killWhen(args, env, [&](qint64) {
                int chunks = 0;
                for (const auto &request : _server.requestLog())
                    chunks += request.method == "PUT" && request.path.contains(QLatin1String("/uploads/"));
                return chunks >= 2;
            });
        } else {
            killed = killWhen(args, {}, [&](qint64 pid) {
                const qint64 written = bytesWritten(pid);
                if (baseline < 0)
                    baseline = written;
                return written - baseline > 1000000;
            });
        }
        QVERIFY(killed);

        QCOMPARE(TLN::Test::readFile(path), large);
        const QByteArray onServer = _server.fileContent(User, QStringLiteral("Up/large.bin"));
        QVERIFY2(replacing ? onServer == old : onServer.isNull(), "a partial upload took the file's place");
        verifyJournal(replacing ? QStringLiteral("Up/large.bin") : QStringLiteral("kept.txt"));

        if (editedMeanwhile) {
            // Same size, other bytes: the chunks already sent must not end up in the file.
            large = patterned(large.size(), 'e');
            QVERIFY(writeLocal(path, large, keepingTime ? 1700000100 : 1700000200));
        }
        verifyConverges({ { QStringLiteral("Up/large.bin"), large }, { QStringLiteral("kept.txt"), "kept" } });
    }

    void killedChunkedUploadResumes_data()
    {
        QTest::addColumn<int>("chunksBeforeKill");
        QTest::addColumn<qint64>("chunkSize");
        QTest::addColumn<QString>("uplimit"); // KB/s, 0: none
        QTest::newRow("after the first chunk") << 1 << qint64(500000) << QStringLiteral("1000");
        QTest::newRow("after three chunks") << 3 << qint64(500000) << QStringLiteral("1000");
        QTest::newRow("large chunks, at full speed") << 1 << qint64(8000000) << QStringLiteral("0");
    }

    /// A process killed in the middle of a chunked upload resumes it on restart: the chunks the
    /// server accepted stay, and only the rest is sent.
    void killedChunkedUploadResumes()
    {
        QFETCH(int, chunksBeforeKill);
        QFETCH(qint64, chunkSize);
        QFETCH(QString, uplimit);
        const QByteArray large = patterned(6 * chunkSize + 1234, 'r');
        const QString path = _local + QStringLiteral("/Up/resumed.bin");
        _server.putFile(User, QStringLiteral("kept.txt"), "kept");
        const Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        QVERIFY(writeLocal(path, large, 1700000100));
        verifyOrigin();

        const QString chunk = QString::number(chunkSize);
        const Env env { { QStringLiteral("PELLION_CHUNK_SIZE"), chunk },
            { QStringLiteral("PELLION_MIN_CHUNK_SIZE"), chunk }, { QStringLiteral("PELLION_MAX_CHUNK_SIZE"), chunk } };
        const auto chunkPuts = [this](bool acceptedOnly) {
            qint64 bytes = 0;
            for (const auto &request : _server.requestLog()) {
                if (request.method == "PUT" && request.path.contains(QLatin1String("/uploads/"))
                    && (!acceptedOnly || (request.status >= 200 && request.status < 300)))
                    bytes += request.bodySize;
            }
            return bytes;
        };
        const bool killed = killWhen({ QStringLiteral("--uplimit"), uplimit }, env,
            [&](qint64) { return chunkPuts(true) >= chunksBeforeKill * chunkSize; });
        QVERIFY(killed);
        const qint64 accepted = chunkPuts(true);
        QVERIFY(accepted >= chunksBeforeKill * chunkSize && accepted < large.size());
        QVERIFY(_server.fileContent(User, QStringLiteral("Up/resumed.bin")).isNull());
        QCOMPARE(_server.pendingUploads(User).size(), 1);
        _server.clearRequestLog();

        const Run resumed = sync({}, env);
        QVERIFY2(resumed.exitCode == 0, resumed.problems().constData());
        QCOMPARE(_server.fileContent(User, QStringLiteral("Up/resumed.bin")), large);
        for (const auto &request : _server.requestLog())
            QVERIFY2(request.method != "DELETE", qPrintable(request.path));
        QCOMPARE(chunkPuts(false), large.size() - accepted);
        QCOMPARE(_server.pendingUploads(User), QStringList());
        QCOMPARE(localTree(_local), remoteTree());
    }

    void killAmidManyFiles_data()
    {
        QTest::addColumn<bool>("download");
        QTest::newRow("downloads") << true;
        QTest::newRow("uploads") << false;
    }

    void killAmidManyFiles()
    {
        QFETCH(bool, download);
        const int count = 300;
        Tree files;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("Many/%1/file-%2.txt").arg(i % 10).arg(i);
            files.insert(path, patterned(2000 + i, char(i)));
            if (download)
                _server.putFile(User, path, files.value(path));
            else
                QVERIFY(writeLocal(_local + QLatin1Char('/') + path, files.value(path)));
        }

        // Killed with some files through and the journal busy recording them.
        const bool killed = killWhen({}, {}, [&](qint64) {
            int done = 0;
            for (const auto &request : _server.requestLog())
                done += request.method == (download ? "GET" : "PUT") && request.status / 100 == 2;
            return done >= count / 3;
        });
        QVERIFY(killed);

        QStringList temporaries;
        const Tree local = localTree(_local, &temporaries);
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')))
                QVERIFY2(files.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        for (const auto &info : _server.list(User, {}, true)) {
            if (!info.isDirectory)
                QVERIFY2(_server.fileContent(User, info.path) == files.value(info.path), qPrintable(info.path));
        }
        verifyJournal();
        // Downloads that start together share the commit of their rows, which still comes
        // before any of their files exists: no temporary is left that no row names.
        const QSet<QString> named = temporariesInJournal();
        for (const QString &temporary : std::as_const(temporaries))
            QVERIFY2(named.contains(temporary), qPrintable(temporary));
        if (!download) {
            // Small uploads have their records written ahead, many in one commit: still every
            // file the server got was known to the journal on disk before its bytes left.
            QStringList onServer;
            for (const auto &info : _server.list(User, {}, true)) {
                if (!info.isDirectory)
                    onServer << info.path;
            }
            verifyRecordedInJournal(onServer);
        }

        verifyConverges(files);
        for (const QString &path : remoteTree().keys())
            QVERIFY2(!path.contains(QLatin1String("conflict")), qPrintable(path));
        // No record of a transfer outlives the run that brings both sides together.
        QCOMPARE(transferRecordsInJournal(files.keys()), QStringList());
    }

    void killAsFolderMoveEnds_data()
    {
        QTest::addColumn<bool>("afterItemsReported");
        // The server has moved the folder; the journal still has it under the old name.
        QTest::newRow("as the MOVE comes back") << false;
        // The journal has moved; the items of one subfolder are reported, those of the others not yet.
        QTest::newRow("among the carried items") << true;
    }

    /// Killed as a folder's MOVE ends, or while the items the folder carries along are being
    /// finished: no file is lost on either side, and the next run settles the rename without copies.
    void killAsFolderMoveEnds()
    {
        QFETCH(bool, afterItemsReported);
        const int count = 400;
        Tree files;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("Old/%1/file %2.txt").arg(i % 4).arg(i);
            files.insert(path, patterned(100 + i, char(i)));
            QVERIFY(writeLocal(_local + QLatin1Char('/') + path, files.value(path)));
        }
        const Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        QVERIFY(QDir(_local).rename(QStringLiteral("Old"), QStringLiteral("New")));
        Tree moved;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            moved.insert(QStringLiteral("New") + it.key().mid(3), it.value());
        _server.clearRequestLog();

        const bool killed = afterItemsReported ? killOnOutput("that went along with the move of")
                                               : killWhen({}, {}, [&](qint64) {
                                                     for (const auto &request : _server.requestLog()) {
                                                         if (request.method == "MOVE")
                                                             return true;
                                                     }
                                                     return false;
                                                 });
        if (!killed)
            QSKIP("the run ended before the kill");

        // Every file stands under one of the two names on each side, whole.
        const Tree local = localTree(_local);
        for (auto it = moved.cbegin(); it != moved.cend(); ++it) {
            const QString old = QStringLiteral("Old") + it.key().mid(3);
            QVERIFY2(local.value(it.key()) == it.value() || local.value(old) == it.value(), qPrintable(it.key()));
            const bool onServer = _server.fileContent(User, it.key()) == it.value()
                || _server.fileContent(User, old) == it.value();
            QVERIFY2(onServer, qPrintable(it.key()));
        }
        verifyJournal();

        verifyConverges(moved);
        for (const QString &path : remoteTree().keys())
            QVERIFY2(!path.contains(QLatin1String("conflict")) && !path.startsWith(QLatin1String("Old")),
                qPrintable(path));
    }

    void transferFaults_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("status"); // 0: cut the connection, -1: answer too late
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("chunked");
        const QString down = QStringLiteral("down\\.bin$");
        const QString up = QStringLiteral("up\\.bin$");
        QTest::newRow("GET body cut") << QByteArray("GET") << down << 0 << 1
                                      << QByteArray("Could not sync Docs/down.bin") << false;
        QTest::newRow("PUT body cut") << QByteArray("PUT") << up << 0 << 1 << QByteArray("Could not sync Notes/up.bin")
                                      << false;
        QTest::newRow("GET 500") << QByteArray("GET") << down << 500 << 1 << QByteArray("Could not sync Docs/down.bin")
                                 << false;
        QTest::newRow("GET 503") << QByteArray("GET") << down << 503 << 1 << QByteArray("Could not sync Docs/down.bin")
                                 << false;
        QTest::newRow("PUT 500") << QByteArray("PUT") << up << 500 << 1 << QByteArray("Could not sync Notes/up.bin")
                                 << false;
        QTest::newRow("PUT 503") << QByteArray("PUT") << up << 503 << 1 << QByteArray("Could not sync Notes/up.bin")
                                 << false;
        QTest::newRow("PUT 507") << QByteArray("PUT") << up << 507 << 1 << QByteArray("Could not sync Notes/up.bin")
                                 << false;
        QTest::newRow("MKCOL 500") << QByteArray("MKCOL") << QStringLiteral("Notes$") << 500 << 1
                                   << QByteArray("Could not sync Notes") << false;
        // A folder the server cannot list is left alone for this run; the rest goes on, and the
        // run is not reported as a success.
        QTest::newRow("PROPFIND of a synced folder 503") << QByteArray("PROPFIND") << QStringLiteral("Kept/?$") << 503
                                                         << 1 << QByteArray("Could not sync Kept") << false;
        QTest::newRow("GET too late") << QByteArray("GET") << down << -1 << 1
                                      << QByteArray("Could not sync Docs/down.bin") << false;
        QTest::newRow("PUT too late") << QByteArray("PUT") << up << -1 << 1 << QByteArray("Could not sync Notes/up.bin")
                                      << false;

        // Uploads in chunks: a chunk broken off, and the assembly failing or answered too late
        // (the server may have finished it when the client has given up).
        const QString chunk = QStringLiteral("/uploads/.*/[0-9]+$");
        const QString assembly = QStringLiteral("/uploads/.*/\\.file$");
        const QByteArray upFailed("Could not sync Notes/up.bin");
        QTest::newRow("chunk PUT cut") << QByteArray("PUT") << chunk << 0 << 1 << upFailed << true;
        QTest::newRow("chunk PUT 507") << QByteArray("PUT") << chunk << 507 << 1 << upFailed << true;
        QTest::newRow("assembly MOVE 500") << QByteArray("MOVE") << assembly << 500 << 1 << upFailed << true;
        QTest::newRow("assembly MOVE too late") << QByteArray("MOVE") << assembly << -1 << 1 << upFailed << true;
    }

    void transferFaults()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, pattern);
        QFETCH(int, status);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        QFETCH(bool, chunked);
        const QByteArray down = patterned(600000, 'd');
        const QByteArray up = patterned(600000, 'u');
        _server.putFile(User, QStringLiteral("Kept/both.txt"), "both");
        const Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());
        _server.putFile(User, QStringLiteral("Kept/new.txt"), "new");
        _server.putFile(User, QStringLiteral("Docs/down.bin"), down);
        _server.putFile(User, QStringLiteral("Docs/other.txt"), "other");
        QVERIFY(writeLocal(_local + QStringLiteral("/Notes/up.bin"), up));
        QVERIFY(writeLocal(_local + QStringLiteral("/Notes/todo.txt"), "todo"));

        TLN::TestServer::Fault fault;
        fault.method = method;
        fault.pathPattern = pattern;
        Env env;
        if (chunked) {
            const QString size = QStringLiteral("200000");
            env.insert(QStringLiteral("PELLION_CHUNK_SIZE"), size);
            env.insert(QStringLiteral("PELLION_MIN_CHUNK_SIZE"), size);
            env.insert(QStringLiteral("PELLION_MAX_CHUNK_SIZE"), size);
        }
        if (status == 0) {
            fault.cutAfterBytes = 100000;
        } else if (status < 0) {
            fault.delayMs = 4000;
            env.insert(QStringLiteral("PELLION_TIMEOUT"), QStringLiteral("1"));
        } else {
            fault.status = status;
        }
        fault.count = -1;
        _server.injectFault(fault);
        const Run run = sync({}, env);
        QVERIFY2(run.exitCode == exitCode,
            run.problems().prepend("exit code " + QByteArray::number(run.exitCode) + ": ").constData());
        QVERIFY2(run.output.contains(message), run.problems().constData());

        QStringList temporaries;
        const Tree local = localTree(_local, &temporaries);
        QCOMPARE(local.value(QStringLiteral("Notes/up.bin")), up);
        QCOMPARE(local.value(QStringLiteral("Notes/todo.txt")), QByteArray("todo"));
        QCOMPARE(local.value(QStringLiteral("Kept/both.txt")), QByteArray("both"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("Kept/both.txt")), QByteArray("both"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("Kept/new.txt")), QByteArray("new"));
        QVERIFY(
            !local.contains(QStringLiteral("Docs/down.bin")) || local.value(QStringLiteral("Docs/down.bin")) == down);
        QCOMPARE(_server.fileContent(User, QStringLiteral("Docs/down.bin")), down);
        QCOMPARE(_server.fileContent(User, QStringLiteral("Docs/other.txt")), QByteArray("other"));
        const QByteArray upOnServer = _server.fileContent(User, QStringLiteral("Notes/up.bin"));
        QVERIFY2(upOnServer.isNull() || upOnServer == up, "a broken upload took the file's place");
        verifyJournal(QStringLiteral("Kept/both.txt"));

        verifyConverges({ { QStringLiteral("Docs/down.bin"), down }, { QStringLiteral("Notes/up.bin"), up } });
    }

    void redirectElsewhere_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("GET 302") << QByteArray("GET") << QStringLiteral("Docs/down.bin") << 302;
        QTest::newRow("GET 307") << QByteArray("GET") << QStringLiteral("Docs/down.bin") << 307;
        QTest::newRow("PUT 307") << QByteArray("PUT") << QStringLiteral("Notes/up.bin") << 307;
        QTest::newRow("PROPFIND 301") << QByteArray("PROPFIND") << QStringLiteral("Docs") << 301;
    }

    void redirectElsewhere()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        // Another origin that would take the account's password.
        CorvathTestServer other;
        const QUrl otherBase = other.start();
        QVERIFY2(otherBase.isValid(), qPrintable(other.errorString()));
        other.addUser(User, Password);
        other.putFile(User, QStringLiteral("Docs/down.bin"), "from elsewhere");

        const QByteArray down = patterned(100000, 'd');
        _server.putFile(User, QStringLiteral("Docs/down.bin"), down);
        QVERIFY(writeLocal(_local + QStringLiteral("/Notes/up.bin"), "up"));
        TLN::TestServer::Fault fault;
        fault.method = method;
        fault.pathPattern = QRegularExpression::escape(path) + QStringLiteral("/?$");
        fault.status = status;
        fault.body = "<html>moved</html>";
        fault.headers.append({ "Location", other.davUrl(User).toEncoded() + path.toUtf8() });
        fault.count = -1;
        _server.injectFault(fault);
        sync();

        // The network stack may answer the other origin's challenge with a made-up name; the
        // account's own must never go there.
        for (const auto &request : other.requestLog()) {
            const QByteArray authorization = request.header("Authorization");
            const QByteArray decoded = QByteArray::fromBase64(authorization.mid(authorization.indexOf(' ') + 1));
            QVERIFY2(!decoded.contains(Password.toUtf8()) && !decoded.startsWith(QByteArray(User.toUtf8() + ':')),
                request.path.toUtf8().constData());
            QVERIFY(request.header("Cookie").isEmpty());
        }
        const QByteArray local = TLN::Test::readFile(_local + QStringLiteral("/Docs/down.bin"));
        QVERIFY(local.isNull() || local == down);
        QVERIFY(!other.fileContent(User, QStringLiteral("Notes/up.bin")).size());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/Notes/up.bin")), QByteArray("up"));
        QCOMPARE(other.fileContent(User, QStringLiteral("Docs/down.bin")), QByteArray("from elsewhere"));
    }

    void diskFull_data()
    {
        QTest::addColumn<bool>("checkFreeSpace");
        QTest::addColumn<bool>("replacing");
        QTest::newRow("refused before writing") << true << false;
        QTest::newRow("refused before writing, replacing") << true << true;
        QTest::newRow("write fails") << false << false;
        QTest::newRow("write fails, replacing") << false << true;
    }

    void diskFull()
    {
        QFETCH(bool, checkFreeSpace);
        QFETCH(bool, replacing);
        if (!useSmallDisk())
            return;

        const QByteArray old = patterned(100000, 'o');
        const QByteArray large = patterned(3 * 1000 * 1000, 'l');
        if (replacing) {
            _server.putFile(User, QStringLiteral("large.bin"), old, 1600000000);
            const Run first = sync();
            QVERIFY2(first.exitCode == 0, first.problems().constData());
        }
        _server.putFile(User, QStringLiteral("large.bin"), large);
        _server.putFile(User, QStringLiteral("small.txt"), "small");
        QVERIFY(writeLocal(_local + QStringLiteral("/mine.txt"), "mine"));

        Env env;
        if (checkFreeSpace) {
            env.insert(QStringLiteral("PELLION_FREE_SPACE_BYTES"), QStringLiteral("1000000"));
            env.insert(QStringLiteral("PELLION_CRITICAL_FREE_SPACE_BYTES"), QStringLiteral("100000"));
        }
        const Run run = sync({}, env);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains("Could not sync large.bin"), run.problems().constData());

        QStringList temporaries;
        const Tree local = localTree(_local, &temporaries);
        QCOMPARE(temporaries, QStringList());
        QCOMPARE(local.value(QStringLiteral("large.bin")), replacing ? old : QByteArray());
        QCOMPARE(local.value(QStringLiteral("mine.txt")), QByteArray("mine"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("large.bin")), large);
        QCOMPARE(_server.fileContent(User, QStringLiteral("mine.txt")), QByteArray("mine"));
        verifyJournal(replacing ? QStringLiteral("large.bin") : QString());
    }

    void serverRestartBetweenRuns_data()
    {
        QTest::addColumn<bool>("keepsTree");
        QTest::newRow("storage not mounted, then back") << false;
        QTest::newRow("storage kept") << true;
    }

    /// A server restarted without its storage answers with an empty tree: the run must stop with
    /// an error and change nothing, so that once the storage is back everything is as it was.
    void serverRestartBetweenRuns()
    {
        QFETCH(bool, keepsTree);
        CorvathTestServer::Options options;
        options.rootDir = TestEnvironment::makeTempDir(QStringLiteral("storage"));
        options.keepTree = true;
        auto server = std::make_unique<CorvathTestServer>();
        const QUrl base = server->start(options);
        QVERIFY2(base.isValid(), qPrintable(server->errorString()));
        server->addUser(User, Password);
        const QUrl fixtureBase = _base;
        _base = base;
        const auto restoreBase = qScopeGuard([&] { _base = fixtureBase; });
        const auto restart = [&](bool withStorage) {
            server.reset();
            server = std::make_unique<CorvathTestServer>();
            CorvathTestServer::Options again = options;
            again.port = base.port();
            again.keepTree = withStorage;
            const bool started = server->start(again) == base;
            server->addUser(User, Password);
            return started;
        };

        server->putFile(User, QStringLiteral("Docs/large.bin"), patterned(300000, 's'), 1600000000);
        server->putFile(User, QStringLiteral("Docs/small.txt"), "small", 1600000000);
        QVERIFY(writeLocal(_local + QStringLiteral("/mine.txt"), "mine"));
        Run run = sync();
        QVERIFY2(run.exitCode == 0, run.problems().constData());
        const Tree synced = localTree(_local);
        QCOMPARE(synced.size(), 4);
        QCOMPARE(remoteTree(*server), synced);

        QVERIFY(restart(keepsTree));
        run = sync();
        QVERIFY2(run.exitCode == (keepsTree ? 0 : 1), run.problems().constData());
        QCOMPARE(localTree(_local), synced);
        verifyJournal(QStringLiteral("Docs/large.bin"));
        if (!keepsTree) {
            QVERIFY2(run.output.contains("Nothing was done"), run.problems().constData());
            QCOMPARE(remoteTree(*server), Tree());
            QVERIFY(restart(true));
            run = sync();
            QVERIFY2(run.exitCode == 0, run.problems().constData());
        }
        QCOMPARE(localTree(_local), synced);
        QCOMPARE(remoteTree(*server), synced);
        for (const auto &request : server->requestLog()) {
            const bool transfer = request.method == "PUT" || request.method == "GET" || request.method == "DELETE";
            QVERIFY2(!transfer || !request.path.startsWith(QLatin1String("/remote.php/")),
                qPrintable(request.method + ' ' + request.path));
        }
    }

    // Another program takes the last free byte while many small files come down: every
    // download that cannot write ends with its error, the run ends, and the next run with room
    // brings everything.
    void diskFillsDuringRun_data()
    {
        QTest::addColumn<int>("fileCount");
        QTest::addColumn<int>("filledAfter");
        QTest::newRow("early in the run") << 600 << 5;
        QTest::newRow("half-way") << 600 << 300;
    }

    void diskFillsDuringRun()
    {
        QFETCH(int, fileCount);
        QFETCH(int, filledAfter);
        if (!useSmallDisk(QByteArrayLiteral("size=16m")))
            return;
        // The filler lies on the same disk, outside the synced folder.
        const QString fillerPath = _mountPoint + QStringLiteral("/filler.bin");
        _local = _mountPoint + QStringLiteral("/sync");
        QVERIFY(QDir().mkpath(_local));
        Tree expected;
        for (int i = 0; i < fileCount; ++i) {
            const QString path = QStringLiteral("many/f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
            expected.insert(path, patterned(1000, char(i)));
            _server.putFile(User, path, expected.value(path), 1600000000);
        }

        QProcess process;
        startProgram(process, {}, {});
        QVERIFY(process.waitForStarted());
        const QString folder = _local + QStringLiteral("/many");
        while (process.state() == QProcess::Running
            && QDir(folder).entryList(QDir::Files | QDir::Hidden).size() < filledAfter)
            process.waitForFinished(1);
        QFile filler(fillerPath);
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) { }
        filler.close();

        const Run run = finish(process);
        QVERIFY2(run.exitCode == 1,
            run.problems().prepend("exit code " + QByteArray::number(run.exitCode) + ": ").constData());
        // Whether a write, the journal or the free-space check meets the full disk first is chance.
        QVERIFY2(run.output.contains("Could not sync many/"), run.problems().constData());
        QStringList temporaries;
        const Tree local = localTree(_local, &temporaries);
        QVERIFY2(temporaries.isEmpty(), qPrintable(temporaries.join(u' ')));
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')))
                QVERIFY2(expected.value(it.key()) == it.value(), qPrintable(it.key()));
        }

        QVERIFY(QFile::remove(fillerPath));
        verifyJournal();
        verifyConverges(expected);
    }

    void diskAlreadyFull()
    {
        if (!useSmallDisk())
            return;
        const QByteArray old = patterned(100000, 'o');
        _server.putFile(User, QStringLiteral("large.bin"), old, 1600000000);
        const Run first = sync();
        QVERIFY2(first.exitCode == 0, first.problems().constData());

        // The user fills the disk to the last byte.
        const QString fillerPath = _local + QStringLiteral("/filler.bin");
        QFile filler(fillerPath);
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block = patterned(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) { }
        filler.close();
        QVERIFY(setModified(fillerPath, 1700000000));
        const QByteArray fill = TLN::Test::readFile(fillerPath);
        QVERIFY(fill.size() > 1000000);
        _server.putFile(User, QStringLiteral("large.bin"), patterned(300000, 'l'));
        _server.putFile(User, QStringLiteral("small.txt"), "small");

        const Run run = sync();
        QVERIFY2(run.exitCode == 1, run.problems().constData());
        // Not even the journal can be written: the run stops before it changes anything.
        QVERIFY2(run.output.contains("Unable to open or create the local sync database"), run.problems().constData());
        // The user is told why, not sent looking for a permission problem.
        QVERIFY2(run.output.contains("The disk is full"), run.problems().constData());
        QVERIFY2(!run.output.contains("write access"), run.problems().constData());
        QCOMPARE(TLN::Test::readFile(_local + QStringLiteral("/large.bin")), old);
        QCOMPARE(TLN::Test::readFile(fillerPath), fill);
        QCOMPARE(_server.fileContent(User, QStringLiteral("large.bin")), patterned(300000, 'l'));
        const QByteArray fillOnServer = _server.fileContent(User, QStringLiteral("filler.bin"));
        QVERIFY(fillOnServer.isNull());

        // Once the user makes room, the journal is whole and the next run catches up.
        QVERIFY(QFile::remove(fillerPath));
        verifyJournal(QStringLiteral("large.bin"));
        verifyConverges({ { QStringLiteral("large.bin"), patterned(300000, 'l') } });
    }
};

TLN_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
