#pragma once

#include <IO/ReadBuffer.h>

#include <Common/UUID.h>

#include <common/Types.h>

#include <iterator>
#include <string>

namespace DB
{

/// The 36-character text form (8-4-4-4-12 hexadecimal digits) into 16 bytes. Neither the digits
/// nor the separators are checked: a non-digit counts as 0xFF, any separator byte is accepted.
/// The caller guarantees 36 readable and 16 writable bytes.

/// The bytes in text order.
void parseUUID(const UInt8 * src36, UInt8 * dst16);

/// Through an iterator that runs backwards from the end of a UUID: the `low` and `high` layout on
/// a little-endian machine.
void parseUUID(const UInt8 * src36, std::reverse_iterator<UInt8 *> dst16);

/// Throws CANNOT_PARSE_UUID with the bytes that were read.
[[noreturn]] void throwCannotParseUUID(const char * bytes, size_t size);

inline void readUUIDText(UUID & uuid, ReadBuffer & buf)
{
    char s[36];
    const size_t size = buf.read(s, sizeof(s));
    if (size != sizeof(s))
        throwCannotParseUUID(s, size);
    parseUUID(reinterpret_cast<const UInt8 *>(s), std::reverse_iterator<UInt8 *>(reinterpret_cast<UInt8 *>(&uuid) + sizeof(uuid)));
}

/// The first 36 bytes of `str`; the rest is ignored.
UUID stringToUUID(const std::string & str);

}
