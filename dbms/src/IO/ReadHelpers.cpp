/*
 * Implements the text readers declared in ReadHelpers.h over a ReadBuffer's working buffer. Most
 * string readers are built on appendUntilStopByte, which copies a run of plain bytes into the sink
 * and stops on a special byte. The caller then handles that byte (a backslash escape, a quote or a
 * line end) and loops. Escaped and quoted readers decode escapes through the shared
 * parseComplexEscapeSequence. The check and assert helpers consume input as they match. The date
 * and datetime fallbacks read fixed digit layouts, with a void form that throws and a bool form
 * that returns false.
 */
#include <IO/ReadHelpers.h>

#include <IO/WriteBufferFromString.h>
#include <IO/WriteHelpers.h>

#include <Common/Exception.h>

#include <common/DateLUTImpl.h>

#include <algorithm>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_PARSE_ESCAPE_SEQUENCE;
    extern const int CANNOT_PARSE_QUOTED_STRING;
    extern const int CANNOT_PARSE_INPUT_ASSERTION_FAILED;
}

const Int8 hex_char_to_digit_table[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
     0,  1,  2,  3,  4,  5,  6,  7,  8,  9, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

namespace
{
    int hexDigitValue(char c)
    {
        // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes into
        // the 256-entry table.
        return hex_char_to_digit_table[static_cast<unsigned char>(c)];
    }

    /// Decodes one backslash sequence; the position is on the backslash. A NullSink consumes the
    /// same bytes as any other sink.
    template <typename Vector>
    void parseComplexEscapeSequence(Vector & s, ReadBuffer & buf)
    {
        // Steps over the backslash, so a backslash as the last byte of input throws here instead
        // of being stored.
        ++buf.position();
        if (buf.eof())
            throw Exception("Cannot parse escape sequence", ErrorCodes::CANNOT_PARSE_ESCAPE_SEQUENCE);

        // The letter is read and consumed before decoding, so the two bytes taken for \x are the
        // ones after it.
        const char c = *buf.position();
        ++buf.position();
        if (c == 'x')
        {
            /// The digits are not checked: a byte that is not one counts as -1.
            char hex_code[2];
            buf.readStrict(hex_code, sizeof(hex_code));
            s.push_back(static_cast<char>(16 * hexDigitValue(hex_code[0]) + hexDigitValue(hex_code[1])));
        }
        else if (c != 'N') /// \N, the escaped null, reads as nothing.
        {
            // For example, 'n' gives a line feed, while a letter with no meaning, such as 'q', is
            // stored as itself.
            s.push_back(parseEscapeSequence(c));
        }
    }

    // stop_at_tab chooses whether a tab ends the value or is content; a line feed and a backslash
    // always stop the copy.
    template <bool stop_at_tab, typename Vector>
    void readEscapedStringIntoImpl(Vector & s, ReadBuffer & buf)
    {
        while (true)
        {
            bool found;
            if constexpr (stop_at_tab)
                found = appendUntilStopByte<'\t', '\n', '\\'>(s, buf);
            else
                found = appendUntilStopByte<'\n', '\\'>(s, buf);

            // found is false at end of input; otherwise the position is on a stop byte, and a tab
            // or line feed stays unread for the caller. For example, the input a, backslash, t, b,
            // tab yields 'a', a tab byte and 'b', and stops on the final tab.
            if (!found || *buf.position() != '\\')
                return;
            parseComplexEscapeSequence(s, buf);
        }
    }

    bool equalsCaseInsensitive(char expected, char actual)
    {
        // Only letters may match in the other case, because flipping bit 0x20 of a non-letter
        // pairs unrelated bytes such as '@' (0x40) and '`' (0x60). For example, 'A' is 0x41 and
        // 0x41 ^ 0x20 is 0x61, 'a'.
        const bool is_letter = (expected >= 'A' && expected <= 'Z') || (expected >= 'a' && expected <= 'z');
        return actual == expected || (is_letter && actual == static_cast<char>(expected ^ 0x20));
    }
}


template <typename Vector>
void readStringInto(Vector & s, ReadBuffer & buf)
{
    // A backslash is copied like any other byte here, and at end of input the whole rest is taken.
    appendUntilStopByte<'\t', '\n'>(s, buf);
}

// The templates are defined only in this file, so only the sink types instantiated here link;
// reading into another type needs a line added.
template void readStringInto<String>(String & s, ReadBuffer & buf);
template void readStringInto<PaddedPODArray<UInt8>>(PaddedPODArray<UInt8> & s, ReadBuffer & buf);

void readString(String & s, ReadBuffer & buf)
{
    s.clear();
    readStringInto(s, buf);
}


template <typename Vector>
void readStringUntilEOFInto(Vector & s, ReadBuffer & buf)
{
    while (!buf.eof())
    {
        // Takes the whole rest of the working buffer at once, then moves the position to its end
        // so that the next eof() refills.
        appendToStringOrVector(s, buf, buf.buffer().end());
        buf.position() = buf.buffer().end();
    }
}

template void readStringUntilEOFInto<String>(String & s, ReadBuffer & buf);
template void readStringUntilEOFInto<PaddedPODArray<UInt8>>(PaddedPODArray<UInt8> & s, ReadBuffer & buf);

void readStringUntilEOF(String & s, ReadBuffer & buf)
{
    s.clear();
    readStringUntilEOFInto(s, buf);
}


template <typename Vector>
void readEscapedStringInto(Vector & s, ReadBuffer & buf)
{
    readEscapedStringIntoImpl<true>(s, buf);
}

template void readEscapedStringInto<String>(String & s, ReadBuffer & buf);
template void readEscapedStringInto<PaddedPODArray<UInt8>>(PaddedPODArray<UInt8> & s, ReadBuffer & buf);
template void readEscapedStringInto<NullSink>(NullSink & s, ReadBuffer & buf);

void readEscapedString(String & s, ReadBuffer & buf)
{
    s.clear();
    readEscapedStringInto(s, buf);
}


template <typename Vector>
void readEscapedStringUntilEOLInto(Vector & s, ReadBuffer & buf)
{
    readEscapedStringIntoImpl<false>(s, buf);
}

template void readEscapedStringUntilEOLInto<String>(String & s, ReadBuffer & buf);

void readEscapedStringUntilEOL(String & s, ReadBuffer & buf)
{
    s.clear();
    readEscapedStringUntilEOLInto(s, buf);
}


template <char quote, bool enable_sql_style_quoting, typename Vector>
void readAnyQuotedStringInto(Vector & s, ReadBuffer & buf)
{
    if (buf.eof() || *buf.position() != quote)
        throw Exception("Cannot parse quoted string: expected opening quote", ErrorCodes::CANNOT_PARSE_QUOTED_STRING);
    ++buf.position();

    // Each round copies plain bytes and stops on a backslash or the quote; the loop can only end
    // here when the input runs out before a closing quote.
    while (appendUntilStopByte<'\\', quote>(s, buf))
    {
        if (*buf.position() == quote)
        {
            ++buf.position();
            // A quote closes the string unless SQL-style quoting is on and another quote follows
            // at once. For example, with ' and SQL style, 'it''s' appends "it", turns the doubled
            // quote into one, appends "s" and returns on the last quote, giving it's.
            if (!enable_sql_style_quoting || buf.eof() || *buf.position() != quote)
                return;
            s.push_back(quote);
            ++buf.position();
        }
        else
        {
            // A backslash is decoded as in escaped strings, so an escaped quote never ends the
            // string.
            parseComplexEscapeSequence(s, buf);
        }
    }

    throw Exception("Cannot parse quoted string: expected closing quote", ErrorCodes::CANNOT_PARSE_QUOTED_STRING);
}

// Only these quote, mode and sink combinations link; a NullSink, for example, can skip a
// double-quoted string only without SQL-style quoting.
template void readAnyQuotedStringInto<'\'', false, String>(String & s, ReadBuffer & buf);
template void readAnyQuotedStringInto<'\'', true, String>(String & s, ReadBuffer & buf);
template void readAnyQuotedStringInto<'\'', true, PaddedPODArray<UInt8>>(PaddedPODArray<UInt8> & s, ReadBuffer & buf);
template void readAnyQuotedStringInto<'"', false, String>(String & s, ReadBuffer & buf);
template void readAnyQuotedStringInto<'"', true, String>(String & s, ReadBuffer & buf);
template void readAnyQuotedStringInto<'"', false, NullSink>(NullSink & s, ReadBuffer & buf);
template void readAnyQuotedStringInto<'`', false, String>(String & s, ReadBuffer & buf);
template void readAnyQuotedStringInto<'`', true, String>(String & s, ReadBuffer & buf);

void readQuotedString(String & s, ReadBuffer & buf)
{
    s.clear();
    readQuotedStringInto<false>(s, buf);
}

void readQuotedStringWithSQLStyle(String & s, ReadBuffer & buf)
{
    s.clear();
    readQuotedStringInto<true>(s, buf);
}

void readDoubleQuotedString(String & s, ReadBuffer & buf)
{
    s.clear();
    readDoubleQuotedStringInto<false>(s, buf);
}

void readDoubleQuotedStringWithSQLStyle(String & s, ReadBuffer & buf)
{
    s.clear();
    readDoubleQuotedStringInto<true>(s, buf);
}

void readBackQuotedString(String & s, ReadBuffer & buf)
{
    s.clear();
    readBackQuotedStringInto<false>(s, buf);
}

void readBackQuotedStringWithSQLStyle(String & s, ReadBuffer & buf)
{
    s.clear();
    readBackQuotedStringInto<true>(s, buf);
}


void skipToNextLineOrEOF(ReadBuffer & buf)
{
    NullSink sink;
    // The line feed is consumed only when one was found; at end of input there is nothing to step
    // over.
    if (appendUntilStopByte<'\n'>(sink, buf))
        ++buf.position();
}

void skipToUnescapedNextLineOrEOF(ReadBuffer & buf)
{
    NullSink sink;
    while (appendUntilStopByte<'\n', '\\'>(sink, buf))
    {
        // The stop byte is either the line feed, which ends the skip once consumed, or a
        // backslash, whose following byte is skipped without being looked at.
        const char c = *buf.position();
        ++buf.position();
        if (c == '\n')
            return;
        // A backslash as the last byte is consumed alone; the next appendUntilStopByte then finds
        // end of input and the loop ends.
        if (!buf.eof())
            ++buf.position();
    }
}


void throwAtAssertionFailed(const char * s, ReadBuffer & buf)
{
    constexpr size_t max_excerpt = 160;

    WriteBufferFromOwnString out;
    out << "Cannot parse input: expected " << escape << s;
    if (buf.eof())
    {
        out << " at end of stream.";
    }
    else
    {
        out << " before: ";
        // The excerpt starts at the current position, after any bytes a failed check already
        // consumed. It is cut to what is left in the working buffer, so it can be shorter than 160
        // bytes even when more input follows.
        const char * excerpt = buf.position();
        writeAnyEscapedString<'\''>(excerpt, excerpt + std::min(buf.available(), max_excerpt), out);
    }
    throw Exception(out.str(), ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED);
}

bool checkStringCaseInsensitive(const char * s, ReadBuffer & buf)
{
    for (; *s; ++s)
    {
        // Bytes are consumed as they match; on a mismatch the position stays on the first
        // differing byte.
        if (buf.eof() || !equalsCaseInsensitive(*s, *buf.position()))
            return false;
        ++buf.position();
    }
    return true;
}

void assertStringCaseInsensitive(const char * s, ReadBuffer & buf)
{
    if (!checkStringCaseInsensitive(s, buf))
        throwAtAssertionFailed(s, buf);
}

bool checkStringByFirstCharacterAndAssertTheRest(const char * s, ReadBuffer & buf)
{
    // Peeks at the first byte without consuming it; on a match assertString checks s again from
    // its start, so a later mismatch throws with the matched prefix consumed.
    if (buf.eof() || *buf.position() != *s)
        return false;
    assertString(s, buf);
    return true;
}

bool checkStringByFirstCharacterAndAssertTheRestCaseInsensitive(const char * s, ReadBuffer & buf)
{
    if (buf.eof() || !equalsCaseInsensitive(*s, *buf.position()))
        return false;
    assertStringCaseInsensitive(s, buf);
    return true;
}



/// Numbers and dates.

namespace ErrorCodes
{
    extern const int CANNOT_PARSE_NUMBER;
    extern const int CANNOT_PARSE_DATE;
    extern const int CANNOT_PARSE_DATETIME;
}

void throwCannotReadInteger()
{
    throw Exception("Cannot read integer value", ErrorCodes::CANNOT_PARSE_NUMBER);
}

namespace
{
    /// Appends the digit at the position to `x`, if there is one.
    template <typename T>
    bool appendDigit(T & x, ReadBuffer & buf)
    {
        if (buf.eof() || !isNumericASCII(*buf.position()))
            return false;
        // Each digit shifts x one decimal place: with x = 20 and the byte '1', x becomes 201.
        x = static_cast<T>(x * 10 + (*buf.position() - '0'));
        ++buf.position();
        return true;
    }

    bool ignoreDelimiter(ReadBuffer & buf)
    {
        // Any single byte is accepted as the separator; only end of input fails.
        if (buf.eof())
            return false;
        ++buf.position();
        return true;
    }

    /// Two bytes as a two-digit number, whatever they are: the broken-down form checks only its year.
    UInt8 twoDigits(const char * s)
    {
        return static_cast<UInt8>((s[0] - '0') * 10 + (s[1] - '0'));
    }
}

template <typename ReturnType>
ReturnType readDateTextFallback(LocalDate & date, ReadBuffer & buf)
{
    // In the void form the lambda throws, so return error() never returns; in the bool form it
    // yields false.
    const auto error = []
    {
        if constexpr (std::is_same_v<ReturnType, void>)
            throw Exception("Cannot parse date: value is too short", ErrorCodes::CANNOT_PARSE_DATE);
        else
            return false;
    };

    // Example: "2019-3-07" gives year 2019, '-' as separator, month 3 (the optional second digit
    // sees '-' and consumes nothing), another separator, then day digits 0 and 7, so 7.
    UInt16 year = 0;
    UInt8 month = 0;
    UInt8 day = 0;
    for (int i = 0; i < 4; ++i)
        if (!appendDigit(year, buf))
            return error();

    if (!ignoreDelimiter(buf) || !appendDigit(month, buf))
        return error();
    // appendDigit returns false without consuming when the byte is not a digit, which makes the
    // second digit optional.
    appendDigit(month, buf);

    if (!ignoreDelimiter(buf) || !appendDigit(day, buf))
        return error();
    appendDigit(day, buf);

    date = LocalDate(year, month, day);
    return ReturnType(true);
}

template void readDateTextFallback<void>(LocalDate & date, ReadBuffer & buf);
template bool readDateTextFallback<bool>(LocalDate & date, ReadBuffer & buf);


template <typename ReturnType>
ReturnType readDateTimeTextFallback(time_t & datetime, ReadBuffer & buf, const DateLUTImpl & date_lut)
{
    static constexpr bool throw_exception = std::is_same_v<ReturnType, void>;
    static constexpr size_t DATE_TIME_BROKEN_DOWN_LENGTH = 19;
    static constexpr size_t UNIX_TIMESTAMP_MAX_LENGTH = 10;
    static constexpr size_t YEAR_LENGTH = 4;

    char s[DATE_TIME_BROKEN_DOWN_LENGTH];
    size_t digits = 0;
    // Collects at most ten digits, so an eleventh stays unread. Exactly four digits followed by
    // more input select the broken-down form, and five to ten select a timestamp.
    while (digits < UNIX_TIMESTAMP_MAX_LENGTH && !buf.eof() && isNumericASCII(*buf.position()))
    {
        s[digits++] = *buf.position();
        ++buf.position();
    }

    if (digits == YEAR_LENGTH && !buf.eof())
    {
        const size_t remaining_size = DATE_TIME_BROKEN_DOWN_LENGTH - YEAR_LENGTH;
        // The year digits are already in s, so the other 15 bytes of the 19-byte form are read
        // raw, without checking that they are digits or separators.
        const size_t size = buf.read(s + YEAR_LENGTH, remaining_size);
        if (size != remaining_size)
        {
            if constexpr (throw_exception)
                throw Exception("Cannot parse datetime " + std::string(s, YEAR_LENGTH + size), ErrorCodes::CANNOT_PARSE_DATETIME);
            else
                return false;
        }

        const auto year = static_cast<UInt16>((s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0'));
        if (year == 0)
            datetime = 0;
        else
            datetime = date_lut.makeDateTime(year, twoDigits(s + 5), twoDigits(s + 8), twoDigits(s + 11), twoDigits(s + 14), twoDigits(s + 17));
        return ReturnType(true);
    }

    // Example: "1500000000" has ten digits and becomes that many seconds. One to three digits, or
    // four digits at end of input, fall through to the failure.
    if (digits > YEAR_LENGTH)
    {
        time_t timestamp = 0;
        for (size_t i = 0; i < digits; ++i)
            timestamp = timestamp * 10 + (s[i] - '0');
        datetime = timestamp;
        return ReturnType(true);
    }

    if constexpr (throw_exception)
        throw Exception("Cannot parse datetime", ErrorCodes::CANNOT_PARSE_DATETIME);
    else
        return false;
}

template void readDateTimeTextFallback<void>(time_t & datetime, ReadBuffer & buf, const DateLUTImpl & date_lut);
template bool readDateTimeTextFallback<bool>(time_t & datetime, ReadBuffer & buf, const DateLUTImpl & date_lut);

}
