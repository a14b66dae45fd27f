/// The in-memory service, through its own interface and through a "testkeeper" facade: the tree's
/// rules where it differs from a server, the root path, and how it ends - every request and watch
/// answered once, whoever ends it.

#include <Common/ThreadPool.h>
#include <Common/ZooKeeper/TestKeeper.h>
#include <Common/ZooKeeper/ZooKeeper.h>

#include "ZooKeeperTestHelpers.h"

#include <support/LogCapture.h>
#include <support/Threads.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace Coordination;
using zk_test::exitChild;
using zk_test::reply_limit;
using zk_test::throwsKeeperException;

const Poco::Timespan short_timeout(0, 100 * 1000);

/// Issues one request through `issue`, which receives the completion callback, and returns the
/// response; a reply that never comes fails the test instead of hanging it.
template <typename Response>
Response call(const std::function<void(std::function<void(const Response &)>)> & issue)
{
    auto promise = std::make_shared<std::promise<Response>>();
    auto future = promise->get_future();
    issue([promise](const Response & response) { promise->set_value(response); });
    return zk_test::result(future);
}

CreateResponse create(IKeeper & keeper, const std::string & path, bool is_sequential = false)
{
    return call<CreateResponse>([&](auto callback) { keeper.create(path, "", false, is_sequential, {}, callback); });
}

int32_t remove(IKeeper & keeper, const std::string & path)
{
    return call<RemoveResponse>([&](auto callback) { keeper.remove(path, -1, callback); }).error;
}

ExistsResponse exists(IKeeper & keeper, const std::string & path)
{
    return call<ExistsResponse>([&](auto callback) { keeper.exists(path, callback, {}); });
}

MultiResponse multi(IKeeper & keeper, const Requests & requests)
{
    return call<MultiResponse>([&](auto callback) { keeper.multi(requests, callback); });
}

std::unique_ptr<zkutil::ZooKeeper> testKeeperFacade()
{
    return std::make_unique<zkutil::ZooKeeper>("", "", 30000, 10000, "", "testkeeper");
}

/// Counts the calls of a callback or watch and keeps the last error it saw.
struct Calls
{
    std::atomic<int> count{0};
    std::atomic<int32_t> last_error{ZOK};

    void record(int32_t error)
    {
        last_error = error;
        ++count;
    }

    template <typename Response>
    std::function<void(const Response &)> recorder()
    {
        return [this](const Response & response) { record(response.error); };
    }
};


TEST(TestKeeperTree, NewServiceHoldsOnlyTheRootWithZeroStatistics)
{
    TestKeeper keeper("", short_timeout);
    const ExistsResponse root = exists(keeper, "/");
    EXPECT_EQ(root.error, ZOK);
    EXPECT_EQ(root.stat.czxid, 0);
    EXPECT_EQ(root.stat.ctime, 0);
    EXPECT_EQ(root.stat.numChildren, 0);
    const GetResponse get = call<GetResponse>([&](auto callback) { keeper.get("/", callback, {}); });
    EXPECT_EQ(get.error, ZOK);
    EXPECT_EQ(get.data, "");
    EXPECT_EQ(keeper.getSessionID(), 0);

    /// Every request takes a transaction id, reads included.
    const CreateResponse created = create(keeper, "/n");
    ASSERT_EQ(created.error, ZOK);
    const ExistsResponse node = exists(keeper, "/n");
    EXPECT_EQ(node.stat.czxid, 3);
    EXPECT_EQ(node.stat.mzxid, 3);
    EXPECT_EQ(node.stat.ephemeralOwner, 0);
    EXPECT_EQ(node.stat.pzxid, 0);
}

TEST(TestKeeperTree, SequentialNamesComeFromTheParentsOwnCounter)
{
    const auto zk = testKeeperFacade();
    zk->create("/q", "", zkutil::CreateMode::Persistent);
    for (const char * expected : {"/q/n-0000000000", "/q/n-0000000001", "/q/n-0000000002"})
        EXPECT_EQ(zk->create("/q/n-", "", zkutil::CreateMode::PersistentSequential), expected);
    Stat stat;
    ASSERT_TRUE(zk->exists("/q", &stat));
    EXPECT_EQ(stat.numChildren, 3);
    EXPECT_EQ(stat.cversion, 3);
    /// Other creates take no number.
    zk->create("/q/plain", "", zkutil::CreateMode::Persistent);
    EXPECT_EQ(zk->create("/q/n-", "", zkutil::CreateMode::EphemeralSequential), "/q/n-0000000003");
}

TEST(TestKeeperTree, SequentialNameThatExistsFailsAndChangesNothing)
{
    const auto zk = testKeeperFacade();
    zk->create("/q", "", zkutil::CreateMode::Persistent);
    zk->create("/q/n-0000000000", "mine", zkutil::CreateMode::Persistent);
    zk->create("/q/m-", "", zkutil::CreateMode::Persistent);
    Stat before;
    ASSERT_TRUE(zk->exists("/q", &before));

    /// The numbered name is taken; the requested name itself is taken.
    for (const std::string requested : {"/q/n-", "/q/m-"})
    {
        SCOPED_TRACE(requested);
        std::string path_created = "kept";
        EXPECT_EQ(zk->tryCreate(requested, "", zkutil::CreateMode::PersistentSequential, path_created), ZNODEEXISTS);
        EXPECT_EQ(path_created, "kept");
        Stat after;
        ASSERT_TRUE(zk->exists("/q", &after));
        EXPECT_EQ(after.numChildren, before.numChildren);
        EXPECT_EQ(after.cversion, before.cversion);
        EXPECT_EQ(zk->get("/q/n-0000000000"), "mine");
    }

    /// No number was taken: the first free one is the one that collided.
    zk->remove("/q/n-0000000000");
    EXPECT_EQ(zk->create("/q/n-", "", zkutil::CreateMode::PersistentSequential), "/q/n-0000000000");
    /// No phantom child keeps the parent.
    zk->removeRecursive("/q");
    EXPECT_FALSE(zk->exists("/q"));
}

TEST(TestKeeperTree, SetRaisesTheParentsChildVersion)
{
    const auto zk = testKeeperFacade();
    zk->create("/p", "", zkutil::CreateMode::Persistent);
    zk->create("/p/c", "", zkutil::CreateMode::Persistent);
    for (int i = 0; i < 3; ++i)
        zk->set("/p/c", "x");
    Stat parent;
    ASSERT_TRUE(zk->exists("/p", &parent));
    EXPECT_EQ(parent.cversion, 4);

    Stat stat;
    zk->set("/p/c", "four", -1, &stat);
    EXPECT_EQ(stat.version, 4);
    EXPECT_EQ(stat.dataLength, 4);
    EXPECT_GT(stat.mzxid, stat.czxid);
    /// "/" is its own parent.
    zk->set("/", "root data");
    Stat root;
    ASSERT_TRUE(zk->exists("/", &root));
    EXPECT_EQ(root.version, 1);
    EXPECT_EQ(root.cversion, 2);
}

TEST(TestKeeperTree, ListingSkipsDeeperDescendantsAndNeighbours)
{
    const auto zk = testKeeperFacade();
    for (const char * path : {"/a", "/a/b", "/a/b/c", "/a/c", "/ab", "/a0"})
        zk->create(path, "", zkutil::CreateMode::Persistent);
    EXPECT_EQ(zk->getChildren("/a"), (zkutil::Strings{"b", "c"}));
    EXPECT_EQ(zk->getChildren("/"), (zkutil::Strings{"a", "a0", "ab"}));
}

TEST(TestKeeperTree, FailedTransactionRestoresTheTreeAndTheCounters)
{
    TestKeeper keeper("", short_timeout);
    ASSERT_EQ(create(keeper, "/q").error, ZOK);
    const MultiResponse failed = multi(keeper, {
        zkutil::makeCreateRequest("/q/n-", "", zkutil::CreateMode::PersistentSequential),
        zkutil::makeRemoveRequest("/missing", -1),
        zkutil::makeSetRequest("/q", "never reached", -1),
    });
    EXPECT_EQ(failed.error, ZNONODE);
    /// The parts up to the failed one.
    ASSERT_EQ(failed.responses.size(), 2u);
    EXPECT_EQ(failed.responses[0]->error, ZOK);
    EXPECT_EQ(failed.responses[1]->error, ZNONODE);
    EXPECT_EQ(exists(keeper, "/q").stat.numChildren, 0);
    EXPECT_EQ(create(keeper, "/q/n-", true).path_created, "/q/n-0000000000");

    EXPECT_TRUE(throwsKeeperException(
        [&] { keeper.multi({std::make_shared<GetRequest>()}, [](const MultiResponse &) { FAIL() << "called"; }); },
        ZBADARGUMENTS,
        "Illegal command as part of multi ZooKeeper request (Bad arguments)"));
    EXPECT_FALSE(keeper.isExpired());
    EXPECT_EQ(multi(keeper, {}).error, ZOK);
}

TEST(TestKeeperTree, RemovingTheTreesRootIsRefused)
{
    TestKeeper keeper("", short_timeout);
    EXPECT_EQ(remove(keeper, "/"), ZBADARGUMENTS);
    EXPECT_EQ(exists(keeper, "/").error, ZOK);

    ASSERT_EQ(create(keeper, "/x").error, ZOK);
    const MultiResponse failed = multi(keeper, {zkutil::makeRemoveRequest("/x", -1), zkutil::makeRemoveRequest("/", -1)});
    EXPECT_EQ(failed.error, ZBADARGUMENTS);
    EXPECT_EQ(exists(keeper, "/x").error, ZOK);
    EXPECT_FALSE(keeper.isExpired());

    /// Under a root path "/" is the root node, which goes like any other.
    TestKeeper rooted("/r", short_timeout);
    ASSERT_EQ(create(rooted, "/").error, ZOK);
    EXPECT_EQ(remove(rooted, "/"), ZOK);
    EXPECT_EQ(exists(rooted, "/").error, ZNONODE);
}

/// Tries to make a node named "" under "/", removes everything below "/" and exits 0 when the tree
/// is left empty. Such a node would be listed as a child of "/" whose path is "/" again.
[[noreturn]] void removeTreeAfterAnEmptyNameAndExit()
{
    bool emptied = false;
    {
        const auto zk = testKeeperFacade();
        zk->create("/a", "", zkutil::CreateMode::Persistent);
        try
        {
            zk->create("//", "", zkutil::CreateMode::Persistent);
        }
        catch (const Coordination::Exception &)
        {
            /// Refused: nothing to remove but "/a".
        }
        try
        {
            zk->tryRemoveRecursive("/");
        }
        catch (const Coordination::Exception &)
        {
            /// Refused for "/" itself, which stays.
        }
        emptied = zk->getChildren("/").empty();
    }
    std::_Exit(emptied ? 0 : 1);
}

/// A child process keeps a recursion without end from ending the run.
TEST(TestKeeperTreeDeathTest, RemovingTheWholeTreeEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(removeTreeAfterAnEmptyNameAndExit(), testing::ExitedWithCode(0), "");
}

TEST(TestKeeperRoot, PathsGetTheRootAndResponsesLoseIt)
{
    for (const std::string root : {"/r", "/r/"})
    {
        SCOPED_TRACE(root);
        TestKeeper keeper(root, short_timeout);
        /// No node is made for the root: nothing under it can be made before it.
        EXPECT_EQ(create(keeper, "/x").error, ZNONODE);
        EXPECT_EQ(create(keeper, "/").path_created, "/");
        EXPECT_EQ(create(keeper, "/x").path_created, "/x");
        EXPECT_EQ(create(keeper, "/x/s-", true).path_created, "/x/s-0000000000");

        /// Failures keep the service, also inside a transaction whose first part succeeded.
        const CreateResponse existing = create(keeper, "/x");
        EXPECT_EQ(existing.error, ZNODEEXISTS);
        EXPECT_EQ(existing.path_created, "");
        const MultiResponse failed = multi(
            keeper,
            {zkutil::makeCreateRequest("/y", "", zkutil::CreateMode::Persistent),
             zkutil::makeCreateRequest("/x", "", zkutil::CreateMode::Persistent)});
        EXPECT_EQ(failed.error, ZNODEEXISTS);
        ASSERT_EQ(failed.responses.size(), 2u);
        EXPECT_EQ(dynamic_cast<const CreateResponse &>(*failed.responses[0]).path_created, "/y");
        EXPECT_FALSE(keeper.isExpired());

        const ListResponse root_list = call<ListResponse>([&](auto callback) { keeper.list("/", callback, {}); });
        EXPECT_EQ(root_list.names, std::vector<std::string>{"x"});
    }

    /// A root of "/" is no root.
    TestKeeper unrooted("/", short_timeout);
    EXPECT_EQ(create(unrooted, "/x").path_created, "/x");
}

TEST(TestKeeperRoot, FacadeRefusesARootTheServiceHasNot)
{
    EXPECT_TRUE(throwsKeeperException(
        [] { zkutil::ZooKeeper zk("", "", 30000, 10000, "/r", "testkeeper"); },
        ZNONODE,
        "Zookeeper root doesn't exist. You should create root node /r before start. (No node)"));
}

TEST(TestKeeperRoot, MalformedPathFailsAloneOnTheCallersThread)
{
    TestKeeper keeper("/r", short_timeout);
    Calls calls;
    struct Case
    {
        std::string path;
        std::string message;
    };
    for (const auto & c : {Case{"", "Path cannot be empty (Bad arguments)"}, Case{"x", "Path must begin with / (Bad arguments)"}})
    {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(throwsKeeperException([&] { keeper.exists(c.path, calls.recorder<ExistsResponse>(), {}); }, ZBADARGUMENTS, c.message));
        EXPECT_TRUE(throwsKeeperException(
            [&] { keeper.multi({zkutil::makeRemoveRequest(c.path, -1)}, calls.recorder<MultiResponse>()); }, ZBADARGUMENTS, c.message));
    }
    EXPECT_FALSE(keeper.isExpired());
    EXPECT_EQ(create(keeper, "/").error, ZOK);
    EXPECT_EQ(calls.count, 0);
}

TEST(TestKeeperWatches, ChangesFireWatchesOnceWithoutTypeOrState)
{
    TestKeeper keeper("/r", short_timeout);
    ASSERT_EQ(create(keeper, "/").error, ZOK);

    std::vector<WatchResponse> node_events;
    std::vector<WatchResponse> list_events;
    auto node_watch = [&](const WatchResponse & event) { node_events.push_back(event); };
    auto list_watch = [&](const WatchResponse & event) { list_events.push_back(event); };

    /// Filed although the get fails.
    EXPECT_EQ(call<GetResponse>([&](auto callback) { keeper.get("/n", callback, node_watch); }).error, ZNONODE);
    EXPECT_EQ(call<ListResponse>([&](auto callback) { keeper.list("/", callback, list_watch); }).error, ZOK);
    ASSERT_EQ(create(keeper, "/n").error, ZOK);
    ASSERT_EQ(node_events.size(), 1u);
    EXPECT_EQ(node_events[0].path, "/n");
    EXPECT_EQ(node_events[0].type, 0);
    EXPECT_EQ(node_events[0].state, 0);
    EXPECT_EQ(node_events[0].error, ZOK);
    ASSERT_EQ(list_events.size(), 1u);
    EXPECT_EQ(list_events[0].path, "/");

    /// Each fired once: a second change finds nothing to fire.
    EXPECT_EQ(remove(keeper, "/n"), ZOK);
    EXPECT_EQ(node_events.size(), 1u);
    EXPECT_EQ(list_events.size(), 1u);
}

/// Under a root path: a transaction fires as its parts do, in their order, each watch once, and the
/// notifications carry the caller's paths, the number of a sequential node included.
TEST(TestKeeperWatches, TransactionFiresAsItsPartsInOrder)
{
    /// Outlives the service, whose end fires what is left.
    std::vector<std::string> fired;
    TestKeeper keeper("/r", short_timeout);
    ASSERT_EQ(create(keeper, "/").error, ZOK);
    ASSERT_EQ(create(keeper, "/p").error, ZOK);
    ASSERT_EQ(create(keeper, "/p/x").error, ZOK);

    const auto watch = [&fired](const std::string & name)
    {
        return [&fired, name](const WatchResponse & event) { fired.push_back(name + " " + event.path); };
    };
    const auto noop = [](const auto &) {};
    keeper.exists("/p/s-0000000000", noop, watch("numbered"));
    keeper.exists("/p/s-", noop, watch("unnumbered"));
    keeper.list("/p", noop, watch("children of p"));
    keeper.get("/p", noop, watch("p"));
    keeper.get("/p/x", noop, watch("x"));
    keeper.list("/p/x", noop, watch("children of x"));

    const MultiResponse response = multi(
        keeper,
        {zkutil::makeCreateRequest("/p/s-", "", zkutil::CreateMode::PersistentSequential),
         zkutil::makeSetRequest("/p/x", "", -1),
         zkutil::makeRemoveRequest("/p/x", -1)});
    ASSERT_EQ(response.error, ZOK);
    EXPECT_EQ(fired, (std::vector<std::string>{"numbered /p/s-0000000000", "children of p /p", "x /p/x", "children of x /p/x"}));
}

TEST(TestKeeperEnd, WatchesAndQueuedRequestsAreAnsweredWithTheExpiry)
{
    auto keeper = std::make_unique<TestKeeper>("", short_timeout);
    ASSERT_EQ(create(*keeper, "/n").error, ZOK);

    std::vector<WatchResponse> events;
    auto watch = [&](const WatchResponse & event) { events.push_back(event); };
    ASSERT_EQ(call<ExistsResponse>([&](auto callback) { keeper->exists("/n", callback, watch); }).error, ZOK);
    ASSERT_EQ(call<ListResponse>([&](auto callback) { keeper->list("/n", callback, watch); }).error, ZOK);
    keeper.reset();

    ASSERT_EQ(events.size(), 2u);
    for (const auto & event : events)
    {
        EXPECT_EQ(event.type, SESSION);
        EXPECT_EQ(event.state, EXPIRED_SESSION);
        EXPECT_EQ(event.error, ZSESSIONEXPIRED);
        EXPECT_EQ(event.path, "");
    }
}

TEST(TestKeeperEnd, ExpiredServiceRefusesEveryOperation)
{
    TestKeeper keeper("", short_timeout);
    /// A callback that throws ends the service.
    test_support::LogCapture log("void Coordination::TestKeeper::processingThread()");
    std::promise<void> thrown;
    keeper.exists("/", [&](const ExistsResponse &) { thrown.set_value(); throw std::runtime_error("callback failed"); }, {});
    thrown.get_future().wait();
    ASSERT_TRUE(test_support::waitFor([&] { return keeper.isExpired(); }, reply_limit));

    const auto noop = [](const auto &) {};
    const std::vector<std::pair<const char *, std::function<void()>>> operations = {
        {"create", [&] { keeper.create("/x", "", false, false, {}, noop); }},
        {"remove", [&] { keeper.remove("/x", -1, noop); }},
        {"exists", [&] { keeper.exists("/x", noop, {}); }},
        {"get", [&] { keeper.get("/x", noop, {}); }},
        {"set", [&] { keeper.set("/x", "", -1, noop); }},
        {"list", [&] { keeper.list("/x", noop, {}); }},
        {"check", [&] { keeper.check("/x", -1, noop); }},
        {"multi", [&] { keeper.multi({}, noop); }},
    };
    for (const auto & [name, operation] : operations)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(throwsKeeperException(operation, ZSESSIONEXPIRED, "Session expired (Session expired)"));
    }
    EXPECT_TRUE(keeper.isExpired());
    EXPECT_EQ(keeper.getSessionID(), 0);
    EXPECT_EQ(log.texts().size(), 1u);
}

/// A callback that throws ends the service. Whatever threw is not called again; the request in
/// hand and the one queued behind it are answered once with the expiry; every watch filed fires
/// once, list watches too.
TEST(TestKeeperEnd, ThrowingCallbackEndsTheServiceAndEverythingIsAnsweredOnce)
{
    struct Case
    {
        const char * name;
        /// Files a throwing callback or watch, counting into `thrower`, and returns the request
        /// whose handling throws.
        std::function<void(IKeeper &, Calls & thrower, Calls & in_hand)> arrange;
        /// Whether the request in hand is the one whose callback throws.
        bool in_hand_throws;
    };
    const auto throwing = [](Calls & calls)
    {
        return [&calls](const auto &)
        {
            ++calls.count;
            throw std::runtime_error("callback failed");
        };
    };
    const Case cases[] = {
        {"completion callback",
         [&](IKeeper & keeper, Calls & thrower, Calls &) { keeper.exists("/", throwing(thrower), {}); },
         true},
        {"node watch",
         [&](IKeeper & keeper, Calls & thrower, Calls & in_hand)
         {
             keeper.exists("/n", [](const ExistsResponse &) {}, throwing(thrower));
             keeper.create("/n", "", false, false, {}, in_hand.recorder<CreateResponse>());
         },
         false},
        {"list watch",
         [&](IKeeper & keeper, Calls & thrower, Calls & in_hand)
         {
             keeper.list("/", [](const ListResponse &) {}, throwing(thrower));
             keeper.create("/n", "", false, false, {}, in_hand.recorder<CreateResponse>());
         },
         false},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log("void Coordination::TestKeeper::processingThread()");
        Calls thrower;
        Calls in_hand;
        Calls queued;
        Calls other_watch;
        {
            TestKeeper keeper("", Poco::Timespan(10, 0));
            ASSERT_EQ(create(keeper, "/other").error, ZOK);
            keeper.exists("/other", [](const ExistsResponse &) {}, other_watch.recorder<WatchResponse>());
            keeper.list("/other", [](const ListResponse &) {}, other_watch.recorder<WatchResponse>());

            c.arrange(keeper, thrower, in_hand);
            try
            {
                keeper.get("/other", queued.recorder<GetResponse>(), other_watch.recorder<WatchResponse>());
            }
            catch (const Coordination::Exception & e)
            {
                /// Already over: nothing was queued.
                EXPECT_EQ(e.code, ZSESSIONEXPIRED);
                ++queued.count;
                queued.last_error = ZSESSIONEXPIRED;
                ++other_watch.count;
                other_watch.last_error = ZSESSIONEXPIRED;
            }
            ASSERT_TRUE(test_support::waitFor([&] { return keeper.isExpired(); }, reply_limit));
        }
        EXPECT_EQ(thrower.count, 1);
        if (!c.in_hand_throws)
        {
            EXPECT_EQ(in_hand.count, 1);
            EXPECT_EQ(in_hand.last_error, ZSESSIONEXPIRED);
        }
        EXPECT_EQ(queued.count, 1);
        EXPECT_EQ(queued.last_error, ZSESSIONEXPIRED);
        EXPECT_EQ(other_watch.count, 3);
        EXPECT_EQ(other_watch.last_error, ZSESSIONEXPIRED);
        EXPECT_EQ(log.texts().size(), 1u);
    }
}

/// Ends the service on its processing thread with a throwing callback while a node watch, a list
/// watch and a queued request with a watch wait for the end, and has the one named `destroyer`
/// destroy the service when it is called. Exits 0 when the destruction returned and each of them
/// was called once with the expiry; the process then ends normally, so that a sanitizer's leak
/// check runs.
[[noreturn]] void destroyWhileEndingAndExit(const std::string & destroyer)
{
    auto keeper = std::make_unique<TestKeeper>("", Poco::Timespan(10, 0));
    std::promise<void> queued;
    const std::shared_future<void> queued_future = queued.get_future().share();
    std::promise<void> destroyed;
    std::future<void> destroyed_future = destroyed.get_future();

    std::map<std::string, Calls> answers;
    const auto answer = [&](const std::string & name)
    {
        return [&calls = answers[name], &keeper, &destroyed, destroys = name == destroyer](const auto & response)
        {
            calls.record(response.error);
            if (destroys)
            {
                keeper.reset();
                destroyed.set_value();
            }
        };
    };
    const auto noop = [](const auto &) {};
    keeper->exists("/w", noop, answer("node watch"));
    keeper->list("/", noop, answer("list watch"));
    keeper->get(
        "/",
        [queued_future](const GetResponse &)
        {
            /// Once the request behind it is queued and this thread no longer touches the service.
            queued_future.wait_for(reply_limit);
            throw std::runtime_error("callback failed");
        },
        {});
    keeper->get("/", answer("queued request"), answer("queued watch"));
    queued.set_value();

    if (destroyed_future.wait_for(reply_limit) != std::future_status::ready)
        exitChild("the destruction did not return");
    ::alarm(static_cast<unsigned>(reply_limit.count()));
    /// The processing thread's job ends after the last call the end makes.
    GlobalThreadPool::instance().wait();
    for (const auto & [name, calls] : answers)
        if (calls.count != 1 || calls.last_error != ZSESSIONEXPIRED)
            exitChild(name + ": " + std::to_string(calls.count) + " calls, the last with " + std::to_string(calls.last_error));
    exitChild("");
}

/// A callback that throws ends the service on its own thread, and one of the calls its end makes
/// destroys it. Each case runs in a child process: a use of the freed service may crash it or show
/// only in a sanitizer's report.
TEST(TestKeeperEndDeathTest, DestroyedByACallOfItsOwnEnd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char * destroyer : {"node watch", "list watch", "queued request"})
    {
        SCOPED_TRACE(destroyer);
        EXPECT_EXIT(destroyWhileEndingAndExit(destroyer), testing::ExitedWithCode(0), "");
    }
}

/// Ended while the processing thread takes requests: whatever was accepted is answered once, and
/// its watch fires once.
TEST(TestKeeperEnd, RequestTakenAtTheEndIsAnswered)
{
    for (int round = 0; round < 300; ++round)
    {
        Calls callback;
        Calls watch;
        {
            TestKeeper keeper("", short_timeout);
            keeper.get("/", callback.recorder<GetResponse>(), watch.recorder<WatchResponse>());
        }
        ASSERT_EQ(callback.count, 1) << "round " << round;
        ASSERT_EQ(watch.count, 1) << "round " << round;
        ASSERT_EQ(watch.last_error, ZSESSIONEXPIRED) << "round " << round;
    }
}

TEST(TestKeeperEnd, EndingDoesNotWaitForTheOperationTimeout)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        TestKeeper keeper("", Poco::Timespan(30, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

/// A callback that queues behind a waiting request cannot be served by the thread it blocks: the
/// push fails after the operation time-out and ends the service.
TEST(TestKeeperEnd, FullQueueEndsTheServiceAfterTheOperationTimeout)
{
    test_support::LogCapture log("void Coordination::TestKeeper::processingThread()");
    TestKeeper keeper("", short_timeout);
    Calls queued;
    std::promise<std::string> failure;
    keeper.exists(
        "/",
        [&](const ExistsResponse &)
        {
            keeper.get("/", queued.recorder<GetResponse>(), {});
            try
            {
                keeper.get("/", [](const GetResponse &) { ADD_FAILURE() << "called"; }, {});
                failure.set_value("queued");
            }
            catch (const Coordination::Exception & e)
            {
                failure.set_value(e.message());
                throw;
            }
        },
        {});
    EXPECT_EQ(failure.get_future().get(), "Cannot push request to queue within operation timeout (Operation timeout)");
    ASSERT_TRUE(test_support::waitFor([&] { return queued.count == 1; }, reply_limit));
    EXPECT_EQ(queued.last_error, ZSESSIONEXPIRED);
    EXPECT_TRUE(keeper.isExpired());
}

TEST(TestKeeperFacade, RunsWithoutHostsAndCannotRenewItself)
{
    const auto zk = testKeeperFacade();
    EXPECT_EQ(zk->getClientID(), 0);
    EXPECT_FALSE(zk->expired());
    EXPECT_TRUE(throwsKeeperException(
        [&] { zk->startNewSession(); }, ZBADARGUMENTS, "No addresses passed to ZooKeeper constructor. (Bad arguments)"));

    /// Ephemeral nodes stay: the session never ends while the service lives.
    zk->create("/e", "", zkutil::CreateMode::Ephemeral);
    Stat stat;
    ASSERT_TRUE(zk->exists("/e", &stat));
    EXPECT_EQ(stat.ephemeralOwner, 0);
    EXPECT_TRUE(throwsKeeperException(
        [&] { zk->create("/e/c", "", zkutil::CreateMode::Persistent); }, ZNOCHILDRENFOREPHEMERALS, "No children for ephemerals, path: /e/c"));
}

}
