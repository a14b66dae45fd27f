/*
 * Copies bytes from a ReadBuffer's window straight into a WriteBuffer, one piece per window, until
 * the source ends, a byte limit is met or a cancellation stops the copy. The public overloads
 * choose between a count that must be met exactly and an unlimited copy. They also choose between
 * an atomic flag and a hook, and either one is checked through the callback that copyPieces runs
 * before each piece.
 */
#include <IO/copyData.h>

#include <Common/Exception.h>
#include <IO/ReadBuffer.h>
#include <IO/WriteBuffer.h>

#include <algorithm>
#include <limits>

namespace DB
{

namespace ErrorCodes
{
    extern const int ATTEMPT_TO_READ_AFTER_EOF;
}

namespace
{

/// `before_piece` returns false to stop the copy quietly.
template <typename BeforePiece>
void copyPieces(ReadBuffer & from, WriteBuffer & to, bool check_bytes, size_t bytes, BeforePiece && before_piece)
{
    /// With nothing to copy, nothing is read.
    if (bytes == 0)
        return;

    while (bytes > 0 && !from.eof())
    {
        // Returning here skips the byte check, so a cancelled exact-count copy ends without
        // throwing.
        if (!before_piece())
            return;

        // With 10 bytes left and 4 available in the window, 4 are written and 6 remain for the
        // next window.
        const size_t count = std::min(from.available(), bytes);
        to.write(from.position(), count);
        from.position() += count;
        bytes -= count;
    }

    if (check_bytes && bytes > 0)
        throw Exception("Attempt to read after EOF.", ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF);
}

void copyDataImpl(ReadBuffer & from, WriteBuffer & to, bool check_bytes, size_t bytes, const std::atomic<int> * is_cancelled)
{
    copyPieces(from, to, check_bytes, bytes, [&] { return !is_cancelled || !*is_cancelled; });
}

void copyDataImpl(ReadBuffer & from, WriteBuffer & to, bool check_bytes, size_t bytes, std::function<void()> cancellation_hook)
{
    copyPieces(from, to, check_bytes, bytes, [&] {
        if (cancellation_hook)
            cancellation_hook();
        return true;
    });
}

constexpr size_t no_limit = std::numeric_limits<size_t>::max();

}

void copyData(ReadBuffer & from, WriteBuffer & to)
{
    // The cast picks the flag overload, because a bare nullptr would also convert to std::function
    // and the call would be ambiguous.
    copyDataImpl(from, to, false, no_limit, static_cast<const std::atomic<int> *>(nullptr));
}

void copyData(ReadBuffer & from, WriteBuffer & to, const std::atomic<int> & is_cancelled)
{
    copyDataImpl(from, to, false, no_limit, &is_cancelled);
}

void copyData(ReadBuffer & from, WriteBuffer & to, size_t bytes)
{
    copyDataImpl(from, to, true, bytes, static_cast<const std::atomic<int> *>(nullptr));
}

void copyData(ReadBuffer & from, WriteBuffer & to, size_t bytes, const std::atomic<int> & is_cancelled)
{
    copyDataImpl(from, to, true, bytes, &is_cancelled);
}

void copyData(ReadBuffer & from, WriteBuffer & to, std::function<void()> cancellation_hook)
{
    copyDataImpl(from, to, false, no_limit, std::move(cancellation_hook));
}

void copyData(ReadBuffer & from, WriteBuffer & to, size_t bytes, std::function<void()> cancellation_hook)
{
    copyDataImpl(from, to, true, bytes, std::move(cancellation_hook));
}

}
