#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/XML/NamePool.h>

#include <cstddef>
#include <string>
#include <utility>

namespace DB
{

/// Parses the XML documents of the configuration loader into DOM documents whose names share one
/// name pool. It builds the same documents and raises the same parse errors as
/// Poco::XML::DOMParser with its default features, with two differences: the parser sees each
/// document in one piece, so a token of any length is scanned once (DOMParser feeds it in 4 KiB
/// chunks and rescans a token that spans them from its start: quadratic time), and elements may
/// nest at most `max_depth` deep. One instance is used by one thread at a time.
class DocumentParser
{
public:
    /// The DOM's writer, its destructor and the loader's own walks recurse once per level: this
    /// stays far below what the stack holds, and far above any real configuration.
    static constexpr size_t max_depth = 1000;

    explicit DocumentParser(Poco::AutoPtr<Poco::XML::NamePool> name_pool_) : name_pool(std::move(name_pool_)) {}

    /// Reads the file whole. A file that cannot be read raises the Poco::FileException that names
    /// the reason: not found, access denied, too many levels of symbolic links, not a file.
    Poco::AutoPtr<Poco::XML::Document> parse(const std::string & path);

    Poco::AutoPtr<Poco::XML::Document> parseString(const std::string & xml);

private:
    /// `system_id` names the document in error messages; empty for a string.
    Poco::AutoPtr<Poco::XML::Document> parseMemory(const char * xml, size_t size, const std::string & system_id);

    Poco::AutoPtr<Poco::XML::NamePool> name_pool;
};

}
