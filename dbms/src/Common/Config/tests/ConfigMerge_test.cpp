/*
 * Tests how override files merge into the main configuration document. Each test writes a main
 * file and override files under "config.d" in a temporary directory, runs processConfig on the
 * main file and compares the serialized root with the expected text. The first test runs each case
 * over every count in unit_counts, and the second also reads a key through loadConfig. The last
 * test checks the loader against ReferenceMerge, a plain walk that merges one parsed override at a
 * time, on 400 seeded random documents from RandomDocuments.
 */
#include <Common/Config/DocumentParser.h>
#include <Common/Config/Stratifex.h>

#include "StratifexTest.h"

#include <gtest/gtest.h>
#include <support/TempDirectory.h>

#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
#include <Poco/XML/NamePool.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace stratifex_test
{
namespace
{

using DB::Stratifex;
using test_support::TempDirectory;

// ---- Child lists changed in many places ----

TEST_F(StratifexTest, MergeKeepsEveryOtherNodeInPlace)
{
    // One merge of a <list> whose children are written as a unit: the expected list holds the
    // repeated `kept` units in place, followed by the repeated `appended` units.
    struct Case
    {
        const char * name;
        std::string main;          /// Children of <list> in the main file, per unit.
        std::string override_file; /// Children of <list> in the override file, per unit.
        std::string kept;          /// What each unit becomes, in place.
        std::string appended;      /// What each unit adds after all of them.
    };
    // In the first case "text@" is gone from `kept` even though the override brings no text: a
    // merged element loses its own text and CDATA, while whitespace, comments and instructions
    // stay.
    const Case cases[] = {
        {"removed and replaced among kept elements, text, comments and instructions",
         "<k@>keep</k@><!--c@--><r@>x</r@>\n<p@ id=\"@\">old</p@>text@<m@><a>1</a></m@><?pi @?>",
         "<p@ id=\"@\" replace=\"\"><n/></p@><r@ remove=\"\"/><m@><b>2</b></m@>",
         "<k@>keep</k@><!--c@-->\n<p@ id=\"@\"><n/></p@><m@><a>1</a><b>2</b></m@><?pi @?>", ""},
        {"first removed, last replaced", "<a@/><b@>1</b@><c@/>", "<a@ remove=\"\"/><c@ replace=\"\"><d/></c@>",
         "<b@>1</b@><c@><d/></c@>", ""},
        {"every node goes", "<a@/>t@<b@/>", "<b@ remove=\"\"/><a@ remove=\"\"/>", "", ""},
        {"new nodes follow in the override's order", "<a@>1</a@>",
         "<x@/>t@<a@ remove=\"\"/><!--n@--><y@ v=\"@\"><z>@</z><!--q--></y@>", "", "<x@/>t@<!--n@--><y@ v=\"@\"><z>@</z><!--q--></y@>"},
        {"equal identities match in document order", "<n>a@</n><m/><n>b@</n>", "<n>@</n><n remove=\"\"/>", "<n>@</n><m/>", ""},
        {"a replacement is copied whole", "<s@ k=\"@\"><old/></s@>",
         "<s@ k=\"@\" replace=\"1\"><a x=\"1\"><b>t</b><!--c--></a><![CDATA[d]]><?pi x?>e</s@>",
         "<s@ k=\"@\"><a x=\"1\"><b>t</b><!--c--></a><![CDATA[d]]><?pi x?>e</s@>", ""},
    };

    for (const Case & c : cases)
    {
        for (const size_t count : unit_counts)
        {
            SCOPED_TRACE(std::string(c.name) + ", units: " + std::to_string(count));
            TempDirectory case_dir;
            // The trailing <z/> checks that the merged list keeps its place before the root's
            // other children.
            const std::string path = case_dir.write("config.xml", "<morvel><list>" + repeatUnit(c.main, count) + "</list><z/></morvel>");
            case_dir.write("config.d/o.xml", "<morvel><list>" + repeatUnit(c.override_file, count) + "</list></morvel>");

            // Default arguments: a bad include does not throw, there is no console logging and
            // there are no substitutions.
            Stratifex loader(path);
            // Without a node cache any "from_zk" would be left unresolved, but none of these files
            // has one.
            EXPECT_EQ(rootOf(loader.processConfig()), "<morvel>" + listOf(repeatUnit(c.kept, count) + repeatUnit(c.appended, count)) + "<z/></morvel>");
        }
    }
}

// ---- Several override files ----

/// Each file merges into what the files before it left: appended, replaced, merged and removed
/// elements and text alike.
TEST_F(StratifexTest, OverrideFilesMergeIntoTheResultOfEarlierOnes)
{
    // The override files are written as "0.xml", "1.xml" and so on and are merged in that order.
    struct Case
    {
        const char * name;
        std::string main;                /// Children of the root.
        std::vector<std::string> files; /// Children of the root of each override file, in merge order.
        std::string expected;
        std::string key = {};            /// When set, the configuration loaded reads `value` there.
        std::string value = {};
    };
    // Trace of "removals among equal identities shift the later matches": file 0 removes the first
    // <n> and merges x into the second, which leaves <n>x</n><n>3</n>. File 1 then merges y into
    // the first <n> and removes the next one, which leaves <n>y</n>.
    const Case cases[] = {
        {"a later file removes what an earlier one appended", "<a>0</a>", {"<n k=\"1\"/>", "<n k=\"1\" remove=\"\"/>"}, "<a>0</a>"},
        {"a later file merges into an earlier replacement", "<s><old/></s>", {"<s replace=\"\"><x>1</x></s>", "<s><y>2</y></s>"},
         "<s><x>1</x><y>2</y></s>"},
        {"a replacement of an element merged into before takes further merges",
         "<r><a>0</a></r>", {"<r><a>1</a></r>", "<r replace=\"\"><b/></r>", "<r><a>3</a></r>"}, "<r><b/><a>3</a></r>"},
        {"what a file appends is matched from the next file on, not by its own later elements",
         "<z/>", {"<n>1</n><n>2</n>", "<n>3</n>"}, "<z/><n>3</n><n>2</n>"},
        {"each file matches equal identities from the first again", "<n>a</n><n>b</n>", {"<n>1</n>", "<n>2</n>"}, "<n>2</n><n>b</n>"},
        {"text merged by one file is replaced by the next", "<t>0</t>", {"<t>1<!--c--></t>", "<t>2</t>"}, "<t><!--c-->2</t>"},
        {"removed by one file, added anew by the next", "<a>0</a><b/>", {"<a remove=\"\"/>", "<a>2</a>"}, "<b/><a>2</a>"},
        {"a removal that matched once finds nothing the next time", "<n>1</n>", {"<n remove=\"\"/>", "<n remove=\"\"/><n>3</n>"}, "<n>3</n>"},
        {"removals among equal identities shift the later matches", "<n>1</n><n>2</n><n>3</n>",
         {"<n remove=\"\"/><n>x</n>", "<n>y</n><n remove=\"\"/>"}, "<n>y</n>"},
        {"text replaces CDATA", "<pw><![CDATA[old]]></pw>", {"<pw>new</pw>"}, "<pw>new</pw>", "pw", "new"},
        {"CDATA replaces CDATA", "<pw><![CDATA[old]]></pw>", {"<pw><![CDATA[new]]></pw>"}, "<pw><![CDATA[new]]></pw>", "pw", "new"},
        {"an empty override clears CDATA", "<pw><![CDATA[old]]></pw>", {"<pw/>"}, "<pw/>", "pw", ""},
        {"text replaces a commented-out default and the layout around it",
         "\n  <path>\n    <!-- /var/lib/default -->\n  </path>\n", {"<path>/data/</path>"},
         "\n  <path><!-- /var/lib/default -->/data/</path>\n", "path", "/data/"},
        {"text replaces preserved whitespace", "<n xml:space=\"preserve\">  </n>", {"<n xml:space=\"preserve\">x</n>"},
         "<n xml:space=\"preserve\">x</n>", "n", "x"},
        {"text replaces CDATA sections split apart, and the empty text between them",
         "<s><![CDATA[x]]]]><![CDATA[>]]></s>", {"<s>y</s>"}, "<s>y</s>", "s", "y"},
        {"an override of child elements and whitespace leaves the layout",
         "\n  <a>\n    <b>1</b>\n  </a>\n", {"\n  <a>\n    <c>2</c>\n  </a>\n"},
         "\n  <a>\n    <b>1</b>\n  \n    <c>2</c>\n  </a>\n\n  \n", "a.b", "1"},
        {"CDATA merged by one file is replaced by the next", "<pw>0</pw>", {"<pw><![CDATA[1]]></pw>", "<pw><![CDATA[2]]></pw>"},
         "<pw><![CDATA[2]]></pw>", "pw", "2"},
        {"whitespace merged by one file is replaced by the next one's text", "<n>0</n>", {"<n>  </n>", "<n>x</n>"}, "<n>x</n>", "n", "x"},
        {"CDATA sections split apart by one file are replaced by the next one's text", "<s>0</s>",
         {"<s><![CDATA[a]]><![CDATA[b]]></s>", "<s>c</s>"}, "<s>c</s>", "s", "c"},
    };

    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDirectory case_dir;
        const std::string path = case_dir.write("config.xml", "<morvel>" + c.main + "</morvel>");
        // Sorting by full path gives numeric order here only because every case has fewer than
        // eleven files.
        for (size_t i = 0; i < c.files.size(); ++i)
            case_dir.write("config.d/" + std::to_string(i) + ".xml", "<morvel>" + c.files[i] + "</morvel>");

        Stratifex loader(path);
        EXPECT_EQ(rootOf(loader.processConfig()), "<morvel>" + c.expected + "</morvel>");
        // Cases without a key check only the serialized document.
        if (!c.key.empty())
        {
            // No file here uses "from_zk", so loadConfig(false) does not throw. The value read
            // shows what a merge leaves for the configuration, for example "/data/" beside a
            // comment that stays.
            EXPECT_EQ(loader.loadConfig(false).configuration->getString(c.key), c.value);
        }
    }
}

/// The merge of one override document as the plain walk over the live document, change by change:
/// slow on long lists, but plainly right.
class ReferenceMerge
{
public:
    // `config` owns `config_root`, and the copies are imported into it. Matched elements that are
    // neither removed nor replaced are merged recursively in the same way.
    static void merge(Poco::XML::Document & config, Poco::XML::Node * config_root, Poco::XML::Node * with_root)
    {
        using Poco::XML::Node;
        // Whether the override brings CDATA or non-whitespace text. If it does, whitespace text in
        // the config element goes as well.
        bool with_text = false;
        for (Node * with_node = with_root->firstChild(); with_node; with_node = with_node->nextSibling())
            with_text |= isValue(with_node);

        // A multimap keeps equal keys in insertion order, which here is document order, and
        // lower_bound returns the first of them. Equal identities therefore match in document
        // order.
        std::multimap<std::vector<std::string>, Node *> config_element_by_id;
        // `next` is taken before removeChild unlinks `node`.
        for (Node * node = config_root->firstChild(); node;)
        {
            Node * next = node->nextSibling();
            if (isValue(node) || (with_text && node->nodeType() == Node::TEXT_NODE))
                config_root->removeChild(node);
            else if (node->nodeType() == Node::ELEMENT_NODE)
                config_element_by_id.emplace(identifier(node), node);
            node = next;
        }

        for (Node * with_node = with_root->firstChild(); with_node; with_node = with_node->nextSibling())
        {
            bool merged = false;
            bool remove = false;
            if (with_node->nodeType() == Node::ELEMENT_NODE)
            {
                const auto & with_element = dynamic_cast<Poco::XML::Element &>(*with_node);
                // A "remove" that matches nothing adds nothing, because of the check after this
                // block.
                remove = with_element.hasAttribute("remove");
                const bool replace = with_element.hasAttribute("replace");
                const auto id = identifier(with_node);
                // The matched entry is erased, so each config element matches at most once.
                // Elements appended during this merge never enter the map, so later elements of
                // the same override cannot match them.
                auto it = config_element_by_id.lower_bound(id);
                if (it != config_element_by_id.end() && it->first == id)
                {
                    Node * config_node = it->second;
                    config_element_by_id.erase(it);
                    if (remove)
                    {
                        config_root->removeChild(config_node);
                    }
                    else if (replace)
                    {
                        // A deep copy in the config document, without its "replace" mark.
                        // replaceChild keeps it at the position of the old element.
                        Poco::AutoPtr<Node> copy = config.importNode(with_node, true);
                        dynamic_cast<Poco::XML::Element &>(*copy).removeAttribute("replace");
                        config_root->replaceChild(copy, config_node);
                    }
                    else
                    {
                        merge(config, config_node, with_node);
                    }
                    merged = true;
                }
            }
            // Text, comments, CDATA and instructions always end up here, as do unmatched elements.
            // They are appended after the existing children, in the override's order.
            if (!merged && !remove)
                config_root->appendChild(Poco::AutoPtr<Node>(config.importNode(with_node, true)));
        }
    }

private:
    /// CDATA or text that is not whitespace alone.
    static bool isValue(Poco::XML::Node * node)
    {
        // Whitespace means only space, tab, newline and carriage return.
        return node->nodeType() == Poco::XML::Node::CDATA_SECTION_NODE
            || (node->nodeType() == Poco::XML::Node::TEXT_NODE && node->getNodeValue().find_first_not_of(" \t\n\r") != std::string::npos);
    }

    // The identity is the name followed by the sorted (name, value) pairs of the attributes,
    // leaving out the merge and substitution marks. For example, <p id="1" a="x" replace=""> gives
    // {"p", "a", "x", "id", "1"}.
    static std::vector<std::string> identifier(Poco::XML::Node * element)
    {
        std::vector<std::pair<std::string, std::string>> attrs;
        const DB::NamedNodeMapPtr map = element->attributes();
        for (unsigned long i = 0; i < map->length(); ++i)
        {
            const std::string & name = map->item(i)->nodeName();
            if (name != "replace" && name != "remove" && name != "incl" && name != "from_zk" && name != "from_env")
                attrs.emplace_back(name, map->item(i)->getNodeValue());
        }
        std::sort(attrs.begin(), attrs.end());
        std::vector<std::string> res{element->nodeName()};
        for (const auto & [name, value] : attrs)
        {
            res.push_back(name);
            res.push_back(value);
        }
        return res;
    }
};

/// Small random documents over few names and attribute values, so that identities repeat and
/// override files keep meeting what earlier ones appended, replaced or removed.
class RandomDocuments
{
public:
    // mt19937 is deterministic, so a seed always yields the same documents and a failing seed can
    // be rerun.
    explicit RandomDocuments(unsigned seed) : gen(seed) {}

    std::string document(bool override_file) { return "<morvel>" + children(0, override_file) + "</morvel>"; }

private:
    // Uniform over [0, n - 1]. Every call passes 2 or more.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen); }

    std::string children(size_t depth, bool override_file)
    {
        std::string res;
        // The count is drawn once in the init part of the loop: up to six children at the root and
        // up to three below it.
        for (size_t i = 0, count = below(depth == 0 ? 7 : 4); i < count; ++i)
        {
            // At depths 0 and 1, four picks in six make an element. Deeper down only one in three
            // does, which keeps the nesting shallow.
            switch (below(depth < 2 ? 6 : 3))
            {
                case 0: res += 't'; res += std::to_string(below(10)); break;
                case 1:
                {
                    const size_t kind = below(3);
                    res += kind == 0 ? " " : kind == 1 ? "<!--c-->" : "<![CDATA[d" + std::to_string(below(10)) + "]]>";
                    break;
                }
                default: res += element(depth, override_file); break;
            }
        }
        return res;
    }

    std::string element(size_t depth, bool override_file)
    {
        // Three names, each with no id, id 0 or id 1, give only nine identities, so matches and
        // repeats are frequent.
        const std::string name(1, static_cast<char>('a' + below(3)));
        std::string attrs;
        if (below(2))
            attrs += " id=\"" + std::to_string(below(2)) + "\"";
        if (override_file)
        {
            // One element in six is marked "remove" and one in six "replace", never both.
            const size_t mark = below(6);
            attrs += mark == 0 ? " remove=\"\"" : mark == 1 ? " replace=\"\"" : "";
        }
        return "<" + name + attrs + ">" + children(depth + 1, override_file) + "</" + name + ">";
    }

    std::mt19937 gen;
};

TEST_F(StratifexTest, MergingManyFilesGivesWhatMergingThemOneByOneGives)
{
    // The files "0.xml" to "3.xml" sort into the order in which the reference merges them.
    constexpr size_t override_files = 4;
    for (unsigned seed = 0; seed < 400; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomDocuments random(seed);
        TempDirectory case_dir;
        const std::string path = case_dir.write("config.xml", random.document(false));
        std::vector<std::string> override_paths;
        for (size_t i = 0; i < override_files; ++i)
            override_paths.push_back(case_dir.write("config.d/" + std::to_string(i) + ".xml", random.document(true)));

        /// The loader's parser: adjacent CDATA sections stay apart.
        DB::DocumentParser parser(new Poco::XML::NamePool);
        // The expected document is the main file with each override merged into it in turn, in the
        // order the loader uses.
        DB::XMLDocumentPtr expected = parser.parse(path);
        for (const std::string & override_path : override_paths)
        {
            const DB::XMLDocumentPtr with = parser.parse(override_path);
            ReferenceMerge::merge(*expected, expected->documentElement(), with->documentElement());
        }

        Stratifex loader(path);
        // ASSERT stops the loop at the first seed that differs, so the trace names that seed.
        ASSERT_EQ(rootOf(loader.processConfig()), rootOf(expected));
    }
}

}
}
