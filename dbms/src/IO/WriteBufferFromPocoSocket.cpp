/*
 * Sends the written window of a socket writer and turns each Poco exception into a NetException
 * that names the peer. Time-outs become SOCKET_TIMEOUT and other I/O errors become NETWORK_ERROR.
 * A partial send continues from where it stopped until the whole window is sent. Only then is the
 * time spent added to a profile event.
 */
#include <IO/WriteBufferFromPocoSocket.h>

#include <Common/Exception.h>
#include <Common/ProfileEvents.h>
#include <Common/Stopwatch.h>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <cerrno>

namespace ProfileEvents
{
    extern const Event NetworkSendElapsedMicroseconds;
}

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_WRITE_TO_SOCKET;
    extern const int NETWORK_ERROR;
    extern const int SOCKET_TIMEOUT;
}

WriteBufferFromPocoSocket::WriteBufferFromPocoSocket(Poco::Net::Socket & socket_, size_t buf_size)
    : BufferWithOwnMemory<WriteBuffer>(buf_size), socket(socket_), peer_address(socket.peerAddress())
{
}

// An exception cannot leave a destructor, so a failing flush is logged here.
WriteBufferFromPocoSocket::~WriteBufferFromPocoSocket()
{
    try
    {
        next();
    }
    catch (...)
    {
        tryLogCurrentException("virtual DB::WriteBufferFromPocoSocket::~WriteBufferFromPocoSocket()");
    }
}

void WriteBufferFromPocoSocket::nextImpl()
{
    if (!offset())
        return;

    Stopwatch watch;

    size_t bytes_written = 0;
    while (bytes_written < offset())
    {
        int res = 0;
        try
        {
            // Sends from the first byte not yet taken; the count is narrowed to int, the type
            // sendBytes takes, with no flags.
            res = socket.impl()->sendBytes(working_buffer.begin() + bytes_written, static_cast<int>(offset() - bytes_written), 0);
        }
        catch (const Poco::TimeoutException &)
        {
            throw NetException("Timeout exceeded while writing to socket (" + peer_address.toString() + ")", ErrorCodes::SOCKET_TIMEOUT);
        }
        catch (const Poco::IOException & e)
        {
            /// Poco reports an expired send time-out of a blocking socket as this error rather
            /// than as a TimeoutException.
            if (e.code() == EAGAIN || e.code() == EWOULDBLOCK)
                throw NetException("Timeout exceeded while writing to socket (" + peer_address.toString() + ")", ErrorCodes::SOCKET_TIMEOUT);
            throw NetException(e.displayText() + ", while writing to socket (" + peer_address.toString() + ")", ErrorCodes::NETWORK_ERROR);
        }

        /// A send that takes nothing would be retried for ever.
        if (res <= 0)
            throw NetException("Cannot write to socket (" + peer_address.toString() + ")", ErrorCodes::CANNOT_WRITE_TO_SOCKET);

        bytes_written += static_cast<size_t>(res);
    }

    // Reached only when every byte was sent; a throw above skips the timing.
    ProfileEvents::increment(ProfileEvents::NetworkSendElapsedMicroseconds, watch.elapsedMicroseconds());
}

}
