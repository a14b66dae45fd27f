/*
 * Implements the length-based tests; each checks the size first, so memcmp never reads before or
 * past the bytes of `s`.
 */
#include <Common/StringUtils/StringUtils.h>

namespace detail
{

bool startsWith(const std::string & s, const char * prefix, size_t prefix_size)
{
    return s.size() >= prefix_size && 0 == memcmp(s.data(), prefix, prefix_size);
}

bool endsWith(const std::string & s, const char * suffix, size_t suffix_size)
{
    return s.size() >= suffix_size && 0 == memcmp(s.data() + s.size() - suffix_size, suffix, suffix_size);
}

}
