#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

/// For tests that involve other threads: run a body on a thread of its own, or wait for what
/// another thread does. Both block the calling thread until they are done.

namespace test_support
{

/// Runs `body` on a new thread, which starts without a thread status, and waits for it to end.
template <typename F>
void runOnNewThread(F && body)
{
    std::thread thread(std::forward<F>(body));
    thread.join();
}

/// Polls `condition` until it holds or `limit` passes; returns whether it held.
bool waitFor(const std::function<bool()> & condition, std::chrono::milliseconds limit);

}
