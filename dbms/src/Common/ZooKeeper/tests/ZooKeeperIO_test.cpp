/*
 * Checks the ZooKeeper wire encoding that Coordination::read and Coordination::write produce and
 * accept: big-endian integers, one-byte bools, length-prefixed strings, counted arrays, fixed
 * arrays with a length prefix, Stat and ACL. Most tests either write a value to an in-memory
 * buffer and compare hex, or read a value from bytes given as hex text and require the buffer to
 * be consumed exactly. The failure tests separate buffer errors, which are DB exceptions from a
 * read cut short, from marshalling errors, which are Keeper exceptions with ZMARSHALLINGERROR. The
 * bad-size tests also bound peak allocation during the read, so an announced size cannot make the
 * reader reserve that much memory.
 */
#include <Common/ZooKeeper/ZooKeeperIO.h>

#include <support/AllocationCounter.h>
#include "ZooKeeperTestHelpers.h"

#include <support/DbException.h>
#include <support/Hex.h>

#include <IO/ReadBufferFromString.h>
#include <IO/WriteBufferFromString.h>

#include <support/ChunkedReader.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace DB::ErrorCodes
{
// The two buffer errors differ: a value cut short after some bytes gives CANNOT_READ_ALL_DATA,
// while a one-byte read on an already empty buffer gives ATTEMPT_TO_READ_AFTER_EOF.
extern const int ATTEMPT_TO_READ_AFTER_EOF;
extern const int CANNOT_READ_ALL_DATA;
}

namespace
{

using namespace Coordination;
using zk_test::bytes;
using test_support::hex;
using zk_test::small_allocation;
using test_support::throwsDbException;
using zk_test::throwsKeeperException;

// Returns the exact bytes Coordination::write emits for `value`, taken from an in-memory buffer,
// so they can be compared against the expected wire text.
template <typename T>
std::string written(const T & value)
{
    DB::WriteBufferFromOwnString out;
    Coordination::write(value, out);
    return out.str();
}

/// Reads a T from the bytes of `hex_text`, which it must consume exactly.
template <typename T>
T readFrom(std::string_view hex_text)
{
    const std::string data = bytes(hex_text);
    DB::ReadBufferFromString in(data);
    T value{};
    Coordination::read(value, in);
    // Checking eof catches a reader that stops early, which comparing the value alone could miss.
    EXPECT_TRUE(in.eof()) << "bytes left after reading " << hex_text;
    return value;
}

TEST(ZooKeeperIOTest, IntegersAreBigEndian)
{
    const struct
    {
        int32_t value;
        const char * wire;
    } int32_cases[] = {
        {0, "00 00 00 00"},
        {1, "00 00 00 01"},
        {-1, "FF FF FF FF"},
        {0x01020304, "01 02 03 04"},
        {INT32_MIN, "80 00 00 00"},
        {INT32_MAX, "7F FF FF FF"},
    };
    for (const auto & c : int32_cases)
    {
        // Both sides go through hex so a mismatch prints readable bytes; each case is checked in
        // both directions, write then read.
        EXPECT_EQ(hex(written(c.value)), hex(bytes(c.wire)));
        EXPECT_EQ(readFrom<int32_t>(c.wire), c.value) << c.wire;
    }

    const struct
    {
        int64_t value;
        const char * wire;
    } int64_cases[] = {
        {0, "00 00 00 00 00 00 00 00"},
        {-2, "FF FF FF FF FF FF FF FE"},
        {0x0102030405060708, "01 02 03 04 05 06 07 08"},
        {INT64_MIN, "80 00 00 00 00 00 00 00"},
    };
    for (const auto & c : int64_cases)
    {
        EXPECT_EQ(hex(written(c.value)), hex(bytes(c.wire)));
        EXPECT_EQ(readFrom<int64_t>(c.wire), c.value) << c.wire;
    }
}

TEST(ZooKeeperIOTest, BoolsAreOneByteAndAnyNonzeroByteIsTrue)
{
    EXPECT_EQ(hex(written(false)), "00");
    EXPECT_EQ(hex(written(true)), "01");
    EXPECT_FALSE(readFrom<bool>("00"));
    // Any nonzero byte decodes as true, though writing true only ever gives 01.
    for (const char * wire : {"01", "02", "FF"})
        EXPECT_TRUE(readFrom<bool>(wire)) << wire;
}

TEST(ZooKeeperIOTest, IntegersCutShortAreBufferErrors)
{
    // Three bytes of a four-byte int32: the read fails as a buffer error reporting 3 of 4 bytes,
    // not as a marshalling error.
    const std::string three = bytes("00 00 01");
    DB::ReadBufferFromString in(three);
    int32_t x = 0;
    EXPECT_TRUE(throwsDbException([&] { Coordination::read(x, in); }, DB::ErrorCodes::CANNOT_READ_ALL_DATA,
                                  "Cannot read all data. Bytes read: 3. Bytes expected: 4."));

    // An empty buffer fails with a different code from a short one, because nothing at all was
    // there for the bool's single byte.
    DB::ReadBufferFromString empty(std::string_view{});
    bool b = false;
    EXPECT_TRUE(throwsDbException([&] { Coordination::read(b, empty); }, DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF,
                                  "Attempt to read after eof"));
}

TEST(ZooKeeperIOTest, StringsAreLengthPrefixed)
{
    EXPECT_EQ(hex(written(std::string())), "00 00 00 00");
    EXPECT_EQ(hex(written(std::string("/a"))), hex(bytes("00 00 00 02, 2F 61")));
    // The embedded zero byte counts toward the length, which is 3, and is kept in the bytes.
    EXPECT_EQ(hex(written(std::string("a\0b", 3))), hex(bytes("00 00 00 03, 61 00 62")));

    EXPECT_EQ(readFrom<std::string>("00 00 00 02, 2F 61"), "/a");
    EXPECT_EQ(readFrom<std::string>("00 00 00 00"), "");
    // A length of -1 decodes as the empty string rather than an error and consumes only the four
    // length bytes; arrays treat -1 differently.
    EXPECT_EQ(readFrom<std::string>("FF FF FF FF"), "");
    EXPECT_EQ(readFrom<std::string>("00 00 00 03, 61 00 62"), std::string("a\0b", 3));
}

TEST(ZooKeeperIOTest, ReadingOverwritesTheDestination)
{
    // Three values in a row: a string of length -1, the one-byte string "b", and an array holding
    // the one string "c".
    const std::string data = bytes("FF FF FF FF, 00 00 00 01 62, 00 00 00 01, 00 00 00 01 63");
    DB::ReadBufferFromString in(data);
    std::string s = "old";
    // The -1 string replaces "old" with the empty string rather than leaving the destination as it
    // was.
    Coordination::read(s, in);
    EXPECT_EQ(s, "");
    Coordination::read(s, in);
    EXPECT_EQ(s, "b");
    std::vector<std::string> names{"x", "y"};
    // The two old elements are dropped, not appended to.
    Coordination::read(names, in);
    EXPECT_EQ(names, std::vector<std::string>{"c"});
}

/// A socket reader hands a long string over in pieces: it must be read whole, not refused.
TEST(ZooKeeperIOTest, StringsAndArraysSpanningRefillsAreReadWhole)
{
    // 300 letters cycling through a..z, so a piece reassembled out of order or with a gap fails
    // the comparison.
    std::string long_string(300, 'x');
    for (size_t i = 0; i < long_string.size(); ++i)
        long_string[i] = static_cast<char>('a' + i % 26);

    DB::WriteBufferFromOwnString out;
    Coordination::write(long_string, out);
    Coordination::write(int32_t{3}, out);
    for (const char * name : {"first", "second", "third"})
        Coordination::write(std::string(name), out);
    Coordination::write(int32_t{42}, out);
    const std::string data = out.str();

    // A window of 1 splits even the four-byte length prefixes across refills; 1000 is larger than
    // the whole data, so it arrives at once.
    for (size_t window : {1, 2, 3, 5, 64, 1000})
    {
        SCOPED_TRACE("window " + std::to_string(window));
        test_support::ChunkedReader in(data, window);
        std::string s;
        Coordination::read(s, in);
        EXPECT_EQ(s, long_string);
        std::vector<std::string> names;
        Coordination::read(names, in);
        EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
        int32_t tail = 0;
        Coordination::read(tail, in);
        EXPECT_EQ(tail, 42);
        // Reaching eof after the last int32 shows no byte was skipped or left over at any window
        // size.
        EXPECT_TRUE(in.eof());
    }
}

/// Each announced size is refused before anything of that size is allocated.
TEST(ZooKeeperIOTest, BadStringLengthsFailWithoutAllocatingThem)
{
    // Sizes are big-endian int32: FF FF FF FE is -2 and 80 00 00 00 is INT32_MIN, both negative;
    // 0x10000001 is one past 2^28 = 268435456 and 0x7FFFFFFF far past it, both too large;
    // 0x10000000 is exactly 2^28.
    const struct
    {
        const char * wire;
        const char * message;
    } cases[] = {
        {"FF FF FF FE", "Negative size while reading string from ZooKeeper (Marshalling error)"},
        {"80 00 00 00", "Negative size while reading string from ZooKeeper (Marshalling error)"},
        {"10 00 00 01, 61 62", "Too large string size while reading from ZooKeeper (Marshalling error)"},
        {"7F FF FF FF, 61 62", "Too large string size while reading from ZooKeeper (Marshalling error)"},
        /// Exactly 256 MiB passes the limit, and fails only because the data ends.
        {"10 00 00 00, 61 62", "Not enough data for string while reading from ZooKeeper (Marshalling error)"},
        {"00 00 00 05, 61 62 63", "Not enough data for string while reading from ZooKeeper (Marshalling error)"},
        {"00 00 00 01", "Not enough data for string while reading from ZooKeeper (Marshalling error)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.wire);
        const std::string data = bytes(c.wire);
        DB::ReadBufferFromString in(data);
        std::string s;
        // The scope opens after data and s exist, so the peak counts only what the read itself
        // allocates.
        test_support::AllocationScope allocations;
        EXPECT_TRUE(throwsKeeperException([&] { Coordination::read(s, in); }, ZMARSHALLINGERROR, c.message));
        // A reader that reserved the announced length first would exceed small_allocation in the
        // 2^28 case, even though it then fails.
        EXPECT_LT(allocations.peak(), small_allocation);
    }
}

TEST(ZooKeeperIOTest, ArraysAreCountedStrings)
{
    EXPECT_EQ(readFrom<std::vector<std::string>>("00 00 00 00"), std::vector<std::string>{});
    EXPECT_EQ(readFrom<std::vector<std::string>>("00 00 00 03, 00 00 00 01 61, FF FF FF FF, 00 00 00 02 62 63"),
              (std::vector<std::string>{"a", "", "bc"}));
}

TEST(ZooKeeperIOTest, BadArrayCountsFailWithoutAllocatingThem)
{
    // Nine empty strings of four zero bytes each, appended after a count so the reader finds real
    // elements before the data runs out.
    std::string nine_empty_strings;
    for (int i = 0; i < 9; ++i)
        nine_empty_strings += ", 00 00 00 00";

    // 0x0FF95B00 is 268,000,000, just below 2^28, so like 0x10000000 it passes the size check;
    // both then fail after the nine elements present.
    const struct
    {
        std::string wire;
        const char * message;
    } cases[] = {
        /// Unlike a string's length, a count of -1 is an error.
        {"FF FF FF FF", "Negative size while reading array from ZooKeeper (Marshalling error)"},
        {"80 00 00 00", "Negative size while reading array from ZooKeeper (Marshalling error)"},
        {"10 00 00 01", "Too large array size while reading from ZooKeeper (Marshalling error)"},
        /// 256 Mi elements announced, 9 present: the array grows only by what arrives.
        {"10 00 00 00" + nine_empty_strings, "Not enough data for array while reading from ZooKeeper (Marshalling error)"},
        {"0F F9 5B 00" + nine_empty_strings, "Not enough data for array while reading from ZooKeeper (Marshalling error)"},
        {"00 00 00 03, 00 00 00 01 61, 00 00 00 01 62", "Not enough data for array while reading from ZooKeeper (Marshalling error)"},
        {"00 00 00 02, 00 00 00 01 61, 00 00 00 09 62", "Not enough data for string while reading from ZooKeeper (Marshalling error)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.wire);
        const std::string data = bytes(c.wire);
        DB::ReadBufferFromString in(data);
        std::vector<std::string> names;
        test_support::AllocationScope allocations;
        // The last case fails inside the second element, and the string's own error comes out of
        // the array read unchanged.
        EXPECT_TRUE(throwsKeeperException([&] { Coordination::read(names, in); }, ZMARSHALLINGERROR, c.message));
        EXPECT_LT(allocations.peak(), small_allocation);
    }
}

/// The room for elements follows the data: an element cut short makes no room for itself.
TEST(ZooKeeperIOTest, ArrayRoomIsBoundedByTheData)
{
    // The count 0x10000000 announces 2^28 elements, but only 30 empty strings follow, then two
    // bytes of a 31st length.
    std::string wire = "10 00 00 00";
    for (int i = 0; i < 30; ++i)
        wire += ", 00 00 00 00";
    // data holds 4 + 30 * 4 + 2 = 126 bytes.
    const std::string data = bytes(wire + ", 00 00");
    DB::ReadBufferFromString in(data);
    std::vector<std::string> names;
    test_support::AllocationScope allocations;
    // The 31st element's length is cut short, so a buffer error ends the read after 2 of its 4
    // bytes.
    EXPECT_TRUE(throwsDbException([&] { Coordination::read(names, in); }, DB::ErrorCodes::CANNOT_READ_ALL_DATA,
                                  "Cannot read all data. Bytes read: 2. Bytes expected: 4."));
    // The peak stays under 8 bytes per input byte plus slack, so room grew with the 30 elements
    // present and not with the 2^28 announced.
    EXPECT_LT(allocations.peak(), 8 * data.size() + small_allocation);
}

TEST(ZooKeeperIOTest, FixedArraysCarryTheirLength)
{
    // Sixteen bytes A0..AF, so every position is distinguishable.
    std::array<char, 16> passwd{};
    for (size_t i = 0; i < passwd.size(); ++i)
        passwd[i] = static_cast<char>(0xA0 + i);
    const char * wire = "00 00 00 10, A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF";
    EXPECT_EQ(hex(written(passwd)), hex(bytes(wire)));
    EXPECT_EQ((readFrom<std::array<char, 16>>(wire)), passwd);

    // 15, 17 and -1 are all refused: the prefix must equal the array's size of 16 exactly.
    for (const char * length : {"00 00 00 0F", "00 00 00 11", "FF FF FF FF"})
    {
        const std::string data = bytes(std::string(length) + ", A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
        DB::ReadBufferFromString in(data);
        EXPECT_TRUE(throwsKeeperException([&] { Coordination::read(passwd, in); }, ZMARSHALLINGERROR,
                                          "Unexpected array size while reading from ZooKeeper (Marshalling error)"))
            << length;
    }
}

TEST(ZooKeeperIOTest, FixedArrayCutShortKeepsWhatArrived)
{
    const std::string data = bytes("00 00 00 10, 01 02");
    DB::ReadBufferFromString in(data);
    std::array<char, 16> passwd{};
    // Unlike an int32 cut short, this read does not throw: the two bytes that arrived land at the
    // start, and the rest stay zero from initialisation.
    Coordination::read(passwd, in);
    EXPECT_EQ(hex(std::string_view(passwd.data(), passwd.size())), hex(bytes("01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
}

TEST(ZooKeeperIOTest, StatIsElevenFieldsInOrder)
{
    zk_test::expectGoldenStat(readFrom<Stat>(zk_test::golden_stat));

    // The cut stops inside the last field the reader needs, and the error shows 7 of its 8 bytes
    // arrived.
    const std::string cut = bytes(zk_test::golden_stat).substr(0, 67);
    DB::ReadBufferFromString in(cut);
    Stat stat;
    EXPECT_TRUE(throwsDbException([&] { Coordination::read(stat, in); }, DB::ErrorCodes::CANNOT_READ_ALL_DATA,
                                  "Cannot read all data. Bytes read: 7. Bytes expected: 8."));
}

TEST(ZooKeeperIOTest, AclIsPermissionsSchemeAndId)
{
    const ACL acl{ACL::All, "world", "anyone"};
    // The permissions of ACL::All, 0x1F, come first, then "world" (5 bytes) and "anyone" (6
    // bytes), each after its int32 length.
    EXPECT_EQ(hex(written(acl)), hex(bytes("00 00 00 1F, 00 00 00 05 77 6F 72 6C 64, 00 00 00 06 61 6E 79 6F 6E 65")));
}

}
