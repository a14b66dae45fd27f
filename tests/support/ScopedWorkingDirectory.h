#pragma once

#include <filesystem>
#include <string>

/// Changes the process's working directory for the life of the object, for tests of relative
/// paths; the directory is shared by every thread, so such tests run nothing in parallel.

namespace test_support
{

class ScopedWorkingDirectory
{
public:
    explicit ScopedWorkingDirectory(const std::string & dir);
    /// Goes back to the directory it left.
    ~ScopedWorkingDirectory();

    ScopedWorkingDirectory(const ScopedWorkingDirectory &) = delete;
    ScopedWorkingDirectory & operator=(const ScopedWorkingDirectory &) = delete;

private:
    std::filesystem::path saved;
};

}
