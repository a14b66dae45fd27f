/*
 * Runs a test server on a loopback port, served by a background thread one connection at a time:
 * it answers the 48-byte handshake, then splits the client's stream into request frames, records
 * each and answers through the options' handler. Tests read the recorded frames and push raw
 * bytes, such as watch notifications, through `send`, which shares the current socket with the
 * serving thread under one mutex; the helpers below build those bytes in the reply layout. The
 * destructor sets `stopping`, which every wait loop checks after each poll interval, then joins.
 */
#include "FakeServer.h"

#include <Common/ZooKeeper/IKeeper.h>
#include <Common/ZooKeeper/ZooKeeperIO.h>
#include <Common/ZooKeeper/ZooKeeperProtocol.h>
#include <IO/ReadBufferFromMemory.h>
#include <IO/WriteBufferFromString.h>

#include <Poco/Exception.h>
#include <Poco/Timespan.h>

namespace zk_test
{

namespace
{
    // 20 ms in microseconds: the longest a loop waits before checking `stopping` again.
    const Poco::Timespan poll_interval(20 * 1000);

    int32_t readInt32(const char * data)
    {
        DB::ReadBufferFromMemory in(data, 4);
        int32_t x = 0;
        Coordination::read(x, in);
        return x;
    }

    std::string handshakeReply(int32_t timeout_ms)
    {
        DB::WriteBufferFromOwnString out;
        Coordination::write(int32_t{36}, out);
        Coordination::write(Coordination::protocol_version, out);
        Coordination::write(timeout_ms, out);
        Coordination::write(FakeServer::session_id, out);
        Coordination::write(std::array<char, 16>{}, out);
        return out.str();
    }
}

FakeServer::FakeServer(Options options_)
    : options(std::move(options_)), listener(Poco::Net::SocketAddress("127.0.0.1", 0))
{
    // Started in the body, so options and listener are built before `run` reads them.
    thread = std::thread([this] { run(); });
}

FakeServer::~FakeServer()
{
    stopping = true;
    thread.join();
}

bool FakeServer::send(const std::string & bytes)
{
    std::lock_guard lock(mutex);
    // False when no client is connected or the socket throws, so a test can tell a dropped push
    // from a delivered one.
    if (!connection)
        return false;
    try
    {
        connection->sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        return true;
    }
    catch (const Poco::Exception &)
    {
        return false;
    }
}

std::vector<FakeServer::Frame> FakeServer::frames() const
{
    std::lock_guard lock(mutex);
    return received;
}

bool FakeServer::waitForFrames(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex);
    return frame_received.wait_for(lock, limit, [&] { return received.size() >= count; });
}

void FakeServer::run()
{
    while (!stopping)
    {
        if (!listener.poll(poll_interval, Poco::Net::Socket::SELECT_READ))
            continue;
        Poco::Net::StreamSocket socket = listener.acceptConnection();
        socket.setNoDelay(true);
        client_closed = false;
        ++accepted;
        {
            std::lock_guard lock(mutex);
            connection = socket;
        }
        // A socket error ends only this connection; the loop goes back to accepting.
        try
        {
            serve(socket);
        }
        catch (const Poco::Exception &) // NOLINT: a connection the client broke is simply over
        {
        }
        client_closed = true;
        std::lock_guard lock(mutex);
        // Cleared under the lock, so a concurrent `send` finds no socket rather than a closed one.
        connection.reset();
    }
}

bool FakeServer::receiveExactly(Poco::Net::StreamSocket & socket, char * to, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        if (stopping)
            return false;
        // A timed-out poll only rechecks `stopping`; readiness with an error falls through to
        // receiveBytes, whose zero or negative count ends the connection.
        if (!socket.poll(poll_interval, Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
            continue;
        const int n = socket.receiveBytes(to + done, static_cast<int>(size - done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void FakeServer::serve(Poco::Net::StreamSocket & socket)
{
    char handshake[48];
    if (!receiveExactly(socket, handshake, sizeof(handshake)))
        return;
    // The requested timeout follows the int32 length, int32 version and int64 zxid, at offset 16.
    const int32_t requested_timeout = readInt32(handshake + 16);
    // A non-empty handshake_reply is sent verbatim instead of a well-formed one; otherwise the
    // granted timeout defaults to the requested one.
    send(!options.handshake_reply.empty() ? options.handshake_reply : handshakeReply(options.granted_timeout_ms.value_or(requested_timeout)));

    while (true)
    {
        char length_bytes[4];
        if (!receiveExactly(socket, length_bytes, sizeof(length_bytes)))
            return;
        // The length covers xid, op number and body, so the body starts at offset 8.
        std::string frame_bytes(static_cast<size_t>(readInt32(length_bytes)), '\0');
        if (!receiveExactly(socket, frame_bytes.data(), frame_bytes.size()))
            return;

        Frame frame;
        frame.xid = readInt32(frame_bytes.data());
        frame.op_num = readInt32(frame_bytes.data() + 4);
        frame.body = frame_bytes.substr(8);
        {
            std::lock_guard lock(mutex);
            received.push_back(frame);
        }
        frame_received.notify_all();

        // Heartbeats get an empty ZOK reply only when the options ask; close requests are recorded
        // but never reach the handler.
        if (frame.xid == Coordination::ping_xid)
        {
            if (options.answer_heartbeats)
                send(replyFrame(Coordination::ping_xid, Coordination::ZOK));
        }
        else if (frame.xid != Coordination::close_xid && options.handler)
        {
            const std::string answer = options.handler(frame);
            // An empty answer sends nothing, leaving the request unanswered on the client.
            if (!answer.empty())
                send(answer);
        }
    }
}


// 16 counts xid 4, zxid 8 and err 4; length_error skews only the length field, so 3 with an empty
// body declares 19 bytes while 16 follow.
std::string replyFrame(int32_t xid, int32_t error, const std::string & body, int32_t length_error)
{
    DB::WriteBufferFromOwnString out;
    Coordination::write(static_cast<int32_t>(16 + body.size()) + length_error, out);
    Coordination::write(xid, out);
    Coordination::write(int64_t{0}, out);
    Coordination::write(error, out);
    out.write(body.data(), body.size());
    return out.str();
}

std::string watchNotification(int32_t type, int32_t state, const std::string & path)
{
    DB::WriteBufferFromOwnString body;
    Coordination::write(type, body);
    Coordination::write(state, body);
    Coordination::write(path, body);
    return replyFrame(Coordination::watch_xid, Coordination::ZOK, body.str());
}

std::string getReplyBody(const std::string & data)
{
    DB::WriteBufferFromOwnString body;
    Coordination::write(data, body);
    // 68 zero bytes stand for an all-zero Stat after the data.
    const std::string stat(68, '\0');
    body.write(stat.data(), stat.size());
    return body.str();
}

// Reads the body's leading string, which is the path for each request body that starts with one.
std::string pathOf(const FakeServer::Frame & frame)
{
    DB::ReadBufferFromMemory in(frame.body.data(), frame.body.size());
    std::string path;
    Coordination::read(path, in);
    return path;
}

}
