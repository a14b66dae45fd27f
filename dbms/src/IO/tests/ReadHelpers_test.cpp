#include <IO/ReadHelpers.h>

#include <IO/BufferWithOwnMemory.h>
#include <IO/ReadBufferFromString.h>
#include <IO/WriteBufferFromString.h>
#include <IO/WriteHelpers.h>

#include <Common/Exception.h>

#include <support/ChunkedReader.h>
#include <support/DbException.h>
#include <support/Hex.h>
#include <support/WindowedInput.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace DB::ErrorCodes
{
extern const int CANNOT_PARSE_ESCAPE_SEQUENCE;
extern const int CANNOT_PARSE_QUOTED_STRING;
extern const int CANNOT_PARSE_INPUT_ASSERTION_FAILED;
extern const int CANNOT_READ_ALL_DATA;
}

namespace
{

using namespace std::literals;
using test_support::ChunkedReader;
using test_support::hex;
using test_support::unread;

namespace ErrorCodes = DB::ErrorCodes;

/// Window sizes that put every byte of a short input at the start and at the end of a window,
/// and split a 16-byte block of the stop-byte search; 0 stands for the whole input in one piece.
constexpr size_t windows[] = {1, 2, 3, 5, 15, 16, 17, 0};

/// Serves its input in windows of its own memory, which has the padding of an owned buffer
/// behind it, so the readers may copy whole blocks out of it.
class PaddedChunkedReader : public DB::BufferWithOwnMemory<DB::ReadBuffer>
{
public:
    PaddedChunkedReader(std::string_view data_, size_t window_)
        : DB::BufferWithOwnMemory<DB::ReadBuffer>(window_), data(data_), window(window_)
    {
    }

private:
    bool nextImpl() override
    {
        if (delivered == data.size())
            return false;
        const size_t size = std::min(window, data.size() - delivered);
        /// Put the window at the end of the memory, so a block copy reads into the padding.
        char * begin = internal_buffer.end() - size;
        ::memcpy(begin, data.data() + delivered, size);
        /// What follows the window is not input: a reader that shows it has a fault.
        ::memset(internal_buffer.end(), '#', 15);
        working_buffer = Buffer(begin, begin + size);
        delivered += size;
        return true;
    }

    std::string_view data;
    size_t window;
    size_t delivered = 0;
};

/// What a reader leaves behind: the value, the unread input and the failure, if any.
struct Outcome
{
    std::string value = {};
    std::string rest = {};
    int code = 0;
    std::string message = {};

    bool operator==(const Outcome &) const = default;
};

std::ostream & operator<<(std::ostream & out, const Outcome & outcome)
{
    return out << "value [" << hex(outcome.value) << "] rest [" << hex(outcome.rest) << "] code " << outcome.code
               << " \"" << outcome.message << "\"";
}

using StringReader = void (*)(std::string &, DB::ReadBuffer &);

Outcome run(StringReader reader, DB::ReadBuffer & buf)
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
    outcome.rest = unread(buf);
    return outcome;
}

struct ReaderCase
{
    const char * reader_name;
    StringReader reader;
    std::string input;
    Outcome expected;
};

/// Every case must come out the same whatever the windows the input arrives in.
void checkInAllWindows(const std::vector<ReaderCase> & cases)
{
    for (const auto & c : cases)
        for (size_t window : windows)
        {
            SCOPED_TRACE(std::string(c.reader_name) + " on [" + hex(c.input) + "], window " + std::to_string(window));
            auto buf = test_support::makeWindowedReader(c.input, window);
            EXPECT_EQ(run(c.reader, *buf), c.expected);
        }
}

#define READER(f) #f, [](std::string & s, DB::ReadBuffer & buf) { DB::f(s, buf); }
#define SKIPPER(f) #f, [](std::string &, DB::ReadBuffer & buf) { DB::f(buf); }

const int QUOTED = ErrorCodes::CANNOT_PARSE_QUOTED_STRING;
const std::string no_opening_quote = "Cannot parse quoted string: expected opening quote";
const std::string no_closing_quote = "Cannot parse quoted string: expected closing quote";

TEST(QuotedStringReaderTest, ValuesEscapesAndWhereReadingStops)
{
    checkInAllWindows({
        {READER(readQuotedString), "'abc'def", {"abc", "def"}},
        {READER(readQuotedString), "''", {"", ""}},
        {READER(readQuotedString), "'it''s'", {"it", "'s'"}},
        {READER(readQuotedStringWithSQLStyle), "'it''s'", {"it's", ""}},
        {READER(readQuotedStringWithSQLStyle), "''''", {"'", ""}},
        {READER(readQuotedStringWithSQLStyle), "'a'b", {"a", "b"}},
        {READER(readQuotedString), "'a\\'b'", {"a'b", ""}},
        {READER(readQuotedStringWithSQLStyle), "'a\\'b'", {"a'b", ""}},
        {READER(readQuotedString), "'a\\\\b'", {"a\\b", ""}},
        {READER(readQuotedString), "'\\x41\\x4a'", {"AJ", ""}},
        {READER(readQuotedString), "'\\xff\\x00'", {"\xff\0"s, ""}},
        {READER(readQuotedString), "'\\xZZ'", {"\xEF", ""}},
        {READER(readQuotedString), "'\\N'", {"", ""}},
        {READER(readQuotedString), "'\\q\\\"\\`'", {"q\"`", ""}},
        {READER(readQuotedString), "'\\0\\a\\b\\e\\f\\n\\r\\t\\v'", {"\0\a\b\x1B\f\n\r\t\v"s, ""}},
        {READER(readQuotedString), "'a\r\n\tb'\n", {"a\r\n\tb", "\n"}},
        {READER(readQuotedString), "'\"`'", {"\"`", ""}},
        {READER(readDoubleQuotedString), "\"a\"\"b\"", {"a", "\"b\""}},
        {READER(readDoubleQuotedStringWithSQLStyle), "\"a\"\"b\"", {"a\"b", ""}},
        {READER(readDoubleQuotedString), "\"it's\\\"\"", {"it's\"", ""}},
        {READER(readBackQuotedString), "`a``b`", {"a", "`b`"}},
        {READER(readBackQuotedStringWithSQLStyle), "`a``b`", {"a`b", ""}},
        {READER(readBackQuotedString), "`x\\`y`z", {"x`y", "z"}},
    });
}

TEST(QuotedStringReaderTest, FailuresKeepWhatWasConsumed)
{
    const int ESCAPE = ErrorCodes::CANNOT_PARSE_ESCAPE_SEQUENCE;
    checkInAllWindows({
        {READER(readQuotedString), "", {"", "", QUOTED, no_opening_quote}},
        {READER(readQuotedString), "abc'", {"", "abc'", QUOTED, no_opening_quote}},
        {READER(readQuotedString), " 'a'", {"", " 'a'", QUOTED, no_opening_quote}},
        {READER(readDoubleQuotedString), "'a'", {"", "'a'", QUOTED, no_opening_quote}},
        {READER(readBackQuotedStringWithSQLStyle), "\"a\"", {"", "\"a\"", QUOTED, no_opening_quote}},
        {READER(readQuotedString), "'", {"", "", QUOTED, no_closing_quote}},
        {READER(readQuotedString), "'abc", {"abc", "", QUOTED, no_closing_quote}},
        {READER(readDoubleQuotedString), "\"abc'", {"abc'", "", QUOTED, no_closing_quote}},
        /// The doubled quote is content, so the string is still open.
        {READER(readQuotedStringWithSQLStyle), "'ab''", {"ab'", "", QUOTED, no_closing_quote}},
        {READER(readQuotedString), "'abc\\", {"abc", "", ESCAPE, "Cannot parse escape sequence"}},
        /// The quote is taken as the second digit; then the string has no end.
        {READER(readQuotedString), "'\\x4'", {"?", "", QUOTED, no_closing_quote}},
        {READER(readQuotedString), "'\\x4", {"", "", ErrorCodes::CANNOT_READ_ALL_DATA,
                                              "Cannot read all data. Bytes read: 1. Bytes expected: 2."}},
        {READER(readQuotedString), "'\\x", {"", "", ErrorCodes::CANNOT_READ_ALL_DATA,
                                             "Cannot read all data. Bytes read: 0. Bytes expected: 2."}},
    });
}

TEST(EscapedStringReaderTest, ValuesEscapesAndWhereReadingStops)
{
    const int ESCAPE = ErrorCodes::CANNOT_PARSE_ESCAPE_SEQUENCE;
    checkInAllWindows({
        {READER(readEscapedString), "a\\tb\tc", {"a\tb", "\tc"}},
        {READER(readEscapedString), "a\\\tb\tc", {"a\tb", "\tc"}},
        {READER(readEscapedString), "a\\\nb\nc", {"a\nb", "\nc"}},
        {READER(readEscapedString), "ab\ncd", {"ab", "\ncd"}},
        {READER(readEscapedString), "a\r\nb", {"a\r", "\nb"}},
        {READER(readEscapedString), "\\N\t", {"", "\t"}},
        {READER(readEscapedString), "it\\'s 'q' \\\\", {"it's 'q' \\", ""}},
        {READER(readEscapedString), "\\x41\\x4A\\x4a", {"AJJ", ""}},
        {READER(readEscapedString), "", {"", ""}},
        {READER(readEscapedString), "\t", {"", "\t"}},
        {READER(readEscapedString), "a\\", {"a", "", ESCAPE, "Cannot parse escape sequence"}},
        {READER(readEscapedStringUntilEOL), "a\tb\\nc\nd", {"a\tb\nc", "\nd"}},
        {READER(readEscapedStringUntilEOL), "a\\\nb\r\n", {"a\nb\r", "\n"}},
        {READER(readEscapedStringUntilEOL), "a\\", {"a", "", ESCAPE, "Cannot parse escape sequence"}},
    });
}

TEST(PlainStringReaderTest, ValuesAndWhereReadingStops)
{
    checkInAllWindows({
        {READER(readString), "a\\tb\tc", {"a\\tb", "\tc"}},
        {READER(readString), "ab\ncd", {"ab", "\ncd"}},
        {READER(readString), "a'b\"\r\n", {"a'b\"\r", "\n"}},
        {READER(readString), "abc", {"abc", ""}},
        {READER(readString), "", {"", ""}},
        {READER(readStringUntilEOF), "a\tb\\\nc\0"s, {"a\tb\\\nc\0"s, ""}},
        {READER(readStringUntilEOF), "", {"", ""}},
    });
}

TEST(LineSkipperTest, WhereSkippingStops)
{
    checkInAllWindows({
        {SKIPPER(skipToNextLineOrEOF), "ab\ncd", {"", "cd"}},
        {SKIPPER(skipToNextLineOrEOF), "ab\\\ncd", {"", "cd"}},
        {SKIPPER(skipToNextLineOrEOF), "\n\n", {"", "\n"}},
        {SKIPPER(skipToNextLineOrEOF), "abc", {"", ""}},
        {SKIPPER(skipToNextLineOrEOF), "", {"", ""}},
        {SKIPPER(skipToUnescapedNextLineOrEOF), "ab\\\ncd\nef", {"", "ef"}},
        {SKIPPER(skipToUnescapedNextLineOrEOF), "a\\\\\nb", {"", "b"}},
        {SKIPPER(skipToUnescapedNextLineOrEOF), "a\\\\\\\nb\nc", {"", "c"}},
        {SKIPPER(skipToUnescapedNextLineOrEOF), "ab\\", {"", ""}},
        {SKIPPER(skipToUnescapedNextLineOrEOF), "\\", {"", ""}},
    });
}

TEST(StringReaderTest, StringFormsClearAndIntoFormsAppend)
{
    std::string s = "zzz";
    DB::ReadBufferFromString cleared("'a'"sv);
    DB::readQuotedString(s, cleared);
    EXPECT_EQ(s, "a");

    DB::ReadBufferFromString quoted("'b'"sv);
    DB::readQuotedStringInto<false>(s, quoted);
    EXPECT_EQ(s, "ab");

    DB::ReadBufferFromString escaped("c\\td\te"sv);
    DB::readEscapedStringInto(s, escaped);
    EXPECT_EQ(s, "abc\td");

    DB::PaddedPODArray<UInt8> array;
    array.push_back('x');
    DB::ReadBufferFromString plain("yz\t"sv);
    DB::readStringInto(array, plain);
    EXPECT_EQ(std::string(array.begin(), array.end()), "xyz");

    /// A failing String form has cleared what was there: it holds the partial value only.
    std::string partial = "old";
    DB::ReadBufferFromString unterminated("'new"sv);
    EXPECT_DB_EXCEPTION(DB::readQuotedString(partial, unterminated), QUOTED, no_closing_quote);
    EXPECT_EQ(partial, "new");
}


/// Random bytes, most of them ones that some notation treats specially.
std::string randomValue(std::mt19937 & rng, size_t max_length)
{
    static constexpr char special[] = {'\\', '\'', '"', '`', '\t', '\n', '\r', '\0', '\b', '\f', 'x', 'N', '0', 'a'};
    std::string value(rng() % (max_length + 1), '\0');
    for (auto & c : value)
        c = rng() % 2 ? special[rng() % sizeof(special)] : static_cast<char>(rng());
    return value;
}

template <char quote, bool sql_style>
void writeQuoted(const std::string & s, DB::WriteBuffer & out)
{
    DB::writeChar(quote, out);
    DB::writeAnyEscapedString<quote, sql_style>(s.data(), s.data() + s.size(), out);
    DB::writeChar(quote, out);
}

/// Whatever the writers produce, the matching reader gives back, byte for byte, and stops where
/// the written text ends.
TEST(StringReaderRoundTripTest, WrittenValuesReadBackWhole)
{
    using Writer = void (*)(const std::string &, DB::WriteBuffer &);
    struct Notation
    {
        const char * reader_name;
        StringReader read;
        Writer write;
    };
    const Notation notations[] = {
        {READER(readEscapedString), [](const std::string & s, DB::WriteBuffer & out) { DB::writeEscapedString(s, out); }},
        {READER(readEscapedStringUntilEOL), [](const std::string & s, DB::WriteBuffer & out) { DB::writeEscapedString(s, out); }},
        {READER(readQuotedString), writeQuoted<'\'', false>},
        {READER(readQuotedStringWithSQLStyle), writeQuoted<'\'', true>},
        {READER(readQuotedStringWithSQLStyle), writeQuoted<'\'', false>},
        {READER(readDoubleQuotedString), writeQuoted<'"', false>},
        {READER(readDoubleQuotedStringWithSQLStyle), writeQuoted<'"', true>},
        {READER(readBackQuotedString), writeQuoted<'`', false>},
        {READER(readBackQuotedStringWithSQLStyle), writeQuoted<'`', true>},
    };

    const std::string trailer = "\nnext";
    std::mt19937 rng(20261214);
    for (int i = 0; i < 2000; ++i)
    {
        const std::string value = randomValue(rng, 70);
        for (const auto & notation : notations)
        {
            DB::WriteBufferFromOwnString out;
            notation.write(value, out);
            out << trailer;
            const std::string text = out.str();
            const size_t window = windows[rng() % std::size(windows)];
            SCOPED_TRACE(std::string(notation.reader_name) + " on [" + hex(text) + "], window " + std::to_string(window));
            auto buf = test_support::makeWindowedReader(text, window);
            ASSERT_EQ(run(notation.read, *buf), (Outcome{value, trailer}));
        }
    }
}

/// Every sink a reader can fill gets the same value, and the reader consumes the same bytes and
/// fails the same way whichever it fills, also when the source lets it copy whole blocks.
TEST(StringReaderSinkTest, EverySinkReadsTheSame)
{
    using Array = DB::PaddedPODArray<UInt8>;
    struct IntoReader
    {
        const char * name;
        std::function<void(std::string &, DB::ReadBuffer &)> into_string;
        std::function<void(Array &, DB::ReadBuffer &)> into_array;
        std::function<void(DB::NullSink &, DB::ReadBuffer &)> into_null;
    };
#define INTO(f) [](auto & s, DB::ReadBuffer & buf) { DB::f(s, buf); }
    const IntoReader readers[] = {
        {"readStringInto", INTO(readStringInto), INTO(readStringInto), nullptr},
        {"readStringUntilEOFInto", INTO(readStringUntilEOFInto), INTO(readStringUntilEOFInto), nullptr},
        {"readEscapedStringInto", INTO(readEscapedStringInto), INTO(readEscapedStringInto), INTO(readEscapedStringInto)},
        {"readQuotedStringInto<true>", INTO(readQuotedStringInto<true>), INTO(readQuotedStringInto<true>), nullptr},
        {"readDoubleQuotedStringInto<false>", INTO(readDoubleQuotedStringInto<false>), nullptr,
         INTO(readDoubleQuotedStringInto<false>)},
    };
#undef INTO

    const auto outcome = [](const auto & reader, auto sink, DB::ReadBuffer & buf)
    {
        Outcome result;
        try
        {
            reader(sink, buf);
        }
        catch (const DB::Exception & e)
        {
            result.code = e.code();
            result.message = e.message();
        }
        if constexpr (!std::is_same_v<decltype(sink), DB::NullSink>)
            result.value.assign(sink.begin(), sink.end());
        result.rest = unread(buf);
        return result;
    };

    constexpr size_t padded_windows[] = {1, 3, 16, 17, 40, 100};
    std::mt19937 rng(42);
    for (int i = 0; i < 3000; ++i)
    {
        std::string input = randomValue(rng, 60);
        if (rng() % 2)
            input.insert(0, 1, rng() % 2 ? '\'' : '"');

        for (const auto & reader : readers)
        {
            const size_t window = padded_windows[rng() % std::size(padded_windows)];
            SCOPED_TRACE(std::string(reader.name) + " on [" + hex(input) + "], window " + std::to_string(window));

            DB::ReadBufferFromMemory whole(input.data(), input.size());
            const Outcome expected = outcome(reader.into_string, std::string(), whole);

            if (reader.into_array)
            {
                PaddedChunkedReader padded(input, window);
                ASSERT_TRUE(padded.isPadded());
                EXPECT_EQ(outcome(reader.into_array, Array(), padded), expected) << "padded source";
                ChunkedReader unpadded(input, window);
                EXPECT_EQ(outcome(reader.into_array, Array(), unpadded), expected) << "unpadded source";
            }
            if (reader.into_null)
            {
                ChunkedReader chunked(input, window);
                Outcome discarded = expected;
                discarded.value.clear();
                EXPECT_EQ(outcome(reader.into_null, DB::NullSink(), chunked), discarded);
            }
        }
    }
}

TEST(HexDigitTableTest, ValuesOfDigitsAndMinusOneForEveryOtherByte)
{
    const std::string digits = "0123456789abcdef";
    for (int c = 0; c < 256; ++c)
    {
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const size_t index = digits.find(lower);
        EXPECT_EQ(DB::hex_char_to_digit_table[c], index == std::string::npos ? -1 : static_cast<int>(index)) << "byte " << c;
    }
}


using Check = bool (*)(const char *, DB::ReadBuffer &);

TEST(CheckStringTest, ResultAndWhatStaysConsumed)
{
    const struct
    {
        const char * function;
        Check check;
        const char * expected;
        std::string input;
        bool result;
        std::string rest;
    } cases[] = {
        {"checkString", DB::checkString, "abc", "abc", true, ""},
        {"checkString", DB::checkString, "abc", "abcd", true, "d"},
        {"checkString", DB::checkString, "abc", "abx", false, "x"},
        {"checkString", DB::checkString, "abc", "ab", false, ""},
        {"checkString", DB::checkString, "abc", "xbc", false, "xbc"},
        {"checkString", DB::checkString, "abc", "ABC", false, "ABC"},
        {"checkString", DB::checkString, "abc", "", false, ""},
        {"checkString", DB::checkString, "", "", true, ""},
        {"checkString", DB::checkString, "", "x", true, "x"},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "inf", "INF", true, ""},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "inf", "iNf", true, ""},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "nan", "NaN(", true, "("},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "infinity", "INFx", false, "x"},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "INF", "inf", true, ""},
        /// Flipping 0x20 makes the other case of a letter only.
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "@", "`", false, "`"},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "[", "{", false, "{"},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "1", "\x11", false, "\x11"},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "\xC9", "\xE9", false, "\xE9"},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "\xC9", "\xC9", true, ""},
        {"checkStringCaseInsensitive", DB::checkStringCaseInsensitive, "", "", true, ""},
    };
    for (const auto & c : cases)
        for (size_t window : windows)
        {
            SCOPED_TRACE(std::string(c.function) + " of [" + hex(c.expected) + "] on [" + hex(c.input) + "], window "
                         + std::to_string(window));
            auto buf = test_support::makeWindowedReader(c.input, window);
            EXPECT_EQ(c.check(c.expected, *buf), c.result);
            EXPECT_EQ(hex(unread(*buf)), hex(c.rest));
        }
}

TEST(TextAssertionTest, ResultsAndFailureMessages)
{
    const std::string prefix = "Cannot parse input: expected ";
    const struct
    {
        const char * call;
        std::function<bool(DB::ReadBuffer &)> action;
        std::string input;
        bool result; /// when it does not throw
        std::string message; /// empty when it must not throw
        std::string rest;
    } cases[] = {
        {"assertString abc", [](auto & b) { DB::assertString("abc", b); return true; }, "abcd", true, "", "d"},
        {"assertString abc", [](auto & b) { DB::assertString("abc", b); return true; }, "abxyz", true,
         prefix + "abc before: xyz", "xyz"},
        {"assertString abc", [](auto & b) { DB::assertString("abc", b); return true; }, "ab", true,
         prefix + "abc at end of stream.", ""},
        {"assertString a\\nb", [](auto & b) { DB::assertString("a\nb", b); return true; }, "a\tb'c\\\0d"s, true,
         prefix + "a\\nb before: \\tb\\'c\\\\\\0d", "\tb'c\\\0d"s},
        {"assertString it's", [](auto & b) { DB::assertString("it's", b); return true; }, "", true,
         prefix + "it\\'s at end of stream.", ""},
        {"assertStringCaseInsensitive NULL", [](auto & b) { DB::assertStringCaseInsensitive("NULL", b); return true; },
         "nulx", true, prefix + "NULL before: x", "x"},
        {"assertStringCaseInsensitive inf", [](auto & b) { DB::assertStringCaseInsensitive("inf", b); return true; },
         "InF,", true, "", ","},
        {"assertEOF", [](auto & b) { DB::assertEOF(b); return true; }, "", true, "", ""},
        {"assertEOF", [](auto & b) { DB::assertEOF(b); return true; }, "x", true, prefix + "eof before: x", "x"},
        {"checkStringByFirstCharacterAndAssertTheRest null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRest("null", b); }, "true", false, "", "true"},
        {"checkStringByFirstCharacterAndAssertTheRest null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRest("null", b); }, "", false, "", ""},
        {"checkStringByFirstCharacterAndAssertTheRest null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRest("null", b); }, "null,", true, "", ","},
        {"checkStringByFirstCharacterAndAssertTheRest null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRest("null", b); }, "Null", false, "", "Null"},
        {"checkStringByFirstCharacterAndAssertTheRest null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRest("null", b); }, "nul", true,
         prefix + "null at end of stream.", ""},
        {"checkStringByFirstCharacterAndAssertTheRestCaseInsensitive null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRestCaseInsensitive("null", b); }, "NuLL]",
         true, "", "]"},
        {"checkStringByFirstCharacterAndAssertTheRestCaseInsensitive null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRestCaseInsensitive("null", b); }, "xyz",
         false, "", "xyz"},
        {"checkStringByFirstCharacterAndAssertTheRestCaseInsensitive null",
         [](auto & b) { return DB::checkStringByFirstCharacterAndAssertTheRestCaseInsensitive("null", b); }, "Nx",
         true, prefix + "null before: x", "x"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(std::string(c.call) + " on [" + hex(c.input) + "]");
        DB::ReadBufferFromString buf(c.input);
        if (c.message.empty())
            EXPECT_EQ(c.action(buf), c.result);
        else
            EXPECT_DB_EXCEPTION(c.action(buf), ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED, c.message);
        EXPECT_EQ(hex(unread(buf)), hex(c.rest));
    }
}

/// The excerpt is at most 160 input bytes, counted before escaping, and never reaches past the
/// working buffer, so that composing a message never reads more input.
TEST(TextAssertionTest, ExcerptIsAtMost160BytesOfTheWorkingBuffer)
{
    const std::string prefix = "Cannot parse input: expected abc before: ";
    std::string rest(500, ' ');
    for (size_t i = 0; i < rest.size(); ++i)
        rest[i] = static_cast<char>('a' + i % 26);
    const std::string input = "ab" + rest;

    DB::ReadBufferFromString whole(input);
    EXPECT_DB_EXCEPTION(DB::assertString("abc", whole), ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED,
                        prefix + rest.substr(0, 160));
    EXPECT_EQ(unread(whole), rest);

    ChunkedReader windowed(input, 22);
    EXPECT_DB_EXCEPTION(DB::assertString("abc", windowed), ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED,
                        prefix + rest.substr(0, 20));
    EXPECT_EQ(unread(windowed), rest);

    std::string escaped_160;
    for (size_t i = 0; i < 160; ++i)
        escaped_160 += "\\t";
    const std::string tabs = "ab" + std::string(200, '\t');
    DB::ReadBufferFromString tabbed(tabs);
    EXPECT_DB_EXCEPTION(DB::assertString("abc", tabbed), ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED, prefix + escaped_160);
}

TEST(SkipWhitespaceTest, SkipsAsciiWhitespaceOnly)
{
    const struct
    {
        std::string input;
        std::string rest;
    } cases[] = {
        {" \t\n\v\f\ra", "a"},
        {"   ", ""},
        {"", ""},
        {"a ", "a "},
        /// Around the range tab to carriage return, and bytes other encodings call spaces.
        {" \x08", "\x08"},
        {"\r\x0E", "\x0E"},
        {"\x1F", "\x1F"},
        {"\x85 ", "\x85 "},
        {"\xA0", "\xA0"},
        {"\0 "s, "\0 "s},
    };
    for (const auto & c : cases)
        for (size_t window : windows)
        {
            SCOPED_TRACE(testing::Message() << "[" << hex(c.input) << "], window " << window);
            auto buf = test_support::makeWindowedReader(c.input, window);
            DB::skipWhitespaceIfAny(*buf);
            EXPECT_EQ(hex(unread(*buf)), hex(c.rest));
        }
}

}
