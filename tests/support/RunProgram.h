#pragma once

#include <support/Descriptors.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/// Runs a built program the way a user would and captures what it did, for program tests: to the
/// end with runProgram(), or as a RunningProgram that the test talks to while it runs.
/// Starting a program makes the test process ignore SIGPIPE, so that a write to a program that
/// has ended fails instead of ending the test; the program itself starts with SIGPIPE at its
/// default. A RunningProgram is not synchronised: one thread talks to it.

namespace test_support
{

/// The members of ProgramRun and ProgramStart are initialised, so that a designated initialiser
/// may leave any of them out.
struct ProgramRun
{
    /// argv, program path first.
    std::vector<std::string> args{};
    /// Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env{};
    std::string stdin_data{};
    /// Empty: the test's own working directory.
    std::string working_directory{};
    /// Empty: capture standard output; otherwise the file it is opened on (e.g. "/dev/full").
    std::string stdout_file{};
};

struct ProgramResult
{
    /// The exit status, or 128 + the signal number when a signal ended the program.
    int exit_code = -1;
    std::string out;
    std::string err;
};

/// Starts the program, feeds it `stdin_data` and waits for it to end.
ProgramResult runProgram(const ProgramRun & run);

struct ProgramStart
{
    /// argv, program path first.
    std::vector<std::string> args{};
    /// Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env{};
    /// Empty: the test's own working directory.
    std::string working_directory{};
    /// Negative: a pipe that send() writes to. Otherwise the program reads a copy of this
    /// descriptor, which stays the test's.
    int stdin_fd = -1;
    /// Negative: captured. Otherwise the program writes to a copy of this descriptor.
    int stdout_fd = -1;
    /// Standard descriptors (0, 1, 2) that the program starts without, closed after the others
    /// are set up; what was to be captured on them stays empty.
    std::vector<int> closed_descriptors{};
};

/// A started program; standard error is always captured. The destructor kills and reaps a
/// program that was not finished, so a failed test leaves nothing running and never hangs.
class RunningProgram
{
public:
    explicit RunningProgram(const ProgramStart & start);
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram & operator=(const RunningProgram &) = delete;
    ~RunningProgram();

    /// Writes all of `text` to standard input, reading the captured streams meanwhile so that a
    /// program that writes before it reads on cannot block either side. Returns false when the
    /// program no longer reads its input (its standard input is closed then, or was by finish()).
    [[nodiscard]] bool send(std::string_view text);

    /// Returns whether the captured standard output ends with `tail` within `limit`; false as
    /// soon as standard output has ended without it.
    bool waitForOutput(std::string_view tail, std::chrono::milliseconds limit = std::chrono::seconds(10));

    /// Closes standard input, reads the captured streams to their ends and waits for the exit.
    /// With a `limit`, a program whose streams have not ended by then is killed: its exit code is
    /// 128 + SIGKILL, and the streams hold what came before.
    ProgramResult finish(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    /// What the captured streams brought so far.
    const std::string & out() const { return out_text; }
    const std::string & err() const { return err_text; }

private:
    /// Waits at most `timeout_ms` (-1: no limit) for a captured stream or, while input is
    /// pending, for room in standard input; then reads and writes once where it can. Returns
    /// false when there was nothing to wait for or the time ran out.
    bool step(int timeout_ms);

    pid_t pid = -1;
    const bool feeds_input;
    const bool captures_output;
    Fd input;
    Fd output;
    Fd errors;
    /// The part of send()'s text not written yet.
    std::string_view pending;
    std::string out_text;
    std::string err_text;
};

}
