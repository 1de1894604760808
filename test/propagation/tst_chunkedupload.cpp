#include "account.h"
#include "filesystem.h"
#include "pellionpropagator.h"
#include "propagateuploadng.h"
#include "propagateuploadv1.h"
#include "propagationfixture.h"
#include "singleputupload.h"
#include "remotepermissions.h"
#include "syncjournaldb.h"
#include "testenvironment.h"
#include "uploadtestitems.h"
#include "uploadinternals.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <limits>

using namespace TLN;
using namespace TLN::TestServer;
using namespace LowSyncEnums;

namespace {

const QString User = Test::PropagationUser;
constexpr qint64 MB = 1000 * 1000;

struct Fixture : Test::PropagationFixture
{
    /// With `spool`, the server keeps bodies on disk, so that hundreds of megabytes stay out of
    /// memory.
    explicit Fixture(bool spool = false)
    {
        if (spool) {
            server.stop();
            CorvathTestServer::Options options;
            options.rootDir = Test::TestEnvironment::makeTempDir(QStringLiteral("spool"));
            base = server.start(options);
            account = Test::makeAccount(base, Test::PropagationUser, Test::PropagationPassword);
            propagator = std::make_unique<PellionPropagator>(
                account, localDir, QStringLiteral("/"), journal.get(), bulkBlockList);
        }
        account->setCapabilities(server.capabilities().toVariantMap());
    }

    void setChunkSizes(qint64 initial, qint64 maximum)
    {
        SyncOptions options;
        options._initialChunkSize = initial;
        options.setMaxChunkSize(maximum);
        propagator->setSyncOptions(options);
    }

    /// Writes `size` reproducible bytes (an hour old) block by block; returns their SHA-1.
    QByteArray writeBigFile(const QString &path, qint64 size, quint32 seed = 1) const
    {
        QFile file(local(path));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        QCryptographicHash hash(QCryptographicHash::Sha1);
        for (qint64 written = 0; written < size;) {
            const QByteArray block = Test::randomBytes(qMin<qint64>(MB, size - written), seed + quint32(written / MB));
            hash.addData(block);
            if (file.write(block) != block.size())
                return {};
            written += block.size();
        }
        file.close();
        FileSystem::setModTime(local(path), QDateTime::currentSecsSinceEpoch() - 3600);
        return hash.result();
    }

    /// SHA-1 of the first `size` bytes of the local file.
    QByteArray localSha1(const QString &path, qint64 size) const
    {
        QFile file(local(path));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QCryptographicHash hash(QCryptographicHash::Sha1);
        for (qint64 read = 0; read < size;) {
            const QByteArray block = file.read(qMin<qint64>(MB, size - read));
            if (block.isEmpty())
                return {};
            hash.addData(block);
            read += block.size();
        }
        return hash.result();
    }

    SyncFileItemPtr uploadItem(const QString &path) const { return Test::newUploadItem(localDir, path); }

    template<typename Job> SyncFileItem::Status upload(const SyncFileItemPtr &item)
    {
        auto job = new Job(propagator.get(), item);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        if (finished.isEmpty() && !finished.wait(180000))
            return SyncFileItem::NoStatus;
        return item->_status;
    }

    /// SHA-1 of the stored file, read back over WebDAV piece by piece.
    QByteArray serverSha1(const QString &path) const
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(Utility::concatUrlPath(server.davUrl(User), path));
        request.setRawHeader("Authorization",
            "Basic " + (Test::PropagationUser + QLatin1Char(':') + Test::PropagationPassword).toUtf8().toBase64());
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QCryptographicHash hash(QCryptographicHash::Sha1);
        QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { hash.addData(reply->readAll()); });
        QSignalSpy done(reply.get(), &QNetworkReply::finished);
        if (!reply->isFinished() && !done.wait(120000))
            return {};
        hash.addData(reply->readAll());
        return reply->error() == QNetworkReply::NoError ? hash.result() : QByteArray();
    }

    QList<LoggedRequest> chunkPuts() const { return requests("PUT", QStringLiteral("/remote.php/dav/uploads/")); }
};

} // namespace

/// The permissions of a stored file as a listing of the server reports them.
RemotePermissions serverPermissions(CorvathTestServer &server, const QString &path)
{
    return RemotePermissions::fromServerString(
        server.fileInfo(User, path)->permissions, RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>());
}

class TestChunkedUpload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        AbstractNetworkJob::httpTimeout = 60;
        UploadInternals::pollDelays().pollMs = 50;
        UploadInternals::pollDelays().retryMs = 50;
    }

    void testProtocolChoice_data()
    {
        QTest::addColumn<bool>("chunkingNg");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("secondProtocol");
        QTest::newRow("large, server chunks") << true << 2 * MB + 1 << true;
        QTest::newRow("one chunk, server chunks") << true << 2 * MB << false;
        QTest::newRow("large, capability off") << false << 2 * MB + 1 << false;
    }

    void testProtocolChoice()
    {
        QFETCH(bool, chunkingNg);
        QFETCH(qint64, size);
        QFETCH(bool, secondProtocol);
        Fixture f;
        QVariantMap caps = f.server.capabilities().toVariantMap();
        QVariantMap dav = caps.value(QStringLiteral("dav")).toMap();
        if (!chunkingNg)
            dav.remove(QStringLiteral("chunking"));
        caps.insert(QStringLiteral("dav"), dav);
        f.account->setCapabilities(caps);
        f.setChunkSizes(2 * MB, 2 * MB);
        f.writeBigFile(QStringLiteral("c.bin"), size);

        std::unique_ptr<PropagateItemJob> job(f.propagator->createJob(f.uploadItem(QStringLiteral("c.bin"))));
        QVERIFY(job);
        QCOMPARE(qobject_cast<PropagateUploadFileNG *>(job.get()) != nullptr, secondProtocol);
        QCOMPARE(qobject_cast<PropagateUploadFileV1 *>(job.get()) != nullptr, !secondProtocol);
    }

    // The server may assemble the file after the MOVE and report it through a status to poll.
    void testAssemblyFinishedByServer()
    {
        Fixture f;
        f.setChunkSizes(5 * MB, 5 * MB);
        const QByteArray sha1 = f.writeBigFile(QStringLiteral("async.bin"), 11 * MB);
        f.server.setAsyncUploads(true, 2);
        auto item = f.uploadItem(QStringLiteral("async.bin"));
        QCOMPARE(f.upload<PropagateUploadFileNG>(item), SyncFileItem::Success);
        QVERIFY(!item->_etag.isEmpty());
        QCOMPARE(f.serverSha1(QStringLiteral("async.bin")), sha1);
        QVERIFY(f.journal->getPollInfos().isEmpty());
    }

    // Every protocol hands an upload the server finishes on its own over to a poll, and fails it
    // when the server names no status to poll.
    void testAcceptedUpload_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("lastRequest");
        QTest::addColumn<bool>("statusPath");

        const struct
        {
            const char *protocol;
            QByteArray method;
            QString lastRequest;
        } protocols[] = {
            { "single", "PUT", QStringLiteral("/a\\.bin$") },
            { "first", "PUT", QStringLiteral("-chunking-\\d+-3-2$") },
            { "second", "MOVE", QStringLiteral("/\\.file$") },
        };
        for (const auto &p : protocols) {
            QTest::addRow("%s, polled", p.protocol)
                << QString::fromLatin1(p.protocol) << p.method << p.lastRequest << true;
            QTest::addRow("%s, no status path", p.protocol)
                << QString::fromLatin1(p.protocol) << p.method << p.lastRequest << false;
        }
    }

    void testAcceptedUpload()
    {
        QFETCH(QString, protocol);
        QFETCH(QByteArray, method);
        QFETCH(QString, lastRequest);
        QFETCH(bool, statusPath);

        qputenv("PELLION_PARALLEL_CHUNK", "0");
        Fixture f;
        f.setChunkSizes(MB, MB);
        const QString path = QStringLiteral("a.bin");
        const QByteArray sha1 = f.writeBigFile(path, 3 * MB);
        if (statusPath)
            f.server.setAsyncUploads(true, 1);
        else
            f.server.injectFault(method, lastRequest, 202);

        auto item = f.uploadItem(path);
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        if (protocol == QLatin1String("single"))
            status = f.upload<Test::SinglePutUpload>(item);
        else if (protocol == QLatin1String("first"))
            status = f.upload<PropagateUploadFileV1>(item);
        else
            status = f.upload<PropagateUploadFileNG>(item);
        qunsetenv("PELLION_PARALLEL_CHUNK");

        const int polls = f.requests("GET", QStringLiteral("job-status")).size();
        if (statusPath) {
            QCOMPARE(status, SyncFileItem::Success);
            QCOMPARE(polls, 2); // "started", then "finished"
            QCOMPARE(f.serverSha1(path), sha1);
            QCOMPARE(item->_etag, f.server.fileInfo(User, path)->etag);
        } else {
            QCOMPARE(status, SyncFileItem::NormalError);
            QCOMPARE(item->_errorString, QStringLiteral("Poll URL missing"));
            QCOMPARE(polls, 0);
            QCOMPARE(f.server.requestLog().last().method, method);
        }
        QVERIFY(f.journal->getPollInfos().isEmpty());
        QVERIFY(f.propagator->_activeJobList.isEmpty());
    }

    // A connection that drops after the server assembled the file makes the network layer send
    // the MOVE once more; that repeat is refused (the upload folder is gone, or the target is no
    // longer the version it replaces), yet the upload went through. A refusal with another
    // version in the target stays a failure.
    void testRefusedAssembly_data()
    {
        QTest::addColumn<bool>("replacing");
        QTest::addColumn<bool>("carriedOut");
        QTest::newRow("new file, repeat finds no folder") << false << true;
        QTest::newRow("replacing, repeat finds a newer version") << true << true;
        QTest::newRow("replacing, another version came first") << true << false;
    }

    void testRefusedAssembly()
    {
        QFETCH(bool, replacing);
        QFETCH(bool, carriedOut);
        Fixture f;
        f.setChunkSizes(MB, MB);
        const QString path = QStringLiteral("moved.bin");
        const QByteArray sha1 = f.writeBigFile(path, 3 * MB);
        auto item = f.uploadItem(path);
        if (replacing) {
            QVERIFY(f.server.putFile(User, path, "old"));
            item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
            item->_etag = f.server.fileInfo(User, path)->etag;
        }
        Fault fault;
        fault.method = "MOVE";
        fault.pathPattern = QStringLiteral("/\\.file$");
        if (carriedOut) {
            fault.dropWithoutAnswer = true;
        } else {
            fault.onArrival = [&f, path] { f.server.putFile(User, path, "theirs"); };
        }
        f.server.injectFault(fault);

        const SyncFileItem::Status status = f.upload<PropagateUploadFileNG>(item);
        QVERIFY(f.propagator->_activeJobList.isEmpty());
        const QList<LoggedRequest> moves = f.requests("MOVE");
        if (!carriedOut) {
            QCOMPARE(moves.size(), 1);
            QCOMPARE(item->_httpErrorCode, 412);
            QVERIFY(status != SyncFileItem::Success);
            QCOMPARE(f.server.fileContent(User, path), QByteArray("theirs"));
            return;
        }
        // The network layer repeated the MOVE on a new connection.
        QCOMPARE(moves.size(), 2);
        QVERIFY2(
            moves.last().status == 404 || moves.last().status == 412, qPrintable(QString::number(moves.last().status)));
        QCOMPARE(status, SyncFileItem::Success);
        QCOMPARE(f.serverSha1(path), sha1);
        const FileInfo info = *f.server.fileInfo(User, path);
        QCOMPARE(item->_etag, info.etag);
        QCOMPARE(item->_fileId, info.ocId.toUtf8());
        QVERIFY(!f.journal->getUploadInfo(path)._valid);
    }

    // The same for the upload folder: the repeat of a MKCOL the server carried out finds the
    // folder there (405), and the upload goes on into it.
    void testRepeatedFolderCreation()
    {
        Fixture f;
        f.setChunkSizes(MB, MB);
        const QString path = QStringLiteral("folder.bin");
        const QByteArray sha1 = f.writeBigFile(path, 3 * MB);
        Fault drop;
        drop.method = "MKCOL";
        drop.pathPattern = QStringLiteral("^/remote\\.php/dav/uploads/");
        drop.dropWithoutAnswer = true;
        f.server.injectFault(drop);

        auto item = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileNG>(item), SyncFileItem::Success);
        const QList<LoggedRequest> folders = f.requests("MKCOL", QStringLiteral("/remote.php/dav/uploads/"));
        QCOMPARE(folders.size(), 2);
        QCOMPARE(folders.last().status, 405);
        QCOMPARE(f.serverSha1(path), sha1);
        QVERIFY(f.propagator->_activeJobList.isEmpty());
    }

    // The server's largest chunk size sizes the chunks; a value no chunk can have (negative,
    // zero, a few bytes, beyond any server) falls back to the client's own. Even against a
    // server that accepts any assembly, a file is never recorded as uploaded unless all of its
    // bytes went out.
    void testChunkSizeFromTheServerSendsTheWholeFile_data()
    {
        QTest::addColumn<qint64>("serverMaxSize"); // "max_size" of the capabilities
        QTest::addColumn<qint64>("chunkSize"); // forced onto the run after its options; 0: leave

        QTest::newRow("negative") << qint64(-1) << qint64(0);
        QTest::newRow("very negative") << qint64(-100 * MB) << qint64(0);
        QTest::newRow("a few bytes") << qint64(10) << qint64(0);
        QTest::newRow("beyond any server") << qint64(1) << qint64(0);
        QTest::newRow("sensible") << qint64(8 * MB) << qint64(0);
        QTest::newRow("chunk of no byte in the run") << qint64(0) << qint64(-5);
    }

    void testChunkSizeFromTheServerSendsTheWholeFile()
    {
        QFETCH(qint64, serverMaxSize);
        QFETCH(qint64, chunkSize);
        if (serverMaxSize == 1)
            serverMaxSize = std::numeric_limits<qint64>::max();

        Fixture f;
        QVariantMap capabilities = f.server.capabilities().toVariantMap();
        QVariantMap files = capabilities.value(QStringLiteral("files")).toMap();
        files[QStringLiteral("chunked_upload")] = QVariantMap { { QStringLiteral("max_size"), serverMaxSize } };
        capabilities[QStringLiteral("files")] = files;
        f.account->setCapabilities(capabilities);

        // The options as a sync folder builds them from the server's capabilities.
        SyncOptions options;
        const qint64 capabilityMaxChunk = f.account->capabilities().maxChunkSize();
        options.setMaxChunkSize(capabilityMaxChunk != 0 ? capabilityMaxChunk : 100 * MB);
        if (capabilityMaxChunk != 0)
            options._initialChunkSize = capabilityMaxChunk;
        options.verifyChunkSizes();
        f.propagator->setSyncOptions(options);
        if (chunkSize != 0)
            f.propagator->_chunkSize = chunkSize;

        const qint64 size = 30 * 1024 * 1024;
        const QString path = QStringLiteral("thirty.bin");
        f.writeBigFile(path, size);
        // A server that takes any assembly as the file, whatever chunks it holds.
        TestServer::Fault accepting { "MOVE", QStringLiteral("/\\.file$"), 201, QByteArray() };
        accepting.headers = { { "PL-FileID", "00000042ocabc" }, { "ETag", "\"assembled\"" } };
        f.server.injectFault(accepting);

        auto item = f.uploadItem(path);
        const SyncFileItem::Status status = f.upload<PropagateUploadFileNG>(item);
        qint64 sent = 0;
        for (const LoggedRequest &put : f.chunkPuts())
            sent += put.bodySize;
        const bool assembled = !f.requests("MOVE", QStringLiteral("/.file")).isEmpty();
        if (chunkSize < 0) {
            QCOMPARE(status, SyncFileItem::NormalError);
            QVERIFY(!assembled);
        } else {
            QCOMPARE(status, SyncFileItem::Success);
            QCOMPARE(sent, size);
        }
        QVERIFY2(!assembled || sent == size, qPrintable(QString::number(sent)));
        QVERIFY(f.propagator->_activeJobList.isEmpty());
    }

    void testChunkNames_data()
    {
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<QString>("name");
        QTest::newRow("first") << qint64(1) << "00001";
        QTest::newRow("two digits") << qint64(42) << "00042";
        QTest::newRow("five digits") << qint64(99999) << "99999";
        QTest::newRow("beyond the field") << qint64(100000) << "100000";
    }

    void testChunkNames()
    {
        QFETCH(qint64, chunk);
        QFETCH(QString, name);
        QCOMPARE(PropagateUploadFileNG::chunkName(chunk), name);
    }

    void testNudgedChunkSize_data()
    {
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("chunkBytes");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<qint64>("expected");
        // 30 s for 10 MB with a 60 s target: 20 MB would fit, the next chunk takes the average.
        QTest::newRow("halfway to the prediction") << 10 * MB << 10 * MB << qint64(29999) << 15 * MB;
        QTest::newRow("fast link, capped") << 10 * MB << 10 * MB << qint64(9) << 100 * MB;
        QTest::newRow("slow link, floored") << 5 * MB << 5 * MB << qint64(600000) << 5 * MB;
        QTest::newRow("on target") << 10 * MB << 10 * MB << qint64(59999) << 10 * MB;
    }

    void testNudgedChunkSize()
    {
        QFETCH(qint64, current);
        QFETCH(qint64, chunkBytes);
        QFETCH(qint64, elapsedMs);
        QFETCH(qint64, expected);
        QCOMPARE(
            PropagateUploadFileNG::nudgedChunkSize(current, chunkBytes, elapsedMs, 60000, 5 * MB, 100 * MB), expected);
    }

    // A big file goes up in growing chunks; a connection cut half-way leaves the upload folder,
    // and the next attempt sends only what the server does not have yet.
    void testBigFileResumesAfterCut()
    {
        Fixture f(true);
        f.setChunkSizes(10 * MB, 40 * MB);
        const qint64 size = 300 * MB;
        const QByteArray sha1 = f.writeBigFile(QStringLiteral("big.bin"), size);
        QVERIFY(!sha1.isEmpty());

        // Below the smallest chunk: chunk 3 is cut however small it is sent again.
        f.server.cutConnectionAfter("PUT", QStringLiteral("/remote.php/dav/uploads/.*/00003$"), 2 * MB, -1);
        auto first = f.uploadItem(QStringLiteral("big.bin"));
        QVERIFY(f.upload<PropagateUploadFileNG>(first) != SyncFileItem::Success);
        QCOMPARE(f.server.pendingUploads(User).size(), 1);
        QVERIFY(f.journal->getUploadInfo(QStringLiteral("big.bin"))._valid);
        QVERIFY(!f.server.exists(User, QStringLiteral("big.bin")));

        qint64 stored = 0;
        QList<qint64> chunkSizes;
        for (const auto &put : f.chunkPuts()) {
            chunkSizes.append(put.bodySize);
            if (put.status == 201)
                stored += put.bodySize;
        }
        QVERIFY2(chunkSizes.size() >= 3, qPrintable(QString::number(chunkSizes.size())));
        QCOMPARE(chunkSizes.first(), 10 * MB);
        // Loopback is fast: the second chunk grows towards the ceiling.
        QVERIFY(chunkSizes.at(1) > 10 * MB && chunkSizes.at(1) <= 40 * MB);

        f.server.clearFaults();
        f.server.clearRequestLog();
        auto second = f.uploadItem(QStringLiteral("big.bin"));
        QCOMPARE(f.upload<PropagateUploadFileNG>(second), SyncFileItem::Success);

        QCOMPARE(f.requests("PROPFIND", QStringLiteral("/remote.php/dav/uploads/")).size(), 1);
        QVERIFY(f.requests("MKCOL").isEmpty());
        const auto puts = f.chunkPuts();
        QVERIFY(!puts.isEmpty());
        QVERIFY2(puts.first().path.endsWith(QLatin1String("/00003")), qPrintable(puts.first().path));
        QCOMPARE(puts.first().header("PL-Chunk-Offset"), QByteArray::number(stored));
        qint64 resent = 0;
        for (const auto &put : puts)
            resent += put.bodySize;
        QCOMPARE(resent, size - stored);

        QVERIFY(f.server.pendingUploads(User).isEmpty());
        QCOMPARE(f.server.fileInfo(User, QStringLiteral("big.bin"))->size, size);
        QCOMPARE(f.serverSha1(QStringLiteral("big.bin")), sha1);
        QVERIFY(!second->_fileId.isEmpty());
        QVERIFY(!second->_etag.isEmpty());
        // The assembled file's permissions come with the answer, as a listing would report them.
        QCOMPARE(second->_remotePerm, serverPermissions(f.server, QStringLiteral("big.bin")));
        QVERIFY(!f.journal->getUploadInfo(QStringLiteral("big.bin"))._valid);
    }

    // A link that drops every connection after some megabytes carries only chunks below that:
    // each cut chunk goes again at once from its offset, half as large, and the upload ends with
    // the whole file. A link that carries nothing ends it with an error after a few cuts of the
    // smallest chunk.
    void testCutChunksGetSmaller_data()
    {
        QTest::addColumn<qint64>("cutAfter");
        QTest::addColumn<bool>("completes");
        QTest::newRow("link carries 12 MB at a time") << 12 * MB << true;
        QTest::newRow("link carries nothing") << qint64(0) << false;
    }

    void testCutChunksGetSmaller()
    {
        QFETCH(qint64, cutAfter);
        QFETCH(bool, completes);
        Fixture f;
        f.setChunkSizes(40 * MB, 40 * MB);
        const qint64 size = 60 * MB;
        const QString path = QStringLiteral("cut.bin");
        const QByteArray sha1 = f.writeBigFile(path, size, 9);
        QVERIFY(!sha1.isEmpty());
        f.server.cutConnectionAfter("PUT", QStringLiteral("/remote.php/dav/uploads/"), cutAfter, -1);
        auto item = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileNG>(item) == SyncFileItem::Success, completes);

        const auto puts = f.chunkPuts();
        QVERIFY(!puts.isEmpty());
        QCOMPARE(puts.first().header("Content-Length"), QByteArray::number(40 * MB));
        qint64 attempted = 0;
        qint64 cutLength = 0; // of the chunk cut just before; 0: it went through
        qint64 cutOffset = 0;
        int cuts = 0;
        for (const auto &put : puts) {
            const qint64 length = put.header("Content-Length").toLongLong();
            const qint64 offset = put.header("PL-Chunk-Offset").toLongLong();
            attempted += length;
            if (cutLength > 0) {
                QCOMPARE(offset, cutOffset);
                QCOMPARE(length, std::min(std::max(cutLength / 2, SyncOptions::chunkV2MinChunkSize), size - offset));
            }
            const bool cut = put.status != 201;
            cutLength = cut ? length : 0;
            cutOffset = offset;
            cuts += cut ? 1 : 0;
        }
        if (completes) {
            QVERIFY(cuts > 0);
            QCOMPARE(f.serverSha1(path), sha1);
            QVERIFY(f.server.pendingUploads(User).isEmpty());
            // No chunk much larger than what the link carries goes twice.
            QVERIFY2(attempted < 3 * size, qPrintable(QString::number(attempted)));
        } else {
            // 40, 20 and 10 MB, then the smallest chunk once more than it may be cut.
            QCOMPARE(cuts, 3 + PropagateUploadFileNG::maxCutsOfSmallestChunk + 1);
            QCOMPARE(puts.size(), cuts);
            QVERIFY(!f.server.exists(User, path));
            QVERIFY(f.journal->getUploadInfo(path)._valid);
        }
    }

    // An upload dropped before any chunk went through whole resumes in its upload folder when the
    // file did not change: the folder is neither deleted nor made anew, and every chunk goes again
    // from the start. The record of a chunk's bytes is made before its last byte leaves, so the
    // dropped upload may have vouched for the whole cut chunk although the server holds none of it:
    // the resume must take what the server lists, not what the record vouches for.
    void testResumeAfterFirstChunkCutKeepsTheUploadFolder_data()
    {
        QTest::addColumn<qint64>("cutAfter");
        QTest::addColumn<bool>("chunkVouchedFor");
        QTest::newRow("cut before the chunk was out") << MB << false;
        QTest::newRow("cut at the chunk's last byte") << 5 * MB - 1 << true;
    }

    void testResumeAfterFirstChunkCutKeepsTheUploadFolder()
    {
        QFETCH(qint64, cutAfter);
        QFETCH(bool, chunkVouchedFor);
        Fixture f;
        f.setChunkSizes(5 * MB, 5 * MB);
        const QString path = QStringLiteral("doc.bin");
        const QByteArray sha1 = f.writeBigFile(path, 12 * MB, 4);
        const QByteArray firstChunkChecksum = "SHA1:" + f.localSha1(path, 5 * MB).toHex();
        f.server.cutConnectionAfter("PUT", QStringLiteral("/remote.php/dav/uploads/.*/00001$"), cutAfter, -1);
        QVERIFY(f.upload<PropagateUploadFileNG>(f.uploadItem(path)) != SyncFileItem::Success);
        const QStringList folders = f.server.pendingUploads(User);
        QCOMPARE(folders.size(), 1);
        const auto cutPuts = f.chunkPuts();
        QVERIFY(!cutPuts.isEmpty());
        for (const auto &put : cutPuts)
            QCOMPARE(put.status, 0); // no chunk went through: the folder holds none
        SyncJournalDb::UploadInfo info = f.journal->getUploadInfo(path);
        QVERIFY(info._valid);
        const bool recordVouchesForChunk = info._sentSize == 5 * MB && info._sentChecksum == firstChunkChecksum;
        QVERIFY(recordVouchesForChunk || (info._sentSize == 0 && info._sentChecksum.isEmpty()));
        if (chunkVouchedFor) {
            // The server drops the chunk only at its last byte, which goes after the record.
            QVERIFY(recordVouchesForChunk);
        } else if (recordVouchesForChunk) {
            // Socket buffers can take the whole chunk before the server reads its first megabyte
            // and drops it: the record is then the other row's. As a cut that came sooner leaves it:
            info._sentSize = 0;
            info._sentChecksum.clear();
            info._contentChecksum = "SHA1:";
            f.journal->setUploadInfo(path, info);
            f.journal->commit(QStringLiteral("Upload info"));
        }

        f.server.clearFaults();
        f.server.clearRequestLog();
        QCOMPARE(f.upload<PropagateUploadFileNG>(f.uploadItem(path)), SyncFileItem::Success);
        QVERIFY(f.requests("MKCOL").isEmpty());
        const QString folderName = folders.first().section(QLatin1Char('/'), -1);
        for (const auto &removal : f.requests("DELETE"))
            QVERIFY2(!removal.path.endsWith(folderName), qPrintable(removal.path));
        QCOMPARE(f.requests("PROPFIND", QStringLiteral("/remote.php/dav/uploads/")).size(), 1);
        const auto puts = f.chunkPuts();
        QCOMPARE(puts.size(), 3);
        for (int i = 0; i < puts.size(); ++i) {
            QVERIFY2(puts[i].path.contains(QLatin1Char('/') + folderName + QLatin1Char('/')), qPrintable(puts[i].path));
            QCOMPARE(puts[i].header("PL-Chunk-Offset"), QByteArray::number(i * 5 * MB));
        }
        QCOMPARE(f.serverSha1(path), sha1);
        QVERIFY(f.server.pendingUploads(User).isEmpty());
    }

    // A new upload reads the file for its checksum while the chunks go: the final MOVE carries
    // it, no chunk does, and the record keeps it.
    void testChecksumComputedWhileChunksGo()
    {
        Fixture f;
        f.setChunkSizes(5 * MB, 5 * MB);
        const QString path = QStringLiteral("doc.bin");
        const QByteArray sha1 = f.writeBigFile(path, 12 * MB, 3);
        const QByteArray header = "SHA1:" + sha1.toHex();
        f.server.cutConnectionAfter("PUT", QStringLiteral("/remote.php/dav/uploads/.*/00002$"), MB, -1);
        auto first = f.uploadItem(path);
        QVERIFY(f.upload<PropagateUploadFileNG>(first) != SyncFileItem::Success);
        // Until the checksum is known the record names none that a later file could match.
        const QByteArray recorded = f.journal->getUploadInfo(path)._contentChecksum;
        QVERIFY2(recorded == header || recorded == "SHA1:", recorded.constData());

        f.server.clearFaults();
        f.server.clearRequestLog();
        auto second = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileNG>(second), SyncFileItem::Success);
        const auto moves = f.requests("MOVE");
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().header("PL-Checksum"), header);
        for (const auto &put : f.chunkPuts())
            QVERIFY(put.header("PL-Checksum").isEmpty());
        QCOMPARE(second->_checksumHeader, header);
        QCOMPARE(f.serverSha1(path), sha1);

        f.server.clearRequestLog();
        QVERIFY(f.journal->deleteFileRecord(path));
        f.server.clearAccount(User);
        auto fresh = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileNG>(fresh), SyncFileItem::Success);
        QCOMPARE(f.requests("MOVE").first().header("PL-Checksum"), header);
        QCOMPARE(fresh->_checksumHeader, header);
        QVERIFY(!f.journal->getUploadInfo(path)._valid);
    }

    // Content that changed under the same size and modification time must not be completed with
    // the chunks of the earlier content.
    void testChangedContentStartsOver()
    {
        Fixture f;
        f.setChunkSizes(5 * MB, 5 * MB);
        const QString path = QStringLiteral("doc.bin");
        f.writeBigFile(path, 12 * MB, 1);
        f.server.cutConnectionAfter("PUT", QStringLiteral("/remote.php/dav/uploads/.*/00002$"), MB, -1);
        auto first = f.uploadItem(path);
        QVERIFY(f.upload<PropagateUploadFileNG>(first) != SyncFileItem::Success);
        const QStringList stale = f.server.pendingUploads(User);
        QCOMPARE(stale.size(), 1);

        f.server.clearFaults();
        const qint64 mtime = FileSystem::getModTime(f.local(path));
        const QByteArray sha1 = f.writeBigFile(path, 12 * MB, 77);
        QVERIFY(FileSystem::setModTime(f.local(path), mtime));
        f.server.clearRequestLog();
        auto second = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileNG>(second), SyncFileItem::Success);

        QVERIFY(f.requests("PROPFIND", QStringLiteral("/remote.php/dav/uploads/")).isEmpty());
        QCOMPARE(f.requests("MKCOL").size(), 1);
        QCOMPARE(f.chunkPuts().size(), 3);
        QVERIFY(f.server.pendingUploads(User).isEmpty());
        QCOMPARE(f.serverSha1(path), sha1);
    }

    // The record of an interrupted transfer holds the checksum of the part sent: a later attempt
    // reuses the chunks only while those bytes of the file are unchanged (size and modification
    // time tell nothing), and only the chunks within that part.
    void testResumeChecksThePartSent_data()
    {
        QTest::addColumn<qint64>("editAt"); // the byte changed before the next attempt; -1: none
        QTest::addColumn<qint64>("recordedPart"); // the part the record names; -1: as written, 0: none
        QTest::addColumn<int>("firstChunk"); // the first chunk the next attempt sends
        QTest::addColumn<bool>("newFolder"); // whether the next attempt makes a new upload folder
        QTest::newRow("unchanged") << qint64(-1) << qint64(-1) << 3 << false;
        QTest::newRow("first byte changed") << qint64(0) << qint64(-1) << 1 << true;
        QTest::newRow("last byte of the part changed") << 10 * MB - 1 << qint64(-1) << 1 << true;
        QTest::newRow("first byte after the part changed") << 10 * MB << qint64(-1) << 3 << false;
        QTest::newRow("part shorter than the chunks on the server") << qint64(-1) << 5 * MB << 2 << false;
        // No part recorded, but the record's checksum of the whole file is this file's: the
        // chunks on the server are of this content.
        QTest::newRow("record without a part") << qint64(-1) << qint64(0) << 3 << false;
    }

    void testResumeChecksThePartSent()
    {
        QFETCH(qint64, editAt);
        QFETCH(qint64, recordedPart);
        QFETCH(int, firstChunk);
        QFETCH(bool, newFolder);
        Fixture f;
        f.setChunkSizes(5 * MB, 5 * MB);
        const QString path = QStringLiteral("part.bin");
        QVERIFY(!f.writeBigFile(path, 17 * MB, 5).isEmpty());
        QByteArray content = Test::readFile(f.local(path));
        const auto sha1
            = [](const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex(); };

        // Chunks 1 and 2 are stored, the third is cut short: its last byte never left.
        f.server.cutConnectionAfter("PUT", QStringLiteral("/remote.php/dav/uploads/.*/00003$"), MB, -1);
        QVERIFY(f.upload<PropagateUploadFileNG>(f.uploadItem(path)) != SyncFileItem::Success);
        SyncJournalDb::UploadInfo info = f.journal->getUploadInfo(path);
        QCOMPARE(info._contentChecksum, "SHA1:" + sha1(content));
        QCOMPARE(info._sentSize, 10 * MB);
        QCOMPARE(info._sentChecksum, "SHA1:" + sha1(content.left(10 * MB)));
        if (recordedPart >= 0) {
            info._sentSize = recordedPart;
            info._sentChecksum = recordedPart > 0 ? "SHA1:" + sha1(content.left(recordedPart)) : QByteArray();
            f.journal->setUploadInfo(path, info);
        }

        if (editAt >= 0) {
            const qint64 mtime = FileSystem::getModTime(f.local(path));
            content[editAt] = char(content[editAt] ^ 0x01);
            QVERIFY(Test::writeFile(f.local(path), content));
            QVERIFY(FileSystem::setModTime(f.local(path), mtime));
        }
        f.server.clearFaults();
        f.server.clearRequestLog();
        QCOMPARE(f.upload<PropagateUploadFileNG>(f.uploadItem(path)), SyncFileItem::Success);

        const auto puts = f.chunkPuts();
        QVERIFY(!puts.isEmpty());
        QVERIFY2(
            puts.first().path.endsWith(PropagateUploadFileNG::chunkName(firstChunk)), qPrintable(puts.first().path));
        QCOMPARE(puts.first().header("PL-Chunk-Offset"), QByteArray::number((firstChunk - 1) * 5 * MB));
        QCOMPARE(f.requests("MKCOL").size(), newFolder ? 1 : 0);
        // Chunks that cannot be used are deleted, the whole folder when it cannot be.
        QCOMPARE(f.requests("DELETE", QStringLiteral("/00002")).size(), !newFolder && firstChunk <= 2 ? 1 : 0);
        QVERIFY(f.server.pendingUploads(User).isEmpty());
        QCOMPARE(f.serverSha1(path), QCryptographicHash::hash(content, QCryptographicHash::Sha1));
        QCOMPARE(f.requests("MOVE").first().header("PL-Checksum"), "SHA1:" + sha1(content));
    }

    void testResumeDropsChunksAfterGap_data()
    {
        QTest::addColumn<int>("deleteStatus"); // the answer to the DELETE of the stale chunk; 0: its own
        QTest::addColumn<bool>("startsOver");
        QTest::newRow("deleted") << 0 << false;
        QTest::newRow("already gone") << 404 << false;
        QTest::newRow("delete fails") << 500 << true;
    }

    void testResumeDropsChunksAfterGap()
    {
        QFETCH(int, deleteStatus);
        QFETCH(bool, startsOver);
        Fixture f;
        f.setChunkSizes(5 * MB, 5 * MB);
        const QString path = QStringLiteral("gap.bin");
        const QByteArray sha1 = f.writeBigFile(path, 17 * MB);
        f.server.cutConnectionAfter("PUT", QStringLiteral("/remote.php/dav/uploads/.*/00004$"), MB, -1);
        auto first = f.uploadItem(path);
        QVERIFY(f.upload<PropagateUploadFileNG>(first) != SyncFileItem::Success);
        const QString id = f.server.pendingUploads(User).value(0);
        QVERIFY(!id.isEmpty());
        // A chunk the server lost leaves a gap: what follows it cannot be used.
        f.server.clearFaults();
        QNetworkAccessManager manager;
        QNetworkRequest request(
            QUrl(f.base.toString() + QStringLiteral("/remote.php/dav/uploads/alice/") + id + QStringLiteral("/00002")));
        request.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
        std::unique_ptr<QNetworkReply> reply(manager.deleteResource(request));
        QSignalSpy deleted(reply.get(), &QNetworkReply::finished);
        QVERIFY(deleted.wait(10000));

        if (deleteStatus != 0)
            f.server.injectFault("DELETE", QStringLiteral("/remote.php/dav/uploads/.*/00003$"), deleteStatus);
        f.server.clearRequestLog();
        auto second = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileNG>(second), SyncFileItem::Success);
        const auto deletes = f.requests("DELETE", QStringLiteral("/00003"));
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(f.requests("MKCOL").size(), startsOver ? 1 : 0);
        const auto puts = f.chunkPuts();
        QCOMPARE(puts.size(), startsOver ? 4 : 3);
        QVERIFY(puts.first().path.endsWith(startsOver ? QLatin1String("/00001") : QLatin1String("/00002")));
        QCOMPARE(puts.first().header("PL-Chunk-Offset"), QByteArray::number(startsOver ? 0 : 5 * MB));
        QCOMPARE(f.serverSha1(path), sha1);
    }

    void testFirstProtocol_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("parallel"); // "PELLION_PARALLEL_CHUNK"
        QTest::addColumn<int>("puts");

        QTest::newRow("empty file") << qint64(0) << QByteArray("1") << 1;
        QTest::newRow("exactly one chunk") << MB << QByteArray("1") << 1;
        QTest::newRow("2.5 chunks, parallel") << qint64(2.5 * MB) << QByteArray("1") << 3;
        QTest::newRow("5 chunks, parallel") << 5 * MB << QByteArray("1") << 5;
        QTest::newRow("5 chunks, serial") << 5 * MB << QByteArray("0") << 5;
    }

    void testFirstProtocol()
    {
        QFETCH(qint64, size);
        QFETCH(QByteArray, parallel);
        QFETCH(int, puts);

        qputenv("PELLION_PARALLEL_CHUNK", parallel);
        Fixture f;
        f.setChunkSizes(MB, MB);
        const QString path = QStringLiteral("A/file.bin");
        QVERIFY(f.server.mkdir(User, QStringLiteral("A")));
        QDir().mkpath(f.local(QStringLiteral("A")));
        const QByteArray sha1 = f.writeBigFile(path, size);
        f.server.clearRequestLog();
        f.server.resetMaxConcurrentRequests();
        f.server.setDelay(50);

        auto item = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileV1>(item), SyncFileItem::Success);
        qunsetenv("PELLION_PARALLEL_CHUNK");
        f.server.setDelay(0);

        const auto sent = f.requests("PUT");
        QCOMPARE(sent.size(), puts);
        for (const auto &put : sent) {
            QCOMPARE(put.header("PL-Total-Length"), QByteArray::number(size));
            QCOMPARE(put.header("PL-Chunk-Size"), QByteArray::number(MB));
            QCOMPARE(put.header("PL-Chunked").isEmpty(), puts == 1);
        }
        if (puts > 1) {
            // The last index travels alone, after all others, and carries the checksum.
            const LoggedRequest &last = sent.last();
            QVERIFY2(last.path.endsWith(QStringLiteral("-%1-%2").arg(puts).arg(puts - 1)), qPrintable(last.path));
            QVERIFY(!last.header("PL-Checksum").isEmpty());
            for (int i = 0; i < puts - 1; ++i)
                QVERIFY(sent.at(i).header("PL-Checksum").isEmpty());
            QCOMPARE(f.server.maxConcurrentRequests() > 1, parallel == "1" && puts > 2);
        }
        QCOMPARE(f.serverSha1(path), sha1);
        QCOMPARE(item->_remotePerm, serverPermissions(f.server, path));
        QVERIFY(!f.journal->getUploadInfo(path)._valid);
    }

    // A plain WebDAV server keeps each chunk as a file of its own: the upload fails, is recorded
    // nowhere as done, cannot be resumed, and leaves no chunk on the server.
    void testFirstProtocolAgainstServerThatDoesNotJoin_data()
    {
        QTest::addColumn<bool>("etagOnPut");
        QTest::addColumn<QByteArray>("parallel"); // "PELLION_PARALLEL_CHUNK"
        QTest::addColumn<QString>("error");
        const QString unassembled = QStringLiteral("did not assemble the file from its chunks");
        const QString unacknowledged = QStringLiteral("did not acknowledge the last chunk");
        QTest::newRow("ETag on every PUT, serial") << true << QByteArray("0") << unassembled;
        QTest::newRow("ETag on every PUT, parallel") << true << QByteArray("1") << unassembled;
        QTest::newRow("no ETag on any PUT") << false << QByteArray("1") << unacknowledged;
    }

    void testFirstProtocolAgainstServerThatDoesNotJoin()
    {
        QFETCH(bool, etagOnPut);
        QFETCH(QByteArray, parallel);
        QFETCH(QString, error);

        qputenv("PELLION_PARALLEL_CHUNK", parallel);
        Fixture f;
        f.setChunkSizes(MB, MB);
        f.server.setPlainUploads(true, etagOnPut);
        const QString path = QStringLiteral("A/file.bin");
        QVERIFY(f.server.mkdir(User, QStringLiteral("A")));
        QDir().mkpath(f.local(QStringLiteral("A")));
        f.writeBigFile(path, qint64(3.5 * MB));

        auto item = f.uploadItem(path);
        const SyncFileItem::Status status = f.upload<PropagateUploadFileV1>(item);
        qunsetenv("PELLION_PARALLEL_CHUNK");
        QCOMPARE(status, SyncFileItem::NormalError);
        QVERIFY2(item->_errorString.contains(error), qPrintable(item->_errorString));
        QVERIFY(!f.server.exists(User, path));
        QStringList left;
        for (const FileInfo &info : f.server.list(User, QStringLiteral("A")))
            left.append(info.path);
        QCOMPARE(left, QStringList());
        QVERIFY(!f.journal->getUploadInfo(path)._valid);
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(path, &record));
        QVERIFY(!record.isValid());
    }

    void testFirstProtocolResumesFromRecordedChunk()
    {
        qputenv("PELLION_PARALLEL_CHUNK", "0");
        Fixture f;
        f.setChunkSizes(MB, MB);
        const QString path = QStringLiteral("r.bin");
        const QByteArray sha1 = f.writeBigFile(path, 4 * MB);
        f.server.cutConnectionAfter("PUT", QStringLiteral("-chunking-\\d+-4-2$"), 1000, -1);
        auto first = f.uploadItem(path);
        QVERIFY(f.upload<PropagateUploadFileV1>(first) != SyncFileItem::Success);
        QCOMPARE(f.journal->getUploadInfo(path)._chunk, 2);

        f.server.clearFaults();
        f.server.clearRequestLog();
        auto second = f.uploadItem(path);
        QCOMPARE(f.upload<PropagateUploadFileV1>(second), SyncFileItem::Success);
        qunsetenv("PELLION_PARALLEL_CHUNK");
        const auto sent = f.requests("PUT");
        QCOMPARE(sent.size(), 2);
        QVERIFY(sent.at(0).path.endsWith(QLatin1String("-4-2")));
        QVERIFY(sent.at(1).path.endsWith(QLatin1String("-4-3")));
        QCOMPARE(f.serverSha1(path), sha1);
    }
};

TLN_TEST_MAIN(TestChunkedUpload)
#include "tst_chunkedupload.moc"
