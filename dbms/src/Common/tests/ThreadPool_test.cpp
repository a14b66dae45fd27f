/*
 * Tests ThreadPoolImpl over plain std::thread, over ControlledThread, which can refuse starts and
 * runs a hook before each join, and over ThreadFromGlobalPool. It also tests the
 * ThreadFromGlobalPool handle itself and ExceptionHandler. Most tests hold the pool's threads on
 * latches, so the queue, priorities and failure paths can be observed in a fixed state before a
 * gate opens. ControlledThread's settings are static and shared by every ControlledPool, so tests
 * that change them derive from ControlledPoolTest, whose TearDown resets them. ReleaseTally and
 * slowlyReleased check that a job's captured state is destroyed before wait() or join() returns.
 */
#include "ThreadTestSupport.h"

#include <Common/CurrentThread.h>
#include <Common/Exception.h>
#include <Common/Stopwatch.h>
#include <Common/ThreadPool.h>
#include <Common/ThreadStatus.h>
#include <common/getThreadNumber.h>
#include <support/DbException.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace DB::ErrorCodes
{
    extern const int CANNOT_SCHEDULE_TASK;
    extern const int LOGICAL_ERROR;
    extern const int BAD_ARGUMENTS;
}

namespace ProfileEvents
{
    extern const Event ZooKeeperGet;
}

namespace
{

using test_support::throwsDbException;
using FreeThreadPool = ThreadPoolImpl<std::thread>;

// The message every refused scheduling call is expected to carry, whether the pool is full, shut
// down or could not start a thread.
const char * const cannot_schedule = "Cannot schedule a task";

/// An operating-system thread whose start can be refused, as when the system has no threads
/// left, and whose joining first runs a hook on the joining thread.
class ControlledThread
{
public:
    /// How many of the next starts fail.
    static inline int refused_starts = 0;
    /// Run before each join; the pool joins only in finalize(), after shutting down.
    static inline std::function<void()> before_join;

    ControlledThread() = default;

    template <typename F>
    explicit ControlledThread(F && f)
    {
        // Each refusal throws the same std::system_error code std::thread raises when the system
        // has no threads left, and uses up one of the static count.
        if (refused_starts > 0)
        {
            --refused_starts;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "refused start");
        }
        thread = std::thread(std::forward<F>(f));
    }

    void join()
    {
        // The hook runs on the joining thread before it blocks, so a test can release a job that
        // would otherwise keep join() waiting forever.
        if (before_join)
            before_join();
        thread.join();
    }

    void detach() { thread.detach(); }

private:
    std::thread thread;
};

using ControlledPool = ThreadPoolImpl<ControlledThread>;

class ControlledPoolTest : public testing::Test
{
protected:
    void TearDown() override
    {
        // Static state outlives each test; without this reset, a leftover refusal or hook would
        // hit the next ControlledPool built anywhere.
        ControlledThread::refused_starts = 0;
        ControlledThread::before_join = nullptr;
    }
};

/// The largest number of jobs seen running at once, and the threads that ran them.
class Occupancy
{
public:
    // thread_ids gathers the distinct threads that ran any job, so threads() shows whether threads
    // were reused.
    void enter()
    {
        std::lock_guard lock(mutex);
        ++running;
        // The peak is sampled on entry, the only moment running grows.
        most_running = std::max(most_running, running);
        thread_ids.insert(std::this_thread::get_id());
    }

    void leave()
    {
        std::lock_guard lock(mutex);
        --running;
    }

    size_t mostRunning() const
    {
        std::lock_guard lock(mutex);
        return most_running;
    }

    size_t threads() const
    {
        std::lock_guard lock(mutex);
        return thread_ids.size();
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex;
    /// Guarded by `mutex`.
    size_t running = 0;
    size_t most_running = 0;
    std::set<std::thread::id> thread_ids;
};


TEST(ThreadPool, StartsThreadsOnDemandUpToTheLimit)
{
    // Four threads, four kept idle, and a third argument of 0: all ten jobs are accepted at once,
    // so 0 sets no bound on the queue.
    FreeThreadPool pool(4, 4, 0);
    Occupancy occupancy;
    std::latch four_running(4);
    std::latch gate(1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
        pool.schedule([&]
        {
            occupancy.enter();
            // ran++ hands 0 to 3 to the first four jobs to start, which then hold their threads at
            // the gate; the other six stay queued, and active() counts all ten.
            if (ran++ < 4)
            {
                four_running.count_down();
                gate.wait();
            }
            occupancy.leave();
        });

    four_running.wait();
    EXPECT_EQ(pool.active(), 10u);
    gate.count_down();
    pool.wait();

    EXPECT_EQ(ran, 10);
    EXPECT_EQ(pool.active(), 0u);
    // Exactly 4 shows both that the limit held and that it was reached.
    EXPECT_EQ(occupancy.mostRunning(), 4u);
    // At most four distinct threads ran the ten jobs, so queued jobs reused the threads already
    // started.
    EXPECT_LE(occupancy.threads(), 4u);
}

TEST(ThreadPool, AFullQueueRefusesOrWaits)
{
    // Two threads and room for two jobs, running ones included: once both jobs run, the pool is
    // full.
    FreeThreadPool pool(2, 2, 2);
    std::latch both_running(2);
    std::latch first_gate(1);
    std::latch second_gate(1);
    pool.schedule([&] { both_running.count_down(); first_gate.wait(); });
    pool.schedule([&] { both_running.count_down(); second_gate.wait(); });
    both_running.wait();

    // trySchedule gives up with a wait of 0 and with a wait of 1000; neither throws.
    EXPECT_FALSE(pool.trySchedule([] {}, 0, 0));
    EXPECT_FALSE(pool.trySchedule([] {}, 0, 1000));

    const Stopwatch watch;
    EXPECT_TRUE(throwsDbException([&] { pool.scheduleOrThrow([] {}, 0, 1000); }, DB::ErrorCodes::CANNOT_SCHEDULE_TASK, cannot_schedule));
    // scheduleOrThrow waits out its full timeout before throwing, so at least 1000 microseconds
    // pass.
    EXPECT_GE(watch.elapsedMicroseconds(), 1000u);

    // The waiting call can only return after a job has ended, which it cannot do before the
    // first gate opens.
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](const char * event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    std::thread scheduler([&]
    {
        pool.schedule([] {});
        record("scheduled");
    });
    // Recorded before the gate opens; had schedule() returned without waiting for a free slot,
    // "scheduled" could come first.
    record("opened");
    first_gate.count_down();
    scheduler.join();
    // The second gate opens only after the scheduler has finished, so the slot it took must have
    // come from the first job.
    second_gate.count_down();
    pool.wait();
    EXPECT_EQ(events, (std::vector<std::string>{"opened", "scheduled"}));
}

TEST(ThreadPool, GreatestPriorityRunsFirst)
{
    // One thread, held by the first job, so the five later jobs all queue and then run one by one
    // in priority order.
    FreeThreadPool pool(1, 1, 0);
    std::latch started(1);
    std::latch gate(1);
    pool.schedule([&] { started.count_down(); gate.wait(); });
    started.wait();

    std::vector<int> order;
    for (int priority : {1, 5, 3, -2, 4})
        pool.schedule([&order, priority] { order.push_back(priority); }, priority);
    gate.count_down();
    pool.wait();
    // Greater priority runs first, and a negative priority is accepted and runs last.
    EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 1, -2}));
}

TEST(ThreadPool, AFailedJobShutsThePoolDownAndWaitRethrowsItOnce)
{
    FreeThreadPool pool(1, 1, 0);
    std::latch started(1);
    std::latch gate(1);
    pool.schedule([&] { started.count_down(); gate.wait(); });
    started.wait();

    bool later_job_ran = false;
    // Priority 10 puts the failing job ahead of the one at 0, so the failure comes before the
    // later job could start.
    pool.schedule([] { throw DB::Exception("job failed", DB::ErrorCodes::BAD_ARGUMENTS); }, 10);
    pool.schedule([&] { later_job_ran = true; }, 0);
    gate.count_down();

    // The first wait() rethrows the job's exception; the second returns quietly, so the failure is
    // handed out once, and the job still queued was discarded without running.
    EXPECT_TRUE(throwsDbException([&] { pool.wait(); }, DB::ErrorCodes::BAD_ARGUMENTS, "job failed"));
    EXPECT_NO_THROW(pool.wait());
    EXPECT_FALSE(later_job_ran);
    EXPECT_EQ(pool.active(), 0u);

    // After a failure the pool accepts nothing: schedule and scheduleOrThrow throw
    // CANNOT_SCHEDULE_TASK and trySchedule returns false.
    EXPECT_TRUE(throwsDbException([&] { pool.schedule([] {}); }, DB::ErrorCodes::CANNOT_SCHEDULE_TASK, cannot_schedule));
    EXPECT_TRUE(throwsDbException([&] { pool.scheduleOrThrow([] {}, 0, 1000); }, DB::ErrorCodes::CANNOT_SCHEDULE_TASK, cannot_schedule));
    EXPECT_FALSE(pool.trySchedule([] {}));
}

TEST(ThreadPool, AFailureNotYetWaitedForIsRethrownByTheNextSchedulingCall)
{
    FreeThreadPool pool(2, 2, 0);
    pool.schedule([] { throw std::runtime_error("job failed"); });
    // Spin until the failed job has left the pool, so the next call finds the failure already
    // stored.
    while (pool.active() != 0)
        std::this_thread::yield();

    try
    {
        pool.schedule([] {});
        ADD_FAILURE() << "the failure was not rethrown";
    }
    catch (const std::runtime_error & e)
    {
        // The original std::runtime_error comes back as it was thrown, not wrapped in a
        // DB::Exception.
        EXPECT_STREQ(e.what(), "job failed");
    }
    // Only the first call rethrows the failure; later calls meet a shut-down pool.
    EXPECT_TRUE(throwsDbException([&] { pool.schedule([] {}); }, DB::ErrorCodes::CANNOT_SCHEDULE_TASK, cannot_schedule));
    // wait() stays quiet because the schedule call already handed the failure out.
    EXPECT_NO_THROW(pool.wait());
}

/// Counts the releases of what jobs held, and those that came after the owner was told the job
/// was done: nothing should be left of a job once it counts as done.
struct ReleaseTally
{
    std::atomic<int> released{0};
    std::atomic<int> late{0};
};

/// Returns something for a job to hold whose release takes a while, then counts as late when
/// `done` is set by then.
std::shared_ptr<int> slowlyReleased(const std::shared_ptr<ReleaseTally> & tally, const std::shared_ptr<std::atomic<bool>> & done)
{
    // The deleter sleeps 1 ms before reading done, widening the window in which a release still
    // running after wait() or join() is caught as late. tally and done are captured by shared_ptr,
    // so the deleter can run after the caller's copies are gone.
    return std::shared_ptr<int>(new int(0), [tally, done](int * p)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (*done)
            ++tally->late;
        ++tally->released;
        delete p;
    });
}

TEST(ThreadPool, WaitReturnsOnlyOnceFinishedJobsAreReleased)
{
    const auto tally = std::make_shared<ReleaseTally>();
    {
        FreeThreadPool pool(4);
        for (int round = 0; round < 10; ++round)
        {
            // A fresh flag each round, so each release is judged only against its own round's
            // wait().
            const auto done = std::make_shared<std::atomic<bool>>(false);
            for (int i = 0; i < 4; ++i)
                pool.schedule([held = slowlyReleased(tally, done)] {});
            // done is set only after wait() returns, so a release that sees it set ran after
            // wait() had already reported the jobs done.
            pool.wait();
            *done = true;
        }
    }
    // The pool's threads are joined: every release has happened.
    EXPECT_EQ(tally->released, 40);
    // released must reach 10 rounds of 4 jobs, 40; late counts any release that came after its
    // round's wait() had returned.
    EXPECT_EQ(tally->late, 0);
}

TEST_F(ControlledPoolTest, DestructionDropsQueuedJobsWithoutRunningThem)
{
    // Built on the heap so that reset() destroys the pool at a chosen moment.
    auto pool = std::make_unique<ControlledPool>(1, 1, 0);
    std::latch started(1);
    std::latch gate(1);
    pool->schedule([&] { started.count_down(); gate.wait(); });
    started.wait();

    const auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        pool->schedule([token, &ran] { ++ran; });
    // Four owners: the test itself plus the captures of the three queued jobs.
    EXPECT_EQ(token.use_count(), 4);

    // The running job ends only once the pool is shutting down.
    ControlledThread::before_join = [&] { gate.count_down(); };
    // Destruction shuts the pool down, the join hook opens the gate, and the running job ends. The
    // queued jobs are then destroyed unrun, so ran stays 0 and the token is left with its one
    // owner.
    pool.reset();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(ControlledPoolTest, AThreadThatCannotStartFailsTheSchedulingCall)
{
    // A refused start is tried both when it would be the pool's first thread and when one thread
    // is already busy with a held job.
    for (const bool thread_busy : {false, true})
    {
        SCOPED_TRACE(thread_busy ? "another thread busy" : "no thread yet");
        ControlledPool pool(2, 2, 0);
        std::latch started(1);
        std::latch gate(1);
        if (thread_busy)
        {
            pool.schedule([&] { started.count_down(); gate.wait(); });
            started.wait();
        }
        const size_t busy = thread_busy ? 1 : 0;

        std::atomic<int> ran{0};
        // Enough refusals for the three calls below, each of which must fail.
        ControlledThread::refused_starts = 3;
        EXPECT_TRUE(throwsDbException([&] { pool.schedule([&] { ++ran; }); }, DB::ErrorCodes::CANNOT_SCHEDULE_TASK, cannot_schedule));
        EXPECT_TRUE(throwsDbException([&] { pool.scheduleOrThrow([&] { ++ran; }, 0, 1000); }, DB::ErrorCodes::CANNOT_SCHEDULE_TASK, cannot_schedule));
        EXPECT_FALSE(pool.trySchedule([&] { ++ran; }));
        // The refused jobs were not left counted: active() shows only the held job, if there is
        // one.
        EXPECT_EQ(pool.active(), busy);

        // Nothing was left behind for wait() to wait for.
        gate.count_down();
        pool.wait();
        EXPECT_EQ(ran, 0);

        // Once threads start again, so do jobs.
        pool.schedule([&] { ++ran; });
        pool.wait();
        EXPECT_EQ(ran, 1);
    }
}

TEST(ThreadPool, StressManyThreadsScheduleOntoOnePool)
{
    // Few threads, few kept idle and a short queue, so that scheduling waits, threads come and
    // go, and every condition is signalled and waited on.
    FreeThreadPool pool(4, 1, 8);
    // Each scheduler cycles through schedule, scheduleOrThrow and trySchedule by i % 3, with
    // priorities (s + i) % 5 from 0 to 4.
    constexpr int num_schedulers = 8;
    constexpr int jobs_per_scheduler = 2000;
    std::atomic<int> accepted{0};
    std::atomic<int> executed{0};

    std::vector<std::thread> schedulers;
    for (int s = 0; s < num_schedulers; ++s)
        schedulers.emplace_back([&, s]
        {
            for (int i = 0; i < jobs_per_scheduler; ++i)
            {
                auto job = [&executed] { ++executed; };
                const int priority = (s + i) % 5;
                switch (i % 3)
                {
                    case 0:
                        pool.schedule(job, priority);
                        ++accepted;
                        break;
                    case 1:
                        // The timeout of 10000000 is far longer than any wait here, so this call
                        // is expected to succeed.
                        pool.scheduleOrThrow(job, priority, 10000000);
                        ++accepted;
                        break;
                    default:
                        // A wait of 100 may run out under load, so only the calls that return true
                        // are counted.
                        if (pool.trySchedule(job, priority, 100))
                            ++accepted;
                }
            }
        });
    for (auto & scheduler : schedulers)
        scheduler.join();
    pool.wait();

    // The two counts match: every job the pool accepted ran.
    EXPECT_EQ(executed, accepted);
    // The schedule and scheduleOrThrow calls make up two thirds of 8 × 2000 = 16000 calls, so at
    // least 10666 jobs are accepted.
    EXPECT_GE(accepted, num_schedulers * jobs_per_scheduler * 2 / 3);
    EXPECT_EQ(pool.active(), 0u);
}


TEST(ThreadFromGlobalPool, RunsTheFunctionInsideItsOwnStatus)
{
    // The process-wide counter is read first, so the test checks only what its own thread adds.
    const auto process_before = ProfileEvents::global_counters[ProfileEvents::ZooKeeperGet].load();
    bool had_status = false;
    bool numbered = false;
    ProfileEvents::Count own = 0;
    std::string joined;

    ThreadFromGlobalPool thread([&](const std::string & a, int b)
    {
        // Inside the function the thread has a status, and CurrentThread::get() returns that same
        // one.
        had_status = DB::current_thread != nullptr && &DB::CurrentThread::get() == DB::current_thread;
        numbered = had_status && DB::current_thread->thread_number == getThreadNumber();
        ProfileEvents::increment(ProfileEvents::ZooKeeperGet, 7);
        // The thread's own counters start from zero, so own is exactly the 7 added here.
        own = DB::CurrentThread::getProfileEvents()[ProfileEvents::ZooKeeperGet];
        joined = a + std::to_string(b);
    }, std::string("x"), 42);
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());

    EXPECT_TRUE(had_status);
    EXPECT_TRUE(numbered);
    EXPECT_EQ(own, 7u);
    // The thread's 7 also reach the global counters.
    EXPECT_EQ(ProfileEvents::global_counters[ProfileEvents::ZooKeeperGet].load() - process_before, 7u);
    EXPECT_EQ(joined, "x42");
}

TEST(ThreadFromGlobalPool, JoinReturnsOnceTheFunctionAndWhatItHoldsAreGone)
{
    const auto tally = std::make_shared<ReleaseTally>();
    for (int round = 0; round < 10; ++round)
    {
        const auto done = std::make_shared<std::atomic<bool>>(false);
        // The captured pointer is destroyed along with the function; join() must not return before
        // that.
        ThreadFromGlobalPool thread([held = slowlyReleased(tally, done)] {});
        thread.join();
        *done = true;
    }
    // Nobody joins the global pool: a late release may still be on its way.
    while (tally->released < 10)
        std::this_thread::yield();
    // late stays 0 only if each release came before its round's join() returned.
    EXPECT_EQ(tally->late, 0);
}

TEST(ThreadFromGlobalPool, DetachedFunctionRunsOn)
{
    struct Shared
    {
        std::latch gate{1};
        std::latch done{1};
    };
    // Shared by the function, so that it outlives this test however late the function ends.
    const auto shared = std::make_shared<Shared>();
    ThreadFromGlobalPool thread([shared]
    {
        shared->gate.wait();
        shared->done.count_down();
    });
    // After detach the handle is empty and may be destroyed while the function still waits on the
    // gate.
    thread.detach();
    EXPECT_FALSE(thread.joinable());
    shared->gate.count_down();
    // Waiting on done shows the detached function ran to its end.
    shared->done.wait();
}

TEST(ThreadFromGlobalPool, JoinAndDetachNeedAJoinableHandle)
{
    ThreadFromGlobalPool empty;
    EXPECT_FALSE(empty.joinable());
    // join() and detach() on a handle that owns no thread throw LOGICAL_ERROR rather than doing
    // nothing.
    EXPECT_TRUE(throwsDbException([&] { empty.join(); }, DB::ErrorCodes::LOGICAL_ERROR, "Thread is not joinable"));
    EXPECT_TRUE(throwsDbException([&] { empty.detach(); }, DB::ErrorCodes::LOGICAL_ERROR, "Thread is not joinable"));

    ThreadFromGlobalPool first([] {});
    // Moving a handle leaves its source empty.
    ThreadFromGlobalPool second(std::move(first));
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(second.joinable());
    empty = std::move(second);
    EXPECT_FALSE(second.joinable());
    ASSERT_TRUE(empty.joinable());
    empty.join();
    // A joined handle is empty again, so joining it twice throws.
    EXPECT_TRUE(throwsDbException([&] { empty.join(); }, DB::ErrorCodes::LOGICAL_ERROR, "Thread is not joinable"));
}

TEST(ThreadFromGlobalPoolDeathTest, DestroyingAJoinableHandleTerminates)
{
    // The threadsafe style re-runs the test binary for the death test's child, which suits a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Destroying a handle that is still joinable ends the process, and so does assigning over a
    // joinable handle.
    EXPECT_DEATH({ ThreadFromGlobalPool thread([] {}); }, "");
    EXPECT_DEATH(
        {
            ThreadFromGlobalPool first([] {});
            ThreadFromGlobalPool second([] {});
            first = std::move(second);
        },
        "");
}

TEST(ThreadFromGlobalPool, AnEscapingExceptionIsLoggedAndJoinStillReturns)
{
    test_support::LogCapture log("void ThreadFromGlobalPool::start(std::function<void()>)");
    ThreadFromGlobalPool failing([] { throw DB::Exception("escaped", DB::ErrorCodes::BAD_ARGUMENTS); });
    failing.join();
    const auto texts = log.texts();
    // Exactly one message is expected: the one for the escaped exception.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("escaped"), std::string::npos) << texts[0];

    // The global pool goes on.
    bool ran = false;
    ThreadFromGlobalPool next([&] { ran = true; });
    next.join();
    EXPECT_TRUE(ran);
}

// The thread sanitizer cannot keep 10000 threads alive at once: its builds leave the case out.
#if !defined(__SANITIZE_THREAD__)
TEST(ThreadFromGlobalPool, FailsAtOnceWhenTheGlobalPoolIsFull)
{
    auto & pool = GlobalThreadPool::instance();
    // The global pool is shared with whatever else the process runs, so the room is what is left
    // of 10000 after the jobs already active.
    const size_t room = 10000 - pool.active();

    std::latch gate(1);
    std::vector<ThreadFromGlobalPool> threads;
    threads.reserve(room);
    std::optional<size_t> active_when_refused;
    try
    {
        while (threads.size() < room)
            threads.emplace_back([&gate] { gate.wait(); });
        // With no room, waiting would last until the gate opens: the call must fail at once.
        EXPECT_EQ(pool.active(), 10000u);
        // extra must throw at construction instead of waiting for a slot that only the gate would
        // free.
        EXPECT_TRUE(throwsDbException([] { ThreadFromGlobalPool extra([] {}); extra.join(); }, DB::ErrorCodes::CANNOT_SCHEDULE_TASK, cannot_schedule));
    }
    catch (const DB::Exception &)
    {
        // A refusal before the pool was full is noted here and reported as a skip once every
        // thread is cleaned up.
        active_when_refused = pool.active();
    }
    // The gate opens and every started handle is joined even if the loop stopped early, so none is
    // destroyed still joinable.
    gate.count_down();
    for (auto & thread : threads)
        thread.join();

    // A pool that refused before it was full could not start a thread: the system's limit
    // (pid_max, max_map_count) is below 10000 threads beside what else runs.
    if (active_when_refused)
        GTEST_SKIP() << "the system started only " << *active_when_refused << " of 10000 threads";
}
#endif

TEST(ThreadPoolOnGlobalPool, EveryThreadOfThePoolHasAStatus)
{
    ThreadPoolImpl<ThreadFromGlobalPool> pool(3);
    std::atomic<int> with_status{0};
    for (int i = 0; i < 20; ++i)
        pool.schedule([&] { with_status += DB::current_thread != nullptr; });
    pool.wait();
    EXPECT_EQ(with_status, 20);
}

TEST(ThreadPoolOnGlobalPool, StressManyThreadsSchedule)
{
    // The same stress with the pool's threads taken from the global pool; schedule() with no
    // timeout must accept every job, so all 4 × 500 = 2000 run.
    ThreadPoolImpl<ThreadFromGlobalPool> pool(4, 1, 4);
    std::atomic<int> executed{0};
    std::vector<std::thread> schedulers;
    for (int s = 0; s < 4; ++s)
        schedulers.emplace_back([&]
        {
            for (int i = 0; i < 500; ++i)
                pool.schedule([&executed] { ++executed; }, i % 3);
        });
    for (auto & scheduler : schedulers)
        scheduler.join();
    pool.wait();
    EXPECT_EQ(executed, 2000);
}


TEST(ExceptionHandler, KeepsTheFirstExceptionOfItsJobs)
{
    ExceptionHandler handler;
    EXPECT_NO_THROW(handler.throwIfException());

    // A wrapped job catches what its function throws and passes it to the handler instead of
    // letting it out.
    const auto quiet = createExceptionHandledJob([] {}, handler);
    const auto first = createExceptionHandledJob([] { throw DB::Exception("E1", DB::ErrorCodes::BAD_ARGUMENTS); }, handler);
    const auto second = createExceptionHandledJob([] { throw DB::Exception("E2", DB::ErrorCodes::LOGICAL_ERROR); }, handler);
    EXPECT_NO_THROW(quiet());
    EXPECT_NO_THROW(handler.throwIfException());
    EXPECT_NO_THROW(first());
    EXPECT_NO_THROW(second());
    // The first exception recorded, E1, is kept and E2 is dropped; throwIfException throws it
    // again on each call without clearing it.
    for (int call = 0; call < 2; ++call)
        EXPECT_TRUE(throwsDbException([&] { handler.throwIfException(); }, DB::ErrorCodes::BAD_ARGUMENTS, "E1")) << "call " << call;
}

TEST(ExceptionHandler, JobsOnAPoolNeverFailThePool)
{
    ExceptionHandler handler;
    FreeThreadPool pool(4);
    for (int i = 0; i < 50; ++i)
        pool.schedule(createExceptionHandledJob([i] { if (i % 7 == 3) throw std::runtime_error("failed"); }, handler));
    EXPECT_NO_THROW(pool.wait());
    EXPECT_THROW(handler.throwIfException(), std::runtime_error);
    // The pool itself never saw a failure, so it still accepts work.
    EXPECT_TRUE(pool.trySchedule([] {}));
    pool.wait();
}

}
