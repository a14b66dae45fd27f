#pragma once

#include <IO/ReadBufferFromMemory.h>

#include <support/ChunkedReader.h>

#include <memory>
#include <string>
#include <string_view>

/// The windows a text reader's cases run through: a refill before every byte, windows that split
/// a value at varying places, and the whole input at once (0), where a reader may work in place.

namespace test_support
{

inline constexpr size_t reader_windows[] = {1, 3, 16, 0};

inline std::unique_ptr<DB::ReadBuffer> makeWindowedReader(std::string_view input, size_t window)
{
    if (window == 0)
        return std::make_unique<DB::ReadBufferFromMemory>(input.data(), input.size());
    return std::make_unique<ChunkedReader>(input, window);
}

/// Everything the reader has not consumed.
inline std::string unreadInput(DB::ReadBuffer & buf)
{
    std::string rest;
    while (!buf.eof())
    {
        rest.append(buf.position(), buf.available());
        buf.position() = buf.buffer().end();
    }
    return rest;
}

}
