#pragma once

#include <Common/ProfileEvents.h>

class MemoryTracker;

namespace DB
{

class ThreadStatus;

/// The calling thread's status, null on threads that have none (the programs' main threads).
extern thread_local ThreadStatus * current_thread;

/// Static access to the calling thread's status. A thread without one counts events into the
/// process counters only and charges no memory tracker.
class CurrentThread
{
public:
    static ProfileEvents::Counters & getProfileEvents();

    /// Null on a thread without a status.
    static MemoryTracker * getMemoryTracker();
};

}
