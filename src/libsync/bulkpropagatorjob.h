#pragma once

#include "accountfwd.h"
#include "pellionpropagator.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>

#include <deque>
#include <vector>

namespace TLN {

class AbstractNetworkJob;
class PutMultiFileJob;

/// Uploads many small files with a few multipart requests instead of one request per file. A
/// batch holds files up to the run's maximum chunk size (plus the one that crosses it); each file
/// of a batch is checked and checksummed first, then the batch goes out in one request, and the
/// answer for each file completes its item.
class TLN_SYNC_EXPORT BulkPropagatorJob : public PropagatorJob
{
    Q_OBJECT
public:
    struct UploadFileInfo
    {
        QString _file; ///< relative to the sync folder
        QString _path; ///< absolute local path
        qint64 _size = 0;
    };

    struct BulkUploadItem
    {
        AccountPtr _account;
        SyncFileItemPtr _item;
        UploadFileInfo _fileToUpload;
        QString _remotePath;
        QString _localPath;
        qint64 _fileSize = 0;
        QMap<QByteArray, QByteArray> _headers;
    };

    BulkPropagatorJob(PellionPropagator *propagator, const std::deque<SyncFileItemPtr> &items);
    ~BulkPropagatorJob() override;

    bool scheduleSelfOrChild() override;

private Q_SLOTS:
    void startUploadFile(TLN::SyncFileItemPtr item, TLN::BulkPropagatorJob::UploadFileInfo fileToUpload);
    void slotComputeTransmissionChecksum(
        TLN::SyncFileItemPtr item, TLN::BulkPropagatorJob::UploadFileInfo fileToUpload);
    void slotComputeMd5Checksum(TLN::SyncFileItemPtr item, TLN::BulkPropagatorJob::UploadFileInfo fileToUpload,
        const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotStartUpload(TLN::SyncFileItemPtr item, TLN::BulkPropagatorJob::UploadFileInfo fileToUpload,
        const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum,
        const QByteArray &md5Checksum);
    void slotOnErrorStartFolderUnlock(TLN::SyncFileItemPtr item, TLN::SyncFileItem::Status status,
        const QString &errorString, TLN::ErrorCategory errorCategory);
    void slotPutFinished();
    void slotUploadProgress(TLN::SyncFileItemPtr item, qint64 sent, qint64 total);
    void slotJobDestroyed(QObject *job);

private:
    void doStartUpload(SyncFileItemPtr item, UploadFileInfo fileToUpload, const QByteArray &transmissionChecksumHeader,
        const QByteArray &md5Checksum);
    void triggerUpload();
    void slotPutFinishedOneFile(const BulkUploadItem &singleFile, PutMultiFileJob *job, const QJsonObject &fileReply);
    void finalize(const QJsonObject &fullReply, std::vector<BulkUploadItem> &sentFiles);
    void finalizeOneFile(const BulkUploadItem &oneFile);
    void done(SyncFileItemPtr item, SyncFileItem::Status status, const QString &errorString, ErrorCategory category);
    void handleJobDoneErrors(SyncFileItemPtr item, SyncFileItem::Status status);
    void checkPropagationIsDone();
    bool handleBatchSize();
    void checkResettingErrors(SyncFileItemPtr item) const;
    void computeFileId(SyncFileItemPtr item, const QJsonObject &fileReply) const;

    /// The item leaves the batch being prepared; once the whole batch is ready it goes out.
    void leavePending(const SyncFileItemPtr &item);
    /// Ends an item that failed before it was sent and checks whether the job is done.
    void failBeforeSending(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &errorString);
    void finish();

    std::deque<SyncFileItemPtr> _items;
    QList<AbstractNetworkJob *> _jobs;
    QSet<QString> _pendingChecksumFiles;
    std::vector<BulkUploadItem> _filesToUpload;
    qint64 _sentTotal = 0;
    SyncFileItem::Status _finalStatus = SyncFileItem::NoStatus;
    int _currentBatchSize = 0;

    /// The path under which each item of the batch being prepared entered `_pendingChecksumFiles`.
    QHash<const SyncFileItem *, QString> _pendingKeys;
    /// The files each request in flight carries, so that a later batch never sends them again.
    QHash<PutMultiFileJob *, std::vector<BulkUploadItem>> _filesInFlight;
    /// Items already reported to the propagator; each is reported once.
    QSet<SyncFileItemPtr> _reported;
    bool _finishedEmitted = false;
};

} // namespace TLN
