#pragma once

#include <IO/BufferWithOwnMemory.h>
#include <IO/WriteBuffer.h>

#include <string>

namespace DB
{

/// Stands in front of another writer and passes on only valid UTF-8: each invalid sequence is
/// replaced (by U+FFFD unless told otherwise), a run of invalid bytes by one replacement when
/// grouping. An incomplete sequence at the end of the window is carried over to the next one, so
/// sequences split across windows are judged whole. The last bytes reach the output only when
/// this writer is destroyed; it never flushes the output. One thread at a time.
class WriteBufferValidUTF8 : public BufferWithOwnMemory<WriteBuffer>
{
public:
    static constexpr size_t DEFAULT_SIZE = 4096;

    /// The window has at least 32 bytes. An empty `replacement` drops invalid bytes.
    explicit WriteBufferValidUTF8(
        WriteBuffer & output_buffer_,
        bool group_replacements_ = true,
        const char * replacement_ = "\xEF\xBF\xBD",
        size_t size = DEFAULT_SIZE);

    /// Ends the stream: passes on what is left, with a replacement for a sequence the input
    /// ended inside. The place where the output's failure to take the last bytes surfaces.
    void finalize();

    /// Finalizes if that was not done; an exception of the output is then logged, not raised.
    ~WriteBufferValidUTF8() override;

private:
    void nextImpl() override;

    /// The end of the stream: passes on the window, then judges what is still carried over,
    /// its first byte as invalid, the rest as if more input followed.
    void finish();

    /// Passes [begin, end) on as valid runs and replacements; returns where an incomplete
    /// sequence at its end begins (`end` when there is none). Valid runs are checked by blocks
    /// and, when the output's window has room, copied into it in the same pass; dense invalid
    /// bytes are repaired by blocks straight into that window; the rest one sequence at a time.
    /// The output is the same as judging every sequence one at a time.
    char * validate(char * begin, char * end);

    void putValid(const char * data, size_t size);
    void putReplacement();

    WriteBuffer & output_buffer;
    bool group_replacements;
    /// The last thing passed on was a replacement: grouping spans windows.
    bool just_put_replacement = false;
    std::string replacement;
    bool finalized = false;
};

}
