#include <Common/Exception.h>
#include <Common/ZooKeeper/KeeperException.h>
#include <Common/ZooKeeper/ZooKeeper.h>
#include <IO/ReadBufferFromFileDescriptor.h>
#include <IO/ReadBufferFromString.h>
#include <IO/ReadHelpers.h>
#include <IO/WriteBufferFromFileDescriptor.h>
#include <IO/WriteHelpers.h>

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Event.h>
#include <Poco/Logger.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace DB::ErrorCodes
{
    extern const int ARGUMENT_OUT_OF_BOUND;
    extern const int CANNOT_OPEN_FILE;
    extern const int CANNOT_PARSE_TEXT;
    extern const int CANNOT_WRITE_TO_FILE_DESCRIPTOR;
    extern const int TOO_LARGE_STRING_SIZE;
}

/// An interactive shell over one ZooKeeper session: one command a line from standard input,
/// results on standard output, errors on standard error. Everything runs on the main thread; the
/// session's own threads only complete requests and set the watch events the shell waits on.

/// A closed standard descriptor would be the number the session's socket gets, and the shell
/// would read its commands from, or write its prompts and log into, the connection. /dev/null,
/// opened in the direction that fails as the closed descriptor did, keeps the number taken.
static void keepStandardDescriptorsTaken()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        /// The lowest free number: `fd` itself, as the lower ones are taken by now.
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) < 0)
            DB::throwFromErrno("Cannot open /dev/null", DB::ErrorCodes::CANNOT_OPEN_FILE, errno);
    }
}

/// Standard input, which another program sharing it (a terminal, a pipe) may have made
/// non-blocking: a read that finds no input yet waits for some instead of failing. A read that
/// fails otherwise throws, so that it is not taken for the end of input.
class StandardInput : public DB::ReadBufferFromFileDescriptor
{
public:
    StandardInput()
        : DB::ReadBufferFromFileDescriptor(STDIN_FILENO)
    {
    }

private:
    bool nextImpl() override
    {
        while (true)
        {
            try
            {
                return DB::ReadBufferFromFileDescriptor::nextImpl();
            }
            catch (const DB::ErrnoException & e)
            {
                if (e.getErrno() != EAGAIN)
                    throw;
            }
            /// The readiness wait is bounded; input may take any time to come.
            while (!poll(60'000'000))
            {
            }
        }
    }
};

/// Standard output, which shares the non-blocking flag with standard input when both are one
/// terminal: a write that finds no room waits for some instead of failing. A write that fails
/// otherwise throws, so that results are never lost silently.
class StandardOutput : public DB::WriteBufferFromFileDescriptor
{
public:
    StandardOutput()
        : DB::WriteBufferFromFileDescriptor(STDOUT_FILENO)
    {
    }

    /// The base destructor's flush comes when this class is gone and would not wait for room.
    ~StandardOutput() override
    {
        try
        {
            next();
        }
        catch (...)
        {
            DB::tryLogCurrentException("virtual StandardOutput::~StandardOutput()");
        }
    }

private:
    void nextImpl() override
    {
        try
        {
            DB::WriteBufferFromFileDescriptor::nextImpl();
        }
        catch (const DB::ErrnoException & e)
        {
            DB::throwFromErrno("Cannot write to standard output", DB::ErrorCodes::CANNOT_WRITE_TO_FILE_DESCRIPTOR, e.getErrno());
        }
    }

    bool waitUntilWritable() override
    {
        /// A socket whose reader shut its side down (and keeps it open) shows no event, yet the
        /// next write fails at once: the wait ends now and then so that the write is tried again.
        constexpr int wait_step_ms = 1000;
        pollfd output{.fd = fd, .events = POLLOUT, .revents = 0};
        /// After a signal the write is tried again, and waits again when there is still no room.
        return ::poll(&output, 1, wait_step_ms) >= 0 || errno == EINTR;
    }
};

/// Ends a line of results and writes it out at once, as a terminal user expects to see it.
static void endLine(DB::WriteBuffer & out)
{
    out << "\n";
    out.next();
}

/// The longest line that is run, its line break not counted. A server takes requests of up to
/// 1 MiB by default; a "create" of that much path and data, every byte written as a four-character
/// escape, is a line of about 4 MiB, well within this.
constexpr size_t max_line_size = 16 << 20;

/// The bytes of a line, refused as soon as they are more than a line may hold: a line without end
/// must not take memory without bound.
struct BoundedLine
{
    std::string text;

    void append(const char * from, size_t size)
    {
        if (size > max_line_size - text.size())
            throw DB::Exception("Line is longer than " + std::to_string(max_line_size >> 20) + " MiB; it is not run",
                DB::ErrorCodes::TOO_LARGE_STRING_SIZE);
        text.append(from, size);
    }
};

/// Returns the next line of `in` that is short enough to run, or nothing at the end of input: a
/// last line without a line break counts as not typed in full and is not run. A longer line is
/// reported, as a line that fails, once it is known to be one; the rest of it is dropped up to its
/// line break, and the next line is read. Writing the prompt checks that the output of the command
/// before it has been written.
static std::optional<std::string> readline(DB::ReadBuffer & in, DB::WriteBuffer & out, const char * prompt)
{
    while (true)
    {
        out << prompt;
        out.next();
        BoundedLine line;
        try
        {
            if (!DB::appendUntilStopByte<'\n'>(line, in))
                return std::nullopt;
            ++in.position();
            return std::move(line.text);
        }
        catch (const DB::Exception & e)
        {
            if (e.code() != DB::ErrorCodes::TOO_LARGE_STRING_SIZE)
                throw;
            std::cerr << DB::getCurrentExceptionMessage(false) << std::endl;
        }
        DB::skipToNextLineOrEOF(in);
    }
}

static void printStat(DB::WriteBuffer & out, const Coordination::Stat & stat)
{
    out << "Stat:\n";
    out << "  czxid: " << stat.czxid << "\n";
    out << "  mzxid: " << stat.mzxid << "\n";
    out << "  ctime: " << stat.ctime << "\n";
    out << "  mtime: " << stat.mtime << "\n";
    out << "  version: " << stat.version << "\n";
    out << "  cversion: " << stat.cversion << "\n";
    out << "  aversion: " << stat.aversion << "\n";
    out << "  ephemeralOwner: " << stat.ephemeralOwner << "\n";
    out << "  dataLength: " << stat.dataLength << "\n";
    out << "  numChildren: " << stat.numChildren << "\n";
    out << "  pzxid: " << stat.pzxid;
    endLine(out);
}

/// Returns once the watch has fired; the session fires every watch when it ends, so this cannot
/// outlive the session.
static void waitForWatch(DB::WriteBuffer & out, const zkutil::EventPtr & event)
{
    out << "waiting for watch";
    endLine(out);
    event->wait();
    out << "watch event was signalled";
    endLine(out);
}

static void readUntilSpace(std::string & s, DB::ReadBuffer & buf)
{
    s.clear();
    while (!buf.eof() && !isspace(static_cast<unsigned char>(*buf.position())))
    {
        s.push_back(*buf.position());
        ++buf.position();
    }
}

/// A word in single quotes may hold white space and backslash escapes.
static void readMaybeQuoted(std::string & s, DB::ReadBuffer & buf)
{
    if (!buf.eof() && *buf.position() == '\'')
        DB::readQuotedString(s, buf);
    else
        readUntilSpace(s, buf);
}

/// Reads the version word of "set": '+' is skipped, '-' makes the number negative wherever it
/// stands, digits accumulate, and the first other byte ends the number without error. A value
/// beyond Int32 fails the line: kept to 32 bits it could equal the node's actual version, and a
/// write conditional on a version no node can have would go through.
static int32_t readVersion(DB::ReadBuffer & buf)
{
    /// Past this bound the magnitude stops growing: it is out of range already, and any number of
    /// digits must not wrap it back in.
    constexpr uint64_t bound = uint64_t{1} << 31;
    uint64_t magnitude = 0;
    bool negative = false;
    std::string text;
    for (; !buf.eof(); ++buf.position())
    {
        const char c = *buf.position();
        if (c == '-')
            negative = true;
        else if (c >= '0' && c <= '9')
        {
            if (magnitude <= bound)
                magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        }
        else if (c != '+')
            break;
        text.push_back(c);
    }
    if (magnitude > (negative ? bound : bound - 1))
        throw DB::Exception("Version " + text + " does not fit Int32; the line is not run", DB::ErrorCodes::ARGUMENT_OUT_OF_BOUND);
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
}

static void printHelp(DB::WriteBuffer & out)
{
    out << "commands:\n";
    out << "  q\n";
    out << "  ls path [w]\n";
    out << "  create path data (p|ps|e|es)\n";
    out << "  remove path\n";
    out << "  rmr path\n";
    out << "  exists path [w]\n";
    out << "  get path [w]\n";
    out << "  set path data [version]";
    endLine(out);
}

int main(int argc, char ** argv)
{
    try
    {
        keepStandardDescriptorsTaken();

        if (argc != 2)
        {
            std::cerr << "usage: " << argv[0] << " hosts" << std::endl;
            return 2;
        }

        Poco::AutoPtr<Poco::ConsoleChannel> channel = new Poco::ConsoleChannel(std::cerr);
        Poco::Logger::root().setChannel(channel);
        Poco::Logger::root().setLevel("trace");

        zkutil::ZooKeeper zk(argv[1], "", zkutil::DEFAULT_SESSION_TIMEOUT, zkutil::DEFAULT_OPERATION_TIMEOUT, "", "zookeeper");

        StandardInput input;
        StandardOutput output;
        while (const std::optional<std::string> read = readline(input, output, ":3 "))
        {
            const std::string & line = *read;
            try
            {
                /// Text that stops at a NUL byte (a C string) would run another command than the
                /// line reads: "set /n z<NUL> 7" as "set /n z", without its version.
                if (const size_t nul = line.find('\0'); nul != std::string::npos)
                    throw DB::Exception(
                        "Line holds a NUL byte at position " + std::to_string(nul + 1) + "; it is not run", DB::ErrorCodes::CANNOT_PARSE_TEXT);

                std::stringstream ss(line);

                std::string cmd;
                ss >> cmd;
                if (cmd == "q" || cmd == "quit" || cmd == "exit" || cmd == ":q")
                    break;

                std::string path;
                ss >> path;

                /// The optional third word of "ls", "exists" and "get".
                auto watchIfAsked = [&ss]
                {
                    std::string w;
                    ss >> w;
                    return w == "w" ? std::make_shared<Poco::Event>() : zkutil::EventPtr{};
                };

                if (cmd == "ls")
                {
                    const zkutil::EventPtr event = watchIfAsked();
                    for (const auto & child : zk.getChildren(path, nullptr, event))
                    {
                        output << child;
                        endLine(output);
                    }
                    if (event)
                        waitForWatch(output, event);
                }
                else if (cmd == "create")
                {
                    DB::ReadBufferFromString in(line);

                    std::string data;
                    std::string mode;
                    DB::assertString("create", in);
                    DB::skipWhitespaceIfAny(in);
                    readMaybeQuoted(path, in);
                    DB::skipWhitespaceIfAny(in);
                    readMaybeQuoted(data, in);
                    DB::skipWhitespaceIfAny(in);
                    readUntilSpace(mode, in);

                    int32_t create_mode;
                    if (mode == "p")
                        create_mode = zkutil::CreateMode::Persistent;
                    else if (mode == "ps")
                        create_mode = zkutil::CreateMode::PersistentSequential;
                    else if (mode == "e")
                        create_mode = zkutil::CreateMode::Ephemeral;
                    else if (mode == "es")
                        create_mode = zkutil::CreateMode::EphemeralSequential;
                    else
                    {
                        output << "Bad create mode";
                        endLine(output);
                        continue;
                    }
                    output << zk.create(path, data, create_mode);
                    endLine(output);
                }
                else if (cmd == "remove")
                {
                    zk.remove(path, -1);
                }
                else if (cmd == "rmr")
                {
                    zk.removeRecursive(path);
                }
                else if (cmd == "exists")
                {
                    const zkutil::EventPtr event = watchIfAsked();
                    Coordination::Stat stat;
                    if (zk.exists(path, &stat, event))
                        printStat(output, stat);
                    else
                    {
                        output << path << " does not exist";
                        endLine(output);
                    }
                    if (event)
                        waitForWatch(output, event);
                }
                else if (cmd == "get")
                {
                    const zkutil::EventPtr event = watchIfAsked();
                    Coordination::Stat stat;
                    const std::string data = zk.get(path, &stat, event);
                    output << "Data: " << data;
                    endLine(output);
                    printStat(output, stat);
                    if (event)
                        waitForWatch(output, event);
                }
                else if (cmd == "set")
                {
                    DB::ReadBufferFromString in(line);

                    std::string data;
                    DB::assertString("set", in);
                    DB::skipWhitespaceIfAny(in);
                    DB::assertString(path.c_str(), in);
                    DB::skipWhitespaceIfAny(in);
                    readMaybeQuoted(data, in);
                    DB::skipWhitespaceIfAny(in);

                    const int32_t version = in.eof() ? -1 : readVersion(in);

                    Coordination::Stat stat;
                    zk.set(path, data, version, &stat);
                    printStat(output, stat);
                }
                else if (!cmd.empty())
                {
                    printHelp(output);
                }
            }
            catch (const Coordination::Exception & e)
            {
                std::cerr << "KeeperException: " << e.displayText() << std::endl;
            }
            catch (const DB::ErrnoException &)
            {
                /// Standard output failed: the results of this and any later line would be lost.
                throw;
            }
            catch (...)
            {
                /// A malformed line (leading white space, an unclosed quote) fails only itself.
                std::cerr << DB::getCurrentExceptionMessage(false) << std::endl;
            }
        }
    }
    catch (const Coordination::Exception & e)
    {
        std::cerr << "KeeperException: " << e.displayText() << std::endl;
        return 1;
    }
    catch (...)
    {
        /// Anything else that ends the shell: a session that cannot open (an address without a
        /// port), input that cannot be read, results that cannot be written.
        std::cerr << DB::getCurrentExceptionMessage(false) << std::endl;
        return 1;
    }

    return 0;
}
