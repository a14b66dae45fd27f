#pragma once

#include <Common/CurrentMetrics.h>
#include <Common/CurrentThread.h>
#include <Common/SimpleActionBlocker.h>
#include <Common/VariableContext.h>
#include <common/Types.h>

#include <atomic>
#include <string>

/// An account of allocated bytes with its peak, an optional limit that refuses further charges,
/// an optional probability of refusing a charge at random (to exercise failure paths), an optional
/// gauge mirroring the amount, and a parent that receives every charge and release after this one.
/// Any thread may charge or release any tracker: every change is an atomic addition, nothing locks.
class MemoryTracker
{
public:
    explicit MemoryTracker(VariableContext level_ = VariableContext::Thread);
    MemoryTracker(Int64 limit_, VariableContext level_ = VariableContext::Thread);
    explicit MemoryTracker(MemoryTracker * parent_, VariableContext level_ = VariableContext::Thread);

    /// Logs the peak (levels Global and User) and gives back what it still holds.
    ~MemoryTracker();

    MemoryTracker(const MemoryTracker &) = delete;
    MemoryTracker & operator=(const MemoryTracker &) = delete;

    /// Charges `size` bytes here and up the parent chain. A refused charge (the limit, the fault
    /// test, or a parent's refusal) throws MEMORY_LIMIT_EXCEEDED and leaves every tracker of the
    /// chain as it was. Inline, since the allocator charges every block: the usual charge is one
    /// atomic addition and a few loads; a possible refusal, a parent or a new peak goes out of line.
    void alloc(Int64 size)
    {
        if (blocker.isCancelled())
            return;

        const Int64 will_be = size + amount.fetch_add(size, std::memory_order_relaxed);
        if (metric != CurrentMetrics::end())
            CurrentMetrics::add(metric, size);

        const Int64 current_limit = limit.load(std::memory_order_relaxed);
        if (fault_probability != 0 || current_limit != 0 || parent.load(std::memory_order_relaxed)
            || will_be > peak.load(std::memory_order_relaxed)) [[unlikely]]
            allocSlow(size, will_be, current_limit);
    }

    /// Changes a charge from `old_size` to `new_size` bytes.
    void realloc(Int64 old_size, Int64 new_size) { alloc(new_size - old_size); }

    /// Releases `size` bytes here and up the chain; never throws. Above thread level the amount
    /// never goes below 0 and only what was accounted is passed on.
    void free(Int64 size)
    {
        if (blocker.isCancelled())
            return;

        if (level == VariableContext::Thread)
        {
            /// May go below 0: memory charged on one thread can be released on another.
            amount.fetch_sub(size, std::memory_order_relaxed);
        }
        else
        {
            const Int64 new_amount = amount.fetch_sub(size, std::memory_order_relaxed) - size;
            if (new_amount < 0)
            {
                amount.fetch_sub(new_amount, std::memory_order_relaxed);
                size += new_amount;
            }
        }

        if (MemoryTracker * loaded_parent = parent.load(std::memory_order_relaxed))
            loaded_parent->freeOutOfLine(size);

        if (metric != CurrentMetrics::end())
            CurrentMetrics::sub(metric, size);
    }

    Int64 get() const { return amount.load(std::memory_order_relaxed); }
    Int64 getPeak() const { return peak.load(std::memory_order_relaxed); }

    void setLimit(Int64 limit_) { limit.store(limit_, std::memory_order_relaxed); }
    /// Raises the limit to `value` when it is lower; never lowers it.
    void setOrRaiseLimit(Int64 value);

    void setFaultProbability(double value) { fault_probability = value; }

    void setParent(MemoryTracker * elem) { parent.store(elem, std::memory_order_relaxed); }
    MemoryTracker * getParent() { return parent.load(std::memory_order_relaxed); }

    void setMetric(CurrentMetrics::Metric metric_) { metric = metric_; }
    void setDescription(const char * description_) { description = description_; }

    /// Zeroes the amount, the peak and the limit.
    void resetCounters();
    /// Lowers the gauge by the amount, then resetCounters().
    void reset();

    void logPeakMemoryUsage() const;

    /// Charges and releases are ignored while a lock on it is held.
    DB::SimpleActionBlocker blocker;

private:
    /// The rest of a charge already counted here: the fault test and the limit (a refusal undoes
    /// the charge and throws), the parent, then the peak.
    [[gnu::noinline]] void allocSlow(Int64 size, Int64 will_be, Int64 current_limit);
    /// A parent's release, kept out of line so that an inlined release does not grow with the chain.
    [[gnu::noinline]] void freeOutOfLine(Int64 size);

    /// Takes back this tracker's own part of a charge that was refused.
    void undoCharge(Int64 size);
    /// `text`, then a blank and the description when there is one.
    std::string withDescription(const char * text) const;
    [[noreturn]] void throwRefused(const std::string & reason, Int64 size, Int64 current_limit);

    std::atomic<Int64> amount{0};
    std::atomic<Int64> peak{0};
    std::atomic<Int64> limit{0};
    double fault_probability = 0;
    std::atomic<MemoryTracker *> parent{nullptr};
    CurrentMetrics::Metric metric;
    const char * description = nullptr;
    VariableContext level;
};


/// Charges the calling thread's tracker; does nothing on a thread without a status. The check
/// for a status reads the thread-local pointer inline; only a thread that has one makes a call.
namespace CurrentMemoryTracker
{
    namespace detail
    {
        void allocInCurrentThread(Int64 size);
        void freeInCurrentThread(Int64 size);
    }

    inline void alloc(Int64 size)
    {
        if (DB::current_thread)
            detail::allocInCurrentThread(size);
    }

    inline void realloc(Int64 old_size, Int64 new_size)
    {
        if (DB::current_thread)
            detail::allocInCurrentThread(new_size - old_size);
    }

    inline void free(Int64 size)
    {
        if (DB::current_thread)
            detail::freeInCurrentThread(size);
    }
}

/// While the returned lock lives, the calling thread's tracker ignores charges and releases.
/// Empty on a thread without a tracker.
DB::SimpleActionLock getCurrentMemoryTrackerActionLock();
