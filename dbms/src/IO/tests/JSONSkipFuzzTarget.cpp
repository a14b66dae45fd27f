/// The JSON field skipper's fuzz target. An input is a selector byte (its low three bits choose the
/// window, see ReaderFuzzing.h) and the JSON text. The skipper must consume, and fail, alike
/// whatever the window, and never overflow the stack however deep the nesting.

#include "ReaderFuzzing.h"

#include <IO/ReadHelpers.h>

#include <fuzz/FuzzTarget.h>

namespace
{
    io_fuzz::Counts counts;

    io_fuzz::Outcome skip(std::string_view json, size_t window)
    {
        auto in = io_fuzz::makeWindowedReader(json, window);
        io_fuzz::Outcome outcome = io_fuzz::run(*in, [](DB::ReadBuffer & buf) { DB::skipJSONField(buf, StringRef("key")); });
        /// A failed literal shows the rest of the window after its expectation, which the window decides.
        if (const size_t excerpt = outcome.message.find(" before: "); excerpt != std::string::npos)
            outcome.message.resize(excerpt);
        return outcome;
    }
}

fuzz::TargetDescription fuzz::describeTarget()
{
    const std::string documents[] = {
        R"({"a": [1, 2.5, -3, "x"], "b": {"c": null} } tail)",
        R"({"a":1 "b":2})",
        R"({"a":1,})",
        R"([[], [ ], {}, {"":""}, true, false, null, +1, .5, -1e-3, "\u00e9\ud83d\ude00\n\"\\"])",
        R"("a string")",
        std::string(41, '[') + std::string(41, ']'),
        std::string(1001, '['),
        "[1,]",
        R"({"a" 1})",
    };
    TargetDescription target;
    for (const std::string & document : documents)
        for (char selector : {0, 1, 3, 5})
            target.seeds.push_back(std::string(1, selector).append(document));
    target.dictionary = {"[", "]", "{", "}", "\"", ":", ",", " ", "\\u", "\\ud83d\\ude00", "null", "true", "false",
                         "1e", "-.", "+", "[[[[[[[[", "{\"a\":"};
    return target;
}

void fuzz::printTargetStats()
{
    counts.print();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view json(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t window = io_fuzz::windowFor(data[0]);

    const io_fuzz::Outcome whole = skip(json, 0);
    counts.add(whole);
    if (window != 0)
        io_fuzz::expectSame(whole, skip(json, window), json, "skipJSONField whole and in windows");
    return 0;
}
