#include <support/RunProgram.h>
#include <support/TempDirectory.h>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

/// Runs the stratifex program on small configuration trees and compares its standard output,
/// standard error and exit code in full. Every run happens inside a fresh temporary directory
/// with relative paths, so the file list in the generated comment does not depend on where the
/// directory is.

namespace
{

using test_support::ProgramResult;
using test_support::ProgramRun;
using Env = std::map<std::string, std::optional<std::string>>;
using Files = std::vector<std::string>;
using Command = std::vector<std::string>;

const std::string stratifex_binary = STRATIFEX_BINARY;
const std::string shell = "/bin/sh";
const std::string unshare = "/usr/bin/unshare";

/// The comment that heads every document, listing the files that went into it, and the blank
/// line after it.
std::string header(const Files & files)
{
    std::string res = "<!-- This file was generated automatically.\n"
                      "     Do not edit it: it is likely to be discarded and generated again before it's read next time.\n"
                      "     Files used to generate this file:";
    for (const std::string & file : files)
        res += "\n       " + file;
    return res + "      -->\n\n";
}

std::string morvel(const std::string & body)
{
    return "<morvel>" + body + "</morvel>";
}

/// Wraps the main file's path in the failure line of the include step.
std::string preprocessFailure(const std::string & what, const std::string & config = "config.xml")
{
    return "Exception: Exception: Failed to preprocess config '" + config + "': " + what + "\n";
}

void expectDocument(const ProgramResult & result, const Files & files, const std::string & body, const std::string & err = "")
{
    EXPECT_EQ(result.out, header(files) + body);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.exit_code, 0);
}

/// Nothing may reach standard output when processing fails: the document is written last.
void expectFailure(const ProgramResult & result, const std::string & err, int exit_code = 1)
{
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.exit_code, exit_code);
}

Command operator+(Command head, const Command & tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

/// How a command enters a new UTS or mount namespace here, or nullopt where it may not (defined below).
const std::optional<Command> & hostNameNamespace();
const std::optional<Command> & mountNamespace();

/// A temporary directory that holds the configuration files and is the working directory of
/// every program started from it.
class Workspace
{
public:
    void write(const std::string & relative_path, const std::string & contents) const { dir.write(relative_path, contents); }
    void makeDirectory(const std::string & relative_path) const { dir.makeDirectory(relative_path); }
    std::string path(const std::string & relative_path) const { return dir.path() + "/" + relative_path; }

    /// `argv` starts with the program's full path.
    ProgramResult exec(Command argv, const Env & env = {}, const std::string & stdout_file = {}) const
    {
        ProgramRun run;
        run.args = std::move(argv);
        run.env = env;
        run.working_directory = dir.path();
        run.stdout_file = stdout_file;
        return test_support::runProgram(run);
    }

    ProgramResult stratifex(const std::string & config = "config.xml", const Env & env = {}) const
    {
        return exec({stratifex_binary, config}, env);
    }

    /// Runs stratifex in a UTS namespace of its own, where the host name is `host_name`.
    ProgramResult stratifexOnHost(const std::string & host_name, const std::string & config = "config.xml") const
    {
        return exec(*hostNameNamespace() + Command{shell, "-c", R"sh(hostname "$0" && exec "$1" "$2")sh", host_name, stratifex_binary, config});
    }

    /// Runs stratifex with at most 1 GiB of address space, so that a run that would take memory
    /// without bound ends instead of exhausting the machine. AddressSanitizer's shadow memory needs
    /// more address space than that: there no single allocation may exceed 1 GiB instead, and the
    /// process may hold at most 2 GiB, since the sanitizer's own bookkeeping about doubles what
    /// small allocations take.
    ProgramResult stratifexInCappedMemory(const std::string & config = "config.xml") const
    {
#if defined(__SANITIZE_ADDRESS__)
        const char * options = std::getenv("ASAN_OPTIONS");
        return exec({stratifex_binary, config},
            {{"ASAN_OPTIONS", (options ? std::string(options) + ":" : std::string()) + "max_allocation_size_mb=1024:hard_rss_limit_mb=2048"}});
#else
        return exec({"/usr/bin/prlimit", "--as=1073741824", stratifex_binary, config});
#endif
    }

    /// A shell command that lays the directory $0 over /etc, with $1 as the overlay's work directory.
    static inline const std::string overlay_etc
        = R"sh(mount --make-rprivate / && mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0,workdir=$1" /etc)sh";

    /// Runs stratifex in a mount namespace of its own, where /etc shows the real /etc with the
    /// files of `etc_upper` (a directory in this workspace) laid over it. The real /etc is never
    /// written to: the overlay's changes go to `etc_upper`.
    ProgramResult stratifexWithEtc(const std::string & etc_upper, const std::string & config = "config.xml") const
    {
        makeDirectory(etc_upper);
        makeDirectory("etc-work");
        return exec(*mountNamespace() + Command{shell, "-c", overlay_etc + R"sh( && exec "$2" "$3")sh",
                     path(etc_upper), path("etc-work"), stratifex_binary, config});
    }

private:
    test_support::TempDirectory dir;
};

/// `unshare <flag>` where the runner may create that namespace (root may), else `unshare -r <flag>`:
/// a user namespace of its own, in which the runner is root, lets anybody else do it where the
/// kernel allows such namespaces. nullopt when `works` fails under both.
std::optional<Command> permittedUnshare(const std::string & flag, const std::function<bool(const Command &)> & works)
{
    for (const Command & prefix : {Command{unshare, flag}, Command{unshare, "-r", flag}})
        if (works(prefix))
            return prefix;
    return std::nullopt;
}

/// Setting the host name needs a UTS namespace.
const std::optional<Command> & hostNameNamespace()
{
    static const std::optional<Command> prefix = permittedUnshare("--uts", [](const Command & unshare_uts)
    {
        Workspace probe;
        return probe.exec(unshare_uts + Command{shell, "-c", R"sh(hostname probe-01 && test "$(hostname)" = probe-01)sh"}).exit_code == 0;
    });
    return prefix;
}

/// Laying files over /etc needs a mount namespace and an overlay mount.
const std::optional<Command> & mountNamespace()
{
    static const std::optional<Command> prefix = permittedUnshare("-m", [](const Command & unshare_m)
    {
        Workspace probe;
        probe.write("etc-upper/stratifex-overlay-probe", "");
        probe.makeDirectory("etc-work");
        return probe.exec(unshare_m + Command{shell, "-c", Workspace::overlay_etc + " && test -f /etc/stratifex-overlay-probe",
                                              probe.path("etc-upper"), probe.path("etc-work")})
                   .exit_code == 0;
    });
    return prefix;
}

class StratifexTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::filesystem::exists("/etc/pellund.xml"))
            GTEST_SKIP() << "/etc/pellund.xml exists on this host and would be included in every run; "
                            "these tests expect a host without it";
    }

    Workspace ws;
};


TEST_F(StratifexTest, MainFileAloneIsHeadedByTheGeneratedComment)
{
    ws.write("config.xml", "<morvel><a>1</a></morvel>\n");

    /// Spelled out once in full; the other tests compose the same text with header().
    const ProgramResult result = ws.stratifex();
    EXPECT_EQ(result.out,
        "<!-- This file was generated automatically.\n"
        "     Do not edit it: it is likely to be discarded and generated again before it's read next time.\n"
        "     Files used to generate this file:\n"
        "       config.xml      -->\n"
        "\n"
        "<morvel><a>1</a></morvel>");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(StratifexTest, GeneratedCommentPrecedesTheMainFilesOwnProlog)
{
    ws.write("config.xml", "<!-- own --><?pi x?>\n<morvel><a/></morvel>\n<!-- tail -->\n");

    expectDocument(ws.stratifex(), {"config.xml"}, "<!-- own --><?pi x?><morvel><a/></morvel><!-- tail -->");
}

/// "]]>" goes into CDATA split across two sections. They used to be joined and written as one,
/// ended early: the output was not XML, with exit code 0.
TEST_F(StratifexTest, CdataSectionsThatSplitTheirEndAreWrittenApart)
{
    const std::string body = morvel("<script><![CDATA[if (a[b[0]]]]><![CDATA[> 1) x();]]></script>");
    ws.write("config.xml", body);

    expectDocument(ws.stratifex(), {"config.xml"}, body);
}

/// A notation's or an unparsed entity's system id used to be written before its public id, and a
/// system id holding '"' quoted with '"': the output could not be read back, with exit code 0.
TEST_F(StratifexTest, DocumentTypeIsWrittenSoThatItReadsBack)
{
    const std::string doctypes[] = {
        R"(<!DOCTYPE morvel [<!NOTATION n PUBLIC "pub" "sys">]>)",
        R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "v"><!ENTITY u PUBLIC "p" "s" NDATA n>]>)",
        R"(<!DOCTYPE morvel SYSTEM 'a"b.dtd'>)",
        R"(<!DOCTYPE morvel PUBLIC "-//x//y" "s.dtd">)",
    };
    const std::string body = morvel("<a>1</a>");
    for (const std::string & doctype : doctypes)
    {
        SCOPED_TRACE(doctype);
        ws.write("config.xml", doctype + "\n" + body + "\n");
        const ProgramResult first = ws.stratifex();
        EXPECT_EQ(first.out, doctype + header({"config.xml"}) + body);
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(first.exit_code, 0);

        /// The first output's comment stays, after the new one; the blank line after it does not.
        ws.write("output.xml", first.out);
        const ProgramResult second = ws.stratifex("output.xml");
        const std::string first_comment = header({"config.xml"}).substr(0, header({"config.xml"}).size() - 2);
        EXPECT_EQ(second.out, doctype + header({"output.xml"}) + first_comment + body);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.exit_code, 0);
    }
}

TEST_F(StratifexTest, AbsoluteMainPathIsListedAsGiven)
{
    ws.write("config.xml", "<morvel/>");
    ws.write("conf.d/a.xml", "<morvel><a/></morvel>");

    expectDocument(ws.stratifex(ws.path("config.xml")), {ws.path("config.xml"), ws.path("conf.d/a.xml")}, "<morvel><a/></morvel>");
}


/// Each override file adds an element naming itself, so the body shows the merge order.
std::string overrideFile(const std::string & name)
{
    return "<morvel><f n=\"" + name + "\"/></morvel>";
}

TEST_F(StratifexTest, OverrideDirectoriesBesideTheMainFile)
{
    struct Case
    {
        const char * name;
        std::string config;
        Files entries;  /// Written as override files, whether or not they count.
        Files merged;   /// Expected merge order.
    };
    const Case cases[] = {
        {"conf.d before <name>.d, byte order within and across",
            "config.xml",
            {"config.d/b.xml", "config.d/B.xml", "conf.d/b.xml", "conf.d/a.conf", "config.d/a.conf"},
            {"conf.d/a.conf", "conf.d/b.xml", "config.d/B.xml", "config.d/a.conf", "config.d/b.xml"}},
        {"main file named conf.xml: one directory, each file once",
            "conf.xml",
            {"conf.d/a.xml", "conf.d/b.xml"},
            {"conf.d/a.xml", "conf.d/b.xml"}},
        {"directories beside the main file, not in the working directory",
            "sub/app.xml",
            {"sub/app.d/x.xml", "sub/conf.d/x.xml", "app.d/y.xml", "conf.d/y.xml"},
            {"sub/app.d/x.xml", "sub/conf.d/x.xml"}},
        {"only the last extension is replaced",
            "app.prod.xml",
            {"app.prod.d/a.xml", "app.d/a.xml"},
            {"app.prod.d/a.xml"}},
        {"main file without extension",
            "app",
            {"app.d/a.xml"},
            {"app.d/a.xml"}},
        {"only regular *.xml and *.conf files that are not hidden",
            "config.xml",
            {"config.d/a.xml", "config.d/b.conf", "config.d/c.txt", "config.d/.hidden.xml", "config.d/d.xml/e.xml",
             "config.d/noext", "config.d/f.xml.bak"},
            {"config.d/a.xml", "config.d/b.conf"}},
        {"an override path that is a regular file is no directory",
            "config.xml",
            {"conf.d", "config.d/a.xml"},
            {"config.d/a.xml"}},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write(c.config, "<morvel/>");
        for (const std::string & entry : c.entries)
            case_ws.write(entry, overrideFile(entry));

        Files files{c.config};
        std::string body;
        for (const std::string & merged : c.merged)
        {
            files.push_back(merged);
            body += "<f n=\"" + merged + "\"/>";
        }
        expectDocument(case_ws.stratifex(c.config), files, morvel(body));
    }
}

TEST_F(StratifexTest, MergingAnOverrideFile)
{
    struct Case
    {
        const char * name;
        std::string config;    /// Main file.
        std::string override;  /// conf.d/o.xml
        std::string expected;
        std::string err;
    };
    const Case cases[] = {
        {"override text replaces the element's text",
            morvel("<a>1</a>"), morvel("<a>2</a>"), morvel("<a>2</a>"), ""},
        {"empty override element clears the text",
            morvel("<a>1</a>"), morvel("<a/>"), morvel("<a/>"), ""},
        {"merged element loses its text but keeps its elements",
            morvel("<a>text<b/></a>"), morvel("<a><c/></a>"), morvel("<a><b/><c/></a>"), ""},
        {"nested elements merge by name, new ones are appended",
            morvel("<a><b>1</b><c>2</c></a><z/>"), morvel("<a><c>3</c><d>4</d></a>"), morvel("<a><b>1</b><c>3</c><d>4</d></a><z/>"), ""},
        {"root names are not compared",
            morvel("<a>1</a>"), "<other><a>2</a></other>", morvel("<a>2</a>"), ""},
        {"replace swaps the whole element and drops the attribute",
            morvel("<x k=\"1\"><y>1</y><z>2</z></x><w/>"), morvel("<x k=\"1\" replace=\"1\"><y>3</y></x>"), morvel("<x k=\"1\"><y>3</y></x><w/>"), ""},
        {"remove takes out only the element with the same attributes",
            morvel("<node id=\"1\"/><node id=\"2\"/><node id=\"3\"/>"), morvel("<node id=\"2\" remove=\"1\"/>"),
            morvel("<node id=\"1\"/><node id=\"3\"/>"), ""},
        {"remove that matches nothing leaves no trace",
            morvel("<a/>"), morvel("<b remove=\"1\"/><a id=\"1\" remove=\"\"/>"), morvel("<a/>"), ""},
        {"duplicates are matched in document order, the surplus appended",
            morvel("<n>a</n><m/><n>b</n>"), morvel("<n>1</n><n>2</n><n>3</n>"), morvel("<n>1</n><m/><n>2</n><n>3</n>"), ""},
        {"attributes identify an element, in any order",
            morvel("<e a=\"1\" b=\"2\">x</e><e a=\"2\" b=\"2\">y</e>"), morvel("<e b=\"2\" a=\"2\">z</e><e a=\"1\">w</e>"),
            morvel("<e a=\"1\" b=\"2\">x</e><e a=\"2\" b=\"2\">z</e><e a=\"1\">w</e>"), ""},
        /// Were "incl" part of the identity, the element would be appended and its include
        /// reported as missing.
        {"substitution attributes are not part of the identity",
            morvel("<e a=\"1\">x</e>"), morvel("<e a=\"1\" incl=\"k\">y</e><e a=\"1\" from_env=\"SFX_UNSET\">z</e>"),
            morvel("<e a=\"1\">y</e><e a=\"1\" from_env=\"SFX_UNSET\">z</e>"), "Env variable is not set: SFX_UNSET\n"},
        {"unmatched override elements keep their substitution attributes",
            morvel("<a/>"), morvel("<b from_env=\"SFX_V\"/>"), morvel("<a/><b>v</b>"), ""},
        {"merged, replaced and removed elements keep their places, new nodes follow in order",
            morvel("<a>1</a><b/><c>3</c><d/>"), morvel("<x/>t<c remove=\"1\"/><b replace=\"1\"><n/></b><y/><a>2</a>"),
            morvel("<a>2</a><b><n/></b><d/><x/>t<y/>"), ""},
        {"whitespace of the override accumulates",
            "<morvel>\n  <a>1</a>\n</morvel>", "<morvel>\n  <a>2</a>\n</morvel>", "<morvel>\n  <a>2</a>\n\n  \n</morvel>", ""},
        {"CDATA sections that split \"]]>\" stay apart and replace the element's own",
            morvel("<s><![CDATA[x]]]]><![CDATA[>]]></s>"), morvel("<s><![CDATA[y]]]]><![CDATA[>]]></s>"),
            morvel("<s><![CDATA[y]]]]><![CDATA[>]]></s>"), ""},
        {"override text replaces CDATA",
            morvel("<pw><![CDATA[old]]></pw>"), morvel("<pw>new</pw>"), morvel("<pw>new</pw>"), ""},
        {"override CDATA replaces CDATA",
            morvel("<pw><![CDATA[old]]></pw>"), morvel("<pw><![CDATA[new]]></pw>"), morvel("<pw><![CDATA[new]]></pw>"), ""},
        {"empty override element clears CDATA",
            morvel("<pw><![CDATA[old]]></pw>"), morvel("<pw/>"), morvel("<pw/>"), ""},
        {"override text replaces the layout around a commented-out default, which stays",
            "<morvel>\n  <path>\n    <!-- /var/lib/default -->\n  </path>\n</morvel>", morvel("<path>/data/</path>"),
            "<morvel>\n  <path><!-- /var/lib/default -->/data/</path>\n</morvel>", ""},
        {"override text replaces preserved whitespace",
            morvel("<n xml:space=\"preserve\">  </n>"), morvel("<n xml:space=\"preserve\">x</n>"), morvel("<n xml:space=\"preserve\">x</n>"), ""},
        {"an override of child elements and whitespace leaves the layout",
            "<morvel>\n  <a>\n    <b>1</b>\n  </a>\n</morvel>", "<morvel>\n  <a>\n    <c>2</c>\n  </a>\n</morvel>",
            "<morvel>\n  <a>\n    <b>1</b>\n  \n    <c>2</c>\n  </a>\n\n  \n</morvel>", ""},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("config.xml", c.config);
        case_ws.write("conf.d/o.xml", c.override);
        expectDocument(case_ws.stratifex("config.xml", {{"SFX_V", "v"}, {"SFX_UNSET", std::nullopt}}),
            {"config.xml", "conf.d/o.xml"}, c.expected, c.err);
    }
}

TEST_F(StratifexTest, LaterOverrideFilesMergeIntoTheResultOfEarlierOnes)
{
    ws.write("config.xml", morvel("<a>0</a><b>0</b><c>0</c>"));
    ws.write("conf.d/1.xml", morvel("<a>1</a><b>1</b><d>1</d>"));
    ws.write("config.d/2.xml", morvel("<b>2</b><d>2</d><c remove=\"\"/>"));

    expectDocument(ws.stratifex(), {"config.xml", "conf.d/1.xml", "config.d/2.xml"}, morvel("<a>1</a><b>2</b><d>2</d>"));
}

/// An editor leaves a link to nowhere beside the file it edits (.#app.xml): an entry that the name
/// rules skip is never looked at, so such a link is no error; one that the rules keep fails the run,
/// as any override file that cannot be read.
TEST_F(StratifexTest, DanglingLinksAmongOverrideFiles)
{
    struct Case
    {
        std::string name;
        bool kept;
    };
    const Case cases[] = {
        {".#app.xml", false},
        {"notes.txt", false},
        {".hidden.xml", false},
        {"app.xml~", false},
        {"app.xml", true},
        {"app.conf", true},
    };
    for (const std::string dir : {"conf.d", "config.d"})
        for (const Case & c : cases)
        {
            const std::string link = dir + "/" + c.name;
            SCOPED_TRACE(link);
            Workspace case_ws;
            case_ws.write("config.xml", morvel("<a>0</a>"));
            case_ws.write("conf.d/1.xml", morvel("<a>1</a>"));
            case_ws.write("config.d/2.xml", morvel("<b>2</b>"));
            std::filesystem::create_symlink("user@host.4242:1765000000", case_ws.path(link));

            if (c.kept)
                expectFailure(case_ws.stratifex(), "Exception: File not found: " + link + "\n");
            else
                expectDocument(case_ws.stratifex(), {"config.xml", "conf.d/1.xml", "config.d/2.xml"}, morvel("<a>1</a><b>2</b>"));
        }
}


const std::string include_from = "<include_from>inc.xml</include_from>";

TEST_F(StratifexTest, IncludesFromTheIncludeFile)
{
    struct Case
    {
        const char * name;
        std::string body;     /// Main file, after include_from.
        std::string include;  /// inc.xml
        std::string expected; /// After include_from.
        std::string err;
    };
    const std::string indexed = morvel("<x k=\"1\"><y>y0</y></x><x k=\"2\"><y>y2</y><y>y3</y></x><x k=\"a]b[c\"/>");
    const Case cases[] = {
        {"children appended after the own ones, attributes copied, optional kept",
            "<a incl=\"k\" x=\"1\" optional=\"1\"><own/></a>", morvel("<k y=\"2\"><z/>t</k>"),
            "<a optional=\"1\" x=\"1\" y=\"2\"><own/><z/>t</a>", ""},
        {"an included attribute overrides the element's own",
            "<a incl=\"k\" y=\"old\"/>", morvel("<k y=\"new\"/>"), "<a y=\"new\"/>", ""},
        {"replace drops the element's own children and the attribute",
            "<a incl=\"k\" replace=\"1\"><own/>text</a>", morvel("<k><z/></k>"), "<a><z/></a>", ""},
        {"a path below the include file's root",
            "<a incl=\"grp/k\"/>", morvel("<grp><k>deep</k></grp><k>top</k>"), "<a>deep</a>", ""},
        {"CDATA sections that split \"]]>\" stay apart",
            "<a incl=\"k\"/>", morvel("<k><![CDATA[if (a[b[0]]]]><![CDATA[> 1) x();]]></k>"), "<a><![CDATA[if (a[b[0]]]]><![CDATA[> 1) x();]]></a>", ""},
        {"the include file's root must be morvel",
            "<a incl=\"k\"/>", "<other><k>v</k></other>", "<a incl=\"k\"/>", "Include not found: k\n"},
        {"missing: warning, element kept with its attribute and its children walked",
            "<a incl=\"nope\"><b incl=\"k\"/></a>", morvel("<k>v</k>"), "<a incl=\"nope\"><b>v</b></a>", "Include not found: nope\n"},
        {"missing and optional: element removed silently",
            "<x/><a incl=\"nope\" optional=\"\"><own/></a><y/>", morvel("<k>v</k>"), "<x/><y/>", ""},
        /// The attribute node used to be taken for an element: "Null pointer", exit code 1.
        {"a path that leads to an attribute finds nothing",
            "<a incl=\"x[@a]\"><own/></a>", morvel("<x a=\"1\"><y/></x>"), "<a incl=\"x[@a]\"><own/></a>", "Include not found: x[@a]\n"},
        {"a path that leads to an attribute, optional: element removed silently",
            "<a incl=\"x[@a]\" optional=\"\"/><b/>", morvel("<x a=\"1\"><y/></x>"), "<b/>", ""},
        /// The index's syntax error used to end the run.
        {"an index that is not an int finds nothing",
            "<a incl=\"x[abc]\"/><b incl=\"x[\"/><c incl=\"x[99999999999999999999]\"/>", morvel("<x a=\"1\"><y/></x>"),
            "<a incl=\"x[abc]\"/><b incl=\"x[\"/><c incl=\"x[99999999999999999999]\"/>",
            "Include not found: x[abc]\nInclude not found: x[\nInclude not found: x[99999999999999999999]\n"},
        {"an index that is not an int, optional: element removed silently",
            "<a incl=\"x[abc]\" optional=\"\"/><b/>", morvel("<x a=\"1\"><y/></x>"), "<b/>", ""},
        /// The path syntax reads these as indexes, leniently, and picked an x or a y without a word;
        /// all but x[1 ], which it always refused for the blank before "]".
        {"an index that is not decimal digits alone finds nothing",
            "<a incl=\"x[-1]\"/><b incl=\"x[+1]\"/><c incl=\"x[1\"/><d incl=\"x[ 1]\"/><e incl=\"x[1 ]\"/><f incl=\"x[0,1]\"/>",
            indexed,
            "<a incl=\"x[-1]\"/><b incl=\"x[+1]\"/><c incl=\"x[1\"/><d incl=\"x[ 1]\"/><e incl=\"x[1 ]\"/><f incl=\"x[0,1]\"/>",
            "Include not found: x[-1]\nInclude not found: x[+1]\nInclude not found: x[1\nInclude not found: x[ 1]\n"
            "Include not found: x[1 ]\nInclude not found: x[0,1]\n"},
        {"such an index anywhere in a longer path finds nothing",
            "<a incl=\"x[1]/y[+1]\"/><b incl=\"x[-1]/y\"/><c incl=\"x[@k='2']/y[ 1]\"/><d incl=\"x[1]y[+1]\"/><e incl=\"x[0][+1]\"/>",
            indexed,
            "<a incl=\"x[1]/y[+1]\"/><b incl=\"x[-1]/y\"/><c incl=\"x[@k='2']/y[ 1]\"/><d incl=\"x[1]y[+1]\"/><e incl=\"x[0][+1]\"/>",
            "Include not found: x[1]/y[+1]\nInclude not found: x[-1]/y\nInclude not found: x[@k='2']/y[ 1]\n"
            "Include not found: x[1]y[+1]\nInclude not found: x[0][+1]\n"},
        {"an index that is not decimal digits alone, optional: element removed silently",
            "<a incl=\"x[+1]\" optional=\"\"/><b/>", indexed, "<b/>", ""},
        {"indexes of digits alone and attribute values select",
            "<a incl=\"x[0]\"/><b incl=\"x[1]\"/><c incl=\"x[1]/y[1]\"/><d incl=\"x[@k='2']\"/><e incl=\"x[@k='a]b[c']\"/>",
            indexed,
            "<a k=\"1\"><y>y0</y></a><b k=\"2\"><y>y2</y><y>y3</y></b><c>y3</c><d k=\"2\"><y>y2</y><y>y3</y></d><e k=\"a]b[c\"/>", ""},
        {"an attribute's value chooses the element",
            "<a incl=\"x[@a='2']\"/>", morvel("<x a=\"1\"><y/></x><x a=\"2\">two</x>"), "<a a=\"2\">two</a>", ""},
        {"included content is substituted in turn",
            "<a incl=\"k\"/>", morvel("<k><c incl=\"j\"/><d from_env=\"SFX_V\"/></k><j>jv</j>"), "<a><c>jv</c><d>v</d></a>", ""},
        {"an included substitution attribute applies to the element",
            "<a incl=\"k\"/>", morvel("<k from_env=\"SFX_V\"/>"), "<a>v</a>", ""},
        {"a chain of includes well short of a cycle",
            "<a incl=\"k0\"/>",
            morvel("<k0 incl=\"k1\"/><k1 incl=\"k2\"/><k2 incl=\"k3\"/><k3 incl=\"k4\"/><k4 incl=\"k5\"/><k5 incl=\"k6\"/>"
                   "<k6 incl=\"k7\"/><k7 incl=\"k8\"/><k8 incl=\"k9\"/><k9 incl=\"k10\"/><k10>end</k10>"),
            "<a>end</a>", ""},
        {"every missing include is reported, in document order",
            "<a incl=\"m1\"/><b><c incl=\"m2\"/></b><d from_env=\"SFX_UNSET\"/>", morvel(""),
            "<a incl=\"m1\"/><b><c incl=\"m2\"/></b><d from_env=\"SFX_UNSET\"/>",
            "Include not found: m1\nInclude not found: m2\nEnv variable is not set: SFX_UNSET\n"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("config.xml", morvel(include_from + c.body));
        case_ws.write("inc.xml", c.include);
        expectDocument(case_ws.stratifex("config.xml", {{"SFX_V", "v"}, {"SFX_UNSET", std::nullopt}}),
            {"config.xml", "inc.xml"}, morvel(include_from + c.expected), c.err);
    }
}

TEST_F(StratifexTest, WithoutIncludeFileEveryIncludeIsMissing)
{
    struct Case
    {
        const char * name;
        std::string include_from;
    };
    const Case cases[] = {
        {"no include_from element", ""},
        {"empty include_from element", "<include_from/>"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("inc.xml", morvel("<k>v</k>"));
        case_ws.write("config.xml", morvel(c.include_from + "<a incl=\"k\"/><b incl=\"k\" optional=\"\"/>"));
        expectDocument(case_ws.stratifex(), {"config.xml"}, morvel(c.include_from + "<a incl=\"k\"/>"), "Include not found: k\n");
    }
}

TEST_F(StratifexTest, IncludeFileNamedByAnEnvironmentVariable)
{
    struct Case
    {
        const char * name;
        std::optional<std::string> value;
        Files files;
        std::string expected;
        std::string err;
    };
    const Case cases[] = {
        {"set", "inc.xml", {"config.xml", "inc.xml"}, "<include_from>inc.xml</include_from><a>v</a>", ""},
        {"empty", "", {"config.xml"}, "<include_from/><a incl=\"k\"/>", "Include not found: k\n"},
        /// include_from is walked on its own first and then again with the whole document.
        {"unset", std::nullopt, {"config.xml"}, "<include_from from_env=\"SFX_INC\"/><a incl=\"k\"/>",
            "Env variable is not set: SFX_INC\nEnv variable is not set: SFX_INC\nInclude not found: k\n"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("inc.xml", morvel("<k>v</k>"));
        case_ws.write("config.xml", morvel("<include_from from_env=\"SFX_INC\"/><a incl=\"k\"/>"));
        expectDocument(case_ws.stratifex("config.xml", {{"SFX_INC", c.value}}), c.files, morvel(c.expected), c.err);
    }
}

TEST_F(StratifexTest, SubstitutionsFromTheEnvironment)
{
    struct Case
    {
        const char * name;
        std::string body;
        std::optional<std::string> value;  /// Of SFX_V.
        std::string expected;
        std::string err;
    };
    const Case cases[] = {
        {"plain text becomes the last child", "<a from_env=\"SFX_V\"><own/></a>", "text", "<a><own/>text</a>", ""},
        {"markup becomes child elements", "<a from_env=\"SFX_V\"/>", "<b x=\"1\">1</b><c/>", "<a><b x=\"1\">1</b><c/></a>", ""},
        {"entities and CDATA are parsed", "<a from_env=\"SFX_V\"/>", "a &amp; b<![CDATA[<q>]]>", "<a>a &amp; b<![CDATA[<q>]]></a>", ""},
        {"CDATA sections that split \"]]>\" stay apart", "<a from_env=\"SFX_V\"/>", "<![CDATA[a]]]]><![CDATA[>b]]>",
            "<a><![CDATA[a]]]]><![CDATA[>b]]></a>", ""},
        {"empty value only removes the attribute", "<a from_env=\"SFX_V\" x=\"1\"><own/></a>", "", "<a x=\"1\"><own/></a>", ""},
        {"replace drops the own children", "<a from_env=\"SFX_V\" replace=\"\"><own/></a>", "text", "<a>text</a>", ""},
        {"unset: warning, element kept", "<a from_env=\"SFX_V\"><own/></a>", std::nullopt, "<a from_env=\"SFX_V\"><own/></a>",
            "Env variable is not set: SFX_V\n"},
        {"unset and optional: element removed", "<x/><a from_env=\"SFX_V\" optional=\"1\"/>", std::nullopt, "<x/>", ""},
        {"a substituted value is substituted in turn", "<a from_env=\"SFX_V\"/>", "<b from_env=\"SFX_W\"/>", "<a><b>w</b></a>", ""},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("config.xml", morvel(c.body));
        expectDocument(case_ws.stratifex("config.xml", {{"SFX_V", c.value}, {"SFX_W", "w"}}), {"config.xml"}, morvel(c.expected), c.err);
    }
}

TEST_F(StratifexTest, CoordinationNodesAreRecordedButLeftUnchanged)
{
    ws.write("config.xml", morvel("<a from_zk=\"/p/q\"><b from_env=\"SFX_V\"/></a><c from_zk=\"/missing\" optional=\"1\"/>"));

    /// No coordination node is listed in the comment either: there is no session to read one.
    expectDocument(ws.stratifex("config.xml", {{"SFX_V", "v"}}), {"config.xml"},
        morvel("<a from_zk=\"/p/q\"><b>v</b></a><c from_zk=\"/missing\" optional=\"1\"/>"));
}


TEST_F(StratifexTest, LayerFromTheHostName)
{
    if (!hostNameNamespace())
        GTEST_SKIP() << "cannot set a host name here: neither `unshare --uts` nor, in a user namespace, `unshare -r --uts` is permitted";

    const std::string filled = "<layer/><n><layer></layer></n>";
    const std::string left_alone = "<layer a=\"1\"/><layer>5</layer><layer><x/></layer>";
    struct Case
    {
        std::string host;
        std::string body;
        std::string expected;  /// Empty when the run fails.
        std::string err;
    };
    const Case cases[] = {
        {"host01-x", filled + left_alone, "<layer>1</layer><n><layer>1</layer></n>" + left_alone, ""},
        {"web-7-12", filled, "<layer>12</layer><n><layer>12</layer></n>", ""},
        {"node-0042", "<layer/>", "<layer>42</layer>", ""},
        {"rack100", "<layer/>", "<layer>100</layer>", ""},
        {"db00", left_alone, left_alone, ""},
        {"db00", filled, "", preprocessFailure("Exception: no layer in host name: db00")},
        {"db00-12", "<layer/>", "", preprocessFailure("Exception: no layer in host name: db00-12")},
        {"a1b2c3", "<layer/>", "", preprocessFailure("Exception: no layer in host name: a1b2c3")},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.host + " " + c.body);
        Workspace case_ws;
        case_ws.write("config.xml", morvel(c.body));
        ProgramResult result = case_ws.stratifexOnHost(c.host);
        if (c.expected.empty())
            expectFailure(result, c.err);
        else
            expectDocument(result, {"config.xml"}, morvel(c.expected), c.err);
    }
}


class DefaultIncludeFileTest : public StratifexTest
{
protected:
    void SetUp() override
    {
        StratifexTest::SetUp();
        if (IsSkipped())
            return;
        if (!mountNamespace())
            GTEST_SKIP() << "cannot lay a test /etc/pellund.xml over /etc here: an overlay mount is permitted neither "
                            "after `unshare -m` nor, in a user namespace, after `unshare -r -m`";
        ws.write("etc-upper/pellund.xml", morvel("<k>from pellund</k>"));
        ws.write("inc.xml", morvel("<k>from inc</k>"));
    }
};

TEST_F(DefaultIncludeFileTest, UsedWhenIncludeFromIsAbsent)
{
    ws.write("config.xml", morvel("<a incl=\"k\"/>"));

    expectDocument(ws.stratifexWithEtc("etc-upper"), {"config.xml", "/etc/pellund.xml"}, morvel("<a>from pellund</a>"));
}

TEST_F(DefaultIncludeFileTest, NotUsedWhenIncludeFromIsPresent)
{
    struct Case
    {
        const char * name;
        std::string include_from;
        Files files;
        std::string expected;
        std::string err;
    };
    const Case cases[] = {
        {"names another file", "<include_from>inc.xml</include_from>", {"config.xml", "inc.xml"}, "<a>from inc</a>", ""},
        {"empty", "<include_from/>", {"config.xml"}, "<a incl=\"k\"/>", "Include not found: k\n"},
        {"empty with content", "<include_from><x/></include_from>", {"config.xml"}, "<a incl=\"k\"/>", "Include not found: k\n"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        ws.write("config.xml", morvel(c.include_from + "<a incl=\"k\"/>"));
        expectDocument(ws.stratifexWithEtc("etc-upper"), c.files, morvel(c.include_from + c.expected), c.err);
    }
}

TEST_F(DefaultIncludeFileTest, MalformedDefaultFileFailsTheIncludeStep)
{
    ws.write("etc-upper/pellund.xml", "<morvel>");
    ws.write("config.xml", morvel("<a/>"));

    expectFailure(ws.stratifexWithEtc("etc-upper"),
        preprocessFailure("SAXParseException: No element found in '/etc/pellund.xml', line 1 column 8"));
}


TEST_F(StratifexTest, WrongArgumentCountPrintsUsage)
{
    const std::string usage = "usage: " + stratifex_binary + " path\n";
    ws.write("config.xml", morvel(""));

    expectFailure(ws.exec({stratifex_binary}), usage, 3);
    expectFailure(ws.exec({stratifex_binary, "config.xml", "config.xml"}), usage, 3);
}

TEST_F(StratifexTest, FailuresEndInOneLineOnStandardError)
{
    struct Case
    {
        const char * name;
        std::map<std::string, std::string> files;
        Env env;
        std::string err;
    };
    const Case cases[] = {
        {"missing main file", {}, {}, "Exception: File not found: config.xml\n"},
        {"malformed main file", {{"config.xml", "<morvel><a>"}}, {},
            "Exception: SAXParseException: No element found in 'config.xml', line 1 column 11\n"},
        {"main file without a root element", {{"config.xml", "<!-- only -->"}}, {},
            "Exception: SAXParseException: No element found in 'config.xml', line 1 column 13\n"},
        {"malformed override file names the override only",
            {{"config.xml", morvel("")}, {"conf.d/a.xml", morvel("")}, {"config.d/bad.xml", "<morvel><a></b></morvel>"}}, {},
            "Exception: Exception: Failed to merge config with 'config.d/bad.xml': "
            "SAXParseException: Tag mismatch in 'config.d/bad.xml', line 1 column 13\n"},
        {"remove and replace on one override element",
            {{"config.xml", morvel("<a/>")}, {"conf.d/o.xml", morvel("<a remove=\"1\" replace=\"1\"/>")}}, {},
            "Exception: Exception: Failed to merge config with 'conf.d/o.xml': "
            "Exception: both remove and replace attributes set for element <a>\n"},
        {"remove and replace on an override element that matches nothing",
            {{"config.xml", morvel("<a/>")}, {"conf.d/o.xml", morvel("<a/><c remove=\"\" replace=\"\"/>")}}, {},
            "Exception: Exception: Failed to merge config with 'conf.d/o.xml': "
            "Exception: both remove and replace attributes set for element <c>\n"},
        {"missing include file",
            {{"config.xml", morvel("<include_from>missing.xml</include_from>")}}, {},
            preprocessFailure("File not found: missing.xml")},
        {"malformed include file",
            {{"config.xml", morvel(include_from)}, {"inc.xml", "<morvel>"}}, {},
            preprocessFailure("SAXParseException: No element found in 'inc.xml', line 1 column 8")},
        {"incl and from_env on one element",
            {{"config.xml", morvel("<a incl=\"k\" from_env=\"SFX_V\"/>")}}, {{"SFX_V", "v"}},
            preprocessFailure("Exception: several substitutions attributes set for element <a>")},
        {"incl and from_zk on one element",
            {{"config.xml", morvel("<b><a incl=\"k\" from_zk=\"/k\"/></b>")}}, {},
            preprocessFailure("Exception: several substitutions attributes set for element <a>")},
        {"from_zk and from_env on one element",
            {{"config.xml", morvel("<a from_zk=\"/k\" from_env=\"SFX_V\" optional=\"1\"/>")}}, {{"SFX_V", "v"}},
            preprocessFailure("Exception: several substitutions attributes set for element <a>")},
        {"all three on include_from",
            {{"config.xml", morvel("<include_from incl=\"k\" from_zk=\"/k\" from_env=\"SFX_V\"/>")}}, {{"SFX_V", "v"}},
            preprocessFailure("Exception: several substitutions attributes set for element <include_from>")},
        {"environment value that is not well-formed",
            {{"config.xml", morvel("<a from_env=\"SFX_V\"/>")}}, {{"SFX_V", "<b>"}},
            preprocessFailure("SAXParseException: Tag mismatch in line 1 column 15")},
        /// The document without it used to be written in part: the comment, then the failure.
        {"root element removed by its optional include",
            {{"config.xml", "<morvel incl=\"nope\" optional=\"1\">" + include_from + "<a/></morvel>"}, {"inc.xml", morvel("<k/>")}}, {},
            preprocessFailure("Exception: root element <morvel> removed: its optional incl \"nope\" was not found")},
        {"root element removed by its optional environment variable",
            {{"config.xml", "<morvel from_env=\"SFX_V\" optional=\"\"><a/></morvel>"}}, {{"SFX_V", std::nullopt}},
            preprocessFailure("Exception: root element <morvel> removed: its optional from_env \"SFX_V\" was not found")},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        for (const auto & [path, contents] : c.files)
            case_ws.write(path, contents);
        expectFailure(case_ws.stratifex("config.xml", c.env), c.err);
    }
}


/// A device was read to its end before anything was parsed: /dev/zero took memory until there was
/// none. Parsed as they are read, devices that are not XML fail at once, like any malformed file.
TEST_F(StratifexTest, DevicesThatAreNotXMLFailAtOnce)
{
    struct Case
    {
        const char * name;
        std::string config;
        std::string body;  /// Of config.xml.
        std::string err;
    };
    const Case cases[] = {
        {"main file", "/dev/zero", "", "Exception: SAXParseException: Invalid token in '/dev/zero', line 1 column 0\n"},
        {"include file", "config.xml", morvel("<include_from>/dev/zero</include_from>"),
            preprocessFailure("SAXParseException: Invalid token in '/dev/zero', line 1 column 0")},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        if (!c.body.empty())
            case_ws.write("config.xml", c.body);
        expectFailure(case_ws.stratifexInCappedMemory(c.config), c.err);
    }

    /// Random bytes fail as soon, though the error and its place depend on the bytes.
    ws.write("config.xml", morvel("<include_from>/dev/urandom</include_from>"));
    const ProgramResult result = ws.stratifexInCappedMemory();
    const std::string head = "Exception: Exception: Failed to preprocess config 'config.xml': SAXParseException: ";
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(head) && result.err.find(" in '/dev/urandom', line ") != std::string::npos
        && result.err.find('\n') == result.err.size() - 1)
        << result.err;
    EXPECT_EQ(result.exit_code, 1);
}


/// A file that could not be opened used to be "File not found" whatever the reason, and a directory
/// an empty document ("No element found").
TEST_F(StratifexTest, FileThatCannotBeReadSaysWhy)
{
    struct Case
    {
        const char * name;
        std::function<void(const Workspace &)> prepare;
        std::string err;
    };
    const Case cases[] = {
        {"main file is a directory", [](const Workspace & w) { w.makeDirectory("config.xml"); },
            "Exception: Cannot open file: not a file: config.xml\n"},
        {"main file is a symbolic link to itself",
            [](const Workspace & w) { std::filesystem::create_symlink("config.xml", w.path("config.xml")); },
            "Exception: File access error: Too many levels of symbolic links: config.xml\n"},
        {"include file is a directory",
            [](const Workspace & w)
            {
                w.write("config.xml", morvel(include_from));
                w.makeDirectory("inc.xml");
            },
            preprocessFailure("Cannot open file: not a file: inc.xml")},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        c.prepare(case_ws);
        expectFailure(case_ws.stratifex(), c.err);
    }
}

TEST_F(StratifexTest, MainFileInADirectoryThatCannotBeEnteredSaysWhy)
{
    ws.write("closed/config.xml", morvel(""));
    namespace fs = std::filesystem;
    fs::permissions(ws.path(""), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(ws.path("closed"), fs::perms::none);

    /// Permissions do not stop root: the program runs as nobody then.
    std::vector<std::string> argv = {stratifex_binary, "closed/config.xml"};
    if (::geteuid() == 0)
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const ProgramResult result = ws.exec(argv);
    fs::permissions(ws.path("closed"), fs::perms::owner_all);

    expectFailure(result, "Exception: Access to file denied: closed/config.xml\n");
}

/// An include that leads back to itself used to recurse until the stack overflowed.
TEST_F(StratifexTest, IncludeCycleIsAnErrorNotACrash)
{
    struct Case
    {
        const char * name;
        std::string body;
        std::string include;
        std::optional<std::string> value;  /// Of SFX_V.
        std::string element;  /// Named in the message.
    };
    const Case cases[] = {
        {"include that includes itself", "<a incl=\"k\"/>", morvel("<k incl=\"k\"/>"), std::nullopt, "a"},
        {"two includes that include each other", "<a incl=\"k\"/>", morvel("<k incl=\"j\"/><j incl=\"k\"/>"), std::nullopt, "a"},
        {"include whose child includes it again", "<a incl=\"k\"/>", morvel("<k><c incl=\"k\"/></k>"), std::nullopt, "c"},
        {"environment value that requests itself", "<a from_env=\"SFX_V\"/>", morvel(""), "<x from_env=\"SFX_V\"/>", "x"},
        {"environment value that requests itself twice", "<a from_env=\"SFX_V\"/>", morvel(""),
            "<x from_env=\"SFX_V\"/><y from_env=\"SFX_V\"/>", "x"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("config.xml", morvel(include_from + c.body));
        case_ws.write("inc.xml", c.include);
        expectFailure(case_ws.stratifex("config.xml", {{"SFX_V", c.value}}),
            preprocessFailure("Exception: too many nested substitutions for element <" + c.element + ">: an include leads back to itself"));
    }
}

/// An optional element that removed itself used to make the walk pass over the sibling that
/// moved into its place.
TEST_F(StratifexTest, SiblingsAfterARemovedOptionalElementAreSubstituted)
{
    struct Case
    {
        const char * name;
        std::string body;
        std::string expected;
        std::string err;
    };
    const Case cases[] = {
        {"one missing optional include",
            "<a incl=\"missing\" optional=\"1\"/><b from_env=\"SFX_X\"/>", "<b>xv</b>", ""},
        {"two missing optional sources in a row",
            "<a incl=\"m1\" optional=\"\"/><c from_env=\"SFX_UNSET\" optional=\"\"/><b incl=\"k\"/><d from_env=\"SFX_X\"/>",
            "<b>kv</b><d>xv</d>", ""},
        {"removed as the last child",
            "<b from_env=\"SFX_X\"/><a incl=\"missing\" optional=\"\"/>", "<b>xv</b>", ""},
        {"nested, and the parent's later siblings",
            "<g><a incl=\"m\" optional=\"\"/><b from_env=\"SFX_X\"/></g><h from_env=\"SFX_X\"/>", "<g><b>xv</b></g><h>xv</h>", ""},
        {"the removed element's children are still walked",
            "<a incl=\"m\" optional=\"\"><c from_env=\"SFX_UNSET\"/></a><b from_env=\"SFX_X\"/>", "<b>xv</b>",
            "Env variable is not set: SFX_UNSET\n"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("config.xml", morvel(include_from + c.body));
        case_ws.write("inc.xml", morvel("<k>kv</k>"));
        expectDocument(case_ws.stratifex("config.xml", {{"SFX_X", "xv"}, {"SFX_UNSET", std::nullopt}}),
            {"config.xml", "inc.xml"}, morvel(include_from + c.expected), c.err);
    }
}

/// `levels` elements <e> nested in each other around `inner`.
std::string nestedElements(size_t levels, const std::string & inner = "")
{
    std::string res;
    for (size_t i = 0; i < levels; ++i)
        res += "<e>";
    res += inner;
    for (size_t i = 0; i < levels; ++i)
        res += "</e>";
    return res;
}

/// Documents nest at most 1000 levels deep, the root element counted. The walks over the document
/// recurse once per level: each of them runs at the full depth here, also under AddressSanitizer.
TEST_F(StratifexTest, NestingUpToTheLimitIsProcessedInFull)
{
    ws.write("config.xml", morvel(include_from + "<i incl=\"k\"/>" + nestedElements(998, "<m>main</m><v from_env=\"SFX_V\"/>")));
    ws.write("conf.d/o.xml", morvel(nestedElements(998, "<m>override</m>")));
    ws.write("inc.xml", morvel("<k>" + nestedElements(998, "x") + "</k>"));

    expectDocument(ws.stratifex("config.xml", {{"SFX_V", "v"}}), {"config.xml", "conf.d/o.xml", "inc.xml"},
        morvel(include_from + "<i>" + nestedElements(998, "x") + "</i>" + nestedElements(998, "<m>override</m><v>v</v>")));
}

/// 5,000 levels used to overflow the stack under AddressSanitizer, 50,000 in the release build.
TEST_F(StratifexTest, DeeperNestingIsAnErrorNotACrash)
{
    const std::string too_deep = "Elements nested deeper than 1000 levels";
    struct Case
    {
        const char * name;
        std::map<std::string, std::string> files;
        std::optional<std::string> value;  /// Of SFX_V.
        std::string err;
    };
    const Case cases[] = {
        {"main file one level too deep", {{"config.xml", morvel(nestedElements(1000))}}, std::nullopt,
            "Exception: SAXParseException: " + too_deep + " in 'config.xml', line 1 column 3008\n"},
        {"main file 50,000 levels deep", {{"config.xml", morvel(nestedElements(50'000))}}, std::nullopt,
            "Exception: SAXParseException: " + too_deep + " in 'config.xml', line 1 column 3008\n"},
        {"override file", {{"config.xml", morvel("")}, {"conf.d/o.xml", morvel(nestedElements(5000))}}, std::nullopt,
            "Exception: Exception: Failed to merge config with 'conf.d/o.xml': SAXParseException: " + too_deep
                + " in 'conf.d/o.xml', line 1 column 3008\n"},
        {"include file", {{"config.xml", morvel(include_from)}, {"inc.xml", morvel(nestedElements(5000))}}, std::nullopt,
            preprocessFailure("SAXParseException: " + too_deep + " in 'inc.xml', line 1 column 3008")},
        {"environment value", {{"config.xml", morvel("<a from_env=\"SFX_V\"/>")}}, nestedElements(5000),
            preprocessFailure("SAXParseException: " + too_deep + " in line 1 column 3010")},
        /// Each document is within the limit, the included one nested in the other is not.
        {"includes nested in each other",
            {{"config.xml", morvel(include_from + "<a incl=\"k\"/>")},
             {"inc.xml", morvel("<k>" + nestedElements(600, "<f incl=\"j\"/>") + "</k><j>" + nestedElements(600) + "</j>")}},
            std::nullopt, preprocessFailure("Exception: elements nested deeper than 1000 levels after substitutions, at element <e>")},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        for (const auto & [path, contents] : c.files)
            case_ws.write(path, contents);
        expectFailure(case_ws.stratifex("config.xml", {{"SFX_V", c.value}}), c.err);
    }
}

/// Include targets k0 ... k<levels>, each but the last including the next twice, so that what an
/// include of k0 copies doubles at every level; k<levels> holds `leaf`.
std::string doublingIncludes(size_t levels, const std::string & leaf)
{
    /// Appending, not "k" + std::to_string(i): GCC 12 warns falsely about the latter.
    auto name = [](size_t i) { return std::string("k").append(std::to_string(i)); };
    std::string res;
    for (size_t i = 0; i < levels; ++i)
    {
        const std::string include = "incl=\"" + name(i + 1) + "\"/>";
        res.append("<").append(name(i)).append(">");
        res.append("<a ").append(include).append("<b ").append(include);
        res.append("</").append(name(i)).append(">");
    }
    res.append("<").append(name(levels)).append(">").append(leaf).append("</").append(name(levels)).append(">");
    return morvel(res);
}

/// A small include file used to take all the memory there was, or to write without end names that
/// the name pool shares.
TEST_F(StratifexTest, WhatSubstitutionsImportIsCapped)
{
    struct Case
    {
        const char * name;
        std::string include;
        std::string error;
    };
    const std::string too_many_bytes = "substitutions copy more than 128 MiB of names and values into the document, at element <b>";
    /// 64 KiB doubled 12 times is twice the limit: a guard that lets it through ends soon all the same.
    const std::string name(65536, 'n');
    const Case cases[] = {
        {"small elements, doubled 30 times", doublingIncludes(30, "<x/>"),
            "substitutions copy more than 5000000 nodes into the document, at element <a>"},
        {"a text of 64 KiB, doubled 20 times", doublingIncludes(20, std::string(65536, 't')), too_many_bytes},
        {"a comment of 64 KiB", doublingIncludes(12, "<!--" + name + "-->"), too_many_bytes},
        {"an attribute value of 64 KiB", doublingIncludes(12, "<x a=\"" + name + "\"/>"), too_many_bytes},
        {"an element name of 64 KiB", doublingIncludes(12, "<" + name + "/>"), too_many_bytes},
        {"an attribute name of 64 KiB", doublingIncludes(12, "<x " + name + "=\"v\"/>"), too_many_bytes},
        {"a processing-instruction target of 64 KiB", doublingIncludes(12, "<?" + name + " d?>"), too_many_bytes},
        {"the name of an undefined entity of 64 KiB, under a DTD that is not read",
            "<!DOCTYPE morvel SYSTEM \"none.dtd\">" + doublingIncludes(12, "&" + name + ";"), too_many_bytes},
        /// Each copy is written with a declaration of its own.
        {"a namespace URI of 64 KiB, declared outside what is copied",
            "<morvel xmlns:p=\"" + name + "\">" + doublingIncludes(12, "<p:x/>").substr(std::strlen("<morvel>")), too_many_bytes},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write("config.xml", morvel(include_from + "<r incl=\"k0\"/>"));
        case_ws.write("inc.xml", c.include);
        expectFailure(case_ws.stratifexInCappedMemory(), preprocessFailure("Exception: " + c.error));
    }
}

/// One list included into every profile is the common use of an include file: from 110 profiles on
/// this failed as "more than 128 MiB", though some 10 MB were copied.
TEST_F(StratifexTest, OneListIncludedIntoManyElements)
{
    std::string nets;
    for (size_t i = 0; i < 5000; ++i)
        nets.append("<ip>10.0.").append(std::to_string(i / 256)).append(".").append(std::to_string(i % 256)).append("</ip>");
    std::string users;
    std::string expected_users;
    for (size_t i = 0; i < 250; ++i)
    {
        const std::string name = std::string("u").append(std::to_string(i));
        users += "<" + name + "><networks incl=\"nets\"/></" + name + ">";
        expected_users += "<" + name + "><networks>" + nets + "</networks></" + name + ">";
    }
    ws.write("config.xml", morvel(include_from + "<users>" + users + "</users>"));
    ws.write("inc.xml", morvel("<nets>" + nets + "</nets>"));

    const ProgramResult result = ws.stratifexInCappedMemory();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    /// 24 MB: a difference is not printed.
    const std::string expected = header({"config.xml", "inc.xml"}) + morvel(include_from + "<users>" + expected_users + "</users>");
    EXPECT_TRUE(result.out == expected) << "output of " << result.out.size() << " bytes, expected " << expected.size();
}

/// A file name that is not valid UTF-8 used to stop the document's writer in the generated comment:
/// the output ended there, with exit code 0 and nothing on standard error.
TEST_F(StratifexTest, FileNamesThatAreNotUTF8AreRepairedInTheComment)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char * name;
        std::string config;    /// Main file; its override is conf.d/<override_name>.xml
        std::string override_name;
        std::string listed_config;
        std::string listed_override;
    };
    const Case cases[] = {
        {"a run of invalid bytes becomes one replacement", "config.xml", "a\xFF\xFE" "b", "config.xml", "conf.d/a" + replacement + "b.xml"},
        {"the main file's own path", "m\xC3.xml", "o", "m" + replacement + ".xml", "conf.d/o.xml"},
        {"overlong form, surrogate and valid sequences", "config.xml", "\xC0\xAF-\xED\xA0\x80-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
            "config.xml", "conf.d/" + replacement + "-" + replacement + "-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.xml"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write(c.config, morvel("<a/>"));
        case_ws.write("conf.d/" + c.override_name + ".xml", morvel("<b/>"));
        expectDocument(case_ws.stratifex(c.config), {c.listed_config, c.listed_override}, morvel("<a/><b/>"));
    }
}

/// Fails the test when `xml` is not a well-formed XML document.
void expectWellFormed(const std::string & xml)
{
    try
    {
        const Poco::AutoPtr<Poco::XML::Document> document = Poco::XML::DOMParser().parseString(xml);
    }
    catch (const Poco::Exception & e)
    {
        ADD_FAILURE() << "not well-formed: " << e.displayText();
    }
}

/// A file name holding "--", a control character, U+FFFE or U+FFFF used to go into the comment as
/// it was: the output was not XML, with exit code 0.
TEST_F(StratifexTest, FileNamesACommentCannotHoldKeepItWellFormed)
{
    struct Case
    {
        const char * name;
        std::string config;
        std::string override_file;  /// Empty: none.
        Files listed;
    };
    const Case cases[] = {
        {"a directory and a file holding --", "app--prod/config.xml", "app--prod/conf.d/o--1.xml",
            {"app-%2Dprod/config.xml", "app-%2Dprod/conf.d/o-%2D1.xml"}},
        {"runs of three", "a---b.xml", "conf.d/---.xml", {"a-%2D%2Db.xml", "conf.d/-%2D%2D.xml"}},
        {"a main file ending in -, listed last", "config-", "", {"config-"}},
        {"a main file ending in --, listed last", "config--", "", {"config-%2D"}},
        {"single hyphens stay", "a-b.xml", "conf.d/-c-.xml", {"a-b.xml", "conf.d/-c-.xml"}},
        {"control characters; tab stays", "esc\x01.xml", "conf.d/t\tx\x1F.xml", {"esc%01.xml", "conf.d/t\tx%1F.xml"}},
        {"a control character between hyphens", "a-\x02-b.xml", "conf.d/--\x1B.xml", {"a-%02-b.xml", "conf.d/-%2D%1B.xml"}},
        {"U+FFFE and U+FFFF; DEL and U+FFFD stay", "u\xEF\xBF\xBE.xml", "conf.d/\xEF\xBF\xBF\x7F\xEF\xBF\xBD.xml",
            {"u%EF%BF%BE.xml", "conf.d/%EF%BF%BF\x7F\xEF\xBF\xBD.xml"}},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Workspace case_ws;
        case_ws.write(c.config, morvel("<a/>"));
        if (!c.override_file.empty())
            case_ws.write(c.override_file, morvel("<b/>"));

        const ProgramResult result = case_ws.stratifex(c.config);
        expectDocument(result, c.listed, morvel(c.override_file.empty() ? "<a/>" : "<a/><b/>"));
        expectWellFormed(result.out);
    }
}

/// A failed write of the document used to go unnoticed, with exit code 0.
TEST_F(StratifexTest, FailureToWriteTheDocumentIsReported)
{
    struct Case
    {
        const char * name;
        size_t elements;
    };
    /// The large document fails while it is written, the small one only when it is flushed.
    const Case cases[] = {{"small document", 1}, {"document larger than the stream buffer", 5000}};
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string body;
        for (size_t i = 0; i < c.elements; ++i)
            body += "<e" + std::to_string(i) + ">" + std::string(50, 'x') + "</e" + std::to_string(i) + ">";
        ws.write("config.xml", morvel(body));

        expectFailure(ws.exec({stratifex_binary, "config.xml"}, {}, "/dev/full"),
            "Exception: DB::ErrnoException: Cannot write to standard output, errno: 28, strerror: No space left on device\n");
    }
}

}
