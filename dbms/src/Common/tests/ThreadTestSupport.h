#pragma once

#include <Common/ThreadStatus.h>
#include <common/Types.h>

#include <time.h>

/// Helpers of the threading layer's tests: a status that opens its protected parts to tests, and
/// processor time to burn.

namespace thread_test
{

/// A status whose protected parts the tests reach, as the query layer would.
class TestThreadStatus : public DB::ThreadStatus
{
public:
    using ThreadStatus::assertState;
    using ThreadStatus::initPerformanceCounters;
    using ThreadStatus::queries_started;
    using ThreadStatus::query_start_time;
    using ThreadStatus::query_start_time_nanoseconds;
    using ThreadStatus::taskstats_getter;
    using ThreadStatus::thread_group;
    using ThreadStatus::thread_state;
};

inline UInt64 threadProcessorNanoseconds()
{
    ::timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<UInt64>(now.tv_sec) * 1000000000ULL + static_cast<UInt64>(now.tv_nsec);
}

/// Spins until the calling thread has used `nanoseconds` more of processor time.
inline void burnProcessorTime(UInt64 nanoseconds)
{
    const UInt64 until = threadProcessorNanoseconds() + nanoseconds;
    volatile UInt64 sink = 0;
    while (threadProcessorNanoseconds() < until)
        for (int i = 0; i < 1000; ++i)
            sink = sink + static_cast<UInt64>(i);
}

}
