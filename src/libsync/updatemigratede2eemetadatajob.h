#pragma once

#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <QHash>

namespace TLN {

/// Migrates a whole encrypted tree to the newest metadata format: the folder users job adds the
/// account's own user to the top-level folder and stores every folder below again.
class TLN_SYNC_EXPORT UpdateMigratedE2eeMetadataJob : public PropagateItemJob
{
    Q_OBJECT
public:
    UpdateMigratedE2eeMetadataJob(PellionPropagator *propagator, const SyncFileItemPtr &item,
        const QString &fullRemotePath, const QString &folderRemotePath);

    [[nodiscard]] JobParallelism parallelism() const override { return WaitForFinished; }
    void start() override;

    /// A nested item whose status follows the migration.
    void addSubJobItem(const QString &path, const SyncFileItemPtr &item) { _subJobItems.insert(path, item); }
    [[nodiscard]] QString fullRemotePath() const { return _fullRemotePath; }

private:
    QHash<QString, SyncFileItemPtr> _subJobItems;
    QString _fullRemotePath;
    QString _folderRemotePath;
};

} // namespace TLN
