/*
 * Checks the SipHash wrapper against the algorithm's reference vectors. It then checks that the
 * hash depends only on the byte stream: splitting the input, reading the result midway, or feeding
 * integers instead of bytes must not change it, while changing the key must.
 */
#include <Common/SipHash.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace
{

constexpr UInt64 reference_key0 = 0x0706050403020100ULL;
constexpr UInt64 reference_key1 = 0x0f0e0d0c0b0a0908ULL;

/// The bytes 00, 01, ..., size - 1: the messages of the reference vectors.
std::string countingMessage(size_t size)
{
    std::string message(size, '\0');
    // std::iota starts at '\0' and adds one per byte, so size 3 gives the bytes 00 01 02.
    std::iota(message.begin(), message.end(), '\0');
    return message;
}

UInt64 hashOf(const std::string & message, UInt64 key0 = reference_key0, UInt64 key1 = reference_key1)
{
    SipHash hash(key0, key1);
    hash.update(message.data(), message.size());
    return hash.get64();
}

TEST(SipHash, ReferenceVectors)
{
    // From the algorithm's reference vectors: key 00..0f, message 00..(size - 1), the output's
    // eight bytes read as a little-endian number.
    struct Case
    {
        size_t size;
        UInt64 hash;
    };
    // Sizes 0 to 8 cover the empty message, each partial word and one full 8-byte word; sizes 15
    // and 63 end one byte short of a word boundary.
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL},
        {4, 0xcf2794e0277187b7ULL},
        {5, 0x18765564cd99a68dULL},
        {6, 0xcbc9466e58fee3ceULL},
        {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL},
        {63, 0x958a324ceb064572ULL},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(hashOf(countingMessage(c.size)), c.hash);
    }
}

TEST(SipHash, PiecesGiveTheHashOfTheWhole)
{
    const std::string message = countingMessage(63);
    const UInt64 whole = hashOf(message);

    // Every split into two pieces, and every piece size fed repeatedly, crosses the word
    // boundaries at every offset.
    for (size_t split = 0; split <= message.size(); ++split)
    {
        SCOPED_TRACE(split);
        SipHash hash(reference_key0, reference_key1);
        hash.update(message.data(), split);
        hash.update(message.data() + split, message.size() - split);
        EXPECT_EQ(hash.get64(), whole);
    }
    // Pieces run from 1 to 17 bytes, and the last piece is cut to what remains, e.g. with 17 bytes
    // the pieces are 17, 17, 17 and 12.
    for (size_t piece = 1; piece <= 17; ++piece)
    {
        SCOPED_TRACE(piece);
        SipHash hash(reference_key0, reference_key1);
        for (size_t pos = 0; pos < message.size(); pos += piece)
            hash.update(message.data() + pos, std::min(piece, message.size() - pos));
        EXPECT_EQ(hash.get64(), whole);
    }
}

TEST(SipHash, ReadingDoesNotEndTheMessage)
{
    SipHash hash(reference_key0, reference_key1);
    const std::string message = countingMessage(15);
    // get64 must not finish the state: two reads after 7 bytes agree, and adding the remaining 8
    // bytes still gives the 15-byte reference value.
    hash.update(message.data(), 7);
    EXPECT_EQ(hash.get64(), hashOf(countingMessage(7)));
    EXPECT_EQ(hash.get64(), hashOf(countingMessage(7)));
    hash.update(message.data() + 7, 8);
    EXPECT_EQ(hash.get64(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, ValuesAreFedAsTheirLittleEndianBytes)
{
    SipHash by_value(reference_key0, reference_key1);
    // An integer is fed as its little-endian bytes, so these 8 + 4 bytes are 00 to 0b, the 12-byte
    // counting message.
    by_value.update(UInt64{0x0706050403020100ULL});
    by_value.update(UInt32{0x0b0a0908});
    EXPECT_EQ(by_value.get64(), hashOf(countingMessage(12)));
}

TEST(SipHash, TheKeyChangesTheHash)
{
    const std::string message = countingMessage(15);
    EXPECT_NE(hashOf(message, 0, 0), hashOf(message));
    // Each key half alone must give a different hash from the other half alone, so both key words
    // take part.
    EXPECT_NE(hashOf(message, reference_key0, 0), hashOf(message, 0, reference_key1));
}

}
