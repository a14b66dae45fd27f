#include <common/getThreadNumber.h>

#include <gtest/gtest.h>

#include <thread>

namespace
{

unsigned numberOfNewThread()
{
    unsigned first = 0;
    unsigned second = 0;
    std::thread thread([&]
    {
        first = getThreadNumber();
        second = getThreadNumber();
    });
    thread.join();
    EXPECT_EQ(first, second) << "a thread keeps its number";
    return first;
}

TEST(GetThreadNumber, NumbersFollowTheOrderOfFirstCalls)
{
    // No other test of this binary asks for a number, so this thread is the first to ask.
    const unsigned main_number = getThreadNumber();
    EXPECT_EQ(main_number, 1u);

    EXPECT_EQ(numberOfNewThread(), 2u);
    EXPECT_EQ(numberOfNewThread(), 3u);

    // Ended threads give nothing back, and the first thread keeps its number.
    EXPECT_EQ(getThreadNumber(), main_number);
    EXPECT_EQ(numberOfNewThread(), 4u);
}

}
