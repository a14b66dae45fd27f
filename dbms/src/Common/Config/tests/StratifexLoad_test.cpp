/// Loading a configuration without a coordination service, and the preprocessed copy's name and
/// writing.

#include <Common/Config/Stratifex.h>
#include <Common/StringUtils/StringUtils.h>

#include "LoadTestHelpers.h"

#include <support/FileContents.h>
#include <support/FileSizeLimit.h>
#include <support/LogCapture.h>
#include <support/ScopedWorkingDirectory.h>
#include <support/UserNamespace.h>

#include <Poco/DOM/DOMImplementation.h>
#include <Poco/DOM/DocumentType.h>
#include <Poco/DOM/Element.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

namespace load_test
{
namespace
{

using DB::Stratifex;
using test_support::fileContents;
using test_support::FileSizeLimit;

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

/// The first save makes the directories missing on the copy's way, as mkdir -p does: with the
/// mode 0777 less the umask, also beyond a link of the process's own user.
TEST_F(LoadTest, FirstSaveMakesTheMissingDirectories)
{
    writeMain("<morvel><include_from/><a>1</a></morvel>");
    std::filesystem::create_directory_symlink(dir.makeDirectory("mine"), dir.path() + "/linked");
    const ScopedUmask umask(027);
    struct Case
    {
        const char * name;
        /// The directory given to the save, below the temporary directory.
        const char * given;
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {"below the temporary directory", "a/b", {"a", "a/b", "a/b/preprocessed_configs"}},
        {"through a link of its own", "linked/new", {"mine/new", "mine/new/preprocessed_configs"}},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        Stratifex loader(mainPath());
        loader.setConfigPath(dir.path() + "/etc/x/");
        const test_support::LogCapture log("Stratifex");
        loader.savePreprocessedConfig(loader.loadConfig(false), dir.path() + "/" + c.given);

        EXPECT_EQ(log.texts(), std::vector<std::string>{});
        for (const std::string & made : c.made)
            EXPECT_EQ(modeOf(dir.path() + "/" + made), 0750u) << made;
        EXPECT_EQ(copies(), std::vector<std::string>{c.made.back() + "/users.xml"});
        std::filesystem::remove_all(dir.path() + "/" + c.made.front());
    }
}

/// Another user who plants "preprocessed_configs" as a link to a directory of their own, in a
/// world-writable directory where the copy is saved, used to get the copy there to read. So did
/// one whose directory a user namespace shows as owned by the overflow uid, as is every unmapped
/// user's.
TEST_F(LoadTest, CopyIsNotWrittenIntoAnotherUsersDirectory)
{
    if (const std::string why = load_test::whyNoOtherUser(); !why.empty())
        GTEST_SKIP() << why;
    const std::string why_no_namespace = test_support::whyNoUserNamespace();
    const std::string another_user = " belongs to another user (uid 12345)";
    struct Case
    {
        const char * name;
        std::string given_dir;
        std::string path_key;
        bool linked;
        /// Saves in a user namespace, where the other user's files show as its overflow uid.
        bool in_user_namespace;
        /// How the refusal shows the owner of the other user's directory.
        std::string owner;
    };
    const Case cases[] = {
        {"link where the directory is given", dir.path() + "/shared", "", true, false, another_user},
        {"link under the path key", "", dir.path() + "/shared", true, false, another_user},
        {"the other user's directory itself", dir.path() + "/shared", "", false, false, another_user},
        {"the other user's directory, seen from a user namespace", dir.path() + "/shared", "", false, true,
         " belongs to a user that cannot be told apart from other users (uid 65534)"},
    };
    /// The cases not run, one a line, with why.
    std::string skipped;
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.in_user_namespace && !why_no_namespace.empty())
        {
            skipped += std::string("\n") + c.name + ": " + why_no_namespace;
            continue;
        }
        std::filesystem::remove_all(dir.path() + "/shared");
        std::filesystem::remove_all(dir.path() + "/theirs");
        const std::string theirs = dir.makeDirectory(c.linked ? "theirs" : "shared/preprocessed_configs");
        giveToAnotherUser(theirs);
        std::filesystem::permissions(theirs, std::filesystem::perms::all);
        if (c.linked)
            std::filesystem::create_directory_symlink(theirs, dir.makeDirectory("shared") + "/preprocessed_configs");
        /// The user of the namespace may pass through the temporary directory.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));

        writeMain("<morvel>" + (c.path_key.empty() ? "" : "<path>" + c.path_key + "</path>") + "<include_from/><a>1</a></morvel>");
        Stratifex loader(mainPath());
        loader.setConfigPath(dir.path() + "/etc/x/");
        const Stratifex::LoadedConfig loaded = loader.loadConfig(false);
        const auto save = [&]
        {
            const test_support::LogCapture log("Stratifex");
            loader.savePreprocessedConfig(loaded, c.given_dir);
            return load_test::warningsOf(log.messages());
        };

        EXPECT_EQ(c.in_user_namespace ? test_support::runInUserNamespace(test_support::namespace_uid, save) : save(),
            "Couldn't save preprocessed config to " + dir.path() + "/shared/preprocessed_configs/users.xml: DB::Exception: Directory "
                + theirs + c.owner + "\n");
        EXPECT_TRUE(std::filesystem::is_empty(theirs));
        EXPECT_EQ(copies(), std::vector<std::string>{});
    }
    if (!skipped.empty())
        GTEST_SKIP() << "cases not run:" << skipped;
}

/// Another user who can put a link in the place of "preprocessed_configs" used to get the copy
/// written wherever it led, since only the directory it led to was checked: over the main file
/// itself when that directory is the main file's and the copy is named like it. A link on the way
/// to the directory given, which the first save creates, used to be followed before it was
/// checked: the directories were made in the place it led to.
TEST_F(LoadTest, CopyIsNotWrittenThroughAnotherUsersLink)
{
    if (const std::string why = load_test::whyNoOtherUser(); !why.empty())
        GTEST_SKIP() << why;
    const std::string main = "<morvel><include_from/><a>1</a></morvel>";
    writeMain(main);
    struct Case
    {
        const char * name;
        /// The other user's link to the main file's directory, below the temporary directory.
        std::string link;
        /// The directory that holds the link is root's, open to all, rather than the other user's.
        bool shared;
        /// The directory given to the save, below the temporary directory.
        std::string given;
        std::string refused;
    };
    const Case cases[] = {
        {"in a directory of that user", "theirs/preprocessed_configs", false, "theirs",
         "Directory " + dir.path() + "/theirs belongs to another user (uid 12345)"},
        {"in a shared directory", "shared/preprocessed_configs", true, "shared",
         "Symbolic link " + dir.path() + "/shared/preprocessed_configs belongs to another user (uid 12345)"},
        {"on the way to directories still to be made", "shared-way/way", true, "shared-way/way/new",
         "Symbolic link " + dir.path() + "/shared-way/way belongs to another user (uid 12345)"},
    };
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string link = dir.path() + "/" + c.link;
        const std::string holder = std::filesystem::path(link).parent_path();
        std::filesystem::create_directories(holder);
        std::filesystem::create_directory_symlink(dir.path() + "/etc/x", link);
        giveToAnotherUser(link);
        if (c.shared)
            makeShared(holder);
        else
            giveToAnotherUser(holder);

        Stratifex loader(mainPath());
        loader.setConfigPath(dir.path() + "/etc/x/");
        const test_support::LogCapture log("Stratifex");
        const std::string given_dir = dir.path() + "/" + c.given;
        loader.savePreprocessedConfig(loader.loadConfig(false), given_dir);

        EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Couldn't save preprocessed config to " + given_dir + "/preprocessed_configs/users.xml: DB::Exception: " + c.refused});
        EXPECT_EQ(fileContents(mainPath()), main);
        std::vector<std::string> beside_main;
        for (const auto & entry : std::filesystem::directory_iterator(dir.path() + "/etc/x"))
            beside_main.push_back(entry.path().filename());
        EXPECT_EQ(beside_main, std::vector<std::string>{"users.xml"});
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

}

}
