#include <Common/Config/DocumentParser.h>

#include <Common/FileDescriptor.h>

#include <Poco/DOM/DOMBuilder.h>
#include <Poco/File.h>
#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/DTDHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/XMLReader.h>
#include <Poco/TextEncoding.h>
#include <Poco/XML/NamespaceStrategy.h>
#include <Poco/XML/XMLException.h>

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Poco::XML;

namespace DB
{

namespace
{

/// The texts Poco::XML::DOMParser gives expat's errors, so that messages do not depend on which
/// of the two parsed a document.
const char * errorText(XML_Error code)
{
    switch (code)
    {
        case XML_ERROR_NO_MEMORY: return "No memory";
        case XML_ERROR_SYNTAX: return "Syntax error";
        case XML_ERROR_NO_ELEMENTS: return "No element found";
        case XML_ERROR_INVALID_TOKEN: return "Invalid token";
        case XML_ERROR_UNCLOSED_TOKEN: return "Unclosed token";
        case XML_ERROR_PARTIAL_CHAR: return "Partial character";
        case XML_ERROR_TAG_MISMATCH: return "Tag mismatch";
        case XML_ERROR_DUPLICATE_ATTRIBUTE: return "Duplicate attribute";
        case XML_ERROR_JUNK_AFTER_DOC_ELEMENT: return "Junk after document element";
        case XML_ERROR_PARAM_ENTITY_REF: return "Illegal parameter entity reference";
        case XML_ERROR_UNDEFINED_ENTITY: return "Undefined entity";
        case XML_ERROR_RECURSIVE_ENTITY_REF: return "Recursive entity reference";
        case XML_ERROR_ASYNC_ENTITY: return "Asynchronous entity";
        case XML_ERROR_BAD_CHAR_REF: return "Reference to invalid character number";
        case XML_ERROR_BINARY_ENTITY_REF: return "Reference to binary entity";
        case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF: return "Reference to external entity in attribute";
        case XML_ERROR_MISPLACED_XML_PI: return "XML processing instruction not at start of external entity";
        case XML_ERROR_UNKNOWN_ENCODING: return "Unknown encoding";
        case XML_ERROR_INCORRECT_ENCODING: return "Encoding specified in XML declaration is incorrect";
        case XML_ERROR_UNCLOSED_CDATA_SECTION: return "Unclosed CDATA section";
        case XML_ERROR_EXTERNAL_ENTITY_HANDLING: return "Error in processing external entity reference";
        case XML_ERROR_NOT_STANDALONE: return "Document is not standalone";
        case XML_ERROR_UNEXPECTED_STATE: return "Unexpected parser state - please send a bug report";
        case XML_ERROR_ENTITY_DECLARED_IN_PE: return "Entity declared in parameter entity";
        case XML_ERROR_FEATURE_REQUIRES_XML_DTD: return "Requested feature requires XML_DTD support in Expat";
        case XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING: return "Cannot change setting once parsing has begun";
        case XML_ERROR_UNBOUND_PREFIX: return "Unbound prefix";
        case XML_ERROR_UNDECLARING_PREFIX: return "Must not undeclare prefix";
        case XML_ERROR_INCOMPLETE_PE: return "Incomplete markup in parameter entity";
        case XML_ERROR_XML_DECL: return "XML declaration not well-formed";
        case XML_ERROR_TEXT_DECL: return "Text declaration not well-formed";
        case XML_ERROR_PUBLICID: return "Illegal character(s) in public identifier";
        case XML_ERROR_SUSPENDED: return "Parser suspended";
        case XML_ERROR_NOT_SUSPENDED: return "Parser not suspended";
        case XML_ERROR_ABORTED: return "Parsing aborted";
        case XML_ERROR_FINISHED: return "Parsing finished";
        case XML_ERROR_SUSPEND_PE: return "Cannot suspend in external parameter entity";
        case XML_ERROR_RESERVED_PREFIX_XML: return "Reserved prefix 'xml' must not be undeclared or bound to another namespace name";
        case XML_ERROR_RESERVED_PREFIX_XMLNS: return "Reserved prefix 'xmlns' must not be declared or undeclared";
        case XML_ERROR_RESERVED_NAMESPACE_URI: return "Prefix must not be bound to one of the reserved namespace names";
        default: return XML_ErrorString(code);
    }
}

struct ParserFree
{
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

/// A SAX reader that feeds expat and reports to the handlers of a DOMBuilder what Poco's own
/// reader would report with the features namespaces and namespace-prefixes on. Only parse with a
/// file's path and parseMemoryNP parse.
class DocumentReader : public XMLReader
{
public:
    /// `fd_`: the file that parse reads in place of opening its path, or -1.
    explicit DocumentReader(int fd_ = -1) : fd(fd_) {}

    void setEntityResolver(EntityResolver *) override { throw SAXNotSupportedException("entity resolver"); }
    EntityResolver * getEntityResolver() const override { return nullptr; }
    void setDTDHandler(DTDHandler * handler) override { dtd_handler = handler; }
    DTDHandler * getDTDHandler() const override { return dtd_handler; }
    void setContentHandler(ContentHandler * handler) override { content_handler = handler; }
    ContentHandler * getContentHandler() const override { return content_handler; }
    void setErrorHandler(ErrorHandler *) override { throw SAXNotSupportedException("error handler"); }
    ErrorHandler * getErrorHandler() const override { return nullptr; }

    void setFeature(const XMLString & feature_id, bool) override { throw SAXNotSupportedException(feature_id); }
    bool getFeature(const XMLString & feature_id) const override
    {
        return feature_id == FEATURE_NAMESPACES || feature_id == FEATURE_NAMESPACE_PREFIXES;
    }

    void setProperty(const XMLString & property_id, const XMLString &) override { throw SAXNotRecognizedException(property_id); }
    void setProperty(const XMLString & property_id, void * value) override
    {
        if (property_id != PROPERTY_LEXICAL_HANDLER)
            throw SAXNotRecognizedException(property_id);
        lexical_handler = static_cast<LexicalHandler *>(value);
    }
    void * getProperty(const XMLString & property_id) const override
    {
        if (property_id != PROPERTY_LEXICAL_HANDLER)
            throw SAXNotRecognizedException(property_id);
        return lexical_handler;
    }

    void parse(InputSource *) override { throw SAXNotSupportedException("parsing an input source"); }
    /// Reads the file as it parses it. A file that cannot be read raises the Poco::FileException
    /// that names the reason.
    void parse(const XMLString & path) override;
    void parseMemoryNP(const char * xml, std::size_t size) override;

private:
    /// Parses the file open as `file`, which `path` names.
    void parseFile(int file, const std::string & path);

    /// Parses the document that `fill` delivers: fill(buffer, size) stores up to `size` bytes in
    /// `buffer` and returns how many, fewer only at the end of the document. The first piece asked
    /// for is `first_piece` bytes, each later one twice the one before: expat rescans a token that
    /// spans pieces from its start, and pieces that double keep all of those rescans together
    /// within a few times the token's length.
    template <typename Fill>
    void parsePieces(size_t first_piece, Fill && fill);

    static void startElement(void * user_data, const XML_Char * name, const XML_Char ** atts);
    static void endElement(void * user_data, const XML_Char * name);
    static void characterData(void * user_data, const XML_Char * s, int len);
    static void processingInstruction(void * user_data, const XML_Char * target, const XML_Char * data);
    static void comment(void * user_data, const XML_Char * data);
    static void startCdataSection(void * user_data);
    static void endCdataSection(void * user_data);
    static void startDoctypeDecl(void * user_data, const XML_Char * name, const XML_Char * sysid, const XML_Char * pubid, int has_internal_subset);
    static void endDoctypeDecl(void * user_data);
    static void notationDecl(void * user_data, const XML_Char * name, const XML_Char * base, const XML_Char * sysid, const XML_Char * pubid);
    static void unparsedEntityDecl(void * user_data, const XML_Char * name, const XML_Char * base, const XML_Char * sysid,
        const XML_Char * pubid, const XML_Char * notation);
    static void skippedEntity(void * user_data, const XML_Char * name, int is_parameter_entity);
    static void startNamespaceDecl(void * user_data, const XML_Char * prefix, const XML_Char * uri);
    static void endNamespaceDecl(void * user_data, const XML_Char * prefix);
    /// External entities are not read: the document is the file and nothing else.
    static int externalEntityRef(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *) { return XML_STATUS_ERROR; }
    /// Encodings that expat does not know itself, from Poco's registry.
    static int unknownEncoding(void *, const XML_Char * name, XML_Encoding * info);

    [[noreturn]] void throwError(XML_Error code) const;

    const int fd;
    /// Names the document in error messages; empty for one in memory.
    std::string system_id;
    ContentHandler * content_handler = nullptr;
    DTDHandler * dtd_handler = nullptr;
    LexicalHandler * lexical_handler = nullptr;
    NamespacePrefixesStrategy namespace_strategy;
    XML_Parser parser = nullptr;
    size_t depth = 0;
    bool too_deep = false;
    bool in_cdata = false;
    /// The builder's last node is the CDATA text of a section that has ended or is being read: it
    /// appends the text of the next section to that node unless another node comes between.
    bool after_cdata_text = false;
};

DocumentReader & self(void * user_data)
{
    return *static_cast<DocumentReader *>(user_data);
}

/// Streams start with a piece this small, so that one that is not XML ends at its first bytes.
constexpr size_t min_piece = size_t(1) << 16;
/// expat's buffer holds at most 1 GiB (its size is an int that doubles): a piece of half that
/// leaves room for the part of a token that the piece before ended in.
constexpr size_t max_piece = size_t(1) << 29;

template <typename Fill>
void DocumentReader::parsePieces(size_t first_piece, Fill && fill)
{
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_holder(XML_ParserCreateNS(nullptr, '\t'));
    if (!parser_holder)
        throw XMLException("No memory");
    parser = parser_holder.get();
    depth = 0;
    too_deep = false;
    in_cdata = false;
    after_cdata_text = false;

    XML_SetUserData(parser, this);
    XML_SetReturnNSTriplet(parser, 1);
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetCharacterDataHandler(parser, characterData);
    XML_SetProcessingInstructionHandler(parser, processingInstruction);
    XML_SetCommentHandler(parser, comment);
    XML_SetCdataSectionHandler(parser, startCdataSection, endCdataSection);
    XML_SetDoctypeDeclHandler(parser, startDoctypeDecl, endDoctypeDecl);
    XML_SetNotationDeclHandler(parser, notationDecl);
    XML_SetUnparsedEntityDeclHandler(parser, unparsedEntityDecl);
    XML_SetSkippedEntityHandler(parser, skippedEntity);
    XML_SetNamespaceDeclHandler(parser, startNamespaceDecl, endNamespaceDecl);
    XML_SetExternalEntityRefHandler(parser, externalEntityRef);
    XML_SetUnknownEncodingHandler(parser, unknownEncoding, nullptr);

    if (content_handler)
        content_handler->startDocument();

    /// Each piece is read straight into expat's own buffer, after what is left of the token that
    /// the piece before ended in.
    for (size_t piece = std::min(first_piece, max_piece);; piece = std::min(2 * piece, max_piece))
    {
        void * buffer = XML_GetBuffer(parser, static_cast<int>(piece));
        if (!buffer)
            throwError(XML_GetErrorCode(parser));
        const size_t size = fill(static_cast<char *>(buffer), piece);
        const bool last = size < piece;
        if (XML_ParseBuffer(parser, static_cast<int>(size), last) != XML_STATUS_OK)
            throwError(XML_GetErrorCode(parser));
        if (last)
            break;
    }

    if (content_handler)
        content_handler->endDocument();
}

/// Reads from `fd` until `size` bytes are in `buffer` or the file ends; returns how many.
size_t readFull(int fd, char * buffer, size_t size, const std::string & path)
{
    size_t filled = 0;
    while (filled < size)
    {
        const ssize_t res = ::read(fd, buffer + filled, size - filled);
        if (res < 0 && errno == EINTR)
            continue;
        if (res < 0)
            Poco::File::handleLastError(path);
        if (res == 0)
            break;
        filled += static_cast<size_t>(res);
    }
    return filled;
}

/// Failures name their reason, where opening through a stream says "File not found" for any file
/// it cannot see and reads a directory as an empty file.
void DocumentReader::parse(const XMLString & path)
{
    if (fd != -1)
    {
        parseFile(fd, path);
        return;
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        Poco::File::handleLastError(path);
    parseFile(file.get(), path);
}

void DocumentReader::parseFile(int file, const std::string & path)
{
    struct stat st;
    if (::fstat(file, &st) != 0)
        Poco::File::handleLastError(path);

    /// A regular file goes in one piece, a byte larger than the file so that its end is seen
    /// without another piece; more follow only when it has grown since fstat or its size
    /// understates it (as for the files of /proc). Anything else may never end: it starts small.
    const size_t first_piece = S_ISREG(st.st_mode) ? std::max(static_cast<size_t>(st.st_size) + 1, min_piece) : min_piece;
    system_id = path;
    parsePieces(first_piece, [&](char * buffer, size_t size) { return readFull(file, buffer, size, path); });
}

void DocumentReader::parseMemoryNP(const char * xml, std::size_t size)
{
    system_id.clear();
    /// A byte larger than the document, so that it goes in one piece when it fits in one.
    parsePieces(size + 1, [&](char * buffer, size_t piece)
    {
        const size_t taken = std::min(piece, size);
        std::memcpy(buffer, xml, taken);
        xml += taken;
        size -= taken;
        return taken;
    });
}

void DocumentReader::throwError(XML_Error code) const
{
    const auto line = static_cast<int>(XML_GetCurrentLineNumber(parser));
    const auto column = static_cast<int>(XML_GetCurrentColumnNumber(parser));
    if (too_deep)
        throw SAXParseException("Elements nested deeper than " + std::to_string(DocumentParser::max_depth) + " levels", "", system_id, line, column);
    if (code == XML_ERROR_NO_MEMORY)
        throw XMLException(errorText(code));
    throw SAXParseException(errorText(code), "", system_id, line, column);
}

void DocumentReader::startElement(void * user_data, const XML_Char * name, const XML_Char ** atts)
{
    DocumentReader & reader = self(user_data);
    reader.after_cdata_text = false;
    if (reader.content_handler)
        reader.namespace_strategy.startElement(name, atts, XML_GetSpecifiedAttributeCount(reader.parser) / 2, reader.content_handler);
    /// The element itself is kept, so that the calls that may still follow stay balanced.
    if (++reader.depth > DocumentParser::max_depth && !reader.too_deep)
    {
        reader.too_deep = true;
        XML_StopParser(reader.parser, XML_FALSE);
    }
}

void DocumentReader::endElement(void * user_data, const XML_Char * name)
{
    DocumentReader & reader = self(user_data);
    --reader.depth;
    reader.after_cdata_text = false;
    if (reader.content_handler)
        reader.namespace_strategy.endElement(name, reader.content_handler);
}

void DocumentReader::characterData(void * user_data, const XML_Char * s, int len)
{
    DocumentReader & reader = self(user_data);
    reader.after_cdata_text = reader.in_cdata;
    if (reader.content_handler)
        reader.content_handler->characters(s, 0, len);
}

void DocumentReader::processingInstruction(void * user_data, const XML_Char * target, const XML_Char * data)
{
    DocumentReader & reader = self(user_data);
    reader.after_cdata_text = false;
    if (reader.content_handler)
        reader.content_handler->processingInstruction(target, data);
}

void DocumentReader::comment(void * user_data, const XML_Char * data)
{
    DocumentReader & reader = self(user_data);
    reader.after_cdata_text = false;
    if (reader.lexical_handler)
        reader.lexical_handler->comment(data, 0, static_cast<int>(std::strlen(data)));
}

/// The builder appends the text of a CDATA section to the CDATA node just before it. Two sections
/// joined so may hold "]]>" (CDATA holds it only split across two sections), which the writer would
/// take for the end of the section. So each section stays a node of its own: an empty text node,
/// which is written as nothing, goes between.
void DocumentReader::startCdataSection(void * user_data)
{
    DocumentReader & reader = self(user_data);
    reader.in_cdata = true;
    if (reader.after_cdata_text && reader.content_handler)
        reader.content_handler->characters("", 0, 0);
    reader.after_cdata_text = false;
    if (reader.lexical_handler)
        reader.lexical_handler->startCDATA();
}

void DocumentReader::endCdataSection(void * user_data)
{
    DocumentReader & reader = self(user_data);
    reader.in_cdata = false;
    if (reader.lexical_handler)
        reader.lexical_handler->endCDATA();
}

void DocumentReader::startDoctypeDecl(void * user_data, const XML_Char * name, const XML_Char * sysid, const XML_Char * pubid, int)
{
    if (LexicalHandler * handler = self(user_data).lexical_handler)
        handler->startDTD(name, pubid ? pubid : "", sysid ? sysid : "");
}

void DocumentReader::endDoctypeDecl(void * user_data)
{
    if (LexicalHandler * handler = self(user_data).lexical_handler)
        handler->endDTD();
}

void DocumentReader::notationDecl(void * user_data, const XML_Char * name, const XML_Char *, const XML_Char * sysid, const XML_Char * pubid)
{
    if (DTDHandler * handler = self(user_data).dtd_handler)
    {
        const XMLString public_id = pubid ? pubid : "";
        const XMLString system_id = sysid ? sysid : "";
        handler->notationDecl(name, pubid ? &public_id : nullptr, sysid ? &system_id : nullptr);
    }
}

void DocumentReader::unparsedEntityDecl(void * user_data, const XML_Char * name, const XML_Char *, const XML_Char * sysid,
    const XML_Char * pubid, const XML_Char * notation)
{
    if (DTDHandler * handler = self(user_data).dtd_handler)
    {
        const XMLString public_id = pubid ? pubid : "";
        handler->unparsedEntityDecl(name, pubid ? &public_id : nullptr, sysid, notation);
    }
}

void DocumentReader::skippedEntity(void * user_data, const XML_Char * name, int)
{
    DocumentReader & reader = self(user_data);
    reader.after_cdata_text = false;
    if (reader.content_handler)
        reader.content_handler->skippedEntity(name);
}

void DocumentReader::startNamespaceDecl(void * user_data, const XML_Char * prefix, const XML_Char * uri)
{
    if (ContentHandler * handler = self(user_data).content_handler)
        handler->startPrefixMapping(prefix ? prefix : "", uri ? uri : "");
}

void DocumentReader::endNamespaceDecl(void * user_data, const XML_Char * prefix)
{
    if (ContentHandler * handler = self(user_data).content_handler)
        handler->endPrefixMapping(prefix ? prefix : "");
}

int DocumentReader::unknownEncoding(void *, const XML_Char * name, XML_Encoding * info)
{
    Poco::TextEncoding::Ptr encoding = Poco::TextEncoding::find(name);
    if (!encoding)
        return XML_STATUS_ERROR;
    const Poco::TextEncoding::CharacterMap & map = encoding->characterMap();
    std::copy(std::begin(map), std::end(map), std::begin(info->map));
    /// The registry keeps the encoding alive.
    info->data = encoding.get();
    info->convert = [](void * data, const char * s)
    {
        return static_cast<const Poco::TextEncoding *>(data)->convert(reinterpret_cast<const unsigned char *>(s));
    };
    info->release = nullptr;
    return XML_STATUS_OK;
}

}

Poco::AutoPtr<Document> DocumentParser::parse(const std::string & path)
{
    DocumentReader reader;
    return DOMBuilder(reader, name_pool).parse(path);
}

Poco::AutoPtr<Document> DocumentParser::parse(int fd, const std::string & path)
{
    DocumentReader reader(fd);
    return DOMBuilder(reader, name_pool).parse(path);
}

Poco::AutoPtr<Document> DocumentParser::parseString(const std::string & xml)
{
    DocumentReader reader;
    return DOMBuilder(reader, name_pool).parseMemoryNP(xml.data(), xml.size());
}

}
