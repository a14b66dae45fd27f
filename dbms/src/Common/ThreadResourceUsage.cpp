/*
 * Takes readings of the calling thread's resource use, from getrusage and from the kernel's task
 * statistics. It turns the difference between an older and a newer reading into profile event
 * increments. A caller keeps the last reading, takes a new one with `current`, passes both to
 * `incrementProfileEvents`, then keeps the new one. Times are held in nanoseconds and counted in
 * whole microseconds.
 */
#include <Common/ThreadResourceUsage.h>

#include <Common/TaskStatsInfoGetter.h>

#include <sys/resource.h>

namespace ProfileEvents
{
    extern const Event RealTimeMicroseconds;
    extern const Event UserTimeMicroseconds;
    extern const Event SystemTimeMicroseconds;
    extern const Event SoftPageFaults;
    extern const Event HardPageFaults;
    extern const Event OSIOWaitMicroseconds;
    extern const Event OSCPUWaitMicroseconds;
    extern const Event OSCPUVirtualTimeMicroseconds;
    extern const Event OSReadBytes;
    extern const Event OSWriteBytes;
    extern const Event OSReadChars;
    extern const Event OSWriteChars;
}

namespace DB
{

namespace
{

/// A reading that went backwards (a failed read, a counter the kernel reset) counts nothing.
UInt64 growth(UInt64 last, UInt64 now)
{
    return now > last ? now - last : 0;
}

UInt64 nanoseconds(const ::timeval & time)
{
    // Seconds and microseconds both become nanoseconds: 2 s and 500000 µs give 2,500,000,000.
    return static_cast<UInt64>(time.tv_sec) * 1000000000ULL + static_cast<UInt64>(time.tv_usec) * 1000U;
}

}

// Only the caller's own thread is read (RUSAGE_THREAD). The real time comes from the caller, so a
// reading can be stamped with a moment the caller also keeps, as ThreadStatus does with the query
// start.
RUsageCounters RUsageCounters::current(UInt64 real_time_)
{
    ::rusage usage{};
    // RUSAGE_THREAD fails only for a bad pointer; a zeroed reading then counts nothing.
    ::getrusage(RUSAGE_THREAD, &usage);
    return {
        .real_time = real_time_,
        .user_time = nanoseconds(usage.ru_utime),
        .sys_time = nanoseconds(usage.ru_stime),
        .soft_page_faults = static_cast<UInt64>(usage.ru_minflt),
        .hard_page_faults = static_cast<UInt64>(usage.ru_majflt),
    };
}

void RUsageCounters::incrementProfileEvents(const RUsageCounters & last, const RUsageCounters & now, ProfileEvents::Counters & counters)
{
    // Times go from nanoseconds to whole microseconds and the remainder is dropped, not carried: a
    // growth of 2,999 ns counts 2.
    counters.increment(ProfileEvents::RealTimeMicroseconds, growth(last.real_time, now.real_time) / 1000U);
    counters.increment(ProfileEvents::UserTimeMicroseconds, growth(last.user_time, now.user_time) / 1000U);
    counters.increment(ProfileEvents::SystemTimeMicroseconds, growth(last.sys_time, now.sys_time) / 1000U);
    // Page faults are plain counts and are added as they are.
    counters.increment(ProfileEvents::SoftPageFaults, growth(last.soft_page_faults, now.soft_page_faults));
    counters.increment(ProfileEvents::HardPageFaults, growth(last.hard_page_faults, now.hard_page_faults));
}

TasksStatsCounters TasksStatsCounters::current(TaskStatsInfoGetter & getter, Int32 tid)
{
    TasksStatsCounters result;
    // A failure of getStat passes straight to the caller, so no partly filled reading is ever
    // returned.
    getter.getStat(result.stat, tid);
    return result;
}

void TasksStatsCounters::incrementProfileEvents(const TasksStatsCounters & last, const TasksStatsCounters & now, ProfileEvents::Counters & counters)
{
    // The kernel's delay and virtual run totals are in nanoseconds and are counted here in
    // microseconds, like the getrusage times.
    counters.increment(ProfileEvents::OSCPUWaitMicroseconds, growth(last.stat.cpu_delay_total, now.stat.cpu_delay_total) / 1000U);
    counters.increment(ProfileEvents::OSIOWaitMicroseconds, growth(last.stat.blkio_delay_total, now.stat.blkio_delay_total) / 1000U);
    counters.increment(ProfileEvents::OSCPUVirtualTimeMicroseconds,
                       growth(last.stat.cpu_run_virtual_total, now.stat.cpu_run_virtual_total) / 1000U);

    // Version 2 records have no I/O accounting.
    if (now.stat.version <= 2)
        return;
    // Characters are what the thread passed through read and write calls; bytes are what actually
    // reached or came from storage, so the two can differ.
    counters.increment(ProfileEvents::OSReadChars, growth(last.stat.read_char, now.stat.read_char));
    counters.increment(ProfileEvents::OSWriteChars, growth(last.stat.write_char, now.stat.write_char));
    counters.increment(ProfileEvents::OSReadBytes, growth(last.stat.read_bytes, now.stat.read_bytes));
    counters.increment(ProfileEvents::OSWriteBytes, growth(last.stat.write_bytes, now.stat.write_bytes));
}

}
