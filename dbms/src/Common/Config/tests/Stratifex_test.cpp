#include <Common/Config/Stratifex.h>
#include <Common/Exception.h>
#include <Common/ZooKeeper/ZooKeeper.h>
#include <Common/ZooKeeper/ZooKeeperNodeCache.h>

#include "LoadTestHelpers.h"
#include "StratifexTest.h"

#include <gtest/gtest.h>
#include <support/CollectingChannel.h>
#include <support/ScopedWorkingDirectory.h>
#include <support/TempDirectory.h>

#include <Poco/ConsoleChannel.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace stratifex_test
{
namespace
{

using DB::Stratifex;
using load_test::serialize;
using test_support::TempDirectory;

std::string generatedComment(const std::vector<std::string> & files)
{
    std::string comment = " This file was generated automatically.\n"
                          "     Do not edit it: it is likely to be discarded and generated again before it's read next time.\n"
                          "     Files used to generate this file:";
    for (const std::string & file : files)
        comment += "\n       " + file;
    return comment + "      ";
}

/// Sets an environment variable for the life of the object; unsets it afterwards.
class ScopedEnv
{
public:
    ScopedEnv(std::string name_, const std::string & value) : name(std::move(name_)) { setenv(name.c_str(), value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name.c_str()); }

    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv & operator=(const ScopedEnv &) = delete;

private:
    std::string name;
};

constexpr const char * unset_variable = "PELLUND_STRATIFEX_TEST_NEVER_SET";

/// Runs processConfig and returns what it throws. No exception, or a DB::Exception, fails the test:
/// the loader's own errors are plain Poco exceptions.
std::unique_ptr<Poco::Exception> processFailure(
    Stratifex & loader, zkutil::ZooKeeperNodeCache * zk_node_cache = nullptr, const zkutil::EventPtr & zk_changed_event = nullptr)
{
    try
    {
        loader.processConfig(nullptr, zk_node_cache, zk_changed_event);
    }
    catch (const DB::Exception & e)
    {
        ADD_FAILURE() << "unexpected DB::Exception: " << e.displayText();
        return nullptr;
    }
    catch (const Poco::Exception & e)
    {
        return std::unique_ptr<Poco::Exception>(e.clone());
    }
    ADD_FAILURE() << "processConfig threw nothing";
    return nullptr;
}

bool isPlainPocoException(const Poco::Exception & e)
{
    return typeid(e) == typeid(Poco::Exception);
}

/// Checks the wrapping of a failure in the include step: a new plain Poco::Exception naming the
/// main file, with the original kept as its nested exception.
void expectPreprocessFailure(const Poco::Exception * e, const std::string & path, const std::string & inner_message)
{
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(isPlainPocoException(*e)) << typeid(*e).name();
    EXPECT_EQ(e->code(), 0);
    EXPECT_EQ(e->message(), "Failed to preprocess config '" + path + "': Exception: " + inner_message);
    const Poco::Exception * nested = e->nested();
    ASSERT_NE(nested, nullptr);
    EXPECT_TRUE(isPlainPocoException(*nested)) << typeid(*nested).name();
    EXPECT_EQ(nested->code(), 0);
    EXPECT_EQ(nested->message(), inner_message);
}


// ---- Override file discovery ----

class ConfigMergeFilesTest : public StratifexTest
{
};

TEST_F(ConfigMergeFilesTest, FindsAndOrdersOverrideFiles)
{
    struct Case
    {
        const char * name;
        std::string main;
        std::vector<std::string> entries; /// files to create, relative to the directory
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no override directories", "config.xml", {"config.xml", "other.d/a.xml"}, {}},
        {"directories that are regular files", "config.xml", {"config.d", "conf.d"}, {}},
        {"kept and skipped entries",
         "config.xml",
         {"config.d/a.xml", "config.d/b.conf", "config.d/c.txt", "config.d/.hidden.xml", "config.d/.hidden.conf",
          "config.d/d.xml/inner.xml", "config.d/e", "config.d/f.xml.bak", "config.d/g.XML"},
         {"config.d/a.xml", "config.d/b.conf"}},
        {"conf.d sorts before config.d",
         "config.xml",
         {"config.d/a.xml", "conf.d/z.xml", "config.d/c.conf", "conf.d/b.conf"},
         {"conf.d/b.conf", "conf.d/z.xml", "config.d/a.xml", "config.d/c.conf"}},
        {"a.d sorts before conf.d", "a.xml", {"conf.d/y.xml", "a.d/x.xml"}, {"a.d/x.xml", "conf.d/y.xml"}},
        {"main file without extension", "config", {"config.d/a.xml", "conf.d/b.xml"}, {"conf.d/b.xml", "config.d/a.xml"}},
        {"only the last extension is replaced",
         "server.prod.xml",
         {"server.prod.d/a.xml", "server.d/b.xml", "conf.d/c.xml"},
         {"conf.d/c.xml", "server.prod.d/a.xml"}},
        {"conf.xml: the two directories coincide", "conf.xml", {"conf.d/b.conf", "conf.d/a.xml"}, {"conf.d/a.xml", "conf.d/b.conf"}},
        {"only the directories beside the main file", "sub/config.xml", {"sub/config.d/a.xml", "config.d/x.xml", "conf.d/y.xml"},
         {"sub/config.d/a.xml"}},
    };

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDirectory case_dir;
        for (const std::string & entry : c.entries)
            case_dir.write(entry, "<morvel/>");

        std::vector<std::string> expected;
        for (const std::string & file : c.expected)
            expected.push_back(case_dir.path() + "/" + file);

        EXPECT_EQ(Stratifex::getConfigMergeFiles(case_dir.path() + "/" + c.main), expected);
    }
}

/// A link whose name the rules skip is never examined, so one that leads nowhere (an editor's lock
/// file) or to itself is no error; one whose name they keep fails the listing, naming it.
TEST_F(ConfigMergeFilesTest, LinksThatLeadNowhere)
{
    struct Case
    {
        std::string name;
        std::string target; /// relative to the link
        std::string error;  /// empty when the link is skipped
    };
    const Case cases[] = {
        {".#app.xml", "user@host.4242:1765000000", ""},
        {"notes.txt", "missing", ""},
        {".hidden.xml", "missing", ""},
        {"app.xml~", "missing", ""},
        {"loop.txt", "loop.txt", ""},
        {"app.xml", "missing", "File not found: "},
        {"app.conf", "missing", "File not found: "},
        {"loop.xml", "loop.xml", "File access error: Too many levels of symbolic links: "},
    };
    for (const std::string override_dir : {"conf.d", "config.d"})
        for (const Case & c : cases)
        {
            const std::string link = override_dir + "/" + c.name;
            SCOPED_TRACE(link);
            TempDirectory case_dir;
            case_dir.write("conf.d/a.xml", "<morvel/>");
            case_dir.write("config.d/b.xml", "<morvel/>");
            std::filesystem::create_symlink(c.target, case_dir.path() + "/" + link);

            Stratifex::Files files;
            const std::string error = load_test::thrownBy([&] { files = Stratifex::getConfigMergeFiles(case_dir.path() + "/config.xml"); });
            if (c.error.empty())
            {
                EXPECT_EQ(error, "nothing");
                EXPECT_EQ(files, (Stratifex::Files{case_dir.path() + "/conf.d/a.xml", case_dir.path() + "/config.d/b.xml"}));
            }
            else
                EXPECT_EQ(error, c.error + case_dir.path() + "/" + link);
        }
}

TEST_F(ConfigMergeFilesTest, RelativeMainPathGivesRelativeResults)
{
    dir.write("config.d/a.xml", "<morvel><v>named</v></morvel>");
    dir.write("conf.d/b.xml", "<morvel><v>conf</v></morvel>");
    dir.write("sub/config.d/c.xml", "<morvel/>");
    const test_support::ScopedWorkingDirectory guard(dir.path());

    EXPECT_EQ(Stratifex::getConfigMergeFiles("config.xml"), (Stratifex::Files{"conf.d/b.xml", "config.d/a.xml"}));
    EXPECT_EQ(Stratifex::getConfigMergeFiles("sub/config.xml"), (Stratifex::Files{"sub/config.d/c.xml"}));

    dir.write("config.xml", "<morvel><include_from/><v>main</v></morvel>");
    Stratifex loader("config.xml");
    const DB::XMLDocumentPtr document = loader.processConfig();
    EXPECT_EQ(rootOf(document), "<morvel><include_from/><v>named</v></morvel>");
    EXPECT_EQ(document->firstChild()->getNodeValue(), generatedComment({"config.xml", "conf.d/b.xml", "config.d/a.xml"}));
}


// ---- processConfig: the generated comment, coordination includes, fresh parsing ----

TEST_F(StratifexTest, CommentHeadsTheDocumentAndListsFilesInMergeOrder)
{
    writeMain("<morvel><include_from>@INC@</include_from><v>main</v><i incl=\"x\"/></morvel>");
    writeInclude("<morvel><x>included</x></morvel>");
    const std::string conf_override = dir.write("conf.d/a.xml", "<morvel><v>conf</v></morvel>");
    const std::string named_override = dir.write("config.d/b.xml", "<morvel><v>named</v></morvel>");

    Stratifex loader(mainPath());
    const DB::XMLDocumentPtr document = loader.processConfig();

    EXPECT_EQ(serialize(document),
        "<!--" + generatedComment({mainPath(), conf_override, named_override, includePath()}) + "-->\n\n"
            + expand("<morvel><include_from>@INC@</include_from><v>named</v><i>included</i></morvel>"));
}

TEST_F(StratifexTest, ReportsCoordinationIncludesWithoutResolvingThem)
{
    struct Case
    {
        const char * name;
        std::string body; /// children of the root, after "include_from"
        std::string include;
        std::string override_file; /// empty: none
        bool expected;
    };
    const Case cases[] = {
        {"no from_zk", "<a>1</a>", "<morvel/>", "", false},
        {"from_zk on an element", "<zk from_zk=\"/a/b\"/>", "<morvel/>", "", true},
        {"from_zk deep down", "<x><y><zk from_zk=\"/a\"/></y></x>", "<morvel/>", "", true},
        {"from_zk brought by an include", "<e incl=\"z\"/>", "<morvel><z from_zk=\"/q\"/></morvel>", "", true},
        {"from_zk brought by an override file", "<a>1</a>", "<morvel/>", "<morvel><zk from_zk=\"/o\"/></morvel>", true},
        {"from_zk under a removed optional element", "<gone incl=\"missing\" optional=\"\"><zk from_zk=\"/z\"/></gone>",
         "<morvel/>", "", true},
    };

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDirectory case_dir;
        const std::string path = case_dir.write("config.xml",
            "<morvel><include_from>" + case_dir.path() + "/include.xml</include_from>" + c.body + "</morvel>");
        case_dir.write("include.xml", c.include);
        if (!c.override_file.empty())
            case_dir.write("config.d/o.xml", c.override_file);

        Stratifex loader(path);
        bool has_zk_includes = !c.expected;
        loader.processConfig(&has_zk_includes);
        EXPECT_EQ(has_zk_includes, c.expected);
    }
}

TEST_F(StratifexTest, FromZkOnIncludeFromLeavesNoIncludeFile)
{
    writeMain("<morvel><include_from from_zk=\"/path\"/><a incl=\"x\"/></morvel>");

    Stratifex loader(mainPath());
    bool has_zk_includes = false;
    const DB::XMLDocumentPtr document = loader.processConfig(&has_zk_includes);

    EXPECT_TRUE(has_zk_includes);
    EXPECT_EQ(rootOf(document), "<morvel><include_from from_zk=\"/path\"/><a incl=\"x\"/></morvel>");
    EXPECT_EQ(document->firstChild()->getNodeValue(), generatedComment({mainPath()}));
}

TEST_F(StratifexTest, WithoutNodeCacheFromZkStaysAndNoNodeIsListed)
{
    writeMain("<morvel><include_from/><zk from_zk=\"/a/b\"><c>1</c></zk></morvel>");

    Stratifex loader(mainPath(), true, false, {{"1", "2"}});
    bool has_zk_includes = false;
    const DB::XMLDocumentPtr document = loader.processConfig(&has_zk_includes);

    EXPECT_TRUE(has_zk_includes);
    /// The element is walked like any other: its text is substituted.
    EXPECT_EQ(serialize(document),
        "<!--" + generatedComment({mainPath()}) + "-->\n\n<morvel><include_from/><zk from_zk=\"/a/b\"><c>2</c></zk></morvel>");

    /// No place to report to is fine too.
    EXPECT_EQ(rootOf(loader.processConfig()), rootOf(document));
}

TEST_F(StratifexTest, EveryCallParsesAfreshAndReturnsANewDocument)
{
    writeMain("<morvel><include_from>@INC@</include_from><a>1</a><x incl=\"v\"/></morvel>");
    writeInclude("<morvel><v>old</v></morvel>");
    Stratifex loader(mainPath());

    const DB::XMLDocumentPtr first = loader.processConfig();
    EXPECT_EQ(rootOf(first), expand("<morvel><include_from>@INC@</include_from><a>1</a><x>old</x></morvel>"));

    writeMain("<morvel><include_from>@INC@</include_from><a>2</a><x incl=\"v\"/></morvel>");
    writeInclude("<morvel><v>new</v></morvel>");
    const std::string override_file = dir.write("config.d/o.xml", "<morvel><b>3</b></morvel>");

    const DB::XMLDocumentPtr second = loader.processConfig();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(rootOf(second), expand("<morvel><include_from>@INC@</include_from><a>2</a><x>new</x><b>3</b></morvel>"));
    EXPECT_EQ(second->firstChild()->getNodeValue(), generatedComment({mainPath(), override_file, includePath()}));

    /// The first document is the caller's own: the second call did not touch it.
    EXPECT_EQ(rootOf(first), expand("<morvel><include_from>@INC@</include_from><a>1</a><x>old</x></morvel>"));
    EXPECT_EQ(first->firstChild()->getNodeValue(), generatedComment({mainPath(), includePath()}));
}


// ---- Failures ----

TEST_F(StratifexTest, MissingSourceThrowsWhenAskedTo)
{
    unsetenv(unset_variable);
    const std::string unset(unset_variable);
    struct Case
    {
        std::string main;
        std::string message;
    };
    const Case cases[] = {
        {"<morvel><include_from>@INC@</include_from><a incl=\"nope\"/></morvel>", "Include not found: nope"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x/nope\"/></morvel>", "Include not found: x/nope"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[@a]\"/></morvel>", "Include not found: x[@a]"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[abc]\"/></morvel>", "Include not found: x[abc]"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[\"/></morvel>", "Include not found: x["},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[99999999999999999999]\"/></morvel>",
         "Include not found: x[99999999999999999999]"},
        /// The path syntax reads these as indexes, leniently, and picked an x or a y; all but x[1 ],
        /// which it always refused for the blank before "]".
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[-1]\"/></morvel>", "Include not found: x[-1]"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[+1]\"/></morvel>", "Include not found: x[+1]"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[1\"/></morvel>", "Include not found: x[1"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[ 1]\"/></morvel>", "Include not found: x[ 1]"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[1 ]\"/></morvel>", "Include not found: x[1 ]"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[1]/y[+1]\"/></morvel>", "Include not found: x[1]/y[+1]"},
        {"<morvel><include_from>@INC@</include_from><a incl=\"x[-1]/y\"/></morvel>", "Include not found: x[-1]/y"},
        {"<morvel><include_from/><a incl=\"x\"/></morvel>", "Include not found: x"},
        {"<morvel><include_from>@INC@</include_from><a from_env=\"" + unset + "\"/></morvel>", "Env variable is not set: " + unset},
        {"<morvel><include_from from_env=\"" + unset + "\"/></morvel>", "Env variable is not set: " + unset},
        /// The children of an element that removed itself are still walked.
        {"<morvel><include_from>@INC@</include_from><a incl=\"gone\" optional=\"\"><b incl=\"inner\"/></a></morvel>",
         "Include not found: inner"},
    };
    writeInclude("<morvel><x a=\"1\"><y/></x><x a=\"2\"><y/><y/></x></morvel>");

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.main);
        writeMain(c.main);
        Stratifex loader(mainPath(), true);
        const std::unique_ptr<Poco::Exception> e = processFailure(loader);
        expectPreprocessFailure(e.get(), mainPath(), c.message);
    }
}

TEST_F(StratifexTest, MergeFailureIsWrappedWithoutNestedException)
{
    struct Case
    {
        const char * name;
        std::string earlier_file; /// empty: none; merged before the failing one
        std::string override_file;
        std::string message; /// empty: only the prefix is checked
    };
    const Case cases[] = {
        {"remove and replace", "", "<morvel><a remove=\"\" replace=\"\"/></morvel>", "Exception: both remove and replace attributes set for element <a>"},
        {"not well-formed", "", "<morvel><a></morvel>", ""},
        {"remove and replace deep in a file after a good one", "<morvel><a><b>2</b></a><c/></morvel>",
         "<morvel><c/><a><b remove=\"\"/><x remove=\"\" replace=\"\"/></a></morvel>", "Exception: both remove and replace attributes set for element <x>"},
    };
    writeMain("<morvel><a>1</a></morvel>");

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() + "/config.d/0.xml");
        if (!c.earlier_file.empty())
            dir.write("config.d/0.xml", c.earlier_file);
        const std::string override_path = dir.write("config.d/o.xml", c.override_file);
        Stratifex loader(mainPath());
        const std::unique_ptr<Poco::Exception> e = processFailure(loader);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(isPlainPocoException(*e)) << typeid(*e).name();
        const std::string prefix = "Failed to merge config with '" + override_path + "': ";
        if (c.message.empty())
            EXPECT_EQ(e->message().substr(0, prefix.size()), prefix) << e->message();
        else
            EXPECT_EQ(e->message(), prefix + c.message);
        EXPECT_EQ(e->nested(), nullptr);
    }
}

TEST_F(StratifexTest, IncludeLeadingBackToItselfStops)
{
    struct Case
    {
        const char * name;
        std::string body;
        std::string include;
        std::string env_value; /// for the variable PELLUND_STRATIFEX_TEST_LOOP
        std::string element; /// the element named in the error
    };
    const Case cases[] = {
        {"included attributes ask for the same include", "<e incl=\"loop\"/>", "<morvel><loop incl=\"loop\"/></morvel>", "", "e"},
        {"two includes asking for each other", "<e incl=\"ping\"/>", "<morvel><ping incl=\"pong\"/><pong incl=\"ping\"/></morvel>", "",
         "e"},
        {"included child asks for its parent", "<e incl=\"nest\"/>", "<morvel><nest><inner incl=\"nest\"/></nest></morvel>", "", "inner"},
        {"environment value asks for itself", "<e from_env=\"PELLUND_STRATIFEX_TEST_LOOP\"/>", "<morvel/>",
         "<deeper from_env=\"PELLUND_STRATIFEX_TEST_LOOP\"/>", "deeper"},
    };

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        writeMain("<morvel><include_from>@INC@</include_from>" + c.body + "</morvel>");
        writeInclude(c.include);
        const ScopedEnv env("PELLUND_STRATIFEX_TEST_LOOP", c.env_value);

        Stratifex loader(mainPath());
        const std::unique_ptr<Poco::Exception> e = processFailure(loader);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(isPlainPocoException(*e)) << typeid(*e).name();
        const std::string prefix = "Failed to preprocess config '" + mainPath() + "': Exception: ";
        EXPECT_EQ(e->message().substr(0, prefix.size()), prefix) << e->message();
        ASSERT_NE(e->nested(), nullptr);
        EXPECT_NE(e->nested()->message().find("<" + c.element + ">"), std::string::npos) << e->nested()->message();
    }
}

TEST_F(StratifexTest, ChainOfIncludesResolves)
{
    writeMain("<morvel><include_from>@INC@</include_from><e incl=\"a\"/></morvel>");
    writeInclude("<morvel><a><b incl=\"b\"/></a><b><c incl=\"c\"/></b><c>end</c></morvel>");

    Stratifex loader(mainPath(), true);
    EXPECT_EQ(rootOf(loader.processConfig()), expand("<morvel><include_from>@INC@</include_from><e><b><c>end</c></b></e></morvel>"));
}

TEST_F(StratifexTest, OptionalElementThatRemovesItselfSkipsNoSibling)
{
    struct Case
    {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"<a incl=\"missing\" optional=\"\"/><b incl=\"found\"/>", "<b>ok</b>"},
        {"<a incl=\"missing\" optional=\"\"/><b incl=\"missing\" optional=\"\"/><c incl=\"found\"/>", "<c>ok</c>"},
        {"<a incl=\"missing\" optional=\"\"/><b incl=\"found\" optional=\"\"/>", "<b optional=\"\">ok</b>"},
        {"<p><a incl=\"missing\" optional=\"\"/><b incl=\"found\"/></p>", "<p><b>ok</b></p>"},
        {"<a from_env=\"" + std::string(unset_variable) + "\" optional=\"\"/><b incl=\"found\"/>", "<b>ok</b>"},
    };
    unsetenv(unset_variable);
    writeInclude("<morvel><found>ok</found></morvel>");

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.body);
        writeMain("<morvel><include_from>@INC@</include_from>" + c.body + "</morvel>");
        /// Throwing on a bad include also shows that "optional" keeps the missing source quiet.
        Stratifex loader(mainPath(), true);
        EXPECT_EQ(rootOf(loader.processConfig()), expand("<morvel><include_from>@INC@</include_from>" + c.expected + "</morvel>"));
    }
}


// ---- Child lists changed in many places ----

TEST_F(StratifexTest, DroppedOptionalElementsLeaveEveryOtherNodeInPlace)
{
    struct Case
    {
        const char * name;
        std::string body;     /// Children of <list>, per unit.
        std::string expected; /// What each unit becomes.
    };
    const std::string unset(unset_variable);
    const Case cases[] = {
        {"dropped among kept elements, text and comments",
         "<a@ incl=\"missing\" optional=\"\"/>t@<!--c@--><b@ incl=\"found\"/>\n<d@ incl=\"missing\" optional=\"\"><e incl=\"found\"/></d@>",
         "t@<!--c@--><b@>ok</b@>\n"},
        {"every element dropped", "<a@ incl=\"missing\" optional=\"\"/><b@ from_env=\"" + unset + "\" optional=\"\"/>", ""},
        {"dropped at two levels", "<g@><a incl=\"missing\" optional=\"\"/>x<b incl=\"missing\" optional=\"\"/></g@><h@ incl=\"m\" optional=\"\"/>",
         "<g@>x</g@>"},
    };
    unsetenv(unset_variable);
    writeInclude("<morvel><found>ok</found></morvel>");

    for (const Case & c : cases)
    {
        for (const size_t count : unit_counts)
        {
            SCOPED_TRACE(std::string(c.name) + ", units: " + std::to_string(count));
            writeMain("<morvel><include_from>@INC@</include_from><list>" + repeatUnit(c.body, count) + "</list><z/></morvel>");
            /// Throwing on a bad include shows that no dropped element was reported missing.
            Stratifex loader(mainPath(), true);
            EXPECT_EQ(rootOf(loader.processConfig()),
                expand("<morvel><include_from>@INC@</include_from>" + listOf(repeatUnit(c.expected, count)) + "<z/></morvel>"));
        }
    }
}

TEST_F(StratifexTest, DroppedIncludeFromLeavesItsDocument)
{
    unsetenv(unset_variable);
    writeInclude("<morvel/>");

    /// Without its include_from element there is no include file.
    writeMain("<morvel><include_from from_env=\"" + std::string(unset_variable) + "\" optional=\"\"/><a>1</a></morvel>");
    const DB::XMLDocumentPtr without_include_from = Stratifex(mainPath(), true).processConfig();
    EXPECT_EQ(rootOf(without_include_from), "<morvel><a>1</a></morvel>");
    EXPECT_EQ(without_include_from->firstChild()->getNodeValue(), generatedComment({mainPath()}));
}

/// A root element that its optional source removed used to leave a document without one, which
/// failed only when it was written, after the part before it.
TEST_F(StratifexTest, RootElementDroppedByItsOptionalSourceFailsTheIncludeStep)
{
    unsetenv(unset_variable);
    const std::string unset(unset_variable);
    const auto keeper = std::make_shared<zkutil::ZooKeeper>("", "", 30000, 10000, "", "testkeeper");
    keeper->create("/found", "<z/>", zkutil::CreateMode::Persistent);
    zkutil::ZooKeeperNodeCache cache([keeper] { return keeper; });
    struct Case
    {
        const char * name;
        std::string main;
        std::string message;  /// Empty: processed.
        std::string root;
    };
    const Case cases[] = {
        {"incl", "<morvel incl=\"missing\" optional=\"\"><include_from>@INC@</include_from><a/></morvel>",
         "root element <morvel> removed: its optional incl \"missing\" was not found", ""},
        {"from_env", "<morvel from_env=\"" + unset + "\" optional=\"1\"><include_from/></morvel>",
         "root element <morvel> removed: its optional from_env \"" + unset + "\" was not found", ""},
        {"from_zk", "<morvel from_zk=\"/missing\" optional=\"\"><include_from/></morvel>",
         "root element <morvel> removed: its optional from_zk \"/missing\" was not found", ""},
        {"from_env brought by the include", "<morvel incl=\"env\"><include_from>@INC@</include_from></morvel>",
         "root element <morvel> removed: its optional from_env \"" + unset + "\" was not found", ""},
        {"incl found", "<morvel incl=\"k\" optional=\"\"><include_from>@INC@</include_from><a/></morvel>", "",
         "<morvel optional=\"\"><include_from>@INC@</include_from><a/><b/></morvel>"},
        {"from_zk found", "<morvel from_zk=\"/found\" optional=\"\"><include_from/></morvel>", "",
         "<morvel optional=\"\"><include_from/><z/></morvel>"},
    };
    writeInclude("<morvel><k><b/></k><env from_env=\"" + unset + "\" optional=\"\"/></morvel>");
    const zkutil::EventPtr event = std::make_shared<Poco::Event>();

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        writeMain(c.main);
        Stratifex loader(mainPath());
        if (c.message.empty())
        {
            EXPECT_EQ(rootOf(loader.processConfig(nullptr, &cache, event)), expand(c.root));
            continue;
        }
        const std::unique_ptr<Poco::Exception> e = processFailure(loader, &cache, event);
        expectPreprocessFailure(e.get(), mainPath(), c.message);
        /// Nor does loading as a configuration get a document without a root element.
        EXPECT_EQ(load_test::thrownBy([&] { loader.loadConfigWithZooKeeperIncludes(cache, event, false); }),
            "Exception: Failed to preprocess config '" + mainPath() + "': Exception: " + c.message);
    }
}


// ---- Text substitutions ----

TEST_F(StratifexTest, SubstitutionsApplyToTextNodesOnly)
{
    struct Case
    {
        const char * name;
        Stratifex::Substitutions substitutions;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"every occurrence", {{"a", "x"}}, "<t>abc abc</t>", "<t>xbc xbc</t>"},
        {"pairs in order", {{"a", "b"}, {"b", "c"}}, "<t>ab</t>", "<t>cc</t>"},
        {"pairs in the other order", {{"b", "c"}, {"a", "b"}}, "<t>ab</t>", "<t>bc</t>"},
        {"search restarts after each replacement", {{"aa", "a"}}, "<t>aaaa</t>", "<t>a</t>"},
        {"longer replacement", {{"a", "[b]"}}, "<t>aa</t>", "<t>[b][b]</t>"},
        {"no match", {{"q", "x"}}, "<t>abc</t>", "<t>abc</t>"},
        {"not attributes, comments, CDATA or names", {{"a", "x"}}, "<a k=\"abc\"><!--abc--><![CDATA[abc]]>abc</a>",
         "<a k=\"abc\"><!--abc--><![CDATA[abc]]>xbc</a>"},
        {"every text node of an element", {{"a", "x"}}, "<t>a<b>a</b>a</t>", "<t>x<b>x</b>x</t>"},
    };

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        writeMain("<morvel><include_from/>" + c.body + "</morvel>");
        Stratifex loader(mainPath(), false, false, c.substitutions);
        EXPECT_EQ(rootOf(loader.processConfig()), "<morvel><include_from/>" + c.expected + "</morvel>");
    }
}

TEST_F(StratifexTest, SubstitutionsApplyToIncludedAndMergedText)
{
    writeMain("<morvel><include_from>@INC@</include_from><i incl=\"inc\"/><e from_env=\"PELLUND_STRATIFEX_TEST_TEXT\"/></morvel>");
    writeInclude("<morvel><inc>%v%1</inc></morvel>");
    dir.write("config.d/o.xml", "<morvel><o>%v%3</o></morvel>");
    const ScopedEnv env("PELLUND_STRATIFEX_TEST_TEXT", "%v%2");

    Stratifex loader(mainPath(), true, false, {{"%v%", "x"}});
    EXPECT_EQ(rootOf(loader.processConfig()),
        expand("<morvel><include_from>@INC@</include_from><i>x1</i><e>x2</e><o>x3</o></morvel>"));
}

TEST_F(StratifexTest, IncludeFromTextIsSubstitutedBeforeItIsOpened)
{
    writeMain("<morvel><include_from>%dir%/include.xml</include_from><i incl=\"inc\"/></morvel>");
    writeInclude("<morvel><inc>found</inc></morvel>");

    Stratifex loader(mainPath(), true, false, {{"%dir%", dir.path()}});
    const DB::XMLDocumentPtr document = loader.processConfig();
    EXPECT_EQ(rootOf(document), expand("<morvel><include_from>@INC@</include_from><i>found</i></morvel>"));
    EXPECT_EQ(document->firstChild()->getNodeValue(), generatedComment({mainPath(), includePath()}));
}


// ---- The "Stratifex" logger ----

/// The priority and text of each message logged.
using Logged = std::vector<std::pair<Poco::Message::Priority, std::string>>;

/// Each test starts without a "Stratifex" logger and leaves none behind.
class StratifexLoggerTest : public StratifexTest
{
protected:
    void SetUp() override
    {
        Poco::Logger::destroy("Stratifex");
        ASSERT_TRUE(Poco::Logger::has("Stratifex").isNull());
        writeMain("<morvel><include_from/></morvel>");
    }

    void TearDown() override { Poco::Logger::destroy("Stratifex"); }

    static bool loggerExists() { return !Poco::Logger::has("Stratifex").isNull(); }
};

TEST_F(StratifexLoggerTest, ConsoleLoggerLivesAsLongAsItsCreator)
{
    {
        Stratifex loader(mainPath(), false, true);
        const Poco::Logger::Ptr logger = Poco::Logger::has("Stratifex");
        ASSERT_FALSE(logger.isNull());
        EXPECT_NE(dynamic_cast<Poco::ConsoleChannel *>(logger->getChannel().get()), nullptr);
        EXPECT_EQ(logger->getLevel(), Poco::Message::PRIO_TRACE);

        /// The logger's reference, the loader's and this one: with one short, destroying the
        /// logger frees a channel that the loader then releases once more.
        const Poco::Channel::Ptr channel = logger->getChannel();
        EXPECT_EQ(channel->referenceCount(), 3);
    }
    EXPECT_FALSE(loggerExists());
}

TEST_F(StratifexLoggerTest, SecondInstanceTakesTheExistingLogger)
{
    {
        Stratifex first(mainPath(), false, true);
        const Poco::Channel * channel = Poco::Logger::get("Stratifex").getChannel().get();
        {
            Stratifex second(mainPath(), false, true);
            EXPECT_EQ(Poco::Logger::get("Stratifex").getChannel().get(), channel);
        }
        EXPECT_TRUE(loggerExists()) << "the second instance destroyed a logger it did not create";
        EXPECT_EQ(Poco::Logger::get("Stratifex").getChannel().get(), channel);
    }
    EXPECT_FALSE(loggerExists());
}

TEST_F(StratifexLoggerTest, NoConsoleWithoutLogToConsole)
{
    {
        Stratifex loader(mainPath());
        const Poco::Logger::Ptr logger = Poco::Logger::has("Stratifex");
        ASSERT_FALSE(logger.isNull());
        EXPECT_EQ(logger->getChannel().get(), Poco::Logger::root().getChannel().get());
    }
    EXPECT_TRUE(loggerExists());
}

/// The "Stratifex" logger exists beforehand and writes to a collecting channel.
class StratifexWarningTest : public StratifexLoggerTest
{
protected:
    void SetUp() override
    {
        StratifexLoggerTest::SetUp();
        Poco::Logger::create("Stratifex", channel, Poco::Message::PRIO_TRACE);
    }

    Logged logged() const
    {
        Logged result;
        for (const Poco::Message & msg : channel->messages())
            result.emplace_back(msg.getPriority(), msg.getText());
        return result;
    }

    Poco::AutoPtr<test_support::CollectingChannel> channel{new test_support::CollectingChannel};
};

TEST_F(StratifexWarningTest, MissingSourceIsOneWarning)
{
    unsetenv(unset_variable);
    const std::string unset(unset_variable);
    const std::string head = "<morvel><include_from>@INC@</include_from>";
    struct Case
    {
        std::string main;
        std::vector<std::string> warnings;
        std::string expected;
    };
    const Case cases[] = {
        {head + "<a incl=\"nope\"/></morvel>", {"Include not found: nope"}, head + "<a incl=\"nope\"/></morvel>"},
        {"<morvel><include_from/><a incl=\"nope\"/></morvel>", {"Include not found: nope"},
         "<morvel><include_from/><a incl=\"nope\"/></morvel>"},
        {head + "<a from_env=\"" + unset + "\"/></morvel>", {"Env variable is not set: " + unset},
         head + "<a from_env=\"" + unset + "\"/></morvel>"},
        {head + "<a incl=\"x\"><b incl=\"y\"/></a></morvel>", {"Include not found: x", "Include not found: y"},
         head + "<a incl=\"x\"><b incl=\"y\"/></a></morvel>"},
        {head + "<a incl=\"x\" optional=\"\"/><b/></morvel>", {}, head + "<b/></morvel>"},
        {head + "<a incl=\"x\" optional=\"\"><b incl=\"y\"/></a></morvel>", {"Include not found: y"}, head + "</morvel>"},
        {head + "<zk from_zk=\"/a\"/></morvel>", {}, head + "<zk from_zk=\"/a\"/></morvel>"},
    };
    writeInclude("<morvel><present/></morvel>");

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.main);
        channel->clear();
        writeMain(c.main);

        Stratifex loader(mainPath());
        EXPECT_EQ(rootOf(loader.processConfig()), expand(c.expected));

        Logged expected;
        for (const std::string & warning : c.warnings)
            expected.emplace_back(Poco::Message::PRIO_WARNING, warning);
        EXPECT_EQ(logged(), expected);
    }
}

TEST_F(StratifexWarningTest, ConsoleRequestLeavesAnExistingLoggerAlone)
{
    writeMain("<morvel><include_from/><a incl=\"nope\"/></morvel>");
    {
        Stratifex loader(mainPath(), false, true);
        EXPECT_EQ(Poco::Logger::get("Stratifex").getChannel().get(), channel.get());
        loader.processConfig();
    }
    ASSERT_TRUE(loggerExists());
    EXPECT_EQ(Poco::Logger::get("Stratifex").getChannel().get(), channel.get());

    EXPECT_EQ(logged(), (Logged{{Poco::Message::PRIO_WARNING, "Include not found: nope"}}));
}

}
}
