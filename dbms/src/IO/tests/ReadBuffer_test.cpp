#include <IO/ReadBuffer.h>
#include <IO/ReadBufferFromMemory.h>
#include <IO/ReadBufferFromString.h>

#include <Common/Exception.h>

#include <support/DbException.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace DB::ErrorCodes
{
extern const int ATTEMPT_TO_READ_AFTER_EOF;
extern const int CANNOT_READ_ALL_DATA;
}

namespace
{

using namespace std::string_literals;

using DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF;
using DB::ErrorCodes::CANNOT_READ_ALL_DATA;

/// One answer of the source to a refill.
struct Refill
{
    enum Kind
    {
        Data,
        End,
        Fail,
    };

    Kind kind;
    std::string data;
    size_t skip = 0;
};

Refill data(std::string bytes, size_t skip = 0) { return {Refill::Data, std::move(bytes), skip}; }
Refill end() { return {Refill::End, {}, 0}; }
Refill fail() { return {Refill::Fail, {}, 0}; }

/// A device-like reader: each refill copies the next scripted chunk into its own small memory.
/// Once the script is used up it reports the end of data for good. Counts its refills.
class ScriptedReader : public DB::ReadBuffer
{
public:
    static constexpr size_t capacity = 8;

    explicit ScriptedReader(std::vector<Refill> script_) : DB::ReadBuffer(nullptr, 0), script(std::move(script_))
    {
        set(memory, capacity);
    }

    size_t refills = 0;

private:
    bool nextImpl() override
    {
        ++refills;
        const Refill step = next_step < script.size() ? script[next_step++] : end();
        switch (step.kind)
        {
            case Refill::Fail:
                throw std::runtime_error("source failed");
            case Refill::End:
                /// Stale bytes left in the window: next() must discard them.
                working_buffer = internal_buffer;
                return false;
            case Refill::Data:
                break;
        }
        ::memcpy(internal_buffer.begin(), step.data.data(), step.data.size());
        working_buffer = Buffer(internal_buffer.begin(), internal_buffer.begin() + step.data.size());
        if (step.skip)
            working_buffer_offset = step.skip;
        return true;
    }

    char memory[capacity] = {'s', 't', 'a', 'l', 'e', 's', 't', 'a'};
    std::vector<Refill> script;
    size_t next_step = 0;
};

TEST(ReadBufferTest, ReadsStraddleRefills)
{
    for (size_t n : {1, 2, 3, 4, 5, 6, 7, 100})
    {
        SCOPED_TRACE("reads of " + std::to_string(n));
        ScriptedReader reader({data("ab"), data("cde"), data("f")});

        std::string result;
        while (true)
        {
            std::string chunk(n, '?');
            const size_t copied = reader.read(chunk.data(), n);
            result.append(chunk, 0, copied);
            EXPECT_EQ(copied, std::min(n, 6 - (result.size() - copied)));
            EXPECT_EQ(reader.count(), result.size());
            if (copied < n)
                break;
        }
        EXPECT_EQ(result, "abcdef");
        EXPECT_TRUE(reader.eof());
        EXPECT_EQ(reader.count(), 6u);
    }
}

TEST(ReadBufferTest, ReadBigReadsAcrossRefills)
{
    ScriptedReader reader({data("ab"), data("cde"), data("f")});
    std::string to(10, '?');
    EXPECT_EQ(reader.readBig(to.data(), to.size()), 6u);
    EXPECT_EQ(to, "abcdef????");
}

TEST(ReadBufferTest, ReadOfNothingDoesNotRefill)
{
    ScriptedReader reader({data("ab")});
    char to = '?';
    EXPECT_EQ(reader.read(&to, 0), 0u);
    reader.readStrict(&to, 0);
    EXPECT_EQ(reader.refills, 0u);
    EXPECT_EQ(to, '?');

    reader.readStrict(&to, 1);
    reader.readStrict(&to, 1);
    EXPECT_EQ(reader.read(&to, 0), 0u);
    EXPECT_EQ(reader.refills, 1u);
}

TEST(ReadBufferTest, EofRefillsOnlyAnExhaustedWindow)
{
    ScriptedReader reader({data("ab")});
    EXPECT_FALSE(reader.eof());
    EXPECT_FALSE(reader.eof());
    EXPECT_EQ(reader.refills, 1u);

    char to[2];
    reader.readStrict(to, 2);
    EXPECT_EQ(reader.refills, 1u);

    for (size_t i = 1; i <= 3; ++i)
    {
        EXPECT_TRUE(reader.eof());
        EXPECT_EQ(reader.refills, 1u + i);
        EXPECT_FALSE(reader.hasPendingData());
    }
}

TEST(ReadBufferTest, SourceThatResumesAfterEndIsReadOn)
{
    ScriptedReader reader({data("ab"), end(), data("cd")});
    std::string to(4, '?');
    EXPECT_EQ(reader.read(to.data(), 4), 2u);
    EXPECT_EQ(reader.read(to.data() + 2, 2), 2u);
    EXPECT_EQ(to, "abcd");
    EXPECT_EQ(reader.count(), 4u);
}

TEST(ReadBufferTest, ReadStrictCopiesWhatIsThereThenThrows)
{
    ScriptedReader reader({data("ab"), data("c")});
    std::string to(5, '?');
    EXPECT_DB_EXCEPTION(reader.readStrict(to.data(), 5), CANNOT_READ_ALL_DATA,
        "Cannot read all data. Bytes read: 3. Bytes expected: 5.");
    EXPECT_EQ(to, "abc??");
    EXPECT_EQ(reader.count(), 3u);
    EXPECT_TRUE(reader.eof());
}

TEST(ReadBufferTest, WorkingBufferOffsetAppliesToOneRefill)
{
    ScriptedReader reader({data("HDRab", 3), data("cd")});
    std::string to(5, '?');
    EXPECT_EQ(reader.read(to.data(), 5), 4u);
    EXPECT_EQ(to, "abcd?");
}

TEST(ReadBufferTest, RefillFailurePassesThrough)
{
    ScriptedReader reader({data("ab"), fail(), data("cd")});
    std::string to(4, '?');
    EXPECT_THROW(reader.read(to.data(), 4), std::runtime_error);
    EXPECT_EQ(to, "ab??");

    EXPECT_EQ(reader.read(to.data() + 2, 2), 2u);
    EXPECT_EQ(to, "abcd");
}

TEST(ReadBufferTest, SkippingAndSingleBytes)
{
    ScriptedReader reader({data("ab"), data("cde")});
    reader.ignore(3);
    char c = '?';
    EXPECT_TRUE(reader.read(c));
    EXPECT_EQ(c, 'd');
    EXPECT_EQ(reader.tryIgnore(5), 1u);
    EXPECT_EQ(reader.count(), 5u);

    EXPECT_FALSE(reader.read(c));
    EXPECT_DB_EXCEPTION(reader.ignore(), ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof");
    EXPECT_DB_EXCEPTION(reader.readStrict(c), ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof");
    EXPECT_DB_EXCEPTION(reader.ignore(1), ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof");
}

TEST(ReadBufferTest, ThrowReadAfterEOF)
{
    EXPECT_DB_EXCEPTION(DB::throwReadAfterEOF(), ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after eof");
}

TEST(ReadBufferFromMemoryTest, YieldsExactlyItsBytes)
{
    const char bytes[] = {'a', 'b', '\0', 'd', 'e', 'X'};
    const auto * unsigned_bytes = reinterpret_cast<const unsigned char *>(bytes);
    const auto * signed_bytes = reinterpret_cast<const signed char *>(bytes);

    DB::ReadBufferFromMemory from_chars(bytes, 5);
    DB::ReadBufferFromMemory from_unsigned(unsigned_bytes, 5);
    DB::ReadBufferFromMemory from_signed(signed_bytes, 5);
    for (DB::ReadBuffer * reader : {static_cast<DB::ReadBuffer *>(&from_chars), static_cast<DB::ReadBuffer *>(&from_unsigned),
                                    static_cast<DB::ReadBuffer *>(&from_signed)})
    {
        std::string to(8, '?');
        EXPECT_EQ(reader->read(to.data(), to.size()), 5u);
        EXPECT_EQ(to, "ab\0de???"s);
        EXPECT_EQ(reader->count(), 5u);
        EXPECT_TRUE(reader->eof());
    }
}

TEST(ReadBufferFromStringTest, ReadsTheStringInPlace)
{
    const std::string text = "a\0b"s;
    DB::ReadBufferFromString reader(text);
    std::string to(3, '?');
    reader.readStrict(to.data(), 3);
    EXPECT_EQ(to, text);
    EXPECT_TRUE(reader.eof());
}

TEST(ReadBufferFromStringTest, EmptyStringIsAtEndAtOnce)
{
    const std::string text;
    DB::ReadBufferFromString reader(text);
    EXPECT_TRUE(reader.eof());
    char to = '?';
    EXPECT_DB_EXCEPTION(reader.readStrict(&to, 1), CANNOT_READ_ALL_DATA,
        "Cannot read all data. Bytes read: 0. Bytes expected: 1.");
    EXPECT_EQ(reader.count(), 0u);
}

}
