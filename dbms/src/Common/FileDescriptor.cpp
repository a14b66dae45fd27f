/*
 * Closes the owned descriptor on destruction; a move leaves -1 in the source, so only one object
 * closes it.
 */
#include <Common/FileDescriptor.h>

#include <utility>
#include <unistd.h>

namespace DB
{

FileDescriptor::FileDescriptor(FileDescriptor && other) noexcept : fd(std::exchange(other.fd, -1))
{
}

FileDescriptor::~FileDescriptor()
{
    if (fd != -1)
        ::close(fd);
}

}
