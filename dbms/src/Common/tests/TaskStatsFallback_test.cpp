/// A process in which the kernel refuses task statistics. Whether a process may have them is
/// decided once, on first use, so each refusal needs a process of its own, chosen by the argument:
///   --refuse=capability    CAP_NET_ADMIN is dropped before the first use, and restored after it;
///   --refuse=socket        netlink sockets are refused (a seccomp filter) before the first use;
///   --refuse=socket-later  the same, but after a first use that was allowed.
/// main() applies the refusal, asks once where the mode says so, and runs the tests of its mode
/// (CMakeLists.txt names each mode's cases again for CTest).

#include "ThreadTestSupport.h"

#include <Common/CurrentThread.h>
#include <Common/TaskStatsInfoGetter.h>
#include <Common/ThreadPool.h>
#include <Common/hasLinuxCapability.h>
#include <support/LogCapture.h>
#include <support/Threads.h>

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace ProfileEvents
{
    extern const Event RealTimeMicroseconds;
    extern const Event UserTimeMicroseconds;
    extern const Event SystemTimeMicroseconds;
    extern const Event OSCPUVirtualTimeMicroseconds;
    extern const Event ZooKeeperGet;
}

namespace
{

/// The first answer of checkPermissions(), what it logged, and whether the refusal could be
/// lifted afterwards (capability mode only).
bool first_answer = false;
std::vector<std::string> first_answer_log;
bool refusal_lifted = false;

bool setNetAdminEffective(bool on)
{
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2]{};
    if (0 != ::syscall(SYS_capget, &header, data))
        return false;
    if (on)
        data[0].effective |= 1U << CAP_NET_ADMIN;
    else
        data[0].effective &= ~(1U << CAP_NET_ADMIN);
    return 0 == ::syscall(SYS_capset, &header, data);
}

/// From now on, for this thread and the threads it starts, socket(AF_NETLINK, ...) fails with
/// EACCES; every other call is left alone (the sanitizers' runtimes among them).
bool refuseNetlinkSockets()
{
    constexpr UInt32 load_word = BPF_LD | BPF_W | BPF_ABS;
    constexpr UInt32 jump_if_equal = BPF_JMP | BPF_JEQ | BPF_K;
    constexpr UInt32 ret = BPF_RET | BPF_K;
    ::sock_filter program[] = {
        {load_word, 0, 0, offsetof(::seccomp_data, arch)},
        {jump_if_equal, 1, 0, AUDIT_ARCH_X86_64},
        {ret, 0, 0, SECCOMP_RET_ALLOW},
        {load_word, 0, 0, offsetof(::seccomp_data, nr)},
        {jump_if_equal, 0, 3, __NR_socket},
        // The low half of the first argument, the address family.
        {load_word, 0, 0, offsetof(::seccomp_data, args)},
        {jump_if_equal, 0, 1, AF_NETLINK},
        {ret, 0, 0, SECCOMP_RET_ERRNO | EACCES},
        {ret, 0, 0, SECCOMP_RET_ALLOW},
    };
    const ::sock_fprog filter{.len = std::size(program), .filter = program};
    return 0 == ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) && 0 == ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter);
}

void askFirst()
{
    test_support::LogCapture log("bool DB::{anonymous}::checkPermissionsImpl()");
    first_answer = DB::TaskStatsInfoGetter::checkPermissions();
    first_answer_log = log.texts();
}

/// A new status on a new thread: it has no taskstats getter, yet counts what the thread uses.
/// Returns what the status logged while getting ready.
std::vector<std::string> expectAccountingWithoutTaskStats()
{
    std::vector<std::string> log_texts;
    test_support::runOnNewThread([&]
    {
        thread_test::TestThreadStatus status;
        test_support::LogCapture log("void DB::ThreadStatus::initPerformanceCounters()");
        status.initPerformanceCounters();
        log_texts = log.texts();
        EXPECT_EQ(status.taskstats_getter, nullptr);

        thread_test::burnProcessorTime(5000000);
        status.updatePerformanceCounters();
        const auto & counters = status.performance_counters;
        EXPECT_GE(counters[ProfileEvents::UserTimeMicroseconds].load() + counters[ProfileEvents::SystemTimeMicroseconds].load(), 4000u);
        EXPECT_GT(counters[ProfileEvents::RealTimeMicroseconds].load(), 0u);
        EXPECT_EQ(counters[ProfileEvents::OSCPUVirtualTimeMicroseconds].load(), 0u);
    });
    return log_texts;
}

bool mentions(const std::vector<std::string> & texts, const std::string & part)
{
    return texts.size() == 1 && texts[0].find(part) != std::string::npos;
}


TEST(FirstUseRefused, NoTaskStatsYetTheRestWorks)
{
    EXPECT_FALSE(first_answer);
    EXPECT_FALSE(DB::TaskStatsInfoGetter::checkPermissions());
    EXPECT_TRUE(expectAccountingWithoutTaskStats().empty()) << "no getter is tried once permission is refused";

    ProfileEvents::Count own = 0;
    ThreadFromGlobalPool thread([&]
    {
        ProfileEvents::increment(ProfileEvents::ZooKeeperGet, 3);
        own = DB::CurrentThread::getProfileEvents()[ProfileEvents::ZooKeeperGet];
    });
    thread.join();
    EXPECT_EQ(own, 3u);
}

TEST(CapabilityRefused, TheAnswerStandsOnceTheCapabilityIsBack)
{
    EXPECT_TRUE(first_answer_log.empty()) << "without the capability no getter is tried";
    if (!refusal_lifted)
        GTEST_SKIP() << "the process never held CAP_NET_ADMIN, so it cannot be given back";
    // Both the answer and the capability sets read for it are kept for the process.
    EXPECT_FALSE(DB::hasLinuxCapability(CAP_NET_ADMIN));
    EXPECT_FALSE(DB::TaskStatsInfoGetter::checkPermissions());
}

TEST(SocketRefused, TheFailedGetterIsLogged)
{
    if (!DB::hasLinuxCapability(CAP_NET_ADMIN))
        GTEST_SKIP() << "without CAP_NET_ADMIN no getter is tried";
    EXPECT_TRUE(mentions(first_answer_log, "Code: 412, e.displayText() = DB::ErrnoException: Can't create PF_NETLINK socket, errno: 13"))
        << testing::PrintToString(first_answer_log);
}

TEST(SocketRefusedLater, AStatusGoesOnWithoutTaskStats)
{
    if (!first_answer)
        GTEST_SKIP() << "this process may not read task statistics at all";
    EXPECT_TRUE(DB::TaskStatsInfoGetter::checkPermissions());
    const auto log_texts = expectAccountingWithoutTaskStats();
    EXPECT_TRUE(mentions(log_texts, "Can't create PF_NETLINK socket, errno: 13")) << testing::PrintToString(log_texts);
}

}

int main(int argc, char ** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing refuses nothing: CTest lists each mode's cases with that mode's filter.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    const std::string_view mode = argc == 2 ? argv[1] : "";
    std::string mode_filter;
    if (mode == "--refuse=capability")
    {
        // Dropping is only needed, and only possible, where the process holds the capability.
        setNetAdminEffective(false);
        askFirst();
        refusal_lifted = setNetAdminEffective(true);
        mode_filter = "FirstUseRefused.*:CapabilityRefused.*";
    }
    else if (mode == "--refuse=socket" || mode == "--refuse=socket-later")
    {
        const bool later = mode == "--refuse=socket-later";
        if (later)
            askFirst();
        if (!refuseNetlinkSockets())
        {
            std::cerr << "cannot install the seccomp filter: " << std::strerror(errno) << '\n';
            return 1;
        }
        if (!later)
            askFirst();
        mode_filter = later ? "SocketRefusedLater.*" : "FirstUseRefused.*:SocketRefused.*";
    }
    else
    {
        std::cerr << "usage: taskstats_fallback_test --refuse=capability|socket|socket-later [gtest flags]\n";
        return 2;
    }
    // Without a filter of the caller's (CTest runs one case at a time), the mode runs all its cases.
    if (GTEST_FLAG_GET(filter) == "*")
        GTEST_FLAG_SET(filter, mode_filter);
    return RUN_ALL_TESTS();
}
