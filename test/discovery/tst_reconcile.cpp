// Reconciling a local tree, a server tree and the journal: every case builds the three views,
// runs discovery against the test server and checks the item it produces.

#include "../network/networktestutil.h"
#include "corvathtestserver.h"
#include "discovery.h"
#include "discoveryphase.h"
#include "filesystem.h"
#include "lowsync_exclude.h"
#include "lowsync_vio_local_win.h"
#include "syncjournaldb.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

#include <functional>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using namespace LowSyncEnums;

namespace {

/// The checksum header the journal keeps for the local file at `path`.
QByteArray sha1HeaderOf(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty header. Stored in a record, that means no checksum is
    // known, for which the inode rows expect an upload instead of a metadata update, so such a row
    // fails rather than passing by chance.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return "SHA1:" + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex();
}

// Common modification time of both trees, in seconds since 1970. Rows add small offsets to mark a
// side as changed, such as + 10 for the server and + 20 for the local file. It is 14 November
// 2023, 22:13:20 GMT, the time that the hand-written listing in missingServerProperties() gives
// for x.txt.
constexpr qint64 baseMtime = 1700000000;
// In suffix mode the server's a.txt stands here as a.txt.tlnvirt. Rows build such paths from the
// same constant that FakeVfs::fileSuffix() returns, so the two cannot drift apart.
const QString suffix = QStringLiteral(".tlnvirt");

/// A virtual-files mode for the placeholder branches: names ending with the suffix (suffix mode)
/// or listed by the test are placeholders.
class FakeVfs : public VfsOff
{
public:
    explicit FakeVfs(Mode mode)
        : _mode(mode)
    { }
    Mode mode() const override { return _mode; }
    // Outside suffix mode a placeholder bears the same name as the server's file. The XAttr rows
    // therefore look up plain names and use virtualNames to say what is a placeholder.
    QString fileSuffix() const override { return _mode == WithSuffix ? suffix : QString(); }
    // Decides by name whether an entry counts as a placeholder. A match changes the type and
    // returns true; without one the type that the listing found stays as it is. The lookup uses
    // the name in stat, so the row for d/a.txt enters just "a.txt" in virtualNames.
    bool statTypeVirtualFile(lowsync_file_stat_s *stat, void *) override
    {
        const QString name = QString::fromUtf8(stat->name);
        // Set apart from the placeholder test, so that a real folder can carry the flag while the
        // function still returns false for it.
        if (permissionsInvalidNames.contains(name))
            stat->is_permissions_invalid = true;
        if ((_mode == WithSuffix && name.endsWith(suffix)) || virtualNames.contains(name)) {
            stat->type = ItemTypeVirtualFile;
            return true;
        }
        return false;
    }
    // The same answer for any path. Rows that need a pin set it in the journal through
    // internalPinStates() instead.
    Optional<PinState> pinState(const QString &) override { return PinState::Unspecified; }

    QSet<QString> virtualNames;
    QSet<QString> permissionsInvalidNames;

private:
    Mode _mode;
};

/// One (journal, local tree, server tree) triple and the discovery run over it.
class Fixture
{
public:
    // Gives the case a server user, a local folder, a journal and an account of its own. The
    // server object is shared between the cases, the trees on it are not, so a row needs no
    // cleaning up after another.
    Fixture(CorvathTestServer &server, int serial)
        : _server(server)
        , user(QStringLiteral("user%1").arg(serial))
    {
        server.addUser(user, QStringLiteral("secret"));
        // The trailing slash belongs to the value: the helpers append relative paths directly to
        // it, and a test that changes localDir has to keep one at the end.
        localDir = local.path() + QLatin1Char('/');
        // The journal lies in a second temporary folder. Inside the synced one its database files
        // would turn up in the local listing.
        db = std::make_unique<SyncJournalDb>(dbDir.path() + QStringLiteral("/journal.db"));
        account = Test::makeAccount(server.baseUrl(), user, QStringLiteral("secret"));
        // The account gets a copy of the capabilities as they are now. A test that changes them on
        // the server later has to hand them over again, as lockedFileSchedulesASync() does.
        account->setCapabilities(server.capabilities().toVariantMap());
        excludes = std::make_unique<ExcludedFiles>(localDir);
    }

    // The trees ------------------------------------------------------------------------------
    void putServer(const QString &path, const QByteArray &content, qint64 mtime = baseMtime)
    {
        // A failing QVERIFY returns from this helper only, and the setup that called it runs on.
        // runCase() therefore asks for the state of the test once the setup is through.
        QVERIFY(_server.putFile(user, path, content, mtime));
    }
    // Missing parent folders are made on the local side only, so the server does not learn of
    // them. An existing file is truncated in place and keeps its inode, which the rows that edit a
    // file after moving it depend on.
    void writeLocal(const QString &path, const QByteArray &content, qint64 mtime = baseMtime)
    {
        const QString abs = localDir + path;
        QDir().mkpath(QFileInfo(abs).path());
        QFile f(abs);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        // The file has to be closed before the time is set: write() may still be buffered, and
        // flushing it afterwards would replace the chosen time with the current one.
        f.close();
        QVERIFY(FileSystem::setModTime(abs, mtime));
    }
    // Content and time are equal on both sides, so a first discovery has nothing to transfer and
    // sync() can record the pair as settled.
    void both(const QString &path, const QByteArray &content = "content")
    {
        putServer(path, content);
        writeLocal(path, content);
    }
    void bothDir(const QString &path)
    {
        QVERIFY(_server.mkdir(user, path));
        QVERIFY(QDir().mkpath(localDir + path));
    }
    void removeLocal(const QString &path)
    {
        const QString abs = localDir + path;
        if (QFileInfo(abs).isDir())
            QVERIFY(QDir(abs).removeRecursively());
        else
            QVERIFY(QFile::remove(abs));
    }
    // A rename keeps inode, bytes and modification time, which is what a moved file is recognised
    // by. It does not overwrite an existing target, so a row that wants to replace something has
    // to remove that first.
    void renameLocal(const QString &from, const QString &to) { QVERIFY(QFile::rename(localDir + from, localDir + to)); }
    // Brings the journal into a state that the trees alone would not lead to, such as a shifted
    // inode. The path must have been recorded already, so sync() or setFileRecord() comes first;
    // the isValid() check names the path if it was not.
    void editRecord(const QString &path, const std::function<void(SyncJournalFileRecord &)> &edit)
    {
        SyncJournalFileRecord rec;
        QVERIFY(db->getFileRecord(path, &rec));
        QVERIFY2(rec.isValid(), qPrintable(path));
        edit(rec);
        QVERIFY(db->setFileRecord(rec));
    }
    // For a path the journal does not know, the default record comes back, and callers tell by
    // isValid().
    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        db->getFileRecord(path, &rec);
        return rec;
    }
    /// The journal follows a server change that is not a content change.
    void takeServerEtag(const QString &path)
    {
        // With the server's present ETag in the record the file does not count as changed in
        // content, so that a difference in permissions is left as the one thing for the run to
        // react to.
        const auto info = _server.fileInfo(user, path);
        QVERIFY(info);
        editRecord(path, [&](SyncJournalFileRecord &r) { r._etag = info->etag; });
    }
    quint64 inode(const QString &path)
    {
        quint64 result = 0;
        FileSystem::getInode(localDir + path, &result);
        return result;
    }
    // Takes effect with the next discover(), since setUp() hands the pointer to the phase. A row
    // can thus sync without virtual files and switch the mode afterwards, as B6 does. Names can be
    // added to the sets only after this call has made the object.
    void useVfs(Vfs::Mode mode) { vfs = QSharedPointer<FakeVfs>::create(mode); }

    // Runs -----------------------------------------------------------------------------------
    void setUp(DiscoveryPhase &phase)
    {
        phase._localDir = localDir;
        phase._remoteFolder = QStringLiteral("/");
        phase._statedb = db.get();
        phase._account = account;
        phase._excludes = excludes.get();
        phase._syncOptions._vfs = vfs;
        phase._shouldEnforceWindowsFileNameCompatibility = true;
        if (configure)
            configure(phase);
    }

    /// One discovery; false when it ended in a fatal error (see fatalError).
    bool discover()
    {
        // The results of the previous run go first. sync() is a discovery as well, and its items
        // would otherwise answer item() in the checks on the run under test.
        items.clear();
        silentlyExcluded.clear();
        fatalError.clear();
        fatalErrors = 0;
        // The phase lives for this one run, which lets the handlers below capture local variables
        // by reference. What the checks need from it afterwards is copied into the fixture before
        // the function returns.
        DiscoveryPhase phase;
        setUp(phase);
        QObject::connect(
            &phase, &DiscoveryPhase::itemDiscovered, [this](const SyncFileItemPtr &item) { items.append(item); });
        QObject::connect(
            &phase, &DiscoveryPhase::silentlyExcluded, [this](const QString &path) { silentlyExcluded.append(path); });
        bool done = false;
        QObject::connect(&phase, &DiscoveryPhase::finished, [&] { done = true; });
        QObject::connect(&phase, &DiscoveryPhase::fatalError, [&](const QString &message, ErrorCategory) {
            // With several reports the last message stays while the count goes on, so that
            // missingLocalFolderEndsTheRun() can demand exactly one.
            fatalError = message;
            ++fatalErrors;
            done = true;
        });
        // The phase is also the parent object of the job, so a job that is still there at the end
        // goes together with it.
        phase.startJob(new ProcessDirectoryJob(&phase, PinState::AlwaysLocal, 0, &phase));
        // The wait keeps the event loop running for up to 20 seconds. Running out of time becomes
        // a fatal error text like the others, which leaves callers with a single place to look for
        // the reason.
        if (!QTest::qWaitFor([&] { return done; }, 20000))
            fatalError = QStringLiteral("discovery did not finish");
        else if (!fatalError.isEmpty())
            QTest::qWait(200); // whatever else the failed run still reports
        filesNeedingScheduledSync = phase._filesNeedingScheduledSync;
        anotherSyncNeeded = phase._anotherSyncNeeded;
        return fatalError.isEmpty();
    }

    /// Discovery over identical trees, recorded in the journal as a completed sync would.
    void sync()
    {
        // The trees have to agree at this point. The items go into the journal without anything
        // being transferred, so a difference left between the sides would be recorded as settled.
        QVERIFY2(discover(), qPrintable(fatalError));
        recordItems();
    }

    /// What a completed run writes to the journal for the items found.
    void recordItems()
    {
        for (const auto &item : std::as_const(items)) {
            // Items of these two kinds were not synced. A record of them would make the next run
            // treat the path as known, and a row about a new file would then test something else.
            if (item->_instruction == LOWSYNC_INSTRUCTION_IGNORE || item->_instruction == LOWSYNC_INSTRUCTION_ERROR)
                continue;
            // The inode is read from the file on disk. Without the right one in the record the
            // next run would take the file for another one, which is what the B10 rows bring about
            // on purpose.
            QVERIFY(db->setFileRecord(item->toSyncJournalFileRecordWithInode(localDir + item->destination())));
        }
        db->commit(QStringLiteral("test"));
    }

    /// The item that ends up at `path` (its destination), or the one that starts there.
    SyncFileItemPtr item(const QString &path) const
    {
        // Destinations are searched first, then sources. After a move from a.txt to c.txt,
        // item("c.txt") finds the rename in the first pass and item("a.txt") reaches the same item
        // in the second, unless another item ends up at a.txt.
        for (const auto &i : items)
            if (i->destination() == path)
                return i;
        for (const auto &i : items)
            if (i->_file == path || i->_originalFile == path)
                return i;
        // A null pointer stands for no item, which is what the noItem rows check for. Callers that
        // look into the result test it first.
        return {};
    }

    CorvathTestServer &_server;
    QString user;
    QTemporaryDir local;
    QTemporaryDir dbDir;
    QString localDir;
    std::unique_ptr<SyncJournalDb> db;
    AccountPtr account;
    std::unique_ptr<ExcludedFiles> excludes;
    // Null in cases that do not call useVfs(); these run without virtual files.
    QSharedPointer<FakeVfs> vfs;
    // Applied at the end of setUp() for each run that follows. Rows therefore set it after sync()
    // whenever the preparing run has to stay an ordinary one.
    std::function<void(DiscoveryPhase &)> configure;

    SyncFileItemVector items;
    QStringList silentlyExcluded;
    QString fatalError;
    int fatalErrors = 0;
    QMap<QString, qint64> filesNeedingScheduledSync;
    bool anotherSyncNeeded = false;
};

using Setup = std::function<void(Fixture &)>;

// Markers for the int columns beside the real enum values. noItem and silent belong to the
// instruction column and anyType to the type column, so noItem and anyType can share the value -1.
// unchangedFilesItems() gives noItem a meaning of its own.
constexpr int noItem = -1;
constexpr int anyType = -1;
constexpr int silent = -2;

// The same format as sha1HeaderOf(), made from bytes instead of a file. A test can thus put one
// and the same string into the server's entry, the record and the upload information.
QByteArray sha1Header(const QByteArray &content)
{
    return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

} // namespace

// Lets a std::function sit in a table of test data: addColumn<Setup>() and QFETCH both go through
// Qt's meta type system. The macro has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Setup)

class TestReconcile : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Counts on over the whole test object, so that no two fixtures get the same user: the first
    // is user1, the next user2, also across test functions.
    int _serial = 0;

    std::unique_ptr<Fixture> makeFixture() { return std::make_unique<Fixture>(_server, ++_serial); }

    /// Builds one case and runs discovery over it; false (with the failure recorded) when either failed.
    bool runCase(const Setup &setup, std::unique_ptr<Fixture> &f)
    {
        // The fixture goes to the caller at once and lives on the heap. Handlers that the setup
        // registers with a reference to it stay valid while the caller checks the results.
        f = makeFixture();
        setup(*f);
        // A QVERIFY that fails inside the setup returns from the lambda or helper it stands in and
        // no further. Asking here keeps discovery from running on a half-built tree and reporting
        // a second, misleading failure.
        if (QTest::currentTestFailed())
            return false;
        if (!f->discover()) {
            // QVERIFY cannot be used here, because it returns without a value and this function
            // returns bool. The failure is recorded by hand instead, with the message of the run.
            QTest::qFail(qPrintable(f->fatalError), __FILE__, __LINE__);
            return false;
        }
        return true;
    }

private Q_SLOTS:
    // One server serves all the tests in this class. Whatever a test changes on it outside its
    // user's tree stays in place for the tests after it, which is why delays and faults are taken
    // back again.
    void initTestCase() { QVERIFY2(_server.start().isValid(), qPrintable(_server.errorString())); }

    // Each row builds a state, names one path and says what discovery has to make of it. An
    // anyType or an empty error text means that the value is not compared, while the direction is
    // compared whenever an item is expected.
    void decisions_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("error");

        // The values streamed into a row must have exactly the type of their column, so the enum
        // values are cast to int once here and back again in decisions().
        const auto down = int(SyncFileItem::Down);
        const auto up = int(SyncFileItem::Up);
        const auto none = int(SyncFileItem::None);
        const QString a = QStringLiteral("a.txt");
        const QString da = QStringLiteral("d/a.txt");

        // A directory whose local side is not listed: only "d" is skipped.
        const auto skipLocalOfD = [](Fixture &f) {
            f.configure = [](DiscoveryPhase &phase) {
                // The root stays listed, and for d the journal takes the place of the local side.
                // The rows install this after syncedInD(), because the preparing run still has to
                // read d from disk.
                phase._shouldDiscoverLocally = [](const QString &p) { return p != QLatin1String("d"); };
            };
        };
        // Starting point of many rows: a folder with one file, the same on both sides and known to
        // the journal.
        const auto syncedInD = [](Fixture &f) {
            f.bothDir(QStringLiteral("d"));
            f.both(QStringLiteral("d/a.txt"));
            f.sync();
        };

        // --- No local entry
        QTest::newRow("A1 gone on server, local not listed") << Setup([=](Fixture &f) {
            syncedInD(f);
            // The file is still on disk, but d is not read there. The record has to stand for it,
            // and the removal on the server still comes down as an item.
            f._server.remove(f.user, QStringLiteral("d/a.txt"));
            skipLocalOfD(f);
        }) << da << int(LOWSYNC_INSTRUCTION_REMOVE) << down << anyType
                                                             << QString();
        QTest::newRow("A2 dehydration asked, local not listed") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            syncedInD(f);
            // Neither tree changes in this row. The pin in the journal alone has to lead the run
            // into d and turn the file there into a placeholder, even though only the root is
            // listed locally.
            f.db->internalPinStates().setForPath("d/a.txt", PinState::OnlineOnly);
            f.configure = [](DiscoveryPhase &phase) {
                phase._shouldDiscoverLocally = [](const QString &p) { return p.isEmpty(); };
            };
        }) << da << int(LOWSYNC_INSTRUCTION_SYNC) << down << int(ItemTypeVirtualFileDehydration)
                                                                << QString();
        QTest::newRow("A3 unchanged, local not listed") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.putServer(QStringLiteral("d/b.txt"), "new"); // lists d on the server
            skipLocalOfD(f);
        }) << da << int(LOWSYNC_INSTRUCTION_NONE) << none
                                                        << anyType << QString();
        // Both sides agree that the file is gone, and a leftover record is no reason for an item.
        // staleRecordsAreDropped() checks what becomes of such records.
        QTest::newRow("A4 gone on both sides") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.removeLocal(a);
            f._server.remove(f.user, a);
        }) << a << noItem << none << anyType << QString();
        QTest::newRow("A5 live photo video deleted") << Setup([=](Fixture &f) {
            f.both(QStringLiteral("clip.mov"));
            f.sync();
            // The flag makes the difference to A7: there a local deletion is sent to the server,
            // here the video is expected to come back from it.
            f.editRecord(QStringLiteral("clip.mov"), [](SyncJournalFileRecord &r) { r._isLivePhoto = true; });
            f.removeLocal(QStringLiteral("clip.mov"));
        }) << QStringLiteral("clip.mov") << int(LOWSYNC_INSTRUCTION_SYNC)
                                                     << down << anyType << QString();
        QTest::newRow("A6 deleted locally, changed on server") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.removeLocal(a);
            // The newer version on the server outweighs the local deletion. The file comes down as
            // new, where an unchanged one would be removed on the server as in A7.
            f.putServer(a, "changed on the server", baseMtime + 10);
        }) << a << int(LOWSYNC_INSTRUCTION_NEW) << down << anyType
                                                               << QString();
        QTest::newRow("A6 deleted locally, server has ignored children") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // Here the server side is unchanged, and the flag on the record is what keeps the
            // deletion from being sent: the result is NONE where A7 has REMOVE.
            f.editRecord(a, [](SyncJournalFileRecord &r) { r._ignoredChildrenRemote = true; });
            f.removeLocal(a);
        }) << a << int(LOWSYNC_INSTRUCTION_NONE) << none << anyType << QString();
        QTest::newRow("A7 deleted locally") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.removeLocal(a);
        }) << a << int(LOWSYNC_INSTRUCTION_REMOVE)
                                            << up << anyType << QString();

        // --- Local entry and journal record
        QTest::newRow("B1 encrypted folder whose certificate changed")
            << Setup([=](Fixture &f) {
                   syncedInD(f);
                   // Marks the folder as encrypted under a certificate other than the account's.
                   // That difference is what calls for the metadata update which then ends in the
                   // error.
                   f.editRecord(QStringLiteral("d"), [](SyncJournalFileRecord &r) {
                       r._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
                       r._e2eCertificateFingerprint = "an older certificate";
                   });
                   // The capabilities are copied, extended and given to this account alone. The
                   // shared server keeps its own, so later cases do not see encryption switched
                   // on.
                   auto caps = f._server.capabilities().toVariantMap();
                   caps.insert(QStringLiteral("end-to-end-encryption"),
                       QVariantMap { { QStringLiteral("enabled"), true },
                           { QStringLiteral("api-version"), QStringLiteral("2.0") } });
                   f.account->setCapabilities(caps);
                   // The metadata update goes up, and this build has no certificate to encrypt with.
               })
            << QStringLiteral("d") << int(LOWSYNC_INSTRUCTION_ERROR) << up << anyType
            << QStringLiteral("Cannot modify encrypted item because the selected certificate is not valid.");
        QTest::newRow("B2 placeholder gone on server") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
            f.writeLocal(a + suffix, "");
            // The record is made by hand. It is filed under the placeholder's name, a.txt.tlnvirt,
            // and its size of 7 is that of the server's "content", while the file on disk is
            // empty.
            QVERIFY(f.db->setFileRecord([&] {
                SyncJournalFileRecord r;
                r._path = (a + suffix).toUtf8();
                r._type = ItemTypeVirtualFile;
                r._modtime = baseMtime;
                r._fileSize = 7;
                r._etag = "old";
                r._fileId = "1";
                return r;
            }()));
            f._server.remove(f.user, a);
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_REMOVE)
                                                       << down << anyType << QString();
        QTest::newRow("B3 placeholder unchanged") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
            f.writeLocal(a + suffix, "");
            // This sync makes the record from the item that row C1 describes. The run under test
            // then finds placeholder, record and server in agreement.
            f.sync();
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_NONE)
                                                  << none << int(ItemTypeVirtualFile) << QString();
        QTest::newRow("B4 file renamed to its placeholder name") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.both(a);
            f.sync();
            // The renamed file still has the size and time that were synced, so giving up its
            // bytes loses nothing the server does not have. B5 shows the opposite case.
            f.renameLocal(a, a + suffix);
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_SYNC) << down << int(ItemTypeVirtualFileDehydration)
                                                                 << QString();
        QTest::newRow("B5 changed file with the placeholder name") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.both(a);
            f.sync();
            f.removeLocal(a);
            // Ten bytes against the seven recorded: this is no renamed copy of the synced file,
            // and turning it into a placeholder would lose content. The expected item is an
            // ignored one, found under a.txt.
            f.writeLocal(a + suffix, "other size");
        }) << a << int(LOWSYNC_INSTRUCTION_IGNORE) << none << anyType
                                                                   << QString();
        QTest::newRow("B6 placeholder over a real file, no suffix") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // The mode is switched after the sync. The journal thus holds an ordinary file while
            // the listing now reports a placeholder of the very same name, which has no suffix to
            // tell them apart.
            f.useVfs(Vfs::XAttr);
            f.vfs->virtualNames.insert(a);
        }) << a << int(LOWSYNC_INSTRUCTION_NONE) << none << anyType << QString();
        QTest::newRow("B7 unchanged locally, gone on server") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f._server.remove(f.user, a);
        }) << a << int(LOWSYNC_INSTRUCTION_REMOVE) << down << anyType
                                                              << QString();
        QTest::newRow("B8 dehydration asked") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.both(a);
            f.sync();
            // The file itself is untouched, the pin alone asks for the change. The item is looked
            // up under the placeholder's name, which is where a dehydration ends up in suffix
            // mode.
            f.db->internalPinStates().setForPath(a.toUtf8(), PinState::OnlineOnly);
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_SYNC)
                                              << down << int(ItemTypeVirtualFileDehydration) << QString();
        QTest::newRow("B9 changed on server") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.putServer(a, "changed on the server", baseMtime + 10);
        }) << a << int(LOWSYNC_INSTRUCTION_SYNC)
                                              << down << anyType << QString();
        QTest::newRow("B10 inode changed") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            const QByteArray checksum = sha1HeaderOf(f.localDir + a);
            f.editRecord(a, [checksum](SyncJournalFileRecord &r) {
                // Shifting the recorded inode has the same effect as a file replaced on disk. With
                // the checksum of the real bytes beside it the content can be proved equal, so
                // only the record needs refreshing.
                r._inode += 1000;
                r._checksumHeader = checksum;
            });
        }) << a << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA)
                                           << down << anyType << QString();
        // Another inode with other bytes of the same size and time: a save through a new file.
        QTest::newRow("B10 inode changed, other bytes") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.editRecord(a, [](SyncJournalFileRecord &r) {
                r._inode += 1000;
                r._checksumHeader = "SHA1:" + QByteArray(40, '0');
            });
        }) << a << int(LOWSYNC_INSTRUCTION_SYNC) << up << anyType
                                                        << QString();
        // Without a checksum to tell, another inode is taken for a change.
        QTest::newRow("B10 inode changed, no checksum recorded") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.editRecord(a, [](SyncJournalFileRecord &r) {
                r._inode += 1000;
                r._checksumHeader.clear();
            });
        }) << a << int(LOWSYNC_INSTRUCTION_SYNC) << up << anyType << QString();
        QTest::newRow("B11 unchanged") << Setup([=](Fixture &f) {
            f.both(a);
            f.both(QStringLiteral("b.txt"));
            f.sync();
            // The change to b.txt gives the root a new ETag. The root is listed again and a.txt is
            // really compared, instead of being passed over together with an unchanged folder.
            f.putServer(QStringLiteral("b.txt"), "lists the root again", baseMtime + 5);
        }) << a << int(LOWSYNC_INSTRUCTION_NONE)
                                       << none << anyType << QString();
        QTest::newRow("B12 one-byte placeholder to download") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
            f.writeLocal(a, "x");
            // Ties the one-byte a.txt to the record that is kept under a.txt.tlnvirt. A
            // placeholder that lost its suffix this way is taken as a request to download the
            // content.
            const quint64 ino = f.inode(a);
            QVERIFY(f.db->setFileRecord([&] {
                SyncJournalFileRecord r;
                r._path = (a + suffix).toUtf8();
                r._type = ItemTypeVirtualFile;
                r._modtime = baseMtime;
                r._fileSize = 7;
                r._inode = ino;
                return r;
            }()));
            const auto info = f._server.fileInfo(f.user, a);
            QVERIFY(info);
            // Brings the record in line with the server's file in ETag, id and permissions. The
            // missing suffix is then the one thing left that explains the download.
            f.editRecord(a + suffix, [&](SyncJournalFileRecord &r) {
                r._etag = info->etag;
                r._fileId = info->ocId.toUtf8();
                r._remotePerm = RemotePermissions::fromServerString(
                    info->permissions, RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>());
            });
        }) << a << int(LOWSYNC_INSTRUCTION_SYNC) << down << int(ItemTypeVirtualFileDownload)
                                                              << QString();
        QTest::newRow("B13 changed on both sides") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // The two new versions differ from each other and from the record in size as well as
            // in time, so neither side can be taken for the old one.
            f.writeLocal(a, "changed locally", baseMtime + 20);
            f.putServer(a, "changed on the server", baseMtime + 10);
        }) << a << int(LOWSYNC_INSTRUCTION_CONFLICT)
                                                   << none << anyType << QString();
        QTest::newRow("B14 file became a folder locally") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // The file has to go first, since mkpath() cannot make a folder where a file stands.
            f.removeLocal(a);
            QVERIFY(QDir().mkpath(f.localDir + a));
        }) << a << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE) << up
                                                          << int(ItemTypeDirectory) << QString();
        QTest::newRow("B15 local modification time lost") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // A time of 0 counts as lost and not as an edit. The size still matches the record, so
            // the file gets its time back and nothing is uploaded.
            QVERIFY(FileSystem::setModTime(f.localDir + a, 0));
        }) << a << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA)
                                                          << down << anyType << QString();
        QTest::newRow("B15 lost time and changed size uploads") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // The 0 is the modification time. "longer content" has 14 bytes against the 7
            // recorded, and the size alone has to prove the edit when the time says nothing.
            f.writeLocal(a, "longer content", 0);
        }) << a << int(LOWSYNC_INSTRUCTION_SYNC) << up << anyType
                                                                << QString();
        QTest::newRow("B16 changed locally") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.writeLocal(a, "changed locally", baseMtime + 20);
        }) << a << int(LOWSYNC_INSTRUCTION_SYNC)
                                             << up << anyType << QString();
        QTest::newRow("B16 changed locally, gone on server") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // The edit decides. B7 has the same state on the server and expects the untouched
            // local file to go; here the file goes up again as new, so that the change is not
            // lost.
            f.writeLocal(a, "changed locally", baseMtime + 20);
            f._server.remove(f.user, a);
        }) << a << int(LOWSYNC_INSTRUCTION_NEW) << up << anyType
                                                             << QString();
        QTest::newRow("B16 mail rewritten with the same content") << Setup([=](Fixture &f) {
            f.both(QStringLiteral("m.EML"), "mail");
            f.sync();
            f.editRecord(
                QStringLiteral("m.EML"), [](SyncJournalFileRecord &r) { r._checksumHeader = sha1Header("mail"); });
            // Same bytes, later time. With the recorded checksum to compare against, the mail only
            // gets its metadata updated. The next row does the same to m.txt and expects an
            // upload, so the kind of file makes the difference.
            f.writeLocal(QStringLiteral("m.EML"), "mail", baseMtime + 20);
        }) << QStringLiteral("m.EML") << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA)
                                                                  << up << anyType << QString();
        QTest::newRow("B16 other file rewritten with the same content") << Setup([=](Fixture &f) {
            f.both(QStringLiteral("m.txt"), "mail");
            f.sync();
            f.editRecord(
                QStringLiteral("m.txt"), [](SyncJournalFileRecord &r) { r._checksumHeader = sha1Header("mail"); });
            f.writeLocal(QStringLiteral("m.txt"), "mail", baseMtime + 20);
        }) << QStringLiteral("m.txt") << int(LOWSYNC_INSTRUCTION_SYNC) << up
                                                                        << anyType << QString();

        // --- Local entry without a journal record
        QTest::newRow("C1 placeholder of a new server file") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
            // The empty file under the suffixed name is accepted as the placeholder of the
            // server's a.txt. Only its metadata is filled in, and no second placeholder is made.
            f.writeLocal(a + suffix, "");
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA)
                                                             << down << int(ItemTypeVirtualFile) << QString();
        QTest::newRow("C1 own file under the placeholder name of a new server file") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
            // The four bytes tell the user's own file from a placeholder, which holds nothing or a
            // single byte in these tests. The server's file is then expected as a new placeholder
            // and does not adopt this one.
            f.writeLocal(a + suffix, "mine");
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_NEW) << down << int(ItemTypeVirtualFile) << QString();
        QTest::newRow("C2 same new file on both sides")
            << Setup([=](Fixture &f) { f.both(a); }) << a << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA) << down << anyType
            << QString();
        QTest::newRow("C2 different new files on both sides") << Setup([=](Fixture &f) {
            f.putServer(a, "server");
            // Both files carry the same time. The sizes, 6 bytes on the server and 13 here, are
            // what makes them different.
            f.writeLocal(a, "local version");
        }) << a << int(LOWSYNC_INSTRUCTION_CONFLICT) << none << anyType
                                                              << QString();
        QTest::newRow("C3 new local file") << Setup([=](Fixture &f) { f.writeLocal(a, "new"); }) << a
                                           << int(LOWSYNC_INSTRUCTION_NEW) << up << int(ItemTypeFile) << QString();
        QTest::newRow("C3 new local folder")
            << Setup([=](Fixture &f) { QVERIFY(QDir().mkpath(f.localDir + QStringLiteral("n"))); })
            << QStringLiteral("n") << int(LOWSYNC_INSTRUCTION_NEW) << up << int(ItemTypeDirectory) << QString();
        QTest::newRow("C3 stands for an existing case clash copy") << Setup([=](Fixture &f) {
            f.writeLocal(a, "new");
            ConflictRecord r;
            // The name of the copy carries the case-clash marker and its base is a.txt, so the
            // local a.txt is taken to stand for that copy and is not uploaded. The next row has a
            // record without the marker, and there the file goes up as usual.
            r.path = "a (case clash from A.txt).txt";
            r.basePath = "a.txt";
            f.db->setCaseConflictRecord(r);
        }) << a << noItem << none << anyType << QString();
        QTest::newRow("C3 case clash record without the marker") << Setup([=](Fixture &f) {
            f.writeLocal(a, "new");
            ConflictRecord r;
            r.path = "elsewhere.txt";
            r.basePath = "a.txt";
            f.db->setCaseConflictRecord(r);
        }) << a << int(LOWSYNC_INSTRUCTION_NEW) << up << anyType << QString();

        // --- Server side
        QTest::newRow("new on server") << Setup([=](Fixture &f) { f.putServer(a, "content"); }) << a
                                       << int(LOWSYNC_INSTRUCTION_NEW) << down << int(ItemTypeFile) << QString();
        // The server's file came down as a case-clash copy; a local file of its own spelling meets
        // it as a new file on both sides.
        const auto serverFileWithClashCopy = [=](Fixture &f) {
            f.putServer(a, "server");
            ConflictRecord r;
            r.path = "a (case clash from 2024-01-01 120000).txt";
            r.basePath = a.toUtf8();
            f.db->setCaseConflictRecord(r);
            // The copy holds the server's bytes, and a.txt itself does not exist here. No item for
            // a.txt is expected, since fetching it would bring the same file down twice.
            f.writeLocal(QString::fromUtf8(r.path), "server");
        };
        QTest::newRow("new on server, stands for an existing case clash copy")
            << Setup(serverFileWithClashCopy) << a << noItem << none << anyType << QString();
        QTest::newRow("new on server with a case clash copy, new local file of its spelling") << Setup([=](Fixture &f) {
            serverFileWithClashCopy(f);
            // With a local a.txt beside the copy the record no longer hides the server's file. The
            // two meet as new files of different size, which is a conflict.
            f.writeLocal(a, "local version");
        }) << a << int(LOWSYNC_INSTRUCTION_CONFLICT) << none << anyType << QString();
        QTest::newRow("new folder on server")
            << Setup([=](Fixture &f) { QVERIFY(f._server.mkdir(f.user, QStringLiteral("n"))); }) << QStringLiteral("n")
            << int(LOWSYNC_INSTRUCTION_NEW) << down << int(ItemTypeDirectory) << QString();
        QTest::newRow("new on server as placeholder") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_NEW)
                                                      << down << int(ItemTypeVirtualFile) << QString();
        QTest::newRow("new without read permission") << Setup([=](Fixture &f) {
            f.putServer(a, "content");
            // The string lacks the G that readable files have in the other rows. A new file is
            // then ignored, while the next row expects a file that was synced before to be removed
            // here.
            f._server.setPermissions(f.user, a, QStringLiteral("WDNV"));
        }) << a << int(LOWSYNC_INSTRUCTION_IGNORE) << down
                                                     << anyType << QString();
        QTest::newRow("read permission lost") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f._server.setPermissions(f.user, a, QStringLiteral("WDNV"));
            f.takeServerEtag(a);
        }) << a << int(LOWSYNC_INSTRUCTION_REMOVE)
                                              << down << anyType << QString();
        QTest::newRow("server time changed, same content") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // The server's time moved on, the content (and ETag) did not.
            f.editRecord(a, [](SyncJournalFileRecord &r) { r._modtime = baseMtime - 100; });
            // Disk and record go back by the same 100 seconds. Moving only one of them would look
            // like a local edit, whereas this way the server's time is the only one that differs.
            QVERIFY(FileSystem::setModTime(f.localDir + a, baseMtime - 100));
        }) << a << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA) << down
                                                           << anyType << QString();
        QTest::newRow("server permissions changed") << Setup([=](Fixture &f) {
            f.both(a);
            f.both(QStringLiteral("b.txt"));
            f.sync();
            // Rewriting the recorded permissions has the same effect as a change of them on the
            // server, without touching either tree.
            f.editRecord(a, [](SyncJournalFileRecord &r) {
                r._remotePerm = RemotePermissions::fromServerString(
                    QStringLiteral("G"), RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>());
            });
        }) << a << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA)
                                                    << down << anyType << QString();
        QTest::newRow("file became a folder on server") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f._server.remove(f.user, a);
            QVERIFY(f._server.mkdir(f.user, a));
        }) << a << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE) << down
                                                        << int(ItemTypeDirectory) << QString();
        QTest::newRow("moved on server, source seen first") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            // In name order a.txt comes before c.txt, so the vanished source is met before the new
            // name. The next row swaps the names and expects the same result when the target is
            // met first.
            QVERIFY(f._server.move(f.user, a, QStringLiteral("c.txt")));
        }) << QStringLiteral("c.txt") << int(LOWSYNC_INSTRUCTION_RENAME)
                                                            << down << anyType << QString();
        QTest::newRow("moved on server, old path gone") << Setup([=](Fixture &f) {
            f.both(QStringLiteral("c.txt"));
            f.sync();
            QVERIFY(f._server.move(f.user, QStringLiteral("c.txt"), a));
        }) << a << int(LOWSYNC_INSTRUCTION_RENAME) << down
                                                        << anyType << QString();
        QTest::newRow("moved on server, old copy changed locally") << Setup([=](Fixture &f) {
            f.both(QStringLiteral("c.txt"));
            f.sync();
            QVERIFY(f._server.move(f.user, QStringLiteral("c.txt"), a));
            // Renaming the edited c.txt to a.txt would put content there that the server has not
            // seen. The server's file therefore comes down as one of its own.
            f.writeLocal(QStringLiteral("c.txt"), "edited", baseMtime + 30);
        }) << a << int(LOWSYNC_INSTRUCTION_NEW) << down << anyType << QString();

        // --- Conflicts
        QTest::newRow("conflict, same size and time, record differs") << Setup([=](Fixture &f) {
            f.both(a);
            f.sync();
            f.editRecord(a, [](SyncJournalFileRecord &r) {
                // The trees agree with each other, but the record agrees with neither: its older
                // time makes the local file look changed, its ETag the server's. Changed on both
                // sides counts as a conflict, even at equal size and time.
                r._modtime = baseMtime - 50;
                r._etag = "outdated";
            });
        }) << a << int(LOWSYNC_INSTRUCTION_CONFLICT) << none << anyType
                                                                      << QString();
        QTest::newRow("conflict with server checksum, no upload record") << Setup([=](Fixture &f) {
            // The trees are those of the equal files in C2, plus a checksum on the server. There
            // the result is a metadata update, here a conflict. uploadThatReachedTheServer() adds
            // the upload information that settles such a pair.
            f.both(a, "same");
            f._server.setChecksums(f.user, a, sha1Header("same"));
        }) << a << int(LOWSYNC_INSTRUCTION_CONFLICT) << none << anyType << QString();
        QTest::newRow("two folders of the same new name")
            << Setup([=](Fixture &f) { f.bothDir(QStringLiteral("n")); }) << QStringLiteral("n")
            << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA) << down << int(ItemTypeDirectory) << QString();

        // --- Selective sync and permissions
        const auto blacklistD = [](Fixture &f) {
            // Folder entries in this list end in a slash. The rows set it after syncedInD(),
            // because the files have to be synced before the folder is deselected.
            f.configure = [](DiscoveryPhase &phase) { phase.setSelectiveSyncBlackList({ QStringLiteral("d/") }); };
        };
        QTest::newRow("blacklisted, unchanged: removed locally") << Setup([=](Fixture &f) {
            syncedInD(f);
            blacklistD(f);
        }) << da << int(LOWSYNC_INSTRUCTION_REMOVE) << down << anyType
                                                                 << QString();
        QTest::newRow("blacklisted, touched: kept")
            << Setup([=](Fixture &f) {
                   syncedInD(f);
                   // "touched" has the same seven bytes in length as "content", so the
                   // modification time alone marks the file as changed. The row above expects the
                   // unchanged file to be removed, this one has to stay.
                   f.writeLocal(da, "touched", baseMtime + 40);
                   blacklistD(f);
               })
            << da << int(LOWSYNC_INSTRUCTION_IGNORE) << none << anyType
            << QStringLiteral("Ignored because of the \"choose what to sync\" blacklist");
        QTest::newRow("blacklisted folder with a touched child stays") << Setup([=](Fixture &f) {
            syncedInD(f);
            // Removing the deselected folder would take the edited file along. The folder is
            // therefore expected to stay as it is, where an unchanged tree would go.
            f.writeLocal(da, "touched", baseMtime + 40);
            blacklistD(f);
        }) << QStringLiteral("d") << int(LOWSYNC_INSTRUCTION_NONE) << down
                                                                       << anyType << QString();
        QTest::newRow("no permission to add files")
            << Setup([=](Fixture &f) {
                   syncedInD(f);
                   // Compared with the full GWDNVCK, the C is missing: files may not be added,
                   // while K still allows subfolders. The row for folders has it the other way
                   // round, with C and without K.
                   f._server.setPermissions(f.user, QStringLiteral("d"), QStringLiteral("GWDNVK"));
                   f.putServer(QStringLiteral("d/x.txt"), "lists d"); // d's ETag changes
                   f.writeLocal(QStringLiteral("d/new.txt"), "new");
               })
            << QStringLiteral("d/new.txt") << int(LOWSYNC_INSTRUCTION_IGNORE) << up << anyType
            << QStringLiteral("Not allowed because you don't have permission to add files in that folder");
        QTest::newRow("no permission to add folders")
            << Setup([=](Fixture &f) {
                   syncedInD(f);
                   f._server.setPermissions(f.user, QStringLiteral("d"), QStringLiteral("GWDNVC"));
                   f.putServer(QStringLiteral("d/x.txt"), "lists d");
                   QVERIFY(QDir().mkpath(f.localDir + QStringLiteral("d/sub")));
               })
            << QStringLiteral("d/sub") << int(LOWSYNC_INSTRUCTION_IGNORE) << up << anyType
            << QStringLiteral("Not allowed because you don't have permission to add subfolders to that folder");
        QTest::newRow("read-only file edited: server version restored")
            << Setup([=](Fixture &f) {
                   f.putServer(a, "server");
                   f._server.setPermissions(f.user, a, QStringLiteral("GDNV"));
                   f.writeLocal(a, "server");
                   f.sync();
                   // GDNV has no W and was set before the sync, so the record holds it as well.
                   // The edit may not go up; the item is a conflict that comes down, with the
                   // reason in its error text.
                   f.writeLocal(a, "edited locally", baseMtime + 20);
               })
            << a << int(LOWSYNC_INSTRUCTION_CONFLICT) << down << anyType
            << QStringLiteral("Not allowed to upload this file because it is read-only on the server, restoring");
        QTest::newRow("undeletable file deleted: restored") << Setup([=](Fixture &f) {
            f.putServer(a, "server");
            // Without the D the file may not be deleted. The local deletion is answered with a
            // download that restores it.
            f._server.setPermissions(f.user, a, QStringLiteral("GWNV"));
            f.writeLocal(a, "server");
            f.sync();
            f.removeLocal(a);
        }) << a << int(LOWSYNC_INSTRUCTION_NEW) << down << anyType
                                                            << QStringLiteral("Not allowed to remove, restoring");

        // --- Placeholders
        QTest::newRow("server name with the placeholder suffix")
            << Setup([=](Fixture &f) {
                   f.useVfs(Vfs::WithSuffix);
                   // A name like this could not be told from the placeholder of the server's
                   // a.txt, so it is not brought down at all.
                   f.putServer(a + suffix, "content");
               })
            << a + suffix << int(LOWSYNC_INSTRUCTION_IGNORE) << none << anyType
            << QStringLiteral("File has extension reserved for virtual files.");
        QTest::newRow("placeholder changed on server") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
            f.writeLocal(a + suffix, "");
            f.sync();
            // A placeholder has no content that could be outdated. The new size, time and ETag are
            // taken over as metadata, and nothing is downloaded.
            f.putServer(a, "changed on the server", baseMtime + 10);
        }) << a + suffix << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA)
                                                       << down << int(ItemTypeVirtualFile) << QString();
        QTest::newRow("placeholder changed on server, download asked") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(a, "content");
            f.writeLocal(a + suffix, "");
            f.sync();
            // The pin turns the same server change into a download. The item is then found under
            // a.txt, because the file loses its suffix together with its placeholder state.
            f.db->internalPinStates().setForPath((a + suffix).toUtf8(), PinState::AlwaysLocal);
            f.putServer(a, "changed on the server", baseMtime + 10);
        }) << a << int(LOWSYNC_INSTRUCTION_SYNC) << down << int(ItemTypeVirtualFileDownload)
                                                                       << QString();
        QTest::newRow("download asked in a folder unchanged on the server") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::XAttr);
            f.vfs->virtualNames.insert(QStringLiteral("a.txt"));
            syncedInD(f);
            // The wish for the content stands in the journal only. Nothing changed on the server,
            // so d has to be entered because of this record, or the download would wait until
            // something else happens in the folder.
            f.editRecord(da, [](SyncJournalFileRecord &r) { r._type = ItemTypeVirtualFileDownload; });
        }) << da << int(LOWSYNC_INSTRUCTION_SYNC) << down << int(ItemTypeVirtualFileDownload)
                                                                            << QString();
        QTest::newRow("placeholder hydrated outside a sync") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::XAttr);
            f.both(a);
            f.both(QStringLiteral("b.txt"));
            f.sync();
            // The disk has the real file, as virtualNames is empty, while the journal still calls
            // it a placeholder. The type has to follow the disk, with nothing to transfer. The
            // change to b.txt makes sure that the root is listed.
            f.editRecord(a, [](SyncJournalFileRecord &r) { r._type = ItemTypeVirtualFile; });
            f.putServer(QStringLiteral("b.txt"), "lists the root", baseMtime + 5);
        }) << a << int(LOWSYNC_INSTRUCTION_NONE) << none << int(ItemTypeFile)
                                                             << QString();

        // --- Folders
        QTest::newRow("folder moved on server: its child moves along") << Setup([=](Fixture &f) {
            syncedInD(f);
            QVERIFY(f._server.move(f.user, QStringLiteral("d"), QStringLiteral("e")));
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_RENAME)
                                                                       << down << anyType << QString();
        QTest::newRow("folder moved on server") << Setup([=](Fixture &f) {
            syncedInD(f);
            QVERIFY(f._server.move(f.user, QStringLiteral("d"), QStringLiteral("e")));
        }) << QStringLiteral("e") << int(LOWSYNC_INSTRUCTION_RENAME)
                                                << down << int(ItemTypeDirectory) << QString();
        QTest::newRow("folder moved on server, old path asked for") << Setup([=](Fixture &f) {
            f.bothDir(QStringLiteral("e"));
            f.both(QStringLiteral("e/a.txt"));
            f.sync();
            // The new name d comes before the old name e. When d/a.txt is met, the walk has not
            // reached the old folder yet, and the server has to be asked whether the old path is
            // gone.
            QVERIFY(f._server.move(f.user, QStringLiteral("e"), QStringLiteral("d")));
        }) << da << int(LOWSYNC_INSTRUCTION_RENAME) << down << anyType
                                                                    << QString();
        // An unchanged child is renamed with its folder; whatever changed inside is still settled
        // in the same run.
        QTest::newRow("folder moved locally: its child moves along") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_RENAME)
                                                                     << up << anyType << QString();
        QTest::newRow("folder moved locally: a child edited inside goes up") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
            // The edit comes after the rename, at the new path. One item has to cover it: an
            // upload at e/a.txt, not a mere rename that would leave the new bytes behind.
            f.writeLocal(QStringLiteral("e/a.txt"), "edited", baseMtime + 5);
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_SYNC) << up << anyType << QString();
        QTest::newRow("folder moved locally: a child touched inside goes up") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
            f.writeLocal(QStringLiteral("e/a.txt"), "content", baseMtime + 5); // same size
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_SYNC) << up << anyType << QString();
        QTest::newRow("folder moved locally: a mail rewritten inside with the same content only moves") << Setup(
            [=](Fixture &f) {
                f.bothDir(QStringLiteral("d"));
                f.both(QStringLiteral("d/m.EML"), "mail");
                f.sync();
                // The checksum is stored with the old path, d/m.EML, while the file is compared at
                // e/m.EML. The record has to be found through the rename of the folder for the
                // equal content to be noticed.
                f.editRecord(QStringLiteral("d/m.EML"),
                    [](SyncJournalFileRecord &r) { r._checksumHeader = sha1Header("mail"); });
                f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
                f.writeLocal(QStringLiteral("e/m.EML"), "mail", baseMtime + 20);
            }) << QStringLiteral("e/m.EML") << int(LOWSYNC_INSTRUCTION_RENAME) << up << anyType << QString();
        QTest::newRow("folder moved locally: a child excluded at the new path stays out") << Setup([=](Fixture &f) {
            syncedInD(f);
            // The pattern matches below e and not where the file was synced, so it becomes
            // effective with the rename alone. reloadExcludeFiles() has to follow for a manual
            // pattern to count.
            f.excludes->addManualExclude(QStringLiteral("e/a.txt"));
            f.excludes->reloadExcludeFiles();
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_IGNORE) << none << anyType
                                                                                          << QString();
        QTest::newRow("folder moved locally: a child excluded by its name stays out") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.excludes->addManualExclude(QStringLiteral("a.txt"));
            f.excludes->reloadExcludeFiles();
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_IGNORE) << none << anyType << QString();
        QTest::newRow("folder moved locally: a child added inside goes up") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
            f.writeLocal(QStringLiteral("e/new.txt"), "new");
        }) << QStringLiteral("e/new.txt") << int(LOWSYNC_INSTRUCTION_NEW) << up << anyType << QString();
        QTest::newRow("folder moved locally: a child removed inside goes on the server") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
            // The server still has the file as d/a.txt. The item is looked up under the new folder
            // name all the same, since this is where the folder will be once the renames are
            // through.
            f.removeLocal(QStringLiteral("e/a.txt"));
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_REMOVE) << up << anyType << QString();
        QTest::newRow("folder moved locally: a child changed on the server comes down") << Setup([=](Fixture &f) {
            syncedInD(f);
            f.renameLocal(QStringLiteral("d"), QStringLiteral("e"));
            // The server knows nothing of the local rename yet, so its change is made at the old
            // path, while the item is expected at the new one.
            f.putServer(QStringLiteral("d/a.txt"), "changed on the server", baseMtime + 7);
        }) << QStringLiteral("e/a.txt") << int(LOWSYNC_INSTRUCTION_SYNC) << down << anyType << QString();
        QTest::newRow("folder unchanged on both sides: its names come from the journal") << Setup([=](Fixture &f) {
            f.bothDir(QStringLiteral("d"));
            f.bothDir(QStringLiteral("d/sub"));
            f.both(QStringLiteral("d/sub/x.txt"));
            f.sync();
            // Only the root is read from disk and nothing changed on the server, so d/sub can be
            // known from its record alone.
            f.configure = [](DiscoveryPhase &phase) {
                phase._shouldDiscoverLocally = [](const QString &p) { return p.isEmpty(); };
            };
        }) << QStringLiteral("d/sub") << int(LOWSYNC_INSTRUCTION_NONE) << none << int(ItemTypeDirectory)
                                                                                         << QString();
        QTest::newRow("new big folder held back") << Setup([=](Fixture &f) {
            QVERIFY(f._server.mkdir(f.user, QStringLiteral("big")));
            f.putServer(QStringLiteral("big/a.txt"), "more than ten bytes");
            // The file's 19 bytes exceed the limit of 10. The new folder is held back as a whole,
            // and the run reports nothing below it.
            f.configure = [](DiscoveryPhase &phase) { phase._syncOptions._newBigFolderSizeLimit = 10; };
        }) << QStringLiteral("big/a.txt") << noItem
                                                  << none << anyType << QString();
        QTest::newRow("single item run skips other names") << Setup([=](Fixture &f) {
            f.writeLocal(a, "new");
            f.writeLocal(QStringLiteral("b.txt"), "new");
            // Both files are new, but a run limited to b.txt must leave a.txt alone and not even
            // report it.
            f.configure = [](DiscoveryPhase &phase) { phase._listExclusiveFiles = { QStringLiteral("b.txt") }; };
        }) << a << noItem << none << anyType << QString();

        QTest::newRow("folder whose read-only state must be set again") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::XAttr);
            // FakeVfs sets the flag again with each local listing. It therefore outlasts the sync,
            // and the next run has to ask for the metadata update once more.
            f.vfs->permissionsInvalidNames.insert(QStringLiteral("d"));
            syncedInD(f);
        }) << QStringLiteral("d") << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA)
                                                                        << down << int(ItemTypeDirectory) << QString();
        QTest::newRow("blacklisted name only on the server") << Setup([=](Fixture &f) {
            syncedInD(f);
            // Nothing of this file exists here that would have to be kept or removed. In contrast
            // to the touched file above, not even an ignored item is expected.
            f.putServer(QStringLiteral("d/s.txt"), "server only");
            f.configure = [](DiscoveryPhase &phase) { phase.setSelectiveSyncBlackList({ QStringLiteral("d/") }); };
        }) << QStringLiteral("d/s.txt") << noItem << none << anyType
                                                             << QString();

        // --- Time and editors
        QTest::newRow("download with invalid modification time")
            << Setup([=](Fixture &f) { f.putServer(a, "content", 0); }) << a << int(LOWSYNC_INSTRUCTION_ERROR) << down
            << anyType << QStringLiteral("Cannot sync due to invalid modification time");
    }

    // Runs one row of the table: setup and discovery through runCase(), then the lookup of the
    // single path the row names. Other items the run produced are not looked at.
    void decisions()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, path);
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(int, type);
        QFETCH(QString, error);

        std::unique_ptr<Fixture> f;
        // runCase() has recorded the failure already, so leaving is enough here.
        if (!runCase(setup, f))
            return;
        const auto item = f->item(path);
        if (instruction == noItem) {
            QVERIFY2(!item, qPrintable(path));
            return;
        }
        QVERIFY2(item, qPrintable(QStringLiteral("no item for ") + path));
        // QCOMPARE needs the same type on both sides, hence the casts of the item's field and of
        // the int from the table.
        QCOMPARE(SyncInstructions(item->_instruction), SyncInstructions(instruction));
        QCOMPARE(item->_direction, SyncFileItem::Direction(direction));
        if (type != anyType)
            QCOMPARE(item->_type, ItemType(type));
        // A row without an error text does not claim that there is none: an unexpected message
        // goes unnoticed here, whereas exclusions() compares it in each case.
        if (!error.isEmpty())
            QCOMPARE(item->_errorString, error);
    }

    // The rows restrict the local listing to reported paths and check that the journal fills in
    // for the rest. Direction and type are left to decisions().
    void partialDiscovery_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QStringList>("localPaths"); // the paths a watcher reported
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("instruction");

        // Two separate folders, so that a row can report a path in one of them and look at the
        // other, which nobody reported.
        const auto synced = [](Fixture &f) {
            f.bothDir(QStringLiteral("a"));
            f.both(QStringLiteral("a/x.txt"));
            f.bothDir(QStringLiteral("a/sub"));
            f.both(QStringLiteral("a/sub/y.txt"));
            f.bothDir(QStringLiteral("b"));
            f.both(QStringLiteral("b/z.txt"));
            f.sync();
        };
        const QStringList nothing;
        const int none = int(LOWSYNC_INSTRUCTION_NONE);

        QTest::newRow("reported new file") << Setup([=](Fixture &f) {
            synced(f);
            f.writeLocal(QStringLiteral("b/new.txt"), "new");
        }) << QStringList { "b/new.txt" } << "b/new.txt" << int(LOWSYNC_INSTRUCTION_NEW);
        QTest::newRow("reported deleted file") << Setup([=](Fixture &f) {
            synced(f);
            f.removeLocal(QStringLiteral("b/z.txt"));
        }) << QStringList { "b/z.txt" } << "b/z.txt" << int(LOWSYNC_INSTRUCTION_REMOVE);
        QTest::newRow("reported deep edit") << Setup([=](Fixture &f) {
            synced(f);
            f.writeLocal(QStringLiteral("a/sub/y.txt"), "edited", baseMtime + 5);
        }) << QStringList { "a/sub/y.txt" } << "a/sub/y.txt" << int(LOWSYNC_INSTRUCTION_SYNC);
        QTest::newRow("server change below a folder not listed locally") << Setup([=](Fixture &f) {
            synced(f);
            // No path is reported, so below the root nothing is read from disk. The server's
            // change still has to lead down to a/sub/y.txt, with the journal standing for the
            // local files on the way.
            f.putServer(QStringLiteral("a/sub/y.txt"), "changed on the server", baseMtime + 10);
        }) << nothing << "a/sub/y.txt" << int(LOWSYNC_INSTRUCTION_SYNC);
        // Neither reported nor changed on the server: the journal stands for both sides of the
        // folder; each of its names gets its item, its own folders are not entered.
        QTest::newRow("unchanged folder") << Setup(synced) << QStringList { "b/z.txt" } << "a" << none;
        QTest::newRow("file of an unchanged folder") << Setup(synced) << QStringList { "b/z.txt" } << "a/x.txt" << none;
        QTest::newRow("folder in an unchanged folder") << Setup(synced) << QStringList { "b/z.txt" } << "a/sub" << none;
        QTest::newRow("file of an unchanged folder of a remote-only run")
            << Setup(synced) << nothing << "b/z.txt" << none;
        QTest::newRow("unreported local removal in an unchanged folder") << Setup([=](Fixture &f) {
            synced(f);
            // The file is gone from the disk, but a was not reported. The run goes by the journal
            // and leaves the deletion to a run that lists the folder.
            f.removeLocal(QStringLiteral("a/x.txt"));
        }) << QStringList { "b/z.txt" } << "a/x.txt" << none;
        QTest::newRow("deselected below an unchanged folder: it is entered") << Setup([=](Fixture &f) {
            synced(f);
            // Deselecting a folder shows in neither tree. It has to make the run enter a
            // nevertheless, and a/x.txt beside the deselected folder still has nothing to do.
            f.configure = [](DiscoveryPhase &phase) { phase.setSelectiveSyncBlackList({ QStringLiteral("a/sub/") }); };
        }) << nothing << "a/x.txt" << none;
    }

    void partialDiscovery()
    {
        QFETCH(Setup, setup);
        QFETCH(QStringList, localPaths);
        QFETCH(QString, path);
        QFETCH(int, instruction);

        std::unique_ptr<Fixture> f;
        // Wraps the setup of the row. The filter for local paths is installed only after the setup
        // has finished, so the sync inside it still reads the complete tree.
        const Setup partial = [&](Fixture &fixture) {
            setup(fixture);
            // The row may have a configure function of its own, such as the one that deselects a
            // folder. It is copied before the member is replaced, because calling the member from
            // inside the new function would mean calling itself.
            const auto configured = fixture.configure;
            fixture.configure = [=](DiscoveryPhase &phase) {
                if (configured)
                    configured(phase);
                // As the engine answers for a set of paths: the paths, their folders and what is below them.
                phase._shouldDiscoverLocally = [=](const QString &p) {
                    return p.isEmpty() || std::any_of(localPaths.cbegin(), localPaths.cend(), [&](const QString &l) {
                        // For "b/z.txt" the folder "b" and the file itself get yes and "a" gets
                        // no; the root is always read. The added slash keeps "b" from matching a
                        // sibling whose name merely starts with b.
                        return l == p || l.startsWith(p + QLatin1Char('/')) || p.startsWith(l + QLatin1Char('/'));
                    });
                };
            };
        };
        if (!runCase(partial, f))
            return;
        const auto item = f->item(path);
        if (instruction == noItem) {
            QVERIFY2(!item, qPrintable(path));
            return;
        }
        QVERIFY2(item, qPrintable(QStringLiteral("no item for ") + path));
        QCOMPARE(SyncInstructions(item->_instruction), SyncInstructions(instruction));
    }

    // Unlike in decisions(), status and error text are compared in each row that expects an item,
    // so an empty error here means that there must be none.
    void exclusions_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("instruction"); // silent: silently excluded, no item
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");

        const int ignore = int(LOWSYNC_INSTRUCTION_IGNORE);
        const int invalid = int(SyncFileItem::FileNameInvalid);
        const int noStatus = int(SyncFileItem::NoStatus);
        const auto localFile = [](const QString &name) { return Setup([=](Fixture &f) { f.writeLocal(name, "x"); }); };
        const auto withCapabilities = [](Fixture &f, const QVariantMap &files) {
            auto caps = f._server.capabilities().toVariantMap();
            // The given entries go into the existing "files" section and leave its others in
            // place. Replacing the whole section would switch off whatever else the server
            // announces there.
            auto filesMap = caps.value(QStringLiteral("files")).toMap();
            for (auto it = files.begin(); it != files.end(); ++it)
                filesMap.insert(it.key(), it.value());
            caps.insert(QStringLiteral("files"), filesMap);
            f.account->setCapabilities(caps);
        };

        QTest::newRow("0 symbolic link") << Setup([](Fixture &f) {
            f.writeLocal(QStringLiteral("target.txt"), "x");
            // The target exists, so the link is refused for being a link and not for leading
            // nowhere.
            QVERIFY(QFile::link(f.localDir + QStringLiteral("target.txt"), f.localDir + QStringLiteral("link.txt")));
        }) << QStringLiteral("link.txt") << ignore
                                         << noStatus << QStringLiteral("Symbolic links are not supported in syncing.");
        QTest::newRow("1 silently excluded") << localFile(QStringLiteral("desktop.ini"))
                                             << QStringLiteral("desktop.ini") << silent << noStatus << QString();
        QTest::newRow("2 excluded and removed") << Setup([](Fixture &f) {
            // Next to the plain pattern of the following row, the leading ] makes the difference:
            // the file is left out silently here, while *.bak gives an item with a message.
            f.excludes->addManualExclude(QStringLiteral("]*.tmp"));
            f.excludes->reloadExcludeFiles();
            f.writeLocal(QStringLiteral("x.tmp"), "x");
        }) << QStringLiteral("x.tmp") << silent << noStatus
                                                << QString();
        QTest::newRow("3 ignore list") << Setup([](Fixture &f) {
            f.excludes->addManualExclude(QStringLiteral("*.bak"));
            f.excludes->reloadExcludeFiles();
            f.writeLocal(QStringLiteral("x.bak"), "x");
        }) << QStringLiteral("x.bak") << ignore
                                       << noStatus << QStringLiteral("File is listed on the ignore list.");
        QTest::newRow("4 invalid character")
            << localFile(QStringLiteral("a:b.txt")) << QStringLiteral("a:b.txt") << ignore << invalid
            << QStringLiteral("File name containing the character \":\" is not "
                              "supported on this file system.");
        QTest::newRow("4 trailing period")
            << localFile(QStringLiteral("ends.")) << QStringLiteral("ends.") << ignore << invalid
            << QStringLiteral("File names ending with a period are not supported on "
                              "this file system.");
        QTest::newRow("4 server pattern") << Setup([](Fixture &f) {
            f.configure
                = [](DiscoveryPhase &phase) { phase._invalidFilenameRx = QRegularExpression(QStringLiteral("#")); };
            f.writeLocal(QStringLiteral("a#b.txt"), "x");
        }) << QStringLiteral("a#b.txt") << ignore
                                          << invalid
                                          << QStringLiteral("File name contains at least one invalid character");
        QTest::newRow("4 server pattern, folder") << Setup([](Fixture &f) {
            f.configure
                = [](DiscoveryPhase &phase) { phase._invalidFilenameRx = QRegularExpression(QStringLiteral("#")); };
            QVERIFY(QDir().mkpath(f.localDir + QStringLiteral("a#b")));
        }) << QStringLiteral("a#b") << ignore << invalid
                                                  << QStringLiteral(
                                                         "Folder name contains at least one invalid character");
        QTest::newRow("4 server pattern spares synced names") << Setup([](Fixture &f) {
            f.configure
                = [](DiscoveryPhase &phase) { phase._invalidFilenameRx = QRegularExpression(QStringLiteral("#")); };
            // The name exists on the server only. The pattern holds back local names on their way
            // up, so a file that is there already comes down in spite of it.
            f.putServer(QStringLiteral("a#b.txt"), "x");
        }) << QStringLiteral("a#b.txt") << int(LOWSYNC_INSTRUCTION_NEW)
                                                              << noStatus << QString();
        QTest::newRow("5 trailing space") << localFile(QStringLiteral("trail.txt ")) << QStringLiteral("trail.txt ")
                                          << ignore << invalid << QStringLiteral("Filename contains trailing spaces.");
        QTest::newRow("13 leading space") << localFile(QStringLiteral(" lead.txt")) << QStringLiteral(" lead.txt")
                                          << ignore << invalid << QStringLiteral("Filename contains leading spaces.");
        QTest::newRow("14 both spaces") << localFile(QStringLiteral(" both.txt ")) << QStringLiteral(" both.txt ")
                                        << ignore << invalid
                                        << QStringLiteral("Filename contains leading and trailing spaces.");
        QTest::newRow("13 leading space, trimmed name taken")
            << Setup([](Fixture &f) {
                   f.writeLocal(QStringLiteral(" lead.txt"), "x");
                   // Trimming the space would give the name of the file that stands beside it.
                   // Since that one must not be overwritten, the message says that no renaming is
                   // possible.
                   f.writeLocal(QStringLiteral("lead.txt"), "y");
               })
            << QStringLiteral(" lead.txt") << ignore << invalid
            << QStringLiteral("Filename contains leading spaces. Cannot be renamed or uploaded.");
        QTest::newRow("13 leading space, accepted") << Setup([](Fixture &f) {
            // Accepted names are full local paths, not relative ones. The reference to the fixture
            // stays good, because the function is called by a discovery of that same fixture.
            f.configure = [&f](DiscoveryPhase &phase) {
                phase._acceptedInvalidFileNames = { f.localDir + QStringLiteral(" lead.txt") };
            };
            f.writeLocal(QStringLiteral(" lead.txt"), "x");
        }) << QStringLiteral(" lead.txt") << int(LOWSYNC_INSTRUCTION_NEW)
                                                    << noStatus << QString();
        // Without its spaces this name would be "..", the parent folder. It cannot be repaired by
        // trimming, and the message has to say so.
        QTest::newRow("14 nothing but spaces and dots")
            << localFile(QStringLiteral(" .. ")) << QStringLiteral(" .. ") << ignore << invalid
            << QStringLiteral("Filename contains leading and trailing "
                              "spaces. Cannot be renamed or uploaded.");
        QTest::newRow("5 trailing space, not enforced") << Setup([](Fixture &f) {
            f.configure = [](DiscoveryPhase &phase) { phase._shouldEnforceWindowsFileNameCompatibility = false; };
            f.writeLocal(QStringLiteral("trail.txt "), "x");
        }) << QStringLiteral("trail.txt ") << int(LOWSYNC_INSTRUCTION_NEW)
                                                        << noStatus << QString();
        // With 255 plain characters the name just fits the limit of the usual Unix file systems.
        // The file can thus be created for the test, and the run still has to refuse it.
        QTest::newRow("6 long name") << localFile(QString(255, QLatin1Char('n'))) << QString(255, QLatin1Char('n'))
                                     << ignore << invalid << QStringLiteral("Filename is too long.");
        QTest::newRow("7 hidden") << Setup([](Fixture &f) {
            f.configure = [](DiscoveryPhase &phase) { phase._ignoreHiddenFiles = true; };
            f.writeLocal(QStringLiteral(".hidden.txt"), "x");
        }) << QStringLiteral(".hidden.txt")
                                  << ignore << noStatus
                                  << QStringLiteral("File/Folder is ignored because it's hidden.");
        QTest::newRow("7 hidden but synced before") << Setup([](Fixture &f) {
            f.both(QStringLiteral(".hidden.txt"));
            f.sync();
            f.configure = [](DiscoveryPhase &phase) { phase._ignoreHiddenFiles = true; };
            // The record protects the file: it was synced before hidden files were ignored, so an
            // edit still goes up. "changed" is as long as "content", which leaves the time to show
            // the edit.
            f.writeLocal(QStringLiteral(".hidden.txt"), "changed", baseMtime + 9);
        }) << QStringLiteral(".hidden.txt") << int(LOWSYNC_INSTRUCTION_SYNC)
                                                    << noStatus << QString();
        QTest::newRow("7 the recall file is not hidden") << Setup([](Fixture &f) {
            f.configure = [](DiscoveryPhase &phase) { phase._ignoreHiddenFiles = true; };
            f.writeLocal(QStringLiteral(".sys.admin#recall#"), "x");
        }) << QStringLiteral(".sys.admin#recall#") << int(LOWSYNC_INSTRUCTION_NEW)
                                                         << noStatus << QString();
        QTest::newRow("9 conflict copy") << localFile(QStringLiteral("a (conflicted copy 2024-01-01 120000).txt"))
                                         << QStringLiteral("a (conflicted copy 2024-01-01 120000).txt") << ignore
                                         << int(SyncFileItem::Conflict)
                                         << QStringLiteral("Conflict: Server version downloaded, local copy renamed "
                                                           "and not uploaded.");
        const QString clashCopy = QStringLiteral("a (case clash from A.txt).txt");
        // The name alone does not make a case-clash copy. It takes the record written here, and
        // the row further down that has the name without a record expects an ordinary upload.
        const auto clashRecord = [=](Fixture &f) {
            ConflictRecord r;
            r.path = clashCopy.toUtf8();
            r.basePath = "a.txt";
            f.db->setCaseConflictRecord(r);
            f.writeLocal(clashCopy, "x");
        };
        QTest::newRow("10 case clash copy, clash remains")
            << Setup([=](Fixture &f) {
                   f.putServer(QStringLiteral("a.txt"), "lower");
                   // As long as the server has both spellings, the file cannot come down under its
                   // own name and the copy stays.
                   f.putServer(QStringLiteral("A.txt"), "upper");
                   clashRecord(f);
               })
            << clashCopy << ignore << int(SyncFileItem::FileNameClash)
            << QStringLiteral("Case Clash Conflict: Server file downloaded and renamed to avoid clash.");
        QTest::newRow("10 case clash copy, clash resolved") << Setup([=](Fixture &f) {
            f.putServer(QStringLiteral("a.txt"), "lower");
            clashRecord(f);
            // clashRecord() wrote "x" into the copy. Only with the server's own five bytes, at the
            // same time, may the copy be dropped, since nothing is lost with it then.
            f.writeLocal(clashCopy, "lower"); // still the server's file
        }) << clashCopy << int(LOWSYNC_INSTRUCTION_REMOVE) << noStatus
                                                            << QString();
        // Once the server's file is synced here under its own name, a copy of the very same bytes
        // stands for nothing, while one that differs may hold the user's edits.
        const auto originalSynced = [=](const QByteArray &content) {
            // clashRecord() always writes "x" into the copy. Called with "x", the synced a.txt
            // equals the copy and the copy goes; called with "lower", the two differ and the copy
            // is kept.
            return Setup([=](Fixture &f) {
                f.both(QStringLiteral("a.txt"), content);
                f.sync();
                f.putServer(QStringLiteral("A.txt"), "upper");
                clashRecord(f);
            });
        };
        QTest::newRow("10 case clash copy of a file synced under its own name")
            << originalSynced("x") << clashCopy << int(LOWSYNC_INSTRUCTION_REMOVE) << noStatus << QString();
        QTest::newRow("10 case clash copy differing from the file synced under its own name")
            << originalSynced("lower") << clashCopy << ignore << int(SyncFileItem::FileNameClash)
            << QStringLiteral("Case Clash Conflict: Server file downloaded and renamed to avoid clash.");
        // The server's file cannot come down while a local folder of the other spelling, which the
        // server lacks (kept for a conflict copy inside it), holds its place.
        QTest::newRow("10 case clash copy, a local folder holds the name")
            << Setup([=](Fixture &f) {
                   f.bothDir(QStringLiteral("a.txt"));
                   f.sync();
                   f._server.remove(f.user, QStringLiteral("a.txt"));
                   f.putServer(QStringLiteral("A.txt"), "upper");
                   ConflictRecord r;
                   r.path = "A (case clash from a.txt).txt";
                   r.basePath = "A.txt";
                   f.db->setCaseConflictRecord(r);
                   f.writeLocal(QString::fromUtf8(r.path), "upper");
                   // This file is new and known to nobody else, so the folder that the server
                   // dropped has to stay for it and goes on occupying the name.
                   f.writeLocal(QStringLiteral("a.txt/kept.txt"), "x");
               })
            << QStringLiteral("A (case clash from a.txt).txt") << ignore << int(SyncFileItem::FileNameClash)
            << QStringLiteral("Case Clash Conflict: Server file downloaded and renamed to avoid clash.");
        QTest::newRow("10 case clash name without a record is the user's")
            << localFile(clashCopy) << clashCopy << int(LOWSYNC_INSTRUCTION_NEW) << noStatus << QString();
        QTest::newRow("12 blacklisted on the server") << Setup([](Fixture &f) {
            f.configure
                = [](DiscoveryPhase &phase) { phase._serverBlacklistedFiles = { QStringLiteral("blocked.txt") }; };
            f.writeLocal(QStringLiteral("blocked.txt"), "x");
        }) << QStringLiteral("blocked.txt") << ignore << int(SyncFileItem::FileNameInvalidOnServer)
                                                      << QStringLiteral("The filename is blacklisted on the server.");
        QTest::newRow("12 forbidden base and extension: the extension wins")
            << Setup([=](Fixture &f) {
                   // The name breaks both rules, and a single reason can be shown. The row pins
                   // down which: the extension comes before the base name.
                   withCapabilities(f,
                       { { QStringLiteral("forbidden_filename_basenames"), QStringList { QStringLiteral("forbid") } },
                           { QStringLiteral("forbidden_filename_extensions"),
                               QStringList { QStringLiteral("exe") } } });
                   f.writeLocal(QStringLiteral("forbid.exe"), "x");
               })
            << QStringLiteral("forbid.exe") << ignore << int(SyncFileItem::FileNameInvalidOnServer)
            << QStringLiteral("The filename is blacklisted on the server. Reason: the file has a forbidden extension "
                              "(.exe).");
        QTest::newRow("12 forbidden base of a name with two dots")
            << Setup([=](Fixture &f) {
                   withCapabilities(f,
                       { { QStringLiteral("forbidden_filename_basenames"), QStringList { QStringLiteral("forbid") } },
                           { QStringLiteral("forbidden_filename_extensions"), QStringList { QStringLiteral("tar") } } });
                   // The base name ends at the first dot, giving "forbid", and the extension
                   // starts after the last one, giving "gz". The forbidden "tar" therefore plays
                   // no part, and the base name is the reason shown.
                   f.writeLocal(QStringLiteral("forbid.tar.gz"), "x");
               })
            << QStringLiteral("forbid.tar.gz") << ignore << int(SyncFileItem::FileNameInvalidOnServer)
            << QStringLiteral("The filename is blacklisted on the server. Reason: the filename has a forbidden base "
                              "name (filename start).");
        QTest::newRow("12 forbidden whole name")
            << Setup([=](Fixture &f) {
                   withCapabilities(
                       f, { { QStringLiteral("forbidden_filenames"), QStringList { QStringLiteral(".htaccess") } } });
                   f.writeLocal(QStringLiteral(".htaccess"), "x");
               })
            << QStringLiteral(".htaccess") << ignore << int(SyncFileItem::FileNameInvalidOnServer)
            << QStringLiteral("The filename is blacklisted on the server. Reason: the entire filename is forbidden.");
        QTest::newRow("12 forbidden character")
            << Setup([=](Fixture &f) {
                   withCapabilities(
                       f, { { QStringLiteral("forbidden_filename_characters"), QStringList { QStringLiteral("%") } } });
                   f.writeLocal(QStringLiteral("50%.txt"), "x");
               })
            << QStringLiteral("50%.txt") << ignore << int(SyncFileItem::FileNameInvalidOnServer)
            << QStringLiteral("The filename is blacklisted on the server. Reason: the filename contains a forbidden "
                              "character (%).");
        QTest::newRow("12 server-only name is not refused") << Setup([=](Fixture &f) {
            withCapabilities(
                f, { { QStringLiteral("forbidden_filename_extensions"), QStringList { QStringLiteral("exe") } } });
            // The rules concern names that would go up. This file is on the server already, so it
            // comes down as new although its extension could not be uploaded.
            f.putServer(QStringLiteral("tool.exe"), "x");
        }) << QStringLiteral("tool.exe") << int(LOWSYNC_INSTRUCTION_NEW)
                                                            << noStatus << QString();
        QTest::newRow("excluded inside a blacklisted folder") << Setup([](Fixture &f) {
            f.bothDir(QStringLiteral("d"));
            f.sync();
            f.configure = [](DiscoveryPhase &phase) { phase.setSelectiveSyncBlackList({ QStringLiteral("d/") }); };
            // The colon makes the name invalid and would bring an item with a message elsewhere,
            // as in the row for a:b.txt. Inside a deselected folder the file is passed over
            // silently.
            f.writeLocal(QStringLiteral("d/desk:top.txt"), "x");
        }) << QStringLiteral("d/desk:top.txt") << silent << noStatus
                                                              << QString();
    }

    void exclusions()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, path);
        QFETCH(int, instruction);
        QFETCH(int, status);
        QFETCH(QString, error);

        std::unique_ptr<Fixture> f;
        if (!runCase(setup, f))
            return;
        const auto item = f->item(path);
        if (instruction == silent) {
            // Silent exclusions arrive through a signal of their own. Both halves are needed: the
            // path must be reported there, and no item may be sent for it in addition.
            QVERIFY(f->silentlyExcluded.contains(path));
            QVERIFY(!item);
            return;
        }
        QVERIFY2(item, qPrintable(QStringLiteral("no item for ") + path));
        QCOMPARE(SyncInstructions(item->_instruction), SyncInstructions(instruction));
        QCOMPARE(item->_status, SyncFileItem::Status(status));
        // Compared in each row that gets here, so an error text on a file that should be uploaded
        // fails the test too.
        QCOMPARE(item->_errorString, error);
    }

    // Two logging categories decide about the line. The rows switch on neither, the one for
    // permanent entries, and the one for discovery; either of them has to be enough.
    void discoveryLineKeptOnlyWhenLogged_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("kept");
        QTest::newRow("nothing logged") << "corvath.sync.discovery.info=false\ncorvath.log.permanent.info=false" << false;
        QTest::newRow("deletions logged") << "corvath.sync.discovery.info=false\ncorvath.log.permanent.info=true" << true;
        QTest::newRow("discovery logged") << "corvath.sync.discovery.info=true\ncorvath.log.permanent.info=false" << true;
    }

    // The trace line of an item is made only for a log that takes it; a deletion's log line holds it.
    void discoveryLineKeptOnlyWhenLogged()
    {
        QFETCH(QString, rules);
        QFETCH(bool, kept);
        auto f = makeFixture();
        f->putServer(QStringLiteral("gone.txt"), "x");
        f->writeLocal(QStringLiteral("gone.txt"), "x");
        f->sync();
        QVERIFY(QFile::remove(f->localDir + QStringLiteral("gone.txt")));

        // These rules hold for the whole process. They are set just around the discovery and taken
        // back before the first check, since a failing check returns at once and would leave them
        // to the tests that follow.
        QLoggingCategory::setFilterRules(rules);
        const bool discovered = f->discover();
        QLoggingCategory::setFilterRules(QString());
        QVERIFY2(discovered, qPrintable(f->fatalError));
        const auto item = f->item(QStringLiteral("gone.txt"));
        QVERIFY(item);
        QCOMPARE(SyncInstructions(item->_instruction), SyncInstructions(LOWSYNC_INSTRUCTION_REMOVE));
        // Checked in two ways: a line that is kept begins with the name of the file, and one that
        // is not kept has to be entirely empty rather than shortened.
        QCOMPARE(item->_discoveryResult.startsWith(QLatin1String("Processing \"gone.txt\"")), kept);
        QCOMPARE(item->_discoveryResult.isEmpty(), !kept);
    }

    void spacesAreTrimmedOnDisk()
    {
        // Companion to the rows on leading spaces. These check the reported item; here the file on
        // disk counts, which the discovery itself renames without waiting for a later step.
        auto f = makeFixture();
        f->writeLocal(QStringLiteral(" lead.txt"), "x");
        QVERIFY(f->discover());
        QVERIFY(!QFile::exists(f->localDir + QStringLiteral(" lead.txt")));
        QVERIFY(QFile::exists(f->localDir + QStringLiteral("lead.txt")));
    }

    void resolvedCaseClashCopyAsksForAnotherSync_data()
    {
        QTest::addColumn<QByteArray>("copyContent");
        QTest::addColumn<qint64>("copyMtime");
        QTest::addColumn<bool>("kept");

        // The copy still holds the server's file: it goes, the file comes down in its place.
        QTest::newRow("copy of the server's file") << QByteArray("lower") << baseMtime << false;
        // The server changed the file while the clash stood, or the user edited the copy: what
        // the copy holds exists nowhere else.
        QTest::newRow("other content, same length") << QByteArray("older") << baseMtime << true;
        QTest::newRow("other content, longer") << QByteArray("edited here") << baseMtime << true;
        // The bytes are those of the server, only the time is 60 seconds later. That difference is
        // enough to keep the copy.
        QTest::newRow("other modification time") << QByteArray("lower") << baseMtime + 60 << true;
    }

    void resolvedCaseClashCopyAsksForAnotherSync()
    {
        QFETCH(QByteArray, copyContent);
        QFETCH(qint64, copyMtime);
        QFETCH(bool, kept);
        auto f = makeFixture();
        f->putServer(QStringLiteral("a.txt"), "lower");
        // "lower" and "older" are both five bytes long and carry the same time. Only the checksum
        // on the server can tell the second row from the first.
        QVERIFY(f->_server.setChecksums(f->user, QStringLiteral("a.txt"), sha1Header("lower")));
        ConflictRecord r;
        r.path = "a (case clash from A.txt).txt";
        r.basePath = "a.txt";
        f->db->setCaseConflictRecord(r);
        const QString copy = QString::fromUtf8(r.path);
        f->writeLocal(copy, copyContent, copyMtime);
        QVERIFY(f->discover());
        // Asked for in either outcome. This run settles what becomes of the copy, and the server's
        // file is left for the next one, as the second discovery below shows for a kept copy.
        QVERIFY(f->anotherSyncNeeded);
        QCOMPARE(SyncInstructions(f->item(copy)->_instruction),
            SyncInstructions(kept ? LOWSYNC_INSTRUCTION_IGNORE : LOWSYNC_INSTRUCTION_REMOVE));
        if (!kept) {
            QCOMPARE(f->item(copy)->_direction, SyncFileItem::Down);
            return;
        }
        // Kept as a conflicted copy: never uploaded, and the name is free for the server's file.
        QVERIFY(!f->db->caseConflictRecordByPath(copy).isValid());
        // The record has moved from the case clashes to the ordinary conflicts and keeps its base
        // path, so the copy is still known to belong to a.txt.
        QCOMPARE(f->db->conflictRecord(r.path).basePath, r.basePath);
        QVERIFY(f->discover());
        QCOMPARE(SyncInstructions(f->item(copy)->_instruction), SyncInstructions(LOWSYNC_INSTRUCTION_IGNORE));
        // The first run gave the copy its new standing in the journal. The second one, over
        // unchanged trees, has to treat it like any other conflicted copy.
        QCOMPARE(f->item(copy)->_status, SyncFileItem::Conflict);
        QCOMPARE(SyncInstructions(f->item(QStringLiteral("a.txt"))->_instruction),
            SyncInstructions(LOWSYNC_INSTRUCTION_NEW));
        QCOMPARE(f->item(QStringLiteral("a.txt"))->_direction, SyncFileItem::Down);
        // Neither run may write to the copy. Its size still being that of the original content
        // shows that the server's file was not put over it.
        QCOMPARE(QFile(f->localDir + copy).size(), qint64(copyContent.size()));
    }

    // The server moved its file away (or removed it) after the copy came down: the copy may hold
    // the only remaining version of it, and stays as a conflicted copy.
    void caseClashCopyKeptWhenItsOriginalLeft()
    {
        auto f = makeFixture();
        f->both(QStringLiteral("a.txt"), "synced");
        f->sync();
        f->_server.remove(f->user, QStringLiteral("a.txt"));
        f->removeLocal(QStringLiteral("a.txt"));
        // a.txt is missing on both sides now, although the journal still has its record. Nothing
        // is left to compare the copy with, and the missing clash must not be read as a resolved
        // one that lets the copy go.
        ConflictRecord r;
        r.path = "a (case clash from 2024-01-01 120000).txt";
        r.basePath = "a.txt";
        f->db->setCaseConflictRecord(r);
        const QString copy = QString::fromUtf8(r.path);
        f->writeLocal(copy, "an older version");
        QVERIFY(f->discover());
        const auto item = f->item(copy);
        QVERIFY(item);
        QCOMPARE(SyncInstructions(item->_instruction), SyncInstructions(LOWSYNC_INSTRUCTION_IGNORE));
        QCOMPARE(f->db->conflictRecord(r.path).basePath, r.basePath);
        QVERIFY(QFile::exists(f->localDir + copy));
    }

    void caseClashCopyWhileItsNameIsHeld_data()
    {
        QTest::addColumn<bool>("copyRemoved");
        QTest::addColumn<bool>("folderRenamedInCase");
        QTest::newRow("copy removed by the user") << true << false;
        QTest::newRow("copy below a folder renamed in letter case") << false << true;
    }

    // A local folder "a.txt" holds the name of the server's file "d/A.txt", which is here as a
    // case-clash copy. A copy the user removed no longer keeps the file away: it comes down again
    // (as a copy). Below a folder renamed in letter case the copy is still the client's own until
    // the rename has run: never uploaded, and the file is not fetched a second time.
    void caseClashCopyWhileItsNameIsHeld()
    {
        QFETCH(bool, copyRemoved);
        QFETCH(bool, folderRenamedInCase);
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->bothDir(QStringLiteral("d/a.txt"));
        f->sync();
        f->putServer(QStringLiteral("d/A.txt"), "server");
        ConflictRecord r;
        r.path = "d/A (case clash from 2024-01-01 120000).txt";
        r.basePath = "d/A.txt";
        f->db->setCaseConflictRecord(r);
        // With copyRemoved nothing is written, which leaves just the record of a copy that is not
        // there. Such a record must not hold back the server's file.
        if (!copyRemoved)
            f->writeLocal(QString::fromUtf8(r.path), "server");
        QString folder = QStringLiteral("d");
        if (folderRenamedInCase) {
            folder = QStringLiteral("D");
            // From here on local paths begin with D, while the record of the copy still says d.
            // The lookups below use the new spelling.
            f->renameLocal(QStringLiteral("d"), folder);
        }
        QVERIFY(f->discover());
        const auto file = f->item(folder + QStringLiteral("/A.txt"));
        if (copyRemoved) {
            QVERIFY(file);
            QCOMPARE(SyncInstructions(file->_instruction), SyncInstructions(LOWSYNC_INSTRUCTION_NEW));
            QCOMPARE(file->_direction, SyncFileItem::Down);
            return;
        }
        // Either no item at all or an ignored one is right. What must not appear is a second
        // download of a file that is here already as a copy.
        QVERIFY(!file || file->_instruction == LOWSYNC_INSTRUCTION_IGNORE);
        const auto copy = f->item(folder + QStringLiteral("/A (case clash from 2024-01-01 120000).txt"));
        // The record does not match the path as spelled now, so the copy could pass for an unknown
        // local file. A NEW item would upload it.
        QVERIFY(!copy || copy->_instruction != LOWSYNC_INSTRUCTION_NEW);
    }

    void caseClashCopyStaysWhileTheClashGoesAway()
    {
        auto f = makeFixture();
        f->both(QStringLiteral("A.txt"), "upper");
        f->sync();
        f->putServer(QStringLiteral("a.txt"), "lower");
        ConflictRecord r;
        r.path = "a (case clash from A.txt).txt";
        r.basePath = "a.txt";
        f->db->setCaseConflictRecord(r);
        f->writeLocal(QString::fromUtf8(r.path), "lower");
        f->removeLocal(QStringLiteral("A.txt")); // goes from the server in this run
        // At this point the server still lists both spellings, since the removal of A.txt is only
        // being decided. The clash is about to end but has not ended, so the copy stays and
        // another run is requested.
        QVERIFY(f->discover());
        QCOMPARE(SyncInstructions(f->item(QString::fromUtf8(r.path))->_instruction),
            SyncInstructions(LOWSYNC_INSTRUCTION_IGNORE));
        QVERIFY(f->anotherSyncNeeded);
    }

    // For a rename the source column holds the old path. In the rows that end as NEW or IGNORE it
    // equals the target, since the item then starts where it ends.
    void localMoves_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("source"); // the item's _file for a rename
        QTest::addColumn<QString>("sourceItem"); // what becomes of the source's own item ("" none)

        const QString a = QStringLiteral("a.txt");
        const QString c = QStringLiteral("c.txt");
        const auto synced = [](Fixture &f, const QString &path) {
            f.both(path, "moved content");
            f.sync();
        };
        // Synced while the server lets the file be renamed but not moved.
        const auto syncedRenameOnly = [](Fixture &f, const QString &path) {
            f.putServer(path, "moved content");
            // The V found in other permission strings is missing here, and with it the right to
            // move. As this is set before the sync, the record carries the same permissions.
            f._server.setPermissions(f.user, path, QStringLiteral("GWDNR"));
            f.writeLocal(path, "moved content");
            f.sync();
        };
        const int rename = int(LOWSYNC_INSTRUCTION_RENAME);
        const int newItem = int(LOWSYNC_INSTRUCTION_NEW);

        QTest::newRow("renamed, source seen first") << Setup([=](Fixture &f) {
            synced(f, a);
            f.renameLocal(a, c);
        }) << c << rename << a << QString();
        QTest::newRow("renamed, source not seen yet") << Setup([=](Fixture &f) {
            synced(f, c);
            // The target a.txt is met before the missing source c.txt. The move has to be
            // recognised from the journal, and the removal of the source must not be reported when
            // the walk gets there.
            f.renameLocal(c, a);
        }) << a << rename << c << QString();
        QTest::newRow("moved into a folder") << Setup([=](Fixture &f) {
            f.bothDir(QStringLiteral("d"));
            synced(f, a);
            f.renameLocal(a, QStringLiteral("d/a.txt"));
        }) << QStringLiteral("d/a.txt") << rename
                                             << a << QString();
        QTest::newRow("renamed in letter case only") << Setup([=](Fixture &f) {
            synced(f, a);
            f.renameLocal(a, QStringLiteral("A.txt"));
        }) << QStringLiteral("A.txt") << rename << a << QString();
        QTest::newRow("hard link keeps the source") << Setup([=](Fixture &f) {
            synced(f, a);
            // Both names share one inode, which is otherwise the mark of a moved file. As a.txt is
            // still there, c.txt is no new name for it but a file to upload.
            QVERIFY(::link(QFile::encodeName(f.localDir + a).constData(), QFile::encodeName(f.localDir + c).constData())
                == 0);
        }) << c << newItem << c << QStringLiteral("unchanged");
        QTest::newRow("changed while moved") << Setup([=](Fixture &f) {
            synced(f, a);
            f.renameLocal(a, c);
            // The file is rewritten in place and keeps the inode of a.txt, and both texts are 13
            // bytes long. The time, three seconds later, is what shows that this is no plain move.
            f.writeLocal(c, "other content", baseMtime + 3);
        }) << c << newItem << c << QStringLiteral("removed");
        const auto movedOutOfZ = [=](Fixture &f) {
            f.bothDir(QStringLiteral("z"));
            syncedRenameOnly(f, QStringLiteral("z/a.txt"));
            // The target e.txt sorts before the folder z, so the new place is met before the old
            // one, and the missing right to move has to be known from the record.
            f.renameLocal(QStringLiteral("z/a.txt"), QStringLiteral("e.txt"));
        };
        // In the sync root no source counts as renamed within its folder: the move needs the
        // right to move, so it is carried out as an upload plus the removal of the source.
        QTest::newRow("renamed in the root with rename permission only") << Setup([=](Fixture &f) {
            syncedRenameOnly(f, a);
            f.renameLocal(a, c);
        }) << c << newItem << c << QString();
        // Carried out as an upload plus the removal of the source.
        QTest::newRow("moved out of a folder without move permission")
            << Setup(movedOutOfZ) << QStringLiteral("e.txt") << newItem << QStringLiteral("e.txt") << QString();
        QTest::newRow("moved without move permission where nothing may be added") << Setup([=](Fixture &f) {
            movedOutOfZ(f);
            // An empty path means the root of the user. Without the C no file may be added there,
            // so an upload cannot replace the forbidden move: the file is ignored at its new place
            // and the old one is restored.
            QVERIFY(f._server.setPermissions(f.user, QString(), QStringLiteral("GWDNVK")));
        }) << QStringLiteral("e.txt") << int(LOWSYNC_INSTRUCTION_IGNORE) << QStringLiteral("e.txt")
                                                                                  << QStringLiteral("restored");
        // The file system hands a removed placeholder's inode to the next new file.
        QTest::newRow("placeholder's inode taken by a new file") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            f.putServer(c, "moved content");
            f.writeLocal(c + suffix, " ");
            f.sync();
            // Renaming the placeholder and then filling it gives a.txt the inode that the journal
            // has for the placeholder. The test thus does not depend on when the file system
            // really reuses an inode.
            f.renameLocal(c + suffix, a);
            f.writeLocal(a, "new content");
        }) << a << newItem << a << QString();
        QTest::newRow("renamed, source changed on the server") << Setup([=](Fixture &f) {
            synced(f, c);
            f.renameLocal(c, a);
            // Carrying out the move would drop the server's new version of c.txt or hide it behind
            // the old content. The local file goes up as new, and the server's change remains a
            // matter of its own.
            f.putServer(c, "changed on the server", baseMtime + 8);
        }) << a << newItem << a << QString();
    }

    void localMoves()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, target);
        QFETCH(int, instruction);
        QFETCH(QString, source);
        QFETCH(QString, sourceItem);

        std::unique_ptr<Fixture> f;
        if (!runCase(setup, f))
            return;
        const auto item = f->item(target);
        QVERIFY(item);
        QCOMPARE(SyncInstructions(item->_instruction), SyncInstructions(instruction));
        QCOMPARE(item->_direction, SyncFileItem::Up);
        // A rename starts at the old path, a NEW item at the target itself. This tells the two
        // apart even where both end at the same place.
        QCOMPARE(item->_file, source);
        if (instruction == int(LOWSYNC_INSTRUCTION_RENAME)) {
            QCOMPARE(item->_renameTarget, target);
            // The source's removal was cancelled: nothing else happens to it.
            for (const auto &other : std::as_const(f->items)) {
                // A removal decided for the source before the move was found would delete the very
                // file that is being renamed.
                if (other != item && other->_file == source)
                    QCOMPARE(SyncInstructions(other->_instruction), LOWSYNC_INSTRUCTION_NONE);
            }
        }
        if (sourceItem == QLatin1String("restored")) {
            // The server still has z/a.txt, and the moved file was refused at its new place.
            // Bringing the old one down again returns both sides to the same state, and the error
            // text tells the user why.
            const auto src = f->item(QStringLiteral("z/a.txt"));
            QVERIFY(src);
            QCOMPARE(SyncInstructions(src->_instruction), LOWSYNC_INSTRUCTION_NEW);
            QCOMPARE(src->_direction, SyncFileItem::Down);
            QCOMPARE(src->_errorString, QStringLiteral("Moved to invalid target, restoring"));
        }
    }

    void remoteRenameAsksForTheOldPath()
    {
        auto f = makeFixture();
        f->both(QStringLiteral("c.txt"));
        f->sync();
        QVERIFY(f->_server.move(f->user, QStringLiteral("c.txt"), QStringLiteral("a.txt")));
        // Cleared after sync() and the move, so that the log holds the requests of this discovery
        // alone.
        _server.clearRequestLog();
        QVERIFY(f->discover());
        bool askedOldPath = false;
        for (const auto &request : _server.requestLog()) {
            // The user's name is part of the comparison, so the path is the file's own in the root
            // of this user and not one that merely ends in c.txt.
            if (request.method == "PROPFIND" && request.path.endsWith(QStringLiteral("/") + f->user + "/c.txt")) {
                askedOldPath = true;
                // The 404 confirms that the old path is empty, which the move depends on. The next
                // test has the old path answer, and there the file counts as new.
                QCOMPARE(request.status, 404);
            }
        }
        QVERIFY(askedOldPath);
        const auto item = f->item(QStringLiteral("a.txt"));
        QCOMPARE(item->_file, QStringLiteral("c.txt"));
        QCOMPARE(SyncInstructions(item->_instruction), LOWSYNC_INSTRUCTION_RENAME);
    }

    void remoteRenameRefusedWhileTheOldPathAnswers()
    {
        // The journal knows "c.txt" under the file id that "a.txt" has on the server now, yet
        // "c.txt" still exists there: a new file, not a move.
        auto f = makeFixture();
        f->both(QStringLiteral("c.txt"));
        f->sync();
        f->putServer(QStringLiteral("a.txt"), "content");
        const auto info = f->_server.fileInfo(f->user, QStringLiteral("a.txt"));
        QVERIFY(info);
        // By the file id alone a.txt would now look like the moved c.txt. Only the question about
        // the old path can show that c.txt is still in its place.
        f->editRecord(QStringLiteral("c.txt"), [&](SyncJournalFileRecord &r) { r._fileId = info->ocId.toUtf8(); });
        QVERIFY(f->discover());
        QCOMPARE(SyncInstructions(f->item(QStringLiteral("a.txt"))->_instruction), LOWSYNC_INSTRUCTION_NEW);
        QCOMPARE(f->item(QStringLiteral("a.txt"))->_direction, SyncFileItem::Down);
    }

    void caseOnlyServerRenameOfLocallyChangedFile_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        // Both orders: the old name sorts before and after the new one.
        QTest::newRow("to upper case") << QStringLiteral("d/notes.txt") << QStringLiteral("d/Notes.txt");
        QTest::newRow("to lower case") << QStringLiteral("Notes.txt") << QStringLiteral("notes.txt");
    }

    void caseOnlyServerRenameOfLocallyChangedFile()
    {
        // Only one of the two names can exist locally: the rename comes down with the local change
        // in it, and nothing is uploaded under the old name.
        QFETCH(QString, from);
        QFETCH(QString, to);
        auto f = makeFixture();
        // One row works inside a folder and the other in the root. The folder has to exist on both
        // sides before the file is made in it.
        if (from.contains(QLatin1Char('/')))
            f->bothDir(QStringLiteral("d"));
        f->both(from, "synced");
        f->sync();
        QVERIFY(f->_server.move(f->user, from, to));
        f->writeLocal(from, "edited locally", baseMtime + 10);
        QVERIFY(f->discover());
        const auto item = f->item(to);
        QVERIFY(item);
        QCOMPARE(SyncInstructions(item->_instruction), LOWSYNC_INSTRUCTION_RENAME);
        QCOMPARE(item->_direction, SyncFileItem::Down);
        QCOMPARE(item->_file, from);
        // The renamed item is the only one that may start from the old name. A second one would
        // upload the edit under a spelling that is about to disappear.
        for (const auto &other : std::as_const(f->items))
            QVERIFY2(other == item || other->_file != from, qPrintable(other->_file));
        QVERIFY(f->anotherSyncNeeded); // the change goes up under the new name
    }

    void namesDifferingInCaseMeet_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<int>("instruction");
        QTest::newRow("equal files") << Setup([](Fixture &f) {
            f.putServer(QStringLiteral("Notes.md"), "same");
            f.writeLocal(QStringLiteral("notes.md"), "same");
        }) << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA);
        QTest::newRow("different files") << Setup([](Fixture &f) {
            f.putServer(QStringLiteral("Notes.md"), "server");
            f.writeLocal(QStringLiteral("notes.md"), "local", baseMtime + 10);
        }) << int(LOWSYNC_INSTRUCTION_CONFLICT);
        QTest::newRow("folders") << Setup([](Fixture &f) {
            QVERIFY(f._server.mkdir(f.user, QStringLiteral("Notes.md")));
            QVERIFY(QDir().mkpath(f.localDir + QStringLiteral("notes.md")));
        }) << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA);
        QTest::newRow("changed locally, renamed and changed on the server") << Setup([](Fixture &f) {
            f.both(QStringLiteral("notes.md"), "synced");
            f.sync();
            QVERIFY(f._server.move(f.user, QStringLiteral("notes.md"), QStringLiteral("Notes.md")));
            f.putServer(QStringLiteral("Notes.md"), "server edit", baseMtime + 20);
            // Each side has its own version by now, under its own spelling. The result is expected
            // as one conflict at Notes.md rather than as two files.
            f.writeLocal(QStringLiteral("notes.md"), "local edit", baseMtime + 10);
        }) << int(LOWSYNC_INSTRUCTION_CONFLICT);
        QTest::newRow("replaced locally by a folder, renamed on the server") << Setup([](Fixture &f) {
            f.both(QStringLiteral("notes.md"), "synced");
            f.sync();
            QVERIFY(f._server.move(f.user, QStringLiteral("notes.md"), QStringLiteral("Notes.md")));
            f.removeLocal(QStringLiteral("notes.md"));
            QVERIFY(QDir().mkpath(f.localDir + QStringLiteral("notes.md")));
        }) << int(LOWSYNC_INSTRUCTION_CONFLICT);
        QTest::newRow("renamed locally, changed on the server") << Setup([](Fixture &f) {
            f.both(QStringLiteral("Notes.md"), "synced");
            f.sync();
            f.putServer(QStringLiteral("Notes.md"), "server edit", baseMtime + 20);
            // The rename changes nothing but the letter case, and the server has new content. The
            // change comes down under the server's spelling, and the local one is given up.
            f.renameLocal(QStringLiteral("Notes.md"), QStringLiteral("notes.md"));
        }) << int(LOWSYNC_INSTRUCTION_SYNC);
        QTest::newRow("renamed locally, replaced by a folder on the server") << Setup([](Fixture &f) {
            f.both(QStringLiteral("Notes.md"), "synced");
            f.sync();
            f._server.remove(f.user, QStringLiteral("Notes.md"));
            QVERIFY(f._server.mkdir(f.user, QStringLiteral("Notes.md")));
            f.renameLocal(QStringLiteral("Notes.md"), QStringLiteral("notes.md"));
        }) << int(LOWSYNC_INSTRUCTION_TYPE_CHANGE);
        // The folder comes back for what the server added to it; the file is in the way.
        QTest::newRow("folder replaced locally by a file in other letters, added to on the server")
            << Setup([](Fixture &f) {
                   f.bothDir(QStringLiteral("Notes.md"));
                   f.both(QStringLiteral("Notes.md/a.txt"));
                   f.sync();
                   f.removeLocal(QStringLiteral("Notes.md"));
                   // The file takes the folder's name in other letters, while b.txt makes the
                   // server's folder worth keeping. Both claim one place, hence a conflict rather
                   // than a removal of either.
                   f.writeLocal(QStringLiteral("notes.md"), "local file", baseMtime + 10);
                   f.putServer(QStringLiteral("Notes.md/b.txt"), "new on the server");
               })
            << int(LOWSYNC_INSTRUCTION_CONFLICT);
        QTest::newRow("folder replaced locally by a folder in other letters, added to on the server")
            << Setup([](Fixture &f) {
                   f.bothDir(QStringLiteral("Notes.md"));
                   f.both(QStringLiteral("Notes.md/a.txt"));
                   f.sync();
                   // Made first, so that it cannot take the removed folder's inode.
                   QVERIFY(QDir().mkpath(f.localDir + QStringLiteral("notes.md")));
                   f.removeLocal(QStringLiteral("Notes.md"));
                   f.putServer(QStringLiteral("Notes.md/b.txt"), "new on the server");
               })
            << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA);
    }

    void namesDifferingInCaseMeet()
    {
        // Two spellings of one name that nothing else brings together (new on both sides, or
        // changed, even in type, on one side and moved or dropped on the other) meet as one name:
        // the local one is never uploaded beside the server's, which then could not come down.
        QFETCH(Setup, setup);
        QFETCH(int, instruction);
        auto f = makeFixture();
        setup(*f);
        QVERIFY(f->discover());
        for (const auto &item : std::as_const(f->items)) {
            // An item that starts at the lower-case name may exist only if it has nothing to do.
            // Any other instruction would treat the local spelling as a file or folder of its own.
            QVERIFY2(item->_file != QStringLiteral("notes.md") || item->_instruction == LOWSYNC_INSTRUCTION_NONE,
                qPrintable(item->_file));
        }
        const auto item = f->item(QStringLiteral("Notes.md"));
        QVERIFY(item);
        QCOMPARE(SyncInstructions(item->_instruction), SyncInstructions(instruction));
        // The filter "otes" catches both spellings, so the list shows that exactly one entry is
        // left. Since no sync step ran, the discovery itself has put the local entry into the
        // server's spelling.
        QCOMPARE(QDir(f->localDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).filter(QStringLiteral("otes")),
            QStringList { QStringLiteral("Notes.md") });
    }

    void droppedFolderMeetsNewServerFolderDifferingInCase()
    {
        // The server dropped a synced folder and made a new one of the same name in other letters:
        // the local folder takes the new spelling, and what was synced in it still goes as dropped
        // on the server, never up again under the new name.
        auto f = makeFixture();
        f->bothDir(QStringLiteral("notes"));
        f->both(QStringLiteral("notes/a.txt"));
        f->sync();
        f->_server.remove(f->user, QStringLiteral("notes"));
        QVERIFY(f->_server.mkdir(f->user, QStringLiteral("Notes")));
        QVERIFY(f->discover());

        QCOMPARE(QDir(f->localDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot).filter(QStringLiteral("otes")),
            QStringList { QStringLiteral("Notes") });
        const auto child = f->item(QStringLiteral("Notes/a.txt"));
        QVERIFY(child);
        QCOMPARE(SyncInstructions(child->_instruction), SyncInstructions(LOWSYNC_INSTRUCTION_REMOVE));
        QCOMPARE(child->_direction, SyncFileItem::Down);
        // The records have moved to the new spelling along with the folder. Without one,
        // Notes/a.txt would look like a new local file and would be uploaded instead of removed.
        QVERIFY(f->record(QStringLiteral("Notes/a.txt")).isValid());
        QVERIFY(!f->record(QStringLiteral("notes/a.txt")).isValid());
    }

    void namesKeepTheirCase()
    {
        auto f = makeFixture();
        f->putServer(QStringLiteral("a.txt"), "lower");
        f->putServer(QStringLiteral("A.txt"), "upper");
        QVERIFY(f->discover());
        // Both spellings are wanted as separate items, in the order of their character codes: A
        // comes before a. Folding the letter case would lose one of them or change the order.
        QStringList order;
        for (const auto &item : std::as_const(f->items))
            if (item->_file.endsWith(QStringLiteral(".txt")))
                order.append(item->_file);
        QCOMPARE(order, QStringList({ QStringLiteral("A.txt"), QStringLiteral("a.txt") }));
    }

    void folderMovedIntoAServerRemovedFolderAfterItCameBack()
    {
        // Removed folders are walked in path order: "b" was brought back for the server's new
        // file before its move into "c", which the server removed, was found. It is no move then:
        // the moved folder goes up as new, the old one comes back with the server's file.
        auto f = makeFixture();
        f->bothDir(QStringLiteral("b"));
        f->bothDir(QStringLiteral("c"));
        f->bothDir(QStringLiteral("c/d"));
        f->sync();
        f->putServer(QStringLiteral("b/A.txt"), "new on the server");
        // The moved folder ends up two levels below c, which the server removes in the next step.
        // The walk reaches b, in its old place, before it gets to c/d/G.
        f->renameLocal(QStringLiteral("b"), QStringLiteral("c/d/G"));
        f->_server.remove(f->user, QStringLiteral("c"));
        QVERIFY(f->discover());
        const auto moved = f->item(QStringLiteral("c/d/G"));
        QVERIFY(moved);
        QCOMPARE(SyncInstructions(moved->_instruction), LOWSYNC_INSTRUCTION_NEW);
        QCOMPARE(moved->_direction, SyncFileItem::Up);
        const auto broughtBack = f->item(QStringLiteral("b"));
        QVERIFY(broughtBack);
        QCOMPARE(SyncInstructions(broughtBack->_instruction), LOWSYNC_INSTRUCTION_NEW);
        QCOMPARE(broughtBack->_direction, SyncFileItem::Down);
        // The server dropped c, but it now contains the folder that goes up as new. It therefore
        // has to be created on the server again and not removed here.
        const auto receiving = f->item(QStringLiteral("c"));
        QVERIFY(receiving);
        QCOMPARE(SyncInstructions(receiving->_instruction), LOWSYNC_INSTRUCTION_NEW);
        QCOMPARE(receiving->_direction, SyncFileItem::Up);
    }

    void foldersMovedIntoEachOther_data()
    {
        QTest::addColumn<QString>("serverMoved"); // moved into the other folder on the server
        QTest::addColumn<QString>("localMoved"); // moved into the first one here
        QTest::addColumn<int>("putBack"); // the side whose move is undone
        // The removed folders are walked in path order: the move found first stays.
        QTest::newRow("local move found first") << QStringLiteral("F") << QStringLiteral("h") << int(SyncFileItem::Up);
        QTest::newRow("server move found first")
            << QStringLiteral("h") << QStringLiteral("F") << int(SyncFileItem::Down);
    }
    void foldersMovedIntoEachOther()
    {
        // The server moved one folder into the other while the user moved that other one into the
        // first: both together would put a folder inside itself. One of them goes back to its old
        // name on its side, and nothing below either folder is removed.
        QFETCH(QString, serverMoved);
        QFETCH(QString, localMoved);
        QFETCH(int, putBack);
        auto f = makeFixture();
        f->bothDir(serverMoved);
        f->both(serverMoved + QStringLiteral("/x"), "x");
        f->bothDir(localMoved);
        f->both(localMoved + QStringLiteral("/y"), "y");
        f->sync();
        // The target /s is the place the server gave the first folder, /l the place the user gave
        // the second. The checks below are written with these two names.
        QVERIFY(f->_server.move(f->user, serverMoved, localMoved + QStringLiteral("/s")));
        f->renameLocal(localMoved, serverMoved + QStringLiteral("/l"));
        QVERIFY2(f->discover(), qPrintable(f->fatalError));

        // In the first row the server moved F to h/s and the user moved h to F/l. Putting back
        // goes up: an item starts at h/s and ends at F on the server, while the user's move of h
        // to F/l stays. The second row is the mirror image and goes down.
        const QString undone = putBack == SyncFileItem::Up ? serverMoved : localMoved;
        const auto back = f->item(undone);
        QVERIFY(back);
        QCOMPARE(SyncInstructions(back->_instruction), LOWSYNC_INSTRUCTION_RENAME);
        QCOMPARE(int(back->_direction), putBack);
        QCOMPARE(back->_originalFile, undone);
        QCOMPARE(back->_file,
            putBack == SyncFileItem::Up ? localMoved + QStringLiteral("/s") : serverMoved + QStringLiteral("/l"));
        const QString kept = putBack == SyncFileItem::Up ? localMoved : serverMoved;
        const auto stays = f->item(
            putBack == SyncFileItem::Up ? serverMoved + QStringLiteral("/l") : localMoved + QStringLiteral("/s"));
        QVERIFY(stays);
        QCOMPARE(SyncInstructions(stays->_instruction), LOWSYNC_INSTRUCTION_RENAME);
        QCOMPARE(stays->_originalFile, kept);
        // With each folder missing at its old place on one side, a removal would be the obvious
        // mistake. One found on either of them would take files along that still exist.
        for (const auto &item : std::as_const(f->items))
            QVERIFY2(item->_instruction != LOWSYNC_INSTRUCTION_REMOVE, qPrintable(item->_file));
        QVERIFY(f->anotherSyncNeeded);
    }

    void serverMoveOfAFolderBroughtBackForANewFile()
    {
        // The walk of "F", removed at its place on the server, brought it back for the new file in
        // it before the server's move of "F" was found. That is no move then: "F" goes up again
        // with the new file and the moved folder comes down as new, instead of failing the run.
        auto f = makeFixture();
        f->bothDir(QStringLiteral("F"));
        f->bothDir(QStringLiteral("h"));
        f->sync();
        QVERIFY(f->_server.move(f->user, QStringLiteral("F"), QStringLiteral("h/h")));
        // After these three steps there is no h here any more, neither folder nor file: the file
        // written under that name now lies in F as d. The server's h/h therefore arrives in a
        // folder that was removed on this side.
        f->removeLocal(QStringLiteral("h"));
        f->writeLocal(QStringLiteral("h"), "a file now");
        f->renameLocal(QStringLiteral("h"), QStringLiteral("F/d"));
        QVERIFY2(f->discover(), qPrintable(f->fatalError));
        const struct {
            const char *path;
            LowSyncEnums::SyncInstructions instruction;
            SyncFileItem::Direction direction;
        } expected[] = {
            { "F", LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up },
            { "F/d", LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up },
            { "h/h", LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down },
        };
        for (const auto &e : expected) {
            const auto item = f->item(QString::fromLatin1(e.path));
            QVERIFY2(item, e.path);
            QCOMPARE(SyncInstructions(item->_instruction), e.instruction);
            QCOMPARE(item->_direction, e.direction);
        }
    }

    void folderKeptForAConflictCopyKeepsItsParentListed()
    {
        // The server removed d/e, which stays here for a conflicted copy: d's new ETag is not
        // recorded, so that the next run lists d again and finds d/e missing on the server.
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->bothDir(QStringLiteral("d/e"));
        f->both(QStringLiteral("d/e/a.txt"));
        f->sync();
        // Such a name is ignored and not uploaded, so the server cannot know of the file. It is
        // the one reason for d/e to stay after the server removed it.
        f->writeLocal(QStringLiteral("d/e/a (conflicted copy 2024-01-01 120000).txt"), "kept");
        f->_server.remove(f->user, QStringLiteral("d/e"));
        QVERIFY(f->discover());
        const auto parent = f->item(QStringLiteral("d"));
        QVERIFY(parent);
        // An UPDATE_METADATA here would store the new ETag of d. The following run would then pass
        // over d as unchanged and not notice that d/e is missing on the server.
        QCOMPARE(SyncInstructions(parent->_instruction), LOWSYNC_INSTRUCTION_NONE);
        const auto kept = f->item(QStringLiteral("d/e"));
        QVERIFY(kept);
        QCOMPARE(SyncInstructions(kept->_instruction), LOWSYNC_INSTRUCTION_NONE);
    }

    void staleRecordsAreDropped()
    {
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->both(QStringLiteral("d/a.txt"));
        f->sync();
        f->removeLocal(QStringLiteral("d"));
        f->_server.remove(f->user, QStringLiteral("d"));
        // The records are looked at right after the discovery and without recordItems(). Paths
        // that are gone on both sides give no item, so the run itself has to drop their records.
        QVERIFY(f->discover());
        QVERIFY(!f->record(QStringLiteral("d")).isValid());
        QVERIFY(!f->record(QStringLiteral("d/a.txt")).isValid());
    }

    void listingErrors_data()
    {
        QTest::addColumn<QString>("failingPath");
        QTest::addColumn<int>("status");
        // Below the root a 403 or 404 concerns one folder, and the run goes on without it. A 401
        // ends the run, and so does an error for the root, without which there is nothing to
        // compare.
        QTest::addColumn<bool>("fatal");
        QTest::newRow("child 404") << QStringLiteral("/d$") << 404 << false;
        QTest::newRow("child 403") << QStringLiteral("/d$") << 403 << false;
        QTest::newRow("child 401") << QStringLiteral("/d$") << 401 << true;
        QTest::newRow("root 404") << QString() << 404 << true;
    }

    void listingErrors()
    {
        QFETCH(QString, failingPath);
        QFETCH(int, status);
        QFETCH(bool, fatal);
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->both(QStringLiteral("d/a.txt"));
        f->sync();
        // Added after the sync, so that the ETag of d differs from the recorded one. Without this
        // the run would not ask for d at all and the fault would have no effect.
        f->putServer(QStringLiteral("d/b.txt"), "lists d");
        // The pattern ends in $, so it hits one folder and not what lies below it. For the root,
        // /?$ matches the address with and without its last slash.
        const QString pattern = QStringLiteral("/remote.php/dav/files/") + f->user
            + (failingPath.isEmpty() ? QStringLiteral("/?$") : failingPath);
        _server.injectFault("PROPFIND", pattern, status);
        const bool ok = f->discover();
        // Removed before the checks. A failing one returns from the function, and the fault would
        // then stay in the shared server.
        _server.clearFaults();
        QCOMPARE(!ok, fatal);
        if (fatal) {
            QVERIFY2(
                f->fatalError.startsWith(QStringLiteral("Server replied with an error while reading directory \"")),
                qPrintable(f->fatalError));
            return;
        }
        const auto dir = f->item(QStringLiteral("d"));
        QVERIFY(dir);
        // The folder is ignored for this run, and d/b.txt, which could not be seen, has no item.
        // Without such an item the known file inside might be taken for deleted.
        QCOMPARE(SyncInstructions(dir->_instruction), LOWSYNC_INSTRUCTION_IGNORE);
        QVERIFY(!f->item(QStringLiteral("d/b.txt")));
    }

    // A folder the server removed stays for what is only local below it, also when that lies
    // below a removed sub-folder (settled after the folder itself). With a new local folder
    // deeper down it goes back up, even when an ignored child had kept it in place already.
    void removedFolderKeptForItsChildren_data()
    {
        QTest::addColumn<bool>("modifiedChild");
        QTest::addColumn<QString>("ignoredChild");
        QTest::addColumn<bool>("newFolderBelow");
        QTest::newRow("modified child") << true << QString() << false;
        QTest::newRow("ignored child") << false << QStringLiteral("d/x.bak") << false;
        QTest::newRow("ignored child below a removed sub-folder") << false << QStringLiteral("d/F/x.bak") << false;
        QTest::newRow("new folder below a removed sub-folder") << false << QString() << true;
        QTest::newRow("ignored child and a new folder below a removed sub-folder")
            << false << QStringLiteral("d/x.bak") << true;
    }

    void removedFolderKeptForItsChildren()
    {
        QFETCH(bool, modifiedChild);
        QFETCH(QString, ignoredChild);
        QFETCH(bool, newFolderBelow);
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->both(QStringLiteral("d/a.txt"));
        f->bothDir(QStringLiteral("d/F"));
        f->sync();
        f->_server.remove(f->user, QStringLiteral("d"));
        if (modifiedChild)
            f->writeLocal(QStringLiteral("d/a.txt"), "edited", baseMtime + 5);
        if (!ignoredChild.isEmpty()) {
            // Added after the sync, and the ignored file is written after the server removed d, so
            // the server has no part in it. Being local only, it can hold the folder in place but
            // cannot make it go up again.
            f->excludes->addManualExclude(QStringLiteral("*.bak"));
            f->excludes->reloadExcludeFiles();
            f->writeLocal(ignoredChild, "excluded");
        }
        if (newFolderBelow)
            QVERIFY(QDir().mkpath(f->localDir + QStringLiteral("d/F/G")));
        // The engine takes an item into the run when it is announced with an instruction: a folder
        // that comes back must be announced so exactly once.
        QList<int> announcedInstructions;
        // The extra handler counts what is announced for d. It is installed after the sync, so
        // that the preparing run is not counted, and it refers to a local list, which is still
        // there while discover() runs.
        f->configure = [&](DiscoveryPhase &phase) {
            QObject::connect(&phase, &DiscoveryPhase::itemDiscovered, [&](const SyncFileItemPtr &item) {
                if (item->_file == QLatin1String("d"))
                    announcedInstructions.append(item->_instruction);
            });
        };
        QVERIFY(f->discover());
        const bool comesBack = modifiedChild || newFolderBelow;
        // Announcements with NONE are taken off. If d is first announced as staying and then as
        // going up, there are two entries, one of them NONE, and the result is the single one
        // wanted.
        const auto announcedToRun
            = announcedInstructions.size() - announcedInstructions.count(LOWSYNC_INSTRUCTION_NONE);
        if (comesBack)
            QCOMPARE(announcedToRun, 1);
        else
            QVERIFY(announcedToRun <= 1);
        const auto dir = f->item(QStringLiteral("d"));
        QVERIFY(dir);
        if (comesBack) {
            QCOMPARE(SyncInstructions(dir->_instruction), LOWSYNC_INSTRUCTION_NEW);
            QCOMPARE(dir->_direction, SyncFileItem::Up);
        } else {
            // Only ignored files are left inside, so the folder stays here without going up again.
            // The synced d/a.txt is still removed, as keeping the folder must not bring back what
            // the server dropped.
            QCOMPARE(SyncInstructions(dir->_instruction), LOWSYNC_INSTRUCTION_NONE);
            // What the server removed goes all the same.
            QCOMPARE(SyncInstructions(f->item(QStringLiteral("d/a.txt"))->_instruction), LOWSYNC_INSTRUCTION_REMOVE);
        }
        if (modifiedChild)
            QCOMPARE(SyncInstructions(f->item(QStringLiteral("d/a.txt"))->_instruction), LOWSYNC_INSTRUCTION_NEW);
        // The ignored file lies one level deeper in this row, so the sub-folder has to stay for
        // the same reason as d above it.
        if (ignoredChild.startsWith(QLatin1String("d/F/")))
            QCOMPARE(SyncInstructions(f->item(QStringLiteral("d/F"))->_instruction), LOWSYNC_INSTRUCTION_NONE);
        if (newFolderBelow) {
            for (const QString &path : { QStringLiteral("d/F"), QStringLiteral("d/F/G") }) {
                QCOMPARE(SyncInstructions(f->item(path)->_instruction), LOWSYNC_INSTRUCTION_NEW);
                QCOMPARE(f->item(path)->_direction, SyncFileItem::Up);
            }
        }
    }

    // A folder the server moved is first walked as removed and kept for what is ignored inside it;
    // the move found later (into a folder removed here) takes it along instead of failing the run.
    void folderKeptForAnIgnoredChildMovedIntoARemovedFolder()
    {
        auto f = makeFixture();
        f->both(QStringLiteral("d/a.txt"));
        f->bothDir(QStringLiteral("h"));
        f->sync();
        f->excludes->addManualExclude(QStringLiteral("*.bak"));
        f->excludes->reloadExcludeFiles();
        f->writeLocal(QStringLiteral("d/x.bak"), "excluded");
        QVERIFY(f->_server.move(f->user, QStringLiteral("d"), QStringLiteral("h/G")));
        // The target of the server's move is now missing here. The run therefore finds the move
        // only while it walks the removed h, after d has been kept for its ignored file.
        f->removeLocal(QStringLiteral("h"));
        QVERIFY(f->discover());
        const auto moved = f->item(QStringLiteral("h/G"));
        QVERIFY(moved);
        QCOMPARE(SyncInstructions(moved->_instruction), LOWSYNC_INSTRUCTION_RENAME);
        QCOMPARE(moved->_originalFile, QStringLiteral("d"));
        const auto child = f->item(QStringLiteral("d/a.txt"));
        QVERIFY(!child || child->_instruction != LOWSYNC_INSTRUCTION_REMOVE);
        const auto parent = f->item(QStringLiteral("h"));
        QVERIFY(parent);
        // Removing h on the server would take the moved folder G along with it.
        QVERIFY(parent->_instruction != LOWSYNC_INSTRUCTION_REMOVE);
    }

    // A folder replaced by a file on one side, while the other side adds something below a
    // sub-folder of it: the folder stays (the file becomes a conflict), so that the addition is
    // not removed with it, and the file's rights on the server do not make the sub-folder a
    // read-only remnant to delete.
    void typeChangeKeptForAChangeBelowASubFolder_data()
    {
        QTest::addColumn<bool>("localFile");
        QTest::newRow("local file, server adds") << true;
        QTest::newRow("server file, local adds") << false;
    }

    void typeChangeKeptForAChangeBelowASubFolder()
    {
        QFETCH(bool, localFile);
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->bothDir(QStringLiteral("d/F"));
        f->both(QStringLiteral("d/F/a.txt"));
        f->sync();
        if (localFile) {
            f->removeLocal(QStringLiteral("d"));
            f->writeLocal(QStringLiteral("d"), "a file now");
            f->putServer(QStringLiteral("d/F/new.txt"), "new on the server");
        } else {
            f->_server.remove(f->user, QStringLiteral("d"));
            f->putServer(QStringLiteral("d"), "a file now");
            f->writeLocal(QStringLiteral("d/F/new.txt"), "new locally");
        }
        // Collects the folders reported as read-only leftovers. The list has to stay empty,
        // because a folder in it would be deleted together with the new file below it.
        QStringList remnants;
        f->configure = [&](DiscoveryPhase &phase) {
            QObject::connect(&phase, &DiscoveryPhase::remnantReadOnlyFolderDiscovered,
                [&](const SyncFileItemPtr &item) { remnants.append(item->_file); });
        };
        QVERIFY(f->discover());
        QCOMPARE(remnants, QStringList());
        const auto dir = f->item(QStringLiteral("d"));
        QVERIFY(dir);
        QCOMPARE(SyncInstructions(dir->_instruction), LOWSYNC_INSTRUCTION_CONFLICT);
        QCOMPARE(dir->_direction, SyncFileItem::Down);
        // The item has the type of the server's side, which is the one that comes down: a folder
        // when the local side is the file, and a file in the other row.
        QCOMPARE(dir->isDirectory(), localFile);
        const auto added = f->item(QStringLiteral("d/F/new.txt"));
        QVERIFY(added);
        QCOMPARE(SyncInstructions(added->_instruction), LOWSYNC_INSTRUCTION_NEW);
    }

    // The same below a folder the user renamed: what is found below is known by its new path,
    // while the folders to remove are still known by the old one.
    void typeChangeKeptBelowARenamedFolder_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::newRow("case-only rename") << QStringLiteral("p");
        QTest::newRow("other name") << QStringLiteral("Q");
    }

    void typeChangeKeptBelowARenamedFolder()
    {
        QFETCH(QString, newName);
        auto f = makeFixture();
        f->bothDir(QStringLiteral("P"));
        f->bothDir(QStringLiteral("P/d"));
        f->bothDir(QStringLiteral("P/d/F"));
        f->both(QStringLiteral("P/d/F/a.txt"));
        f->sync();
        f->renameLocal(QStringLiteral("P"), newName);
        f->removeLocal(newName + QStringLiteral("/d"));
        f->writeLocal(newName + QStringLiteral("/d"), "a file now");
        // The server does not know the new name yet, so the addition is made under P. The checks
        // then use the new name for the folder as well as for the added file.
        f->putServer(QStringLiteral("P/d/F/new.txt"), "new on the server");
        QVERIFY(f->discover());
        const auto dir = f->item(newName + QStringLiteral("/d"));
        QVERIFY(dir);
        QCOMPARE(SyncInstructions(dir->_instruction), LOWSYNC_INSTRUCTION_CONFLICT);
        QCOMPARE(dir->_direction, SyncFileItem::Down);
        QVERIFY(dir->isDirectory());
        const auto added = f->item(newName + QStringLiteral("/d/F/new.txt"));
        QVERIFY(added);
        QCOMPARE(SyncInstructions(added->_instruction), LOWSYNC_INSTRUCTION_NEW);
        QCOMPARE(added->_direction, SyncFileItem::Down);
    }

    // The server moved a file into a folder the user replaced by a file: the folder stays for
    // the moved file (the local file becomes a conflict), also when the move is only confirmed
    // by asking the server for its old path.
    void serverMoveIntoAFolderReplacedByAFile()
    {
        // Capital letters sort before small ones, so the target in F is met before the source in
        // d. The move is not known from the walk at that point, and the old path has to be asked
        // for.
        const QString source = QStringLiteral("d/d");
        auto f = makeFixture();
        f->bothDir(QStringLiteral("F"));
        f->both(QStringLiteral("F/a.txt"));
        f->bothDir(QStringLiteral("d"));
        f->both(source, "moved content");
        f->sync();
        QVERIFY(f->_server.move(f->user, source, QStringLiteral("F/b.txt")));
        f->removeLocal(QStringLiteral("F"));
        f->writeLocal(QStringLiteral("F"), "a file now");
        QVERIFY(f->discover());
        const auto dir = f->item(QStringLiteral("F"));
        QVERIFY(dir);
        QCOMPARE(SyncInstructions(dir->_instruction), LOWSYNC_INSTRUCTION_CONFLICT);
        QCOMPARE(dir->_direction, SyncFileItem::Down);
        QVERIFY(dir->isDirectory());
        const auto moved = f->item(QStringLiteral("F/b.txt"));
        QVERIFY(moved);
        QCOMPARE(SyncInstructions(moved->_instruction), LOWSYNC_INSTRUCTION_RENAME);
        QCOMPARE(moved->_file, source);
    }

    // The server renamed a folder, moved a sub-folder out of it and made a new one of that name:
    // the new one cannot come down before the move empties its place, so another run is asked
    // for, and the renamed folder is not recorded as seen with its new content.
    void newServerFolderWhereAFolderMovedOut()
    {
        auto f = makeFixture();
        f->bothDir(QStringLiteral("H"));
        f->bothDir(QStringLiteral("H/G"));
        f->sync();
        QVERIFY(f->_server.move(f->user, QStringLiteral("H"), QStringLiteral("F")));
        QVERIFY(f->_server.move(f->user, QStringLiteral("F/G"), QStringLiteral("G")));
        // Locally the old folder still lies at H/G, which becomes F/G through the rename. The new
        // F/G needs that place, and it is not free until the old folder has moved on to G.
        QVERIFY(f->_server.mkdir(f->user, QStringLiteral("F/G")));
        QVERIFY(f->discover());
        QVERIFY(f->anotherSyncNeeded);
        QCOMPARE(SyncInstructions(f->item(QStringLiteral("F"))->_instruction), LOWSYNC_INSTRUCTION_RENAME);
        QCOMPARE(SyncInstructions(f->item(QStringLiteral("G"))->_instruction), LOWSYNC_INSTRUCTION_RENAME);
        // Writes the records as a finished sync would. The ETag stored for F has to differ from
        // the server's, so that the next run lists F again and finds the folder that was left out.
        f->recordItems();
        const auto serverF = f->_server.fileInfo(f->user, QStringLiteral("F"));
        QVERIFY(serverF);
        QVERIFY(f->record(QStringLiteral("F")).isValid());
        QVERIFY(f->record(QStringLiteral("F"))._etag != serverF->etag);
    }

    // A folder that is a file on both sides now: nothing is walked below it, and the records of
    // what was in it go.
    void recordsBelowAFolderReplacedOnBothSides()
    {
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->bothDir(QStringLiteral("d/F"));
        f->both(QStringLiteral("d/F/a.txt"));
        f->sync();
        f->removeLocal(QStringLiteral("d"));
        f->writeLocal(QStringLiteral("d"), "local file");
        f->_server.remove(f->user, QStringLiteral("d"));
        f->putServer(QStringLiteral("d"), "server file");
        QVERIFY(f->discover());
        QVERIFY(f->item(QStringLiteral("d")));
        QVERIFY(!f->record(QStringLiteral("d/F")).isValid());
        QVERIFY(!f->record(QStringLiteral("d/F/a.txt")).isValid());
        // The name d is still in use as a file on both sides, so only the records below it go and
        // not its own.
        QVERIFY(f->record(QStringLiteral("d")).isValid());
    }

    void uploadThatReachedTheServer_data()
    {
        QTest::addColumn<bool>("synced");
        QTest::newRow("edited file") << true;
        // No record yet: one is written from the server's entry, or it would never be.
        QTest::newRow("new file") << false;
    }

    void uploadThatReachedTheServer()
    {
        QFETCH(bool, synced);
        auto f = makeFixture();
        if (synced) {
            f->both(QStringLiteral("a.txt"), "v1");
            f->sync();
        }
        // The upload of v2 completed on the server, but its answer never arrived.
        f->writeLocal(QStringLiteral("a.txt"), "v2", baseMtime + 60);
        f->putServer(QStringLiteral("a.txt"), "v2", baseMtime + 60);
        f->_server.setChecksums(f->user, QStringLiteral("a.txt"), sha1Header("v2"));
        // Checksum, time and the size of two bytes describe exactly the file on the server. This
        // information is what shows that the server's version is the client's own upload and not a
        // change by someone else.
        SyncJournalDb::UploadInfo up;
        up._valid = true;
        up._contentChecksum = sha1Header("v2");
        up._modtime = baseMtime + 60;
        up._size = 2;
        f->db->setUploadInfo(QStringLiteral("a.txt"), up);
        QVERIFY(f->discover());
        const auto item = f->item(QStringLiteral("a.txt"));
        if (!synced) {
            QCOMPARE(SyncInstructions(item->_instruction), LOWSYNC_INSTRUCTION_UPDATE_METADATA);
            QCOMPARE(item->_direction, SyncFileItem::Down);
            QCOMPARE(item->_etag, f->_server.fileInfo(f->user, QStringLiteral("a.txt"))->etag);
            return;
        }
        // Nothing is left to transfer: the local file and the server's are the same upload. The
        // direction still says where the change came from.
        QCOMPARE(SyncInstructions(item->_instruction), LOWSYNC_INSTRUCTION_NONE);
        QCOMPARE(item->_direction, SyncFileItem::Up);
        const auto info = f->_server.fileInfo(f->user, QStringLiteral("a.txt"));
        // The discovery itself has updated the record, since an item with NONE does not lead to
        // one. With the old ETag the next run would see a server change again.
        QCOMPARE(f->record(QStringLiteral("a.txt"))._etag, info->etag);
        QCOMPARE(f->record(QStringLiteral("a.txt"))._checksumHeader, sha1Header("v2"));
    }

    void lockedFileSchedulesASync_data()
    {
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<qint64>("delay");
        // Both rows fit one rule: one second more than the rest of the lock, but not below five.
        // For 3 that gives 5, and for 600 it gives 601.
        QTest::newRow("short lock") << qint64(3) << qint64(5);
        QTest::newRow("long lock") << qint64(600) << qint64(601);
    }

    void lockedFileSchedulesASync()
    {
        QFETCH(qint64, remaining);
        QFETCH(qint64, delay);
        auto f = makeFixture();
        // The fixture's account took its copy of the capabilities when it was made, before locking
        // was announced. It has to be given the new ones, or the lock of the file would mean
        // nothing to it.
        _server.mergeCapabilities(QJsonObject {
            { QStringLiteral("files"), QJsonObject { { QStringLiteral("locking"), QStringLiteral("1.0") } } } });
        f->account->setCapabilities(_server.capabilities().toVariantMap());
        f->putServer(QStringLiteral("a.txt"), "locked");
        TestServer::LockInfo lock;
        lock.locked = true;
        lock.owner = QStringLiteral("other");
        // The lock starts now, so the whole timeout still lies ahead and the expected delay can be
        // worked out from it.
        lock.time = QDateTime::currentSecsSinceEpoch();
        lock.timeout = remaining;
        QVERIFY(_server.setLock(f->user, QStringLiteral("a.txt"), lock));
        QVERIFY(f->discover());
        QVERIFY(f->anotherSyncNeeded);
        QVERIFY(f->filesNeedingScheduledSync.contains(QStringLiteral("a.txt")));
        // A second may pass between the lock and the listing.
        QVERIFY(qAbs(f->filesNeedingScheduledSync.value(QStringLiteral("a.txt")) - delay) <= 1);
    }

    void unchangedFilesItems_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("instruction"); // noItem: an item with nothing to do

        const QString da = QStringLiteral("d/a.txt");
        const QString conflict = QStringLiteral("d/a (conflicted copy 2024-01-01 120000).txt");
        // Synced in a folder the server did not change since.
        const auto synced = [](const QString &path) {
            return [path](Fixture &f) {
                f.bothDir(QStringLiteral("d"));
                f.both(path);
                f.sync();
            };
        };
        QTest::newRow("unchanged") << Setup(synced(da)) << da << noItem;
        QTest::newRow("same size, new modification time") << Setup([=](Fixture &f) {
            synced(da)(f);
            // "CONTENT" and "content" have the same length, so only the modification time can give
            // the edit away.
            f.writeLocal(da, "CONTENT", baseMtime + 60);
        }) << da << int(LOWSYNC_INSTRUCTION_SYNC);
        QTest::newRow("same size and time, another inode") << Setup([=](Fixture &f) {
            synced(da)(f);
            const QByteArray checksum = sha1HeaderOf(f.localDir + da);
            f.editRecord(da, [checksum](SyncJournalFileRecord &r) {
                // Another inode, but the recorded checksum matches the bytes on disk. Proving this
                // takes a look into the file, and afterwards just the record is refreshed.
                r._inode += 1;
                r._checksumHeader = checksum;
            });
        }) << da << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA);
        QTest::newRow("locked") << Setup([=](Fixture &f) {
            synced(da)(f);
            // Only the record speaks of a lock. The file still has to get its item, and one
            // without anything to do.
            f.editRecord(da, [](SyncJournalFileRecord &r) { r._lockInfo._locked = true; });
        }) << da << int(LOWSYNC_INSTRUCTION_NONE);
        QTest::newRow("conflict copy uploaded") << Setup([=](Fixture &f) {
            // Has to come before the sync. The copy is then treated as an ordinary file and
            // recorded, where it would otherwise be ignored for its name and have no record to
            // compare with.
            f.excludes->setExcludeConflictFiles(false);
            synced(conflict)(f);
        }) << conflict << int(LOWSYNC_INSTRUCTION_NONE);
        QTest::newRow("folder changed on the server") << Setup([=](Fixture &f) {
            synced(da)(f);
            f.putServer(QStringLiteral("d/b.txt"), "new");
        }) << da << int(LOWSYNC_INSTRUCTION_NONE);
        QTest::newRow("placeholders") << Setup([=](Fixture &f) {
            f.useVfs(Vfs::WithSuffix);
            synced(da)(f);
        }) << da << int(LOWSYNC_INSTRUCTION_NONE);
    }

    // Every file of a listed folder gets its item, one the merge leaves alone with nothing to do.
    void unchangedFilesItems()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, path);
        QFETCH(int, instruction);
        auto f = makeFixture();
        setup(*f);
        QVERIFY2(f->discover(), qPrintable(f->fatalError));
        const auto item = f->item(path);
        QVERIFY(item);
        // Both noItem and NONE stand for an item with nothing to do in this table, so the marker
        // is translated before the comparison.
        QCOMPARE(int(item->_instruction), instruction == noItem ? int(LOWSYNC_INSTRUCTION_NONE) : instruction);
    }

    void fileOpenInPdfEditorWaits()
    {
        auto f = makeFixture();
        f->writeLocal(QStringLiteral("report.PDF"), "pdf");
        // A program named like the editor that holds the file open.
        const QString tail = QStandardPaths::findExecutable(QStringLiteral("tail"));
        if (tail.isEmpty())
            QSKIP("no tail program to hold the file open");
        // The name of the program is what counts, so tail is copied under that of an editor. The
        // copy lies beside the journal and not in the synced folder, where it would become an item
        // itself.
        const QString editor = f->dbDir.path() + QStringLiteral("/PowerPDF.exe");
        QVERIFY(QFile::copy(tail, editor));
        QFile::setPermissions(editor, QFile::ReadOwner | QFile::ExeOwner);
        QProcess holder;
        holder.start(editor, { QStringLiteral("-f"), f->localDir + QStringLiteral("report.PDF") });
        QVERIFY(holder.waitForStarted());
        // waitForStarted() says that the process runs, not that it has opened the file yet. The
        // pause gives it the time to do so.
        QTest::qWait(200);
        const bool ok = f->discover();
        // The process is ended before the first check, whatever the discovery returned, so that a
        // failing check does not leave the file held open.
        holder.kill();
        holder.waitForFinished();
        QVERIFY(ok);
        const auto item = f->item(QStringLiteral("report.PDF"));
        QCOMPARE(SyncInstructions(item->_instruction), LOWSYNC_INSTRUCTION_ERROR);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString,
            QStringLiteral("Could not upload file, because it is open in \"PowerPDF.exe, PowerPDF.exe\"."));
        // The file was not uploaded and will not change again when it is closed, so the path has
        // to be on the list for a later sync.
        QCOMPARE(f->filesNeedingScheduledSync.value(QStringLiteral("report.PDF")), qint64(60));
    }

    void unchangedTreeListsOnlyTheRoot()
    {
        auto f = makeFixture();
        for (int d = 0; d < 3; ++d) {
            const QString dir = QStringLiteral("dir%1").arg(d);
            f->bothDir(dir);
            f->bothDir(dir + QStringLiteral("/sub"));
            for (int i = 0; i < 3; ++i)
                f->both(dir + QStringLiteral("/sub/f%1.eml").arg(i), "mail");
        }
        f->sync();
        // Any read of a file's content would move its access time past this.
        const QString probe = f->localDir + QStringLiteral("dir0/sub/f0.eml");
        auto setOldAccessTime = [](const QString &path) {
            // utime() sets both times at once, so the modification time has to be given as well;
            // any value but the recorded one would make the files look edited. An access time this
            // old is also renewed by the next read on mounts that update it only when it lies
            // before the modification time.
            struct utimbuf times
            {
                1000, baseMtime
            };
            return ::utime(QFile::encodeName(path).constData(), &times) == 0;
        };
        auto accessTime = [](const QString &path) {
            struct stat st
            {
            };
            ::stat(QFile::encodeName(path).constData(), &st);
            return qint64(st.st_atime);
        };
        for (int d = 0; d < 3; ++d)
            for (int i = 0; i < 3; ++i)
                QVERIFY(setOldAccessTime(f->localDir + QStringLiteral("dir%1/sub/f%2.eml").arg(d).arg(i)));

        // The preparing sync and the setup made requests too. From here on the log belongs to the
        // run under test.
        _server.clearRequestLog();
        QVERIFY(f->discover());
        int listings = 0;
        for (const auto &request : _server.requestLog())
            if (request.method == "PROPFIND")
                ++listings;
        // One listing of the root is enough: the ETags it returns for the three folders equal the
        // recorded ones, so none of them is asked for.
        QCOMPARE(listings, 1);
        for (const auto &item : std::as_const(f->items))
            QCOMPARE(SyncInstructions(item->_instruction), LOWSYNC_INSTRUCTION_NONE);

        // An access time still at 1000 shows that the file was not opened for reading its content.
        // Looking at size, time and inode does not change it.
        for (int d = 0; d < 3; ++d)
            for (int i = 0; i < 3; ++i)
                QCOMPARE(accessTime(f->localDir + QStringLiteral("dir%1/sub/f%2.eml").arg(d).arg(i)), qint64(1000));
        // The file system records reads: reading the probe moves its access time.
        {
            // Control for the check above: a real read has to move the access time, or the
            // unchanged times say nothing.
            QFile file(probe);
            QVERIFY(file.open(QIODevice::ReadOnly));
            file.readAll();
        }
        // On a mount that does not keep access times the test cannot fail for the right reason. It
        // warns instead of failing, as the count of listings still holds.
        if (accessTime(probe) == 1000)
            qWarning("This file system does not record reads; the content check above proves nothing here.");
    }
    void missingServerProperties()
    {
        auto f = makeFixture();
        // The addresses in the answer have to be those of this user's folder, since the entries
        // are matched to local names by what follows the root.
        const QByteArray root = "/remote.php/dav/files/" + f->user.toUtf8() + "/";
        const QByteArray body
            = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\">"
              "<d:response><d:href>"
            + root
            + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
              "<d:getetag>\"root\"</d:getetag><pl:permissions>GWDNVCK</pl:permissions><pl:id>1</pl:id></d:prop>"
              "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
              "<d:response><d:href>"
            + root
            + "x.txt</d:href><d:propstat><d:prop><d:resourcetype/><d:getetag>\"x\"</d:getetag>"
              "<d:getcontentlength>3</d:getcontentlength>"
              "<d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified></d:prop>"
              "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
        // The fault replaces the normal answer by a successful listing written by hand. The root
        // has its permissions and id, while x.txt has a type, ETag, size and time but lacks those
        // two.
        TestServer::Fault fault;
        fault.method = "PROPFIND";
        // The pattern contains the user of this fixture and ends after the root, so neither a
        // sub-folder nor the requests of another test can match it.
        fault.pathPattern = QStringLiteral("/remote.php/dav/files/") + f->user + QStringLiteral("/?$");
        fault.status = 207;
        fault.body = body;
        _server.injectFault(fault);
        QVERIFY(f->discover());
        const auto item = f->item(QStringLiteral("x.txt"));
        QVERIFY(item);
        QCOMPARE(SyncInstructions(item->_instruction), LOWSYNC_INSTRUCTION_ERROR);
        // The message names the missing properties one after the other, so a single missing one
        // would give a different text.
        QCOMPARE(item->_errorString, QStringLiteral("Server reported no permission, file id"));
    }

    void jobFinishesOnce()
    {
        auto f = makeFixture();
        f->both(QStringLiteral("a.txt"));
        DiscoveryPhase phase;
        f->setUp(phase);
        // The job may be deleted once it has finished. QPointer becomes null in that case, which
        // the check after the wait relies on.
        QPointer<ProcessDirectoryJob> job = new ProcessDirectoryJob(&phase, PinState::AlwaysLocal, 0, &phase);
        QSignalSpy finished(job.data(), &ProcessDirectoryJob::finished);
        // Both spies exist before the job is started, so that a signal sent early is not missed.
        QSignalSpy phaseFinished(&phase, &DiscoveryPhase::finished);
        phase.startJob(job);
        QVERIFY(phaseFinished.wait(10000));
        // If the finished job is still there, asking it for more work has to start nothing and
        // must not make it report its end a second time.
        if (job)
            QCOMPARE(job->processSubJobs(5), 0);
        QCOMPARE(finished.count(), 1);
    }

    void suffixedAndRealFileSideBySide()
    {
        // Both "a.txt" and its placeholder exist locally, and the placeholder name is known
        // nowhere else: it is handed on under the real file's target and server paths.
        auto f = makeFixture();
        f->useVfs(Vfs::WithSuffix);
        f->writeLocal(QStringLiteral("a.txt"), "real");
        f->writeLocal(QStringLiteral("a.txt") + suffix, "");
        QVERIFY(f->discover());
        const auto real = f->item(QStringLiteral("a.txt"));
        QVERIFY(real);
        QCOMPARE(SyncInstructions(real->_instruction), LOWSYNC_INSTRUCTION_NEW);
        QCOMPARE(real->_type, ItemTypeFile);
        bool placeholderSeen = false;
        // The loop goes through the items by the name they started with. item() would stop at the
        // first match, while here each item that comes from the placeholder has to pass the check.
        for (const auto &item : std::as_const(f->items)) {
            if (item->_originalFile == QStringLiteral("a.txt") + suffix) {
                placeholderSeen = true;
                // No journal record: a placeholder without one is wiped or kept, never uploaded.
                QVERIFY(item->_instruction != LOWSYNC_INSTRUCTION_NEW || item->_direction != SyncFileItem::Up);
            }
        }
        QVERIFY(placeholderSeen);
    }
    void singleDirectoryRun()
    {
        auto f = makeFixture();
        f->bothDir(QStringLiteral("d"));
        f->both(QStringLiteral("top.txt"));
        f->sync();
        // This change lies in the root, beside the folder that is scanned. A run that went beyond
        // d would report it.
        f->writeLocal(QStringLiteral("top.txt"), "changed", baseMtime + 7);
        f->writeLocal(QStringLiteral("d/new.txt"), "new");

        DiscoveryPhase phase;
        f->setUp(phase);
        SyncFileItemVector items;
        connect(
            &phase, &DiscoveryPhase::itemDiscovered, this, [&](const SyncFileItemPtr &item) { items.append(item); });
        QSignalSpy finished(&phase, &DiscoveryPhase::finished);
        const QString d = QStringLiteral("d");
        // The folder's own item is made from the journal, since no parent job runs that could have
        // produced it.
        auto dirItem = SyncFileItem::fromSyncJournalFileRecord(f->record(d));
        // The four paths are those of one folder in the different views of the run. Nothing is
        // renamed here, so they are all the same.
        auto *job = new ProcessDirectoryJob(
            &phase, PinState::AlwaysLocal, { d, d, d, d }, dirItem, {}, ProcessDirectoryJob::NormalQuery, 0, &phase);
        // The job has to report the server's ETag of its folder exactly once. Connected before the
        // start, the spy sees it however early it comes.
        QSignalSpy etags(job, &ProcessDirectoryJob::etag);
        phase.startJob(job);
        QVERIFY(finished.wait(10000));
        QCOMPARE(etags.count(), 1);
        QCOMPARE(etags.first().first().toByteArray(), f->_server.fileInfo(f->user, d)->etag);
        // The comparison includes the order: what lies in the folder is reported first, and the
        // folder itself follows once its content is known.
        QStringList files;
        for (const auto &item : std::as_const(items))
            files.append(item->_file);
        // Only the directory and what lies in it; the changed file beside it waits for a full run.
        QCOMPARE(files, QStringList({ QStringLiteral("d/new.txt"), d }));
    }
    void missingLocalFolderEndsTheRun()
    {
        auto f = makeFixture();
        f->putServer(QStringLiteral("a.txt"), "content");
        f->_server.setDelay(100); // the server listing is still running when the local one fails
        // Points the run at a folder that does not exist. The slash at the end is kept, as paths
        // are appended to it.
        f->localDir += QStringLiteral("gone/");
        const bool ok = f->discover();
        // Set back before the checks, because the server serves the other tests as well and a
        // failing check would return with the delay still on.
        f->_server.setDelay(0);
        QVERIFY(!ok);
        QVERIFY2(f->fatalError.startsWith(QStringLiteral("Directory not found")), qPrintable(f->fatalError));
        // The server's listing arrives after the local one has failed. It must not end the run a
        // second time.
        QCOMPARE(f->fatalErrors, 1);
    }
    // Without the keys the folder is left out of the run with its reason, and kept off the
    // selective-sync lists, whose entries would have its local files removed.
    void undecryptableFolderIsLeftOut()
    {
        auto f = makeFixture();
        QVERIFY(f->_server.mkdir(f->user, QStringLiteral("sec")));
        f->putServer(QStringLiteral("sec/a.txt"), "cipher");
        // The mark is set after the file was put there, so that the folder has content which the
        // run must not report.
        QVERIFY(f->_server.setEncrypted(f->user, QStringLiteral("sec"), true));
        QVERIFY(f->discover());
        const SyncFileItemPtr folder = f->item(QStringLiteral("sec"));
        QVERIFY(folder);
        QCOMPARE(folder->_instruction, LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE);
        QCOMPARE(folder->_status, SyncFileItem::NormalError);
        QVERIFY(!folder->_errorString.isEmpty());
        // The content of a folder that cannot be read must not come down in its encrypted form, so
        // no item for it may exist.
        QVERIFY(!f->item(QStringLiteral("sec/a.txt")));
        for (const auto type :
            { SyncJournalDb::SelectiveSyncBlackList, SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist }) {
            // A query that fails could return an empty list as well. The flag makes sure that the
            // list is empty because nothing was entered.
            bool ok = false;
            QCOMPARE(f->db->getSelectiveSyncList(type, &ok), QStringList());
            QVERIFY(ok);
        }
    }
};

TLN_TEST_MAIN(TestReconcile)
#include "tst_reconcile.moc"
