/*
 * Checks integer formatting and string escaping against simple references. Integers are compared
 * with std::to_chars at the edges where the digit count changes, for every fixed width, and on
 * either side of a window edge where the writer must flush in the middle of a number. Escaping is
 * compared with naiveEscaped, a byte-by-byte statement of the rule, using each special byte, every
 * position, random inputs and tiny windows. The last tests show which helpers write raw and which
 * escape, and that DB::escape affects only the value after it.
 */
#include <IO/WriteBufferFromString.h>
#include <IO/WriteHelpers.h>

#include <support/RecordingWriter.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;
using test_support::RecordingWriter;

template <typename T>
std::string reference(T x)
{
    // 32 bytes is more than the longest 64-bit integer needs: 20 characters for either int64 min
    // or uint64 max.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof(text), x);
    return std::string(text, result.ptr);
}

template <typename T>
std::string viaWriteIntText(T x)
{
    DB::WriteBufferFromOwnString buf;
    DB::writeIntText(x, buf);
    return buf.str();
}

TEST(WriteIntTextTest, IntBoundaries)
{
    // These pairs sit where the digit count changes, for example 99999999 (8 digits) next to
    // 100000000 (9 digits), plus int min, whose magnitude does not fit in int.
    const int cases[] = {0, 1, -1, 9, 10, -10, 99, 100, 9999, 10000, 99999999, 100000000, 100000001, -100000001,
                         std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    for (int x : cases)
    {
        SCOPED_TRACE(x);
        EXPECT_EQ(DB::toString(x), reference(x));
        EXPECT_EQ(viaWriteIntText(x), reference(x));

        DB::WriteBufferFromOwnString buf;
        buf << x;
        EXPECT_EQ(buf.str(), reference(x));
    }
}

template <typename T>
class WriteIntTextWidthTest : public testing::Test
{
};

using Widths = testing::Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(WriteIntTextWidthTest, Widths);

TYPED_TEST(WriteIntTextWidthTest, PowersOfTenAndLimits)
{
    using T = TypeParam;
    using Limits = std::numeric_limits<T>;
    // Min and max cover the sign edge; the loop below adds each power of ten that fits, together
    // with its neighbours.
    std::vector<T> values = {0, 1, Limits::min(), Limits::max()};
    for (uint64_t p = 10; p <= static_cast<uint64_t>(Limits::max()); p *= 10)
    {
        values.push_back(static_cast<T>(p - 1));
        values.push_back(static_cast<T>(p));
        // Keeps p + 1 from going past the type's maximum.
        if (p < static_cast<uint64_t>(Limits::max()))
            values.push_back(static_cast<T>(p + 1));
        if constexpr (std::is_signed_v<T>)
        {
            // Negatives go through int64_t, so -p is computed before it is narrowed.
            values.push_back(static_cast<T>(-static_cast<int64_t>(p)));
            values.push_back(static_cast<T>(-static_cast<int64_t>(p - 1)));
        }
        // Stops before p *= 10 can overflow uint64_t; for int8_t the loop pushes values around 10
        // and 100, then stops because 100 > 127 / 10.
        if (p > static_cast<uint64_t>(Limits::max()) / 10)
            break;
    }

    for (T x : values)
    {
        SCOPED_TRACE(reference(x));
        EXPECT_EQ(viaWriteIntText(x), reference(x));
    }
}

TEST(WriteIntTextTest, WindowBoundaryPicksAPathButNotTheText)
{
    constexpr size_t window = 48;
    const std::vector<std::pair<int64_t, const char *>> numbers = {
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {12345678901, "12345678901"},
        {7, "7"},
    };
    for (const auto & [x, text] : numbers)
    {
        const std::string expected = text;
        // The filler leaves room bytes free, so with "12345678901" (11 characters) room 10 needs
        // one flush in the middle of the number, while room 11 fits exactly and, by the rule
        // above, stays unflushed.
        for (size_t room = 0; room <= 42; ++room)
        {
            SCOPED_TRACE(expected + " with " + std::to_string(room) + " bytes free");
            RecordingWriter writer(window);
            const std::string filler(window - room, '.');
            writer.write(filler.data(), filler.size());

            DB::writeIntText(x, writer);
            EXPECT_EQ(writer.written(), filler + expected);
            // Whichever way the number is written, the text must match; only the flush count shows
            // whether it fit.
            EXPECT_EQ(writer.flushes, room < expected.size() ? 1u : 0u);
        }
    }

    /// An unsigned value at the top of its width in a window just large enough for it.
    RecordingWriter writer(20);
    DB::writeIntText(std::numeric_limits<uint64_t>::max(), writer);
    EXPECT_EQ(writer.written(), "18446744073709551615");
    EXPECT_EQ(writer.flushes, 0u);
}

std::string escaped(const std::string & s)
{
    DB::WriteBufferFromOwnString buf;
    DB::writeEscapedString(s, buf);
    return buf.str();
}

/// The escaping rule spelled out byte by byte, to compare the block search with.
std::string naiveEscaped(const std::string & s)
{
    // Eight bytes turn into two-byte escapes and all other bytes are copied as they are, so a
    // double quote or \v comes out unchanged.
    std::string result;
    for (char c : s)
    {
        switch (c)
        {
            case '\b': result += "\\b"; break;
            case '\f': result += "\\f"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            case '\0': result += "\\0"; break;
            case '\\': result += "\\\\"; break;
            case '\'': result += "\\'"; break;
            default: result += c; break;
        }
    }
    return result;
}

TEST(WriteEscapedStringTest, SpecialBytes)
{
    struct Case
    {
        char byte;
        const char * escape;
    };
    const Case cases[] = {
        {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"},
        {'\t', "\\t"}, {'\0', "\\0"}, {'\\', "\\\\"}, {'\'', "\\'"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.byte));
        // Each special byte is tried between plain bytes, alone, and three times in a row.
        EXPECT_EQ(escaped("a"s + c.byte + "b"), "a"s + c.escape + "b");
        EXPECT_EQ(escaped(std::string(1, c.byte)), c.escape);
        EXPECT_EQ(escaped(std::string(3, c.byte)), std::string(c.escape) + c.escape + c.escape);
    }
}

TEST(WriteEscapedStringTest, OtherBytesPassUnchanged)
{
    for (int b = 0; b < 256; ++b)
    {
        const char byte = static_cast<char>(b);
        // A result longer than one byte means the rule escapes that byte, so only the bytes left
        // unchanged are checked here.
        if (naiveEscaped(std::string(1, byte)).size() != 1)
            continue;
        SCOPED_TRACE(b);
        const std::string text = "x"s + byte + "y";
        EXPECT_EQ(escaped(text), text);
    }
    EXPECT_EQ(escaped("\""), "\"");
    EXPECT_EQ(escaped(""), "");
}

TEST(WriteEscapedStringTest, SevenByteExample)
{
    // The s suffix keeps the embedded \0 in the string; the \v at the end is expected to pass
    // through raw.
    EXPECT_EQ(escaped("a'b\\\n\0\v"s), "a\\'b\\\\\\n\\0\v"s);
}

TEST(WriteEscapedStringTest, SpecialByteAtEveryPosition)
{
    for (char special : {'\0', '\'', '\\', '\t'})
    {
        for (size_t size = 1; size <= 41; ++size)
        {
            // Sizes 1 to 41 put the special byte at every offset, at both ends of each block the
            // search might read.
            for (size_t at = 0; at < size; ++at)
            {
                SCOPED_TRACE("byte " + std::to_string(special) + " at " + std::to_string(at) + " of " + std::to_string(size));
                std::string text(size, 'p');
                text[at] = special;
                EXPECT_EQ(escaped(text), naiveEscaped(text));
            }
        }
    }
}

TEST(WriteEscapedStringTest, RandomInputsMatchTheRule)
{
    // Without the s suffix the literal would end at \0, leaving only five of the eight special
    // bytes.
    const std::string specials = "\b\f\n\r\t\0\\'"s;
    // A fixed seed makes every run draw the same inputs.
    std::mt19937 random(20240611);
    for (int iteration = 0; iteration < 20000; ++iteration)
    {
        std::string text(random() % 70, '\0');
        // On average between 0 and 7 of every 16 bytes are forced to be special; the other bytes
        // are random and may also be special.
        const unsigned special_share = random() % 8;
        for (char & c : text)
            c = random() % 16 < special_share ? specials[random() % specials.size()] : static_cast<char>(random() % 256);
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        // ASSERT stops at the first mismatch, so one bug does not produce thousands of failures.
        ASSERT_EQ(escaped(text), naiveEscaped(text));
    }
}

TEST(WriteEscapedStringTest, EscapeStraddlesFlushes)
{
    const std::string text = "ab'\\\n\0cd\tefgh'"s;
    // Windows of 1 to 5 bytes force flushes in the middle of two-byte escapes and of runs of them.
    for (size_t window = 1; window <= 5; ++window)
    {
        SCOPED_TRACE("window of " + std::to_string(window));
        RecordingWriter writer(window);
        DB::writeEscapedString(text.data(), text.size(), writer);
        EXPECT_EQ(writer.written(), naiveEscaped(text));
    }
}

TEST(WriteHelpersTest, StringsRawAndEscaped)
{
    DB::WriteBufferFromOwnString buf;
    DB::writeString("a'\n", buf);
    DB::writeText("b'\n"s, buf);
    DB::writeChar('\'', buf);
    // writeString and writeChar write raw bytes, while writeText on a std::string escapes it,
    // which gives b\'\n.
    EXPECT_EQ(buf.str(), "a'\nb\\'\\n'");
}

TEST(WriteHelpersTest, EscapeAppliesToTheNextValueOnly)
{
    const std::string quoted = "it's";
    DB::WriteBufferFromOwnString buf;
    // The first quoted is raw, the second is escaped by DB::escape, and the third is raw again;
    // the second escape applies to "x\ty" but not to the "\t" after it.
    buf << "a'" << quoted << DB::escape << quoted << quoted << " " << -12 << DB::escape << "x\ty" << "\t";
    EXPECT_EQ(buf.str(), "a'it'sit\\'sit's -12x\\ty\t");
}

}
