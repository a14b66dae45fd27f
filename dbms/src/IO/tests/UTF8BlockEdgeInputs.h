#pragma once

#include <string>
#include <vector>

/// Inputs for the tests of the block scans of UTF-8: valid text of one kind of sequence with a
/// fault at every offset up to 140 (past two pairs of 16-byte blocks, and cutting the text's
/// sequences at every byte), valid text cut anywhere by the end, and a stretch of dense faults
/// at every offset.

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
        /// Dense: invalid bytes between short valid sequences, longer than a block.
        "\xFF\x41\x80\xC3\xA9\xC3\xE2\x82\xAC\xE2\x82\x41\xF0\x9F\x98\x80\xF0\x9F\x98\xBF\xED\xA0\x80\x42\xF4\x90\x80\x80\xFE",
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

}
