#pragma once

#include <Common/ConcurrentBoundedQueue.h>
#include <Common/ThreadPool.h>
#include <Common/ZooKeeper/IKeeper.h>

#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/// A coordination service inside the process, for code written against `IKeeper` that must run
/// without a server. The tree of nodes lives in memory; one pooled thread, "TestKeeperProc",
/// takes the queued requests one at a time, applies them and runs every completion and watch
/// callback. Only that thread touches the tree, the watch tables and the transaction counter.
///
/// Where it differs from a ZooKeeper server, on purpose:
/// - a sequential node's number comes from the parent's own counter, which only sequential
///   creates advance (a server takes the parent's cversion);
/// - a set raises the cversion of the node's parent;
/// - pzxid stays 0, no ACL is kept or checked, data has no size limit;
/// - watch notifications carry neither an event type nor a state;
/// - there is one session, with id 0, that lasts as long as the object: ephemeral nodes are never
///   removed, and every transaction id is taken by a request, reads included.
///
/// A change fires the watches a server fires for it: a create those of the node made (under its
/// numbered name) and the list watches of its parent; a remove the watches and list watches of the
/// node and the list watches of its parent; a set the watches of the node alone; a transaction
/// those of its parts, in order, and nothing when it fails. They are called before the request's
/// own callback.
///
/// Every request taken is answered exactly once: by the processing thread, or with
/// ZSESSIONEXPIRED when the service ends first. The end fires every registered watch, node and
/// list watches alike, with a session-expired notification. A callback may destroy the service:
/// the processing thread then ends without waiting for itself, after answering the request in
/// hand; watches that the same change fires, and whatever the end still has to answer when the
/// service ends on that thread, still get their notification or answer.

namespace Coordination
{

class TestKeeperRequest;
using TestKeeperRequestPtr = std::shared_ptr<TestKeeperRequest>;

class TestKeeper : public IKeeper
{
public:
    /// `root_path_` is put in front of every path; a trailing "/" is dropped. No node is made for
    /// it: only a create of "/" makes it. `operation_timeout` bounds the wait for room in the
    /// queue, whose overrun ends the service.
    TestKeeper(const std::string & root_path_, Poco::Timespan operation_timeout_);
    ~TestKeeper() override;

    TestKeeper(const TestKeeper &) = delete;
    TestKeeper & operator=(const TestKeeper &) = delete;

    bool isExpired() const override { return expired; }
    int64_t getSessionID() const override { return 0; }

    /// Each operation throws ZBADARGUMENTS for a path that is empty or lacks the leading "/" (the
    /// service goes on), and ZSESSIONEXPIRED or ZOPERATIONTIMEOUT when the request cannot be
    /// queued (the service ends). `acls` are ignored. A create whose node would have an empty name
    /// ("//", or "/a/" when not sequential) is answered with ZBADARGUMENTS, as by a server.
    void create(
        const std::string & path,
        const std::string & data,
        bool is_ephemeral,
        bool is_sequential,
        const ACLs & acls,
        CreateCallback callback) override;

    void remove(const std::string & path, int32_t version, RemoveCallback callback) override;

    void exists(const std::string & path, ExistsCallback callback, WatchCallback watch) override;

    void get(const std::string & path, GetCallback callback, WatchCallback watch) override;

    void set(const std::string & path, const std::string & data, int32_t version, SetCallback callback) override;

    void list(const std::string & path, ListCallback callback, WatchCallback watch) override;

    void check(const std::string & path, int32_t version, CheckCallback callback) override;

    /// Throws "Illegal command as part of multi ZooKeeper request" for a part other than a
    /// create, remove, set or check, before anything is queued; the service goes on.
    void multi(const Requests & requests, MultiCallback callback) override;

    struct Node
    {
        std::string data;
        ACLs acls;
        bool is_ephemeral = false;
        bool is_sequental = false;
        Stat stat{};
        /// The number the next sequential child receives.
        int32_t seq_num = 0;
    };

    /// Full paths, the root path in front; a node's children are found by their paths.
    using Container = std::map<std::string, Node>;
    /// Keyed by the caller's path, without the root path.
    using Watches = std::map<std::string, std::vector<WatchCallback>>;

private:
    using Clock = std::chrono::steady_clock;

    struct RequestInfo
    {
        TestKeeperRequestPtr request;
        ResponseCallback callback;
        WatchCallback watch;
        Clock::time_point time;
    };

    using RequestsQueue = ConcurrentBoundedQueue<RequestInfo>;

    /// Puts the root in front of the request's paths, then queues it or throws.
    void pushRequest(RequestInfo && info);

    void processingThread();
    /// Applies one request taken from the queue and answers it.
    void processRequest(RequestInfo & info, bool & answered);
    /// Answers a request taken from the queue but not answered, as the end of the service does;
    /// touches nothing of the service, which may be gone.
    static void answerExpired(RequestInfo & info, bool watch_filed);

    /// Ends the service: only the first call does anything. Waits for the processing thread
    /// unless called on it. Touches nothing of the service once it has called a callback.
    void finalize();

    Container container;
    std::string root_path;
    ACLs default_acls;
    Poco::Timespan operation_timeout;

    /// Makes the test of `expired` and the push one step with respect to finalize().
    std::mutex push_request_mutex;
    std::atomic<bool> expired{false};

    int64_t zxid = 0;
    Watches watches;
    Watches list_watches;

    RequestsQueue requests_queue{1};
    ThreadFromGlobalPool processing_thread;
};

}
