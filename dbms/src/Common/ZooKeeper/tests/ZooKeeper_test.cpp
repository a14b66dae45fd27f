/// The facade over a scripted implementation: every call it makes is recorded and answered with
/// the error and the result a test chooses, so that each form's tolerated codes, its outputs and
/// the batching of removals show without a server.

#include <Common/ZooKeeper/ZooKeeper.h>

/// The configuration loader declares the watch type too: both declarations must agree.
#include <Common/Config/Stratifex.h>

#include "ScriptedKeeper.h"
#include "ZooKeeperTestHelpers.h"

#include <support/DbException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace DB::ErrorCodes
{
extern const int KEEPER_EXCEPTION;
extern const int LOGICAL_ERROR;
}

namespace
{

using namespace Coordination;
using test_support::throwsDbException;
using zk_test::Answer;
using zk_test::Call;
using zk_test::Script;
using zk_test::ScriptedFacade;
using zk_test::throwsKeeperException;

// A bare response carrying only an error code. Scripted multi answers use it, with its index
// matching the request it answers.
ResponsePtr responseWith(int32_t error)
{
    auto response = std::make_shared<ErrorResponse>();
    response->error = error;
    return response;
}

/// A statistics record whose fields all differ from a default one.
Stat distinctStat()
{
    // Fields not set here keep their defaults. expectSameStat compares only the five that are set.
    Stat stat;
    stat.czxid = 11;
    stat.mzxid = 12;
    stat.version = 7;
    stat.numChildren = 3;
    stat.pzxid = 13;
    return stat;
}

// Only the five fields that distinctStat sets are compared. Any other field may differ without a
// failure.
void expectSameStat(const Stat & actual, const Stat & expected)
{
    EXPECT_EQ(actual.czxid, expected.czxid);
    EXPECT_EQ(actual.mzxid, expected.mzxid);
    EXPECT_EQ(actual.version, expected.version);
    EXPECT_EQ(actual.numChildren, expected.numChildren);
    EXPECT_EQ(actual.pzxid, expected.pzxid);
}

// Every test gets a fresh script and facade. Since the facade holds the shared script, replacing
// script->answer takes effect on the next call. `script` must stay declared before `zk`, because
// members are initialized in declaration order and zk is built from it.
class FacadeTest : public testing::Test
{
protected:
    /// Every call is answered with `error`; a multi with one response that carries it.
    void answerEverything(int32_t error)
    {
        // The multi answer holds exactly one response, carrying the error, so a failed one-request
        // transaction names Op #0.
        script->answer = [error](const Call &)
        {
            Answer answer;
            answer.error = error;
            answer.responses = {responseWith(error)};
            return answer;
        };
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    ScriptedFacade zk{script};
};


// The codes each form is tried with. A code in the form's `returned` set must come back; every
// other code must be thrown.
const std::vector<int32_t> all_codes = {
    ZOK,
    ZNONODE,
    ZBADVERSION,
    ZNOCHILDRENFOREPHEMERALS,
    ZNODEEXISTS,
    ZNOTEMPTY,
    ZSESSIONEXPIRED,
    ZCONNECTIONLOSS,
    ZOPERATIONTIMEOUT,
    ZMARSHALLINGERROR,
    ZNOAUTH,
    ZBADARGUMENTS,
};

// The message of a thrown error that names the path. For example, ZNONODE gives "No node, path:
// /n".
std::string withPath(int32_t code)
{
    return errorMessage(code) + ", path: /n";
}

// Table-driven: each form is run once for each of the codes in all_codes, and the outcome is
// checked against that form's row.
TEST_F(FacadeTest, EachFormReturnsItsCodesAndThrowsTheRest)
{
    using ReportedCode = std::optional<int32_t>; /// none for a form that returns nothing
    // `call` returns the code the form reports, or nothing when the form returns no code.
    // `message` builds the text a thrown error must carry, and defaults to withPath.
    struct Form
    {
        const char * name;
        std::set<int32_t> returned;
        std::function<ReportedCode(zkutil::ZooKeeper &)> call;
        std::function<std::string(int32_t)> message = withPath;
    };
    // For these codes a failed multi names the failing operation. All other codes keep the plain
    // error message.
    const std::vector<int32_t> user_errors = {ZNONODE, ZBADVERSION, ZNOCHILDRENFOREPHEMERALS, ZNODEEXISTS, ZNOTEMPTY};
    // One request, so the single response from answerEverything lines up with it.
    const Requests one_check = {zkutil::makeCheckRequest("/n", 1)};

    const std::vector<Form> forms = {
        {"tryCreate", {ZOK, ZNONODE, ZNODEEXISTS, ZNOCHILDRENFOREPHEMERALS},
         [](auto & f) { return f.tryCreate("/n", "d", zkutil::CreateMode::Persistent); }},
        {"create", {ZOK}, [](auto & f) { f.create("/n", "d", zkutil::CreateMode::Persistent); return ReportedCode(); }},
        {"createIfNotExists", {ZOK, ZNODEEXISTS}, [](auto & f) { f.createIfNotExists("/n", "d"); return ReportedCode(); }},
        {"tryRemove", {ZOK, ZNONODE, ZBADVERSION, ZNOTEMPTY}, [](auto & f) { return f.tryRemove("/n", 3); }},
        {"remove", {ZOK}, [](auto & f) { f.remove("/n", 3); return ReportedCode(); }},
        {"exists", {ZOK, ZNONODE}, [](auto & f) { return f.exists("/n") ? ZOK : ZNONODE; }},
        {"tryGet", {ZOK, ZNONODE},
         [](auto & f)
         {
             std::string res;
             // A sentinel, so a form that never writes the code would fail the equality below.
             int32_t code = 12345;
             const bool found = f.tryGet("/n", res, nullptr, nullptr, &code);
             // tryGet's boolean and its reported code must agree: true exactly when the code is
             // ZOK.
             EXPECT_EQ(found, code == ZOK);
             return code;
         }},
        {"get", {ZOK}, [](auto & f) { f.get("/n"); return ReportedCode(); },
         [](int32_t code) { return code == ZNONODE ? "Can't get data for node /n: node doesn't exist (No node)" : withPath(code); }},
        {"trySet", {ZOK, ZNONODE, ZBADVERSION}, [](auto & f) { return f.trySet("/n", "d", 3); }},
        {"set", {ZOK}, [](auto & f) { f.set("/n", "d", 3); return ReportedCode(); }},
        {"tryGetChildren", {ZOK, ZNONODE},
         [](auto & f)
         {
             zkutil::Strings res;
             return f.tryGetChildren("/n", res);
         }},
        {"getChildren", {ZOK}, [](auto & f) { f.getChildren("/n"); return ReportedCode(); }},
        {"createOrUpdate", {ZOK}, [](auto & f) { f.createOrUpdate("/n", "d", zkutil::CreateMode::Persistent); return ReportedCode(); }},
        {"tryMulti", {ZOK, ZNONODE, ZBADVERSION, ZNOCHILDRENFOREPHEMERALS, ZNODEEXISTS, ZNOTEMPTY},
         [&](auto & f)
         {
             Responses responses;
             return f.tryMulti(one_check, responses);
         },
         [](int32_t code) { return errorMessage(code); }},
        {"multi", {ZOK}, [&](auto & f) { f.multi(one_check); return ReportedCode(); },
         [&](int32_t code)
         {
             // User errors become a transaction failure naming op 0 and its path. For example,
             // ZNONODE gives "Transaction failed (No node): Op #0, path: /n".
             if (std::count(user_errors.begin(), user_errors.end(), code))
                 return "Transaction failed (" + errorMessage(code) + "): Op #0, path: /n";
             return errorMessage(code);
         }},
        {"tryMultiNoThrow", {all_codes.begin(), all_codes.end()},
         [&](auto & f)
         {
             Responses responses;
             return f.tryMultiNoThrow(one_check, responses);
         }},
    };

    for (const auto & form : forms)
    {
        for (int32_t code : all_codes)
        {
            SCOPED_TRACE(std::string(form.name) + " answered " + errorMessage(code));
            // The answer is replaced before each call, since every form sends its requests through
            // the same script.
            answerEverything(code);
            if (form.returned.count(code))
            {
                ReportedCode reported;
                // ASSERT ends the whole test at the first unexpected throw. An EXPECT would run on
                // with `reported` unset.
                ASSERT_NO_THROW(reported = form.call(zk));
                // Forms that return nothing only need to not throw.
                if (reported)
                {
                    EXPECT_EQ(*reported, code);
                }
            }
            else
                EXPECT_TRUE(throwsKeeperException([&] { form.call(zk); }, code, form.message(code)));
        }
    }
}

TEST_F(FacadeTest, SuccessFillsTheOutputs)
{
    script->answer = [](const Call & call)
    {
        Answer answer;
        answer.stat = distinctStat();
        // create yields the path the implementation chose, which differs from the requested one
        // for a sequential node. Every other call gets "data".
        answer.text = call.op == "create" ? "/n0000000004" : "data";
        // Names are given unsorted, to show the listing is passed on in the order received.
        answer.names = {"b", "a"};
        return answer;
    };

    EXPECT_EQ(zk.create("/n", "d", zkutil::CreateMode::PersistentSequential), "/n0000000004");

    Stat stat;
    EXPECT_EQ(zk.get("/n", &stat), "data");
    expectSameStat(stat, distinctStat());

    // The record is reset before each call, so a match proves that call wrote it.
    stat = {};
    EXPECT_TRUE(zk.exists("/n", &stat));
    expectSameStat(stat, distinctStat());

    stat = {};
    zk.set("/n", "d", -1, &stat);
    expectSameStat(stat, distinctStat());

    // The prefilled "old" must be replaced, not appended to.
    zkutil::Strings children = {"old"};
    stat = {};
    EXPECT_EQ(zk.tryGetChildren("/n", children, &stat), ZOK);
    EXPECT_EQ(children, (zkutil::Strings{"b", "a"}));
    expectSameStat(stat, distinctStat());
}

TEST_F(FacadeTest, FailureLeavesTheOutputsAsTheyWere)
{
    script->answer = [](const Call & call)
    {
        Answer answer;
        // Each op gets an error its try-form reports rather than throws: set gets ZBADVERSION,
        // create gets ZNODEEXISTS, and the rest get ZNONODE. The answer still carries a record,
        // text and names, so any write to an output would show.
        answer.error = call.op == "set" ? ZBADVERSION : call.op == "create" ? ZNODEEXISTS : ZNONODE;
        answer.stat = distinctStat();
        answer.text = "not for the caller";
        answer.names = {"not", "for", "the", "caller"};
        return answer;
    };
    // Only version is set; the remaining compared fields stay at their defaults.
    const Stat untouched{.version = 42};

    std::string res = "kept";
    Stat stat = untouched;
    // A sentinel that tryGet must overwrite with the reported code.
    int32_t code = 12345;
    EXPECT_FALSE(zk.tryGet("/n", res, &stat, nullptr, &code));
    EXPECT_EQ(code, ZNONODE);
    EXPECT_EQ(res, "kept");
    expectSameStat(stat, untouched);

    // exists reports a missing node as false, with no throw.
    EXPECT_FALSE(zk.exists("/n", &stat));
    expectSameStat(stat, untouched);

    EXPECT_EQ(zk.trySet("/n", "d", 5, &stat), ZBADVERSION);
    expectSameStat(stat, untouched);

    std::string path_created = "kept";
    EXPECT_EQ(zk.tryCreate("/n", "d", zkutil::CreateMode::Persistent, path_created), ZNODEEXISTS);
    EXPECT_EQ(path_created, "kept");

    zkutil::Strings children = {"kept"};
    EXPECT_EQ(zk.tryGetChildren("/n", children, &stat), ZNONODE);
    EXPECT_EQ(children, zkutil::Strings{"kept"});
    expectSameStat(stat, untouched);

    /// A code that is thrown is not reported through return_code first.
    answerEverything(ZSESSIONEXPIRED);
    // ZSESSIONEXPIRED is not one of tryGet's reported codes, so the call throws and the sentinel
    // must stay unchanged.
    code = 12345;
    EXPECT_THROW(zk.tryGet("/n", res, &stat, nullptr, &code), Exception);
    EXPECT_EQ(code, 12345);
}

// Checks that the facade's create and makeCreateRequest map each of the four modes to the same
// ephemeral and sequential flags, with no ACLs.
TEST_F(FacadeTest, CreateModeSelectsTheNodeKind)
{
    struct Case
    {
        int mode;
        bool is_ephemeral;
        bool is_sequential;
    };
    const Case cases[] = {
        {zkutil::CreateMode::Persistent, false, false},
        {zkutil::CreateMode::Ephemeral, true, false},
        {zkutil::CreateMode::PersistentSequential, false, true},
        {zkutil::CreateMode::EphemeralSequential, true, true},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        // Cleared per case so that calls[0] is this case's create.
        script->calls.clear();
        zk.create("/n", "data", c.mode);
        ASSERT_EQ(script->calls.size(), 1u);
        const Call & call = script->calls[0];
        EXPECT_EQ(call.path, "/n");
        EXPECT_EQ(call.data, "data");
        EXPECT_EQ(call.is_ephemeral, c.is_ephemeral);
        EXPECT_EQ(call.is_sequential, c.is_sequential);
        EXPECT_EQ(call.acls, 0u);

        const auto request = std::dynamic_pointer_cast<CreateRequest>(zkutil::makeCreateRequest("/n", "data", c.mode));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->path, "/n");
        EXPECT_EQ(request->data, "data");
        EXPECT_EQ(request->is_ephemeral, c.is_ephemeral);
        EXPECT_EQ(request->is_sequential, c.is_sequential);
        EXPECT_TRUE(request->acls.empty());
    }
}

TEST_F(FacadeTest, WatchEventIsSetWhenTheWatchFires)
{
    const std::vector<std::pair<const char *, std::function<void(const zkutil::EventPtr &)>>> watching = {
        {"exists", [&](const zkutil::EventPtr & event) { zk.exists("/n", nullptr, event); }},
        {"get", [&](const zkutil::EventPtr & event) { zk.get("/n", nullptr, event); }},
        {"tryGet", [&](const zkutil::EventPtr & event) { std::string res; zk.tryGet("/n", res, nullptr, event); }},
        {"getChildren", [&](const zkutil::EventPtr & event) { zk.getChildren("/n", nullptr, event); }},
        {"tryGetChildren", [&](const zkutil::EventPtr & event) { zkutil::Strings res; zk.tryGetChildren("/n", res, nullptr, event); }},
    };
    for (const auto & [name, call] : watching)
    {
        SCOPED_TRACE(name);
        script->calls.clear();
        script->watches.clear();

        // A null event must register no watch.
        call(nullptr);
        ASSERT_EQ(script->calls.size(), 1u);
        EXPECT_FALSE(script->calls[0].has_watch);

        const auto event = std::make_shared<Poco::Event>();
        // With an event one watch is recorded, and the event stays unset until that watch's
        // callback runs.
        call(event);
        ASSERT_EQ(script->watches.size(), 1u);
        EXPECT_FALSE(event->tryWait(0));

        /// Whatever the notification says: the end of the session fires it as well.
        WatchResponse notification;
        notification.type = SESSION;
        notification.state = EXPIRED_SESSION;
        notification.error = ZSESSIONEXPIRED;
        // Calling the recorded callback directly stands for the notification arriving.
        script->watches[0](notification);
        EXPECT_TRUE(event->tryWait(0));
    }

    /// A watch callback of the caller is handed over as it is.
    script->watches.clear();
    std::vector<std::string> fired;
    // A caller's own callback must be recorded as given and receive the notification's fields,
    // here its path.
    zk.existsWatch("/n", nullptr, [&](const WatchResponse & response) { fired.push_back(response.path); });
    ASSERT_EQ(script->watches.size(), 1u);
    WatchResponse notification;
    notification.path = "/n";
    script->watches[0](notification);
    EXPECT_EQ(fired, std::vector<std::string>{"/n"});
}

// throw_code makes the scripted implementation throw instead of answering. Every form here,
// try-forms included, must let that exception out.
TEST_F(FacadeTest, CallThatCannotBeQueuedThrowsFromEveryForm)
{
    script->answer = [](const Call &)
    {
        Answer answer;
        answer.throw_code = ZSESSIONEXPIRED;
        return answer;
    };
    std::string res;
    zkutil::Strings children;
    Responses responses;
    const Requests ops = {zkutil::makeRemoveRequest("/n", -1)};

    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"tryCreate", [&] { zk.tryCreate("/n", "", zkutil::CreateMode::Persistent); }},
        {"tryRemove", [&] { zk.tryRemove("/n"); }},
        {"exists", [&] { zk.exists("/n"); }},
        {"tryGet", [&] { zk.tryGet("/n", res); }},
        {"trySet", [&] { zk.trySet("/n", ""); }},
        {"tryGetChildren", [&] { zk.tryGetChildren("/n", children); }},
        {"tryRemoveRecursive", [&] { zk.tryRemoveRecursive("/n"); }},
        {"tryMulti", [&] { zk.tryMulti(ops, responses); }},
        {"multi", [&] { zk.multi(ops); }},
    };
    for (const auto & [name, call] : calls)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(throwsKeeperException(call, ZSESSIONEXPIRED, "Session expired"));
    }

    // tryMultiNoThrow turns the same failure into its return value.
    EXPECT_EQ(zk.tryMultiNoThrow(ops, responses), ZSESSIONEXPIRED);
}

// An empty request list sends nothing. The prefilled responses keep their size of one, so they are
// left as they were.
TEST_F(FacadeTest, EmptyTransactionIsNotSent)
{
    Responses responses = {responseWith(ZOK)};
    EXPECT_TRUE(zk.multi({}).empty());
    EXPECT_EQ(zk.tryMulti({}, responses), ZOK);
    EXPECT_EQ(zk.tryMultiNoThrow({}, responses), ZOK);
    EXPECT_EQ(responses.size(), 1u);
    EXPECT_TRUE(script->calls.empty());
}

TEST_F(FacadeTest, FailedTransactionNamesItsFirstFailedOperation)
{
    const Requests ops = {
        zkutil::makeCreateRequest("/t/a", "", zkutil::CreateMode::Persistent),
        zkutil::makeCreateRequest("/t/b", "", zkutil::CreateMode::Persistent),
        zkutil::makeSetRequest("/t/c", "x", 2),
    };
    script->answer = [](const Call &)
    {
        Answer answer;
        answer.error = ZNODEEXISTS;
        // Every response is built as ZRUNTIMEINCONSISTENCY and the first is then reset to ZOK.
        // That leaves index 1, the only response carrying ZNODEEXISTS, as the failed operation.
        answer.responses = {responseWith(ZRUNTIMEINCONSISTENCY), responseWith(ZNODEEXISTS), responseWith(ZRUNTIMEINCONSISTENCY)};
        answer.responses[0]->error = ZOK;
        return answer;
    };

    try
    {
        zk.multi(ops);
        FAIL() << "did not throw";
    }
    catch (const zkutil::KeeperMultiException & e)
    {
        EXPECT_EQ(e.failed_op_index, 1u);
        EXPECT_EQ(e.code, ZNODEEXISTS);
        EXPECT_EQ(static_cast<const DB::Exception &>(e).code(), DB::ErrorCodes::KEEPER_EXCEPTION);
        EXPECT_EQ(e.message(), "Transaction failed (Node exists): Op #1, path: /t/b");
        EXPECT_EQ(e.displayText(), "Coordination::Exception: Transaction failed (Node exists): Op #1, path: /t/b");
        EXPECT_EQ(e.getPathForFirstFailedOp(), "/t/b");
        EXPECT_EQ(e.requests, ops);
        EXPECT_EQ(e.responses.size(), 3u);

        /// A copy is a Coordination::Exception, so the shell's handler prints it.
        const std::unique_ptr<Poco::Exception> clone(e.clone());
        EXPECT_NE(dynamic_cast<const Exception *>(clone.get()), nullptr);
    }

    // tryMulti reports the same failure as a code and fills one response per request. Together
    // with the multi above, the script records two calls.
    Responses responses;
    EXPECT_EQ(zk.tryMulti(ops, responses), ZNODEEXISTS);
    EXPECT_EQ(responses.size(), 3u);
    ASSERT_EQ(script->calls.size(), 2u);
    EXPECT_EQ(script->calls[0].requests, ops);
}

// Constructing KeeperMultiException without an identifiable failed operation throws a
// DB::Exception with LOGICAL_ERROR. This covers no responses, no failing response, and a code that
// is not a user error.
TEST_F(FacadeTest, TransactionWithoutFailedOperationIsALogicalError)
{
    struct Case
    {
        const char * name;
        int32_t code;
        Responses responses;
        const char * message;
    };
    const Case cases[] = {
        {"no responses", ZNONODE, {}, "Responses for multi transaction is empty"},
        {"none failed", ZNONODE, {responseWith(ZOK), responseWith(ZOK)}, "There is no failed OpResult"},
        {"not a user error", ZCONNECTIONLOSS, {responseWith(ZOK)},
         "There are no failed OPs because 'Connection loss' is not valid response code for that"},
    };
    const Requests ops = {zkutil::makeRemoveRequest("/a", -1), zkutil::makeRemoveRequest("/b", -1)};
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        // The exception is built as a temporary; only its constructor's throw is checked.
        EXPECT_TRUE(throwsDbException([&] { zkutil::KeeperMultiException(c.code, ops, c.responses); }, DB::ErrorCodes::LOGICAL_ERROR, c.message));
    }

    /// Through the facade: the same DB::Exception instead of the transaction's.
    script->answer = [](const Call &)
    {
        Answer answer;
        answer.error = ZNOTEMPTY;
        answer.responses = {responseWith(ZOK), responseWith(ZOK)};
        return answer;
    };
    EXPECT_TRUE(throwsDbException([&] { zk.multi(ops); }, DB::ErrorCodes::LOGICAL_ERROR, "There is no failed OpResult"));
}

TEST_F(FacadeTest, NonCoordinationExceptionPassesTryMultiNoThrow)
{
    const Requests ops = {zkutil::makeRemoveRequest("/a", -1)};
    // The implementation throws a DB::Exception, not a coordination error.
    script->answer = [](const Call &) -> Answer { throw DB::Exception("refused", DB::ErrorCodes::LOGICAL_ERROR); };
    Responses responses;
    // tryMultiNoThrow turns only coordination errors into codes, so this exception passes out
    // unchanged.
    EXPECT_TRUE(throwsDbException([&] { zk.tryMultiNoThrow(ops, responses); }, DB::ErrorCodes::LOGICAL_ERROR, "refused"));
}

TEST_F(FacadeTest, CreateAncestorsCreatesEveryPrefixButThePath)
{
    struct Case
    {
        std::string path;
        std::vector<std::string> created;
    };
    // A trailing slash adds no extra step, and "/" or a top-level node has no ancestor to create.
    // The expected lists are "op path" strings.
    const Case cases[] = {
        {"/a/b/c", {"create /a", "create /a/b"}},
        {"/a", {}},
        {"/", {}},
        {"/a/b/", {"create /a", "create /a/b"}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.path);
        script->calls.clear();
        zk.createAncestors(c.path);
        EXPECT_EQ(script->ops(), c.created);
        for (const auto & call : script->calls)
        {
            EXPECT_EQ(call.data, "");
            EXPECT_FALSE(call.is_ephemeral);
            EXPECT_FALSE(call.is_sequential);
        }
    }

    /// Existing ancestors are passed quietly; the first other failure ends it.
    script->calls.clear();
    script->answer = [](const Call & call)
    {
        Answer answer;
        // /a already existing is passed over. /a/b's ZNOAUTH is thrown with its path, so /a/b/c is
        // never attempted.
        answer.error = call.path == "/a" ? ZNODEEXISTS : call.path == "/a/b" ? ZNOAUTH : ZOK;
        return answer;
    };
    EXPECT_TRUE(throwsKeeperException([&] { zk.createAncestors("/a/b/c/d"); }, ZNOAUTH, "Not authenticated, path: /a/b"));
    EXPECT_EQ(script->ops(), (std::vector<std::string>{"create /a", "create /a/b"}));
}

TEST_F(FacadeTest, CreateOrUpdateCreatesOnlyAMissingNode)
{
    struct Case
    {
        const char * name;
        int32_t set_error;
        int32_t create_error;
        std::vector<std::string> calls;
        std::optional<std::string> thrown;
    };
    // set is tried first; create follows only when set reports ZNONODE. A create that then finds
    // the node is thrown, with no second set.
    const Case cases[] = {
        {"existing", ZOK, ZOK, {"set /n"}, {}},
        {"missing", ZNONODE, ZOK, {"set /n", "create /n"}, {}},
        {"created meanwhile", ZNONODE, ZNODEEXISTS, {"set /n", "create /n"}, "Node exists, path: /n"},
        {"set refused", ZBADVERSION, ZOK, {"set /n"}, "Bad version, path: /n"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        script->calls.clear();
        script->answer = [&](const Call & call)
        {
            Answer answer;
            answer.error = call.op == "set" ? c.set_error : c.create_error;
            return answer;
        };
        if (c.thrown)
            EXPECT_TRUE(throwsKeeperException([&] { zk.createOrUpdate("/n", "v", zkutil::CreateMode::EphemeralSequential); },
                                              c.set_error == ZOK || c.set_error == ZNONODE ? c.create_error : c.set_error, *c.thrown));
        else
            zk.createOrUpdate("/n", "v", zkutil::CreateMode::EphemeralSequential);
        EXPECT_EQ(script->ops(), c.calls);
        // The first call is always the set, with version -1 and the new value.
        EXPECT_EQ(script->calls[0].version, -1);
        EXPECT_EQ(script->calls[0].data, "v");
        if (c.calls.size() == 2)
        {
            EXPECT_EQ(script->calls[1].data, "v");
            // The create uses the caller's mode, here ephemeral and sequential.
            EXPECT_TRUE(script->calls[1].is_ephemeral);
            EXPECT_TRUE(script->calls[1].is_sequential);
        }
    }
}


/// A tree of nodes that the scripted implementation lists; everything else succeeds.
class RemovalTest : public FacadeTest
{
protected:
    void SetUp() override
    {
        // A path in `tree` lists its names. A path in `missing` fails listing with ZNONODE, and
        // any other path lists as a childless leaf. Removals answer remove_error.
        script->answer = [this](const Call & call)
        {
            Answer answer;
            if (call.op == "list")
            {
                const auto it = tree.find(call.path);
                if (it == tree.end())
                    answer.error = missing.count(call.path) ? ZNONODE : ZOK;
                else
                    answer.names = it->second;
            }
            // The first response of each multi carries multi_error and the rest are ZOK, so a
            // failing batch names its op 0.
            if (call.op == "multi")
            {
                answer.error = multi_error;
                for (size_t i = 0; i < call.requests.size(); ++i)
                    answer.responses.push_back(responseWith(i == 0 ? multi_error : ZOK));
            }
            if (call.op == "remove")
                answer.error = remove_error;
            return answer;
        };
    }

    /// The paths of the removal requests of each transaction sent.
    std::vector<std::vector<std::string>> transactions() const
    {
        // Each multi call must hold only unconditional removals (version -1). Any other request
        // fails the test and is skipped.
        std::vector<std::vector<std::string>> result;
        for (const auto & call : script->calls)
        {
            if (call.op != "multi")
                continue;
            result.emplace_back();
            for (const auto & request : call.requests)
            {
                const auto remove = std::dynamic_pointer_cast<RemoveRequest>(request);
                EXPECT_TRUE(remove);
                if (!remove)
                    continue;
                EXPECT_EQ(remove->version, -1);
                result.back().push_back(remove->path);
            }
        }
        return result;
    }

    std::vector<std::string> callsExcept(const std::string & op) const
    {
        // Calls as "op path" strings, leaving out one op. A multi has no path, so it shows as
        // "multi ".
        std::vector<std::string> result;
        for (const auto & call : script->calls)
            if (call.op != op)
                result.push_back(call.op + " " + call.path);
        return result;
    }

    // Child names per path, in listing order.
    std::map<std::string, std::vector<std::string>> tree;
    std::set<std::string> missing;
    int32_t multi_error = ZOK;
    int32_t remove_error = ZOK;
};

// 250 children c1000 to c1249. Three batches are expected: two of MULTI_BATCH_SIZE and then 50,
// which matches 2 × 100 + 50 with a size of 100. The first batch runs backward from c1249 to
// c1150.
TEST_F(RemovalTest, WideNodeIsRemovedInBatchesFromTheEndOfTheListing)
{
    std::vector<std::string> names;
    for (int i = 0; i < 250; ++i)
        names.push_back(std::string("c").append(std::to_string(1000 + i)));
    tree["/p"] = names;

    zk.removeRecursive("/p");

    const auto batches = transactions();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), zkutil::MULTI_BATCH_SIZE);
    EXPECT_EQ(batches[1].size(), zkutil::MULTI_BATCH_SIZE);
    EXPECT_EQ(batches[2].size(), 50u);
    EXPECT_EQ(batches[0].front(), "/p/c1249");
    EXPECT_EQ(batches[0].back(), "/p/c1150");
    EXPECT_EQ(batches[1].front(), "/p/c1149");
    EXPECT_EQ(batches[2].back(), "/p/c1000");
    ASSERT_FALSE(script->calls.empty());
    // The node itself goes last, through a plain remove with version -1.
    EXPECT_EQ(script->calls.back().op + " " + script->calls.back().path, "remove /p");
    EXPECT_EQ(script->calls.back().version, -1);
}

TEST_F(RemovalTest, SubtreeOfAChildIsGoneBeforeTheChildsBatch)
{
    tree["/p"] = {"a", "b"};
    tree["/p/a"] = {"x"};
    tree["/p/a/x"] = {"y"};

    zk.removeRecursive("/p");

    // a's deepest descendant is removed first, then x. The batch holding b and a comes last, taken
    // from the end of the listing.
    EXPECT_EQ(transactions(), (std::vector<std::vector<std::string>>{{"/p/a/x/y"}, {"/p/a/x"}, {"/p/b", "/p/a"}}));
    EXPECT_EQ(script->ops().back(), "remove /p");
}

TEST_F(RemovalTest, RemovalEndsAsTheNodeIs)
{
    /// A leaf: no transaction at all.
    zk.removeRecursive("/leaf");
    EXPECT_EQ(script->ops(), (std::vector<std::string>{"list /leaf", "remove /leaf"}));

    /// Missing: the listing fails, nothing is removed.
    script->calls.clear();
    missing.insert("/gone");
    EXPECT_TRUE(throwsKeeperException([&] { zk.removeRecursive("/gone"); }, ZNONODE, "No node, path: /gone"));
    EXPECT_EQ(script->ops(), std::vector<std::string>{"list /gone"});

    script->calls.clear();
    // /gone still lists as missing. The tolerant form nevertheless attempts the remove, and its
    // ZNONODE passes quietly.
    remove_error = ZNONODE;
    zk.tryRemoveRecursive("/gone");
    EXPECT_EQ(script->ops(), (std::vector<std::string>{"list /gone", "remove /gone"}));

    /// The root's children are "/a", not "//a".
    script->calls.clear();
    // The root's listing must yield "/a" and "/b" rather than paths with a double slash.
    tree["/"] = {"a", "b"};
    zk.removeChildren("/");
    EXPECT_EQ(transactions(), (std::vector<std::vector<std::string>>{{"/b", "/a"}}));
}

TEST_F(RemovalTest, ThrowingFormsStopAtAFailedBatch)
{
    tree["/p"] = {"a", "b"};
    multi_error = ZNOTEMPTY;
    // The batch starts at the end of the listing, so op 0 is /p/b. Both throwing forms stop at the
    // failed batch and never remove /p.
    EXPECT_TRUE(throwsKeeperException([&] { zk.removeChildren("/p"); }, ZNOTEMPTY, "Transaction failed (Not empty): Op #0, path: /p/b"));
    EXPECT_TRUE(throwsKeeperException([&] { zk.removeRecursive("/p"); }, ZNOTEMPTY, "Transaction failed (Not empty): Op #0, path: /p/b"));
    EXPECT_EQ(callsExcept("list"), (std::vector<std::string>{"multi ", "multi "}));
}

TEST_F(RemovalTest, TolerantFormFallsBackToSingleRemovals)
{
    tree["/p"] = {"a", "b", "c"};
    multi_error = ZNOTEMPTY;
    remove_error = ZNOTEMPTY;

    zk.tryRemoveRecursive("/p");

    // After the failed batch, children are removed one by one from the end of the listing, then /p
    // itself. Every ZNOTEMPTY from these removals passes quietly.
    EXPECT_EQ(callsExcept("list"), (std::vector<std::string>{"multi ", "remove /p/c", "remove /p/b", "remove /p/a", "remove /p"}));

    /// A lost connection is not a change of the tree: it ends the call.
    script->calls.clear();
    // A lost connection is thrown after the single failed batch, with no single removals.
    multi_error = ZCONNECTIONLOSS;
    EXPECT_TRUE(throwsKeeperException([&] { zk.tryRemoveRecursive("/p"); }, ZCONNECTIONLOSS, "Connection loss"));
    EXPECT_EQ(callsExcept("list"), std::vector<std::string>{"multi "});
}

}
