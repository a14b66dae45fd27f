#pragma once

#include <Common/ThreadStatus.h>
#include <common/Types.h>
#include <support/CollectingChannel.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <string>
#include <vector>

#include <time.h>

/// Helpers of the threading layer's tests: a status that opens its protected parts to tests, a
/// capture of what one logger logs, and processor time to burn.

namespace thread_test
{

/// A status whose protected parts the tests reach, as the query layer would.
class TestThreadStatus : public DB::ThreadStatus
{
public:
    using ThreadStatus::assertState;
    using ThreadStatus::initPerformanceCounters;
    using ThreadStatus::queries_started;
    using ThreadStatus::query_start_time;
    using ThreadStatus::query_start_time_nanoseconds;
    using ThreadStatus::taskstats_getter;
    using ThreadStatus::thread_group;
    using ThreadStatus::thread_state;
};

inline UInt64 threadProcessorNanoseconds()
{
    ::timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<UInt64>(now.tv_sec) * 1000000000ULL + static_cast<UInt64>(now.tv_nsec);
}

/// Spins until the calling thread has used `nanoseconds` more of processor time.
inline void burnProcessorTime(UInt64 nanoseconds)
{
    const UInt64 until = threadProcessorNanoseconds() + nanoseconds;
    volatile UInt64 sink = 0;
    while (threadProcessorNanoseconds() < until)
        for (int i = 0; i < 1000; ++i)
            sink = sink + static_cast<UInt64>(i);
}

/// Keeps every message that the logger `name` logs while it is attached; restores the logger's
/// channel and level when destroyed.
class LogCapture
{
public:
    explicit LogCapture(const std::string & name) : logger(Poco::Logger::get(name))
    {
        saved_channel = logger.getChannel();
        saved_level = logger.getLevel();
        logger.setChannel(channel);
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }

    ~LogCapture()
    {
        logger.setChannel(saved_channel);
        logger.setLevel(saved_level);
    }

    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    /// Returns the texts logged so far.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const auto & message : channel->messages())
            result.push_back(message.getText());
        return result;
    }

private:
    Poco::Logger & logger;
    Poco::AutoPtr<test_support::CollectingChannel> channel{new test_support::CollectingChannel};
    Poco::Channel::Ptr saved_channel;
    int saved_level = 0;
};

}
