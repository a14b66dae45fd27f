/// The session against a scripted fake server: the wire traffic it writes, and the failures a
/// real server does not produce (malformed replies, unknown xids, silence).

#include <Common/ZooKeeper/ZooKeeperImpl.h>

#include <Common/CurrentMetrics.h>
#include <Common/ProfileEvents.h>
#include <Common/ZooKeeper/ZooKeeperIO.h>
#include <IO/ReadBufferFromMemory.h>
#include <IO/WriteBufferFromString.h>

#include "FakeServer.h"
#include "SessionTestSupport.h"
#include "ZooKeeperTestHelpers.h"

#include <support/Descriptors.h>
#include <support/EventDeltas.h>
#include <support/LogCapture.h>
#include <support/Threads.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ProfileEvents
{
    extern const Event ZooKeeperClose;
    extern const Event ZooKeeperWatchResponse;
}

namespace CurrentMetrics
{
    extern const Metric ZooKeeperSession;
    extern const Metric ZooKeeperRequest;
    extern const Metric ZooKeeperWatch;
}

namespace
{

using namespace Coordination;
using namespace zk_test;
using test_support::EventDeltas;
using test_support::LogCapture;
using test_support::waitFor;

constexpr const char * receive_thread_logger = "void Coordination::ZooKeeper::receiveThread()";

CurrentMetrics::Value gauge(CurrentMetrics::Metric metric)
{
    return CurrentMetrics::values[metric].load();
}

/// Answers every get with its path as the data, and every list with no children.
std::string answerGets(const FakeServer::Frame & frame)
{
    if (frame.op_num == 4)
        return replyFrame(frame.xid, ZOK, getReplyBody(pathOf(frame)));
    if (frame.op_num == 12)
        return replyFrame(frame.xid, ZOK, bytes("00 00 00 00") + std::string(68, '\0'));
    return {};
}

FakeServer::Options answeringGets()
{
    FakeServer::Options options;
    options.handler = answerGets;
    return options;
}

FakeServer::Options silent()
{
    return {};
}

std::unique_ptr<ZooKeeper> connectTo(const FakeServer & server, SessionOptions options = {})
{
    return makeSession({server.address()}, options);
}

/// Sends `frame` on the server's connection: `first` bytes before the constructor returns, then
/// `piece` bytes every `gap`, until all is sent or the object is destroyed.
class Trickle
{
public:
    Trickle(FakeServer & server, std::string frame, size_t first, size_t piece, std::chrono::milliseconds gap)
    {
        server.send(frame.substr(0, first));
        thread = std::thread([&server, frame = std::move(frame), first, piece, gap, this]
        {
            for (size_t sent = first; sent < frame.size() && !stop; sent += piece)
            {
                std::this_thread::sleep_for(gap);
                server.send(frame.substr(sent, piece));
            }
        });
    }

    ~Trickle()
    {
        stop = true;
        thread.join();
    }

    Trickle(const Trickle &) = delete;
    Trickle & operator=(const Trickle &) = delete;

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

/// A session whose server has answered a get, then stopped `stalled_after` bytes into a
/// notification and answers nothing more, heartbeats included: the receive thread waits inside
/// that frame.
struct StalledFrame
{
    StalledFrame(size_t stalled_after, int32_t granted_ms, std::chrono::milliseconds operation_timeout)
        : server(answeringTheFirstGet(granted_ms))
    {
        /// Requested as long as the operation time-out, which it would otherwise cut.
        const auto operation_ms = operation_timeout.count();
        session = connectTo(server, SessionOptions().withSessionTimeout(operation_ms).withOperationTimeout(operation_ms));
        EXPECT_EQ(get(*session, "/first").data, "/first");

        frame_begin = std::chrono::steady_clock::now();
        server.send(watchNotification(CHANGED, CONNECTED, "/n").substr(0, stalled_after));
        /// Time for the receive thread to settle inside the frame.
        std::this_thread::sleep_for(500ms);
    }

    static FakeServer::Options answeringTheFirstGet(int32_t granted_ms)
    {
        FakeServer::Options options;
        options.granted_timeout_ms = granted_ms;
        options.answer_heartbeats = false;
        options.handler = [](const FakeServer::Frame & frame)
        {
            return pathOf(frame) == "/first" ? answerGets(frame) : std::string{};
        };
        return options;
    }

    FakeServer server;
    std::unique_ptr<ZooKeeper> session;
    std::chrono::steady_clock::time_point frame_begin;
};

/// A thread of this process: its name, and the processor time in clock ticks it has used so far.
struct ThreadTicks
{
    std::string name;
    long ticks = 0;
};

/// Every thread of this process, by its id.
std::map<std::string, ThreadTicks> threadTicks()
{
    std::map<std::string, ThreadTicks> threads;
    for (const auto & task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        ThreadTicks & thread = threads[task.path().filename()];
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, thread.name);

        /// After the name in parentheses: the state and ten more fields, then user and system time.
        std::ifstream stat_file(task.path() / "stat");
        std::string stat;
        std::getline(stat_file, stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string skipped;
        for (int i = 0; i < 11; ++i)
            fields >> skipped;
        long user = 0;
        long system = 0;
        fields >> user >> system;
        thread.ticks = user + system;
    }
    return threads;
}

/// The share of one processor that the threads named `name` use from construction on: next to
/// nothing while they wait asleep, most of one while one of them spins. A pooled thread takes
/// the name of its job when it starts to run it, maybe after construction, and keeps it after
/// the job: each thread counts only the time it used since construction.
class CpuShare
{
public:
    explicit CpuShare(std::string name_) : name(std::move(name_)), before(threadTicks()), start(std::chrono::steady_clock::now())
    {
    }

    double sinceStart() const
    {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        long ticks = 0;
        for (const auto & [id, thread] : threadTicks())
        {
            if (thread.name != name)
                continue;
            const auto earlier = before.find(id);
            ticks += thread.ticks - (earlier == before.end() ? 0 : earlier->second.ticks);
        }
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed.count();
    }

private:
    const std::string name;
    const std::map<std::string, ThreadTicks> before;
    const std::chrono::steady_clock::time_point start;
};

/// The most of a processor that a thread may use while it waits asleep. It has a few milliseconds
/// of work even so (under ThreadSanitizer, up to a twentieth of the shortest wait here); a spin
/// takes all the processor it gets, still a third of one on a machine loaded 2.5 times over.
constexpr double max_sleeping_cpu_share = 0.15;

/// The descriptors of the process that are eventfds.
std::set<int> eventFds()
{
    std::set<int> fds;
    for (const auto & entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        /// The iterator's own descriptor is closed by now: no link, no error.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[eventfd]")
            fds.insert(std::stoi(entry.path().filename()));
    }
    return fds;
}

/// Whether some message logged by `log` contains `text`.
bool logged(const LogCapture & log, const std::string & text)
{
    for (const auto & message : log.texts())
        if (message.find(text) != std::string::npos)
            return true;
    return false;
}


TEST(ZooKeeperSessionConnect, FailsWithEveryReasonAfterThreePasses)
{
    EXPECT_TRUE(throwsKeeperException([] { makeSession(ZooKeeper::Addresses{}); }, ZBADARGUMENTS,
        "No addresses passed to ZooKeeper constructor (Bad arguments)"));

    const auto a = deadAddress();
    const auto b = deadAddress();
    try
    {
        makeSession({a, b});
        FAIL() << "did not throw";
    }
    catch (const Coordination::Exception & e)
    {
        EXPECT_EQ(e.code, ZCONNECTIONLOSS);
        const std::string head = "All connection tries failed while connecting to ZooKeeper. Addresses: " + a.toString() + ", " + b.toString();
        const std::string & message = e.message();
        ASSERT_EQ(message.substr(0, head.size()), head);
        EXPECT_EQ(message.substr(message.size() - 19), "\n (Connection loss)");

        /// Six reasons, one a line, in the order of the tries.
        std::vector<std::string> lines;
        size_t start = head.size();
        while (start < message.size() && message[start] == '\n')
        {
            const size_t end = message.find('\n', start + 1);
            lines.push_back(message.substr(start + 1, end - start - 1));
            start = end;
        }
        ASSERT_EQ(lines.size(), 7U) << message;
        for (size_t i = 0; i < 6; ++i)
        {
            const std::string address = ", " + (i % 2 ? b : a).toString();
            EXPECT_EQ(lines[i].substr(lines[i].size() - address.size()), address) << lines[i];
        }
    }
}

TEST(ZooKeeperSessionConnect, AServerWithABadHandshakeIsTriedInEveryPass)
{
    const auto granting = [](int32_t timeout_ms)
    {
        FakeServer::Options options;
        options.granted_timeout_ms = timeout_ms;
        return options;
    };
    FakeServer::Options short_reply;
    short_reply.handshake_reply = bytes("00 00 00 23") + std::string(36, '\0');
    const struct
    {
        const char * name;
        FakeServer::Options options;
        std::string reason;
    } cases[] = {
        {"length", short_reply, "Unexpected handshake length received: 35 (Marshalling error)"},
        /// The server's way of saying that the session has expired: no session on it.
        {"granted 0 ms", granting(0),
            "Session timeout granted by the server is not positive: 0 ms; the session is expired (Session expired)"},
        {"granted -5000 ms", granting(-5000),
            "Session timeout granted by the server is not positive: -5000 ms; the session is expired (Session expired)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeServer server(c.options);
        try
        {
            makeSession({server.address()});
            ADD_FAILURE() << "did not throw";
        }
        catch (const Coordination::Exception & e)
        {
            EXPECT_EQ(e.code, ZCONNECTIONLOSS);
            EXPECT_NE(e.message().find(c.reason + ": while receiving handshake from ZooKeeper"), std::string::npos) << e.message();
        }
        EXPECT_EQ(server.connections(), 3U);
    }
}

TEST(ZooKeeperSessionConnect, SkipsADeadAddressAndPacesHeartbeatsByTheGrantedTimeOut)
{
    const struct
    {
        int32_t granted_ms;
        std::chrono::milliseconds watched;
        size_t min_heartbeats;
        size_t max_heartbeats;
    } cases[] = {
        /// A third of the granted 600 ms, not of the requested 20 s: about five; a loaded machine
        /// may delay one.
        {600, 1100ms, 3, 7},
        /// A third of a few milliseconds would be written flat out: one every 10 ms at most, about
        /// a hundred.
        {2, 1000ms, 40, 105},
        {30, 1000ms, 40, 105},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.granted_ms);
        FakeServer::Options options;
        options.granted_timeout_ms = c.granted_ms;
        FakeServer server(options);

        auto session = makeSession({deadAddress(), server.address()});
        EXPECT_EQ(session->getSessionID(), FakeServer::session_id);
        EXPECT_EQ(server.connections(), 1U);

        const CpuShare send_cpu("ZooKeeperSend");
        std::this_thread::sleep_for(c.watched);
        /// Asleep between heartbeats: a wait cut short to nothing spins for up to a millisecond
        /// before each, a tenth of the time at one every 10 ms.
        EXPECT_LE(send_cpu.sinceStart(), 1.0 / 25);
        size_t heartbeats = 0;
        for (const auto & frame : server.frames())
        {
            EXPECT_EQ(frame.xid, ping_xid);
            EXPECT_EQ(frame.op_num, 11);
            ++heartbeats;
        }
        EXPECT_GE(heartbeats, c.min_heartbeats);
        EXPECT_LE(heartbeats, c.max_heartbeats);
        EXPECT_FALSE(session->isExpired());
    }
}

TEST(ZooKeeperSessionConnect, AuthenticationRepliesAreChecked)
{
    const struct
    {
        const char * name;
        std::string reply;
        std::string message;
    } cases[] = {
        {"accepted", replyFrame(auth_xid, ZOK), ""},
        {"another xid", replyFrame(watch_xid, ZOK), "Unexpected event received in reply to auth request: -1 (Marshalling error)"},
        {"refused", replyFrame(auth_xid, ZAUTHFAILED),
            "Error received in reply to auth request. Code: -115. Message: Authentication failed (Marshalling error)"},
        {"length", replyFrame(auth_xid, ZOK, "", -1), "Response length doesn't match. Expected: 15, actual: 16 (Marshalling error)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeServer::Options options;
        std::string scheme;
        std::string data;
        options.handler = [&, reply = c.reply](const FakeServer::Frame & frame)
        {
            DB::ReadBufferFromMemory in(frame.body.data(), frame.body.size());
            int32_t type = -1;
            read(type, in);
            EXPECT_EQ(type, 0);
            read(scheme, in);
            read(data, in);
            return reply;
        };
        FakeServer server(options);

        const auto with_auth = SessionOptions().withAuth("digest", "user:secret");
        if (c.message.empty())
            EXPECT_NO_THROW(connectTo(server, with_auth));
        else
            EXPECT_TRUE(throwsKeeperException([&] { connectTo(server, with_auth); }, ZMARSHALLINGERROR, c.message));

        ASSERT_TRUE(server.waitForFrames(1, 1s));
        EXPECT_EQ(server.frames()[0].xid, auth_xid);
        EXPECT_EQ(server.frames()[0].op_num, 100);
        EXPECT_EQ(scheme, "digest");
        EXPECT_EQ(data, "user:secret");
        /// Authentication is not retried elsewhere.
        EXPECT_EQ(server.connections(), 1U);
    }
}


TEST(ZooKeeperSessionWire, PathsGetTheRootAndCreatesTheDefaultAcl)
{
    const struct
    {
        std::string root;
        std::string auth;
        std::string path;
        std::string sent;
        ACL acl;
    } cases[] = {
        {"", "", "/a", "/a", {ACL::All, "world", "anyone"}},
        {"/", "", "/a", "/a", {ACL::All, "world", "anyone"}},
        {"/chroot/", "", "/a/b", "/chroot/a/b", {ACL::All, "world", "anyone"}},
        {"/chroot", "digest", "/", "/chroot", {ACL::All, "auth", ""}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE("root " + c.root + ", path " + c.path);
        FakeServer::Options options;
        options.handler = [](const FakeServer::Frame & frame)
        {
            if (frame.xid == auth_xid)
                return replyFrame(auth_xid, ZOK);
            DB::ReadBufferFromMemory in(frame.body.data(), frame.body.size());
            std::string path;
            read(path, in);
            DB::WriteBufferFromOwnString body;
            write(path, body);
            return replyFrame(frame.xid, ZOK, body.str());
        };
        FakeServer server(options);
        auto session = connectTo(server, SessionOptions().withRoot(c.root).withAuth(c.auth, c.auth.empty() ? "" : "u:p"));

        /// The reply names the path as sent; the caller sees it without the root.
        EXPECT_EQ(create(*session, c.path).path_created, c.path);

        const auto frames = server.frames();
        ASSERT_FALSE(frames.empty());
        const auto & frame = frames.back();
        EXPECT_EQ(frame.op_num, 1);
        DB::ReadBufferFromMemory in(frame.body.data(), frame.body.size());
        std::string path;
        std::string data;
        int32_t acl_count = 0;
        ACL acl;
        read(path, in);
        read(data, in);
        read(acl_count, in);
        read(acl.permissions, in);
        read(acl.scheme, in);
        read(acl.id, in);
        EXPECT_EQ(path, c.sent);
        EXPECT_EQ(acl_count, 1);
        EXPECT_EQ(acl.permissions, c.acl.permissions);
        EXPECT_EQ(acl.scheme, c.acl.scheme);
        EXPECT_EQ(acl.id, c.acl.id);
    }
}

TEST(ZooKeeperSessionWire, RequestsAreNumberedAndTheEndWritesOneCloseRequest)
{
    FakeServer server(answeringGets());
    const EventDeltas deltas;
    const auto sessions_before = gauge(CurrentMetrics::ZooKeeperSession);
    {
        auto session = connectTo(server);
        EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperSession), sessions_before + 1);
        EXPECT_EQ(get(*session, "/first").data, "/first");
        EXPECT_EQ(get(*session, "/second").data, "/second");
    }
    EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperSession), sessions_before);

    ASSERT_TRUE(server.waitForFrames(3, 1s));
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 3U);
    EXPECT_EQ(frames[0].xid, 1);
    EXPECT_EQ(frames[1].xid, 2);
    EXPECT_EQ(frames[2].xid, close_xid);
    EXPECT_EQ(frames[2].op_num, -11);
    EXPECT_TRUE(frames[2].body.empty());
    EXPECT_EQ(deltas[ProfileEvents::ZooKeeperClose], 1U);
}

TEST(ZooKeeperSessionWire, AnErrorReplyCompletesTheRequestAlone)
{
    FakeServer::Options options;
    options.handler = [](const FakeServer::Frame & frame)
    {
        if (pathOf(frame) == "/missing")
            return replyFrame(frame.xid, ZNONODE);
        return answerGets(frame);
    };
    FakeServer server(options);
    auto session = connectTo(server);

    const GetResponse missing = get(*session, "/missing");
    EXPECT_EQ(missing.error, ZNONODE);
    EXPECT_EQ(missing.data, "");
    EXPECT_EQ(missing.stat.version, 0);

    EXPECT_EQ(get(*session, "/present").data, "/present");
    EXPECT_FALSE(session->isExpired());
}

TEST(ZooKeeperSessionWire, RepliesCutAnywhereByTheNetworkAreDecodedWhole)
{
    /// Replies that have fully arrived are decoded where they lie in the reader's window, the
    /// others are gathered first: every cut must give the same replies, and nothing of one reply
    /// may be taken for the next.
    const std::string first = replyFrame(1, ZOK, getReplyBody("/first"));
    const std::string both = first + replyFrame(2, ZOK, getReplyBody("/second"));
    const struct
    {
        const char * where;
        size_t cut;
    } cuts[] = {
        {"inside the first length", 2},
        {"after the first length", 4},
        {"inside the first header", 10},
        {"inside the first body", 40},
        {"one byte before the second reply", first.size() - 1},
        {"between the replies", first.size()},
        {"inside the second length", first.size() + 3},
        {"inside the second body", first.size() + 50},
    };
    for (const auto & c : cuts)
    {
        SCOPED_TRACE(c.where);
        FakeServer server(silent());
        auto session = connectTo(server);
        Calls<GetResponse> first_calls;
        Calls<GetResponse> second_calls;
        session->get("/first", first_calls.callback(), {});
        session->get("/second", second_calls.callback(), {});
        ASSERT_TRUE(server.waitForFrames(2, 1s));

        server.send(both.substr(0, c.cut));
        /// Long enough for the receive thread to take the first piece alone.
        std::this_thread::sleep_for(30ms);
        server.send(both.substr(c.cut));

        EXPECT_EQ(first_calls.wait().error, ZOK);
        EXPECT_EQ(first_calls.wait().data, "/first");
        EXPECT_EQ(second_calls.wait().error, ZOK);
        EXPECT_EQ(second_calls.wait().data, "/second");
        EXPECT_FALSE(session->isExpired());
    }
}

TEST(ZooKeeperSessionWire, ABadPathFailsAloneOnTheCallersThread)
{
    FakeServer server(answeringGets());
    auto session = connectTo(server);

    Calls<GetResponse> calls;
    Requests bad_multi;
    auto good_part = std::make_shared<RemoveRequest>();
    good_part->path = "/fine";
    auto bad_part = std::make_shared<RemoveRequest>();
    bad_part->path = "relative";
    bad_multi = {good_part, bad_part};

    const struct
    {
        const char * name;
        std::function<void()> operation;
        std::string message;
    } cases[] = {
        {"empty", [&] { session->get("", calls.callback(), {}); }, "Path cannot be empty (Bad arguments)"},
        {"relative", [&] { session->get("abc", calls.callback(), {}); }, "Path must begin with / (Bad arguments)"},
        {"create", [&] { session->create("abc", "", false, false, {}, [](const CreateResponse &) {}); },
            "Path must begin with / (Bad arguments)"},
        {"multi", [&] { session->multi(bad_multi, [](const MultiResponse &) {}); }, "Path must begin with / (Bad arguments)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsKeeperException(c.operation, ZBADARGUMENTS, c.message));
        EXPECT_FALSE(session->isExpired());
    }
    /// The caller's records are not touched.
    EXPECT_EQ(good_part->path, "/fine");

    EXPECT_EQ(get(*session, "/after").data, "/after");
    EXPECT_EQ(calls.count(), 0U);
    /// Nothing was sent for them, and they took no xid.
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].xid, 1);
}


TEST(ZooKeeperSessionFailures, ASilentServerEndsTheSessionAtTheOperationTimeOut)
{
    LogCapture log(receive_thread_logger);
    FakeServer server(silent());
    auto session = connectTo(server, SessionOptions().withRoot("/root").withOperationTimeout(300));

    Calls<GetResponse> calls;
    const auto start = std::chrono::steady_clock::now();
    session->get("/a", calls.callback(), {});

    EXPECT_EQ(calls.wait(3s).error, ZCONNECTIONLOSS);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    /// The socket's wait counts whole milliseconds: it may end a fraction of one early.
    EXPECT_GE(elapsed, 299ms);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_TRUE(session->isExpired());
    /// "(no response)", or "(deadline already expired)" when the receive thread was already
    /// waiting before the request was recorded; either names the path with the root.
    EXPECT_TRUE(logged(log, "Operation timeout (") && logged(log, "for path: /root/a (Operation timeout)"))
        << (log.texts().empty() ? "nothing logged" : log.texts().front());

    /// Refused from now on, and the refused callback is never called.
    Calls<GetResponse> later;
    EXPECT_TRUE(throwsKeeperException([&] { session->get("/b", later.callback(), {}); }, ZSESSIONEXPIRED, "Session expired (Session expired)"));
    session.reset();
    EXPECT_EQ(calls.count(), 1U);
    EXPECT_EQ(later.count(), 0U);
}

TEST(ZooKeeperSessionFailures, NothingReceivedForASessionTimeOutEndsTheSession)
{
    LogCapture log(receive_thread_logger);
    FakeServer::Options options;
    options.granted_timeout_ms = 600;
    options.answer_heartbeats = false;
    FakeServer server(options);
    auto session = connectTo(server, SessionOptions().withOperationTimeout(200));

    EXPECT_TRUE(waitFor([&] { return session->isExpired(); }, 3s));
    EXPECT_TRUE(logged(log, "Nothing is received in session timeout (Operation timeout)"));
}

TEST(ZooKeeperSessionFailures, AFrameMustArriveWholeWithinItsDeadline)
{
    /// 1000 bytes after the length.
    const std::string reply = replyFrame(1, ZOK, getReplyBody(std::string(912, 'x')));
    const std::string endless = bytes("7F FF FF FF") + reply.substr(4);
    const std::string notification = watchNotification(CHANGED, CONNECTED, "/" + std::string(979, 'n'));
    const std::string reply_timed_out = "Operation timeout (incomplete response) for path: /a (Operation timeout)";
    const struct
    {
        const char * name;
        bool request;
        std::string frame;
        /// Sent at once, then `piece` bytes every `gap`.
        size_t first;
        size_t piece;
        std::chrono::milliseconds gap;
        /// The session and operation time-outs.
        std::chrono::milliseconds timeout;
        /// Empty: the reply completes the request.
        std::string logged_text;
    } cases[] = {
        {"reply trickled after its header", true, reply, 20, 1, 200ms, 600ms, reply_timed_out},
        {"reply trickled from inside its length", true, reply, 2, 1, 200ms, 600ms, reply_timed_out},
        {"reply declaring 2^31-1 bytes", true, endless, 20, 1, 200ms, 600ms, reply_timed_out},
        {"notification trickled, nothing in flight", false, notification, 20, 1, 200ms, 600ms,
            "Response is not received in full in session timeout (Operation timeout)"},
        /// Reassembly, not a deadline: time-outs that no loaded machine reaches.
        {"reply split within the deadline", true, reply, 2, 250, 50ms, 60s, ""},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log(receive_thread_logger);
        FakeServer::Options options;
        /// A heartbeat reply would land inside the trickled frame.
        options.answer_heartbeats = false;
        FakeServer server(options);
        auto session = connectTo(server, SessionOptions().withSessionTimeout(c.timeout.count()).withOperationTimeout(c.timeout.count()));

        Calls<GetResponse> calls;
        const auto start = std::chrono::steady_clock::now();
        if (c.request)
        {
            session->get("/a", calls.callback(), {});
            /// Sent, so that the reply is not taken for an unknown xid.
            EXPECT_TRUE(waitFor([&]
            {
                const auto frames = server.frames();
                return std::any_of(frames.begin(), frames.end(), [](const auto & frame) { return frame.xid == 1; });
            }, 1s));
        }

        const Trickle trickle(server, c.frame, c.first, c.piece, c.gap);
        const auto first_sent = std::chrono::steady_clock::now();
        if (c.logged_text.empty())
        {
            EXPECT_TRUE(calls.waitForCalls(1, c.timeout));
            for (const auto & response : calls.responses())
            {
                EXPECT_EQ(response.error, ZOK);
                EXPECT_EQ(response.data, std::string(912, 'x'));
            }
            EXPECT_FALSE(session->isExpired());
        }
        else
        {
            /// Asleep between the pieces: measured from after the first, which may cost a buffer
            /// for the frame, to before the deadline, after which the session ends.
            std::this_thread::sleep_for(50ms);
            const CpuShare receive_cpu("ZooKeeperRecv");
            std::this_thread::sleep_until(start + c.timeout - 100ms);
            const double waiting_cpu_share = receive_cpu.sinceStart();
            const bool measured_before_deadline = std::chrono::steady_clock::now() < start + c.timeout;

            if (c.request)
            {
                EXPECT_TRUE(calls.waitForCalls(1, 5s));
            }
            for (const auto & response : calls.responses())
                EXPECT_EQ(response.error, ZCONNECTIONLOSS);
            EXPECT_TRUE(waitFor([&] { return session->isExpired(); }, 5s));
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (measured_before_deadline)
            {
                EXPECT_LT(waiting_cpu_share, max_sleeping_cpu_share);
            }
            /// The socket's wait counts whole microseconds: it may end a fraction of one early.
            /// A frame that held the session would hold it for minutes.
            EXPECT_GE(elapsed, c.timeout - 1ms);
            EXPECT_LT(elapsed, c.timeout + 2s);
            /// A loaded machine may send the first bytes after the request's deadline, which then
            /// passes with the receive thread outside the frame: another reason names the path.
            const bool inside_frame = !c.request || first_sent < start + c.timeout;
            const std::string expected = inside_frame ? c.logged_text : "for path: /a (Operation timeout)";
            EXPECT_TRUE(logged(log, expected)) << (log.texts().empty() ? "nothing logged" : log.texts().front());
        }
    }
}

TEST(ZooKeeperSessionFailures, ARequestSentWhileAFrameStallsIsHeldToItsOwnDeadline)
{
    /// A get sent while a notification stalls fails by its own deadline, however long a session
    /// time-out the server granted; when the frame's own bound comes first, it holds. Either way
    /// the receive thread sleeps until then, and the get's watch gets the session event.
    const std::string get_timed_out = "Operation timeout (incomplete response) for path: /b (Operation timeout)";
    const struct
    {
        const char * name;
        size_t stalled_after;
        int32_t granted_ms;
        std::chrono::milliseconds operation_timeout;
        std::string logged_text;
    } cases[] = {
        {"stalled after the header, the longest grant", 10, 2147483647, 1000ms, get_timed_out},
        {"stalled inside the length, the longest grant", 2, 2147483647, 1000ms, get_timed_out},
        {"stalled, the frame's bound first", 10, 1000, 3000ms, "Response is not received in full in session timeout (Operation timeout)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log(receive_thread_logger);
        StalledFrame stalled(c.stalled_after, c.granted_ms, c.operation_timeout);

        Calls<GetResponse> calls;
        Calls<WatchResponse> watch;
        const CpuShare receive_cpu("ZooKeeperRecv");
        const auto get_start = std::chrono::steady_clock::now();
        stalled.session->get("/b", calls.callback(), watch.callback());
        const auto due = std::min(get_start + c.operation_timeout, stalled.frame_begin + std::chrono::milliseconds(c.granted_ms));

        if (!calls.waitForCalls(1, 5s))
        {
            ADD_FAILURE() << "the get waits for the session time-out";
            continue;
        }
        const auto ended = std::chrono::steady_clock::now();
        /// Asleep until then: a wait woken for the get must not stay woken.
        EXPECT_LT(receive_cpu.sinceStart(), max_sleeping_cpu_share);
        EXPECT_EQ(calls.wait().error, ZCONNECTIONLOSS);
        EXPECT_TRUE(stalled.session->isExpired());
        EXPECT_GE(ended, due - 1ms);
        EXPECT_LT(ended, due + 2s);
        EXPECT_TRUE(logged(log, c.logged_text)) << (log.texts().empty() ? "nothing logged" : log.texts().front());

        stalled.session.reset();
        ASSERT_EQ(watch.count(), 1U);
        EXPECT_EQ(watch.wait().type, SESSION);
        EXPECT_EQ(watch.wait().state, EXPIRED_SESSION);
    }
}

TEST(ZooKeeperSessionFailures, MalformedRepliesEndTheSessionAndFailEveryPendingRequest)
{
    const auto get_reply = [](int32_t xid) { return replyFrame(xid, ZOK, getReplyBody("data")); };
    const struct
    {
        const char * name;
        /// Sent once both requests (xids 1 and 2) are in flight.
        std::function<std::string()> reply;
        std::string logged_text;
    } cases[] = {
        {"unknown xid", [&] { return get_reply(7); }, "Received response for unknown xid (Run time inconsistency)"},
        {"heartbeat error", [] { return replyFrame(ping_xid, ZCONNECTIONLOSS); },
            "Received error in heartbeat response: Connection loss (Run time inconsistency)"},
        {"frame longer than its reply", [&] { return replyFrame(1, ZOK, getReplyBody("data") + "!"); },
            "Response length doesn't match. Expected: 93, actual: 92 (Marshalling error)"},
        {"reply longer than its frame", [&] { return replyFrame(1, ZOK, getReplyBody("data"), -8) + get_reply(2); },
            "Cannot read all data"},
        {"negative string length", [] { return replyFrame(1, ZOK, bytes("FF FF FF FB") + std::string(68, '\0')); },
            "Negative size while reading string from ZooKeeper (Marshalling error)"},
        {"frame shorter than a header", [] { return bytes("00 00 00 04, 00 00 00 01"); }, "Cannot read all data"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log(receive_thread_logger);
        const auto requests_before = gauge(CurrentMetrics::ZooKeeperRequest);
        FakeServer server(silent());
        auto session = connectTo(server);

        Calls<GetResponse> first;
        Calls<GetResponse> second;
        session->get("/first", first.callback(), {});
        session->get("/second", second.callback(), {});
        ASSERT_TRUE(server.waitForFrames(2, 1s));
        server.send(c.reply());

        ASSERT_TRUE(first.waitForCalls(1, 3s));
        ASSERT_TRUE(second.waitForCalls(1, 3s));
        EXPECT_EQ(first.wait().error, ZCONNECTIONLOSS);
        EXPECT_EQ(second.wait().error, ZCONNECTIONLOSS);
        EXPECT_TRUE(session->isExpired());
        EXPECT_TRUE(logged(log, c.logged_text)) << (log.texts().empty() ? "nothing logged" : log.texts().front());

        session.reset();
        EXPECT_EQ(first.count(), 1U);
        EXPECT_EQ(second.count(), 1U);
        EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperRequest), requests_before);
    }
}


TEST(ZooKeeperSessionWatches, ANotificationFiresEveryWatchOfItsPathOnce)
{
    FakeServer server(answeringGets());
    const EventDeltas deltas;
    const auto watches_before = gauge(CurrentMetrics::ZooKeeperWatch);
    auto session = connectTo(server, SessionOptions().withRoot("/root"));

    Calls<WatchResponse> first_a;
    Calls<WatchResponse> second_a;
    Calls<WatchResponse> b;
    get(*session, "/a", first_a.callback());
    get(*session, "/a", second_a.callback());
    list(*session, "/b", b.callback());
    EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperWatch), watches_before + 3);

    server.send(watchNotification(CHANGED, CONNECTED, "/root/a"));
    const WatchResponse event = first_a.wait();
    EXPECT_EQ(event.type, CHANGED);
    EXPECT_EQ(event.state, CONNECTED);
    EXPECT_EQ(event.path, "/a");
    EXPECT_EQ(second_a.wait().path, "/a");
    EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperWatch), watches_before + 1);

    /// A second notification for /a and one for a path nobody watches find nothing.
    server.send(watchNotification(DELETED, CONNECTED, "/root/a"));
    server.send(watchNotification(CHANGED, CONNECTED, "/root/c"));
    EXPECT_TRUE(waitFor([&] { return deltas[ProfileEvents::ZooKeeperWatchResponse] == 3; }, 1s));
    EXPECT_EQ(get(*session, "/sync").data, "/root/sync");

    /// The end of the session fires the rest with the session event.
    session.reset();
    EXPECT_EQ(first_a.count(), 1U);
    EXPECT_EQ(second_a.count(), 1U);
    ASSERT_EQ(b.count(), 1U);
    const WatchResponse end = b.wait();
    EXPECT_EQ(end.type, SESSION);
    EXPECT_EQ(end.state, EXPIRED_SESSION);
    EXPECT_EQ(end.error, ZSESSIONEXPIRED);
    EXPECT_EQ(end.path, "");
    EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperWatch), watches_before);
}

TEST(ZooKeeperSessionWatches, AWatchCallbackMayIssueWatchedRequests)
{
    FakeServer server(answeringGets());
    auto session = connectTo(server, SessionOptions().withOperationTimeout(500));

    /// More requests than the queue holds, each registering a watch: the send thread must be
    /// able to register them while the callback runs.
    constexpr size_t rearmed = 4;
    Calls<GetResponse> replies;
    Calls<WatchResponse> fired;
    Calls<WatchResponse> rearmed_watches;
    get(*session, "/a", [&, fire = fired.callback()](const WatchResponse & event)
    {
        fire(event);
        for (size_t i = 0; i < rearmed; ++i)
            session->get("/a", replies.callback(), rearmed_watches.callback());
    });

    server.send(watchNotification(CHANGED, CONNECTED, "/a"));
    EXPECT_TRUE(replies.waitForCalls(rearmed, 3s));
    for (const auto & reply : replies.responses())
        EXPECT_EQ(reply.error, ZOK);
    EXPECT_FALSE(session->isExpired());
    EXPECT_EQ(fired.count(), 1U);
}


TEST(ZooKeeperSessionWatches, AWatchIsCalledWhenWakingAStalledFrameFails)
{
    /// The get sent during the stall is due long before the frame, so the send thread wakes the
    /// receive thread; here the wake fails, which ends the session before the get is written. The
    /// get and its watch still get their call, once each.
    LogCapture log("void Coordination::ZooKeeper::sendThread()");
    const auto watches_before = gauge(CurrentMetrics::ZooKeeperWatch);
    /// Put in place of the session's eventfd: writing to a pipe's read end fails, and with the
    /// write end open it never becomes readable. Non-blocking like the eventfd, so that a reset
    /// returns.
    const test_support::Pipe unwritable;
    ASSERT_EQ(::fcntl(unwritable.read_end.get(), F_SETFL, O_NONBLOCK), 0);
    const std::set<int> eventfds_before = eventFds();
    StalledFrame stalled(10, 2147483647, 1000ms);
    const std::set<int> eventfds_after = eventFds();
    std::vector<int> wake_fds;
    std::set_difference(
        eventfds_after.begin(), eventfds_after.end(), eventfds_before.begin(), eventfds_before.end(), std::back_inserter(wake_fds));
    ASSERT_EQ(wake_fds.size(), 1U) << "the session's wake descriptor";
    ASSERT_EQ(::dup2(unwritable.read_end.get(), wake_fds[0]), wake_fds[0]);

    Calls<GetResponse> calls;
    Calls<WatchResponse> watch;
    stalled.session->get("/b", calls.callback(), watch.callback());

    ASSERT_TRUE(calls.waitForCalls(1, 5s));
    /// Not written, and ended by the wake rather than by the get's deadline.
    EXPECT_EQ(calls.wait().error, ZSESSIONEXPIRED);
    EXPECT_TRUE(logged(log, "Cannot write to eventfd")) << (log.texts().empty() ? "nothing logged" : log.texts().front());
    stalled.session.reset();
    EXPECT_EQ(calls.count(), 1U);
    ASSERT_EQ(watch.count(), 1U);
    EXPECT_EQ(watch.wait().type, SESSION);
    EXPECT_EQ(watch.wait().state, EXPIRED_SESSION);
    EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperWatch), watches_before);
}


TEST(ZooKeeperSessionEnd, ACallbackThatThrowsKeepsNoOtherFromItsCall)
{
    LogCapture log("void Coordination::ZooKeeper::finalize(bool, bool)");
    FakeServer server(silent());
    auto session = connectTo(server);

    Calls<GetResponse> first;
    Calls<GetResponse> second;
    Calls<WatchResponse> watch;
    session->get("/a", [record = first.callback()](const GetResponse & response)
    {
        record(response);
        throw std::runtime_error("callback failed");
    }, {});
    session->get("/b", second.callback(), watch.callback());
    ASSERT_TRUE(server.waitForFrames(2, 1s));

    session.reset();
    EXPECT_EQ(first.count(), 1U);
    EXPECT_EQ(second.count(), 1U);
    EXPECT_EQ(second.wait().error, ZCONNECTIONLOSS);
    EXPECT_EQ(watch.count(), 1U);
    EXPECT_TRUE(logged(log, "callback failed"));
}

TEST(ZooKeeperSessionEnd, DestructionFromAReplyCallbackDoesNotWaitForItself)
{
    FakeServer server(answeringGets());
    auto session = connectTo(server);

    Calls<int> done;
    session->get("/a", [&, finished = done.callback()](const GetResponse &)
    {
        session.reset();
        finished(0);
    }, {});
    ASSERT_NO_THROW(done.wait(3s));

    /// The close request still went out.
    EXPECT_TRUE(server.waitForFrames(2, 1s));
    EXPECT_EQ(server.frames().back().xid, close_xid);
}

TEST(ZooKeeperSessionEnd, DestructionFromAReplyCallbackWhileTheSendThreadEndsTheSession)
{
    /// The send thread fails on the closed connection and ends the session while a reply callback
    /// is running; the callback then destroys the session. Neither may wait for the other.
    auto server = std::make_unique<FakeServer>(answeringGets());
    auto session = connectTo(*server, SessionOptions().withSessionTimeout(300).withOperationTimeout(300));

    Calls<int> entered;
    Calls<bool> destroyed;
    session->get("/a", [&, in = entered.callback(), out = destroyed.callback()](const GetResponse &)
    {
        in(0);
        const bool ended_meanwhile = waitFor([&] { return session->isExpired(); }, 5s);
        session.reset();
        out(ended_meanwhile);
    }, {});

    ASSERT_NO_THROW(entered.wait(3s));
    server.reset();
    bool ended_meanwhile = false;
    ASSERT_NO_THROW(ended_meanwhile = destroyed.wait(10s)) << "the destruction waits for the thread that waits for it";
    EXPECT_TRUE(ended_meanwhile);
}

TEST(ZooKeeperSessionEnd, TheReceiveThreadAndTheDestructorEndingTogether)
{
    /// A garbage reply makes the receive thread end the session while the destructor does too:
    /// each thread handle must be joined once, and every callback called once.
    for (int iteration = 0; iteration < 20; ++iteration)
    {
        SCOPED_TRACE(iteration);
        FakeServer server(silent());
        auto session = connectTo(server);
        Calls<GetResponse> calls;
        session->get("/a", calls.callback(), {});
        ASSERT_TRUE(server.waitForFrames(1, 1s));

        std::thread garbage([&] { server.send(replyFrame(99, ZOK)); });
        if (iteration % 2)
            std::this_thread::sleep_for(std::chrono::microseconds(50 * iteration));
        session.reset();
        garbage.join();

        ASSERT_EQ(calls.count(), 1U);
        EXPECT_EQ(calls.wait().error, ZCONNECTIONLOSS);
    }
}

TEST(ZooKeeperSessionEnd, EndingWhileRequestsRepliesAndNotificationsAreUnderWay)
{
    /// Four threads issue watched requests and the server streams notifications, while the
    /// session is ended by its destructor (the callers having just stopped) or by its receive
    /// thread (the callers still pushing). Every admitted request is completed once, every watch
    /// fired once, and the gauges come back.
    for (const bool by_destructor : {true, false})
    {
        SCOPED_TRACE(by_destructor ? "destructor" : "receive thread");
        FakeServer server(answeringGets());
        const auto watches_before = gauge(CurrentMetrics::ZooKeeperWatch);
        const auto requests_before = gauge(CurrentMetrics::ZooKeeperRequest);
        auto session = connectTo(server);

        std::atomic<bool> stop_notifier{false};
        std::thread notifier([&]
        {
            while (!stop_notifier)
                server.send(watchNotification(CHANGED, CONNECTED, "/a"));
        });

        Calls<GetResponse> replies;
        Calls<WatchResponse> watches;
        std::atomic<size_t> admitted{0};
        std::atomic<bool> stop_callers{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back([&]
            {
                try
                {
                    while (!stop_callers)
                    {
                        session->get("/a", replies.callback(), watches.callback());
                        ++admitted;
                    }
                }
                catch (const Coordination::Exception & e)
                {
                    EXPECT_EQ(e.code, ZSESSIONEXPIRED);
                }
            });

        std::this_thread::sleep_for(100ms);
        if (by_destructor)
        {
            stop_callers = true;
            for (auto & caller : callers)
                caller.join();
            session.reset();
        }
        else
        {
            server.send(replyFrame(1000000, ZOK));
            for (auto & caller : callers)
                caller.join();
            EXPECT_TRUE(session->isExpired());
            session.reset();
        }
        stop_notifier = true;
        notifier.join();

        EXPECT_GT(admitted.load(), 0U);
        EXPECT_EQ(replies.count(), admitted.load());
        EXPECT_EQ(watches.count(), admitted.load());
        EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperWatch), watches_before);
        EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperRequest), requests_before);
    }
}

}
