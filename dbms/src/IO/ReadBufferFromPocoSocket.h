#pragma once

#include <IO/BufferWithOwnMemory.h>
#include <IO/ReadBuffer.h>

#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketAddress.h>

#include <cstddef>

namespace DB
{

/// A reader that refills its own memory from a connected socket, which it does not own. Every
/// failure of the socket becomes a NetException naming the peer. One thread at a time; a reader
/// and a writer over the same socket may be used by two threads at once.
class ReadBufferFromPocoSocket : public BufferWithOwnMemory<ReadBuffer>
{
public:
    /// Takes the peer address from `socket_`; whatever asking for it throws passes on.
    ReadBufferFromPocoSocket(Poco::Net::Socket & socket_, size_t buf_size = DBMS_DEFAULT_BUFFER_SIZE);

    /// Returns true at once when unread bytes are in the window; otherwise whether the socket
    /// becomes readable (or fails) within `timeout_microseconds`. False comes no earlier than
    /// that: the wait is to the microsecond and goes on after a signal. A non-negative `wake_fd`
    /// ends the wait early, with false, once it is readable while the socket is not: the caller
    /// tells that from a time-out by the clock or by the descriptor.
    bool poll(size_t timeout_microseconds, int wake_fd = -1);

protected:
    Poco::Net::Socket & socket;
    /// Used in messages only.
    Poco::Net::SocketAddress peer_address;

private:
    bool nextImpl() override;
};

}
