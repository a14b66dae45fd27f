/*
 * Checks the ZooKeeper wire encoding byte by byte, with no server involved. Requests built in
 * per-case lambdas are written through RecordingWriter, and the bytes it collects are compared as
 * hex with the expected frames. Replies go the other way: hex bodies are turned into responses by
 * makeResponse and readImpl through readReply, which also requires every body byte to be consumed.
 * Malformed input must raise exactly the KeeperException code and message checked by
 * throwsKeeperException. Writing and reading the handshake, building multi requests and the
 * allocation bound on oversized length fields are covered as well.
 */
#include <Common/ZooKeeper/ZooKeeperProtocol.h>

#include <support/AllocationCounter.h>
#include "ZooKeeperTestHelpers.h"

#include <support/Hex.h>

#include <IO/ReadBufferFromString.h>
#include <IO/WriteBufferFromString.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace Coordination;
using zk_test::bytes;
using test_support::hex;
using zk_test::throwsKeeperException;

/// A writer that records what each flush hands on, so that a test sees how a frame leaves.
class RecordingWriter : public DB::WriteBuffer
{
public:
    // The base class writes into the 4096-byte memory array. Only nextImpl moves bytes into sent,
    // so bytes that are written but never flushed stay out of sent and show up as a nonzero
    // offset().
    RecordingWriter() : DB::WriteBuffer(memory, sizeof(memory)) {}

    std::string sent;
    size_t flushes = 0;

private:
    void nextImpl() override
    {
        // Appends the bytes from the start of the working buffer up to pos, which are the bytes
        // written since the last flush.
        sent.append(working_buffer.begin(), pos);
        // The frame tests expect exactly 1 here, so a write that flushes between fields, or never
        // flushes, fails them.
        ++flushes;
    }

    char memory[4096];
};

const ACL world_acl{ACL::All, "world", "anyone"};
// world_acl as it appears inside an ACL list: the 4-byte permissions, then the scheme and the id,
// each as a 4-byte length followed by its bytes, 4 + 9 + 10 = 23 bytes in all.
constexpr std::string_view world_acl_wire = "00 00 00 1F, 00 00 00 05 77 6F 72 6C 64, 00 00 00 06 61 6E 79 6F 6E 65";

// Only the path is set; every other field keeps the default of T, and the expected frames depend
// on those defaults, such as a check's unset version.
template <typename T>
std::shared_ptr<T> withPath(const std::string & path)
{
    auto request = std::make_shared<T>();
    request->path = path;
    return request;
}

// Each of the four parts has its own path and version, so their bodies can be told apart in both
// the frame test and the reply test. The create has no ACLs of its own, so the multi fills in
// world_acl.
std::shared_ptr<ZooKeeperMultiRequest> multiOfEachKind()
{
    auto create = withPath<CreateRequest>("/c");
    create->is_ephemeral = true;
    auto remove = withPath<RemoveRequest>("/r");
    remove->version = 1;
    auto set = withPath<SetRequest>("/s");
    set->data = "v";
    set->version = 2;
    auto check = withPath<CheckRequest>("/k");
    check->version = 3;
    return std::make_shared<ZooKeeperMultiRequest>(Requests{create, remove, set, check}, ACLs{world_acl});
}

// Each expected frame starts with a 4-byte length that counts the bytes after it. For "get with
// watch" that is 4 for the xid, 4 for the op number, 4 + 2 for the path "/a" and 1 for the watch
// flag, 15 in all, written as 00 00 00 0F.
TEST(ZooKeeperProtocolTest, EveryRequestFrameIsExactAndLeavesInOneFlush)
{
    const struct
    {
        const char * name;
        std::function<ZooKeeperRequestPtr()> make;
        std::string wire;
    } cases[] = {
        {"get with watch",
         []
         {
             auto r = withPath<ZooKeeperGetRequest>("/a");
             r->xid = 7;
             r->has_watch = true;
             return r;
         },
         "00 00 00 0F, 00 00 00 07, 00 00 00 04, 00 00 00 02 2F 61, 01"},
        {"get without watch",
         []
         {
             auto r = withPath<ZooKeeperGetRequest>("/a");
             r->xid = 7;
             return r;
         },
         "00 00 00 0F, 00 00 00 07, 00 00 00 04, 00 00 00 02 2F 61, 00"},
        {"exists with watch",
         []
         {
             auto r = withPath<ZooKeeperExistsRequest>("/a");
             r->xid = 1;
             r->has_watch = true;
             return r;
         },
         "00 00 00 0F, 00 00 00 01, 00 00 00 03, 00 00 00 02 2F 61, 01"},
        {"list",
         []
         {
             auto r = withPath<ZooKeeperListRequest>("/a");
             r->xid = 3;
             return r;
         },
         "00 00 00 0F, 00 00 00 03, 00 00 00 0C, 00 00 00 02 2F 61, 00"},
        {"remove",
         []
         {
             auto r = withPath<ZooKeeperRemoveRequest>("/a");
             r->xid = 2;
             r->version = 5;
             return r;
         },
         "00 00 00 12, 00 00 00 02, 00 00 00 02, 00 00 00 02 2F 61, 00 00 00 05"},
        {"check of any version",
         []
         {
             // No version is set, so the default is written as FF FF FF FF, which is -1.
             auto r = withPath<ZooKeeperCheckRequest>("/a");
             r->xid = 9;
             return r;
         },
         "00 00 00 12, 00 00 00 09, 00 00 00 0D, 00 00 00 02 2F 61, FF FF FF FF"},
        {"set",
         []
         {
             auto r = withPath<ZooKeeperSetRequest>("/a");
             r->xid = 4;
             r->data = "xy";
             r->version = 3;
             return r;
         },
         "00 00 00 18, 00 00 00 04, 00 00 00 05, 00 00 00 02 2F 61, 00 00 00 02 78 79, 00 00 00 03"},
        {"create persistent",
         []
         {
             auto r = withPath<ZooKeeperCreateRequest>("/a");
             r->xid = 5;
             r->data = "d";
             // Length 50 is made of 4 xid + 4 op number + 6 path + 5 data + 4 ACL count + 23 for
             // world_acl + 4 flags.
             r->acls = {world_acl};
             return r;
         },
         "00 00 00 32, 00 00 00 05, 00 00 00 01, 00 00 00 02 2F 61, 00 00 00 01 64, 00 00 00 01, "
             + std::string(world_acl_wire) + ", 00 00 00 00"},
        {"create ephemeral sequential with two ACLs",
         []
         {
             auto r = withPath<ZooKeeperCreateRequest>("/n");
             r->xid = 6;
             r->is_ephemeral = true;
             r->is_sequential = true;
             // Empty data is written as a zero length, not -1. The length 63 is 4 + 4 + 6 + 4
             // (empty data) + 4 (count) + 21 for the first ACL + 16 for the second, whose empty id
             // is a zero length, + 4 for flags of 3.
             r->acls = {{ACL::Read, "digest", "u:h"}, {ACL::Admin, "auth", ""}};
             return r;
         },
         "00 00 00 3F, 00 00 00 06, 00 00 00 01, 00 00 00 02 2F 6E, 00 00 00 00, 00 00 00 02, "
         "00 00 00 01, 00 00 00 06 64 69 67 65 73 74, 00 00 00 03 75 3A 68, "
         "00 00 00 10, 00 00 00 04 61 75 74 68, 00 00 00 00, "
         "00 00 00 03"},
        {"heartbeat",
         []
         {
             auto r = std::make_shared<ZooKeeperHeartbeatRequest>();
             // Heartbeat and close frames carry no body, only the xid and the op number, hence a
             // length of 8.
             r->xid = ping_xid;
             return r;
         },
         "00 00 00 08, FF FF FF FE, 00 00 00 0B"},
        {"close",
         []
         {
             auto r = std::make_shared<ZooKeeperCloseRequest>();
             r->xid = close_xid;
             return r;
         },
         "00 00 00 08, 7F FF FF FF, FF FF FF F5"},
        {"auth",
         []
         {
             auto r = std::make_shared<ZooKeeperAuthRequest>();
             // The body opens with a 4-byte zero before the scheme and the data: 4 + 4 + 4 + (4 +
             // 6) + (4 + 7) = 33.
             r->xid = auth_xid;
             r->scheme = "digest";
             r->data = "user:pw";
             return r;
         },
         "00 00 00 21, FF FF FF FC, 00 00 00 64, 00 00 00 00, 00 00 00 06 64 69 67 65 73 74, "
         "00 00 00 07 75 73 65 72 3A 70 77"},
        {"empty multi",
         []
         {
             // Even with no parts the end marker is written, made of op number -1, done flag 1 and
             // error -1, so 17 = 4 + 4 + 9.
             auto r = std::make_shared<ZooKeeperMultiRequest>(Requests{}, ACLs{world_acl});
             r->xid = 6;
             return r;
         },
         "00 00 00 11, 00 00 00 06, 00 00 00 0E, FF FF FF FF 01 FF FF FF FF"},
        {"multi of each kind",
         []
         {
             // Inside a multi, each part is preceded by its op number, a done flag of 0 and an
             // error of -1 before its body, and parts carry no xid of their own. The list closes
             // with the same end marker as the empty multi.
             auto r = multiOfEachKind();
             r->xid = 8;
             return r;
         },
         "00 00 00 81, 00 00 00 08, 00 00 00 0E, "
         /// create, with the default ACLs, ephemeral
         "00 00 00 01, 00, FF FF FF FF, 00 00 00 02 2F 63, 00 00 00 00, 00 00 00 01, "
             + std::string(world_acl_wire)
             + ", 00 00 00 01, "
               /// remove
               "00 00 00 02, 00, FF FF FF FF, 00 00 00 02 2F 72, 00 00 00 01, "
               /// set
               "00 00 00 05, 00, FF FF FF FF, 00 00 00 02 2F 73, 00 00 00 01 76, 00 00 00 02, "
               /// check
               "00 00 00 0D, 00, FF FF FF FF, 00 00 00 02 2F 6B, 00 00 00 03, "
               /// the end
               "FF FF FF FF, 01, FF FF FF FF"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingWriter out;
        // A fresh request is built for each case, and write adds the length, the xid and the op
        // number around the body.
        c.make()->write(out);
        // Comparing the hex forms makes a failure print both byte sequences readably.
        EXPECT_EQ(hex(out.sent), hex(bytes(c.wire)));
        EXPECT_EQ(out.flushes, 1u);
        // A nonzero offset would mean part of the frame stayed buffered after write returned.
        EXPECT_EQ(out.offset(), 0u) << "bytes left behind in the writer";
    }
}

// The flags are the last field of a create body: 1 for ephemeral and 2 for sequential, so both
// together give 3.
TEST(ZooKeeperProtocolTest, CreateFlagsSayEphemeralAndSequential)
{
    const struct
    {
        bool is_ephemeral;
        bool is_sequential;
        const char * flags;
    } cases[] = {
        {false, false, "00 00 00 00"},
        {true, false, "00 00 00 01"},
        {false, true, "00 00 00 02"},
        {true, true, "00 00 00 03"},
    };
    for (const auto & c : cases)
    {
        ZooKeeperCreateRequest request;
        request.path = "/a";
        request.is_ephemeral = c.is_ephemeral;
        request.is_sequential = c.is_sequential;
        DB::WriteBufferFromOwnString body;
        // writeImpl writes only the body, without the length, xid and op number that write adds.
        // The empty data and the empty ACL list each appear as a 4-byte zero.
        request.writeImpl(body);
        EXPECT_EQ(hex(body.str()), hex(bytes("00 00 00 02 2F 61, 00 00 00 00, 00 00 00 00, " + std::string(c.flags))));
    }
}

TEST(ZooKeeperProtocolTest, HandshakeIsExactAndLeavesInOneFlush)
{
    RecordingWriter out;
    // The 30000 ms time-out is written as 00 00 75 30. The 44 bytes announced plus the 4-byte
    // length give the 48 checked below. Apart from the time-out and the password length of 16,
    // every field is zero.
    writeHandshake(30000, out);
    EXPECT_EQ(hex(out.sent),
              hex(bytes("00 00 00 2C, 00 00 00 00, 00 00 00 00 00 00 00 00, 00 00 75 30, 00 00 00 00 00 00 00 00, "
                        "00 00 00 10, 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
    EXPECT_EQ(out.sent.size(), 48u);
    EXPECT_EQ(out.flushes, 1u);
}


// The multi constructor turns the caller's generic records into ZooKeeper records of its own. The
// create without ACLs gets the multi's list, the create with ACLs keeps its own, and the caller's
// objects stay as they were.
TEST(ZooKeeperProtocolTest, MultiCopiesItsPartsAndFillsInDefaultAcls)
{
    auto create = withPath<CreateRequest>("/c");
    auto create_with_acls = withPath<CreateRequest>("/d");
    create_with_acls->acls = {{ACL::Read, "digest", "u:h"}};
    auto set = withPath<SetRequest>("/s");

    ZooKeeperMultiRequest multi(Requests{create, create_with_acls, set}, ACLs{world_acl});
    ASSERT_EQ(multi.requests.size(), 3u);

    // A dynamic_cast to a reference throws std::bad_cast if the part has another type, which fails
    // the test.
    const auto & wire_create = dynamic_cast<const ZooKeeperCreateRequest &>(*multi.requests[0]);
    ASSERT_EQ(wire_create.acls.size(), 1u);
    EXPECT_EQ(wire_create.acls[0].scheme, "world");
    EXPECT_TRUE(create->acls.empty()) << "the caller's record was changed";
    EXPECT_EQ(dynamic_cast<const ZooKeeperCreateRequest &>(*multi.requests[1]).acls[0].scheme, "digest");
    EXPECT_NE(dynamic_cast<const ZooKeeperSetRequest *>(multi.requests[2].get()), nullptr);
    // Every copied part must start with xid 0, no watch and probably_sent false.
    for (const auto & part : multi.requests)
    {
        const auto & wire = dynamic_cast<const ZooKeeperRequest &>(*part);
        EXPECT_EQ(wire.xid, 0);
        EXPECT_FALSE(wire.has_watch);
        EXPECT_FALSE(wire.probably_sent);
    }

    // The root is prefixed only on the multi's copies, which is why create->path still reads "/c"
    // afterwards.
    multi.addRootPath("/root");
    EXPECT_EQ(multi.requests[0]->getPath(), "/root/c");
    EXPECT_EQ(multi.requests[2]->getPath(), "/root/s");
    EXPECT_EQ(create->path, "/c");
}

// Only create, remove, set and check may be parts. Each case puts a valid check first and a
// refused record second, so the throw has to come from the second part, and a null pointer must
// also end in ZBADARGUMENTS.
TEST(ZooKeeperProtocolTest, MultiRefusesOtherRecords)
{
    const struct
    {
        const char * name;
        RequestPtr part;
    } cases[] = {
        {"get", withPath<GetRequest>("/g")},
        {"exists", withPath<ExistsRequest>("/e")},
        {"list", withPath<ListRequest>("/l")},
        {"nested multi", std::make_shared<MultiRequest>()},
        {"empty pointer", nullptr},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        // The lambda builds and discards a multi; only whether its constructor throws matters.
        EXPECT_TRUE(throwsKeeperException(
            [&] { ZooKeeperMultiRequest(Requests{withPath<CheckRequest>("/k"), c.part}, ACLs{}); }, ZBADARGUMENTS,
            "Illegal command as part of multi ZooKeeper request (Bad arguments)"));
    }
}


/// Reads `body` as the body of the reply to `request`, which must consume it exactly.
ZooKeeperResponsePtr readReply(const ZooKeeperRequest & request, const std::string & body)
{
    // makeResponse picks the response type from the request, so the same body bytes parse
    // differently depending on which request is passed in.
    ZooKeeperResponsePtr response = request.makeResponse();
    DB::ReadBufferFromString in(body);
    response->readImpl(in);
    // Catches a readImpl that stops short of the end of the body.
    EXPECT_TRUE(in.eof()) << "bytes left after the body";
    return response;
}

TEST(ZooKeeperProtocolTest, EveryReplyBodyParses)
{
    // Reused as the body tail for exists, get, set and list. The bodies here leave out the frame
    // length and the xid, zxid and error header, which a session reads before handing over the
    // body. A data length of FF FF FF FF (-1) reads as an empty string, as the "without data" case
    // checks.
    const std::string stat = std::string(zk_test::golden_stat);
    const struct
    {
        const char * name;
        std::function<ZooKeeperRequestPtr()> make_request;
        std::string body;
        std::function<void(const Response &)> check;
    } cases[] = {
        {"create", [] { return std::make_shared<ZooKeeperCreateRequest>(); }, "00 00 00 0C, 2F 61 30 30 30 30 30 30 30 30 30 31",
         [](const Response & r) { EXPECT_EQ(dynamic_cast<const CreateResponse &>(r).path_created, "/a0000000001"); }},
        {"remove", [] { return std::make_shared<ZooKeeperRemoveRequest>(); }, "",
         [](const Response & r) { EXPECT_NE(dynamic_cast<const RemoveResponse *>(&r), nullptr); }},
        {"exists", [] { return std::make_shared<ZooKeeperExistsRequest>(); }, stat,
         [](const Response & r) { zk_test::expectGoldenStat(dynamic_cast<const ExistsResponse &>(r).stat); }},
        {"get", [] { return std::make_shared<ZooKeeperGetRequest>(); }, "00 00 00 05 68 65 6C 6C 6F, " + stat,
         [](const Response & r)
         {
             const auto & get = dynamic_cast<const GetResponse &>(r);
             EXPECT_EQ(get.data, "hello");
             zk_test::expectGoldenStat(get.stat);
         }},
        {"get of a node without data", [] { return std::make_shared<ZooKeeperGetRequest>(); }, "FF FF FF FF, " + stat,
         [](const Response & r) { EXPECT_EQ(dynamic_cast<const GetResponse &>(r).data, ""); }},
        {"set", [] { return std::make_shared<ZooKeeperSetRequest>(); }, stat,
         [](const Response & r) { zk_test::expectGoldenStat(dynamic_cast<const SetResponse &>(r).stat); }},
        {"list", [] { return std::make_shared<ZooKeeperListRequest>(); }, "00 00 00 02, 00 00 00 01 61, 00 00 00 02 62 63, " + stat,
         [](const Response & r)
         {
             const auto & list = dynamic_cast<const ListResponse &>(r);
             EXPECT_EQ(list.names, (std::vector<std::string>{"a", "bc"}));
             zk_test::expectGoldenStat(list.stat);
         }},
        {"check", [] { return std::make_shared<ZooKeeperCheckRequest>(); }, "",
         [](const Response & r) { EXPECT_NE(dynamic_cast<const CheckResponse *>(&r), nullptr); }},
        {"heartbeat", [] { return std::make_shared<ZooKeeperHeartbeatRequest>(); }, "",
         [](const Response & r) { EXPECT_NE(dynamic_cast<const ZooKeeperHeartbeatResponse *>(&r), nullptr); }},
        {"auth", [] { return std::make_shared<ZooKeeperAuthRequest>(); }, "",
         [](const Response & r) { EXPECT_NE(dynamic_cast<const ZooKeeperAuthResponse *>(&r), nullptr); }},
        {"multi of each kind", [] { return multiOfEachKind(); },
         "00 00 00 01, 00, 00 00 00 00, 00 00 00 02 2F 63, "
         "00 00 00 02, 00, 00 00 00 00, "
         "00 00 00 05, 00, 00 00 00 00, "
             + stat
             + ", 00 00 00 0D, 00, 00 00 00 00, "
               "FF FF FF FF, 01, FF FF FF FF",
         [](const Response & r)
         {
             // Each part of the reply is preceded by its op number, done flag 0 and error 0.
             // Remove and check parts have no body, the create's body is the path and the set's is
             // the stat. The list ends with the same end marker the request uses.
             const auto & multi = dynamic_cast<const MultiResponse &>(r);
             EXPECT_EQ(multi.error, ZOK);
             ASSERT_EQ(multi.responses.size(), 4u);
             EXPECT_EQ(dynamic_cast<const CreateResponse &>(*multi.responses[0]).path_created, "/c");
             EXPECT_NE(dynamic_cast<const RemoveResponse *>(multi.responses[1].get()), nullptr);
             zk_test::expectGoldenStat(dynamic_cast<const SetResponse &>(*multi.responses[2]).stat);
             EXPECT_NE(dynamic_cast<const CheckResponse *>(multi.responses[3].get()), nullptr);
             // Every part header carried error 0, so every part response must hold ZOK.
             for (const auto & part : multi.responses)
                 EXPECT_EQ(part->error, ZOK);
         }},
        {"empty multi", [] { return std::make_shared<ZooKeeperMultiRequest>(Requests{}, ACLs{}); }, "FF FF FF FF, 01, FF FF FF FF",
         [](const Response & r) { EXPECT_TRUE(dynamic_cast<const MultiResponse &>(r).responses.empty()); }},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto response = readReply(*c.make_request(), bytes(c.body));
        EXPECT_EQ(response->error, ZOK);
        c.check(*response);
    }
}

// A notification body holds the type, the state and the path; here type 3 and state 3 must read as
// CHANGED and CONNECTED.
TEST(ZooKeeperProtocolTest, WatchNotificationParses)
{
    ZooKeeperWatchResponse watch;
    const std::string body = bytes("00 00 00 03, 00 00 00 03, 00 00 00 02 2F 61");
    DB::ReadBufferFromString in(body);
    watch.readImpl(in);
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(watch.type, CHANGED);
    EXPECT_EQ(watch.state, CONNECTED);
    EXPECT_EQ(watch.path, "/a");
}

/// The service's answer to a notification or a create that names the root node itself.
TEST(ZooKeeperProtocolTest, PathsNamingTheRootNodeBecomeSlash)
{
    // The notification names the root path itself. removeRootPath must turn a path equal to the
    // root into "/", not an empty string.
    ZooKeeperWatchResponse watch;
    const std::string watch_body = bytes("00 00 00 02, 00 00 00 03, 00 00 00 07 2F 63 68 72 6F 6F 74");
    DB::ReadBufferFromString watch_in(watch_body);
    watch.readImpl(watch_in);
    watch.removeRootPath("/chroot");
    EXPECT_EQ(watch.path, "/");

    ZooKeeperCreateResponse create;
    // Dropping the 8 bytes of type and state leaves just the path string, which is also a complete
    // create reply body.
    const std::string create_body = watch_body.substr(8);
    DB::ReadBufferFromString create_in(create_body);
    create.readImpl(create_in);
    create.removeRootPath("/chroot");
    EXPECT_EQ(create.path_created, "/");
}

// In a failed multi, every part is an error entry: op number -1, done flag 0, then the error
// twice, once in the part header and once as the ErrorResponse body. FF FF FF 9B is ZNONODE
// (-101), FF FF FF 92 is ZNODEEXISTS (-110) and FF FF FF FE is ZRUNTIMEINCONSISTENCY, marking
// parts that did not run. The cases expect the multi's error to be the first error other than
// ZRUNTIMEINCONSISTENCY.
TEST(ZooKeeperProtocolTest, FailedMultiCarriesEveryOperationsError)
{
    const struct
    {
        const char * name;
        std::string body;
        int32_t error;
        std::vector<int32_t> part_errors;
    } cases[] = {
        {"first failed, the rest not run",
         "FF FF FF FF, 00, FF FF FF 9B, FF FF FF 9B, "
         "FF FF FF FF, 00, FF FF FF FE, FF FF FF FE, "
         "FF FF FF FF, 00, FF FF FF FE, FF FF FF FE, "
         "FF FF FF FF, 01, FF FF FF FF",
         ZNONODE,
         {ZNONODE, ZRUNTIMEINCONSISTENCY, ZRUNTIMEINCONSISTENCY}},
        {"first not run, the second failed",
         "FF FF FF FF, 00, FF FF FF FE, FF FF FF FE, "
         "FF FF FF FF, 00, FF FF FF 92, FF FF FF 92, "
         "FF FF FF FF, 01, FF FF FF FF",
         ZNODEEXISTS,
         {ZRUNTIMEINCONSISTENCY, ZNODEEXISTS}},
        {"two failed, the first counts",
         "FF FF FF FF, 00, FF FF FF 9B, FF FF FF 9B, "
         "FF FF FF FF, 00, FF FF FF 92, FF FF FF 92, "
         "FF FF FF FF, 01, FF FF FF FF",
         ZNONODE,
         {ZNONODE, ZNODEEXISTS}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        Requests parts;
        // The parts are all checks. Their kind does not matter here, because error entries carry
        // op number -1 and are read as ErrorResponse.
        for (size_t i = 0; i < c.part_errors.size(); ++i)
            parts.push_back(withPath<CheckRequest>("/k"));
        const auto response = readReply(ZooKeeperMultiRequest(parts, ACLs{}), bytes(c.body));

        const auto & multi = dynamic_cast<const MultiResponse &>(*response);
        EXPECT_EQ(multi.error, c.error);
        ASSERT_EQ(multi.responses.size(), c.part_errors.size());
        for (size_t i = 0; i < c.part_errors.size(); ++i)
        {
            EXPECT_EQ(multi.responses[i]->error, c.part_errors[i]) << "part " << i;
            EXPECT_NE(dynamic_cast<const ErrorResponse *>(multi.responses[i].get()), nullptr) << "part " << i;
        }
    }
}

// A part may keep its own op number and carry an error with no body. The create's header error
// becomes its error without an ErrorResponse being read, and each response keeps its own type, as
// the casts below require. readReply's eof check proves that no body was consumed.
TEST(ZooKeeperProtocolTest, MultiPartWithErrorAndItsOwnOpNumberHasNoBody)
{
    const auto response = readReply(ZooKeeperMultiRequest(Requests{withPath<CreateRequest>("/c"), withPath<SetRequest>("/s")}, ACLs{}),
                                    bytes("00 00 00 01, 00, FF FF FF 92, "
                                          "00 00 00 05, 00, FF FF FF FE, "
                                          "FF FF FF FF, 01, FF FF FF FF"));
    const auto & multi = dynamic_cast<const MultiResponse &>(*response);
    EXPECT_EQ(multi.error, ZNODEEXISTS);
    EXPECT_EQ(dynamic_cast<const CreateResponse &>(*multi.responses[0]).error, ZNODEEXISTS);
    EXPECT_EQ(dynamic_cast<const SetResponse &>(*multi.responses[1]).error, ZRUNTIMEINCONSISTENCY);
}

TEST(ZooKeeperProtocolTest, MalformedRepliesAreMarshallingErrors)
{
    // A valid check part made of op number 0x0D, done 0 and error 0, with no body. Each case
    // follows it with one fault: an early end marker with 3 parts expected, an end marker with
    // done 0, with a wrong op number, or with error 0, and an ErrorResponse body of -101 under a
    // header of -110.
    const std::string ok_check_part = "00 00 00 0D, 00, 00 00 00 00, ";
    const struct
    {
        const char * name;
        size_t parts;
        std::string body;
        const char * message;
    } cases[] = {
        {"second of three parts says done", 3, ok_check_part + "FF FF FF FF, 01, FF FF FF FF",
         "Not enough results received for multi transaction (Marshalling error)"},
        {"end marker not done", 1, ok_check_part + "FF FF FF FF, 00, FF FF FF FF",
         "Too many results received for multi transaction (Marshalling error)"},
        {"end marker op number", 1, ok_check_part + "00 00 00 0D, 01, FF FF FF FF",
         "Unexpected op_num received at the end of results for multi transaction (Marshalling error)"},
        {"end marker error", 1, ok_check_part + "FF FF FF FF, 01, 00 00 00 00",
         "Unexpected error value received at the end of results for multi transaction (Marshalling error)"},
        {"error body differs from its header", 1, "FF FF FF FF, 00, FF FF FF 92, FF FF FF 9B, FF FF FF FF, 01, FF FF FF FF",
         "Error code in ErrorResponse (-101) doesn't match error code in header (-110) (Marshalling error)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        // Requests(n, p) holds the same check n times; only the count matters, since it sets how
        // many parts the reply must hold.
        const ZooKeeperMultiRequest request(Requests(c.parts, withPath<CheckRequest>("/k")), ACLs{});
        const std::string body = bytes(c.body);
        EXPECT_TRUE(throwsKeeperException([&] { readReply(request, body); }, ZMARSHALLINGERROR, c.message));
    }
}

TEST(ZooKeeperProtocolTest, CloseRequestGetsNoReply)
{
    // Even with empty input, reading a close response throws ZRUNTIMEINCONSISTENCY.
    const auto response = ZooKeeperCloseRequest().makeResponse();
    DB::ReadBufferFromString in(std::string_view{});
    EXPECT_TRUE(throwsKeeperException([&] { response->readImpl(in); }, ZRUNTIMEINCONSISTENCY,
                                      "Received response for close request (Run time inconsistency)"));
}

/// Whole frames of 40 bytes whose body announces far more than the frame holds.
TEST(ZooKeeperProtocolTest, RepliesAnnouncingMoreThanTheirFrameFailBeforeAllocatingIt)
{
    // The 20 bytes skipped below: length 0x24 = 36, which with its own 4 bytes makes the 40-byte
    // frame, then xid 5, zxid 0x2A and error 0. That leaves 20 bytes: a 4-byte count and 16 bytes
    // after it.
    const std::string header = "00 00 00 24, 00 00 00 05, 00 00 00 00 00 00 00 2A, 00 00 00 00, ";
    const std::string sixteen_bytes = "61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70";
    const struct
    {
        const char * name;
        std::function<ZooKeeperRequestPtr()> make_request;
        std::string frame;
        // The get announces 0x10000000 = 268,435,456 bytes and the list 0x0FF95B00 = 268,001,024
        // names, yet only 16 bytes follow. readImpl has to fail on that shortfall without
        // reserving space for the announced size, which the peak staying under
        // zk_test::small_allocation shows.
        const char * message;
    } cases[] = {
        {"get with 256 MiB of data", [] { return std::make_shared<ZooKeeperGetRequest>(); },
         header + "10 00 00 00, " + sixteen_bytes,
         "Not enough data for string while reading from ZooKeeper (Marshalling error)"},
        {"list of 268 million names", [] { return std::make_shared<ZooKeeperListRequest>(); },
         header + "0F F9 5B 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00",
         "Not enough data for array while reading from ZooKeeper (Marshalling error)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string frame = bytes(c.frame);
        ASSERT_EQ(frame.size(), 40u);
        DB::ReadBufferFromString in(frame);
        in.ignore(20);
        // The response is made before AllocationScope opens, so its own allocation is not counted
        // in the peak.
        const auto response = c.make_request()->makeResponse();

        test_support::AllocationScope allocations;
        EXPECT_TRUE(throwsKeeperException([&] { response->readImpl(in); }, ZMARSHALLINGERROR, c.message));
        EXPECT_LT(allocations.peak(), zk_test::small_allocation);
    }
}


TEST(ZooKeeperProtocolTest, HandshakeReplyParses)
{
    // The reply is length 36, protocol 0, granted time-out 0x4E20 = 20000 ms and an 8-byte session
    // id, followed by a 16-byte password whose length field must be 16; 40 bytes in all.
    const std::string reply = bytes("00 00 00 24, 00 00 00 00, 00 00 4E 20, 01 23 45 67 89 AB CD EF, "
                                    "00 00 00 10, 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00");
    DB::ReadBufferFromString in(reply);
    const HandshakeReply parsed = readHandshake(in);
    EXPECT_EQ(parsed.timeout, 20000);
    EXPECT_EQ(parsed.session_id, 0x0123456789ABCDEF);
    EXPECT_TRUE(in.eof());
}

TEST(ZooKeeperProtocolTest, MalformedHandshakeRepliesAreMarshallingErrors)
{
    // The cases, in order, reject a length of 37 even though the rest is well formed, a length of
    // -1 that arrives alone, protocol version 1, and a password length of 8, which is reported as
    // an unexpected array size.
    const std::string passwd = ", 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    const struct
    {
        std::string reply;
        const char * message;
    } cases[] = {
        {"00 00 00 25, 00 00 00 00, 00 00 4E 20, 00 00 00 00 00 00 00 01, 00 00 00 10" + passwd,
         "Unexpected handshake length received: 37 (Marshalling error)"},
        {"FF FF FF FF", "Unexpected handshake length received: -1 (Marshalling error)"},
        {"00 00 00 24, 00 00 00 01, 00 00 4E 20, 00 00 00 00 00 00 00 01, 00 00 00 10" + passwd,
         "Unexpected protocol version: 1 (Marshalling error)"},
        {"00 00 00 24, 00 00 00 00, 00 00 4E 20, 00 00 00 00 00 00 00 01, 00 00 00 08" + passwd,
         "Unexpected array size while reading from ZooKeeper (Marshalling error)"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.reply);
        const std::string reply = bytes(c.reply);
        DB::ReadBufferFromString in(reply);
        EXPECT_TRUE(throwsKeeperException([&] { readHandshake(in); }, ZMARSHALLINGERROR, c.message));
    }
}

}
