#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>

namespace TLN {

/// Triggers the background update checks: once shortly after start, then at the configured
/// interval.
class UpdaterScheduler : public QObject
{
    Q_OBJECT
public:
    explicit UpdaterScheduler(QObject *parent = nullptr);

Q_SIGNALS:
    void updaterAnnouncement(const QString &title, const QString &msg, const QUrl &webUrl);
    void requestRestart();

private Q_SLOTS:
    void slotTimerFired();

private:
    QTimer _updateCheckTimer;
};

} // namespace TLN
