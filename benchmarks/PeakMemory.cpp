#include "PeakMemory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace bench
{

namespace
{

/// The largest peak that peakResidentMiB has seen.
double largest_peak_mib = 0;

/// The peak now, in MiB.
double peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    largest_peak_mib = std::max(largest_peak_mib, mib);
    return mib;
}

/// False when the peak cannot be reset; each benchmark then reports the largest peak so far.
bool resetPeakResident()
{
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

}

int runBenchmarks(int argc, char ** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    if (!resetPeakResident())
        std::fprintf(stderr, "cannot reset the peak resident memory: peak_MiB is the largest so far\n");

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double last_peak_mib = peakResidentMiB();
    std::printf("peak resident memory: %.1f MiB (largest of any benchmark; ru_maxrss now %.1f MiB)\n",
                largest_peak_mib, last_peak_mib);
    return 0;
}

PeakMemoryCounter::PeakMemoryCounter(benchmark::State & state_) : state(state_)
{
    /// The reset would lose the peak of whatever ran since the last reading.
    peakResidentMiB();
    resetPeakResident();
}

PeakMemoryCounter::~PeakMemoryCounter()
{
    state.counters["peak_MiB"] = peakResidentMiB();
}

}
