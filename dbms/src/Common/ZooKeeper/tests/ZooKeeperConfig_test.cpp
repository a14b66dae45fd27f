/// The facade's construction from a configuration section and from explicit arguments, without a
/// server: every case ends before a session opens or with all connection tries failed, whose
/// message lists the addresses in the order the facade chose. A listener that records handshakes
/// shows the session time-out that reaches the wire.

#include <Common/ZooKeeper/ZooKeeper.h>

#include "ZooKeeperTestHelpers.h"

#include <support/DbException.h>

#include <support/LogCapture.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Util/XMLConfiguration.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace DB::ErrorCodes
{
// The error code that an unknown implementation name is expected to carry in
// UnknownImplementationIsRefused, for both the argument form and the configuration form of the
// constructor.
extern const int NOT_IMPLEMENTED;
}

namespace
{

using namespace Coordination;
using test_support::throwsDbException;
using zk_test::throwsKeeperException;

// Wraps the section in a root element and a "zookeeper" element. Poco keys leave out the root
// element, so the section's children are read under the prefix "zookeeper", the name every test
// passes to the facade. The AutoPtr takes over the new object's single reference.
Poco::AutoPtr<Poco::Util::XMLConfiguration> configWithSection(const std::string & section)
{
    std::istringstream in("<morvel><zookeeper>" + section + "</zookeeper></morvel>");
    return new Poco::Util::XMLConfiguration(in);
}

int listeningSocket(uint16_t & port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    // The zeroed address leaves the port at 0, so bind lets the kernel choose a free loopback
    // port, and getsockname then reads that choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    {
        // errno is saved first because close may overwrite it before the message is built.
        const int saved_errno = errno;
        ::close(fd);
        throw std::runtime_error(std::string("listen on 127.0.0.1: ") + strerror(saved_errno));
    }
    // sin_port is in network byte order; the caller gets it in host order, for example 0x1388
    // becomes 5000.
    port = ntohs(address.sin_port);
    return fd;
}

/// A loopback port that nobody listens on, so that a connection to it is refused at once.
std::string closedPort()
{
    // Binds and listens so the kernel hands out a free port, then closes the socket at once.
    // Nothing is left listening there, so every connection try fails quickly and the facade runs
    // out of tries without a timeout.
    uint16_t port = 0;
    ::close(listeningSocket(port));
    return std::to_string(port);
}

/// Accepts connections on a port of its own, reads each client's first frame, records the time-out
/// a handshake asks for and hangs up, so that the client tries again and finally gives up.
class HandshakeRecorder
{
public:
    // The socket is bound before the thread starts, so `port` is already set when the constructor
    // returns and tests read it. The thread's lambda captures `this`, so the object must not move,
    // which is why copying is deleted.
    HandshakeRecorder()
    {
        uint16_t number = 0;
        fd = listeningSocket(number);
        port = std::to_string(number);
        thread = std::thread([this] { serve(); });
    }

    // Setting `stop` is seen by serve within one 20 ms poll, or after at most the 2 s receive
    // limit if a client is being read. The join comes before close, so the thread never polls a
    // descriptor that has already been closed.
    ~HandshakeRecorder()
    {
        stop = true;
        thread.join();
        ::close(fd);
    }

    HandshakeRecorder(const HandshakeRecorder &) = delete;
    HandshakeRecorder & operator=(const HandshakeRecorder &) = delete;

    // Returns a copy taken under the lock, so a test can compare it while the serving thread may
    // still be appending.
    std::vector<int32_t> timeouts() const
    {
        std::lock_guard lock(mutex);
        return recorded;
    }

    std::string port;

private:
    // Serves one client at a time. A poll that times out or fails, and an accept that fails, both
    // just go back to checking `stop`. The 2 s receive limit keeps a client that sends fewer than
    // 20 bytes from blocking the loop for good.
    void serve()
    {
        while (!stop)
        {
            pollfd poll_fd{fd, POLLIN, 0};
            if (::poll(&poll_fd, 1, 20) <= 0)
                continue;
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0)
                continue;
            const timeval limit{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            /// Length, protocol version, last zxid, then the time-out: all big-endian.
            unsigned char head[20];
            size_t have = 0;
            // Collects the 20 bytes over as many recv calls as it takes. A hang-up, error or
            // timeout ends the read early, and such a short frame is dropped without a record.
            while (have < sizeof(head))
            {
                const ssize_t n = ::recv(client, head + have, sizeof(head) - have, 0);
                if (n <= 0)
                    break;
                have += static_cast<size_t>(n);
            }
            if (have == sizeof(head))
            {
                // The time-out starts at byte 16, after a 4-byte length, a 4-byte version and an
                // 8-byte zxid. For example, 30000 is 0x00007530, which arrives as bytes 00 00 75
                // 30.
                const uint32_t timeout = (uint32_t{head[16]} << 24) | (uint32_t{head[17]} << 16) | (uint32_t{head[18]} << 8) | head[19];
                std::lock_guard lock(mutex);
                recorded.push_back(static_cast<int32_t>(timeout));
            }
            ::close(client);
        }
    }

    int fd = -1;
    // Atomic because the destructor writes it on the test's thread while serve reads it on its own
    // thread.
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::vector<int32_t> recorded; /// guarded by mutex
    std::thread thread;
};

/// Constructs a facade that cannot connect and returns the address list of its failure message.
std::string addressesTried(const Poco::Util::AbstractConfiguration & config)
{
    // The facade is expected to throw before the try block ends. The "connected" result at the end
    // is returned only if construction succeeds. Exceptions of any other type pass on to the
    // calling test.
    try
    {
        zkutil::ZooKeeper zk(config, "zookeeper");
    }
    catch (const Coordination::Exception & e)
    {
        EXPECT_EQ(e.code, ZCONNECTIONLOSS) << e.message();
        const std::string message = e.message();
        const std::string prefix = "All connection tries failed while connecting to ZooKeeper. Addresses: ";
        // rfind with position 0 matches the prefix only at the very start of the message.
        if (message.rfind(prefix, 0) != 0)
            return "unexpected message: " + message;
        return message.substr(prefix.size(), message.find('\n') - prefix.size());
    }
    return "connected";
}

// For example, server("node", "h", "5") gives "<node><host>h</host><port>5</port></node>". An
// empty port leaves out the port element, so the facade's default port applies.
std::string server(const std::string & name, const std::string & host, const std::string & port = "")
{
    return "<" + name + "><host>" + host + "</host>" + (port.empty() ? "" : "<port>" + port + "</port>") + "</" + name + ">";
}

/// A host name that fails to resolve without asking a name server: its label is longer than 63.
const std::string unresolvable_host = std::string(70, 'u') + ".invalid";


TEST(ZooKeeperConfig, ServerEntriesGiveTheAddresses)
{
    const std::string port = closedPort();
    struct Case
    {
        std::string section;
        std::string addresses;
    };
    // The first and third cases use the closed port so they fail quickly. The second has no port
    // and shows the default port in the address list.
    const Case cases[] = {
        {server("node", "127.0.0.1", port), "127.0.0.1:" + port},
        /// Any child whose name begins with "node" is a server; the port defaults to 2181.
        {server("nodes", "127.0.0.2"), "127.0.0.2:2181"},
        {server("node_backup", "127.0.0.1", port) + "<session_timeout_ms>4000</session_timeout_ms>", "127.0.0.1:" + port},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.section);
        EXPECT_EQ(addressesTried(*configWithSection(c.section)), c.addresses);
    }
}

// The test passes once both orders have been seen, which may take up to 64 constructions. A result
// that is neither order stops the test at once.
TEST(ZooKeeperConfig, EachFacadeShufflesTheServers)
{
    const std::string port = closedPort();
    const auto config = configWithSection(server("node1", "127.0.0.2") + server("node2", "127.0.0.1", port));
    const std::set<std::string> orders = {"127.0.0.2:2181, 127.0.0.1:" + port, "127.0.0.1:" + port + ", 127.0.0.2:2181"};

    std::set<std::string> seen;
    for (int i = 0; i < 64 && seen.size() < 2; ++i)
    {
        const std::string tried = addressesTried(*config);
        ASSERT_TRUE(orders.count(tried)) << tried;
        seen.insert(tried);
    }
    EXPECT_EQ(seen, orders);
}

// Each case is refused before any connection is tried. The expected texts show that the range
// check reports the value as written. Neither 2147483648 nor -4294967296 fits in 32 bits, and the
// low 32 bits of -4294967296 are all zero.
TEST(ZooKeeperConfig, SectionIsRefusedBeforeAnyConnection)
{
    const std::string node = server("node", "127.0.0.1", closedPort());
    struct Case
    {
        std::string section;
        int32_t code;
        std::string message;
    };
    const Case cases[] = {
        {node + "<timeout>5</timeout>", ZBADARGUMENTS, "Unknown key timeout in config file (Bad arguments)"},
        {server("Node1", "127.0.0.1"), ZBADARGUMENTS, "Unknown key Node1 in config file (Bad arguments)"},
        {"", ZBADARGUMENTS, "No addresses passed to ZooKeeper constructor. (Bad arguments)"},
        {"<identity>user:password</identity>", ZBADARGUMENTS, "No addresses passed to ZooKeeper constructor. (Bad arguments)"},
        {node + "<root>zk</root>", ZBADARGUMENTS, "Root path in config file should start with '/', but got zk (Bad arguments)"},
        {node + "<session_timeout_ms>0</session_timeout_ms>", ZBADARGUMENTS,
         "zookeeper.session_timeout_ms must be from 1 to 2147483647 milliseconds, but got 0 (Bad arguments)"},
        {node + "<session_timeout_ms>-30000</session_timeout_ms>", ZBADARGUMENTS,
         "zookeeper.session_timeout_ms must be from 1 to 2147483647 milliseconds, but got -30000 (Bad arguments)"},
        {node + "<operation_timeout_ms>2147483648</operation_timeout_ms>", ZBADARGUMENTS,
         "zookeeper.operation_timeout_ms must be from 1 to 2147483647 milliseconds, but got 2147483648 (Bad arguments)"},
        {node + "<operation_timeout_ms>-4294967296</operation_timeout_ms>", ZBADARGUMENTS,
         "zookeeper.operation_timeout_ms must be from 1 to 2147483647 milliseconds, but got -4294967296 (Bad arguments)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.section);
        EXPECT_TRUE(throwsKeeperException([&] { zkutil::ZooKeeper zk(*configWithSection(c.section), "zookeeper"); }, c.code, c.message));
    }

    /// What the configuration itself cannot read passes as the configuration's exception.
    EXPECT_THROW(zkutil::ZooKeeper(*configWithSection("<node><port>2181</port></node>"), "zookeeper"), Poco::NotFoundException);
    EXPECT_THROW(zkutil::ZooKeeper(*configWithSection(node + "<session_timeout_ms>soon</session_timeout_ms>"), "zookeeper"),
                 Poco::SyntaxException);
}

// The same 1-to-2147483647 range check applies to time-outs passed as constructor arguments. The
// lowest int32_t value is reported as -2147483648.
TEST(ZooKeeperConfig, ExplicitTimeoutsMustBePositive)
{
    const std::string hosts = "127.0.0.1:" + closedPort();
    struct Case
    {
        int32_t session_timeout_ms;
        int32_t operation_timeout_ms;
        std::string message;
    };
    const Case cases[] = {
        {0, 10000, "session_timeout_ms must be from 1 to 2147483647 milliseconds, but got 0 (Bad arguments)"},
        {30000, -1, "operation_timeout_ms must be from 1 to 2147483647 milliseconds, but got -1 (Bad arguments)"},
        {std::numeric_limits<int32_t>::min(), 10000,
         "session_timeout_ms must be from 1 to 2147483647 milliseconds, but got -2147483648 (Bad arguments)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(throwsKeeperException(
            [&] { zkutil::ZooKeeper zk(hosts, "", c.session_timeout_ms, c.operation_timeout_ms, "", "zookeeper"); }, ZBADARGUMENTS, c.message));
    }
}

// The handshake is expected to carry exactly the configured milliseconds. 2147484 ms is 2147484000
// µs, just above 2147483647, and even the largest allowed value is expected back unchanged.
TEST(ZooKeeperConfig, SessionTimeoutReachesTheHandshakeWhole)
{
    struct Case
    {
        std::string setting;
        int32_t requested;
    };
    const Case cases[] = {
        {"", 30000},
        {"<session_timeout_ms>12345</session_timeout_ms>", 12345},
        /// The first value whose microseconds no longer fit in 32 bits.
        {"<session_timeout_ms>2147484</session_timeout_ms>", 2147484},
        {"<session_timeout_ms>2147483647</session_timeout_ms><operation_timeout_ms>2147483647</operation_timeout_ms>", 2147483647},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.setting);
        // Each case gets a fresh recorder on its own port, so its list starts empty. The recorder
        // is destroyed at the end of the iteration.
        HandshakeRecorder recorder;
        EXPECT_EQ(addressesTried(*configWithSection(server("node", "127.0.0.1", recorder.port) + c.setting)), "127.0.0.1:" + recorder.port);
        /// Three passes over the one address.
        EXPECT_EQ(recorder.timeouts(), std::vector<int32_t>(3, c.requested));
    }

    // Built from explicit arguments with the default constants, the handshake shows 30000, the
    // same value as a section with no session_timeout_ms.
    HandshakeRecorder recorder;
    EXPECT_THROW(
        zkutil::ZooKeeper("127.0.0.1:" + recorder.port, "", zkutil::DEFAULT_SESSION_TIMEOUT, zkutil::DEFAULT_OPERATION_TIMEOUT, "", "zookeeper"),
        Coordination::Exception);
    EXPECT_EQ(recorder.timeouts(), std::vector<int32_t>(3, 30000));
}

// "TestKeeper" differs from the accepted "testkeeper" only in case. The empty name is refused too,
// in both the argument form and the configuration form.
TEST(ZooKeeperConfig, UnknownImplementationIsRefused)
{
    /// Names are matched exactly.
    for (const std::string name : {"TestKeeper", "etcd", ""})
    {
        SCOPED_TRACE(name);
        const std::string message = "Unknown implementation of coordination service: " + name;
        EXPECT_TRUE(throwsDbException(
            [&] { zkutil::ZooKeeper zk("", "", 30000, 10000, "", name); }, DB::ErrorCodes::NOT_IMPLEMENTED, message));
        EXPECT_TRUE(throwsDbException(
            [&] { zkutil::ZooKeeper zk(*configWithSection("<implementation>" + name + "</implementation>"), "zookeeper"); },
            DB::ErrorCodes::NOT_IMPLEMENTED,
            message));
    }
}

TEST(ZooKeeperConfig, TestKeeperNeedsNoServer)
{
    // The in-memory service takes no host list. Its client id is expected to be 0.
    zkutil::ZooKeeper zk(*configWithSection("<implementation>testkeeper</implementation><operation_timeout_ms>50</operation_timeout_ms>"), "zookeeper");
    EXPECT_EQ(zk.create("/n", "v", zkutil::CreateMode::Persistent), "/n");
    EXPECT_EQ(zk.get("/n"), "v");
    EXPECT_EQ(zk.getClientID(), 0);

    /// The root is checked as for a server; the in-memory service starts without one.
    EXPECT_TRUE(throwsKeeperException(
        [] { zkutil::ZooKeeper rooted(*configWithSection("<implementation>testkeeper</implementation><root>/r/</root>"), "zookeeper"); },
        ZNONODE,
        "Zookeeper root doesn't exist. You should create root node /r before start. (No node)"));
}

TEST(ZooKeeperConfig, UnresolvableHostIsSkippedAndLogged)
{
    const std::string port = closedPort();
    // Captures what the "ZooKeeper" logger writes during the construction below.
    test_support::LogCapture log("ZooKeeper");

    const std::string hosts = unresolvable_host + ":2181,127.0.0.1:" + port;
    try
    {
        zkutil::ZooKeeper zk(hosts, "", 30000, 10000, "", "zookeeper");
        FAIL() << "connected";
    }
    catch (const Coordination::Exception & e)
    {
        EXPECT_EQ(e.code, ZCONNECTIONLOSS);
        EXPECT_NE(e.message().find("Addresses: 127.0.0.1:" + port + "\n"), std::string::npos) << e.message();
    }
    auto messages = log.messages();
    // Exactly one error is logged, for the one unresolvable address. The message must carry some
    // reason after its fixed prefix.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_ERROR);
    const std::string prefix = "Cannot use ZooKeeper address " + unresolvable_host + ":2181, reason: ";
    EXPECT_EQ(messages[0].getText().substr(0, prefix.size()), prefix);
    EXPECT_GT(messages[0].getText().size(), prefix.size());

    EXPECT_TRUE(throwsKeeperException(
        [&] { zkutil::ZooKeeper zk(unresolvable_host + ":1," + unresolvable_host + ":2", "", 30000, 10000, "", "zookeeper"); },
        ZBADARGUMENTS,
        "Cannot use any of provided ZooKeeper addresses (Bad arguments)"));
    // Two more unresolvable addresses add one logged error each, so the count goes from 1 to 3
    // before the construction is refused.
    EXPECT_EQ(log.messages().size(), 3u);
}

TEST(ZooKeeperConfig, MalformedAddressFailsWithTheParsersException)
{
    /// Not a resolution failure, so not skipped: the caller gets a Poco exception it can report.
    for (const std::string & hosts : std::vector<std::string>{"127.0.0.1", "127.0.0.1:" + closedPort() + ",localhost"})
    {
        SCOPED_TRACE(hosts);
        EXPECT_THROW(zkutil::ZooKeeper(hosts, "", 30000, 10000, "", "zookeeper"), Poco::InvalidArgumentException);
    }
}

TEST(ZooKeeperConfig, EmptyHostEntryIsNamedBeforeAnyConnection)
{
    /// The address parser would refuse an empty entry with nothing but its internal assertion text.
    const std::string dead = "127.0.0.1:" + closedPort();
    struct Case
    {
        std::string hosts;
        int position;
    };
    // Positions count the comma-separated entries from 1 and name the first empty one. "dead,"
    // gives 2, ",dead" gives 1, "dead,,dead" gives 2, and "," gives 1.
    const Case cases[] = {{dead + ",", 2}, {"," + dead, 1}, {dead + ",," + dead, 2}, {",", 1}};
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.hosts);
        EXPECT_TRUE(throwsKeeperException(
            [&] { zkutil::ZooKeeper zk(c.hosts, "", 30000, 10000, "", "zookeeper"); },
            ZBADARGUMENTS,
            "Empty address at position " + std::to_string(c.position) + " of the host list " + c.hosts + " (Bad arguments)"));
    }
}

}
