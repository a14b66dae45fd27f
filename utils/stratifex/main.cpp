/*
 * Takes the configuration file named on the command line, assembles it with Stratifex, and writes
 * the resulting document to standard output. Exit codes tell failures apart: 3 for wrong usage or
 * a std::exception, 1 for a Poco exception, 2 for anything else, and 0 on success.
 */
#include <Common/Config/DocumentWriter.h>
#include <Common/Config/Stratifex.h>
#include <Common/Exception.h>

#include <cerrno>
#include <iostream>

namespace DB::ErrorCodes
{
    extern const int CANNOT_WRITE_TO_FILE_DESCRIPTOR;
}

/// Prints the fully assembled configuration of the file named on the command line.
int main(int argc, char ** argv)
{
    try
    {
        if (argc != 2)
        {
            std::cerr << "usage: " << argv[0] << " path" << std::endl;
            return 3;
        }

        DB::Stratifex processor(argv[1], false, true);
        DB::XMLDocumentPtr document = processor.processConfig();

        DB::writeDocument(std::cout, *document);
        // A write error may only show when buffered output is flushed. Checking the stream here
        // turns it into an exception, which the handler below reports with exit code 1.
        if (!std::cout.flush())
            DB::throwFromErrno("Cannot write to standard output", DB::ErrorCodes::CANNOT_WRITE_TO_FILE_DESCRIPTOR, errno);
    }
    catch (Poco::Exception & e)
    {
        std::cerr << "Exception: " << e.displayText() << std::endl;
        return 1;
    }
    catch (std::exception & e)
    {
        std::cerr << "std::exception: " << e.what() << std::endl;
        return 3;
    }
    catch (...)
    {
        std::cerr << "Some exception" << std::endl;
        return 2;
    }

    return 0;
}
