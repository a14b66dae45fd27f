/*
 * Fd gives up ownership on a move by leaving -1 behind, so a moved-from Fd closes nothing. Pipe
 * makes both ends with pipe2 and O_CLOEXEC. drain() makes the read end non-blocking only while it
 * reads, then restores the old flags. memoryFile writes the contents to a memfd and rewinds it.
 */
#include <support/Descriptors.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace test_support
{

Fd::Fd(int fd_) : fd(fd_)
{
    // errno is read here, so an Fd must wrap the failing call directly, before anything else can
    // change errno.
    if (fd < 0)
        throw std::runtime_error(std::string("cannot open a descriptor: ") + std::strerror(errno));
}

Fd::Fd(Fd && other) noexcept : fd(std::exchange(other.fd, -1))
{
}

Fd & Fd::operator=(Fd && other) noexcept
{
    // Keeps a self-move from closing its own descriptor.
    if (this != &other)
    {
        close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Fd::~Fd()
{
    close();
}

void Fd::close()
{
    if (fd >= 0)
        ::close(fd);
    // Reset to -1 so that a second close() or the destructor does nothing.
    fd = -1;
}

Pipe::Pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
}

void Pipe::write(std::string_view data) const
{
    if (::write(write_end.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("cannot fill the pipe");
}

std::string Pipe::drain() const
{
    std::string result;
    char chunk[4096];
    const int flags = ::fcntl(read_end.get(), F_GETFL);
    ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
    // The loop ends when read returns 0, once the write end is closed, or -1 once the pipe is
    // empty.
    for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof(chunk))) > 0;)
        result.append(chunk, static_cast<size_t>(n));
    ::fcntl(read_end.get(), F_SETFL, flags);
    return result;
}

int memoryFile(std::string_view contents)
{
    const int fd = ::memfd_create("test_support", 0);
    // The contents must go in one write, and the offset must come back to 0.
    if (fd < 0 || ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())
        || ::lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot prepare a memory file");
    return fd;
}

}
