#pragma once

#include <IO/ReadBuffer.h>

#include <Common/Exception.h>

#include <support/Hex.h>
#include <support/WindowedInput.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

/// Case tables for the text readers: each case runs in windows of 1, 3 and 16 bytes and whole,
/// and must give the same value, leave the same bytes unread and fail with the same code and
/// message in all of them.

namespace io_test
{

/// What a reader leaves behind. `code` 0 means it did not throw.
struct Outcome
{
    std::string value = {};
    std::string rest = {};
    int code = 0;
    std::string message = {};

    bool operator==(const Outcome &) const = default;
};

inline std::ostream & operator<<(std::ostream & out, const Outcome & outcome)
{
    return out << "value [" << test_support::hex(outcome.value) << "] rest [" << test_support::hex(outcome.rest)
               << "] code " << outcome.code << " \"" << outcome.message << "\"";
}

struct ReaderCase
{
    std::string input;
    Outcome expected;
};

/// Appends what it reads to the string; what it appended before throwing stays.
using Reader = std::function<void(std::string & value, DB::ReadBuffer & buf)>;

inline Outcome run(const Reader & reader, DB::ReadBuffer & buf)
{
    Outcome outcome;
    try
    {
        reader(outcome.value, buf);
    }
    catch (const DB::Exception & e)
    {
        outcome.code = e.code();
        outcome.message = e.message();
    }
    outcome.rest = test_support::unread(buf);
    return outcome;
}

inline void checkInAllWindows(const std::string & reader_name, const Reader & reader, const std::vector<ReaderCase> & cases)
{
    for (const auto & c : cases)
        for (size_t window : test_support::reader_windows)
        {
            SCOPED_TRACE(reader_name + " on [" + test_support::hex(c.input) + "], window " + std::to_string(window));
            auto buf = test_support::makeWindowedReader(c.input, window);
            EXPECT_EQ(run(reader, *buf), c.expected);
        }
}

}
