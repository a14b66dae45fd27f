/*
 * Scales a double down into the largest unit its magnitude reaches and writes it in fixed
 * notation, followed by that unit's suffix. The three WriteBuffer overloads each pick a unit table
 * and a divisor and hand them to the shared template: 1024 for binary sizes, 1000 for decimal
 * sizes and for quantities. The string overloads run the same writer into an owned string buffer
 * and return what it holds. The number is converted into a stack buffer before anything reaches
 * `out`, so a refused conversion writes nothing.
 */
#include <Common/formatReadable.h>

#include <Common/Exception.h>
#include <IO/DoubleConverter.h>
#include <IO/WriteBufferFromString.h>

#include <cmath>
#include <iterator>

namespace DB::ErrorCodes
{
    extern const int CANNOT_PRINT_FLOAT_OR_DOUBLE_NUMBER;
}

namespace
{

using double_conversion::DoubleToStringConverter;

constexpr int max_precision = 60;

template <size_t units_size>
void formatReadable(double value, DB::WriteBuffer & out, int precision, const char * const (&units)[units_size], double delimiter)
{
    size_t i = 0;
    // Divides until the magnitude drops below the divisor or the last unit is reached. For
    // example, 1572864 with 1024 goes 1572864 → 1536 → 1.5, so i = 2 and the suffix is " MiB". The
    // i + 1 bound keeps i a valid index, so values past the largest unit stay in it with a large
    // number. fabs lets negative values scale by their magnitude.
    for (; i + 1 < units_size && std::fabs(value) >= delimiter; ++i)
        value /= delimiter;

    /// Room for any text the converter accepts to produce: sign, 60 digits, point, 60 decimals.
    char buffer[1 + DoubleToStringConverter::kMaxFixedDigitsBeforePoint + 1 + DoubleToStringConverter::kMaxFixedDigitsAfterPoint + 1];
    double_conversion::StringBuilder builder{buffer, sizeof(buffer)};

    /// Newer converters accept up to 100 decimals; the refusal above 60 must not depend on that.
    /// A negative precision trips the converter's assertion instead of a refusal.
    if (precision < 0 || precision > max_precision || !DB::DoubleConverter<false>::instance().ToFixed(value, precision, &builder))
        throw DB::Exception("Cannot print float or double number", DB::ErrorCodes::CANNOT_PRINT_FLOAT_OR_DOUBLE_NUMBER);

    // position() after ToFixed is the count of characters written into buffer; no terminating zero
    // is relied on.
    const int length = builder.position();
    out.write(buffer, static_cast<size_t>(length));
    out.write(units[i], strlen(units[i]));
}

const char * const binary_units[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB", " EiB", " ZiB", " YiB"};
const char * const decimal_units[] = {" B", " KB", " MB", " GB", " TB", " PB", " EB", " ZB", " YB"};
// The first entry is empty, so a count below 1000 gets no suffix. Counts of 10^18 and above stay
// in " quadrillion", e.g. "1000.00 quadrillion".
const char * const quantity_units[] = {"", " thousand", " million", " billion", " trillion", " quadrillion"};

// Runs the writer against a fresh string-backed buffer and returns its contents; an exception from
// the writer propagates and no string is built.
template <typename Write>
std::string toReadableString(Write && write)
{
    DB::WriteBufferFromOwnString out;
    write(out);
    return out.str();
}

}

void formatReadableSizeWithBinarySuffix(double value, DB::WriteBuffer & out, int precision)
{
    formatReadable(value, out, precision, binary_units, 1024);
}

void formatReadableSizeWithDecimalSuffix(double value, DB::WriteBuffer & out, int precision)
{
    formatReadable(value, out, precision, decimal_units, 1000);
}

void formatReadableQuantity(double value, DB::WriteBuffer & out, int precision)
{
    formatReadable(value, out, precision, quantity_units, 1000);
}

std::string formatReadableSizeWithBinarySuffix(double value, int precision)
{
    return toReadableString([&](DB::WriteBuffer & out) { formatReadableSizeWithBinarySuffix(value, out, precision); });
}

std::string formatReadableSizeWithDecimalSuffix(double value, int precision)
{
    return toReadableString([&](DB::WriteBuffer & out) { formatReadableSizeWithDecimalSuffix(value, out, precision); });
}

std::string formatReadableQuantity(double value, int precision)
{
    return toReadableString([&](DB::WriteBuffer & out) { formatReadableQuantity(value, out, precision); });
}
