/// The buffered writers against their plain-C++ floors, in one run: integer text against
/// std::to_chars, the escaped-string writer against a byte-by-byte loop, and bulk writes through
/// a WriteBuffer against memcpy. Each benchmark also reports the peak resident memory it reached
/// (counter peak_MiB), because the 1 GiB cases are as much about memory as about time.

#include "PeakMemory.h"

#include <IO/WriteBuffer.h>
#include <IO/WriteBufferFromVector.h>
#include <IO/WriteHelpers.h>
#include <common/Types.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

using bench::PeakMemoryCounter;

/// A writer over fixed memory whose flush step only starts the window again, so that any amount
/// can be written without allocating.
class FixedMemoryWriteBuffer : public DB::WriteBuffer
{
public:
    FixedMemoryWriteBuffer(char * begin, size_t size) : DB::WriteBuffer(begin, size) {}

private:
    void nextImpl() override {}
};


/// Fixed seed, own arithmetic: the same data on every machine and standard library.
class SplitMix64
{
public:
    uint64_t operator()()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    uint64_t between(uint64_t low, uint64_t high) { return low + (*this)() % (high - low + 1); }

private:
    uint64_t state = 20240601;
};


enum Magnitude : int64_t
{
    mixed,
    small,      /// 0 to 99
    five_digit,
    ten_digit,
    negative,   /// the negation of any of the other magnitudes
    wide,       /// 19 digits (signed) or 20 (unsigned); 64-bit types only
};

const char * magnitudeName(Magnitude magnitude)
{
    switch (magnitude)
    {
        case mixed: return "mixed";
        case small: return "0-99";
        case five_digit: return "5 digits";
        case ten_digit: return "10 digits";
        case negative: return "negative";
        case wide: return "19-20 digits";
    }
    return "?";
}

template <typename T>
std::vector<Magnitude> magnitudesOf()
{
    std::vector<Magnitude> result{small, five_digit, ten_digit};
    if constexpr (sizeof(T) == 8)
        result.push_back(wide);
    return result;
}

template <typename T>
T drawPositive(Magnitude magnitude, SplitMix64 & random)
{
    using U = std::make_unsigned_t<T>;
    const uint64_t max = static_cast<U>(std::numeric_limits<T>::max());
    switch (magnitude)
    {
        case small: return static_cast<T>(random.between(0, 99));
        case five_digit: return static_cast<T>(random.between(10000, 99999));
        case ten_digit: return static_cast<T>(random.between(1000000000, std::min<uint64_t>(max, 9999999999ULL)));
        case wide: return static_cast<T>(random.between(std::is_signed_v<T> ? 1000000000000000000ULL : 10000000000000000000ULL, max));
        default: return 0;
    }
}

constexpr size_t int_count = 1 << 16;

template <typename T>
std::vector<T> makeValues(Magnitude magnitude)
{
    SplitMix64 random;
    const std::vector<Magnitude> positive = magnitudesOf<T>();
    std::vector<Magnitude> all = positive;
    if constexpr (std::is_signed_v<T>)
        all.push_back(negative);

    std::vector<T> values(int_count);
    for (T & value : values)
    {
        Magnitude m = magnitude == mixed ? all[random() % all.size()] : magnitude;
        if (m == negative)
            value = static_cast<T>(-drawPositive<T>(positive[random() % positive.size()], random));
        else
            value = drawPositive<T>(m, random);
    }
    return values;
}

/// All magnitudes mixed, then each on its own.
template <typename T>
void magnitudeArgs(benchmark::internal::Benchmark * b)
{
    b->Arg(mixed);
    for (Magnitude m : magnitudesOf<T>())
        b->Arg(m);
    if constexpr (std::is_signed_v<T>)
        b->Arg(negative);
}

constexpr size_t int_output_size = 1 << 20;

template <typename T>
void BM_writeIntText(benchmark::State & state)
{
    PeakMemoryCounter peak(state);
    const Magnitude magnitude = static_cast<Magnitude>(state.range(0));
    const std::vector<T> values = makeValues<T>(magnitude);
    std::vector<char> memory(int_output_size);
    FixedMemoryWriteBuffer buf(memory.data(), memory.size());

    for (auto _ : state)
    {
        for (T x : values)
            DB::writeIntText(x, buf);
        benchmark::DoNotOptimize(buf.position());
        benchmark::ClobberMemory();
    }

    state.SetLabel(magnitudeName(magnitude));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
    state.SetBytesProcessed(static_cast<int64_t>(buf.count()));
}

/// The floor: the same window discipline (start again when less than the longest text is left)
/// with std::to_chars on a local cursor.
template <typename T>
void BM_to_chars(benchmark::State & state)
{
    PeakMemoryCounter peak(state);
    const Magnitude magnitude = static_cast<Magnitude>(state.range(0));
    const std::vector<T> values = makeValues<T>(magnitude);
    std::vector<char> memory(int_output_size);
    char * const begin = memory.data();
    char * const end = begin + memory.size();
    char * pos = begin;
    size_t written = 0;

    for (auto _ : state)
    {
        for (T x : values)
        {
            if (end - pos < 24)
            {
                written += static_cast<size_t>(pos - begin);
                pos = begin;
            }
            pos = std::to_chars(pos, end, x).ptr;
        }
        benchmark::DoNotOptimize(pos);
        benchmark::ClobberMemory();
    }

    state.SetLabel(magnitudeName(magnitude));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
    state.SetBytesProcessed(static_cast<int64_t>(written + static_cast<size_t>(pos - begin)));
}

BENCHMARK_TEMPLATE(BM_writeIntText, int)->Apply(magnitudeArgs<int>);
BENCHMARK_TEMPLATE(BM_to_chars, int)->Apply(magnitudeArgs<int>);
BENCHMARK_TEMPLATE(BM_writeIntText, Int64)->Apply(magnitudeArgs<Int64>);
BENCHMARK_TEMPLATE(BM_to_chars, Int64)->Apply(magnitudeArgs<Int64>);
BENCHMARK_TEMPLATE(BM_writeIntText, UInt64)->Apply(magnitudeArgs<UInt64>);
BENCHMARK_TEMPLATE(BM_to_chars, UInt64)->Apply(magnitudeArgs<UInt64>);


/// Text of words, digits and some UTF-8, with a special byte (mostly line feeds) every 60 to
/// 140 bytes, or none at all.
std::string makeText(bool with_special_bytes)
{
    static const char * const words[] = {
        "the", "buffer", "window", "cursor", "flush", "query", "SELECT", "count()", "FROM", "table",
        "WHERE", "id", "=", "42", "and", "name", "LIKE", "%x%", "2024-06-01", "12:30:45",
        "\xd0\xb7\xd0\xb0\xd0\xbf\xd1\x80\xd0\xbe\xd1\x81", "(", ")", ",", "value", "of", "a", "in",
        "server", "error", "code", "Exception:", "at", "line", "17", "column", "3", "\xc3\xa9t\xc3\xa9"};
    static const char special[] = {'\n', '\n', '\n', '\n', '\t', '\'', '\\', '\r'};

    constexpr size_t size = 4 << 20;
    SplitMix64 random;
    std::string text;
    text.reserve(size + 64);
    size_t next_special = random.between(60, 140);
    while (text.size() < size)
    {
        text += words[random() % std::size(words)];
        if (text.size() >= next_special)
        {
            text += with_special_bytes ? special[random() % std::size(special)] : ' ';
            next_special = text.size() + random.between(60, 140);
        }
        else
            text += ' ';
    }
    text.resize(size);
    return text;
}

void BM_writeEscapedString(benchmark::State & state)
{
    PeakMemoryCounter peak(state);
    const bool with_special_bytes = state.range(0) != 0;
    const std::string text = makeText(with_special_bytes);
    std::vector<char> memory(text.size() * 2);

    for (auto _ : state)
    {
        FixedMemoryWriteBuffer buf(memory.data(), memory.size());
        DB::writeEscapedString(text, buf);
        benchmark::DoNotOptimize(buf.position());
        benchmark::ClobberMemory();
    }

    state.SetLabel(with_special_bytes ? "a special byte per ~100" : "no special bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

/// The floor: one switch per byte, into memory known to be large enough.
char * escapeBytewise(const char * from, const char * end, char * to)
{
    for (; from != end; ++from)
    {
        switch (*from)
        {
            case '\b': *to++ = '\\'; *to++ = 'b'; break;
            case '\f': *to++ = '\\'; *to++ = 'f'; break;
            case '\n': *to++ = '\\'; *to++ = 'n'; break;
            case '\r': *to++ = '\\'; *to++ = 'r'; break;
            case '\t': *to++ = '\\'; *to++ = 't'; break;
            case '\0': *to++ = '\\'; *to++ = '0'; break;
            case '\\': *to++ = '\\'; *to++ = '\\'; break;
            case '\'': *to++ = '\\'; *to++ = '\''; break;
            default: *to++ = *from; break;
        }
    }
    return to;
}

void BM_escapeBytewise(benchmark::State & state)
{
    PeakMemoryCounter peak(state);
    const bool with_special_bytes = state.range(0) != 0;
    const std::string text = makeText(with_special_bytes);
    std::vector<char> memory(text.size() * 2);

    for (auto _ : state)
    {
        char * end = escapeBytewise(text.data(), text.data() + text.size(), memory.data());
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }

    state.SetLabel(with_special_bytes ? "a special byte per ~100" : "no special bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_writeEscapedString)->Arg(1)->Arg(0);
BENCHMARK(BM_escapeBytewise)->Arg(1)->Arg(0);


/// Bulk writes: 1 GiB in chunks of range(0) bytes. "warm" destinations were written before timing
/// so that page faults are not measured (on this kind of machine a fault costs far more than the
/// copy); "cold" ones are fresh memory each time; "cached" ones are a 1 MiB window that starts
/// again when full, so that the cost of the writer itself is not hidden behind memory bandwidth.
constexpr size_t bulk_size = size_t(1) << 30;
constexpr size_t cached_size = size_t(1) << 20;

const char * bulkSource()
{
    static const std::vector<char> source = []
    {
        std::vector<char> bytes(1 << 16);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        return bytes;
    }();
    return source.data();
}

/// One pre-faulted 1 GiB string shared by the warm cases: faulting it in takes seconds, and the
/// library calls each benchmark function several times. The cold cases release it first.
std::unique_ptr<std::string> warm_arena;

std::string & warmArena()
{
    if (!warm_arena)
        warm_arena = std::make_unique<std::string>(bulk_size, '\1');
    warm_arena->resize(bulk_size, '\1');
    return *warm_arena;
}

void setBulkCounters(benchmark::State & state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_size));
}

void writeBulk(DB::WriteBuffer & buf, size_t chunk)
{
    const char * source = bulkSource();
    for (size_t offset = 0; offset < bulk_size; offset += chunk)
        buf.write(source, chunk);
}

void copyBulk(char * to, size_t chunk)
{
    const char * source = bulkSource();
    for (size_t offset = 0; offset < bulk_size; offset += chunk)
        std::memcpy(to + offset, source, chunk);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
}

void BM_memcpy_warm(benchmark::State & state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    char * to = warmArena().data();
    PeakMemoryCounter peak(state);

    for (auto _ : state)
        copyBulk(to, chunk);
    setBulkCounters(state);
}

/// The writer alone, without the vector, over `size` bytes at `to`: the window starts again
/// when full.
void writeThroughFixedMemory(benchmark::State & state, char * to, size_t size)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    PeakMemoryCounter peak(state);

    for (auto _ : state)
    {
        FixedMemoryWriteBuffer buf(to, size);
        writeBulk(buf, chunk);
        benchmark::DoNotOptimize(buf.position());
        benchmark::ClobberMemory();
    }
    setBulkCounters(state);
}

/// Fixed memory, one window of 1 GiB.
void BM_FixedMemoryWriteBuffer_warm(benchmark::State & state)
{
    writeThroughFixedMemory(state, warmArena().data(), bulk_size);
}

/// A vector writer over the warm arena, either as it is or emptied before each pass.
void writeIntoWarmArena(benchmark::State & state, bool emptied)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::string & target = warmArena();
    PeakMemoryCounter peak(state);

    for (auto _ : state)
    {
        if (emptied)
            target.clear();
        DB::WriteBufferFromVector<std::string> buf(target);
        writeBulk(buf, chunk);
        buf.finish();
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setBulkCounters(state);
}

/// A vector writer over a string already 1 GiB long: one window, never flushed.
void BM_WriteBufferFromVector_presized_warm(benchmark::State & state)
{
    writeIntoWarmArena(state, false);
}

/// A vector writer over an empty string whose 1 GiB capacity is already faulted in: the doubling
/// still zero-fills each new half, but never reallocates.
void BM_WriteBufferFromVector_growing_reserved(benchmark::State & state)
{
    writeIntoWarmArena(state, true);
}

void BM_memcpy_cached(benchmark::State & state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    const char * source = bulkSource();
    std::vector<char> memory(cached_size);
    PeakMemoryCounter peak(state);

    for (auto _ : state)
    {
        char * pos = memory.data();
        char * const end = pos + memory.size();
        for (size_t offset = 0; offset < bulk_size; offset += chunk)
        {
            if (pos == end)
                pos = memory.data();
            std::memcpy(pos, source, chunk);
            pos += chunk;
        }
        benchmark::DoNotOptimize(pos);
        benchmark::ClobberMemory();
    }
    setBulkCounters(state);
}

void BM_FixedMemoryWriteBuffer_cached(benchmark::State & state)
{
    std::vector<char> memory(cached_size);
    writeThroughFixedMemory(state, memory.data(), memory.size());
}

void BM_memcpy_cold(benchmark::State & state)
{
    warm_arena.reset();
    const size_t chunk = static_cast<size_t>(state.range(0));
    PeakMemoryCounter peak(state);

    for (auto _ : state)
    {
        state.PauseTiming();
        std::unique_ptr<char[]> memory(new char[bulk_size]);
        state.ResumeTiming();

        copyBulk(memory.get(), chunk);

        state.PauseTiming();
        memory.reset();
        state.ResumeTiming();
    }
    setBulkCounters(state);
}

/// A vector writer over a new string of `initial_size` zero bytes each pass, freed untimed.
void writeIntoNewString(benchmark::State & state, size_t initial_size)
{
    warm_arena.reset();
    const size_t chunk = static_cast<size_t>(state.range(0));
    PeakMemoryCounter peak(state);

    for (auto _ : state)
    {
        auto target = std::make_unique<std::string>(initial_size, '\0');
        {
            DB::WriteBufferFromVector<std::string> buf(*target);
            writeBulk(buf, chunk);
            buf.finish();
        }
        benchmark::DoNotOptimize(target->data());
        benchmark::ClobberMemory();

        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
    setBulkCounters(state);
}

/// Sized to 1 GiB up front: every page faulted in once, by the zero-fill of the constructor, and
/// no reallocation.
void BM_WriteBufferFromVector_presized_cold(benchmark::State & state)
{
    writeIntoNewString(state, bulk_size);
}

/// Empty: 25 reallocations, copies and zero-fills, and every page faulted in.
void BM_WriteBufferFromVector_growing_cold(benchmark::State & state)
{
    writeIntoNewString(state, 0);
}

void bulkArgs(benchmark::internal::Benchmark * b)
{
    b->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void cachedArgs(benchmark::internal::Benchmark * b)
{
    b->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_memcpy_cached)->Apply(cachedArgs);
BENCHMARK(BM_FixedMemoryWriteBuffer_cached)->Apply(cachedArgs);
BENCHMARK(BM_memcpy_warm)->Apply(bulkArgs);
BENCHMARK(BM_FixedMemoryWriteBuffer_warm)->Apply(bulkArgs);
BENCHMARK(BM_WriteBufferFromVector_presized_warm)->Apply(bulkArgs);
BENCHMARK(BM_WriteBufferFromVector_growing_reserved)->Apply(bulkArgs);
BENCHMARK(BM_memcpy_cold)->Apply(bulkArgs);
BENCHMARK(BM_WriteBufferFromVector_presized_cold)->Apply(bulkArgs);
BENCHMARK(BM_WriteBufferFromVector_growing_cold)->Apply(bulkArgs);

}

int main(int argc, char ** argv)
{
    return bench::runBenchmarks(argc, argv);
}
