#include <IO/ReadException.h>

#include <IO/ReadBinary.h>

#include <Common/Exception.h>

#include <memory>
#include <vector>

namespace DB
{

namespace ErrorCodes
{
    extern const int TOO_DEEP_RECURSION;
}

namespace
{
    constexpr size_t max_nested_records = 100;

    struct Record
    {
        Int32 code = 0;
        std::string message;
    };

    std::string composeMessage(
        const std::string & additional_message, const std::string & name, const std::string & message, const std::string & stack_trace)
    {
        std::string out;
        if (!additional_message.empty())
            out += additional_message + ". ";
        if (name != "DB::Exception")
            out += name + ". ";
        out += message + ".";
        if (!stack_trace.empty())
            out += " Stack trace:\n\n" + stack_trace;
        return out;
    }
}

void readException(Exception & e, ReadBuffer & buf, const std::string & additional_message)
{
    /// The whole chain is read before any exception is built, so that each level is linked to the
    /// one below it once, innermost first.
    std::vector<Record> records;
    for (bool has_nested = true; has_nested;)
    {
        if (records.size() == max_nested_records + 1)
            throw Exception("Exception record nested deeper than " + std::to_string(max_nested_records) + " levels",
                            ErrorCodes::TOO_DEEP_RECURSION);

        Record record;
        std::string name;
        std::string message;
        std::string stack_trace;
        readBinary(record.code, buf);
        readBinary(name, buf);
        readBinary(message, buf);
        readBinary(stack_trace, buf);
        readBinary(has_nested, buf);
        record.message = composeMessage(records.empty() ? additional_message : std::string(), name, message, stack_trace);
        records.push_back(std::move(record));
    }

    auto chain = std::make_unique<Exception>(records.back().message, records.back().code);
    for (auto it = std::next(records.rbegin()); it != records.rend(); ++it)
        chain = std::make_unique<Exception>(it->message, *chain, it->code);
    e = *chain;
}

void readAndThrowException(ReadBuffer & buf, const std::string & additional_message)
{
    Exception e;
    readException(e, buf, additional_message);
    e.rethrow();
    __builtin_unreachable();
}

}
