#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace DB
{

class ReadBuffer;
class WriteBuffer;

/// Copies `from` into `to` until `from` ends, straight from `from`'s window. Never flushes `to`.
void copyData(ReadBuffer & from, WriteBuffer & to);

/// Stops early, without error, once `is_cancelled` reads non-zero.
void copyData(ReadBuffer & from, WriteBuffer & to, const std::atomic<int> & is_cancelled);

/// Copies exactly `bytes` bytes; throws ATTEMPT_TO_READ_AFTER_EOF when `from` ends first.
void copyData(ReadBuffer & from, WriteBuffer & to, size_t bytes);
void copyData(ReadBuffer & from, WriteBuffer & to, size_t bytes, const std::atomic<int> & is_cancelled);

/// Calls `cancellation_hook` before each piece; it may throw to abort the copy.
void copyData(ReadBuffer & from, WriteBuffer & to, std::function<void()> cancellation_hook);
void copyData(ReadBuffer & from, WriteBuffer & to, size_t bytes, std::function<void()> cancellation_hook);

}
