#pragma once

#include <string>

namespace test_support
{

/// Returns the bytes of the file at `path`; throws when it cannot be opened, so that a file that
/// is missing never passes for an empty one.
std::string fileContents(const std::string & path);

}
