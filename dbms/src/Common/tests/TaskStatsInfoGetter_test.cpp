/*
 * Checks the kernel-facing helpers against the kernel itself. The capability check is compared bit
 * by bit with the effective set in /proc/self/status, and the current thread id with gettid. The
 * taskstats getter is compared with real replies for the thread it asks about. Tests that need
 * that exchange derive from TaskStatsKernelTest, whose SetUp skips them when checkPermissions()
 * refuses, so they run only where the process may read task statistics. The refusal test works the
 * other way round and skips when CAP_NET_ADMIN is held.
 */
#include "ThreadTestSupport.h"

#include <Common/TaskStatsInfoGetter.h>
#include <Common/hasLinuxCapability.h>
#include <Common/setThreadName.h>
#include <support/DbException.h>
#include <support/Threads.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <linux/taskstats.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace DB::ErrorCodes
{
    extern const int NETLINK_ERROR;
}

namespace
{

/// The effective capability set as the kernel reports it in /proc/self/status.
UInt64 effectiveCapabilities()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("CapEff:"))
            return std::stoull(line.substr(7), nullptr, 16);
    // Without the line the test is marked failed but still returns 0, so every capability is then
    // expected to be absent.
    ADD_FAILURE() << "no CapEff line in /proc/self/status";
    return 0;
}

TEST(HasLinuxCapability, MatchesTheEffectiveSetBitByBit)
{
    const UInt64 effective = effectiveCapabilities();
    // Only the first 32 capabilities are compared; each is bit cap of the 64-bit mask, for example
    // cap 12 is (effective >> 12) & 1.
    for (int cap = 0; cap < 32; ++cap)
    {
        SCOPED_TRACE(cap);
        EXPECT_EQ(DB::hasLinuxCapability(cap), ((effective >> cap) & 1) != 0);
    }
}

TEST(TaskStatsInfoGetter, CurrentTIDIsTheCallingThreadsKernelId)
{
    const Int32 main_tid = DB::TaskStatsInfoGetter::getCurrentTID();
    EXPECT_EQ(main_tid, static_cast<Int32>(::gettid()));

    Int32 other_tid = 0;
    // other_tid is read right after this call, so the test relies on the new thread having
    // finished by then.
    test_support::runOnNewThread([&] { other_tid = DB::TaskStatsInfoGetter::getCurrentTID(); });
    EXPECT_NE(other_tid, main_tid);
    EXPECT_GT(other_tid, 0);
}

TEST(TaskStatsInfoGetter, NoPermissionWithoutTheCapability)
{
    if (DB::hasLinuxCapability(CAP_NET_ADMIN))
        GTEST_SKIP() << "the process holds CAP_NET_ADMIN; the refusal is tested by taskstats_fallback_test";
    EXPECT_FALSE(DB::TaskStatsInfoGetter::checkPermissions());
}

/// The real exchange with the kernel, where this process may have it.
class TaskStatsKernelTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The permission is asked once per test, before any getter is built, so a refusal never
        // reaches getStat().
        if (!DB::TaskStatsInfoGetter::checkPermissions())
            GTEST_SKIP() << "this process may not read task statistics";
    }
};

TEST_F(TaskStatsKernelTest, StatsDescribeTheThreadAskedAbout)
{
    test_support::runOnNewThread([]
    {
        // The name is set before the first query so that ac_comm, the command name the kernel
        // reports for the thread, can be compared with it.
        setThreadName("taskstats-probe");
        const Int32 tid = DB::TaskStatsInfoGetter::getCurrentTID();
        DB::TaskStatsInfoGetter getter;

        ::taskstats before{};
        getter.getStat(before, tid);
        EXPECT_EQ(before.ac_pid, static_cast<UInt32>(tid));
        EXPECT_STREQ(before.ac_comm, "taskstats-probe");
        EXPECT_GT(before.version, 2);

        thread_test::burnProcessorTime(5000000);
        ::taskstats after{};
        getter.getStat(after, tid);
        // Two samples from the same getter are subtracted, so only time used between them counts;
        // the bound is a fifth below the burned amount to leave room for timing slack.
        EXPECT_GE(after.cpu_run_virtual_total - before.cpu_run_virtual_total, 4000000u);
    });
}

TEST_F(TaskStatsKernelTest, GettersShareTheFamilyAndAskForAnyThread)
{
    // The second getter is built on the main thread but used on the new one, so a getter is not
    // tied to the thread that made it.
    DB::TaskStatsInfoGetter first;
    DB::TaskStatsInfoGetter second;
    Int32 other_tid = 0;
    test_support::runOnNewThread([&]
    {
        other_tid = DB::TaskStatsInfoGetter::getCurrentTID();
        // Asked while the thread still exists.
        ::taskstats stats{};
        second.getStat(stats, other_tid);
        EXPECT_EQ(stats.ac_pid, static_cast<UInt32>(other_tid));
    });

    ::taskstats stats{};
    first.getStat(stats, DB::TaskStatsInfoGetter::getCurrentTID());
    EXPECT_EQ(stats.ac_pid, static_cast<UInt32>(::gettid()));
}

TEST_F(TaskStatsKernelTest, AThreadThatDoesNotExistGivesTheKernelsError)
{
    // Above any possible thread id (pid_max is at most 2^22), so the kernel answers ESRCH.
    DB::TaskStatsInfoGetter getter;
    ::taskstats stats{};
    // The kernel's refusal comes back as a DB::Exception with NETLINK_ERROR whose message carries
    // the negative error number from the reply.
    EXPECT_TRUE(test_support::throwsDbException([&] { getter.getStat(stats, 0x7fffffff); }, DB::ErrorCodes::NETLINK_ERROR,
                                        "Can't receive Netlink response: error -3"));

    // The socket stays usable.
    getter.getStat(stats, DB::TaskStatsInfoGetter::getCurrentTID());
    // A match shows the error reply was fully consumed, so the next reply read belongs to this
    // request.
    EXPECT_EQ(stats.ac_pid, static_cast<UInt32>(::gettid()));
}

}
