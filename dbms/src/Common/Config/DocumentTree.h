#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>

#include <initializer_list>
#include <vector>

namespace DB
{

/// What both the merge of override files and the loader's substitutions know of the loader's DOM
/// documents: the pointers they hold nodes by, the substitution attributes, and the lookups and
/// edits they both make. Each function works on the document it is given alone and keeps no state.

using XMLDocumentPtr = Poco::AutoPtr<Poco::XML::Document>;
using NamedNodeMapPtr = Poco::AutoPtr<Poco::XML::NamedNodeMap>;
using NodePtr = Poco::AutoPtr<Poco::XML::Node>;

/// The substitution attributes, in the order they are looked up. The merge leaves them out of an
/// element's identity.
constexpr std::initializer_list<const char *> SUBSTITUTION_ATTRS = {"incl", "from_zk", "from_env"};

/// The root element of `document`; throws when it has none.
Poco::XML::Node * getRootNode(Poco::XML::Document * document);

/// Makes `children` the child list of `parent`, in this order.
/// The DOM keeps children in a singly linked list: removing or replacing a child walks the list
/// from its start to the child, and appending walks it to its end. Here every child is detached
/// from the front, which is cheap, and the list is appended anew: one pass however many changed.
void setChildren(Poco::XML::Node & parent, const std::vector<Poco::XML::Node *> & children);

/// Document::importNode(node, true) appends each copied child by walking the copy's list to its
/// end: quadratic in the number of children. This copies the same nodes level by level instead.
NodePtr importDeep(Poco::XML::Document & document, Poco::XML::Node * node);

}
