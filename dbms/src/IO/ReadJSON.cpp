#include <IO/ReadJSON.h>

#include <IO/ReadHelpers.h>
#include <IO/readFloatText.h>

#include <Common/Exception.h>

#include <cstring>
#include <type_traits>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_PARSE_ESCAPE_SEQUENCE;
    extern const int CANNOT_PARSE_QUOTED_STRING;
    extern const int INCORRECT_DATA;
}

namespace
{
    /// Throws in the throwing form; the bool form returns this false.
    template <typename ReturnType>
    ReturnType fail(const char * message, int code)
    {
        if constexpr (std::is_same_v<ReturnType, void>)
            throw Exception(message, code);
        else
            return false;
    }

    /// The 16-bit value of four hexadecimal digits; a non-digit counts as -1, as the table says.
    unsigned codeUnit(const char (&digits)[4])
    {
        int value = 0;
        for (char digit : digits)
            value = value * 16 + hex_char_to_digit_table[static_cast<unsigned char>(digit)];
        // A non-digit's -1 can make value negative; the mask wraps any sum into 0 to 0xFFFF.
        return static_cast<unsigned>(value) & 0xFFFF;
    }

    template <typename Vector>
    void appendUTF8(Vector & s, unsigned cp)
    {
        // Example: 0xE9 takes the two-byte branch, where 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 &
        // 0x3F is 0x29, giving 0xA9. The four-byte branch is reached only from a surrogate pair,
        // whose value is at most 0x10FFFF.
        if (cp <= 0x7F)
        {
            s.push_back(static_cast<char>(cp));
        }
        else if (cp <= 0x7FF)
        {
            s.push_back(static_cast<char>((cp >> 6) | 0xC0));
            s.push_back(static_cast<char>((cp & 0x3F) | 0x80));
        }
        else if (cp <= 0xFFFF)
        {
            s.push_back(static_cast<char>((cp >> 12) | 0xE0));
            s.push_back(static_cast<char>(((cp >> 6) & 0x3F) | 0x80));
            s.push_back(static_cast<char>((cp & 0x3F) | 0x80));
        }
        else
        {
            s.push_back(static_cast<char>((cp >> 18) | 0xF0));
            s.push_back(static_cast<char>(((cp >> 12) & 0x3F) | 0x80));
            s.push_back(static_cast<char>(((cp >> 6) & 0x3F) | 0x80));
            s.push_back(static_cast<char>((cp & 0x3F) | 0x80));
        }
    }

    /// The position is after "\u".
    template <typename Vector, typename ReturnType>
    ReturnType parseUnicodeEscape(Vector & s, ReadBuffer & buf)
    {
        const int code = ErrorCodes::CANNOT_PARSE_ESCAPE_SEQUENCE;

        char digits[4];
        if (buf.read(digits, sizeof(digits)) != sizeof(digits))
            return fail<ReturnType>("Cannot parse escape sequence: less than four bytes after \\u", code);

        if (std::memcmp(digits, "0000", sizeof(digits)) == 0)
        {
            s.push_back(0);
            return ReturnType(true);
        }

        const unsigned cp = codeUnit(digits);
        // Outside the high-surrogate range D800 to DBFF the unit is a code point on its own, a
        // lone low surrogate included, and becomes one to three bytes.
        if (cp < 0xD800 || cp > 0xDBFF)
        {
            appendUTF8(s, cp);
            return ReturnType(true);
        }

        if (!checkString("\\u", buf))
            return fail<ReturnType>("Cannot parse escape sequence: missing second part of surrogate pair", code);
        if (buf.read(digits, sizeof(digits)) != sizeof(digits))
            return fail<ReturnType>(
                "Cannot parse escape sequence: less than four bytes after \\u of second part of surrogate pair", code);
        const unsigned low = codeUnit(digits);
        if (low < 0xDC00 || low > 0xDFFF)
            return fail<ReturnType>("Incorrect surrogate pair of unicode escape sequences in JSON", code);

        appendUTF8(s, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return ReturnType(true);
    }

    // Bounds the recursion of skipJSONFieldImpl, which takes one stack frame per nested array or
    // object.
    constexpr size_t max_json_depth = 1000;

    /// The message is `what` followed by the field's name in single quotes.
    [[noreturn]] void throwIncorrectData(const std::string & what, const StringRef & name_of_field)
    {
        throw Exception(what + " for key '" + name_of_field.toString() + "'", ErrorCodes::INCORRECT_DATA);
    }

    /// `depth` is the number of arrays and objects around the value.
    void skipJSONFieldImpl(ReadBuffer & buf, const StringRef & name_of_field, size_t depth)
    {
        if (buf.eof())
            throwIncorrectData("Unexpected EOF", name_of_field);

        NullSink sink;
        const char c = *buf.position();
        // The first byte picks the kind; whitespace before a value is not skipped here, so the
        // loops below skip it before each call.
        if (c == '"')
        {
            readJSONStringInto(sink, buf);
        }
        else if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))
        {
            // Only a leading '+' is stepped over here; a '-' or '.' is left for tryReadFloatText.
            if (c == '+')
                ++buf.position();
            double value;
            if (!tryReadFloatText(value, buf))
                throwIncorrectData("Expected a number field", name_of_field);
        }
        else if (c == 'n')
        {
            // A wrong literal such as "nul" fails inside assertString with its assertion error,
            // not with INCORRECT_DATA.
            assertString("null", buf);
        }
        else if (c == 't')
        {
            assertString("true", buf);
        }
        else if (c == 'f')
        {
            assertString("false", buf);
        }
        else if (c == '[' || c == '{')
        {
            // The outermost value has depth 0, so the 1001st nested bracket, met at depth 1000,
            // throws before it is consumed.
            if (depth == max_json_depth)
                throwIncorrectData(
                    "Arrays and objects nested deeper than " + std::to_string(max_json_depth) + " levels", name_of_field);
            ++buf.position();
            skipWhitespaceIfAny(buf);
            if (c == '[')
            {
                if (!buf.eof() && *buf.position() == ']')
                {
                    ++buf.position();
                    return;
                }
                while (true)
                {
                    skipJSONFieldImpl(buf, name_of_field, depth + 1);
                    skipWhitespaceIfAny(buf);
                    // Only ',' or ']' may follow an element, and a comma must be followed by
                    // another element, so "[1,]" fails when the next call sees ']'.
                    if (buf.eof() || (*buf.position() != ',' && *buf.position() != ']'))
                        throwIncorrectData("Unexpected symbol", name_of_field);
                    if (*buf.position() == ']')
                    {
                        ++buf.position();
                        return;
                    }
                    ++buf.position();
                    skipWhitespaceIfAny(buf);
                }
            }

            /// Members need no comma between them, and one may stand before the '}'.
            while (!buf.eof() && *buf.position() != '}')
            {
                if (*buf.position() != '"')
                    throwIncorrectData("Unexpected symbol", name_of_field);
                readJSONStringInto(sink, buf);
                skipWhitespaceIfAny(buf);
                if (buf.eof() || *buf.position() != ':')
                    throwIncorrectData("Unexpected symbol", name_of_field);
                ++buf.position();
                skipWhitespaceIfAny(buf);
                skipJSONFieldImpl(buf, name_of_field, depth + 1);
                skipWhitespaceIfAny(buf);
                if (!buf.eof() && *buf.position() == ',')
                {
                    ++buf.position();
                    skipWhitespaceIfAny(buf);
                }
            }
            // The loop left either on '}', which is consumed here, or at end of input.
            if (buf.eof())
                throwIncorrectData("Unexpected EOF", name_of_field);
            ++buf.position();
        }
        else
        {
            throwIncorrectData("Unexpected symbol '" + std::string(1, c) + "'", name_of_field);
        }
    }
}


/// Decodes the escape sequence at the position, which is on its backslash.
template <typename Vector, typename ReturnType>
ReturnType parseJSONEscapeSequence(Vector & s, ReadBuffer & buf)
{
    ++buf.position();
    if (buf.eof())
        return fail<ReturnType>("Cannot parse escape sequence", ErrorCodes::CANNOT_PARSE_ESCAPE_SEQUENCE);

    const char c = *buf.position();
    ++buf.position();
    // \0, \a, \e and \v fall to the default here and stand for their letters, unlike in
    // parseEscapeSequence.
    switch (c)
    {
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': return parseUnicodeEscape<Vector, ReturnType>(s, buf);
        /// The quote, the slash, the backslash and any byte without a meaning stand for themselves.
        default: s.push_back(c); break;
    }
    return ReturnType(true);
}


template <typename Vector, typename ReturnType>
ReturnType readJSONStringInto(Vector & s, ReadBuffer & buf)
{
    const int code = ErrorCodes::CANNOT_PARSE_QUOTED_STRING;
    if (buf.eof() || *buf.position() != '"')
        return fail<ReturnType>("Cannot parse JSON string: expected opening quote", code);
    ++buf.position();

    // Each round stops on a backslash or the closing quote; the loop ends only when the input runs
    // out first.
    while (appendUntilStopByte<'\\', '"'>(s, buf))
    {
        if (*buf.position() == '"')
        {
            ++buf.position();
            return ReturnType(true);
        }
        // In the bool form a failed escape returns false at once, with the position wherever the
        // escape stopped.
        if constexpr (std::is_same_v<ReturnType, void>)
            parseJSONEscapeSequence<Vector, void>(s, buf);
        else if (!parseJSONEscapeSequence<Vector, bool>(s, buf))
            return false;
    }
    return fail<ReturnType>("Cannot parse JSON string: expected closing quote", code);
}

// Only these sink and form pairs link; the bool form exists only for PaddedPODArray<UInt8>.
template void readJSONStringInto<String, void>(String & s, ReadBuffer & buf);
template void readJSONStringInto<PaddedPODArray<UInt8>, void>(PaddedPODArray<UInt8> & s, ReadBuffer & buf);
template void readJSONStringInto<NullSink, void>(NullSink & s, ReadBuffer & buf);
template bool readJSONStringInto<PaddedPODArray<UInt8>, bool>(PaddedPODArray<UInt8> & s, ReadBuffer & buf);

void readJSONString(String & s, ReadBuffer & buf)
{
    s.clear();
    readJSONStringInto(s, buf);
}

void skipJSONField(ReadBuffer & buf, const StringRef & name_of_field)
{
    skipJSONFieldImpl(buf, name_of_field, 0);
}

}
