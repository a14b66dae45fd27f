/*
 * Checks three number formatters, for binary sizes, decimal sizes and plain quantities, in both of
 * their forms: one returns a string and the other appends to a WriteBuffer. One table fixes where
 * each unit begins, along with rounding, signs, infinities and NaN. Another table holds inputs the
 * converter cannot print, which must raise CANNOT_PRINT_FLOAT_OR_DOUBLE_NUMBER and leave an output
 * buffer as it was.
 */
#include <Common/formatReadable.h>

#include <Common/Exception.h>
#include <IO/WriteBufferFromString.h>

#include <support/DbException.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

namespace DB::ErrorCodes
{
extern const int CANNOT_PRINT_FLOAT_OR_DOUBLE_NUMBER;
}

namespace
{

using DB::ErrorCodes::CANNOT_PRINT_FLOAT_OR_DOUBLE_NUMBER;

using Format = std::string (*)(double, int);
using FormatInto = void (*)(double, DB::WriteBuffer &, int);

// Each of these names also has a WriteBuffer overload; assigning to the Format pointer type
// selects the overload that returns a string.
const Format binary = formatReadableSizeWithBinarySuffix;
const Format decimal = formatReadableSizeWithDecimalSuffix;
const Format quantity = formatReadableQuantity;

constexpr double inf = std::numeric_limits<double>::infinity();

/// Scaling by 1024 is exact, so the number in front of the unit is known exactly.
constexpr double yobi = 1208925819614629174706176.0;

// Reference text for the long outputs, in fixed notation with `precision` digits after the point.
// The largest use, -9.5e59 at precision 60, takes a sign, 60 integer digits, a point and 60
// decimals, 122 characters in all.
std::string fixed(double value, int precision)
{
    char text[200];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, precision);
    return std::string(text, result.ptr);
}

// Binds the shared DB exception matcher to this error's code and message, so each refusal reads as
// one check.
testing::AssertionResult throwsCannotPrint(const std::function<void()> & action)
{
    return test_support::throwsDbException(action, CANNOT_PRINT_FLOAT_OR_DOUBLE_NUMBER, "Cannot print float or double number");
}

TEST(FormatReadableTest, UnitBoundaries)
{
    struct Case
    {
        Format format;
        double value;
        int precision;
        std::string expected;
    };
    // Worked cases: 1536 / 1024 = 1.5 gives 1.50 KiB, and 1048575 is still below 1048576, so it
    // stays in KiB and 1048575 / 1024 = 1023.999 rounds to 1024.00. Past YiB and quadrillion there
    // is no larger unit, so the number keeps growing: 1e18 / 1e15 = 1000 quadrillion.
    const Case cases[] = {
        {binary, 0, 2, "0.00 B"},
        {binary, 0.5, 2, "0.50 B"},
        {binary, 1023, 2, "1023.00 B"},
        {binary, 1024, 2, "1.00 KiB"},
        {binary, 1536, 2, "1.50 KiB"},
        /// The unit is chosen before rounding.
        {binary, 1048575, 2, "1024.00 KiB"},
        {binary, 1048576, 2, "1.00 MiB"},
        {binary, -1023, 2, "-1023.00 B"},
        {binary, -2048, 2, "-2.00 KiB"},
        {binary, yobi, 2, "1.00 YiB"},
        {binary, yobi * 1024, 2, "1024.00 YiB"},
        {binary, yobi * 1024 * 1024, 2, "1048576.00 YiB"},
        {binary, inf, 2, "inf YiB"},
        {binary, -inf, 2, "-inf YiB"},
        {binary, std::numeric_limits<double>::quiet_NaN(), 2, "nan B"},
        {binary, 1536, 0, "2 KiB"},
        {binary, 1, 0, "1 B"},
        {binary, 1536, 3, "1.500 KiB"},
        {decimal, 999, 2, "999.00 B"},
        {decimal, 1000, 2, "1.00 KB"},
        {decimal, 1500000, 2, "1.50 MB"},
        {decimal, -1500000000, 2, "-1.50 GB"},
        {quantity, 12, 2, "12.00"},
        {quantity, 999, 2, "999.00"},
        {quantity, 1000, 2, "1.00 thousand"},
        {quantity, -1500, 2, "-1.50 thousand"},
        {quantity, 1500000, 2, "1.50 million"},
        {quantity, 2e9, 2, "2.00 billion"},
        {quantity, 3e12, 2, "3.00 trillion"},
        {quantity, 1e15, 2, "1.00 quadrillion"},
        {quantity, 1e18, 2, "1000.00 quadrillion"},
        {quantity, inf, 2, "inf quadrillion"},
    };
    for (const Case & c : cases)
    {
        // The cases have no names, so a failure is labelled with its expected text.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.format(c.value, c.precision), c.expected);
    }
}

TEST(FormatReadableTest, AppendsToTheBuffer)
{
    // Typed as FormatInto, the same three names select the overloads that write into a buffer.
    const FormatInto forms[] = {formatReadableSizeWithBinarySuffix, formatReadableSizeWithDecimalSuffix, formatReadableQuantity};
    DB::WriteBufferFromOwnString out;
    out.write("[", 1);
    for (FormatInto form : forms)
        form(1536000, out, 2);
    // 1536000 / 1048576 = 1.4648 gives 1.46 MiB, and 1536000 / 1e6 = 1.536 gives 1.54 MB and 1.54
    // million. The leading bracket shows that each call appends after what is already there.
    EXPECT_EQ(out.str(), "[1.46 MiB1.54 MB1.54 million");
}

TEST(FormatReadableTest, RefusesWhatTheConverterCannotPrint)
{
    struct Case
    {
        const char * name;
        Format format;
        double value;
        int precision;
    };
    // 1e60 * yobi in binary divides by 1024 eight times to exactly 1e60 YiB, and 2e75 as a
    // quantity divides by 1e15 to 2e60; both are refused. Precision 61 is refused even for 0 and
    // 1.
    const Case cases[] = {
        {"1e60 after scaling", binary, 1e60 * yobi, 2},
        {"-1e60 after scaling", binary, -1e60 * yobi, 2},
        {"2e60 after scaling", quantity, 2e75, 2},
        {"2^20 times 1e60 in the last unit", binary, 1e60 * yobi * 1024 * 1024, 2},
        {"precision 61", binary, 1, 61},
        {"precision 61 of nothing", decimal, 0, 61},
        /// The converter asserts on these instead of refusing them: the process would abort.
        {"precision -1", binary, 1536, -1},
        {"precision -1 of a decimal size", decimal, 1500000, -1},
        {"precision -1 of a quantity", quantity, 1500000, -1},
        {"lowest precision", quantity, 12, std::numeric_limits<int>::min()},
        {"precision -1 of infinity", binary, inf, -1},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsCannotPrint([&] { c.format(c.value, c.precision); }));
    }

    // The buffer form must not leave partial text behind: after two refused calls the buffer still
    // holds only the four bytes written before them.
    DB::WriteBufferFromOwnString out;
    out.write("kept", 4);
    EXPECT_TRUE(throwsCannotPrint([&] { formatReadableSizeWithBinarySuffix(1, out, 61); }));
    EXPECT_TRUE(throwsCannotPrint([&] { formatReadableQuantity(1, out, -1); }));
    EXPECT_EQ(out.str(), "kept");
}

TEST(FormatReadableTest, LongTexts)
{
    /// Far more than 25 characters: the conversion must not overrun anything (the ASan build shows it).
    EXPECT_EQ(binary(1e50, 2), fixed(1e50 / yobi, 2) + " YiB");
    // -9.5e59 * yobi scales back exactly to -9.5e59, so the reference is to_chars of that value at
    // the same 60 digits.
    EXPECT_EQ(binary(-9.5e59 * yobi, 60), fixed(-9.5e59, 60) + " YiB");
    EXPECT_EQ(binary(1, 60), "1." + std::string(60, '0') + " B");

    /// Scaling by 1000 is inexact: check the shape and the magnitude.
    const std::string text = decimal(1e50, 2);
    // 1e50 / 1000^8 is about 1e26: 27 integer digits, then ".00" and " YB", three characters each.
    ASSERT_EQ(text.size(), 27 + 3 + 3u) << text;
    EXPECT_EQ(text.substr(27), ".00 YB");
    EXPECT_EQ(text.find_first_not_of("0123456789"), 27u) << text;
    // Repeated division by 1000 can drift in the last bits, so only the magnitude is compared, to
    // one part in 1e12.
    EXPECT_NEAR(std::strtod(text.c_str(), nullptr) / 1e26, 1.0, 1e-12);
}

}
