#pragma once

#include <Common/ZooKeeper/ZooKeeperImpl.h>


#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

/// What the tests of the session share: sessions with short time-outs, and the collection of
/// callbacks. Collections may be
/// filled by any thread.

namespace zk_test
{

using namespace std::chrono_literals;

inline Poco::Timespan milliseconds(int64_t ms)
{
    return Poco::Timespan(ms * 1000);
}

/// A loopback address whose port nobody listens on.
Poco::Net::SocketAddress deadAddress();

struct SessionOptions
{
    std::string root;
    std::string auth_scheme;
    std::string auth_data;
    int64_t session_timeout_ms = 20000;
    int64_t operation_timeout_ms = 5000;

    SessionOptions & withRoot(std::string root_)
    {
        root = std::move(root_);
        return *this;
    }
    SessionOptions & withAuth(std::string scheme, std::string data)
    {
        auth_scheme = std::move(scheme);
        auth_data = std::move(data);
        return *this;
    }
    SessionOptions & withSessionTimeout(int64_t ms)
    {
        session_timeout_ms = ms;
        return *this;
    }
    SessionOptions & withOperationTimeout(int64_t ms)
    {
        operation_timeout_ms = ms;
        return *this;
    }
};

std::unique_ptr<Coordination::ZooKeeper> makeSession(const Coordination::ZooKeeper::Addresses & addresses, const SessionOptions & options = {});
std::unique_ptr<Coordination::ZooKeeper> makeSession(uint16_t port, const SessionOptions & options = {});

/// Collects the calls of a callback taking `Response`, so that a test can wait for them and count
/// them. Copies share the collection; the callback keeps it alive.
template <typename Response>
class Calls
{
public:
    std::function<void(const Response &)> callback() const
    {
        return [state = state](const Response & response)
        {
            {
                std::lock_guard lock(state->mutex);
                state->responses.push_back(response);
            }
            state->changed.notify_all();
        };
    }

    /// Waits at most `limit` for the first call and returns its response; throws when none came.
    Response wait(std::chrono::milliseconds limit = 10s) const
    {
        std::unique_lock lock(state->mutex);
        if (!state->changed.wait_for(lock, limit, [&] { return !state->responses.empty(); }))
            throw std::runtime_error("the callback was not called in time");
        return state->responses.front();
    }

    /// Whether `count` calls have arrived within `limit`.
    bool waitForCalls(size_t count, std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(state->mutex);
        return state->changed.wait_for(lock, limit, [&] { return state->responses.size() >= count; });
    }

    size_t count() const
    {
        std::lock_guard lock(state->mutex);
        return state->responses.size();
    }

    std::vector<Response> responses() const
    {
        std::lock_guard lock(state->mutex);
        return state->responses;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Response> responses;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

/// Synchronous forms of the session's operations, for tests that only need the result.
Coordination::CreateResponse create(
    Coordination::IKeeper & session, const std::string & path, const std::string & data = {}, bool is_ephemeral = false, bool is_sequential = false);
Coordination::RemoveResponse remove(Coordination::IKeeper & session, const std::string & path, int32_t version = -1);
Coordination::ExistsResponse exists(Coordination::IKeeper & session, const std::string & path, Coordination::WatchCallback watch = {});
Coordination::GetResponse get(Coordination::IKeeper & session, const std::string & path, Coordination::WatchCallback watch = {});
Coordination::SetResponse set(Coordination::IKeeper & session, const std::string & path, const std::string & data, int32_t version = -1);
Coordination::ListResponse list(Coordination::IKeeper & session, const std::string & path, Coordination::WatchCallback watch = {});
Coordination::MultiResponse multi(Coordination::IKeeper & session, const Coordination::Requests & requests);

/// A node path of its own for the running test and process, under "/".
std::string uniqueNode();

}
