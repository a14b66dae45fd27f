#pragma once

#include <Common/FileDescriptor.h>

/// A Linux eventfd, owned: a descriptor that one thread makes readable to wake another out of a
/// poll over it. Any thread may notify; the waiting thread resets it.

namespace DB
{

class EventFD
{
public:
    /// Throws DB::ErrnoException (CANNOT_OPEN_FILE) when the kernel refuses one.
    EventFD();

    /// The descriptor to poll for reading.
    int fd() const { return descriptor.get(); }

    /// Makes the descriptor readable until reset(). Throws DB::ErrnoException
    /// (CANNOT_WRITE_TO_FILE_DESCRIPTOR).
    void notify();

    /// Makes the descriptor unreadable again, whether or not it was notified. Throws
    /// DB::ErrnoException (CANNOT_READ_FROM_FILE_DESCRIPTOR).
    void reset();

private:
    const FileDescriptor descriptor;
};

}
