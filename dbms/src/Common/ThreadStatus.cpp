#include <Common/ThreadStatus.h>

#include <Common/CurrentThread.h>

namespace DB
{

ThreadStatus::ThreadStatus()
{
    memory_tracker.setDescription("(for thread)");
    current_thread = this;
}

ThreadStatus::~ThreadStatus()
{
    current_thread = nullptr;
}

}
