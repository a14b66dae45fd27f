#include <IO/WriteBuffer.h>

#include <Common/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{

constexpr int CANNOT_WRITE_AFTER_END_OF_BUFFER = 71;

testing::AssertionResult throwsDbException(const std::function<void()> & action, int code, const std::string & message)
{
    try
    {
        action();
    }
    catch (const DB::Exception & e)
    {
        if (e.code() == code && e.message() == message)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "threw code " << e.code() << " \"" << e.message() << "\", expected code "
                                           << code << " \"" << message << "\"";
    }
    return testing::AssertionFailure() << "did not throw";
}

/// A sink behind a window of exactly `window_size` heap bytes, so that ASan sees any write past
/// it. Records what each flush hands on; can be told to fail its next flushes.
class RecordingWriter : public DB::WriteBuffer
{
public:
    explicit RecordingWriter(size_t window_size) : DB::WriteBuffer(nullptr, 0), memory(new char[window_size])
    {
        set(memory.get(), window_size);
    }

    std::string pending() const { return std::string(working_buffer.begin(), pos); }

    std::string flushed;
    size_t flushes = 0;
    size_t failures_left = 0;

private:
    void nextImpl() override
    {
        ++flushes;
        if (failures_left)
        {
            --failures_left;
            throw std::runtime_error("sink failed");
        }
        flushed.append(working_buffer.begin(), pos);
    }

    std::unique_ptr<char[]> memory;
};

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
                    for (size_t i = 0; i < n; i += 3)
                        writer.write(alphabet.data() + i, std::min<size_t>(3, n - i));
                    break;
            }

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
    writer.next();
    EXPECT_EQ(writer.flushes, 0u);

    writer.write("ab", 2);
    writer.nextIfAtEnd();
    EXPECT_EQ(writer.flushes, 0u);

    writer.next();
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
    EXPECT_EQ(writer.position(), writer.buffer().begin());
    EXPECT_EQ(writer.count(), 4u);

    writer.next();
    EXPECT_EQ(writer.flushes, 1u);

    writer.write("xy", 2);
    writer.failures_left = 1;
    EXPECT_THROW(writer.next(), std::runtime_error);
    EXPECT_EQ(writer.offset(), 0u);

    writer.write("z", 1);
    writer.next();
    EXPECT_EQ(writer.flushed, "z");
    EXPECT_EQ(writer.count(), 7u);
}

TEST(WriteBufferTest, DefaultFlushStepRefuses)
{
    char memory[4] = {};
    DB::WriteBuffer writer(memory, sizeof(memory));
    writer.write("abcd", 4);
    EXPECT_TRUE(throwsDbException([&] { writer.write('e'); }, CANNOT_WRITE_AFTER_END_OF_BUFFER, "Cannot write after end of buffer."));
    EXPECT_EQ(std::string(memory, 4), "abcd");
    EXPECT_EQ(writer.offset(), 0u);
}

TEST(WriteBufferTest, WindowWithoutRoomRefusesInsteadOfSpinning)
{
    char memory[1] = {};
    DB::WriteBuffer writer(memory, 0);
    EXPECT_TRUE(throwsDbException([&] { writer.write("x", 1); }, CANNOT_WRITE_AFTER_END_OF_BUFFER, "Cannot write after end of buffer."));
    EXPECT_TRUE(throwsDbException([&] { writer.next(); }, CANNOT_WRITE_AFTER_END_OF_BUFFER, "Cannot write after end of buffer."));
    EXPECT_EQ(writer.count(), 0u);
}

}
