/// The floor that stratifex is measured against: parses each file named on the command line with
/// the parser settings of the configuration loader (one parser, one name pool of 65521 entries for
/// all files) and writes each document to standard output with a default DOMWriter. Documents are
/// released one by one, as the loader releases its override documents.

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/DOM/Document.h>
#include <Poco/Exception.h>
#include <Poco/XML/NamePool.h>

#include <iostream>

int main(int argc, char ** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: " << argv[0] << " file.xml..." << std::endl;
        return 3;
    }

    try
    {
        Poco::AutoPtr<Poco::XML::NamePool> name_pool(new Poco::XML::NamePool(65521));
        Poco::XML::DOMParser parser(name_pool);
        Poco::XML::DOMWriter writer;
        for (int i = 1; i < argc; ++i)
        {
            Poco::AutoPtr<Poco::XML::Document> document = parser.parse(argv[i]);
            writer.writeNode(std::cout, document);
        }
        if (!std::cout.flush())
        {
            std::cerr << "cannot write to standard output" << std::endl;
            return 1;
        }
    }
    catch (Poco::Exception & e)
    {
        std::cerr << "Exception: " << e.displayText() << std::endl;
        return 1;
    }
    return 0;
}
