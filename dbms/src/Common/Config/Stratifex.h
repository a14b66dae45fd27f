#pragma once

#include <Common/Config/DocumentParser.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Event.h>
#include <Poco/Logger.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zkutil
{
    class ZooKeeperNodeCache;
    using EventPtr = std::shared_ptr<Poco::Event>;
}

namespace DB
{

using XMLDocumentPtr = Poco::AutoPtr<Poco::XML::Document>;
using NamedNodeMapPtr = Poco::AutoPtr<Poco::XML::NamedNodeMap>;
using NodeListPtr = Poco::AutoPtr<Poco::XML::NodeList>;

/// Name of an element followed by its identifying attributes, (name, value) pairs sorted by
/// name: two elements are the same element for merging exactly when these are equal.
using ElementIdentifier = std::vector<std::string>;

/// Assembles one configuration document: the main XML file, the override files merged into it
/// in sorted order, then the include file, the substitution attributes ("incl", "from_zk",
/// "from_env") and the "layer" element resolved, headed by a comment listing every file used.
/// One instance is used by one thread at a time; the documents it returns belong to the caller.
class Stratifex
{
public:
    using Substitutions = std::vector<std::pair<std::string, std::string>>;
    using Files = std::vector<std::string>;
    using NodePtr = Poco::AutoPtr<Poco::XML::Node>;

    /// `log_to_console`: give the "Stratifex" logger a console channel on standard error, unless
    /// that logger exists already. `substitutions`: (search, replacement) pairs applied to every
    /// text node; a search text must be non-empty and must not occur in its own replacement.
    Stratifex(
        const std::string & path,
        bool throw_on_bad_incl = false,
        bool log_to_console = false,
        const Substitutions & substitutions = Substitutions());

    ~Stratifex();

    Stratifex(const Stratifex &) = delete;
    Stratifex & operator=(const Stratifex &) = delete;

    /// Returns the processed document. `has_zk_includes`, when given, receives whether any
    /// element names a coordination node through "from_zk". Without a node cache those
    /// elements are left as they are.
    XMLDocumentPtr processConfig(
        bool * has_zk_includes = nullptr,
        zkutil::ZooKeeperNodeCache * zk_node_cache = nullptr,
        const zkutil::EventPtr & zk_changed_event = nullptr);

    /// The override files of `config_path`: "*.xml" and "*.conf" files, not hidden, in the
    /// directories "<name>.d" and "conf.d" beside it, sorted by full path.
    static Files getConfigMergeFiles(const std::string & config_path);

    /// The substitution attributes, in the order they are looked up.
    static constexpr std::initializer_list<const char *> SUBSTITUTION_ATTRS = {"incl", "from_zk", "from_env"};

private:
    /// What resolving the substitution attribute of an element did.
    enum class Substitution
    {
        none,     /// No substitution attribute, or its source found nothing and that was reported.
        included, /// Something was included: the element must be walked again.
        dropped,  /// An "optional" source found nothing: the element leaves its parent.
    };

    /// `depth`: the level of `node` in the document, 1 for the root element; included content
    /// may nest no deeper than the parser allows. `substitution_depth` counts the substitutions
    /// made on the way to `node`; it bounds the walk when an include leads back to itself.
    /// Returns whether `node` was dropped by an "optional" source: it is walked all the same, and
    /// its caller removes it from its parent.
    bool doIncludesRecursive(
        XMLDocumentPtr config,
        XMLDocumentPtr include_from,
        Poco::XML::Node * node,
        zkutil::ZooKeeperNodeCache * zk_node_cache,
        const zkutil::EventPtr & zk_changed_event,
        std::unordered_set<std::string> & contributing_zk_paths,
        size_t depth = 1,
        size_t substitution_depth = 0);

    /// Resolves the substitution attribute of `element`, if any.
    Substitution substituteAttributes(
        XMLDocumentPtr config,
        XMLDocumentPtr include_from,
        Poco::XML::Element & element,
        std::unordered_set<std::string> & contributing_zk_paths);

    std::string layerFromHost();

    const std::string path;
    bool throw_on_bad_incl;
    Poco::Logger * log;
    Poco::AutoPtr<Poco::Channel> channel_ptr;
    Substitutions substitutions;
    Poco::AutoPtr<Poco::XML::NamePool> name_pool;
    DocumentParser dom_parser;
    /// What the substitutions of the document being processed have copied into it so far.
    size_t imported_bytes = 0;
};

}
