#pragma once

#include <Common/MemoryTracker.h>
#include <Common/ProfileEvents.h>
#include <Common/Progress.h>
#include <common/Types.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace Poco
{
class Logger;
}

namespace DB
{

/// The per-thread record of a thread that works for the system: its number, its kernel thread id,
/// its own event counters (which also count into the process counters) and its own memory
/// tracker. It is built on the stack of the thread it describes and serves as that thread's
/// current status (`current_thread`, `CurrentThread`) until it is destroyed there. The owning
/// thread alone changes it; other threads may read its counters, progress and tracker (atomics).

/// The query layer's queue of log lines: the status only links to one; it is not defined here.
class InternalTextLogsQueue;

/// The group of threads of one query. No query exists in this system: only the link to the
/// group's log queue is kept, for ThreadStatus::attachInternalTextLogsQueue.
struct ThreadGroupStatus
{
    std::mutex mutex;
    /// Guarded by `mutex`.
    std::weak_ptr<InternalTextLogsQueue> logs_queue_ptr;
};

struct RUsageCounters;
struct TasksStatsCounters;
class TaskStatsInfoGetter;

class ThreadStatus
{
public:
    /// Must run on the thread it describes, which it then serves as the current status.
    ThreadStatus();
    /// Runs `deleter`, then leaves the thread without a current status.
    ~ThreadStatus();

    ThreadStatus(const ThreadStatus &) = delete;
    ThreadStatus & operator=(const ThreadStatus &) = delete;

    enum ThreadState
    {
        DetachedFromQuery = 0,
        AttachedToQuery,
        Died,
    };

    /// Counts in `performance_counters` (and so in the process counters) the real, user and system
    /// time and the page faults used since the last update or since construction, and the kernel's
    /// task statistics when `initPerformanceCounters` could get a taskstats getter.
    void updatePerformanceCounters();

    /// Links the thread, and its group when it has one, to the query's log queue.
    void attachInternalTextLogsQueue(const std::shared_ptr<InternalTextLogsQueue> & logs_queue);

    const UInt32 thread_number;
    const Int32 os_thread_id;

    ProfileEvents::Counters performance_counters{VariableContext::Thread, &ProfileEvents::global_counters};
    MemoryTracker memory_tracker{VariableContext::Thread};

    Progress progress_in;
    Progress progress_out;

    using Deleter = std::function<void()>;
    /// Run first by the destructor when set.
    Deleter deleter;

protected:
    /// Restarts the accounting: zeroes the counters and the tracker, takes new readings to count
    /// from, and gets a taskstats getter when the process may have one; without one the status
    /// goes on without task statistics.
    void initPerformanceCounters();

    /// Throws LOGICAL_ERROR "Unexpected thread state <state>[: <description>]" unless
    /// `thread_state` is one of `permitted_states`.
    void assertState(const std::initializer_list<int> & permitted_states, const char * description = nullptr) const;

    std::shared_ptr<ThreadGroupStatus> thread_group;
    std::atomic<int> thread_state{ThreadState::DetachedFromQuery};
    std::weak_ptr<InternalTextLogsQueue> logs_queue_ptr;

    UInt64 query_start_time_nanoseconds = 0;
    time_t query_start_time = 0;
    size_t queries_started = 0;

    Poco::Logger * log;

    std::unique_ptr<RUsageCounters> last_rusage;
    std::unique_ptr<TasksStatsCounters> last_taskstats;
    /// Null unless initPerformanceCounters could make one.
    std::unique_ptr<TaskStatsInfoGetter> taskstats_getter;

    friend class CurrentThread;
};

}
