#include <support/LogCapture.h>

namespace test_support
{

LogCapture::LogCapture(const std::string & logger_name)
    : logger(Poco::Logger::get(logger_name)), saved_channel(logger.getChannel()), saved_level(logger.getLevel())
{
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
