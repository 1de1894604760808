#include "updaterscheduler.h"

#include "configfile.h"
#include "updater/plupdater.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcUpdaterScheduler, "corvath.gui.updater.scheduler", QtInfoMsg)

namespace TLN {

namespace {
constexpr int FirstCheckDelayMsec = 3000;
} // namespace

UpdaterScheduler::UpdaterScheduler(QObject *parent)
    : QObject(parent)
{
    connect(&_updateCheckTimer, &QTimer::timeout, this, &UpdaterScheduler::slotTimerFired);
    if (auto updater = qobject_cast<PLUpdater *>(Updater::instance())) {
        connect(updater, &PLUpdater::newUpdateAvailable, this, &UpdaterScheduler::updaterAnnouncement);
        connect(updater, &PLUpdater::requestRestart, this, &UpdaterScheduler::requestRestart);
    }
    QTimer::singleShot(FirstCheckDelayMsec, this, &UpdaterScheduler::slotTimerFired);
    _updateCheckTimer.start(int(ConfigFile().updateCheckInterval().count()));
}

void UpdaterScheduler::slotTimerFired()
{
    ConfigFile cfg;
    const int interval = int(cfg.updateCheckInterval().count());
    if (interval != _updateCheckTimer.interval()) {
        _updateCheckTimer.setInterval(interval);
        qCInfo(lcUpdaterScheduler) << "Setting new update check interval " << interval;
    }
    if (cfg.skipUpdateCheck() || !cfg.autoUpdateCheck()) {
        qCInfo(lcUpdaterScheduler) << "Skipping update check because of config file";
        return;
    }
    if (auto updater = Updater::instance())
        updater->backgroundCheckForUpdate();
}

} // namespace TLN
