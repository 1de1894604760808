/*
 * Checks the virtual file layer from outside: how modes map to names and plug-in files, which
 * locations a mode accepts, what the built-in VfsOff answers, and how pin states and availability
 * come out of a sync journal. Journal cases build a JournalFixture, which fills a database and
 * starts a VfsOff subclass on it, so the shared helpers run without a real plug-in. Plug-in cases
 * hold a PluginFolder while they run, because lookup goes through the application's global library
 * paths. Table-driven slots take their rows from the slot of the same name ending in _data.
 */
#include "syncjournaldb.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

using namespace TLN;

namespace {

// Opens the protected journal helpers to the test.
class JournalVfs : public VfsOff
{
public:
    using Vfs::availabilityInDb;
    using Vfs::pinStateInDb;
    using Vfs::setPinStateInDb;
};

// VfsOff never looks at the item it is handed; the item type lives in the sync library.
const SyncFileItem &unusedItem()
{
    // The reference carries nothing but an address. One byte stands behind it, so it may be passed
    // only to calls that leave the argument unread.
    static const char storage[1] = {};
    return *reinterpret_cast<const SyncFileItem *>(storage);
}

// A journal in a temporary folder with the given records (path and item type) and pin states.
struct JournalFixture
{
    // Fills the journal before the vfs is started on it: file records first, then pin states, then
    // start() with a pointer to the journal. The database gets its own temporary folder, so one
    // row's entries don't reach the next.
    JournalFixture(const QList<std::pair<QByteArray, int>> &records, const QList<std::pair<QByteArray, PinState>> &pins)
        : journal(TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("journal")) + QStringLiteral("/.sync_test.db"))
    {
        // Gives each record a distinct inode and file id. The counter moves on before the id is
        // built, so the first record has inode 1 and id "id2", the second inode 2 and id "id3".
        quint64 inode = 1;
        for (const auto &[path, type] : records) {
            SyncJournalFileRecord record;
            record._path = path;
            record._type = LowSyncEnums::ItemType(type);
            record._inode = inode++;
            record._etag = "etag";
            record._fileId = "id" + QByteArray::number(inode);
            record._modtime = 1700000000;
            // qFatal ends the process, so no case goes on to judge a half-filled journal.
            if (!journal.setFileRecord(record))
                qFatal("could not store a record");
        }
        // Writes through the journal's own pin-state interface rather than setPinStateInDb, which
        // would clear the states below a path as it sets one. The empty path stands for the root.
        for (const auto &[path, state] : pins)
            journal.internalPinStates().setForPath(path, state);
        VfsSetupParams params;
        params.journal = &journal;
        vfs.start(params);
    }

    // Must stay declared before vfs. Members are destroyed in reverse order, so the journal
    // outlives the vfs that holds a pointer to it.
    SyncJournalDb journal;
    JournalVfs vfs;
};

using Records = QList<std::pair<QByteArray, int>>;
using Pins = QList<std::pair<QByteArray, PinState>>;

} // namespace

// The aliases are needed here: the comma inside the pair type would split the macro's argument in
// two. The macro must also stand outside any namespace, which is why the unnamed one is closed
// above and reopened below.
Q_DECLARE_METATYPE(Records)
Q_DECLARE_METATYPE(Pins)

namespace {

// Points plug-in lookup at one variant folder for as long as the object lives. Library paths are
// global to the process, so the old list has to come back before another test runs.
class PluginFolder
{
public:
    explicit PluginFolder(const QString &variant)
        : _saved(QCoreApplication::libraryPaths())
    {
        // Replaces the whole list instead of adding to it, so a plug-in installed elsewhere can't
        // be found and change the result.
        QCoreApplication::setLibraryPaths({ QStringLiteral(TLN_TEST_VFS_PLUGIN_DIR "/") + variant });
    }
    // Runs on early exits too: a failing QVERIFY or QCOMPARE returns from the test function, and
    // the paths are still restored.
    ~PluginFolder() { QCoreApplication::setLibraryPaths(_saved); }

private:
    QStringList _saved;
};

} // namespace

class TestVfs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void modeFromString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode"); // -1: no mode
        QTest::newRow("off") << "off" << int(Vfs::Off);
        QTest::newRow("suffix") << "suffix" << int(Vfs::WithSuffix);
        QTest::newRow("wincfapi") << "wincfapi" << int(Vfs::WindowsCfApi);
        // The mapping isn't symmetric: modeToString gives "xattr" for Vfs::XAttr, as modeNames
        // checks, but that text yields no mode here.
        QTest::newRow("xattr is not read back") << "xattr" << -1;
        QTest::newRow("case matters") << "Suffix" << -1;
        QTest::newRow("plug-in name is no mode name") << "cfapi" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void modeFromString()
    {
        QFETCH(QString, text);
        QFETCH(int, mode);
        const auto result = Vfs::modeFromString(text);
        QCOMPARE(result.has_value(), mode >= 0);
        // An empty optional must not be dereferenced, so the value and the way back to text are
        // checked for recognised names alone.
        if (mode >= 0) {
            QCOMPARE(int(*result), mode);
            QCOMPARE(Vfs::modeToString(*result), text);
        }
    }

    void modeNames_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("pluginName");
        QTest::newRow("Off") << int(Vfs::Off) << "off"
                             << "";
        QTest::newRow("WithSuffix") << int(Vfs::WithSuffix) << "suffix"
                                    << "suffix";
        QTest::newRow("WindowsCfApi") << int(Vfs::WindowsCfApi) << "wincfapi"
                                      << "cfapi";
        QTest::newRow("XAttr") << int(Vfs::XAttr) << "xattr"
                               << "xattr";
        // A number outside the known modes falls back to the same answers as Off: the text "off"
        // and no plug-in name.
        QTest::newRow("unknown") << 42 << "off"
                                 << "";
    }
    void modeNames()
    {
        QFETCH(int, mode);
        QFETCH(QString, text);
        QFETCH(QString, pluginName);
        QCOMPARE(Vfs::modeToString(Vfs::Mode(mode)), text);
        QCOMPARE(modeToPluginName(Vfs::Mode(mode)), pluginName);
    }

    // The file name is the prefix "tolvanesync", the type and the name joined by underscores, so
    // "vfs" and "cfapi" give "tolvanesync_vfs_cfapi". Plug-in libraries must be built under
    // exactly this name to be found.
    void pluginFileNameIsFixed()
    {
        QCOMPARE(
            pluginFileName(QStringLiteral("vfs"), QStringLiteral("cfapi")), QStringLiteral("tolvanesync_vfs_cfapi"));
        QCOMPARE(
            pluginFileName(QStringLiteral("vfs"), QStringLiteral("suffix")), QStringLiteral("tolvanesync_vfs_suffix"));
    }

    void checkAvailability_data()
    {
        const QString existing = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("sync"));
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        // Compared word for word, with the tested path "/" inside the sentence, so a change of
        // wording in the check has to be made here as well.
        const QString drive
            = QStringLiteral("Please choose a different location. / is a drive. It doesn't support virtual files.");
        QTest::newRow("root, cloud files") << "/" << int(Vfs::WindowsCfApi) << drive;
        QTest::newRow("root, suffix") << "/" << int(Vfs::WithSuffix) << "";
        QTest::newRow("root, off") << "/" << int(Vfs::Off) << "";
        QTest::newRow("local folder, cloud files") << existing << int(Vfs::WindowsCfApi) << "";
        // Neither "new" nor "new/deeper" exists below the temporary folder. A location that has
        // yet to be created must still be accepted.
        QTest::newRow("folder still to be made") << existing + "/new/deeper" << int(Vfs::WindowsCfApi) << "";
    }
    void checkAvailability()
    {
        QFETCH(QString, path);
        QFETCH(int, mode);
        QFETCH(QString, error);
        const auto result = Vfs::checkAvailability(path, Vfs::Mode(mode));
        // An empty error column means success, and error() is read just for the rows that expect a
        // failure.
        QCOMPARE(result.isValid(), error.isEmpty());
        if (!error.isEmpty())
            QCOMPARE(result.error(), error);
    }

    // Calls VfsOff without start(), so these answers must not depend on a journal or on any setup
    // parameters.
    void vfsOffDoesNothingAndSucceeds()
    {
        VfsOff vfs;
        QCOMPARE(vfs.mode(), Vfs::Off);
        QVERIFY(vfs.fileSuffix().isEmpty());
        QVERIFY(!vfs.socketApiPinStateActionsShown());
        QVERIFY(!vfs.isHydrating());
        QVERIFY(vfs.isPlaceHolderInSync(QStringLiteral("/x")));
        QVERIFY(!vfs.isDehydratedPlaceholder(QStringLiteral("/x")));
        QVERIFY(vfs.updateMetadata(QStringLiteral("/x"), 1, 2, "id").isValid());

        const auto convert = vfs.convertToPlaceholder(QStringLiteral("/x"), unusedItem(), QString(), Vfs::AllMetadata);
        QVERIFY(convert.isValid());
        QCOMPARE(*convert, Vfs::ConvertToPlaceholderResult::Ok);

        // Marking a placeholder in sync is the one operation that answers with an error.
        const auto mark = vfs.updatePlaceholderMarkInSync(QStringLiteral("/x"), "id");
        QVERIFY(!mark.isValid());
        // The error carries no text, so a caller can tell the failure from isValid() but has
        // nothing to show.
        QVERIFY(mark.error().isEmpty());

        QVERIFY(vfs.createPlaceholder(unusedItem()).isValid());
        QVERIFY(vfs.dehydratePlaceholder(unusedItem()).isValid());
        QVERIFY(!vfs.needsMetadataUpdate(unusedItem()));
        // Reports success although nothing is kept: after setting OnlineOnly, the next line still
        // reads AlwaysLocal.
        QVERIFY(vfs.setPinState(QStringLiteral("a"), PinState::OnlineOnly));
        // The fallback Inherited differs from the expected state, so a missing value fails the
        // comparison instead of being dereferenced.
        QCOMPARE(vfs.pinState(QStringLiteral("a")).value_or(PinState::Inherited), PinState::AlwaysLocal);
        const auto availability
            = vfs.availability(QStringLiteral("a"), Vfs::AvailabilityRecursivity::RecursiveAvailability);
        QVERIFY(availability.isValid());
        QCOMPARE(*availability, VfsItemAvailability::AlwaysLocal);
    }

    // Looks at the parameters before and after start(), so the later matches can't come from
    // defaults. The journal stays null here, which start() of VfsOff accepts.
    void startStoresParams()
    {
        VfsOff vfs;
        QVERIFY(vfs.params().localPath.isEmpty());
        QVERIFY(!vfs.params().journal);
        VfsSetupParams params;
        params.localPath = QStringLiteral("/sync/");
        params.remotePath = QStringLiteral("/remote/");
        params.hasMultipleAccounts = true;
        vfs.start(params);
        QCOMPARE(vfs.params().localPath, params.localPath);
        QCOMPARE(vfs.params().remotePath, params.remotePath);
        QVERIFY(vfs.params().hasMultipleAccounts);
    }

    // Follows one account through a copy and a move. Two owners exist after the copy, one after
    // params lets go, still one after the move, and none after the last reset, which is when the
    // deleter runs.
    void setupParamsShareTheAccount()
    {
        bool released = false;
        // Lends the pointer a non-null address. The custom deleter just sets the flag and never
        // touches the object, so no real Account is needed.
        static char accountStorage;
        VfsSetupParams params;
        params.account
            = AccountPtr(reinterpret_cast<Account *>(&accountStorage), [&released](Account *) { released = true; });

        // Held on the heap so that the copy can be destroyed in the middle of the test, while the
        // moved-to object lives on.
        auto copy = std::make_unique<VfsSetupParams>(params);
        params.account.reset();
        QVERIFY(!released);
        QVERIFY(copy->account);

        VfsSetupParams moved(std::move(*copy));
        // The move has to take the account away from its source. Otherwise the source would still
        // count as an owner.
        QVERIFY(!copy->account);
        copy.reset();
        QVERIFY(!released);
        moved.account.reset();
        QVERIFY(released);
    }

    // Before start() there is no journal: the pin-state helpers must say so, not crash.
    void journalHelpersWithoutJournal()
    {
        JournalVfs vfs;
        // Each ignoreMessage covers one message and fails the test if it doesn't arrive. It is
        // therefore repeated before each of the three calls, and checks that each one warns.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No journal"));
        QVERIFY(!vfs.pinStateInDb(QStringLiteral("a")).has_value());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No journal"));
        QVERIFY(!vfs.setPinStateInDb(QStringLiteral("a"), PinState::OnlineOnly));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No journal"));
        const auto availability = vfs.availabilityInDb(QStringLiteral("a"));
        QVERIFY(!availability.isValid());
        // DbError keeps "the journal can't be asked" apart from NoSuchItem, which means the
        // journal was asked and had no match.
        QCOMPARE(availability.error(), Vfs::AvailabilityError::DbError);
    }

    // Availability combines two things: which file types lie at or below the path, and whether the
    // effective pin states there agree with them. Hydrated and dehydrated files together give
    // Mixed. If all are of one kind, a matching pin gives AlwaysLocal or OnlineOnly, and anything
    // else gives AllHydrated or AllDehydrated.
    void availabilityFromTheJournal_data()
    {
        QTest::addColumn<Records>("records");
        QTest::addColumn<Pins>("pins");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("availability"); // -1: NoSuchItem
        const int file = LowSyncEnums::ItemTypeFile;
        const int virtualFile = LowSyncEnums::ItemTypeVirtualFile;
        const int dir = LowSyncEnums::ItemTypeDirectory;
        const Records mixed { { "a", dir }, { "a/f", file }, { "a/v", virtualFile } };
        // An entry of type ItemTypeVirtualFileDownload still counts as dehydrated. In the hydrated
        // set below, ItemTypeVirtualFileDehydration likewise still counts as hydrated.
        const Records dehydrated { { "a", dir }, { "a/v", virtualFile },
            { "a/w", LowSyncEnums::ItemTypeVirtualFileDownload } };
        const Records hydrated { { "a", dir }, { "a/f", file },
            { "a/g", LowSyncEnums::ItemTypeVirtualFileDehydration } };
        QTest::newRow("unknown path") << mixed << Pins {} << "b" << -1;
        // The match must end at a path separator: "ab" begins with "a" but doesn't lie below it.
        QTest::newRow("a name that only starts alike") << Records { { "ab", file } } << Pins {} << "a" << -1;
        // Directories don't count as items here, so a folder record alone gives the same answer as
        // an unknown path.
        QTest::newRow("folder without files") << Records { { "a", dir } } << Pins {} << "a" << -1;
        QTest::newRow("mixed") << mixed << Pins { { "a", PinState::OnlineOnly } } << "a"
                               << int(VfsItemAvailability::Mixed);
        QTest::newRow("dehydrated, pinned online")
            << dehydrated << Pins { { "a", PinState::OnlineOnly } } << "a" << int(VfsItemAvailability::OnlineOnly);
        // The pin sits on the root and "a" has none of its own, so "a" inherits OnlineOnly and the
        // result equals that of a direct pin.
        QTest::newRow("dehydrated, pinned online above")
            << dehydrated << Pins { { "", PinState::OnlineOnly } } << "a" << int(VfsItemAvailability::OnlineOnly);
        // Without any pin the effective state is AlwaysLocal. That contradicts the dehydrated
        // files, so the plain AllDehydrated is reported.
        QTest::newRow("dehydrated, default pin")
            << dehydrated << Pins {} << "a" << int(VfsItemAvailability::AllDehydrated);
        // The pin on "a" would fit, but "a/v" below it says AlwaysLocal. One differing state below
        // the path is enough to lose OnlineOnly.
        QTest::newRow("dehydrated, pins disagree below")
            << dehydrated << Pins { { "a", PinState::OnlineOnly }, { "a/v", PinState::AlwaysLocal } } << "a"
            << int(VfsItemAvailability::AllDehydrated);
        QTest::newRow("hydrated, default pin") << hydrated << Pins {} << "a" << int(VfsItemAvailability::AlwaysLocal);
        QTest::newRow("hydrated, unspecified")
            << hydrated << Pins { { "a", PinState::Unspecified } } << "a" << int(VfsItemAvailability::AllHydrated);
        QTest::newRow("one file") << hydrated << Pins {} << "a/f" << int(VfsItemAvailability::AlwaysLocal);
        // The empty path covers the whole journal, here "a/f" and "a/v", hence Mixed.
        QTest::newRow("whole folder") << mixed << Pins {} << "" << int(VfsItemAvailability::Mixed);
    }
    void availabilityFromTheJournal()
    {
        QFETCH(Records, records);
        QFETCH(Pins, pins);
        QFETCH(QString, path);
        QFETCH(int, availability);
        JournalFixture fixture(records, pins);
        const auto result = fixture.vfs.availabilityInDb(path);
        if (availability < 0) {
            QVERIFY(!result.isValid());
            QCOMPARE(result.error(), Vfs::AvailabilityError::NoSuchItem);
        } else {
            QVERIFY(result.isValid());
            QCOMPARE(int(*result), availability);
        }
    }

    // Compares two views of the same data: rawForPath gives what is stored for exactly that path,
    // with Inherited for no entry, while pinStateInDb resolves the state through the parent
    // folders. No file records are stored, so pin states don't depend on them.
    void pinStatesInTheJournal()
    {
        JournalFixture fixture(
            {}, { { "a/b", PinState::AlwaysLocal }, { "a/b/c", PinState::OnlineOnly }, { "ab", PinState::Excluded } });
        auto &vfs = fixture.vfs;
        auto pins = fixture.journal.internalPinStates();

        QVERIFY(vfs.setPinStateInDb(QStringLiteral("a"), PinState::OnlineOnly));
        // Setting a folder's state drops the states below it, and nothing beside it.
        QCOMPARE(*pins.rawForPath("a"), PinState::OnlineOnly);
        // Was AlwaysLocal before the call. The sibling "ab" keeps Excluded although its name
        // begins with "a", so clearing goes by path and not by text prefix.
        QCOMPARE(*pins.rawForPath("a/b"), PinState::Inherited);
        QCOMPARE(*pins.rawForPath("a/b/c"), PinState::Inherited);
        QCOMPARE(*pins.rawForPath("ab"), PinState::Excluded);
        // "a/b/c" has no state left of its own, so the lookup climbs past "a/b" to "a" and finds
        // OnlineOnly.
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("a/b/c")), PinState::OnlineOnly);

        // Inherited only clears.
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("a"), PinState::Inherited));
        QCOMPARE(*pins.rawForPath("a"), PinState::Inherited);
        // With "a" cleared as well, nothing up to the root holds a state, and the default
        // AlwaysLocal applies.
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("a/b/c")), PinState::AlwaysLocal);
        // "ab" is the single entry left, so clearing leaves no listed entry for "a" or the paths
        // below it.
        QCOMPARE(*pins.rawList(), (QList<std::pair<QByteArray, PinState>> { { "ab", PinState::Excluded } }));
    }

    // Off must work with no plug-in to be found, since it is the mode the others fall back to. The
    // object is the built-in VfsOff and has no QObject parent, so the returned pointer is its sole
    // owner.
    void createOffNeedsNoPlugin()
    {
        const PluginFolder folder(QStringLiteral("none"));
        QVERIFY(isVfsPluginAvailable(Vfs::Off));
        const auto vfs = createVfsFromPlugin(Vfs::Off);
        QVERIFY(vfs);
        QVERIFY(qobject_cast<VfsOff *>(vfs.get()));
        QCOMPARE(vfs->mode(), Vfs::Off);
        QVERIFY(!vfs->parent());
    }

    void noPluginsMeansOff()
    {
        const PluginFolder folder(QStringLiteral("none"));
        QVERIFY(!isVfsPluginAvailable(Vfs::WithSuffix));
        QVERIFY(!isVfsPluginAvailable(Vfs::WindowsCfApi));
        QCOMPARE(bestAvailableVfsMode(), Vfs::Off);
        // The text form of ignoreMessage wants the whole message, including the quotes around the
        // file name. The regular expressions used elsewhere match a part of it.
        QTest::ignoreMessage(
            QtCriticalMsg, "Could not load plugin: not existent or bad metadata \"tolvanesync_vfs_xattr\"");
        QVERIFY(!createVfsFromPlugin(Vfs::XAttr));
    }

    // Each variant folder holds a suffix plug-in that differs in one respect. Wrong metadata is
    // caught by the availability check, and creation then fails with the common "bad metadata"
    // message. The last two rows pass that check and fail only in creation, so a plug-in reported
    // as available can still yield no object.
    void pluginIsCheckedBeforeUse_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("warning"); // of the availability check
        QTest::addColumn<QString>("critical"); // of the creation
        const QString badMetadata = QStringLiteral("Could not load plugin: not existent or bad metadata");
        QTest::newRow("good") << "good"
                              << ""
                              << "";
        QTest::newRow("wrong interface id") << "wrongiid"
                                            << "Plugin has wrong IID .* \"org.tolvane.OtherFactory\"" << badMetadata;
        QTest::newRow("wrong type") << "wrongtype"
                                    << "Plugin has wrong type .* \"theme\"" << badMetadata;
        // The version is matched as three numbers with the values left open, so the test needn't
        // change with each release.
        QTest::newRow("version differs in its suffix")
            << "wrongversion"
            << "Plugin has wrong version .* \"[0-9]+\\.[0-9]+\\.[0-9]+\"" << badMetadata;
        QTest::newRow("no factory") << "nofactory"
                                    << ""
                                    << "does not implement PluginFactory";
        QTest::newRow("no Vfs") << "novfs"
                                << ""
                                << "does not create a Vfs instance";
    }
    void pluginIsCheckedBeforeUse()
    {
        QFETCH(QString, variant);
        QFETCH(QString, warning);
        QFETCH(QString, critical);
        const PluginFolder folder(variant);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        QCOMPARE(isVfsPluginAvailable(Vfs::WithSuffix), warning.isEmpty());

        // Creation repeats the metadata check and warns a second time. The first expectation was
        // used up by isVfsPluginAvailable, so it has to be set again.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        if (!critical.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(critical));
        const auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QCOMPARE(bool(vfs), critical.isEmpty());
        if (vfs) {
            QCOMPARE(vfs->mode(), Vfs::WithSuffix);
            // This suffix comes from the test plug-in, which shows that the object was really made
            // by the loaded library.
            QCOMPARE(vfs->fileSuffix(), QStringLiteral(".tolvanetest"));
        }
    }

    // Two requests must give two separate objects, so that one user's parameters and state don't
    // leak into another's. Their equal meta-objects show that both are of the same class.
    void eachCreationMakesANewObject()
    {
        const PluginFolder folder(QStringLiteral("good"));
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
        const auto first = createVfsFromPlugin(Vfs::WithSuffix);
        const auto second = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(first && second);
        QVERIFY(first.get() != second.get());
        QCOMPARE(first->metaObject(), second->metaObject());
    }
};

// The include that follows brings in the moc code, which is needed because a class with Q_OBJECT
// is defined in this source file and not in a header.
TLN_TEST_MAIN(TestVfs)
#include "tst_vfs.moc"
