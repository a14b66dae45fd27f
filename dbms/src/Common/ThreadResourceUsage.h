#pragma once

#include <Common/ProfileEvents.h>
#include <common/Types.h>

#include <linux/taskstats.h>

namespace DB
{

class TaskStatsInfoGetter;

/// Readings of what one thread has used so far, from getrusage and from the kernel's task
/// statistics, and the event counts of the use between two readings. Plain values, read and
/// compared by the thread they describe.

/// The thread's resource usage at one moment; times in nanoseconds.
struct RUsageCounters
{
    UInt64 real_time = 0;
    UInt64 user_time = 0;
    UInt64 sys_time = 0;
    UInt64 soft_page_faults = 0;
    UInt64 hard_page_faults = 0;

    /// Returns the calling thread's usage, with `real_time_` (a monotonic clock's nanoseconds) as
    /// its real time.
    static RUsageCounters current(UInt64 real_time_);

    /// Counts in `counters` the use from `last` to `now`: RealTimeMicroseconds,
    /// UserTimeMicroseconds, SystemTimeMicroseconds, SoftPageFaults and HardPageFaults.
    static void incrementProfileEvents(const RUsageCounters & last, const RUsageCounters & now, ProfileEvents::Counters & counters);
};

/// The kernel's task statistics of a thread at one moment.
struct TasksStatsCounters
{
    ::taskstats stat{};

    /// Returns the statistics of thread `tid` through `getter`; throws NETLINK_ERROR.
    static TasksStatsCounters current(TaskStatsInfoGetter & getter, Int32 tid);

    /// Counts in `counters` the use from `last` to `now`: the processor and block I/O waits, the
    /// processor time, and, from record version 3 on, the characters and bytes read and written.
    static void incrementProfileEvents(const TasksStatsCounters & last, const TasksStatsCounters & now, ProfileEvents::Counters & counters);
};

}
