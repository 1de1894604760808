#pragma once

#include <QObject>
#include <QUrl>

namespace TLN {

/// Schedules the update checks. A placeholder that never checks; the updater fills it in later.
class UpdaterScheduler : public QObject
{
    Q_OBJECT
public:
    explicit UpdaterScheduler(QObject *parent = nullptr);

Q_SIGNALS:
    void updaterAnnouncement(const QString &title, const QString &msg, const QUrl &webUrl);
    void requestRestart();
};

} // namespace TLN
