#pragma once

#include <Common/Config/DocumentParser.h>
#include <Common/Config/DocumentTree.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Event.h>
#include <Poco/Logger.h>
#include <Poco/Util/AbstractConfiguration.h>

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

using ConfigurationPtr = Poco::AutoPtr<Poco::Util::AbstractConfiguration>;
using NodeListPtr = Poco::AutoPtr<Poco::XML::NodeList>;

/// Assembles one configuration document: the main XML file, the override files merged into it
/// in sorted order, then the include file, the substitution attributes ("incl", "from_zk",
/// "from_env") and the "layer" element resolved, headed by a comment listing every file used.
/// It can also load the document as a configuration, resolving "from_zk" through a node cache, and
/// save it as a preprocessed copy to fall back to when the coordination service fails.
/// One instance is used by one thread at a time; the documents it returns belong to the caller.
class Stratifex
{
public:
    using Substitutions = std::vector<std::pair<std::string, std::string>>;
    using Files = std::vector<std::string>;
    using NodePtr = DB::NodePtr;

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
    /// elements are left as they are; with one they are resolved through it, and
    /// `zk_changed_event` is set when a node used changes.
    XMLDocumentPtr processConfig(
        bool * has_zk_includes = nullptr,
        zkutil::ZooKeeperNodeCache * zk_node_cache = nullptr,
        const zkutil::EventPtr & zk_changed_event = nullptr);

    struct LoadedConfig
    {
        ConfigurationPtr configuration;
        /// Some element names a coordination node: also after a fall-back, since only those ask
        /// the service.
        bool has_zk_includes;
        /// The saved preprocessed copy, read because the coordination service failed.
        bool loaded_from_preprocessed;
        XMLDocumentPtr preprocessed_xml;
        std::string config_path;
    };

    /// Loads the document with "from_zk" left unresolved; throws when there is any and
    /// `allow_zk_includes` is false.
    LoadedConfig loadConfig(bool allow_zk_includes);

    /// Loads the document with "from_zk" resolved through `zk_node_cache`; `zk_changed_event` is
    /// set when a node used changes. When a coordination error, or a node cache without a session
    /// (NO_ZOOKEEPER), thrown as it is or nested, stops the processing and
    /// `fallback_to_preprocessed` is set, loads the copy that savePreprocessedConfig saved last
    /// instead, and throws when there is none, when another user could have put it there or
    /// written into it, or when the process runs as the overflow uid of its user namespace
    /// (openPreprocessedFile).
    LoadedConfig loadConfigWithZooKeeperIncludes(
        zkutil::ZooKeeperNodeCache & zk_node_cache, const zkutil::EventPtr & zk_changed_event, bool fallback_to_preprocessed);

    /// Writes the document of `loaded_config` as the preprocessed copy: under
    /// "<preprocessed_dir>/preprocessed_configs/" when a directory is given, else under
    /// "<path key>/preprocessed_configs/" when the configuration has the key "path", else beside
    /// the main file as "<name>-preprocessed.<ext>"; the name is the main file's path, less the
    /// prefix set by setConfigPath, with "/" made "_". The first save fixes the path for the later
    /// ones and creates the missing directories on it, only through directories and links that
    /// the save trusts (createDirectories). A failure is logged as a warning, not thrown, and
    /// leaves the previous copy as it was; so is a directory or link on the way that another user
    /// could have put there (replaceFile), and so is every save of a process that runs as the
    /// overflow uid of its user namespace, which writes nothing.
    void savePreprocessedConfig(const LoadedConfig & loaded_config, std::string preprocessed_dir);

    /// Returns whether `path` names a preprocessed copy saved beside its main file.
    static bool isPreprocessedFile(const std::string & path);

    /// Sets, for the whole process, the prefix cut from main file paths in the names of
    /// preprocessed copies.
    void setConfigPath(const std::string & config_path);

    /// The override files of `config_path`: "*.xml" and "*.conf" files, not hidden, in the
    /// directories "<name>.d" and "conf.d" beside it, sorted by full path.
    static Files getConfigMergeFiles(const std::string & config_path);

    /// The substitution attributes, in the order they are looked up; the merge shares them.
    static constexpr std::initializer_list<const char *> SUBSTITUTION_ATTRS = DB::SUBSTITUTION_ATTRS;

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
    /// its caller removes it from its parent, or fails for the root element.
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
        zkutil::ZooKeeperNodeCache * zk_node_cache,
        const zkutil::EventPtr & zk_changed_event,
        std::unordered_set<std::string> & contributing_zk_paths);

    /// Returns the root of the wrapper document that `zk_document` receives for the node `name`,
    /// or null when the node does not exist.
    const Poco::XML::Node * getZooKeeperNode(
        const std::string & name,
        zkutil::ZooKeeperNodeCache & zk_node_cache,
        const zkutil::EventPtr & zk_changed_event,
        XMLDocumentPtr & zk_document);

    /// The document of the preprocessed copy, in place of one that `coordination_error` kept from
    /// being processed. Throws, with `coordination_error` nested, when there is no copy or it is
    /// refused (openPreprocessedFile).
    XMLDocumentPtr loadPreprocessedInstead(const Poco::Exception & coordination_error);

    std::string layerFromHost();

    const std::string path;
    /// Where savePreprocessedConfig writes; fixed by its first call.
    std::string preprocessed_path;
    bool throw_on_bad_incl;
    Poco::Logger * log;
    Poco::AutoPtr<Poco::Channel> channel_ptr;
    Substitutions substitutions;
    Poco::AutoPtr<Poco::XML::NamePool> name_pool;
    DocumentParser dom_parser;
    /// What the substitutions of the document being processed have copied into it so far.
    size_t copied_nodes = 0;
    size_t copied_bytes = 0;
};

}
