#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

/// Runs part of a test in a user namespace of its own, as a service runs in a container. The
/// namespace maps root, namespace_uid and overflow_uid, as uids and as gids, to themselves; every
/// other user's files show there as the overflow uid, 65534. Root stays root, so that what the
/// tests run through, such as "/", stays trusted; so the test process must be root in a namespace
/// where those ids exist (the initial one).

namespace test_support
{

/// The overflow uid, as which a service runs as "nobody" in a container.
constexpr uid_t overflow_uid = 65534;

/// A uid of no account: in the namespace, a process that runs as it is neither root nor the
/// overflow uid.
constexpr uid_t namespace_uid = 23456;

/// Returns what `action` returns, run in a forked child that has entered a new user namespace and
/// become uid and gid `uid` there, without supplementary groups. `as_root`, when given, runs
/// before that, as root of the namespace (to set up a mount namespace of the child's own, say).
/// The child reports through a pipe and ends with _exit: `action` and `as_root` use no gtest
/// assertion. Throws std::runtime_error saying why when the child cannot enter the namespace or
/// become `uid`, or when `as_root` or `action` throws.
std::string runInUserNamespace(uid_t uid, const std::function<std::string()> & action, const std::function<void()> & as_root = {});

/// runInUserNamespace as the overflow uid.
std::string runAsOverflowUser(const std::function<std::string()> & action, const std::function<void()> & as_root = {});

/// Returns why runInUserNamespace cannot run here, or an empty text when it can.
std::string whyNoUserNamespace();

}
