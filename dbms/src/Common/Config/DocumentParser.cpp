#include <Common/Config/DocumentParser.h>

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
#include <climits>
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

/// A SAX reader that hands expat the whole document in one call and reports to the handlers of a
/// DOMBuilder what Poco's own reader would report with the features namespaces and
/// namespace-prefixes on. Only parseMemoryNP parses.
class WholeDocumentReader : public XMLReader
{
public:
    explicit WholeDocumentReader(const std::string & system_id_) : system_id(system_id_) {}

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
    void parse(const XMLString &) override { throw SAXNotSupportedException("parsing a system identifier"); }
    void parseMemoryNP(const char * xml, std::size_t size) override;

private:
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

    const std::string system_id;
    ContentHandler * content_handler = nullptr;
    DTDHandler * dtd_handler = nullptr;
    LexicalHandler * lexical_handler = nullptr;
    NamespacePrefixesStrategy namespace_strategy;
    XML_Parser parser = nullptr;
    size_t depth = 0;
    bool too_deep = false;
};

WholeDocumentReader & self(void * user_data)
{
    return *static_cast<WholeDocumentReader *>(user_data);
}

void WholeDocumentReader::parseMemoryNP(const char * xml, std::size_t size)
{
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_holder(XML_ParserCreateNS(nullptr, '\t'));
    if (!parser_holder)
        throw XMLException("No memory");
    parser = parser_holder.get();
    depth = 0;
    too_deep = false;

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

    /// expat takes an int length: a larger document goes in pieces of 1 GiB, few enough that
    /// rescanning a token that spans them costs little.
    constexpr size_t max_piece = size_t(1) << 30;
    do
    {
        const size_t piece = std::min(size, max_piece);
        if (XML_Parse(parser, xml, static_cast<int>(piece), piece == size) != XML_STATUS_OK)
            throwError(XML_GetErrorCode(parser));
        xml += piece;
        size -= piece;
    } while (size > 0);

    if (content_handler)
        content_handler->endDocument();
}

void WholeDocumentReader::throwError(XML_Error code) const
{
    const auto line = static_cast<int>(XML_GetCurrentLineNumber(parser));
    const auto column = static_cast<int>(XML_GetCurrentColumnNumber(parser));
    if (too_deep)
        throw SAXParseException("Elements nested deeper than " + std::to_string(DocumentParser::max_depth) + " levels", "", system_id, line, column);
    if (code == XML_ERROR_NO_MEMORY)
        throw XMLException(errorText(code));
    throw SAXParseException(errorText(code), "", system_id, line, column);
}

void WholeDocumentReader::startElement(void * user_data, const XML_Char * name, const XML_Char ** atts)
{
    WholeDocumentReader & reader = self(user_data);
    if (reader.content_handler)
        reader.namespace_strategy.startElement(name, atts, XML_GetSpecifiedAttributeCount(reader.parser) / 2, reader.content_handler);
    /// The element itself is kept, so that the calls that may still follow stay balanced.
    if (++reader.depth > DocumentParser::max_depth && !reader.too_deep)
    {
        reader.too_deep = true;
        XML_StopParser(reader.parser, XML_FALSE);
    }
}

void WholeDocumentReader::endElement(void * user_data, const XML_Char * name)
{
    WholeDocumentReader & reader = self(user_data);
    --reader.depth;
    if (reader.content_handler)
        reader.namespace_strategy.endElement(name, reader.content_handler);
}

void WholeDocumentReader::characterData(void * user_data, const XML_Char * s, int len)
{
    if (ContentHandler * handler = self(user_data).content_handler)
        handler->characters(s, 0, len);
}

void WholeDocumentReader::processingInstruction(void * user_data, const XML_Char * target, const XML_Char * data)
{
    if (ContentHandler * handler = self(user_data).content_handler)
        handler->processingInstruction(target, data);
}

void WholeDocumentReader::comment(void * user_data, const XML_Char * data)
{
    if (LexicalHandler * handler = self(user_data).lexical_handler)
        handler->comment(data, 0, static_cast<int>(std::strlen(data)));
}

void WholeDocumentReader::startCdataSection(void * user_data)
{
    if (LexicalHandler * handler = self(user_data).lexical_handler)
        handler->startCDATA();
}

void WholeDocumentReader::endCdataSection(void * user_data)
{
    if (LexicalHandler * handler = self(user_data).lexical_handler)
        handler->endCDATA();
}

void WholeDocumentReader::startDoctypeDecl(void * user_data, const XML_Char * name, const XML_Char * sysid, const XML_Char * pubid, int)
{
    if (LexicalHandler * handler = self(user_data).lexical_handler)
        handler->startDTD(name, pubid ? pubid : "", sysid ? sysid : "");
}

void WholeDocumentReader::endDoctypeDecl(void * user_data)
{
    if (LexicalHandler * handler = self(user_data).lexical_handler)
        handler->endDTD();
}

void WholeDocumentReader::notationDecl(void * user_data, const XML_Char * name, const XML_Char *, const XML_Char * sysid, const XML_Char * pubid)
{
    if (DTDHandler * handler = self(user_data).dtd_handler)
    {
        const XMLString public_id = pubid ? pubid : "";
        const XMLString system_id = sysid ? sysid : "";
        handler->notationDecl(name, pubid ? &public_id : nullptr, sysid ? &system_id : nullptr);
    }
}

void WholeDocumentReader::unparsedEntityDecl(void * user_data, const XML_Char * name, const XML_Char *, const XML_Char * sysid,
    const XML_Char * pubid, const XML_Char * notation)
{
    if (DTDHandler * handler = self(user_data).dtd_handler)
    {
        const XMLString public_id = pubid ? pubid : "";
        handler->unparsedEntityDecl(name, pubid ? &public_id : nullptr, sysid, notation);
    }
}

void WholeDocumentReader::skippedEntity(void * user_data, const XML_Char * name, int)
{
    if (ContentHandler * handler = self(user_data).content_handler)
        handler->skippedEntity(name);
}

void WholeDocumentReader::startNamespaceDecl(void * user_data, const XML_Char * prefix, const XML_Char * uri)
{
    if (ContentHandler * handler = self(user_data).content_handler)
        handler->startPrefixMapping(prefix ? prefix : "", uri ? uri : "");
}

void WholeDocumentReader::endNamespaceDecl(void * user_data, const XML_Char * prefix)
{
    if (ContentHandler * handler = self(user_data).content_handler)
        handler->endPrefixMapping(prefix ? prefix : "");
}

int WholeDocumentReader::unknownEncoding(void *, const XML_Char * name, XML_Encoding * info)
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

/// The whole contents of a file, read without first filling the memory with zeros.
struct FileContents
{
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

/// Failures name their reason, where opening through a stream says "File not found" for any file
/// it cannot see and reads a directory as an empty file.
FileContents readFile(const std::string & path)
{
    struct Descriptor
    {
        int fd;
        ~Descriptor() { ::close(fd); }
    };
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        Poco::File::handleLastError(path);
    struct stat st;
    if (::fstat(file.fd, &st) != 0)
        Poco::File::handleLastError(path);

    /// A regular file takes one read into one block, a byte larger so that the end is seen
    /// without growing it; anything else grows as it comes.
    FileContents contents;
    size_t capacity = std::max(static_cast<size_t>(std::max(st.st_size, off_t(0))) + 1, size_t(1) << 16);
    contents.data = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;)
    {
        if (contents.size == capacity)
        {
            auto grown = std::make_unique_for_overwrite<char[]>(2 * capacity);
            std::memcpy(grown.get(), contents.data.get(), contents.size);
            contents.data = std::move(grown);
            capacity *= 2;
        }
        const ssize_t res = ::read(file.fd, contents.data.get() + contents.size, capacity - contents.size);
        if (res < 0 && errno == EINTR)
            continue;
        if (res < 0)
            Poco::File::handleLastError(path);
        if (res == 0)
            return contents;
        contents.size += static_cast<size_t>(res);
    }
}

}

Poco::AutoPtr<Document> DocumentParser::parse(const std::string & path)
{
    const FileContents contents = readFile(path);
    return parseMemory(contents.data.get(), contents.size, path);
}

Poco::AutoPtr<Document> DocumentParser::parseString(const std::string & xml)
{
    return parseMemory(xml.data(), xml.size(), "");
}

Poco::AutoPtr<Document> DocumentParser::parseMemory(const char * xml, size_t size, const std::string & system_id)
{
    WholeDocumentReader reader(system_id);
    DOMBuilder builder(reader, name_pool);
    return builder.parseMemoryNP(xml, size);
}

}
