/*
 * Supplies the default flush step, which throws, for writers that cannot pass a full window on.
 */
#include <IO/WriteBuffer.h>

#include <Common/Exception.h>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_WRITE_AFTER_END_OF_BUFFER;
}

void WriteBuffer::nextImpl()
{
    throw Exception("Cannot write after end of buffer.", ErrorCodes::CANNOT_WRITE_AFTER_END_OF_BUFFER);
}

}
