// Runs of clients that cannot, or cannot yet, decrypt an encrypted folder: a start whose keys are
// not loaded, a run that starts while they load, a client whose journal still holds the folder as
// plain, a local folder of that name made before the keys, and tolvanecmd on the folder the
// desktop client synced. None of them may remove a local file, fetch a file again, or send a plain
// name or plain bytes into the folder.

#include "common/syncjournaldb.h"
#include "configfile.h"
#include "e2etestaccount.h"
#include "encryptfolderjob.h"
#include "filesystem.h"
#include "syncengine.h"
#include "testenvironment.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("carol");
const QString Password = QStringLiteral("secret");
const QString AccountId = QStringLiteral("encaccess");
constexpr qint64 OldMtime = 1700000000;
constexpr int FileCount = 20;
const QRegularExpression EncryptedName(QStringLiteral("^[0-9a-f]{32}$"));

// Old enough that a write in the test's own second still counts as a change.
bool writeLocal(const QString &path, const QByteArray &content)
{
    return Test::writeFileWithModTime(path, content, OldMtime);
}

/// One sync folder with its journal inside it, under the name every client of the folder uses;
/// engines come and go with the program that runs them.
struct Client
{
    QTemporaryDir dir { Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX") };
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<SyncEngine> engine;

    explicit Client(const QUrl &base)
    {
        QString url = base.toString();
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        journal = std::make_unique<SyncJournalDb>(
            local() + SyncJournalDb::makeDbName(local(), QUrl(url), QStringLiteral("/"), User));
    }

    QString local(const QString &relative = {}) const { return dir.path() + QLatin1Char('/') + relative; }

    /// A program start: a new engine of `account` on the same folder and journal.
    void start(const AccountPtr &account)
    {
        engine = std::make_unique<SyncEngine>(account, local(), SyncOptions(), QStringLiteral("/"), journal.get());
    }

    /// Runs to the end; the run's success.
    bool sync()
    {
        QSignalSpy finished(engine.get(), &SyncEngine::finished);
        QMetaObject::invokeMethod(engine.get(), &SyncEngine::startSync, Qt::QueuedConnection);
        if (!finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }

    QStringList blacklist()
    {
        bool ok = false;
        return journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    }
};

/// The requests that moved or changed a file's bytes or a name on the server.
QStringList transfers(const CorvathTestServer &server)
{
    QStringList seen;
    for (const auto &request : server.requestLog()) {
        if (!request.path.startsWith(QLatin1String("/remote.php/")))
            continue;
        if (request.method == "GET" || request.method == "PUT" || request.method == "DELETE"
            || request.method == "MKCOL" || request.method == "MOVE")
            seen << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
    }
    return seen;
}

} // namespace

class TestEncryptedFolderAccess : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    /// The account that set up the keys: the device that encrypts the folders.
    AccountPtr _owner;

    /// A program start of the same account: the keys are in the keychain, not in memory.
    AccountPtr restartedAccount()
    {
        AccountPtr account = Test::makeE2eAccount(_server, _base, AccountId, User, Password);
        account->setE2eEncryptionKeysGenerationAllowed(false);
        account->setAskUserForMnemonic(false);
        return account;
    }

    /// Gives `account` the owner's keys, as entering the recovery phrase would.
    void enterKeys(const AccountPtr &account) const
    {
        account->e2e()->setCertificate(_owner->e2e()->getCertificate());
        account->e2e()->setPrivateKey(_owner->e2e()->getPrivateKey());
        QMetaObject::invokeMethod(account->e2e(), "setMnemonic", Q_ARG(QString, _owner->e2e()->getMnemonic()));
    }

    /// Creates `name` on the server, syncs it into `client` and encrypts it as the settings do.
    bool encryptedFolder(Client &client, const QString &name)
    {
        if (!_server.mkdir(User, name) || !client.sync())
            return false;
        return encrypt(client, name);
    }

    bool encrypt(Client &client, const QString &name)
    {
        SyncJournalFileRecord record;
        if (!client.journal->getFileRecord(name, &record) || !record.isValid())
            return false;
        EncryptFolderJob job(_owner, client.journal.get(), name, name, QStringLiteral("/"), record._fileId);
        QSignalSpy finished(&job, &EncryptFolderJob::finished);
        job.start();
        if (finished.isEmpty() && !finished.wait(20000))
            return false;
        return finished.first().first().toInt() == EncryptFolderJob::Success;
    }

    /// `count` files below `folder`, one of them of a few MiB.
    static QMap<QString, QByteArray> someFiles(const QString &folder, int count)
    {
        QMap<QString, QByteArray> files;
        for (int i = 0; i < count; ++i) {
            const QString name = folder + QStringLiteral("/file%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            files.insert(name, i == 0 ? Test::randomBytes(3 * 1024 * 1024, 7) : QByteArray("content ") + name.toUtf8());
        }
        return files;
    }

    /// No request below the server's folders carried one of `plainNames`.
    void noPlainNameReachedTheServer(const QStringList &plainNames)
    {
        for (const auto &request : _server.requestLog()) {
            for (const QString &name : plainNames) {
                QVERIFY2(!request.path.contains(name), qPrintable(request.path));
                QVERIFY2(!request.header("Destination").contains(name.toUtf8()), qPrintable(request.path));
            }
        }
    }

    void onlyEncryptedNamesIn(const QString &folder)
    {
        for (const auto &info : _server.list(User, folder, true)) {
            const QString name = info.path.section(QLatin1Char('/'), -1);
            QVERIFY2(EncryptedName.match(name).hasMatch(), qPrintable(info.path));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::offerE2ee(_server, QStringLiteral("2.0"));
        _owner = Test::makeE2eAccount(_server, _base, AccountId, User, Password);
        QCOMPARE(Test::runInitialize(_owner), QList<bool> { true });
        QVERIFY(_owner->e2e()->canDecrypt());
        ConfigFile().setPromptDeleteFiles(false);
    }

    void init()
    {
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
    }

    // A start of the program whose first run comes before the keys (or while they load) keeps
    // every local file of the encrypted folder, puts nothing on the selective-sync list, says
    // that it left the folder out, and once the keys are in fetches nothing again.
    void testStartWithoutKeysKeepsTheFolder_data()
    {
        QTest::addColumn<bool>("keysLoadingAtStart");
        QTest::newRow("keys not loaded") << false;
        QTest::newRow("keys loading as the run starts") << true;
    }

    void testStartWithoutKeysKeepsTheFolder()
    {
        QFETCH(bool, keysLoadingAtStart);
        Client client(_base);
        client.start(_owner);
        QVERIFY(encryptedFolder(client, QStringLiteral("enc")));
        const auto files = someFiles(QStringLiteral("enc"), FileCount);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeLocal(client.local(it.key()), it.value()));
        QVERIFY(writeLocal(client.local(QStringLiteral("plain.txt")), "plain"));
        QVERIFY(client.sync());
        // Something changed on the server, so that the restarted client lists the folder.
        QVERIFY(_server.putFile(User, QStringLiteral("elsewhere.txt"), "elsewhere", OldMtime));
        const auto before = Test::filesBelow(client.dir.path());
        QCOMPARE(before.size(), FileCount + 1);

        for (int start = 0; start < 3; ++start) {
            AccountPtr restarted = restartedAccount();
            QVERIFY(!restarted->e2e()->canDecrypt());
            client.start(restarted);
            _server.clearRequestLog();
            if (keysLoadingAtStart) {
                QSignalSpy loaded(restarted->e2e(), &ClientSideEncryption::initializationFinished);
                restarted->e2e()->initialize(nullptr, restarted);
                QVERIFY(restarted->e2e()->isInitializing());
                QVERIFY(client.sync());
                QCOMPARE(loaded.size(), 1);
                QVERIFY(restarted->e2e()->canDecrypt());
                QCOMPARE(client.engine->skippedEncryptedFolders(), QStringList());
            } else {
                QVERIFY(!client.sync());
                QCOMPARE(client.engine->skippedEncryptedFolders(), QStringList { QStringLiteral("enc") });
            }
            auto expected = before;
            expected.insert(QStringLiteral("elsewhere.txt"), "elsewhere");
            QCOMPARE(Test::filesBelow(client.dir.path()), expected);
            QCOMPARE(client.blacklist(), QStringList());
            for (const QString &transfer : transfers(_server))
                QVERIFY2(transfer.endsWith(QLatin1String("/elsewhere.txt")), qPrintable(transfer));
            QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), FileCount);
        }

        // Once the keys are there, the folder is in sync as it was: nothing comes down again.
        AccountPtr withKeys = restartedAccount();
        QCOMPARE(Test::runInitialize(withKeys), QList<bool> { false });
        QVERIFY(withKeys->e2e()->canDecrypt());
        client.start(withKeys);
        _server.clearRequestLog();
        QVERIFY(client.sync());
        QCOMPARE(transfers(_server), QStringList());
        QCOMPARE(client.engine->skippedEncryptedFolders(), QStringList());
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/later.txt")), "later"));
        QVERIFY(client.sync());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), FileCount + 1);
        QCOMPARE(Test::filesBelow(client.dir.path()).size(), FileCount + 3);
    }

    // A run that waits for the keys ends at once when it is aborted, and has sent nothing.
    void testAbortWhileWaitingForKeys()
    {
        Client client(_base);
        AccountPtr restarted = restartedAccount();
        client.start(restarted);
        QSignalSpy loaded(restarted->e2e(), &ClientSideEncryption::initializationFinished);
        restarted->e2e()->initialize(nullptr, restarted);
        QVERIFY(restarted->e2e()->isInitializing());
        _server.clearRequestLog();
        QSignalSpy finished(client.engine.get(), &SyncEngine::finished);
        client.engine->startSync();
        QVERIFY(client.engine->isSyncRunning());
        QVERIFY(finished.isEmpty());
        client.engine->abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!client.engine->isSyncRunning());
        QVERIFY(loaded.wait(30000));
        // The keys that came in later start nothing by themselves.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        for (const auto &request : _server.requestLog())
            QVERIFY2(!request.path.startsWith(QLatin1String("/remote.php/")), qPrintable(request.path));
    }

    // The listing decides what is encrypted, not an older journal record: a folder encrypted on
    // another device after it reached this one, and a local folder of that name that was there
    // before this client had the keys, get no plain name and no plain byte from this client.
    void testListingDecidesWhatIsEncrypted_data()
    {
        QTest::addColumn<bool>("syncedWhilePlain");
        QTest::newRow("folder synced here while plain") << true;
        QTest::newRow("local folder made before the keys") << false;
    }

    void testListingDecidesWhatIsEncrypted()
    {
        QFETCH(bool, syncedWhilePlain);
        const QString folder = QStringLiteral("vault");
        Client owner(_base);
        owner.start(_owner);
        QVERIFY(_server.mkdir(User, folder));
        QVERIFY(owner.sync());

        Client other(_base);
        AccountPtr otherAccount = restartedAccount();
        if (syncedWhilePlain) {
            enterKeys(otherAccount);
            other.start(otherAccount);
            QVERIFY(other.sync());
            SyncJournalFileRecord record;
            QVERIFY(other.journal->getFileRecord(folder, &record) && record.isValid());
            QVERIFY(!record.isE2eEncrypted());
        }

        QVERIFY(encrypt(owner, folder));
        const auto files = someFiles(folder, 4);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeLocal(owner.local(it.key()), it.value()));
        QVERIFY(owner.sync());

        QStringList plainNames { QStringLiteral("newhere.txt") };
        for (const QString &path : files.keys())
            plainNames << path.section(QLatin1Char('/'), -1);
        if (!syncedWhilePlain) {
            // The same names, some with the same bytes, made here before any run.
            for (auto it = files.cbegin(); it != files.cend(); ++it)
                QVERIFY(writeLocal(other.local(it.key()), it.value()));
            QVERIFY(writeLocal(other.local(folder + QStringLiteral("/file01.txt")), "made here"));
            other.start(otherAccount);
            _server.clearRequestLog();
            QVERIFY(!other.sync());
            noPlainNameReachedTheServer(plainNames);
            QCOMPARE(other.blacklist(), QStringList());
            QCOMPARE(Test::readFile(other.local(folder + QStringLiteral("/file01.txt"))), QByteArray("made here"));
            enterKeys(otherAccount);
        }
        QVERIFY(writeLocal(other.local(folder + QStringLiteral("/newhere.txt")), "new here"));

        _server.clearRequestLog();
        other.start(otherAccount);
        other.sync();
        other.sync();
        noPlainNameReachedTheServer(plainNames);
        onlyEncryptedNamesIn(folder);
        for (const auto &request : _server.requestLog()) {
            if (request.method == "PUT" && request.path.startsWith(QLatin1String("/remote.php/")))
                QVERIFY2(!request.body.contains("new here"), qPrintable(request.path));
        }
        SyncJournalFileRecord record;
        QVERIFY(other.journal->getFileRecord(folder, &record) && record.isValid());
        QVERIFY(record.isE2eEncrypted());

        // What the other device made arrives encrypted and reads back on the first one; nothing
        // made before the keys was lost.
        QVERIFY(owner.sync());
        QCOMPARE(Test::readFile(owner.local(folder + QStringLiteral("/newhere.txt"))), QByteArray("new here"));
        QCOMPARE(Test::readFile(owner.local(folder + QStringLiteral("/file02.txt"))),
            files.value(folder + QStringLiteral("/file02.txt")));
        bool madeHereKept = false;
        const auto otherTree = Test::filesBelow(other.dir.path());
        for (auto it = otherTree.cbegin(); it != otherTree.cend(); ++it)
            madeHereKept |= it.value() == "made here";
        QVERIFY(syncedWhilePlain || madeHereKept);
    }

    // A metadata document the client refuses (rolled back, or its signature broken) leaves the
    // folder's files alone and fails the folder visibly, with the reason, not as a passing glitch.
    void testRefusedMetadataIsAnError_data()
    {
        QTest::addColumn<bool>("rolledBack");
        QTest::newRow("older document") << true;
        QTest::newRow("broken signature") << false;
    }

    void testRefusedMetadataIsAnError()
    {
        QFETCH(bool, rolledBack);
        const QString folder = QStringLiteral("refused");
        Client client(_base);
        client.start(_owner);
        QVERIFY(encryptedFolder(client, folder));
        QVERIFY(writeLocal(client.local(folder + QStringLiteral("/a.txt")), "a"));
        QVERIFY(client.sync());
        const QByteArray olderDocument = *_server.encryptionMetadata(User, folder);
        const QByteArray olderSignature = _server.encryptionSignature(User, folder);
        QVERIFY(writeLocal(client.local(folder + QStringLiteral("/b.txt")), "b"));
        QVERIFY(client.sync());

        if (rolledBack) {
            QVERIFY(_server.setEncryptionMetadata(User, folder, olderDocument, olderSignature));
        } else {
            QVERIFY(_server.setEncryptionMetadata(User, folder, *_server.encryptionMetadata(User, folder),
                QByteArray("bm90IGEgc2lnbmF0dXJl")));
        }
        // An entry nobody described makes the client list the folder again.
        QVERIFY(_server.putFile(User, folder + QStringLiteral("/00000000000000000000000000000000"), "stray"));
        SyncFileItemPtr folderItem;
        connect(client.engine.get(), &SyncEngine::itemCompleted, this, [&folderItem, folder](const SyncFileItemPtr &item) {
            if (item->_file == folder)
                folderItem = item;
        });
        QVERIFY(!client.sync());
        QVERIFY(folderItem);
        QCOMPARE(folderItem->_status, SyncFileItem::NormalError);
        QVERIFY(!folderItem->_errorString.isEmpty());
        QCOMPARE(Test::readFile(client.local(folder + QStringLiteral("/a.txt"))), QByteArray("a"));
        QCOMPARE(Test::readFile(client.local(folder + QStringLiteral("/b.txt"))), QByteArray("b"));
    }

    // tolvanecmd holds no keys: on the folder the desktop client synced it leaves the encrypted
    // folder and its local files alone, says once which folder it skipped, and fails the run.
    void testCmdLeavesEncryptedFolderAlone()
    {
        const QString program = QStringLiteral(TLN_BINARY_DIR "/tolvanecmd");
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
        Client client(_base);
        client.start(_owner);
        QVERIFY(encryptedFolder(client, QStringLiteral("enc")));
        const auto files = someFiles(QStringLiteral("enc"), FileCount);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeLocal(client.local(it.key()), it.value()));
        QVERIFY(writeLocal(client.local(QStringLiteral("plain.txt")), "plain"));
        QVERIFY(client.sync());
        client.engine.reset();
        client.journal->close();
        QVERIFY(_server.putFile(User, QStringLiteral("fromserver.txt"), "from the server", OldMtime));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/new-local.txt")), "not for the server"));
        const auto before = Test::filesBelow(client.dir.path());
        const QStringList journals = QDir(client.local()).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden);
        QCOMPARE(journals.size(), 1);

        _server.clearRequestLog();
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program,
            { QStringLiteral("-u"), User, QStringLiteral("-p"), Password, QStringLiteral("--non-interactive"),
                client.local(), _base.toString() });
        QVERIFY(process.waitForStarted());
        process.closeWriteChannel();
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            QFAIL("tolvanecmd did not finish");
        }
        const QByteArray output = process.readAll();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 1, output.right(3000).constData());

        auto expected = before;
        expected.insert(QStringLiteral("fromserver.txt"), "from the server");
        QCOMPARE(Test::filesBelow(client.dir.path()), expected);
        QCOMPARE(QDir(client.local()).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden), journals);
        for (const QString &transfer : transfers(_server))
            QVERIFY2(transfer.endsWith(QLatin1String("/fromserver.txt")), qPrintable(transfer));
        noPlainNameReachedTheServer({ QStringLiteral("new-local"), QStringLiteral("file0") });
        QCOMPARE(output.count("tolvanecmd cannot decrypt"), 1);
        QVERIFY2(output.contains("cannot decrypt; their local files were left as they are: enc"), output.right(3000).constData());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), FileCount);
    }
};

TLN_TEST_MAIN(TestEncryptedFolderAccess)
#include "tst_encryptedfolderaccess.moc"
