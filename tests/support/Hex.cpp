/*
 * Spells each byte as two hexadecimal digits, spaces between bytes.
 */
#include <support/Hex.h>

namespace test_support
{

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes)
    {
        if (!out.empty())
            out += ' ';
        // The high four bits pick the first digit: byte 171 gives 10 and 11, so "AB".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}
