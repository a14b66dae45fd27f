/// The facade against a real ZooKeeper server, which CTest starts first and names in
/// ZOOKEEPER_SERVER_DIR. Tests run in parallel against that one server: each works under a node of
/// its own, named after the test and the process.

#include <Common/ZooKeeper/ZooKeeper.h>

#include "ZooKeeperTestHelpers.h"

#include <support/LogCapture.h>
#include <support/ZooKeeperServers.h>

#include <Poco/AutoPtr.h>
#include <Poco/Util/XMLConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace Coordination;
using zk_test::sorted;
using zk_test::throwsKeeperException;

// Opens a new facade on the shared server, with default session and operation timeouts; a
// non-empty chroot makes every path relative to that node. Each call makes its own session, so
// tests use it to get a second client or a clean one.
std::unique_ptr<zkutil::ZooKeeper> connect(const std::string & chroot = "")
{
    return std::make_unique<zkutil::ZooKeeper>(
        test_support::sharedZooKeeperHosts(), "", zkutil::DEFAULT_SESSION_TIMEOUT, zkutil::DEFAULT_OPERATION_TIMEOUT, chroot, "zookeeper");
}

// Waits up to 10000 ms (Poco's tryWait counts milliseconds) and returns true only if the event was
// set in that time. This leaves slack for a server under load from tests running in parallel.
bool fired(const zkutil::EventPtr & event)
{
    return event->tryWait(10000);
}

class FacadeOnServer : public testing::Test
{
protected:
    // Each test gets a fresh base node. A node left by an earlier run with the same name is
    // removed first, so the counters and listings that tests check start from zero.
    void SetUp() override
    {
        zk = connect();
        base = test_support::testNodePath("facade");
        zk->tryRemoveRecursive(base);
        zk->create(base, "", zkutil::CreateMode::Persistent);
    }

    // Cleans up through a new connection, because a test may have reset `zk` or ended its session,
    // and then `zk` could no longer remove anything.
    void TearDown() override
    {
        auto cleaner = connect();
        cleaner->tryRemoveRecursive(base);
    }

    // Example: with base "/x/facade-1", path("n") is "/x/facade-1/n".
    std::string path(const std::string & name) const { return base + "/" + name; }

    /// Creates `count` persistent children of `parent` named c0, c1, ... in transactions.
    void createChildren(const std::string & parent, size_t count)
    {
        // Requests are sent at most 100 per transaction. For count 250 that is three calls to
        // multi, with 100, 100 and 50 requests; the check on i + 1 == count sends the last,
        // shorter batch.
        Requests ops;
        for (size_t i = 0; i < count; ++i)
        {
            ops.push_back(zkutil::makeCreateRequest(parent + "/c" + std::to_string(i), "", zkutil::CreateMode::Persistent));
            if (ops.size() == 100 || i + 1 == count)
            {
                zk->multi(ops);
                ops.clear();
            }
        }
    }

    std::unique_ptr<zkutil::ZooKeeper> zk;
    std::string base;
};


TEST_F(FacadeOnServer, NodeIsCreatedReadUpdatedListedAndRemoved)
{
    const std::string node = path("n");
    EXPECT_EQ(zk->create(node, "v1", zkutil::CreateMode::Persistent), node);
    EXPECT_NE(zk->getClientID(), 0);

    Stat stat;
    EXPECT_EQ(zk->get(node, &stat), "v1");
    EXPECT_EQ(stat.version, 0);
    EXPECT_EQ(stat.dataLength, 2);
    EXPECT_EQ(stat.numChildren, 0);
    EXPECT_EQ(stat.ephemeralOwner, 0);
    // A node that has never been set keeps its creation zxid as its modification zxid.
    EXPECT_EQ(stat.czxid, stat.mzxid);

    // The expected version 0 matches, so the set succeeds, and `stat` comes back with the version
    // raised to 1 and the length of "value two", which is 9.
    zk->set(node, "value two", 0, &stat);
    EXPECT_EQ(stat.version, 1);
    EXPECT_EQ(stat.dataLength, 9);
    EXPECT_EQ(zk->get(node), "value two");

    // Version 0 is now stale. The non-throwing form returns the code, the throwing form adds the
    // path to its message, and the data stays as it was in both cases.
    EXPECT_EQ(zk->trySet(node, "stale", 0), ZBADVERSION);
    EXPECT_TRUE(throwsKeeperException([&] { zk->set(node, "stale", 0); }, ZBADVERSION, "Bad version, path: " + node));
    EXPECT_EQ(zk->get(node), "value two");

    EXPECT_TRUE(zk->getChildren(node).empty());
    zk->create(node + "/b", "", zkutil::CreateMode::Persistent);
    zk->create(node + "/a", "", zkutil::CreateMode::Persistent);
    // The order of the listing is not relied on; sorted() makes the comparison independent of it.
    EXPECT_EQ(sorted(zk->getChildren(node, &stat)), (zkutil::Strings{"a", "b"}));
    EXPECT_EQ(stat.numChildren, 2);
    EXPECT_TRUE(zk->exists(node, &stat));
    EXPECT_EQ(stat.numChildren, 2);

    EXPECT_EQ(zk->tryRemove(node), ZNOTEMPTY);
    EXPECT_TRUE(throwsKeeperException([&] { zk->remove(node); }, ZNOTEMPTY, "Not empty, path: " + node));
    // The node was created at version 0, so expecting version 5 is refused. It is then removed
    // with the right version.
    EXPECT_EQ(zk->tryRemove(node + "/a", 5), ZBADVERSION);
    zk->remove(node + "/a", 0);
    zk->remove(node + "/b");
    zk->remove(node);
    EXPECT_FALSE(zk->exists(node));
    EXPECT_EQ(zk->tryRemove(node), ZNONODE);
}

TEST_F(FacadeOnServer, MissingNodeIsAnErrorOnlyForTheThrowingForms)
{
    const std::string node = path("missing");
    EXPECT_TRUE(throwsKeeperException(
        [&] { zk->get(node); }, ZNONODE, "Can't get data for node " + node + ": node doesn't exist (No node)"));
    EXPECT_TRUE(throwsKeeperException([&] { zk->getChildren(node); }, ZNONODE, "No node, path: " + node));
    EXPECT_TRUE(throwsKeeperException([&] { zk->set(node, ""); }, ZNONODE, "No node, path: " + node));
    EXPECT_TRUE(throwsKeeperException([&] { zk->remove(node); }, ZNONODE, "No node, path: " + node));

    // The try forms must leave their output arguments untouched on a miss. The "kept" sentinels
    // check that.
    std::string res = "kept";
    int32_t code = ZOK;
    EXPECT_FALSE(zk->tryGet(node, res, nullptr, nullptr, &code));
    EXPECT_EQ(code, ZNONODE);
    EXPECT_EQ(res, "kept");
    zkutil::Strings children = {"kept"};
    EXPECT_EQ(zk->tryGetChildren(node, children), ZNONODE);
    EXPECT_EQ(children, zkutil::Strings{"kept"});
    EXPECT_EQ(zk->trySet(node, ""), ZNONODE);
    EXPECT_FALSE(zk->exists(node));
}

TEST_F(FacadeOnServer, CreateReportsWhatTheServiceRefuses)
{
    zk->create(path("existing"), "", zkutil::CreateMode::Persistent);
    zk->create(path("ephemeral"), "", zkutil::CreateMode::Ephemeral);
    struct Case
    {
        std::string path;
        int32_t code;
    };
    // Each path is refused for a different reason: it already exists, its parent is missing, or
    // its parent is ephemeral and so can have no children.
    const Case cases[] = {
        {path("existing"), ZNODEEXISTS},
        {path("missing/child"), ZNONODE},
        {path("ephemeral/child"), ZNOCHILDRENFOREPHEMERALS},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.path);
        std::string path_created = "kept";
        EXPECT_EQ(zk->tryCreate(c.path, "", zkutil::CreateMode::Persistent, path_created), c.code);
        // A failed tryCreate must not write the created path.
        EXPECT_EQ(path_created, "kept");
        EXPECT_TRUE(throwsKeeperException(
            [&] { zk->create(c.path, "", zkutil::CreateMode::Persistent); }, c.code, errorMessage(c.code) + ", path: " + c.path));
    }

    /// The service appends a ten-digit counter to a sequential node.
    const std::string first = zk->create(path("seq-"), "", zkutil::CreateMode::PersistentSequential);
    const std::string second = zk->create(path("seq-"), "", zkutil::CreateMode::EphemeralSequential);
    // The counter comes from the parent's count of child changes. The base got two children above
    // (the failed creates add nothing), so the first sequential node gets 2 and the next gets 3.
    EXPECT_EQ(first, path("seq-") + "0000000002");
    EXPECT_EQ(second, path("seq-") + "0000000003");
    Stat stat;
    ASSERT_TRUE(zk->exists(second, &stat));
    // An EphemeralSequential node belongs to the session that made it.
    EXPECT_EQ(stat.ephemeralOwner, zk->getClientID());
}

TEST_F(FacadeOnServer, CreateIfNotExistsAndAncestors)
{
    zk->createIfNotExists(path("once"), "first");
    // The node already exists, so the second call keeps the first value.
    zk->createIfNotExists(path("once"), "second");
    EXPECT_EQ(zk->get(path("once")), "first");

    // Only the ancestors are created, as empty nodes; the last part "c" is not.
    zk->createAncestors(path("a/b/c"));
    EXPECT_TRUE(zk->exists(path("a")));
    EXPECT_TRUE(zk->exists(path("a/b")));
    EXPECT_FALSE(zk->exists(path("a/b/c")));
    EXPECT_EQ(zk->get(path("a/b")), "");
    /// Again, over ancestors that exist now, and down to the base's own ancestors.
    zk->createAncestors(path("a/b/c"));
    EXPECT_EQ(sorted(zk->getChildren(base)), (zkutil::Strings{"a", "once"}));
}

TEST_F(FacadeOnServer, CreateOrUpdateKeepsTheNodeKind)
{
    const std::string node = path("n");
    zk->createOrUpdate(node, "one", zkutil::CreateMode::Ephemeral);
    // The node exists, so this call only updates the data, to version 1. The Persistent mode is
    // ignored, and the node stays owned by `zk`'s session.
    zk->createOrUpdate(node, "two", zkutil::CreateMode::Persistent);

    Stat stat;
    EXPECT_EQ(zk->get(node, &stat), "two");
    EXPECT_EQ(stat.version, 1);
    EXPECT_EQ(stat.ephemeralOwner, zk->getClientID());

    /// Ephemeral: it ends with the session that made it, as another session sees.
    const auto other = zk->startNewSession();
    EXPECT_NE(other->getClientID(), zk->getClientID());
    /// The service drops the node when it handles the close, after the facade is gone: wait for that.
    const auto removed = std::make_shared<Poco::Event>();
    // The watch set here lets the test wait for the removal instead of polling.
    EXPECT_EQ(other->get(node, nullptr, removed), "two");
    // Destroying the facade closes its session, which removes the ephemeral node. Only the other
    // session can see that happen.
    zk.reset();
    EXPECT_TRUE(fired(removed));
    EXPECT_FALSE(other->exists(node));
}

TEST_F(FacadeOnServer, WatchIsSetByAChangeFromAnotherSession)
{
    const auto other = zk->startNewSession();
    zk->create(path("data"), "", zkutil::CreateMode::Persistent);
    zk->create(path("parent"), "", zkutil::CreateMode::Persistent);

    struct Case
    {
        const char * name;
        std::function<void(const zkutil::EventPtr &)> watch;
        std::function<void()> change;
    };
    // Each case pairs a watch from `zk` with a change from `other` that must set it: creating a
    // watched missing node, setting its data, removing it, or adding a child.
    const Case cases[] = {
        {"exists of a missing node", [&](const auto & event) { EXPECT_FALSE(zk->exists(path("later"), nullptr, event)); },
         [&] { other->create(path("later"), "", zkutil::CreateMode::Persistent); }},
        {"get", [&](const auto & event) { zk->get(path("data"), nullptr, event); }, [&] { other->set(path("data"), "new"); }},
        {"tryGet", [&](const auto & event) { std::string res; zk->tryGet(path("data"), res, nullptr, event); },
         [&] { other->remove(path("data")); }},
        {"getChildren", [&](const auto & event) { zk->getChildren(path("parent"), nullptr, event); },
         [&] { other->create(path("parent/child"), "", zkutil::CreateMode::Persistent); }},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto event = std::make_shared<Poco::Event>();
        c.watch(event);
        // Checks that the watch has not fired before the change, so that the later firing can only
        // come from that change.
        EXPECT_FALSE(event->tryWait(0));
        c.change();
        EXPECT_TRUE(fired(event));
    }
}

TEST_F(FacadeOnServer, WatchIsSetWhenTheSessionEnds)
{
    // Its own facade, so that ending it does not touch `zk`.
    auto watching = connect();
    const auto event = std::make_shared<Poco::Event>();
    EXPECT_FALSE(watching->exists(path("never"), nullptr, event));
    watching.reset();
    // A wait of zero: the watch must already be set by the time destruction returns, because
    // pending watches fire when the session ends.
    EXPECT_TRUE(event->tryWait(0));
}

TEST_F(FacadeOnServer, TransactionIsAllOrNothing)
{
    zk->create(path("existing"), "", zkutil::CreateMode::Persistent);
    // Request 1 fails with ZNODEEXISTS, so request 0, which would succeed alone, must be rolled
    // back too.
    const Requests failing = {
        zkutil::makeCreateRequest(path("new"), "", zkutil::CreateMode::Persistent),
        zkutil::makeCreateRequest(path("existing"), "", zkutil::CreateMode::Persistent),
        zkutil::makeSetRequest(path("existing"), "x", -1),
    };
    try
    {
        zk->multi(failing);
        FAIL() << "did not throw";
    }
    catch (const zkutil::KeeperMultiException & e)
    {
        EXPECT_EQ(e.code, ZNODEEXISTS);
        // The exception carries the index of the first failing request and its path.
        EXPECT_EQ(e.failed_op_index, 1u);
        EXPECT_EQ(e.message(), "Transaction failed (Node exists): Op #1, path: " + path("existing"));
        EXPECT_EQ(e.getPathForFirstFailedOp(), path("existing"));
    }
    EXPECT_FALSE(zk->exists(path("new")));

    Responses responses;
    // tryMulti returns the code instead of throwing, and still fills one response for each
    // request.
    EXPECT_EQ(zk->tryMulti(failing, responses), ZNODEEXISTS);
    EXPECT_EQ(responses.size(), failing.size());
    EXPECT_EQ(zk->tryMultiNoThrow(failing, responses), ZNODEEXISTS);

    // The requests run in order within one transaction: check version 0, set (version becomes 1),
    // then remove at version 1. Since the failed transactions left no trace, the sequential node
    // gets counter 1; only "existing" was created under base before it.
    responses = zk->multi({
        zkutil::makeCreateRequest(path("seq-"), "d", zkutil::CreateMode::PersistentSequential),
        zkutil::makeCheckRequest(path("existing"), 0),
        zkutil::makeSetRequest(path("existing"), "x", 0),
        zkutil::makeRemoveRequest(path("existing"), 1),
    });
    ASSERT_EQ(responses.size(), 4u);
    const auto created = std::dynamic_pointer_cast<CreateResponse>(responses[0]);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->path_created, path("seq-") + "0000000001");
    EXPECT_FALSE(zk->exists(path("existing")));

    /// A part that cannot be in a transaction fails before anything is sent.
    auto get = std::make_shared<GetRequest>();
    get->path = path("seq-0000000001");
    EXPECT_EQ(zk->tryMultiNoThrow({get}, responses), ZBADARGUMENTS);
    // The bad request is refused by the client, so the session stays usable.
    EXPECT_THROW(zk->multi({get}), Coordination::Exception);
    EXPECT_FALSE(zk->expired());
}

TEST_F(FacadeOnServer, RemoveRecursiveRemovesAWideAndDeepTree)
{
    const std::string wide = path("wide");
    zk->create(wide, "", zkutil::CreateMode::Persistent);
    // 250 children, plus a chain four levels deep under c7, cover both a wide and a deep tree.
    createChildren(wide, 250);
    zk->createAncestors(wide + "/c7/x/y/z");
    zk->create(wide + "/c7/x/y/z", "", zkutil::CreateMode::Persistent);

    zk->removeRecursive(wide);
    EXPECT_FALSE(zk->exists(wide));

    // The throwing form fails on a missing root, while the try form below does not.
    EXPECT_TRUE(throwsKeeperException([&] { zk->removeRecursive(wide); }, ZNONODE, "No node, path: " + wide));
    zk->tryRemoveRecursive(wide);

    zk->create(wide, "", zkutil::CreateMode::Persistent);
    // 120 children, to cover a tree of more than one batch through the try form as well.
    createChildren(wide, 120);
    zk->tryRemoveRecursive(wide);
    EXPECT_FALSE(zk->exists(wide));
}

TEST_F(FacadeOnServer, RemoveChildrenKeepsTheBatchesAlreadyApplied)
{
    const std::string parent = path("p");
    zk->create(parent, "", zkutil::CreateMode::Persistent);
    // With 150 children, the first batch is the last 100 names of the listing, and the second
    // batch is listing[0..49].
    createChildren(parent, 150);
    /// Batches are taken from the end of the listing: the first name falls into the second batch.
    const zkutil::Strings listing = zk->getChildren(parent);
    zk->create(parent + "/" + listing.front() + "/grandchild", "", zkutil::CreateMode::Persistent);

    // The first batch is applied. The second fails as a whole at its last request (#49), which
    // removes listing.front(), the node that now has a grandchild.
    EXPECT_TRUE(throwsKeeperException(
        [&] { zk->removeChildren(parent); },
        ZNOTEMPTY,
        "Transaction failed (Not empty): Op #49, path: " + parent + "/" + listing.front()));
    const zkutil::Strings left = zk->getChildren(parent);
    // The names left are exactly the 50 names of the failed batch.
    EXPECT_EQ(sorted(left), sorted(zkutil::Strings(listing.begin(), listing.begin() + 50)));
}

TEST_F(FacadeOnServer, RootIsTheFacadesOwnNamespace)
{
    zk->create(path("x"), "data", zkutil::CreateMode::Persistent);
    // Captures the log from here on, so only the connections below are counted.
    test_support::LogCapture log("ZooKeeper");

    // Paths of `rooted` are relative to base: "/x" on it is path("x") on `zk`.
    const auto rooted = connect(base);
    EXPECT_EQ(rooted->get("/x"), "data");
    EXPECT_EQ(rooted->create("/y", "", zkutil::CreateMode::Persistent), "/y");
    EXPECT_EQ(sorted(rooted->getChildren("/")), (zkutil::Strings{"x", "y"}));
    /// The root's own children: "/x", never "//x".
    rooted->removeChildren("/");
    EXPECT_TRUE(zk->getChildren(base).empty());

    // A chroot that does not exist is refused when the facade is built.
    EXPECT_TRUE(throwsKeeperException(
        [&] { connect(base + "/missing"); },
        ZNONODE,
        "Zookeeper root doesn't exist. You should create root node " + base + "/missing before start. (No node)"));

    const std::vector<std::string> lines = log.texts();
    // Exactly one "initialized" line: the facade with the missing chroot must not log one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "initialized, hosts: " + test_support::sharedZooKeeperHosts() + ", chroot: " + base), 1);
}

TEST_F(FacadeOnServer, ConfiguredRootLosesItsTrailingSlash)
{
    zk->create(path("x"), "", zkutil::CreateMode::Persistent);
    // Splits "host:port" at the first colon to fill the XML configuration.
    const auto [host, port] = [] {
        const std::string hosts = test_support::sharedZooKeeperHosts();
        const size_t colon = hosts.find(':');
        return std::pair{hosts.substr(0, colon), hosts.substr(colon + 1)};
    }();
    // Builds a facade from configuration instead of from arguments, so that the root goes through
    // the facade's reading of the configuration.
    const auto facade_with_root = [&](const std::string & root)
    {
        std::istringstream in("<morvel><zookeeper><node><host>" + host + "</host><port>" + port + "</port></node><root>" + root
                              + "</root></zookeeper></morvel>");
        Poco::AutoPtr<Poco::Util::XMLConfiguration> config(new Poco::Util::XMLConfiguration(in));
        return std::make_unique<zkutil::ZooKeeper>(*config, "zookeeper");
    };

    test_support::LogCapture log("ZooKeeper");
    // The trailing slash is dropped, so "/x" resolves to path("x").
    EXPECT_TRUE(facade_with_root(base + "/")->exists("/x"));
    /// A root of "/" is no root: nothing to check, every path as it is.
    EXPECT_TRUE(facade_with_root("/")->exists(path("x")));
    // The second line has no chroot part, because the "/" root was dropped.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"initialized, hosts: " + test_support::sharedZooKeeperHosts() + ", chroot: " + base,
                                        "initialized, hosts: " + test_support::sharedZooKeeperHosts()}));
}

TEST_F(FacadeOnServer, UnresolvableHostIsSkipped)
{
    test_support::LogCapture log("ZooKeeper");
    // The .invalid domain never resolves, so this address fails to resolve while the next one
    // works.
    const std::string unresolvable = std::string(70, 'u') + ".invalid:2181";
    zkutil::ZooKeeper skipping(unresolvable + "," + test_support::sharedZooKeeperHosts(), "", 30000, 10000, "", "zookeeper");
    EXPECT_TRUE(skipping.exists(base));

    const auto messages = log.messages();
    // One error for the skipped address, then the usual "initialized" line listing both hosts.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_ERROR);
    // Only the prefix is compared, since the reason text comes from the resolver; rfind at 0 tests
    // for a prefix.
    EXPECT_EQ(messages[0].getText().rfind("Cannot use ZooKeeper address " + unresolvable + ", reason: ", 0), 0u);
    EXPECT_EQ(messages[1].getText(), "initialized, hosts: " + unresolvable + "," + test_support::sharedZooKeeperHosts());
}

TEST_F(FacadeOnServer, EndedSessionFailsEveryCallUntilANewOne)
{
    zk->create(path("n"), "", zkutil::CreateMode::Persistent);
    auto ending = connect();
    /// The server hangs up on a frame beyond its limit of about 1 MiB.
    try
    {
        // 1,100,000 bytes is over 1 MiB (1,048,576 bytes).
        ending->set(path("n"), std::string(1100000, 'x'));
        FAIL() << "the server took an oversized frame";
    }
    catch (const Coordination::Exception & e)
    {
        EXPECT_TRUE(isHardwareError(e.code)) << e.message();
    }
    // After a hardware error the facade counts its session as ended.
    EXPECT_TRUE(ending->expired());

    std::string res;
    zkutil::Strings children;
    Responses responses;
    // Even the try forms must throw ZSESSIONEXPIRED here instead of returning a code.
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"exists", [&] { ending->exists(path("n")); }},
        {"tryGet", [&] { ending->tryGet(path("n"), res); }},
        {"tryCreate", [&] { ending->tryCreate(path("m"), "", zkutil::CreateMode::Persistent); }},
        {"tryRemove", [&] { ending->tryRemove(path("n")); }},
        {"trySet", [&] { ending->trySet(path("n"), ""); }},
        {"tryGetChildren", [&] { ending->tryGetChildren(path("n"), children); }},
        {"tryMulti", [&] { ending->tryMulti({zkutil::makeRemoveRequest(path("n"), -1)}, responses); }},
        {"tryRemoveRecursive", [&] { ending->tryRemoveRecursive(path("n")); }},
    };
    for (const auto & [name, call] : calls)
    {
        SCOPED_TRACE(name);
        try
        {
            call();
            ADD_FAILURE() << "did not throw";
        }
        catch (const Coordination::Exception & e)
        {
            EXPECT_EQ(e.code, ZSESSIONEXPIRED) << e.message();
        }
    }

    // A new session from the ended facade works again and sees the data the server kept.
    const auto renewed = ending->startNewSession();
    EXPECT_FALSE(renewed->expired());
    EXPECT_TRUE(renewed->exists(path("n")));
}

TEST_F(FacadeOnServer, ThreadsShareOneFacade)
{
    // Eight threads each do forty set/get rounds on one facade.
    constexpr int threads = 8;
    constexpr int rounds = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back(
            [&, t]
            {
                // Each thread has its own node, so its versions are predictable: the set in round
                // i expects version i and yields i + 1.
                const std::string node = path("t" + std::to_string(t));
                zk->create(node, "", zkutil::CreateMode::Persistent);
                for (int i = 0; i < rounds; ++i)
                {
                    const std::string value = std::to_string(t) + ":" + std::to_string(i);
                    Stat stat;
                    zk->set(node, value, i, &stat);
                    EXPECT_EQ(stat.version, i + 1);
                    EXPECT_EQ(zk->get(node), value);
                }
            });
    }
    for (auto & worker : workers)
        worker.join();
    // Each thread created exactly one child under base.
    EXPECT_EQ(zk->getChildren(base).size(), static_cast<size_t>(threads));
}

}
