/*
 * Turns the inotify events of one folder tree into batches of changed paths, on a thread of its
 * own. run() repeats watchRoot() until the root has a watch, then stays in watchChanges() until
 * that watch is gone or a stop is asked for. Events pass from readEvents() to handleEvent(), which
 * also keeps the two maps between watch numbers and directory paths in step with the tree. Those
 * maps belong to the running thread; other threads reach it through atomics and an eventfd that
 * ends its poll. FolderWatcherPrivate connects the signals, starts the thread, and joins it when
 * destroyed.
 */
#include "folderwatcher_linux.h"

#include "common/utility.h"
#include "folderwatcher.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcFolderWatcherLinux, "corvath.gui.folderwatcher.linux", QtInfoMsg)

namespace {

// IN_ONLYDIR makes the kernel answer ENOTDIR for anything but a directory, which addWatch() takes
// without a warning. IN_EXCL_UNLINK silences files that are already unlinked but still held open
// by some process.
constexpr quint32 watchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE
    | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR | IN_DONT_FOLLOW;

// A folder that cannot be watched (gone, no access) is tried again this often.
constexpr int retryIntervalMs = 2000;
// Events that follow each other this closely belong to one change (a save writes, closes and
// sets times); they are gathered for at most settleLimitMs before they leave the thread.
constexpr int settleStepMs = 10;
constexpr qint64 settleLimitMs = 100;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isHiddenName(const char *name)
{
    return name[0] == '.';
}

} // namespace

// The path gets its closing slash here because child paths are built as directory plus name: "/s/"
// and "a" give "/s/a". The eventfd does not block, so drainWakeUp() returns at once when no
// wake-up is pending.
WatcherThread::WatcherThread(const QString &path)
    : _path(Utility::trailingSlashPath(path))
    , _wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (_wakeFd < 0)
        qCWarning(lcFolderWatcherLinux) << "Could not create the stop event:" << systemError(errno);
}

WatcherThread::~WatcherThread()
{
    if (_inotifyFd >= 0)
        ::close(_inotifyFd);
    if (_wakeFd >= 0)
        ::close(_wakeFd);
}

void WatcherThread::stop()
{
    // The flag is set before the write: a thread woken by the descriptor drains it and looks at
    // _done next, and would go back to sleep if it still read 0.
    _done = 1;
    if (_wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const auto written = ::write(_wakeFd, &one, sizeof(one));
    }
}

void WatcherThread::setHeld(bool held)
{
    _held = held;
    if (_wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const auto written = ::write(_wakeFd, &one, sizeof(one));
    }
}

void WatcherThread::run()
{
    _systemThreadId = int(::gettid());
    // Both descriptors exist before the thread starts (see FolderWatcherPrivate), so a stop that
    // comes early is never lost.
    while (!_done) {
        if (_rootWd < 0 && !watchRoot()) {
            // This wait is the pause between two attempts, and a stop cuts it short. After a plain
            // timeout the drain finds nothing to read and returns.
            waitForEvents(retryIntervalMs);
            drainWakeUp();
            continue;
        }
        watchChanges();
    }
    qCDebug(lcFolderWatcherLinux) << "Received stop event, aborting folder watcher thread";
}

bool WatcherThread::watchRoot()
{
    if (_inotifyFd < 0) {
        _inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_inotifyFd < 0) {
            const int error = errno;
            qCWarning(lcFolderWatcherLinux)
                << "Failed to create an inotify instance for" << _path << ", error:" << systemError(error);
            if (error == EMFILE)
                tellUnreliable(tr("The system allows no more file watchers for this user. "
                                  "Raise the limit fs.inotify.max_user_instances to watch this folder."));
            return false;
        }
    }
    if (addWatch(_path) != 0)
        return false;
    _rootWd = _watchOfDir.value(_path, -1);
    // The root is already in the maps, so the walk's own addWatch() for it returns 0 and the walk
    // goes on to the subdirectories. WatchOnly reports no entries, which is why the null pointers
    // are never followed.
    walk(_path, Walk::WatchOnly, nullptr, nullptr);
    if (_done)
        return false;
    Q_EMIT ready();
    if (std::exchange(_rootLost, false)) {
        // What happened while the folder was not watched is unknown.
        Q_EMIT lostChanges();
        Q_EMIT changed(QStringList { _path });
    }
    return true;
}

// Closing the inotify descriptor frees its watches and discards queued events, so the maps only
// need emptying. _toldUnreliable is kept: a fresh start must not repeat the message.
void WatcherThread::closeWatches()
{
    if (_inotifyFd >= 0)
        ::close(_inotifyFd);
    _inotifyFd = -1;
    _rootWd = -1;
    _dirOfWatch.clear();
    _watchOfDir.clear();
    _watchCount = 0;
}

void WatcherThread::tellUnreliable(const QString &message)
{
    if (std::exchange(_toldUnreliable, true))
        return;
    Q_EMIT unreliable(message);
}

void WatcherThread::watchChanges()
{
    while (!_done && _rootWd >= 0) {
        // False means a wake-up or a failed poll. After the drain the loop condition looks at
        // _done again; events that were waiting as well stay in the kernel's queue for the next
        // round.
        if (!waitForEvents(-1)) {
            drainWakeUp();
            continue;
        }
        QStringList batch;
        QSet<QString> seen;
        bool overflow = false;
        QElapsedTimer settle;
        settle.start();
        // Events at 0, 6 and 12 ms end up in one batch; a gap of 10 ms closes it. A stream without
        // gaps is cut once 100 ms have passed, so a busy folder still reports.
        while (readEvents(&batch, &seen, &overflow) && !_done && !_held && settle.elapsed() < settleLimitMs
            && waitForEvents(settleStepMs)) { }
        if (_done)
            return;
        if (overflow) {
            qCDebug(lcFolderWatcherLinux) << "The queue of changes overflowed! Triggering a generic change";
            Q_EMIT lostChanges();
            // The lost events may have made, moved or removed directories: the watches start
            // afresh, so that none is missing or stands under an old name.
            closeWatches();
            // If the folder cannot be watched at this moment, _rootWd stays -1 and this loop ends.
            // run() then keeps trying, and _rootLost makes the later success announce the gap.
            if (!watchRoot())
                _rootLost = true;
            batch = QStringList { _path };
        }
        if (!batch.isEmpty())
            Q_EMIT changed(batch);
    }
}

bool WatcherThread::waitForEvents(int timeoutMs)
{
    pollfd fds[2] = { { _wakeFd, POLLIN, 0 }, { _inotifyFd, POLLIN, 0 } };
    // While held, or without an inotify descriptor, only the wake-up is polled. Otherwise waiting
    // events would end each poll at once and a held thread would spin.
    const nfds_t count = (_held || _inotifyFd < 0) ? 1 : 2;
    int result;
    do {
        result = ::poll(fds, count, timeoutMs);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        qCWarning(lcFolderWatcherLinux) << "poll failed:" << systemError(errno);
        return false;
    }
    // When both descriptors are ready the wake-up wins, so a steady flow of events cannot delay a
    // stop.
    return count == 2 && (fds[1].revents & POLLIN) && !(fds[0].revents & POLLIN);
}

void WatcherThread::drainWakeUp()
{
    quint64 value = 0;
    [[maybe_unused]] const auto read = ::read(_wakeFd, &value, sizeof(value));
}

bool WatcherThread::readEvents(QStringList *batch, QSet<QString> *seen, bool *overflow)
{
    alignas(inotify_event) char buffer[65536];
    bool gotAny = false;
    // The descriptor is tested each round because handleEvent() closes it when the root goes away.
    // Events left in the buffer then find no entry in _dirOfWatch and are dropped.
    while (_inotifyFd >= 0) {
        const ssize_t length = ::read(_inotifyFd, buffer, sizeof(buffer));
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                qCWarning(lcFolderWatcherLinux) << "Reading changes failed:" << systemError(errno);
            break;
        }
        if (length == 0)
            break;
        gotAny = true;
        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            // The name field is padded and its size is in len: with a header of 16 bytes and a len
            // of 16, the next event starts 32 bytes further on.
            offset += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                *overflow = true;
                continue;
            }
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            handleEvent(event->wd, event->mask, name, batch, seen);
        }
    }
    return gotAny;
}

void WatcherThread::handleEvent(int wd, quint32 mask, const QString &name, QStringList *batch, QSet<QString> *seen)
{
    const auto dirIt = _dirOfWatch.constFind(wd);
    if (dirIt == _dirOfWatch.constEnd())
        return; // a watch dropped a moment ago
    const QString dirPath = *dirIt;
    const auto report = [&](const QString &path) {
        if (!seen->contains(path)) {
            seen->insert(path);
            batch->append(path);
        }
    };

    // The kernel sends IN_IGNORED whenever a watch ends. Watches removed by dropWatchesBelow() are
    // already forgotten and stop at the lookup above, so those that get here ended without that
    // call, for example because the directory was deleted.
    if (mask & IN_IGNORED) {
        const bool wasRoot = wd == _rootWd;
        forgetWatch(wd);
        if (wasRoot) {
            qCWarning(lcFolderWatcherLinux) << "The watched folder went away:" << _path;
            report(_path);
            closeWatches();
            _rootLost = true;
        }
        return;
    }
    if (name.isEmpty()) {
        // Events of a directory about itself; its parent reports them by name, except for the root.
        if (wd == _rootWd && (mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
            report(_path);
        return;
    }

    const QString path = dirPath + name;
    if (mask & IN_ISDIR) {
        if (!(mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM))) {
            qCDebug(lcFolderWatcherLinux) << "Skipping syncing of" << path;
            return;
        }
        report(path);
        // A move within the tree arrives as moved-from and moved-to. The first drops the watches
        // under the old path, the second sets them under the new one; without the drop, later
        // events would carry old paths.
        if (mask & IN_MOVED_FROM)
            dropWatchesBelow(Utility::trailingSlashPath(path));
        if (mask & (IN_CREATE | IN_MOVED_TO))
            walk(Utility::trailingSlashPath(path), Walk::WatchAndReport, batch, seen);
        return;
    }
    report(path);
}

void WatcherThread::walk(const QString &dirPath, Walk mode, QStringList *batch, QSet<QString> *seen)
{
    // Depth first with an explicit stack; `reported` tells whether entries below are reported
    // (not below a hidden directory).
    struct Pending
    {
        QString path;
        bool reported;
    };
    QList<Pending> stack { { dirPath, mode == Walk::WatchAndReport } };
    while (!stack.isEmpty() && !_done) {
        const Pending current = stack.takeLast();
        // The watch comes before the listing: an entry made in between shows up in the listing, as
        // an event, or in both, and `seen` folds the two within a batch. In the other order it
        // could be missed.
        const int error = addWatch(current.path);
        if (error != 0 && error != ENOSPC)
            continue; // gone or unreadable; past the system's limit the entries are still reported
        DIR *dir = ::opendir(QFile::encodeName(current.path).constData());
        if (!dir)
            continue;
        while (const dirent *entry = ::readdir(dir)) {
            const char *entryName = entry->d_name;
            if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0)
                continue;
            const QString entryPath = current.path + QFile::decodeName(entryName);
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info
                {
                };
                // Some file systems do not fill in d_type. lstat() does not follow links, so a
                // link to a directory is not descended into and cannot lead the walk in circles.
                isDir = ::lstat(QFile::encodeName(entryPath).constData(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            // Below a new "/s/new/", neither ".cache" nor ".cache/x" is reported, yet ".cache/" is
            // still pushed on the stack and gets its watch.
            const bool reported = current.reported && !isHiddenName(entryName);
            if (reported && !seen->contains(entryPath)) {
                seen->insert(entryPath);
                batch->append(entryPath);
            }
            if (isDir)
                stack.append({ entryPath + QLatin1Char('/'), reported });
        }
        ::closedir(dir);
    }
}

int WatcherThread::addWatch(const QString &dirPath)
{
    if (_watchOfDir.contains(dirPath))
        return 0;
    int wd = -1;
    // Preset for the case that the limit below prevents the call: with a limit of 2 and two
    // watches, the third directory is treated just like a refusal by the kernel.
    int error = ENOSPC;
    const int limit = _watchLimit;
    if (limit < 0 || _watchCount < limit) {
        wd = ::inotify_add_watch(_inotifyFd, QFile::encodeName(dirPath).constData(), watchMask);
        error = errno;
    }
    if (wd < 0) {
        if (error == ENOSPC) {
            if (!_toldUnreliable)
                qCWarning(lcFolderWatcherLinux) << "The system refused another watch at" << dirPath;
            tellUnreliable(tr("This folder has more subfolders than the system lets one user watch, so changes "
                              "in some of them go unnoticed. Raise the limit fs.inotify.max_user_watches to "
                              "watch them all."));
        } else if (error != ENOENT && error != ENOTDIR) {
            qCWarning(lcFolderWatcherLinux) << "Failed to watch" << dirPath << ", error:" << systemError(error);
        }
        return error;
    }
    // A directory moved within the tree keeps its watch; the kernel hands out the same number.
    const auto old = _dirOfWatch.constFind(wd);
    // The old path must leave _watchOfDir, or two paths would lead to one watch. The count stays,
    // as no watch was added.
    if (old != _dirOfWatch.constEnd())
        _watchOfDir.remove(*old);
    else
        ++_watchCount;
    _dirOfWatch.insert(wd, dirPath);
    _watchOfDir.insert(dirPath, wd);
    return 0;
}

// The closing slash in dirPath protects siblings: "/s/a/" matches itself and "/s/a/b/", but not
// "/s/ab/". The numbers are collected first because forgetWatch() removes entries from the hash
// that is being iterated.
void WatcherThread::dropWatchesBelow(const QString &dirPath)
{
    QList<int> dropped;
    for (auto it = _watchOfDir.constBegin(); it != _watchOfDir.constEnd(); ++it) {
        if (it.key().startsWith(dirPath))
            dropped.append(it.value());
    }
    for (const int wd : std::as_const(dropped)) {
        ::inotify_rm_watch(_inotifyFd, wd);
        forgetWatch(wd);
    }
}

void WatcherThread::forgetWatch(int wd)
{
    const auto it = _dirOfWatch.find(wd);
    if (it == _dirOfWatch.end())
        return;
    _watchOfDir.remove(*it);
    _dirOfWatch.erase(it);
    --_watchCount;
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *parent, const QString &path)
    : _parent(parent)
    , _thread(std::make_unique<WatcherThread>(path))
{
    // The connections are made before the start so that no early signal is missed. The signals are
    // emitted in run(), on the new thread, so Qt queues them for receivers living elsewhere.
    connect(_thread.get(), &WatcherThread::changed, _parent,
        qOverload<const QStringList &>(&FolderWatcher::changeDetected));
    connect(_thread.get(), &WatcherThread::lostChanges, _parent, &FolderWatcher::lostChanges);
    connect(_thread.get(), &WatcherThread::unreliable, _parent,
        [this](const QString &message) { _parent->setUnreliable(message); });
    connect(_thread.get(), &WatcherThread::ready, this, [this] { _ready = 1; });
    _thread->start(QThread::InheritPriority);
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    // Both calls must come before _thread is released: a QThread must not be destroyed while it
    // runs.
    _thread->stop();
    _thread->wait();
}

} // namespace TLN
