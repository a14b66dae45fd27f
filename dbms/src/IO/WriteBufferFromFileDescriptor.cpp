/*
 * Flushes a writer's window to a file descriptor with repeated write calls, counting calls,
 * failures, bytes and time in profile events. It also wraps fsync, lseek and ftruncate so that
 * each failure throws with the errno and the name "(fd = N)". `nextImpl` loops until the whole
 * written part is taken. A short write continues at the offset reached, EINTR repeats the call,
 * and EAGAIN asks `waitUntilWritable`. Any other failure, or a write of 0 bytes, throws. `sync`
 * flushes the window before fsync, so buffered bytes reach the device too.
 */
#include <IO/WriteBufferFromFileDescriptor.h>

#include <Common/CurrentMetrics.h>
#include <Common/Exception.h>
#include <Common/ProfileEvents.h>
#include <Common/Stopwatch.h>
#include <IO/WriteHelpers.h>

#include <cerrno>
#include <unistd.h>

namespace ProfileEvents
{
    extern const Event WriteBufferFromFileDescriptorWrite;
    extern const Event WriteBufferFromFileDescriptorWriteFailed;
    extern const Event WriteBufferFromFileDescriptorWriteBytes;
    extern const Event DiskWriteElapsedMicroseconds;
}

namespace CurrentMetrics
{
    extern const Metric Write;
}

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_WRITE_TO_FILE_DESCRIPTOR;
    extern const int CANNOT_FSYNC;
    extern const int CANNOT_SEEK_THROUGH_FILE;
    extern const int CANNOT_TRUNCATE_FILE;
}

WriteBufferFromFileDescriptor::~WriteBufferFromFileDescriptor()
{
    // Only a descriptor that is set (not negative) is flushed; an exception cannot leave a
    // destructor, so it is logged instead.
    try
    {
        if (fd >= 0)
            next();
    }
    catch (...)
    {
        tryLogCurrentException("virtual DB::WriteBufferFromFileDescriptor::~WriteBufferFromFileDescriptor()");
    }
}

std::string WriteBufferFromFileDescriptor::getFileName() const
{
    return "(fd = " + toString(fd) + ")";
}

void WriteBufferFromFileDescriptor::nextImpl()
{
    if (!offset())
        return;

    Stopwatch watch;

    // Takes errno as evaluated at the call site, before the message is built; counts the failure,
    // then throws.
    const auto fail = [this](int saved_errno)
    {
        ProfileEvents::increment(ProfileEvents::WriteBufferFromFileDescriptorWriteFailed);
        throwFromErrno("Cannot write to file " + getFileName(), ErrorCodes::CANNOT_WRITE_TO_FILE_DESCRIPTOR, saved_errno);
    };

    size_t bytes_written = 0;
    // offset() is the written part of the window: 10000 bytes with a first write taking 4096 leave
    // 5904 for the next round.
    while (bytes_written != offset())
    {
        ProfileEvents::increment(ProfileEvents::WriteBufferFromFileDescriptorWrite);

        ssize_t res = 0;
        {
            CurrentMetrics::Increment metric_increment{CurrentMetrics::Write};
            res = ::write(fd, working_buffer.begin() + bytes_written, offset() - bytes_written);
        }

        /// A write that takes nothing would be retried for ever; it sets no errno of its own.
        if (0 == res)
            fail(EIO);

        if (-1 == res && errno == EAGAIN)
        {
            if (waitUntilWritable())
                continue;
            /// The hook has given up, whatever its errno says: even EINTR, taken for a write to
            /// repeat, would only bring the hook back, without end.
            fail(errno);
        }

        // An EINTR leaves res at -1 and bytes_written unchanged, so the loop repeats the same
        // write.
        if (-1 == res && errno != EINTR)
            fail(errno);

        if (res > 0)
            bytes_written += static_cast<size_t>(res);
    }

    // Time and bytes are counted only for a flush that took everything.
    ProfileEvents::increment(ProfileEvents::DiskWriteElapsedMicroseconds, watch.elapsedMicroseconds());
    ProfileEvents::increment(ProfileEvents::WriteBufferFromFileDescriptorWriteBytes, bytes_written);
}

void WriteBufferFromFileDescriptor::sync()
{
    // Flushes the window first, so that fsync covers the buffered bytes as well.
    next();

    if (-1 == ::fsync(fd))
        throwFromErrno("Cannot fsync " + getFileName(), ErrorCodes::CANNOT_FSYNC, errno);
}

off_t WriteBufferFromFileDescriptor::doSeek(off_t offset, int whence)
{
    off_t res = ::lseek(fd, offset, whence);
    if (-1 == res)
        throwFromErrno("Cannot seek through file " + getFileName(), ErrorCodes::CANNOT_SEEK_THROUGH_FILE, errno);
    return res;
}

void WriteBufferFromFileDescriptor::doTruncate(off_t length)
{
    if (-1 == ::ftruncate(fd, length))
        throwFromErrno("Cannot truncate file " + getFileName(), ErrorCodes::CANNOT_TRUNCATE_FILE, errno);
}

}
