#pragma once

#include <cstddef>
#include <utility>

namespace DB
{

/// The state that readers and writers share: a window of memory with a cursor in it.
/// For a reader the window holds the bytes ready to be read; for a writer it is the room that
/// may be written. The window lies inside `internal_buffer`, the whole memory the buffer works on.
/// Invariant: working_buffer.begin() <= pos <= working_buffer.end().
/// A buffer is used by one thread at a time.
class BufferBase
{
public:
    using Position = char *;

    /// A byte range [begin, end).
    struct Buffer
    {
        Buffer(Position begin_pos_, Position end_pos_) : begin_pos(begin_pos_), end_pos(end_pos_) {}

        Position begin() const { return begin_pos; }
        Position end() const { return end_pos; }
        size_t size() const { return static_cast<size_t>(end_pos - begin_pos); }
        void resize(size_t size) { end_pos = begin_pos + size; }

        void swap(Buffer & other)
        {
            std::swap(begin_pos, other.begin_pos);
            std::swap(end_pos, other.end_pos);
        }

    private:
        Position begin_pos;
        Position end_pos;
    };

    BufferBase(Position ptr, size_t size, size_t offset)
        : pos(ptr + offset), working_buffer(ptr, ptr + size), internal_buffer(ptr, ptr + size)
    {
    }

    void set(Position ptr, size_t size, size_t offset)
    {
        internal_buffer = Buffer(ptr, ptr + size);
        working_buffer = Buffer(ptr, ptr + size);
        pos = ptr + offset;
    }

    Buffer & internalBuffer() { return internal_buffer; }
    Buffer & buffer() { return working_buffer; }
    Position & position() { return pos; }

    /// Bytes consumed (reader) or written (writer) in the current window.
    size_t offset() const { return static_cast<size_t>(pos - working_buffer.begin()); }
    size_t available() const { return static_cast<size_t>(working_buffer.end() - pos); }
    bool hasPendingData() const { return available() > 0; }

    /// All bytes read or written since construction.
    size_t count() const { return bytes + offset(); }

    bool isPadded() const { return padded; }

    void swap(BufferBase & other)
    {
        internal_buffer.swap(other.internal_buffer);
        working_buffer.swap(other.working_buffer);
        std::swap(pos, other.pos);
        std::swap(bytes, other.bytes);
        std::swap(padded, other.padded);
    }

protected:
    Position pos;
    /// Bytes that went through earlier windows.
    size_t bytes = 0;
    Buffer working_buffer;
    Buffer internal_buffer;
    /// At least 15 spare bytes follow `internal_buffer` in memory.
    bool padded = false;
};

}
