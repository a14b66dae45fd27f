#pragma once

#include <IO/ReadBuffer.h>

#include <algorithm>
#include <string_view>

namespace zk_test
{

/// Reads a range of memory in windows of at most `window` bytes, the way a socket reader sees a
/// reply arrive; it never reaches past the range. The memory must outlive the reader.
class ChunkedReader : public DB::ReadBuffer
{
public:
    ChunkedReader(std::string_view data_, size_t window_) : DB::ReadBuffer(nullptr, 0), data(data_), window(window_) {}

private:
    bool nextImpl() override
    {
        if (delivered == data.size())
            return false;
        const size_t size = std::min(window, data.size() - delivered);
        /// Readers never write through the window.
        char * begin = const_cast<char *>(data.data()) + delivered;
        internal_buffer = Buffer(begin, begin + size);
        working_buffer = internal_buffer;
        delivered += size;
        return true;
    }

    std::string_view data;
    size_t window;
    size_t delivered = 0;
};

}
