#include <Common/config_version.h>
#include <support/Descriptors.h>
#include <support/FileContents.h>
#include <support/FileSizeLimit.h>
#include <support/Hex.h>
#include <support/RunProgram.h>
#include <support/TempDirectory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

/// Runs glyfix as a user would, `glyfix < in > out`, and compares the bytes of standard output,
/// standard error and the exit code in full. Where the shape of standard input matters (one
/// read of 1 MiB from a file, two writes into a pipe with a pause) or standard output must be
/// a broken pipe, the test starts glyfix itself.

namespace
{

using namespace std::string_literals;
using test_support::Fd;
using test_support::fileContents;
using test_support::hex;
using test_support::Pipe;
using test_support::ProgramResult;
using test_support::RunningProgram;

const std::string glyfix_binary = GLYFIX_BINARY;
const std::string R = "\xEF\xBF\xBD";

/// glyfix examines its input in windows of this size and reads and writes in pieces of the other.
constexpr size_t window = 4096;
constexpr size_t mib = 1048576;

/// The project's version, which every exception text ends with.
const std::string version(DB::VERSION_STRING);

std::string errnoFailure(int code, const std::string & what, int errno_value, const std::string & text)
{
    return "glyfix: Code: " + std::to_string(code) + ", e.displayText() = DB::ErrnoException: " + what + ", errno: "
        + std::to_string(errno_value) + ", strerror: " + text + " (version " + version + ")\n";
}

const std::string disk_full = errnoFailure(75, "Cannot write to file (fd = 1)", ENOSPC, "No space left on device");
const std::string broken_pipe = errnoFailure(75, "Cannot write to file (fd = 1)", EPIPE, "Broken pipe");

/// Byte strings of any size: the first difference, with the bytes around it in hexadecimal.
testing::AssertionResult sameBytes(const std::string & actual, const std::string & expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    const auto at = static_cast<size_t>(std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin());
    const size_t from = at < 16 ? 0 : at - 16;
    return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size() << " (expected), first difference at " << at
                                       << "\n  actual   from " << from << ": [" << hex(actual.substr(from, 40)) << "]"
                                       << "\n  expected from " << from << ": [" << hex(expected.substr(from, 40)) << "]";
}

void expectOutput(const ProgramResult & result, const std::string & expected)
{
    EXPECT_TRUE(sameBytes(result.out, expected));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

void expectFailure(const ProgramResult & result, const std::string & err, const std::string & out = "")
{
    EXPECT_TRUE(sameBytes(result.out, out));
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.exit_code, 1);
}

/// Printable ASCII that differs from byte to byte, so that a lost, doubled or moved byte shows.
std::string filler(size_t from, size_t to)
{
    std::string s;
    s.reserve(to - from);
    for (size_t i = from; i < to; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

/// Whether all of `data` was written; a reader that has gone is no error of the writer's.
bool writeAll(int fd, const std::string & data)
{
    for (size_t done = 0; done < data.size();)
    {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/// glyfix on the given standard input and output; standard output is captured when none is given.
test_support::ProgramStart glyfixStart(int stdin_fd, int stdout_fd = -1)
{
    return {.args = {glyfix_binary}, .stdin_fd = stdin_fd, .stdout_fd = stdout_fd};
}

/// `glyfix < file`: standard input is a regular file, so every read but the last returns 1 MiB.
ProgramResult glyfixOnFile(const std::string & input, int stdout_fd = -1)
{
    test_support::TempDirectory dir;
    Fd in(::open(dir.write("in", input).c_str(), O_RDONLY | O_CLOEXEC));
    return RunningProgram(glyfixStart(in.get(), stdout_fd)).finish();
}

/// A file: every read but the last returns 1 MiB. A pipe (`producer | glyfix`): reads return
/// what the pipe holds, at most 64 KiB, so they end at places that vary from run to run.
enum class Stdin
{
    File,
    Pipe,
};

/// Runs glyfix on each input, many at once: starting a process costs more than its work here.
std::vector<ProgramResult> glyfixOnEach(const std::vector<std::string> & inputs, Stdin kind)
{
    constexpr size_t at_once = 8;
    std::vector<ProgramResult> results;
    for (size_t begin = 0; begin < inputs.size(); begin += at_once)
    {
        const size_t end = std::min(inputs.size(), begin + at_once);
        test_support::TempDirectory dir;
        /// Declared first, joined last: a feeder ends once its process is drained and reaped.
        std::vector<std::jthread> feeders;
        std::vector<std::unique_ptr<RunningProgram>> processes;
        for (size_t i = begin; i < end; ++i)
        {
            if (kind == Stdin::File)
            {
                Fd in(::open(dir.write(std::to_string(i), inputs[i]).c_str(), O_RDONLY | O_CLOEXEC));
                processes.push_back(std::make_unique<RunningProgram>(glyfixStart(in.get())));
                continue;
            }
            Pipe in_pipe;
            processes.push_back(std::make_unique<RunningProgram>(glyfixStart(in_pipe.read_end.get())));
            feeders.emplace_back([in = std::move(in_pipe.write_end), &input = inputs[i]] { writeAll(in.get(), input); });
        }
        for (auto & process : processes)
            results.push_back(process->finish());
    }
    return results;
}

ProgramResult glyfixOn(const std::string & input, Stdin kind)
{
    return glyfixOnEach({input}, kind).front();
}

struct RepairCase
{
    const char * name;
    std::string input;
    std::string expected;
};

/// Runs glyfix on every input at once, each through a pipe, and expects each output.
void expectRepairs(std::span<const RepairCase> cases)
{
    std::vector<std::string> inputs;
    for (const RepairCase & c : cases)
        inputs.push_back(c.input);
    const std::vector<ProgramResult> results = glyfixOnEach(inputs, Stdin::Pipe);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        expectOutput(results[i], cases[i].expected);
    }
}

TEST(GlyfixTest, RepairsByteSequences)
{
    const RepairCase cases[] = {
        {"empty input", "", ""},
        {"ASCII with NUL and DEL", "line 1\n\x00\t\x7F"s, "line 1\n\x00\t\x7F"s},
        {"2-byte sequences", "\xC2\x80 \xC3\xA9 \xDF\xBF", "\xC2\x80 \xC3\xA9 \xDF\xBF"},
        {"3-byte sequences", "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF",
         "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF"},
        {"4-byte sequences", "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF3\xBF\xBF\xBF \xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF3\xBF\xBF\xBF \xF4\x8F\xBF\xBF"},
        {"the replacement character itself", R + "\xEF\xBB\xBF", R + "\xEF\xBB\xBF"},
        {"lone continuation byte", "a\x80z", "a" + R + "z"},
        {"lone continuation bytes 8F and BF", "\x8F \xBF", R + " " + R},
        {"overlong 2-byte", "a\xC0\x80z", "a" + R + "z"},
        {"overlong 2-byte C1", "a\xC1\xBFz", "a" + R + "z"},
        {"overlong 3-byte", "a\xE0\x9F\xBFz", "a" + R + "z"},
        {"overlong 4-byte", "a\xF0\x8F\xBF\xBFz", "a" + R + "z"},
        {"high surrogate", "a\xED\xA0\x80z", "a" + R + "z"},
        {"low surrogate", "a\xED\xBF\xBFz", "a" + R + "z"},
        {"surrogate pair encoded apart", "a\xED\xA0\xBD\xED\xB8\x80z", "a" + R + "z"},
        {"above U+10FFFF", "a\xF4\x90\x80\x80z", "a" + R + "z"},
        {"F5 with continuation bytes", "a\xF5\x80\x80\x80z", "a" + R + "z"},
        {"F7 with continuation bytes", "a\xF7\xBF\xBF\xBFz", "a" + R + "z"},
        {"5-byte form", "a\xF8\x88\x80\x80\x80z", "a" + R + "z"},
        {"6-byte form", "a\xFC\x84\x80\x80\x80\x80z", "a" + R + "z"},
        {"each lead byte F5 to FF alone", "\xF5 \xF6 \xF7 \xF8 \xF9 \xFA \xFB \xFC \xFD \xFE \xFF",
         R + " " + R + " " + R + " " + R + " " + R + " " + R + " " + R + " " + R + " " + R + " " + R + " " + R},
        {"C0 and C1 alone", "\xC0 \xC1", R + " " + R},
        {"truncated 2-byte before ASCII", "\xC3\x41", R + "\x41"},
        {"truncated 3-byte before ASCII", "\xE2\x82\x41", R + "\x41"},
        {"truncated 3-byte after its first byte", "\xE2\x41\x42", R + "\x41\x42"},
        {"truncated 4-byte before ASCII", "\xF0\x9F\x98\x41", R + "\x41"},
        {"truncated 3-byte before a 2-byte", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
        {"truncated 4-byte before a 4-byte", "\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"lead byte before a 3-byte", "\xF0\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        {"F5 before ASCII", "\xF5\x41\x42\x43", R + "\x41\x42\x43"},
        {"truncated before a line feed", "\xF0\x0A\x41", R + "\x0A\x41"},
        {"run of invalid bytes", "a\xFF\xFE\x80\xBFz", "a" + R + "z"},
        {"run of every invalid kind", "a\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80\xF5\xE2\x82\xFFz", "a" + R + "z"},
        {"runs apart", "\xFF\xC3\xA9\xFF\xFF", R + "\xC3\xA9" + R},
        {"runs apart by one ASCII byte", "\xFF\x41\xFF", R + "\x41" + R},
    };
    expectRepairs(cases);
}

TEST(GlyfixTest, InputEndingInsideASequence)
{
    /// The first carried byte is invalid and the rest is judged again: the same bytes give the
    /// same output at the end as in the middle, and no valid byte is lost.
    const RepairCase cases[] = {
        {"first byte of a 2-byte", "a\xC3", "a" + R},
        {"first byte of a 3-byte", "a\xE2", "a" + R},
        {"two bytes of a 3-byte", "a\xE2\x82", "a" + R},
        {"three bytes of a 4-byte", "a\xF0\x9F\x98", "a" + R},
        {"only a cut sequence", "\xF0\x9F\x98", R},
        {"after an invalid run", "a\xFF\xE2\x82", "a" + R},
        {"after a complete invalid sequence", "\xE2\xE2\x82", R},
        {"broken lead byte, then ASCII", "a\xE2\x41", "a" + R + "\x41"},
        {"broken lead byte, then a line feed", "\xF0\x0A", R + "\x0A"},
        {"two bytes of a 4-byte, then a line feed", "\xF0\x9F\x0A", R + "\x0A"},
        {"F5, then ASCII", "\xF5\x41", R + "\x41"},
        {"F5, then two ASCII", "\xF5\x41\x42", R + "\x41\x42"},
        {"broken lead byte, then a 2-byte", "\xF0\xC3\xA9", R + "\xC3\xA9"},
        {"broken lead byte, ASCII, cut sequence", "\xF0\x41\xF0", R + "\x41" + R},
        {"cut sequence, ASCII, cut sequence", "\xE2\x41\xE2\x82", R + "\x41" + R},
        {"4-byte cut after a valid second byte, then ASCII", "\xF4\x8F\x41", R + "\x41"},
        {"lone continuation byte", "a\x80", "a" + R},
        {"5-byte form cut short", "a\xF8\x88", "a" + R},
    };
    expectRepairs(cases);
}

TEST(GlyfixTest, EveryScalarValuePassesUnchanged)
{
    /// All of U+0000 to U+10FFFF but the surrogates, in order: about 4 MiB, so every sequence
    /// length meets the window and read boundaries at every offset.
    std::string input;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp)
    {
        auto b = [](uint32_t v) { return static_cast<char>(v); };
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp < 0x80)
            input += b(cp);
        else if (cp < 0x800)
            input += {b(0xC0 | cp >> 6), b(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000)
            input += {b(0xE0 | cp >> 12), b(0x80 | (cp >> 6 & 0x3F)), b(0x80 | (cp & 0x3F))};
        else
            input += {b(0xF0 | cp >> 18), b(0x80 | (cp >> 12 & 0x3F)), b(0x80 | (cp >> 6 & 0x3F)), b(0x80 | (cp & 0x3F))};
    }
    expectOutput(glyfixOn(input, Stdin::Pipe), input);
    expectOutput(glyfixOn(input, Stdin::File), input);
}

TEST(GlyfixTest, IgnoresItsArguments)
{
    test_support::ProgramRun run;
    run.args = {glyfix_binary, "--help", "-x", "file"};
    run.stdin_data = "a\xFF" "b";
    expectOutput(test_support::runProgram(run), "a" + R + "b");
}

TEST(GlyfixTest, SequencesAcrossWindowsAndReads)
{
    /// Bytes placed at offsets of an otherwise ASCII input. The first window ends at 4096 and,
    /// with nothing carried before, so do the later ones up to 1 MiB, where the first read from
    /// a file ends too; after one byte is carried, windows end at 4095 + k * 4096 instead, so
    /// that 1 MiB - 1 begins a window and a sequence there crosses only the read.
    struct Placement
    {
        size_t offset;
        std::string bytes;
        std::string expected;
    };
    struct Case
    {
        const char * name;
        std::vector<Placement> placements;
        size_t size;
    };
    const std::string e2_82_ac = "\xE2\x82\xAC";
    const std::string f0_9f_98_80 = "\xF0\x9F\x98\x80";
    const std::string invalid_run(20, '\xFF');
    const Case cases[] = {
        {"2-byte across a window", {{window - 1, "\xC3\xA9", "\xC3\xA9"}}, window + 100},
        {"3-byte across a window after 1 byte", {{window - 1, e2_82_ac, e2_82_ac}}, window + 100},
        {"3-byte across a window after 2 bytes", {{window - 2, e2_82_ac, e2_82_ac}}, window + 100},
        {"4-byte across a window after 1 byte", {{window - 1, f0_9f_98_80, f0_9f_98_80}}, window + 100},
        {"4-byte across a window after 2 bytes", {{window - 2, f0_9f_98_80, f0_9f_98_80}}, window + 100},
        {"4-byte across a window after 3 bytes", {{window - 3, f0_9f_98_80, f0_9f_98_80}}, window + 100},
        {"4-byte just before a window's end", {{window - 4, f0_9f_98_80, f0_9f_98_80}}, window + 100},
        {"4-byte just after a window's end", {{window, f0_9f_98_80, f0_9f_98_80}}, window + 100},
        {"invalid pair across a window", {{window - 1, "\xFF\xFE", R}}, window + 100},
        {"invalid run across a window", {{window - 10, invalid_run, R}}, window + 100},
        {"invalid run up to a window's end, then a cut sequence", {{window - 2, "\xFF\xFF\xE2\x82\x41", R + "\x41"}}, window + 100},
        {"broken sequence across a window", {{window - 1, "\xE2\x41", R + "\x41"}}, window + 100},
        {"broken sequence after 2 bytes across a window", {{window - 2, "\xE2\x82\x41", R + "\x41"}}, window + 100},
        {"input ends at a window's end inside a sequence", {{window - 1, "\xE2", R}}, window},
        {"input ends inside a sequence that begins a window", {{window, "\xE2\x82", R}}, window + 2},
        {"input ends after a window with a broken lead byte", {{window - 1, "\xF0\x0A", R + "\x0A"}}, window + 1},
        {"3-byte across the read", {{mib - 1, e2_82_ac, e2_82_ac}}, mib + 100},
        {"4-byte across the read after 2 bytes", {{mib - 2, f0_9f_98_80, f0_9f_98_80}}, mib + 100},
        {"invalid pair across the read", {{mib - 1, "\xFF\xFE", R}}, mib + 100},
        {"invalid run across the read", {{mib - 10, invalid_run, R}}, mib + 100},
        {"broken sequence across the read", {{mib - 1, "\xE2\x41", R + "\x41"}}, mib + 100},
        {"input ends after the read with a broken lead byte", {{mib - 1, "\xF0\x0A", R + "\x0A"}}, mib + 1},
        {"input ends at the read's end inside a sequence", {{mib - 1, "\xF0", R}}, mib},
        {"3-byte across the read inside a window", {{window - 1, e2_82_ac, e2_82_ac}, {mib - 1, e2_82_ac, e2_82_ac}}, mib + 100},
        {"invalid runs across several windows and the read",
         {{window - 1, invalid_run, R}, {2 * window - 1, invalid_run, R}, {mib - 1, invalid_run, R}},
         2 * mib},
        {"a long invalid run moves the output against its 1 MiB writes",
         {{100, std::string(1000, '\x80'), R}, {mib - 1, e2_82_ac, e2_82_ac}},
         mib + 100},
    };
    std::vector<std::string> inputs;
    std::vector<std::string> expected;
    for (const Case & c : cases)
    {
        std::string input;
        std::string output;
        for (const Placement & p : c.placements)
        {
            const std::string before = filler(input.size(), p.offset);
            input += before + p.bytes;
            output += before + p.expected;
        }
        const std::string after = filler(input.size(), c.size);
        ASSERT_EQ(input.size() + after.size(), c.size) << c.name;
        inputs.push_back(input + after);
        expected.push_back(output + after);
    }
    for (Stdin kind : {Stdin::File, Stdin::Pipe})
    {
        SCOPED_TRACE(kind == Stdin::File ? "from a file" : "from a pipe");
        const std::vector<ProgramResult> results = glyfixOnEach(inputs, kind);
        for (size_t i = 0; i < std::size(cases); ++i)
        {
            SCOPED_TRACE(cases[i].name);
            expectOutput(results[i], expected[i]);
        }
    }
}

TEST(GlyfixTest, SequencesAcrossTwoWritesIntoAPipe)
{
    /// glyfix reads the first part alone while the second is not yet written. All cases run at
    /// once, so that the pause is waited for only once.
    struct Case
    {
        const char * name;
        std::string first;
        std::string second;
        std::string expected;
    };
    const Case cases[] = {
        {"3-byte after its first byte", "a\xE2", "\x82\xAC" "z", "a\xE2\x82\xAC" "z"},
        {"4-byte after two bytes", "abc\xF0\x9F", "\x98\x80" "def", "abc\xF0\x9F\x98\x80" "def"},
        {"invalid run", "a\xFF", "\xFE" "z", "a" + R + "z"},
        {"broken lead byte", "a\xE2", "\x41", "a" + R + "\x41"},
        {"broken lead byte before a line feed", "\xF0", "\x0A", R + "\x0A"},
        {"cut sequence, then nothing", "a\xE2\x82", "", "a" + R},
        {"3-byte across the first window", filler(0, window - 1) + "\xE2", "\x82\xAC" "z", filler(0, window - 1) + "\xE2\x82\xAC" "z"},
    };

    std::vector<std::unique_ptr<RunningProgram>> running;
    for (const Case & c : cases)
    {
        running.push_back(std::make_unique<RunningProgram>(test_support::ProgramStart{.args = {glyfix_binary}}));
        ASSERT_TRUE(running.back()->send(c.first)) << c.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < running.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(running[i]->send(cases[i].second));
        expectOutput(running[i]->finish(), cases[i].expected);
    }
}

TEST(GlyfixFailureTest, OutputOnAFullDisk)
{
    /// The last bytes leave glyfix only in its final flush, unless the input is larger than the
    /// 1 MiB output buffer; a failure either way is reported.
    struct Case
    {
        const char * name;
        std::string input;
        std::string err;
        int exit_code;
    };
    const Case cases[] = {
        {"empty input: nothing to lose", "", "", 0},
        {"small input, final flush", "hello\n", disk_full, 1},
        {"only a replacement made at the end, final flush", "\xE2", disk_full, 1},
        {"exactly the output buffer, final flush", filler(0, mib), disk_full, 1},
        {"larger than the output buffer, during the copy", filler(0, 2 * mib) + "xyz\xE2", disk_full, 1},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        const ProgramResult result = glyfixOnFile(c.input, full.get());
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }

    /// And as RunProgram opens it, with standard input a pipe.
    test_support::ProgramRun run;
    run.args = {glyfix_binary};
    run.stdin_data = "hello\n";
    run.stdout_file = "/dev/full";
    expectFailure(test_support::runProgram(run), disk_full);
}

TEST(GlyfixFailureTest, OutputIsABrokenPipe)
{
    /// The reader is gone before glyfix writes: the write fails with EPIPE instead of SIGPIPE
    /// ending glyfix, whether in the final flush or during the copy.
    for (const std::string & input : {"hello\n"s, filler(0, 2 * mib)})
    {
        SCOPED_TRACE(input.size());
        Pipe out;
        out.read_end.close();
        expectFailure(glyfixOnFile(input, out.write_end.get()), broken_pipe);
    }
}

TEST(GlyfixFailureTest, ReaderLeavesMidway)
{
    /// `glyfix < big | head -c 10`: the pipe cannot take the first 1 MiB, the reader takes 10
    /// bytes and leaves, and the rest of that write fails.
    test_support::TempDirectory dir;
    const std::string input = filler(0, 3 * mib);
    Fd in(::open(dir.write("in", input).c_str(), O_RDONLY | O_CLOEXEC));
    Pipe out;
    RunningProgram process(glyfixStart(in.get(), out.write_end.get()));
    out.write_end.close();

    char head[10];
    size_t got = 0;
    while (got < sizeof(head))
    {
        const ssize_t n = ::read(out.read_end.get(), head + got, sizeof(head) - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    out.read_end.close();

    EXPECT_EQ(std::string(head, sizeof(head)), input.substr(0, sizeof(head)));
    expectFailure(process.finish(), broken_pipe);
}

TEST(GlyfixFailureTest, InputCannotBeRead)
{
    test_support::TempDirectory dir;
    {
        SCOPED_TRACE("standard input is a directory");
        Fd in(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        expectFailure(RunningProgram(glyfixStart(in.get())).finish(), errnoFailure(74, "Cannot read from file (fd = 0)", EISDIR, "Is a directory"));
    }
    {
        SCOPED_TRACE("standard input is open for writing only");
        Fd in(::open(dir.write("in", "hello\n").c_str(), O_WRONLY | O_CLOEXEC));
        expectFailure(RunningProgram(glyfixStart(in.get())).finish(), errnoFailure(74, "Cannot read from file (fd = 0)", EBADF, "Bad file descriptor"));
    }
}

TEST(GlyfixFailureTest, OutputCannotBeWritten)
{
    test_support::TempDirectory dir;
    Fd out(::open(dir.write("out", "").c_str(), O_RDONLY | O_CLOEXEC));
    const ProgramResult result = glyfixOnFile("hello\n", out.get());
    expectFailure(result, errnoFailure(75, "Cannot write to file (fd = 1)", EBADF, "Bad file descriptor"));
}

TEST(GlyfixFailureTest, OutputIntoItsOwnInput)
{
    /// Where output would land on input not read yet, glyfix writes nothing and fails, however its
    /// descriptors reach the file; where no input is left to read, or output goes to another
    /// file, it copies as always. Unchecked, glyfix grows such a file without bound: the size
    /// limit makes its writes fail instead.
    const std::string input_is_output = "glyfix: Code: 36, e.displayText() = DB::Exception: Input file is output file (version " + version + ")\n";
    const std::string small = "caf\xC3\xA9 \xFF\n";
    const std::string repaired_small = "caf\xC3\xA9 " + R + "\n";
    const auto end_of_small = static_cast<off_t>(small.size());
    /// Larger than a read, so that glyfix writes while input is left.
    const std::string large = filler(0, 3 * mib);
    /// Twice as long once repaired, so that output behind the input overtakes it.
    std::string growing;
    for (size_t i = 0; i < mib; ++i)
        growing += "a\xFF";
    /// The other file, `g`, before glyfix runs.
    const std::string old = "old\n";
    constexpr int append = O_WRONLY | O_APPEND;

    struct Case
    {
        const char * name;
        std::string contents;
        off_t input_offset;
        /// Standard output is this file of the directory, opened with these flags and put at this
        /// offset; without a name it is standard input's own open file.
        const char * output_name;
        int output_flags;
        off_t output_offset;
        bool refused;
        std::string other_after;
    };
    const Case cases[] = {
        {"< f >> f", small, 0, "f", append, 0, true, old},
        {"< f >> f, larger than a read", large, 0, "f", append, 0, true, old},
        {"< f >> f, input partly read", small, 4, "f", append, 0, true, old},
        {"< f 1<> f: output where input begins", small, 0, "f", O_RDWR, 0, true, old},
        {"< f 1<> f, output at the end", small, 0, "f", O_RDWR, end_of_small, true, old},
        {"< f 1<> f, output behind the input, which replacements overtake", growing, 10, "f", O_RDWR, 0, true, old},
        {"<> f >&0: one open file for both", small, 0, nullptr, 0, 0, true, old},
        {"< f >> link: another name of the file", small, 0, "link", append, 0, true, old},
        {"< f >> f, input at its end", small, end_of_small, "f", append, 0, false, old},
        {"< f 1<> f, input at its end", small, end_of_small, "f", O_RDWR, 0, false, old},
        {"< f >> f, f empty", "", 0, "f", append, 0, false, old},
        {"< f > g", small, 0, "g", O_WRONLY | O_TRUNC, 0, false, repaired_small},
        {"< f >> g", small, 0, "g", append, 0, false, old + repaired_small},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        test_support::TempDirectory dir;
        const std::string f = dir.write("f", c.contents);
        const std::string g = dir.write("g", old);
        ASSERT_EQ(::link(f.c_str(), (dir.path() + "/link").c_str()), 0);

        Fd in(::open(f.c_str(), (c.output_name ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        ASSERT_EQ(::lseek(in.get(), c.input_offset, SEEK_SET), c.input_offset);
        Fd out;
        if (c.output_name)
        {
            out = Fd(::open((dir.path() + "/" + c.output_name).c_str(), c.output_flags | O_CLOEXEC));
            ASSERT_EQ(::lseek(out.get(), c.output_offset, SEEK_SET), c.output_offset);
        }
        ProgramResult result;
        {
            const test_support::FileSizeLimit limit(16 * mib);
            result = RunningProgram(glyfixStart(in.get(), c.output_name ? out.get() : in.get())).finish();
        }

        EXPECT_EQ(result.err, c.refused ? input_is_output : "");
        EXPECT_EQ(result.exit_code, c.refused ? 1 : 0);
        EXPECT_TRUE(sameBytes(fileContents(f), c.contents));
        EXPECT_EQ(fileContents(g), c.other_after);
    }
}

/// A second statement of the rules, by code point value rather than by byte ranges: a lead byte
/// announces a length and payload bits, the value must need that length and be a Unicode
/// scalar value. The length of the well-formed sequence at `i`, or 0.
size_t scalarSequenceLength(const std::string & s, size_t i)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80)
        return 1;
    /// The length, the payload bits of the lead byte, and the smallest value that needs the length.
    struct Form
    {
        size_t length;
        uint32_t bits;
        uint32_t smallest;
    };
    Form form;
    if (lead >= 0xC0 && lead < 0xE0)
        form = {2, lead & 0x1Fu, 0x80};
    else if (lead >= 0xE0 && lead < 0xF0)
        form = {3, lead & 0x0Fu, 0x800};
    else if (lead >= 0xF0 && lead < 0xF8)
        form = {4, lead & 0x07u, 0x10000};
    else
        return 0;
    const size_t length = form.length;
    uint32_t value = form.bits;
    if (i + length > s.size())
        return 0;
    for (size_t k = 1; k < length; ++k)
    {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (c & 0x3Fu);
    }
    if (value < form.smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

/// Each invalid byte is skipped alone; a run of them gives one replacement.
std::string repaired(const std::string & input)
{
    std::string out;
    bool last_was_replacement = false;
    for (size_t i = 0; i < input.size();)
    {
        if (size_t length = scalarSequenceLength(input, i))
        {
            out.append(input, i, length);
            last_was_replacement = false;
            i += length;
            continue;
        }
        if (!last_was_replacement)
            out += R;
        last_was_replacement = true;
        ++i;
    }
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t random_runs = 60;
#else
constexpr size_t random_runs = 200;
#endif

TEST(GlyfixTest, RandomInputsMatchTheModel)
{
    /// Pieces of valid and invalid UTF-8 and random bytes, some inputs long enough to cross
    /// windows; every input ends differently, so the end of input is judged each time.
    uint64_t state = 20240601;
    auto random = [&state](size_t n)
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return static_cast<size_t>((z ^ (z >> 31)) % n);
    };
    const std::string pieces[] = {
        "a", "line\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEF\xBF\xBD",
        "\x80", "\xBF", "\xC0\x80", "\xC1", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5", "\xF8\x88\x80\x80\x80",
        "\xFF", "\xE2", "\xE2\x82", "\xF0\x9F\x98", "\xF0\x9F", "\xC3", "\x0A"};

    std::vector<std::string> inputs(random_runs);
    for (std::string & input : inputs)
    {
        const size_t count = random(8) == 0 ? 200 + random(3000) : random(30);
        for (size_t k = 0; k < count; ++k)
        {
            if (random(4) == 0)
                input += static_cast<char>(random(256));
            else if (random(16) == 0)
                input += filler(0, random(2 * window));
            else
                input += pieces[random(std::size(pieces))];
        }
    }

    /// Half from a file, half from a pipe: starting glyfix is what takes the time.
    const size_t half = inputs.size() / 2;
    std::vector<ProgramResult> results = glyfixOnEach({inputs.begin(), inputs.begin() + half}, Stdin::File);
    for (ProgramResult & result : glyfixOnEach({inputs.begin() + half, inputs.end()}, Stdin::Pipe))
        results.push_back(std::move(result));

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        const std::string expected = repaired(inputs[i]);
        if (results[i].out != expected || !results[i].err.empty() || results[i].exit_code != 0)
        {
            ADD_FAILURE() << "input " << i << (i < half ? " from a file" : " from a pipe") << ", " << inputs[i].size() << " bytes: ["
                          << (inputs[i].size() <= 200 ? hex(inputs[i]) : "...") << "]";
            expectOutput(results[i], expected);
            return;
        }
    }
}

}
