/*
 * Replaces the program's global new and delete with malloc and free. On a thread whose
 * thread_local pointer names an open AllocationScope, each block's usable size is added to that
 * scope on allocation and subtracted on free. The constructor sets the pointer and the destructor
 * clears it, so scopes on one thread cannot nest. Sizes come from malloc_usable_size, so counts
 * include the allocator's rounding, not just the bytes asked for.
 */
#include "AllocationCounter.h"

#include <cassert>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace test_support
{

namespace
{
    thread_local AllocationScope * current_scope = nullptr;

    void * allocate(size_t size) noexcept
    {
        // A request of 0 bytes asks malloc for 1, so a successful new never returns null, which
        // allocateOrThrow would turn into bad_alloc.
        void * ptr = std::malloc(size ? size : 1);
        if (ptr && current_scope)
            current_scope->onAllocate(malloc_usable_size(ptr));
        return ptr;
    }

    void deallocate(void * ptr) noexcept
    {
        /// A block allocated before the scope opened may be freed inside it: the count may dip
        /// below zero, which only makes the peak exact relative to the scope's start.
        if (ptr && current_scope)
            current_scope->onFree(malloc_usable_size(ptr));
        std::free(ptr);
    }

    void * allocateOrThrow(size_t size)
    {
        if (void * ptr = allocate(size))
            return ptr;
        throw std::bad_alloc();
    }
}

AllocationScope::AllocationScope()
{
    assert(!current_scope);
    current_scope = this;
}

AllocationScope::~AllocationScope()
{
    current_scope = nullptr;
}

void AllocationScope::onAllocate(size_t bytes)
{
    total_bytes += bytes;
    live_bytes += static_cast<int64_t>(bytes);
    // Only an allocation can raise the peak, so frees leave it alone.
    if (live_bytes > peak_bytes)
        peak_bytes = live_bytes;
}

void AllocationScope::onFree(size_t bytes)
{
    live_bytes -= static_cast<int64_t>(bytes);
}

}

void * operator new(size_t size)
{
    return test_support::allocateOrThrow(size);
}

void * operator new[](size_t size)
{
    return test_support::allocateOrThrow(size);
}

void * operator new(size_t size, const std::nothrow_t &) noexcept
{
    return test_support::allocate(size);
}

void * operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return test_support::allocate(size);
}

void operator delete(void * ptr) noexcept
{
    test_support::deallocate(ptr);
}

void operator delete[](void * ptr) noexcept
{
    test_support::deallocate(ptr);
}

void operator delete(void * ptr, size_t) noexcept
{
    test_support::deallocate(ptr);
}

void operator delete[](void * ptr, size_t) noexcept
{
    test_support::deallocate(ptr);
}

void operator delete(void * ptr, const std::nothrow_t &) noexcept
{
    test_support::deallocate(ptr);
}

void operator delete[](void * ptr, const std::nothrow_t &) noexcept
{
    test_support::deallocate(ptr);
}
