// Leaving an encrypted folder from the folder manager: this user leaves the folder's users
// metadata under the folder's lock, the folder goes for this user with that lock's token, and the
// lock is released; the other users keep a document they can read.

#include "foldertestsupport.h"

#include "capabilities.h"
#include "clientsideencryption.h"
#include "common/syncjournaldb.h"
#include "encryptfolderjob.h"
#include "updatee2eefolderusersmetadatajob.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <algorithm>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");
const QString Password = QStringLiteral("secret");

// Returns the userId of each entry in the document's "users" array, sorted. Text that is not JSON,
// or has no such array, gives an empty list, so a comparison with expected names fails instead of
// crashing.
QStringList usersOf(const QByteArray &document)
{
    QStringList users;
    const QJsonArray list = QJsonDocument::fromJson(document).object().value(QStringLiteral("users")).toArray();
    for (const QJsonValue &user : list)
        users << user.toObject().value(QStringLiteral("userId")).toString();
    // The order in the document does not matter to the tests: "bob", "alice" becomes "alice",
    // "bob" and equals the expected list.
    users.sort();
    return users;
}
} // namespace

// Both tests use the same server, accounts and FolderMan, and nothing is reset between them. They
// stay apart by using different remote names ("enc" against "Work" and "shared") and a local
// directory each.
class TestLeaveEncryptedShare : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountState *_alice = nullptr;
    AccountState *_bob = nullptr;
    // Released in cleanupTestCase() and not left to the destructor, so the folders are unloaded
    // while the test server still exists.
    std::unique_ptr<FolderMan> _folderMan;

    // Gives one account its end-to-end encryption keys and waits up to 60 seconds for them. It
    // returns false on a timeout, and also when initialisation finishes without the keys being
    // ready, which is why isInitialized() is asked as well.
    bool setUpKeys(AccountState *state)
    {
        const AccountPtr account = state->account();
        // Takes the server's capabilities as they are at this moment, so the encryption entry has
        // to be merged into them before this method is called.
        account->setCapabilities(_server.capabilities().toVariantMap());
        account->setE2eEncryptionKeysGenerationAllowed(true);
        account->setAskUserForMnemonic(true);
        // The spy has to exist before initialize() is called. The signal may come during that
        // call, and wait() only notices later ones, so the list is looked at first. The jobs
        // further down are awaited in the same way.
        QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
        account->e2e()->initialize(nullptr, account);
        return (!finished.isEmpty() || finished.wait(60000)) && account->e2e()->isInitialized();
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Alice, Password);
        _server.addUser(Bob, Password);
        // Done before the accounts are connected and their keys set up, since both depend on what
        // the server announces.
        _server.mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("2.0") } } } });
        _alice = Test::addConnectedAccount(_base, QStringLiteral("0"), Alice, Password);
        _bob = Test::addConnectedAccount(_base, QStringLiteral("1"), Bob, Password);
        QVERIFY(setUpKeys(_alice));
        QVERIFY(setUpKeys(_bob)); // the other user needs a certificate on the server
        _folderMan = std::make_unique<FolderMan>();
    }

    void cleanupTestCase()
    {
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    void leaveTakesTheUserOutOfTheMetadataFirst()
    {
        const AccountPtr account = _alice->account();
        QVERIFY(_server.mkdir(Alice, QStringLiteral("enc")));
        // The canonical path has symbolic links resolved, so the path given to leaveShare() below
        // starts with the same text as the folder's own path.
        const QString local = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("leave"))).canonicalFilePath();
        Folder *folder = _folderMan->addFolder(_alice, Test::definition(QStringLiteral("Leave"), local));
        QVERIFY(folder);
        QSignalSpy synced(folder, &Folder::syncFinished);
        _folderMan->scheduleFolder(folder);
        QVERIFY(synced.wait(30000));
        SyncJournalFileRecord record;
        // The first sync has put "enc" into the journal. The encryption job needs the file id from
        // this record, so an invalid record has to stop the test here.
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("enc"), &record) && record.isValid());
        EncryptFolderJob encrypt(account, folder->journalDb(), QStringLiteral("enc"), QStringLiteral("enc"),
            QStringLiteral("/"), record._fileId);
        QSignalSpy encrypted(&encrypt, &EncryptFolderJob::finished);
        encrypt.start();
        QVERIFY(!encrypted.isEmpty() || encrypted.wait(20000));
        QCOMPARE(encrypted.first().first().toInt(), int(EncryptFolderJob::Success));
        // Bob may read the folder too, as with a share.
        auto *add = new UpdateE2eeFolderUsersMetadataJob(account, folder->journalDb(), QStringLiteral("/"),
            UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("/enc"), Bob);
        QSignalSpy added(add, &UpdateE2eeFolderUsersMetadataJob::finished);
        add->start();
        QVERIFY(!added.isEmpty() || added.wait(20000));
        QCOMPARE(added.first().first().toInt(), 200);
        // Makes sure that Bob is really listed before Alice leaves; otherwise there would be no
        // other user whose access has to survive.
        QCOMPARE(usersOf(*_server.encryptionMetadata(Alice, QStringLiteral("enc"))), QStringList({ Alice, Bob }));
        // Read again because the earlier copy dates from before the encryption. leaveShare() is
        // given nothing but a path, so the journal has to know by now that the folder is
        // encrypted.
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("enc"), &record) && record.isE2eEncrypted());

        // Encrypting the folder and adding Bob sent requests of their own. They have to be gone
        // from the log, or they would be counted among the steps of leaving.
        _server.clearRequestLog();
        // The path ends in a slash here and has none in the next test, so both spellings are
        // covered.
        _folderMan->leaveShare(local + QStringLiteral("/enc/"));
        // leaveShare() reports nothing back to the test, so the server is polled. The folder
        // disappears before the lock is released, hence the second wait below; reading the log
        // right away could miss the last step.
        QTRY_VERIFY_WITH_TIMEOUT(!_server.exists(Alice, QStringLiteral("enc")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(
            [this] {
                // The release is the last step; the folder's own polls may come after it.
                const auto log = _server.requestLog();
                // The macro evaluates the whole expression again at each poll, so the lambda
                // fetches a fresh log every time.
                return std::any_of(log.cbegin(), log.cend(), [](const auto &request) {
                    return request.method == "DELETE" && request.path.contains(QLatin1String("/lock/"));
                });
            }(),
            30000);

        // In this order: lock, the users metadata without this user, the removal with the lock's
        // token, the release.
        QStringList steps;
        QByteArray tokenOfRemoval;
        // Reduces the log to the requests that matter. A POST whose path contains "/lock/" becomes
        // "POST lock"; reading the metadata changes nothing and is skipped, as are requests that
        // match no branch, such as the folder's polls.
        for (const auto &request : _server.requestLog()) {
            if (request.path.contains(QLatin1String("/lock/")))
                steps << QString::fromLatin1(request.method) + QStringLiteral(" lock");
            else if (request.path.contains(QLatin1String("/meta-data/")) && request.method != "GET")
                steps << QString::fromLatin1(request.method) + QStringLiteral(" metadata");
            else if (request.method == "DELETE" && request.path.endsWith(QLatin1String("/enc"))) {
                steps << QStringLiteral("DELETE folder");
                // Stays empty if no removal was seen or if it came without the header, and the
                // check after the list comparison catches both.
                tokenOfRemoval = request.header("e2e-token");
            }
        }
        // The lists have to be equal as a whole, so a second lock or a repeated metadata write
        // fails just like a wrong order. Removing the folder before writing the metadata would
        // swap the two middle entries.
        QCOMPARE(steps,
            QStringList({ QStringLiteral("POST lock"), QStringLiteral("PUT metadata"), QStringLiteral("DELETE folder"),
                QStringLiteral("DELETE lock") }));
        QVERIFY(!tokenOfRemoval.isEmpty());
    }

    // A folder synced below the account's root: leaving a share in it removes that share, not
    // what has the same name at the root.
    void leaveInFolderBelowTheRootRemovesOnlyThatShare()
    {
        // Two folders called "shared" exist, one in "Work" and one at the root. The sync folder
        // starts at "/Work", so its local "shared" stands for "Work/shared"; if that prefix were
        // dropped, the root's folder would be removed instead.
        QVERIFY(_server.mkdir(Alice, QStringLiteral("Work")));
        QVERIFY(_server.mkdir(Alice, QStringLiteral("Work/shared")));
        QVERIFY(_server.mkdir(Alice, QStringLiteral("shared")));
        const QString local = QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("below"))).canonicalFilePath();
        Folder *folder = _folderMan->addFolder(
            _alice, Test::definition(QStringLiteral("Below"), local, QStringLiteral("/Work")));
        QVERIFY(folder);
        QSignalSpy synced(folder, &Folder::syncFinished);
        _folderMan->scheduleFolder(folder);
        QVERIFY(synced.wait(30000));
        // Shows that the sync has created the share locally, so the path passed to leaveShare()
        // exists.
        QVERIFY(QFileInfo(local + QStringLiteral("/shared")).isDir());

        _folderMan->leaveShare(local + QStringLiteral("/shared"));
        QTRY_VERIFY_WITH_TIMEOUT(!_server.exists(Alice, QStringLiteral("Work/shared")), 30000);
        // Checked only after the right folder has gone, when a removal has demonstrably taken
        // place.
        QVERIFY(_server.exists(Alice, QStringLiteral("shared")));
    }
};

TLN_TEST_MAIN_IMPL(TestLeaveEncryptedShare, QApplication)
#include "tst_leaveencryptedshare.moc"
