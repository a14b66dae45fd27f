/*
 * Runs the action and sorts the outcome three ways: a DB::Exception that matches is success, one
 * that differs is a failure that names what was thrown, and no exception is a failure saying so.
 * Exceptions of other types are not caught and pass out of the check. Both overloads share this
 * shape; the second ignores the message.
 */
#include <support/DbException.h>

#include <Common/Exception.h>

namespace test_support
{

testing::AssertionResult throwsDbException(const std::function<void()> & action, int code, const std::string & message)
{
    try
    {
        action();
    }
    catch (const DB::Exception & e)
    {
        // The message is compared exactly, with no prefix or pattern matching.
        if (e.code() == code && e.message() == message)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "threw code " << e.code() << " \"" << e.message() << "\", expected code "
                                           << code << " \"" << message << "\"";
    }
    return testing::AssertionFailure() << "did not throw";
}

testing::AssertionResult throwsDbException(const std::function<void()> & action, int code)
{
    try
    {
        action();
    }
    catch (const DB::Exception & e)
    {
        if (e.code() == code)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "threw code " << e.code() << " \"" << e.message() << "\", expected code " << code;
    }
    return testing::AssertionFailure() << "did not throw";
}

}
