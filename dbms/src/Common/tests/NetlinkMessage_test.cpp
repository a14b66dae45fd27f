/*
 * Checks the Netlink messages that query per-thread task statistics: the requests built from
 * scratch, and the parsing of replies. Requests are compared byte by byte against hand-written
 * layouts. Replies are built in memory by the helpers below. They lay out each attribute as a
 * 4-byte header and a value padded to 4 bytes, after a 16-byte netlink header and a 4-byte generic
 * header. Every reply test first runs checkAnswer, which validates the received byte count, before
 * calling familyId or taskStats, so a failure is pinned on the parser under test.
 */
#include "ThreadTestSupport.h"

#include <Common/NetlinkMessage.h>
#include <support/DbException.h>

#include <gtest/gtest.h>

#include <linux/taskstats.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace DB::ErrorCodes
{
    extern const int NETLINK_ERROR;
}

namespace
{

using DB::NetlinkMessage;
using test_support::throwsDbException;

using Bytes = std::vector<unsigned char>;

// Copies the first `size` bytes of the message as it lies in memory, so the tests see the exact
// wire layout, including byte order.
Bytes bytesOf(const NetlinkMessage & message, size_t size)
{
    const auto * begin = reinterpret_cast<const unsigned char *>(&message);
    return Bytes(begin, begin + size);
}

/// An attribute with its header and padding to 4 bytes; `length` overrides the header's length.
Bytes attribute(UInt16 type, const Bytes & value, std::optional<UInt16> length = std::nullopt)
{
    // With no override, the length is the 4-byte header plus the value, unpadded: a 10-byte value
    // gives nla_len 14, while the buffer below is rounded to 16.
    const ::nlattr header{length.value_or(static_cast<UInt16>(sizeof(::nlattr) + value.size())), type};
    // (4 + size + 3) / 4 * 4 rounds up to a multiple of 4, and the padding bytes stay zero.
    Bytes bytes((sizeof(header) + value.size() + 3) / 4 * 4, 0);
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::copy(value.begin(), value.end(), bytes.begin() + sizeof(header));
    return bytes;
}

// Joins byte strings back to back, either as sibling attributes or as the value of a nesting
// attribute.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes bytes;
    for (const auto & part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

/// What the kernel would send: a netlink header of type `type`, a generic header, `payload`.
/// Returns the message and the number of bytes that arrived.
struct Answer
{
    // Value-initialised, so every byte beyond the headers and payload is zero.
    NetlinkMessage message{};
    ssize_t bytes_received = 0;
};

Answer answer(UInt16 type, const Bytes & payload)
{
    Answer result;
    // 20 is the 16-byte netlink header plus the 4-byte generic header, so an 8-byte payload gives
    // 28.
    result.message.header.nlmsg_len = static_cast<UInt32>(20 + payload.size());
    result.message.header.nlmsg_type = type;
    result.message.body.generic.header.cmd = 1;
    std::copy(payload.begin(), payload.end(), result.message.body.generic.payload);
    // Claims that exactly nlmsg_len bytes arrived; the CheckAnswer cases pass other counts to
    // probe short and long reads.
    result.bytes_received = result.message.header.nlmsg_len;
    return result;
}

// A minimal record with only version and pid set, so a test can tell which record was copied by
// its pid.
Bytes statsRecord(UInt32 pid)
{
    ::taskstats stats{};
    stats.version = TASKSTATS_VERSION;
    stats.ac_pid = pid;
    const auto * begin = reinterpret_cast<const unsigned char *>(&stats);
    return Bytes(begin, begin + sizeof(stats));
}

// The native-endian 4 bytes of a number; also used as the 32-bit value of the version attribute.
Bytes pidValue(UInt32 pid)
{
    Bytes bytes(sizeof(pid));
    std::memcpy(bytes.data(), &pid, sizeof(pid));
    return bytes;
}


TEST(NetlinkMessage, FamilyRequestBytes)
{
    // The expected bytes are little-endian, so 0x01020304 as nlmsg_pid appears as 4, 3, 2, 1.
    const NetlinkMessage request = NetlinkMessage::familyRequest(0x01020304);
    const Bytes expected = {
        36, 0, 0, 0,  // nlmsg_len
        16, 0,  // nlmsg_type GENL_ID_CTRL
        1, 0,  // nlmsg_flags NLM_F_REQUEST
        0, 0, 0, 0,  // nlmsg_seq
        4, 3, 2, 1,  // nlmsg_pid
        3, 1, 0, 0,  // cmd CTRL_CMD_GETFAMILY, version 1, reserved
        14, 0, 2, 0,  // nla_len 14, nla_type CTRL_ATTR_FAMILY_NAME
        'T', 'A', 'S', 'K', 'S', 'T', 'A', 'T', 'S', 0, 0, 0,
    };
    // 36 = 16 netlink header + 4 generic header + 16 for the name attribute (14 bytes padded to
    // 16).
    EXPECT_EQ(request.header.nlmsg_len, 36u);
    EXPECT_EQ(bytesOf(request, 36), expected);
}

TEST(NetlinkMessage, StatsRequestBytes)
{
    const NetlinkMessage request = NetlinkMessage::statsRequest(0x1f, 0x00a0b0c0);
    const Bytes expected = {
        28, 0, 0, 0,  // nlmsg_len
        0x1f, 0,  // nlmsg_type: the family
        1, 0,  // nlmsg_flags NLM_F_REQUEST
        0, 0, 0, 0,  // nlmsg_seq
        0xc0, 0xb0, 0xa0, 0,  // nlmsg_pid: the thread
        1, 1, 0, 0,  // cmd TASKSTATS_CMD_GET, version 1, reserved
        8, 0, 1, 0,  // nla_len 8, nla_type TASKSTATS_CMD_ATTR_PID
        0xc0, 0xb0, 0xa0, 0,
    };
    // 28 = 16 + 4 + one 8-byte pid attribute; the thread id appears both as nlmsg_pid and as the
    // attribute value.
    EXPECT_EQ(request.header.nlmsg_len, 28u);
    EXPECT_EQ(bytesOf(request, 28), expected);
}

TEST(NetlinkMessage, CheckAnswer)
{
    // An NLMSG_ERROR reply carrying -3. The error is reported with its code even when only 4 bytes
    // arrived, so the message type is looked at before the byte count.
    Answer error = answer(NLMSG_ERROR, {});
    error.message.body.error.error = -3;

    // 28 bytes: 20 bytes of headers and 8 of payload.
    Answer whole = answer(0x1f, Bytes(8, 0));
    Answer short_header = whole;
    // 15 is one byte short of the 16-byte netlink header.
    short_header.message.header.nlmsg_len = 15;

    struct Case
    {
        const char * name;
        Answer answer;
        // Replaces the Answer's own count, so one message can be checked against many reads.
        ssize_t bytes_received;
        const char * message; // null: accepted
    };
    // A reply is accepted only when at least nlmsg_len bytes arrived and nlmsg_len covers a full
    // header. Bytes beyond the claim are allowed, while -1, 0, 15 or 27 of 28 are refused.
    const Case cases[] = {
        {"error record", error, error.bytes_received, "Can't receive Netlink response: error -3"},
        {"error record, short", error, 4, "Can't receive Netlink response: error -3"},
        {"whole", whole, whole.bytes_received, nullptr},
        {"more than claimed", whole, whole.bytes_received + 8, nullptr},
        {"failed receive", whole, -1, "Can't receive Netlink response: wrong number of bytes received"},
        {"nothing", whole, 0, "Can't receive Netlink response: wrong number of bytes received"},
        {"part of the header", whole, 15, "Can't receive Netlink response: wrong number of bytes received"},
        {"less than claimed", whole, whole.bytes_received - 1, "Can't receive Netlink response: wrong number of bytes received"},
        {"claims less than a header", short_header, whole.bytes_received, "Can't receive Netlink response: wrong number of bytes received"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.message)
            EXPECT_TRUE(throwsDbException([&] { c.answer.message.checkAnswer(c.bytes_received); }, DB::ErrorCodes::NETLINK_ERROR, c.message));
        else
            EXPECT_NO_THROW(c.answer.message.checkAnswer(c.bytes_received));
    }
}

TEST(NetlinkMessage, FamilyId)
{
    // The reply starts with the family name attribute, and the id must be the attribute right
    // after it, as the case with the version attribute in between shows.
    const Bytes name = attribute(CTRL_ATTR_FAMILY_NAME, {'T', 'A', 'S', 'K', 'S', 'T', 'A', 'T', 'S', 0});
    const Bytes version = attribute(CTRL_ATTR_VERSION, pidValue(1));

    struct Case
    {
        const char * name;
        Bytes payload;
        int family_id; // -1: refused with `message`
        const char * message;
    };
    // Ids of 2 or 4 value bytes are read little-endian, so {0x34, 0x12} gives 0x1234, but a 1-byte
    // value is refused. An overlong length is refused in either attribute even though checkAnswer
    // passed, because nlmsg_len comes from the real payload size.
    const Case cases[] = {
        {"as the kernel sends it", concat({name, attribute(CTRL_ATTR_FAMILY_ID, {0x1f, 0, 0, 0}), version}), 0x1f, nullptr},
        {"two value bytes", concat({name, attribute(CTRL_ATTR_FAMILY_ID, {0x34, 0x12})}), 0x1234, nullptr},
        {"another second attribute", concat({name, version, attribute(CTRL_ATTR_FAMILY_ID, {0x1f, 0})}), -1,
         "Received wrong attribute as an answer to GET_FAMILY Netlink command"},
        {"a one-byte number", concat({name, attribute(CTRL_ATTR_FAMILY_ID, {0x1f})}), -1,
         "Received wrong attribute as an answer to GET_FAMILY Netlink command"},
        {"no second attribute", name, -1, "Netlink response ends inside an attribute header"},
        {"second attribute too long", concat({name, attribute(CTRL_ATTR_FAMILY_ID, {0x1f, 0}, 40)}), -1,
         "Netlink attribute of length 40 does not fit in the response"},
        {"first attribute too long", attribute(CTRL_ATTR_FAMILY_NAME, {'T'}, 1000), -1,
         "Netlink attribute of length 1000 does not fit in the response"},
        {"empty", {}, -1, "Netlink response ends inside an attribute header"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const Answer a = answer(GENL_ID_CTRL, c.payload);
        // ASSERT, so a reply that checkAnswer rejects ends the case instead of being blamed on
        // familyId.
        ASSERT_NO_THROW(a.message.checkAnswer(a.bytes_received));
        if (c.family_id >= 0)
            EXPECT_EQ(a.message.familyId(), c.family_id);
        else
            EXPECT_TRUE(throwsDbException([&] { a.message.familyId(); }, DB::ErrorCodes::NETLINK_ERROR, c.message));
    }
}

TEST(NetlinkMessage, TaskStatsAreFoundWhereverTheyAreNested)
{
    // Two stats records told apart by pid, 7 and 9, so a test can see which one was taken.
    const Bytes stats_7 = attribute(TASKSTATS_TYPE_STATS, statsRecord(7));
    const Bytes stats_9 = attribute(TASKSTATS_TYPE_STATS, statsRecord(9));
    const Bytes pid = attribute(TASKSTATS_TYPE_PID, pidValue(7));

    struct Case
    {
        const char * name;
        Bytes payload;
        UInt32 pid; // 0: refused with `message`
        const char * message;
    };
    // Stats count only inside a TASKSTATS_TYPE_AGGR_PID or TASKSTATS_TYPE_AGGR_TGID attribute. A
    // top-level stats attribute is ignored even when it comes first, other types are skipped, and
    // the first record in an aggregate wins. An inner attribute claiming 12 bytes inside a parent
    // that holds 8 is refused, although the whole reply is long enough. A zero length is refused
    // before the later stats are reached.
    const Case cases[] = {
        {"as the kernel sends it", attribute(TASKSTATS_TYPE_AGGR_PID, concat({pid, stats_7})), 7, nullptr},
        {"in a process aggregate", attribute(TASKSTATS_TYPE_AGGR_TGID, concat({pid, stats_7})), 7, nullptr},
        {"after an attribute of another type", concat({attribute(TASKSTATS_TYPE_NULL, {1, 2, 3}), attribute(TASKSTATS_TYPE_AGGR_PID, concat({pid, stats_7}))}), 7, nullptr},
        {"the first of two", attribute(TASKSTATS_TYPE_AGGR_PID, concat({pid, stats_7, stats_9})), 7, nullptr},
        {"only nested ones count", concat({stats_9, attribute(TASKSTATS_TYPE_AGGR_PID, concat({pid, stats_7}))}), 7, nullptr},
        {"none nested", attribute(TASKSTATS_TYPE_AGGR_PID, pid), 0, "There is no TASKSTATS_TYPE_STATS attribute in the Netlink response"},
        {"not nested", stats_7, 0, "There is no TASKSTATS_TYPE_STATS attribute in the Netlink response"},
        {"empty", {}, 0, "There is no TASKSTATS_TYPE_STATS attribute in the Netlink response"},
        {"a nested length beyond its parent",
         concat({attribute(TASKSTATS_TYPE_AGGR_PID, attribute(TASKSTATS_TYPE_PID, pidValue(7), 12)), attribute(TASKSTATS_TYPE_AGGR_PID, concat({pid, stats_7}))}),
         0, "Netlink attribute of length 12 does not fit in the response"},
        {"a zero length", concat({attribute(TASKSTATS_TYPE_NULL, {}, 0), stats_7}), 0,
         "Netlink attribute of length 0 does not fit in the response"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const Answer a = answer(0x1f, c.payload);
        ASSERT_NO_THROW(a.message.checkAnswer(a.bytes_received));
        ::taskstats stats{};
        if (c.pid)
        {
            a.message.taskStats(stats);
            EXPECT_EQ(stats.ac_pid, c.pid);
            EXPECT_EQ(stats.version, TASKSTATS_VERSION);
        }
        else
            EXPECT_TRUE(throwsDbException([&] { a.message.taskStats(stats); }, DB::ErrorCodes::NETLINK_ERROR, c.message));
    }
}

TEST(NetlinkMessage, ARecordOfAnotherSizeFillsWhatBothKnow)
{
    // An older kernel's shorter record leaves the rest zero; a newer kernel's longer one is cut.
    Bytes shorter = statsRecord(7);
    // Cut right after ac_pid, so later fields such as ac_btime are absent from the record.
    shorter.resize(offsetof(::taskstats, ac_pid) + sizeof(UInt32));
    Bytes longer = statsRecord(7);
    // 64 bytes of 0xee beyond the struct's layout, for which the struct has no room.
    longer.resize(longer.size() + 64, 0xee);

    for (const Bytes & record : {shorter, longer})
    {
        SCOPED_TRACE(record.size());
        // A record that fits: the nested attribute's length is 16 bits, the answer 1024 bytes.
        const Answer a = answer(0x1f, attribute(TASKSTATS_TYPE_AGGR_PID, attribute(TASKSTATS_TYPE_STATS, record)));
        ::taskstats stats;
        // Filled with 0xff, so any zero found afterwards was written by taskStats.
        std::memset(&stats, 0xff, sizeof(stats));
        a.message.taskStats(stats);
        EXPECT_EQ(stats.ac_pid, 7u);
        EXPECT_EQ(stats.version, TASKSTATS_VERSION);
        // Only the shorter record leaves fields unsupplied, and they must come back zero, not
        // 0xff.
        if (record.size() < sizeof(stats))
        {
            EXPECT_EQ(stats.ac_btime, 0u);
        }
    }
}

}
