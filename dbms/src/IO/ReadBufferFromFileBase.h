#pragma once

#include <IO/BufferWithOwnMemory.h>
#include <IO/ReadBuffer.h>

#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>

namespace DB
{

/// A reader over a file that owns its memory and can be positioned. Subclasses supply the
/// refill step, the position, the name and the seek.
class ReadBufferFromFileBase : public BufferWithOwnMemory<ReadBuffer>
{
public:
    struct ProfileInfo
    {
        size_t bytes_requested;
        size_t bytes_read;
        size_t nanoseconds;
    };

    using ProfileCallback = std::function<void(ProfileInfo)>;

    ReadBufferFromFileBase(size_t buf_size, char * existing_memory, size_t alignment);

    /// Moves the read position; returns the new one.
    off_t seek(off_t offset, int whence = SEEK_SET) { return doSeek(offset, whence); }

    virtual off_t getPositionInFile() = 0;
    virtual std::string getFileName() const = 0;
    virtual int getFD() const = 0;

    /// Every later read reports its size and duration, timed on `clock_type_`.
    void setProfileCallback(const ProfileCallback & profile_callback_, clockid_t clock_type_ = CLOCK_MONOTONIC)
    {
        profile_callback = profile_callback_;
        clock_type = clock_type_;
    }

protected:
    virtual off_t doSeek(off_t offset, int whence) = 0;

    ProfileCallback profile_callback;
    clockid_t clock_type = CLOCK_REALTIME;
};

}
