#pragma once

#include <atomic>
#include <cstdint>

namespace DB
{

/// Rows and bytes a thread has read and written for a query. Each counter changes by one atomic
/// addition, so any thread may add or read; a reader sees the five counters one at a time.
struct Progress
{
    std::atomic<uint64_t> read_rows{0};
    std::atomic<uint64_t> read_bytes{0};
    std::atomic<uint64_t> total_rows_to_read{0};
    std::atomic<uint64_t> written_rows{0};
    std::atomic<uint64_t> written_bytes{0};

    /// Adds each of `other`'s counters to the matching one here.
    void incrementPiecewiseAtomically(const Progress & other)
    {
        read_rows += other.read_rows;
        read_bytes += other.read_bytes;
        total_rows_to_read += other.total_rows_to_read;
        written_rows += other.written_rows;
        written_bytes += other.written_bytes;
    }
};

}
