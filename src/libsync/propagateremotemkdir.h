#pragma once

#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <QNetworkReply>
#include <QPointer>

namespace TLN {

class AbstractNetworkJob;
class PropagateUploadEncrypted;

/// Creates on the server the folder of a new local directory (or of one that replaced a file on
/// the server), reads its permissions and share state and records it without an ETag, so that
/// the next discovery lists its contents.
class TLN_SYNC_EXPORT PropagateRemoteMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMkdir(PellionPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateRemoteMkdir() override;

    bool isLikelyFinishedQuickly() override { return true; }

    /// Removes what the server holds at the path before the folder is created (a type change).
    void setDeleteExisting(bool enabled) { _replaceExisting = enabled; }
    [[nodiscard]] bool deleteExisting() const { return _replaceExisting; }

    void start() override;

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotDeleteJobFinished();
    void slotMkdir();
    void slotStartMkcolJob();
    void slotMkcolJobFinished();
    void slotStartEncryptedMkcolJob(const QString &path, const QString &filename, quint64 size);
    void slotEncryptFolderFinished(int status, TLN::EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus);

private:
    void finalizeMkColJob(QNetworkReply::NetworkError error, const QString &reasonPhrase, const QString &jobPath);
    void propfindResult(const QVariantMap &result);
    void success();

    QPointer<AbstractNetworkJob> _job;
    bool _replaceExisting = false;
    PropagateUploadEncrypted *_encryptedUpload = nullptr;

    /// What the DELETE of a type change answered; a folder is only recorded where it did go.
    struct DeleteOutcome
    {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        int httpStatus = 0;
        QString errorString;
    };
    DeleteOutcome _deleteOutcome;
};

} // namespace TLN
