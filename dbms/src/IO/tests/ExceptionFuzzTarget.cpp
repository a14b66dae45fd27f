/// The exception reader's fuzz target. An input is a selector byte and an exception record:
///   bits 0-2   the window (see ReaderFuzzing.h)
///   bit 3      whether an additional message is given
/// The reader must build the same exception chain, consume the same bytes and fail alike
/// whatever the window, and allocate in proportion to the bytes it was given, whatever sizes the
/// record claims; a breach aborts the process.

#include "ExceptionRecord.h"
#include "ReaderFuzzing.h"

#include <IO/ReadHelpers.h>

#include <fuzz/FuzzTarget.h>
#include <support/AllocationCounter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
    using io_test::exceptionRecord;

    io_fuzz::Counts counts;
    size_t max_peak = 0;
    size_t max_peak_input_size = 0;
    size_t max_depth = 0;
    double max_share_of_bound = 0;

    /// Every byte of the input may end up in the record's strings, a string's growth holds its old
    /// and new blocks at once, and the chain exists twice while it is linked and copied out. Each
    /// of the at most 101 levels adds an exception object and its bookkeeping.
    size_t allocationBound(size_t input_size)
    {
        return 8 * input_size + 101 * 1024 + 4096;
    }

    /// The chain's codes and messages, outermost first.
    std::string describe(const DB::Exception & e, size_t & depth)
    {
        std::string out;
        depth = 0;
        for (const Poco::Exception * level = &e; level; level = level->nested(), ++depth)
            out += std::to_string(level->code()) + ":" + level->message() + "\n";
        return out;
    }

    io_fuzz::Outcome read(std::string_view record, size_t window, const std::string & additional_message)
    {
        DB::Exception e("unchanged", 1);
        auto in = io_fuzz::makeWindowedReader(record, window);

        test_support::AllocationScope allocations;
        io_fuzz::Outcome outcome = io_fuzz::run(*in, [&](DB::ReadBuffer & buf) { DB::readException(e, buf, additional_message); });
        const size_t peak = allocations.peak();

        size_t depth = 0;
        outcome.value = describe(e, depth);
        max_depth = std::max(max_depth, depth);
        if (peak > max_peak)
        {
            max_peak = peak;
            max_peak_input_size = record.size();
        }
        const size_t bound = allocationBound(record.size());
        max_share_of_bound = std::max(max_share_of_bound, static_cast<double>(peak) / static_cast<double>(bound));
        if (peak > bound)
        {
            std::fprintf(stderr, "Reading a %zu-byte record allocated %zu bytes at its peak\n", record.size(), peak);
            std::abort();
        }
        return outcome;
    }
}

fuzz::TargetDescription fuzz::describeTarget()
{
    auto chain = [](int levels)
    {
        std::string out;
        for (int level = 0; level < levels; ++level)
            out += exceptionRecord(level, "DB::Exception", std::to_string(level), "", level + 1 < levels);
        return out;
    };
    const std::string records[] = {
        exceptionRecord(60, "DB::Exception", "Table is missing", "", 0),
        exceptionRecord(1000, "Poco::Exception", "I/O error", "0. frame\n1. frame", 0),
        exceptionRecord(0, "", "", "", 0),
        exceptionRecord(32, "DB::NetException", "outer", "", 1) + exceptionRecord(33, "DB::Exception", "inner", "t", 2),
        chain(12),
        /// One level more than the reader accepts.
        chain(102),
        /// A count claimed that no data follows.
        exceptionRecord(1, "DB::Exception", "", "", 0).substr(0, 4) + io_test::varUInt(0xFFFFFF) + "abc",
    };
    TargetDescription target;
    for (const std::string & record : records)
        for (char selector : {0, 1, 3, 8, 13})
            target.seeds.push_back(std::string(1, selector).append(record));
    target.dictionary = {io_test::varUInt(0xFFFFFF), io_test::varUInt(0x1000000), std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9),
                         std::string(1, '\0'), "\x01", "\x02", exceptionRecord(5, "N", "M", "T", 1)};
    return target;
}

void fuzz::printTargetStats()
{
    counts.print();
    std::printf("deepest chain built %zu\n", max_depth);
    std::printf("largest allocation peak while reading %zu bytes (record of %zu bytes)\n", max_peak, max_peak_input_size);
    std::printf("largest share of the allocation bound used %.1f%%\n", 100 * max_share_of_bound);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view record(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t window = io_fuzz::windowFor(data[0]);
    const std::string additional_message = (data[0] & 0x08) ? "Received from peer" : "";

    const io_fuzz::Outcome whole = read(record, 0, additional_message);
    counts.add(whole);
    if (window != 0)
        io_fuzz::expectSame(whole, read(record, window, additional_message), record, "readException whole and in windows");
    return 0;
}
