/*
 * Tests ReadBufferFromPocoSocket over a loopback TCP connection. The tests cover refills through a
 * small window until the peer ends the connection, and the receive time recorded in a profile
 * event. They also cover what poll reports from the window, the socket and a wake descriptor, and
 * how time-outs and resets become exceptions that name the peer. Peer actions run on helper
 * threads after short sleeps, so the reader is already waiting when data or a signal comes, and
 * the timing checks allow some slack below those sleeps.
 */
#include <IO/ReadBufferFromPocoSocket.h>

#include <Common/EventFD.h>
#include <Common/Exception.h>
#include <Common/ProfileEvents.h>

#include "LoopbackConnection.h"

#include <support/DbException.h>
#include <support/EventDeltas.h>

#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace ProfileEvents
{
    extern const Event NetworkReceiveElapsedMicroseconds;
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

// Reads one byte at a time until read reports the end, so every refill of the window is exercised.
std::string readAll(DB::ReadBuffer & in)
{
    std::string result;
    char c = 0;
    while (in.read(c))
        result += c;
    return result;
}

TEST(ReadBufferFromPocoSocket, ReadsAcrossRefillsUntilThePeerEndsTheConnection)
{
    LoopbackConnection connection;
    /// A window of 4 bytes: every few bytes are a refill of their own.
    DB::ReadBufferFromPocoSocket in(connection.client, 4);

    // The first part is there before reading starts and the second comes only after a delay, so
    // the reader must block for more between refills.
    connection.sendFromPeer("first part, ");
    std::thread late_sender([&]
    {
        std::this_thread::sleep_for(20ms);
        connection.sendFromPeer("second part");
        // Shutting the send side is an orderly end, which readAll takes as the end of the data.
        connection.peer.shutdownSend();
    });

    EXPECT_EQ(readAll(in), "first part, second part");
    late_sender.join();
    /// The end of the connection is the end of the data, not an error, and it stays so.
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(in.eof());
}

TEST(ReadBufferFromPocoSocket, CountsTheTimeSpentWaitingInTheSocket)
{
    LoopbackConnection connection;
    DB::ReadBufferFromPocoSocket in(connection.client);
    const EventDeltas deltas;

    std::thread late_sender([&]
    {
        std::this_thread::sleep_for(50ms);
        connection.sendFromPeer("x");
    });
    EXPECT_TRUE(in.next());
    late_sender.join();

    // The sender waits 50 ms; 40000 microseconds leaves 10 ms of slack.
    EXPECT_GE(deltas[ProfileEvents::NetworkReceiveElapsedMicroseconds], 40000U);
}

TEST(ReadBufferFromPocoSocket, PollAnswersFromTheWindowBeforeAskingTheSocket)
{
    LoopbackConnection connection;
    DB::ReadBufferFromPocoSocket in(connection.client);

    // Nothing was sent, so poll waits its 10 ms and answers false.
    EXPECT_FALSE(in.poll(10000));

    connection.sendFromPeer("abc");
    EXPECT_TRUE(in.poll(1000000));
    char c = 0;
    ASSERT_TRUE(in.read(c));

    /// The rest is in the window and the socket has nothing: only the window can say true.
    EXPECT_TRUE(in.poll(0));
    // Consuming the other two bytes empties the window, and the socket holds nothing, so poll(0)
    // is false.
    in.ignore(2);
    EXPECT_FALSE(in.poll(0));

    /// The end of the connection makes the socket readable.
    connection.peer.shutdownSend();
    EXPECT_TRUE(in.poll(1000000));
    EXPECT_TRUE(in.eof());
}

TEST(ReadBufferFromPocoSocket, PollWaitsItsWholeTimeOut)
{
    /// The session's receive thread declares a request timed out when poll says nothing came:
    /// a poll that returns early, cut to whole milliseconds or by a signal, does so too soon.
    struct sigaction on_signal{};
    // The handler does nothing and no flags are set, so the signal only breaks into the poll. The
    // previous action is restored at the end.
    on_signal.sa_handler = [](int) {};
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGUSR1, &on_signal, &previous), 0);

    const struct
    {
        const char * name;
        // A timeout of 900 is under a millisecond, and 30500 has a half millisecond that a cut to
        // whole milliseconds would lose.
        size_t timeout_microseconds;
        bool interrupted;
    } cases[] = {
        {"less than a millisecond", 900, false},
        {"whole milliseconds and a part", 30500, false},
        {"interrupted by a signal", 200000, true},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackConnection connection;
        DB::ReadBufferFromPocoSocket in(connection.client);

        std::atomic<bool> polling{false};
        bool answer = true;
        std::chrono::microseconds waited{};
        std::thread poller([&]
        {
            polling = true;
            const auto start = std::chrono::steady_clock::now();
            answer = in.poll(c.timeout_microseconds);
            waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        });
        if (c.interrupted)
        {
            // Wait until the poller is about to call poll, then 50 ms more, so the signal lands
            // during the 200 ms wait.
            while (!polling)
                std::this_thread::yield();
            std::this_thread::sleep_for(50ms);
            ::pthread_kill(poller.native_handle(), SIGUSR1);
        }
        poller.join();

        EXPECT_FALSE(answer);
        // poll must not return before its full timeout, even after a signal.
        EXPECT_GE(waited.count(), static_cast<int64_t>(c.timeout_microseconds));
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ReadBufferFromPocoSocket, PollEndsEarlyForItsWakeDescriptor)
{
    /// A session waiting inside a reply is woken this way for a request due sooner: the wake must
    /// end the wait at once, and must not hide data that is there.
    const struct
    {
        const char * name;
        bool notified;
        bool reset;
        bool data;
    } cases[] = {
        {"woken", true, false, false},
        {"woken with data there", true, false, true},
        {"woken, then reset", true, true, false},
        {"neither", false, false, false},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackConnection connection;
        DB::ReadBufferFromPocoSocket in(connection.client);
        DB::EventFD wake;
        if (c.notified)
            wake.notify();
        if (c.reset)
            wake.reset();
        if (c.data)
        {
            // A first poll confirms the byte has arrived, so the timed poll's answer does not
            // depend on when it lands.
            connection.sendFromPeer("x");
            /// Arrived, before the wake is looked at.
            ASSERT_TRUE(in.poll(1000000));
        }

        const auto timeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        // The answer reports only socket data; a wake alone ends the wait with false.
        EXPECT_EQ(in.poll(std::chrono::microseconds(timeout).count(), wake.fd()), c.data);
        const auto waited = std::chrono::steady_clock::now() - start;
        // A pending wake or data ends the wait before 300 ms. A wake that was reset, or none at
        // all, lets the full time pass.
        if ((c.notified && !c.reset) || c.data)
            EXPECT_LT(waited, timeout);
        else
            EXPECT_GE(waited, timeout);
    }
}

TEST(ReadBufferFromPocoSocket, PollWakesForAResetConnection)
{
    LoopbackConnection connection;
    DB::ReadBufferFromPocoSocket in(connection.client);
    const std::string peer = connection.peerText();
    // The reset makes the socket readable, and the error then surfaces on the next refill.
    connection.resetByPeer();
    EXPECT_TRUE(in.poll(1000000));
    EXPECT_DB_EXCEPTION(in.next(), DB::ErrorCodes::NETWORK_ERROR, "Connection reset by peer, while reading from socket " + peer);
}

TEST(ReadBufferFromPocoSocket, SocketFailuresBecomeNetExceptionsNamingThePeer)
{
    {
        SCOPED_TRACE("receive time-out");
        LoopbackConnection connection;
        // Timespan counts microseconds, so this is 50 ms.
        connection.client.setReceiveTimeout(Poco::Timespan(50 * 1000));
        DB::ReadBufferFromPocoSocket in(connection.client);
        const EventDeltas deltas;

        EXPECT_DB_EXCEPTION(
            in.next(), DB::ErrorCodes::SOCKET_TIMEOUT, "Timeout exceeded while reading from socket " + connection.peerText());
        // The failed refill leaves the window empty.
        EXPECT_EQ(in.available(), 0U);
        /// A failed call counts no time.
        EXPECT_EQ(deltas[ProfileEvents::NetworkReceiveElapsedMicroseconds], 0U);
    }
    {
        SCOPED_TRACE("connection reset");
        LoopbackConnection connection;
        DB::ReadBufferFromPocoSocket in(connection.client);
        const std::string peer = connection.peerText();
        connection.resetByPeer();

        try
        {
            // Catching NetException checks the exception's type as well as its code.
            in.next();
            ADD_FAILURE() << "did not throw";
        }
        catch (const DB::NetException & e)
        {
            EXPECT_EQ(e.code(), DB::ErrorCodes::NETWORK_ERROR);
            EXPECT_EQ(e.message(), "Connection reset by peer, while reading from socket " + peer);
        }
    }
}

TEST(ReadBufferFromPocoSocket, ConstructionOnASocketWithoutPeerFails)
{
    // A socket that was never connected has no peer, and construction on it throws a Poco
    // exception.
    Poco::Net::StreamSocket unconnected;
    EXPECT_THROW(DB::ReadBufferFromPocoSocket(unconnected, 1024), Poco::Exception);
}

}
