/// Loading a configuration without a coordination service, the preprocessed copy's name and
/// writing, and the fall-back to it when the coordination service fails, with a node cache whose
/// session supplier fails as a real one can.

#include <Common/Config/DocumentWriter.h>
#include <Common/Config/Stratifex.h>
#include <Common/Exception.h>
#include <Common/StringUtils/StringUtils.h>
#include <Common/ZooKeeper/ZooKeeper.h>
#include <Common/ZooKeeper/ZooKeeperNodeCache.h>

#include "LoadTestHelpers.h"

#include <support/FileContents.h>
#include <support/FileSizeLimit.h>
#include <support/LogCapture.h>
#include <support/ScopedWorkingDirectory.h>
#include <support/TempDirectory.h>

#include <Poco/DOM/DOMImplementation.h>
#include <Poco/DOM/DocumentType.h>
#include <Poco/DOM/Element.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DB::ErrorCodes
{
extern const int CANNOT_OPEN_FILE;
}

namespace
{

using DB::Stratifex;
using load_test::serialize;
using load_test::thrownBy;
using test_support::fileContents;
using test_support::FileSizeLimit;
using test_support::TempDirectory;

/// Sets the process's umask while it lives.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved); }

    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask & operator=(const ScopedUmask &) = delete;

private:
    const mode_t saved;
};

/// The permission bits of the file at `path`.
mode_t modeOf(const std::string & path)
{
    struct stat file_stat;
    if (::stat(path.c_str(), &file_stat) != 0)
        throw std::runtime_error("cannot stat " + path);
    return file_stat.st_mode & 07777;
}

/// A uid of no account: a file given to it is another user's.
constexpr uid_t other_uid = 12345;

/// Gives the file at `path`, or the link itself, to other_uid. Needs root.
void giveToAnotherUser(const std::string & path)
{
    if (::lchown(path.c_str(), other_uid, other_uid) != 0)
        throw std::runtime_error("cannot give " + path + " to another user");
}

/// Makes the directory at `path` one where every user may create files and remove only their
/// own, as in /tmp.
void makeShared(const std::string & path)
{
    if (::chmod(path.c_str(), 01777) != 0)
        throw std::runtime_error("cannot share " + path);
}

/// Every test leaves the process-wide path prefix empty, as it starts.
class LoadTest : public testing::Test
{
protected:
    void TearDown() override { Stratifex(mainPath()).setConfigPath(""); }

    /// The main file, below the temporary directory.
    std::string mainPath() const { return dir.path() + "/etc/x/users.xml"; }
    void writeMain(const std::string & xml) const { dir.write("etc/x/users.xml", xml); }

    /// `path` with every "/" made "_".
    static std::string flattened(std::string path)
    {
        std::replace(path.begin(), path.end(), '/', '_');
        return path;
    }

    /// The preprocessed copies below the temporary directory, relative to it, sorted.
    std::vector<std::string> copies() const
    {
        std::vector<std::string> result;
        for (const auto & entry : std::filesystem::recursive_directory_iterator(dir.path()))
        {
            const std::string relative = std::filesystem::relative(entry.path(), dir.path()).string();
            if (entry.is_regular_file() && relative != "etc/x/users.xml")
                result.push_back(relative);
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    TempDirectory dir;
};

TEST_F(LoadTest, LoadConfigRefusesFromZkUnlessAllowed)
{
    struct Case
    {
        const char * main;
        bool allow_zk_includes;
        bool has_zk_includes;
    };
    const Case cases[] = {
        {"<morvel><include_from/><a>1</a></morvel>", false, false},
        {"<morvel><include_from/><a>1</a></morvel>", true, false},
        {"<morvel><include_from/><a>1</a><zk from_zk=\"/n\"><b>2</b></zk></morvel>", true, true},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(std::string(c.main) + (c.allow_zk_includes ? " allowed" : ""));
        writeMain(c.main);
        Stratifex loader(mainPath());
        const Stratifex::LoadedConfig loaded = loader.loadConfig(c.allow_zk_includes);
        EXPECT_EQ(loaded.has_zk_includes, c.has_zk_includes);
        EXPECT_FALSE(loaded.loaded_from_preprocessed);
        EXPECT_EQ(loaded.config_path, mainPath());
        EXPECT_EQ(serialize(loaded.preprocessed_xml->documentElement()), c.main);
        EXPECT_EQ(loaded.configuration->getString("a"), "1");
        /// The element stays as it is.
        EXPECT_EQ(loaded.configuration->getString("zk[@from_zk]", "none"), c.has_zk_includes ? "/n" : "none");
    }

    Stratifex loader(mainPath());
    EXPECT_EQ(thrownBy([&] { loader.loadConfig(false); }),
        "Exception: Error while loading config '" + mainPath() + "': from_zk includes are not allowed!");
}

TEST_F(LoadTest, PreprocessedCopyIsNamedAfterTheMainFile)
{
    const std::string flat = flattened(mainPath());
    const std::string flat_base = flat.substr(0, flat.size() - std::string(".xml").size());
    struct Case
    {
        const char * name;
        std::string prefix;
        std::string given_dir;
        std::string path_key;
        std::string expected;
    };
    const Case cases[] = {
        {"directory given", dir.path() + "/etc/x/", dir.path() + "/d", "", "d/preprocessed_configs/users.xml"},
        {"path key", dir.path() + "/etc/x/", "", dir.path() + "/var", "var/preprocessed_configs/users.xml"},
        {"beside the main file", dir.path() + "/etc/x/", "", "", "etc/x/users-preprocessed.xml"},
        {"directory before path key", dir.path() + "/etc/x/", dir.path() + "/d", dir.path() + "/var", "d/preprocessed_configs/users.xml"},
        {"no prefix, directory given", "", dir.path() + "/d", "", "d/preprocessed_configs/" + flat},
        {"no prefix, path key", "", "", dir.path() + "/var", "var/preprocessed_configs/" + flat},
        {"no prefix, beside the main file", "", "", "", "etc/x/" + flat_base + "-preprocessed.xml"},
        {"prefix of another tree", "/elsewhere/", dir.path() + "/d", "", "d/preprocessed_configs/" + flat},
        {"prefix of a deeper directory", dir.path() + "/", dir.path() + "/d", "", "d/preprocessed_configs/etc_x_users.xml"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() + "/d");
        std::filesystem::remove_all(dir.path() + "/var");
        std::filesystem::remove(dir.path() + "/etc/x/users-preprocessed.xml");
        std::filesystem::remove(dir.path() + "/etc/x/" + flat_base + "-preprocessed.xml");
        writeMain("<morvel>" + (c.path_key.empty() ? "" : "<path>" + c.path_key + "</path>") + "<include_from/><a>1</a></morvel>");

        Stratifex loader(mainPath());
        loader.setConfigPath(c.prefix);
        const Stratifex::LoadedConfig loaded = loader.loadConfig(false);
        loader.savePreprocessedConfig(loaded, c.given_dir);

        EXPECT_EQ(copies(), std::vector<std::string>{c.expected});
        EXPECT_EQ(fileContents(dir.path() + "/" + c.expected), serialize(loaded.preprocessed_xml));
    }
}

TEST_F(LoadTest, MainFileWithoutDirectoryHasItsCopyBesideIt)
{
    writeMain("<morvel><include_from/><a>1</a></morvel>");
    const test_support::ScopedWorkingDirectory guard(dir.path() + "/etc/x");

    Stratifex loader("users.xml");
    const Stratifex::LoadedConfig loaded = loader.loadConfig(false);
    const test_support::LogCapture log("Stratifex");
    loader.savePreprocessedConfig(loaded, "");

    EXPECT_EQ(log.texts(), std::vector<std::string>{});
    EXPECT_EQ(copies(), std::vector<std::string>{"etc/x/users-preprocessed.xml"});
    EXPECT_EQ(fileContents("users-preprocessed.xml"), serialize(loaded.preprocessed_xml));
}

TEST_F(LoadTest, LaterSavesWriteWhereTheFirstOneDid)
{
    writeMain("<morvel><include_from/><a>1</a></morvel>");
    Stratifex loader(mainPath());
    loader.setConfigPath(dir.path() + "/etc/x/");
    loader.savePreprocessedConfig(loader.loadConfig(false), dir.path() + "/first");

    writeMain("<morvel><include_from/><a>2</a></morvel>");
    const Stratifex::LoadedConfig second = loader.loadConfig(false);
    loader.savePreprocessedConfig(second, dir.path() + "/second");

    EXPECT_EQ(copies(), std::vector<std::string>{"first/preprocessed_configs/users.xml"});
    EXPECT_EQ(fileContents(dir.path() + "/first/preprocessed_configs/users.xml"), serialize(second.preprocessed_xml));
}

/// The copy holds every substituted value, passwords among them. It used to be created 0666 less
/// the umask, so 0644 under the usual one, and an operator's chmod lasted until the next save.
TEST_F(LoadTest, CopyIsReadableByItsOwnerOnly)
{
    const ScopedUmask umask(022);
    struct Case
    {
        const char * name;
        std::string given_dir;
        std::string path_key;
        std::string expected;
    };
    const Case cases[] = {
        {"directory given", dir.path() + "/d", "", "d/preprocessed_configs/users.xml"},
        {"path key", "", dir.path() + "/var", "var/preprocessed_configs/users.xml"},
        {"beside the main file", "", "", "etc/x/users-preprocessed.xml"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        writeMain("<morvel>" + (c.path_key.empty() ? "" : "<path>" + c.path_key + "</path>") + "<include_from/><a>1</a></morvel>");
        Stratifex loader(mainPath());
        loader.setConfigPath(dir.path() + "/etc/x/");
        const std::string copy = dir.path() + "/" + c.expected;

        const test_support::LogCapture log("Stratifex");
        loader.savePreprocessedConfig(loader.loadConfig(false), c.given_dir);
        EXPECT_EQ(modeOf(copy), 0600u);

        std::filesystem::permissions(copy, std::filesystem::perms(0644));
        loader.savePreprocessedConfig(loader.loadConfig(false), c.given_dir);
        EXPECT_EQ(modeOf(copy), 0600u);

        EXPECT_EQ(log.texts(), std::vector<std::string>{});
        EXPECT_EQ(copies(), std::vector<std::string>{c.expected});
        std::filesystem::remove(copy);
    }
}

/// The temporary file's name used to be the copy's with a suffix, too long for a directory when
/// the copy's name nearly filled it: no copy was saved.
TEST_F(LoadTest, CopyWithTheLongestNameIsSaved)
{
    const auto named = [](size_t length) { return std::string(length - std::string(".xml").size(), 'n') + ".xml"; };
    /// Its copy beside it has a name of 255 bytes.
    const std::string base_beside(255 - std::string("-preprocessed.xml").size(), 'b');
    struct Case
    {
        const char * name;
        std::string main_name;
        std::string given_dir;
        std::string expected;
    };
    const Case cases[] = {
        {"245 bytes", named(245), dir.path() + "/d", "d/preprocessed_configs/" + named(245)},
        {"255 bytes", named(255), dir.path() + "/d", "d/preprocessed_configs/" + named(255)},
        {"255 bytes beside the main file", base_beside + ".xml", "", "etc/x/" + base_beside + "-preprocessed.xml"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string main = dir.write("etc/x/" + c.main_name, "<morvel><include_from/><a>1</a></morvel>");
        Stratifex loader(main);
        loader.setConfigPath(dir.path() + "/etc/x/");
        const Stratifex::LoadedConfig loaded = loader.loadConfig(false);

        const test_support::LogCapture log("Stratifex");
        loader.savePreprocessedConfig(loaded, c.given_dir);
        EXPECT_EQ(log.texts(), std::vector<std::string>{});
        EXPECT_EQ(fileContents(dir.path() + "/" + c.expected), serialize(loaded.preprocessed_xml));
        std::filesystem::remove(main);
        EXPECT_EQ(copies(), std::vector<std::string>{c.expected});
        std::filesystem::remove_all(dir.path() + "/d");
        std::filesystem::remove(dir.path() + "/" + c.expected);
    }
}

TEST_F(LoadTest, CopyGoesThroughALinkToADirectoryOfItsOwnUser)
{
    writeMain("<morvel><include_from/><a>1</a></morvel>");
    const std::string target = dir.makeDirectory("mine");
    std::filesystem::create_directory_symlink(target, dir.makeDirectory("given") + "/preprocessed_configs");
    Stratifex loader(mainPath());
    loader.setConfigPath(dir.path() + "/etc/x/");
    const Stratifex::LoadedConfig loaded = loader.loadConfig(false);

    const test_support::LogCapture log("Stratifex");
    loader.savePreprocessedConfig(loaded, dir.path() + "/given");
    EXPECT_EQ(log.texts(), std::vector<std::string>{});
    EXPECT_EQ(copies(), std::vector<std::string>{"mine/users.xml"});
    EXPECT_EQ(fileContents(target + "/users.xml"), serialize(loaded.preprocessed_xml));
}

/// Another user who plants "preprocessed_configs" as a link to a directory of their own, in a
/// world-writable directory where the copy is saved, used to get the copy there to read.
TEST_F(LoadTest, CopyIsNotWrittenIntoAnotherUsersDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    struct Case
    {
        const char * name;
        std::string given_dir;
        std::string path_key;
        bool linked;
    };
    const Case cases[] = {
        {"link where the directory is given", dir.path() + "/shared", "", true},
        {"link under the path key", "", dir.path() + "/shared", true},
        {"the other user's directory itself", dir.path() + "/shared", "", false},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() + "/shared");
        std::filesystem::remove_all(dir.path() + "/theirs");
        const std::string theirs = dir.makeDirectory(c.linked ? "theirs" : "shared/preprocessed_configs");
        giveToAnotherUser(theirs);
        std::filesystem::permissions(theirs, std::filesystem::perms::all);
        if (c.linked)
            std::filesystem::create_directory_symlink(theirs, dir.makeDirectory("shared") + "/preprocessed_configs");

        writeMain("<morvel>" + (c.path_key.empty() ? "" : "<path>" + c.path_key + "</path>") + "<include_from/><a>1</a></morvel>");
        Stratifex loader(mainPath());
        loader.setConfigPath(dir.path() + "/etc/x/");
        const test_support::LogCapture log("Stratifex");
        loader.savePreprocessedConfig(loader.loadConfig(false), c.given_dir);

        EXPECT_EQ(log.texts(), std::vector<std::string>{"Couldn't save preprocessed config to " + dir.path()
                                   + "/shared/preprocessed_configs/users.xml: DB::Exception: Directory " + theirs
                                   + " belongs to another user (uid 12345)"});
        EXPECT_EQ(log.messages().at(0).getPriority(), Poco::Message::PRIO_WARNING);
        EXPECT_TRUE(std::filesystem::is_empty(theirs));
        EXPECT_EQ(copies(), std::vector<std::string>{});
    }
}

/// Another user who can put a link in the place of "preprocessed_configs" used to get the copy
/// written wherever it led, since only the directory it led to was checked: over the main file
/// itself when that directory is the main file's and the copy is named like it.
TEST_F(LoadTest, CopyIsNotWrittenThroughAnotherUsersLink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const std::string main = "<morvel><include_from/><a>1</a></morvel>";
    writeMain(main);
    struct Case
    {
        const char * name;
        std::string given_dir;
        /// Root's, open to all, rather than the other user's own.
        bool shared;
        std::string refused;
    };
    const Case cases[] = {
        {"in a directory of that user", dir.path() + "/theirs", false,
         "Directory " + dir.path() + "/theirs belongs to another user (uid 12345)"},
        {"in a shared directory", dir.path() + "/shared", true,
         "Symbolic link " + dir.path() + "/shared/preprocessed_configs belongs to another user (uid 12345)"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(c.given_dir);
        const std::string link = c.given_dir + "/preprocessed_configs";
        std::filesystem::create_directory_symlink(dir.path() + "/etc/x", link);
        giveToAnotherUser(link);
        if (c.shared)
            makeShared(c.given_dir);
        else
            giveToAnotherUser(c.given_dir);

        Stratifex loader(mainPath());
        loader.setConfigPath(dir.path() + "/etc/x/");
        const test_support::LogCapture log("Stratifex");
        loader.savePreprocessedConfig(loader.loadConfig(false), c.given_dir);

        EXPECT_EQ(log.texts(), std::vector<std::string>{"Couldn't save preprocessed config to " + link + "/users.xml: DB::Exception: " + c.refused});
        EXPECT_EQ(fileContents(mainPath()), main);
        EXPECT_EQ(copies(), std::vector<std::string>{});
    }
}

TEST_F(LoadTest, CopyThatCannotBeWrittenIsAWarning)
{
    writeMain("<morvel><include_from/><a>1</a></morvel>");
    dir.write("plain-file", "");
    dir.makeDirectory("taken/preprocessed_configs/users.xml");
    struct Case
    {
        const char * name;
        std::string given_dir;
        std::string expected_path;
    };
    const Case cases[] = {
        {"directory not creatable", dir.path() + "/plain-file", dir.path() + "/plain-file/preprocessed_configs/users.xml"},
        {"a directory in the copy's place", dir.path() + "/taken", dir.path() + "/taken/preprocessed_configs/users.xml"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Stratifex loader(mainPath());
        loader.setConfigPath(dir.path() + "/etc/x/");
        const Stratifex::LoadedConfig loaded = loader.loadConfig(false);

        const test_support::LogCapture log("Stratifex");
        loader.savePreprocessedConfig(loaded, c.given_dir);
        /// The path stays: a save to a good directory goes to the same place and fails again.
        loader.savePreprocessedConfig(loaded, dir.path() + "/good");

        const std::vector<Poco::Message> messages = log.messages();
        ASSERT_EQ(messages.size(), 2u);
        for (const Poco::Message & message : messages)
        {
            EXPECT_EQ(message.getPriority(), Poco::Message::PRIO_WARNING);
            const std::string head = "Couldn't save preprocessed config to " + c.expected_path + ": ";
            EXPECT_EQ(message.getText().substr(0, head.size()), head);
            EXPECT_GT(message.getText().size(), head.size());
        }
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/good"));
        /// Nothing is left of a write that could not take the copy's place.
        EXPECT_EQ(copies(), std::vector<std::string>{"plain-file"});
    }
}

/// A document type declaration with an id that has no literal is refused: the previous copy stays.
TEST_F(LoadTest, DocumentTypeThatCannotBeWrittenLeavesThePreviousCopy)
{
    writeMain("<morvel><include_from/><a>1</a></morvel>");
    Stratifex loader(mainPath());
    loader.setConfigPath(dir.path() + "/etc/x/");
    loader.savePreprocessedConfig(loader.loadConfig(false), dir.path() + "/saved");
    const std::string copy = dir.path() + "/saved/preprocessed_configs/users.xml";
    const std::string previous = fileContents(copy);

    Stratifex::LoadedConfig refused = loader.loadConfig(false);
    Poco::AutoPtr<Poco::XML::DocumentType> doctype
        = Poco::XML::DOMImplementation::instance().createDocumentType("morvel", "", "a'\"b.dtd");
    refused.preprocessed_xml = new Poco::XML::Document(doctype);
    refused.preprocessed_xml->appendChild(Poco::AutoPtr<Poco::XML::Element>(refused.preprocessed_xml->createElement("morvel")));
    const test_support::LogCapture log("Stratifex");
    loader.savePreprocessedConfig(refused, "");

    const std::vector<Poco::Message> messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_WARNING);
    EXPECT_EQ(messages[0].getText(),
        "Couldn't save preprocessed config to " + copy + ": Exception: Cannot write the document type morvel: an id holds both ' and \"");
    EXPECT_EQ(fileContents(copy), previous);
    EXPECT_EQ(copies(), std::vector<std::string>{"saved/preprocessed_configs/users.xml"});
}

constexpr rlim_t full_disk_bytes = 4096;

/// An element that makes a document larger than a disk of full_disk_bytes holds.
const std::string large_element = "<large>" + std::string(2 * full_disk_bytes, 'x') + "</large>";

/// A save cut short by a full disk used to leave 4096 bytes of the new copy in place of the old
/// one, with no warning.
TEST_F(LoadTest, CopyCutShortKeepsThePreviousOne)
{
    writeMain("<morvel><include_from/><a>1</a></morvel>");
    Stratifex loader(mainPath());
    loader.setConfigPath(dir.path() + "/etc/x/");
    loader.savePreprocessedConfig(loader.loadConfig(false), dir.path() + "/saved");
    const std::string copy = dir.path() + "/saved/preprocessed_configs/users.xml";
    const std::string previous = fileContents(copy);

    writeMain("<morvel><include_from/><a>2</a>" + large_element + "</morvel>");
    const Stratifex::LoadedConfig large = loader.loadConfig(false);
    const test_support::LogCapture log("Stratifex");
    {
        const FileSizeLimit limit(full_disk_bytes);
        loader.savePreprocessedConfig(large, "");
    }

    const std::vector<Poco::Message> messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_WARNING);
    const std::string head = "Couldn't save preprocessed config to " + copy + ": DB::ErrnoException: Cannot write to file ";
    const char * tail = ", errno: 27, strerror: File too large";
    const std::string & text = messages[0].getText();
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_TRUE(endsWith(text, tail)) << text;
    EXPECT_EQ(fileContents(copy), previous);
    EXPECT_EQ(copies(), std::vector<std::string>{"saved/preprocessed_configs/users.xml"});
}

TEST(PreprocessedFile, IsRecognisedByItsBaseName)
{
    const std::pair<const char *, bool> cases[] = {
        {"/a/config-preprocessed.xml", true},
        {"config-preprocessed", true},
        {"/a/b.d/users-preprocessed.conf", true},
        {"/a/config.xml", false},
        {"/a/config-preprocessed.xml/", false},
        {"/a/config-preprocessed.xml.bak", false},
        {"/a/preprocessed_configs/config.xml", false},
        {"", false},
    };
    for (const auto & [path, expected] : cases)
        EXPECT_EQ(Stratifex::isPreprocessedFile(path), expected) << path;
}


// ---- The fall-back to the preprocessed copy ----

/// The main file asks for one node; the copy saved from loadConfig keeps "from_zk" unresolved.
class FallbackTest : public LoadTest
{
protected:
    void SetUp() override
    {
        writeMain(main_xml);
        loader.setConfigPath(dir.path() + "/etc/x/");
    }

    std::string copyPath() const { return dir.path() + "/saved/preprocessed_configs/users.xml"; }

    void saveCopy() { loader.savePreprocessedConfig(loader.loadConfig(true), dir.path() + "/saved"); }

    static zkutil::ZooKeeperNodeCache cacheFailingWith(std::function<void()> failure)
    {
        return zkutil::ZooKeeperNodeCache(
            [failure]() -> zkutil::ZooKeeper::Ptr
            {
                failure();
                return nullptr;
            });
    }

    const std::string main_xml = "<morvel><include_from/><a>1</a><zk from_zk=\"/n\"/></morvel>";
    Stratifex loader{mainPath()};
    const zkutil::EventPtr event = std::make_shared<Poco::Event>();
};

TEST_F(FallbackTest, OnlyCoordinationErrorsFallBack)
{
    saveCopy();
    const std::string context = ": while preprocessing config '" + mainPath() + "'";
    struct Case
    {
        const char * name;
        std::function<void()> failure;
        /// Empty when it falls back.
        std::string thrown;
        std::string warning_cause;
    };
    const Case cases[] = {
        {"coordination error", [] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); }, "",
         "Connection loss" + context},
        {"coordination error in another", [] { throw Poco::Exception("no session", Coordination::Exception(Coordination::ZSESSIONEXPIRED)); },
         "", "Session expired"},
        /// As when the facade could not start a new session.
        {"no session to ask", [] {}, "", "Could not get znode: '/n'. ZooKeeper not configured." + context},
        {"other DB error", [] { throw DB::Exception("no file", DB::ErrorCodes::CANNOT_OPEN_FILE); }, "DB::Exception: no file" + context, ""},
        {"other Poco error", [] { throw Poco::Exception("no way"); },
         "Exception: Failed to preprocess config '" + mainPath() + "': Exception: no way", ""},
        {"standard error", [] { throw std::runtime_error("broken"); }, "std::exception: broken", ""},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        zkutil::ZooKeeperNodeCache cache = cacheFailingWith(c.failure);
        const test_support::LogCapture log("Stratifex");
        if (!c.thrown.empty())
        {
            EXPECT_EQ(thrownBy([&] { loader.loadConfigWithZooKeeperIncludes(cache, event, true); }), c.thrown);
            EXPECT_EQ(log.texts(), std::vector<std::string>{});
            continue;
        }

        const Stratifex::LoadedConfig loaded = loader.loadConfigWithZooKeeperIncludes(cache, event, true);
        EXPECT_TRUE(loaded.loaded_from_preprocessed);
        EXPECT_TRUE(loaded.has_zk_includes);
        EXPECT_EQ(loaded.config_path, mainPath());
        /// The copy, as parsed: the blank line after the comment is gone.
        EXPECT_EQ(serialize(loaded.preprocessed_xml->firstChild()), serialize(loader.loadConfig(true).preprocessed_xml->firstChild()));
        EXPECT_EQ(serialize(loaded.preprocessed_xml->documentElement()), main_xml);
        EXPECT_EQ(loaded.configuration->getString("a"), "1");
        EXPECT_EQ(log.texts(), std::vector<std::string>{"Error while processing from_zk config includes: " + c.warning_cause
                                   + ". Config will be loaded from preprocessed file: " + copyPath()});
        EXPECT_EQ(log.messages().at(0).getPriority(), Poco::Message::PRIO_WARNING);

        /// Without the fall-back the error comes through as processConfig throws it.
        EXPECT_EQ(thrownBy([&] { loader.loadConfigWithZooKeeperIncludes(cache, event, false); }),
            thrownBy([&] { loader.processConfig(nullptr, &cache, event); }));
    }
}

/// The cut copy that a failed save used to leave could not be parsed when it was needed.
TEST_F(FallbackTest, FallsBackToTheCopyBeforeASaveCutShort)
{
    saveCopy();
    writeMain("<morvel><include_from/><a>2</a><zk from_zk=\"/n\"/>" + large_element + "</morvel>");
    {
        const test_support::LogCapture log("Stratifex");
        const FileSizeLimit limit(full_disk_bytes);
        saveCopy();
        EXPECT_EQ(log.messages().size(), 1u);
    }

    zkutil::ZooKeeperNodeCache cache = cacheFailingWith([] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); });
    const Stratifex::LoadedConfig loaded = loader.loadConfigWithZooKeeperIncludes(cache, event, true);
    EXPECT_TRUE(loaded.loaded_from_preprocessed);
    EXPECT_EQ(serialize(loaded.preprocessed_xml->documentElement()), main_xml);
    EXPECT_EQ(loaded.configuration->getString("a"), "1");
}

/// A file or node name holding "--", or a file name holding a control character, U+FFFE or U+FFFF,
/// used to go into the generated comment as it was: the copy saved with it could not be parsed
/// again. A node path holds none of the others: it is an attribute value, which the parser admits
/// only as XML characters.
TEST_F(FallbackTest, CopyListingNamesACommentCannotHoldLoadsAgain)
{
    /// Override files, in merge order, as named and as listed.
    const std::pair<std::string, std::string> overrides[] = {
        {"esc\x01.xml", "esc%01.xml"},
        {"o---1.xml", "o-%2D%2D1.xml"},
        {"u\xEF\xBF\xBE.xml", "u%EF%BF%BE.xml"},
        {"u\xEF\xBF\xBF.xml", "u%EF%BF%BF.xml"},
    };
    writeMain("<morvel><include_from/><a from_zk=\"/n--1\"/></morvel>");
    for (size_t i = 0; i < std::size(overrides); ++i)
        dir.write("etc/x/users.d/" + overrides[i].first, "<morvel><b" + std::to_string(i) + "/></morvel>");
    const auto keeper = std::make_shared<zkutil::ZooKeeper>("", "", 30000, 10000, "", "testkeeper");
    keeper->create("/n--1", "1", zkutil::CreateMode::Persistent);
    zkutil::ZooKeeperNodeCache cache([keeper] { return keeper; });
    loader.savePreprocessedConfig(loader.loadConfigWithZooKeeperIncludes(cache, event, false), dir.path() + "/saved");

    zkutil::ZooKeeperNodeCache failing = cacheFailingWith([] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); });
    const test_support::LogCapture log("Stratifex");
    const Stratifex::LoadedConfig loaded = loader.loadConfigWithZooKeeperIncludes(failing, event, true);
    EXPECT_TRUE(loaded.loaded_from_preprocessed);
    EXPECT_EQ(serialize(loaded.preprocessed_xml->documentElement()), "<morvel><include_from/><a>1</a><b0/><b1/><b2/><b3/></morvel>");
    const std::string comment = loaded.preprocessed_xml->firstChild()->getNodeValue();
    for (const auto & override_file : overrides)
    {
        const std::string listed = "\n       " + dir.path() + "/etc/x/users.d/" + override_file.second + "\n";
        EXPECT_NE(comment.find(listed), std::string::npos) << override_file.second << " in " << comment;
    }
    EXPECT_EQ(load_test::listedNodes(loaded.preprocessed_xml), std::vector<std::string>{"/n-%2D1"});
}

/// "]]>" goes into CDATA split across two sections. They used to be joined and saved as one
/// section, ended early: the copy could not be parsed when it was needed.
TEST_F(FallbackTest, CopyWithCdataSectionsThatSplitTheirEndLoadsAgain)
{
    const std::string root = "<morvel><include_from/><a>1</a><zk from_zk=\"/n\"/><s><![CDATA[if (a[b[0]]]]><![CDATA[> 1) x();]]></s></morvel>";
    writeMain(root);
    saveCopy();

    zkutil::ZooKeeperNodeCache cache = cacheFailingWith([] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); });
    const test_support::LogCapture log("Stratifex");
    const Stratifex::LoadedConfig loaded = loader.loadConfigWithZooKeeperIncludes(cache, event, true);
    EXPECT_TRUE(loaded.loaded_from_preprocessed);
    EXPECT_EQ(serialize(loaded.preprocessed_xml->documentElement()), root);
    EXPECT_EQ(loaded.configuration->getString("s"), "if (a[b[0]]> 1) x();");
}

/// A notation's or an unparsed entity's system id used to be saved before its public id, and a
/// system id holding '"' quoted with '"': the copy could not be parsed when it was needed.
TEST_F(FallbackTest, CopyWithADocumentTypeLoadsAgain)
{
    const std::string doctypes[] = {
        R"(<!DOCTYPE morvel [<!NOTATION n PUBLIC "pub" "sys">]>)",
        R"(<!DOCTYPE morvel [<!NOTATION n SYSTEM "v"><!ENTITY u PUBLIC "p" "s" NDATA n>]>)",
        R"(<!DOCTYPE morvel SYSTEM 'a"b.dtd'>)",
        R"(<!DOCTYPE morvel PUBLIC "-//x//y" "s.dtd">)",
    };
    for (const std::string & doctype : doctypes)
    {
        SCOPED_TRACE(doctype);
        writeMain(doctype + main_xml);
        saveCopy();
        const std::string comment = serialize(loader.loadConfig(true).preprocessed_xml->firstChild());
        EXPECT_EQ(fileContents(copyPath()), doctype + comment + "\n\n" + main_xml);

        zkutil::ZooKeeperNodeCache cache = cacheFailingWith([] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); });
        const test_support::LogCapture log("Stratifex");
        const Stratifex::LoadedConfig loaded = loader.loadConfigWithZooKeeperIncludes(cache, event, true);
        EXPECT_TRUE(loaded.loaded_from_preprocessed);
        EXPECT_EQ(loaded.configuration->getString("a"), "1");
        /// The copy, as parsed: the blank line after the comment is gone.
        std::ostringstream loaded_xml;
        DB::writeDocument(loaded_xml, *loaded.preprocessed_xml);
        EXPECT_EQ(loaded_xml.str(), doctype + comment + main_xml);
    }
}

TEST_F(FallbackTest, FallingBackWithoutACopyNamesBothFailures)
{
    zkutil::ZooKeeperNodeCache cache = cacheFailingWith([] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); });
    const std::string cause
        = "Exception: Error while processing from_zk config includes: Connection loss: while preprocessing config '" + mainPath() + "'. ";

    EXPECT_EQ(thrownBy([&] { loader.loadConfigWithZooKeeperIncludes(cache, event, true); }),
        cause + "No preprocessed config was saved to load instead");

    /// A save that failed leaves a path but no copy.
    dir.write("plain-file", "");
    loader.savePreprocessedConfig(loader.loadConfig(true), dir.path() + "/plain-file");
    EXPECT_EQ(thrownBy([&] { loader.loadConfigWithZooKeeperIncludes(cache, event, true); }),
        cause + "Preprocessed config to load instead does not exist: " + dir.path() + "/plain-file/preprocessed_configs/users.xml");

    try
    {
        loader.loadConfigWithZooKeeperIncludes(cache, event, true);
    }
    catch (const Poco::Exception & e)
    {
        EXPECT_EQ(e.code(), 0);
        ASSERT_NE(dynamic_cast<const Coordination::Exception *>(e.nested()), nullptr);
        EXPECT_EQ(dynamic_cast<const Coordination::Exception *>(e.nested())->code, Coordination::ZCONNECTIONLOSS);
    }
}


/// The fall-back used to load whatever was at the copy's path: another user's file, in a directory
/// of that user or in a shared one where the save could not replace it, a file of root's through
/// that user's link, and it waited for ever on a FIFO.
TEST_F(FallbackTest, LoadsOnlyACopyOfItsOwnUser)
{
    const std::string planted_xml = "<morvel><include_from/><a>planted</a></morvel>";
    const auto save = [](Stratifex & subject, const std::string & given_dir) { subject.savePreprocessedConfig(subject.loadConfig(true), given_dir); };
    const auto replace_copy = [&](const std::string & given_dir, const std::function<void(const std::string &)> & plant)
    {
        const std::string copy = given_dir + "/preprocessed_configs/users.xml";
        std::filesystem::remove(copy);
        plant(copy);
    };
    const auto plant_file = [&](const std::string & copy)
    {
        dir.write(std::filesystem::relative(copy, dir.path()).string(), planted_xml);
        giveToAnotherUser(copy);
    };

    struct Case
    {
        const char * name;
        /// The directory given to the save, below the temporary directory.
        const char * given;
        bool needs_root;
        /// Has `subject` save its copy (or try), to the directory given, and puts in the copy's
        /// place what the case is about.
        std::function<void(Stratifex & subject, const std::string & given_dir)> prepare;
        /// Why the fall-back refuses the copy; empty when it loads the loader's own.
        std::string refused;
    };
    const std::string d = dir.path();
    const Case cases[] = {
        {"its own copy", "own", false, save, ""},
        {"through a link of its own to its own directory", "linked", false,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             std::filesystem::create_directory_symlink(dir.makeDirectory("mine"), dir.makeDirectory("linked") + "/preprocessed_configs");
             save(subject, given_dir);
         },
         ""},
        {"saved by an earlier instance, the save of this one failed", "earlier", false,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             Stratifex earlier(mainPath());
             save(earlier, given_dir);
             Stratifex::LoadedConfig large = subject.loadConfig(true);
             large.preprocessed_xml = Stratifex(dir.write("large.xml", "<morvel>" + large_element + "</morvel>")).loadConfig(false).preprocessed_xml;
             const test_support::LogCapture log("Stratifex");
             const FileSizeLimit limit(full_disk_bytes);
             subject.savePreprocessedConfig(large, given_dir);
             EXPECT_EQ(log.messages().size(), 1u);
         },
         ""},
        {"a FIFO in its place", "fifo", false,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             replace_copy(given_dir, [](const std::string & copy) { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); });
         },
         "File " + d + "/fifo/preprocessed_configs/users.xml is not a regular file"},
        {"links that lead round in a circle", "circle", false,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             std::filesystem::create_directory_symlink(given_dir + "/round", dir.makeDirectory("circle") + "/preprocessed_configs");
             std::filesystem::create_directory_symlink(given_dir + "/preprocessed_configs", given_dir + "/round");
             save(subject, given_dir);
         },
         "Cannot open directory " + d + "/circle/preprocessed_configs/, errno: 40, strerror: Too many levels of symbolic links"},
        {"another user's, in a directory of that user", "theirs", true,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             plant_file(given_dir + "/preprocessed_configs/users.xml");
             giveToAnotherUser(given_dir + "/preprocessed_configs");
             giveToAnotherUser(given_dir);
             save(subject, given_dir);
         },
         "Directory " + d + "/theirs belongs to another user (uid 12345)"},
        {"another user's, in a shared directory", "shared-file", true,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             makeShared(given_dir + "/preprocessed_configs");
             replace_copy(given_dir, plant_file);
         },
         "File " + d + "/shared-file/preprocessed_configs/users.xml belongs to another user (uid 12345)"},
        {"another user's link to a file of root, in a shared directory", "shared-link", true,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             makeShared(given_dir + "/preprocessed_configs");
             replace_copy(given_dir, [&](const std::string & copy)
             {
                 std::filesystem::create_symlink(mainPath(), copy);
                 giveToAnotherUser(copy);
             });
         },
         "File " + d + "/shared-link/preprocessed_configs/users.xml is a symbolic link"},
        {"another user's link on the way to its own directory", "shared-dir", true,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             const std::string link = dir.makeDirectory("shared-dir") + "/preprocessed_configs";
             makeShared(given_dir);
             std::filesystem::create_directory_symlink(dir.makeDirectory("own"), link);
             giveToAnotherUser(link);
             save(subject, given_dir);
         },
         "Symbolic link " + d + "/shared-dir/preprocessed_configs belongs to another user (uid 12345)"},
    };
    zkutil::ZooKeeperNodeCache cache = cacheFailingWith([] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); });
    const std::string cause
        = "Exception: Error while processing from_zk config includes: Connection loss: while preprocessing config '" + mainPath() + "'. ";
    std::vector<std::string> skipped;
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0)
        {
            skipped.push_back(c.name);
            continue;
        }
        const std::string given_dir = d + "/" + c.given;
        Stratifex subject(mainPath());
        c.prepare(subject, given_dir);

        /// On a thread of its own, so that a fall-back that blocks fails the test instead of hanging it.
        std::future<std::string> outcome = std::async(std::launch::async, [&]() -> std::string
        {
            try
            {
                const Stratifex::LoadedConfig loaded = subject.loadConfigWithZooKeeperIncludes(cache, event, true);
                return (loaded.loaded_from_preprocessed ? "loaded " : "processed ") + serialize(loaded.preprocessed_xml->documentElement());
            }
            catch (const Poco::Exception & e)
            {
                EXPECT_NE(dynamic_cast<const Coordination::Exception *>(e.nested()), nullptr);
                return e.displayText();
            }
        });
        if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the fall-back blocks";
            /// A writer that comes and goes ends what a reader of a FIFO waits for.
            ::close(::open((given_dir + "/preprocessed_configs/users.xml").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_EQ(outcome.get(), c.refused.empty() ? "loaded " + main_xml : cause + "Preprocessed config to load instead cannot be used: " + c.refused);
    }
    if (!skipped.empty())
        GTEST_SKIP() << "giving files to another user needs root: " << skipped.size() << " cases not run";
}

}
