/*
 * Builds an ExecutionStatus from the exception in flight and converts it to and from its text
 * form, whose message stays on one line.
 */
#include <Common/ExecutionStatus.h>

#include <Common/Exception.h>
#include <IO/ReadBufferFromString.h>
#include <IO/ReadHelpers.h>
#include <IO/WriteBufferFromString.h>
#include <IO/WriteHelpers.h>

namespace DB
{

ExecutionStatus ExecutionStatus::fromCurrentException(const std::string & start_of_message)
{
    const std::string prefix = start_of_message.empty() ? "" : start_of_message + ": ";
    // Passing check_embedded_stacktrace without with_stacktrace cuts off any stack trace already
    // embedded in a received message, so the stored text holds no trace.
    return ExecutionStatus(getCurrentExceptionCode(), prefix + getCurrentExceptionMessage(false, true));
}

std::string ExecutionStatus::serializeText() const
{
    WriteBufferFromOwnString out;
    out << code << "\n" << escape << message;
    return out.str();
}

void ExecutionStatus::deserializeText(const std::string & data)
{
    ReadBufferFromString in(data);
    // Fields are read in the order serializeText writes them: the code, the separating line feed,
    // then the escaped message.
    readIntText(code, in);
    assertString("\n", in);
    readEscapedString(message, in);
}

bool ExecutionStatus::tryDeserializeText(const std::string & data)
{
    try
    {
        deserializeText(data);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

}
