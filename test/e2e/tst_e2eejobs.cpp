/*
 * Runs the client's end-to-end encryption network jobs one at a time against a test server, and
 * checks both the signals they emit and the requests the server logged. A folder test takes a
 * fresh id from newFolder(), starts a job, usually through waitFor(), then reads e2eRequests()
 * and, for metadata, what the server has stored. The token that lock() returns feeds the store,
 * update, unlock and delete jobs. Server, account and journal are set up once and shared; init()
 * clears only faults and the request log, so folders and the chosen API version carry over from
 * one test to the next.
 */
#include "clientsideencryptionjobs.h"
#include "common/syncjournaldb.h"
#include "e2etestaccount.h"
#include "e2etestcertificates.h"
#include "encryptionhelper.h"
#include "testenvironment.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::Fault;
using TLN::TestServer::LoggedRequest;

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

/// Emits of `signal` of a job that deletes itself, waited for.
template<class Job, class Signal> QList<QVariant> waitFor(Job *job, Signal signal)
{
    // The spy has to exist before start(), or a signal emitted inside start() would be missed. In
    // that case the wait is skipped, since it would sit waiting for a second emission.
    QSignalSpy spy(job, signal);
    job->start();
    if (spy.isEmpty())
        spy.wait(10000);
    // On a timeout the list is empty. Callers read it with value(i), which then yields an invalid
    // QVariant, so their comparison fails instead of indexing out of range.
    return spy.isEmpty() ? QList<QVariant>() : spy.first();
}

QUrlQuery queryOf(const LoggedRequest &request)
{
    return QUrlQuery(QString::fromLatin1(request.query));
}

} // namespace

class TestE2eeJobs : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    std::unique_ptr<SyncJournalDb> _journal;
    // Number of the newest folder. It only grows, because folders of earlier tests stay on the
    // server and a reused name would bring their state along.
    int _folders = 0;

    // Returns the server's file id as decimal text, the form in which the jobs take it and in
    // which it appears in request paths.
    QByteArray newFolder()
    {
        const QString name = QStringLiteral("enc%1").arg(++_folders);
        _server.mkdir(User, name);
        return QByteArray::number(_server.fileInfo(User, name)->fileId);
    }

    // Names only the folder made last, so checks through it must come before the next newFolder().
    QString folderName() const { return QStringLiteral("enc%1").arg(_folders); }

    // Keeps the log's order, so last() is the newest encryption request. Other traffic, such as
    // WebDAV, is left out and cannot upset the counts.
    QList<LoggedRequest> e2eRequests() const
    {
        QList<LoggedRequest> result;
        for (const LoggedRequest &request : _server.requestLog()) {
            if (request.path.contains(QLatin1String("/end_to_end_encryption/")))
                result << request;
        }
        return result;
    }

    // Server and account must change together: the account works from its own copy of the
    // capabilities and would otherwise go on using the earlier API version.
    void useVersion(const QString &version)
    {
        Test::offerE2ee(_server, version);
        _account->setCapabilities(_server.capabilities().toVariantMap());
    }

    // Returns the token, the second argument of success. If the lock fails, success never comes
    // and the result is empty after the full wait, so callers check for that first. Without a
    // journal no token is remembered for a later run.
    QByteArray lock(const QByteArray &fileId, SyncJournalDb *journal = nullptr, quint64 counter = 0)
    {
        auto job = new LockEncryptFolderApiJob(_account, fileId, {}, journal, {}, nullptr);
        job->setCounter(counter);
        const QList<QVariant> args = waitFor(job, &LockEncryptFolderApiJob::success);
        return args.value(1).toByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::offerE2ee(_server, QStringLiteral("2.0"));
        _account = Test::makeE2eAccount(_server, _base, QStringLiteral("jobs"), User, Password);
        // The lock job keeps its tokens encrypted with the account's own key.
        QCOMPARE(Test::runInitialize(_account), QList<bool> { true });
        QVERIFY(_account->e2e()->isInitialized());
        _journal = std::make_unique<SyncJournalDb>(
            Test::TestEnvironment::makeTempDir(QStringLiteral("journal")) + QStringLiteral("/.sync_journal.db"));
    }

    void init()
    {
        // A fault injected with count -1 would otherwise still hit the requests of the next test.
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void requests_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("v1") << "1.2";
        QTest::newRow("v2") << "2.0";
    }

    // Each job's request as the API version asks for it, and a document that survives the form
    // encoding byte for byte.
    void requests()
    {
        QFETCH(QString, version);
        useVersion(version);
        const bool v2 = version == QLatin1String("2.0");
        const QString api = v2 ? QStringLiteral("/api/v2/") : QStringLiteral("/api/v1/");
        const QByteArray id = newFolder();

        // The counter 12 must show up as a header with v2 and be absent with v1.
        const QByteArray token = lock(id, nullptr, 12);
        QVERIFY(!token.isEmpty());
        LoggedRequest request = e2eRequests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        QVERIFY(request.path.endsWith(api + QStringLiteral("lock/") + QString::fromLatin1(id)));
        // A POST without a body of its own carries its query items as the form.
        QVERIFY(QByteArray(request.query + '&' + request.body).contains("format=json"));
        QCOMPARE(request.header("X-CV-E2EE-COUNTER"), v2 ? QByteArray("12") : QByteArray());
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));

        // Each special character would show a missing or doubled encoding: a bare + reads as a
        // space, & and = would split the form field, and %41 would turn into A. The last letters
        // cover multi-byte UTF-8.
        const QByteArray document = QStringLiteral("{\"a\":\"x+y/z==&b=%41 æøå\"}").toUtf8();
        auto store = new StoreMetaDataApiJob(_account, id, token, document, "signature+1");
        QCOMPARE(waitFor(store, &StoreMetaDataApiJob::success).value(0).toByteArray(), id);
        request = e2eRequests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        // The token travels in one place per version: the header for v2, the query for v1. The
        // other place must stay empty.
        QCOMPARE(request.header("e2e-token"), v2 ? token : QByteArray());
        QCOMPARE(
            queryOf(request).queryItemValue(QStringLiteral("e2e-token")), v2 ? QString() : QString::fromUtf8(token));
        QCOMPARE(request.header("X-CV-E2EE-SIGNATURE"), v2 ? QByteArray("signature+1") : QByteArray());
        QCOMPARE(*_server.encryptionMetadata(User, folderName()), document);

        const QByteArray changed = QStringLiteral("{\"b\":\"+ + /=\\u00e9 ü\"}").toUtf8();
        auto update = new UpdateMetadataApiJob(_account, id, changed, token, "signature+2");
        QCOMPARE(waitFor(update, &UpdateMetadataApiJob::success).value(0).toByteArray(), id);
        QCOMPARE(e2eRequests().last().method, QByteArray("PUT"));
        QCOMPARE(*_server.encryptionMetadata(User, folderName()), changed);

        auto unlock = new UnlockEncryptFolderApiJob(_account, id, token, nullptr);
        QVERIFY(!waitFor(unlock, &UnlockEncryptFolderApiJob::success).isEmpty());
        request = e2eRequests().last();
        QCOMPARE(request.method, QByteArray("DELETE"));
        // A plain unlock carries no abort item, unlike the roll-back in staleLockIsLiftedFirst(),
        // and sends its token as a header in both versions.
        QVERIFY(request.query.isEmpty());
        QCOMPARE(request.header("e2e-token"), token);

        // waitFor() is not used here because the signature is read from the job object itself
        // after the answer. The QPointer turns null once the job is gone, which guards that read.
        auto get = new GetMetadataApiJob(_account, id);
        QSignalSpy received(get, &GetMetadataApiJob::jsonReceived);
        QPointer<GetMetadataApiJob> alive(get);
        get->start();
        QVERIFY(received.wait(10000));
        const QJsonDocument json = received.first().at(0).toJsonDocument();
        QCOMPARE(json[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("meta-data")].toString().toUtf8(),
            changed);
        QCOMPARE(queryOf(e2eRequests().last()).queryItemValue(QStringLiteral("format")), QStringLiteral("json"));
        if (alive) // read before the job's deferred deletion
            QCOMPARE(alive->signature(), v2 ? QByteArray("signature+2") : QByteArray());

        // The unlock above ended the first lock, so deleting the metadata needs a new token.
        const QByteArray second = lock(id, nullptr, 0);
        QVERIFY(e2eRequests().last().header("X-CV-E2EE-COUNTER").isEmpty()); // 0 is never sent
        auto remove = new DeleteMetadataApiJob(_account, id, second);
        QVERIFY(!waitFor(remove, &DeleteMetadataApiJob::success).isEmpty());
        QCOMPARE(e2eRequests().last().header("e2e-token"), second);
        QVERIFY(!_server.encryptionMetadata(User, folderName()));

        // Clear gets a folder that was never flagged and must still succeed. The loop moves
        // folderName() on, so it comes after the metadata checks.
        for (auto action : { SetEncryptionFlagApiJob::Set, SetEncryptionFlagApiJob::Clear }) {
            auto flag = new SetEncryptionFlagApiJob(_account, newFolder(), action);
            QVERIFY(!waitFor(flag, &SetEncryptionFlagApiJob::success).isEmpty());
            request = e2eRequests().last();
            QCOMPARE(request.method, action == SetEncryptionFlagApiJob::Set ? QByteArray("PUT") : QByteArray("DELETE"));
            QVERIFY(!request.query.contains("format"));
        }
        // init() does not reset the version, and the later tests expect 2.0.
        useVersion(QStringLiteral("2.0"));
    }

    void otherStatusesAreErrors_data()
    {
        // Both are success codes in HTTP, yet the folder jobs must report them through error.
        QTest::addColumn<int>("status");
        QTest::newRow("201") << 201;
        QTest::newRow("204") << 204;
    }

    void otherStatusesAreErrors()
    {
        QFETCH(int, status);
        const QByteArray id = newFolder();
        // The empty method lets the fault match POST, PUT, GET and DELETE alike, and -1 keeps it
        // active for all the jobs below.
        _server.injectFault(Fault { {}, QStringLiteral("/end_to_end_encryption/"), status, {}, {}, -1 });
        // A failed QCOMPARE leaves only this lambda, so the remaining jobs still run and are
        // reported too.
        auto expectError = [&](auto *job, auto signal) {
            const QList<QVariant> args = waitFor(job, signal);
            QCOMPARE(args.value(0).toByteArray(), id);
            QCOMPARE(args.value(1).toInt(), status);
        };
        expectError(
            new SetEncryptionFlagApiJob(_account, id, SetEncryptionFlagApiJob::Set), &SetEncryptionFlagApiJob::error);
        expectError(new LockEncryptFolderApiJob(_account, id, {}, nullptr, {}), &LockEncryptFolderApiJob::error);
        expectError(new UnlockEncryptFolderApiJob(_account, id, "t", nullptr), &UnlockEncryptFolderApiJob::error);
        expectError(new GetMetadataApiJob(_account, id), &GetMetadataApiJob::error);
        expectError(new StoreMetaDataApiJob(_account, id, "t", "{}", "s"), &StoreMetaDataApiJob::error);
        expectError(new UpdateMetadataApiJob(_account, id, "{}", "t", "s"), &UpdateMetadataApiJob::error);
        expectError(new DeleteMetadataApiJob(_account, id, "t"), &DeleteMetadataApiJob::error);
    }

    void keyJobsHandOnEveryStatus()
    {
        // Unlike the folder jobs, a key job reports failure through the same jsonReceived signal:
        // the status is passed on, and a body that does not parse arrives as a null document.
        _server.injectFault(Fault { "POST", QStringLiteral("/private-key$"), 500, "not json" });
        auto job = new StorePrivateKeyApiJob(_account, e2eeBaseUrl(_account) + QStringLiteral("private-key"));
        // Holds the three base64 characters that a form must escape: + becomes %2B, / becomes %2F
        // and = becomes %3D.
        job->setPrivateKey("a+b/c=");
        const QList<QVariant> args = waitFor(job, &StorePrivateKeyApiJob::jsonReceived);
        QCOMPARE(args.value(1).toInt(), 500);
        QVERIFY(args.value(0).toJsonDocument().isNull());
        QCOMPARE(e2eRequests().last().body, QByteArray("privateKey=a%2Bb%2Fc%3D"));
    }

    // A lock an earlier run left behind is lifted, with roll-back, before the folder is locked.
    void staleLockIsLiftedFirst()
    {
        const QByteArray id = newFolder();
        const QByteArray first = lock(id, _journal.get());
        QVERIFY(!first.isEmpty());
        const QByteArray stored = _journal->e2EeLockedFolder(id);
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.contains(first)); // kept encrypted

        // Leaves only the second lock's requests in the log, so exactly two are expected: the
        // DELETE with the first token, then the POST.
        _server.clearRequestLog();
        const QByteArray second = lock(id, _journal.get());
        QVERIFY(!second.isEmpty());
        QVERIFY(second != first);
        const QList<LoggedRequest> requests = e2eRequests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).method, QByteArray("DELETE"));
        QCOMPARE(queryOf(requests.at(0)).queryItemValue(QStringLiteral("abort")), QStringLiteral("true"));
        QCOMPARE(requests.at(0).header("e2e-token"), first);
        QCOMPARE(requests.at(1).method, QByteArray("POST"));
        QVERIFY(_journal->e2EeLockedFolder(id) != stored);
    }

    void unansweredUnlockEndsTheLock()
    {
        const QByteArray id = newFolder();
        QVERIFY(!lock(id, _journal.get()).isEmpty());
        const QByteArray stored = _journal->e2EeLockedFolder(id);
        _server.clearRequestLog();
        Fault drop { "DELETE", QStringLiteral("/lock/"), 0 };
        drop.dropWithoutAnswer = true;
        // Stays active, so a repeated DELETE goes unanswered as well.
        drop.count = -1;
        _server.injectFault(drop);

        auto job = new LockEncryptFolderApiJob(_account, id, {}, _journal.get(), {}, nullptr);
        QSignalSpy errors(job, &LockEncryptFolderApiJob::error);
        QSignalSpy successes(job, &LockEncryptFolderApiJob::success);
        // Waiting for the job's end rather than its first error means a second error or a late
        // success would also be counted.
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        QVERIFY(destroyed.wait(10000));
        QCOMPARE(errors.size(), 1);
        // Status 0 stands for no HTTP answer at all.
        QCOMPARE(errors.first().at(1).toInt(), 0);
        QVERIFY(successes.isEmpty());
        QCOMPARE(_journal->e2EeLockedFolder(id), stored); // a later run tries again
        for (const LoggedRequest &request : e2eRequests())
            QVERIFY(request.method != "POST");
    }

    void unreadableStoredTokenIsDropped()
    {
        const QByteArray id = newFolder();
        // This value was not written by the lock job, so it cannot be decrypted with the account's
        // key. The server holds no lock on the new folder, so a single POST is enough.
        _journal->setE2EeLockedFolder(id, "bm90IGEgdG9rZW4=");
        const QByteArray token = lock(id, _journal.get());
        QVERIFY(!token.isEmpty());
        QCOMPARE(e2eRequests().size(), 1); // no unlock with a token nobody can read
        QVERIFY(_journal->e2EeLockedFolder(id) != "bm90IGEgdG9rZW4=");
    }
};

TLN_TEST_WIDGETS_MAIN(TestE2eeJobs)
#include "tst_e2eejobs.moc"
