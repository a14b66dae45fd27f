#pragma once

/// An owned file descriptor, closed when its owner is destroyed. Moves, never copies. A caller that
/// must learn whether close failed closes the descriptor itself instead.

namespace DB
{

class FileDescriptor
{
public:
    /// Takes `fd_`, which may be -1 (owns nothing).
    explicit FileDescriptor(int fd_) : fd(fd_) {}
    FileDescriptor(FileDescriptor && other) noexcept;
    ~FileDescriptor();

    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor & operator=(const FileDescriptor &) = delete;
    FileDescriptor & operator=(FileDescriptor &&) = delete;

    int get() const { return fd; }

private:
    int fd;
};

}
