/*
 * Static helpers that act on the calling thread's ThreadStatus through the thread-local pointer
 * current_thread. Each one checks that pointer first and falls back to a default or does nothing
 * when it is null.
 */
#include <Common/CurrentThread.h>

#include <Common/Exception.h>
#include <Common/ThreadStatus.h>
#include <IO/WriteHelpers.h>
#include <common/getThreadNumber.h>

namespace DB
{

namespace ErrorCodes
{
    extern const int LOGICAL_ERROR;
}

// Zero when a thread starts; a thread has a status only once something stores a pointer here.
constinit thread_local ThreadStatus * current_thread = nullptr;

ThreadStatus & CurrentThread::get()
{
    if (!current_thread)
        throw Exception("Thread #" + toString(getThreadNumber()) + " status was not initialized", ErrorCodes::LOGICAL_ERROR);
    return *current_thread;
}

ProfileEvents::Counters & CurrentThread::getProfileEvents()
{
    // Without a status, events go to the process-wide counters, so they are still counted.
    return current_thread ? current_thread->performance_counters : ProfileEvents::global_counters;
}

MemoryTracker * CurrentThread::getMemoryTracker()
{
    return current_thread ? &current_thread->memory_tracker : nullptr;
}

std::shared_ptr<ThreadGroupStatus> CurrentThread::getGroup()
{
    return current_thread ? current_thread->thread_group : nullptr;
}

void CurrentThread::updatePerformanceCounters()
{
    if (current_thread)
        current_thread->updatePerformanceCounters();
}

void CurrentThread::updateProgressIn(const Progress & value)
{
    if (current_thread)
        current_thread->progress_in.incrementPiecewiseAtomically(value);
}

void CurrentThread::updateProgressOut(const Progress & value)
{
    if (current_thread)
        current_thread->progress_out.incrementPiecewiseAtomically(value);
}

void CurrentThread::attachInternalTextLogsQueue(const std::shared_ptr<InternalTextLogsQueue> & logs_queue)
{
    if (current_thread)
        current_thread->attachInternalTextLogsQueue(logs_queue);
}

std::shared_ptr<InternalTextLogsQueue> CurrentThread::getInternalTextLogsQueue()
{
    if (!current_thread || current_thread->thread_state == ThreadStatus::Died)
        return nullptr;
    // logs_queue_ptr is a weak reference, so the thread does not keep the queue alive; lock()
    // gives null once the owners have dropped it.
    return current_thread->logs_queue_ptr.lock();
}

}
