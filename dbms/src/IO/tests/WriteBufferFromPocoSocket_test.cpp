/*
 * Checks the socket write buffer over a real loopback connection. Bytes must arrive complete and
 * in order across many windows, and the destructor must send what is left. Empty flushes must send
 * and count nothing, and time blocked in a send must be counted under
 * NetworkSendElapsedMicroseconds. Socket failures must surface as DB::NetException naming the
 * peer. Each test writes through connection.client and reads from connection.peer; every test that
 * reads with receiveAll calls client.shutdownSend() first, because that is what ends the peer's
 * reading.
 */
#include <IO/WriteBufferFromPocoSocket.h>

#include <Common/Exception.h>
#include <Common/ProfileEvents.h>

#include "LoopbackConnection.h"

#include <support/BytePattern.h>
#include <support/DbException.h>
#include <support/EventDeltas.h>
#include <support/LogCapture.h>

#include <Poco/Message.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ProfileEvents
{
    extern const Event NetworkSendElapsedMicroseconds;
}

namespace DB::ErrorCodes
{
    extern const int NETWORK_ERROR;
    extern const int SOCKET_TIMEOUT;
}

namespace
{

using namespace std::chrono_literals;
using test_support::EventDeltas;

/// Everything the peer receives until the connection ends.
std::string receiveAll(Poco::Net::StreamSocket & socket)
{
    std::string result;
    char piece[65536];
    // receiveBytes returns 0 once the client has shut down its sending side, which ends the loop;
    // until then the call waits for more bytes.
    while (int n = socket.receiveBytes(piece, sizeof(piece)))
        result.append(piece, static_cast<size_t>(n));
    return result;
}

/// Writes until a flush fails; returns the number of bytes written, the failed window included.
size_t writeUntilFailure(DB::WriteBuffer & out)
{
    const std::string block(65536, 'x');
    size_t written = 0;
    // 4096 blocks of 65536 bytes is 256 MiB, far more than the socket buffers hold. Against a peer
    // that never reads, a send fails first, and that failure leaves the loop as an exception, so
    // the return is reached only if none comes.
    for (int i = 0; i < 4096; ++i)
    {
        out.write(block.data(), block.size());
        written += block.size();
    }
    return written;
}

TEST(WriteBufferFromPocoSocket, SendsEveryByteInOrderAcrossWindows)
{
    LoopbackConnection connection;
    // 3 MiB + 17 bytes in windows of 65536 gives 48 full windows, sent by write() as it needs
    // room, and 17 bytes left for next() to send.
    const std::vector<unsigned char> data = test_support::pattern(3 * 1048576 + 17);
    std::string received;
    // The reader runs at the same time as the writer because the socket buffers cannot hold 3 MiB,
    // and the sends would otherwise wait with nobody draining them.
    std::thread reader([&] { received = receiveAll(connection.peer); });

    {
        DB::WriteBufferFromPocoSocket out(connection.client, 65536);
        out.write(reinterpret_cast<const char *>(data.data()), data.size());
        out.next();
        /// The destructor flushes nothing more: the window is empty.
    }
    connection.client.shutdownSend();
    reader.join();

    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), reinterpret_cast<const char *>(data.data())));
}

TEST(WriteBufferFromPocoSocket, DestructorSendsWhatIsLeft)
{
    LoopbackConnection connection;
    {
        DB::WriteBufferFromPocoSocket out(connection.client);
        out.write("tail", 4);
    }
    connection.client.shutdownSend();
    EXPECT_EQ(receiveAll(connection.peer), "tail");
}

TEST(WriteBufferFromPocoSocket, FlushingNothingSendsNothingAndCountsNothing)
{
    LoopbackConnection connection;
    DB::WriteBufferFromPocoSocket out(connection.client);
    // Taken after construction, so only the two flushes below are measured.
    const EventDeltas deltas;

    out.next();
    out.next();

    EXPECT_EQ(deltas[ProfileEvents::NetworkSendElapsedMicroseconds], 0U);
    // Timespan counts microseconds: the peer waits 20 ms for readable data and must see none.
    EXPECT_FALSE(connection.peer.poll(Poco::Timespan(20 * 1000), Poco::Net::Socket::SELECT_READ));
}

TEST(WriteBufferFromPocoSocket, CountsTheTimeABlockedSendTakes)
{
    LoopbackConnection connection;
    // Small socket buffers make the 8 MiB send wait until the late reader starts draining them.
    connection.client.setSendBufferSize(65536);
    connection.peer.setReceiveBufferSize(65536);
    const size_t size = 8 * 1048576;
    // The window is as large as the data, so the write fills it without sending, and the whole
    // send happens in next(), after deltas is taken.
    DB::WriteBufferFromPocoSocket out(connection.client, size);
    const std::string data(size, 'y');
    out.write(data.data(), data.size());

    std::string received;
    std::thread late_reader([&]
    {
        std::this_thread::sleep_for(50ms);
        received = receiveAll(connection.peer);
    });
    const EventDeltas deltas;
    out.next();
    connection.client.shutdownSend();
    late_reader.join();

    EXPECT_EQ(received.size(), size);
    // The reader starts 50 ms late, so the send must have waited about that long; 40000 µs leaves
    // 10 ms of margin.
    EXPECT_GE(deltas[ProfileEvents::NetworkSendElapsedMicroseconds], 40000U);
}

TEST(WriteBufferFromPocoSocket, SocketFailuresBecomeNetExceptionsNamingThePeer)
{
    {
        SCOPED_TRACE("send time-out");
        LoopbackConnection connection;
        // 50 * 1000 µs is a 50 ms send time-out.
        connection.client.setSendTimeout(Poco::Timespan(50 * 1000));
        DB::WriteBufferFromPocoSocket out(connection.client, 65536);
        const EventDeltas deltas;

        /// The peer never reads: the socket buffers fill up and a send waits for the time-out.
        EXPECT_DB_EXCEPTION(
            writeUntilFailure(out), DB::ErrorCodes::SOCKET_TIMEOUT, "Timeout exceeded while writing to socket " + connection.peerText());
        /// The failed window is dropped, not sent again by the next flush.
        EXPECT_EQ(out.offset(), 0U);
        EXPECT_EQ(deltas[ProfileEvents::NetworkSendElapsedMicroseconds] > 0, true) << "the successful sends before count";
    }
    {
        SCOPED_TRACE("connection reset");
        LoopbackConnection connection;
        DB::WriteBufferFromPocoSocket out(connection.client, 65536);
        const std::string peer = connection.peerText();
        connection.resetByPeer();
        // The pause lets the reset reach the client before the first send.
        std::this_thread::sleep_for(20ms);

        /// The first send meets the reset, the second a connection that is gone: neither may
        /// raise SIGPIPE.
        for (const char * attempt : {"first", "second"})
        {
            SCOPED_TRACE(attempt);
            out.write("data", 4);
            try
            {
                out.next();
                ADD_FAILURE() << "did not throw";
            }
            catch (const DB::NetException & e)
            {
                EXPECT_EQ(e.code(), DB::ErrorCodes::NETWORK_ERROR);
                const std::string suffix = ", while writing to socket " + peer;
                // Guards the substr below, whose start position would otherwise wrap around below
                // zero.
                ASSERT_GT(e.message().size(), suffix.size());
                EXPECT_EQ(e.message().substr(e.message().size() - suffix.size()), suffix) << e.message();
            }
        }
    }
}

TEST(WriteBufferFromPocoSocket, DestructorOnABrokenConnectionLogsAndCompletes)
{
    test_support::LogCapture log("virtual DB::WriteBufferFromPocoSocket::~WriteBufferFromPocoSocket()");
    LoopbackConnection connection;
    const std::string peer = connection.peerText();
    {
        DB::WriteBufferFromPocoSocket out(connection.client);
        out.write("pending", 7);
        connection.resetByPeer();
        std::this_thread::sleep_for(20ms);
    }

    const auto messages = log.messages();
    // Exactly one error is logged and the scope ends without an exception escaping, so the
    // destructor reports the failed send instead of throwing it.
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_ERROR);
    EXPECT_NE(messages[0].getText().find(", while writing to socket " + peer), std::string::npos)
        << messages[0].getText();
}

}
