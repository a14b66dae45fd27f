#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// The interface between a fuzz target and the randomized driver (fuzz_driver.cpp), which stands
/// in for libFuzzer where that is not at hand. A target defines the libFuzzer entry point and the
/// two functions below; the driver owns `main`.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

namespace fuzz
{

struct TargetDescription
{
    /// Well-formed inputs for the driver to mutate; written out, a corpus for libFuzzer.
    std::vector<std::string> seeds;
    /// Byte strings that mean something to the target; the driver inserts them at random.
    std::vector<std::string> dictionary;
    /// Where an input holds a big-endian Int32 count of the bytes after it, which the driver now
    /// and then sets to match, so that inputs get past a length check.
    std::optional<size_t> length_field_offset;
};

TargetDescription describeTarget();

/// Lines about the run that only the target knows (outcomes, allocation peaks), to stdout.
void printTargetStats();

}
