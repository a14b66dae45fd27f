#pragma once

#include <IO/ReadBuffer.h>

/// Floating-point values from decimal text, in three strategies, each with a throwing form
/// (read...) and a form that reports failure as false (tryRead...):
/// - precise: correctly rounded (double-conversion); a number longer than 316 characters fails;
/// - fast, the default: at most 19 significant digits, scaled once in extended precision; within
///   one unit in the last place of the correctly rounded value, and exact for up to 15 significant
///   digits (7 for float) with a decimal exponent of magnitude up to 22 (10 for float);
/// - simple: digits accumulated one by one in double arithmetic, then scaled; within five units
///   in the last place, since from the 16th digit on each step may round the same way.
/// Text without a digit fails, except the words for infinity ("inf", "infinity") and NaN ("nan"),
/// in any case. A reader leaves the position after the last byte it consumed, also when it fails.
/// The readers keep no state but the converters of the precise one, which are built once and then
/// only read: any number of threads may parse, each on its own buffer.
///
/// Instantiated for float and double.

namespace DB
{

/// The failures are CANNOT_PARSE_NUMBER "Cannot read floating point value", and
/// CANNOT_PARSE_INPUT_ASSERTION_FAILED for an "i" or "n" that does not begin its word.
template <typename T> void readFloatTextPrecise(T & x, ReadBuffer & in);
template <typename T> bool tryReadFloatTextPrecise(T & x, ReadBuffer & in);

template <typename T> void readFloatTextFast(T & x, ReadBuffer & in);
template <typename T> bool tryReadFloatTextFast(T & x, ReadBuffer & in);

template <typename T> void readFloatTextSimple(T & x, ReadBuffer & in);
template <typename T> bool tryReadFloatTextSimple(T & x, ReadBuffer & in);

template <typename T>
void readFloatText(T & x, ReadBuffer & in)
{
    readFloatTextFast(x, in);
}

template <typename T>
bool tryReadFloatText(T & x, ReadBuffer & in)
{
    return tryReadFloatTextFast(x, in);
}

/// "inf" not followed by a letter, digit or '_', or "infinity"; case-insensitive. On a mismatch
/// the bytes that matched stay consumed.
bool parseInfinity(ReadBuffer & buf);
/// "nan", case-insensitive; what follows is not examined.
bool parseNaN(ReadBuffer & buf);

/// Throw CANNOT_PARSE_INPUT_ASSERTION_FAILED "Cannot parse infinity." / "Cannot parse NaN.".
void assertInfinity(ReadBuffer & buf);
void assertNaN(ReadBuffer & buf);

template <bool throw_exception>
bool assertOrParseInfinity(ReadBuffer & buf)
{
    if constexpr (throw_exception)
    {
        assertInfinity(buf);
        return true;
    }
    else
        return parseInfinity(buf);
}

template <bool throw_exception>
bool assertOrParseNaN(ReadBuffer & buf)
{
    if constexpr (throw_exception)
    {
        assertNaN(buf);
        return true;
    }
    else
        return parseNaN(buf);
}

}
