#include <Common/ZooKeeper/ZooKeeper.h>

#include <Common/StringUtils/StringUtils.h>
#include <Common/ZooKeeper/ZooKeeperImpl.h>
#include <Common/randomSeed.h>

#include <Poco/Event.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <pcg_random.hpp>

#include <algorithm>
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

namespace
{

constexpr int32_t max_timeout_ms = std::numeric_limits<int32_t>::max();

/// Time-outs become microseconds in 64-bit arithmetic, so any int32 count of milliseconds fits.
/// A zero or negative one would end every wait at once, so it is refused before a session opens.
void checkTimeout(const std::string & name, int64_t value_ms)
{
    if (value_ms <= 0 || value_ms > max_timeout_ms)
        throw Coordination::Exception(
            name + " must be from 1 to " + std::to_string(max_timeout_ms) + " milliseconds, but got " + std::to_string(value_ms),
            ZBADARGUMENTS);
}

Poco::Timespan millisecondsToTimespan(int32_t milliseconds)
{
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(milliseconds) * 1000);
}

/// The settings read from one configuration section.
struct ZooKeeperArgs
{
    ZooKeeperArgs(const Poco::Util::AbstractConfiguration & config, const std::string & config_name)
    {
        Poco::Util::AbstractConfiguration::Keys keys;
        config.keys(config_name, keys);

        std::vector<std::string> hosts_strings;
        for (const auto & key : keys)
        {
            const std::string full_key = config_name + "." + key;
            if (startsWith(key, "node"))
            {
                const std::string port = config.getString(full_key + ".port", "2181");
                const std::string host = config.getString(full_key + ".host");
                hosts_strings.push_back(host + ":" + port);
            }
            else if (key == "session_timeout_ms")
                session_timeout_ms = readTimeout(config, full_key);
            else if (key == "operation_timeout_ms")
                operation_timeout_ms = readTimeout(config, full_key);
            else if (key == "identity")
                identity = config.getString(full_key);
            else if (key == "root")
                chroot = config.getString(full_key);
            else if (key == "implementation")
                implementation = config.getString(full_key);
            else
                throw Coordination::Exception("Unknown key " + key + " in config file", ZBADARGUMENTS);
        }

        /// Each facade starts with its own server, so that many of them spread over the ensemble.
        pcg64 rng(randomSeed());
        std::shuffle(hosts_strings.begin(), hosts_strings.end(), rng);

        for (const auto & host : hosts_strings)
        {
            if (!hosts.empty())
                hosts += ',';
            hosts += host;
        }

        if (!chroot.empty())
        {
            if (chroot.front() != '/')
                throw Coordination::Exception("Root path in config file should start with '/', but got " + chroot, ZBADARGUMENTS);
            if (chroot.back() == '/')
                chroot.pop_back();
        }
    }

    std::string hosts;
    std::string identity;
    int session_timeout_ms = DEFAULT_SESSION_TIMEOUT;
    int operation_timeout_ms = DEFAULT_OPERATION_TIMEOUT;
    std::string chroot;
    std::string implementation = "zookeeper";

private:
    /// Read in 64 bits, so that a value beyond int32 is refused instead of wrapping around.
    static int readTimeout(const Poco::Util::AbstractConfiguration & config, const std::string & full_key)
    {
        const Poco::Int64 value = config.getInt64(full_key);
        checkTimeout(full_key, value);
        return static_cast<int>(value);
    }
};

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

/// The root's children are "/name", not "//name", which no service accepts.
std::string childPath(const std::string & path, const std::string & name)
{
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

ZooKeeper::ZooKeeper(const Poco::Util::AbstractConfiguration & config, const std::string & config_name)
{
    const ZooKeeperArgs args(config, config_name);
    init(args.implementation, args.hosts, args.identity, args.session_timeout_ms, args.operation_timeout_ms, args.chroot);
}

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
    log = &Poco::Logger::get("ZooKeeper");
    hosts = hosts_;
    identity = identity_;
    session_timeout_ms = session_timeout_ms_;
    operation_timeout_ms = operation_timeout_ms_;
    chroot = chroot_;

    checkTimeout("session_timeout_ms", session_timeout_ms);
    checkTimeout("operation_timeout_ms", operation_timeout_ms);

    if (implementation == "zookeeper")
    {
        if (hosts.empty())
            throw Coordination::Exception("No addresses passed to ZooKeeper constructor.", ZBADARGUMENTS);

        std::vector<std::string> addresses_strings;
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
    else
        throw DB::Exception("Unknown implementation of coordination service: " + implementation, DB::ErrorCodes::NOT_IMPLEMENTED);

    if (!chroot.empty() && !exists("/"))
        throw Coordination::Exception(
            "Zookeeper root doesn't exist. You should create root node " + chroot + " before start.", ZNONODE);
}

ZooKeeper::Ptr ZooKeeper::startNewSession() const
{
    return std::make_shared<ZooKeeper>(hosts, identity, session_timeout_ms, operation_timeout_ms, chroot, "zookeeper");
}


int32_t ZooKeeper::createImpl(const std::string & path, const std::string & data, int32_t mode, std::string & path_created)
{
    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::CreateResponse & response)
    {
        code = response.error;
        if (code == ZOK)
            path_created = response.path_created;
        event.set();
    };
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
    if (requests.empty())
        return ZOK;

    Poco::Event event;
    int32_t code = 0;
    auto callback = [&](const Coordination::MultiResponse & response)
    {
        code = response.error;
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
    if (code == ZOK || code == ZNODEEXISTS)
        return;
    throw Coordination::Exception(code, path);
}

void ZooKeeper::createAncestors(const std::string & path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        createIfNotExists(path.substr(0, pos), "");
}

void ZooKeeper::createOrUpdate(const std::string & path, const std::string & data, int32_t mode)
{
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
    const int32_t code = getChildrenImpl(path, res, stat, watch_callback);
    if (!(code == ZOK || code == ZNONODE))
        throw Coordination::Exception(code, path);
    return code;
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
    KeeperMultiException::check(code, requests, responses);
    return responses;
}

int32_t ZooKeeper::tryMulti(const Coordination::Requests & requests, Coordination::Responses & responses)
{
    const int32_t code = multiImpl(requests, responses);
    if (code != ZOK && !Coordination::isUserError(code))
        throw Coordination::Exception(code);
    return code;
}

int32_t ZooKeeper::tryMultiNoThrow(const Coordination::Requests & requests, Coordination::Responses & responses)
{
    try
    {
        return multiImpl(requests, responses);
    }
    catch (const Coordination::Exception & e)
    {
        return e.code;
    }
}

void ZooKeeper::removeChildren(const std::string & path)
{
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
    if (tryGetChildren(path, children) != ZOK)
        return;

    while (!children.empty())
    {
        Coordination::Requests ops;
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
    removeChildrenRecursive(path);
    remove(path, -1);
}

void ZooKeeper::tryRemoveRecursive(const std::string & path)
{
    tryRemoveChildrenRecursive(path);
    tryRemove(path, -1);
}


Coordination::RequestPtr makeCreateRequest(const std::string & path, const std::string & data, int create_mode)
{
    auto request = std::make_shared<Coordination::CreateRequest>();
    request->path = path;
    request->data = data;
    request->is_ephemeral = create_mode == CreateMode::Ephemeral || create_mode == CreateMode::EphemeralSequential;
    request->is_sequential = create_mode == CreateMode::PersistentSequential || create_mode == CreateMode::EphemeralSequential;
    return request;
}

Coordination::RequestPtr makeRemoveRequest(const std::string & path, int version)
{
    auto request = std::make_shared<Coordination::RemoveRequest>();
    request->path = path;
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
