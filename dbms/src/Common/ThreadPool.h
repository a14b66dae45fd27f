#pragma once

#include <Common/Exception.h>
#include <common/Types.h>
#include <ext/singleton.h>

#include <Poco/Event.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

/// A priority thread pool. `ThreadPoolImpl<Thread>` starts threads of kind `Thread` on demand,
/// runs queued jobs on them, greatest priority first, and keeps finished threads for later jobs.
/// It owns its threads and queued jobs; any thread may schedule and wait, and the pool's one mutex
/// guards all its state while jobs run without it. A job that throws shuts the pool down for good;
/// its exception reaches the next `wait()` or scheduling call.
///
/// `GlobalThreadPool` is the process-wide pool of operating-system threads. `ThreadFromGlobalPool`
/// is a thread handle (join, detach) whose function runs as a job of it, inside a fresh
/// DB::ThreadStatus. `ExceptionHandler` collects the first exception of a group of jobs.

namespace DB::ErrorCodes
{
    extern const int CANNOT_SCHEDULE_TASK;
}

template <typename Thread>
class ThreadPoolImpl
{
public:
    using Job = std::function<void()>;

    /// Starts no thread until a job comes. At most `max_threads` threads; at most `max_free_threads`
    /// threads kept beyond the scheduled jobs; at most `queue_size` jobs scheduled (queued or
    /// running), 0 meaning no limit.
    ThreadPoolImpl(size_t max_threads_, size_t max_free_threads_, size_t queue_size_);
    explicit ThreadPoolImpl(size_t max_threads_);

    /// Shuts down and joins every thread; queued jobs are destroyed without running.
    ~ThreadPoolImpl();

    ThreadPoolImpl(const ThreadPoolImpl &) = delete;
    ThreadPoolImpl & operator=(const ThreadPoolImpl &) = delete;

    /// Queues `job`, waiting as long as it takes for room. Throws the exception of a job that
    /// failed since the last rethrow, or CANNOT_SCHEDULE_TASK when the pool has shut down or
    /// cannot start the thread the job needs; the job is then not queued.
    void schedule(Job job, int priority = 0);

    /// The same, waiting at most `wait_microseconds` for room; throws CANNOT_SCHEDULE_TASK when
    /// none came.
    void scheduleOrThrow(Job job, int priority = 0, UInt64 wait_microseconds = 0);

    /// The same, but returns false instead of throwing, true once the job is queued.
    bool trySchedule(Job job, int priority = 0, UInt64 wait_microseconds = 0);

    /// Waits until no job is scheduled; then rethrows, once, the exception of a job that failed
    /// since the last rethrow.
    void wait();

    /// Returns the number of jobs queued or running.
    size_t active() const;

private:
    struct JobWithPriority
    {
        Job job;
        int priority;

        /// The queue gives the greatest priority first.
        bool operator<(const JobWithPriority & rhs) const { return priority < rhs.priority; }
    };

    template <typename ReturnType>
    ReturnType scheduleImpl(Job job, int priority, std::optional<UInt64> wait_microseconds);

    void worker(typename std::list<Thread>::iterator thread_it);

    void finalize();

    mutable std::mutex mutex;
    std::condition_variable job_finished;
    std::condition_variable new_job_or_shutdown;

    const size_t max_threads;
    const size_t max_free_threads;
    const size_t queue_size;

    /// Guarded by `mutex`.
    size_t scheduled_jobs = 0;
    /// Guarded by `mutex`. Never cleared once set.
    bool shutdown = false;
    /// Guarded by `mutex`. A heap ordered by JobWithPriority::operator<, kept in a plain vector
    /// rather than a std::priority_queue so that the top job can be moved out.
    std::vector<JobWithPriority> jobs;
    /// Guarded by `mutex`, except in finalize() once `shutdown` is set: then no worker changes it.
    std::list<Thread> threads;
    /// Guarded by `mutex`.
    std::exception_ptr first_exception;
};


/// The process-wide pool: room for 10000 threads and 10000 scheduled jobs, keeping at most 1000
/// threads beyond the scheduled jobs. Created on first use, shut down and joined at process exit.
class GlobalThreadPool : public ThreadPoolImpl<std::thread>, public ext::singleton<GlobalThreadPool>
{
private:
    friend class ext::singleton<GlobalThreadPool>;
    GlobalThreadPool() : ThreadPoolImpl(10000, 1000, 10000) {}
};


/// A thread handle whose function runs as a job of GlobalThreadPool, inside its own
/// DB::ThreadStatus. Joinable from construction until join() or detach(); it must be neither
/// destroyed nor assigned to while joinable. One owner at a time.
class ThreadFromGlobalPool
{
public:
    ThreadFromGlobalPool() = default;

    /// Schedules the call of `func` with `args` without waiting for room: throws at once what
    /// GlobalThreadPool::scheduleOrThrow throws, and the function then never runs. An exception
    /// that escapes the function is logged and dropped; join() still returns.
    template <typename Function, typename... Args>
        requires(!std::is_same_v<std::remove_cvref_t<Function>, ThreadFromGlobalPool>)
    explicit ThreadFromGlobalPool(Function && func, Args &&... args)
    {
        start([func = std::forward<Function>(func), args = std::make_tuple(std::forward<Args>(args)...)]() mutable
        {
            std::apply(std::move(func), std::move(args));
        });
    }

    ThreadFromGlobalPool(ThreadFromGlobalPool && rhs) noexcept : state(std::move(rhs.state)) {}

    /// REQUIRES: !joinable(); otherwise the process terminates.
    ThreadFromGlobalPool & operator=(ThreadFromGlobalPool && rhs) noexcept;

    /// REQUIRES: !joinable(); otherwise the process terminates.
    ~ThreadFromGlobalPool();

    ThreadFromGlobalPool(const ThreadFromGlobalPool &) = delete;
    ThreadFromGlobalPool & operator=(const ThreadFromGlobalPool &) = delete;

    /// Waits until the function has returned and everything it held is released. Throws
    /// LOGICAL_ERROR on a handle that is not joinable.
    void join();

    /// Lets the function run on unobserved. Throws LOGICAL_ERROR on a handle that is not joinable.
    void detach();

    bool joinable() const { return state != nullptr; }

private:
    /// `function` owns the function and its arguments, moved out of the caller.
    void start(std::function<void()> function);

    /// Set by the job once the function has returned; shared with the job.
    std::shared_ptr<Poco::Event> state;
};


/// Keeps the first exception of a group of jobs. Any thread may use it.
class ExceptionHandler
{
public:
    /// Keeps `exception` unless one is kept already.
    void setException(std::exception_ptr exception);

    /// Rethrows the kept exception, which stays kept; returns when there is none.
    void throwIfException();

private:
    std::mutex mutex;
    /// Guarded by `mutex`.
    std::exception_ptr first_exception;
};

/// Returns a job that runs `job` and passes whatever it throws to `handler`; it never throws.
/// `handler` must outlive the returned job.
std::function<void()> createExceptionHandledJob(std::function<void()> job, ExceptionHandler & handler);


template <typename Thread>
ThreadPoolImpl<Thread>::ThreadPoolImpl(size_t max_threads_)
    : ThreadPoolImpl(max_threads_, max_threads_, max_threads_)
{
}

template <typename Thread>
ThreadPoolImpl<Thread>::ThreadPoolImpl(size_t max_threads_, size_t max_free_threads_, size_t queue_size_)
    : max_threads(max_threads_), max_free_threads(max_free_threads_), queue_size(queue_size_)
{
}

template <typename Thread>
template <typename ReturnType>
ReturnType ThreadPoolImpl<Thread>::scheduleImpl(Job job, int priority, std::optional<UInt64> wait_microseconds)
{
    // Called with the lock held, so a job that failed since the call began is reported too.
    auto on_error = [&]
    {
        if constexpr (std::is_same_v<ReturnType, void>)
        {
            if (first_exception)
                std::rethrow_exception(std::exchange(first_exception, nullptr));
            throw DB::Exception("Cannot schedule a task", DB::ErrorCodes::CANNOT_SCHEDULE_TASK);
        }
        else
            return false;
    };

    {
        std::unique_lock lock(mutex);

        auto has_room = [this] { return !queue_size || scheduled_jobs < queue_size || shutdown; };
        // A wait too long to express on the clock has no limit.
        const auto start = wait_microseconds ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        const bool limited = wait_microseconds
            && *wait_microseconds < static_cast<UInt64>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::time_point::max() - start).count());
        if (limited)
        {
            const auto deadline = start + std::chrono::microseconds(static_cast<Int64>(*wait_microseconds));
            if (!job_finished.wait_until(lock, deadline, has_room))
                return on_error();
        }
        else
            job_finished.wait(lock, has_room);

        if (shutdown)
            return on_error();

        // The thread is started before the job is queued: a job that no thread can run must not
        // stay behind, where it would never run and wait() would never return.
        if (threads.size() < std::min(max_threads, scheduled_jobs + 1))
        {
            threads.emplace_front();
            try
            {
                // The new thread runs nothing before this call unlocks the mutex.
                threads.front() = Thread([this, thread_it = threads.begin()] { worker(thread_it); });
            }
            catch (...)
            {
                threads.pop_front();
                return on_error();
            }
        }

        jobs.push_back(JobWithPriority{std::move(job), priority});
        std::push_heap(jobs.begin(), jobs.end());
        ++scheduled_jobs;
    }
    new_job_or_shutdown.notify_one();

    if constexpr (!std::is_same_v<ReturnType, void>)
        return true;
}

template <typename Thread>
void ThreadPoolImpl<Thread>::schedule(Job job, int priority)
{
    scheduleImpl<void>(std::move(job), priority, std::nullopt);
}

template <typename Thread>
void ThreadPoolImpl<Thread>::scheduleOrThrow(Job job, int priority, UInt64 wait_microseconds)
{
    scheduleImpl<void>(std::move(job), priority, wait_microseconds);
}

template <typename Thread>
bool ThreadPoolImpl<Thread>::trySchedule(Job job, int priority, UInt64 wait_microseconds)
{
    return scheduleImpl<bool>(std::move(job), priority, wait_microseconds);
}

template <typename Thread>
void ThreadPoolImpl<Thread>::wait()
{
    std::unique_lock lock(mutex);
    job_finished.wait(lock, [this] { return scheduled_jobs == 0; });
    if (first_exception)
        std::rethrow_exception(std::exchange(first_exception, nullptr));
}

template <typename Thread>
size_t ThreadPoolImpl<Thread>::active() const
{
    std::lock_guard lock(mutex);
    return scheduled_jobs;
}

template <typename Thread>
ThreadPoolImpl<Thread>::~ThreadPoolImpl()
{
    finalize();
}

template <typename Thread>
void ThreadPoolImpl<Thread>::finalize()
{
    {
        std::lock_guard lock(mutex);
        shutdown = true;
    }
    new_job_or_shutdown.notify_all();

    for (auto & thread : threads)
        thread.join();
    threads.clear();
}

template <typename Thread>
void ThreadPoolImpl<Thread>::worker(typename std::list<Thread>::iterator thread_it)
{
    while (true)
    {
        Job job;
        bool need_shutdown = false;
        {
            std::unique_lock lock(mutex);
            new_job_or_shutdown.wait(lock, [this] { return shutdown || !jobs.empty(); });
            need_shutdown = shutdown;
            if (jobs.empty())
                return;
            std::pop_heap(jobs.begin(), jobs.end());
            job = std::move(jobs.back().job);
            jobs.pop_back();
        }

        std::exception_ptr failure;
        if (!need_shutdown)
        {
            try
            {
                job();
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        }
        // Released before the job counts as finished, so that once wait() returns nothing of a
        // finished job is left.
        job = {};

        {
            std::lock_guard lock(mutex);
            --scheduled_jobs;
            if (failure)
            {
                if (!first_exception)
                    first_exception = failure;
                shutdown = true;
            }
            // After shutdown a thread stays listed: finalize() walks the list without the lock.
            else if (!shutdown && threads.size() > scheduled_jobs + max_free_threads)
            {
                // Notified under the lock: once it is released, the pool may be destroyed.
                job_finished.notify_all();
                thread_it->detach();
                threads.erase(thread_it);
                return;
            }
        }
        job_finished.notify_all();
        // The thread stays to drop the jobs still queued: it may be the pool's last one.
        if (failure)
            new_job_or_shutdown.notify_all();
    }
}
