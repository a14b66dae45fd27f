#include "PeakMemory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace bench
{

namespace
{
    double largest_peak_mib = 0;
}

double peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    largest_peak_mib = std::max(largest_peak_mib, mib);
    return mib;
}

double largestPeakMiB()
{
    return largest_peak_mib;
}

bool resetPeakResident()
{
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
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
