#pragma once

#include <IO/BufferBase.h>

#include <algorithm>
#include <cstring>

namespace DB
{

/// The writing side of the buffer protocol: the window is the free room. A subclass supplies
/// only `nextImpl`, which passes the written part of the window on to its sink. The destructor
/// does not flush; writers that must, do so in their own destructors.
class WriteBuffer : public BufferBase
{
public:
    WriteBuffer(Position ptr, size_t size) : BufferBase(ptr, size, 0) {}
    virtual ~WriteBuffer() = default;

    void set(Position ptr, size_t size) { BufferBase::set(ptr, size, 0); }

    /// Hands the written part of the window on. With nothing written there is nothing to hand
    /// on, unless the writer has no room at all: then the flush step must make some or refuse,
    /// so that a write can never spin on a window of size 0. When the flush step throws, the
    /// cursor goes back to the window's start so that a later flush does not hand the bytes on
    /// a second time.
    void next()
    {
        if (!offset() && hasPendingData())
            return;
        bytes += offset();

        try
        {
            nextImpl();
        }
        catch (...)
        {
            pos = working_buffer.begin();
            throw;
        }

        pos = working_buffer.begin();
    }

    void nextIfAtEnd()
    {
        if (!hasPendingData())
            next();
    }

    /// A window is flushed only when it is full and more bytes are to come.
    void write(const char * from, size_t n)
    {
        size_t bytes_copied = 0;
        while (bytes_copied < n)
        {
            nextIfAtEnd();
            size_t bytes_to_copy = std::min(available(), n - bytes_copied);
            ::memcpy(pos, from + bytes_copied, bytes_to_copy);
            pos += bytes_to_copy;
            bytes_copied += bytes_to_copy;
        }
    }

    void write(char x)
    {
        nextIfAtEnd();
        *pos = x;
        ++pos;
    }

private:
    /// Passes [working_buffer.begin(), pos) on and leaves `working_buffer` as the room for
    /// further writing. A writer that cannot pass a full window on keeps this default, which throws.
    virtual void nextImpl();
};

}
