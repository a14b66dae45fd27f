#include "LoadTestHelpers.h"

#include <Poco/DOM/DOMWriter.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <exception>
#include <sstream>

namespace load_test
{

std::string serialize(const Poco::XML::Node * node)
{
    std::ostringstream out;
    Poco::XML::DOMWriter().writeNode(out, node);
    return out.str();
}

std::string thrownBy(const std::function<void()> & action)
{
    try
    {
        action();
    }
    catch (const Poco::Exception & e)
    {
        return e.displayText();
    }
    catch (const std::exception & e)
    {
        return std::string("std::exception: ") + e.what();
    }
    return "nothing";
}

std::vector<std::string> listedNodes(const DB::XMLDocumentPtr & document)
{
    const std::string heading = "\n     ZooKeeper nodes used to generate this file:";
    const std::string comment = document->firstChild()->getNodeValue();
    std::vector<std::string> nodes;
    const size_t start = comment.find(heading);
    if (start == std::string::npos)
        return nodes;
    std::istringstream lines(comment.substr(start + heading.size()));
    std::string line;
    while (std::getline(lines, line))
    {
        line.erase(0, line.find_first_not_of(' '));
        line.erase(line.find_last_not_of(' ') + 1);
        if (!line.empty())
            nodes.push_back(line);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

}
