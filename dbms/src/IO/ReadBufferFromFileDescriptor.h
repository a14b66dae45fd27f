#pragma once

#include <IO/ReadBufferFromFileBase.h>

namespace DB
{

/// Reads a file descriptor that the caller owns (it is never closed here). Every read is
/// counted and timed; a failed one throws with the errno text.
class ReadBufferFromFileDescriptor : public ReadBufferFromFileBase
{
public:
    explicit ReadBufferFromFileDescriptor(int fd_, size_t buf_size = DBMS_DEFAULT_BUFFER_SIZE, char * existing_memory = nullptr, size_t alignment = 0)
        : ReadBufferFromFileBase(buf_size, existing_memory, alignment), fd(fd_)
    {
    }

    int getFD() const override { return fd; }

    /// "(fd = N)".
    std::string getFileName() const override;

    /// The file offset of the next byte the caller will read.
    off_t getPositionInFile() override { return pos_in_file - static_cast<off_t>(working_buffer.end() - pos); }

    /// Whether the descriptor becomes readable within the time; bytes already in the window
    /// are not considered.
    bool poll(size_t timeout_microseconds);

protected:
    bool nextImpl() override;

    /// SEEK_SET or SEEK_CUR. A position inside the unread window moves the cursor only.
    off_t doSeek(off_t offset, int whence) override;

    int fd;
    /// The file offset of the end of the window.
    off_t pos_in_file = 0;
};

}
