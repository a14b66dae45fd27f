#pragma once

#include <string>
#include <string_view>

/// Byte strings spelled out for failure messages and traces, where they may hold any byte at all.
/// A pure function: any thread may call it.

namespace test_support
{

/// Returns two upper-case hexadecimal digits for each byte of `bytes`, separated by spaces.
std::string hex(std::string_view bytes);

}
