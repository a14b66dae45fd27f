/// The node cache over a scripted session: which lookups reach the session, what each watch event
/// invalidates, whom it tells, and what a lookup without a session does.

#include <Common/ZooKeeper/ZooKeeperNodeCache.h>

#include "ScriptedKeeper.h"

#include <support/DbException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace DB::ErrorCodes
{
extern const int NO_ZOOKEEPER;
}

namespace
{

using namespace Coordination;
using zk_test::Answer;
using zk_test::Call;
using zk_test::Script;
using zk_test::ScriptedFacade;
using ZNode = zkutil::ZooKeeperNodeCache::ZNode;

// Builds a watch event as the session delivers it; changed() and expired are the two the tests use
// most.
WatchResponse event(int32_t type, int32_t state, const std::string & path)
{
    WatchResponse response;
    response.type = type;
    response.state = state;
    response.path = path;
    return response;
}

WatchResponse changed(const std::string & path)
{
    return event(CHANGED, CONNECTED, path);
}

// A session event carries no path; expiry is the one session state expected to invalidate every
// cached path.
const WatchResponse expired = event(SESSION, EXPIRED_SESSION, "");

/// The session serves the nodes of `nodes`; the others are missing. Every read of a node
/// answers its current data with a version counting the reads, so a fresh read shows.
class NodeCacheTest : public testing::Test
{
protected:
    NodeCacheTest()
    {
        // Missing paths answer ZNONODE without counting a read, so versions count successful reads
        // only: the first read of "/a" gets version 1, the next 2.
        script->answer = [this](const Call & call)
        {
            Answer answer;
            const auto node = nodes.find(call.path);
            if (node == nodes.end())
            {
                answer.error = ZNONODE;
                return answer;
            }
            answer.text = node->second;
            answer.stat.version = ++reads;
            answer.stat.dataLength = static_cast<int32_t>(node->second.size());
            return answer;
        };
    }

    /// The calls made since the last look, as "<op> <path>".
    std::vector<std::string> newOps()
    {
        const std::vector<std::string> all = script->ops();
        // Returns only the calls after ops_seen and then moves ops_seen to the end, so each
        // assertion sees just the calls made since the previous newOps.
        std::vector<std::string> result(all.begin() + static_cast<std::ptrdiff_t>(ops_seen), all.end());
        ops_seen = all.size();
        return result;
    }

    /// The watches set on `path` that have not fired yet; they count as fired from now on, being
    /// one-shot.
    std::vector<WatchCallback> takeWatches(const std::string & path)
    {
        std::vector<WatchCallback> result;
        size_t watch_index = 0;
        // watch_index counts only calls that set a watch, which is how it lines up with
        // script->watches, one callback per such call in order.
        for (const Call & call : script->calls)
        {
            if (!call.has_watch)
                continue;
            // insert fails for an index already taken, so each watch is handed out once.
            if (call.path == path && fired_watches.insert(watch_index).second)
                result.push_back(script->watches[watch_index]);
            ++watch_index;
        }
        return result;
    }

    /// Fires the watches on `path` with a change event, as the session does.
    void change(const std::string & path)
    {
        for (const WatchCallback & watch : takeWatches(path))
            watch(changed(path));
    }

    /// Calls every watch still set, as a session does when it ends.
    void endSession(const WatchResponse & response = expired)
    {
        // Only these three paths are visited, which are all the paths the tests look up.
        for (const auto & path : std::set<std::string>{"/a", "/b", "/missing"})
            for (const WatchCallback & watch : takeWatches(path))
                watch(response);
    }

    ZNode lookup(const std::string & path)
    {
        // The callback records each event's path in told, so tests see which events the cache
        // passed on to the caller.
        return cache.get(path, [this](const WatchResponse & response) { told.push_back(response.path); });
    }

    std::map<std::string, std::string> nodes = {{"/a", "alpha"}, {"/b", "<x>beta</x>"}};
    int32_t reads = 0;

    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<zkutil::ZooKeeper> facade = std::make_shared<ScriptedFacade>(script);
    bool have_session = true;
    // The provider runs on each lookup; clearing have_session makes it return nullptr, so later
    // lookups have no session.
    zkutil::ZooKeeperNodeCache cache{[this] { return have_session ? facade : nullptr; }};

    /// The paths of the events that the caller's callback was told of.
    std::vector<std::string> told;

private:
    size_t ops_seen = 0;
    std::set<size_t> fired_watches;
};

void expectZNode(const ZNode & node, bool exists, const std::string & contents, int32_t version)
{
    EXPECT_EQ(node.exists, exists);
    EXPECT_EQ(node.contents, contents);
    EXPECT_EQ(node.stat.version, version);
    // dataLength must equal the size of the contents, as the scripted answer sets it.
    EXPECT_EQ(node.stat.dataLength, static_cast<int32_t>(contents.size()));
}

TEST_F(NodeCacheTest, ANodeIsReadOnceUntilItChanges)
{
    expectZNode(lookup("/a"), true, "alpha", 1);
    EXPECT_EQ(newOps(), std::vector<std::string>{"get /a"});
    EXPECT_TRUE(script->calls.back().has_watch);

    expectZNode(lookup("/a"), true, "alpha", 1);
    // Served from the cache: no call reaches the session.
    EXPECT_EQ(newOps(), std::vector<std::string>{});

    nodes["/a"] = "changed";
    change("/a");
    // The change reaches the caller's callback as soon as the watch fires, before any further
    // lookup.
    EXPECT_EQ(told, std::vector<std::string>{"/a"});

    // Version 2 shows reads was bumped again, so this came from a fresh read and not from the
    // cache.
    expectZNode(lookup("/a"), true, "changed", 2);
    EXPECT_EQ(newOps(), std::vector<std::string>{"get /a"});
    EXPECT_TRUE(script->calls.back().has_watch);
}

TEST_F(NodeCacheTest, EventsBetweenTwoLookupsTellTheCallerOncePerPath)
{
    lookup("/a");
    lookup("/b");
    const std::vector<WatchCallback> watches_a = takeWatches("/a");
    ASSERT_EQ(watches_a.size(), 1u);

    /// A path already reported stale is not reported again until it is looked up.
    watches_a[0](changed("/a"));
    // The second event for the already stale "/a" is not passed on.
    watches_a[0](changed("/a"));
    change("/b");
    EXPECT_EQ(told, (std::vector<std::string>{"/a", "/b"}));

    /// A lookup, of whatever path, starts a new period for every path.
    lookup("/a");
    // "/a"'s watch fires with "/b" events; the cache goes by the event's path, and since the
    // lookup opened a new period, "/b" is reported once more, not twice.
    watches_a[0](changed("/b"));
    watches_a[0](changed("/b"));
    EXPECT_EQ(told, (std::vector<std::string>{"/a", "/b", "/b"}));
    newOps();
    lookup("/a");
    lookup("/b");
    // "/a" was re-read by the lookup above and is cached, while "/b" is stale from the events and
    // is read again.
    EXPECT_EQ(newOps(), std::vector<std::string>{"get /b"});
}

TEST_F(NodeCacheTest, AMissingNodeIsCachedAndItsCreationInvalidatesIt)
{
    expectZNode(lookup("/missing"), false, "", 0);
    // A missing node takes a get and then an exists; the absence is cached with version 0 and
    // empty contents.
    EXPECT_EQ(newOps(), (std::vector<std::string>{"get /missing", "exists /missing"}));
    expectZNode(lookup("/missing"), false, "", 0);
    EXPECT_EQ(newOps(), std::vector<std::string>{});

    nodes["/missing"] = "born";
    for (const WatchCallback & watch : takeWatches("/missing"))
        watch(event(CREATED, CONNECTED, "/missing"));
    EXPECT_EQ(told, std::vector<std::string>{"/missing"});
    // Version 1 because answers for missing paths never bumped reads.
    expectZNode(lookup("/missing"), true, "born", 1);
}

TEST_F(NodeCacheTest, ANodeCreatedBetweenTheTwoReadsIsReadWithoutAnotherWatch)
{
    // Each get with a watch fails with ZNONODE, while the exists and any plain get succeed, as if
    // the node were created between the watched get and the exists.
    script->answer = [](const Call & call)
    {
        Answer answer;
        if (call.op == "get" && call.has_watch)
            answer.error = ZNONODE;
        else
            answer.text = "late";
        answer.stat.version = 4;
        answer.stat.dataLength = 4;
        return answer;
    };
    expectZNode(lookup("/a"), true, "late", 4);
    // The node found by exists is fetched by a third call, a get without a watch, and the result
    // is then cached like any other.
    EXPECT_EQ(newOps(), (std::vector<std::string>{"get /a", "exists /a", "get /a"}));
    EXPECT_FALSE(script->calls.back().has_watch);
    expectZNode(lookup("/a"), true, "late", 4);
    EXPECT_EQ(newOps(), std::vector<std::string>{});
}

TEST_F(NodeCacheTest, SessionEventsInvalidateEverythingOnlyWhenTheSessionExpired)
{
    struct Case
    {
        const char * name;
        WatchResponse response;
        bool invalidates;
    };
    const Case cases[] = {
        {"expired", expired, true},
        {"connecting", event(SESSION, CONNECTING, ""), false},
        {"connected", event(SESSION, CONNECTED, ""), false},
        {"authentication failed", event(SESSION, AUTH_FAILED, ""), false},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh cache per case; the script's earlier watches were already taken and are not
        // fired again.
        zkutil::ZooKeeperNodeCache case_cache{[this] { return facade; }};
        std::vector<int32_t> states;
        for (const char * path : {"/a", "/b"})
            case_cache.get(path, [&](const WatchResponse & response) { states.push_back(response.state); });
        newOps();

        // Fires both of this case's watches with the case's session event.
        endSession(c.response);
        /// Each of the two watches reports the expiry.
        EXPECT_EQ(states, c.invalidates ? std::vector<int32_t>(2, EXPIRED_SESSION) : std::vector<int32_t>{});

        // Empty callbacks: here only which lookups reach the session matters.
        case_cache.get("/a", WatchCallback{});
        case_cache.get("/b", WatchCallback{});
        // Only expiry makes both paths be read again; the other session states leave the cache
        // intact and the caller untold.
        EXPECT_EQ(newOps(), (c.invalidates ? std::vector<std::string>{"get /a", "get /b"} : std::vector<std::string>{}));
    }
}

TEST_F(NodeCacheTest, WithoutASessionEveryLookupFails)
{
    // "/a" is cached first, yet once the session is gone even it is refused.
    lookup("/a");
    newOps();
    have_session = false;
    for (const char * path : {"/a", "/b"})
        EXPECT_DB_EXCEPTION(lookup(path), DB::ErrorCodes::NO_ZOOKEEPER,
            "Could not get znode: '" + std::string(path) + "'. ZooKeeper not configured.");
    // A lookup without a session fails before any call, whether or not the path is cached.
    EXPECT_EQ(newOps(), std::vector<std::string>{});

    // A provider that never gives a session fails the same way, here through the overload taking
    // an EventPtr.
    zkutil::ZooKeeperNodeCache unconfigured{[] { return nullptr; }};
    EXPECT_DB_EXCEPTION(unconfigured.get("/a", zkutil::EventPtr()), DB::ErrorCodes::NO_ZOOKEEPER,
        "Could not get znode: '/a'. ZooKeeper not configured.");
}

TEST_F(NodeCacheTest, AChangeReportedWhileThereIsNoSessionIsNotLost)
{
    expectZNode(lookup("/a"), true, "alpha", 1);
    nodes["/a"] = "changed";
    change("/a");

    // The change arrived while there was a session; the lookup that fails without one must not
    // clear the stale mark.
    have_session = false;
    EXPECT_DB_EXCEPTION(lookup("/a"), DB::ErrorCodes::NO_ZOOKEEPER, "Could not get znode: '/a'. ZooKeeper not configured.");

    have_session = true;
    // Version 2 shows the changed node was read afresh once the session was back.
    expectZNode(lookup("/a"), true, "changed", 2);

    /// The same for an expired session, which invalidates everything.
    lookup("/b");
    endSession();
    have_session = false;
    EXPECT_DB_EXCEPTION(lookup("/b"), DB::ErrorCodes::NO_ZOOKEEPER, "Could not get znode: '/b'. ZooKeeper not configured.");
    have_session = true;
    newOps();
    lookup("/a");
    lookup("/b");
    // The expiry that reached the cache before the failed lookup still makes both paths be read
    // again.
    EXPECT_EQ(newOps(), (std::vector<std::string>{"get /a", "get /b"}));
}

TEST_F(NodeCacheTest, AFailedReadIsNotCached)
{
    // Every call fails with connection loss.
    script->answer = [](const Call &)
    {
        Answer answer;
        answer.error = ZCONNECTIONLOSS;
        return answer;
    };
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        try
        {
            lookup("/a");
            ADD_FAILURE() << "no exception";
        }
        catch (const Coordination::Exception & e)
        {
            EXPECT_EQ(e.code, ZCONNECTIONLOSS);
        }
        // Each attempt reaches the session, because a failed read leaves nothing cached to answer
        // the next one.
        EXPECT_EQ(newOps(), std::vector<std::string>{"get /a"});
    }
}

TEST_F(NodeCacheTest, AnEventSetsTheGivenEvent)
{
    const auto watch_event = std::make_shared<Poco::Event>();
    // Given an EventPtr instead of a callback, the cache sets that event when the path changes.
    cache.get("/a", watch_event);
    cache.get("/b", zkutil::EventPtr());
    change("/b");
    // tryWait(0) polls without blocking: "/b"'s change does not set the event given for "/a".
    EXPECT_FALSE(watch_event->tryWait(0));
    change("/a");
    EXPECT_TRUE(watch_event->tryWait(0));
}

TEST_F(NodeCacheTest, AWatchThatFiresAfterTheCacheIsGoneDoesNothing)
{
    std::vector<WatchCallback> watches;
    {
        // The cache lives only in this block, while the watch it set outlives it.
        zkutil::ZooKeeperNodeCache short_lived{[this] { return facade; }};
        short_lived.get("/a", [this](const WatchResponse & response) { told.push_back(response.path); });
        watches = takeWatches("/a");
    }
    ASSERT_EQ(watches.size(), 1u);
    watches[0](changed("/a"));
    watches[0](expired);
    // Neither a change nor an expiry reaches the callback after the cache is destroyed.
    EXPECT_EQ(told, std::vector<std::string>{});
}

TEST_F(NodeCacheTest, EventsFromTheSessionThreadMeetLookupsOnTheCallersThread)
{
    /// The watches come on the session's thread while the owner looks nodes up: every event must
    /// either reach the caller or find its path stale already, and the next lookup sees each.
    constexpr int rounds = 200;
    // Atomic because the session thread's events and this thread's lookups can both run the
    // callback.
    std::atomic<int> told_count = 0;
    const auto count = [&](const WatchResponse &) { ++told_count; };

    for (int round = 0; round < rounds; ++round)
    {
        // After the first round, both paths are stale from the previous round's events, so these
        // lookups read again and set fresh watches.
        cache.get("/a", count);
        cache.get("/b", count);
        std::vector<std::pair<std::string, WatchCallback>> watches;
        for (const char * path : {"/a", "/b"})
            for (const WatchCallback & watch : takeWatches(path))
                watches.emplace_back(path, watch);

        nodes["/a"] = "round " + std::to_string(round);
        // Every tenth round, round % 10 == 9, fires expiries instead of changes.
        const bool expire = round % 10 == 9;
        // The watches fire on another thread while this thread looks up "/a" at the same time.
        std::thread session_thread([&]
        {
            for (const auto & [path, watch] : watches)
                watch(expire ? expired : changed(path));
        });
        /// Racing the events: served from the cache or read afresh, both are right here.
        cache.get("/a", count);
        session_thread.join();

        // After join every event has been delivered, so "/a" must show this round's contents and
        // never an older round's.
        EXPECT_EQ(cache.get("/a", count).contents, "round " + std::to_string(round));
    }
    // Each round fires events after a lookup opened a new period, so the caller is told at least
    // once per round.
    EXPECT_GE(told_count.load(), rounds);
}

}
