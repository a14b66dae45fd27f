#include <Common/Config/ConfigMerge.h>

#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace Poco::XML;

namespace DB
{

namespace
{

/// Name of an element followed by its identifying attributes, (name, value) pairs sorted by
/// name: two elements are the same element for merging exactly when these are equal.
using ElementIdentifier = std::vector<std::string>;

bool isSubstitutionAttribute(const std::string & name)
{
    return std::any_of(SUBSTITUTION_ATTRS.begin(), SUBSTITUTION_ATTRS.end(),
        [&](const char * attr_name) { return name == attr_name; });
}

bool allWhitespace(const std::string & s)
{
    return s.find_first_not_of(" \t\n\r") == std::string::npos;
}

ElementIdentifier getElementIdentifier(Node * element)
{
    std::vector<std::pair<std::string, std::string>> attrs_kv;
    if (element->hasAttributes())
    {
        const NamedNodeMapPtr attrs = element->attributes();
        for (unsigned long i = 0, size = attrs->length(); i < size; ++i)
        {
            const Node * attr = attrs->item(i);
            const std::string & name = attr->nodeName();
            if (name != "replace" && name != "remove" && !isSubstitutionAttribute(name))
                attrs_kv.emplace_back(name, attr->getNodeValue());
        }
    }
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

struct ElementIdentifierHash
{
    size_t operator()(const ElementIdentifier & id) const
    {
        const std::hash<std::string> hash;
        size_t res = 0;
        for (const std::string & part : id)
            res = (res * 0x9E3779B97F4A7C15ULL) ^ hash(part);
        return res;
    }
};

/// Whether the element has text of its own: non-whitespace text or a CDATA section. Whitespace
/// alone is the layout around child elements.
bool hasText(const Node & element)
{
    for (const Node * child = element.firstChild(); child; child = child->nextSibling())
        if (child->nodeType() == Node::CDATA_SECTION_NODE
            || (child->nodeType() == Node::TEXT_NODE && !allWhitespace(child->getNodeValue())))
            return true;
    return false;
}

}

/// The children of one configuration element that override elements were merged into, as the
/// override files so far have left them. The element's own child list is set once, by `apply`,
/// after the last file.
class MergedElement
{
public:
    explicit MergedElement(Node & element_);

    MergedElement(const MergedElement &) = delete;
    MergedElement & operator=(const MergedElement &) = delete;

    /// The positions of the children with this identifier, in document order.
    std::vector<size_t> * find(const ElementIdentifier & id);
    size_t size() const { return children.size(); }
    bool isRemoved(size_t position) const { return !children[position]; }

    /// The override's text replaces the element's own text. `with_whitespace`: the override brings
    /// text, so the element's whitespace-only text goes too; otherwise it is layout and stays.
    void removeTexts(bool with_whitespace);
    void remove(size_t position);
    void replace(size_t position, NodePtr replacement);
    /// `id`: the identifier of `child` when it is an element.
    void append(NodePtr child, ElementIdentifier && id);
    /// The child at `position`, to merge into.
    MergedElement & child(size_t position);

    /// Sets the child lists of this element and of every merged descendant.
    void apply();

private:
    void add(NodePtr child, ElementIdentifier && id);
    void removeAll(std::vector<size_t> & positions);

    Node & element;
    /// In document order; null where a child was removed.
    std::vector<NodePtr> children;
    std::unordered_map<ElementIdentifier, std::vector<size_t>, ElementIdentifierHash> element_by_id;
    /// Positions of the non-whitespace text and CDATA children.
    std::vector<size_t> texts;
    /// Positions of the whitespace-only text children, among them the empty text between two
    /// CDATA sections.
    std::vector<size_t> whitespace;
    std::unordered_map<size_t, std::unique_ptr<MergedElement>> merged_children;
    bool changed = false;
};

MergedElement::MergedElement(Node & element_) : element(element_)
{
    for (Node * node = element.firstChild(); node; node = node->nextSibling())
        add(NodePtr(node, true), node->nodeType() == Node::ELEMENT_NODE ? getElementIdentifier(node) : ElementIdentifier());
}

void MergedElement::add(NodePtr child, ElementIdentifier && id)
{
    const size_t position = children.size();
    if (child->nodeType() == Node::ELEMENT_NODE)
        element_by_id[std::move(id)].push_back(position);
    else if (child->nodeType() == Node::CDATA_SECTION_NODE)
        texts.push_back(position);
    else if (child->nodeType() == Node::TEXT_NODE)
        (allWhitespace(child->getNodeValue()) ? whitespace : texts).push_back(position);
    children.push_back(std::move(child));
}

std::vector<size_t> * MergedElement::find(const ElementIdentifier & id)
{
    auto it = element_by_id.find(id);
    return it == element_by_id.end() ? nullptr : &it->second;
}

void MergedElement::removeTexts(bool with_whitespace)
{
    removeAll(texts);
    if (with_whitespace)
        removeAll(whitespace);
}

void MergedElement::removeAll(std::vector<size_t> & positions)
{
    for (size_t position : positions)
        children[position] = nullptr;
    changed |= !positions.empty();
    positions.clear();
}

void MergedElement::remove(size_t position)
{
    children[position] = nullptr;
    merged_children.erase(position);
    changed = true;
}

void MergedElement::replace(size_t position, NodePtr replacement)
{
    /// The replacement has the identifier of the element it replaces: the index stays.
    children[position] = std::move(replacement);
    merged_children.erase(position);
    changed = true;
}

void MergedElement::append(NodePtr child, ElementIdentifier && id)
{
    add(std::move(child), std::move(id));
    changed = true;
}

MergedElement & MergedElement::child(size_t position)
{
    std::unique_ptr<MergedElement> & merged = merged_children[position];
    if (!merged)
        merged = std::make_unique<MergedElement>(*children[position]);
    return *merged;
}

void MergedElement::apply()
{
    if (changed)
    {
        std::vector<Node *> kept;
        kept.reserve(children.size());
        for (NodePtr & child : children)
            if (child)
                kept.push_back(child);
        setChildren(element, kept);
    }
    for (auto & [position, merged] : merged_children)
        merged->apply();
}

ConfigMerge::ConfigMerge(XMLDocumentPtr config_) : config(std::move(config_)) {}

ConfigMerge::~ConfigMerge() = default;

void ConfigMerge::merge(XMLDocumentPtr with)
{
    Node * with_root = getRootNode(with);
    if (!root)
        root = std::make_unique<MergedElement>(*getRootNode(config));
    mergeRecursive(*root, with_root);
}

void ConfigMerge::apply()
{
    if (root)
        root->apply();
    root.reset();
    /// Frees what the merge took out; nothing refers to it any more.
    config->collectGarbage();
}

void ConfigMerge::mergeRecursive(MergedElement & config_root, Node * with_root)
{
    config_root.removeTexts(hasText(*with_root));

    /// The override elements of one file match distinct configuration elements: the n-th one with
    /// an identifier matches the n-th child with it, in document order. What this file appends is
    /// matched from the next file on. Values: how many of the positions were matched.
    const size_t size_before = config_root.size();
    std::unordered_map<std::vector<size_t> *, size_t> matched_by_id;
    bool removed = false;

    for (Node * with_node = with_root->firstChild(); with_node; with_node = with_node->nextSibling())
    {
        bool merged = false;
        bool remove = false;
        ElementIdentifier id;
        if (with_node->nodeType() == Node::ELEMENT_NODE)
        {
            const auto & with_element = dynamic_cast<const Element &>(*with_node);
            remove = with_element.hasAttribute("remove");
            const bool replace = with_element.hasAttribute("replace");
            if (remove && replace)
                throw Poco::Exception("both remove and replace attributes set for element <" + with_node->nodeName() + ">");

            id = getElementIdentifier(with_node);
            if (std::vector<size_t> * positions = config_root.find(id))
            {
                size_t & matched = matched_by_id[positions];
                if (matched < positions->size() && (*positions)[matched] < size_before)
                {
                    const size_t position = (*positions)[matched++];
                    if (remove)
                    {
                        config_root.remove(position);
                        removed = true;
                    }
                    else if (replace)
                    {
                        NodePtr new_node = importDeep(*config, with_node);
                        dynamic_cast<Element &>(*new_node).removeAttribute("replace");
                        config_root.replace(position, std::move(new_node));
                    }
                    else
                    {
                        mergeRecursive(config_root.child(position), with_node);
                    }
                    merged = true;
                }
            }
        }
        if (!merged && !remove)
            config_root.append(importDeep(*config, with_node), std::move(id));
    }

    if (removed)
        for (auto & [positions, matched] : matched_by_id)
            std::erase_if(*positions, [&](size_t position) { return config_root.isRemoved(position); });
}

}
