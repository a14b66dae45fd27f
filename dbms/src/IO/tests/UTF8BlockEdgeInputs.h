#pragma once

#include <IO/UTF8Validation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

/// Inputs for the tests of the block scans of UTF-8: valid text of one kind of sequence with a
/// fault at every offset up to 140 (past two blocks of 64 bytes, and cutting the text's
/// sequences at every byte), valid text cut anywhere by the end, and stretches of dense faults
/// (longer than blocks of 16 and of 64 bytes) at every offset.

namespace test_support
{

inline std::vector<std::string> blockEdgeInputs()
{
    const std::string backgrounds[] = {
        "a",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
    };
    const std::string dense
        = "\xFF\x41\x80\xC3\xA9\xC3\xE2\x82\xAC\xE2\x82\x41\xF0\x9F\x98\x80\xF0\x9F\x98\xBF\xED\xA0\x80\x42\xF4\x90\x80\x80\xFE";
    /// Each is invalid wherever it stands.
    const std::string faults[] = {
        "\x80",
        "\xBF\xBF",
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFF",
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xE2\x41",
        /// Dense: invalid bytes between short valid sequences, longer than a block of 16.
        dense,
        /// Longer than blocks of 64, twice, with a valid run between them long enough to end the
        /// dense repair; invalid runs long and short, grouped across the blocks' edges.
        dense + dense + "\xFF\xFE" + dense + std::string(40, 'z') + std::string(70, '\x80') + dense + "\xC3" + dense,
    };

    std::vector<std::string> inputs;
    for (const std::string & background : backgrounds)
    {
        std::string text;
        while (text.size() < 200)
            text += background;
        for (size_t at = 0; at <= 140; ++at)
        {
            inputs.push_back(text.substr(0, at));
            for (const std::string & fault : faults)
                inputs.push_back(text.substr(0, at) + fault + text.substr(at, 60));
        }
    }
    return inputs;
}

/// A base for tests that run once per width of the blocks that the scans and the repair work
/// in: the output must not depend on it. Widths this build or CPU lacks are skipped.
class BlockWidthTest : public ::testing::TestWithParam<DB::UTF8::BlockWidth>
{
protected:
    void SetUp() override
    {
        if (!DB::UTF8::blockWidthSupported(GetParam()))
            GTEST_SKIP() << "no such blocks in this build or on this CPU";
        DB::UTF8::useBlockWidth(GetParam());
    }

    void TearDown() override { DB::UTF8::useWidestBlockWidth(); }
};

inline const auto all_block_widths = ::testing::Values(DB::UTF8::BlockWidth::Bytes16, DB::UTF8::BlockWidth::Bytes64);

inline std::string blockWidthName(const ::testing::TestParamInfo<DB::UTF8::BlockWidth> & param_info)
{
    return param_info.param == DB::UTF8::BlockWidth::Bytes16 ? "Bytes16" : "Bytes64";
}

}
