#pragma once

#include <double-conversion/double-conversion.h>

namespace DB
{

/// The process-wide double-to-text converter, built on first use and read-only afterwards.
template <bool emit_decimal_point>
class DoubleConverter
{
public:
    /// Room for the longest text its users convert into, terminating NUL included.
    static constexpr int MAX_REPRESENTATION_LENGTH = 26;

    using BufferType = char[MAX_REPRESENTATION_LENGTH];

    static const double_conversion::DoubleToStringConverter & instance()
    {
        static const double_conversion::DoubleToStringConverter instance(
            (emit_decimal_point ? double_conversion::DoubleToStringConverter::EMIT_TRAILING_DECIMAL_POINT : 0),
            "inf", "nan", 'e', -6, 21, 6, 1);
        return instance;
    }
};

}
