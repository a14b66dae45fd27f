/*
 * Tests how DB::ExecutionStatus is written as text, read back, rejected when malformed and built
 * from the exception being handled. serializeText writes the decimal code, a newline, then the
 * message with tabs, newlines, backslashes, quotes and NUL escaped, so the message stays on one
 * line. deserializeText reads that form back and throws DB exceptions on bad input;
 * tryDeserializeText reports the same failures as false. Fields already parsed before a failure
 * are kept. fromCurrentException must be called inside a catch block, and its code and message
 * depend on the exception's type.
 */
#include <Common/ExecutionStatus.h>

#include <Common/Exception.h>
#include <Common/config_version.h>

#include <support/DbException.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace DB::ErrorCodes
{
extern const int ATTEMPT_TO_READ_AFTER_EOF;
extern const int CANNOT_PARSE_INPUT_ASSERTION_FAILED;
extern const int CANNOT_PARSE_NUMBER;
extern const int STD_EXCEPTION;
extern const int TIMEOUT_EXCEEDED;
}

namespace
{

using namespace std::literals;

TEST(ExecutionStatusTest, TextFormKeepsTheMessageOnOneLine)
{
    // The s suffix keeps the trailing NUL inside the std::string, which a plain char literal would
    // cut off.
    const DB::ExecutionStatus status(0, "a\tb\nc\\'d\0"s);
    const std::string text = status.serializeText();
    // Each special character becomes a two-character escape: tab as \t, newline as \n, backslash
    // as a doubled backslash, quote as \' and NUL as \0.
    EXPECT_EQ(text, "0\na\\tb\\nc\\\\\\'d\\0");

    // Starting from code 7 and "old" shows that reading overwrites both fields instead of merging
    // into them.
    DB::ExecutionStatus read(7, "old");
    read.deserializeText(text);
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.message, status.message);

    DB::ExecutionStatus negative;
    negative.deserializeText("-5\nx");
    EXPECT_EQ(negative.code, -5);
    // A leading plus sign is accepted, and nothing after the newline yields an empty message.
    negative.deserializeText("+72\n");
    EXPECT_EQ(negative.code, 72);
    EXPECT_EQ(negative.message, "");
}

TEST(ExecutionStatusTest, MalformedTextFails)
{
    struct Case
    {
        std::string text;
        int code;
        std::string message;
    };
    // Empty input fails while reading the number, a code with no newline or with a space after it
    // fails the newline check, and a non-digit or a lone minus fails integer parsing.
    const Case cases[] = {
        {"", DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof"},
        {"12", DB::ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED, "Cannot parse input: expected \\n at end of stream."},
        {"12 message", DB::ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED,
         "Cannot parse input: expected \\n before:  message"},
        {"x\nmessage", DB::ErrorCodes::CANNOT_PARSE_NUMBER, "Cannot read integer value"},
        {"-\nmessage", DB::ErrorCodes::CANNOT_PARSE_NUMBER, "Cannot read integer value"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.text);
        DB::ExecutionStatus status;
        EXPECT_DB_EXCEPTION(status.deserializeText(c.text), c.code, c.message);
        EXPECT_FALSE(status.tryDeserializeText(c.text));
    }

    /// What was read before the failure stays.
    DB::ExecutionStatus partial;
    // The code 33 is parsed before the space fails the newline check, and it stays in the object.
    EXPECT_FALSE(partial.tryDeserializeText("33 message"));
    EXPECT_EQ(partial.code, 33);
    // A failed read leaves the object usable for the next successful one.
    EXPECT_TRUE(partial.tryDeserializeText("1\nm"));
}

TEST(ExecutionStatusTest, FromCurrentException)
{
    const std::string version(DB::VERSION_STRING);
    try
    {
        throw DB::Exception("took too long", DB::ErrorCodes::TIMEOUT_EXCEEDED);
    }
    catch (...)
    {
        // For a DB::Exception, the status takes the exception's own code, and the message is the
        // given prefix, ": ", then the display text ending in the version.
        const auto status = DB::ExecutionStatus::fromCurrentException("While waiting");
        EXPECT_EQ(status.code, DB::ErrorCodes::TIMEOUT_EXCEEDED);
        EXPECT_EQ(status.message, "While waiting: Code: " + std::to_string(DB::ErrorCodes::TIMEOUT_EXCEEDED)
                                      + ", e.displayText() = DB::Exception: took too long (version " + version + ")");
    }
    try
    {
        throw std::runtime_error("boom");
    }
    catch (...)
    {
        // A standard exception maps to STD_EXCEPTION, and its message names the dynamic type and
        // what() instead of carrying a prefix.
        const auto status = DB::ExecutionStatus::fromCurrentException();
        EXPECT_EQ(status.code, DB::ErrorCodes::STD_EXCEPTION);
        EXPECT_EQ(status.message, "std::exception. Code: " + std::to_string(DB::ErrorCodes::STD_EXCEPTION)
                                      + ", type: std::runtime_error, e.what() = boom, version = " + version);
    }
}

}
