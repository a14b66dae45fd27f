/*
 * Installs a do-nothing handler without SA_RESTART, so that a signal ends a blocked call early,
 * and sends that signal to a thread again and again until the test sees the call cut short.
 */
#include <support/InterruptingSignal.h>

#include <support/Threads.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace test_support
{

InterruptingSignal::InterruptingSignal(int signo_) : signo(signo_)
{
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // No SA_RESTART here, so an interrupted call returns instead of resuming.
    action.sa_flags = 0;
    if (::sigaction(signo, &action, &previous) != 0)
        throw std::runtime_error("cannot install a signal handler");
}

InterruptingSignal::~InterruptingSignal()
{
    ::sigaction(signo, &previous, nullptr);
}

void interruptUntil(pthread_t thread, int signo, const std::function<bool()> & repeated)
{
    // The condition is checked before each attempt, so nothing is sent once it already holds.
    for (int attempt = 0; attempt < 20 && !repeated(); ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::pthread_kill(thread, signo);
        waitFor(repeated, std::chrono::milliseconds(200));
    }
}

}
