#pragma once

#include <Common/Allocator.h>
#include <Common/ProfileEvents.h>

#include <cstddef>

namespace ProfileEvents
{
    extern const Event IOBufferAllocs;
    extern const Event IOBufferAllocBytes;
}

namespace DB
{

/// The size of the buffers that read and write sockets and file descriptors.
static constexpr size_t DBMS_DEFAULT_BUFFER_SIZE = 1048576;

/// An owned block with `pad_right` spare bytes after its usable end, so that readers may copy
/// whole 16-byte blocks past the last byte. Belongs to one thread at a time.
template <typename Allocator = ::Allocator<false>>
class Memory : private Allocator
{
public:
    static constexpr size_t pad_right = 15;

    Memory() = default;

    /// `alignment` 0 for none; the capacity is rounded up to a multiple of it.
    explicit Memory(size_t size_, size_t alignment_ = 0) : m_capacity(size_), m_size(size_), alignment(alignment_)
    {
        alloc();
    }

    ~Memory() { dealloc(); }

    Memory(const Memory &) = delete;
    Memory & operator=(const Memory &) = delete;

    size_t size() const { return m_size; }
    char * data() { return m_data; }
    const char * data() const { return m_data; }
    char & operator[](size_t i) { return m_data[i]; }
    const char & operator[](size_t i) const { return m_data[i]; }

private:
    static size_t align(size_t value, size_t alignment_)
    {
        if (!alignment_)
            return value;
        return (value + alignment_ - 1) / alignment_ * alignment_;
    }

    void alloc()
    {
        if (!m_capacity)
        {
            m_data = nullptr;
            return;
        }

        ProfileEvents::increment(ProfileEvents::IOBufferAllocs);
        ProfileEvents::increment(ProfileEvents::IOBufferAllocBytes, m_capacity + pad_right);

        size_t new_capacity = align(m_capacity + pad_right, alignment);
        m_data = static_cast<char *>(Allocator::alloc(new_capacity, alignment));
        m_capacity = new_capacity;
        m_size = m_capacity - pad_right;
    }

    /// A destructor cannot report a failed unmap: the block is then left to the process.
    void dealloc() noexcept
    {
        if (!m_data)
            return;
        try
        {
            Allocator::free(m_data, m_capacity);
        }
        catch (...) // NOLINT: nothing can be done in a destructor
        {
        }
        m_data = nullptr;
    }

    size_t m_capacity = 0;
    size_t m_size = 0;
    char * m_data = nullptr;
    size_t alignment = 0;
};

/// A reader or writer (`Base`) that owns its memory, unless given memory to work on. A reader
/// starts with an empty window, a writer with the whole block as its window.
template <typename Base>
class BufferWithOwnMemory : public Base
{
public:
    explicit BufferWithOwnMemory(size_t size = DBMS_DEFAULT_BUFFER_SIZE, char * existing_memory = nullptr, size_t alignment = 0)
        : Base(nullptr, 0), memory(existing_memory ? 0 : size, alignment)
    {
        Base::set(existing_memory ? existing_memory : memory.data(), size);
        Base::padded = !existing_memory;
    }

protected:
    Memory<> memory;
};

}
