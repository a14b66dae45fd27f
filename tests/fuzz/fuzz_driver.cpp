/// A randomized driver for a fuzz target where libFuzzer is not at hand: it mutates the target's
/// seeds at random for a given time, handing each input over in a heap block of exactly its size
/// so that the address sanitizer sees any read past it. Every fuzz target links this one driver.
///   <target> [--seconds=N] [--seed=N] [--max-len=N]
///   <target> --write-seeds=DIR     writes the seeds as files, a corpus for libFuzzer

#include "FuzzTarget.h"

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

// Builds each input from one seed picked at random, so a run needs at least one seed; the whole
// sequence of inputs follows from the seed value and the target's description, which lets a run be
// repeated with --seed.
class Mutator
{
public:
    Mutator(uint64_t seed, size_t max_len_, fuzz::TargetDescription target_)
        : random(seed), max_len(max_len_), target(std::move(target_))
    {
    }

    // The seed is copied into `input`, then changed 1 to 8 times; the cut to max_len comes last,
    // so an input may grow past max_len between mutations.
    std::string next()
    {
        std::string input = pick();
        const size_t mutations = 1 + below(8);
        for (size_t i = 0; i < mutations; ++i)
            mutate(input);
        if (input.size() > max_len)
            input.resize(max_len);
        return input;
    }

private:
    // An n of 0 yields 0 rather than a distribution over 0..n-1, which would wrap around to the
    // whole range of size_t.
    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random); }

    const std::string & pick() { return target.seeds[below(target.seeds.size())]; }

    // Writes big-endian and stops at the end of the input: 0x01020304 at offset 0 gives bytes 01
    // 02 03 04, while at size - 2 only 01 02 land.
    void putInt32(std::string & input, size_t offset, int32_t value)
    {
        for (size_t i = 0; i < 4 && offset + i < input.size(); ++i)
            input[offset + i] = static_cast<char>(static_cast<uint32_t>(value) >> (24 - 8 * i));
    }

    int32_t interestingInt32(size_t input_size)
    {
        static constexpr int32_t values[] = {0, 1, -1, -2, -3, -4, 16, 36, 255, 256, 0x7FFFFFFF, INT32_MIN,
                                             1 << 28, (1 << 28) + 1, 0x0FF95B00, 65536};
        // k runs over 0..18: below 16 it picks from the table; 16, 17 and 18 give the input's size
        // minus 0, 4 and 8, so a 100-byte input gets 100, 96 or 92.
        const size_t k = below(std::size(values) + 3);
        if (k < std::size(values))
            return values[k];
        /// Near the sizes of the frame itself.
        return static_cast<int32_t>(input_size) - static_cast<int32_t>(k - std::size(values)) * 4;
    }

    void mutate(std::string & input)
    {
        const size_t size = input.size();
        // `size` is read before any change and each case uses it before it edits the input. Cases
        // 2 and 3 share one branch, so writes of an Int32 come twice as often as any other
        // mutation.
        switch (below(12))
        {
            case 0:
                if (size)
                    input[below(size)] ^= static_cast<char>(1u << below(8));
                break;
            case 1:
                if (size)
                    input[below(size)] = static_cast<char>(below(256));
                break;
            case 2:
            case 3:
                if (size)
                    putInt32(input, below(size), interestingInt32(size));
                break;
            case 4:
                // Inserts a run of 1 to 16 copies of one random byte anywhere, the end included.
                input.insert(below(size + 1), std::string(1 + below(16), static_cast<char>(below(256))));
                break;
            case 5:
                if (size)
                {
                    const size_t offset = below(size);
                    // Removes at least one byte and never reaches past the end: at offset 7 of 10
                    // bytes, 1 to 3 bytes go.
                    input.erase(offset, 1 + below(size - offset));
                }
                break;
            case 6:
                // Only shrinks or keeps the size, to anywhere from empty to whole.
                input.resize(below(size + 1));
                break;
            case 7:
                if (size)
                {
                    const size_t from = below(size);
                    // Duplicates a chunk of 1 to 64 bytes, never more than remain after `from`, at
                    // any position.
                    const std::string chunk = input.substr(from, 1 + below(std::min<size_t>(size - from, 64)));
                    input.insert(below(size + 1), chunk);
                }
                break;
            case 8:
            {
                const std::string & other = pick();
                // Splices a prefix of this input onto a suffix of a seed, which may be the one it
                // came from.
                input = input.substr(0, below(size + 1)) + other.substr(below(other.size() + 1));
                break;
            }
            case 9:
                /// Most decoders want a length that matches, to get past the header.
                if (const auto offset = target.length_field_offset; offset && size >= *offset + 4)
                    putInt32(input, *offset, static_cast<int32_t>(size - *offset - 4));
                break;
            case 10:
                if (size)
                    input[0] = static_cast<char>(below(256));
                break;
            case 11:
                if (!target.dictionary.empty())
                    input.insert(below(size + 1), target.dictionary[below(target.dictionary.size())]);
                break;
        }
    }

    std::mt19937_64 random;
    size_t max_len;
    fuzz::TargetDescription target;
};

/// Returns the value of `--name=value`, or null for another argument.
const char * optionValue(const char * arg, const char * name)
{
    const size_t length = std::strlen(name);
    // The name must be followed directly by '=': "--seed=7" with "--seed" gives "7", while
    // "--seed" alone or "--seeds=7" gives null.
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=')
        return nullptr;
    return arg + length + 1;
}

bool parseOption(const char * arg, const char * name, uint64_t & value)
{
    const char * text = optionValue(arg, name);
    // strtoull stops at the first character that is not a digit, so "--max-len=10k" reads as 10
    // and "--seconds=x" as 0.
    if (text)
        value = std::strtoull(text, nullptr, 10);
    return text != nullptr;
}

int writeSeeds(const std::string & dir)
{
    const auto seeds = fuzz::describeTarget().seeds;
    for (size_t i = 0; i < seeds.size(); ++i)
    {
        // Files are named seed-0, seed-1 and so on; the directory must already exist, and the
        // first file that cannot be written ends the loop with status 1.
        std::ofstream file(dir + "/seed-" + std::to_string(i), std::ios::binary);
        file.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
        if (!file)
        {
            std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}

}

int main(int argc, char ** argv)
{
    uint64_t seconds = 60;
    // This default changes from run to run; it is printed at the end, so a run can be repeated
    // with --seed.
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t max_len = 4096;
    for (int i = 1; i < argc; ++i)
    {
        // Returns at once: no fuzzing takes place, and arguments after this one are not looked at.
        if (const char * dir = optionValue(argv[i], "--write-seeds"))
            return writeSeeds(dir);
        // An argument must match one of the three options, or the usage goes to stderr with status
        // 2.
        if (!parseOption(argv[i], "--seconds", seconds) && !parseOption(argv[i], "--seed", seed)
            && !parseOption(argv[i], "--max-len", max_len))
        {
            std::fprintf(stderr, "usage: %s [--seconds=N] [--seed=N] [--max-len=N] | --write-seeds=DIR\n", argv[0]);
            return 2;
        }
    }

    auto target = fuzz::describeTarget();
    size_t inputs = 0;
    // The seeds first run unmutated and count among the inputs.
    for (const auto & input : target.seeds)
    {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
        ++inputs;
    }

    Mutator mutator(seed, max_len, std::move(target));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    auto next_report = start + std::chrono::seconds(60);
    size_t bytes = 0;
    while (true)
    {
        const auto now = std::chrono::steady_clock::now();
        // The clock is read only between batches of 1000, so a run may overshoot its time by one
        // batch; with --seconds=0 only the seeds run.
        if (now >= deadline)
            break;
        if (now >= next_report)
        {
            std::fprintf(stderr, "... %zu inputs\n", inputs);
            next_report += std::chrono::seconds(60);
        }
        for (int i = 0; i < 1000; ++i)
        {
            const std::string input = mutator.next();
            /// Exactly the input's size, so that a read past its end is a heap overflow.
            const auto copy = std::make_unique<uint8_t[]>(input.size());
            std::memcpy(copy.get(), input.data(), input.size());
            LLVMFuzzerTestOneInput(copy.get(), input.size());
            ++inputs;
            bytes += input.size();
        }
    }

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seed %llu, %.0f s\n", static_cast<unsigned long long>(seed), elapsed);
    // The mean falls back to 0 when no input ran.
    std::printf("inputs %zu (%.0f/s), %zu bytes, mean %.1f bytes\n", inputs, static_cast<double>(inputs) / elapsed, bytes,
                inputs ? static_cast<double>(bytes) / static_cast<double>(inputs) : 0.0);
    fuzz::printTargetStats();
    // On Linux ru_maxrss is in KiB; it is read before the target prints its stats.
    std::printf("peak RSS %ld KiB\n", usage.ru_maxrss);
    return 0;
}
