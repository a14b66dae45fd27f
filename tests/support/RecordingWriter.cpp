/*
 * A WriteBuffer over its own heap window that appends each flushed window to `flushed`, counting
 * flushes and throwing while failures_left is positive.
 */
#include <support/RecordingWriter.h>

#include <stdexcept>

namespace test_support
{

RecordingWriter::RecordingWriter(size_t window_size) : DB::WriteBuffer(nullptr, 0), memory(new char[window_size])
{
    set(memory.get(), window_size);
}

std::string RecordingWriter::pending() const
{
    return std::string(working_buffer.begin(), pos);
}

std::string RecordingWriter::written() const
{
    return flushed + pending();
}

void RecordingWriter::nextImpl()
{
    ++flushes;
    // A failing flush still counts but records nothing.
    if (failures_left)
    {
        --failures_left;
        throw std::runtime_error("sink failed");
    }
    flushed.append(working_buffer.begin(), pos);
}

}
