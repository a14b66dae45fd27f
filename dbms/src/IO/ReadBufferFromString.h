#pragma once

#include <IO/ReadBufferFromMemory.h>

namespace DB
{

/// Reads the bytes of a string in place: the string must outlive the reader, unchanged.
class ReadBufferFromString : public ReadBufferFromMemory
{
public:
    template <typename S>
    explicit ReadBufferFromString(const S & s) : ReadBufferFromMemory(s.data(), s.size())
    {
    }
};

}
