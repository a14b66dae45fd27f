#pragma once

#include <csignal>
#include <functional>
#include <pthread.h>

/// Signals that cut a blocked system call short: a handler that does nothing, installed without
/// SA_RESTART, so that the call returns early (EINTR, or a short read or write).

namespace test_support
{

/// Installs the handler for `signo`; restores the previous one on destruction.
class InterruptingSignal
{
public:
    /// Throws std::runtime_error when the handler cannot be installed.
    explicit InterruptingSignal(int signo_);
    ~InterruptingSignal();

    InterruptingSignal(const InterruptingSignal &) = delete;
    InterruptingSignal & operator=(const InterruptingSignal &) = delete;

private:
    int signo;
    struct sigaction previous = {};
};

/// Sends `signo` to `thread` every 20 ms, at most 20 times, until `repeated` holds, and waits up
/// to 200 ms for it after each: a signal that lands before the call blocks cuts nothing short.
void interruptUntil(pthread_t thread, int signo, const std::function<bool()> & repeated);

}
