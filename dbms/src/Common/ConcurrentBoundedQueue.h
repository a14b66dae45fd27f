#pragma once

#include <common/Types.h>

#include <Poco/Exception.h>
#include <Poco/Mutex.h>

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <deque>
#include <limits>
#include <queue>
#include <utility>

namespace detail
{

/// The counting semaphore of ConcurrentBoundedQueue, over the C library's: taking or giving back
/// costs no system call unless a thread has to sleep or be woken, where a mutex and a condition
/// variable cost up to three (the woken waiter's unlock always wakes again). Giving back is safe
/// even when the taker returns and destroys the semaphore at once. Waits are timed on the
/// monotonic clock.
class QueueSemaphore
{
public:
    explicit QueueSemaphore(int initial)
    {
        if (::sem_init(&semaphore, 0, static_cast<unsigned>(initial)) != 0)
            throw Poco::SystemException("cannot create semaphore");
    }

    ~QueueSemaphore() { ::sem_destroy(&semaphore); }

    QueueSemaphore(const QueueSemaphore &) = delete;
    QueueSemaphore & operator=(const QueueSemaphore &) = delete;

    void wait()
    {
        while (::sem_wait(&semaphore) != 0)
            if (errno != EINTR)
                throw Poco::SystemException("cannot wait for semaphore");
    }

    /// Returns false when nothing could be taken within `milliseconds`.
    bool tryWait(long milliseconds)
    {
        if (::sem_trywait(&semaphore) == 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            throw Poco::SystemException("cannot wait for semaphore");
        if (milliseconds <= 0)
            return false;

        /// Beyond a few decades a wait is as good as endless, and the deadline cannot overflow.
        constexpr long max_seconds = 1L << 30;
        timespec deadline{};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += std::min(milliseconds / 1000, max_seconds);
        deadline.tv_nsec += (milliseconds % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000)
        {
            ++deadline.tv_sec;
            deadline.tv_nsec -= 1000000000;
        }

        while (::sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) != 0)
        {
            if (errno == ETIMEDOUT)
                return false;
            if (errno != EINTR)
                throw Poco::SystemException("cannot wait for semaphore");
        }
        return true;
    }

    void set()
    {
        if (::sem_post(&semaphore) != 0)
            throw Poco::SystemException("cannot signal semaphore");
    }

private:
    sem_t semaphore;
};

}

/// A bounded blocking first-in first-out queue: producers wait for a free place, consumers for an
/// element, each for as long as they choose. Any number of threads may push and pop at once. The
/// two semaphores carry the waiting; the mutex guards the container only for one append or
/// removal, so a waiting producer never blocks a consumer, nor a waiting consumer a producer.
/// Elements left at destruction are destroyed without being handed to anybody.
///
/// Counts: `fill_count` is the number of elements that a consumer may claim, `empty_count` the
/// number of free places; outside the short critical sections they add up to the capacity.
template <typename T>
class ConcurrentBoundedQueue
{
public:
    /// REQUIRES: max_fill > 0.
    explicit ConcurrentBoundedQueue(size_t max_fill)
        : fill_count(0), empty_count(toSemaphoreCount(max_fill))
    {
    }

    /// Appends a copy of `x`, waiting as long as it takes for a free place.
    void push(const T & x)
    {
        empty_count.wait();
        append(x);
    }

    /// Takes the front element into `x`, waiting as long as it takes for one.
    void pop(T & x)
    {
        fill_count.wait();
        takeFront(x);
    }

    /// Appends a copy of `x` when a place becomes free within `milliseconds`; returns false, with
    /// the queue unchanged, when none does.
    bool tryPush(const T & x, UInt64 milliseconds = 0)
    {
        if (!empty_count.tryWait(toWaitMilliseconds(milliseconds)))
            return false;
        append(x);
        return true;
    }

    /// The same, moving `x` in; `x` is left untouched when no place comes.
    bool tryPush(T && x, UInt64 milliseconds = 0)
    {
        if (!empty_count.tryWait(toWaitMilliseconds(milliseconds)))
            return false;
        append(std::move(x));
        return true;
    }

    /// Takes the front element into `x` when one comes within `milliseconds`; returns false, with
    /// `x` untouched, when none does.
    bool tryPop(T & x, UInt64 milliseconds = 0)
    {
        if (!fill_count.tryWait(toWaitMilliseconds(milliseconds)))
            return false;
        takeFront(x);
        return true;
    }

    size_t size() const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return queue.size();
    }

    /// Removes every element that no consumer has claimed yet. An element whose producer is still
    /// between appending and counting it stays, as if pushed after the call.
    void clear()
    {
        size_t removed = 0;
        {
            Poco::FastMutex::ScopedLock lock(mutex);
            // Each removal claims its element as a consumer would, so a consumer that has claimed
            // one still finds it, and the counts stay in step with the contents.
            while (!queue.empty() && fill_count.tryWait(0))
            {
                queue.pop();
                ++removed;
            }
        }
        for (; removed > 0; --removed)
            empty_count.set();
    }

private:
    /// Requires a free place taken from `empty_count`; gives it back when the copy or move throws.
    template <typename U>
    void append(U && x)
    {
        try
        {
            Poco::FastMutex::ScopedLock lock(mutex);
            queue.push(std::forward<U>(x));
        }
        catch (...)
        {
            empty_count.set();
            throw;
        }
        fill_count.set();
    }

    /// Requires an element claimed from `fill_count`; gives the claim back when the move throws.
    void takeFront(T & x)
    {
        try
        {
            Poco::FastMutex::ScopedLock lock(mutex);
            x = std::move(queue.front());
            queue.pop();
        }
        catch (...)
        {
            fill_count.set();
            throw;
        }
        empty_count.set();
    }

    static int toSemaphoreCount(size_t count)
    {
        return static_cast<int>(std::min<size_t>(count, std::numeric_limits<int>::max()));
    }

    static long toWaitMilliseconds(UInt64 milliseconds)
    {
        return static_cast<long>(std::min<UInt64>(milliseconds, std::numeric_limits<long>::max()));
    }

    /// Guarded by `mutex`.
    std::queue<T, std::deque<T>> queue;
    mutable Poco::FastMutex mutex;
    detail::QueueSemaphore fill_count;
    detail::QueueSemaphore empty_count;
};
