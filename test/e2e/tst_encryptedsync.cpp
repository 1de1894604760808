// Whole sync runs into and out of an encrypted folder against the test server: names and bytes
// stay encrypted on the server, a second client brings back the plain files, deletes keep server
// and metadata in step, and failures leave neither a lock nor lost files.

#include "clientsideencryptionjobs.h"
#include "clientsideencryptiontokenselector.h"
#include "common/syncjournaldb.h"
#include "configfile.h"
#include "e2etestaccount.h"
#include "e2etestcertificates.h"
#include "encryptedfoldermetadatahandler.h"
#include "encryptfolderjob.h"
#include "encryptionhelper.h"
#include "filesystem.h"
#include "foldermetadata.h"
#include "propagateuploadencrypted.h"
#include "secretlog.h"
#include "syncengine.h"
#include "testenvironment.h"
#include "updatee2eefolderusersmetadatajob.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <atomic>
#include <csignal>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::Fault;

namespace {
// Every debug line is kept, so that a test can show which names reached the log.
const bool everyLogLine = Test::enableEveryLogLine();

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
constexpr qint64 OldMtime = 1700000000;
const QRegularExpression EncryptedName(QStringLiteral("^[0-9a-f]{32}$"));

// Old enough that a write in the test's own second still counts as a change.
bool writeLocal(const QString &path, const QByteArray &content)
{
    return Test::writeFileWithModTime(path, content, OldMtime);
}

/// Copies the folder `from` into `to` (which exists), as a backup of a server's folder is taken.
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        const bool ok = it.fileInfo().isDir() ? QDir().mkpath(target) : QFile::copy(source, target);
        if (!ok)
            return false;
    }
    return true;
}

/// One sync folder with its own journal.
struct Client
{
    QTemporaryDir dir { Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX") };
    QTemporaryDir journalDir { Test::TestEnvironment::makeTempDir() + QStringLiteral("/dbXXXXXX") };
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<SyncEngine> engine;

    Client(const AccountPtr &account, qint64 chunkSize = 0)
        : journal(std::make_unique<SyncJournalDb>(journalDir.path() + QStringLiteral("/journal.db")))
    {
        SyncOptions options;
        if (chunkSize > 0) {
            options._initialChunkSize = chunkSize;
            options._targetChunkUploadDuration = 0;
        }
        engine = std::make_unique<SyncEngine>(
            account, dir.path() + QLatin1Char('/'), options, QStringLiteral("/"), journal.get());
    }

    QString local(const QString &relative = {}) const { return dir.path() + QLatin1Char('/') + relative; }

    /// Runs to the end; the run's success, and in `finishedCount` how many finished came.
    bool sync(int *finishedCount = nullptr)
    {
        QSignalSpy finished(engine.get(), &SyncEngine::finished);
        engine->startSync();
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        QSignalSpy settle(engine.get(), &SyncEngine::finished);
        settle.wait(100);
        if (finishedCount)
            *finishedCount = int(finished.size() + settle.size());
        return finished.first().first().toBool();
    }
};
/// Another device of the same user: a configuration folder of its own, so that nothing this
/// process remembered for the account (the folders' counters) is known to it. The settings are
/// carried over; the first device's folder comes back at the end of the scope.
struct OtherDevice
{
    QTemporaryDir confDir { Test::TestEnvironment::makeTempDir() + QStringLiteral("/deviceXXXXXX") };
    QString previous = ConfigFile().configPath();

    OtherDevice()
    {
        QFile::copy(ConfigFile().configFile(),
            confDir.path() + QLatin1Char('/') + QFileInfo(ConfigFile().configFile()).fileName());
        ConfigFile::setConfDir(confDir.path());
    }
    ~OtherDevice() { ConfigFile::setConfDir(previous); }
};
} // namespace

class TestEncryptedSync : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;

    /// Creates "enc" on the server, syncs it into `client` and encrypts it as the settings do.
    bool encryptedFolder(Client &client, const QString &name = QStringLiteral("enc"))
    {
        if (!_server.mkdir(User, name) || !client.sync())
            return false;
        SyncJournalFileRecord record;
        if (!client.journal->getFileRecord(name, &record) || !record.isValid())
            return false;
        EncryptFolderJob job(_account, client.journal.get(), name, name, QStringLiteral("/"), record._fileId);
        QSignalSpy finished(&job, &EncryptFolderJob::finished);
        job.start();
        if (finished.isEmpty() && !finished.wait(20000))
            return false;
        return finished.first().first().toInt() == EncryptFolderJob::Success;
    }

    /// The folder's metadata as the handler reads it; null when it cannot be read.
    QSharedPointer<FolderMetadata> metadataOf(Client &client, const QString &serverPath, const QString &topLevel)
    {
        EncryptedFolderMetadataHandler handler(_account, serverPath, QStringLiteral("/"), client.journal.get(), topLevel);
        QSignalSpy fetched(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
        if (fetched.isEmpty() && !fetched.wait(20000))
            return {};
        return fetched.first().first().toInt() == 200 ? handler.folderMetadata() : nullptr;
    }

    /// Plain name -> encrypted name of a folder's metadata.
    QMap<QString, QString> entriesOf(Client &client, const QString &serverPath, const QString &topLevel)
    {
        QMap<QString, QString> entries;
        if (const auto metadata = metadataOf(client, serverPath, topLevel)) {
            for (const auto &file : metadata->files())
                entries.insert(file.plainFilename, file.encryptedFilename);
        }
        return entries;
    }

    void noPlainNameReachedTheServer(const QStringList &plainNames)
    {
        for (const auto &request : _server.requestLog()) {
            for (const QString &name : plainNames) {
                QVERIFY2(!request.path.contains(name), qPrintable(request.path));
                QVERIFY2(!QString::fromUtf8(request.query).contains(name), qPrintable(request.path));
                QVERIFY2(!request.header("Destination").contains(name.toUtf8()), qPrintable(request.path));
            }
        }
    }

    /// The steps of an encrypted upload a server can refuse: the lock, the document's store, and
    /// the content sent after the document named it (`contentRow`).
    static void addRefusedUploadSteps(const char *contentRow)
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("lock refused") << QByteArray("POST") << "/lock/" << 423;
        QTest::newRow("metadata store fails") << QByteArray("PUT") << "/meta-data/" << 500;
        QTest::newRow(contentRow) << QByteArray("PUT") << "/enc/[0-9a-f]{32}$" << 412;
    }

    /// Locks the folder of `fileId` as a job of this program does, its token kept in `client`'s
    /// journal; the lock's token, empty when the lock was not granted.
    QByteArray takeFolderLock(Client &client, const QByteArray &fileId)
    {
        auto *lock = new LockEncryptFolderApiJob(_account, fileId,
            sha256FingerprintOf(_account->e2e()->getCertificate()), client.journal.get(),
            _account->e2e()->getPublicKey(), this);
        QSignalSpy locked(lock, &LockEncryptFolderApiJob::success);
        lock->start();
        if (locked.isEmpty() && !locked.wait(20000))
            return {};
        return locked.first().at(1).toByteArray();
    }

    /// The names of the files the server holds in `folder`.
    QStringList blobsIn(const QString &folder)
    {
        QStringList names;
        for (const auto &info : _server.list(User, folder))
            names << info.path.section(QLatin1Char('/'), -1);
        names.sort();
        return names;
    }

    /// Runs one sync of `client`'s folder in a process of its own and kills it (SIGKILL) once
    /// the unlock of a folder reaches the server, before that unlock is carried out; false when
    /// the process ended first. The journal is closed for the process and reopens on next use.
    bool killAtUnlock(Client &client) { return killAtRequest(client, "DELETE", QStringLiteral("/lock/")); }

    /// The same, killed once a request of `method` on a path matching `pathPattern` reaches the
    /// server; none of those requests is carried out.
    bool killAtRequest(Client &client, const QByteArray &method, const QString &pathPattern)
    {
        QTemporaryDir dir(Test::TestEnvironment::makeTempDir() + QStringLiteral("/capsXXXXXX"));
        const QString capabilities = dir.path() + QStringLiteral("/capabilities.json");
        if (!Test::writeFile(capabilities, QJsonDocument(_server.capabilities()).toJson()))
            return false;
        std::atomic<bool> arrived { false };
        Fault held { method, pathPattern, 503 };
        held.count = -1; // requests sent side by side are all held
        held.delayMs = 1000;
        held.onArrival = [&arrived] { arrived = true; };
        _server.injectFault(held);
        client.journal->close();
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("PELLION_FREE_SPACE_BYTES"), QStringLiteral("0"));
        environment.insert(QStringLiteral("PELLION_CRITICAL_FREE_SPACE_BYTES"), QStringLiteral("0"));
        // The killed process never removes the environment it made for itself: make it inside
        // this test's own, which goes when this process ends.
        environment.insert(QStringLiteral("TMPDIR"), dir.path());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(TLN_BINARY_DIR "/encryptedsyncprocess"),
            { _base.toString(), _account->id(), User, Password, capabilities, client.local(),
                client.journalDir.path() + QStringLiteral("/journal.db") });
        bool killed = false;
        if (process.waitForStarted()) {
            killed = QTest::qWaitFor(
                [&] { return arrived || process.state() != QProcess::Running; }, 60000) && arrived;
            if (killed)
                ::kill(pid_t(process.processId()), SIGKILL);
        }
        process.waitForFinished(20000);
        if (!killed)
            qWarning().noquote() << "the run ended before the kill:" << process.readAll().right(2000);
        // The held unlock is answered to a closed connection; it must not count as the next run's.
        QTest::qWaitFor([this] { return _server.requestsInProgress() == 0; }, 20000);
        _server.clearFaults();
        return killed;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(everyLogLine);
        Test::keepEveryLogLine();
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::offerE2ee(_server, QStringLiteral("2.0"));
        _server.mergeCapabilities(QJsonObject {
            { QStringLiteral("dav"), QJsonObject { { QStringLiteral("chunking"), QStringLiteral("1.0") } } } });
        _account = Test::makeE2eAccount(_server, _base, QStringLiteral("encsync"), User, Password);
        QCOMPARE(Test::runInitialize(_account), QList<bool> { true });
        ConfigFile().setPromptDeleteFiles(false);
    }

    void init()
    {
        Test::offerE2ee(_server, QStringLiteral("2.0"));
        _account->setCapabilities(_server.capabilities().toVariantMap());
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        Test::clearSecretLog();
    }

    void testRoundTrip()
    {
        constexpr qint64 Chunk = 1024 * 1024;
        Client first(_account, Chunk);
        QVERIFY(encryptedFolder(first));
        QVERIFY(_server.fileInfo(User, QStringLiteral("enc"))->encrypted);

        const QMap<QString, QByteArray> files {
            { QStringLiteral("enc/empty.txt"), QByteArray() },
            { QStringLiteral("enc/one.txt"), QByteArray("x") },
            { QStringLiteral("enc/page-less.bin"), Test::randomBytes(4095, 1) },
            { QStringLiteral("enc/page.bin"), Test::randomBytes(4096, 2) },
            { QStringLiteral("enc/chunked.bin"), Test::randomBytes(3 * 1024 * 1024, 3) },
            { QStringLiteral("enc/inner/deep.txt"), QByteArray("deep content") },
        };
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeLocal(first.local(it.key()), it.value()));
        // A plain file beside it: removing the encrypted folder later does not empty the account.
        QVERIFY(writeLocal(first.local(QStringLiteral("plain.txt")), "plain"));
        _server.clearRequestLog();
        QVERIFY(first.sync());

        // Only random names with sizes of the plain bytes plus the tag, one document per folder.
        const auto top = _server.list(User, QStringLiteral("enc"));
        QCOMPARE(top.size(), 6);
        QString innerServerPath;
        for (const auto &info : top) {
            const QString name = info.path.section(QLatin1Char('/'), -1);
            QVERIFY2(EncryptedName.match(name).hasMatch(), qPrintable(info.path));
            if (info.isDirectory)
                innerServerPath = info.path;
        }
        QVERIFY(!innerServerPath.isEmpty());
        QVERIFY(_server.fileInfo(User, innerServerPath)->encrypted);
        QVERIFY(_server.encryptionMetadata(User, QStringLiteral("enc")));
        QVERIFY(_server.encryptionMetadata(User, innerServerPath));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        const auto entries = entriesOf(first, QStringLiteral("enc"), QStringLiteral("enc"));
        QCOMPARE(entries.size(), 6);
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (it.key().startsWith(QLatin1String("enc/inner/")))
                continue;
            const QString stored = QStringLiteral("enc/") + entries.value(it.key().mid(4));
            QCOMPARE(_server.fileInfo(User, stored)->size, it.value().size() + 16);
            // A byte or two would turn up in random cipher text by chance.
            if (it.value().size() >= 8)
                QVERIFY(!_server.fileContent(User, stored).contains(it.value().left(64)));
        }
        // The encrypted copies went with their uploads.
        QCOMPARE(QDir(PropagateUploadEncrypted::temporaryFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(QFileInfo(PropagateUploadEncrypted::temporaryFolder()).permissions() & 0x0077, QFileDevice::Permissions());
        noPlainNameReachedTheServer({ QStringLiteral("empty.txt"), QStringLiteral("one.txt"),
            QStringLiteral("page"), QStringLiteral("chunked"), QStringLiteral("inner"), QStringLiteral("deep") });

        // An unchanged second run sends nothing.
        _server.clearRequestLog();
        QVERIFY(first.sync());
        for (const auto &request : _server.requestLog())
            QVERIFY2(request.method != "PUT" && request.method != "DELETE", qPrintable(request.path));

        // A fresh folder and journal bring everything back under the plain names.
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(first.dir.path()));
        QCOMPARE(Test::filesBelow(second.dir.path()).value(QStringLiteral("enc/chunked.bin")),
            files.value(QStringLiteral("enc/chunked.bin")));

        // An edit keeps the encrypted name and sends new bytes.
        const QString oneServer = QStringLiteral("enc/") + entries.value(QStringLiteral("one.txt"));
        const QByteArray before = _server.fileContent(User, oneServer);
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/one.txt")), QByteArray("y")));
        QVERIFY(FileSystem::setModTime(first.local(QStringLiteral("enc/one.txt")), OldMtime + 10));
        QVERIFY(first.sync());
        QVERIFY(_server.exists(User, oneServer));
        QVERIFY(_server.fileContent(User, oneServer) != before);
        QCOMPARE(entriesOf(first, QStringLiteral("enc"), QStringLiteral("enc")).value(QStringLiteral("one.txt")),
            entries.value(QStringLiteral("one.txt")));
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/one.txt"))), QByteArray("y"));

        // A local delete removes the file and its entry.
        QVERIFY(QFile::remove(first.local(QStringLiteral("enc/page.bin"))));
        QVERIFY(first.sync());
        QVERIFY(!_server.exists(User, QStringLiteral("enc/") + entries.value(QStringLiteral("page.bin"))));
        QVERIFY(!entriesOf(first, QStringLiteral("enc"), QStringLiteral("enc")).contains(QStringLiteral("page.bin")));
        QVERIFY(second.sync());
        QVERIFY(!QFile::exists(second.local(QStringLiteral("enc/page.bin"))));
        QVERIFY(QFile::exists(second.local(QStringLiteral("enc/one.txt"))));

        // Deleting the encrypted folder takes its contents, its flag and itself.
        QVERIFY(QDir(first.local(QStringLiteral("enc"))).removeRecursively());
        QVERIFY(first.sync());
        QVERIFY(!_server.exists(User, QStringLiteral("enc")));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(second.sync());
        QVERIFY(!QFile::exists(second.local(QStringLiteral("enc"))));
    }

    // Uploads, downloads, an edit, a rename and deletes inside the encrypted folder log the
    // entries under their encrypted or redacted names, never under the plain ones.
    void testLogShowsNoPlainName()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/quietmarsh.txt")), "marsh"));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/hiddengrove/deeplantern.bin")), "lantern"));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/hiddengrove/paleotter.txt")), "otter"));
        QVERIFY(first.sync());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/hiddengrove/deeplantern.bin"))), QByteArray("lantern"));

        QVERIFY(writeLocal(first.local(QStringLiteral("enc/quietmarsh.txt")), "marsh, edited"));
        QVERIFY(FileSystem::setModTime(first.local(QStringLiteral("enc/quietmarsh.txt")), OldMtime + 10));
        QVERIFY(QFile::rename(first.local(QStringLiteral("enc/hiddengrove/paleotter.txt")),
            first.local(QStringLiteral("enc/hiddengrove/swiftheron.txt"))));
        QVERIFY(first.sync());
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/quietmarsh.txt"))), QByteArray("marsh, edited"));
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/hiddengrove/swiftheron.txt"))), QByteArray("otter"));

        QVERIFY(QDir(second.local(QStringLiteral("enc/hiddengrove"))).removeRecursively());
        QVERIFY(second.sync());
        QVERIFY(first.sync());
        QVERIFY(!QFile::exists(first.local(QStringLiteral("enc/hiddengrove"))));

        const QString leaked = Test::lineWithSecret({ QStringLiteral("quietmarsh"), QStringLiteral("hiddengrove"),
            QStringLiteral("deeplantern"), QStringLiteral("paleotter"), QStringLiteral("swiftheron") });
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked));
        // The items were logged all the same, under their server names.
        const auto entries = entriesOf(first, QStringLiteral("enc"), QStringLiteral("enc"));
        QVERIFY(entries.contains(QStringLiteral("quietmarsh.txt")));
        QVERIFY(Test::keptDebugLine(entries.value(QStringLiteral("quietmarsh.txt"))));
    }

    // Sharing a synced tree with a second user stores the documents below the top again with the
    // new key; the tree stays readable for a fresh client of the owner.
    void testSecondUserOnASyncedTree()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/top.txt")), "top"));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/sub/deep.txt")), "deep"));
        QVERIFY(first.sync());
        QString subServerPath;
        for (const auto &info : _server.list(User, QStringLiteral("enc"))) {
            if (info.isDirectory)
                subServerPath = info.path;
        }
        QVERIFY(!subServerPath.isEmpty());
        const QByteArray subBefore = *_server.encryptionMetadata(User, subServerPath);

        const Test::PemPair bob = Test::makeCertificate("bob", -1, 30);
        auto *job = new UpdateE2eeFolderUsersMetadataJob(_account, first.journal.get(), QStringLiteral("/"),
            UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("enc"), QStringLiteral("bob"),
            QSslCertificate(bob.certificatePem, QSsl::Pem));
        QSignalSpy finished(job, &UpdateE2eeFolderUsersMetadataJob::finished);
        job->start(false);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().toInt(), 200);

        const auto top = metadataOf(first, QStringLiteral("enc"), QStringLiteral("enc"));
        QVERIFY(top);
        QCOMPARE(top->folderUsers().keys(), (QStringList { QStringLiteral("alice"), QStringLiteral("bob") }));
        QCOMPARE(top->keyChecksums().size(), 2);
        QVERIFY(*_server.encryptionMetadata(User, subServerPath) != subBefore);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());

        Client fresh(_account);
        QVERIFY(fresh.sync());
        QCOMPARE(Test::readFile(fresh.local(QStringLiteral("enc/sub/deep.txt"))), QByteArray("deep"));
        QCOMPARE(Test::readFile(fresh.local(QStringLiteral("enc/top.txt"))), QByteArray("top"));

        // Bob's own keys open the document he was added to, with the owner's entries.
        AccountPtr bobAccount
            = Test::makeE2eAccount(_server, _base, QStringLiteral("encsyncbob"), QStringLiteral("bob"), Password);
        bobAccount->e2e()->setCertificate(QSslCertificate(bob.certificatePem, QSsl::Pem));
        bobAccount->e2e()->setPrivateKey(bob.keyPem);
        QMetaObject::invokeMethod(bobAccount->e2e(), "setMnemonic",
            Q_ARG(QString, QStringLiteral("one two three four five six seven eight nine ten eleven twelve")));
        const auto openedBy = [this](const AccountPtr &account) {
            // Wrapped as the server's metadata reply carries it.
            const QJsonObject reply { { QStringLiteral("ocs"),
                QJsonObject { { QStringLiteral("data"),
                    QJsonObject { { QStringLiteral("meta-data"),
                        QString::fromUtf8(*_server.encryptionMetadata(User, QStringLiteral("enc"))) } } } } } };
            FolderMetadata metadata(account, QStringLiteral("/"), QJsonDocument(reply).toJson(QJsonDocument::Compact),
                RootEncryptedFolderInfo(QStringLiteral("/"), {}, {}, {}),
                _server.encryptionSignature(User, QStringLiteral("enc")));
            QStringList names;
            for (const auto &file : metadata.files())
                names << file.plainFilename;
            names.sort();
            return metadata.isValid() ? names : QStringList { QStringLiteral("<unreadable>") };
        };
        QCOMPARE(openedBy(bobAccount), openedBy(_account));
        QVERIFY2(openedBy(bobAccount).contains(QStringLiteral("top.txt")),
            qPrintable(openedBy(_account).join(QLatin1Char(','))));

        // Removing him rotates the key: a third checksum, and his key opens no newer document.
        auto *removal = new UpdateE2eeFolderUsersMetadataJob(_account, first.journal.get(), QStringLiteral("/"),
            UpdateE2eeFolderUsersMetadataJob::Remove, QStringLiteral("enc"), QStringLiteral("bob"));
        QSignalSpy removed(removal, &UpdateE2eeFolderUsersMetadataJob::finished);
        removal->start(false);
        QVERIFY(removed.wait(20000));
        QCOMPARE(removed.first().first().toInt(), 200);
        const auto afterRemoval = metadataOf(first, QStringLiteral("enc"), QStringLiteral("enc"));
        QVERIFY(afterRemoval);
        QCOMPARE(afterRemoval->folderUsers().keys(), QStringList { QStringLiteral("alice") });
        QCOMPARE(afterRemoval->keyChecksums().size(), 3);
        QCOMPARE(openedBy(bobAccount), QStringList { QStringLiteral("<unreadable>") });
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/sub/later.txt")), "later"));
        QVERIFY(first.sync());
        Client afterwards(_account);
        QVERIFY(afterwards.sync());
        QCOMPARE(Test::readFile(afterwards.local(QStringLiteral("enc/sub/later.txt"))), QByteArray("later"));
    }

    // A file another user dropped into the folder (its entry under "filedrop", its bytes under a
    // random name) is taken into the entries and downloaded; the next document has no drop left.
    void testDroppedFileIsTakenIn()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/own.txt")), "own"));
        QVERIFY(client.sync());

        const QByteArray plain("dropped by someone else");
        const QByteArray fileKey = EncryptionHelper::generateRandom(16);
        const QByteArray iv = EncryptionHelper::generateRandom(16);
        QByteArray cipher;
        QByteArray fileTag;
        QVERIFY(EncryptionHelper::dataEncryption(fileKey, iv, plain, cipher, fileTag));
        const QString droppedName = EncryptionHelper::generateRandomFilename();
        // The encrypted bytes already end with the tag.
        QVERIFY(_server.putFile(User, QStringLiteral("enc/") + droppedName, cipher, OldMtime));

        const QJsonObject inner { { QStringLiteral("key"), QString::fromLatin1(fileKey.toBase64()) },
            { QStringLiteral("filename"), QStringLiteral("dropped.txt") },
            { QStringLiteral("mimetype"), QStringLiteral("text/plain") },
            { QStringLiteral("nonce"), QString::fromLatin1(iv.toBase64()) },
            { QStringLiteral("authenticationTag"), QString::fromLatin1(fileTag.toBase64()) } };
        const QByteArray dropKey = EncryptionHelper::generateRandom(16);
        const QByteArray dropNonce = EncryptionHelper::generateRandom(16);
        QByteArray dropTag;
        const QByteArray block = EncryptionHelper::gzipThenEncryptData(
            dropKey, QJsonDocument(inner).toJson(QJsonDocument::Compact), dropNonce, dropTag);
        ClientSideEncryption *e2e = _account->e2e();
        const auto wrappedKey =
            EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, dropKey);
        QVERIFY(wrappedKey);
        const QJsonObject entry { { QStringLiteral("ciphertext"), QString::fromLatin1(block.toBase64()) },
            { QStringLiteral("nonce"), QString::fromLatin1(dropNonce.toBase64()) },
            { QStringLiteral("authenticationTag"), QString::fromLatin1(dropTag.toBase64()) },
            { QStringLiteral("users"),
                QJsonArray { QJsonObject { { QStringLiteral("userId"), User },
                    { QStringLiteral("encryptedFiledropKey"), QString::fromLatin1(*wrappedKey) } } } } };
        QJsonObject document = QJsonDocument::fromJson(*_server.encryptionMetadata(User, QStringLiteral("enc"))).object();
        document.insert(QStringLiteral("filedrop"), QJsonObject { { droppedName, entry } });
        // The signature does not cover the drop: the stored one still holds.
        QVERIFY(_server.setEncryptionMetadata(User, QStringLiteral("enc"), QJsonDocument(document).toJson(),
            _server.encryptionSignature(User, QStringLiteral("enc"))));

        QVERIFY(client.sync());
        QVERIFY(client.sync());
        QCOMPARE(Test::readFile(client.local(QStringLiteral("enc/dropped.txt"))), plain);
        QCOMPARE(Test::readFile(client.local(QStringLiteral("enc/own.txt"))), QByteArray("own"));
        const QJsonObject stored = QJsonDocument::fromJson(*_server.encryptionMetadata(User, QStringLiteral("enc"))).object();
        QVERIFY(!stored.contains(QStringLiteral("filedrop")));
        QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).value(QStringLiteral("dropped.txt")), droppedName);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
    }

    // A rename inside the encrypted folder reaches the other client under the new plain name.
    void testRenameInsideEncryptedFolder()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/before.txt")), "moving"));
        QVERIFY(writeLocal(first.local(QStringLiteral("plain.txt")), "plain"));
        QVERIFY(first.sync());
        Client second(_account);
        QVERIFY(second.sync());

        QVERIFY(QFile::rename(first.local(QStringLiteral("enc/before.txt")), first.local(QStringLiteral("enc/after.txt"))));
        QVERIFY(first.sync());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 1);
        const auto entries = entriesOf(first, QStringLiteral("enc"), QStringLiteral("enc"));
        QCOMPARE(entries.keys(), QStringList { QStringLiteral("after.txt") });
        QVERIFY(second.sync());
        QVERIFY(!QFile::exists(second.local(QStringLiteral("enc/before.txt"))));
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/after.txt"))), QByteArray("moving"));
        noPlainNameReachedTheServer({ QStringLiteral("before"), QStringLiteral("after") });
    }

    // Both clients change the same file: the later one keeps its version as a conflict copy and
    // takes the server's.
    void testConflictInsideEncryptedFolder()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/shared.txt")), "base"));
        QVERIFY(first.sync());
        Client second(_account);
        QVERIFY(second.sync());

        QVERIFY(writeLocal(first.local(QStringLiteral("enc/shared.txt")), "first's edit"));
        QVERIFY(FileSystem::setModTime(first.local(QStringLiteral("enc/shared.txt")), OldMtime + 10));
        QVERIFY(first.sync());
        QVERIFY(writeLocal(second.local(QStringLiteral("enc/shared.txt")), "second's edit"));
        QVERIFY(FileSystem::setModTime(second.local(QStringLiteral("enc/shared.txt")), OldMtime + 20));
        second.sync();
        second.sync();
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/shared.txt"))), QByteArray("first's edit"));
        const QStringList conflicts = QDir(second.local(QStringLiteral("enc")))
                                          .entryList({ QStringLiteral("*conflict*") }, QDir::Files);
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/") + conflicts.first())), QByteArray("second's edit"));
        // This server does not take conflict copies: the copy stays with the client that made it.
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 1);
        QVERIFY(first.sync());
        QCOMPARE(Test::readFile(first.local(QStringLiteral("enc/shared.txt"))), QByteArray("first's edit"));
        QVERIFY(!QFile::exists(first.local(QStringLiteral("enc/") + conflicts.first())));
        noPlainNameReachedTheServer({ QStringLiteral("shared"), QStringLiteral("conflict") });
    }

    // A changed byte of the stored ciphertext fails the download: the local file stays as it was
    // and no temporary file is left.
    void testTamperedContentLosesNothing()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/doc.txt")), "version one"));
        QVERIFY(first.sync());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/doc.txt"))), QByteArray("version one"));

        QVERIFY(writeLocal(first.local(QStringLiteral("enc/doc.txt")), "version two"));
        QVERIFY(FileSystem::setModTime(first.local(QStringLiteral("enc/doc.txt")), OldMtime + 10));
        QVERIFY(first.sync());
        const auto stored = _server.list(User, QStringLiteral("enc"));
        QCOMPARE(stored.size(), 1);
        QByteArray tampered = _server.fileContent(User, stored.first().path);
        tampered[0] = char(tampered.at(0) ^ 0x01);
        QVERIFY(_server.putFile(User, stored.first().path, tampered, OldMtime + 20));

        QVERIFY(!second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/doc.txt"))), QByteArray("version one"));
        QCOMPARE(QDir(second.local(QStringLiteral("enc"))).entryList(QDir::Files | QDir::Hidden),
            QStringList { QStringLiteral("doc.txt") });
    }

    // A tree written on a 1.2 server is migrated to 2.0 in the run after the server moved on.
    void testMigrationTo20()
    {
        const auto useVersion = [this](const QString &version) {
            Test::offerE2ee(_server, version);
            _account->setCapabilities(_server.capabilities().toVariantMap());
        };
        useVersion(QStringLiteral("1.2"));
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/old.txt")), "old"));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/sub/inner.txt")), "inner"));
        QVERIFY(client.sync());
        const auto versionOf = [this](const QString &path) {
            const QJsonObject document = QJsonDocument::fromJson(*_server.encryptionMetadata(User, path)).object();
            return document.contains(QStringLiteral("version"))
                ? document.value(QStringLiteral("version")).toString()
                : document.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("version")).toVariant().toString();
        };
        QCOMPARE(versionOf(QStringLiteral("enc")), QStringLiteral("1.2"));

        useVersion(QStringLiteral("2.0"));
        client.sync();
        // The folders below take the new format's status in the run that migrated them.
        const auto statusOf = [&client](const QString &path) {
            SyncJournalFileRecord record;
            return client.journal->getFileRecord(path, &record)
                ? record._e2eEncryptionStatus
                : EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
        };
        QCOMPARE(
            statusOf(QStringLiteral("enc")), EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0);
        QCOMPARE(statusOf(QStringLiteral("enc/sub")),
            EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0);
        QVERIFY(client.sync());
        QCOMPARE(versionOf(QStringLiteral("enc")), QStringLiteral("2.0"));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/old.txt"))), QByteArray("old"));
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/sub/inner.txt"))), QByteArray("inner"));
    }

    // A folder once seen at 2.0 never takes a document of an older format, which would carry
    // neither a signature nor a counter to check.
    void testOlderFormatRefused()
    {
        const auto useVersion = [this](const QString &version) {
            Test::offerE2ee(_server, version);
            _account->setCapabilities(_server.capabilities().toVariantMap());
        };
        useVersion(QStringLiteral("1.2"));
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/old.txt")), "old"));
        QVERIFY(client.sync());
        const QByteArray olderFormat = *_server.encryptionMetadata(User, QStringLiteral("enc"));
        useVersion(QStringLiteral("2.0"));
        client.sync();
        QVERIFY(client.sync());
        QVERIFY(_server.encryptionMetadata(User, QStringLiteral("enc")) != olderFormat);

        QVERIFY(_server.setEncryptionMetadata(User, QStringLiteral("enc"), olderFormat, {}));
        // A new ETag makes the client read the folder again.
        QVERIFY(_server.putFile(User, QStringLiteral("enc/00000000000000000000000000000000"), "stray"));
        QVERIFY(_server.remove(User, QStringLiteral("enc/00000000000000000000000000000000")));
        _server.clearRequestLog();
        QVERIFY(!client.sync());
        // Refused as it came: nothing was built on it (such as a migration under a new lock).
        for (const auto &request : _server.requestLog())
            QVERIFY2(!request.path.contains(QLatin1String("/lock/")), qPrintable(request.path));
        QCOMPARE(*_server.encryptionMetadata(User, QStringLiteral("enc")), olderFormat);
        QCOMPARE(Test::readFile(client.local(QStringLiteral("enc/old.txt"))), QByteArray("old"));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
    }

    // A server that lost a folder's document (it answers 404) gets no empty one in its place
    // while the folder has entries: that would make every entry unreadable on every device.
    void testLostMetadataIsNotReplacedWithAnEmptyOne()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/a.txt")), "a"));
        QVERIFY(client.sync());
        const QByteArray document = *_server.encryptionMetadata(User, QStringLiteral("enc"));
        const QByteArray signature = _server.encryptionSignature(User, QStringLiteral("enc"));

        // The server loses it after the run's listing has read it, before the upload reads it.
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/b.txt")), "b"));
        _server.injectFault(Fault { "GET", QStringLiteral("/meta-data/"), 0 });
        Fault losing { "GET", QStringLiteral("/meta-data/"), 0 };
        losing.count = 1;
        losing.onArrival = [this] { _server.setEncryptionMetadata(User, QStringLiteral("enc"), QByteArray(), {}); };
        _server.injectFault(losing);
        QVERIFY(!client.sync());
        _server.clearFaults();
        QVERIFY(!_server.encryptionMetadata(User, QStringLiteral("enc")));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 1);
        QCOMPARE(Test::readFile(client.local(QStringLiteral("enc/a.txt"))), QByteArray("a"));

        // The server gets its document back (from a backup, say): the folder goes on.
        QVERIFY(_server.setEncryptionMetadata(User, QStringLiteral("enc"), document, signature));
        client.journal->wipeErrorBlacklist();
        QVERIFY(client.sync());
        QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).keys(),
            QStringList({ QStringLiteral("a.txt"), QStringLiteral("b.txt") }));
    }

    // A lock whose release failed is rolled back when it expires on the server: the counter of
    // the document stored under it never counted, so the folder takes uploads again, on this
    // client and on another that read the folder while it was locked.
    void testCounterCountsOnceTheServerKeepsIt()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/a.txt")), "a"));
        QVERIFY(client.sync());
        Client second(_account);
        QVERIFY(second.sync());

        // The document that describes b.txt is stored under the lock, then the content and the
        // release fail.
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/b.txt")), "b"));
        _server.injectFault(Fault { "PUT", QStringLiteral("/enc/[0-9a-f]{32}$"), 503 });
        _server.injectFault(Fault { "DELETE", QStringLiteral("/lock/"), 503, {}, {}, -1 });
        QVERIFY(!client.sync());
        _server.clearFaults();
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });
        // The other client reads the folder while it is locked.
        QVERIFY(_server.putFile(User, QStringLiteral("enc/00000000000000000000000000000000"), "stray"));
        QVERIFY(_server.remove(User, QStringLiteral("enc/00000000000000000000000000000000")));
        QVERIFY(second.sync());
        _server.setEncryptionLockTimeout(0);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        _server.setEncryptionLockTimeout(1800);

        client.journal->wipeErrorBlacklist();
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/c.txt")), "c"));
        QVERIFY(client.sync());
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        QVERIFY(writeLocal(second.local(QStringLiteral("enc/d.txt")), "d"));
        QVERIFY(second.sync());
        QVERIFY(client.sync());
        for (Client *c : { &client, &second }) {
            QCOMPARE(entriesOf(*c, QStringLiteral("enc"), QStringLiteral("enc")).keys(),
                QStringList({ QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"),
                    QStringLiteral("d.txt") }));
            for (const char *name : { "a", "b", "c", "d" })
                QCOMPARE(Test::readFile(c->local(QStringLiteral("enc/%1.txt").arg(QLatin1String(name)))),
                    QByteArray(name));
        }
    }

    // A failed metadata read deletes nothing, and the next run recovers.
    void testMetadataReadFailureKeepsLocalFiles()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/kept.txt")), "kept"));
        QVERIFY(first.sync());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/kept.txt"))), QByteArray("kept"));

        // Makes the second client list the folder again.
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/new.txt")), "new"));
        QVERIFY(first.sync());
        _server.injectFault(Fault { "GET", QStringLiteral("/meta-data/"), 503 });
        second.sync();
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/kept.txt"))), QByteArray("kept"));
        QVERIFY(_server.list(User, QStringLiteral("enc")).size() == 2);
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/new.txt"))), QByteArray("new"));
    }

    // An older document brought back on the server (a roll-back) is refused, and a document that
    // lost an entry deletes nothing locally either.
    void testOlderDocumentDeletesNothing()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/a.txt")), "a"));
        QVERIFY(client.sync());
        const QByteArray olderDocument = *_server.encryptionMetadata(User, QStringLiteral("enc"));
        const QByteArray olderSignature = _server.encryptionSignature(User, QStringLiteral("enc"));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/b.txt")), "b"));
        QVERIFY(client.sync());
        Client second(_account);
        QVERIFY(second.sync());
        QVERIFY(QFile::exists(second.local(QStringLiteral("enc/b.txt"))));

        QVERIFY(_server.setEncryptionMetadata(User, QStringLiteral("enc"), olderDocument, olderSignature));
        // An entry nobody described makes both clients list the folder again.
        QVERIFY(_server.putFile(User, QStringLiteral("enc/00000000000000000000000000000000"), "stray"));
        // The first client saw the newer counter: the older document is refused.
        QVERIFY(!client.sync());
        // A client without that memory may read it, but keeps what the document forgot.
        {
            OtherDevice device;
            second.sync();
        }
        for (Client *c : { &client, &second }) {
            QCOMPARE(Test::readFile(c->local(QStringLiteral("enc/a.txt"))), QByteArray("a"));
            QCOMPARE(Test::readFile(c->local(QStringLiteral("enc/b.txt"))), QByteArray("b"));
            QVERIFY(!QFile::exists(c->local(QStringLiteral("enc/00000000000000000000000000000000"))));
        }
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 3);
    }

    // A device that never saw the newer document accepts a rolled-back one (it cannot know
    // better) but never signs it again: with no change of its user it neither locks the folder
    // nor stores a document. The devices that saw the newer counter keep refusing it, also after
    // their keys were forgotten and set up again, and nobody loses a file.
    void testRolledBackDocumentIsNeverSignedAgain()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/a.txt")), "a"));
        QVERIFY(first.sync());
        const QByteArray olderDocument = *_server.encryptionMetadata(User, QStringLiteral("enc"));
        const QByteArray olderSignature = _server.encryptionSignature(User, QStringLiteral("enc"));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/b.txt")), "b"));
        QVERIFY(first.sync());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/b.txt"))), QByteArray("b"));

        QVERIFY(_server.setEncryptionMetadata(User, QStringLiteral("enc"), olderDocument, olderSignature));
        // An entry nobody described makes every client list the folder again.
        QVERIFY(_server.putFile(User, QStringLiteral("enc/00000000000000000000000000000000"), "stray"));
        QVERIFY(!first.sync());

        {
            OtherDevice device;
            AccountPtr third = Test::makeE2eAccount(_server, _base, QStringLiteral("encsyncthird"), User, Password);
            third->e2e()->setCertificate(_account->e2e()->getCertificate());
            third->e2e()->setPrivateKey(_account->e2e()->getPrivateKey());
            QMetaObject::invokeMethod(third->e2e(), "setMnemonic", Q_ARG(QString, _account->e2e()->getMnemonic()));
            Client thirdClient(third);
            _server.clearRequestLog();
            thirdClient.sync();
            QCOMPARE(Test::readFile(thirdClient.local(QStringLiteral("enc/a.txt"))), QByteArray("a"));
            // Runs with nothing changed locally, as the tray starts them.
            thirdClient.journal->wipeErrorBlacklist();
            thirdClient.sync();
            thirdClient.journal->wipeErrorBlacklist();
            thirdClient.sync();
            for (const auto &request : _server.requestLog()) {
                QVERIFY2(!(request.method == "POST" && request.path.contains(QLatin1String("/lock/"))),
                    qPrintable(request.path));
                QVERIFY2(!(request.method == "PUT" && request.path.contains(QLatin1String("/meta-data/"))),
                    qPrintable(request.path));
            }
            QCOMPARE(*_server.encryptionMetadata(User, QStringLiteral("enc")), olderDocument);
        }

        // "Disable encryption" and a new set-up on this device keep what the account's keys saw.
        // (An account object of its own, so that the keychain entries of the others stay.)
        AccountPtr again = Test::makeE2eAccount(_server, _base, QStringLiteral("encsyncagain"), User, Password);
        const auto enterKeys = [this, &again] {
            again->e2e()->setCertificate(_account->e2e()->getCertificate());
            again->e2e()->setPrivateKey(_account->e2e()->getPrivateKey());
            QMetaObject::invokeMethod(again->e2e(), "setMnemonic", Q_ARG(QString, _account->e2e()->getMnemonic()));
        };
        enterKeys();
        QSignalSpy forgotten(again->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        again->e2e()->forgetSensitiveData(again);
        QVERIFY(!forgotten.isEmpty() || forgotten.wait(10000));
        QVERIFY(!again->e2e()->isInitialized());
        enterKeys();
        Client secondAgain(again);
        secondAgain.sync();
        QVERIFY(!QFile::exists(secondAgain.local(QStringLiteral("enc/a.txt"))));
        second.journal->wipeErrorBlacklist();
        QVERIFY(!second.sync());
        for (Client *c : { &first, &second }) {
            QCOMPARE(Test::readFile(c->local(QStringLiteral("enc/a.txt"))), QByteArray("a"));
            QCOMPARE(Test::readFile(c->local(QStringLiteral("enc/b.txt"))), QByteArray("b"));
        }
        QCOMPARE(*_server.encryptionMetadata(User, QStringLiteral("enc")), olderDocument);
    }

    // An upload refused because another device holds the folder's lock is an error of the run,
    // not a file skipped on purpose: the file is not on the server, the message says why, and
    // the run after the lock was released brings it up.
    void testLockHeldElsewhereIsAnErrorOfTheRun()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/first.txt")), "first"));
        QVERIFY(client.sync());
        Fault held { "POST", QStringLiteral("/lock/"), 423 };
        held.count = -1;
        _server.injectFault(held);
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/second.txt")), "second"));
        QList<SyncFileItemPtr> completed;
        connect(client.engine.get(), &SyncEngine::itemCompleted, this,
            [&completed](const SyncFileItemPtr &item) { completed << item; });
        QVERIFY(!client.sync());
        _server.clearFaults();
        SyncFileItemPtr refused;
        for (const SyncFileItemPtr &item : std::as_const(completed)) {
            if (item->_file == QLatin1String("enc/second.txt"))
                refused = item;
        }
        QVERIFY(refused);
        QCOMPARE(refused->_status, SyncFileItem::NormalError);
        QVERIFY2(
            refused->_errorString.contains(QLatin1String("Error locking folder.")), qPrintable(refused->_errorString));
        QVERIFY2(refused->_errorString.contains(QLatin1String("Another device holds the lock")),
            qPrintable(refused->_errorString));
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 1);

        client.journal->wipeErrorBlacklist();
        QVERIFY(client.sync());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 2);
    }

    // A local edit of a file whose server copy no longer decrypts is the only readable version:
    // it goes up in place of the unreadable one, and the other device reads it.
    void testLocalEditOverAnUnreadableServerCopyGoesUp()
    {
        Client first(_account);
        QVERIFY(encryptedFolder(first));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/doc.txt")), "version one"));
        QVERIFY(first.sync());
        Client second(_account);
        QVERIFY(second.sync());

        const auto stored = _server.list(User, QStringLiteral("enc"));
        QCOMPARE(stored.size(), 1);
        QByteArray tampered = _server.fileContent(User, stored.first().path);
        tampered[0] = char(tampered.at(0) ^ 0x01);
        QVERIFY(_server.putFile(User, stored.first().path, tampered, OldMtime + 20));
        QVERIFY(writeLocal(second.local(QStringLiteral("enc/doc.txt")), "edited here"));
        QVERIFY(FileSystem::setModTime(second.local(QStringLiteral("enc/doc.txt")), OldMtime + 30));

        // The runs the tray would start one after the other.
        for (int run = 0; run < 3 && _server.fileContent(User, stored.first().path) == tampered; ++run)
            second.sync();
        QCOMPARE(Test::readFile(second.local(QStringLiteral("enc/doc.txt"))), QByteArray("edited here"));
        QVERIFY(_server.fileContent(User, stored.first().path) != tampered);
        QVERIFY(first.sync());
        QCOMPARE(Test::readFile(first.local(QStringLiteral("enc/doc.txt"))), QByteArray("edited here"));
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 1);
    }

    // The server is brought back from a backup taken before the last changes (its files and its
    // documents, each with a valid signature): the clients that saw the newer documents refuse the
    // older ones and keep every file, a device set up afterwards reads the backup and signs
    // nothing, and once the newer state is back everybody converges again.
    void testServerRestoredFromABackup()
    {
        QTemporaryDir root(Test::TestEnvironment::makeTempDir() + QStringLiteral("/rootXXXXXX"));
        QTemporaryDir backup(Test::TestEnvironment::makeTempDir() + QStringLiteral("/backupXXXXXX"));
        CorvathTestServer::Options options;
        options.rootDir = root.path();
        options.keepTree = true;
        auto server = std::make_unique<CorvathTestServer>();
        const QUrl base = server->start(options);
        QVERIFY2(base.isValid(), qPrintable(server->errorString()));
        options.port = quint16(base.port());
        const auto setUp = [this](CorvathTestServer &s) {
            s.addUser(User, Password);
            Test::offerE2ee(s, QStringLiteral("2.0"));
        };
        setUp(*server);
        server->setEncryptionKeys(User, _server.encryptionCertificate(User), _server.encryptionPrivateKey(User));
        const auto deviceAccount = [&](const QString &id) {
            AccountPtr account = Test::makeE2eAccount(*server, base, id, User, Password);
            account->e2e()->setCertificate(_account->e2e()->getCertificate());
            account->e2e()->setPrivateKey(_account->e2e()->getPrivateKey());
            QMetaObject::invokeMethod(account->e2e(), "setMnemonic", Q_ARG(QString, _account->e2e()->getMnemonic()));
            return account;
        };
        AccountPtr firstAccount = deviceAccount(QStringLiteral("backupfirst"));
        AccountPtr secondAccount = deviceAccount(QStringLiteral("backupsecond"));
        Client first(firstAccount);
        Client second(secondAccount);
        QVERIFY(server->mkdir(User, QStringLiteral("enc")));
        QVERIFY(first.sync());
        SyncJournalFileRecord record;
        QVERIFY(first.journal->getFileRecord(QStringLiteral("enc"), &record));
        EncryptFolderJob job(firstAccount, first.journal.get(), QStringLiteral("enc"), QStringLiteral("enc"),
            QStringLiteral("/"), record._fileId);
        QSignalSpy encrypted(&job, &EncryptFolderJob::finished);
        job.start();
        QVERIFY(!encrypted.isEmpty() || encrypted.wait(20000));
        QCOMPARE(encrypted.first().first().toInt(), int(EncryptFolderJob::Success));
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/a.txt")), "a"));
        QVERIFY(first.sync());
        QVERIFY(second.sync());

        // The backup, taken while nobody syncs.
        server->stop();
        QVERIFY(copyTree(root.path(), backup.path()));
        server = std::make_unique<CorvathTestServer>();
        QVERIFY(server->start(options).isValid());
        setUp(*server);
        QVERIFY(writeLocal(first.local(QStringLiteral("enc/b.txt")), "b"));
        QVERIFY(first.sync());
        QVERIFY(second.sync());
        QVERIFY(writeLocal(second.local(QStringLiteral("enc/c.txt")), "c"));
        QVERIFY(second.sync());
        QVERIFY(first.sync());
        const QByteArray newer = *server->encryptionMetadata(User, QStringLiteral("enc"));

        // Restored from the backup.
        server->stop();
        QVERIFY(QDir(root.path()).removeRecursively() && QDir().mkpath(root.path()));
        QVERIFY(copyTree(backup.path(), root.path()));
        server = std::make_unique<CorvathTestServer>();
        QVERIFY(server->start(options).isValid());
        setUp(*server);
        const QByteArray older = *server->encryptionMetadata(User, QStringLiteral("enc"));
        QVERIFY(older != newer);
        QVERIFY(!first.sync());
        QVERIFY(!second.sync());
        {
            OtherDevice device;
            Client third(deviceAccount(QStringLiteral("backupthird")));
            for (int run = 0; run < 3; ++run)
                third.sync();
            QCOMPARE(Test::readFile(third.local(QStringLiteral("enc/a.txt"))), QByteArray("a"));
        }
        QCOMPARE(*server->encryptionMetadata(User, QStringLiteral("enc")), older);
        for (Client *c : { &first, &second }) {
            for (const char *name : { "a", "b", "c" })
                QCOMPARE(
                    Test::readFile(c->local(QStringLiteral("enc/%1.txt").arg(QLatin1String(name)))), QByteArray(name));
        }
        server->stop();
    }

    // A refused lock or metadata store fails the item, leaves no lock and ends the run once.
    void testUploadFailures_data()
    {
        addRefusedUploadSteps("content refused after the metadata was stored");
    }

    void testUploadFailures()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/first.txt")), "first"));
        QVERIFY(client.sync()); // the folder's document exists: later stores update it

        QVERIFY(writeLocal(client.local(QStringLiteral("enc/second.txt")), "second"));
        _server.injectFault(Fault { method, path, status });
        int finishedCount = 0;
        QVERIFY(!client.sync(&finishedCount));
        QCOMPARE(finishedCount, 1);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 1);
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        QVERIFY(QFile::exists(client.local(QStringLiteral("enc/second.txt"))));

        client.journal->wipeErrorBlacklist(); // the retry delay is not what is tested here
        QVERIFY(client.sync());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 2);
    }

    /// How many locks were taken since the request log was cleared.
    int locksTaken()
    {
        int locks = 0;
        for (const auto &request : _server.requestLog())
            locks += request.method == "POST" && request.path.contains(QLatin1String("/lock/")) ? 1 : 0;
        return locks;
    }

    // Many files that one run uploads into one folder each go up under a lock of their own: every
    // one of them is in the folder's document, a fresh client brings them all back, and no lock
    // is left.
    void testFilesOfAFolderAllReachItsDocument_data()
    {
        QTest::addColumn<bool>("withAnEdit");
        QTest::newRow("new files") << false;
        QTest::newRow("an edit among new files") << true;
    }

    void testFilesOfAFolderAllReachItsDocument()
    {
        QFETCH(bool, withAnEdit);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/kept.txt")), "kept"));
        QVERIFY(client.sync());
        const QString keptServerName = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).value(
            QStringLiteral("kept.txt"));
        QVERIFY(!keptServerName.isEmpty());

        QStringList names;
        for (int i = 0; i < 5; ++i) {
            names << QStringLiteral("file-%1.txt").arg(i);
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + names.last()), Test::randomBytes(100 + i, i)));
        }
        if (withAnEdit) {
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/kept.txt")), "edited"));
            QVERIFY(FileSystem::setModTime(client.local(QStringLiteral("enc/kept.txt")), OldMtime + 10));
        }
        _server.clearRequestLog();
        QVERIFY(client.sync());
        QCOMPARE(locksTaken(), int(names.size()) + (withAnEdit ? 1 : 0));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());

        const auto entries = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc"));
        QCOMPARE(entries.size(), names.size() + 1);
        QCOMPARE(entries.value(QStringLiteral("kept.txt")), keptServerName); // an edit keeps its name
        for (const QString &name : std::as_const(names))
            QVERIFY2(EncryptedName.match(entries.value(name)).hasMatch(), qPrintable(name));
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), names.size() + 1);
        noPlainNameReachedTheServer(names);

        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(client.dir.path()));
    }

    // Each encrypted file's entry gets its type by name and content, and each copy opens with its
    // own key, IV and tag.
    void testEncryptedFilesKeepTheirTypes()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + Test::randomBytes(200, 7);
        const QMap<QString, QByteArray> files {
            { QStringLiteral("picture"), png },
            { QStringLiteral("notes.txt"), "some notes" },
            { QStringLiteral("empty.txt"), QByteArray() },
        };
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + it.key()), it.value()));
        _server.clearRequestLog();
        QVERIFY(client.sync());
        QCOMPARE(locksTaken(), int(files.size()));

        const auto metadata = metadataOf(client, QStringLiteral("enc"), QStringLiteral("enc"));
        QVERIFY(metadata);
        QMap<QString, QByteArray> types;
        for (const auto &entry : metadata->files())
            types.insert(entry.plainFilename, entry.mimetype);
        QCOMPARE(types.value(QStringLiteral("picture")), QByteArray("image/png"));
        QCOMPARE(types.value(QStringLiteral("notes.txt")), QByteArray("text/plain"));
        QCOMPARE(types.value(QStringLiteral("empty.txt")), QByteArray("text/plain"));
        // Every copy went with its upload.
        QCOMPARE(QDir(PropagateUploadEncrypted::temporaryFolder()).entryList({ QStringLiteral("upload-*") }, QDir::Files),
            QStringList());

        Client second(_account);
        QVERIFY(second.sync());
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile file(second.local(QStringLiteral("enc/") + it.key()));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), it.value());
        }
    }

    // A copy is made in memory up to its limit and from disk beyond it (a file that grew after it
    // was found); either way the temporary file holds what decrypts to the file, and a file that
    // cannot be read leaves nothing behind.
    void testEncryptedCopy_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("inMemoryLimit");
        QTest::addColumn<bool>("kept");
        QTest::newRow("in memory") << 100 << 1024 << true;
        QTest::newRow("at the limit") << 1024 << 1024 << true;
        QTest::newRow("grown past the limit") << 1025 << 1024 << false;
        QTest::newRow("from disk") << 5000 << 0 << false;
        QTest::newRow("unreadable") << -1 << 1024 << false;
    }

    void testEncryptedCopy()
    {
        QFETCH(int, size);
        QFETCH(int, inMemoryLimit);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString copies = dir.filePath(QStringLiteral("copies"));
        QVERIFY(QDir().mkpath(copies));
        PropagateUploadEncrypted::CopyTask task;
        task.localPath = dir.filePath(QStringLiteral("file.bin"));
        task.temporaryFolder = copies;
        task.key = EncryptionHelper::generateRandom(16);
        task.iv = EncryptionHelper::generateRandom(16);
        task.inMemoryMaximumSize = inMemoryLimit;
        const QByteArray plain = Test::randomBytes(qMax(size, 0), size);
        if (size >= 0)
            QVERIFY(writeLocal(task.localPath, plain));

        const PropagateUploadEncrypted::EncryptedCopy copy = PropagateUploadEncrypted::makeEncryptedCopy(task);
        if (size < 0) {
            QVERIFY(!copy.error.isEmpty());
            QVERIFY(copy.temporaryFile.isEmpty());
            QCOMPARE(QDir(copies).entryList(QDir::Files), QStringList());
            return;
        }
        QVERIFY2(copy.error.isEmpty(), qPrintable(copy.error));
        QFile encrypted(copy.temporaryFile);
        QVERIFY(encrypted.open(QIODevice::ReadOnly));
        const QByteArray cipher = encrypted.readAll();
        QCOMPARE(copy.content.has_value(), kept);
        if (kept)
            QCOMPARE(*copy.content, cipher);
        QVERIFY(cipher.endsWith(copy.tag));
        QByteArray decrypted;
        QVERIFY(EncryptionHelper::dataDecryption(task.key, task.iv, cipher, decrypted));
        QCOMPARE(decrypted, plain);
    }

    // Files of one folder of which one's lock is refused, whose document cannot be stored, or
    // which is refused itself lose nothing and leave no lock; the next run brings all of them up.
    void testFailedUploadsOfAFolderLoseNothing_data()
    {
        addRefusedUploadSteps("one file refused after the metadata was stored");
    }

    void testFailedUploadsOfAFolderLoseNothing()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/first.txt")), "first"));
        QVERIFY(client.sync());

        const QStringList names { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt") };
        for (const QString &name : names)
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + name), name.toUtf8()));
        _server.injectFault(Fault { method, path, status });
        QVERIFY(!client.sync());
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        for (const QString &name : names)
            QVERIFY(QFile::exists(client.local(QStringLiteral("enc/") + name)));
        // What the server holds, its document explains.
        const auto entries = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc"));
        for (const auto &info : _server.list(User, QStringLiteral("enc")))
            QVERIFY2(entries.values().contains(info.path.section(QLatin1Char('/'), -1)), qPrintable(info.path));

        client.journal->wipeErrorBlacklist(); // the retry delay is not what is tested here
        QVERIFY(client.sync());
        QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), names.size() + 1);
        QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).size(), names.size() + 1);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(client.dir.path()));
    }

    // A run stopped while it stores the document for a file under the folder's lock leaves the
    // lock to the next run, which lifts it and brings every file up: a fresh client then finds
    // them all, each named in the folder's document.
    void testStoppedFolderRunConverges()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QStringList names;
        for (int i = 0; i < 6; ++i) {
            names << QStringLiteral("file-%1.txt").arg(i);
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + names.last()), Test::randomBytes(64, 10 + i)));
        }
        // The document is held on its way while the run is stopped.
        std::atomic<bool> arrived { false };
        Fault hold { "PUT", QStringLiteral("/meta-data/"), 0 };
        hold.delayMs = 3000;
        hold.onArrival = [&arrived] { arrived = true; };
        _server.injectFault(hold);
        QSignalSpy finished(client.engine.get(), &SyncEngine::finished);
        client.engine->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(arrived, 60000);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });
        client.engine->abort();
        QVERIFY(finished.wait(60000));
        for (const QString &name : std::as_const(names))
            QVERIFY(QFile::exists(client.local(QStringLiteral("enc/") + name)));

        QTRY_VERIFY_WITH_TIMEOUT(_server.requestsInProgress() == 0, 60000);
        client.journal->wipeErrorBlacklist();
        QVERIFY(client.sync());
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(client.dir.path()));
        const auto entries = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc"));
        for (const QString &name : std::as_const(names))
            QVERIFY2(entries.contains(name), qPrintable(name));
    }

    // A run killed after it sent a file into an encrypted folder and before the unlock that keeps
    // the document naming it (the first of several files, the others not sent yet): the next run
    // lifts the lock, which takes the entry back, yet the server ends up holding exactly the files
    // the folder's document names: what the killed run sent is deleted under the lock, a file
    // still there goes up again, and the run reports no error for the unnamed entries it finds on
    // its way.
    void testKilledBeforeUnlockLeavesNoUnnamedFile_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("removedBeforeNextRun");
        const QStringList one { QStringLiteral("single.txt") };
        const QStringList three { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt") };
        QTest::newRow("one file, still there") << one << false;
        QTest::newRow("one file, removed before the next run") << one << true;
        QTest::newRow("three files, still there") << three << false;
        QTest::newRow("three files, the one sent removed before the next run") << three << true;
    }

    void testKilledBeforeUnlockLeavesNoUnnamedFile()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, removedBeforeNextRun);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/kept.txt")), "kept"));
        QVERIFY(client.sync());
        const QStringList keptBlobs = blobsIn(QStringLiteral("enc"));
        QCOMPARE(keptBlobs.size(), 1);

        for (const QString &name : names)
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + name), name.toUtf8() + " content"));
        QVERIFY(killAtUnlock(client));
        // The first file is on the server and the folder still locked by the killed run.
        QCOMPARE(blobsIn(QStringLiteral("enc")).size(), 2);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });

        if (removedBeforeNextRun)
            QVERIFY(QFile::remove(client.local(QStringLiteral("enc/") + names.first())));
        QVERIFY(client.sync());
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2eePendingUploads().isEmpty());
        const auto entries = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc"));
        QStringList named = entries.values();
        named.sort();
        QCOMPARE(blobsIn(QStringLiteral("enc")), named);
        QStringList expected = names;
        if (removedBeforeNextRun)
            expected.removeFirst();
        expected << QStringLiteral("kept.txt");
        expected.sort();
        QCOMPARE(entries.keys(), expected);
        QVERIFY(blobsIn(QStringLiteral("enc")).contains(keptBlobs.first()));

        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(client.dir.path()));
    }

    // A run killed while it deletes a file of an encrypted folder under the folder's lock (the
    // first of several, the others not started), once the delete has gone and the unlock is on its
    // way, or before the delete went: the next run lifts the lock, which brings the deleted file's
    // entry back, yet the folder's document ends up naming exactly the files the server holds,
    // with no lock left behind. A file whose delete never went keeps its entry while it is on the
    // server: put back locally before the next run, it stays.
    void testKilledDeleteLeavesNoStaleEntry_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("deletesWent");
        QTest::addColumn<bool>("putBack");
        const QStringList one { QStringLiteral("single.txt") };
        const QStringList three { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt") };
        QTest::newRow("one file, killed at the unlock") << one << true << false;
        QTest::newRow("three files, killed at the first unlock") << three << true << false;
        QTest::newRow("one file, killed before its delete went") << one << false << false;
        QTest::newRow("three files, killed before the first delete went") << three << false << false;
        QTest::newRow("one file, killed before its delete went, put back") << one << false << true;
        QTest::newRow("three files, killed before the first delete went, put back") << three << false << true;
    }

    void testKilledDeleteLeavesNoStaleEntry()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, deletesWent);
        QFETCH(bool, putBack);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        for (const QString &name : names + QStringList { QStringLiteral("kept.txt") })
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + name), name.toUtf8() + " content"));
        QVERIFY(client.sync());
        const QString kept = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).value(QStringLiteral("kept.txt"));
        QVERIFY(!kept.isEmpty());

        for (const QString &name : names)
            QVERIFY(QFile::remove(client.local(QStringLiteral("enc/") + name)));
        if (deletesWent)
            QVERIFY(killAtUnlock(client));
        else
            QVERIFY(killAtRequest(client, "DELETE", QStringLiteral("/enc/[0-9a-f]{32}$")));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });
        QCOMPARE(blobsIn(QStringLiteral("enc")).size(), deletesWent ? names.size() : names.size() + 1);

        QStringList expected { QStringLiteral("kept.txt") };
        if (putBack) {
            for (const QString &name : names)
                QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + name), name.toUtf8() + " content"));
            expected += names;
            expected.sort();
        }
        QVERIFY(client.sync());
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        QVERIFY(client.journal->e2eePendingDeletes().isEmpty());
        const auto entries = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc"));
        QCOMPARE(entries.keys(), expected);
        QStringList named = entries.values();
        named.sort();
        QCOMPARE(blobsIn(QStringLiteral("enc")), named);
        QCOMPARE(entries.value(QStringLiteral("kept.txt")), kept);

        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(client.dir.path()));
    }

    // A folder the end of a run cannot lock keeps the names left to mend: one whose lock a job of
    // this program still holds (the document read then may be the one written under that lock),
    // or one whose lock the server refuses. Once the folder can be locked again, the next run
    // takes out the entry of the file the server no longer holds.
    void testLeftoversWaitForTheFolderLock_data()
    {
        QTest::addColumn<bool>("heldByAJobUnderWay");
        QTest::newRow("held by a job under way") << true;
        QTest::newRow("refused by the server") << false;
    }

    void testLeftoversWaitForTheFolderLock()
    {
        QFETCH(bool, heldByAJobUnderWay);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/gone.txt")), "gone"));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/kept.txt")), "kept"));
        QVERIFY(client.sync());
        const QString gone = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).value(QStringLiteral("gone.txt"));
        QVERIFY(!gone.isEmpty());
        // As a delete killed before its unlock leaves it once the lock is lifted: the file gone
        // here and on the server, its entry named again.
        QVERIFY(QFile::remove(client.local(QStringLiteral("enc/gone.txt"))));
        QVERIFY(client.journal->deleteFileRecord(QStringLiteral("enc/gone.txt")));
        QVERIFY(_server.remove(User, QStringLiteral("enc/") + gone));
        client.journal->setE2eePendingDelete({ QStringLiteral("enc"), gone, QStringLiteral("enc/gone.txt") });
        client.journal->commit(QStringLiteral("test"));

        const QByteArray fileId = QByteArray::number(_server.fileInfo(User, QStringLiteral("enc"))->fileId);
        QByteArray token;
        if (heldByAJobUnderWay) {
            token = takeFolderLock(client, fileId);
            QVERIFY(!token.isEmpty());
        } else {
            Fault refused { "POST", QStringLiteral("/lock/"), 423 };
            refused.count = -1;
            _server.injectFault(refused);
        }
        QVERIFY(client.sync());
        QCOMPARE(client.journal->e2eePendingDeletes().size(), 1);
        QVERIFY(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).contains(QStringLiteral("gone.txt")));

        if (heldByAJobUnderWay) {
            QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });
            auto *unlock = new UnlockEncryptFolderApiJob(_account, fileId, token, client.journal.get(), this);
            QSignalSpy unlocked(unlock, &UnlockEncryptFolderApiJob::success);
            unlock->start();
            QVERIFY(unlocked.wait(20000));
        } else {
            _server.clearFaults();
        }
        QVERIFY(client.sync());
        QVERIFY(client.journal->e2eePendingDeletes().isEmpty());
        QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).keys(), QStringList { QStringLiteral("kept.txt") });
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
    }

    // While an encrypted folder's upload waits for its lock, the jobs after it in the tree wait
    // too, those of later folders included; then every file goes up, the encrypted folder's own
    // under the lock, named in its document.
    void testLaterFoldersWaitForAnEncryptedFolder_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("one file") << QStringList { QStringLiteral("a.txt") };
        QTest::newRow("two files") << QStringList { QStringLiteral("a.txt"), QStringLiteral("b.txt") };
    }

    void testLaterFoldersWaitForAnEncryptedFolder()
    {
        QFETCH(QStringList, names);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        for (const QString &name : names)
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + name), name.toUtf8()));
        QVERIFY(writeLocal(client.local(QStringLiteral("plain/later.txt")), "later"));
        std::atomic<bool> plainArrivedWhileLocking { false };
        Fault slowLock { "POST", QStringLiteral("/lock/"), 0 };
        slowLock.delayMs = 1500;
        slowLock.onArrival = [this, &plainArrivedWhileLocking] {
            // Still held: the answer comes only after the delay.
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 1000 && !_server.exists(User, QStringLiteral("plain/later.txt")))
                QThread::msleep(20);
            plainArrivedWhileLocking = _server.exists(User, QStringLiteral("plain/later.txt"));
        };
        _server.injectFault(slowLock);
        QVERIFY(client.sync());
        QVERIFY(!plainArrivedWhileLocking);
        QCOMPARE(_server.fileContent(User, QStringLiteral("plain/later.txt")), QByteArray("later"));
        auto expected = names;
        expected.sort();
        QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).keys(), expected);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
    }

    // A name the journal still lists although the folder's document names it (the unlock kept
    // the document and the program ended before the journal heard of it) is no leftover: its
    // file stays on the server, and so does the folder's lock untouched.
    void testNamedFileIsNeverTakenForALeftover()
    {
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/kept.txt")), "kept"));
        QVERIFY(client.sync());
        const QStringList blobs = blobsIn(QStringLiteral("enc"));
        QCOMPARE(blobs.size(), 1);
        client.journal->setE2eePendingUpload({ QStringLiteral("enc"), blobs.first(), QStringLiteral("enc/kept.txt") });
        client.journal->commit(QStringLiteral("test"));

        _server.clearRequestLog();
        QVERIFY(writeLocal(client.local(QStringLiteral("plain.txt")), "plain"));
        QVERIFY(client.sync());
        QVERIFY(client.journal->e2eePendingUploads().isEmpty());
        QCOMPARE(blobsIn(QStringLiteral("enc")), blobs);
        for (const auto &request : _server.requestLog())
            QVERIFY2(request.method != "DELETE" && !request.path.contains(QLatin1String("/lock/")), qPrintable(request.path));
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(client.dir.path()));
    }

    // Many files of one folder that one run deletes are each deleted under a lock of their own. A
    // refused lock, a document that cannot be stored or a refused delete fails that file without
    // a lock left behind while the others go, and the next run finishes the deletes: then the
    // server holds what the document names, and nothing else.
    void testFilesOfAFolderAreDeletedOneByOne_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("all deleted") << QByteArray() << QString() << 0;
        QTest::newRow("lock refused") << QByteArray("POST") << "/lock/" << 423;
        QTest::newRow("metadata store fails") << QByteArray("PUT") << "/meta-data/" << 500;
        QTest::newRow("one delete refused") << QByteArray("DELETE") << "/enc/[0-9a-f]{32}$" << 500;
    }

    void testFilesOfAFolderAreDeletedOneByOne()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QStringList names;
        for (int i = 0; i < 4; ++i)
            names << QStringLiteral("gone-%1.txt").arg(i);
        for (const QString &name : names + QStringList { QStringLiteral("kept.txt") })
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/") + name), name.toUtf8()));
        QVERIFY(client.sync());
        const QString kept = entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).value(QStringLiteral("kept.txt"));
        QVERIFY(!kept.isEmpty());

        for (const QString &name : std::as_const(names))
            QVERIFY(QFile::remove(client.local(QStringLiteral("enc/") + name)));
        if (!method.isEmpty())
            _server.injectFault(Fault { method, path, status });
        _server.clearRequestLog();
        QCOMPARE(client.sync(), method.isEmpty());
        QCOMPARE(locksTaken(), int(names.size()));
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        if (!method.isEmpty()) {
            if (method != "DELETE") {
                // Only the file that failed is left: server and document still hold it.
                QCOMPARE(blobsIn(QStringLiteral("enc")).size(), 2);
                QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).size(), 2);
            }
            client.journal->wipeErrorBlacklist(); // the retry delay is not what is tested here
            QVERIFY(client.sync());
        }
        QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).keys(), QStringList { QStringLiteral("kept.txt") });
        QCOMPARE(blobsIn(QStringLiteral("enc")), QStringList { kept });
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        Client second(_account);
        QVERIFY(second.sync());
        QCOMPARE(Test::filesBelow(second.dir.path()), Test::filesBelow(client.dir.path()));
    }

    // A delete whose metadata store or nested delete fails keeps server and metadata in step,
    // leaves no lock, and the next run finishes it.
    void testDeleteFailures_data()
    {
        QTest::addColumn<bool>("wholeFolder");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::newRow("file, metadata store fails") << false << QByteArray("PUT") << "/meta-data/";
        QTest::newRow("file, lock refused") << false << QByteArray("POST") << "/lock/";
        QTest::newRow("folder, nested delete fails") << true << QByteArray("DELETE") << "/enc/[0-9a-f]{32}$";
        QTest::newRow("folder, flag not cleared") << true << QByteArray("DELETE") << "/encrypted/";
    }

    void testDeleteFailures()
    {
        QFETCH(bool, wholeFolder);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/gone.txt")), "gone"));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/kept.txt")), "kept"));
        QVERIFY(writeLocal(client.local(QStringLiteral("plain.txt")), "plain"));
        QVERIFY(client.sync());
        const int before = int(_server.list(User, QStringLiteral("enc")).size());

        if (wholeFolder)
            QVERIFY(QDir(client.local(QStringLiteral("enc"))).removeRecursively());
        else
            QVERIFY(QFile::remove(client.local(QStringLiteral("enc/gone.txt"))));
        _server.injectFault(Fault { method, path, method == "POST" ? 423 : 500 });
        int finishedCount = 0;
        QVERIFY(!client.sync(&finishedCount));
        QCOMPARE(finishedCount, 1);
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(_server.exists(User, QStringLiteral("enc")));
        QVERIFY(_server.fileInfo(User, QStringLiteral("enc"))->encrypted);
        if (!wholeFolder) {
            QCOMPARE(int(_server.list(User, QStringLiteral("enc")).size()), before);
            QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).size(), before);
        }

        client.journal->wipeErrorBlacklist();
        QVERIFY(client.sync());
        if (wholeFolder) {
            QVERIFY(!_server.exists(User, QStringLiteral("enc")));
        } else {
            QCOMPARE(int(_server.list(User, QStringLiteral("enc")).size()), before - 1);
            QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).keys(),
                QStringList { QStringLiteral("kept.txt") });
        }
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
    }

    // A lock an earlier run left behind is lifted with a roll-back when the next run starts; one
    // that a job of this program still holds (encrypting a folder from the settings) is not.
    void testStoredLockAtRunStart_data()
    {
        QTest::addColumn<bool>("heldByAJobUnderWay");
        QTest::newRow("left by an earlier run") << false;
        QTest::newRow("held by a job under way") << true;
    }

    void testStoredLockAtRunStart()
    {
        QFETCH(bool, heldByAJobUnderWay);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        const QByteArray fileId = QByteArray::number(_server.fileInfo(User, QStringLiteral("enc"))->fileId);
        const QByteArray token = takeFolderLock(client, fileId);
        QVERIFY(!token.isEmpty());
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });
        QCOMPARE(client.journal->e2EeLockedFolders().size(), 1);
        if (!heldByAJobUnderWay)
            _account->setE2eeLockHeldHere(fileId, false); // the program that took it has ended

        _server.clearRequestLog();
        if (!heldByAJobUnderWay)
            QVERIFY(writeLocal(client.local(QStringLiteral("enc/after.txt")), "after"));
        QVERIFY(client.sync());
        bool rolledBack = false;
        for (const auto &request : _server.requestLog())
            rolledBack |= request.method == "DELETE" && request.path.contains(QLatin1String("/lock/"))
                && request.query.contains("abort=true");
        QCOMPARE(rolledBack, !heldByAJobUnderWay);
        if (heldByAJobUnderWay) {
            QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });
            // The job that holds it ends as it would, and the next run finds nothing to lift.
            auto *unlock = new UnlockEncryptFolderApiJob(_account, fileId, token, client.journal.get(), this);
            QSignalSpy unlocked(unlock, &UnlockEncryptFolderApiJob::success);
            unlock->start();
            QVERIFY(unlocked.wait(20000));
            QVERIFY(!_account->isE2eeLockHeldHere(fileId));
            QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        } else {
            QCOMPARE(_server.list(User, QStringLiteral("enc")).size(), 1);
        }
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
    }

    // A stored lock token that cannot be read yet because the keys are still loading (the first
    // run after a start) is kept, so that a run with the keys lifts the lock.
    void testStoredLockWaitsForTheKeys_data()
    {
        QTest::addColumn<bool>("atRunStart");
        QTest::newRow("locking the folder again") << false;
        QTest::newRow("lifting left locks at a run's start") << true;
    }

    void testStoredLockWaitsForTheKeys()
    {
        QFETCH(bool, atRunStart);
        Client client(_account);
        QVERIFY(encryptedFolder(client));
        QVERIFY(writeLocal(client.local(QStringLiteral("enc/a.txt")), "a"));
        QVERIFY(client.sync());
        const QByteArray fileId = QByteArray::number(_server.fileInfo(User, QStringLiteral("enc"))->fileId);
        QVERIFY(!takeFolderLock(client, fileId).isEmpty());
        _account->setE2eeLockHeldHere(fileId, false); // the program that took it was killed
        const auto storedLocks = client.journal->e2EeLockedFolders();
        QCOMPARE(storedLocks.size(), 1);

        // The same user after a start, before the keychain has handed out the keys.
        AccountPtr starting = Test::makeE2eAccount(_server, _base, QStringLiteral("starting"), User, Password);
        QVERIFY(!starting->e2e()->canDecrypt());
        if (atRunStart) {
            Client other(starting);
            other.journal->setE2EeLockedFolder(fileId, storedLocks.first().second);
            other.sync();
            QCOMPARE(other.journal->e2EeLockedFolders(), storedLocks);
        } else {
            auto *again = new LockEncryptFolderApiJob(starting, fileId, {}, client.journal.get(), {}, this);
            QSignalSpy failed(again, &LockEncryptFolderApiJob::error);
            again->start();
            QVERIFY(!failed.isEmpty() || failed.wait(20000));
            QCOMPARE(client.journal->e2EeLockedFolders(), storedLocks);
        }
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList { QStringLiteral("enc") });

        QVERIFY(writeLocal(client.local(QStringLiteral("enc/after.txt")), "after"));
        QVERIFY(client.sync());
        QCOMPARE(_server.encryptionLockedFolders(User), QStringList());
        QVERIFY(client.journal->e2EeLockedFolders().isEmpty());
        QCOMPARE(entriesOf(client, QStringLiteral("enc"), QStringLiteral("enc")).keys(),
            QStringList({ QStringLiteral("a.txt"), QStringLiteral("after.txt") }));
    }
};

TLN_TEST_MAIN(TestEncryptedSync)
#include "tst_encryptedsync.moc"
