/*
 * Test utilities shared by the coordination client's tests. They turn hex text into raw bytes and
 * check that an action throws a coordination error with the right two codes and exact message.
 * They also hold the fixed values a statistics record must carry, end a death test's child, and
 * return a name list in sorted order. Each function stands alone and keeps no state.
 */
#include "ZooKeeperTestHelpers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace DB::ErrorCodes
{
extern const int KEEPER_EXCEPTION;
}

namespace zk_test
{

std::string bytes(std::string_view hex_text)
{
    std::string result;
    std::string digits;
    for (char c : hex_text)
    {
        // Separators are skipped even inside a pair, so "0 F" still gives one byte.
        if (c == ' ' || c == ',' || c == '\n')
            continue;
        digits += c;
        if (digits.size() == 2)
        {
            // Each completed pair is read in base 16: "0F" gives byte 15.
            result += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    // A single leftover digit means the text held an odd count of digits.
    if (!digits.empty())
        throw std::invalid_argument("odd number of hex digits in: " + std::string(hex_text));
    return result;
}

testing::AssertionResult throwsKeeperException(const std::function<void()> & action, int32_t code, const std::string & message)
{
    // Coordination::Exception is caught before DB::Exception because it is also one, as the cast
    // below shows. Any other exception type escapes to the caller.
    try
    {
        action();
    }
    catch (const Coordination::Exception & e)
    {
        const int db_code = static_cast<const DB::Exception &>(e).code();
        if (e.code == code && db_code == DB::ErrorCodes::KEEPER_EXCEPTION && e.message() == message)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "threw error " << e.code << " (DB code " << db_code << ") \"" << e.message()
                                           << "\", expected error " << code << " \"" << message << "\"";
    }
    catch (const DB::Exception & e)
    {
        return testing::AssertionFailure() << "threw DB::Exception " << e.code() << " \"" << e.message() << "\"";
    }
    return testing::AssertionFailure() << "did not throw";
}

void expectGoldenStat(const Coordination::Stat & stat)
{
    EXPECT_EQ(stat.czxid, 0x100000002);
    EXPECT_EQ(stat.mzxid, -3);
    EXPECT_EQ(stat.ctime, 1700000000000);
    EXPECT_EQ(stat.mtime, 1700000000001);
    EXPECT_EQ(stat.version, 5);
    EXPECT_EQ(stat.cversion, 6);
    EXPECT_EQ(stat.aversion, -7);
    EXPECT_EQ(stat.ephemeralOwner, 0x123456789ABCDEF0);
    EXPECT_EQ(stat.dataLength, 9);
    EXPECT_EQ(stat.numChildren, 10);
    EXPECT_EQ(stat.pzxid, 0x7FFFFFFFFFFFFFFF);
}

void exitChild(const std::string & failure)
{
    if (!failure.empty())
    {
        std::cerr << failure << "\n";
        std::_Exit(1);
    }
    ::alarm(static_cast<unsigned>(reply_limit.count()));
    std::exit(0);
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

}
