// The folder manager: set-up from the settings, aliases, the scheduling rules, runs with a real
// engine against the test server, paths of new folders, wipes and the tray summary.

#include "foldertestsupport.h"

#include "capabilities.h"
#include "networkjobs.h"
#include "progressdispatcher.h"
#include "pushnotifications.h"

#include <QApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>

#include <unistd.h>

using namespace TLN;
using namespace std::chrono_literals;
using TLN::TestServer::CorvathTestServer;

namespace {
// The ETag test writes this name out in its expected request path,
// "/remote.php/dav/files/alice/Etag", so changing the value here means changing that prefix too.
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");
const QString Password = QStringLiteral("secret");
} // namespace

// The server and the two connected accounts last for the whole run, while the folder manager is
// built anew around each test function and each data row. Folder pointers from addFolder() belong
// to that manager and must not be used once it has unloaded them. Tests that need another account
// add their own and delete it at the end, because _alice and _bob carry over from one test to the
// next.
class TestFolderMan : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Set once from the started server and without a user name. Tests that need an account's URL
    // copy it and set the user on the copy, so the shared value stays neutral.
    QUrl _base;
    // Added with id "0", so its folders are stored below "Accounts/0" in the settings; _bob has id
    // "1" and "Accounts/1". The fixtures write those paths literally and depend on the ids.
    AccountState *_alice = nullptr;
    AccountState *_bob = nullptr;
    // Only one manager may exist at a time: cleanup() checks that FolderMan::instance() is null
    // again before init() makes the next one.
    std::unique_ptr<FolderMan> _folderMan;

    // The canonical path has links resolved, so it can be compared as a string with the paths the
    // folders report even when the temporary directory is reached through a link.
    // canonicalFilePath() gives an empty string for a missing path, so the directory has to exist
    // by then.
    QString newDir(const QString &name) { return QFileInfo(Test::TestEnvironment::makeTempDir(name)).canonicalFilePath(); }

    // The alias is a wish: if it is taken, reserved or empty, the folder comes back under a number
    // instead, as freeAliases() shows. Look at alias() on the result when the name matters.
    Folder *addFolder(AccountState *account, const QString &alias, const QString &localPath, const QString &remote = QStringLiteral("/"))
    {
        return _folderMan->addFolder(account, Test::definition(alias, localPath, remote));
    }

    // Removes the whole "Accounts" group, which includes the folder entries of both accounts. The
    // account objects already in memory are not touched, so the tests go on using them.
    static void clearFolderSettings()
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        settings.remove(QStringLiteral("Accounts"));
        settings.sync();
    }

    // Writes one stored folder of account "0", one settings key per map entry, such as
    // "Accounts/0/Folders/Docs/localPath". The alias becomes part of a key in which a slash
    // separates groups, so the caller has to pass it escaped already.
    static void writeFolder(const QString &group, const QString &alias, const QVariantMap &keys)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            settings.setValue(QStringLiteral("Accounts/0/%1/%2/%3").arg(group, alias, it.key()), it.value());
        settings.sync();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // This has to come before anything that opens the settings, so that the accounts and
        // folders of the tests are written to a temporary directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(Alice, Password, QStringLiteral("Alice A."));
        _server.addUser(Bob, Password, QStringLiteral("Bob B."));
        _alice = Test::addConnectedAccount(_base, QStringLiteral("0"), Alice, Password);
        _bob = Test::addConnectedAccount(_base, QStringLiteral("1"), Bob, Password);
        // addConnectedAccount() only logs a warning when the connection is not made within 10
        // seconds, so a failed login has to be caught here, before the tests build on it.
        QVERIFY(_alice->isConnected());
        QVERIFY(_bob->isConnected());
        // Capturing starts after the logins, so the messages they cause are not recorded.
        Test::startCapturingMessages();
    }

    // Runs before each test function and each data row. The settings are emptied before the
    // manager is constructed, and the messages are cleared after it, so the message counts in a
    // test cover only what that test does.
    void init()
    {
        clearFolderSettings();
        _folderMan = std::make_unique<FolderMan>();
        Test::capturedMessages().clear();
    }

    // Qt Test calls this even when a check has made the test function return early, so a failing
    // test does not leave its folders to the next one. A test may have unloaded its folders
    // already; unloading an empty manager is allowed and returns 0.
    void cleanup()
    {
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
        QVERIFY(!FolderMan::instance());
    }

    // ---- aliases and set-up -----------------------------------------------------------------

    void escapeAlias_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("group");
        QTest::newRow("plain") << "Documents" << "Documents";
        // Each special character becomes one token: "/" gives "__SLASH__", ":" gives "__COLON__",
        // and "[1]" gives "__PAR_OPEN__1__PAR_CLOSE__". Despite the token names, only square
        // brackets are replaced; the next row shows round ones passing through.
        QTest::newRow("slash colon brackets") << "a/b:c[1]" << "a__SLASH__b__COLON__c__PAR_OPEN__1__PAR_CLOSE__";
        QTest::newRow("parentheses stay") << "Work (old)" << "Work (old)";
        // Eight special characters in a row give eight tokens that touch, with four underscores
        // between the words. Unescaping has to split them at the right places to return the same
        // alias.
        QTest::newRow("all") << "\\?%*|\"<>" << "__BSLASH____QMARK____PERCENT____STAR____PIPE____QUOTE____LESS_THAN____GREATER_THAN__";
    }

    // Checks both directions, because the escaped form is the settings group and the alias has to
    // be recovered from it at the next start.
    void escapeAlias()
    {
        QFETCH(QString, alias);
        QFETCH(QString, group);
        QCOMPARE(FolderMan::escapeAlias(alias), group);
        QCOMPARE(FolderMan::unescapeAlias(group), alias);
    }

    // Ten stored folders are laid out and eight of them load. The other two are too new, one
    // through its own version and one through the version of its group, and they must be skipped
    // without being changed.
    void setupFromFixtureLayouts()
    {
        const QString docs = newDir(QStringLiteral("docs"));
        const QString multi = newDir(QStringLiteral("multi"));
        const QString placeholders = newDir(QStringLiteral("placeholders"));
        const QString escaped = newDir(QStringLiteral("escaped"));
        const QString oldJournal = newDir(QStringLiteral("oldjournal"));
        const QString absoluteJournal = newDir(QStringLiteral("absjournal"));
        const QString legacyFlag = newDir(QStringLiteral("legacyflag"));
        const QString tooNew = newDir(QStringLiteral("toonew"));
        const QString tooNewGroup = newDir(QStringLiteral("toonewgroup"));

        // An old client's journal name that still exists is kept; one that does not is replaced.
        QVERIFY(Test::writeFile(oldJournal + QStringLiteral("/._sync_kept.db"), QByteArray()));
        // A journal that an old client kept outside the folder moves into it.
        const QString outside = newDir(QStringLiteral("outside")) + QStringLiteral("/journal.db");
        QVERIFY(Test::writeFile(outside, "not really a database"));

        // The map is taken by value so that it can be completed and returned. A version given by
        // the caller survives because it is read back with 2 as the default: the row with version
        // 14 keeps 14, and a row without one gets 2. The local and target paths are always
        // overwritten.
        const auto keys = [](const QString &local, QVariantMap extra = {}) {
            extra.insert(QStringLiteral("localPath"), local);
            extra.insert(QStringLiteral("targetPath"), QStringLiteral("/"));
            extra.insert(QStringLiteral("version"), extra.value(QStringLiteral("version"), 2));
            return extra;
        };
        writeFolder(QStringLiteral("Folders"), QStringLiteral("Docs"), keys(docs));
        writeFolder(QStringLiteral("Multifolders"), QStringLiteral("Multi"), keys(multi));
        writeFolder(QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("Placeholders"),
            keys(placeholders, { { QStringLiteral("virtualFilesMode"), QStringLiteral("off") } }));
        writeFolder(QStringLiteral("Folders"), FolderMan::escapeAlias(QStringLiteral("a/b:c[1]")), keys(escaped));
        writeFolder(QStringLiteral("Folders"), QStringLiteral("OldJournal"),
            keys(oldJournal, { { QStringLiteral("journalPath"), QStringLiteral("._sync_kept.db") } }));
        // The local path goes through ".." to a directory that this test never creates. The entry
        // still counts among the eight loaded folders, so a missing local directory does not drop
        // a definition.
        writeFolder(QStringLiteral("Folders"), QStringLiteral("MissingOldJournal"),
            keys(docs + QStringLiteral("/../docs2"), { { QStringLiteral("journalPath"), QStringLiteral("._sync_gone.db") } }));
        writeFolder(QStringLiteral("Folders"), QStringLiteral("AbsoluteJournal"),
            keys(absoluteJournal, { { QStringLiteral("journalPath"), outside } }));
        // Version 1 together with "usePlaceholders" is what sets off the migration message counted
        // below. No other entry has that key, hence the expected count of exactly 1.
        writeFolder(QStringLiteral("Folders"), QStringLiteral("LegacyFlag"),
            keys(legacyFlag, { { QStringLiteral("version"), 1 }, { QStringLiteral("virtualFilesMode"), QStringLiteral("off") },
                                 { QStringLiteral("usePlaceholders"), true } }));
        // Version 14 is above the 2 that this program writes. As the version belongs to the folder
        // entry, only that entry is ignored and its neighbours in "Folders" still load.
        writeFolder(QStringLiteral("Folders"), QStringLiteral("TooNew"), keys(tooNew, { { QStringLiteral("version"), 14 } }));
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            // Here the version belongs to the group, beside its folders. The same number 2 that is
            // accepted on a folder entry is too new for the group, so everything below it is
            // skipped. The enclosing block ends the QSettings object, which writes the values out
            // before the manager reads them.
            settings.setValue(QStringLiteral("Accounts/1/Multifolders/version"), 2);
            settings.setValue(QStringLiteral("Accounts/1/Multifolders/Future/localPath"), tooNewGroup);
            settings.setValue(QStringLiteral("Accounts/1/Multifolders/Future/targetPath"), QStringLiteral("/"));
        }

        // The two lists differ in scope: a group that is too new is named as a whole in the first,
        // a single folder that is too new in the second. Listing the keys changes nothing, and the
        // end of this test finds both entries still stored.
        QStringList deleteKeys, ignoreKeys;
        FolderMan::backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);
        QCOMPARE(deleteKeys, QStringList { QStringLiteral("Accounts/1/Multifolders") });
        QCOMPARE(ignoreKeys, QStringList { QStringLiteral("Accounts/0/Folders/TooNew") });

        QSignalSpy listChanged(_folderMan.get(), &FolderMan::folderListChanged);
        QCOMPARE(_folderMan->setupFolders(), 8);
        QVERIFY(listChanged.count() >= 1);
        // The keys are the unescaped aliases in QString order, where capitals sort before small
        // letters; that is why "a/b:c[1]" comes last.
        QCOMPARE(_folderMan->map().keys(),
            QStringList({ QStringLiteral("AbsoluteJournal"), QStringLiteral("Docs"), QStringLiteral("LegacyFlag"),
                QStringLiteral("MissingOldJournal"), QStringLiteral("Multi"), QStringLiteral("OldJournal"),
                QStringLiteral("Placeholders"), QStringLiteral("a/b:c[1]") }));
        // One message for "TooNew" and one for "Future".
        QCOMPARE(Test::countMessages(QStringLiteral("is too new, ignoring")), 2);

        QCOMPARE(_folderMan->folder(QStringLiteral("a/b:c[1]"))->path(), escaped + QLatin1Char('/'));
        QCOMPARE(_folderMan->folder(QStringLiteral("OldJournal"))->definition().journalPath, QStringLiteral("._sync_kept.db"));
        QVERIFY(_folderMan->folder(QStringLiteral("MissingOldJournal"))->definition().journalPath.startsWith(QLatin1String(".sync_")));

        // The move has three parts that must agree: the file is gone from its old place, it exists
        // below the folder under a new ".sync_" name, and the settings hold that new name. With
        // stale settings, the next start would read the old absolute path again.
        Folder *moved = _folderMan->folder(QStringLiteral("AbsoluteJournal"));
        QVERIFY(moved->definition().journalPath.startsWith(QLatin1String(".sync_")));
        QVERIFY(!QFile::exists(outside));
        QVERIFY(QFile::exists(moved->definition().absoluteJournalPath()));
        QCOMPARE(Test::storedGroups(QStringLiteral("0"), QStringLiteral("AbsoluteJournal")).value(QStringLiteral("Folders")), 2);
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/AbsoluteJournal/journalPath")).toString(),
                moved->definition().journalPath);
        }
        QCOMPARE(Test::countMessages(QStringLiteral("Migrate: From usePlaceholders to PinState::OnlineOnly")), 1);

        // A too-new folder keeps its alias from new folders while the program runs.
        Folder *added = addFolder(_alice, QStringLiteral("TooNew"), newDir(QStringLiteral("fresh")));
        QVERIFY(added);
        // "TooNew" is not in the manager's map, yet the alias counts as taken, so the new folder
        // gets the first free number. Reusing the name would put two definitions on the same
        // settings entry.
        QCOMPARE(added->alias(), QStringLiteral("1"));

        // Every definition is written once, into one group, with this program's version.
        for (Folder *folder : folders())
            folder->saveToSettings();
        // storedGroups() maps each group that holds the alias to the stored version and reports 1
        // when the version is missing. One entry with the value 2 therefore shows that the alias
        // is in a single group and that the version was really written, also for "LegacyFlag",
        // which began at 1.
        for (Folder *folder : folders()) {
            const auto groups = Test::storedGroups(folder->accountState()->account()->id(), folder->alias());
            QCOMPARE(groups.size(), 1);
            QCOMPARE(groups.first(), 2);
        }
        // The skipped entries were not touched.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        // Read again after every loaded folder was saved, so neither setup nor saving may rewrite
        // or remove entries that were skipped.
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/TooNew/version")).toInt(), 14);
        QCOMPARE(settings.value(QStringLiteral("Accounts/1/Multifolders/Future/localPath")).toString(), tooNewGroup);
    }

    // init() has emptied the settings, so the one folder found here can only come from the old
    // client's file in the configuration directory.
    void setupFromLegacyFolderFiles()
    {
        const QString local = newDir(QStringLiteral("legacylocal"));
        const QString legacyFile = ConfigFile().configPath() + QStringLiteral("/oldclient.cfg");
        {
            QSettings legacy(legacyFile, QSettings::IniFormat);
            legacy.setValue(QStringLiteral("Accounts/0/Folders/Old/localPath"), local);
            legacy.setValue(QStringLiteral("Accounts/0/Folders/Old/targetPath"), QStringLiteral("/Old"));
            legacy.setValue(QStringLiteral("Accounts/0/Folders/Old/journalPath"), QStringLiteral(".sync_old.db"));
            // This entry has no local path and must be left out, which is why setupFolders()
            // returns 1 although the file names two folders.
            legacy.setValue(QStringLiteral("Accounts/0/Folders/NoLocal/targetPath"), QStringLiteral("/x"));
            legacy.setValue(QStringLiteral("Accounts/0/Folders/NoLocal/journalPath"), QStringLiteral(".sync_x.db"));
        }
        QCOMPARE(_folderMan->setupFolders(), 1);
        Folder *folder = _folderMan->folder(QStringLiteral("Old"));
        QVERIFY(folder);
        QCOMPARE(folder->remotePath(), QStringLiteral("/Old"));
        // The definition has been copied into the current settings during setup, so later starts
        // no longer depend on the old file.
        QCOMPARE(Test::storedGroups(QStringLiteral("0"), QStringLiteral("Old")).size(), 1);
        QVERIFY(!_folderMan->folder(QStringLiteral("NoLocal")));
        // init() clears only the "Accounts" group of the settings. If this file stayed in the
        // configuration directory, later tests could pick up a folder from it.
        QFile::remove(legacyFile);
    }

    // A taken alias is replaced by a plain number, not extended by one. "Documents" is free once
    // and then yields "1" and "2"; asking for "2" finds 1 and 2 in use and gives "3"; an empty
    // alias gives "4".
    void freeAliases()
    {
        QCOMPARE(addFolder(_alice, QStringLiteral("Documents"), newDir(QStringLiteral("d1")))->alias(), QStringLiteral("Documents"));
        QCOMPARE(addFolder(_alice, QStringLiteral("Documents"), newDir(QStringLiteral("d2")))->alias(), QStringLiteral("1"));
        QCOMPARE(addFolder(_alice, QStringLiteral("Documents"), newDir(QStringLiteral("d3")))->alias(), QStringLiteral("2"));
        QCOMPARE(addFolder(_alice, QStringLiteral("2"), newDir(QStringLiteral("d4")))->alias(), QStringLiteral("3"));
        QCOMPARE(addFolder(_alice, QString(), newDir(QStringLiteral("d5")))->alias(), QStringLiteral("4"));
        // Each new definition stands once in the settings, in one group.
        QCOMPARE(Test::storedGroups(QStringLiteral("0"), QStringLiteral("3")).size(), 1);
        QCOMPARE(Test::storedGroups(QStringLiteral("0"), QStringLiteral("3")).first(), 2);
    }

    // Both signals are emitted once even with nothing to unload, so listeners may rely on them
    // after every call. cleanup() also depends on this call working on an empty manager.
    void unloadEmptyManager()
    {
        QSignalSpy list(_folderMan.get(), &FolderMan::folderListChanged);
        QSignalSpy queue(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        QCOMPARE(_folderMan->unloadAndDeleteAllFolders(), 0);
        QCOMPARE(list.count(), 1);
        QCOMPARE(queue.count(), 1);
    }

    // ---- finding folders --------------------------------------------------------------------

    void folderForPathFollowsTheFileSystemCase()
    {
        const QString parent = newDir(QStringLiteral("case"));
        QVERIFY(QDir(parent).mkdir(QStringLiteral("Docs")));
        // Needs a file system that tells upper and lower case apart. On one that does not, this
        // second mkdir() fails because the directory exists already, and the test stops here.
        QVERIFY(QDir(parent).mkdir(QStringLiteral("docs")));
        QVERIFY(QDir(parent).mkdir(QStringLiteral("Docs2")));
        Folder *upper = addFolder(_alice, QStringLiteral("Upper"), parent + QStringLiteral("/Docs"));
        Folder *lower = addFolder(_alice, QStringLiteral("lower"), parent + QStringLiteral("/docs"), QStringLiteral("/other"));
        QCOMPARE(_folderMan->folderForPath(parent + QStringLiteral("/Docs/file.txt")), upper);
        QCOMPARE(_folderMan->folderForPath(parent + QStringLiteral("/docs/file.txt")), lower);
        QCOMPARE(_folderMan->folderForPath(parent + QStringLiteral("/Docs")), upper);
        // "DOCS" does not exist on disk, and a match that ignored case would wrongly return one of
        // the two folders.
        QCOMPARE(_folderMan->folderForPath(parent + QStringLiteral("/DOCS/file.txt")), nullptr);
        // "Docs2" begins with the text "Docs" but is a different directory. The comparison has to
        // end at a path separator, not merely at a common prefix.
        QCOMPARE(_folderMan->folderForPath(parent + QStringLiteral("/Docs2/file.txt")), nullptr);
    }

    void findFileInLocalFoldersStaysInside()
    {
        const QString local = newDir(QStringLiteral("find"));
        QVERIFY(Test::writeFile(local + QStringLiteral("/sub/a.txt"), "a"));
        // The file is really there, next to the synced folder. An empty result for it below
        // therefore comes from the path being refused and not from a missing file.
        const QString secret = QFileInfo(local).dir().filePath(QStringLiteral("secret.txt"));
        QVERIFY(Test::writeFile(secret, "s"));
        addFolder(_alice, QStringLiteral("Find"), local, QStringLiteral("/Remote"));

        const AccountPtr alice = _alice->account();
        // The remote path is accepted with or without its leading slash. The folder's remote part
        // "/Remote" is replaced by the local path, which turns "Remote/sub/a.txt" into "sub/a.txt"
        // below the local folder.
        QCOMPARE(_folderMan->findFileInLocalFolders(QStringLiteral("Remote/sub/a.txt"), alice),
            QStringList { local + QStringLiteral("/sub/a.txt") });
        // A null account searches the folders of all accounts; a given account limits the search
        // to its own, so Bob finds nothing in Alice's folder.
        QCOMPARE(_folderMan->findFileInLocalFolders(QStringLiteral("/Remote/sub/a.txt"), {}).size(), 1);
        QVERIFY(_folderMan->findFileInLocalFolders(QStringLiteral("/Remote/sub/a.txt"), _bob->account()).isEmpty());
        QVERIFY(_folderMan->findFileInLocalFolders(QStringLiteral("/Remote/../secret.txt"), alice).isEmpty());
        // "sub/.." leads back to the folder and the second ".." leaves it. The path has to be
        // judged after it is resolved, since it starts with an existing subfolder and looks
        // harmless at first.
        QVERIFY(_folderMan->findFileInLocalFolders(QStringLiteral("/Remote/sub/../../secret.txt"), alice).isEmpty());
        // Remote paths are compared with case, so "/remote" is not the folder's "/Remote".
        QVERIFY(_folderMan->findFileInLocalFolders(QStringLiteral("/remote/sub/a.txt"), alice).isEmpty());
    }

    // ---- paths of new folders ---------------------------------------------------------------

    void pathValidity()
    {
        const QString root = newDir(QStringLiteral("validity"));
        const QString synced = root + QStringLiteral("/Synced");
        QVERIFY(QDir().mkpath(synced + QStringLiteral("/inner")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Other")));
        QVERIFY(Test::writeFile(root + QStringLiteral("/file.txt"), "x"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/ReadOnly")));
        // Without the write bit this directory can be entered and listed but nothing can be
        // created in it, which is what the permission message further down is about.
        QFile::setPermissions(root + QStringLiteral("/ReadOnly"), QFile::ReadOwner | QFile::ExeOwner);
        Folder *folder = addFolder(_alice, QStringLiteral("Synced"), synced);
        QVERIFY(folder);
        // The user name makes the two URLs differ. Both accounts are on the same server, and the
        // check has to tell them apart by user to decide whether a folder may be shared.
        QUrl aliceUrl = _base;
        aliceUrl.setUserName(Alice);
        QUrl bobUrl = _base;
        bobUrl.setUserName(Bob);

        // All rows are checked while "Synced" is the only sync folder, so each result depends on
        // where the path lies relative to it: beside it, above it or inside it. A path that does
        // not exist yet is valid, while an existing file is not.
        struct Case
        {
            QString path;
            QUrl url;
            FolderMan::PathValidityResult result;
            QString message;
        };
        const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };
        const QList<Case> cases = {
            { root + QStringLiteral("/Other"), aliceUrl, FolderMan::PathValidityResult::Valid, {} },
            { root + QStringLiteral("/Missing/deeper"), aliceUrl, FolderMan::PathValidityResult::Valid, {} },
            { QString(), aliceUrl, FolderMan::PathValidityResult::ErrorInvalidPath,
                QStringLiteral("Please choose a different location. The selected folder isn't valid.") },
            { root + QStringLiteral("/file.txt"), aliceUrl, FolderMan::PathValidityResult::ErrorInvalidPath,
                QStringLiteral("Please choose a different location. The path %1 isn't a folder.").arg(native(root + QStringLiteral("/file.txt"))) },
            { root, aliceUrl, FolderMan::PathValidityResult::ErrorContainsSyncFolder,
                QStringLiteral("Please choose a different location. %1 is already being used as a sync folder.").arg(native(root)) },
            { synced + QStringLiteral("/inner"), aliceUrl, FolderMan::PathValidityResult::ErrorInsideSyncFolder,
                QStringLiteral("Please choose a different location. %1 is already contained in a folder used as a sync folder.")
                    .arg(native(synced + QStringLiteral("/inner"))) },
        };
        for (const Case &c : cases) {
            const auto [result, message] = _folderMan->checkPathValidityForNewFolder(c.path, c.url);
            QCOMPARE(result, c.result);
            QCOMPARE(message, c.message);
        }
        // Root is not bound by the permission bits, so the directory would count as writable and
        // the message would not appear.
        if (::geteuid() != 0) {
            const QString readOnly = root + QStringLiteral("/ReadOnly");
            QCOMPARE(_folderMan->checkPathValidityForNewFolder(readOnly, aliceUrl).second,
                QStringLiteral("Please choose a different location. You don't have enough permissions to write to %1.").arg(native(readOnly)));
        }

        // The folder's own path: while it holds its journal it is a sync folder (1).
        QVERIFY(QFile::exists(folder->definition().absoluteJournalPath()) || Test::writeFile(folder->definition().absoluteJournalPath(), ""));
        QCOMPARE(_folderMan->checkPathValidityForNewFolder(synced, bobUrl).first, FolderMan::PathValidityResult::ErrorInvalidPath);
        // Without a journal file in it: another account may use it (0), the same one not (4).
        const QString journal = folder->definition().absoluteJournalPath();
        // The journal is closed before its file is deleted, so that the folder no longer works on
        // a database that is gone from the directory.
        folder->journalDb()->close();
        QVERIFY(QFile::remove(journal));
        QCOMPARE(_folderMan->checkPathValidityForNewFolder(synced, bobUrl).first, FolderMan::PathValidityResult::Valid);
        // The same path that was just valid for Bob is refused for Alice, because her account
        // already syncs it. The message also names the account by its URL.
        const auto [same, sameMessage] = _folderMan->checkPathValidityForNewFolder(synced, aliceUrl);
        QCOMPARE(same, FolderMan::PathValidityResult::ErrorSyncFolderForSameServer);
        QCOMPARE(sameMessage,
            QStringLiteral("Please choose a different location. %1 is already being used as a sync folder for %2.").arg(native(synced), aliceUrl.toString()));
        QFile::setPermissions(root + QStringLiteral("/ReadOnly"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Numbers are tried from 2 upwards: with "Sync" present the new path is "Sync2", and once that
    // exists too it is "Sync3". With AllowExistingPath the existing "Sync" is returned as it is,
    // since no folder syncs it yet.
    void goodPathForNewFolder()
    {
        const QString root = newDir(QStringLiteral("good"));
        QUrl url = _base;
        url.setUserName(Alice);
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Sync")));
        QCOMPARE(_folderMan->findGoodPathForNewSyncFolder(root + QStringLiteral("/Sync"), url, FolderMan::GoodPathStrategy::AllowOnlyNewPath),
            root + QStringLiteral("/Sync2"));
        QCOMPARE(_folderMan->findGoodPathForNewSyncFolder(root + QStringLiteral("/Sync"), url, FolderMan::GoodPathStrategy::AllowExistingPath),
            root + QStringLiteral("/Sync"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Sync2")));
        QCOMPARE(_folderMan->findGoodPathForNewSyncFolder(root + QStringLiteral("/Sync"), url, FolderMan::GoodPathStrategy::AllowOnlyNewPath),
            root + QStringLiteral("/Sync3"));
        // Below an existing sync folder the base path comes back unchanged.
        addFolder(_alice, QStringLiteral("Synced"), root + QStringLiteral("/Sync"));
        // No number added to the name would lead out of the sync folder. The caller gets back a
        // path that checkPathValidityForNewFolder() rejects, so the result is a suggestion that
        // still has to be checked.
        QCOMPARE(_folderMan->findGoodPathForNewSyncFolder(root + QStringLiteral("/Sync/sub"), url, FolderMan::GoodPathStrategy::AllowOnlyNewPath),
            root + QStringLiteral("/Sync/sub"));
    }

    void backupNamesAndFreshStart()
    {
        const QString root = newDir(QStringLiteral("scratch"));
        const QString data = root + QStringLiteral("/Data");
        QVERIFY(Test::writeFile(data + QStringLiteral("/keep.txt"), "keep"));
        // The trailing slash is dropped before the suffix is added; otherwise the backup would be
        // named inside the directory it is meant to replace.
        QCOMPARE(FolderMan::backupName(data + QLatin1Char('/')), data + QStringLiteral(" (backup)"));
        QVERIFY(QDir().mkpath(data + QStringLiteral(" (backup)")));
        QCOMPARE(FolderMan::backupName(data), data + QStringLiteral(" (backup 2)"));
        // The root directory has no name to extend, so the result is empty and callers have to
        // handle that.
        QVERIFY(FolderMan::backupName(QStringLiteral("/")).isEmpty());

        // " (backup)" exists by now, so the old content moves to " (backup 2)" and an empty "Data"
        // takes its place. The checks below look at both halves, because the caller needs a
        // directory to sync into as well as the kept files.
        QVERIFY(_folderMan->startFromScratch(data + QLatin1Char('/')));
        QCOMPARE(Test::readFile(data + QStringLiteral(" (backup 2)/keep.txt")), QByteArray("keep"));
        QVERIFY(QDir(data).exists());
        QCOMPARE(QDir(data).count(), 2u); // "." and ".."
        QVERIFY(_folderMan->startFromScratch(data + QLatin1Char('/'))); // empty: nothing moves
        QVERIFY(!QFileInfo::exists(data + QStringLiteral(" (backup 3)")));
        QVERIFY(!_folderMan->startFromScratch(QString()));
    }

    // The result is false in a condition while there is nothing to report and otherwise holds the
    // message. One journal is normal; two mean that two accounts have synced here. The names
    // ".sync_" and "._sync_" both count as journals, so one of each is enough.
    void unsupportedConfiguration()
    {
        const QString dir = newDir(QStringLiteral("twojournals"));
        QVERIFY(!FolderMan::unsupportedConfiguration(dir));
        QVERIFY(Test::writeFile(dir + QStringLiteral("/.sync_a.db"), ""));
        QVERIFY(!FolderMan::unsupportedConfiguration(dir));
        QVERIFY(Test::writeFile(dir + QStringLiteral("/._sync_b.db"), ""));
        const auto message = FolderMan::unsupportedConfiguration(dir);
        QVERIFY(message);
        QVERIFY(message->startsWith(QStringLiteral("The folder %1 is linked to multiple accounts.").arg(dir)));
    }

    // ---- wipes ------------------------------------------------------------------------------

    void wipeStaysInsideTheFolder()
    {
        const QString root = newDir(QStringLiteral("wipe"));
        const QString wiped = root + QStringLiteral("/Wiped");
        const QString outside = root + QStringLiteral("/Outside");
        QVERIFY(Test::writeFile(wiped + QStringLiteral("/mine.txt"), "m"));
        QVERIFY(Test::writeFile(wiped + QStringLiteral("/deep/er/mine.txt"), "m"));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/precious.txt"), "p"));
        // One link to a directory and one to a file, both pointing out of the wiped folder. The
        // wipe has to remove the links themselves; following them would delete "precious.txt",
        // which is checked below.
        QVERIFY(QFile::link(outside, wiped + QStringLiteral("/link-to-outside")));
        QVERIFY(QFile::link(outside + QStringLiteral("/precious.txt"), wiped + QStringLiteral("/file-link")));
        // Another account's folder inside the wiped one.
        const QString nested = wiped + QStringLiteral("/BobsFolder");
        QVERIFY(Test::writeFile(nested + QStringLiteral("/bobs.txt"), "b"));

        addFolder(_alice, QStringLiteral("Wiped"), wiped);
        // Bob's folder lies inside Alice's, so wiping her account must leave this directory, its
        // file and its journal alone. That also keeps the directories above it from being removed.
        Folder *bobs = addFolder(_bob, QStringLiteral("Bobs"), nested);
        QVERIFY(bobs);

        QSignalSpy done(_folderMan.get(), &FolderMan::wipeDone);
        _folderMan->slotWipeFolderForAccount(_alice);
        // The signal has arrived by the time the call returns, without any event processing. Its
        // arguments are the account and whether everything could be removed.
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(0).value<AccountState *>(), _alice);
        QCOMPARE(done.first().at(1).toBool(), false); // the other folder had to stay

        QCOMPARE(Test::readFile(outside + QStringLiteral("/precious.txt")), QByteArray("p"));
        QCOMPARE(Test::readFile(nested + QStringLiteral("/bobs.txt")), QByteArray("b"));
        QVERIFY(QFileInfo::exists(bobs->definition().absoluteJournalPath()));
        QVERIFY(!QFileInfo::exists(wiped + QStringLiteral("/mine.txt")));
        QVERIFY(!QFileInfo::exists(wiped + QStringLiteral("/deep")));
        // QFileInfo::exists() would follow the link to its target, so isSymLink() is what tells
        // whether the link itself is still there.
        QVERIFY(!QFileInfo(wiped + QStringLiteral("/link-to-outside")).isSymLink());
        QVERIFY(!_folderMan->folder(QStringLiteral("Wiped")));
        QCOMPARE(_folderMan->folder(QStringLiteral("Bobs")), bobs);

        // Now Bob's folder alone: everything of it goes, and the wipe is done.
        QSignalSpy bobDone(_folderMan.get(), &FolderMan::wipeDone);
        _folderMan->slotWipeFolderForAccount(_bob);
        QCOMPARE(bobDone.first().at(1).toBool(), true);
        QVERIFY(!QFileInfo::exists(nested));
    }

    // The synced folder is the home directory itself. The wipe may take only the journal there,
    // and it reports false because the directory and the user's files stay behind.
    void wipeOfHomeRemovesOnlyTheJournal()
    {
        const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
        QVERIFY(Test::writeFile(home + QStringLiteral("/personal.txt"), "mine"));
        Folder *folder = addFolder(_alice, QStringLiteral("Home"), home);
        QVERIFY(folder);
        const QString journal = folder->definition().absoluteJournalPath();
        QVERIFY(QFileInfo::exists(journal));

        QSignalSpy done(_folderMan.get(), &FolderMan::wipeDone);
        _folderMan->slotWipeFolderForAccount(_alice);
        QCOMPARE(done.first().at(1).toBool(), false);
        QCOMPARE(Test::readFile(home + QStringLiteral("/personal.txt")), QByteArray("mine"));
        QVERIFY(!QFileInfo::exists(journal));
        QVERIFY(QDir(Test::TestEnvironment::home()).exists());
    }

    // The signal is sent even when the account has no folders, so whoever waits for it always gets
    // an answer. The result is false because nothing was wiped.
    void wipeOfAccountWithoutFolders()
    {
        QSignalSpy done(_folderMan.get(), &FolderMan::wipeDone);
        _folderMan->slotWipeFolderForAccount(_bob);
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(1).toBool(), false);
    }

    // Unlike a wipe, removal only makes the manager forget the folder: it leaves the map and the
    // settings, and the files on disk stay.
    void removeFolderKeepsLocalFiles()
    {
        const QString local = newDir(QStringLiteral("removed"));
        QVERIFY(Test::writeFile(local + QStringLiteral("/a.txt"), "a"));
        Folder *folder = addFolder(_alice, QStringLiteral("Removed"), local);
        QSignalSpy list(_folderMan.get(), &FolderMan::folderListChanged);
        _folderMan->removeFolder(folder);
        QCOMPARE(list.count(), 1);
        QVERIFY(_folderMan->map().isEmpty());
        QVERIFY(Test::storedGroups(QStringLiteral("0"), QStringLiteral("Removed")).isEmpty());
        QCOMPARE(Test::readFile(local + QStringLiteral("/a.txt")), QByteArray("a"));
    }

    // ---- scheduling rules -------------------------------------------------------------------

    void holdBackDelay_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("delay");
        for (const auto &[failures, delay] : std::initializer_list<std::pair<int, qint64>> {
                 { 0, 0 }, { 1, 0 }, { 2, 0 }, { 3, 10000 }, { 4, 10000 }, { 5, 30000 }, { 6, 30000 }, { 7, 60000 }, { 40, 60000 } })
            QTest::addRow("%d failures", failures) << failures << delay;
    }

    void holdBackDelay()
    {
        QFETCH(int, failures);
        QFETCH(qint64, delay);
        // count() drops the unit, so the expected numbers are right only while the function
        // returns milliseconds.
        QCOMPARE(FolderMan::holdBackDelay(failures).count(), delay);
    }

    // A folder is due once the elapsed time exceeds a limit, and reaching the limit exactly is not
    // enough. The limit is the force interval of 7200000 ms, shortened after one or two failures
    // or when a follow-up run was asked for.
    void dueByTime_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("followUp");
        QTest::addColumn<bool>("due");
        // The enum goes through the table as an int and is turned back into AnotherSyncNeeded in
        // dueByTime().
        const int none = int(AnotherSyncNeeded::NoFollowUp);
        const int delayed = int(AnotherSyncNeeded::DelayedFollowUp);
        QTest::newRow("fresh") << qint64(3000) << 0 << none << false;
        QTest::newRow("force interval reached") << qint64(7200000) << 0 << none << false;
        QTest::newRow("force interval passed") << qint64(7200001) << 0 << none << true;
        // After one failure the limit is 10000 ms: 10000 is still too early and 10001 is due.
        // After two failures the limit is 60000 ms, as the two rows after these show.
        QTest::newRow("one failure at 10000") << qint64(10000) << 1 << none << false;
        QTest::newRow("one failure after 10000") << qint64(10001) << 1 << none << true;
        QTest::newRow("two failures after 10000") << qint64(59999) << 2 << none << false;
        QTest::newRow("two failures after 60000") << qint64(60001) << 2 << none << true;
        // From the third failure on, the quick retry ends: 600000 ms is far beyond the 60000 of
        // two failures, yet the folder is not due and waits for the force interval.
        QTest::newRow("three failures") << qint64(600000) << 3 << none << false;
        // A requested follow-up makes it due earlier again, after 60000 ms here, while a folder
        // without failures needs only 10000 ms. Failing folders thus wait longer even when a
        // follow-up is wanted.
        QTest::newRow("three failures, follow-up") << qint64(60001) << 3 << delayed << true;
        QTest::newRow("no failure, follow-up") << qint64(10001) << 0 << delayed << true;
        QTest::newRow("no failure, early follow-up") << qint64(9000) << 0 << delayed << false;
    }

    void dueByTime()
    {
        QFETCH(qint64, elapsed);
        QFETCH(int, failures);
        QFETCH(int, followUp);
        QFETCH(bool, due);
        QCOMPARE(FolderMan::isDueByTime(elapsed, 7200000ms, failures, AnotherSyncNeeded(followUp)), due);
    }

    // The rows agree with a pause of 50 times the square root of the last run's duration, kept
    // between 100 and 60000 ms, from which the time already passed is taken, with at least 1 ms
    // left. For 1000 ms that is 1581, minus 200 gives 1381. Four hours would give far more than
    // 60000, so it is cut to 60000, minus 1000 gives 59000.
    void startDelay_data()
    {
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<qint64>("delay");
        // A duration of -1 stands for a folder that has not run yet, which gets the smallest
        // pause.
        QTest::newRow("no run yet") << qint64(-1) << qint64(-1) << qint64(100);
        QTest::newRow("1000 ms run ended 200 ms ago") << qint64(1000) << qint64(200) << qint64(1381);
        QTest::newRow("short run ended long ago") << qint64(0) << qint64(500000) << qint64(1);
        QTest::newRow("four hours") << qint64(4 * 3600 * 1000) << qint64(1000) << qint64(59000);
        // 50 times the root of 1 is 50, which is raised to 100. For the 10 ms run below, the root
        // is about 3.16, which gives 158.
        QTest::newRow("short run just ended") << qint64(1) << qint64(0) << qint64(100);
        QTest::newRow("10 ms run just ended") << qint64(10) << qint64(0) << qint64(158);
    }

    void startDelay()
    {
        QFETCH(qint64, duration);
        QFETCH(qint64, elapsed);
        QFETCH(qint64, delay);
        QCOMPARE(FolderMan::startDelay(duration, elapsed), delay);
    }

    void scheduleHoldsBackFailingFolders_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<int>("delaySeconds");
        QTest::newRow("2") << 2 << true << 0;
        QTest::newRow("3") << 3 << false << 10;
        QTest::newRow("5") << 5 << false << 30;
        QTest::newRow("7") << 7 << false << 60;
    }

    // Covers the same steps as holdBackDelay() but through scheduleFolder(): a folder that has to
    // wait stays out of the queue and the delay is logged in seconds.
    void scheduleHoldsBackFailingFolders()
    {
        QFETCH(int, failures);
        QFETCH(bool, queued);
        QFETCH(int, delaySeconds);
        _folderMan->setSyncEnabled(false); // keeps runs from starting
        Folder *folder = addFolder(_alice, QStringLiteral("Failing"), newDir(QStringLiteral("failing")));
        // Sets the counter directly, so no failing runs have to be produced first.
        FolderTestAccess::setConsecutiveFailingSyncs(*folder, failures);
        Test::capturedMessages().clear();
        _folderMan->scheduleFolder(folder);
        QCOMPARE(_folderMan->scheduleQueue().contains(folder), queued);
        const QString line = QStringLiteral("going to delay the next sync run due to too many synchronization errors %1").arg(delaySeconds);
        // Counted before the second scheduleFolder() call, which may log the same line again.
        QCOMPARE(Test::countMessages(line), queued ? 0 : 1);
        // Scheduling it again neither duplicates it nor reorders the queue.
        _folderMan->scheduleFolder(folder);
        QCOMPARE(_folderMan->scheduleQueue().count(folder), queued ? 1 : 0);
    }

    // ---- runs with a real engine ------------------------------------------------------------

    void runsOneAtATimeInQueueOrder()
    {
        _server.putFile(Alice, QStringLiteral("A/a.txt"), "aaa");
        _server.putFile(Alice, QStringLiteral("B/b.txt"), "bbb");
        _server.putFile(Bob, QStringLiteral("c.txt"), "ccc");
        const QString a = newDir(QStringLiteral("runA"));
        const QString b = newDir(QStringLiteral("runB"));
        const QString c = newDir(QStringLiteral("runC"));
        Folder *fa = addFolder(_alice, QStringLiteral("A"), a, QStringLiteral("/A"));
        Folder *fb = addFolder(_alice, QStringLiteral("B"), b, QStringLiteral("/B"));
        Folder *fc = addFolder(_bob, QStringLiteral("C"), c);

        QStringList order;
        int overlaps = 0;
        for (Folder *folder : { fa, fb, fc }) {
            // Notes the order of the starts and, at each start, adds one for every other folder
            // that is busy at that moment. Any overlap between two runs therefore leaves the sum
            // above 0.
            connect(folder, &Folder::syncStarted, this, [&, folder] {
                order.append(folder->alias());
                for (Folder *other : _folderMan->map())
                    overlaps += other != folder && other->isBusy();
            });
        }
        QSignalSpy finishedC(fc, &Folder::syncFinished);
        _folderMan->scheduleFolder(fc);
        _folderMan->scheduleFolder(fb);
        _folderMan->scheduleFolder(fa);
        // "B" is waiting already, so this call must neither add it again nor move it behind "A".
        // The queue can be compared right away because no run starts before events are processed.
        _folderMan->scheduleFolder(fb);
        QCOMPARE(_folderMan->scheduleQueue(), (QList<Folder *> { fc, fb, fa }));

        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 30000);
        // The order is recorded when a run starts, so three entries only mean that the third run
        // has begun. The files and the result can be checked once it has ended, and the lambdas
        // above refer to local variables that have to outlive the runs.
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->isAnySyncRunning(), 30000);
        QCOMPARE(order, (QStringList { QStringLiteral("C"), QStringLiteral("B"), QStringLiteral("A") }));
        QCOMPARE(overlaps, 0);
        QCOMPARE(Test::readFile(a + QStringLiteral("/a.txt")), QByteArray("aaa"));
        QCOMPARE(Test::readFile(b + QStringLiteral("/b.txt")), QByteArray("bbb"));
        QCOMPARE(Test::readFile(c + QStringLiteral("/c.txt")), QByteArray("ccc"));
        QCOMPARE(fa->syncResult().status(), SyncResult::Success);
    }

    void forcedSyncGoesFirstAndResumes()
    {
        // With syncing off the queue fills without being worked through, so its order can be
        // examined before it is switched on again below.
        _folderMan->setSyncEnabled(false);
        Folder *queued = addFolder(_alice, QStringLiteral("Queued"), newDir(QStringLiteral("queued")));
        Folder *paused = addFolder(_alice, QStringLiteral("Paused"), newDir(QStringLiteral("paused")));
        paused->setSyncPaused(true);
        _folderMan->scheduleFolder(queued);
        _folderMan->scheduleFolder(paused);
        QCOMPARE(_folderMan->scheduleQueue(), QList<Folder *> { queued });

        // Forcing a sync ends the pause and puts the folder ahead of the one that was waiting,
        // with a single entry in the queue. A plain scheduleFolder() call had left the paused
        // folder out.
        _folderMan->forceSyncForFolder(paused);
        QVERIFY(!paused->syncPaused());
        QCOMPARE(_folderMan->scheduleQueue().first(), paused);
        QCOMPARE(_folderMan->scheduleQueue().count(paused), 1);

        _folderMan->setSyncEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(_folderMan->scheduleQueue().isEmpty() && !_folderMan->isAnySyncRunning(), 30000);
        QCOMPARE(paused->syncResult().status(), SyncResult::Success);
        QCOMPARE(queued->syncResult().status(), SyncResult::Success);
    }

    void immediateSyncStartsWithoutDelay()
    {
        _folderMan->setSyncEnabled(false);
        Folder *folder = addFolder(_alice, QStringLiteral("Now"), newDir(QStringLiteral("now")));
        Test::capturedMessages().clear();
        _folderMan->scheduleFolderForImmediateSync(folder);
        // Checked through the log, as the delay itself cannot be seen from outside. The run that
        // follows only shows that the folder still syncs normally.
        QCOMPARE(Test::countMessages(QStringLiteral("Next sync is marked to start immediately, so setting the delay to '0'")), 1);
        _folderMan->setSyncEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(folder->syncResult().status() == SyncResult::Success, 30000);
    }

    void disconnectedAccountLeavesTheQueue()
    {
        const QUrl url = _base;
        // A second login of the same server user with its own id, so that signing it out does not
        // disturb _alice, which other tests share.
        AccountState *carol = Test::addConnectedAccount(url, QStringLiteral("7"), Alice, Password);
        QVERIFY(carol->isConnected());
        // The test makes this connection itself, so that the sign-out reaches this test's manager.
        // The same is done for the account in reconnectSchedulesTheAccountsFolders().
        connect(carol, &AccountState::stateChanged, _folderMan.get(), &FolderMan::slotAccountStateChanged);
        _folderMan->setSyncEnabled(false);
        Folder *mine = addFolder(carol, QStringLiteral("Carol"), newDir(QStringLiteral("carol")));
        Folder *other = addFolder(_alice, QStringLiteral("Other"), newDir(QStringLiteral("other")));
        _folderMan->scheduleFolder(mine);
        _folderMan->scheduleFolder(other);
        carol->signOutByUi();
        QCOMPARE(_folderMan->scheduleQueue(), QList<Folder *> { other });
        // Scheduling by hand is refused as well while the account is signed out, and this refusal
        // is what the message count below belongs to.
        _folderMan->scheduleFolder(mine);
        QCOMPARE(_folderMan->scheduleQueue(), QList<Folder *> { other });
        QCOMPARE(Test::countMessages(QStringLiteral("Folder is not ready to sync, not scheduled!")), 1);
        // The folders refer to this account, so they have to go before the account is deleted.
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(carol);
    }

    void unsupportedServerPausesOnlyThatAccount()
    {
        Folder *mine = addFolder(_alice, QStringLiteral("Mine"), newDir(QStringLiteral("mine")));
        Folder *bobs = addFolder(_bob, QStringLiteral("Bobs"), newDir(QStringLiteral("bobs")));
        const AccountPtr account = _bob->account();
        const QString version = account->serverVersion();
        account->setServerVersion(QStringLiteral("10.0.0"));
        QVERIFY(account->serverVersionUnsupported());
        _folderMan->slotServerVersionChanged(account);
        // Put back before the checks, because a failed check leaves the function at once and _bob
        // is used by later tests. The pause set by the slot stays and can still be examined.
        account->setServerVersion(version);
        QVERIFY(bobs->syncPaused());
        QVERIFY(!mine->syncPaused());
        QVERIFY(Test::countMessages(QStringLiteral("The server version is unsupported:")) == 1);
    }

    // ---- remote checks: ETag polling, push, reconnects ---------------------------------------

    void etagChecksRunOneAtATimeInAliasOrder()
    {
        _folderMan->setSyncEnabled(false);
        QList<Folder *> folders;
        for (const QString &alias : { QStringLiteral("C"), QStringLiteral("A"), QStringLiteral("B") }) {
            _server.mkdir(Alice, QStringLiteral("Etag") + alias);
            folders.append(addFolder(_alice, alias, newDir(QStringLiteral("etag") + alias), QStringLiteral("/Etag") + alias));
        }
        // Marks the end of the log so far; only requests after this point are looked at below.
        const qsizetype logged = _server.requestLog().size();
        // The folders ask in the order C, A, B; the manager sends one request at a time, by alias.
        int mostInFlight = 0;
        // With an interval of 0 the timer fires on each turn of the event loop, so the number of
        // open requests is sampled throughout the wait.
        QTimer sampler;
        sampler.setInterval(0);
        connect(&sampler, &QTimer::timeout, this, [&] {
            int inFlight = 0;
            // A folder has its job as soon as it asks, but the job has a reply only once its
            // request was sent. Counting replies separates the one on its way from those still
            // waiting.
            for (const Folder *folder : std::as_const(folders))
                inFlight += folder->etagJob() && folder->etagJob()->reply();
            mostInFlight = std::max(mostInFlight, inFlight);
        });
        sampler.start();
        for (Folder *folder : std::as_const(folders))
            folder->slotRunEtagJob();
        // All three jobs exist right after the calls, although only one may be sent at a time.
        // Were one missing, the wait below would pass for that folder without any request.
        for (const Folder *folder : std::as_const(folders))
            QVERIFY(folder->etagJob());
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(folders.cbegin(), folders.cend(), [](const Folder *f) { return f->etagJob(); }), 30000);
        sampler.stop();
        // Exactly 1 also shows that the sampler saw a request at all; 0 would mean that it had
        // measured nothing.
        QCOMPARE(mostInFlight, 1);

        QStringList asked;
        const QString prefix = QStringLiteral("/remote.php/dav/files/alice/Etag");
        // Keeps only the PROPFIND requests of depth 0 on the three folders and reduces each path
        // to its alias: ".../alice/EtagA/" becomes "A".
        for (const TestServer::LoggedRequest &request : _server.requestLog().mid(logged)) {
            if (request.method == "PROPFIND" && request.header("Depth") == "0" && request.path.startsWith(prefix))
                asked.append(request.path.mid(prefix.size()).remove(QLatin1Char('/')));
        }
        QCOMPARE(asked, (QStringList { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") }));
    }

    void pushReadyAccountIsNotPolled()
    {
        // Switched on before the new account connects, so that this account learns of it from the
        // server's capabilities. _alice connected long before.
        QVERIFY(_server.setPushEnabled(true));
        AccountState *pushed = Test::addConnectedAccount(_base, QStringLiteral("8"), Alice, Password);
        // Push replaces polling only when the server offers it for files and the connection is
        // ready. A capability alone is not enough, since changes would go unnoticed until the
        // connection is up.
        const auto pushReady = [](const AccountState *state) {
            const Account *account = state->account().data();
            return account->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files)
                && account->pushNotifications() && account->pushNotifications()->isReady();
        };
        // Kept in a variable and not checked at once: the account and the server setting have to
        // be put back first, and a failed check would skip that. All checks of this test follow
        // the clean-up.
        const bool ready = QTest::qWaitFor([&] { return pushReady(pushed); }, 10000);
        _folderMan->setSyncEnabled(false);
        Folder *viaPush = addFolder(pushed, QStringLiteral("ViaPush"), newDir(QStringLiteral("viapush")));
        Folder *polled = addFolder(_alice, QStringLiteral("Polled"), newDir(QStringLiteral("polled")));
        Test::capturedMessages().clear();
        // The expected count of one polled folder holds only if the new account has push and
        // _alice does not, so the poll is skipped otherwise. The slot is called by name, without
        // waiting for the timer.
        if (ready && !pushReady(_alice)) {
            QMetaObject::invokeMethod(_folderMan.get(), "slotEtagPollTimerTimeout");
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        }
        // Has to be read before the folders are unloaded, since the pointer is no longer valid
        // afterwards.
        const bool askedViaPush = viaPush->etagJob();
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(pushed);
        _server.setPushEnabled(false);

        QVERIFY(ready);
        QVERIFY(polled);
        QCOMPARE(Test::countMessages(QStringLiteral("Number of folders that don't use push notifications: 1")), 1);
        QCOMPARE(Test::countMessages(QStringLiteral("Run etag job on folder")), 1);
        QVERIFY(!askedViaPush);
    }

    void reconnectSchedulesTheAccountsFolders()
    {
        AccountState *dave = Test::addConnectedAccount(_base, QStringLiteral("9"), Bob, Password);
        QVERIFY(dave->isConnected());
        connect(dave, &AccountState::stateChanged, _folderMan.get(), &FolderMan::slotAccountStateChanged);
        _folderMan->setSyncEnabled(false);
        Folder *first = addFolder(dave, QStringLiteral("First"), newDir(QStringLiteral("first")));
        Folder *second = addFolder(dave, QStringLiteral("Second"), newDir(QStringLiteral("second")));
        Folder *held = addFolder(dave, QStringLiteral("Held"), newDir(QStringLiteral("held")));
        held->setSyncPaused(true);
        addFolder(_alice, QStringLiteral("Elsewhere"), newDir(QStringLiteral("elsewhere")));

        dave->setState(AccountState::Disconnected);
        // Both queue states are copied so that the account can be removed before the checks. After
        // the unload the folder pointers are only compared as addresses, never followed.
        const QList<Folder *> whileAway = _folderMan->scheduleQueue();
        dave->setState(AccountState::Connected);
        const QList<Folder *> afterReconnect = _folderMan->scheduleQueue();
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(dave);

        QVERIFY(whileAway.isEmpty());
        // A reconnect schedules the account's folders by itself, apart from the paused one.
        // Alice's folder is not queued either, as her account's state did not change.
        QCOMPARE(afterReconnect, (QList<Folder *> { first, second }));
    }

    void folderThatAppearsLaterStartsSyncing_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("disk not mounted yet") << false;
        QTest::newRow("link to a disk not mounted yet") << true;
    }

    void folderThatAppearsLaterStartsSyncing()
    {
        QFETCH(bool, throughLink);
        _server.putFile(Alice, QStringLiteral("Later/arrived.txt"), "arrived");
        // Only the parent directory exists. "disk" is left out on purpose of the set-up, so
        // neither the folder nor a link to it leads anywhere yet.
        const QString mountPoint = newDir(QStringLiteral("media")) + QStringLiteral("/disk");
        const QString target = mountPoint + QStringLiteral("/Sync");
        QString local = target;
        if (throughLink) {
            local = newDir(QStringLiteral("links")) + QStringLiteral("/Sync");
            QVERIFY(QFile::link(target, local));
        }
        Folder *folder = addFolder(_alice, QStringLiteral("Later"), local, QStringLiteral("/Later"));
        QVERIFY(folder);
        QCOMPARE(folder->syncResult().status(), SyncResult::SetupError);
        // Whatever leads nowhere, a link or a missing folder, is reported as a broken link first.
        QCOMPARE(Test::countMessages(QStringLiteral("Broken symlink:")), 1);
        // A folder that is itself missing gets this second message as well, while a link without a
        // target gets only the first.
        QCOMPARE(Test::countMessages(QStringLiteral("is missing; it is synced once it is there")), throughLink ? 0 : 1);

        // While it is missing, nothing is made in its place: a disk mounted there later would
        // hide it, and its files would look deleted.
        QMetaObject::invokeMethod(_folderMan.get(), "slotEtagPollTimerTimeout");
        QVERIFY(_folderMan->scheduleQueue().isEmpty());
        QVERIFY(!QFileInfo::exists(mountPoint));

        // From here on the path, direct or through the link, leads to an empty directory. The next
        // poll has to notice this and schedule the folder without a restart.
        QVERIFY(QDir().mkpath(target)); // the disk is mounted
        QMetaObject::invokeMethod(_folderMan.get(), "slotEtagPollTimerTimeout");
        QCOMPARE(Test::countMessages(QStringLiteral("appeared, scheduling it")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(
            Test::readFile(target + QStringLiteral("/arrived.txt")), QByteArray("arrived"), 30000);
        // The file can be in place before the run has ended, so the result is waited for
        // separately.
        QTRY_COMPARE_WITH_TIMEOUT(folder->syncResult().status(), SyncResult::Success, 30000);
        QVERIFY(folder->canSync());
    }

    // The slot only writes a message, and the test keeps running after it. The second call finds
    // no waiting ETag job and has to return without doing anything.
    void restartIsOnlyLogged()
    {
        _folderMan->slotScheduleAppRestart();
        QMetaObject::invokeMethod(_folderMan.get(), "slotRunOneEtagJob");
        QCOMPARE(Test::countMessages(QStringLiteral("Application restart requested!")), 1);
    }

    // ---- tray summary -----------------------------------------------------------------------

    void trayOverallStatus_data()
    {
        // The sign carries the pause, so trayOverallStatus() can build a paused folder from one
        // number. This works only for statuses whose value is not 0.
        QTest::addColumn<QList<int>>("statuses"); // a negative value: paused folder
        QTest::addColumn<QList<int>>("conflicts");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("expectedConflicts");
        using S = SyncResult;
        QTest::newRow("none") << QList<int> {} << QList<int> {} << int(S::Undefined) << false;
        // With a single folder the result follows that folder: a problem without conflicts counts
        // as success, and an undefined state as an error. With several folders, undefined ones do
        // not make an error, as the "not yet started" row shows.
        QTest::newRow("one problem") << QList<int> { S::Problem } << QList<int> { 0 } << int(S::Success) << false;
        QTest::newRow("one undefined") << QList<int> { S::Undefined } << QList<int> { 0 } << int(S::Error) << false;
        QTest::newRow("one paused") << QList<int> { -S::Success } << QList<int> { 0 } << int(S::Paused) << false;
        QTest::newRow("one with conflicts") << QList<int> { S::Success } << QList<int> { 2 } << int(S::Success) << true;
        QTest::newRow("success running") << QList<int> { S::Success, S::SyncRunning } << QList<int> { 0, 0 } << int(S::SyncRunning) << false;
        QTest::newRow("success paused") << QList<int> { S::Success, -S::Success } << QList<int> { 0, 0 } << int(S::Paused) << false;
        // A run being aborted is shown as paused, and that outranks the folder that succeeded.
        QTest::newRow("abort requested") << QList<int> { S::Success, S::SyncAbortRequested } << QList<int> { 0, 0 } << int(S::Paused) << false;
        QTest::newRow("any error") << QList<int> { S::Success, S::SyncRunning, S::SetupError } << QList<int> { 0, 0, 0 } << int(S::Error) << false;
        // The walk ends at the first error, so the conflict of the second folder is never seen. In
        // the next row the folder with the conflict comes first, and the flag is set although the
        // overall status is the same.
        QTest::newRow("error first stops the walk") << QList<int> { S::Error, S::Success } << QList<int> { 0, 1 } << int(S::Error) << false;
        QTest::newRow("error last sees conflicts") << QList<int> { S::Success, S::Error } << QList<int> { 1, 0 } << int(S::Error) << true;
        QTest::newRow("not yet started") << QList<int> { S::NotYetStarted, S::Undefined } << QList<int> { 0, 0 } << int(S::Undefined) << false;
        QTest::newRow("problem and prepare") << QList<int> { S::Problem, S::SyncPrepare } << QList<int> { 0, 0 } << int(S::SyncRunning) << false;
    }

    void trayOverallStatus()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QList<int>, conflicts);
        QFETCH(int, expected);
        QFETCH(bool, expectedConflicts);
        QList<Folder *> folders;
        for (int i = 0; i < statuses.size(); ++i) {
            Folder *folder = addFolder(_alice, QStringLiteral("T%1").arg(i), newDir(QStringLiteral("tray")));
            if (statuses[i] < 0)
                folder->setSyncPaused(true);
            // The result is set after the pause, so that nothing the pause does to the folder's
            // state can replace it.
            FolderTestAccess::setResult(*folder, SyncResult::Status(std::abs(statuses[i])), conflicts[i]);
            folders.append(folder);
        }
        // The start values differ from what many rows expect: the row without folders wants
        // Undefined and no conflicts. An output that the function failed to write would show up
        // there.
        SyncResult::Status status = SyncResult::Success;
        bool hasConflicts = true;
        ProgressInfo *progress = nullptr;
        FolderMan::trayOverallStatus(folders, &status, &hasConflicts, &progress);
        QCOMPARE(int(status), expected);
        QCOMPARE(hasConflicts, expectedConflicts);
        // The progress is handed out only when there is exactly one folder, since the tray could
        // not show several at once in the same text.
        QCOMPARE(progress != nullptr, folders.size() == 1);
    }

    void trayTooltip_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("conflicts");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("text");
        using S = SyncResult;
        QTest::newRow("undefined") << int(S::Undefined) << false << false << "Undefined state.";
        QTest::newRow("not yet") << int(S::NotYetStarted) << false << false << "Waiting to start syncing.";
        QTest::newRow("prepare") << int(S::SyncPrepare) << false << false << "Preparing for sync.";
        QTest::newRow("running") << int(S::SyncRunning) << false << false << "Sync is running.";
        QTest::newRow("abort") << int(S::SyncAbortRequested) << false << false << "Sync request was cancelled.";
        QTest::newRow("success") << int(S::Success) << false << false << "Last sync was successful.";
        QTest::newRow("problem conflicts") << int(S::Problem) << true << false << "Sync finished with unresolved conflicts.";
        // An error has no text of its own here. With the pause flag set, the suffix is still added
        // to the empty text, which explains the leading space in the "error paused" row.
        QTest::newRow("error") << int(S::Error) << false << false << "";
        QTest::newRow("setup error") << int(S::SetupError) << false << false << "Setup error.";
        // The status Paused has its own sentence and gets no suffix, because the suffix depends on
        // the separate flag.
        QTest::newRow("paused") << int(S::Paused) << false << false << "Sync is paused.";
        QTest::newRow("error paused") << int(S::Error) << false << true << " (Sync is paused)";
        QTest::newRow("success paused") << int(S::Success) << false << true << "Last sync was successful. (Sync is paused)";
    }

    void trayTooltip()
    {
        QFETCH(int, status);
        QFETCH(bool, conflicts);
        QFETCH(bool, paused);
        QFETCH(QString, text);
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::Status(status), conflicts, paused, nullptr), text);
    }

    void trayTooltipWithProgress()
    {
        ProgressInfo progress;
        // Progress details are used only while files are being propagated. During discovery the
        // general sentence stays, although a progress object is given.
        progress.setStatus(ProgressInfo::Discovery);
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::SyncRunning, false, false, &progress), QStringLiteral("Sync is running."));
        progress.setStatus(ProgressInfo::Propagation);
        // Nothing counted: no trusted estimate, no size: the file counts.
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::SyncRunning, false, false, &progress), QStringLiteral("Syncing 0 of 0"));
    }

private:
    // Returns a copy in alias order, so loops over it do not depend on the manager's map staying
    // the same. etagChecksRunOneAtATimeInAliasOrder() has a local list of the same name that hides
    // this function.
    QList<Folder *> folders() const { return _folderMan->map().values(); }
};

// The tests create a QApplication, and the moc file has to be included after the class because
// Q_OBJECT is used in a .cpp file and the generated code needs the full definition.
TLN_TEST_MAIN_IMPL(TestFolderMan, QApplication)
#include "tst_folderman.moc"
