#include <Common/ZooKeeper/ZooKeeperProtocol.h>

#include <IO/WriteBufferFromString.h>
#include <IO/WriteHelpers.h>

#include <array>

/// The ZooKeeper client protocol on a TCP connection. Integers are big-endian; strings, ACLs and
/// Stat are encoded as drawn in ZooKeeperIO.cpp.
///
/// Handshake request, the first bytes on a new connection, 48 bytes, no xid and no op number:
///   | int32 44 | int32 protocol_version 0 | int64 last_zxid_seen 0 | int32 timeout in ms |
///   | int64 previous_session_id 0 | int32 16 | 16 zero bytes of password |
///
/// Handshake reply, 40 bytes:
///   | int32 36 | int32 protocol_version 0 | int32 granted timeout in ms | int64 session id |
///   | int32 16 | 16 bytes of password, discarded |
///
/// Request frame:
///   | int32 length of the rest | int32 xid | int32 op number | body |
///
/// Reply frame, read by the session:
///   | int32 length of the rest | int32 xid | int64 zxid | int32 err | body, only when err is 0 |
///   xid is the request's, watch_xid (-1) for a watch notification, ping_xid (-2) for a heartbeat
///
/// Request bodies, by op number:
///     1 create      | string path | string data | int32 count | count ACLs | int32 flags |
///                   flags: 1 ephemeral, plus 2 sequential
///     2 remove      | string path | int32 version |
///     3 exists      | string path | bool watch |
///     4 get         | string path | bool watch |
///     5 set         | string path | string data | int32 version |
///    11 heartbeat   empty
///    12 list        | string path | bool watch |
///    13 check       | string path | int32 version |
///    14 multi       | int32 op number | bool done 0 | int32 -1 | body |  for each operation,
///                   | int32 -1 | bool done 1 | int32 -1 |               then the end marker
///   100 auth        | int32 type | string scheme | string data |
///   -11 close       empty
///
/// Reply bodies:
///   create          | string path_created |
///   exists, set     | Stat |
///   get             | string data | Stat |
///   list            | int32 count | count strings | Stat |
///   watch           | int32 type | int32 state | string path |
///   remove, check, heartbeat, auth: empty
///   multi           | int32 op number | bool done 0 | int32 error | body |  for each operation,
///                   | int32 -1 | bool done 1 | int32 -1 |                  then the end marker
///                   An operation's body follows only when its error is 0, except for op number
///                   -1, whose body is | int32 error | again.

namespace Coordination
{

namespace
{
    /// Heads each operation of a multi request or reply, and ends the list.
    struct MultiHeader
    {
        OpNum op_num = 0;
        bool done = false;
        int32_t error = 0;
    };

    constexpr OpNum error_op_num = -1;
    constexpr MultiHeader multi_end{error_op_num, true, -1};

    void writeMultiHeader(const MultiHeader & header, DB::WriteBuffer & out)
    {
        write(header.op_num, out);
        write(header.done, out);
        write(header.error, out);
    }

    MultiHeader readMultiHeader(DB::ReadBuffer & in)
    {
        MultiHeader header;
        read(header.op_num, in);
        read(header.done, in);
        read(header.error, in);
        return header;
    }

    RequestPtr makeMultiPart(const Request * generic, const ACLs & default_acls)
    {
        if (const auto * create = dynamic_cast<const CreateRequest *>(generic))
        {
            auto part = std::make_shared<ZooKeeperCreateRequest>(*create);
            if (part->acls.empty())
                part->acls = default_acls;
            return part;
        }
        if (const auto * remove = dynamic_cast<const RemoveRequest *>(generic))
            return std::make_shared<ZooKeeperRemoveRequest>(*remove);
        if (const auto * set = dynamic_cast<const SetRequest *>(generic))
            return std::make_shared<ZooKeeperSetRequest>(*set);
        if (const auto * check = dynamic_cast<const CheckRequest *>(generic))
            return std::make_shared<ZooKeeperCheckRequest>(*check);
        throw Exception("Illegal command as part of multi ZooKeeper request", ZBADARGUMENTS);
    }

    const ZooKeeperRequest & asWire(const RequestPtr & request)
    {
        return dynamic_cast<const ZooKeeperRequest &>(*request);
    }
}


void ZooKeeperRequest::write(DB::WriteBuffer & out) const
{
    DB::WriteBufferFromOwnString frame;
    Coordination::write(xid, frame);
    Coordination::write(getOpNum(), frame);
    writeImpl(frame);
    Coordination::write(frame.str(), out);
    out.next();
}

template <typename Generic, OpNum op_num, typename Reply>
void ZooKeeperWatchableRequest<Generic, op_num, Reply>::writeImpl(DB::WriteBuffer & out) const
{
    Coordination::write(this->path, out);
    Coordination::write(this->has_watch, out);
}

template struct ZooKeeperWatchableRequest<ExistsRequest, 3, ZooKeeperExistsResponse>;
template struct ZooKeeperWatchableRequest<GetRequest, 4, ZooKeeperGetResponse>;
template struct ZooKeeperWatchableRequest<ListRequest, 12, ZooKeeperListResponse>;

template <typename Generic, OpNum op_num, typename Reply>
void ZooKeeperVersionedRequest<Generic, op_num, Reply>::writeImpl(DB::WriteBuffer & out) const
{
    Coordination::write(this->path, out);
    Coordination::write(this->version, out);
}

template struct ZooKeeperVersionedRequest<RemoveRequest, 2, ZooKeeperRemoveResponse>;
template struct ZooKeeperVersionedRequest<CheckRequest, 13, ZooKeeperCheckResponse>;

void ZooKeeperCreateRequest::writeImpl(DB::WriteBuffer & out) const
{
    Coordination::write(path, out);
    Coordination::write(data, out);
    Coordination::write(static_cast<int32_t>(acls.size()), out);
    for (const auto & acl : acls)
        Coordination::write(acl, out);

    int32_t flags = 0;
    if (is_ephemeral)
        flags |= 1;
    if (is_sequential)
        flags |= 2;
    Coordination::write(flags, out);
}

void ZooKeeperSetRequest::writeImpl(DB::WriteBuffer & out) const
{
    Coordination::write(path, out);
    Coordination::write(data, out);
    Coordination::write(version, out);
}

void ZooKeeperAuthRequest::writeImpl(DB::WriteBuffer & out) const
{
    Coordination::write(type, out);
    Coordination::write(scheme, out);
    Coordination::write(data, out);
}

ZooKeeperMultiRequest::ZooKeeperMultiRequest(const Requests & generic_requests, const ACLs & default_acls)
{
    requests.reserve(generic_requests.size());
    for (const auto & generic : generic_requests)
        requests.push_back(makeMultiPart(generic.get(), default_acls));
}

void ZooKeeperMultiRequest::writeImpl(DB::WriteBuffer & out) const
{
    for (const auto & request : requests)
    {
        const auto & part = asWire(request);
        writeMultiHeader({part.getOpNum(), false, -1}, out);
        part.writeImpl(out);
    }
    writeMultiHeader(multi_end, out);
}

ZooKeeperResponsePtr ZooKeeperMultiRequest::makeResponse() const
{
    return std::make_shared<ZooKeeperMultiResponse>(requests);
}


template <typename Generic>
void ZooKeeperStatResponse<Generic>::readImpl(DB::ReadBuffer & in)
{
    Coordination::read(this->stat, in);
}

template struct ZooKeeperStatResponse<ExistsResponse>;
template struct ZooKeeperStatResponse<SetResponse>;

void ZooKeeperCreateResponse::readImpl(DB::ReadBuffer & in)
{
    Coordination::read(path_created, in);
}

void ZooKeeperGetResponse::readImpl(DB::ReadBuffer & in)
{
    Coordination::read(data, in);
    Coordination::read(stat, in);
}

void ZooKeeperListResponse::readImpl(DB::ReadBuffer & in)
{
    Coordination::read(names, in);
    Coordination::read(stat, in);
}

void ZooKeeperWatchResponse::readImpl(DB::ReadBuffer & in)
{
    Coordination::read(type, in);
    Coordination::read(state, in);
    Coordination::read(path, in);
}

void ZooKeeperErrorResponse::readImpl(DB::ReadBuffer & in)
{
    int32_t read_error = 0;
    Coordination::read(read_error, in);
    if (read_error != error)
        throw Exception(
            "Error code in ErrorResponse (" + DB::toString(read_error) + ") doesn't match error code in header ("
                + DB::toString(error) + ")",
            ZMARSHALLINGERROR);
}

void ZooKeeperCloseResponse::readImpl(DB::ReadBuffer &)
{
    throw Exception("Received response for close request", ZRUNTIMEINCONSISTENCY);
}

ZooKeeperMultiResponse::ZooKeeperMultiResponse(const Requests & requests)
{
    responses.reserve(requests.size());
    for (const auto & request : requests)
        responses.push_back(asWire(request).makeResponse());
}

void ZooKeeperMultiResponse::readImpl(DB::ReadBuffer & in)
{
    for (auto & response : responses)
    {
        const MultiHeader header = readMultiHeader(in);
        if (header.done)
            throw Exception("Not enough results received for multi transaction", ZMARSHALLINGERROR);

        if (header.op_num == error_op_num)
            response = std::make_shared<ZooKeeperErrorResponse>();

        if (header.error != ZOK)
        {
            response->error = header.error;
            if (error == ZOK && header.error != ZRUNTIMEINCONSISTENCY)
                error = header.error;
            if (header.op_num != error_op_num)
                continue;
        }
        dynamic_cast<ZooKeeperResponse &>(*response).readImpl(in);
    }

    const MultiHeader end = readMultiHeader(in);
    if (!end.done)
        throw Exception("Too many results received for multi transaction", ZMARSHALLINGERROR);
    if (end.op_num != multi_end.op_num)
        throw Exception("Unexpected op_num received at the end of results for multi transaction", ZMARSHALLINGERROR);
    if (end.error != multi_end.error)
        throw Exception("Unexpected error value received at the end of results for multi transaction", ZMARSHALLINGERROR);
}


void writeHandshake(int32_t session_timeout_ms, DB::WriteBuffer & out)
{
    constexpr int32_t handshake_length = 44;
    constexpr int64_t last_zxid_seen = 0;
    constexpr int64_t previous_session_id = 0;
    constexpr std::array<char, 16> passwd{};

    write(handshake_length, out);
    write(protocol_version, out);
    write(last_zxid_seen, out);
    write(session_timeout_ms, out);
    write(previous_session_id, out);
    write(passwd, out);
    out.next();
}

HandshakeReply readHandshake(DB::ReadBuffer & in)
{
    int32_t handshake_length = 0;
    read(handshake_length, in);
    if (handshake_length != 36)
        throw Exception("Unexpected handshake length received: " + DB::toString(handshake_length), ZMARSHALLINGERROR);

    int32_t protocol_version_read = 0;
    read(protocol_version_read, in);
    if (protocol_version_read != protocol_version)
        throw Exception("Unexpected protocol version: " + DB::toString(protocol_version_read), ZMARSHALLINGERROR);

    HandshakeReply reply;
    read(reply.timeout, in);
    read(reply.session_id, in);
    std::array<char, 16> passwd{};
    read(passwd, in);
    return reply;
}

}
