/*
 * Checks find_first_symbols against std::find_first_of, on random inputs, on a single symbol
 * placed at every position, and on symbols lying just past the given end. Each input sits in a
 * heap block of exactly its size, so a sanitizer build reports any read beyond it. Results are
 * compared as pointers: the first match, or end when nothing matches.
 */
#include <common/find_symbols.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

namespace
{

/// The input in a heap block of exactly its size, so that ASan sees a read past its end.
class ExactBlock
{
public:
    // No spare byte is allocated, and an empty string gives a zero-length block.
    explicit ExactBlock(const std::string & bytes) : size(bytes.size()), data(new char[bytes.size()])
    {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }

    const char * begin() const { return data.get(); }
    const char * end() const { return data.get() + size; }
    char * begin() { return data.get(); }
    char * end() { return data.get() + size; }

private:
    size_t size;
    std::unique_ptr<char[]> data;
};

const char * naiveFind(const char * begin, const char * end, const std::string & symbols)
{
    return std::find_first_of(begin, end, symbols.begin(), symbols.end());
}

const char * findEscapeSymbols(const char * begin, const char * end)
{
    // The eight escape symbols, NUL among them; escape_symbols lists the same set for the naive
    // search.
    return find_first_symbols<'\b', '\f', '\n', '\r', '\t', '\0', '\\', '\''>(begin, end);
}

// The length is given explicitly because the literal contains a NUL, which would otherwise end the
// string after five characters.
const std::string escape_symbols("\b\f\n\r\t\0\\'", 8);

TEST(FindSymbolsTest, RandomInputsMatchNaiveSearch)
{
    const std::string letters = "az";
    const std::string sixteen = "0123456789ABCDEF";
    // A fixed seed makes every failing iteration reproducible.
    std::mt19937 random(424242);
    for (int iteration = 0; iteration < 50000; ++iteration)
    {
        /// Mostly zero bytes and other noise, with symbols sprinkled in at a random density.
        std::string bytes(random() % 80, '\0');
        // density is 0 to 63 out of 256, so at most about a quarter of the bytes are drawn from
        // the symbol list.
        const unsigned density = random() % 64;
        for (char & c : bytes)
        {
            const unsigned kind = random() % 256;
            // Of the remaining bytes, kinds below 128 become zero and the rest get any random
            // value.
            if (kind < density)
                c = "az09F\b\\'"[random() % 8];
            else if (kind < 128)
                c = '\0';
            else
                c = static_cast<char>(random() % 256);
        }

        SCOPED_TRACE("iteration " + std::to_string(iteration));
        const ExactBlock block(bytes);
        ASSERT_EQ(findEscapeSymbols(block.begin(), block.end()), naiveFind(block.begin(), block.end(), escape_symbols));
        ASSERT_EQ((find_first_symbols<'a', 'z'>(block.begin(), block.end())), naiveFind(block.begin(), block.end(), letters));
        ASSERT_EQ((find_first_symbols<'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'>(
                      block.begin(), block.end())),
                  naiveFind(block.begin(), block.end(), sixteen));
    }
}

TEST(FindSymbolsTest, SymbolAtEveryPosition)
{
    // Iterates over all eight symbols, the NUL included, since escape_symbols carries its explicit
    // length.
    for (char symbol : escape_symbols)
    {
        // Sizes 1 to 48 with every offset place the symbol at each position from the start of a
        // block to its very end.
        for (size_t size = 1; size <= 48; ++size)
        {
            for (size_t at = 0; at < size; ++at)
            {
                SCOPED_TRACE("symbol " + std::to_string(symbol) + " at " + std::to_string(at) + " of " + std::to_string(size));
                std::string bytes(size, 'x');
                bytes[at] = symbol;
                ExactBlock block(bytes);
                char * found = find_first_symbols<'\b', '\f', '\n', '\r', '\t', '\0', '\\', '\''>(block.begin(), block.end());
                ASSERT_EQ(found, block.begin() + at);
            }
        }
    }
}

TEST(FindSymbolsTest, SymbolJustPastTheEndIsNotFound)
{
    for (size_t size = 0; size <= 40; ++size)
    {
        SCOPED_TRACE(size);
        std::string bytes(size, 'x');
        // Matching symbols sit directly after end and must not be reported.
        bytes += "'\\\n";
        const ExactBlock block(bytes);
        const char * end = block.begin() + size;
        EXPECT_EQ(findEscapeSymbols(block.begin(), end), end);
        // An empty range must return end.
        EXPECT_EQ(findEscapeSymbols(end, end), end);
    }
}

}
