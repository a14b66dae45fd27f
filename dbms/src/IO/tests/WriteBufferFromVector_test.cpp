/*
 * Tests WriteBufferFromVector, which writes into a caller's std::string, and
 * WriteBufferFromOwnString, read back through str(). The target is resized ahead of the data and
 * trimmed to the bytes written when the buffer is finished, whether by finish(), str() or the
 * destructor. After that, every non-empty write throws CANNOT_WRITE_AFTER_END_OF_BUFFER, and later
 * finishes leave the target as its owner set it. Growth is checked at the 32-byte start, at its
 * doubling, and for many total sizes and piece lengths.
 */
#include <IO/WriteBufferFromString.h>
#include <IO/WriteBufferFromVector.h>
#include <IO/WriteHelpers.h>

#include <Common/Exception.h>

#include <support/DbException.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace DB::ErrorCodes
{
extern const int CANNOT_WRITE_AFTER_END_OF_BUFFER;
}

namespace
{

using namespace std::string_literals;

using DB::ErrorCodes::CANNOT_WRITE_AFTER_END_OF_BUFFER;

std::string pattern(size_t size)
{
    std::string result(size, '\0');
    for (size_t i = 0; i < size; ++i)
        result[i] = static_cast<char>('A' + i % 53);
    return result;
}

TEST(WriteBufferFromOwnStringTest, NothingWrittenGivesEmptyString)
{
    DB::WriteBufferFromOwnString buf;
    EXPECT_EQ(buf.str(), "");
    // A second str() gives the same text: finishing again changes nothing.
    EXPECT_EQ(buf.str(), "");
}

TEST(WriteBufferFromOwnStringTest, ThirtyThreeBytes)
{
    const std::string text = pattern(33);
    DB::WriteBufferFromOwnString buf;
    buf.write(text.data(), text.size());
    EXPECT_EQ(buf.str(), text);
    EXPECT_EQ(buf.str(), text);
}

TEST(WriteBufferFromVectorTest, EmptyTargetStartsAtThirtyTwoAndDoubles)
{
    const std::string text = pattern(33);
    std::string target;
    DB::WriteBufferFromVector<std::string> buf(target);
    // Construction resizes an empty target to 32 zero bytes, which serve as the first window.
    EXPECT_EQ(target, std::string(32, '\0'));

    buf.write(text.data(), 32);
    EXPECT_EQ(target.size(), 32u);
    // The 33rd byte finds no room, so the target doubles from 32 to 64 bytes.
    buf.write(text.data() + 32, 1);
    EXPECT_EQ(target.size(), 64u);

    // finish() trims the 64 bytes back to the 33 written.
    buf.finish();
    EXPECT_EQ(target, text);
}

TEST(WriteBufferFromVectorTest, GrowingTargetKeepsEverything)
{
    // Sizes sit on either side of 32 and 64 and well beyond. Pieces of 1, 7 and 64 cross the
    // growth points at different offsets, and 5000 writes each text whole, since every size here
    // is smaller.
    for (size_t size : {1, 31, 32, 33, 63, 64, 65, 100, 1000, 4097})
    {
        for (size_t piece : {1, 7, 64, 5000})
        {
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            const std::string text = pattern(size);
            DB::WriteBufferFromOwnString buf;
            for (size_t i = 0; i < size; i += piece)
                buf.write(text.data() + i, std::min(piece, size - i));
            EXPECT_EQ(buf.count(), size);
            EXPECT_EQ(buf.str(), text);
        }
    }
}

TEST(WriteBufferFromVectorTest, OverwritesTargetFromItsStartAndTrims)
{
    struct Case
    {
        std::string written;
        bool explicit_finish;
    };
    const Case cases[] = {
        {"xy", true},
        {"xy", false},
        {"", true},
        {"12345678", true},
        {"12345678", false},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE("\"" + c.written + "\"" + (c.explicit_finish ? " finished" : " destroyed"));
        // Six bytes of old content: "xy" must trim it away, "12345678" must overwrite and grow
        // past it, and the empty write must leave an empty string.
        std::string target = "abcdef";
        {
            DB::WriteBufferFromVector<std::string> buf(target);
            buf.write(c.written.data(), c.written.size());
            if (c.explicit_finish)
                buf.finish();
        }
        // Whether finished explicitly or by the destructor, the target holds exactly the written
        // bytes and none of "abcdef" remains.
        EXPECT_EQ(target, c.written);
    }
}

TEST(WriteBufferFromVectorTest, FinishIsFinal)
{
    std::string target;
    {
        DB::WriteBufferFromVector<std::string> buf(target);
        buf.write("ab", 2);
        buf.finish();
        // After finish() the buffer no longer touches the target, so neither the second finish()
        // nor the destructor undoes the owner's change.
        target = "changed by its owner";
        buf.finish();
    }
    EXPECT_EQ(target, "changed by its owner");
}

TEST(WriteBufferFromVectorTest, EveryWriteAfterFinishThrows)
{
    struct Case
    {
        const char * name;
        std::function<void(DB::WriteBuffer &)> write;
    };
    const Case cases[] = {
        {"write", [](DB::WriteBuffer & buf) { buf.write("x", 1); }},
        {"write of a char", [](DB::WriteBuffer & buf) { buf.write('x'); }},
        {"writeChar", [](DB::WriteBuffer & buf) { DB::writeChar('x', buf); }},
        {"writeString", [](DB::WriteBuffer & buf) { DB::writeString("x", buf); }},
        {"writeEscapedString", [](DB::WriteBuffer & buf) { DB::writeEscapedString("'", buf); }},
        {"writeIntText", [](DB::WriteBuffer & buf) { DB::writeIntText(std::numeric_limits<int64_t>::min(), buf); }},
        {"<< const char *", [](DB::WriteBuffer & buf) { buf << "x"; }},
        {"<< string", [](DB::WriteBuffer & buf) { buf << "x"s; }},
        {"<< int", [](DB::WriteBuffer & buf) { buf << 0; }},
        {"<< escape", [](DB::WriteBuffer & buf) { buf << DB::escape << "x"s; }},
    };

    for (const Case & c : cases)
    {
        for (bool through_str : {true, false})
        {
            SCOPED_TRACE(std::string(c.name) + (through_str ? " after str()" : " after finish()"));
            DB::WriteBufferFromOwnString buf;
            buf.write("ab", 2);
            if (through_str)
                buf.str();
            else
                buf.finish();

            // Tried twice to show the buffer stays finished after a throw; the message names
            // WriteBufferFromVector for the own-string buffer as well.
            EXPECT_DB_EXCEPTION(c.write(buf), CANNOT_WRITE_AFTER_END_OF_BUFFER, "WriteBufferFromVector is finished");
            EXPECT_DB_EXCEPTION(c.write(buf), CANNOT_WRITE_AFTER_END_OF_BUFFER, "WriteBufferFromVector is finished");
            // The failed writes add nothing to the finished text.
            EXPECT_EQ(buf.str(), "ab");
        }
    }
}

TEST(WriteBufferFromVectorTest, EmptyWriteAfterFinishIsHarmless)
{
    DB::WriteBufferFromOwnString buf;
    buf << "ab";
    buf.finish();
    // Empty writes need no room, so after finish() they pass without throwing.
    buf << "" << ""s;
    EXPECT_EQ(buf.str(), "ab");
}

}

/// A flush before the window is full must not leave a gap of unwritten bytes in the target:
/// frames are flushed once each, whatever their size.
TEST(WriteBufferFromVectorTest, EarlyFlushLeavesNoGap)
{
    DB::WriteBufferFromOwnString out;
    out.write("ab", 2);
    out.next();
    out.write("cd", 2);
    out.next();
    // A flush of an empty window straight after another flush must add nothing.
    out.next();
    const std::string long_piece(40, 'x');
    out.write(long_piece.data(), long_piece.size());
    out.next();
    // Each flushed piece is kept once, directly after the one before it.
    EXPECT_EQ(out.str(), "abcd" + long_piece);
}
