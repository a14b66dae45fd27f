#pragma once

#include <string>

namespace test_support
{

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDirectory
{
public:
    TempDirectory();
    ~TempDirectory();

    TempDirectory(const TempDirectory &) = delete;
    TempDirectory & operator=(const TempDirectory &) = delete;

    const std::string & path() const { return dir; }

    /// Writes `contents` to `relative_path` below the directory, creating missing parents;
    /// returns the full path.
    std::string write(const std::string & relative_path, const std::string & contents) const;

    /// Creates the directory `relative_path` below it with its parents; returns the full path.
    std::string makeDirectory(const std::string & relative_path) const;

private:
    std::string dir;
};

}
