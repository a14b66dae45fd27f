#pragma once

#include <Common/ZooKeeper/IKeeper.h>
#include <Common/ZooKeeper/ZooKeeperIO.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

/// The wire form of the coordination records: each request and response record of IKeeper.h
/// joined with a wire base that adds the transaction id and the steps that write a request frame
/// or read a reply body, plus the handshake that opens a session. Nothing here touches a socket:
/// records are written to and read from the caller's buffers, by one thread at a time.
/// Every body is written and read in ZooKeeperProtocol.cpp, where the layouts are drawn; the
/// templates below are instantiated there for the aliases that follow each of them.

namespace Coordination
{

using XID = int32_t;
using OpNum = int32_t;

constexpr int32_t protocol_version = 0;
constexpr XID watch_xid = -1;
constexpr XID ping_xid = -2;
constexpr XID auth_xid = -4;
constexpr XID close_xid = std::numeric_limits<XID>::max();


struct ZooKeeperResponse : virtual Response
{
    /// Reads the body of a reply whose header carried no error.
    virtual void readImpl(DB::ReadBuffer & in) = 0;
};

using ZooKeeperResponsePtr = std::shared_ptr<ZooKeeperResponse>;

/// A reply with an empty body; the heartbeat and auth replies have no generic record.
template <typename... Generic>
struct ZooKeeperBodilessResponse final : Generic..., ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer &) override {}
};

using ZooKeeperRemoveResponse = ZooKeeperBodilessResponse<RemoveResponse>;
using ZooKeeperCheckResponse = ZooKeeperBodilessResponse<CheckResponse>;
using ZooKeeperHeartbeatResponse = ZooKeeperBodilessResponse<>;
using ZooKeeperAuthResponse = ZooKeeperBodilessResponse<>;

/// A reply whose body is the node's statistics.
template <typename Generic>
struct ZooKeeperStatResponse final : Generic, ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer & in) override;
};

using ZooKeeperExistsResponse = ZooKeeperStatResponse<ExistsResponse>;
using ZooKeeperSetResponse = ZooKeeperStatResponse<SetResponse>;

struct ZooKeeperCreateResponse final : CreateResponse, ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer & in) override;
};

struct ZooKeeperGetResponse final : GetResponse, ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer & in) override;
};

struct ZooKeeperListResponse final : ListResponse, ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer & in) override;
};

struct ZooKeeperWatchResponse final : WatchResponse, ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer & in) override;
};

/// Stands for an operation of a multi reply that carries only an error; its body repeats it.
struct ZooKeeperErrorResponse final : ErrorResponse, ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer & in) override;
};

/// The service never answers a close request; reading a reply into this always fails.
struct ZooKeeperCloseResponse final : ZooKeeperResponse
{
    void readImpl(DB::ReadBuffer & in) override;
};

struct ZooKeeperMultiResponse final : MultiResponse, ZooKeeperResponse
{
    /// One empty reply record per contained request, of the kind that request expects.
    /// REQUIRES: every request is a ZooKeeperRequest.
    explicit ZooKeeperMultiResponse(const Requests & requests);

    /// `error` becomes the first operation's error that is not ZRUNTIMEINCONSISTENCY (the code of
    /// the operations the service did not run); every slot keeps its own.
    void readImpl(DB::ReadBuffer & in) override;
};


struct ZooKeeperRequest : virtual Request
{
    XID xid = 0;
    bool has_watch = false;
    /// Set just before the frame is written: from then on the service may have seen the request.
    bool probably_sent = false;

    virtual OpNum getOpNum() const = 0;
    /// Writes the body.
    virtual void writeImpl(DB::WriteBuffer & out) const = 0;
    /// Returns a new, empty reply record of the kind this request expects.
    virtual ZooKeeperResponsePtr makeResponse() const = 0;

    /// Writes the whole frame and flushes `out` once, so that the request leaves at once.
    void write(DB::WriteBuffer & out) const;
};

using ZooKeeperRequestPtr = std::shared_ptr<ZooKeeperRequest>;

/// Ties a wire request to its operation number and the kind of its reply.
template <OpNum op_num, typename Reply>
struct ZooKeeperRequestOf : ZooKeeperRequest
{
    OpNum getOpNum() const override { return op_num; }
    ZooKeeperResponsePtr makeResponse() const override { return std::make_shared<Reply>(); }
};

/// A request whose body is its path and whether to watch the node.
template <typename Generic, OpNum op_num, typename Reply>
struct ZooKeeperWatchableRequest final : Generic, ZooKeeperRequestOf<op_num, Reply>
{
    void writeImpl(DB::WriteBuffer & out) const override;
};

using ZooKeeperExistsRequest = ZooKeeperWatchableRequest<ExistsRequest, 3, ZooKeeperExistsResponse>;
using ZooKeeperGetRequest = ZooKeeperWatchableRequest<GetRequest, 4, ZooKeeperGetResponse>;
using ZooKeeperListRequest = ZooKeeperWatchableRequest<ListRequest, 12, ZooKeeperListResponse>;

/// A request whose body is its path and the version the node must have.
template <typename Generic, OpNum op_num, typename Reply>
struct ZooKeeperVersionedRequest final : Generic, ZooKeeperRequestOf<op_num, Reply>
{
    ZooKeeperVersionedRequest() = default;
    explicit ZooKeeperVersionedRequest(const Generic & generic) : Generic(generic) {}

    void writeImpl(DB::WriteBuffer & out) const override;
};

using ZooKeeperRemoveRequest = ZooKeeperVersionedRequest<RemoveRequest, 2, ZooKeeperRemoveResponse>;
using ZooKeeperCheckRequest = ZooKeeperVersionedRequest<CheckRequest, 13, ZooKeeperCheckResponse>;

/// A request without a path and without a body.
template <OpNum op_num, typename Reply>
struct ZooKeeperBodilessRequest final : ZooKeeperRequestOf<op_num, Reply>
{
    std::string getPath() const override { return {}; }
    void writeImpl(DB::WriteBuffer &) const override {}
};

using ZooKeeperHeartbeatRequest = ZooKeeperBodilessRequest<11, ZooKeeperHeartbeatResponse>;
using ZooKeeperCloseRequest = ZooKeeperBodilessRequest<-11, ZooKeeperCloseResponse>;

struct ZooKeeperCreateRequest final : CreateRequest, ZooKeeperRequestOf<1, ZooKeeperCreateResponse>
{
    ZooKeeperCreateRequest() = default;
    explicit ZooKeeperCreateRequest(const CreateRequest & generic) : CreateRequest(generic) {}

    void writeImpl(DB::WriteBuffer & out) const override;
};

struct ZooKeeperSetRequest final : SetRequest, ZooKeeperRequestOf<5, ZooKeeperSetResponse>
{
    ZooKeeperSetRequest() = default;
    explicit ZooKeeperSetRequest(const SetRequest & generic) : SetRequest(generic) {}

    void writeImpl(DB::WriteBuffer & out) const override;
};

struct ZooKeeperAuthRequest final : ZooKeeperRequestOf<100, ZooKeeperAuthResponse>
{
    int32_t type = 0;
    std::string scheme;
    std::string data;

    std::string getPath() const override { return {}; }
    void writeImpl(DB::WriteBuffer & out) const override;
};

struct ZooKeeperMultiRequest final : MultiRequest, ZooKeeperRequest
{
    /// Wraps a copy of each create, remove, set and check record, in order; a create without
    /// ACLs gets `default_acls`. Throws ZBADARGUMENTS for any other record, an empty one included.
    ZooKeeperMultiRequest(const Requests & generic_requests, const ACLs & default_acls);

    OpNum getOpNum() const override { return 14; }
    void writeImpl(DB::WriteBuffer & out) const override;
    ZooKeeperResponsePtr makeResponse() const override;
};


/// Writes the handshake that opens a new session asking for `session_timeout_ms`, and flushes
/// `out` once.
void writeHandshake(int32_t session_timeout_ms, DB::WriteBuffer & out);

struct HandshakeReply
{
    /// The session time-out the service granted, in milliseconds.
    int32_t timeout = 0;
    int64_t session_id = 0;
};

/// Reads the service's answer to the handshake. Throws ZMARSHALLINGERROR for a length other
/// than 36 or a protocol version other than 0.
HandshakeReply readHandshake(DB::ReadBuffer & in);

}
