#include <IO/UTF8Validation.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#if defined(__SSE4_2__)
#include <immintrin.h>
#endif

namespace DB::UTF8
{

namespace
{

/// The length of the whole well-formed sequence at `p` (before `end`), or 0.
size_t sequenceLength(const UInt8 * p, const UInt8 * end)
{
    if (*p < 0x80)
        return 1;
    const size_t length = length_of_utf8_sequence[*p];
    if (length > 4 || length > static_cast<size_t>(end - p) || !isLegalUTF8(p, length))
        return 0;
    return length;
}

/// Steps over whole well-formed sequences from `p`, one at a time; stops at the first one that
/// is invalid or cut off by `end`.
const UInt8 * skipSequences(const UInt8 * p, const UInt8 * end)
{
    while (p < end)
    {
        const size_t length = sequenceLength(p, end);
        if (!length)
            break;
        p += length;
    }
    return p;
}

#if !defined(__SSE4_2__)

/// Steps over ASCII 8 bytes at a time and over other sequences one at a time.
const UInt8 * skipASCIIWords(const UInt8 * p, const UInt8 * end)
{
    while (p < end)
    {
        if (end - p >= 8)
        {
            UInt64 word;
            memcpy(&word, p, sizeof(word));
            if (!(word & 0x8080808080808080ULL))
            {
                p += 8;
                continue;
            }
        }
        const size_t length = sequenceLength(p, end);
        if (!length)
            break;
        p += length;
    }
    return p;
}

#else

/// `p` ends a run of whole well-formed sequences, except that the last one may be cut off by
/// `p`; returns where that cut sequence begins, or `p`.
const UInt8 * startOfCutSequence(const UInt8 * begin, const UInt8 * p)
{
    for (size_t back = 1; back <= 3 && back <= static_cast<size_t>(p - begin); ++back)
    {
        const UInt8 byte = p[-static_cast<ptrdiff_t>(back)];
        if (!isContinuation(byte))
            return length_of_utf8_sequence[byte] > back ? p - back : p;
    }
    return p;
}

/// Blocks of 16 bytes are checked against the block before them with three table look-ups per
/// byte: one by each half of the byte before (prev1) and one by the high half of the byte itself.
/// Each bit below is one kind of fault; a byte is at fault when all three tables have the bit.
constexpr UInt8 too_short = 1 << 0;       /// a first byte not followed by a continuation byte
constexpr UInt8 too_long = 1 << 1;        /// ASCII followed by a continuation byte
constexpr UInt8 overlong_3 = 1 << 2;      /// E0 80..9F
constexpr UInt8 too_large = 1 << 3;       /// F4 90..BF, F5..FF 90..BF
constexpr UInt8 surrogate = 1 << 4;       /// ED A0..BF
constexpr UInt8 overlong_2 = 1 << 5;      /// C0, C1 followed by a continuation byte
constexpr UInt8 overlong_4_large = 1 << 6; /// F0 80..8F, F5..FF 80..8F
/// Two continuation bytes in a row: a fault unless they are the third or fourth byte of a
/// sequence, which the bytes two and three back tell.
constexpr UInt8 two_continuations = 1 << 7;
/// The kinds that the byte before decides by its high half alone: every low half has them.
constexpr UInt8 carry = too_short | too_long | two_continuations;

__m128i table(const UInt8 (&values)[16])
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(values));
}

struct BlockChecker
{
    /// By the high half of the byte before.
    const __m128i prev_high = table({
        too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,
        two_continuations, two_continuations, two_continuations, two_continuations,
        too_short | overlong_2,
        too_short,
        too_short | overlong_3 | surrogate,
        too_short | too_large | overlong_4_large,
    });
    /// By the low half of the byte before.
    const __m128i prev_low = table({
        carry | overlong_3 | overlong_2 | overlong_4_large,
        carry | overlong_2,
        carry,
        carry,
        carry | too_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large | surrogate,
        carry | too_large | overlong_4_large,
        carry | too_large | overlong_4_large,
    });
    /// By the high half of the byte itself.
    const __m128i current_high = table({
        too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        too_long | overlong_2 | two_continuations | overlong_3 | overlong_4_large,
        too_long | overlong_2 | two_continuations | overlong_3 | too_large,
        too_long | overlong_2 | two_continuations | surrogate | too_large,
        too_long | overlong_2 | two_continuations | surrogate | too_large,
        too_short, too_short, too_short, too_short,
    });
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    /// A block that ends with a first byte still waiting for its continuation bytes.
    const __m128i cut_at_end = _mm_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));

    __m128i high(__m128i v) const { return _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble); }

    /// Non-zero where a byte of `input` is at fault given the 16 bytes before it, `prev`.
    __m128i faults(__m128i input, __m128i prev) const
    {
        const __m128i prev1 = _mm_alignr_epi8(input, prev, 15);
        const __m128i special = _mm_and_si128(
            _mm_and_si128(_mm_shuffle_epi8(prev_high, high(prev1)), _mm_shuffle_epi8(prev_low, _mm_and_si128(prev1, low_nibble))),
            _mm_shuffle_epi8(current_high, high(input)));

        /// A third byte (E0 or above two back) or a fourth one (F0 or above three back) must be a
        /// second continuation byte in a row.
        const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, prev, 14), _mm_set1_epi8(static_cast<char>(0xE0 - 1)));
        const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, prev, 13), _mm_set1_epi8(static_cast<char>(0xF0 - 1)));
        const __m128i must_continue = _mm_and_si128(
            _mm_cmpgt_epi8(_mm_or_si128(third, fourth), _mm_setzero_si128()), _mm_set1_epi8(static_cast<char>(two_continuations)));
        return _mm_xor_si128(must_continue, special);
    }

    __m128i cutAtEnd(__m128i input) const { return _mm_subs_epu8(input, cut_at_end); }

    const __m128i length_by_high = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4);

    /// The length of the whole well-formed sequence that begins in each lane, or 0; `c1` to `c3`
    /// are the bytes 1 to 3 places after the lanes of `c0`. Unlike `faults`, a lane is judged on
    /// its own, as a first byte, whatever comes before it.
    __m128i sequenceLengths(__m128i c0, __m128i c1, __m128i c2, __m128i c3) const
    {
        const __m128i length = _mm_shuffle_epi8(length_by_high, high(c0));
        /// As the byte before `c1`, a first byte with its second byte: out of range or missing.
        const __m128i special = _mm_and_si128(
            _mm_and_si128(_mm_shuffle_epi8(prev_high, high(c0)), _mm_shuffle_epi8(prev_low, _mm_and_si128(c0, low_nibble))),
            _mm_shuffle_epi8(current_high, high(c1)));
        const __m128i second_ok = _mm_cmpeq_epi8(special, _mm_setzero_si128());
        /// 80 to BF are the signed bytes below -64.
        const __m128i below = _mm_set1_epi8(-64);
        const __m128i missing_third = _mm_andnot_si128(_mm_cmpgt_epi8(below, c2), _mm_cmpgt_epi8(length, _mm_set1_epi8(2)));
        const __m128i missing_fourth = _mm_andnot_si128(_mm_cmpgt_epi8(below, c3), _mm_cmpgt_epi8(length, _mm_set1_epi8(3)));
        const __m128i ok = _mm_or_si128(
            _mm_andnot_si128(_mm_or_si128(missing_third, missing_fourth), second_ok), _mm_cmpeq_epi8(length, _mm_set1_epi8(1)));
        return _mm_and_si128(length, ok);
    }
};

__m128i load(const UInt8 * p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

/// The 64-byte blocks: AVX-512 with byte permutes (VBMI) and byte compression (VBMI2).
#define BLOCKS_64_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,popcnt")))

bool cpuHasBlocks64()
{
    static const bool has = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")
            && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
    }();
    return has;
}

/// The zero-masked forms of the intrinsics: the plain ones start from an "undefined" vector
/// that GCC warns about.
constexpr __mmask64 all_lanes = ~__mmask64{0};

BLOCKS_64_TARGET inline __m512i broadcast(__m128i table)
{
    return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(all_lanes), table);
}

BLOCKS_64_TARGET inline __m512i permute(__m512i lanes, __m512i from)
{
    return _mm512_maskz_permutexvar_epi8(all_lanes, lanes, from);
}

BLOCKS_64_TARGET inline __m512i load64(const void * p)
{
    return _mm512_loadu_si512(p);
}

BlockWidth currentBlockWidth();

/// The byte `back` places before each lane of `input`, across into the block before, `prev`.
template <int back>
BLOCKS_64_TARGET inline __m512i before(__m512i input, __m512i prev)
{
    static constexpr auto indexes = []
    {
        std::array<UInt8, 64> lanes{};
        for (int lane = 0; lane < 64; ++lane)
            lanes[lane] = static_cast<UInt8>(lane >= back ? lane - back : 64 + 64 + lane - back);
        return lanes;
    }();
    return _mm512_permutex2var_epi8(input, load64(indexes.data()), prev);
}

/// `skipBlocks` 64 bytes per step, with the same tables. Returns where it stopped: at a fault
/// (with `faulted`), right where a block's first fault is, since the bytes before it hold no
/// fault; else before the last 63 bytes or fewer, with the 16 bytes before them in `prev_tail`.
template <bool copy>
BLOCKS_64_TARGET const UInt8 * skipBlocks64(const UInt8 * p, const UInt8 * end, char * out, __m128i & prev_tail, bool & faulted)
{
    static const BlockChecker checker;
    const __m512i prev_high = broadcast(checker.prev_high);
    const __m512i prev_low = broadcast(checker.prev_low);
    const __m512i current_high = broadcast(checker.current_high);
    const __m512i low_nibble = _mm512_set1_epi8(0x0F);
    const __m512i third_min = _mm512_set1_epi8(static_cast<char>(0xE0 - 1));
    const __m512i fourth_min = _mm512_set1_epi8(static_cast<char>(0xF0 - 1));
    const __m512i two_continuations_bit = _mm512_set1_epi8(static_cast<char>(two_continuations));
    /// A first byte in the last 3 lanes still waiting for its continuation bytes.
    alignas(64) static constexpr auto cut_at_end = []
    {
        std::array<UInt8, 64> lanes{};
        for (UInt8 & lane : lanes)
            lane = 0xFF;
        lanes[61] = 0xF0 - 1;
        lanes[62] = 0xE0 - 1;
        lanes[63] = 0xC0 - 1;
        return lanes;
    }();
    const __m512i cut_min = load64(cut_at_end.data());

    /// As if ASCII came before.
    __m512i prev = _mm512_setzero_si512();
    bool prev_cut = false;
    faulted = false;
    while (end - p >= 64)
    {
        const __m512i input = load64(p);
        if constexpr (copy)
            _mm512_storeu_si512(out, input);
        if (_mm512_movepi8_mask(input) == 0)
        {
            if (prev_cut)
            {
                faulted = true;
                break;
            }
        }
        else
        {
            const __m512i prev1 = before<1>(input, prev);
            const __m512i special = _mm512_and_si512(
                _mm512_and_si512(
                    _mm512_shuffle_epi8(prev_high, _mm512_and_si512(_mm512_srli_epi16(prev1, 4), low_nibble)),
                    _mm512_shuffle_epi8(prev_low, _mm512_and_si512(prev1, low_nibble))),
                _mm512_shuffle_epi8(current_high, _mm512_and_si512(_mm512_srli_epi16(input, 4), low_nibble)));
            const __m512i third = _mm512_subs_epu8(before<2>(input, prev), third_min);
            const __m512i fourth = _mm512_subs_epu8(before<3>(input, prev), fourth_min);
            const __m512i must_continue = _mm512_maskz_mov_epi8(
                _mm512_test_epi8_mask(_mm512_or_si512(third, fourth), _mm512_or_si512(third, fourth)), two_continuations_bit);
            const __m512i faults = _mm512_xor_si512(must_continue, special);
            if (const __mmask64 fault_lanes = _mm512_test_epi8_mask(faults, faults))
            {
                faulted = true;
                p += _tzcnt_u64(fault_lanes);
                break;
            }
            const __m512i cut = _mm512_subs_epu8(input, cut_min);
            prev_cut = _mm512_test_epi8_mask(cut, cut) != 0;
        }
        if constexpr (copy)
            out += 64;
        prev = input;
        p += 64;
    }
    prev_tail = _mm512_maskz_extracti32x4_epi32(0xF, prev, 3);
    return p;
}

/// Steps over whole blocks of 16 (or 64) bytes while they are well-formed, copying them to `out`
/// when `copy`. The result ends a run of whole sequences, except that its last sequence may be
/// cut off by it.
template <bool copy>
const UInt8 * skipBlocks(const UInt8 * p, const UInt8 * end, char * out)
{
    static const BlockChecker checker;
    /// As if ASCII came before: a continuation byte at `p` is at fault.
    __m128i prev = _mm_setzero_si128();
    if (currentBlockWidth() == BlockWidth::Bytes64)
    {
        bool faulted = false;
        const UInt8 * checked = skipBlocks64<copy>(p, end, out, prev, faulted);
        if (faulted)
            return checked;
        if constexpr (copy)
            out += checked - p;
        p = checked;
    }
    __m128i prev_cut = checker.cutAtEnd(prev);

    /// Two blocks per step, the second one judged against the first.
    while (end - p >= 32)
    {
        const __m128i a = load(p);
        const __m128i b = load(p + 16);
        __m128i faults;
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) == 0)
        {
            faults = prev_cut;
            prev_cut = _mm_setzero_si128();
        }
        else
        {
            faults = _mm_or_si128(checker.faults(a, prev), checker.faults(b, a));
            prev_cut = checker.cutAtEnd(b);
        }
        if (!_mm_testz_si128(faults, faults))
            return p;
        if constexpr (copy)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), a);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), b);
            out += 32;
        }
        prev = b;
        p += 32;
    }

    if (end - p >= 16)
    {
        const __m128i a = load(p);
        /// The full check sees a sequence cut by the block before through the bytes before `a`.
        const __m128i faults = checker.faults(a, prev);
        if (!_mm_testz_si128(faults, faults))
            return p;
        if constexpr (copy)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), a);
        p += 16;
    }
    return p;
}

/// The output of a block of 64 lanes, each giving up to `width` bytes (the replacement's size),
/// is laid out first as `width` chunks of 64 bytes with byte k of lane i at width * i + k, and
/// then compressed to the bytes that count. For each byte of each chunk: its lane and its k.
struct Spread
{
    alignas(64) UInt8 lane[4][64];
    alignas(64) UInt8 part[4][64];
};

constexpr Spread makeSpread(size_t width)
{
    Spread spread{};
    for (size_t at = 0; at < 64 * width; ++at)
    {
        spread.lane[at / 64][at % 64] = static_cast<UInt8>(at / width);
        spread.part[at / 64][at % 64] = static_cast<UInt8>(at % width);
    }
    return spread;
}

constexpr Spread spreads[4] = {makeSpread(1), makeSpread(2), makeSpread(3), makeSpread(4)};

/// `repairDense` 64 bytes per step, the same judgement as the 16-byte steps (see there) with the
/// lanes' faults in bit masks; the stores, too, are whole blocks: each lane's bytes are spread
/// out by a permute and the ones that count packed by a compress. Returns true after a valid run
/// of at least 32 bytes. Stops at the first byte of a sequence.
template <size_t width>
BLOCKS_64_TARGET bool repair64(
    const UInt8 *& p_ref, const UInt8 * end, char *& out_ref, const char * out_end, bool & replaced_ref, UInt32 replacement_word, bool group)
{
    static const BlockChecker checker;
    const __m512i prev_high = broadcast(checker.prev_high);
    const __m512i prev_low = broadcast(checker.prev_low);
    const __m512i current_high = broadcast(checker.current_high);
    const __m512i length_by_high = broadcast(checker.length_by_high);
    const __m512i low_nibble = _mm512_set1_epi8(0x0F);
    const __m512i continuation_below = _mm512_set1_epi8(-64);

    const Spread & spread = spreads[width - 1];
    const __m512i replacement_bytes = _mm512_set1_epi32(static_cast<int>(replacement_word));
    __m512i lane_of[width];
    __m512i part_of[width];
    /// The replacement's byte k wherever a chunk holds one, for the lanes that give it.
    __m512i replacement_part[width];
    __mmask64 first_part[width];
    for (size_t c = 0; c < width; ++c)
    {
        lane_of[c] = load64(spread.lane[c]);
        part_of[c] = load64(spread.part[c]);
        replacement_part[c] = permute(part_of[c], replacement_bytes);
        first_part[c] = _mm512_testn_epi8_mask(part_of[c], part_of[c]);
    }
    const __m512i ones = _mm512_set1_epi8(1);
    const __m512i widths_put = _mm512_set1_epi8(static_cast<char>(width));
    const __m512i first_replacement_byte = _mm512_set1_epi8(static_cast<char>(replacement_word & 0xFF));

    const UInt8 * p = p_ref;
    char * out = out_ref;
    bool replaced = replaced_ref;
    bool long_valid_run = false;
    /// The valid sequences of at least 2, 3 and 4 bytes by the lane they begin in, of this block
    /// and of the one before.
    UInt64 starts_2 = 0;
    UInt64 starts_3 = 0;
    UInt64 starts_4 = 0;

    while (end - p >= 64 + 3 && out_end - out >= static_cast<ptrdiff_t>(64 * width + 8))
    {
        const __m512i c0 = load64(p);
        const __m512i c1 = load64(p + 1);
        const __m512i c2 = load64(p + 2);
        const __m512i c3 = load64(p + 3);
        const __m512i high0 = _mm512_and_si512(_mm512_srli_epi16(c0, 4), low_nibble);
        const __m512i high1 = _mm512_and_si512(_mm512_srli_epi16(c1, 4), low_nibble);
        const __m512i length = _mm512_shuffle_epi8(length_by_high, high0);
        const __m512i special = _mm512_and_si512(
            _mm512_and_si512(_mm512_shuffle_epi8(prev_high, high0), _mm512_shuffle_epi8(prev_low, _mm512_and_si512(c0, low_nibble))),
            _mm512_shuffle_epi8(current_high, high1));
        const __mmask64 second_ok = _mm512_testn_epi8_mask(special, special);
        const __mmask64 third_ok = _mm512_cmplt_epi8_mask(c2, continuation_below);
        const __mmask64 fourth_ok = _mm512_cmplt_epi8_mask(c3, continuation_below);
        const __mmask64 ascii = _mm512_cmpeq_epi8_mask(length, ones);
        const __mmask64 at_least_2 = _mm512_cmpgt_epu8_mask(length, ones);
        const __mmask64 at_least_3 = _mm512_cmpgt_epu8_mask(length, _mm512_set1_epi8(2));
        const __mmask64 is_4 = _mm512_cmpgt_epu8_mask(length, _mm512_set1_epi8(3));

        const UInt64 multi = at_least_2 & second_ok & (~at_least_3 | third_ok) & (~is_4 | fourth_ok);
        const UInt64 prev_2 = starts_2;
        const UInt64 prev_3 = starts_3;
        const UInt64 prev_4 = starts_4;
        starts_2 = multi;
        starts_3 = multi & at_least_3;
        starts_4 = multi & is_4;
        const UInt64 covered = (starts_2 << 1 | prev_2 >> 63) | (starts_3 << 2 | prev_3 >> 62) | (starts_4 << 3 | prev_4 >> 61);
        const UInt64 invalid = ~(ascii | multi | covered);

        if (invalid == 0)
        {
            _mm512_storeu_si512(out, c0);
            out += 64;
            replaced = false;
            p += 64;
            long_valid_run = true;
            break;
        }

        /// With grouping, only the first byte of a run of invalid ones, which may have begun in
        /// the block before.
        const UInt64 put = group ? invalid & ~(invalid << 1 | static_cast<UInt64>(replaced)) : invalid;
        /// What each lane gives: 1 byte, `width` bytes (the replacement) or none.
        const __m512i lane_widths = _mm512_mask_blend_epi8(put, _mm512_maskz_mov_epi8(~invalid, ones), widths_put);
        const __m512i own = _mm512_mask_blend_epi8(put, c0, first_replacement_byte);
        for (size_t c = 0; c < width; ++c)
        {
            const __m512i bytes = _mm512_mask_permutexvar_epi8(replacement_part[c], first_part[c], lane_of[c], own);
            const __mmask64 counted = _mm512_cmpgt_epu8_mask(permute(lane_of[c], lane_widths), part_of[c]);
            _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(counted, bytes));
            out += _mm_popcnt_u64(counted);
        }
        replaced = invalid >> 63;
        p += 64;
        if ((invalid >> 32) == 0)
        {
            long_valid_run = true;
            break;
        }
    }

    /// A sequence that began in the last 3 lanes goes on after the block: its later bytes are
    /// copied, so that the repair stops at the first byte of a sequence.
    auto length_at = [&](int lane) { return starts_4 >> lane & 1 ? 4 : starts_3 >> lane & 1 ? 3 : starts_2 >> lane & 1 ? 2 : 1; };
    const int overflow = std::max({length_at(63) - 1, length_at(62) - 2, length_at(61) - 3, 0});
    memcpy(out, p, static_cast<size_t>(overflow));
    out += overflow;
    p += overflow;

    p_ref = p;
    out_ref = out;
    replaced_ref = replaced;
    return long_valid_run;
}

#endif

/// Set only by tests; 0 is "the widest the CPU has".
std::atomic<int> chosen_block_width{0};

#if defined(__SSE4_2__)
BlockWidth currentBlockWidth()
{
    const int chosen = chosen_block_width.load(std::memory_order_relaxed);
    const BlockWidth widest = widestBlockWidth();
    return chosen ? std::min(static_cast<BlockWidth>(chosen - 1), widest) : widest;
}
#endif

}

BlockWidth widestBlockWidth()
{
#if defined(__SSE4_2__)
    return cpuHasBlocks64() ? BlockWidth::Bytes64 : BlockWidth::Bytes16;
#else
    return BlockWidth::Bytes16;
#endif
}

bool blockWidthSupported(BlockWidth width)
{
    return width <= widestBlockWidth();
}

void useBlockWidth(BlockWidth width)
{
    chosen_block_width.store(static_cast<int>(width) + 1, std::memory_order_relaxed);
}

void useWidestBlockWidth()
{
    chosen_block_width.store(0, std::memory_order_relaxed);
}

bool repairDense(RepairCursor & cursor, const char * in_end, const char * out_end, std::string_view replacement, bool group)
{
    assert(!replacement.empty() && replacement.size() <= 4);
    UInt32 replacement_word = 0;
    memcpy(&replacement_word, replacement.data(), replacement.size());
    const size_t replacement_size = replacement.size();

    const auto * p = reinterpret_cast<const UInt8 *>(cursor.in);
    const auto * end = reinterpret_cast<const UInt8 *>(in_end);
    char * out = cursor.out;
    bool replaced = cursor.replaced;
    bool long_valid_run = false;

#if defined(__SSE4_2__)
    /// A byte is kept when it begins a well-formed sequence or is a later byte of one that began
    /// up to 3 bytes before it; every other byte is invalid. This holds whatever came before the
    /// block, since a first byte is never a later byte of another sequence: so whole blocks are
    /// judged at once, and only the stores go lane by lane, to offsets summed up in the block.
    static const BlockChecker checker;
    if (currentBlockWidth() == BlockWidth::Bytes64)
    {
        switch (replacement_size)
        {
            case 1: long_valid_run = repair64<1>(p, end, out, out_end, replaced, replacement_word, group); break;
            case 2: long_valid_run = repair64<2>(p, end, out, out_end, replaced, replacement_word, group); break;
            case 3: long_valid_run = repair64<3>(p, end, out, out_end, replaced, replacement_word, group); break;
            default: long_valid_run = repair64<4>(p, end, out, out_end, replaced, replacement_word, group); break;
        }
    }
    /// The rest, too short for the wide blocks, or all of it.
    __m128i lengths = _mm_setzero_si128();
    size_t clean_blocks = 0;
    /// Each byte gives at most 4 bytes, and the last store reaches 4 bytes further.
    while (!long_valid_run && end - p >= ptrdiff_t{repair_dense_min_input} && out_end - out >= ptrdiff_t{repair_dense_min_room})
    {
        const __m128i prev_lengths = lengths;
        const __m128i input = load(p);
        lengths = checker.sequenceLengths(input, load(p + 1), load(p + 2), load(p + 3));
        const __m128i covered = _mm_or_si128(
            _mm_or_si128(
                _mm_cmpgt_epi8(_mm_alignr_epi8(lengths, prev_lengths, 15), _mm_set1_epi8(1)),
                _mm_cmpgt_epi8(_mm_alignr_epi8(lengths, prev_lengths, 14), _mm_set1_epi8(2))),
            _mm_cmpgt_epi8(_mm_alignr_epi8(lengths, prev_lengths, 13), _mm_set1_epi8(3)));
        const __m128i invalid_lanes = _mm_andnot_si128(covered, _mm_cmpeq_epi8(lengths, _mm_setzero_si128()));
        const auto invalid = static_cast<UInt32>(_mm_movemask_epi8(invalid_lanes));

        if (invalid == 0)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), input);
            out += 16;
            replaced = false;
            p += 16;
            if (++clean_blocks == 2)
            {
                long_valid_run = true;
                break;
            }
            continue;
        }

        clean_blocks = 0;
        /// With grouping, only the first byte of a run of invalid ones, which may have begun in
        /// the block before.
        const __m128i put = group
            ? _mm_andnot_si128(_mm_alignr_epi8(invalid_lanes, replaced ? _mm_set1_epi8(-1) : _mm_setzero_si128(), 15), invalid_lanes)
            : invalid_lanes;
        /// Each lane gives its byte, the replacement or nothing: a word of 4 bytes of which the
        /// first 1, `replacement_size` or 0 count, stored at the lane's offset in the output.
        const __m128i advance = _mm_or_si128(
            _mm_andnot_si128(invalid_lanes, _mm_set1_epi8(1)), _mm_and_si128(put, _mm_set1_epi8(static_cast<char>(replacement_size))));
        __m128i offsets = _mm_add_epi8(advance, _mm_slli_si128(advance, 1));
        offsets = _mm_add_epi8(offsets, _mm_slli_si128(offsets, 2));
        offsets = _mm_add_epi8(offsets, _mm_slli_si128(offsets, 4));
        offsets = _mm_add_epi8(offsets, _mm_slli_si128(offsets, 8));
        const __m128i ends = offsets;
        offsets = _mm_sub_epi8(offsets, advance);

        const __m128i replacement_words = _mm_set1_epi32(static_cast<int>(replacement_word));
        alignas(16) UInt32 words[16];
        alignas(16) UInt8 at[16];
        /// Four lanes at a time, widened to 32 bits.
        auto store_words = [&](UInt32 * to, __m128i bytes_part, __m128i invalid_part)
        {
            _mm_store_si128(
                reinterpret_cast<__m128i *>(to),
                _mm_blendv_epi8(_mm_cvtepu8_epi32(bytes_part), replacement_words, _mm_cvtepi8_epi32(invalid_part)));
        };
        store_words(words, input, invalid_lanes);
        store_words(words + 4, _mm_srli_si128(input, 4), _mm_srli_si128(invalid_lanes, 4));
        store_words(words + 8, _mm_srli_si128(input, 8), _mm_srli_si128(invalid_lanes, 8));
        store_words(words + 12, _mm_srli_si128(input, 12), _mm_srli_si128(invalid_lanes, 12));
        _mm_store_si128(reinterpret_cast<__m128i *>(at), offsets);
        for (size_t i = 0; i < 16; ++i)
            memcpy(out + at[i], &words[i], 4);
        out += static_cast<UInt8>(_mm_extract_epi8(ends, 15));
        replaced = (invalid >> 15) & 1;
        p += 16;
    }

    /// A sequence that began in the last 3 bytes of the last block goes on after it: its later
    /// bytes are copied, so that the repair stops at the first byte of a sequence.
    alignas(16) UInt8 last[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(last), lengths);
    const int overflow = std::max({last[15] - 1, last[14] - 2, last[13] - 3, 0});
    memcpy(out, p, static_cast<size_t>(overflow));
    out += overflow;
    p += overflow;
#else
    /// A step per sequence: the bytes are copied and the replacement stored after them whether
    /// or not they are kept; only the advance of the output depends on the judgement.
    size_t valid_run = 0;
    while (end - p >= ptrdiff_t{repair_dense_min_input} && out_end - out >= ptrdiff_t{repair_dense_min_room})
    {
        const LeadByte & lead = lead_bytes[p[0]];
        const bool second_ok = static_cast<UInt8>(p[1] - lead.second_min) <= lead.second_span;
        const bool ok = second_ok & (isContinuation(p[2]) | (lead.length < 3)) & (isContinuation(p[3]) | (lead.length < 4));
        const size_t valid_length = lead.length * ok;
        const bool invalid = valid_length == 0;

        memcpy(out, p, 4);
        out += valid_length;
        const bool put = invalid & !(group & replaced);
        memcpy(out, &replacement_word, 4);
        out += put * replacement_size;
        replaced = invalid;

        p += valid_length + invalid;
        valid_run = invalid ? 0 : valid_run + valid_length;
        if (valid_run >= 32)
        {
            long_valid_run = true;
            break;
        }
    }
#endif

    cursor.in = reinterpret_cast<const char *>(p);
    cursor.out = out;
    cursor.replaced = replaced;
    return long_valid_run;
}

size_t wellFormedPrefixLength(const char * data, size_t size)
{
    const auto * begin = reinterpret_cast<const UInt8 *>(data);
    const UInt8 * end = begin + size;
#if defined(__SSE4_2__)
    const UInt8 * p = startOfCutSequence(begin, skipBlocks<false>(begin, end, nullptr));
#else
    const UInt8 * p = skipASCIIWords(begin, end);
#endif
    /// The block that held the fault, or the tail too short for a block: one sequence at a time.
    return static_cast<size_t>(skipSequences(p, end) - begin);
}

size_t copyWellFormedPrefix(const char * data, size_t size, char * out)
{
    const auto * begin = reinterpret_cast<const UInt8 *>(data);
    const UInt8 * end = begin + size;
#if defined(__SSE4_2__)
    const UInt8 * copied = skipBlocks<true>(begin, end, out);
    const UInt8 * p = skipSequences(startOfCutSequence(begin, copied), end);
#else
    const UInt8 * copied = begin;
    const UInt8 * p = skipSequences(skipASCIIWords(begin, end), end);
#endif
    if (p > copied)
        memcpy(out + (copied - begin), copied, static_cast<size_t>(p - copied));
    return static_cast<size_t>(p - begin);
}

}
