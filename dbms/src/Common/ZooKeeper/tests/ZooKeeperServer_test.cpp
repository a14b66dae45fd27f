/// The wire encoding against a real ZooKeeper server, over a plain blocking socket to 127.0.0.1.
/// CTest starts the server first (tests/zookeeper/zk-server.sh) and names its directory, which
/// holds the port, in ZOOKEEPER_SERVER_DIR.

#include <Common/ZooKeeper/ZooKeeperProtocol.h>

#include <IO/ReadBufferFromString.h>
#include <support/ZooKeeperServers.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace Coordination;

/// A blocking connection to the server; every read waits at most 10 seconds.
class Connection
{
public:
    Connection()
    {
        // If socket creation fails, the constructor throws before any other call touches the
        // descriptor.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("socket: ") + strerror(errno));
        // The receive time-out makes a missing reply fail a recv instead of hanging the test.
        // TCP_NODELAY keeps small frames from being held back before they are sent.
        const timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is the one of the server started for the test run; only the loopback address is
        // used.
        address.sin_port = htons(test_support::sharedZooKeeperPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        {
            // errno is saved because close may overwrite it before the message is built.
            const int saved_errno = errno;
            ::close(fd);
            throw std::runtime_error(std::string("connect: ") + strerror(saved_errno));
        }
    }

    // Copying is deleted so that two objects never close the same descriptor.
    ~Connection() { ::close(fd); }

    Connection(const Connection &) = delete;
    Connection & operator=(const Connection &) = delete;

    void send(const std::string & data)
    {
        size_t sent = 0;
        while (sent < data.size())
        {
            // send may take fewer bytes than asked, so the loop sends the remainder. EINTR is
            // retried, and MSG_NOSIGNAL makes a send to a closed peer return an error instead of
            // raising SIGPIPE.
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 also throws, so the loop cannot spin without progress.
            if (n <= 0)
                throw std::runtime_error(std::string("send: ") + strerror(errno));
            sent += static_cast<size_t>(n);
        }
    }

    /// Returns the next `size` bytes, or fewer when the server closes the connection first.
    std::string receive(size_t size)
    {
        std::string data(size, '\0');
        size_t received = 0;
        while (received < size)
        {
            // When the 10-second time-out expires, recv returns a negative value and the function
            // throws. A result of 0 means the peer closed the connection, and the loop stops
            // short.
            const ssize_t n = ::recv(fd, data.data() + received, size - received, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::runtime_error(std::string("recv: ") + strerror(errno));
            if (n == 0)
                break;
            received += static_cast<size_t>(n);
        }
        // Trims the zero bytes that were never filled, so the caller can tell a closed connection
        // by the shorter length.
        data.resize(received);
        return data;
    }

private:
    int fd = -1;
};

/// Writes to the connection on each flush, like the session's socket writer: a frame goes out in
/// one send.
class ConnectionWriter : public DB::WriteBuffer
{
public:
    // A frame smaller than the 65536-byte buffer leaves in the single send made by the flush at
    // the end of write.
    explicit ConnectionWriter(Connection & connection_) : DB::WriteBuffer(memory, sizeof(memory)), connection(connection_) {}

private:
    // Sends everything written since the last flush, blocking until send has taken it all.
    void nextImpl() override { connection.send(std::string(working_buffer.begin(), pos)); }

    Connection & connection;
    char memory[65536];
};

/// One reply, read off the socket as a whole frame and decoded from exactly its bytes.
struct Reply
{
    // xid (4), zxid (8) and err (4) form the 16-byte reply header. rest is the body, which is
    // empty for replies that have none.
    XID xid = 0;
    int64_t zxid = 0;
    int32_t err = 0;
    std::string rest;
};

/// The least a session does: handshake, numbered requests, their replies and watch notifications
/// (kept in arrival order), and the root path on the way out and back.
class WireSession
{
public:
    // An empty root_path leaves paths unchanged. Otherwise it is added to each outgoing request
    // and removed from each decoded response.
    explicit WireSession(std::string root_path_ = {}) : root_path(std::move(root_path_)) {}

    HandshakeReply handshake(int32_t session_timeout_ms)
    {
        writeHandshake(session_timeout_ms, out);

        // The handshake reply is read as exactly 40 bytes, the 36 announced plus the length field,
        // which is the only size readHandshake accepts.
        const std::string reply = connection.receive(40);
        DB::ReadBufferFromString in(reply);
        const HandshakeReply parsed = readHandshake(in);
        EXPECT_TRUE(in.eof());
        return parsed;
    }

    /// Sends the request under the next xid (heartbeat and auth keep their own) and returns its
    /// response.
    template <typename Request>
    std::shared_ptr<Request> call(std::shared_ptr<Request> request)
    {
        // An xid of 0 marks a request still to be numbered. Heartbeat, auth and any other preset
        // xid are sent unchanged, and numbering starts at 1.
        if (request->xid == 0)
            request->xid = next_xid++;
        request->addRootPath(root_path);
        request->write(out);

        while (true)
        {
            Reply reply = receiveReply();
            // A notification can arrive before the awaited reply. It is queued and the loop reads
            // on, so it is neither lost nor taken for the reply.
            if (reply.xid == watch_xid)
            {
                auto watch = std::make_shared<ZooKeeperWatchResponse>();
                fill(*watch, reply);
                notifications.push_back(watch);
                continue;
            }
            // A reply under a different xid fails the test but is still handled as this request's
            // response.
            EXPECT_EQ(reply.xid, request->xid);
            response = request->makeResponse();
            // For an error reply the body is left unread and the response keeps its defaults; a
            // get of a removed node, for example, ends with empty data.
            if (reply.err != ZOK)
                response->error = reply.err;
            else
                fill(*response, reply);
            // The response is kept in the response member for last(); the caller gets its request
            // back.
            return request;
        }
    }

    /// The response to the last call.
    template <typename Response>
    const Response & last() const
    {
        // Throws std::bad_cast if the last response has another type.
        return dynamic_cast<const Response &>(*response);
    }

    /// Waits for the next watch notification unless one has arrived.
    ZooKeeperWatchResponse nextNotification()
    {
        // Reads frames until one notification is queued; any other reply here fails the xid check.
        while (notifications.empty())
        {
            Reply reply = receiveReply();
            EXPECT_EQ(reply.xid, watch_xid);
            auto watch = std::make_shared<ZooKeeperWatchResponse>();
            fill(*watch, reply);
            notifications.push_back(watch);
        }
        // Copying the front and then erasing it hands out notifications in arrival order.
        const ZooKeeperWatchResponse first = *notifications.front();
        notifications.erase(notifications.begin());
        return first;
    }

    Reply receiveReply()
    {
        // Every frame opens with a 4-byte length counting the bytes after it.
        const std::string length_bytes = connection.receive(4);
        if (length_bytes.size() != 4)
            throw std::runtime_error("the server closed the connection");
        DB::ReadBufferFromString length_in(length_bytes);
        int32_t length = 0;
        Coordination::read(length, length_in);
        // A frame shorter than 16 bytes cannot hold the header, and substr(16) below would throw
        // std::out_of_range on it.
        if (length < 16)
            throw std::runtime_error("reply frame of " + std::to_string(length) + " bytes");

        const std::string frame = connection.receive(static_cast<size_t>(length));
        DB::ReadBufferFromString in(frame);
        Reply reply;
        Coordination::read(reply.xid, in);
        Coordination::read(reply.zxid, in);
        Coordination::read(reply.err, in);
        reply.rest = frame.substr(16);
        return reply;
    }

    // connection is declared before out, so it is constructed first and out's reference to it is
    // valid. Both are public so a test can write a frame and read a reply without going through
    // call.
    Connection connection;
    ConnectionWriter out{connection};

private:
    /// Reads the body from exactly what the frame holds, which it must consume.
    void fill(ZooKeeperResponse & target, const Reply & reply) const
    {
        DB::ReadBufferFromString in(reply.rest);
        target.readImpl(in);
        // The root is removed only after parsing, from the decoded paths.
        target.removeRootPath(root_path);
        EXPECT_TRUE(in.eof()) << "the body left bytes of its frame unread";
    }

    std::string root_path;
    XID next_xid = 1;
    ZooKeeperResponsePtr response;
    std::vector<std::shared_ptr<ZooKeeperWatchResponse>> notifications;
};

template <typename T>
std::shared_ptr<T> request(const std::string & path)
{
    auto r = std::make_shared<T>();
    r->path = path;
    return r;
}

const ACL world_acl{ACL::All, "world", "anyone"};

std::shared_ptr<ZooKeeperCreateRequest> createRequest(const std::string & path, const std::string & data = {})
{
    auto r = request<ZooKeeperCreateRequest>(path);
    r->data = data;
    // Full permissions for anyone. Both flags are left unset, so the node is persistent and
    // outlives the session.
    r->acls = {world_acl};
    return r;
}

/// A node name of its own for each test and process.
std::string uniqueNode()
{
    return test_support::testNodePath("wire");
}

TEST(ZooKeeperServerTest, HandshakeIsAcceptedAndTheServerGrantsATimeOut)
{
    /// The server clamps the time-out to [2, 20] ticks of 2 s: proof that it read the field.
    const struct
    {
        int32_t requested;
        int32_t granted;
    } cases[] = {{30000, 30000}, {100, 4000}, {100000, 40000}};
    // Each case opens a session of its own, since a connection takes only one handshake.
    for (const auto & c : cases)
    {
        SCOPED_TRACE("requested " + std::to_string(c.requested));
        WireSession session;
        const HandshakeReply reply = session.handshake(c.requested);
        EXPECT_EQ(reply.timeout, c.granted);
        EXPECT_NE(reply.session_id, 0);
    }
}

TEST(ZooKeeperServerTest, EveryRequestKindRoundTrips)
{
    WireSession session;
    // The session id is kept so it can be compared with the ephemeral child's owner below.
    const int64_t session_id = session.handshake(30000).session_id;
    const std::string node = uniqueNode();

    session.call(createRequest(node, "hello"));
    EXPECT_EQ(session.last<CreateResponse>().error, ZOK);
    EXPECT_EQ(session.last<CreateResponse>().path_created, node);

    // The node created just above still exists, so the same create fails with ZNODEEXISTS.
    session.call(createRequest(node));
    EXPECT_EQ(session.last<CreateResponse>().error, ZNODEEXISTS);

    session.call(request<ZooKeeperExistsRequest>(node));
    EXPECT_EQ(session.last<ExistsResponse>().error, ZOK);
    // 5 is the length of "hello".
    EXPECT_EQ(session.last<ExistsResponse>().stat.dataLength, 5);

    auto get = request<ZooKeeperGetRequest>(node);
    // This watch fires on the set below.
    get->has_watch = true;
    session.call(get);
    EXPECT_EQ(session.last<GetResponse>().data, "hello");
    EXPECT_EQ(session.last<GetResponse>().stat.version, 0);
    EXPECT_EQ(session.last<GetResponse>().stat.ephemeralOwner, 0);

    auto set = request<ZooKeeperSetRequest>(node);
    set->data = "changed";
    set->version = 0;
    session.call(set);
    EXPECT_EQ(session.last<SetResponse>().error, ZOK);
    EXPECT_EQ(session.last<SetResponse>().stat.version, 1);
    EXPECT_EQ(session.last<SetResponse>().stat.dataLength, 7);

    // The notification may arrive before or after the set's reply. call queues it in the first
    // case, and nextNotification waits for it in the second.
    const ZooKeeperWatchResponse changed = session.nextNotification();
    EXPECT_EQ(changed.type, CHANGED);
    EXPECT_EQ(changed.state, CONNECTED);
    EXPECT_EQ(changed.path, node);

    auto child = createRequest(node + "/seq-");
    child->is_ephemeral = true;
    child->is_sequential = true;
    session.call(child);
    const std::string child_path = session.last<CreateResponse>().path_created;
    // Under a fresh parent the sequence counter starts at 0 and is padded to ten digits.
    EXPECT_EQ(child_path, node + "/seq-0000000000");

    session.call(request<ZooKeeperExistsRequest>(child_path));
    EXPECT_EQ(session.last<ExistsResponse>().stat.ephemeralOwner, session_id);

    session.call(request<ZooKeeperListRequest>(node));
    EXPECT_EQ(session.last<ListResponse>().names, std::vector<std::string>{"seq-0000000000"});
    EXPECT_EQ(session.last<ListResponse>().stat.numChildren, 1);

    auto wrong_version = request<ZooKeeperRemoveRequest>(child_path);
    // The child is at version 0, so version 7 is refused with ZBADVERSION and the child stays.
    wrong_version->version = 7;
    session.call(wrong_version);
    EXPECT_EQ(session.last<RemoveResponse>().error, ZBADVERSION);

    session.call(request<ZooKeeperRemoveRequest>(child_path));
    EXPECT_EQ(session.last<RemoveResponse>().error, ZOK);

    session.call(request<ZooKeeperGetRequest>(child_path));
    EXPECT_EQ(session.last<GetResponse>().error, ZNONODE);
    // The error reply's body is never parsed, so data keeps its empty default.
    EXPECT_EQ(session.last<GetResponse>().data, "");
}

TEST(ZooKeeperServerTest, MultiAppliesAllOrNothing)
{
    WireSession session;
    session.handshake(30000);
    const std::string node = uniqueNode();

    auto create = std::make_shared<CreateRequest>();
    create->path = node;
    create->data = "v0";
    auto set = std::make_shared<SetRequest>();
    set->path = node;
    set->data = "v1";
    auto check = std::make_shared<CheckRequest>();
    check->path = node;
    check->version = 1;
    auto remove = std::make_shared<RemoveRequest>();
    remove->path = node;
    remove->version = 1;

    // The multi copies the generic records, so set, check and remove can be reused in the later
    // multis. After the create (version 0) and the set (version 1), a check for version 1 passes.
    session.call(std::make_shared<ZooKeeperMultiRequest>(Requests{create, set, check}, ACLs{world_acl}));
    const auto & applied = session.last<MultiResponse>();
    EXPECT_EQ(applied.error, ZOK);
    ASSERT_EQ(applied.responses.size(), 3u);
    EXPECT_EQ(dynamic_cast<const CreateResponse &>(*applied.responses[0]).path_created, node);
    EXPECT_EQ(dynamic_cast<const SetResponse &>(*applied.responses[1]).stat.version, 1);
    EXPECT_EQ(applied.responses[2]->error, ZOK);

    /// The check fails: the set before it is undone, the remove after it never runs.
    set->data = "v2";
    check->version = 5;
    session.call(std::make_shared<ZooKeeperMultiRequest>(Requests{set, check, remove}, ACLs{world_acl}));
    const auto & failed = session.last<MultiResponse>();
    EXPECT_EQ(failed.error, ZBADVERSION);
    ASSERT_EQ(failed.responses.size(), 3u);
    EXPECT_EQ(failed.responses[0]->error, ZOK);
    EXPECT_EQ(failed.responses[1]->error, ZBADVERSION);
    EXPECT_EQ(failed.responses[2]->error, ZRUNTIMEINCONSISTENCY);
    for (const auto & part : failed.responses)
        EXPECT_NE(dynamic_cast<const ErrorResponse *>(part.get()), nullptr);

    // The value is still "v1", so the set inside the failed multi did not take effect.
    session.call(request<ZooKeeperGetRequest>(node));
    EXPECT_EQ(session.last<GetResponse>().data, "v1");

    // The node is at version 1 again, so this remove deletes it and leaves the server clean.
    session.call(std::make_shared<ZooKeeperMultiRequest>(Requests{remove}, ACLs{world_acl}));
    EXPECT_EQ(session.last<MultiResponse>().error, ZOK);
}

TEST(ZooKeeperServerTest, HeartbeatAndAuthenticationAreAnswered)
{
    WireSession session;
    session.handshake(30000);

    auto ping = std::make_shared<ZooKeeperHeartbeatRequest>();
    // With the xid preset, call sends the heartbeat unchanged, and the reply must come back under
    // ping_xid.
    ping->xid = ping_xid;
    session.call(ping);
    EXPECT_EQ(session.last<Response>().error, ZOK);

    auto auth = std::make_shared<ZooKeeperAuthRequest>();
    auth->xid = auth_xid;
    auth->scheme = "digest";
    auth->data = "user:password";
    session.call(auth);
    EXPECT_EQ(session.last<Response>().error, ZOK);

    /// The "auth" scheme gives the node to the identities the session authenticated as.
    const std::string node = uniqueNode();
    auto create = createRequest(node);
    create->acls = {{ACL::All, "auth", ""}};
    session.call(create);
    EXPECT_EQ(session.last<CreateResponse>().error, ZOK);
    // The same session, being authenticated, may remove the node.
    session.call(request<ZooKeeperRemoveRequest>(node));
    EXPECT_EQ(session.last<RemoveResponse>().error, ZOK);
}

TEST(ZooKeeperServerTest, PathsUnderARootComeBackWithoutIt)
{
    const std::string root = uniqueNode();
    {
        // A session without a root creates the root node. The node is persistent, so it outlives
        // this inner scope and the session closed with it.
        WireSession plain;
        plain.handshake(30000);
        plain.call(createRequest(root));
        ASSERT_EQ(plain.last<CreateResponse>().error, ZOK);
    }

    WireSession session(root);
    session.handshake(30000);

    session.call(createRequest("/child"));
    // The server created the root path plus "/child", and the returned path comes back with the
    // root removed.
    EXPECT_EQ(session.last<CreateResponse>().path_created, "/child");

    /// A watch on the root node itself: the server names it by the root path alone.
    auto exists = request<ZooKeeperExistsRequest>("/");
    exists->has_watch = true;
    session.call(exists);
    // The only child is the one just created.
    EXPECT_EQ(session.last<ExistsResponse>().stat.numChildren, 1);

    auto set = request<ZooKeeperSetRequest>("/");
    set->data = "x";
    session.call(set);
    EXPECT_EQ(session.last<SetResponse>().error, ZOK);

    const ZooKeeperWatchResponse changed = session.nextNotification();
    EXPECT_EQ(changed.type, CHANGED);
    EXPECT_EQ(changed.path, "/");
}

TEST(ZooKeeperServerTest, CloseEndsTheSession)
{
    WireSession session;
    session.handshake(30000);

    auto close = std::make_shared<ZooKeeperCloseRequest>();
    close->xid = close_xid;
    // The request is written directly rather than through call. call would parse the ZOK reply's
    // body, and a close response's readImpl always throws.
    close->write(session.out);

    const Reply reply = session.receiveReply();
    EXPECT_EQ(reply.xid, close_xid);
    EXPECT_EQ(reply.err, ZOK);
    // A one-byte receive that returns nothing means the server closed the socket after its reply.
    EXPECT_EQ(session.connection.receive(1), "") << "the server kept the connection open";
}

}
