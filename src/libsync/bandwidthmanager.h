#pragma once

#include "tolvanesynclib.h"

#include <QList>
#include <QObject>
#include <QTimer>

namespace TLN {

class PellionPropagator;
class UploadDevice;
class GETFileJob;

/// Limits the transfer rate of one propagator's uploads and downloads. It never moves data
/// itself: it switches each registered upload device or download job between unlimited,
/// limited by a byte quota and choked, and hands out the quotas.
///
/// A limit above 0 is in bytes per second, shared equally by the registered transfers of that
/// direction. A limit below 0 is minus a percentage of the measured full speed: one transfer runs
/// unlimited for a measuring phase while the others wait, then all share that percentage of what
/// it moved over a delay phase. 0 means no limit.
class TLN_SYNC_EXPORT BandwidthManager : public QObject
{
    Q_OBJECT
public:
    explicit BandwidthManager(PellionPropagator *propagator);
    ~BandwidthManager() override;

    /// Length of a measuring phase of the relative limits, in milliseconds.
    static constexpr int relativeLimitMeasuringTimerIntervalMsec = 2000;

    bool usingAbsoluteUploadLimit() const { return _currentUploadLimit > 0; }
    bool usingRelativeUploadLimit() const { return _currentUploadLimit < 0; }
    bool usingAbsoluteDownloadLimit() const { return _currentDownloadLimit > 0; }
    bool usingRelativeDownloadLimit() const { return _currentDownloadLimit < 0; }

    qint64 currentUploadLimit() const { return _currentUploadLimit; }
    qint64 currentDownloadLimit() const { return _currentDownloadLimit; }

public Q_SLOTS:
    void registerUploadDevice(TLN::UploadDevice *device);
    void unregisterUploadDevice(QObject *object);

    void registerDownloadJob(TLN::GETFileJob *job);
    void unregisterDownloadJob(QObject *object);

    void absoluteLimitTimerExpired();
    void switchingTimerExpired();

    void relativeUploadMeasuringTimerExpired();
    void relativeUploadDelayTimerExpired();

    void relativeDownloadMeasuringTimerExpired();
    void relativeDownloadDelayTimerExpired();

private:
    QTimer _switchingTimer;
    PellionPropagator *_propagator;
    QTimer _absoluteLimitTimer;

    QList<UploadDevice *> _absoluteUploadDeviceList;
    QList<UploadDevice *> _relativeUploadDeviceList;
    QTimer _relativeUploadMeasuringTimer;
    QTimer _relativeUploadDelayTimer;
    UploadDevice *_relativeLimitCurrentMeasuredDevice = nullptr;
    qint64 _relativeUploadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentUploadLimit = 0;

    QList<GETFileJob *> _downloadJobList;
    QTimer _relativeDownloadMeasuringTimer;
    QTimer _relativeDownloadDelayTimer;
    GETFileJob *_relativeLimitCurrentMeasuredJob = nullptr;
    qint64 _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentDownloadLimit = 0;
};

} // namespace TLN
