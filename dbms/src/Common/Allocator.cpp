/*
 * Implements the out-of-line allocation paths: heap blocks from malloc, calloc or posix_memalign,
 * and anonymous mappings for sizes at or above the threshold. Every path charges the thread's
 * memory tracker before obtaining memory and takes the charge back when obtaining fails, while
 * deallocate frees first and then uncharges. reallocate picks realloc, mremap, or
 * allocate-copy-deallocate from both sizes and the alignment.
 */
#include <Common/Allocator.h>

#include <Common/Exception.h>
#include <Common/MemoryTracker.h>
#include <Common/formatReadable.h>
#include <common/mremap.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace DB::ErrorCodes
{
    extern const int BAD_ARGUMENTS;
    extern const int CANNOT_ALLOCATE_MEMORY;
    extern const int CANNOT_MUNMAP;
    extern const int CANNOT_MREMAP;
}

namespace detail
{

namespace
{

std::string readable(size_t size)
{
    return formatReadableSizeWithBinarySuffix(static_cast<double>(size));
}

/// The tracker was charged for a block that could not be obtained: take the charge back and
/// report the failure with the errno it came with.
[[noreturn]] void unchargeAndThrow(size_t charged, const std::string & message, int code, int saved_errno)
{
    // Uncharges before throwing because throwFromErrno never returns; the errno is passed in since
    // the uncharge could overwrite it.
    CurrentMemoryTracker::free(static_cast<Int64>(charged));
    DB::throwFromErrno(message, code, saved_errno);
}

}

void throwHeapAllocationFailed(size_t size)
{
    /// Before anything that may touch errno.
    const int saved_errno = errno;
    unchargeAndThrow(size, "Allocator: Cannot malloc " + readable(size) + ".", DB::ErrorCodes::CANNOT_ALLOCATE_MEMORY, saved_errno);
}

void * allocate(size_t size, size_t alignment, bool clear_memory, void * mmap_hint, size_t mmap_threshold)
{
    // Charged first, so a refusal by the tracker throws before anything is obtained and leaves
    // nothing to undo.
    CurrentMemoryTracker::alloc(static_cast<Int64>(size));

    void * buf;
    if (size >= mmap_threshold)
    {
        // Mappings are page-aligned, so any alignment up to a page is already met; a larger one is
        // refused and its charge returned.
        if (alignment > MMAP_MIN_ALIGNMENT)
        {
            CurrentMemoryTracker::free(static_cast<Int64>(size));
            throw DB::Exception("Too large alignment " + readable(alignment) + ": more than page size when allocating "
                + readable(size) + ".", DB::ErrorCodes::BAD_ARGUMENTS);
        }

        /// Anonymous mappings come zeroed.
        buf = mmap(mmap_hint, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (MAP_FAILED == buf)
            unchargeAndThrow(size, "Allocator: Cannot mmap " + readable(size) + ".", DB::ErrorCodes::CANNOT_ALLOCATE_MEMORY, errno);
    }
    else if (alignment <= MALLOC_MIN_ALIGNMENT)
    {
        // Alignments up to 8 are what malloc already gives; calloc(size, 1) provides the zeroed
        // variant.
        buf = clear_memory ? ::calloc(size, 1) : ::malloc(size);
        if (nullptr == buf)
            throwHeapAllocationFailed(size);
    }
    else
    {
        buf = nullptr;
        // posix_memalign returns its error code rather than setting errno, so `res` is what gets
        // reported.
        if (int res = posix_memalign(&buf, alignment, size); res != 0)
            unchargeAndThrow(size, "Cannot allocate memory (posix_memalign) " + readable(size) + ".", DB::ErrorCodes::CANNOT_ALLOCATE_MEMORY, res);
        // posix_memalign has no zeroing form, hence the explicit memset.
        if (clear_memory)
            memset(buf, 0, size);
    }
    return buf;
}

void deallocate(void * buf, size_t size, size_t mmap_threshold)
{
    // The path must match the one allocate took, which is why `size` has to be the allocation
    // size: with the default threshold a 64 MiB block is unmapped, anything smaller goes back to
    // the heap.
    if (size >= mmap_threshold)
    {
        if (0 != munmap(buf, size))
            DB::throwFromErrno("Allocator: Cannot munmap " + readable(size) + ".", DB::ErrorCodes::CANNOT_MUNMAP, errno);
    }
    else
    {
        ::free(buf);
    }

    CurrentMemoryTracker::free(static_cast<Int64>(size));
}

void * reallocate(void * buf, size_t old_size, size_t new_size, size_t alignment, bool clear_memory, void * mmap_hint, size_t mmap_threshold)
{
    if (old_size == new_size)
        return buf;

    const auto old_charge = static_cast<Int64>(old_size);
    const auto new_charge = static_cast<Int64>(new_size);

    // Heap realloc only preserves malloc's own alignment, so larger alignments take the copying
    // path below.
    if (old_size < mmap_threshold && new_size < mmap_threshold && alignment <= MALLOC_MIN_ALIGNMENT)
    {
        CurrentMemoryTracker::realloc(old_charge, new_charge);

        void * new_buf = ::realloc(buf, new_size);
        if (nullptr == new_buf)
        {
            // Saved before the tracker call, which could change errno; the reverse realloc
            // restores the old charge.
            int saved_errno = errno;
            CurrentMemoryTracker::realloc(new_charge, old_charge);
            DB::throwFromErrno("Allocator: Cannot realloc from " + readable(old_size) + " to " + readable(new_size) + ".",
                DB::ErrorCodes::CANNOT_ALLOCATE_MEMORY, saved_errno);
        }

        // realloc does not zero the grown tail, so the bytes from old_size to new_size are cleared
        // here.
        if (clear_memory && new_size > old_size)
            memset(static_cast<char *>(new_buf) + old_size, 0, new_size - old_size);
        return new_buf;
    }

    if (old_size >= mmap_threshold && new_size >= mmap_threshold)
    {
        CurrentMemoryTracker::realloc(old_charge, new_charge);

        /// Remapped pages past the old end come zeroed.
        void * new_buf = quorvane_mremap(buf, old_size, new_size, MREMAP_MAYMOVE);
        if (MAP_FAILED == new_buf)
        {
            int saved_errno = errno;
            CurrentMemoryTracker::realloc(new_charge, old_charge);
            DB::throwFromErrno("Allocator: Cannot mremap memory chunk from " + readable(old_size) + " to " + readable(new_size) + ".",
                DB::ErrorCodes::CANNOT_MREMAP, saved_errno);
        }
        return new_buf;
    }

    /// Across the threshold, or an alignment the heap's realloc cannot keep: move by hand.
    void * new_buf = allocate(new_size, alignment, clear_memory, mmap_hint, mmap_threshold);
    // Copies the smaller size: shrinking from 100 MiB to 1 MiB with the default threshold copies 1
    // MiB into a new heap block.
    memcpy(new_buf, buf, std::min(old_size, new_size));
    try
    {
        deallocate(buf, old_size, mmap_threshold);
    }
    catch (...)
    {
        /// The old block stays the caller's; do not leak the new one.
        deallocate(new_buf, new_size, mmap_threshold);
        throw;
    }
    return new_buf;
}

}
