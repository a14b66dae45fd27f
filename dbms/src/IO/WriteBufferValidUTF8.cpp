#include <IO/WriteBufferValidUTF8.h>

#include <Common/Exception.h>
#include <IO/UTF8Validation.h>
#include <common/Types.h>

#include <algorithm>
#include <cstring>

namespace DB
{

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
    bool scan_blocks = true;
    const bool dense_repair = !replacement.empty() && replacement.size() <= 4;

    while (p < end)
    {
        if (scan_blocks)
        {
            const auto rest = static_cast<size_t>(end - p);
            putValid(valid_start, static_cast<size_t>(p - valid_start));
            valid_start = p;
            if (output_buffer.available() >= rest)
            {
                /// Checked and passed on in one pass.
                const size_t length = UTF8::copyWellFormedPrefix(p, rest, output_buffer.position());
                output_buffer.position() += length;
                if (length)
                    just_put_replacement = false;
                p = valid_start = p + length;
            }
            else
                p += UTF8::wellFormedPrefixLength(p, rest);
            if (p == end)
                break;
        }
        else if (dense_repair && static_cast<size_t>(end - p) >= UTF8::repair_dense_min_input
                 && output_buffer.available() >= UTF8::repair_dense_min_room)
        {
            putValid(valid_start, static_cast<size_t>(p - valid_start));
            UTF8::RepairCursor cursor{p, output_buffer.position(), just_put_replacement};
            scan_blocks = UTF8::repairDense(cursor, end, output_buffer.buffer().end(), replacement, group_replacements);
            output_buffer.position() = cursor.out;
            just_put_replacement = cursor.replaced;
            const bool progressed = cursor.in != p;
            p = valid_start = begin + (cursor.in - begin);
            if (progressed)
                continue;
        }

        /// Around invalid bytes, one sequence at a time, until a valid run long enough to make
        /// the block scan worth its start.
        const auto byte = static_cast<UInt8>(*p);
        if (byte < 0x80)
            ++p;
        else
        {
            const size_t len = length_of_utf8_sequence[byte];
            if (len <= 4 && p + len > end)
                break; /// incomplete: carried over
            if (len <= 4 && UTF8::isLegalUTF8(reinterpret_cast<const UInt8 *>(p), len))
                p += len;
            else
            {
                /// Only the first byte is skipped: the next ones may begin a sequence of their own.
                putValid(valid_start, static_cast<size_t>(p - valid_start));
                putReplacement();
                valid_start = ++p;
                scan_blocks = false;
                continue;
            }
        }
        scan_blocks = p - valid_start >= 32;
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
