#include "bandwidthmanager.h"

#include "pellionpropagator.h"
#include "propagatedownload.h"

#include "propagateupload.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>

Q_LOGGING_CATEGORY(lcBandwidthManager, "corvath.sync.bandwidthmanager", QtInfoMsg)

namespace TLN {

namespace {

// Downloads arrive in bursts that the network layer has already buffered: taking this much off
// each relative quota keeps the real rate under the requested share.
constexpr qint64 DownloadQuotaAdjustment = 20 * 1024;

// Uploads count a byte as moved half when it was read and half when the network layer reported
// it sent: reads run ahead of the wire by the socket buffer.
qint64 uploadProgress(const UploadDevice *device)
{
    // The device may be read on a worker thread that sends the request.
    const auto sharedValue = [](const qint64 &field) { return std::atomic_ref<qint64>(const_cast<qint64 &>(field)).load(); };
    return (sharedValue(device->_read) + sharedValue(device->_readWithProgress)) / 2;
}

qint64 relativePercent(qint64 limit)
{
    return std::clamp<qint64>(-limit, 10, 90);
}

// Every transfer of one direction is unlimited at 0, throttled by quotas above 0, and, below 0,
// waits choked for its turn in the relative cycle.
template<typename Transfer> void applyLimitFlags(Transfer *transfer, qint64 limit)
{
    transfer->setBandwidthLimited(limit != 0);
    transfer->setChoked(limit < 0);
}

template<typename Transfer> void giveEqualShares(const QList<Transfer *> &transfers, qint64 limit)
{
    if (limit <= 0 || transfers.isEmpty())
        return;
    const qint64 quota = limit / transfers.size();
    for (Transfer *transfer : transfers) {
        qCDebug(lcBandwidthManager) << "Gave " << quota / 1024.0 << " kB to" << transfer;
        transfer->giveBandwidthQuota(quota);
    }
}

// The measuring phase begins: `measured` runs at full speed, every other transfer waits.
template<typename Transfer> void chokeAllBut(const QList<Transfer *> &transfers, Transfer *measured)
{
    for (Transfer *transfer : transfers) {
        const bool other = transfer != measured;
        transfer->setBandwidthLimited(other);
        transfer->setChoked(other);
    }
}

// Length of the delay phase for a share of `percent` of the measured speed: the measured
// transfer ran alone for one interval, so all of them may together move that much again over
// the time it would take at `percent` of full speed.
int relativeDelayMsec(qint64 percent)
{
    const double interval = BandwidthManager::relativeLimitMeasuringTimerIntervalMsec;
    const double whole = (100.0 / double(percent)) * interval;
    const double wait = whole - interval;
    const double delay = wait + whole;
    qCDebug(lcBandwidthManager) << wait << " - " << delay << " msec for " << percent << "%";
    return int(delay);
}

template<typename Transfer> void shareRelativeQuota(const QList<Transfer *> &transfers, double allowance)
{
    const auto quota = qint64(allowance / double(transfers.size()) + 1.0);
    for (Transfer *transfer : transfers) {
        transfer->setBandwidthLimited(true);
        transfer->setChoked(false);
        transfer->giveBandwidthQuota(quota);
        qCDebug(lcBandwidthManager) << "Gave" << quota / 1024.0 << "kB to" << transfer;
    }
}

void waitOneSecond(QTimer &delayTimer)
{
    delayTimer.setInterval(1000);
    delayTimer.start();
}

// The measuring phase of a relative limit begins: the next transfer in turn runs at full speed.
template<typename Transfer, typename Progress>
void startMeasuring(QList<Transfer *> &transfers, Transfer *&measured, qint64 &progressAtStart, Progress progress)
{
    qCDebug(lcBandwidthManager) << transfers.size() << "Starting measuring";
    Transfer *next = transfers.takeFirst();
    transfers.append(next);
    measured = next;
    progressAtStart = progress(next);
    chokeAllBut(transfers, next);
}

// The measuring phase ends: all transfers share a part of what the measured one moved, spread
// over the delay phase. `quotaAdjustment` is taken off that part when it is larger.
template<typename Transfer, typename Progress>
void endMeasuring(const QList<Transfer *> &transfers, Transfer *&measured, qint64 progressAtStart, qint64 limit,
    QTimer &delayTimer, Progress progress, qint64 quotaAdjustment)
{
    qCDebug(lcBandwidthManager) << transfers.size() << "Starting Delay";

    const qint64 progressDifference = progress(measured) - progressAtStart;
    const qint64 speedKbPerSec
        = (progressDifference / BandwidthManager::relativeLimitMeasuringTimerIntervalMsec * 1000) / 1024;
    qCDebug(lcBandwidthManager) << "Measured full speed" << speedKbPerSec << "kB/s";

    const qint64 percent = relativePercent(limit);
    delayTimer.setInterval(relativeDelayMsec(percent));
    delayTimer.start();

    double allowance = double(percent) / 100.0 * double(progressDifference);
    if (quotaAdjustment > 0 && allowance > double(quotaAdjustment)) {
        qCDebug(lcBandwidthManager) << "ADJUSTING QUOTA FROM" << allowance << "TO"
                                    << allowance - double(quotaAdjustment);
        allowance -= double(quotaAdjustment);
    }
    shareRelativeQuota(transfers, allowance);

    measured = nullptr;
}

qint64 downloadProgress(GETFileJob *job)
{
    return job->currentDownloadPosition();
}

} // namespace

BandwidthManager::BandwidthManager(PellionPropagator *propagator)
    : QObject()
    , _propagator(propagator)
    , _currentUploadLimit(propagator->_uploadLimit)
    , _currentDownloadLimit(propagator->_downloadLimit)
{
    connect(&_switchingTimer, &QTimer::timeout, this, &BandwidthManager::switchingTimerExpired);
    _switchingTimer.setInterval(10 * 1000);
    _switchingTimer.start();
    QMetaObject::invokeMethod(this, &BandwidthManager::switchingTimerExpired, Qt::QueuedConnection);

    connect(&_absoluteLimitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    _absoluteLimitTimer.setInterval(1000);
    _absoluteLimitTimer.start();

    connect(
        &_relativeUploadMeasuringTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadMeasuringTimerExpired);
    _relativeUploadMeasuringTimer.setInterval(relativeLimitMeasuringTimerIntervalMsec);
    _relativeUploadMeasuringTimer.setSingleShot(true);
    _relativeUploadMeasuringTimer.start();
    _relativeUploadDelayTimer.setSingleShot(true);
    connect(&_relativeUploadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadDelayTimerExpired);

    connect(&_relativeDownloadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeDownloadMeasuringTimerExpired);
    _relativeDownloadMeasuringTimer.setInterval(relativeLimitMeasuringTimerIntervalMsec);
    _relativeDownloadMeasuringTimer.setSingleShot(true);
    _relativeDownloadMeasuringTimer.start();
    _relativeDownloadDelayTimer.setSingleShot(true);
    connect(&_relativeDownloadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeDownloadDelayTimerExpired);
}

BandwidthManager::~BandwidthManager() = default;

void BandwidthManager::registerUploadDevice(UploadDevice *device)
{
    _absoluteUploadDeviceList.append(device);
    _relativeUploadDeviceList.append(device);
    connect(device, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice);
    applyLimitFlags(device, _currentUploadLimit);
}

void BandwidthManager::unregisterUploadDevice(QObject *object)
{
    // Compared by address only: the object may be half destroyed already.
    auto *device = reinterpret_cast<UploadDevice *>(object);
    _absoluteUploadDeviceList.removeAll(device);
    _relativeUploadDeviceList.removeAll(device);
    if (device == _relativeLimitCurrentMeasuredDevice) {
        _relativeLimitCurrentMeasuredDevice = nullptr;
        _relativeUploadLimitProgressAtMeasuringRestart = 0;
    }
}

void BandwidthManager::registerDownloadJob(GETFileJob *job)
{
    _downloadJobList.append(job);
    connect(job, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob);
    applyLimitFlags(job, _currentDownloadLimit);
}

void BandwidthManager::unregisterDownloadJob(QObject *object)
{
    auto *job = reinterpret_cast<GETFileJob *>(object);
    _downloadJobList.removeAll(job);
    if (job == _relativeLimitCurrentMeasuredJob) {
        _relativeLimitCurrentMeasuredJob = nullptr;
        _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    }
}

void BandwidthManager::relativeUploadMeasuringTimerExpired()
{
    if (!usingRelativeUploadLimit() || _relativeUploadDeviceList.isEmpty()) {
        waitOneSecond(_relativeUploadDelayTimer);
        return;
    }
    if (!_relativeLimitCurrentMeasuredDevice) {
        qCDebug(lcBandwidthManager) << "No device set, just waiting 1 sec";
        waitOneSecond(_relativeUploadDelayTimer);
        return;
    }
    endMeasuring(_relativeUploadDeviceList, _relativeLimitCurrentMeasuredDevice,
        _relativeUploadLimitProgressAtMeasuringRestart, _currentUploadLimit, _relativeUploadDelayTimer, uploadProgress,
        0);
}

void BandwidthManager::relativeUploadDelayTimerExpired()
{
    // The cycle keeps running so that a relative limit set later takes effect.
    _relativeUploadMeasuringTimer.start();
    if (!usingRelativeUploadLimit() || _relativeUploadDeviceList.isEmpty())
        return;
    startMeasuring(_relativeUploadDeviceList, _relativeLimitCurrentMeasuredDevice,
        _relativeUploadLimitProgressAtMeasuringRestart, uploadProgress);
}

void BandwidthManager::relativeDownloadMeasuringTimerExpired()
{
    if (!usingRelativeDownloadLimit() || _downloadJobList.isEmpty()) {
        waitOneSecond(_relativeDownloadDelayTimer);
        return;
    }
    if (!_relativeLimitCurrentMeasuredJob) {
        qCDebug(lcBandwidthManager) << "No job set, just waiting 1 sec";
        waitOneSecond(_relativeDownloadDelayTimer);
        return;
    }
    endMeasuring(_downloadJobList, _relativeLimitCurrentMeasuredJob, _relativeDownloadLimitProgressAtMeasuringRestart,
        _currentDownloadLimit, _relativeDownloadDelayTimer, downloadProgress, DownloadQuotaAdjustment);
}

void BandwidthManager::relativeDownloadDelayTimerExpired()
{
    _relativeDownloadMeasuringTimer.start();
    if (!usingRelativeDownloadLimit())
        return;
    if (_downloadJobList.isEmpty()) {
        qCDebug(lcBandwidthManager) << _downloadJobList.size() << "No jobs?";
        return;
    }
    startMeasuring(_downloadJobList, _relativeLimitCurrentMeasuredJob, _relativeDownloadLimitProgressAtMeasuringRestart,
        downloadProgress);
}

void BandwidthManager::switchingTimerExpired()
{
    const qint64 newUploadLimit = _propagator->_uploadLimit;
    if (newUploadLimit != _currentUploadLimit) {
        qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed" << _currentUploadLimit << newUploadLimit;
        _currentUploadLimit = newUploadLimit;
        for (UploadDevice *device : std::as_const(_relativeUploadDeviceList))
            applyLimitFlags(device, newUploadLimit);
    }
    const qint64 newDownloadLimit = _propagator->_downloadLimit;
    if (newDownloadLimit != _currentDownloadLimit) {
        qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed" << _currentDownloadLimit << newDownloadLimit;
        _currentDownloadLimit = newDownloadLimit;
        for (GETFileJob *job : std::as_const(_downloadJobList))
            applyLimitFlags(job, newDownloadLimit);
    }
}

void BandwidthManager::absoluteLimitTimerExpired()
{
    giveEqualShares(_absoluteUploadDeviceList, _currentUploadLimit);
    giveEqualShares(_downloadJobList, _currentDownloadLimit);
}

} // namespace TLN
