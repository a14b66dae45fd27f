#include <support/RunProgram.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char ** environ;

namespace test_support
{

namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string & what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>> & changes)
{
    std::map<std::string, std::string> vars;
    for (char ** entry = environ; *entry; ++entry)
    {
        std::string s(*entry);
        size_t eq = s.find('=');
        if (eq != std::string::npos)
            vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (const auto & [name, value] : changes)
    {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> result;
    for (const auto & [name, value] : vars)
        result.push_back(name + "=" + value);
    return result;
}

std::vector<char *> pointers(std::vector<std::string> & strings)
{
    std::vector<char *> result;
    for (auto & s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

/// The time left until `deadline` as a poll() timeout: rounded up, so that a wait never ends
/// just before it.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

/// Waits for `pid` to end; false when it cannot be waited for.
bool reap(pid_t pid, int & status)
{
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

/// Reads once from `source` into `sink`, closing `source` at its end.
void readOnce(Fd & source, std::string & sink)
{
    char buf[65536];
    const ssize_t n = ::read(source.get(), buf, sizeof(buf));
    if (n > 0)
        sink.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        source.close();
}

}

RunningProgram::RunningProgram(const ProgramStart & start)
    : feeds_input(start.stdin_fd < 0), captures_output(start.stdout_fd < 0)
{
    if (start.args.empty())
        throw std::invalid_argument("RunningProgram: no program given");

    /// A write to a program that has ended must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args = start.args;
    std::vector<std::string> env = childEnvironment(start.env);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);
    const char * directory = start.working_directory.empty() ? nullptr : start.working_directory.c_str();

    /// The program's ends of the pipes close in the test when the constructor returns.
    std::optional<Pipe> in;
    std::optional<Pipe> out;
    Pipe err;
    if (feeds_input)
        in.emplace();
    if (captures_output)
        out.emplace();
    const int child_stdin = feeds_input ? in->read_end.get() : start.stdin_fd;
    const int child_stdout = captures_output ? out->write_end.get() : start.stdout_fd;

    pid = fork();
    if (pid < 0)
        fail("fork");

    if (pid == 0)
    {
        /// Only async-signal-safe calls from here on: another thread of the test may have held a
        /// lock at the fork, which nobody releases in this copy.
        dup2(child_stdin, STDIN_FILENO);
        dup2(child_stdout, STDOUT_FILENO);
        dup2(err.write_end.get(), STDERR_FILENO);
        for (const int fd : start.closed_descriptors)
            ::close(fd);
        if (directory && chdir(directory) != 0)
            _exit(126);
        /// A program that must survive a reader that left has to ignore SIGPIPE by itself.
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    if (feeds_input)
    {
        input = std::move(in->write_end);
        /// send() writes what fits and reads the program's output in between.
        fcntl(input.get(), F_SETFL, O_NONBLOCK);
    }
    if (captures_output)
        output = std::move(out->read_end);
    errors = std::move(err.read_end);
}

RunningProgram::~RunningProgram()
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status = 0;
    reap(pid, status);
}

bool RunningProgram::send(std::string_view text)
{
    if (!feeds_input)
        throw std::logic_error("send: the program reads a descriptor of the test's");
    pending = text;
    while (!pending.empty() && input.get() >= 0)
        step(-1);
    pending = {};
    return input.get() >= 0;
}

bool RunningProgram::waitForOutput(std::string_view tail, std::chrono::milliseconds limit)
{
    if (!captures_output)
        throw std::logic_error("waitForOutput: standard output is not captured");
    const auto deadline = Clock::now() + limit;
    while (!out_text.ends_with(tail))
    {
        const int timeout_ms = millisecondsUntil(deadline);
        if (output.get() < 0 || timeout_ms == 0 || !step(timeout_ms))
            return false;
    }
    return true;
}

ProgramResult RunningProgram::finish(std::optional<std::chrono::milliseconds> limit)
{
    if (pid <= 0)
        throw std::logic_error("finish: the program was finished");
    input.close();
    const std::optional<Clock::time_point> deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    while (output.get() >= 0 || errors.get() >= 0)
    {
        const int timeout_ms = deadline ? millisecondsUntil(*deadline) : -1;
        if (timeout_ms == 0 || !step(timeout_ms))
        {
            kill(pid, SIGKILL);
            break;
        }
    }
    output.close();
    errors.close();

    int status = 0;
    const bool reaped = reap(pid, status);
    pid = -1;
    if (!reaped)
        fail("waitpid");

    ProgramResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = std::move(out_text);
    result.err = std::move(err_text);
    return result;
}

bool RunningProgram::step(int timeout_ms)
{
    pollfd fds[3];
    Fd * owners[3];
    nfds_t count = 0;
    auto add = [&](Fd & fd, short events)
    {
        if (fd.get() < 0)
            return;
        fds[count] = {fd.get(), events, 0};
        owners[count++] = &fd;
    };
    add(output, POLLIN);
    add(errors, POLLIN);
    if (!pending.empty())
        add(input, POLLOUT);
    if (count == 0)
        return false;

    const int ready = poll(fds, count, timeout_ms);
    if (ready < 0)
    {
        if (errno == EINTR)
            return true;
        fail("poll");
    }
    if (ready == 0)
        return false;

    for (nfds_t i = 0; i < count; ++i)
    {
        if (!fds[i].revents)
            continue;
        if (owners[i] == &input)
        {
            const ssize_t n = ::write(input.get(), pending.data(), pending.size());
            if (n >= 0)
                pending.remove_prefix(static_cast<size_t>(n));
            else if (errno != EAGAIN && errno != EINTR)
                input.close(); /// The program stopped reading.
        }
        else
            readOnce(*owners[i], owners[i] == &output ? out_text : err_text);
    }
    return true;
}

ProgramResult runProgram(const ProgramRun & run)
{
    Fd stdout_file;
    if (!run.stdout_file.empty())
    {
        const int fd = ::open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            fail("cannot open " + run.stdout_file);
        stdout_file = Fd(fd);
    }

    RunningProgram program(
        {.args = run.args, .env = run.env, .working_directory = run.working_directory, .stdout_fd = stdout_file.get()});
    stdout_file.close();
    /// A program may end before it reads all of its input; what it did is the result all the same.
    static_cast<void>(program.send(run.stdin_data));
    return program.finish();
}

}
