#pragma once

// Takes CAP_SYS_ADMIN out of the calling thread's effective capabilities for a while, as a
// user's own process lacks it. Capabilities belong to threads: the rest of the test process
// keeps its own, and the permitted set keeps it, so the destructor can raise it again.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TLN::Test {

inline bool threadHasEffectiveSysAdmin()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN);
}

class SysAdminCapabilityDropped
{
public:
    SysAdminCapabilityDropped()
    {
        if (::syscall(SYS_capget, &_header, _before) != 0)
            return;
        __user_cap_data_struct after[_LINUX_CAPABILITY_U32S_3];
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
            after[i] = _before[i];
        after[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
        _dropped = ::syscall(SYS_capset, &_header, after) == 0;
    }
    ~SysAdminCapabilityDropped()
    {
        if (_dropped)
            ::syscall(SYS_capset, &_header, _before);
    }
    SysAdminCapabilityDropped(const SysAdminCapabilityDropped &) = delete;
    SysAdminCapabilityDropped &operator=(const SysAdminCapabilityDropped &) = delete;

    /// False when the capability could not be taken away (the thread keeps whatever it had).
    bool dropped() const { return _dropped && !threadHasEffectiveSysAdmin(); }

private:
    __user_cap_header_struct _header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct _before[_LINUX_CAPABILITY_U32S_3] {};
    bool _dropped = false;
};

} // namespace TLN::Test
