/*
 * Changes to another directory and returns to the saved one on destruction.
 */
#include <support/ScopedWorkingDirectory.h>

namespace test_support
{

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string & dir) : saved(std::filesystem::current_path())
{
    std::filesystem::current_path(dir);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    // Errors are dropped, since a throwing destructor would call std::terminate.
    std::error_code ignored;
    std::filesystem::current_path(saved, ignored);
}

}
