#pragma once

#include <support/TempDirectory.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

/// ZooKeeper servers for the tests that need one, all on 127.0.0.1 and started by
/// tests/zookeeper/zk-server.sh.

namespace test_support
{

/// The port of the server that ctest starts before the tests that need it; its directory is in
/// ZOOKEEPER_SERVER_DIR (tests/zookeeper/ZooKeeperServer.cmake).
uint16_t sharedZooKeeperPort();

/// "127.0.0.1:<port>" of that server, as a host list.
std::string sharedZooKeeperHosts();

/// "/<prefix>_<suite>_<test>_<pid>", a node path of the running test's own on a shared server (the
/// "/" of a parameterized test's name made "_"), so that tests running at once never meet.
std::string testNodePath(const std::string & prefix);

/// A server of one test, in its own directory on its own port, for a test that stops, pauses or
/// kills it. Stopped on destruction, whatever its state.
class PrivateZooKeeperServer
{
public:
    PrivateZooKeeperServer();
    ~PrivateZooKeeperServer();

    PrivateZooKeeperServer(const PrivateZooKeeperServer &) = delete;
    PrivateZooKeeperServer & operator=(const PrivateZooKeeperServer &) = delete;

    uint16_t port() const { return server_port; }
    std::string hosts() const;

    /// SIGSTOP: the server keeps its connections but answers nothing.
    void pause();
    /// SIGKILL: connections are reset at once.
    void kill();
    /// An orderly stop (SIGTERM through the script).
    void stop();

private:
    TempDirectory dir;
    uint16_t server_port = 0;
    pid_t pid = 0;
    bool running = true;
    bool paused = false;
};

}
