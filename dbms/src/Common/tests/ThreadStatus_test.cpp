/*
 * Tests ThreadStatus, the per-thread record of profile counters, memory tracking, progress and log
 * queue, and the CurrentThread functions that reach it through DB::current_thread. Each case runs
 * on a fresh thread from runOnNewThread, so the thread starts with no status, and any status it
 * builds is destroyed before the case ends. The cases check how a status is linked to its thread
 * and what each CurrentThread function does with no status. They also check the order of steps
 * when a status is destroyed and how updatePerformanceCounters and initPerformanceCounters count
 * time. Kernel figures are checked only where task statistics may be read.
 */
#include "ThreadTestSupport.h"

#include <Common/CurrentThread.h>
#include <Common/Exception.h>
#include <Common/MemoryTracker.h>
#include <Common/ProfileEvents.h>
#include <Common/Progress.h>
#include <Common/Stopwatch.h>
#include <Common/TaskStatsInfoGetter.h>
#include <Common/ThreadStatus.h>
#include <common/getThreadNumber.h>
#include <support/DbException.h>
#include <support/LogCapture.h>
#include <support/Threads.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The query layer's log queue is opaque to the library; the tests only need objects to link to.
namespace DB
{
// Only shared_ptr identity is compared below, so the type needs no members.
class InternalTextLogsQueue
{
};
}

namespace DB::ErrorCodes
{
    extern const int LOGICAL_ERROR;
    extern const int MEMORY_LIMIT_EXCEEDED;
}

namespace ProfileEvents
{
    extern const Event RealTimeMicroseconds;
    extern const Event UserTimeMicroseconds;
    extern const Event SystemTimeMicroseconds;
    extern const Event OSCPUVirtualTimeMicroseconds;
    extern const Event ZooKeeperGet;
}

namespace
{

using test_support::runOnNewThread;
using thread_test::TestThreadStatus;
using test_support::throwsDbException;

TEST(ThreadStatus, DescribesTheThreadThatBuiltIt)
{
    runOnNewThread([]
    {
        // Read before construction; the status must record this same number.
        const unsigned number = getThreadNumber();
        DB::ThreadStatus status;
        // Constructing a status installs it as this thread's current_thread.
        EXPECT_TRUE(DB::current_thread == &status);
        EXPECT_EQ(&DB::CurrentThread::get(), &status);
        EXPECT_EQ(status.thread_number, number);
        EXPECT_EQ(status.os_thread_id, static_cast<Int32>(::gettid()));
        EXPECT_EQ(DB::CurrentThread::getMemoryTracker(), &status.memory_tracker);
        EXPECT_EQ(&DB::CurrentThread::getProfileEvents(), &status.performance_counters);
        // Thread-level counters with the process-wide counters as parent, so what the thread
        // counts also reaches global_counters.
        EXPECT_EQ(status.performance_counters.level, VariableContext::Thread);
        EXPECT_EQ(status.performance_counters.getParent(), &ProfileEvents::global_counters);
    });
}

TEST(ThreadStatus, TrackerIsNamedForTheThreadAndHasNoLimitOrParent)
{
    runOnNewThread([]
    {
        DB::ThreadStatus status;
        EXPECT_EQ(status.memory_tracker.getParent(), nullptr);
        // With no limit, even 2^40 bytes is accepted; it is freed again so that the tracker is
        // back at zero before the limit is set.
        EXPECT_NO_THROW(status.memory_tracker.alloc(Int64{1} << 40));
        status.memory_tracker.free(Int64{1} << 40);

        status.memory_tracker.setLimit(1024);
        // The message gives the total the allocation would reach, 2048 bytes shown as 2.00 KiB,
        // against the 1024-byte limit shown as 1.00 KiB.
        EXPECT_TRUE(throwsDbException([&] { status.memory_tracker.alloc(2048); }, DB::ErrorCodes::MEMORY_LIMIT_EXCEEDED,
            "Memory limit (for thread) exceeded: would use 2.00 KiB (attempt to allocate chunk of 2048 bytes), maximum: 1.00 KiB"));
    });
}

TEST(CurrentThread, WithoutStatusEachFunctionDegrades)
{
    runOnNewThread([]
    {
        // A new thread must not inherit a status from the thread that started it.
        ASSERT_TRUE(DB::current_thread == nullptr);
        // get() throws with the thread's number, while the other functions fall back: global
        // counters, no tracker, no group, and an attached log queue is ignored.
        EXPECT_TRUE(throwsDbException([] { DB::CurrentThread::get(); }, DB::ErrorCodes::LOGICAL_ERROR,
                               "Thread #" + std::to_string(getThreadNumber()) + " status was not initialized"));
        EXPECT_EQ(&DB::CurrentThread::getProfileEvents(), &ProfileEvents::global_counters);
        EXPECT_EQ(DB::CurrentThread::getMemoryTracker(), nullptr);
        EXPECT_EQ(DB::CurrentThread::getGroup(), nullptr);

        const auto queue = std::make_shared<DB::InternalTextLogsQueue>();
        DB::CurrentThread::attachInternalTextLogsQueue(queue);
        EXPECT_EQ(DB::CurrentThread::getInternalTextLogsQueue(), nullptr);

        const auto real_time_before = ProfileEvents::global_counters[ProfileEvents::RealTimeMicroseconds].load();
        DB::CurrentThread::updatePerformanceCounters();
        DB::Progress progress;
        progress.read_rows = 1;
        DB::CurrentThread::updateProgressIn(progress);
        DB::CurrentThread::updateProgressOut(progress);
        // An unchanged RealTimeMicroseconds shows that updatePerformanceCounters added nothing
        // without a status.
        EXPECT_EQ(ProfileEvents::global_counters[ProfileEvents::RealTimeMicroseconds].load(), real_time_before);
    });
}

TEST(CurrentThread, AfterTheStatusDiesTheThreadHasNoneAgain)
{
    runOnNewThread([]
    {
        // std::optional lets the status be destroyed mid-test while the thread goes on.
        std::optional<DB::ThreadStatus> status(std::in_place);
        ProfileEvents::increment(ProfileEvents::ZooKeeperGet, 2);
        // The increment made through ProfileEvents lands in the current status's counters.
        EXPECT_EQ(status->performance_counters[ProfileEvents::ZooKeeperGet].load(), 2u);
        status.reset();

        // Destruction clears current_thread, so later calls fall back as on a thread that never
        // had a status.
        EXPECT_TRUE(DB::current_thread == nullptr);
        EXPECT_EQ(&DB::CurrentThread::getProfileEvents(), &ProfileEvents::global_counters);
        EXPECT_TRUE(throwsDbException([] { DB::CurrentThread::get(); }, DB::ErrorCodes::LOGICAL_ERROR,
                               "Thread #" + std::to_string(getThreadNumber()) + " status was not initialized"));
    });
}

TEST(ThreadStatus, DeleterRunsFirstWhileTheStatusIsStillCurrent)
{
    runOnNewThread([]
    {
        std::vector<std::string> steps;
        {
            DB::ThreadStatus status;
            // The deleter records whether the status was still current when it ran.
            status.deleter = [&] { steps.push_back(DB::current_thread == &status ? "current" : "gone"); };
        }
        // Recorded after the block: current_thread is cleared only after the deleter has run.
        steps.push_back(DB::current_thread == nullptr ? "cleared" : "left");
        EXPECT_EQ(steps, (std::vector<std::string>{"current", "cleared"}));

        // A deleter that throws is reported, never let out of the destructor.
        test_support::LogCapture log("ThreadStatus");
        {
            DB::ThreadStatus status;
            status.deleter = [] { throw DB::Exception("deleter failed", DB::ErrorCodes::LOGICAL_ERROR); };
        }
        // A throwing deleter still leaves current_thread cleared.
        EXPECT_TRUE(DB::current_thread == nullptr);
        const auto texts = log.texts();
        ASSERT_EQ(texts.size(), 1u);
        // The one captured message carries the deleter's text.
        EXPECT_NE(texts[0].find("deleter failed"), std::string::npos) << texts[0];
    });
}

TEST(ThreadStatus, AssertStateNamesTheUnexpectedState)
{
    struct Case
    {
        std::initializer_list<int> permitted;
        const char * description;
        const char * message; // null: no exception
    };
    // Each row gives the permitted states, the text to append, and the expected message, or null
    // when the state is permitted. A fresh status is in state 0, which only the rows listing
    // DetachedFromQuery permit, and an empty list permits nothing. A description is appended after
    // ": ", as in "Unexpected thread state 0: D".
    const Case cases[] = {
        {{DB::ThreadStatus::AttachedToQuery}, "D", "Unexpected thread state 0: D"},
        {{DB::ThreadStatus::AttachedToQuery}, nullptr, "Unexpected thread state 0"},
        {{DB::ThreadStatus::AttachedToQuery, DB::ThreadStatus::Died}, "attach", "Unexpected thread state 0: attach"},
        {{}, nullptr, "Unexpected thread state 0"},
        {{DB::ThreadStatus::DetachedFromQuery}, "D", nullptr},
        {{DB::ThreadStatus::Died, DB::ThreadStatus::DetachedFromQuery}, nullptr, nullptr},
    };
    runOnNewThread([&]
    {
        const TestThreadStatus status;
        for (const auto & c : cases)
        {
            SCOPED_TRACE(c.message ? c.message : "permitted");
            if (c.message)
                EXPECT_TRUE(throwsDbException([&] { status.assertState(c.permitted, c.description); }, DB::ErrorCodes::LOGICAL_ERROR, c.message));
            else
                EXPECT_NO_THROW(status.assertState(c.permitted, c.description));
        }
    });
}

TEST(ThreadStatus, FirstUpdateCountsOnlyTheTimeSinceConstruction)
{
    runOnNewThread([]
    {
        // The stopwatch starts before the status, so a figure counted from thread or machine start
        // would exceed it.
        const Stopwatch watch;
        DB::ThreadStatus status;
        thread_test::burnProcessorTime(2000000);
        // Global user time is read just before the update, so what the update adds to it covers at
        // least the thread's own count.
        const auto before = ProfileEvents::global_counters[ProfileEvents::UserTimeMicroseconds].load();
        status.updatePerformanceCounters();
        const UInt64 elapsed_microseconds = watch.elapsedMicroseconds();

        // Not the time since the machine or the thread started.
        const auto real_time = status.performance_counters[ProfileEvents::RealTimeMicroseconds].load();
        EXPECT_GT(real_time, 0u);
        EXPECT_LE(real_time, elapsed_microseconds);

        const auto user_time = status.performance_counters[ProfileEvents::UserTimeMicroseconds].load();
        EXPECT_GE(ProfileEvents::global_counters[ProfileEvents::UserTimeMicroseconds].load() - before, user_time)
            << "the process counters receive what the thread counts";
    });
}

TEST(ThreadStatus, UpdatesCountTheUseBetweenThem)
{
    runOnNewThread([]
    {
        DB::ThreadStatus status;
        // The first update sets a baseline; only the second measures the burned stretch.
        status.updatePerformanceCounters();
        const auto user_time = status.performance_counters[ProfileEvents::UserTimeMicroseconds].load();
        thread_test::burnProcessorTime(5000000);
        status.updatePerformanceCounters();
        // At least 5 ms of user or system time; the split between them is the kernel's.
        const auto used = status.performance_counters[ProfileEvents::UserTimeMicroseconds].load() - user_time
            + status.performance_counters[ProfileEvents::SystemTimeMicroseconds].load();
        // System time is taken whole rather than as a difference; the bound of 4000 sits below the
        // burned amount to leave room for timing slack.
        EXPECT_GE(used, 4000u);
    });
}

TEST(ThreadStatus, InitPerformanceCountersRestartsTheAccounting)
{
    runOnNewThread([]
    {
        TestThreadStatus status;
        // Counters and memory are used first so that the reset shows.
        ProfileEvents::increment(ProfileEvents::ZooKeeperGet, 3);
        status.memory_tracker.alloc(100);
        const time_t before = ::time(nullptr);

        // The call zeroes the thread's counters and tracker, peak included, counts one more
        // started query and stamps the start time in seconds and nanoseconds.
        status.initPerformanceCounters();
        EXPECT_EQ(status.performance_counters[ProfileEvents::ZooKeeperGet].load(), 0u);
        EXPECT_EQ(status.memory_tracker.get(), 0);
        EXPECT_EQ(status.memory_tracker.getPeak(), 0);
        EXPECT_EQ(status.queries_started, 1u);
        EXPECT_GE(status.query_start_time, before);
        EXPECT_GT(status.query_start_time_nanoseconds, 0u);

        // Each call counts again; a getter exists exactly when the process may read task
        // statistics.
        status.initPerformanceCounters();
        EXPECT_EQ(status.queries_started, 2u);
        EXPECT_EQ(status.taskstats_getter != nullptr, DB::TaskStatsInfoGetter::checkPermissions());
    });
}

TEST(ThreadStatus, WithTaskStatsTheKernelFiguresAreCounted)
{
    if (!DB::TaskStatsInfoGetter::checkPermissions())
        GTEST_SKIP() << "this process may not read task statistics";

    runOnNewThread([]
    {
        TestThreadStatus status;
        status.initPerformanceCounters();
        // Permissions allow it, so initPerformanceCounters built the getter.
        ASSERT_NE(status.taskstats_getter, nullptr);

        const auto os_before = ProfileEvents::global_counters[ProfileEvents::OSCPUVirtualTimeMicroseconds].load();
        thread_test::burnProcessorTime(5000000);
        status.updatePerformanceCounters();
        const auto os_time = status.performance_counters[ProfileEvents::OSCPUVirtualTimeMicroseconds].load();
        EXPECT_GE(os_time, 4000u);
        // The kernel-measured time added to the thread reaches the global counter unchanged.
        EXPECT_EQ(ProfileEvents::global_counters[ProfileEvents::OSCPUVirtualTimeMicroseconds].load() - os_before, os_time);
    });
}

TEST(ThreadStatus, LogsQueueIsLinkedForTheThreadAndItsGroup)
{
    runOnNewThread([]
    {
        TestThreadStatus status;
        auto first = std::make_shared<DB::InternalTextLogsQueue>();
        // With no group yet, the queue is linked to the thread alone.
        DB::CurrentThread::attachInternalTextLogsQueue(first);
        EXPECT_EQ(DB::CurrentThread::getInternalTextLogsQueue(), first);

        // Setting thread_group directly is enough for getGroup() to return it.
        status.thread_group = std::make_shared<DB::ThreadGroupStatus>();
        EXPECT_EQ(DB::CurrentThread::getGroup(), status.thread_group);
        auto second = std::make_shared<DB::InternalTextLogsQueue>();
        // With a group, attaching also stores the queue in the group, as a weak link guarded by
        // the group's mutex.
        DB::CurrentThread::attachInternalTextLogsQueue(second);
        EXPECT_EQ(DB::CurrentThread::getInternalTextLogsQueue(), second);
        {
            std::lock_guard lock(status.thread_group->mutex);
            EXPECT_EQ(status.thread_group->logs_queue_ptr.lock(), second);
        }

        // Only weak links: a queue that is gone is not kept alive.
        second.reset();
        EXPECT_EQ(DB::CurrentThread::getInternalTextLogsQueue(), nullptr);

        DB::CurrentThread::attachInternalTextLogsQueue(first);
        // A dead status reports no queue, even though first is still alive and attached.
        status.thread_state = DB::ThreadStatus::Died;
        EXPECT_EQ(DB::CurrentThread::getInternalTextLogsQueue(), nullptr);
    });
}

TEST(ThreadStatus, ProgressIsAddedPiecewise)
{
    runOnNewThread([]
    {
        const DB::ThreadStatus status;
        DB::Progress value;
        value.read_rows = 1;
        value.read_bytes = 2;
        value.total_rows_to_read = 3;
        value.written_rows = 4;
        value.written_bytes = 5;
        // updateProgressIn adds each field into progress_in, so two calls double every value;
        // updateProgressOut adds into progress_out only.
        DB::CurrentThread::updateProgressIn(value);
        DB::CurrentThread::updateProgressIn(value);
        DB::CurrentThread::updateProgressOut(value);

        const auto values = [](const DB::Progress & p)
        {
            return std::vector<UInt64>{p.read_rows, p.read_bytes, p.total_rows_to_read, p.written_rows, p.written_bytes};
        };
        // Each field doubled, 1 to 2 through 5 to 10, while progress_out holds one copy.
        EXPECT_EQ(values(status.progress_in), (std::vector<UInt64>{2, 4, 6, 8, 10}));
        EXPECT_EQ(values(status.progress_out), (std::vector<UInt64>{1, 2, 3, 4, 5}));
    });
}

}
