#pragma once

#include <common/Types.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

/// SipHash-2-4, the keyed 64-bit hash of Aumasson and Bernstein: two compression rounds per
/// 8-byte word, four finalisation rounds. The message is fed in pieces with `update`; the result
/// depends only on the concatenated bytes, not on how they were split. One owner at a time.
class SipHash
{
public:
    /// The 128-bit key as two little-endian halves; all zero by default.
    explicit SipHash(UInt64 key0 = 0, UInt64 key1 = 0)
        : v0(0x736f6d6570736575ULL ^ key0)
        , v1(0x646f72616e646f6dULL ^ key1)
        , v2(0x6c7967656e657261ULL ^ key0)
        , v3(0x7465646279746573ULL ^ key1)
    {
    }

    void update(const char * data, size_t size)
    {
        total_size += size;
        const char * end = data + size;

        // Complete the word begun by earlier calls, then take whole words, then keep the rest.
        while (tail_size != 0 && data < end)
            appendToTail(*data++);
        for (; end - data >= 8; data += 8)
            compress(v0, v1, v2, v3, load(data));
        while (data < end)
            appendToTail(*data++);
    }

    /// Feeds the bytes of `x` as they lie in memory (little-endian on the platforms built for).
    template <typename T>
        requires std::is_trivially_copyable_v<T>
    void update(const T & x)
    {
        update(reinterpret_cast<const char *>(&x), sizeof(x));
    }

    /// Returns the hash of everything fed so far; more may be fed afterwards.
    UInt64 get64() const
    {
        UInt64 w0 = v0;
        UInt64 w1 = v1;
        UInt64 w2 = v2;
        UInt64 w3 = v3;

        const UInt64 last = ((total_size & 0xff) << 56) | tail;
        compress(w0, w1, w2, w3, last);

        w2 ^= 0xff;
        for (int i = 0; i < 4; ++i)
            round(w0, w1, w2, w3);
        return w0 ^ w1 ^ w2 ^ w3;
    }

private:
    static_assert(std::endian::native == std::endian::little, "words are read in the byte order of the definition");

    void appendToTail(char byte)
    {
        tail |= UInt64{static_cast<unsigned char>(byte)} << (8 * tail_size);
        if (++tail_size == 8)
        {
            compress(v0, v1, v2, v3, tail);
            tail = 0;
            tail_size = 0;
        }
    }

    static UInt64 load(const void * bytes)
    {
        UInt64 word;
        std::memcpy(&word, bytes, sizeof(word));
        return word;
    }

    static void round(UInt64 & a, UInt64 & b, UInt64 & c, UInt64 & d)
    {
        a += b;
        b = std::rotl(b, 13);
        b ^= a;
        a = std::rotl(a, 32);
        c += d;
        d = std::rotl(d, 16);
        d ^= c;
        a += d;
        d = std::rotl(d, 21);
        d ^= a;
        c += b;
        b = std::rotl(b, 17);
        b ^= c;
        c = std::rotl(c, 32);
    }

    static void compress(UInt64 & a, UInt64 & b, UInt64 & c, UInt64 & d, UInt64 word)
    {
        d ^= word;
        round(a, b, c, d);
        round(a, b, c, d);
        a ^= word;
    }

    UInt64 v0;
    UInt64 v1;
    UInt64 v2;
    UInt64 v3;

    /// The bytes of an unfinished word, the first in the lowest byte.
    UInt64 tail = 0;
    size_t tail_size = 0;
    UInt64 total_size = 0;
};
