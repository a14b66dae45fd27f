#include <IO/ReadHelpers.h>

#include <common/DateLUTImpl.h>

#include <support/Hex.h>
#include <support/WindowedInput.h>

#include "ReaderCases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace DB::ErrorCodes
{
extern const int CANNOT_PARSE_DATE;
extern const int CANNOT_PARSE_DATETIME;
}

namespace
{

using namespace std::literals;
using test_support::hex;
using test_support::makeWindowedReader;
using test_support::reader_windows;
using test_support::unread;
using io_test::Outcome;

/// Runs both forms of a reader, given as one that takes the form as a flag and returns the value
/// as text, and checks that they agree: the throwing one fails where the other returns false,
/// and both consume the same bytes.
using Reader = std::function<std::string(DB::ReadBuffer &, bool throwing, bool & ok)>;

void checkCases(const Reader & reader, const std::vector<std::pair<std::string, Outcome>> & cases)
{
    for (const auto & [input, expected] : cases)
        for (size_t window : reader_windows)
        {
            SCOPED_TRACE(testing::Message() << "[" << hex(input) << "], window " << window);

            auto buf = makeWindowedReader(input, window);
            const auto read_throwing = [&](std::string & value, DB::ReadBuffer & in)
            {
                bool ok = true;
                value = reader(in, true, ok);
            };
            EXPECT_EQ(io_test::run(read_throwing, *buf), expected);

            Outcome returned;
            auto try_buf = makeWindowedReader(input, window);
            bool ok = false;
            EXPECT_NO_THROW(returned.value = reader(*try_buf, false, ok));
            returned.rest = unread(*try_buf);
            EXPECT_EQ(ok, expected.code == 0);
            EXPECT_EQ(returned.rest, expected.rest);
            if (ok)
            {
                EXPECT_EQ(returned.value, expected.value);
            }
        }
}

std::string readDate(DB::ReadBuffer & buf, bool throwing, bool & ok)
{
    LocalDate date(0, 0, 0);
    if (throwing)
        DB::readDateTextFallback<void>(date, buf);
    else
        ok = DB::readDateTextFallback<bool>(date, buf);
    return std::to_string(date.year()) + "-" + std::to_string(date.month()) + "-" + std::to_string(date.day());
}

TEST(ReadDateTextTest, ValuesFailuresAndWhereReadingStops)
{
    const Outcome too_short{"", "", DB::ErrorCodes::CANNOT_PARSE_DATE, "Cannot parse date: value is too short"};
    const auto failsLeaving = [&](std::string rest)
    {
        Outcome outcome = too_short;
        outcome.rest = std::move(rest);
        return outcome;
    };
    checkCases(readDate, {
        {"2019-01-05", {"2019-1-5"}},
        {"2019/1/5 ", {"2019-1-5", " "}},
        {"2019x1y5", {"2019-1-5"}},
        /// Separators may be digits, and nothing checks month or day.
        {"2019011205", {"2019-11-5"}},
        {"2019-13-45", {"2019-13-45"}},
        {"2019-01-050", {"2019-1-5", "0"}},
        {"2019-12-31,x", {"2019-12-31", ",x"}},
        {"20190105", too_short},
        {"19-01-05", failsLeaving("-01-05")},
        {"2019-x", failsLeaving("x")},
        {"2019-01-", too_short},
        {"2019", too_short},
        {"", too_short},
    });
}

/// The tests read dates in UTC; the table of the zone is built once.
const DateLUTImpl & utcTable()
{
    static const std::unique_ptr<DateLUTImpl> table = []
    {
        setenv("TZ", "UTC", 1);
        return std::make_unique<DateLUTImpl>();
    }();
    return *table;
}

std::string readDateTime(DB::ReadBuffer & buf, bool throwing, bool & ok)
{
    time_t datetime = -1;
    if (throwing)
        DB::readDateTimeTextFallback<void>(datetime, buf, utcTable());
    else
        ok = DB::readDateTimeTextFallback<bool>(datetime, buf, utcTable());
    return std::to_string(datetime);
}

TEST(ReadDateTimeTextTest, ValuesFailuresAndWhereReadingStops)
{
    const int DATETIME = DB::ErrorCodes::CANNOT_PARSE_DATETIME;
    const auto fails = [&](std::string rest) { return Outcome{"", std::move(rest), DATETIME, "Cannot parse datetime"}; };
    /// The message shows exactly the bytes that were read, zero bytes included.
    const auto failsShowing = [&](std::string read) { return Outcome{"", "", DATETIME, "Cannot parse datetime " + read}; };

    checkCases(readDateTime, {
        {"2015-01-01 01:02:03", {"1420074123"}},
        {"2015x01y01z01w02v03", {"1420074123"}},
        {"2015-01-01 01:02:03.5", {"1420074123", ".5"}},
        {"0000-00-00 00:00:00", {"0"}},
        /// A day past the end of its month runs into the next; dates outside the table are its first day.
        {"2015-02-30 00:00:00", {"1425254400"}},
        {"1969-12-31 23:59:59", {"86399"}},
        {"2015-00-10 00:00:10", {"10"}},
        {"2106-01-01 00:00:00", {"0"}},
        {"2105-12-31 23:59:59", {"4291747199"}},
        {"1234567890", {"1234567890"}},
        {"12345678901", {"1234567890", "1"}},
        {"12345", {"12345"}},
        {"12345 ", {"12345", " "}},
        {"0000000001,", {"1", ","}},
        {"123", fails("")},
        {"123-", fails("-")},
        {"2015", fails("")},
        {"", fails("")},
        {"abc", fails("abc")},
        {"2015-01", failsShowing("2015-01")},
        {"2015-1-1 1:2:3", failsShowing("2015-1-1 1:2:3")},
        {"2015-01-01\0\0"s, failsShowing("2015-01-01\0\0"s)},
    });
}

}
