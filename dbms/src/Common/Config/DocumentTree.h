#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>

#include <vector>

namespace DB
{

/// Lookups and edits in the loader's DOM documents that both the merge of override files and the
/// substitutions make. Each works on the document it is given alone and keeps no state.

/// The root element of `document`; throws when it has none.
Poco::XML::Node * getRootNode(Poco::XML::Document * document);

/// Makes `children` the child list of `parent`, in this order.
/// The DOM keeps children in a singly linked list: removing or replacing a child walks the list
/// from its start to the child, and appending walks it to its end. Here every child is detached
/// from the front, which is cheap, and the list is appended anew: one pass however many changed.
void setChildren(Poco::XML::Node & parent, const std::vector<Poco::XML::Node *> & children);

/// Document::importNode(node, true) appends each copied child by walking the copy's list to its
/// end: quadratic in the number of children. This copies the same nodes level by level instead.
Poco::AutoPtr<Poco::XML::Node> importDeep(Poco::XML::Document & document, Poco::XML::Node * node);

}
