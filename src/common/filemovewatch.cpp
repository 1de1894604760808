#include "filemovewatch.h"

#include <QFile>

#ifdef Q_OS_LINUX
#include <atomic>
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace TLN {

#ifdef Q_OS_LINUX
namespace {

// Closing an inotify handle that still watches something waits for the system to retire the
// watch, several milliseconds (more on a busy machine), and a journal closes its watch at the
// end of every sync. A watch removed on its own retires in the background instead: the handle
// is kept as the spare of the process, taken up by the next watch and closed, long retired,
// when another takes its place or at exit.
std::atomic<int> spareHandle { -1 };

void retireHandle(int handle)
{
    const int previous = spareHandle.exchange(handle);
    if (previous >= 0)
        ::close(previous);
}

int takeHandle()
{
    const int spare = spareHandle.exchange(-1);
    if (spare < 0)
        return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // What the removal of its last watch queued up belongs to no one any more.
    alignas(inotify_event) char buffer[4096];
    while (::read(spare, buffer, sizeof buffer) > 0) { }
    return spare;
}

} // namespace
#endif

FileMoveWatch::~FileMoveWatch()
{
    stop();
}

bool FileMoveWatch::watch(const QString &path)
{
    stop();
#ifdef Q_OS_LINUX
    const int handle = takeHandle();
    if (handle < 0)
        return false;
    // A removal shows as a change of the link count (the open file itself lives on), a rename
    // as a move; a new file put in its place comes with one of the two.
    const int watchId
        = inotify_add_watch(handle, QFile::encodeName(path).constData(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    if (watchId < 0) {
        retireHandle(handle);
        return false;
    }
    _handle = handle;
    _watchId = watchId;
    return true;
#else
    Q_UNUSED(path)
    return false;
#endif
}

void FileMoveWatch::stop()
{
#ifdef Q_OS_LINUX
    if (_handle >= 0) {
        inotify_rm_watch(_handle, _watchId);
        retireHandle(_handle);
    }
#endif
    _handle = -1;
    _watchId = -1;
}

bool FileMoveWatch::mayHaveMoved()
{
#ifdef Q_OS_LINUX
    if (_handle < 0)
        return true;
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    for (;;) {
        const ssize_t count = ::read(_handle, buffer, sizeof buffer);
        if (count > 0) {
            for (ssize_t offset = 0; offset < count;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                offset += ssize_t(sizeof(inotify_event)) + event->len;
                // An overflow has no watch of its own: events of this one may have been lost.
                if (event->wd != _watchId && !(event->mask & IN_Q_OVERFLOW))
                    continue;
                seen = true;
                // The watch is gone (the file's system went away, or an overflow lost events):
                // from now on only the path can tell.
                if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
                    stop();
                    return true;
                }
            }
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            stop();
        return seen || _handle < 0;
    }
#else
    return true;
#endif
}

} // namespace TLN
