#pragma once

#include <Poco/DOM/Document.h>

#include <ostream>

namespace DB
{

/// Writes `document` to `out` as Poco::XML::DOMWriter with default settings does (no XML
/// declaration, no indentation), except for the document type declaration. DOMWriter writes a
/// system id before a public id and quotes every id with '"', so that what it writes of a
/// notation, an unparsed entity or a system id holding '"' cannot be parsed again. Here each id is
/// written in the order and with a quote that it can be read back in, and parsing the output gives
/// the same document.
///
/// An id that holds both quotes has no literal: the declaration is refused with a Poco::Exception
/// naming it, and nothing is written to `out`, since the declaration is the first thing written.
void writeDocument(std::ostream & out, const Poco::XML::Document & document);

}
