#pragma once

#include <common/Types.h>

#include <array>
#include <cstddef>
#include <string_view>

/// Well-formedness of UTF-8 (Unicode Table 3-7, RFC 3629), one sequence at a time and for long
/// runs at once. Pure functions over caller-owned bytes: any thread may call them.

namespace DB
{

/// The length of the sequence that a first byte announces. Continuation bytes (80 to BF) are
/// given 1 and then fail `isLegalUTF8`.
inline constexpr std::array<UInt8, 256> length_of_utf8_sequence = []
{
    std::array<UInt8, 256> table{};
    for (size_t byte = 0; byte < 256; ++byte)
        table[byte] = byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : byte < 0xF8 ? 4 : byte < 0xFC ? 5 : 6;
    return table;
}();

namespace UTF8
{

inline bool isContinuation(UInt8 byte)
{
    return (byte & 0xC0) == 0x80;
}

/// What a first byte allows, for checks without branches: the length of the sequence it begins
/// (0 when it begins none, 1 for ASCII) and the range of the second byte, [second_min,
/// second_min + second_span] (any byte for ASCII). Every later byte is a continuation byte.
struct LeadByte
{
    UInt8 length;
    UInt8 second_min;
    UInt8 second_span;
};

inline constexpr std::array<LeadByte, 256> lead_bytes = []
{
    std::array<LeadByte, 256> table{};
    for (size_t byte = 0; byte < 256; ++byte)
    {
        LeadByte & lead = table[byte];
        if (byte < 0x80)
            lead = {1, 0x00, 0xFF};
        else if (byte < 0xC2 || byte > 0xF4)
            lead = {0, 0x00, 0x00};
        else if (byte < 0xE0)
            lead = {2, 0x80, 0x3F};
        else if (byte < 0xF0)
            lead = {3, static_cast<UInt8>(byte == 0xE0 ? 0xA0 : 0x80), static_cast<UInt8>(byte == 0xE0 || byte == 0xED ? 0x1F : 0x3F)};
        else
            lead = {4, static_cast<UInt8>(byte == 0xF0 ? 0x90 : 0x80), static_cast<UInt8>(byte == 0xF0 ? 0x2F : byte == 0xF4 ? 0x0F : 0x3F)};
    }
    return table;
}();

/// Whether the `length` bytes at `p` are one well-formed sequence, where `length` (1 to 4) is
/// what `length_of_utf8_sequence` gives for `p[0]`. The same answers as
/// `Poco::UTF8Encoding::isLegal` for such lengths, without a call per sequence.
inline bool isLegalUTF8(const UInt8 * p, size_t length)
{
    const UInt8 first = p[0];
    switch (length)
    {
        case 1:
            return first < 0x80;
        case 2:
            return first >= 0xC2 && isContinuation(p[1]);
        case 3:
        {
            /// E0 would be overlong below A0; ED would be a surrogate above 9F.
            const UInt8 low = first == 0xE0 ? 0xA0 : 0x80;
            const UInt8 high = first == 0xED ? 0x9F : 0xBF;
            return p[1] >= low && p[1] <= high && isContinuation(p[2]);
        }
        case 4:
        {
            /// F0 would be overlong below 90; F4 above 8F and F5 to F7 go beyond U+10FFFF.
            const UInt8 low = first == 0xF0 ? 0x90 : 0x80;
            const UInt8 high = first == 0xF4 ? 0x8F : 0xBF;
            return first <= 0xF4 && p[1] >= low && p[1] <= high && isContinuation(p[2]) && isContinuation(p[3]);
        }
        default:
            return false;
    }
}

/// The length of the longest prefix of [data, data + size) that consists of whole well-formed
/// sequences. The byte there (when it is not the end) begins a sequence that is invalid or is
/// cut off by the end. Checks 64 bytes per step with AVX-512 (see `BlockWidth`), 16 with
/// SSE4.2, 8 ASCII bytes per step without.
size_t wellFormedPrefixLength(const char * data, size_t size);

/// The same length, and that prefix copied to `out` on the way, which saves a second pass over
/// the bytes. REQUIRES: room for `size` bytes at `out`, all of which may be overwritten.
size_t copyWellFormedPrefix(const char * data, size_t size, char * out);

/// The blocks that the prefix scans and `repairDense` work in: 16 bytes (SSE4.2; 8 ASCII bytes
/// or a sequence at a time in builds without it) or 64 bytes (AVX-512 with VBMI2, chosen at run
/// time when the CPU has it). The results are the same.
enum class BlockWidth
{
    Bytes16,
    Bytes64,
};

/// The widest blocks this build and this CPU can use: the default.
BlockWidth widestBlockWidth();
bool blockWidthSupported(BlockWidth width);

/// For tests, to run each path: from now on the scans and the repair work in blocks of `width`
/// (or the widest supported, when that is narrower), until `useWidestBlockWidth`. Not while
/// another thread scans or repairs.
void useBlockWidth(BlockWidth width);
void useWidestBlockWidth();

/// Where a repair has got to in its input and its output.
struct RepairCursor
{
    const char * in;
    char * out;
    /// The last thing put out was the replacement: grouping joins the next invalid byte to it.
    bool replaced;
};

/// Repairs from `cursor.in`, the first byte of a sequence, into `cursor.out` for as long as
/// invalid bytes keep coming: well-formed sequences are copied, and each byte that does not
/// begin one gets `replacement`, or only the first of a run does when `group`. The same output
/// as judging one sequence at a time, without a branch per byte (random bytes would mispredict
/// every other one). Stops, at the first byte of a sequence, after a valid run of at least 32
/// bytes (then returns true), or when fewer than `repair_dense_min_input` bytes of input or
/// fewer than `repair_dense_min_room` bytes of room before `out_end` are left. REQUIRES: a
/// replacement of 1 to 4 bytes. Bytes of the room beyond the final `cursor.out` may have been
/// overwritten.
inline constexpr size_t repair_dense_min_input = 16 + 3;
inline constexpr size_t repair_dense_min_room = 16 * 4 + 8;
bool repairDense(RepairCursor & cursor, const char * in_end, const char * out_end, std::string_view replacement, bool group);

}

}
