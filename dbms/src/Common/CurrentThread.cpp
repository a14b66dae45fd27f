#include <Common/CurrentThread.h>

#include <Common/ThreadStatus.h>

namespace DB
{

thread_local ThreadStatus * current_thread = nullptr;

ProfileEvents::Counters & CurrentThread::getProfileEvents()
{
    return current_thread ? current_thread->performance_counters : ProfileEvents::global_counters;
}

MemoryTracker * CurrentThread::getMemoryTracker()
{
    return current_thread ? &current_thread->memory_tracker : nullptr;
}

}
