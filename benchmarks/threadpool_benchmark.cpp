/// The threading layer against its floors, in one run: one million empty jobs scheduled on a
/// thread pool (and waited for) against the same jobs called inline, and a ping-pong between two
/// threads through the bounded queue against the same through a plain mutex-and-condition-variable
/// queue. Each benchmark also reports the process's peak resident memory so far (peak_MiB).

#include <Common/ConcurrentBoundedQueue.h>
#include <Common/ThreadPool.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace
{

constexpr int64_t num_jobs = 1000000;
constexpr int64_t num_round_trips = 100000;

void reportPeakMemory(benchmark::State & state)
{
    ::rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// The same empty job for both sides, through the pool's own job type.
const ThreadPoolImpl<std::thread>::Job empty_job = [] {};

void BM_PoolScheduleEmptyJobs(benchmark::State & state)
{
    const auto num_threads = static_cast<size_t>(state.range(0));
    ThreadPoolImpl<std::thread> pool(num_threads, num_threads, 0);
    for (auto _ : state)
    {
        for (int64_t i = 0; i < num_jobs; ++i)
            pool.schedule(empty_job);
        pool.wait();
    }
    state.SetItemsProcessed(state.iterations() * num_jobs);
    reportPeakMemory(state);
}
BENCHMARK(BM_PoolScheduleEmptyJobs)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InlineEmptyJobs(benchmark::State & state)
{
    for (auto _ : state)
    {
        for (int64_t i = 0; i < num_jobs; ++i)
        {
            const ThreadPoolImpl<std::thread>::Job job = empty_job;
            benchmark::DoNotOptimize(job);
            job();
        }
    }
    state.SetItemsProcessed(state.iterations() * num_jobs);
    reportPeakMemory(state);
}
BENCHMARK(BM_InlineEmptyJobs)->Unit(benchmark::kMillisecond)->UseRealTime();


/// The peer of ConcurrentBoundedQueue: one mutex, two condition variables, the same interface.
template <typename T>
class MutexConditionQueue
{
public:
    explicit MutexConditionQueue(size_t max_fill_) : max_fill(max_fill_) {}

    void push(const T & x)
    {
        {
            std::unique_lock lock(mutex);
            not_full.wait(lock, [&] { return queue.size() < max_fill; });
            queue.push_back(x);
        }
        not_empty.notify_one();
    }

    void pop(T & x)
    {
        {
            std::unique_lock lock(mutex);
            not_empty.wait(lock, [&] { return !queue.empty(); });
            x = std::move(queue.front());
            queue.pop_front();
        }
        not_full.notify_one();
    }

private:
    const size_t max_fill;
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    /// Guarded by `mutex`.
    std::deque<T> queue;
};

/// Sends `num_round_trips` numbers to a partner thread, which sends each back; capacity 1 each
/// way, as the coordination session's request queue has.
template <typename Queue>
void BM_PingPong(benchmark::State & state)
{
    Queue to_partner(1);
    Queue from_partner(1);
    std::thread partner([&]
    {
        for (int64_t value = 0; value >= 0;)
        {
            to_partner.pop(value);
            from_partner.push(value);
        }
    });

    for (auto _ : state)
    {
        int64_t answer = 0;
        for (int64_t i = 0; i < num_round_trips; ++i)
        {
            to_partner.push(i);
            from_partner.pop(answer);
        }
        benchmark::DoNotOptimize(answer);
    }

    int64_t last = 0;
    to_partner.push(-1);
    from_partner.pop(last);
    partner.join();

    state.SetItemsProcessed(state.iterations() * num_round_trips);
    reportPeakMemory(state);
}
BENCHMARK(BM_PingPong<ConcurrentBoundedQueue<int64_t>>)->Name("BM_PingPong/ConcurrentBoundedQueue")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PingPong<MutexConditionQueue<int64_t>>)->Name("BM_PingPong/MutexConditionQueue")->Unit(benchmark::kMillisecond)->UseRealTime();

}

BENCHMARK_MAIN();
