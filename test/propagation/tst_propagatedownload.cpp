#include "bandwidthmanager.h"
#include "filesystem.h"
#include "propagatedownload.h"
#include "propagationfixture.h"
#include "propagatortestaccess.h"
#include "propagatorreply.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include "../journal/journaltesthelpers.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

using namespace TLN;
using namespace TLN::TestServer;
using namespace LowSyncEnums;

namespace {

using Test::randomBytes;
using Test::readFile;
using Test::writeFile;

const QString User = Test::PropagationUser;
const QString Password = Test::PropagationPassword;

/// A virtual-files mode that only records what propagation asks of it.
class RecordingVfs : public VfsOff
{
    Q_OBJECT
public:
    explicit RecordingVfs(Vfs::Mode mode)
        : _mode(mode)
    { }
    Mode mode() const override { return _mode; }
    QString fileSuffix() const override { return _mode == WithSuffix ? QStringLiteral(".placeholder") : QString(); }
    Result<void, QString> createPlaceholder(const SyncFileItem &item) override
    {
        calls.append(QStringLiteral("create ") + item._file);
        return {};
    }
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) override
    {
        calls.append(QStringLiteral("dehydrate ") + item._file);
        return {};
    }
    bool setPinState(const QString &path, PinState state) override
    {
        pins[path] = state;
        return true;
    }
    Optional<PinState> pinState(const QString &path) override
    {
        return pins.contains(path) ? Optional<PinState>(pins.value(path)) : Optional<PinState>();
    }

    QStringList calls;
    QHash<QString, PinState> pins;

private:
    Mode _mode;
};

/// The propagation setting, with the items of downloads.
struct Fixture : Test::PropagationFixture
{

    /// What newRemoteFiles() puts into file `i`.
    static QByteArray remoteFileContent(int i, qint64 padding)
    {
        return "content " + QByteArray::number(i) + QByteArray(padding, 'x');
    }

    /// Puts `count` small files on the server ("f00.txt" holding "content 0", followed by
    /// `padding` bytes, ...) and returns the items discovery makes for them.
    SyncFileItemVector newRemoteFiles(int count, qint64 padding = 0)
    {
        SyncFileItemVector items;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            server.putFile(User, name, remoteFileContent(i, padding));
            items.append(remoteItem(name));
        }
        return items;
    }

    /// The item for a file that exists locally as discovery saw it and changed on the server.
    SyncFileItemPtr updatedItem(const QString &path, int instruction = LOWSYNC_INSTRUCTION_SYNC) const
    {
        auto item = remoteItem(path);
        item->_instruction = instruction;
        item->_previousSize = FileSystem::getSize(local(path));
        item->_previousModtime = FileSystem::getModTime(local(path));
        return item;
    }

    SyncFileItem::Status download(const SyncFileItemPtr &item)
    {
        auto job = new PropagateDownloadFile(propagator.get(), item);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        if (finished.isEmpty() && !finished.wait(20000))
            return SyncFileItem::NoStatus;
        return item->_status;
    }

    /// Temporary download files left in a folder of the sync folder.
    QStringList temporaryFiles(const QString &folder = QString()) const
    {
        return QDir(localDir + folder)
            .entryList({ QStringLiteral(".*.~*") }, QDir::Files | QDir::Hidden | QDir::System);
    }

    QList<LoggedRequest> gets(const QString &pathPart) const { return requests("GET", pathPart); }

    /// A journal record as an earlier sync left it.
    bool record(const QByteArray &path, ItemType type, qint64 modtime = 0, qint64 size = 0) const
    {
        SyncJournalFileRecord rec;
        rec._path = path;
        rec._type = type;
        rec._etag = "synced";
        rec._fileId = "id-" + path;
        rec._modtime = modtime;
        rec._fileSize = size;
        return journal->setFileRecord(rec).isValid();
    }
};

} // namespace

class TestPropagateDownload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        AbstractNetworkJob::httpTimeout = 30;
        // The journal shares its file, so that a connection of the test's own reads what it
        // committed, and only that.
        qputenv("PELLION_SQLITE_LOCKING_MODE", "NORMAL");
    }

    void testStatusForNetworkError_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("anotherSync");

        const QByteArray maintenance = "<s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable</s:exception>";
        QTest::newRow("closed by server") << int(QNetworkReply::RemoteHostClosedError) << 503 << maintenance
                                          << int(SyncFileItem::NormalError) << false;
        QTest::newRow("refused") << int(QNetworkReply::ConnectionRefusedError) << 0 << QByteArray()
                                 << int(SyncFileItem::FatalError) << false;
        QTest::newRow("cancelled") << int(QNetworkReply::OperationCanceledError) << 0 << QByteArray()
                                   << int(SyncFileItem::FatalError) << false;
        QTest::newRow("proxy") << int(QNetworkReply::UnknownProxyError) << 0 << QByteArray()
                               << int(SyncFileItem::FatalError) << false;
        QTest::newRow("maintenance") << int(QNetworkReply::ServiceUnavailableError) << 503 << maintenance
                                     << int(SyncFileItem::FatalError) << false;
        QTest::newRow("storage outage") << int(QNetworkReply::ServiceUnavailableError) << 503
                                        << maintenance + "<s:message>Storage is temporarily not available</s:message>"
                                        << int(SyncFileItem::NormalError) << false;
        QTest::newRow("503 other body") << int(QNetworkReply::ServiceUnavailableError) << 503 << QByteArray("busy")
                                        << int(SyncFileItem::NormalError) << false;
        QTest::newRow("marker case differs")
            << int(QNetworkReply::ServiceUnavailableError) << 503
            << QByteArray(">sabre\\dav\\exception\\serviceunavailable<") << int(SyncFileItem::NormalError) << false;
        QTest::newRow("412") << int(QNetworkReply::ContentConflictError) << 412 << QByteArray()
                             << int(SyncFileItem::SoftError) << false;
        QTest::newRow("423") << int(QNetworkReply::UnknownContentError) << 423 << QByteArray()
                             << int(SyncFileItem::FileLocked) << true;
        QTest::newRow("507") << int(QNetworkReply::UnknownContentError) << 507 << QByteArray()
                             << int(SyncFileItem::NormalError) << false;
    }

    void testStatusForNetworkError()
    {
        QFETCH(int, error);
        QFETCH(int, httpCode);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);
        QFETCH(bool, anotherSync);

        bool flag = false;
        QCOMPARE(int(itemStatusForNetworkError(QNetworkReply::NetworkError(error), httpCode, &flag, body)), expected);
        QCOMPARE(flag, anotherSync);
        // Without a flag to set, the status is the same.
        QCOMPARE(int(itemStatusForNetworkError(QNetworkReply::NetworkError(error), httpCode, nullptr, body)), expected);
    }

    void testTemporaryFileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expectedPrefix");
        QTest::newRow("root") << QStringLiteral("report.pdf") << QStringLiteral(".report.pdf.~");
        QTest::newRow("folder") << QStringLiteral("a/b/report.pdf") << QStringLiteral("a/b/.report.pdf.~");
        QTest::newRow("long name") << QString(300, QLatin1Char('x'))
                                   << QLatin1Char('.') + QString(242, QLatin1Char('x')) + QStringLiteral(".~");
    }

    void testTemporaryFileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, expectedPrefix);
        const QString name = createDownloadTmpFileName(path);
        QVERIFY2(name.startsWith(expectedPrefix), qPrintable(name));
        QVERIFY(
            QRegularExpression(QStringLiteral("^[0-9a-f]{1,8}$")).match(name.mid(expectedPrefix.size())).hasMatch());
        // Unguessable: two names for one file differ.
        QVERIFY(createDownloadTmpFileName(path) != name || createDownloadTmpFileName(path) != name);
    }

    // A server name just short of the file system's limit of 255 bytes, in characters of two,
    // three and four bytes (and letters with combining accents), downloads: its temporary name
    // is cut in bytes, between characters, to fit the same limit.
    void testLongMultiByteName_data()
    {
        QTest::addColumn<QString>("character");
        QTest::addColumn<int>("bytes");
        const QList<QPair<const char *, QString>> characters
            = { { "2-byte", QStringLiteral("\u00e9") }, { "3-byte", QStringLiteral("\u20ac") },
                  { "4-byte", QStringLiteral("\U0001F600") }, { "decomposed", QStringLiteral("e\u0301") } };
        for (const auto &[label, character] : characters) {
            for (int bytes : { 245, 250, 251, 254 })
                QTest::addRow("%s, %d bytes", label, bytes) << character << bytes;
        }
    }

    void testLongMultiByteName()
    {
        QFETCH(QString, character);
        QFETCH(int, bytes);
        const QString extension = QStringLiteral(".bin");
        QString name;
        while ((name + character).toUtf8().size() + extension.size() <= bytes)
            name += character;
        name += QString(bytes - extension.size() - name.toUtf8().size(), QLatin1Char('x')) + extension;
        QCOMPARE(name.toUtf8().size(), bytes);

        const QString tmpName = createDownloadTmpFileName(QStringLiteral("dir/") + name).mid(4);
        QVERIFY2(tmpName.toUtf8().size() <= 255, qPrintable(QString::number(tmpName.toUtf8().size())));
        QCOMPARE(QString::fromUtf8(tmpName.toUtf8()), tmpName); // nothing cut inside a character
        const QString kept = tmpName.mid(1, tmpName.lastIndexOf(QStringLiteral(".~")) - 1);
        QVERIFY(name.startsWith(kept));
        QVERIFY(!name.at(kept.size()).isMark() && !name.at(kept.size()).isLowSurrogate());
        // No more is cut than the character that did not fit.
        QVERIFY(kept.toUtf8().size() > 242 - character.toUtf8().size());

        Fixture f;
        const QByteArray content = randomBytes(5000);
        f.server.putFile(User, QStringLiteral("dir/") + name, content, 1700000000);
        QVERIFY(QDir().mkpath(f.local(QStringLiteral("dir"))));
        auto item = f.remoteItem(QStringLiteral("dir/") + name);
        QCOMPARE(f.download(item), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("dir/") + name)), content);
        QVERIFY(f.temporaryFiles(QStringLiteral("dir")).isEmpty());
    }

    // The GET job checks the length it was told to expect before writing any byte.
    void testGetJobUnexpectedContentLength()
    {
        Fixture f;
        f.server.putFile(User, QStringLiteral("a.bin"), randomBytes(40000));
        QBuffer device;
        device.open(QIODevice::WriteOnly);
        auto job = new GETFileJob(f.account, QStringLiteral("/a.bin"), &device, {}, {}, 0);
        job->setExpectedContentLength(123);
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString error;
        connect(job, &GETFileJob::finishedSignal, this, [&] {
            status = job->errorStatus();
            error = job->errorString();
        });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(status != SyncFileItem::NoStatus, 20000);
        QCOMPARE(status, SyncFileItem::NormalError);
        QCOMPARE(error, QStringLiteral("We received an unexpected download Content-Length."));
        QVERIFY(device.data().isEmpty());
    }

    // A body that goes through the job is taken in small reads, so that the bandwidth manager's
    // quota and choke flags take effect between them, and arrives whole.
    void testGetJobReadsInSmallBlocks()
    {
        class RecordingBuffer : public QBuffer
        {
        public:
            QList<qint64> writes;

        protected:
            qint64 writeData(const char *data, qint64 len) override
            {
                writes.append(len);
                return QBuffer::writeData(data, len);
            }
        };

        Fixture f;
        const QByteArray content = randomBytes(3 * 1024 * 1024 + 123);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        RecordingBuffer device;
        device.open(QIODevice::WriteOnly);
        auto job = new GETFileJob(f.account, QStringLiteral("/a.bin"), &device, {}, {}, 0);
        QSignalSpy finished(job, &GETFileJob::finishedSignal);
        job->start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(device.data(), content);
        for (const qint64 size : std::as_const(device.writes))
            QVERIFY2(size > 0 && size <= 8192, QByteArray::number(size).constData());
    }

    // A device that refuses a write ends the job with the device's error, also when the whole
    // body had come in before the first write (the reply has finished then).
    void testGetJobEndsWhenTheDeviceRefusesWrites_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("room");
        QTest::newRow("small body, no room") << qint64(1000) << qint64(0);
        QTest::newRow("large body, room for a part") << qint64(3 * 1024 * 1024) << qint64(512 * 1024);
    }

    void testGetJobEndsWhenTheDeviceRefusesWrites()
    {
        class FullBuffer : public QBuffer
        {
        public:
            qint64 room = 0;

        protected:
            qint64 writeData(const char *data, qint64 len) override
            {
                if (len > room) {
                    setErrorString(QStringLiteral("No space left on device"));
                    return -1;
                }
                room -= len;
                return QBuffer::writeData(data, len);
            }
        };

        QFETCH(qint64, size);
        QFETCH(qint64, room);
        Fixture f;
        f.server.putFile(User, QStringLiteral("a.bin"), randomBytes(size));
        FullBuffer device;
        device.room = room;
        device.open(QIODevice::WriteOnly);
        auto job = new GETFileJob(f.account, QStringLiteral("/a.bin"), &device, {}, {}, 0);
        QPointer<GETFileJob> watch(job);
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString error;
        connect(job, &GETFileJob::finishedSignal, this, [&] {
            status = job->errorStatus();
            error = job->errorString();
        });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(status != SyncFileItem::NoStatus, 20000);
        QCOMPARE(status, SyncFileItem::NormalError);
        QCOMPARE(error, QStringLiteral("No space left on device"));
        QVERIFY(device.data().size() <= room);
        QTRY_VERIFY(watch.isNull()); // the job cleans up after itself
    }

    // The disk fills while a download writes: the item ends with the disk's error, the
    // downloads still to come in the run are refused, and no temporary file or journal row of
    // the download stays behind.
    void testDiskFullDuringDownload_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("nothing written") << qint64(1000);
        QTest::newRow("part written") << qint64(600 * 1024);
    }

    void testDiskFullDuringDownload()
    {
        QFETCH(qint64, size);
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        Fixture f;
        const QString small = f.local(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(small));
        if (::mount("tmpfs", small.toLocal8Bit().constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") + QString::fromLocal8Bit(strerror(errno))));
        const auto unmount = qScopeGuard([&] { ::umount2(small.toLocal8Bit().constData(), MNT_DETACH); });
        // Another program takes all of the space but a few bytes short of a page.
        {
            QFile filler(small + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'f');
            while (filler.write(block) == block.size()) { }
        }
        // The free-space check before the download sees enough room, as it may on a disk that
        // another program fills meanwhile.
        PropagatorTestAccess::setFreeSpaceFunction(*f.propagator, [](const QString &) { return qint64(1) << 40; });
        f.server.putFile(User, QStringLiteral("small/a.bin"), randomBytes(size));
        f.server.putFile(User, QStringLiteral("small/b.bin"), randomBytes(size));
        QSignalSpy insufficient(f.propagator.get(), &PellionPropagator::insufficientLocalStorage);

        auto item = f.remoteItem(QStringLiteral("small/a.bin"));
        QCOMPARE(f.download(item), SyncFileItem::DetailError);
        QCOMPARE(item->_errorString, QStringLiteral("No space left on device"));
        QCOMPARE(insufficient.size(), 1);
        QCOMPARE(f.temporaryFiles(QStringLiteral("small")), QStringList());
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("small/a.bin"))));
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("small/a.bin"))._valid);

        // The next download of the run does not try.
        f.server.clearRequestLog();
        QCOMPARE(f.download(f.remoteItem(QStringLiteral("small/b.bin"))), SyncFileItem::DetailError);
        QVERIFY(f.gets(QStringLiteral("b.bin")).isEmpty());
        QCOMPARE(f.temporaryFiles(QStringLiteral("small")), QStringList());
    }

    // The disk fills in the middle of a block the job writes into the file: the file takes what
    // fits without an error of its own, and the job still ends with the disk's error, which tells
    // the download that the disk failed (the temporary file then goes, see above).
    void testGetJobDiskFullWithinABlock()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        Fixture f;
        const QString small = f.local(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(small));
        if (::mount("tmpfs", small.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") + QString::fromLocal8Bit(strerror(errno))));
        const auto unmount = qScopeGuard([&] { ::umount2(small.toLocal8Bit().constData(), MNT_DETACH); });
        QVERIFY(writeFile(small + QStringLiteral("/filler"), QByteArray(40 * 1024, 'f')));
        const QByteArray content = randomBytes(500000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);

        QFile file(small + QStringLiteral("/.a.bin.~part"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        // Through the job's own writes, as under a bandwidth limit or for an encrypted file.
        struct OwnWritesJob : GETFileJob
        {
            using GETFileJob::GETFileJob;
            using GETFileJob::setBodyMayBeWrittenByWorker;
        };
        auto job = new OwnWritesJob(f.account, QStringLiteral("/a.bin"), &file, {}, {}, 0);
        job->setBodyMayBeWrittenByWorker(false);
        bool done = false;
        QString error;
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        connect(job, &GETFileJob::finishedSignal, this, [&] {
            done = true;
            error = job->errorString();
            status = job->errorStatus();
        });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QCOMPARE(status, SyncFileItem::NormalError);
        QCOMPARE(error, QStringLiteral("No space left on device"));
        QCOMPARE(file.error(), QFileDevice::ResourceError);
        QVERIFY(file.size() > 0 && file.size() < content.size());
    }

    // Into a file the transport's worker writes the body itself when the answer is one the job
    // takes as it is (a new body, or the rest of a partial file from where it ends), and hashes
    // it as it goes. Anything else goes through the job as before: a server that ignores the
    // range starts the file afresh, and an answer of another version leaves the partial file
    // as it was.
    void testGetJobIntoAFile_data()
    {
        QTest::addColumn<int>("partial"); // bytes of the file already there
        QTest::addColumn<bool>("otherVersion");
        QTest::addColumn<bool>("ignoreRanges");
        QTest::addColumn<bool>("byWorker");
        QTest::newRow("new file") << 0 << false << false << true;
        QTest::newRow("resumed") << 70000 << false << false << true;
        QTest::newRow("range ignored") << 70000 << false << true << false;
        QTest::newRow("other version") << 70000 << true << false << false;
    }

    void testGetJobIntoAFile()
    {
        QFETCH(int, partial);
        QFETCH(bool, otherVersion);
        QFETCH(bool, ignoreRanges);
        QFETCH(bool, byWorker);
        Fixture f;
        const QByteArray content = randomBytes(200000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        f.server.setIgnoreRanges(ignoreRanges);
        QFile file(f.local(QStringLiteral(".a.bin.~part")));
        QVERIFY(writeFile(file.fileName(), content.left(partial)));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered));
        const QByteArray etag
            = otherVersion ? QByteArray("older") : f.server.fileInfo(User, QStringLiteral("a.bin"))->etag;
        auto job
            = new GETFileJob(f.account, QStringLiteral("/a.bin"), &file, {}, partial ? etag : QByteArray(), partial);
        const auto hash = std::make_shared<StreamingContentHash>("SHA1", false);
        if (partial == 0)
            job->setBodyHash(hash);
        bool done = false;
        bool written = false;
        qint64 hashed = -1;
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        connect(job, &GETFileJob::finishedSignal, this, [&] {
            done = true;
            written = job->bodyWrittenByWorker();
            hashed = job->bodyHashedBytes();
            status = job->errorStatus();
        });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        file.close();
        QCOMPARE(written, byWorker);
        if (otherVersion) {
            QCOMPARE(status, SyncFileItem::NormalError);
            QVERIFY(readFile(file.fileName()) == content.left(partial));
            return;
        }
        QCOMPARE(status, SyncFileItem::NoStatus);
        QVERIFY(readFile(file.fileName()) == content);
        if (partial == 0) {
            QCOMPARE(hashed, content.size());
            QCOMPARE(hash->result(), QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        }
    }

    // A limited job reads nothing without quota, and each quota replaces the previous one.
    void testGetJobReadsOnlyItsQuota()
    {
        Fixture f;
        const QByteArray content = randomBytes(100000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        QBuffer device;
        device.open(QIODevice::WriteOnly);
        QPointer<GETFileJob> job = new GETFileJob(f.account, QStringLiteral("/a.bin"), &device, {}, {}, 0);
        job->setBandwidthLimited(true);
        QSignalSpy finished(job.data(), &GETFileJob::finishedSignal);
        job->start();
        QTest::qWait(300);
        QCOMPARE(device.data().size(), 0);

        job->giveBandwidthQuota(1000);
        QTRY_COMPARE(device.data().size(), 1000);
        job->giveBandwidthQuota(500);
        QTRY_COMPARE(device.data().size(), 1500);
        QTest::qWait(100);
        QCOMPARE(device.data().size(), 1500);

        job->giveBandwidthQuota(content.size());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(device.data(), content);
        QTRY_VERIFY(job.isNull());
        QCOMPARE(finished.size(), 1);
    }

    // The row that names a download's temporary file is committed before the file exists: a
    // process killed in between leaves a row without a file, never a file no run knows about.
    void testDownloadRowIsCommittedBeforeItsFile()
    {
        Fixture f;
        const QByteArray content = randomBytes(50000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        QStringList seen;
        QStringList committed;
        // Asked last for the bounds of the body, once the temporary file is there.
        PropagatorTestAccess::setFreeSpaceFunction(*f.propagator, [&](const QString &) {
            seen = f.temporaryFiles();
            committed = Test::queryRows(f.journal->databaseFilePath(), "SELECT path, tmpfile FROM downloadinfo;");
            return qint64(1) << 40;
        });
        QCOMPARE(f.download(f.remoteItem(QStringLiteral("a.bin"))), SyncFileItem::Success);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(committed, QStringList { QStringLiteral("a.bin|") + seen.first() });
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("a.bin"))._valid);
    }

    // What a kill between the row and the file leaves: the download starts from nothing under
    // the name the row gave, and nothing of it stays behind.
    void testDownloadRowWithoutItsFile()
    {
        Fixture f;
        const QByteArray content = randomBytes(50000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        auto item = f.remoteItem(QStringLiteral("a.bin"));
        SyncJournalDb::DownloadInfo row;
        row._etag = item->_etag;
        row._tmpfile = QStringLiteral(".a.bin.~1f2e3d");
        row._valid = true;
        f.journal->setDownloadInfo(item->_file, row);
        f.journal->commit(QStringLiteral("test"));

        QCOMPARE(f.download(item), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        QCOMPARE(f.gets(QStringLiteral("a.bin")).size(), 1);
        QVERIFY(f.gets(QStringLiteral("a.bin")).first().header("Range").isEmpty());
        QVERIFY(f.temporaryFiles().isEmpty());
        QVERIFY(!f.journal->getDownloadInfo(item->_file)._valid);
    }

    // A temporary file that cannot be made takes its row along: here a file stands where its
    // folder should be.
    void testUnopenableTemporaryDropsItsRow()
    {
        Fixture f;
        f.server.putFile(User, QStringLiteral("f/a.bin"), randomBytes(1000));
        QVERIFY(writeFile(f.local(QStringLiteral("f")), "a file, not a folder"));
        QCOMPARE(f.download(f.remoteItem(QStringLiteral("f/a.bin"))), SyncFileItem::NormalError);
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("f/a.bin"))._valid);
        QVERIFY(f.gets(QStringLiteral("a.bin")).isEmpty());
        QCOMPARE(readFile(f.local(QStringLiteral("f"))), QByteArray("a file, not a folder"));
    }

    void testDownloadNewFile()
    {
        Fixture f;
        const QByteArray content = randomBytes(50000);
        f.server.putFile(User, QStringLiteral("Docs/a.bin"), content, 1700000000);
        QDir().mkpath(f.local(QStringLiteral("Docs")));
        auto item = f.remoteItem(QStringLiteral("Docs/a.bin"));

        QCOMPARE(f.download(item), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("Docs/a.bin"))), content);
        QCOMPARE(FileSystem::getModTime(f.local(QStringLiteral("Docs/a.bin"))), qint64(1700000000));
        QVERIFY(f.temporaryFiles(QStringLiteral("Docs")).isEmpty());
        QVERIFY(!f.journal->getDownloadInfo(item->_file)._valid);
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(item->_file, &record));
        QVERIFY(record.isValid());
        QCOMPARE(record._etag, f.server.fileInfo(User, item->_file)->etag);
        QVERIFY(item->_checksumHeader.startsWith("SHA1:"));
        // No range on a fresh download.
        QVERIFY(f.gets(QStringLiteral("a.bin")).last().header("Range").isEmpty());
    }

    void testDownloadIntoReadOnlyFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("ascii") << QStringLiteral("RO");
        // Names outside ASCII must not depend on the process locale to be converted.
        QTest::newRow("non-ascii") << QStringLiteral("Röhre 目录");
    }

    // A folder the program made read-only is opened for the download and closed again after it.
    void testDownloadIntoReadOnlyFolder()
    {
        QFETCH(QString, folder);
        Fixture f;
        const QString file = folder + QStringLiteral("/a.txt");
        f.server.putFile(User, file, "inside");
        QVERIFY(QDir().mkpath(f.local(folder)));
        QVERIFY(FileSystem::setFolderPermissions(f.local(folder), FileSystem::FolderPermissions::ReadOnly));
        QVERIFY(FileSystem::isFolderReadOnly(FileSystem::toFilesystemPath(f.local(folder))));
        QSignalSpy touched(f.propagator.get(), &PellionPropagator::touchedFile);

        QCOMPARE(f.download(f.remoteItem(file)), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(file)), QByteArray("inside"));
        QVERIFY(FileSystem::isFolderReadOnly(FileSystem::toFilesystemPath(f.local(folder))));
        QVERIFY(f.temporaryFiles(folder).isEmpty());
        bool folderTouched = false;
        for (const auto &args : std::as_const(touched))
            folderTouched |= args.first().toString() == f.local(folder);
        QVERIFY(folderTouched);
        QVERIFY(FileSystem::setFolderPermissions(f.local(folder), FileSystem::FolderPermissions::ReadWrite));
    }

    // A download that the connection drops half-way continues in the next run from where the
    // temporary file ends, and the result is the server's file byte for byte.
    void testResumeAfterCut()
    {
        Fixture f;
        const QByteArray content = randomBytes(400 * 1024);
        f.server.putFile(User, QStringLiteral("big.bin"), content, 1700000000);
        f.server.cutConnectionAfter("GET", QStringLiteral("big\\.bin$"), content.size() / 2);

        // The cut reaches the client as a network error or, on a loaded machine, as a body that
        // ended short; either way the partial file stays for the next run.
        const SyncFileItem::Status cut = f.download(f.remoteItem(QStringLiteral("big.bin")));
        QVERIFY2(cut == SyncFileItem::NormalError || cut == SyncFileItem::SoftError, qPrintable(QString::number(cut)));
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("big.bin"))));
        const auto info = f.journal->getDownloadInfo(QStringLiteral("big.bin"));
        QVERIFY(info._valid);
        const qint64 partial = QFileInfo(f.local(info._tmpfile)).size();
        QVERIFY2(partial > 0 && partial < content.size(), qPrintable(QString::number(partial)));
        QCOMPARE(readFile(f.local(info._tmpfile)), content.left(partial));

        QCOMPARE(f.download(f.remoteItem(QStringLiteral("big.bin"))), SyncFileItem::Success);
        QCOMPARE(
            f.gets(QStringLiteral("big.bin")).last().header("Range"), "bytes=" + QByteArray::number(partial) + '-');
        QCOMPARE(readFile(f.local(QStringLiteral("big.bin"))), content);
        QVERIFY(f.temporaryFiles().isEmpty());
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("big.bin"))._valid);
    }

    // A partial file of an older version is dropped and the new version downloads from 0; a
    // partial file whose server ignores ranges starts afresh too.
    void testResumeOfChangedVersionOrWithoutRanges_data()
    {
        QTest::addColumn<bool>("changedVersion");
        QTest::newRow("changed version") << true;
        QTest::newRow("ranges ignored") << false;
    }

    void testResumeOfChangedVersionOrWithoutRanges()
    {
        QFETCH(bool, changedVersion);
        Fixture f;
        const QByteArray content = randomBytes(30000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        const QString oldTmp = QStringLiteral(".a.bin.~1234");
        QVERIFY(writeFile(f.local(oldTmp), QByteArray("stale prefix")));
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = oldTmp;
        info._etag = changedVersion ? QByteArray("older") : f.server.fileInfo(User, QStringLiteral("a.bin"))->etag;
        info._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("a.bin"), info);
        f.server.setIgnoreRanges(!changedVersion);

        QCOMPARE(f.download(f.remoteItem(QStringLiteral("a.bin"))), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        QVERIFY(!QFileInfo::exists(f.local(oldTmp)));
        QCOMPARE(f.gets(QStringLiteral("a.bin")).last().header("Range").isEmpty(), changedVersion);
    }

    // A temporary file that an earlier run filled completely is installed without a request,
    // but only when it matches the checksum discovery saw.
    void testCompleteTemporaryFile_data()
    {
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<bool>("withChecksum");
        QTest::addColumn<bool>("requested");
        QTest::newRow("intact") << false << true << false;
        QTest::newRow("corrupt") << true << true << true;
        QTest::newRow("no checksum known") << false << false << false;
    }

    void testCompleteTemporaryFile()
    {
        QFETCH(bool, corrupt);
        QFETCH(bool, withChecksum);
        QFETCH(bool, requested);
        Fixture f;
        const QByteArray content = randomBytes(10000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        QByteArray partial = content;
        if (corrupt)
            partial[5000] = char(~partial[5000]);
        const QString tmp = QStringLiteral(".a.bin.~77");
        QVERIFY(writeFile(f.local(tmp), partial));
        auto item = f.remoteItem(QStringLiteral("a.bin"));
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmp;
        info._etag = item->_etag;
        info._valid = true;
        f.journal->setDownloadInfo(item->_file, info);
        if (withChecksum)
            item->_checksumHeader = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();

        QCOMPARE(f.download(item), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        QCOMPARE(f.gets(QStringLiteral("a.bin")).size(), requested ? 1 : 0);
        QVERIFY(f.temporaryFiles().isEmpty());
    }

    // A file that happens to carry a download's would-be name is never taken for its prefix.
    void testPlantedTemporaryFileIsNotResumed()
    {
        Fixture f;
        const QByteArray content = randomBytes(20000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        // Without a journal row nothing is resumed, whatever lies in the folder.
        for (int i = 0; i < 16; ++i)
            QVERIFY(writeFile(f.local(QStringLiteral(".a.bin.~%1").arg(i, 0, 16)), content.left(20000)));

        QCOMPARE(f.download(f.remoteItem(QStringLiteral("a.bin"))), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        QVERIFY(f.gets(QStringLiteral("a.bin")).last().header("Range").isEmpty());
        QCOMPARE(f.temporaryFiles().size(), 16);
    }

    void testFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedMessage");
        QTest::addColumn<bool>("partialKept");
        QTest::addColumn<bool>("anotherSync");

        QTest::newRow("checksum mismatch") << "checksum" << false << int(SyncFileItem::SoftError)
                                           << "The downloaded file does not match the checksum" << false << true;
        QTest::newRow("wrong content-range") << "range" << true << int(SyncFileItem::NormalError)
                                             << "Server returned wrong content-range" << true << false;
        QTest::newRow("missing etag") << "noetag" << false << int(SyncFileItem::NormalError)
                                      << "No E-Tag received from server, check Proxy/Gateway" << false << false;
        QTest::newRow("short body") << "cut" << false << int(SyncFileItem::NormalError) << "" << true << false;
        QTest::newRow("404") << "404" << false << int(SyncFileItem::SoftError) << "File was deleted from server"
                             << false << false;
        QTest::newRow("416 on resume") << "416" << true << int(SyncFileItem::SoftError) << "" << false << true;
        QTest::newRow("423") << "423" << false << int(SyncFileItem::FileLocked) << "" << false << true;
        QTest::newRow("503 maintenance") << "maintenance" << false << int(SyncFileItem::FatalError) << "" << false
                                         << false;
        QTest::newRow("507") << "507" << false << int(SyncFileItem::NormalError) << "" << false << false;
    }

    void testFailures()
    {
        QFETCH(QString, fault);
        QFETCH(bool, resume);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedMessage);
        QFETCH(bool, partialKept);
        QFETCH(bool, anotherSync);

        Fixture f;
        const QByteArray content = randomBytes(200 * 1024);
        const QString path = QStringLiteral("f.bin");
        f.server.putFile(User, path, content, 1700000000);
        const QByteArray etag = f.server.fileInfo(User, path)->etag;
        const QString pattern = QStringLiteral("f\\.bin$");

        if (resume) {
            const QString tmp = QStringLiteral(".f.bin.~abc");
            QVERIFY(writeFile(f.local(tmp), content.left(1000)));
            SyncJournalDb::DownloadInfo info;
            info._tmpfile = tmp;
            info._etag = etag;
            info._valid = true;
            f.journal->setDownloadInfo(path, info);
        }

        Fault canned;
        canned.method = "GET";
        canned.pathPattern = pattern;
        if (fault == QLatin1String("checksum")) {
            f.server.setChecksums(User, path, "SHA1:0000000000000000000000000000000000000000");
        } else if (fault == QLatin1String("range")) {
            canned.status = 206;
            canned.body = content.mid(500, 100);
            canned.headers = { { "ETag", '"' + etag + '"' }, { "Content-Range", "bytes 500-599/204800" } };
            f.server.injectFault(canned);
        } else if (fault == QLatin1String("noetag")) {
            canned.status = 200;
            canned.body = content.left(100);
            f.server.injectFault(canned);
        } else if (fault == QLatin1String("cut")) {
            f.server.cutConnectionAfter("GET", pattern, content.size() / 2);
        } else if (fault == QLatin1String("maintenance")) {
            f.server.setMaintenanceMode(true);
        } else {
            f.server.injectFault("GET", pattern, fault.toInt());
        }

        auto item = f.remoteItem(path);
        const int status = int(f.download(item));
        // A cut connection reaches the client either as a network error or, on a loaded machine,
        // as a body that ended short: both keep the partial file and place nothing.
        if (fault == QLatin1String("cut") && status == int(SyncFileItem::SoftError))
            expectedStatus = status;
        QCOMPARE(status, expectedStatus);
        QVERIFY2(item->_errorString.contains(expectedMessage), qPrintable(item->_errorString));
        QVERIFY(!item->_errorString.isEmpty());
        QCOMPARE(f.propagator->_anotherSyncNeeded, anotherSync);
        QVERIFY(!QFileInfo::exists(f.local(path)));

        // A useful partial file stays for the next run with its journal row; anything else goes.
        const auto info = f.journal->getDownloadInfo(path);
        QCOMPARE(info._valid && QFileInfo(f.local(info._tmpfile)).size() > 0, partialKept);
        if (!partialKept)
            QCOMPARE(f.temporaryFiles(), QStringList());
    }

    // A server that listed the whole file but answers 200 with fewer bytes, naming their number
    // as its length (here: a copy the server lost in part), gives no file: with no checksum to
    // hold the body to, the listed size is the one thing that tells the body is not the file.
    void testShortAnswerReplacesNothing_data()
    {
        QTest::addColumn<bool>("localVersion");
        QTest::newRow("new file") << false;
        QTest::newRow("replacing a local version") << true;
    }

    void testShortAnswerReplacesNothing()
    {
        QFETCH(bool, localVersion);
        Fixture f;
        const QString path = QStringLiteral("s.bin");
        const QByteArray content = randomBytes(200 * 1024);
        QVERIFY(f.server.putFile(User, path, content, 1700000000));
        const QByteArray etag = f.server.fileInfo(User, path)->etag;
        const QByteArray old = "the local version";
        if (localVersion)
            QVERIFY(writeFile(f.local(path), old));

        Fault shortAnswer;
        shortAnswer.method = "GET";
        shortAnswer.pathPattern = QStringLiteral("s\\.bin$");
        shortAnswer.status = 200;
        shortAnswer.body = content.left(1000);
        shortAnswer.headers = { { "ETag", '"' + etag + '"' } };
        f.server.injectFault(shortAnswer);

        auto item = localVersion ? f.updatedItem(path) : f.remoteItem(path);
        QCOMPARE(item->_size, content.size());
        QVERIFY(item->_checksumHeader.isEmpty());
        const SyncFileItem::Status status = f.download(item);
        QCOMPARE(status, SyncFileItem::SoftError);
        QVERIFY2(item->_errorString.contains(QStringLiteral("could not be downloaded completely")),
            qPrintable(item->_errorString));
        QVERIFY(f.propagator->_anotherSyncNeeded);
        if (localVersion)
            QCOMPARE(readFile(f.local(path)), old);
        else
            QVERIFY(!QFileInfo::exists(f.local(path)));
        QCOMPARE(f.temporaryFiles(), QStringList());
        QVERIFY(!f.journal->getDownloadInfo(path)._valid);
    }

    // This run moved the folder A to F on the server and the file went along with it: when its own
    // download fails, its record still moves to the new path instead of staying under a name no
    // side knows any more.
    void testRecordFollowsMovedFolderWhenDownloadFails()
    {
        Fixture f;
        f.server.putFile(User, QStringLiteral("F/b.txt"), "server's new version");
        QVERIFY(writeFile(f.local(QStringLiteral("F/b.txt")), "synced"));
        QVERIFY(f.record("A/b.txt", ItemTypeFile, FileSystem::getModTime(f.local(QStringLiteral("F/b.txt"))), 6));
        f.propagator->_renamedDirectories.insert(QStringLiteral("A"), QStringLiteral("F"));
        f.server.injectFault("GET", QStringLiteral("b\\.txt$"), 507);

        auto item = f.updatedItem(QStringLiteral("F/b.txt"));
        item->_originalFile = QStringLiteral("A/b.txt");
        QCOMPARE(f.download(item), SyncFileItem::NormalError);

        SyncJournalFileRecord rec;
        QVERIFY(!f.journal->getFileRecord(QStringLiteral("A/b.txt"), &rec) || !rec.isValid());
        QVERIFY(f.journal->getFileRecord(QStringLiteral("F/b.txt"), &rec) && rec.isValid());
        QCOMPARE(rec._etag, QByteArray("synced")); // the local file is still the synced version
        QCOMPARE(readFile(f.local(QStringLiteral("F/b.txt"))), QByteArray("synced"));
    }

    // The ETag of the new version: "PL-ETag" wins over "ETag", both normalised.
    void testEtagOfReply_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("plEtag");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("only ETag") << QByteArray("\"abc\"") << QByteArray() << QByteArray("abc");
        QTest::newRow("both equal") << QByteArray("\"abc\"") << QByteArray("\"abc\"") << QByteArray("abc");
        QTest::newRow("PL-ETag wins") << QByteArray("\"abc\"") << QByteArray("\"def\"") << QByteArray("def");
        QTest::newRow("weak, compressed") << QByteArray("W/\"abc-gzip\"") << QByteArray() << QByteArray("abc");
    }

    void testEtagOfReply()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, plEtag);
        QFETCH(QByteArray, expected);
        Fixture f;
        f.server.putFile(User, QStringLiteral("a.txt"), "hello");
        Fault canned;
        canned.method = "GET";
        canned.pathPattern = QStringLiteral("a\\.txt$");
        canned.status = 200;
        canned.body = "hello";
        canned.headers = { { "ETag", etag } };
        if (!plEtag.isEmpty())
            canned.headers.append({ "PL-ETag", plEtag });
        f.server.injectFault(canned);

        auto item = f.remoteItem(QStringLiteral("a.txt"));
        QCOMPARE(f.download(item), SyncFileItem::Success);
        QCOMPARE(item->_etag, expected);
    }

    // A body that arrives whole is checked from the bytes as they were written (on a thread of
    // its own when large); whatever does not match goes the way of a check of the file.
    void testChecksumOfTheWrittenBody_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("serverChecksum"); // "" for the right one
        QTest::addColumn<QByteArray>("itemChecksumType");
        QTest::addColumn<bool>("accepted");
        for (const qint64 size : { qint64(10000), qint64(9 * 1024 * 1024 + 3) }) {
            const QByteArray name = size > 10000 ? "large, " : "small, ";
            QTest::newRow(QByteArray(name + "right checksum").constData())
                << size << QByteArray() << QByteArray("SHA1") << true;
            QTest::newRow(QByteArray(name + "wrong checksum").constData())
                << size << QByteArray("SHA1:0000000000000000000000000000000000000000") << QByteArray("SHA1") << false;
            QTest::newRow(QByteArray(name + "discovery named another type").constData())
                << size << QByteArray() << QByteArray("MD5") << true;
        }
    }

    void testChecksumOfTheWrittenBody()
    {
        QFETCH(qint64, size);
        QFETCH(QByteArray, serverChecksum);
        QFETCH(QByteArray, itemChecksumType);
        QFETCH(bool, accepted);
        Fixture f;
        const QByteArray content = randomBytes(int(size));
        const QByteArray right = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        QVERIFY(
            f.server.setChecksums(User, QStringLiteral("a.bin"), serverChecksum.isEmpty() ? right : serverChecksum));

        auto item = f.remoteItem(QStringLiteral("a.bin"));
        item->_checksumHeader = itemChecksumType == "SHA1"
            ? (serverChecksum.isEmpty() ? right : serverChecksum)
            : "MD5:" + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
        const auto status = f.download(item);
        QVERIFY(f.temporaryFiles().isEmpty());
        if (accepted) {
            QCOMPARE(status, SyncFileItem::Success);
            QVERIFY(readFile(f.local(QStringLiteral("a.bin"))) == content);
        } else {
            QCOMPARE(status, SyncFileItem::SoftError);
            QVERIFY2(item->_errorString.contains(QStringLiteral("does not match the checksum")),
                qPrintable(item->_errorString));
            QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("a.bin"))));
        }
    }

    // The server's checksum disagrees, but after a recalculation it agrees with the file.
    void testChecksumRecalculation()
    {
        Fixture f;
        f.account->setServerVersion(QStringLiteral("30.0.0"));
        const QByteArray content = randomBytes(10000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        f.server.setChecksums(User, QStringLiteral("a.bin"), "SHA1:0000000000000000000000000000000000000000");

        QCOMPARE(f.download(f.remoteItem(QStringLiteral("a.bin"))), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        int patches = 0;
        for (const auto &request : f.server.requestLog()) {
            if (request.method == "PATCH") {
                ++patches;
                QCOMPARE(request.header("X-Recalculate-Hash"), QByteArray("SHA1"));
            }
        }
        QCOMPARE(patches, 1);
    }

    // The user changed the local file after discovery: the download must not overwrite it.
    void testLocalFileChangedSinceDiscovery()
    {
        Fixture f;
        f.server.putFile(User, QStringLiteral("a.txt"), "server version");
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "old"));
        auto item = f.updatedItem(QStringLiteral("a.txt"));
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "user's new text"));

        QCOMPARE(f.download(item), SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));
        QCOMPARE(readFile(f.local(QStringLiteral("a.txt"))), QByteArray("user's new text"));
        QVERIFY(f.propagator->_anotherSyncNeeded);
    }

    // Both sides changed: the local version is kept as a conflict copy, unless it is identical.
    void testConflict_data()
    {
        QTest::addColumn<QByteArray>("localContent");
        QTest::addColumn<int>("expectedStatus");
        QTest::newRow("different") << QByteArray("local edit") << int(SyncFileItem::Conflict);
        QTest::newRow("identical") << QByteArray("server version") << int(SyncFileItem::Success);
    }

    void testConflict()
    {
        QFETCH(QByteArray, localContent);
        QFETCH(int, expectedStatus);
        Fixture f;
        f.server.putFile(User, QStringLiteral("a.txt"), "server version");
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), localContent));
        auto item = f.updatedItem(QStringLiteral("a.txt"), LOWSYNC_INSTRUCTION_CONFLICT);

        QCOMPARE(int(f.download(item)), expectedStatus);
        QCOMPARE(readFile(f.local(QStringLiteral("a.txt"))), QByteArray("server version"));
        const QStringList copies = QDir(f.localDir).entryList({ QStringLiteral("a (conflicted copy*") }, QDir::Files);
        QCOMPARE(copies.size(), expectedStatus == SyncFileItem::Conflict ? 1 : 0);
        if (!copies.isEmpty())
            QCOMPARE(readFile(f.local(copies.first())), localContent);
    }

    // A conflict whose local file already has the server's checksum needs no download.
    void testConflictResolvedByChecksum()
    {
        Fixture f;
        const QByteArray content = "same on both sides";
        f.server.putFile(User, QStringLiteral("a.txt"), content, 1700000000);
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), content));
        auto item = f.updatedItem(QStringLiteral("a.txt"), LOWSYNC_INSTRUCTION_CONFLICT);
        item->_checksumHeader = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();

        QCOMPARE(f.download(item), SyncFileItem::Success);
        QVERIFY(f.gets(QStringLiteral("a.txt")).isEmpty());
        QCOMPARE(FileSystem::getModTime(f.local(QStringLiteral("a.txt"))), qint64(1700000000));
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &record) && record.isValid());
    }

    // A new server version whose content the unchanged local file already has leaves the local
    // file in place: same inode, only the journal learns the new ETag.
    void testUnchangedLocalFileWithNewContentIsKept()
    {
        Fixture f;
        const QByteArray content = "identical bytes";
        QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), content));
        f.server.putFile(
            User, QStringLiteral("a.txt"), content, FileSystem::getModTime(f.local(QStringLiteral("a.txt"))));
        SyncJournalFileRecord rec;
        rec._path = "a.txt";
        rec._type = ItemTypeFile;
        rec._etag = "older";
        rec._fileId = "1";
        rec._modtime = FileSystem::getModTime(f.local(QStringLiteral("a.txt")));
        rec._fileSize = content.size();
        QVERIFY(f.journal->setFileRecord(rec));
        quint64 inodeBefore = 0;
        QVERIFY(FileSystem::getInode(f.local(QStringLiteral("a.txt")), &inodeBefore));

        auto item = f.updatedItem(QStringLiteral("a.txt"));
        QCOMPARE(f.download(item), SyncFileItem::Success);
        quint64 inodeAfter = 0;
        QVERIFY(FileSystem::getInode(f.local(QStringLiteral("a.txt")), &inodeAfter));
        QCOMPARE(inodeAfter, inodeBefore);
        QVERIFY(f.temporaryFiles().isEmpty());
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        QCOMPARE(rec._etag, f.server.fileInfo(User, QStringLiteral("a.txt"))->etag);
    }

    // A local folder where the server now has a file: an empty one goes, a full one is kept aside,
    // and no record of what was in it stays behind, not even when the folder was moved away.
    void testTypeChangeFromFolder_data()
    {
        QTest::addColumn<QString>("folder"); // what is at the path locally
        QTest::addColumn<int>("instruction");
        QTest::newRow("empty folder") << "empty" << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE);
        QTest::newRow("folder with a file") << "content" << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE);
        QTest::newRow("folder moved away") << "gone" << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE);
        // Discovery found a change below the folder and made the file the conflict.
        QTest::newRow("conflict with a folder") << "content" << int(LOWSYNC_INSTRUCTION_CONFLICT);
        // Both sides replaced the folder by a file.
        QTest::newRow("conflict with a file") << "file" << int(LOWSYNC_INSTRUCTION_CONFLICT);
    }

    void testTypeChangeFromFolder()
    {
        QFETCH(QString, folder);
        QFETCH(int, instruction);
        const bool withContent = folder == QLatin1String("content");
        Fixture f;
        f.server.putFile(User, QStringLiteral("thing"), "now a file");
        QVERIFY(QDir().mkpath(f.local(QStringLiteral("thing/sub"))));
        QVERIFY(f.record("thing/sub", ItemTypeDirectory));
        if (withContent)
            QVERIFY(writeFile(f.local(QStringLiteral("thing/sub/keep.txt")), "mine"));
        else if (folder == QLatin1String("gone"))
            QVERIFY(QDir(f.local(QStringLiteral("thing"))).removeRecursively());
        else if (folder == QLatin1String("file"))
            QVERIFY(QDir(f.local(QStringLiteral("thing"))).removeRecursively()
                && writeFile(f.local(QStringLiteral("thing")), "my file"));
        else
            QVERIFY(QDir(f.local(QStringLiteral("thing"))).rmdir(QStringLiteral("sub")));
        auto item = f.remoteItem(QStringLiteral("thing"));
        item->_instruction = instruction;

        auto job = new PropagateDownloadFile(f.propagator.get(), item);
        job->setDeleteExisting(instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        QVERIFY(!finished.isEmpty() || finished.wait(20000));
        QVERIFY(item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict);
        QCOMPARE(readFile(f.local(QStringLiteral("thing"))), QByteArray("now a file"));
        const QStringList kept = QDir(f.localDir).entryList({ QStringLiteral("thing (conflicted copy*") }, QDir::Dirs);
        QCOMPARE(kept.size(), withContent ? 1 : 0);
        if (withContent)
            QCOMPARE(readFile(f.local(kept.first() + QStringLiteral("/sub/keep.txt"))), QByteArray("mine"));
        SyncJournalFileRecord rec;
        QVERIFY(!f.journal->getFileRecord(QStringLiteral("thing/sub"), &rec) || !rec.isValid());
    }

    // Too little free space stops the download before any byte is written.
    void testFreeSpace_data()
    {
        QTest::addColumn<qint64>("freeBytes");
        QTest::addColumn<int>("expectedStatus");
        QTest::newRow("below reserve") << freeSpaceLimit() - 1 << int(SyncFileItem::DetailError);
        QTest::newRow("below critical") << criticalFreeSpaceLimit() - 1 << int(SyncFileItem::FatalError);
    }

    void testFreeSpace()
    {
        QFETCH(qint64, freeBytes);
        QFETCH(int, expectedStatus);
        Fixture f;
        PropagatorTestAccess::setFreeSpaceFunction(*f.propagator, [freeBytes](const QString &) { return freeBytes; });
        f.server.putFile(User, QStringLiteral("a.bin"), randomBytes(1000));
        QSignalSpy insufficient(f.propagator.get(), &PellionPropagator::insufficientLocalStorage);

        QCOMPARE(int(f.download(f.remoteItem(QStringLiteral("a.bin")))), expectedStatus);
        QCOMPARE(insufficient.size(), expectedStatus == SyncFileItem::DetailError ? 1 : 0);
        QVERIFY(f.gets(QStringLiteral("a.bin")).isEmpty());
        QVERIFY(f.temporaryFiles().isEmpty());
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("a.bin"))));
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("a.bin"))._valid);
    }

    // The free space is looked at before a download writes its row or makes its file. When it
    // runs short in the middle of a run, the rows and files written ahead for the downloads
    // still to come go as well, and what was installed before stays whole.
    void testFreeSpaceRunningShort_data()
    {
        QTest::addColumn<int>("plentifulLooks");
        QTest::newRow("short from the start") << 0;
        QTest::newRow("short after some downloads") << 12;
    }

    void testFreeSpaceRunningShort()
    {
        QFETCH(int, plentifulLooks);
        Fixture f;
        const qint64 padding = PellionPropagator::smallFileSize();
        SyncFileItemVector items = f.newRemoteFiles(60, padding);
        int looks = 0;
        QStringList writtenBeforeAShortLook;
        PropagatorTestAccess::setFreeSpaceFunction(*f.propagator, [&](const QString &) {
            if (looks++ < plentifulLooks)
                return qint64(1) << 40;
            if (plentifulLooks == 0) {
                writtenBeforeAShortLook += f.temporaryFiles();
                writtenBeforeAShortLook
                    += Test::queryRows(f.journal->databaseFilePath(), "SELECT path FROM downloadinfo;");
            }
            return freeSpaceLimit() - 1;
        });
        QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
        f.propagator->start(std::move(items));
        QVERIFY(finished.wait(20000));
        QCOMPARE(writtenBeforeAShortLook, QStringList());
        QTRY_COMPARE(f.temporaryFiles(), QStringList());
        QTRY_COMPARE(Test::queryRows(f.journal->databaseFilePath(), "SELECT path FROM downloadinfo;"), QStringList());
        int installed = 0;
        for (int i = 0; i < 60; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            QVERIFY(!f.journal->getDownloadInfo(name)._valid);
            if (QFileInfo::exists(f.local(name))) {
                QCOMPARE(readFile(f.local(name)), Fixture::remoteFileContent(i, padding));
                ++installed;
            }
        }
        QVERIFY(installed < 60);
        QCOMPARE(installed > 0, plentifulLooks > 0);
    }

    // A placeholder is created instead of a download; a hydrated file becomes a placeholder
    // again only while it is unchanged since discovery.
    void testVirtualFiles_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("changeLocally");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedCall");
        QTest::newRow("placeholder") << int(ItemTypeVirtualFile) << false << int(SyncFileItem::Success)
                                     << QStringLiteral("create a.txt");
        QTest::newRow("dehydrate") << int(ItemTypeVirtualFileDehydration) << false << int(SyncFileItem::Success)
                                   << QStringLiteral("dehydrate a.txt");
        QTest::newRow("dehydrate changed file")
            << int(ItemTypeVirtualFileDehydration) << true << int(SyncFileItem::SoftError) << QString();
    }

    void testVirtualFiles()
    {
        QFETCH(int, type);
        QFETCH(bool, changeLocally);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedCall);
        Fixture f;
        auto vfs = QSharedPointer<RecordingVfs>::create(Vfs::XAttr);
        SyncOptions options;
        options._vfs = vfs;
        f.propagator->setSyncOptions(options);
        f.server.putFile(User, QStringLiteral("a.txt"), "remote");
        if (type == ItemTypeVirtualFileDehydration)
            QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "hydrated"));
        auto item = f.updatedItem(QStringLiteral("a.txt"), LOWSYNC_INSTRUCTION_SYNC);
        item->_type = LowSyncEnums::ItemType(type);
        item->_originalFile = item->_file;
        if (changeLocally)
            QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), "edited after discovery"));

        QCOMPARE(int(f.download(item)), expectedStatus);
        QCOMPARE(vfs->calls, expectedCall.isEmpty() ? QStringList() : QStringList { expectedCall });
        QVERIFY(f.gets(QStringLiteral("a.txt")).isEmpty());
        if (changeLocally) {
            QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));
            QCOMPARE(readFile(f.local(QStringLiteral("a.txt"))), QByteArray("edited after discovery"));
        }
    }

    // Hydrating a suffix placeholder removes the placeholder and its record and moves its pin.
    void testHydrateSuffixPlaceholder()
    {
        Fixture f;
        auto vfs = QSharedPointer<RecordingVfs>::create(Vfs::WithSuffix);
        SyncOptions options;
        options._vfs = vfs;
        f.propagator->setSyncOptions(options);
        f.server.putFile(User, QStringLiteral("x.txt"), "content");
        QVERIFY(writeFile(f.local(QStringLiteral("x.txt.placeholder")), QByteArray()));
        SyncJournalFileRecord rec;
        rec._path = "x.txt.placeholder";
        rec._type = ItemTypeVirtualFile;
        rec._etag = "e";
        rec._fileId = "1";
        QVERIFY(f.journal->setFileRecord(rec));
        f.journal->internalPinStates().setForPath("x.txt.placeholder", PinState::AlwaysLocal);

        auto item = f.remoteItem(QStringLiteral("x.txt"));
        item->_type = ItemTypeVirtualFileDownload;
        QCOMPARE(f.download(item), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("x.txt"))), QByteArray("content"));
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("x.txt.placeholder"))));
        QVERIFY(f.journal->getFileRecord(QStringLiteral("x.txt.placeholder"), &rec));
        QVERIFY(!rec.isValid());
        QCOMPARE(vfs->pins.value(QStringLiteral("x.txt")), PinState::AlwaysLocal);
        QCOMPARE(vfs->pins.value(QStringLiteral("x.txt.placeholder")), PinState::Inherited);
    }

    // A recall file copies the files it lists, but only inside the folder it lies in.
    void testRecallFile()
    {
        Fixture f;
        const auto record = [&](const QString &path, const QByteArray &content) {
            QVERIFY(writeFile(f.local(path), content));
            SyncJournalFileRecord rec;
            rec._path = path.toUtf8();
            rec._type = ItemTypeFile;
            rec._etag = "e";
            rec._fileId = "1";
            rec._modtime = FileSystem::getModTime(f.local(path));
            rec._fileSize = content.size();
            QVERIFY(f.journal->setFileRecord(rec));
        };
        record(QStringLiteral("Docs/a.txt"), "recalled");
        record(QStringLiteral("Docs/sub/b"), "below");
        record(QStringLiteral("Docs2/x.txt"), "sibling");
        record(QStringLiteral("top.txt"), "outside");
        QVERIFY(writeFile(f.local(QStringLiteral("Docs/unknown.txt")), "not synced"));

        const QString recall = QStringLiteral("Docs/.sys.admin#recall#");
        f.server.putFile(User, recall, "a.txt\nsub/b\n../Docs2/x.txt\n../top.txt\nunknown.txt\n");
        QCOMPARE(f.download(f.remoteItem(recall)), SyncFileItem::Success);

        const QRegularExpression stamp(QStringLiteral("^_\\.sys\\.admin#recall#-\\d{8}-\\d{6}"));
        QStringList docs = QDir(f.local(QStringLiteral("Docs"))).entryList(QDir::Files);
        docs.removeAll(QStringLiteral("a.txt"));
        docs.removeAll(QStringLiteral("unknown.txt"));
        QCOMPARE(docs.size(), 1);
        QVERIFY2(docs.first().startsWith(QStringLiteral("a_.sys.admin#recall#-"))
                && docs.first().endsWith(QStringLiteral(".txt")),
            qPrintable(docs.first()));
        QCOMPARE(readFile(f.local(QStringLiteral("Docs/") + docs.first())), QByteArray("recalled"));
        const QStringList sub = QDir(f.local(QStringLiteral("Docs/sub"))).entryList(QDir::Files);
        QCOMPARE(sub.size(), 2);
        QVERIFY(stamp.match(sub.at(sub.at(0) == QLatin1String("b") ? 1 : 0).mid(1)).hasMatch());
        QCOMPARE(
            QDir(f.local(QStringLiteral("Docs2"))).entryList(QDir::Files), QStringList { QStringLiteral("x.txt") });
        QCOMPARE(QDir(f.localDir).entryList({ QStringLiteral("top*") }, QDir::Files),
            QStringList { QStringLiteral("top.txt") });
    }

    // A direct download goes to the server-given URL without the account's credentials; when it
    // fails, the file comes through WebDAV. A URL of a local scheme is never opened.
    void testDirectDownload_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("requested");
        QTest::newRow("other host") << QStringLiteral("http://localhost:%1/direct/a.bin") << true;
        QTest::newRow("local file") << QStringLiteral("file:///etc/hostname") << false;
        QTest::newRow("path only") << QStringLiteral("/etc/hostname") << false;
        QTest::newRow("metadata service") << QStringLiteral("http://169.254.169.254/latest/meta-data/a.bin") << false;
        QTest::newRow("unspecified address") << QStringLiteral("http://0.0.0.0:%1/direct/a.bin") << false;
    }

    void testDirectDownload()
    {
        QFETCH(QString, url);
        QFETCH(bool, requested);
        Fixture f;
        const QByteArray content = randomBytes(5000);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        auto item = f.remoteItem(QStringLiteral("a.bin"));
        item->_directDownloadUrl = url.contains(QLatin1String("%1")) ? url.arg(f.server.port()) : url;
        item->_directDownloadCookies = QStringLiteral("dl=token");

        QCOMPARE(f.download(item), SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        const auto direct = f.gets(QStringLiteral("/direct/"));
        QCOMPARE(direct.isEmpty(), !requested);
        for (const auto &request : direct) {
            // The access manager answers a foreign challenge with a throw-away name, never with the
            // account's password.
            QVERIFY(
                !request.header("Authorization").contains((User + QLatin1Char(':') + Password).toUtf8().toBase64()));
            QCOMPARE(request.header("Cookie"), QByteArray("dl=token"));
        }
        QCOMPARE(f.gets(QStringLiteral("/remote.php/dav/files/alice/a.bin")).size(), 1);
    }

    // Finished downloads may wait a moment for their records to be committed together, never
    // past the end of the run: a reader on its own connection sees every record by then.
    void testRecordsCommittedByTheEndOfTheRun()
    {
        Fixture f;
        SyncFileItemVector items;
        QStringList expected;
        for (int i = 0; i < 8; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            f.server.putFile(User, name, "content " + QByteArray::number(i));
            items.append(f.remoteItem(name));
            expected.append(name);
        }
        QStringList seenAtTheEnd;
        QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
        connect(f.propagator.get(), &PellionPropagator::finished, this, [&] {
            seenAtTheEnd = Test::queryRows(f.journal->databaseFilePath(), "SELECT path FROM metadata ORDER BY path");
        });
        f.propagator->start(std::move(items));
        QVERIFY(finished.wait(20000));
        QCOMPARE(seenAtTheEnd, expected);
    }

    // Downloads queued behind one that commits its row have their rows written ahead into that
    // commit: each is still on disk before its temporary file exists, and none outlives the run.
    void testRowsWrittenAheadAreOnDiskBeforeTheirFiles()
    {
        Fixture f;
        const qint64 padding = PellionPropagator::smallFileSize();
        SyncFileItemVector items = f.newRemoteFiles(60, padding);
        QStringList unnamed;
        int looks = 0;
        // Asked by each download for the bounds of its body, once its temporary file is there.
        PropagatorTestAccess::setFreeSpaceFunction(*f.propagator, [&](const QString &) {
            ++looks;
            const QStringList committed
                = Test::queryRows(f.journal->databaseFilePath(), "SELECT path, tmpfile FROM downloadinfo;");
            for (const QString &temporary : f.temporaryFiles()) {
                const bool named = std::any_of(committed.cbegin(), committed.cend(),
                    [&](const QString &row) { return row.endsWith(QLatin1Char('|') + temporary); });
                if (!named)
                    unnamed.append(temporary);
            }
            return qint64(1) << 40;
        });
        QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
        f.propagator->start(std::move(items));
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Success);
        QVERIFY(looks >= 60);
        QCOMPARE(unnamed, QStringList());
        QCOMPARE(Test::queryRows(f.journal->databaseFilePath(), "SELECT path FROM downloadinfo;"), QStringList());
        QVERIFY(f.temporaryFiles().isEmpty());
        QCOMPARE(readFile(f.local(QStringLiteral("f59.txt"))), Fixture::remoteFileContent(59, padding));
    }

    // A run stopped early leaves no row written ahead for a download that never started: every
    // row left names a file that is there.
    void testRowsAheadOfDownloadsThatNeverStartedGo()
    {
        Fixture f;
        SyncFileItemVector items = f.newRemoteFiles(60);
        PellionPropagator *propagator = f.propagator.get();
        connect(
            propagator, &PellionPropagator::itemCompleted, propagator, [propagator] { propagator->abort(); },
            Qt::QueuedConnection);
        QSignalSpy finished(f.propagator.get(), &PellionPropagator::finished);
        f.propagator->start(std::move(items));
        QVERIFY(finished.wait(20000));
        const QStringList rows
            = Test::queryRows(f.journal->databaseFilePath(), "SELECT path, tmpfile FROM downloadinfo;");
        QVERIFY(rows.size() < 10);
        for (const QString &row : rows)
            QVERIFY2(QFileInfo::exists(f.local(row.section(QLatin1Char('|'), 1))), qPrintable(row));
    }

    // A file the user makes under the name while its download is on its way keeps its content:
    // the download does not go over it. The body it received stays for the next run, which
    // installs it without another transfer, the user's file kept as a conflict copy.
    void testLocalFileMadeWhileItsGetIsOnItsWay()
    {
        Fixture f;
        f.server.putFile(User, QStringLiteral("a.txt"), "server version");
        auto item = f.remoteItem(QStringLiteral("a.txt"));
        const QByteArray userText = "the user's own text";
        Fault arrival;
        arrival.method = "GET";
        arrival.pathPattern = QStringLiteral("/a\\.txt$");
        arrival.onArrival = [&f, userText] { QVERIFY(writeFile(f.local(QStringLiteral("a.txt")), userText)); };
        f.server.injectFault(arrival);

        QCOMPARE(f.download(item), SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));
        QCOMPARE(readFile(f.local(QStringLiteral("a.txt"))), userText);
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &record));
        QVERIFY(!record.isValid());
        const QStringList kept = f.temporaryFiles();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(f.journal->getDownloadInfo(QStringLiteral("a.txt"))._tmpfile, kept.first());
        QCOMPARE(readFile(f.local(kept.first())), QByteArray("server version"));

        f.server.clearRequestLog();
        auto next = f.updatedItem(QStringLiteral("a.txt"), LOWSYNC_INSTRUCTION_CONFLICT);
        QCOMPARE(f.download(next), SyncFileItem::Conflict);
        QVERIFY(f.gets(QStringLiteral("a.txt")).isEmpty());
        QCOMPARE(readFile(f.local(QStringLiteral("a.txt"))), QByteArray("server version"));
        QCOMPARE(f.temporaryFiles(), QStringList());
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("a.txt"))._valid);
        const QStringList copies
            = QDir(f.localDir).entryList({ QStringLiteral("a (conflicted copy*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(f.local(copies.first())), userText);
    }

    // A run stopped in the middle leaves only rows that name their files, and files in place with
    // their records; the next run brings in the rest, and nothing is lost or left behind.
    void testStoppedRunIsFinishedByTheNext_data()
    {
        QTest::addColumn<int>("folders");
        QTest::newRow("one folder") << 1;
        QTest::newRow("three folders") << 3;
    }

    void testStoppedRunIsFinishedByTheNext()
    {
        QFETCH(int, folders);
        Fixture f;
        const int perFolder = 60 / folders;
        QStringList names;
        for (int folder = 0; folder < folders; ++folder) {
            const QString prefix = folders > 1 ? QStringLiteral("d%1/").arg(folder) : QString();
            for (int i = 0; i < perFolder; ++i) {
                const QString name = prefix + QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
                f.server.putFile(User, name, "the content of " + name.toUtf8(), 1700000000 + i);
                names.append(name);
            }
        }
        PellionPropagator *first = f.propagator.get();
        Fault arrival;
        arrival.method = "GET";
        arrival.pathPattern = QStringLiteral("/f%1\\.txt$").arg(perFolder / 2);
        arrival.delayMs = 100;
        arrival.onArrival = [first] { QMetaObject::invokeMethod(first, [first] { first->abort(); }); };
        f.server.injectFault(arrival);

        QStringList rowsAtTheEnd;
        // New items for the files and the folders they are in.
        const auto propagate = [&](PellionPropagator *p, const QStringList &files) {
            SyncFileItemVector items;
            QSet<QString> folderItems;
            for (const QString &name : files) {
                const QString folder = name.section(QLatin1Char('/'), 0, -2);
                if (!folder.isEmpty() && !folderItems.contains(folder)) {
                    folderItems.insert(folder);
                    auto dir = f.remoteItem(folder);
                    dir->_type = ItemTypeDirectory;
                    items.append(dir);
                }
                items.append(f.remoteItem(name));
            }
            QSignalSpy finished(p, &PellionPropagator::finished);
            connect(p, &PellionPropagator::finished, p, [&] {
                rowsAtTheEnd
                    = Test::queryRows(f.journal->databaseFilePath(), "SELECT path, tmpfile FROM downloadinfo;");
            });
            p->start(std::move(items));
            return finished.wait(30000);
        };
        const auto verifyDownloaded = [&f](const QString &name) {
            QCOMPARE(readFile(f.local(name)), "the content of " + name.toUtf8());
            const auto info = f.server.fileInfo(User, name);
            QVERIFY(info);
            SyncJournalFileRecord record;
            QVERIFY(f.journal->getFileRecord(name, &record));
            QVERIFY2(record.isValid(), qPrintable(name));
            QCOMPARE(record._etag, info->etag);
            QCOMPARE(record._fileSize, info->size);
            QCOMPARE(record._modtime, info->mtime);
        };
        const auto temporaryFiles = [&f, folders] {
            QStringList found = f.temporaryFiles();
            for (int folder = 0; folders > 1 && folder < folders; ++folder)
                found += f.temporaryFiles(QStringLiteral("d%1").arg(folder));
            return found;
        };

        QVERIFY(propagate(first, names));
        QStringList missing;
        for (const QString &name : names) {
            if (QFileInfo::exists(f.local(name)))
                verifyDownloaded(name);
            else
                missing.append(name);
        }
        QVERIFY(!missing.isEmpty());
        for (const QString &row : rowsAtTheEnd)
            QVERIFY2(QFileInfo::exists(f.local(row.section(QLatin1Char('|'), 1))), qPrintable(row));
        QCOMPARE(temporaryFiles().size(), rowsAtTheEnd.size());

        f.server.clearFaults();
        auto next = std::make_unique<PellionPropagator>(
            f.account, f.localDir, QStringLiteral("/"), f.journal.get(), f.bulkBlockList);
        QVERIFY(propagate(next.get(), missing));
        for (const QString &name : names)
            verifyDownloaded(name);
        QCOMPARE(rowsAtTheEnd, QStringList());
        QCOMPARE(temporaryFiles(), QStringList());
    }

    // A local name that differs only in case keeps its file: the download becomes a case-clash
    // copy, unless the name is gone (removed by the same run) by the time the data is in.
    void testCaseClashingLocalName_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<QString>("localName");
        QTest::addColumn<bool>("removedDuringDownload");
        QTest::addColumn<bool>("madeDuringDownload");
        QTest::newRow("clashing file stays") << QStringLiteral("Notes") << QStringLiteral("notes") << false << false;
        QTest::newRow("clashing file removed during the download")
            << QStringLiteral("Notes") << QStringLiteral("notes") << true << false;
        // The folder's names were read when the download started: one made since clashes all the same.
        QTest::newRow("clashing file made during the download")
            << QStringLiteral("Notes") << QStringLiteral("notes") << false << true;
        QTest::newRow("letters beyond ASCII")
            << QStringLiteral("\u00c4pfel") << QStringLiteral("\u00e4pfel") << false << false;
    }

    void testCaseClashingLocalName()
    {
        QFETCH(QString, serverName);
        QFETCH(QString, localName);
        QFETCH(bool, removedDuringDownload);
        QFETCH(bool, madeDuringDownload);
        const QString serverFile = serverName + QStringLiteral(".md");
        const QString localFile = localName + QStringLiteral(".md");
        Fixture f;
        // Other entries of the folder, one of them as long as the clashing name, clash with nothing.
        QVERIFY(writeFile(f.local(QStringLiteral("Other.md")), "other"));
        QVERIFY(writeFile(f.local(QStringLiteral("others.txt")), "others"));
        f.server.putFile(User, serverFile, "from the server");
        if (!madeDuringDownload)
            QVERIFY(writeFile(f.local(localFile), "local file"));
        // A record from when the server's file was here under its own name.
        QVERIFY(f.record(serverFile.toUtf8(), ItemTypeFile));
        f.server.injectFault(TestServer::Fault { "GET", serverFile, 0, {}, {}, 1, 300 });
        if (removedDuringDownload)
            QTimer::singleShot(50, [&f, localFile] { QFile::remove(f.local(localFile)); });
        if (madeDuringDownload)
            QTimer::singleShot(50, [&f, localFile] { QVERIFY(writeFile(f.local(localFile), "local file")); });

        const auto status = f.download(f.remoteItem(serverFile));
        const QStringList copies
            = QDir(f.localDir).entryList({ serverName + QStringLiteral(" (case clash from *).md") });
        if (removedDuringDownload) {
            QCOMPARE(status, SyncFileItem::Success);
            QCOMPARE(readFile(f.local(serverFile)), QByteArray("from the server"));
            QVERIFY(copies.isEmpty());
        } else {
            QCOMPARE(status, SyncFileItem::FileNameClash);
            QCOMPARE(readFile(f.local(localFile)), QByteArray("local file"));
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readFile(f.local(copies.first())), QByteArray("from the server"));
            QVERIFY(f.journal->caseConflictRecordByPath(copies.first()).isValid());
            // Else, with the clash gone, the missing file would read as removed here.
            SyncJournalFileRecord stale;
            QVERIFY(f.journal->getFileRecord(serverFile, &stale));
            QVERIFY(!stale.isValid());
        }
        QVERIFY(f.temporaryFiles().isEmpty());
    }

    // Throttled downloads still arrive whole; how fast they go is measured by a benchmark.
    void testDownloadUnderBandwidthLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::newRow("absolute") << 2 * 1024 * 1024;
        QTest::newRow("relative") << -90;
    }

    void testDownloadUnderBandwidthLimit()
    {
        QFETCH(int, limit);
        Fixture f;
        f.propagator->_downloadLimit = limit;
        f.propagator->_bandwidthManager.switchingTimerExpired();
        QCOMPARE(f.propagator->_bandwidthManager.currentDownloadLimit(), qint64(limit));
        const QByteArray content = randomBytes(100 * 1024);
        f.server.putFile(User, QStringLiteral("a.bin"), content);
        f.server.putFile(User, QStringLiteral("b.bin"), content + "b");

        auto a = f.remoteItem(QStringLiteral("a.bin"));
        auto b = f.remoteItem(QStringLiteral("b.bin"));
        auto jobA = new PropagateDownloadFile(f.propagator.get(), a);
        auto jobB = new PropagateDownloadFile(f.propagator.get(), b);
        QSignalSpy doneA(jobA, &PropagatorJob::finished);
        QSignalSpy doneB(jobB, &PropagatorJob::finished);
        jobA->start();
        jobB->start();
        QTRY_VERIFY_WITH_TIMEOUT(doneA.size() == 1 && doneB.size() == 1, 60000);
        QCOMPARE(a->_status, SyncFileItem::Success);
        QCOMPARE(b->_status, SyncFileItem::Success);
        QCOMPARE(readFile(f.local(QStringLiteral("a.bin"))), content);
        QCOMPARE(readFile(f.local(QStringLiteral("b.bin"))), content + "b");
    }
};

TLN_TEST_MAIN(TestPropagateDownload)
#include "tst_propagatedownload.moc"
