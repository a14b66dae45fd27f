#pragma once

#include <benchmark/benchmark.h>

/// Peak resident memory for benchmarks. The high-water mark is brought down to the current resident
/// size before each benchmark (Linux /proc/self/clear_refs), so that each one reports the peak
/// reached while it ran rather than the largest so far; memory that the allocator kept from earlier
/// benchmarks still counts. One thread.

namespace bench
{

/// A benchmark program's main: runs the benchmarks that the command line selects and ends with the
/// largest peak of any of them. Returns the exit code.
int runBenchmarks(int argc, char ** argv);

/// Resets the peak on construction and reports it as the counter peak_MiB when the benchmark ends.
class PeakMemoryCounter
{
public:
    explicit PeakMemoryCounter(benchmark::State & state_);
    ~PeakMemoryCounter();

    PeakMemoryCounter(const PeakMemoryCounter &) = delete;
    PeakMemoryCounter & operator=(const PeakMemoryCounter &) = delete;

private:
    benchmark::State & state;
};

}
