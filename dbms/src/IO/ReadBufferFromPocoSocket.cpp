#include <IO/ReadBufferFromPocoSocket.h>

#include <Common/Exception.h>
#include <Common/ProfileEvents.h>
#include <Common/Stopwatch.h>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timespan.h>

namespace ProfileEvents
{
    extern const Event NetworkReceiveElapsedMicroseconds;
}

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_READ_FROM_SOCKET;
    extern const int NETWORK_ERROR;
    extern const int SOCKET_TIMEOUT;
}

ReadBufferFromPocoSocket::ReadBufferFromPocoSocket(Poco::Net::Socket & socket_, size_t buf_size)
    : BufferWithOwnMemory<ReadBuffer>(buf_size), socket(socket_), peer_address(socket.peerAddress())
{
}

bool ReadBufferFromPocoSocket::nextImpl()
{
    int bytes_read = 0;
    Stopwatch watch;

    try
    {
        bytes_read = socket.impl()->receiveBytes(internal_buffer.begin(), static_cast<int>(internal_buffer.size()), 0);
    }
    catch (const Poco::TimeoutException &)
    {
        throw NetException("Timeout exceeded while reading from socket (" + peer_address.toString() + ")", ErrorCodes::SOCKET_TIMEOUT);
    }
    catch (const Poco::IOException & e)
    {
        throw NetException(e.displayText() + ", while reading from socket (" + peer_address.toString() + ")", ErrorCodes::NETWORK_ERROR);
    }

    if (bytes_read < 0)
        throw NetException("Cannot read from socket (" + peer_address.toString() + ")", ErrorCodes::CANNOT_READ_FROM_SOCKET);

    ProfileEvents::increment(ProfileEvents::NetworkReceiveElapsedMicroseconds, watch.elapsedMicroseconds());

    /// Zero bytes: the peer has closed the connection.
    if (bytes_read == 0)
        return false;
    working_buffer.resize(static_cast<size_t>(bytes_read));
    return true;
}

bool ReadBufferFromPocoSocket::poll(size_t timeout_microseconds)
{
    if (hasPendingData())
        return true;
    return socket.poll(
        Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(timeout_microseconds)),
        Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
}

}
