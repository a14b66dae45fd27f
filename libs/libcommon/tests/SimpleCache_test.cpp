/*
 * Tests SimpleCache, a wrapper that stores a free function's result per argument set, using
 * functions that count their calls in a shared atomic so a test can tell a stored result from a
 * recomputed one. The fixture resets that counter before each test and owns a fresh cache. The
 * tests check that lookups go by argument value, that every argument is part of the key, that drop
 * empties the store, and that concurrent callers agree. The race test pairs racingText with the
 * global Race record to force two missing callers to compute at the same time.
 */
#include <common/SimpleCache.h>
#include <common/StackTrace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Shared by countingText and pureText, and zeroed in SetUp, so in a fixture test the number in a
// text equals how many misses have happened up to and including it.
std::atomic<int> counting_calls{0};

/// Same signature as the trace text builder; the call number in the result tells a stored
/// text from a fresh one.
std::string countingText(const StackTrace::Frames & frames, size_t size)
{
    // Pre-increment on the atomic gives each call its own number even when calls come from several
    // threads.
    const int call = ++counting_calls;
    // The first frame is printed as a decimal integer, then the size: frames {0x10, 0x20} with
    // size 2 on the first miss give "call 1: 16/2".
    return "call " + std::to_string(call) + ": " + std::to_string(reinterpret_cast<uintptr_t>(frames[0])) + "/"
        + std::to_string(size);
}

using CountingCache = SimpleCache<decltype(countingText), countingText>;

class SimpleCacheTest : public ::testing::Test
{
protected:
    // The counter is global, so without this reset counts would carry over from one test to the
    // next.
    void SetUp() override { counting_calls = 0; }

    // Fills the first slots in order and leaves every later slot null through
    // value-initialization; callers pass no more values than the frame array holds.
    static StackTrace::Frames framesOf(std::initializer_list<uintptr_t> values)
    {
        StackTrace::Frames result{};
        size_t i = 0;
        for (uintptr_t value : values)
            result[i++] = reinterpret_cast<void *>(value);
        return result;
    }

    // gtest builds a new fixture object for each test, so each test starts with an empty cache.
    CountingCache cache;
};

TEST_F(SimpleCacheTest, EqualArgumentsAreComputedOnce)
{
    // Distinct but equal objects: the lookup goes by value.
    const StackTrace::Frames first = framesOf({0x10, 0x20});
    const StackTrace::Frames second = framesOf({0x10, 0x20});

    const std::string text = cache(first, 2);
    EXPECT_EQ(text, "call 1: 16/2");
    EXPECT_EQ(cache(second, 2), text);
    // The same value passed as an explicitly typed size_t must hit the same stored entry.
    EXPECT_EQ(cache(first, size_t{2}), text);
    // One miss and one entry in total: the second and third lookups were both served from the
    // store.
    EXPECT_EQ(counting_calls, 1);
    EXPECT_EQ(cache.size(), 1U);
}

TEST_F(SimpleCacheTest, EveryArgumentIsPartOfTheKey)
{
    struct Case
    {
        const char * name;
        StackTrace::Frames frames;
        size_t size;
    };
    // Each case changes one thing from the base; case i is expected to be the (i+1)-th miss, so
    // its text starts with "call i+1:".
    const Case cases[] = {
        {"base", framesOf({0x10, 0x20}), 2},
        {"only the size differs", framesOf({0x10, 0x20}), 1},
        {"first frame differs", framesOf({0x11, 0x20}), 2},
        {"a later frame differs", framesOf({0x10, 0x21}), 2},
        {"an entry beyond the size differs", framesOf({0x10, 0x20, 0x30}), 2},
        {"last entry differs", [] { auto f = framesOf({0x10, 0x20}); f[StackTrace::capacity - 1] = f[0]; return f; }(), 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        // substr(0, 7) is the whole "call N:" prefix only while N has one digit, which holds for
        // these six cases.
        EXPECT_EQ(cache(cases[i].frames, cases[i].size).substr(0, 7), "call " + std::to_string(i + 1) + ":");
        EXPECT_EQ(cache.size(), i + 1);
    }
    // All still there, each with its own text.
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cache(cases[i].frames, cases[i].size).substr(0, 7), "call " + std::to_string(i + 1) + ":");
    }
    // The second pass added no calls: all six keys stayed stored and distinct.
    EXPECT_EQ(counting_calls, static_cast<int>(std::size(cases)));
}

TEST_F(SimpleCacheTest, DropForgetsEverything)
{
    const StackTrace::Frames key = framesOf({0x10});
    EXPECT_EQ(cache(key, 1), "call 1: 16/1");
    cache(framesOf({0x20}), 1);
    ASSERT_EQ(cache.size(), 2U);

    cache.drop();
    EXPECT_EQ(cache.size(), 0U);
    // The key misses again after drop, and its number is 3 because two misses came before it.
    EXPECT_EQ(cache(key, 1), "call 3: 16/1");
    EXPECT_EQ(cache.size(), 1U);

    // Dropping an already empty cache, twice in a row, must still leave it empty.
    cache.drop();
    cache.drop();
    EXPECT_EQ(cache.size(), 0U);
}

std::string pureText(const std::string & word, int repeat)
{
    // Counts through the same global as countingText, so the concurrent test can bound the number
    // of misses.
    ++counting_calls;
    std::string result;
    for (int i = 0; i < repeat; ++i)
        result += word;
    return result;
}

TEST_F(SimpleCacheTest, ConcurrentCallersGetTheSameText)
{
    SimpleCache<decltype(pureText), pureText> pure_cache;
    constexpr size_t thread_count = 8;
    std::vector<std::vector<std::string>> results(thread_count);
    {
        // Each jthread joins when this block ends, so every results vector is complete before it
        // is read.
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < thread_count; ++t)
            threads.emplace_back([&pure_cache, &results, t] {
                // Even rounds ask for 3 repeats and odd rounds for 4, so only two distinct keys
                // ever exist.
                for (int round = 0; round < 200; ++round)
                    results[t].push_back(pure_cache(std::string("ab"), 3 + round % 2));
            });
    }
    for (const auto & per_thread : results)
        for (size_t round = 0; round < per_thread.size(); ++round)
            ASSERT_EQ(per_thread[round], round % 2 ? "abababab" : "ababab");
    EXPECT_EQ(pure_cache.size(), 2U);
    // A caller misses on a key at most once: after its own miss the key is stored.
    EXPECT_GE(counting_calls, 2);
    // Each thread misses at most once per key, so there are at most 2 keys × 8 threads = 16 calls.
    EXPECT_LE(counting_calls, static_cast<int>(2 * thread_count));
}

// Declared ahead because Race needs the RacingCache type, while racingText reads the race object.
std::string racingText(const std::string & key);
using RacingCache = SimpleCache<decltype(racingText), racingText>;

/// Two callers that miss on the same key: both computations must run at once (the lock is not
/// held while computing), and the second one finishes only after the first has stored its text.
struct Race
{
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0; /// guarded by `mutex`
    bool stuck = false; /// guarded by `mutex`
    // Lets the second call poll the cache's size; the test sets it before starting the callers and
    // clears it once they are joined.
    const RacingCache * cache = nullptr;
};

// A global, because racingText is a plain function and has no other way to reach shared state.
Race race;

std::string racingText(const std::string & key)
{
    constexpr auto patience = std::chrono::seconds(10);
    std::unique_lock lock(race.mutex);
    // Numbers calls in the order they arrive; the notify wakes a first call that is already
    // waiting for the second.
    const int call = ++race.calls;
    race.changed.notify_all();
    // Both calls wait until two have entered; if the second never arrives within 10 s, the call
    // marks the race stuck and returns a different text instead of hanging.
    if (!race.changed.wait_for(lock, patience, [] { return race.calls == 2; }))
    {
        race.stuck = true;
        return key + " alone";
    }
    // A stuck first call means the cache's lock is held around this one: asking its size would hang.
    if (call == 2 && !race.stuck)
    {
        // The second call polls until the first call's text is stored, releasing race.mutex while
        // it sleeps so the first call can finish, and gives up after the same 10 s.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (race.cache->size() == 0 && std::chrono::steady_clock::now() < deadline)
        {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }
    return key + " by call " + std::to_string(call);
}

TEST(SimpleCacheRace, FirstStoredTextStaysAndEachCallerGetsItsOwn)
{
    {
        std::lock_guard lock(race.mutex);
        race.calls = 0;
        race.stuck = false;
    }
    RacingCache racing_cache;
    // Set before either thread starts, so racingText never reads a null pointer here.
    race.cache = &racing_cache;

    std::string results[2];
    {
        // Both jthreads join when this block ends.
        std::jthread first([&] { results[0] = racing_cache(std::string("k")); });
        std::jthread second([&] { results[1] = racing_cache(std::string("k")); });
    }
    race.cache = nullptr;

    ASSERT_FALSE(race.stuck) << "the second caller could not compute while the first one was computing";
    // Each caller gets the text it computed itself, not the one that ended up stored.
    EXPECT_EQ((std::set<std::string>{results[0], results[1]}), (std::set<std::string>{"k by call 1", "k by call 2"}));
    EXPECT_EQ(racing_cache.size(), 1U);
    // The first stored text stays: a third lookup hits and returns call 1's text without a third
    // call.
    EXPECT_EQ(racing_cache(std::string("k")), "k by call 1");
    EXPECT_EQ(race.calls, 2);
}

}
