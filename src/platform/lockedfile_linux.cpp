/*
 * Takes, changes or drops an advisory flock lock on an open descriptor and reports success, or
 * else the errno as text.
 */
#include "platform/lockedfile.h"

#include <cerrno>
#include <cstring>

#include <sys/file.h>

namespace TLN::Platform {

bool lockFile(int fd, FileLock mode, bool block, QString *error, bool *heldElsewhere)
{
    int operation = LOCK_UN;
    if (mode == FileLock::Shared)
        operation = LOCK_SH;
    else if (mode == FileLock::Exclusive)
        operation = LOCK_EX;
    if (!block && mode != FileLock::None)
        operation |= LOCK_NB;
    int result = 0;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    const int failure = result == 0 ? 0 : errno;
    // Written on success too, as false, so a caller may pass an uninitialised flag and still read
    // it afterwards.
    if (heldElsewhere)
        *heldElsewhere = failure == EWOULDBLOCK;
    if (failure != 0 && error)
        *error = QString::fromLocal8Bit(std::strerror(failure));
    return result == 0;
}

} // namespace TLN::Platform
