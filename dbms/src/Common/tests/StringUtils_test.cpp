/*
 * Checks startsWith and endsWith in their std::string, C-string and pointer-plus-length forms.
 * Every prefix and suffix of a few strings must match, including the empty one, while a set of
 * near misses must not. Embedded NUL bytes count as ordinary bytes, except where a C string stops
 * at the first one.
 */
#include <Common/StringUtils/StringUtils.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace std::string_literals;

TEST(StartsWith, EveryPrefixMatches)
{
    // Lengths run from 0 to s.size(), so both the empty prefix and the whole string are checked,
    // even for the empty s.
    for (const std::string s : {"", "a", "config.d/override.xml"})
        for (size_t length = 0; length <= s.size(); ++length)
        {
            const std::string prefix = s.substr(0, length);
            SCOPED_TRACE("'" + s + "' with '" + prefix + "'");
            EXPECT_TRUE(startsWith(s, prefix));
            EXPECT_TRUE(startsWith(s, prefix.c_str()));
            EXPECT_TRUE(detail::startsWith(s, prefix.data(), prefix.size()));
        }
}

TEST(EndsWith, EverySuffixMatches)
{
    for (const std::string s : {"", "a", "config.d/override.xml"})
        for (size_t length = 0; length <= s.size(); ++length)
        {
            // substr(s.size() - length) gives the last length bytes, and for length 0 the empty
            // suffix.
            const std::string suffix = s.substr(s.size() - length);
            SCOPED_TRACE("'" + s + "' with '" + suffix + "'");
            EXPECT_TRUE(endsWith(s, suffix.c_str()));
            EXPECT_TRUE(detail::endsWith(s, suffix.data(), suffix.size()));
        }
}

TEST(StartsWith, Mismatches)
{
    struct Case
    {
        const char * s;
        const char * prefix;
    };
    // Each case fails for a different reason: too long, a wrong byte at the start, middle or end,
    // letter case, or one extra byte.
    const Case cases[] = {
        {"abc", "abcd"}, // longer, though the string is a prefix of it
        {"", "a"},
        {"abc", "b"},
        {"abc", "abd"}, // only the last byte differs
        {"abc", "Abc"},
        {"/zookeeper", "/zookeeper/"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "'" << c.s << "' with '" << c.prefix << "'");
        EXPECT_FALSE(startsWith(c.s, c.prefix));
        EXPECT_FALSE(startsWith(std::string(c.s), std::string(c.prefix)));
    }
}

TEST(EndsWith, Mismatches)
{
    struct Case
    {
        const char * s;
        const char * suffix;
    };
    const Case cases[] = {
        {"xml", ".xml"}, // longer, though its last three bytes agree
        {"", "a"},
        {"users.xml", "xmL"},
        {"users.xml", "users"},
        {"abc", "bbc"}, // only the first byte differs
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "'" << c.s << "' with '" << c.suffix << "'");
        EXPECT_FALSE(endsWith(c.s, c.suffix));
    }
}

TEST(PrefixAndSuffix, EmbeddedNulBytesAreOrdinaryBytes)
{
    const std::string s = "ab\0cd"s;
    ASSERT_EQ(s.size(), 5U);

    EXPECT_TRUE(startsWith(s, "ab\0c"s));
    EXPECT_TRUE(startsWith(s, "ab\0"s));
    EXPECT_FALSE(startsWith(s, "ab\0x"s));
    EXPECT_FALSE(startsWith(s, "ab\0cde"s));
    EXPECT_FALSE(startsWith("ab"s, "ab\0"s));
    // A C string ends at its first NUL.
    EXPECT_TRUE(startsWith(s, "ab\0x"));

    EXPECT_TRUE(detail::endsWith(s, "\0cd", 3));
    EXPECT_FALSE(detail::endsWith(s, "\0cx", 3));
    // A 3-byte suffix cannot match a 2-byte string, even though the suffix's last two bytes agree
    // with it.
    EXPECT_FALSE(detail::endsWith("cd"s, "\0cd", 3));
    EXPECT_TRUE(endsWith(s, "cd"));
    // An empty C-string suffix matches any string, here one whose last byte is NUL.
    EXPECT_TRUE(endsWith("ab\0"s, ""));
}

}
