/*
 * Turns folder results and sync progress into the few values the tray shows. load() picks the
 * current user's account, connects its folders' progress and replays their present results; after
 * that, FolderMan's signals and the account's connection changes keep the values up to date.
 * Results pass through setSyncStateForFolder and progress through onProgressInfo, and both write
 * the same fields, so the latest event wins unless the set of failed folders holds a success back.
 */
#include "syncstatussummary.h"

#include "folderman.h"
#include "theme.h"
#include "user.h"
#include "usermodel.h"
#include "utility.h"

#include <cmath>

namespace TLN {

SyncStatusSummary::SyncStatusSummary(QObject *parent)
    : QObject(parent)
    , _syncIcon(Theme::instance()->syncStatusOk())
    , _syncStatusString(tr("All synced!"))
{
    if (FolderMan *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &SyncStatusSummary::connectToFoldersProgress);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SyncStatusSummary::onFolderSyncStateChanged);
    }
}

bool SyncStatusSummary::folderError(const Folder *folder) const
{
    return _foldersWithErrors.contains(folder->alias());
}

void SyncStatusSummary::markFolderAsError(const Folder *folder)
{
    _foldersWithErrors.insert(folder->alias());
}

void SyncStatusSummary::markFolderAsSuccess(const Folder *folder)
{
    _foldersWithErrors.erase(folder->alias());
}

void SyncStatusSummary::onFolderSyncStateChanged(const Folder *folder)
{
    // Until load() has found an account, folder changes are ignored here.
    if (!folder || !_accountState || folder->accountState() != _accountState.data())
        return;
    setSyncStateForFolder(folder);
}

void SyncStatusSummary::setSyncStateForFolder(const Folder *folder)
{
    // Being offline outranks any folder result. The set of failed folders is left as it is.
    if (_accountState && !_accountState->isConnected()) {
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Offline"));
        setSyncStatusDetailString({});
        setSyncIcon(Theme::instance()->folderOffline());
        return;
    }
    const SyncResult result = folder->syncResult();
    SyncResult::Status status = result.status();
    switch (status) {
    case SyncResult::Success:
    case SyncResult::Problem:
        // Conflicts alone decide here: a Problem without unresolved conflicts is shown as a
        // success, and a Success with them as a problem.
        status = result.hasUnresolvedConflicts() ? SyncResult::Problem : SyncResult::Success;
        break;
    case SyncResult::Undefined:
    case SyncResult::SyncPrepare:
        status = SyncResult::SyncRunning;
        break;
    default:
        break;
    }
    switch (status) {
    case SyncResult::Success:
        // A success must not hide another folder's failure: if only folder A is in the set, a
        // success of folder B changes nothing, while a success of A passes and takes A out.
        if (folderErrors() && !folderError(folder))
            break;
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("All synced!"));
        setSyncStatusDetailString({});
        setSyncIcon(Theme::instance()->syncStatusOk());
        markFolderAsSuccess(folder);
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Some files couldn't be synced!"));
        setSyncStatusDetailString(tr("See below for errors"));
        setSyncIcon(Theme::instance()->syncStatusError());
        markFolderAsError(folder);
        break;
    case SyncResult::Problem:
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Some files could not be synced!"));
        setSyncStatusDetailString(tr("See below for warnings"));
        setSyncIcon(Theme::instance()->syncStatusWarning());
        markFolderAsError(folder);
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        setSyncing(true);
        // The count is 0 until progress arrives, so a run starts with "Checking folder changes".
        // The finished, failed and paused states reset it to 0 for the next run.
        setSyncStatusString(_totalFiles > 0 ? tr("Syncing changes") : tr("Checking folder changes"));
        setSyncStatusDetailString({});
        setSyncIcon(Theme::instance()->syncStatusRunning());
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Sync paused"));
        setSyncStatusDetailString({});
        setSyncIcon(Theme::instance()->syncStatusPause());
        break;
    default:
        break;
    }
}

void SyncStatusSummary::setSyncStateToConnectedState()
{
    setSyncing(false);
    setTotalFiles(0);
    setSyncStatusDetailString({});
    // Having no account counts as connected here.
    if (!_accountState || _accountState->isConnected()) {
        setSyncStatusString(tr("All synced!"));
        setSyncIcon(Theme::instance()->syncStatusOk());
    } else {
        setSyncStatusString(tr("Offline"));
        setSyncIcon(Theme::instance()->folderOffline());
    }
}

void SyncStatusSummary::connectToFoldersProgress(const Folder::Map &map)
{
    // This runs on each load and each change of the folder list. The unique connection keeps a
    // folder from reporting twice, and the disconnect drops folders of an account shown earlier.
    for (Folder *folder : map) {
        if (_accountState && folder->accountState() == _accountState.data())
            connect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onProgressInfo, Qt::UniqueConnection);
        else
            disconnect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onProgressInfo);
    }
}

void SyncStatusSummary::load()
{
    User *user = UserModel::instance()->currentUser();
    if (!user)
        return;
    const AccountStatePtr state = user->accountState();
    if (state != _accountState) {
        // Otherwise the former account's connection changes would still rewrite the display.
        if (_accountState)
            disconnect(_accountState.data(), &AccountState::isConnectedChanged, this, nullptr);
        _accountState = state;
        connect(_accountState.data(), &AccountState::isConnectedChanged, this,
            &SyncStatusSummary::setSyncStateToConnectedState);
    }
    // Cleared before the replay, or aliases left from the former account would hold back this
    // one's successes.
    _foldersWithErrors.clear();
    const Folder::Map map = FolderMan::instance() ? FolderMan::instance()->map() : Folder::Map();
    connectToFoldersProgress(map);
    if (map.isEmpty()) {
        setSyncStateToConnectedState();
        return;
    }
    // The folders are applied in map order, each over the one before. An earlier error survives a
    // later success, but not a later running or paused state.
    for (const Folder *folder : map) {
        if (folder && folder->accountState() == _accountState.data())
            setSyncStateForFolder(folder);
    }
}

void SyncStatusSummary::onProgressInfo(const ProgressInfo &progress)
{
    const qint64 completedSize = progress.completedSize();
    const qint64 currentFile = progress.currentFile();
    const qint64 completedFiles = progress.completedFiles();
    // The totals are raised to what is already done or under way, so the text cannot read "file 5
    // of 3".
    const qint64 totalSize = qMax(completedSize, progress.totalSize());
    const qint64 fileCount = qMax(currentFile, progress.totalFiles());
    setTotalFiles(fileCount);
    double percent = 0;
    // Each file weighs as much as one byte, so empty files still move the bar. With 3 of 10 files
    // and 500 of 990 bytes done, 503 / 1000 rounds to 50 percent and is stored as 0.5.
    if (fileCount >= 1)
        percent = std::round(double(completedFiles + completedSize) / double(totalSize + fileCount) * 100.0);
    setSyncProgress(qBound(0.0, percent, 100.0) / 100.0);
    // Without any bytes to transfer, the detail line keeps its former text.
    if (totalSize > 0) {
        const QString done = Utility::octetsToString(completedSize);
        const QString all = Utility::octetsToString(totalSize);
        if (progress.trustEta())
            setSyncStatusDetailString(
                tr("%1 of %2 · %3 left")
                    .arg(done, all, Utility::durationToDescriptiveString1(progress.totalProgress().estimatedEta)));
        else
            setSyncStatusDetailString(tr("%1 of %2").arg(done, all));
    }
    if (fileCount > 0)
        setSyncStatusString(tr("Syncing file %1 of %2").arg(currentFile).arg(fileCount));
}

void SyncStatusSummary::setSyncProgress(double value)
{
    // Progress moves in steps of 0.01, far above the tolerance of this comparison, so no step is
    // lost.
    if (qFuzzyCompare(_progress, value))
        return;
    _progress = value;
    Q_EMIT syncProgressChanged();
}

void SyncStatusSummary::setSyncing(bool value)
{
    // As in the other setters, an equal value emits nothing, and the field is set before the
    // signal so that a QML binding reads the new value.
    if (_isSyncing == value)
        return;
    _isSyncing = value;
    Q_EMIT syncingChanged();
}

void SyncStatusSummary::setSyncStatusString(const QString &value)
{
    if (_syncStatusString == value)
        return;
    _syncStatusString = value;
    Q_EMIT syncStatusStringChanged();
}

void SyncStatusSummary::setSyncStatusDetailString(const QString &value)
{
    if (_syncStatusDetailString == value)
        return;
    _syncStatusDetailString = value;
    Q_EMIT syncStatusDetailStringChanged();
}

void SyncStatusSummary::setSyncIcon(const QUrl &value)
{
    if (_syncIcon == value)
        return;
    _syncIcon = value;
    Q_EMIT syncIconChanged();
}

void SyncStatusSummary::setTotalFiles(qint64 value)
{
    if (_totalFiles == value)
        return;
    _totalFiles = value;
    Q_EMIT totalFilesChanged();
}

} // namespace TLN
