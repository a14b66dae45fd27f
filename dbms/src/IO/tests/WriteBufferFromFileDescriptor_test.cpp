/*
 * Tests a descriptor-backed write buffer against memory files, one-page pipes, /dev/full, a closed
 * descriptor and a write() made to return 0. It checks file contents, profile event deltas, the
 * Write gauge, exception codes and texts, and what the destructor logs. Pipes are filled and made
 * non-blocking to force short writes, EINTR and EAGAIN. Small subclasses override
 * waitUntilWritable to drain the pipe, give up or poll, and helper threads signal or drain while
 * the writer blocks. Loggers are pointed at a collecting channel and destroyed after each use.
 */
#include <IO/WriteBufferFromFileDescriptor.h>

#include <Common/CurrentMetrics.h>
#include <Common/Exception.h>
#include <Common/ProfileEvents.h>

#include <support/CollectingChannel.h>
#include <support/DbException.h>
#include <support/Descriptors.h>
#include <support/EventDeltas.h>
#include <support/InterruptingSignal.h>
#include <support/Threads.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ProfileEvents
{
    // Counters the tests read as deltas from an EventDeltas taken just before the step under test;
    // DiskWriteElapsedMicroseconds lets the interrupted-write test check that time spent blocked
    // was counted.
    extern const Event WriteBufferFromFileDescriptorWrite;
    extern const Event WriteBufferFromFileDescriptorWriteFailed;
    extern const Event WriteBufferFromFileDescriptorWriteBytes;
    extern const Event DiskWriteElapsedMicroseconds;
}

namespace CurrentMetrics
{
    // Gauge of writes in progress: it rises while the writer sits in write() and must be back at
    // its baseline afterwards, failed writes included.
    extern const Metric Write;
}

namespace DB::ErrorCodes
{
extern const int CANNOT_WRITE_TO_FILE_DESCRIPTOR;
extern const int CANNOT_SEEK_THROUGH_FILE;
extern const int CANNOT_TRUNCATE_FILE;
extern const int CANNOT_FSYNC;
}

namespace
{

using namespace std::chrono_literals;
using test_support::CollectingChannel;
using test_support::EventDeltas;
using test_support::Fd;
using test_support::interruptUntil;
using test_support::InterruptingSignal;
using test_support::memoryFile;
using test_support::Pipe;
using test_support::waitFor;

using DB::ErrorCodes::CANNOT_WRITE_TO_FILE_DESCRIPTOR;
using DB::ErrorCodes::CANNOT_SEEK_THROUGH_FILE;
using DB::ErrorCodes::CANNOT_TRUNCATE_FILE;
using DB::ErrorCodes::CANNOT_FSYNC;

CurrentMetrics::Value writesInFlight()
{
    // An atomic load, so a helper thread can watch the gauge while the test thread is blocked
    // inside a write.
    return CurrentMetrics::values[CurrentMetrics::Write].load();
}

/// The whole file, read without moving its offset.
std::string contentsOf(int fd)
{
    // Reads at most the first 4096 bytes from offset 0, which covers every file these tests write.
    // pread leaves the descriptor's own offset alone, so seeks under test are not disturbed. An
    // error or an empty file gives an empty string.
    std::string result(4096, '\0');
    const ssize_t n = ::pread(fd, result.data(), result.size(), 0);
    result.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return result;
}

std::string nameOf(int fd)
{
    // Same form as the writer's getFileName, so expected exception texts can be built from it.
    return "(fd = " + std::to_string(fd) + ")";
}

/// A descriptor number that nothing has open.
int closedDescriptor()
{
    // The number is taken while the descriptor is open and returned after fd leaves scope and
    // closes it, so a write to it fails with EBADF unless something opens that number again first.
    Fd fd(::open("/dev/null", O_WRONLY));
    const int number = fd.get();
    return number;
}

TEST(WriteBufferFromFileDescriptorTest, WritesFullWindowsAndTheRestOnNext)
{
    const std::string data = "0123456789";
    for (size_t buf_size : {1, 3, 4, 9, 10, 11})
    {
        SCOPED_TRACE("buffer of " + std::to_string(buf_size));
        Fd file(memoryFile());
        DB::WriteBufferFromFileDescriptor writer(file.get(), buf_size);
        // Baseline of the gauge, compared once the writes are done.
        const auto gauge = writesInFlight();
        const EventDeltas events;

        /// A window is written only when it is full and more bytes follow.
        writer.write(data.data(), data.size());
        // Worked example: 10 bytes with a window of 3 give (10 - 1) / 3 = 3 full windows, 9 bytes
        // written and 1 pending. Windows of 10 or 11 give 0, so nothing is written before next().
        const size_t full_windows = (data.size() - 1) / buf_size;
        EXPECT_EQ(contentsOf(file.get()), data.substr(0, full_windows * buf_size));
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], full_windows);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteBytes], full_windows * buf_size);

        // Flushes the partial window with one more write() call.
        writer.next();
        EXPECT_EQ(contentsOf(file.get()), data);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], full_windows + 1);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteBytes], data.size());
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 0u);
        EXPECT_EQ(writer.count(), data.size());

        // A second next() on an empty window makes no write() call.
        writer.next();
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], full_windows + 1);
        EXPECT_EQ(writesInFlight(), gauge);
    }
}

TEST(WriteBufferFromFileDescriptorTest, NamesTheDescriptor)
{
    // -1 is named and returned as given, like any other number.
    const std::pair<int, std::string> cases[] = {{1, "(fd = 1)"}, {42, "(fd = 42)"}, {-1, "(fd = -1)"}};
    for (const auto & [fd, name] : cases)
    {
        /// Nothing is written, so destroying a writer on a descriptor it does not own is harmless.
        DB::WriteBufferFromFileDescriptor writer(fd, 16);
        EXPECT_EQ(writer.getFileName(), name);
        EXPECT_EQ(writer.getFD(), fd);
    }
}

/// The writer blocks on a pipe of one page; a signal then cuts its write() short: after part
/// of the bytes (a short write) or, when the pipe was full from the start, before any (EINTR).
/// Either way a second call must carry the rest.
TEST(WriteBufferFromFileDescriptorTest, InterruptedWriteIsContinued)
{
    for (bool prefill : {false, true})
    {
        SCOPED_TRACE(prefill ? "pipe full before the write" : "pipe empty before the write");
        const InterruptingSignal handler(SIGUSR1);
        Pipe pipe;
        // The kernel may round the size up, so the payload is sized from capacity rather than from
        // 4096.
        const int capacity = ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
        ASSERT_GT(capacity, 0);

        std::string expected;
        if (prefill)
        {
            ::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK);
            // One-byte non-blocking writes until the pipe refuses; blocking mode is then restored
            // so the writer's write() will block.
            while (::write(pipe.write_end.get(), "p", 1) == 1)
                expected += 'p';
            ::fcntl(pipe.write_end.get(), F_SETFL, 0);
        }

        // Four pipes' worth, so the write cannot finish without draining; a rotating alphabet
        // makes lost or repeated bytes show up in the comparison.
        std::string payload(static_cast<size_t>(capacity) * 4, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        expected += payload;

        // Buffer exactly the payload's size, so write() only fills it and the single flush happens
        // in next(), after events is taken.
        DB::WriteBufferFromFileDescriptor writer(pipe.write_end.get(), payload.size());
        writer.write(payload.data(), payload.size());
        const auto gauge = writesInFlight();
        const EventDeltas events;
        const pthread_t writing_thread = ::pthread_self();
        std::atomic<bool> raised_while_blocked = false;
        std::string received;

        std::jthread helper([&] {
            // The gauge rising shows the writer is inside write() before any signal is sent.
            raised_while_blocked = waitFor([&] { return writesInFlight() > gauge; }, 5s);
            // Signals the writing thread until a second write() call has been counted, so the
            // first call has surely been cut short.
            interruptUntil(writing_thread, SIGUSR1, [&] { return events[ProfileEvents::WriteBufferFromFileDescriptorWrite] >= 2; });
            // Drains only after the signals, so nothing but the signal can end the first call;
            // draining until every expected byte has arrived lets the second call finish.
            waitFor(
                [&] {
                    received += pipe.drain();
                    return received.size() >= expected.size();
                },
                10s);
        });

        // Blocks in write(): first until interrupted, then in the second call until the helper
        // drains.
        writer.next();
        helper.join();

        EXPECT_TRUE(raised_while_blocked);
        EXPECT_TRUE(received == expected) << received.size() << " bytes received, " << expected.size() << " expected";
        // Exactly two calls, the interrupted one and the one carrying the rest, and neither counts
        // as failed.
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 2u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 0u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteBytes], payload.size());
        /// The writer waited at least the helper's 20 ms before the signal.
        EXPECT_GE(events[ProfileEvents::DiskWriteElapsedMicroseconds], 10000u);
        EXPECT_EQ(writesInFlight(), gauge);
    }
}

/// A non-blocking descriptor without room fails the write, unless a subclass waits for room: the
/// write then goes on where it stopped, after each short write, with nothing lost or written twice.
TEST(WriteBufferFromFileDescriptorTest, FullNonBlockingDescriptor)
{
    /// Makes room by draining the pipe, as the reader would while the writer waits.
    class DrainingWriter : public DB::WriteBufferFromFileDescriptor
    {
    public:
        DrainingWriter(const Pipe & pipe_, size_t buf_size)
            : DB::WriteBufferFromFileDescriptor(pipe_.write_end.get(), buf_size), pipe(pipe_)
        {
        }

        std::string received;
        size_t waits = 0;

    private:
        // Moves everything the pipe holds into received and reports room, so the write always
        // resumes.
        bool waitUntilWritable() override
        {
            ++waits;
            received += pipe.drain();
            return true;
        }

        // Refers to the test's pipe, which is declared before the writer and outlives it.
        const Pipe & pipe;
    };

    Pipe pipe;
    // The counts below rest on this size: each write that finds room moves exactly capacity bytes.
    const int capacity = ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    // Four full pipes plus 100 bytes, so the last write is a short remainder.
    std::string payload(static_cast<size_t>(capacity) * 4 + 100, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 23);

    {
        // With the default hook, the first write() moves capacity bytes and the second finds the
        // pipe full and fails with EAGAIN. That gives 2 calls and 1 failure, and the pipe holds
        // only the first page.
        DB::WriteBufferFromFileDescriptor writer(pipe.write_end.get(), payload.size());
        writer.write(payload.data(), payload.size());
        const EventDeltas events;
        EXPECT_DB_EXCEPTION(writer.next(), CANNOT_WRITE_TO_FILE_DESCRIPTOR,
            "Cannot write to file " + nameOf(pipe.write_end.get()) + ", errno: 11, strerror: Resource temporarily unavailable");
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 2u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 1u);
        // Draining also empties the pipe for the DrainingWriter that follows.
        EXPECT_EQ(pipe.drain(), payload.substr(0, static_cast<size_t>(capacity)));
    }

    DrainingWriter writer(pipe, payload.size());
    writer.write(payload.data(), payload.size());
    const EventDeltas events;
    writer.next();
    // Collects the last 100 bytes, written after the final wait.
    writer.received += pipe.drain();
    EXPECT_TRUE(writer.received == payload) << writer.received.size() << " bytes received, " << payload.size() << " written";
    /// Each page written fills the pipe; the next write finds it full.
    EXPECT_EQ(writer.waits, 4u);
    // Worked count: calls 1, 3, 5 and 7 each write a page and call 9 writes the 100-byte
    // remainder. Calls 2, 4, 6 and 8 find the pipe full and wait. That makes 9 calls and 4 waits,
    // with no failure.
    EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 9u);
    EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 0u);
    EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteBytes], payload.size());
}

/// Makes the pipe one page long and its write end non-blocking, and fills it to the last byte;
/// returns what it then holds.
std::string fillNonBlocking(const Pipe & pipe)
{
    // Failure to resize the pipe or change its flags throws rather than returning a half-prepared
    // pipe.
    if (::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096) <= 0 || ::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot set up the pipe: ") + std::strerror(errno));
    std::string held;
    // Stops at the first write() that does not take its byte, which on the non-blocking end means
    // the pipe is full.
    while (::write(pipe.write_end.get(), "p", 1) == 1)
        held += 'p';
    return held;
}

/// A hook that gives up fails the write after that one call, with the errno it left: EINTR too,
/// which from write() itself means "repeat" and would here bring the hook back without end.
TEST(WriteBufferFromFileDescriptorTest, WaitThatGivesUpFailsTheWrite)
{
    /// Gives up on its first call. A writer that calls it again would spin: later calls make room
    /// instead, so that such a writer ends, without an error.
    class GivingUpWriter : public DB::WriteBufferFromFileDescriptor
    {
    public:
        GivingUpWriter(const Pipe & pipe_, int error_)
            : DB::WriteBufferFromFileDescriptor(pipe_.write_end.get(), 16), pipe(pipe_), error(error_)
        {
        }

        size_t calls = 0;

    private:
        bool waitUntilWritable() override
        {
            // Calls after the first drain the pipe and report room, so a writer that retried would
            // finish and show calls above 1 instead of hanging.
            if (++calls > 1)
            {
                pipe.drain();
                return true;
            }
            // Leaves the chosen errno for the writer's message, then reports giving up.
            errno = error;
            return false;
        }

        const Pipe & pipe;
        const int error;
    };

    // Each case pairs the errno the hook leaves with the expected end of the message; 0 still
    // yields a message, with strerror's text for 0.
    const std::pair<int, std::string> cases[] = {
        {EINTR, "errno: 4, strerror: Interrupted system call"},
        {ETIMEDOUT, "errno: 110, strerror: Connection timed out"},
        /// As the default hook, which leaves the write's own errno.
        {EAGAIN, "errno: 11, strerror: Resource temporarily unavailable"},
        {0, "errno: 0, strerror: Success"},
    };
    for (const auto & [error, text] : cases)
    {
        SCOPED_TRACE(text);
        Pipe pipe;
        const std::string held = fillNonBlocking(pipe);
        GivingUpWriter writer(pipe, error);
        // Fits in the buffer of 16, so nothing is written until next().
        writer.write("abc", 3);
        const EventDeltas events;

        EXPECT_DB_EXCEPTION(writer.next(), CANNOT_WRITE_TO_FILE_DESCRIPTOR, "Cannot write to file " + nameOf(pipe.write_end.get()) + ", " + text);
        EXPECT_EQ(writer.calls, 1u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 1u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 1u);
        // Nothing of abc reached the pipe; it still holds only what fillNonBlocking wrote.
        EXPECT_EQ(pipe.drain(), held);
    }
}

/// The base destructor's flush cannot reach a subclass's hook: only a subclass that flushes in its
/// own destructor waits there for a reader that drains the full pipe later.
TEST(WriteBufferFromFileDescriptorTest, WaitingWriterFlushesInItsOwnDestructor)
{
    /// Waits for room, bounded so that a lost reader fails the test instead of hanging it.
    class WaitingWriter : public DB::WriteBufferFromFileDescriptor
    {
    public:
        WaitingWriter(int fd_, size_t buf_size, bool flushes_itself_, std::atomic<bool> & waiting_)
            : DB::WriteBufferFromFileDescriptor(fd_, buf_size), flushes_itself(flushes_itself_), waiting(waiting_)
        {
        }

        // Flushes while the object is still a WaitingWriter, so the write reaches this class's
        // waitUntilWritable. Exceptions become test failures because a destructor must not throw.
        ~WaitingWriter() override
        {
            if (!flushes_itself)
                return;
            try
            {
                next();
            }
            catch (...)
            {
                ADD_FAILURE() << DB::getCurrentExceptionMessage(false);
            }
        }

    private:
        bool waitUntilWritable() override
        {
            // Set before polling, so the reader thread starts draining only once the writer is
            // waiting.
            waiting = true;
            pollfd output{.fd = fd, .events = POLLOUT, .revents = 0};
            // Polls the base's fd for room for up to ten seconds; a timeout or error returns false
            // and fails the write instead of hanging.
            return ::poll(&output, 1, 10000) > 0;
        }

        const bool flushes_itself;
        std::atomic<bool> & waiting;
    };

    // The logger the base destructor reports a failed flush to.
    static constexpr const char * logger_name = "virtual DB::WriteBufferFromFileDescriptor::~WriteBufferFromFileDescriptor()";
    for (const bool flushes_itself : {true, false})
    {
        SCOPED_TRACE(flushes_itself ? "flushes in its own destructor" : "leaves the flush to the base");
        Poco::Logger & logger = Poco::Logger::get(logger_name);
        Poco::AutoPtr<CollectingChannel> channel{new CollectingChannel};
        logger.setChannel(channel);
        // Information level lets the destructor's error message through to the collecting channel.
        logger.setLevel(Poco::Message::PRIO_INFORMATION);

        Pipe pipe;
        const int fd = pipe.write_end.get();
        const std::string held = fillNonBlocking(pipe);
        // Three pages plus 100 bytes, more than the full pipe can take without a reader.
        std::string payload(4096 * 3 + 100, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 23);

        std::atomic<bool> waiting = false;
        std::atomic<bool> destroyed = false;
        std::string received;
        std::jthread reader([&] {
            /// Drains only once the writer waits, or can no longer.
            waitFor([&] { return waiting || destroyed; }, 10s);
            char chunk[4096];
            for (ssize_t n; (n = ::read(pipe.read_end.get(), chunk, sizeof(chunk))) > 0;)
                received.append(chunk, static_cast<size_t>(n));
        });

        const EventDeltas events;
        {
            WaitingWriter writer(fd, payload.size(), flushes_itself, waiting);
            writer.write(payload.data(), payload.size());
            // The buffer is the payload's size, so write() only fills it and the flush is left to
            // destruction.
            EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 0u);
        }
        // Wakes the reader in the case where the writer never waited.
        destroyed = true;
        // Closing the write end gives the reader its end of file.
        pipe.write_end.close();
        reader.join();
        // Releases the logger so the collecting channel does not stay attached for later tests.
        Poco::Logger::destroy(logger_name);

        EXPECT_EQ(waiting.load(), flushes_itself);
        // Without its own flush, the writer leaves the flush to the base on the full non-blocking
        // pipe, which fails with EAGAIN; only the prefill arrives.
        EXPECT_TRUE(received == held + (flushes_itself ? payload : "")) << received.size() << " bytes received";
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], flushes_itself ? 0u : 1u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteBytes], flushes_itself ? payload.size() : 0u);
        const std::vector<Poco::Message> messages = channel->messages();
        if (flushes_itself)
            EXPECT_TRUE(messages.empty());
        else
        {
            ASSERT_EQ(messages.size(), 1u);
            const std::string start = "Code: 75, e.displayText() = DB::ErrnoException: Cannot write to file " + nameOf(fd)
                + ", errno: 11, strerror: Resource temporarily unavailable";
            EXPECT_EQ(messages.front().getText().substr(0, start.size()), start);
        }
    }
}

TEST(WriteBufferFromFileDescriptorTest, FailedWriteThrowsAndDropsTheWindow)
{
    // Every write to /dev/full fails with ENOSPC.
    Fd full(::open("/dev/full", O_WRONLY));
    Fd file(memoryFile());
    {
        DB::WriteBufferFromFileDescriptor writer(full.get(), 8);
        // Fills the window of 8 exactly, so nothing is written yet.
        writer.write("abcdefgh", 8);
        const auto gauge = writesInFlight();
        const EventDeltas events;

        /// The ninth byte needs room: the full window is flushed, and fails.
        EXPECT_DB_EXCEPTION(writer.write("i", 1), CANNOT_WRITE_TO_FILE_DESCRIPTOR,
            "Cannot write to file " + nameOf(full.get()) + ", errno: 28, strerror: No space left on device");
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 1u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 1u);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteBytes], 0u);
        EXPECT_EQ(writesInFlight(), gauge);
        // offset 0 shows the failed window was dropped, while count still reports the 8 bytes.
        EXPECT_EQ(writer.offset(), 0u);
        EXPECT_EQ(writer.count(), 8u);

        /// The same descriptor number now reaches a working file: the failed bytes must not
        /// reach it, only what is written afterwards.
        ASSERT_EQ(::dup2(file.get(), full.get()), full.get());
        // next() on the now empty window writes nothing.
        writer.next();
        EXPECT_EQ(contentsOf(file.get()), "");
        // Flushed when the writer is destroyed at the end of the scope.
        writer.write("xy", 2);
    }
    EXPECT_EQ(contentsOf(file.get()), "xy");
}

/// A descriptor that accepts nothing is refused instead of being retried for ever. Only a
/// seccomp filter makes write() return 0; the filter stays with the thread that installs it.
TEST(WriteBufferFromFileDescriptorTest, WriteThatTakesNothingFails)
{
#if defined(__x86_64__)
    // The architecture value the filter compares against seccomp_data's arch field.
    constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#else
    GTEST_SKIP() << "no seccomp architecture for this machine";
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    Fd file(memoryFile());
    const EventDeltas events;
    struct Outcome
    {
        bool filtered = false;
        std::string message;
        int code = 0;
    };
    std::promise<Outcome> promise;
    std::future<Outcome> future = promise.get_future();

    // The filter is installed in its own thread, so the test thread's writes stay unfiltered; the
    // result comes back through the promise.
    std::thread writing_thread([&promise, fd = file.get()] {
        Outcome outcome;
        // Filter steps: a foreign architecture is allowed, and any syscall other than write jumps
        // three steps to allow. A write to fd returns SECCOMP_RET_ERRNO with errno 0, so write()
        // returns 0. A write to any other descriptor is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // PR_SET_NO_NEW_PRIVS is required for an unprivileged thread to install a filter; if
        // either step fails, the test is skipped later instead of failing.
        outcome.filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (outcome.filtered)
        {
            DB::WriteBufferFromFileDescriptor writer(fd, 8);
            writer.write("abc", 3);
            try
            {
                writer.next();
            }
            catch (const DB::Exception & e)
            {
                outcome.message = e.message();
                outcome.code = e.code();
            }
        }
        // Set on every path, so the main thread's wait ends as soon as next() returns or throws.
        promise.set_value(std::move(outcome));
    });

    /// A writer that retries for ever cannot be stopped from outside its thread.
    if (future.wait_for(10s) != std::future_status::ready)
    {
        std::fprintf(stderr, "FATAL: a write() that takes nothing is retried for ever\n");
        // Exits the process at once, without joining the stuck thread.
        std::_Exit(1);
    }
    writing_thread.join();
    const Outcome outcome = future.get();

    if (!outcome.filtered)
        GTEST_SKIP() << "cannot install a seccomp filter here";
    EXPECT_EQ(outcome.code, CANNOT_WRITE_TO_FILE_DESCRIPTOR);
    // A write() that returns 0 is expected to be reported with EIO.
    EXPECT_EQ(outcome.message, "Cannot write to file " + nameOf(file.get()) + ", errno: 5, strerror: Input/output error");
    EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 1u);
    EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 1u);
    // The filtered write never reached the file.
    EXPECT_EQ(contentsOf(file.get()), "");
#endif
}

TEST(WriteBufferFromFileDescriptorTest, DestructorFlushesWhatIsLeft)
{
    struct Case
    {
        bool negative_fd;
        std::string written;
        size_t writes;
    };
    /// With a negative descriptor the destructor touches nothing.
    const Case cases[] = {{false, "", 0}, {false, "hello", 1}, {true, "hello", 0}};
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.written + (c.negative_fd ? " to a negative descriptor" : ""));
        Fd file(memoryFile());
        const EventDeltas events;
        {
            // -1 takes the place of the file's descriptor, so the file must stay empty.
            DB::WriteBufferFromFileDescriptor writer(c.negative_fd ? -1 : file.get(), 16);
            writer.write(c.written.data(), c.written.size());
            // The 16-byte buffer holds the bytes until destruction.
            EXPECT_EQ(contentsOf(file.get()), "");
        }
        // Empty input makes no write() call at all; hello takes exactly one.
        EXPECT_EQ(contentsOf(file.get()), c.negative_fd ? "" : c.written);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], c.writes);
        EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 0u);
    }
}

TEST(WriteBufferFromFileDescriptorTest, DestructorLogsAFailedFlush)
{
    static constexpr const char * logger_name = "virtual DB::WriteBufferFromFileDescriptor::~WriteBufferFromFileDescriptor()";
    Poco::Logger & logger = Poco::Logger::get(logger_name);
    Poco::AutoPtr<CollectingChannel> channel{new CollectingChannel};
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);

    // Writing to a closed number fails with EBADF, errno 9.
    const int fd = closedDescriptor();
    const EventDeltas events;
    {
        DB::WriteBufferFromFileDescriptor writer(fd, 16);
        // Left in the buffer, so the flush and its failure happen in the destructor, which logs
        // instead of throwing.
        writer.write("abc", 3);
    }
    Poco::Logger::destroy(logger_name);

    EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWrite], 1u);
    EXPECT_EQ(events[ProfileEvents::WriteBufferFromFileDescriptorWriteFailed], 1u);
    const std::vector<Poco::Message> messages = channel->messages();
    ASSERT_EQ(messages.size(), 1u);
    const Poco::Message & msg = messages.front();
    // Logged at error priority, with the logger's name as its source.
    EXPECT_EQ(msg.getPriority(), Poco::Message::PRIO_ERROR);
    EXPECT_EQ(msg.getSource(), logger_name);
    /// No start of message: the text begins with the exception itself.
    const std::string start = "Code: 75, e.displayText() = DB::ErrnoException: Cannot write to file " + nameOf(fd)
        + ", errno: 9, strerror: Bad file descriptor";
    EXPECT_EQ(msg.getText().substr(0, start.size()), start);
}

TEST(WriteBufferFromFileDescriptorTest, SyncFlushesThenFsyncs)
{
    // mkstemp fills in the Xs and opens the file. Unlinking at once leaves it reachable only
    // through the descriptor, so it is removed when that closes.
    char path[] = "/tmp/WriteBufferFromFileDescriptor_test.XXXXXX";
    Fd file(::mkstemp(path));
    ::unlink(path);
    DB::WriteBufferFromFileDescriptor writer(file.get(), 16);
    writer.write("abc", 3);

    // Pending bytes reach the file before the fsync, and the window is left empty.
    writer.sync();
    EXPECT_EQ(contentsOf(file.get()), "abc");
    EXPECT_EQ(writer.offset(), 0u);
}

TEST(WriteBufferFromFileDescriptorTest, FsyncOnAPipeFailsAfterTheFlush)
{
    Pipe pipe;
    DB::WriteBufferFromFileDescriptor writer(pipe.write_end.get(), 16);
    writer.write("xy", 2);

    // fsync on a pipe fails with EINVAL.
    EXPECT_DB_EXCEPTION(writer.sync(), CANNOT_FSYNC,
        "Cannot fsync " + nameOf(pipe.write_end.get()) + ", errno: 22, strerror: Invalid argument");
    // The bytes arrived anyway, so the flush ran before the failing fsync.
    EXPECT_EQ(pipe.drain(), "xy");
}

TEST(WriteBufferFromFileDescriptorTest, PositionAndSeekIgnoreTheWindow)
{
    Fd file(memoryFile());
    DB::WriteBufferFromFileDescriptor writer(file.get(), 16);
    writer.write("abcdef", 6);
    // Pending bytes are not counted: the position reflects only what the descriptor has taken.
    EXPECT_EQ(writer.getPositionInFile(), 0);
    writer.next();
    EXPECT_EQ(writer.getPositionInFile(), 6);

    /// Pending bytes are not flushed by the seek: they land at the new offset.
    writer.write("XY", 2);
    // Returns the new offset as the descriptor reports it.
    EXPECT_EQ(writer.seek(2, SEEK_SET), 2);
    EXPECT_EQ(contentsOf(file.get()), "abcdef");
    writer.next();
    EXPECT_EQ(contentsOf(file.get()), "abXYef");
    // Seeking to 2 and writing the 2 bytes of XY leave the offset at 4.
    EXPECT_EQ(writer.getPositionInFile(), 4);

    /// Any whence is the descriptor's business.
    EXPECT_EQ(writer.seek(-1, SEEK_END), 5);
    // Worked numbers: the file has 6 bytes, so SEEK_END with -1 gives 5, and 3 more from there
    // gives 8, past the end.
    EXPECT_EQ(writer.seek(3, SEEK_CUR), 8);
    writer.write("!", 1);
    writer.next();
    // Writing at 8 leaves a hole at offsets 6 and 7 that reads back as zeros.
    EXPECT_EQ(contentsOf(file.get()), std::string("abXYef\0\0!", 9));
}

TEST(WriteBufferFromFileDescriptorTest, SeekOnAPipeFails)
{
    Pipe pipe;
    DB::WriteBufferFromFileDescriptor writer(pipe.write_end.get(), 16);
    // Pipes cannot seek: ESPIPE, errno 29.
    const std::string message = "Cannot seek through file " + nameOf(pipe.write_end.get()) + ", errno: 29, strerror: Illegal seek";
    EXPECT_DB_EXCEPTION(writer.seek(0, SEEK_SET), CANNOT_SEEK_THROUGH_FILE, message);
    // Reading the position fails with the same code and message as a seek.
    EXPECT_DB_EXCEPTION(writer.getPositionInFile(), CANNOT_SEEK_THROUGH_FILE, message);
}

TEST(WriteBufferFromFileDescriptorTest, Truncates)
{
    Fd file(memoryFile());
    DB::WriteBufferFromFileDescriptor writer(file.get(), 16);
    writer.write("abcdef", 6);
    writer.next();

    writer.truncate(3);
    EXPECT_EQ(contentsOf(file.get()), "abc");
    // Growing past the end pads with zero bytes.
    writer.truncate(5);
    EXPECT_EQ(contentsOf(file.get()), std::string("abc\0\0", 5));
    // Without an argument the file is cut to zero length.
    writer.truncate();
    EXPECT_EQ(contentsOf(file.get()), "");
}

TEST(WriteBufferFromFileDescriptorTest, TruncateOnAPipeFails)
{
    Pipe pipe;
    DB::WriteBufferFromFileDescriptor writer(pipe.write_end.get(), 16);
    // ftruncate on a pipe gives EINVAL.
    EXPECT_DB_EXCEPTION(writer.truncate(0), CANNOT_TRUNCATE_FILE,
        "Cannot truncate file " + nameOf(pipe.write_end.get()) + ", errno: 22, strerror: Invalid argument");
}

}
