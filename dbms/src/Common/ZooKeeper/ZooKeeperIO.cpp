#include <Common/ZooKeeper/ZooKeeperIO.h>

#include <algorithm>
#include <bit>

/// The primitive encodings. Integers are two's complement, most significant byte first.
///
///   int32     | 4 bytes |
///   int64     | 8 bytes |
///   bool      | 1 byte: 00 false, 01 true |                 any nonzero byte reads as true
///   string    | int32 length | length bytes |               no terminator; length -1 reads as ""
///   strings   | int32 count | count strings |               count -1 is an error, unlike a string's -1
///   array<N>  | int32 N | N bytes |                         the handshake's password, N = 16
///   ACL       | int32 permissions | string scheme | string id |
///   Stat      | int64 czxid | int64 mzxid | int64 ctime | int64 mtime |
///             | int32 version | int32 cversion | int32 aversion | int64 ephemeralOwner |
///             | int32 dataLength | int32 numChildren | int64 pzxid |        68 bytes
///
/// A string length or array count above 2^28 (256 MiB), or negative other than a string's -1,
/// is a marshalling error, and so is one larger than the data that follows.

namespace Coordination
{

namespace
{
    template <typename T>
    T toOrFromBigEndian(T x)
    {
        if constexpr (std::endian::native == std::endian::big)
            return x;
        else if constexpr (sizeof(T) == 4)
            return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(x)));
        else
            return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(x)));
    }

    template <typename T>
    void writeBigEndian(T x, DB::WriteBuffer & out)
    {
        x = toOrFromBigEndian(x);
        out.write(reinterpret_cast<const char *>(&x), sizeof(x));
    }

    template <typename T>
    void readBigEndian(T & x, DB::ReadBuffer & in)
    {
        in.readStrict(reinterpret_cast<char *>(&x), sizeof(x));
        x = toOrFromBigEndian(x);
    }
}

void write(int64_t x, DB::WriteBuffer & out)
{
    writeBigEndian(x, out);
}

void write(int32_t x, DB::WriteBuffer & out)
{
    writeBigEndian(x, out);
}

void write(bool x, DB::WriteBuffer & out)
{
    out.write(static_cast<char>(x ? 1 : 0));
}

void write(const std::string & s, DB::WriteBuffer & out)
{
    write(static_cast<int32_t>(s.size()), out);
    out.write(s.data(), s.size());
}

void write(const ACL & acl, DB::WriteBuffer & out)
{
    write(acl.permissions, out);
    write(acl.scheme, out);
    write(acl.id, out);
}


void read(int64_t & x, DB::ReadBuffer & in)
{
    readBigEndian(x, in);
}

void read(int32_t & x, DB::ReadBuffer & in)
{
    readBigEndian(x, in);
}

void read(bool & x, DB::ReadBuffer & in)
{
    char c = 0;
    in.readStrict(c);
    x = c != 0;
}

void read(std::string & s, DB::ReadBuffer & in)
{
    int32_t size = 0;
    read(size, in);
    s.clear();
    if (size == -1)
        return;
    if (size < 0)
        throw Exception("Negative size while reading string from ZooKeeper", ZMARSHALLINGERROR);
    if (size > max_string_or_array_size)
        throw Exception("Too large string size while reading from ZooKeeper", ZMARSHALLINGERROR);

    /// Grows by what has arrived, never by what the length claims.
    size_t left = static_cast<size_t>(size);
    while (left > 0)
    {
        if (in.eof())
            throw Exception("Not enough data for string while reading from ZooKeeper", ZMARSHALLINGERROR);
        const size_t chunk = std::min(in.available(), left);
        s.append(in.position(), chunk);
        in.position() += chunk;
        left -= chunk;
    }
}

void read(std::vector<std::string> & strings, DB::ReadBuffer & in)
{
    int32_t count = 0;
    read(count, in);
    strings.clear();
    if (count < 0)
        throw Exception("Negative size while reading array from ZooKeeper", ZMARSHALLINGERROR);
    if (count > max_string_or_array_size)
        throw Exception("Too large array size while reading from ZooKeeper", ZMARSHALLINGERROR);

    /// Every element takes at least its 4-byte length, so the data at hand bounds the room
    /// reserved; past it the vector grows only by elements read whole.
    strings.reserve(std::min(static_cast<size_t>(count), in.available() / sizeof(int32_t)));
    for (int32_t i = 0; i < count; ++i)
    {
        if (in.eof())
            throw Exception("Not enough data for array while reading from ZooKeeper", ZMARSHALLINGERROR);
        std::string element;
        read(element, in);
        strings.push_back(std::move(element));
    }
}

void read(Stat & stat, DB::ReadBuffer & in)
{
    read(stat.czxid, in);
    read(stat.mzxid, in);
    read(stat.ctime, in);
    read(stat.mtime, in);
    read(stat.version, in);
    read(stat.cversion, in);
    read(stat.aversion, in);
    read(stat.ephemeralOwner, in);
    read(stat.dataLength, in);
    read(stat.numChildren, in);
    read(stat.pzxid, in);
}

void throwUnexpectedArraySize()
{
    throw Exception("Unexpected array size while reading from ZooKeeper", ZMARSHALLINGERROR);
}

}
