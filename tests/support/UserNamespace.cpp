/*
 * Forks a child that enters a new user namespace, waits for the parent to write its uid and gid
 * maps, runs the optional root step, drops to the requested ids and sends the action's text back.
 * Three pipes order the two processes: `ready` goes from child to parent, `mapped` from parent to
 * child, and `result` carries the output or the reason for a failure. The parent reaps the child
 * and throws std::runtime_error on any failure.
 */
#include <support/UserNamespace.h>

#include <support/Descriptors.h>

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support
{

namespace
{

/// Each id to itself, a line "<inside> <outside> <count>" each.
std::string idMap()
{
    std::string map;
    // One line per id, each a range of one: namespace_uid gives "23456 23456 1".
    for (const uid_t id : {uid_t{0}, namespace_uid, overflow_uid})
        map += std::to_string(id) + " " + std::to_string(id) + " 1\n";
    return map;
}

std::string systemError(const std::string & what)
{
    return what + ": " + std::strerror(errno);
}

void writeAll(int fd, const std::string & text)
{
    for (size_t written = 0; written < text.size();)
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // Any other error drops the rest without a report; EINTR writes nothing and the loop tries
        // again.
        if (n < 0 && errno != EINTR)
            return;
        written += n > 0 ? static_cast<size_t>(n) : 0;
    }
}

std::string readAll(int fd)
{
    std::string result;
    char chunk[4096];
    // Ends at end of file, which comes once every write end of the pipe is closed; EINTR reads
    // again.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) != 0;)
    {
        if (n > 0)
            result.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR)
            throw std::runtime_error(systemError("cannot read from the child process"));
    }
    return result;
}

/// The map must come in one write, from a process of the parent namespace.
void writeIdMap(pid_t pid, const char * name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const std::string id_map = idMap();
    const Fd map(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (::write(map.get(), id_map.data(), id_map.size()) != static_cast<ssize_t>(id_map.size()))
        throw std::runtime_error(systemError("cannot write " + path));
}

/// The child's side: `ready` tells the parent that the namespace is there, `mapped` brings the
/// parent's word that its ids are, `result` takes what `action` returns or why it failed.
[[noreturn]] void runChild(
    uid_t uid,
    const std::function<std::string()> & action,
    const std::function<void()> & as_root,
    Pipe & ready_pipe,
    Pipe & mapped_pipe,
    Pipe & result_pipe)
{
    /// Only the parent may hold the writing end of `mapped`: the child learns of its failure by
    /// the end of the pipe.
    ready_pipe.read_end.close();
    mapped_pipe.write_end.close();
    result_pipe.read_end.close();
    const int ready = ready_pipe.write_end.get();
    const int mapped = mapped_pipe.read_end.get();
    const int result = result_pipe.write_end.get();
    const auto fail = [result](const std::string & why)
    {
        // _exit skips the atexit handlers and static destructors copied from the test process; the
        // parent shows this text instead of the exit status.
        writeAll(result, why);
        ::_exit(1);
    };
    if (::unshare(CLONE_NEWUSER) != 0)
        fail(systemError("cannot make a user namespace"));
    char word = 0;
    // Blocks until the parent writes a byte; end of file here means the parent closed `mapped`
    // without mapping.
    if (::write(ready, "r", 1) != 1 || ::read(mapped, &word, 1) != 1)
        fail("the ids of the user namespace were not mapped");

    const std::string cannot_become = "cannot become uid " + std::to_string(uid) + " in the user namespace";
    std::string output;
    try
    {
        if (as_root)
            as_root();
        // setgroups and setresgid come before setresuid, since leaving uid 0 drops the
        // capabilities they need.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            fail(systemError(cannot_become));
        output = action();
    }
    catch (const Poco::Exception & e)
    {
        fail("the child threw " + e.displayText());
    }
    catch (const std::exception & e)
    {
        fail(std::string("the child threw ") + e.what());
    }
    writeAll(result, output);
    ::_exit(0);
}

}

std::string runInUserNamespace(uid_t uid, const std::function<std::string()> & action, const std::function<void()> & as_root)
{
    Pipe ready;
    Pipe mapped;
    Pipe result;
    const pid_t pid = ::fork();
    if (pid == -1)
        throw std::runtime_error(systemError("cannot fork"));
    if (pid == 0)
        runChild(uid, action, as_root, ready, mapped, result);

    // Closing the unused ends lets the reads below see end of file once the child exits, even when
    // it fails before writing.
    ready.write_end.close();
    mapped.read_end.close();
    result.write_end.close();
    std::string failure;
    char word = 0;
    // Anything but one byte means the child failed before its namespace was ready; its reason
    // arrives on `result`.
    if (::read(ready.read_end.get(), &word, 1) == 1)
    {
        try
        {
            writeIdMap(pid, "uid_map");
            writeIdMap(pid, "gid_map");
            mapped.write("m");
        }
        catch (const std::exception & e)
        {
            // This failure is thrown ahead of the child's own text, which would only say that the
            // ids were not mapped.
            failure = e.what();
        }
    }
    /// A child that still waits for the maps gives up.
    mapped.write_end.close();

    std::string output;
    try
    {
        output = readAll(result.read_end.get());
    }
    catch (const std::exception & e)
    {
        failure = e.what();
    }
    int status = 0;
    // The child is reaped, with retries on EINTR, before any failure is thrown.
    while (::waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            throw std::runtime_error(systemError("cannot wait for the child process"));
    if (!failure.empty())
        throw std::runtime_error(failure);
    // A failing child writes only its reason, so that text is preferred; otherwise the raw wait
    // status shows, 256 for exit code 1 on Linux.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(output.empty() ? "the child process ended with status " + std::to_string(status) : output);
    return output;
}

std::string runAsOverflowUser(const std::function<std::string()> & action, const std::function<void()> & as_root)
{
    return runInUserNamespace(overflow_uid, action, as_root);
}

std::string whyNoUserNamespace()
{
    try
    {
        // An empty action as the overflow uid runs every step; the exception's text is the reason.
        runAsOverflowUser([] { return std::string(); });
        return "";
    }
    catch (const std::exception & e)
    {
        return e.what();
    }
}

}
