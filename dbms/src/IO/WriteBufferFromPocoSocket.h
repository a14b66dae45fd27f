#pragma once

#include <IO/BufferWithOwnMemory.h>
#include <IO/WriteBuffer.h>

#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketAddress.h>

#include <cstddef>

namespace DB
{

/// A writer that flushes its own memory to a connected socket, which it does not own; a flush
/// sends the whole written window. Every failure of the socket becomes a NetException naming the
/// peer. One thread at a time; see ReadBufferFromPocoSocket for sharing a socket.
class WriteBufferFromPocoSocket : public BufferWithOwnMemory<WriteBuffer>
{
public:
    /// Takes the peer address from `socket_`; whatever asking for it throws passes on.
    WriteBufferFromPocoSocket(Poco::Net::Socket & socket_, size_t buf_size = DBMS_DEFAULT_BUFFER_SIZE);

    /// Flushes what is left; a failure is logged, never thrown.
    ~WriteBufferFromPocoSocket() override;

protected:
    Poco::Net::Socket & socket;
    /// Used in messages only.
    Poco::Net::SocketAddress peer_address;

private:
    void nextImpl() override;
};

}
