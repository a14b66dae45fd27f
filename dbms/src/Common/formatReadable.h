#pragma once

#include <string>

namespace DB
{
class WriteBuffer;
}

/// Short human-readable forms of byte counts and quantities: the value scaled into its unit,
/// with `precision` decimals, then the unit after a blank ("1.50 MiB", "12.00 KB",
/// "1.50 million"). Negative values take the unit of their magnitude. Values the converter
/// refuses (10^60 or more after scaling) and a precision below 0 or above 60 throw
/// CANNOT_PRINT_FLOAT_OR_DOUBLE_NUMBER.

void formatReadableSizeWithBinarySuffix(double value, DB::WriteBuffer & out, int precision = 2);
std::string formatReadableSizeWithBinarySuffix(double value, int precision = 2);

void formatReadableSizeWithDecimalSuffix(double value, DB::WriteBuffer & out, int precision = 2);
std::string formatReadableSizeWithDecimalSuffix(double value, int precision = 2);

void formatReadableQuantity(double value, DB::WriteBuffer & out, int precision = 2);
std::string formatReadableQuantity(double value, int precision = 2);
