/*
 * Checks the flushing rules of DB::WriteBuffer through RecordingWriter, a window of a chosen size
 * that counts and keeps whatever it flushes. A window is flushed only when it is full and another
 * byte arrives, so a write that fits exactly stays pending. A failed flush drops the window, and
 * its bytes are not sent again. A plain DB::WriteBuffer has no flush step, so it throws when it
 * runs out of room.
 */
#include <IO/WriteBuffer.h>

#include <Common/Exception.h>

#include <support/DbException.h>
#include <support/RecordingWriter.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace DB::ErrorCodes
{
// Declared here so that the test can name this error code in EXPECT_DB_EXCEPTION.
extern const int CANNOT_WRITE_AFTER_END_OF_BUFFER;
}

namespace
{

using test_support::RecordingWriter;

using DB::ErrorCodes::CANNOT_WRITE_AFTER_END_OF_BUFFER;

// Each byte is different, so the flushed and pending strings show exactly where each written byte
// ended up; the tests use at most its first 13 letters.
const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";

TEST(WriteBufferTest, FlushesOnlyAFullWindowWithMoreToCome)
{
    enum class Way
    {
        OneWrite,
        ByteByByte,
        PiecesOfThree,
    };

    for (Way way : {Way::OneWrite, Way::ByteByByte, Way::PiecesOfThree})
    {
        for (size_t n = 0; n <= 13; ++n)
        {
            // The way shows as its integer (0, 1 or 2), so a failing case names both the way and
            // the byte count.
            SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)) + ", " + std::to_string(n) + " bytes");
            RecordingWriter writer(4);
            switch (way)
            {
                case Way::OneWrite:
                    writer.write(alphabet.data(), n);
                    break;
                case Way::ByteByByte:
                    for (size_t i = 0; i < n; ++i)
                        writer.write(alphabet[i]);
                    break;
                case Way::PiecesOfThree:
                    // The last piece is cut to what remains; for n = 13 the pieces are 3, 3, 3, 3
                    // and 1.
                    for (size_t i = 0; i < n; i += 3)
                        writer.write(alphabet.data() + i, std::min<size_t>(3, n - i));
                    break;
            }

            // A window of 4 is flushed only when a later byte arrives, so n = 8 gives one flush
            // ("abcd", with "efgh" pending) and n = 9 gives two; n == 0 is handled apart because n
            // - 1 would wrap around in size_t.
            const size_t expected_flushes = n == 0 ? 0 : (n - 1) / 4;
            EXPECT_EQ(writer.flushes, expected_flushes);
            EXPECT_EQ(writer.flushed, alphabet.substr(0, expected_flushes * 4));
            EXPECT_EQ(writer.pending(), alphabet.substr(expected_flushes * 4, n - expected_flushes * 4));
            EXPECT_EQ(writer.count(), n);
        }
    }
}

TEST(WriteBufferTest, ExactFitStaysUnflushedUntilTheNextByte)
{
    RecordingWriter writer(4);
    writer.write("abcd", 4);
    // An empty write into a full window must not count as "more to come".
    writer.write("", 0);
    EXPECT_EQ(writer.flushes, 0u);
    EXPECT_EQ(writer.available(), 0u);

    writer.write('e');
    EXPECT_EQ(writer.flushes, 1u);
    EXPECT_EQ(writer.flushed, "abcd");
    EXPECT_EQ(writer.pending(), "e");
    EXPECT_EQ(writer.count(), 5u);
}

TEST(WriteBufferTest, NextWithNothingWrittenDoesNotFlush)
{
    RecordingWriter writer(4);
    // next() on an empty window sends nothing; nextIfAtEnd() with two bytes of room to spare does
    // not send either.
    writer.next();
    EXPECT_EQ(writer.flushes, 0u);

    writer.write("ab", 2);
    writer.nextIfAtEnd();
    EXPECT_EQ(writer.flushes, 0u);

    writer.next();
    // The second next() finds the window already emptied and adds no flush.
    writer.next();
    EXPECT_EQ(writer.flushes, 1u);
    EXPECT_EQ(writer.flushed, "ab");
    EXPECT_EQ(writer.offset(), 0u);
    EXPECT_EQ(writer.count(), 2u);
}

TEST(WriteBufferTest, FailedFlushDropsTheWindowAndIsNotResent)
{
    RecordingWriter writer(4);
    writer.write("abcd", 4);
    writer.failures_left = 1;
    EXPECT_THROW(writer.write("e", 1), std::runtime_error);
    // After the throw the window is reset to its start, so "abcd" is dropped, and the "e" that
    // caused the flush was never stored.
    EXPECT_EQ(writer.position(), writer.buffer().begin());
    EXPECT_EQ(writer.count(), 4u);

    writer.next();
    // Only the failed attempt is counted; the emptied window is not retried.
    EXPECT_EQ(writer.flushes, 1u);

    writer.write("xy", 2);
    writer.failures_left = 1;
    EXPECT_THROW(writer.next(), std::runtime_error);
    EXPECT_EQ(writer.offset(), 0u);

    writer.write("z", 1);
    writer.next();
    EXPECT_EQ(writer.flushed, "z");
    // count() includes the dropped "abcd" and "xy" (4 + 2 + 1), yet only "z" ever reached flushed.
    EXPECT_EQ(writer.count(), 7u);
}

TEST(WriteBufferTest, DefaultFlushStepRefuses)
{
    char memory[4] = {};
    DB::WriteBuffer writer(memory, sizeof(memory));
    writer.write("abcd", 4);
    // The default flush step throws, but the window is still reset: the memory keeps "abcd" and
    // offset() goes back to 0.
    EXPECT_DB_EXCEPTION(writer.write('e'), CANNOT_WRITE_AFTER_END_OF_BUFFER, "Cannot write after end of buffer.");
    EXPECT_EQ(std::string(memory, 4), "abcd");
    EXPECT_EQ(writer.offset(), 0u);
}

TEST(WriteBufferTest, WindowWithoutRoomRefusesInsteadOfSpinning)
{
    char memory[1] = {};
    // A zero-size window has no room at all, so write and next() must throw instead of flushing
    // forever.
    DB::WriteBuffer writer(memory, 0);
    EXPECT_DB_EXCEPTION(writer.write("x", 1), CANNOT_WRITE_AFTER_END_OF_BUFFER, "Cannot write after end of buffer.");
    EXPECT_DB_EXCEPTION(writer.next(), CANNOT_WRITE_AFTER_END_OF_BUFFER, "Cannot write after end of buffer.");
    EXPECT_EQ(writer.count(), 0u);
}

}
