#pragma once

#include "tolvanesynclib.h"

#include "syncfileitem.h"
#include "syncfilestatus.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>

namespace TLN {

class SyncEngine;

/// The status that file managers show for every path of one synced folder. A path syncs while
/// it or anything below it is being propagated; a failed path shows an error and every folder
/// above it a warning. Every status that may have changed is announced, child before parent.
class TLN_SYNC_EXPORT SyncFileStatusTracker : public QObject
{
    Q_OBJECT
public:
    explicit SyncFileStatusTracker(SyncEngine *syncEngine);

    /// `relativePath` has no leading or trailing "/"; "" is the folder's root.
    SyncFileStatus fileStatus(const QString &relativePath);

public Q_SLOTS:
    /// `fileName` is the full local path of a file changed outside the sync.
    void slotPathTouched(const QString &fileName);
    void slotAddSilentlyExcluded(const QString &folderPath);
    void slotCheckAndRemoveSilentlyExcluded(const QString &folderPath);

Q_SIGNALS:
    void fileStatusChanged(const QString &systemFileName, TLN::SyncFileStatus fileStatus);

private Q_SLOTS:
    void slotAboutToPropagate(TLN::SyncFileItemVector &items);
    void slotItemCompleted(const TLN::SyncFileItemPtr &item);
    void slotSyncFinished();
    void slotSyncEngineRunningChanged();

private:
    struct PathComparator
    {
        bool operator()(const QString &lhs, const QString &rhs) const
        {
            return lhs.compare(rhs, Qt::CaseInsensitive) < 0;
        }
    };
    using ProblemsMap = std::map<QString, SyncFileStatus::SyncFileStatusTag, PathComparator>;

    enum SharedFlag { UnknownShared = 0, NotShared = 1, Shared = 2 };
    enum PathKnownFlag { PathUnknown = 0, PathKnown = 1 };

    SyncFileStatus::SyncFileStatusTag lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap) const;
    SyncFileStatus resolveSyncAndErrorStatus(
        const QString &relativePath, SharedFlag sharedState, PathKnownFlag isPathKnown = PathKnown);
    void invalidateParentPaths(const QString &path);
    [[nodiscard]] QString getSystemDestination(const QString &relativePath) const;
    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);
    /// Announces the status of a path whose count of running items just left or reached zero.
    void announceSyncCountChange(const QString &relativePath, SharedFlag sharedState);
    void announce(const QString &relativePath, const SyncFileStatus &status);

    SyncEngine *_engine;
    ProblemsMap _problemPaths;
    ProblemsMap _silentlyExcludedPaths;
    QSet<QString> _touchedPaths;
    QHash<QString, int> _syncCount;
};

} // namespace TLN
