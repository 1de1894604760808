// The placeholder functions behind the cloud-files plug-in, its pin states and availability, its
// listing hook and its hydration job, on a sync root of the emulation.

#include "cfapiwrapper.h"
#include "hydrationjob.h"
#include "vfs_cfapi.h"

#include "account.h"
#include "lowsync/vio/lowsync_vio_local_win.h"
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>

#include <map>

using namespace TLN;
namespace Cf = TLN::Platform::CloudFiles;
namespace FileAttribute = TLN::Platform::FileAttribute;

Q_DECLARE_METATYPE(TLN::PinState)
Q_DECLARE_METATYPE(TLN::VfsItemAvailability)

namespace {

// Not 0, because createPlaceholderInfo refuses that as invalid; the update step adds 9 to it to
// see a changed time.
constexpr qint64 Time = 1700000000;

// A tree described as "path:kind" entries: "d" a directory placeholder, "f" a dehydrated file
// placeholder, "h" a hydrated file placeholder; each followed by its pin state.
struct Node
{
    // Relative to the sync root. In the trees below a folder stands before its content, since
    // makeTree works from front to back.
    QString path;
    char kind;
    PinState pin;
};

} // namespace

// QFETCH carries the value in a QVariant, which needs the type declared; the macro must stand at
// global scope, hence after the anonymous namespace.
Q_DECLARE_METATYPE(QList<Node>)

class TestCfApiWrapper : public QObject
{
    Q_OBJECT

    QString _root; // ends with "/"
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<VfsCfApi> _vfs;

    QString path(const QString &relative) const { return _root + relative; }

    // Builds the nodes in list order. For { "d/b", 'h', AlwaysLocal } it makes a placeholder of 5
    // bytes, writes the 5 bytes "12345" over it, converts the result with the same size and sets
    // the pin state last. Folders are made as plain directories first and then converted.
    void makeTree(const QList<Node> &nodes)
    {
        for (const Node &node : nodes) {
            const QString full = path(node.path);
            if (node.kind == 'd') {
                QVERIFY(QDir().mkpath(full));
                QVERIFY(CfApiWrapper::convertToPlaceholder(full, Time, 0, "d", {}));
            } else {
                QVERIFY(CfApiWrapper::createPlaceholderInfo(full, Time, 5, "f"));
                if (node.kind == 'h') {
                    QVERIFY(Test::writeFile(full, "12345"));
                    QVERIFY(CfApiWrapper::convertToPlaceholder(full, Time, 5, "f", {}));
                }
            }
            // SelfOnly gives each node just the state of its own entry. It is set even though
            // creation has chosen one: a file made in an online-only folder starts as online-only.
            QVERIFY(CfApiWrapper::setPinState(full, node.pin, CfApiWrapper::SelfOnly));
        }
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so a row starts with an
    // empty root, a new journal and a new plug-in. The journal must exist before start(), which
    // gets it as a raw pointer.
    void init()
    {
        // path() only joins strings, so the slash has to be added here; the listing test cuts it
        // off again.
        _root = Test::TestEnvironment::makeTempDir(QStringLiteral("root")) + QLatin1Char('/');
        _journal = std::make_unique<SyncJournalDb>(Test::TestEnvironment::makeTempDir(QStringLiteral("db")) + "/j.db");
        _vfs = std::make_unique<VfsCfApi>();
        VfsSetupParams params;
        params.localPath = _root;
        params.folderAlias = QStringLiteral("1");
        params.remotePath = QStringLiteral("/");
        params.account = Account::create();
        params.journal = _journal.get();
        params.providerName = QStringLiteral("Tolvane");
        _vfs->start(params);
    }

    // Goes backwards through init(): stop, unregister, then free the objects, the journal last
    // because the plug-in was started with a pointer to it.
    void cleanup()
    {
        _vfs->stop();
        _vfs->unregisterFolder();
        _vfs.reset();
        _journal.reset();
    }

    // A row holds the state set, the number expected in the placeholder and the state read back.
    // The middle column exposes two wrong mappings that cancel each other out, such as Pinned and
    // Unpinned swapped both on writing and on reading.
    void testPinStateTravelsBothWays_data()
    {
        QTest::addColumn<PinState>("set");
        QTest::addColumn<int>("stored");
        QTest::addColumn<PinState>("read");
        QTest::newRow("inherited") << PinState::Inherited << int(Cf::PinState::Inherit) << PinState::Inherited;
        QTest::newRow("always local") << PinState::AlwaysLocal << int(Cf::PinState::Pinned) << PinState::AlwaysLocal;
        QTest::newRow("online only") << PinState::OnlineOnly << int(Cf::PinState::Unpinned) << PinState::OnlineOnly;
        QTest::newRow("unspecified") << PinState::Unspecified << int(Cf::PinState::Unspecified) << PinState::Unspecified;
        QTest::newRow("excluded") << PinState::Excluded << int(Cf::PinState::Excluded) << PinState::Excluded;
    }

    void testPinStateTravelsBothWays()
    {
        QFETCH(PinState, set);
        QFETCH(int, stored);
        QFETCH(PinState, read);
        QVERIFY(CfApiWrapper::createPlaceholderInfo(path("f"), Time, 1, "1"));
        QVERIFY(_vfs->setPinState("f", set));
        const auto info = CfApiWrapper::placeholderInfoForPath(path("f"));
        QVERIFY(info);
        QCOMPARE(int(info->pinState), stored);
        QCOMPARE(_vfs->pinState("f").get(), read);
    }

    void testRecurseModesThroughTheInterface()
    {
        makeTree({ { "d", 'd', PinState::Unspecified }, { "d/a", 'f', PinState::Unspecified } });
        // The interface pins the folder and everything below it.
        QVERIFY(_vfs->setPinState("d", PinState::AlwaysLocal));
        QCOMPARE(_vfs->pinState("d/a").get(), PinState::AlwaysLocal);
        QVERIFY(CfApiWrapper::setPinState(path("d"), PinState::OnlineOnly, CfApiWrapper::DescendantsOnly));
        // The folder keeps AlwaysLocal from the first call; had DescendantsOnly touched it too, it
        // would read OnlineOnly.
        QCOMPARE(_vfs->pinState("d").get(), PinState::AlwaysLocal);
        QCOMPARE(_vfs->pinState("d/a").get(), PinState::OnlineOnly);
        // An absent item gives an empty result, not a default such as Inherited, and setting its
        // state reports failure.
        QVERIFY(!_vfs->pinState("missing"));
        QVERIFY(!_vfs->setPinState("missing", PinState::OnlineOnly));
    }

    // Not recursive, the folder's own pin state decides alone, and Unspecified gives Mixed.
    // Recursive, files with and files without content together give Mixed; where they agree, the
    // pin states choose between the stronger answer (AlwaysLocal, OnlineOnly) and the weaker one
    // (AllHydrated, AllDehydrated).
    void testAvailability_data()
    {
        QTest::addColumn<QList<Node>>("tree");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<VfsItemAvailability>("expected");
        using P = PinState;
        using A = VfsItemAvailability;
        QTest::newRow("flat always local") << QList<Node> { { "d", 'd', P::AlwaysLocal } } << false << A::AlwaysLocal;
        QTest::newRow("flat online only") << QList<Node> { { "d", 'd', P::OnlineOnly } } << false << A::OnlineOnly;
        QTest::newRow("flat other") << QList<Node> { { "d", 'd', P::Unspecified } } << false << A::Mixed;
        QTest::newRow("mixed") << QList<Node> { { "d", 'd', P::Unspecified }, { "d/a", 'f', P::Unspecified },
            { "d/b", 'h', P::Unspecified } } << true << A::Mixed;
        QTest::newRow("dehydrated, pinned online") << QList<Node> { { "d", 'd', P::OnlineOnly },
            { "d/a", 'f', P::OnlineOnly } } << true << A::OnlineOnly;
        QTest::newRow("dehydrated") << QList<Node> { { "d", 'd', P::Unspecified }, { "d/a", 'f', P::Unspecified } }
                                    << true << A::AllDehydrated;
        QTest::newRow("hydrated, all pinned local") << QList<Node> { { "d", 'd', P::AlwaysLocal },
            { "d/a", 'h', P::AlwaysLocal }, { "d/b", 'h', P::AlwaysLocal } } << true << A::AlwaysLocal;
        // Both files hold their content, yet the Unspecified state of "d/b" is enough to lower
        // AlwaysLocal to AllHydrated.
        QTest::newRow("hydrated, one child other") << QList<Node> { { "d", 'd', P::AlwaysLocal },
            { "d/a", 'h', P::AlwaysLocal }, { "d/b", 'h', P::Unspecified } } << true << A::AllHydrated;
        // With no file to look at, the folder's pin decides; without a pin, the empty folder
        // counts as AllDehydrated.
        QTest::newRow("empty pinned local") << QList<Node> { { "d", 'd', P::AlwaysLocal } } << true << A::AlwaysLocal;
        QTest::newRow("empty pinned online") << QList<Node> { { "d", 'd', P::OnlineOnly } } << true << A::OnlineOnly;
        QTest::newRow("empty unspecified") << QList<Node> { { "d", 'd', P::Unspecified } } << true << A::AllDehydrated;
    }

    void testAvailability()
    {
        QFETCH(QList<Node>, tree);
        QFETCH(bool, recursive);
        QFETCH(VfsItemAvailability, expected);
        makeTree(tree);
        const auto result = _vfs->availability("d",
            recursive ? Vfs::AvailabilityRecursivity::RecursiveAvailability
                      : Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        QVERIFY(result);
        QCOMPARE(*result, expected);
    }

    // The file exists and has its content, but without placeholder data the answer is the error
    // NoSuchItem and not an availability such as AllHydrated.
    void testAvailabilityOfANonPlaceholder()
    {
        QVERIFY(Test::writeFile(path("plain"), "x"));
        const auto result = _vfs->availability("plain", Vfs::AvailabilityRecursivity::RecursiveAvailability);
        QVERIFY(!result);
        QCOMPARE(result.error(), Vfs::AvailabilityError::NoSuchItem);
    }

    // The steps share files: "online/x" is created, lends its pin state to "new" and is updated
    // later; "new2" is converted with content and then dehydrated. Moving a step can change what a
    // later one finds.
    void testPlaceholderOperations()
    {
        // Creation refuses a time of 0 before touching anything.
        const auto noTime = CfApiWrapper::createPlaceholderInfo(path("t"), 0, 1, "1");
        QCOMPARE(noTime.error(), QStringLiteral("Could not update metadata due to invalid modification time for %1: 0").arg(path("t")));
        QVERIFY(!QFileInfo::exists(path("t")));

        // New items inherit, inside an online-only folder they are online-only.
        makeTree({ { "online", 'd', PinState::OnlineOnly }, { "other", 'd', PinState::AlwaysLocal } });
        QVERIFY(CfApiWrapper::createPlaceholderInfo(path("online/x"), Time, 1, "1"));
        QVERIFY(CfApiWrapper::createPlaceholderInfo(path("other/x"), Time, 1, "1"));
        QCOMPARE(_vfs->pinState("online/x").get(), PinState::OnlineOnly);
        // Unlike the online-only folder, the AlwaysLocal one does not hand its pin to the new item
        // as a state of its own.
        QCOMPARE(_vfs->pinState("other/x").get(), PinState::Inherited);

        // A conversion that replaces a placeholder takes over its pin state, else it inherits.
        QVERIFY(Test::writeFile(path("new"), "abc"));
        // The last argument names the placeholder being replaced. "new" gets OnlineOnly from
        // "online/x" although it lies in the root itself.
        QVERIFY(CfApiWrapper::convertToPlaceholder(path("new"), Time, 3, "2", path("online/x")));
        QCOMPARE(_vfs->pinState("new").get(), PinState::OnlineOnly);
        QVERIFY(Test::writeFile(path("new2"), "abc"));
        QVERIFY(CfApiWrapper::convertToPlaceholder(path("new2"), Time, 3, "2", {}));
        QCOMPARE(_vfs->pinState("new2").get(), PinState::Inherited);

        // An update needs a placeholder and keeps its pin state.
        QVERIFY(Test::writeFile(path("plain"), "abc"));
        // The file is there and has the 3 bytes stated; lacking placeholder data, it is refused
        // and not converted on the way.
        QCOMPARE(CfApiWrapper::updatePlaceholderInfo(path("plain"), Time, 3, "3").error(),
            QStringLiteral("Can't update non existing placeholder info"));
        QVERIFY(_vfs->isPlaceHolderInSync(path("plain")));
        QVERIFY(CfApiWrapper::updatePlaceholderInfo(path("online/x"), Time + 9, 7, "9"));
        QCOMPARE(_vfs->pinState("online/x").get(), PinState::OnlineOnly);
        // The new size shows in the ordinary file metadata, although no content was ever written.
        QCOMPARE(QFileInfo(path("online/x")).size(), 7);
        QCOMPARE(QFileInfo(path("online/x")).lastModified().toSecsSinceEpoch(), Time + 9);

        // Dehydration drops the content and pins online-only.
        QVERIFY(!_vfs->isDehydratedPlaceholder(path("new2")));
        // The item repeats the time, size and id that "new2" was converted with, so only content
        // and pin state are left to change.
        SyncFileItem item;
        item._file = "new2";
        item._modtime = Time;
        item._size = 3;
        item._fileId = "2";
        QVERIFY(_vfs->dehydratePlaceholder(item));
        QVERIFY(_vfs->isDehydratedPlaceholder(path("new2")));
        QCOMPARE(_vfs->pinState("new2").get(), PinState::OnlineOnly);
        QCOMPARE(_vfs->updateMetadata(path("gone"), Time, 1, "1").error(), QStringLiteral("Couldn't update metadata"));

        // What cannot be read is no dehydrated placeholder.
        QVERIFY(!CfApiWrapper::isSparseFile(path("gone")));
    }

    // "#dir/f" has the sign in front of a folder name and "#f" in front of the file name, so the
    // folders on the way count as well as the last part. In "a#b" it stands inside a name, and the
    // hint must be absent.
    void testLeadingHashGetsItsOwnErrorText_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("remark");
        QTest::newRow("folder") << "#dir/f" << true;
        QTest::newRow("file") << "#f" << true;
        QTest::newRow("inside a name") << "a#b" << false;
    }

    void testLeadingHashGetsItsOwnErrorText()
    {
        QFETCH(QString, relative);
        QFETCH(bool, remark);
        // Makes the parent folder only; the item stays missing, so the conversion fails in all
        // three rows.
        QDir().mkpath(QFileInfo(path(relative)).path());
        // Converting a missing item fails; the text tells why when a name starts with "#".
        const auto result = CfApiWrapper::convertToPlaceholder(path(relative), Time, 1, "1", {});
        QVERIFY(!result);
        QCOMPARE(result.error().contains("Paths beginning with '#' character are not supported in VFS mode."), remark);
        QVERIFY(result.error().startsWith("Couldn't convert to placeholder"));
    }

    // Content and pin state give the type together. "wanted" has no content but is pinned local,
    // so it is due for download; "unwanted" has content but is pinned online, so it is due for
    // dehydration. With Unspecified the content alone decides between VirtualFile and File.
    void testListingClassifiesPlaceholders()
    {
        makeTree({ { "d", 'd', PinState::Unspecified }, { "virtual", 'f', PinState::Unspecified },
            { "wanted", 'f', PinState::AlwaysLocal }, { "unwanted", 'h', PinState::OnlineOnly },
            { "kept", 'h', PinState::Unspecified } });
        QVERIFY(Test::writeFile(path("plain"), "x"));
        auto *handle = lowsync_vio_local_opendir(_root.chopped(1));
        QVERIFY(handle);
        std::map<QByteArray, std::unique_ptr<lowsync_file_stat_s>> entries;
        while (auto entry = lowsync_vio_local_readdir(handle, _vfs.get()))
            entries[entry->name] = std::move(entry);
        lowsync_vio_local_closedir(handle);
        QCOMPARE(entries["d"]->type, LowSyncEnums::ItemTypeDirectory);
        QCOMPARE(entries["virtual"]->type, LowSyncEnums::ItemTypeVirtualFile);
        QCOMPARE(entries["wanted"]->type, LowSyncEnums::ItemTypeVirtualFileDownload);
        QCOMPARE(entries["unwanted"]->type, LowSyncEnums::ItemTypeVirtualFileDehydration);
        QCOMPARE(entries["kept"]->type, LowSyncEnums::ItemTypeFile);
        QCOMPARE(entries["plain"]->type, LowSyncEnums::ItemTypeFile);
        // "plain" and "kept" have the same type; this flag is what tells a file without
        // placeholder data from a hydrated placeholder.
        QVERIFY(entries["plain"]->is_metadata_missing);
        QVERIFY(!entries["kept"]->is_metadata_missing);
        QCOMPARE(entries["virtual"]->size, 5);
    }

    void testHydrationRequestsAreAnsweredOnce()
    {
        SyncJournalFileRecord rec;
        rec._path = "f";
        rec._type = LowSyncEnums::ItemTypeVirtualFile;
        rec._modtime = Time;
        rec._fileSize = 5;
        rec._fileId = "1";
        rec._etag = "e";
        QVERIFY(_journal->setFileRecord(rec));
        QVERIFY(CfApiWrapper::createPlaceholderInfo(path("f"), Time, 5, "1"));

        // The spies must be in place before the first request. The counts are compared right after
        // the calls, without an event loop in between, so the signals have to be sent before
        // requestHydration returns.
        QSignalSpy ready(_vfs.get(), &VfsCfApi::hydrationRequestReady);
        QSignalSpy failed(_vfs.get(), &VfsCfApi::hydrationRequestFailed);
        QSignalSpy finished(_vfs.get(), &VfsCfApi::hydrationRequestFinished);
        QSignalSpy done(_vfs.get(), &Vfs::doneHydrating);
        _vfs->requestHydration("1a", path("f"));
        QCOMPARE(ready.size(), 1);
        // The id is new, but "f" already has a job, so this fails; the next call repeats both id
        // and path. These are the 2 failures counted, and the first job goes on.
        _vfs->requestHydration("2b", path("f"));
        _vfs->requestHydration("1a", path("f"));
        QCOMPARE(failed.size(), 2);
        QVERIFY(_vfs->isHydrating());

        // A job that has not ended is given up when it is finalized, and never taken for complete.
        QCOMPARE(_vfs->finalizeHydrationJob("1a"), int(HydrationJob::Cancelled));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(done.size(), 1);
        QVERIFY(!_vfs->isHydrating());
        // The first call removed the job, so the same id now gives Error and not Cancelled again.
        QCOMPARE(_vfs->finalizeHydrationJob("1a"), int(HydrationJob::Error));
        SyncJournalFileRecord after;
        QVERIFY(_journal->getFileRecord(QStringLiteral("f"), &after));
        // An unfinished job must leave no trace of a download: the record stays virtual and the
        // file stays without content.
        QCOMPARE(after._type, LowSyncEnums::ItemTypeVirtualFile);
        QVERIFY(_vfs->isDehydratedPlaceholder(path("f")));
    }

    // "ann@hos" is the beginning of "ann@host". A search by prefix would still answer true for
    // "ann@hos" after its root is gone, because the longer name matches too, or would remove both
    // entries at once.
    void testAccountsWhoseNamesArePrefixesStayApart()
    {
        const QString longer = Test::TestEnvironment::makeTempDir(QStringLiteral("longer"));
        const QString shorter = Test::TestEnvironment::makeTempDir(QStringLiteral("shorter"));
        QVERIFY(CfApiWrapper::registerSyncRoot(longer, "P", "1", "a", "{}", "L", "ann@host"));
        QVERIFY(CfApiWrapper::registerSyncRoot(shorter, "P", "1", "a", "{}", "S", "ann@hos"));
        QVERIFY(CfApiWrapper::unregisterSyncRoot(shorter, "P", "ann@hos"));
        QVERIFY(!CfApiWrapper::isAnySyncRoot("P", "ann@hos"));
        QVERIFY(CfApiWrapper::isAnySyncRoot("P", "ann@host"));
        // Unregistering a path the account never had leaves the other's entries alone.
        QVERIFY(!CfApiWrapper::unregisterSyncRoot(shorter, "P", "ann@hos"));
        QVERIFY(CfApiWrapper::isAnySyncRoot("P", "ann@host"));
        QVERIFY(CfApiWrapper::unregisterSyncRoot(longer, "P", "ann@host"));
        QVERIFY(!CfApiWrapper::isAnySyncRoot("P", "ann@host"));
    }

    // The job is used directly, without the plug-in. It ends with Error by itself; cancel() then
    // comes too late and must neither send finished again nor turn the status into Cancelled.
    void testCancelAfterTheEndChangesNothing()
    {
        HydrationJob job;
        job.setAccount(Account::create());
        job.setJournal(_journal.get());
        job.setLocalPath(_root);
        job.setRequestId("77");
        job.setFolderPath("f");
        job.setIsEncryptedFile(true); // ends at once, as files of encrypted folders do here
        QSignalSpy finished(&job, &HydrationJob::finished);
        job.start();
        QLocalSocket socket;
        socket.connectToServer(CfApiWrapper::hydrationSocketPath("77"));
        // Keeps the event loop running while it waits, which the job needs to notice the
        // connection made above.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(job.status(), HydrationJob::Error);
        job.cancel();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(job.status(), HydrationJob::Error);
    }
};

TLN_TEST_MAIN(TestCfApiWrapper)
#include "tst_cfapiwrapper.moc"
