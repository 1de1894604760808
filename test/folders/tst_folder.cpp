/*
 * Runs single Folder objects against a local test server and checks the outcome on four sides: the
 * local files, the server's files, the folder's journal and the account's settings. One account,
 * forced to stay connected, and one folder manager serve the whole run, while init() gives each
 * test an empty server account, a new local directory and cleared folder settings. A test usually
 * builds its folder with makeFolder(), drives it with runSync() or by calling its slots directly,
 * and reads the results through spies and the journal. The folder must be destroyed before the
 * account state it points to, which cleanup() sees to.
 */
#include "accountstate.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "folder.h"
#include "folderman.h"
#include "foldersyncrunlog.h"
#include "journalholderprocess.h"
#include "platform/cloudfiles.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "sysadmincapability.h"
#include "testenvironment.h"
#include "tray/activity.h"
#include "tray/activitylistmodel.h"
#include "tray/usermodel.h"

#include "../network/networktestutil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
namespace CloudFiles = TLN::Platform::CloudFiles;

namespace {

const QString UserName = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
// A fixed time in the past, shared by local files and server files. Because it is known
// beforehand, a journal record can be written by hand that matches a file on disk.
constexpr qint64 OldMtime = 1700000000;

// The time is set after the write, since writing the content would move it to now. False if either
// step fails, so callers wrap it in QVERIFY.
bool writeLocal(const QString &path, const QByteArray &content)
{
    return Test::writeFile(path, content) && FileSystem::setModTime(path, OldMtime);
}

// Gives an empty list when the file cannot be opened. Empty lines are dropped, so indexes into the
// result count the lines with content and not the lines of the file.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Asks for visibility too, because a box that was closed may still exist for a while. The test
// that dismisses the question and waits for the next one must not be handed the old box.
QMessageBox *findRemoveAllFilesBox()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("removeAllFilesBox") && widget->isVisible())
            return qobject_cast<QMessageBox *>(widget);
    }
    return nullptr;
}

/// An account state that stays connected: the connection checks are not what these tests are
/// about, and the test credentials answer a fetch at once.
class ConnectedAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    void checkConnectivity() override { }
};

/// No placeholders, but pin states that stick, as the placeholder modes keep them.
class PinStateVfs : public VfsOff
{
public:
    // What setPinState() stored, by path. A path without an entry answers Inherited, so a test has
    // to set the state it wants to see.
    QHash<QString, PinState> states;
    bool setPinState(const QString &path, PinState state) override
    {
        states.insert(path, state);
        return true;
    }
    Optional<PinState> pinState(const QString &path) override { return states.value(path, PinState::Inherited); }
};

/// A mode whose placeholders go unguarded and guarded again when the test says so, as the
/// cloud-files mode's do when its filter stops and a new one takes over.
class GuardedVfs : public PinStateVfs
{
public:
    // Empty means guarded. Whatever is set here is the text the folder is expected to show as its
    // error.
    QString reason;
    QString unguardedReason() const override { return reason; }
    // The reason is stored before the signal goes out, so a listener that asks for
    // unguardedReason() in its slot gets the new one. The signal is sent even if the reason is the
    // same as before, which lets a test repeat a report.
    void setUnguarded(const QString &why)
    {
        reason = why;
        Q_EMIT guardChanged();
    }
};

} // namespace

// The server, the account and the folder manager live for the whole run, so a test that changes
// one of them has to put it back, as the tests that alter capabilities or settings do with scope
// guards. The folder and its directory belong to a single test.
class TestFolder : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountPtr _account;
    AccountStatePtr _accountState;
    std::unique_ptr<FolderMan> _folderMan;
    QString _root;
    // Owns the folder of the running test. References returned by makeFolder() are valid until
    // this is reset or replaced.
    std::unique_ptr<Folder> _folder;

    // The folder is a subdirectory of the test's root, which leaves room beside it for files that
    // must not count as inside. The result without an argument ends in a slash, and local("a.txt")
    // is the root followed by /sync/a.txt.
    QString local(const QString &relative = {}) const { return _root + QStringLiteral("/sync/") + relative; }

    // The journal name is relative and fixed, so tests can find the file in the local folder
    // before a Folder exists, to hold it, fill it or break it.
    FolderDefinition definition(const QString &alias = QStringLiteral("f1")) const
    {
        FolderDefinition def;
        def.alias = alias;
        def.localPath = local();
        def.journalPath = QStringLiteral(".sync_test.db");
        def.targetPath = QStringLiteral("/");
        return def;
    }

    // The new folder is constructed before the assignment destroys an old one. A test that makes a
    // second folder on the same directory therefore resets `_folder` first, or both would have the
    // same journal open for a moment.
    Folder &makeFolder(const FolderDefinition &def, std::unique_ptr<Vfs> vfs = std::make_unique<VfsOff>())
    {
        _folder = std::make_unique<Folder>(def, _accountState.data(), std::move(vfs));
        return *_folder;
    }

    /// One run from the start to `syncFinished`; the run's result.
    SyncResult runSync(Folder &folder)
    {
        // The spy is connected before the start and the run is then waited for up to 60 seconds.
        // On a timeout the caller gets a default-constructed result instead of the folder's, which
        // may still be that of the run before.
        QSignalSpy finished(&folder, &Folder::syncFinished);
        folder.startSync();
        if (!finished.wait(60000))
            return {};
        return folder.syncResult();
    }

    // Positioned at the account's own group: the names seen directly below it are Folders and
    // FoldersWithPlaceholders, not Accounts.
    std::unique_ptr<QSettings> accountSettings() const { return _accountState->settings(); }

private Q_SLOTS:
    void initTestCase()
    {
        const QUrl base = _server.start();
        QVERIFY2(base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(UserName, Password, QStringLiteral("Ann"));
        _account = Test::makeAccount(base, UserName, Password);
        // The id is set before the account state is built on the account, so that settings are
        // stored under a known group.
        _account->setProperty("id", QStringLiteral("0"));
        _accountState = AccountStatePtr(new ConnectedAccountState(_account));
        // Nothing else raises the state to Connected here, because the overridden connectivity
        // check does nothing.
        _accountState->setState(AccountState::Connected);
        _folderMan = std::make_unique<FolderMan>();
    }

    void cleanupTestCase()
    {
        // The folder manager goes before the account state, as it was created after it.
        _folderMan.reset();
        _accountState.reset();
    }

    void init()
    {
        _server.clearAccount(UserName);
        _server.clearFaults();
        _server.clearRequestLog();
        _root = Test::TestEnvironment::makeTempDir(QStringLiteral("folder"));
        // The directory has to be there before a Folder is made on it, and before tests put files
        // beside or below it.
        QVERIFY(QDir().mkpath(local()));
        ConfigFile().setPromptDeleteFiles(false);
        // The box in testMassDeletionBox appears although two files are deleted, far fewer than
        // this threshold: losing the whole content of the folder is enough for the question.
        ConfigFile().setDeleteFilesThreshold(100);
        // An empty key removes everything below the account's group. Otherwise definitions saved
        // by one test would show up in the group lists another test compares.
        accountSettings()->remove(QString());
    }

    void cleanup() { _folder.reset(); }

    // Definition ----------------------------------------------------------------------------

    void testLoadNormalisesPaths_data()
    {
        // The stored columns go into the settings file, the other two are what load() has to make
        // of them.
        QTest::addColumn<QString>("storedLocal");
        QTest::addColumn<QString>("storedTarget");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("target");
        // A bare "/" as target keeps its slash, although a trailing slash is cut from longer
        // targets.
        QTest::newRow("root") << "/home/ann/Sync/" << "/" << "/home/ann/Sync/" << "/";
        // Backslashes turn into slashes and the local path gains its trailing slash, giving
        // C:/Users/ann/Sync/. The target gains a leading slash and loses the trailing one, so
        // Photos/ becomes /Photos.
        QTest::newRow("slashes added and dropped") << "C:\\Users\\ann\\Sync" << "Photos/" << "C:/Users/ann/Sync/"
                                                   << "/Photos";
        QTest::newRow("already clean") << "/data/" << "/A/B" << "/data/" << "/A/B";
    }

    void testLoadNormalisesPaths()
    {
        QFETCH(QString, storedLocal);
        QFETCH(QString, storedTarget);
        QSettings settings(_root + QStringLiteral("/t.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("localPath"), storedLocal);
        settings.setValue(QStringLiteral("targetPath"), storedTarget);
        FolderDefinition def;
        // The name passed in is the escaped group name, and load() turns it back into the alias:
        // a__SLASH__b gives a/b.
        QVERIFY(FolderDefinition::load(settings, QStringLiteral("a__SLASH__b"), &def));
        QCOMPARE(def.alias, QStringLiteral("a/b"));
        QTEST(def.localPath, "local");
        QTEST(def.targetPath, "target");
        // Neither key was written, so these two lines pin the defaults: not paused, and hidden
        // files ignored.
        QCOMPARE(def.paused, false);
        QCOMPARE(def.ignoreHiddenFiles, true);
    }

    void testLoadVirtualFilesMode_data()
    {
        // Both inputs are variants so that an invalid one can stand for a key that is absent from
        // the file, which is not the same as a key set to "off" or false.
        QTest::addColumn<QVariant>("mode");
        QTest::addColumn<QVariant>("usePlaceholders");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("upgrade");
        QTest::newRow("unknown name") << QVariant(QStringLiteral("bogus")) << QVariant() << int(Vfs::Off) << false;
        // The old boolean counts when no mode is stored: it selects the suffix mode and marks the
        // definition for an upgrade. With a stored mode, as in the next row, it is ignored and
        // nothing is upgraded.
        QTest::newRow("legacy placeholders") << QVariant() << QVariant(true) << int(Vfs::WithSuffix) << true;
        QTest::newRow("off wins over legacy") << QVariant(QStringLiteral("off")) << QVariant(true) << int(Vfs::Off)
                                              << false;
        QTest::newRow("suffix") << QVariant(QStringLiteral("suffix")) << QVariant() << int(Vfs::WithSuffix) << false;
    }

    void testLoadVirtualFilesMode()
    {
        QFETCH(QVariant, mode);
        QFETCH(QVariant, usePlaceholders);
        QSettings settings(_root + QStringLiteral("/t.ini"), QSettings::IniFormat);
        // A missing key and an empty value have to stay apart, so an invalid variant is not
        // written at all.
        if (mode.isValid())
            settings.setValue(QStringLiteral("virtualFilesMode"), mode);
        if (usePlaceholders.isValid())
            settings.setValue(QStringLiteral("usePlaceholders"), usePlaceholders);
        FolderDefinition def;
        FolderDefinition::load(settings, QStringLiteral("x"), &def);
        QTEST(int(def.virtualFilesMode), "expected");
        QTEST(def.upgradeVfsMode, "upgrade");
    }

    void testSaveWritesVersionAndClsid_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("version");
        QTest::newRow("off") << int(Vfs::Off) << 2;
        QTest::newRow("suffix") << int(Vfs::WithSuffix) << 2;
        // The stored version depends on the mode: cloud files get 3, the other two modes get 2.
        QTest::newRow("cloud files") << int(Vfs::WindowsCfApi) << 3;
    }

    void testSaveWritesVersionAndClsid()
    {
        QFETCH(int, mode);
        QSettings settings(_root + QStringLiteral("/t.ini"), QSettings::IniFormat);
        FolderDefinition def = definition();
        def.virtualFilesMode = Vfs::Mode(mode);
        def.navigationPaneClsid = QUuid::createUuid();
        FolderDefinition::save(settings, def);
        QTEST(settings.value(QStringLiteral("version")).toInt(), "version");
        QCOMPARE(settings.value(QStringLiteral("virtualFilesMode")).toString(), Vfs::modeToString(def.virtualFilesMode));
        FolderDefinition loaded;
        FolderDefinition::load(settings, def.alias, &loaded);
        QCOMPARE(loaded.navigationPaneClsid, def.navigationPaneClsid);
        // The alias is carried by the name of the group the definition is saved in, so it must not
        // be stored a second time as a key.
        QVERIFY(!settings.contains(QStringLiteral("alias")));

        // Saving over an existing definition with a null id has to delete the old key. If save()
        // merely skipped null ids, the previous one would come back at the next load.
        def.navigationPaneClsid = QUuid();
        FolderDefinition::save(settings, def);
        QVERIFY(!settings.contains(QStringLiteral("navigationPaneClsid")));
    }

    void testJournalPaths()
    {
        FolderDefinition def = definition();
        // A relative journal path is taken from the local folder, while an absolute one, as in the
        // next case, is used as it is.
        QCOMPARE(def.absoluteJournalPath(), local(QStringLiteral(".sync_test.db")));
        def.journalPath = QStringLiteral("/var/tmp/j.db");
        QCOMPARE(def.absoluteJournalPath(), QStringLiteral("/var/tmp/j.db"));
        const QString name = def.defaultJournalPath(_account);
        QVERIFY(name.startsWith(QStringLiteral(".sync_")));
        // Without a slash the default name is a plain file name, so it resolves to a file directly
        // in the local folder.
        QVERIFY(!name.contains(QLatin1Char('/')));
    }

    void testSavedOnceUnderTheEscapedAlias()
    {
        // Slash, colon and brackets cannot stand in the group name as they are, a slash least of
        // all because QSettings would read it as a subgroup. The alias a/b:c[1] is stored as
        // a__SLASH__b__COLON__c__PAR_OPEN__1__PAR_CLOSE__.
        FolderDefinition def = definition(QStringLiteral("a/b:c[1]"));
        Folder &folder = makeFolder(def);
        folder.saveToSettings();
        // The second save has to land in the same group. An alias escaped differently, or escaped
        // twice, would leave two groups behind and fail the comparison below.
        folder.setSyncPaused(true); // saves again
        auto settings = accountSettings();
        const QString group = QStringLiteral("a__SLASH__b__COLON__c__PAR_OPEN__1__PAR_CLOSE__");
        QCOMPARE(settings->childGroups(), QStringList{QStringLiteral("Folders")});
        settings->beginGroup(QStringLiteral("Folders"));
        QCOMPARE(settings->childGroups(), QStringList{group});
        settings->beginGroup(group);
        QCOMPARE(settings->value(QStringLiteral("version")).toInt(), 2);
        QCOMPARE(settings->value(QStringLiteral("paused")).toBool(), true);
        QCOMPARE(settings->value(QStringLiteral("journalPath")).toString(), QStringLiteral(".sync_test.db"));
        settings->endGroup();
        settings->endGroup();

        // With placeholders the definition moves; it never stands in two groups.
        folder.setSaveInFoldersWithPlaceholders();
        folder.saveToSettings();
        // Read through a new settings object, positioned at the account's group again, after the
        // folder has moved its definition.
        settings = accountSettings();
        QCOMPARE(settings->childGroups(), QStringList{QStringLiteral("FoldersWithPlaceholders")});

        // Removal has to empty the group the definition now stands in. A leftover in either group
        // would bring the folder back at the next start.
        folder.removeFromSettings();
        QVERIFY(accountSettings()->childGroups().isEmpty());
    }

    // Runs ----------------------------------------------------------------------------------

    void testRunStartFinishAndRunLog()
    {
        // One file on each side, so a single run has both a download and an upload to log.
        QVERIFY(_server.putFile(UserName, QStringLiteral("down.txt"), "from server", OldMtime));
        QVERIFY(writeLocal(local(QStringLiteral("up.txt")), "local"));
        Folder &folder = makeFolder(definition());
        QSignalSpy started(&folder, &Folder::syncStarted);
        QSignalSpy states(&folder, &Folder::syncStateChange);

        SyncResult result = runSync(folder);
        QCOMPARE(result.status(), SyncResult::Success);
        QCOMPARE(started.count(), 1);
        QVERIFY(states.count() >= 3); // prepare, propagation, end
        QCOMPARE(folder.consecutiveFailingSyncs(), 0);
        QCOMPARE(Test::readFile(local(QStringLiteral("down.txt"))), QByteArray("from server"));
        QCOMPARE(_server.fileContent(UserName, QStringLiteral("up.txt")), QByteArray("local"));

        // A PUT answered 500 fails the run and shows its code in the log.
        QVERIFY(writeLocal(local(QStringLiteral("bad.txt")), "bad"));
        // The run goes on to its end with this one item failing, and its result as a whole becomes
        // Error.
        _server.injectFault("PUT", QStringLiteral("/bad\\.txt$"), 500, {}, -1);
        result = runSync(folder);
        QCOMPARE(result.status(), SyncResult::Error);
        QCOMPARE(folder.consecutiveFailingSyncs(), 1);

        const QString logPath = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            + QStringLiteral("/sync_sync.log");
        const QStringList lines = linesOf(logPath);
        QVERIFY2(!lines.isEmpty(), qPrintable(logPath));
        QCOMPARE(lines.at(0), folder.path());
        QVERIFY(lines.at(1).startsWith(QStringLiteral("# timestamp | duration | file |")));
        // Both runs are in the same file: the second one appends to the log and does not replace
        // it.
        QCOMPARE(lines.filter(QStringLiteral("#=#=#=# Syncrun started ")).size(), 2);
        QCOMPARE(lines.filter(QStringLiteral("#=#=#=# Syncrun finished ")).size(), 2);
        // An item line has 15 fields, each ended by "|", so splitting gives 16 parts with an empty
        // last one. Part 2 is the file name and part 11 the HTTP code. If no line matches,
        // value(11) of the empty list is an empty string and the comparison fails without an
        // access out of range.
        const auto itemLine = [&lines](const QString &file) {
            for (const QString &line : lines) {
                const QStringList fields = line.split(QLatin1Char('|'));
                if (fields.size() == 16 && fields.at(2) == file)
                    return fields;
            }
            return QStringList();
        };
        // A new file uploaded gives 201, a download 200 and the injected failure 500, so the code
        // comes from the request of the item itself.
        QCOMPARE(itemLine(QStringLiteral("up.txt")).value(11), QStringLiteral("201"));
        QCOMPARE(itemLine(QStringLiteral("down.txt")).value(11), QStringLiteral("200"));
        QCOMPARE(itemLine(QStringLiteral("bad.txt")).value(11), QStringLiteral("500"));
    }

    // Two configurations that name one local folder share its journal: the program that has it
    // syncs, the other says so and tries again until the folder is free.
    void testJournalHeldByAnotherProgramIsRetriedLater()
    {
        QVERIFY(_server.putFile(UserName, QStringLiteral("down.txt"), "from server", OldMtime));
        QVERIFY(writeLocal(local(QStringLiteral("up.txt")), "local"));
        // Has to be the very file the folder will open. The other process takes hold of it before
        // the folder is made, so the folder meets a journal already in use.
        const QString journal = QDir(local()).filePath(definition().journalPath);
        Test::JournalHolderProcess other;
        QVERIFY(other.hold(journal));
        Folder &folder = makeFolder(definition());

        SyncResult result = runSync(folder);
        QCOMPARE(result.status(), SyncResult::Error);
        // The message names the program and its process number, so the number is filled in from
        // the process started here.
        const QString expected = QStringLiteral("This folder is being synced by another program: "
                                                "tln-journalholder (process %1).")
                                     .arg(other.processId());
        QVERIFY2(result.errorStrings().join(QLatin1Char('\n')).contains(expected),
            qPrintable(result.errorStrings().join(QLatin1Char('\n'))));
        QCOMPARE(folder.consecutiveFailingSyncs(), 1);
        // Nothing of the other program's folder was touched.
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("down.txt"))));
        // Checked on both sides: the file waiting on the server was not fetched and the local one
        // was not sent.
        QVERIFY(!_server.fileInfo(UserName, QStringLiteral("up.txt")));
        // Tried again by the folder manager's tick, however often it failed.
        const AnotherSyncNeeded followUp = folder.syncEngine().isAnotherSyncNeeded();
        QCOMPARE(followUp, AnotherSyncNeeded::DelayedFollowUp);
        // Neither the two hours nor the 5 passed here keep the folder from being due, because the
        // follow-up kind of the failed run is passed along.
        QVERIFY(FolderMan::isDueByTime(60001, std::chrono::hours(2), 5, followUp));

        QVERIFY(other.letGo());
        // Puts the folder through the same step as a queued run, so the retry does not start
        // straight from the state the failure left.
        folder.prepareToSync(); // as the folder manager queues it
        result = runSync(folder);
        QCOMPARE(result.status(), SyncResult::Success);
        QCOMPARE(folder.consecutiveFailingSyncs(), 0);
        QCOMPARE(Test::readFile(local(QStringLiteral("down.txt"))), QByteArray("from server"));
        QCOMPARE(_server.fileContent(UserName, QStringLiteral("up.txt")), QByteArray("local"));
    }

    // The journal a folder finds when it is set up is opened beside the rest of the start: what it
    // holds is there for the first use, and a broken file is replaced before the first run writes.
    void testJournalFoundAtSetUp_data()
    {
        QTest::addColumn<bool>("broken");
        QTest::newRow("intact") << false;
        QTest::newRow("broken") << true;
    }

    void testJournalFoundAtSetUp()
    {
        QFETCH(bool, broken);
        // The file exists before the folder does, as after a restart of the program.
        const QString journalPath = local(definition().journalPath);
        {
            // Lives in its own block so that the journal is closed before the file is overwritten
            // or opened by the folder.
            SyncJournalDb earlier(journalPath);
            earlier.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("old/") });
        }
        if (broken) {
            // 8192 bytes of 0x7f lack the header SQLite expects, so the file cannot be opened as a
            // database.
            QVERIFY(Test::writeFile(journalPath, QByteArray(8192, '\x7f')));
            // A write-ahead log left beside the file could give SQLite pages of the old database
            // back. Without it the broken row really starts from garbage.
            QFile::remove(journalPath + QStringLiteral("-wal"));
        }
        QVERIFY(_server.putFile(UserName, QStringLiteral("down.txt"), "from server", OldMtime));

        Folder &folder = makeFolder(definition());
        bool ok = false;
        // Asked before a run, to show that the first use waits for the opening. The intact journal
        // returns old/, the replaced one an empty list, and `ok` is true in both rows, so an empty
        // list is not a failed read.
        const QStringList blackList = folder.journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        QVERIFY(ok);
        QCOMPARE(blackList, broken ? QStringList() : QStringList { QStringLiteral("old/") });

        QCOMPARE(runSync(folder).status(), SyncResult::Success);
        QCOMPARE(Test::readFile(local(QStringLiteral("down.txt"))), QByteArray("from server"));
        SyncJournalFileRecord record;
        QVERIFY(folder.journalDb()->getFileRecord(QStringLiteral("down.txt"), &record));
        // getFileRecord() also succeeds when it finds nothing, so the validity of the record is
        // what shows that the run wrote it to the replaced journal.
        QVERIFY(record.isValid());
    }

    // An encrypted folder this device has no keys for is left as it is, and the folder's result
    // says so with the reason: an error in the tray, not a folder that counts as synced.
    void testEncryptedFolderWithoutKeysIsAProblem()
    {
        QVERIFY(_server.mkdir(UserName, QStringLiteral("enc")));
        QVERIFY(writeLocal(local(QStringLiteral("enc/kept.txt")), "kept"));
        QVERIFY(writeLocal(local(QStringLiteral("plain.txt")), "plain"));
        Folder &folder = makeFolder(definition());
        // This run happens while enc is still an ordinary folder, so its content is synced and
        // recorded. The second run then has something it could wrongly delete.
        QCOMPARE(runSync(folder).status(), SyncResult::Success);

        const QVariantMap plainCapabilities = _server.capabilities().toVariantMap();
        // The account is shared by the whole run, so the plain capabilities come back even when a
        // check below ends the test early.
        const auto restore = qScopeGuard([&] { _account->setCapabilities(plainCapabilities); });
        QVariantMap capabilities = plainCapabilities;
        capabilities.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("2.0") } });
        _account->setCapabilities(capabilities);
        // The premise of the test: the server offers encryption but this account has no keys to
        // read with.
        QVERIFY(!_account->e2e()->canDecrypt());
        QVERIFY(_server.setEncrypted(UserName, QStringLiteral("enc"), true));
        // An unrelated change that shows the rest of the folder still syncs although the run ends
        // in an error.
        QVERIFY(_server.putFile(UserName, QStringLiteral("other.txt"), "other", OldMtime));

        const SyncResult result = runSync(folder);
        QCOMPARE(result.status(), SyncResult::Error);
        QCOMPARE(result.errorStrings().size(), 1);
        QVERIFY2(result.errorStrings().first().startsWith(
                     QStringLiteral("enc: The folder is end-to-end encrypted and this device has no keys for it yet.")),
            qPrintable(result.errorStrings().first()));
        QCOMPARE(Test::readFile(local(QStringLiteral("enc/kept.txt"))), QByteArray("kept"));
        QCOMPARE(Test::readFile(local(QStringLiteral("other.txt"))), QByteArray("other"));
        bool ok = false;
        // The encrypted folder must not end up deselected. It would then be skipped quietly and
        // the error would disappear with the next run.
        QCOMPARE(folder.journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());

        SyncResult::Status trayStatus = SyncResult::Undefined;
        bool unresolvedConflicts = false;
        // Follows the error to where the user sees it: the overall status for one folder, then a
        // tooltip text that differs from the one for success.
        FolderMan::trayOverallStatus({ &folder }, &trayStatus, &unresolvedConflicts, nullptr);
        QCOMPARE(trayStatus, SyncResult::Error);
        QVERIFY(FolderMan::trayTooltipStatusString(trayStatus, unresolvedConflicts, false, nullptr)
            != FolderMan::trayTooltipStatusString(SyncResult::Success, false, false, nullptr));
    }

    void testSecondStartWhileBusyChangesNothing()
    {
        Folder &folder = makeFolder(definition());
        QSignalSpy finished(&folder, &Folder::syncFinished);
        QSignalSpy started(&folder, &Folder::syncStarted);
        folder.startSync();
        // The run may be over before the loop sees it busy, so a recorded finish ends the wait as
        // well. The second start is then left out, as it would be a new run of its own.
        QTRY_VERIFY(folder.isBusy() || !finished.isEmpty());
        if (folder.isBusy())
            folder.startSync();
        // The finish may already have been recorded during the wait above. In that case wait()
        // sees no further signal and times out, and the spy's content decides.
        QVERIFY(finished.wait(60000) || !finished.isEmpty());
        QCOMPARE(started.count(), 1);
    }

    // The columns are not combined freely: a dismissed box ends the test before a button is looked
    // for, so its row leaves the other two false.
    void testMassDeletionBox_data()
    {
        QTest::addColumn<bool>("restore");
        QTest::addColumn<bool>("resumedMeanwhile"); // as "Resume sync" of the tray does
        QTest::addColumn<bool>("dismissed"); // closed without either button
        QTest::newRow("proceed") << false << false << false;
        QTest::newRow("restore") << true << false << false;
        QTest::newRow("resumed while asked, then proceed") << false << true << false;
        QTest::newRow("resumed while asked, then restore") << true << true << false;
        QTest::newRow("closed without an answer") << false << false << true;
    }

    void testMassDeletionBox()
    {
        QFETCH(bool, restore);
        QFETCH(bool, resumedMeanwhile);
        QFETCH(bool, dismissed);
        QVERIFY(_server.putFile(UserName, QStringLiteral("a.txt"), "a", OldMtime));
        QVERIFY(_server.putFile(UserName, QStringLiteral("b.txt"), "b", OldMtime));
        Folder &folder = makeFolder(definition());
        // Brings both files down and records them in the journal. Their absence afterwards counts
        // as a local deletion, where without the records they would simply be downloaded again.
        QCOMPARE(runSync(folder).status(), SyncResult::Success);

        QVERIFY(QFile::remove(local(QStringLiteral("a.txt"))));
        QVERIFY(QFile::remove(local(QStringLiteral("b.txt"))));
        QSignalSpy finished(&folder, &Folder::syncFinished);
        QSignalSpy queue(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        folder.startSync();
        // The question comes up while the run is going on, so the test waits for the box with the
        // event loop running. The run stays unfinished until the box is answered.
        QTRY_VERIFY_WITH_TIMEOUT(findRemoveAllFilesBox(), 30000);
        QMessageBox *box = findRemoveAllFilesBox();
        QCOMPARE(box->windowTitle(), QStringLiteral("Remove all files?"));
        QVERIFY(box->text().contains(QStringLiteral("in your local")));
        QVERIFY(folder.syncPaused()); // while the question is open
        QCOMPARE(folder.syncResult().status(), SyncResult::Paused);
        if (resumedMeanwhile) {
            // Nothing runs past the open question: the folder stays paused and the files stay.
            folder.setSyncPaused(false);
            QVERIFY(folder.syncPaused());
            QCOMPARE(folder.syncResult().status(), SyncResult::Paused);
            QTest::qWait(300);
            // The same box is still open. Resuming neither closed it nor put a second one beside
            // it.
            QCOMPARE(findRemoveAllFilesBox(), box);
            QVERIFY(finished.isEmpty());
            QVERIFY(_server.exists(UserName, QStringLiteral("a.txt")));
        }

        if (dismissed) {
            // Stopped, nothing removed; the next run asks again.
            box->reject();
            // Rejecting ends the run, and the folder is no longer paused afterwards, so it is not
            // stuck once the question is gone.
            QVERIFY(finished.wait(60000));
            QVERIFY(!folder.syncPaused());
            QVERIFY(_server.exists(UserName, QStringLiteral("a.txt")));
            QVERIFY(_server.exists(UserName, QStringLiteral("b.txt")));
            // Dismissing is not remembered as an answer. The files are still missing locally and
            // still in the journal, so the second run finds the same deletion and asks anew.
            folder.startSync();
            QTRY_VERIFY_WITH_TIMEOUT(findRemoveAllFilesBox(), 30000);
            findRemoveAllFilesBox()->reject();
            QVERIFY(finished.wait(60000));
            QVERIFY(_server.exists(UserName, QStringLiteral("a.txt")));
            return;
        }
        // Found by object name and not by position, since the order of buttons in a message box
        // depends on the platform. The text is compared separately.
        auto *button = box->findChild<QPushButton *>(
            restore ? QStringLiteral("restoreFilesButton") : QStringLiteral("proceedWithDeletionButton"));
        QVERIFY(button);
        QCOMPARE(button->text(), restore ? QStringLiteral("Restore Files from Server") : QStringLiteral("Proceed with Deletion"));
        button->click();
        QVERIFY(finished.wait(60000));
        QVERIFY(!folder.syncPaused());

        // With "proceed" both files have to be gone from the server, with "restore" both have to
        // be there, so the expected value is `restore` itself.
        QCOMPARE(_server.exists(UserName, QStringLiteral("a.txt")), restore);
        QCOMPARE(_server.exists(UserName, QStringLiteral("b.txt")), restore);
        if (restore) {
            // The journal was forgotten and the folder asked for a run that brings them back.
            SyncJournalFileRecord record;
            QVERIFY(folder.journalDb()->getFileRecord(QStringLiteral("a.txt"), &record));
            QVERIFY(!record.isValid());
            // Restoring takes two runs: the one that asked ends without touching the server, and
            // the queue signal shows that another was requested. The test then carries that run
            // out itself.
            QVERIFY(!queue.isEmpty());
            QCOMPARE(runSync(folder).status(), SyncResult::Success);
            QCOMPARE(Test::readFile(local(QStringLiteral("a.txt"))), QByteArray("a"));
        }
    }

    void testAccountSyncRequestGoesThroughTheFolderManager()
    {
        Folder &folder = makeFolder(definition());
        QSignalSpy queue(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        QSignalSpy started(&folder, &Folder::syncStarted);
        // The account's signal has to end in the manager's queue, not in a direct start. Checked
        // right after the emit, without an event loop in between, so exactly one queue change and
        // no run are expected.
        Q_EMIT _account->wantsFoldersSynced();
        QCOMPARE(queue.count(), 1);
        QVERIFY(!folder.syncEngine().isSyncRunning());
        QCOMPARE(started.count(), 0);
    }

    // Local changes -------------------------------------------------------------------------

    void testChangesOutsideTheFolderAreIgnored_data()
    {
        QTest::addColumn<QString>("relativeToRoot");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("inside") << "sync/new.txt" << true;
        // The path begins with the same characters as the folder's own, _root/sync, so a prefix
        // comparison that ignores the slash would accept it.
        QTest::newRow("shared prefix") << "sync2/new.txt" << false;
        QTest::newRow("other case") << "Sync/new.txt" << false;
        // Lies inside the folder but its name matches an exclude pattern, so it is dropped for
        // another reason than the two rows before.
        QTest::newRow("excluded") << "sync/new.txt~" << false;
    }

    void testChangesOutsideTheFolderAreIgnored()
    {
        QFETCH(QString, relativeToRoot);
        Folder &folder = makeFolder(definition());
        const QString path = _root + QLatin1Char('/') + relativeToRoot;
        QVERIFY(Test::writeFile(path, "x"));
        QSignalSpy changed(&folder, &Folder::watchedFileChangedExternally);
        // Called directly instead of waiting for the file watcher, which would not report paths
        // outside the folder in the first place.
        folder.slotWatchedPathChanged(path, Folder::ChangeReason::Other);
        QTEST(!changed.isEmpty(), "accepted");
    }

    void testUnchangedFileIsSpuriousButReleasedLockIsNot_data()
    {
        QTest::addColumn<int>("pinState");
        QTest::addColumn<bool>("unlock");
        QTest::addColumn<bool>("reported");
        // The same unchanged file in three situations. It is dropped as spurious if the pin state
        // is known, but reported if the state is Unspecified or if the event is a released lock,
        // where the content need not have changed.
        QTest::newRow("known pin state") << int(PinState::AlwaysLocal) << false << false;
        QTest::newRow("unspecified pin state") << int(PinState::Unspecified) << false << true;
        QTest::newRow("released lock") << int(PinState::AlwaysLocal) << true << true;
    }

    void testUnchangedFileIsSpuriousButReleasedLockIsNot()
    {
        QFETCH(int, pinState);
        QFETCH(bool, unlock);
        QVERIFY(writeLocal(local(QStringLiteral("same.txt")), "same"));
        // VfsOff would not keep the pin state set below, so the rows could not differ. This one
        // stores it and hands it back.
        Folder &folder = makeFolder(definition(), std::make_unique<PinStateVfs>());
        // A record that matches the file, written without a run, so the engine touched nothing.
        SyncJournalFileRecord record;
        record._path = "same.txt";
        record._type = LowSyncEnums::ItemTypeFile;
        // Time and size are what make the record match: writeLocal() gave the file OldMtime and
        // its content "same" is 4 bytes long.
        record._modtime = OldMtime;
        record._fileSize = 4;
        record._etag = "e";
        record._fileId = "1";
        QVERIFY(folder.journalDb()->setFileRecord(record));
        QVERIFY(folder.vfs().setPinState(QStringLiteral("same.txt"), PinState(pinState)));

        QSignalSpy changed(&folder, &Folder::watchedFileChangedExternally);
        folder.slotWatchedPathChanged(local(QStringLiteral("same.txt")),
            unlock ? Folder::ChangeReason::UnLock : Folder::ChangeReason::Other);
        QTEST(!changed.isEmpty(), "reported");
    }

    void testLockRequestsRunOneAtATime()
    {
        QVERIFY(_server.putFile(UserName, QStringLiteral("a.docx"), "a", OldMtime));
        QVERIFY(_server.putFile(UserName, QStringLiteral("b.docx"), "b", OldMtime));
        Folder &folder = makeFolder(definition());
        // The files need journal records before they can be locked, since the lock state is kept
        // in those records.
        QCOMPARE(runSync(folder).status(), SyncResult::Success);
        _server.clearRequestLog();

        QSignalSpy successes(_account.data(), &Account::lockFileSuccess);
        QSignalSpy queue(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        // -1 means that no answer has come yet. At the first one the LOCK requests the server has
        // logged are counted: 1 means the second file waited its turn, 2 would mean both were sent
        // together.
        int locksWhenFirstAnswered = -1;
        connect(_account.data(), &Account::lockFileSuccess, this, [&] {
            if (locksWhenFirstAnswered < 0) {
                locksWhenFirstAnswered = 0;
                for (const auto &request : _server.requestLog())
                    locksWhenFirstAnswered += request.method == "LOCK" ? 1 : 0;
            }
        });
        folder.slotLockedFilesFound({local(QStringLiteral("a.docx")), local(QStringLiteral("b.docx"))});
        // The second success shows that the queue moves on after the first answer and does not
        // stop there.
        QTRY_COMPARE_WITH_TIMEOUT(successes.count(), 2, 30000);
        QCOMPARE(locksWhenFirstAnswered, 1);
        QVERIFY(queue.count() >= 1); // a run follows each success
        for (const QString &name : {QStringLiteral("a.docx"), QStringLiteral("b.docx")}) {
            SyncJournalFileRecord record;
            QVERIFY(folder.journalDb()->getFileRecord(name, &record));
            QVERIFY2(record._lockInfo._locked, qPrintable(name));
        }
    }

    // Another request of the account (an edit-locally lock) is answered while the folder's own
    // is still on the server: the folder must not take that answer for its own and go on.
    void testLockAnswerOfAnotherRequestIsNotTaken()
    {
        for (const char *name : { "a.docx", "b.docx", "c.docx" })
            QVERIFY(_server.putFile(UserName, QString::fromLatin1(name), "x", OldMtime));
        Folder &folder = makeFolder(definition());
        QCOMPARE(runSync(folder).status(), SyncResult::Success);
        TestServer::Fault slow;
        slow.method = "LOCK";
        slow.pathPattern = QStringLiteral("/a\\.docx$");
        // Holds back the answer for a.docx for 1.5 seconds, long enough for the lock of b.docx to
        // be answered while the folder still waits.
        slow.delayMs = 1500;
        _server.injectFault(slow);
        _server.clearRequestLog();

        QSignalSpy successes(_account.data(), &Account::lockFileSuccess);
        int laterLocksWhenFirstAnswered = -1;
        connect(_account.data(), &Account::lockFileSuccess, this, [&] {
            const auto a = QStringLiteral("/a.docx");
            // Answers that come while a.docx is still in progress are passed over, so the count is
            // taken once, when the folder's own request is done.
            if (laterLocksWhenFirstAnswered >= 0
                || _account->isLockStatusChangeInprogress(a, SyncFileItem::LockStatus::LockedItem))
                return;
            laterLocksWhenFirstAnswered = 0;
            for (const auto &request : _server.requestLog()) {
                if (request.method == "LOCK" && request.path.endsWith(QStringLiteral("/c.docx")))
                    ++laterLocksWhenFirstAnswered;
            }
        });
        // Two separate calls: the first puts a.docx on its way, the second has to queue c.docx
        // behind it.
        folder.slotLockedFilesFound({ local(QStringLiteral("a.docx")) });
        folder.slotLockedFilesFound({ local(QStringLiteral("c.docx")) });
        SyncJournalFileRecord record;
        QVERIFY(folder.journalDb()->getFileRecord(QStringLiteral("b.docx"), &record));
        // Goes through the account directly and not through the folder's queue, but reports with
        // the same signal. If the folder took it for the answer to a.docx, it would send c.docx
        // early and the count would be 1 instead of 0.
        _account->setLockFileState(QStringLiteral("/b.docx"), folder.remotePathTrailingSlash(), folder.path(),
            QString::fromUtf8(record._etag), folder.journalDb(), SyncFileItem::LockStatus::LockedItem,
            SyncFileItem::LockOwnerType::TokenLock);
        QTRY_COMPARE_WITH_TIMEOUT(successes.count(), 3, 30000);
        QCOMPARE(laterLocksWhenFirstAnswered, 0);
        for (const QString &name : { QStringLiteral("a.docx"), QStringLiteral("b.docx"), QStringLiteral("c.docx") }) {
            QVERIFY(folder.journalDb()->getFileRecord(name, &record));
            QVERIFY2(record._lockInfo._locked, qPrintable(name));
        }
    }

    // Mends -----------------------------------------------------------------------------------

    void testCaseClashCopyRemovedOnlyWhenRecorded()
    {
        Folder &folder = makeFolder(definition());
        QVERIFY(writeLocal(local(QStringLiteral("a (case clash).txt")), "copy"));
        QVERIFY(writeLocal(local(QStringLiteral("unrecorded.txt")), "keep"));
        QVERIFY(Test::writeFile(_root + QStringLiteral("/outside.txt"), "keep"));

        ConflictRecord record;
        record.path = "a (case clash).txt";
        record.basePath = "A.txt";
        folder.journalDb()->setCaseConflictRecord(record);
        ConflictRecord escaping;
        // Recorded like a real copy but pointing out of the folder. A check for the record alone
        // would let it through and delete the file beside the folder, so the path itself has to be
        // refused.
        escaping.path = "../outside.txt";
        escaping.basePath = "x";
        folder.journalDb()->setCaseConflictRecord(escaping);

        // This file lies in the folder but has no record, so it is an ordinary file of the user
        // and has to stay.
        folder.acceptCaseClashConflictFileName(QStringLiteral("unrecorded.txt"));
        folder.acceptCaseClashConflictFileName(QStringLiteral("../outside.txt"));
        QVERIFY(QFile::exists(local(QStringLiteral("unrecorded.txt"))));
        QVERIFY(QFile::exists(_root + QStringLiteral("/outside.txt")));

        folder.acceptCaseClashConflictFileName(QStringLiteral("a (case clash).txt"));
        QVERIFY(!QFile::exists(local(QStringLiteral("a (case clash).txt"))));
        // The record goes along with the file, otherwise the journal would keep listing a conflict
        // that no longer exists.
        QVERIFY(!folder.journalDb()->caseConflictRecordByPath(QStringLiteral("a (case clash).txt")).isValid());
    }

    void testSelectiveSyncLists()
    {
        Folder &folder = makeFolder(definition());
        folder.blacklistPath(QStringLiteral("Big"));
        // A path is on one of the two lists at a time: allowing it takes it off the black list.
        // The journal stores it with a trailing slash, so Big is read back as Big/.
        folder.whitelistPath(QStringLiteral("Big"));
        bool ok = false;
        QCOMPARE(folder.journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok),
            QStringList{QStringLiteral("Big/")});
        QVERIFY(folder.journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        // The migrated path comes with a leading slash, which is dropped while the trailing one is
        // added: /Old becomes Old/.
        folder.migrateBlackListPath(QStringLiteral("/Old"));
        QCOMPARE(folder.journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList{QStringLiteral("Old/")});
    }

    // A big folder the engine reports waits for the user's decision on the undecided list; a
    // new one is left out meanwhile, an existing one is left out or kept as the setting says.
    void testBigFolderLists_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<bool>("stopSyncing");
        QTest::addColumn<bool>("decidedBefore");
        QTest::addColumn<QStringList>("black");
        QTest::addColumn<QStringList>("white");
        const QStringList big { QStringLiteral("Big/") };
        QTest::newRow("new") << false << false << false << big << QStringList();
        QTest::newRow("existing, stops syncing") << true << true << false << big << QStringList();
        QTest::newRow("existing, keeps syncing") << true << false << false << QStringList() << big;
        // The earlier decision outweighs the setting: although folders over the limit should stop
        // syncing, Big/ stays on the white list, is not put up for decision and is not announced.
        QTest::newRow("existing, decided before") << true << true << true << QStringList() << big;
    }

    void testBigFolderLists()
    {
        QFETCH(bool, existing);
        QFETCH(bool, stopSyncing);
        QFETCH(bool, decidedBefore);
        QFETCH(QStringList, black);
        QFETCH(QStringList, white);
        // The setting is stored in the configuration and outlives the row, so the old value is
        // kept and put back however the test ends.
        const bool stopBefore = ConfigFile().stopSyncingExistingFoldersOverLimit();
        const auto restore = qScopeGuard([stopBefore] { ConfigFile().setStopSyncingExistingFoldersOverLimit(stopBefore); });
        ConfigFile().setStopSyncingExistingFoldersOverLimit(stopSyncing);
        Folder &folder = makeFolder(definition());
        if (decidedBefore)
            folder.whitelistPath(QStringLiteral("Big"));
        QSignalSpy announced(&folder, &Folder::newBigFolderDiscovered);
        if (existing)
            QVERIFY(QMetaObject::invokeMethod(&folder, "slotExistingFolderNowBig", Q_ARG(QString, QStringLiteral("Big"))));
        else
            QVERIFY(QMetaObject::invokeMethod(&folder, "slotNewBigFolderDiscovered",
                Q_ARG(QString, QStringLiteral("Big")), Q_ARG(bool, false)));

        bool ok = false;
        SyncJournalDb *journal = folder.journalDb();
        QCOMPARE(journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), black);
        QCOMPARE(journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), white);
        // Still undecided even where the black or white list already has it: those hold what
        // applies meanwhile, this one that the user has yet to answer.
        QCOMPARE(journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok),
            decidedBefore ? QStringList() : QStringList { QStringLiteral("Big/") });
        QCOMPARE(announced.size(), decidedBefore ? 0 : 1);
    }

    // An existing folder over the limit also lands in the tray, where the user can decide.
    void testExistingBigFolderAsksInTheTray_data()
    {
        QTest::addColumn<bool>("stopSyncing");
        QTest::addColumn<QStringList>("verbs");
        // The choice offered is the opposite of what happens by default. A folder that stopped can
        // be allowed, while one that goes on syncing can be confirmed or stopped.
        QTest::newRow("stops syncing") << true << QStringList { QStringLiteral("WHITELIST_FOLDER") };
        QTest::newRow("keeps syncing") << false
                                       << QStringList { QStringLiteral("WHITELIST_FOLDER"),
                                              QStringLiteral("BLACKLIST_FOLDER") };
    }

    void testExistingBigFolderAsksInTheTray()
    {
        QFETCH(bool, stopSyncing);
        QFETCH(QStringList, verbs);
        const bool stopBefore = ConfigFile().stopSyncingExistingFoldersOverLimit();
        const auto restore = qScopeGuard([stopBefore] { ConfigFile().setStopSyncingExistingFoldersOverLimit(stopBefore); });
        ConfigFile().setStopSyncingExistingFoldersOverLimit(stopSyncing);
        Folder &folder = makeFolder(definition());
        // The user model is a single object for the process, so the user is added for the first
        // row and found again for the second.
        if (!UserModel::instance()->findUserForAccount(_accountState.data()))
            UserModel::instance()->addUserForAccount(_accountState, true);
        QVERIFY(UserModel::instance()->findUserForAccount(_accountState.data()));
        // The flag turns into a digit, giving Big1 and Big0. Activities of the first row stay in
        // the shared model, and different names keep them out of the second row's result.
        const QString bigFolder = QStringLiteral("Big%1").arg(stopSyncing);
        QVERIFY(QMetaObject::invokeMethod(&folder, "slotExistingFolderNowBig", Q_ARG(QString, bigFolder)));

        const QString expectedFile = folder.cleanPath() + QLatin1Char('/') + bigFolder + QLatin1Char('/');
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QVERIFY(model);
        QStringList found;
        for (const Activity &activity : model->displayedList()) {
            if (activity._file != expectedFile)
                continue;
            QCOMPARE(activity._type, Activity::NotificationType);
            // Collects the verbs over the matching activities together, so a notification added
            // twice would double the list and fail the comparison.
            for (const ActivityLink &link : activity._links)
                found.append(link.verbText());
        }
        QCOMPARE(found, verbs);
    }

    void testVirtualFilesModeKeptAcrossOffAndOn()
    {
        if (!isVfsPluginAvailable(Vfs::WithSuffix) || !isVfsPluginAvailable(Vfs::WindowsCfApi))
            QSKIP("The virtual-files plug-ins are not built");
        QVERIFY(_server.putFile(UserName, QStringLiteral("doc.txt"), "content", OldMtime));
        FolderDefinition def = definition();
        def.virtualFilesMode = Vfs::WithSuffix;
        Folder &folder = makeFolder(def, createVfsFromPlugin(Vfs::WithSuffix));
        // With the root kept online only, remote files arrive as placeholders instead of with
        // their content.
        folder.setRootPinState(PinState::OnlineOnly);
        QCOMPARE(runSync(folder).status(), SyncResult::Success);

        folder.setVirtualFilesEnabled(false);
        QCOMPARE(folder.vfs().mode(), Vfs::Off);
        // Where the Cloud Files mode would be offered first, the folder still goes back to its own.
        folder.setVirtualFilesEnabled(true);
        // Both plug-ins are available at this point, so going back to the suffix mode shows that
        // the folder remembered its own.
        QCOMPARE(folder.vfs().mode(), Vfs::WithSuffix);
        QCOMPARE(accountSettings()->value(QStringLiteral("FoldersWithPlaceholders/f1/virtualFilesMode")).toString(),
            QStringLiteral("suffix"));
        folder.setRootPinState(PinState::OnlineOnly);
        QCOMPARE(runSync(folder).status(), SyncResult::Success);
        // The placeholder carries the suffix and the plain name is gone, so the mode works again
        // after the round trip and is not just reported.
        QVERIFY(QFile::exists(local(QStringLiteral("doc.txt.tolvane"))));
        QVERIFY(!QFile::exists(local(QStringLiteral("doc.txt"))));

        // The mode it had outlives a restart while virtual files are off.
        folder.setVirtualFilesEnabled(false);
        FolderDefinition reloaded;
        {
            const auto settings = accountSettings();
            // With virtual files off the definition is back in the Folders group, while it stood
            // in FoldersWithPlaceholders when they were on.
            settings->beginGroup(QStringLiteral("Folders"));
            settings->beginGroup(QStringLiteral("f1"));
            QCOMPARE(settings->value(QStringLiteral("lastVirtualFilesMode")).toString(), QStringLiteral("suffix"));
            FolderDefinition::load(*settings, QStringLiteral("f1"), &reloaded);
        }
        QCOMPARE(reloaded.virtualFilesMode, Vfs::Off);
        // Two separate values survive the reload: the mode in force, which is off, and the one to
        // return to.
        QCOMPARE(reloaded.lastVirtualFilesMode, Vfs::WithSuffix);
        // The first folder has to close its journal before a second one is made on the same
        // directory.
        _folder.reset();
        Folder &again = makeFolder(reloaded);
        QCOMPARE(again.virtualFilesModeToEnable(), Vfs::WithSuffix);
    }

    // Unloading a folder (the program quits) stops its plug-in but keeps its sync root: the
    // system then refuses to open its placeholders until the program is back, where a root that
    // is gone would let readers see the placeholders' empty content. Removal unregisters it.
    void testUnloadedCloudFilesFolderKeepsItsSyncRoot()
    {
        if (!isVfsPluginAvailable(Vfs::WindowsCfApi))
            QSKIP("The virtual-files plug-ins are not built");
        FolderDefinition def = definition();
        def.virtualFilesMode = Vfs::WindowsCfApi;
        makeFolder(def, createVfsFromPlugin(Vfs::WindowsCfApi));
        const QString root = QDir::cleanPath(local());
        // The test leaves the root registered on purpose, so this clears it from the system when
        // the test ends, whichever way it ends.
        auto unregister = qScopeGuard([&root] { (void)CloudFiles::unregisterSyncRoot(root); });
        // Checked before the unload too, so that the same check afterwards says something about
        // the unload and not about a registration that was never there.
        QVERIFY(CloudFiles::registeredSyncRoot(root, nullptr, nullptr));
        _folder.reset();
        QVERIFY(CloudFiles::registeredSyncRoot(root, nullptr, nullptr));
    }

    void testLastModeNoLongerOfferedHere()
    {
        if (!isVfsPluginAvailable(Vfs::WithSuffix) || !isVfsPluginAvailable(Vfs::WindowsCfApi))
            QSKIP("The virtual-files plug-ins are not built");
        FolderDefinition def = definition();
        def.lastVirtualFilesMode = Vfs::WindowsCfApi;
        Folder &folder = makeFolder(def);
        // Expected just where the process has the capability. Elsewhere the filter cannot run and
        // this half is left out.
        if (Test::threadHasEffectiveSysAdmin())
            QCOMPARE(folder.virtualFilesModeToEnable(), Vfs::WindowsCfApi);
        // Its filter cannot run for a user without the capability: the mode that works here.
        Test::SysAdminCapabilityDropped dropped;
        QVERIFY(dropped.dropped());
        // Asked of the same folder as before the capability was dropped, so the answer has to be
        // worked out at the call and not once when the folder is made.
        QCOMPARE(folder.virtualFilesModeToEnable(), Vfs::WithSuffix);
    }

    // Where the cloud-files filter cannot run, another program reading a placeholder gets the
    // empty stand-in of its content, and what it appends would be taken for an edit: the folder
    // keeps its mode but does not sync, and its status says why.
    void testCloudFilesFolderWhereItsFilterCannotRunDoesNotSync()
    {
        if (!isVfsPluginAvailable(Vfs::WindowsCfApi))
            QSKIP("The virtual-files plug-ins are not built");
        QVERIFY(_server.putFile(UserName, QStringLiteral("doc.txt"), "content", OldMtime));
        FolderDefinition def = definition();
        def.virtualFilesMode = Vfs::WindowsCfApi;
        const QString root = QDir::cleanPath(local());
        // Declared before the object that drops the capability, so it runs after that object has
        // been destroyed.
        auto unregister = qScopeGuard([&root] { (void)CloudFiles::unregisterSyncRoot(root); });
        Test::SysAdminCapabilityDropped dropped;
        QVERIFY(dropped.dropped());
        // Created after the capability is gone, because the folder finds out during its set-up
        // whether the filter can run.
        Folder &folder = makeFolder(def, createVfsFromPlugin(Vfs::WindowsCfApi));
        QCOMPARE(folder.vfs().mode(), Vfs::WindowsCfApi);
        // The mode is kept while syncing is refused. Falling back to another mode would hide the
        // problem and change the files on disk.
        QVERIFY(!folder.canSync());
        QCOMPARE(folder.syncResult().status(), SyncResult::SetupError);
        const QString shown = folder.syncResult().errorStrings().join(QLatin1Char('\n'));
        QVERIFY2(shown.contains(QStringLiteral("CAP_SYS_ADMIN")) && shown.contains(QStringLiteral("does not sync")),
            qPrintable(shown));
        QCOMPARE(_server.fileContent(UserName, QStringLiteral("doc.txt")), QByteArray("content"));
        QVERIFY(!QFile::exists(local(QStringLiteral("doc.txt"))));
    }

    void testFolderDoesNotSyncWhilePlaceholdersAreUnguarded()
    {
        auto vfs = std::make_unique<GuardedVfs>();
        // The folder takes ownership of the mode, so this plain pointer is kept to drive it. It is
        // valid as long as the folder keeps that mode.
        GuardedVfs *guard = vfs.get();
        Folder &folder = makeFolder(definition(), std::move(vfs));
        QVERIFY(folder.canSync());
        QSignalSpy canSyncChanged(&folder, &Folder::canSyncChanged);

        const QString reason = QStringLiteral("The cloud-files filter is not running.");
        guard->setUnguarded(reason);
        QVERIFY(!folder.canSync());
        QCOMPARE(folder.syncResult().status(), SyncResult::SetupError);
        QCOMPARE(folder.syncResult().errorStrings(), QStringList { reason });
        QCOMPARE(canSyncChanged.size(), 1);
        guard->setUnguarded(reason); // told again: no second error line
        QCOMPARE(folder.syncResult().errorStrings(), QStringList { reason });

        // A new filter guards them again: the folder syncs, the message is gone.
        guard->setUnguarded(QString());
        QVERIFY(folder.canSync());
        QVERIFY(folder.syncResult().errorStrings().isEmpty());
        QVERIFY(folder.syncResult().status() != SyncResult::SetupError);
        // One signal for losing the guard and one for getting it back. The repeated report in
        // between added none, or the count would be 3.
        QCOMPARE(canSyncChanged.size(), 2);
        QCOMPARE(runSync(folder).status(), SyncResult::Success);
    }

    void testHydrationOfSuffixPlaceholder()
    {
        if (!isVfsPluginAvailable(Vfs::WithSuffix))
            QSKIP("The suffix plug-in is not built");
        QVERIFY(_server.putFile(UserName, QStringLiteral("doc.txt"), "content", OldMtime));
        FolderDefinition def = definition();
        def.virtualFilesMode = Vfs::WithSuffix;
        _folder = std::make_unique<Folder>(def, _accountState.data(), createVfsFromPlugin(Vfs::WithSuffix));
        Folder &folder = *_folder;
        // As the folder wizard leaves a new folder with virtual files.
        folder.setRootPinState(PinState::OnlineOnly);
        QCOMPARE(runSync(folder).status(), SyncResult::Success);
        const QString suffix = folder.vfs().fileSuffix();
        QVERIFY(QFile::exists(local(QStringLiteral("doc.txt") + suffix)));

        // Takes the name as it is on disk, with the suffix. The call itself brings no content: the
        // run after it does the download.
        folder.implicitlyHydrateFile(QStringLiteral("doc.txt") + suffix);
        QCOMPARE(runSync(folder).status(), SyncResult::Success);
        // The content now stands under the plain name, so hydration renames the file as well as
        // filling it.
        QCOMPARE(Test::readFile(local(QStringLiteral("doc.txt"))), QByteArray("content"));
    }
};

TLN_TEST_WIDGETS_MAIN(TestFolder)
#include "tst_folder.moc"
