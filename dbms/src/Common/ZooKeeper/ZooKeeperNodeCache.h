#pragma once

#include <Common/ZooKeeper/IKeeper.h>
#include <Common/ZooKeeper/Types.h>
#include <Common/ZooKeeper/ZooKeeper.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

/// A cache of node contents that forgets a node as soon as a one-shot watch reports a change of
/// it, and everything when the session expires; the caller's own callback is told at that moment
/// so that it can read again. The cache holds no session: it asks `get_zookeeper` for the current
/// one at every lookup. `get` is to be called by one thread at a time; the watches fire on the
/// session's threads and reach the cache only through `context`, which outlives neither.

namespace zkutil
{

/// Returns the session to use, or null when there is none.
using GetZooKeeper = std::function<ZooKeeper::Ptr()>;

class ZooKeeperNodeCache
{
public:
    explicit ZooKeeperNodeCache(GetZooKeeper get_zookeeper);

    ZooKeeperNodeCache(const ZooKeeperNodeCache &) = delete;
    ZooKeeperNodeCache(ZooKeeperNodeCache &&) = default;

    struct ZNode
    {
        bool exists = false;
        std::string contents; /// empty when the node does not exist
        Coordination::Stat stat{}; /// all zero when the node does not exist
    };

    /// Returns the node, from the cache while no change of it was reported. `caller_watch_callback`
    /// (may be empty) is called, on a session thread, once for the first change of the node after
    /// this lookup and once when the session expires. Throws DB::Exception NO_ZOOKEEPER when
    /// `get_zookeeper` gives no session, also for a cached node; the facade's errors propagate.
    ZNode get(const std::string & path, Coordination::WatchCallback caller_watch_callback);

    /// As above, with a callback that sets `watch_event` (when not empty).
    ZNode get(const std::string & path, EventPtr watch_event);

private:
    /// What the watches report, for the next lookup to apply.
    struct Context
    {
        std::mutex mutex;
        std::unordered_set<std::string> invalidated_paths; /// guarded by mutex
        bool all_paths_invalidated = false; /// guarded by mutex
    };

    /// Drops from the cache what the watches reported since the last lookup.
    void applyInvalidations();

    GetZooKeeper get_zookeeper;
    std::shared_ptr<Context> context;
    std::unordered_map<std::string, ZNode> path_to_cached_znode;
};

}
