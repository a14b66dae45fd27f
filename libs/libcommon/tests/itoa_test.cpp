/*
 * Checks itoa against std::to_chars for every integer width, on boundary values, on random values
 * of every digit count, on every value below a million, and on neighbors of multiples of 10^4 and
 * 10^8. Each conversion fills the output buffer with '#' first and fails if anything past the
 * returned end pointer was written.
 */
#include <common/itoa.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

/// Compares itoa with std::to_chars, and checks that nothing is written past the text.
template <typename T>
testing::AssertionResult convertsLikeToChars(T x)
{
    // 32 characters hold any 64-bit value: at most 20 digits plus a sign.
    char expected[32];
    const auto expected_end = std::to_chars(expected, expected + sizeof(expected), x).ptr;

    char actual[32];
    ::memset(actual, '#', sizeof(actual));
    char * actual_end = itoa(x, actual);

    const std::string expected_text(expected, expected_end);
    const std::string actual_text(actual, actual_end);
    if (expected_text != actual_text)
        return testing::AssertionFailure() << "itoa gave \"" << actual_text << "\" for " << expected_text;
    // Every byte after the returned end must still be the '#' filler.
    for (const char * p = actual_end; p != actual + sizeof(actual); ++p)
        if (*p != '#')
            return testing::AssertionFailure() << "itoa of " << expected_text << " wrote past its end";
    return testing::AssertionSuccess();
}

template <typename T>
class ItoaTest : public testing::Test
{
};

using Widths = testing::Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(ItoaTest, Widths);

TYPED_TEST(ItoaTest, Boundaries)
{
    using T = TypeParam;
    using Limits = std::numeric_limits<T>;
    const uint64_t max = static_cast<uint64_t>(Limits::max());

    std::vector<uint64_t> magnitudes = {0, 1, max, max - 1};
    // Stopping at max / 10 keeps p * 10 from overflowing; for int8_t, max 127 gives p = 1 and 10,
    // adding 9, 10, 11, 99, 100 and 101.
    for (uint64_t p = 1; p <= max / 10; p *= 10)
        magnitudes.insert(magnitudes.end(), {p * 10 - 1, p * 10, p * 10 + 1});
    // Limits::digits excludes the sign bit, so shifts stay below the type's magnitude range.
    for (int shift = 1; shift < Limits::digits; ++shift)
    {
        const uint64_t p = uint64_t{1} << shift;
        magnitudes.insert(magnitudes.end(), {p - 1, p, p + 1});
    }

    // Listed separately because the magnitude of min cannot be negated within T.
    std::vector<T> values = {Limits::min(), static_cast<T>(Limits::min() + 1)};
    for (uint64_t m : magnitudes)
    {
        values.push_back(static_cast<T>(m));
        if constexpr (std::is_signed_v<T>)
            values.push_back(static_cast<T>(-static_cast<int64_t>(m)));
    }

    for (T x : values)
        EXPECT_TRUE(convertsLikeToChars(x));
}

TYPED_TEST(ItoaTest, RandomValues)
{
    using T = TypeParam;
    std::mt19937_64 random(1234567);
    for (int i = 0; i < 200000; ++i)
    {
        /// A random bit length, so that every number of digits comes up often.
        const T x = static_cast<T>(random() >> (random() % 64));
        ASSERT_TRUE(convertsLikeToChars(x));
    }
}

TEST(ItoaTest, EverySmallValue)
{
    for (uint32_t x = 0; x < 1000000; ++x)
        ASSERT_TRUE(convertsLikeToChars(x));
}

TEST(ItoaTest, AroundEveryMultipleOfTenThousand)
{
    // k stops once k * 10000 would exceed the uint32 range, so x + 1 never wraps past zero.
    for (uint64_t k = 1; k * 10000 <= std::numeric_limits<uint32_t>::max(); ++k)
    {
        const auto x = static_cast<uint32_t>(k * 10000);
        ASSERT_TRUE(convertsLikeToChars(x - 1));
        ASSERT_TRUE(convertsLikeToChars(x));
        ASSERT_TRUE(convertsLikeToChars(x + 1));
        // The cast wraps values above INT32_MAX into negatives, which covers the signed path as
        // well.
        ASSERT_TRUE(convertsLikeToChars(static_cast<int32_t>(x)));
    }
}

TEST(ItoaTest, AroundMultiplesOfTenToTheEighthIn64Bits)
{
    std::mt19937_64 random(7654321);
    for (int i = 0; i < 100000; ++i)
    {
        // Rounds down to a multiple of 10^8; a base of 0 makes base - 1 wrap to the uint64
        // maximum, which is checked too.
        const uint64_t base = (random() >> (random() % 64)) / 100000000 * 100000000;
        for (uint64_t x : {base - 1, base, base + 1})
        {
            ASSERT_TRUE(convertsLikeToChars(x));
            ASSERT_TRUE(convertsLikeToChars(static_cast<int64_t>(x)));
        }
    }
}

}
