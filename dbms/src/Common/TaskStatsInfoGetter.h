#pragma once

#include <common/Types.h>

struct taskstats;

namespace DB
{

/// Asks the kernel for the task statistics of one thread (delays waiting for a processor and for
/// block I/O, bytes read and written) over its own generic netlink socket. The kernel answers
/// only a process that holds CAP_NET_ADMIN; checkPermissions() tells whether this one may ask.
/// A getter is used by one thread at a time; the static functions may be called from any thread.
class TaskStatsInfoGetter
{
public:
    /// Opens and binds the socket, then learns the taskstats family number (once per process).
    /// Throws NETLINK_ERROR when any step fails; no socket is then left open.
    TaskStatsInfoGetter();
    ~TaskStatsInfoGetter();

    TaskStatsInfoGetter(const TaskStatsInfoGetter &) = delete;
    TaskStatsInfoGetter & operator=(const TaskStatsInfoGetter &) = delete;

    /// Fills `out_stats` with the kernel's statistics of thread `tid`; throws NETLINK_ERROR.
    void getStat(::taskstats & out_stats, Int32 tid);

    /// Returns the calling thread's kernel thread id.
    static Int32 getCurrentTID();

    /// Returns whether this process can have task statistics: it holds CAP_NET_ADMIN and a getter
    /// could be built. Decided on the first call that does not throw, then kept for the process.
    /// Throws NETLINK_ERROR only when the capabilities cannot be read.
    static bool checkPermissions();

private:
    int netlink_socket_fd = -1;
    UInt16 taskstats_family_id = 0;
};

}
