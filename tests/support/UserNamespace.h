#pragma once

#include <functional>
#include <string>

/// Runs part of a test the way a service runs as "nobody" in a container: in a user namespace of
/// its own, as uid 65534, which is also the overflow uid that the files of every user that the
/// namespace does not map show as. Root and 65534 are mapped to themselves, so the test process
/// must be root in a namespace where 65534 exists (the initial one).

namespace test_support
{

/// Returns what `action` returns, run in a forked child that has entered a new user namespace and
/// become uid and gid 65534 there, without supplementary groups. The child reports through a pipe
/// and ends with _exit: `action` uses no gtest assertion. Throws std::runtime_error saying why
/// when the child cannot enter the namespace or become 65534, or when `action` throws.
std::string runAsOverflowUser(const std::function<std::string()> & action);

/// Returns why runAsOverflowUser cannot run here, or an empty text when it can.
std::string whyNoOverflowUser();

}
