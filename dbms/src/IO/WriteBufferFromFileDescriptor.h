#pragma once

#include <IO/WriteBufferFromFileBase.h>

namespace DB
{

/// Writes to a file descriptor that the caller owns (it is never closed here). Short writes are
/// continued; every write is counted and timed; a failed one throws with the errno text. The
/// destructor flushes what is left and only logs a failure to do so: call `next()` first where
/// a failure must be seen.
class WriteBufferFromFileDescriptor : public WriteBufferFromFileBase
{
public:
    explicit WriteBufferFromFileDescriptor(int fd_ = -1, size_t buf_size = DBMS_DEFAULT_BUFFER_SIZE, char * existing_memory = nullptr, size_t alignment = 0)
        : WriteBufferFromFileBase(buf_size, existing_memory, alignment), fd(fd_)
    {
    }

    ~WriteBufferFromFileDescriptor() override;

    int getFD() const override { return fd; }
    void setFD(int fd_) { fd = fd_; }

    /// "(fd = N)".
    std::string getFileName() const override;

    /// The descriptor's own offset: bytes still in the window are not counted.
    off_t getPositionInFile() override { return seek(0, SEEK_CUR); }

    void sync() override;

protected:
    void nextImpl() override;
    off_t doSeek(off_t offset, int whence) override;
    void doTruncate(off_t length) override;

    /// Called when a write finds the descriptor non-blocking and full (EAGAIN). Returns true once
    /// it may take bytes again, and the write goes on where it stopped; false fails the write at
    /// once, with whatever errno the hook left (EINTR too). The default returns false: a full
    /// descriptor fails as any other. The base destructor's flush runs when a subclass is already
    /// gone and cannot reach its hook: a subclass that waits must flush in its own destructor, or
    /// what is still buffered then fails with EAGAIN and is only logged.
    virtual bool waitUntilWritable() { return false; }

    int fd;
};

}
