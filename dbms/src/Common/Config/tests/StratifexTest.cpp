/*
 * Builds the expected strings for the configuration tests: a processed document's root serialized
 * alone, literal text replacement, and a unit repeated with its "@" numbered, so "<a@/>" twice
 * gives "<a0/><a1/>".
 */
#include "StratifexTest.h"

#include "LoadTestHelpers.h"

namespace stratifex_test
{

std::string rootOf(const DB::XMLDocumentPtr & document)
{
    return load_test::serialize(document->documentElement());
}

void replaceAll(std::string & text, const std::string & search, const std::string & replacement)
{
    // The search resumes past the inserted text, so a replacement that contains the search string
    // is not rewritten again.
    for (size_t pos = text.find(search); pos != std::string::npos; pos = text.find(search, pos + replacement.size()))
        text.replace(pos, search.size(), replacement);
}

std::string repeatUnit(const std::string & unit, size_t count)
{
    std::string res;
    for (size_t i = 0; i < count; ++i)
    {
        std::string copy = unit;
        replaceAll(copy, "@", std::to_string(i));
        res += copy;
    }
    return res;
}

std::string listOf(const std::string & children)
{
    return children.empty() ? "<list/>" : "<list>" + children + "</list>";
}

}
