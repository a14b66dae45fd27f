/*
 * Copies the whole stream buffer of a binary-mode file into a string, so the bytes come back
 * exactly as stored.
 */
#include <support/FileContents.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support
{

std::string fileContents(const std::string & path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}
