#include <IO/readFloatText.h>

#include <IO/ReadBufferFromMemory.h>
#include <IO/ReadHelpers.h>

#include <support/Hex.h>
#include <support/WindowedInput.h>

#include "ReaderCases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace DB::ErrorCodes
{
extern const int CANNOT_PARSE_NUMBER;
extern const int CANNOT_PARSE_INPUT_ASSERTION_FAILED;
}

namespace
{

using test_support::hex;
using test_support::makeWindowedReader;
using test_support::reader_windows;
using test_support::unread;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/// What a reader must leave: the value (on success), the unread input, and the failure, if any.
struct Case
{
    std::string input;
    double value = 0;
    std::string rest = {};
    int code = 0;
    std::string message = {};
};

Case fails(std::string input, std::string rest)
{
    return {std::move(input), 0, std::move(rest), DB::ErrorCodes::CANNOT_PARSE_NUMBER, "Cannot read floating point value"};
}

Case failsAsWord(std::string input, std::string rest, std::string message)
{
    return {std::move(input), 0, std::move(rest), DB::ErrorCodes::CANNOT_PARSE_INPUT_ASSERTION_FAILED, std::move(message)};
}

/// One strategy's four forms.
struct Strategy
{
    const char * name;
    void (*read_double)(double &, DB::ReadBuffer &);
    bool (*try_read_double)(double &, DB::ReadBuffer &);
    void (*read_float)(float &, DB::ReadBuffer &);
    bool (*try_read_float)(float &, DB::ReadBuffer &);

    template <typename T>
    void read(T & x, DB::ReadBuffer & in) const
    {
        if constexpr (std::is_same_v<T, double>)
            read_double(x, in);
        else
            read_float(x, in);
    }

    template <typename T>
    bool tryRead(T & x, DB::ReadBuffer & in) const
    {
        if constexpr (std::is_same_v<T, double>)
            return try_read_double(x, in);
        else
            return try_read_float(x, in);
    }
};

#define STRATEGY(name, suffix) \
    Strategy \
    { \
        name, DB::readFloatText##suffix<double>, DB::tryReadFloatText##suffix<double>, DB::readFloatText##suffix<float>, \
            DB::tryReadFloatText##suffix<float> \
    }

const Strategy fast = STRATEGY("fast", Fast);
const Strategy precise = STRATEGY("precise", Precise);
const Strategy simple = STRATEGY("simple", Simple);

/// Equal values, the sign of a zero and of a NaN included.
template <typename T>
testing::AssertionResult sameValue(T actual, T expected)
{
    const bool same = std::isnan(expected) ? std::isnan(actual) && std::signbit(actual) == std::signbit(expected)
                                           : actual == expected && std::signbit(actual) == std::signbit(expected);
    if (same)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "read " << actual << ", expected " << expected;
}

/// Both forms of `strategy` on every case in every window: the throwing form fails with the
/// case's code and message, the try form returns false and throws nothing, and both consume
/// the same bytes.
template <typename T>
void checkCases(const Strategy & strategy, const std::vector<Case> & cases)
{
    for (const auto & c : cases)
        for (size_t window : reader_windows)
        {
            SCOPED_TRACE(std::string(strategy.name) + (std::is_same_v<T, float> ? " float" : " double") + " on ["
                         + c.input.substr(0, 40) + "] (" + std::to_string(c.input.size()) + " bytes), window "
                         + std::to_string(window));
            const T expected = static_cast<T>(c.value);

            auto buf = makeWindowedReader(c.input, window);
            T x = 0;
            const auto outcome = io_test::run([&](std::string &, DB::ReadBuffer & in) { strategy.read(x, in); }, *buf);
            EXPECT_EQ(outcome.code, c.code);
            EXPECT_EQ(outcome.message, c.message);
            EXPECT_EQ(hex(outcome.rest), hex(c.rest));
            if (c.code == 0)
            {
                EXPECT_TRUE(sameValue(x, expected));
            }

            auto try_buf = makeWindowedReader(c.input, window);
            T y = 0;
            bool ok = false;
            EXPECT_NO_THROW(ok = strategy.tryRead(y, *try_buf));
            EXPECT_EQ(ok, c.code == 0);
            EXPECT_EQ(hex(unread(*try_buf)), hex(c.rest));
            if (c.code == 0)
            {
                EXPECT_TRUE(sameValue(y, expected));
            }
        }
}

void checkCasesForBothTypes(const Strategy & strategy, const std::vector<Case> & cases)
{
    checkCases<double>(strategy, cases);
    checkCases<float>(strategy, cases);
}

const std::string zeros_400(400, '0');

/// Cases on which the three strategies agree.
std::vector<Case> commonCases()
{
    return {
        {"123", 123},
        {"-0", -0.0},
        {"1.5e3,", 1500, ","},
        {"2.5E-3\t", 0.0025, "\t"},
        {".5", 0.5},
        {"1.", 1},
        {"0.000001", 1e-6},
        {"-12.25 ", -12.25, " "},
        /// Leading zeros take no place among the significant digits, in the exponent neither.
        {"1e00005", 1e5},
        {std::string(22, '0') + "1", 1},
        {"0.0000000000000000000000000123", 1.23e-26},
        /// A zero is zero whatever its exponent.
        {"0e400", 0},
        {"-0.000e-400", -0.0},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0},
        {"1e99999999999999999999", inf},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"inf", inf},
        {"INF,", inf, ","},
        {"Infinity", inf},
        {"-inf", -inf},
        {"nan", nan},
        {"-NaN", -nan},
        {"nanx", nan, "x"},
        fails("", ""),
        fails(".", ""),
        fails("-.", ""),
        fails("abc", "abc"),
        fails("-", ""),
        fails("-x", "x"),
        fails("1e", ""),
        failsAsWord("info", "o", "Cannot parse infinity."),
        failsAsWord("-inx", "x", "Cannot parse infinity."),
        failsAsWord("nax", "x", "Cannot parse NaN."),
    };
}

TEST(ReadFloatTextTest, CasesAllStrategiesShare)
{
    for (const auto * strategy : {&fast, &precise, &simple})
        checkCasesForBothTypes(*strategy, commonCases());
}

/// The fast and the simple strategies read by the same digit loop.
TEST(ReadFloatTextTest, CasesFastAndSimpleShare)
{
    for (const auto * strategy : {&fast, &simple})
        checkCasesForBothTypes(*strategy, {
            /// One sign only; the number ends where its syntax does.
            fails("--5", "-5"),
            fails("e5", "e5"),
            {"1-2", 1, "-2"},
            {"1.2.3", 1.2, ".3"},
            {"1e ", 1, " "},
            {"1ex", 1, "x"},
            /// Padding and exponent meet before scaling.
            {"1" + zeros_400 + "e-395", 1e5},
            {"0." + zeros_400 + "1e400", 0.1},
        });
}

TEST(ReadFloatTextTest, FastStrategy)
{
    checkCasesForBothTypes(fast, {
        /// No '+'.
        fails("+", "+"),
        fails("+5", "+5"),
        fails("-+5", "+5"),
        fails(".e5", "e5"),
        {"1e+", 1, ""},
        {"123456789012345678901234567890e-29", 1.2345678901234567},
    });
}

TEST(ReadFloatTextTest, SimpleStrategy)
{
    checkCasesForBothTypes(simple, {
        {"+5", 5},
        fails("+", ""),
        fails("+-+5", "-+5"),
        {"12inf", 12, "inf"},
    });
}

TEST(ReadFloatTextTest, PreciseStrategy)
{
    /// The longest number it reads, and one more character.
    const std::string longest = "0." + std::string(313, '0') + "1";
    const std::string too_long = "0." + std::string(314, '0') + "1";
    const std::string padded = "1" + zeros_400 + "e-395";
    const std::string spaces(398, ' ');

    checkCasesForBothTypes(precise, {
        {"+5", 5},
        {"--5", -5},
        {"-+5", -5},
        {"-nan", -nan},
        /// Every character that may belong to a number is taken; a number that does not use them
        /// all fails, whether the window holds the whole text or a refill splits it.
        fails("+", ""),
        fails("e5", ""),
        fails(".e5", ""),
        fails("1-2", ""),
        fails("1-2 ", " "),
        fails("1.2.3", ""),
        fails("1e+", ""),
        fails("1ex", "x"),
        fails("1e" + spaces, spaces),
        {"1.5" + spaces, 1.5, spaces},
        {longest, 1e-314},
        {longest + " ", 1e-314, " "},
        fails(too_long, "1"),
        fails(too_long + " ", "1 "),
        fails(padded, padded.substr(316)),
    });
}

TEST(ReadFloatTextTest, PreciseResultDoesNotDependOnTheWindow)
{
    /// The mended faults: "1e" and "1-2" read in place from a large window succeeded where a
    /// small window failed.
    for (const std::string & text : {std::string("1e"), std::string("1-2"), std::string("12.5e-1")})
        for (size_t window : {4, 400})
        {
            SCOPED_TRACE(text + " in a window of " + std::to_string(window));
            const std::string input = text + std::string(500, ' ');
            test_support::ChunkedReader buf(input, window);
            double x = 0;
            const bool ok = DB::tryReadFloatTextPrecise(x, buf);
            EXPECT_EQ(ok, text == "12.5e-1");
            EXPECT_EQ(unread(buf), std::string(500, ' '));
        }
}


/// Distance in representable values, 0 between the two zeros; +∞ is one past the largest finite.
template <typename T>
Int64 ulpDistance(T a, T b)
{
    using Bits = std::conditional_t<std::is_same_v<T, double>, Int64, Int32>;
    const auto ordered = [](T v)
    {
        Bits bits;
        std::memcpy(&bits, &v, sizeof(v));
        return static_cast<Int64>(bits < 0 ? std::numeric_limits<Bits>::min() - bits : bits);
    };
    return std::abs(ordered(a) - ordered(b));
}

/// The simple reader's bound in units in the last place: the roundings of the double that
/// accumulates the 16th to 19th digits can all go one way, and the scaling rounds once more.
constexpr Int64 simple_max_error = 5;

/// A decimal string of the readers' syntax, and what decides whether the fast reader is exact.
struct GeneratedNumber
{
    std::string text;
    int significant_digits = 0;
    Int64 exponent = 0;
};

std::string randomDigits(std::mt19937_64 & rng, size_t count)
{
    std::string digits(count, '0');
    for (auto & c : digits)
        c = static_cast<char>('0' + rng() % 10);
    return digits;
}

GeneratedNumber generateNumber(std::mt19937_64 & rng)
{
    const auto pick = [&](size_t bound) { return static_cast<size_t>(rng() % bound); };
    /// Short mantissas mostly, long ones and heavy zero padding often enough.
    const auto length = [&] { return pick(4) == 0 ? pick(40) : pick(18); };
    const auto padding = [&] { return pick(8) == 0 ? pick(400) : pick(3) == 0 ? pick(4) : 0; };

    GeneratedNumber number;
    std::string integer = std::string(padding(), '0') + randomDigits(rng, length());
    std::string fraction;
    const bool point = pick(2) == 0;
    if (point)
        fraction = std::string(padding(), '0') + randomDigits(rng, length());
    if (integer.empty() && fraction.empty())
        integer = "0";

    Int64 explicit_exponent = 0;
    std::string exponent_text;
    if (pick(2) == 0)
    {
        const size_t magnitude = pick(3) == 0 ? pick(700) : pick(30);
        const bool negative = pick(2) == 0;
        explicit_exponent = negative ? -static_cast<Int64>(magnitude) : static_cast<Int64>(magnitude);
        exponent_text = std::string(pick(2) ? "e" : "E") + (negative ? "-" : pick(2) ? "+" : "")
            + std::string(pick(4) == 0 ? pick(6) : 0, '0') + std::to_string(magnitude);
    }

    number.text = (pick(2) ? "-" : "") + integer + (point ? "." : "") + fraction + exponent_text;

    const std::string digits = integer + fraction;
    const size_t first = digits.find_first_not_of('0');
    number.significant_digits = first == std::string::npos ? 0 : static_cast<int>(digits.size() - first);
    number.exponent = explicit_exponent - static_cast<Int64>(fraction.size());
    return number;
}

template <typename T>
T reference(const std::string & text)
{
    if constexpr (std::is_same_v<T, double>)
        return std::strtod(text.c_str(), nullptr);
    else
        return std::strtof(text.c_str(), nullptr);
}

/// Largest error of each strategy, in units in the last place, over the generated strings.
struct Errors
{
    Int64 fast = 0;
    Int64 simple = 0;
};

template <typename T>
void compareWithStrtod(const GeneratedNumber & number, bool with_terminator, Errors & errors)
{
    const T expected = reference<T>(number.text);
    const std::string input = with_terminator ? number.text + "," : number.text;
    const std::string rest = with_terminator ? "," : "";

    const auto read = [&](const Strategy & strategy, T & x)
    {
        DB::ReadBufferFromMemory buf(input.data(), input.size());
        const bool ok = strategy.tryRead(x, buf);
        if (ok)
        {
            EXPECT_EQ(unread(buf), rest) << strategy.name << " on " << input;
            EXPECT_FALSE(std::isnan(x)) << strategy.name << " on " << input;
            EXPECT_EQ(std::signbit(x), std::signbit(expected)) << strategy.name << " on " << input;
        }
        return ok;
    };

    /// Precise: correctly rounded, or a failure for text longer than it reads.
    T x = 0;
    const bool precise_ok = read(precise, x);
    const size_t length_after_sign = number.text.size() - (number.text.front() == '-');
    EXPECT_EQ(precise_ok, length_after_sign <= 316) << number.text;
    if (precise_ok)
    {
        EXPECT_EQ(ulpDistance(x, expected), 0) << "precise on " << number.text;
    }

    /// Fast: within one unit in the last place; exact for a short mantissa and a small exponent.
    constexpr bool is_double = std::is_same_v<T, double>;
    ASSERT_TRUE(read(fast, x)) << number.text;
    const Int64 fast_error = ulpDistance(x, expected);
    errors.fast = std::max(errors.fast, fast_error);
    EXPECT_LE(fast_error, 1) << "fast on " << number.text;
    const bool exact = number.significant_digits <= (is_double ? 15 : 7)
        && std::abs(number.exponent) <= (is_double ? 22 : 10);
    if (exact)
    {
        EXPECT_EQ(fast_error, 0) << "fast on " << number.text;
    }

    /// Simple: the documented bound.
    ASSERT_TRUE(read(simple, x)) << number.text;
    const Int64 simple_error = ulpDistance(x, expected);
    errors.simple = std::max(errors.simple, simple_error);
    EXPECT_LE(simple_error, simple_max_error) << "simple on " << number.text;
}

TEST(ReadFloatTextTest, AgreesWithStrtod)
{
    std::mt19937_64 rng(20261214);
    Errors double_errors;
    Errors float_errors;
    for (int i = 0; i < 1'000'000; ++i)
    {
        const GeneratedNumber number = generateNumber(rng);
        const bool with_terminator = rng() % 2;
        compareWithStrtod<double>(number, with_terminator, double_errors);
        compareWithStrtod<float>(number, with_terminator, float_errors);
        if (HasFailure())
            break;
    }
    std::cout << "largest errors in ulp: double fast " << double_errors.fast << ", simple " << double_errors.simple
              << "; float fast " << float_errors.fast << ", simple " << float_errors.simple << "\n";
}

double readSimple(const std::string & text)
{
    DB::ReadBufferFromMemory buf(text.data(), text.size());
    double x = 0;
    DB::readFloatTextSimple(x, buf);
    return x;
}

TEST(ReadFloatTextTest, SimpleReachesItsBound)
{
    const struct
    {
        std::string input;
        double value;
    } rows[] = {
        {"9.251606297659461844e77", 9.2516062976594571e+77},
        {"9251606297659461844e59", 9.2516062976594571e+77},
        {"0.9429822763251269824e-298", 9.429822763251265e-299},
    };
    for (const auto & row : rows)
    {
        SCOPED_TRACE(row.input);
        const double x = readSimple(row.input);
        EXPECT_EQ(x, row.value);
        EXPECT_EQ(ulpDistance(x, reference<double>(row.input)), simple_max_error);
    }
}

/// Error of the simple reader relative to the exact value, in units of 2^-53. It hardly depends
/// on the exponent, so a climb over the digits alone finds where the roundings add up.
double simpleRelativeError(const std::string & digits)
{
    const long double exact = std::strtold(digits.c_str(), nullptr);
    return static_cast<double>(std::fabs((readSimple(digits) - exact) / exact) * 0x1p53L);
}

/// Random inputs almost never line up the roundings; a climb toward larger errors does, and the
/// exponent then decides how many units in the last place the relative error makes.
TEST(ReadFloatTextTest, SimpleStaysWithinItsBoundWhereRoundingsAddUp)
{
    std::mt19937_64 rng(20261215);
    Int64 worst = 0;
    std::string worst_text;
    for (int start = 0; start < 100; ++start)
    {
        std::string digits = randomDigits(rng, 19 + rng() % 4);
        double error = simpleRelativeError(digits);
        for (int step = 0; step < 2000; ++step)
        {
            std::string next = digits;
            for (size_t changes = 1 + rng() % 3; changes > 0; --changes)
                next[rng() % next.size()] = static_cast<char>('0' + rng() % 10);
            const double next_error = simpleRelativeError(next);
            if (next_error >= error)
            {
                digits = std::move(next);
                error = next_error;
            }
        }
        for (int exponent = -340; exponent <= 300; ++exponent)
        {
            const std::string text = digits + "e" + std::to_string(exponent);
            const Int64 distance = ulpDistance(readSimple(text), reference<double>(text));
            if (distance > worst)
            {
                worst = distance;
                worst_text = text;
            }
        }
    }
    std::cout << "largest simple error found: " << worst << " ulp, on " << worst_text << "\n";
    EXPECT_LE(worst, simple_max_error) << worst_text;
    EXPECT_GE(worst, simple_max_error) << "the climb no longer reaches the bound";
}

}
