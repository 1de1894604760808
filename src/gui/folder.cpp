/*
 * Runs the sync of one local folder with one server folder. It ties together the engine, the
 * journal, the virtual-file plug-in and the folder watcher, and turns their signals into one
 * status and into the next run. A local change, a new root etag or a finished run that asks for
 * more puts the folder in the folder manager's queue; startSync then prepares the engine,
 * completed items and errors gather in _syncResult, and slotSyncFinished settles the status.
 * Pausing, a setup error or unguarded virtual files make canSync false. Downloads of single
 * virtual files report through the same status and signals as a run.
 */
#include "folder.h"

#include "vfsdownloaderrordialog.h"

#include "accountmanager.h"
#include "common/filesystembase.h"
#include "common/journalownerlock.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "filesystem.h"
#include "folderman.h"
#include "foldersyncrunlog.h"
#include "folderwatcher.h"
#include "localdiscoverytracker.h"
#include "logger.h"
#include "lowsync_exclude.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "theme.h"
#include "tray/activity.h"
#include "tray/user.h"
#include "tray/usermodel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSslSocket>

#include <cmath>

namespace TLN {

Q_LOGGING_CATEGORY(lcFolder, "corvath.gui.folder", QtInfoMsg)

namespace {

// A saved folder is in one of these three groups at a time. saveToSettings picks the group and
// clears the folder from all three first.
const QString foldersGroup = QStringLiteral("Folders");
const QString multifoldersGroup = QStringLiteral("Multifolders");
const QString foldersWithPlaceholdersGroup = QStringLiteral("FoldersWithPlaceholders");

constexpr qint64 etagJobTimeoutMsec = 60000;
constexpr int maxImmediateFollowUps = 3;
constexpr int syncFinishedDelayMsec = 200;
constexpr int lockRequestTimeoutMsec = 120000;

std::chrono::milliseconds fullLocalDiscoveryInterval()
{
    // Evaluated on the first call only, so a later change of the variable or the setting has no
    // effect until the program restarts. The variable wins if it is a whole number of
    // milliseconds, for example 3600000 for one hour; other text falls back to the setting. A
    // negative value switches the periodic full listing off in startSync.
    static const std::chrono::milliseconds interval = [] {
        const QByteArray fromEnv = qgetenv("PELLION_FULL_LOCAL_DISCOVERY_INTERVAL");
        bool ok = false;
        const qint64 value = fromEnv.toLongLong(&ok);
        if (!fromEnv.isEmpty() && ok)
            return std::chrono::milliseconds(value);
        return ConfigFile().fullLocalDiscoveryInterval();
    }();
    return interval;
}

QString withTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

} // namespace

// Definition ------------------------------------------------------------------------------------

bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    // The settings must already stand in the folder's own group, as the keys are read without a
    // prefix. The alias arrives in the escaped form used as the group's name. Missing keys give
    // empty strings or the defaults named here, and the result is true in each case.
    folder->alias = FolderMan::unescapeAlias(alias);
    folder->localPath = settings.value(QStringLiteral("localPath")).toString();
    folder->journalPath = settings.value(QStringLiteral("journalPath")).toString();
    folder->targetPath = settings.value(QStringLiteral("targetPath")).toString();
    folder->paused = settings.value(QStringLiteral("paused"), false).toBool();
    folder->ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), true).toBool();
    folder->navigationPaneClsid = settings.value(QStringLiteral("navigationPaneClsid")).toUuid();

    folder->virtualFilesMode = Vfs::Off;
    // Without a stored mode the usePlaceholders flag decides: if set, the folder starts as a
    // suffix folder marked for an upgrade, which the Folder constructor carries out. An unknown
    // mode counts as off, so the folder still loads.
    const QString vfsModeString = settings.value(QStringLiteral("virtualFilesMode")).toString();
    if (vfsModeString.isEmpty()) {
        if (settings.value(QStringLiteral("usePlaceholders"), false).toBool()) {
            folder->virtualFilesMode = Vfs::WithSuffix;
            folder->upgradeVfsMode = true;
        }
    } else if (const auto mode = Vfs::modeFromString(vfsModeString)) {
        folder->virtualFilesMode = *mode;
    } else {
        qCWarning(lcFolder) << "Unknown virtualFilesMode:" << vfsModeString << "assuming 'off'";
    }
    const QString lastModeString = settings.value(QStringLiteral("lastVirtualFilesMode")).toString();
    if (const auto lastMode = Vfs::modeFromString(lastModeString))
        folder->lastVirtualFilesMode = *lastMode;

    folder->localPath = prepareLocalPath(folder->localPath);
    folder->targetPath = prepareTargetPath(folder->targetPath);
    return true;
}

void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    settings.setValue(QStringLiteral("localPath"), folder.localPath);
    settings.setValue(QStringLiteral("journalPath"), folder.journalPath);
    settings.setValue(QStringLiteral("targetPath"), folder.targetPath);
    settings.setValue(QStringLiteral("paused"), folder.paused);
    settings.setValue(QStringLiteral("ignoreHiddenFiles"), folder.ignoreHiddenFiles);
    settings.setValue(QStringLiteral("virtualFilesMode"), Vfs::modeToString(folder.virtualFilesMode));
    settings.setValue(QStringLiteral("version"), folder.virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2);
    // The key is removed, not just skipped, so that a value from an earlier save cannot be read
    // back by load. The same goes for the navigation pane id below.
    if (folder.lastVirtualFilesMode == Vfs::Off)
        settings.remove(QStringLiteral("lastVirtualFilesMode"));
    else
        settings.setValue(QStringLiteral("lastVirtualFilesMode"), Vfs::modeToString(folder.lastVirtualFilesMode));
    if (folder.navigationPaneClsid.isNull())
        settings.remove(QStringLiteral("navigationPaneClsid"));
    else
        settings.setValue(QStringLiteral("navigationPaneClsid"), folder.navigationPaneClsid);
}

QString FolderDefinition::prepareLocalPath(const QString &path)
{
    QString prepared = path;
    prepared.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return Utility::trailingSlashPath(prepared);
}

QString FolderDefinition::prepareTargetPath(const QString &path)
{
    // Gives a leading slash and no trailing one: "Docs/" becomes "/Docs". The order matters for
    // the root: "/" is first cut to nothing and then gets its slash back, and an empty path
    // becomes "/" as well.
    QString prepared = path;
    if (prepared.endsWith(QLatin1Char('/')))
        prepared.chop(1);
    if (!prepared.startsWith(QLatin1Char('/')))
        prepared.prepend(QLatin1Char('/'));
    return prepared;
}

QString FolderDefinition::absoluteJournalPath() const
{
    // QDir::filePath returns an absolute journal path unchanged and puts a relative one below the
    // local path, so both kinds of stored value work.
    return QDir(localPath).filePath(journalPath);
}

QString FolderDefinition::defaultJournalPath(AccountPtr account) const
{
    // An account without credentials gives an empty user, so the name made here can differ from
    // the one made once the credentials are there.
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(localPath, account->url(), targetPath, user);
}

// Construction ----------------------------------------------------------------------------------

Folder::Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _definition(definition)
    , _journal(definition.absoluteJournalPath())
    , _fileLog(std::make_unique<FolderSyncRunLog>())
    , _vfs(vfs.release())
{
    // Started here so that msecSinceLastSync and the ETag log have a valid clock before the first
    // run. The clock of the last full local listing is not started: as long as it is invalid,
    // startSync lists the whole local tree.
    _timeSinceLastSyncStart.start();
    _timeSinceLastSyncDone.start();
    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);

    // Has to run before the engine is made, as it sets the canonical local path the engine works
    // on. A failure does not stop the construction; the folder then exists with a setup error.
    const bool localPathOk = checkLocalPath();
    _syncResult.setFolder(_definition.alias);

    AccountPtr account = _accountState->account();
    _engine = std::make_unique<SyncEngine>(
        account, path(), initializeSyncOptions(), _definition.targetPath, &_journal);
    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);

    ConfigFile::setupDefaultExcludeFilePaths(_engine->excludedFiles());
    // Only a warning at this point, because startSync reads the exclude files again and ends the
    // run if that fails.
    if (!_engine->excludedFiles().reloadExcludeFiles())
        qCWarning(lcFolder) << "Could not read system exclude file";

    connect(_accountState.data(), &AccountState::termsOfServiceChanged, this,
        [this](const AccountPtr &, AccountState::State state) {
            setSyncPaused(state == AccountState::NeedToSignTermsOfService);
        });
    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    connect(_engine.get(), &SyncEngine::rootEtag, this, &Folder::etagRetrievedFromSyncEngine);
    // Started and finished go through the event queue, so their slots run after the engine code
    // that emitted them has returned. The results of single items and the errors, connected below
    // without that detour, are therefore in _syncResult when slotSyncFinished reads it.
    connect(_engine.get(), &SyncEngine::started, this, &Folder::slotSyncStarted, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::finished, this, &Folder::slotSyncFinished, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(_engine.get(), &SyncEngine::transmissionProgress, this, &Folder::slotTransmissionProgress);
    connect(_engine.get(), &SyncEngine::itemCompleted, this, &Folder::slotItemCompleted);
    connect(_engine.get(), &SyncEngine::newBigFolder, this, &Folder::slotNewBigFolderDiscovered);
    connect(_engine.get(), &SyncEngine::existingFolderNowBig, this, &Folder::slotExistingFolderNowBig);
    connect(_engine.get(), &SyncEngine::aboutToPropagate, this, &Folder::slotLogPropagationStart);
    connect(_engine.get(), &SyncEngine::syncError, this, &Folder::slotSyncError);
    connect(_engine.get(), &SyncEngine::addErrorToGui, this, &Folder::slotAddErrorToGui);
    if (auto *folderMan = FolderMan::instance())
        connect(_engine.get(), &SyncEngine::seenLockedFile, folderMan, &FolderMan::slotSyncOnceFileUnlocks);

    // The wait is the engine's minimum age of a file for upload, so a run caused by a fresh change
    // does not come while the changed file is still too young to be uploaded.
    _scheduleSelfTimer.setSingleShot(true);
    _scheduleSelfTimer.setInterval(SyncEngine::minimumFileAgeForUpload);
    connect(&_scheduleSelfTimer, &QTimer::timeout, this, &Folder::slotScheduleThisFolder);
    _lockRequestTimeout.setSingleShot(true);
    _lockRequestTimeout.setInterval(lockRequestTimeoutMsec);
    connect(&_lockRequestTimeout, &QTimer::timeout, this, [this] {
        qCWarning(lcFolder) << "No answer to the lock request of"
                            << (_lockRequests.isEmpty() ? QString() : _lockRequests.first().remotePath);
        lockRequestAnswered(false, QString());
    });
    // The dispatcher serves all folders, so the slot has to compare the alias before it uses the
    // paths.
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this, &Folder::slotFolderConflicts);

    _localDiscoveryTracker = std::make_unique<LocalDiscoveryTracker>();
    // The tracker listens to the engine by itself: it has to learn which touched paths a run has
    // dealt with, as the next partial listing is built from what it still holds.
    connect(_engine.get(), &SyncEngine::finished, _localDiscoveryTracker.get(), &LocalDiscoveryTracker::slotSyncFinished);
    connect(_engine.get(), &SyncEngine::itemCompleted, _localDiscoveryTracker.get(),
        &LocalDiscoveryTracker::slotItemCompleted);

    connect(account.data(), &Account::capabilitiesChanged, this, &Folder::slotCapabilitiesChanged);
    connect(account.data(), &Account::wantsFoldersSynced, this, &Folder::startEngineFromAccount);

    if (_definition.virtualFilesMode == Vfs::WithSuffix && _definition.upgradeVfsMode) {
        // Only where the Cloud Files filter can serve the folder: elsewhere it stays a suffix folder.
        if (isVfsModeAvailable(Vfs::WindowsCfApi)) {
            if (auto cfApi = createVfsFromPlugin(Vfs::WindowsCfApi)) {
                // The suffix placeholders are wiped while the old plug-in is still in place, since
                // the wipe needs the plug-in that made them. Only then is it replaced.
                SyncEngine::wipeVirtualFiles(path(), _journal, *_vfs);
                _vfs.reset(cfApi.release());
                _definition.virtualFilesMode = Vfs::WindowsCfApi;
            }
        }
        // Saved whether or not the upgrade took place. Once virtualFilesMode is written, load no
        // longer takes the usePlaceholders branch, so the upgrade is not tried again at the next
        // start.
        saveToSettings();
    }

    if (localPathOk)
        startVfs();
}

Folder::~Folder()
{
    // Stopped, not unregistered: the folder is only unloaded (the program quits, say) and its
    // placeholders stay the system's, which refuses to open them until the provider is back.
    // A folder removed for good is unregistered by its removal.
    if (_vfs)
        _vfs->stop();
    // The engine holds on to the journal and the plug-in: it goes first.
    _engine.reset();
}

bool Folder::checkLocalPath()
{
    const QFileInfo info(_definition.localPath);
    // canonicalFilePath gives an empty string for a path that does not exist, which includes a
    // link whose target is missing. The configured path then stands in for it, and
    // _localPathMissing tells localPathAppeared to look again.
    _canonicalLocalPath = info.canonicalFilePath();
    _localPathMissing = false;
    if (_canonicalLocalPath.isEmpty()) {
        // A link to a disk not mounted yet is as good as a folder still missing: both are
        // looked at again until they lead to a folder.
        qCWarning(lcFolder) << "Broken symlink:" << _definition.localPath;
        if (!QFileInfo(QDir::cleanPath(_definition.localPath)).isSymLink())
            qCInfo(lcFolder) << "The local folder" << _definition.localPath
                             << "is missing; it is synced once it is there";
        _localPathMissing = true;
        _canonicalLocalPath = _definition.localPath;
    }
    // Other methods compare and cut by this path as text. The slash at its end keeps
    // "/data/docs2/a" from counting as inside "/data/docs" and leaves relative paths without a
    // leading slash.
    _canonicalLocalPath = withTrailingSlash(_canonicalLocalPath);

    if (FileSystem::isDir(_definition.localPath) && FileSystem::isReadable(_definition.localPath)) {
        qCDebug(lcFolder) << "Checked local path ok";
        return true;
    }

    QString error;
    if (!FileSystem::fileExists(_definition.localPath))
        error = tr("Please choose a different location. The folder %1 doesn't exist.").arg(_definition.localPath);
    else if (!FileSystem::isDir(_definition.localPath))
        error = tr("Please choose a different location. %1 isn't a valid folder.").arg(_definition.localPath);
    else if (!FileSystem::isReadable(_definition.localPath))
        error = tr("Please choose a different location. %1 isn't a readable folder.").arg(_definition.localPath);
    // None of the three reasons holds any more, for example because the folder appeared between
    // the checks, so the path counts as usable.
    if (error.isEmpty())
        return true;
    _syncResult.appendErrorString(error);
    _syncResult.setStatus(SyncResult::SetupError);
    return false;
}

bool Folder::localPathAppeared()
{
    // Meant to be called again and again: it leaves at once unless the last check found the folder
    // missing and the path now leads to a directory.
    if (!_localPathMissing || !FileSystem::isDir(_definition.localPath))
        return false;
    // The engine runs on the path it was made with; a path that turns out to lead elsewhere
    // through a link still names the same folder.
    const QString enginePath = _canonicalLocalPath;
    if (!checkLocalPath())
        return false;
    // Say the folder was set up as "/home/u/Docs", a link to a disk not mounted then, so the
    // engine was made with "/home/u/Docs/". Now the check yields "/mnt/disk/Docs/". The former
    // path is put back, as the engine and the relative paths cut here must agree on one prefix.
    if (_canonicalLocalPath != enginePath) {
        qCInfo(lcFolder) << "The local folder" << enginePath << "leads to" << _canonicalLocalPath
                         << "- it is synced under the path it was set up with";
        _canonicalLocalPath = enginePath;
    }
    qCInfo(lcFolder) << "The local folder" << _definition.localPath << "is there now";
    // Clears the setup error of the failed check, which would keep canSync false. It has to come
    // before startVfs, which may set a setup error of its own that a later reset would wipe.
    _syncResult.reset();
    _syncResult.setFolder(_definition.alias);
    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    startVfs();
    registerFolderWatcher();
    Q_EMIT syncStateChange();
    Q_EMIT canSyncChanged();
    return canSync();
}

// Read access -----------------------------------------------------------------------------------

QString Folder::cleanPath() const
{
    QString cleaned = QDir::cleanPath(_canonicalLocalPath);
    // QDir::cleanPath removes a trailing slash except from a root. "C:/" therefore becomes "C:"
    // here, and relativePathOf can add its slash without doubling it.
    if (cleaned.length() == 3 && cleaned.endsWith(QLatin1String(":/")))
        cleaned.chop(1);
    return cleaned;
}

QString Folder::shortGuiLocalPath() const
{
    QString p = _definition.localPath;
    // The slash keeps a neighbour from matching: with the home "/home/u", the folder
    // "/home/user/Docs/" stays as it is, while "/home/u/Docs/" is shown as "Docs".
    const QString home = withTrailingSlash(QDir::homePath());
    if (p.startsWith(home))
        p = p.mid(home.length());
    if (p.length() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return QDir::toNativeSeparators(p);
}

QString Folder::remotePathTrailingSlash() const
{
    return withTrailingSlash(_definition.targetPath);
}

QString Folder::shortGuiRemotePathOrAppName() const
{
    if (_definition.targetPath.isEmpty() || _definition.targetPath == QLatin1String("/"))
        return Theme::instance()->appNameGUI();
    return _definition.targetPath.startsWith(QLatin1Char('/')) ? _definition.targetPath.mid(1)
                                                               : _definition.targetPath;
}

QUrl Folder::remoteUrl() const
{
    return Utility::concatUrlPath(_accountState->account()->davUrl(), _definition.targetPath);
}

QString Folder::filePath(const QString &fileName) const
{
    // A name such as "a:b.txt" has its colon where a drive letter would have one. It is joined as
    // text, so that QDir cannot read it as a path on another drive.
    if (fileName.length() >= 2 && fileName.at(1) == QLatin1Char(':'))
        return _canonicalLocalPath + fileName;
    return QDir(_canonicalLocalPath).filePath(fileName);
}

void Folder::setIgnoreHiddenFiles(bool ignore)
{
    // The checks of changed paths use the new value at once. The engine gets it with the next
    // startSync.
    _definition.ignoreHiddenFiles = ignore;
}

bool Folder::canSync() const
{
    // The unguarded flag is asked in addition to the status, because the status is overwritten by
    // prepareToSync and by each run, while the flag stays set until the plug-in reports its guard
    // back.
    return !syncPaused() && _accountState->isConnected() && _syncResult.status() != SyncResult::SetupError
        && !_unguarded;
}

bool Folder::isBusy() const
{
    // A download of a virtual file counts as busy too, so startSync does not begin a run in the
    // middle of one.
    return _engine->isSyncRunning() || (_vfs && _vfs->isHydrating());
}

bool Folder::virtualFilesEnabled() const
{
    // While a switch is pending, both this method and supportsSelectiveSync answer false, so
    // neither feature is offered in between.
    return _definition.virtualFilesMode != Vfs::Off && !_vfsOnOffPending;
}

bool Folder::supportsSelectiveSync() const
{
    return _definition.virtualFilesMode == Vfs::Off && !_vfsOnOffPending;
}

int Folder::downloadInfoCount()
{
    return _journal.downloadInfoCount();
}

int Folder::errorBlackListEntryCount()
{
    return _journal.errorBlackListEntryCount();
}

void Folder::acceptInvalidFileName(const QString &filePath)
{
    _engine->addAcceptedInvalidFileName(filePath);
}

std::chrono::milliseconds Folder::msecSinceLastSync() const
{
    return std::chrono::milliseconds(_timeSinceLastSyncDone.elapsed());
}

bool Folder::isInsideFolder(QStringView path) const
{
    // Linux file systems tell names apart by case, so "Docs" never lies inside "docs".
    return path.startsWith(_canonicalLocalPath, Qt::CaseSensitive);
}

QString Folder::relativePathOf(QStringView path) const
{
    // "/data/docs/a/b.odt" in the folder "/data/docs" gives "a/b.odt". A path that is not below
    // the folder comes back unchanged, so one that is relative already passes through.
    const QString clean = cleanPath() + QLatin1Char('/');
    return path.startsWith(clean) ? path.mid(clean.length()).toString() : path.toString();
}

// Storage ---------------------------------------------------------------------------------------

void Folder::saveToSettings() const
{
    // The group can differ from that of the last save, for instance after virtual files were
    // switched on. Without this step the folder would stay listed in the old group as well.
    removeFromSettings();
    auto settings = _accountState->settings();

    bool pathUsedByThisFolderOnly = true;
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *other : folderMan->map()) {
            if (other != this && other->cleanPath() == cleanPath()) {
                pathUsedByThisFolderOnly = false;
                break;
            }
        }
    }

    QString group;
    // Virtual files are checked first, so such a folder goes to its own group even if it shares
    // its local path. Otherwise the first folder on a path goes to the normal group, and one whose
    // path another folder already uses goes to the group for multiple folders unless
    // _saveBackwardsCompatible is set.
    if (virtualFilesEnabled() || _saveInFoldersWithPlaceholders)
        group = foldersWithPlaceholdersGroup;
    else if (_saveBackwardsCompatible || pathUsedByThisFolderOnly)
        group = foldersGroup;
    else
        group = multifoldersGroup;

    settings->beginGroup(group);
    settings->beginGroup(FolderMan::escapeAlias(_definition.alias));
    FolderDefinition::save(*settings, _definition);
    settings->endGroup();
    settings->endGroup();
    // QSettings writes the whole file to a temporary one and renames it, so a crash never
    // leaves a half-written definition behind.
    settings->sync();
    qCInfo(lcFolder) << "Saved folder" << _definition.alias << "to settings, status" << settings->status();
}

void Folder::removeFromSettings() const
{
    auto settings = _accountState->settings();
    for (const QString &group : {foldersGroup, multifoldersGroup, foldersWithPlaceholdersGroup}) {
        settings->beginGroup(group);
        settings->remove(FolderMan::escapeAlias(_definition.alias));
        settings->endGroup();
    }
}

// Sync start ------------------------------------------------------------------------------------

void Folder::startSync(const QStringList &pathList)
{
    Q_UNUSED(pathList);
    // Errors were held back because the last run was cut short on purpose; from this run on they
    // count again. This happens before the busy check, so it applies even if the run does not
    // start.
    _silenceErrorsUntilNextSync = false;
    const SyncEngine::SingleItemDiscoveryOptions singleItem = _engine->singleItemDiscoveryOptions();
    if (singleItem.directoryItem && !singleItem.directoryItem->isDirectory())
        qCCritical(lcFolder) << "startSync only accepts directory SyncFileItem, not a file.";

    if (isBusy()) {
        qCCritical(lcFolder) << "ERROR lowsync is still running and new sync requested.";
        return;
    }

    _timeSinceLastSyncStart.start();
    // The two counters describe one run and are compared with each other in
    // onlyEncryptedItemsFailed, so they are reset together.
    _failedItemsThisRun = 0;
    _failedEncryptedItemsThisRun = 0;
    // Sets the status only. Errors and item counts of the last run are cleared by prepareToSync;
    // without it, old error strings would make slotSyncFinished call this run failed too.
    _syncResult.setStatus(SyncResult::SyncPrepare);
    Q_EMIT syncStateChange();
    qCInfo(lcFolder) << "*** Start syncing " << remoteUrl().toString() << " -"
                     << "Tolvane"
                     << "client version" << Theme::instance()->version();

    _fileLog->start(path());

    // Without the exclude list, files meant to stay local could be uploaded, so the engine is not
    // started. The end is reported through the event queue, as the engine's would be, and thus
    // reaches the slot only after this method has returned. The error string added here makes the
    // status an error.
    if (!_engine->excludedFiles().reloadExcludeFiles()) {
        const QString message = tr("Could not read system exclude file");
        _syncResult.appendErrorString(message);
        Q_EMIT ProgressDispatcher::instance()->syncError(_definition.alias, message, ErrorCategory::GenericError);
        QMetaObject::invokeMethod(this, "slotSyncFinished", Qt::QueuedConnection, Q_ARG(bool, false));
        return;
    }

    setDirtyNetworkLimits();
    // Built anew for each run, so that changed settings, server capabilities and a replaced
    // virtual-file plug-in take effect.
    _engine->setSyncOptions(initializeSyncOptions());

    const auto interval = fullLocalDiscoveryInterval();
    const bool hasDoneFullLocalDiscovery = _timeSinceLastFullLocalDiscovery.isValid();
    // True when a full listing has been done but lies further back than the interval. With an
    // interval of 3600000, a run 61 minutes after the last full listing reads the whole tree
    // again, even if the watcher reported nothing.
    const bool periodicFullLocalDiscoveryNow = interval.count() >= 0 && hasDoneFullLocalDiscovery
        && _timeSinceLastFullLocalDiscovery.hasExpired(interval.count());

    // A request for the root itself is no partial request, so it goes through the general rules
    // below.
    if (singleItem.isValid() && singleItem.directoryPath != QLatin1String("/")) {
        qCInfo(lcFolder) << "Going to sync just one file";
        _engine->setLocalDiscoveryOptions(
            LocalDiscoveryEnums::LocalDiscoveryStyle::DatabaseAndFilesystem, {singleItem.directoryPath});
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else if (_folderWatcher && _folderWatcher->isReliable() && hasDoneFullLocalDiscovery
        && !periodicFullLocalDiscoveryNow) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        // Only the touched paths are read from disk; the rest is taken from the journal. That is
        // right only if the watcher has reported each change since a full listing, hence the
        // conditions on both. A single missed change would stay unseen until the next full
        // listing.
        _engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::LocalDiscoveryStyle::DatabaseAndFilesystem,
            _localDiscoveryTracker->localDiscoveryPaths());
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::LocalDiscoveryStyle::FilesystemOnly);
        _localDiscoveryTracker->startSyncFullDiscovery();
    }

    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);
    // Done before the engine starts, as it may turn files in the folder into placeholders, which
    // must not happen under a running discovery.
    correctPlaceholderFiles();

    // Goes through the event queue, so syncStarted reaches its receivers before the engine does
    // any work.
    QMetaObject::invokeMethod(_engine.get(), "startSync", Qt::QueuedConnection);
    Q_EMIT syncStarted();
}

void Folder::startEngineFromAccount()
{
    // The account asks for all its folders to sync now. Going through the folder manager keeps
    // one run at a time; the run lists the whole local tree, as the request wants.
    slotNextSyncFullLocalDiscovery();
    if (auto *folderMan = FolderMan::instance())
        folderMan->scheduleFolderForImmediateSync(this);
}

SyncOptions Folder::initializeSyncOptions() const
{
    SyncOptions options;
    ConfigFile cfg;
    const auto account = _accountState->account();

    const auto [limitEnabled, limitMb] = cfg.newBigFolderSizeLimit();
    // The setting is in megabytes of 1000000 bytes: 500 becomes 500000000. Without a limit the
    // value is -1, which differs from a limit of 0.
    options._newBigFolderSizeLimit = limitEnabled ? limitMb * 1000000LL : -1;
    options._confirmExternalStorage = cfg.confirmExternalStorage();
    options._moveFilesToTrash = cfg.moveToTrash();
    // The options share the plug-in's pointer. After setVirtualFilesEnabled has replaced the
    // plug-in, older options still hold the old one until startSync makes new ones.
    options._vfs = _vfs;

    // A number named by the server wins. Otherwise HTTP/2, which carries many requests over one
    // connection, allows 20, while 6 matches the number of parallel connections Qt opens to one
    // host over HTTP/1.1.
    const int maxConcurrentChunkUploads = account->capabilities().maxConcurrentChunkUploads();
    if (maxConcurrentChunkUploads > 0)
        options._parallelNetworkJobs = maxConcurrentChunkUploads;
    else
        options._parallelNetworkJobs = account->isHttp2Supported() ? 20 : 6;

    options.setMinChunkSize(cfg.minChunkSize());
    const qint64 capabilityMaxChunk = account->capabilities().maxChunkSize();
    // A size named by the server replaces the configured maximum and is also the first chunk size.
    // Without one, the configured size is forced into its range: with a minimum of 5 and a maximum
    // of 100, a chunk size of 1 starts at 5, 10 stays 10 and 500 starts at 100.
    options.setMaxChunkSize(capabilityMaxChunk != 0 ? capabilityMaxChunk : cfg.maxChunkSize());
    if (capabilityMaxChunk != 0)
        options._initialChunkSize = capabilityMaxChunk;
    else
        options._initialChunkSize = std::max(cfg.minChunkSize(), std::min(cfg.maxChunkSize(), cfg.chunkSize()));

    // The environment comes after the settings so that it can override them, and the check of the
    // chunk sizes comes last because the environment may have changed them.
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    return options;
}

void Folder::setDirtyNetworkLimits()
{
    const auto account = _accountState->account();
    ConfigFile cfg;
    // An account set to the global limit takes both the mode and the value from the program's
    // settings, any other account takes both from its own. A mode of 1 or more gives the limit
    // times 1000, so 80 becomes 80000; mode 0 gives 0, and a lower mode gives a fixed negative
    // value.
    const auto limitFor = [](Account::AccountNetworkTransferLimitSetting setting, int globalMode,
                              unsigned int accountLimit, int globalLimit) {
        const bool global = setting == Account::AccountNetworkTransferLimitSetting::GlobalLimit;
        const int mode = global ? globalMode : static_cast<int>(setting);
        if (mode >= 1)
            return (global ? globalLimit : static_cast<int>(accountLimit)) * 1000;
        if (mode == 0)
            return 0;
        return -75;
    };
    const int download = limitFor(
        account->downloadLimitSetting(), cfg.useDownloadLimit(), account->downloadLimit(), cfg.downloadLimit());
    const int upload
        = limitFor(account->uploadLimitSetting(), cfg.useUploadLimit(), account->uploadLimit(), cfg.uploadLimit());
    // The upload limit comes first here, although it is computed second. Both are plain integers,
    // so the compiler would not notice a swap.
    _engine->setNetworkLimits(upload, download);
}

void Folder::prepareToSync()
{
    _syncResult.reset();
    // The reset drops the folder's name as well, so it is set again. The status is NotYetStarted
    // even for a paused folder; slotVfsGuardChanged corrects that after its call.
    _syncResult.setFolder(_definition.alias);
    _syncResult.setStatus(SyncResult::NotYetStarted);
}

void Folder::setSyncPaused(bool paused)
{
    // While the question about removing all files is open, the folder has to stay paused. A wish
    // to pause or resume is kept and applied after the answer, and the last one wins.
    if (_waitingForRemovalAnswer) {
        qCInfo(lcFolder) << "folder" << _definition.alias
                         << "stays paused until the question about removing all files is answered";
        _pausedAfterRemovalAnswer = paused;
        return;
    }
    if (paused == _definition.paused)
        return;
    _definition.paused = paused;
    // Saved at once, so the pause survives a restart. An unchanged value has returned before this,
    // which avoids writing the settings and emitting signals for nothing.
    saveToSettings();
    _syncResult.setStatus(paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    Q_EMIT syncPausedChanged(this, paused);
    Q_EMIT syncStateChange();
    Q_EMIT canSyncChanged();
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << _definition.alias << " Terminating!";
    if (_engine->isSyncRunning()) {
        _engine->abort();
        // The engine's finished signal comes through the event queue, so slotSyncFinished runs
        // after this line and replaces the status with the final one.
        _syncResult.setStatus(SyncResult::SyncAbortRequested);
    }
}

void Folder::slotRunEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << remoteUrl().toString()
                     << "for changes via ETag check. (time since last sync:"
                     << (_timeSinceLastSyncDone.elapsed() / 1000) << "s)";
    if (_requestEtagJob) {
        qCInfo(lcFolder) << remoteUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }
    // Checked before the job is made: a paused, disconnected or unguarded folder could not start
    // the run that a changed etag asks for.
    if (!canSync()) {
        qCInfo(lcFolder) << "Not syncing.  :" << remoteUrl().toString() << _definition.paused
                         << AccountState::stateString(_accountState->state());
        return;
    }
    auto *job = new RequestEtagJob(_accountState->account(), remotePath(), this);
    job->setTimeout(etagJobTimeoutMsec);
    connect(job, &RequestEtagJob::etagRetrieved, this, &Folder::etagRetrieved);
    _requestEtagJob = job;
    // The job is created and connected here but not started; it is handed to the folder manager
    // for that.
    if (auto *folderMan = FolderMan::instance())
        folderMan->slotScheduleETagJob(alias(), job);
}

void Folder::etagRetrieved(const QByteArray &etag, const QDateTime &tp)
{
    if (auto *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(true);
    // Before the first answer the stored etag is empty, so that answer counts as a change and
    // schedules a run. An equal etag only updates the time of the last successful request.
    if (_lastEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _lastEtag << ", received:" << etag
                         << "-> CHANGED";
        _lastEtag = etag;
        slotScheduleThisFolder();
    }
    _accountState->tagLastSuccessfulEtagRequest(tp);
}

void Folder::etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time)
{
    // Taken over without scheduling, as the run that reported it is already dealing with this
    // state. If it were not stored, the next ETag check would see a change and start a needless
    // run.
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->tagLastSuccessfulEtagRequest(time);
    _lastEtag = etag;
}

void Folder::slotScheduleThisFolder()
{
    if (auto *folderMan = FolderMan::instance())
        folderMan->scheduleFolder(this);
}

bool Folder::scheduleThisFolderSoon()
{
    // The timer is not restarted while it runs. A burst of changes thus leads to one run, and a
    // steady stream of changes cannot put the run off for ever. The result tells whether a run was
    // already pending.
    if (_scheduleSelfTimer.isActive())
        return true;
    _scheduleSelfTimer.start();
    return false;
}

void Folder::slotNextSyncFullLocalDiscovery()
{
    // An invalid clock means that no full listing has been done, so startSync reads the whole
    // local tree. The clock starts again only after such a run has succeeded.
    _timeSinceLastFullLocalDiscovery.invalidate();
}

void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    _localDiscoveryTracker->addTouchedPath(relativePath);
}

// Results ---------------------------------------------------------------------------------------

void Folder::slotSyncStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    _syncResult.setStatus(SyncResult::SyncRunning);
    Q_EMIT syncStateChange();
}

void Folder::slotLogPropagationStart()
{
    _fileLog->logLap(QStringLiteral("Propagation starts"));
}

void Folder::slotTransmissionProgress(const ProgressInfo &progress)
{
    Q_EMIT progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(_definition.alias, progress);
}

void Folder::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    // Items without a change, or with a change of metadata only, are left out of the result, the
    // log and the activity list.
    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NONE
        || item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA)
        return;
    // The run was cut short on purpose, so its failures say nothing about the files. As soft
    // errors they are not counted by countFailedItem. The item is shared, so the receivers of the
    // signal below see the changed status too.
    if (_silenceErrorsUntilNextSync && item->_status != SyncFileItem::NoStatus
        && item->_status != SyncFileItem::Success) {
        item->_errorString.clear();
        item->_status = SyncFileItem::SoftError;
    }
    _syncResult.processCompletedItem(item);
    countFailedItem(*item);
    _fileLog->logItem(*item);
    Q_EMIT ProgressDispatcher::instance()->itemCompleted(_definition.alias, item, category);
}

void Folder::countFailedItem(const SyncFileItem &item)
{
    // A blacklisted item counts as failed only if it is encrypted or lies in an encrypted folder;
    // elsewhere it is not counted here.
    const bool encrypted = item.isEncrypted() || item._isInsideEncryptedFolder;
    const bool failed = item._status == SyncFileItem::FatalError || item._status == SyncFileItem::NormalError
        || (encrypted && item._status == SyncFileItem::BlacklistedError);
    if (!failed)
        return;
    ++_failedItemsThisRun;
    if (encrypted)
        ++_failedEncryptedItemsThisRun;
}

// Compares the counters of this run with its error strings. Two failed items, both encrypted, with
// two error strings give true. With a third string there is an error that belongs to no counted
// item, so the result is false and the run counts as failing.
bool Folder::onlyEncryptedItemsFailed() const
{
    // Every error of the run is one of those items: no error of the run as a whole.
    return _failedItemsThisRun > 0 && _failedEncryptedItemsThisRun == _failedItemsThisRun
        && _syncResult.errorStrings().size() <= _failedItemsThisRun;
}

void Folder::slotSyncError(const QString &message, ErrorCategory category)
{
    // The string appended below is enough to turn the result of the whole run into an error, so
    // errors of a run cut short on purpose have to be stopped here.
    if (_silenceErrorsUntilNextSync)
        return;
    _syncResult.appendErrorString(message);
    Q_EMIT ProgressDispatcher::instance()->syncError(_definition.alias, message, category);
}

void Folder::slotAddErrorToGui(
    SyncFileItem::Status status, const QString &errorMessage, const QString &subject, ErrorCategory category)
{
    Q_EMIT ProgressDispatcher::instance()->addErrorToGui(_definition.alias, status, errorMessage, subject, category);
}

void Folder::slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    if (folder != _definition.alias)
        return;
    // With 5 paths reported, 2 new and 1 old conflict known, the old ones are raised to 3, so the
    // sum matches the report. A shorter list than the known count changes nothing.
    const int known = _syncResult.numNewConflictItems() + _syncResult.numOldConflictItems();
    if (conflictPaths.size() > known) {
        _syncResult.setNumOldConflictItems(static_cast<int>(conflictPaths.size()) - _syncResult.numNewConflictItems());
        // The run's result was shown already; a conflict learnt later must reach the status too.
        Q_EMIT syncStateChange();
    }
}

void Folder::slotSyncFinished(bool success)
{
    qCInfo(lcFolder) << "Client version" << Theme::instance()->version() << " Qt" << qVersion() << " SSL "
                     << QSslSocket::sslLibraryVersionString();

    // The error strings decide here, not the success argument, which is used below only for the
    // clock of the full listing. This also covers the direct call from startSync when the exclude
    // files could not be read.
    const bool syncError = !_syncResult.errorStrings().isEmpty();
    if (syncError)
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";
    else
        qCInfo(lcFolder) << "SyncEngine finished without problem.";

    _fileLog->finish();
    showSyncResultPopup();

    const AnotherSyncNeeded anotherSyncNeeded = _engine->isAnotherSyncNeeded();

    if (syncError) {
        // A run whose errors are held back was cut short on purpose (a file was being
        // hydrated) and is rescheduled: it does not count as failing.
        _syncResult.setStatus(_silenceErrorsUntilNextSync ? SyncResult::Success : SyncResult::Error);
    } else if (_syncResult.foundFilesNotSynced()) {
        // Comes before the check for paused, so a folder paused during the run still shows that
        // some files were not synced.
        _syncResult.setStatus(SyncResult::Problem);
    } else if (_definition.paused) {
        _syncResult.setStatus(SyncResult::Paused);
    } else {
        _syncResult.setStatus(SyncResult::Success);
    }
    if (_unguarded) {
        // The run was cut because the placeholders went unguarded: that stays the status.
        if (!_syncResult.errorStrings().contains(_vfs->unguardedReason()))
            _syncResult.appendErrorString(_vfs->unguardedReason());
        _syncResult.setStatus(SyncResult::SetupError);
    }

    const bool succeeded
        = _syncResult.status() == SyncResult::Success || _syncResult.status() == SyncResult::Problem;
    // Files of an encrypted folder that cannot be read or written now (its metadata refused, a
    // lock held by another device, a server copy that does not decrypt) wait for someone to act.
    // They are shown as errors, but they must not hold back the runs that sync everything else.
    if (succeeded || onlyEncryptedItemsFailed()) {
        _consecutiveFailingSyncs = 0;
    } else {
        ++_consecutiveFailingSyncs;
        qCInfo(lcFolder) << "the last" << _consecutiveFailingSyncs << "syncs failed";
    }

    // Only a full listing restarts the clock. Runs that read from the journal leave it alone, so
    // the periodic full listing comes due however often the folder syncs.
    if (succeeded && success
        && _engine->lastLocalDiscoveryStyle() == LocalDiscoveryEnums::LocalDiscoveryStyle::FilesystemOnly)
        _timeSinceLastFullLocalDiscovery.start();

    Q_EMIT syncStateChange();
    // The status change is announced at once, the end of the run a little later and outside the
    // engine's signal handling; the follow-up ETag check waits with it.
    QTimer::singleShot(syncFinishedDelayMsec, this, &Folder::slotEmitFinishedDelayed);

    _lastSyncDuration = std::chrono::milliseconds(_timeSinceLastSyncStart.elapsed());
    // Set before the follow-up is decided, as msecSinceLastSync counts from the end of the last
    // run whether it succeeded or not.
    _timeSinceLastSyncDone.start();

    // The first three requests in a row schedule a run at once; the fourth does not. The counter
    // falls back to 0 only after a run that asks for nothing, so a folder that keeps asking waits
    // for an ordinary trigger instead of syncing in a loop.
    if (anotherSyncNeeded == AnotherSyncNeeded::ImmediateFollowUp) {
        ++_consecutiveFollowUpSyncs;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has"
                         << "happened" << _consecutiveFollowUpSyncs << "times";
        if (_consecutiveFollowUpSyncs <= maxImmediateFollowUps)
            scheduleThisFolderSoon();
    } else {
        _consecutiveFollowUpSyncs = 0;
    }
}

void Folder::slotEmitFinishedDelayed()
{
    Q_EMIT syncFinished(_syncResult);
    const bool succeeded
        = _syncResult.status() == SyncResult::Success || _syncResult.status() == SyncResult::Problem;
    // A run that changed something may have left the server with another root etag than the one
    // read during it, so it is checked now instead of at the next poll. A run without changes does
    // not ask, which ends the chain.
    if (succeeded
        && (_syncResult.firstItemNew() || _syncResult.firstItemDeleted() || _syncResult.firstItemUpdated()
            || _syncResult.firstNewConflictItem() || _syncResult.firstItemRenamed()))
        slotRunEtagJob();
}

void Folder::showSyncResultPopup()
{
    if (const auto &conflict = _syncResult.firstNewConflictItem())
        createGuiLog(conflict->destination(), 0, _syncResult.numNewConflictItems());
    if (_syncResult.numErrorItems() > 0 && _syncResult.firstItemError())
        createGuiLog(_syncResult.firstItemError()->_file, 1, _syncResult.numErrorItems());
    qCInfo(lcFolder) << "Folder" << _syncResult.folder() << "sync result: " << _syncResult.statusString();
}

void Folder::createGuiLog(const QString &filename, int kind, int count)
{
    // The count includes the file that is named: with 3, the text names one file and speaks of 2
    // others. Kind 0 stands for conflicts, any other kind for errors.
    if (count <= 0)
        return;
    const QString file = QDir::toNativeSeparators(filename);
    QString text;
    if (kind == 0) {
        text = count == 1 ? tr("%1 has a sync conflict. Please check the conflict file!").arg(file)
                          : tr("%1 has and %n other file(s) have sync conflicts.", "", count - 1).arg(file);
    } else {
        text = count == 1
            ? tr("%1 could not be synced due to an error. See the log for details.").arg(file)
            : tr("%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", count - 1)
                  .arg(file);
    }
    Logger::instance()->postGuiLog(tr("Sync Activity"), text);
}

void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, std::function<void(bool)> callback)
{
    const QString message = direction == SyncFileItem::Down
        ? tr("A large number of files in the server have been deleted.\nPlease confirm if you'd like to proceed "
             "with these deletions.\nAlternatively, you can restore all deleted files by uploading from '%1' "
             "folder to the server.")
        : tr("A large number of files in your local '%1' folder have been deleted.\nPlease confirm if you'd like "
             "to proceed with these deletions.\nAlternatively, you can restore all deleted files by downloading "
             "them from the server.");
    // The box has no parent and is opened without blocking, so this method returns at once and the
    // answer arrives in the finished handler below. The callback is kept in that handler until
    // then.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Remove all files?"), message.arg(shortGuiLocalPath()),
        QMessageBox::NoButton);
    box->setObjectName(QStringLiteral("removeAllFilesBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    QPushButton *proceed = box->addButton(tr("Proceed with Deletion"), QMessageBox::DestructiveRole);
    proceed->setObjectName(QStringLiteral("proceedWithDeletionButton"));
    QPushButton *restore = box->addButton(
        direction == SyncFileItem::Down ? tr("Restore Files to Server") : tr("Restore Files from Server"),
        QMessageBox::AcceptRole);
    restore->setObjectName(QStringLiteral("restoreFilesButton"));

    // The order matters: the former state is noted first, then the folder is paused, and only then
    // is the flag set. With the flag set earlier, setSyncPaused would only note the wish and not
    // pause the folder.
    _pausedAfterRemovalAnswer = syncPaused();
    setSyncPaused(true);
    _waitingForRemovalAnswer = true;

    // The box may delete itself on closing before the folder goes. The guarded pointer is null
    // then, so the box is not deleted twice.
    QPointer<QMessageBox> guard(box);
    connect(this, &QObject::destroyed, box, [guard] {
        if (guard)
            guard->deleteLater();
    });
    connect(box, &QMessageBox::finished, this, [this, box, proceed, restore, callback] {
        const bool restoreFiles = box->clickedButton() == restore;
        // Only the button that says so removes the files: a box closed without an answer stops
        // the run, and the next one asks again.
        const bool removeFiles = box->clickedButton() == proceed;
        // Cleared before setSyncPaused is called below, which would otherwise only note the value
        // again and leave the folder paused.
        _waitingForRemovalAnswer = false;
        callback(!removeFiles);
        // Resumed first: the folder manager does not queue a paused folder.
        setSyncPaused(_pausedAfterRemovalAnswer);
        if (restoreFiles) {
            // Without its records the journal knows no file of the folder, so a file present on
            // one side only reads as new there and is copied back, rather than as deleted on the
            // other. The emptied etag makes the next ETag check count as a change.
            FileSystem::setFolderMinimumPermissions(path());
            _journal.clearFileTable();
            _lastEtag.clear();
            slotScheduleThisFolder();
        }
    });
    box->open();
}

void Folder::slotNewBigFolderDiscovered(const QString &newFolder, bool isExternal)
{
    // The selective sync lists hold folders with a slash at the end. "Photos" without it would not
    // match the entry "Photos/" and would be added a second time.
    const QString folder = withTrailingSlash(newFolder);
    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    const QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    // Both lists must have been read: after a failed read the list in hand is not the stored one,
    // and writing it back would lose entries. A folder in either list has been decided on already
    // and keeps its place.
    if (ok1 && ok2 && !blackList.contains(folder) && !whiteList.contains(folder)) {
        blackList.append(folder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    }

    if (!markUndecided(folder))
        return;

    const auto [enabled, limitMb] = ConfigFile().newBigFolderSizeLimit();
    Q_UNUSED(enabled);
    const QString message = (isExternal ? tr("A folder from an external storage has been added.\n")
                                        : tr("A new folder larger than %1 MB has been added: %2.\n")
                                              .arg(limitMb)
                                              .arg(newFolder))
        + tr("Please go in the settings to select it if you wish to download it.");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotExistingFolderNowBig(const QString &folderPath)
{
    const QString folder = withTrailingSlash(folderPath);
    const bool stopSyncing = ConfigFile().stopSyncingExistingFoldersOverLimit();

    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    // A folder in either list has been decided on, so the user is not asked again each time the
    // folder is found too big.
    if (blackList.contains(folder) || whiteList.contains(folder))
        return;
    if (ok1 && ok2) {
        // To stop syncing, the running sync is cut and a new one scheduled, since the new list
        // entry matters only to a run that starts with it. To go on, the folder is put on the
        // white list, so the check above returns early the next time.
        if (stopSyncing) {
            blackList.append(folder);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            slotTerminateSync();
            scheduleThisFolderSoon();
        } else {
            whiteList.append(folder);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        }
    }

    if (!markUndecided(folder))
        return;

    const auto [enabled, limitMb] = ConfigFile().newBigFolderSizeLimit();
    Q_UNUSED(enabled);
    const QString message = QStringLiteral("A folder has surpassed the set folder size limit of %1MB: %2.\n%3")
                                .arg(limitMb)
                                .arg(folderPath)
                                .arg(stopSyncing ? QStringLiteral("Synchronisation of this folder has been disabled.")
                                                 : QStringLiteral("Synchronisation of this folder can be disabled "
                                                                  "in the settings window."));
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
    notifyFolderOverLimit(folderPath, folder, limitMb, stopSyncing);
}

void Folder::notifyFolderOverLimit(const QString &reportedPath, const QString &folder, qint64 limitMb, bool stopped)
{
    // The tray row lets the user decide without opening the settings window.
    User *user = UserModel::instance()->findUserForAccount(_accountState.data());
    if (!user)
        return;
    Activity activity;
    activity._type = Activity::NotificationType;
    activity._dateTime = QDateTime::currentDateTime();
    activity._subject = tr("The folder %1 has surpassed the set folder size limit of %2MB.").arg(reportedPath).arg(limitMb);
    activity._message = tr("Would you like to stop syncing this folder?");
    activity._accountName = _accountState->account()->displayName();
    activity._folder = alias();
    activity._file = cleanPath() + QLatin1Char('/') + folder;
    // Derived from the path, so further notices about the same folder carry the same id while the
    // program runs.
    activity._id = qHash(activity._file);

    ActivityLink keepSyncing;
    keepSyncing.label = tr("Keep syncing");
    keepSyncing.verb = "WHITELIST_FOLDER";
    keepSyncing.primary = false;
    activity._links.append(keepSyncing);
    // A folder that is already stopped gets only the button to keep syncing, as there is nothing
    // left to stop.
    if (!stopped) {
        ActivityLink stopSyncing;
        stopSyncing.label = tr("Stop syncing");
        stopSyncing.verb = "BLACKLIST_FOLDER";
        stopSyncing.primary = true;
        activity._links.append(stopSyncing);
    }
    user->slotAddNotification(this, activity);
}

bool Folder::markUndecided(const QString &folder)
{
    // The user decides about a big folder in the settings window, which lists the undecided ones.
    bool ok = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
    // False means that the list could not be read, and both callers then skip their message. A
    // folder listed already is not added twice, but the signal is still emitted and the result is
    // true.
    if (!ok)
        return false;
    if (!undecided.contains(folder)) {
        undecided.append(folder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
    }
    Q_EMIT newBigFolderDiscovered(folder);
    return true;
}

void Folder::appendPathToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType)
{
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(listType, &ok);
    // After a failed read the list is not written back, as that would replace the stored entries
    // with an incomplete list. removePathFromSelectiveSyncList does the same.
    if (!ok)
        return;
    list.append(withTrailingSlash(path));
    _journal.setSelectiveSyncList(listType, list);
}

void Folder::removePathFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType)
{
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(listType, &ok);
    if (!ok)
        return;
    list.removeAll(withTrailingSlash(path));
    _journal.setSelectiveSyncList(listType, list);
}

void Folder::blacklistPath(const QString &path)
{
    // Removed from the other two lists before it is added, so that a folder is not black-listed
    // and white-listed or undecided at the same time. whitelistPath mirrors this.
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
    appendPathToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
}

void Folder::whitelistPath(const QString &path)
{
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
    appendPathToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
}

void Folder::migrateBlackListPath(const QString &legacyPath)
{
    // Only entries with a leading slash are in the old form. "/Photos/" is removed under that
    // spelling and added as "Photos/", which matches the relative paths used elsewhere.
    if (!legacyPath.startsWith(QLatin1Char('/')))
        return;
    removePathFromSelectiveSyncList(legacyPath, SyncJournalDb::SelectiveSyncBlackList);
    blacklistPath(legacyPath.mid(1));
}

int Folder::slotDiscardDownloadProgress()
{
    // The records leave the journal first, then the temporary files they name are deleted. The
    // result is the number of records, whether or not each file could be removed.
    const auto infos = _journal.getAndDeleteStaleDownloadInfos({});
    const QDir folderDir(path());
    for (const auto &info : infos) {
        qCInfo(lcFolder) << "Deleting temporary file: " << info._tmpfile;
        FileSystem::remove(folderDir.filePath(info._tmpfile));
    }
    return static_cast<int>(infos.size());
}

int Folder::slotWipeErrorBlacklist()
{
    return _journal.wipeErrorBlacklist();
}

void Folder::acceptCaseClashConflictFileName(const QString &path)
{
    // The path comes from the user interface: only what the journal knows as a case-clash copy
    // of exactly this path, inside this folder, may go.
    const QString cleaned = QDir::cleanPath(path);
    // The check works on the cleaned path, so detours are caught: "a/../../x" becomes "../x" and
    // is refused. A name such as "..notes" passes, as only ".." itself or "../" at the start leads
    // out of the folder.
    if (cleaned.isEmpty() || QDir::isAbsolutePath(cleaned) || cleaned == QLatin1String("..")
        || cleaned.startsWith(QLatin1String("../"))) {
        qCWarning(lcFolder) << "Refusing to delete a case clash conflict outside the folder:" << path;
        return;
    }
    const ConflictRecord record = _journal.caseConflictRecordByPath(cleaned);
    if (!record.isValid()) {
        qCWarning(lcFolder) << "No case clash conflict record for" << cleaned << ", keeping the file";
        return;
    }
    qCInfo(lcFolder) << "going to delete case clash conflict record" << cleaned;
    _journal.deleteCaseClashConflictByPathRecord(cleaned);

    const QString filePath = _canonicalLocalPath + cleaned;
    const QFileInfo info(filePath);
    // isDir follows links, hence the second question: a link to a folder may go, as only the link
    // is removed, while a real folder with its content stays.
    if (info.isDir() && !info.isSymLink()) {
        qCWarning(lcFolder) << "The case clash conflict copy is a folder, keeping it:" << filePath;
        return;
    }
    qCInfo(lcFolder) << "going to delete" << filePath;
    QString error;
    if (!FileSystem::remove(filePath, &error))
        qCWarning(lcFolder) << "Could not delete the case clash conflict copy" << filePath << error;
}

// Local changes ---------------------------------------------------------------------------------

void Folder::registerFolderWatcher()
{
    // Can be called more than once: an existing watcher is kept. Without the folder no watcher is
    // made, and localPathAppeared calls this again when the folder is there.
    if (_folderWatcher || !QDir(path()).exists())
        return;
    _folderWatcher = std::make_unique<FolderWatcher>(this);
    connect(_folderWatcher.get(), &FolderWatcher::pathChanged, this,
        [this](const QString &changed) { slotWatchedPathChanged(changed, ChangeReason::Other); });
    connect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    // Lock changes are followed only if the server offers file locks. If it does so later,
    // slotCapabilitiesChanged makes the same two connections; being unique, they are not doubled
    // when both places run.
    if (_accountState->account()->capabilities().filesLockAvailable()) {
        connect(_folderWatcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased,
            Qt::UniqueConnection);
        connect(_folderWatcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound,
            Qt::UniqueConnection);
    }
    connect(_folderWatcher.get(), &FolderWatcher::filesLockImposed, this, &Folder::slotFilesLockImposed,
        Qt::UniqueConnection);
    // The signals are connected before this, so nothing the watcher reports from its start on is
    // lost.
    _folderWatcher->init(path());
    _folderWatcher->startNotificationTest(path() + QStringLiteral(".corvathsync.log"));
    connect(_engine.get(), &SyncEngine::lockFileDetected, _folderWatcher.get(),
        &FolderWatcher::slotLockFileDetectedExternally);
}

void Folder::disconnectFolderWatcher()
{
    if (!_folderWatcher)
        return;
    // This signal was connected to a lambda, which cannot be named again, so all its connections
    // to this object are cut. The watcher itself stays alive.
    disconnect(_folderWatcher.get(), &FolderWatcher::pathChanged, this, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    disconnect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased);
    disconnect(_folderWatcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockImposed, this, &Folder::slotFilesLockImposed);
}

bool Folder::isFileExcludedRelative(const QString &relativePath) const
{
    return _engine->excludedFiles().isExcluded(path() + relativePath, path(), _definition.ignoreHiddenFiles);
}

bool Folder::pathIsIgnored(const QString &path) const
{
    if (path.isEmpty())
        return true;
    // Conflict files match the exclude patterns but are not ignored, so a change to one still
    // leads to a run.
    if (_engine->excludedFiles().isExcluded(path, this->path(), _definition.ignoreHiddenFiles)
        && !Utility::isConflictFile(path)) {
        qCDebug(lcFolder) << "* Ignoring file" << path;
        return true;
    }
    return false;
}

void Folder::slotWatchedPathChanged(QStringView path, ChangeReason reason)
{
    if (!isInsideFolder(path)) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << path;
        return;
    }
    // The canonical path ends with a slash, so "/data/docs/a.txt" in "/data/docs/" gives "a.txt"
    // without a leading slash, the form in which the journal and the plug-in know the file.
    const QString relativePath = path.mid(_canonicalLocalPath.length()).toString();

    if (_vfs) {
        const auto pinState = _vfs->pinState(relativePath);
        if (pathIsIgnored(path.toString())) {
            // Set only if it is not excluded yet, which avoids a needless write for each notice
            // about an ignored file. An ignored path stops here and is not synced.
            if (!pinState || *pinState != PinState::Excluded) {
                if (!_vfs->setPinState(relativePath, PinState::Excluded))
                    qCWarning(lcFolder) << "Could not set pin state of" << relativePath << "to excluded";
            }
            return;
        }
        // The path is not ignored any more, for example after a change of the exclude rules, so
        // the mark set by the branch above is taken back and the state of the parent folder
        // applies again.
        if (pinState && *pinState == PinState::Excluded) {
            if (!_vfs->setPinState(relativePath, PinState::Inherited))
                qCWarning(lcFolder) << "Could not switch pin state of" << relativePath << "from" << *pinState
                                    << "to inherited";
        }
    }

    // Noted before the checks below can drop the notice. If one of them is wrong, the next run
    // still reads this path from disk instead of from the journal.
    _localDiscoveryTracker->addTouchedPath(relativePath);

    // The engine's own writes come back as notices from the watcher. Without this check a download
    // would start another run.
    if (_engine->wasFileTouched(path.toString())) {
        qCDebug(lcFolder) << "Changed path was touched by SyncEngine, ignoring:" << path;
        return;
    }

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relativePath, &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativePath;
        // An empty record is invalid, so the file is treated as unknown: the check for spurious
        // notices is skipped and a run is scheduled.
        record = SyncJournalFileRecord();
    }

    // A notice is dropped only if size and time match the journal, the pin state asks for nothing
    // and the placeholder is in sync. A released lock is let through although the content is the
    // same, since the run is then wanted for the lock and not for the data.
    if (reason != ChangeReason::UnLock && record.isValid()
        && !FileSystem::fileChanged(path.toString(), record._fileSize, record._modtime) && _vfs) {
        const auto pinState = _vfs->pinState(relativePath);
        if (pinState) {
            qCDebug(lcFolder) << "PinState for" << relativePath << "is" << *pinState;
            // The pin state asks for work if a file to be kept local is still virtual, or if an
            // online-only file still has its content. Such a notice must lead to a run although
            // the file itself did not change.
            const bool contradicts = (*pinState == PinState::AlwaysLocal && record.isVirtualFile())
                || (*pinState == PinState::OnlineOnly && record.isFile());
            if (*pinState != PinState::Unspecified && !contradicts && _vfs->isPlaceHolderInSync(path.toString())) {
                qCDebug(lcFolder) << "Ignoring spurious notification for file" << relativePath;
                return;
            }
        }
    }

    warnOnNewExcludedItem(record, relativePath);
    Q_EMIT watchedFileChangedExternally(path.toString());
    scheduleThisFolderSoon();
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relativePath)
{
    // Only an item the journal does not know can be new. Known files leave here before the disk
    // and the selective sync list are read.
    if (record.isValid())
        return;
    const QString absolutePath = path() + relativePath.toString();
    const QFileInfo info(absolutePath);
    if (!info.exists())
        return;
    bool ok = false;
    const QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // The list holds folders with a trailing slash, so "Photos" is looked up as "Photos/". A match
    // means that the name was excluded earlier and the new item will not be uploaded.
    if (!ok || !blackList.contains(relativePath.toString() + QLatin1Char('/')))
        return;
    const QString message = info.isDir()
        ? tr("The folder %1 was created but was excluded from synchronization previously. Data inside it will not "
             "be synchronized.")
              .arg(absolutePath)
        : tr("The file %1 was created but was excluded from synchronization previously. It will not be "
             "synchronized.")
              .arg(absolutePath);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotWatcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << path() << "became unreliable:" << message;
    const QString text = tr("Changes in synchronized folders could not be tracked reliably.\n\nThis means that the "
                            "synchronization client might not upload local changes immediately and will instead "
                            "only scan for local changes and upload them occasionally (every two hours by "
                            "default).\n\n%1")
                             .arg(message);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), text);
}

// Locks -----------------------------------------------------------------------------------------

void Folder::slotLockedFilesFound(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Found new lock files" << files;
    const QString davUser = _accountState->account()->davUser();
    for (const QString &file : files) {
        const QString relativePath = relativePathOf(file);
        SyncJournalFileRecord record;
        // Only a file the server already has and that is not locked can be locked. A new file has
        // no valid record yet, and one that is locked is left to its present owner.
        if (_journal.getFileRecord(relativePath, &record) && record.isValid() && !record._lockInfo._locked) {
            const QString remote = remotePathTrailingSlash() + record.path();
            qCInfo(lcFolder) << "Automatically locking file on server" << remote;
            queueLockRequest(remote, QString::fromUtf8(record._etag), SyncFileItem::LockStatus::LockedItem,
                SyncFileItem::LockOwnerType::TokenLock);
        } else {
            qCDebug(lcFolder) << "Skipping locking file" << file << "with rec.isValid():" << record.isValid()
                              << "and rec._lockstate._lockOwnerId:" << record._lockInfo._lockOwnerId
                              << "and davUser:" << davUser;
        }
    }
}

void Folder::slotFilesLockReleased(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Going to unlock office files" << files;
    const AccountPtr account = _accountState->account();
    const QString davUser = account->davUser();
    for (const QString &file : files) {
        const QString relativePath = relativePathOf(file);
        SyncJournalFileRecord record;
        const bool found = _journal.getFileRecord(relativePath, &record) && record.isValid();
        if (found && _vfs)
            _vfs->updatePlaceholderMarkInSync(path() + record.path(), record._fileId);
        const auto ownerType = static_cast<SyncFileItem::LockOwnerType>(record._lockInfo._lockOwnerType);
        // A lock is released only if it belongs to this user. If the server tells lock types
        // apart, it must also be a token lock, the kind slotLockedFilesFound requests; a lock of
        // another type stays when the program closes the file.
        const bool canUnlock = found && record._lockInfo._locked && record._lockInfo._lockOwnerId == davUser
            && (!account->capabilities().filesLockTypeAvailable()
                || ownerType == SyncFileItem::LockOwnerType::TokenLock);
        if (canUnlock) {
            const QString remote = remotePathTrailingSlash() + record.path();
            qCDebug(lcFolder) << "Unlocking an office file" << remote;
            queueLockRequest(remote, QString::fromUtf8(record._etag), SyncFileItem::LockStatus::UnlockedItem, ownerType);
        } else {
            qCInfo(lcFolder) << "Skipping file" << file << "with rec.isValid():" << record.isValid()
                             << "and rec._lockstate._lockOwnerId:" << record._lockInfo._lockOwnerId
                             << "and lock type:" << record._lockInfo._lockOwnerType << "and davUser:" << davUser;
        }
    }
}

void Folder::slotFilesLockImposed(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Lock files detected for office files" << files;
    for (const QString &file : files) {
        SyncJournalFileRecord record;
        if (_journal.getFileRecord(relativePathOf(file), &record) && record.isValid() && _vfs)
            _vfs->updatePlaceholderMarkInSync(path() + record.path(), record._fileId);
    }
}

void Folder::slotCapabilitiesChanged()
{
    if (!_folderWatcher || !_accountState->account()->capabilities().filesLockAvailable())
        return;
    connect(_folderWatcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased,
        Qt::UniqueConnection);
    connect(_folderWatcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound,
        Qt::UniqueConnection);
}

void Folder::queueLockRequest(const QString &remotePath, const QString &etag, SyncFileItem::LockStatus status,
    SyncFileItem::LockOwnerType ownerType)
{
    // Requests wait in order, and the first entry is the one being sent. It stays in the list
    // until its answer or the timeout, which is why lockRequestAnswered removes the first entry.
    _lockRequests.append({remotePath, etag, status, ownerType});
    sendNextLockRequest();
}

void Folder::sendNextLockRequest()
{
    // One request at a time: the account's answer names no file. Other folders and the
    // edit-locally requests of the account are answered through the same signals, so an answer
    // is this folder's only once its request is no longer in progress.
    if (_lockRequestRunning || _lockRequests.isEmpty())
        return;
    _lockRequestRunning = true;
    // Copied, not referenced: the entry is removed from the list when the answer comes, while the
    // lambdas still use its path and status.
    const LockRequest request = _lockRequests.first();
    const AccountPtr account = _accountState->account();
    const auto isAnswered = [account = account.data(), request] {
        return !account->isLockStatusChangeInprogress(request.remotePath, request.status);
    };
    const bool locking = request.status == SyncFileItem::LockStatus::LockedItem;
    // The connection is kept so that lockRequestAnswered can cut it. Otherwise the handlers of
    // each former request would react to later answers and remove entries that are not theirs.
    _lockSuccessConnection = connect(
        account.data(), &Account::lockFileSuccess, this, [this, isAnswered, remote = request.remotePath, locking] {
            if (!isAnswered())
                return;
            if (locking)
                qCDebug(lcFolder) << "Locking file succeeded" << remote;
            else
                qCDebug(lcFolder) << "Unlocking an office file succeeded" << remote;
            lockRequestAnswered(true, QString());
        });
    _lockFailureConnection = connect(account.data(), &Account::lockFileError, this,
        [this, isAnswered, remote = request.remotePath, locking](const QString &error) {
            if (!isAnswered())
                return;
            if (locking)
                qCWarning(lcFolder) << "Failed to lock a file:" << remote << error;
            else
                qCWarning(lcFolder) << "Failed to unlock a file:" << remote << error;
            lockRequestAnswered(false, error);
        });
    // The account drops a request for a path whose change is already under way, without an
    // answer: give up on it after a while rather than hold every later request back.
    _lockRequestTimeout.start();
    // Sent after the handlers and the timer are in place. An answer that came during this call
    // would thus find its handler and stop the timer.
    account->setLockFileState(request.remotePath, remotePathTrailingSlash(), path(), request.etag, &_journal,
        request.status, request.ownerType);
}

void Folder::lockRequestAnswered(bool success, const QString &errorText)
{
    Q_UNUSED(errorText);
    // Runs for success, failure and timeout alike. The handlers are cut and the entry and the flag
    // are cleared before the next request is sent, as sendNextLockRequest returns at once while
    // the flag is set. A success also schedules a run, which brings the new lock state into the
    // folder.
    disconnect(_lockSuccessConnection);
    disconnect(_lockFailureConnection);
    _lockRequestTimeout.stop();
    if (!_lockRequests.isEmpty())
        _lockRequests.removeFirst();
    _lockRequestRunning = false;
    if (success)
        slotScheduleThisFolder();
    sendNextLockRequest();
}

// Virtual files ---------------------------------------------------------------------------------

void Folder::connectVfs()
{
    connect(_vfs.data(), &Vfs::beginHydrating, this, &Folder::slotHydrationStarts);
    connect(_vfs.data(), &Vfs::doneHydrating, this, &Folder::slotHydrationDone);
    connect(_vfs.data(), &Vfs::failureHydrating, this, &Folder::slotHydrationFailed);
    connect(_vfs.data(), &Vfs::guardChanged, this, &Folder::slotVfsGuardChanged);
    connect(_vfs.data(), &Vfs::moveUndone, this, &Folder::slotMoveUndone);
    connect(&_engine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _vfs.data(),
        &Vfs::fileStatusChanged);
}

void Folder::disconnectVfs()
{
    if (!_vfs)
        return;
    // Cuts all signals of the plug-in to this folder at once, so a connection added in connectVfs
    // needs no counterpart here unless it has another receiver, as the one to the status tracker
    // has.
    disconnect(_vfs.data(), nullptr, this, nullptr);
    disconnect(&_engine->syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);
}

void Folder::startVfs()
{
    // If the mode cannot work at this path, the folder gets a setup error, canSync becomes false
    // and the plug-in stays unstarted. The journal is not opened either.
    const auto available = Vfs::checkAvailability(path(), _vfs->mode());
    if (!available) {
        _syncResult.appendErrorString(available.error());
        _syncResult.setStatus(SyncResult::SetupError);
        return;
    }

    VfsSetupParams params;
    params.localPath = path();
    params.displayName = shortGuiRemotePathOrAppName();
    params.folderAlias = alias();
    params.navigationPaneClsid = _definition.navigationPaneClsid.toString(QUuid::WithBraces);
    params.remotePath = remotePathTrailingSlash();
    params.account = _accountState->account();
    params.journal = &_journal;
    params.providerName = Theme::instance()->appNameGUI();
    params.providerVersion = Theme::instance()->version();
    params.hasMultipleAccounts = AccountManager::instance() && AccountManager::instance()->accounts().size() > 1;

    // Connected before the start, so signals the plug-in emits while starting arrive. The guard is
    // then asked for directly, as it may be missing from the beginning without a change being
    // signalled; if all is well, that call changes nothing.
    connectVfs();
    _vfs->start(params);
    slotVfsGuardChanged();

    const QString journalFile = _journal.databaseFilePath();
    // SQLite keeps its write-ahead log and shared memory in files beside the database, with these
    // endings. If one of the three is read-only, the journal cannot be written.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        FileSystem::setFileReadOnly(journalFile + suffix, false);
    FileSystem::setFolderPermissions(path(), FileSystem::FolderPermissions::ReadWrite);
    // The consistency check of a large journal runs beside the tray window's creation and the
    // account's connection check; the journal's first use waits for it. A new folder gets its
    // journal at once.
    if (_journal.exists())
        _journal.openAhead();
    else
        _journal.open();
    _vfs->fileStatusChanged(journalFile + QStringLiteral("-wal"), SyncFileStatus::StatusExcluded);
    _vfs->fileStatusChanged(journalFile + QStringLiteral("-shm"), SyncFileStatus::StatusExcluded);
}

void Folder::correctPlaceholderFiles()
{
    if (_definition.virtualFilesMode == Vfs::Off)
        return;
    // The mark is kept in the journal, so the conversion is done once per journal and repeated if
    // the journal is made anew. It is set after the conversion, so one that was interrupted is
    // tried again at the next run.
    if (_journal.keyValueStoreGetInt(QStringLiteral("placeholders_corrected"), 0) != 0)
        return;
    qCDebug(lcFolder) << "Make sure all virtual files are placeholder files";
    SyncEngine::switchToVirtualFiles(path(), _journal, *_vfs);
    _hasSwitchedToVfs = true;
    _journal.keyValueStoreSet(QStringLiteral("placeholders_corrected"), 1);
}

Vfs::Mode Folder::virtualFilesModeToEnable() const
{
    // The current mode comes first, so enabling an enabled folder changes nothing. Next comes the
    // mode used before it was switched off, if it still works here, and then the best one
    // available.
    if (_definition.virtualFilesMode != Vfs::Off)
        return _definition.virtualFilesMode;
    const Vfs::Mode last = _definition.lastVirtualFilesMode;
    if (last != Vfs::Off && isVfsModeAvailable(last))
        return last;
    return bestAvailableVfsMode();
}

void Folder::setVirtualFilesEnabled(bool enabled)
{
    const Vfs::Mode newMode = enabled ? virtualFilesModeToEnable() : Vfs::Off;
    if (newMode == _definition.virtualFilesMode)
        return;

    // Loaded before the old plug-in is touched. If it cannot be loaded, the folder goes on with
    // its present mode.
    auto newVfs = createVfsFromPlugin(newMode);
    if (!newVfs) {
        qCWarning(lcFolder) << "Could not load plugin for mode" << Vfs::modeToString(newMode);
        return;
    }
    if (_vfs) {
        // The placeholders are wiped while the old plug-in still runs. It is then stopped and
        // unregistered, and only after that are its signals cut. Here the folder is unregistered,
        // unlike in the destructor, because the old mode no longer serves it.
        SyncEngine::wipeVirtualFiles(path(), _journal, *_vfs);
        _vfs->stop();
        _vfs->unregisterFolder();
        disconnectVfs();
    }
    _vfs.reset(newVfs.release());

    // Remembered for virtualFilesModeToEnable: a suffix folder that is switched off and on again
    // becomes a suffix folder once more, if that mode is available.
    if (_definition.virtualFilesMode != Vfs::Off)
        _definition.lastVirtualFilesMode = _definition.virtualFilesMode;
    _definition.virtualFilesMode = newMode;
    // The new plug-in has to run before the files are converted, as the conversion works through
    // it. Saving comes last, when the mode and the flag that choose the settings group are final.
    startVfs();
    _saveInFoldersWithPlaceholders = newMode != Vfs::Off;
    if (newMode != Vfs::Off)
        convertToVirtualFiles();
    saveToSettings();
}

void Folder::convertToVirtualFiles()
{
    SyncEngine::switchToVirtualFiles(path(), _journal, *_vfs);
    _hasSwitchedToVfs = true;
}

void Folder::processSwitchedToVirtualFiles()
{
    // Does something only once after a switch; further calls return until files are converted
    // again.
    if (!_hasSwitchedToVfs)
        return;
    _hasSwitchedToVfs = false;
    saveToSettings();
}

void Folder::setRootPinState(PinState state)
{
    // The empty path stands for the folder itself. The new state can concern files anywhere below
    // it without their having changed on disk, so the next run has to list the whole tree.
    if (!_vfs || !_vfs->setPinState(QString(), state))
        qCWarning(lcFolder) << "Could not set root pin state of" << _definition.alias;
    _timeSinceLastFullLocalDiscovery.invalidate();
}

bool Folder::implicitlyHydrateFile(const QString &relativePath)
{
    qCInfo(lcFolder) << "Implicitly hydrate virtual file:" << relativePath;
    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relativePath, &record)) {
        qCInfo(lcFolder) << "could not get file from local DB" << relativePath;
        return false;
    }
    if (!record.isValid()) {
        qCInfo(lcFolder) << "Did not find file in db";
        return false;
    }
    if (!record.isVirtualFile()) {
        qCInfo(lcFolder) << "The file is not virtual";
        return false;
    }
    // The download is not made here. The record is marked and stored, and the next run fetches the
    // content because of this type. A result of true thus means that the download is requested,
    // not that it is done.
    record._type = LowSyncEnums::ItemTypeVirtualFileDownload;
    const auto stored = _journal.setFileRecord(record);
    if (!stored) {
        qCWarning(lcFolder) << "Error when setting the file record to the database" << record._path << stored.error();
        return false;
    }
    const auto pin = _vfs->pinState(relativePath);
    // An online-only file with its content would contradict its pin state, and a later run could
    // take the content away again. The state is therefore loosened to unspecified.
    if (pin && *pin == PinState::OnlineOnly) {
        if (!_vfs->setPinState(relativePath, PinState::Unspecified))
            qCWarning(lcFolder) << "Could not set pin state of" << relativePath << "to unspecified";
    }
    // The next run may read only touched paths from disk, so the file has to be among them to be
    // looked at.
    _localDiscoveryTracker->addTouchedPath(relativePath);
    slotScheduleThisFolder();
    return true;
}

void Folder::slotHydrationStarts()
{
    // The download takes precedence over a running sync: the run is stopped, its errors are held
    // back until the next startSync, and a new run is scheduled to do the rest.
    if (_engine->isSyncRunning()) {
        _silenceErrorsUntilNextSync = true;
        slotTerminateSync();
        scheduleThisFolderSoon();
    }
    _syncResult.reset();
    _syncResult.setFolder(_definition.alias);
    _syncResult.setStatus(SyncResult::SyncRunning);
    // A download is shown like a run: it emits syncStarted here and syncFinished in
    // slotHydrationDone, with the shared result reset before it, so receivers need no special
    // case.
    Q_EMIT syncStarted();
    Q_EMIT syncStateChange();
}

void Folder::slotHydrationDone()
{
    _syncResult.setStatus(SyncResult::Success);
    Q_EMIT syncFinished(_syncResult);
    Q_EMIT syncStateChange();
}

void Folder::slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName)
{
    _syncResult.setStatus(SyncResult::Error);
    const QString message = tr("Virtual file download failed with code \"%1\", status \"%2\" and error message \"%3\"")
                                .arg(errorCode)
                                .arg(statusCode)
                                .arg(errorString);
    _syncResult.appendErrorString(message);
    qCWarning(lcFolder) << "Virtual file download of" << fileName << "failed:" << message;
    // A folder without widgets (the command-line client, tests without a display) only records it.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    auto *dialog = new VfsDownloadErrorDialog(fileName, message);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
}

void Folder::slotVfsGuardChanged()
{
    const QString reason = _vfs ? _vfs->unguardedReason() : QString();
    // While unguarded, nothing has changed only if the same reason is still among the errors. If
    // the result was reset in between or the reason is another one, the block below runs again and
    // restores the error and the status.
    const bool unchanged
        = _unguarded ? !reason.isEmpty() && _syncResult.errorStrings().contains(reason) : reason.isEmpty();
    if (unchanged)
        return;
    if (!reason.isEmpty()) {
        qCWarning(lcFolder) << "folder" << _definition.alias << "does not sync:" << reason;
        _unguarded = true;
        slotTerminateSync(); // a run that goes on could upload what another program wrote meanwhile
        _syncResult.reset();
        _syncResult.setFolder(_definition.alias);
        _syncResult.appendErrorString(reason);
        _syncResult.setStatus(SyncResult::SetupError);
    } else {
        qCInfo(lcFolder) << "folder" << _definition.alias << "syncs again: its virtual files are guarded";
        _unguarded = false;
        // Clears the recorded reason and the setup error, which would otherwise keep canSync false
        // although the flag is gone. It sets NotYetStarted, so a paused folder needs its status
        // put right afterwards.
        prepareToSync();
        if (_definition.paused)
            _syncResult.setStatus(SyncResult::Paused);
        scheduleThisFolderSoon();
    }
    Q_EMIT syncStateChange();
    Q_EMIT canSyncChanged();
}

// The user moved something that came back by itself: the tray's activity says why, where they look.
void Folder::slotMoveUndone(const QString &fileName, const QString &message)
{
    qCWarning(lcFolder) << "A move of" << fileName << "was undone:" << message;
    // The item exists only for the activity list. It goes straight to the dispatcher and not
    // through slotItemCompleted, so it is neither counted nor written to the run's log.
    auto item = SyncFileItemPtr::create();
    item->_file = fileName;
    item->_originalFile = fileName;
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_status = SyncFileItem::Restoration;
    item->_isRestoration = true;
    item->_errorString = message;
    Q_EMIT ProgressDispatcher::instance()->itemCompleted(_definition.alias, item, ErrorCategory::NoError);
}

// Removal ---------------------------------------------------------------------------------------

void Folder::wipeForRemoval()
{
    // The watcher is cut off first, so that the files deleted below do not schedule another run.
    // The journal is closed before its file is removed.
    disconnectFolderWatcher();
    _journal.close();

    if (!QDir(path()).exists()) {
        qCCritical(lcFolder) << "db files are not going to be deleted, sync folder could not be found at" << path();
        return;
    }

    slotDiscardDownloadProgress();

    const QString stateDbFile = _engine->journal()->databaseFilePath();
    QFile file(stateDbFile);
    if (const auto holder = JournalOwnerLock::otherHolder(stateDbFile)) {
        // The same journal is another program's, which syncs the folder with it: it stays.
        qCWarning(lcFolder) << "wipe: the StateDB" << stateDbFile << "is in use by" << holder->description()
                            << "and stays";
    } else {
        if (!file.exists())
            qCWarning(lcFolder) << "statedb is empty, can not remove.";
        else if (file.remove())
            qCInfo(lcFolder) << "wipe: Removed lowsync StateDB " << stateDbFile;
        else
            qCWarning(lcFolder) << "Failed to remove existing lowsync StateDB " << stateDbFile;
        // The side files belong to the database: a write-ahead log or rollback journal left behind
        // could be applied to a new database of the same name.
        for (const QString &suffix :
            { QStringLiteral(".ctmp"), QStringLiteral("-shm"), QStringLiteral("-wal"), QStringLiteral("-journal") })
            QFile::remove(stateDbFile + suffix);
        JournalOwnerLock::removeUnheld(stateDbFile);
    }

    if (_vfs) {
        // The folder is removed for good, so it is unregistered as well as stopped. Afterwards the
        // pointer is null, which is why the methods that can still be called check it.
        _vfs->stop();
        _vfs->unregisterFolder();
        disconnectVfs();
    }
    _vfs.reset();
}

void Folder::removeLocalE2eFiles()
{
    qCDebug(lcFolder) << "Removing local E2EE files";
    QStringList collected;
    // Collects the topmost encrypted folders only. If "A" and "A/b/c" are both encrypted, the
    // climb from "A/b/c" goes over "A/b" to "A", finds it encrypted and drops the entry, so only
    // "A/" is listed. Excluding "A/" already covers what is below it.
    const bool walked = _journal.getFilesBelowPath(QByteArray(), [this, &collected](const SyncJournalFileRecord &record) {
        if (!record.isValid() || !record.isDirectory() || !record.isE2eEncrypted())
            return;
        QString ancestor = record.path();
        while (true) {
            const qsizetype slash = ancestor.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0)
                break;
            ancestor = ancestor.left(slash);
            SyncJournalFileRecord parent;
            if (!_journal.getFileRecord(ancestor, &parent)) {
                qCWarning(lcFolder) << "Failed to get file record for" << ancestor;
                // The path was shortened before the read, so the loop goes on with the next higher
                // folder and still ends.
                continue;
            }
            if (parent.isValid() && parent.isE2eEncrypted())
                return;
        }
        collected.append(record.path() + QLatin1Char('/'));
    });
    if (!walked) {
        qCWarning(lcFolder) << "Could not fetch E2EE folders to blacklist in this folder:" << path();
        return;
    }
    if (collected.isEmpty()) {
        qCWarning(lcFolder) << "No E2EE folders found at path" << path();
        return;
    }
    qCInfo(lcFolder) << "About to blacklist: " << collected;

    bool ok = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // Folders that were on the black list before are kept apart. Only the new ones go to the list
    // of those to be taken off again, so an exclusion the user chose is not undone later.
    QStringList added;
    for (const QString &entry : collected) {
        if (!blackList.contains(entry))
            added.append(entry);
    }
    blackList.append(added);
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, added);

    if (added.isEmpty())
        return;
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    // A run in progress began with the old lists, so it is stopped; the one scheduled at the end
    // applies the new ones.
    if (isBusy())
        slotTerminateSync();
    for (const QString &entry : added) {
        // Neither side of these folders has changed, so a run could pass over them. Marking each
        // one for the server listing and for the local listing makes the next run look at it and
        // apply the black list.
        _journal.schedulePathForRemoteDiscovery(entry);
        _localDiscoveryTracker->addTouchedPath(entry);
    }
    if (auto *folderMan = FolderMan::instance())
        folderMan->scheduleFolderForImmediateSync(this);
}

} // namespace TLN
