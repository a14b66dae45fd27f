/*
 * Answers capability queries from a single snapshot of the process's capability sets. The snapshot
 * is taken by a raw capget syscall on the first call and kept in a function-local static.
 */
#include <Common/hasLinuxCapability.h>

#include <Common/Exception.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>

namespace DB
{

namespace ErrorCodes
{
    extern const int NETLINK_ERROR;
}

namespace
{

__user_cap_data_struct getCapabilities()
{
    __user_cap_header_struct request{.version = _LINUX_CAPABILITY_VERSION_1, .pid = getpid()};
    __user_cap_data_struct response{};
    if (0 != syscall(SYS_capget, &request, &response))
        throwFromErrno("Cannot do 'capget' syscall", ErrorCodes::NETLINK_ERROR, errno);
    return response;
}

}

bool hasLinuxCapability(int cap)
{
    assert(cap >= 0 && cap < 32);
    // If getCapabilities throws, the static is left uninitialised, which is what lets a later call
    // try again.
    static const __user_cap_data_struct capabilities = getCapabilities();
    // The shift is done on a uint32_t; cap 12, for example, tests mask 0x1000 of the effective
    // set.
    return (capabilities.effective & (uint32_t{1} << cap)) != 0;
}

}
