#include <IO/ReadHelpers.h>

#include <IO/ReadBufferFromMemory.h>

#include <support/Hex.h>
#include <support/WindowedInput.h>

#include "ReaderCases.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace DB::ErrorCodes
{
extern const int ATTEMPT_TO_READ_AFTER_EOF;
extern const int CANNOT_PARSE_NUMBER;
}

namespace
{

using test_support::hex;
using test_support::makeWindowedReader;
using test_support::reader_windows;
using test_support::unread;

TEST(ReadIntTextTest, ValuesFailuresAndWhereReadingStops)
{
    const int NUMBER = DB::ErrorCodes::CANNOT_PARSE_NUMBER;
    const std::string no_digit = "Cannot read integer value";
    struct Case
    {
        std::string input;
        int value;
        std::string rest;
        int code = 0;
        std::string message = {};
    };
    const Case cases[] = {
        {"123", 123, ""},
        {"-12x", -12, "x"},
        {"+7\n", 7, "\n"},
        {"007", 7, ""},
        {"-2147483648", std::numeric_limits<int>::min(), ""},
        /// Past the type's range the value wraps around.
        {"4294967297", 1, ""},
        {"-4294967295", 1, ""},
        {"123456789012345678901234567890", 1312754386, ""}, /// the value modulo 2^32
        /// A sign stands only first.
        {"1-2", 1, "-2"},
        {"1+2", 1, "+2"},
        {"x", 0, "x", NUMBER, no_digit},
        {" 1", 0, " 1", NUMBER, no_digit},
        {"-", 0, "", NUMBER, no_digit},
        {"+", 0, "", NUMBER, no_digit},
        {"-x", 0, "x", NUMBER, no_digit},
        {"--1", 0, "-1", NUMBER, no_digit},
        {"", 0, "", DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof"},
    };

    for (const auto & c : cases)
        for (size_t window : reader_windows)
        {
            SCOPED_TRACE("[" + c.input + "], window " + std::to_string(window));
            auto buf = makeWindowedReader(c.input, window);
            int x = 0;
            const auto outcome = io_test::run([&](std::string &, DB::ReadBuffer & in) { DB::readIntText(x, in); }, *buf);
            EXPECT_EQ(outcome.code, c.code);
            EXPECT_EQ(outcome.message, c.message);
            EXPECT_EQ(hex(outcome.rest), hex(c.rest));
            if (c.code == 0)
            {
                EXPECT_EQ(x, c.value);
            }
        }
}

/// Digits end at the first byte that is not one, whichever byte it is and wherever it stands
/// among the eight bytes examined at once.
TEST(ReadIntTextTest, EveryByteAfterTheDigits)
{
    const std::string digits = "9876543210";
    for (size_t length = 1; length <= 9; ++length)
        for (int byte = 0; byte < 256; ++byte)
        {
            const char c = static_cast<char>(byte);
            if (DB::isNumericASCII(c))
                continue;
            const std::string rest = std::string(1, c) + "123456789";
            const std::string input = digits.substr(0, length) + rest;
            SCOPED_TRACE(testing::Message() << "[" << hex(input) << "]");
            DB::ReadBufferFromMemory buf(input.data(), input.size());
            int x = 0;
            DB::readIntText(x, buf);
            EXPECT_EQ(x, std::stoi(digits.substr(0, length)));
            EXPECT_EQ(unread(buf), rest);
        }
}

}
