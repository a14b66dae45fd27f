/*
 * Runs each copyData overload, with and without a limit, a cancellation flag or a hook, against
 * ChunkedReader, which hands out data in chunks of a chosen size and counts its refills, and
 * RecordingWriter. A copy runs to the end of the source, or up to the limit, and throws
 * ATTEMPT_TO_READ_AFTER_EOF when the source ends before the limit. A flag that is set stops the
 * copy after a refill and before any byte of that window is written. A hook runs before each piece
 * and can stop the copy by throwing. The last test copies between two memory-backed file
 * descriptors.
 */
#include <IO/copyData.h>

#include <IO/ReadBuffer.h>
#include <IO/ReadBufferFromFileDescriptor.h>
#include <IO/WriteBuffer.h>
#include <IO/WriteBufferFromFileDescriptor.h>

#include <Common/Exception.h>

#include <support/ChunkedReader.h>
#include <support/DbException.h>
#include <support/RecordingWriter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace DB::ErrorCodes
{
extern const int ATTEMPT_TO_READ_AFTER_EOF;
}

namespace
{

using test_support::ChunkedReader;
using test_support::RecordingWriter;

std::string pattern(size_t size)
{
    std::string result(size, '\0');
    // Bytes range from 0 to 250 and repeat only every 251 positions, so a shifted or dropped block
    // shows up in the comparison.
    for (size_t i = 0; i < size; ++i)
        result[i] = static_cast<char>(i * 7 % 251);
    return result;
}

/// Every overload, each with a cancellation that never fires; `limit` is ignored by the
/// overloads without one.
struct Form
{
    const char * name;
    bool has_limit;
    // Forms without a limit ignore the third argument, so the cases can pass any value.
    std::function<void(DB::ReadBuffer &, DB::WriteBuffer &, size_t limit)> copy;
};

// Zero lets the copy run; the tests that want a stop use 1.
const std::atomic<int> not_cancelled = 0;

const Form forms[] = {
    {"plain", false, [](auto & from, auto & to, size_t) { DB::copyData(from, to); }},
    {"flag", false, [](auto & from, auto & to, size_t) { DB::copyData(from, to, not_cancelled); }},
    {"hook", false, [](auto & from, auto & to, size_t) { DB::copyData(from, to, [] {}); }},
    {"empty hook", false, [](auto & from, auto & to, size_t) { DB::copyData(from, to, std::function<void()>()); }},
    {"limit", true, [](auto & from, auto & to, size_t limit) { DB::copyData(from, to, limit); }},
    {"limit and flag", true, [](auto & from, auto & to, size_t limit) { DB::copyData(from, to, limit, not_cancelled); }},
    {"limit and hook", true, [](auto & from, auto & to, size_t limit) { DB::copyData(from, to, limit, [] {}); }},
    {"limit and empty hook", true,
        [](auto & from, auto & to, size_t limit) { DB::copyData(from, to, limit, std::function<void()>()); }},
};

TEST(CopyDataTest, CopiesUpToTheLimitOrTheEnd)
{
    struct Case
    {
        std::optional<size_t> limit;
        std::string copied;
        std::string left;
        bool runs_out;
    };
    const Case cases[] = {
        {std::nullopt, "abcd", "", false},
        {1, "a", "bcd", false},
        {3, "abc", "d", false},
        {4, "abcd", "", false},
        {5, "abcd", "", true},
        {10, "abcd", "", true},
    };
    for (const auto & form : forms)
    {
        for (const auto & c : cases)
        {
            // Each case applies only to forms of its own kind: cases with a limit go to forms with
            // a limit, and cases without one go to the others.
            if (form.has_limit != c.limit.has_value())
                continue;
            SCOPED_TRACE(std::string(form.name) + ", limit " + (c.limit ? std::to_string(*c.limit) : "none"));
            ChunkedReader from("abcd", 16);
            RecordingWriter to(16);

            // A limit past the 4 available bytes still copies all 4 and then throws, as the checks
            // below confirm.
            if (c.runs_out)
                EXPECT_DB_EXCEPTION(form.copy(from, to, *c.limit), DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after EOF.");
            else
                form.copy(from, to, c.limit.value_or(0));
            EXPECT_EQ(to.written(), c.copied);
            EXPECT_EQ(from.unread(), c.left);
            // count() on the reader equals what was copied, so a limit leaves the rest unread.
            EXPECT_EQ(from.count(), c.copied.size());
        }
    }
}

TEST(CopyDataTest, EmptySourceCopiesNothing)
{
    for (const auto & form : forms)
    {
        SCOPED_TRACE(form.name);
        ChunkedReader from("", 4);
        RecordingWriter to(4);
        if (form.has_limit)
            EXPECT_DB_EXCEPTION(form.copy(from, to, 1), DB::ErrorCodes::ATTEMPT_TO_READ_AFTER_EOF, "Attempt to read after EOF.");
        else
            form.copy(from, to, 0);
        EXPECT_EQ(to.written(), "");
        // One refill finds the source empty; with a limit of 1 that empty refill leads to the
        // throw.
        EXPECT_EQ(from.refills, 1u);
    }
}

TEST(CopyDataTest, ZeroBytesReadsNothing)
{
    const std::atomic<int> cancelled = 1;
    size_t hook_calls = 0;
    ChunkedReader from("abcd", 4);
    from.on_refill = [] { throw std::runtime_error("must not refill"); };
    RecordingWriter to(4);

    // A limit of zero returns before any refill or hook call, even with the flag already set.
    DB::copyData(from, to, 0);
    DB::copyData(from, to, 0, cancelled);
    DB::copyData(from, to, 0, [&] { ++hook_calls; });

    EXPECT_EQ(from.refills, 0u);
    EXPECT_EQ(hook_calls, 0u);
    EXPECT_EQ(to.written(), "");
}

TEST(CopyDataTest, FlagAlreadySetRefillsOnceAndCopiesNothing)
{
    const std::atomic<int> cancelled = 1;
    /// The limit form too returns quietly, although its bytes were not copied.
    const std::function<void(DB::ReadBuffer &, DB::WriteBuffer &)> copies[] = {
        [&](auto & from, auto & to) { DB::copyData(from, to, cancelled); },
        [&](auto & from, auto & to) { DB::copyData(from, to, 10, cancelled); },
    };
    for (const auto & copy : copies)
    {
        ChunkedReader from("abcdef", 4);
        RecordingWriter to(16);

        copy(from, to);
        // The first window is fetched before the flag is looked at, so "abcd" sits unread and
        // nothing is written.
        EXPECT_EQ(from.refills, 1u);
        EXPECT_EQ(from.unread(), "abcd");
        EXPECT_EQ(to.written(), "");

        /// A window with data pending is not refilled first.
        copy(from, to);
        EXPECT_EQ(from.refills, 1u);
        EXPECT_EQ(from.unread(), "abcd");
        EXPECT_EQ(to.written(), "");
    }
}

TEST(CopyDataTest, FlagSetDuringTheCopyStopsIt)
{
    for (bool with_limit : {false, true})
    {
        SCOPED_TRACE(with_limit ? "with a limit" : "without a limit");
        std::atomic<int> cancelled = 0;
        ChunkedReader from("abcdefgh", 3);
        /// Raised while the second window is fetched: that window stays unread.
        from.on_refill = [&] {
            // With chunks of 3, refill 1 brings "abc", which is copied; refill 2 brings "def" and
            // raises the flag, so the copy stops before writing that window.
            if (from.refills == 2)
                cancelled = 1;
        };
        RecordingWriter to(16);

        if (with_limit)
            DB::copyData(from, to, 100, cancelled);
        else
            DB::copyData(from, to, cancelled);
        EXPECT_EQ(to.written(), "abc");
        EXPECT_EQ(from.unread(), "def");
        EXPECT_EQ(from.refills, 2u);
    }
}

TEST(CopyDataTest, HookRunsBeforeEachPiece)
{
    struct Case
    {
        size_t limit;
        std::vector<size_t> written_at_calls;
        std::string copied;
    };
    // With chunks of 2, "abcde" comes in pieces ab, cd and e, so the hook sees 0, 2 and 4 bytes
    // written; a limit of 3 cuts the second piece to "c", and 0 selects the overload without a
    // limit.
    const Case cases[] = {
        {0, {0, 2, 4}, "abcde"},
        {3, {0, 2}, "abc"},
        {4, {0, 2}, "abcd"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.limit);
        ChunkedReader from("abcde", 2);
        RecordingWriter to(16);
        std::vector<size_t> written_at_calls;
        auto hook = [&] { written_at_calls.push_back(to.count()); };

        if (c.limit)
            DB::copyData(from, to, c.limit, hook);
        else
            DB::copyData(from, to, hook);
        EXPECT_EQ(written_at_calls, c.written_at_calls);
        EXPECT_EQ(to.written(), c.copied);
    }
}

TEST(CopyDataTest, ThrowingHookAbortsTheCopy)
{
    ChunkedReader from("abcdef", 2);
    RecordingWriter to(16);
    size_t calls = 0;
    auto hook = [&] {
        if (++calls == 2)
            throw std::runtime_error("cancelled");
    };

    // The second hook call throws after "cd" has been fetched but before it is written, leaving
    // "ab" copied and "cd" unread.
    EXPECT_THROW(DB::copyData(from, to, hook), std::runtime_error);
    EXPECT_EQ(to.written(), "ab");
    EXPECT_EQ(from.unread(), "cd");
}

TEST(CopyDataTest, CopiesAcrossManyRefillsWithoutFlushingTheEnd)
{
    const std::string data = pattern(1000);
    for (size_t chunk : {1, 3, 7, 64, 1000, 4096})
    {
        for (size_t window : {1, 5, 7, 1000, 2048})
        {
            SCOPED_TRACE("reads of " + std::to_string(chunk) + ", window of " + std::to_string(window));
            ChunkedReader from(data, chunk);
            RecordingWriter to(window);

            DB::copyData(from, to);
            EXPECT_TRUE(to.written() == data);
            // One refill per chunk plus one that finds the end: chunk 3 gives 334 + 1 and chunk
            // 4096 gives 1 + 1.
            EXPECT_EQ(from.refills, (data.size() + chunk - 1) / chunk + 1);
            /// Only full windows with more to come left the writer; the rest waits for the caller.
            EXPECT_EQ(to.flushes, (data.size() - 1) / window);
            // For window 7, 999 / 7 = 142 flushes carry 994 bytes and 6 stay pending; window 1000
            // flushes nothing.
            EXPECT_EQ(to.pending().size(), data.size() - to.flushes * window);
        }
    }
}

TEST(CopyDataTest, CopiesBetweenDescriptors)
{
    const std::string data = pattern(10000);
    // memfd_create gives file descriptors backed by anonymous memory, so the test needs no files
    // on disk.
    const int source = ::memfd_create("copyData_test source", 0);
    const int target = ::memfd_create("copyData_test target", 0);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    // pwrite does not move the descriptor's offset, so the reader still starts at byte 0.
    ASSERT_EQ(::pwrite(source, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    {
        DB::ReadBufferFromFileDescriptor from(source, 13);
        DB::WriteBufferFromFileDescriptor to(target, 64);
        DB::copyData(from, to, 9999);
        EXPECT_EQ(from.getPositionInFile(), 9999);
        // 9999 bytes in 64-byte windows make (9999 - 1) / 64 = 156 flushes, or 9984 bytes; the
        // other 15 are pending until the block closes, and the read-back below expects all 9999.
        EXPECT_EQ(to.getPositionInFile(), 9984);
    }
    std::string copied(data.size(), '\0');
    // A failed pread returns -1, which is clamped to 0 rather than turned into a huge size.
    copied.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(target, copied.data(), copied.size(), 0))));
    EXPECT_TRUE(copied == data.substr(0, 9999));
    ::close(source);
    ::close(target);
}

}
