/*
 * Turns each IKeeper operation into a Call, passes it through record, and builds that operation's
 * response from the Answer the shared Script's answer function returns. The completion callback
 * then runs at once, on the calling thread. record appends the call to script->calls before asking
 * for the answer, so a call whose answer throws is still recorded. A watch is kept in
 * script->watches only when the answer does not throw. Script::ops flattens the recorded calls
 * into "<op> <path>" strings that tests can compare.
 */
#include "ScriptedKeeper.h"

#include <Common/ZooKeeper/KeeperException.h>

namespace zk_test
{

using namespace Coordination;

namespace
{

// Fills only op, path and version. Every other field keeps Call's default, and operations that
// take no version record 0.
Call callOf(const std::string & op, const std::string & path, int32_t version = 0)
{
    Call call;
    call.op = op;
    call.path = path;
    call.version = version;
    return call;
}

}

std::vector<std::string> Script::ops() const
{
    std::vector<std::string> result;
    for (const auto & call : calls)
        result.push_back(call.op + " " + call.path);
    return result;
}

void ScriptedKeeper::create(const std::string & path, const std::string & data, bool is_ephemeral, bool is_sequential, const ACLs & acls, CreateCallback callback)
{
    Call call = callOf("create", path);
    call.data = data;
    call.is_ephemeral = is_ephemeral;
    call.is_sequential = is_sequential;
    // Only the number of ACLs is recorded, not their content.
    call.acls = acls.size();
    const Answer answer = record(call, {});
    CreateResponse response;
    response.error = answer.error;
    // Taken from answer.text, so it is empty unless the script sets it.
    response.path_created = answer.text;
    callback(response);
}

void ScriptedKeeper::remove(const std::string & path, int32_t version, RemoveCallback callback)
{
    const Answer answer = record(callOf("remove", path, version), {});
    RemoveResponse response;
    response.error = answer.error;
    callback(response);
}

void ScriptedKeeper::exists(const std::string & path, ExistsCallback callback, WatchCallback watch)
{
    const Answer answer = record(callOf("exists", path), watch);
    ExistsResponse response;
    response.error = answer.error;
    response.stat = answer.stat;
    callback(response);
}

void ScriptedKeeper::get(const std::string & path, GetCallback callback, WatchCallback watch)
{
    const Answer answer = record(callOf("get", path), watch);
    GetResponse response;
    response.error = answer.error;
    response.data = answer.text;
    response.stat = answer.stat;
    callback(response);
}

void ScriptedKeeper::set(const std::string & path, const std::string & data, int32_t version, SetCallback callback)
{
    Call call = callOf("set", path, version);
    call.data = data;
    const Answer answer = record(call, {});
    SetResponse response;
    response.error = answer.error;
    response.stat = answer.stat;
    callback(response);
}

void ScriptedKeeper::list(const std::string & path, ListCallback callback, WatchCallback watch)
{
    const Answer answer = record(callOf("list", path), watch);
    ListResponse response;
    response.error = answer.error;
    response.names = answer.names;
    response.stat = answer.stat;
    callback(response);
}

void ScriptedKeeper::check(const std::string & path, int32_t version, CheckCallback callback)
{
    const Answer answer = record(callOf("check", path, version), {});
    CheckResponse response;
    response.error = answer.error;
    callback(response);
}

void ScriptedKeeper::multi(const Requests & requests, MultiCallback callback)
{
    // A transaction has no path of its own, so ops() shows it as "multi " with a trailing space.
    Call call = callOf("multi", "");
    call.requests = requests;
    const Answer answer = record(call, {});
    MultiResponse response;
    response.error = answer.error;
    response.responses = answer.responses;
    callback(response);
}

Answer ScriptedKeeper::record(Call call, const WatchCallback & watch)
{
    // Set before the push, so the recorded copy shows whether a watch was passed, even when the
    // answer then throws.
    call.has_watch = static_cast<bool>(watch);
    script->calls.push_back(call);
    // The script's answer function sees the call already appended to script->calls, as its last
    // element.
    Answer answer = script->answer(call);
    // Throwing here leaves the operation before it builds a response, so its callback is never
    // called and the watch is not kept.
    if (answer.throw_code)
        throw Exception(*answer.throw_code);
    if (watch)
        script->watches.push_back(watch);
    return answer;
}

}
