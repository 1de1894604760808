#pragma once

#include "encryptedfoldermetadatahandler.h"
#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <memory>

namespace TLN {

/// Rewrites the metadata of one encrypted folder in the format the server wants, taking in the
/// entries other users dropped into it. Nothing later in the run starts while it runs.
class TLN_SYNC_EXPORT UpdateE2eeFolderMetadataJob : public PropagatorJob
{
    Q_OBJECT
public:
    /// `encryptedRemotePath` is the folder's path on the server below the remote root.
    UpdateE2eeFolderMetadataJob(PellionPropagator *propagator, const SyncFileItemPtr &item, const QString &encryptedRemotePath);
    ~UpdateE2eeFolderMetadataJob() override;

    [[nodiscard]] JobParallelism parallelism() const override { return WaitForFinished; }
    bool scheduleSelfOrChild() override;

Q_SIGNALS:
    void fileDropMetadataParsedAndAdjusted(const TLN::FolderMetadata *metadata);

public Q_SLOTS:
    void start();

private Q_SLOTS:
    void slotFetchMetadataJobFinished(int httpReturnCode, const QString &message);
    void slotUpdateMetadataFinished(int httpReturnCode, const QString &message);
    void unlockFolder(TLN::EncryptedFolderMetadataHandler::UnlockFolderWithResult result);

private:
    void finish(SyncFileItem::Status status);

    SyncFileItemPtr _item;
    QString _encryptedRemotePath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
};

} // namespace TLN
