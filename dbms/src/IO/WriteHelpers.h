#pragma once

#include <IO/WriteBuffer.h>
#include <IO/WriteBufferFromString.h>

#include <common/find_symbols.h>
#include <common/itoa.h>

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>

/// Turning values into text on a WriteBuffer: decimal integers, raw and escaped strings, single
/// characters, and `<<` chains that combine them. These functions throw only what the target's
/// flush step throws.

namespace DB
{

using String = std::string;

/// Integer types that are written as numbers (characters and bool are not).
template <typename T>
concept TextInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>
    && !std::same_as<T, signed char> && !std::same_as<T, unsigned char>;

inline void writeChar(char x, WriteBuffer & buf)
{
    buf.nextIfAtEnd();
    *buf.position() = x;
    ++buf.position();
}

inline void writeString(const String & s, WriteBuffer & buf)
{
    buf.write(s.data(), s.size());
}

namespace detail
{
    /// Near the end of the window: format on the stack, then append with flushes as needed.
    template <typename T>
    void writeUIntTextFallback(T x, WriteBuffer & buf)
    {
        char tmp[24];
        const char * end = itoa(x, tmp);
        buf.write(tmp, static_cast<size_t>(end - tmp));
    }
}

/// The longest integer text is 20 characters; more than 40 bytes of room means it fits.
template <typename T>
    requires std::integral<T>
inline void writeIntText(T x, WriteBuffer & buf)
{
    if (buf.available() > 40)
        buf.position() = itoa(x, buf.position());
    else
        detail::writeUIntTextFallback(x, buf);
}

/// Writes [begin, end) with the special bytes backslash-escaped: \b \f \n \r \t \0, the
/// backslash and `quote_character`. The text is not put in quotes.
template <char quote_character, bool escape_quote_with_quote = false>
void writeAnyEscapedString(const char * begin, const char * end, WriteBuffer & buf)
{
    const char * pos = begin;
    while (true)
    {
        const char * next_pos = find_first_symbols<'\b', '\f', '\n', '\r', '\t', '\0', '\\', quote_character>(pos, end);

        if (next_pos == end)
        {
            buf.write(pos, static_cast<size_t>(next_pos - pos));
            break;
        }

        buf.write(pos, static_cast<size_t>(next_pos - pos));
        pos = next_pos;
        switch (*pos)
        {
            case '\b': writeChar('\\', buf); writeChar('b', buf); break;
            case '\f': writeChar('\\', buf); writeChar('f', buf); break;
            case '\n': writeChar('\\', buf); writeChar('n', buf); break;
            case '\r': writeChar('\\', buf); writeChar('r', buf); break;
            case '\t': writeChar('\\', buf); writeChar('t', buf); break;
            case '\0': writeChar('\\', buf); writeChar('0', buf); break;
            case '\\': writeChar('\\', buf); writeChar('\\', buf); break;
            default: /// the quote
                writeChar(escape_quote_with_quote ? quote_character : '\\', buf);
                writeChar(quote_character, buf);
                break;
        }
        ++pos;
    }
}

inline void writeEscapedString(const char * str, size_t size, WriteBuffer & buf)
{
    writeAnyEscapedString<'\''>(str, str + size, buf);
}

inline void writeEscapedString(const String & s, WriteBuffer & buf)
{
    writeEscapedString(s.data(), s.size(), buf);
}

template <TextInteger T>
inline void writeText(const T & x, WriteBuffer & buf)
{
    writeIntText(x, buf);
}

/// The text form of a string is its escaped form.
inline void writeText(const String & s, WriteBuffer & buf)
{
    writeEscapedString(s, buf);
}

/// The text of `x` as `writeText` writes it.
template <typename T>
std::string toString(const T & x)
{
    WriteBufferFromOwnString buf;
    writeText(x, buf);
    return buf.str();
}


/// `buf << escape << s` writes the one value after the manipulator escaped.
enum EscapeManip
{
    escape
};

struct EscapeManipWriteBuffer : std::reference_wrapper<WriteBuffer>
{
    using std::reference_wrapper<WriteBuffer>::reference_wrapper;
};

inline WriteBuffer & operator<<(WriteBuffer & buf, const char * x)
{
    buf.write(x, strlen(x));
    return buf;
}

inline WriteBuffer & operator<<(WriteBuffer & buf, const String & x)
{
    writeString(x, buf);
    return buf;
}

template <TextInteger T>
inline WriteBuffer & operator<<(WriteBuffer & buf, T x)
{
    writeText(x, buf);
    return buf;
}

inline EscapeManipWriteBuffer operator<<(WriteBuffer & buf, EscapeManip)
{
    return EscapeManipWriteBuffer(buf);
}

inline WriteBuffer & operator<<(EscapeManipWriteBuffer buf, const char * x)
{
    writeAnyEscapedString<'\''>(x, x + strlen(x), buf);
    return buf;
}

inline WriteBuffer & operator<<(EscapeManipWriteBuffer buf, const String & x)
{
    writeText(x, buf);
    return buf;
}

}
