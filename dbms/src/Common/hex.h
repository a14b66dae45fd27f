#pragma once

#include <common/Types.h>

#include <cstddef>

namespace DB
{

/// The value of each hexadecimal digit, indexed by the byte; -1 for every other byte.
extern const Int8 hex_char_to_digit_table[256];

}

/// The digit's value; 0xFF for a byte that is not a hexadecimal digit.
inline UInt8 unhex(char c)
{
    return static_cast<UInt8>(DB::hex_char_to_digit_table[static_cast<UInt8>(c)]);
}

/// Each pair of characters from `src` becomes one byte of `dst`. The digits are not checked: a
/// byte that is not one counts as 0xFF, and the result is taken modulo 256.
template <typename InputIt, typename OutputIt>
inline void parseHex(InputIt src, OutputIt dst, size_t num_bytes)
{
    for (size_t i = 0; i < num_bytes; ++i, src += 2, ++dst)
        *dst = static_cast<UInt8>(unhex(static_cast<char>(src[0])) * 16 + unhex(static_cast<char>(src[1])));
}
