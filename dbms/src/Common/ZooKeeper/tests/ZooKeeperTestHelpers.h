#pragma once

#include <Common/ZooKeeper/IKeeper.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

/// Helpers for the coordination client's tests: bytes written as hex text, the check that an
/// action throws a given coordination error, a golden statistics record, the bounded wait for a
/// reply, the end of a death test's child and child names in order. (Bytes shown as hex
/// and DB exception checks are in tests/support.)

namespace zk_test
{

/// What a failing read may allocate: an exception's message and a few small strings, far below
/// any size read off the wire.
constexpr size_t small_allocation = 1024;

/// Returns the bytes of a hex text such as "00 00 00 0F, 2F 61"; blanks and commas separate.
std::string bytes(std::string_view hex_text);

/// Passes when `action` throws Coordination::Exception with the coordination error `code`, the
/// DB code KEEPER_EXCEPTION and exactly `message`.
testing::AssertionResult throwsKeeperException(const std::function<void()> & action, int32_t code, const std::string & message);

/// A statistics record on the wire whose fields all differ, with high bits set where they catch
/// a byte order or a width mistake; `expectGoldenStat` checks a record read from it.
inline constexpr std::string_view golden_stat
    = "00 00 00 01 00 00 00 02, FF FF FF FF FF FF FF FD, 00 00 01 8B CF E5 68 00, 00 00 01 8B CF E5 68 01, "
      "00 00 00 05, 00 00 00 06, FF FF FF F9, 12 34 56 78 9A BC DE F0, 00 00 00 09, 00 00 00 0A, "
      "7F FF FF FF FF FF FF FF";
void expectGoldenStat(const Coordination::Stat & stat);

/// How long a test waits for a reply that must come.
inline constexpr auto reply_limit = std::chrono::seconds(10);

/// The value of a future that must be ready within `reply_limit`; a reply that never comes fails
/// the test instead of hanging it.
template <typename T>
T result(std::future<T> & future)
{
    if (future.wait_for(reply_limit) != std::future_status::ready)
        throw std::runtime_error("no reply");
    return future.get();
}

/// Ends a death test's child: exit code 1 with `failure` on stderr when it is not empty, without the
/// normal exit, which would wait for a stuck thread; else exit code 0 through the normal exit, which
/// joins every pooled thread (a sanitizer's leak check runs then too) within `reply_limit`.
[[noreturn]] void exitChild(const std::string & failure);

/// `names` in ascending order, for listings whose order is not defined.
std::vector<std::string> sorted(std::vector<std::string> names);


}
