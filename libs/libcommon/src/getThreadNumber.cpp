/*
 * A process-wide atomic counter hands out numbers, which a thread-local variable caches per
 * thread.
 */
#include <common/getThreadNumber.h>

#include <atomic>

namespace
{

std::atomic<unsigned> threads{0};
thread_local unsigned thread_number = 0;

}

unsigned getThreadNumber()
{
    if (thread_number == 0) [[unlikely]]
        thread_number = threads.fetch_add(1, std::memory_order_relaxed) + 1;
    return thread_number;
}
