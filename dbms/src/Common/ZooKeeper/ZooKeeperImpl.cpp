#include <Common/ZooKeeper/ZooKeeperImpl.h>

#include <Common/Exception.h>
#include <Common/ProfileEvents.h>
#include <Common/setThreadName.h>
#include <IO/ReadBufferFromMemory.h>
#include <IO/WriteHelpers.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace ProfileEvents
{
    extern const Event ZooKeeperInit;
    extern const Event ZooKeeperTransactions;
    extern const Event ZooKeeperCreate;
    extern const Event ZooKeeperRemove;
    extern const Event ZooKeeperExists;
    extern const Event ZooKeeperGet;
    extern const Event ZooKeeperSet;
    extern const Event ZooKeeperList;
    extern const Event ZooKeeperCheck;
    extern const Event ZooKeeperMulti;
    extern const Event ZooKeeperClose;
    extern const Event ZooKeeperWatchResponse;
    extern const Event ZooKeeperWaitMicroseconds;
    extern const Event ZooKeeperBytesSent;
    extern const Event ZooKeeperBytesReceived;
}

namespace CurrentMetrics
{
    extern const Metric ZooKeeperSession;
    extern const Metric ZooKeeperRequest;
    extern const Metric ZooKeeperWatch;
}

namespace Coordination
{

namespace
{
    constexpr size_t num_tries = 3;
    constexpr size_t socket_buffer_size = 1048576;
    /// A reply frame is read in pieces of this size, so that a bogus length allocates no more
    /// than what has arrived.
    constexpr size_t frame_piece_size = 1048576;
    /// However little time the server grants, heartbeats are no more frequent than this.
    constexpr int64_t min_heartbeat_interval_ms = 10;

    /// The session whose send or receive thread the calling thread is, if any: such a thread must
    /// never wait for itself. Cleared when a callback on it destroys that session, so that a
    /// session built later at the same address is waited for like any other.
    thread_local const ZooKeeper * send_thread_of = nullptr;
    thread_local const ZooKeeper * receive_thread_of = nullptr;
    /// Set when a callback on a receive thread destroyed its session: the thread then returns
    /// without touching the session again.
    thread_local bool session_destroyed_under_receive_thread = false;

    /// Whether a callback on this receive thread destroyed its session; the mark is cleared for
    /// the pooled thread's next job.
    bool destroyedUnderThisThread()
    {
        return std::exchange(session_destroyed_under_receive_thread, false);
    }

    /// Marks the calling thread as one of a session's threads for its lifetime; pooled threads
    /// run other jobs afterwards.
    class SessionThreadMark
    {
    public:
        SessionThreadMark(const ZooKeeper * & mark_, const ZooKeeper * session) : mark(mark_) { mark = session; }
        ~SessionThreadMark() { mark = nullptr; }

        SessionThreadMark(const SessionThreadMark &) = delete;
        SessionThreadMark & operator=(const SessionThreadMark &) = delete;

    private:
        const ZooKeeper * & mark;
    };

    /// Rounded up: a wait rounded down to 0 would return at once and spin until the time comes.
    UInt64 millisecondsUntil(std::chrono::steady_clock::time_point time, std::chrono::steady_clock::time_point now)
    {
        return static_cast<UInt64>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(time - now).count()));
    }

    constexpr const char * finalize_signature = "void Coordination::ZooKeeper::finalize(bool, bool)";
}


ZooKeeper::ZooKeeper(
    const Addresses & addresses,
    const String & root_path_,
    const String & auth_scheme,
    const String & auth_data,
    Poco::Timespan session_timeout_,
    Poco::Timespan connection_timeout,
    Poco::Timespan operation_timeout_)
    : root_path(root_path_)
    , session_timeout(session_timeout_)
    , operation_timeout(std::min(operation_timeout_, session_timeout_))
    , active_session_metric_increment(CurrentMetrics::ZooKeeperSession)
{
    if (!root_path.empty() && root_path.back() == '/')
        root_path.pop_back();

    if (auth_scheme.empty())
        default_acls.push_back(ACL{ACL::All, "world", "anyone"});
    else
        default_acls.push_back(ACL{ACL::All, "auth", ""});

    connect(addresses, connection_timeout);

    if (!auth_scheme.empty())
        sendAuth(auth_scheme, auth_data);

    /// Held while the handles are assigned: a thread that fails at once joins the other one.
    std::exception_ptr receive_start_failure;
    {
        std::lock_guard lock(threads_mutex);
        send_thread = ThreadFromGlobalPool([this] { sendThread(); });
        try
        {
            receive_thread = ThreadFromGlobalPool([this] { receiveThread(); });
        }
        catch (...)
        {
            receive_start_failure = std::current_exception();
        }
    }
    if (receive_start_failure)
    {
        /// No destructor runs for a half-built object: the send thread must not outlive it.
        finalizeAndJoin();
        std::rethrow_exception(receive_start_failure);
    }

    ProfileEvents::increment(ProfileEvents::ZooKeeperInit);
}

ZooKeeper::~ZooKeeper()
{
    try
    {
        finalizeAndJoin();
    }
    catch (...)
    {
        DB::tryLogCurrentException("virtual Coordination::ZooKeeper::~ZooKeeper()");
    }

    /// Destroyed from a callback on one of its own threads, which goes on running that callback:
    /// a replacement the callback builds may get this address.
    if (send_thread_of == this)
        send_thread_of = nullptr;
    if (receive_thread_of == this)
        receive_thread_of = nullptr;
}


void ZooKeeper::connect(const Addresses & addresses, Poco::Timespan connection_timeout)
{
    if (addresses.empty())
        throw Exception("No addresses passed to ZooKeeper constructor", ZBADARGUMENTS);

    std::string fail_reasons;
    for (size_t try_no = 0; try_no < num_tries; ++try_no)
    {
        for (const auto & address : addresses)
        {
            try
            {
                /// The buffers refer to the socket: gone before it is replaced.
                out.reset();
                in.reset();
                socket = Poco::Net::StreamSocket();
                socket.connect(address, connection_timeout);
                socket.setReceiveTimeout(operation_timeout);
                socket.setSendTimeout(operation_timeout);
                socket.setNoDelay(true);

                in.emplace(socket, socket_buffer_size);
                out.emplace(socket, socket_buffer_size);

                try
                {
                    sendHandshake();
                }
                catch (DB::Exception & e)
                {
                    e.addMessage("while sending handshake to ZooKeeper");
                    throw;
                }

                try
                {
                    receiveHandshake();
                }
                catch (DB::Exception & e)
                {
                    e.addMessage("while receiving handshake from ZooKeeper");
                    throw;
                }
                return;
            }
            catch (...)
            {
                fail_reasons += "\n" + DB::getCurrentExceptionMessage(false) + ", " + address.toString();
            }
        }
    }

    std::string address_list;
    for (const auto & address : addresses)
    {
        if (!address_list.empty())
            address_list += ", ";
        address_list += address.toString();
    }
    throw Exception(
        "All connection tries failed while connecting to ZooKeeper. Addresses: " + address_list + fail_reasons + "\n", ZCONNECTIONLOSS);
}

void ZooKeeper::sendHandshake()
{
    writeHandshake(static_cast<int32_t>(session_timeout.totalMilliseconds()), *out);
}

void ZooKeeper::receiveHandshake()
{
    const HandshakeReply reply = readHandshake(*in);
    /// What a server answers for a session it has expired.
    if (reply.timeout <= 0)
        throw Exception(
            "Session timeout granted by the server is not positive: " + DB::toString(reply.timeout) + " ms; the session is expired",
            ZSESSIONEXPIRED);
    if (reply.timeout != session_timeout.totalMilliseconds())
        session_timeout = Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(reply.timeout) * 1000);
    session_id = reply.session_id;
}

void ZooKeeper::sendAuth(const String & scheme, const String & data)
{
    ZooKeeperAuthRequest request;
    request.xid = auth_xid;
    request.type = 0;
    request.scheme = scheme;
    request.data = data;
    request.write(*out);

    int32_t length = 0;
    read(length, *in);
    const size_t count_before_event = in->count();

    XID read_xid = 0;
    int64_t zxid = 0;
    int32_t err = 0;
    read(read_xid, *in);
    read(zxid, *in);
    read(err, *in);

    if (read_xid != auth_xid)
        throw Exception("Unexpected event received in reply to auth request: " + DB::toString(read_xid), ZMARSHALLINGERROR);

    const size_t actual_length = in->count() - count_before_event;
    if (static_cast<int64_t>(length) != static_cast<int64_t>(actual_length))
        throw Exception(
            "Response length doesn't match. Expected: " + DB::toString(length) + ", actual: " + DB::toString(actual_length),
            ZMARSHALLINGERROR);

    if (err != ZOK)
        throw Exception(
            "Error received in reply to auth request. Code: " + DB::toString(err) + ". Message: " + errorMessage(err), ZMARSHALLINGERROR);
}


void ZooKeeper::pushRequest(RequestInfo && info)
{
    /// On the caller's thread and before any other thread can see the request: a bad path fails
    /// this request alone, and the threads never see a path change.
    info.request->addRootPath(root_path);

    try
    {
        {
            std::lock_guard lock(xid_mutex);
            info.time = Clock::now();
            if (!info.request->xid)
            {
                /// Converted modulo 2^32: past 2^31-1 the xids come out negative.
                info.request->xid = static_cast<XID>(next_xid++);
                if (info.request->xid == close_xid)
                    throw Exception("xid equal to close_xid", ZSESSIONEXPIRED);
                if (info.request->xid < 0)
                    throw Exception("XID overflow", ZSESSIONEXPIRED);
            }
        }

        std::lock_guard lock(push_request_mutex);

        if (expired)
            throw Exception("Session expired", ZSESSIONEXPIRED);

        if (!requests_queue.tryPush(std::move(info), static_cast<UInt64>(operation_timeout.totalMilliseconds())))
            throw Exception("Cannot push request to queue within operation timeout", ZOPERATIONTIMEOUT);
    }
    catch (...)
    {
        finalize(false, false);
        throw;
    }

    ProfileEvents::increment(ProfileEvents::ZooKeeperTransactions);
}


void ZooKeeper::sendThread()
{
    SessionThreadMark mark(send_thread_of, this);

    try
    {
        /// Inside the protected part: a thread that cannot be named ends the session like any
        /// other failure.
        setThreadName("ZooKeeperSend");

        const auto heartbeat_interval
            = std::chrono::milliseconds(std::max(session_timeout.totalMilliseconds() / 3, min_heartbeat_interval_ms));
        auto prev_heartbeat_time = Clock::now();

        while (true)
        {
            /// Once the session is ending, only the close request is still written; it comes
            /// right after `expired` is set, unless finalize() could not queue it.
            const bool ending = expired;

            const auto prev_bytes_sent = out->count();
            const auto now = Clock::now();
            const auto next_heartbeat_time = prev_heartbeat_time + heartbeat_interval;

            if (ending || next_heartbeat_time > now)
            {
                UInt64 max_wait = static_cast<UInt64>(operation_timeout.totalMilliseconds());
                if (!ending)
                    max_wait = std::min(max_wait, millisecondsUntil(next_heartbeat_time, now));

                RequestInfo info;
                if (requests_queue.tryPop(info, max_wait))
                {
                    if (info.request->xid == close_xid)
                    {
                        info.request->probably_sent = true;
                        info.request->write(*out);
                        ProfileEvents::increment(ProfileEvents::ZooKeeperBytesSent, out->count() - prev_bytes_sent);
                        return;
                    }

                    /// Kept apart from the entry, which the receive thread may take out of
                    /// `operations` as soon as it is there.
                    const ZooKeeperRequestPtr request = info.request;
                    WatchCallback watch = std::move(info.watch);
                    if (watch)
                        request->has_watch = true;

                    CurrentMetrics::add(CurrentMetrics::ZooKeeperRequest);
                    bool wake_receiver = false;
                    {
                        std::lock_guard lock(operations_mutex);
                        const auto deadline = deadlineOf(info);
                        if (frame_wait_until && deadline < *frame_wait_until)
                        {
                            frame_wait_until = deadline;
                            wake_receiver = true;
                        }
                        operations[request->xid] = std::move(info);
                    }

                    /// Before the wake and the write, which may fail: the session then ends, and
                    /// finalize() calls only the watches it finds registered.
                    if (watch)
                    {
                        /// The path was prefixed when the request was admitted; watches are kept
                        /// under the caller's path, as notifications arrive stripped.
                        String path = request->getPath();
                        removeRootPath(path, root_path);

                        CurrentMetrics::add(CurrentMetrics::ZooKeeperWatch);
                        std::lock_guard lock(watches_mutex);
                        watches[path].push_back(std::move(watch));
                    }

                    /// Waiting inside a stalled frame, the receive thread would not look at this
                    /// request before its deadline.
                    if (wake_receiver)
                        frame_wait_wakeup.notify();

                    /// Recorded but not written: finalize() completes it.
                    if (expired)
                        continue;

                    request->probably_sent = true;
                    request->write(*out);
                }
                else if (ending)
                    return;
            }
            else
            {
                prev_heartbeat_time = Clock::now();
                ZooKeeperHeartbeatRequest heartbeat;
                heartbeat.xid = ping_xid;
                heartbeat.write(*out);
            }

            ProfileEvents::increment(ProfileEvents::ZooKeeperBytesSent, out->count() - prev_bytes_sent);
        }
    }
    catch (...)
    {
        DB::tryLogCurrentException("void Coordination::ZooKeeper::sendThread()");
        finalize(true, false);
    }
}


void ZooKeeper::receiveThread()
{
    SessionThreadMark mark(receive_thread_of, this);

    try
    {
        setThreadName("ZooKeeperRecv");

        Int64 waited = 0;
        while (!expired)
        {
            const auto prev_bytes_received = in->count();
            const auto now = Clock::now();
            Int64 max_wait = operation_timeout.totalMicroseconds();

            const Deadline earliest = earliestOperation();
            const ZooKeeperRequestPtr & earliest_operation = earliest.request;
            if (earliest_operation)
            {
                if (now > earliest.time)
                    throw Exception(
                        "Operation timeout (deadline already expired) for path: " + earliest_operation->getPath(), ZOPERATIONTIMEOUT);
                max_wait = std::chrono::duration_cast<std::chrono::microseconds>(earliest.time - now).count();
            }

            if (in->poll(static_cast<size_t>(max_wait)))
            {
                if (expired)
                    break;

                receiveEvent();
                if (destroyedUnderThisThread())
                    return;
                waited = 0;
            }
            else
            {
                if (earliest_operation)
                    throw Exception("Operation timeout (no response) for path: " + earliest_operation->getPath(), ZOPERATIONTIMEOUT);
                waited += max_wait;
                if (waited >= session_timeout.totalMicroseconds())
                    throw Exception("Nothing is received in session timeout", ZOPERATIONTIMEOUT);
            }

            ProfileEvents::increment(ProfileEvents::ZooKeeperBytesReceived, in->count() - prev_bytes_received);
        }
    }
    catch (...)
    {
        if (destroyedUnderThisThread())
            return;
        DB::tryLogCurrentException("void Coordination::ZooKeeper::receiveThread()");
        finalize(false, true);
        /// Its callbacks ran on this thread and may have destroyed the session.
        if (destroyedUnderThisThread())
            return;
    }

    std::lock_guard lock(threads_mutex);
    receive_thread_released = true;
    threads_cv.notify_all();
}


ZooKeeper::Clock::time_point ZooKeeper::deadlineOf(const RequestInfo & info) const
{
    return info.time + std::chrono::microseconds(operation_timeout.totalMicroseconds());
}

ZooKeeper::Deadline ZooKeeper::earliestOperation()
{
    std::lock_guard lock(operations_mutex);
    return earliestOperationLocked();
}

ZooKeeper::Deadline ZooKeeper::earliestOperationLocked() const
{
    if (operations.empty())
        return {};
    const RequestInfo & earliest = operations.begin()->second;
    return {earliest.request, deadlineOf(earliest)};
}


void ZooKeeper::receiveEvent()
{
    /// The receive thread has just found the socket readable: the first refill does not wait.
    if (!in->hasPendingData() && !in->next())
        DB::ReadBuffer::throwCannotReadAllData(0, sizeof(int32_t));

    std::optional<Clock::time_point> frame_start;
    int32_t length = 0;
    if (in->available() >= sizeof(length))
        read(length, *in);
    else
    {
        char length_bytes[sizeof(length)];
        receiveSplitFrame(length_bytes, sizeof(length_bytes), frame_start);
        DB::ReadBufferFromMemory length_in(length_bytes, sizeof(length_bytes));
        read(length, length_in);
    }

    /// The whole frame first, then decoding from exactly its bytes: a malformed body can never
    /// read into the next reply. A frame that has fully arrived is decoded where it lies in the
    /// window (which stays put until `in` is read again); only one split by a refill is copied.
    const size_t frame_size = static_cast<size_t>(std::max(length, 0));
    const char * frame_begin = nullptr;
    std::string split_frame;
    if (in->available() >= frame_size)
    {
        frame_begin = in->position();
        in->position() += frame_size;
    }
    else
    {
        for (size_t remaining = frame_size; remaining > 0;)
        {
            const size_t piece = std::min(remaining, frame_piece_size);
            const size_t old_size = split_frame.size();
            split_frame.resize(old_size + piece);
            receiveSplitFrame(split_frame.data() + old_size, piece, frame_start);
            remaining -= piece;
        }
        frame_begin = split_frame.data();
    }
    DB::ReadBufferFromMemory frame_in(frame_begin, frame_size);

    XID xid = 0;
    int64_t zxid = 0;
    int32_t err = 0;
    read(xid, frame_in);
    read(zxid, frame_in);
    read(err, frame_in);

    ZooKeeperResponsePtr response;
    ResponseCallback callback;

    if (xid == ping_xid)
    {
        if (err != ZOK)
            throw Exception("Received error in heartbeat response: " + errorMessage(err), ZRUNTIMEINCONSISTENCY);
        response = std::make_shared<ZooKeeperHeartbeatResponse>();
    }
    else if (xid == watch_xid)
    {
        ProfileEvents::increment(ProfileEvents::ZooKeeperWatchResponse);
        response = std::make_shared<ZooKeeperWatchResponse>();
        callback = [this](const Response & watch_response) { dispatchWatch(dynamic_cast<const WatchResponse &>(watch_response)); };
    }
    else
    {
        RequestInfo request_info;
        {
            std::lock_guard lock(operations_mutex);
            auto it = operations.find(xid);
            if (it == operations.end())
                throw Exception("Received response for unknown xid", ZRUNTIMEINCONSISTENCY);
            /// Made before the entry leaves the table: when it cannot be made, finalize() still
            /// completes the request.
            response = it->second.request->makeResponse();
            request_info = std::move(it->second);
            operations.erase(it);
        }
        CurrentMetrics::sub(CurrentMetrics::ZooKeeperRequest);

        const auto elapsed_microseconds
            = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - request_info.time).count();
        ProfileEvents::increment(ProfileEvents::ZooKeeperWaitMicroseconds, static_cast<UInt64>(std::max<int64_t>(0, elapsed_microseconds)));
        callback = std::move(request_info.callback);
    }

    try
    {
        if (err != ZOK)
            response->error = err;
        else
        {
            response->readImpl(frame_in);
            response->removeRootPath(root_path);
        }

        const size_t actual_length = frame_in.count();
        if (static_cast<int64_t>(length) != static_cast<int64_t>(actual_length))
            throw Exception(
                "Response length doesn't match. Expected: " + DB::toString(length) + ", actual: " + DB::toString(actual_length),
                ZMARSHALLINGERROR);
    }
    catch (...)
    {
        DB::tryLogCurrentException("void Coordination::ZooKeeper::receiveEvent()");
        response->error = ZCONNECTIONLOSS;
        if (callback)
            callback(*response);
        throw;
    }

    /// The session may be destroyed by the callback: nothing of it is touched afterwards.
    if (callback)
        callback(*response);
}


void ZooKeeper::receiveSplitFrame(char * to, size_t size, std::optional<Clock::time_point> & frame_start)
{
    size_t copied = 0;
    while (copied < size)
    {
        if (!in->hasPendingData())
        {
            waitInsideFrame(frame_start);
            if (!in->next())
                DB::ReadBuffer::throwCannotReadAllData(copied, size);
        }

        const size_t piece = std::min(size - copied, in->available());
        std::memcpy(to + copied, in->position(), piece);
        in->position() += piece;
        copied += piece;
    }
}


void ZooKeeper::waitInsideFrame(std::optional<Clock::time_point> & frame_start)
{
    while (true)
    {
        const auto now = Clock::now();
        if (!frame_start)
            frame_start = now;
        const Deadline deadline = beginFrameWait(*frame_start + std::chrono::microseconds(session_timeout.totalMicroseconds()));
        /// Rounded up: a wait that ends by its time-out has reached the deadline.
        const auto wait = std::chrono::ceil<std::chrono::microseconds>(deadline.time - now);
        const bool readable = now < deadline.time && in->poll(static_cast<size_t>(wait.count()), frame_wait_wakeup.fd());
        endFrameWait();
        if (readable)
            return;

        if (now >= deadline.time)
        {
            if (deadline.request)
                throw Exception("Operation timeout (incomplete response) for path: " + deadline.request->getPath(), ZOPERATIONTIMEOUT);
            throw Exception("Response is not received in full in session timeout", ZOPERATIONTIMEOUT);
        }
        /// Timed out, or woken for a request due sooner: the next pass tells which. Left readable,
        /// the descriptor would end every later poll at once.
        frame_wait_wakeup.reset();
    }
}

ZooKeeper::Deadline ZooKeeper::beginFrameWait(Clock::time_point frame_deadline)
{
    std::lock_guard lock(operations_mutex);
    Deadline deadline = earliestOperationLocked();
    if (!deadline.request || frame_deadline <= deadline.time)
        deadline = {nullptr, frame_deadline};
    frame_wait_until = deadline.time;
    return deadline;
}

void ZooKeeper::endFrameWait()
{
    std::lock_guard lock(operations_mutex);
    frame_wait_until.reset();
}


void ZooKeeper::dispatchWatch(const WatchResponse & response)
{
    std::vector<WatchCallback> callbacks;
    {
        std::lock_guard lock(watches_mutex);
        auto it = watches.find(response.path);
        if (it == watches.end())
            return;
        callbacks = std::move(it->second);
        watches.erase(it);
    }
    CurrentMetrics::sub(CurrentMetrics::ZooKeeperWatch, static_cast<CurrentMetrics::Value>(callbacks.size()));

    /// Called without the lock: a callback may issue watched requests, whose registration by
    /// the send thread takes it. One failing callback does not keep the others from their event.
    callWatches(callbacks, response);
}


void ZooKeeper::close()
{
    RequestInfo info;
    info.request = std::make_shared<ZooKeeperCloseRequest>();
    info.request->xid = close_xid;

    if (!requests_queue.tryPush(std::move(info), static_cast<UInt64>(operation_timeout.totalMilliseconds())))
        throw Exception("Cannot push close request to queue within operation timeout", ZOPERATIONTIMEOUT);

    ProfileEvents::increment(ProfileEvents::ZooKeeperClose);
}


void ZooKeeper::finalize(bool error_send, bool error_receive)
{
    {
        std::lock_guard lock(push_request_mutex);
        if (expired)
            return;
        expired = true;
    }

    /// An operation or a destruction from a callback runs on the receive thread.
    if (send_thread_of == this)
        error_send = true;
    if (receive_thread_of == this)
        error_receive = true;

    /// Everything pending is taken out of the session before the first callback: one that runs on
    /// the thread ending the session may destroy it, and nothing of it is touched afterwards.
    Operations unanswered;
    Watches unfired;
    std::vector<RequestInfo> unsent;

    std::unique_lock threads_lock(threads_mutex);
    try
    {
        active_session_metric_increment.destroy();

        if (!error_send)
        {
            try
            {
                close();
            }
            catch (...)
            {
                DB::tryLogCurrentException(finalize_signature);
            }
            if (send_thread.joinable())
                send_thread.join();
        }

        try
        {
            socket.shutdown();
        }
        catch (...)
        {
            DB::tryLogCurrentException(finalize_signature);
        }

        /// Waited for, not joined, and without holding the lock: the receive thread may be in a
        /// callback that destroys the session, which waits for this finalize() to be done.
        if (!error_receive && receive_thread.joinable())
            threads_cv.wait(threads_lock, [this] { return receive_thread_released; });

        {
            std::lock_guard lock(operations_mutex);
            unanswered.swap(operations);
        }
        CurrentMetrics::sub(CurrentMetrics::ZooKeeperRequest, static_cast<CurrentMetrics::Value>(unanswered.size()));

        {
            std::lock_guard lock(watches_mutex);
            unfired.swap(watches);
        }
        CurrentMetrics::Value registered = 0;
        for (const auto & [path, callbacks] : unfired)
            registered += static_cast<CurrentMetrics::Value>(callbacks.size());
        CurrentMetrics::sub(CurrentMetrics::ZooKeeperWatch, registered);

        RequestInfo info;
        while (requests_queue.tryPop(info, 0))
            unsent.push_back(std::move(info));
    }
    catch (...)
    {
        DB::tryLogCurrentException(finalize_signature);
    }

    /// Notified under the lock: a waiting destructor may free the session as soon as it may lock.
    finalized = true;
    threads_cv.notify_all();
    threads_lock.unlock();

    for (auto & [xid, info] : unanswered)
        answerUnprocessed(
            [&] { return info.request->makeResponse(); },
            info.request->probably_sent ? ZCONNECTIONLOSS : ZSESSIONEXPIRED,
            info.callback,
            {},
            finalize_signature);

    for (const auto & [path, callbacks] : unfired)
        expireWatches(callbacks, finalize_signature);

    for (const auto & info : unsent)
        answerUnprocessed([&] { return info.request->makeResponse(); }, ZSESSIONEXPIRED, info.callback, info.watch, finalize_signature);
}

void ZooKeeper::finalizeAndJoin()
{
    finalize(false, false);

    /// Whoever ended the session joins what it could; the rest is joined here, once it is done.
    std::unique_lock lock(threads_mutex);
    if (receive_thread_of == this)
    {
        /// Destroyed from one of its own callbacks: the thread that ends the session must not
        /// wait for this one, which waits for it.
        receive_thread_released = true;
        threads_cv.notify_all();
    }
    threads_cv.wait(lock, [this] { return finalized; });

    if (send_thread.joinable())
    {
        /// Destroyed from a callback of the end of the session, which the send thread runs when it
        /// failed: it returns right after, touching nothing of the session.
        if (send_thread_of == this)
            send_thread.detach();
        else
            send_thread.join();
    }

    if (receive_thread.joinable())
    {
        if (receive_thread_of == this)
        {
            /// Destroyed from one of its own callbacks: that thread only returns from here on.
            session_destroyed_under_receive_thread = true;
            receive_thread.detach();
        }
        else
        {
            /// It takes the lock once more on its way out.
            threads_cv.wait(lock, [this] { return receive_thread_released; });
            receive_thread.join();
        }
    }
}


void ZooKeeper::create(
    const String & path,
    const String & data,
    bool is_ephemeral,
    bool is_sequential,
    const ACLs & acls,
    CreateCallback callback)
{
    auto request = std::make_shared<ZooKeeperCreateRequest>();
    request->path = path;
    request->data = data;
    request->is_ephemeral = is_ephemeral;
    request->is_sequential = is_sequential;
    request->acls = acls.empty() ? default_acls : acls;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperCreate);
}

void ZooKeeper::remove(const String & path, int32_t version, RemoveCallback callback)
{
    auto request = std::make_shared<ZooKeeperRemoveRequest>();
    request->path = path;
    request->version = version;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperRemove);
}

void ZooKeeper::exists(const String & path, ExistsCallback callback, WatchCallback watch)
{
    auto request = std::make_shared<ZooKeeperExistsRequest>();
    request->path = path;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    info.watch = std::move(watch);

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperExists);
}

void ZooKeeper::get(const String & path, GetCallback callback, WatchCallback watch)
{
    auto request = std::make_shared<ZooKeeperGetRequest>();
    request->path = path;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    info.watch = std::move(watch);

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperGet);
}

void ZooKeeper::set(const String & path, const String & data, int32_t version, SetCallback callback)
{
    auto request = std::make_shared<ZooKeeperSetRequest>();
    request->path = path;
    request->data = data;
    request->version = version;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperSet);
}

void ZooKeeper::list(const String & path, ListCallback callback, WatchCallback watch)
{
    auto request = std::make_shared<ZooKeeperListRequest>();
    request->path = path;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    info.watch = std::move(watch);

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperList);
}

void ZooKeeper::check(const String & path, int32_t version, CheckCallback callback)
{
    auto request = std::make_shared<ZooKeeperCheckRequest>();
    request->path = path;
    request->version = version;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperCheck);
}

void ZooKeeper::multi(const Requests & requests, MultiCallback callback)
{
    RequestInfo info;
    info.request = std::make_shared<ZooKeeperMultiRequest>(requests, default_acls);
    info.callback = typedResponseCallback(std::move(callback));

    pushRequest(std::move(info));
    ProfileEvents::increment(ProfileEvents::ZooKeeperMulti);
}

}
