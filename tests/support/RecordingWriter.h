#pragma once

#include <IO/WriteBuffer.h>

#include <memory>
#include <string>

/// A sink for tests of writers, behind a window of exactly `window_size` heap bytes so that ASan
/// sees any write past it. Records what each flush hands on; can be told to fail its next flushes.

namespace test_support
{

class RecordingWriter : public DB::WriteBuffer
{
public:
    explicit RecordingWriter(size_t window_size);

    /// Returns what is written but not flushed yet.
    std::string pending() const;

    /// Returns everything written: what was flushed, then what is still in the window.
    std::string written() const;

    std::string flushed;
    size_t flushes = 0;
    /// How many of the next flushes throw std::runtime_error instead of recording.
    size_t failures_left = 0;

private:
    void nextImpl() override;

    std::unique_ptr<char[]> memory;
};

}
