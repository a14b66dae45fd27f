#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

/// Peak resident memory of a benchmark, reported as the counter peak_MiB. The high-water mark
/// is brought down to the current resident size before each benchmark (Linux
/// /proc/self/clear_refs), so that each one reports the peak reached while it ran rather than the
/// largest so far; memory that the allocator kept from earlier benchmarks still counts.

namespace benchmark_support
{

inline double largest_peak_mib = 0;

inline double peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    largest_peak_mib = std::max(largest_peak_mib, mib);
    return mib;
}

inline bool resetPeakResident()
{
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

/// Resets the peak on construction and reports it when the benchmark ends.
class PeakMemoryCounter
{
public:
    explicit PeakMemoryCounter(benchmark::State & state_) : state(state_)
    {
        /// The reset would lose the peak of whatever ran since the last reading.
        peakResidentMiB();
        resetPeakResident();
    }
    ~PeakMemoryCounter() { state.counters["peak_MiB"] = peakResidentMiB(); }

    PeakMemoryCounter(const PeakMemoryCounter &) = delete;
    PeakMemoryCounter & operator=(const PeakMemoryCounter &) = delete;

private:
    benchmark::State & state;
};

}
