/*
 * Talks to the kernel's generic netlink taskstats family. The constructor opens a raw netlink
 * socket, sets a receive timeout, binds it and learns the taskstats family number with a family
 * request. getStat then sends a stats request for one thread and reads the statistics from the
 * answer. sendCommand and receiveAnswer carry every request and reply, and the family number and
 * the permission verdict are each computed once per process in function-local statics.
 */
#include <Common/TaskStatsInfoGetter.h>

#include <Common/Exception.h>
#include <Common/NetlinkMessage.h>
#include <Common/hasLinuxCapability.h>

#include <linux/capability.h>
#include <linux/taskstats.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace DB
{

namespace ErrorCodes
{
    extern const int NETLINK_ERROR;
}

namespace
{

void sendCommand(int socket_fd, const NetlinkMessage & request)
{
    ::sockaddr_nl kernel{};
    // Only the family is set; port id 0 addresses the kernel.
    kernel.nl_family = AF_NETLINK;

    const char * rest = reinterpret_cast<const char *>(&request);
    size_t rest_size = request.header.nlmsg_len;
    // sendto may accept only part of the request, so the loop sends the rest until all nlmsg_len
    // bytes have gone; EAGAIN retries at once.
    while (rest_size > 0)
    {
        const ssize_t bytes_sent = ::sendto(socket_fd, rest, rest_size, 0, reinterpret_cast<const ::sockaddr *>(&kernel), sizeof(kernel));
        if (bytes_sent <= 0)
        {
            if (errno == EAGAIN)
                continue;
            throwFromErrno("Can't send a Netlink command", ErrorCodes::NETLINK_ERROR, errno);
        }
        if (static_cast<size_t>(bytes_sent) > rest_size)
            throw Exception("Wrong result of sendto system call: bytes_sent is greater than request size", ErrorCodes::NETLINK_ERROR);
        rest += bytes_sent;
        rest_size -= static_cast<size_t>(bytes_sent);
    }
}

NetlinkMessage receiveAnswer(int socket_fd)
{
    NetlinkMessage answer{};
    // One recv reads at most one NetlinkMessage; the byte count, negative on error or on the
    // receive timeout, goes to checkAnswer.
    const ssize_t bytes_received = ::recv(socket_fd, &answer, sizeof(answer), 0);
    answer.checkAnswer(bytes_received);
    return answer;
}

UInt16 getFamilyId(int socket_fd)
{
    sendCommand(socket_fd, NetlinkMessage::familyRequest(static_cast<UInt32>(getpid())));
    return receiveAnswer(socket_fd).familyId();
}

bool checkPermissionsImpl()
{
    // Without the capability no socket is even tried.
    if (!hasLinuxCapability(CAP_NET_ADMIN))
        return false;

    try
    {
        // Building a getter runs every constructor step, including the first family lookup; any
        // failure is logged and means no permission.
        TaskStatsInfoGetter probe;
    }
    catch (...)
    {
        tryLogCurrentException("bool DB::{anonymous}::checkPermissionsImpl()");
        return false;
    }
    return true;
}

}

TaskStatsInfoGetter::TaskStatsInfoGetter()
{
    netlink_socket_fd = ::socket(PF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (netlink_socket_fd < 0)
        throwFromErrno("Can't create PF_NETLINK socket", ErrorCodes::NETLINK_ERROR, errno);

    // The destructor does not run for a constructor that throws.
    try
    {
        // A kernel that does not answer fails the receive instead of hanging the thread.
        const ::timeval receive_timeout{.tv_sec = 0, .tv_usec = 50000};
        if (0 != ::setsockopt(netlink_socket_fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout)))
            throwFromErrno("Can't set timeout on PF_NETLINK socket", ErrorCodes::NETLINK_ERROR, errno);

        ::sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        if (0 != ::bind(netlink_socket_fd, reinterpret_cast<const ::sockaddr *>(&address), sizeof(address)))
            throwFromErrno("Can't bind PF_NETLINK socket", ErrorCodes::NETLINK_ERROR, errno);

        // Set by the first constructor that gets here; if the lookup throws, the static stays
        // uninitialised and the next constructor asks again. Later getters reuse the number
        // without asking the kernel.
        static const UInt16 family_id = getFamilyId(netlink_socket_fd);
        taskstats_family_id = family_id;
    }
    catch (...)
    {
        ::close(netlink_socket_fd);
        throw;
    }
}

TaskStatsInfoGetter::~TaskStatsInfoGetter()
{
    if (netlink_socket_fd >= 0)
        ::close(netlink_socket_fd);
}

void TaskStatsInfoGetter::getStat(::taskstats & out_stats, Int32 tid)
{
    sendCommand(netlink_socket_fd, NetlinkMessage::statsRequest(taskstats_family_id, tid));
    receiveAnswer(netlink_socket_fd).taskStats(out_stats);
}

Int32 TaskStatsInfoGetter::getCurrentTID()
{
    // Through syscall, as the kernel's thread id is what getStat's `tid` expects.
    return static_cast<Int32>(::syscall(SYS_gettid));
}

bool TaskStatsInfoGetter::checkPermissions()
{
    // Computed once, without races, on the first call; if checkPermissionsImpl throws, the static
    // stays uninitialised and the next call tries again.
    static const bool result = checkPermissionsImpl();
    return result;
}

}
