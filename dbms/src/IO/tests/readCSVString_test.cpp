/*
 * Checks how one CSV field is read into a String or a PaddedPODArray: where an unquoted field
 * stops and which blanks it drops, how single- and double-quoted fields end, how the settings pick
 * quotes and delimiter, and what empty input does. Each ReaderCase pairs an input with the
 * expected value and unread rest. checkInAllWindows runs a reader over every window size, so a
 * result that changed with where the buffer refills would fail. checkBothSinks sends the same
 * cases through both sink types.
 */
#include "ReaderCases.h"

#include <IO/ReadHelpers.h>

#include <support/DbException.h>

#include <gtest/gtest.h>

namespace DB::ErrorCodes
{
extern const int ATTEMPT_TO_READ_AFTER_EOF;
}

namespace
{

using namespace std::literals;
using io_test::checkInAllWindows;
using io_test::Outcome;
using io_test::ReaderCase;

// Only the delimiter and the two quote flags are set; every other CSV setting keeps its default.
DB::FormatSettings::CSV csvSettings(char delimiter, bool single_quotes, bool double_quotes)
{
    DB::FormatSettings::CSV settings;
    settings.delimiter = delimiter;
    settings.allow_single_quotes = single_quotes;
    settings.allow_double_quotes = double_quotes;
    return settings;
}

const DB::FormatSettings::CSV comma_both_quotes = csvSettings(',', true, true);

/// The String and the PaddedPODArray forms must read the same.
void checkBothSinks(const DB::FormatSettings::CSV & settings, const std::vector<ReaderCase> & cases)
{
    checkInAllWindows("readCSVString", [&](std::string & s, DB::ReadBuffer & buf) { DB::readCSVString(s, buf, settings); }, cases);
    // The array is copied into s on failure too, so a partial append before the exception is
    // compared with the case's expected value.
    checkInAllWindows(
        "readCSVStringInto<PaddedPODArray>",
        [&](std::string & s, DB::ReadBuffer & buf)
        {
            DB::PaddedPODArray<UInt8> array;
            try
            {
                DB::readCSVStringInto(array, buf, settings);
            }
            catch (...)
            {
                s.assign(array.begin(), array.end());
                // Rethrowing lets checkInAllWindows record the error code and message.
                throw;
            }
            s.assign(array.begin(), array.end());
        },
        cases);
}

// Trailing spaces and tabs are dropped only when a delimiter or a line end stops the field: "abc
// \t\r\n" gives "abc" and leaves "\r\n", while "abc " at the input's end stays whole. Leading
// blanks are kept, as " abc" shows.
TEST(CSVStringReaderTest, UnquotedFieldsEndAtDelimiterOrLineAndLoseTrailingBlanks)
{
    checkBothSinks(comma_both_quotes, {
        {"abc,def", {"abc", ",def"}},
        {",def", {"", ",def"}},
        {"abc  ,", {"abc", ","}},
        {"abc \t\r\n", {"abc", "\r\n"}},
        {"abc\nx", {"abc", "\nx"}},
        {" abc", {" abc", ""}},
        /// No stop byte: the input's end keeps the trailing blanks.
        {"abc ", {"abc ", ""}},
        {" \t,", {"", ","}},
        {"a\"b'c\\d,", {"a\"b'c\\d", ","}},
        /// Longer than a 16-byte block, the stop in the second one.
        {"0123456789abcdefghij ,", {"0123456789abcdefghij", ","}},
    });
}

TEST(CSVStringReaderTest, QuotedFieldsDoubleTheirQuoteAndHaveNoEscapes)
{
    checkBothSinks(comma_both_quotes, {
        {"\"a,b\"", {"a,b", ""}},
        {"\"a\"\"b\",", {"a\"b", ","}},
        {"\"a\"x", {"a", "x"}},
        {"'a'", {"a", ""}},
        {"'it''s',", {"it's", ","}},
        {"'a\"b'", {"a\"b", ""}},
        {"\"abc", {"abc", ""}},
        {"\"\"", {"", ""}},
        {"\"\"\"", {"\"", ""}},
        {"\"a\\\"b\"", {"a\\", "b\""}},
        {"\"line\r\nfeed, and more\"\n", {"line\r\nfeed, and more", "\n"}},
        {"\"  \" ,", {"  ", " ,"}},
        {"\"\"\"\"\"\"", {"\"\"", ""}},
    });
}

// A quote character that is switched off is read as a plain byte, so the delimiter inside it ends
// the field.
TEST(CSVStringReaderTest, SettingsChooseQuotesAndDelimiter)
{
    checkBothSinks(csvSettings(',', false, true), {
        {"'a'", {"'a'", ""}},
        {"'a,b'", {"'a", ",b'"}},
        {"\"a,b\"", {"a,b", ""}},
    });
    checkBothSinks(csvSettings(',', true, false), {
        {"\"a,b\"", {"\"a", ",b\""}},
        {"'a,b'", {"a,b", ""}},
    });
    checkBothSinks(csvSettings('\t', true, true), {
        {"a b\tc", {"a b", "\tc"}},
        {"a,b \t", {"a,b", "\t"}},
        {"\tc", {"", "\tc"}},
    });
    /// A delimiter that is a quote character ends an empty field before it can open a quote.
    checkBothSinks(csvSettings('"', true, true), {
        {"\"a\"", {"", "\"a\""}},
        {"a\"b", {"a", "\"b"}},
    });
}

// Empty input throws ATTEMPT_TO_READ_AFTER_EOF through both sinks.
TEST(CSVStringReaderTest, EmptyInputFailsWithNothingChanged)
{
    const Outcome eof{"", "", DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof"};
    checkBothSinks(comma_both_quotes, {{"", eof}});

    // A string that already holds text must come back unchanged after the failed read.
    std::string s = "kept";
    auto buf = test_support::makeWindowedReader("", 0);
    EXPECT_DB_EXCEPTION(DB::readCSVStringInto(s, *buf, comma_both_quotes), DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF,
                        "Attempt to read after eof");
    EXPECT_EQ(s, "kept");
}

/// Reading a record field by field into one sink: a blank field must not eat the blanks that an
/// earlier field kept, and a field's trim must stop where its own bytes start.
TEST(CSVStringReaderTest, TrimTouchesOnlyWhatTheCallAppended)
{
    struct Case
    {
        std::string before;
        std::string input;
        std::string after;
    };
    // The text in before stands for earlier fields; after is what the sink must hold. "x " then
    // "abc ," gives "x abc": only the blank after abc goes, and a blank or empty quoted field
    // leaves "x " as it was.
    const Case cases[] = {
        {"x ", " ,", "x "},
        {"x \t", " \t,", "x \t"},
        {"x ", "abc ,", "x abc"},
        {"x ", "\"\" ,", "x "},
    };
    for (const auto & c : cases)
        for (size_t window : test_support::reader_windows)
        {
            SCOPED_TRACE("[" + c.before + "] then [" + c.input + "], window " + std::to_string(window));
            std::string s = c.before;
            auto buf = test_support::makeWindowedReader(c.input, window);
            DB::readCSVStringInto(s, *buf, comma_both_quotes);
            EXPECT_EQ(s, c.after);

            DB::PaddedPODArray<UInt8> array;
            array.insert(reinterpret_cast<const UInt8 *>(c.before.data()),
                         reinterpret_cast<const UInt8 *>(c.before.data() + c.before.size()));
            // A fresh reader, because the first one has consumed the input.
            buf = test_support::makeWindowedReader(c.input, window);
            DB::readCSVStringInto(array, *buf, comma_both_quotes);
            EXPECT_EQ(std::string(array.begin(), array.end()), c.after);
        }
}

}
