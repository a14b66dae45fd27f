#pragma once

#include <IO/ReadBuffer.h>

namespace DB
{

/// Reads a byte range in place; the bytes must outlive the reader. Ends after the last byte.
class ReadBufferFromMemory : public ReadBuffer
{
public:
    ReadBufferFromMemory(const char * buf, size_t size) : ReadBuffer(const_cast<char *>(buf), size, 0) {}
    ReadBufferFromMemory(const unsigned char * buf, size_t size) : ReadBufferFromMemory(reinterpret_cast<const char *>(buf), size) {}
    ReadBufferFromMemory(const signed char * buf, size_t size) : ReadBufferFromMemory(reinterpret_cast<const char *>(buf), size) {}
};

}
