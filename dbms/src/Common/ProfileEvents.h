#pragma once

#include <Common/VariableContext.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

/// Process-wide event counters (how often something happened, or how many bytes or microseconds
/// it took), addressed by index. A thread with a per-thread status counts into its own set, whose
/// parent is the process set; other threads count into the process set alone. Counting is one
/// relaxed atomic addition per set in the chain; nothing locks.
///
/// A unit that counts an event declares its constant: `namespace ProfileEvents { extern const Event Seek; }`.

namespace ProfileEvents
{

using Event = size_t;
using Count = size_t;
using Counter = std::atomic<Count>;

class Counters
{
public:
    static const Event num_counters;

    /// Its own array of counters, all zero.
    Counters(VariableContext level_, Counters * parent_);

    /// Over an array it does not own: level Global, no parent. Constant-initialised, so the
    /// process set is usable before any dynamic initialisation runs.
    constexpr explicit Counters(Counter * allocated_counters)
        : level(VariableContext::Global), counters(allocated_counters)
    {
    }

    /// The moved-from set keeps no pointer into the array it gave away.
    Counters(Counters && other) noexcept
        : level(other.level)
        , counters(std::exchange(other.counters, nullptr))
        , counters_holder(std::move(other.counters_holder))
        , parent(other.parent)
    {
    }

    Counter & operator[](Event event) { return counters[event]; }
    const Counter & operator[](Event event) const { return counters[event]; }

    /// Counts `amount` here and in every set up the parent chain.
    void increment(Event event, Count amount = 1)
    {
        Counters * current = this;
        do
        {
            current->counters[event].fetch_add(amount, std::memory_order_relaxed);
            current = current->parent;
        } while (current);
    }

    /// A detached copy (level Snapshot), read one counter at a time.
    Counters getPartiallyAtomicSnapshot() const;

    /// Detaches from the parent and zeroes the counters.
    void reset();
    void resetCounters();

    Counters * getParent() { return parent; }
    void setParent(Counters * parent_) { parent = parent_; }

    VariableContext level;

private:
    Counter * counters = nullptr;
    std::unique_ptr<Counter[]> counters_holder;
    Counters * parent = nullptr;
};

/// The process set, level Global.
extern constinit Counters global_counters;

/// Counts in the calling thread's set (and so in the process set), or in the process set
/// when the thread has no status.
void increment(Event event, Count amount = 1);

const char * getName(Event event);
const char * getDocumentation(Event event);

/// The number of events: every index is below it.
Event end();

}
