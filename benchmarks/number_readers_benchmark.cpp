/// The number and date-time text readers against their standard-library peers, in one run: the
/// fast, simple and precise float readers against std::from_chars and strtod, readIntText
/// against std::from_chars, and the date-time reader against strptime with timegm. Each reads a
/// newline-separated column of values from memory; the items/s of the column sizes (and of
/// single numbers of growing length) show that every reader is linear in its input. Each
/// benchmark also reports the peak resident memory it reached (counter peak_MiB).
///
/// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N: the machine is
/// shared, so the arms are interleaved and compared by their medians.

#include "PeakMemory.h"

#include <IO/ReadBufferFromMemory.h>
#include <IO/ReadHelpers.h>
#include <IO/readFloatText.h>

#include <common/DateLUTImpl.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>

namespace
{

using bench::PeakMemoryCounter;

enum class Reader
{
    fast,
    simple,
    precise,
    from_chars,
    strtod,
};

/// Values of one shape, each followed by a line feed.
enum FloatShape : int64_t
{
    /// Fixed notation, up to 6 + 6 digits: "12345.678".
    short_decimal,
    /// Seventeen significant digits with an exponent, as doubles are printed to round-trip.
    round_trip,
};

std::string floatColumn(FloatShape shape, size_t count)
{
    std::mt19937_64 rng(20261214);
    std::string text;
    char value[64];
    for (size_t i = 0; i < count; ++i)
    {
        if (shape == short_decimal)
            std::snprintf(value, sizeof(value), "%llu.%llu", static_cast<unsigned long long>(rng() % 1000000),
                          static_cast<unsigned long long>(rng() % 1000000));
        else
        {
            const double mantissa = static_cast<double>(rng() >> 11) / static_cast<double>(UInt64{1} << 53);
            const int exponent = static_cast<int>(rng() % 61) - 30;
            std::snprintf(value, sizeof(value), "%.17g", std::ldexp(mantissa, exponent * 3));
        }
        text += value;
        text += '\n';
    }
    return text;
}

/// Reads every value of `text` with `reader`; returns their sum, so that nothing is optimised away.
template <Reader reader>
double readFloatColumn(const std::string & text)
{
    double sum = 0;
    double x = 0;
    if constexpr (reader == Reader::from_chars || reader == Reader::strtod)
    {
        const char * p = text.data();
        const char * end = text.data() + text.size();
        while (p < end)
        {
            if constexpr (reader == Reader::from_chars)
                p = std::from_chars(p, end, x).ptr;
            else
            {
                char * next = nullptr;
                x = std::strtod(p, &next);
                p = next;
            }
            sum += x;
            ++p;
        }
    }
    else
    {
        DB::ReadBufferFromMemory buf(text.data(), text.size());
        while (!buf.eof())
        {
            if constexpr (reader == Reader::fast)
                DB::readFloatTextFast(x, buf);
            else if constexpr (reader == Reader::simple)
                DB::readFloatTextSimple(x, buf);
            else
                DB::readFloatTextPrecise(x, buf);
            sum += x;
            ++buf.position();
        }
    }
    return sum;
}

template <Reader reader>
void BM_floatColumn(benchmark::State & state)
{
    const auto shape = static_cast<FloatShape>(state.range(0));
    const auto count = static_cast<size_t>(state.range(1));
    const std::string text = floatColumn(shape, count);
    PeakMemoryCounter peak(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(readFloatColumn<reader>(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    state.SetLabel(shape == short_decimal ? "short decimals" : "17 digits");
}

void floatColumnArgs(benchmark::internal::Benchmark * b)
{
    for (int64_t shape : {short_decimal, round_trip})
        for (int64_t count : {1 << 10, 1 << 16, 1 << 20})
            b->Args({shape, count});
}

BENCHMARK_TEMPLATE(BM_floatColumn, Reader::fast)->Apply(floatColumnArgs);
BENCHMARK_TEMPLATE(BM_floatColumn, Reader::simple)->Apply(floatColumnArgs);
BENCHMARK_TEMPLATE(BM_floatColumn, Reader::precise)->Apply(floatColumnArgs);
BENCHMARK_TEMPLATE(BM_floatColumn, Reader::from_chars)->Apply(floatColumnArgs);
BENCHMARK_TEMPLATE(BM_floatColumn, Reader::strtod)->Apply(floatColumnArgs);


/// One number of n digits: "1", n - 1 zeros, "e-" and n - 1; its value is 1.
template <Reader reader>
void BM_longFloat(benchmark::State & state)
{
    const auto digits = static_cast<size_t>(state.range(0));
    std::string text(digits, '0');
    text.front() = '1';
    text.append("e-").append(std::to_string(digits - 1)).push_back('\n');
    PeakMemoryCounter peak(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(readFloatColumn<reader>(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK_TEMPLATE(BM_longFloat, Reader::fast)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK_TEMPLATE(BM_longFloat, Reader::simple)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK_TEMPLATE(BM_longFloat, Reader::from_chars)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK_TEMPLATE(BM_longFloat, Reader::strtod)->RangeMultiplier(16)->Range(16, 1 << 20);


/// Integers of 1 to 10 digits, a quarter of them negative.
std::string intColumn(size_t count)
{
    std::mt19937_64 rng(7);
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        const int digits = static_cast<int>(1 + rng() % 9);
        int64_t value = static_cast<int64_t>(rng() % static_cast<uint64_t>(std::pow(10, digits)));
        if (rng() % 4 == 0)
            value = -value;
        text += std::to_string(value);
        text += '\n';
    }
    return text;
}

template <bool ours>
void BM_intColumn(benchmark::State & state)
{
    const auto count = static_cast<size_t>(state.range(0));
    const std::string text = intColumn(count);
    PeakMemoryCounter peak(state);
    for (auto _ : state)
    {
        int64_t sum = 0;
        int x = 0;
        if constexpr (!ours)
        {
            const char * p = text.data();
            const char * end = text.data() + text.size();
            while (p < end)
            {
                p = std::from_chars(p, end, x).ptr + 1;
                sum += x;
            }
        }
        else
        {
            DB::ReadBufferFromMemory buf(text.data(), text.size());
            while (!buf.eof())
            {
                DB::readIntText(x, buf);
                ++buf.position();
                sum += x;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    state.SetLabel(ours ? "readIntText" : "std::from_chars");
}

BENCHMARK_TEMPLATE(BM_intColumn, true)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_intColumn, false)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);


/// Local date-times from 1970 to 2105 in UTC, "YYYY-MM-DD hh:mm:ss" and a line feed each.
std::string dateTimeColumn(size_t count)
{
    std::mt19937_64 rng(11);
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        const time_t t = static_cast<time_t>(rng() % 4291747200ULL);
        tm fields{};
        gmtime_r(&t, &fields);
        char value[32];
        std::strftime(value, sizeof(value), "%Y-%m-%d %H:%M:%S\n", &fields);
        text += value;
    }
    return text;
}

const DateLUTImpl & utcTable()
{
    static const std::unique_ptr<DateLUTImpl> table = []
    {
        setenv("TZ", "UTC", 1);
        return std::make_unique<DateLUTImpl>();
    }();
    return *table;
}

template <bool ours>
void BM_dateTimeColumn(benchmark::State & state)
{
    const auto count = static_cast<size_t>(state.range(0));
    const std::string text = dateTimeColumn(count);
    const DateLUTImpl & table = utcTable();
    PeakMemoryCounter peak(state);
    for (auto _ : state)
    {
        time_t sum = 0;
        if constexpr (ours)
        {
            DB::ReadBufferFromMemory buf(text.data(), text.size());
            while (!buf.eof())
            {
                time_t t = 0;
                DB::readDateTimeTextFallback<void>(t, buf, table);
                ++buf.position();
                sum += t;
            }
        }
        else
        {
            const char * p = text.data();
            const char * end = text.data() + text.size();
            while (p < end)
            {
                tm fields{};
                p = strptime(p, "%Y-%m-%d %H:%M:%S", &fields) + 1;
                sum += timegm(&fields);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    state.SetLabel(ours ? "readDateTimeTextFallback" : "strptime+timegm");
}

BENCHMARK_TEMPLATE(BM_dateTimeColumn, true)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_dateTimeColumn, false)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

}

int main(int argc, char ** argv)
{
    return bench::runBenchmarks(argc, argv);
}
