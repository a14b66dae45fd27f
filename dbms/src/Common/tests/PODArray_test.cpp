/*
 * Tests the padded array's allocation rules with one-byte elements: when it allocates, how block
 * sizes are rounded and doubled, and whether contents survive each move. isWellFormed expects each
 * block to be the capacity plus 31 margin bytes, with a zero byte just before the data. A
 * DB::ThreadStatus is created first so that the thread's memory tracker counts allocations; its
 * charge must equal allocated_bytes and drop to zero once the array is destroyed. Contents are
 * written and checked with the shared byte pattern, so a misplaced byte reports its index.
 */
#include <Common/PODArray.h>

#include <Common/MemoryTracker.h>
#include <Common/ThreadStatus.h>
#include <IO/BufferWithOwnMemory.h>

#include <support/BytePattern.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using Array = DB::PaddedPODArray<unsigned char>;
using test_support::pattern;
using test_support::patternAt;

constexpr size_t MiB = 1024 * 1024;

// Reports the first element that differs from the pattern value for its own index.
testing::AssertionResult holdsPattern(const Array & array)
{
    for (size_t i = 0; i < array.size(); ++i)
        if (array[i] != patternAt(i))
            return testing::AssertionFailure() << "element " << i << " is " << int{array[i]} << ", expected " << int{patternAt(i)};
    return testing::AssertionSuccess();
}

// Continues the pattern from the current size, so repeated calls keep every element equal to
// patternAt of its index.
void pushPattern(Array & array, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        array.push_back(patternAt(array.size()));
}

/// The padding invariants of an allocated array.
testing::AssertionResult isWellFormed(const Array & array)
{
    // For example, 4096 bytes allocated give a capacity of 4065.
    if (array.capacity() + 31 != array.allocated_bytes())
        return testing::AssertionFailure() << "capacity " << array.capacity() << " with " << array.allocated_bytes() << " allocated";
    // Reads one byte into the left margin.
    if (array.data()[-1] != 0)
        return testing::AssertionFailure() << "the byte before the data is " << int{array.data()[-1]};
    return testing::AssertionSuccess();
}

// The bytes this thread's memory tracker currently counts for the given status.
Int64 charged(const DB::ThreadStatus & status) { return status.memory_tracker.get(); }

/// Hands out blocks full of garbage, so that a zero in them was written by the array.
struct DirtyAllocator : Allocator<false>
{
    static constexpr unsigned char garbage = 0xA5;

    void * alloc(size_t size, size_t alignment = 0)
    {
        void * p = Allocator<false>::alloc(size, alignment);
        // Dirties the whole block, margins included, so only the array's own writes can leave
        // zeros there.
        memset(p, garbage, size);
        return p;
    }

    void * realloc(void * buf, size_t old_size, size_t new_size, size_t alignment = 0)
    {
        void * p = Allocator<false>::realloc(buf, old_size, new_size, alignment);
        // Only the grown tail is dirtied; the old bytes were carried over and must keep their
        // values.
        if (new_size > old_size)
            memset(static_cast<char *>(p) + old_size, garbage, new_size - old_size);
        return p;
    }
};

TEST(PODArrayTest, NewArrayAllocatesNothingAndLooksBehindIntoZeros)
{
    DB::ThreadStatus status;
    Array array;
    EXPECT_EQ(array.size(), 0u);
    EXPECT_EQ(array.capacity(), 0u);
    EXPECT_EQ(array.allocated_bytes(), 0u);
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(charged(status), 0);

    // An empty array points just past a static area instead of at a block, so reads into the left
    // margin find zeros without any allocation.
    EXPECT_EQ(static_cast<const void *>(array.data()), static_cast<const void *>(DB::EmptyPODArray + DB::EmptyPODArraySize));
    for (ptrdiff_t i = -16; i < 0; ++i)
        EXPECT_EQ(array.data()[i], 0) << "at " << i;

    /// Nothing to insert is no reason to allocate.
    const unsigned char none[1] = {};
    array.insert(none, none);
    array.reserve(0);
    EXPECT_EQ(array.allocated_bytes(), 0u);
    EXPECT_EQ(charged(status), 0);
}

TEST(PODArrayTest, PushBackStartsAt4096BytesAndDoubles)
{
    DB::ThreadStatus status;
    {
        Array array;
        size_t expected_block = 4096;
        size_t growths = 0;
        // Stops once the size reaches 2 MiB. The 2 MiB block holds only 2 MiB - 31 elements, so
        // the last growth goes to 4 MiB; 4096 doubled ten times gives 11 blocks.
        while (array.size() < 2 * MiB)
        {
            const size_t before = array.allocated_bytes();
            const size_t size_before = array.size();
            array.push_back(patternAt(size_before));
            // Most pushes fit, so only the pushes that changed the block are checked.
            if (array.allocated_bytes() == before)
                continue;

            SCOPED_TRACE("growth at size " + std::to_string(size_before));
            ++growths;
            EXPECT_EQ(array.allocated_bytes(), expected_block);
            /// Growth only when full: the first push, then when capacity is reached.
            EXPECT_EQ(size_before, before == 0 ? 0 : before - 31);
            EXPECT_TRUE(isWellFormed(array));
            // The charge equals the current block alone, so each growth releases the old one.
            EXPECT_EQ(charged(status), static_cast<Int64>(array.allocated_bytes()));
            expected_block *= 2;
        }
        EXPECT_EQ(growths, 11u);
        EXPECT_EQ(array.allocated_bytes(), 4 * MiB);
        EXPECT_TRUE(holdsPattern(array));
    }
    // Destroying the array gives back its whole charge.
    EXPECT_EQ(charged(status), 0);
}

TEST(PODArrayTest, FirstBlockAndGrowthAtTheBoundary)
{
    Array array;
    array.push_back(1);
    EXPECT_EQ(array.allocated_bytes(), 4096u);
    // 4096 minus the 31 margin bytes.
    EXPECT_EQ(array.capacity(), 4065u);

    pushPattern(array, 4064);
    EXPECT_EQ(array.size(), 4065u);
    EXPECT_EQ(array.allocated_bytes(), 4096u);

    // The 4066th element no longer fits, so the block doubles, and 8192 - 31 = 8161.
    array.push_back(2);
    EXPECT_EQ(array.size(), 4066u);
    EXPECT_EQ(array.allocated_bytes(), 8192u);
    EXPECT_EQ(array.capacity(), 8161u);
    EXPECT_EQ(array[0], 1);
    EXPECT_EQ(array[4065], 2);
}

TEST(PODArrayTest, ZeroBeforeDataIsWrittenByTheArray)
{
    // The same 31 margin bytes as Array in total, but with blocks from DirtyAllocator.
    DB::PODArray<unsigned char, 4096, DirtyAllocator, 15, 16> array;
    array.push_back(7);
    EXPECT_EQ(array.data()[-1], 0);
    /// The rest of the left margin is left as the allocator gave it.
    EXPECT_EQ(array.data()[-2], DirtyAllocator::garbage);

    // 5000 elements exceed the 4065 of the first block, forcing one move to 8192 bytes.
    for (size_t i = 1; i < 5000; ++i)
        array.push_back(7);
    EXPECT_EQ(array.allocated_bytes(), 8192u);
    EXPECT_EQ(array.data()[-1], 0);
}

TEST(PODArrayTest, ReserveRoundsUpToAPowerOfTwoWithMargins)
{
    struct Case
    {
        size_t n;
        size_t allocated;
    };
    // reserve(n) takes the smallest power of two at or above n + 31: 1 gives 32, 2 gives 33
    // rounded to 64, 34 gives 65 rounded to 128, and 4066 gives 4097 rounded to 8192. Unlike
    // push_back, reserve has no 4096-byte minimum.
    const Case cases[] = {
        {1, 32},
        {2, 64},
        {33, 64},
        {34, 128},
        {1000, 2048},
        {4065, 4096},
        {4066, 8192},
        {MiB, 2 * MiB},
    };

    DB::ThreadStatus status;
    for (const Case & c : cases)
    {
        SCOPED_TRACE("reserve(" + std::to_string(c.n) + ")");
        Array array;
        array.reserve(c.n);
        EXPECT_EQ(array.allocated_bytes(), c.allocated);
        EXPECT_EQ(array.size(), 0u);
        EXPECT_TRUE(isWellFormed(array));
        EXPECT_EQ(charged(status), static_cast<Int64>(c.allocated));

        /// Within the capacity nothing moves.
        const unsigned char * data = array.data();
        // Reserving the full capacity, or less, must not reallocate.
        array.reserve(array.capacity());
        array.reserve(1);
        EXPECT_EQ(array.data(), data);
        EXPECT_EQ(array.allocated_bytes(), c.allocated);
    }
    EXPECT_EQ(charged(status), 0);
}

TEST(PODArrayTest, ReserveKeepsContents)
{
    DB::ThreadStatus status;
    Array array;
    pushPattern(array, 100);
    // 10000 + 31 rounds up to 16384; the 4096-byte block from the pushes is replaced and its
    // charge released.
    array.reserve(10000);
    EXPECT_EQ(array.allocated_bytes(), 16384u);
    EXPECT_EQ(array.size(), 100u);
    EXPECT_TRUE(holdsPattern(array));
    EXPECT_TRUE(isWellFormed(array));
    EXPECT_EQ(charged(status), 16384);
}

TEST(PODArrayTest, InsertGrowsToFitAndAppends)
{
    struct Case
    {
        size_t initial;
        size_t count;
        size_t allocated;
    };
    /// Growth reserves the power of two at or above the needed size, which then takes its margins.
    const Case cases[] = {
        {0, 1, 32},
        {0, 100, 256},
        {0, 4065, 8192},
        {0, 4096, 8192},
        {0, 4097, 16384},
        {10, 4055, 4096},
        {10, 4056, 8192},
        {4065, 1, 8192},
        {100, 0, 4096},
    };

    DB::ThreadStatus status;
    for (const Case & c : cases)
    {
        SCOPED_TRACE(std::to_string(c.initial) + " + " + std::to_string(c.count));
        Array array;
        pushPattern(array, c.initial);
        // The source continues the pattern from `initial`, so the result is one unbroken pattern.
        const std::vector<unsigned char> source = pattern(c.count, c.initial);
        array.insert(source.data(), source.data() + source.size());

        EXPECT_EQ(array.size(), c.initial + c.count);
        EXPECT_EQ(array.allocated_bytes(), c.allocated);
        EXPECT_TRUE(holdsPattern(array));
        EXPECT_TRUE(isWellFormed(array));
        EXPECT_EQ(charged(status), static_cast<Int64>(c.allocated));
    }
}

TEST(PODArrayTest, InsertWithOverflowCopiesExactlyTheRange)
{
    struct Case
    {
        size_t initial;
        size_t count;
        size_t allocated;
    };
    // From empty, the sizes match the reserve table: 15 + 31 = 46 rounds to 64, and a count of 0
    // allocates nothing. An array with one pushed element already owns a 4096-byte block, so 31
    // more fit.
    const Case cases[] = {
        {0, 0, 0},
        {0, 1, 32},
        {0, 15, 64},
        {0, 16, 64},
        {0, 17, 64},
        {1, 31, 4096},
        /// Ends exactly at the capacity: the last block lands in the right margin.
        {4048, 17, 4096},
        {4064, 1, 4096},
        {4050, 15, 4096},
        {4000, 65, 4096},
        {4065, 16, 8192},
        {4065, 4100, 16384},
    };

    /// A padded source, taken at its very end so that the over-read falls in its margin.
    DB::Memory<> source(8192);
    // Source bytes follow their own sequence, so the memcmp compares the inserted range with the
    // source itself.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(0xC0 + i);

    DB::ThreadStatus status;
    for (const Case & c : cases)
    {
        SCOPED_TRACE(std::to_string(c.initial) + " + " + std::to_string(c.count));
        Array array;
        pushPattern(array, c.initial);
        const auto * to = reinterpret_cast<const unsigned char *>(source.data() + source.size());
        // Copies the last `count` bytes of the source.
        array.insertSmallAllowReadWriteOverflow15(to - c.count, to);

        ASSERT_EQ(array.size(), c.initial + c.count);
        EXPECT_EQ(array.allocated_bytes(), c.allocated);
        EXPECT_EQ(charged(status), static_cast<Int64>(c.allocated));
        // The earlier elements must be untouched, even though the copy may write beyond its range.
        for (size_t i = 0; i < c.initial; ++i)
            ASSERT_EQ(array[i], patternAt(i)) << "at " << i;
        EXPECT_EQ(memcmp(array.data() + c.initial, to - c.count, c.count), 0);
    }
}

TEST(PODArrayTest, InsertAssumeReservedUsesTheReservedRoom)
{
    DB::ThreadStatus status;
    Array array;
    // 100 + 31 rounds up to 256, which gives room for 225 elements.
    array.reserve(100);
    const unsigned char * data = array.data();
    const std::vector<unsigned char> source = pattern(100);
    // Two appends that together fill exactly what was reserved, without moving the data.
    array.insert_assume_reserved(source.data(), source.data() + 60);
    array.insert_assume_reserved(source.data() + 60, source.data() + 100);

    EXPECT_EQ(array.data(), data);
    EXPECT_EQ(array.size(), 100u);
    EXPECT_EQ(array.allocated_bytes(), 256u);
    EXPECT_TRUE(holdsPattern(array));
    EXPECT_EQ(charged(status), 256);
}

/// Growth happens only when the array is full, so a cleared array reuses its block.
TEST(PODArrayTest, ClearedArrayKeepsItsBlock)
{
    DB::ThreadStatus status;
    Array array;
    // MiB elements need MiB + 31 bytes, so growth ends at the 2 MiB block.
    pushPattern(array, MiB);
    EXPECT_EQ(array.allocated_bytes(), 2 * MiB);
    const unsigned char * block = array.data();

    // clear drops the size but keeps the block and its charge.
    array.clear();
    EXPECT_EQ(array.size(), 0u);

    array.push_back(42);
    EXPECT_EQ(array.size(), 1u);
    EXPECT_EQ(array[0], 42);
    EXPECT_EQ(array.data(), block);
    EXPECT_EQ(array.allocated_bytes(), 2 * MiB);
    EXPECT_TRUE(isWellFormed(array));
    EXPECT_EQ(charged(status), static_cast<Int64>(2 * MiB));
}

TEST(PODArrayTest, ContentsSurviveGrowthPastTheMappingThreshold)
{
    DB::ThreadStatus status;
    {
        Array array;
        std::vector<size_t> blocks;
        /// One chunk per phase of the pattern's period, so every chunk starts where the last ended.
        const std::vector<unsigned char> source = pattern(MiB + 251);
        while (array.size() < 80 * MiB)
        {
            const unsigned char * from = source.data() + array.size() % 251;
            // Each insert appends one MiB, so the array grows through every power of two from 2
            // MiB upward.
            array.insert(from, from + MiB);
            if (blocks.empty() || blocks.back() != array.allocated_bytes())
                blocks.push_back(array.allocated_bytes());
            // The charge must match each reallocation exactly, including the large ones.
            ASSERT_EQ(charged(status), static_cast<Int64>(array.allocated_bytes()));
        }
        // The first insert already takes 2 MiB, because MiB + 31 exceeds MiB. 80 MiB of elements
        // exceed the capacity of the 64 MiB block, so growth ends at 128 MiB.
        const std::vector<size_t> expected = {2 * MiB, 4 * MiB, 8 * MiB, 16 * MiB, 32 * MiB, 64 * MiB, 128 * MiB};
        EXPECT_EQ(blocks, expected);
        EXPECT_TRUE(holdsPattern(array));
        EXPECT_TRUE(isWellFormed(array));
    }
    EXPECT_EQ(charged(status), 0);
}

}
