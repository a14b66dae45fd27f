/*
 * Raises the error for a write into a vector writer after finish().
 */
#include <IO/WriteBufferFromVector.h>

#include <Common/Exception.h>

namespace DB
{

void throwWriteBufferFromVectorIsFinished()
{
    throw Exception("WriteBufferFromVector is finished", ErrorCodes::CANNOT_WRITE_AFTER_END_OF_BUFFER);
}

}
