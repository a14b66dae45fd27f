/// Synchronous facade calls through the in-memory service ("testkeeper") against the same calls
/// on a real ZooKeeper server that this program starts for the run (tests/zookeeper/zk-server.sh):
///   - get of a small node, waiting for each reply;
///   - create of a persistent sequential node under one parent, waiting for each reply.
/// Each reports operations per second (ops_per_s, wall clock), the growth of this process's
/// resident memory over the run (rss_growth_kb: the in-memory tree for the service, client
/// buffers for the server) and the process's peak resident memory so far (peak_rss_kb; the server
/// runs in its own process). On a shared machine compare within one run, with
/// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true, and read the medians.

#include <Common/ZooKeeper/ZooKeeper.h>

#include <support/ZooKeeperServers.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{

constexpr const char * node = "/benchmark_node";
const std::string data = "0123456789";

test_support::PrivateZooKeeperServer * server = nullptr;

std::unique_ptr<zkutil::ZooKeeper> makeFacade(const std::string & implementation)
{
    auto zk = std::make_unique<zkutil::ZooKeeper>(
        implementation == "zookeeper" ? server->hosts() : "", "", 30000, 10000, "", implementation);
    zk->createIfNotExists(node, data);
    return zk;
}

int64_t residentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t size_pages = 0;
    int64_t resident_pages = 0;
    statm >> size_pages >> resident_pages;
    return resident_pages * ::sysconf(_SC_PAGESIZE) / 1024;
}

int64_t peakResidentKilobytes()
{
    ::rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void report(benchmark::State & state, int64_t operations, int64_t resident_before)
{
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(operations), benchmark::Counter::kIsRate);
    state.counters["rss_growth_kb"] = static_cast<double>(residentKilobytes() - resident_before);
    state.counters["peak_rss_kb"] = static_cast<double>(peakResidentKilobytes());
    state.SetItemsProcessed(operations);
}

void BM_FacadeGet(benchmark::State & state, const std::string & implementation)
{
    const auto zk = makeFacade(implementation);
    const int64_t resident_before = residentKilobytes();
    int64_t operations = 0;
    for (auto _ : state)
    {
        if (zk->get(node) != data)
            throw std::runtime_error("get returned other data");
        ++operations;
    }
    report(state, operations, resident_before);
}

void BM_FacadeCreate(benchmark::State & state, const std::string & implementation)
{
    /// A parent per run; the nodes are left to the end of the service or of the private server
    /// (removing them would copy the whole in-memory tree once per batch).
    static int runs = 0;
    const auto zk = makeFacade(implementation);
    const std::string parent = "/benchmark_create_" + std::to_string(++runs);
    zk->create(parent, "", zkutil::CreateMode::Persistent);
    const std::string prefix = parent + "/n-";
    const int64_t resident_before = residentKilobytes();
    int64_t operations = 0;
    for (auto _ : state)
    {
        zk->create(prefix, data, zkutil::CreateMode::PersistentSequential);
        ++operations;
    }
    report(state, operations, resident_before);
}

/// Registered arm by arm, so that the two implementations alternate.
BENCHMARK_CAPTURE(BM_FacadeGet, testkeeper, std::string("testkeeper"))->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_FacadeGet, zookeeper, std::string("zookeeper"))->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_FacadeCreate, testkeeper, std::string("testkeeper"))->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_FacadeCreate, zookeeper, std::string("zookeeper"))->UseRealTime()->MinTime(2);

}

int main(int argc, char ** argv)
{
    benchmark::Initialize(&argc, argv);
    test_support::PrivateZooKeeperServer running;
    server = &running;

    /// Right after its start the server runs at half speed.
    {
        const auto zk = makeFacade("zookeeper");
        for (int i = 0; i < 5000; ++i)
            zk->get(node);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    return 0;
}
