// Placeholders of files in an encrypted folder: opening one brings the decrypted content, and
// a stored ciphertext that was changed is refused with the placeholder left as it was.

#include "common/syncjournaldb.h"
#include "configfile.h"
#include "encryptfolderjob.h"
#include "filesystem.h"
#include "platform/cloudfiles.h"
#include "platform/fileattributes.h"
#include "syncengine.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "vfs.h"

#include "../../e2e/e2etestaccount.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
namespace Cf = TLN::Platform::CloudFiles;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
// Used for the local files and again for the altered file on the server, so the time gives no hint
// of the change.
constexpr qint64 OldMtime = 1700000000;
constexpr quint32 ForeignProcess = 1;

// A file that cannot be opened gives the same empty result as an empty one, so compare with
// content that is not empty.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Serves as the sign that a file still is a placeholder. A return value other than 0 means the
// attributes could not be read and counts as not sparse.
bool isSparse(const QString &path)
{
    quint32 attributes = 0;
    return Platform::fileAttributes(path, &attributes) == 0 && (attributes & Platform::FileAttribute::SparseFile);
}

bool writeLocal(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    // Closing writes out buffered data; done after setting the time, that write would replace it
    // with the current one.
    file.close();
    return FileSystem::setModTime(path, OldMtime);
}
} // namespace

class TestEncryptedHydration : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Both clients of the test use this account, so the second can decrypt what the first one
    // encrypted.
    AccountPtr _account;

    // Builds a new engine for each run; what has to last between runs is in the journal. Without a
    // vfs the run works on ordinary files.
    bool runSync(const QString &local, SyncJournalDb *journal, const QSharedPointer<Vfs> &vfs = {})
    {
        SyncOptions options;
        options._vfs = vfs;
        SyncEngine engine(_account, local, options, QStringLiteral("/"), journal);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        // The signal may already have come during startSync(), and waiting would then look for a
        // second one. A run without an end after 60 seconds counts as failed.
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("TLN_MACHINE_REGISTRY_DIR", Test::TestEnvironment::makeTempDir(QStringLiteral("machine")).toUtf8());
        const QUrl base = _server.start();
        QVERIFY2(base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::offerE2ee(_server, QStringLiteral("2.0"));
        _account = Test::makeE2eAccount(_server, base, QStringLiteral("hydration"), User, Password);
        QCOMPARE(Test::runInitialize(_account), QList<bool> { true });
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
        ConfigFile().setPromptDeleteFiles(false);
    }

    // Goes through three stages that build on each other: a writer encrypts a folder and uploads
    // files, a second client gets them as placeholders, and two opens follow, one of intact and
    // one of altered ciphertext.
    void testOpeningDecryptsAndATamperedFileStaysAPlaceholder()
    {
        // A client without virtual files fills the encrypted folder.
        const QString writer = Test::TestEnvironment::makeTempDir(QStringLiteral("writer")) + QLatin1Char('/');
        SyncJournalDb writerJournal(Test::TestEnvironment::makeTempDir(QStringLiteral("wdb")) + "/journal.db");
        QVERIFY(_server.mkdir(User, QStringLiteral("enc")));
        // This first run brings the folder into the writer's journal, from which the encryption
        // job needs the server's file id.
        QVERIFY(runSync(writer, &writerJournal));
        SyncJournalFileRecord folder;
        QVERIFY(writerJournal.getFileRecord(QStringLiteral("enc"), &folder) && folder.isValid());
        EncryptFolderJob encrypt(_account, &writerJournal, QStringLiteral("enc"), QStringLiteral("enc"),
            QStringLiteral("/"), folder._fileId);
        QSignalSpy encrypted(&encrypt, &EncryptFolderJob::finished);
        encrypt.start();
        QVERIFY(encrypted.wait(20000));
        QCOMPARE(encrypted.first().first().toInt(), int(EncryptFolderJob::Success));
        const QByteArray content = Test::randomBytes(20000, 7);
        // Written after the folder was encrypted, so the next run uploads these two as ciphertext;
        // plain.txt lies outside that folder.
        QVERIFY(writeLocal(writer + "enc/file.bin", content));
        QVERIFY(writeLocal(writer + "enc/tampered.bin", Test::randomBytes(5000, 8)));
        QVERIFY(writeLocal(writer + "plain.txt", "plain"));
        QVERIFY(runSync(writer, &writerJournal));

        // A client with virtual files gets placeholders under the plain names.
        const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("vfs")) + QLatin1Char('/');
        // Declared before the vfs, which gets a bare pointer to it, so the journal is destroyed
        // after the vfs.
        SyncJournalDb journal(Test::TestEnvironment::makeTempDir(QStringLiteral("vdb")) + "/journal.db");
        auto plugin = createVfsFromPlugin(Vfs::WindowsCfApi);
        QVERIFY(plugin);
        // release() hands the plugin over to the shared pointer, which from then on is its sole
        // owner.
        QSharedPointer<Vfs> vfs(plugin.release());
        VfsSetupParams params;
        params.localPath = local;
        params.displayName = QStringLiteral("Encrypted files");
        params.folderAlias = QStringLiteral("e1");
        params.navigationPaneClsid = QStringLiteral("{0E2A2D58-8C2F-4D36-9C3B-0A8B0F6B3D12}");
        params.remotePath = QStringLiteral("/");
        params.account = _account;
        params.journal = &journal;
        params.providerName = QStringLiteral("Tolvane");
        params.providerVersion = QStringLiteral("3.16.5daily");
        vfs->start(params);
        // The root must be connected before the sync makes placeholders in it.
        QVERIFY(Cf::Driver::isConnected(local));
        QVERIFY(runSync(local, &journal, vfs));
        QVERIFY(isSparse(local + "enc/file.bin"));
        // The placeholder shows the size of the decrypted content, 20000 bytes, although none of
        // it is there yet.
        QCOMPARE(QFileInfo(local + "enc/file.bin").size(), content.size());

        // Stands for an open by another program, with a process id that is not the test's. The
        // request is polled, since the vfs that has to fetch the content lives in this process and
        // needs its event loop.
        auto request = Cf::Driver::open(local + "enc/file.bin", ForeignProcess, QStringLiteral("viewer"));
        QVERIFY(QTest::qWaitFor([&] { return request->isFinished(); }, 60000));
        QCOMPARE(request->result(), Cf::StatusCode::Success);
        QCOMPARE(contentOf(local + "enc/file.bin"), content);

        // One changed byte of the stored ciphertext: the tag does not hold.
        QString storedName;
        SyncJournalFileRecord tamperedRecord;
        // The server stores the file under its mangled name, which the journal of the second
        // client knows.
        QVERIFY(journal.getFileRecord(QStringLiteral("enc/tampered.bin"), &tamperedRecord));
        storedName = QString::fromUtf8(tamperedRecord._e2eMangledName);
        QByteArray stored = _server.fileContent(User, storedName);
        QVERIFY(!stored.isEmpty());
        // Flips a single bit, for example 0x41 to 0x01, and keeps the length, so the size cannot
        // give the change away.
        stored[10] = char(stored.at(10) ^ 0x40);
        // No sync runs after this, so the journal still describes the file as it was before the
        // change.
        QVERIFY(_server.putFile(User, storedName, stored, OldMtime));
        request = Cf::Driver::open(local + "enc/tampered.bin", ForeignProcess, QStringLiteral("viewer"));
        QVERIFY(QTest::qWaitFor([&] { return request->isFinished(); }, 60000));
        QVERIFY(request->result() != Cf::StatusCode::Success);
        // Still sparse means that no refused content was left in the file.
        QVERIFY(isSparse(local + "enc/tampered.bin"));
        // Read again from the journal, so the type checked below is the one stored after the
        // failed open.
        QVERIFY(journal.getFileRecord(QStringLiteral("enc/tampered.bin"), &tamperedRecord));
        QCOMPARE(tamperedRecord._type, LowSyncEnums::ItemTypeVirtualFile);

        // Stopped while the journal and the account still exist, and before the folder's
        // registration is removed.
        vfs->stop();
        vfs->unregisterFolder();
    }
};

TLN_TEST_MAIN(TestEncryptedHydration)
#include "tst_encryptedhydration.moc"
