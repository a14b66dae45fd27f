/*
 * Wraps a coordination client behind blocking, try-and-return-code and future-returning calls.
 * init picks the client: the network one, or the in-process TestKeeper. Each blocking call goes
 * through an *Impl method, which passes the client a callback that copies the response into locals
 * and sets a Poco::Event, then waits on that event. The try* variants return the codes a caller is
 * expected to handle and throw on any other code; the plain variants throw on anything but ZOK.
 * Async variants build their callbacks with settle, so errors reach the caller through the future.
 * Recursive removal walks the tree and deletes children in multi batches.
 */
#include <Common/ZooKeeper/ZooKeeper.h>

#include <Common/ZooKeeper/TestKeeper.h>
#include <Common/ZooKeeper/ZooKeeperArgs.h>
#include <Common/ZooKeeper/ZooKeeperImpl.h>

#include <Poco/Event.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

namespace DB::ErrorCodes
{
extern const int NOT_IMPLEMENTED;
}

namespace zkutil
{

using Coordination::ZBADARGUMENTS;
using Coordination::ZNOCHILDRENFOREPHEMERALS;
using Coordination::ZNODEEXISTS;
using Coordination::ZNONODE;
using Coordination::ZOK;

// Accepts 1 up to the int32 maximum of milliseconds; for example 0 or -5 throws ZBADARGUMENTS,
// with the setting's name in the message.
void checkTimeout(const std::string & name, int64_t value_ms)
{
    constexpr int32_t max_timeout_ms = std::numeric_limits<int32_t>::max();
    if (value_ms <= 0 || value_ms > max_timeout_ms)
        throw Coordination::Exception(
            name + " must be from 1 to " + std::to_string(max_timeout_ms) + " milliseconds, but got " + std::to_string(value_ms),
            ZBADARGUMENTS);
}

namespace
{

// Widens to TimeDiff before scaling to microseconds, so a large value such as 2,000,000,000 ms
// does not overflow int32; 30000 ms becomes 30,000,000 µs.
Poco::Timespan millisecondsToTimespan(int32_t milliseconds)
{
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(milliseconds) * 1000);
}

// A null event yields an empty callback. Otherwise the lambda holds its own reference to the
// event, so the watch may still fire after the caller has dropped its pointer.
Coordination::WatchCallback callbackForEvent(const EventPtr & watch)
{
    if (!watch)
        return {};
    return [watch](const Coordination::WatchResponse &) { watch->set(); };
}

void check(int32_t code, const std::string & path)
{
    if (code != ZOK)
        throw Coordination::Exception(code, path);
}

/// The completion callback of a future call: it fulfils `promise` with a response whose code
/// `accepts` takes, and otherwise stores the exception `failure` makes of the code.
template <typename Response, typename Accepts, typename Failure>
std::function<void(const Response &)> settle(const std::shared_ptr<std::promise<Response>> & promise, Accepts accepts, Failure failure)
{
    // The lambda holds the promise by shared_ptr, so the promise outlives the method that returned
    // the future. Each call of the callback either sets a value or stores an exception.
    return [promise, accepts, failure](const Response & response)
    {
        if (accepts(response.error))
            promise->set_value(response);
        else
            promise->set_exception(std::make_exception_ptr(failure(response.error)));
    };
}

/// The failure of a future call on one node: the path, then the code's text.
auto failureAt(const std::string & path)
{
    return [path](int32_t code) { return Coordination::Exception(path, code); };
}

bool isOk(int32_t code)
{
    return code == ZOK;
}

bool isOkOrNoNode(int32_t code)
{
    return code == ZOK || code == ZNONODE;
}

/// What waitForDisappear shares with its callbacks, which may outlive the wait.
struct WaitForDisappearState
{
    // Atomics because the callbacks write these fields on the client's thread while
    // waitForDisappear reads them on its own.
    std::atomic<int32_t> code{0};
    std::atomic<int32_t> event_type{0};
    // Autoreset: each wait consumes one set, so a set left over from one round wakes the next wait
    // at once.
    Poco::Event event{Poco::Event::EVENT_AUTORESET};
};

/// The root's children are "/name", not "//name", which no service accepts.
std::string childPath(const std::string & path, const std::string & name)
{
    // "/" with "a" gives "/a"; "/x" with "a" gives "/x/a".
    return (path == "/" ? std::string() : path) + "/" + name;
}

}


ZooKeeper::ZooKeeper(
    const std::string & hosts_,
    const std::string & identity_,
    int32_t session_timeout_ms_,
    int32_t operation_timeout_ms_,
    const std::string & chroot_,
    const std::string & implementation)
{
    init(implementation, hosts_, identity_, session_timeout_ms_, operation_timeout_ms_, chroot_);
}

// Takes a ready client as it is; the connection parameters that init would store stay unset.
ZooKeeper::ZooKeeper(std::unique_ptr<Coordination::IKeeper> impl_)
    : impl(std::move(impl_))
    , log(&Poco::Logger::get("ZooKeeper"))
{
}

ZooKeeper::~ZooKeeper() = default;

void ZooKeeper::init(
    const std::string & implementation,
    const std::string & hosts_,
    const std::string & identity_,
    int32_t session_timeout_ms_,
    int32_t operation_timeout_ms_,
    const std::string & chroot_)
{
    // The parameters are kept so that startNewSession can open a session with the same settings.
    log = &Poco::Logger::get("ZooKeeper");
    hosts = hosts_;
    identity = identity_;
    session_timeout_ms = session_timeout_ms_;
    operation_timeout_ms = operation_timeout_ms_;
    chroot = chroot_;

    // Validated before any client is built, so a bad timeout leaves impl empty.
    checkTimeout("session_timeout_ms", session_timeout_ms);
    checkTimeout("operation_timeout_ms", operation_timeout_ms);

    if (implementation == "zookeeper")
    {
        if (hosts.empty())
            throw Coordination::Exception("No addresses passed to ZooKeeper constructor.", ZBADARGUMENTS);

        std::vector<std::string> addresses_strings;
        // "a:2181,,b:2181" splits into three entries, the middle one empty, which is reported as
        // position 2 below.
        boost::algorithm::split(addresses_strings, hosts, boost::algorithm::is_any_of(","));

        Coordination::ZooKeeper::Addresses addresses;
        addresses.reserve(addresses_strings.size());
        for (size_t i = 0; i < addresses_strings.size(); ++i)
        {
            const std::string & address_string = addresses_strings[i];
            /// The address parser would refuse it with nothing but its own assertion text.
            if (address_string.empty())
                throw Coordination::Exception(
                    "Empty address at position " + std::to_string(i + 1) + " of the host list " + hosts, ZBADARGUMENTS);
            // A DNS failure on one address is logged and that address is skipped; any other
            // exception from the address parser propagates. Construction fails only when no
            // address is left.
            try
            {
                addresses.emplace_back(address_string);
            }
            catch (const Poco::Net::DNSException & e)
            {
                log->error("Cannot use ZooKeeper address " + address_string + ", reason: " + e.displayText());
            }
        }

        if (addresses.empty())
            throw Coordination::Exception("Cannot use any of provided ZooKeeper addresses", ZBADARGUMENTS);

        // A non-empty identity selects the "digest" scheme. The fixed Timespan(1, 0) is one
        // second.
        impl = std::make_unique<Coordination::ZooKeeper>(
            addresses,
            chroot,
            identity.empty() ? "" : "digest",
            identity,
            millisecondsToTimespan(session_timeout_ms),
            Poco::Timespan(1, 0),
            millisecondsToTimespan(operation_timeout_ms));

        if (log->trace())
            log->trace("initialized, hosts: " + hosts + (chroot.empty() ? "" : ", chroot: " + chroot));
    }
    else if (implementation == "testkeeper")
    {
        // Only chroot and the operation timeout reach TestKeeper; hosts, identity and the session
        // timeout go unused.
        impl = std::make_unique<Coordination::TestKeeper>(chroot, millisecondsToTimespan(operation_timeout_ms));
    }
    else
        throw DB::Exception("Unknown implementation of coordination service: " + implementation, DB::ErrorCodes::NOT_IMPLEMENTED);

    // "/" is resolved under chroot, so this tests that the chroot node itself exists. exists
    // throws on any code other than ZOK or ZNONODE.
    if (!chroot.empty() && !exists("/"))
        throw Coordination::Exception(
            "Zookeeper root doesn't exist. You should create root node " + chroot + " before start.", ZNONODE);
}

ZooKeeper::Ptr ZooKeeper::startNewSession() const
{
    // Always requests the "zookeeper" implementation, whichever implementation init used for this
    // object.
    return std::make_shared<ZooKeeper>(hosts, identity, session_timeout_ms, operation_timeout_ms, chroot, "zookeeper");
}


int32_t ZooKeeper::createImpl(const std::string & path, const std::string & data, int32_t mode, std::string & path_created)
{
    // The callback captures these locals by reference, so the wait below must not return before
    // the callback has run. Every *Impl method relies on this.
    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::CreateResponse & response)
    {
        code = response.error;
        if (code == ZOK)
            path_created = response.path_created;
        event.set();
    };
    // Bit 0 marks ephemeral and bit 1 sequential: mode 3 gives both flags, mode 2 sequential only.
    const bool is_ephemeral = (mode & 1) != 0;
    const bool is_sequential = (mode & 2) != 0;
    impl->create(path, data, is_ephemeral, is_sequential, {}, callback);
    event.wait();
    return code;
}

int32_t ZooKeeper::removeImpl(const std::string & path, int32_t version)
{
    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::RemoveResponse & response)
    {
        // code starts at 0 and is overwritten only by a non-ZOK error.
        if (response.error != ZOK)
            code = response.error;
        event.set();
    };
    impl->remove(path, version, callback);
    event.wait();
    return code;
}

int32_t ZooKeeper::existsImpl(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback)
{
    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::ExistsResponse & response)
    {
        code = response.error;
        if (code == ZOK && stat)
            *stat = response.stat;
        event.set();
    };
    impl->exists(path, callback, watch_callback);
    event.wait();
    return code;
}

int32_t ZooKeeper::getImpl(
    const std::string & path, std::string & res, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback)
{
    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::GetResponse & response)
    {
        code = response.error;
        if (code == ZOK)
        {
            res = response.data;
            if (stat)
                *stat = response.stat;
        }
        event.set();
    };
    impl->get(path, callback, watch_callback);
    event.wait();
    return code;
}

int32_t ZooKeeper::setImpl(const std::string & path, const std::string & data, int32_t version, Coordination::Stat * stat)
{
    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::SetResponse & response)
    {
        code = response.error;
        if (code == ZOK && stat)
            *stat = response.stat;
        event.set();
    };
    impl->set(path, data, version, callback);
    event.wait();
    return code;
}

int32_t ZooKeeper::getChildrenImpl(
    const std::string & path, Strings & res, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback)
{
    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::ListResponse & response)
    {
        code = response.error;
        if (code == ZOK)
        {
            res = response.names;
            if (stat)
                *stat = response.stat;
        }
        event.set();
    };
    impl->list(path, callback, watch_callback);
    event.wait();
    return code;
}

int32_t ZooKeeper::multiImpl(const Coordination::Requests & requests, Coordination::Responses & responses)
{
    // An empty batch returns ZOK without calling the client, and responses is left untouched.
    if (requests.empty())
        return ZOK;

    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::MultiResponse & response)
    {
        code = response.error;
        // Copied whatever the code, so the per-part results of a failed transaction reach the
        // caller.
        responses = response.responses;
        event.set();
    };
    impl->multi(requests, callback);
    event.wait();
    return code;
}


std::string ZooKeeper::create(const std::string & path, const std::string & data, int32_t mode)
{
    std::string path_created;
    check(tryCreate(path, data, mode, path_created), path);
    return path_created;
}

int32_t ZooKeeper::tryCreate(const std::string & path, const std::string & data, int32_t mode, std::string & path_created)
{
    const int32_t code = createImpl(path, data, mode, path_created);
    // Expected outcomes are returned: ZNODEEXISTS for a taken name, ZNONODE for a missing parent,
    // ZNOCHILDRENFOREPHEMERALS under an ephemeral node. Anything else, such as session expiry,
    // throws.
    if (!(code == ZOK || code == ZNONODE || code == ZNODEEXISTS || code == ZNOCHILDRENFOREPHEMERALS))
        throw Coordination::Exception(code, path);
    return code;
}

int32_t ZooKeeper::tryCreate(const std::string & path, const std::string & data, int32_t mode)
{
    std::string path_created;
    return tryCreate(path, data, mode, path_created);
}

void ZooKeeper::createIfNotExists(const std::string & path, const std::string & data)
{
    std::string path_created;
    const int32_t code = createImpl(path, data, CreateMode::Persistent, path_created);
    // Only an existing node is tolerated; a missing parent (ZNONODE) throws.
    if (code == ZOK || code == ZNODEEXISTS)
        return;
    throw Coordination::Exception(code, path);
}

void ZooKeeper::createAncestors(const std::string & path)
{
    // Starts searching at 1 to skip the leading "/". "/a/b/c" creates "/a", then "/a/b", but never
    // "/a/b/c" itself; "/a" creates nothing.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        createIfNotExists(path.substr(0, pos), "");
}

void ZooKeeper::createOrUpdate(const std::string & path, const std::string & data, int32_t mode)
{
    // Version -1 matches any version, so the set succeeds whenever the node exists; create runs
    // only on ZNONODE.
    const int32_t code = trySet(path, data, -1);
    if (code == ZNONODE)
        create(path, data, mode);
    else
        check(code, path);
}

void ZooKeeper::remove(const std::string & path, int32_t version)
{
    check(tryRemove(path, version), path);
}

int32_t ZooKeeper::tryRemove(const std::string & path, int32_t version)
{
    const int32_t code = removeImpl(path, version);
    // ZNOTEMPTY is returned for a node that still has children, and ZBADVERSION when the version
    // does not match.
    if (!(code == ZOK || code == ZNONODE || code == Coordination::ZBADVERSION || code == Coordination::ZNOTEMPTY))
        throw Coordination::Exception(code, path);
    return code;
}

bool ZooKeeper::exists(const std::string & path, Coordination::Stat * stat, const EventPtr & watch)
{
    return existsWatch(path, stat, callbackForEvent(watch));
}

bool ZooKeeper::existsWatch(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback)
{
    const int32_t code = existsImpl(path, stat, watch_callback);
    if (!(code == ZOK || code == ZNONODE))
        throw Coordination::Exception(code, path);
    return code == ZOK;
}

std::string ZooKeeper::get(const std::string & path, Coordination::Stat * stat, const EventPtr & watch)
{
    return getWatch(path, stat, callbackForEvent(watch));
}

std::string ZooKeeper::getWatch(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback)
{
    int32_t code = 0;
    std::string res;
    // tryGetWatch returns false only on ZNONODE, so the exception below always carries that code.
    if (tryGetWatch(path, res, stat, watch_callback, &code))
        return res;
    throw Coordination::Exception("Can't get data for node " + path + ": node doesn't exist", code);
}

bool ZooKeeper::tryGet(const std::string & path, std::string & res, Coordination::Stat * stat, const EventPtr & watch, int32_t * return_code)
{
    return tryGetWatch(path, res, stat, callbackForEvent(watch), return_code);
}

bool ZooKeeper::tryGetWatch(
    const std::string & path,
    std::string & res,
    Coordination::Stat * stat,
    const Coordination::WatchCallback & watch_callback,
    int32_t * return_code)
{
    const int32_t code = getImpl(path, res, stat, watch_callback);
    if (!(code == ZOK || code == ZNONODE))
        throw Coordination::Exception(code, path);
    // return_code is optional; null skips the report.
    if (return_code)
        *return_code = code;
    return code == ZOK;
}

void ZooKeeper::set(const std::string & path, const std::string & data, int32_t version, Coordination::Stat * stat)
{
    check(trySet(path, data, version, stat), path);
}

int32_t ZooKeeper::trySet(const std::string & path, const std::string & data, int32_t version, Coordination::Stat * stat)
{
    const int32_t code = setImpl(path, data, version, stat);
    if (!(code == ZOK || code == ZNONODE || code == Coordination::ZBADVERSION))
        throw Coordination::Exception(code, path);
    return code;
}

Strings ZooKeeper::getChildren(const std::string & path, Coordination::Stat * stat, const EventPtr & watch)
{
    Strings res;
    check(tryGetChildren(path, res, stat, watch), path);
    return res;
}

Strings ZooKeeper::getChildrenWatch(const std::string & path, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback)
{
    Strings res;
    check(tryGetChildrenWatch(path, res, stat, watch_callback), path);
    return res;
}

int32_t ZooKeeper::tryGetChildren(const std::string & path, Strings & res, Coordination::Stat * stat, const EventPtr & watch)
{
    return tryGetChildrenWatch(path, res, stat, callbackForEvent(watch));
}

int32_t ZooKeeper::tryGetChildrenWatch(
    const std::string & path, Strings & res, Coordination::Stat * stat, const Coordination::WatchCallback & watch_callback)
{
    // The code is returned rather than a bool, so callers compare it with ZOK.
    const int32_t code = getChildrenImpl(path, res, stat, watch_callback);
    if (!(code == ZOK || code == ZNONODE))
        throw Coordination::Exception(code, path);
    return code;
}

ZooKeeper::FutureCreate ZooKeeper::asyncCreate(const std::string & path, const std::string & data, int32_t mode)
{
    auto promise = std::make_shared<std::promise<Coordination::CreateResponse>>();
    auto future = promise->get_future();
    const bool is_ephemeral = (mode & 1) != 0;
    const bool is_sequential = (mode & 2) != 0;
    // Failures surface from future.get(). A client that throws while queuing throws from this call
    // itself, as TestKeeper does for a malformed path.
    impl->create(path, data, is_ephemeral, is_sequential, {}, settle(promise, isOk, failureAt(path)));
    return future;
}

ZooKeeper::FutureGet ZooKeeper::asyncGet(const std::string & path)
{
    auto promise = std::make_shared<std::promise<Coordination::GetResponse>>();
    auto future = promise->get_future();
    impl->get(path, settle(promise, isOk, failureAt(path)), {});
    return future;
}

ZooKeeper::FutureGet ZooKeeper::asyncTryGet(const std::string & path)
{
    auto promise = std::make_shared<std::promise<Coordination::GetResponse>>();
    auto future = promise->get_future();
    // ZNONODE fulfils the future; the caller must inspect response.error.
    impl->get(path, settle(promise, isOkOrNoNode, failureAt(path)), {});
    return future;
}

ZooKeeper::FutureExists ZooKeeper::asyncExists(const std::string & path)
{
    auto promise = std::make_shared<std::promise<Coordination::ExistsResponse>>();
    auto future = promise->get_future();
    impl->exists(path, settle(promise, isOkOrNoNode, failureAt(path)), {});
    return future;
}

ZooKeeper::FutureGetChildren ZooKeeper::asyncGetChildren(const std::string & path)
{
    auto promise = std::make_shared<std::promise<Coordination::ListResponse>>();
    auto future = promise->get_future();
    impl->list(path, settle(promise, isOk, failureAt(path)), {});
    return future;
}

ZooKeeper::FutureSet ZooKeeper::asyncSet(const std::string & path, const std::string & data, int32_t version)
{
    auto promise = std::make_shared<std::promise<Coordination::SetResponse>>();
    auto future = promise->get_future();
    impl->set(path, data, version, settle(promise, isOk, failureAt(path)));
    return future;
}

ZooKeeper::FutureRemove ZooKeeper::asyncRemove(const std::string & path, int32_t version)
{
    auto promise = std::make_shared<std::promise<Coordination::RemoveResponse>>();
    auto future = promise->get_future();
    impl->remove(path, version, settle(promise, isOk, failureAt(path)));
    return future;
}

ZooKeeper::FutureRemove ZooKeeper::asyncTryRemove(const std::string & path, int32_t version)
{
    auto promise = std::make_shared<std::promise<Coordination::RemoveResponse>>();
    auto future = promise->get_future();
    // Mirrors tryRemove: these four codes fulfil the future, and any other code becomes the
    // future's exception.
    const auto accepts = [](int32_t code)
    { return code == ZOK || code == ZNONODE || code == Coordination::ZBADVERSION || code == Coordination::ZNOTEMPTY; };
    impl->remove(path, version, settle(promise, accepts, failureAt(path)));
    return future;
}

ZooKeeper::FutureMulti ZooKeeper::asyncMulti(const Coordination::Requests & ops)
{
    auto promise = std::make_shared<std::promise<Coordination::MultiResponse>>();
    auto future = promise->get_future();
    // The exception carries only the code, since the parts may name different paths.
    impl->multi(ops, settle(promise, isOk, [](int32_t code) { return Coordination::Exception(code); }));
    return future;
}

ZooKeeper::FutureMulti ZooKeeper::tryAsyncMulti(const Coordination::Requests & ops)
{
    auto promise = std::make_shared<std::promise<Coordination::MultiResponse>>();
    auto future = promise->get_future();
    // Every code fulfils the future, a failing one included; the caller reads response.error.
    impl->multi(ops, [promise](const Coordination::MultiResponse & response) { promise->set_value(response); });
    return future;
}

void ZooKeeper::waitForDisappear(const std::string & path)
{
    // Shared rather than local because watches from earlier rounds may fire after this method has
    // returned.
    const auto state = std::make_shared<WaitForDisappearState>();

    while (true)
    {
        /// While the node exists only its watch sets the event.
        auto callback = [state](const Coordination::ExistsResponse & response)
        {
            // ZNONODE means the node is already gone, and it ends the wait. An error ends it with
            // an exception. On ZOK only the watch wakes the loop.
            state->code = response.error;
            if (state->code != ZOK)
                state->event.set();
        };
        /// A watch of an earlier round that fires after the wait has ended finds the code set.
        auto watch = [state](const Coordination::WatchResponse & response)
        {
            // Once the code is no longer ZOK, the wait is over or ending, so late watches do
            // nothing.
            if (state->code != ZOK)
                return;
            state->code = response.error;
            if (response.error == ZOK)
                state->event_type = response.type;
            state->event.set();
        };

        // Every round registers a fresh watch, because a watch fires only once and a data change
        // wakes the loop without ending it.
        impl->exists(path, callback, watch);
        state->event.wait();

        if (state->code == ZNONODE)
            return;
        if (state->code != ZOK)
            throw Coordination::Exception(state->code, path);
        // Any other event, such as a data change, loops and checks existence again.
        if (state->event_type == Coordination::DELETED)
            return;
    }
}


std::string ZooKeeper::error2string(int32_t code)
{
    return Coordination::errorMessage(code);
}

bool ZooKeeper::expired()
{
    return impl->isExpired();
}

int64_t ZooKeeper::getClientID()
{
    return impl->getSessionID();
}


Coordination::Responses ZooKeeper::multi(const Coordination::Requests & requests)
{
    Coordination::Responses responses;
    const int32_t code = multiImpl(requests, responses);
    // The requests go along with the responses, so the check can match each response to its part.
    KeeperMultiException::check(code, requests, responses);
    return responses;
}

int32_t ZooKeeper::tryMulti(const Coordination::Requests & requests, Coordination::Responses & responses)
{
    const int32_t code = multiImpl(requests, responses);
    // Errors that Coordination::isUserError classifies as the caller's (e.g. a failed check) are
    // returned; the others throw.
    if (code != ZOK && !Coordination::isUserError(code))
        throw Coordination::Exception(code);
    return code;
}

int32_t ZooKeeper::tryMultiNoThrow(const Coordination::Requests & requests, Coordination::Responses & responses)
{
    try
    {
        // Catches only Coordination::Exception, such as one thrown while queuing; exceptions of
        // other types still propagate.
        return multiImpl(requests, responses);
    }
    catch (const Coordination::Exception & e)
    {
        return e.code;
    }
}

void ZooKeeper::removeChildren(const std::string & path)
{
    // Removes one level only: a child that has children of its own makes multi throw. Each batch
    // of at most MULTI_BATCH_SIZE is applied as one transaction.
    Strings children = getChildren(path);
    while (!children.empty())
    {
        Coordination::Requests ops;
        for (size_t i = 0; i < MULTI_BATCH_SIZE && !children.empty(); ++i)
        {
            ops.push_back(makeRemoveRequest(childPath(path, children.back()), -1));
            children.pop_back();
        }
        multi(ops);
    }
}

void ZooKeeper::removeChildrenRecursive(const std::string & path)
{
    // Depth first: each child's subtree is emptied before the child joins the batch. For "/a" with
    // children x and y, y's subtree is emptied first, then x's, and one multi removes "/a/y" and
    // "/a/x".
    Strings children = getChildren(path);
    while (!children.empty())
    {
        Coordination::Requests ops;
        for (size_t i = 0; i < MULTI_BATCH_SIZE && !children.empty(); ++i)
        {
            const std::string child = childPath(path, children.back());
            children.pop_back();
            removeChildrenRecursive(child);
            ops.push_back(makeRemoveRequest(child, -1));
        }
        multi(ops);
    }
}

void ZooKeeper::tryRemoveChildrenRecursive(const std::string & path)
{
    Strings children;
    // A missing or unreadable path returns quietly, which makes concurrent deletion of the subtree
    // harmless.
    if (tryGetChildren(path, children) != ZOK)
        return;

    while (!children.empty())
    {
        Coordination::Requests ops;
        // Keeps the paths of the batch so the one-by-one fallback can retry them.
        Strings batch;
        for (size_t i = 0; i < MULTI_BATCH_SIZE && !children.empty(); ++i)
        {
            batch.push_back(childPath(path, children.back()));
            children.pop_back();
            tryRemoveChildrenRecursive(batch.back());
            ops.push_back(makeRemoveRequest(batch.back(), -1));
        }

        /// Someone changed the subtree meanwhile: remove what can still be removed, one by one.
        Coordination::Responses responses;
        if (tryMulti(ops, responses) != ZOK)
            for (const auto & child : batch)
                tryRemove(child, -1);
    }
}

void ZooKeeper::removeRecursive(const std::string & path)
{
    // Children go first because a node with children cannot be removed.
    removeChildrenRecursive(path);
    remove(path, -1);
}

void ZooKeeper::tryRemoveRecursive(const std::string & path)
{
    tryRemoveChildrenRecursive(path);
    // Removes the node itself even if emptying its children was cut short; any leftover child
    // yields ZNOTEMPTY, which is returned, not thrown.
    tryRemove(path, -1);
}


Coordination::RequestPtr makeCreateRequest(const std::string & path, const std::string & data, int create_mode)
{
    auto request = std::make_shared<Coordination::CreateRequest>();
    request->path = path;
    request->data = data;
    // Compares with the four named modes instead of testing bits, so a mode outside 0..3 yields a
    // persistent, non-sequential request here, while createImpl would read its bits.
    request->is_ephemeral = create_mode == CreateMode::Ephemeral || create_mode == CreateMode::EphemeralSequential;
    request->is_sequential = create_mode == CreateMode::PersistentSequential || create_mode == CreateMode::EphemeralSequential;
    return request;
}

Coordination::RequestPtr makeRemoveRequest(const std::string & path, int version)
{
    auto request = std::make_shared<Coordination::RemoveRequest>();
    request->path = path;
    // -1 matches any version, as the recursive removals rely on.
    request->version = version;
    return request;
}

Coordination::RequestPtr makeSetRequest(const std::string & path, const std::string & data, int version)
{
    auto request = std::make_shared<Coordination::SetRequest>();
    request->path = path;
    request->data = data;
    request->version = version;
    return request;
}

Coordination::RequestPtr makeCheckRequest(const std::string & path, int version)
{
    auto request = std::make_shared<Coordination::CheckRequest>();
    request->path = path;
    request->version = version;
    return request;
}

}
