/*
 * Counts how far a sync run has come, in files and in bytes, turns that into speeds and remaining
 * times, and supplies the user texts for item outcomes. Items first raise the totals through
 * adjustTotalsForFile(), then report through setProgressItem() while in flight and
 * setProgressComplete() at the end. Totals must come first, because completed amounts are capped
 * at them. A one-second timer drives updateEstimates(), which smooths the rates that the estimate
 * getters read. ProgressDispatcher passes snapshots on to its listeners by signal.
 */
#include "progressdispatcher.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace TLN {

using namespace LowSyncEnums;

namespace Progress {

// A range test, so it rests on the order of SyncFileItem::Status: a value inserted between the two
// bounds becomes a warning without any change here.
bool isWarningKind(SyncFileItem::Status kind)
{
    return kind >= SyncFileItem::FatalError && kind <= SyncFileItem::BlacklistedError;
}

bool isIgnoredKind(SyncFileItem::Status kind)
{
    return kind == SyncFileItem::FileIgnored;
}

// Looks texts up in the translation context "progress"; a text without a translation comes back as
// it is.
static QString tr(const char *text)
{
    return QCoreApplication::translate("progress", text);
}

// An instruction without a text gives a null string here, while asResultString() answers
// "Unknown".
QString asActionString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case LOWSYNC_INSTRUCTION_REMOVE:
        return tr("Deleting");
    case LOWSYNC_INSTRUCTION_RENAME:
    case LOWSYNC_INSTRUCTION_EVAL_RENAME:
        return tr("Moving");
    case LOWSYNC_INSTRUCTION_NEW:
    case LOWSYNC_INSTRUCTION_CONFLICT:
    case LOWSYNC_INSTRUCTION_SYNC:
    case LOWSYNC_INSTRUCTION_TYPE_CHANGE:
    case LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT:
        return item._direction == SyncFileItem::Up ? tr("Uploading") : tr("Downloading");
    case LOWSYNC_INSTRUCTION_IGNORE:
        return tr("Ignoring");
    case LOWSYNC_INSTRUCTION_STAT_ERROR:
    case LOWSYNC_INSTRUCTION_ERROR:
        return tr("Error");
    case LOWSYNC_INSTRUCTION_UPDATE_METADATA:
        return tr("Updating local metadata");
    case LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA:
        return tr("Updating local virtual files metadata");
    case LOWSYNC_INSTRUCTION_UPDATE_ENCRYPTION_METADATA:
        return tr("Updating end-to-end encryption metadata");
    default:
        return QString();
    }
}

QString asResultString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case LOWSYNC_INSTRUCTION_REMOVE:
        return tr("Deleted");
    case LOWSYNC_INSTRUCTION_RENAME:
    case LOWSYNC_INSTRUCTION_EVAL_RENAME:
        return tr("Moved to %1").arg(item._renameTarget);
    case LOWSYNC_INSTRUCTION_NEW:
    case LOWSYNC_INSTRUCTION_SYNC:
    case LOWSYNC_INSTRUCTION_TYPE_CHANGE:
        // Direction is tested before type, so the virtual file texts can appear only for items
        // that are not uploads.
        if (item._direction == SyncFileItem::Up)
            return tr("Uploaded");
        if (item._type == ItemTypeVirtualFile)
            return tr("Virtual file created");
        if (item._type == ItemTypeVirtualFileDehydration)
            return tr("Replaced by virtual file");
        return tr("Downloaded");
    case LOWSYNC_INSTRUCTION_CONFLICT:
        return tr("Server version downloaded, copied changed local file into conflict file");
    case LOWSYNC_INSTRUCTION_IGNORE:
        return tr("Ignored");
    case LOWSYNC_INSTRUCTION_STAT_ERROR:
        return tr("Filesystem access error");
    case LOWSYNC_INSTRUCTION_ERROR:
        return tr("Error");
    case LOWSYNC_INSTRUCTION_UPDATE_METADATA:
        return tr("Updated local metadata");
    case LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT:
        return tr("Server version downloaded, copied changed local file into case conflict conflict file");
    case LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA:
        return tr("Updated local virtual files metadata");
    case LOWSYNC_INSTRUCTION_UPDATE_ENCRYPTION_METADATA:
        return tr("Updated end-to-end encryption metadata");
    default:
        return tr("Unknown");
    }
}

} // namespace Progress

namespace {
/// Whole seconds, halves away from zero, in milliseconds.
quint64 roundedSecondsToMsecs(double seconds)
{
    // Rounds before scaling, so the result is a multiple of 1000: 2.4 s gives 2000, and anything
    // under half a second gives 0.
    return static_cast<quint64>(std::llround(seconds)) * 1000;
}
} // namespace

ProgressInfo::Estimates ProgressInfo::Progress::estimates() const
{
    Estimates est;
    est.estimatedBandwidth = static_cast<qint64>(_progressPerSec);
    // Without a measured speed the remaining time stays 0, which therefore also stands for "not
    // known yet".
    if (_progressPerSec != 0)
        est.estimatedEta = roundedSecondsToMsecs(static_cast<double>(_total - _completed) / _progressPerSec);
    return est;
}

// The weight of history starts at 0 and grows: 0 on the first call, then 0.27, then 0.459, towards
// 0.9. If 1000 bytes come before the first call and none before the second, the rate goes from
// 1000 to 270. The result is a rate per second only because the calls come one second apart.
void ProgressInfo::Progress::update()
{
    const double smoothing = 0.9 * (1.0 - _initialSmoothing);
    _initialSmoothing *= 0.7;
    _progressPerSec = (1 - smoothing) * static_cast<double>(_completed - _prevCompleted) + smoothing * _progressPerSec;
    _prevCompleted = _completed;
}

void ProgressInfo::Progress::setCompleted(qint64 completed)
{
    _completed = std::min(completed, _total);
    // Pulls the previous mark down when the completed amount shrinks, so that the next update()
    // sees a difference of at least zero and the rate cannot turn negative.
    _prevCompleted = std::min(_prevCompleted, _completed);
}

ProgressInfo::ProgressInfo(QObject *parent)
    : QObject(parent)
{
    connect(&_updateEstimatesTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    reset();
}

// A copy has no parent, and its own timer is connected but not started, so its estimates stay as
// they were when copied.
ProgressInfo::ProgressInfo(const ProgressInfo &other)
    : QObject(nullptr)
{
    connect(&_updateEstimatesTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    copyCountersFrom(other);
}

ProgressInfo &ProgressInfo::operator=(const ProgressInfo &other)
{
    if (this != &other)
        copyCountersFrom(other);
    return *this;
}

// Takes over every field except the timer, which keeps its state on assignment. A new counter
// needs a line here and in reset().
void ProgressInfo::copyCountersFrom(const ProgressInfo &other)
{
    _currentItems = other._currentItems;
    _lastCompletedItem = other._lastCompletedItem;
    _currentDiscoveredRemoteFolder = other._currentDiscoveredRemoteFolder;
    _currentDiscoveredLocalFolder = other._currentDiscoveredLocalFolder;
    _status = other._status;
    _sizeProgress = other._sizeProgress;
    _fileProgress = other._fileProgress;
    _totalSizeOfCompletedJobs = other._totalSizeOfCompletedJobs;
    _completedSizeOfCurrentItems = other._completedSizeOfCurrentItems;
    _maxFilesPerSecond = other._maxFilesPerSecond;
    _maxBytesPerSecond = other._maxBytesPerSecond;
}

void ProgressInfo::reset()
{
    _status = Starting;
    _currentItems.clear();
    _currentDiscoveredRemoteFolder.clear();
    _currentDiscoveredLocalFolder.clear();
    _sizeProgress = Progress();
    _fileProgress = Progress();
    _totalSizeOfCompletedJobs = 0;
    _completedSizeOfCurrentItems = 0;
    // The peak rates begin at these floors rather than at zero because optimisticEta() and
    // totalProgress() divide by them. The header's initializers carry the same values.
    _maxFilesPerSecond = 10.0;
    _maxBytesPerSecond = 2000000.0;
    _updateEstimatesTimer.stop();
    _lastCompletedItem = SyncFileItem();
}

// To be called after reset(), which stops the timer.
void ProgressInfo::startEstimateUpdates()
{
    _updateEstimatesTimer.start(1000);
}

// Used for both the totals and the completions, so an item left out of one is left out of the
// other. An instruction not listed here counts.
bool ProgressInfo::counts(const SyncFileItem &item)
{
    switch (item._instruction) {
    case LOWSYNC_INSTRUCTION_NONE:
    case LOWSYNC_INSTRUCTION_IGNORE:
    case LOWSYNC_INSTRUCTION_ERROR:
    case LOWSYNC_INSTRUCTION_UPDATE_METADATA:
        return false;
    default:
        return true;
    }
}

bool ProgressInfo::isSizeDependent(const SyncFileItem &item)
{
    return !item.isDirectory()
        && (item._instruction == LOWSYNC_INSTRUCTION_NEW || item._instruction == LOWSYNC_INSTRUCTION_CONFLICT
            || item._instruction == LOWSYNC_INSTRUCTION_SYNC || item._instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE)
        && item._type != ItemTypeVirtualFile && item._type != ItemTypeVirtualFileDehydration;
}

// A new 500-byte file with one affected item adds 1 to the files and 500 to the bytes; a rename
// with one affected item adds 1 and no bytes.
void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    if (!counts(item))
        return;
    _fileProgress._total += item._affectedItems;
    if (isSizeDependent(item))
        _sizeProgress._total += item._size;
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, qint64 completedBytes)
{
    // Called on every progress report of every transfer: the totals follow this one item's change, with
    // no walk over all items in flight.
    ProgressItem &entry = _currentItems[item._file];
    // The old share is taken out before the entry changes, since it depends on the old item and
    // amount. Going from 300 to 500 bytes subtracts 300 and adds 500; a fresh entry has 0 to
    // subtract.
    _completedSizeOfCurrentItems -= completedBytesOf(entry);
    entry._item = item;
    // The total has to be set first: setCompleted() caps at it, and a fresh entry's total is 0.
    entry._progress._total = item._size;
    entry._progress.setCompleted(completedBytes);
    _completedSizeOfCurrentItems += completedBytesOf(entry);
    recomputeCompletedSize();
    _lastCompletedItem = SyncFileItem();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    if (!counts(item))
        return;
    const auto current = _currentItems.constFind(item._file);
    if (current != _currentItems.constEnd()) {
        // The item's share moves from the in-flight sum to the finished one: at 900 of 1000 bytes,
        // 900 is subtracted here and 1000 added below. The byte counter is recomputed only after
        // both steps; a dip in between would lower its previous mark and count those bytes again
        // in the next rate.
        _completedSizeOfCurrentItems -= completedBytesOf(*current);
        _currentItems.erase(current);
    }
    _fileProgress.setCompleted(_fileProgress._completed + item._affectedItems);
    if (isSizeDependent(item))
        _totalSizeOfCompletedJobs += item._size;
    recomputeCompletedSize();
    _lastCompletedItem = item;
}

qint64 ProgressInfo::completedBytesOf(const ProgressItem &entry)
{
    return isSizeDependent(entry._item) ? entry._progress._completed : 0;
}

void ProgressInfo::recomputeCompletedSize()
{
    _sizeProgress.setCompleted(_totalSizeOfCompletedJobs + _completedSizeOfCurrentItems);
}

void ProgressInfo::updateEstimates()
{
    _sizeProgress.update();
    _fileProgress.update();
    for (ProgressItem &entry : _currentItems)
        entry._progress.update();
    // Runs after the new rates are in. The peaks only rise until reset() and serve as the
    // yardstick for what this run can reach.
    _maxFilesPerSecond = std::max(_maxFilesPerSecond, _fileProgress._progressPerSec);
    _maxBytesPerSecond = std::max(_maxBytesPerSecond, _sizeProgress._progressPerSec);
}

// An item that is not in flight gets zeros for both speed and time.
ProgressInfo::Estimates ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    const auto it = _currentItems.constFind(item._file);
    return it == _currentItems.constEnd() ? Estimates() : it->_progress.estimates();
}

// Adds the time for the remaining files and for the remaining bytes, each at its peak rate. With
// 50 files at 10 per second and 20,000,000 bytes at 2,000,000 per second, that is 5 s + 10 s =
// 15000 ms.
quint64 ProgressInfo::optimisticEta() const
{
    const double seconds = static_cast<double>(_fileProgress.remaining()) / _maxFilesPerSecond
        + static_cast<double>(_sizeProgress.remaining()) / _maxBytesPerSecond;
    return static_cast<quint64>(seconds * 1000);
}

ProgressInfo::Estimates ProgressInfo::totalProgress() const
{
    const double fileRate = _fileProgress._progressPerSec;
    const quint64 fileEta
        = fileRate == 0 ? 0 : roundedSecondsToMsecs(static_cast<double>(_fileProgress.remaining()) / fileRate);

    Estimates est;
    // With no bytes to transfer, such as a run of deletions only, the speed is in files per
    // second.
    if (_sizeProgress._total == 0) {
        est.estimatedBandwidth = static_cast<qint64>(fileRate);
        est.estimatedEta = fileEta;
        return est;
    }

    const Estimates sizeEst = _sizeProgress.estimates();
    const double byteRate = _sizeProgress._progressPerSec;
    // Despite its name this grows with the byte rate: 0 at 1% of the peak or below, 1 from 10% up.
    // manySmallFiles likewise runs from 0 at 50% of the peak file rate to 1 at 80%.
    const double slowTransfer
        = std::min(1.0, (byteRate - 0.01 * _maxBytesPerSecond) / ((0.1 - 0.01) * _maxBytesPerSecond));
    const double manySmallFiles
        = std::min(1.0, (fileRate - 0.5 * _maxFilesPerSecond) / ((0.8 - 0.5) * _maxFilesPerSecond));
    // The optimistic time gains weight when bytes are slow but files go fast. At peaks of
    // 2,000,000 bytes and 10 files, rates of 110,000 and 6.5 give 0.5 each, so the weight is 0.5 *
    // 0.5 = 0.25 and the byte-based estimate keeps 0.75.
    const double beOptimistic = (1 - std::max(slowTransfer, 0.0)) * std::max(manySmallFiles, 0.0);
    est.estimatedEta = static_cast<quint64>(static_cast<double>(optimisticEta()) * beOptimistic
        + (1 - beOptimistic) * static_cast<double>(sizeEst.estimatedEta));
    est.estimatedBandwidth = static_cast<qint64>(byteRate);
    return est;
}

// Rejects estimates of a hundred times the optimistic time or more: with 15000 ms at best, 25
// minutes is already too long. When nothing remains both are 0 and the answer is false.
bool ProgressInfo::trustEta() const
{
    return totalProgress().estimatedEta < 100 * optimisticEta();
}

ProgressDispatcher *ProgressDispatcher::instance()
{
    // Created on first use and without a parent; as a heap object it is not destroyed with the
    // statics at exit.
    static ProgressDispatcher *dispatcher = new ProgressDispatcher;
    return dispatcher;
}

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (folder.isEmpty())
        return;
    Q_EMIT progressInfo(folder, progress);
}

} // namespace TLN
