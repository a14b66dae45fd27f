#pragma once

#include <Common/MemoryTracker.h>
#include <Common/ProfileEvents.h>

namespace DB
{

/// What a worker thread carries for its own accounting: event counters that also count into the
/// process counters, and its own memory tracker. Built on the stack of the thread it describes,
/// which it serves as the current status until it is destroyed there.
class ThreadStatus
{
public:
    ThreadStatus();
    ~ThreadStatus();

    ThreadStatus(const ThreadStatus &) = delete;
    ThreadStatus & operator=(const ThreadStatus &) = delete;

    ProfileEvents::Counters performance_counters{VariableContext::Thread, &ProfileEvents::global_counters};
    MemoryTracker memory_tracker{VariableContext::Thread};
};

}
