/*
 * Tests Allocator's placement, charging and failure behaviour with GoogleTest. Each test builds a
 * DB::ThreadStatus and reads its memory_tracker, expecting get() and getPeak() to reflect only
 * that test's calls. Where a block lives is judged from /proc/self/maps: blocks of 64 MiB
 * (67108864 bytes) and more must be mappings of their own, smaller ones must not. A
 * position-dependent byte pattern shows that data survives realloc and failures. Failures are
 * provoked with a size no address space holds, a non-power-of-two alignment, a tracker limit and a
 * block that is not page-aligned.
 */
#include <Common/Allocator.h>

#include <Common/Exception.h>
#include <Common/MemoryTracker.h>
#include <Common/ThreadStatus.h>

#include <support/BytePattern.h>
#include <support/DbException.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace DB::ErrorCodes
{
    extern const int BAD_ARGUMENTS;
    extern const int CANNOT_ALLOCATE_MEMORY;
    extern const int CANNOT_MUNMAP;
    extern const int CANNOT_MREMAP;
    extern const int MEMORY_LIMIT_EXCEEDED;
}

namespace
{

using test_support::patternAt;

using DB::ErrorCodes::BAD_ARGUMENTS;
using DB::ErrorCodes::CANNOT_ALLOCATE_MEMORY;
using DB::ErrorCodes::CANNOT_MUNMAP;
using DB::ErrorCodes::CANNOT_MREMAP;
using DB::ErrorCodes::MEMORY_LIMIT_EXCEEDED;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;
/// Far more than any address space: every attempt to obtain it fails.
constexpr size_t unobtainable = 1ULL << 62;

/// One line of /proc/self/maps.
struct Mapping
{
    // Start address, inclusive, and end address, exclusive, both read from the hexadecimal range
    // field.
    uintptr_t begin = 0;
    uintptr_t end = 0;
    // Permissions such as "rw-p"; path is empty for anonymous memory and holds a file name or a
    // bracketed name otherwise.
    std::string perms;
    std::string path;
};

// Rereads the file on each call, so the result shows the mappings at that moment. The range
// "start-end" is split at the dash and parsed as hex. Offset, device and inode are read only to
// skip them. The rest of the line, after leading blanks, becomes the path.
std::vector<Mapping> readMappings()
{
    std::vector<Mapping> result;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        Mapping m;
        std::string range;
        std::string offset;
        std::string device;
        std::string inode;
        fields >> range >> m.perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, m.path);
        const size_t dash = range.find('-');
        m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        result.push_back(m);
    }
    return result;
}

uintptr_t address(const void * p) { return reinterpret_cast<uintptr_t>(p); }

// Linear search over a fresh snapshot for the mapping whose half-open range contains p.
std::optional<Mapping> mappingContaining(const void * p)
{
    for (const Mapping & m : readMappings())
        if (m.begin <= address(p) && address(p) < m.end)
            return m;
    return std::nullopt;
}

/// The block lies whole in anonymous private memory. The kernel merges adjacent mappings of the
/// same kind, so the region may begin in front of the block.
testing::AssertionResult liesInAnonymousMapping(const void * p, size_t size)
{
    const std::optional<Mapping> m = mappingContaining(p);
    if (!m)
        return testing::AssertionFailure() << "no mapping contains the block";
    // Fails when the mapping ends before the block does, is not read-write private, or carries any
    // path, such as a file or a named region like [heap].
    if (m->end < address(p) + size || m->perms != "rw-p" || !m->path.empty())
        return testing::AssertionFailure() << "block " << p << " lies in " << std::hex << m->begin << "-" << m->end << " "
                                           << m->perms << " " << m->path;
    return testing::AssertionSuccess();
}

/// The block is an anonymous private mapping of its own: the kernel's region starts exactly at
/// it (a heap puts its bookkeeping in front of every block it hands out) and spans it whole.
testing::AssertionResult isOwnMapping(const void * p, size_t size)
{
    if (testing::AssertionResult anonymous = liesInAnonymousMapping(p, size); !anonymous)
        return anonymous;
    // Reads the maps again; the lookup above has just succeeded, so the optional is dereferenced
    // without a check.
    if (const uintptr_t begin = mappingContaining(p)->begin; begin != address(p))
        return testing::AssertionFailure() << "block " << p << " lies in a region that starts at " << std::hex << begin;
    return testing::AssertionSuccess();
}

// True when any mapping intersects [p, p + size); a mapping that merely touches either end does
// not count. Used after free to show that a large block's pages are gone.
bool anyMappingOverlaps(const void * p, size_t size)
{
    for (const Mapping & m : readMappings())
        if (m.begin < address(p) + size && address(p) < m.end)
            return true;
    return false;
}

/// The pattern from every phase, so that large blocks are filled and compared a chunk at a time.
constexpr size_t pattern_chunk = MiB;
const std::vector<unsigned char> & patternSource()
{
    // Built once and shared by fillPattern and holdsPattern. It is 251 bytes longer than a chunk,
    // so a full chunk read from any offset below 251 stays inside it.
    static const std::vector<unsigned char> source = test_support::pattern(pattern_chunk + 251);
    return source;
}

void fillPattern(void * p, size_t size)
{
    auto * bytes = static_cast<unsigned char *>(p);
    // Chunk i is copied from source offset i % 251, e.g. the chunk at 1 MiB from offset 149, the
    // same offsets holdsPattern compares against. The last chunk is cut to size - i.
    for (size_t i = 0; i < size; i += pattern_chunk)
        memcpy(bytes + i, patternSource().data() + i % 251, std::min(pattern_chunk, size - i));
}

testing::AssertionResult holdsPattern(const void * p, size_t size)
{
    const auto * bytes = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < size; i += pattern_chunk)
    {
        if (memcmp(bytes + i, patternSource().data() + i % 251, std::min(pattern_chunk, size - i)) == 0)
            continue;
        // A chunk failed memcmp, so some byte in it differs. This walk from the chunk's start
        // stops at the first such byte and reports it.
        for (size_t j = i;; ++j)
            if (bytes[j] != patternAt(j))
                return testing::AssertionFailure() << "byte " << j << " is " << int{bytes[j]} << ", expected " << int{patternAt(j)};
    }
    return testing::AssertionSuccess();
}

TEST(AllocatorTest, ServesSmallBlocksFromTheHeapAndLargeOnesFromMappings)
{
    struct Case
    {
        size_t size;
        size_t alignment;
        bool mapped;
    };
    // Sizes straddle 64 MiB. 67108863 stays on the heap whatever the alignment; 67108864 and above
    // get a mapping of their own. Alignment 0 asks for the default.
    const Case cases[] = {
        {1, 0, false},
        {4096, 0, false},
        {1000, 64, false},
        {1000, 4096, false},
        {67108863, 0, false},
        {67108863, 64, false},
        {67108863, 8192, false},
        {67108864, 0, true},
        {67108864, 4096, true},
        {67108865, 0, true},
        {134217728, 0, true},
    };

    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;
    for (const Case & c : cases)
    {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", alignment " + std::to_string(c.alignment));
        void * p = allocator.alloc(c.size, c.alignment);
        ASSERT_NE(p, nullptr);
        // An alignment of 0 is checked against 8, the least the test expects of any block.
        EXPECT_EQ(address(p) % std::max<size_t>(c.alignment, 8), 0u);
        // Exactly the requested size is charged; nothing is added for bookkeeping or page
        // rounding.
        EXPECT_EQ(tracker.get(), static_cast<Int64>(c.size));
        if (c.mapped)
            EXPECT_TRUE(isOwnMapping(p, c.size));
        else
            EXPECT_FALSE(isOwnMapping(p, c.size));

        /// Both ends are writable (the pages in between are not touched: faulting them in is slow).
        static_cast<char *>(p)[0] = 1;
        static_cast<char *>(p)[c.size - 1] = 1;

        allocator.free(p, c.size);
        EXPECT_EQ(tracker.get(), 0);
        if (c.mapped)
        {
            // Only a mapped block must disappear; a heap block's memory stays in the heap after
            // free.
            EXPECT_FALSE(anyMappingOverlaps(p, c.size));
        }
    }
}

TEST(AllocatorTest, RefusesAlignmentAboveAPageForMappings)
{
    struct Case
    {
        size_t size;
        size_t alignment;
        const char * message;
    };
    // 4097 is refused because it exceeds a page, and the message rounds it to 4.00 KiB. Each
    // refusal comes with BAD_ARGUMENTS before anything is charged.
    const Case cases[] = {
        {67108864, 8192, "Too large alignment 8.00 KiB: more than page size when allocating 64.00 MiB."},
        {134217728, 65536, "Too large alignment 64.00 KiB: more than page size when allocating 128.00 MiB."},
        {67108864, 4097, "Too large alignment 4.00 KiB: more than page size when allocating 64.00 MiB."},
    };

    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;
    // A held block keeps the tracker at 100, so a refusal that reset or changed the charge would
    // be seen.
    void * held = allocator.alloc(100);
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.message);
        EXPECT_DB_EXCEPTION(allocator.alloc(c.size, c.alignment), BAD_ARGUMENTS, c.message);
        EXPECT_EQ(tracker.get(), 100);
    }
    allocator.free(held, 100);
}

/// Allocates `unobtainable` through `TAllocator` on a thread whose tracker already holds a block:
/// the failure must leave the tracker where it was, not at zero.
template <typename TAllocator>
void expectFailedAllocationTakesTheChargeBack(const std::string & message)
{
    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    TAllocator allocator;
    void * held = allocator.alloc(100);

    // 1 << 62 bytes appears in the message as 4.00 EiB.
    EXPECT_DB_EXCEPTION(allocator.alloc(unobtainable), CANNOT_ALLOCATE_MEMORY, message);
    EXPECT_EQ(tracker.get(), 100);

    allocator.free(held, 100);
    EXPECT_EQ(tracker.get(), 0);
}

TEST(AllocatorTest, FailureToObtainMemoryTakesTheChargeBack)
{
    // Above the mapping threshold, so the default allocator fails in mmap.
    expectFailedAllocationTakesTheChargeBack<Allocator<false>>(
        "Allocator: Cannot mmap 4.00 EiB., errno: 12, strerror: Cannot allocate memory");
}

TEST(AllocatorTest, FailedHeapAllocationTakesTheChargeBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers abort on an impossible malloc instead of returning null";
#else
    /// With the threshold out of reach every size takes the inline heap path, zeroed or not.
    constexpr size_t never = std::numeric_limits<size_t>::max();
    const std::string message = "Allocator: Cannot malloc 4.00 EiB., errno: 12, strerror: Cannot allocate memory";
    {
        SCOPED_TRACE("malloc");
        expectFailedAllocationTakesTheChargeBack<AllocatorWithHint<false, AllocatorHints::DefaultHint, never>>(message);
    }
    {
        SCOPED_TRACE("calloc");
        // The zeroing variant fails the same way and reports the same "Cannot malloc" message.
        expectFailedAllocationTakesTheChargeBack<AllocatorWithHint<true, AllocatorHints::DefaultHint, never>>(message);
    }
#endif
}

TEST(AllocatorTest, FailedPosixMemalignTakesTheChargeBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers abort on an invalid posix_memalign alignment instead of returning EINVAL";
#else
    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;
    void * held = allocator.alloc(100);

    /// 24 is not a power of two: posix_memalign refuses it with EINVAL and leaves errno alone.
    errno = 0;
    try
    {
        // 1024 bytes with an explicit alignment goes to posix_memalign. It returns its error
        // rather than setting errno, and the exception must still carry EINVAL (22).
        allocator.alloc(1024, 24);
        ADD_FAILURE() << "did not throw";
    }
    catch (const DB::ErrnoException & e)
    {
        EXPECT_EQ(e.code(), CANNOT_ALLOCATE_MEMORY);
        EXPECT_EQ(e.message(), "Cannot allocate memory (posix_memalign) 1.00 KiB., errno: 22, strerror: Invalid argument");
        EXPECT_EQ(e.getErrno(), EINVAL);
    }
    EXPECT_EQ(tracker.get(), 100);

    allocator.free(held, 100);
#endif
}

TEST(AllocatorTest, TrackerRefusalComesBeforeAnyMemoryIsObtained)
{
    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    // A 1 MiB limit; every request below is tested against it before any memory is obtained.
    tracker.setLimit(static_cast<Int64>(MiB));
    Allocator<false> allocator;

    /// Had the allocator tried to obtain it first, mmap would have failed with code 173.
    EXPECT_DB_EXCEPTION(allocator.alloc(unobtainable), MEMORY_LIMIT_EXCEEDED,
        "Memory limit (for thread) exceeded: would use 4.00 EiB (attempt to allocate chunk of 4611686018427387904 bytes), "
        "maximum: 1.00 MiB");
    // The refused charge is not kept.
    EXPECT_EQ(tracker.get(), 0);

    // Snapshot taken so the refused 64 MiB request can be shown to have created no mapping.
    const std::vector<Mapping> before = readMappings();
    EXPECT_DB_EXCEPTION(allocator.alloc(67108864), MEMORY_LIMIT_EXCEEDED,
        "Memory limit (for thread) exceeded: would use 64.00 MiB (attempt to allocate chunk of 67108864 bytes), maximum: 1.00 MiB");
    EXPECT_EQ(tracker.get(), 0);
    for (const Mapping & m : readMappings())
    {
        /// Inaccessible reservations (a sanitizer's, split as it commits pieces) are not blocks.
        if (m.end - m.begin >= 67108864 && m.perms.starts_with("rw"))
        {
            EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const Mapping & old) { return old.begin == m.begin; }))
                << "a new mapping of " << (m.end - m.begin) << " bytes appeared: " << m.perms << " " << m.path;
        }
    }

    /// Growing a held block past the limit leaves the block and its charge as they were.
    void * held = allocator.alloc(512 * KiB);
    fillPattern(held, 512 * KiB);
    // Growing 512 KiB to 2 MiB asks the tracker for the difference, 1572864 bytes, which would
    // bring the total to 2 MiB, over the limit. Because realloc throws, the assignment does not
    // happen and held keeps the old address.
    EXPECT_DB_EXCEPTION(held = allocator.realloc(held, 512 * KiB, 2 * MiB), MEMORY_LIMIT_EXCEEDED,
        "Memory limit (for thread) exceeded: would use 2.00 MiB (attempt to allocate chunk of 1572864 bytes), maximum: 1.00 MiB");
    EXPECT_EQ(tracker.get(), static_cast<Int64>(512 * KiB));
    EXPECT_TRUE(holdsPattern(held, 512 * KiB));
    allocator.free(held, 512 * KiB);
    EXPECT_EQ(tracker.get(), 0);
}

TEST(AllocatorTest, ReallocOfEqualSizesReturnsTheSameBlockAndChargesNothing)
{
    struct Case
    {
        size_t size;
        size_t alignment;
    };
    const Case cases[] = {{100, 0}, {1000, 64}, {67108864, 0}};

    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;
    for (const Case & c : cases)
    {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", alignment " + std::to_string(c.alignment));
        // Clears current use and peak so that getPeak below measures only this case.
        tracker.resetCounters();
        void * p = allocator.alloc(c.size, c.alignment);
        // The same pointer comes back. A peak equal to the size shows no second block was charged,
        // even briefly.
        EXPECT_EQ(allocator.realloc(p, c.size, c.size, c.alignment), p);
        EXPECT_EQ(tracker.get(), static_cast<Int64>(c.size));
        EXPECT_EQ(tracker.getPeak(), static_cast<Int64>(c.size));
        allocator.free(p, c.size);
    }
}

TEST(AllocatorTest, ReallocKeepsDataAndChargesTheDifference)
{
    struct Case
    {
        size_t old_size;
        size_t new_size;
        size_t alignment;
        /// The allocator moves the bytes itself, holding both blocks at once.
        bool copies;
        bool mapped_after;
    };
    // When copies is true, the peak is old plus new because both blocks were charged at once. For
    // example, 32 MiB → 128 MiB moves from the heap into a new mapping and peaks at 160 MiB. 128
    // MiB → 256 MiB stays mapped and peaks at 256 MiB. Aligned heap blocks copy even when
    // shrinking; unaligned ones do not.
    const Case cases[] = {
        {100, 5000, 0, false, false},
        {5000, 100, 0, false, false},
        {1000, 5000, 64, true, false},
        {5000, 1000, 4096, true, false},
        {32 * MiB, 128 * MiB, 0, true, true},
        {67108863, 67108864, 0, true, true},
        {67108864, 67108863, 0, true, false},
        {128 * MiB, 32 * MiB, 0, true, false},
        {128 * MiB, 256 * MiB, 0, false, true},
        {256 * MiB, 64 * MiB, 0, false, true},
        {64 * MiB, 64 * MiB + 1, 0, false, true},
    };

    Allocator<false> allocator;
    for (const Case & c : cases)
    {
        SCOPED_TRACE(std::to_string(c.old_size) + " -> " + std::to_string(c.new_size) + ", alignment " + std::to_string(c.alignment));
        // A fresh ThreadStatus per case, so each case's tracker and peak start from nothing.
        DB::ThreadStatus status;
        MemoryTracker & tracker = status.memory_tracker;

        void * p = allocator.alloc(c.old_size, c.alignment);
        // Only the bytes both sizes share are filled and checked.
        const size_t kept = std::min(c.old_size, c.new_size);
        fillPattern(p, kept);

        p = allocator.realloc(p, c.old_size, c.new_size, c.alignment);
        EXPECT_EQ(address(p) % std::max<size_t>(c.alignment, 8), 0u);
        EXPECT_TRUE(holdsPattern(p, kept));
        EXPECT_EQ(tracker.get(), static_cast<Int64>(c.new_size));
        EXPECT_EQ(tracker.getPeak(), static_cast<Int64>(c.copies ? c.old_size + c.new_size : std::max(c.old_size, c.new_size)));
        if (c.mapped_after)
            EXPECT_TRUE(isOwnMapping(p, c.new_size));
        else
            EXPECT_FALSE(isOwnMapping(p, c.new_size));

        // Touches the last byte of the new size to show the block is writable to its end.
        static_cast<char *>(p)[c.new_size - 1] = 1;

        allocator.free(p, c.new_size);
        EXPECT_EQ(tracker.get(), 0);
    }
}

TEST(AllocatorTest, FailedMremapLeavesTheMappingAndTheCharge)
{
    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;

    void * p = allocator.alloc(64 * MiB);
    fillPattern(p, 64 * MiB);
    void * const original = p;
    // Growing a 64 MiB mapping to 4 EiB fails in mremap with EINVAL (22), not ENOMEM. Since
    // realloc throws, p keeps the old address.
    EXPECT_DB_EXCEPTION(p = allocator.realloc(p, 64 * MiB, unobtainable), CANNOT_MREMAP,
        "Allocator: Cannot mremap memory chunk from 64.00 MiB to 4.00 EiB., errno: 22, strerror: Invalid argument");
    EXPECT_EQ(p, original);
    EXPECT_EQ(tracker.get(), static_cast<Int64>(64 * MiB));
    // The block must still lie in anonymous read-write memory and keep every byte of its data.
    EXPECT_TRUE(liesInAnonymousMapping(p, 64 * MiB));
    EXPECT_TRUE(holdsPattern(p, 64 * MiB));

    allocator.free(p, 64 * MiB);
    EXPECT_EQ(tracker.get(), 0);
}

TEST(AllocatorTest, FailedCopyingReallocLeavesTheOldBlockAndTheCharge)
{
    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;

    void * p = allocator.alloc(MiB);
    fillPattern(p, MiB);
    // A 1 MiB block is on the heap, so growing it to 4 EiB needs a new mapping first. That mmap
    // fails, and the old block is neither freed nor uncharged.
    EXPECT_DB_EXCEPTION(p = allocator.realloc(p, MiB, unobtainable), CANNOT_ALLOCATE_MEMORY,
        "Allocator: Cannot mmap 4.00 EiB., errno: 12, strerror: Cannot allocate memory");
    EXPECT_EQ(tracker.get(), static_cast<Int64>(MiB));
    EXPECT_TRUE(holdsPattern(p, MiB));

    allocator.free(p, MiB);
    EXPECT_EQ(tracker.get(), 0);
}

/// The kernel refuses to unmap from an address that is not page-aligned, which is the one
/// honest way to make the release of a large block fail. The test maps the memory itself, so
/// the tracker was never charged for it.
class MisalignedMapping
{
public:
    // At the mapping threshold, so free and realloc treat the block as mapped and release it with
    // munmap.
    static constexpr size_t size = 64 * MiB;
    // Sixteen bytes past the page start, so the block's address is not page-aligned.
    static constexpr size_t offset = 16;

    MisalignedMapping()
    {
        // One extra page, so the shifted block still lies wholly inside the mapping.
        base = mmap(nullptr, size + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        // Filled so a test can show the bytes are still in place after a failed release.
        fillPattern(block(), size);
    }

    // Unmaps from the aligned base, which the kernel accepts.
    ~MisalignedMapping() { munmap(base, size + 4096); }

    MisalignedMapping(const MisalignedMapping &) = delete;
    MisalignedMapping & operator=(const MisalignedMapping &) = delete;

    void * block() { return static_cast<char *>(base) + offset; }

private:
    void * base;
};

TEST(AllocatorTest, FailedMunmapKeepsTheCharge)
{
    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;
    MisalignedMapping mapping;

    // munmap rejects the unaligned address with EINVAL (22).
    EXPECT_DB_EXCEPTION(allocator.free(mapping.block(), MisalignedMapping::size), CANNOT_MUNMAP,
        "Allocator: Cannot munmap 64.00 MiB., errno: 22, strerror: Invalid argument");
    // Still 0: the release was not subtracted when munmap failed; subtracting it would have left
    // -67108864.
    EXPECT_EQ(tracker.get(), 0);
    EXPECT_TRUE(holdsPattern(mapping.block(), MisalignedMapping::size));
}

TEST(AllocatorTest, CopyingReallocWhoseReleaseFailsGivesBackTheNewBlock)
{
    DB::ThreadStatus status;
    MemoryTracker & tracker = status.memory_tracker;
    Allocator<false> allocator;
    MisalignedMapping mapping;

    /// Shrinking below the threshold copies into a heap block, then fails to unmap the old one.
    void * p = mapping.block();
    // 64 MiB → 1 MiB drops below the threshold. A heap block is obtained and charged, the data
    // copied, then unmapping the old block fails.
    EXPECT_DB_EXCEPTION(p = allocator.realloc(p, MisalignedMapping::size, MiB), CANNOT_MUNMAP,
        "Allocator: Cannot munmap 64.00 MiB., errno: 22, strerror: Invalid argument");
    EXPECT_EQ(p, mapping.block());
    /// The heap block's charge was taken back with it (a leak of the block itself shows under LeakSanitizer).
    EXPECT_EQ(tracker.get(), 0);
    // The old block keeps its data, since the failed munmap left it mapped.
    EXPECT_TRUE(holdsPattern(mapping.block(), MisalignedMapping::size));
}

}
