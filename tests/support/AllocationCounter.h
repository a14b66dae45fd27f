#pragma once

#include <cstddef>
#include <cstdint>

/// Measures what the calling thread allocates with operator new while a scope lives. Linking
/// AllocationCounter.cpp replaces the global operator new and delete of the whole program; they
/// count only on a thread that has a scope open, one at a time.

namespace test_support
{

class AllocationScope
{
public:
    AllocationScope();
    ~AllocationScope();

    AllocationScope(const AllocationScope &) = delete;
    AllocationScope & operator=(const AllocationScope &) = delete;

    /// The most bytes held at once by blocks that the thread allocated since the scope opened.
    size_t peak() const { return static_cast<size_t>(peak_bytes); }

    /// All bytes that the thread allocated since the scope opened, freed or not.
    size_t total() const { return total_bytes; }

    /// Called by the replaced operators only.
    void onAllocate(size_t bytes);
    void onFree(size_t bytes);

private:
    int64_t live_bytes = 0;
    int64_t peak_bytes = 0;
    size_t total_bytes = 0;
};

}
