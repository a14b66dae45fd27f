#pragma once

#include <IO/ReadBinary.h>
#include <IO/ReadBuffer.h>
#include <IO/ReadCSV.h>
#include <IO/ReadException.h>
#include <IO/ReadJSON.h>
#include <IO/ReadUUID.h>

#include <Common/PODArray.h>
#include <Common/hex.h>

#include <common/LocalDate.h>
#include <common/Types.h>
#include <common/find_symbols.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>

class DateLUTImpl;

/// Reading text from a ReadBuffer: strings in the plain, escaped and quoted notations, and checks
/// that the input continues with an expected text. Readers work on the caller's buffer and
/// destination and keep no state; what they consume stays consumed, also when they throw.
///
/// A reader appends to a destination ("sink"): a String, a PaddedPODArray<UInt8>, or a NullSink,
/// which only checks the syntax. The forms on String whose names do not end in Into clear it first.
/// The Into templates are instantiated in ReadHelpers.cpp for the sinks the system reads into.

namespace DB
{

using String = std::string;

/// A sink that discards what it is given: reading into it moves past a value without storing it.
struct NullSink
{
    void append(const char *, size_t) {}
    void push_back(char) {}
};

/// The byte that a backslash followed by `c` stands for; any byte without a meaning stands for itself.
inline char parseEscapeSequence(char c)
{
    switch (c)
    {
        case '0': return '\0';
        case 'a': return '\a';
        case 'b': return '\b';
        case 'e': return '\x1B';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'v': return '\v';
        default: return c;
    }
}

/// Appends the bytes from the position up to `end` (inside the working buffer) to `s`; the
/// position does not move.
template <typename T>
inline void appendToStringOrVector(T & s, ReadBuffer & rb, const char * end)
{
    s.append(rb.position(), static_cast<size_t>(end - rb.position()));
}

/// A padded source allows whole 16-byte blocks, which is cheaper than an exact copy of a short run.
inline void appendToStringOrVector(PaddedPODArray<UInt8> & s, ReadBuffer & rb, const char * end)
{
    const auto * from = reinterpret_cast<const UInt8 *>(rb.position());
    const auto * to = reinterpret_cast<const UInt8 *>(end);
    if (rb.isPadded())
        s.insertSmallAllowReadWriteOverflow15(from, to);
    else
        s.insert(from, to);
}

/// Appends the input up to the first of `stop_bytes` to `s`, across refills, and leaves the
/// position on that byte. Returns false when the input ends first.
template <char... stop_bytes, typename Vector>
bool appendUntilStopByte(Vector & s, ReadBuffer & buf)
{
    while (!buf.eof())
    {
        char * next_pos = find_first_symbols<stop_bytes...>(buf.position(), buf.buffer().end());
        appendToStringOrVector(s, buf, next_pos);
        buf.position() = next_pos;
        if (buf.hasPendingData())
            return true;
    }
    return false;
}


/// Up to the first tab or line feed, which stays unread; no escapes.
template <typename Vector>
void readStringInto(Vector & s, ReadBuffer & buf);
void readString(String & s, ReadBuffer & buf);

/// Everything up to the end of the input.
template <typename Vector>
void readStringUntilEOFInto(Vector & s, ReadBuffer & buf);
void readStringUntilEOF(String & s, ReadBuffer & buf);

/// Up to the first tab or line feed that no backslash escapes, which stays unread.
/// Throws CANNOT_PARSE_ESCAPE_SEQUENCE for a backslash at the end of the input.
template <typename Vector>
void readEscapedStringInto(Vector & s, ReadBuffer & buf);
void readEscapedString(String & s, ReadBuffer & buf);

/// As readEscapedString, but a tab is content: ends at an unescaped line feed.
template <typename Vector>
void readEscapedStringUntilEOLInto(Vector & s, ReadBuffer & buf);
void readEscapedStringUntilEOL(String & s, ReadBuffer & buf);

/// A string in `quote` characters with backslash escapes, both quotes consumed. With SQL-style
/// quoting, a doubled quote inside stands for one quote. Throws CANNOT_PARSE_QUOTED_STRING when the
/// opening quote is missing (nothing consumed) or the input ends before the closing one.
template <char quote, bool enable_sql_style_quoting, typename Vector>
void readAnyQuotedStringInto(Vector & s, ReadBuffer & buf);

template <bool enable_sql_style_quoting, typename Vector>
void readQuotedStringInto(Vector & s, ReadBuffer & buf)
{
    readAnyQuotedStringInto<'\'', enable_sql_style_quoting>(s, buf);
}

template <bool enable_sql_style_quoting, typename Vector>
void readDoubleQuotedStringInto(Vector & s, ReadBuffer & buf)
{
    readAnyQuotedStringInto<'"', enable_sql_style_quoting>(s, buf);
}

template <bool enable_sql_style_quoting, typename Vector>
void readBackQuotedStringInto(Vector & s, ReadBuffer & buf)
{
    readAnyQuotedStringInto<'`', enable_sql_style_quoting>(s, buf);
}

void readQuotedString(String & s, ReadBuffer & buf);
void readQuotedStringWithSQLStyle(String & s, ReadBuffer & buf);
void readDoubleQuotedString(String & s, ReadBuffer & buf);
void readDoubleQuotedStringWithSQLStyle(String & s, ReadBuffer & buf);
void readBackQuotedString(String & s, ReadBuffer & buf);
void readBackQuotedStringWithSQLStyle(String & s, ReadBuffer & buf);

/// Consumes the input up to and including the next line feed, or to the end.
void skipToNextLineOrEOF(ReadBuffer & buf);

/// As skipToNextLineOrEOF, but a backslash makes the byte after it ordinary, a line feed too.
void skipToUnescapedNextLineOrEOF(ReadBuffer & buf);


/// Throws CANNOT_PARSE_INPUT_ASSERTION_FAILED with a message that shows the expected text `s`
/// and the input at the position (at most 160 bytes of the working buffer), both escaped.
/// Consumes nothing.
[[noreturn]] void throwAtAssertionFailed(const char * s, ReadBuffer & buf);

/// Whether the input continues with `s`. On a mismatch the bytes that matched stay consumed.
inline bool checkString(const char * s, ReadBuffer & buf)
{
    for (; *s; ++s)
    {
        if (buf.eof() || *buf.position() != *s)
            return false;
        ++buf.position();
    }
    return true;
}

/// As checkString, ASCII letters compared without regard to case.
bool checkStringCaseInsensitive(const char * s, ReadBuffer & buf);

inline void assertString(const char * s, ReadBuffer & buf)
{
    if (!checkString(s, buf))
        throwAtAssertionFailed(s, buf);
}

void assertStringCaseInsensitive(const char * s, ReadBuffer & buf);

/// False, consuming nothing, when the input does not begin with the first byte of `s`;
/// otherwise asserts the whole of `s` and returns true.
bool checkStringByFirstCharacterAndAssertTheRest(const char * s, ReadBuffer & buf);
bool checkStringByFirstCharacterAndAssertTheRestCaseInsensitive(const char * s, ReadBuffer & buf);

inline void assertEOF(ReadBuffer & buf)
{
    if (!buf.eof())
        throwAtAssertionFailed("eof", buf);
}

/// Skips ASCII whitespace: tab, line feed, vertical tab, form feed, carriage return and space.
inline void skipWhitespaceIfAny(ReadBuffer & buf)
{
    while (!buf.eof())
    {
        const char c = *buf.position();
        if (c != ' ' && (c < '\t' || c > '\r'))
            return;
        ++buf.position();
    }
}


/// Numbers and dates. The floating-point readers are in readFloatText.h, included below.

inline bool isNumericASCII(char c)
{
    return c >= '0' && c <= '9';
}

namespace impl
{
    /// Eight bytes of text as a little-endian word: how many of them, from the first, are digits.
    /// No branch per digit, so that numbers of varying length cost no mispredicted loop exit.
    inline size_t leadingDigitCount(UInt64 chunk)
    {
        const UInt64 values = chunk - 0x3030303030303030;
        /// A byte above '9' reaches 0x80 when 0x76 is added, one below '0' wraps past it; carries and
        /// borrows run only into the bytes after such a byte.
        const UInt64 non_digits = (values | (values + 0x7676767676767676)) & 0x8080808080808080;
        return non_digits == 0 ? 8 : static_cast<size_t>(std::countr_zero(non_digits)) / 8;
    }

    /// The value of the first `count` (1 to 8) bytes of `chunk`, all digits: they are moved to the
    /// end of the word behind zeros, then combined in pairs, fours and halves.
    inline UInt64 leadingDigitsValue(UInt64 chunk, size_t count)
    {
        constexpr UInt64 mask = 0x000000FF000000FF;
        constexpr UInt64 mul1 = 100 + (1000000ULL << 32);
        constexpr UInt64 mul2 = 1 + (10000ULL << 32);
        UInt64 values = (chunk - 0x3030303030303030) << (64 - 8 * count);
        values = values * 10 + (values >> 8);
        return (((values & mask) * mul1) + (((values >> 16) & mask) * mul2)) >> 32;
    }
}

/// Throws CANNOT_PARSE_NUMBER "Cannot read integer value".
[[noreturn]] void throwCannotReadInteger();

/// A decimal integer: an optional '+' or '-', then digits, as many as there are. A value beyond
/// T wraps around. Throws "Attempt to read after eof" at the end of data, and CANNOT_PARSE_NUMBER
/// when no digit follows the sign.
template <typename T>
void readIntText(T & x, ReadBuffer & buf)
{
    using Unsigned = std::make_unsigned_t<T>;

    if (buf.eof())
        throwReadAfterEOF();

    const bool negative = *buf.position() == '-';
    if (negative || *buf.position() == '+')
        ++buf.position();

    Unsigned res = 0;
    bool any_digit = false;
    bool more_digits = true;
    if (buf.available() >= sizeof(UInt64))
    {
        UInt64 chunk;
        std::memcpy(&chunk, buf.position(), sizeof(chunk));
        const size_t count = impl::leadingDigitCount(chunk);
        if (count != 0)
        {
            res = static_cast<Unsigned>(impl::leadingDigitsValue(chunk, count));
            buf.position() += count;
            any_digit = true;
            more_digits = count == sizeof(UInt64);
        }
    }
    while (more_digits && !buf.eof())
    {
        char * p = buf.position();
        char * end = buf.buffer().end();
        for (; p != end && isNumericASCII(*p); ++p)
            res = static_cast<Unsigned>(res * 10 + static_cast<Unsigned>(*p - '0'));
        any_digit |= p != buf.position();
        const bool stopped = p != end;
        buf.position() = p;
        if (stopped)
            break;
    }
    if (!any_digit)
        throwCannotReadInteger();
    x = static_cast<T>(negative ? static_cast<Unsigned>(0 - res) : res);
}

/// A date: four digits, any byte, one or two digits, any byte, one or two digits. Month and day
/// are not checked. The void form throws CANNOT_PARSE_DATE "Cannot parse date: value is too short";
/// the bool form returns false. `date` is written only on success.
template <typename ReturnType>
ReturnType readDateTextFallback(LocalDate & date, ReadBuffer & buf);

/// A local date and time "YYYY-MM-DD hh:mm:ss" (the separators may be any bytes; a year of 0
/// gives 0) in the zone of `date_lut`, or a Unix timestamp of 5 to 10 digits. The void form
/// throws CANNOT_PARSE_DATETIME; the bool form returns false. `datetime` is written only on success.
template <typename ReturnType>
ReturnType readDateTimeTextFallback(time_t & datetime, ReadBuffer & buf, const DateLUTImpl & date_lut);

}

#include <IO/readFloatText.h>
