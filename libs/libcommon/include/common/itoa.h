#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

/// Integer to decimal text, two digits at a time from a table, with divisions by 100 and 10^4
/// done as multiply-and-shift. `itoa(x, p)` writes at most 20 characters (sign included) at `p`
/// and returns the position after the last one; it writes no terminating NUL.

namespace impl
{

/// "00", "01", ... "99": the pair for n at 2n.
extern const char digits[201];

inline char * outTwoDigits(char * p, uint32_t value)
{
    memcpy(p, &digits[value * 2], 2);
    return p + 2;
}

inline char * outOneOrTwoDigits(char * p, uint32_t value)
{
    if (value < 10)
    {
        *p = static_cast<char>('0' + value);
        return p + 1;
    }
    return outTwoDigits(p, value);
}

/// x / 100 for x < 10^4.
inline uint32_t divideBy100(uint32_t x)
{
    return ((x + 1) * 41943) >> 22;
}

/// x / 10^4 for any 32-bit x.
inline uint32_t divideBy10000(uint32_t x)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(x) * 3518437209ULL) >> 45);
}

/// x < 10^4, no leading zeros.
inline char * outUpTo4Digits(char * p, uint32_t x)
{
    if (x < 100)
        return outOneOrTwoDigits(p, x);
    uint32_t high = divideBy100(x);
    p = outOneOrTwoDigits(p, high);
    return outTwoDigits(p, x - high * 100);
}

/// x < 10^4, exactly four characters.
inline char * outExactly4Digits(char * p, uint32_t x)
{
    uint32_t high = divideBy100(x);
    p = outTwoDigits(p, high);
    return outTwoDigits(p, x - high * 100);
}

inline char * writeUInt32(char * p, uint32_t x)
{
    if (x < 10000)
        return outUpTo4Digits(p, x);

    if (x < 100000000)
    {
        uint32_t high = divideBy10000(x);
        p = outUpTo4Digits(p, high);
        return outExactly4Digits(p, x - high * 10000);
    }

    uint32_t top_and_middle = divideBy10000(x);
    uint32_t top = divideBy10000(top_and_middle);
    p = outOneOrTwoDigits(p, top);
    p = outExactly4Digits(p, top_and_middle - top * 10000);
    return outExactly4Digits(p, x - top_and_middle * 10000);
}

/// Wider values: the low eight digits are split off until the rest fits 32 bits.
inline char * writeUInt64(char * p, uint64_t x)
{
    if (x <= UINT32_MAX)
        return writeUInt32(p, static_cast<uint32_t>(x));

    uint64_t high = x / 100000000;
    uint32_t low = static_cast<uint32_t>(x - high * 100000000);
    p = writeUInt64(p, high);
    uint32_t low_high = divideBy10000(low);
    p = outExactly4Digits(p, low_high);
    return outExactly4Digits(p, low - low_high * 10000);
}

}

template <typename T>
    requires std::is_integral_v<T>
char * itoa(T x, char * p)
{
    using U = std::make_unsigned_t<T>;
    U abs_value = static_cast<U>(x);
    if constexpr (std::is_signed_v<T>)
    {
        /// The sign is stored unconditionally and kept only for negative values.
        *p = '-';
        if (x < 0)
        {
            ++p;
            abs_value = static_cast<U>(U(0) - abs_value);
        }
    }

    if constexpr (sizeof(T) <= sizeof(uint32_t))
        return impl::writeUInt32(p, abs_value);
    else
        return impl::writeUInt64(p, abs_value);
}
