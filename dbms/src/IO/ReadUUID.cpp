/*
 * Turns the 36-character UUID text into 16 bytes, either in text order or through a reverse
 * iterator in the layout that readUUIDText stores in a UUID. stringToUUID reads a string through
 * that path.
 */
#include <IO/ReadUUID.h>

#include <IO/ReadBufferFromMemory.h>

#include <Common/Exception.h>
#include <Common/hex.h>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_PARSE_UUID;
}

static_assert(sizeof(UUID) == 16);

void parseUUID(const UInt8 * src36, UInt8 * dst16)
{
    parseHex(src36, dst16, 4);
    // Offsets 9, 14, 19 and 24 skip the separators at 8, 13, 18 and 23.
    parseHex(src36 + 9, dst16 + 4, 2);
    parseHex(src36 + 14, dst16 + 6, 2);
    parseHex(src36 + 19, dst16 + 8, 2);
    parseHex(src36 + 24, dst16 + 10, 6);
}

void parseUUID(const UInt8 * src36, std::reverse_iterator<UInt8 *> dst16)
{
    parseHex(src36, dst16 + 8, 4);
    parseHex(src36 + 9, dst16 + 12, 2);
    parseHex(src36 + 14, dst16 + 14, 2);
    parseHex(src36 + 19, dst16, 2);
    parseHex(src36 + 24, dst16 + 2, 6);
}

void throwCannotParseUUID(const char * bytes, size_t size)
{
    throw Exception("Cannot parse uuid " + std::string(bytes, size), ErrorCodes::CANNOT_PARSE_UUID);
}

UUID stringToUUID(const std::string & str)
{
    // A string shorter than 36 bytes makes readUUIDText throw CANNOT_PARSE_UUID.
    ReadBufferFromMemory buf(str.data(), str.size());
    UUID uuid;
    readUUIDText(uuid, buf);
    return uuid;
}

}
