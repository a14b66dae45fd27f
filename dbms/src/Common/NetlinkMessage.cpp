/// The messages, in the machine's byte order, as the kernel's <linux/netlink.h>, <linux/genetlink.h>
/// and <linux/taskstats.h> define them. Every message is one 1044-byte buffer:
///
///   offset  size  field
///        0     4  nlmsg_len     bytes of the message that are in use
///        4     2  nlmsg_type    GENL_ID_CTRL, the taskstats family number, or NLMSG_ERROR
///        6     2  nlmsg_flags   NLM_F_REQUEST in requests
///        8     4  nlmsg_seq     0
///       12     4  nlmsg_pid     the sender's port (family request) or the thread asked about
///       16     1  cmd           }
///       17     1  version       } the generic header; for NLMSG_ERROR, the error record instead:
///       18     2  reserved      } a 4-byte negative error number, then the request's header
///       20  1024  payload       attributes
///
/// An attribute is nla_len (2 bytes, header included), nla_type (2 bytes) and the value; the next
/// attribute starts at nla_len rounded up to a multiple of 4. Nested attributes sit in the value.
///
///   family request, 36 bytes:  GENL_ID_CTRL, cmd CTRL_CMD_GETFAMILY, version 1,
///                              attribute CTRL_ATTR_FAMILY_NAME (len 14) "TASKSTATS\0", 2 padding
///   its answer:                attribute CTRL_ATTR_FAMILY_NAME (echoed), then CTRL_ATTR_FAMILY_ID
///                              whose first 2 value bytes are the family number, then others
///   stats request, 28 bytes:   family number, cmd TASKSTATS_CMD_GET, version 1,
///                              attribute TASKSTATS_CMD_ATTR_PID (len 8), the 4-byte thread id
///   its answer:                TASKSTATS_TYPE_AGGR_PID or _AGGR_TGID, nesting TASKSTATS_TYPE_PID
///                              and TASKSTATS_TYPE_STATS, whose value is the taskstats record

#include <Common/NetlinkMessage.h>

#include <Common/Exception.h>
#include <IO/WriteHelpers.h>

#include <linux/taskstats.h>

#include <algorithm>
#include <cstring>

namespace DB
{

namespace ErrorCodes
{
    extern const int NETLINK_ERROR;
}

namespace
{

constexpr size_t header_size = sizeof(::nlmsghdr);
constexpr size_t generic_header_size = sizeof(::genlmsghdr);
constexpr size_t attribute_header_size = sizeof(::nlattr);

constexpr size_t aligned(size_t length)
{
    return (length + 3) & ~size_t{3};
}

/// One attribute read from a payload; `next` is where the following one starts.
struct Attribute
{
    UInt16 type;
    const char * value;
    const char * value_end;
    const char * next;
};

/// Returns the attribute at `pos`, which must lie whole before `end`.
Attribute readAttribute(const char * pos, const char * end)
{
    const ptrdiff_t available = end - pos;
    ::nlattr header;
    if (available < static_cast<ptrdiff_t>(attribute_header_size))
        throw Exception("Netlink response ends inside an attribute header", ErrorCodes::NETLINK_ERROR);
    std::memcpy(&header, pos, attribute_header_size);
    if (header.nla_len < attribute_header_size || static_cast<ptrdiff_t>(header.nla_len) > available)
        throw Exception("Netlink attribute of length " + toString(header.nla_len) + " does not fit in the response",
                        ErrorCodes::NETLINK_ERROR);
    // The last attribute need not be followed by its padding.
    return {header.nla_type, pos + attribute_header_size, pos + header.nla_len,
            pos + std::min<ptrdiff_t>(static_cast<ptrdiff_t>(aligned(header.nla_len)), available)};
}

/// Where the bytes in use end; never beyond the buffer, whatever the header claims.
const char * endOf(const NetlinkMessage & message)
{
    return reinterpret_cast<const char *>(&message) + std::min<size_t>(message.header.nlmsg_len, sizeof(message));
}

void appendAttribute(NetlinkMessage & message, UInt16 type, const void * value, size_t size)
{
    const ::nlattr header{static_cast<UInt16>(attribute_header_size + size), type};
    char * pos = reinterpret_cast<char *>(&message) + message.header.nlmsg_len;
    std::memcpy(pos, &header, attribute_header_size);
    std::memcpy(pos + attribute_header_size, value, size);
    message.header.nlmsg_len += static_cast<UInt32>(aligned(header.nla_len));
}

NetlinkMessage makeRequest(UInt16 type, UInt32 pid, UInt8 cmd)
{
    NetlinkMessage message{};
    message.header.nlmsg_len = header_size + generic_header_size;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_pid = pid;
    message.body.generic.header.cmd = cmd;
    message.body.generic.header.version = 1;
    return message;
}

}

NetlinkMessage NetlinkMessage::familyRequest(UInt32 port)
{
    static constexpr char family_name[] = "TASKSTATS";
    NetlinkMessage message = makeRequest(GENL_ID_CTRL, port, CTRL_CMD_GETFAMILY);
    appendAttribute(message, CTRL_ATTR_FAMILY_NAME, family_name, sizeof(family_name));
    return message;
}

NetlinkMessage NetlinkMessage::statsRequest(UInt16 family_id, Int32 tid)
{
    NetlinkMessage message = makeRequest(family_id, static_cast<UInt32>(tid), TASKSTATS_CMD_GET);
    appendAttribute(message, TASKSTATS_CMD_ATTR_PID, &tid, sizeof(tid));
    return message;
}

void NetlinkMessage::checkAnswer(ssize_t bytes_received) const
{
    if (header.nlmsg_type == NLMSG_ERROR)
        throw Exception("Can't receive Netlink response: error " + toString(body.error.error), ErrorCodes::NETLINK_ERROR);

    if (bytes_received < static_cast<ssize_t>(header_size) || header.nlmsg_len < header_size
        || bytes_received < static_cast<ssize_t>(header.nlmsg_len))
        throw Exception("Can't receive Netlink response: wrong number of bytes received", ErrorCodes::NETLINK_ERROR);
}

UInt16 NetlinkMessage::familyId() const
{
    const char * end = endOf(*this);
    const Attribute family_name = readAttribute(body.generic.payload, end);
    const Attribute family_id = readAttribute(family_name.next, end);
    if (family_id.type != CTRL_ATTR_FAMILY_ID || family_id.value_end - family_id.value < static_cast<ptrdiff_t>(sizeof(UInt16)))
        throw Exception("Received wrong attribute as an answer to GET_FAMILY Netlink command", ErrorCodes::NETLINK_ERROR);

    UInt16 id;
    std::memcpy(&id, family_id.value, sizeof(id));
    return id;
}

void NetlinkMessage::taskStats(::taskstats & out_stats) const
{
    const char * end = endOf(*this);
    for (const char * pos = body.generic.payload; pos < end;)
    {
        const Attribute attribute = readAttribute(pos, end);
        pos = attribute.next;
        if (attribute.type != TASKSTATS_TYPE_AGGR_PID && attribute.type != TASKSTATS_TYPE_AGGR_TGID)
            continue;

        for (const char * nested_pos = attribute.value; nested_pos < attribute.value_end;)
        {
            const Attribute nested = readAttribute(nested_pos, attribute.value_end);
            nested_pos = nested.next;
            if (nested.type != TASKSTATS_TYPE_STATS)
                continue;

            // A kernel newer or older than these headers sends a longer or shorter record; each
            // version only appends fields, so the common prefix is what both know.
            const size_t size = std::min(sizeof(out_stats), static_cast<size_t>(nested.value_end - nested.value));
            out_stats = {};
            std::memcpy(&out_stats, nested.value, size);
            return;
        }
    }
    throw Exception("There is no TASKSTATS_TYPE_STATS attribute in the Netlink response", ErrorCodes::NETLINK_ERROR);
}

}
