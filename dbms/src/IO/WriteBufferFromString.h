#pragma once

#include <IO/WriteBufferFromVector.h>

#include <string>

namespace DB
{

namespace detail
{
    /// Constructs the string before the writer over it, and destroys it after.
    struct StringHolder
    {
        std::string value;
    };
}

/// Composes text in memory: write into it, then take `str()`.
class WriteBufferFromOwnString : public detail::StringHolder, public WriteBufferFromVector<std::string>
{
public:
    WriteBufferFromOwnString() : WriteBufferFromVector<std::string>(value) {}

    /// Finishes the writer; the text written so far.
    std::string & str()
    {
        finish();
        return value;
    }
};

}
