#pragma once

/// Whether the process holds a Linux capability (CAP_NET_ADMIN and its like, from
/// <linux/capability.h>). The capability sets are read once per process, on the first call, and
/// kept; later changes of the process's capabilities are not seen. Any thread may call it.

namespace DB
{

/// Returns whether bit `cap` of the process's effective capability set is set.
/// REQUIRES: cap < 32 (the sets are read in their first, 32-bit, version).
/// Throws DB::ErrnoException (NETLINK_ERROR) when the sets cannot be read; a later call tries again.
bool hasLinuxCapability(int cap);

}
