/*
 * Tests DB::writeDocument on documents that DB::DocumentParser read or that were built in memory.
 * The first test writes each parsed case and checks two things: the output equals the expected
 * text (or the input), and parsing and writing that output again gives the same text. Most cases
 * are document type declarations that differ in how their notations, unparsed entities and public
 * or system ids are quoted or left empty. The second test builds documents in which one id holds
 * both quote characters. It expects an exception that names the declaration, with the stream still
 * empty.
 */
#include <Common/Config/DocumentParser.h>
#include <Common/Config/DocumentWriter.h>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMImplementation.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/DocumentType.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Entity.h>
#include <Poco/DOM/Notation.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{

using Poco::AutoPtr;
using Poco::XML::Document;

std::string written(const Document & document)
{
    // Collects the whole output of writeDocument, so a test can compare it with one string.
    std::ostringstream out;
    DB::writeDocument(out, document);
    return out.str();
}

std::string parsedAndWritten(const std::string & xml)
{
    // Each call builds its own parser and name pool, so the second parse of a round trip shares
    // nothing with the first.
    DB::DocumentParser parser(new Poco::XML::NamePool(65521));
    // The AutoPtr that parseString returns lives until the end of this full expression, so the
    // document outlives the write.
    return written(*parser.parseString(xml));
}

/// Written, parsed again and written again, a document must come out as it was written first.
TEST(DocumentWriter, DocumentTypeReadsBackAsWritten)
{
    struct Case
    {
        const char * name;
        std::string document;
        std::string expected;  /// Empty: the document as it was.
    };
    const Case cases[] = {
        /// DOMWriter wrote these with the system id first, or with '"' around an id that holds it.
        {"notation with a public and a system id", R"(<!DOCTYPE morvel [<!NOTATION n PUBLIC "pub" "sys">]><morvel><a>1</a></morvel>)", ""},
        {"unparsed entity with a public and a system id",
            R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "viewer"><!ENTITY u PUBLIC "p" "s" NDATA n>]><morvel/>)", ""},
        {"system id holding \"", R"(<!DOCTYPE morvel SYSTEM 'a"b.dtd'><morvel/>)", ""},
        {"public id and a system id holding \"", R"(<!DOCTYPE morvel PUBLIC "-//x//y" 'a"b.dtd'><morvel/>)", ""},
        {"unparsed entity whose system id holds \"", R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "v"><!ENTITY u SYSTEM 'a"b' NDATA n>]><morvel/>)", ""},
        {"notation whose system id holds \"", R"(<!DOCTYPE morvel [<!NOTATION n PUBLIC "pub" 'a"b'>]><morvel/>)", ""},
        /// An empty id was left out where one is required.
        {"public id and an empty system id", R"(<!DOCTYPE morvel PUBLIC "-//x//y" ""><morvel/>)", ""},
        {"notation with an empty system id", R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "">]><morvel/>)", ""},
        {"unparsed entity with an empty system id", R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "v"><!ENTITY u SYSTEM "" NDATA n>]><morvel/>)", ""},
        /// DOMWriter wrote these right: unchanged.
        {"notation with a public id only", R"(<!DOCTYPE morvel [<!NOTATION n PUBLIC "pub">]><morvel/>)", ""},
        {"notation with a system id only", R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "sys">]><morvel/>)", ""},
        {"unparsed entity with a system id only", R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "v"><!ENTITY u SYSTEM "s" NDATA n>]><morvel/>)", ""},
        {"system id holding '", R"(<!DOCTYPE morvel SYSTEM "a'b.dtd"><morvel/>)", ""},
        {"public and system id", R"(<!DOCTYPE morvel PUBLIC "-//x//y" "s.dtd"><morvel><a>1</a></morvel>)", ""},
        {"name only", R"(<!DOCTYPE morvel><!--c--><morvel/>)", ""},
        /// The document keeps none of these: parsed entities are expanded, defaults applied.
        {"declarations the document does not keep",
            R"(<!DOCTYPE morvel [<!ELEMENT morvel ANY><!ATTLIST morvel d CDATA "v"><!ENTITY e "text"><!ENTITY x SYSTEM "x.xml"><!--c--><?p d?>]><morvel>&e;</morvel>)",
            R"(<!DOCTYPE morvel><!--c--><?p d?><morvel d="v">text</morvel>)"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        // The first write must equal the expected text, or the input itself when no expected text
        // is given.
        const std::string first = parsedAndWritten(c.document);
        EXPECT_EQ(first, c.expected.empty() ? c.document : c.expected);
        // A first output that cannot be parsed again is recorded as a failure naming the parse
        // error, and the loop goes on to the next case instead of stopping.
        try
        {
            EXPECT_EQ(parsedAndWritten(first), first);
        }
        catch (const Poco::Exception & e)
        {
            ADD_FAILURE() << "cannot be read back: " << e.displayText();
        }
    }
}

/// A parser never reports such an id, but a document built in memory may hold one.
TEST(DocumentWriter, RefusesAnIdWithBothQuotesBeforeWritingAnything)
{
    // Holds both ' and ", so neither quote character can enclose it.
    const std::string both = "a'\"b";
    struct Case
    {
        const char * name;
        std::string system_id;
        std::string notation_system_id;
        std::string entity_system_id;
        std::string error;
    };
    // Each case puts the bad id in one place only, with plain ids elsewhere, so the error text
    // shows which declaration was checked.
    const Case cases[] = {
        {"document type", both, "n", "e", "Exception: Cannot write the document type morvel: an id holds both ' and \""},
        {"notation", "s", both, "e", "Exception: Cannot write the notation n: an id holds both ' and \""},
        {"unparsed entity", "s", "n", both, "Exception: Cannot write the entity u: an id holds both ' and \""},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        // The document type has an empty public id and the case's system id.
        AutoPtr<Poco::XML::DocumentType> doctype = Poco::XML::DOMImplementation::instance().createDocumentType("morvel", "", c.system_id);
        AutoPtr<Document> document = new Document(doctype);
        document->appendChild(AutoPtr<Poco::XML::Element>(document->createElement("morvel")));
        // A valid notation comes before the bad one: a writer that checked each declaration only
        // as it reached it would already have put this one out.
        doctype->appendChild(AutoPtr<Poco::XML::Notation>(document->createNotation("good", "", "g")));
        doctype->appendChild(AutoPtr<Poco::XML::Notation>(document->createNotation("n", "", c.notation_system_id)));
        // An unparsed entity, since it names notation "n".
        doctype->appendChild(AutoPtr<Poco::XML::Entity>(document->createEntity("u", "", c.entity_system_id, "n")));

        std::ostringstream out;
        try
        {
            DB::writeDocument(out, *document);
            // Reached only if writeDocument did not throw; the text it wrote is shown in the
            // failure.
            ADD_FAILURE() << "written: " << out.str();
        }
        catch (const Poco::Exception & e)
        {
            EXPECT_EQ(e.displayText(), c.error);
        }
        // Empty even though the first notation is valid, which shows that every id is checked
        // before any output.
        EXPECT_EQ(out.str(), "");
    }
}

}
