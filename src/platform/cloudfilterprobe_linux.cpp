#include "cloudfilterprobe.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TLN::Platform {

namespace {

bool hasEffectiveSysAdmin()
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // the calling thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN);
}

// The capability alone does not tell: a kernel built without fanotify, or a container whose
// seccomp profile refuses it, still fails. The trial group is the class the filter asks for.
bool contentEventsAvailable()
{
    const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

bool cloudFilterCanRun()
{
    return hasEffectiveSysAdmin() && contentEventsAvailable();
}

} // namespace TLN::Platform
