#include <Common/Config/DocumentParser.h>

#include <gtest/gtest.h>
#include <support/TempDirectory.h>

#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/Exception.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using DB::DocumentParser;
using test_support::TempDirectory;

/// The written document, or the text of the exception that parsing raised.
template <typename Parse>
std::string outcome(Parse && parse)
{
    try
    {
        std::ostringstream out;
        Poco::XML::DOMWriter().writeNode(out, parse());
        return out.str();
    }
    catch (const Poco::Exception & e)
    {
        return "exception " + e.displayText();
    }
}

Poco::AutoPtr<Poco::XML::NamePool> namePool()
{
    return new Poco::XML::NamePool(65521);
}

/// The library's own parser is the reference: the loader's documents and its parse errors must not
/// change with the parser that reads them.
TEST(DocumentParser, BuildsWhatTheLibrarysParserBuilds)
{
    const std::string documents[] = {
        "<morvel><a x=\"1\" y='2'>text<b/>more</a></morvel>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head --><?pi data?>\n<r>\n  <a/>\n</r>\n<!-- tail -->",
        "<r><![CDATA[<not markup> & ]]>after<![CDATA[]]></r>",
        "<r>a &amp; b &lt; &#x20AC; &#65;</r>",
        "<r a=\"x &quot;y&quot; &#10;\tz\"/>",
        "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:a p:x=\"1\"/><b xmlns=\"\"/></r>",
        "<!DOCTYPE r [<!ENTITY e \"expanded\"><!ELEMENT r ANY>]><r>&e;</r>",
        "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>",
        "<!DOCTYPE r PUBLIC \"-//x//y\" \"r.dtd\"><r/>",
        "<!DOCTYPE r [<!ENTITY ext SYSTEM \"ext.xml\">]><r>&ext;</r>",
        "<!DOCTYPE r [<!ATTLIST r d CDATA \"default\">]><r/>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>",
        "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>",
        "<r>caf\xC3\xA9 \xF0\x9F\x98\x80</r>",
        /// Errors.
        "",
        "<r>",
        "<r></s>",
        "<r a=\"1\" a=\"2\"/>",
        "<r/><s/>",
        "<r>&undefined;</r>",
        "<r>\xFF</r>",
        "<p:r/>",
        "<?xml version=\"1.0\" encoding=\"no-such\"?><r/>",
        "<r>\n<a>\n</b></r>",
    };
    for (const std::string & document : documents)
    {
        SCOPED_TRACE(document);
        Poco::XML::DOMParser reference(namePool());
        DocumentParser parser(namePool());
        const std::string expected = outcome([&] { return Poco::AutoPtr<Poco::XML::Document>(reference.parseString(document)); });
        EXPECT_EQ(outcome([&] { return parser.parseString(document); }), expected);

        TempDirectory dir;
        dir.write("doc.xml", document);
        const std::string path = dir.path() + "/doc.xml";
        EXPECT_EQ(outcome([&] { return parser.parse(path); }),
            outcome([&] { return Poco::AutoPtr<Poco::XML::Document>(reference.parse(path)); }));
    }
}

/// The library's parser joins CDATA sections that follow each other into one node, which may then
/// hold "]]>": written, it ended the section early, and the output was not XML.
TEST(DocumentParser, KeepsEachCdataSectionApart)
{
    struct Case
    {
        const char * name;
        std::string document;
        std::vector<std::string> sections;  /// The CDATA nodes of the root, in order.
        std::string written;                /// Empty: the document as it was.
    };
    const Case cases[] = {
        {"\"]]>\" split across two sections", "<r><![CDATA[if (a[b[0]]]]><![CDATA[> 1) x();]]></r>", {"if (a[b[0]]", "> 1) x();"}, ""},
        {"sections of several lines", "<r><![CDATA[1\n2]]]]><![CDATA[>\n3]]></r>", {"1\n2]]", ">\n3"}, ""},
        {"three in a row", "<r><![CDATA[x]]><![CDATA[y]]><![CDATA[z]]></r>", {"x", "y", "z"}, ""},
        {"an empty section between", "<r><![CDATA[a]]]]><![CDATA[]]><![CDATA[>b]]></r>", {"a]]", ">b"},
            "<r><![CDATA[a]]]]><![CDATA[>b]]></r>"},
        {"apart anyway with nodes between", "<r><![CDATA[a]]>t<![CDATA[b]]><!--c--><![CDATA[c]]><?p?><![CDATA[d]]><e/><![CDATA[e]]></r>",
            {"a", "b", "c", "d", "e"}, ""},
    };
    DocumentParser parser(namePool());
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        const Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(c.document);
        std::vector<std::string> sections;
        for (const Poco::XML::Node * node = document->documentElement()->firstChild(); node; node = node->nextSibling())
            if (node->nodeType() == Poco::XML::Node::CDATA_SECTION_NODE)
                sections.push_back(node->getNodeValue());
        EXPECT_EQ(sections, c.sections);
        EXPECT_EQ(outcome([&] { return document; }), c.written.empty() ? c.document : c.written);
    }
}

std::string nested(size_t depth)
{
    std::string xml;
    for (size_t i = 0; i < depth; ++i)
        xml += "<e>";
    xml += "x";
    for (size_t i = 0; i < depth; ++i)
        xml += "</e>";
    return xml;
}

TEST(DocumentParser, LimitsTheNestingOfElements)
{
    DocumentParser parser(namePool());
    /// Not EXPECT_EQ: a failure would print both documents.
    EXPECT_TRUE(outcome([&] { return parser.parseString(nested(DocumentParser::max_depth)); }) == nested(DocumentParser::max_depth));

    /// Far deeper documents must fail as cleanly: their nodes must never all be built.
    for (size_t depth : {DocumentParser::max_depth + 1, size_t(100'000)})
    {
        SCOPED_TRACE(depth);
        const std::string column = std::to_string(3 * (DocumentParser::max_depth + 1));
        EXPECT_EQ(outcome([&] { return parser.parseString(nested(depth)); }),
            "exception SAXParseException: Elements nested deeper than 1000 levels in line 1 column " + column);
    }
}

/// A pipe has no size to read at once: it is parsed in pieces as it comes.
TEST(DocumentParser, ReadsAFileOfUnknownSize)
{
    struct Case
    {
        const char * name;
        std::string document;
    };
    const Case cases[] = {
        {"a text past the first pieces", "<r>" + std::string(300'000, 'x') + "</r>"},
        /// The parser sees an attribute whole: one that spans many pieces is rescanned from its
        /// start with each, in quadratic time unless the pieces grow.
        {"one attribute value of 64 MiB", "<r a=\"" + std::string(size_t(64) << 20, 'x') + "\"/>"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const std::string path = dir.path() + "/fifo.xml";
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::thread writer([&] { std::ofstream(path) << c.document; });

        DocumentParser parser(namePool());
        const std::string written = outcome([&] { return parser.parse(path); });
        writer.join();
        EXPECT_TRUE(written == c.document);
    }
}

/// The files of /proc are regular files of size 0 that hold something all the same: a regular
/// file is read to its end, not to the size it had.
TEST(DocumentParser, ReadsARegularFilePastItsSize)
{
    /// A thread's name is such a file, and a thread may choose it.
    const std::string document = "<r>named</r>";
    std::string written;
    std::thread reader([&]
    {
        ASSERT_EQ(::prctl(PR_SET_NAME, document.c_str()), 0);
        struct stat st;
        ASSERT_EQ(::stat("/proc/thread-self/comm", &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0);
        DocumentParser parser(namePool());
        written = outcome([&] { return parser.parse("/proc/thread-self/comm"); });
    });
    reader.join();
    EXPECT_EQ(written, document);
}

/// The file read is the one open, whatever its path names by then; the path names it in errors.
TEST(DocumentParser, ReadsAnOpenFileFromItsOffset)
{
    TempDirectory dir;
    const std::string path = dir.write("doc.xml", "skipped<r>open</r>");
    const std::string broken_path = dir.write("broken.xml", "<r>");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int broken_fd = ::open(broken_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    ASSERT_NE(broken_fd, -1);
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    std::filesystem::rename(dir.write("new.xml", "<r>replaced</r>"), path);
    std::filesystem::rename(broken_path, dir.path() + "/moved.xml");

    DocumentParser parser(namePool());
    EXPECT_EQ(outcome([&] { return parser.parse(fd, path); }), "<r>open</r>");
    EXPECT_EQ(outcome([&] { return parser.parse(broken_fd, broken_path); }),
        "exception SAXParseException: No element found in '" + broken_path + "', line 1 column 3");
    /// Not closed: the caller's.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);
    ::close(broken_fd);
}

TEST(DocumentParser, FilesThatCannotBeReadNameTheReason)
{
    TempDirectory dir;
    dir.write("closed/doc.xml", "<r/>");
    dir.makeDirectory("dir.xml");
    ASSERT_EQ(::symlink("loop.xml", (dir.path() + "/loop.xml").c_str()), 0);
    ASSERT_EQ(::chmod((dir.path() + "/closed").c_str(), 0), 0);

    struct Case
    {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing.xml", "File not found"},
        {"dir.xml", "Cannot open file: not a file"},
        {"loop.xml", "File access error: Too many levels of symbolic links"},
        {"closed/doc.xml", "Access to file denied"},
    };
    const bool privileged = ::geteuid() == 0;
    DocumentParser parser(namePool());
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.path);
        if (privileged && c.path == "closed/doc.xml")
            continue;  /// Permissions do not stop root.
        const std::string path = dir.path() + "/" + c.path;
        EXPECT_EQ(outcome([&] { return parser.parse(path); }), "exception " + c.error + ": " + path);
    }
    ::chmod((dir.path() + "/closed").c_str(), 0700);
}

}
