#include <IO/ReadBufferFromPocoSocket.h>

#include <Common/Exception.h>
#include <Common/ProfileEvents.h>
#include <Common/Stopwatch.h>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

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

bool ReadBufferFromPocoSocket::poll(size_t timeout_microseconds, int wake_fd)
{
    if (hasPendingData())
        return true;

    /// Asked directly rather than through Socket::poll, which sets up and tears down an epoll
    /// instance on every call: four system calls instead of one, for every wait of the session's
    /// receive thread. The answer is the same: readable, or an error or hang-up.
    const poco_socket_t fd = socket.impl()->sockfd();
    if (fd == POCO_INVALID_SOCKET)
        throw Poco::Net::InvalidSocketException();

    /// Errors and hang-ups are reported whatever is asked for; a negative descriptor is skipped.
    pollfd descriptors[2]{};
    descriptors[0].fd = fd;
    descriptors[0].events = POLLIN;
    descriptors[1].fd = wake_fd;
    descriptors[1].events = POLLIN;

    /// Beyond a few decades a wait is as good as endless, and the deadline cannot overflow.
    constexpr size_t max_timeout_microseconds = size_t{1} << 50;
    using Clock = std::chrono::steady_clock;
    auto remaining = std::chrono::microseconds(static_cast<int64_t>(std::min(timeout_microseconds, max_timeout_microseconds)));
    const auto deadline = Clock::now() + remaining;
    while (true)
    {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
        const timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds).count())};

        const int res = ::ppoll(descriptors, 2, &timeout, nullptr);
        if (res >= 0)
            return descriptors[0].revents != 0;
        if (errno != EINTR)
            throw NetException(
                errnoToString(ErrorCodes::NETWORK_ERROR, errno) + ", while reading from socket (" + peer_address.toString() + ")",
                ErrorCodes::NETWORK_ERROR);

        remaining = std::max(std::chrono::microseconds(0), std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
    }
}

}
