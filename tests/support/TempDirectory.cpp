/*
 * Creates a uniquely named directory under TMPDIR or /tmp with mkdtemp, writes files and
 * subdirectories below it by relative path, and removes the whole tree on destruction.
 */
#include <support/TempDirectory.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support
{

TempDirectory::TempDirectory()
{
    const char * tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in the buffer itself, so
    // `pattern` holds the created path afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellund-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    dir = pattern;
}

TempDirectory::~TempDirectory()
{
    std::error_code ignored;
    // Removal errors are dropped so that the destructor never throws.
    std::filesystem::remove_all(dir, ignored);
}

std::string TempDirectory::write(const std::string & relative_path, const std::string & contents) const
{
    std::filesystem::path full = std::filesystem::path(dir) / relative_path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream file(full, std::ios::binary | std::ios::trunc);
    file << contents;
    // A failed open leaves the stream failed, so this check reports it as well as a failed write.
    if (!file.flush())
        throw std::runtime_error("cannot write " + full.string());
    return full.string();
}

std::string TempDirectory::makeDirectory(const std::string & relative_path) const
{
    std::filesystem::path full = std::filesystem::path(dir) / relative_path;
    std::filesystem::create_directories(full);
    return full.string();
}

}
