#pragma once

#include "cfapiwrapper.h"

#include "common/vfs.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <memory>

namespace TLN {

class HydrationJob;
class SyncJournalFileRecord;

/// Virtual files as cloud-files placeholders: the folder is a sync root, placeholders carry
/// their pin state and availability, and a program that opens a placeholder gets its content
/// through a hydration job.
class TLN_CFAPI_EXPORT VfsCfApi : public Vfs
{
    Q_OBJECT

public:
    explicit VfsCfApi(QObject *parent = nullptr);
    ~VfsCfApi() override;

    Mode mode() const override;
    QString fileSuffix() const override;
    void stop() override;
    void unregisterFolder() override;
    bool socketApiPinStateActionsShown() const override;
    bool isHydrating() const override;
    QString unguardedReason() const override;

    Result<void, QString> updateMetadata(
        const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId) override;
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &filePath, const QByteArray &fileId) override;
    bool isPlaceHolderInSync(const QString &filePath) const override;
    Result<void, QString> createPlaceholder(const SyncFileItem &item) override;
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) override;
    bool needsMetadataUpdate(const SyncFileItem &item) override;
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filename,
        const SyncFileItem &item, const QString &replacesFile, UpdateMetadataTypes updateType) override;
    bool isDehydratedPlaceholder(const QString &filePath) override;
    bool statTypeVirtualFile(lowsync_file_stat_s *stat, void *statData) override;

    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    Result<VfsItemAvailability, AvailabilityError> availability(
        const QString &folderPath, AvailabilityRecursivity recursivity) override;

    Optional<PinState> pinStateLocal(const QString &folderPath) const;

    void cancelHydration(const QString &requestId, const QString &path);
    /// The fetch of the request did not hand over exactly the file's size.
    /// The fetch did not hand over the file's content, for `reason`: the job counts as failed.
    void markHydrationIncomplete(const QString &requestId, const QString &reason);
    /// The job's status as a HydrationJob::Status; Error when there is no such job.
    int finalizeHydrationJob(const QString &requestId);
    /// How long a fetch waits for the next data before it gives up: the network time-out.
    /// Read from the callbacks' threads.
    qint64 hydrationDataTimeoutMs() const { return _dataTimeoutMs; }
    /// Why the request was refused or its job failed, once; empty when nothing was said. Read
    /// from the callbacks' threads, after the refusal or the finalization.
    QString takeRefusalReason(const QString &requestId);

public Q_SLOTS:
    void fileStatusChanged(const QString &systemFileName, TLN::SyncFileStatus fileStatus) override;
    void requestHydration(const QString &requestId, const QString &path);
    /// The system put `path` (absolute) back where another program had moved it away from.
    void onMoveUndone(const QString &path);

Q_SIGNALS:
    void hydrationRequestReady(const QString &requestId);
    void hydrationRequestFailed(const QString &requestId);
    void hydrationRequestFinished(const QString &requestId);

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    /// The account's network time-out: how long a request may go without progress.
    static qint64 networkTimeoutMs();
    struct TreeState
    {
        Optional<PinState> pinState;
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };
    TreeState collectTreeState(const QString &folderPath, const Optional<PinState> &basePinState) const;
    void scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record);
    void onHydrationJobFinished(HydrationJob *job);
    HydrationJob *jobForRequest(const QString &requestId) const;
    void refuseHydration(const QString &requestId, const QString &reason);
    void watchFilter();
    void unwatchFilter();
    void setUnguardedReason(const QString &reason);
    static QString stoppedFilterText();
    void keepRefusalReason(const QString &requestId, const QString &reason);
    /// Bytes another program wrote into a placeholder whose content is absent go to a conflict
    /// copy beside it, and the placeholder is emptied again.
    Result<void, QString> keepAsideWrittenBytes(const QString &path);
    QString nativeLocalPath() const;
    QString nativePathOf(const QString &relativePath) const;

    QList<HydrationJob *> _hydrationJobs;
    std::unique_ptr<CfApiWrapper::ConnectionKey> _connectionKey;
    quintptr _callbackContext = 0;
    std::atomic<qint64> _dataTimeoutMs { 300000 };
    QString _unguardedReason;
    qint64 _filterWatch = 0;
    QMutex _refusalMutex;
    QHash<QString, QString> _refusalReasons;
};

class CfApiVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsCfApi>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TLN_PLUGINFACTORY_IID FILE "vfspluginmetadata.json")
    Q_INTERFACES(TLN::PluginFactory)
};

} // namespace TLN
