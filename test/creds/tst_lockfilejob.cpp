/*
 * Runs LockFileJob against a local test server and checks its effects in three places: the request
 * the server logged, the lock fields in the sync journal and the owner's write bit of the local
 * file. One server and its two users last for the whole class, while init() rebuilds the remote
 * folder, the account, the local folder and the journal record before each test. The tests start a
 * job through run(), which turns the job's two result signals into an Outcome, and then read the
 * state back through record(), writable() and lastRequest(). A test that needs a foreign lock, a
 * fault or other capabilities has to set it up before calling run().
 */
#include "corvathtestserver.h"
#include "httptestaccount.h"
#include "lockfilejobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::Test::AskingCredentials;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::LockInfo;
using TLN::TestServer::LoggedRequest;

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
const QString Folder = QStringLiteral("Docs");
const QString RemoteSyncPath = QStringLiteral("/Docs/");
const QString File = QStringLiteral("report.odt");

// Result of one job run. The defaults describe a failure with code 0 and no texts, which is also
// what run() returns when neither signal arrives in time, so tests that expect a particular HTTP
// code fail on a time-out too.
struct Outcome
{
    bool success = false;
    int httpErrorCode = 0;
    QString errorString;
    QString lockOwnerName;
};

/// A lock held by somebody else, complete as the server reports it.
LockInfo foreignLock(int ownerType, const QString &owner)
{
    LockInfo lock;
    lock.locked = true;
    lock.ownerType = ownerType;
    lock.owner = owner;
    // Two users exist in these tests, so an owner other than bob gets Alice's display name.
    lock.ownerDisplayName = owner == QLatin1String("bob") ? QStringLiteral("Bob B.") : QStringLiteral("Alice A.");
    // The editor is set for an app lock alone. The app lock rows of lockedBySomebodyElse() expect
    // this name, not the user's, to be reported as the owner.
    lock.editor = ownerType == LockInfo::AppLock ? QStringLiteral("Office") : QString();
    lock.token = QStringLiteral("token-1");
    // Taken at the present moment, so the lock still has its full 1800 seconds to run when the job
    // meets it.
    lock.time = QDateTime::currentSecsSinceEpoch();
    lock.timeout = 1800;
    return lock;
}

} // namespace

class TestLockFileJob : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    QString _localPath;
    std::unique_ptr<SyncJournalDb> _journal;

    // Relies on _localPath having no trailing slash, which init() ensures.
    QString localFile() const { return _localPath + QLatin1Char('/') + File; }

    // Starts a job for a file in the synced folder and waits for its result. The path passed is
    // the plain name even for an encrypted file; finding the name used on the server is left to
    // the job.
    Outcome run(SyncFileItem::LockStatus state, SyncFileItem::LockOwnerType type, const QString &etag,
        const QString &file = File)
    {
        auto job = new LockFileJob(
            _account, _journal.get(), RemoteSyncPath + file, RemoteSyncPath, _localPath, etag, state, type, nullptr);
        // Both spies have to be connected before start(), or a signal emitted early would be lost.
        QSignalSpy ok(job, &LockFileJob::finishedWithoutError);
        QSignalSpy failed(job, &LockFileJob::finishedWithError);
        job->start();
        // At most 1000 rounds of 10 ms, so a job that stays silent costs about ten seconds and
        // then counts as failed with code 0.
        for (int i = 0; i < 1000 && ok.isEmpty() && failed.isEmpty(); ++i)
            QTest::qWait(10);
        Outcome outcome;
        outcome.success = !ok.isEmpty();
        if (!failed.isEmpty()) {
            // The error signal carries the HTTP code, the error text and the lock owner's name, in
            // this order.
            outcome.httpErrorCode = failed.first().at(0).toInt();
            outcome.errorString = failed.first().at(1).toString();
            outcome.lockOwnerName = failed.first().at(2).toString();
        }
        return outcome;
    }

    // Mode bits, not access(): the tests may run as root, who can write anything.
    bool writable() const { return QFileInfo(localFile()).permissions().testFlag(QFileDevice::WriteOwner); }

    // The lookup's result is not checked: for a path without an entry the returned record is
    // invalid, which fileWithoutRecordIsOnlyLockedOnTheServer() tests with isValid().
    SyncJournalFileRecord record(const QString &file = File)
    {
        SyncJournalFileRecord rec;
        _journal->getFileRecord(file, &rec);
        return rec;
    }

    // The entity tag without quotes, as the server stores it. The lookup is dereferenced directly,
    // so the file must exist on the server.
    QByteArray serverEtag() const { return _server.fileInfo(User, Folder + '/' + File)->etag; }

    // With an empty log this returns a default request, so a comparison on it fails instead of
    // reading past the end of the list.
    LoggedRequest lastRequest() const
    {
        const QList<LoggedRequest> log = _server.requestLog();
        return log.isEmpty() ? LoggedRequest() : log.last();
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("hunter2"), QStringLiteral("Bob B."));
    }

    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
        // Removing the whole folder also drops new.txt and 0f3a9c, which other tests upload,
        // together with the state of the former report.odt.
        _server.remove(User, Folder);
        QVERIFY(_server.putFile(User, Folder + '/' + File, "content"));

        _account = Test::makeHttpAccount(_base, QStringLiteral("1"), new AskingCredentials(User, Password));
        // The job decides by the account's capabilities whether to send a lock type, so the
        // account gets those of the server here. noLockTypeHeaderWithoutTheFeature() replaces
        // them.
        _account->setCapabilities(_server.capabilities().toVariantMap());
        // Without the trailing "/": the job adds it.
        _localPath = Test::TestEnvironment::makeTempDir(QStringLiteral("folder"));
        if (_localPath.endsWith(QLatin1Char('/')))
            _localPath.chop(1);
        QVERIFY(Test::writeFile(localFile(), "content"));
        _journal = std::make_unique<SyncJournalDb>(_localPath + QStringLiteral("/.sync_journal.db"));

        SyncJournalFileRecord rec;
        rec._path = File.toUtf8();
        rec._type = LowSyncEnums::ItemTypeFile;
        // The record carries the server's current tag, as after a completed sync, so a later
        // comparison shows whether locking altered it.
        rec._etag = serverEtag();
        rec._fileId = "00000001";
        rec._modtime = 1700000000;
        // "content" is seven bytes long, both on the server and in the local file.
        rec._fileSize = 7;
        QVERIFY(_journal->setFileRecord(rec));
        _journal->commit(QStringLiteral("test"));
    }

    void cleanup()
    {
        // A foreign lock takes away the write bit, so it is given back here before the folder is
        // left behind.
        QFile(localFile()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        _journal.reset();
    }

    void lockAndUnlockOwnFile_data()
    {
        // typeHeader is the expected X-User-Lock-Type value and recordedType the type the journal
        // should hold afterwards. The two differ from the requested type in the app lock row: no
        // header is sent, and the journal follows the user lock the server made of it.
        QTest::addColumn<SyncFileItem::LockOwnerType>("type");
        QTest::addColumn<QByteArray>("typeHeader");
        QTest::addColumn<qint64>("recordedType");
        using T = SyncFileItem::LockOwnerType;
        QTest::newRow("user lock") << T::UserLock << QByteArray("0") << qint64(T::UserLock);
        QTest::newRow("token lock") << T::TokenLock << QByteArray("2") << qint64(T::TokenLock);
        // Without a type header the server takes the request for a user lock.
        QTest::newRow("app lock") << T::AppLock << QByteArray() << qint64(T::UserLock);
    }

    void lockAndUnlockOwnFile()
    {
        QFETCH(SyncFileItem::LockOwnerType, type);
        QFETCH(QByteArray, typeHeader);
        QFETCH(qint64, recordedType);

        const QByteArray etag = serverEtag();
        const Outcome locked = run(SyncFileItem::LockStatus::LockedItem, type, QString::fromLatin1(etag));
        QVERIFY2(locked.success, qPrintable(locked.errorString));

        const LoggedRequest lock = lastRequest();
        QCOMPARE(lock.method, QByteArray("LOCK"));
        QCOMPARE(lock.path, QStringLiteral("/remote.php/dav/files/alice/Docs/report.odt"));
        QCOMPARE(lock.header("X-User-Lock"), QByteArray("1"));
        QCOMPARE(lock.header("X-User-Lock-Type"), typeHeader);
        // The job adds the quotes that If-Match requires: a tag abc is sent as "abc", quotes
        // included.
        QCOMPARE(lock.header("If-Match"), '"' + etag + '"');

        const SyncJournalFileRecord rec = record();
        QVERIFY(rec._lockInfo._locked);
        QCOMPARE(rec._lockInfo._lockOwnerId, User);
        QCOMPARE(rec._lockInfo._lockOwnerType, recordedType);
        QCOMPARE(rec._lockInfo._lockOwnerDisplayName, QStringLiteral("Alice A."));
        // run() is given no time, timeout or token, so these values have to come out of the
        // exchange with the server.
        QVERIFY(rec._lockInfo._lockTime > 0);
        QCOMPARE(rec._lockInfo._lockTimeout, qint64(1800));
        QVERIFY(!rec._lockInfo._lockToken.isEmpty());
        // The record keeps matching the listing of the unchanged file.
        QCOMPARE(rec._etag, etag);
        // A lock of the own user leaves the file writable here.
        QVERIFY(writable());

        const Outcome unlocked = run(SyncFileItem::LockStatus::UnlockedItem, type, QString::fromLatin1(etag));
        QVERIFY2(unlocked.success, qPrintable(unlocked.errorString));
        QCOMPARE(lastRequest().method, QByteArray("UNLOCK"));
        // The same tag was passed to run() as for locking, but it is a condition for LOCK and is
        // left out of UNLOCK.
        QVERIFY(lastRequest().header("If-Match").isEmpty());
        QVERIFY(!record()._lockInfo._locked);
        QVERIFY(record()._lockInfo._lockOwnerId.isEmpty());
        // The server has to agree with the journal, otherwise the lock would still block other
        // users.
        QVERIFY(!_server.fileInfo(User, Folder + '/' + File)->lock.locked);
    }

    void noLockTypeHeaderWithoutTheFeature()
    {
        QVariantMap caps;
        // Setting this map replaces all earlier capabilities. Locking itself stays announced but
        // the lock type does not, so even a user lock, which otherwise sends "0", goes out without
        // the type header.
        caps.insert(QStringLiteral("files"), QVariantMap { { QStringLiteral("locking"), QStringLiteral("1.0") } });
        _account->setCapabilities(caps);
        QVERIFY(run(SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::UserLock,
            QString::fromLatin1(serverEtag()))
                    .success);
        QVERIFY(lastRequest().header("X-User-Lock-Type").isEmpty());
    }

    void lockedBySomebodyElse_data()
    {
        // ownerId is the user id written to the journal, owner the name handed to the caller: the
        // display name for a user lock and the editor's name for an app lock. For bob's app lock
        // these are "bob" and "Office".
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<QString>("ownerId");
        QTest::addColumn<QString>("owner");
        QTest::newRow("user lock") << int(LockInfo::UserLock) << QStringLiteral("bob") << QStringLiteral("Bob B.");
        QTest::newRow("app lock") << int(LockInfo::AppLock) << QStringLiteral("bob") << QStringLiteral("Office");
        // An application of the own user holds the file just the same.
        QTest::newRow("own app lock") << int(LockInfo::AppLock) << User << QStringLiteral("Office");
    }

    void lockedBySomebodyElse()
    {
        QFETCH(int, ownerType);
        QFETCH(QString, ownerId);
        QFETCH(QString, owner);
        QVERIFY(_server.setLock(User, Folder + '/' + File, foreignLock(ownerType, ownerId)));

        const Outcome outcome = run(SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::UserLock,
            QString::fromLatin1(serverEtag()));
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.httpErrorCode, LockFileJob::LOCKED_HTTP_ERROR_CODE);
        // A held lock is reported through the owner's name, so the error text stays empty and the
        // caller can word its own message.
        QVERIFY(outcome.errorString.isEmpty());
        QCOMPARE(outcome.lockOwnerName, owner);

        // The journal learns who holds the lock, and the local file cannot be changed meanwhile.
        const SyncJournalFileRecord rec = record();
        QVERIFY(rec._lockInfo._locked);
        QCOMPARE(rec._lockInfo._lockOwnerId, ownerId);
        QCOMPARE(rec._lockInfo._lockOwnerType, qint64(ownerType));
        QVERIFY(!writable());
    }

    void preconditionFailed()
    {
        // Unlocking a file that is not locked is what the caller wanted.
        const Outcome unlock = run(SyncFileItem::LockStatus::UnlockedItem, SyncFileItem::LockOwnerType::UserLock,
            QString::fromLatin1(serverEtag()));
        // The server did refuse the request; the success checked next comes from how the job reads
        // this status for an unlock.
        QCOMPARE(lastRequest().status, LockFileJob::PRECONDITION_FAILED_ERROR_CODE);
        QVERIFY(unlock.success);

        // Locking against a changed file is refused.
        const Outcome lock
            = run(SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::UserLock, QStringLiteral("stale"));
        QVERIFY(!lock.success);
        // The same status that counts as success for an unlock is an error here, because "stale"
        // does not match the file's tag and no lock was obtained.
        QCOMPARE(lock.httpErrorCode, LockFileJob::PRECONDITION_FAILED_ERROR_CODE);
        QVERIFY(!lock.errorString.isEmpty());
        QVERIFY(!record()._lockInfo._locked);
        QVERIFY(writable());
    }

    void incompleteLockReplyChangesNothing()
    {
        // The reply names a holder but has no lock time, timeout or token, unlike a complete one
        // such as foreignLock() describes. The job must not store half a lock or make the file
        // read-only because of it, and it reports no owner.
        const QByteArray body = "<?xml version=\"1.0\"?><d:prop xmlns:d=\"DAV:\" xmlns:cv=\"http://corvath.org/ns\">"
                                "<cv:lock>1</cv:lock><cv:lock-owner-type>0</cv:lock-owner-type>"
                                "<cv:lock-owner>bob</cv:lock-owner><cv:lock-owner-displayname>Bob B."
                                "</cv:lock-owner-displayname></d:prop>";
        _server.injectFault("LOCK", QStringLiteral("report\\.odt$"), 423, body);
        const Outcome outcome = run(SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::UserLock,
            QString::fromLatin1(serverEtag()));
        QCOMPARE(outcome.httpErrorCode, 423);
        QVERIFY(outcome.lockOwnerName.isEmpty());
        QVERIFY(!record()._lockInfo._locked);
        QVERIFY(writable());
    }

    void otherErrorsReportTheStatus()
    {
        _server.injectFault("LOCK", QStringLiteral("report\\.odt$"), 503);
        const Outcome outcome = run(SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::UserLock,
            QString::fromLatin1(serverEtag()));
        QCOMPARE(outcome.httpErrorCode, 503);
        // Unlike the case of a held lock, there is no owner to name, so the error text has to
        // carry the explanation.
        QVERIFY(!outcome.errorString.isEmpty());
        QVERIFY(!record()._lockInfo._locked);
    }

    void fileWithoutRecordIsOnlyLockedOnTheServer()
    {
        // This file is uploaded but gets neither a journal record nor a local copy.
        QVERIFY(_server.putFile(User, Folder + QStringLiteral("/new.txt"), "x"));
        const Outcome outcome = run(SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::UserLock,
            QString::fromLatin1(_server.fileInfo(User, Folder + QStringLiteral("/new.txt"))->etag),
            QStringLiteral("new.txt"));
        QVERIFY(outcome.success);
        QVERIFY(_server.fileInfo(User, Folder + QStringLiteral("/new.txt"))->lock.locked);
        // A successful lock must not create a journal entry, as that would present a file that was
        // never downloaded as a known one.
        QVERIFY(!record(QStringLiteral("new.txt")).isValid());
    }

    void encryptedFileIsLockedByItsMangledName()
    {
        QVERIFY(_server.putFile(User, Folder + QStringLiteral("/0f3a9c"), "cipher"));
        SyncJournalFileRecord rec = record();
        // The record keeps the plain path and gains the name used on the server. The job is still
        // started for report.odt and has to find 0f3a9c through this record.
        rec._e2eMangledName = "0f3a9c";
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(_journal->setFileRecord(rec));

        // The tag has to be that of 0f3a9c, since If-Match is checked against the file the request
        // addresses, not against report.odt, which exists on the server as well.
        const Outcome outcome = run(SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::UserLock,
            QString::fromLatin1(_server.fileInfo(User, Folder + QStringLiteral("/0f3a9c"))->etag));
        QVERIFY2(outcome.success, qPrintable(outcome.errorString));
        QCOMPARE(lastRequest().path, QStringLiteral("/remote.php/dav/files/alice/Docs/0f3a9c"));
        // The lock is stored under the plain path, where the rest of the client looks the file up.
        QVERIFY(record()._lockInfo._locked);
    }
};

TLN_TEST_MAIN(TestLockFileJob)
#include "tst_lockfilejob.moc"
