#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// A scripted stand-in for a ZooKeeper server on 127.0.0.1, for the failures a real server does
/// not produce: malformed replies, wrong xids, silence. It accepts connections one after another,
/// answers each handshake, records every request frame, answers heartbeats, and answers other
/// requests with whatever the test's handler returns (nothing: silence). The test thread may
/// send bytes of its own at any time; its own thread runs the handler.

namespace zk_test
{

class FakeServer
{
public:
    struct Frame
    {
        int32_t xid = 0;
        int32_t op_num = 0;
        std::string body;
    };

    /// Returns the bytes to send in answer to a request frame; empty for none.
    using Handler = std::function<std::string(const Frame &)>;

    struct Options
    {
        /// The session time-out the handshake reply grants; the requested one when unset.
        std::optional<int32_t> granted_timeout_ms;
        /// Replaces the whole handshake reply when not empty.
        std::string handshake_reply;
        bool answer_heartbeats = true;
        Handler handler;
    };

    explicit FakeServer(Options options_);
    ~FakeServer();

    FakeServer(const FakeServer &) = delete;
    FakeServer & operator=(const FakeServer &) = delete;

    Poco::Net::SocketAddress address() const { return listener.address(); }

    /// Sends `bytes` on the current connection; false when there is none or it is broken.
    bool send(const std::string & bytes);

    /// Every request frame received so far, heartbeats and the close request included.
    std::vector<Frame> frames() const;
    /// Waits at most `limit` until `count` frames have been received.
    bool waitForFrames(size_t count, std::chrono::milliseconds limit) const;

    size_t connections() const { return accepted; }
    /// Whether the current connection has been ended by the client.
    bool clientClosed() const { return client_closed; }

    static constexpr int64_t session_id = 0x0123456789ABCDEF;

private:
    void run();
    void serve(Poco::Net::StreamSocket & socket);
    bool receiveExactly(Poco::Net::StreamSocket & socket, char * to, size_t size);

    Options options;
    Poco::Net::ServerSocket listener;

    mutable std::mutex mutex;
    mutable std::condition_variable frame_received;
    /// Guarded by `mutex`.
    std::vector<Frame> received;
    /// Guarded by `mutex`. The connection being served; sends to it take `mutex`.
    std::optional<Poco::Net::StreamSocket> connection;

    std::atomic<bool> stopping{false};
    std::atomic<size_t> accepted{0};
    std::atomic<bool> client_closed{false};
    std::thread thread;
};

/// A reply frame: length, xid, zxid 0, error and body. `length_error` is added to the length.
std::string replyFrame(int32_t xid, int32_t error, const std::string & body = {}, int32_t length_error = 0);

/// A watch notification for `path`.
std::string watchNotification(int32_t type, int32_t state, const std::string & path);

/// The body of a get reply: the data and a zeroed Stat (68 bytes).
std::string getReplyBody(const std::string & data);

/// The path a request frame's body begins with.
std::string pathOf(const FakeServer::Frame & frame);

}
