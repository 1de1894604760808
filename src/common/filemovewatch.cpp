#include "filemovewatch.h"

#include <QFile>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace TLN {

FileMoveWatch::~FileMoveWatch()
{
    stop();
}

bool FileMoveWatch::watch(const QString &path)
{
    stop();
#ifdef Q_OS_LINUX
    const int handle = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (handle < 0)
        return false;
    // A removal shows as a change of the link count (the open file itself lives on), a rename
    // as a move; a new file put in its place comes with one of the two.
    if (inotify_add_watch(handle, QFile::encodeName(path).constData(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
        ::close(handle);
        return false;
    }
    _handle = handle;
    return true;
#else
    Q_UNUSED(path)
    return false;
#endif
}

void FileMoveWatch::stop()
{
#ifdef Q_OS_LINUX
    if (_handle >= 0)
        ::close(_handle);
#endif
    _handle = -1;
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
            seen = true;
            for (ssize_t offset = 0; offset < count;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                // The watch is gone (the file's system went away, or an overflow lost events):
                // from now on only the path can tell.
                if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW))
                    stop();
                offset += ssize_t(sizeof(inotify_event)) + event->len;
            }
            if (_handle < 0)
                return true;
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
