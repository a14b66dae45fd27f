/// The facade over both implementations: the real server that CTest starts (ZOOKEEPER_SERVER_DIR)
/// and the in-memory "testkeeper". Every test runs against each; where the two differ on purpose,
/// the test says what each gives. On the server each test works under a node of its own. Last,
/// the implementations themselves, where no facade call reaches.

#include <Common/ZooKeeper/TestKeeper.h>
#include <Common/ZooKeeper/ZooKeeper.h>
#include <Common/ZooKeeper/ZooKeeperImpl.h>

#include "FakeServer.h"
#include "ZooKeeperTestHelpers.h"

#include <support/Threads.h>
#include <support/ZooKeeperServers.h>

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace Coordination;
using zk_test::exitChild;
using zk_test::reply_limit;
using zk_test::result;
using zk_test::sorted;
using zk_test::throwsKeeperException;

/// The code a step gives; one the facade does not tolerate arrives as its exception.
int32_t codeOf(const std::function<int32_t()> & step)
{
    try
    {
        return step();
    }
    catch (const Coordination::Exception & e)
    {
        return e.code;
    }
}

/// Passes when waiting on `future` throws Coordination::Exception with `code` and `message`.
template <typename T>
testing::AssertionResult futureThrows(std::future<T> & future, int32_t code, const std::string & message)
{
    return throwsKeeperException([&] { result(future); }, code, message);
}

class FacadeOnBoth : public testing::TestWithParam<std::string>
{
protected:
    bool onServer() const { return GetParam() == "zookeeper"; }

    std::unique_ptr<zkutil::ZooKeeper> make() const
    {
        return std::make_unique<zkutil::ZooKeeper>(
            onServer() ? test_support::sharedZooKeeperHosts() : "", "", 30000, 10000, "", GetParam());
    }

    void SetUp() override
    {
        zk = make();
        base = test_support::testNodePath("both");
        zk->tryRemoveRecursive(base);
        zk->create(base, "", zkutil::CreateMode::Persistent);
    }

    void TearDown() override
    {
        if (onServer())
            make()->tryRemoveRecursive(base);
    }

    std::string path(const std::string & name) const { return base + "/" + name; }

    std::unique_ptr<zkutil::ZooKeeper> zk;
    std::string base;
};


TEST_P(FacadeOnBoth, EveryOperationGivesTheSameCodes)
{
    std::string res;
    std::string created;
    zkutil::Strings children;
    Responses responses;
    struct Step
    {
        const char * name;
        std::function<int32_t()> run;
        int32_t code;
    };
    const Step steps[] = {
        {"create", [&] { return zk->tryCreate(path("n"), "v1", zkutil::CreateMode::Persistent); }, ZOK},
        {"create existing", [&] { return zk->tryCreate(path("n"), "", zkutil::CreateMode::Persistent); }, ZNODEEXISTS},
        {"create without parent", [&] { return zk->tryCreate(path("missing/c"), "", zkutil::CreateMode::Persistent); }, ZNONODE},
        {"create ephemeral", [&] { return zk->tryCreate(path("e"), "", zkutil::CreateMode::Ephemeral); }, ZOK},
        {"create under ephemeral", [&] { return zk->tryCreate(path("e/c"), "", zkutil::CreateMode::Persistent); }, ZNOCHILDRENFOREPHEMERALS},
        /// A node's name cannot be empty: a missing parent is reported first, an ephemeral one after.
        {"create named empty", [&] { return zk->tryCreate("//", "", zkutil::CreateMode::Persistent); }, ZBADARGUMENTS},
        {"create under an empty name", [&] { return zk->tryCreate("//b", "", zkutil::CreateMode::Persistent); }, ZBADARGUMENTS},
        {"create ending in /", [&] { return zk->tryCreate(path("n/"), "", zkutil::CreateMode::Persistent); }, ZBADARGUMENTS},
        {"create under a missing empty name", [&] { return zk->tryCreate(path("n//b"), "", zkutil::CreateMode::Persistent); }, ZNONODE},
        {"create ending in / under ephemeral", [&] { return zk->tryCreate(path("e/"), "", zkutil::CreateMode::Persistent); }, ZBADARGUMENTS},
        {"sequential create named empty", [&] { return zk->tryCreate("//", "", zkutil::CreateMode::PersistentSequential); }, ZBADARGUMENTS},
        {"sequential create ending in /", [&] { return zk->tryCreate(path("n/"), "", zkutil::CreateMode::PersistentSequential, created); }, ZOK},
        {"get", [&] { int32_t code = -1; zk->tryGet(path("n"), res, nullptr, nullptr, &code); return code; }, ZOK},
        {"get missing", [&] { int32_t code = -1; zk->tryGet(path("missing"), res, nullptr, nullptr, &code); return code; }, ZNONODE},
        {"set", [&] { return zk->trySet(path("n"), "v2", 0); }, ZOK},
        {"set stale version", [&] { return zk->trySet(path("n"), "v3", 0); }, ZBADVERSION},
        {"set missing", [&] { return zk->trySet(path("missing"), ""); }, ZNONODE},
        {"create child b", [&] { return zk->tryCreate(path("n/b"), "", zkutil::CreateMode::Persistent); }, ZOK},
        {"create child a", [&] { return zk->tryCreate(path("n/a"), "", zkutil::CreateMode::Persistent); }, ZOK},
        {"list", [&] { return zk->tryGetChildren(path("n"), children); }, ZOK},
        {"list missing", [&] { return zk->tryGetChildren(path("missing"), children); }, ZNONODE},
        {"remove with children", [&] { return zk->tryRemove(path("n")); }, ZNOTEMPTY},
        {"remove stale version", [&] { return zk->tryRemove(path("n/a"), 5); }, ZBADVERSION},
        {"remove missing", [&] { return zk->tryRemove(path("missing")); }, ZNONODE},
        {"transaction", [&] { return zk->tryMulti({zkutil::makeCheckRequest(path("n"), 1), zkutil::makeSetRequest(path("n/a"), "x", 0)}, responses); }, ZOK},
        {"transaction failing", [&] { return zk->tryMulti({zkutil::makeRemoveRequest(path("n/a"), -1), zkutil::makeCheckRequest(path("n"), 0)}, responses); }, ZBADVERSION},
        {"remove", [&] { return zk->tryRemove(path("n/a"), 1); }, ZOK},
    };
    for (const auto & step : steps)
    {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(codeOf(step.run), step.code);
    }

    EXPECT_EQ(created, path("n/0000000000"));
    Stat stat;
    EXPECT_EQ(zk->get(path("n"), &stat), "v2");
    EXPECT_EQ(stat.version, 1);
    EXPECT_EQ(stat.dataLength, 2);
    EXPECT_EQ(stat.numChildren, 2);
    EXPECT_EQ(sorted(children), (zkutil::Strings{"0000000000", "a", "b"}));
    EXPECT_EQ(sorted(zk->getChildren(path("n"))), (zkutil::Strings{"0000000000", "b"}));

    /// The throwing forms, and a malformed path, which fails alone on the caller's thread.
    EXPECT_TRUE(throwsKeeperException(
        [&] { zk->get(path("missing")); }, ZNONODE, "Can't get data for node " + path("missing") + ": node doesn't exist (No node)"));
    EXPECT_TRUE(throwsKeeperException([&] { zk->remove(path("n")); }, ZNOTEMPTY, "Not empty, path: " + path("n")));
    EXPECT_TRUE(throwsKeeperException([&] { zk->exists(""); }, ZBADARGUMENTS, "Path cannot be empty (Bad arguments)"));
    EXPECT_TRUE(throwsKeeperException([&] { zk->create("n", "", 0); }, ZBADARGUMENTS, "Path must begin with / (Bad arguments)"));
    EXPECT_FALSE(zk->expired());
    zk->removeRecursive(path("n"));
    EXPECT_FALSE(zk->exists(path("n")));
}

TEST_P(FacadeOnBoth, DocumentedDifferences)
{
    const bool server = onServer();
    zk->create(path("q"), "", zkutil::CreateMode::Persistent);
    zk->create(path("q/x"), "", zkutil::CreateMode::Persistent);

    /// The server numbers by the parent's cversion, the in-memory service by its own counter.
    EXPECT_EQ(zk->create(path("q/s-"), "", zkutil::CreateMode::PersistentSequential), path(server ? "q/s-0000000001" : "q/s-0000000000"));

    /// A set raises the parent's cversion only in memory; pzxid is never kept there.
    Stat before;
    ASSERT_TRUE(zk->exists(path("q"), &before));
    zk->set(path("q/x"), "data");
    Stat after;
    ASSERT_TRUE(zk->exists(path("q"), &after));
    EXPECT_EQ(after.cversion - before.cversion, server ? 0 : 1);
    EXPECT_EQ(after.pzxid != 0, server);

    /// One session with id 0, owning no ephemeral node.
    zk->create(path("e"), "", zkutil::CreateMode::Ephemeral);
    Stat ephemeral;
    ASSERT_TRUE(zk->exists(path("e"), &ephemeral));
    EXPECT_EQ(ephemeral.ephemeralOwner, zk->getClientID());
    EXPECT_EQ(zk->getClientID() != 0, server);

    /// A failed transaction lists every part on the server, the parts up to the failed one in memory.
    Responses responses;
    const Requests failing = {
        zkutil::makeCreateRequest(path("t"), "", zkutil::CreateMode::Persistent),
        zkutil::makeCreateRequest(path("q"), "", zkutil::CreateMode::Persistent),
        zkutil::makeSetRequest(path("q"), "", -1),
    };
    EXPECT_EQ(zk->tryMulti(failing, responses), ZNODEEXISTS);
    EXPECT_EQ(responses.size(), server ? 3u : 2u);
    EXPECT_FALSE(zk->exists(path("t")));

    /// Notifications carry the event type only from the server.
    std::promise<WatchResponse> notified;
    zk->getWatch(path("q/x"), nullptr, [&](const WatchResponse & event) { notified.set_value(event); });
    zk->set(path("q/x"), "again");
    auto notification = notified.get_future();
    const WatchResponse event = result(notification);
    EXPECT_EQ(event.type, server ? CHANGED : 0);
    EXPECT_EQ(event.state, server ? CONNECTED : 0);
    EXPECT_EQ(event.path, path("q/x"));
}

TEST_P(FacadeOnBoth, WatchesFireOnAChangeAndWhenTheSessionEnds)
{
    struct Case
    {
        const char * name;
        /// Made, with their ancestors, before the watch is set.
        std::vector<std::string> nodes;
        std::function<void(zkutil::ZooKeeper &, const zkutil::EventPtr &)> watch;
        std::function<void()> change;
        bool fires;
    };
    const auto transaction = [&](const std::string & created)
    {
        zk->multi({zkutil::makeCreateRequest(created, "", zkutil::CreateMode::Persistent), zkutil::makeSetRequest(path("t/data"), "new", -1)});
    };
    const Case cases[] = {
        {"exists of a missing node", {}, [&](auto & facade, const auto & event) { EXPECT_FALSE(facade.exists(path("later"), nullptr, event)); },
         [&] { zk->create(path("later"), "", zkutil::CreateMode::Persistent); }, true},
        {"get", {path("data")}, [&](auto & facade, const auto & event) { facade.get(path("data"), nullptr, event); },
         [&] { zk->set(path("data"), "new"); }, true},
        {"getChildren", {path("parent")}, [&](auto & facade, const auto & event) { facade.getChildren(path("parent"), nullptr, event); },
         [&] { zk->create(path("parent/child"), "", zkutil::CreateMode::Persistent); }, true},
        {"getChildren of a leaf that is removed", {path("leaf")},
         [&](auto & facade, const auto & event) { facade.getChildren(path("leaf"), nullptr, event); }, [&] { zk->remove(path("leaf")); }, true},
        {"exists of the name a sequential create makes", {path("seq")},
         [&](auto & facade, const auto & event) { facade.exists(path("seq/s-0000000000"), nullptr, event); },
         [&] { zk->create(path("seq/s-"), "", zkutil::CreateMode::PersistentSequential); }, true},
        {"exists of the name a sequential create numbers", {path("seq")},
         [&](auto & facade, const auto & event) { facade.exists(path("seq/s-"), nullptr, event); },
         [&] { zk->create(path("seq/s-"), "", zkutil::CreateMode::PersistentSequential); }, false},
        {"getChildren of a node whose child is set", {path("p/c")},
         [&](auto & facade, const auto & event) { facade.getChildren(path("p"), nullptr, event); }, [&] { zk->set(path("p/c"), "new"); }, false},
        {"get of a node that gets a child", {path("g")}, [&](auto & facade, const auto & event) { facade.get(path("g"), nullptr, event); },
         [&] { zk->create(path("g/c"), "", zkutil::CreateMode::Persistent); }, false},
        {"get of a node whose parent gets a child", {path("s/a")},
         [&](auto & facade, const auto & event) { facade.get(path("s/a"), nullptr, event); },
         [&] { zk->create(path("s/b"), "", zkutil::CreateMode::Persistent); }, false},
        {"exists of a node a transaction creates", {path("t/data")},
         [&](auto & facade, const auto & event) { facade.exists(path("t/made"), nullptr, event); }, [&] { transaction(path("t/made")); }, true},
        {"get of a node a transaction sets", {path("t/data")},
         [&](auto & facade, const auto & event) { facade.get(path("t/data"), nullptr, event); }, [&] { transaction(path("t/other")); }, true},
        {"exists of a node a failed transaction would create", {},
         [&](auto & facade, const auto & event) { facade.exists(path("t/failed"), nullptr, event); },
         [&]
         {
             Responses responses;
             EXPECT_EQ(zk->tryMulti({zkutil::makeCreateRequest(path("t/failed"), "", zkutil::CreateMode::Persistent),
                                     zkutil::makeSetRequest(path("missing"), "", -1)}, responses), ZNONODE);
         },
         false},
    };
    const auto make_nodes = [](zkutil::ZooKeeper & facade, const std::vector<std::string> & nodes)
    {
        for (const auto & node : nodes)
        {
            facade.createAncestors(node);
            facade.createIfNotExists(node, "");
        }
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        make_nodes(*zk, c.nodes);
        const auto changed = std::make_shared<Poco::Event>();
        c.watch(*zk, changed);
        EXPECT_FALSE(changed->tryWait(0));
        /// The session that watches makes the change: its notifications come before the reply, so
        /// a watch that has not fired when the change returns never fires for it.
        c.change();
        EXPECT_EQ(changed->tryWait(0), c.fires);
        zk->tryRemove(path("later"));

        /// A session of its own, with the nodes it watches, ended while its watch waits.
        auto watching = make();
        make_nodes(*watching, c.nodes);
        const auto ended = std::make_shared<Poco::Event>();
        c.watch(*watching, ended);
        watching.reset();
        EXPECT_TRUE(ended->tryWait(10000));
    }
}

TEST_P(FacadeOnBoth, FuturesYieldResponsesOrTheirExceptions)
{
    auto created = zk->asyncCreate(path("n"), "v", zkutil::CreateMode::Persistent);
    EXPECT_EQ(result(created).path_created, path("n"));
    auto child = zk->asyncCreate(path("n/c"), "", zkutil::CreateMode::Persistent);
    result(child);
    auto existing = zk->asyncCreate(path("n"), "", zkutil::CreateMode::Persistent);
    EXPECT_TRUE(futureThrows(existing, ZNODEEXISTS, path("n") + " (Node exists)"));

    auto got = zk->asyncGet(path("n"));
    EXPECT_EQ(result(got).data, "v");
    auto missing = zk->asyncGet(path("missing"));
    EXPECT_TRUE(futureThrows(missing, ZNONODE, path("missing") + " (No node)"));
    auto tried = zk->asyncTryGet(path("missing"));
    const GetResponse tried_response = result(tried);
    EXPECT_EQ(tried_response.error, ZNONODE);
    EXPECT_EQ(tried_response.data, "");

    auto exists = zk->asyncExists(path("n"));
    EXPECT_EQ(result(exists).stat.numChildren, 1);
    auto not_exists = zk->asyncExists(path("missing"));
    EXPECT_EQ(result(not_exists).error, ZNONODE);

    auto listed = zk->asyncGetChildren(path("n"));
    EXPECT_EQ(result(listed).names, std::vector<std::string>{"c"});
    auto not_listed = zk->asyncGetChildren(path("missing"));
    EXPECT_TRUE(futureThrows(not_listed, ZNONODE, path("missing") + " (No node)"));

    auto set = zk->asyncSet(path("n"), "w", 0);
    EXPECT_EQ(result(set).stat.version, 1);
    auto stale = zk->asyncSet(path("n"), "x", 0);
    EXPECT_TRUE(futureThrows(stale, ZBADVERSION, path("n") + " (Bad version)"));

    auto not_empty = zk->asyncTryRemove(path("n"));
    EXPECT_EQ(result(not_empty).error, ZNOTEMPTY);
    auto not_empty_thrown = zk->asyncRemove(path("n"));
    EXPECT_TRUE(futureThrows(not_empty_thrown, ZNOTEMPTY, path("n") + " (Not empty)"));

    /// The failing operation last: both implementations list every part.
    const Requests failing = {zkutil::makeRemoveRequest(path("n/c"), -1), zkutil::makeCreateRequest(path("n"), "", 0)};
    auto tried_multi = zk->tryAsyncMulti(failing);
    const MultiResponse multi_response = result(tried_multi);
    EXPECT_EQ(multi_response.error, ZNODEEXISTS);
    ASSERT_EQ(multi_response.responses.size(), 2u);
    EXPECT_EQ(multi_response.responses[0]->error, ZOK);
    EXPECT_EQ(multi_response.responses[1]->error, ZNODEEXISTS);
    auto multi = zk->asyncMulti(failing);
    EXPECT_TRUE(futureThrows(multi, ZNODEEXISTS, "Node exists"));
    EXPECT_TRUE(zk->exists(path("n/c")));

    /// Several in flight from one thread, collected in any order.
    std::vector<zkutil::ZooKeeper::FutureRemove> removals;
    removals.push_back(zk->asyncRemove(path("n/c")));
    removals.push_back(zk->asyncTryRemove(path("n/c")));
    removals.push_back(zk->asyncRemove(path("n")));
    EXPECT_EQ(result(removals[2]).error, ZOK);
    EXPECT_EQ(result(removals[1]).error, ZNONODE);
    EXPECT_EQ(result(removals[0]).error, ZOK);

    /// What cannot be queued throws before any future exists.
    EXPECT_TRUE(throwsKeeperException([&] { zk->asyncGet("n"); }, ZBADARGUMENTS, "Path must begin with / (Bad arguments)"));
    EXPECT_THROW(zk->asyncMulti({std::make_shared<GetRequest>()}), Coordination::Exception);
}

TEST_P(FacadeOnBoth, WaitForDisappearReturnsOnceTheNodeIsGone)
{
    zk->waitForDisappear(path("missing"));

    zk->create(path("n"), "", zkutil::CreateMode::Persistent);
    std::thread changer(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            zk->set(path("n"), "changed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            zk->remove(path("n"));
        });
    zk->waitForDisappear(path("n"));
    changer.join();
    EXPECT_FALSE(zk->exists(path("n")));
}

TEST_P(FacadeOnBoth, WaitForDisappearFailsWhenTheSessionEnds)
{
    zk->create(path("n"), "", zkutil::CreateMode::Persistent);
    std::promise<void> failed;
    std::thread waiter(
        [&]
        {
            EXPECT_TRUE(throwsKeeperException([&] { zk->waitForDisappear(path("n")); }, ZSESSIONEXPIRED, "Session expired, path: " + path("n")));
            failed.set_value();
        });
    /// Time for the waiter's watch to be filed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    if (onServer())
    {
        /// The server hangs up on a frame beyond its limit of about 1 MiB.
        EXPECT_THROW(zk->set(path("n"), std::string(1100000, 'x')), Coordination::Exception);
    }
    else
    {
        /// A watch that throws ends the in-memory service.
        zk->existsWatch(path("trigger"), nullptr, [](const WatchResponse &) { throw std::runtime_error("watch failed"); });
        EXPECT_TRUE(throwsKeeperException(
            [&] { zk->create(path("trigger"), "", zkutil::CreateMode::Persistent); }, ZSESSIONEXPIRED, "Session expired, path: " + path("trigger")));
    }
    const bool ended = failed.get_future().wait_for(reply_limit) == std::future_status::ready;
    EXPECT_TRUE(ended);
    waiter.join();
    EXPECT_TRUE(zk->expired());
}

TEST_P(FacadeOnBoth, ThreadsShareOneFacade)
{
    constexpr int threads = 4;
    constexpr int rounds = 30;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back(
            [&, t]
            {
                const std::string node = path("t" + std::to_string(t));
                zk->create(node, "", zkutil::CreateMode::Persistent);
                for (int i = 0; i < rounds; ++i)
                {
                    const std::string value = std::to_string(t) + ":" + std::to_string(i);
                    auto set = zk->asyncSet(node, value, i);
                    EXPECT_EQ(result(set).stat.version, i + 1);
                    EXPECT_EQ(zk->get(node), value);
                }
            });
    }
    for (auto & worker : workers)
        worker.join();
    EXPECT_EQ(zk->getChildren(base).size(), static_cast<size_t>(threads));
}

INSTANTIATE_TEST_SUITE_P(
    Implementations,
    FacadeOnBoth,
    testing::Values("zookeeper", "testkeeper"),
    [](const testing::TestParamInfo<std::string> & param_info) { return param_info.param; });


/// The implementations themselves, destroyed from inside their own callbacks, which run on the
/// thread that a destructor would wait for, in normal operation and while they end themselves
/// there, and then replaced there by a keeper at the same address. Each case runs in a child
/// process: a thread that waits for itself would hang the run, at its exit at the latest, and one
/// let go too early would crash it.
class KeeperOnBothDeathTest : public testing::TestWithParam<std::string>
{
protected:
    bool onServer() const { return GetParam() == "zookeeper"; }

    std::unique_ptr<IKeeper> make() const
    {
        const Poco::Timespan timeout(10, 0);
        if (!onServer())
            return std::make_unique<TestKeeper>("", timeout);
        const Poco::Net::SocketAddress server("127.0.0.1", test_support::sharedZooKeeperPort());
        return std::make_unique<Coordination::ZooKeeper>(
            Coordination::ZooKeeper::Addresses{server}, "", "", "", Poco::Timespan(30, 0), timeout, timeout);
    }
};

/// Runs `destroy_keeper` (which destroys a child's keeper) from one of the keeper's own callbacks,
/// once the child's thread no longer touches the keeper.
class Destruction
{
public:
    explicit Destruction(std::function<void()> destroy_keeper_) : destroy_keeper(std::move(destroy_keeper_)) {}

    /// What the callback calls.
    std::function<void()> destroy()
    {
        return [this]
        {
            arranged_future.wait_for(reply_limit);
            destroy_keeper();
            destroyed.set_value();
        };
    }

    /// Called once the child's thread no longer touches the keeper.
    void arranged() { arranged_promise.set_value(); }

    bool returnedInTime() { return destroyed_future.wait_for(reply_limit) == std::future_status::ready; }

private:
    const std::function<void()> destroy_keeper;
    std::promise<void> arranged_promise;
    const std::shared_future<void> arranged_future = arranged_promise.get_future().share();
    std::promise<void> destroyed;
    std::future<void> destroyed_future = destroyed.get_future();
};

struct DestructionCase
{
    const char * name;
    /// Files requests on `keeper`: one whose callback runs `destroy`, and one answered through
    /// `other`, which the destruction must answer.
    std::function<void(IKeeper & keeper, const std::function<void()> & destroy, const std::function<void(int32_t)> & other)> arrange;
};

/// Exits 0 when `keeper`, destroyed as `c` arranges, was gone and the other request answered with
/// an error of the end in time, and the process then ends cleanly.
[[noreturn]] void destroyFromCallbackAndExit(std::unique_ptr<IKeeper> keeper, const DestructionCase & c)
{
    Destruction destruction([&keeper] { keeper.reset(); });
    std::promise<int32_t> answered;
    std::future<int32_t> answered_future = answered.get_future();

    c.arrange(*keeper, destruction.destroy(), [&](int32_t error) { answered.set_value(error); });
    destruction.arranged();

    if (!destruction.returnedInTime() || answered_future.wait_for(reply_limit) != std::future_status::ready)
        exitChild("the destruction did not return");
    const int32_t error = answered_future.get();
    if (error != ZSESSIONEXPIRED && error != ZCONNECTIONLOSS)
        exitChild("the other request got " + std::to_string(error));
    exitChild("");
}

TEST_P(KeeperOnBothDeathTest, DestroyedFromItsOwnCallback)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DestructionCase cases[] = {
        {"completion callback",
         [](IKeeper & keeper, const auto & destroy, const auto & other)
         {
             keeper.get("/", [destroy](const GetResponse &) { destroy(); }, {});
             keeper.get("/", [other](const GetResponse & response) { other(response.error); }, {});
         }},
        {"watch callback",
         [](IKeeper & keeper, const auto & destroy, const auto & other)
         {
             /// Ephemeral: it goes with the session.
             const std::string node = test_support::testNodePath("destroyed");
             keeper.exists(node, [](const ExistsResponse &) {}, [destroy](const WatchResponse &) { destroy(); });
             keeper.create(node, "", true, false, {}, [other](const CreateResponse & response) { other(response.error); });
         }},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(destroyFromCallbackAndExit(make(), c), testing::ExitedWithCode(0), "");
    }
}

/// Files watches, then makes the keeper end itself on its own thread with a get: on a server that
/// answers nothing but the exists requests (a frozen one, as far as the session can tell), an
/// operation time-out ends the session; the in-memory service ends when the get's callback throws.
/// The end fires the watches, and one of them destroys the keeper: the session fires them in path
/// order, the in-memory service node watches before list watches, so that others come before and
/// after it either way. Exits 0 when the destruction returned in time, every other watch got the
/// session-expired event once, the get its answer, and the process then ends cleanly.
[[noreturn]] void destroyFromAWatchOfItsEndAndExit(bool on_server)
{
    std::optional<zk_test::FakeServer> server;
    std::unique_ptr<IKeeper> keeper;
    if (on_server)
    {
        zk_test::FakeServer::Options frozen;
        frozen.handler = [](const zk_test::FakeServer::Frame & frame)
        {
            return frame.op_num == ZooKeeperExistsRequest().getOpNum() ? zk_test::replyFrame(frame.xid, ZNONODE) : std::string();
        };
        server.emplace(frozen);
        keeper = std::make_unique<Coordination::ZooKeeper>(
            Coordination::ZooKeeper::Addresses{server->address()}, "", "", "", Poco::Timespan(2, 0), Poco::Timespan(10, 0),
            Poco::Timespan(1, 0));
    }
    else
        keeper = std::make_unique<TestKeeper>("", Poco::Timespan(10, 0));

    struct Watch
    {
        std::atomic<int> calls{0};
        std::promise<WatchResponse> first_event;
    };
    Watch others[3];
    const auto record = [](Watch & watch)
    {
        return [&watch](const WatchResponse & event)
        {
            if (watch.calls++ == 0)
                watch.first_event.set_value(event);
        };
    };
    Destruction destruction([&keeper] { keeper.reset(); });
    std::promise<int32_t> answered;
    std::future<int32_t> answered_future = answered.get_future();

    const auto ignore = [](const auto &) {};
    keeper->list("/", ignore, record(others[0]));
    keeper->exists("/a", ignore, record(others[1]));
    keeper->exists("/b", ignore, [destroy = destruction.destroy()](const WatchResponse &) { destroy(); });
    keeper->exists("/c", ignore, record(others[2]));
    keeper->get(
        "/",
        [&answered, on_server](const GetResponse & response)
        {
            answered.set_value(response.error);
            if (!on_server)
                throw std::runtime_error("callback failed");
        },
        {});
    destruction.arranged();

    if (!destruction.returnedInTime())
        exitChild("the destruction did not return");
    for (Watch & watch : others)
    {
        auto event_future = watch.first_event.get_future();
        if (event_future.wait_for(reply_limit) != std::future_status::ready)
            exitChild("a watch was not called");
        const WatchResponse event = event_future.get();
        if (event.type != SESSION || event.state != EXPIRED_SESSION || event.error != ZSESSIONEXPIRED || watch.calls != 1)
            exitChild("a watch got another event, or more than one");
    }
    if (answered_future.wait_for(reply_limit) != std::future_status::ready)
        exitChild("the get was not answered");
    /// A get in flight on a frozen server is lost; the in-memory service answered it before it ended.
    const int32_t error = answered_future.get();
    if (error != (on_server ? ZCONNECTIONLOSS : ZOK))
        exitChild("the get got " + std::to_string(error));
    server.reset();
    exitChild("");
}

TEST_P(KeeperOnBothDeathTest, DestroyedFromAWatchWhileItEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(destroyFromAWatchOfItsEndAndExit(onServer()), testing::ExitedWithCode(0), "");
}

/// Storage for one keeper at a time: a keeper built there after the previous one was destroyed
/// gets its address for certain, as it often does from the allocator.
class KeeperSlot
{
public:
    KeeperSlot() = default;
    ~KeeperSlot() { destroy(); }

    KeeperSlot(const KeeperSlot &) = delete;
    KeeperSlot & operator=(const KeeperSlot &) = delete;

    /// Builds a `Keeper` from `args`. REQUIRES: the slot is empty.
    template <typename Keeper, typename... Args>
    IKeeper & build(Args &&... args)
    {
        static_assert(sizeof(Keeper) <= sizeof(storage) && alignof(Keeper) <= alignment);
        keeper = new (storage) Keeper(std::forward<Args>(args)...);
        return *keeper;
    }

    void destroy()
    {
        if (keeper)
            std::exchange(keeper, nullptr)->~IKeeper();
    }

private:
    static constexpr size_t alignment = std::max(alignof(Coordination::ZooKeeper), alignof(TestKeeper));
    alignas(alignment) std::byte storage[std::max(sizeof(Coordination::ZooKeeper), sizeof(TestKeeper))];
    IKeeper * keeper = nullptr;
};

/// A callback on the keeper's own thread destroys the keeper, builds the replacement at the same
/// address, lets the replacement's own thread enter a reply callback that lasts a while, and
/// destroys the replacement too. That callback runs on the receive or processing thread, or, with
/// `from_send_thread_end`, it is a watch fired by a session's send thread, which ends the session
/// when it cannot write to a server that hung up (while the receive thread waits in a callback).
/// Exits 0 when the replacement's destruction returned after its callback, a session's close
/// request reached its server, and the process then ends cleanly.
[[noreturn]] void replaceInPlaceFromACallbackAndExit(bool on_server, bool from_send_thread_end)
{
    zk_test::FakeServer::Options answering;
    answering.handler = [](const zk_test::FakeServer::Frame & frame)
    {
        if (frame.op_num == ZooKeeperExistsRequest().getOpNum())
            return zk_test::replyFrame(frame.xid, ZNONODE);
        if (frame.op_num == ZooKeeperGetRequest().getOpNum())
            return zk_test::replyFrame(frame.xid, ZOK, zk_test::getReplyBody(""));
        return std::string();
    };
    std::optional<zk_test::FakeServer> first_server;
    std::optional<zk_test::FakeServer> second_server;
    if (on_server)
    {
        first_server.emplace(answering);
        second_server.emplace(answering);
    }

    KeeperSlot slot;
    const Poco::Timespan timeout(10, 0);
    const auto build = [&](const std::optional<zk_test::FakeServer> & server, Poco::Timespan session_timeout) -> IKeeper &
    {
        if (!on_server)
            return slot.build<TestKeeper>("", timeout);
        return slot.build<Coordination::ZooKeeper>(
            Coordination::ZooKeeper::Addresses{server->address()}, "", "", "", session_timeout, timeout, session_timeout);
    };
    /// Heartbeats every 100 ms: the send thread soon writes to a server that hung up.
    IKeeper & keeper = build(first_server, Poco::Timespan(0, 300000));

    std::promise<void> replacement_entered;
    std::atomic<bool> replacement_callback_over{false};
    std::atomic<bool> waited_for_it{false};
    Destruction destruction(
        [&]
        {
            slot.destroy();
            IKeeper & replacement = build(second_server, timeout);
            replacement.get(
                "/",
                [&](const GetResponse &)
                {
                    replacement_entered.set_value();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    replacement_callback_over = true;
                },
                {});
            replacement_entered.get_future().wait_for(reply_limit);
            slot.destroy();
            waited_for_it = replacement_callback_over.load();
        });

    std::promise<void> holding;
    if (from_send_thread_end)
    {
        keeper.exists("/b", [](const ExistsResponse &) {}, [destroy = destruction.destroy()](const WatchResponse &) { destroy(); });
        /// Holds the receive thread until the session has ended: only the send thread can end it.
        keeper.get(
            "/",
            [&](const GetResponse &)
            {
                holding.set_value();
                test_support::waitFor([&] { return keeper.isExpired(); }, reply_limit);
            },
            {});
    }
    else
        keeper.get("/", [destroy = destruction.destroy()](const GetResponse &) { destroy(); }, {});
    destruction.arranged();

    if (from_send_thread_end)
    {
        if (holding.get_future().wait_for(reply_limit) != std::future_status::ready)
            exitChild("the receive thread was not held");
        first_server.reset();
    }

    if (!destruction.returnedInTime())
        exitChild("the destruction did not return");
    if (!waited_for_it)
        exitChild("the replacement's destruction returned while its own thread ran a callback");
    if (on_server && !(second_server->waitForFrames(2, reply_limit) && second_server->frames().back().xid == close_xid))
        exitChild("the replacement's close request did not reach its server");
    second_server.reset();
    exitChild("");
}

TEST_P(KeeperOnBothDeathTest, AReplacementAtTheSameAddressIsWaitedFor)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char * name;
        bool from_send_thread_end;
    };
    const Case cases[] = {
        {"from a reply callback", false},
        {"from a watch fired by the send thread's end", true},
    };
    for (const auto & c : cases)
    {
        /// The in-memory service has no send thread.
        if (c.from_send_thread_end && !onServer())
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(replaceInPlaceFromACallbackAndExit(onServer(), c.from_send_thread_end), testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Implementations,
    KeeperOnBothDeathTest,
    testing::Values("zookeeper", "testkeeper"),
    [](const testing::TestParamInfo<std::string> & param_info) { return param_info.param; });

}
