#pragma once

#include <cstddef>
#include <sys/mman.h>

/// Resizes an anonymous mapping; with MREMAP_MAYMOVE the mapping may move without copying.
/// Returns MAP_FAILED and sets errno on failure.
inline void * quorvane_mremap(void * old_address, size_t old_size, size_t new_size, int flags)
{
    return mremap(old_address, old_size, new_size, flags);
}
