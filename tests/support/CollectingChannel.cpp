/*
 * Keeps logged messages in a vector under a mutex; accessors copy it or swap it out under the same
 * lock.
 */
#include <support/CollectingChannel.h>

#include <utility>

namespace test_support
{

void CollectingChannel::log(const Poco::Message & msg)
{
    // Runs before the lock is taken, so the callback may call messages() or take() without
    // deadlocking.
    if (on_message)
        on_message(msg);
    std::lock_guard lock(mutex);
    logged.push_back(msg);
}

std::vector<Poco::Message> CollectingChannel::messages() const
{
    std::lock_guard lock(mutex);
    return logged;
}

std::vector<Poco::Message> CollectingChannel::take()
{
    std::lock_guard lock(mutex);
    // Leaves an empty vector behind, so later messages start a fresh list.
    return std::exchange(logged, {});
}

void CollectingChannel::clear()
{
    std::lock_guard lock(mutex);
    logged.clear();
}

}
