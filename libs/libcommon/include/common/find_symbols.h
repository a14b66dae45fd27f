#pragma once

#if defined(__SSE4_2__)
#include <nmmintrin.h>
#endif

/// `find_first_symbols<c1, c2, ...>(begin, end)`: the first byte in [begin, end) that is one of
/// the given symbols (at most 16), or `end`. With SSE4.2 whole blocks of 16 bytes are examined
/// with one string comparison each; without it, byte by byte.

namespace detail
{

template <char... symbols>
inline bool isOneOf(char c)
{
    return ((c == symbols) || ...);
}

#if defined(__SSE4_2__)
template <char... symbols>
inline __m128i symbolSet()
{
    static_assert(sizeof...(symbols) <= 16);
    alignas(16) char set[16] = {symbols...};
    return _mm_load_si128(reinterpret_cast<const __m128i *>(set));
}
#endif

}

template <char... symbols>
inline const char * find_first_symbols(const char * begin, const char * end)
{
#if defined(__SSE4_2__)
    constexpr int mode = _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_ANY | _SIDD_LEAST_SIGNIFICANT;
    const __m128i set = detail::symbolSet<symbols...>();
    for (; end - begin >= 16; begin += 16)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(begin));
        const int index = _mm_cmpestri(set, sizeof...(symbols), block, 16, mode);
        if (index < 16)
            return begin + index;
    }
#endif
    for (; begin < end; ++begin)
        if (detail::isOneOf<symbols...>(*begin))
            return begin;
    return end;
}

template <char... symbols>
inline char * find_first_symbols(char * begin, char * end)
{
    return const_cast<char *>(find_first_symbols<symbols...>(const_cast<const char *>(begin), const_cast<const char *>(end)));
}
