/*
 * Checks the error layer under the coordination client: the text and class of each error code, how
 * Coordination::Exception builds its message, which profile counter each construction moves, and
 * what copying, cloning and rethrowing keep. It also checks how root paths are put on and taken
 * off bare paths, requests and responses, and the defaults of the request records. Every test is
 * table-driven or a direct call; none needs a server.
 */
#include <Common/ZooKeeper/IKeeper.h>

#include "ZooKeeperTestHelpers.h"

#include <Common/ProfileEvents.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace DB::ErrorCodes
{
// Every Coordination::Exception reports this DB code from DB::Exception::code(), whatever its
// coordination code.
extern const int KEEPER_EXCEPTION;
}

namespace ProfileEvents
{
// Each construction of a Coordination::Exception adds one to exactly one of these, chosen by the
// class of its code.
extern const Event ZooKeeperUserExceptions;
extern const Event ZooKeeperHardwareExceptions;
extern const Event ZooKeeperOtherExceptions;
}

namespace
{

using namespace Coordination;
using zk_test::throwsKeeperException;

// Codes fall into three groups: the named enumerators have fixed texts, other values at or below
// zero give "unknown error", and positive values are read as system error numbers.
TEST(ErrorMessageTest, EveryErrorHasItsText)
{
    const struct
    {
        int32_t code;
        const char * text;
    } cases[] = {
        {ZOK, "Ok"},
        {ZSYSTEMERROR, "System error"},
        {ZRUNTIMEINCONSISTENCY, "Run time inconsistency"},
        {ZDATAINCONSISTENCY, "Data inconsistency"},
        {ZCONNECTIONLOSS, "Connection loss"},
        {ZMARSHALLINGERROR, "Marshalling error"},
        {ZUNIMPLEMENTED, "Unimplemented"},
        {ZOPERATIONTIMEOUT, "Operation timeout"},
        {ZBADARGUMENTS, "Bad arguments"},
        {ZINVALIDSTATE, "Invalid zhandle state"},
        {ZAPIERROR, "API error"},
        {ZNONODE, "No node"},
        {ZNOAUTH, "Not authenticated"},
        {ZBADVERSION, "Bad version"},
        {ZNOCHILDRENFOREPHEMERALS, "No children for ephemerals"},
        {ZNODEEXISTS, "Node exists"},
        {ZNOTEMPTY, "Not empty"},
        {ZSESSIONEXPIRED, "Session expired"},
        {ZINVALIDCALLBACK, "Invalid callback"},
        {ZINVALIDACL, "Invalid ACL"},
        {ZAUTHFAILED, "Authentication failed"},
        {ZCLOSING, "ZooKeeper is closing"},
        {ZNOTHING, "(not error) no server responses to process"},
        {ZSESSIONMOVED, "Session moved to another server, so operation is ignored"},
    };
    for (const auto & c : cases)
        EXPECT_EQ(errorMessage(c.code), c.text) << "code " << c.code;

    /// The values between the enumerators and beyond them.
    for (int32_t code : {-10, -99, -104, -105, -106, -107, -109, -119, -200, INT_MIN})
        EXPECT_EQ(errorMessage(code), "unknown error") << "code " << code;

    // Positive codes go to strerror; the literal check on 2 also pins the text the constructor
    // test expects for code 2.
    for (int32_t code : {1, 2, 110})
        EXPECT_EQ(errorMessage(code), strerror(code)) << "code " << code;
    EXPECT_EQ(errorMessage(2), "No such file or directory");
}

// User errors are outcomes of node state (no node, bad version, node exists, not empty, children
// of ephemerals); hardware errors concern the connection or session. No row is both, and unknown
// codes such as -10 or 5 are neither.
TEST(ErrorMessageTest, ErrorsAreClassifiedAsUserHardwareOrNeither)
{
    const struct
    {
        int32_t code;
        bool user;
        bool hardware;
    } cases[] = {
        {ZOK, false, false},
        {ZSYSTEMERROR, false, false},
        {ZRUNTIMEINCONSISTENCY, false, false},
        {ZDATAINCONSISTENCY, false, false},
        {ZCONNECTIONLOSS, false, true},
        {ZMARSHALLINGERROR, false, true},
        {ZUNIMPLEMENTED, false, false},
        {ZOPERATIONTIMEOUT, false, true},
        {ZBADARGUMENTS, false, false},
        {ZINVALIDSTATE, false, true},
        {ZAPIERROR, false, false},
        {ZNONODE, true, false},
        {ZNOAUTH, false, false},
        {ZBADVERSION, true, false},
        {ZNOCHILDRENFOREPHEMERALS, true, false},
        {ZNODEEXISTS, true, false},
        {ZNOTEMPTY, true, false},
        {ZSESSIONEXPIRED, false, true},
        {ZINVALIDCALLBACK, false, false},
        {ZINVALIDACL, false, false},
        {ZAUTHFAILED, false, false},
        {ZCLOSING, false, false},
        {ZNOTHING, false, false},
        {ZSESSIONMOVED, false, true},
        {-10, false, false},
        {5, false, false},
    };
    for (const auto & c : cases)
    {
        EXPECT_EQ(isUserError(c.code), c.user) << "code " << c.code;
        EXPECT_EQ(isHardwareError(c.code), c.hardware) << "code " << c.code;
    }
}


// Three forms: message and code gives "message (text)", code alone gives the text, code and path
// gives "text, path: p". displayText() adds the class name in front of the same message.
TEST(KeeperExceptionTest, ConstructorsComposeTheMessage)
{
    const struct
    {
        const char * name;
        // A factory, so that each exception is built inside its own SCOPED_TRACE.
        std::function<Coordination::Exception()> make;
        int32_t code;
        const char * message;
    } cases[] = {
        {"message and code", [] { return Coordination::Exception("Path cannot be empty", ZBADARGUMENTS); }, ZBADARGUMENTS,
         "Path cannot be empty (Bad arguments)"},
        {"code alone", [] { return Coordination::Exception(ZSESSIONEXPIRED); }, ZSESSIONEXPIRED, "Session expired"},
        {"code and path", [] { return Coordination::Exception(ZNONODE, "/a"); }, ZNONODE, "No node, path: /a"},
        {"unknown code", [] { return Coordination::Exception("x", -10); }, -10, "x (unknown error)"},
        {"system error number", [] { return Coordination::Exception(2); }, 2, "No such file or directory"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const Coordination::Exception e = c.make();
        EXPECT_EQ(e.code, c.code);
        // The cast is needed because the public field `code` holds the coordination code and hides
        // DB::Exception's code().
        EXPECT_EQ(static_cast<const DB::Exception &>(e).code(), DB::ErrorCodes::KEEPER_EXCEPTION);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.displayText(), std::string("Coordination::Exception: ") + c.message);
        EXPECT_STREQ(e.name(), "Coordination::Exception");
        EXPECT_STREQ(e.className(), "Coordination::Exception");
    }
}

/// The process counters moved by `action`, as (user, hardware, other).
std::tuple<size_t, size_t, size_t> exceptionsCountedBy(const std::function<void()> & action)
{
    // The counters are process-wide, so an exception built anywhere while `action` runs is counted
    // too.
    auto read = []
    {
        return std::tuple{
            ProfileEvents::global_counters[ProfileEvents::ZooKeeperUserExceptions].load(),
            ProfileEvents::global_counters[ProfileEvents::ZooKeeperHardwareExceptions].load(),
            ProfileEvents::global_counters[ProfileEvents::ZooKeeperOtherExceptions].load()};
    };
    const auto [user, hardware, other] = read();
    action();
    const auto [user_after, hardware_after, other_after] = read();
    // Unsigned differences of the readings taken before and after, e.g. user 40 before and 41
    // after gives 1.
    return {user_after - user, hardware_after - hardware, other_after - other};
}

// ZNOTEMPTY is a user error and ZOPERATIONTIMEOUT a hardware one; ZOK with a path and the unknown
// -10 are neither, so both land in the other counter.
TEST(KeeperExceptionTest, EachConstructionCountsOneKind)
{
    using Counts = std::tuple<size_t, size_t, size_t>;
    EXPECT_EQ(exceptionsCountedBy([] { Coordination::Exception e(ZNOTEMPTY); }), Counts(1, 0, 0));
    EXPECT_EQ(exceptionsCountedBy([] { Coordination::Exception e("m", ZOPERATIONTIMEOUT); }), Counts(0, 1, 0));
    EXPECT_EQ(exceptionsCountedBy([] { Coordination::Exception e(ZOK, "/a"); }), Counts(0, 0, 1));
    EXPECT_EQ(exceptionsCountedBy([] { Coordination::Exception e(-10); }), Counts(0, 0, 1));
}

// Only the constructors from a code count; copying and cloning must keep the code and the composed
// message yet move no counter, hence the zero tuple.
TEST(KeeperExceptionTest, CopiesAndClonesCountNothingAndKeepEverything)
{
    const Coordination::Exception original(ZNONODE, "/a");
    const auto counted = exceptionsCountedBy(
        [&]
        {
            const Coordination::Exception copy(original);
            EXPECT_EQ(copy.code, ZNONODE);
            EXPECT_EQ(copy.message(), "No node, path: /a");

            // clone() hands back an owning Poco::Exception pointer; the dynamic_cast checks that
            // the clone is still a Coordination::Exception and not a sliced base.
            const std::unique_ptr<Poco::Exception> clone(original.clone());
            const auto * keeper_clone = dynamic_cast<const Coordination::Exception *>(clone.get());
            ASSERT_NE(keeper_clone, nullptr);
            EXPECT_EQ(keeper_clone->code, ZNONODE);
            EXPECT_EQ(keeper_clone->message(), "No node, path: /a");
        });
    EXPECT_EQ(counted, std::make_tuple(0u, 0u, 0u));
}

// rethrow() is called through a DB::Exception reference, so it must throw the most derived class,
// which the first catch alone accepts.
TEST(KeeperExceptionTest, RethrowKeepsTheClass)
{
    const Coordination::Exception original(ZNOTEMPTY, "/a");
    const DB::Exception & as_db = original;
    try
    {
        as_db.rethrow();
        FAIL() << "rethrow returned";
    }
    catch (const Coordination::Exception & e)
    {
        EXPECT_EQ(e.code, ZNOTEMPTY);
        EXPECT_EQ(e.message(), "Not empty, path: /a");
    }
    catch (...)
    {
        FAIL() << "rethrown as another class";
    }
}

// getCurrentExceptionCode() gives the DB code KEEPER_EXCEPTION, not ZNONODE.
TEST(KeeperExceptionTest, CurrentExceptionCodeIsTheKeeperCode)
{
    try
    {
        throw Coordination::Exception(ZNONODE);
    }
    catch (...)
    {
        EXPECT_EQ(DB::getCurrentExceptionCode(), DB::ErrorCodes::KEEPER_EXCEPTION);
    }
}


// The root goes in front of the path, except that "/" becomes the root itself with no trailing
// slash; an empty root leaves the path as it is.
TEST(RootPathTest, AddRootPath)
{
    const struct
    {
        std::string path;
        std::string root;
        std::string expected;
    } cases[] = {
        {"/", "/chroot", "/chroot"},
        {"/a", "/chroot", "/chroot/a"},
        {"/a/b", "/x/y", "/x/y/a/b"},
        {"/a", "", "/a"},
        {"/", "", "/"},
    };
    for (const auto & c : cases)
    {
        std::string path = c.path;
        addRootPath(path, c.root);
        EXPECT_EQ(path, c.expected) << c.path << " under '" << c.root << "'";
    }
}

// The checks on the path come before the root is looked at, so an empty or relative path is
// refused with either root, and a refused path is left unchanged.
TEST(RootPathTest, AddRootPathRefusesBadPathsWithOrWithoutRoot)
{
    for (const std::string root : {"", "/chroot"})
    {
        SCOPED_TRACE("root '" + root + "'");
        std::string empty;
        EXPECT_TRUE(throwsKeeperException([&] { addRootPath(empty, root); }, ZBADARGUMENTS, "Path cannot be empty (Bad arguments)"));
        std::string relative = "a/b";
        EXPECT_TRUE(throwsKeeperException(
            [&] { addRootPath(relative, root); }, ZBADARGUMENTS, "Path must begin with / (Bad arguments)"));
        EXPECT_EQ(relative, "a/b");
    }
}

// removeRootPath drops root.size() characters from the front without comparing them. A path equal
// to the root becomes "/"; any other path must be longer than the root, so "/abcdef" (7
// characters, as long as "/chroot") is refused. An empty root leaves even an empty path alone.
TEST(RootPathTest, RemoveRootPath)
{
    const struct
    {
        std::string path;
        std::string root;
        std::optional<std::string> expected; /// nullopt: refused
    } cases[] = {
        {"/chroot/a", "/chroot", "/a"},
        {"/chroot/a/b", "/chroot", "/a/b"},
        /// The root node itself: a watch on it, or a create of "/" under the root.
        {"/chroot", "/chroot", "/"},
        {"/x/y", "/x/y", "/"},
        /// The characters cut off are not compared with the root.
        {"/other/abc", "/chroot", "abc"},
        {"/anything", "", "/anything"},
        {"", "", ""},
        {"/ch", "/chroot", std::nullopt},
        {"", "/chroot", std::nullopt},
        /// As long as the root, but not the root.
        {"/abcdef", "/chroot", std::nullopt},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE("'" + c.path + "' under '" + c.root + "'");
        std::string path = c.path;
        if (c.expected)
        {
            removeRootPath(path, c.root);
            EXPECT_EQ(path, *c.expected);
        }
        else
        {
            EXPECT_TRUE(throwsKeeperException([&] { removeRootPath(path, c.root); }, ZDATAINCONSISTENCY,
                                              "Received path is not longer than root_path (Data inconsistency)"));
        }
    }
}

// A multi request has no path of its own; addRootPath on it prefixes the root to each
// sub-request's path, and "/" under "/chroot" becomes "/chroot".
TEST(RecordTest, RequestsAddressTheirPathAndTakeTheRoot)
{
    auto create = std::make_shared<CreateRequest>();
    create->path = "/a";
    auto remove = std::make_shared<RemoveRequest>();
    remove->path = "/b";
    auto check = std::make_shared<CheckRequest>();
    check->path = "/";

    MultiRequest multi;
    multi.requests = {create, remove, check};
    EXPECT_EQ(multi.getPath(), "");

    multi.addRootPath("/chroot");
    EXPECT_EQ(create->getPath(), "/chroot/a");
    EXPECT_EQ(remove->getPath(), "/chroot/b");
    EXPECT_EQ(check->getPath(), "/chroot");
    EXPECT_EQ(multi.getPath(), "");
}

// removeRootPath changes only the path fields of each response in the multi: path_created loses
// "/chroot", a watch path equal to the root becomes "/", and get data that merely looks like a
// path is not touched.
TEST(RecordTest, ResponsesGiveUpTheRootOfTheirPathsOnly)
{
    auto create = std::make_shared<CreateResponse>();
    create->path_created = "/chroot/a0000000001";
    auto watch = std::make_shared<WatchResponse>();
    watch->path = "/chroot";
    auto get = std::make_shared<GetResponse>();
    get->data = "/chroot/not-a-path";

    MultiResponse multi;
    multi.responses = {create, watch, get};
    multi.removeRootPath("/chroot");

    EXPECT_EQ(create->path_created, "/a0000000001");
    EXPECT_EQ(watch->path, "/");
    EXPECT_EQ(get->data, "/chroot/not-a-path");
}

// A version of -1 matches any version of the node, and a default create makes a persistent,
// non-sequential node with no ACLs. ACL::All is the union of the five permission bits.
TEST(RecordTest, DefaultsAcceptAnyVersionAndMakePersistentNodes)
{
    EXPECT_EQ(RemoveRequest().version, -1);
    EXPECT_EQ(SetRequest().version, -1);
    EXPECT_EQ(CheckRequest().version, -1);
    const CreateRequest create;
    EXPECT_FALSE(create.is_ephemeral);
    EXPECT_FALSE(create.is_sequential);
    EXPECT_TRUE(create.acls.empty());
    EXPECT_EQ(ACL::All, ACL::Read | ACL::Write | ACL::Create | ACL::Delete | ACL::Admin);
    EXPECT_EQ(ErrorResponse().error, ZOK);
}

}
