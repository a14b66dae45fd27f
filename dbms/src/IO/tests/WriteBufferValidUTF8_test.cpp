#include <IO/WriteBufferFromString.h>
#include <IO/WriteBufferValidUTF8.h>

#include <IO/tests/UTF8BlockEdgeInputs.h>
#include <support/Hex.h>
#include <support/RecordingWriter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

/// The validating writer against a reference model written straight from the rules of UTF-8
/// well-formedness, one byte at a time. The writer is driven the way its callers drive it:
/// writes of any size, flushes at any point, windows of any size, the end of the stream
/// through finalize() or the destructor.

namespace
{

using namespace std::string_literals;
using test_support::hex;

const std::string R = "\xEF\xBF\xBD";

/// The well-formed byte sequences (Unicode Table 3-7): the range of the first byte, the range
/// of the second, and the length; every later byte is 80 to BF.
struct WellFormedRow
{
    uint8_t first_min;
    uint8_t first_max;
    uint8_t second_min;
    uint8_t second_max;
    size_t length;
};

constexpr WellFormedRow well_formed[] = {
    {0x00, 0x7F, 0x00, 0x00, 1},
    {0xC2, 0xDF, 0x80, 0xBF, 2},
    {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3},
    {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4},
    {0xF4, 0xF4, 0x80, 0x8F, 4},
};

uint8_t byteAt(const std::string & s, size_t i)
{
    return static_cast<uint8_t>(s[i]);
}

/// The length of the well-formed sequence at `i`, or 0 when the byte at `i` does not begin one
/// that is wholly present.
size_t wellFormedLength(const std::string & s, size_t i)
{
    const uint8_t first = byteAt(s, i);
    for (const WellFormedRow & row : well_formed)
    {
        if (first < row.first_min || first > row.first_max)
            continue;
        if (i + row.length > s.size())
            return 0;
        for (size_t k = 1; k < row.length; ++k)
        {
            const uint8_t min = k == 1 ? row.second_min : 0x80;
            const uint8_t max = k == 1 ? row.second_max : 0xBF;
            if (byteAt(s, i + k) < min || byteAt(s, i + k) > max)
                return 0;
        }
        return row.length;
    }
    return 0;
}

/// A byte that does not begin a well-formed sequence is invalid and only it is skipped; a run
/// of invalid bytes gives one replacement when grouping.
std::string repairModel(const std::string & input, bool group, const std::string & replacement)
{
    std::string out;
    bool last_was_replacement = false;
    for (size_t i = 0; i < input.size();)
    {
        if (size_t length = wellFormedLength(input, i))
        {
            out.append(input, i, length);
            last_was_replacement = false;
            i += length;
            continue;
        }
        if (!replacement.empty() && !(group && last_was_replacement))
        {
            out += replacement;
            last_was_replacement = true;
        }
        ++i;
    }
    return out;
}

struct WriterConfig
{
    size_t window = DB::WriteBufferValidUTF8::DEFAULT_SIZE;
    bool group = true;
    std::string replacement = R;
    bool finalize = true;
};

std::string describe(const WriterConfig & config)
{
    return "window " + std::to_string(config.window) + (config.group ? ", grouping" : ", no grouping") + ", replacement ["
        + hex(config.replacement) + "]" + (config.finalize ? ", finalize()" : ", destructor");
}

/// How the input is handed to the writer: one write per element of `chunks` (the rest in one
/// write), and a flush after write k when `flush_after[k]`.
struct Feeding
{
    std::vector<size_t> chunks;
    std::vector<bool> flush_after;
};

std::string runWriter(const std::string & input, const WriterConfig & config, const Feeding & feeding = {})
{
    DB::WriteBufferFromOwnString out;
    {
        DB::WriteBufferValidUTF8 utf8(out, config.group, config.replacement.c_str(), config.window);
        size_t done = 0;
        for (size_t k = 0; done < input.size(); ++k)
        {
            const size_t n = k < feeding.chunks.size() ? std::min(feeding.chunks[k], input.size() - done) : input.size() - done;
            if (n == 1)
                utf8.write(input[done]);
            else
                utf8.write(input.data() + done, n);
            done += n;
            if (k < feeding.flush_after.size() && feeding.flush_after[k])
                utf8.next();
        }
        if (config.finalize)
            utf8.finalize();
    }
    return out.str();
}

Feeding byteByByte(size_t size, bool flush_each)
{
    return {std::vector<size_t>(size, 1), std::vector<bool>(size, flush_each)};
}

TEST(WriteBufferValidUTF8Test, RepairsEachKindOfInvalidSequence)
{
    /// The model is checked here too: the randomized comparison below trusts it.
    struct Case
    {
        std::string input;
        std::string grouped;
        std::string ungrouped;
        std::string dropped;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"\x41\xC3\xA9\x42", "\x41\xC3\xA9\x42", "\x41\xC3\xA9\x42", "\x41\xC3\xA9\x42"},
        {"\x00\x7F\xC2\x80\xDF\xBF"s, "\x00\x7F\xC2\x80\xDF\xBF"s, "\x00\x7F\xC2\x80\xDF\xBF"s, "\x00\x7F\xC2\x80\xDF\xBF"s},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
         "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"\x41\xFF\x42", "\x41" + R + "\x42", "\x41" + R + "\x42", "\x41\x42"},
        {"\x41\xFF\xFE\x42", "\x41" + R + "\x42", "\x41" + R + R + "\x42", "\x41\x42"},
        {"\x80", R, R, ""},
        {"\xC0\x80", R, R + R, ""},
        {"\xC1\xBF", R, R + R, ""},
        {"\xE0\x9F\xBF", R, R + R + R, ""},
        {"\xF0\x8F\xBF\xBF", R, R + R + R + R, ""},
        {"\xED\xA0\x80", R, R + R + R, ""},
        {"\xED\xBF\xBF", R, R + R + R, ""},
        {"\xF4\x90\x80\x80", R, R + R + R + R, ""},
        {"\xF5\x80\x80\x80", R, R + R + R + R, ""},
        {"\xF8\x88\x80\x80\x80", R, R + R + R + R + R, ""},
        {"\xFC\x84\x80\x80\x80\x80", R, R + R + R + R + R + R, ""},
        {"\xE2\x82\x41", R + "\x41", R + R + "\x41", "\x41"},
        {"\xE2\x41\x42", R + "\x41\x42", R + "\x41\x42", "\x41\x42"},
        {"\xF5\x41\x42\x43", R + "\x41\x42\x43", R + "\x41\x42\x43", "\x41\x42\x43"},
        {"\xF0\xE2\x82\xAC", R + "\xE2\x82\xAC", R + "\xE2\x82\xAC", "\xE2\x82\xAC"},
        /// The input ends inside a sequence: the first byte is invalid, the rest judged again.
        {"\xE2\x82", R, R + R, ""},
        {"\x41\xE2", "\x41" + R, "\x41" + R, "\x41"},
        {"\xFF\xE2\x82", R, R + R + R, ""},
        {"\xF0\x9F\x98", R, R + R + R, ""},
        {"\xE2\x41", R + "\x41", R + "\x41", "\x41"},
        {"\xF0\x0A", R + "\x0A", R + "\x0A", "\x0A"},
        {"\xF5\x41", R + "\x41", R + "\x41", "\x41"},
        {"\xF0\xC3\xA9", R + "\xC3\xA9", R + "\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x41\xF0", R + "\x41" + R, R + "\x41" + R, "\x41"},
        {"\xF4\x8F\x41", R + "\x41", R + R + "\x41", "\x41"},
    };

    for (const Case & c : cases)
    {
        SCOPED_TRACE("input [" + hex(c.input) + "]");
        ASSERT_EQ(repairModel(c.input, true, R), c.grouped);
        ASSERT_EQ(repairModel(c.input, false, R), c.ungrouped);
        ASSERT_EQ(repairModel(c.input, true, ""), c.dropped);

        /// Every placement against the first window's end, written whole or byte by byte with a
        /// flush after each byte, so that every split of the bytes is carried over once.
        for (size_t prefix = 24; prefix <= 32; ++prefix)
        {
            const std::string ascii(prefix, 'a');
            const std::string input = ascii + c.input;
            for (const Feeding & feeding : {Feeding{}, byteByByte(input.size(), false), byteByByte(input.size(), true)})
            {
                SCOPED_TRACE("prefix " + std::to_string(prefix) + ", " + std::to_string(feeding.chunks.size()) + " chunks");
                EXPECT_EQ(hex(runWriter(input, {32, true, R, true}, feeding)), hex(ascii + c.grouped));
                EXPECT_EQ(hex(runWriter(input, {32, false, R, false}, feeding)), hex(ascii + c.ungrouped));
                EXPECT_EQ(hex(runWriter(input, {32, true, "", true}, feeding)), hex(ascii + c.dropped));
            }
        }
    }
}

TEST(WriteBufferValidUTF8Test, GroupingSpansWindowsAndEndsAtValidBytes)
{
    /// 40 invalid bytes fill more than one window of 32.
    const std::string run(40, '\xFF');
    EXPECT_EQ(runWriter(run + "x" + run, {32, true, R, true}), R + "x" + R);
    EXPECT_EQ(runWriter(run + "x" + run, {32, true, R, true}, byteByByte(81, true)), R + "x" + R);
    EXPECT_EQ(runWriter("\xFF" + run + "\xE2", {32, true, R, true}), R);
}

TEST(WriteBufferValidUTF8Test, SmallWindowIsRaisedTo32)
{
    /// With a window of 1 a 3-byte sequence could never be carried whole.
    for (size_t window : {size_t{0}, size_t{1}, size_t{3}, size_t{31}})
    {
        SCOPED_TRACE(window);
        EXPECT_EQ(runWriter("a\xE2\x82\xAC\xF0\x9F\x98\x80\xFF", {window, true, R, true}), "a\xE2\x82\xAC\xF0\x9F\x98\x80" + R);
    }
}

TEST(WriteBufferValidUTF8Test, AllShortInputsMatchTheModel)
{
    /// Every input of up to two bytes, and of three and four bytes over the edges of the ranges
    /// of Table 3-7; alone and across the first window's end.
    std::vector<std::string> inputs;
    for (int a = 0; a < 256; ++a)
    {
        inputs.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b)
            inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    const std::string edges = "\x41\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xE1\xED\xEF\xF0\xF4\xF5\xF8\xFF";
    for (char a : edges)
        for (char b : edges)
            for (char c : edges)
            {
                inputs.push_back({a, b, c});
                for (char d : edges)
                    inputs.push_back({a, b, c, d});
            }

    const std::string prefix(30, 'a');
    for (const std::string & input : inputs)
        for (bool group : {true, false})
            for (const std::string & placed : {input, prefix + input})
            {
                const std::string expected = repairModel(placed, group, R);
                const std::string actual = runWriter(placed, {32, group, R, true});
                if (actual != expected)
                {
                    ADD_FAILURE() << "input [" << hex(placed) << "], " << (group ? "grouping" : "no grouping") << "\n  expected ["
                                  << hex(expected) << "]\n  actual   [" << hex(actual) << "]";
                    return;
                }
            }
}

/// The tests below send bytes down the block scans and repairs: once per width of block.
class WriteBufferValidUTF8BlockWidthTest : public test_support::BlockWidthTest
{
};

INSTANTIATE_TEST_SUITE_P(Widths, WriteBufferValidUTF8BlockWidthTest, test_support::all_block_widths, test_support::blockWidthName);

TEST_P(WriteBufferValidUTF8BlockWidthTest, FaultsAtEveryBlockOffsetMatchTheModel)
{
    /// Valid runs are checked 16, 32 or 64 bytes at a time, dense faults repaired 16 or 64 bytes at
    /// a time straight into the output's window when it has room: outputs with windows of 1 byte
    /// (never room), 100 bytes (room for some 16-byte blocks, never for a 64-byte one), 300 bytes
    /// (room for some of either) and 4 KiB (always room) send the bytes down each path and across
    /// each change of path; the output's window is exactly that big, so that ASan sees a store
    /// past it. Windows of 32 and 4096 put the cuts between flushes everywhere. Replacements of 1
    /// to 4 bytes are repaired block by block (each size its own layout of the 64-byte stores);
    /// the others one byte at a time.
    const std::vector<std::string> inputs = test_support::blockEdgeInputs();
    for (const std::string & input : inputs)
        for (size_t output_window : {size_t{1}, size_t{100}, size_t{300}, size_t{4096}})
            for (size_t window : {size_t{32}, DB::WriteBufferValidUTF8::DEFAULT_SIZE})
                for (bool group : {true, false})
                    for (const std::string & replacement : {R, ""s, "?"s, "<>"s, "<?!>"s, "<bad>"s})
                    {
                        test_support::RecordingWriter out(output_window);
                        {
                            DB::WriteBufferValidUTF8 utf8(out, group, replacement.c_str(), window);
                            utf8.write(input.data(), input.size());
                            utf8.finalize();
                        }
                        const std::string expected = repairModel(input, group, replacement);
                        if (out.written() != expected)
                        {
                            ADD_FAILURE() << "input [" << hex(input) << "], output window " << output_window << ", "
                                          << describe({window, group, replacement, true}) << "\n  expected [" << hex(expected)
                                          << "]\n  actual   [" << hex(out.written()) << "]";
                            return;
                        }
                    }
}

/// Random inputs that are mostly near valid UTF-8, so that the broken sequences sit between
/// valid ones, at every place relative to the windows and to 16-byte ASCII blocks.
class InputGenerator
{
public:
    explicit InputGenerator(uint64_t seed) : state(seed) {}

    /// splitmix64: the generator's speed bounds how many inputs fit in the test's time, and the
    /// slight bias of the modulo does not matter here.
    size_t uniform(size_t min, size_t max)
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return min + (z ^ (z >> 31)) % (max - min + 1);
    }

    std::string next()
    {
        /// Mostly short; now and then long enough to cross windows of 4096 several times.
        const size_t size = uniform(0, 255) == 0 ? uniform(100, 10000) : uniform(0, 40);
        switch (uniform(0, 9))
        {
            case 0:
                return randomBytes(size);
            case 1:
                return edgeBytes(size);
            default:
            {
                std::string s = validText(size);
                for (size_t n = uniform(0, 4); n > 0; --n)
                    mutate(s);
                return s;
            }
        }
    }

private:
    char byte(size_t min, size_t max) { return static_cast<char>(uniform(min, max)); }
    char continuation() { return byte(0x80, 0xBF); }

    std::string randomBytes(size_t size)
    {
        std::string s(size, '\0');
        for (char & c : s)
            c = byte(0, 255);
        return s;
    }

    std::string edgeBytes(size_t size)
    {
        static const std::string edges
            = "\x00\x0A\x41\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xE1\xEC\xED\xEE\xEF\xF0\xF1\xF3\xF4\xF5\xF7\xF8\xFB\xFC\xFF"s;
        std::string s(size, '\0');
        for (char & c : s)
            c = edges[uniform(0, edges.size() - 1)];
        return s;
    }

    static std::string encode(uint32_t cp)
    {
        auto b = [](uint32_t v) { return static_cast<char>(v); };
        if (cp < 0x80)
            return {b(cp)};
        if (cp < 0x800)
            return {b(0xC0 | cp >> 6), b(0x80 | (cp & 0x3F))};
        if (cp < 0x10000)
            return {b(0xE0 | cp >> 12), b(0x80 | (cp >> 6 & 0x3F)), b(0x80 | (cp & 0x3F))};
        return {b(0xF0 | cp >> 18), b(0x80 | (cp >> 12 & 0x3F)), b(0x80 | (cp >> 6 & 0x3F)), b(0x80 | (cp & 0x3F))};
    }

    uint32_t codePoint()
    {
        static const uint32_t edges[] = {0x00, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
        switch (uniform(0, 9))
        {
            case 0:
                return edges[uniform(0, std::size(edges) - 1)];
            case 1:
                return static_cast<uint32_t>(uniform(0x80, 0x7FF));
            case 2:
            {
                const auto cp = static_cast<uint32_t>(uniform(0x800, 0xFFFF - 0x800));
                return cp < 0xD800 ? cp : cp + 0x800;
            }
            case 3:
                return static_cast<uint32_t>(uniform(0x10000, 0x10FFFF));
            default:
                return static_cast<uint32_t>(uniform(0x20, 0x7E));
        }
    }

    std::string validText(size_t size)
    {
        std::string s;
        while (s.size() < size)
            s += encode(codePoint());
        return s;
    }

    std::string invalidSequence()
    {
        switch (uniform(0, 7))
        {
            case 0: /// lone continuation bytes
                return std::string(uniform(1, 3), continuation());
            case 1: /// overlong
                return uniform(0, 2) == 0 ? std::string{byte(0xC0, 0xC1), continuation()}
                    : uniform(0, 1) == 0  ? std::string{'\xE0', byte(0x80, 0x9F), continuation()}
                                          : std::string{'\xF0', byte(0x80, 0x8F), continuation(), continuation()};
            case 2: /// surrogate
                return {'\xED', byte(0xA0, 0xBF), continuation()};
            case 3: /// above U+10FFFF
                return uniform(0, 1) == 0 ? std::string{'\xF4', byte(0x90, 0xBF), continuation(), continuation()}
                                          : std::string{byte(0xF5, 0xF7), continuation(), continuation(), continuation()};
            case 4: /// first bytes of 5- and 6-byte forms, and FE, FF
            {
                std::string s(1, byte(0xF8, 0xFF));
                for (size_t n = uniform(0, 5); n > 0; --n)
                    s += continuation();
                return s;
            }
            case 5: /// a lone first byte
                return std::string(1, byte(0xC2, 0xF4));
            default: /// a valid sequence cut short
            {
                const std::string whole = encode(static_cast<uint32_t>(uniform(0x80, 0x10FFFF)));
                return whole.substr(0, uniform(1, whole.size() - 1));
            }
        }
    }

    void mutate(std::string & s)
    {
        const size_t at = uniform(0, s.size());
        switch (uniform(0, 4))
        {
            case 0:
                if (!s.empty())
                    s[std::min(at, s.size() - 1)] ^= static_cast<char>(1 << uniform(0, 7));
                break;
            case 1:
                if (!s.empty())
                    s[std::min(at, s.size() - 1)] = byte(0, 255);
                break;
            case 2:
                s.resize(at);
                break;
            case 3:
                if (at < s.size())
                    s.erase(at, 1);
                break;
            default:
                s.insert(at, invalidSequence());
                break;
        }
    }

    uint64_t state;
};

WriterConfig randomConfig(InputGenerator & gen)
{
    static const std::string replacements[] = {R, "", "?", "<bad>"};
    WriterConfig config;
    /// Small windows make sequences cross them often.
    config.window = gen.uniform(0, 1) == 0 ? gen.uniform(32, 40) : gen.uniform(32, 4096);
    config.group = gen.uniform(0, 3) != 0;
    config.replacement = gen.uniform(0, 3) != 0 ? R : replacements[gen.uniform(0, 3)];
    config.finalize = gen.uniform(0, 1) == 0;
    return config;
}

Feeding randomFeeding(InputGenerator & gen, size_t size, size_t window)
{
    Feeding feeding;
    if (gen.uniform(0, 3) == 0)
        return feeding;
    for (size_t done = 0; done < size;)
    {
        const size_t n = gen.uniform(0, 2) == 0 ? 1 : gen.uniform(1, 2 * window);
        feeding.chunks.push_back(n);
        feeding.flush_after.push_back(gen.uniform(0, 7) == 0);
        done += n;
    }
    return feeding;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t random_inputs = 150'000;
#else
constexpr size_t random_inputs = 1'500'000;
#endif

TEST_P(WriteBufferValidUTF8BlockWidthTest, RandomInputsMatchTheModel)
{
    /// Fixed so that a failure repeats; UTF8_TEST_SEED explores others.
    const char * seed_text = std::getenv("UTF8_TEST_SEED");
    const uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 20240601;
    SCOPED_TRACE("seed " + std::to_string(seed));
    InputGenerator gen(seed);

    for (size_t i = 0; i < random_inputs; ++i)
    {
        const std::string input = gen.next();
        const WriterConfig config = randomConfig(gen);
        const Feeding feeding = randomFeeding(gen, input.size(), config.window);

        const std::string expected = repairModel(input, config.group, config.replacement);
        const std::string actual = runWriter(input, config, feeding);
        if (actual != expected)
        {
            std::string writes;
            for (size_t k = 0; k < feeding.chunks.size(); ++k)
            {
                writes += ' ';
                writes += std::to_string(feeding.chunks[k]);
                if (feeding.flush_after[k])
                    writes += "+next";
            }
            ADD_FAILURE() << "input " << i << " [" << hex(input) << "]\n  " << describe(config) << ", writes" << writes
                          << "\n  expected [" << hex(expected) << "]\n  actual   [" << hex(actual) << "]";
            return;
        }
    }
}

}
