/*
 * Finds a document's root element, rebuilds a node's child list in one pass, and copies a node
 * tree into a document level by level, appending children through a NodeAppender so that no append
 * walks the list.
 */
#include <Common/Config/DocumentTree.h>

#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeAppender.h>
#include <Poco/Exception.h>

using namespace Poco::XML;

namespace DB
{

Node * getRootNode(Document * document)
{
    // Comments, processing instructions or a document type may come before the root, so the first
    // element child is taken.
    for (Node * child = document->firstChild(); child; child = child->nextSibling())
        if (child->nodeType() == Node::ELEMENT_NODE)
            return child;
    throw Poco::Exception("No root node in document");
}

void setChildren(Node & parent, const std::vector<Node *> & children)
{
    /// A detached child lives on in the document's release pool until Document::collectGarbage.
    while (Node * child = parent.firstChild())
        parent.removeChild(child);
    // The cast throws std::bad_cast when `parent` is not an Element.
    NodeAppender appender(&dynamic_cast<Element &>(parent));
    for (Node * child : children)
        appender.appendChild(child);
}

NodePtr importDeep(Document & document, Node * node)
{
    // Only elements are copied by hand; any other node goes through the library's deep import.
    if (node->nodeType() != Node::ELEMENT_NODE)
        return document.importNode(node, true);

    // A shallow import leaves out the children, which the loop below appends as copies.
    NodePtr copy = document.importNode(node, false);
    NodeAppender appender(&dynamic_cast<Element &>(*copy));
    for (Node * child = node->firstChild(); child; child = child->nextSibling())
        appender.appendChild(importDeep(document, child));
    return copy;
}

}
