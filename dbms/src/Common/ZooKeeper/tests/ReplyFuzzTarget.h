#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The reply decoder's fuzz target. An input is one selector byte and one reply frame:
///   bits 0-3   what the frame answers: the handshake or one request kind (see the .cpp)
///   bit 4      whether a root path is taken off the paths
///   bits 5-7   how the frame arrives: whole (0-3) or in windows of 1, 3, 8 or 64 bytes (4-7)
/// Every read stays inside the frame, and allocation while decoding is bounded by the frame's
/// size; a breach aborts the process. Single-threaded.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

namespace zk_test
{

/// Well-formed inputs for every selector, for a driver to mutate.
std::vector<std::string> replyFuzzSeeds();

struct ReplyFuzzStats
{
    size_t inputs = 0;
    size_t decoded = 0;
    size_t keeper_errors = 0;
    size_t buffer_errors = 0;
    /// The largest allocation peak seen while decoding, and the frame it came from.
    size_t max_peak = 0;
    size_t max_peak_frame_size = 0;
    /// The largest share of its bound that a frame's allocation peak took.
    double max_share_of_bound = 0;
};

const ReplyFuzzStats & replyFuzzStats();

}
