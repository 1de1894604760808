#pragma once

#include "tolvanesynclib.h"

#include "syncfileitem.h"

#include <QHash>
#include <QObject>
#include <QTimer>

namespace TLN {

/// Classification and user texts of item outcomes.
namespace Progress {
/// Everything but NoStatus and Success: the user should look at the item.
TLN_SYNC_EXPORT bool isWarningKind(SyncFileItem::Status kind);
TLN_SYNC_EXPORT bool isIgnoredKind(SyncFileItem::Status kind);
TLN_SYNC_EXPORT QString asActionString(const SyncFileItem &item);
TLN_SYNC_EXPORT QString asResultString(const SyncFileItem &item);
} // namespace Progress

/// The progress of one sync run: totals and completed amounts in files and bytes, the items in
/// flight, and smoothed speed and remaining-time estimates. Copies carry the counters; only the
/// engine's own instance runs the estimate timer.
class TLN_SYNC_EXPORT ProgressInfo : public QObject
{
    Q_OBJECT
public:
    enum Status { Starting = 0, Discovery = 1, Reconcile = 2, Propagation = 3, Done = 4 };
    Q_ENUM(Status)

    struct Estimates
    {
        /// Bytes or files per second.
        qint64 estimatedBandwidth = 0;
        quint64 estimatedEta = 0; // milliseconds
    };

    /// One smoothed counter.
    class TLN_SYNC_EXPORT Progress
    {
    public:
        [[nodiscard]] qint64 completed() const { return _completed; }
        [[nodiscard]] qint64 remaining() const { return _total - _completed; }
        [[nodiscard]] Estimates estimates() const;

    private:
        friend class ProgressInfo;
        /// Exponential smoothing whose weight of history grows towards 0.9.
        void update();
        void setCompleted(qint64 completed);

        double _progressPerSec = 0;
        qint64 _prevCompleted = 0;
        double _initialSmoothing = 1.0;
        qint64 _completed = 0;
        qint64 _total = 0;
    };

    struct ProgressItem
    {
        SyncFileItem _item;
        Progress _progress;
    };

    explicit ProgressInfo(QObject *parent = nullptr);
    ProgressInfo(const ProgressInfo &other);
    ProgressInfo &operator=(const ProgressInfo &other);

    void reset();
    void startEstimateUpdates();
    [[nodiscard]] bool isUpdatingEstimates() const { return _updateEstimatesTimer.isActive(); }
    [[nodiscard]] Status status() const { return _status; }
    void setStatus(Status status) { _status = status; }

    void adjustTotalsForFile(const SyncFileItem &item);
    void setProgressItem(const SyncFileItem &item, qint64 completedBytes);
    void setProgressComplete(const SyncFileItem &item);

    [[nodiscard]] qint64 totalFiles() const { return _fileProgress._total; }
    [[nodiscard]] qint64 completedFiles() const { return _fileProgress._completed; }
    [[nodiscard]] qint64 currentFile() const { return completedFiles() + _currentItems.size(); }
    [[nodiscard]] qint64 totalSize() const { return _sizeProgress._total; }
    [[nodiscard]] qint64 completedSize() const { return _sizeProgress._completed; }

    [[nodiscard]] Estimates fileProgress(const SyncFileItem &item) const;
    [[nodiscard]] Estimates totalProgress() const;
    [[nodiscard]] quint64 optimisticEta() const;
    [[nodiscard]] bool trustEta() const;

    /// Whether the item's bytes count towards the byte totals.
    static bool isSizeDependent(const SyncFileItem &item);

private:
    Status _status = Starting;

public:
    QHash<QString, ProgressItem> _currentItems;
    SyncFileItem _lastCompletedItem;
    QString _currentDiscoveredRemoteFolder;
    QString _currentDiscoveredLocalFolder;

public Q_SLOTS:
    void updateEstimates();

private:
    void copyCountersFrom(const ProgressInfo &other);
    /// The completed bytes: those of finished items and of the items in flight.
    void recomputeCompletedSize();
    /// What an item in flight adds to the completed bytes.
    static qint64 completedBytesOf(const ProgressItem &entry);
    static bool counts(const SyncFileItem &item);

    QTimer _updateEstimatesTimer;
    Progress _sizeProgress;
    Progress _fileProgress;
    qint64 _totalSizeOfCompletedJobs = 0;
    // The sum of completedBytesOf() over _currentItems, kept as items come, move and go.
    qint64 _completedSizeOfCurrentItems = 0;
    double _maxFilesPerSecond = 10.0;
    double _maxBytesPerSecond = 2000000.0;
};

/// The process-wide relay through which folders publish progress, finished items, errors and
/// conflicts to the user interface.
class TLN_SYNC_EXPORT ProgressDispatcher : public QObject
{
    Q_OBJECT
public:
    static ProgressDispatcher *instance();
    /// Emits progressInfo unless the folder is empty.
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

Q_SIGNALS:
    void progressInfo(const QString &folder, const TLN::ProgressInfo &progress);
    void itemCompleted(const QString &folder, const TLN::SyncFileItemPtr &item, TLN::ErrorCategory category);
    void syncError(const QString &folder, const QString &message, TLN::ErrorCategory category);
    void addErrorToGui(const QString &folder, TLN::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, TLN::ErrorCategory category);
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

private:
    ProgressDispatcher() = default;
};

} // namespace TLN
