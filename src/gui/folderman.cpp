/*
 * Owns the synced folders and decides which of them runs next. Setup turns stored definitions into
 * Folder objects in the map; timers, push notifications, account changes and user actions then
 * bring them into one queue, mostly through scheduleFolder(). A single-shot timer takes a folder
 * from the queue while no sync is running, the running slot holds it until it reports its end, and
 * that report arms the timer again. A folder being removed has to leave map, queue, paused set and
 * running slot before it is deleted, or a later start would reach a dead object.
 */
#include "folderman.h"

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "capabilities.h"
#include "common/filesystembase.h"
#include "common/journalownerlock.h"
#include "common/utility.h"
#include "common/utility_win.h"
#include "common/vfs.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "filesystem.h"
#include "lockwatcher.h"
#include "networkjobs.h"
#include "platform/volume.h"
#include "pushnotifications.h"
#include "socketapi/socketapi.h"
#include "syncfilestatustracker.h"
#include "theme.h"
#include "updatee2eefolderusersmetadatajob.h"

#include <QDir>
#include <QDirIterator>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QSettings>

#include <cmath>

namespace TLN {

Q_LOGGING_CATEGORY(lcFolderMan, "corvath.gui.folder.manager", QtInfoMsg)

FolderMan *FolderMan::_instance = nullptr;

namespace {

const QString foldersGroup = QStringLiteral("Folders");
const QString multifoldersGroup = QStringLiteral("Multifolders");
const QString foldersWithPlaceholdersGroup = QStringLiteral("FoldersWithPlaceholders");
const QString versionKey = QStringLiteral("version");

// Pairs a settings group below an account with the two flags that setupFoldersHelper() applies to
// the folders loaded from it.
struct FolderGroup
{
    QString name;
    bool backwardsCompatible;
    bool foldersWithPlaceholders;
};

// The order is the loading order: when two groups hold the same alias, the folder of the earlier
// group keeps it and addFolderInternal() gives the later one a new number.
const FolderGroup folderGroups[] = {
    { foldersGroup, true, false },
    { multifoldersGroup, false, false },
    { foldersWithPlaceholdersGroup, false, true },
};

// Characters that may not stand in a settings group name, with the token that replaces each.
const std::pair<QLatin1Char, QLatin1String> aliasEscapes[] = {
    { QLatin1Char('/'), QLatin1String("__SLASH__") },
    { QLatin1Char('\\'), QLatin1String("__BSLASH__") },
    { QLatin1Char('?'), QLatin1String("__QMARK__") },
    { QLatin1Char('%'), QLatin1String("__PERCENT__") },
    { QLatin1Char('*'), QLatin1String("__STAR__") },
    { QLatin1Char(':'), QLatin1String("__COLON__") },
    { QLatin1Char('|'), QLatin1String("__PIPE__") },
    { QLatin1Char('"'), QLatin1String("__QUOTE__") },
    { QLatin1Char('<'), QLatin1String("__LESS_THAN__") },
    { QLatin1Char('>'), QLatin1String("__GREATER_THAN__") },
    { QLatin1Char('['), QLatin1String("__PAR_OPEN__") },
    { QLatin1Char(']'), QLatin1String("__PAR_CLOSE__") },
};

Qt::CaseSensitivity folderPathCaseSensitivity()
{
    // Folder paths follow the real rule of the local file system, not the name rule that the
    // sync uses for clashes: here two directories may differ in case only.
    return Qt::CaseSensitive;
}

// QSettings::group() returns the whole nested path, not just the last name.
// backwardMigrationSettingsKeys() stores the same form, so both can be compared as strings, and
// equal aliases of two accounts stay apart.
QString groupPath(const QSettings &settings)
{
    return settings.group();
}

// The canonical form of a path that may not exist yet: that of its nearest existing ancestor
// with the missing names appended.
QString canonicalPath(const QString &path)
{
    // canonicalFilePath() is empty for a missing file, hence the climb to the parent. With only
    // "/data" present, "/data/a/b" becomes the canonical form of "/data" followed by "/a/b".
    if (!FileSystem::fileExists(path)) {
        // A root is its own parent; without the comparison below, the recursion would not end for
        // a root that does not exist.
        const QString parentPath = QFileInfo(path).dir().path();
        if (parentPath == path)
            return path;
        return canonicalPath(parentPath) + QLatin1Char('/') + QFileInfo(path).fileName();
    }
    return QFileInfo(path).canonicalFilePath();
}

/// The program other than this one that syncs the folder with one of the journals in it; empty
/// when there is none.
QString otherProgramSyncing(const QString &folder)
{
    const QDir dir(folder);
    const QStringList journals
        = dir.entryList({ QStringLiteral(".sync_*.db"), QStringLiteral("._sync_*.db") }, QDir::Hidden | QDir::Files);
    // One journal in use is enough, so the search stops at the first holder found.
    for (const QString &journal : journals) {
        if (const auto holder = JournalOwnerLock::otherHolder(dir.filePath(journal)))
            return holder->description();
    }
    return {};
}

// Zero for a folder that was never synced or does not exist. On Unix the leading dot makes these
// files hidden, so without QDir::Hidden none would be found and a folder in use would look free.
int numberOfSyncJournals(const QString &path)
{
    return QDir(path).entryList({ QStringLiteral(".sync_*.db"), QStringLiteral("._sync_*.db") },
                         QDir::Hidden | QDir::Files)
        .size();
}

// Expects a canonical path. The home directory is canonicalised as well, so a home reached through
// a link still matches, and cleanPath() drops a trailing '/' on both sides before they are
// compared.
bool isHomeOrRoot(const QString &canonicalFolder)
{
    const QString cleaned = QDir::cleanPath(canonicalFolder);
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    return cleaned == QDir::cleanPath(home) || QDir(cleaned).isRoot();
}

} // namespace

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
    , _lockWatcher(std::make_unique<LockWatcher>())
    , _navigationPaneHelper(this)
{
    // A second instance is logged but not refused: from then on instance() returns the newer one.
    if (_instance)
        qCCritical(lcFolderMan) << "ASSERT: \"!_instance\"";
    _instance = this;

    // Has to exist before the first folder is added, because addFolderInternal() connects the
    // folder's status tracker to it.
    _socketApi = std::make_unique<SocketApi>();

    const ConfigFile cfg;
    const std::chrono::milliseconds pollInterval = cfg.remotePollInterval();
    qCInfo(lcFolderMan) << "setting remote poll timer interval to" << pollInterval.count() << "msec";
    _etagPollTimer.setInterval(pollInterval);
    connect(&_etagPollTimer, &QTimer::timeout, this, &FolderMan::slotEtagPollTimerTimeout);
    _etagPollTimer.start();

    // Being active means that a start is already pending. startScheduledSyncSoon() then leaves the
    // timer alone, so a stream of requests cannot push the start further and further back.
    _startScheduledSyncTimer.setSingleShot(true);
    connect(&_startScheduledSyncTimer, &QTimer::timeout, this, &FolderMan::slotStartScheduledFolderSync);

    // Looks every 5 seconds for folders that are due by time; a folder becoming due just after a
    // tick waits for the next one.
    _scheduleByTimeTimer.setInterval(5000);
    connect(&_scheduleByTimeTimer, &QTimer::timeout, this, &FolderMan::slotScheduleFolderByTime);
    _scheduleByTimeTimer.start();

    if (auto *accountManager = AccountManager::instance()) {
        connect(accountManager, &AccountManager::removeAccountFolders, this, &FolderMan::slotRemoveFoldersForAccount);
        connect(accountManager, &AccountManager::accountSyncConnectionRemoved, this, &FolderMan::slotAccountRemoved);
    }
    connect(_lockWatcher.get(), &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);
    // Runs after each change of the folder list, so the accounts of folders added later get their
    // push connection too.
    connect(this, &FolderMan::folderListChanged, this, &FolderMan::slotSetupPushNotifications);
}

FolderMan::~FolderMan()
{
    // The map is emptied first, so code that runs while a folder is being deleted finds none of
    // them in it. Leaving the folders to the QObject parent would delete them after this object's
    // members, the socket API among them, are gone.
    const auto folders = _folderMap;
    _folderMap.clear();
    qDeleteAll(folders);
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

// ---- Set-up and storage -------------------------------------------------------------------

QString FolderMan::escapeAlias(const QString &alias)
{
    // Each character in the table becomes its token: "a/b:c" turns into "a__SLASH__b__COLON__c".
    // No token contains a character of the table, so the order of the replacements does not
    // matter.
    QString escaped = alias;
    for (const auto &[character, token] : aliasEscapes)
        escaped.replace(character, token);
    return escaped;
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    // The way back from a settings group name to the plain alias; setupFoldersHelper() needs it to
    // reserve the alias of a folder it does not load.
    QString unescaped = alias;
    for (const auto &[character, token] : aliasEscapes)
        unescaped.replace(token, QString(character));
    return unescaped;
}

// Rebuilds the map from the settings and returns the number of folders in it. Stored accounts that
// the account manager has not loaded are passed over, and without any stored account the folders
// are looked for in older files.
int FolderMan::setupFolders()
{
    Utility::registerUriHandlerForLocalEditing();
    // Makes a repeated call start from an empty map; otherwise each folder would be loaded a
    // second time under a new alias.
    unloadAndDeleteAllFolders();

    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(QStringLiteral("Accounts")));
    const QStringList accountIds = settings->childGroups();
    if (accountIds.isEmpty()) {
        const int result = setupFoldersMigration();
        if (result > 0)
            AccountManager::instance()->save(false);
        return result;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";

    // One list takes both kinds of key: groups that are too new, tested in the loop below, and
    // single folders that are too new, tested in setupFoldersHelper().
    QStringList skipKeys;
    backwardMigrationSettingsKeys(&skipKeys, &skipKeys);

    for (const AccountStatePtr &accountState : AccountManager::instance()->accounts()) {
        const QString id = accountState->account()->id();
        if (!accountIds.contains(id))
            continue;
        settings->beginGroup(id);
        for (const FolderGroup &group : folderGroups) {
            settings->beginGroup(group.name);
            if (skipKeys.contains(groupPath(*settings))) {
                qCWarning(lcFolderMan) << "Folder structure" << group.name << "is too new, ignoring";
            } else {
                setupFoldersHelper(
                    *settings, accountState.data(), skipKeys, group.backwardsCompatible, group.foldersWithPlaceholders);
            }
            settings->endGroup();
        }
        settings->endGroup();
    }

    // Announced once, after the folders of all accounts are loaded.
    // processSwitchedToVirtualFiles() follows in a loop of its own, so whatever it sets off meets
    // the complete map.
    Q_EMIT folderListChanged(_folderMap);
    for (Folder *folder : std::as_const(_folderMap))
        folder->processSwitchedToVirtualFiles();
    return int(_folderMap.size());
}

// Expects `settings` to stand in one folder group of `account` and leaves it there: each way
// through the loop ends the group it began, or the next alias would be read from inside the
// previous one. An entry that cannot be loaded is skipped and the others still load.
void FolderMan::setupFoldersHelper(QSettings &settings, AccountState *account, const QStringList &ignoreKeys,
    bool backwardsCompatible, bool foldersWithPlaceholders)
{
    const QStringList aliases = settings.childGroups();
    for (const QString &folderAlias : aliases) {
        settings.beginGroup(folderAlias);
        if (ignoreKeys.contains(groupPath(settings))) {
            qCInfo(lcFolderMan) << "Folder" << folderAlias << "is too new, ignoring";
            // The alias stays taken although no Folder is made. A new folder with the same alias
            // would be saved over the entry that belongs to a newer version of the program.
            _reservedAliases.insert(unescapeAlias(folderAlias));
            settings.endGroup();
            continue;
        }
        settings.endGroup();

        FolderDefinition folderDefinition;
        settings.beginGroup(folderAlias);
        if (!FolderDefinition::load(settings, folderAlias, &folderDefinition)) {
            settings.endGroup();
            continue;
        }

        const QString defaultJournalPath = folderDefinition.defaultJournalPath(account->account());
        if (folderDefinition.journalPath.isEmpty())
            folderDefinition.journalPath = defaultJournalPath;

        // A path not beginning with a dot is taken for an absolute one from an older layout.
        // migrateAbsoluteJournal() adds and saves the folder itself, so the rest of the loop body
        // must not run, or the folder would be added twice.
        if (!folderDefinition.journalPath.startsWith(QLatin1Char('.'))) {
            migrateAbsoluteJournal(folderDefinition, account);
            settings.endGroup();
            continue;
        }

        // An old client named the journal "._sync_"; keep a journal of that name when it exists.
        if (folderDefinition.journalPath.startsWith(QLatin1String("._sync_"))
            && defaultJournalPath.startsWith(QLatin1String(".sync_"))
            && !QFile::exists(folderDefinition.absoluteJournalPath())) {
            folderDefinition.journalPath = defaultJournalPath;
        }

        // Done before the Folder is built, because the Folder works with the journal at its final
        // path.
        if (backwardsCompatible)
            SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.absoluteJournalPath());

        // Without a plug-in for its stored mode the folder is left out, not run in some other
        // mode.
        auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
        if (!vfs) {
            qCWarning(lcFolderMan) << "Could not load plugin for mode"
                                   << Vfs::modeToString(folderDefinition.virtualFilesMode);
            settings.endGroup();
            continue;
        }

        Folder *folder = addFolderInternal(folderDefinition, account, std::move(vfs));
        // A missing version counts as 1. Only such old definitions can carry the flag, and the
        // root is then pinned online-only, which stands for what the flag meant.
        if (settings.value(versionKey, 1).toInt() == 1 && settings.value(QStringLiteral("usePlaceholders"), false).toBool()) {
            qCInfo(lcFolderMan) << "Migrate: From usePlaceholders to PinState::OnlineOnly";
            folder->setRootPinState(PinState::OnlineOnly);
        }
        if (backwardsCompatible)
            folder->setSaveBackwardsCompatible(true);
        if (foldersWithPlaceholders)
            folder->setSaveInFoldersWithPlaceholders();

        // No check is needed here: scheduleFolder() itself passes over a folder whose canSync() is
        // false.
        scheduleFolder(folder);
        Q_EMIT folderSyncStateChange(folder);
        settings.endGroup();
    }
}

// Moves a journal from its absolute path into the folder under the default name, then adds and
// saves the folder. A failed move is logged and the folder is added all the same; the result is
// false only when the plug-in for its virtual-files mode is missing.
bool FolderMan::migrateAbsoluteJournal(FolderDefinition &folderDefinition, AccountState *account)
{
    const QString oldJournal = folderDefinition.journalPath;
    // SQLite keeps recent transactions in the "-wal" file, with "-shm" as its index. A database
    // moved without them can lose its last changes, so the three travel together.
    const QStringList oldFiles = { oldJournal, oldJournal + QStringLiteral("-shm"), oldJournal + QStringLiteral("-wal") };

    folderDefinition.journalPath = folderDefinition.defaultJournalPath(account->account());
    _socketApi->slotUnregisterPath(folderDefinition.alias);

    const QStringList suffixes = { QString(), QStringLiteral("-shm"), QStringLiteral("-wal") };
    bool moved = true;
    // The old file at index i takes the suffix at index i, so the "-wal" file ends up as the new
    // name plus "-wal". A file that does not exist is no failure.
    for (int i = 0; i < oldFiles.size(); ++i) {
        if (!QFile::exists(oldFiles[i]))
            continue;
        const QString target = folderDefinition.localPath + QLatin1Char('/') + folderDefinition.journalPath + suffixes[i];
        // QFile::rename() does not overwrite, so a target already there counts as a failure. The
        // call stands left of && so that the remaining files are still tried afterwards.
        moved = QFile::rename(oldFiles[i], target) && moved;
    }
    if (moved) {
        qCInfo(lcFolderMan) << "Successfully migrated syncjournal database.";
    } else {
        qCWarning(lcFolderMan) << "Wasn't able to move 3.0 syncjournal database files to new location. One-time loss "
                                  "off sync settings possible.";
    }

    auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
    // Mode Off works without a plug-in, so VfsOff takes its place; for another mode a missing
    // plug-in ends the migration before the folder is added.
    if (!vfs && folderDefinition.virtualFilesMode != Vfs::Off) {
        qCWarning(lcFolderMan) << "Could not load plugin for mode" << Vfs::modeToString(folderDefinition.virtualFilesMode);
        return false;
    }
    if (!vfs)
        vfs = std::make_unique<VfsOff>();
    Folder *folder = addFolderInternal(folderDefinition, account, std::move(vfs));
    folder->saveToSettings();
    return true;
}

// Collects the settings paths that are too new for this program; nothing is deleted here.
// `deleteKeys` gets whole groups with a version above 1, `ignoreKeys` gets single folders above
// maxSettingsVersion: at 13 a folder of version 13 is read and one of version 14 is listed. The
// caller may pass the same list for both.
void FolderMan::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(QStringLiteral("Accounts")));
    // Shares the one settings object with the loop below, so beginGroup() and endGroup() have to
    // balance; the recorded path would be wrong otherwise.
    const auto processSubgroup = [&](const QString &name) {
        settings->beginGroup(name);
        const int foldersVersion = settings->value(versionKey, 1).toInt();
        qCInfo(lcFolderMan) << "FolderDefinition::maxSettingsVersion:" << FolderDefinition::maxSettingsVersion;
        if (foldersVersion > 1) {
            qCInfo(lcFolderMan) << "Ignoring group:" << name << "version:" << foldersVersion;
            deleteKeys->append(settings->group());
        } else {
            // Reached only for a group of a known version. In a group that is too new the folders
            // are not looked at, since the group's own path already covers them.
            for (const QString &folderAlias : settings->childGroups()) {
                settings->beginGroup(folderAlias);
                const int folderVersion = settings->value(versionKey, 1).toInt();
                if (folderVersion > FolderDefinition::maxSettingsVersion) {
                    qCInfo(lcFolderMan) << "Ignoring folder:" << folderAlias << "version:" << folderVersion;
                    ignoreKeys->append(settings->group());
                }
                settings->endGroup();
            }
        }
        settings->endGroup();
    };

    for (const QString &accountId : settings->childGroups()) {
        settings->beginGroup(accountId);
        for (const FolderGroup &group : folderGroups)
            processSubgroup(group.name);
        settings->endGroup();
    }
}

int FolderMan::setupFoldersMigration()
{
    // Kept in a member because setupLegacyFolder() looks there for files that do not exist under
    // the name given.
    _migrationConfigPath = ConfigFile().configPath();
    const QString legacyPath = ConfigFile::discoveredLegacyConfigPath();
    const QString dirPath = legacyPath.isEmpty() ? _migrationConfigPath : legacyPath;
    qCInfo(lcFolderMan) << "Setup folders from " << dirPath << "(migration)";

    const QDir dir(dirPath);
    const QStringList list = dir.entryList({ QStringLiteral("*.cfg") }, QDir::Files | QDir::Hidden);
    // The program's own settings file also ends in ".cfg"; read as a legacy folder file it would
    // give every folder just migrated into it a second time.
    const QString ownSettings = QFileInfo(ConfigFile().configFile()).canonicalFilePath();
    for (const QString &fileName : list) {
        if (!ownSettings.isEmpty() && QFileInfo(dir.filePath(fileName)).canonicalFilePath() == ownSettings)
            continue;
        // Each file is tried with each account. setupLegacyFolder() reads just the group named by
        // the account's id, so a file that knows nothing of an account adds nothing for it.
        for (const AccountStatePtr &accountState : AccountManager::instance()->accounts())
            setupLegacyFolder(dir.filePath(fileName), accountState.data());
    }

    Q_EMIT folderListChanged(_folderMap);
    return int(_folderMap.size());
}

// Adds the folders that one older settings file holds for one account. An unreadable file, a file
// without groups or a null account ends it with a log entry, and a folder entry lacking its local,
// remote or journal path is skipped.
void FolderMan::setupLegacyFolder(const QString &fileNamePath, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << fileNamePath;
    QString escapedFileNamePath(fileNamePath);
    // A name that is no existing file is taken as an alias: its escaped form is looked up in the
    // configuration folder.
    if (!QFile::exists(fileNamePath))
        escapedFileNamePath = _migrationConfigPath + QLatin1Char('/') + escapeAlias(fileNamePath);
    if (!QFileInfo(escapedFileNamePath).isReadable()) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " << escapedFileNamePath;
        return;
    }

    QSettings settings(escapedFileNamePath, QSettings::IniFormat);
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();
    if (settings.childGroups().isEmpty()) {
        qCWarning(lcFolderMan) << "empty file:" << escapedFileNamePath;
        return;
    }
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return;
    }

    settings.beginGroup(QStringLiteral("Accounts"));
    const QString accountId = accountState->account()->id();
    qCDebug(lcFolderMan) << "try to migrate accountId:" << accountId;
    settings.beginGroup(accountId);

    for (const QString &groupName : { foldersWithPlaceholdersGroup, foldersGroup }) {
        settings.beginGroup(groupName);
        const QStringList aliases = settings.childGroups();
        if (aliases.isEmpty())
            qCDebug(lcFolderMan) << "There are no" << groupName << "to migrate from account" << accountId;
        for (const QString &alias : aliases) {
            settings.beginGroup(alias);
            qCDebug(lcFolderMan) << "try to migrate" << groupName << "alias:" << alias;
            const QString localPath = settings.value(QStringLiteral("localPath")).toString();
            const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
            const QString journalPath = settings.value(QStringLiteral("journalPath")).toString();
            const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
            const bool ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), false).toBool();
            if (localPath.isEmpty() || targetPath.isEmpty() || journalPath.isEmpty()) {
                qCDebug(lcFolderMan) << (localPath.isEmpty()        ? "localPath is empty"
                                                : targetPath.isEmpty() ? "targetPath is empty"
                                                                       : "journalPath is empty");
                settings.endGroup();
                continue;
            }
            qCDebug(lcFolderMan) << groupName << "located at" << localPath;

            FolderDefinition folderDefinition;
            folderDefinition.alias = alias;
            folderDefinition.localPath = localPath;
            folderDefinition.targetPath = targetPath;
            folderDefinition.journalPath = journalPath;
            folderDefinition.paused = paused;
            folderDefinition.ignoreHiddenFiles = ignoreHiddenFiles;

            // The definition's mode was left at its default, Off, so VfsOff fits it, also for
            // entries from the placeholders group.
            Folder *folder = addFolderInternal(folderDefinition, accountState, std::make_unique<VfsOff>());
            bool ok = false;
            // Excluded paths come from two places, the journal and the "blackList" key of the old
            // file, and are joined here. When the journal cannot be read, the paths from the key
            // are still migrated.
            QStringList blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
            if (!ok)
                qCInfo(lcFolderMan) << "There was a problem retrieving the database selective sync for " << folder;
            blackList << settings.value(QStringLiteral("blackList")).toStringList();
            if (!blackList.isEmpty()) {
                qCInfo(lcFolderMan) << "Legacy selective sync list found:" << blackList;
                for (const QString &legacyPath : std::as_const(blackList))
                    folder->migrateBlackListPath(legacyPath);
                // Removed once its paths are handed over, so that reading the old file again would
                // not bring them in a second time; sync() below writes the change to that file.
                settings.remove(QStringLiteral("blackList"));
            }
            folder->saveToSettings();
            qCInfo(lcFolderMan) << "Migrated!" << folder->path();
            settings.sync();
            scheduleFolder(folder);
            Q_EMIT folderSyncStateChange(folder);
            settings.endGroup();
        }
        settings.endGroup();
    }
    settings.endGroup();
    settings.endGroup();
}

int FolderMan::unloadAndDeleteAllFolders()
{
    int count = 0;
    // A copy is walked because unloadFolder() takes entries out of the map.
    const auto folders = _folderMap;
    for (Folder *folder : folders) {
        unloadFolder(folder);
        delete folder;
        ++count;
    }
    if (!_folderMap.isEmpty())
        qCCritical(lcFolderMan) << "ASSERT: \"_folderMap.isEmpty()\"";
    // Neither slot and no queue entry may refer to the deleted folders afterwards.
    _lastFinishedFolder = nullptr;
    _runningFolder = nullptr;
    _scheduleQueue.clear();
    Q_EMIT folderListChanged(_folderMap);
    Q_EMIT scheduleQueueChanged();
    return count;
}

// ---- Adding, finding and removing ----------------------------------------------------------

Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    // The journal path passed in is not used: the folder gets the default one for its account. A
    // leftover file at that place is removed first, so the folder does not start from the state of
    // an earlier connection. Null comes back when the user gives up on that file or the plug-in is
    // missing.
    FolderDefinition definition = folderDefinition;
    definition.journalPath = definition.defaultJournalPath(accountState->account());

    if (!ensureJournalGone(definition.absoluteJournalPath()))
        return nullptr;

    auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
    if (!vfs) {
        qCWarning(lcFolderMan) << "Could not load plugin for mode" << Vfs::modeToString(folderDefinition.virtualFilesMode);
        return nullptr;
    }

    Folder *folder = addFolderInternal(definition, accountState, std::move(vfs));
    // Two folders at the same local path can only come from separate connections. The flag is
    // therefore set just when no other folder in the map has this path, and it is settled before
    // the folder is saved.
    bool oneAccountOnly = true;
    for (const Folder *other : std::as_const(_folderMap)) {
        if (other != folder && other->cleanPath() == folder->cleanPath()) {
            oneAccountOnly = false;
            break;
        }
    }
    folder->setSaveBackwardsCompatible(oneAccountOnly);
    folder->saveToSettings();
    Q_EMIT folderSyncStateChange(folder);
    Q_EMIT folderListChanged(_folderMap);

    _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    return folder;
}

// Common end of the ways to add a folder: finds a free alias, creates the Folder, enters it in the
// map and connects it. It does not queue the folder. The definition is taken by value because its
// alias may change, so callers have to use the returned folder's alias, not the one they passed.
Folder *FolderMan::addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs)
{
    const QString requested = folderDefinition.alias;
    // toInt() gives 0 for an empty or non-numeric alias, so such a folder tries "1", "2" and so
    // on. An alias "3" that is taken or reserved moves on to "4", then "5".
    const int base = requested.toInt();
    for (int attempt = 0; folderDefinition.alias.isEmpty() || _folderMap.contains(folderDefinition.alias)
         || _reservedAliases.contains(folderDefinition.alias);
         ++attempt) {
        folderDefinition.alias = QString::number(base + attempt + 1);
    }

    auto *folder = new Folder(folderDefinition, accountState, std::move(vfs), this);

    // The identifier is created once and saved right away, so that the folder keeps the same entry
    // after a restart.
    if (_navigationPaneHelper.showInExplorerNavigationPane() && folderDefinition.navigationPaneClsid.isNull()) {
        folder->setNavigationPaneClsid(QUuid::createUuid());
        folder->saveToSettings();
    }

    qCInfo(lcFolderMan) << "Adding folder to Folder Map " << folder << folder->alias();
    _folderMap[folder->alias()] = folder;
    // slotFolderSyncPaused() hears of changes only, so a folder that is paused from the start has
    // to be entered here.
    if (folder->syncPaused())
        _pausedFolders.insert(folder);

    connect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    connect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    connect(folder, &Folder::canSyncChanged, this, &FolderMan::slotFolderCanSyncChanged);
    connect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _socketApi.get(),
        &SocketApi::broadcastStatusPushMessage);
    connect(folder, &Folder::watchedFileChangedExternally, &folder->syncEngine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);

    folder->registerFolderWatcher();
    // A folder that is missing or cannot sync yet stays unregistered; slotFolderCanSyncChanged()
    // and slotStartScheduledFolderSync() register it later.
    if (QDir(folder->path()).exists() && folder->canSync())
        _socketApi->slotRegisterPath(folder->alias());
    return folder;
}

// Takes the folder out of the map, the queue and the paused set and stops forwarding its run and
// status signals. It does not delete the folder: that is the caller's part, and the pointer stays
// valid until then. Null is accepted and does nothing.
void FolderMan::unloadFolder(Folder *folder)
{
    if (!folder)
        return;
    _socketApi->slotUnregisterPath(folder->alias());
    _folderMap.remove(folder->alias());

    disconnect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    disconnect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    disconnect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    disconnect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    disconnect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged,
        _socketApi.get(), &SocketApi::broadcastStatusPushMessage);
    disconnect(folder, &Folder::watchedFileChangedExternally, &folder->syncEngine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);
    _pausedFolders.remove(folder);
    // A folder that is gone from the map must not be started later.
    _scheduleQueue.removeAll(folder);
    // A folder that is still busy keeps the running slot, so no other sync starts before its
    // aborted run has ended. deleteOnceIdle() connects the finished signal again, and that signal
    // then frees the slot.
    if (_runningFolder == folder && !folder->isBusy())
        _runningFolder = nullptr;
}

Folder *FolderMan::folder(const QString &alias) const
{
    if (alias.isEmpty())
        return nullptr;
    return _folderMap.value(alias, nullptr);
}

// The '/' added to both sides makes whole names count: "/home/u/Cloud2" does not lie in
// "/home/u/Cloud", while the folder itself does, because both strings are then equal. A root of
// "/" becomes "//", which no ordinary path begins with, hence the separate test that accepts
// absolute paths for it.
bool FolderMan::pathHoldsFolder(const QString &folderPath, const QString &path) const
{
    const QString target = QDir::cleanPath(path) + QLatin1Char('/');
    const QString root = QDir::cleanPath(folderPath) + QLatin1Char('/');
    return target.startsWith(root, folderPathCaseSensitivity()) || (root == QLatin1String("//") && target.startsWith(QLatin1Char('/')));
}

// Returns the first match in alias order, or null. Aliases are strings, so "10" is asked before
// "2". Native separators are accepted.
Folder *FolderMan::folderForPath(const QString &path) const
{
    const QString normalised = QDir::fromNativeSeparators(path);
    for (Folder *folder : _folderMap) {
        if (pathHoldsFolder(folder->cleanPath(), normalised))
            return folder;
    }
    return nullptr;
}

QStringList FolderMan::findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const
{
    QStringList re;
    QString serverPath = relPath;
    if (!serverPath.startsWith(QLatin1Char('/')))
        serverPath.prepend(QLatin1Char('/'));

    for (Folder *folder : _folderMap) {
        // A null `account` means the folders of all accounts.
        if (account && folder->accountState()->account() != account)
            continue;
        // The trailing '/' keeps "/Photos2/x" from matching a folder synced with "/Photos". For
        // that folder the server path "/Photos/2020/a.jpg" leaves "2020/a.jpg", which is then
        // looked up below the local path.
        const QString remotePath = folder->remotePathTrailingSlash();
        if (!serverPath.startsWith(remotePath))
            continue;
        const QString rest = serverPath.mid(remotePath.size());
        const QString candidate = QDir::cleanPath(folder->cleanPath() + QLatin1Char('/') + rest);
        // A server path with ".." must not name a file outside the folder.
        if (!pathHoldsFolder(folder->cleanPath(), candidate))
            continue;
        if (FileSystem::fileExists(candidate))
            re.append(candidate);
    }
    return re;
}

// Signals only when an entry was really taken out, so nothing is refreshed for a folder that was
// not queued.
void FolderMan::removeFromScheduleQueue(Folder *folder)
{
    if (_scheduleQueue.removeAll(folder) > 0)
        Q_EMIT scheduleQueueChanged();
}

// To be called after unloadFolder(), which cut the finished signal. `running` is the state the
// caller noted before the abort. A running folder lives on until it reports its end, and
// deleteLater() then keeps it valid for the other receivers of that signal. An idle folder is
// deleted at once, so the caller must not touch the pointer afterwards.
void FolderMan::deleteOnceIdle(Folder *folder, bool running)
{
    if (running) {
        // The aborted run still has to free the running slot when it ends.
        connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
        connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
    } else {
        delete folder;
    }
}

void FolderMan::removeFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "Can not remove null folder";
        return;
    }
    qCInfo(lcFolderMan) << "Removing " << folder->alias();

    // Noted before the abort, because the later steps need to know whether a finished signal is
    // still to come.
    const bool running = folder->isBusy();
    if (running)
        folder->slotTerminateSync();
    removeFromScheduleQueue(folder);

    // Paused before the wipe: once wipeForRemoval() has removed the journal files, the folder must
    // not sync any more.
    folder->setSyncPaused(true);
    folder->wipeForRemoval();
    folder->removeFromSettings();
    Utility::removeFavLink(folder->path());
    unloadFolder(folder);
    // No finished signal will come for a folder that was not running, so the slot has to be freed
    // here.
    if (_runningFolder == folder && !running)
        _runningFolder = nullptr;
    deleteOnceIdle(folder, running);

    _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    Q_EMIT folderListChanged(_folderMap);
}

void FolderMan::slotAccountRemoved(AccountState *accountState)
{
    // Collected first, because removeFolder() changes the map that is being walked.
    QList<Folder *> folders;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState() == accountState)
            folders.append(folder);
    }
    for (Folder *folder : std::as_const(folders))
        removeFolder(folder);
}

void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    slotAccountRemoved(accountState);
    // removeFolder() announces the list for each folder it removes; this signal also reaches
    // receivers when the account had no folder.
    Q_EMIT folderListChanged(_folderMap);
}

namespace {

// Removes a folder's tree for a remote wipe without ever reaching outside it: links are removed
// as links, a directory on another volume is not entered, and the trees of other sync folders
// stay. Returns whether everything went.
class ConfinedRemoval
{
public:
    // `keep` has to hold cleaned canonical paths without a trailing '/', since removeTree()
    // compares them as strings with the cleaned path of each entry.
    ConfinedRemoval(qint64 volume, QStringList keep)
        : _volume(volume)
        , _keep(std::move(keep))
    {
    }

    // Empties `dirPath` but leaves the directory itself to the caller. One failure does not stop
    // the walk: as much as possible goes, and the result is false at the end.
    bool removeTree(const QString &dirPath)
    {
        bool all = true;
        // Hidden and system entries are listed as well; rmdir() refuses a directory that still
        // holds one.
        QDirIterator it(dirPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            const QString entry = it.filePath();
            const QFileInfo info(entry);
            // isDir() follows links. Without the second test a link to a directory would be
            // entered and the files at its target deleted.
            if (info.isDir() && !info.isSymLink()) {
                // The kept tree also keeps the directories above it, since rmdir() removes empty
                // ones only; the result therefore has to be false.
                if (_keep.contains(QDir::cleanPath(entry))) {
                    qCWarning(lcFolderMan) << "wipe: kept another sync folder" << entry;
                    all = false;
                    continue;
                }
                if (Platform::volumeId(entry) != _volume) {
                    qCWarning(lcFolderMan) << "wipe: kept a folder on another volume" << entry;
                    all = false;
                    continue;
                }
                // The calls stand left of && so that they run even after an earlier entry has
                // failed.
                all = removeTree(entry) && all;
                all = QDir().rmdir(entry) && all;
                continue;
            }
            QString error;
            if (!FileSystem::remove(entry, &error)) {
                qCWarning(lcFolderMan) << "wipe: could not remove" << entry << error;
                all = false;
            }
        }
        return all;
    }

private:
    qint64 _volume;
    QStringList _keep;
};

} // namespace

// Deletes the folder's local tree and returns true when nothing is left of it, which includes a
// folder that was not there. The other folders are read from the map, so they still have to be
// loaded at this point.
bool FolderMan::wipeLocalFolder(Folder *folder) const
{
    const QString path = folder->path();
    const QFileInfo info(path);
    if (!info.exists()) {
        qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
        return true;
    }
    const QString canonical = QDir::cleanPath(info.canonicalFilePath());

    // The home folder or a file-system root is never emptied: only the folder's journal goes.
    if (isHomeOrRoot(canonical)) {
        // A journal that another program holds stays. Otherwise it goes together with its "-wal"
        // and "-shm" files, and the result is still false because the user's files remain.
        const QString journal = folder->journalDb()->databaseFilePath();
        if (!JournalOwnerLock::otherHolder(journal)) {
            for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") })
                QFile::remove(journal + suffix);
            JournalOwnerLock::removeUnheld(journal);
        }
        qCWarning(lcFolderMan) << "Failed to remove existing folder " << path
                               << "(it is the home folder or a file-system root; only its journal was removed)";
        return false;
    }

    // The trees of the other sync folders, which may lie inside this one. The path of this folder
    // itself is taken out again, as are the empty strings that canonicalFilePath() gives for
    // folders that do not exist.
    QStringList keep;
    for (const Folder *other : _folderMap) {
        if (other != folder)
            keep.append(QDir::cleanPath(QFileInfo(other->path()).canonicalFilePath()));
    }
    keep.removeAll(canonical);
    keep.removeAll(QString());

    ConfinedRemoval removal(Platform::volumeId(canonical), keep);
    // rmdir() is tried only after the whole tree went; with anything kept inside it could not
    // succeed.
    const bool success = removal.removeTree(canonical) && QDir().rmdir(canonical);
    if (success)
        qCInfo(lcFolderMan) << "wipe: Removed  file " << path;
    else
        qCWarning(lcFolderMan) << "Failed to remove existing folder " << path;
    return success;
}

void FolderMan::slotWipeFolderForAccount(AccountState *accountState)
{
    QList<Folder *> folders;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState() == accountState)
            folders.append(folder);
    }

    // Every folder has to go for the wipe to count as done; an account without folders has
    // nothing wiped to report.
    bool success = !folders.isEmpty();
    for (Folder *folder : std::as_const(folders)) {
        qCInfo(lcFolderMan) << "Removing " << folder->alias();
        // Asked before the abort, and true only for the folder in the running slot, whose finished
        // signal has to free that slot.
        const bool running = folder == _runningFolder && folder->isBusy();
        if (folder->isBusy())
            folder->slotTerminateSync();
        removeFromScheduleQueue(folder);
        folder->wipeForRemoval();

        // The call stands left of &&, so the next folders are still wiped after one of them
        // failed.
        success = wipeLocalFolder(folder) && success;

        folder->setSyncPaused(true);
        folder->removeFromSettings();
        unloadFolder(folder);
        if (_runningFolder == folder && !running)
            _runningFolder = nullptr;
        // A folder can be busy without holding the running slot, so its own state is asked as well
        // before it is deleted at once.
        deleteOnceIdle(folder, running || folder->isBusy());
        _navigationPaneHelper.scheduleUpdateCloudStorageRegistry();
    }

    // Both signals follow the loop, the list first: a receiver of wipeDone finds the wiped folders
    // gone from the map.
    Q_EMIT folderListChanged(_folderMap);
    Q_EMIT wipeDone(accountState, success);
}

// ---- Paths of new folders ------------------------------------------------------------------

QString FolderMan::checkPathValidityRecursive(const QString &path) const
{
    // Gives the reason why `path` cannot be used, or an empty string. A missing path is judged by
    // its nearest existing ancestor: for "/data/new/sub" with only "/data" present, the directory
    // and write tests run on "/data". The journal test comes earlier and so runs on each level of
    // the climb.
    if (path.isEmpty())
        return tr("Please choose a different location. The selected folder isn't valid.");

    // Has to live until the function returns, so that the question about write access below is
    // asked under it.
    const Utility::NtfsPermissionLookupRAII permissionLookup;
    const QString nativePath = QDir::toNativeSeparators(path);

    if (numberOfSyncJournals(path) != 0)
        return tr("Please choose a different location. %1 is already being used as a sync folder.").arg(nativePath);

    const QFileInfo selectedPathInfo(path);
    if (!FileSystem::fileExists(path)) {
        const QString parentPath = selectedPathInfo.dir().path();
        // A root is its own parent; the comparison ends the climb when not even the root exists.
        if (parentPath != path)
            return checkPathValidityRecursive(parentPath);
        return tr("Please choose a different location. The path %1 doesn't exist.").arg(nativePath);
    }
    if (!FileSystem::isDir(path))
        return tr("Please choose a different location. The path %1 isn't a folder.").arg(nativePath);
    // One positive answer is enough: the path is refused only when it does not look writable and
    // creating a file in it is not possible either.
    if (!FileSystem::isWritable(path) && !Utility::canCreateFileInPath(path)) {
        //: folder location
        return tr("Please choose a different location. You don't have enough permissions to write to %1.").arg(nativePath);
    }
    return {};
}

std::pair<FolderMan::PathValidityResult, QString> FolderMan::checkPathValidityForNewFolder(
    const QString &path, const QUrl &serverUrl) const
{
    const QString recursiveValidity = checkPathValidityRecursive(path);
    if (!recursiveValidity.isEmpty()) {
        qCDebug(lcFolderMan) << path << recursiveValidity;
        return { PathValidityResult::ErrorInvalidPath, recursiveValidity };
    }

    // Where the file system ignores case, "Cloud" and "cloud" are the same directory and have to
    // compare as equal.
    const Qt::CaseSensitivity cs = Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // Resolving links shows a path that leads into a sync folder by way of a link. The trailing
    // '/' keeps "/a/b2" from counting as part of "/a/b".
    const QString userDir = QDir::cleanPath(canonicalPath(path)) + QLatin1Char('/');
    const QString nativePath = QDir::toNativeSeparators(path);
    // Syncing the configuration folder, a folder inside it or one holding it would upload the
    // settings file and the account data.
    const QString configDir = QDir::cleanPath(canonicalPath(ConfigFile().configPath())) + QLatin1Char('/');
    if (configDir.startsWith(userDir, cs) || userDir.startsWith(configDir, cs)) {
        return { PathValidityResult::ErrorInvalidPath,
            tr("Please choose a different location. %1 holds or is part of the configuration folder.").arg(nativePath) };
    }
    for (const Folder *folder : _folderMap) {
        const QString folderDir = QDir::cleanPath(canonicalPath(folder->path())) + QLatin1Char('/');
        // With a sync folder at "/home/u/Cloud", the choice "/home/u" holds it and
        // "/home/u/Cloud/x" lies inside it; both are refused. The folder itself is refused below
        // only for the same server and user.
        const bool differentPaths = QString::compare(folderDir, userDir, cs) != 0;
        if (differentPaths && folderDir.startsWith(userDir, cs)) {
            return { PathValidityResult::ErrorContainsSyncFolder,
                tr("Please choose a different location. %1 is already being used as a sync folder.").arg(nativePath) };
        }
        if (differentPaths && userDir.startsWith(folderDir, cs)) {
            return { PathValidityResult::ErrorInsideSyncFolder,
                tr("Please choose a different location. %1 is already contained in a folder used as a sync folder.")
                    .arg(nativePath) };
        }
        // An invalid `serverUrl` switches this test off.
        if (!differentPaths && serverUrl.isValid()) {
            const AccountPtr account = folder->accountState()->account();
            QUrl folderUrl = account->url();
            // The user name is part of the comparison, so two users of one server count as
            // different connections. `serverUrl` has to carry the user name for a match.
            folderUrl.setUserName(account->credentials() ? account->credentials()->user() : QString());
            if (folderUrl == serverUrl) {
                //: folder location, server url
                return { PathValidityResult::ErrorSyncFolderForSameServer,
                    tr("Please choose a different location. %1 is already being used as a sync folder for %2.")
                        .arg(nativePath, serverUrl.toString()) };
            }
        }
    }
    return { PathValidityResult::Valid, QString() };
}

QString FolderMan::findGoodPathForNewSyncFolder(
    const QString &basePath, const QUrl &serverUrl, GoodPathStrategy allowExisting) const
{
    // When the parent already lies in a sync folder, no number appended to the name would help, so
    // the base path comes back as it is. The same happens when all 100 candidates fail. The result
    // is therefore a proposal that the caller still has to validate.
    const QString parentPath = QFileInfo(basePath).dir().path();
    if (folderForPath(canonicalPath(parentPath)))
        return basePath;

    // The base path itself, then the base path with 2 to 100 appended.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString folder = attempt == 1 ? basePath : basePath + QString::number(attempt);
        // The second part of the pair is the error text, which is empty just for a valid path.
        const bool isGood = checkPathValidityForNewFolder(folder, serverUrl).second.isEmpty()
            && (allowExisting == GoodPathStrategy::AllowExistingPath || !FileSystem::fileExists(folder));
        if (isGood)
            return folder;
    }
    return basePath;
}

std::optional<QString> FolderMan::unsupportedConfiguration(const QString &path)
{
    // One journal is the normal case; from the second on, more than one connection has used the
    // folder. No value means that nothing is wrong with the count.
    if (numberOfSyncJournals(path) < 2)
        return std::nullopt;
    return tr("The folder %1 is linked to multiple accounts.\n"
              "This setup can cause data loss and it is no longer supported.\n"
              "To resolve this issue: please remove %1 from one of the accounts and create a new sync folder.\n"
              "For advanced users: this issue might be related to multiple sync database files found in one folder. "
              "Please check %1 for outdated and unused .sync_*.db files and remove them.")
        .arg(path);
}

bool FolderMan::ensureJournalGone(const QString &journalDbFile)
{
    // Files in use can be removed here: the journal of another program that syncs the folder
    // with it must not be, or that program would lose all it knows of the folder.
    const auto removable = [&journalDbFile] {
        if (const auto holder = JournalOwnerLock::otherHolder(journalDbFile)) {
            qCWarning(lcFolderMan) << "The old db file at" << journalDbFile << "is in use by" << holder->description();
            return false;
        }
        // A file that does not exist counts as removed, so a fresh folder passes without a
        // question.
        return !QFile::exists(journalDbFile) || QFile::remove(journalDbFile);
    };
    // Retry asks for the holder and tries the removal again; the loop ends when the file is gone
    // or the user aborts. The message box blocks the caller meanwhile.
    while (!removable()) {
        qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
        const int answer = QMessageBox::warning(nullptr, tr("Could not reset folder state"),
            tr("An old sync journal \"%1\" was found, but could not be removed. Please make sure that no application "
               "is currently using it.")
                .arg(QDir::fromNativeSeparators(QDir::cleanPath(journalDbFile))),
            QMessageBox::Retry | QMessageBox::Abort);
        if (answer == QMessageBox::Abort)
            return false;
    }
    return true;
}

// In English "/home/u/Cloud/" gives "/home/u/Cloud (backup)", and if that exists "(backup 2)",
// then "(backup 3)". For "/" nothing is left after the chop and the result is empty.
QString FolderMan::backupName(QString fullPathName)
{
    if (fullPathName.endsWith(QLatin1Char('/')))
        fullPathName.chop(1);
    if (fullPathName.isEmpty())
        return {};
    QString newName = fullPathName + tr(" (backup)");
    for (int i = 2; QFileInfo::exists(newName); ++i)
        newName = fullPathName + tr(" (backup %1)").arg(i);
    return newName;
}

// Leaves an empty directory at `localFolder`. What was there is renamed to a backup name, not
// deleted. An empty path, a folder synced by another program, or a failed rename or mkdir() gives
// false.
bool FolderMan::startFromScratch(const QString &localFolder)
{
    if (localFolder.isEmpty())
        return false;

    QFileInfo fi(localFolder);
    QDir parentDir(fi.dir());
    QString folderName = fi.fileName();
    // Expects an existing directory with its trailing '/': for "/home/u/Cloud/" QFileInfo::dir()
    // is the folder itself, so dirName() gives "Cloud" and cdUp() leads to "/home/u".
    if (fi.isDir()) {
        folderName = parentDir.dirName();
        parentDir.cdUp();
    }

    if (fi.exists()) {
        // QDir::count() also counts "." and "..": an empty folder would be moved aside.
        if (fi.isDir() && QDir(localFolder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            qCDebug(lcFolderMan) << "startFromScratch: Directory is empty!";
            return true;
        }
        // Moved aside under another program that syncs it, the folder would look emptied to
        // that program: the user is asked to close it first, as for a file open elsewhere.
        if (const QString holder = otherProgramSyncing(localFolder); !holder.isEmpty()) {
            qCWarning(lcFolderMan) << "startFromScratch:" << localFolder << "is being synced by" << holder;
            return false;
        }
        // A folder of this program lets go of the files first. On Windows a directory cannot be
        // renamed while a file in it, such as the journal, is open.
        if (Folder *folder = folderForPath(localFolder)) {
            if (localFolder.startsWith(folder->path()))
                _socketApi->slotUnregisterPath(folder->alias());
            folder->journalDb()->close();
            folder->slotTerminateSync();
        }
        const QString oldName = parentDir.filePath(folderName);
        const QString newName = backupName(oldName);
        QString renameError;
        if (!FileSystem::rename(oldName, newName, &renameError)) {
            qCWarning(lcFolderMan) << "startFromScratch: Could not rename" << oldName << "to" << newName
                                   << "error:" << renameError;
            return false;
        }
    }

    // The rename above freed the name. mkdir() makes one level, so the parent has to exist.
    if (!parentDir.mkdir(folderName)) {
        qCWarning(lcFolderMan) << "startFromScratch: Could not mkdir" << fi.filePath();
        return false;
    }
    return true;
}

// Takes an absolute local path and hands on the part below the folder: with a folder at
// "/home/u/Cloud", "/home/u/Cloud/Music" becomes "Music". A path outside the synced folders is
// ignored, and any list type but the blacklist leads to whitelistPath().
void FolderMan::addFolderToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType list)
{
    Folder *folder = folderForPath(path);
    if (!folder)
        return;
    const QString folderRoot = folder->cleanPath() + QLatin1Char('/');
    const QString relative = QDir::fromNativeSeparators(path).mid(folderRoot.size());
    if (list == SyncJournalDb::SelectiveSyncBlackList)
        folder->blacklistPath(relative);
    else
        folder->whitelistPath(relative);
}

void FolderMan::blacklistPath(const QString &path)
{
    addFolderToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
}

void FolderMan::whitelistPath(const QString &path)
{
    addFolderToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
}

// The value is stored per folder but used as one setting: setIgnoreHiddenFiles() writes it to all
// of them, and the first folder answers for the rest. Without folders the answer is false.
bool FolderMan::ignoreHiddenFiles() const
{
    if (_folderMap.isEmpty())
        return false;
    return _folderMap.first()->ignoreHiddenFiles();
}

void FolderMan::setIgnoreHiddenFiles(bool ignore)
{
    for (Folder *folder : std::as_const(_folderMap)) {
        folder->setIgnoreHiddenFiles(ignore);
        folder->saveToSettings();
    }
}

void FolderMan::removeE2eFiles(const AccountPtr &account) const
{
    for (Folder *folder : _folderMap) {
        if (folder->accountState()->account()->id() == account->id())
            folder->removeLocalE2eFiles();
    }
}

void FolderMan::leaveShare(const QString &localFile)
{
    QString localPath = localFile;
    if (localPath.endsWith(QLatin1Char('/')))
        localPath.chop(1);
    Folder *folder = folderForPath(localPath);
    if (!folder)
        return;

    // path() ends with '/', so taking one character less keeps the separator: "/home/u/Cloud/Docs"
    // gives "/Docs" and then "Docs". It also keeps the position in range when `localPath` is the
    // folder itself.
    const QString relativePath = Utility::noLeadingSlashPath(localPath.mid(folder->path().size() - 1));
    SyncJournalFileRecord record;
    if (folder->journalDb()->getFileRecord(relativePath, &record) && record.isValid() && record.isE2eEncrypted()) {
        // This user leaves the folder's metadata first, under a lock the removal of the share then
        // uses; the other users keep a folder they can still read.
        if (_leaveShareMetadataJob)
            _leaveShareMetadataJob->deleteLater();
        const AccountPtr account = folder->accountState()->account();
        auto *job = new UpdateE2eeFolderUsersMetadataJob(account, folder->journalDb(), folder->remotePath(),
            UpdateE2eeFolderUsersMetadataJob::Remove, Utility::trailingSlashPath(folder->remotePath()) + relativePath,
            account->davUser(), QSslCertificate(), this);
        _leaveShareMetadataJob = job;
        connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this,
            [this, localPath, job](int code, const QString &message) {
                // With any other code the share is not deleted, since the user is still listed in
                // the metadata.
                if (code != 200) {
                    qCDebug(lcFolderMan) << "Could not remove share from E2EE folder's metadata!" << code << message;
                    return;
                }
                // The remote folder is still locked here. Its token goes along with the delete
                // request, and slotLeaveShare() unlocks the folder after the answer.
                slotLeaveShare(localPath, job->folderToken());
            });
        job->start(true);
        return;
    }
    slotLeaveShare(localPath);
}

// Sends the delete request for the share and leaves the local copy to the sync scheduled after the
// answer. The folder is looked up again by path, because it may have been removed while the
// metadata job was running.
void FolderMan::slotLeaveShare(const QString &localFile, const QByteArray &folderToken)
{
    Folder *folder = folderForPath(localFile);
    if (!folder) {
        qCWarning(lcFolderMan) << "Could not find a folder for localFile:" << localFile;
        return;
    }
    const QString relativePath = Utility::noLeadingSlashPath(localFile.mid(folder->cleanPath().size()));
    const AccountPtr account = folder->accountState()->account();
    // The share lies below the folder's remote folder: without it the request would remove
    // whatever has the same name below the account's root.
    const QString serverPath = Utility::noLeadingSlashPath(folder->remotePathTrailingSlash() + relativePath);
    auto *job = new SimpleApiJob(account, account->davPath() + serverPath);
    job->setVerb(SimpleApiJob::Verb::Delete);
    job->addRawHeader(QByteArrayLiteral("e2e-token"), folderToken);
    // The answer arrives later, when the folder may be deleted already; the guarded pointer is
    // null then and nothing is scheduled.
    const QPointer<Folder> guardedFolder = folder;
    connect(job, &SimpleApiJob::resultReceived, this, [this, guardedFolder](int statusCode) {
        qCDebug(lcFolderMan) << "slotLeaveShare callback statusCode" << statusCode;
        // Without a metadata job there is no lock to release, and the folder can be scheduled at
        // once.
        if (!_leaveShareMetadataJob) {
            if (guardedFolder)
                scheduleFolder(guardedFolder);
            return;
        }
        // Connected before unlockFolder() is called, so the signal cannot be missed. The sync
        // waits for the unlocking, because it would otherwise meet the folder while it is locked.
        connect(_leaveShareMetadataJob, &UpdateE2eeFolderUsersMetadataJob::folderUnlocked, this, [this, guardedFolder] {
            if (guardedFolder)
                scheduleFolder(guardedFolder);
        });
        _leaveShareMetadataJob->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
    });
    job->start();
}

// ---- Scheduling -----------------------------------------------------------------------------

std::chrono::milliseconds FolderMan::holdBackDelay(int consecutiveFailingSyncs)
{
    using namespace std::chrono_literals;
    // Tested from the highest step down, so the first match decides: 2 failures give no delay, 3
    // or 4 give 10 seconds, 5 or 6 give 30 seconds, and 7 or more give 60 seconds.
    if (consecutiveFailingSyncs >= 7)
        return 60s;
    if (consecutiveFailingSyncs >= 5)
        return 30s;
    if (consecutiveFailingSyncs >= 3)
        return 10s;
    return 0ms;
}

// Past the forced interval a folder is due whatever its state. Before that it needs one or two
// failures in a row or a follow-up that the last run asked for. Three failures alone bring no
// early retry, so a folder that keeps failing falls back to the forced interval.
bool FolderMan::isDueByTime(qint64 msecSinceLastSync, std::chrono::milliseconds forceSyncInterval,
    int consecutiveFailingSyncs, AnotherSyncNeeded anotherSyncNeeded)
{
    if (msecSinceLastSync > forceSyncInterval.count())
        return true;
    const bool retryWanted = consecutiveFailingSyncs == 1 || consecutiveFailingSyncs == 2
        || anotherSyncNeeded == AnotherSyncNeeded::DelayedFollowUp;
    // Up to one failure the wait is 10 seconds, from two on 60. The comparison is strict: with one
    // failure a folder is not due at 10000 ms but at 10001 ms.
    const qint64 retryDelay = consecutiveFailingSyncs <= 1 ? 10000 : 60000;
    return retryWanted && msecSinceLastSync > retryDelay;
}

// Milliseconds to wait before the next start, growing with the square root of the last run's
// length. A run of 10000 ms gives 100 / 20 * 1000 = 5000 ms, and when 2000 ms have passed since it
// ended, 3000 ms remain. The wait is capped at 60000 ms before the elapsed time is taken off, and
// the result is at least 1. A negative duration means that no run has finished yet and gives 100
// ms.
qint64 FolderMan::startDelay(qint64 lastSyncDuration, qint64 msecSinceLastSync)
{
    qint64 delay = 100;
    qint64 elapsed = 0;
    if (lastSyncDuration >= 0) {
        elapsed = msecSinceLastSync;
        const auto computed = qint64(std::sqrt(double(lastSyncDuration)) / 20.0 * 1000.0);
        if (computed > delay)
            delay = computed;
    }
    return std::max<qint64>(std::min<qint64>(delay, 60000) - elapsed, 1);
}

// The usual way into the queue, open to repeated calls: a folder already queued is not queued
// twice, one that cannot sync is passed over, and one with three or more failures in a row waits
// for holdBackDelay() first.
void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    const QString alias = folder->alias();
    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync!";

    const std::chrono::milliseconds delay = holdBackDelay(folder->consecutiveFailingSyncs());
    const auto warnDelay = [&delay] {
        qCWarning(lcFolderMan) << "going to delay the next sync run due to too many synchronization errors"
                               << std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    };

    if (_scheduleQueue.contains(folder)) {
        qCInfo(lcFolderMan) << "Sync for folder " << alias << " already scheduled, do not enqueue!";
        // The start timer may be idle although the folder is queued, so the start is asked for
        // again; startScheduledSyncSoon() does nothing when one is pending.
        if (delay.count() == 0) {
            startScheduledSyncSoon();
        } else {
            warnDelay();
            QTimer::singleShot(delay, this, &FolderMan::startScheduledSyncSoon);
        }
        return;
    }

    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        _socketApi->slotUpdateFolderView(folder);
        return;
    }

    if (delay.count() > 0) {
        warnDelay();
        // During the delay the folder is not in the queue, so further calls each start a timer of
        // their own. The test in the callback lets only the first of them add the folder.
        const QPointer<Folder> guarded = folder;
        QTimer::singleShot(delay, this, [this, guarded] {
            // The folder may have been removed, or queued by a forced sync, meanwhile.
            if (guarded && _folderMap.value(guarded->alias()) == guarded && !_scheduleQueue.contains(guarded))
                enqueue(guarded);
        });
        return;
    }
    enqueue(folder);
}

// Expects a folder that is not queued yet. prepareToSync() runs before the signal, so whoever
// reads the folder's state in response sees the prepared one.
void FolderMan::enqueue(Folder *folder)
{
    folder->prepareToSync();
    Q_EMIT folderSyncStateChange(folder);
    watchForDeletion(folder);
    _scheduleQueue.enqueue(folder);
    Q_EMIT scheduleQueueChanged();
    startScheduledSyncSoon();
}

// Called on each queueing and each start. The unique connection keeps the calls from adding up; Qt
// supports it for member functions, not for lambdas.
void FolderMan::watchForDeletion(Folder *folder)
{
    // A folder deleted by its owner must leave neither the queue nor the running slot pointing
    // at it.
    connect(folder, &QObject::destroyed, this, &FolderMan::slotFolderDestroyed, Qt::UniqueConnection);
}

// When destroyed() is emitted the Folder part of the object is already gone. The pointer serves
// for comparison only; no Folder method may be called on it.
void FolderMan::slotFolderDestroyed(QObject *object)
{
    if (_scheduleQueue.removeAll(static_cast<Folder *>(object)) > 0)
        Q_EMIT scheduleQueueChanged();
    if (_runningFolder == object)
        _runningFolder = nullptr;
    _pausedFolders.remove(static_cast<Folder *>(object));
}

// The flag is not bound to this folder: the next call of startScheduledSyncSoon() that arms the
// timer uses it up, with a delay of 0 for whichever folder stands first in the queue.
void FolderMan::scheduleFolderForImmediateSync(Folder *folder)
{
    _nextSyncImmediately = true;
    scheduleFolder(folder);
}

void FolderMan::forceSyncForFolder(Folder *folder)
{
    scheduleFolderNext(folder);
}

// Moves a folder to the front on request: running syncs are aborted and scheduled again behind it,
// its error blacklist is cleared and it is resumed. The delay after repeated failures does not
// apply here, because the folder is put into the queue directly.
void FolderMan::scheduleFolderNext(Folder *folder)
{
    if (!folder)
        return;
    for (Folder *other : std::as_const(_folderMap)) {
        if (other->isBusy()) {
            other->slotTerminateSync();
            scheduleFolder(other);
        }
    }
    folder->slotWipeErrorBlacklist();
    folder->setSyncPaused(false);

    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync! Front-of-queue.";
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    // The folder may be queued already, not least because resuming it above can lead through
    // slotFolderSyncPaused() to scheduleFolder(). Without this line it would stand in the queue
    // twice.
    _scheduleQueue.removeAll(folder);
    folder->prepareToSync();
    Q_EMIT folderSyncStateChange(folder);
    watchForDeletion(folder);
    _scheduleQueue.prepend(folder);
    Q_EMIT scheduleQueueChanged();
    startScheduledSyncSoon();
}

void FolderMan::scheduleAllFolders()
{
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->canSync())
            scheduleFolder(folder);
    }
}

// Arms the start timer unless a start is pending, nothing is queued or a sync is running. A
// request turned away by a running sync is not lost, since slotFolderSyncFinished() calls this
// again.
void FolderMan::startScheduledSyncSoon()
{
    if (_startScheduledSyncTimer.isActive() || _scheduleQueue.isEmpty() || isAnySyncRunning())
        return;

    // The pause depends on the run that ended last, whichever folder it was; -1 tells startDelay()
    // that there was none.
    qint64 msDelay = _lastFinishedFolder
        ? startDelay(_lastFinishedFolder->msecLastSyncDuration().count(), _lastFinishedFolder->msecSinceLastSync().count())
        : startDelay(-1, -1);
    if (_nextSyncImmediately) {
        _nextSyncImmediately = false;
        qCInfo(lcFolderMan) << "Next sync is marked to start immediately, so setting the delay to '0'";
        msDelay = 0;
    }
    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << (msDelay / 1000) << "seconds";
    _startScheduledSyncTimer.start(int(msDelay));
}

// Both tests are needed. A folder being removed can hold the running slot after it has left the
// map, and a folder in the map can be busy without holding the slot.
bool FolderMan::isAnySyncRunning() const
{
    if (_runningFolder)
        return true;
    for (const Folder *folder : _folderMap) {
        if (folder->isBusy())
            return true;
    }
    return false;
}

void FolderMan::slotStartScheduledFolderSync()
{
    // Asked again because a sync may have begun after the timer was armed. The queue stays as it
    // is, and the end of that sync arms the timer anew.
    if (isAnySyncRunning()) {
        for (const Folder *folder : std::as_const(_folderMap)) {
            if (folder->isBusy())
                qCInfo(lcFolderMan) << "Currently folder " << folder->remoteUrl().toString() << " is running, wait for finish!";
        }
        return;
    }
    // The queue is kept while syncing is disabled; setSyncEnabled() starts it again.
    if (!_syncEnabled) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        return;
    }
    qCDebug(lcFolderMan) << "folderQueue size: " << _scheduleQueue.size();
    if (_scheduleQueue.isEmpty())
        return;

    Folder *folder = nullptr;
    // Entries that cannot run now are dropped, not put back. They return by a later
    // scheduleFolder(), for instance when the account connects again or the time check finds them
    // due.
    while (!_scheduleQueue.isEmpty()) {
        Folder *candidate = _scheduleQueue.dequeue();
        // Only folders of the map run here: a folder that is not (or no longer) loaded is
        // somebody else's to start.
        if (_folderMap.value(candidate->alias()) == candidate && candidate->canSync()) {
            folder = candidate;
            break;
        }
    }
    Q_EMIT scheduleQueueChanged();
    if (!folder)
        return;

    // Repeats the steps of addFolderInternal(), since a local folder that was missing then may
    // exist by now.
    folder->registerFolderWatcher();
    if (QDir(folder->path()).exists() && folder->canSync())
        _socketApi->slotRegisterPath(folder->alias());
    // Taken before startSync(), so that a signal sent from inside that call, even a finished one
    // after an early failure, finds the slot set.
    _runningFolder = folder;
    watchForDeletion(folder);
    folder->startSync(QStringList());
}

void FolderMan::slotFolderSyncStarted()
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCCritical(lcFolderMan) << "ASSERT: \"folder\"";
        return;
    }
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->shortGuiLocalPath()), qPrintable(folder->accountState()->account()->displayName()),
        qPrintable(folder->remoteUrl().toString()));
}

void FolderMan::slotFolderSyncFinished(const SyncResult &)
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCCritical(lcFolderMan) << "ASSERT: \"folder\"";
        return;
    }
    qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->shortGuiLocalPath()), qPrintable(folder->accountState()->account()->displayName()),
        qPrintable(folder->remoteUrl().toString()));

    // Only the holder frees the slot. When another folder holds it, that folder's own end will arm
    // the timer, so there is nothing to do here.
    if (folder == _runningFolder) {
        _lastFinishedFolder = folder;
        _runningFolder = nullptr;
    } else if (_runningFolder) {
        return;
    }
    // A folder that is busy outside the slot also holds the next start back; its finished signal
    // leads here again.
    for (const Folder *other : std::as_const(_folderMap)) {
        if (other->isBusy())
            return;
    }
    startScheduledSyncSoon();
}

void FolderMan::slotScheduleFolderByTime()
{
    const std::chrono::milliseconds forceInterval = ConfigFile().forceSyncInterval();
    for (Folder *folder : std::as_const(_folderMap)) {
        // A folder with an ETag request under way is left alone; the next tick looks at it again.
        if (!folder->canSync() || folder->etagJob())
            continue;
        const qint64 elapsed = folder->msecSinceLastSync().count();
        // isDueByTime() would answer true here as well. The case is handled apart for its own log
        // text.
        if (elapsed > forceInterval.count()) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << "because it has been" << elapsed << "ms "
                                << "since the last sync";
            scheduleFolder(folder);
            continue;
        }
        const int failures = folder->consecutiveFailingSyncs();
        const AnotherSyncNeeded followUp = folder->syncEngine().isAnotherSyncNeeded();
        if (isDueByTime(elapsed, forceInterval, failures, followUp)) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << ", the last" << failures << "syncs failed"
                                << ", anotherSyncNeeded" << int(followUp) << ", last status:"
                                << folder->syncResult().statusString() << ", time since last sync:" << elapsed;
            scheduleFolder(folder);
        }
    }
}

void FolderMan::setSyncEnabled(bool enabled)
{
    // A queue filled while syncing was off is started on the change from off to on. The signal
    // below carries null because the change concerns no single folder.
    if (!_syncEnabled && enabled && !_scheduleQueue.isEmpty()) {
        _syncEnabled = enabled;
        startScheduledSyncSoon();
    }
    _syncEnabled = enabled;
    Q_EMIT folderSyncStateChange(nullptr);
}

void FolderMan::slotFolderSyncPaused(Folder *folder, bool paused)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotFolderSyncPaused called with empty folder";
        return;
    }
    // The set is what runEtagJobIfPossible() asks. Resuming also queues the folder, while pausing
    // leaves a queue entry in place, to be judged by canSync() when its turn comes.
    if (paused) {
        _pausedFolders.insert(folder);
    } else {
        _pausedFolders.remove(folder);
        scheduleFolder(folder);
    }
    // The folder's result turned to paused (or back): whatever shows the state must see it, or
    // a paused account still says that everything is synced.
    Q_EMIT folderSyncStateChange(folder);
}

void FolderMan::slotFolderCanSyncChanged()
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCCritical(lcFolderMan) << "ASSERT: \"folder\"";
        return;
    }
    // Keeps the socket API in step with canSync() after the folder was added, so only folders that
    // can sync are registered there.
    if (folder->canSync())
        _socketApi->slotRegisterPath(folder->alias());
    else
        _socketApi->slotUnregisterPath(folder->alias());
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *folder = qobject_cast<Folder *>(sender()))
        Q_EMIT folderSyncStateChange(folder);
}

// Wants all three: the server offers file notifications, the connection object exists and it is
// ready. The order of the tests protects against a null account and a null connection.
bool FolderMan::isPushReady(const Account *account) const
{
    return account && account->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files)
        && account->pushNotifications() && account->pushNotifications()->isReady();
}

// Polls just the folders whose account has no working push connection. The state is asked on each
// tick, so polling takes over by itself when a push connection is lost. Folders whose local path
// was missing are looked at first, for all accounts.
void FolderMan::slotEtagPollTimerTimeout()
{
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    qCInfo(lcFolderMan) << "Folders to sync:" << _folderMap.size();
    scheduleFoldersThatAppeared();
    QList<Folder *> polled;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (!isPushReady(folder->accountState()->account().data()))
            polled.append(folder);
    }
    qCInfo(lcFolderMan) << "Number of folders that don't use push notifications:" << polled.size();
    for (Folder *folder : std::as_const(polled))
        runEtagJobIfPossible(folder);
}

void FolderMan::scheduleFoldersThatAppeared()
{
    for (Folder *folder : std::as_const(_folderMap)) {
        // localPathMissing() comes first, so only folders that were missing at the last look are
        // examined. localPathAppeared() does more than answer: it also sets up the folder that
        // came back, which has to happen before it is scheduled.
        if (folder->localPathMissing() && folder->localPathAppeared()) {
            qCInfo(lcFolderMan) << "The local folder of" << folder->alias() << "appeared, scheduling it";
            scheduleFolder(folder);
        }
    }
}

// Asks the server for the folder's ETag only while the folder is idle: not syncing, not queued,
// not paused and without a request under way. A queued folder needs no question, since it is going
// to sync anyway.
void FolderMan::runEtagJobIfPossible(Folder *folder)
{
    const std::chrono::milliseconds pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFolderMan) << "Run etag job on folder" << folder;
    if (!folder)
        return;
    if (folder->isBusy()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Sync is running";
        return;
    }
    if (_scheduleQueue.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is already scheduled";
        return;
    }
    if (_pausedFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is disabled";
        return;
    }
    if (folder->etagJob() || folder->isBusy() || !folder->canSync()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is busy";
        return;
    }
    // With ready push notifications the poll interval does not apply; otherwise it has to have
    // passed since the last sync.
    if (isPushReady(folder->accountState()->account().data()) || folder->msecSinceLastSync() >= pollInterval) {
        // Queued, so the request begins from the event loop and not while the caller is still
        // walking its list.
        QMetaObject::invokeMethod(folder, &Folder::slotRunEtagJob, Qt::QueuedConnection);
    } else {
        qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached";
    }
}

// Does not start the job itself. slotRunOneEtagJob() picks one waiting job from the event loop,
// and the end of each job leads there again, so the requests run one after another.
void FolderMan::slotScheduleETagJob(const QString &, RequestEtagJob *job)
{
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotEtagJobDestroyed(QObject *)
{
    // Queued, so the search for the next job begins after the deletion of this one is complete.
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotRunOneEtagJob()
{
    // Expects _runningEtagJob to be null once its job is deleted; as long as it is set, no other
    // job starts.
    if (_runningEtagJob)
        return;
    Folder *folder = nullptr;
    for (Folder *candidate : std::as_const(_folderMap)) {
        if (candidate->etagJob()) {
            _runningEtagJob = candidate->etagJob();
            folder = candidate;
            break;
        }
    }
    if (folder) {
        qCDebug(lcFolderMan) << "Scheduling" << folder->remoteUrl().toString() << "to check remote ETag";
        _runningEtagJob->start();
        return;
    }
    // With neither an ETag job nor a sync left the program is idle, which is the moment to act on
    // a requested restart.
    if (!_runningFolder) {
        for (const Folder *other : std::as_const(_folderMap)) {
            if (other->isBusy())
                return;
        }
        restartApplication();
    }
}

void FolderMan::slotSetupPushNotifications(const Folder::Map &folderMap)
{
    for (const Folder *folder : folderMap) {
        const AccountPtr account = folder->accountState()->account();
        // Tried at once for accounts that are ready already; the connection below serves those
        // that become ready later. This slot runs on each change of the list and meets an account
        // once per folder, so without Qt::UniqueConnection one notification would be handled
        // several times.
        slotConnectToPushNotifications(account);
        connect(account.data(), &Account::pushNotificationsReady, this, &FolderMan::slotConnectToPushNotifications,
            Qt::UniqueConnection);
    }
}

void FolderMan::slotConnectToPushNotifications(const AccountPtr &account)
{
    // Accounts that are not ready are simply passed over; pushNotificationsReady brings them back
    // here.
    if (!isPushReady(account.data()))
        return;
    qCInfo(lcFolderMan) << "Push notifications ready";
    connect(account->pushNotifications(), &PushNotifications::filesChanged, this,
        &FolderMan::slotProcessFilesPushNotification, Qt::UniqueConnection);
}

void FolderMan::slotProcessFilesPushNotification(Account *account)
{
    qCInfo(lcFolderMan) << "Got files push notification for account" << account;
    // The notification names the account but no folder, so each folder of that account is
    // scheduled.
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account().data() != account)
            continue;
        qCInfo(lcFolderMan) << "Schedule folder" << folder << "for sync";
        scheduleFolder(folder);
    }
}

// Depends on sender() and does nothing when called directly. A connected account gets its folders
// queued; in any other state its running syncs are aborted and its queue entries dropped, and the
// next connection queues the folders anew.
void FolderMan::slotAccountStateChanged()
{
    auto *accountState = qobject_cast<AccountState *>(sender());
    if (!accountState)
        return;
    const QString accountName = accountState->account()->displayName();
    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << accountName << "connected, scheduling its folders";
        for (Folder *folder : std::as_const(_folderMap)) {
            if (folder->canSync() && folder->accountState() == accountState)
                scheduleFolder(folder);
        }
        return;
    }
    qCInfo(lcFolderMan) << "Account" << accountName << "disconnected or paused, terminating or descheduling sync folders";
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState() == accountState && folder->isBusy())
            folder->slotTerminateSync();
    }
    // remove_if() moves the entries to keep to the front and erase() cuts off the rest, so the
    // order of the other accounts' folders is kept and one signal covers the whole change.
    _scheduleQueue.erase(std::remove_if(_scheduleQueue.begin(), _scheduleQueue.end(),
                             [accountState](const Folder *folder) { return folder->accountState() == accountState; }),
        _scheduleQueue.end());
    Q_EMIT scheduleQueueChanged();
}

// Pauses all folders of an account whose server is too old or otherwise unsupported. Nothing here
// resumes them when the version changes again.
void FolderMan::slotServerVersionChanged(AccountPtr account)
{
    if (!account || !account->serverVersionUnsupported())
        return;
    qCWarning(lcFolderMan) << "The server version is unsupported:" << account->serverVersion()
                           << "pausing all folders on the account";
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account().data() == account.data())
            folder->setSyncPaused(true);
    }
}

// The way back is fileUnlocked: when the lock is gone, slotWatchedFileUnlocked() reports the path
// to its folder like a change seen on disk, with UnLock as the reason.
void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    // Looked up only now, because the folder may have been removed while the file was locked; the
    // path is then ignored.
    if (Folder *folder = folderForPath(path))
        folder->slotWatchedPathChanged(path, Folder::ChangeReason::UnLock);
}

void FolderMan::slotScheduleAppRestart()
{
    _restartRequested = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void FolderMan::restartApplication()
{
    if (_restartRequested)
        qCDebug(lcFolderMan) << "On this platform we do not restart.";
}

void FolderMan::setDirtyNetworkLimits(const AccountPtr &account)
{
    if (!account)
        return;
    for (Folder *folder : std::as_const(_folderMap)) {
        // Only running syncs are told about the new limits; idle folders are passed over.
        if (folder->isBusy() && folder->accountState()->account() == account)
            folder->setDirtyNetworkLimits();
    }
}

void FolderMan::setDirtyProxy()
{
    for (const Folder *folder : std::as_const(_folderMap)) {
        const AccountState *state = folder->accountState();
        if (!state || !state->account() || !state->account()->networkAccessManager())
            continue;
        // An account with a proxy setting of its own keeps it. An account with several folders is
        // set once per folder, each time to the same value.
        if (state->account()->networkProxySetting() == Account::AccountNetworkProxySetting::GlobalProxy) {
            // The default proxy makes the manager follow the application's proxy again.
            state->account()->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        }
    }
}

// ---- Tray summary ---------------------------------------------------------------------------

void FolderMan::trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status,
    bool *unresolvedConflicts, ProgressInfo **overallProgressInfo)
{
    *status = SyncResult::Undefined;
    *unresolvedConflicts = false;

    // One folder is shown by its own status, with two changes: Undefined counts as Error and
    // Problem as Success. Progress is handed out in this case only, and a null pointer for it is
    // allowed. A null folder leaves the result at Undefined.
    if (folders.size() == 1) {
        const Folder *folder = folders.first();
        if (!folder)
            return;
        if (folder->syncPaused()) {
            *status = SyncResult::Paused;
        } else {
            const SyncResult::Status folderStatus = folder->syncResult().status();
            *status = folderStatus == SyncResult::Undefined ? SyncResult::Error
                : folderStatus == SyncResult::Problem       ? SyncResult::Success
                                                            : folderStatus;
        }
        *unresolvedConflicts = folder->syncResult().hasUnresolvedConflicts();
        if (overallProgressInfo)
            *overallProgressInfo = folder->syncEngine().progressInfo();
        return;
    }

    // The flags record which states occur, and the order of the tests after the loop ranks them:
    // error, paused, running, good, undefined. One paused and one syncing folder give Paused; one
    // successful folder and one not yet started give Success.
    bool error = false, pausedOrAborted = false, running = false, good = false, various = false;
    for (const Folder *folder : folders) {
        // Nothing outranks an error, so the loop ends after the first one and later folders are
        // not examined.
        if (error)
            break;
        if (!folder)
            continue;
        const SyncResult result = folder->syncResult();
        // For a paused folder the last result no longer counts towards the status, but its
        // unresolved conflicts do.
        if (folder->syncPaused()) {
            pausedOrAborted = true;
        } else {
            switch (result.status()) {
            case SyncResult::Undefined:
            case SyncResult::NotYetStarted:
                various = true;
                break;
            case SyncResult::SyncPrepare:
            case SyncResult::SyncRunning:
                running = true;
                break;
            case SyncResult::Success:
            case SyncResult::Problem:
                good = true;
                break;
            case SyncResult::Error:
            case SyncResult::SetupError:
                error = true;
                break;
            case SyncResult::SyncAbortRequested:
            case SyncResult::Paused:
                pausedOrAborted = true;
                break;
            }
        }
        if (result.hasUnresolvedConflicts())
            *unresolvedConflicts = true;
    }
    if (error)
        *status = SyncResult::Error;
    else if (pausedOrAborted)
        *status = SyncResult::Paused;
    else if (running)
        *status = SyncResult::SyncRunning;
    else if (good)
        *status = SyncResult::Success;
    else if (various)
        *status = SyncResult::Undefined;
}

QString FolderMan::trayTooltipStatusString(
    SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused, ProgressInfo *progress)
{
    QString folderMessage;
    switch (syncStatus) {
    case SyncResult::Undefined:
        folderMessage = tr("Undefined state.");
        break;
    case SyncResult::NotYetStarted:
        folderMessage = tr("Waiting to start syncing.");
        break;
    case SyncResult::SyncPrepare:
        folderMessage = tr("Preparing for sync.");
        break;
    case SyncResult::SyncRunning:
        // Figures appear during propagation only. In the other phases, and without progress
        // information, the plain text is used.
        if (!progress || progress->status() != ProgressInfo::Propagation) {
            folderMessage = tr("Sync is running.");
        } else {
            const quint64 remaining = progress->totalProgress().estimatedEta;
            // Sizes are preferred. When the total is 0, as for a run that only deletes files, the
            // text counts files instead.
            if (progress->totalSize() != 0) {
                const QString size = Utility::octetsToString(progress->totalSize());
                // An estimate that is not trusted is left out. A trusted one of 0 becomes "A few
                // seconds left", so the text never says that no time is left while the sync still
                // runs.
                if (!progress->trustEta())
                    folderMessage = tr("Syncing %1").arg(size);
                else if (remaining != 0)
                    folderMessage = tr("Syncing %1 (%2 left)").arg(size, Utility::durationToDescriptiveString1(remaining));
                else
                    folderMessage = tr("Syncing %1 (A few seconds left)").arg(size);
            } else {
                const qint64 current = progress->currentFile();
                const QString currentText = QString::number(current);
                // The current file number can run ahead of the total. Taking the larger one shows
                // "5 of 5" where it would otherwise read "5 of 4".
                const QString totalText = QString::number(std::max(progress->totalFiles(), current));
                if (!progress->trustEta())
                    folderMessage = tr("Syncing %1 of %2").arg(currentText, totalText);
                else if (remaining != 0)
                    folderMessage = tr("Syncing %1 of %2 (%3 left)")
                                        .arg(currentText, totalText, Utility::durationToDescriptiveString1(remaining));
                else
                    folderMessage = tr("Syncing %1 of %2 (A few seconds left)").arg(currentText, totalText);
            }
        }
        break;
    case SyncResult::SyncAbortRequested:
        folderMessage = tr("Sync request was cancelled.");
        break;
    case SyncResult::Success:
    case SyncResult::Problem:
        folderMessage = hasUnresolvedConflicts ? tr("Sync finished with unresolved conflicts.")
                                               : tr("Last sync was successful.");
        break;
    case SyncResult::Error:
        break;
    case SyncResult::SetupError:
        folderMessage = tr("Setup error.");
        break;
    case SyncResult::Paused:
        folderMessage = tr("Sync is paused.");
        break;
    }
    // Wraps the text chosen above, so the state of the last sync stays visible while syncing is
    // paused.
    if (paused)
        folderMessage = tr("%1 (Sync is paused)").arg(folderMessage);
    return folderMessage;
}

} // namespace TLN
