/// The session against the real ZooKeeper server that ctest starts for these tests.

#include <Common/ZooKeeper/ZooKeeperImpl.h>

#include <Common/CurrentMetrics.h>

#include "SessionTestSupport.h"
#include "ZooKeeperTestHelpers.h"

#include <support/Threads.h>
#include <support/ZooKeeperServers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace CurrentMetrics
{
    extern const Metric ZooKeeperRequest;
    extern const Metric ZooKeeperWatch;
}

namespace
{

using namespace Coordination;
using namespace zk_test;
using test_support::waitFor;

// The gauges are shared by every session in the process, so tests compare a reading taken before
// with one taken after rather than expecting an absolute value.
CurrentMetrics::Value gauge(CurrentMetrics::Metric metric)
{
    return CurrentMetrics::values[metric].load();
}

/// A session on the shared server, and the test's own node under "/", removed afterwards with
/// everything below it.
class ZooKeeperSessionTest : public testing::Test
{
protected:
    // Each test works only below its own node, so tests on the one shared server do not see each
    // other's children.
    void SetUp() override
    {
        session = makeSession(test_support::sharedZooKeeperPort());
        node = uniqueNode();
        ASSERT_EQ(create(*session, node).error, ZOK);
    }

    void TearDown() override
    {
        // A test may reset the session or end it; an ended session refuses every request, so a new
        // one is made before cleaning up.
        if (!session || session->isExpired())
            session = makeSession(test_support::sharedZooKeeperPort());
        removeRecursively(node);
    }

    // Depth first, because a node that still has children cannot be removed (ZNOTEMPTY). Errors
    // from list and remove are not checked.
    void removeRecursively(const std::string & path)
    {
        for (const auto & child : list(*session, path).names)
            removeRecursively(path + "/" + child);
        remove(*session, path);
    }

    std::unique_ptr<ZooKeeper> session;
    std::string node;
};


// The first address has nothing listening, so the session must move on to the second. A new
// session ID, different from the fixture's, shows a separate session was opened. It also sees the
// fixture's node.
TEST_F(ZooKeeperSessionTest, ConnectsPastADeadFirstAddress)
{
    auto other = makeSession({deadAddress(), Poco::Net::SocketAddress("127.0.0.1", test_support::sharedZooKeeperPort())});
    EXPECT_NE(other->getSessionID(), 0);
    EXPECT_NE(other->getSessionID(), session->getSessionID());
    EXPECT_EQ(exists(*other, node).error, ZOK);
}

TEST_F(ZooKeeperSessionTest, EveryOperationOnANode)
{
    const std::string path = node + "/n";

    const CreateResponse created = create(*session, path, "hello");
    EXPECT_EQ(created.error, ZOK);
    EXPECT_EQ(created.path_created, path);
    EXPECT_EQ(create(*session, path).error, ZNODEEXISTS);

    const ExistsResponse found = exists(*session, path);
    EXPECT_EQ(found.error, ZOK);
    // Five is the byte length of "hello".
    EXPECT_EQ(found.stat.dataLength, 5);
    EXPECT_EQ(exists(*session, path + "/missing").error, ZNONODE);

    const GetResponse got = get(*session, path);
    EXPECT_EQ(got.error, ZOK);
    EXPECT_EQ(got.data, "hello");
    // A new node starts at version 0.
    EXPECT_EQ(got.stat.version, 0);
    const GetResponse missing = get(*session, path + "/missing");
    EXPECT_EQ(missing.error, ZNONODE);
    EXPECT_EQ(missing.data, "");

    // Version 7 does not match the current 0, so the set is refused. Version 0 matches, succeeds,
    // and raises the version to 1.
    EXPECT_EQ(set(*session, path, "changed", 7).error, ZBADVERSION);
    const SetResponse changed = set(*session, path, "changed", 0);
    EXPECT_EQ(changed.error, ZOK);
    EXPECT_EQ(changed.stat.version, 1);
    EXPECT_EQ(get(*session, path).data, "changed");

    const CreateResponse sequential = create(*session, path + "/s-", "", false, true);
    // A sequential create appends a ten-digit counter taken from the parent; this is the parent's
    // first child, so the counter is zero.
    EXPECT_EQ(sequential.path_created, path + "/s-0000000000");
    EXPECT_EQ(create(*session, path + "/c").error, ZOK);
    ListResponse children = list(*session, path);
    EXPECT_EQ(children.error, ZOK);
    // The order in which the server lists children is not relied on, so the names are sorted
    // before comparing.
    std::sort(children.names.begin(), children.names.end());
    EXPECT_EQ(children.names, (std::vector<std::string>{"c", "s-0000000000"}));
    EXPECT_EQ(children.stat.numChildren, 2);

    // The node still has two children, so it cannot be removed. Version 5 does not match the
    // child's 0.
    EXPECT_EQ(remove(*session, path).error, ZNOTEMPTY);
    EXPECT_EQ(remove(*session, path + "/c", 5).error, ZBADVERSION);
    EXPECT_EQ(remove(*session, path + "/c").error, ZOK);
    EXPECT_EQ(remove(*session, path + "/c").error, ZNONODE);
}

// Inside one multi, the set raises the new node's version from 0 to 1, so the check for version 1
// already sees that change.
TEST_F(ZooKeeperSessionTest, MultiAppliesAllOrNothing)
{
    const auto create_request = [](const std::string & path)
    {
        auto request = std::make_shared<CreateRequest>();
        request->path = path;
        return request;
    };
    auto set_request = std::make_shared<SetRequest>();
    set_request->path = node + "/a";
    set_request->data = "in multi";
    auto check_request = std::make_shared<CheckRequest>();
    check_request->path = node + "/a";
    check_request->version = 1;

    const MultiResponse applied = multi(*session, {create_request(node + "/a"), set_request, check_request});
    EXPECT_EQ(applied.error, ZOK);
    ASSERT_EQ(applied.responses.size(), 3U);
    EXPECT_EQ(dynamic_cast<const CreateResponse &>(*applied.responses[0]).path_created, node + "/a");
    EXPECT_EQ(dynamic_cast<const SetResponse &>(*applied.responses[1]).stat.version, 1);
    EXPECT_EQ(get(*session, node + "/a").data, "in multi");

    /// The second create fails: the first is not applied either.
    const MultiResponse refused = multi(*session, {create_request(node + "/b"), create_request(node + "/a")});
    // Each sub-response carries its own error: the first create reports ZOK though it was rolled
    // back, and the multi as a whole takes the failing one's error.
    EXPECT_EQ(refused.error, ZNODEEXISTS);
    ASSERT_EQ(refused.responses.size(), 2U);
    EXPECT_EQ(refused.responses[0]->error, ZOK);
    EXPECT_EQ(refused.responses[1]->error, ZNODEEXISTS);
    EXPECT_EQ(exists(*session, node + "/b").error, ZNONODE);
}

TEST_F(ZooKeeperSessionTest, ARootPathIsInvisibleToTheCaller)
{
    // Every path this session sends is placed below the test's node, and the paths it gets back
    // are shown without that prefix.
    auto chrooted = makeSession(test_support::sharedZooKeeperPort(), SessionOptions().withRoot(node + "/"));

    EXPECT_EQ(create(*chrooted, "/a", "x").path_created, "/a");
    // The counter is 1, not 0, because the parent also counted the earlier create of "/a".
    EXPECT_EQ(create(*chrooted, "/s-", "", false, true).path_created, "/s-0000000001");
    EXPECT_EQ(get(*session, node + "/a").data, "x");
    ListResponse children = list(*chrooted, "/");
    std::sort(children.names.begin(), children.names.end());
    EXPECT_EQ(children.names, (std::vector<std::string>{"a", "s-0000000001"}));
    EXPECT_EQ(exists(*chrooted, "/").stat.numChildren, 2);

    Calls<WatchResponse> watch;
    get(*chrooted, "/a", watch.callback());
    set(*session, node + "/a", "y");
    // The watch event reports the path without the root prefix, just as the caller wrote it.
    EXPECT_EQ(watch.wait().path, "/a");
}

TEST_F(ZooKeeperSessionTest, DigestAuthentication)
{
    auto owner = makeSession(test_support::sharedZooKeeperPort(), SessionOptions().withAuth("digest", "owner:secret"));
    /// Without explicit ACLs a node is created for the authenticated identity alone.
    ASSERT_EQ(create(*owner, node + "/private", "mine").error, ZOK);

    // Each case opens a new session with its own credentials and tries to read the owner's node.
    // Only the same user and password may read it.
    const struct
    {
        const char * name;
        SessionOptions options;
        int32_t error;
    } cases[] = {
        {"same identity", SessionOptions().withAuth("digest", "owner:secret"), ZOK},
        {"wrong password", SessionOptions().withAuth("digest", "owner:guess"), ZNOAUTH},
        {"no authentication", SessionOptions(), ZNOAUTH},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        auto reader = makeSession(test_support::sharedZooKeeperPort(), c.options);
        EXPECT_EQ(get(*reader, node + "/private").error, c.error);
    }

    // An unknown scheme fails while the session is being made, not on a later request.
    EXPECT_TRUE(throwsKeeperException(
        [] { makeSession(test_support::sharedZooKeeperPort(), SessionOptions().withAuth("no-such-scheme", "x")); },
        ZMARSHALLINGERROR,
        "Error received in reply to auth request. Code: -115. Message: Authentication failed (Marshalling error)"));
}

TEST_F(ZooKeeperSessionTest, WatchesFireOnChangesThroughAnotherSession)
{
    ASSERT_EQ(create(*session, node + "/data").error, ZOK);
    auto other = makeSession(test_support::sharedZooKeeperPort());

    Calls<WatchResponse> data_watch;
    Calls<WatchResponse> child_watch;
    Calls<WatchResponse> exists_watch;
    get(*session, node + "/data", data_watch.callback());
    list(*session, node, child_watch.callback());
    // A watch set by exists on a missing node still fires when that node is created.
    EXPECT_EQ(exists(*session, node + "/later", exists_watch.callback()).error, ZNONODE);

    set(*other, node + "/data", "new");
    const WatchResponse changed = data_watch.wait();
    EXPECT_EQ(changed.type, CHANGED);
    EXPECT_EQ(changed.state, CONNECTED);
    EXPECT_EQ(changed.path, node + "/data");

    // This one create fires two watches: the child watch on the parent, which reports the parent's
    // path, and the exists watch on the new node.
    create(*other, node + "/later");
    const WatchResponse child = child_watch.wait();
    EXPECT_EQ(child.type, CHILD);
    EXPECT_EQ(child.path, node);
    const WatchResponse created = exists_watch.wait();
    EXPECT_EQ(created.type, CREATED);
    EXPECT_EQ(created.path, node + "/later");

    /// One-shot: a second change fires nothing.
    set(*other, node + "/data", "newer");
    get(*session, node + "/data");
    // The get after the second set is a round trip on the same session, which gives any stray
    // second event time to arrive before the count is checked.
    EXPECT_EQ(data_watch.count(), 1U);
}

TEST_F(ZooKeeperSessionTest, EphemeralNodesGoAwayAsSoonAsTheSessionIsDestroyed)
{
    /// Far longer than the test waits: only the close request can remove the node in time.
    auto owner = makeSession(test_support::sharedZooKeeperPort(), SessionOptions().withSessionTimeout(20000));
    ASSERT_EQ(create(*owner, node + "/ephemeral", "", true, false).error, ZOK);
    // The node records the session that created it as its owner.
    ASSERT_EQ(exists(*session, node + "/ephemeral").stat.ephemeralOwner, owner->getSessionID());

    // Destroying the session sends the close request; the node must then disappear within the
    // two-second wait.
    owner.reset();
    EXPECT_TRUE(waitFor([&] { return exists(*session, node + "/ephemeral").error == ZNONODE; }, 2s));
}

TEST_F(ZooKeeperSessionTest, ABadPathFailsAloneAndTheEphemeralNodesStay)
{
    auto owner = makeSession(test_support::sharedZooKeeperPort());
    ASSERT_EQ(create(*owner, node + "/ephemeral", "", true, false).error, ZOK);

    Calls<GetResponse> calls;
    // The relative path is rejected at the call itself, before it is sent, and the callback is
    // never run. The session stays open, and its ephemeral node stays too.
    EXPECT_TRUE(throwsKeeperException([&] { owner->get("relative", calls.callback(), {}); }, ZBADARGUMENTS,
        "Path must begin with / (Bad arguments)"));

    EXPECT_FALSE(owner->isExpired());
    EXPECT_EQ(get(*owner, node + "/ephemeral").error, ZOK);
    EXPECT_EQ(exists(*session, node + "/ephemeral").error, ZOK);
    EXPECT_EQ(calls.count(), 0U);
}

TEST_F(ZooKeeperSessionTest, ManyThreadsIssueRequestsAtOnce)
{
    // The root has no trailing slash here, unlike the "/" used in ARootPathIsInvisibleToTheCaller,
    // and works the same way.
    auto chrooted = makeSession(test_support::sharedZooKeeperPort(), SessionOptions().withRoot(node));
    ASSERT_EQ(create(*chrooted, "/counter", "0").error, ZOK);

    constexpr int threads = 8;
    constexpr int requests_per_thread = 200;
    Calls<GetResponse> gets;
    Calls<SetResponse> sets;
    Calls<CreateResponse> creates;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t]
        {
            for (int i = 0; i < requests_per_thread; ++i)
            {
                chrooted->get("/counter", gets.callback(), {});
                // Version -1 accepts whatever version the node has, so sets from different threads
                // never conflict.
                chrooted->set("/counter", std::to_string(i), -1, sets.callback());
            }
            // Each thread ends by creating an ephemeral "/t<t>", giving 8 children besides the
            // counter.
            chrooted->create("/t" + std::to_string(t), "", true, false, {}, creates.callback());
        });
    for (auto & caller : callers)
        caller.join();

    // 8 threads × 200 = 1600 gets and 1600 sets must all be answered before the results are
    // checked.
    ASSERT_TRUE(gets.waitForCalls(threads * requests_per_thread, 20s));
    ASSERT_TRUE(sets.waitForCalls(threads * requests_per_thread, 20s));
    ASSERT_TRUE(creates.waitForCalls(threads, 20s));
    for (const auto & response : gets.responses())
        ASSERT_EQ(response.error, ZOK);
    for (const auto & response : sets.responses())
        ASSERT_EQ(response.error, ZOK);
    for (const auto & response : creates.responses())
        EXPECT_EQ(response.path_created.substr(0, 2), "/t");
    // Each of the 1600 sets raises the version by one, starting from 0.
    EXPECT_EQ(exists(*session, node + "/counter").stat.version, threads * requests_per_thread);
    // The counter plus the 8 ephemeral nodes: 9 names.
    EXPECT_EQ(list(*chrooted, "/").names.size(), 1U + threads);
    EXPECT_FALSE(chrooted->isExpired());
}

TEST_F(ZooKeeperSessionTest, DestructionWhileRepliesAndWatchEventsArrive)
{
    ASSERT_EQ(create(*session, node + "/busy").error, ZOK);
    // Baselines for the check at the end that destroying the session leaves nothing counted.
    const auto watches_before = gauge(CurrentMetrics::ZooKeeperWatch);
    const auto requests_before = gauge(CurrentMetrics::ZooKeeperRequest);

    auto watched = makeSession(test_support::sharedZooKeeperPort());
    Calls<GetResponse> replies;
    Calls<WatchResponse> watches;
    // Counts only the gets whose call returned. Each of them is owed exactly one reply and one
    // watch callback.
    std::atomic<size_t> admitted{0};
    std::atomic<bool> stop{false};

    /// Every change fires the watches registered so far.
    std::thread changer([&]
    {
        auto writer = makeSession(test_support::sharedZooKeeperPort());
        // The writer keeps changing the node until stop is set, so watch events are still arriving
        // while the watched session is destroyed.
        for (int i = 0; !stop; ++i)
            set(*writer, node + "/busy", std::to_string(i));
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&]
        {
            while (!stop)
            {
                watched->get(node + "/busy", replies.callback(), watches.callback());
                ++admitted;
            }
        });

    // Over 100 watch events show that replies and events really are arriving concurrently before
    // stopping.
    EXPECT_TRUE(waitFor([&] { return watches.count() > 100; }, 10s));
    stop = true;
    for (auto & caller : callers)
        caller.join();
    /// Replies to the last requests and their watch events are on their way.
    watched.reset();
    // The writer is joined only after the reset, so changes keep coming during destruction.
    changer.join();

    // Each admitted get got exactly one reply and one watch callback, none lost or repeated, even
    // those still in flight at destruction.
    EXPECT_EQ(replies.count(), admitted.load());
    EXPECT_EQ(watches.count(), admitted.load());
    // The watch and request gauges are back at their baselines, so nothing left over from the
    // destroyed session is still counted.
    EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperWatch), watches_before);
    EXPECT_EQ(gauge(CurrentMetrics::ZooKeeperRequest), requests_before);
}

}
