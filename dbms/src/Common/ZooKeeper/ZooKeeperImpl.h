#pragma once

#include <Common/ConcurrentBoundedQueue.h>
#include <Common/CurrentMetrics.h>
#include <Common/EventFD.h>
#include <Common/ThreadPool.h>
#include <Common/ZooKeeper/IKeeper.h>
#include <Common/ZooKeeper/ZooKeeperProtocol.h>
#include <IO/ReadBufferFromPocoSocket.h>
#include <IO/WriteBufferFromPocoSocket.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/// One client session with a ZooKeeper service over TCP. The constructor connects to one of the
/// given servers, opens the session and starts two pooled threads: "ZooKeeperSend" writes queued
/// requests and heartbeats, "ZooKeeperRecv" reads replies and watch notifications, enforces the
/// time-outs and runs the callbacks. A session is never reconnected: the first failure, or the
/// destructor, ends it for good, completing every pending callback with an error and firing every
/// watch with a session event.
///
/// The session owns its socket, its two socket buffers and its thread handles. Operations may be
/// called from any thread, callbacks included. Any callback may destroy the session, one that
/// reports its end included, unless that end is the destructor's own.

namespace Coordination
{

class ZooKeeper : public IKeeper
{
public:
    using String = std::string;
    using Addresses = std::vector<Poco::Net::SocketAddress>;

    /// Connects to the first of `addresses` that answers (three passes over the list), performs
    /// the handshake and, unless `auth_scheme` is empty, the authentication; then starts both
    /// threads. Throws Coordination::Exception when no server answers or authentication fails.
    /// `root_path_` is put in front of every path sent; a trailing "/" is dropped.
    ZooKeeper(
        const Addresses & addresses,
        const String & root_path_,
        const String & auth_scheme,
        const String & auth_data,
        Poco::Timespan session_timeout,
        Poco::Timespan connection_timeout,
        Poco::Timespan operation_timeout);

    /// Ends the session (sending the service a close request) and joins both threads.
    ~ZooKeeper() override;

    ZooKeeper(const ZooKeeper &) = delete;
    ZooKeeper & operator=(const ZooKeeper &) = delete;

    bool isExpired() const override { return expired; }
    int64_t getSessionID() const override { return session_id; }

    /// Each operation throws ZBADARGUMENTS for a path that is empty or lacks the leading "/",
    /// and ZSESSIONEXPIRED or ZOPERATIONTIMEOUT when the request cannot be queued; the latter two
    /// end the session.
    void create(
        const String & path,
        const String & data,
        bool is_ephemeral,
        bool is_sequential,
        const ACLs & acls,
        CreateCallback callback) override;

    void remove(const String & path, int32_t version, RemoveCallback callback) override;

    void exists(const String & path, ExistsCallback callback, WatchCallback watch) override;

    void get(const String & path, GetCallback callback, WatchCallback watch) override;

    void set(const String & path, const String & data, int32_t version, SetCallback callback) override;

    void list(const String & path, ListCallback callback, WatchCallback watch) override;

    void check(const String & path, int32_t version, CheckCallback callback) override;

    void multi(const Requests & requests, MultiCallback callback) override;

    using XID = Coordination::XID;
    using OpNum = Coordination::OpNum;

private:
    using Clock = std::chrono::steady_clock;

    struct RequestInfo
    {
        ZooKeeperRequestPtr request;
        ResponseCallback callback;
        WatchCallback watch;
        Clock::time_point time;
    };

    using RequestsQueue = ConcurrentBoundedQueue<RequestInfo>;
    using Operations = std::map<XID, RequestInfo>;
    using Watches = std::map<String /* path, without root_path */, std::vector<WatchCallback>>;

    void connect(const Addresses & addresses, Poco::Timespan connection_timeout);
    void sendHandshake();
    void receiveHandshake();
    void sendAuth(const String & scheme, const String & data);

    /// Prefixes the root, stamps the request with its time and xid, then queues it or throws.
    void pushRequest(RequestInfo && info);

    /// The time a request's reply is due.
    Clock::time_point deadlineOf(const RequestInfo & info) const;

    /// A time a wait must end by, and the request whose reply is then due; no request when the
    /// time is not a request's.
    struct Deadline
    {
        ZooKeeperRequestPtr request;
        Clock::time_point time;
    };
    /// The oldest request in flight (the smallest xid, so the earliest deadline) and its deadline;
    /// no request when none is in flight.
    Deadline earliestOperation();
    /// The same, with `operations_mutex` held by the caller.
    Deadline earliestOperationLocked() const;

    void sendThread();
    void receiveThread();
    void receiveEvent();
    /// Copies the next `size` bytes of a reply frame that has not fully arrived to `to`, waiting
    /// for each refill with waitInsideFrame().
    void receiveSplitFrame(char * to, size_t size, std::optional<Clock::time_point> & frame_start);
    /// Returns once the socket is readable. Waits no later than the oldest request's deadline,
    /// that of a request put in flight during the wait included, nor longer than a session
    /// time-out after the frame's first wait, which sets `frame_start`; throws ZOPERATIONTIMEOUT
    /// past either, so that a server trickling or stalling a frame cannot hold the session.
    void waitInsideFrame(std::optional<Clock::time_point> & frame_start);
    /// The bound of a wait inside a frame: the oldest request's deadline, or `frame_deadline` when
    /// it comes sooner or nothing is in flight. Until endFrameWait(), the send thread wakes the
    /// wait for a request due sooner.
    Deadline beginFrameWait(Clock::time_point frame_deadline);
    void endFrameWait();
    /// Calls, once, every watch registered for the notification's path.
    void dispatchWatch(const WatchResponse & response);

    /// Queues the close request; the send thread writes it and stops.
    void close();

    /// Ends the session: only the first call does anything. `error_send` / `error_receive` spare
    /// a thread that has failed on its own; the calling thread is never joined. What is pending is
    /// answered last, from outside the session, so that a callback may destroy it.
    void finalize(bool error_send, bool error_receive);

    /// Ends the session and returns once both threads are joined, whoever ended it.
    void finalizeAndJoin();

    String root_path;
    ACLs default_acls;

    Poco::Timespan session_timeout;
    Poco::Timespan operation_timeout;

    Poco::Net::StreamSocket socket;
    std::optional<DB::ReadBufferFromPocoSocket> in;
    std::optional<DB::WriteBufferFromPocoSocket> out;

    int64_t session_id = 0;

    std::mutex xid_mutex;
    /// Guarded by `xid_mutex`, under which a request takes its time and its xid together: the
    /// receive thread bounds its waits by the deadline of the smallest xid in flight, which must
    /// then be the earliest. Not `push_request_mutex`, which a caller may wait for while another
    /// waits for queue room: the time starts when the caller asks. The session ends before this
    /// wraps: after 2^31-2 requests the next takes close_xid and fails with "xid equal to
    /// close_xid", which ends the session, and its owner starts a new one. Unsigned, so that the
    /// requests that take xids while that happens count on past 2^31-1 without a signed overflow
    /// (their xids come out negative: "XID overflow").
    uint32_t next_xid = 1;
    std::atomic<bool> expired{false};
    /// Makes the test of `expired` and the push one step with respect to finalize().
    std::mutex push_request_mutex;

    RequestsQueue requests_queue{1};

    std::mutex operations_mutex;
    /// Guarded by `operations_mutex`.
    Operations operations;
    /// Guarded by `operations_mutex`. While the receive thread waits inside a frame: when that wait
    /// ends. The send thread, putting in flight a request due sooner, lowers it to that deadline
    /// and, once the request's watch is registered too, notifies `frame_wait_wakeup`; the receive
    /// thread then resets the descriptor, so as to sleep again, and waits to the new bound. Unset
    /// outside such waits, and requests due no sooner notify nothing: ordinary requests and
    /// replies cost no system call for it.
    std::optional<Clock::time_point> frame_wait_until;
    /// Polled by the receive thread only while it waits inside a frame.
    DB::EventFD frame_wait_wakeup;

    std::mutex watches_mutex;
    /// Guarded by `watches_mutex`.
    Watches watches;

    /// Guards the thread handles and the two flags below: the handles are started by the
    /// constructor and joined by the one thread that ends the session, while another may be
    /// waiting to join the rest.
    std::mutex threads_mutex;
    /// Signalled, under `threads_mutex`, when either flag is set.
    std::condition_variable threads_cv;
    /// Guarded by `threads_mutex`. Set when the first finalize() has stopped the threads it waits
    /// for and taken out everything pending, which it then answers without touching the session.
    bool finalized = false;
    /// Guarded by `threads_mutex`. Set when the receive thread has left its loop, or waits in a
    /// callback that destroys the session: either way it touches no request or watch any more, and
    /// the thread ending the session goes on without joining it.
    bool receive_thread_released = false;

    /// Guarded by `threads_mutex`.
    ThreadFromGlobalPool send_thread;
    /// Guarded by `threads_mutex`.
    ThreadFromGlobalPool receive_thread;

    CurrentMetrics::Increment active_session_metric_increment;
};

}
