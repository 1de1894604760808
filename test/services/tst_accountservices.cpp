/*
 * Drives Account objects through app password storage, app token revocation, the user id lookup,
 * file locking and fingerprint saving. Tests start an operation, wait for a signal, a flag or a
 * logged request, and then compare the request log, the sync journal or the account's own state.
 * One server serves the whole class, so its users and app passwords last from test to test, while
 * init() empties the faults and the request log. That reset is what lets a test expect exact
 * request counts.
 */
#include "servicestestutil.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QSignalSpy>

using namespace TLN;
using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::LockInfo;
using LockStatus = TLN::SyncFileItem::LockStatus;
using LockOwnerType = TLN::SyncFileItem::LockOwnerType;

namespace {
const QString Folder = QStringLiteral("Docs");
// The slashes at both ends matter: adding File gives "/Docs/report.odt", while the server's own
// file calls take "Docs/report.odt".
const QString RemoteSyncPath = QStringLiteral("/Docs/");
const QString File = QStringLiteral("report.odt");
} // namespace

class TestAccountServices : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

    // Returns the stored app password, where an empty string means that none was found. A timeout
    // gives a marker text instead, so a missing answer cannot pass for a deleted password.
    static QString retrieved(const AccountPtr &account)
    {
        // The spy must exist before the call, or an answer sent during the call would be missed.
        QSignalSpy spy(account.data(), &Account::appPasswordRetrieved);
        account->retrieveAppPassword();
        if (!spy.wait(5000))
            return QStringLiteral("<no answer>");
        return spy.first().first().toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(ServiceUser, ServicePassword, QStringLiteral("Alice A."));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("hunter2"), QStringLiteral("Bob B."));
    }

    void init()
    {
        _server.clearFaults();
        // QtTest runs init() before each data row too, so the counts in fetchesTheUserIdOnce start
        // from zero for every row.
        _server.clearRequestLog();
    }

    void appPasswordInTheKeychain()
    {
        // The login name differs from the user id, as with a login by e-mail address: the
        // password is still found under the key it was written with.
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example/sub")));
        account->setProperty("id", QStringLiteral("7"));
        account->setDavUser(QStringLiteral("alice-id"));
        account->setCredentials(new AskingCredentials(QStringLiteral("alice@example.org"), ServicePassword));

        // Clears an entry that an earlier run may have left, so the first read has to come back
        // empty.
        account->deleteAppPassword();
        QCOMPARE(retrieved(account), QString());

        account->writeAppPasswordOnce(QStringLiteral("äpp-tøken"));
        // The write may still be running when the call returns, so the flag is polled before the
        // password is read back.
        QTRY_VERIFY(account->_wroteAppPassword);
        QCOMPARE(retrieved(account), QStringLiteral("äpp-tøken"));

        // Written once per account.
        account->writeAppPasswordOnce(QStringLiteral("second"));
        QCOMPARE(retrieved(account), QStringLiteral("äpp-tøken"));

        // Deleting also resets the flag, which allows one more write: "second" was ignored above,
        // but "third" is stored below.
        account->deleteAppPassword();
        QTRY_VERIFY(!account->_wroteAppPassword);
        QCOMPARE(retrieved(account), QString());
        account->writeAppPasswordOnce(QStringLiteral("third"));
        QTRY_VERIFY(account->_wroteAppPassword);
        QCOMPARE(retrieved(account), QStringLiteral("third"));
        // Leaves no entry behind in the keychain for later runs.
        account->deleteAppPassword();
        QTRY_VERIFY(!account->_wroteAppPassword);
    }

    void appPasswordNeedsAnAccountId()
    {
        // The third argument is the account id, empty here, so there is no id to build a keychain
        // key from.
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("https://cloud.example")), {}, QString());
        account->writeAppPasswordOnce(QStringLiteral("token"));
        // A write that must not happen gives nothing to wait for, so a fixed pause gives a late
        // one time to set the flag.
        QTest::qWait(200);
        QVERIFY(!account->_wroteAppPassword);
    }

    void revokesTheAppToken_data()
    {
        QTest::addColumn<QString>("password");
        // The status the server gives to the DELETE, which depends on the password the request
        // logs in with.
        QTest::addColumn<int>("status");
        QTest::newRow("app password") << QStringLiteral("app-token-1") << 200;
        QTest::newRow("login password") << ServicePassword << 403;
    }

    void revokesTheAppToken()
    {
        QFETCH(QString, password);
        QFETCH(int, status);
        // Registered for both rows, so the 403 of the second row comes from the password in use
        // and not from a missing token.
        _server.addAppPassword(ServiceUser, QStringLiteral("app-token-1"));
        // Built by hand because makeServiceAccount puts ServicePassword into the credentials, and
        // this test has to vary the password.
        AccountPtr account = Account::create();
        account->setUrl(_base);
        account->setProperty("id", QStringLiteral("0"));
        account->setDavUser(ServiceUser);
        account->setCredentials(new AskingCredentials(ServiceUser, password));
        account->deleteAppToken();

        // The test watches the server's log for the outcome of deleteAppToken. If no DELETE
        // arrives in time, the size check below fails.
        const auto log = waitForRequests(_server,
            [](const auto &log) { return !requestsTo(log, "DELETE", QStringLiteral("/apppassword")).isEmpty(); });
        const auto deletes = requestsTo(log, "DELETE", QStringLiteral("/apppassword"));
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes[0].path, QStringLiteral("/ocs/v2.php/core/apppassword"));
        QCOMPARE(deletes[0].header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(deletes[0].status, status);
        account->clearQNAMCache();
    }

    void fetchesTheUserIdOnce_data()
    {
        QTest::addColumn<QString>("davUser");
        // A fault of 0 means that the server answers normally.
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("expectedUser");
        QTest::addColumn<int>("requests");
        // One number serves for two signals: wantsAccountSaved and prettyNameChanged are expected
        // equally often.
        QTest::addColumn<int>("saves");
        QTest::newRow("unknown id") << QString() << 0 << ServiceUser << 1 << 1;
        QTest::newRow("known id") << ServiceUser << 0 << ServiceUser << 0 << 0;
        // A failed lookup must still end in credentialsFetched, but without a save or a changed
        // name.
        QTest::newRow("failed request") << QString() << 500 << QString() << 1 << 0;
    }

    void fetchesTheUserIdOnce()
    {
        QFETCH(QString, davUser);
        QFETCH(int, fault);
        QFETCH(QString, expectedUser);
        QFETCH(int, requests);
        QFETCH(int, saves);
        if (fault)
            _server.injectFault("GET", QStringLiteral("/cloud/user$"), fault);
        AccountPtr account = makeServiceAccount(_base, {}, QStringLiteral("0"), davUser);
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QSignalSpy renamed(account.data(), &Account::prettyNameChanged);
        // Emitted by hand to play the part of credentials that have just been loaded, which is
        // what starts the lookup.
        Q_EMIT account->credentials()->fetched();
        // This signal marks the end of the lookup, whether it succeeded, failed or was not needed,
        // so the counts can be compared right after it.
        QTRY_COMPARE(fetched.count(), 1);
        QCOMPARE(requestsTo(_server.requestLog(), "GET", QStringLiteral("/ocs/v1.php/cloud/user")).size(), requests);
        QCOMPARE(saved.count(), saves);
        QCOMPARE(renamed.count(), saves);
        if (!expectedUser.isEmpty())
            QCOMPARE(account->davUser(), expectedUser);
        account->clearQNAMCache();
    }

    void locksRunOncePerPathAndStatus()
    {
        // The same file is set up on the server, on disk and in the journal, and the record
        // carries the server's etag, so all three agree before the first lock.
        QVERIFY(_server.putFile(ServiceUser, Folder + QLatin1Char('/') + File, "content"));
        AccountPtr account = makeServiceAccount(_base, _server.capabilities().toVariantMap());
        const QString localPath = TestEnvironment::makeTempDir(QStringLiteral("folder"));
        QVERIFY(writeFile(localPath + QLatin1Char('/') + File, "content"));
        SyncJournalDb journal(localPath + QStringLiteral("/.sync_journal.db"));
        SyncJournalFileRecord rec;
        rec._path = File.toUtf8();
        rec._type = LowSyncEnums::ItemTypeFile;
        rec._etag = _server.fileInfo(ServiceUser, Folder + QLatin1Char('/') + File)->etag;
        rec._fileId = "00000001";
        QVERIFY(journal.setFileRecord(rec));

        QSignalSpy success(account.data(), &Account::lockFileSuccess);
        QSignalSpy failure(account.data(), &Account::lockFileError);
        // The answer names no file: its request has left the work in progress when it comes.
        QList<bool> inProgressAtAnswer;
        // Runs inside the signal, so it captures the state at the moment of the answer. A check
        // after QTRY_COMPARE would come later and could miss a change that was still pending.
        const auto recordInProgress = [&] {
            inProgressAtAnswer << account->isLockStatusChangeInprogress(RemoteSyncPath + File, LockStatus::LockedItem);
        };
        connect(account.data(), &Account::lockFileSuccess, this, recordInProgress);
        connect(account.data(), &Account::lockFileError, this, recordInProgress);
        const auto lock = [&](LockStatus status) {
            account->setLockFileState(RemoteSyncPath + File, RemoteSyncPath, localPath, QString::fromUtf8(rec._etag),
                &journal, status, LockOwnerType::UserLock);
        };
        lock(LockStatus::LockedItem);
        lock(LockStatus::LockedItem); // already running: only logged
        // Work in progress is kept by path and wanted status together: locking is pending here,
        // while unlocking the same path is not.
        QVERIFY(account->isLockStatusChangeInprogress(RemoteSyncPath + File, LockStatus::LockedItem));
        QVERIFY(!account->isLockStatusChangeInprogress(RemoteSyncPath + File, LockStatus::UnlockedItem));
        QTRY_COMPARE(success.count(), 1);
        QCOMPARE(inProgressAtAnswer, QList<bool> { false });
        // Gives a wrongly sent second LOCK time to reach the log before the requests are counted.
        QTest::qWait(100);
        QCOMPARE(requestsTo(_server.requestLog(), "LOCK", File).size(), 1);
        // The journal is asked with the path inside the sync folder, "report.odt", and not with
        // the remote path used for the request.
        QCOMPARE(account->fileLockStatus(&journal, File), LockStatus::LockedItem);
        QVERIFY(account->fileCanBeUnlocked(&journal, File));

        lock(LockStatus::UnlockedItem);
        QTRY_COMPARE(success.count(), 2);
        QCOMPARE(account->fileLockStatus(&journal, File), LockStatus::UnlockedItem);

        // Somebody else holds the lock: the message names them.
        LockInfo bobs;
        // The lock is placed directly on the server, so the journal still says unlocked and the
        // client learns of it only from the refusal.
        bobs.locked = true;
        bobs.owner = QStringLiteral("bob");
        bobs.ownerDisplayName = QStringLiteral("Bob Baker");
        bobs.time = QDateTime::currentSecsSinceEpoch();
        QVERIFY(_server.setLock(ServiceUser, Folder + QLatin1Char('/') + File, bobs));
        lock(LockStatus::LockedItem);
        QTRY_COMPARE(failure.count(), 1);
        // The message drops the leading slash of the path and takes the name from the lock, "Bob
        // Baker", not the user's display name "Bob B." set in initTestCase.
        QCOMPARE(
            failure.first().first().toString(), QStringLiteral("File Docs/report.odt is already locked by Bob Baker."));
        QCOMPARE(success.count(), 2);
        // One entry each for the lock, the unlock and the refused lock. The refusal also has to
        // end the work in progress, or a later attempt would be taken for one already running.
        QCOMPARE(inProgressAtAnswer, QList<bool>({ false, false, false }));
        QVERIFY(!account->isLockStatusChangeInprogress(RemoteSyncPath + File, LockStatus::LockedItem));
        account->clearQNAMCache();
    }

    void whoMayUnlock_data()
    {
        QTest::addColumn<bool>("hasRecord");
        // An int, not the enum, so that a row can hold a kind the client does not know, such as 9.
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("canUnlock");
        QTest::newRow("no record") << false << 0 << QString() << QString() << false;
        QTest::newRow("own user lock") << true << 0 << ServiceUser << QString() << true;
        QTest::newRow("other user lock") << true << 0 << QStringLiteral("bob") << QString() << false;
        // For an app lock it does not help that the owner is the account's own user.
        QTest::newRow("app lock") << true << 1 << ServiceUser << QString() << false;
        // For a token lock the token decides, and the owner is left empty in both rows.
        QTest::newRow("token lock with token") << true << 2 << QString() << QStringLiteral("t") << true;
        QTest::newRow("token lock without token") << true << 2 << QString() << QString() << false;
        // A kind that is not recognised does not block unlocking, even without an owner or a
        // token.
        QTest::newRow("unknown owner kind") << true << 9 << QString() << QString() << true;
    }

    void whoMayUnlock()
    {
        QFETCH(bool, hasRecord);
        QFETCH(int, ownerType);
        QFETCH(QString, owner);
        QFETCH(QString, token);
        QFETCH(bool, canUnlock);
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        const QString dir = TestEnvironment::makeTempDir(QStringLiteral("locks"));
        SyncJournalDb journal(dir + QStringLiteral("/.sync_journal.db"));
        if (hasRecord) {
            SyncJournalFileRecord rec;
            rec._path = "a.txt";
            rec._type = LowSyncEnums::ItemTypeFile;
            rec._fileId = "1";
            // The lock exists only in this journal record, and both questions below are answered
            // from it.
            rec._lockInfo._locked = true;
            rec._lockInfo._lockOwnerType = ownerType;
            rec._lockInfo._lockOwnerId = owner;
            rec._lockInfo._lockToken = token;
            QVERIFY(journal.setFileRecord(rec));
        }
        QCOMPARE(account->fileCanBeUnlocked(&journal, QStringLiteral("a.txt")), canUnlock);
        // A file without a record counts as unlocked, and yet the check above says it cannot be
        // unlocked either.
        QCOMPARE(account->fileLockStatus(&journal, QStringLiteral("a.txt")),
            hasRecord ? LockStatus::LockedItem : LockStatus::UnlockedItem);
    }

    void fingerprintChangesAreSaved()
    {
        AccountPtr account = makeServiceAccount(QUrl(QStringLiteral("http://127.0.0.1:1")));
        QSignalSpy changed(account.data(), &Account::encryptionCertificateFingerprintChanged);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        // An empty fingerprint equals the initial one, so this is no change and must not signal.
        account->setEncryptionCertificateFingerprint({});
        QCOMPARE(changed.count(), 0);
        account->setEncryptionCertificateFingerprint("ab:cd");
        // Setting the same value again must neither signal nor save, so both counters stay at 1.
        account->setEncryptionCertificateFingerprint("ab:cd");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(saved.count(), 1);
        QVERIFY(!account->shouldSkipE2eeMetadataChecksumValidation());
        // The reset asks for a save even though the flag was already false, which takes the count
        // from 1 to 2.
        account->resetShouldSkipE2eeMetadataChecksumValidation();
        QCOMPARE(saved.count(), 2);
    }
};

TLN_TEST_MAIN(TestAccountServices)
#include "tst_accountservices.moc"
