#include "account.h"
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
constexpr int FileCount = 40; // more than one batch of records written ahead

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
    return QStringLiteral("A/f%1.txt").arg(index, 2, 10, QLatin1Char('0'));
}

QByteArray contentOf(int index, qint64 size, char variant = 'a')
{
    QByteArray content(int(size), variant);
    // Distinct files, so that no checksum stands for another file's content.
    const QByteArray tag = QByteArray::number(index) + variant;
    content.replace(0, std::min<qsizetype>(tag.size(), content.size()), tag.left(content.size()));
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

} // namespace

/// The transfer records of small uploads are written ahead of their start, many in one commit:
/// each transfer still finds its record on disk before its bytes leave, and a record whose upload
/// never started misleads no later run.
class TestUploadRecordsAhead : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QTemporaryDir> _journalDir;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;

    QString local(const QString &relative = {}) const { return _dir->path() + QLatin1Char('/') + relative; }
    QString journalPath() const { return _journalDir->path() + QStringLiteral("/journal.db"); }

    /// One run to its end; `requestsAtOnce` 1 sends one request after the other, so that what
    /// has left when the run stops is known.
    bool runSync(int requestsAtOnce = SyncOptions()._parallelNetworkJobs)
    {
        SyncOptions options;
        options._parallelNetworkJobs = requestsAtOnce;
        _engine = std::make_unique<SyncEngine>(_account, local(), options, QStringLiteral("/"), _journal.get());
        QSignalSpy finished(_engine.get(), &SyncEngine::finished);
        _engine->startSync();
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }

    int transferRecordCount() const
    {
        int count = 0;
        for (int i = 0; i < FileCount; ++i)
            count += committedRecord(journalPath(), fileName(i)).has_value() ? 1 : 0;
        return count;
    }

    int putsOf(const QString &path) const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == "PUT" && request.path.endsWith(QLatin1Char('/') + path) ? 1 : 0;
        return count;
    }

    /// Both sides and the journal hold `contents` for every file.
    void verifySynced(const QList<QByteArray> &contents)
    {
        for (int i = 0; i < FileCount; ++i) {
            QCOMPARE(_server.fileContent(User, fileName(i)), contents.at(i));
            SyncJournalFileRecord record;
            QVERIFY(_journal->getFileRecord(fileName(i), &record) && record.isValid());
            QCOMPARE(record._checksumHeader, sha1Header(contents.at(i)));
        }
        QCOMPARE(transferRecordCount(), 0);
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
    }

    void init()
    {
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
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

    void testEveryTransferFindsItsRecordOnDisk_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::newRow("small files") << QList<qint64> { 4096 };
        // Empty files, and files just within and beyond the size whose record is written ahead.
        QTest::newRow("sizes around the limit") << QList<qint64> { 0, 1, 4096, 64 * 1024, 64 * 1024 + 1, 200000 };
    }

    void testEveryTransferFindsItsRecordOnDisk()
    {
        QFETCH(QList<qint64>, sizes);
        QList<QByteArray> contents;
        QMutex mutex;
        QHash<QString, std::optional<QByteArray>> seen;
        for (int i = 0; i < FileCount; ++i) {
            contents << contentOf(i, sizes.at(i % sizes.size()));
            QVERIFY(writeLocal(local(fileName(i)), contents.last()));
            // When the bytes have arrived, what the journal on disk holds for the file.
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

        QVERIFY(runSync());
        for (int i = 0; i < FileCount; ++i) {
            QVERIFY2(seen.contains(fileName(i)), qPrintable(fileName(i)));
            QCOMPARE(seen.value(fileName(i)), std::optional<QByteArray>(sha1Header(contents.at(i))));
            QCOMPARE(putsOf(fileName(i)), 1);
        }
        verifySynced(contents);
    }

    void testRecordsOfUploadsThatNeverStartedMisleadNoLaterRun()
    {
        QList<QByteArray> contents;
        for (int i = 0; i < FileCount; ++i) {
            contents << contentOf(i, 4096);
            QVERIFY(writeLocal(local(fileName(i)), contents.last()));
        }
        // The server goes into maintenance at the second file: the run stops there, with the
        // records of the files after it written ahead. One request at a time, so the stop comes
        // at that file whatever the machine's load.
        _server.injectFault("PUT", QRegularExpression::escape(fileName(1)) + QLatin1Char('$'), 503,
            "<s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable</s:exception>");
        QVERIFY(!runSync(1));
        QVERIFY(_server.exists(User, fileName(0)));
        QVERIFY(!committedRecord(journalPath(), fileName(0)));
        // The refused upload did start: its record stays, for the next run to check it against.
        QCOMPARE(committedRecord(journalPath(), fileName(1)), std::optional<QByteArray>(sha1Header(contents.at(1))));
        // Those the run did not get to are removed with its end.
        for (int i = 2; i < FileCount; ++i) {
            QVERIFY2(!_server.exists(User, fileName(i)), qPrintable(fileName(i)));
            QVERIFY2(!committedRecord(journalPath(), fileName(i)), qPrintable(fileName(i)));
        }

        // What a run killed before its end leaves: records of files not sent, one of them
        // changed since.
        const int unchanged = FileCount - 2;
        const int changed = FileCount - 1;
        for (int i : { unchanged, changed }) {
            SyncJournalDb::UploadInfo info;
            info._valid = true;
            info._size = 4096;
            info._modtime = OldMtime;
            info._contentChecksum = sha1Header(contents.at(i));
            _journal->setUploadInfo(fileName(i), info);
        }
        _journal->commit(QStringLiteral("test"));
        contents[changed] = contentOf(changed, 4096, 'b');
        QVERIFY(writeLocal(local(fileName(changed)), contents.at(changed), OldMtime + 100));

        _server.clearFaults();
        _server.clearRequestLog();
        QVERIFY(runSync());
        // None is taken for sent.
        QCOMPARE(putsOf(fileName(1)), 1);
        QCOMPARE(putsOf(fileName(unchanged)), 1);
        QCOMPARE(putsOf(fileName(changed)), 1);
        verifySynced(contents);
    }

    void testFileChangedAfterItsRecordWasWrittenAhead()
    {
        QList<QByteArray> contents;
        for (int i = 0; i < FileCount; ++i) {
            contents << contentOf(i, 4096);
            QVERIFY(writeLocal(local(fileName(i)), contents.last()));
        }
        // Once the first file is on its way, the records of the next ones are written: a file
        // among them changes (same size) before its turn.
        const int edited = 30;
        const QByteArray edit = contentOf(edited, 4096, 'b');
        TestServer::Fault first;
        first.method = "PUT";
        first.pathPattern = QRegularExpression::escape(fileName(0)) + QLatin1Char('$');
        first.onArrival = [&] { writeLocal(local(fileName(edited)), edit, OldMtime + 100); };
        _server.injectFault(first);

        // A change caught while it is sent takes another run.
        bool synced = runSync();
        if (!synced)
            synced = runSync();
        QVERIFY(synced);
        contents[edited] = edit;
        verifySynced(contents);
    }

    // A run stopped while its uploads are on their way loses nothing: the next run brings up the
    // rest, and every file ends on the server with its record.
    void testStoppedRunIsFinishedByTheNext()
    {
        QList<QByteArray> contents;
        for (int i = 0; i < FileCount; ++i) {
            contents << contentOf(i, 4096);
            QVERIFY(writeLocal(local(fileName(i)), contents.last()));
        }
        TestServer::Fault arrival;
        arrival.method = "PUT";
        arrival.pathPattern = QRegularExpression::escape(fileName(FileCount / 2)) + QLatin1Char('$');
        arrival.delayMs = 100;
        arrival.onArrival = [this] {
            SyncEngine *engine = _engine.get();
            QMetaObject::invokeMethod(engine, [engine] { engine->abort(); });
        };
        _server.injectFault(arrival);
        _server.setDelay(1);

        QVERIFY(!runSync());
        int uploaded = 0;
        for (int i = 0; i < FileCount; ++i) {
            SyncJournalFileRecord record;
            if (!_journal->getFileRecord(fileName(i), &record) || !record.isValid())
                continue;
            ++uploaded;
            QCOMPARE(_server.fileContent(User, fileName(i)), contents.at(i));
            QCOMPARE(record._checksumHeader, sha1Header(contents.at(i)));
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
        verifySynced(contents);
    }
};

TLN_TEST_MAIN(TestUploadRecordsAhead)
#include "tst_uploadrecordsahead.moc"
