#pragma once

#include <IO/ReadBuffer.h>

#include <Common/Exception.h>

#include <support/WindowedInput.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

/// What the text readers' fuzz targets share. An input starts with a selector byte whose low three
/// bits choose a window (`windowFor`); each target runs its reader over the rest of the input
/// whole and in that window, and aborts when the two runs disagree: a refill must never change
/// what a reader reads, consumes or throws.

namespace io_fuzz
{

/// What a reader did with one input.
struct Outcome
{
    std::string value;
    size_t consumed = 0;
    bool failed = false;
    int code = 0;
    std::string message;

    bool operator==(const Outcome &) const = default;
};

/// 0 stands for the whole input in one piece.
size_t windowFor(unsigned char selector);

using test_support::makeWindowedReader;

/// Runs `read` on `in` and records what it consumed and what it threw; the caller fills in the
/// value from its sink, which keeps what a failing reader appended.
template <typename Read>
Outcome run(DB::ReadBuffer & in, Read && read)
{
    Outcome outcome;
    try
    {
        read(in);
    }
    catch (const DB::Exception & e)
    {
        outcome.failed = true;
        outcome.code = e.code();
        outcome.message = e.message();
    }
    catch (const Poco::Exception & e)
    {
        outcome.failed = true;
        outcome.code = e.code();
        outcome.message = e.displayText();
    }
    outcome.consumed = in.count();
    return outcome;
}

/// Prints both outcomes and the input, then aborts, when they differ.
void expectSame(const Outcome & expected, const Outcome & actual, std::string_view input, const char * what);

/// Counts outcomes for the report at the end of a run.
struct Counts
{
    size_t succeeded = 0;
    size_t failed = 0;

    void add(const Outcome & outcome) { ++(outcome.failed ? failed : succeeded); }
    void print() const;
};

}
