#pragma once

#include <atomic>
#include <utility>

namespace DB
{

class SimpleActionBlocker;

/// Holds a blocker cancelled while it lives. An empty lock holds nothing.
class SimpleActionLock
{
public:
    SimpleActionLock() = default;
    explicit SimpleActionLock(SimpleActionBlocker & block_);
    SimpleActionLock(SimpleActionLock && other) noexcept : block(std::exchange(other.block, nullptr)) {}
    SimpleActionLock & operator=(SimpleActionLock && other) noexcept;
    ~SimpleActionLock();

    SimpleActionLock(const SimpleActionLock &) = delete;
    SimpleActionLock & operator=(const SimpleActionLock &) = delete;

private:
    SimpleActionBlocker * block = nullptr;
};

/// A counter of reasons not to act: the action is cancelled while it is above 0.
class SimpleActionBlocker
{
public:
    bool isCancelled() const { return counter.load(std::memory_order_relaxed) > 0; }

    /// Cancelled until the returned lock is destroyed.
    SimpleActionLock cancel() { return SimpleActionLock(*this); }

    void cancelForever() { counter.fetch_add(1, std::memory_order_relaxed); }

private:
    friend class SimpleActionLock;
    std::atomic<int> counter{0};
};

inline SimpleActionLock::SimpleActionLock(SimpleActionBlocker & block_) : block(&block_)
{
    block->counter.fetch_add(1, std::memory_order_relaxed);
}

inline SimpleActionLock & SimpleActionLock::operator=(SimpleActionLock && other) noexcept
{
    if (this != &other)
    {
        if (block)
            block->counter.fetch_sub(1, std::memory_order_relaxed);
        block = std::exchange(other.block, nullptr);
    }
    return *this;
}

inline SimpleActionLock::~SimpleActionLock()
{
    if (block)
        block->counter.fetch_sub(1, std::memory_order_relaxed);
}

}
