#include "abstractnetworkjob.h"
#include "batchdownloadjob.h"
#include "filesystem.h"
#include "propagationfixture.h"
#include "syncjournalfilerecord.h"

#include "../journal/journaltesthelpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace TLN::TestServer;
using namespace LowSyncEnums;

namespace {

using Test::readFile;
using Test::writeFile;

const QString User = Test::PropagationUser;

/// A propagation of new files from the server, with what it reported of each item.
struct Fixture : Test::PropagationFixture
{
    /// How each item ended, by path; "together" counts those reported as part of a run.
    QHash<QString, SyncFileItem::Status> statuses;
    QHash<QString, QString> errors;
    QHash<QString, int> reports;
    int together = 0;

    Fixture()
    {
        connectReports(propagator.get());
    }

    void connectReports(PellionPropagator *p)
    {
        QObject::connect(p, &PellionPropagator::itemCompleted, p, [this](const SyncFileItemPtr &item) { note(*item); });
        QObject::connect(p, &PellionPropagator::itemsCompletedTogether, p, [this](const SyncFileItemVector &items) {
            together += int(items.size());
            for (const SyncFileItemPtr &item : items)
                note(*item);
        });
    }

    void note(const SyncFileItem &item)
    {
        statuses.insert(item._file, item._status);
        errors.insert(item._file, item._errorString);
        ++reports[item._file];
    }

    static QByteArray contentOf(const QString &name) { return "the content of " + name.toUtf8(); }

    /// Puts `count` small files on the server ("f00.txt", ..., in `folder` when one is named)
    /// and returns their names.
    QStringList putFiles(int count, const QString &folder = QString())
    {
        QStringList names;
        const QString prefix = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
        for (int i = 0; i < count; ++i) {
            const QString name = prefix + QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            server.putFile(User, name, contentOf(name), 1700000000 + i);
            names.append(name);
        }
        return names;
    }

    /// The item discovery makes for a file that is new on the server, with the checksum its
    /// listing names.
    SyncFileItemPtr remoteItem(const QString &path) const
    {
        auto item = PropagationFixture::remoteItem(path);
        if (const auto info = server.fileInfo(User, path))
            item->_checksumHeader = info->checksums.split(' ').first();
        return item;
    }

    /// The item discovery makes for a folder that is new on the server.
    static SyncFileItemPtr remoteFolder(const QString &path)
    {
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_type = ItemTypeDirectory;
        item->_direction = SyncFileItem::Down;
        item->_instruction = LOWSYNC_INSTRUCTION_NEW;
        return item;
    }

    /// Propagates new items for `names` with `p`, and for the folders they are in; false when
    /// it does not finish.
    bool propagate(PellionPropagator *p, const QStringList &names)
    {
        SyncFileItemVector items;
        QSet<QString> folders;
        for (const QString &name : names) {
            const QString folder = name.section(QLatin1Char('/'), 0, -2);
            if (!folder.isEmpty() && !folders.contains(folder)) {
                folders.insert(folder);
                items.append(remoteFolder(folder));
            }
            items.append(remoteItem(name));
        }
        QSignalSpy finished(p, &PellionPropagator::finished);
        // What a reader on its own connection sees as the run ends.
        const auto connection = QObject::connect(p, &PellionPropagator::finished, p, [this] {
            rowsAtTheEnd = Test::queryRows(journal->databaseFilePath(), "SELECT path, tmpfile FROM downloadinfo;");
        });
        p->start(std::move(items));
        const bool ended = finished.wait(30000);
        QObject::disconnect(connection);
        return ended;
    }
    bool propagate(const QStringList &names) { return propagate(propagator.get(), names); }

    /// The temporary files of downloads anywhere in the sync folder.
    QStringList temporaryFiles() const
    {
        QStringList found;
        QDirIterator it(localDir, { QStringLiteral(".*.~*") }, QDir::Files | QDir::Hidden | QDir::System,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next().mid(localDir.size()));
        return found;
    }
    /// The rows of downloads in the journal on disk when the last propagation ended.
    QStringList rowsAtTheEnd;
    int gets(const QString &name) const { return int(requests("GET", QLatin1Char('/') + name).size()); }

    /// The file is in place with its content and a record of the server's version.
    void verifyDownloaded(const QString &name) const
    {
        QCOMPARE(readFile(local(name)), contentOf(name));
        const auto info = server.fileInfo(User, name);
        QVERIFY(info);
        QCOMPARE(FileSystem::getModTime(local(name)), info->mtime);
        SyncJournalFileRecord record;
        QVERIFY(journal->getFileRecord(name, &record));
        QVERIFY2(record.isValid(), qPrintable(name));
        QCOMPARE(record._etag, info->etag);
        QCOMPARE(record._fileSize, info->size);
        QCOMPARE(record._modtime, info->mtime);
        QVERIFY2(record._checksumHeader.startsWith("SHA1:"), record._checksumHeader.constData());
    }
};

} // namespace

class TestBatchDownload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The journal shares its file, so that a connection of the test's own reads what it
        // committed, and only that.
        qputenv("PELLION_SQLITE_LOCKING_MODE", "NORMAL");
    }

    // New small files come in runs, one GET each and never more at once than the propagator's
    // limit; a large one among them keeps its own download.
    void testRunsOfNewFiles()
    {
        Fixture f;
        QStringList names = f.putFiles(150);
        const QByteArray large(PellionPropagator::smallFileSize() + 1, 'L');
        f.server.putFile(User, QStringLiteral("large.bin"), large);
        names.insert(60, QStringLiteral("large.bin"));
        f.server.setDelay(5);
        f.server.resetMaxConcurrentRequests();

        QVERIFY(f.propagate(names));
        for (const QString &name : std::as_const(names)) {
            QCOMPARE(f.statuses.value(name), SyncFileItem::Success);
            QCOMPARE(f.reports.value(name), 1);
            if (name != QLatin1String("large.bin")) {
                f.verifyDownloaded(name);
                QCOMPARE(f.gets(name), 1);
            }
        }
        QCOMPARE(readFile(f.local(QStringLiteral("large.bin"))), large);
        QCOMPARE(f.together, 150);
        QVERIFY(f.server.maxConcurrentRequests() <= f.propagator->hardMaximumActiveJob());
        QCOMPARE(f.rowsAtTheEnd, QStringList());
        QCOMPARE(f.temporaryFiles(), QStringList());
    }

    // Runs that follow one another overlap: the next gets ready while the requests of the one
    // before are under way, creating its files side by side with it, and takes its request
    // slots over; together they never send more at once than the limit, whatever it is, in one
    // folder or in several.
    void testRunsHandSlotsOver_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("folders");
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("two") << 2 << 1;
        QTest::newRow("six") << 6 << 1;
        QTest::newRow("one, five folders") << 1 << 5;
        QTest::newRow("six, five folders") << 6 << 5;
    }

    void testRunsHandSlotsOver()
    {
        QFETCH(int, limit);
        QFETCH(int, folders);
        Fixture f;
        SyncOptions options = f.propagator->syncOptions();
        options._parallelNetworkJobs = limit;
        f.propagator->setSyncOptions(options);
        QStringList names;
        for (int folder = 0; folder < folders; ++folder)
            names += f.putFiles(250 / folders, folders > 1 ? QStringLiteral("d%1").arg(folder) : QString());
        f.server.setDelay(2);
        f.server.resetMaxConcurrentRequests();

        QVERIFY(f.propagate(names));
        for (const QString &name : names) {
            QCOMPARE(f.statuses.value(name), SyncFileItem::Success);
            QCOMPARE(f.reports.value(name), 1);
            QCOMPARE(f.gets(name), 1);
            f.verifyDownloaded(name);
        }
        QCOMPARE(f.together, 250);
        const int most = f.server.maxConcurrentRequests();
        QVERIFY2(most <= limit, qPrintable(QString::number(most)));
        QCOMPARE(f.rowsAtTheEnd, QStringList());
        QCOMPARE(f.temporaryFiles(), QStringList());
    }

    // Each request of a run carries what the account's requests carry: the session cookies the
    // jar holds for the server, the credentials, and an ID of its own that the file's item
    // reports.
    void testRunRequestsCarryTheAccountsHeaders()
    {
        Fixture f;
        const QStringList names = f.putFiles(30);
        QNetworkCookieJar *jar = f.account->networkAccessManager()->cookieJar();
        QVERIFY(jar->setCookiesFromUrl(
            { QNetworkCookie("session", "s1"), QNetworkCookie("lb", "node2") }, f.account->davUrl()));
        QHash<QString, QByteArray> reportedIds;
        QObject::connect(f.propagator.get(), &PellionPropagator::itemsCompletedTogether, f.propagator.get(),
            [&reportedIds](const SyncFileItemVector &items) {
                for (const SyncFileItemPtr &item : items)
                    reportedIds.insert(item->_file, item->_requestId);
            });

        QVERIFY(f.propagate(names));
        QCOMPARE(f.together, 30);
        QSet<QByteArray> ids;
        for (const QString &name : names) {
            const auto gets = f.requests("GET", QLatin1Char('/') + name);
            QCOMPARE(gets.size(), 1);
            const auto &request = gets.first();
            QCOMPARE(request.header("Cookie"), QByteArray("session=s1; lb=node2"));
            QVERIFY(!request.header("Authorization").isEmpty());
            const QByteArray id = request.header("X-Request-ID");
            QVERIFY2(!id.isEmpty() && !ids.contains(id), id.constData());
            ids.insert(id);
            QCOMPARE(reportedIds.value(name), id);
        }
    }

    // A file the run cannot take as it is goes to a download of its own, which ends it as it
    // always did; the others of the run are not held up by it.
    void testFileTheRunDoesNotTake_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedMessage");
        QTest::newRow("gone from the server") << "404" << int(SyncFileItem::SoftError) << "File was deleted from server";
        QTest::newRow("server error") << "507" << int(SyncFileItem::NormalError) << "";
        QTest::newRow("checksum mismatch") << "checksum" << int(SyncFileItem::SoftError)
                                           << "The downloaded file does not match the checksum";
        QTest::newRow("no ETag") << "noetag" << int(SyncFileItem::NormalError)
                                 << "No E-Tag received from server, check Proxy/Gateway";
        QTest::newRow("connection cut once") << "cut" << int(SyncFileItem::Success) << "";
        QTest::newRow("no answer within the time-out once") << "stall" << int(SyncFileItem::Success) << "";
        QTest::newRow("body larger than listed")
            << "larger" << int(SyncFileItem::NormalError) << "larger than the server said";
        QTest::newRow("body not the listed one, no checksum in the answer")
            << "other" << int(SyncFileItem::SoftError) << "does not match the checksum";
        QTest::newRow("unasked coding") << "coded" << int(SyncFileItem::NormalError) << "which was not asked for";
        QTest::newRow("local file made meanwhile")
            << "local" << int(SyncFileItem::SoftError) << "File has changed since discovery";
    }

    void testFileTheRunDoesNotTake()
    {
        QFETCH(QString, fault);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedMessage);
        Fixture f;
        const int timeoutBefore = AbstractNetworkJob::httpTimeout;
        const QStringList names = f.putFiles(20);
        const QString bad = QStringLiteral("f07.txt");
        const QString pattern = QStringLiteral("/f07\\.txt$");
        const QByteArray userText = "the user's own text";
        if (fault == QLatin1String("checksum")) {
            QVERIFY(f.server.setChecksums(User, bad, "SHA1:0000000000000000000000000000000000000000"));
        } else if (fault == QLatin1String("noetag")) {
            Fault canned;
            canned.method = "GET";
            canned.pathPattern = pattern;
            canned.status = 200;
            canned.body = Fixture::contentOf(bad);
            canned.count = -1;
            f.server.injectFault(canned);
        } else if (fault == QLatin1String("larger") || fault == QLatin1String("other")
            || fault == QLatin1String("coded")) {
            // Answers of a server that lists one file and sends another, naming no checksum.
            const QByteArray content = Fixture::contentOf(bad);
            Fault canned;
            canned.method = "GET";
            canned.pathPattern = pattern;
            canned.status = 200;
            canned.headers = { { "ETag", '"' + f.server.fileInfo(User, bad)->etag + '"' } };
            if (fault == QLatin1String("larger"))
                canned.body = content + QByteArray(4096, 'x');
            else if (fault == QLatin1String("other"))
                canned.body = QByteArray(content.size(), 'x');
            else
                canned.body = content;
            if (fault == QLatin1String("coded"))
                canned.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
            canned.count = -1;
            f.server.injectFault(canned);
            // The listing names the checksum of what the server holds.
            QVERIFY(f.server.setChecksums(
                User, bad, "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()));
        } else if (fault == QLatin1String("cut")) {
            f.server.cutConnectionAfter("GET", pattern, 5);
        } else if (fault == QLatin1String("stall")) {
            // A connection that went away without a word: the run must not wait for it for ever.
            AbstractNetworkJob::httpTimeout = 1;
            Fault silence;
            silence.method = "GET";
            silence.pathPattern = pattern;
            silence.delayMs = 4000;
            f.server.injectFault(silence);
        } else if (fault == QLatin1String("local")) {
            Fault arrival;
            arrival.method = "GET";
            arrival.pathPattern = pattern;
            arrival.onArrival = [&f, bad, userText] { QVERIFY(writeFile(f.local(bad), userText)); };
            f.server.injectFault(arrival);
        } else {
            f.server.injectFault("GET", pattern, fault.toInt(), {}, -1);
        }

        const bool propagated = f.propagate(names);
        AbstractNetworkJob::httpTimeout = timeoutBefore;
        QVERIFY(propagated);
        QCOMPARE(int(f.statuses.value(bad)), expectedStatus);
        QVERIFY2(f.errors.value(bad).contains(expectedMessage), qPrintable(f.errors.value(bad)));
        QCOMPARE(f.reports.value(bad), 1);
        if (fault == QLatin1String("local"))
            QCOMPARE(readFile(f.local(bad)), userText);
        else if (expectedStatus == SyncFileItem::Success)
            f.verifyDownloaded(bad);
        else
            QVERIFY(!QFileInfo::exists(f.local(bad)));
        for (const QString &name : names) {
            if (name == bad)
                continue;
            QCOMPARE(f.statuses.value(name), SyncFileItem::Success);
            f.verifyDownloaded(name);
            QCOMPARE(f.gets(name), 1);
        }
        QVERIFY(f.together >= 19);
        // The single download of the file drops its row as it always did, committed with the
        // journal's next commit.
        for (const QString &name : names)
            QVERIFY2(!f.journal->getDownloadInfo(name)._valid, qPrintable(name));
        QCOMPARE(f.temporaryFiles(), QStringList());
    }

    // A run stopped in the middle leaves only rows that name their files, or files in place with
    // their records; the next run brings in the rest, and nothing is lost or left behind. With
    // several folders, the stop finds runs side by side, some of them still creating their files.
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
        for (int folder = 0; folder < folders; ++folder)
            names += f.putFiles(perFolder, folders > 1 ? QStringLiteral("d%1").arg(folder) : QString());
        PellionPropagator *first = f.propagator.get();
        Fault arrival;
        arrival.method = "GET";
        arrival.pathPattern = QStringLiteral("/f%1\\.txt$").arg(perFolder / 2);
        arrival.delayMs = 100;
        arrival.onArrival = [first] { QMetaObject::invokeMethod(first, [first] { first->abort(); }); };
        f.server.injectFault(arrival);

        QVERIFY(f.propagate(names));
        QStringList missing;
        for (const QString &name : names) {
            if (f.statuses.value(name) == SyncFileItem::Success)
                f.verifyDownloaded(name);
            if (!QFileInfo::exists(f.local(name)))
                missing.append(name);
        }
        QVERIFY(!missing.isEmpty());
        for (const QString &row : f.rowsAtTheEnd)
            QVERIFY2(QFileInfo::exists(f.local(row.section(QLatin1Char('|'), 1))), qPrintable(row));
        QCOMPARE(f.temporaryFiles().size(), f.rowsAtTheEnd.size());

        auto next = std::make_unique<PellionPropagator>(
            f.account, f.localDir, QStringLiteral("/"), f.journal.get(), f.bulkBlockList);
        f.connectReports(next.get());
        QVERIFY(f.propagate(next.get(), missing));
        for (const QString &name : names)
            f.verifyDownloaded(name);
        QCOMPARE(f.rowsAtTheEnd, QStringList());
        QCOMPARE(f.temporaryFiles(), QStringList());
    }
};

TLN_TEST_MAIN(TestBatchDownload)
#include "tst_batchdownload.moc"
