/*
 * Keeps two sets of paths: those the next partial discovery must visit and those the running sync
 * took over. Starting a partial sync moves the first into the second. Completed items then leave
 * the second or, when they failed, enter the first. The end of the sync empties the second, after
 * merging it back if the sync failed.
 */
#include "localdiscoverytracker.h"

#include <QDebug>
#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcLocalDiscoveryTracker, "sync.localdiscoverytracker", QtInfoMsg)

namespace {
QStringList toList(const std::set<QString> &paths)
{
    return QStringList(paths.cbegin(), paths.cend());
}
} // namespace

LocalDiscoveryTracker::LocalDiscoveryTracker() = default;

void LocalDiscoveryTracker::addTouchedPath(const QString &relativePath)
{
    qCDebug(lcLocalDiscoveryTracker) << "inserted touched" << relativePath;
    _localDiscoveryPaths.insert(relativePath);
}

void LocalDiscoveryTracker::startSyncFullDiscovery()
{
    _localDiscoveryPaths.clear();
    _previousLocalDiscoveryPaths.clear();
    qCDebug(lcLocalDiscoveryTracker) << "full discovery";
}

void LocalDiscoveryTracker::startSyncPartialDiscovery()
{
    if (lcLocalDiscoveryTracker().isDebugEnabled())
        qCDebug(lcLocalDiscoveryTracker) << "partial discovery with paths: " << toList(_localDiscoveryPaths);

    _previousLocalDiscoveryPaths = std::move(_localDiscoveryPaths);
    // A moved-from set is valid but its content is unspecified, hence the explicit clear. Paths
    // touched from here on belong to the next sync.
    _localDiscoveryPaths.clear();
}

void LocalDiscoveryTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    // Anything that did not complete must be looked at again by the next partial discovery.
    const bool succeeded = item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict
        || item->_status == SyncFileItem::FileIgnored || item->_status == SyncFileItem::Restoration
        || (item->_status == SyncFileItem::NoStatus
            && (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NONE
                || item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA));
    if (!succeeded) {
        _localDiscoveryPaths.insert(item->_file);
        qCDebug(lcLocalDiscoveryTracker) << "inserted error item" << item->_file;
        return;
    }

    // Only the running sync's set is pruned: a path touched again meanwhile sits in the other set
    // and stays due for the next sync.
    if (_previousLocalDiscoveryPaths.erase(item->_file) > 0)
        qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << item->_file;
    if (!item->_renameTarget.isEmpty() && _previousLocalDiscoveryPaths.erase(item->_renameTarget) > 0)
        qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << item->_renameTarget;
}

// Say a, b and c were taken over, a succeeded, b failed and c was never reported: a successful
// sync leaves b for next time, a failed one b and c.
void LocalDiscoveryTracker::slotSyncFinished(bool success)
{
    if (success) {
        qCDebug(lcLocalDiscoveryTracker) << "sync success, forgetting last sync's local discovery path list";
    } else {
        // The paths the failed sync should have looked at are looked at again next time.
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.cbegin(), _previousLocalDiscoveryPaths.cend());
        qCDebug(lcLocalDiscoveryTracker) << "sync failed, keeping last sync's local discovery path list";
    }
    _previousLocalDiscoveryPaths.clear();
}

} // namespace TLN
