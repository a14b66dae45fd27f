/*
 * Tests ReadBufferFromFileDescriptor against pipes, in-memory files and bad descriptors. The tests
 * cover how refills split a file into windows and how the position in the file follows the cursor.
 * They cover how reads that are interrupted by a signal or fail with an errno are counted and
 * reported, when seek only moves the cursor and when it calls lseek, and what poll waits for. Each
 * test snapshots the profile events with EventDeltas before acting and compares their growth
 * afterwards. Many also expect the Read gauge to end where it started. ReaderPart leaves a reader
 * partway through an 80-byte file read in 16-byte windows, for the seek tests.
 */
#include <IO/ReadBufferFromFileDescriptor.h>

#include <Common/CurrentMetrics.h>
#include <Common/Exception.h>
#include <Common/ProfileEvents.h>

#include <support/DbException.h>
#include <support/Descriptors.h>
#include <support/EventDeltas.h>
#include <support/InterruptingSignal.h>
#include <support/Threads.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ProfileEvents
{
    extern const Event Seek;
    extern const Event ReadBufferFromFileDescriptorRead;
    extern const Event ReadBufferFromFileDescriptorReadFailed;
    extern const Event ReadBufferFromFileDescriptorReadBytes;
    extern const Event DiskReadElapsedMicroseconds;
}

namespace CurrentMetrics
{
    extern const Metric Read;
}

namespace DB::ErrorCodes
{
extern const int ARGUMENT_OUT_OF_BOUND;
extern const int CANNOT_READ_FROM_FILE_DESCRIPTOR;
extern const int CANNOT_SEEK_THROUGH_FILE;
extern const int CANNOT_SELECT;
}

namespace
{

using namespace std::chrono_literals;
using test_support::EventDeltas;
using test_support::Fd;
using test_support::interruptUntil;
using test_support::InterruptingSignal;
using test_support::memoryFile;
using test_support::Pipe;
using test_support::waitFor;

using DB::ErrorCodes::ARGUMENT_OUT_OF_BOUND;
using DB::ErrorCodes::CANNOT_READ_FROM_FILE_DESCRIPTOR;
using DB::ErrorCodes::CANNOT_SEEK_THROUGH_FILE;
using DB::ErrorCodes::CANNOT_SELECT;

// The process-wide number of reads in flight. Tests take it before acting and expect the same
// value afterwards; the signal test waits for it to rise, which tells it the reader is blocked
// inside its read.
CurrentMetrics::Value readsInFlight()
{
    return CurrentMetrics::values[CurrentMetrics::Read].load();
}

// The kernel's offset for the descriptor, taken by a relative lseek of zero. It shows whether a
// seek reached the file or only moved the cursor.
off_t offsetOf(int fd)
{
    return ::lseek(fd, 0, SEEK_CUR);
}

// The whole current window, consumed or not.
std::string window(DB::ReadBuffer & reader)
{
    return std::string(reader.buffer().begin(), reader.buffer().end());
}

// Only the bytes from the cursor to the end of the window.
std::string unread(DB::ReadBuffer & reader)
{
    return std::string(reader.position(), reader.available());
}

TEST(ReadBufferFromFileDescriptorTest, EmptyInputIsOneReadOfNothing)
{
    Pipe pipe;
    // With the write end closed, the first read returns 0 at once instead of blocking.
    pipe.write_end.close();
    DB::ReadBufferFromFileDescriptor reader(pipe.read_end.get(), 8);
    const auto gauge = readsInFlight();
    const EventDeltas events;

    EXPECT_TRUE(reader.eof());
    // Finding the end takes one read that returns no bytes and is not counted as failed.
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorRead], 1u);
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorReadBytes], 0u);
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorReadFailed], 0u);
    EXPECT_EQ(reader.getPositionInFile(), 0);

    /// The end is not remembered: a source may yield more later.
    EXPECT_TRUE(reader.eof());
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorRead], 2u);
    EXPECT_EQ(readsInFlight(), gauge);
}

TEST(ReadBufferFromFileDescriptorTest, ReadsInPiecesOfTheBufferSize)
{
    const std::string contents = "0123456789";
    // Sizes below, equal to and above the 10-byte file. For 3, the windows are 012, 345, 678 and
    // 9, and one more read returns 0, so there are 5 reads. For 11 and 64, there is a single
    // window and 2 reads.
    for (size_t buf_size : {1, 3, 4, 9, 10, 11, 64})
    {
        SCOPED_TRACE("buffer of " + std::to_string(buf_size));
        Fd file(memoryFile(contents));
        DB::ReadBufferFromFileDescriptor reader(file.get(), buf_size);
        const auto gauge = readsInFlight();
        const EventDeltas events;

        std::vector<std::string> windows;
        while (reader.next())
        {
            windows.push_back(window(reader));
            // The position follows the cursor, not the kernel offset: it equals count() both
            // before and after the window is consumed.
            EXPECT_EQ(reader.getPositionInFile(), static_cast<off_t>(reader.count()));
            reader.position() = reader.buffer().end();
            EXPECT_EQ(reader.getPositionInFile(), static_cast<off_t>(reader.count()));
        }

        std::vector<std::string> expected;
        for (size_t begin = 0; begin < contents.size(); begin += buf_size)
            expected.push_back(contents.substr(begin, buf_size));
        EXPECT_EQ(windows, expected);
        // Every size ends with one extra read that finds the end.
        EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorRead], expected.size() + 1);
        EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorReadBytes], contents.size());
        EXPECT_EQ(reader.getPositionInFile(), static_cast<off_t>(contents.size()));
        EXPECT_EQ(readsInFlight(), gauge);
    }
}

TEST(ReadBufferFromFileDescriptorTest, PositionIsTheNextByteToRead)
{
    const std::string contents = "abcdefghijk";
    Fd file(memoryFile(contents));
    DB::ReadBufferFromFileDescriptor reader(file.get(), 4);

    EXPECT_EQ(reader.getPositionInFile(), 0);
    std::string result;
    for (off_t expected = 0; !reader.eof(); ++expected)
    {
        // The position stays continuous across refills: with 4-byte windows it is 3 before the
        // first refill and 4 just after it.
        EXPECT_EQ(reader.getPositionInFile(), expected);
        result += *reader.position();
        ++reader.position();
    }
    EXPECT_EQ(result, contents);
    EXPECT_EQ(reader.getPositionInFile(), static_cast<off_t>(contents.size()));
}

TEST(ReadBufferFromFileDescriptorTest, NamesTheDescriptor)
{
    // Construction touches no descriptor, so even -1 is accepted and named.
    const std::pair<int, std::string> cases[] = {{0, "(fd = 0)"}, {7, "(fd = 7)"}, {1234, "(fd = 1234)"}, {-1, "(fd = -1)"}};
    for (const auto & [fd, name] : cases)
    {
        DB::ReadBufferFromFileDescriptor reader(fd, 16);
        EXPECT_EQ(reader.getFileName(), name);
        EXPECT_EQ(reader.getFD(), fd);
    }
}

TEST(ReadBufferFromFileDescriptorTest, ProfileCallbackSeesEveryRead)
{
    Fd file(memoryFile("0123456789"));
    DB::ReadBufferFromFileDescriptor reader(file.get(), 4);
    std::vector<std::pair<size_t, size_t>> reads;
    // The callback receives the bytes asked for, here always the buffer size, and the bytes
    // actually read.
    reader.setProfileCallback(
        [&](DB::ReadBufferFromFileBase::ProfileInfo info) { reads.emplace_back(info.bytes_requested, info.bytes_read); });

    while (!reader.eof())
        reader.position() = reader.buffer().end();

    /// The read that finds the end reports nothing.
    const std::vector<std::pair<size_t, size_t>> expected = {{4, 4}, {4, 4}, {4, 2}};
    EXPECT_EQ(reads, expected);
}

TEST(ReadBufferFromFileDescriptorTest, ReadInterruptedBySignalIsRepeated)
{
    const InterruptingSignal handler(SIGUSR1);
    Pipe pipe;
    DB::ReadBufferFromFileDescriptor reader(pipe.read_end.get(), 16);
    const auto gauge = readsInFlight();
    const EventDeltas events;
    const pthread_t reading_thread = ::pthread_self();
    std::atomic<bool> raised_while_blocked = false;

    std::jthread helper([&] {
        // The gauge rises only once the reader is inside its read, so the signals that follow
        // reach it while it blocks on the empty pipe.
        raised_while_blocked = waitFor([&] { return readsInFlight() > gauge; }, 5s);
        // Signals repeat until a second read has begun, which shows the interrupted read was
        // retried rather than reported. Only then does the data arrive.
        interruptUntil(reading_thread, SIGUSR1, [&] { return events[ProfileEvents::ReadBufferFromFileDescriptorRead] >= 2; });
        pipe.write("data");
    });

    EXPECT_FALSE(reader.eof());
    helper.join();

    EXPECT_TRUE(raised_while_blocked);
    EXPECT_EQ(unread(reader), "data");
    // The interrupted attempt counts as a read but not as a failed one: 2 reads, 0 failures and 4
    // bytes.
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorRead], 2u);
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorReadFailed], 0u);
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorReadBytes], 4u);
    /// The reader waited at least the helper's 20 ms before the signal.
    EXPECT_GE(events[ProfileEvents::DiskReadElapsedMicroseconds], 10000u);
    // Nothing was consumed, so the position is still 0 though 4 bytes sit in the window.
    EXPECT_EQ(reader.getPositionInFile(), 0);
    EXPECT_EQ(readsInFlight(), gauge);
}

TEST(ReadBufferFromFileDescriptorTest, FailedReadThrowsWithTheErrnoText)
{
    Pipe pipe;
    Fd directory(::open("/", O_RDONLY | O_DIRECTORY));
    Fd closed(::open("/dev/null", O_RDONLY));
    const int closed_fd = closed.get();
    closed.close();

    struct Case
    {
        int fd;
        int error;
        std::string strerror;
    };
    // A closed number, a descriptor open only for writing, and a directory: read fails at once on
    // each with the errno given.
    const Case cases[] = {
        {closed_fd, EBADF, "Bad file descriptor"},
        {pipe.write_end.get(), EBADF, "Bad file descriptor"},
        {directory.get(), EISDIR, "Is a directory"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.fd);
        DB::ReadBufferFromFileDescriptor reader(c.fd, 16);
        const auto gauge = readsInFlight();
        const EventDeltas events;

        const std::string name = "(fd = " + std::to_string(c.fd) + ")";
        // The error comes from the first refill, so eof itself throws.
        EXPECT_DB_EXCEPTION(reader.eof(), CANNOT_READ_FROM_FILE_DESCRIPTOR,
            "Cannot read from file " + name + ", errno: " + std::to_string(c.error) + ", strerror: " + c.strerror);
        // A second attempt raises the same errno. The counts below add up both attempts, each
        // counted as a read and as a failed read.
        try
        {
            reader.next();
        }
        catch (const DB::ErrnoException & e)
        {
            EXPECT_EQ(e.getErrno(), c.error);
        }
        EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorRead], 2u);
        EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorReadFailed], 2u);
        EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorReadBytes], 0u);
        EXPECT_EQ(readsInFlight(), gauge);
    }
}

TEST(ReadBufferFromFileDescriptorTest, FailedReadKeepsWindowAndPosition)
{
    Fd file(memoryFile("0123456789"));
    DB::ReadBufferFromFileDescriptor reader(file.get(), 4);
    ASSERT_TRUE(reader.next());
    reader.position() += 4;
    // Closing the descriptor under the reader makes the next refill fail after one window has been
    // read.
    file.close();

    EXPECT_THROW(reader.next(), DB::ErrnoException);
    // The failed refill keeps the old window and cursor, so the position is still 4.
    EXPECT_EQ(window(reader), "0123");
    EXPECT_EQ(reader.getPositionInFile(), 4);
}

/// A file of 80 bytes read through a 16-byte window, the first `windows` windows read and
/// `consumed` bytes of the last of them consumed.
struct ReaderPart
{
    static constexpr size_t buf_size = 16;

    // The members below are initialized in declaration order before this body runs, so the file
    // holds the contents before the reader is built on it. Each turn consumes the whole window and
    // refills it, and anything short of 16 bytes stops the setup. After one window the kernel
    // offset is 16.
    ReaderPart(size_t windows, size_t consumed)
    {
        for (size_t i = 0; i < windows; ++i)
        {
            reader.position() = reader.buffer().end();
            if (!reader.next() || reader.available() != buf_size)
                throw std::runtime_error("cannot read a whole window");
        }
        reader.position() += consumed;
    }

    // Ten digits, 26 lowercase and 4 uppercase letters, twice: 80 bytes, which is five whole
    // windows.
    const std::string contents = "0123456789abcdefghijklmnopqrstuvwxyzABCD0123456789abcdefghijklmnopqrstuvwxyzABCD";
    Fd file{memoryFile(contents)};
    DB::ReadBufferFromFileDescriptor reader{file.get(), buf_size};
};

// Labels a case for SCOPED_TRACE, for example "-10 from here".
std::string describe(off_t offset, int whence)
{
    return std::to_string(offset) + (whence == SEEK_SET ? " from the start" : " from here");
}

TEST(ReadBufferFromFileDescriptorSeek, InsideAWindowWithUnreadDataMovesTheCursorOnly)
{
    struct Case
    {
        off_t offset;
        int whence;
        off_t target;
    };
    /// From byte 12 of the first window, bytes 0 to 15, to anywhere inside it or at its end.
    const Case cases[] = {
        {-10, SEEK_CUR, 2},
        {3, SEEK_CUR, 15},
        {0, SEEK_SET, 0},
        {7, SEEK_SET, 7},
        {16, SEEK_SET, 16},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(describe(c.offset, c.whence));
        ReaderPart part(1, 12);
        const EventDeltas events;

        EXPECT_EQ(part.reader.seek(c.offset, c.whence), c.target);
        EXPECT_EQ(part.reader.getPositionInFile(), c.target);
        // No lseek is made, so the kernel offset stays at the window's end, 16.
        EXPECT_EQ(offsetOf(part.file.get()), 16);
        EXPECT_EQ(events[ProfileEvents::Seek], 0u);

        // For target 16 these 10 bytes need a refill, which only gives the right bytes because the
        // kernel offset was left at 16.
        std::string next(10, '?');
        part.reader.readStrict(next.data(), next.size());
        EXPECT_EQ(next, part.contents.substr(static_cast<size_t>(c.target), next.size()));
    }
}

TEST(ReadBufferFromFileDescriptorSeek, AfterTheWindowWasReadCallsLseek)
{
    ReaderPart part(1, ReaderPart::buf_size);
    const EventDeltas events;

    /// The target is inside the old window, but that window is used up.
    EXPECT_EQ(part.reader.seek(5, SEEK_SET), 5);
    EXPECT_EQ(events[ProfileEvents::Seek], 1u);
    EXPECT_EQ(offsetOf(part.file.get()), 5);
    EXPECT_EQ(part.reader.getPositionInFile(), 5);
    // seek itself reads nothing; the next eof fills the window from offset 5.
    EXPECT_EQ(events[ProfileEvents::ReadBufferFromFileDescriptorRead], 0u);

    ASSERT_FALSE(part.reader.eof());
    EXPECT_EQ(window(part.reader), part.contents.substr(5, ReaderPart::buf_size));
    EXPECT_EQ(part.reader.getPositionInFile(), 5);
}

TEST(ReadBufferFromFileDescriptorSeek, OutsideTheWindowDropsItAndCallsLseek)
{
    /// From byte 4 of the second window, bytes 16 to 31, that is from byte 20.
    const std::pair<off_t, int> cases[] = {{40, SEEK_SET}, {26, SEEK_CUR}, {-10, SEEK_CUR}};
    for (const auto & [offset, whence] : cases)
    {
        SCOPED_TRACE(describe(offset, whence));
        ReaderPart part(2, 4);
        // Starting from 20, "26 from here" is 46 and "-10 from here" is 10, which lies before the
        // window.
        const off_t target = whence == SEEK_SET ? offset : 20 + offset;
        const EventDeltas events;

        EXPECT_EQ(part.reader.seek(offset, whence), target);
        EXPECT_EQ(events[ProfileEvents::Seek], 1u);
        EXPECT_EQ(offsetOf(part.file.get()), target);
        // The old window is dropped, so no stale bytes can be read from it.
        EXPECT_FALSE(part.reader.hasPendingData());
        EXPECT_EQ(part.reader.getPositionInFile(), target);
        ASSERT_FALSE(part.reader.eof());
        EXPECT_EQ(window(part.reader), part.contents.substr(static_cast<size_t>(target), ReaderPart::buf_size));
    }
}

TEST(ReadBufferFromFileDescriptorSeek, ToTheCurrentPositionDoesNothing)
{
    /// Before any read, inside a window, and at the end of a used-up window.
    const std::pair<size_t, off_t> cases[] = {{0, 0}, {12, 12}, {16, 16}};
    for (const auto & [consumed, position] : cases)
    {
        SCOPED_TRACE(consumed);
        // The first case has no window yet; the others have one.
        ReaderPart part(consumed ? 1 : 0, consumed);
        const auto cursor = part.reader.position();
        const off_t file_offset = offsetOf(part.file.get());
        const EventDeltas events;

        EXPECT_EQ(part.reader.seek(position, SEEK_SET), position);
        // A second, relative seek by 0 confirms that the first left the position where it was.
        EXPECT_EQ(part.reader.seek(0, SEEK_CUR), position);
        EXPECT_EQ(part.reader.position(), cursor);
        EXPECT_EQ(offsetOf(part.file.get()), file_offset);
        // Even at the end of a used-up window, seeking to the current position makes no lseek,
        // unlike seeking to 5 in the test above.
        EXPECT_EQ(events[ProfileEvents::Seek], 0u);
    }
}

TEST(ReadBufferFromFileDescriptorSeek, OnlyFromTheStartOrFromHere)
{
    ReaderPart part(1, 4);
    const EventDeltas events;
    // SEEK_END and SEEK_DATA are accepted by lseek but refused here, and 42 is no whence at all.
    for (int whence : {SEEK_END, SEEK_DATA, 42})
    {
        SCOPED_TRACE(whence);
        EXPECT_DB_EXCEPTION(part.reader.seek(0, whence), ARGUMENT_OUT_OF_BOUND,
            "ReadBufferFromFileDescriptor::seek expects SEEK_SET or SEEK_CUR as whence");
    }
    EXPECT_EQ(events[ProfileEvents::Seek], 0u);
    // A refused whence leaves the cursor at 4 and the kernel offset at 16.
    EXPECT_EQ(part.reader.getPositionInFile(), 4);
    EXPECT_EQ(offsetOf(part.file.get()), 16);
}

TEST(ReadBufferFromFileDescriptorSeek, FailedLseekThrowsAndUsesTheWindowUp)
{
    ReaderPart part(1, 4);
    const EventDeltas events;

    // -1 from the start lies outside the window, so lseek is called and fails with EINVAL.
    EXPECT_DB_EXCEPTION(part.reader.seek(-1, SEEK_SET), CANNOT_SEEK_THROUGH_FILE,
        "Cannot seek through file (fd = " + std::to_string(part.file.get()) + "), errno: 22, strerror: Invalid argument");
    EXPECT_EQ(events[ProfileEvents::Seek], 1u);
    // The window is dropped even though lseek failed, so the position falls back to the kernel
    // offset 16 rather than the cursor's 4.
    EXPECT_FALSE(part.reader.hasPendingData());
    EXPECT_EQ(part.reader.getPositionInFile(), 16);
}

TEST(ReadBufferFromFileDescriptorTest, SeekOnAPipeFails)
{
    Pipe pipe;
    pipe.write("abcdef");
    DB::ReadBufferFromFileDescriptor reader(pipe.read_end.get(), 16);
    ASSERT_FALSE(reader.eof());
    ++reader.position();
    const EventDeltas events;

    // A pipe has no offset, so lseek fails with ESPIPE.
    EXPECT_DB_EXCEPTION(reader.seek(100, SEEK_SET), CANNOT_SEEK_THROUGH_FILE,
        "Cannot seek through file (fd = " + std::to_string(pipe.read_end.get()) + "), errno: 29, strerror: Illegal seek");
    EXPECT_EQ(events[ProfileEvents::Seek], 1u);

    /// The window is used up; reading goes on with what the pipe holds next.
    EXPECT_FALSE(reader.hasPendingData());
    // All 6 bytes that came from the pipe count, though only 1 was consumed, because the window
    // was dropped.
    EXPECT_EQ(reader.getPositionInFile(), 6);
    pipe.write("gh");
    ASSERT_FALSE(reader.eof());
    EXPECT_EQ(unread(reader), "gh");
}

TEST(ReadBufferFromFileDescriptorTest, PollWaitsForTheDescriptorOnly)
{
    Pipe pipe;
    DB::ReadBufferFromFileDescriptor reader(pipe.read_end.get(), 16);

    const auto start = std::chrono::steady_clock::now();
    // Timeouts are in microseconds: 20000 is 20 ms, checked with 5 ms of slack.
    EXPECT_FALSE(reader.poll(20000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    EXPECT_FALSE(reader.poll(0));

    pipe.write("ab");
    // Data waiting in the pipe answers at once, even with a zero timeout.
    EXPECT_TRUE(reader.poll(0));
    /// More than a second: a timeout not split into seconds and microseconds may be refused.
    EXPECT_TRUE(reader.poll(2500000));

    /// Bytes already in the window do not count.
    ASSERT_FALSE(reader.eof());
    EXPECT_EQ(reader.available(), 2u);
    // The pipe is empty now, and the 2 bytes already in the window make no difference.
    EXPECT_FALSE(reader.poll(1000));

    /// Data arriving while it waits ends the wait.
    std::jthread writer([&] {
        std::this_thread::sleep_for(20ms);
        pipe.write("c");
    });
    // The write 20 ms later ends the wait long before 10 s, and the jthread joins the writer at
    // the end of the scope.
    EXPECT_TRUE(reader.poll(10000000));
}

TEST(ReadBufferFromFileDescriptorTest, PollOnABadDescriptorThrows)
{
    // A number that was just closed, so select reports EBADF.
    Fd closed(::open("/dev/null", O_RDONLY));
    const int closed_fd = closed.get();
    closed.close();
    DB::ReadBufferFromFileDescriptor reader(closed_fd, 16);

    EXPECT_DB_EXCEPTION(reader.poll(0), CANNOT_SELECT, "Cannot select, errno: 9, strerror: Bad file descriptor");
}

}
