#pragma once

#include <string>

/// The outcome of an operation, a code of DB::ErrorCodes and a message, as a plain value with a
/// text form: the code in decimal, a line feed, then the message escaped, so that it stays on one
/// line.

namespace DB
{

struct ExecutionStatus
{
    int code = 0;
    std::string message;

    ExecutionStatus() = default;
    explicit ExecutionStatus(int return_code, const std::string & exception_message = "")
        : code(return_code), message(exception_message)
    {
    }

    /// The status of the exception being handled, its message after "<start_of_message>: " when
    /// that is not empty. Call only inside a handler.
    static ExecutionStatus fromCurrentException(const std::string & start_of_message = "");

    std::string serializeText() const;

    /// Reads the text form; throws on malformed text, keeping what was read before.
    void deserializeText(const std::string & data);

    /// As deserializeText, but returns false instead of throwing.
    bool tryDeserializeText(const std::string & data);
};

}
