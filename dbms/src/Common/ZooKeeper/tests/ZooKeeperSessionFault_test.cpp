/// The session when its server stops answering or dies. Each test runs a private server, so that
/// stopping or killing it disturbs no other test.

#include <Common/CurrentMetrics.h>
#include <Common/ZooKeeper/ZooKeeperImpl.h>

#include "SessionTestSupport.h"
#include "ZooKeeperTestHelpers.h"

#include <support/ZooKeeperServers.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace CurrentMetrics
{
    extern const Metric ZooKeeperRequest;
}

namespace
{

using namespace Coordination;
using namespace zk_test;

/// A session on a private server with a node to watch and two watches on it (one on data, one
/// on a child that does not exist yet), and a get left in flight once the server is stopped.
class ServerFault : public testing::Test
{
protected:
    void SetUp() override
    {
        session = makeSession(server.port(), SessionOptions().withSessionTimeout(4000).withOperationTimeout(operation_timeout_ms));
        ASSERT_EQ(create(*session, "/node").error, ZOK);
        ASSERT_EQ(get(*session, "/node", data_watch.callback()).error, ZOK);
        ASSERT_EQ(exists(*session, "/node/child", exists_watch.callback()).error, ZNONODE);
        server.pause();
        start = std::chrono::steady_clock::now();
        session->get("/node", pending.callback(), {});
        /// In flight, not still queued: a queued request ends with ZSESSIONEXPIRED, not ZCONNECTIONLOSS.
        const auto deadline = start + 5s;
        while (CurrentMetrics::values[CurrentMetrics::ZooKeeperRequest].load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(CurrentMetrics::values[CurrentMetrics::ZooKeeperRequest].load(), 1) << "the get never left the queue";
    }

    void TearDown() override
    {
        /// Ending a session whose server is gone does not hang.
        const auto before = std::chrono::steady_clock::now();
        session.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    }

    /// The watches fired with the session event, once each; later requests are refused.
    void expectEnded()
    {
        for (auto * watch : {&data_watch, &exists_watch})
        {
            const WatchResponse event = watch->wait(1s);
            EXPECT_EQ(event.type, SESSION);
            EXPECT_EQ(event.state, EXPIRED_SESSION);
            EXPECT_EQ(event.error, ZSESSIONEXPIRED);
            EXPECT_EQ(watch->count(), 1U);
        }
        EXPECT_TRUE(session->isExpired());
        Calls<GetResponse> later;
        EXPECT_TRUE(throwsKeeperException(
            [&] { session->get("/node", later.callback(), {}); }, ZSESSIONEXPIRED, "Session expired (Session expired)"));
        EXPECT_EQ(later.count(), 0U);
    }

    static constexpr int64_t operation_timeout_ms = 1000;

    test_support::PrivateZooKeeperServer server;
    std::unique_ptr<ZooKeeper> session;
    Calls<WatchResponse> data_watch;
    Calls<WatchResponse> exists_watch;
    Calls<GetResponse> pending;
    std::chrono::steady_clock::time_point start;
};

TEST_F(ServerFault, AStoppedServerFailsThePendingRequestWithinTheOperationTimeOut)
{
    const GetResponse response = pending.wait(5s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.error, ZCONNECTIONLOSS);
    /// The socket's wait counts whole milliseconds: it may end a fraction of one early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(operation_timeout_ms - 1));
    EXPECT_LT(elapsed, std::chrono::milliseconds(operation_timeout_ms) + 500ms);
    expectEnded();
}

TEST_F(ServerFault, AKilledServerFailsThePendingRequestAtOnce)
{
    server.kill();
    const GetResponse response = pending.wait(5s);
    /// The lost connection, not the operation time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(operation_timeout_ms));
    EXPECT_EQ(response.error, ZCONNECTIONLOSS);
    expectEnded();
}

}
