#include <Common/config_version.h>
#include <support/Descriptors.h>
#include <support/FileContents.h>
#include <support/FileSizeLimit.h>
#include <support/RunProgram.h>
#include <support/TempDirectory.h>
#include <support/Threads.h>
#include <support/ZooKeeperServers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

/// Runs ramulet as a user would, against the real ZooKeeper server that the test fixture started:
/// lines on standard input, and standard output, standard error and the exit code compared in
/// full. Statistics fields that the server chooses (transaction ids, times, session ids) are masked
/// in those comparisons and checked for their relations in a test of their own.

namespace DB::ErrorCodes
{
    extern const int ARGUMENT_OUT_OF_BOUND;
    extern const int CANNOT_PARSE_INPUT_ASSERTION_FAILED;
    extern const int CANNOT_PARSE_QUOTED_STRING;
    extern const int CANNOT_PARSE_TEXT;
    extern const int CANNOT_READ_FROM_FILE_DESCRIPTOR;
    extern const int CANNOT_WRITE_TO_FILE_DESCRIPTOR;
    extern const int POCO_EXCEPTION;
    extern const int TOO_LARGE_STRING_SIZE;
}

namespace
{

using test_support::Fd;
using test_support::fileContents;
using test_support::ProgramResult;
using test_support::RunningProgram;
using namespace std::chrono_literals;

const std::string ramulet_binary = RAMULET_BINARY;
const std::string version(DB::VERSION_STRING);
const std::string prompt = ":3 ";

/// The one log line the session writes on standard error when it opens.
std::string openedLog(const std::string & hosts)
{
    return "initialized, hosts: " + hosts + "\n";
}

ProgramResult runRamulet(const std::vector<std::string> & args, const std::string & input)
{
    std::vector<std::string> argv{ramulet_binary};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ProgramRun run;
    run.args = argv;
    run.stdin_data = input;
    return test_support::runProgram(run);
}

/// Statistics as compared in full: the fields the server chooses become "*", and a non-zero
/// ephemeral owner (a session id) becomes "<session>". Not with std::regex: optimised under the
/// sanitizers, GCC 12 finds its own regex code maybe uninitialized, and -Werror fails the build.
std::string masked(std::string out)
{
    struct Mask
    {
        std::string label;
        std::string replacement;
        /// Only a number whose first digit is not 0.
        bool nonzero;
    };
    static const Mask masks[] = {
        {"  czxid: ", "*", false},
        {"  mzxid: ", "*", false},
        {"  ctime: ", "*", false},
        {"  mtime: ", "*", false},
        {"  pzxid: ", "*", false},
        {"  ephemeralOwner: ", "<session>", true},
    };
    for (const Mask & mask : masks)
    {
        for (size_t pos = out.find(mask.label); pos != std::string::npos; pos = out.find(mask.label, pos))
        {
            pos += mask.label.size();
            const size_t digits = pos + (pos < out.size() && out[pos] == '-');
            size_t end = digits;
            while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end])))
                ++end;
            if (end == digits || (mask.nonzero && out[digits] == '0'))
                continue;
            out.replace(pos, end - pos, mask.replacement);
            pos += mask.replacement.size();
        }
    }
    return out;
}

struct Fields
{
    int version = 0;
    int cversion = 0;
    bool ephemeral = false;
    int data_length = 0;
    int children = 0;
};

/// A masked statistics block.
std::string stat(const Fields & f)
{
    return "Stat:\n  czxid: *\n  mzxid: *\n  ctime: *\n  mtime: *\n  version: " + std::to_string(f.version)
        + "\n  cversion: " + std::to_string(f.cversion) + "\n  aversion: 0\n  ephemeralOwner: " + (f.ephemeral ? "<session>" : "0")
        + "\n  dataLength: " + std::to_string(f.data_length) + "\n  numChildren: " + std::to_string(f.children) + "\n  pzxid: *\n";
}

const std::string help = "commands:\n"
                         "  q\n"
                         "  ls path [w]\n"
                         "  create path data (p|ps|e|es)\n"
                         "  remove path\n"
                         "  rmr path\n"
                         "  exists path [w]\n"
                         "  get path [w]\n"
                         "  set path data [version]\n";

/// One input line and what it must print on each stream.
struct Step
{
    Step(std::string line_, std::string out_ = "", std::string err_ = "", bool unordered_ = false)
        : line(std::move(line_)), out(std::move(out_)), err(std::move(err_)), unordered(unordered_)
    {
    }

    std::string line;
    std::string out;
    std::string err;
    /// The output lines may come in any order.
    bool unordered;
};

/// The text of a failed system call that ends the shell.
std::string errnoError(int code, const std::string & message, int error)
{
    return "Code: " + std::to_string(code) + ", e.displayText() = DB::ErrnoException: " + message + ", errno: " + std::to_string(error)
        + ", strerror: " + std::strerror(error) + " (version " + version + ")\n";
}

/// The error that ends the shell when its results cannot be written.
std::string outputError(int error)
{
    return errnoError(DB::ErrorCodes::CANNOT_WRITE_TO_FILE_DESCRIPTOR, "Cannot write to standard output", error);
}

/// The error that ends the shell when its commands cannot be read.
std::string inputError(int error)
{
    return errnoError(DB::ErrorCodes::CANNOT_READ_FROM_FILE_DESCRIPTOR, "Cannot read from file (fd = 0)", error);
}

std::string keeperError(const std::string & message)
{
    return "KeeperException: Coordination::Exception: " + message + "\n";
}

/// The text a DB::Exception that is not a coordination error is printed with.
std::string dbError(int code, const std::string & message)
{
    return "Code: " + std::to_string(code) + ", e.displayText() = DB::Exception: " + message + " (version " + version + ")\n";
}

/// The longest line the shell runs, its line break not counted.
constexpr size_t max_line_size = 16 << 20;

const std::string line_too_long = dbError(DB::ErrorCodes::TOO_LARGE_STRING_SIZE, "Line is longer than 16 MiB; it is not run");

/// `line` with blanks added up to `size` bytes: they end the last word, and the command ignores them.
std::string padded(std::string line, size_t size)
{
    line.resize(size, ' ');
    return line;
}

/// Text of `size` bytes in which no run repeats, so that bytes lost or passed on twice show.
std::string unrepeatedText(size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += std::to_string(i) + ",";
    text.resize(size);
    return text;
}

/// Every statistics block of `out`, in order, field by field.
std::vector<std::map<std::string, int64_t>> parseStats(const std::string & out)
{
    static const std::vector<std::string> names
        = {"czxid", "mzxid", "ctime", "mtime", "version", "cversion", "aversion", "ephemeralOwner", "dataLength", "numChildren", "pzxid"};
    std::vector<std::map<std::string, int64_t>> blocks;
    for (size_t pos = out.find("Stat:\n"); pos != std::string::npos; pos = out.find("Stat:\n", pos))
    {
        pos += 6;
        auto & fields = blocks.emplace_back();
        for (const auto & name : names)
        {
            const std::string label = "  " + name + ": ";
            if (out.compare(pos, label.size(), label) != 0)
                throw std::runtime_error("expected " + label + " at " + std::to_string(pos) + " of: " + out);
            pos += label.size();
            const size_t end = out.find('\n', pos);
            fields[name] = std::stoll(out.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    return blocks;
}

/// The lines of `text`, sorted: the service lists children in an order of its own.
std::string sortedLines(const std::string & text)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();)
    {
        const size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string result;
    for (const auto & line : lines)
        result += line + "\n";
    return result;
}

/// A line as a failure names it: a long one by its start and its length.
std::string traced(const std::string & line)
{
    constexpr size_t shown = 200;
    return line.size() <= shown ? line : line.substr(0, shown) + "... (" + std::to_string(line.size()) + " bytes)";
}

/// Each test works below a node of its own, which it creates first.
class RamuletTest : public testing::Test
{
protected:
    void SetUp() override
    {
        hosts = test_support::sharedZooKeeperHosts();
        base = test_support::testNodePath("ramulet");
        ASSERT_EQ(run({{"create " + base + " '' p", base + "\n"}}).exit_code, 0);
    }

    /// Runs the lines of `steps` in one session, ended by the end of input.
    ProgramResult run(const std::vector<Step> & steps) const
    {
        std::string input;
        for (const auto & step : steps)
            input += step.line + "\n";
        return runRamulet({hosts}, input);
    }

    /// Runs `steps` and compares everything ramulet prints, statistics masked; standard output
    /// step by step, split at the prompts.
    void expectSession(const std::vector<Step> & steps, const std::string & input_end = "") const
    {
        std::string input;
        std::string err = openedLog(hosts);
        for (const auto & step : steps)
        {
            input += step.line + "\n";
            err += step.err;
        }
        const ProgramResult result = runRamulet({hosts}, input + input_end);
        const std::string out = masked(result.out);

        size_t pos = 0;
        for (const auto & step : steps)
        {
            SCOPED_TRACE(traced(step.line));
            ASSERT_EQ(out.compare(pos, prompt.size(), prompt), 0) << "no prompt at " << pos << " of:\n" << out << result.err;
            pos += prompt.size();
            const size_t next = out.find(prompt, pos);
            const std::string printed = out.substr(pos, next - pos);
            if (step.unordered)
                EXPECT_EQ(sortedLines(printed), sortedLines(step.out));
            else
                EXPECT_EQ(printed, step.out);
            pos = next == std::string::npos ? out.size() : next;
        }
        EXPECT_EQ(out.substr(pos), prompt) << "after the last step";
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.exit_code, 0);
    }

    std::string hosts;
    std::string base;
};

TEST(RamuletProgramTest, WrongArgumentCount)
{
    for (const std::vector<std::string> & args : {std::vector<std::string>{}, {"127.0.0.1:1", "extra"}})
    {
        SCOPED_TRACE(args.size());
        const ProgramResult result = runRamulet(args, "ls /\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "usage: " + ramulet_binary + " hosts\n");
        EXPECT_EQ(result.exit_code, 2);
    }
}

/// A port on the loopback address where nothing listens.
int closedPort()
{
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || getsockname(s.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot bind: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

std::string emptyEntry(int position, const std::string & hosts)
{
    return "KeeperException: Coordination::Exception: Empty address at position " + std::to_string(position) + " of the host list " + hosts
        + " (Bad arguments)\n";
}

TEST(RamuletProgramTest, SessionThatCannotOpen)
{
    const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
    const std::string refused = "\nPoco::Exception. Code: " + std::to_string(DB::ErrorCodes::POCO_EXCEPTION) + ", e.code() = "
        + std::to_string(ECONNREFUSED) + ", e.displayText() = Connection refused (version " + version + "), " + dead;

    struct Case
    {
        std::string hosts;
        std::string err;
    };
    const std::vector<Case> cases = {
        {dead,
         "KeeperException: Coordination::Exception: All connection tries failed while connecting to ZooKeeper. Addresses: " + dead
             + refused + refused + refused + "\n (Connection loss)\n"},
        {"", "KeeperException: Coordination::Exception: No addresses passed to ZooKeeper constructor. (Bad arguments)\n"},
        /// An empty entry is named, before any address of the list is tried.
        {dead + ",", emptyEntry(2, dead + ",")},
        {"," + dead, emptyEntry(1, "," + dead)},
        {dead + ",," + dead, emptyEntry(2, dead + ",," + dead)},
        {",", emptyEntry(1, ",")},
        /// Not a coordination error, yet it must end the program with its text, not abort it.
        {"127.0.0.1",
         "Poco::Exception. Code: " + std::to_string(DB::ErrorCodes::POCO_EXCEPTION)
             + ", e.code() = 0, e.displayText() = Invalid argument: Missing port number (version " + version + ")\n"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.hosts);
        const ProgramResult result = runRamulet({c.hosts}, "ls /\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, 1);
    }
}

TEST_F(RamuletTest, DeadFirstAddressIsSkipped)
{
    const std::string list = "127.0.0.1:" + std::to_string(closedPort()) + "," + hosts;
    const ProgramResult result = runRamulet({list}, "exists " + base + "\n");
    EXPECT_EQ(masked(result.out), prompt + stat({}) + prompt);
    EXPECT_EQ(result.err, openedLog(list));
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(RamuletTest, EveryCommand)
{
    const std::string a = base + "/a";
    expectSession({
        {"ls " + base, ""},
        {"create " + a + " hello p", a + "\n"},
        {"create " + a + "/x '' p", a + "/x\n"},
        {"ls " + base, "a\n"},
        {"ls " + a, "x\n"},
        {"get " + a, "Data: hello\n" + stat({.cversion = 1, .data_length = 5, .children = 1})},
        {"exists " + a, stat({.cversion = 1, .data_length = 5, .children = 1})},
        {"exists " + a + "/x", stat({})},
        {"exists " + base + "/none", base + "/none does not exist\n"},
        {"set " + a + " bye", stat({.version = 1, .cversion = 1, .data_length = 3, .children = 1})},
        {"get " + a, "Data: bye\n" + stat({.version = 1, .cversion = 1, .data_length = 3, .children = 1})},
        {"get " + a + "/x", "Data: \n" + stat({})},
        {"remove " + a + "/x", ""},
        {"ls " + a, ""},
        {"exists " + a, stat({.version = 1, .cversion = 2, .data_length = 3})},
        {"rmr " + base, ""},
        {"exists " + base, base + " does not exist\n"},
    });
}

/// Masking hides the values the server chooses; this checks that they are the right fields.
TEST_F(RamuletTest, StatisticsFieldsAreInTheirPlaces)
{
    const std::string a = base + "/a";
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const ProgramResult result = run({
        {"create " + a + " one p"},
        {"get " + a},
        {"set " + a + " two"},
        {"create " + a + "/c '' p"},
        {"get " + a},
        {"create " + base + "/e '' e"},
        {"create " + base + "/es '' es"},
        {"exists " + base + "/e"},
        {"exists " + base + "/es0000000002"},
    });
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const auto blocks = parseStats(result.out);
    ASSERT_EQ(blocks.size(), 5u) << result.out;
    const auto & created = blocks[0];
    const auto & set = blocks[1];
    const auto & after_child = blocks[2];
    const auto & e = blocks[3];
    const auto & es = blocks[4];

    EXPECT_GT(created.at("czxid"), 0);
    EXPECT_EQ(created.at("mzxid"), created.at("czxid"));
    EXPECT_EQ(created.at("pzxid"), created.at("czxid"));
    EXPECT_EQ(created.at("mtime"), created.at("ctime"));
    EXPECT_LT(std::abs(created.at("ctime") - now_ms), 600000) << "ctime is not in milliseconds since the epoch";
    EXPECT_EQ(created.at("dataLength"), 3);

    EXPECT_EQ(set.at("czxid"), created.at("czxid"));
    EXPECT_GT(set.at("mzxid"), created.at("mzxid"));
    EXPECT_GE(set.at("mtime"), created.at("mtime"));
    EXPECT_EQ(set.at("ctime"), created.at("ctime"));
    EXPECT_EQ(set.at("pzxid"), created.at("pzxid"));

    EXPECT_EQ(after_child.at("mzxid"), set.at("mzxid"));
    EXPECT_GT(after_child.at("pzxid"), set.at("mzxid"));
    EXPECT_EQ(after_child.at("cversion"), 1);
    EXPECT_EQ(after_child.at("numChildren"), 1);

    EXPECT_NE(e.at("ephemeralOwner"), 0);
    EXPECT_EQ(es.at("ephemeralOwner"), e.at("ephemeralOwner"));
    EXPECT_GT(es.at("czxid"), e.at("czxid"));
}

TEST_F(RamuletTest, QuotedPathAndData)
{
    expectSession({
        {"create '" + base + "/a b' 'x y' p", base + "/a b\n"},
        {"create\t" + base + "/t\t'tab\\there\\n' \t p", base + "/t\n"},
        {"create " + base + "/q 'it\\'s' p", base + "/q\n"},
        {"create " + base + "/h '\\x41\\x4a' p", base + "/h\n"},
        {"create " + base + "/u it's p", base + "/u\n"},
        {"ls " + base, "a b\nh\nq\nt\nu\n", "", true},
        {"get " + base + "/t", "Data: tab\there\n\n" + stat({.data_length = 9})},
        {"get " + base + "/q", "Data: it's\n" + stat({.data_length = 4})},
        {"get " + base + "/h", "Data: AJ\n" + stat({.data_length = 2})},
        {"get " + base + "/u", "Data: it's\n" + stat({.data_length = 4})},
        {"set " + base + "/u 'a  b'", stat({.version = 1, .data_length = 4})},
        {"get " + base + "/u", "Data: a  b\n" + stat({.version = 1, .data_length = 4})},
    });
}

TEST_F(RamuletTest, SetVersionWord)
{
    enum Outcome
    {
        Accepted,
        BadVersion,
        /// Refused by the shell itself: no node has such a version, and a wrapped value could match one.
        OutOfRange,
    };
    /// Each case gets a node at version `at`, then "set node new <word>", then reads the node back.
    struct Case
    {
        std::string word;
        int at;
        Outcome outcome;
        /// The version an out-of-range error names, when it is not the whole word.
        std::string named = "";
    };
    const std::vector<Case> cases = {
        {"", 2, Accepted},     /// no word: any version
        {"3", 3, Accepted},
        {"3", 2, BadVersion},
        {"3x", 3, Accepted},   /// digits up to the first other byte
        {"+3", 3, Accepted},
        {"-1", 4, Accepted},   /// any version
        {"1-", 4, Accepted},   /// the minus sign counts wherever it stands
        {"-2", 0, BadVersion},
        {"--3", 3, BadVersion}, /// two minus signs are one
        {"x", 0, Accepted},    /// no digits: version 0
        {"x", 1, BadVersion},
        {"1 2", 1, Accepted},  /// the rest of the line is ignored
        /// The ends of Int32 reach the server.
        {"2147483647", 0, BadVersion},
        {"-2147483648", 0, BadVersion},
        /// Kept to 32 bits, these would be 0, 1, -1 (any version), the lowest and the highest Int32.
        {"4294967296", 0, OutOfRange},
        {"4294967297", 1, OutOfRange},
        {"-4294967297", 0, OutOfRange},
        {"2147483648", 0, OutOfRange},
        {"-2147483649", 0, OutOfRange},
        {"4294967296x", 0, OutOfRange, "4294967296"},
        /// Beyond 64 bits too: 2^64, which a 64-bit reading would also take for 0.
        {"18446744073709551616", 0, OutOfRange},
        {"99999999999999999999", 0, OutOfRange},
    };

    std::vector<Step> steps;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto & c = cases[i];
        const std::string node = base + "/n" + std::to_string(i);
        steps.push_back({"create " + node + " old p", node + "\n"});
        for (int v = 1; v <= c.at; ++v)
            steps.push_back({"set " + node + " old", stat({.version = v, .data_length = 3})});
        const std::string line = "set " + node + " new" + (c.word.empty() ? "" : " " + c.word);
        switch (c.outcome)
        {
            case Accepted:
                steps.push_back({line, stat({.version = c.at + 1, .data_length = 3})});
                break;
            case BadVersion:
                steps.push_back({line, "", keeperError("Bad version, path: " + node)});
                break;
            case OutOfRange:
                steps.push_back({line, "",
                    dbError(DB::ErrorCodes::ARGUMENT_OUT_OF_BOUND,
                        "Version " + (c.named.empty() ? c.word : c.named) + " does not fit Int32; the line is not run")});
                break;
        }
        const bool changed = c.outcome == Accepted;
        steps.push_back({"get " + node,
            std::string("Data: ") + (changed ? "new" : "old") + "\n" + stat({.version = c.at + changed, .data_length = 3})});
    }
    expectSession(steps);
}

TEST_F(RamuletTest, CoordinationErrorsFailOnlyTheirCommand)
{
    const std::string a = base + "/a";
    const std::string none = base + "/none";
    expectSession({
        {"create " + a + " x p", a + "\n"},
        {"create " + a + "/c x p", a + "/c\n"},
        {"create " + base + "/eph x e", base + "/eph\n"},
        {"get " + none, "", keeperError("Can't get data for node " + none + ": node doesn't exist (No node)")},
        {"ls " + none, "", keeperError("No node, path: " + none)},
        {"ls " + none + " w", "", keeperError("No node, path: " + none)},
        {"create " + a + " x p", "", keeperError("Node exists, path: " + a)},
        {"create " + none + "/c x p", "", keeperError("No node, path: " + none + "/c")},
        {"create " + base + "/eph/c x p", "", keeperError("No children for ephemerals, path: " + base + "/eph/c")},
        {"remove " + none, "", keeperError("No node, path: " + none)},
        {"remove " + a, "", keeperError("Not empty, path: " + a)},
        {"rmr " + none, "", keeperError("No node, path: " + none)},
        {"set " + none + " x", "", keeperError("No node, path: " + none)},
        {"set " + a + " y 7", "", keeperError("Bad version, path: " + a)},
        {"create " + a + "/ '' p", "", keeperError("Bad arguments, path: " + a + "/")},
        /// A mistyped path fails alone: the session and its ephemeral node live on.
        {"get abc", "", keeperError("Path must begin with / (Bad arguments)")},
        {"ls", "", keeperError("Path cannot be empty (Bad arguments)")},
        {"exists " + base + "/eph", stat({.ephemeral = true, .data_length = 1})},
        {"ls " + base, "a\neph\n", "", true},
        {"get " + a, "Data: x\n" + stat({.cversion = 1, .data_length = 1, .children = 1})},
    });
}

TEST_F(RamuletTest, MalformedLinesFailOnlyThemselves)
{
    const std::string a = base + "/a";
    const std::string unclosed = dbError(DB::ErrorCodes::CANNOT_PARSE_QUOTED_STRING, "Cannot parse quoted string: expected closing quote");
    const auto misplaced = [](const std::string & expected, const std::string & before)
    { return dbError(DB::ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED, "Cannot parse input: expected " + expected + " before: " + before); };
    expectSession({
        {" create " + a + " x p", "", misplaced("create", " create " + a + " x p")},
        {"create '" + a + " x p", "", unclosed},
        {"create " + a + " 'x p", "", unclosed},
        {"create " + a + " x p", a + "\n"},
        {"\tset " + a + " y", "", misplaced("set", "\\tset " + a + " y")},
        {"set " + a + " 'y", "", unclosed},
        {"get " + a, "Data: x\n" + stat({.data_length = 1})},
    });
}

TEST_F(RamuletTest, LinesWithNulBytesFailAlone)
{
    const std::string n = base + "/n";
    const auto nul = [](size_t position)
    {
        return dbError(DB::ErrorCodes::CANNOT_PARSE_TEXT, "Line holds a NUL byte at position " + std::to_string(position) + "; it is not run");
    };
    using namespace std::string_literals;
    expectSession({
        {"create " + n + " old p", n + "\n"},
        /// Cut at the NUL, this would set the data whatever the version.
        {"set " + n + " z\0 7"s, "", nul(4 + n.size() + 3)},
        {"create " + base + "/m x p\0"s, "", nul(("create " + base + "/m x p").size() + 1)},
        {"\0"s, "", nul(1)},
        {"q\0"s, "", nul(2)},
        {"get " + n, "Data: old\n" + stat({.data_length = 3})},
        {"ls " + base, "n\n"},
    });
}

TEST_F(RamuletTest, FailedWriteOfResultsEndsTheShell)
{
    const std::string a = base + "/a";
    const ProgramResult full = test_support::runProgram(
        {.args = {ramulet_binary, hosts}, .stdin_data = "create " + a + " x p\n", .stdout_file = "/dev/full"});
    EXPECT_EQ(full.err, openedLog(hosts) + outputError(ENOSPC));
    EXPECT_EQ(full.exit_code, 1);
    /// The first prompt already failed: no command ran.
    expectSession({{"exists " + a, a + " does not exist\n"}});

    /// Output that fails in the middle of a command's results ends the shell there, with one error.
    const std::string data = unrepeatedText(4000);
    ASSERT_EQ(run({{"create " + a + " " + data + " p"}}).exit_code, 0);
    const test_support::TempDirectory dir;
    const std::string out_file = dir.path() + "/out";
    ProgramResult limited;
    {
        const test_support::FileSizeLimit limit(1024);
        limited = test_support::runProgram(
            {.args = {ramulet_binary, hosts}, .stdin_data = "get " + a + "\ncreate " + a + "/b x p\n", .stdout_file = out_file});
    }
    EXPECT_EQ(limited.err, openedLog(hosts) + outputError(EFBIG));
    EXPECT_EQ(limited.exit_code, 1);
    EXPECT_EQ(fileContents(out_file), (prompt + "Data: " + data).substr(0, 1024));
    expectSession({{"ls " + a, ""}});
}

/// A closed standard descriptor must not become the session's socket: the shell would then read
/// the server's replies as commands, or write its prompt or its log into the connection.
TEST_F(RamuletTest, ClosedStandardDescriptors)
{
    const std::string a = base + "/a";
    struct Case
    {
        int closed;
        std::string input;
        std::string out;
        std::string err;
        int exit_code;
    };
    const std::vector<Case> cases = {
        /// Reading fails as on the closed descriptor, which is no end of input.
        {STDIN_FILENO, "", prompt, openedLog(hosts) + inputError(EBADF), 1},
        /// Writing the prompt fails before anything runs.
        {STDOUT_FILENO, "create " + a + "/out x p\n", "", openedLog(hosts) + outputError(EBADF), 1},
        /// The session works on; its log line and errors are lost, as on any closed descriptor.
        {STDERR_FILENO, "create " + a + " x p\nget " + a + "\nget " + base + "/none\n",
         prompt + a + "\n" + prompt + "Data: x\n" + stat({.data_length = 1}) + prompt + prompt, "", 0},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.closed);
        RunningProgram shell({.args = {ramulet_binary, hosts}, .closed_descriptors = {c.closed}});
        if (!c.input.empty())
        {
            ASSERT_TRUE(shell.send(c.input)) << shell.err();
        }
        /// Reading commands from the socket would wait for the server's first heartbeat.
        const ProgramResult result = shell.finish(5s);
        EXPECT_EQ(masked(result.out), c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
    expectSession({{"ls " + base, "a\n"}});
}

TEST_F(RamuletTest, UnreadableInputEndsTheShell)
{
    const Fd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    RunningProgram shell({.args = {ramulet_binary, hosts}, .stdin_fd = directory.get()});
    const ProgramResult result = shell.finish(10s);
    EXPECT_EQ(result.out, prompt);
    EXPECT_EQ(result.err, openedLog(hosts) + inputError(EISDIR));
    EXPECT_EQ(result.exit_code, 1);
}

/// Another program sharing the input (a terminal, a pipe) may have made it non-blocking: reads
/// then find no input for a while, which is no end of input.
TEST_F(RamuletTest, NonBlockingInputIsWaitedFor)
{
    const std::string a = base + "/a";
    test_support::Pipe input;
    ASSERT_EQ(fcntl(input.read_end.get(), F_SETFL, fcntl(input.read_end.get(), F_GETFL) | O_NONBLOCK), 0) << std::strerror(errno);
    RunningProgram shell({.args = {ramulet_binary, hosts}, .stdin_fd = input.read_end.get()});
    ASSERT_TRUE(shell.waitForOutput(prompt)) << shell.err();

    /// Each part comes after the shell has found nothing to read; a line cut by the wait is one
    /// line, and a last line without a line break is still not run.
    for (const std::string & part : {"create " + a, " x p\nget " + a + "\n", "create " + base + "/b x p"})
    {
        std::this_thread::sleep_for(200ms);
        input.write(part);
    }
    input.write_end.close();
    const ProgramResult result = shell.finish(10s);
    EXPECT_EQ(masked(result.out), prompt + a + "\n" + prompt + "Data: x\n" + stat({.data_length = 1}) + prompt);
    EXPECT_EQ(result.err, openedLog(hosts));
    EXPECT_EQ(result.exit_code, 0);
    expectSession({{"ls " + base, "a\n"}});
}

TEST_F(RamuletTest, OverlongLinesAreNotRun)
{
    /// Near the largest request a server takes by default, every byte written as an escape.
    const std::string big = base + "/big";
    std::string escaped;
    for (int i = 0; i < 1000000; ++i)
        escaped += "\\x41";
    expectSession({
        {padded("create " + big + " '" + escaped + "' p", max_line_size), big + "\n"},
        {padded("exists " + big, max_line_size), stat({.data_length = 1000000})},
        {padded("create " + base + "/a x p", max_line_size + 1), "", line_too_long},
        {"ls " + base, "big\n"},
        /// Dropped across many reads, reported once.
        {std::string(2 * max_line_size + 12345, 'x'), "", line_too_long},
        {"create " + base + "/b x p", base + "/b\n"},
    });

    /// Cut by the end of input, it is still reported, and the shell ends as usual.
    const ProgramResult result = runRamulet({hosts}, std::string(max_line_size + 1, 'x'));
    EXPECT_EQ(result.out, prompt + prompt);
    EXPECT_EQ(result.err, openedLog(hosts) + line_too_long);
    EXPECT_EQ(result.exit_code, 0);
}

/// Input without a line break, as from /dev/zero, is dropped as it comes: the shell must not
/// collect it.
TEST_F(RamuletTest, EndlessLineTakesBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own memory does not fit the limit";
#endif
    RunningProgram shell({.args = {"/usr/bin/prlimit", "--data=" + std::to_string(100 << 20), ramulet_binary, hosts}});
    ASSERT_TRUE(shell.waitForOutput(prompt)) << shell.err();
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(shell.send(piece)) << i << " MiB sent\n" << shell.err();
    ASSERT_TRUE(shell.send("\nls " + base + "\n")) << shell.err();
    const ProgramResult result = shell.finish(60s);
    EXPECT_EQ(result.out, prompt + prompt + prompt);
    EXPECT_EQ(result.err, openedLog(hosts) + line_too_long);
    EXPECT_EQ(result.exit_code, 0);
}

/// Everything `fd` brings up to its end, read a page at a time as a slow reader would.
std::string readToEnd(int fd)
{
    std::string text;
    char page[4096];
    for (ssize_t n; (n = ::read(fd, page, sizeof(page))) != 0;)
    {
        if (n < 0)
            throw std::runtime_error(std::string("cannot read: ") + std::strerror(errno));
        text.append(page, static_cast<size_t>(n));
    }
    return text;
}

/// Standard output may be non-blocking as well (a terminal shares the flag with the input): a
/// write that finds the pipe full waits for its reader and goes on where it stopped; a reader
/// that goes away meanwhile fails the write as on a blocking pipe.
TEST_F(RamuletTest, NonBlockingOutputIsWaitedFor)
{
    const std::string a = base + "/a";
    const std::string data = unrepeatedText(500000);
    ASSERT_EQ(run({{"create " + a + " " + data + " p"}}).exit_code, 0);
    const std::string expected = prompt + "Data: " + data + "\n" + stat({.data_length = 500000}) + prompt;

    for (const bool reader_stays : {true, false})
    {
        SCOPED_TRACE(reader_stays ? "the reader reads to the end" : "the reader goes away");
        test_support::Pipe output;
        ASSERT_EQ(fcntl(output.write_end.get(), F_SETFL, fcntl(output.write_end.get(), F_GETFL) | O_NONBLOCK), 0) << std::strerror(errno);
        const int capacity = fcntl(output.read_end.get(), F_GETPIPE_SZ);
        RunningProgram shell({.args = {ramulet_binary, hosts}, .stdout_fd = output.write_end.get()});
        output.write_end.close();
        ASSERT_TRUE(shell.send("get " + a + "\nq\n")) << shell.err();

        /// Nothing is read until the shell has filled the pipe: it then finds no room.
        const auto filled = [&]
        {
            int queued = 0;
            return ioctl(output.read_end.get(), FIONREAD, &queued) == 0 && queued >= capacity / 2;
        };
        ASSERT_TRUE(test_support::waitFor(filled, 10s)) << shell.err();

        if (reader_stays)
        {
            /// Longer than the shell's step of waiting for room: it tries the write again, and waits again.
            std::this_thread::sleep_for(1500ms);
            const std::string out = masked(readToEnd(output.read_end.get()));
            EXPECT_EQ(out.size(), expected.size());
            const auto [differs, _] = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
            EXPECT_TRUE(out == expected) << "the output differs from byte " << differs - out.begin() << " on";
        }
        else
            output.read_end.close();

        const ProgramResult result = shell.finish(10s);
        EXPECT_EQ(result.err, openedLog(hosts) + (reader_stays ? "" : outputError(EPIPE)));
        EXPECT_EQ(result.exit_code, reader_stays ? 0 : 1);
    }
}

/// CPU time of the children this process has reaped, in seconds.
double reapedChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval & t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// A socket's reader may shut its side down and keep the socket open: the shell, waiting for room,
/// is told by no event, yet its next write fails. It must find that out, without spending CPU on
/// the wait, and end as on a blocking socket.
TEST_F(RamuletTest, NonBlockingOutputWhoseReaderShutsItsSideDown)
{
    const std::string a = base + "/a";
    /// Several times what the socket holds, and below the largest request the server takes.
    const std::string data = unrepeatedText(900000);
    ASSERT_EQ(run({{"create " + a + " " + data + " p"}}).exit_code, 0);

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << std::strerror(errno);
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    ASSERT_EQ(fcntl(writer.get(), F_SETFL, fcntl(writer.get(), F_GETFL) | O_NONBLOCK), 0) << std::strerror(errno);

    const double cpu_before = reapedChildrenCpuSeconds();
    RunningProgram shell({.args = {ramulet_binary, hosts}, .stdout_fd = writer.get()});
    writer.close();
    ASSERT_TRUE(shell.send("get " + a + "\ncreate " + a + "/b x p\n")) << shell.err();

    const auto queued = [&]
    {
        int bytes = 0;
        return ioctl(reader.get(), FIONREAD, &bytes) == 0 ? bytes : 0;
    };
    ASSERT_TRUE(test_support::waitFor([&] { return queued() >= 64 * 1024; }, 10s)) << shell.err();
    std::string start(4096, '\0');
    ASSERT_EQ(read(reader.get(), start.data(), start.size()), static_cast<ssize_t>(start.size()));
    EXPECT_TRUE(start == (prompt + "Data: " + data).substr(0, start.size()));

    /// The shell waits for room through more than one step of its wait.
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(shutdown(reader.get(), SHUT_RD), 0) << std::strerror(errno);
    /// A shell that waited for ever would be killed here, its error not written.
    const ProgramResult result = shell.finish(20s);

    EXPECT_EQ(result.err, openedLog(hosts) + outputError(EPIPE));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_LT(reapedChildrenCpuSeconds() - cpu_before, 1.0) << "CPU time spent while waiting for room";
    /// Nothing after the failed output ran.
    expectSession({{"ls " + a, ""}});
}

TEST_F(RamuletTest, BadCreateMode)
{
    std::vector<Step> steps;
    for (const std::string tail : {"x q", "x", "", "x P", "x pe", "x p1", "'x' 'p'"})
        steps.push_back({"create " + base + "/a " + tail, "Bad create mode\n"});
    steps.push_back({"ls " + base, ""});
    expectSession(steps);
}

TEST_F(RamuletTest, HelpBlankLinesAndWatchWords)
{
    expectSession({
        {"help", help},
        {"LS " + base, help},
        {"rm " + base, help},
        {"", ""},
        {" \t ", ""},
        {"ls " + base + " W", ""},
        {"get " + base + " watch", "Data: \n" + stat({})},
        {"exists " + base + " ww", stat({})},
        {"ls " + base + " extra words here", ""},
    });
}

TEST_F(RamuletTest, QuitWords)
{
    const std::string a = base + "/a";
    for (const std::string quit : {"q", "quit", "exit", ":q", "  q", "q now"})
    {
        SCOPED_TRACE(quit);
        const ProgramResult result = runRamulet({hosts}, "ls " + base + "\n" + quit + "\ncreate " + a + " x p\n");
        EXPECT_EQ(result.out, prompt + prompt);
        EXPECT_EQ(result.err, openedLog(hosts));
        EXPECT_EQ(result.exit_code, 0);
    }
    expectSession({{"exists " + a, a + " does not exist\n"}, {"Q", help}, {"quit!", help}});
}

TEST_F(RamuletTest, LastLineWithoutLineBreakIsNotRun)
{
    const std::string a = base + "/a";
    expectSession({{"ls " + base, ""}}, "create " + a + " x p");
    expectSession({{"exists " + a, a + " does not exist\n"}});
}

TEST_F(RamuletTest, SequentialAndEphemeralNodes)
{
    const std::string s = base + "/s";
    expectSession({
        {"create " + s + " x ps", s + "0000000000\n"},
        {"create " + s + " x ps", s + "0000000001\n"},
        {"create " + base + "/e x e", base + "/e\n"},
        {"create " + s + " x es", s + "0000000003\n"},
        {"ls " + base, "e\ns0000000000\ns0000000001\ns0000000003\n", "", true},
        {"exists " + base + "/e", stat({.ephemeral = true, .data_length = 1})},
        {"exists " + s + "0000000003", stat({.ephemeral = true, .data_length = 1})},
        {"exists " + base, stat({.cversion = 4, .children = 4})},
    });
    /// The ephemeral nodes went with the first session, at once.
    expectSession({
        {"ls " + base, "s0000000000\ns0000000001\n", "", true},
        {"exists " + s + "0000000000", stat({.data_length = 1})},
    });
}

TEST_F(RamuletTest, WatchesFireOnAChangeFromAnotherProcess)
{
    const std::string n = base + "/n";
    ASSERT_EQ(run({{"create " + n + " old p"}}).exit_code, 0);

    struct Case
    {
        std::string watch;
        std::string before;
        std::string change;
    };
    const std::vector<Case> cases = {
        {"ls " + base + " w", "n\n", "create " + base + "/m x p"},
        {"ls " + n + " w", "", "create " + n + "/child x p"},
        {"get " + n + " w", "Data: old\n" + stat({.cversion = 1, .data_length = 3, .children = 1}), "set " + n + " new"},
        {"exists " + base + "/later w", base + "/later does not exist\n", "create " + base + "/later x p"},
        {"exists " + base + "/later w", stat({.data_length = 1}), "remove " + base + "/later"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.watch);
        RunningProgram waiting({.args = {ramulet_binary, hosts}});
        ASSERT_TRUE(waiting.send(c.watch + "\n")) << waiting.err();
        ASSERT_TRUE(waiting.waitForOutput("waiting for watch\n")) << waiting.out() << waiting.err();
        EXPECT_EQ(masked(waiting.out()), prompt + c.before + "waiting for watch\n");

        const ProgramResult change = run({{c.change}});
        EXPECT_EQ(change.exit_code, 0);
        EXPECT_EQ(change.err, openedLog(hosts));

        ASSERT_TRUE(waiting.waitForOutput("watch event was signalled\n:3 ")) << waiting.out() << waiting.err();
        ASSERT_TRUE(waiting.send("q\n")) << waiting.err();
        const ProgramResult result = waiting.finish(10s);
        EXPECT_EQ(masked(result.out), prompt + c.before + "waiting for watch\nwatch event was signalled\n" + prompt);
        EXPECT_EQ(result.err, openedLog(hosts));
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST_F(RamuletTest, RemovesATreeWiderThanOneTransaction)
{
    /// 150 children take two transactions; a child with children of its own goes first.
    const std::string wide = base + "/wide";
    std::vector<Step> steps{{"create " + wide + " '' p", wide + "\n"}};
    for (int i = 0; i < 150; ++i)
    {
        const std::string child = wide + "/c" + std::to_string(i);
        steps.push_back({"create " + child + " x p", child + "\n"});
    }
    for (const std::string & grandchild : {wide + "/c7/g", wide + "/c7/g/h", wide + "/c149/g"})
        steps.push_back({"create " + grandchild + " x p", grandchild + "\n"});
    steps.push_back({"exists " + wide, stat({.cversion = 150, .children = 150})});
    steps.push_back({"rmr " + wide, ""});
    steps.push_back({"exists " + wide, wide + " does not exist\n"});
    steps.push_back({"ls " + base, ""});
    expectSession(steps);
}

TEST(RamuletProgramTest, EndedSessionFiresTheWatchAndFailsLaterCommands)
{
    test_support::PrivateZooKeeperServer server;
    RunningProgram shell({.args = {ramulet_binary, server.hosts()}});
    ASSERT_TRUE(shell.send("create /a x p\n")) << shell.err();
    ASSERT_TRUE(shell.send("get /a w\n")) << shell.err();
    ASSERT_TRUE(shell.waitForOutput("waiting for watch\n")) << shell.out() << shell.err();

    server.stop();
    ASSERT_TRUE(shell.waitForOutput("watch event was signalled\n" + prompt)) << shell.out() << shell.err();
    ASSERT_TRUE(shell.send("ls /\n")) << shell.err();
    ASSERT_TRUE(shell.send("create /b x p\n")) << shell.err();
    const ProgramResult result = shell.finish(10s);

    EXPECT_EQ(masked(result.out),
        prompt + "/a\n" + prompt + "Data: x\n" + stat({.data_length = 1}) + "waiting for watch\nwatch event was signalled\n" + prompt
            + prompt + prompt);
    /// How the session reports the lost connection in between is its own business.
    const std::string expired = keeperError("Session expired (Session expired)");
    EXPECT_TRUE(result.err.starts_with(openedLog(server.hosts()))) << result.err;
    EXPECT_TRUE(result.err.ends_with(expired + expired)) << result.err;
    EXPECT_EQ(result.exit_code, 0);
}

}
