#pragma once

#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <QPointer>

namespace TLN {

class BasePropagateRemoteDeleteEncrypted;
class DeleteJob;

/// Deletes on the server an item that was deleted locally, then drops its journal records (of
/// a folder: everything below it as well).
class TLN_SYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteDelete(PellionPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateRemoteDelete() override;

    bool isLikelyFinishedQuickly() override { return !_item->isDirectory(); }

    void start() override;
    void createDeleteJob(const QString &fileName);

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotDeleteJobFinished();

private:
    /// Items of an end-to-end encrypted folder are deleted through the folder's metadata.
    void startEncryptedDelete();
    /// The result of the finished `_job`: NoStatus when the item is gone from the server.
    struct Result
    {
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString error;
        ErrorCategory category = ErrorCategory::NoError;
    };
    Result deleteResult();

    QPointer<DeleteJob> _job;
    BasePropagateRemoteDeleteEncrypted *_encryptedDelete = nullptr;
};

} // namespace TLN
