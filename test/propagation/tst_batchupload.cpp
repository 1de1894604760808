#include "abstractnetworkjob.h"
#include "account.h"
#include "batchuploadjob.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include "../network/networktestutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
constexpr qint64 OldMtime = 1700000000; // well past the minimum age for uploads
constexpr int FileCount = 150; // more than one run, in two folders

bool writeLocal(const QString &path, const QByteArray &content, qint64 mtime = OldMtime)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    return FileSystem::setModTime(path, mtime);
}

QByteArray sha1Header(const QByteArray &content)
{
    return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

QString fileName(int index)
{
    return QStringLiteral("%1/f%2.txt")
        .arg(index % 2 ? QStringLiteral("B") : QStringLiteral("A"))
        .arg(index, 3, 10, QLatin1Char('0'));
}

QByteArray contentOf(int index, char variant = 'a')
{
    // Distinct files of a few sizes, so that no checksum stands for another file's content.
    QByteArray content(int(1000 + (index % 7) * 600), variant);
    const QByteArray tag = QByteArray::number(index) + variant;
    content.replace(0, tag.size(), tag);
    return content;
}

/// What a connection of its own finds committed in the journal's transfer records: the content
/// checksum of `path`, or nothing. Safe on any thread.
std::optional<QByteArray> committedRecord(const QString &journalPath, const QString &path)
{
    sqlite3 *db = nullptr;
    std::optional<QByteArray> result;
    if (sqlite3_open_v2(journalPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT contentChecksum FROM uploadinfo WHERE path = ?1", -1, &statement, nullptr)
            == SQLITE_OK) {
            const QByteArray utf8 = path.toUtf8();
            sqlite3_bind_text(statement, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                result = QByteArray(
                    static_cast<const char *>(sqlite3_column_blob(statement, 0)), sqlite3_column_bytes(statement, 0));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

/// The header names of a request, without those that differ from one request to the next.
QStringList headerNames(const TestServer::LoggedRequest &request)
{
    QStringList names;
    for (const auto &header : request.headers)
        names.append(QString::fromLatin1(header.first).toLower());
    names.sort();
    return names;
}

} // namespace

/// New small files go up in runs: one PUT each still, with the headers of a single upload, their
/// transfer records on disk before their bytes leave, and every file the run does not take as it
/// is ending as a single upload ends it.
class TestBatchUpload : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QTemporaryDir> _journalDir;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;
    SyncOptions _options;
    /// How each item of the last run ended, and how many were reported as part of a run.
    QHash<QString, SyncFileItem::Status> _statuses;
    QHash<QString, QString> _errors;
    int _together = 0;

    QString local(const QString &relative = {}) const { return _dir->path() + QLatin1Char('/') + relative; }
    QString journalPath() const { return _journalDir->path() + QStringLiteral("/journal.db"); }

    bool runSync(const std::function<void(SyncEngine &)> &whenStarted = {})
    {
        _statuses.clear();
        _errors.clear();
        _together = 0;
        _engine = std::make_unique<SyncEngine>(_account, local(), _options, QStringLiteral("/"), _journal.get());
        connect(_engine.get(), &SyncEngine::itemCompleted, this, [this](const SyncFileItemPtr &item) {
            _statuses.insert(item->_file, item->_status);
            _errors.insert(item->_file, item->_errorString);
        });
        connect(_engine.get(), &SyncEngine::started, this, [this, whenStarted] {
            if (const auto propagator = _engine->getPropagator()) {
                connect(propagator.data(), &PellionPropagator::itemsCompletedTogether, this,
                    [this](const SyncFileItemVector &items) { _together += int(items.size()); });
            }
            if (whenStarted)
                whenStarted(*_engine);
        });
        QSignalSpy finished(_engine.get(), &SyncEngine::finished);
        _engine->startSync();
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }

    /// The requests of the server's log, in order, as "METHOD path status" lines: what a failed
    /// count of PUTs shows.
    QString requestsInOrder() const
    {
        QStringList lines;
        for (const auto &request : _server.requestLog())
            lines << QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(request.method), request.path).arg(request.status);
        return lines.join(QLatin1Char('\n'));
    }

    int putsOf(const QString &path) const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == "PUT" && request.path.endsWith(QLatin1Char('/') + path) ? 1 : 0;
        return count;
    }

    QList<QByteArray> writeFiles()
    {
        QList<QByteArray> contents;
        for (int i = 0; i < FileCount; ++i) {
            contents << contentOf(i);
            if (!writeLocal(local(fileName(i)), contents.last()))
                return {};
        }
        return contents;
    }

    /// The server holds the file byte for byte, and the journal its record and no transfer.
    void verifyUploaded(const QString &name, const QByteArray &content)
    {
        QCOMPARE(_server.fileContent(User, name), content);
        const auto info = _server.fileInfo(User, name);
        QVERIFY(info);
        QCOMPARE(info->mtime, FileSystem::getModTime(local(name)));
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(name, &record));
        QVERIFY2(record.isValid(), qPrintable(name));
        QCOMPARE(record._etag, info->etag);
        QCOMPARE(record._fileSize, qint64(content.size()));
        QCOMPARE(record._checksumHeader, sha1Header(content));
        QVERIFY2(!committedRecord(journalPath(), name), qPrintable(name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The journal shares its file, so that a connection of the test's own reads what it
        // committed, and only that.
        qputenv("PELLION_SQLITE_LOCKING_MODE", "NORMAL");
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
        _account = Test::makeAccount(_base, User, Password);
        BatchUploadJob::runsEnabled = true;
    }

    void cleanupTestCase() { BatchUploadJob::runsEnabled = false; }

    void init()
    {
        BatchUploadJob::runsEnabled = true;
        _options = SyncOptions();
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        _server.setDelay(0);
        _account->setCapabilities({ { QStringLiteral("checksums"),
            QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } },
                { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } } });
        _dir = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        _journalDir
            = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/dbXXXXXX"));
        QVERIFY(_dir->isValid() && _journalDir->isValid());
        _journal = std::make_unique<SyncJournalDb>(journalPath());
        ConfigFile().setPromptDeleteFiles(false);
    }

    void cleanup()
    {
        _engine.reset();
        _journal.reset();
        _dir.reset();
        _journalDir.reset();
    }

    // Many new files land byte for byte with their records, one PUT each, never more at once than
    // the limit, each with its transfer record on disk before its bytes arrive; a large file
    // among them keeps its own upload.
    void testRunsOfNewFiles_data()
    {
        QTest::addColumn<int>("limit");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("two") << 2;
        QTest::newRow("default") << SyncOptions()._parallelNetworkJobs;
    }

    void testRunsOfNewFiles()
    {
        QFETCH(int, limit);
        _options._parallelNetworkJobs = limit;
        const QList<QByteArray> contents = writeFiles();
        QCOMPARE(contents.size(), FileCount);
        const QByteArray large(int(PellionPropagator::smallFileSize() + 1), 'L');
        QVERIFY(writeLocal(local(QStringLiteral("A/large.bin")), large));
        QMutex mutex;
        QHash<QString, std::optional<QByteArray>> seen;
        for (int i = 0; i < FileCount; ++i) {
            TestServer::Fault look;
            look.method = "PUT";
            look.pathPattern = QRegularExpression::escape(fileName(i)) + QLatin1Char('$');
            look.onArrival = [&, path = fileName(i), journal = journalPath()] {
                const auto record = committedRecord(journal, path);
                QMutexLocker locker(&mutex);
                seen.insert(path, record);
            };
            _server.injectFault(look);
        }
        _server.setDelay(2);
        _server.resetMaxConcurrentRequests();

        QVERIFY(runSync());
        for (int i = 0; i < FileCount; ++i) {
            QCOMPARE(_statuses.value(fileName(i)), SyncFileItem::Success);
            QCOMPARE(putsOf(fileName(i)), 1);
            QCOMPARE(seen.value(fileName(i)), std::optional<QByteArray>(sha1Header(contents.at(i))));
            verifyUploaded(fileName(i), contents.at(i));
        }
        verifyUploaded(QStringLiteral("A/large.bin"), large);
        QCOMPARE(_together, FileCount);
        const int most = _server.maxConcurrentRequests();
        QVERIFY2(most <= limit, qPrintable(QString::number(most)));
    }

    // A PUT of a run carries what a single upload's carries: the same headers, the same
    // precondition and checksum.
    void testSameRequestAsASingleUpload()
    {
        const QList<QByteArray> contents = writeFiles();
        QCOMPARE(contents.size(), FileCount);
        BatchUploadJob::runsEnabled = false;
        QVERIFY(runSync());
        const auto single = _server.requestLog();
        QCOMPARE(_together, 0);

        init();
        QCOMPARE(writeFiles().size(), FileCount);
        QVERIFY(runSync());
        QCOMPARE(_together, FileCount);
        const auto batched = _server.requestLog();
        const auto putOf = [](const QList<TestServer::LoggedRequest> &log, const QString &name) {
            for (const auto &request : log) {
                if (request.method == "PUT" && request.path.endsWith(QLatin1Char('/') + name))
                    return request;
            }
            return TestServer::LoggedRequest();
        };
        for (const int i : { 0, 1, 77, FileCount - 1 }) {
            const auto a = putOf(single, fileName(i));
            const auto b = putOf(batched, fileName(i));
            QCOMPARE(headerNames(b), headerNames(a));
            for (const char *name : { "Content-Type", "X-PL-Mtime", "If-None-Match", "PL-Checksum", "PL-Total-Length",
                     "PL-Chunk-Size", "Authorization", "User-Agent", "Content-Length" }) {
                QCOMPARE(b.header(name), a.header(name));
            }
            QCOMPARE(b.header("If-None-Match"), QByteArray("*"));
            QCOMPARE(b.header("PL-Checksum"), sha1Header(contents.at(i)));
            QCOMPARE(b.body, contents.at(i));
        }
    }

    // A file the run does not take as it is goes to a single upload, which ends it as it ends
    // without runs; the others of the run are not held up by it. An answer the server gave is
    // that upload's answer: the file is not sent again.
    void testFileTheRunDoesNotTake_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("times");
        QTest::addColumn<bool>("succeedsAfterwards");
        QTest::newRow("out of quota") << "507" << -1 << false;
        QTest::newRow("forbidden") << "403" << -1 << false;
        QTest::newRow("precondition failed") << "412" << -1 << false;
        QTest::newRow("server error") << "500" << -1 << false;
        QTest::newRow("service unavailable once") << "503" << 1 << false;
        // A redirect the transport cannot follow: a single upload ends on it.
        QTest::newRow("redirect without a target") << "307" << -1 << false;
        QTest::newRow("accepted for later, with a job that is not there") << "202" << -1 << false;
        QTest::newRow("created without an ETag") << "201" << -1 << false;
        QTest::newRow("connection cut once") << "cut" << 1 << true;
        QTest::newRow("no answer within the time-out once") << "stall" << 1 << true;
    }

    void testFileTheRunDoesNotTake()
    {
        QFETCH(QString, fault);
        QFETCH(int, times);
        QFETCH(bool, succeedsAfterwards);
        const bool answered = fault != QLatin1String("cut") && fault != QLatin1String("stall");
        // The last of its folder: a quota a single upload learns of holds back the files after it.
        const int bad = FileCount - 2;
        const QString badName = fileName(bad);
        const QString pattern = QRegularExpression::escape(badName) + QLatin1Char('$');
        const int timeoutBefore = AbstractNetworkJob::httpTimeout;
        const auto injectFault = [&] {
            if (fault == QLatin1String("cut")) {
                _server.cutConnectionAfter("PUT", pattern, 5, times);
            } else if (fault == QLatin1String("stall")) {
                // A connection that went away without a word: the run must not wait for it for ever.
                AbstractNetworkJob::httpTimeout = 1;
                TestServer::Fault silence;
                silence.method = "PUT";
                silence.pathPattern = pattern;
                silence.delayMs = 3000;
                silence.dropWithoutAnswer = true;
                _server.injectFault(silence);
            } else {
                // A canned answer carries no ETag: a success among them is one without it.
                TestServer::Fault answer;
                answer.method = "PUT";
                answer.pathPattern = pattern;
                answer.status = fault.toInt();
                answer.count = times;
                if (answer.status == 202)
                    answer.headers
                        = { { "PL-JobStatus-Location", QByteArrayLiteral("/remote.php/dav/job-status/ann/none") } };
                _server.injectFault(answer);
            }
        };
        // What the journal keeps of the file's failure: its blacklisting and its transfer record.
        const auto journalState = [&] {
            const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry(badName);
            const SyncJournalDb::UploadInfo info = _journal->getUploadInfo(badName);
            return QStringList { QString::number(entry._retryCount), entry._errorString,
                QString::number(entry._ignoreDuration), QString::number(info._valid), QString::number(info._errorCount) };
        };

        // How a single upload ends it.
        SyncFileItem::Status singleStatus = SyncFileItem::Success;
        QString singleError;
        QStringList singleJournal;
        int singlePuts = 0;
        if (!succeedsAfterwards) {
            BatchUploadJob::runsEnabled = false;
            QCOMPARE(writeFiles().size(), FileCount);
            injectFault();
            runSync();
            singleStatus = _statuses.value(badName);
            singleError = _errors.value(badName);
            singleJournal = journalState();
            singlePuts = putsOf(badName);
            QVERIFY(singleStatus != SyncFileItem::Success);
            init();
        }

        const QList<QByteArray> contents = writeFiles();
        QCOMPARE(contents.size(), FileCount);
        injectFault();
        runSync();
        AbstractNetworkJob::httpTimeout = timeoutBefore;
        QCOMPARE(_statuses.value(badName), singleStatus);
        QCOMPARE(_errors.value(badName), singleError);
        if (succeedsAfterwards) {
            verifyUploaded(badName, contents.at(bad));
        } else {
            QVERIFY(!_server.exists(User, badName));
            QCOMPARE(journalState(), singleJournal);
        }
        if (answered) {
            QCOMPARE(singlePuts, 1);
            QCOMPARE(putsOf(badName), 1);
        } else {
            // The request the run gave up on is logged only once the server is done with it.
            QVERIFY(putsOf(badName) >= (fault == QLatin1String("stall") ? 1 : 2));
        }
        // An answer that stops the whole sync leaves what it did not get to for the next one, as
        // single uploads do.
        const bool stopsTheSync = singleStatus == SyncFileItem::FatalError;
        for (int i = 0; i < FileCount; ++i) {
            if (i == bad)
                continue;
            if (stopsTheSync && _statuses.value(fileName(i)) != SyncFileItem::Success) {
                QVERIFY(!_server.exists(User, fileName(i)) || putsOf(fileName(i)) == 1);
                continue;
            }
            QCOMPARE(_statuses.value(fileName(i)), SyncFileItem::Success);
            QCOMPARE(putsOf(fileName(i)), 1);
            verifyUploaded(fileName(i), contents.at(i));
        }
        if (!stopsTheSync)
            QCOMPARE(_together, FileCount - 1);
    }

    // A file written to after the run read it, before its request went, goes to a single upload,
    // which sends the new content in the same run.
    void testFileChangedBeforeItsRequest()
    {
        _options._parallelNetworkJobs = 1;
        QList<QByteArray> contents = writeFiles();
        QCOMPARE(contents.size(), FileCount);
        const int edited = 40;
        const QByteArray edit = contentOf(edited, 'b');
        TestServer::Fault arrival;
        arrival.method = "PUT";
        arrival.pathPattern = QRegularExpression::escape(fileName(0)) + QLatin1Char('$');
        arrival.onArrival = [&] { writeLocal(local(fileName(edited)), edit, OldMtime + 100); };
        _server.injectFault(arrival);

        QVERIFY(runSync());
        contents[edited] = edit;
        for (int i = 0; i < FileCount; ++i) {
            QCOMPARE(_statuses.value(fileName(i)), SyncFileItem::Success);
            QVERIFY2(putsOf(fileName(i)) == 1, qPrintable(fileName(i) + QLatin1Char('\n') + requestsInOrder()));
            verifyUploaded(fileName(i), contents.at(i));
        }
        QCOMPARE(_together, FileCount - 1);
    }

    // A file written to while its request is under way is not recorded as uploaded: the next run
    // finds it changed and brings the server the new content.
    void testFileChangedDuringItsUpload()
    {
        QList<QByteArray> contents = writeFiles();
        QCOMPARE(contents.size(), FileCount);
        const int edited = 20;
        const QByteArray edit = contentOf(edited, 'b');
        TestServer::Fault arrival;
        arrival.method = "PUT";
        arrival.pathPattern = QRegularExpression::escape(fileName(edited)) + QLatin1Char('$');
        arrival.onArrival = [&] { writeLocal(local(fileName(edited)), edit, OldMtime + 100); };
        _server.injectFault(arrival);

        runSync();
        QCOMPARE(_statuses.value(fileName(edited)), SyncFileItem::SoftError);
        QVERIFY2(_errors.value(fileName(edited)).contains(QStringLiteral("Local file changed during syncing")),
            qPrintable(_errors.value(fileName(edited))));
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(fileName(edited), &record));
        QVERIFY(!record.isValid());
        QVERIFY(_engine->isAnotherSyncNeeded() != AnotherSyncNeeded::NoFollowUp);
        QCOMPARE(_together, FileCount - 1);
        for (int i = 0; i < FileCount; ++i) {
            if (i != edited)
                verifyUploaded(fileName(i), contents.at(i));
        }
        // The user's new content stays, whatever the next run makes of the two versions.
        runSync();
        QFile file(local(fileName(edited)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), edit);
    }

    // A run stopped in the middle loses nothing: the next run brings up the rest, and every
    // file ends on the server with its record.
    void testStoppedRunIsFinishedByTheNext()
    {
        const QList<QByteArray> contents = writeFiles();
        QCOMPARE(contents.size(), FileCount);
        SyncEngine *engine = nullptr;
        TestServer::Fault arrival;
        arrival.method = "PUT";
        arrival.pathPattern = QRegularExpression::escape(fileName(60)) + QLatin1Char('$');
        arrival.delayMs = 100;
        arrival.onArrival = [&engine] { QMetaObject::invokeMethod(engine, [&engine] { engine->abort(); }); };
        _server.injectFault(arrival);
        _server.setDelay(1);

        QVERIFY(!runSync([&engine](SyncEngine &running) { engine = &running; }));
        int uploaded = 0;
        for (int i = 0; i < FileCount; ++i) {
            if (_statuses.value(fileName(i)) != SyncFileItem::Success)
                continue;
            ++uploaded;
            verifyUploaded(fileName(i), contents.at(i));
        }
        QVERIFY(uploaded < FileCount);
        for (int i = 0; i < FileCount; ++i)
            QCOMPARE(FileSystem::getModTime(local(fileName(i))), OldMtime);

        // The server finishes the upload that was on its way when the run stopped; a next run
        // that lists the folder before that would rightly meet a file it did not know of.
        QTRY_COMPARE_WITH_TIMEOUT(_server.requestsInProgress(), 0, 20000);
        _server.clearFaults();
        _server.setDelay(0);
        QVERIFY(runSync());
        for (int i = 0; i < FileCount; ++i)
            verifyUploaded(fileName(i), contents.at(i));
    }
};

TLN_TEST_MAIN(TestBatchUpload)
#include "tst_batchupload.moc"
