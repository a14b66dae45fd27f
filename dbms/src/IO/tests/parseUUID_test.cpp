/*
 * Checks how 36-character UUID text becomes bytes and a DB::UUID. parseForward shows the raw byte
 * order, stringToUUID the split into two 64-bit halves, and readUUIDText the same parse from a
 * ReadBuffer cut into each window size of test_support::reader_windows. Text shorter than 36 bytes
 * must fail with CANNOT_PARSE_UUID, whether it comes as a string or through a reader, and the
 * message must carry the bytes that were read.
 */
#include "ReaderCases.h"

#include <IO/ReadHelpers.h>

#include <Common/UUID.h>

#include <support/DbException.h>

#include <gtest/gtest.h>

#include <array>

namespace DB::ErrorCodes
{
extern const int CANNOT_PARSE_UUID;
}

namespace
{

using namespace std::literals;

const std::string text = "00112233-4455-6677-8899-aabbccddeeff";

// DB::parseUUID gets only a pointer and no length, so each caller here passes a string of at least
// 36 bytes; the value-initialised array starts as all zeros.
std::array<UInt8, 16> parseForward(const std::string & src)
{
    std::array<UInt8, 16> bytes{};
    DB::parseUUID(reinterpret_cast<const UInt8 *>(src.data()), bytes.data());
    return bytes;
}

TEST(UUIDParserTest, ForwardFormKeepsTextOrder)
{
    const std::array<UInt8, 16> expected{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(parseForward(text), expected);
    // Upper-case hex digits give the same bytes as lower-case ones.
    EXPECT_EQ(parseForward("00112233-4455-6677-8899-AABBCCDDEEFF"), expected);
    /// Any byte stands in the separators' places.
    EXPECT_EQ(parseForward("00112233x4455y6677z8899waabbccddeeff"), expected);
}

// The first 16 hex digits become low and the last 16 high, each read in text order: in the fourth
// row, the leading 'f' groups fill low with 0xffffffffffffffff, and "0000-000000000001" makes high
// 1.
TEST(UUIDParserTest, TextBecomesLowAndHighHalves)
{
    const struct
    {
        std::string text;
        UInt64 low;
        UInt64 high;
    } cases[] = {
        {text, 0x0011223344556677, 0x8899aabbccddeeff},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", 0x0011223344556677, 0x8899aabbccddeeff},
        {"00112233x4455y6677z8899waabbccddeeff", 0x0011223344556677, 0x8899aabbccddeeff},
        {"ffffffff-ffff-ffff-0000-000000000001", 0xffffffffffffffff, 0x0000000000000001},
        /// Digits are not checked: a non-digit counts as 0xFF, so "g0" is 0xF0 and "0g" is 0xFF.
        {"g0000000-0000-0000-0000-00000000000g", 0xF000000000000000, 0x00000000000000FF},
        /// Bytes after the 36th are ignored.
        {text + "tail", 0x0011223344556677, 0x8899aabbccddeeff},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.text);
        const DB::UUID uuid = DB::stringToUUID(c.text);
        EXPECT_EQ(uuid.toUnderType().low, c.low);
        EXPECT_EQ(uuid.toUnderType().high, c.high);
    }
}

TEST(UUIDParserTest, TextReaderReadsExactly36BytesInAnyWindow)
{
    const std::string input = text + ",next";
    // Each window size cuts the input at different points, so the 36 bytes may straddle refills;
    // the reader must still stop just before the comma.
    for (size_t window : test_support::reader_windows)
    {
        SCOPED_TRACE(window);
        auto buf = test_support::makeWindowedReader(input, window);
        DB::UUID uuid;
        DB::readUUIDText(uuid, *buf);
        EXPECT_EQ(uuid, DB::stringToUUID(text));
        EXPECT_EQ(test_support::unread(*buf), ",next");
    }
}

/// The message shows every byte that was read, zero bytes included.
TEST(UUIDParserTest, ShortTextFailsNamingTheBytesRead)
{
    // A 35-byte prefix, an empty string, and two texts holding zero bytes, which the s-literals
    // keep instead of ending the string at the first zero.
    const std::string short_texts[] = {text.substr(0, 35), "", "0011\0" "2233-4455"s, "\0"s};
    for (const auto & short_text : short_texts)
    {
        SCOPED_TRACE(test_support::hex(short_text));
        EXPECT_DB_EXCEPTION(DB::stringToUUID(short_text), DB::ErrorCodes::CANNOT_PARSE_UUID, "Cannot parse uuid " + short_text);
        for (size_t window : test_support::reader_windows)
        {
            auto buf = test_support::makeWindowedReader(short_text, window);
            DB::UUID uuid;
            EXPECT_DB_EXCEPTION(DB::readUUIDText(uuid, *buf), DB::ErrorCodes::CANNOT_PARSE_UUID, "Cannot parse uuid " + short_text);
        }
    }
}

}
