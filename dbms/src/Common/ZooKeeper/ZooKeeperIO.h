#pragma once

#include <Common/ZooKeeper/IKeeper.h>
#include <IO/ReadBuffer.h>
#include <IO/WriteBuffer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The primitive encodings of the ZooKeeper client protocol: big-endian integers, bools,
/// length-prefixed strings and arrays, ACL entries and node statistics. Stateless functions over
/// the caller's buffers; each `read` overwrites its first argument. Failures are `Exception`s
/// with ZMARSHALLINGERROR; a buffer's own errors (data ending inside an integer) pass through.
///
/// A reader allocates only for bytes that have arrived: a string or array whose announced size the
/// data does not back fails without reserving that size. Decoding a reply from a reader over
/// exactly its frame therefore bounds every allocation by the frame.

namespace Coordination
{

/// The largest string length and array count a reader accepts.
constexpr int32_t max_string_or_array_size = 1 << 28;

void write(int64_t x, DB::WriteBuffer & out);
void write(int32_t x, DB::WriteBuffer & out);
void write(bool x, DB::WriteBuffer & out);
void write(const std::string & s, DB::WriteBuffer & out);
/// A string literal would otherwise be written as a bool.
void write(const char * s, DB::WriteBuffer & out) = delete;
void write(const ACL & acl, DB::WriteBuffer & out);

template <size_t N>
void write(const std::array<char, N> & s, DB::WriteBuffer & out)
{
    write(static_cast<int32_t>(N), out);
    out.write(s.data(), N);
}

void read(int64_t & x, DB::ReadBuffer & in);
void read(int32_t & x, DB::ReadBuffer & in);
void read(bool & x, DB::ReadBuffer & in);
/// A length of -1 reads as the empty string.
void read(std::string & s, DB::ReadBuffer & in);
void read(std::vector<std::string> & strings, DB::ReadBuffer & in);
void read(Stat & stat, DB::ReadBuffer & in);

/// Throws ZMARSHALLINGERROR "Unexpected array size while reading from ZooKeeper".
[[noreturn]] void throwUnexpectedArraySize();

/// The length must be N. The bytes are copied as far as the data goes, without an error of its own.
template <size_t N>
void read(std::array<char, N> & s, DB::ReadBuffer & in)
{
    int32_t size = 0;
    read(size, in);
    if (size != static_cast<int32_t>(N))
        throwUnexpectedArraySize();
    in.read(s.data(), N);
}

}
