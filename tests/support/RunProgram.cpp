#include <support/RunProgram.h>

#include <support/Descriptors.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace test_support
{

namespace
{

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

}

ProgramResult runProgram(const ProgramRun & run)
{
    if (run.args.empty())
        throw std::invalid_argument("runProgram: no program given");

    /// A program that exits before reading all of its input must fail the write, not kill the test.
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args = run.args;
    std::vector<std::string> env = childEnvironment(run.env);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);

    Pipe in;
    Pipe out;
    Pipe err;

    pid_t pid = fork();
    if (pid < 0)
        fail("fork");

    if (pid == 0)
    {
        /// Only async-signal-safe calls from here on.
        dup2(in.read_end.get(), STDIN_FILENO);
        if (run.stdout_file.empty())
            dup2(out.write_end.get(), STDOUT_FILENO);
        else
        {
            int fd = open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                _exit(126);
            dup2(fd, STDOUT_FILENO);
        }
        dup2(err.write_end.get(), STDERR_FILENO);
        if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0)
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    in.read_end.close();
    out.write_end.close();
    err.write_end.close();

    ProgramResult result;
    size_t written = 0;
    if (run.stdin_data.empty())
        in.write_end.close();
    else
        fcntl(in.write_end.get(), F_SETFL, O_NONBLOCK);

    /// Feed and drain at once, so that neither side blocks on a full pipe.
    while (out.read_end.get() >= 0 || err.read_end.get() >= 0)
    {
        pollfd fds[3];
        nfds_t count = 0;
        auto add = [&](int fd, short events) { if (fd >= 0) fds[count++] = {fd, events, 0}; };
        add(out.read_end.get(), POLLIN);
        add(err.read_end.get(), POLLIN);
        add(in.write_end.get(), POLLOUT);

        if (poll(fds, count, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            fail("poll");
        }

        for (nfds_t i = 0; i < count; ++i)
        {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in.write_end.get())
            {
                ssize_t n = write(in.write_end.get(), run.stdin_data.data() + written, run.stdin_data.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN)
                    in.write_end.close(); /// The program stopped reading.
                else if (written == run.stdin_data.size())
                    in.write_end.close();
                continue;
            }
            Fd & source = fds[i].fd == out.read_end.get() ? out.read_end : err.read_end;
            std::string & sink = fds[i].fd == out.read_end.get() ? result.out : result.err;
            char buf[65536];
            ssize_t n = read(source.get(), buf, sizeof(buf));
            if (n > 0)
                sink.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                source.close();
        }
    }
    in.write_end.close();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");

    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}
