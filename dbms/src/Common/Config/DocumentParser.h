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
/// Poco::XML::DOMParser with its default features, with three differences: a token of any length
/// costs linear time, elements may nest at most `max_depth` deep, and CDATA sections that follow
/// each other stay apart, with an empty text node between them, where DOMParser joins them into
/// one node. DOMParser feeds the parser 4 KiB chunks and rescans a token that spans them from its
/// start: quadratic time. Here a regular file or a string goes to the parser in one piece (up to
/// 512 MiB), and a stream (a device, a pipe) in pieces that double in size as they are read, so
/// that a stream that is not XML ends at its first bytes and memory is bounded by the document,
/// not by the stream. One instance is used by one thread at a time.
class DocumentParser
{
public:
    /// The DOM's writer, its destructor and the loader's own walks recurse once per level: this
    /// stays far below what the stack holds, and far above any real configuration.
    static constexpr size_t max_depth = 1000;

    explicit DocumentParser(Poco::AutoPtr<Poco::XML::NamePool> name_pool_) : name_pool(std::move(name_pool_)) {}

    /// Parses the file as it is read; its path names it in parse errors. A file that cannot be
    /// read raises the Poco::FileException that names the reason: not found, access denied, too
    /// many levels of symbolic links, not a file.
    Poco::AutoPtr<Poco::XML::Document> parse(const std::string & path);

    /// Parses the file open as `fd`, from its current offset, as parse(path) parses the file at
    /// `path`; `path` only names it. The caller keeps `fd`.
    Poco::AutoPtr<Poco::XML::Document> parse(int fd, const std::string & path);

    Poco::AutoPtr<Poco::XML::Document> parseString(const std::string & xml);

private:
    Poco::AutoPtr<Poco::XML::NamePool> name_pool;
};

}
