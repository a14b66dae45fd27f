/// Loading configurations whose "from_zk" elements are resolved through a node cache, against the
/// real ZooKeeper server that CTest starts first. Tests run in parallel against that one server:
/// each works under a node of its own, named after the test and the process.

#include <Common/Config/Stratifex.h>
#include <Common/ZooKeeper/ZooKeeper.h>
#include <Common/ZooKeeper/ZooKeeperNodeCache.h>

#include "LoadTestHelpers.h"

#include <support/LogCapture.h>
#include <support/TempDirectory.h>
#include <support/ZooKeeperServers.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using DB::Stratifex;
using load_test::listedNodes;
using load_test::serialize;
using load_test::thrownBy;

// Each call opens a session of its own to the shared server, so a test can still reach its nodes
// after the fixture's session has ended.
zkutil::ZooKeeper::Ptr connect()
{
    return std::make_shared<zkutil::ZooKeeper>(
        test_support::sharedZooKeeperHosts(), "", zkutil::DEFAULT_SESSION_TIMEOUT, zkutil::DEFAULT_OPERATION_TIMEOUT, "", "zookeeper");
}

// Waits up to ten seconds. The event resets itself on a successful wait, so a following tryWait(0)
// that returns false shows that nothing has fired it since.
bool fired(const zkutil::EventPtr & event)
{
    return event->tryWait(10000);
}

// Each test gets a fresh base node. The cache reads through `session` and signals `event` when a
// node it has read changes.
class ZooKeeperIncludesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        base = test_support::testNodePath("stratifex");
        // Clears anything an interrupted earlier run left under the same name, because create
        // fails on an existing node.
        session->tryRemoveRecursive(base);
        session->create(base, "", zkutil::CreateMode::Persistent);
    }

    // Uses a new session because the test may have ended `session`.
    void TearDown() override { connect()->tryRemoveRecursive(base); }

    std::string node(const std::string & name) const { return base + "/" + name; }

    /// "@" in `xml` stands for the test's base node.
    std::string expand(std::string xml) const
    {
        // The search resumes after the inserted base, so an "@" inside the base path is left
        // alone.
        for (size_t pos = xml.find('@'); pos != std::string::npos; pos = xml.find('@', pos + base.size()))
            xml.replace(pos, 1, base);
        return xml;
    }

    void writeMain(const std::string & xml) const { dir.write("config.xml", expand(xml)); }
    std::string mainPath() const { return dir.path() + "/config.xml"; }

    // Every load passes the same cache and event, so the watches set by one load signal `event`
    // when a node changes before the next load.
    Stratifex::LoadedConfig load(Stratifex & loader, bool fallback_to_preprocessed = false)
    {
        return loader.loadConfigWithZooKeeperIncludes(cache, event, fallback_to_preprocessed);
    }

    std::string loadedRoot(Stratifex & loader) { return serialize(load(loader).preprocessed_xml->documentElement()); }

    test_support::TempDirectory dir;
    std::string base;
    /// What the cache asks for; a test may end it or replace it.
    zkutil::ZooKeeper::Ptr session = connect();
    // The cache calls this whenever it needs a session, so assigning `session` redirects it.
    // `session` is declared first, so it is set before the cache uses it.
    zkutil::ZooKeeperNodeCache cache{[this] { return session; }};
    const zkutil::EventPtr event = std::make_shared<Poco::Event>();
};

TEST_F(ZooKeeperIncludesTest, NodesAreIncludedAsTheirContents)
{
    session->create(node("plain"), "text", zkutil::CreateMode::Persistent);
    session->create(node("xml"), "<x>1</x><y a=\"b\">2</y>", zkutil::CreateMode::Persistent);
    session->create(node("empty"), "", zkutil::CreateMode::Persistent);
    // The include file's path comes from a node, so include_from itself is resolved through the
    // cache before "incl" is looked up.
    session->create(node("include_path"), dir.path() + "/include.xml", zkutil::CreateMode::Persistent);
    dir.write("include.xml", "<morvel><from_file>f</from_file></morvel>");
    // The main file covers each case: a node's XML appended after the element's own children,
    // "replace" dropping them, an empty optional node, and missing nodes both with and without
    // "optional".
    writeMain("<morvel><include_from from_zk=\"@/include_path\"/>"
              "<plain from_zk=\"@/plain\"/>"
              "<merged from_zk=\"@/xml\"><own/></merged>"
              "<replaced from_zk=\"@/xml\" replace=\"1\"><own/></replaced>"
              "<empty from_zk=\"@/empty\" optional=\"1\"/>"
              "<gone from_zk=\"@/missing\" optional=\"1\"/>"
              "<kept from_zk=\"@/missing\"><own/></kept>"
              "<file incl=\"from_file\"/>"
              "</morvel>");

    Stratifex loader(mainPath());
    // Capturing starts here, so only messages logged by the load are compared.
    const test_support::LogCapture log("Stratifex");
    const Stratifex::LoadedConfig loaded = load(loader);

    EXPECT_EQ(serialize(loaded.preprocessed_xml->documentElement()),
        expand("<morvel><include_from>" + dir.path() + "/include.xml</include_from>"
               "<plain>text</plain>"
               "<merged><own/><x>1</x><y a=\"b\">2</y></merged>"
               "<replaced><x>1</x><y a=\"b\">2</y></replaced>"
               "<empty optional=\"1\"/>"
               "<kept from_zk=\"@/missing\"><own/></kept>"
               "<file>f</file>"
               "</morvel>"));
    // Only the missing node without "optional" is reported; the optional one is removed silently.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Could not get ZooKeeper node: " + node("missing")});
    // Lists every node asked for, whether found or not, once each and in name order, even though
    // "xml" and "missing" are each read twice.
    EXPECT_EQ(listedNodes(loaded.preprocessed_xml),
        (std::vector<std::string>{node("empty"), node("include_path"), node("missing"), node("plain"), node("xml")}));
    EXPECT_TRUE(loaded.has_zk_includes);
    EXPECT_FALSE(loaded.loaded_from_preprocessed);
    EXPECT_EQ(loaded.configuration->getString("plain"), "text");
    EXPECT_EQ(loaded.configuration->getString("merged.y[@a]"), "b");

    // The second argument makes a missing source throw. The failure comes back wrapped with the
    // main file's path.
    Stratifex strict(mainPath(), true);
    EXPECT_EQ(thrownBy([&] { load(strict); }),
        "Exception: Failed to preprocess config '" + mainPath() + "': Exception: Could not get ZooKeeper node: " + node("missing"));
}

TEST_F(ZooKeeperIncludesTest, AChangeOfANodeUsedFiresTheEventAndTheNextLoadSeesIt)
{
    session->create(node("a"), "1", zkutil::CreateMode::Persistent);
    writeMain("<morvel><include_from/><a from_zk=\"@/a\"/><b from_zk=\"@/b\" optional=\"1\"/></morvel>");
    Stratifex loader(mainPath());
    // The absent optional node "b" removes its element, yet it is still watched, which the
    // "create" step relies on.
    EXPECT_EQ(loadedRoot(loader), "<morvel><include_from/><a>1</a></morvel>");
    // Loading alone does not fire the event.
    EXPECT_FALSE(event->tryWait(0));

    struct Step
    {
        const char * name;
        std::function<void()> change;
        std::string expected;
    };
    const Step steps[] = {
        {"set", [&] { session->set(node("a"), "2"); }, "<morvel><include_from/><a>2</a></morvel>"},
        {"create", [&] { session->create(node("b"), "<c/>", zkutil::CreateMode::Persistent); },
         "<morvel><include_from/><a>2</a><b optional=\"1\"><c/></b></morvel>"},
        {"remove", [&] { session->remove(node("b")); }, "<morvel><include_from/><a>2</a></morvel>"},
    };
    for (const Step & step : steps)
    {
        SCOPED_TRACE(step.name);
        step.change();
        // Each change to a node read by the previous load fires the event once, whether it sets,
        // creates or removes that node. The reload then shows the change.
        EXPECT_TRUE(fired(event));
        EXPECT_EQ(loadedRoot(loader), step.expected);
        EXPECT_FALSE(event->tryWait(0));
    }
}

TEST_F(ZooKeeperIncludesTest, AnExpiredSessionFallsBackToTheSavedCopy)
{
    // Skipped when the helper gives a reason why a saved copy cannot be used.
    if (const std::string why = load_test::whyNoCopyIsTrusted(); !why.empty())
        GTEST_SKIP() << why;
    session->create(node("a"), "1", zkutil::CreateMode::Persistent);
    writeMain("<morvel><include_from/><a from_zk=\"@/a\"/></morvel>");
    Stratifex loader(mainPath());
    loader.setConfigPath(dir.path() + "/");
    // Saves the preprocessed result under "saved". The fallback below reads this copy and names it
    // in its log message.
    loader.savePreprocessedConfig(load(loader), dir.path() + "/saved");
    const std::string copy = dir.path() + "/saved/preprocessed_configs/config.xml";

    /// The server hangs up on a frame beyond its limit of about 1 MiB, which ends the session.
    EXPECT_NE(thrownBy([&] { session->set(node("a"), std::string(1100000, 'x')); }), "nothing");
    ASSERT_TRUE(session->expired());
    // Ending the session fires the watches that the load had set.
    EXPECT_TRUE(fired(event));

    /// The ended session refuses the request before sending it.
    const std::string expired = "Session expired (Session expired): while preprocessing config '" + mainPath() + "'";
    // Without the fallback flag, the load fails on the ended session.
    EXPECT_EQ(thrownBy([&] { load(loader); }), "Coordination::Exception: " + expired);

    {
        const test_support::LogCapture log("Stratifex");
        // With the fallback, the saved copy supplies both the value 1 and the list of nodes, and
        // one message names the copy.
        const Stratifex::LoadedConfig loaded = load(loader, true);
        EXPECT_TRUE(loaded.loaded_from_preprocessed);
        EXPECT_TRUE(loaded.has_zk_includes);
        EXPECT_EQ(loaded.configuration->getString("a"), "1");
        EXPECT_EQ(listedNodes(loaded.preprocessed_xml), std::vector<std::string>{node("a")});
        EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "Error while processing from_zk config includes: " + expired + ". Config will be loaded from preprocessed file: " + copy});
    }

    /// A new session serves the nodes again.
    connect()->set(node("a"), "2");
    // The cache picks up the new session through its lambda and reads 2, the value set over a
    // separate connection.
    session = session->startNewSession();
    const Stratifex::LoadedConfig loaded = load(loader, true);
    EXPECT_FALSE(loaded.loaded_from_preprocessed);
    EXPECT_EQ(loaded.configuration->getString("a"), "2");

    /// And without a saved copy there is nothing to fall back to.
    /// Ending the old session fired the watches it held.
    session = connect();
    EXPECT_TRUE(fired(event));
    // This loader saves no preprocessed copy, so there is nothing to fall back to.
    Stratifex unsaved(mainPath());
    // Fills the cache and sets watches through the fresh session.
    load(unsaved);
    EXPECT_NE(thrownBy([&] { session->set(node("a"), std::string(1100000, 'x')); }), "nothing");
    /// Until the watches report the end, the cache serves what it holds.
    EXPECT_TRUE(fired(event));
    // The fallback is requested but no copy exists, so the load still throws. The message says
    // that nothing was saved.
    EXPECT_EQ(thrownBy([&] { load(unsaved, true); }),
        "Exception: Error while processing from_zk config includes: " + expired + ". No preprocessed config was saved to load instead");
}

}
