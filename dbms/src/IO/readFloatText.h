#pragma once

#include <IO/ReadHelpers.h>

#include <charconv>
#include <limits>
#include <string>

namespace DB
{

/// Reads a decimal floating-point number: an optional sign, digits with an optional point, an
/// optional exponent, or the words inf, infinity and nan in any case. False, with what was
/// consumed left consumed, when no number stands at the position.
template <typename T>
bool tryReadFloatText(T & x, ReadBuffer & in)
{
    std::string text;
    auto take_digits = [&]
    {
        size_t digits = 0;
        for (; !in.eof() && *in.position() >= '0' && *in.position() <= '9'; ++in.position(), ++digits)
            text.push_back(*in.position());
        return digits;
    };

    bool negative = false;
    if (!in.eof() && (*in.position() == '-' || *in.position() == '+'))
    {
        negative = *in.position() == '-';
        ++in.position();
    }
    if (!in.eof() && (*in.position() == 'i' || *in.position() == 'I'))
    {
        if (!checkStringCaseInsensitive("inf", in))
            return false;
        checkStringCaseInsensitive("inity", in);
        x = negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
        return true;
    }
    if (!in.eof() && (*in.position() == 'n' || *in.position() == 'N'))
    {
        x = std::numeric_limits<T>::quiet_NaN();
        return checkStringCaseInsensitive("nan", in);
    }

    size_t digits = take_digits();
    if (!in.eof() && *in.position() == '.')
    {
        text.push_back('.');
        ++in.position();
        digits += take_digits();
    }
    if (digits == 0)
        return false;
    if (!in.eof() && (*in.position() == 'e' || *in.position() == 'E'))
    {
        ++in.position();
        text.push_back('e');
        if (!in.eof() && (*in.position() == '-' || *in.position() == '+'))
        {
            text.push_back(*in.position());
            ++in.position();
        }
        if (take_digits() == 0)
            return false;
    }

    T value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::invalid_argument)
        return false;
    x = negative ? -value : value;
    return true;
}

}
