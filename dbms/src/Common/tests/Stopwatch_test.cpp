#include <Common/Stopwatch.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

/// Waits until the clock has visibly moved on, without assuming how fast it moves.
void letTimePass(clockid_t clock_type)
{
    const Stopwatch reference(clock_type);
    while (reference.elapsedNanoseconds() < 2000)
    {
    }
}

struct ClockCase
{
    const char * name;
    clockid_t clock_type;
};

// The CPU-time clocks move only while this thread runs: the busy waits above make sure it does.
const ClockCase clocks[] = {
    {"MONOTONIC", CLOCK_MONOTONIC},
    {"MONOTONIC_RAW", CLOCK_MONOTONIC_RAW},
    {"BOOTTIME", CLOCK_BOOTTIME},
    {"THREAD_CPUTIME_ID", CLOCK_THREAD_CPUTIME_ID},
    {"PROCESS_CPUTIME_ID", CLOCK_PROCESS_CPUTIME_ID},
};

TEST(Stopwatch, StoppedWatchKeepsItsReading)
{
    for (const auto & c : clocks)
    {
        SCOPED_TRACE(c.name);
        Stopwatch watch(c.clock_type);
        letTimePass(c.clock_type);
        watch.stop();
        const UInt64 stopped_at = watch.elapsedNanoseconds();
        EXPECT_GE(stopped_at, 2000U);

        for (int round = 0; round < 3; ++round)
        {
            letTimePass(c.clock_type);
            EXPECT_EQ(watch.elapsedNanoseconds(), stopped_at);
            EXPECT_EQ(watch.elapsedMicroseconds(), stopped_at / 1000);
        }
    }
}

TEST(Stopwatch, RunningWatchGrows)
{
    for (const auto & c : clocks)
    {
        SCOPED_TRACE(c.name);
        const Stopwatch watch(c.clock_type);
        UInt64 previous = watch.elapsedNanoseconds();
        for (int round = 0; round < 5; ++round)
        {
            letTimePass(c.clock_type);
            const UInt64 now = watch.elapsedNanoseconds();
            EXPECT_GT(now, previous);
            previous = now;
        }
        // A reading taken while running never exceeds the one at stop.
        Stopwatch stopped(c.clock_type);
        letTimePass(c.clock_type);
        const UInt64 before_stop = stopped.elapsedNanoseconds();
        stopped.stop();
        EXPECT_GE(stopped.elapsedNanoseconds(), before_stop);
    }
}

TEST(Stopwatch, MicrosecondsAreWholeThousandsOfNanoseconds)
{
    Stopwatch watch;
    // Long enough for a reading past 1000 ns, so that the division shows.
    while (watch.elapsedNanoseconds() < 1500000)
    {
    }
    watch.stop();
    const UInt64 nanoseconds = watch.elapsedNanoseconds();
    EXPECT_EQ(watch.elapsedMicroseconds(), nanoseconds / 1000);
    EXPECT_EQ(watch.elapsedMilliseconds(), nanoseconds / 1000000);
    EXPECT_GE(watch.elapsedMicroseconds(), 1500U);
}

TEST(Stopwatch, MeasuresOnTheChosenClock)
{
    // A sleeping thread uses next to no CPU time, while the monotonic clock runs on. The CPU
    // watch spans the wall watch, so if it ignored its clock it could not read less.
    Stopwatch cpu(CLOCK_THREAD_CPUTIME_ID);
    Stopwatch wall(CLOCK_MONOTONIC);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wall.stop();
    cpu.stop();
    EXPECT_GE(wall.elapsedMicroseconds(), 20000U);
    EXPECT_LT(cpu.elapsedNanoseconds(), wall.elapsedNanoseconds());
}

}
