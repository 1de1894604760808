/*
 * Tests how discovery lists folders: remote ones by PROPFIND against a test server, local ones on
 * a pool thread, along with the helpers that turn properties into entries and adjust renamed
 * paths. listRemote and listLocal start a job, run the event loop until it ends and collect its
 * signals in a plain struct, so that the tests can compare values. Replies the server would not
 * give by itself are injected as faults matched on the end of the folder's path. One server is
 * shared by the whole class, so the tests that name a remote folder each use a different one.
 */
#include "account.h"
#include "corvathtestserver.h"
#include "discoveryrun.h"
#include "filesystembase.h"
#include "testenvironment.h"

#include "../network/networktestutil.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

using namespace TLN;
using TLN::Test::davResponse;
using TLN::Test::multistatus;
using TLN::TestServer::CorvathTestServer;

namespace {

// The canned replies below spell this name out in their paths, as in
// /remote.php/dav/files/alice/Big, so it cannot be changed here alone.
const QString user = QStringLiteral("alice");

// What one remote job reported. ok is false both for a job that failed and for one that never
// reported, so finished is needed to tell them apart. The counters and lists show whether a signal
// came more than once.
struct RemoteListing
{
    bool finished = false;
    bool ok = false;
    QList<RemoteInfo> entries;
    HttpError error;
    QByteArray etag;
    int etagCount = 0;
    QList<RemotePermissions> dirPermissions;
    QByteArray dataFingerprint;
    QList<SyncFileItemPtr> invalidItems;

    // Gives the first entry of that name, or null. The pointer leads into entries, so it is valid
    // only while the listing lives and its list is unchanged; callers check it before use.
    const RemoteInfo *entry(const QString &name) const
    {
        for (const auto &e : entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }
};

// Runs one job to its end and returns what it signalled. The job is created without an owner and
// is not deleted here, because it is expected to delete itself after reporting. The slots write to
// the local struct by reference and are called while the wait below runs the event loop.
RemoteListing listRemote(const AccountPtr &account, const QString &path, bool isRoot = false)
{
    RemoteListing listing;
    auto *job = new DiscoverySingleDirectoryJob(account, path, QStringLiteral("/"), {});
    job->setIsRootPath(isRoot);
    QObject::connect(job, &DiscoverySingleDirectoryJob::etag, [&](const QByteArray &etag, const QDateTime &) {
        listing.etag = etag;
        ++listing.etagCount;
    });
    QObject::connect(job, &DiscoverySingleDirectoryJob::firstDirectoryPermissions,
        [&](RemotePermissions p) { listing.dirPermissions.append(p); });
    QObject::connect(job, &DiscoverySingleDirectoryJob::itemDiscovered,
        [&](const SyncFileItemPtr &item) { listing.invalidItems.append(item); });
    // The fingerprint is fetched from the job itself, which has to happen inside this slot: once
    // the wait is over the job is normally gone.
    QObject::connect(job, &DiscoverySingleDirectoryJob::finished, [&, job](const auto &result) {
        listing.finished = true;
        listing.ok = bool(result);
        if (result)
            listing.entries = *result;
        else
            listing.error = result.error();
        listing.dataFingerprint = job->dataFingerprint();
    });
    // Waiting for the result alone would miss a job that reports but never goes away, so the guard
    // must turn null as well. A timeout gives only a warning, and the caller's own checks then
    // decide whether the test fails.
    QPointer<DiscoverySingleDirectoryJob> guard(job);
    job->start();
    if (!QTest::qWaitFor([&] { return listing.finished && !guard; }, 10000))
        qWarning("the remote listing did not finish");
    return listing;
}

const QByteArray xmlType = "application/xml; charset=utf-8";

// done is set by any one of the three end signals. An empty folder and a failed listing therefore
// look alike in done and entries, and only the two error texts tell them apart.
struct LocalListing
{
    bool done = false;
    QList<LocalInfo> entries;
    QString fatalError;
    QString nonFatalError;
    QList<SyncFileItemPtr> items;
    bool childIgnored = false;
    bool onWorkerThread = false;

    const LocalInfo *entry(const QString &name) const
    {
        for (const auto &e : entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }
};

LocalListing listLocal(const QString &path)
{
    LocalListing listing;
    // Declared after listing and so destroyed before it, which cuts the connections before the
    // struct they write to goes away.
    QObject context; // results are delivered on this thread, as to a reconcile job
    auto *job = new DiscoverySingleLocalDirectoryJob(AccountPtr(), path, nullptr);
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finished, &context, [&](const QList<LocalInfo> &result) {
        listing.entries = result;
        listing.done = true;
    });
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finishedFatalError, &context, [&](const QString &error) {
        listing.fatalError = error;
        listing.done = true;
    });
    QObject::connect(
        job, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, &context, [&](const QString &error) {
            listing.nonFatalError = error;
            listing.done = true;
        });
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::itemDiscovered, &context,
        [&](const SyncFileItemPtr &item) { listing.items.append(item); });
    QObject::connect(
        job, &DiscoverySingleLocalDirectoryJob::childIgnored, &context, [&](bool b) { listing.childIgnored = b; });
    // The listing runs on a pool thread (seen by a direct connection); the pool deletes the
    // runnable, and the signals arrive queued on this thread.
    QObject::connect(
        job, &DiscoverySingleLocalDirectoryJob::finished, job,
        [&listing](const QList<LocalInfo> &) { listing.onWorkerThread = QThread::currentThread() != qApp->thread(); },
        Qt::DirectConnection);

    QThreadPool::globalInstance()->start(job);
    if (!QTest::qWaitFor([&] { return listing.done; }, 10000))
        qWarning("the local listing did not finish");
    // The direct slot writes onWorkerThread from the pool thread, so the run has to be over before
    // the struct is handed back. Once the pool is idle, everything the job emits is also in this
    // thread's queue, and the next line can deliver what came after the end signal, such as a late
    // childIgnored.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents(); // signals queued after the end signal
    return listing;
}

} // namespace

class TestDiscoveryListings : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;

    // The version and the locking capability are what propertyList varies to change the set of
    // requested properties. Without locking the "files" capability is still there, just empty.
    AccountPtr makeAccount(const QString &version, bool locking)
    {
        auto account = Test::makeAccount(_base, user, QStringLiteral("secret"));
        account->setServerVersion(version);
        QVariantMap files;
        if (locking)
            files.insert(QStringLiteral("locking"), QStringLiteral("1.0"));
        account->setCapabilities({ { QStringLiteral("files"), files } });
        return account;
    }

private Q_SLOTS:
    // The order matters: accounts are built from _base, which is known only after the server has
    // started. If the check fails, QtTest runs none of the test functions, so they can rely on
    // _account being set.
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(user, QStringLiteral("secret"));
        _account = makeAccount(QStringLiteral("29.0.0"), true);
    }

    // QtTest calls this before each test function and also before each data row, so a fault
    // injected for one row of failedListing does not reach the next.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void remoteListingFillsEntries()
    {
        // Docs ends up with three direct children: Sub, a.txt and locked.txt. inner.txt lies one
        // level deeper, so it must not be listed, but its 5 bytes show up as the folder size of
        // Sub.
        QVERIFY(_server.mkdir(user, QStringLiteral("Docs/Sub")));
        QVERIFY(_server.putFile(user, QStringLiteral("Docs/Sub/inner.txt"), "12345", 1700000000));
        QVERIFY(_server.putFile(user, QStringLiteral("Docs/a.txt"), "hello", 1700000000));
        QVERIFY(_server.putFile(user, QStringLiteral("Docs/locked.txt"), "x", 1700000000));
        // Two checksums are stored for one file, and the entry is expected to carry just the SHA1
        // one, although MD5 comes first.
        QVERIFY(_server.setChecksums(user, QStringLiteral("Docs/a.txt"),
            "MD5:5d41402abc4b2a76b9719d911017c592 SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"));
        QVERIFY(_server.setPermissions(user, QStringLiteral("Docs/a.txt"), QStringLiteral("GWDNV")));
        QVERIFY(_server.setShared(user, QStringLiteral("Docs/a.txt"), true));
        TestServer::LockInfo lock;
        lock.locked = true;
        lock.owner = QStringLiteral("bob");
        lock.ownerDisplayName = QStringLiteral("Bob");
        lock.ownerType = TestServer::LockInfo::AppLock;
        lock.editor = QStringLiteral("office");
        lock.time = QDateTime::currentSecsSinceEpoch(); // an expired lock is not reported
        lock.timeout = 1800;
        lock.token = QStringLiteral("tok");
        QVERIFY(_server.setLock(user, QStringLiteral("Docs/locked.txt"), lock));

        const auto listing = listRemote(_account, QStringLiteral("Docs"));
        QVERIFY(listing.ok);
        QCOMPARE(listing.entries.size(), 3);

        const auto a = listing.entry(QStringLiteral("a.txt"));
        QVERIFY(a);
        const auto info = _server.fileInfo(user, QStringLiteral("Docs/a.txt"));
        QVERIFY(info);
        QVERIFY(!a->isDirectory);
        QCOMPARE(a->size, qint64(5));
        QCOMPARE(a->modtime, qint64(1700000000));
        QCOMPARE(a->etag, info->etag);
        // The entry's fileId is the server's ocId. The numeric pl:fileid is a separate property,
        // so the two must not be mixed up when the request or the parser changes.
        QCOMPARE(a->fileId, info->ocId.toUtf8());
        QCOMPARE(a->checksumHeader, QByteArray("SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"));
        // Both sharing flags are expected after setShared. Share types alone are not enough: the
        // row "share without permissions" in propertyMap, which has no permissions, expects
        // isShared to stay 0.
        QVERIFY(a->isShared);
        QVERIFY(a->remotePerm.hasPermission(RemotePermissions::IsShared));
        QVERIFY(a->remotePerm.hasPermission(RemotePermissions::CanRename));
        QVERIFY(!a->remotePerm.hasPermission(RemotePermissions::CanAddFile));
        QCOMPARE(a->locked, SyncFileItem::LockStatus::UnlockedItem);

        const auto sub = listing.entry(QStringLiteral("Sub"));
        QVERIFY(sub);
        QVERIFY(sub->isDirectory);
        // A folder has no length of its own: size is 0, and the total of its contents goes to
        // sizeOfFolder.
        QCOMPARE(sub->size, qint64(0));
        QCOMPARE(sub->sizeOfFolder, qint64(5));

        const auto locked = listing.entry(QStringLiteral("locked.txt"));
        QVERIFY(locked);
        QCOMPARE(locked->locked, SyncFileItem::LockStatus::LockedItem);
        QCOMPARE(locked->lockOwnerId, QStringLiteral("bob"));
        QCOMPARE(locked->lockOwnerDisplayName, QStringLiteral("Bob"));
        QCOMPARE(locked->lockOwnerType, SyncFileItem::LockOwnerType::AppLock);
        QCOMPARE(locked->lockEditorApp, QStringLiteral("office"));
        QCOMPARE(locked->lockTime, lock.time);
        QCOMPARE(locked->lockTimeout, qint64(1800));
        QCOMPARE(locked->lockToken, QStringLiteral("tok"));

        // The directory itself: its ETag once, its permissions once, no fingerprint below the root.
        QCOMPARE(listing.etagCount, 1);
        QCOMPARE(listing.etag, _server.fileInfo(user, QStringLiteral("Docs"))->etag);
        QCOMPARE(listing.dirPermissions.size(), 1);
        QVERIFY(listing.dataFingerprint.isEmpty());

        // One depth-1 PROPFIND of the folder.
        const auto log = _server.requestLog();
        // One request in total also means that the set-up calls on _server above do not pass
        // through the request log, and that init emptied it before the test.
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first().method, QByteArray("PROPFIND"));
        QCOMPARE(log.first().header("Depth"), QByteArray("1"));
        QVERIFY(log.first().path.endsWith(QLatin1String("/alice/Docs")));
    }

    void rootListingReportsFingerprint()
    {
        // The root flag has to be passed along with the empty path. An empty path alone does not
        // ask for the fingerprint, as the rows of propertyList with root set to false show.
        const auto listing = listRemote(_account, QString(), true);
        QVERIFY(listing.ok);
        // The server's fingerprint is empty: stored so that it is told apart from none.
        QCOMPARE(listing.dataFingerprint, QByteArray("[empty]"));
        QVERIFY(_server.requestLog().first().body.contains("data-fingerprint"));
    }

    // The first two rows lie on either side of the server version from which share-types is asked
    // for: 9.1.0 goes without it, 10.0.0 has it. The last row adds the lock properties through the
    // capability.
    void propertyList_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("locking");
        QTest::addColumn<bool>("root");
        QTest::addColumn<bool>("shareTypes");
        QTest::newRow("9.1.0") << QStringLiteral("9.1.0") << false << false << false;
        QTest::newRow("10.0.0, root") << QStringLiteral("10.0.0") << false << true << true;
        QTest::newRow("locking") << QStringLiteral("29.0.0") << true << false << true;
    }
    void propertyList()
    {
        QFETCH(QString, version);
        QFETCH(bool, locking);
        QFETCH(bool, root);
        QFETCH(bool, shareTypes);

        // The job lives on the stack and is never started. Only its property list is read, so no
        // request is sent and nothing deletes it but the end of the scope.
        DiscoverySingleDirectoryJob job(makeAccount(version, locking), QString(), QStringLiteral("/"), {});
        job.setIsRootPath(root);
        const QList<QByteArray> props = job.propertyList();
        const QByteArray pl = "http://pellion.org/ns:";
        const QByteArray cv = "http://corvath.org/ns:";
        // The comparison covers order as well as content: 13 fixed properties, then the optional
        // groups in the order root, share types, locking, and is-mount-root at the end. "10.0.0,
        // root" thus gives 13 + 1 + 1 + 1 = 16 names, and "locking" gives 13 + 1 + 8 + 1 = 23.
        QList<QByteArray> expected { "resourcetype", "getlastmodified", "getcontentlength", "getetag", pl + "size",
            pl + "id", pl + "fileid", pl + "downloadURL", pl + "dDC", pl + "permissions", pl + "checksums",
            cv + "is-encrypted", cv + "metadata-files-live-photo" };
        if (root)
            expected << pl + "data-fingerprint";
        if (shareTypes)
            expected << pl + "share-types";
        if (locking) {
            for (const char *name : { "lock", "lock-owner-displayname", "lock-owner", "lock-owner-type",
                     "lock-owner-editor", "lock-time", "lock-timeout", "lock-token" })
                expected << cv + name;
        }
        expected << cv + "is-mount-root";
        QCOMPARE(props, expected);
    }

    // Each row feeds a single property to the parser and checks a single field. Both are given as
    // text, so that numbers, enums and strings fit the same columns.
    void propertyMap_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::newRow("GMT date") << "getlastmodified"
                                  << "Tue, 14 Nov 2023 22:13:20 GMT"
                                  << "modtime"
                                  << "1700000000";
        // The offset has to be applied: 23:13:20 at +0100 is 22:13:20 GMT, the same second as in
        // the row before.
        QTest::newRow("offset date") << "getlastmodified"
                                     << "Tue, 14 Nov 2023 23:13:20 +0100"
                                     << "modtime"
                                     << "1700000000";
        // A date that cannot be read gives 0 and does not fail the call.
        QTest::newRow("bad date") << "getlastmodified"
                                  << "yesterday"
                                  << "modtime"
                                  << "0";
        // 5000000000 is larger than 4294967295, the highest 32-bit value, so the length has to be
        // kept in 64 bits.
        QTest::newRow("size") << "getcontentlength"
                              << "5000000000"
                              << "size"
                              << "5000000000";
        QTest::newRow("size not a number") << "getcontentlength"
                                           << "abc"
                                           << "size"
                                           << "0";
        // A length that is negative or not a number becomes 0. That differs from a length the
        // server does not send at all, which missingPropertiesKeepDefaults expects to stay -1.
        QTest::newRow("negative size") << "getcontentlength"
                                       << "-4"
                                       << "size"
                                       << "0";
        // Both the quotes and the "-gzip" ending, which a web server may append when it compresses
        // a reply, are removed. Otherwise the same content would seem to have two different ETags.
        QTest::newRow("gzip etag") << "getetag"
                                   << "\"abc-gzip\""
                                   << "etag"
                                   << "abc";
        QTest::newRow("unlocked") << "lock"
                                  << "0"
                                  << "locked"
                                  << "0";
        QTest::newRow("lock time not a number") << "lock-time"
                                                << "abc"
                                                << "lockTime"
                                                << "0";
        QTest::newRow("lock owner type") << "lock-owner-type"
                                         << "2"
                                         << "lockOwnerType"
                                         << "2";
        // The value is the inner markup of the property, not plain text, in the same form as
        // resourcetype in folderSizeBeyond32Bits.
        QTest::newRow("share without permissions") << "share-types"
                                                   << "<share-type>0</share-type>"
                                                   << "isShared"
                                                   << "0";
        QTest::newRow("live photo") << "metadata-files-live-photo"
                                    << "pic.mov"
                                    << "livePhotoFile"
                                    << "pic.mov";
    }
    void propertyMap()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, field);
        QFETCH(QString, expected);

        RemoteInfo info;
        propertyMapToRemoteInfo(
            { { key, value } }, RemotePermissions::MountedPermissionAlgorithm::IgnoreMountRootProperty, info);
        // Turns the fields under test into text under the names used in the "field" column. A name
        // missing from this table gives an empty string, and since no row expects an empty value,
        // such a row fails and cannot pass unnoticed.
        const QMap<QString, QString> fields {
            { QStringLiteral("modtime"), QString::number(info.modtime) },
            { QStringLiteral("size"), QString::number(info.size) },
            { QStringLiteral("etag"), QString::fromUtf8(info.etag) },
            { QStringLiteral("locked"), QString::number(int(info.locked)) },
            { QStringLiteral("lockTime"), QString::number(info.lockTime) },
            { QStringLiteral("lockOwnerType"), QString::number(int(info.lockOwnerType)) },
            { QStringLiteral("isShared"), QString::number(int(info.isShared)) },
            { QStringLiteral("livePhotoFile"), info.livePhotoFile },
        };
        QCOMPARE(fields.value(field), expected);
        // Share types must not bring permissions into being: a null remotePerm is how an entry
        // without permissions is recognised, as missingPropertiesKeepDefaults expects.
        if (key == QLatin1String("share-types"))
            QVERIFY(info.remotePerm.isNull());
    }

    // A folder's total and a file's length follow different rules: the same 5000000000 that
    // getcontentlength keeps in propertyMap is expected to leave sizeOfFolder at 0.
    void folderSizeBeyond32Bits()
    {
        RemoteInfo info;
        propertyMapToRemoteInfo({ { QStringLiteral("resourcetype"), QStringLiteral("<collection></collection>") },
                                    { QStringLiteral("size"), QStringLiteral("5000000000") } },
            RemotePermissions::MountedPermissionAlgorithm::IgnoreMountRootProperty, info);
        QVERIFY(info.isDirectory);
        QCOMPARE(info.sizeOfFolder, qint64(0));
    }

    void missingPropertiesKeepDefaults()
    {
        // Entries without size, ETag, id or permissions: the reconcile job refuses them later.
        const QByteArray body = multistatus(
            davResponse("/remote.php/dav/files/alice/Bare/", "<d:resourcetype><d:collection/></d:resourcetype>")
            + davResponse("/remote.php/dav/files/alice/Bare/f", "<d:resourcetype/>"));
        // Bare is never created on the server, so the injected reply is all there is. The pattern
        // ends in "$" so that it matches the listed folder itself and not a path below it.
        _server.injectFault(Test::cannedListing(QStringLiteral("/Bare$"), body));
        const auto listing = listRemote(_account, QStringLiteral("Bare"));
        QVERIFY(listing.ok);
        QCOMPARE(listing.entries.size(), 1);
        // The folder's own response is not an entry, which leaves only f. Its size of -1 means
        // "not told" and is distinct from 0, the size of an empty file. Missing permissions stay
        // null, and for the folder itself no permissions signal is sent at all.
        const RemoteInfo &f = listing.entries.first();
        QCOMPARE(f.name, QStringLiteral("f"));
        QCOMPARE(f.size, qint64(-1));
        QVERIFY(f.etag.isEmpty());
        QVERIFY(f.fileId.isEmpty());
        QVERIFY(f.remotePerm.isNull());
        QVERIFY(listing.dirPermissions.isEmpty());
    }

    // A reply that holds just the folder's own response is a success with an empty list, and its
    // ETag still counts. A reply with no response in it is a failure instead: see "no entries" in
    // failedListing_data.
    void onlyTheDirectoryItself()
    {
        QVERIFY(_server.mkdir(user, QStringLiteral("Empty")));
        const auto listing = listRemote(_account, QStringLiteral("Empty"));
        QVERIFY(listing.ok);
        QVERIFY(listing.entries.isEmpty());
        QCOMPARE(listing.etag, _server.fileInfo(user, QStringLiteral("Empty"))->etag);
    }

    void failedListing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedCode");
        QTest::addColumn<QString>("expectedMessage");
        // Several rows share this text, because a wrong content type, broken XML and a reply
        // without the listed folder are all reported alike.
        const QString notXml = QStringLiteral("Server error: PROPFIND reply is not XML formatted!");
        // An empty expected message means that the text is not compared; failedListing then only
        // demands that there is one.
        QTest::newRow("403") << 403 << QByteArray() << QByteArray() << 403 << QString();
        QTest::newRow("404") << 404 << QByteArray() << QByteArray() << 404 << QString();
        QTest::newRow("503") << 503 << QByteArray() << QByteArray() << 503 << QString();
        QTest::newRow("json") << 207 << QByteArray("application/json") << QByteArray("{}") << 207 << notXml;
        QTest::newRow("json 200") << 200 << QByteArray("application/json") << QByteArray("{}") << 200 << notXml;
        QTest::newRow("malformed xml") << 207 << xmlType << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:resp") << 207
                                       << notXml;
        // The reply is well formed and arrives with status 207, yet the expected code is 0: unlike
        // in the other rows, the HTTP status is not passed on.
        QTest::newRow("no entries") << 207 << xmlType << multistatus({}) << 0 << notXml;
        // Entries, one of them with an unusable name, then the reply breaks off: nothing of it
        // is reported, not even the unusable name.
        const QByteArray dir = "/remote.php/dav/files/alice/Fails";
        const QByteArray file = "<d:resourcetype/><d:getetag>\"e\"</d:getetag>";
        // Cutting off the last 20 bytes leaves the document unclosed after its responses have been
        // read. The error therefore appears only when usable entries and the bad name a%2Fb are
        // already known, and all of them have to be dropped.
        QTest::newRow("broken after entries")
            << 207 << xmlType
            << multistatus(davResponse(dir + "/", "<d:resourcetype><d:collection/></d:resourcetype>")
                   + davResponse(dir + "/a.txt", file) + davResponse(dir + "/a%2Fb", file))
                   .chopped(20)
            << 207 << notXml;
        const QByteArray own = davResponse(dir + "/", "<d:resourcetype><d:collection/></d:resourcetype>");
        // The path is well formed and belongs to the same user, but it is not below the listed
        // folder. The whole listing is refused, not just this entry.
        QTest::newRow("href outside the folder")
            << 207 << xmlType << multistatus(own + davResponse("/remote.php/dav/files/alice/Other/x", file)) << 207
            << QStringLiteral("Server error: the listing names \"/remote.php/dav/files/alice/Other/x\", which lies "
                              "outside the listed folder \"/remote.php/dav/files/alice/Fails\"");
        // Values and replies beyond their bounds are refused while they are read.
        QTest::newRow("property beyond its bound")
            << 207 << xmlType
            << multistatus(own
                   + davResponse(dir + "/big.txt",
                       "<d:resourcetype/><d:getetag>\"" + QByteArray(64 * 1024, 'e') + "\"</d:getetag>"))
            << 207 << QStringLiteral("Server error: the property \"getetag\" in the listing is larger than 64 KiB");
        // Together with the row before, this fixes the bound as inclusive. There the quotes bring
        // the value to 65538 bytes, which is refused; here there are none, so 65536 bytes pass and
        // the listing fails only later, on its repeated name.
        QTest::newRow("property at its bound passes the parser, name twice")
            << 207 << xmlType
            << multistatus(own
                + davResponse(dir + "/a.txt",
                    "<d:resourcetype/><d:getetag>" + QByteArray(64 * 1024, 'e') + "</d:getetag>")
                + davResponse(dir + "/a.txt", "<d:resourcetype/><d:getetag>\"other\"</d:getetag>"))
            << 207
            << QStringLiteral(
                   "The server lists \"a.txt\" more than once; the folder is not synced until that is resolved");
        // The long text is part of a path, not a property. At 1100 KiB it exceeds the 1024 KiB
        // allowed for a single value, and the message cannot name a property.
        QTest::newRow("name beyond a token's bound")
            << 207 << xmlType << multistatus(own + davResponse(dir + "/" + QByteArray(1100 * 1024, 'n'), file)) << 207
            << QStringLiteral("Server error: the listing holds a value larger than 1024 KiB");
        // 17 MiB of blanks between two responses go past the 16 MiB base, and two responses bring
        // far too little allowance to make up for it. largeListingWithinItsAllowance is the
        // counterpart that passes.
        QTest::newRow("listing beyond its size")
            << 207 << xmlType << multistatus(own + QByteArray(17 * 1024 * 1024, ' ') + davResponse(dir + "/a", file))
            << 207 << QStringLiteral("Server error: the listing of \"/Fails\" is larger than 16 MiB");
        // The two paths differ only in the trailing slash and so give one name. Because the types
        // differ, the message is not the one for a name listed more than once.
        QTest::newRow("file and folder of one name")
            << 207 << xmlType
            << multistatus(own + davResponse(dir + "/same", file)
                   + davResponse(dir + "/same/", "<d:resourcetype><d:collection/></d:resourcetype>"))
            << 207
            << QStringLiteral("The server lists \"same\" both as a file and as a folder; the folder is not synced "
                              "until one of them is renamed");
    }
    void failedListing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedCode);
        QFETCH(QString, expectedMessage);

        // The folder really exists and has a child. If the fault did not match, the server would
        // answer with a good listing and the checks below would fail.
        QVERIFY(_server.mkdir(user, QStringLiteral("Fails/x")));
        TestServer::Fault fault { "PROPFIND", QStringLiteral("/Fails$"), status, body };
        // Rows without a content type leave the fault's headers as they are; for 403, 404 and 503
        // the status alone decides.
        if (!contentType.isEmpty())
            fault.headers = { { "Content-Type", contentType } };
        _server.injectFault(fault);

        const auto listing = listRemote(_account, QStringLiteral("Fails"));
        // Checked ahead of ok, since a listing that timed out also has ok set to false and would
        // pass for a failure.
        QVERIFY(listing.finished);
        QVERIFY(!listing.ok);
        QCOMPARE(listing.error.code, expectedCode);
        QVERIFY(!listing.error.message.isEmpty());
        if (!expectedMessage.isEmpty())
            QCOMPARE(listing.error.message, expectedMessage);
        // A failed listing must leave nothing to act on: no ETag, no entries and no ignored items,
        // even where the reply broke off after good responses. A partial list would look as if the
        // rest had been deleted.
        QCOMPARE(listing.etagCount, 0);
        QVERIFY(listing.entries.isEmpty());
        QVERIFY(listing.invalidItems.isEmpty());
    }

    void largeListingWithinItsAllowance()
    {
        // Beyond the base size, every entry brings an allowance of its own: a folder of many
        // entries with long properties is a listing, not a flood.
        const QByteArray dir = "/remote.php/dav/files/alice/Wide";
        QByteArray responses = davResponse(dir + "/", "<d:resourcetype><d:collection/></d:resourcetype>");
        const int count = 1100;
        // 1100 values of 15 KiB make 16500 KiB, just above the base size of 16384 KiB, while each
        // value stays well below the 64 KiB allowed for one property. Only the total is put to the
        // test.
        const QByteArray longValue(15 * 1024, 'c');
        for (int i = 0; i < count; ++i) {
            responses += davResponse(dir + "/f" + QByteArray::number(i),
                "<d:resourcetype/><d:getetag>\"" + QByteArray::number(i) + "\"</d:getetag><pl:checksums>" + longValue
                    + "</pl:checksums>");
        }
        const QByteArray body = multistatus(responses);
        // Guards the premise: with a smaller count or value the listing would fit the base size,
        // and the test would pass without touching the allowance.
        QVERIFY(body.size() > 16 * 1024 * 1024);
        _server.injectFault(Test::cannedListing(QStringLiteral("/Wide$"), body));
        const auto listing = listRemote(_account, QStringLiteral("Wide"));
        QVERIFY2(listing.ok, qPrintable(listing.error.message));
        QCOMPARE(listing.entries.size(), count);
    }

    void workerListingMatchesParser()
    {
        // A big listing is read on a worker thread; what discovery gets must be what the plain
        // parser reads from the same reply, entry by entry and in order.
        const QByteArray dir = "/remote.php/dav/files/alice/Big";
        QByteArray responses = davResponse(dir + "/",
            "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"dir\"</d:getetag>"
            "<pl:permissions>RGDNVCK</pl:permissions><pl:fileid>7</pl:fileid>");
        // The remainders mix the cases: every tenth entry is a folder (30 of 300), every third has
        // other permissions and every seventh is shared. Neighbouring entries differ, so a value
        // that slips into the next entry shows up in the comparison.
        for (int i = 0; i < 300; ++i) {
            const QByteArray n = QByteArray::number(i);
            const bool folder = i % 10 == 0;
            QByteArray props = folder
                ? QByteArray("<d:resourcetype><d:collection/></d:resourcetype><pl:size>" + n + "</pl:size>")
                : QByteArray("<d:resourcetype/><d:getcontentlength>" + n + "</d:getcontentlength><pl:checksums>SHA1:"
                      + QByteArray(40, char('a' + i % 6)) + "</pl:checksums>");
            props += "<d:getlastmodified>Mon, 0" + QByteArray::number(1 + i % 9)
                + " Jan 2024 10:00:00 GMT</d:getlastmodified><d:getetag>\"e" + n + "\"</d:getetag><pl:id>" + n
                + "oc</pl:id><pl:permissions>" + (i % 3 ? "RGDNVW" : "GDNV") + "</pl:permissions>";
            if (i % 7 == 0)
                props += "<pl:share-types><pl:share-type>3</pl:share-type></pl:share-types>";
            // The space is percent-encoded, and folders end in a slash where files end in ".txt".
            // Index 0 is thus the folder "entry 0" and index 1 the file "entry 1.txt".
            QByteArray response = davResponse(dir + "/entry%20" + n + (folder ? "/" : ".txt"), props);
            // Properties the server does not have come in a 404 propstat, which must not count.
            response.replace("</d:response>",
                "<d:propstat><d:prop><pl:downloadURL/><d:getetag/></d:prop>"
                "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>");
            responses += response;
        }
        const QByteArray body = multistatus(responses);
        _server.injectFault(Test::cannedListing(QStringLiteral("/Big$"), body));
        const auto listing = listRemote(_account, QStringLiteral("Big"));
        QVERIFY(listing.ok);

        QList<RemoteInfo> expected;
        LsColXMLParser parser;
        bool first = true;
        QObject::connect(&parser, &LsColXMLParser::directoryListingIterated,
            [&](const QString &path, const QMap<QString, QString> &properties) {
                // The parser reports the listed folder itself first, while the job leaves it out
                // of its entries. exchange returns the old value and clears the flag, so exactly
                // one call is skipped.
                if (std::exchange(first, false))
                    return;
                RemoteInfo info;
                info.name = path.section(QLatin1Char('/'), -1);
                // These steps repeat what the job does around propertyMapToRemoteInfo: size starts
                // at -1 for "not told" and is set to 0 for folders. Without them the sizes of the
                // folders would not match.
                info.size = -1;
                propertyMapToRemoteInfo(
                    properties, RemotePermissions::MountedPermissionAlgorithm::IgnoreMountRootProperty, info);
                if (info.isDirectory)
                    info.size = 0;
                expected.append(info);
            });
        // The slot has no context object and runs directly inside parse, so expected is complete
        // when the call returns.
        QVERIFY(parser.parse(body, nullptr, QString::fromUtf8(dir)));
        // The fixed number is needed besides the comparison of the two lists: if both readers lost
        // the same entries, the lists would still be equal.
        QCOMPARE(listing.entries.size(), 300);
        QCOMPARE(listing.entries.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const RemoteInfo &got = listing.entries.at(i);
            const RemoteInfo &want = expected.at(i);
            QCOMPARE(got.name, want.name);
            QCOMPARE(got.isDirectory, want.isDirectory);
            QCOMPARE(got.size, want.size);
            QCOMPARE(got.sizeOfFolder, want.sizeOfFolder);
            QCOMPARE(got.modtime, want.modtime);
            QCOMPARE(got.etag, want.etag);
            QCOMPARE(got.fileId, want.fileId);
            QCOMPARE(got.checksumHeader, want.checksumHeader);
            QCOMPARE(got.remotePerm, want.remotePerm);
            QCOMPARE(got.isShared, want.isShared);
        }
        // Also checked against fixed values, so that a mistake shared by both readers, such as an
        // undecoded "%20", cannot hide.
        QCOMPARE(listing.entries.at(1).name, QStringLiteral("entry 1.txt"));
        QCOMPARE(listing.etag, QByteArray("dir"));
        QCOMPARE(listing.dirPermissions.size(), 1);
    }

    void abortedListing()
    {
        // An aborted listing still reports once, as a failure.
        QVERIFY(_server.mkdir(user, QStringLiteral("Slow")));
        // The reply is held back for 300 ms and the abort comes after about 50 ms, so it meets a
        // request that is still under way.
        _server.setDelay(300);
        auto *job = new DiscoverySingleDirectoryJob(_account, QStringLiteral("Slow"), QStringLiteral("/"), {});
        int finished = 0;
        bool failed = false;
        QObject::connect(job, &DiscoverySingleDirectoryJob::finished, [&](const auto &result) {
            ++finished;
            failed = !result;
        });
        QPointer<DiscoverySingleDirectoryJob> guard(job);
        job->start();
        QTest::qWait(50);
        job->abort();
        // Waits for the job to be gone, not for its first signal. A second finished signal sent
        // before the deletion would then be counted too.
        QVERIFY(QTest::qWaitFor([&] { return !guard; }, 10000));
        // init does not call setDelay, so the delay is taken back here, before the checks that can
        // leave the function early.
        _server.setDelay(0);
        QCOMPARE(finished, 1);
        QVERIFY(failed);
    }

    void unusableServerNames()
    {
        // Names that cannot become a path below the folder are reported and left out: a
        // percent-encoded "/" would otherwise address another file, a NUL would cut the name.
        const QByteArray dir = "/remote.php/dav/files/alice/Odd";
        const QByteArray file = "<d:resourcetype/><d:getetag>\"e\"</d:getetag>";
        // Besides the folder itself there are five responses: an encoded slash, an encoded
        // backslash, an encoded NUL, the folder a second time, which leaves an empty name, and
        // "fine..name". The last shows that two dots inside a name are allowed. Off Windows the
        // backslash is an ordinary character, so three are refused; on Windows it is four.
        const QByteArray body = multistatus(davResponse(dir + "/", "<d:resourcetype><d:collection/></d:resourcetype>")
            + davResponse(dir + "/a%2Fb", file) + davResponse(dir + "/back%5Cslash", file)
            + davResponse(dir + "/nul%00x", file) + davResponse(dir + "/", file)
            + davResponse(dir + "/fine..name", file));
        _server.injectFault(Test::cannedListing(QStringLiteral("/Odd$"), body));

        const auto listing = listRemote(_account, QStringLiteral("Odd"));
        QVERIFY(listing.ok);
        QStringList names;
        for (const auto &e : listing.entries)
            names.append(e.name);
#ifdef Q_OS_WIN
        // A backslash separates folders here.
        QCOMPARE(names, QStringList { QStringLiteral("fine..name") });
        QCOMPARE(listing.invalidItems.size(), 4);
#else
        QCOMPARE(names, QStringList({ QStringLiteral("back\\slash"), QStringLiteral("fine..name") }));
        QCOMPARE(listing.invalidItems.size(), 3);
#endif
        // The ignored items are shown to the user by path, so each has to lie below the listed
        // folder and carry an error text, and the NUL must not get into the path.
        for (const auto &item : listing.invalidItems) {
            QCOMPARE(item->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE));
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            QVERIFY(!item->_errorString.isEmpty());
            QVERIFY(item->_file.startsWith(QLatin1String("Odd/")));
            QVERIFY(!item->_file.contains(QChar(0)));
        }
    }

    void localListing()
    {
        const QString root = Test::TestEnvironment::makeTempDir();
        QVERIFY(Test::writeFile(root + QStringLiteral("/file.txt"), "abc"));
        QVERIFY(Test::writeFile(root + QStringLiteral("/.hidden"), "h"));
        QVERIFY(QDir(root).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::link(root + QStringLiteral("/file.txt"), root + QStringLiteral("/link")));
        // On Windows a leading dot does not hide a file, so the name alone would not be enough
        // there.
        FileSystem::setFileHidden(root + QStringLiteral("/.hidden"), true);

        // A trailing "/" is dropped before the directory is opened.
        const auto listing = listLocal(root + QLatin1Char('/'));
        QVERIFY(listing.fatalError.isEmpty());
        QVERIFY(listing.onWorkerThread);
        QCOMPARE(listing.entries.size(), 4);

        const auto file = listing.entry(QStringLiteral("file.txt"));
        QVERIFY(file);
        QCOMPARE(file->type, LowSyncEnums::ItemTypeFile);
        QCOMPARE(file->size, qint64(3));
        QVERIFY(file->inode != 0);
        // Times are compared in whole seconds, the unit modtime is kept in.
        QCOMPARE(file->modtime, QFileInfo(root + QStringLiteral("/file.txt")).lastModified().toSecsSinceEpoch());
        QVERIFY(!file->isDirectory && !file->isHidden && !file->isSymLink && !file->isVirtualFile);
        QVERIFY(file->renameName.isEmpty());

        QVERIFY(listing.entry(QStringLiteral("sub"))->isDirectory);
        QVERIFY(listing.entry(QStringLiteral(".hidden"))->isHidden);
        QVERIFY(listing.entry(QStringLiteral("link"))->isSymLink);

        // An empty folder is a success without entries. done is checked as well, because a listing
        // that timed out would also have no entries and no error texts.
        const auto empty = listLocal(root + QStringLiteral("/sub"));
        QVERIFY(empty.done && empty.fatalError.isEmpty() && empty.nonFatalError.isEmpty());
        QVERIFY(empty.entries.isEmpty());
    }

    // The two kinds of failure are kept apart: a folder that does not exist ends in the fatal
    // error, one that may not be read in the non-fatal error. Names that cannot be decoded are no
    // failure at all.
    void localListingErrors()
    {
        const QString root = Test::TestEnvironment::makeTempDir();
        const auto missing = listLocal(root + QStringLiteral("/missing"));
        QCOMPARE(missing.fatalError, QStringLiteral("Directory not found: ") + root + QStringLiteral("/missing"));

        // A name that is not UTF-8 is reported as an ignored item; the rest is listed.
        QVERIFY(Test::writeFile(root + QStringLiteral("/ok"), "x"));
        // The bytes 0xff and 0xfe do not occur in valid UTF-8. The path is put together as bytes
        // and opened with the system call, because QFile takes a QString, which cannot hold such a
        // name.
        const QByteArray badName = QFile::encodeName(root) + "/bad\xff\xfe";
        const int fd = ::open(badName.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        const auto listing = listLocal(root + QLatin1Char('/'));
        QCOMPARE(listing.entries.size(), 1);
        QCOMPARE(listing.entries.first().name, QStringLiteral("ok"));
        // The flag tells the caller that the list is incomplete, which it could not see from the
        // entries alone.
        QVERIFY(listing.childIgnored);
        QCOMPARE(listing.items.size(), 1);
        const auto item = listing.items.first();
        QCOMPARE(item->_instruction, int(LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE));
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(item->_errorString, QStringLiteral("Filename encoding is not valid"));
        // Only the start is compared, as the rest of the name has no exact form as text. The path
        // here is absolute, whereas the ignored items of a remote listing are named relative to
        // the sync root.
        QVERIFY(item->_file.startsWith(root + QStringLiteral("/bad")));
        // The name cannot be spelt as a QString, so the clean-up of the folder cannot remove it.
        QCOMPARE(::unlink(badName.constData()), 0);

        // Permission bits do not hold back the superuser, so under root both listings below would
        // succeed and the checks would fail.
        if (::geteuid() != 0) {
            const QString locked = root + QStringLiteral("/locked");
            QVERIFY(QDir(root).mkdir(QStringLiteral("locked")));
            QFile::setPermissions(locked, QFileDevice::Permissions());
            const auto denied = listLocal(locked);
            // The rights are given back before the comparison. A failing QCOMPARE leaves the
            // function at once and would otherwise leave behind a folder that cannot be cleaned
            // up.
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QCOMPARE(denied.nonFatalError, QStringLiteral("Directory not accessible on client, permission denied"));

            // Names readable, metadata not: the listing must not come back empty, as if the
            // entries were deleted.
            const QString unsearchable = root + QStringLiteral("/unsearchable");
            QVERIFY(Test::writeFile(unsearchable + QStringLiteral("/f"), "x"));
            // Read without execute permission allows the names to be read but not the metadata of
            // the entries. The failure thus comes after the folder has been opened, unlike in the
            // case above.
            QFile::setPermissions(unsearchable, QFileDevice::ReadOwner);
            const auto noMetadata = listLocal(unsearchable);
            QFile::setPermissions(
                unsearchable, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QVERIFY(noMetadata.entries.isEmpty());
            QCOMPARE(noMetadata.nonFatalError, QStringLiteral("Directory not accessible on client, permission denied"));
        }
    }

    // With A renamed to B, only paths below A change; A itself stays. The match needs a slash
    // right after the old name, which is why "AB/x" is left alone, and "/A" does not start with A
    // at all. Where several renames fit, the longest counts: with A/x renamed to C as well,
    // "A/x/y" becomes "C/y" and not "B/x/y".
    void adjustRenamed_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("below") << "A/x/y"
                               << "B/x/y";
        QTest::newRow("itself") << "A"
                                << "A";
        QTest::newRow("prefix of a name") << "AB/x"
                                          << "AB/x";
        QTest::newRow("deepest wins") << "A/x/y"
                                      << "C/y";
        QTest::newRow("leading slash only") << "/A"
                                            << "/A";
    }
    void adjustRenamed()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QMap<QString, QString> renames { { QStringLiteral("A"), QStringLiteral("B") } };
        // The second rename is added for this row only, as it would also change the result of
        // "below", which uses the same path. The text has to match the row's name: without the
        // extra entry the result would be "B/x/y".
        if (QByteArray(QTest::currentDataTag()) == "deepest wins")
            renames.insert(QStringLiteral("A/x"), QStringLiteral("C"));
        QCOMPARE(adjustRenamedPath(renames, path), expected);
    }
};

TLN_TEST_MAIN(TestDiscoveryListings)
#include "tst_discoverylistings.moc"
