#pragma once

#include <support/CollectingChannel.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <string>
#include <vector>

/// Keeps every message that one logger logs while the capture lives, at every priority; gives the
/// logger its channel and level back when destroyed.

namespace test_support
{

class LogCapture
{
public:
    /// `on_message`: see CollectingChannel.
    explicit LogCapture(const std::string & logger_name, CollectingChannel::OnMessage on_message = {});
    ~LogCapture();

    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    std::vector<Poco::Message> messages() const { return channel->messages(); }

    /// The texts of the messages logged so far, in order.
    std::vector<std::string> texts() const;

private:
    Poco::Logger & logger;
    Poco::AutoPtr<CollectingChannel> channel;
    Poco::Channel::Ptr saved_channel;
    int saved_level;
};

}
