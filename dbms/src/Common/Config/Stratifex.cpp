#include <Common/Config/Stratifex.h>

#include <Common/Exception.h>
#include <Common/StringUtils/StringUtils.h>

#include <Poco/ConsoleChannel.h>
#include <Poco/DOM/Attr.h>
#include <Poco/DOM/Comment.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeAppender.h>
#include <Poco/DOM/Text.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>
#include <sys/utsname.h>

using namespace Poco::XML;

namespace DB
{

namespace
{

/// Substitutions nested deeper than this are taken for an include that leads back to itself.
constexpr size_t max_substitution_depth = 64;

bool isSubstitutionAttribute(const std::string & name)
{
    return std::any_of(Stratifex::SUBSTITUTION_ATTRS.begin(), Stratifex::SUBSTITUTION_ATTRS.end(),
        [&](const char * attr_name) { return name == attr_name; });
}

Node * getRootNode(Document * document)
{
    for (Node * child = document->firstChild(); child; child = child->nextSibling())
        if (child->nodeType() == Node::ELEMENT_NODE)
            return child;
    throw Poco::Exception("No root node in document");
}

bool allWhitespace(const std::string & s)
{
    return s.find_first_not_of(" \t\n\r") == std::string::npos;
}

/// Calls f(name, value) for each attribute that identifies an element for merging: all but
/// "replace", "remove" and the substitution attributes.
template <typename F>
void forEachIdentifyingAttribute(Node * element, F && f)
{
    if (!element->hasAttributes())
        return;
    const NamedNodeMapPtr attrs = element->attributes();
    for (unsigned long i = 0, size = attrs->length(); i < size; ++i)
    {
        const Node * attr = attrs->item(i);
        const std::string & name = attr->nodeName();
        if (name != "replace" && name != "remove" && !isSubstitutionAttribute(name))
            f(name, attr->getNodeValue());
    }
}

ElementIdentifier getElementIdentifier(Node * element)
{
    std::vector<std::pair<std::string, std::string>> attrs_kv;
    forEachIdentifyingAttribute(element, [&](const std::string & name, const std::string & value) { attrs_kv.emplace_back(name, value); });
    std::sort(attrs_kv.begin(), attrs_kv.end());

    ElementIdentifier res;
    res.reserve(1 + 2 * attrs_kv.size());
    res.push_back(element->nodeName());
    for (auto & [name, value] : attrs_kv)
    {
        res.push_back(std::move(name));
        res.push_back(std::move(value));
    }
    return res;
}

/// A hash of getElementIdentifier(element) that builds nothing: the attribute pairs are combined
/// by a sum, which needs no sorting.
size_t hashElementIdentifier(Node * element)
{
    const std::hash<std::string> hash;
    size_t attrs_hash = 0;
    forEachIdentifyingAttribute(element, [&](const std::string & name, const std::string & value)
    {
        attrs_hash += (hash(name) * 0x9E3779B97F4A7C15ULL) ^ hash(value);
    });
    return hash(element->nodeName()) ^ (attrs_hash * 0xC2B2AE3D27D4EB4FULL);
}

bool isNumericASCII(char c)
{
    return c >= '0' && c <= '9';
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

/// Removals, replacements and additions to the children of one element, applied together.
/// The DOM keeps children in a singly linked list: removing or replacing a child walks the list
/// from its start to the child, and appending walks it to its end. Many changes far down a long
/// list would make that quadratic; the list is then rebuilt in one pass instead: every child
/// detached from the front, which is cheap, and the list appended anew. Rebuilding costs more per
/// child than a step of the walk, so a few changes near the start are still made in place.
class ChildrenEdit
{
public:
    explicit ChildrenEdit(Element & parent_) : parent(parent_) {}

    ChildrenEdit(const ChildrenEdit &) = delete;
    ChildrenEdit & operator=(const ChildrenEdit &) = delete;

    /// `index`: the child's position among all its siblings before any change; changes to
    /// distinct children, in any order.
    void remove(size_t index, Node * child) { changes.push_back({index, child, nullptr}); }
    void replace(size_t index, Node * child, Stratifex::NodePtr replacement) { changes.push_back({index, child, std::move(replacement)}); }
    void append(Stratifex::NodePtr child) { appended.push_back(std::move(child)); }

    /// `size`: the number of children before any change.
    void apply(size_t size);

private:
    /// Rebuilding a list costs this many steps of the walk per child: measured between 10 (lists
    /// of 80,000 children) and 40 (2,000 children).
    static constexpr size_t rebuild_cost = 16;

    struct Change
    {
        size_t index;
        Node * child;
        Stratifex::NodePtr replacement; /// Null: the child is removed.
    };

    void applyInPlace();
    void rebuild();

    Element & parent;
    std::vector<Change> changes;
    std::vector<Stratifex::NodePtr> appended;
};

void ChildrenEdit::apply(size_t size)
{
    size_t walk_steps = appended.empty() ? 0 : size;
    for (const Change & change : changes)
        walk_steps += change.index;

    if (walk_steps <= rebuild_cost * size)
        applyInPlace();
    else
        rebuild();
    changes.clear();
    appended.clear();
}

void ChildrenEdit::applyInPlace()
{
    for (Change & change : changes)
    {
        if (change.replacement)
            parent.replaceChild(change.replacement, change.child);
        else
            parent.removeChild(change.child);
    }
    if (appended.empty())
        return;
    NodeAppender appender(&parent);
    for (Stratifex::NodePtr & child : appended)
        appender.appendChild(child);
}

void ChildrenEdit::rebuild()
{
    std::sort(changes.begin(), changes.end(), [](const Change & a, const Change & b) { return a.index < b.index; });

    std::vector<Node *> children;
    auto change = changes.begin();
    for (Node * child = parent.firstChild(); child; child = child->nextSibling())
    {
        if (change != changes.end() && change->child == child)
        {
            if (change->replacement)
                children.push_back(change->replacement);
            ++change;
        }
        else
        {
            children.push_back(child);
        }
    }
    assert(change == changes.end());

    /// A detached child lives on in the document's release pool until Document::collectGarbage.
    while (Node * child = parent.firstChild())
        parent.removeChild(child);
    NodeAppender appender(&parent);
    for (Node * child : children)
        appender.appendChild(child);
    for (Stratifex::NodePtr & child : appended)
        appender.appendChild(child);
}

/// Document::importNode(node, true) appends each copied child by walking the copy's list to its
/// end: quadratic in the number of children. This copies the same nodes level by level instead.
Stratifex::NodePtr importDeep(Document & document, Node * node)
{
    if (node->nodeType() != Node::ELEMENT_NODE)
        return document.importNode(node, true);

    Stratifex::NodePtr copy = document.importNode(node, false);
    NodeAppender appender(&dynamic_cast<Element &>(*copy));
    for (Node * child = node->firstChild(); child; child = child->nextSibling())
        appender.appendChild(importDeep(document, child));
    return copy;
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
            Poco::Path entry(it->path());
            const std::string extension = entry.getExtension();
            if (it->isFile() && (extension == "xml" || extension == "conf") && !startsWith(entry.getBaseName(), "."))
                files.push_back(it->path());
        }
    }

    std::sort(files.begin(), files.end());
    return files;
}


void Stratifex::merge(XMLDocumentPtr config, XMLDocumentPtr with)
{
    Node * with_root = getRootNode(with);
    Node * config_root = getRootNode(config);
    mergeRecursive(config, config_root, with_root);
    /// Frees what the merge took out; nothing refers to it any more.
    config->collectGarbage();
}

void Stratifex::mergeRecursive(XMLDocumentPtr config, Node * config_root, Node * with_root)
{
    /// Only children that may match an override element are identified: a long list is merged
    /// into once per override file, and identifying all of its children each time dominated.
    std::unordered_set<size_t> with_id_hashes;
    for (Node * with_node = with_root->firstChild(); with_node; with_node = with_node->nextSibling())
        if (with_node->nodeType() == Node::ELEMENT_NODE)
            with_id_hashes.insert(hashElementIdentifier(with_node));

    auto & config_element = dynamic_cast<Element &>(*config_root);
    ChildrenEdit edit(config_element);

    /// Equal identifiers stay in document order: each is placed after those already present.
    /// The values are the positions of the children among their siblings, and the children.
    std::multimap<ElementIdentifier, std::pair<size_t, Node *>> config_element_by_id;
    size_t size = 0;
    for (Node * node = config_root->firstChild(); node; node = node->nextSibling(), ++size)
    {
        /// The override's text replaces the element's own text.
        if (node->nodeType() == Node::TEXT_NODE && !allWhitespace(node->getNodeValue()))
            edit.remove(size, node);
        else if (node->nodeType() == Node::ELEMENT_NODE && with_id_hashes.contains(hashElementIdentifier(node)))
            config_element_by_id.emplace(getElementIdentifier(node), std::make_pair(size, node));
    }

    for (Node * with_node = with_root->firstChild(); with_node; with_node = with_node->nextSibling())
    {
        bool merged = false;
        bool remove = false;
        if (with_node->nodeType() == Node::ELEMENT_NODE)
        {
            const auto & with_element = dynamic_cast<const Element &>(*with_node);
            remove = with_element.hasAttribute("remove");
            const bool replace = with_element.hasAttribute("replace");
            if (remove && replace)
                throw Poco::Exception("both remove and replace attributes set for element <" + with_node->nodeName() + ">");

            const ElementIdentifier id = getElementIdentifier(with_node);
            auto it = config_element_by_id.lower_bound(id);
            if (it != config_element_by_id.end() && it->first == id)
            {
                const auto [index, config_node] = it->second;
                config_element_by_id.erase(it);

                if (remove)
                {
                    edit.remove(index, config_node);
                }
                else if (replace)
                {
                    NodePtr new_node = importDeep(*config, with_node);
                    dynamic_cast<Element &>(*new_node).removeAttribute("replace");
                    edit.replace(index, config_node, std::move(new_node));
                }
                else
                {
                    mergeRecursive(config, config_node, with_node);
                }
                merged = true;
            }
        }
        if (!merged && !remove)
            edit.append(importDeep(*config, with_node));
    }

    edit.apply(size);
}


Stratifex::Substitution Stratifex::substituteAttributes(
    XMLDocumentPtr config,
    XMLDocumentPtr include_from,
    Element & element,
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
        if (!node_to_include)
        {
            if (attributes->getNamedItem("optional"))
                result = Substitution::dropped;
            else if (throw_on_bad_incl)
                throw Poco::Exception(error_msg + name);
            else
                log->warning(error_msg + name);
            return;
        }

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
            return include_from ? include_from->getNodeByPath("morvel/" + name) : nullptr;
        };
        process_include(incl, get_incl_node, "Include not found: ");
    }

    /// Without a node cache "from_zk" is only recorded: the element stays as it is.
    if (const Node * from_zk = attr_nodes[1])
        contributing_zk_paths.insert(from_zk->getNodeValue());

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

    /// An empty <layer/> gets the layer number of this host.
    if (element.nodeName() == "layer" && !element.hasAttributes() && !element.hasChildNodes() && element.nodeValue().empty())
    {
        Poco::AutoPtr<Text> layer_text = config->createTextNode(layerFromHost());
        element.appendChild(layer_text);
        return false;
    }

    const Substitution substitution = element.hasAttributes()
        ? substituteAttributes(config, include_from, element, contributing_zk_paths)
        : Substitution::none;

    if (substitution == Substitution::included)
    {
        if (substitution_depth >= max_substitution_depth)
            throw Poco::Exception("too many nested substitutions for element <" + element.nodeName()
                + ">: an include leads back to itself");
        return doIncludesRecursive(config, include_from, node, zk_node_cache, zk_changed_event, contributing_zk_paths, substitution_depth + 1);
    }

    /// A dropped child is walked all the same; the dropped ones leave together afterwards.
    ChildrenEdit dropped(element);
    size_t size = 0;
    for (Node * child = node->firstChild(); child; child = child->nextSibling(), ++size)
        if (doIncludesRecursive(config, include_from, child, zk_node_cache, zk_changed_event, contributing_zk_paths, substitution_depth))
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

    for (const std::string & merge_file : getConfigMergeFiles(path))
    {
        try
        {
            XMLDocumentPtr with = dom_parser.parse(merge_file);
            merge(config, with);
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

    std::unordered_set<std::string> contributing_zk_paths;
    try
    {
        std::string include_from_path;
        if (Node * node = config->getNodeByPath("morvel/include_from"))
        {
            /// "include_from" may itself be given by a substitution, which is resolved first.
            if (doIncludesRecursive(config, nullptr, node, zk_node_cache, zk_changed_event, contributing_zk_paths))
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
            config->removeChild(root);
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
        comment << "\n       " << contributing_file;
    if (zk_node_cache && !contributing_zk_paths.empty())
    {
        comment << "\n     ZooKeeper nodes used to generate this file:";
        for (const std::string & contributing_zk_path : contributing_zk_paths)
            comment << "\n       " << contributing_zk_path;
    }
    comment << "      ";

    NodePtr new_line = config->createTextNode("\n\n");
    config->insertBefore(new_line, config->firstChild());
    NodePtr new_comment = config->createComment(comment.str());
    config->insertBefore(new_comment, config->firstChild());

    return config;
}

}
