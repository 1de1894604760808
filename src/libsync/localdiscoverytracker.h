#pragma once

#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QObject>
#include <QString>

#include <set>

namespace TLN {

/// Remembers the local paths a partial local discovery must look at: the paths the file watcher
/// reported since the last sync, and those of items that failed, so that a sync that went wrong
/// looks at them again.
class TLN_SYNC_EXPORT LocalDiscoveryTracker : public QObject
{
    Q_OBJECT
public:
    LocalDiscoveryTracker();

    /// A path (relative to the folder) that changed locally.
    void addTouchedPath(const QString &relativePath);

    /// The next sync lists the whole local tree: nothing needs remembering.
    void startSyncFullDiscovery();
    /// The next sync lists only the current paths; they are kept until it ends.
    void startSyncPartialDiscovery();

    /// The paths the next partial discovery must look at.
    [[nodiscard]] const std::set<QString> &localDiscoveryPaths() const { return _localDiscoveryPaths; }

public Q_SLOTS:
    void slotItemCompleted(const TLN::SyncFileItemPtr &item);
    void slotSyncFinished(bool success);

private:
    std::set<QString> _localDiscoveryPaths;
    std::set<QString> _previousLocalDiscoveryPaths;
};

} // namespace TLN
