#include <Common/Config/Stratifex.h>

#include <Common/Config/ConfigMerge.h>
#include <Common/Config/DocumentTree.h>
#include <Common/Config/DocumentWriter.h>
#include <Common/Config/PreprocessedFile.h>
#include <Common/Exception.h>
#include <Common/StringUtils/StringUtils.h>
#include <Common/ZooKeeper/ZooKeeperNodeCache.h>
#include <IO/ReadHelpers.h>
#include <IO/WriteBufferFromString.h>
#include <IO/WriteBufferValidUTF8.h>

#include <Poco/ConsoleChannel.h>
#include <Poco/DOM/Attr.h>
#include <Poco/DOM/Comment.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeAppender.h>
#include <Poco/DOM/Text.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/XMLConfiguration.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <unordered_set>
#include <sys/utsname.h>

using namespace Poco::XML;

namespace DB
{

namespace ErrorCodes
{
    extern const int FILE_DOESNT_EXIST;
    extern const int NO_ZOOKEEPER;
}

namespace
{

/// Substitutions nested deeper than this are taken for an include that leads back to itself.
constexpr size_t max_substitution_depth = 64;

/// What substitutions may copy into one document. A list of 5,000 entries included into each of
/// 250 elements copies half as many nodes. A copied node takes 80 to 100 bytes, so a chain of
/// includes that doubles at every level stops below 1 GiB, whether it copies nodes or long names
/// and values. Names count too: every copy holds its own or, where the name pool shares them,
/// is written out with them again.
constexpr size_t max_copied_nodes = 5'000'000;
constexpr size_t max_copied_bytes = 128 << 20;

struct CopiedSize
{
    /// Elements, attributes, texts and every other node.
    size_t nodes = 0;
    /// Of the nodes' names and values.
    size_t bytes = 0;
};

/// The bytes of the name that a copy of `node` carries: its qualified name and namespace URI (a
/// writer declares the namespace again on a copy taken out of its declaration's scope), the target
/// of a processing instruction, the name of an entity reference. Texts and comments carry none.
size_t copiedNameSize(const Node & node)
{
    switch (node.nodeType())
    {
        case Node::TEXT_NODE:
        case Node::CDATA_SECTION_NODE:
        case Node::COMMENT_NODE:
            return 0;
        default:
            return node.nodeName().size() + node.namespaceURI().size();
    }
}

/// What copies of the children and the attributes of `node` bring into a document.
CopiedSize copiedSize(const Node & node)
{
    CopiedSize size;
    auto add = [&size](const Node & copied)
    {
        ++size.nodes;
        size.bytes += copiedNameSize(copied) + copied.getNodeValue().size();
    };
    auto add_attributes = [&add](const Node & of)
    {
        if (of.hasAttributes())
        {
            const NamedNodeMapPtr attributes = of.attributes();
            for (unsigned long i = 0, length = attributes->length(); i < length; ++i)
                add(*attributes->item(i));
        }
    };

    add_attributes(node);
    /// Iterative: the included subtree may be as deep as the parser allows.
    for (const Node * current = node.firstChild(); current;)
    {
        add(*current);
        add_attributes(*current);
        if (current->firstChild())
        {
            current = current->firstChild();
            continue;
        }
        while (current != &node && !current->nextSibling())
            current = current->parentNode();
        current = current == &node ? nullptr : current->nextSibling();
    }
    return size;
}

/// `name` (a file or node path) as the generated comment lists it: valid UTF-8, with one U+FFFD for
/// each run of invalid bytes (file names are bytes, but the document's writer stops for good at the
/// first invalid byte; surrogates count as invalid, so none is left), and with every character a
/// comment cannot hold written as "%" and two hex digits per byte of its UTF-8 form: the controls
/// below 0x20 but tab, line feed and carriage return, U+FFFE and U+FFFF, and a hyphen that follows
/// a hyphen ("--" would end the comment). NUL is in that range, though no name holds it: file names
/// cannot, and node paths are attribute values, which the parser admits only as XML characters.
std::string listedInComment(const std::string & name)
{
    WriteBufferFromOwnString valid_out;
    {
        WriteBufferValidUTF8 repair(valid_out);
        repair.write(name.data(), name.size());
        repair.finalize();
    }
    const std::string & valid = valid_out.str();
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string res;
    res.reserve(valid.size());
    for (size_t i = 0; i < valid.size();)
    {
        const auto byte = static_cast<unsigned char>(valid[i]);
        size_t escaped = 0;
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || (byte == '-' && i > 0 && valid[i - 1] == '-'))
            escaped = 1;
        else if (valid.compare(i, 3, "\xEF\xBF\xBE") == 0 || valid.compare(i, 3, "\xEF\xBF\xBF") == 0)
            escaped = 3;

        if (escaped == 0)
            res += valid[i++];
        for (const size_t end = i + escaped; i < end; ++i)
        {
            const auto escaped_byte = static_cast<unsigned char>(valid[i]);
            res += '%';
            res += hex_digits[escaped_byte >> 4];
            res += hex_digits[escaped_byte & 0xF];
        }
    }
    return res;
}

/// The first run of two or more decimal digits in `s`, without leading zeros; empty if none.
std::string numberFromHost(const std::string & s)
{
    for (size_t i = 0; i < s.size(); ++i)
    {
        size_t end = i;
        while (end < s.size() && isNumericASCII(s[end]))
            ++end;
        if (end - i >= 2)
        {
            size_t first_significant = s.find_first_not_of('0', i);
            return s.substr(std::min(first_significant, end), end - std::min(first_significant, end));
        }
    }
    return {};
}

/// Whether every index in an include path is decimal digits alone between "[" and "]". The DOM
/// library reads an index loosely: "x[-1]" picks the first x; "x[+1]", "x[ 1]" and "x[1" the
/// second. The path is read the way the library reads it, so that a "[" or "]" inside a quoted
/// attribute value ("x[@k='a]b']") stays part of the value.
bool indexesAreDecimal(const std::string & path)
{
    auto it = path.begin();
    const auto end = path.end();
    while (it != end)
    {
        if (*it++ != '[')
            continue;
        if (it != end && *it == '@')
        {
            /// "[@k]", "[@k=v]" or "[@k='v']". After a quoted value the library skips one
            /// character, whatever it is.
            it = std::find_if(it, end, [](char c) { return c == ']' || c == '='; });
            if (it != end && *it == '=')
            {
                ++it;
                if (it != end && *it == '\'')
                {
                    it = std::find(it + 1, end, '\'');
                    if (it != end)
                        ++it;
                }
                else
                    it = std::find(it, end, ']');
            }
            if (it != end)
                ++it;
        }
        else
        {
            const auto close = std::find(it, end, ']');
            if (close == end || close == it || !std::all_of(it, close, isNumericASCII))
                return false;
            it = close + 1;
        }
    }
    return true;
}

/// Removals of children of one element, applied together: a few near the start of the list in
/// place, many or far ones by rebuilding the list.
class ChildrenRemoval
{
public:
    explicit ChildrenRemoval(Node & parent_) : parent(parent_) {}

    /// `index`: the child's position among all its siblings before any removal; in any order.
    void remove(size_t index, Node * child) { removed.emplace_back(index, child); }

    /// `size`: the number of children before any removal.
    void apply(size_t size);

private:
    /// Rebuilding a list costs this many steps of the walk per child: measured between 10 (lists
    /// of 80,000 children) and 40 (2,000 children).
    static constexpr size_t rebuild_cost = 16;

    Node & parent;
    std::vector<std::pair<size_t, Node *>> removed;
};

void ChildrenRemoval::apply(size_t size)
{
    size_t walk_steps = 0;
    for (const auto & [index, child] : removed)
        walk_steps += index;

    if (walk_steps <= rebuild_cost * size)
    {
        for (const auto & [index, child] : removed)
            parent.removeChild(child);
    }
    else
    {
        std::sort(removed.begin(), removed.end());
        std::vector<Node *> kept;
        auto next_removed = removed.begin();
        for (Node * child = parent.firstChild(); child; child = child->nextSibling())
        {
            if (next_removed != removed.end() && next_removed->second == child)
                ++next_removed;
            else
                kept.push_back(child);
        }
        assert(next_removed == removed.end());
        setChildren(parent, kept);
    }
    removed.clear();
}

/// Nothing listens to the mutation events of a document being assembled, yet each change would
/// allocate and dispatch some.
class SuspendedEvents
{
public:
    explicit SuspendedEvents(Document & document_) : document(document_) { document.suspendEvents(); }
    ~SuspendedEvents() { document.resumeEvents(); }

    SuspendedEvents(const SuspendedEvents &) = delete;
    SuspendedEvents & operator=(const SuspendedEvents &) = delete;

private:
    Document & document;
};

}

Stratifex::Stratifex(
    const std::string & path_,
    bool throw_on_bad_incl_,
    bool log_to_console,
    const Substitutions & substitutions_)
    : path(path_)
    , throw_on_bad_incl(throw_on_bad_incl_)
    , substitutions(substitutions_)
    , name_pool(new NamePool(65521))
    , dom_parser(name_pool)
{
    if (log_to_console && !Poco::Logger::has("Stratifex"))
    {
        channel_ptr = new Poco::ConsoleChannel;
        log = &Poco::Logger::create("Stratifex", channel_ptr, Poco::Message::PRIO_TRACE);
    }
    else
    {
        log = &Poco::Logger::get("Stratifex");
    }
}

Stratifex::~Stratifex()
{
    if (channel_ptr) /// This instance created the logger.
        Poco::Logger::destroy("Stratifex");
}


Stratifex::Files Stratifex::getConfigMergeFiles(const std::string & config_path)
{
    Poco::Path merge_dir_path(config_path);
    std::set<std::string> merge_dirs;

    merge_dir_path.setExtension("d");
    merge_dirs.insert(merge_dir_path.toString());
    merge_dir_path.setBaseName("conf");
    merge_dirs.insert(merge_dir_path.toString());

    Files files;
    for (const std::string & merge_dir_name : merge_dirs)
    {
        Poco::File merge_dir(merge_dir_name);
        if (!merge_dir.exists() || !merge_dir.isDirectory())
            continue;

        for (Poco::DirectoryIterator it(merge_dir_name); it != Poco::DirectoryIterator(); ++it)
        {
            /// The name is judged first: an entry it skips is never examined, since asking about a link
            /// that leads nowhere (the lock file an editor leaves beside a file it edits) throws.
            const Poco::Path entry(it->path());
            const std::string extension = entry.getExtension();
            if ((extension == "xml" || extension == "conf") && !startsWith(entry.getBaseName(), ".") && it->isFile())
                files.push_back(it->path());
        }
    }

    std::sort(files.begin(), files.end());
    return files;
}


Stratifex::Substitution Stratifex::substituteAttributes(
    XMLDocumentPtr config,
    XMLDocumentPtr include_from,
    Element & element,
    zkutil::ZooKeeperNodeCache * zk_node_cache,
    const zkutil::EventPtr & zk_changed_event,
    std::unordered_set<std::string> & contributing_zk_paths)
{
    const NamedNodeMapPtr attributes = element.attributes();
    /// In the order of SUBSTITUTION_ATTRS: "incl", "from_zk", "from_env".
    std::array<const Node *, SUBSTITUTION_ATTRS.size()> attr_nodes{};
    size_t substs_count = 0;
    for (size_t i = 0; i < attr_nodes.size(); ++i)
    {
        attr_nodes[i] = attributes->getNamedItem(SUBSTITUTION_ATTRS.begin()[i]);
        substs_count += attr_nodes[i] == nullptr;
    }
    if (substs_count + 1 < attr_nodes.size())
        throw Poco::Exception("several substitutions attributes set for element <" + element.nodeName() + ">");

    const bool replace = attributes->getNamedItem("replace") != nullptr;
    Substitution result = Substitution::none;

    auto process_include = [&](const Node * include_attr, const std::function<const Node *(const std::string &)> & get_node, const char * error_msg)
    {
        const std::string name = include_attr->getNodeValue();
        const Node * node_to_include = get_node(name);
        /// A path may lead to an attribute ("x[@a]"): only an element has content to include.
        if (!node_to_include || node_to_include->nodeType() != Node::ELEMENT_NODE)
        {
            if (attributes->getNamedItem("optional"))
                result = Substitution::dropped;
            else if (throw_on_bad_incl)
                throw Poco::Exception(error_msg + name);
            else
                log->warning(error_msg + name);
            return;
        }

        const CopiedSize copied = copiedSize(*node_to_include);
        copied_nodes += copied.nodes;
        copied_bytes += copied.bytes;
        if (copied_nodes > max_copied_nodes)
            throw Poco::Exception("substitutions copy more than " + std::to_string(max_copied_nodes)
                + " nodes into the document, at element <" + element.nodeName() + ">");
        if (copied_bytes > max_copied_bytes)
            throw Poco::Exception("substitutions copy more than " + std::to_string(max_copied_bytes >> 20)
                + " MiB of names and values into the document, at element <" + element.nodeName() + ">");

        for (const char * attr_name : SUBSTITUTION_ATTRS)
            element.removeAttribute(attr_name);

        if (replace)
        {
            while (Node * child = element.firstChild())
                element.removeChild(child);
            element.removeAttribute("replace");
        }

        NodeAppender appender(&element);
        for (Node * child = node_to_include->firstChild(); child; child = child->nextSibling())
            appender.appendChild(importDeep(*config, child));

        const NamedNodeMapPtr include_attributes = node_to_include->attributes();
        for (unsigned long i = 0, size = include_attributes->length(); i < size; ++i)
        {
            Poco::AutoPtr<Attr> new_attr(dynamic_cast<Attr *>(config->importNode(include_attributes->item(i), true)));
            element.setAttributeNode(new_attr);
        }

        result = Substitution::included;
    };

    if (const Node * incl = attr_nodes[0])
    {
        auto get_incl_node = [&](const std::string & name) -> const Node *
        {
            if (!include_from)
                return nullptr;
            if (!indexesAreDecimal(name))
                return nullptr;
            /// An index too big for an int ("x[99999999999999999999]") makes the lookup throw a
            /// syntax error: such a path leads nowhere, like any other.
            try
            {
                return include_from->getNodeByPath("morvel/" + name);
            }
            catch (const Poco::SyntaxException &)
            {
                return nullptr;
            }
        };
        process_include(incl, get_incl_node, "Include not found: ");
    }

    /// Lives until the included node is copied: the node belongs to it.
    XMLDocumentPtr zk_document;
    if (const Node * from_zk = attr_nodes[1])
    {
        contributing_zk_paths.insert(from_zk->getNodeValue());
        /// Without a node cache "from_zk" is only recorded: the element stays as it is.
        if (zk_node_cache)
        {
            auto get_zk_node = [&](const std::string & name)
            {
                return getZooKeeperNode(name, *zk_node_cache, zk_changed_event, zk_document);
            };
            process_include(from_zk, get_zk_node, "Could not get ZooKeeper node: ");
        }
    }

    /// Lives until the included node is copied: the node belongs to it.
    XMLDocumentPtr env_document;
    if (const Node * from_env = attr_nodes[2])
    {
        auto get_env_node = [&](const std::string & name) -> const Node *
        {
            const char * env_val = std::getenv(name.c_str());
            if (env_val == nullptr)
                return nullptr;
            env_document = dom_parser.parseString("<from_env>" + std::string(env_val) + "</from_env>");
            return getRootNode(env_document);
        };
        process_include(from_env, get_env_node, "Env variable is not set: ");
    }

    return result;
}

bool Stratifex::doIncludesRecursive(
    XMLDocumentPtr config,
    XMLDocumentPtr include_from,
    Node * node,
    zkutil::ZooKeeperNodeCache * zk_node_cache,
    const zkutil::EventPtr & zk_changed_event,
    std::unordered_set<std::string> & contributing_zk_paths,
    size_t depth,
    size_t substitution_depth)
{
    if (node->nodeType() == Node::TEXT_NODE)
    {
        for (const auto & [search, replacement] : substitutions)
        {
            std::string value = node->nodeValue();
            bool replaced_something = false;
            for (size_t pos = value.find(search); pos != std::string::npos; pos = value.find(search))
            {
                value.replace(pos, search.size(), replacement);
                replaced_something = true;
            }
            if (replaced_something)
                node->setNodeValue(value);
        }
        return false;
    }

    if (node->nodeType() != Node::ELEMENT_NODE)
        return false;

    auto & element = dynamic_cast<Element &>(*node);
    /// The parser keeps each document within the limit; chains of includes can exceed it.
    if (depth > DocumentParser::max_depth)
        throw Poco::Exception("elements nested deeper than " + std::to_string(DocumentParser::max_depth)
            + " levels after substitutions, at element <" + element.nodeName() + ">");

    /// An empty <layer/> gets the layer number of this host.
    if (element.nodeName() == "layer" && !element.hasAttributes() && !element.hasChildNodes() && element.nodeValue().empty())
    {
        Poco::AutoPtr<Text> layer_text = config->createTextNode(layerFromHost());
        element.appendChild(layer_text);
        return false;
    }

    const Substitution substitution = element.hasAttributes()
        ? substituteAttributes(config, include_from, element, zk_node_cache, zk_changed_event, contributing_zk_paths)
        : Substitution::none;

    if (substitution == Substitution::included)
    {
        if (substitution_depth >= max_substitution_depth)
            throw Poco::Exception("too many nested substitutions for element <" + element.nodeName()
                + ">: an include leads back to itself");
        return doIncludesRecursive(config, include_from, node, zk_node_cache, zk_changed_event, contributing_zk_paths, depth, substitution_depth + 1);
    }

    /// A dropped child is walked all the same; the dropped ones leave together afterwards.
    ChildrenRemoval dropped(element);
    size_t size = 0;
    for (Node * child = node->firstChild(); child; child = child->nextSibling(), ++size)
        if (doIncludesRecursive(config, include_from, child, zk_node_cache, zk_changed_event, contributing_zk_paths, depth + 1, substitution_depth))
            dropped.remove(size, child);
    dropped.apply(size);

    return substitution == Substitution::dropped;
}

std::string Stratifex::layerFromHost()
{
    struct utsname buf;
    if (uname(&buf))
        throw Poco::Exception(std::string("uname failed: ") + std::strerror(errno));

    std::string layer = numberFromHost(buf.nodename);
    if (layer.empty())
        throw Poco::Exception(std::string("no layer in host name: ") + buf.nodename);

    return layer;
}


XMLDocumentPtr Stratifex::processConfig(
    bool * has_zk_includes,
    zkutil::ZooKeeperNodeCache * zk_node_cache,
    const zkutil::EventPtr & zk_changed_event)
{
    XMLDocumentPtr config = dom_parser.parse(path);
    const SuspendedEvents suspended_events(*config);

    std::vector<std::string> contributing_files;
    contributing_files.push_back(path);

    ConfigMerge config_merge(config);
    for (const std::string & merge_file : getConfigMergeFiles(path))
    {
        try
        {
            XMLDocumentPtr with = dom_parser.parse(merge_file);
            config_merge.merge(with);
            contributing_files.push_back(merge_file);
        }
        catch (Exception & e)
        {
            e.addMessage("while merging config '" + path + "' with '" + merge_file + "'");
            throw;
        }
        catch (Poco::Exception & e)
        {
            throw Poco::Exception("Failed to merge config with '" + merge_file + "': " + e.displayText());
        }
    }
    config_merge.apply();

    std::unordered_set<std::string> contributing_zk_paths;
    copied_nodes = 0;
    copied_bytes = 0;
    try
    {
        std::string include_from_path;
        if (Node * node = config->getNodeByPath("morvel/include_from"))
        {
            /// "include_from" may itself be given by a substitution, which is resolved first.
            if (doIncludesRecursive(config, nullptr, node, zk_node_cache, zk_changed_event, contributing_zk_paths, 2))
                node->parentNode()->removeChild(node);
            include_from_path = node->innerText();
        }
        else
        {
            std::string default_path = "/etc/pellund.xml";
            if (Poco::File(default_path).exists())
                include_from_path = default_path;
        }

        XMLDocumentPtr include_from;
        if (!include_from_path.empty())
        {
            contributing_files.push_back(include_from_path);
            include_from = dom_parser.parse(include_from_path);
        }

        Node * root = getRootNode(config);
        if (doIncludesRecursive(config, include_from, root, zk_node_cache, zk_changed_event, contributing_zk_paths))
        {
            /// Without its root element the document is no document: it could not even be written.
            const auto & element = dynamic_cast<const Element &>(*root);
            std::string source;
            for (const char * attr_name : SUBSTITUTION_ATTRS)
                if (element.hasAttribute(attr_name))
                    source = std::string(attr_name) + " \"" + element.getAttribute(attr_name) + "\"";
            throw Poco::Exception("root element <" + element.nodeName() + "> removed: its optional " + source + " was not found");
        }
        /// Frees what the walk took out.
        config->collectGarbage();
    }
    catch (Exception & e)
    {
        e.addMessage("while preprocessing config '" + path + "'");
        throw;
    }
    catch (Poco::Exception & e)
    {
        throw Poco::Exception("Failed to preprocess config '" + path + "': " + e.displayText(), e);
    }

    if (has_zk_includes)
        *has_zk_includes = !contributing_zk_paths.empty();

    std::stringstream comment;
    comment << " This file was generated automatically.\n";
    comment << "     Do not edit it: it is likely to be discarded and generated again before it's read next time.\n";
    comment << "     Files used to generate this file:";
    for (const std::string & contributing_file : contributing_files)
        comment << "\n       " << listedInComment(contributing_file);
    if (zk_node_cache && !contributing_zk_paths.empty())
    {
        comment << "\n     ZooKeeper nodes used to generate this file:";
        for (const std::string & contributing_zk_path : contributing_zk_paths)
            comment << "\n       " << listedInComment(contributing_zk_path);
    }
    comment << "      ";

    NodePtr new_line = config->createTextNode("\n\n");
    config->insertBefore(new_line, config->firstChild());
    NodePtr new_comment = config->createComment(comment.str());
    config->insertBefore(new_comment, config->firstChild());

    return config;
}


namespace
{

/// Cut from main file paths in the names of preprocessed copies.
std::string main_config_path;

/// The coordination failure that `e` is, or carries among its nested exceptions: an error of the
/// service, or a node cache left without a session, as after a failed reconnection.
const Poco::Exception * coordinationErrorOf(const Poco::Exception & e)
{
    for (const Poco::Exception * cause = &e; cause; cause = cause->nested())
    {
        if (dynamic_cast<const Coordination::Exception *>(cause))
            return cause;
        if (const auto * error = dynamic_cast<const Exception *>(cause); error && error->code() == ErrorCodes::NO_ZOOKEEPER)
            return cause;
    }
    return nullptr;
}

}

const Node * Stratifex::getZooKeeperNode(
    const std::string & name,
    zkutil::ZooKeeperNodeCache & zk_node_cache,
    const zkutil::EventPtr & zk_changed_event,
    XMLDocumentPtr & zk_document)
{
    const zkutil::ZooKeeperNodeCache::ZNode znode = zk_node_cache.get(name, zk_changed_event);
    if (!znode.exists)
        return nullptr;
    zk_document = dom_parser.parseString("<from_zk>" + znode.contents + "</from_zk>");
    return getRootNode(zk_document);
}

Stratifex::LoadedConfig Stratifex::loadConfig(bool allow_zk_includes)
{
    bool has_zk_includes = false;
    XMLDocumentPtr config_xml = processConfig(&has_zk_includes);

    if (has_zk_includes && !allow_zk_includes)
        throw Poco::Exception("Error while loading config '" + path + "': from_zk includes are not allowed!");

    ConfigurationPtr configuration(new Poco::Util::XMLConfiguration(config_xml));
    return LoadedConfig{configuration, has_zk_includes, false, config_xml, path};
}

Stratifex::LoadedConfig Stratifex::loadConfigWithZooKeeperIncludes(
    zkutil::ZooKeeperNodeCache & zk_node_cache, const zkutil::EventPtr & zk_changed_event, bool fallback_to_preprocessed)
{
    XMLDocumentPtr config_xml;
    bool has_zk_includes = false;
    bool processed_successfully = false;
    try
    {
        config_xml = processConfig(&has_zk_includes, &zk_node_cache, zk_changed_event);
        processed_successfully = true;
    }
    catch (const Poco::Exception & e)
    {
        /// processConfig passes a coordination error on itself, with its context added; one that
        /// something on the way wrapped comes nested.
        const Poco::Exception * coordination_error = coordinationErrorOf(e);
        if (!fallback_to_preprocessed || !coordination_error)
            throw;

        config_xml = loadPreprocessedInstead(*coordination_error);
        /// Only from_zk lookups ask the coordination service.
        has_zk_includes = true;
    }

    ConfigurationPtr configuration(new Poco::Util::XMLConfiguration(config_xml));
    return LoadedConfig{configuration, has_zk_includes, !processed_successfully, config_xml, path};
}

XMLDocumentPtr Stratifex::loadPreprocessedInstead(const Poco::Exception & coordination_error)
{
    const std::string error = "Error while processing from_zk config includes: " + coordination_error.message();
    if (preprocessed_path.empty())
        throw Poco::Exception(error + ". No preprocessed config was saved to load instead", coordination_error);
    const FileDescriptor file = [&]
    {
        try
        {
            return openPreprocessedFile(preprocessed_path);
        }
        catch (const Poco::Exception & e)
        {
            if (e.code() == ErrorCodes::FILE_DOESNT_EXIST)
                throw Poco::Exception(error + ". Preprocessed config to load instead does not exist: " + preprocessed_path, coordination_error);
            throw Poco::Exception(error + ". Preprocessed config to load instead cannot be used: " + e.message(), coordination_error);
        }
    }();

    log->warning(error + ". Config will be loaded from preprocessed file: " + preprocessed_path);
    /// What was checked is what is read.
    return dom_parser.parse(file.get(), preprocessed_path);
}

void Stratifex::savePreprocessedConfig(const LoadedConfig & loaded_config, std::string preprocessed_dir)
{
    try
    {
        if (preprocessed_path.empty())
        {
            std::string new_path = loaded_config.config_path;
            if (startsWith(new_path, main_config_path))
                new_path.erase(0, main_config_path.size());
            std::replace(new_path.begin(), new_path.end(), '/', '_');

            if (!preprocessed_dir.empty())
            {
                preprocessed_dir += "/preprocessed_configs/";
            }
            else if (loaded_config.configuration->has("path"))
            {
                preprocessed_dir = loaded_config.configuration->getString("path") + "/preprocessed_configs/";
            }
            else
            {
                preprocessed_dir = Poco::Path(loaded_config.config_path).makeParent().toString();
                Poco::Path new_name(new_path);
                new_name.setBaseName(new_name.getBaseName() + "-preprocessed");
                new_path = new_name.toString();
            }

            preprocessed_path = preprocessed_dir + new_path;
            const std::string parent = Poco::Path(preprocessed_path).makeParent().toString();
            if (!parent.empty())
                createDirectories(parent);
        }
        std::ostringstream xml;
        writeDocument(xml, *loaded_config.preprocessed_xml);
        replaceFile(preprocessed_path, xml.str());
    }
    catch (const Poco::Exception & e)
    {
        log->warning("Couldn't save preprocessed config to " + preprocessed_path + ": " + e.displayText());
    }
}

bool Stratifex::isPreprocessedFile(const std::string & path)
{
    return endsWith(Poco::Path(path).getBaseName(), "-preprocessed");
}

void Stratifex::setConfigPath(const std::string & config_path)
{
    main_config_path = config_path;
}

}
