/// The JSON string reader's fuzz target. An input is a selector byte (its low three bits choose the
/// window, see ReaderFuzzing.h) and the text of a string literal. Every instance must agree with the
/// throwing reader into a String over the whole input: the same bytes consumed, the same value
/// appended (nothing for the null sink), and the bool form false exactly where the others throw.

#include "ReaderFuzzing.h"

#include <IO/ReadHelpers.h>

#include <fuzz/FuzzTarget.h>

namespace
{
    io_fuzz::Counts counts;

    std::string toString(const DB::PaddedPODArray<UInt8> & s)
    {
        return std::string(s.begin(), s.end());
    }
}

fuzz::TargetDescription fuzz::describeTarget()
{
    const std::string literals[] = {
        R"("abc",)",
        R"("")",
        R"("a\"b\\c\/d\b\f\n\r\t\q")",
        R"("\u0041\u00e9\u20ac\u0000")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ud83d\u0041")",
        R"("\ude00")",
        R"("\u12)",
        "\"multi\nline \xC3\xA9 \xFF\"",
        R"("abc)",
    };
    TargetDescription target;
    for (const std::string & literal : literals)
        for (char selector : {0, 1, 3, 5})
            target.seeds.push_back(std::string(1, selector).append(literal));
    target.dictionary = {"\"", "\\", "\\u", "\\ud83d", "\\ude00", "\\u0000", "\\uD800\\uDC00", "0000", "dbff"};
    return target;
}

void fuzz::printTargetStats()
{
    counts.print();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    using namespace io_fuzz;
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t window = windowFor(data[0]);

    std::string string_sink;
    auto in = makeWindowedReader(text, 0);
    Outcome expected = run(*in, [&](DB::ReadBuffer & buf) { DB::readJSONStringInto(string_sink, buf); });
    expected.value = string_sink;
    counts.add(expected);

    DB::PaddedPODArray<UInt8> array_sink;
    in = makeWindowedReader(text, window);
    Outcome actual = run(*in, [&](DB::ReadBuffer & buf) { DB::readJSONStringInto(array_sink, buf); });
    actual.value = toString(array_sink);
    expectSame(expected, actual, text, "String whole and PaddedPODArray in windows");

    DB::PaddedPODArray<UInt8> bool_sink;
    in = makeWindowedReader(text, window);
    bool read = false;
    actual = run(*in, [&](DB::ReadBuffer & buf) { read = DB::readJSONStringInto<DB::PaddedPODArray<UInt8>, bool>(bool_sink, buf); });
    if (actual.failed)
    {
        actual.message = "the bool form threw: " + actual.message;
    }
    else if (!read)
    {
        /// Stands for the exception that the throwing form raised at the same place.
        actual.failed = true;
        actual.code = expected.code;
        actual.message = expected.message;
    }
    actual.value = toString(bool_sink);
    expectSame(expected, actual, text, "throwing and bool forms");

    DB::NullSink null_sink;
    in = makeWindowedReader(text, window);
    actual = run(*in, [&](DB::ReadBuffer & buf) { DB::readJSONStringInto(null_sink, buf); });
    actual.value = expected.value;
    expectSame(expected, actual, text, "String and NullSink");
    return 0;
}
