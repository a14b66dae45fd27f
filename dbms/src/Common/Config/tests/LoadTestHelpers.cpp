/*
 * Shared helpers for the load tests. They serialize nodes, turn thrown exceptions into comparable
 * text, and read the node paths listed in a generated comment. Some probe whether the environment
 * allows trusted copies or other owners, returning an empty text when it does. Others change a
 * file's owner or mode. The LoadTest fixture skips when no copy is trusted and resets the
 * process-wide path prefix in TearDown. Its copies() lists every regular file below the temporary
 * directory except the main file.
 */
#include "LoadTestHelpers.h"

#include <Poco/DOM/DOMWriter.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace load_test
{

std::string serialize(const Poco::XML::Node * node)
{
    std::ostringstream out;
    Poco::XML::DOMWriter().writeNode(out, node);
    return out.str();
}

// Only Poco and standard exceptions are caught; anything else propagates to the test.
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
    // The list is found by this exact text, leading newline and indentation included; a comment
    // without it gives an empty list.
    const std::string heading = "\n     ZooKeeper nodes used to generate this file:";
    // Expects the generated comment to be the document's first child.
    const std::string comment = document->firstChild()->getNodeValue();
    std::vector<std::string> nodes;
    const size_t start = comment.find(heading);
    if (start == std::string::npos)
        return nodes;
    std::istringstream lines(comment.substr(start + heading.size()));
    std::string line;
    while (std::getline(lines, line))
    {
        // Only spaces are trimmed and blank lines skipped: "       /n" becomes "/n".
        line.erase(0, line.find_first_not_of(' '));
        line.erase(line.find_last_not_of(' ') + 1);
        if (!line.empty())
            nodes.push_back(line);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

std::string whyNoCopyIsTrusted()
{
    struct stat root_stat;
    if (::stat("/", &root_stat) != 0)
        return std::string("cannot stat /: ") + std::strerror(errno);
    // Passes when / belongs to uid 0 or to the effective user.
    if (root_stat.st_uid != 0 && root_stat.st_uid != ::geteuid())
        return "/ belongs to uid " + std::to_string(root_stat.st_uid) + ", neither root nor the effective user: no copy is trusted below it";
    return "";
}

std::string whyNoOtherUser()
{
    const test_support::TempDirectory probe_dir;
    // The probe file is removed with probe_dir when the function returns; errno from lchown says
    // why ownership could not be given.
    const std::string probe = probe_dir.write("probe", "");
    if (::lchown(probe.c_str(), other_uid, other_uid) != 0)
        return "giving a file to another user (uid " + std::to_string(other_uid) + ") needs root, in a user namespace that maps the uid: "
            + std::strerror(errno);
    return "";
}

void giveToAnotherUser(const std::string & path)
{
    // lchown changes a symbolic link itself, not its target.
    if (::lchown(path.c_str(), other_uid, other_uid) != 0)
        throw std::runtime_error("cannot give " + path + " to another user");
}

void makeShared(const std::string & path)
{
    // 01777 is read, write and search for everyone plus the sticky bit.
    if (::chmod(path.c_str(), 01777) != 0)
        throw std::runtime_error("cannot share " + path);
}

std::string warningsOf(const std::vector<Poco::Message> & log)
{
    std::string result;
    for (const Poco::Message & message : log)
        if (message.getPriority() == Poco::Message::PRIO_WARNING)
            result += message.getText() + "\n";
    return result;
}

// 2 * 4096 = 8192 characters, so any document holding it is larger than the size limit.
const std::string large_element = "<large>" + std::string(2 * full_disk_bytes, 'x') + "</large>";

void LoadTest::SetUp()
{
    if (const std::string why = whyNoCopyIsTrusted(); !why.empty())
        GTEST_SKIP() << why;
}

void LoadTest::TearDown()
{
    // Resets the process-wide prefix that the test's loaders set.
    DB::Stratifex(mainPath()).setConfigPath("");
}

std::string LoadTest::flattened(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '_');
    return path;
}

std::vector<std::string> LoadTest::copies() const
{
    std::vector<std::string> result;
    for (const auto & entry : std::filesystem::recursive_directory_iterator(dir.path()))
    {
        const std::string relative = std::filesystem::relative(entry.path(), dir.path()).string();
        // Directories and the main file are left out, so only files a save created are listed; the
        // sort gives a stable order for comparison.
        if (entry.is_regular_file() && relative != "etc/x/users.xml")
            result.push_back(relative);
    }
    std::sort(result.begin(), result.end());
    return result;
}

}
