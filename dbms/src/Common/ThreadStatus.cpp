/*
 * Keeps the per-thread status. The constructor takes the first resource reading and makes the
 * object the thread's current status. `updatePerformanceCounters` counts the use since the
 * previous reading, and `initPerformanceCounters` zeroes the counters and rebases the readings at
 * a query start. Task statistics are counted only after `initPerformanceCounters` has made a
 * getter; before that, or after it fails, updates count the getrusage figures alone. The
 * destructor runs `deleter` and clears the current status.
 */
#include <Common/ThreadStatus.h>

#include <Common/CurrentThread.h>
#include <Common/Exception.h>
#include <Common/TaskStatsInfoGetter.h>
#include <Common/ThreadResourceUsage.h>
#include <IO/WriteHelpers.h>
#include <common/getThreadNumber.h>

#include <Poco/Logger.h>

#include <algorithm>

namespace DB
{

namespace ErrorCodes
{
    extern const int LOGICAL_ERROR;
}

namespace
{

UInt64 monotonicNanoseconds()
{
    ::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // A monotonic clock never steps back with the wall clock, so real-time growth between two
    // readings stays meaningful.
    return static_cast<UInt64>(now.tv_sec) * 1000000000ULL + static_cast<UInt64>(now.tv_nsec);
}

}

ThreadStatus::ThreadStatus()
    : thread_number(getThreadNumber())
    , os_thread_id(TaskStatsInfoGetter::getCurrentTID())
    , log(&Poco::Logger::get("ThreadStatus"))
    // The first update counts from here, not from the thread's start or the machine's.
    , last_rusage(std::make_unique<RUsageCounters>(RUsageCounters::current(monotonicNanoseconds())))
    , last_taskstats(std::make_unique<TasksStatsCounters>())
{
    memory_tracker.setDescription("(for thread)");
    current_thread = this;
}

ThreadStatus::~ThreadStatus()
{
    // An exception from `deleter` is logged and stopped here, because letting it leave a
    // destructor would end the program.
    if (deleter)
    {
        try
        {
            deleter();
        }
        catch (...)
        {
            tryLogCurrentException(log);
        }
    }
    // Cleared even when `deleter` threw, so the thread never keeps pointing at a status that is
    // being destroyed.
    current_thread = nullptr;
}

void ThreadStatus::updatePerformanceCounters()
{
    const RUsageCounters rusage = RUsageCounters::current(monotonicNanoseconds());
    // The increments are taken against the stored reading before it is replaced; storing first
    // would make every growth zero.
    RUsageCounters::incrementProfileEvents(*last_rusage, rusage, performance_counters);
    *last_rusage = rusage;

    if (!taskstats_getter)
        return;
    // On failure `last_taskstats` stays as it was, so the next successful update counts the whole
    // span since the last good reading.
    try
    {
        const TasksStatsCounters taskstats = TasksStatsCounters::current(*taskstats_getter, os_thread_id);
        TasksStatsCounters::incrementProfileEvents(*last_taskstats, taskstats, performance_counters);
        *last_taskstats = taskstats;
    }
    catch (...)
    {
        tryLogCurrentException(log);
    }
}

void ThreadStatus::initPerformanceCounters()
{
    performance_counters.resetCounters();
    memory_tracker.resetCounters();
    memory_tracker.setDescription("(for thread)");

    query_start_time_nanoseconds = monotonicNanoseconds();
    query_start_time = ::time(nullptr);
    ++queries_started;

    *last_rusage = RUsageCounters::current(query_start_time_nanoseconds);

    try
    {
        if (TaskStatsInfoGetter::checkPermissions())
        {
            // The getter is made once and kept across later calls.
            if (!taskstats_getter)
                taskstats_getter = std::make_unique<TaskStatsInfoGetter>();
            *last_taskstats = TasksStatsCounters::current(*taskstats_getter, os_thread_id);
        }
    }
    catch (...)
    {
        // Dropping the getter makes every later update skip the task statistics.
        taskstats_getter.reset();
        tryLogCurrentException("void DB::ThreadStatus::initPerformanceCounters()");
    }
}

void ThreadStatus::assertState(const std::initializer_list<int> & permitted_states, const char * description) const
{
    const int state = thread_state.load();
    if (std::find(permitted_states.begin(), permitted_states.end(), state) != permitted_states.end())
        return;

    // For example, state 1 with description "attach" gives "Unexpected thread state 1: attach".
    std::string message = "Unexpected thread state " + toString(state);
    if (description)
        message += std::string(": ") + description;
    throw Exception(message, ErrorCodes::LOGICAL_ERROR);
}

void ThreadStatus::attachInternalTextLogsQueue(const std::shared_ptr<InternalTextLogsQueue> & logs_queue)
{
    // The group's copy is written only under its mutex, which guards that field.
    logs_queue_ptr = logs_queue;
    if (thread_group)
    {
        std::lock_guard lock(thread_group->mutex);
        thread_group->logs_queue_ptr = logs_queue;
    }
}

}
