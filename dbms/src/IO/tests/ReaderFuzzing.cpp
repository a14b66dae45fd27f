/*
 * Maps a selector byte to a window size and compares two reader outcomes. On any difference, it
 * prints the input and both outcomes as hex to stderr and aborts the process.
 */
#include "ReaderFuzzing.h"

#include <support/WindowedInput.h>

#include <cstdio>
#include <cstdlib>

namespace io_fuzz
{

namespace
{
    // Indexed by the selector's low three bits, so both 0 and 7 run the whole input in one piece,
    // and 1 forces a refill before every byte.
    constexpr size_t windows[] = {0, 1, 2, 3, 7, 16, 64, 0};

    void print(const char * label, std::string_view bytes)
    {
        std::fprintf(stderr, "%s (%zu bytes):", label, bytes.size());
        for (unsigned char c : bytes)
            std::fprintf(stderr, " %02X", c);
        std::fprintf(stderr, "\n");
    }

    void print(const char * label, const Outcome & outcome)
    {
        std::fprintf(stderr, "%s: consumed %zu, %s %d '%s'\n", label, outcome.consumed, outcome.failed ? "failed" : "succeeded",
                     outcome.code, outcome.message.c_str());
        print("  value", outcome.value);
    }
}

size_t windowFor(unsigned char selector)
{
    return windows[selector & 7];
}

void expectSame(const Outcome & expected, const Outcome & actual, std::string_view input, const char * what)
{
    if (expected == actual)
        return;
    std::fprintf(stderr, "The outcomes differ: %s\n", what);
    print("input", input);
    print("expected", expected);
    print("actual", actual);
    std::abort();
}

void Counts::print() const
{
    std::printf("succeeded %zu, failed %zu\n", succeeded, failed);
}

}
