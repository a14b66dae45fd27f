/*
 * Checks setThreadName and getThreadName on threads started just for the check, so the runner's
 * own thread keeps its name. Names past 15 bytes come back cut to their first 15, and one thread's
 * name leaves another's unchanged.
 */
#include "ThreadTestSupport.h"

#include <Common/setThreadName.h>
#include <support/Threads.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(SetThreadName, TheKernelKeepsTheFirst15Bytes)
{
    struct Case
    {
        const char * name;
        const char * kept;
    };
    const Case cases[] = {
        {"ZooKeeperSend", "ZooKeeperSend"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a-name-of-20-bytes!!", "a-name-of-20-by"},
        {"", ""},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string kept;
        // Each case runs on a new thread. For example, "a-name-of-20-bytes!!" keeps its first 15
        // bytes, "a-name-of-20-by".
        test_support::runOnNewThread([&]
        {
            setThreadName(c.name);
            kept = getThreadName();
        });
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(SetThreadName, EachThreadHasItsOwnName)
{
    const std::string main_name = getThreadName();
    std::string other_name;
    test_support::runOnNewThread([&]
    {
        setThreadName("TestKeeperProc");
        other_name = getThreadName();
    });
    EXPECT_EQ(other_name, "TestKeeperProc");
    // The main thread's name, read before the other thread ran, must be unchanged.
    EXPECT_EQ(getThreadName(), main_name);
}

}
