#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

/// Runs a built program the way a user would and captures what it did, for program tests.

namespace test_support
{

struct ProgramRun
{
    /// argv, program path first.
    std::vector<std::string> args;
    /// Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_data;
    /// Empty: the test's own working directory.
    std::string working_directory;
    /// Empty: capture standard output; otherwise the file it is opened on (e.g. "/dev/full").
    std::string stdout_file;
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

}
