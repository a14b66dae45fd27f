#include <IO/WriteBufferValidUTF8.h>

#include <Common/Exception.h>
#include <common/Types.h>

#include <Poco/UTF8Encoding.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace DB
{

namespace
{

/// The length of the sequence that a first byte announces. Continuation bytes (80 to BF) are
/// given 1 and then fail the validity test.
constexpr std::array<UInt8, 256> length_of_utf8_sequence = []
{
    std::array<UInt8, 256> table{};
    for (size_t byte = 0; byte < 256; ++byte)
        table[byte] = byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : byte < 0xF8 ? 4 : byte < 0xFC ? 5 : 6;
    return table;
}();

/// Whether none of the 16 bytes at `p` has its high bit set.
bool isASCII16(const char * p)
{
    UInt64 words[2];
    memcpy(words, p, sizeof(words));
    return !((words[0] | words[1]) & 0x8080808080808080ULL);
}

}

WriteBufferValidUTF8::WriteBufferValidUTF8(
    WriteBuffer & output_buffer_, bool group_replacements_, const char * replacement_, size_t size)
    : BufferWithOwnMemory<WriteBuffer>(std::max(static_cast<size_t>(32), size))
    , output_buffer(output_buffer_)
    , group_replacements(group_replacements_)
    , replacement(replacement_)
{
}

WriteBufferValidUTF8::~WriteBufferValidUTF8()
{
    if (finalized)
        return;
    try
    {
        finish();
    }
    catch (...)
    {
        tryLogCurrentException("virtual DB::WriteBufferValidUTF8::~WriteBufferValidUTF8()");
    }
}

void WriteBufferValidUTF8::putValid(const char * data, size_t size)
{
    if (size == 0)
        return;
    just_put_replacement = false;
    output_buffer.write(data, size);
}

void WriteBufferValidUTF8::putReplacement()
{
    if (replacement.empty() || (group_replacements && just_put_replacement))
        return;
    just_put_replacement = true;
    output_buffer.write(replacement.data(), replacement.size());
}

char * WriteBufferValidUTF8::validate(char * begin, char * end)
{
    char * p = begin;
    char * valid_start = begin;

    while (p < end)
    {
        /// Runs of ASCII are passed 16 bytes at a time.
        for (char * simd_end = p + (end - p) / 16 * 16; p < simd_end && isASCII16(p);)
            p += 16;
        if (p == end)
            break;

        const size_t len = length_of_utf8_sequence[static_cast<UInt8>(*p)];

        if (len > 4)
        {
            putValid(valid_start, static_cast<size_t>(p - valid_start));
            putReplacement();
            valid_start = ++p;
        }
        else if (p + len > end)
        {
            break;
        }
        else if (Poco::UTF8Encoding::isLegal(reinterpret_cast<unsigned char *>(p), static_cast<int>(len)))
        {
            p += len;
        }
        else
        {
            /// Only the first byte is skipped: the next ones may begin a sequence of their own.
            putValid(valid_start, static_cast<size_t>(p - valid_start));
            putReplacement();
            valid_start = ++p;
        }
    }

    putValid(valid_start, static_cast<size_t>(p - valid_start));
    return p;
}

void WriteBufferValidUTF8::nextImpl()
{
    char * const memory_begin = memory.data();
    char * p = validate(memory_begin, pos);

    /// At most 3 bytes of an incomplete sequence, carried to the start of the memory.
    const size_t carried = static_cast<size_t>(pos - p);
    memmove(memory_begin, p, carried);
    working_buffer = Buffer(memory_begin + carried, internal_buffer.end());
}

void WriteBufferValidUTF8::finalize()
{
    if (finalized)
        return;
    finalized = true;
    finish();
}

void WriteBufferValidUTF8::finish()
{
    nextImpl();
    pos = working_buffer.begin();

    /// The input ended inside a sequence: its first byte is invalid, and what follows it is
    /// judged as it would be in the middle of the stream, so that no valid byte is lost.
    char * carried_begin = memory.data();
    char * carried_end = working_buffer.begin();
    while (carried_begin != carried_end)
    {
        putReplacement();
        carried_begin = validate(carried_begin + 1, carried_end);
    }
}

}
