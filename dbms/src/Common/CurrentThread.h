#pragma once

#include <Common/ProfileEvents.h>

#include <memory>

class MemoryTracker;

namespace DB
{

class ThreadStatus;
struct ThreadGroupStatus;
struct Progress;
class InternalTextLogsQueue;

/// The calling thread's status, null on threads that have none (the programs' main threads).
/// Constant-initialised, so other units reach it without a call to a thread-local initialiser.
extern constinit thread_local ThreadStatus * current_thread;

/// Static access to the calling thread's status; each function acts on the calling thread alone.
/// A thread without a status counts events into the process counters only, charges no memory
/// tracker, and has no group, progress or log queue.
class CurrentThread
{
public:
    /// Returns the status; throws LOGICAL_ERROR "Thread #<number> status was not initialized"
    /// on a thread without one.
    static ThreadStatus & get();

    static ProfileEvents::Counters & getProfileEvents();

    /// Null on a thread without a status.
    static MemoryTracker * getMemoryTracker();

    /// Null on a thread without a status or without a group.
    static std::shared_ptr<ThreadGroupStatus> getGroup();

    static void updatePerformanceCounters();

    static void updateProgressIn(const Progress & value);
    static void updateProgressOut(const Progress & value);

    static void attachInternalTextLogsQueue(const std::shared_ptr<InternalTextLogsQueue> & logs_queue);

    /// Null without a status, once the queue is gone, or once the thread has died for its query.
    static std::shared_ptr<InternalTextLogsQueue> getInternalTextLogsQueue();
};

}
