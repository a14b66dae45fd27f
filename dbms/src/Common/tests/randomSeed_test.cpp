/*
 * Checks that randomSeed differs between calls on one thread once that thread's processor time has
 * moved on, and between threads that are alive at the same time.
 */
#include "ThreadTestSupport.h"

#include <Common/randomSeed.h>

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace
{

TEST(RandomSeed, ChangesWithTheThreadsProcessorTime)
{
    std::set<UInt64> seeds;
    for (int i = 0; i < 10; ++i)
    {
        // Burns 1000 ns of this thread's processor time before each call, so each of the ten calls
        // sees a different processor time.
        thread_test::burnProcessorTime(1000);
        seeds.insert(randomSeed());
    }
    EXPECT_EQ(seeds.size(), 10u);
}

TEST(RandomSeed, ThreadsAliveTogetherGetTheirOwnSeeds)
{
    // Alive together, the threads have distinct stacks even when their processor times match.
    constexpr size_t num_threads = 8;
    std::vector<UInt64> seeds(num_threads);
    std::latch all_seeded(num_threads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < num_threads; ++i)
        threads.emplace_back([&, i]
        {
            seeds[i] = randomSeed();
            // No thread ends before every thread has taken its seed.
            all_seeded.arrive_and_wait();
        });
    for (auto & thread : threads)
        thread.join();
    EXPECT_EQ(std::set<UInt64>(seeds.begin(), seeds.end()).size(), num_threads);
}

}
