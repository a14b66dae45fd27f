/*
 * Counts the bytes charged to a tracker and refuses a charge with MEMORY_LIMIT_EXCEEDED when it
 * would pass the limit or when a random fault is injected. Each accepted charge is passed on to a
 * parent tracker. allocSlow holds the checks, and every refusal first takes the charge back out of
 * amount and the gauge through undoCharge. The tracker also keeps a peak, which it logs on
 * destruction below process level, and it returns any bytes it still holds when destroyed. The
 * helpers at the end reach the calling thread's tracker through current_thread.
 */
#include <Common/MemoryTracker.h>

#include <Common/CurrentThread.h>
#include <Common/Exception.h>
#include <Common/ThreadStatus.h>
#include <Common/formatReadable.h>
#include <IO/WriteHelpers.h>

#include <Poco/Logger.h>

#include <cstdlib>

namespace DB::ErrorCodes
{
    extern const int MEMORY_LIMIT_EXCEEDED;
}

// metric starts as end(), which means no gauge: undoCharge and reset then touch no CurrentMetrics
// value.
MemoryTracker::MemoryTracker(VariableContext level_)
    : metric(CurrentMetrics::end()), level(level_)
{
}

MemoryTracker::MemoryTracker(Int64 limit_, VariableContext level_)
    : limit(limit_), metric(CurrentMetrics::end()), level(level_)
{
}

MemoryTracker::MemoryTracker(MemoryTracker * parent_, VariableContext level_)
    : parent(parent_), metric(CurrentMetrics::end()), level(level_)
{
}

MemoryTracker::~MemoryTracker()
{
    // A peak is logged only by trackers below process level that were charged at all; logging may
    // throw, and a destructor must not.
    if (level < VariableContext::Process && peak)
    {
        try
        {
            logPeakMemoryUsage();
        }
        catch (...) // NOLINT: a destructor reports nothing
        {
        }
    }

    /// A tracker that dies holding bytes gives them back to its parent and gauge.
    if (Int64 value = amount.load(std::memory_order_relaxed))
        free(value);
}

void MemoryTracker::logPeakMemoryUsage() const
{
    Poco::Logger & log = Poco::Logger::get("MemoryTracker");
    if (log.debug())
        log.debug(withDescription("Peak memory usage") + ": " + formatReadableSizeWithBinarySuffix(static_cast<double>(peak)) + ".");
}

void MemoryTracker::undoCharge(Int64 size)
{
    amount.fetch_sub(size, std::memory_order_relaxed);
    if (metric != CurrentMetrics::end())
        CurrentMetrics::sub(metric, size);
}

std::string MemoryTracker::withDescription(const char * text) const
{
    return description ? std::string(text) + " " + description : std::string(text);
}

void MemoryTracker::throwRefused(const std::string & reason, Int64 size, Int64 current_limit)
{
    throw DB::Exception(reason + " (attempt to allocate chunk of " + DB::toString(size) + " bytes), maximum: "
            + formatReadableSizeWithBinarySuffix(static_cast<double>(current_limit)),
        DB::ErrorCodes::MEMORY_LIMIT_EXCEEDED);
}

void MemoryTracker::allocSlow(Int64 size, Int64 will_be, Int64 current_limit)
{
    /// NaN counts as set: the draw then never refuses.
    if (fault_probability != 0 && drand48() < fault_probability)
    {
        undoCharge(size);
        throwRefused(withDescription("Memory tracker") + ": fault injected. Would use "
                + formatReadableSizeWithBinarySuffix(static_cast<double>(will_be)), size, current_limit);
    }

    // A limit of 0 means no limit. With current_limit 1000, a charge that brings will_be to 1001
    // is undone and refused, while exactly 1000 passes.
    if (current_limit && will_be > current_limit)
    {
        undoCharge(size);
        throwRefused(withDescription("Memory limit") + " exceeded: would use "
                + formatReadableSizeWithBinarySuffix(static_cast<double>(will_be)), size, current_limit);
    }

    /// The parent is charged before the peak moves, so that a refusal anywhere up the chain
    /// leaves this tracker exactly as it was.
    if (MemoryTracker * loaded_parent = parent.load(std::memory_order_relaxed))
    {
        try
        {
            // A refusal anywhere up the chain is rethrown unchanged after this tracker takes back
            // its own share.
            loaded_parent->alloc(size);
        }
        catch (...)
        {
            undoCharge(size);
            throw;
        }
    }

    const Int64 old_peak = peak.load(std::memory_order_relaxed);
    if (will_be > old_peak)
    {
        peak.store(will_be, std::memory_order_relaxed);

        constexpr Int64 gib = 1LL << 30;
        // Logs once per whole GiB crossed by comparing integer GiB counts. Going from 1.5 GiB to
        // 2.1 GiB gives 2 > 1 and logs; going from 2.1 GiB to 2.9 GiB gives 2 > 2 and stays
        // silent.
        if (level == VariableContext::Process && will_be / gib > old_peak / gib)
        {
            Poco::Logger & log = Poco::Logger::get("MemoryTracker");
            if (log.debug())
                log.debug("Current memory usage: " + formatReadableSizeWithBinarySuffix(static_cast<double>(will_be)) + ".");
        }
    }
}

void MemoryTracker::freeOutOfLine(Int64 size)
{
    free(size);
}

void MemoryTracker::setOrRaiseLimit(Int64 value)
{
    Int64 old_value = limit.load(std::memory_order_relaxed);
    // On failure, compare_exchange_weak reloads old_value, so the loop retries until it stores
    // value or finds a limit already at least value; with a limit of 8 and a value of 5, nothing
    // changes.
    while (old_value < value && !limit.compare_exchange_weak(old_value, value))
        ;
}

void MemoryTracker::resetCounters()
{
    amount.store(0, std::memory_order_relaxed);
    peak.store(0, std::memory_order_relaxed);
    limit.store(0, std::memory_order_relaxed);
}

void MemoryTracker::reset()
{
    // The gauge must be lowered by the held amount before resetCounters zeroes that amount;
    // resetCounters called alone leaves the gauge as it is.
    if (metric != CurrentMetrics::end())
        CurrentMetrics::sub(metric, amount.load(std::memory_order_relaxed));
    resetCounters();
}


namespace CurrentMemoryTracker::detail
{

/// Only called with a status present; its tracker is read straight from it.
void allocInCurrentThread(Int64 size)
{
    DB::current_thread->memory_tracker.alloc(size);
}

void freeInCurrentThread(Int64 size)
{
    DB::current_thread->memory_tracker.free(size);
}

}

DB::SimpleActionLock getCurrentMemoryTrackerActionLock()
{
    if (MemoryTracker * memory_tracker = DB::CurrentThread::getMemoryTracker())
        return memory_tracker->blocker.cancel();
    // Without a status there is no tracker to block, so an empty lock is returned.
    return {};
}
