#pragma once

#include <Common/Allocator.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

/// A growable array of plain values with spare bytes on both sides: `pad_left` before the first
/// element (zero right after allocation, so one may look behind the start) and `pad_right` after
/// the last that fits (so byte-block copies may overrun the end). An array that never allocated
/// points into a static block of zeros. The block doubles as it grows. One thread at a time.

namespace DB
{

inline constexpr size_t EmptyPODArraySize = 1024;
extern const char EmptyPODArray[EmptyPODArraySize];

template <size_t ELEMENT_SIZE, size_t initial_bytes, typename TAllocator, size_t pad_right_, size_t pad_left_>
class PODArrayBase : private TAllocator
{
protected:
    static constexpr size_t pad_right = pad_right_;
    static constexpr size_t pad_left = pad_left_;
    static_assert(pad_left <= EmptyPODArraySize);

    /// Past the end of the zero block: its last `pad_left` bytes can be read before `c_start`.
    static inline char * const null = const_cast<char *>(EmptyPODArray) + EmptyPODArraySize;

    char * c_start = null;
    char * c_end = null;
    char * c_end_of_storage = null;

    static size_t byte_size(size_t num_elements) { return num_elements * ELEMENT_SIZE; }

    static size_t minimum_memory_for_elements(size_t num_elements) { return byte_size(num_elements) + pad_right + pad_left; }

    void alloc(size_t bytes)
    {
        char * block = static_cast<char *>(TAllocator::alloc(bytes));
        c_start = c_end = block + pad_left;
        c_end_of_storage = block + bytes - pad_right;
        if constexpr (pad_left > 0)
            c_start[-1] = 0;
    }

    void dealloc()
    {
        if (c_start == null)
            return;
        TAllocator::free(c_start - pad_left, allocated_bytes());
    }

    void realloc(size_t bytes)
    {
        if (c_start == null)
        {
            alloc(bytes);
            return;
        }

        const ptrdiff_t end_diff = c_end - c_start;
        char * block = static_cast<char *>(TAllocator::realloc(c_start - pad_left, allocated_bytes(), bytes));
        c_start = block + pad_left;
        c_end = c_start + end_diff;
        c_end_of_storage = block + bytes - pad_right;
    }

    bool isAllocatedFromStack() const { return false; }

    /// Called when the array is full: the first block holds `initial_bytes`, then it doubles.
    /// A cleared array keeps its block, which is not full.
    void reserveForNextSize()
    {
        if (size() == 0)
            realloc(std::max(initial_bytes, minimum_memory_for_elements(1)));
        else
            realloc(allocated_bytes() * 2);
    }

public:
    PODArrayBase() = default;
    ~PODArrayBase() { dealloc(); }

    PODArrayBase(const PODArrayBase &) = delete;
    PODArrayBase & operator=(const PODArrayBase &) = delete;

    bool empty() const { return c_end == c_start; }
    size_t size() const { return static_cast<size_t>(c_end - c_start) / ELEMENT_SIZE; }
    size_t capacity() const { return static_cast<size_t>(c_end_of_storage - c_start) / ELEMENT_SIZE; }

    /// Bytes obtained from the allocator, margins included; 0 before the first allocation.
    size_t allocated_bytes() const
    {
        return c_start == null ? 0 : static_cast<size_t>(c_end_of_storage - c_start) + pad_right + pad_left;
    }

    void clear() { c_end = c_start; }

    void reserve(size_t n)
    {
        if (n > capacity())
            realloc(std::bit_ceil(minimum_memory_for_elements(n)));
    }
};

template <typename T, size_t initial_bytes = 4096, typename TAllocator = Allocator<false>, size_t pad_right_ = 0, size_t pad_left_ = 0>
class PODArray : public PODArrayBase<sizeof(T), initial_bytes, TAllocator, pad_right_, pad_left_>
{
    static_assert(std::is_trivially_copyable_v<T>);
    using Base = PODArrayBase<sizeof(T), initial_bytes, TAllocator, pad_right_, pad_left_>;

    T * t_start() { return reinterpret_cast<T *>(this->c_start); }
    T * t_end() { return reinterpret_cast<T *>(this->c_end); }
    const T * t_start() const { return reinterpret_cast<const T *>(this->c_start); }
    const T * t_end() const { return reinterpret_cast<const T *>(this->c_end); }

public:
    using value_type = T;

    T * data() { return t_start(); }
    const T * data() const { return t_start(); }
    T * begin() { return t_start(); }
    T * end() { return t_end(); }
    const T * begin() const { return t_start(); }
    const T * end() const { return t_end(); }

    T & operator[](size_t n) { return t_start()[n]; }
    const T & operator[](size_t n) const { return t_start()[n]; }
    T & back() { return t_end()[-1]; }

    void push_back(const T & x)
    {
        if (this->c_end == this->c_end_of_storage) [[unlikely]]
            this->reserveForNextSize();

        memcpy(this->c_end, &x, sizeof(T));
        this->c_end += sizeof(T);
    }

    void pop_back() { this->c_end -= sizeof(T); }

    /// Appends [from, to), growing to the power of two at or above the needed size.
    void insert(const T * from, const T * to)
    {
        const size_t required_capacity = this->size() + static_cast<size_t>(to - from);
        if (required_capacity > this->capacity())
            this->reserve(std::bit_ceil(required_capacity));

        insert_assume_reserved(from, to);
    }

    /// As `insert`, but copies whole 16-byte blocks: it may read up to 15 bytes past `to` and
    /// write up to 15 bytes past the new end, which the right margin takes. For padded sources only.
    void insertSmallAllowReadWriteOverflow15(const T * from, const T * to)
    {
        static_assert(Base::pad_right >= 15);
        const size_t bytes = Base::byte_size(static_cast<size_t>(to - from));
        const size_t required_capacity = this->size() + static_cast<size_t>(to - from);
        if (required_capacity > this->capacity())
            this->reserve(std::bit_ceil(required_capacity));

        const char * src = reinterpret_cast<const char *>(from);
        char * dst = this->c_end;
        for (ptrdiff_t left = static_cast<ptrdiff_t>(bytes); left > 0; left -= 16, src += 16, dst += 16)
            memcpy(dst, src, 16);
        this->c_end += bytes;
    }

    /// Appends [from, to) without checking the capacity.
    void insert_assume_reserved(const T * from, const T * to)
    {
        const size_t bytes = Base::byte_size(static_cast<size_t>(to - from));
        if (bytes)
            memcpy(this->c_end, from, bytes);
        this->c_end += bytes;
    }
};

/// The arrays that text readers fill: 15 bytes of right margin, 16 of left.
template <typename T, size_t initial_bytes = 4096, typename TAllocator = Allocator<false>>
using PaddedPODArray = PODArray<T, initial_bytes, TAllocator, 15, 16>;

}
