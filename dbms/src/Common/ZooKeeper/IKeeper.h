#pragma once

#include <Common/Exception.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// The vocabulary of the coordination client: the records of every request and its response, the
/// node statistics, the error codes with their texts, the exception, and the asynchronous
/// interface `IKeeper` that the network session and the in-memory service implement.
/// Records are plain values held by shared pointers: built by one thread, then read by the
/// implementation's thread; they carry no locks. Exceptions may be built on any thread.

namespace Coordination
{

struct ACL
{
    static constexpr int32_t Read = 1;
    static constexpr int32_t Write = 2;
    static constexpr int32_t Create = 4;
    static constexpr int32_t Delete = 8;
    static constexpr int32_t Admin = 16;
    static constexpr int32_t All = 0x1F;

    int32_t permissions = 0;
    std::string scheme;
    std::string id;
};

using ACLs = std::vector<ACL>;

struct Stat
{
    int64_t czxid = 0;
    int64_t mzxid = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    int32_t version = 0;
    int32_t cversion = 0;
    int32_t aversion = 0;
    int64_t ephemeralOwner = 0;
    int32_t dataLength = 0;
    int32_t numChildren = 0;
    int64_t pzxid = 0;
};

enum Error : int32_t
{
    ZOK = 0,

    /// Failures of the system or of the client library.
    ZSYSTEMERROR = -1,
    ZRUNTIMEINCONSISTENCY = -2,
    ZDATAINCONSISTENCY = -3,
    ZCONNECTIONLOSS = -4,
    ZMARSHALLINGERROR = -5,
    ZUNIMPLEMENTED = -6,
    ZOPERATIONTIMEOUT = -7,
    ZBADARGUMENTS = -8,
    ZINVALIDSTATE = -9,

    /// Failures reported by the service for one request.
    ZAPIERROR = -100,
    ZNONODE = -101,
    ZNOAUTH = -102,
    ZBADVERSION = -103,
    ZNOCHILDRENFOREPHEMERALS = -108,
    ZNODEEXISTS = -110,
    ZNOTEMPTY = -111,
    ZSESSIONEXPIRED = -112,
    ZINVALIDCALLBACK = -113,
    ZINVALIDACL = -114,
    ZAUTHFAILED = -115,
    ZCLOSING = -116,
    ZNOTHING = -117,
    ZSESSIONMOVED = -118,
};

/// The `type` of a watch notification.
enum Event : int32_t
{
    CREATED = 1,
    DELETED = 2,
    CHANGED = 3,
    CHILD = 4,
    SESSION = -1,
    NOTWATCHING = -2,
};

/// The `state` of a watch notification.
enum State : int32_t
{
    EXPIRED_SESSION = -112,
    AUTH_FAILED = -113,
    CONNECTING = 1,
    ASSOCIATING = 2,
    CONNECTED = 3,
    NOTCONNECTED = 999,
};

/// Returns the text of a coordination error; for a positive `code` the system's description of
/// that error number; "unknown error" for any other value.
std::string errorMessage(int32_t code);

/// Returns whether `zk_return_code` is a failure of the session or the connection rather than of
/// the request.
bool isHardwareError(int32_t zk_return_code);

/// Returns whether `zk_return_code` follows from the state of the nodes the request names.
bool isUserError(int32_t zk_return_code);


/// A `DB::Exception` with code KEEPER_EXCEPTION that also carries the coordination error in `code`
/// (the DB code stays reachable through the base class). Each construction, but no copy, counts one
/// user, hardware or other coordination exception.
class Exception : public DB::Exception
{
public:
    /// The message is `msg`, then the error's text in parentheses.
    Exception(const std::string & msg, int32_t code_);
    /// The message is the error's text.
    explicit Exception(int32_t code_);
    /// The message is the error's text, ", path: " and `path`.
    Exception(int32_t code_, const std::string & path);

    Exception(const Exception &) = default;
    ~Exception() noexcept override = default;

    const char * name() const noexcept override { return "Coordination::Exception"; }
    const char * className() const noexcept override { return "Coordination::Exception"; }
    Exception * clone() const override { return new Exception(*this); }
    /// Throws a copy as its own class, so that a handler for it still catches it.
    void rethrow() const override { throw *this; }

    const int32_t code;

private:
    /// The trailing int only tells this constructor apart from (msg, code).
    Exception(const std::string & msg, int32_t code_, int);
};


struct Request
{
    Request() = default;
    Request(const Request &) = default;
    Request & operator=(const Request &) = default;
    virtual ~Request() = default;

    /// Returns the path the request addresses.
    virtual std::string getPath() const = 0;
    /// Puts `root_path` in front of every path the request holds.
    virtual void addRootPath(const std::string & /* root_path */) {}
};

struct Response
{
    int32_t error = ZOK;

    Response() = default;
    Response(const Response &) = default;
    Response & operator=(const Response &) = default;
    virtual ~Response() = default;

    /// Takes `root_path` off every path the response holds.
    virtual void removeRootPath(const std::string & /* root_path */) {}
};

using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;
using Requests = std::vector<RequestPtr>;
using Responses = std::vector<ResponsePtr>;

/// The shared part of every request that addresses one node: its path, which comes first.
struct PathRequest : virtual Request
{
    std::string path;

    std::string getPath() const override { return path; }
    void addRootPath(const std::string & root_path) override;
};

struct CreateRequest : PathRequest
{
    std::string data;
    bool is_ephemeral = false;
    bool is_sequential = false;
    ACLs acls;
};

struct RemoveRequest : PathRequest
{
    int32_t version = -1;
};

struct ExistsRequest : PathRequest
{
};

struct GetRequest : PathRequest
{
};

struct SetRequest : PathRequest
{
    std::string data;
    int32_t version = -1;
};

struct ListRequest : PathRequest
{
};

struct CheckRequest : PathRequest
{
    int32_t version = -1;
};

struct MultiRequest : virtual Request
{
    Requests requests;

    std::string getPath() const override { return {}; }
    void addRootPath(const std::string & root_path) override;
};

struct CreateResponse : virtual Response
{
    std::string path_created;

    void removeRootPath(const std::string & root_path) override;
};

struct RemoveResponse : virtual Response
{
};

struct ExistsResponse : virtual Response
{
    Stat stat;
};

struct GetResponse : virtual Response
{
    std::string data;
    Stat stat;
};

struct SetResponse : virtual Response
{
    Stat stat;
};

struct ListResponse : virtual Response
{
    std::vector<std::string> names;
    Stat stat;
};

struct CheckResponse : virtual Response
{
};

struct WatchResponse : virtual Response
{
    int32_t type = 0;
    int32_t state = 0;
    std::string path;

    void removeRootPath(const std::string & root_path) override;
};

struct ErrorResponse : virtual Response
{
};

struct MultiResponse : virtual Response
{
    Responses responses;

    void removeRootPath(const std::string & root_path) override;
};

using ResponseCallback = std::function<void(const Response &)>;
using CreateCallback = std::function<void(const CreateResponse &)>;
using RemoveCallback = std::function<void(const RemoveResponse &)>;
using ExistsCallback = std::function<void(const ExistsResponse &)>;
using GetCallback = std::function<void(const GetResponse &)>;
using SetCallback = std::function<void(const SetResponse &)>;
using ListCallback = std::function<void(const ListResponse &)>;
using CheckCallback = std::function<void(const CheckResponse &)>;
using MultiCallback = std::function<void(const MultiResponse &)>;
using WatchCallback = std::function<void(const WatchResponse &)>;


/// The asynchronous client of a coordination service. Every operation queues one request and
/// returns at once, or throws `Exception` when it cannot be queued (the callback is then never
/// called). Otherwise its callback is called exactly once, on the implementation's own thread or
/// on the thread that ends the implementation; failures arrive only as the response's `error`.
/// A non-empty `watch` is called at most once. May be called from any thread.
class IKeeper
{
public:
    /// Ends the session.
    virtual ~IKeeper() = default;

    /// True once the implementation has ended, for good.
    virtual bool isExpired() const = 0;
    virtual int64_t getSessionID() const = 0;

    virtual void create(
        const std::string & path,
        const std::string & data,
        bool is_ephemeral,
        bool is_sequential,
        const ACLs & acls,
        CreateCallback callback)
        = 0;

    virtual void remove(const std::string & path, int32_t version, RemoveCallback callback) = 0;

    virtual void exists(const std::string & path, ExistsCallback callback, WatchCallback watch) = 0;

    virtual void get(const std::string & path, GetCallback callback, WatchCallback watch) = 0;

    virtual void set(const std::string & path, const std::string & data, int32_t version, SetCallback callback) = 0;

    virtual void list(const std::string & path, ListCallback callback, WatchCallback watch) = 0;

    virtual void check(const std::string & path, int32_t version, CheckCallback callback) = 0;

    /// Applies create, remove, set and check records all or nothing.
    virtual void multi(const Requests & requests, MultiCallback callback) = 0;
};


/// Wraps `callback`, which takes one kind of response, as a callback of any response; the response
/// must be of that kind. The wrapper calls `callback` unconditionally, so it must not be empty.
template <typename TypedResponse>
ResponseCallback typedResponseCallback(std::function<void(const TypedResponse &)> callback)
{
    return [callback = std::move(callback)](const Response & response) { callback(dynamic_cast<const TypedResponse &>(response)); };
}

/// The notification that every watch gets when its session ends.
WatchResponse sessionExpiredEvent();

/// Calls each of `callbacks` that is set with `response`, every one of them even when one throws;
/// the first exception is rethrown afterwards.
void callWatches(const std::vector<WatchCallback> & callbacks, const WatchResponse & response);

/// Calls each of `callbacks` that is set with `sessionExpiredEvent()`; what one throws is logged
/// under `log_name` and not passed on.
void expireWatches(const std::vector<WatchCallback> & callbacks, const char * log_name);

/// How an implementation that ends answers a request it will never process: `callback` (when
/// set) gets the response that `make_response` builds, failed with `error`, then `watch` (when
/// set) gets `sessionExpiredEvent()`. What either throws is logged under `log_name` and not
/// passed on, so that every other request still gets its answer.
void answerUnprocessed(
    const std::function<ResponsePtr()> & make_response,
    int32_t error,
    const ResponseCallback & callback,
    const WatchCallback & watch,
    const char * log_name);


/// Puts `root_path` in front of `path`; the path "/" becomes the root itself. Throws ZBADARGUMENTS
/// for an empty path or one without a leading "/", whether or not a root is set.
/// REQUIRES: `root_path` is empty or has no trailing "/".
void addRootPath(std::string & path, const std::string & root_path);

/// Takes as many characters as `root_path` has off the front of `path`, without comparing them;
/// the root itself becomes "/". Throws ZDATAINCONSISTENCY for any other path that is not longer
/// than a non-empty root.
void removeRootPath(std::string & path, const std::string & root_path);

}
