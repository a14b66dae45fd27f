/// The coordination session against ZooKeeper's own C client, in one run, on one real server that
/// this program starts (tests/zookeeper/zk-server.sh, in a temporary directory) and stops:
///   - sequential synchronous round trips: a get of a small node, waiting for each reply;
///   - pipelined gets: a batch of 1000 issued without waiting, then the wait for all of them.
/// Each reports operations per second (ops_per_s, wall clock), the client's own CPU time per
/// operation (cpu_us_per_op, user + system of this process from getrusage) and how often one of
/// its threads went to sleep per operation (sleeps_per_op: each sleep is a wake-up to pay for, the
/// dearest part of a pipelined operation on a virtual machine). The server is warmed up first: right after its start
/// it runs at half speed. On a shared machine the CPU figures drift with the load: compare in one
/// run, with --benchmark_repetitions=5 or more, and look at the medians.

#include <Common/ZooKeeper/ZooKeeperImpl.h>

#include <Poco/Event.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <benchmark/benchmark.h>

#include <zookeeper/zookeeper.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

constexpr const char * node = "/benchmark_node";
constexpr int64_t batch = 1000;

/// A private server for the run.
class Server
{
public:
    Server()
    {
        char dir_template[] = "/tmp/zk-benchmark-XXXXXX";
        if (!::mkdtemp(dir_template))
            throw std::runtime_error("mkdtemp failed");
        dir = dir_template;
        script("start");
        std::ifstream port_file(dir + "/port");
        if (!(port_file >> port))
            throw std::runtime_error("no server port in " + dir);
    }

    ~Server()
    {
        script("stop");
        std::system(("rm -rf '" + dir + "'").c_str()); // NOLINT: our own temporary directory
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }

    uint16_t port = 0;

private:
    void script(const std::string & command) const
    {
        const std::string line = "/bin/bash " ZK_SERVER_SCRIPT " " + command + " '" + dir + "' >/dev/null";
        if (std::system(line.c_str()) != 0) // NOLINT: a fixed command line
            throw std::runtime_error("zk-server.sh " + command + " failed");
    }

    std::string dir;
};

Server * server = nullptr;

/// What this process has used so far, all its threads together.
struct Usage
{
    double cpu_seconds = 0;
    /// Voluntary context switches: a thread going to sleep, to be woken later. Preemptions are
    /// left out; they follow the machine's load rather than the client.
    int64_t sleeps = 0;

    static Usage now()
    {
        ::rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const ::timeval & t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
    }
};

void report(benchmark::State & state, int64_t operations, const Usage & before)
{
    const Usage after = Usage::now();
    const auto per_op = [&](double total) { return total / static_cast<double>(operations); };
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(operations), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_op"] = per_op((after.cpu_seconds - before.cpu_seconds) * 1e6);
    state.counters["sleeps_per_op"] = per_op(static_cast<double>(after.sleeps - before.sleeps));
    state.SetItemsProcessed(operations);
}

std::unique_ptr<Coordination::ZooKeeper> makeSession()
{
    return std::make_unique<Coordination::ZooKeeper>(
        Coordination::ZooKeeper::Addresses{Poco::Net::SocketAddress("127.0.0.1", server->port)},
        "",
        "",
        "",
        Poco::Timespan(30, 0),
        Poco::Timespan(1, 0),
        Poco::Timespan(10, 0));
}

/// A connected C client; the resolution delay -1 keeps its I/O thread from resolving the host on
/// every loop.
zhandle_t * makeCClient()
{
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    zhandle_t * zh = zookeeper_init(server->hostPort().c_str(), nullptr, 30000, nullptr, nullptr, 0);
    if (!zh)
        throw std::runtime_error("zookeeper_init failed");
    zoo_set_servers_resolution_delay(zh, -1);
    for (int i = 0; i < 1000 && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (zoo_state(zh) != ZOO_CONNECTED_STATE)
        throw std::runtime_error("the C client did not connect");
    return zh;
}

void sessionGet(Coordination::ZooKeeper & session)
{
    Poco::Event done;
    bool ok = false;
    session.get(node, [&](const Coordination::GetResponse & response)
    {
        ok = response.error == Coordination::ZOK && response.data == "0123456789";
        done.set();
    }, {});
    done.wait();
    if (!ok)
        throw std::runtime_error("get through the session failed");
}

void cClientGet(zhandle_t * zh)
{
    char buffer[64];
    int length = sizeof(buffer);
    if (zoo_get(zh, node, 0, buffer, &length, nullptr) != ZOK || length != 10)
        throw std::runtime_error("zoo_get failed");
}


void BM_SessionSyncGet(benchmark::State & state)
{
    auto session = makeSession();
    int64_t operations = 0;
    const Usage before = Usage::now();
    for (auto _ : state)
    {
        sessionGet(*session);
        ++operations;
    }
    report(state, operations, before);
}

void BM_CClientSyncGet(benchmark::State & state)
{
    zhandle_t * zh = makeCClient();
    int64_t operations = 0;
    const Usage before = Usage::now();
    for (auto _ : state)
    {
        cClientGet(zh);
        ++operations;
    }
    report(state, operations, before);
    zookeeper_close(zh);
}

/// Counts the replies of one batch; the last sets the event.
struct BatchCompletion
{
    std::atomic<int64_t> left{0};
    std::atomic<int64_t> failed{0};
    Poco::Event done;

    void complete(bool ok)
    {
        if (!ok)
            ++failed;
        if (--left == 0)
            done.set();
    }
};

void BM_SessionPipelinedGet(benchmark::State & state)
{
    auto session = makeSession();
    BatchCompletion completion;
    int64_t operations = 0;
    const Usage before = Usage::now();
    for (auto _ : state)
    {
        completion.left = batch;
        for (int64_t i = 0; i < batch; ++i)
            session->get(node, [&](const Coordination::GetResponse & response) { completion.complete(response.error == Coordination::ZOK); }, {});
        completion.done.wait();
        operations += batch;
    }
    report(state, operations, before);
    if (completion.failed)
        state.SkipWithError("some gets failed");
}

void cClientCompletion(int rc, const char *, int, const ::Stat *, const void * data)
{
    static_cast<BatchCompletion *>(const_cast<void *>(data))->complete(rc == ZOK);
}

void BM_CClientPipelinedGet(benchmark::State & state)
{
    zhandle_t * zh = makeCClient();
    BatchCompletion completion;
    int64_t operations = 0;
    const Usage before = Usage::now();
    for (auto _ : state)
    {
        completion.left = batch;
        for (int64_t i = 0; i < batch; ++i)
            if (zoo_aget(zh, node, 0, cClientCompletion, &completion) != ZOK)
                completion.complete(false);
        completion.done.wait();
        operations += batch;
    }
    report(state, operations, before);
    if (completion.failed)
        state.SkipWithError("some gets failed");
    zookeeper_close(zh);
}

BENCHMARK(BM_SessionSyncGet)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CClientSyncGet)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SessionPipelinedGet)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CClientPipelinedGet)->UseRealTime()->MinTime(3);

}

int main(int argc, char ** argv)
{
    benchmark::Initialize(&argc, argv);
    Server running;
    server = &running;

    {
        zhandle_t * zh = makeCClient();
        zoo_create(zh, node, "0123456789", 10, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
        for (int i = 0; i < 5000; ++i)
            cClientGet(zh);
        zookeeper_close(zh);
        auto session = makeSession();
        for (int i = 0; i < 5000; ++i)
            sessionGet(*session);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    return 0;
}
