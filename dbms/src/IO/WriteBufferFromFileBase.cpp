/*
 * Passes the buffer size, any existing memory and the alignment on to the owned-memory base.
 */
#include <IO/WriteBufferFromFileBase.h>

namespace DB
{

WriteBufferFromFileBase::WriteBufferFromFileBase(size_t buf_size, char * existing_memory, size_t alignment)
    : BufferWithOwnMemory<WriteBuffer>(buf_size, existing_memory, alignment)
{
}

}
