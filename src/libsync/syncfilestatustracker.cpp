/*
 * Tracks the sync status of paths in a sync folder and signals changes with absolute paths. Engine
 * signals drive it: before propagation it rebuilds the problem map and counts up the paths about
 * to be worked on, completed items count them down again, and the end of the run clears what is
 * left. A status is resolved from these counts first and from the problem map second, where an
 * error also shows as a warning on the folders above it. Paths reported as touched show as syncing
 * until the next propagation starts. State has to be updated before it is announced, because
 * announcing reads the same maps.
 */
#include "syncfilestatustracker.h"
#include "loggablepath.h"

#include "asserts.h"
#include "lowsync_exclude.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcStatusTracker, "corvath.sync.statustracker", QtInfoMsg)

namespace {

// Differs from SyncFileItem::hasErrorStatus(): the error instruction and a blacklist entry count
// here, while SoftError or an error text alone does not.
bool hasErrorStatus(const SyncFileItem &item)
{
    const auto status = item._status;
    return item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR || status == SyncFileItem::FatalError
        || status == SyncFileItem::NormalError || status == SyncFileItem::DetailError
        || status == SyncFileItem::BlacklistedError
        // A blacklisted item that was retried and went through is no longer in error.
        || (item._hasBlacklistEntry && status != SyncFileItem::Success);
}

bool hasExcludedStatus(const SyncFileItem &item)
{
    const auto status = item._status;
    return item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE || status == SyncFileItem::Conflict
        || status == SyncFileItem::FileIgnored || status == SyncFileItem::FileLocked
        || status == SyncFileItem::Restoration;
}

// Decides whether an item is counted as syncing. slotAboutToPropagate() and slotItemCompleted()
// both ask it, and the answers for one item have to agree, or its count stays off balance until
// the run ends.
bool instructionPropagates(int instruction)
{
    return instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_NONE
        && instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE
        && instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR
        && instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA;
}

/// The parent of a relative path; the root's parent is the root itself.
QString parentPath(const QString &relativePath)
{
    // "a/b.txt" gives "a", and "b.txt" gives the empty root path, where the recursive count
    // functions stop.
    const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relativePath.left(slash);
}

} // namespace

SyncFileStatusTracker::SyncFileStatusTracker(SyncEngine *syncEngine)
    : _engine(syncEngine)
{
    connect(syncEngine, &SyncEngine::aboutToPropagate, this, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(syncEngine, &SyncEngine::itemCompleted, this, &SyncFileStatusTracker::slotItemCompleted);
    // Two slots listen to finished, and Qt runs them in the order they were connected. The counts
    // are therefore cleared before slotSyncEngineRunningChanged() resolves the root's status.
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncFinished);
    connect(syncEngine, &SyncEngine::started, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
}

SyncFileStatus::SyncFileStatusTag SyncFileStatusTracker::lookupProblem(
    const QString &pathToMatch, const ProblemsMap &problemMap) const
{
    // The scan starts at the first entry not ordered before the path and relies on the map keeping
    // paths with a common prefix together. An exact match returns its own tag; otherwise an error
    // further down turns into a warning.
    for (auto it = problemMap.lower_bound(pathToMatch); it != problemMap.cend(); ++it) {
        const QString &problemPath = it->first;
        if (problemPath.compare(pathToMatch, Qt::CaseInsensitive) == 0)
            return it->second;
        if (!problemPath.startsWith(pathToMatch, Qt::CaseInsensitive))
            break;
        // The slash check tells children from siblings that share the prefix. Looking up "a", an
        // error at "a-b" is passed over and the scan goes on, while an error at "a/x" gives
        // StatusWarning. Excluded children raise no warning. The index is in range, since the
        // entry starts with the path but is not equal to it. For the root any error counts.
        if (it->second == SyncFileStatus::StatusError
            && (pathToMatch.isEmpty() || problemPath.at(pathToMatch.size()) == QLatin1Char('/')))
            return SyncFileStatus::StatusWarning;
    }
    return SyncFileStatus::StatusNone;
}

SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    if (relativePath.endsWith(QLatin1Char('/')))
        qCCritical(lcStatusTracker) << "ASSERT: \"!relativePath.endsWith(QLatin1Char('/'))\"";

    if (relativePath.isEmpty())
        return resolveSyncAndErrorStatus(QString(), NotShared);

    const QString localPath = _engine->localPath();
    // The exclude check comes before the touched check, so an excluded path stays excluded even
    // when it was just reported as changed.
    if (_engine->excludedFiles().isExcluded(localPath + relativePath, localPath, _engine->ignoreHiddenFiles()))
        return SyncFileStatus(SyncFileStatus::StatusExcluded);

    if (_touchedPaths.contains(relativePath))
        return SyncFileStatus(SyncFileStatus::StatusSync);

    SyncJournalFileRecord record;
    // The journal supplies the shared flag. Without a valid record the path counts as unknown and,
    // with no sync or problem going on, resolves to StatusNone instead of StatusUpToDate.
    if (_engine->journal() && _engine->journal()->getFileRecord(relativePath, &record) && record.isValid()) {
        return resolveSyncAndErrorStatus(
            relativePath, record._remotePerm.hasPermission(RemotePermissions::IsShared) ? Shared : NotShared);
    }
    return resolveSyncAndErrorStatus(relativePath, NotShared, PathUnknown);
}

QString SyncFileStatusTracker::getSystemDestination(const QString &relativePath) const
{
    // For the root the relative path is empty, so the local path's own trailing slash is what gets
    // cut: "/s/" becomes "/s".
    QString systemPath = _engine->localPath() + relativePath;
    if (systemPath.endsWith(QLatin1Char('/')))
        systemPath.chop(1);
    return systemPath;
}

void SyncFileStatusTracker::announce(const QString &relativePath, const SyncFileStatus &status)
{
    Q_EMIT fileStatusChanged(getSystemDestination(relativePath), status);
}

void SyncFileStatusTracker::announceSyncCountChange(const QString &relativePath, SharedFlag sharedState)
{
    // Parents arrive with UnknownShared, because the item being handled says nothing about how its
    // folders are shared. fileStatus() looks that up, while resolveSyncAndErrorStatus() needs a
    // definite flag.
    const SyncFileStatus status = sharedState == UnknownShared ? fileStatus(relativePath)
                                                               : resolveSyncAndErrorStatus(relativePath, sharedState);
    announce(relativePath, status);

    if (relativePath.endsWith(QLatin1Char('/')))
        qCCritical(lcStatusTracker) << "ASSERT: \"!relativePath.endsWith('/')\"";
}

void SyncFileStatusTracker::incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState)
{
    // Only the transition from 0 to 1 changes what the path and its parents show.
    int &count = _syncCount[relativePath];
    if (count++ != 0)
        return;

    announceSyncCountChange(relativePath, sharedState);
    if (!relativePath.isEmpty())
        incSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

void SyncFileStatusTracker::decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState)
{
    int &count = _syncCount[relativePath];
    // With a at 2, finishing one child lowers it to 1 and stops; finishing the other removes the
    // entry and moves on to the root. A count of 0 drops to -1, and resolving treats any non-zero
    // count as syncing.
    if (count-- != 1) {
        // A completion without a matching start keeps the path syncing until the run ends.
        return;
    }
    // The entry goes before the announcement, so that the path no longer resolves as syncing. The
    // reference above is invalid from here on.
    _syncCount.remove(relativePath);

    announceSyncCountChange(relativePath, sharedState);
    if (!relativePath.isEmpty())
        decSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

void SyncFileStatusTracker::slotAboutToPropagate(SyncFileItemVector &items)
{
    if (!_syncCount.isEmpty())
        qCCritical(lcStatusTracker) << "ASSERT: \"_syncCount.isEmpty()\"";

    ProblemsMap oldProblems;
    // The map is rebuilt from this run's items. The old entries are kept aside so that those which
    // do not come back can be announced at the end.
    std::swap(_problemPaths, oldProblems);

    for (const SyncFileItemPtr &item : std::as_const(items)) {
        const QString destination = item->destination();
        if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME) {
            qCInfo(lcStatusTracker) << "Investigating" << LoggablePath::of(destination) << item->_status
                                    << item->_instruction << item->_direction << item->loggablePath()
                                    << LoggablePath::of(item->_originalFile, item->_isInsideEncryptedFolder)
                                    << item->loggableDestination();
        } else {
            qCInfo(lcStatusTracker) << "Investigating" << LoggablePath::of(destination) << item->_status
                                    << item->_instruction << item->_direction;
        }
        // The item gets its announcement in this loop, so the path must not be announced again
        // with the leftover touched paths.
        _touchedPaths.remove(destination);

        if (hasErrorStatus(*item)) {
            _problemPaths[destination] = SyncFileStatus::StatusError;
            _silentlyExcludedPaths.erase(destination);
            invalidateParentPaths(destination);
        } else if (hasExcludedStatus(*item)) {
            _problemPaths[destination] = SyncFileStatus::StatusExcluded;
            _silentlyExcludedPaths.erase(destination);
        }

        if (item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE)
            item->_discoveryResult.clear();

        const SharedFlag sharedFlag = item->_remotePerm.hasPermission(RemotePermissions::IsShared) ? Shared : NotShared;
        // Items with work to do show as syncing until they complete. The others will not be
        // counted, so their resolved status goes out right away.
        if (instructionPropagates(item->_instruction))
            incSyncCountAndEmitStatusChanged(destination, sharedFlag);
        else
            announce(destination, resolveSyncAndErrorStatus(destination, sharedFlag));
    }

    // Files reported as changed that need no propagation get their final status here.
    const QSet<QString> oldTouched = std::exchange(_touchedPaths, {});
    // The set has to be emptied before this loop, because fileStatus() answers StatusSync for any
    // path still in it.
    for (const QString &path : oldTouched)
        announce(path, fileStatus(path));

    // A problem solved since the last run (or a file removed meanwhile) loses its overlay.
    for (const auto &[path, tag] : _problemPaths)
        oldProblems.erase(path);
    // What remains was a problem before and is none now. Only errors put a warning on parent
    // folders, so only they need the ancestors refreshed.
    for (const auto &[path, tag] : oldProblems) {
        if (tag == SyncFileStatus::StatusError)
            invalidateParentPaths(path);
        announce(path, fileStatus(path));
    }
}

void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    const QString destination = item->destination();
    qCDebug(lcStatusTracker) << "Item completed" << LoggablePath::of(destination) << item->_status
                             << item->_instruction;

    if (hasErrorStatus(*item)) {
        _problemPaths[destination] = SyncFileStatus::StatusError;
        // Ancestors that still have a sync count resolve as syncing here. Their warning appears
        // when the count below reaches zero and they are announced again.
        invalidateParentPaths(destination);
    } else if (hasExcludedStatus(*item)) {
        _problemPaths[destination] = SyncFileStatus::StatusExcluded;
    } else {
        _problemPaths.erase(destination);
    }
    _silentlyExcludedPaths.erase(destination);

    const SharedFlag sharedFlag = item->_remotePerm.hasPermission(RemotePermissions::IsShared) ? Shared : NotShared;
    // The problem map is already up to date at this point, so the status announced when the count
    // drops includes this item's outcome.
    if (instructionPropagates(item->_instruction))
        decSyncCountAndEmitStatusChanged(destination, sharedFlag);
    else
        announce(destination, resolveSyncAndErrorStatus(destination, sharedFlag));
}

void SyncFileStatusTracker::slotSyncFinished()
{
    // Also repairs counts that aborted jobs left unbalanced.
    const QHash<QString, int> oldCounts = std::exchange(_syncCount, {});
    // The counts were swapped out first, so each path left over now resolves without the syncing
    // state.
    for (auto it = oldCounts.cbegin(); it != oldCounts.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            announce(it.key(), fileStatus(it.key()));
    }
}

void SyncFileStatusTracker::slotSyncEngineRunningChanged()
{
    announce(QString(), resolveSyncAndErrorStatus(QString(), NotShared));
}

SyncFileStatus SyncFileStatusTracker::resolveSyncAndErrorStatus(
    const QString &relativePath, SharedFlag sharedState, PathKnownFlag isPathKnown)
{
    SyncFileStatus status = isPathKnown == PathKnown ? SyncFileStatus::StatusUpToDate : SyncFileStatus::StatusNone;
    // Syncing hides any recorded problem until the count is back at zero. Using value() avoids
    // inserting an entry for each path that is merely looked up.
    if (_syncCount.value(relativePath) != 0) {
        status.set(SyncFileStatus::StatusSync);
    } else {
        const auto problem = lookupProblem(relativePath, _problemPaths);
        if (problem != SyncFileStatus::StatusNone)
            status.set(problem);
    }

    if (sharedState == UnknownShared) {
        qCCritical(lcStatusTracker) << "ASSERT: \"sharedFlag != UnknownShared\""
                                    << "The shared status needs to have been fetched from a SyncFileItem or the DB at "
                                       "this point.";
    } else if (sharedState == Shared) {
        status.setShared(true);
    }
    return status;
}

void SyncFileStatusTracker::invalidateParentPaths(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // Takes the first i parts, so "a/b/c.txt" announces the root, "a" and "a/b", but not the
        // path itself. For the root there are no parts and nothing happens.
        const QString ancestor = QStringList(parts.mid(0, i)).join(QLatin1Char('/'));
        announce(ancestor, fileStatus(ancestor));
    }
}

void SyncFileStatusTracker::slotPathTouched(const QString &fileName)
{
    const QString folderPath = _engine->localPath();
    if (!fileName.startsWith(folderPath)) {
        qCCritical(lcStatusTracker) << "ASSERT: \"fileName.startsWith(folderPath)\"" << LoggablePath::of(fileName);
    }
    // Stored relative to the sync folder, as fileStatus() looks it up: with "/s/" as local path,
    // "/s/a/b.txt" becomes "a/b.txt". The signal below uses the name as given, since it is already
    // absolute.
    _touchedPaths.insert(fileName.mid(folderPath.size()));
    Q_EMIT fileStatusChanged(fileName, SyncFileStatus::StatusSync);
}

void SyncFileStatusTracker::slotAddSilentlyExcluded(const QString &folderPath)
{
    // The entry goes into two maps: _problemPaths makes the path resolve as excluded, and
    // _silentlyExcludedPaths remembers that the exclusion was reported here, until an item for the
    // same path completes.
    _problemPaths[folderPath] = SyncFileStatus::StatusExcluded;
    _silentlyExcludedPaths[folderPath] = SyncFileStatus::StatusExcluded;
    announce(folderPath, resolveSyncAndErrorStatus(folderPath, NotShared));
}

void SyncFileStatusTracker::slotCheckAndRemoveSilentlyExcluded(const QString &folderPath)
{
    const auto it = _silentlyExcludedPaths.find(folderPath);
    // Paths that were not recorded by slotAddSilentlyExcluded(), or were dropped since, cause no
    // announcement.
    if (it == _silentlyExcludedPaths.end())
        return;
    _silentlyExcludedPaths.erase(it);
    announce(folderPath, SyncFileStatus(SyncFileStatus::StatusUpToDate));
}

} // namespace TLN
