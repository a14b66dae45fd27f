/*
 * Fills a vector so that pattern(n, k)[i] equals patternAt(k + i).
 */
#include <support/BytePattern.h>

namespace test_support
{

std::vector<unsigned char> pattern(size_t size, size_t from)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = patternAt(from + i);
    return bytes;
}

}
