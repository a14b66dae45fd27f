#pragma once

#include <common/Types.h>

#include <time.h>

/// Measures elapsed time on one clock (CLOCK_MONOTONIC unless told otherwise). Starts at
/// construction; a stopped watch reports the same elapsed time until it is started again.
/// Not thread-safe: one owner at a time.
class Stopwatch
{
public:
    explicit Stopwatch(clockid_t clock_type_ = CLOCK_MONOTONIC) : clock_type(clock_type_) { start(); }

    void start()
    {
        start_ns = nanoseconds();
        is_running = true;
    }

    void stop()
    {
        stop_ns = nanoseconds();
        is_running = false;
    }

    void reset()
    {
        start_ns = 0;
        stop_ns = 0;
        is_running = false;
    }

    void restart() { start(); }

    UInt64 elapsed() const { return elapsedNanoseconds(); }
    UInt64 elapsedNanoseconds() const { return (is_running ? nanoseconds() : stop_ns) - start_ns; }
    UInt64 elapsedMicroseconds() const { return elapsedNanoseconds() / 1000U; }
    UInt64 elapsedMilliseconds() const { return elapsedNanoseconds() / 1000000UL; }
    double elapsedSeconds() const { return static_cast<double>(elapsedNanoseconds()) / 1000000000ULL; }

private:
    UInt64 nanoseconds() const
    {
        struct timespec ts;
        clock_gettime(clock_type, &ts);
        return static_cast<UInt64>(ts.tv_sec) * 1000000000ULL + static_cast<UInt64>(ts.tv_nsec);
    }

    UInt64 start_ns = 0;
    UInt64 stop_ns = 0;
    clockid_t clock_type;
    bool is_running = false;
};
