// Encrypting an empty folder against the test server, read back through the metadata handler,
// and the failures that must leave neither a lock nor a flag behind.

#include "common/syncjournaldb.h"
#include "e2etestaccount.h"
#include "encryptedfoldermetadatahandler.h"
#include "encryptfolderjob.h"
#include "foldermetadata.h"
#include "e2etestcertificates.h"
#include "testenvironment.h"
#include "updatee2eefolderusersmetadatajob.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::EncryptionStatusEnums::ItemEncryptionStatus;
using TLN::EncryptionStatusEnums::JournalDbEncryptionStatus;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::Fault;

namespace {
// The tests compare the metadata's user list with this id, and folderUsers spells it out as
// "alice", so the two have to change together.
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
} // namespace

// One server, one account and one journal serve the whole run, so state carries over between
// tests. What keeps them apart is a fresh folder from newFolder, the fault reset in init, and a
// useVersion call at the start of each test.
class TestEncryptFolderJob : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    // Jobs and handlers get this as a raw pointer, so it has to outlive each of them.
    std::unique_ptr<SyncJournalDb> _journal;
    // Not reset between rows: names run enc1, enc2 and so on, and a folder encrypted by an earlier
    // row does not come back.
    int _folders = 0;

    // The server has to change first, because the account is then handed whatever the server
    // reports. In the other order it would be given the previous version's capabilities.
    void useVersion(const QString &version)
    {
        Test::offerE2ee(_server, version);
        _account->setCapabilities(_server.capabilities().toVariantMap());
    }

    /// A new empty remote folder with its journal record; its name.
    QString newFolder()
    {
        const QString name = QStringLiteral("enc%1").arg(++_folders);
        _server.mkdir(User, name);
        SyncJournalFileRecord record;
        record._path = name.toUtf8();
        record._type = LowSyncEnums::ItemTypeDirectory;
        // The id exists only once mkdir has run. fileIdOf later reads the same number for the job,
        // so the record and the job refer to one folder.
        record._fileId = QByteArray::number(_server.fileInfo(User, name)->fileId);
        record._etag = "e";
        // QVERIFY expands to a plain return, which does not compile in a function with a result,
        // so a failed write ends the run through qFatal.
        const bool stored = bool(_journal->setFileRecord(record));
        if (!stored)
            qFatal("could not store the journal record");
        return name;
    }

    // The folder must already exist on the server, since the looked-up entry is dereferenced
    // unchecked.
    QByteArray fileIdOf(const QString &name) const { return QByteArray::number(_server.fileInfo(User, name)->fileId); }

    /// Runs the job to its end; the status of every finished seen.
    QList<int> encrypt(const QString &name, ItemEncryptionStatus *status = nullptr, QString *error = nullptr)
    {
        EncryptFolderJob job(_account, _journal.get(), name, name, QStringLiteral("/"), fileIdOf(name));
        // Connected before start so that no emission is missed. The caller gets one entry per
        // emission: an empty list after a timeout, two entries if the job finished twice.
        // Comparing with a one-element list therefore checks the result and the count together.
        QSignalSpy finished(&job, &EncryptFolderJob::finished);
        job.start();
        finished.wait(20000);
        // A second finished would show up while the loop runs on a little.
        QSignalSpy settle(&job, &EncryptFolderJob::finished);
        // This spy serves to keep the event loop running for up to 200 ms. The first spy is still
        // connected, so a late second emission is recorded there as well and ends up in the
        // result.
        settle.wait(200);
        QList<int> result;
        for (const auto &args : std::as_const(finished)) {
            result << args.value(0).toInt();
            if (status)
                *status = args.value(1).value<ItemEncryptionStatus>();
        }
        // The text has to be copied out here, as the job is destroyed on return.
        if (error)
            *error = job.errorString();
        return result;
    }

    // Reads the folder back through a handler of its own; the shared pointer keeps the metadata
    // alive after that handler is gone. The code stays 0 if no answer came, because value(0) on an
    // empty spy gives an empty list and then an invalid variant.
    QSharedPointer<FolderMetadata> fetch(const QString &name, int *code)
    {
        EncryptedFolderMetadataHandler handler(_account, name, QStringLiteral("/"), _journal.get(), name);
        QSignalSpy finished(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(RootEncryptedFolderInfo::makeDefault(), EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
        // A fetch refused early can report before fetchMetadata returns. Waiting then would sit
        // out the full 20 seconds for a second signal.
        if (finished.isEmpty())
            finished.wait(20000);
        *code = finished.value(0).value(0).toInt();
        return handler.folderMetadata();
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::offerE2ee(_server, QStringLiteral("2.0"));
        _account = Test::makeE2eAccount(_server, _base, QStringLiteral("encrypt"), User, Password);
        // One entry that is true: initialization reported once and succeeded. If this fails, Qt
        // Test runs none of the test functions, which all rely on this account.
        QCOMPARE(Test::runInitialize(_account), QList<bool> { true });
        _journal = std::make_unique<SyncJournalDb>(
            Test::TestEnvironment::makeTempDir(QStringLiteral("journal")) + QStringLiteral("/.sync_journal.db"));
    }

    // Runs before each data row, so a fault armed by one row cannot hit the requests of the next.
    void init() { _server.clearFaults(); }

    void encryptEmptyFolder_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<ItemEncryptionStatus>("expected");
        // The reported status tells the two versions apart, while the journal is expected to hold
        // plain Encrypted in both rows.
        QTest::newRow("2.0") << "2.0" << ItemEncryptionStatus::EncryptedMigratedV2_0;
        QTest::newRow("1.2") << "1.2" << ItemEncryptionStatus::EncryptedMigratedV1_2;
    }

    void encryptEmptyFolder()
    {
        QFETCH(QString, version);
        QFETCH(ItemEncryptionStatus, expected);
        useVersion(version);
        const QString name = newFolder();
        // Starts from a value neither row expects, so the comparison cannot pass if the job never
        // reported a status.
        ItemEncryptionStatus status = ItemEncryptionStatus::NotEncrypted;
        QCOMPARE(encrypt(name, &status), QList<int> { EncryptFolderJob::Success });
        QCOMPARE(status, expected);
        QVERIFY(_server.fileInfo(User, name)->encrypted);
        QVERIFY(_server.encryptionLockToken(User, name).isEmpty());
        const auto document = _server.encryptionMetadata(User, name);
        // A failed QVERIFY leaves the test, so the dereference further down is reached only with a
        // document present.
        QVERIFY(document);
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(name, &record));
        QCOMPARE(record._e2eEncryptionStatus, JournalDbEncryptionStatus::Encrypted);

        int code = 0;
        const auto metadata = fetch(name, &code);
        QCOMPARE(code, 200);
        QVERIFY(metadata && metadata->isValid());
        QVERIFY(metadata->files().isEmpty());
        // These are checked for the 2.0 row alone. A newly encrypted folder has its owner as the
        // single user and one checksum for its first key; the version is read from the raw
        // document on the server, not through the handler.
        if (version == QLatin1String("2.0")) {
            QCOMPARE(metadata->folderUsers().keys(), QStringList { User });
            QCOMPARE(metadata->keyChecksums().size(), 1);
            QCOMPARE(QJsonDocument::fromJson(*document).object().value(QStringLiteral("version")).toString(),
                QStringLiteral("2.0"));
        }
    }

    // A failure after the flag was set leaves the flag and the marked record, but no lock.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("flagStays");
        // Here the flag request itself fails, so nothing has changed yet. In the next two rows the
        // flag is already set when the fault strikes, which is why it stays.
        QTest::newRow("flag refused") << QByteArray("PUT") << "/encrypted/" << 403 << false;
        QTest::newRow("lock refused") << QByteArray("POST") << "/lock/" << 423 << true;
        QTest::newRow("metadata refused") << QByteArray("POST") << "/meta-data/" << 500 << true;
    }

    void failures()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(bool, flagStays);
        useVersion(QStringLiteral("2.0"));
        const QString name = newFolder();
        _server.injectFault(Fault { method, path, status });
        QString error;
        // Exactly one Error is expected, so a job that reported a failure and then finished again
        // would not pass.
        QCOMPARE(encrypt(name, nullptr, &error), QList<int> { EncryptFolderJob::Error });
        QVERIFY(!error.isEmpty());
        QCOMPARE(_server.fileInfo(User, name)->encrypted, flagStays);
        QVERIFY(_server.encryptionLockToken(User, name).isEmpty());
        // This holds for the last row too, since there the upload of the document is what gets
        // refused.
        QVERIFY(!_server.encryptionMetadata(User, name));
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(name, &record));
        // The journal has to agree with the server's flag: a folder flagged there but unmarked
        // here would look like a plain one locally.
        QCOMPARE(record._e2eEncryptionStatus,
            flagStays ? JournalDbEncryptionStatus::Encrypted : JournalDbEncryptionStatus::NotEncrypted);
    }

    /// Runs a users job on `name` to its end; the code of every finished seen.
    QList<int> changeUsers(const QString &name, UpdateE2eeFolderUsersMetadataJob::Operation operation,
        const QString &userId, const QSslCertificate &certificate)
    {
        // On the heap, because a successful job deletes itself. The destroyed spy below records
        // whether that has happened.
        auto job = new UpdateE2eeFolderUsersMetadataJob(
            _account, _journal.get(), QStringLiteral("/"), operation, name, userId, certificate);
        QSignalSpy finished(job, &UpdateE2eeFolderUsersMetadataJob::finished);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start(false);
        // A job refused before any request may finish inside start, and then there is nothing left
        // to wait for.
        if (finished.isEmpty())
            finished.wait(20000);
        QList<int> codes;
        for (const auto &args : std::as_const(finished))
            codes << args.value(0).toInt();
        // With a single 200 the job is left to delete itself, and waiting for that also lets the
        // unlock complete before the caller checks the lock. With { -1 } and no destroyed signal
        // it is deleted here. If it is already gone, neither branch touches the pointer.
        if (codes == QList<int> { 200 } && destroyed.isEmpty())
            destroyed.wait(5000); // it deletes itself once unlocked
        else if (destroyed.isEmpty())
            delete job;
        return codes;
    }

    // Sharing a folder with a second user rotates the key; removing the user rotates it again.
    void folderUsers()
    {
        useVersion(QStringLiteral("2.0"));
        const QString name = newFolder();
        QCOMPARE(encrypt(name), QList<int> { EncryptFolderJob::Success });
        const Test::PemPair bob = Test::makeCertificate("bob", -1, 30);
        const QSslCertificate bobCertificate(bob.certificatePem, QSsl::Pem);

        QCOMPARE(changeUsers(name, UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("bob"), bobCertificate),
            QList<int> { 200 });
        QVERIFY(_server.encryptionLockToken(User, name).isEmpty());
        int code = 0;
        auto metadata = fetch(name, &code);
        QVERIFY(metadata && metadata->isValid());
        QCOMPARE(metadata->folderUsers().keys(), (QStringList { QStringLiteral("alice"), QStringLiteral("bob") }));
        // Checksums add up over the folder's life: one from encrypting, a second from adding bob.
        QCOMPARE(metadata->keyChecksums().size(), 2);

        // Removal goes by the user id, so an empty certificate is passed.
        QCOMPARE(changeUsers(name, UpdateE2eeFolderUsersMetadataJob::Remove, QStringLiteral("bob"), {}),
            QList<int> { 200 });
        metadata = fetch(name, &code);
        QVERIFY(metadata && metadata->isValid());
        QCOMPARE(metadata->folderUsers().keys(), QStringList { QStringLiteral("alice") });
        // Removing a user takes no checksum away; the new key adds a third.
        QCOMPARE(metadata->keyChecksums().size(), 3);

        // A refused store unlocks the folder and fails the job.
        _server.injectFault(Fault { "PUT", QStringLiteral("/meta-data/"), 500 });
        QCOMPARE(changeUsers(name, UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("bob"), bobCertificate),
            QList<int> { -1 });
        QVERIFY(_server.encryptionLockToken(User, name).isEmpty());
        // A folder with no encrypted record above it is refused before any request.
        _server.mkdir(User, QStringLiteral("plain"));
        // This folder was made on the server alone and has no journal record, unlike those from
        // newFolder.
        QCOMPARE(changeUsers(QStringLiteral("plain"), UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("bob"),
                     bobCertificate),
            QList<int> { -1 });
    }

    // Fetching an encrypted folder with no document: allowed as new metadata, refused otherwise.
    void fetchWithoutDocument()
    {
        useVersion(QStringLiteral("2.0"));
        const QString name = newFolder();
        // Sets the flag without running the job, which gives the same server state as a job whose
        // lock was refused: flagged, but with no document.
        QVERIFY(_server.setEncrypted(User, name, true));
        int code = 0;
        QVERIFY(!fetch(name, &code));
        QCOMPARE(code, 404);

        // The remaining steps share this one handler, because the upload needs the new metadata
        // that the fetch below leaves in it.
        EncryptedFolderMetadataHandler handler(_account, name, QStringLiteral("/"), _journal.get(), name);
        QSignalSpy fetched(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(RootEncryptedFolderInfo::makeDefault(), EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
        QVERIFY(fetched.wait(20000));
        // The handler reports success although the server has no document, so a caller in this
        // mode cannot conclude from 200 that one exists.
        QCOMPARE(fetched.first().value(0).toInt(), 200);
        QVERIFY(handler.folderMetadata()->isValid());

        // A folder never locked counts as unlocked.
        QSignalSpy unlocked(&handler, &EncryptedFolderMetadataHandler::folderUnlocked);
        handler.unlockFolder();
        // Checked without waiting: with no lock to release, the signal has to come from within
        // unlockFolder itself.
        QCOMPARE(unlocked.size(), 1);
        QCOMPARE(unlocked.first().value(1).toInt(), 204);

        // The first upload creates the document, under a lock released afterwards.
        QSignalSpy uploaded(&handler, &EncryptedFolderMetadataHandler::uploadFinished);
        handler.uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::DoNotKeepLock);
        QVERIFY(uploaded.wait(20000));
        QCOMPARE(uploaded.first().value(0).toInt(), 200);
        QVERIFY(_server.encryptionMetadata(User, name));
        QVERIFY(_server.encryptionLockToken(User, name).isEmpty());

        // A root info without a path is refused before any request.
        QSignalSpy refused(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(RootEncryptedFolderInfo(QString(), {}, {}, {}), EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
        // A new spy counts from here on, so the earlier fetch does not show up. Again there is no
        // wait, so the refusal has to be emitted during the call.
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.first().value(0).toInt(), -1);
    }
};

TLN_TEST_MAIN(TestEncryptFolderJob)
#include "tst_encryptfolderjob.moc"
