#include <IO/readFloatText.h>

#include <IO/ReadHelpers.h>

#include <Common/Exception.h>

#include <common/shift10.h>

#include <double-conversion/double-conversion.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_PARSE_NUMBER;
    extern const int CANNOT_PARSE_INPUT_ASSERTION_FAILED;
}

namespace
{

bool isWordCharASCII(char c)
{
    return isNumericASCII(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

/// 'i', 'I', 'n' or 'N': the first letter of the infinity or the NaN word.
bool beginsWord(char c)
{
    const char lower = static_cast<char>(c | 0x20);
    return lower == 'i' || lower == 'n';
}

bool isExponentLetter(char c)
{
    return (c | 0x20) == 'e';
}

template <bool throw_exception>
bool fail()
{
    if constexpr (throw_exception)
        throw Exception("Cannot read floating point value", ErrorCodes::CANNOT_PARSE_NUMBER);
    return false;
}

/// Reads the word at the position, which begins with one of its letters.
template <typename T, bool throw_exception>
bool readInfinityOrNaN(T & x, bool negative, ReadBuffer & in)
{
    if ((*in.position() | 0x20) == 'i')
    {
        if (!assertOrParseInfinity<throw_exception>(in))
            return false;
        x = std::numeric_limits<T>::infinity();
    }
    else
    {
        if (!assertOrParseNaN<throw_exception>(in))
            return false;
        x = std::numeric_limits<T>::quiet_NaN();
    }
    if (negative)
        x = -x;
    return true;
}


/// More significant digits than 19 cannot change a double by more than a part in 10^18, and 19
/// digits always fit a UInt64.
constexpr int max_significant_digits = 19;

/// The digits of a number as value × 10^exponent. Leading zeros are not significant and cost no
/// digit; digits beyond the significant ones are counted in the exponent, so that zero padding of
/// any length and a large explicit exponent meet before any scaling.
template <typename Accumulator>
struct Mantissa
{
    Accumulator value = 0;
    int significant_digits = 0;
    Int64 exponent = 0;
    bool any_digit = false;
};

/// Consumes a run of digits of the integer part or of the fraction, window by window: first the
/// leading zeros, then the digits that are kept, then the ones beyond them.
template <bool after_point, typename Accumulator>
[[gnu::always_inline]] inline void readMantissaDigits(Mantissa<Accumulator> & m, ReadBuffer & in)
{
    while (!in.eof())
    {
        char * const begin = in.position();
        char * const end = in.buffer().end();
        char * p = begin;

        if (m.significant_digits == 0)
        {
            while (p != end && *p == '0')
                ++p;
            if constexpr (after_point)
                m.exponent -= p - begin;
        }

        char * const kept_end = p + std::min<ptrdiff_t>(end - p, max_significant_digits - m.significant_digits);
        char * const kept_begin = p;
        /// In a local: the bytes read through char * could alias the member, which would then
        /// go through memory on every digit.
        Accumulator value = m.value;
        if constexpr (std::is_same_v<Accumulator, UInt64>)
        {
            constexpr UInt64 scales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
            while (kept_end - p >= 8)
            {
                UInt64 chunk;
                std::memcpy(&chunk, p, sizeof(chunk));
                const size_t count = impl::leadingDigitCount(chunk);
                if (count == 0)
                    break;
                value = value * scales[count] + impl::leadingDigitsValue(chunk, count);
                p += count;
                if (count < sizeof(chunk))
                    break;
            }
        }
        for (; p != kept_end && isNumericASCII(*p); ++p)
            value = value * 10 + static_cast<unsigned>(*p - '0');
        m.value = value;
        m.significant_digits += static_cast<int>(p - kept_begin);
        if constexpr (after_point)
            m.exponent -= p - kept_begin;

        if (p == kept_end)
        {
            char * const dropped_begin = p;
            while (p != end && isNumericASCII(*p))
                ++p;
            if constexpr (!after_point)
                m.exponent += p - dropped_begin;
        }

        m.any_digit |= p != begin;
        in.position() = p;
        if (p != end)
            return;
    }
}

/// An exponent larger than this scales any mantissa out of every floating-point range; stopping
/// there keeps the sum with the mantissa's own exponent from overflowing.
constexpr Int64 exponent_saturation = 1'000'000'000;

/// The exponent after its letter: an optional sign and digits; no digit reads as 0.
Int64 readExponent(ReadBuffer & in)
{
    bool negative = false;
    if (!in.eof() && (*in.position() == '-' || *in.position() == '+'))
    {
        negative = *in.position() == '-';
        ++in.position();
    }
    Int64 exponent = 0;
    while (!in.eof() && isNumericASCII(*in.position()))
    {
        if (exponent < exponent_saturation)
            exponent = exponent * 10 + (*in.position() - '0');
        ++in.position();
    }
    return negative ? -exponent : exponent;
}

/// value × 10^exponent for a value from 1 to 10^20 and any exponent. The table of shift10 ends
/// at 10^-323, while a many-digit mantissa still reaches the subnormals from 10^-342: such
/// exponents are applied in two steps, the first keeping the value normal.
template <typename T, typename Accumulator>
T scale(Accumulator value, Int64 exponent)
{
    constexpr Int64 two_step_below = -323;
    constexpr Int64 zero_below = -343;
    constexpr int first_step = 35;

    double result;
    if (exponent < zero_below)
        result = 0;
    else if (exponent < two_step_below)
        result = shift10(shift10(value, static_cast<int>(exponent) + first_step), -first_step);
    else
        result = shift10(value, static_cast<int>(std::min<Int64>(exponent, 400)));
    return static_cast<T>(result);
}

/// Powers of ten that double (up to 10^22) and float (up to 10^10) hold exactly.
constexpr double exact_powers_of_ten[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

/// A mantissa and a power of ten that T holds exactly give the correctly rounded value with one
/// multiplication or division; anything else is scaled in extended precision.
template <typename T>
[[gnu::always_inline]] inline T toFloat(const Mantissa<UInt64> & m)
{
    if (m.value == 0)
        return 0;
    constexpr UInt64 max_exact_mantissa = UInt64{1} << std::numeric_limits<T>::digits;
    constexpr Int64 max_exact_exponent = std::is_same_v<T, float> ? 10 : 22;
    if (m.value <= max_exact_mantissa && m.exponent >= -max_exact_exponent && m.exponent <= max_exact_exponent)
    {
        const auto value = static_cast<T>(m.value);
        const auto power = static_cast<T>(exact_powers_of_ten[m.exponent < 0 ? -m.exponent : m.exponent]);
        return m.exponent < 0 ? value / power : value * power;
    }
    return scale<T>(m.value, m.exponent);
}

template <typename T>
[[gnu::always_inline]] inline T toFloat(const Mantissa<double> & m)
{
    return m.value == 0 ? 0 : scale<T>(m.value, m.exponent);
}

/// The fast and the simple readers: an optional sign, the infinity or NaN word or digits with
/// at most one '.', then an optional exponent. They differ in what accumulates the digits (an
/// integer that scales exactly, or naively a double) and in whether a '+' may stand first.
template <typename T, typename Accumulator, bool accept_plus, bool throw_exception>
bool readFloatTextDecimalImpl(T & x, ReadBuffer & in)
{
    x = 0;
    if (in.eof())
        return fail<throw_exception>();

    const bool negative = *in.position() == '-';
    if (negative || (accept_plus && *in.position() == '+'))
    {
        ++in.position();
        if (in.eof())
            return fail<throw_exception>();
    }

    Mantissa<Accumulator> m;
    readMantissaDigits<false>(m, in);
    if (!m.any_digit && !in.eof() && beginsWord(*in.position()))
        return readInfinityOrNaN<T, throw_exception>(x, negative, in);

    if (!in.eof() && *in.position() == '.')
    {
        ++in.position();
        readMantissaDigits<true>(m, in);
    }
    if (!m.any_digit)
        return fail<throw_exception>();

    if (!in.eof() && isExponentLetter(*in.position()))
    {
        ++in.position();
        if (in.eof())
            return fail<throw_exception>();
        m.exponent += readExponent(in);
    }

    x = toFloat<T>(m);
    if (negative)
        x = -x;
    return true;
}

bool isNumberCharacter(char c)
{
    return isNumericASCII(c) || c == '+' || c == '-' || c == '.' || isExponentLetter(c);
}

/// The number characters at the position: read in place when the window holds all of them,
/// otherwise copied across refills.
template <typename T, bool throw_exception>
bool readFloatTextPreciseImpl(T & x, ReadBuffer & buf)
{
    /// Longer text would need memory of its own: it fails, in whatever windows it comes.
    static constexpr int MAX_LENGTH = 316;

    static const double_conversion::StringToDoubleConverter converter(
        double_conversion::StringToDoubleConverter::ALLOW_TRAILING_JUNK, 0.0, 0.0, nullptr, nullptr);

    if (buf.eof())
        return fail<throw_exception>();

    bool negative = false;
    while (*buf.position() == '-')
    {
        negative = true;
        ++buf.position();
        if (buf.eof())
            return fail<throw_exception>();
    }
    if (beginsWord(*buf.position()))
        return readInfinityOrNaN<T, throw_exception>(x, negative, buf);

    const char * text;
    int length = 0;
    char tmp_buf[MAX_LENGTH];

    char * end = buf.position();
    while (end != buf.buffer().end() && isNumberCharacter(*end))
        ++end;
    if (end != buf.buffer().end() && end - buf.position() <= MAX_LENGTH)
    {
        text = buf.position();
        length = static_cast<int>(end - buf.position());
        buf.position() = end;
    }
    else
    {
        while (!buf.eof() && isNumberCharacter(*buf.position()))
        {
            if (length == MAX_LENGTH)
                return fail<throw_exception>();
            tmp_buf[length++] = *buf.position();
            ++buf.position();
        }
        text = tmp_buf;
    }

    int processed = 0;
    if constexpr (std::is_same_v<T, double>)
        x = converter.StringToDouble(text, length, &processed);
    else
        x = converter.StringToFloat(text, length, &processed);

    /// The converter stops at the first character that does not continue a number ("1e", "1-2").
    if (length == 0 || processed != length)
        return fail<throw_exception>();
    if (negative)
        x = -x;
    return true;
}

}


bool parseInfinity(ReadBuffer & buf)
{
    if (!checkStringCaseInsensitive("inf", buf))
        return false;
    if (buf.eof() || !isWordCharASCII(*buf.position()))
        return true;
    return checkStringCaseInsensitive("inity", buf);
}

bool parseNaN(ReadBuffer & buf)
{
    return checkStringCaseInsensitive("nan", buf);
}

void assertInfinity(ReadBuffer & buf)
{
    if (!parseInfinity(buf))
        throw Exception("Cannot parse infinity.", ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED);
}

void assertNaN(ReadBuffer & buf)
{
    if (!parseNaN(buf))
        throw Exception("Cannot parse NaN.", ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED);
}


template <typename T>
void readFloatTextPrecise(T & x, ReadBuffer & in)
{
    readFloatTextPreciseImpl<T, true>(x, in);
}

template <typename T>
bool tryReadFloatTextPrecise(T & x, ReadBuffer & in)
{
    return readFloatTextPreciseImpl<T, false>(x, in);
}

template <typename T>
void readFloatTextFast(T & x, ReadBuffer & in)
{
    readFloatTextDecimalImpl<T, UInt64, false, true>(x, in);
}

template <typename T>
bool tryReadFloatTextFast(T & x, ReadBuffer & in)
{
    return readFloatTextDecimalImpl<T, UInt64, false, false>(x, in);
}

template <typename T>
void readFloatTextSimple(T & x, ReadBuffer & in)
{
    readFloatTextDecimalImpl<T, double, true, true>(x, in);
}

template <typename T>
bool tryReadFloatTextSimple(T & x, ReadBuffer & in)
{
    return readFloatTextDecimalImpl<T, double, true, false>(x, in);
}

#define INSTANTIATE(T) \
    template void readFloatTextPrecise<T>(T & x, ReadBuffer & in); \
    template bool tryReadFloatTextPrecise<T>(T & x, ReadBuffer & in); \
    template void readFloatTextFast<T>(T & x, ReadBuffer & in); \
    template bool tryReadFloatTextFast<T>(T & x, ReadBuffer & in); \
    template void readFloatTextSimple<T>(T & x, ReadBuffer & in); \
    template bool tryReadFloatTextSimple<T>(T & x, ReadBuffer & in);

INSTANTIATE(float)
INSTANTIATE(double)

#undef INSTANTIATE

}
