#include "bandwidthmanager.h"

#include "pellionpropagator.h"
#include "propagatedownload.h"

#include "propagateupload.h"

#include <QLoggingCategory>

#include <algorithm>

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
    return (device->_read + device->_readWithProgress) / 2;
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
        _relativeUploadDelayTimer.setInterval(1000);
        _relativeUploadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredDevice) {
        qCDebug(lcBandwidthManager) << "No device set, just waiting 1 sec";
        _relativeUploadDelayTimer.setInterval(1000);
        _relativeUploadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.size() << "Starting Delay";

    const qint64 progressDifference
        = uploadProgress(_relativeLimitCurrentMeasuredDevice) - _relativeUploadLimitProgressAtMeasuringRestart;
    const qint64 speedKbPerSec = (progressDifference / relativeLimitMeasuringTimerIntervalMsec * 1000) / 1024;
    qCDebug(lcBandwidthManager) << "Measured full upload speed" << speedKbPerSec << "kB/s";

    const qint64 percent = relativePercent(_currentUploadLimit);
    _relativeUploadDelayTimer.setInterval(relativeDelayMsec(percent));
    _relativeUploadDelayTimer.start();

    shareRelativeQuota(_relativeUploadDeviceList, double(percent) / 100.0 * double(progressDifference));

    _relativeLimitCurrentMeasuredDevice = nullptr;
}

void BandwidthManager::relativeUploadDelayTimerExpired()
{
    // The cycle keeps running so that a relative limit set later takes effect.
    _relativeUploadMeasuringTimer.start();

    if (!usingRelativeUploadLimit() || _relativeUploadDeviceList.isEmpty())
        return;

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.size() << "Starting measuring";

    // Round-robin: each device gets its turn at full speed.
    UploadDevice *device = _relativeUploadDeviceList.takeFirst();
    _relativeUploadDeviceList.append(device);
    _relativeLimitCurrentMeasuredDevice = device;
    _relativeUploadLimitProgressAtMeasuringRestart = uploadProgress(device);

    chokeAllBut(_relativeUploadDeviceList, device);
}

void BandwidthManager::relativeDownloadMeasuringTimerExpired()
{
    if (!usingRelativeDownloadLimit() || _downloadJobList.isEmpty()) {
        _relativeDownloadDelayTimer.setInterval(1000);
        _relativeDownloadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredJob) {
        qCDebug(lcBandwidthManager) << "No job set, just waiting 1 sec";
        _relativeDownloadDelayTimer.setInterval(1000);
        _relativeDownloadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.size() << "Starting Delay";

    const qint64 progressDifference = _relativeLimitCurrentMeasuredJob->currentDownloadPosition()
        - _relativeDownloadLimitProgressAtMeasuringRestart;
    const qint64 speedKbPerSec = (progressDifference / relativeLimitMeasuringTimerIntervalMsec * 1000) / 1024;
    qCDebug(lcBandwidthManager) << "Measured full download speed" << speedKbPerSec << "kB/s";

    const qint64 percent = relativePercent(_currentDownloadLimit);
    _relativeDownloadDelayTimer.setInterval(relativeDelayMsec(percent));
    _relativeDownloadDelayTimer.start();

    double allowance = double(percent) / 100.0 * double(progressDifference);
    if (allowance > double(DownloadQuotaAdjustment)) {
        qCDebug(lcBandwidthManager) << "ADJUSTING QUOTA FROM" << allowance << "TO"
                                    << allowance - double(DownloadQuotaAdjustment);
        allowance -= double(DownloadQuotaAdjustment);
    }
    shareRelativeQuota(_downloadJobList, allowance);

    _relativeLimitCurrentMeasuredJob = nullptr;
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

    qCDebug(lcBandwidthManager) << _downloadJobList.size() << "Starting measuring";

    GETFileJob *job = _downloadJobList.takeFirst();
    _downloadJobList.append(job);
    _relativeLimitCurrentMeasuredJob = job;
    _relativeDownloadLimitProgressAtMeasuringRestart = job->currentDownloadPosition();

    chokeAllBut(_downloadJobList, job);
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
