/*
 * Tests ConcurrentBoundedQueue through its blocking push and pop, its timed tryPush and tryPop
 * (the timeout is in milliseconds, and 0 means fail at once), size() and clear(). The
 * single-threaded tests check the capacity limit, FIFO order, move-only elements, timeouts and the
 * fill level after clear(). They also check that the queue destroys its leftover elements and that
 * a throwing copy or move leaves the queue's counts unchanged. Two stress tests run producers,
 * consumers and a clearing thread together and then check that each value arrived once and that
 * the capacity is still exact. Each test builds its own queue, so the only state shared between
 * tests is Fragile::fail, which the one test that sets it clears again.
 */
#include <Common/ConcurrentBoundedQueue.h>
#include <Common/Stopwatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using StringQueue = ConcurrentBoundedQueue<std::string>;

// With capacity 1, a second tryPush with a zero timeout must return false at once instead of
// blocking, and one pop frees the single place again.
TEST(ConcurrentBoundedQueue, CapacityOneTakesOneElementAtATime)
{
    StringQueue queue(1);
    std::string x;
    EXPECT_TRUE(queue.tryPush("a", 0));
    EXPECT_FALSE(queue.tryPush("b", 0));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.tryPop(x, 0));
    EXPECT_EQ(x, "a");
    EXPECT_TRUE(queue.tryPush("b", 0));
    EXPECT_TRUE(queue.tryPop(x, 0));
    EXPECT_EQ(x, "b");
    EXPECT_EQ(queue.size(), 0u);
}

TEST(ConcurrentBoundedQueue, MoveOnlyElementsAreMovedInAndOutAndKeptWhenRefused)
{
    ConcurrentBoundedQueue<std::unique_ptr<int>> queue(1);
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    EXPECT_TRUE(queue.tryPush(std::move(first), 0));
    EXPECT_EQ(first, nullptr);
    // A refused tryPush must not move from its argument, so `second` still owns its int and can be
    // pushed successfully below.
    EXPECT_FALSE(queue.tryPush(std::move(second), 0));
    ASSERT_NE(second, nullptr) << "a refused element stays with the caller";

    std::unique_ptr<int> taken;
    ASSERT_TRUE(queue.tryPop(taken, 0));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 1);
    EXPECT_TRUE(queue.tryPush(std::move(second), 0));
    ASSERT_TRUE(queue.tryPop(taken, 0));
    EXPECT_EQ(*taken, 2);
}

TEST(ConcurrentBoundedQueue, ElementsLeaveInTheOrderTheyCame)
{
    // Blocking and timed calls are mixed on both ends to show they share one FIFO. The 5 ms
    // timeouts never expire: three pushes exactly fill capacity 3, and each pop finds an element.
    StringQueue queue(3);
    queue.push("a");
    EXPECT_TRUE(queue.tryPush("b", 5));
    queue.push("c");
    EXPECT_EQ(queue.size(), 3u);

    std::vector<std::string> popped(3);
    queue.pop(popped[0]);
    EXPECT_TRUE(queue.tryPop(popped[1], 5));
    queue.pop(popped[2]);
    EXPECT_EQ(popped, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ConcurrentBoundedQueue, TimedCallsGiveUpAfterTheirTimeAndChangeNothing)
{
    StringQueue queue(1);
    std::string x = "untouched";
    Stopwatch watch;
    // The queue is empty, so tryPop waits out the whole 10 ms and must leave `x` as it was.
    EXPECT_FALSE(queue.tryPop(x, 10));
    // The semaphore's deadline is taken from a clock read in microseconds.
    EXPECT_GE(watch.elapsedMicroseconds(), 9999u);
    EXPECT_EQ(x, "untouched");

    queue.push("a");
    watch.restart();
    // The queue is full, so tryPush times out the same way, and "a" must stay the only element.
    EXPECT_FALSE(queue.tryPush("b", 10));
    EXPECT_GE(watch.elapsedMicroseconds(), 9999u);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.tryPop(x, 0));
    EXPECT_EQ(x, "a");
}

TEST(ConcurrentBoundedQueue, WaitingSidesAreWokenByTheOtherSide)
{
    StringQueue queue(1);
    queue.push("first");

    // The producer's push can only return after the consumer below has taken "first".
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](const std::string & event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    // The producer blocks because the capacity-1 queue still holds "first". "popping" is recorded
    // before the main thread's pop, so it always comes before "pushed".
    std::thread producer([&]
    {
        queue.push("second");
        record("pushed");
    });
    std::string x;
    record("popping");
    queue.pop(x);
    producer.join();
    EXPECT_EQ(events, (std::vector<std::string>{"popping", "pushed"}));

    // The queue still holds "second". The consumer takes it, then blocks on the empty queue until
    // the main thread pushes "third", so its last value is always "third".
    std::thread consumer([&]
    {
        std::string y;
        queue.pop(y);
        queue.pop(y);
        record("popped " + y);
    });
    queue.push("third");
    consumer.join();
    EXPECT_EQ(events.back(), "popped third");
}

TEST(ConcurrentBoundedQueue, ClearKeepsTheCountsInStepWithTheContents)
{
    // The fill levels cover empty, one, partly full and full, so clear() is checked from each.
    // Afterwards no phantom element may be poppable, and exactly four places must be free.
    for (size_t held : {0, 1, 3, 4})
    {
        SCOPED_TRACE(held);
        StringQueue queue(4);
        for (size_t i = 0; i < held; ++i)
            queue.push("old");
        queue.clear();
        EXPECT_EQ(queue.size(), 0u);

        std::string x = "untouched";
        EXPECT_FALSE(queue.tryPop(x, 0)) << "popped from an empty queue";
        EXPECT_EQ(x, "untouched");

        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(queue.tryPush("new", 0)) << "place " << i;
        EXPECT_FALSE(queue.tryPush("extra", 0));
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_TRUE(queue.tryPop(x, 0));
            EXPECT_EQ(x, "new");
        }
        EXPECT_FALSE(queue.tryPop(x, 0));
    }
}

TEST(ConcurrentBoundedQueue, RemainingElementsAreDestroyedWithTheQueue)
{
    const auto token = std::make_shared<int>(0);
    {
        ConcurrentBoundedQueue<std::shared_ptr<int>> queue(2);
        queue.push(token);
        queue.push(token);
        // Two stored copies plus `token` itself give a use count of 3. Destroying the queue must
        // release both copies, bringing the count back to 1.
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);
}

/// Copying or moving it throws while `fail` is set, as it would when memory runs out.
struct Fragile
{
    // This flag is shared by every Fragile. A test that sets it must clear it before anything else
    // copies or moves a Fragile.
    static inline bool fail = false;

    int value = 0;

    Fragile() = default;
    explicit Fragile(int value_) : value(value_) {}
    Fragile(const Fragile & other) : value(other.value) { check(); }
    Fragile & operator=(const Fragile & other)
    {
        check();
        value = other.value;
        return *this;
    }
    Fragile(Fragile && other) : value(other.value) { check(); }
    Fragile & operator=(Fragile && other)
    {
        check();
        value = other.value;
        return *this;
    }

private:
    static void check()
    {
        if (fail)
            throw std::bad_alloc();
    }
};

TEST(ConcurrentBoundedQueue, AFailedCopyOrMoveGivesBackWhatItTook)
{
    ConcurrentBoundedQueue<Fragile> queue(2);
    queue.push(Fragile(1));

    // While `fail` is set, each call throws while copying or moving the element into or out of the
    // queue.
    Fragile::fail = true;
    EXPECT_THROW(queue.tryPush(Fragile(2), 0), std::bad_alloc);
    EXPECT_THROW(queue.push(Fragile(2)), std::bad_alloc);
    Fragile x(-1);
    EXPECT_THROW(queue.tryPop(x, 0), std::bad_alloc);
    EXPECT_THROW(queue.pop(x), std::bad_alloc);
    Fragile::fail = false;

    // After four failed calls the queue still holds exactly one element and one free place. So
    // each failure must have returned the place or element it had claimed: tryPush(3) is refused,
    // and the pops give 1 then 2.
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.tryPush(Fragile(2), 0));
    EXPECT_FALSE(queue.tryPush(Fragile(3), 0));
    EXPECT_TRUE(queue.tryPop(x, 0));
    EXPECT_EQ(x.value, 1);
    EXPECT_TRUE(queue.tryPop(x, 0));
    EXPECT_EQ(x.value, 2);
    EXPECT_FALSE(queue.tryPop(x, 0));
}

TEST(ConcurrentBoundedQueue, StressManyProducersAndConsumers)
{
    constexpr int num_producers = 4;
    constexpr int num_consumers = 4;
    constexpr int per_producer = 5000;
    constexpr int total = num_producers * per_producer;
    // Capacity 3 is far below the 20000 values, so producers and consumers keep blocking on each
    // other.
    ConcurrentBoundedQueue<int> queue(3);

    // Producer p sends p * 5000 + i, so the values 0..19999 each appear once, and `seen` counts
    // how often each one arrives.
    std::vector<std::atomic<int>> seen(total);
    std::atomic<int> popped{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < num_producers; ++p)
        threads.emplace_back([&, p]
        {
            for (int i = 0; i < per_producer; ++i)
            {
                const int value = p * per_producer + i;
                // Odd i uses the blocking push. Even i spins on tryPush with a 1 ms timeout, so
                // both kinds of wait race for places.
                if (i % 2)
                    queue.push(value);
                else
                    while (!queue.tryPush(value, 1))
                        ;
            }
        });
    for (int c = 0; c < num_consumers; ++c)
        threads.emplace_back([&, c]
        {
            int value = -1;
            // A consumer leaves once `popped` reaches the total. One that is waiting when the last
            // value goes returns false after its timeout and then sees the loop condition fail.
            while (popped < total)
            {
                // Odd consumers poll with a zero timeout and even ones wait 1 ms, so both paths
                // race on the same queue.
                if (!queue.tryPop(value, c % 2 ? 0 : 1))
                    continue;
                ++seen[static_cast<size_t>(value)];
                ++popped;
            }
        });
    for (auto & thread : threads)
        thread.join();

    for (int value = 0; value < total; ++value)
        ASSERT_EQ(seen[static_cast<size_t>(value)], 1) << "value " << value;
    EXPECT_EQ(queue.size(), 0u);
    int x = 0;
    EXPECT_FALSE(queue.tryPop(x, 0));
}

TEST(ConcurrentBoundedQueue, StressClearAmongProducersAndConsumers)
{
    // Every element is either popped or cleared; a consumer never finds the queue empty after
    // claiming an element, and the counts end in step with the contents.
    constexpr int num_producers = 3;
    constexpr int per_producer = 5000;
    constexpr size_t capacity = 4;
    ConcurrentBoundedQueue<int> queue(capacity);
    std::atomic<bool> producing{true};

    std::vector<std::thread> producers;
    for (int p = 0; p < num_producers; ++p)
        producers.emplace_back([&]
        {
            for (int i = 0; i < per_producer; ++i)
                queue.push(i);
        });
    std::vector<std::thread> others;
    for (int c = 0; c < 2; ++c)
        others.emplace_back([&]
        {
            int value = 0;
            // The consumers and the clearer stop only after every producer has joined. Until then
            // they keep freeing places, so each blocking push eventually returns.
            while (producing)
                queue.tryPop(value, 1);
        });
    others.emplace_back([&]
    {
        while (producing)
        {
            queue.clear();
            std::this_thread::yield();
        }
    });

    for (auto & producer : producers)
        producer.join();
    producing = false;
    for (auto & thread : others)
        thread.join();

    int value = 0;
    // This drains whatever the last clear left. Then all `capacity` places must accept a push and
    // one more must be refused, which shows the counts match the contents.
    while (queue.tryPop(value, 0))
        ;
    EXPECT_EQ(queue.size(), 0u);
    for (size_t i = 0; i < capacity; ++i)
        EXPECT_TRUE(queue.tryPush(0, 0)) << "place " << i;
    EXPECT_FALSE(queue.tryPush(0, 0));
}

}
