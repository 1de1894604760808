#include "lockwatcher.h"

#include "common/filesystembase.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcLockWatcher, "corvath.gui.lockwatcher", QtInfoMsg)

namespace {
constexpr auto checkInterval = std::chrono::milliseconds(20000);
}

LockWatcher::LockWatcher(QObject *parent)
    : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &LockWatcher::checkFiles);
    _timer.start(checkInterval);
}

void LockWatcher::addFile(const QString &path)
{
    qCInfo(lcLockWatcher) << "Watching for lock of" << path << "being released";
    _watchedPaths.insert(path);
}

void LockWatcher::checkFiles()
{
    QSet<QString> unlocked;
    for (const QString &path : std::as_const(_watchedPaths)) {
        if (!FileSystem::isFileLocked(path)) {
            qCInfo(lcLockWatcher) << "Lock of" << path << "was released";
            Q_EMIT fileUnlocked(path);
            unlocked.insert(path);
        }
    }
    _watchedPaths.subtract(unlocked);
}

} // namespace TLN
