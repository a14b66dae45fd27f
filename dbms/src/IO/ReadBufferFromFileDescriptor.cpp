/*
 * Refills a reader from a raw descriptor with read(2) and keeps pos_in_file at the file offset of
 * the window's end. doSeek combines that offset with the unread byte count, moving the cursor
 * inside the window when it can and calling lseek otherwise. Reads and seeks feed profile counters
 * and the optional callback. poll waits on the descriptor with select.
 */
#include <IO/ReadBufferFromFileDescriptor.h>

#include <Common/CurrentMetrics.h>
#include <Common/Exception.h>
#include <Common/ProfileEvents.h>
#include <Common/Stopwatch.h>
#include <IO/WriteHelpers.h>

#include <cerrno>
#include <sys/select.h>
#include <unistd.h>

namespace ProfileEvents
{
    extern const Event ReadBufferFromFileDescriptorRead;
    extern const Event ReadBufferFromFileDescriptorReadFailed;
    extern const Event ReadBufferFromFileDescriptorReadBytes;
    extern const Event DiskReadElapsedMicroseconds;
    extern const Event Seek;
}

namespace CurrentMetrics
{
    extern const Metric Read;
}

namespace DB
{

namespace ErrorCodes
{
    extern const int ARGUMENT_OUT_OF_BOUND;
    extern const int CANNOT_READ_FROM_FILE_DESCRIPTOR;
    extern const int CANNOT_SEEK_THROUGH_FILE;
    extern const int CANNOT_SELECT;
}

std::string ReadBufferFromFileDescriptor::getFileName() const
{
    return "(fd = " + toString(fd) + ")";
}

bool ReadBufferFromFileDescriptor::nextImpl()
{
    size_t bytes_read = 0;
    // Repeats only when read returns -1 with EINTR, which leaves bytes_read at 0; a result of 0 is
    // end of file.
    while (!bytes_read)
    {
        ProfileEvents::increment(ProfileEvents::ReadBufferFromFileDescriptorRead);

        // Times on the callback's clock when a callback is set, since its nanoseconds are reported
        // to it.
        Stopwatch watch(profile_callback ? clock_type : CLOCK_MONOTONIC);

        ssize_t res = 0;
        {
            CurrentMetrics::Increment metric_increment{CurrentMetrics::Read};
            res = ::read(fd, internal_buffer.begin(), internal_buffer.size());
        }
        // End of file: next() then empties the window.
        if (!res)
            return false;

        if (-1 == res && errno != EINTR)
        {
            // Kept before the counter and getFileName run, since they may change errno.
            int saved_errno = errno;
            ProfileEvents::increment(ProfileEvents::ReadBufferFromFileDescriptorReadFailed);
            throwFromErrno("Cannot read from file " + getFileName(), ErrorCodes::CANNOT_READ_FROM_FILE_DESCRIPTOR, saved_errno);
        }

        if (res > 0)
            bytes_read = static_cast<size_t>(res);

        watch.stop();
        ProfileEvents::increment(ProfileEvents::DiskReadElapsedMicroseconds, watch.elapsedMicroseconds());

        if (profile_callback)
            profile_callback(ProfileInfo{internal_buffer.size(), bytes_read, watch.elapsedNanoseconds()});
    }

    // The new window ends at this offset, which getPositionInFile and doSeek rely on.
    pos_in_file += static_cast<off_t>(bytes_read);
    ProfileEvents::increment(ProfileEvents::ReadBufferFromFileDescriptorReadBytes, bytes_read);
    working_buffer = internal_buffer;
    working_buffer.resize(bytes_read);
    return true;
}

off_t ReadBufferFromFileDescriptor::doSeek(off_t offset, int whence)
{
    const off_t unread = static_cast<off_t>(working_buffer.end() - pos);
    off_t new_pos;
    // SEEK_CUR counts from the caller's cursor: with the window ending at 1000, 100 bytes unread
    // and an offset of 10, new_pos is 910.
    if (whence == SEEK_SET)
        new_pos = offset;
    else if (whence == SEEK_CUR)
        new_pos = pos_in_file - unread + offset;
    else
        throw Exception("ReadBufferFromFileDescriptor::seek expects SEEK_SET or SEEK_CUR as whence", ErrorCodes::ARGUMENT_OUT_OF_BOUND);

    // The target is the current position, as with SEEK_CUR and offset 0, so nothing changes.
    if (new_pos + unread == pos_in_file)
        return new_pos;

    /// Inside the bytes of a window that still holds unread data: no system call.
    if (hasPendingData() && new_pos <= pos_in_file && new_pos >= pos_in_file - static_cast<off_t>(working_buffer.size()))
    {
        // With pos_in_file 1000, a 400-byte window and new_pos 700, the cursor lands 300 bytes
        // before the window end.
        pos = working_buffer.end() - (pos_in_file - new_pos);
        return new_pos;
    }

    ProfileEvents::increment(ProfileEvents::Seek);
    Stopwatch watch(profile_callback ? clock_type : CLOCK_MONOTONIC);

    // Marks the window as consumed, so the next read refills from the new offset.
    pos = working_buffer.end();
    off_t res = ::lseek(fd, new_pos, SEEK_SET);
    if (-1 == res)
        throwFromErrno("Cannot seek through file " + getFileName(), ErrorCodes::CANNOT_SEEK_THROUGH_FILE, errno);
    pos_in_file = new_pos;

    watch.stop();
    ProfileEvents::increment(ProfileEvents::DiskReadElapsedMicroseconds, watch.elapsedMicroseconds());
    return res;
}

bool ReadBufferFromFileDescriptor::poll(size_t timeout_microseconds)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    // select takes seconds and microseconds separately; 2500000 becomes 2 s and 500000 us.
    timeval timeout{static_cast<time_t>(timeout_microseconds / 1000000), static_cast<suseconds_t>(timeout_microseconds % 1000000)};

    int res = select(fd + 1, &fds, nullptr, nullptr, &timeout);
    if (-1 == res)
        throwFromErrno("Cannot select", ErrorCodes::CANNOT_SELECT, errno);
    // Zero means the time ran out with the descriptor not ready.
    return res > 0;
}

}
