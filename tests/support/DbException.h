#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

/// The recurring check of the tests: a statement throws a DB::Exception with a given code and
/// message. A failure names what was thrown instead.

namespace test_support
{

/// Whether `action` throws a DB::Exception with `code` and exactly `message`.
testing::AssertionResult throwsDbException(const std::function<void()> & action, int code, const std::string & message);

/// Whether `action` throws a DB::Exception with `code`, whatever its message.
testing::AssertionResult throwsDbException(const std::function<void()> & action, int code);

}

/// Expects `statement` to throw a DB::Exception with `code` and exactly `message`.
#define EXPECT_DB_EXCEPTION(statement, code, message) \
    EXPECT_TRUE(::test_support::throwsDbException([&] { statement; }, code, message))
