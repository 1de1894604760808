/*
 * Turns raw file notifications into pathChanged signals and collects office lock files that appear
 * or vanish. Batches of paths enter through changeDetected, which drops quick repeats, updates the
 * sets of locked and unlocked files and then emits one signal per distinct path. The lock sets
 * wait for a debounce timer and are reported together. A self-test touches a file and expects
 * changeDetected to see it; if that does not happen in time, the watcher is marked unreliable.
 * init must run before the self-test can proceed.
 */
#include "folderwatcher.h"

#include "accountstate.h"
#include "capabilities.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "filesystem.h"
#include "folder.h"
#include "folderwatcher_linux.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcFolderWatcher, "corvath.gui.folderwatcher", QtInfoMsg)

namespace {
constexpr qint64 duplicateWindowMs = 1000;
// With 250 changed paths the log names 100 and adds "150 more"; pathChanged is still emitted for
// all 250.
constexpr qsizetype maxLoggedPaths = 100;
constexpr auto lockChangeDebounce = std::chrono::milliseconds(500);
constexpr auto readyRetryInterval = std::chrono::milliseconds(1000);
} // namespace

// A null folder is allowed and simply gives no parent and no account state.
FolderWatcher::FolderWatcher(Folder *folder)
    : FolderWatcher(folder, folder ? folder->accountState() : nullptr)
{
    _folder = folder;
}

FolderWatcher::FolderWatcher(QObject *parent, AccountState *accountState)
    : QObject(parent)
    , _accountState(accountState)
{
    _lockChangeDebouncingTimer.setSingleShot(true);
    _lockChangeDebouncingTimer.setInterval(lockChangeDebounce);
    connect(&_lockChangeDebouncingTimer, &QTimer::timeout, this, &FolderWatcher::lockChangeDebouncingTimerTimedOut);

    if (_accountState && _accountState->account()) {
        connect(_accountState->account().data(), &Account::capabilitiesChanged, this,
            &FolderWatcher::folderAccountCapabilitiesChanged);
        // The signal reports later changes only, so the current capability is read once here.
        folderAccountCapabilitiesChanged();
    }
}

// Defined here, where FolderWatcherPrivate is a complete type, as the unique_ptr needs to delete
// it.
FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::init(const QString &path)
{
    _d = std::make_unique<FolderWatcherPrivate>(this, path);
    _timer.start();
}

void FolderWatcher::startNotificationTest(const QString &path)
{
    _testNotificationPath = path;
    startNotificationTestWhenReady();
}

void FolderWatcher::changeDetected(const QString &path)
{
    QStringList paths { path };
    if (FileSystem::isDir(path))
        appendSubPaths(path, &paths);
    changeDetected(paths);
}

// Adds entries depth first, each directory before its contents. The filter has no QDir::Hidden, so
// hidden entries and whatever lies below them are left out.
void FolderWatcher::appendSubPaths(const QString &dirPath, QStringList *paths)
{
    const QDir dir(dirPath);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : names) {
        const QString subPath = Utility::trailingSlashPath(dirPath) + name;
        paths->append(subPath);
        if (FileSystem::isDir(subPath))
            appendSubPaths(subPath, paths);
    }
}

void FolderWatcher::changeDetected(const QStringList &paths)
{
    // Comparing sets makes the order of paths irrelevant. A dropped repeat does not restart the
    // timer: with the same paths at 0, 600 and 1100 ms, the second is dropped and the third, 1100
    // ms after the first, goes through.
    const QSet<QString> pathSet(paths.cbegin(), paths.cend());
    // Several notifications for one save (data, then times) arrive close together.
    if (pathSet == _lastPaths && _timer.isValid() && _timer.elapsed() < duplicateWindowMs)
        return;
    _lastPaths = pathSet;
    _timer.start();

    QStringList changedPaths;
    QSet<QString> seen;
    for (const QString &path : paths) {
        // Clearing the path is how the self-test passes, since its timeout checks whether the path
        // is still set.
        if (!_testNotificationPath.isEmpty() && Utility::fileNamesEqual(path, _testNotificationPath))
            _testNotificationPath.clear();

        const QString lockFilePattern = FileSystem::filePathLockFilePatternMatch(path);
        const FileSystem::FileLockingInfo lockInfo = FileSystem::lockFileTargetFilePath(path, lockFilePattern);
        // Vanished lock files count only if the account offers file locking, while new ones are
        // recorded regardless. Each branch removes the file from the other set, so a file is in
        // one set at most and its latest recorded state wins.
        if (_shouldWatchForFileUnlocking && lockInfo.lockState == FileSystem::FileLockingInfo::Unlocked
            && !lockInfo.lockedFilePath.isEmpty()) {
            _lockedFiles.remove(lockInfo.lockedFilePath);
            _unlockedFiles.insert(lockInfo.lockedFilePath);
        }
        if (lockInfo.lockState == FileSystem::FileLockingInfo::Locked && !lockInfo.lockedFilePath.isEmpty()) {
            _unlockedFiles.remove(lockInfo.lockedFilePath);
            _lockedFiles.insert(lockInfo.lockedFilePath);
        }

        // Drops empty and repeated paths but keeps the order of arrival, which the set alone would
        // lose.
        if (!path.isEmpty() && !seen.contains(path)) {
            seen.insert(path);
            changedPaths.append(path);
        }
    }

    // Starting a running timer restarts it: while files are waiting, batches at 0 and 300 ms lead
    // to one report at 800 ms.
    if (!_lockedFiles.isEmpty() || !_unlockedFiles.isEmpty())
        _lockChangeDebouncingTimer.start();

    if (changedPaths.isEmpty())
        return;
    // A tree moved in brings every path below it; the log names the first ones only.
    if (changedPaths.size() <= maxLoggedPaths)
        qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changedPaths;
    else
        qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changedPaths.mid(0, maxLoggedPaths) << "and"
                                << changedPaths.size() - maxLoggedPaths << "more";
    for (const QString &path : std::as_const(changedPaths))
        Q_EMIT pathChanged(path);
}

void FolderWatcher::slotLockFileDetectedExternally(const QString &path)
{
    qCInfo(lcFolderWatcher) << "Lock file detected externally, probably a newly-uploaded office file: " << path;
    changeDetected(path);
}

void FolderWatcher::folderAccountCapabilitiesChanged()
{
    if (_accountState && _accountState->account())
        _shouldWatchForFileUnlocking = _accountState->account()->capabilities().filesLockAvailable();
}

void FolderWatcher::startNotificationTestWhenReady()
{
    // Polls once a second until init has run and the platform part is ready, because a file
    // touched earlier would go unnoticed and fail the test.
    if (!_d || !_d->isReady()) {
        QTimer::singleShot(readyRetryInterval, this, &FolderWatcher::startNotificationTestWhenReady);
        return;
    }
    const QString path = _testNotificationPath;
    if (path.isEmpty())
        return;
    if (QFile::exists(path)) {
        // Moving the time one second past the stored one guarantees a real change to a file left
        // by an earlier run. A missing file is created instead, which is a change in itself.
        const qint64 modTime = FileSystem::getModTime(path) + 1;
        qCDebug(lcFolderWatcher) << "setModTime" << path << modTime;
        FileSystem::setModTime(path, modTime);
    } else {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            qCWarning(lcFolderWatcher) << "Could not create the notification test file" << path << file.errorString();
    }
    FileSystem::setFileHidden(path, true);

    QTimer::singleShot(_notificationTestTimeout, this, [this, path] {
        // Only the test this timer belongs to may fail: an empty path means the notification came,
        // and a different one means a newer test has begun.
        if (_testNotificationPath.isEmpty() || _testNotificationPath != path)
            return;
        _testNotificationPath.clear();
        setUnreliable(tr("The watcher did not receive a test notification."));
    });
}

void FolderWatcher::lockChangeDebouncingTimerTimedOut()
{
    if (!_unlockedFiles.isEmpty()) {
        // The set is emptied before the signal goes out, so lock changes reported by a connected
        // slot land in a fresh set and are not wiped afterwards.
        const QSet<QString> unlocked = std::exchange(_unlockedFiles, {});
        Q_EMIT filesLockReleased(unlocked);
    }
    if (!_lockedFiles.isEmpty()) {
        const QSet<QString> locked = std::exchange(_lockedFiles, {});
        Q_EMIT filesLockImposed(locked);
        Q_EMIT lockedFilesFound(locked);
    }
}

// The flag drops before the signal is emitted, so a slot that calls isReliable() already gets
// false.
void FolderWatcher::setUnreliable(const QString &message)
{
    // Partial local discovery trusts the watcher to have seen every change; from now on the
    // folder must look at the whole tree.
    _isReliable = false;
    Q_EMIT becameUnreliable(message);
}

} // namespace TLN
