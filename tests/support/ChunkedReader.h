#pragma once

#include <IO/ReadBuffer.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

/// A reader that serves a range of memory in windows of at most `window` bytes, the way a socket
/// reader sees data arrive. Each window is a fresh heap block of exactly its size, so that
/// AddressSanitizer catches a parser that reads past a window or keeps a pointer into an old one.
/// It counts its refills, the one that finds the end included, and runs `on_refill` at the start of
/// each. The memory must outlive the reader. One thread at a time.

namespace test_support
{

class ChunkedReader : public DB::ReadBuffer
{
public:
    ChunkedReader(std::string_view data_, size_t window_) : DB::ReadBuffer(nullptr, 0), data(data_), window(window_)
    {
        assert(window > 0);
    }

    /// The rest of the current window.
    std::string unread() const { return std::string(pos, working_buffer.end()); }

    size_t refills = 0;
    std::function<void()> on_refill;

private:
    bool nextImpl() override
    {
        ++refills;
        if (on_refill)
            on_refill();
        if (delivered == data.size())
            return false;
        const size_t size = std::min(window, data.size() - delivered);
        block = std::make_unique<char[]>(size);
        ::memcpy(block.get(), data.data() + delivered, size);
        internal_buffer = Buffer(block.get(), block.get() + size);
        working_buffer = internal_buffer;
        delivered += size;
        return true;
    }

    std::string_view data;
    size_t window;
    size_t delivered = 0;
    std::unique_ptr<char[]> block;
};

}
