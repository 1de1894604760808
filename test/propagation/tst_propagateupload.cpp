/*
 * Runs upload jobs against a test server living in the same process and checks the outcome in
 * three places: the server's files and request log, the sync item, and the local journal. The
 * upload tests build a Fixture, write a local file, derive an item from it and drive a job until
 * its finished signal. The order matters: the file must be in place before the item is made, and
 * faults, capabilities and journal rows must be set before the job starts. The remaining tests
 * call the helpers directly: the poll job, the poll URL, the reply parser, the upload device and
 * the time-out rule.
 */
#include "checksums.h"
#include "filesystem.h"
#include "pellionpropagator.h"
#include "checkeduploaddevice.h"
#include "propagateupload.h"
#include "uploadinternals.h"
#include "propagateuploadng.h"
#include "propagateuploadv1.h"
#include "propagationfixture.h"
#include "singleputupload.h"
#include "remotepermissions.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace TLN::TestServer;
using namespace LowSyncEnums;

namespace {

const QString User = Test::PropagationUser;

/// Writes a file whose modification time lies `ageSeconds` in the past.
bool writeFile(const QString &path, const QByteArray &data, qint64 ageSeconds = 3600)
{
    // The time is set after the write because writing stamps the file with the current time. A
    // negative age puts it in the future: -20 gives now + 20 seconds. The result is false if
    // either step fails, hence the QVERIFY around the calls.
    return Test::writeFile(path, data) && FileSystem::setModTime(path, QDateTime::currentSecsSinceEpoch() - ageSeconds);
}

// Adds to the shared fixture what a single-PUT upload needs. Tests create a new one per data row,
// so quota guesses, journal records and injected faults of one row do not reach the next.
struct Fixture : Test::PropagationFixture
{
    /// The item discovery makes for a local file to send.
    SyncFileItemPtr uploadItem(const QString &path, int instruction = LOWSYNC_INSTRUCTION_NEW) const
    {
        // Size and time are read from the disk at this moment. A file altered afterwards no longer
        // matches its item, so call this once the local file has its final content and time.
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_type = ItemTypeFile;
        item->_direction = SyncFileItem::Up;
        item->_instruction = instruction;
        item->_size = FileSystem::getSize(local(path));
        item->_modtime = FileSystem::getModTime(local(path));
        return item;
    }

    // Runs one upload to its end and returns the item's status. NoStatus here means that the job
    // did not finish within 20 seconds. deleteExisting makes the job remove what stands at the
    // remote path before it sends the file.
    SyncFileItem::Status upload(const SyncFileItemPtr &item, bool deleteExisting = false)
    {
        auto job = new Test::SinglePutUpload(propagator.get(), item);
        job->setDeleteRemoteFirst(deleteExisting);
        // The spy is connected before start() because a job may finish inside that call. wait()
        // looks for a new signal, so waiting after such an early finish would run into the
        // time-out; the isEmpty() test prevents this.
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        if (finished.isEmpty() && !finished.wait(20000))
            return SyncFileItem::NoStatus;
        // The status comes from the item, which the caller's shared pointer keeps alive whatever
        // becomes of the job.
        return item->_status;
    }

    // Looks a path up in the journal. When nothing is stored, the default-made record comes back
    // and isValid() is false, which the tests use to check that a record is absent.
    SyncJournalFileRecord record(const QString &path) const
    {
        SyncJournalFileRecord rec;
        journal->getFileRecord(path, &rec);
        return rec;
    }
};

/// A reply of the test server with the given status and body, for the reply parsers.
struct CannedReply
{
    // Declared before the reply so that it is destroyed after it: members go in reverse order. The
    // manager is the parent of its replies, so destroying it first would delete the reply a second
    // time through the unique_ptr.
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply;

    CannedReply(CorvathTestServer &server, int status, const QByteArray &body)
    {
        // The injected answer stands in for a real resource, so nothing has to exist at this path
        // on the server.
        server.injectFault("GET", QStringLiteral("/canned$"), status, body);
        reply.reset(manager.get(QNetworkRequest(QUrl(server.baseUrl().toString() + QStringLiteral("/canned")))));
        // The reply finishes through the event loop, so a spy set up after get() still sees the
        // signal. Waiting here means that the constructor returns with the body received, ready
        // for the parser.
        QSignalSpy done(reply.get(), &QNetworkReply::finished);
        done.wait(10000);
    }
};

} // namespace

// Qt Test runs the private slots one after another. A slot whose name ends in _data fills the
// table for the slot without that ending, which then runs once per row and fetches its values with
// QFETCH.
class TestPropagateUpload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // These are static values shared by the whole process, so they are set once, ahead of the
        // tests. Polling every 50 ms keeps the repeated polls of testAsynchronousFinish well
        // inside the 20 seconds that upload() waits.
        AbstractNetworkJob::httpTimeout = 30;
        UploadInternals::pollDelays().pollMs = 50;
        UploadInternals::pollDelays().retryMs = 50;
    }

    void testUploadHeaders_data()
    {
        // The ETag of a server file is unknown while the table is filled, since the fixture is
        // made later. The word "server" marks the place, and the test replaces it with the real
        // value.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QByteArray>("etag"); // "server": the server's current ETag
        QTest::addColumn<bool>("deleteExisting");
        QTest::addColumn<QByteArray>("ifMatch"); // "server": the quoted server ETag
        QTest::addColumn<QByteArray>("tag");
        QTest::addColumn<QByteArray>("ifNoneMatch");

        // "If-None-Match: *" makes the PUT conditional on the name being free, so a file that
        // appeared on the server in the meantime is not overwritten.
        QTest::newRow("new file") << "A/new.txt" << int(LOWSYNC_INSTRUCTION_NEW) << QByteArray() << false
                                  << QByteArray() << QByteArray() << QByteArray("*");
        // The instruction decides, not the ETag: an item marked as new sends no If-Match even
        // though it still carries "abc".
        QTest::newRow("new file with a stale ETag") << "A/new.txt" << int(LOWSYNC_INSTRUCTION_NEW) << QByteArray("abc")
                                                    << false << QByteArray() << QByteArray() << QByteArray("*");
        // If-Match ties the update to the version last seen, so the server can refuse it with 412
        // if the file has changed there since.
        QTest::newRow("update of a known version")
            << "A/known.txt" << int(LOWSYNC_INSTRUCTION_SYNC) << QByteArray("server") << false << QByteArray("server")
            << QByteArray() << QByteArray();
        // "empty_etag" is no real version and must not reach the server as If-Match. As the item
        // is not new either, the PUT goes out with neither condition.
        QTest::newRow("placeholder ETag") << "A/known.txt" << int(LOWSYNC_INSTRUCTION_SYNC) << QByteArray("empty_etag")
                                          << false << QByteArray() << QByteArray() << QByteArray();
        // The DELETE goes first, so the name is expected to be free again. The condition is
        // therefore that of a new file, although the item holds the server's current ETag.
        QTest::newRow("type change") << "A/known.txt" << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE) << QByteArray("server")
                                     << true << QByteArray() << QByteArray() << QByteArray("*");
        // The ending of the file name alone brings the PL-Tag header; nothing else in this row
        // differs from the new file.
        QTest::newRow("recall file") << "A/x.sys.admin#recall#" << int(LOWSYNC_INSTRUCTION_NEW) << QByteArray() << false
                                     << QByteArray() << QByteArray(".sys.admin#recall#") << QByteArray("*");
    }

    void testUploadHeaders()
    {
        QFETCH(QString, path);
        QFETCH(int, instruction);
        QFETCH(QByteArray, etag);
        QFETCH(bool, deleteExisting);
        QFETCH(QByteArray, ifMatch);
        QFETCH(QByteArray, tag);
        QFETCH(QByteArray, ifNoneMatch);

        Fixture f;
        // A new file's name is free on the server; what is there in its place is replaced.
        if (instruction != LOWSYNC_INSTRUCTION_NEW)
            QVERIFY(f.server.putFile(User, path, "old content"));
        else
            QVERIFY(f.server.mkdir(User, QFileInfo(path).path()));
        // Read before the upload, since If-Match has to name the version being replaced. The
        // record checked further down must hold the ETag that the file has afterwards.
        const QByteArray serverEtag = f.server.fileInfo(User, path) ? f.server.fileInfo(User, path)->etag : "";
        const QByteArray content("new content of the file");
        QVERIFY(writeFile(f.local(path), content));
        // Drops what the preparation may have logged, so that the counts below cover the requests
        // of the upload alone.
        f.server.clearRequestLog();

        auto item = f.uploadItem(path, instruction);
        item->_etag = etag == "server" ? serverEtag : etag;
        QCOMPARE(f.upload(item, deleteExisting), SyncFileItem::Success);

        QCOMPARE(f.server.fileContent(User, path), content);
        const auto puts = f.requests("PUT");
        QCOMPARE(puts.size(), 1);
        const LoggedRequest &put = puts.first();
        QCOMPARE(put.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(put.header("X-PL-Mtime"), QByteArray::number(item->_modtime));
        QCOMPARE(put.header("PL-Checksum"),
            makeChecksumHeader("SHA1", ComputeChecksum::computeNowOnFile(f.local(path), "SHA1")));
        // HTTP puts entity tags in quotes, while the server object hands out the bare value, hence
        // the quotes added here. An empty expected value stands for a header that was not sent.
        QCOMPARE(put.header("If-Match"), ifMatch == "server" ? '"' + serverEtag + '"' : ifMatch);
        QCOMPARE(put.header("PL-Tag"), tag);
        QCOMPARE(put.header("If-None-Match"), ifNoneMatch);
        QCOMPARE(f.requests("DELETE").size(), deleteExisting ? 1 : 0);

        // The journal must describe exactly what now stands on the server. A difference in ETag,
        // time or size would look like a change to the next sync run.
        const auto rec = f.record(path);
        QVERIFY(rec.isValid());
        QCOMPARE(rec._etag, f.server.fileInfo(User, path)->etag);
        QCOMPARE(rec._modtime, item->_modtime);
        QCOMPARE(rec._fileSize, qint64(content.size()));
        QCOMPARE(rec._checksumHeader, put.header("PL-Checksum"));
        // The record already holds the permissions the next listing reports, so that run has
        // nothing to rewrite.
        QCOMPARE(rec._remotePerm,
            RemotePermissions::fromServerString(f.server.fileInfo(User, path)->permissions,
                RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>()));
    }

    void testAcceptedChecksumIsNotComputedAgain()
    {
        Fixture f;
        // SHA1 is declared both supported and preferred, so the type named in the item's checksum
        // header qualifies for being sent on unchanged.
        f.account->setCapabilities({ { QStringLiteral("checksums"),
            QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } },
                { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } } });
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "payload"));
        auto item = f.uploadItem(QStringLiteral("a.txt"));
        // A checksum of the preferred type that the server accepts travels as it is (a computed
        // one would be in lower case); it still has to be the checksum of what is sent.
        const QByteArray known
            = "SHA1:" + QCryptographicHash::hash("payload", QCryptographicHash::Sha1).toHex().toUpper();
        item->_checksumHeader = known;
        QCOMPARE(f.upload(item), SyncFileItem::Success);
        // The header has to match byte for byte. Lower-case digits here would show that the
        // checksum was computed again instead of being taken from the item.
        QCOMPARE(f.requests("PUT").first().header("PL-Checksum"), known);
    }

    // An upload of a conflict copy tells the server which version the copy was based on. The job
    // looks this up in the journal by the path of the file.
    void testConflictHeaders()
    {
        Fixture f;
        const QString path = QStringLiteral("doc (conflicted copy).txt");
        QVERIFY(writeFile(f.local(path), "mine"));
        ConflictRecord conflict;
        conflict.path = path.toUtf8();
        conflict.baseFileId = "00000012";
        conflict.baseModtime = 1700000000;
        conflict.baseEtag = "base";
        conflict.basePath = "doc.txt";
        // Must be stored before the upload starts. The item holds none of the base values, so the
        // file id, time and ETag expected in the headers can come from this record alone.
        f.journal->setConflictRecord(conflict);

        QCOMPARE(f.upload(f.uploadItem(path)), SyncFileItem::Success);
        const LoggedRequest put = f.requests("PUT").first();
        QCOMPARE(put.header("PL-Conflict"), QByteArray("1"));
        QCOMPARE(put.header("PL-ConflictInitialBasePath"), QByteArray("doc.txt"));
        QCOMPARE(put.header("PL-ConflictBaseFileId"), QByteArray("00000012"));
        QCOMPARE(put.header("PL-ConflictBaseMtime"), QByteArray("1700000000"));
        QCOMPARE(put.header("PL-ConflictBaseEtag"), QByteArray("base"));
    }

    void testAsynchronousFinish()
    {
        Fixture f;
        // The server accepts the PUT but finishes it later, and the client has to ask for the
        // result. The 2 is the number of times it answers "started" before it reports the end.
        f.server.setAsyncUploads(true, 2);
        QVERIFY(writeFile(f.local(QStringLiteral("big.bin")), QByteArray(5000, 'x')));
        auto item = f.uploadItem(QStringLiteral("big.bin"));

        QCOMPARE(f.upload(item), SyncFileItem::Success);
        QCOMPARE(f.server.fileContent(User, QStringLiteral("big.bin")), QByteArray(5000, 'x'));
        // GET requests are filtered by path so that unrelated ones do not disturb the count. With
        // two "started" answers and one "finished", the sum is 2 + 1 = 3.
        int polls = 0;
        for (const auto &request : f.requests("GET"))
            polls += request.path.contains(QLatin1String("job-status")) ? 1 : 0;
        QCOMPARE(polls, 3); // "started" twice, then "finished"
        QCOMPARE(f.record(QStringLiteral("big.bin"))._etag, f.server.fileInfo(User, QStringLiteral("big.bin"))->etag);
        // The id and the ETag arrive with the last poll answer and not with the PUT, so finding
        // them in the item and the record shows that the answer was applied.
        QCOMPARE(item->_fileId, f.server.fileInfo(User, QStringLiteral("big.bin"))->ocId.toUtf8());
        // The stored poll entry has to go once the result is known; otherwise a later run would
        // ask again for a job that has ended.
        QVERIFY(f.journal->getPollInfos().isEmpty());
        QVERIFY(f.propagator->_activeJobList.isEmpty());
    }

    void testFailedReplies_data()
    {
        // A positive status is injected as the answer to the PUT. 0 injects nothing, so the file
        // name itself causes the failure, and -1 switches on the server's virus check instead.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("errorPart");
        QTest::addColumn<bool>("anotherSync");

        // Precondition failed and locked are passing states, so these two rows also ask for
        // another sync run; the other rows do not.
        QTest::newRow("precondition failed") << 412 << "a.txt" << int(SyncFileItem::SoftError) << QString() << true;
        QTest::newRow("quota") << 507 << "a.txt" << int(SyncFileItem::DetailError) << "exceeds the quota for the folder"
                               << false;
        // An octal escape ends after three digits, so the name is "bad", a control character with
        // the value 1, and "name.txt".
        QTest::newRow("invalid name") << 0 << "bad\001name.txt" << int(SyncFileItem::FileNameInvalidOnServer)
                                      << "Unable to upload an item with invalid characters" << false;
        QTest::newRow("virus") << -1 << "a.txt" << int(SyncFileItem::NormalError) << QString() << false;
        QTest::newRow("other bad request") << 400 << "a.txt" << int(SyncFileItem::NormalError) << QString() << false;
        QTest::newRow("locked") << 423 << "a.txt" << int(SyncFileItem::FileLocked) << QString() << true;
    }

    void testFailedReplies()
    {
        QFETCH(int, status);
        QFETCH(QString, name);
        QFETCH(int, expected);
        QFETCH(QString, errorPart);
        QFETCH(bool, anotherSync);

        Fixture f;
        const QString path = QStringLiteral("A/") + name;
        QVERIFY(writeFile(f.local(path), "infected content"));
        if (status > 0)
            f.server.injectFault("PUT", QStringLiteral("/A/"), status);
        else if (status < 0)
            f.server.setVirusSignature("infected");
        // Connected before the upload so that the signal is not missed. It must come once for
        // status 507 and not at all for the other rows.
        QSignalSpy storage(f.propagator.get(), &PellionPropagator::insufficientRemoteStorage);

        auto item = f.uploadItem(path);
        QCOMPARE(int(f.upload(item)), expected);
        // An empty errorPart is contained in any string, so this line proves nothing for such
        // rows. The next check makes sure that they too leave a message for the user.
        QVERIFY2(item->_errorString.contains(errorPart), qPrintable(item->_errorString));
        QVERIFY(!item->_errorString.isEmpty());
        QCOMPARE(f.propagator->_anotherSyncNeeded, anotherSync);
        QCOMPARE(storage.size(), status == 507 ? 1 : 0);
        // A failed upload may leave neither a journal record nor a remote file. With a record, the
        // next run would take the file for synced and not send it.
        QVERIFY(!f.record(path).isValid());
        QVERIFY(!f.server.exists(User, path));
        // The exception name is taken from the body of the server's error reply, which is how a
        // virus is told apart from other bad requests.
        if (status == -1)
            QVERIFY(!item->_errorExceptionName.isEmpty());
    }

    // A local folder replaced by a file: the records of what was in the folder go once the file
    // stands on the server, whatever the DELETE of the folder answered, and stay while the
    // folder is still there.
    void testFileReplacingAFolder_data()
    {
        QTest::addColumn<bool>("folderOnServer");
        QTest::addColumn<int>("deleteStatus"); // 0: no fault
        QTest::addColumn<bool>("uploaded");

        QTest::newRow("folder deleted") << true << 0 << true;
        QTest::newRow("folder already gone") << false << 0 << true;
        QTest::newRow("folder already gone, DELETE failing") << false << 500 << true;
        QTest::newRow("folder already gone, DELETE out of quota") << false << 507 << true;
        QTest::newRow("folder still there, DELETE failing") << true << 503 << false;
    }

    void testFileReplacingAFolder()
    {
        QFETCH(bool, folderOnServer);
        QFETCH(int, deleteStatus);
        QFETCH(bool, uploaded);

        Fixture f;
        const QString path = QStringLiteral("A/F");
        // These records lie below the folder at two depths, and include a subfolder. They have to
        // go together once the file has taken the folder's place.
        const QStringList inside { QStringLiteral("A/F/x.txt"), QStringLiteral("A/F/G"),
            QStringLiteral("A/F/G/y.txt") };
        // These names border on the folder's content. In byte order, space (0x20) comes before '/'
        // (0x2F) and '0' (0x30) right after it, so a removal by range that is off by one, or by
        // the prefix "A/F" without the slash, would take one of them too.
        const QStringList beside { QStringLiteral("A"), QStringLiteral("A/F x.txt"), QStringLiteral("A/F0") };
        for (const QString &p : inside + beside + QStringList { path }) {
            SyncJournalFileRecord rec;
            rec._path = p.toUtf8();
            // A/F has no .txt ending and so starts out as a directory. The check of its type after
            // the upload then tells whether the record was replaced.
            rec._type = p.endsWith(QLatin1String(".txt")) ? ItemTypeFile : ItemTypeDirectory;
            rec._etag = "synced";
            rec._fileId = "id-" + rec._path;
            QVERIFY(f.journal->setFileRecord(rec));
        }
        // Without the folder, just its parent A is created, so the DELETE finds nothing at A/F.
        // That has to count as done, not as a failure.
        if (folderOnServer)
            QVERIFY(f.server.putFile(User, QStringLiteral("A/F/G/y.txt"), "inside"));
        else
            QVERIFY(f.server.mkdir(User, QStringLiteral("A")));
        // The "$" limits the fault to the folder itself. Status 0 injects nothing and leaves the
        // DELETE to the server.
        if (deleteStatus)
            f.server.injectFault("DELETE", QStringLiteral("/A/F$"), deleteStatus);
        QVERIFY(writeFile(f.local(path), "the file now"));

        auto item = f.uploadItem(path, LOWSYNC_INSTRUCTION_TYPE_CHANGE);
        const SyncFileItem::Status status = f.upload(item, true);
        // Just success or not is compared, because the rows do not say which error status a
        // failure ends with.
        QCOMPARE(status == SyncFileItem::Success, uploaded);

        const auto rec = f.record(path);
        QVERIFY(rec.isValid());
        QCOMPARE(rec._type, uploaded ? ItemTypeFile : ItemTypeDirectory);
        if (uploaded)
            QCOMPARE(f.server.fileContent(User, path), QByteArray("the file now"));
        // Validity and upload must be opposites: with uploaded true the record has to be gone,
        // with uploaded false it has to be there still.
        for (const QString &p : inside)
            QVERIFY2(f.record(p).isValid() != uploaded, qPrintable(p));
        for (const QString &p : beside)
            QVERIFY2(f.record(p).isValid(), qPrintable(p));
        QCOMPARE(f.server.exists(User, QStringLiteral("A/F/G/y.txt")), !uploaded);
    }

    // The checksum may be ready while the DELETE of the folder is still being torn down: on a
    // loaded machine the worker thread computes it first, and a checksum the item already carries
    // is ready at once. The upload must go on without waiting for the finished DELETE.
    void testFileReplacingAFolderWithItsChecksumReady_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("single PUT") << "single";
        QTest::newRow("first chunking protocol") << "first";
        QTest::newRow("second chunking protocol") << "second";
    }

    void testFileReplacingAFolderWithItsChecksumReady()
    {
        QFETCH(QString, protocol);
        Fixture f;
        f.account->setCapabilities({ { QStringLiteral("checksums"),
            QVariantMap { { QStringLiteral("supportedTypes"), QVariantList { QStringLiteral("SHA1") } },
                { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } } });
        const QString path = QStringLiteral("F");
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = ItemTypeDirectory;
        rec._etag = "synced";
        rec._fileId = "id-F";
        QVERIFY(f.journal->setFileRecord(rec));
        QVERIFY(f.server.putFile(User, QStringLiteral("F/inside.txt"), "inside"));
        const QByteArray content("the file now");
        QVERIFY(writeFile(f.local(path), content));

        auto item = f.uploadItem(path, LOWSYNC_INSTRUCTION_TYPE_CHANGE);
        // The item brings the checksum of the real content in the preferred type, so the job need
        // not compute one and can reach its next step while the DELETE is still ending.
        item->_checksumHeader = makeChecksumHeader("SHA1", ComputeChecksum::computeNowOnFile(f.local(path), "SHA1"));
        // A pointer to the common base lets the three protocols share the code below. The class is
        // chosen directly, so the 12 bytes of content do not have to reach some size for chunking
        // to be used.
        PropagateUploadFileCommon *job = nullptr;
        if (protocol == QLatin1String("single"))
            job = new Test::SinglePutUpload(f.propagator.get(), item);
        else if (protocol == QLatin1String("first"))
            job = new PropagateUploadFileV1(f.propagator.get(), item);
        else
            job = new PropagateUploadFileNG(f.propagator.get(), item);
        job->setDeleteRemoteFirst(true);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        // The same guard as in upload(): a job that has finished within start() gives wait()
        // nothing more to see.
        QVERIFY(!finished.isEmpty() || finished.wait(20000));
        QCOMPARE(item->_status, SyncFileItem::Success);
        // One DELETE for the folder, and no second one however the ready checksum and the DELETE
        // reply are interleaved.
        QCOMPARE(f.requests("DELETE", QStringLiteral("/F")).size(), 1);
        QCOMPARE(f.server.fileContent(User, path), content);
        QVERIFY(!f.server.exists(User, QStringLiteral("F/inside.txt")));
    }

    void testQuotaGuessAfterInsufficientStorage()
    {
        Fixture f;
        QVERIFY(f.server.mkdir(User, QStringLiteral("A")));
        QVERIFY(writeFile(f.local(QStringLiteral("A/ten.txt")), "0123456789"));
        QVERIFY(writeFile(f.local(QStringLiteral("A/ten2.txt")), "0123456789"));
        QVERIFY(writeFile(f.local(QStringLiteral("A/nine.txt")), "012345678"));
        // The pattern matches ten.txt but not ten2.txt. The refusal of the second file therefore
        // cannot come from this fault, but has to come from the stored guess.
        f.server.injectFault("PUT", QStringLiteral("/A/ten\\.txt$"), 507);
        QCOMPARE(f.upload(f.uploadItem(QStringLiteral("A/ten.txt"))), SyncFileItem::DetailError);
        // The server does not say how much room is left, but 10 bytes were too many, so the guess
        // becomes 10 - 1 = 9.
        QCOMPARE(f.propagator->_folderQuota.value(QStringLiteral("A")), 9);

        f.server.clearRequestLog();
        auto same = f.uploadItem(QStringLiteral("A/ten2.txt"));
        QCOMPARE(f.upload(same), SyncFileItem::DetailError);
        // 10 bytes exceed the guess of 9, so the file is turned down locally. The item still gets
        // code 507, as if the server had answered, while the request log stays empty.
        QCOMPARE(same->_httpErrorCode, 507);
        QVERIFY(f.requests("PUT").isEmpty());

        QCOMPARE(f.upload(f.uploadItem(QStringLiteral("A/nine.txt"))), SyncFileItem::Success);
        QCOMPARE(f.requests("PUT").size(), 1);
        // The 9 bytes just fit, and a successful upload is taken off the guess: 9 - 9 = 0.
        QCOMPARE(f.propagator->_folderQuota.value(QStringLiteral("A")), 0);
    }

    void testRepeatedPreconditionFailuresResetTheTransfer()
    {
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "abc"));
        // Stands for a transfer begun earlier. Its size of 3 agrees with the content "abc", and
        // its error count starts at zero.
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._transferid = 77;
        info._size = 3;
        f.journal->setUploadInfo(QStringLiteral("a.txt"), info);

        for (int attempt = 1; attempt <= 4; ++attempt) {
            f.journal->wipeErrorBlacklist(); // each attempt stands for a later sync run
            f.server.injectFault("PUT", QStringLiteral("/a\\.txt$"), 412);
            QCOMPARE(
                f.upload(f.uploadItem(QStringLiteral("a.txt"), LOWSYNC_INSTRUCTION_SYNC)), SyncFileItem::SoftError);
            const auto stored = f.journal->getUploadInfo(QStringLiteral("a.txt"));
            // Attempts 1 to 3 keep the entry and raise its count to 1, 2 and 3. The fourth failure
            // removes it, so the lookup returns a default entry, invalid and with count 0, and the
            // next transfer starts afresh.
            QCOMPARE(stored._valid, attempt <= 3);
            QCOMPARE(stored._errorCount, attempt <= 3 ? attempt : 0);
        }
    }

    void testAbortWhileComputingChecksum()
    {
        Fixture f;
        // 8 MiB give the checksum some work, so that it is still under way when the abort comes.
        QVERIFY(writeFile(f.local(QStringLiteral("big.bin")), QByteArray(8 * 1024 * 1024, 'b')));
        auto job = new Test::SinglePutUpload(f.propagator.get(), f.uploadItem(QStringLiteral("big.bin")));
        QSignalSpy aborted(job, &PropagatorJob::abortFinished);
        job->start();
        // No event loop runs between the two calls, so a checksum result delivered through it
        // cannot have been handled yet.
        job->abort(PropagatorJob::Asynchronous);
        // Checked without waiting: even an asynchronous abort has to report its end within the
        // call when no request is on its way.
        QCOMPARE(aborted.size(), 1);
        QTest::qWait(1000); // the checksum finishes meanwhile
        // A late checksum result must not start a PUT for the aborted job. The test relies on the
        // job object still existing here, as it searches its children.
        QVERIFY(job->findChildren<PUTFileJob *>().isEmpty());
        QVERIFY(f.requests("PUT").isEmpty());
        QVERIFY(!f.server.exists(User, QStringLiteral("big.bin")));
        QVERIFY(f.propagator->_activeJobList.isEmpty());
    }

    void testFileChangedBeforeSending_data()
    {
        // A row value must have exactly the type of its column, hence the qint64(...) around plain
        // numbers in the rows.
        QTest::addColumn<qint64>("ageSeconds");
        QTest::addColumn<int>("expected");

        // Written just now: two seconds of margin before it counts as settled, even on a loaded machine.
        QTest::newRow("just written") << qint64(0) << int(SyncFileItem::SoftError);
        // A clock a little ahead of ours: it may still be being written.
        QTest::newRow("five seconds ahead") << qint64(-5) << int(SyncFileItem::SoftError);
        // Far ahead: the time tells nothing of its age.
        QTest::newRow("twenty seconds ahead") << qint64(-20) << int(SyncFileItem::Success);
        QTest::newRow("an hour old") << qint64(3600) << int(SyncFileItem::Success);
    }

    void testFileChangedBeforeSending()
    {
        QFETCH(qint64, ageSeconds);
        QFETCH(int, expected);

        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "abc", ageSeconds));
        auto item = f.uploadItem(QStringLiteral("a.txt"));
        QCOMPARE(int(f.upload(item)), expected);
        if (expected == SyncFileItem::SoftError) {
            // Nothing touches the file after the item is made, so its age alone brings this
            // message. The job cannot know whether a file this young is still being written, and
            // leaves it to the next run before sending anything.
            QCOMPARE(item->_errorString, QStringLiteral("Local file changed during sync."));
            QVERIFY(f.propagator->_anotherSyncNeeded);
            QVERIFY(f.requests("PUT").isEmpty());
        }
    }

    void testInvalidModtimeIsRepaired()
    {
        Fixture f;
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "abc"));
        // Set in a separate step because writeFile() takes an age, while this test needs the
        // absolute time 0, the start of the epoch, which counts as invalid.
        QVERIFY(FileSystem::setModTime(f.local(QStringLiteral("a.txt")), 0));
        // Taken before the upload, in whole seconds like the file time, so a repair within the
        // same second still passes the comparison.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        auto item = f.uploadItem(QStringLiteral("a.txt"));
        f.upload(item);
        // The repaired time is brand new, so this run leaves the file for the next one.
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY(FileSystem::getModTime(f.local(QStringLiteral("a.txt"))) >= before);
    }

    void testVanishedFile()
    {
        Fixture f;
        auto item = f.uploadItem(QStringLiteral("gone.txt"));
        // There is no file to read a time from, so the item gets a plausible one. Otherwise the
        // handling of invalid times could come into play instead of the check for a missing file.
        item->_modtime = 1700000000;
        QCOMPARE(f.upload(item), SyncFileItem::SoftError);
        QVERIFY(item->_errorString.startsWith(QStringLiteral("File Removed (start upload)")));
    }

    void testFileChangedWhileSending_data()
    {
        QTest::addColumn<qint64>("ageSeconds");
        QTest::newRow("an hour old") << qint64(3600);
        // Not held back for its age, but a change on its way is caught all the same.
        QTest::newRow("twenty seconds ahead") << qint64(-20);
    }

    void testFileChangedWhileSending()
    {
        QFETCH(qint64, ageSeconds);
        Fixture f;
        const QString path = f.local(QStringLiteral("a.txt"));
        QVERIFY(writeFile(path, "first version", ageSeconds));
        // Kept from before the upload, because the callback below replaces both the content and
        // the time while the request is open.
        const qint64 sentModtime = FileSystem::getModTime(path);
        Fault slowPut;
        slowPut.method = "PUT";
        slowPut.pathPattern = QStringLiteral("/a\\.txt$");
        // Holds the answer back for 1.5 seconds, so the change on disk happens before the client
        // hears of its success.
        slowPut.delayMs = 1500;
        // Once the server has the whole body and holds its answer back, the user saves a new
        // version (on the server's thread: the body is in however slowly the client sent it).
        slowPut.onArrival = [path] { writeFile(path, "second, longer version", 60); };
        f.server.injectFault(slowPut);

        auto item = f.uploadItem(QStringLiteral("a.txt"));
        QCOMPARE(f.upload(item), SyncFileItem::Success);
        // The upload itself succeeded, yet the newer local version still has to be sent, so a
        // further run is requested.
        QVERIFY(f.propagator->_anotherSyncNeeded);
        // The record describes the version the server got: the next run sees the newer one as a
        // local change and sends it, instead of finding both sides changed.
        const auto record = f.record(QStringLiteral("a.txt"));
        QVERIFY(record.isValid());
        QCOMPARE(record._modtime, sentModtime);
        QVERIFY(record._modtime != FileSystem::getModTime(path));
        QCOMPARE(f.server.fileContent(User, QStringLiteral("a.txt")), QByteArray("first version"));
    }

    void testUnreadableFile()
    {
        Fixture f;
        const QString path = f.local(QStringLiteral("secret.txt"));
        QVERIFY(writeFile(path, "abc"));
        QFile::setPermissions(path, QFileDevice::WriteOwner);
        // Accounts such as root read files whatever their permission bits say. The upload would
        // then succeed and the test would prove nothing, so it is skipped.
        if (QFile(path).open(QIODevice::ReadOnly))
            QSKIP("running with rights that read any file");
        auto item = f.uploadItem(QStringLiteral("secret.txt"));
        item->_checksumHeader = "SHA1:0123"; // no checksum to compute from the unreadable file
        QCOMPARE(f.upload(item), SyncFileItem::NormalError);
        QVERIFY(!f.server.exists(User, QStringLiteral("secret.txt")));
    }

    void testPollAnswers_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected");
        // This is the code the item has to end with, not the status of the poll reply. In the row
        // "failed" the reply is 200, and the 507 comes from its JSON body.
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<QString>("error");
        // Tells whether the journal keeps the poll entry so that a later run can ask again. An
        // unreadable or unavailable answer leaves the result open and keeps it; a reported result
        // or a 500 ends the matter and drops it.
        QTest::addColumn<bool>("recordKept");

        // The ETag arrives with quotes inside the JSON string, \"abc\", and has to be stored
        // without them, as abc.
        QTest::newRow("finished") << 200
                                  << QByteArray("{\"status\":\"finished\",\"fileId\":\"123\",\"ETag\":\"\\\"abc\\\"\"}")
                                  << int(SyncFileItem::Success) << 0 << QString() << false;
        QTest::newRow("failed") << 200
                                << QByteArray("{\"status\":\"error\",\"errorCode\":507,\"errorMessage\":\"No space\"}")
                                << int(SyncFileItem::NormalError) << 507 << "No space" << false;
        QTest::newRow("not json") << 200 << QByteArray("<html>") << int(SyncFileItem::NormalError) << 0
                                  << "Invalid JSON reply from the poll URL" << true;
        QTest::newRow("unavailable") << 503 << QByteArray() << int(SyncFileItem::NormalError) << 503 << QString()
                                     << true;
        QTest::newRow("server error") << 500 << QByteArray() << int(SyncFileItem::NormalError) << 500 << QString()
                                      << false;
    }

    void testPollAnswers()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);
        QFETCH(int, httpCode);
        QFETCH(QString, error);
        QFETCH(bool, recordKept);

        Fixture f;
        const QString pollPath = QStringLiteral("/remote.php/dav/job-status/alice/j1");
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("a.txt");
        info._url = pollPath;
        // Stored by hand, as no upload runs in this test. Without the entry, the check whether it
        // is kept or dropped would have nothing to look at.
        f.journal->setPollInfo(info);
        f.server.injectFault("GET", QStringLiteral("job-status/alice/j1$"), httpStatus, body);

        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("a.txt");
        auto job = new PollJob(f.account, pollPath, item, f.journal.get(), f.localDir, f.propagator.get());
        QSignalSpy finished(job, &PollJob::finishedSignal);
        job->start();
        // The answer has to come over the network, so the signal is not expected before this wait
        // begins.
        QVERIFY(finished.wait(10000));

        QCOMPARE(int(item->_status), expected);
        QCOMPARE(int(item->_httpErrorCode), httpCode);
        // Rows without an error text leave the message unchecked, as its wording is not part of
        // what they test.
        if (!error.isEmpty())
            QCOMPARE(item->_errorString, error);
        QCOMPARE(f.journal->getPollInfos().size(), recordKept ? 1 : 0);
        if (expected == SyncFileItem::Success) {
            QCOMPARE(item->_fileId, QByteArray("123"));
            QCOMPARE(item->_etag, QByteArray("abc"));
        }
    }

    void testPollUrl_data()
    {
        // The server gives a path from the root of the host, so it replaces the account's own path
        // "/corvath" instead of being appended to it. Scheme, host and port are kept and a missing
        // leading slash is added, so the three rows lead to the same URL.
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("path");

        QTest::newRow("leading slash") << "https://host:8443/corvath"
                                       << "/remote.php/dav/job-status/x";
        QTest::newRow("no leading slash") << "https://host:8443/corvath"
                                          << "remote.php/dav/job-status/x";
        QTest::newRow("account at the root") << "https://host:8443"
                                             << "/remote.php/dav/job-status/x";
    }

    void testPollUrl()
    {
        QFETCH(QString, accountUrl);
        QFETCH(QString, path);
        QCOMPARE(UploadInternals::pollUrl(QUrl(accountUrl), path), QUrl(QStringLiteral("https://host:8443/remote.php/dav/job-status/x")));
    }

    void testExceptionFromReply_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("message");

        const QByteArray full("<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                              "<s:exception>X\\Forbidden</s:exception><s:message>Not yours</s:message></d:error>");
        QTest::newRow("bad request") << 400 << full << QByteArray("X\\Forbidden") << QByteArray("Not yours");
        QTest::newRow("forbidden") << 403 << full << QByteArray("X\\Forbidden") << QByteArray("Not yours");
        QTest::newRow("unsupported media") << 415 << full << QByteArray("X\\Forbidden") << QByteArray("Not yours");
        // The same body as above, but status 404 is not one of those whose body is examined, so
        // both parts stay empty.
        QTest::newRow("not found") << 404 << full << QByteArray() << QByteArray();
        // The prefix "s" is not declared in this fragment, and still the name has to be found. A
        // missing message leaves just the second part empty.
        QTest::newRow("no message") << 400 << QByteArray("<s:exception>X\\Y</s:exception>") << QByteArray("X\\Y")
                                    << QByteArray();
        // The name comes first: without an exception the message is dropped as well, so a caller
        // does not get a message with no name.
        QTest::newRow("no exception") << 400 << QByteArray("<s:message>m</s:message>") << QByteArray() << QByteArray();
        // An opening tag without its closing one must give nothing, rather than the rest of the
        // body.
        QTest::newRow("unterminated") << 400 << QByteArray("<s:exception>X") << QByteArray() << QByteArray();
    }

    void testExceptionFromReply()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, message);

        CorvathTestServer server;
        // The server has to be running before the canned reply is made, since that asks for its
        // base URL at once.
        QVERIFY(server.start().isValid());
        CannedReply canned(server, status, body);
        const auto exception = getExceptionFromReply(canned.reply.get());
        QCOMPARE(exception.first, name);
        QCOMPARE(exception.second, message);
        QCOMPARE(canned.reply->readAll(), body); // the body is still there for the error text
        // A null reply is allowed and gives an empty pair. The extra parentheses keep the
        // preprocessor from splitting the macro argument at the comma in the template.
        QCOMPARE(getExceptionFromReply(nullptr), (QPair<QByteArray, QByteArray>()));
    }

    void testUploadDeviceRange_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("expectedSize");

        // The size is cut to what the 150 bytes hold from the start on: 100 bytes from offset 100
        // leave 150 - 100 = 50, and a start at 200 leaves 0 and not a negative number.
        QTest::newRow("whole file") << qint64(0) << qint64(150) << qint64(150);
        QTest::newRow("range past the end") << qint64(100) << qint64(100) << qint64(50);
        QTest::newRow("start past the end") << qint64(200) << qint64(10) << qint64(0);
        QTest::newRow("inner range") << qint64(10) << qint64(20) << qint64(20);
    }

    void testUploadDeviceRange()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, size);
        QFETCH(qint64, expectedSize);

        const QString dir = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("device"));
        QByteArray data(150, Qt::Uninitialized);
        // Each byte follows from its offset, and the 150 values are all different, so a range read
        // from the wrong place cannot compare equal by chance.
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i);
        QVERIFY(writeFile(dir + QStringLiteral("/f"), data));

        // The same range read from the file, and from the file's content as read before (for
        // which no file need be there).
        for (const bool fromContent : { false, true }) {
            std::unique_ptr<UploadDevice> devicePtr;
            if (fromContent) {
                // The path names no file, so reading from the disk would fail at once. The content
                // must be handed over before the device is opened.
                auto checked = std::make_unique<CheckedUploadDevice>(dir + QStringLiteral("/missing"), start, size, nullptr);
                checked->useContent(data);
                devicePtr = std::move(checked);
            } else {
                devicePtr = std::make_unique<UploadDevice>(dir + QStringLiteral("/f"), start, size, nullptr);
            }
            UploadDevice &device = *devicePtr;
            // The device can just be read. The refused attempt must leave it closed and usable, as
            // the next line opens the same object.
            QVERIFY(!device.open(QIODevice::ReadWrite));
            QVERIFY(device.open(QIODevice::ReadOnly));
            QCOMPARE(device.size(), expectedSize);
            QCOMPARE(device.readAll(), data.mid(start, expectedSize));
            QVERIFY(device.atEnd());
            char c;
            // At the end the answer must be -1. QIODevice takes 0 to mean that nothing is there at
            // the moment, and a reader would go on waiting.
            QCOMPARE(device.read(&c, 1), qint64(-1));
            // The network layer rewinds the body for a resend.
            QVERIFY(device.seek(0));
            QCOMPARE(device.readAll(), data.mid(start, expectedSize));
            // One position beyond the end is refused, so a resend cannot start outside the range.
            QVERIFY(!device.seek(expectedSize + 1));
            QCOMPARE(device.write("x", 1), qint64(-1));
        }
    }

    void testUploadDeviceThrottling()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("device"));
        QVERIFY(writeFile(dir + QStringLiteral("/f"), QByteArray(100, 'a')));
        UploadDevice device(dir + QStringLiteral("/f"), 0, 100, nullptr);
        QVERIFY(device.open(QIODevice::ReadOnly));
        char buffer[100];

        device.setChoked(true);
        // A choked device returns 0 and not -1: the body has not ended, there is just nothing to
        // hand out now.
        QCOMPARE(device.read(buffer, 100), qint64(0));
        QSignalSpy readyRead(&device, &QIODevice::readyRead);
        device.setChoked(false);
        // wait() notices signals that come during the wait, so readyRead must arrive through the
        // event loop and not from inside setChoked(). Without it the network layer would not know
        // that it can read again.
        QVERIFY(readyRead.wait(1000));

        device.setBandwidthLimited(true);
        // The reads add up to the 100 bytes of the file: 10 from the first quota, 0 once it is
        // spent, 30 from the second, and the remaining 60 when the limit is lifted.
        device.giveBandwidthQuota(10);
        QCOMPARE(device.read(buffer, 100), qint64(10));
        QCOMPARE(device.read(buffer, 100), qint64(0));
        device.giveBandwidthQuota(30);
        QCOMPARE(device.read(buffer, 100), qint64(30));
        device.setBandwidthLimited(false);
        QCOMPARE(device.read(buffer, 100), qint64(60));
        QCOMPARE(device._read, qint64(100));

        // _read counts the bytes handed out, 100 by now, while _readWithProgress follows what the
        // network reports as sent, here 40.
        device.slotJobUploadProgress(40, 100);
        QCOMPARE(device._readWithProgress, qint64(40));
        // A report with a total of 0 carries no progress and is ignored; applying it would set the
        // count back from 40 to 0.
        device.slotJobUploadProgress(0, 0);
        QCOMPARE(device._readWithProgress, qint64(40));
    }

    void testUploadDeviceOverFileCutShort()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("device"));
        const QString path = dir + QStringLiteral("/f");
        QVERIFY(writeFile(path, QByteArray(100, 'a')));
        UploadDevice device(path, 0, 100, nullptr);
        // Unbuffered, so that the reads below go to the file as it is at that moment and not
        // through a buffer kept by QIODevice.
        QVERIFY(device.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        // The file shrinks after opening, when the device has already promised 100 bytes to the
        // request.
        QVERIFY(QFile::resize(path, 50));
        char buffer[100];
        // The first read hands out the 50 bytes that are still there. The second finds the file at
        // its end with 50 bytes outstanding, which has to be an error with a message.
        QCOMPARE(device.read(buffer, 100), qint64(50));
        // Waiting for bytes that will never come would stall the request.
        QCOMPARE(device.read(buffer, 100), qint64(-1));
        QVERIFY(!device.errorString().isEmpty());
    }

    void testStretchedTimeout_data()
    {
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("expected");

        // A decimal gigabyte, 10^9 bytes. Its 64-bit type also gives products such as 5 * gb the
        // type their column needs.
        const qint64 gb = 1000LL * 1000 * 1000;
        // 1000 bytes add up to far less than a millisecond at this rate, so the current time-out
        // stands: stretching does not shorten it.
        QTest::newRow("small file keeps the time-out") << qint64(300000) << qint64(1000) << qint64(300000);
        // 5 gigabytes at 3 minutes each make 15 minutes, or 900000 ms, which is more than the
        // current 300000.
        QTest::newRow("3 minutes per gigabyte") << qint64(300000) << 5 * gb << qint64(900000);
        // 100 gigabytes would come to 300 minutes. The stretched value stops one millisecond short
        // of 30 minutes, at 1799999.
        QTest::newRow("at most 30 minutes") << qint64(300000) << 100 * gb << qint64(1799999);
        // Here the current value itself lies above the limit and is cut to the full 1800000, one
        // more than the ceiling in the row before.
        QTest::newRow("a longer time-out capped") << qint64(5000000) << qint64(1000) << qint64(1800000);
    }

    void testStretchedTimeout()
    {
        QFETCH(qint64, current);
        QFETCH(qint64, size);
        QFETCH(qint64, expected);
        QCOMPARE(UploadInternals::stretchedTimeout(current, size), expected);
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated
// meta-object code has to be included after it; without it the program would not link.
TLN_TEST_MAIN(TestPropagateUpload)
#include "tst_propagateupload.moc"
