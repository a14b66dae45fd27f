/*
 * Defines the two out-of-line throwers that inline ReadBuffer code calls on short input, so their
 * message building stays off the fast read paths.
 */
#include <IO/ReadBuffer.h>

#include <Common/Exception.h>

#include <string>

namespace DB
{

namespace ErrorCodes
{
    extern const int ATTEMPT_TO_READ_AFTER_EOF;
    extern const int CANNOT_READ_ALL_DATA;
}

void ReadBuffer::throwCannotReadAllData(size_t bytes_read, size_t bytes_expected)
{
    // Both counts go into the message; for example, a truncated 8-byte read that got 3 bytes
    // reports 3 and 8.
    throw Exception("Cannot read all data. Bytes read: " + std::to_string(bytes_read)
        + ". Bytes expected: " + std::to_string(bytes_expected) + ".", ErrorCodes::CANNOT_READ_ALL_DATA);
}

void throwReadAfterEOF()
{
    throw Exception("Attempt to read after eof", ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF);
}

}
