/// The reply decoder's fuzz target. An input is one selector byte and one reply frame:
///   bits 0-3   what the frame answers: the handshake or one request kind (see answeredRequests)
///   bit 4      whether a root path is taken off the paths
///   bits 5-7   how the frame arrives: whole (0-3) or in windows of 1, 3, 8 or 64 bytes (4-7)
/// Every read stays inside the frame, and allocation while decoding is bounded by the frame's
/// size; a breach aborts the process. Single-threaded.

#include <fuzz/FuzzTarget.h>
#include <support/AllocationCounter.h>

#include <Common/ZooKeeper/ZooKeeperProtocol.h>
#include <IO/ReadBufferFromMemory.h>
#include <IO/WriteBufferFromString.h>

#include <support/ChunkedReader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

namespace zk_test
{

namespace
{
    using namespace Coordination;

    struct ReplyFuzzStats
    {
        size_t decoded = 0;
        size_t keeper_errors = 0;
        size_t buffer_errors = 0;
        /// The largest allocation peak seen while decoding, and the frame it came from.
        size_t max_peak = 0;
        size_t max_peak_frame_size = 0;
        /// The largest share of its bound that a frame's allocation peak took.
        double max_share_of_bound = 0;
    };

    template <typename T>
    std::shared_ptr<T> withPath(const std::string & path)
    {
        auto request = std::make_shared<T>();
        request->path = path;
        return request;
    }

    ZooKeeperRequestPtr multiOfEachKind()
    {
        return std::make_shared<ZooKeeperMultiRequest>(
            Requests{withPath<CreateRequest>("/c"), withPath<RemoveRequest>("/r"), withPath<SetRequest>("/s"),
                     withPath<CheckRequest>("/k")},
            ACLs{{ACL::All, "world", "anyone"}});
    }

    /// The request each selector answers; an empty entry stands for the handshake.
    const std::vector<std::function<ZooKeeperRequestPtr()>> & answeredRequests()
    {
        static const std::vector<std::function<ZooKeeperRequestPtr()>> requests{
            nullptr,
            [] { return std::make_shared<ZooKeeperCreateRequest>(); },
            [] { return std::make_shared<ZooKeeperRemoveRequest>(); },
            [] { return std::make_shared<ZooKeeperExistsRequest>(); },
            [] { return std::make_shared<ZooKeeperGetRequest>(); },
            [] { return std::make_shared<ZooKeeperSetRequest>(); },
            [] { return std::make_shared<ZooKeeperListRequest>(); },
            [] { return std::make_shared<ZooKeeperCheckRequest>(); },
            [] { return std::make_shared<ZooKeeperHeartbeatRequest>(); },
            [] { return std::make_shared<ZooKeeperAuthRequest>(); },
            [] { return std::make_shared<ZooKeeperCloseRequest>(); },
            multiOfEachKind,
            [] { return std::make_shared<ZooKeeperMultiRequest>(Requests{}, ACLs{}); },
        };
        return requests;
    }

    const std::string root_path = "/chroot";
    constexpr size_t windows[] = {1, 3, 8, 64};

    /// Reads one reply the way the session does: the header, then, without an error in it, the
    /// body of the response that the xid calls for, whose paths lose the root.
    void decodeReply(const ZooKeeperRequest & request, const std::string & root, DB::ReadBuffer & in)
    {
        int32_t length = 0;
        XID xid = 0;
        int64_t zxid = 0;
        int32_t err = 0;
        read(length, in);
        read(xid, in);
        read(zxid, in);
        read(err, in);

        ZooKeeperResponsePtr response;
        if (xid == ping_xid)
            response = std::make_shared<ZooKeeperHeartbeatResponse>();
        else if (xid == watch_xid)
            response = std::make_shared<ZooKeeperWatchResponse>();
        else
            response = request.makeResponse();

        if (err != ZOK)
        {
            response->error = err;
            return;
        }
        response->readImpl(in);
        response->removeRootPath(root);
    }

    /// Linear in the frame. A name of a list takes at least 4 bytes on the wire and 32 in memory,
    /// 8 per byte, besides its characters. Read in windows, the list grows past its first
    /// reservation by doubling, holding the old and the new block at once: up to 24 per byte.
    size_t allocationBound(size_t frame_size, bool windowed)
    {
        constexpr size_t fixed = 4096;
        return (windowed ? 26 : 10) * frame_size + fixed;
    }

    ReplyFuzzStats stats;

    std::string replyFrame(XID xid, int32_t err, const std::string & body)
    {
        DB::WriteBufferFromOwnString out;
        write(static_cast<int32_t>(16 + body.size()), out);
        write(xid, out);
        write(int64_t{7}, out);
        write(err, out);
        out.write(body.data(), body.size());
        return out.str();
    }

    template <typename... Fields>
    std::string body(const Fields &... fields)
    {
        DB::WriteBufferFromOwnString out;
        (write(fields, out), ...);
        return out.str();
    }

    std::string statBody()
    {
        return body(int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}, int32_t{5}, int32_t{6}, int32_t{7}, int64_t{8},
                    int32_t{9}, int32_t{10}, int64_t{11});
    }

    std::string multiPart(OpNum op_num, int32_t error, const std::string & part_body)
    {
        return body(op_num, false, error) + part_body;
    }

    std::string multiEnd()
    {
        return body(int32_t{-1}, true, int32_t{-1});
    }
}

/// Well-formed inputs for every selector.
std::vector<std::string> replyFuzzSeeds()
{
    const std::string stat = statBody();
    const std::string handshake
        = body(int32_t{36}, int32_t{0}, int32_t{30000}, int64_t{0x0123456789ABCDEF}, int32_t{16}) + std::string(16, 'p');
    const std::string replies[] = {
        handshake,
        replyFrame(1, ZOK, body(std::string("/chroot/a0000000001"))),
        replyFrame(1, ZOK, ""),
        replyFrame(1, ZOK, stat),
        replyFrame(1, ZOK, body(std::string("data")) + stat),
        replyFrame(1, ZOK, stat),
        replyFrame(1, ZOK, body(int32_t{3}, std::string("a"), std::string(""), std::string("a longer name of a child")) + stat),
        replyFrame(1, ZOK, ""),
        replyFrame(ping_xid, ZOK, ""),
        replyFrame(auth_xid, ZOK, ""),
        replyFrame(close_xid, ZOK, ""),
        replyFrame(1, ZOK,
                   multiPart(1, ZOK, body(std::string("/chroot/c"))) + multiPart(2, ZOK, "") + multiPart(5, ZOK, stat)
                       + multiPart(13, ZOK, "") + multiEnd()),
        replyFrame(1, ZOK, multiEnd()),
    };

    std::vector<std::string> seeds;
    for (size_t selector = 0; selector < std::size(replies); ++selector)
        for (uint8_t variant : {0x00, 0x10, 0x90, 0xF0})
            seeds.push_back(static_cast<char>(selector | variant) + replies[selector]);

    /// Watch notifications, failed replies and a failed multi answer any request.
    for (const std::string & reply :
         {replyFrame(watch_xid, ZOK, body(int32_t{CHANGED}, int32_t{CONNECTED}, std::string("/chroot"))),
          replyFrame(3, ZNONODE, ""),
          replyFrame(1, ZOK,
                     multiPart(-1, ZNONODE, body(int32_t{ZNONODE})) + multiPart(-1, ZRUNTIMEINCONSISTENCY, body(int32_t{-2}))
                         + multiPart(-1, ZRUNTIMEINCONSISTENCY, body(int32_t{-2}))
                         + multiPart(-1, ZRUNTIMEINCONSISTENCY, body(int32_t{-2})) + multiEnd())})
        for (uint8_t selector : {0x11, 0x14, 0x1B, 0xB6})
            seeds.push_back(static_cast<char>(selector) + reply);
    return seeds;
}

}

fuzz::TargetDescription fuzz::describeTarget()
{
    /// The frame's length follows the selector byte.
    return {zk_test::replyFuzzSeeds(), {}, 1};
}

void fuzz::printTargetStats()
{
    const auto & stats = zk_test::stats;
    std::printf("decoded %zu, coordination errors %zu, buffer errors %zu\n", stats.decoded, stats.keeper_errors,
                stats.buffer_errors);
    std::printf("largest allocation peak while decoding %zu bytes (frame of %zu bytes)\n", stats.max_peak,
                stats.max_peak_frame_size);
    std::printf("largest share of the allocation bound used %.1f%%\n", 100 * stats.max_share_of_bound);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    using namespace zk_test;
    if (size == 0)
        return 0;

    const auto & requests = answeredRequests();
    const uint8_t selector = data[0];
    const auto & make_request = requests[(selector & 0x0F) % requests.size()];
    const std::string root = (selector & 0x10) ? root_path : std::string();
    const size_t reader_kind = selector >> 5;
    const std::string_view frame(reinterpret_cast<const char *>(data + 1), size - 1);

    test_support::AllocationScope allocations;
    try
    {
        std::unique_ptr<DB::ReadBuffer> in;
        if (reader_kind < 4)
            in = std::make_unique<DB::ReadBufferFromMemory>(frame.data(), frame.size());
        else
            in = std::make_unique<test_support::ChunkedReader>(frame, windows[reader_kind - 4]);

        if (make_request)
            decodeReply(*make_request(), root, *in);
        else
            Coordination::readHandshake(*in);
        ++stats.decoded;
    }
    catch (const Coordination::Exception &)
    {
        ++stats.keeper_errors;
    }
    catch (const DB::Exception &)
    {
        ++stats.buffer_errors;
    }

    const size_t peak = allocations.peak();
    if (peak > stats.max_peak)
    {
        stats.max_peak = peak;
        stats.max_peak_frame_size = frame.size();
    }
    const size_t bound = allocationBound(frame.size(), reader_kind >= 4);
    stats.max_share_of_bound = std::max(stats.max_share_of_bound, static_cast<double>(peak) / static_cast<double>(bound));
    if (peak > bound)
    {
        std::fprintf(stderr, "Decoding a %zu-byte frame (selector 0x%02X) allocated %zu bytes at its peak\n", frame.size(),
                     selector, peak);
        std::abort();
    }
    return 0;
}
