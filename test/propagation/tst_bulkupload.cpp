/*
 * Runs BulkPropagatorJob over small local files against the test server of a fixture and compares
 * what the job reports with what ends up on the items, the server, the journal and the block list.
 * A test first creates its files and items, then injects a server fault if it needs one, and calls
 * run() last, which returns once the job has finished or a timeout has passed. Items are shared
 * pointers, so the tests read the status, etag and error that the job wrote straight from the
 * items they passed in.
 */
#include "abstractnetworkjob.h"
#include "account.h"
#include "bulkpropagatorjob.h"
#include "filesystem.h"
#include "pellionpropagator.h"
#include "propagationfixture.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "uploadtestitems.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace TLN::TestServer;
using namespace LowSyncEnums;

namespace {

const QString User = Test::PropagationUser;
// A pattern for injected faults. The "$" limits it to request paths that end in "bulk".
const QString BulkPattern = QStringLiteral("/remote.php/dav/bulk$");

struct Fixture : Test::PropagationFixture
{
    Fixture()
    {
        // The account gets the server's own capabilities before any job exists, so the job works
        // with what this server announces.
        account->setCapabilities(server.capabilities().toVariantMap());
        SyncOptions options;
        // This limit decides where a batch ends, and testBatchesWithRefusals counts its requests
        // by it. Changing it changes the expected number of POSTs.
        options.setMaxChunkSize(5000000);
        propagator->setSyncOptions(options);
    }

    // Content and modification time are written before the item is made, so the item describes the
    // file in its final state, dated an hour back.
    SyncFileItemPtr addFile(const QString &path, const QByteArray &content)
    {
        Test::writeFile(local(path), content);
        FileSystem::setModTime(local(path), QDateTime::currentSecsSinceEpoch() - 3600);
        return item(path);
    }

    // Makes an item without writing anything, for paths whose local entry a test sets up itself,
    // such as a directory.
    SyncFileItemPtr item(const QString &path) const { return Test::newUploadItem(localDir, path); }

    /// Runs one bulk job over the items; the items reported, in order.
    QList<SyncFileItemPtr> run(const std::deque<SyncFileItemPtr> &items, SyncFileItem::Status *finalStatus = nullptr)
    {
        QList<SyncFileItemPtr> reported;
        QObject::connect(propagator.get(), &PellionPropagator::itemCompleted,
            [&reported](const SyncFileItemPtr &item, ErrorCategory) { reported.append(item); });
        // The spy has to be connected before the job is scheduled, or a job that finishes within
        // scheduleSelfOrChild() would go unnoticed.
        auto job = new BulkPropagatorJob(propagator.get(), items);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->scheduleSelfOrChild();
        // wait() only returns early for a new emission. If the job has already finished, calling
        // it would sit out the full 60 seconds.
        if (finished.isEmpty())
            finished.wait(60000);
        // NoStatus stands for a job that did not finish in time; otherwise the value is the first
        // argument of the first finished signal.
        if (finalStatus)
            *finalStatus
                = finished.isEmpty() ? SyncFileItem::NoStatus : finished.first().first().value<SyncFileItem::Status>();
        QTest::qWait(50); // a late second report would show up here
        return reported;
    }
};

} // namespace

// QTest calls initTestCase first and then each test slot; a slot ending in "_data" supplies the
// rows for the test of the same name.
class TestBulkUpload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { AbstractNetworkJob::httpTimeout = 60; }

    // 200 files go out in batches bounded by the maximum chunk size; the files the server
    // refuses fail on their own, and every item is reported exactly once.
    void testBatchesWithRefusals()
    {
        Fixture f;
        f.server.setVirusSignature("X5O!INFECTED");
        const qint64 fileSize = 100000;
        std::deque<SyncFileItemPtr> items;
        for (int i = 0; i < 200; ++i) {
            // The index is the seed, so contents differ between files and a part stored under the
            // wrong name would show up in the content comparison below.
            QByteArray content = Test::randomBytes(fileSize, quint32(i));
            // The marker is 12 bytes long and replaces 12 bytes, so the file keeps its 100000
            // bytes and the batch arithmetic still holds.
            if (i < 3)
                content.replace(0, 12, "X5O!INFECTED");
            items.push_back(f.addFile(QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0')), content));
        }

        SyncFileItem::Status finalStatus;
        const auto reported = f.run(items, &finalStatus);
        // The two counts belong together: the list alone would also reach 200 if one item were
        // missing and another reported twice, but the set would then hold only 199.
        QCOMPARE(reported.size(), 200);
        QCOMPARE(QSet<SyncFileItemPtr>(reported.cbegin(), reported.cend()).size(), 200);
        // Three refused files are enough to end the whole job with an error, although the other
        // 197 are stored.
        QCOMPARE(finalStatus, SyncFileItem::NormalError);

        // 50 files fill 5000000 bytes, the 51st crosses the limit: 51 + 51 + 51 + 47.
        const auto posts = f.requests("POST", QStringLiteral("/remote.php/dav/bulk"));
        QCOMPARE(posts.size(), 4);
        QVERIFY(!posts.first().header("Content-Type").isEmpty());
        QVERIFY(posts.first().header("Content-Type").startsWith("multipart/related"));

        for (int i = 0; i < 200; ++i) {
            const auto &item = items.at(size_t(i));
            if (i < 3) {
                QCOMPARE(item->_status, SyncFileItem::NormalError);
                QVERIFY(!item->_errorString.isEmpty());
                QCOMPARE(item->_httpErrorCode, quint16(412));
                QVERIFY(f.bulkBlockList.contains(item->_file));
                QVERIFY(!f.server.exists(User, item->_file));
                continue;
            }
            QCOMPARE(item->_status, SyncFileItem::Success);
            QVERIFY(item->_errorString.isEmpty());
            QCOMPARE(f.server.fileContent(User, item->_file), Test::readFile(f.local(item->_file)));
            SyncJournalFileRecord record;
            // getFileRecord() can return true without finding a record, so isValid() is what
            // proves that there is one.
            QVERIFY(f.journal->getFileRecord(item->_file, &record) && record.isValid());
            QCOMPARE(record._etag, item->_etag);
            // A stored file must leave no upload info behind in the journal.
            QVERIFY(!f.journal->getUploadInfo(item->_file)._valid);
        }
    }

    void testReplyParsing_data()
    {
        QTest::addColumn<QByteArray>("answer"); // the server's answer for "/a.txt"
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("fileId");

        // Without an "error" member the answer counts as a failure, even though it carries an etag
        // and a file id. The empty etag and file id in the failing rows are placeholders; the test
        // compares them only on success.
        QTest::newRow("no error member") << QByteArray("{\"etag\":\"\\\"e\\\"\",\"fileid\":\"1\"}")
                                         << int(SyncFileItem::NormalError) << QByteArray() << QByteArray();
        QTest::newRow("refused") << QByteArray("{\"error\":true,\"message\":\"Nope\"}")
                                 << int(SyncFileItem::NormalError) << QByteArray() << QByteArray();
        // The three candidates have different values, so the result shows which one was taken: "p"
        // from PL-ETag wins over "q" and "r".
        QTest::newRow("PL-ETag first") << QByteArray(
            "{\"error\":false,\"PL-ETag\":\"p\",\"ETag\":\"q\",\"etag\":\"r\",\"fileid\":\"5\"}")
                                       << int(SyncFileItem::Success) << QByteArray("p") << QByteArray("5");
        QTest::newRow("ETag before etag")
            << QByteArray("{\"error\":false,\"ETag\":\"q\",\"etag\":\"r\",\"fileid\":\"5\"}")
            << int(SyncFileItem::Success) << QByteArray("q") << QByteArray("5");
        // With no "fileid" member, the id from PL-FileID stays. In the next row both are present
        // and "88" from "fileid" replaces "77".
        QTest::newRow("file id from PL-FileID kept")
            << QByteArray("{\"error\":false,\"etag\":\"r\",\"PL-FileID\":\"77\"}") << int(SyncFileItem::Success)
            << QByteArray("r") << QByteArray("77");
        QTest::newRow("fileid decides") << QByteArray(
            "{\"error\":false,\"etag\":\"r\",\"PL-FileID\":\"77\",\"fileid\":\"88\"}")
                                        << int(SyncFileItem::Success) << QByteArray("r") << QByteArray("88");
    }

    // The row's answer is wrapped as the value of "/a.txt" in a prepared reply with status 200.
    // The key has a leading slash, although the file is added as "a.txt".
    void testReplyParsing()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, fileId);

        Fixture f;
        auto a = f.addFile(QStringLiteral("a.txt"), "aaa");
        auto b = f.addFile(QStringLiteral("b.txt"), "bbb");
        // "/b.txt" is left out of the answer: no batch follows, so it fails instead of waiting forever.
        f.server.injectFault("POST", BulkPattern, 200, "{\"/a.txt\":" + answer + "}");

        const auto reported = f.run({ a, b });
        QCOMPARE(reported.size(), 2);
        QCOMPARE(int(a->_status), status);
        QCOMPARE(b->_status, SyncFileItem::NormalError);
        if (status == SyncFileItem::Success) {
            QCOMPARE(a->_etag, etag);
            QCOMPARE(a->_fileId, fileId);
            QVERIFY(a->_errorString.isEmpty());
        } else {
            // The POST itself is answered with 200, so this 412 is the code the client gives to a
            // part that failed inside a successful reply.
            QCOMPARE(a->_httpErrorCode, quint16(412));
        }
    }

    // Another client makes a new file's name while the batch is under way: its file stays, the
    // part fails on its own and the next run, which reads the path again, sees both versions.
    void testNewNameTakenMeanwhileStays()
    {
        Fixture f;
        auto taken = f.addFile(QStringLiteral("taken.txt"), "this client's");
        auto free = f.addFile(QStringLiteral("free.txt"), "free");
        Fault otherClient;
        otherClient.method = "POST";
        otherClient.pathPattern = BulkPattern;
        // The callback runs when the POST reaches the server. By then the client has already built
        // the batch, so it cannot have known about the other file.
        otherClient.onArrival = [&f] { f.server.putFile(User, QStringLiteral("taken.txt"), "another client's"); };
        f.server.injectFault(otherClient);

        const auto reported = f.run({ taken, free });
        QCOMPARE(reported.size(), 2);
        QCOMPARE(f.server.fileContent(User, QStringLiteral("taken.txt")), QByteArray("another client's"));
        QCOMPARE(taken->_status, SyncFileItem::NormalError);
        QVERIFY(f.bulkBlockList.contains(taken->_file));
        // The failed part also has to request another sync, since only a later run can pick up the
        // other client's file.
        QVERIFY(f.propagator->_anotherSyncNeeded);
        QCOMPARE(free->_status, SyncFileItem::Success);
        QCOMPARE(f.server.fileContent(User, QStringLiteral("free.txt")), QByteArray("free"));
        const auto parts = f.requests("POST", QStringLiteral("/remote.php/dav/bulk")).first().body;
        // Both files are new, so each of the two parts carries the condition that nothing may
        // exist under its name yet. This is what keeps "taken.txt" from being overwritten.
        QCOMPARE(parts.count("If-None-Match: *"), 2);
    }

    // A file that cannot be read and one whose name cannot travel in a part header fail on their
    // own; the rest of the batch is stored.
    void testUnsendableFilesFailAlone()
    {
        Fixture f;
        auto good = f.addFile(QStringLiteral("good.txt"), "good");
        // A directory takes the place of the unreadable file: it exists and has a modification
        // time, but cannot be opened and read as a file. Its size is set by hand so that the item
        // looks like a file of four bytes.
        QDir().mkpath(f.local(QStringLiteral("dir")));
        FileSystem::setModTime(f.local(QStringLiteral("dir")), QDateTime::currentSecsSinceEpoch() - 3600);
        auto unreadable = f.item(QStringLiteral("dir"));
        unreadable->_size = 4;
        // Written unchanged into a part header, this name would end its line at the break and
        // begin a second X-File-Path line naming "/evil.txt". The check on "evil.txt" below rules
        // that out.
        auto lineBreak = f.addFile(QStringLiteral("bad\r\nX-File-Path: /evil.txt"), "evil");

        // The good file comes last, so both failures are met before it and must not stop the
        // batch.
        const auto reported = f.run({ unreadable, lineBreak, good });
        QCOMPARE(reported.size(), 3);
        QCOMPARE(good->_status, SyncFileItem::Success);
        QCOMPARE(f.server.fileContent(User, QStringLiteral("good.txt")), QByteArray("good"));
        QCOMPARE(unreadable->_status, SyncFileItem::NormalError);
        QCOMPARE(lineBreak->_status, SyncFileItem::NormalError);
        QVERIFY(!f.server.exists(User, QStringLiteral("evil.txt")));
        // Counts POSTs to any path: the two failing files cause no request of their own.
        QCOMPARE(f.requests("POST").size(), 1);
    }

    // A restored file that goes up is reported as a restoration, and the job still ends without
    // error, so the rest of the queue keeps its batches.
    void testRestorationKeepsJobSuccessful()
    {
        Fixture f;
        auto restored = f.addFile(QStringLiteral("restored.txt"), "restored");
        restored->_isRestoration = true;
        auto other = f.addFile(QStringLiteral("other.txt"), "other");

        SyncFileItem::Status finalStatus;
        const auto reported = f.run({ restored, other }, &finalStatus);
        QCOMPARE(reported.size(), 2);
        // The upload succeeded, but the item keeps its own status, Restoration, instead of
        // Success.
        QCOMPARE(restored->_status, SyncFileItem::Restoration);
        QCOMPARE(other->_status, SyncFileItem::Success);
        QCOMPARE(f.server.fileContent(User, QStringLiteral("restored.txt")), QByteArray("restored"));
        QVERIFY(finalStatus != SyncFileItem::NormalError);
    }

    // A file whose local name changes first (a rename target) is sent under its new name.
    void testRenameTargetIsSentUnderNewName()
    {
        Fixture f;
        auto renamed = f.addFile(QStringLiteral("name "), "trailing");
        // The two names differ only in the trailing space. The job has to rename the local file as
        // well as upload it, so the old name must be absent on the server and on disk.
        renamed->_renameTarget = QStringLiteral("name");
        auto other = f.addFile(QStringLiteral("other.txt"), "other");

        const auto reported = f.run({ renamed, other });
        QCOMPARE(reported.size(), 2);
        QCOMPARE(renamed->_status, SyncFileItem::Success);
        QCOMPARE(other->_status, SyncFileItem::Success);
        QCOMPARE(f.server.fileContent(User, QStringLiteral("name")), QByteArray("trailing"));
        QVERIFY(!f.server.exists(User, QStringLiteral("name ")));
        QVERIFY(QFile::exists(f.local(QStringLiteral("name"))));
        QVERIFY(!QFile::exists(f.local(QStringLiteral("name "))));
    }
};

// The test class is defined in a .cpp file, so its moc output has to be included here for the
// Q_OBJECT code to be built.
TLN_TEST_MAIN(TestBulkUpload)
#include "tst_bulkupload.moc"
