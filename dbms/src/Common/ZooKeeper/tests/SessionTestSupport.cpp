/*
 * Synchronous forms of a session's asynchronous operations, plus the making of sessions on the
 * loopback interface. Each wrapper gives the operation a callback from a fresh Calls collection
 * and blocks in Calls::wait for the first response. Calls::wait throws std::runtime_error after
 * its default limit of 10 s. makeSession builds a Coordination::ZooKeeper from SessionOptions,
 * turning its millisecond fields into Poco::Timespan through milliseconds(). deadAddress provides
 * a loopback address that no one listens on.
 */
#include "SessionTestSupport.h"

#include <Poco/Net/ServerSocket.h>

#include <support/ZooKeeperServers.h>

#include <gtest/gtest.h>

namespace zk_test
{

namespace
{
    // Only the first response is returned; any later calls of the callback are collected and
    // ignored. The callback shares the collection's state, so a reply that comes after the wait
    // gave up still has a place to go.
    template <typename Response>
    Response callAndWait(const std::function<void(std::function<void(const Response &)>)> & operation)
    {
        Calls<Response> calls;
        operation(calls.callback());
        return calls.wait();
    }
}

// Port 0 lets the system pick a free port. The address is read before the socket is closed.
Poco::Net::SocketAddress deadAddress()
{
    /// Bound and closed: the port is free, and nobody took it in the moment since.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    const auto address = probe.address();
    probe.close();
    return address;
}

std::unique_ptr<Coordination::ZooKeeper> makeSession(const Coordination::ZooKeeper::Addresses & addresses, const SessionOptions & options)
{
    // The middle time-out is fixed at 1000 ms; SessionOptions cannot change it.
    return std::make_unique<Coordination::ZooKeeper>(
        addresses,
        options.root,
        options.auth_scheme,
        options.auth_data,
        milliseconds(options.session_timeout_ms),
        milliseconds(1000),
        milliseconds(options.operation_timeout_ms));
}

std::unique_ptr<Coordination::ZooKeeper> makeSession(uint16_t port, const SessionOptions & options)
{
    return makeSession({Poco::Net::SocketAddress("127.0.0.1", port)}, options);
}

Coordination::CreateResponse create(
    Coordination::IKeeper & session, const std::string & path, const std::string & data, bool is_ephemeral, bool is_sequential)
{
    // Passes an empty ACL list. The references the lambda captures stay valid, because callAndWait
    // returns only after the wait.
    return callAndWait<Coordination::CreateResponse>(
        [&](auto callback) { session.create(path, data, is_ephemeral, is_sequential, {}, std::move(callback)); });
}

Coordination::RemoveResponse remove(Coordination::IKeeper & session, const std::string & path, int32_t version)
{
    return callAndWait<Coordination::RemoveResponse>([&](auto callback) { session.remove(path, version, std::move(callback)); });
}

Coordination::ExistsResponse exists(Coordination::IKeeper & session, const std::string & path, Coordination::WatchCallback watch)
{
    // An empty watch means none is set; it is passed as given.
    return callAndWait<Coordination::ExistsResponse>([&](auto callback) { session.exists(path, std::move(callback), watch); });
}

Coordination::GetResponse get(Coordination::IKeeper & session, const std::string & path, Coordination::WatchCallback watch)
{
    return callAndWait<Coordination::GetResponse>([&](auto callback) { session.get(path, std::move(callback), watch); });
}

Coordination::SetResponse set(Coordination::IKeeper & session, const std::string & path, const std::string & data, int32_t version)
{
    return callAndWait<Coordination::SetResponse>([&](auto callback) { session.set(path, data, version, std::move(callback)); });
}

Coordination::ListResponse list(Coordination::IKeeper & session, const std::string & path, Coordination::WatchCallback watch)
{
    return callAndWait<Coordination::ListResponse>([&](auto callback) { session.list(path, std::move(callback), watch); });
}

Coordination::MultiResponse multi(Coordination::IKeeper & session, const Coordination::Requests & requests)
{
    return callAndWait<Coordination::MultiResponse>([&](auto callback) { session.multi(requests, std::move(callback)); });
}

// Built by test_support::testNodePath from the tag "session".
std::string uniqueNode()
{
    return test_support::testNodePath("session");
}

}
