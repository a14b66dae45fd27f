#pragma once

#include <string>
#include <string_view>

/// Descriptors that tests own: one that closes itself, both ends of a pipe, a file in memory.
/// Not synchronised: other threads get a descriptor's number, never its owner.

namespace test_support
{

/// Owns a descriptor and closes it on destruction; tests close some early to make their
/// subject fail.
class Fd
{
public:
    Fd() = default;
    /// Throws std::runtime_error with the errno text when `fd_` is negative, as from a failed open().
    explicit Fd(int fd_);
    Fd(Fd && other) noexcept;
    Fd & operator=(Fd && other) noexcept;
    ~Fd();

    int get() const { return fd; }
    void close();

private:
    int fd = -1;
};

/// Both ends of a new pipe, each closed on exec so that a started program holds only what it is given.
struct Pipe
{
    Pipe();

    /// Writes all of `data` in one call; throws when the pipe takes less.
    void write(std::string_view data) const;

    /// Whatever the pipe holds now, without waiting.
    std::string drain() const;

    Fd read_end;
    Fd write_end;
};

/// Returns a new seekable file in memory that holds `contents`, with its offset at 0; the caller
/// owns the descriptor.
int memoryFile(std::string_view contents = {});

}
