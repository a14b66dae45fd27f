#include <support/ZooKeeperServers.h>

#include <support/RunProgram.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace test_support
{

namespace
{

uint16_t readPort(const std::string & dir)
{
    std::ifstream file(dir + "/port");
    int port = 0;
    // A missing file, unparsable text or a value outside 1..65535 throws, so the cast below never
    // truncates.
    if (!(file >> port) || port <= 0 || port > 65535)
        throw std::runtime_error("no server port recorded in " + dir);
    return static_cast<uint16_t>(port);
}

void runServerScript(const std::string & command, const std::string & dir)
{
    ProgramRun run;
    run.args = {"/bin/bash", ZK_SERVER_SCRIPT, command, dir};
    const ProgramResult result = runProgram(run);
    if (result.exit_code != 0)
        throw std::runtime_error("zk-server.sh " + command + " failed: " + result.err);
}

std::string loopbackHosts(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

}

uint16_t sharedZooKeeperPort()
{
    const char * dir = std::getenv("ZOOKEEPER_SERVER_DIR");
    if (!dir)
        throw std::runtime_error("ZOOKEEPER_SERVER_DIR is not set: run this test through ctest, which starts the server");
    return readPort(dir);
}

std::string sharedZooKeeperHosts()
{
    return loopbackHosts(sharedZooKeeperPort());
}

std::string testNodePath(const std::string & prefix)
{
    const testing::TestInfo & info = *testing::UnitTest::GetInstance()->current_test_info();
    std::string path = "/" + prefix + "_" + info.test_suite_name() + "_" + info.name() + "_" + std::to_string(::getpid());
    // Starts past the leading "/"; for example prefix "lock", suite "P/S", test "t/0" and pid 42
    // give "/lock_P_S_t_0_42".
    std::replace(path.begin() + 1, path.end(), '/', '_');
    return path;
}

PrivateZooKeeperServer::PrivateZooKeeperServer()
{
    // Must run first: the script writes the port and pid files read next.
    runServerScript("start", dir.path());
    server_port = readPort(dir.path());
    std::ifstream pid_file(dir.path() + "/pid");
    if (!(pid_file >> pid) || pid <= 0)
        throw std::runtime_error("no server PID recorded in " + dir.path());
}

PrivateZooKeeperServer::~PrivateZooKeeperServer()
{
    try
    {
        stop();
    }
    catch (const std::exception & e)
    {
        // A destructor must not throw, so a failed stop is recorded against the current test.
        ADD_FAILURE() << e.what();
    }
}

std::string PrivateZooKeeperServer::hosts() const
{
    return loopbackHosts(server_port);
}

void PrivateZooKeeperServer::pause()
{
    // On failure ASSERT_EQ returns at once, and paused stays false.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    paused = true;
}

void PrivateZooKeeperServer::kill()
{
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
}

void PrivateZooKeeperServer::stop()
{
    if (!running)
        return;
    // Cleared before the script runs, so a stop that throws is not tried again by the destructor.
    running = false;
    /// A stopped process takes SIGTERM only once it runs again.
    if (paused)
        ::kill(pid, SIGCONT);
    runServerScript("stop", dir.path());
}

}
