/// The text readers against floors in one run: skipJSONField against a memchr pass over the same
/// bytes, parseUUID and stringToUUID against Poco::UUID::tryParse, and the CSV, JSON string and
/// exception readers over growing inputs, where the time per byte must stay flat (the "BigO"
/// lines fit the times to N). Each benchmark reports the peak resident memory it reached
/// (counter peak_MiB).

#include "PeakMemory.h"

#include <IO/ReadBufferFromMemory.h>
#include <IO/ReadHelpers.h>
#include <IO/tests/ExceptionRecord.h>

#include <Common/Exception.h>

#include <Poco/UUID.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

using bench::PeakMemoryCounter;

/// A JSON array of mixed members: objects with strings (some with escapes), numbers, literals and
/// nested arrays, about `size` bytes. Fixed seed.
std::string jsonDocument(size_t size)
{
    std::mt19937_64 random(20261214);
    std::string out = "[";
    while (out.size() < size)
    {
        if (out.size() > 1)
            out += ", ";
        switch (random() % 4)
        {
            case 0:
                out += R"({"id": )";
                out += std::to_string(random() % 1000000);
                out += R"(, "name": "item \"quoted\" \u00e9", "ok": true})";
                break;
            case 1:
                out += "[";
                out += std::to_string(random() % 1000);
                out += ".25, -1e-5, null, false, [[], {}]]";
                break;
            case 2:
                out.append(1, '"').append(random() % 64, 'x').append(1, '"');
                break;
            case 3:
                out += R"({"nested": {"deeper": {"list": [1, 2, 3], "text": "a\nb\tc"}}})";
                break;
        }
    }
    return out.append("]");
}

void BM_SkipJSONField(benchmark::State & state)
{
    const std::string json = jsonDocument(static_cast<size_t>(state.range(0)));
    PeakMemoryCounter peak(state);
    for (auto _ : state)
    {
        DB::ReadBufferFromMemory buf(json.data(), json.size());
        DB::skipJSONField(buf, StringRef("document"));
        benchmark::DoNotOptimize(buf.position());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
    state.SetComplexityN(static_cast<int64_t>(json.size()));
}

/// The floor: one pass over the same bytes that looks at each of them.
void BM_MemchrPass(benchmark::State & state)
{
    const std::string json = jsonDocument(static_cast<size_t>(state.range(0)));
    PeakMemoryCounter peak(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memchr(json.data(), '\x01', json.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

const std::vector<std::string> & uuidTexts()
{
    static const std::vector<std::string> texts = []
    {
        std::mt19937_64 random(7);
        std::vector<std::string> result;
        for (size_t i = 0; i < 4096; ++i)
        {
            auto bits = [&](int n) { return static_cast<unsigned long long>(random() & ((1ULL << n) - 1)); };
            char text[37];
            std::snprintf(text, sizeof(text), "%08llx-%04llx-%04llx-%04llx-%012llx", bits(32), bits(16), bits(16), bits(16), bits(48));
            result.emplace_back(text);
        }
        return result;
    }();
    return texts;
}

void BM_parseUUID(benchmark::State & state)
{
    const auto & texts = uuidTexts();
    PeakMemoryCounter peak(state);
    for (auto _ : state)
        for (const auto & text : texts)
        {
            DB::UUID uuid;
            DB::parseUUID(reinterpret_cast<const UInt8 *>(text.data()),
                          std::reverse_iterator<UInt8 *>(reinterpret_cast<UInt8 *>(&uuid) + sizeof(uuid)));
            benchmark::DoNotOptimize(uuid);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void BM_stringToUUID(benchmark::State & state)
{
    const auto & texts = uuidTexts();
    PeakMemoryCounter peak(state);
    for (auto _ : state)
        for (const auto & text : texts)
            benchmark::DoNotOptimize(DB::stringToUUID(text));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void BM_PocoUUIDTryParse(benchmark::State & state)
{
    const auto & texts = uuidTexts();
    PeakMemoryCounter peak(state);
    for (auto _ : state)
        for (const auto & text : texts)
        {
            Poco::UUID uuid;
            benchmark::DoNotOptimize(uuid.tryParse(text));
            benchmark::DoNotOptimize(uuid);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

/// An empty string whose memory for `size` bytes has been written once: a value growing into
/// fresh memory would measure the allocator and the first touch of each page, not the reader.
std::string emptyWithRoomFor(size_t size)
{
    std::string s(size, '\0');
    s.clear();
    return s;
}

/// A quoted field of about `size` bytes with a doubled quote every 32 bytes.
std::string csvField(size_t size)
{
    std::string out = "\"";
    while (out.size() < size)
        out.append(30, 'c').append("\"\"");
    return out.append("\",next");
}

void BM_readCSVString(benchmark::State & state)
{
    const std::string field = csvField(static_cast<size_t>(state.range(0)));
    const DB::FormatSettings::CSV settings;
    std::string value = emptyWithRoomFor(field.size());
    PeakMemoryCounter peak(state);
    for (auto _ : state)
    {
        DB::ReadBufferFromMemory buf(field.data(), field.size());
        DB::readCSVString(value, buf, settings);
        benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * field.size()));
    state.SetComplexityN(static_cast<int64_t>(field.size()));
}

/// A string literal of about `size` bytes with an escape every 32 bytes.
std::string jsonString(size_t size)
{
    std::string out = "\"";
    while (out.size() < size)
        out.append(26, 'j').append("\\u20ac");
    return out.append("\"");
}

void BM_readJSONString(benchmark::State & state)
{
    const std::string literal = jsonString(static_cast<size_t>(state.range(0)));
    std::string value = emptyWithRoomFor(literal.size());
    PeakMemoryCounter peak(state);
    for (auto _ : state)
    {
        DB::ReadBufferFromMemory buf(literal.data(), literal.size());
        DB::readJSONString(value, buf);
        benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * literal.size()));
    state.SetComplexityN(static_cast<int64_t>(literal.size()));
}

/// A chain of `levels` records whose messages share about `size` bytes.
std::string exceptionChain(size_t size, size_t levels)
{
    const std::string message(size / levels, 'm');
    std::string out;
    for (size_t level = 0; level < levels; ++level)
        out += io_test::exceptionRecord(0, "DB::Exception", message, "", level + 1 < levels);
    return out;
}

/// Each read builds its strings anew: at several MiB the first touch of their fresh pages counts.
void BM_readException(benchmark::State & state)
{
    const std::string chain = exceptionChain(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    PeakMemoryCounter peak(state);
    for (auto _ : state)
    {
        DB::ReadBufferFromMemory buf(chain.data(), chain.size());
        DB::Exception e;
        DB::readException(e, buf, "Received from peer");
        benchmark::DoNotOptimize(e.message().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chain.size()));
    state.SetComplexityN(static_cast<int64_t>(chain.size()));
}

constexpr int64_t small = 1 << 10;
constexpr int64_t large = 1 << 24;

BENCHMARK(BM_SkipJSONField)->RangeMultiplier(16)->Range(small, large)->Complexity(benchmark::oN);
BENCHMARK(BM_MemchrPass)->RangeMultiplier(16)->Range(small, large);
BENCHMARK(BM_parseUUID);
BENCHMARK(BM_stringToUUID);
BENCHMARK(BM_PocoUUIDTryParse);
BENCHMARK(BM_readCSVString)->RangeMultiplier(16)->Range(small, large)->Complexity(benchmark::oN);
BENCHMARK(BM_readJSONString)->RangeMultiplier(16)->Range(small, large)->Complexity(benchmark::oN);
/// One record, then the deepest chain the reader accepts; a string holds at most 16 MiB - 1.
BENCHMARK(BM_readException)->ArgsProduct({{small, 1 << 14, 1 << 18, 1 << 23}, {1}})->Complexity(benchmark::oN);
BENCHMARK(BM_readException)->ArgsProduct({{small, 1 << 14, 1 << 18, 1 << 23}, {101}})->Complexity(benchmark::oN);

}

int main(int argc, char ** argv)
{
    return bench::runBenchmarks(argc, argv);
}
