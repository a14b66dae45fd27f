#pragma once

#include <support/ChunkedReader.h>

#include <IO/ReadBufferFromMemory.h>

#include <memory>
#include <string>
#include <string_view>

/// Serving one input in different windows, for readers that must read alike whatever the window.

namespace test_support
{

/// The windows a text reader's cases run through: a refill before every byte, windows that split
/// a value at varying places, and the whole input at once (0), where a reader may work in place.
inline constexpr size_t reader_windows[] = {1, 3, 16, 0};

/// The input whole in one piece for a window of 0, otherwise through a ChunkedReader.
inline std::unique_ptr<DB::ReadBuffer> makeWindowedReader(std::string_view input, size_t window)
{
    if (window == 0)
        return std::make_unique<DB::ReadBufferFromMemory>(input.data(), input.size());
    return std::make_unique<ChunkedReader>(input, window);
}

/// Everything the reader has not consumed; consumes it.
inline std::string unread(DB::ReadBuffer & buf)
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
