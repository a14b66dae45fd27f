#pragma once

#include <common/Types.h>

#include <string>

/// Builds exception records in their binary form, for the exception reader's tests and fuzz target.

namespace io_test
{

inline std::string varUInt(UInt64 x)
{
    std::string out;
    for (; x >= 0x80; x >>= 7)
        out.push_back(static_cast<char>((x & 0x7F) | 0x80));
    out.push_back(static_cast<char>(x));
    return out;
}

/// A byte count and the bytes.
inline std::string binaryString(const std::string & s)
{
    return varUInt(s.size()) + s;
}

/// One record up to and including its nested flag; a nested record, when the flag is set, is
/// appended by the caller.
inline std::string exceptionRecord(Int32 code, const std::string & name, const std::string & message,
                                   const std::string & stack_trace, char has_nested)
{
    std::string out(4, '\0');
    for (size_t i = 0; i < 4; ++i)
        out[i] = static_cast<char>(static_cast<UInt32>(code) >> (8 * i));
    return out + binaryString(name) + binaryString(message) + binaryString(stack_trace) + has_nested;
}

}
