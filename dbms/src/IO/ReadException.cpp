#include <IO/ReadException.h>

#include <IO/ReadBinary.h>

#include <Common/Exception.h>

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
            out.append(additional_message).append(". ");
        if (name != "DB::Exception")
            out.append(name).append(". ");
        out.append(message).append(".");
        if (!stack_trace.empty())
            out.append(" Stack trace:\n\n").append(stack_trace);
        return out;
    }
}

void readException(Exception & e, ReadBuffer & buf, const std::string & additional_message)
{
    /// The whole chain is read before any exception is built: `e` changes only on success.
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

    /// Poco::Exception takes a nested exception only by cloning it, so linking the chain from the
    /// innermost record out would copy everything below each level again. Instead each level is
    /// built with an empty placeholder below it, which the next level then overwrites in place.
    auto make_level = [&](size_t i)
    {
        return i + 1 < records.size() ? Exception(records[i].message, Exception(), records[i].code)
                                      : Exception(records[i].message, records[i].code);
    };
    Exception result = make_level(0);
    Poco::Exception * level = &result;
    for (size_t i = 1; i < records.size(); ++i)
    {
        auto * placeholder = const_cast<Poco::Exception *>(level->nested());
        *placeholder = make_level(i);
        level = placeholder;
    }
    e = result;
}

void readAndThrowException(ReadBuffer & buf, const std::string & additional_message)
{
    Exception e;
    readException(e, buf, additional_message);
    e.rethrow();
    __builtin_unreachable();
}

}
