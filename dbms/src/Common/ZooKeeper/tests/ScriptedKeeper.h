#pragma once

#include <Common/ZooKeeper/IKeeper.h>
#include <Common/ZooKeeper/ZooKeeper.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// A scripted stand-in for a coordination session: every call the facade makes is recorded and
/// answered at once, on the calling thread, with what the test's script chooses; the watches it is
/// given are kept for the test to fire. The script is not locked: one thread calls the facade.

namespace zk_test
{

/// One call the facade made on its implementation.
struct Call
{
    std::string op;
    std::string path;
    std::string data;
    int32_t version = 0;
    bool is_ephemeral = false;
    bool is_sequential = false;
    size_t acls = 0;
    bool has_watch = false;
    Coordination::Requests requests;
};

/// What the implementation answers to one call.
struct Answer
{
    int32_t error = Coordination::ZOK;
    std::string text; /// the data of a get, the path of a create
    Coordination::Stat stat;
    std::vector<std::string> names;
    Coordination::Responses responses;
    /// When set, the call itself throws Coordination::Exception with this code, as one that
    /// cannot be queued does; the callback is then never called.
    std::optional<int32_t> throw_code;
};

struct Script
{
    std::function<Answer(const Call &)> answer = [](const Call &) { return Answer{}; };
    std::vector<Call> calls;
    std::vector<Coordination::WatchCallback> watches;

    /// "<op> <path>" of each call, in order.
    std::vector<std::string> ops() const;
};

/// Answers every call at once, on the calling thread, from the script.
class ScriptedKeeper : public Coordination::IKeeper
{
public:
    explicit ScriptedKeeper(std::shared_ptr<Script> script_) : script(std::move(script_)) {}

    bool isExpired() const override { return false; }
    int64_t getSessionID() const override { return 0; }

    void create(
        const std::string & path,
        const std::string & data,
        bool is_ephemeral,
        bool is_sequential,
        const Coordination::ACLs & acls,
        Coordination::CreateCallback callback) override;
    void remove(const std::string & path, int32_t version, Coordination::RemoveCallback callback) override;
    void exists(const std::string & path, Coordination::ExistsCallback callback, Coordination::WatchCallback watch) override;
    void get(const std::string & path, Coordination::GetCallback callback, Coordination::WatchCallback watch) override;
    void set(const std::string & path, const std::string & data, int32_t version, Coordination::SetCallback callback) override;
    void list(const std::string & path, Coordination::ListCallback callback, Coordination::WatchCallback watch) override;
    void check(const std::string & path, int32_t version, Coordination::CheckCallback callback) override;
    void multi(const Coordination::Requests & requests, Coordination::MultiCallback callback) override;

private:
    Answer record(Call call, const Coordination::WatchCallback & watch);

    std::shared_ptr<Script> script;
};

class ScriptedFacade : public zkutil::ZooKeeper
{
public:
    explicit ScriptedFacade(std::shared_ptr<Script> script) : ZooKeeper(std::make_unique<ScriptedKeeper>(std::move(script))) {}
};

}
