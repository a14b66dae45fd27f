/*
 * Implements the non-virtual parts of the coordination vocabulary. These are the texts and classes
 * of error codes, and exceptions that count themselves in the profile events. They also cover the
 * prefixing and stripping of a root path, plus the helpers an implementation uses to deliver watch
 * notifications and to answer requests when it ends. addRootPath turns a client path into the
 * service's path and removeRootPath turns it back. The multi forms apply the same step to each
 * record they hold.
 */
#include <Common/ZooKeeper/IKeeper.h>

#include <Common/Exception.h>
#include <Common/ProfileEvents.h>

#include <cstring>
#include <exception>

namespace DB::ErrorCodes
{
extern const int KEEPER_EXCEPTION;
}

namespace ProfileEvents
{
extern const Event ZooKeeperUserExceptions;
extern const Event ZooKeeperHardwareExceptions;
extern const Event ZooKeeperOtherExceptions;
}

namespace Coordination
{

// Coordination codes are zero or negative, so a positive code is taken as a system error number
// and described by strerror.
std::string errorMessage(int32_t code)
{
    switch (code)
    {
        case ZOK: return "Ok";
        case ZSYSTEMERROR: return "System error";
        case ZRUNTIMEINCONSISTENCY: return "Run time inconsistency";
        case ZDATAINCONSISTENCY: return "Data inconsistency";
        case ZCONNECTIONLOSS: return "Connection loss";
        case ZMARSHALLINGERROR: return "Marshalling error";
        case ZUNIMPLEMENTED: return "Unimplemented";
        case ZOPERATIONTIMEOUT: return "Operation timeout";
        case ZBADARGUMENTS: return "Bad arguments";
        case ZINVALIDSTATE: return "Invalid zhandle state";
        case ZAPIERROR: return "API error";
        case ZNONODE: return "No node";
        case ZNOAUTH: return "Not authenticated";
        case ZBADVERSION: return "Bad version";
        case ZNOCHILDRENFOREPHEMERALS: return "No children for ephemerals";
        case ZNODEEXISTS: return "Node exists";
        case ZNOTEMPTY: return "Not empty";
        case ZSESSIONEXPIRED: return "Session expired";
        case ZINVALIDCALLBACK: return "Invalid callback";
        case ZINVALIDACL: return "Invalid ACL";
        case ZAUTHFAILED: return "Authentication failed";
        case ZCLOSING: return "ZooKeeper is closing";
        case ZNOTHING: return "(not error) no server responses to process";
        case ZSESSIONMOVED: return "Session moved to another server, so operation is ignored";
    }
    if (code > 0)
        return strerror(code);
    return "unknown error";
}

// Session and connection failures. ZSESSIONEXPIRED is among them, so an expiry counts as a
// hardware exception.
bool isHardwareError(int32_t zk_return_code)
{
    return zk_return_code == ZINVALIDSTATE
        || zk_return_code == ZSESSIONEXPIRED
        || zk_return_code == ZSESSIONMOVED
        || zk_return_code == ZCONNECTIONLOSS
        || zk_return_code == ZOPERATIONTIMEOUT
        || zk_return_code == ZMARSHALLINGERROR;
}

// Outcomes a well-formed request meets when the nodes differ from what it expects, such as a
// missing node or a stale version.
bool isUserError(int32_t zk_return_code)
{
    return zk_return_code == ZNONODE
        || zk_return_code == ZBADVERSION
        || zk_return_code == ZNOCHILDRENFOREPHEMERALS
        || zk_return_code == ZNODEEXISTS
        || zk_return_code == ZNOTEMPTY;
}


// Every public constructor ends here, so each construction counts exactly one event. User errors
// are checked first, then hardware ones; anything else, such as ZSYSTEMERROR or ZOK, counts as
// other.
Exception::Exception(const std::string & msg, int32_t code_, int)
    : DB::Exception(msg, DB::ErrorCodes::KEEPER_EXCEPTION)
    , code(code_)
{
    if (isUserError(code))
        ProfileEvents::increment(ProfileEvents::ZooKeeperUserExceptions);
    else if (isHardwareError(code))
        ProfileEvents::increment(ProfileEvents::ZooKeeperHardwareExceptions);
    else
        ProfileEvents::increment(ProfileEvents::ZooKeeperOtherExceptions);
}

// For example ("Cannot create", ZNODEEXISTS) gives "Cannot create (Node exists)".
Exception::Exception(const std::string & msg, int32_t code_)
    : Exception(msg + " (" + errorMessage(code_) + ")", code_, 0)
{
}

Exception::Exception(int32_t code_)
    : Exception(errorMessage(code_), code_, 0)
{
}

// For example ZNONODE with "/a" gives "No node, path: /a".
Exception::Exception(int32_t code_, const std::string & path)
    : Exception(errorMessage(code_) + ", path: " + path, code_, 0)
{
}


void PathRequest::addRootPath(const std::string & root_path)
{
    Coordination::addRootPath(path, root_path);
}

void MultiRequest::addRootPath(const std::string & root_path)
{
    // Nested records are prefixed in place through their own addRootPath, so a multi inside a
    // multi is handled too.
    for (const auto & request : requests)
        request->addRootPath(root_path);
}

void CreateResponse::removeRootPath(const std::string & root_path)
{
    /// A failed create, also a part of a failed transaction, names no node.
    if (error != ZOK)
        return;
    Coordination::removeRootPath(path_created, root_path);
}

void WatchResponse::removeRootPath(const std::string & root_path)
{
    Coordination::removeRootPath(path, root_path);
}

void MultiResponse::removeRootPath(const std::string & root_path)
{
    // Each part is stripped according to its own kind, so failed creates inside are left as they
    // are.
    for (const auto & response : responses)
        response->removeRootPath(root_path);
}


void addRootPath(std::string & path, const std::string & root_path)
{
    if (path.empty())
        throw Exception("Path cannot be empty", ZBADARGUMENTS);
    if (path[0] != '/')
        throw Exception("Path must begin with /", ZBADARGUMENTS);

    if (root_path.empty())
        return;
    // With root "/root", "/" becomes "/root" rather than "/root/", and "/a" becomes "/root/a".
    if (path.size() == 1)
        path = root_path;
    else
        path.insert(0, root_path);
}

// Holds the fields every session-end notification shares; the path stays empty.
WatchResponse sessionExpiredEvent()
{
    WatchResponse response;
    response.type = SESSION;
    response.state = EXPIRED_SESSION;
    response.error = ZSESSIONEXPIRED;
    return response;
}

void callWatches(const std::vector<WatchCallback> & callbacks, const WatchResponse & response)
{
    // Only the first exception is kept; later ones are dropped so that every callback still runs.
    std::exception_ptr first_failure;
    for (const auto & callback : callbacks)
    {
        if (!callback)
            continue;
        try
        {
            callback(response);
        }
        catch (...)
        {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
}

void expireWatches(const std::vector<WatchCallback> & callbacks, const char * log_name)
{
    // Built once and handed to every callback by reference.
    const WatchResponse event = sessionExpiredEvent();
    for (const auto & callback : callbacks)
    {
        if (!callback)
            continue;
        try
        {
            callback(event);
        }
        catch (...)
        {
            DB::tryLogCurrentException(log_name);
        }
    }
}

void answerUnprocessed(
    const std::function<ResponsePtr()> & make_response,
    int32_t error,
    const ResponseCallback & callback,
    const WatchCallback & watch,
    const char * log_name)
{
    if (callback)
    {
        // make_response runs inside the try, so an exception while building the response is logged
        // like one from the callback.
        try
        {
            const ResponsePtr response = make_response();
            // The error is set on the built response, whatever make_response put there.
            response->error = error;
            callback(*response);
        }
        catch (...)
        {
            DB::tryLogCurrentException(log_name);
        }
    }
    if (watch)
    {
        // A separate try block, so a throwing callback does not keep the watch from its expiry
        // notice.
        try
        {
            watch(sessionExpiredEvent());
        }
        catch (...)
        {
            DB::tryLogCurrentException(log_name);
        }
    }
}

void removeRootPath(std::string & path, const std::string & root_path)
{
    if (root_path.empty())
        return;
    /// The root node itself, named by a watch on it or by a create of "/" under the root.
    if (path == root_path)
    {
        // Root "/root" and path "/root" give "/", the inverse of addRootPath's case for "/".
        path = "/";
        return;
    }
    // Root "/root" and path "/ro" throw here, while "/root/a" goes on to become "/a".
    if (path.size() <= root_path.size())
        throw Exception("Received path is not longer than root_path", ZDATAINCONSISTENCY);
    path.erase(0, root_path.size());
}

}
