#include <common/shift10.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace
{

/// Every power of the table is the correctly rounded extended value (as strtold reads it),
/// rounded once more to the result type. The second rounding can differ from a direct one
/// (10^126 ends one unit below strtod's), which is why the float readers that scale promise
/// one unit in the last place, not exactness.
TEST(Shift10Test, PowersAreCorrectlyRounded)
{
    for (int exponent = -323; exponent <= 308; ++exponent)
    {
        const std::string text = "1e" + std::to_string(exponent);
        const long double power = std::strtold(text.c_str(), nullptr);
        EXPECT_EQ(shift10(1.0, exponent), static_cast<double>(power)) << text;
        EXPECT_EQ(shift10(UInt64{1}, exponent), static_cast<double>(power)) << text;
        EXPECT_EQ(shift10(Int64{-1}, exponent), -static_cast<double>(power)) << text;
        EXPECT_EQ(shift10(1.0f, exponent), static_cast<float>(power)) << text;
        /// 3 is exact in every type, so the product shows the low bits of the power.
        EXPECT_EQ(shift10(UInt64{3}, exponent), static_cast<double>(3 * power)) << text;
    }
}

TEST(Shift10Test, EndsOfTheRange)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(shift10(1.0, 308), 1e308);
    EXPECT_EQ(shift10(1.0, 309), inf);
    EXPECT_EQ(shift10(-2.0, 400), -inf);
    EXPECT_EQ(shift10(1.0f, 39), std::numeric_limits<float>::infinity());

    EXPECT_EQ(shift10(5.0, -324), 0.0);
    EXPECT_GT(shift10(5.0, -323), 0.0);
    EXPECT_LT(shift10(5.0, -323), std::numeric_limits<double>::min());
    EXPECT_EQ(shift10(5.0f, -400), 0.0f);
    EXPECT_TRUE(std::signbit(shift10(-5.0, -400)));

    /// Integers enter the extended type exactly: 2^64 - 1 rounds once, to 2^64.
    EXPECT_EQ(shift10(std::numeric_limits<UInt64>::max(), 0), 18446744073709551616.0);
    EXPECT_EQ(shift10(std::numeric_limits<Int64>::min(), 0), -9223372036854775808.0);
    EXPECT_EQ(shift10(Int64{-15}, -1), -1.5);
    /// One rounding of the exact product, where a double product would round twice.
    EXPECT_EQ(shift10(UInt64{9007199254740993}, 1), 90071992547409930.0);
}

}
