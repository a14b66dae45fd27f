#pragma once

#include <Common/Config/Stratifex.h>

#include <gtest/gtest.h>
#include <support/TempDirectory.h>

#include <cstddef>
#include <string>

/// The fixture and the helpers that the tests of processing a configuration and of merging its
/// override files share.

namespace stratifex_test
{

/// The root element alone: the generated comment ahead of it names temporary paths.
std::string rootOf(const DB::XMLDocumentPtr & document);

void replaceAll(std::string & text, const std::string & search, const std::string & replacement);

class StratifexTest : public ::testing::Test
{
protected:
    std::string mainPath() const { return dir.path() + "/config.xml"; }
    std::string includePath() const { return dir.path() + "/include.xml"; }

    /// "@INC@" stands for the include file's path, which differs from run to run.
    std::string expand(std::string text) const
    {
        replaceAll(text, "@INC@", includePath());
        return text;
    }

    void writeMain(const std::string & xml) const { dir.write("config.xml", expand(xml)); }
    void writeInclude(const std::string & xml) const { dir.write("include.xml", expand(xml)); }

    test_support::TempDirectory dir;
};

/// `unit` written `count` times, each copy with "@" replaced by its number.
std::string repeatUnit(const std::string & unit, size_t count);

/// An element <list> as the writer puts it.
std::string listOf(const std::string & children);

/// Each case runs as written and with its list repeated many times: a long list changed in many
/// places is rebuilt rather than edited in place, and either way every other node keeps its place.
inline constexpr size_t unit_counts[] = {1, 300};

}
