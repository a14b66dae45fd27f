#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

/// Process-wide gauges that go up and down with the number of things in progress, addressed by
/// index. Every change is one relaxed atomic addition; nothing locks.
///
/// A unit that moves a gauge declares its constant: `namespace CurrentMetrics { extern const Metric Read; }`.

namespace CurrentMetrics
{

using Metric = size_t;
using Value = int64_t;

/// The number of gauges. Inline because a memory tracker compares its gauge with it on every
/// charge; the catalogue in CurrentMetrics.cpp checks that it matches.
constexpr Metric end() { return 42; }

/// One gauge per index below `end()`.
extern std::atomic<Value> values[];

const char * getName(Metric metric);
const char * getDocumentation(Metric metric);

inline void add(Metric metric, Value value = 1)
{
    values[metric].fetch_add(value, std::memory_order_relaxed);
}

inline void sub(Metric metric, Value value = 1)
{
    add(metric, -value);
}

/// Adds to a gauge for its lifetime: whatever it added is given back exactly once, by
/// `destroy()` or the destructor. Movable, not copyable; a moved-from Increment holds nothing.
class Increment
{
public:
    Increment(std::atomic<Value> * what_, Value amount_) : what(what_), amount(amount_) { what->fetch_add(amount, std::memory_order_relaxed); }
    explicit Increment(Metric metric, Value amount_ = 1) : Increment(&values[metric], amount_) {}

    ~Increment() { destroy(); }

    Increment(Increment && other) noexcept : what(std::exchange(other.what, nullptr)), amount(other.amount) {}

    Increment & operator=(Increment && other) noexcept
    {
        if (this != &other)
        {
            destroy();
            what = std::exchange(other.what, nullptr);
            amount = other.amount;
        }
        return *this;
    }

    Increment(const Increment &) = delete;
    Increment & operator=(const Increment &) = delete;

    /// Moves the gauge by the difference, so that it holds `new_amount` from now on.
    void changeTo(Value new_amount)
    {
        if (!what)
            return;
        what->fetch_add(new_amount - amount, std::memory_order_relaxed);
        amount = new_amount;
    }

    void destroy()
    {
        if (what)
        {
            what->fetch_sub(amount, std::memory_order_relaxed);
            what = nullptr;
        }
    }

private:
    std::atomic<Value> * what;
    Value amount;
};

}
