#include <IO/UTF8Validation.h>

#include <IO/tests/UTF8BlockEdgeInputs.h>
#include <support/Hex.h>

#include <Poco/UTF8Encoding.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

/// The one-sequence check against the library's, and the block scans against a plain scan one
/// sequence at a time, with faults placed at every offset of the blocks of 16 bytes, of their
/// pairs and of the blocks of 64 bytes that the scans step by.

namespace
{

using namespace std::string_literals;
using test_support::hex;

bool pocoLegal(const std::string & bytes)
{
    const auto * p = reinterpret_cast<const unsigned char *>(bytes.data());
    return Poco::UTF8Encoding::isLegal(p, static_cast<int>(bytes.size()));
}

/// The checks that the fast paths use: by the table of lengths and `isLegalUTF8`, and by
/// `lead_bytes` as the branch-free repair reads it.
bool ourLegal(const std::string & bytes)
{
    const auto * p = reinterpret_cast<const UInt8 *>(bytes.data());
    const bool by_length = DB::UTF8::isLegalUTF8(p, bytes.size());
    const DB::UTF8::LeadByte & lead = DB::UTF8::lead_bytes[p[0]];
    bool by_lead = lead.length == bytes.size();
    for (size_t i = 1; i < bytes.size(); ++i)
        by_lead = by_lead
            && (i == 1 ? static_cast<UInt8>(p[1] - lead.second_min) <= lead.second_span : DB::UTF8::isContinuation(p[i]));
    EXPECT_EQ(by_length, by_lead) << "[" << hex(bytes) << "]";
    return by_length;
}

TEST(UTF8ValidationTest, SequenceCheckAgreesWithTheLibrary)
{
    /// Every sequence of 1 to 3 bytes, and of 4 bytes with every first and second byte and the
    /// edges of the continuation range after them; each with the length its first byte announces.
    const std::string tails = "\x00\x41\x7F\x80\x81\xBE\xBF\xC0\xC2\xE0\xF0\xFF"s;
    for (int a = 0; a < 256; ++a)
    {
        const auto first = static_cast<char>(a);
        const size_t length = DB::length_of_utf8_sequence[static_cast<UInt8>(a)];
        if (length > 4)
        {
            EXPECT_EQ(DB::UTF8::lead_bytes[static_cast<UInt8>(a)].length, 0) << a;
            continue;
        }
        std::vector<std::string> sequences;
        if (length == 1)
            sequences.push_back({first});
        for (int b = 0; b < 256 && length >= 2; ++b)
        {
            const auto second = static_cast<char>(b);
            if (length == 2)
                sequences.push_back({first, second});
            for (int c = 0; c < 256 && length == 3; ++c)
                sequences.push_back({first, second, static_cast<char>(c)});
            if (length == 4)
                for (char c : tails)
                    for (char d : tails)
                        sequences.push_back({first, second, c, d});
        }
        for (const std::string & sequence : sequences)
            ASSERT_EQ(ourLegal(sequence), pocoLegal(sequence)) << "[" << hex(sequence) << "]";
    }
}

/// One sequence at a time, straight from `isLegalUTF8`.
size_t modelPrefixLength(const std::string & s)
{
    size_t i = 0;
    while (i < s.size())
    {
        const auto * p = reinterpret_cast<const UInt8 *>(s.data() + i);
        const size_t length = DB::length_of_utf8_sequence[*p];
        if (length > 4 || i + length > s.size() || !DB::UTF8::isLegalUTF8(p, length))
            break;
        i += length;
    }
    return i;
}

class UTF8ValidationBlockWidthTest : public test_support::BlockWidthTest
{
};

INSTANTIATE_TEST_SUITE_P(Widths, UTF8ValidationBlockWidthTest, test_support::all_block_widths, test_support::blockWidthName);

TEST_P(UTF8ValidationBlockWidthTest, PrefixStopsAtTheFirstFaultWhereverItIs)
{
    const std::vector<std::string> inputs = test_support::blockEdgeInputs();
    ASSERT_FALSE(inputs.empty());

    for (const std::string & input : inputs)
    {
        const size_t expected = modelPrefixLength(input);
        ASSERT_EQ(DB::UTF8::wellFormedPrefixLength(input.data(), input.size()), expected) << "[" << hex(input) << "]";

        /// The copy writes within its room, which is exactly the input's size here.
        std::vector<char> out(input.size());
        ASSERT_EQ(DB::UTF8::copyWellFormedPrefix(input.data(), input.size(), out.data()), expected) << "[" << hex(input) << "]";
        ASSERT_EQ(std::string(out.data(), expected), input.substr(0, expected)) << "[" << hex(input) << "]";
    }
}

}
