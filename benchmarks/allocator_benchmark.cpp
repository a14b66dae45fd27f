/// The tracked allocator and the growable byte array against their plain-C++ floors, in one run:
/// blocks allocated and freed through Allocator<false> with and without a thread status (that is,
/// charging the thread's memory tracker or not) against malloc/free, and 100 million bytes
/// appended to a PaddedPODArray against a std::vector, from empty and into a reused array. The
/// heap in use is named in the context lines at the top of the output: the programs run on
/// jemalloc, and the comparison only means something when both sides use the same heap.
/// On a shared machine compare arms of one run, interleaved: --benchmark_repetitions=9
/// --benchmark_enable_random_interleaving=true (run-to-run drift of the heap alone reaches 2x).

#include <Common/Allocator.h>
#include <Common/MemoryTracker.h>
#include <Common/PODArray.h>
#include <Common/ThreadStatus.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

/// jemalloc, when it is the heap, answers to mallctl; the system malloc has no such symbol.
std::string heapName()
{
    using Mallctl = int (*)(const char *, void *, size_t *, void *, size_t);
    auto * mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    if (!mallctl)
        return "system malloc";

    const char * version = nullptr;
    size_t length = sizeof(version);
    if (mallctl("version", &version, &length, nullptr, 0) != 0 || !version)
        return "jemalloc";
    return std::string("jemalloc ") + version;
}

double toMiB(Int64 bytes)
{
    return static_cast<double>(bytes) / (1 << 20);
}


/// Who serves the blocks: the heap directly, or the allocator on a thread with or without a
/// memory tracker to charge.
enum class Path
{
    malloc_free,
    untracked,
    tracked,
};

/// Engaged, it makes the allocator charge this thread's tracker. The benchmark library runs each
/// case on the main thread, which has no status of its own.
using OptionalStatus = std::optional<DB::ThreadStatus>;

/// One block of range(0) bytes allocated and freed per iteration (one item): the allocator's fixed
/// cost on top of the heap's fast path, which is where a per-call overhead shows most.
template <Path path>
void BM_allocFree(benchmark::State & state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    OptionalStatus status;
    if constexpr (path == Path::tracked)
        status.emplace();
    Allocator<false> allocator;

    for (auto _ : state)
    {
        if constexpr (path == Path::malloc_free)
        {
            void * block = std::malloc(size);
            benchmark::DoNotOptimize(block);
            std::free(block);
        }
        else
        {
            void * block = allocator.alloc(size);
            benchmark::DoNotOptimize(block);
            allocator.free(block, size);
        }
    }

    /// Guards the comparison itself: a tracked case that charged nothing measured nothing.
    if (status && status->memory_tracker.getPeak() != static_cast<Int64>(size))
        state.SkipWithError("the thread's memory tracker was not charged");

    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void blockSizeArgs(benchmark::internal::Benchmark * b)
{
    b->ArgName("bytes")->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
}

BENCHMARK_TEMPLATE(BM_allocFree, Path::malloc_free)->Apply(blockSizeArgs);
BENCHMARK_TEMPLATE(BM_allocFree, Path::untracked)->Apply(blockSizeArgs);
BENCHMARK_TEMPLATE(BM_allocFree, Path::tracked)->Apply(blockSizeArgs);


/// Appends: 100 million bytes into an array that starts empty, one byte at a time or in chunks of
/// 4 KiB, so that all of the growth (every doubling, and for the PODArray the move into a mapping
/// at 64 MiB) is inside the timing, page faults included.
constexpr size_t append_size = 100'000'000;
constexpr size_t chunk_size = 4 << 10;

using ByteArray = DB::PaddedPODArray<unsigned char>;

/// A different byte per position, so that no side can store a constant.
unsigned char byteAt(size_t i)
{
    return static_cast<unsigned char>(i * 131);
}

const std::vector<unsigned char> & chunkSource()
{
    static const std::vector<unsigned char> source = []
    {
        std::vector<unsigned char> bytes(chunk_size);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = byteAt(i);
        return bytes;
    }();
    return source;
}

/// Out of line, as in the readers, which append to an array they are given by reference: the
/// compiler cannot then keep the array's end pointer in a register across the stores of bytes
/// (a byte store may alias it), for either kind of array.
template <typename Array, typename Byte>
[[gnu::noinline]] void pushBytes(Array & array)
{
    for (size_t i = 0; i < append_size; ++i)
        array.push_back(static_cast<Byte>(byteAt(i)));
}

template <typename Array, typename Byte>
[[gnu::noinline]] void insertChunks(Array & array)
{
    const auto * source = reinterpret_cast<const Byte *>(chunkSource().data());
    for (size_t done = 0; done < append_size; done += chunk_size)
    {
        const size_t count = std::min(chunk_size, append_size - done);
        if constexpr (std::is_same_v<Array, ByteArray>)
            array.insert(source, source + count);
        else
            array.insert(array.end(), source, source + count);
    }
}

void setAppendCounters(benchmark::State & state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * append_size));
}

/// range(0): 1 with a thread status, so that every growth also charges the thread's tracker.
/// Its peak is reported (tracker_peak_MiB): the bytes the array held at its largest, margins and
/// the overlap of a moving realloc included.
template <void (*append)(ByteArray &)>
void BM_PODArray(benchmark::State & state)
{
    OptionalStatus status;
    if (state.range(0) != 0)
        status.emplace();

    for (auto _ : state)
    {
        ByteArray array;
        append(array);
        benchmark::DoNotOptimize(array.data());
        benchmark::ClobberMemory();
    }

    if (status)
        state.counters["tracker_peak_MiB"] = toMiB(status->memory_tracker.getPeak());
    setAppendCounters(state);
}

template <void (*append)(std::vector<char> &)>
void BM_vector(benchmark::State & state)
{
    for (auto _ : state)
    {
        std::vector<char> array;
        append(array);
        benchmark::DoNotOptimize(array.data());
        benchmark::ClobberMemory();
    }
    setAppendCounters(state);
}

/// The same appends into an array that already holds the capacity and whose pages are already
/// faulted in (cleared, not freed, between iterations): the cost of the append itself, without
/// the allocator and the kernel.
template <typename Array, void (*append)(Array &)>
void BM_reused(benchmark::State & state)
{
    Array array;
    append(array);
    const auto * block = array.data();

    for (auto _ : state)
    {
        array.clear();
        append(array);
        benchmark::DoNotOptimize(array.data());
        benchmark::ClobberMemory();
    }

    /// An array that gave its block back on clear() grew again inside the timing.
    if (array.data() != block)
        state.SkipWithError("the array did not keep its block across clear()");
    setAppendCounters(state);
}

void appendArgs(benchmark::internal::Benchmark * b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void trackedArgs(benchmark::internal::Benchmark * b)
{
    b->ArgName("tracked")->Arg(0)->Arg(1)->Apply(appendArgs);
}

BENCHMARK_TEMPLATE(BM_PODArray, pushBytes<ByteArray, unsigned char>)->Name("BM_PODArray_push_back")->Apply(trackedArgs);
BENCHMARK_TEMPLATE(BM_vector, pushBytes<std::vector<char>, char>)->Name("BM_vector_push_back")->Apply(appendArgs);
BENCHMARK_TEMPLATE(BM_PODArray, insertChunks<ByteArray, unsigned char>)->Name("BM_PODArray_insert_4KiB")->Apply(trackedArgs);
BENCHMARK_TEMPLATE(BM_vector, insertChunks<std::vector<char>, char>)->Name("BM_vector_insert_4KiB")->Apply(appendArgs);

BENCHMARK_TEMPLATE(BM_reused, ByteArray, pushBytes<ByteArray, unsigned char>)->Name("BM_PODArray_push_back_reused")->Apply(appendArgs);
BENCHMARK_TEMPLATE(BM_reused, std::vector<char>, pushBytes<std::vector<char>, char>)->Name("BM_vector_push_back_reused")->Apply(appendArgs);
BENCHMARK_TEMPLATE(BM_reused, ByteArray, insertChunks<ByteArray, unsigned char>)->Name("BM_PODArray_insert_4KiB_reused")->Apply(appendArgs);
BENCHMARK_TEMPLATE(BM_reused, std::vector<char>, insertChunks<std::vector<char>, char>)->Name("BM_vector_insert_4KiB_reused")->Apply(appendArgs);

}

int main(int argc, char ** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    benchmark::AddCustomContext("heap", heapName());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
