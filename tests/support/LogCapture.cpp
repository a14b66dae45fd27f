/*
 * Swaps a logger's channel for a collecting one at trace level and restores the old channel and
 * level on destruction; texts() reads the collected messages.
 */
#include <support/LogCapture.h>

#include <utility>

namespace test_support
{

LogCapture::LogCapture(const std::string & logger_name, CollectingChannel::OnMessage on_message)
    : logger(Poco::Logger::get(logger_name))
    , channel(new CollectingChannel(std::move(on_message)))
    , saved_channel(logger.getChannel())
    , saved_level(logger.getLevel())
{
    // The old channel and level were read in the initialiser list, before these calls replace
    // them.
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_TRACE);
}

LogCapture::~LogCapture()
{
    logger.setChannel(saved_channel);
    logger.setLevel(saved_level);
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> result;
    for (const Poco::Message & message : channel->messages())
        result.push_back(message.getText());
    return result;
}

}
