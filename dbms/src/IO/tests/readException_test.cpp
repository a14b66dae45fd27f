#include "ExceptionRecord.h"
#include "ReaderCases.h"

#include <IO/ReadHelpers.h>

#include <support/AllocationCounter.h>
#include <support/DbException.h>

#include <gtest/gtest.h>

namespace DB::ErrorCodes
{
extern const int ATTEMPT_TO_READ_AFTER_EOF;
extern const int CANNOT_READ_ALL_DATA;
extern const int TOO_DEEP_RECURSION;
}

namespace
{

using namespace std::literals;
using io_test::binaryString;
using io_test::exceptionRecord;
using io_test::Outcome;
using io_test::varUInt;

namespace ErrorCodes = DB::ErrorCodes;

/// The chain as "code: message" lines, outermost first.
std::string describe(const DB::Exception & e)
{
    std::string out;
    for (const Poco::Exception * level = &e; level; level = level->nested())
        out += std::to_string(level->code()) + ": " + level->message() + "\n";
    return out;
}

/// Reads a record into an exception that already holds one, so that a failure shows whether it
/// was left alone.
io_test::Reader readInto(const std::string & additional_message)
{
    return [additional_message](std::string & value, DB::ReadBuffer & buf)
    {
        DB::Exception e("untouched", 7);
        try
        {
            DB::readException(e, buf, additional_message);
        }
        catch (...)
        {
            value = describe(e);
            throw;
        }
        value = describe(e);
    };
}

const std::string untouched = "7: untouched\n";

std::string chainOf(size_t records)
{
    std::string out;
    for (size_t level = 0; level < records; ++level)
        out += exceptionRecord(static_cast<Int32>(level), "DB::Exception", std::to_string(level), "", level + 1 < records);
    return out;
}

TEST(ExceptionReaderTest, ComposesTheMessageFromNameMessageAndTrace)
{
    io_test::checkInAllWindows("readException", readInto("Received from peer"), {
        {exceptionRecord(60, "DB::Exception", "Table is missing", "", 0) + "rest",
         {"60: Received from peer. Table is missing.\n", "rest"}},
        {exceptionRecord(1000, "Poco::Exception", "I/O error", "0. frame", 0),
         {"1000: Received from peer. Poco::Exception. I/O error. Stack trace:\n\n0. frame\n", ""}},
        {exceptionRecord(210, "DB::NetException", "refused", "T", 0),
         {"210: Received from peer. DB::NetException. refused. Stack trace:\n\nT\n", ""}},
        {exceptionRecord(-5, "DB::Exception", "negative", "", 0), {"-5: Received from peer. negative.\n", ""}},
    });
    io_test::checkInAllWindows("readException", readInto(""), {
        /// Only "DB::Exception" is left out; an empty name still writes its ". ".
        {exceptionRecord(0, "", "", "", 0), {"0: . .\n", ""}},
        {exceptionRecord(3, "DB::Exception", "m", "", 0), {"3: m.\n", ""}},
    });
}

TEST(ExceptionReaderTest, NestedRecordsKeepTheirCodesWithoutTheAdditionalMessage)
{
    const std::string two_levels = exceptionRecord(1, "DB::Exception", "outer", "", 1)
        + exceptionRecord(2, "Poco::Exception", "middle", "t", 1) + exceptionRecord(3, "DB::Exception", "inner", "", 0);
    const std::string expected = "1: Peer. outer.\n2: Poco::Exception. middle. Stack trace:\n\nt\n3: inner.\n";
    std::string any_flag = two_levels;
    any_flag[4 + 14 + 6 + 1] = 2;
    std::string top_bit_flag = two_levels;
    top_bit_flag[4 + 14 + 6 + 1] = '\x80';

    io_test::checkInAllWindows("readException", readInto("Peer"), {
        {two_levels + "x", {expected, "x"}},
        /// Any non-zero flag means a nested record follows.
        {any_flag, {expected, ""}},
        {top_bit_flag, {expected, ""}},
    });
}

TEST(ExceptionReaderTest, ChainsAreBoundedAt100NestedRecords)
{
    std::string deepest_expected;
    for (size_t level = 0; level < 101; ++level)
        deepest_expected += std::to_string(level) + ": " + std::to_string(level) + ".\n";
    const std::string one_more = chainOf(102);
    /// The reader stops after the flag of the 101st nested record.
    const std::string unread_of_one_more = one_more.substr(chainOf(101).size());

    io_test::checkInAllWindows("readException", readInto(""), {
        {chainOf(101), {deepest_expected, ""}},
        {one_more, {untouched, unread_of_one_more, ErrorCodes::TOO_DEEP_RECURSION,
                    "Exception record nested deeper than 100 levels"}},
    });
}

/// Each level's message is copied a fixed number of times, not once more for every level above it
/// (which would come to about 50 times the input here).
TEST(ExceptionReaderTest, LinkingTheChainCopiesEachLevelOnlyOnce)
{
    std::string chain;
    for (int level = 0; level < 101; ++level)
        chain += exceptionRecord(level, "DB::Exception", std::string(2048, 'm'), "", level < 100);

    auto buf = test_support::makeWindowedReader(chain, 0);
    DB::Exception e;
    {
        test_support::AllocationScope allocations;
        DB::readException(e, *buf, "");
        EXPECT_LT(allocations.total(), 16 * chain.size());
    }
    size_t depth = 0;
    for (const Poco::Exception * level = &e; level; level = level->nested(), ++depth)
        EXPECT_EQ(level->code(), static_cast<int>(depth));
    EXPECT_EQ(depth, 101);
}

TEST(ExceptionReaderTest, TruncatedRecordsFailAndLeaveTheExceptionAlone)
{
    const std::string record = exceptionRecord(60, "DB::Exception", "message", "", 1) + exceptionRecord(61, "N", "nested", "", 0);
    const int ALL_DATA = ErrorCodes::CANNOT_READ_ALL_DATA;
    auto all_data = [](size_t read, size_t expected)
    {
        return "Cannot read all data. Bytes read: " + std::to_string(read) + ". Bytes expected: " + std::to_string(expected) + ".";
    };
    io_test::checkInAllWindows("readException", readInto(""), {
        {"", {untouched, "", ALL_DATA, all_data(0, 4)}},
        {record.substr(0, 3), {untouched, "", ALL_DATA, all_data(3, 4)}},
        {record.substr(0, 4), {untouched, "", ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof"}},
        {record.substr(0, 10), {untouched, "", ALL_DATA, all_data(5, 13)}},
        /// Without the nested flag.
        {record.substr(0, 4 + 14 + 8 + 1), {untouched, "", ALL_DATA, all_data(0, 1)}},
        /// Inside the nested record.
        {record.substr(0, record.size() - 3), {untouched, "", ALL_DATA, all_data(5, 6)}},
        /// A string count whose bytes all have the high bit set runs into the end.
        {record.substr(0, 4) + "\xFF\xFF", {untouched, "", ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof"}},
    });
}

TEST(ExceptionReaderTest, StringCountsAreLimitedAndAllocatedOnlyAsBytesArrive)
{
    /// A count above the limit throws a Poco::Exception before any byte of the string is read.
    const std::string too_large = exceptionRecord(1, "", "", "", 0).substr(0, 4) + varUInt(0x1000000) + "abc";
    for (size_t window : test_support::reader_windows)
    {
        SCOPED_TRACE(window);
        auto buf = test_support::makeWindowedReader(too_large, window);
        DB::Exception e("untouched", 7);
        try
        {
            DB::readException(e, *buf, "");
            ADD_FAILURE() << "no exception";
        }
        catch (const DB::Exception & caught)
        {
            ADD_FAILURE() << "a DB::Exception: " << caught.message();
        }
        catch (const Poco::Exception & caught)
        {
            EXPECT_EQ(caught.displayText(), "Exception: Too large string size.");
            EXPECT_EQ(caught.code(), 0);
        }
        EXPECT_EQ(describe(e), untouched);
        EXPECT_EQ(test_support::unread(*buf), "abc");
    }

    /// The largest count allowed, then the record ends: reading fails without taking 16 MiB.
    const std::string claims_16_mib = exceptionRecord(1, "", "", "", 0).substr(0, 4) + varUInt(0xFFFFFF) + "abc";
    for (size_t window : test_support::reader_windows)
    {
        SCOPED_TRACE(window);
        auto buf = test_support::makeWindowedReader(claims_16_mib, window);
        DB::Exception e;
        test_support::AllocationScope allocations;
        EXPECT_DB_EXCEPTION(DB::readException(e, *buf, ""), ErrorCodes::CANNOT_READ_ALL_DATA,
                            "Cannot read all data. Bytes read: 3. Bytes expected: 16777215.");
        EXPECT_LT(allocations.peak(), 64 * 1024);
    }
}

TEST(BinaryReaderTest, VarUIntTakesAtMostNineBytes)
{
    const struct
    {
        std::string input;
        UInt64 value;
        std::string rest;
    } cases[] = {
        {"\x00x"s, 0, "x"},
        {"\x7F", 0x7F, ""},
        {"\x80\x01", 0x80, ""},
        {"\xFF\xFF\x03", 0xFFFF, ""},
        {varUInt(0xFFFFFF), 0xFFFFFF, ""},
        {std::string(8, '\xFF') + "\x7F", 0x7FFFFFFFFFFFFFFF, ""},
        /// The ninth byte ends the number whatever its high bit says.
        {std::string(8, '\xFF') + "\x81" + "X", (UInt64{1} << 57) - 1, "X"},
        {std::string(8, '\x80') + "\xFF\x01", UInt64{0x7F} << 56, "\x01"},
    };
    for (const auto & c : cases)
        for (size_t window : test_support::reader_windows)
        {
            SCOPED_TRACE(test_support::hex(c.input) + ", window " + std::to_string(window));
            /// Behind the number, so that the whole input has 9 bytes in its window and takes the
            /// fast path, and the small windows the careful one.
            const std::string input = c.input + "........";
            auto buf = test_support::makeWindowedReader(input, window);
            UInt64 x = 1;
            DB::readVarUInt(x, *buf);
            EXPECT_EQ(x, c.value);
            EXPECT_EQ(test_support::unread(*buf), c.rest + "........");
        }
}

TEST(ExceptionReaderTest, ReadAndThrowRethrowsTheRecordOrTheReadingError)
{
    const std::string record = exceptionRecord(60, "DB::Exception", "outer", "", 1) + exceptionRecord(61, "N", "inner", "", 0);
    /// The code and the count of the name's 13 bytes, none of which follow.
    const std::string truncated = record.substr(0, 5);
    for (size_t window : test_support::reader_windows)
    {
        SCOPED_TRACE(window);
        auto buf = test_support::makeWindowedReader(record, window);
        try
        {
            DB::readAndThrowException(*buf, "From peer");
        }
        catch (const DB::Exception & e)
        {
            EXPECT_EQ(describe(e), "60: From peer. outer.\n61: N. inner.\n");
        }

        buf = test_support::makeWindowedReader(truncated, window);
        EXPECT_DB_EXCEPTION(DB::readAndThrowException(*buf, "From peer"), ErrorCodes::CANNOT_READ_ALL_DATA,
                            "Cannot read all data. Bytes read: 0. Bytes expected: 13.");
    }
}

}
