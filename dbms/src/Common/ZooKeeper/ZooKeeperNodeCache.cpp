/*
 * Serves node reads from a map keyed by path and keeps it current through one-shot watches set on
 * each miss. Each lookup first drains what the watch callbacks recorded in the shared context
 * under its mutex, then reads a missing entry through the current session. The callbacks reach
 * only the context and the caller's callback, so the map itself is touched by the calling thread
 * alone.
 */
#include <Common/ZooKeeper/ZooKeeperNodeCache.h>

#include <Common/Exception.h>

#include <utility>

namespace DB::ErrorCodes
{
extern const int NO_ZOOKEEPER;
}

namespace zkutil
{

ZooKeeperNodeCache::ZooKeeperNodeCache(GetZooKeeper get_zookeeper_)
    : get_zookeeper(std::move(get_zookeeper_))
    , context(std::make_shared<Context>())
{
}

ZooKeeperNodeCache::ZNode ZooKeeperNodeCache::get(const std::string & path, EventPtr watch_event)
{
    // Left empty when no event is given; the watch then records invalidations without telling
    // anyone.
    Coordination::WatchCallback callback;
    if (watch_event)
        callback = [watch_event](const Coordination::WatchResponse &) { watch_event->set(); };
    return get(path, std::move(callback));
}

void ZooKeeperNodeCache::applyInvalidations()
{
    // Swapped out under the lock so the erasures below run without holding it; a watch firing
    // meanwhile lands in the fresh set for the next lookup.
    std::unordered_set<std::string> invalidated_paths;
    {
        std::lock_guard lock(context->mutex);
        // Cleared before the single paths are applied; an expiry also empties the reported set, so
        // only paths reported after it remain to erase.
        if (context->all_paths_invalidated)
        {
            path_to_cached_znode.clear();
            context->all_paths_invalidated = false;
        }
        invalidated_paths.swap(context->invalidated_paths);
    }
    for (const std::string & invalidated_path : invalidated_paths)
        path_to_cached_znode.erase(invalidated_path);
}

ZooKeeperNodeCache::ZNode ZooKeeperNodeCache::get(const std::string & path, Coordination::WatchCallback caller_watch_callback)
{
    /// Applied before the session is asked for: a lookup that then fails for want of a session
    /// must not lose them, or a stale entry would be served for good.
    applyInvalidations();

    const ZooKeeper::Ptr zookeeper = get_zookeeper();
    if (!zookeeper)
        throw DB::Exception("Could not get znode: '" + path + "'. ZooKeeper not configured.", DB::ErrorCodes::NO_ZOOKEEPER);

    // A hit sets no new watch: the one set when the entry was filled has not fired, or the erasure
    // above would have removed it.
    if (auto cached = path_to_cached_znode.find(path); cached != path_to_cached_znode.end())
        return cached->second;

    /// The session may call it after the cache is gone.
    auto watch_callback = [weak_context = std::weak_ptr<Context>(context), caller_watch_callback = std::move(caller_watch_callback)](
                              const Coordination::WatchResponse & response)
    {
        // Other session events, such as a disconnect, neither invalidate nor reach the caller.
        if (response.type == Coordination::SESSION && response.state != Coordination::EXPIRED_SESSION)
            return;

        const std::shared_ptr<Context> owned_context = weak_context.lock();
        if (!owned_context)
            return;

        bool changed = false;
        {
            std::lock_guard lock(owned_context->mutex);
            if (response.type != Coordination::SESSION)
            {
                // A path already pending is not reported to the caller again until a lookup has
                // applied it.
                changed = owned_context->invalidated_paths.insert(response.path).second;
            }
            else
            {
                owned_context->invalidated_paths.clear();
                owned_context->all_paths_invalidated = true;
                changed = true;
            }
        }
        if (changed && caller_watch_callback)
            caller_watch_callback(response);
    };

    ZNode result;
    result.exists = zookeeper->tryGetWatch(path, result.contents, &result.stat, watch_callback);
    if (!result.exists)
    {
        /// A missing node leaves no watch: watch for its creation instead.
        result.exists = zookeeper->existsWatch(path, &result.stat, watch_callback);
        /// Created in between; the watch is set already.
        if (result.exists)
            result.exists = zookeeper->tryGet(path, result.contents, &result.stat);
    }

    // A missing node is cached too, as not existing with empty contents, until its creation watch
    // fires.
    path_to_cached_znode.emplace(path, result);
    return result;
}

}
