/*
 * Inline wrappers that take the length of the prefix or suffix from strlen or std::string::size
 * and pass it to the detail functions.
 */
#pragma once

#include <cstring>
#include <string>

/// Byte-wise prefix and suffix tests. An empty prefix or suffix always matches.

namespace detail
{
    bool startsWith(const std::string & s, const char * prefix, size_t prefix_size);
    bool endsWith(const std::string & s, const char * suffix, size_t suffix_size);
}

inline bool startsWith(const std::string & s, const char * prefix)
{
    // `prefix` must be NUL-terminated; the std::string overload also compares embedded NUL bytes.
    return detail::startsWith(s, prefix, strlen(prefix));
}

inline bool startsWith(const std::string & s, const std::string & prefix)
{
    return detail::startsWith(s, prefix.data(), prefix.size());
}

inline bool endsWith(const std::string & s, const char * suffix)
{
    return detail::endsWith(s, suffix, strlen(suffix));
}
