#include <support/RunProgram.h>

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

struct Pipe
{
    int fds[2] = {-1, -1};

    Pipe()
    {
        if (pipe2(fds, O_CLOEXEC) != 0)
            fail("pipe2");
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (fds[0] >= 0)
            close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
};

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
        dup2(in.fds[0], STDIN_FILENO);
        if (run.stdout_file.empty())
            dup2(out.fds[1], STDOUT_FILENO);
        else
        {
            int fd = open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                _exit(126);
            dup2(fd, STDOUT_FILENO);
        }
        dup2(err.fds[1], STDERR_FILENO);
        if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0)
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    in.closeRead();
    out.closeWrite();
    err.closeWrite();

    ProgramResult result;
    size_t written = 0;
    if (run.stdin_data.empty())
        in.closeWrite();
    else
        fcntl(in.fds[1], F_SETFL, O_NONBLOCK);

    /// Feed and drain at once, so that neither side blocks on a full pipe.
    while (out.fds[0] >= 0 || err.fds[0] >= 0)
    {
        pollfd fds[3];
        nfds_t count = 0;
        auto add = [&](int fd, short events) { if (fd >= 0) fds[count++] = {fd, events, 0}; };
        add(out.fds[0], POLLIN);
        add(err.fds[0], POLLIN);
        add(in.fds[1], POLLOUT);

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
            if (fds[i].fd == in.fds[1])
            {
                ssize_t n = write(in.fds[1], run.stdin_data.data() + written, run.stdin_data.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN)
                    in.closeWrite(); /// The program stopped reading.
                else if (written == run.stdin_data.size())
                    in.closeWrite();
                continue;
            }
            Pipe & source = fds[i].fd == out.fds[0] ? out : err;
            std::string & sink = fds[i].fd == out.fds[0] ? result.out : result.err;
            char buf[65536];
            ssize_t n = read(source.fds[0], buf, sizeof(buf));
            if (n > 0)
                sink.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                source.closeRead();
        }
    }
    in.closeWrite();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");

    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}
