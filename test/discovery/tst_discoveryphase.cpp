/*
 * Drives DiscoveryPhase against a CorvathTestServer and a temporary local folder, and checks the
 * items, signals and requests that come out. init() gives each test an empty server, local folder,
 * journal and exclude list, while the server and the account are shared by the whole class. Tests
 * of a whole run fill the two sides, mostly record that state in the journal, change one or both
 * sides, and then call _run.start(). Recording has to come before the change, or there would be no
 * difference to discover. The other tests take the phase from _run.prepare() and call its methods
 * or fill its members directly.
 */
#include "configfile.h"
#include "discoveryrun.h"
#include "testenvironment.h"

#include "../network/networktestutil.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace LowSyncEnums;
using TLN::TestServer::CorvathTestServer;

namespace {
// The fault pattern for the root listing and the canned hrefs spell this name out, so it cannot be
// changed here alone.
const QString user = QStringLiteral("alice");
// Shared by both sides of a synced file. The getlastmodified text in
// unusableServerNameKeepsLocalFiles() is the same instant, so the two must change together.
constexpr qint64 mtime = 1700000000;

/// Virtual files on: folders are never too big, their content is fetched on demand.
class SuffixVfs : public VfsOff
{
public:
    // Only the reported mode differs from VfsOff; newServerFolder() needs no more than that to
    // switch the phase to its virtual file rules.
    Mode mode() const override { return WithSuffix; }
};
} // namespace

// Qt Test calls the private slots by name: X_data() fills the table for X(), and init() and
// cleanup() surround each row, not just each function.
class TestDiscoveryPhase : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    // Owned here and lent to _run as a raw pointer, like the exclude list below, so _run must be
    // pointed at the new object whenever this one is replaced.
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<ExcludedFiles> _excludes;
    // Declared last, so it is destroyed first, while the journal and the exclude list it points to
    // still exist.
    Test::DiscoveryRun _run;

    /// The same file on the server and locally, as after a sync.
    bool putBoth(const QString &path, const QByteArray &content)
    {
        // The time is set after the write, because writing stamps the file with the current time.
        // With differing times the two copies would not look like the result of a sync. c_utimes()
        // returns 0 on success, and the first failing step skips the rest.
        return _server.putFile(user, path, content, mtime) && Test::writeFile(_run.localDir + path, content)
            && c_utimes(_run.localDir + path, mtime) == 0;
    }

private Q_SLOTS:
    // Runs once before all tests. If a check fails here, Qt Test runs none of the test functions.
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(user, QStringLiteral("secret"));
        _account = Test::makeAccount(_base, user, QStringLiteral("secret"));
        // Set by hand, since nothing in this fixture asks the server for its version.
        _account->setServerVersion(QStringLiteral("29.0.0"));
    }

    void init()
    {
        // The server outlives each test, so files left by the previous test or row have to go, or
        // they would turn up as extra items and listings.
        for (const auto &info : _server.list(user))
            QVERIFY(_server.remove(user, info.path));
        // A fault injected with a count of -1 does not wear off, so it would also hit the tests
        // that follow.
        _server.clearFaults();
        _server.setDelay(0);
        // Some tests compare the exact number of requests, which needs a log that starts empty.
        _server.clearRequestLog();
        // The trailing slash matters: tests append relative paths directly, as in localDir + "F".
        _run.localDir = Test::TestEnvironment::makeTempDir() + QLatin1Char('/');
        // The journal gets a temporary folder of its own. It is therefore not discovered as a
        // local file, and it survives when a test deletes the whole local folder.
        _journal = std::make_unique<SyncJournalDb>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/.sync.db"));
        _excludes = std::make_unique<ExcludedFiles>(_run.localDir);
        _run.account = _account;
        _run.journal = _journal.get();
        _run.excludes = _excludes.get();
        _run.phase.reset();
    }

    // Drops the phase while the journal and exclude list of this test still exist; the next init()
    // replaces both before it reaches its own reset.
    void cleanup() { _run.phase.reset(); }

    // Each row puts one new server folder, Big, before the phase and states whether it is held
    // back, which signal asks the user, and whether its size had to be fetched.
    void newServerFolder_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("virtualFiles");
        QTest::addColumn<bool>("external");
        QTest::addColumn<QStringList>("allowList");
        QTest::addColumn<bool>("heldBack");
        QTest::addColumn<QString>("signal"); // "", "big" or "external"
        QTest::addColumn<QStringList>("allowListAfter");
        QTest::addColumn<bool>("sizeAsked");

        // The order counts, since the lists are compared whole: an accepted Big/ has to land
        // between A/ and Z/, not at the end.
        const QStringList others { QStringLiteral("A/"), QStringLiteral("Z/") };
        const QStringList withBig { QStringLiteral("A/"), QStringLiteral("Big/"), QStringLiteral("Z/") };
        // Big holds 100 bytes.
        QTest::newRow("no limit") << qint64(-1) << false << false << others << false << QString() << withBig << false;
        // Zero does not mean that every folder is too big: the row expects the same as -1, with no
        // size request.
        QTest::newRow("zero limit") << qint64(0) << false << false << others << false << QString() << withBig << false;
        // 100 bytes against a limit of 101: the size is fetched, found small enough, and Big/
        // joins the allow list.
        QTest::newRow("below limit") << qint64(101) << false << false << others << false << QString() << withBig
                                     << true;
        // The limit itself already counts as too big: 100 bytes against 100 is held back, and the
        // allow list stays as it was.
        QTest::newRow("exactly the limit")
            << qint64(100) << false << false << others << true << "big" << others << true;
        // An entry "/" covers everything below the root, so Big passes a limit of 1 without a size
        // request and gets no entry of its own.
        QTest::newRow("parent allowed") << qint64(1) << false << false << QStringList { QStringLiteral("/") } << false
                                        << QString() << QStringList { QStringLiteral("/") } << false;
        // External storage is held back for what it is, not for its size, so it needs neither a
        // limit nor a request.
        QTest::newRow("external storage")
            << qint64(-1) << false << true << others << true << "external" << others << false;
        // A limit of 1 would hold back 100 bytes, but with virtual files the size is not even
        // asked for.
        QTest::newRow("virtual files") << qint64(1) << true << false << others << false << QString() << withBig
                                       << false;
        QTest::newRow("external storage, virtual files")
            << qint64(-1) << true << true << others << false << QString() << withBig << false;
        // With Big/ already on the list the user is not asked again, and the list gains no second
        // entry.
        QTest::newRow("external storage confirmed")
            << qint64(-1) << false << true << withBig << false << QString() << withBig << false;
    }
    void newServerFolder()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, virtualFiles);
        QFETCH(bool, external);
        QFETCH(QStringList, allowList);
        QFETCH(bool, heldBack);
        QFETCH(QString, signal);
        QFETCH(QStringList, allowListAfter);
        QFETCH(bool, sizeAsked);

        QVERIFY(_server.putFile(user, QStringLiteral("Big/data"), QByteArray(100, 'x')));
        auto &phase = _run.prepare();
        phase._syncOptions._newBigFolderSizeLimit = limit;
        // On in every row, so the external column alone decides whether the confirmation applies.
        phase._syncOptions._confirmExternalStorage = true;
        if (virtualFiles)
            phase._syncOptions._vfs = QSharedPointer<SuffixVfs>::create();
        phase.setSelectiveSyncWhiteList(allowList);
        QSignalSpy big(&phase, &DiscoveryPhase::newBigFolder);

        // Permissions stay empty unless the row is external; IsMounted is what marks the folder as
        // external storage.
        RemotePermissions perms;
        if (external)
            perms.setPermission(RemotePermissions::IsMounted);
        // The answer may come during the call or only after a server reply. The empty optional
        // tells "no answer yet" from an answer of false.
        std::optional<bool> result;
        phase.checkSelectiveSyncNewFolder(QStringLiteral("Big"), perms, [&](bool b) { result = b; });
        // Runs the event loop, which a network reply needs. The callback writes to a local
        // variable, so the wait must end before the function does.
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 10000));

        QCOMPARE(*result, heldBack);
        QCOMPARE(big.size(), signal.isEmpty() ? 0 : 1);
        // Both cases use the same signal; its second argument tells external storage (true) from a
        // folder that is too big (false).
        if (!signal.isEmpty())
            QCOMPARE(big.first().at(1).toBool(), signal == QLatin1String("external"));
        QCOMPARE(phase._selectiveSyncWhiteList, allowListAfter);
        const auto log = _server.requestLog();
        // Storing the test file leaves no trace in the log, so the count covers only what the
        // phase sent.
        QCOMPARE(log.size(), sizeAsked ? 1 : 0);
        if (sizeAsked) {
            // Depth 0 asks about the folder itself. The size check must not list its content.
            QCOMPARE(log.first().header("Depth"), QByteArray("0"));
            QVERIFY(log.first().body.contains("size"));
        }
    }

    // When the size cannot be found out, the folder is synced rather than held back. Had the
    // request worked, 100 bytes against a limit of 1 would have given true.
    void failedSizeCheckSyncsTheFolder()
    {
        QVERIFY(_server.putFile(user, QStringLiteral("Big/data"), QByteArray(100, 'x')));
        _server.injectFault("PROPFIND", QStringLiteral("/Big$"), 500);
        auto &phase = _run.prepare();
        phase._syncOptions._newBigFolderSizeLimit = 1;
        std::optional<bool> result;
        phase.checkSelectiveSyncNewFolder(QStringLiteral("Big"), {}, [&](bool b) { result = b; });
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
        QCOMPARE(*result, false);
    }

    void existingFolderNowBig()
    {
        QVERIFY(_server.putFile(user, QStringLiteral("Big/data"), QByteArray(100, 'x')));
        // This is a stored setting, not part of the phase, so a new phase does not reset it; the
        // last line of the test turns it off for the tests after it.
        ConfigFile().setNotifyExistingFoldersOverLimit(true);
        auto &phase = _run.prepare();
        // Big holds 100 bytes, twice this limit, so the check has to report it.
        phase._syncOptions._newBigFolderSizeLimit = 50;
        QSignalSpy nowBig(&phase, &DiscoveryPhase::existingFolderNowBig);
        phase.checkSelectiveSyncExistingFolder(QStringLiteral("Big"));
        QVERIFY(nowBig.wait(10000));
        QCOMPARE(nowBig.first().first().toString(), QStringLiteral("Big"));

        // A folder the user allowed is not asked about again.
        _server.clearRequestLog();
        phase.setSelectiveSyncWhiteList({ QStringLiteral("Big/") });
        phase.checkSelectiveSyncExistingFolder(QStringLiteral("Big"));
        // A missing request gives no signal to wait for, so the event loop runs briefly to let a
        // wrongly sent one reach the log.
        QTest::qWait(50);
        QVERIFY(_server.requestLog().isEmpty());
        ConfigFile().setNotifyExistingFoldersOverLimit(false);
    }

    // Rows list the states in which an item noted as deleted can be found when its deletion is
    // called off, for example because the file turned up elsewhere as moved. The enums travel as
    // int and are cast back in the test.
    void cancelDeletedItem_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("restoration");
        QTest::addColumn<int>("instructionAfter");
        QTest::addColumn<bool>("fatal");
        QTest::newRow("remove") << int(LOWSYNC_INSTRUCTION_REMOVE) << int(ItemTypeFile) << false
                                << int(LOWSYNC_INSTRUCTION_NONE) << false;
        // The one row that keeps its instruction: a virtual file that is ignored stays ignored,
        // while the plain file in the next row is reset to NONE.
        QTest::newRow("dehydrating virtual file") << int(LOWSYNC_INSTRUCTION_IGNORE) << int(ItemTypeVirtualFile)
                                                  << false << int(LOWSYNC_INSTRUCTION_IGNORE) << false;
        QTest::newRow("ignore") << int(LOWSYNC_INSTRUCTION_IGNORE) << int(ItemTypeFile) << false
                                << int(LOWSYNC_INSTRUCTION_NONE) << false;
        QTest::newRow("new virtual file") << int(LOWSYNC_INSTRUCTION_NEW) << int(ItemTypeVirtualFile) << false
                                          << int(LOWSYNC_INSTRUCTION_NONE) << false;
        // The restoration flag is what makes NEW acceptable for a plain file here.
        QTest::newRow("restoration") << int(LOWSYNC_INSTRUCTION_NEW) << int(ItemTypeFile) << true
                                     << int(LOWSYNC_INSTRUCTION_NONE) << false;
        // SYNC does not fit a deleted item, so errors are raised. The item is still reset and its
        // ETag still returned.
        QTest::newRow("inconsistent") << int(LOWSYNC_INSTRUCTION_SYNC) << int(ItemTypeFile) << false
                                      << int(LOWSYNC_INSTRUCTION_NONE) << true;
    }
    void cancelDeletedItem()
    {
        QFETCH(int, instruction);
        QFETCH(int, type);
        QFETCH(bool, restoration);
        QFETCH(int, instructionAfter);
        QFETCH(bool, fatal);

        auto &phase = _run.prepare();
        QSignalSpy fatalSpy(&phase, &DiscoveryPhase::fatalError);
        QSignalSpy guiSpy(&phase, &DiscoveryPhase::addErrorToGui);
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("d/f");
        item->_instruction = instruction;
        item->_type = ItemType(type);
        item->_isRestoration = restoration;
        item->_etag = "etag1";
        // Puts the item straight into the map under its path, the key that
        // findAndCancelDeletedJob() looks up.
        phase._deletedItem.insert(item->_file, item);

        // An unknown path yields false and an empty ETag. It must also leave the map alone, or the
        // next lookup would fail.
        QCOMPARE(phase.findAndCancelDeletedJob(QStringLiteral("other")), std::make_pair(false, QByteArray()));
        QCOMPARE(phase.findAndCancelDeletedJob(QStringLiteral("d/f")), std::make_pair(true, QByteArray("etag1")));
        // The map entry is gone by now, but the shared pointer still shows what was done to the
        // item.
        QCOMPARE(item->_instruction, instructionAfter);
        QVERIFY(phase._deletedItem.isEmpty());
        QCOMPARE(fatalSpy.size(), fatal ? 1 : 0);
        QCOMPARE(guiSpy.size(), fatal ? 1 : 0);
        if (fatal) {
            // The fatal error names the path, while the text for the user interface speaks only of
            // "a file".
            QCOMPARE(fatalSpy.first().first().toString(), QStringLiteral("Error while canceling deletion of d/f"));
            QCOMPARE(guiSpy.first().at(1).toString(), QStringLiteral("Error while canceling deletion of a file"));
        }
    }

    // A deleted folder waits as a queued job instead of an entry in _deletedItem. Cancelling must
    // find it there too, return the ETag of its item and destroy the job.
    void cancelQueuedDirectory()
    {
        auto &phase = _run.prepare();
        auto dirItem = SyncFileItemPtr::create();
        dirItem->_file = QStringLiteral("gone");
        dirItem->_etag = "dirEtag";
        dirItem->_isRestoration = true;
        dirItem->_direction = SyncFileItem::Down;
        dirItem->_instruction = LOWSYNC_INSTRUCTION_NEW;
        // QPointer becomes null when the job is destroyed, which is how the last check can see the
        // deletion.
        QPointer<ProcessDirectoryJob> job = new ProcessDirectoryJob(&phase, PinState::AlwaysLocal,
            { QStringLiteral("gone"), QStringLiteral("gone"), QStringLiteral("gone"), QStringLiteral("gone") }, dirItem,
            {}, ProcessDirectoryJob::ParentDontExist, 0, &phase);
        // Besides queueing the job, this notes the folder for restoring, because its item is a
        // restoration that is new and comes down from the server.
        phase.enqueueDirectoryToDelete(QStringLiteral("gone"), job);
        QCOMPARE(phase._directoryNamesToRestoreOnPropagation, QStringList { QStringLiteral("gone") });

        QCOMPARE(phase.findAndCancelDeletedJob(QStringLiteral("gone")), std::make_pair(true, QByteArray("dirEtag")));
        QVERIFY(phase._queuedDeletedDirectories.isEmpty());
        // No event loop has run since the cancel, so the job must have been deleted at once and
        // not scheduled for later.
        QVERIFY(!job);
    }

    void permanentDeletionRequests()
    {
        auto &phase = _run.prepare();
        // Enters the item both as deleted and as requested for permanent deletion, so that only
        // its direction decides the outcome.
        const auto add = [&](const QString &path, int instruction, SyncFileItem::Direction direction) {
            auto item = SyncFileItemPtr::create();
            item->_file = path;
            item->_instruction = instruction;
            item->_direction = direction;
            phase._deletedItem.insert(path, item);
            phase._permanentDeletionRequests.insert(path);
            return item;
        };
        const auto up = add(QStringLiteral("up"), LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Up);
        const auto down = add(QStringLiteral("down"), LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Down);
        // A request without a deleted item must simply be passed over.
        phase._permanentDeletionRequests.insert(QStringLiteral("unknown"));
        phase.markPermanentDeletionRequests();
        // The wish concerns the server's copy, so only a removal that goes up carries it; one that
        // comes down deletes the local file.
        QVERIFY(up->_wantsPermanentDeletion);
        QVERIFY(!down->_wantsPermanentDeletion);
    }

    void discoveredItemFlags()
    {
        auto &phase = _run.prepare();
        const auto announce = [&](int instruction, SyncFileItem::Direction direction) {
            auto item = SyncFileItemPtr::create();
            item->_instruction = instruction;
            item->_direction = direction;
            phase.slotItemDiscovered(item);
        };
        // The pairs that must not set a flag come first, since a flag that was already set would
        // hide a wrong match.
        announce(LOWSYNC_INSTRUCTION_ERROR, SyncFileItem::Down);
        announce(LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Up);
        QVERIFY(!phase._hasUploadErrorItems && !phase._hasDownloadRemovedItems);
        announce(LOWSYNC_INSTRUCTION_ERROR, SyncFileItem::Up);
        announce(LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Down);
        QVERIFY(phase._hasUploadErrorItems && phase._hasDownloadRemovedItems);
    }

    // Bounds the number of listings under way at the same time; zero must still let one through,
    // or the run would never advance.
    void listingsInFlightAreBounded_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::newRow("0 counts as 1") << 0;
        QTest::newRow("1") << 1;
        QTest::newRow("3") << 3;
    }
    void listingsInFlightAreBounded()
    {
        QFETCH(int, parallel);
        for (int i = 0; i < 8; ++i) {
            QVERIFY(_server.putFile(user, QStringLiteral("d%1/sub/f").arg(i), "x"));
        }
        // Slow replies keep requests open long enough to overlap. With instant ones the bound
        // could hold by luck.
        _server.setDelay(20);
        _server.resetMaxConcurrentRequests();
        _run.prepare(parallel);
        QVERIFY(_run.start());
        QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
        QVERIFY(_run.finished);
        // One listing for the root, eight for d0 to d7 and eight for their sub folders, 17 in all.
        QCOMPARE(_server.requestLog().size(), 1 + 8 + 8);
        // Only an upper bound is checked, so a slow machine that reaches less overlap does not
        // fail the test.
        QVERIFY(_server.maxConcurrentRequests() <= qMax(1, parallel));
        // Each finished listing must give its slot back; a count above zero would mean that one
        // was lost.
        QCOMPARE(_run.phase->_currentlyActiveJobs, 0);
        // The root listing hands over the server's (empty) data fingerprint.
        QCOMPARE(_run.phase->_dataFingerprint, QByteArray("[empty]"));
        // Every new file and folder is announced.
        QCOMPARE(_run.items.size(), 8 * 3);
        QVERIFY(_run.destructiveItems().isEmpty());
    }

    void postponedDeletionsRunLast()
    {
        // Folders deleted on the server are walked after the main tree, smallest path first.
        for (const char *dir : { "b", "a", "keep" }) {
            // Created and later removed with b before a, so the expected order a, b cannot come
            // from the order of the calls.
            QVERIFY(putBoth(QString::fromLatin1(dir) + QStringLiteral("/f"), "x"));
        }
        QVERIFY(Test::recordSyncedTree(_server, user, _run.localDir, *_journal));
        QVERIFY(_server.remove(user, QStringLiteral("b")));
        QVERIFY(_server.remove(user, QStringLiteral("a")));

        QStringList order;
        auto &phase = _run.prepare();
        // Connected before the start so that no item is missed. Only folders are noted, which
        // keeps the files inside them out of the expected order.
        connect(&phase, &DiscoveryPhase::itemDiscovered, &phase, [&](const SyncFileItemPtr &item) {
            if (item->isDirectory())
                order.append(item->_file);
        });
        connect(&phase, &DiscoveryPhase::finished, &phase, [&] { order.append(QStringLiteral("finished")); });
        QVERIFY(_run.start());
        QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
        // "keep" comes first although it sorts last, because it belongs to the main tree.
        // "finished" at the end shows that the phase waits for the postponed walks.
        QCOMPARE(order,
            QStringList(
                { QStringLiteral("keep"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("finished") }));
        QCOMPARE(_run.item(QStringLiteral("a"))->_instruction, int(LOWSYNC_INSTRUCTION_REMOVE));
        QCOMPARE(_run.item(QStringLiteral("b/f"))->_instruction, int(LOWSYNC_INSTRUCTION_REMOVE));
        QCOMPARE(_run.item(QStringLiteral("b/f"))->_direction, SyncFileItem::Down);
    }

    void folderReplacedByFileKeptForChangesBelow_data()
    {
        QTest::addColumn<bool>("localFile"); // the local side replaced the folder (else the server did)

        QTest::newRow("local file, server adds below") << true;
        QTest::newRow("server file, local adds below") << false;
    }

    // The change lies below a subfolder the file's side removed with the folder: that subfolder's
    // walk runs after the main tree, yet the folder must stay a folder and the file become the conflict.
    void folderReplacedByFileKeptForChangesBelow()
    {
        QFETCH(bool, localFile);
        QVERIFY(putBoth(QStringLiteral("F/sub/old"), "synced"));
        QVERIFY(Test::recordSyncedTree(_server, user, _run.localDir, *_journal));
        if (localFile) {
            // The local side turns F into a file and so loses F/sub, while the server adds a file
            // in that very subfolder.
            QVERIFY(QDir(_run.localDir + QStringLiteral("F")).removeRecursively());
            QVERIFY(Test::writeFile(_run.localDir + QStringLiteral("F"), "now a file"));
            QVERIFY(_server.putFile(user, QStringLiteral("F/sub/new"), "server's", mtime));
        } else {
            // The mirror case: the server turns F into a file while a local file is added in
            // F/sub.
            QVERIFY(_server.remove(user, QStringLiteral("F")));
            QVERIFY(_server.putFile(user, QStringLiteral("F"), "now a file", mtime));
            QVERIFY(Test::writeFile(_run.localDir + QStringLiteral("F/sub/new"), "mine"));
        }

        QVERIFY(_run.start());
        QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
        const auto folder = _run.item(QStringLiteral("F"));
        QVERIFY(folder);
        QCOMPARE(folder->_instruction, int(LOWSYNC_INSTRUCTION_CONFLICT));
        QCOMPARE(folder->_direction, SyncFileItem::Down);
        // The item describes what comes down from the server: its folder when the local side holds
        // the file, its file when the local side still has the folder.
        QCOMPARE(folder->isDirectory(), localFile);
        // The content below F comes from the side that still has the folder and goes to the side
        // that holds the file.
        const auto direction = localFile ? SyncFileItem::Down : SyncFileItem::Up;
        // F/sub was synced before, yet it must be NEW again, because the side with the file has
        // lost it and needs it for the new file.
        for (const QString &path : { QStringLiteral("F/sub"), QStringLiteral("F/sub/new") }) {
            const auto item = _run.item(path);
            QVERIFY2(item, qPrintable(path));
            QCOMPARE(item->_instruction, int(LOWSYNC_INSTRUCTION_NEW));
            QCOMPARE(item->_direction, direction);
        }
    }

    // Both name orders are run, because the phase meets either the vanished source or the new
    // target first, and the outcome must not depend on that.
    void localMoveOfAFolderTheServerReplacedByAFile_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");

        QTest::newRow("source listed first") << "a"
                                             << "z";
        QTest::newRow("target listed first") << "z"
                                             << "a";
    }

    // A MOVE of the source would carry the server's new file away under the folder's new name.
    void localMoveOfAFolderTheServerReplacedByAFile()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QVERIFY(putBoth(from + QStringLiteral("/f"), "synced"));
        QVERIFY(Test::recordSyncedTree(_server, user, _run.localDir, *_journal));
        // The folder has to go first, so that its name is free for the file.
        QVERIFY(_server.remove(user, from));
        QVERIFY(_server.putFile(user, from, "now a file", mtime));
        QVERIFY(QDir(_run.localDir).rename(from, to));

        QVERIFY(_run.start());
        QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
        const auto moved = _run.item(to);
        QVERIFY(moved);
        // The moved folder is uploaded as new instead of renamed, which leaves the old name on the
        // server to the file that now holds it.
        QCOMPARE(moved->_instruction, int(LOWSYNC_INSTRUCTION_NEW));
        QCOMPARE(moved->_direction, SyncFileItem::Up);
        const auto replaced = _run.item(from);
        QVERIFY(replaced);
        // At the old name the server's file replaces the folder known from the last sync, so the
        // change of type comes down.
        QCOMPARE(replaced->_instruction, int(LOWSYNC_INSTRUCTION_TYPE_CHANGE));
        QCOMPARE(replaced->_direction, SyncFileItem::Down);
    }

    void moveIntoARemovedFolder_data()
    {
        QTest::addColumn<bool>("serverMoves"); // else the local side moves and the server removed

        QTest::newRow("server moves into a locally removed folder") << true;
        QTest::newRow("local move into a folder the server removed") << false;
    }

    // Removed folders are walked in path order: "c" is walked as removed before the walk of the
    // removed "h" finds that it moved there. The moved file must travel, not be removed at its old place.
    void moveIntoARemovedFolder()
    {
        QFETCH(bool, serverMoves);
        QVERIFY(putBoth(QStringLiteral("c/sub/f"), "moved content"));
        // Gives both sides the folder h/a, which the move needs as its target on the side that
        // makes it.
        QVERIFY(putBoth(QStringLiteral("h/a/keep"), "k"));
        QVERIFY(Test::recordSyncedTree(_server, user, _run.localDir, *_journal));
        if (serverMoves) {
            QVERIFY(QDir(_run.localDir + QStringLiteral("h")).removeRecursively());
            QVERIFY(_server.move(user, QStringLiteral("c"), QStringLiteral("h/a/c")));
        } else {
            QVERIFY(_server.remove(user, QStringLiteral("h")));
            QVERIFY(QDir(_run.localDir).rename(QStringLiteral("c"), QStringLiteral("h/a/c")));
        }

        QVERIFY(_run.start());
        QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
        for (const auto &item : std::as_const(_run.items)) {
            // Looks only at the old place of the content; entries below h/ do not start with "c/".
            const bool belowMoved = item->_file.startsWith(QLatin1String("c/"));
            QVERIFY2(!belowMoved || item->_instruction != LOWSYNC_INSTRUCTION_REMOVE, qPrintable(item->_file));
        }
        // It moves itself, or unchanged, along with the move of a folder above it.
        const QString movedFile = QStringLiteral("h/a/c/sub/f");
        bool fileMoves = false;
        // A rename of a folder to h/a/c also moves h/a/c/sub/f, because that path starts with
        // "h/a/c/". The added slash keeps a target such as h/a/c/su from counting as a parent.
        for (const auto &item : std::as_const(_run.items))
            fileMoves |= item->_instruction == LOWSYNC_INSTRUCTION_RENAME
                && (item->_renameTarget == movedFile
                    || (item->isDirectory() && movedFile.startsWith(item->_renameTarget + QLatin1Char('/'))));
        QVERIFY(fileMoves);
        // The folders that receive the move come back on the side that removed them.
        const auto h = _run.item(QStringLiteral("h"));
        QVERIFY(h);
        // h is created again where it was removed: locally, so Down, when the server made the
        // move, and on the server, so Up, when the local side did.
        QCOMPARE(h->_instruction, int(LOWSYNC_INSTRUCTION_NEW));
        QCOMPARE(h->_direction, serverMoves ? SyncFileItem::Down : SyncFileItem::Up);
    }

    void failedServerListings_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("fatal"); // empty: the run goes on
        const QByteArray xmlType = "application/xml; charset=utf-8";
        // A child that cannot be listed is left out and the run goes on, for a refusal as well as
        // for an unavailable server.
        QTest::newRow("403 on a child") << QStringLiteral("/A$") << 403 << QByteArray() << QString();
        QTest::newRow("404 on a child") << QStringLiteral("/A$") << 404 << QByteArray() << QString();
        QTest::newRow("503 on a child") << QStringLiteral("/A$") << 503 << QByteArray() << QString();
        // Without the root there is nothing to compare, so the run stops. The pattern accepts the
        // path with or without a final slash, and the empty quotes in the message are the root's
        // relative name.
        QTest::newRow("500 on the root") << QStringLiteral("/alice/?$") << 500 << QByteArray()
                                         << QStringLiteral("\"\" : ");
        // Status 207 announces a good listing but the XML breaks off, which is fatal even on a
        // child folder.
        QTest::newRow("malformed xml on a child")
            << QStringLiteral("/A$") << 207 << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response")
            << QStringLiteral("PROPFIND reply is not XML formatted");
    }
    void failedServerListings()
    {
        QFETCH(QString, pattern);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, fatal);

        // A synced tree whose folder A changed on the server, so that A is listed again.
        QVERIFY(putBoth(QStringLiteral("A/one"), "1"));
        QVERIFY(putBoth(QStringLiteral("A/two"), "2"));
        QVERIFY(putBoth(QStringLiteral("top"), "t"));
        QVERIFY(Test::recordSyncedTree(_server, user, _run.localDir, *_journal));
        // A good listing would show A/two as removed and delete the local copy. The failed one
        // must not lead to that, nor to an item for A/two.
        QVERIFY(_server.remove(user, QStringLiteral("A/two")));

        // Every try fails: the job framework may retry a failed request.
        TestServer::Fault fault { "PROPFIND", pattern, status, body, {}, -1 };
        // Gives the broken body the content type of a real listing, so that the cut-off XML is
        // what the run trips over.
        if (status == 207)
            fault.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
        _server.injectFault(fault);
        _run.prepare();
        QVERIFY(_run.start());
        if (!fatal.isEmpty()) {
            QVERIFY2(_run.fatalError.contains(fatal), qPrintable(_run.fatalError));
            QVERIFY(_run.fatalError.startsWith(QStringLiteral("Server replied with an error while reading directory")));
        } else {
            QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
            const auto dir = _run.item(QStringLiteral("A"));
            QVERIFY(dir);
            QCOMPARE(dir->_instruction, int(LOWSYNC_INSTRUCTION_IGNORE));
            QVERIFY(!dir->_errorString.isEmpty());
            // A refusal only leaves the folder out; a failing server makes the run fail.
            QCOMPARE(dir->_status, status >= 500 ? SyncFileItem::SoftError : SyncFileItem::NoStatus);
            // With the folder ignored, its content is not judged at all, so the file missing on
            // the server yields no item.
            QVERIFY(!_run.item(QStringLiteral("A/two")));
        }
        // Nothing on either side is removed because a listing failed.
        QVERIFY2(_run.destructiveItems().isEmpty(), qPrintable(_run.destructiveItems().join(QLatin1Char(','))));
    }

    // A local root that has vanished must not be taken for an empty one: the journal still knows
    // f, which would then look deleted by the user and be removed on the server.
    void missingLocalFolderStopsTheRun()
    {
        QVERIFY(putBoth(QStringLiteral("f"), "x"));
        QVERIFY(Test::recordSyncedTree(_server, user, _run.localDir, *_journal));
        QVERIFY(QDir(_run.localDir).removeRecursively());
        _run.prepare();
        QVERIFY(_run.start());
        // The message names the folder without the trailing slash that init() added.
        QCOMPARE(_run.fatalError, QStringLiteral("Directory not found: ") + _run.localDir.chopped(1));
        QVERIFY(_run.destructiveItems().isEmpty());
    }

    void entryWithoutRequiredProperties()
    {
        QVERIFY(_server.mkdir(user, QStringLiteral("Bare")));
        // The hrefs in the canned reply must be the real paths of the folder and its child for the
        // entries to be matched.
        const QByteArray dir = "/remote.php/dav/files/alice/Bare";
        // The first entry is the folder itself, the second the file f. Neither carries anything
        // but its resource type.
        _server.injectFault(Test::cannedListing(QStringLiteral("/Bare$"),
            Test::multistatus(Test::davResponse(dir + "/", "<d:resourcetype><d:collection/></d:resourcetype>")
                + Test::davResponse(dir + "/f", "<d:resourcetype/>"))));
        _run.prepare();
        QVERIFY(_run.start());
        QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
        const auto f = _run.item(QStringLiteral("Bare/f"));
        QVERIFY(f);
        // Only the incomplete entry becomes an error; the run itself does not fail.
        QCOMPARE(f->_instruction, int(LOWSYNC_INSTRUCTION_ERROR));
        QCOMPARE(f->_errorString, QStringLiteral("Server reported no size, permission, ETag, file id"));
    }

    void unusableServerNameKeepsLocalFiles()
    {
        // A hostile entry "x%2Fkeep" ends in the name of a synced file; it must not stand in
        // for that file (which would replace its content) and is reported instead.
        QVERIFY(putBoth(QStringLiteral("D/keep"), "k"));
        QVERIFY(Test::recordSyncedTree(_server, user, _run.localDir, *_journal));
        // Changes D on the server, so that the folder is listed again and the canned reply is
        // used.
        QVERIFY(_server.putFile(user, QStringLiteral("D/new"), "n"));
        const QByteArray dir = "/remote.php/dav/files/alice/D";
        // Builds an entry from what the server really stores, so that only the href and the ETag
        // passed in can make it differ from the true listing.
        const auto entry = [&](const QByteArray &href, const TestServer::FileInfo &fi, const QByteArray &etag) {
            const QByteArray type = fi.isDirectory
                ? QByteArray("<d:resourcetype><d:collection/></d:resourcetype>")
                : "<d:resourcetype/><d:getcontentlength>" + QByteArray::number(fi.size) + "</d:getcontentlength>";
            return Test::davResponse(href,
                type + "<d:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</d:getlastmodified><d:getetag>\"" + etag
                    + "\"</d:getetag><pl:id>" + fi.ocId.toUtf8() + "</pl:id><pl:permissions>" + fi.permissions.toUtf8()
                    + "</pl:permissions>");
        };
        const auto dirInfo = *_server.fileInfo(user, QStringLiteral("D"));
        const auto keep = *_server.fileInfo(user, QStringLiteral("D/keep"));
        const auto added = *_server.fileInfo(user, QStringLiteral("D/new"));
        // The last entry borrows the id and size of D/keep but has the ETag "other". "%2F" decodes
        // to a slash, giving "x/keep"; cut down to its last part it would pass for a changed
        // D/keep.
        _server.injectFault(Test::cannedListing(QStringLiteral("/D$"),
            Test::multistatus(entry(dir + "/", dirInfo, dirInfo.etag) + entry(dir + "/keep", keep, keep.etag)
                + entry(dir + "/new", added, added.etag) + entry(dir + "/x%2Fkeep", keep, "other"))));

        _run.prepare();
        QVERIFY(_run.start());
        QVERIFY2(_run.fatalError.isEmpty(), qPrintable(_run.fatalError));
        QVERIFY2(_run.destructiveItems().isEmpty(), qPrintable(_run.destructiveItems().join(QLatin1Char(','))));
        // The valid new entry beside the bad one is still taken, so the listing as a whole was not
        // thrown away.
        QCOMPARE(_run.item(QStringLiteral("D/new"))->_instruction, int(LOWSYNC_INSTRUCTION_NEW));
        // The report uses the decoded name, so the entry appears as D/x/keep and not as D/keep.
        const auto bad = _run.item(QStringLiteral("D/x/keep"));
        QVERIFY(bad);
        QCOMPARE(bad->_instruction, int(LOWSYNC_INSTRUCTION_IGNORE));
        QVERIFY(!bad->_errorString.isEmpty());
        // An unchanged file may be announced without an instruction or not at all; both mean that
        // it is left alone.
        const auto kept = _run.item(QStringLiteral("D/keep"));
        QVERIFY(!kept || kept->_instruction == LOWSYNC_INSTRUCTION_NONE);
    }
};

// The include below it is needed because a Q_OBJECT class defined in a .cpp file gets its
// meta-object code, through which the test slots are found, from the generated .moc file.
TLN_TEST_MAIN(TestDiscoveryPhase)
#include "tst_discoveryphase.moc"
