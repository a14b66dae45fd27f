#pragma once

#include <cstddef>
#include <vector>

/// A pattern of bytes with a period of 251: that is prime, so a block that moved by whole pages
/// or got truncated reads differently.

namespace test_support
{

/// Returns the pattern's byte at offset `i`. Inline: tests check arrays of many MiB a byte at a time.
inline unsigned char patternAt(size_t i)
{
    return static_cast<unsigned char>(i % 251);
}

/// Returns `size` bytes of the pattern from offset `from`.
std::vector<unsigned char> pattern(size_t size, size_t from = 0);

}
