#include <Common/EventFD.h>

#include <Common/Exception.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_OPEN_FILE;
    extern const int CANNOT_READ_FROM_FILE_DESCRIPTOR;
    extern const int CANNOT_WRITE_TO_FILE_DESCRIPTOR;
}

/// Non-blocking: neither side ever waits on the descriptor itself, only in a poll.
EventFD::EventFD() : descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (descriptor.get() < 0)
        throwFromErrno("Cannot create eventfd", ErrorCodes::CANNOT_OPEN_FILE, errno);
}

void EventFD::notify()
{
    const uint64_t one = 1;
    while (::write(descriptor.get(), &one, sizeof(one)) < 0)
    {
        /// The counter is full: readable already.
        if (errno == EAGAIN)
            return;
        if (errno != EINTR)
            throwFromErrno("Cannot write to eventfd", ErrorCodes::CANNOT_WRITE_TO_FILE_DESCRIPTOR, errno);
    }
}

void EventFD::reset()
{
    uint64_t count = 0;
    while (::read(descriptor.get(), &count, sizeof(count)) < 0)
    {
        /// Not notified since the last reset.
        if (errno == EAGAIN)
            return;
        if (errno != EINTR)
            throwFromErrno("Cannot read from eventfd", ErrorCodes::CANNOT_READ_FROM_FILE_DESCRIPTOR, errno);
    }
}

}
