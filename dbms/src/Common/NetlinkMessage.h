#pragma once

#include <common/Types.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/types.h>

#include <cstddef>

struct taskstats;

namespace DB
{

/// One message of the exchange with the kernel's generic netlink interface that yields a
/// thread's task statistics: requests are built here and answers read here, every field checked
/// against the bytes that arrived (the layout is drawn in NetlinkMessage.cpp). A plain value.
struct NetlinkMessage
{
    static constexpr size_t max_payload_size = 1024;

    ::nlmsghdr header;
    union
    {
        struct
        {
            ::genlmsghdr header;
            /// Attributes, each at 4-byte alignment.
            char payload[max_payload_size];
        } generic;
        ::nlmsgerr error;
    } body;

    /// Returns the request for the number of the taskstats family, sent from port `port`.
    static NetlinkMessage familyRequest(UInt32 port);

    /// Returns the request for the statistics of thread `tid` from family `family_id`.
    static NetlinkMessage statsRequest(UInt16 family_id, Int32 tid);

    /// Throws NETLINK_ERROR when this answer, of which `bytes_received` bytes arrived (negative
    /// when the receive failed), is an error record or was not received whole.
    void checkAnswer(ssize_t bytes_received) const;

    /// Returns the family number from a checked answer to familyRequest(); throws NETLINK_ERROR
    /// when the answer holds none.
    UInt16 familyId() const;

    /// Copies the statistics record from a checked answer to statsRequest() into `out_stats`;
    /// throws NETLINK_ERROR when the answer holds none.
    void taskStats(::taskstats & out_stats) const;
};

static_assert(sizeof(NetlinkMessage) == 1044);

}
