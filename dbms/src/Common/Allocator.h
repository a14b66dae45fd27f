#pragma once

#include <Common/MemoryTracker.h>
#include <common/Types.h>

#include <cstddef>
#include <cstdlib>

/// The allocator behind owned buffers and growable arrays. Blocks below `mmap_threshold` come
/// from the heap (malloc, or posix_memalign for alignments above 8); larger ones are anonymous
/// mappings, which grow by remapping instead of copying. Every byte is charged to the calling
/// thread's memory tracker before the block is obtained; a failure to obtain it takes the charge
/// back. Stateless: any thread may use it.

static constexpr size_t MMAP_THRESHOLD = 64 * (1ULL << 20);
static constexpr size_t MMAP_MIN_ALIGNMENT = 4096;
static constexpr size_t MALLOC_MIN_ALIGNMENT = 8;

namespace AllocatorHints
{
    struct DefaultHint
    {
        /// No address hint: the kernel places every mapping.
        void * mmap_hint() { return nullptr; }
    };
}

namespace detail
{
    /// Out of line: the allocation paths that talk to the heap, the kernel and the tracker.
    void * allocate(size_t size, size_t alignment, bool clear_memory, void * mmap_hint, size_t mmap_threshold);
    void deallocate(void * buf, size_t size, size_t mmap_threshold);
    void * reallocate(void * buf, size_t old_size, size_t new_size, size_t alignment, bool clear_memory, void * mmap_hint, size_t mmap_threshold);

    /// The heap returned null: takes the charge back and throws CANNOT_ALLOCATE_MEMORY.
    [[noreturn, gnu::cold]] void throwHeapAllocationFailed(size_t size);

    /// The common case, inline: a heap block with the alignment malloc gives, and its charge.
    inline void * allocateFromHeap(size_t size, bool clear_memory)
    {
        CurrentMemoryTracker::alloc(static_cast<Int64>(size));
        void * buf = clear_memory ? ::calloc(size, 1) : ::malloc(size);
        if (buf == nullptr) [[unlikely]]
            throwHeapAllocationFailed(size);
        /// Costs nothing, but hides malloc's size from the compiler's object-size tracking, which
        /// otherwise warns falsely on callers' margin writes (PODArray's c_start[-1]).
        asm("" : "+r"(buf));
        return buf;
    }

    inline void deallocateToHeap(void * buf, size_t size)
    {
        ::free(buf);
        CurrentMemoryTracker::free(static_cast<Int64>(size));
    }
}

template <bool clear_memory_, typename Hint = AllocatorHints::DefaultHint, size_t mmap_threshold = MMAP_THRESHOLD>
class AllocatorWithHint : Hint
{
public:
    static constexpr bool clear_memory = clear_memory_;

    /// Throws with CANNOT_ALLOCATE_MEMORY, BAD_ARGUMENTS (alignment above a page for a mapping)
    /// or MEMORY_LIMIT_EXCEEDED (the tracker's refusal).
    void * alloc(size_t size, size_t alignment = 0)
    {
        if (size < mmap_threshold && alignment <= MALLOC_MIN_ALIGNMENT) [[likely]]
            return detail::allocateFromHeap(size, clear_memory);
        return detail::allocate(size, alignment, clear_memory, Hint::mmap_hint(), mmap_threshold);
    }

    /// `size` must be the size the block was obtained with.
    void free(void * buf, size_t size)
    {
        if (size < mmap_threshold) [[likely]]
            detail::deallocateToHeap(buf, size);
        else
            detail::deallocate(buf, size, mmap_threshold);
    }

    /// Returns the (possibly moved) block; on failure the old block stays valid and charged.
    void * realloc(void * buf, size_t old_size, size_t new_size, size_t alignment = 0)
    {
        return detail::reallocate(buf, old_size, new_size, alignment, clear_memory, Hint::mmap_hint(), mmap_threshold);
    }
};

template <bool clear_memory>
using Allocator = AllocatorWithHint<clear_memory>;
