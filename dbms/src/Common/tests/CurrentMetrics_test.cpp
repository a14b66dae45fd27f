/*
 * Checks the CurrentMetrics catalogue and its gauges: the metric count from end(), the fixed
 * index, name and description of selected metrics, the uniqueness of every name, and add/sub on
 * the shared `values` array. Increment adds an amount to a gauge and gives it back once, on
 * destroy() or on destruction. A table-driven test walks its move, assignment and changeTo cases
 * against two local atomic counters. Tests that touch the global `values` read a start value first
 * and compare differences, so they don't assume any gauge is zero, and each one leaves its gauge
 * where it found it.
 */
#include <Common/CurrentMetrics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace CurrentMetrics
{
    extern const Metric Query;
    extern const Metric Read;
    extern const Metric Write;
    extern const Metric MemoryTracking;
    extern const Metric ZooKeeperSession;
    extern const Metric ZooKeeperWatch;
    extern const Metric ZooKeeperRequest;
    extern const Metric RWLockActiveWriters;
}

namespace
{

using CurrentMetrics::Increment;
using CurrentMetrics::Metric;
using CurrentMetrics::Value;

// This must equal the catalogue size. Adding a metric without updating it fails both the size
// check and the distinct-names count.
constexpr Metric num_metrics = 42;

TEST(CurrentMetricsCatalogue, SizeNamesAndConstants)
{
    EXPECT_EQ(CurrentMetrics::end(), num_metrics);

    struct Case
    {
        Metric constant;
        Metric index;
        const char * name;
    };
    // Indices are pinned, so reordering the catalogue is caught here even when every name still
    // exists.
    const Case cases[] = {
        {CurrentMetrics::Query, 0, "Query"},
        {CurrentMetrics::Read, 16, "Read"},
        {CurrentMetrics::Write, 17, "Write"},
        {CurrentMetrics::MemoryTracking, 22, "MemoryTracking"},
        {CurrentMetrics::ZooKeeperSession, 28, "ZooKeeperSession"},
        {CurrentMetrics::ZooKeeperWatch, 29, "ZooKeeperWatch"},
        {CurrentMetrics::ZooKeeperRequest, 30, "ZooKeeperRequest"},
        {CurrentMetrics::RWLockActiveWriters, 41, "RWLockActiveWriters"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constant, c.index);
        EXPECT_STREQ(CurrentMetrics::getName(c.index), c.name);
    }
}

TEST(CurrentMetricsCatalogue, Descriptions)
{
    struct Case
    {
        Metric index;
        const char * documentation;
    };
    // Descriptions are compared exactly, including their punctuation and wording.
    const Case cases[] = {
        {0, "Number of executing queries"},
        {16, "Number of read (read, pread, io_getevents, etc.) syscalls in fly"},
        {28, "Number of sessions (connections) to ZooKeeper. Should be no more than one, because using more than one connection "
             "to ZooKeeper may lead to bugs due to lack of linearizability (stale reads) that ZooKeeper consistency model allows."},
        {30, "Number of requests to ZooKeeper in fly."},
        {41, "Number of threads holding write lock in a table RWLock."},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.index);
        EXPECT_STREQ(CurrentMetrics::getDocumentation(c.index), c.documentation);
    }
}

TEST(CurrentMetricsCatalogue, EveryGaugeNamedDistinctlyAndDescribed)
{
    std::set<std::string> names;
    // This walks every index from 0 to end() - 1. insert(...).second is false for a name already
    // in the set, which reports the duplicate.
    for (Metric i = 0; i < CurrentMetrics::end(); ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_NE(CurrentMetrics::getName(i), nullptr);
        ASSERT_NE(CurrentMetrics::getDocumentation(i), nullptr);
        EXPECT_STRNE(CurrentMetrics::getName(i), "");
        EXPECT_STRNE(CurrentMetrics::getDocumentation(i), "");
        EXPECT_TRUE(names.insert(CurrentMetrics::getName(i)).second) << CurrentMetrics::getName(i) << " is used twice";
    }
    EXPECT_EQ(names.size(), num_metrics);
}


TEST(CurrentMetricsGauges, AddAndSub)
{
    const Metric metric = CurrentMetrics::RWLockActiveWriters;
    // Comparing against `start` keeps the test independent of anything already added to this
    // gauge. Trace: +5 gives 5, add() with no amount gives 6, sub 10 gives -4, sub() gives -5, and
    // +5 brings it back to start.
    const Value start = CurrentMetrics::values[metric];

    CurrentMetrics::add(metric, 5);
    EXPECT_EQ(CurrentMetrics::values[metric] - start, 5);
    CurrentMetrics::add(metric);
    EXPECT_EQ(CurrentMetrics::values[metric] - start, 6);
    CurrentMetrics::sub(metric, 10);
    EXPECT_EQ(CurrentMetrics::values[metric] - start, -4);
    CurrentMetrics::sub(metric);
    EXPECT_EQ(CurrentMetrics::values[metric] - start, -5);
    CurrentMetrics::add(metric, 5);
    EXPECT_EQ(CurrentMetrics::values[metric].load(), start);

    // The neighbours are untouched.
    const Value before_neighbour = CurrentMetrics::values[metric - 1];
    CurrentMetrics::add(metric, 3);
    EXPECT_EQ(CurrentMetrics::values[metric - 1].load(), before_neighbour);
    CurrentMetrics::sub(metric, 3);
}

TEST(CurrentMetricsGauges, IncrementByIndexHoldsTheGaugeForItsLifetime)
{
    const Metric metric = CurrentMetrics::ZooKeeperRequest;
    const Value start = CurrentMetrics::values[metric];
    {
        Increment one(metric);
        Increment seven(metric, 7);
        // Two live Increments stack: the default amount of 1 plus 7 gives 8, and both are given
        // back when the scope ends.
        EXPECT_EQ(CurrentMetrics::values[metric] - start, 8);
    }
    EXPECT_EQ(CurrentMetrics::values[metric].load(), start);
}

/// Every Increment lives inside `run`, so once it returns the gauges must be back at zero:
/// whatever was added has been given back exactly once.
TEST(CurrentMetricsIncrement, GivesBackExactlyOnce)
{
    struct Held
    {
        Value first;
        Value second;
        bool operator==(const Held &) const = default;
    };
    struct Case
    {
        const char * name;
        std::function<void(std::atomic<Value> &, std::atomic<Value> &, Held &)> run;
        Held expected_while_held;
    };
    // This snapshots both counters while the case's Increments are still alive, so
    // `expected_while_held` checks the held amount before any destructor runs.
    const auto observe = [](std::atomic<Value> & a, std::atomic<Value> & b, Held & held) { held = {a.load(), b.load()}; };

    const Case cases[] = {
        {"plain", [&](auto & a, auto & b, Held & held)
            {
                Increment inc(&a, 5);
                observe(a, b, held);
            }, {5, 0}},
        {"negative amount", [&](auto & a, auto & b, Held & held)
            {
                Increment inc(&a, -3);
                observe(a, b, held);
            }, {-3, 0}},
        {"destroy twice, then the destructor", [&](auto & a, auto & b, Held & held)
            {
                Increment inc(&a, 5);
                inc.destroy();
                inc.destroy();
                observe(a, b, held);
            }, {0, 0}},
        {"move construction, moved-from destroyed first", [&](auto & a, auto & b, Held & held)
            {
                // std::optional lets the moved-from source be destroyed explicitly and then reset
                // while `target` still holds the 5. Neither step may give the 5 back.
                std::optional<Increment> source(std::in_place, &a, 5);
                Increment target(std::move(*source));
                source->destroy();
                source.reset();
                observe(a, b, held);
            }, {5, 0}},
        {"move construction, target destroyed first", [&](auto & a, auto & b, Held & held)
            {
                // The target's destructor gives back the 5 inside the inner scope. The moved-from
                // source destroyed afterwards must give nothing back.
                Increment source(&a, 5);
                {
                    Increment target(std::move(source));
                }
                observe(a, b, held);
            }, {0, 0}},
        {"move assignment gives back the target's own gauge", [&](auto & a, auto & b, Held & held)
            {
                Increment target(&a, 5);
                Increment source(&b, 7);
                // Assignment first gives back the target's 5 on `a` and then takes over the
                // source's 7 on `b`. Destroying the moved-from source must leave `b` at 7.
                target = std::move(source);
                source.destroy();
                observe(a, b, held);
            }, {0, 7}},
        {"move assignment onto a released Increment", [&](auto & a, auto & b, Held & held)
            {
                Increment target(&a, 5);
                target.destroy();
                Increment source(&b, 7);
                target = std::move(source);
                observe(a, b, held);
            }, {0, 7}},
        {"move assignment from a released Increment", [&](auto & a, auto & b, Held & held)
            {
                // The source is already released, so the assignment gives back the target's 5 and
                // takes nothing, leaving both counters at 0 while the Increments are still alive.
                Increment target(&a, 5);
                Increment source(&b, 7);
                source.destroy();
                target = std::move(source);
                observe(a, b, held);
            }, {0, 0}},
        {"self move assignment", [&](auto & a, auto & b, Held & held)
            {
                Increment inc(&a, 5);
                Increment & alias = inc;
                // A self move must keep the 5 held, neither giving it back nor adding it twice.
                inc = std::move(alias);
                observe(a, b, held);
            }, {5, 0}},
        {"changeTo a larger amount", [&](auto & a, auto & b, Held & held)
            {
                Increment inc(&a, 5);
                // changeTo adjusts by the difference, here +3, so the gauge reads 8 and
                // destruction gives back 8, not the original 5.
                inc.changeTo(8);
                observe(a, b, held);
            }, {8, 0}},
        {"changeTo a smaller amount, then destroy", [&](auto & a, auto & b, Held & held)
            {
                Increment inc(&a, 5);
                inc.changeTo(2);
                observe(a, b, held);
                inc.destroy();
            }, {2, 0}},
        {"changeTo after destroy", [&](auto & a, auto & b, Held & held)
            {
                Increment inc(&a, 5);
                inc.destroy();
                // Once released, changeTo must not touch the gauge, or the counter would end at 9
                // instead of 0.
                inc.changeTo(9);
                observe(a, b, held);
            }, {0, 0}},
        {"changeTo on a moved-from Increment", [&](auto & a, auto & b, Held & held)
            {
                Increment source(&a, 5);
                Increment target(std::move(source));
                // A moved-from Increment holds nothing, so changeTo on it must not touch the 5
                // that `target` now holds.
                source.changeTo(9);
                observe(a, b, held);
            }, {5, 0}},
        {"changeTo after a move", [&](auto & a, auto & b, Held & held)
            {
                Increment source(&a, 5);
                Increment target(std::move(source));
                target.changeTo(1);
                observe(a, b, held);
            }, {1, 0}},
    };

    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        std::atomic<Value> first{0};
        std::atomic<Value> second{0};
        // Starting at -1000 makes a case that never calls observe fail its check instead of
        // passing on zeros.
        Held held{-1000, -1000};
        c.run(first, second, held);
        EXPECT_EQ(held.first, c.expected_while_held.first);
        EXPECT_EQ(held.second, c.expected_while_held.second);
        // Both counters must be back at 0 after `run`, which shows each amount was given back
        // exactly once.
        EXPECT_EQ(first.load(), 0);
        EXPECT_EQ(second.load(), 0);
    }
}

TEST(CurrentMetricsIncrement, ConcurrentIncrementsBalance)
{
    constexpr int threads_count = 8;
    constexpr int iterations = 20000;
    const Metric metric = CurrentMetrics::ZooKeeperWatch;
    const Value start = CurrentMetrics::values[metric];

    // The latch holds every thread until all eight have started, so their updates overlap as much
    // as possible.
    std::latch started(threads_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&]
        {
            started.arrive_and_wait();
            for (int i = 0; i < iterations; ++i)
            {
                // Each round nets zero: +3, changeTo(5) adds 2, +1 and -1 cancel, and the
                // destructor gives back 5. So the total over 8 × 20000 rounds must leave the gauge
                // at start.
                Increment inc(metric, 3);
                inc.changeTo(5);
                CurrentMetrics::add(metric);
                CurrentMetrics::sub(metric);
            }
        });
    for (auto & thread : threads)
        thread.join();

    EXPECT_EQ(CurrentMetrics::values[metric].load(), start);
}

}
