/// The CSV field reader's fuzz target. An input is a selector byte and the text of a field:
///   bits 0-2   the window (see ReaderFuzzing.h)
///   bit 3      single quotes allowed
///   bit 4      double quotes allowed
///   bits 5-7   the delimiter: , ; tab | space " ' and line feed
/// The reader into a String over the whole input is the reference; into a PaddedPODArray in
/// windows it must agree, and into a String that already holds text it must append the same
/// value, leaving the earlier text alone.

#include "ReaderFuzzing.h"

#include <IO/ReadHelpers.h>

#include <fuzz/FuzzTarget.h>

namespace
{
    io_fuzz::Counts counts;

    constexpr char delimiters[] = {',', ';', '\t', '|', ' ', '"', '\'', '\n'};

    /// Ends in spaces and tabs, which a trim that reaches back too far would eat.
    const std::string earlier_field = "earlier \t ";
}

fuzz::TargetDescription fuzz::describeTarget()
{
    const std::string fields[] = {
        "abc,def", ",def", "abc  ,", " abc", "abc ", "abc\r\n", "\"a,b\"", "\"a\"\"b\",", "\"a\"x", "'a'",
        "\"abc", "\"\"", "\"\"\"", "\"a\\\"b\"", "\"line\nfeed\"", " \t,", "a b\tc",
    };
    TargetDescription target;
    /// Comma or tab as the delimiter, each with both quote kinds and with double quotes only.
    for (const std::string & field : fields)
        for (char selector : {0x18, 0x11, 0x5B, 0x12})
            target.seeds.push_back(std::string(1, selector).append(field));
    target.dictionary = {"\"", "'", "\"\"", ",", "\t", " ", "\r\n", "\n", ";"};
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
    const unsigned char selector = data[0];
    const size_t window = windowFor(selector);
    DB::FormatSettings::CSV settings;
    settings.allow_single_quotes = selector & 0x08;
    settings.allow_double_quotes = selector & 0x10;
    settings.delimiter = delimiters[selector >> 5];

    std::string string_sink;
    auto in = makeWindowedReader(text, 0);
    Outcome expected = run(*in, [&](DB::ReadBuffer & buf) { DB::readCSVString(string_sink, buf, settings); });
    expected.value = string_sink;
    counts.add(expected);

    DB::PaddedPODArray<UInt8> array_sink;
    in = makeWindowedReader(text, window);
    Outcome actual = run(*in, [&](DB::ReadBuffer & buf) { DB::readCSVStringInto(array_sink, buf, settings); });
    actual.value = std::string(array_sink.begin(), array_sink.end());
    expectSame(expected, actual, text, "String whole and PaddedPODArray in windows");

    std::string appended = earlier_field;
    in = makeWindowedReader(text, window);
    actual = run(*in, [&](DB::ReadBuffer & buf) { DB::readCSVStringInto(appended, buf, settings); });
    actual.value = appended;
    expected.value = earlier_field + expected.value;
    expectSame(expected, actual, text, "into an empty String and after an earlier field");
    return 0;
}
