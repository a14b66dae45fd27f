/// The fall-back to the preprocessed copy when the coordination service fails, with a node cache
/// whose session supplier fails as a real one can, and which copies it trusts.

#include <Common/Config/DocumentWriter.h>
#include <Common/Config/Stratifex.h>
#include <Common/Exception.h>
#include <Common/ZooKeeper/ZooKeeper.h>
#include <Common/ZooKeeper/ZooKeeperNodeCache.h>

#include "LoadTestHelpers.h"

#include <support/BeforeOpen.h>
#include <support/FileContents.h>
#include <support/FileSizeLimit.h>
#include <support/LogCapture.h>
#include <support/UserNamespace.h>

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DB::ErrorCodes
{
extern const int CANNOT_OPEN_FILE;
}

namespace load_test
{
namespace
{

using DB::Stratifex;
using test_support::fileContents;
using test_support::FileSizeLimit;

/// What /proc shows a process.
enum class Proc
{
    as_it_is,
    /// Nothing: it cannot be read.
    empty,
    /// As on a kernel built without user namespaces: no /proc/self/uid_map.
    without_user_namespaces,
};

/// As root of a user namespace: lays a file system of its own over /proc, in a mount namespace of
/// the process's own, that shows what `proc` says.
void showProc(Proc proc)
{
    if (proc == Proc::as_it_is)
        return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0 || (proc == Proc::without_user_namespaces && ::mkdir("/proc/self", 0755) != 0))
        throw std::runtime_error(std::string("cannot lay a file system over /proc: ") + std::strerror(errno));
}

/// The main file asks for one node; the copy saved from loadConfig keeps "from_zk" unresolved.
class FallbackTest : public LoadTest
{
protected:
    void SetUp() override
    {
        LoadTest::SetUp();
        if (IsSkipped())
            return;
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

    /// A node cache whose session has lost its connection.
    static zkutil::ZooKeeperNodeCache cacheWithoutConnection()
    {
        return cacheFailingWith([] { throw Coordination::Exception(Coordination::ZCONNECTIONLOSS); });
    }

    /// What `subject` comes to when the connection is lost: "loaded " and the root element of
    /// what it loaded, or the display text of what it throws. No gtest assertion: in a user
    /// namespace this runs in a child process.
    std::string fallBack(Stratifex & subject) const
    {
        zkutil::ZooKeeperNodeCache cache = cacheWithoutConnection();
        try
        {
            const Stratifex::LoadedConfig loaded = subject.loadConfigWithZooKeeperIncludes(cache, event, true);
            return (loaded.loaded_from_preprocessed ? "loaded " : "processed ") + serialize(loaded.preprocessed_xml->documentElement());
        }
        catch (const Poco::Exception & e)
        {
            const bool coordination_error_nested = dynamic_cast<const Coordination::Exception *>(e.nested()) != nullptr;
            return e.displayText() + (coordination_error_nested ? "" : " (no coordination error nested)");
        }
    }

    /// The display text of what a fall-back without connection throws when it loads no copy, for `why`.
    std::string fallBackFailure(const std::string & why) const
    {
        return "Exception: Error while processing from_zk config includes: Connection loss: while preprocessing config '" + mainPath()
            + "'. " + why;
    }

    /// What fallBack gives for a copy refused for `reason`.
    std::string refused(const std::string & reason) const
    {
        return fallBackFailure("Preprocessed config to load instead cannot be used: " + reason);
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

    zkutil::ZooKeeperNodeCache cache = cacheWithoutConnection();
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

    zkutil::ZooKeeperNodeCache failing = cacheWithoutConnection();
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

    zkutil::ZooKeeperNodeCache cache = cacheWithoutConnection();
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

        zkutil::ZooKeeperNodeCache cache = cacheWithoutConnection();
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
    zkutil::ZooKeeperNodeCache cache = cacheWithoutConnection();

    EXPECT_EQ(thrownBy([&] { loader.loadConfigWithZooKeeperIncludes(cache, event, true); }),
        fallBackFailure("No preprocessed config was saved to load instead"));

    /// A save that failed leaves a path but no copy.
    dir.write("plain-file", "");
    loader.savePreprocessedConfig(loader.loadConfig(true), dir.path() + "/plain-file");
    EXPECT_EQ(thrownBy([&] { loader.loadConfigWithZooKeeperIncludes(cache, event, true); }),
        fallBackFailure("Preprocessed config to load instead does not exist: " + dir.path() + "/plain-file/preprocessed_configs/users.xml"));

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
/// that user's link, and it waited for ever on a FIFO. Later it still took a file that someone
/// else could have written: another user's hard link to a file of root's that all may write, its
/// own copy once others could write it or with another name, a file of root's for a process that
/// is not root, and any unmapped user's file in a user namespace, where they all show as one uid.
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
    const auto set_mode = [](const std::string & path, mode_t mode) { std::filesystem::permissions(path, std::filesystem::perms(mode)); };
    /// The overflow uid of a user namespace must pass through the temporary directory.
    const auto open_to_all = [&] { set_mode(dir.path(), 0755); };

    /// What a case needs besides the test process's own user.
    enum class Needs
    {
        nothing,
        other_user,
        /// Falls back in a user namespace, as a uid that is neither root nor the overflow uid.
        user_namespace,
    };
    struct Case
    {
        const char * name;
        /// The directory given to the save, below the temporary directory; none when empty.
        const char * given;
        Needs needs;
        /// Has `subject` save its copy (or try), to the directory given, and puts in the copy's
        /// place what the case is about.
        std::function<void(Stratifex & subject, const std::string & given_dir)> prepare;
        /// Why the fall-back refuses the copy; empty when it loads the loader's own.
        std::string refused;
    };
    const std::string d = dir.path();
    const Case cases[] = {
        {"its own copy", "own", Needs::nothing, save, ""},
        {"through a link of its own to its own directory", "linked", Needs::nothing,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             std::filesystem::create_directory_symlink(dir.makeDirectory("mine"), dir.makeDirectory("linked") + "/preprocessed_configs");
             save(subject, given_dir);
         },
         ""},
        /// The directory is open to all, but the copy is the process's own.
        {"its own, beside the main file in a shared directory", "", Needs::nothing,
         [&](Stratifex & subject, const std::string &)
         {
             makeShared(d + "/etc/x");
             save(subject, "");
         },
         ""},
        {"saved by an earlier instance, the save of this one failed", "earlier", Needs::nothing,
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
        {"a FIFO in its place", "fifo", Needs::nothing,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             replace_copy(given_dir, [](const std::string & copy) { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); });
         },
         "File " + d + "/fifo/preprocessed_configs/users.xml is not a regular file"},
        {"links that lead round in a circle", "circle", Needs::nothing,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             std::filesystem::create_directory_symlink(given_dir + "/round", dir.makeDirectory("circle") + "/preprocessed_configs");
             std::filesystem::create_directory_symlink(given_dir + "/preprocessed_configs", given_dir + "/round");
             save(subject, given_dir);
         },
         "Cannot open directory " + d + "/circle/preprocessed_configs/, errno: 40, strerror: Too many levels of symbolic links"},
        {"its own, that all may write", "writable", Needs::nothing,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             set_mode(given_dir + "/preprocessed_configs/users.xml", 0666);
         },
         "File " + d + "/writable/preprocessed_configs/users.xml may be written by other users (mode 0666)"},
        {"its own, that its group may write", "group-writable", Needs::nothing,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             set_mode(given_dir + "/preprocessed_configs/users.xml", 0620);
         },
         "File " + d + "/group-writable/preprocessed_configs/users.xml may be written by other users (mode 0620)"},
        {"a hard link to a file that all may write, in a shared directory", "hard-link", Needs::nothing,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             makeShared(given_dir + "/preprocessed_configs");
             const std::string writable = dir.write("writable.xml", planted_xml);
             set_mode(writable, 0666);
             replace_copy(given_dir, [&](const std::string & copy) { std::filesystem::create_hard_link(writable, copy); });
         },
         "File " + d + "/hard-link/preprocessed_configs/users.xml has 2 links"},
        {"its own, with another name", "second-link", Needs::nothing,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             std::filesystem::create_hard_link(given_dir + "/preprocessed_configs/users.xml", d + "/second-link.xml");
         },
         "File " + d + "/second-link/preprocessed_configs/users.xml has 2 links"},
        {"another user's, in a directory of that user", "theirs", Needs::other_user,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             plant_file(given_dir + "/preprocessed_configs/users.xml");
             giveToAnotherUser(given_dir + "/preprocessed_configs");
             giveToAnotherUser(given_dir);
             save(subject, given_dir);
         },
         "Directory " + d + "/theirs belongs to another user (uid 12345)"},
        {"another user's, in a shared directory", "shared-file", Needs::other_user,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             makeShared(given_dir + "/preprocessed_configs");
             replace_copy(given_dir, plant_file);
         },
         "File " + d + "/shared-file/preprocessed_configs/users.xml belongs to another user (uid 12345)"},
        {"another user's link to a file of root, in a shared directory", "shared-link", Needs::other_user,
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
        {"another user's link on the way to its own directory", "shared-dir", Needs::other_user,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             const std::string link = dir.makeDirectory("shared-dir") + "/preprocessed_configs";
             makeShared(given_dir);
             std::filesystem::create_directory_symlink(dir.makeDirectory("own"), link);
             giveToAnotherUser(link);
             save(subject, given_dir);
         },
         "Symbolic link " + d + "/shared-dir/preprocessed_configs belongs to another user (uid 12345)"},
        /// The copy's path leads to the main file itself, which the fall-back would load as it is
        /// if it did not check the way there.
        {"another user's link on the way to the main file", "shared-main", Needs::other_user,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             const std::string link = dir.makeDirectory("shared-main") + "/preprocessed_configs";
             makeShared(given_dir);
             std::filesystem::create_directory_symlink(d + "/etc/x", link);
             giveToAnotherUser(link);
             save(subject, given_dir);
         },
         "Symbolic link " + d + "/shared-main/preprocessed_configs belongs to another user (uid 12345)"},
        {"a file of root, for a process that is not root", "root", Needs::user_namespace,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             save(subject, given_dir);
             set_mode(given_dir + "/preprocessed_configs/users.xml", 0644);
             open_to_all();
         },
         "File " + d + "/root/preprocessed_configs/users.xml belongs to another user (uid 0)"},
        {"another user's, in a directory of that user, seen from a user namespace", "unmapped", Needs::user_namespace,
         [&](Stratifex & subject, const std::string & given_dir)
         {
             plant_file(given_dir + "/preprocessed_configs/users.xml");
             giveToAnotherUser(given_dir + "/preprocessed_configs");
             giveToAnotherUser(given_dir);
             save(subject, given_dir);
             open_to_all();
         },
         "Directory " + d + "/unmapped belongs to a user that cannot be told apart from other users (uid 65534)"},
    };
    const std::string why_no_other_user = load_test::whyNoOtherUser();
    /// The cases in a user namespace give files to the other user too.
    std::string why_no_namespace = test_support::whyNoUserNamespace();
    if (why_no_namespace.empty())
        why_no_namespace = why_no_other_user;
    const auto why_not = [&](Needs needs)
    { return needs == Needs::nothing ? std::string() : needs == Needs::other_user ? why_no_other_user : why_no_namespace; };
    /// The cases not run, one a line, with why.
    std::string skipped;
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        if (const std::string why = why_not(c.needs); !why.empty())
        {
            skipped += std::string("\n") + c.name + ": " + why;
            continue;
        }
        const std::string given_dir = *c.given ? d + "/" + c.given : "";
        Stratifex subject(mainPath());
        c.prepare(subject, given_dir);

        const auto fall_back = [&] { return fallBack(subject); };
        /// On a thread of its own, so that a fall-back that blocks fails the test instead of hanging it.
        std::future<std::string> outcome = std::async(std::launch::async,
            [&]
            {
                return c.needs == Needs::user_namespace ? test_support::runInUserNamespace(test_support::namespace_uid, fall_back)
                                                        : fall_back();
            });
        if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the fall-back blocks";
            /// A writer that comes and goes ends what a reader of a FIFO waits for.
            ::close(::open((given_dir + "/preprocessed_configs/users.xml").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_EQ(outcome.get(), c.refused.empty() ? "loaded " + main_xml : refused(c.refused));
    }
    if (!skipped.empty())
        GTEST_SKIP() << "cases not run:" << skipped;
}

/// The fall-back loads the copy that it opened, whatever takes its name meanwhile: a save that
/// renames its new copy over it while it is being opened leaves the file opened without a link,
/// and it used to be refused for that; after the check, the fall-back used to parse the file by
/// its name, the new one.
TEST_F(FallbackTest, LoadsTheCopyItOpened)
{
    const std::string why_not_while_opened = test_support::BeforeOpen::whyNot();
    for (const bool while_opened : {true, false})
    {
        SCOPED_TRACE(while_opened ? "while it is opened" : "after it is checked");
        if (while_opened && !why_not_while_opened.empty())
            continue;
        saveCopy();
        const std::string replacement = dir.write("saved/preprocessed_configs/replacement.xml", "<morvel><include_from/><a>replaced</a></morvel>");
        /// Set on the thread of BeforeOpen.
        std::atomic<bool> replaced = false;
        const auto replace = [&] { replaced = std::rename(replacement.c_str(), copyPath().c_str()) == 0; };
        std::optional<test_support::BeforeOpen> on_open;
        if (while_opened)
            on_open.emplace(copyPath(), replace);
        /// The warning comes between the check and the parse.
        const test_support::LogCapture log("Stratifex", [&](const Poco::Message & message)
        {
            if (!while_opened && message.getText().find(". Config will be loaded from preprocessed file: " + copyPath()) != std::string::npos)
                replace();
        });

        EXPECT_EQ(fallBack(loader), "loaded " + main_xml);
        EXPECT_TRUE(replaced);
        EXPECT_EQ(fileContents(copyPath()), "<morvel><include_from/><a>replaced</a></morvel>");
    }
    if (!why_not_while_opened.empty())
        GTEST_SKIP() << "not run while it is opened: " << why_not_while_opened;
}

/// A process that runs as the overflow uid of its user namespace cannot tell its own copy from the
/// files of the users that the namespace does not map, which show as the same uid. It used to save
/// the copy where the way held no directory of that uid, as into root's directories that its group
/// may write, without a word, and then to refuse it at every fall-back. It saves none and refuses at
/// once, saying why. A kernel without user namespaces has no overflow uid to fear.
TEST_F(FallbackTest, AProcessThatRunsAsTheOverflowUidKeepsNoCopy)
{
    std::string why_not = test_support::whyNoUserNamespace();
    if (why_not.empty())
        why_not = load_test::whyNoOtherUser();
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    struct Case
    {
        const char * name;
        Proc proc;
        /// Why the save and the fall-back refuse; empty when the copy is saved and loaded.
        std::string refused;
    };
    const Case cases[] = {
        {"in its user namespace", Proc::as_it_is,
         "The process runs as the overflow uid (65534) of its user namespace, as which the files of every user that the namespace "
         "does not map show, so its copy cannot be told from theirs; run it as another uid"},
        {"where /proc cannot be read", Proc::empty,
         "The process runs as uid 65534, the overflow uid of a user namespace other than the initial one, and its user namespace "
         "could not be read from /proc, so its copy cannot be told from the files of the users that the namespace may not map; run it "
         "as another uid"},
        {"on a kernel without user namespaces", Proc::without_user_namespaces, ""},
    };
    /// The overflow uid may pass through the temporary directory.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (const Case & c : cases)
    {
        SCOPED_TRACE(c.name);
        /// Root's directories, that the overflow uid's group may write.
        std::filesystem::remove_all(dir.path() + "/group");
        const std::string given_dir = dir.makeDirectory("group");
        const std::string copy_dir = dir.makeDirectory("group/preprocessed_configs");
        for (const std::string & path : {given_dir, copy_dir})
        {
            ASSERT_EQ(::chown(path.c_str(), 0, test_support::overflow_uid), 0);
            std::filesystem::permissions(path, std::filesystem::perms(0770));
        }

        const auto save_and_fall_back = [&]
        {
            Stratifex subject(mainPath());
            const test_support::LogCapture log("Stratifex");
            subject.savePreprocessedConfig(subject.loadConfig(true), given_dir);
            const std::string warnings = warningsOf(log.messages());
            return warnings + fallBack(subject);
        };
        EXPECT_EQ(test_support::runAsOverflowUser(save_and_fall_back, [&] { showProc(c.proc); }),
            c.refused.empty() ? "loaded " + main_xml
                              : "Couldn't save preprocessed config to " + copy_dir + "/users.xml: DB::Exception: " + c.refused + "\n"
                    + refused(c.refused));
        EXPECT_EQ(copies(), c.refused.empty() ? std::vector<std::string>{"group/preprocessed_configs/users.xml"} : std::vector<std::string>{});
    }
}

}

}
