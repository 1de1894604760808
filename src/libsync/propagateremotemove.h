#pragma once

#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <QPointer>

namespace TLN {

class MoveJob;
class SyncJournalDb;

/// Carries a local rename or move to the server with one MOVE, then moves the item's journal
/// record, pin state, placeholder metadata and selective-sync entries to the new path. After a
/// failed MOVE the local item goes back under its old name.
class TLN_SYNC_EXPORT PropagateRemoteMove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMove(PellionPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateRemoteMove() override;

    /// Nothing else starts while a folder moves: items below it follow its new path.
    [[nodiscard]] JobParallelism parallelism() const override;

    void start() override;

    /// Moves the selective-sync block-list entries below `from` to below `to`; neither path ends
    /// with "/". False when the list cannot be read.
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to);

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotMoveJobFinished();
    void finalize();

private:
    /// The path under which the journal knows the item.
    [[nodiscard]] QString journalPath() const;
    /// Points the encrypted name of an item that its moved parent carried along at that parent.
    bool adjustEncryptedFileName();
    /// With suffix placeholders the local file may stand under the other form of the target name.
    bool fixSuffixLocalName();
    /// After a failed MOVE of an item that a folder moved in this run carries along instead.
    void forgetSourceCarriedAway();

    QPointer<MoveJob> _job;
    /// The server already holds the item under its new path: a parent folder's MOVE carried it.
    bool _carriedByParentMove = false;
    /// This job's own MOVE succeeded.
    bool _movedOnServer = false;
    /// The source of the MOVE on its way, as the propagator lists it.
    QString _originInFlight;
};

} // namespace TLN
