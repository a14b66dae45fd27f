#pragma once

#include <Common/Config/DocumentTree.h>

#include <Poco/DOM/Node.h>

#include <memory>

namespace DB
{

class MergedElement;

/// Merges override documents, one after another, into a configuration document. A long child list
/// is merged into by many override files: walking and identifying its children for each file
/// dominated, and so did removing or replacing children far down the DOM's linked lists. So every
/// element merged into keeps its children and their index across all files, and the document
/// takes the result in one pass at the end.
class ConfigMerge
{
public:
    explicit ConfigMerge(XMLDocumentPtr config_);
    ~ConfigMerge();

    /// Merges `with` into what the earlier ones left.
    void merge(XMLDocumentPtr with);

    /// Gives the configuration document the merged children. Nothing is to be merged afterwards.
    void apply();

private:
    void mergeRecursive(MergedElement & config_root, Poco::XML::Node * with_root);

    XMLDocumentPtr config;
    std::unique_ptr<MergedElement> root;
};

}
