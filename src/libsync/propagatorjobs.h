#pragma once

#include "pellionpropagator.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QString>

namespace TLN {

class SyncJournalDb;

/// Deletes a local file or folder that was deleted on the server (or moves it to the trash when
/// the user asked for that), and drops its journal records. A file that changed since discovery
/// is kept: the next run uploads it.
class TLN_SYNC_EXPORT PropagateLocalRemove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRemove(PellionPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;

private:
    bool removeRecursively(const QString &path);
    [[nodiscard]] bool isSuffixPlaceholder() const;
    /// The path of the first local entry below `absolutePath` (or the entry itself) that differs
    /// from what discovery saw, or an empty string when nothing changed.
    [[nodiscard]] QString changedSinceDiscovery(const QString &absolutePath) const;

    bool _moveToTrash = false;
};

/// Creates a local folder that appeared on the server, replacing a file of the same name when
/// told to, and records it so that the next run reads its contents from the server.
class TLN_SYNC_EXPORT PropagateLocalMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalMkdir(PellionPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;
    void setDeleteExistingFile(bool enabled) { _deleteExistingFile = enabled; }
    [[nodiscard]] bool deleteExistingFile() const { return _deleteExistingFile; }

private:
    void startLocalMkdir();

    bool _deleteExistingFile = false;
};

/// Applies a move or rename made on the server to the local tree and moves the journal records
/// (of a folder: all below it) along.
class TLN_SYNC_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRename(PellionPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;
    [[nodiscard]] JobParallelism parallelism() const override
    {
        return _item->isDirectory() ? WaitForFinished : FullParallelism;
    }

private:
    bool deleteOldDbRecord(const QString &fileName);
    /// Whether the records below `recordPath` only need their path prefix changed, so that one
    /// statement moves them all; `adjustsChildPaths` when they already stand under the path
    /// that this run's earlier folder moves gave the folder.
    [[nodiscard]] bool recordsMoveInOneGo(const QString &recordPath, bool adjustsChildPaths) const;
    /// Moves the records below the folder one at a time, each written afresh; false when they
    /// cannot be listed.
    /// Logs each record's move below a folder whose records move in one statement.
    void logChildRenames(const QString &recordPath) const;
    bool moveRecordsBelowOneByOne(const QString &recordPath, const QString &fileAlreadyMoved);
};

} // namespace TLN
