/*
 * Checks the profile-event catalogue and how counting works. The catalogue part fixes the count at
 * 147 events, pins named constants to their indices, checks each event's name and description, and
 * checks that names are non-empty and distinct. Counting tests run on fresh threads so that
 * DB::current_thread starts out null. They read the process-wide ProfileEvents::global_counters
 * before and after through valuesOf and delta, and expect a vector where only one event moved.
 * Counters sets chain through a parent pointer, and an increment on a set also lands in each
 * ancestor; reset, resetCounters, setParent and the partially atomic snapshot change that chain in
 * different ways, which the later tests pin down.
 */
#include <Common/CurrentThread.h>
#include <Common/ProfileEvents.h>
#include <Common/ThreadStatus.h>

#include <support/Threads.h>

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ProfileEvents
{
    extern const Event Query;
    extern const Event Seek;
    extern const Event IOBufferAllocs;
    extern const Event ZooKeeperInit;
    extern const Event ZooKeeperGet;
    extern const Event ZooKeeperBytesSent;
    extern const Event ZooKeeperBytesReceived;
    extern const Event RealTimeMicroseconds;
    extern const Event HardPageFaults;
    extern const Event OSIOWaitMicroseconds;
    extern const Event OSWriteChars;
    extern const Event CreatedHTTPConnections;
}

namespace
{

using ProfileEvents::Count;
using ProfileEvents::Counters;
using ProfileEvents::Event;
using test_support::runOnNewThread;

// Size of the catalogue. It is checked against ProfileEvents::end() and Counters::num_counters
// below, and every vector helper here is sized by it, so the other tests' whole-vector comparisons
// only mean something while both checks pass.
constexpr Event num_events = 147;

/// Every counter of a set, read now.
std::vector<Count> valuesOf(const Counters & counters)
{
    // Each counter is read with its own load(), so the result is not one atomic snapshot: an
    // increment from another thread may show in some entries and not in others.
    std::vector<Count> values(num_events);
    for (Event i = 0; i < num_events; ++i)
        values[i] = counters[i].load();
    return values;
}

/// How much each process counter moved between two readings.
std::vector<Count> delta(const std::vector<Count> & before, const std::vector<Count> & after)
{
    // For counters that only grew between the readings, each entry is the growth, e.g. 5 before
    // and 7 after gives 2.
    std::vector<Count> result(num_events);
    for (Event i = 0; i < num_events; ++i)
        result[i] = after[i] - before[i];
    return result;
}

// Builds the expected vector: all zeros except one entry, e.g. only(4, 2) has 2 at index 4 and 0
// in the other 146 entries. The event index is not checked, so it must be below num_events.
std::vector<Count> only(Event event, Count amount)
{
    std::vector<Count> result(num_events, 0);
    result[event] = amount;
    return result;
}


// Pins the catalogue length and a sample of constants to fixed indices, so reordering or inserting
// an event shows up here.
TEST(ProfileEventsCatalogue, SizeAndConstants)
{
    EXPECT_EQ(ProfileEvents::end(), num_events);
    EXPECT_EQ(Counters::num_counters, num_events);

    struct Case
    {
        Event constant;
        Event index;
    };
    const Case cases[] = {
        {ProfileEvents::Query, 0},
        {ProfileEvents::Seek, 4},
        {ProfileEvents::IOBufferAllocs, 21},
        {ProfileEvents::ZooKeeperInit, 53},
        {ProfileEvents::ZooKeeperGet, 59},
        {ProfileEvents::ZooKeeperBytesSent, 69},
        {ProfileEvents::ZooKeeperBytesReceived, 70},
        {ProfileEvents::RealTimeMicroseconds, 132},
        {ProfileEvents::HardPageFaults, 136},
        {ProfileEvents::OSIOWaitMicroseconds, 139},
        {ProfileEvents::OSWriteChars, 145},
        {ProfileEvents::CreatedHTTPConnections, 146},
    };
    for (const auto & c : cases)
    {
        // Tags any failure with the index under check, since the loop otherwise reports every case
        // from the same source line.
        SCOPED_TRACE(c.index);
        EXPECT_EQ(c.constant, c.index);
    }
}

// getName maps an index to its name. The cases sample both ends of the range and neighbouring
// pairs such as 21 and 22, so a table shifted by one fails.
TEST(ProfileEventsCatalogue, NamesByIndex)
{
    struct Case
    {
        Event index;
        const char * name;
    };
    const Case cases[] = {
        {0, "Query"},
        {1, "SelectQuery"},
        {10, "WriteBufferFromFileDescriptorWriteBytes"},
        {21, "IOBufferAllocs"},
        {22, "IOBufferAllocBytes"},
        {35, "NetworkReceiveElapsedMicroseconds"},
        {36, "NetworkSendElapsedMicroseconds"},
        {52, "DuplicatedInsertedBlocks"},
        {53, "ZooKeeperInit"},
        {59, "ZooKeeperGet"},
        {69, "ZooKeeperBytesSent"},
        {70, "ZooKeeperBytesReceived"},
        {71, "DistributedConnectionFailTry"},
        {97, "VizazIvazDataWriterRows"},
        {131, "NetworkErrors"},
        {132, "RealTimeMicroseconds"},
        {137, "VoluntaryContextSwitches"},
        {138, "InvoluntaryContextSwitches"},
        {139, "OSIOWaitMicroseconds"},
        {145, "OSWriteChars"},
        {146, "CreatedHTTPConnections"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.index);
        EXPECT_STREQ(ProfileEvents::getName(c.index), c.name);
    }
}

// getDocumentation returns the description text. For events that have no description it returns an
// empty string, not null, as the second group of cases expects.
TEST(ProfileEventsCatalogue, Descriptions)
{
    struct Case
    {
        Event index;
        const char * documentation;
    };
    const Case cases[] = {
        {0, "Number of queries started to be interpreted and maybe executed. Does not include queries that are failed to parse, "
            "that are rejected due to AST size limits; rejected due to quota limits or limits on number of simultaneously running "
            "queries. May include internal queries initiated by Quorvane itself. Does not count subqueries."},
        {4, "Number of times the 'lseek' function was called."},
        {34, "Total time spent waiting for write syscall. This include writes to page cache."},
        {104, "Compiled regular expressions. Identical regular expressions compiled just once and cached forever."},
        {141, "CPU time spent seen by OS. Does not include involuntary waits due to virtualization."},
        {146, "Total amount of created HTTP connections (closed or opened)."},
        // Events without a description.
        {11, ""},
        {21, ""},
        {53, ""},
        {59, ""},
        {70, ""},
        {135, ""},
        {138, ""},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.index);
        EXPECT_STREQ(ProfileEvents::getDocumentation(c.index), c.documentation);
    }
}

TEST(ProfileEventsCatalogue, EveryNameNonEmptyAndDistinct)
{
    std::set<std::string> names;
    for (Event i = 0; i < ProfileEvents::end(); ++i)
    {
        SCOPED_TRACE(i);
        // ASSERT stops the test at the first null pointer, before it can reach EXPECT_STRNE or the
        // std::string built by insert.
        ASSERT_NE(ProfileEvents::getName(i), nullptr);
        ASSERT_NE(ProfileEvents::getDocumentation(i), nullptr);
        EXPECT_STRNE(ProfileEvents::getName(i), "");
        // std::set::insert reports false in .second when the name is already present, which flags
        // the duplicate.
        EXPECT_TRUE(names.insert(ProfileEvents::getName(i)).second) << ProfileEvents::getName(i) << " is used twice";
    }
    // Since every insert succeeded, the set holds exactly num_events names, one per index.
    EXPECT_EQ(names.size(), num_events);
}


// No ThreadStatus exists on the fresh thread, so getProfileEvents falls back to global_counters
// and increments reach only that set.
TEST(ProfileEventsCounting, WithoutStatusOnlyTheProcessCounterMoves)
{
    // Starts with the opposite of each expected outcome, so a lambda that never ran fails the
    // checks.
    bool had_status = true;
    const Counters * start = nullptr;
    std::vector<Count> before;
    std::vector<Count> after;
    runOnNewThread([&]
    {
        had_status = DB::current_thread != nullptr;
        start = &DB::CurrentThread::getProfileEvents();
        before = valuesOf(ProfileEvents::global_counters);
        ProfileEvents::increment(ProfileEvents::ZooKeeperGet, 1);
        // increment without an amount adds 1, so the two calls add 2 in all.
        ProfileEvents::increment(ProfileEvents::ZooKeeperGet);
        after = valuesOf(ProfileEvents::global_counters);
    });

    EXPECT_FALSE(had_status);
    EXPECT_EQ(start, &ProfileEvents::global_counters);
    // Only ZooKeeperGet may have moved. The whole-vector comparison assumes no other thread counts
    // into the process set while the lambda runs.
    EXPECT_EQ(delta(before, after), only(ProfileEvents::ZooKeeperGet, 2));
}

TEST(ProfileEventsCounting, WithStatusEveryEventCountsInThreadAndProcess)
{
    struct Case
    {
        Event event;
        Count amount;
    };
    // The cases include a large amount of 2 to the 40th and an amount of zero. For zero, both the
    // thread's own set and the process delta must stay all zero.
    const Case cases[] = {
        {ProfileEvents::ZooKeeperBytesSent, 100},
        {ProfileEvents::Query, 1},
        {ProfileEvents::CreatedHTTPConnections, Count{1} << 40},
        {ProfileEvents::ZooKeeperGet, 0},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.event);
        bool is_current = false;
        bool counts_into_own_set = false;
        std::optional<VariableContext> level;
        const Counters * parent = nullptr;
        std::vector<Count> own;
        std::vector<Count> before;
        std::vector<Count> after;
        runOnNewThread([&]
        {
            // Constructing the status makes it the thread's current one. Its set's level and
            // parent are read while it is alive, because it is destroyed when the lambda returns.
            DB::ThreadStatus status;
            is_current = DB::current_thread == &status;
            counts_into_own_set = &DB::CurrentThread::getProfileEvents() == &status.performance_counters;
            level = status.performance_counters.level;
            parent = status.performance_counters.getParent();
            before = valuesOf(ProfileEvents::global_counters);
            // One increment goes into the thread's own set and, through the parent link, into
            // global_counters, so both must show exactly only(event, amount).
            ProfileEvents::increment(c.event, c.amount);
            after = valuesOf(ProfileEvents::global_counters);
            own = valuesOf(status.performance_counters);
        });

        EXPECT_TRUE(is_current);
        EXPECT_TRUE(counts_into_own_set);
        EXPECT_EQ(level, VariableContext::Thread);
        EXPECT_EQ(parent, &ProfileEvents::global_counters);
        EXPECT_EQ(own, only(c.event, c.amount));
        EXPECT_EQ(delta(before, after), only(c.event, c.amount));
    }
}

TEST(ProfileEventsCounting, AfterTheStatusDiesTheThreadCountsIntoTheProcessOnly)
{
    const Event event = ProfileEvents::ZooKeeperBytesReceived;
    Count own_before_death = 0;
    bool status_cleared = false;
    bool back_to_process = false;
    Count next_status_start = 1;
    std::vector<Count> before;
    std::vector<Count> after;
    runOnNewThread([&]
    {
        // Kept in std::optional so that reset() can destroy the status partway through the thread
        // and emplace() can build a new one on the same thread.
        std::optional<DB::ThreadStatus> status(std::in_place);
        before = valuesOf(ProfileEvents::global_counters);
        ProfileEvents::increment(event, 3);
        // Read before reset(), since the set goes away with the status.
        own_before_death = status->performance_counters[event];
        status.reset();

        status_cleared = DB::current_thread == nullptr;
        back_to_process = &DB::CurrentThread::getProfileEvents() == &ProfileEvents::global_counters;
        // Both increments reach global_counters, with or without a status, so the process delta is
        // 3 + 5 = 8.
        ProfileEvents::increment(event, 5);
        after = valuesOf(ProfileEvents::global_counters);

        // A later status starts from zero, not from what its predecessor counted.
        status.emplace();
        next_status_start = status->performance_counters[event];
    });

    EXPECT_EQ(own_before_death, 3u);
    EXPECT_TRUE(status_cleared);
    EXPECT_TRUE(back_to_process);
    EXPECT_EQ(delta(before, after), only(event, 8));
    EXPECT_EQ(next_status_start, 0u);
}

// Builds a three-level chain of local sets. Adding 7 on thread gives 7 in thread, user and root;
// adding 1 on user then gives user 8 and root 8, while thread stays 7.
TEST(ProfileEventsCounting, ChainCountsInEverySetUpToTheRoot)
{
    const Event event = ProfileEvents::Seek;
    Counters root(VariableContext::Global, nullptr);
    Counters user(VariableContext::User, &root);
    Counters thread(VariableContext::Thread, &user);

    thread.increment(event, 7);
    user.increment(event);
    EXPECT_EQ(valuesOf(thread), only(event, 7));
    EXPECT_EQ(valuesOf(user), only(event, 8));
    EXPECT_EQ(valuesOf(root), only(event, 8));

    // Re-linked past the middle set.
    thread.setParent(&root);
    EXPECT_EQ(thread.getParent(), &root);
    // After setParent the 2 skips user: user stays 8 and root goes to 8 + 2 = 10.
    thread.increment(event, 2);
    EXPECT_EQ(user[event], 8u);
    EXPECT_EQ(root[event], 10u);
}


// The two-argument constructor sets the level and parent and starts every counter at zero.
// global_counters is the root of the process chain, with level Global and no parent.
TEST(ProfileEventsCounters, NewSetIsZeroWithItsLevelAndParent)
{
    Counters root(VariableContext::Global, nullptr);
    Counters set(VariableContext::User, &root);
    EXPECT_EQ(set.level, VariableContext::User);
    EXPECT_EQ(set.getParent(), &root);
    EXPECT_EQ(root.getParent(), nullptr);
    EXPECT_EQ(valuesOf(set), std::vector<Count>(num_events, 0));
    EXPECT_EQ(ProfileEvents::global_counters.level, VariableContext::Global);
    EXPECT_EQ(ProfileEvents::global_counters.getParent(), nullptr);
}

// reset() drops the parent as well as zeroing the set, so increments made afterwards stay in the
// set alone.
TEST(ProfileEventsCounters, ResetDetachesAndZeroes)
{
    const Event event = ProfileEvents::ZooKeeperBytesSent;
    Counters set(VariableContext::Thread, &ProfileEvents::global_counters);
    // Taken as a baseline because global_counters is shared with every other test in the process,
    // so only differences from it are checked.
    const Count process_start = ProfileEvents::global_counters[event];

    set.increment(event, 5);
    set.increment(ProfileEvents::CreatedHTTPConnections, 1);
    EXPECT_EQ(ProfileEvents::global_counters[event] - process_start, 5u);

    set.reset();
    EXPECT_EQ(set.getParent(), nullptr);
    EXPECT_EQ(valuesOf(set), std::vector<Count>(num_events, 0));
    // The process keeps what it had already counted.
    EXPECT_EQ(ProfileEvents::global_counters[event] - process_start, 5u);

    // The set is detached now, so 3 counts in the set alone and the process difference stays 5.
    set.increment(event, 3);
    EXPECT_EQ(valuesOf(set), only(event, 3));
    EXPECT_EQ(ProfileEvents::global_counters[event] - process_start, 5u);
}

TEST(ProfileEventsCounters, ResetCountersZeroesEveryCounterAndKeepsTheParent)
{
    Counters root(VariableContext::Global, nullptr);
    Counters set(VariableContext::Thread, &root);
    // Counter i receives i + 1, so the last one, index 146, gets 147 = num_events, which root must
    // still show after the reset.
    for (Event i = 0; i < num_events; ++i)
        set.increment(i, i + 1);

    // resetCounters zeroes only the set's own values. The parent and level stay, and the root
    // keeps what it already received.
    set.resetCounters();
    EXPECT_EQ(valuesOf(set), std::vector<Count>(num_events, 0));
    EXPECT_EQ(set.getParent(), &root);
    EXPECT_EQ(set.level, VariableContext::Thread);
    EXPECT_EQ(root[num_events - 1], num_events);

    set.increment(ProfileEvents::Query, 4);
    // Query received 0 + 1 = 1 in the loop, and 4 more now, so root reads 5.
    EXPECT_EQ(root[ProfileEvents::Query], 5u);
}

TEST(ProfileEventsCounters, SetWithoutArrayIsLeftAlone)
{
    // A set built from nullptr has level Global and no parent. Both kinds of reset must run on it
    // without failing, and it stays parentless.
    Counters empty(nullptr);
    EXPECT_EQ(empty.level, VariableContext::Global);
    EXPECT_EQ(empty.getParent(), nullptr);
    empty.resetCounters();
    empty.reset();
    EXPECT_EQ(empty.getParent(), nullptr);
}

TEST(ProfileEventsCounters, SnapshotIsADetachedCopy)
{
    Counters root(VariableContext::Global, nullptr);
    Counters source(VariableContext::Thread, &root);
    source.increment(0, 11);
    source.increment(ProfileEvents::ZooKeeperGet, 22);
    source.increment(num_events - 1, 33);
    const std::vector<Count> taken = valuesOf(source);

    // getPartiallyAtomicSnapshot copies the current values into a new set with level Snapshot and
    // no parent. Later changes to the source, even resetCounters, leave the copy as it was.
    Counters snapshot = source.getPartiallyAtomicSnapshot();
    EXPECT_EQ(snapshot.level, VariableContext::Snapshot);
    EXPECT_EQ(snapshot.getParent(), nullptr);
    EXPECT_EQ(valuesOf(snapshot), taken);

    source.increment(ProfileEvents::ZooKeeperGet, 1000);
    source.resetCounters();
    EXPECT_EQ(valuesOf(snapshot), taken);

    // Counting in the snapshot reaches neither the source nor the source's parent.
    snapshot.increment(ProfileEvents::Seek, 9);
    EXPECT_EQ(source[ProfileEvents::Seek], 0u);
    EXPECT_EQ(root[ProfileEvents::Seek], 0u);
}

// Six threads with a status each add 3, 20000 times; three threads without a status add 1, 20000
// times. Each own set must read 60000, and the process must gain 6 × 60000 + 3 × 20000 = 420000,
// so no increment may be lost under contention.
TEST(ProfileEventsCounting, ConcurrentThreadsGiveTheExactTotal)
{
    constexpr int threads_with_status = 6;
    constexpr int threads_without_status = 3;
    constexpr Count iterations = 20000;
    constexpr Count step = 3;
    const Event event = ProfileEvents::ZooKeeperInit;

    // The latch holds every thread until all nine have arrived, so their increments overlap rather
    // than running one after another.
    std::latch start(threads_with_status + threads_without_status);
    std::vector<Count> own(threads_with_status, 0);
    std::vector<std::thread> threads;
    const Count process_start = ProfileEvents::global_counters[event];

    for (int t = 0; t < threads_with_status; ++t)
        threads.emplace_back([&, t]
        {
            // The status is built before the latch, so every increment of this thread finds it
            // current.
            DB::ThreadStatus status;
            start.arrive_and_wait();
            for (Count i = 0; i < iterations; ++i)
                ProfileEvents::increment(event, step);
            // Each thread writes only its own slot, and the main thread reads the slots after
            // join, so own needs no lock.
            own[static_cast<size_t>(t)] = status.performance_counters[event];
        });
    for (int t = 0; t < threads_without_status; ++t)
        threads.emplace_back([&]
        {
            start.arrive_and_wait();
            for (Count i = 0; i < iterations; ++i)
                ProfileEvents::increment(event);
        });
    for (auto & thread : threads)
        thread.join();

    for (int t = 0; t < threads_with_status; ++t)
    {
        SCOPED_TRACE(t);
        EXPECT_EQ(own[static_cast<size_t>(t)], iterations * step);
    }
    EXPECT_EQ(ProfileEvents::global_counters[event] - process_start,
        threads_with_status * iterations * step + threads_without_status * iterations);
}

}
