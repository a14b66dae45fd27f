/*
 * Tests MemoryTracker: charges checked against a limit and a fault probability, releases, parent
 * chains, the CurrentMetrics gauge each tracker mirrors, limit raising, resets, the blocker that
 * suspends accounting, CurrentMemoryTracker acting on the calling thread's ThreadStatus, and debug
 * logging. State snapshots a tracker's amount, peak and gauge so a test can show that a refused
 * charge changed nothing anywhere in a chain. Gauges are shared across the whole test binary, so
 * tests record a starting value, compare differences and check that destroying a tracker brings
 * the gauge back to the start. Threaded cases use runOnNewThread, or std::thread with a latch.
 */
#include <Common/CurrentThread.h>
#include <Common/Exception.h>
#include <Common/MemoryTracker.h>
#include <Common/ThreadStatus.h>

#include <support/CollectingChannel.h>
#include <support/DbException.h>
#include <support/Threads.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace DB::ErrorCodes
{
    extern const int MEMORY_LIMIT_EXCEEDED;
}

namespace CurrentMetrics
{
    extern const Metric MemoryTracking;
    extern const Metric MemoryTrackingInBackgroundProcessingPool;
    extern const Metric MemoryTrackingInBackgroundSchedulePool;
    extern const Metric MemoryTrackingForMerges;
}

namespace
{

using test_support::runOnNewThread;

constexpr Int64 KiB = 1024;
// 2^30 bytes, which is why a GiB-sized charge prints as "chunk of 1073741824 bytes".
constexpr Int64 GiB = Int64{1} << 30;

/// What an observer can see of a tracker: its account and the gauge it mirrors into.
struct State
{
    Int64 amount;
    Int64 peak;
    // Read from the shared metric when the snapshot is taken, so only differences between
    // snapshots in one test are meaningful.
    CurrentMetrics::Value gauge;
    // Defaulted equality compares all three fields, so one EXPECT_EQ on State catches a change to
    // any of them.
    bool operator==(const State &) const = default;
};

// Lets gtest print State values in failure messages.
std::ostream & operator<<(std::ostream & out, const State & state)
{
    return out << "{amount " << state.amount << ", peak " << state.peak << ", gauge " << state.gauge << "}";
}

State stateOf(const MemoryTracker & tracker, CurrentMetrics::Metric metric)
{
    return {tracker.get(), tracker.getPeak(), CurrentMetrics::values[metric].load()};
}

/// Checks that `action` is refused as a memory charge is: MEMORY_LIMIT_EXCEEDED with exactly `message`.
testing::AssertionResult refusedWith(const std::function<void()> & action, const std::string & message)
{
    return test_support::throwsDbException(action, DB::ErrorCodes::MEMORY_LIMIT_EXCEEDED, message);
}

testing::AssertionResult refused(const std::function<void()> & action)
{
    // Checks only the error code, so any message text passes.
    return test_support::throwsDbException(action, DB::ErrorCodes::MEMORY_LIMIT_EXCEEDED);
}


TEST(MemoryTrackerCharge, WithoutLimitOrFaultEveryChargeSucceedsAndNoRandomIsDrawn)
{
    MemoryTracker tracker;
    // Seeds, takes the first draw, then seeds again: if any alloc below drew a random number for
    // fault injection, the drand48 at the end would return a later value instead of first_draw.
    srand48(12345);
    const double first_draw = drand48();
    srand48(12345);

    Int64 expected_amount = 0;
    Int64 expected_peak = 0;
    // Zero, a negative size that shrinks the amount, and 2^40 and 2^50 show that no limit applies;
    // after -5 the peak stays at the earlier maximum.
    for (Int64 size : {Int64{1}, Int64{0}, Int64{1} << 40, Int64{123456789}, Int64{-5}, Int64{1} << 50})
    {
        SCOPED_TRACE(size);
        ASSERT_NO_THROW(tracker.alloc(size));
        expected_amount += size;
        expected_peak = std::max(expected_peak, expected_amount);
        EXPECT_EQ(tracker.get(), expected_amount);
        EXPECT_EQ(tracker.getPeak(), expected_peak);
    }
    EXPECT_EQ(drand48(), first_draw);
}

TEST(MemoryTrackerCharge, LimitBoundary)
{
    // Pins the numeric code that callers may rely on.
    EXPECT_EQ(DB::ErrorCodes::MEMORY_LIMIT_EXCEEDED, 241);

    struct Case
    {
        Int64 limit;
        Int64 before;
        Int64 size;
        bool accepted;
    };
    // A charge passes when before + size <= limit: with limit 1024 and 1000 held, 24 lands exactly
    // on 1024 and passes, while 25 would reach 1025 and is refused.
    const Case cases[] = {
        {1024, 0, 1024, true},
        {1024, 0, 1025, false},
        {1024, 1000, 24, true},
        {1024, 1000, 25, false},
        {1024, 1024, 0, true},
        {1024, 1024, 1, false},
        {1, 0, 1, true},
        {1, 0, 2, false},
        {GiB, GiB - 1, 1, true},
        {GiB, GiB - 1, 2, false},
    };
    const CurrentMetrics::Metric metric = CurrentMetrics::MemoryTracking;
    for (const auto & c : cases)
    {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", before " << c.before << ", size " << c.size);
        MemoryTracker tracker(c.limit, VariableContext::Process);
        tracker.setMetric(metric);
        tracker.alloc(c.before);
        const State before = stateOf(tracker, metric);

        if (c.accepted)
        {
            ASSERT_NO_THROW(tracker.alloc(c.size));
            // Starting at or below the limit and only growing, the new amount is also the new
            // peak, and the gauge rises by exactly size.
            EXPECT_EQ(stateOf(tracker, metric), (State{c.before + c.size, c.before + c.size, before.gauge + c.size}));
        }
        else
        {
            EXPECT_TRUE(refused([&] { tracker.alloc(c.size); }));
            // A refused charge leaves amount, peak and gauge untouched.
            EXPECT_EQ(stateOf(tracker, metric), before);
            // The tracker still accepts what fits.
            ASSERT_NO_THROW(tracker.alloc(c.limit - c.before));
            EXPECT_EQ(tracker.get(), c.limit);
        }
    }
}

TEST(MemoryTrackerCharge, RefusalMessagesAndUnchangedState)
{
    struct Case
    {
        const char * description;
        Int64 limit;
        Int64 before;
        double fault_probability;
        Int64 size;
        std::string message;
    };
    // Sizes are printed with two decimals and the chunk in raw bytes, with the description after
    // "Memory limit" or "Memory tracker" only when it is not null. A limit of 0 prints as
    // "maximum: 0.00 B". In the last case, 512 + 2048 = 2560 bytes prints as 2.50 KiB.
    const Case cases[] = {
        {"(for thread)", 1024, 0, 0, 2048,
            "Memory limit (for thread) exceeded: would use 2.00 KiB (attempt to allocate chunk of 2048 bytes), maximum: 1.00 KiB"},
        {nullptr, 1024, 0, 0, 2048,
            "Memory limit exceeded: would use 2.00 KiB (attempt to allocate chunk of 2048 bytes), maximum: 1.00 KiB"},
        {"(for user)", GiB + GiB / 2, GiB, 0, GiB,
            "Memory limit (for user) exceeded: would use 2.00 GiB (attempt to allocate chunk of 1073741824 bytes), maximum: 1.50 GiB"},
        {"(for thread)", 0, 0, 1, 1536,
            "Memory tracker (for thread): fault injected. Would use 1.50 KiB (attempt to allocate chunk of 1536 bytes), maximum: 0.00 B"},
        {nullptr, 0, 0, 1, 1536,
            "Memory tracker: fault injected. Would use 1.50 KiB (attempt to allocate chunk of 1536 bytes), maximum: 0.00 B"},
        {nullptr, 0, 0, 1, 0,
            "Memory tracker: fault injected. Would use 0.00 B (attempt to allocate chunk of 0 bytes), maximum: 0.00 B"},
        // The fault test comes first, and counts what is already held.
        {"(for thread)", 1024, 512, 1, 2048,
            "Memory tracker (for thread): fault injected. Would use 2.50 KiB (attempt to allocate chunk of 2048 bytes), maximum: 1.00 KiB"},
    };
    const CurrentMetrics::Metric metric = CurrentMetrics::MemoryTracking;
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.message);
        MemoryTracker tracker(c.limit);
        tracker.setMetric(metric);
        tracker.setDescription(c.description);
        tracker.alloc(c.before);
        // Set after the setup charge, so a probability of 1 refuses only the charge under test.
        tracker.setFaultProbability(c.fault_probability);
        const State before = stateOf(tracker, metric);

        EXPECT_TRUE(refusedWith([&] { tracker.alloc(c.size); }, c.message));
        EXPECT_EQ(stateOf(tracker, metric), before);
    }
}

// A NaN probability behaves like zero here: all 1000 charges of 10 pass, for 10000 in all.
TEST(MemoryTrackerCharge, NanFaultProbabilityNeverRefuses)
{
    MemoryTracker tracker;
    tracker.setFaultProbability(std::numeric_limits<double>::quiet_NaN());
    for (int i = 0; i < 1000; ++i)
        ASSERT_NO_THROW(tracker.alloc(10)) << "charge " << i;
    EXPECT_EQ(tracker.get(), 10000);
    EXPECT_EQ(tracker.getPeak(), 10000);
}

TEST(MemoryTrackerCharge, ConstructorsDefaultToThreadLevel)
{
    // Only a thread-level tracker goes below zero on release.
    MemoryTracker plain;
    MemoryTracker limited(Int64{1000});
    MemoryTracker child(&plain);
    for (MemoryTracker * tracker : {&plain, &limited, &child})
    {
        // Releasing 10 from an empty tracker leaves -10 in each case, the thread-level behaviour
        // that the cases at 443 contrast with higher levels.
        tracker->free(10);
        EXPECT_EQ(tracker->get(), -10);
    }
    EXPECT_EQ(child.getParent(), &plain);
    EXPECT_EQ(plain.getParent(), nullptr);
    // child's release reached plain.
    EXPECT_EQ(plain.get(), -20);
    // limited now holds -10, so 1011 would reach 1001 and exceed 1000, which shows the limit is
    // checked against the amount after releases.
    EXPECT_TRUE(refused([&] { limited.alloc(1011); }));
}


/// A tracker with a parent and a grandparent, each with its own gauge and description.
class MemoryTrackerChainTest : public testing::Test
{
protected:
    // Three distinct metrics let each tracker's gauge be checked on its own; index i matches
    // trackers[i].
    const CurrentMetrics::Metric metrics[3] = {
        CurrentMetrics::MemoryTrackingInBackgroundProcessingPool,
        CurrentMetrics::MemoryTrackingInBackgroundSchedulePool,
        CurrentMetrics::MemoryTrackingForMerges,
    };

    // The levels come from the member initializers; SetUp only links child to parent to
    // grandparent and labels each tracker for refusal messages.
    void SetUp() override
    {
        child.setParent(&parent);
        parent.setParent(&grandparent);
        const char * const descriptions[] = {"(child)", "(parent)", "(grandparent)"};
        for (size_t i = 0; i < 3; ++i)
        {
            trackers[i]->setMetric(metrics[i]);
            trackers[i]->setDescription(descriptions[i]);
        }
    }

    // Snapshots in trackers order: child, parent, grandparent.
    std::vector<State> states() const
    {
        std::vector<State> result;
        for (size_t i = 0; i < 3; ++i)
            result.push_back(stateOf(*trackers[i], metrics[i]));
        return result;
    }

    MemoryTracker grandparent{VariableContext::Global};
    MemoryTracker parent{VariableContext::Process};
    MemoryTracker child{VariableContext::Thread};
    // Index order child, parent, grandparent; Case::refuser and the metrics array use the same
    // indices.
    MemoryTracker * const trackers[3] = {&child, &parent, &grandparent};
};

TEST_F(MemoryTrackerChainTest, ChargesAndReleasesReachEveryTracker)
{
    const std::vector<State> start = states();
    child.alloc(1000);
    child.free(300);
    parent.alloc(50);
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        // Child's 1000 and -300 reach all three trackers; parent's own 50 reaches parent and
        // grandparent only, giving 750. Each peak stays at 1000, reached before the release.
        const Int64 own = i == 0 ? 700 : 750;
        EXPECT_EQ(states()[i], (State{own, 1000, start[i].gauge + own}));
    }
}

TEST_F(MemoryTrackerChainTest, RefusalAnywhereLeavesEveryTrackerAsBefore)
{
    enum class Refusal
    {
        Limit,
        Fault,
    };
    struct Case
    {
        // Index into trackers of the tracker that refuses the charge.
        size_t refuser;
        Refusal refusal;
        std::string message;
    };
    // Each tracker holds 400 with a peak of 1000, so a charge of 700 would raise every peak.
    const Case cases[] = {
        {0, Refusal::Limit, "Memory limit (child) exceeded: would use 1.07 KiB (attempt to allocate chunk of 700 bytes), maximum: 1.00 KiB"},
        {1, Refusal::Limit, "Memory limit (parent) exceeded: would use 1.07 KiB (attempt to allocate chunk of 700 bytes), maximum: 1.00 KiB"},
        {2, Refusal::Limit,
            "Memory limit (grandparent) exceeded: would use 1.07 KiB (attempt to allocate chunk of 700 bytes), maximum: 1.00 KiB"},
        {1, Refusal::Fault,
            "Memory tracker (parent): fault injected. Would use 1.07 KiB (attempt to allocate chunk of 700 bytes), maximum: 0.00 B"},
        {2, Refusal::Fault,
            "Memory tracker (grandparent): fault injected. Would use 1.07 KiB (attempt to allocate chunk of 700 bytes), maximum: 0.00 B"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.message);
        for (MemoryTracker * tracker : trackers)
            tracker->reset();
        child.alloc(1000);
        child.free(600);

        MemoryTracker & refuser = *trackers[c.refuser];
        if (c.refusal == Refusal::Limit)
            refuser.setLimit(1024);
        else
            refuser.setFaultProbability(1);
        const std::vector<State> before = states();

        EXPECT_TRUE(refusedWith([&] { child.alloc(700); }, c.message));
        // Equal states show that no tracker, including those below the refuser that had already
        // accepted the charge, kept any part of the 700.
        EXPECT_EQ(states(), before);

        // Once the obstacle is gone the same charge reaches everyone.
        refuser.setLimit(0);
        refuser.setFaultProbability(0);
        ASSERT_NO_THROW(child.alloc(700));
        for (size_t i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            // 400 + 700 = 1100 becomes the amount and the new peak in all three trackers, and each
            // gauge rises by 700.
            EXPECT_EQ(states()[i], (State{1100, 1100, before[i].gauge + 700}));
        }
    }
}


TEST(MemoryTrackerRelease, ClampsAboveThreadLevelAndPassesOnWhatWasAccounted)
{
    struct Case
    {
        VariableContext level;
        Int64 held;
        Int64 release;
        Int64 amount_after;
        Int64 passed_on;
    };
    // Releasing 100 of 60 held: a thread-level tracker goes to -40 and passes the full 100 to its
    // parent, while higher levels stop at 0 and pass on only the 60 they held. When the release is
    // no larger than what is held, every level behaves the same.
    const Case cases[] = {
        {VariableContext::Thread, 60, 100, -40, 100},
        {VariableContext::Process, 60, 100, 0, 60},
        {VariableContext::User, 60, 100, 0, 60},
        {VariableContext::Global, 60, 100, 0, 60},
        {VariableContext::Process, 100, 60, 40, 60},
        {VariableContext::Thread, 100, 60, 40, 60},
        {VariableContext::Process, 60, 60, 0, 60},
        {VariableContext::Process, 0, 100, 0, 0},
    };
    const CurrentMetrics::Metric metric = CurrentMetrics::MemoryTracking;
    for (const auto & c : cases)
    {
        SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(c.level) << ", held " << c.held << ", release " << c.release);
        // A thread-level parent shows exactly what reached it, even below zero.
        MemoryTracker parent(VariableContext::Thread);
        const CurrentMetrics::Value gauge_start = CurrentMetrics::values[metric];
        {
            MemoryTracker tracker(&parent, c.level);
            tracker.setMetric(metric);
            tracker.alloc(c.held);

            tracker.free(c.release);
            // The gauge has fallen by what was passed on, and the peak stays at held.
            EXPECT_EQ(stateOf(tracker, metric), (State{c.amount_after, c.held, gauge_start + c.held - c.passed_on}));
            // The parent received the held charge, minus whatever the release passed on to it.
            EXPECT_EQ(parent.get(), c.held - c.passed_on);
            // Freeing amount_after, which is -40 in the thread case, returns the tracker to zero
            // before it is destroyed.
            tracker.free(c.amount_after);
        }
        // The gauge is back at the start after destruction, so a tracker that holds nothing gives
        // nothing further back.
        EXPECT_EQ(CurrentMetrics::values[metric].load(), gauge_start);
    }
}

TEST(MemoryTrackerRelease, GaugeMirrorsTheAmount)
{
    struct Step
    {
        const char * what;
        std::function<void(MemoryTracker &)> run;
    };
    // With limit 200 the amount goes 100, 150, unchanged through both refusals, 120, then 0 at
    // Process level but -380 at Thread level, then up by 70 and down by 20; the gauge has to match
    // each of these values.
    const Step steps[] = {
        {"alloc 100", [](MemoryTracker & t) { t.alloc(100); }},
        {"alloc 50", [](MemoryTracker & t) { t.alloc(50); }},
        {"refused alloc", [](MemoryTracker & t) { EXPECT_TRUE(refused([&] { t.alloc(1000); })); }},
        {"refused by fault", [](MemoryTracker & t)
            {
                t.setFaultProbability(1);
                EXPECT_TRUE(refused([&] { t.alloc(10); }));
                t.setFaultProbability(0);
            }},
        {"free 30", [](MemoryTracker & t) { t.free(30); }},
        {"free beyond the amount", [](MemoryTracker & t) { t.free(500); }},
        {"alloc 70", [](MemoryTracker & t) { t.alloc(70); }},
        {"shrinking charge", [](MemoryTracker & t) { t.alloc(-20); }},
    };
    for (VariableContext level : {VariableContext::Thread, VariableContext::Process})
    {
        SCOPED_TRACE(static_cast<int>(level));
        const CurrentMetrics::Metric metric = CurrentMetrics::MemoryTracking;
        const CurrentMetrics::Value gauge_start = CurrentMetrics::values[metric];
        {
            MemoryTracker tracker(Int64{200}, level);
            tracker.setMetric(metric);
            for (const auto & step : steps)
            {
                SCOPED_TRACE(step.what);
                step.run(tracker);
                // The gauge moves by exactly the tracker's amount after every step, including the
                // level-dependent stop at zero.
                EXPECT_EQ(CurrentMetrics::values[metric] - gauge_start, tracker.get());
            }
        }
        EXPECT_EQ(CurrentMetrics::values[metric].load(), gauge_start);
    }
}

TEST(MemoryTrackerLimit, SetOrRaiseLimitNeverLowers)
{
    struct Case
    {
        Int64 initial;
        Int64 value;
        Int64 expected;
    };
    // The limit only rises: 50 does not lower 100, and 0 or -5 leave a starting 0 in place, which
    // means no limit.
    const Case cases[] = {
        {0, 100, 100},
        {100, 50, 100},
        {100, 100, 100},
        {100, 200, 200},
        {0, 0, 0},
        {0, -5, 0},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.initial << " raised to " << c.value);
        MemoryTracker tracker(c.initial);
        tracker.setOrRaiseLimit(c.value);
        if (c.expected == 0)
        {
            // With no limit, even a 2^50 charge passes.
            EXPECT_NO_THROW(tracker.alloc(Int64{1} << 50));
        }
        else
        {
            EXPECT_NO_THROW(tracker.alloc(c.expected));
            // Filling exactly to the limit and then failing on one more byte proves the limit
            // equals expected.
            EXPECT_TRUE(refused([&] { tracker.alloc(1); }));
        }
    }
}

TEST(MemoryTrackerLimit, ConcurrentRaisesKeepTheHighest)
{
    constexpr int threads_count = 8;
    constexpr Int64 per_thread = 2000;
    // Starting at 1, so every later call can raise it.
    MemoryTracker tracker(Int64{1});
    // Holds all threads until each has arrived, so their calls overlap as much as possible.
    std::latch started(threads_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&, t]
        {
            started.arrive_and_wait();
            // Interleaved so that every thread keeps trying to lower what another raised.
            for (Int64 i = 1; i <= per_thread; ++i)
                tracker.setOrRaiseLimit(i * threads_count - t);
        });
    for (auto & thread : threads)
        thread.join();

    // 2000 * 8 - 0 = 16000, set by thread 0 on its last step.
    const Int64 highest = per_thread * threads_count;
    EXPECT_NO_THROW(tracker.alloc(highest));
    // Any lower value written later by another thread would show up here as an accepted extra byte
    // or an earlier refusal.
    EXPECT_TRUE(refused([&] { tracker.alloc(1); }));
}

TEST(MemoryTrackerReset, ResetCountersLeavesTheGaugeResetLowersIt)
{
    const CurrentMetrics::Metric metric = CurrentMetrics::MemoryTracking;
    const CurrentMetrics::Value gauge_start = CurrentMetrics::values[metric];
    {
        MemoryTracker tracker(Int64{1000}, VariableContext::Process);
        tracker.setMetric(metric);
        tracker.alloc(300);

        // resetCounters zeroes amount and peak and drops the limit, but leaves the 300 already
        // added to the gauge.
        tracker.resetCounters();
        EXPECT_EQ(stateOf(tracker, metric), (State{0, 0, gauge_start + 300}));
        // No limit any more.
        EXPECT_NO_THROW(tracker.alloc(5000));
        // New charges add to the gauge on top of the 300 that was left: 300 + 5000.
        EXPECT_EQ(stateOf(tracker, metric), (State{5000, 5000, gauge_start + 5300}));

        // reset zeroes the counters like resetCounters but also lowers the gauge by the 5000 held,
        // back to start + 300.
        tracker.reset();
        EXPECT_EQ(stateOf(tracker, metric), (State{0, 0, gauge_start + 300}));
        // A 2^40 charge passing shows that no limit is left after reset.
        EXPECT_NO_THROW(tracker.alloc(Int64{1} << 40));
        tracker.free(Int64{1} << 40);
    }
    // Holding nothing, the destructor gave nothing back: only the 300 dropped by resetCounters remain.
    EXPECT_EQ(CurrentMetrics::values[metric] - gauge_start, 300);
    // Removes the leftover 300 so later tests see the shared gauge at its earlier value.
    CurrentMetrics::sub(metric, 300);
}


TEST(MemoryTrackerBlocker, LockSuspendsChargesAndReleasesUntilTheLastLockGoes)
{
    MemoryTracker parent(VariableContext::Process);
    MemoryTracker tracker(&parent);
    tracker.setLimit(1000);
    tracker.alloc(100);
    EXPECT_FALSE(tracker.blocker.isCancelled());

    // Two live locks nest: the tracker stays cancelled until both are gone.
    std::optional<DB::SimpleActionLock> first(tracker.blocker.cancel());
    std::optional<DB::SimpleActionLock> second(tracker.blocker.cancel());
    EXPECT_TRUE(tracker.blocker.isCancelled());
    // Ignored, not refused, although over the limit.
    EXPECT_NO_THROW(tracker.alloc(5000));
    tracker.free(40);
    EXPECT_EQ(tracker.get(), 100);
    EXPECT_EQ(tracker.getPeak(), 100);
    EXPECT_EQ(parent.get(), 100);

    first.reset();
    // One lock remains, so the 10 charged next is still ignored.
    EXPECT_TRUE(tracker.blocker.isCancelled());
    tracker.alloc(10);
    EXPECT_EQ(tracker.get(), 100);

    // A moved lock keeps the block; the moved-from one gives nothing back.
    DB::SimpleActionLock moved(std::move(*second));
    // Destroying the moved-from lock must not lift the block that moved now holds.
    second.reset();
    EXPECT_TRUE(tracker.blocker.isCancelled());

    // Assigning over a lock gives its block back.
    moved = DB::SimpleActionLock();
    EXPECT_FALSE(tracker.blocker.isCancelled());
    tracker.alloc(10);
    // With no locks left, charges count again and reach the parent.
    EXPECT_EQ(tracker.get(), 110);
    EXPECT_EQ(parent.get(), 110);
}

TEST(MemoryTrackerBlocker, CancelForeverStaysCancelled)
{
    MemoryTracker tracker;
    tracker.blocker.cancelForever();
    {
        // Destroying a later lock does not lift a cancelForever block.
        DB::SimpleActionLock lock = tracker.blocker.cancel();
    }
    EXPECT_TRUE(tracker.blocker.isCancelled());
    tracker.alloc(10);
    // The 10 is ignored, so the amount stays 0.
    EXPECT_EQ(tracker.get(), 0);
}

TEST(MemoryTrackerBlocker, CurrentThreadLockBlocksTheThreadTracker)
{
    // Only amount and peak are filled in on the thread; the gauge field is set to 0.
    State while_locked{};
    State after{};
    bool cancelled_while_locked = false;
    bool cancelled_after = true;
    runOnNewThread([&]
    {
        DB::ThreadStatus status;
        const MemoryTracker & tracker = status.memory_tracker;
        CurrentMemoryTracker::alloc(100);
        {
            // Cancels the tracker of the calling thread's ThreadStatus, which CurrentMemoryTracker
            // charges.
            DB::SimpleActionLock lock = getCurrentMemoryTrackerActionLock();
            cancelled_while_locked = tracker.blocker.isCancelled();
            CurrentMemoryTracker::alloc(1000);
            // alloc, realloc and free through CurrentMemoryTracker are all ignored while the lock
            // lives, leaving 100.
            CurrentMemoryTracker::realloc(100, 5000);
            CurrentMemoryTracker::free(100);
            while_locked = {tracker.get(), tracker.getPeak(), 0};
        }
        cancelled_after = tracker.blocker.isCancelled();
        // Accounting resumes once the lock is gone: 100 + 10 = 110, also the new peak.
        CurrentMemoryTracker::alloc(10);
        after = {tracker.get(), tracker.getPeak(), 0};
    });
    EXPECT_TRUE(cancelled_while_locked);
    EXPECT_EQ(while_locked, (State{100, 100, 0}));
    EXPECT_FALSE(cancelled_after);
    EXPECT_EQ(after, (State{110, 110, 0}));
}

TEST(MemoryTrackerBlocker, LockOnThreadWithoutStatusIsEmpty)
{
    bool cancelled = true;
    Int64 charged = 0;
    bool cancelled_by_later_lock = false;
    runOnNewThread([&]
    {
        // Taken before this thread has a ThreadStatus, so it holds no block on any tracker.
        std::optional<DB::SimpleActionLock> empty(getCurrentMemoryTrackerActionLock());
        DB::ThreadStatus status;
        cancelled = status.memory_tracker.blocker.isCancelled();
        CurrentMemoryTracker::alloc(7);
        charged = status.memory_tracker.get();
        // Releasing the empty lock must not disturb the counter of a real one.
        empty.reset();
        DB::SimpleActionLock real = getCurrentMemoryTrackerActionLock();
        cancelled_by_later_lock = status.memory_tracker.blocker.isCancelled();
    });
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(charged, 7);
    // A lock taken once the status exists does cancel its tracker.
    EXPECT_TRUE(cancelled_by_later_lock);
}


TEST(CurrentMemoryTracker, DoesNothingOnThreadWithoutStatus)
{
    // The main thread gets a status; the other thread, without one, must not reach it.
    DB::ThreadStatus status;
    bool has_tracker = true;
    bool threw = false;
    runOnNewThread([&]
    {
        has_tracker = DB::CurrentThread::getMemoryTracker() != nullptr;
        try
        {
            // Even a 2^40 charge neither throws nor lands on any tracker when the thread has no
            // ThreadStatus.
            CurrentMemoryTracker::alloc(Int64{1} << 40);
            CurrentMemoryTracker::realloc(0, 100);
            CurrentMemoryTracker::realloc(100, 0);
            CurrentMemoryTracker::free(5);
        }
        catch (...)
        {
            threw = true;
        }
    });
    EXPECT_FALSE(has_tracker);
    EXPECT_FALSE(threw);
    EXPECT_EQ(status.memory_tracker.get(), 0);
    EXPECT_EQ(status.memory_tracker.getPeak(), 0);
}

TEST(CurrentMemoryTracker, ChargesTheThreadTracker)
{
    struct Step
    {
        const char * what;
        std::function<void()> run;
        Int64 amount;
        Int64 peak;
    };
    // realloc(old, new) changes the amount by new - old: 100 to 300 adds 200, and 300 to 50
    // removes 250 while the peak stays 300. Freeing past zero gives -20 because a ThreadStatus
    // tracker stays at thread level.
    const Step steps[] = {
        {"alloc 100", [] { CurrentMemoryTracker::alloc(100); }, 100, 100},
        {"realloc 100 to 300", [] { CurrentMemoryTracker::realloc(100, 300); }, 300, 300},
        {"realloc 300 to 50", [] { CurrentMemoryTracker::realloc(300, 50); }, 50, 300},
        {"realloc 50 to 50", [] { CurrentMemoryTracker::realloc(50, 50); }, 50, 300},
        {"free 50", [] { CurrentMemoryTracker::free(50); }, 0, 300},
        {"free 20 more", [] { CurrentMemoryTracker::free(20); }, -20, 300},
    };
    runOnNewThread([&]
    {
        DB::ThreadStatus status;
        // Constructing a ThreadStatus makes its tracker the thread's current one, with no parent.
        EXPECT_EQ(DB::CurrentThread::getMemoryTracker(), &status.memory_tracker);
        EXPECT_EQ(status.memory_tracker.getParent(), nullptr);
        for (const auto & step : steps)
        {
            SCOPED_TRACE(step.what);
            step.run();
            EXPECT_EQ(status.memory_tracker.get(), step.amount);
            EXPECT_EQ(status.memory_tracker.getPeak(), step.peak);
        }
    });
}

TEST(CurrentMemoryTracker, RefusalOfTheThreadTrackerReachesTheCaller)
{
    testing::AssertionResult refusal = testing::AssertionFailure() << "not run";
    Int64 amount_after = -1;
    bool tracker_gone = false;
    runOnNewThread([&]
    {
        {
            DB::ThreadStatus status;
            status.memory_tracker.setLimit(1024);
            // The thread tracker's refusal reaches the caller as an exception with the "(for
            // thread)" description.
            refusal = refusedWith([] { CurrentMemoryTracker::alloc(2048); },
                "Memory limit (for thread) exceeded: would use 2.00 KiB (attempt to allocate chunk of 2048 bytes), maximum: 1.00 KiB");
            // Nothing of the refused 2048 stays charged.
            amount_after = status.memory_tracker.get();
        }
        // Destroying the ThreadStatus clears the thread's current tracker.
        tracker_gone = DB::CurrentThread::getMemoryTracker() == nullptr;
    });
    EXPECT_TRUE(refusal);
    EXPECT_EQ(amount_after, 0);
    EXPECT_TRUE(tracker_gone);
}

TEST(CurrentMemoryTracker, ThreadTrackersChargedConcurrentlyBalanceInTheirParent)
{
    constexpr int threads_count = 8;
    constexpr int iterations = 20000;
    const CurrentMetrics::Metric metric = CurrentMetrics::MemoryTracking;
    const CurrentMetrics::Value gauge_start = CurrentMetrics::values[metric];
    // Held in an optional so the test can destroy the tracker itself and check the gauge
    // afterwards.
    std::optional<MemoryTracker> process(std::in_place, VariableContext::Process);
    process->setMetric(metric);

    std::latch started(threads_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&]
        {
            DB::ThreadStatus status;
            // Each thread's own tracker passes its charges to the shared process tracker.
            status.memory_tracker.setParent(&*process);
            started.arrive_and_wait();
            for (int i = 0; i < iterations; ++i)
            {
                // Each iteration nets to zero: +64, +64 through realloc, then -128.
                CurrentMemoryTracker::alloc(64);
                CurrentMemoryTracker::realloc(64, 128);
                CurrentMemoryTracker::free(128);
            }
        });
    for (auto & thread : threads)
        thread.join();

    EXPECT_EQ(process->get(), 0);
    // The peak is at least one thread's 128 and at most all eight holding 128 at the same moment.
    EXPECT_GE(process->getPeak(), 128);
    EXPECT_LE(process->getPeak(), 128 * threads_count);
    EXPECT_EQ(CurrentMetrics::values[metric].load(), gauge_start);
    // Safe only after the joins, when no thread tracker refers to process any more.
    process.reset();
    // The tracker holds nothing, so destroying it leaves the gauge unchanged.
    EXPECT_EQ(CurrentMetrics::values[metric].load(), gauge_start);
}


/// Collects what the logger "MemoryTracker" prints at debug level; restores the logger afterwards.
class MemoryTrackerLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Saved so TearDown can restore them and the logger's setup does not leak into other
        // tests.
        saved_channel = logger.getChannel();
        saved_level = logger.getLevel();
        logger.setChannel(channel);
        // Debug level is needed because the tracker logs its usage reports at debug priority.
        logger.setLevel(Poco::Message::PRIO_DEBUG);
    }

    void TearDown() override
    {
        logger.setChannel(saved_channel);
        logger.setLevel(saved_level);
    }

    using Texts = std::vector<std::string>;

    /// The texts logged since the last call; each must be at debug priority from "MemoryTracker".
    Texts logged()
    {
        Texts texts;
        // Drains the collected messages, so each call returns only what was logged since the
        // previous one.
        for (const auto & msg : channel->take())
        {
            EXPECT_EQ(msg.getPriority(), Poco::Message::PRIO_DEBUG) << msg.getText();
            EXPECT_EQ(msg.getSource(), "MemoryTracker") << msg.getText();
            texts.push_back(msg.getText());
        }
        return texts;
    }

    // The logger named MemoryTracker, whose messages logged() checks by source.
    Poco::Logger & logger = Poco::Logger::get("MemoryTracker");
    Poco::AutoPtr<test_support::CollectingChannel> channel{new test_support::CollectingChannel};
    Poco::Channel::Ptr saved_channel;
    int saved_level = 0;
};

TEST_F(MemoryTrackerLogTest, DestructorLogsPeakAboveProcessLevelAndGivesBack)
{
    struct Case
    {
        VariableContext level;
        const char * description;
        Int64 charge;
        Int64 release;
        Texts expected;
    };
    // In these cases, a User or Global tracker with a nonzero peak logs its peak with its
    // description when destroyed; a zero peak, or Process or Thread level, logs nothing. 1536
    // bytes prints as 1.50 KiB.
    const Case cases[] = {
        {VariableContext::Global, nullptr, 1536, 0, {"Peak memory usage: 1.50 KiB."}},
        {VariableContext::User, "(for user)", 2048, 1024, {"Peak memory usage (for user): 2.00 KiB."}},
        {VariableContext::Global, "(total)", 3 * GiB, 3 * GiB, {"Peak memory usage (total): 3.00 GiB."}},
        {VariableContext::Global, "(total)", 0, 0, {}},
        {VariableContext::Process, "(for process)", 2048, 0, {}},
        {VariableContext::Thread, "(for thread)", 2048, 0, {}},
    };
    const CurrentMetrics::Metric metric = CurrentMetrics::MemoryTracking;
    for (const auto & c : cases)
    {
        SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(c.level) << ", charge " << c.charge);
        MemoryTracker parent(VariableContext::Thread);
        const CurrentMetrics::Value gauge_start = CurrentMetrics::values[metric];
        {
            MemoryTracker tracker(&parent, c.level);
            tracker.setDescription(c.description);
            tracker.setMetric(metric);
            tracker.alloc(c.charge);
            tracker.free(c.release);
            // Nothing is logged before destruction.
            EXPECT_EQ(logged(), Texts{});
        }
        EXPECT_EQ(logged(), c.expected);
        // The destructor gives back whatever was still held, such as 1024 of 2048 in the second
        // case, to the parent and to the gauge.
        EXPECT_EQ(parent.get(), 0);
        EXPECT_EQ(CurrentMetrics::values[metric].load(), gauge_start);
    }
}

TEST_F(MemoryTrackerLogTest, PeakIsNotLoggedAboveDebugLevel)
{
    // Above debug, neither an explicit logPeakMemoryUsage nor the Global tracker's destructor
    // report appears.
    logger.setLevel(Poco::Message::PRIO_INFORMATION);
    {
        MemoryTracker tracker(VariableContext::Global);
        tracker.alloc(1024);
        tracker.logPeakMemoryUsage();
    }
    EXPECT_EQ(logged(), Texts{});

    logger.setLevel(Poco::Message::PRIO_DEBUG);
    MemoryTracker tracker(VariableContext::Thread);
    tracker.setDescription("(for thread)");
    tracker.alloc(1024);
    // At debug level an explicit call logs even at thread level, which the destructor does not do.
    tracker.logPeakMemoryUsage();
    EXPECT_EQ(logged(), Texts{"Peak memory usage (for thread): 1.00 KiB."});
}

TEST_F(MemoryTrackerLogTest, ProcessLevelLogsOnceWhenEnteringANewGiB)
{
    struct Step
    {
        Int64 alloc;
        Texts expected;
    };
    struct Case
    {
        const char * name;
        VariableContext level;
        std::vector<Step> steps;
    };
    const Int64 tenth = GiB / 10;
    // A Process tracker logs once when a charge takes the amount into a whole GiB above its
    // earlier peak: rising to 2.00 GiB logs, but falling to 0.5 and climbing back to 2.00 does
    // not. A jump from 0 to 3.5 GiB logs a single line. Thread, User and Global levels never log
    // here.
    const Case cases[] = {
        {"0.9, then exactly 1, then 1.1", VariableContext::Process,
            {{9 * tenth, {}}, {GiB - 9 * tenth, {"Current memory usage: 1.00 GiB."}}, {tenth, {}}}},
        {"0.9, then 1.1, 1.5, 2, back down and up again", VariableContext::Process,
            {{9 * tenth, {}}, {2 * tenth, {"Current memory usage: 1.10 GiB."}}, {4 * tenth, {}},
             {2 * GiB - 15 * tenth, {"Current memory usage: 2.00 GiB."}}, {-GiB - GiB / 2, {}}, {GiB + GiB / 2, {}}, {1, {}}}},
        {"one byte short of a GiB, then the byte", VariableContext::Process,
            {{GiB - 1, {}}, {1, {"Current memory usage: 1.00 GiB."}}}},
        {"several GiB at once", VariableContext::Process,
            {{3 * GiB + GiB / 2, {"Current memory usage: 3.50 GiB."}}, {GiB / 4, {}}}},
        {"thread level", VariableContext::Thread, {{9 * tenth, {}}, {3 * tenth, {}}}},
        {"user level", VariableContext::User, {{9 * tenth, {}}, {3 * tenth, {}}}},
        {"global level", VariableContext::Global, {{9 * tenth, {}}, {3 * tenth, {}}}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            MemoryTracker tracker(c.level);
            for (size_t i = 0; i < c.steps.size(); ++i)
            {
                SCOPED_TRACE(i);
                tracker.alloc(c.steps[i].alloc);
                EXPECT_EQ(logged(), c.steps[i].expected);
            }
        }
        // The destructor's peak report is tested on its own.
        logged();
    }
}

TEST_F(MemoryTrackerLogTest, RefusedChargeLogsNothing)
{
    // Only the grandparent has a limit, so the refusal comes from the top of the chain.
    MemoryTracker grandparent(GiB, VariableContext::Global);
    MemoryTracker parent(&grandparent, VariableContext::Process);
    MemoryTracker child(&parent);
    child.alloc(9 * (GiB / 10));

    // 0.9 + 0.2 GiB would exceed the grandparent's 1 GiB.
    EXPECT_TRUE(refused([&] { child.alloc(2 * (GiB / 10)); }));
    EXPECT_EQ(logged(), Texts{});
    // The Process-level parent, which would have crossed 1 GiB, neither logs nor keeps the refused
    // charge in its peak.
    EXPECT_EQ(parent.getPeak(), 9 * (GiB / 10));

    // Bringing the amount to exactly 1 GiB logs once, from the Process-level parent.
    child.alloc(GiB - 9 * (GiB / 10));
    EXPECT_EQ(logged(), Texts{"Current memory usage: 1.00 GiB."});
}

}
