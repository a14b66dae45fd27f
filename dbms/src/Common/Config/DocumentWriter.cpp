#include <Common/Config/DocumentWriter.h>

#include <Poco/DOM/DOMSerializer.h>
#include <Poco/Exception.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/XMLReader.h>
#include <Poco/XML/XMLWriter.h>

#include <string>

using namespace Poco::XML;

namespace DB
{

namespace
{

/// `id` as a literal, in a quote it does not hold.
std::string literal(const XMLString & id, const std::string & declaration)
{
    const char quote = id.find('"') == XMLString::npos ? '"' : '\'';
    if (id.find(quote) != XMLString::npos)
        throw Poco::Exception("Cannot write " + declaration + ": an id holds both ' and \"");
    std::string res(1, quote);
    res += id;
    res += quote;
    return res;
}

/// " PUBLIC" and both literals, or " SYSTEM" and the system literal. The document keeps an absent
/// system id as an empty one: it is left out only after a notation's public id, the one place
/// where it may be absent.
std::string externalId(const XMLString & public_id, const XMLString & system_id, bool system_id_optional, const std::string & declaration)
{
    std::string res;
    if (public_id.empty())
    {
        res += " SYSTEM ";
        res += literal(system_id, declaration);
        return res;
    }
    res += " PUBLIC ";
    res += literal(public_id, declaration);
    if (!system_id.empty() || !system_id_optional)
    {
        res += ' ';
        res += literal(system_id, declaration);
    }
    return res;
}

/// Collects the whole document type declaration and writes it when it ends, so that a declaration
/// refused on the way leaves nothing written.
class Writer : public XMLWriter
{
public:
    using XMLWriter::XMLWriter;

    void startDTD(const XMLString & name, const XMLString & public_id, const XMLString & system_id) override
    {
        doctype = "<!DOCTYPE " + name;
        if (!public_id.empty() || !system_id.empty())
            doctype += externalId(public_id, system_id, false, "the document type " + name);
        internal_subset.clear();
    }

    void notationDecl(const XMLString & name, const XMLString * public_id, const XMLString * system_id) override
    {
        internal_subset += "<!NOTATION " + name
            + externalId(public_id ? *public_id : XMLString(), system_id ? *system_id : XMLString(), true, "the notation " + name) + ">";
    }

    void unparsedEntityDecl(const XMLString & name, const XMLString * public_id, const XMLString & system_id, const XMLString & notation_name) override
    {
        internal_subset += "<!ENTITY " + name + externalId(public_id ? *public_id : XMLString(), system_id, false, "the entity " + name);
        if (!notation_name.empty())
            internal_subset += " NDATA " + notation_name;
        internal_subset += ">";
    }

    void endDTD() override
    {
        if (!internal_subset.empty())
            doctype += " [" + internal_subset + "]";
        writeXML(doctype + ">");
    }

private:
    std::string doctype;
    std::string internal_subset;
};

}

void writeDocument(std::ostream & out, const Document & document)
{
    /// DOMWriter with default settings, but with the writer above in place of its own.
    Writer writer(out, XMLWriter::CANONICAL);
    DOMSerializer serializer;
    serializer.setContentHandler(&writer);
    serializer.setDTDHandler(&writer);
    serializer.setProperty(XMLReader::PROPERTY_LEXICAL_HANDLER, static_cast<LexicalHandler *>(&writer));
    serializer.serialize(&document);
}

}
