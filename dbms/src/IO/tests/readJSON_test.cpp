#include "ReaderCases.h"

#include <IO/ReadHelpers.h>

#include <support/DbException.h>

#include <gtest/gtest.h>

namespace DB::ErrorCodes
{
extern const int CANNOT_PARSE_ESCAPE_SEQUENCE;
extern const int CANNOT_PARSE_QUOTED_STRING;
extern const int CANNOT_PARSE_INPUT_ASSERTION_FAILED;
extern const int INCORRECT_DATA;
}

namespace
{

using namespace std::literals;
using io_test::checkInAllWindows;
using io_test::Outcome;
using io_test::ReaderCase;

namespace ErrorCodes = DB::ErrorCodes;

const int QUOTED = ErrorCodes::CANNOT_PARSE_QUOTED_STRING;
const int ESCAPE = ErrorCodes::CANNOT_PARSE_ESCAPE_SEQUENCE;
const int INCORRECT = ErrorCodes::INCORRECT_DATA;

Outcome failure(const std::string & value, const std::string & rest, int code, const std::string & message)
{
    return {value, rest, code, message};
}

/// The bool form over a PaddedPODArray reports a failure as false; it stands here for the throwing
/// form's exception, so one table serves both. The null sink must consume the same bytes.
void checkEveryForm(const std::vector<ReaderCase> & cases)
{
    checkInAllWindows("readJSONString", [](std::string & s, DB::ReadBuffer & buf) { DB::readJSONString(s, buf); }, cases);

    std::vector<ReaderCase> bool_cases;
    for (const auto & c : cases)
        bool_cases.push_back({c.input, {c.expected.value, c.expected.rest, c.expected.code ? 1 : 0, ""}});
    checkInAllWindows(
        "readJSONStringInto<PaddedPODArray, bool>",
        [](std::string & s, DB::ReadBuffer & buf)
        {
            DB::PaddedPODArray<UInt8> array;
            const bool read = DB::readJSONStringInto<DB::PaddedPODArray<UInt8>, bool>(array, buf);
            s.assign(array.begin(), array.end());
            if (!read)
                throw DB::Exception("", 1);
        },
        bool_cases);

    std::vector<ReaderCase> null_cases;
    for (const auto & c : cases)
        null_cases.push_back({c.input, {"", c.expected.rest, c.expected.code, c.expected.message}});
    checkInAllWindows(
        "readJSONStringInto<NullSink>",
        [](std::string &, DB::ReadBuffer & buf)
        {
            DB::NullSink sink;
            DB::readJSONStringInto(sink, buf);
        },
        null_cases);
}

const std::string no_opening_quote = "Cannot parse JSON string: expected opening quote";
const std::string no_closing_quote = "Cannot parse JSON string: expected closing quote";
const std::string missing_second_part = "Cannot parse escape sequence: missing second part of surrogate pair";
const std::string bad_pair = "Incorrect surrogate pair of unicode escape sequences in JSON";

TEST(JSONStringReaderTest, ValuesAndWhereReadingStops)
{
    checkEveryForm({
        {R"("abc",)", {"abc", ","}},
        {R"("")", {"", ""}},
        {R"("a\"b\\c\/d")", {"a\"b\\c/d", ""}},
        {R"("\b\f\n\r\t")", {"\b\f\n\r\t", ""}},
        {R"("\q\a\x")", {"qax", ""}},
        {"\"raw\nline\ttab\x01\xC3\xA9\xFF\"x", {"raw\nline\ttab\x01\xC3\xA9\xFF", "x"}},
        /// Longer than a 16-byte block of the stop-byte search, the escape in the second block.
        {R"("0123456789abcdefghij\n")", {"0123456789abcdefghij\n", ""}},
    });
}

TEST(JSONStringReaderTest, UnicodeEscapesBecomeUTF8)
{
    checkEveryForm({
        {R"("\u0041")", {"A", ""}},
        {R"("\u007F\u0080")", {"\x7F\xC2\x80", ""}},
        {R"("\u00e9\u00E9")", {"\xC3\xA9\xC3\xA9", ""}},
        {R"("\u07ff\u0800")", {"\xDF\xBF\xE0\xA0\x80", ""}},
        {R"("\u20ac")", {"\xE2\x82\xAC", ""}},
        {R"("\u0000")", {"\0"s, ""}},
        {R"("\ud83d\ude00")", {"\xF0\x9F\x98\x80", ""}},
        {R"("\uDBFF\uDFFF")", {"\xF4\x8F\xBF\xBF", ""}},
        /// A lone low surrogate is encoded as it stands.
        {R"("\ude00")", {"\xED\xB8\x80", ""}},
        /// The digits are not checked: a non-digit counts as -1, modulo 65536.
        {R"("\u00g1")", {"\xEF\xBF\xB1", ""}},
    });
}

TEST(JSONStringReaderTest, FailuresKeepWhatWasConsumedAndAppended)
{
    checkEveryForm({
        {"", failure("", "", QUOTED, no_opening_quote)},
        {"abc", failure("", "abc", QUOTED, no_opening_quote)},
        {" \"a\"", failure("", " \"a\"", QUOTED, no_opening_quote)},
        {R"("abc)", failure("abc", "", QUOTED, no_closing_quote)},
        {R"("abc\")", failure("abc\"", "", QUOTED, no_closing_quote)},
        {R"("a\)", failure("a", "", ESCAPE, "Cannot parse escape sequence")},
        {R"("\u12)", failure("", "", ESCAPE, "Cannot parse escape sequence: less than four bytes after \\u")},
        {R"("x\ud83d")", failure("x", "\"", ESCAPE, missing_second_part)},
        /// The backslash of a sequence that is not \u stays consumed.
        {R"("\ud83d\n")", failure("", "n\"", ESCAPE, missing_second_part)},
        {R"("\ud83d\u0041")", failure("", "\"", ESCAPE, bad_pair)},
        {R"("\ud83d\ud83d")", failure("", "\"", ESCAPE, bad_pair)},
        {R"("\ud83d\ude)", failure("", "", ESCAPE,
                                   "Cannot parse escape sequence: less than four bytes after \\u of second part of surrogate pair")},
    });
}

/// Skips one value and reports the bytes after it.
const io_test::Reader skip = [](std::string &, DB::ReadBuffer & buf) { DB::skipJSONField(buf, StringRef("key")); };

TEST(JSONFieldSkipperTest, ValuesOfEveryKindAndWhereSkippingStops)
{
    checkInAllWindows("skipJSONField", skip, {
        {R"({"a": [1, 2.5, -3, "x"], "b": {"c": null} } tail)", {"", " tail"}},
        {R"("a\"b" x)", {"", " x"}},
        {"-1,", {"", ","}},
        {".5]", {"", "]"}},
        {"+1e3 ", {"", " "}},
        {"truex", {"", "x"}},
        {"false", {"", ""}},
        {"null,", {"", ","}},
        {"[]", {"", ""}},
        {"[ ]x", {"", "x"}},
        {"[ 1 ,\n2\t] ", {"", " "}},
        {"{}", {"", ""}},
        {"{ }", {"", ""}},
        /// Object members need no comma, and one may stand before the '}'.
        {R"({"a":1 "b":2})", {"", ""}},
        {R"({"a":1,})", {"", ""}},
        {R"({"a" : {"b":[{}]} , "c":"\u0041"} ,)", {"", " ,"}},
    });
}

TEST(JSONFieldSkipperTest, FailuresNameTheField)
{
    const std::string unexpected = "Unexpected symbol for key 'key'";
    const std::string eof = "Unexpected EOF for key 'key'";
    const int ASSERTION = ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED;
    checkInAllWindows("skipJSONField", skip, {
        {"", failure("", "", INCORRECT, eof)},
        {R"({"a":1)", failure("", "", INCORRECT, eof)},
        {"{", failure("", "", INCORRECT, eof)},
        {R"({"a":)", failure("", "", INCORRECT, eof)},
        {"[1", failure("", "", INCORRECT, unexpected)},
        {"[1 2]", failure("", "2]", INCORRECT, unexpected)},
        {"[1,]", failure("", "]", INCORRECT, "Unexpected symbol ']' for key 'key'")},
        {R"({"a" 1})", failure("", "1}", INCORRECT, unexpected)},
        {"{a:1}", failure("", "a:1}", INCORRECT, unexpected)},
        {"x", failure("", "x", INCORRECT, "Unexpected symbol 'x' for key 'key'")},
        {"-x", failure("", "x", INCORRECT, "Expected a number field for key 'key'")},
        {"nul", failure("", "", ASSERTION, "Cannot parse input: expected null at end of stream.")},
        {R"("a\u12")", failure("", "", ESCAPE, "Cannot parse escape sequence: less than four bytes after \\u")},
        {R"(["a)", failure("", "", QUOTED, no_closing_quote)},
    });
}

TEST(JSONFieldSkipperTest, MessagesCarryTheNameBytesUnchanged)
{
    const std::string name = "a\0'\xFF"s;
    auto buf = test_support::makeWindowedReader("?", 0);
    EXPECT_DB_EXCEPTION(DB::skipJSONField(*buf, StringRef(name)), INCORRECT, "Unexpected symbol '?' for key '" + name + "'");
}

TEST(JSONFieldSkipperTest, NestingIsBoundedAt1000Levels)
{
    const std::string too_deep = "Arrays and objects nested deeper than 1000 levels for key 'key'";
    /// Arrays and objects in turn around one number, 1000 levels in all.
    std::string deepest;
    for (size_t level = 0; level < 1000; ++level)
        deepest += level % 2 ? "{\"k\":" : "[";
    deepest += "1";
    for (size_t level = 1000; level-- > 0;)
        deepest += level % 2 ? "}" : "]";

    /// The refused value is the 1001st array or object: it stays unread, with all after it.
    auto from_1001st_opener = [](const std::string & input)
    {
        size_t openers = 0;
        for (size_t i = 0; i < input.size(); ++i)
            if ((input[i] == '[' || input[i] == '{') && ++openers == 1001)
                return input.size() - i;
        return size_t{0};
    };
    const std::string wrapped_in_array = "[" + deepest + "]";
    const std::string wrapped_in_object = "{\"k\":" + deepest + "}";
    /// A megabyte of '[' fails cleanly instead of overflowing the stack.
    const std::string brackets(1 << 20, '[');

    const struct
    {
        std::string input;
        size_t rest_size; /// bytes left unread
        std::string message; /// empty when it must succeed
    } cases[] = {
        {deepest + ",", 1, ""},
        {wrapped_in_array, from_1001st_opener(wrapped_in_array), too_deep},
        {wrapped_in_object, from_1001st_opener(wrapped_in_object), too_deep},
        {brackets, brackets.size() - 1000, too_deep},
    };
    for (const auto & c : cases)
        for (size_t window : test_support::reader_windows)
        {
            SCOPED_TRACE(c.input.substr(0, 8) + "... of " + std::to_string(c.input.size()) + " bytes, window " + std::to_string(window));
            auto buf = test_support::makeWindowedReader(c.input, window);
            const Outcome outcome = io_test::run(skip, *buf);
            EXPECT_EQ(outcome.rest.size(), c.rest_size);
            EXPECT_EQ(outcome.code, c.message.empty() ? 0 : INCORRECT);
            EXPECT_EQ(outcome.message, c.message);
        }
}

}
