/*
 * Checks where the memory behind a reader's or a writer's window comes from. A block the buffer
 * allocates itself is counted by the IOBufferAllocs and IOBufferAllocBytes profile events and
 * charged to the thread's memory tracker. Storage passed in is used as it is, and it is neither
 * counted nor charged. Owned only exposes the protected memory member, so a test can compare the
 * block with the internal buffer and the window, and each EventDeltas is built just before the
 * buffers it measures.
 */
#include <IO/BufferWithOwnMemory.h>

#include <Common/MemoryTracker.h>
#include <Common/ProfileEvents.h>
#include <Common/ThreadStatus.h>
#include <IO/ReadBuffer.h>
#include <IO/WriteBuffer.h>

#include <support/EventDeltas.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace
{

/// Lets a test see the block behind the buffer.
template <typename Base>
class Owned : public DB::BufferWithOwnMemory<Base>
{
public:
    using DB::BufferWithOwnMemory<Base>::BufferWithOwnMemory;

    const DB::Memory<> & block() const { return this->memory; }
};

using OwnedReader = Owned<DB::ReadBuffer>;
using OwnedWriter = Owned<DB::WriteBuffer>;
using test_support::EventDeltas;

TEST(BufferWithOwnMemoryTest, ReaderOwnsPaddedBlockAndStartsWithEmptyWindow)
{
    const EventDeltas counted;
    OwnedReader reader(1048576);
    EXPECT_EQ(counted[ProfileEvents::IOBufferAllocs], 1u);
    // The count is the size asked for plus 15 bytes of padding: 1048576 + 15 = 1048591.
    EXPECT_EQ(counted[ProfileEvents::IOBufferAllocBytes], 1048591u);

    ASSERT_NE(reader.block().data(), nullptr);
    EXPECT_EQ(reader.block().size(), 1048576u);
    EXPECT_EQ(reader.internalBuffer().begin(), reader.block().data());
    EXPECT_EQ(reader.internalBuffer().size(), 1048576u);
    EXPECT_TRUE(reader.isPadded());

    // The reader's window starts empty at the block's first byte, so eof() is already true and
    // count() is 0 before any read.
    EXPECT_EQ(reader.buffer().begin(), reader.block().data());
    EXPECT_EQ(reader.buffer().size(), 0u);
    EXPECT_EQ(reader.position(), reader.block().data());
    EXPECT_TRUE(reader.eof());
    EXPECT_EQ(reader.count(), 0u);
}

TEST(BufferWithOwnMemoryTest, WriterWindowIsTheWholeBlock)
{
    const EventDeltas counted;
    OwnedWriter writer(1048576);
    EXPECT_EQ(counted[ProfileEvents::IOBufferAllocs], 1u);
    EXPECT_EQ(counted[ProfileEvents::IOBufferAllocBytes], 1048591u);

    EXPECT_TRUE(writer.isPadded());
    EXPECT_EQ(writer.internalBuffer().begin(), writer.block().data());
    EXPECT_EQ(writer.internalBuffer().size(), 1048576u);
    EXPECT_EQ(writer.buffer().begin(), writer.block().data());
    EXPECT_EQ(writer.buffer().size(), 1048576u);
    EXPECT_EQ(writer.available(), 1048576u);

    // The write is exactly the window's size, so it fills the window to available() == 0 and every
    // byte lands in the block in order.
    const std::string text(1048576, 'w');
    writer.write(text.data(), text.size());
    EXPECT_EQ(writer.available(), 0u);
    EXPECT_EQ(memcmp(writer.block().data(), text.data(), text.size()), 0);
    /// The spare bytes past the window belong to the block.
    memset(writer.position(), 0, DB::Memory<>::pad_right);
}

TEST(BufferWithOwnMemoryTest, ExistingMemoryIsUsedAsIs)
{
    char storage[100];
    const EventDeltas counted;
    OwnedReader reader(sizeof(storage), storage);
    OwnedWriter writer(sizeof(storage), storage);
    EXPECT_EQ(counted[ProfileEvents::IOBufferAllocs], 0u);
    EXPECT_EQ(counted[ProfileEvents::IOBufferAllocBytes], 0u);

    // With storage passed in, the member block stays empty and the windows point at the storage,
    // so the buffer does not report padding.
    EXPECT_EQ(reader.block().data(), nullptr);
    EXPECT_EQ(reader.block().size(), 0u);
    EXPECT_FALSE(reader.isPadded());
    EXPECT_EQ(reader.internalBuffer().begin(), storage);
    EXPECT_EQ(reader.internalBuffer().size(), sizeof(storage));
    EXPECT_EQ(reader.buffer().size(), 0u);

    EXPECT_EQ(writer.block().data(), nullptr);
    EXPECT_FALSE(writer.isPadded());
    EXPECT_EQ(writer.buffer().begin(), storage);
    EXPECT_EQ(writer.available(), sizeof(storage));
    writer.write("abc", 3);
    EXPECT_EQ(std::string(storage, 3), "abc");
}

TEST(BufferWithOwnMemoryTest, CountsTheRequestedSizeWithPadding)
{
    struct Case
    {
        size_t size;
        size_t alignment;
        size_t allocs;
        size_t bytes;
    };
    /// The count is of the size asked for plus the padding, before any rounding to the alignment.
    const Case cases[] = {
        {1, 0, 1, 16},
        {1000, 0, 1, 1015},
        {1000, 512, 1, 1015},
        {4096, 4096, 1, 4111},
        {0, 0, 0, 0},
        {0, 512, 0, 0},
    };

    // A zero size counts no allocation whatever the alignment, and 1000 at alignment 512 counts
    // 1015 although the block obtained is 1024.
    for (const Case & c : cases)
    {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", alignment " + std::to_string(c.alignment));
        const EventDeltas counted;
        OwnedWriter writer(c.size, nullptr, c.alignment);
        EXPECT_EQ(counted[ProfileEvents::IOBufferAllocs], c.allocs);
        EXPECT_EQ(counted[ProfileEvents::IOBufferAllocBytes], c.bytes);
    }
}

TEST(BufferWithOwnMemoryTest, BlockIsRoundedToTheAlignmentAndChargedToTheThread)
{
    struct Case
    {
        size_t size;
        size_t alignment;
        /// Bytes obtained from the allocator.
        size_t capacity;
    };
    // Capacity is the size plus 15, rounded up to the alignment: 2 + 15 = 17 becomes 32 at
    // alignment 16, 1009 + 15 = 1024 fits 512 exactly, 1010 + 15 = 1025 becomes 1536, and 67108849
    // + 15 = 67108864.
    const Case cases[] = {
        {1048576, 0, 1048591},
        {1, 0, 16},
        {1, 16, 16},
        {2, 16, 32},
        {1000, 512, 1024},
        {1009, 512, 1024},
        {1010, 512, 1536},
        {4096, 4096, 8192},
        {67108849, 0, 67108864},
        {0, 0, 0},
    };

    // The allocations made in this thread are expected on status's tracker, and each case starts
    // at 0 because the previous case's buffer is freed before the next one is built.
    DB::ThreadStatus status;
    const MemoryTracker & tracker = status.memory_tracker;
    for (const Case & c : cases)
    {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", alignment " + std::to_string(c.alignment));
        std::unique_ptr<DB::WriteBuffer> owner = std::make_unique<OwnedWriter>(c.size, nullptr, c.alignment);
        const auto & writer = static_cast<const OwnedWriter &>(*owner);

        EXPECT_EQ(tracker.get(), static_cast<Int64>(c.capacity));
        // The block's size leaves out the padding, so 1000 at alignment 512 gives 1024 - 15 =
        // 1009.
        EXPECT_EQ(writer.block().size(), c.capacity == 0 ? 0 : c.capacity - DB::Memory<>::pad_right);
        // The internal buffer keeps the size asked for, not the rounded capacity.
        EXPECT_EQ(owner->internalBuffer().size(), c.size);
        // The buffer reports padding even at size zero, where there is no block.
        EXPECT_EQ(owner->isPadded(), true);
        if (c.capacity == 0)
        {
            EXPECT_EQ(writer.block().data(), nullptr);
        }
        else if (c.alignment != 0)
        {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(writer.block().data()) % c.alignment, 0u);
        }

        /// Deleted through its base: the block goes back with it.
        owner.reset();
        EXPECT_EQ(tracker.get(), 0);
    }
}

TEST(BufferWithOwnMemoryTest, ExistingMemoryChargesNothing)
{
    DB::ThreadStatus status;
    char storage[64];
    {
        OwnedReader reader(sizeof(storage), storage);
        OwnedWriter writer(sizeof(storage), storage);
        EXPECT_EQ(status.memory_tracker.get(), 0);
    }
    // Leaving the scope releases nothing that was charged, so the tracker stays at 0.
    EXPECT_EQ(status.memory_tracker.get(), 0);
}

}
