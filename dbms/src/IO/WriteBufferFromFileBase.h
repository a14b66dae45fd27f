#pragma once

#include <IO/BufferWithOwnMemory.h>
#include <IO/WriteBuffer.h>

#include <string>
#include <sys/types.h>

namespace DB
{

/// A writer to a file that owns its memory and can be positioned and truncated. Subclasses
/// supply the flush step and the file operations.
class WriteBufferFromFileBase : public BufferWithOwnMemory<WriteBuffer>
{
public:
    WriteBufferFromFileBase(size_t buf_size, char * existing_memory, size_t alignment);

    /// Moves the file offset; bytes still in the window are written at the new offset.
    off_t seek(off_t offset, int whence = SEEK_SET) { return doSeek(offset, whence); }
    void truncate(off_t length = 0) { doTruncate(length); }

    virtual off_t getPositionInFile() = 0;
    /// Flushes the window and the file's data to the device.
    virtual void sync() = 0;
    virtual std::string getFileName() const = 0;
    virtual int getFD() const = 0;

protected:
    virtual off_t doSeek(off_t offset, int whence) = 0;
    virtual void doTruncate(off_t length) = 0;
};

}
