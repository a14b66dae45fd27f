#pragma once

#include <IO/ReadBuffer.h>

#include <common/Types.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <string>

/// Binary forms: fixed-width values in host byte order, variable-length unsigned integers (7 bits
/// a byte, least significant first, a set high bit when another byte follows, at most 9 bytes) and
/// strings as such a byte count followed by the bytes.

namespace DB
{

template <typename T>
inline void readPODBinary(T & x, ReadBuffer & buf)
{
    buf.readStrict(reinterpret_cast<char *>(&x), sizeof(x));
}

inline void readBinary(Int32 & x, ReadBuffer & buf)
{
    readPODBinary(x, buf);
}

/// Any non-zero byte is true: reading the byte straight into a bool would make 2 undefined.
inline void readBinary(bool & x, ReadBuffer & buf)
{
    UInt8 byte;
    readPODBinary(byte, buf);
    x = byte != 0;
}

/// `fast` when at least 9 bytes are in the window: no end checks per byte.
template <bool fast>
inline void readVarUIntImpl(UInt64 & x, ReadBuffer & buf)
{
    x = 0;
    for (size_t i = 0; i < 9; ++i)
    {
        if constexpr (!fast)
            if (buf.eof())
                throwReadAfterEOF();

        const UInt64 byte = static_cast<UInt8>(*buf.position());
        ++buf.position();
        x |= (byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
            return;
    }
}

inline void readVarUInt(UInt64 & x, ReadBuffer & buf)
{
    if (buf.available() >= 9)
        readVarUIntImpl<true>(x, buf);
    else
        readVarUIntImpl<false>(x, buf);
}

constexpr size_t DEFAULT_MAX_STRING_SIZE = 0xFFFFFF;

/// A count above `max_string_size` throws Poco::Exception "Too large string size."; a string that
/// ends early throws CANNOT_READ_ALL_DATA. The string grows only as its bytes arrive, so a count
/// that the data does not back costs no allocation of that size.
inline void readStringBinary(std::string & s, ReadBuffer & buf, size_t max_string_size = DEFAULT_MAX_STRING_SIZE)
{
    UInt64 size = 0;
    readVarUInt(size, buf);
    if (size > max_string_size)
        throw Poco::Exception("Too large string size.");

    s.clear();
    while (s.size() < size)
    {
        if (buf.eof())
            ReadBuffer::throwCannotReadAllData(s.size(), size);
        const size_t chunk = std::min(size - s.size(), buf.available());
        s.append(buf.position(), chunk);
        buf.position() += chunk;
    }
}

inline void readBinary(std::string & x, ReadBuffer & buf)
{
    readStringBinary(x, buf);
}

}
