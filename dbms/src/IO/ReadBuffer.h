#pragma once

#include <IO/BufferBase.h>

#include <algorithm>
#include <cstring>

namespace DB
{

/// Throws "Attempt to read after eof": a value must begin where the data ends.
[[noreturn]] void throwReadAfterEOF();

/// The reading side of the buffer protocol. A subclass supplies only `nextImpl`, which refills
/// the window from its source; everything else works inline on the window, so parsers move the
/// cursor themselves and pay one virtual call per window, never per byte.
class ReadBuffer : public BufferBase
{
public:
    /// The memory becomes the internal buffer and the window is empty: the first read refills.
    ReadBuffer(Position ptr, size_t size) : BufferBase(ptr, size, 0) { working_buffer.resize(0); }

    /// The whole range is the window, with the cursor `offset` bytes into it.
    ReadBuffer(Position ptr, size_t size, size_t offset) : BufferBase(ptr, size, offset) {}

    virtual ~ReadBuffer() = default;

    void set(Position ptr, size_t size)
    {
        BufferBase::set(ptr, size, 0);
        working_buffer.resize(0);
    }

    /// Refills the window; returns whether it now holds data.
    bool next()
    {
        bytes += offset();
        bool res = nextImpl();
        if (!res)
            working_buffer.resize(0);
        pos = working_buffer.begin() + working_buffer_offset;
        working_buffer_offset = 0;
        return res;
    }

    /// With data pending, changes nothing; otherwise asks the source once more.
    bool eof() { return !hasPendingData() && !next(); }

    void ignore()
    {
        if (!eof())
            ++pos;
        else
            throwReadAfterEOF();
    }

    void ignore(size_t n)
    {
        while (n != 0 && !eof())
        {
            size_t bytes_to_ignore = std::min(available(), n);
            pos += bytes_to_ignore;
            n -= bytes_to_ignore;
        }
        if (n)
            throwReadAfterEOF();
    }

    /// Skips up to `n` bytes; returns how many were skipped.
    size_t tryIgnore(size_t n)
    {
        size_t bytes_ignored = 0;
        while (bytes_ignored < n && !eof())
        {
            size_t bytes_to_ignore = std::min(available(), n - bytes_ignored);
            pos += bytes_to_ignore;
            bytes_ignored += bytes_to_ignore;
        }
        return bytes_ignored;
    }

    /// Copies up to `n` bytes; fewer only at the end of data.
    size_t read(char * to, size_t n)
    {
        size_t bytes_copied = 0;
        while (bytes_copied < n && !eof())
        {
            size_t bytes_to_copy = std::min(available(), n - bytes_copied);
            ::memcpy(to + bytes_copied, pos, bytes_to_copy);
            pos += bytes_to_copy;
            bytes_copied += bytes_to_copy;
        }
        return bytes_copied;
    }

    bool read(char & c)
    {
        if (eof())
            return false;
        c = *pos++;
        return true;
    }

    /// Reads exactly `n` bytes or throws CANNOT_READ_ALL_DATA.
    void readStrict(char * to, size_t n)
    {
        if (n == 0)
            return;
        size_t bytes_read = read(to, n);
        if (bytes_read != n)
            throwCannotReadAllData(bytes_read, n);
    }

    void readStrict(char & c)
    {
        if (eof())
            throwReadAfterEOF();
        c = *pos++;
    }

    /// Throws "Cannot read all data" with the counts: a reader that needs `bytes_expected` bytes got
    /// only `bytes_read`.
    [[noreturn]] static void throwCannotReadAllData(size_t bytes_read, size_t bytes_expected);

    /// The bulk read; a subclass may read large amounts past its window.
    virtual size_t readBig(char * to, size_t n) { return read(to, n); }

protected:
    /// Set by a refill step: `next()` places the cursor that many bytes into the new window.
    size_t working_buffer_offset = 0;

private:
    /// Makes `working_buffer` the new (non-empty) data and returns true, or returns false at the
    /// end of data. A reader over fixed memory has nothing more.
    virtual bool nextImpl() { return false; }
};

}
