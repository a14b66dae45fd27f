#pragma once

#include <Common/ZooKeeper/IKeeper.h>
#include <Common/ZooKeeper/KeeperException.h>
#include <Common/ZooKeeper/Types.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

/// The synchronous facade over one coordination session. It owns its `Coordination::IKeeper`
/// implementation alone and turns each asynchronous call into one that waits for the reply and
/// returns results, result codes or throws `Coordination::Exception`. A facade never reconnects:
/// once its session has expired, every call fails and the owner asks for `startNewSession()`.
/// Any number of threads may call one facade at once; none may call it from inside a completion
/// or watch callback, which would wait for a reply only that thread could deliver.
/// A facade whose session is still open when the global thread pool is destroyed at exit hangs
/// the exit: the session's threads run on that pool, which joins them, and they end only with the
/// session (the facade's destruction or the session's expiry). One held in a global smart pointer
/// is such a facade, the pointer being constructed before the pool and so destroyed after it; a
/// function-local static facade, constructed after the pool, is destroyed before it.

namespace Poco
{
class Logger;
namespace Util
{
class AbstractConfiguration;
}
}

namespace zkutil
{

/// Milliseconds, for callers that name no time-outs.
inline constexpr uint32_t DEFAULT_SESSION_TIMEOUT = 30000;
inline constexpr uint32_t DEFAULT_OPERATION_TIMEOUT = 10000;

/// Largest number of removals that the removal operations put into one transaction.
inline constexpr size_t MULTI_BATCH_SIZE = 100;

class ZooKeeper
{
public:
    using Ptr = std::shared_ptr<ZooKeeper>;

    /// Opens a session with the servers of `hosts` ("host:port" elements joined by ","), or an
    /// in-memory service for the implementation "testkeeper". Time-outs are in milliseconds and
    /// must be positive. A non-empty `chroot` must name an existing node.
    ZooKeeper(
        const std::string & hosts,
        const std::string & identity,
        int32_t session_timeout_ms,
        int32_t operation_timeout_ms,
        const std::string & chroot,
        const std::string & implementation);

    /// Opens a session as configured by the section `config_name`: its `node*` children (each with
    /// `host` and `port`, in a random order), `session_timeout_ms`, `operation_timeout_ms`,
    /// `identity`, `root` and `implementation`; any other child is refused.
    ZooKeeper(const Poco::Util::AbstractConfiguration & config, const std::string & config_name);

    ZooKeeper(const ZooKeeper &) = delete;
    ZooKeeper & operator=(const ZooKeeper &) = delete;

    /// Ends the implementation: outstanding requests complete with an error, watches fire.
    ~ZooKeeper();

    /// Returns a facade with a session of its own over the same servers, identity, time-outs and
    /// root; always a network session.
    Ptr startNewSession() const;

    /// Returns the path actually created (with the counter of a sequential node).
    std::string create(const std::string & path, const std::string & data, int32_t mode);

    /// Returns ZOK, ZNONODE, ZNODEEXISTS or ZNOCHILDRENFOREPHEMERALS; throws for other codes.
    int32_t tryCreate(const std::string & path, const std::string & data, int32_t mode, std::string & path_created);
    int32_t tryCreate(const std::string & path, const std::string & data, int32_t mode);

    /// Creates a persistent node unless it exists.
    void createIfNotExists(const std::string & path, const std::string & data);

    /// Creates every missing ancestor of `path` as a persistent node with empty data, but not
    /// `path` itself.
    void createAncestors(const std::string & path);

    /// Replaces the data of an existing node (any version, its kind kept), or creates it.
    void createOrUpdate(const std::string & path, const std::string & data, int32_t mode);

    void remove(const std::string & path, int32_t version = -1);

    /// Returns ZOK, ZNONODE, ZBADVERSION or ZNOTEMPTY; throws for other codes.
    int32_t tryRemove(const std::string & path, int32_t version = -1);

    /// Returns whether the node exists; `watch` is set by the next change of it.
    bool exists(const std::string & path, Coordination::Stat * stat = nullptr, const EventPtr & watch = nullptr);
    bool existsWatch(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback);

    /// Returns the node's data; a missing node throws ZNONODE.
    std::string get(const std::string & path, Coordination::Stat * stat = nullptr, const EventPtr & watch = nullptr);
    std::string getWatch(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback);

    /// Returns true and fills `res` when the node exists, false for a missing one; the code (ZOK
    /// or ZNONODE) goes to `*return_code`. Throws for other codes.
    bool tryGet(
        const std::string & path,
        std::string & res,
        Coordination::Stat * stat = nullptr,
        const EventPtr & watch = nullptr,
        int32_t * return_code = nullptr);
    bool tryGetWatch(
        const std::string & path,
        std::string & res,
        Coordination::Stat * stat,
        const Coordination::WatchCallback & watch_callback,
        int32_t * return_code = nullptr);

    void set(const std::string & path, const std::string & data, int32_t version = -1, Coordination::Stat * stat = nullptr);

    /// Returns ZOK, ZNONODE or ZBADVERSION; throws for other codes.
    int32_t trySet(const std::string & path, const std::string & data, int32_t version = -1, Coordination::Stat * stat = nullptr);

    /// Returns the names of the node's children.
    Strings getChildren(const std::string & path, Coordination::Stat * stat = nullptr, const EventPtr & watch = nullptr);
    Strings getChildrenWatch(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback);

    /// Returns ZOK or ZNONODE; throws for other codes.
    int32_t tryGetChildren(
        const std::string & path, Strings & res, Coordination::Stat * stat = nullptr, const EventPtr & watch = nullptr);
    int32_t tryGetChildrenWatch(
        const std::string & path, Strings & res, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback);

    /// Returns the responses of a transaction that succeeded; a user error throws
    /// KeeperMultiException, any other failure Coordination::Exception.
    Coordination::Responses multi(const Coordination::Requests & requests);

    /// Returns ZOK or a user error with `responses` filled; throws for other codes.
    int32_t tryMulti(const Coordination::Requests & requests, Coordination::Responses & responses);

    /// Returns the transaction's code, whatever it is, also that of a Coordination::Exception
    /// thrown when the transaction cannot be started.
    int32_t tryMultiNoThrow(const Coordination::Requests & requests, Coordination::Responses & responses);

    /// Removes every child of `path`; the children must have none of their own.
    void removeChildren(const std::string & path);

    /// Removes `path` with its whole subtree, in transactions of at most MULTI_BATCH_SIZE removals.
    void removeRecursive(const std::string & path);

    /// As removeRecursive, but nodes that are missing or change meanwhile end it quietly.
    void tryRemoveRecursive(const std::string & path);

    /// The future forms: each queues one request and returns at once. A code outside the call's
    /// accepted set makes the future throw Coordination::Exception with the path as its message
    /// (for asyncMulti the code's text alone); a tolerated failure arrives as the response's
    /// `error`. A request that cannot be queued throws from the call itself.
    using FutureCreate = std::future<Coordination::CreateResponse>;
    using FutureGet = std::future<Coordination::GetResponse>;
    using FutureExists = std::future<Coordination::ExistsResponse>;
    using FutureGetChildren = std::future<Coordination::ListResponse>;
    using FutureSet = std::future<Coordination::SetResponse>;
    using FutureRemove = std::future<Coordination::RemoveResponse>;
    using FutureMulti = std::future<Coordination::MultiResponse>;

    FutureCreate asyncCreate(const std::string & path, const std::string & data, int32_t mode);
    FutureGet asyncGet(const std::string & path);
    /// Also fulfilled for ZNONODE.
    FutureGet asyncTryGet(const std::string & path);
    /// Also fulfilled for ZNONODE.
    FutureExists asyncExists(const std::string & path);
    FutureGetChildren asyncGetChildren(const std::string & path);
    FutureSet asyncSet(const std::string & path, const std::string & data, int32_t version = -1);
    FutureRemove asyncRemove(const std::string & path, int32_t version = -1);
    /// Also fulfilled for ZNONODE, ZBADVERSION and ZNOTEMPTY.
    FutureRemove asyncTryRemove(const std::string & path, int32_t version = -1);
    FutureMulti asyncMulti(const Coordination::Requests & ops);
    /// Fulfilled whatever the transaction's code.
    FutureMulti tryAsyncMulti(const Coordination::Requests & ops);

    /// Returns once `path` does not exist, watching it meanwhile. A failed request or a watch
    /// notification with an error (the end of the session) throws Coordination::Exception
    /// "<error text>, path: <path>".
    void waitForDisappear(const std::string & path);

    static std::string error2string(int32_t code);

    /// True once the session has ended, for good.
    bool expired();

    int64_t getClientID();

protected:
    /// Runs the facade over an implementation the caller made: for tests that script one.
    explicit ZooKeeper(std::unique_ptr<Coordination::IKeeper> impl_);

private:
    void init(
        const std::string & implementation,
        const std::string & hosts_,
        const std::string & identity_,
        int32_t session_timeout_ms_,
        int32_t operation_timeout_ms_,
        const std::string & chroot_);

    void removeChildrenRecursive(const std::string & path);
    void tryRemoveChildrenRecursive(const std::string & path);

    /// Each waits for the implementation's reply and returns its code; outputs are written only
    /// for ZOK.
    int32_t createImpl(const std::string & path, const std::string & data, int32_t mode, std::string & path_created);
    int32_t removeImpl(const std::string & path, int32_t version);
    int32_t existsImpl(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback);
    int32_t getImpl(
        const std::string & path, std::string & res, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback);
    int32_t setImpl(const std::string & path, const std::string & data, int32_t version, Coordination::Stat * stat);
    int32_t getChildrenImpl(
        const std::string & path, Strings & res, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback);
    int32_t multiImpl(const Coordination::Requests & requests, Coordination::Responses & responses);

    std::unique_ptr<Coordination::IKeeper> impl;

    std::string hosts;
    std::string identity;
    int32_t session_timeout_ms = 0;
    int32_t operation_timeout_ms = 0;
    std::string chroot;

    /// Not taken by any operation: the implementation does its own locking.
    std::mutex mutex;

    Poco::Logger * log = nullptr;
};

/// Builders of the records that a transaction is made of. `create_mode` is a CreateMode value.
Coordination::RequestPtr makeCreateRequest(const std::string & path, const std::string & data, int create_mode);
Coordination::RequestPtr makeRemoveRequest(const std::string & path, int version);
Coordination::RequestPtr makeSetRequest(const std::string & path, const std::string & data, int version);
Coordination::RequestPtr makeCheckRequest(const std::string & path, int version);

}
