/*
 * Only builds the memory-owning base; the window stays empty until the first refill.
 */
#include <IO/ReadBufferFromFileBase.h>

namespace DB
{

ReadBufferFromFileBase::ReadBufferFromFileBase(size_t buf_size, char * existing_memory, size_t alignment)
    : BufferWithOwnMemory<ReadBuffer>(buf_size, existing_memory, alignment)
{
}

}
