#pragma once

#include <cstddef>
#include <string>

/// A byte range that someone else owns.
struct StringRef
{
    const char * data = nullptr;
    size_t size = 0;

    StringRef() = default;
    StringRef(const char * data_, size_t size_) : data(data_), size(size_) {}
    StringRef(const std::string & s) : data(s.data()), size(s.size()) {} /// NOLINT: implicit on purpose
    explicit StringRef(const char * s);

    std::string toString() const { return std::string(data, size); }
};

inline StringRef::StringRef(const char * s) : data(s), size(std::char_traits<char>::length(s))
{
}
