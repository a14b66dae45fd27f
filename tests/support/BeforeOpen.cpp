/*
 * The constructor makes a fanotify group for content permission events, marks the path for
 * open-permission events and then starts a listener thread. The thread polls both the group and
 * the stop pipe, runs the action for each open event, allows the open and closes the event's
 * descriptor. The destructor writes to the stop pipe and joins the thread.
 */
#include <support/BeforeOpen.h>

#include <support/TempDirectory.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace test_support
{

namespace
{

std::string systemError(const std::string & what)
{
    return what + ": " + std::strerror(errno);
}

}

BeforeOpen::BeforeOpen(const std::string & path, std::function<void()> action_) : action(std::move(action_))
{
    // Permission events need the content class; each event's descriptor is opened read-only and
    // close-on-exec.
    const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group == -1)
        throw std::runtime_error(systemError("cannot watch opens with fanotify"));
    notifications = Fd(group);
    if (::fanotify_mark(notifications.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0)
        throw std::runtime_error(systemError("cannot watch the opens of " + path));
    // Started last, because listen() reads `notifications` and `action`.
    listener = std::thread([this] { listen(); });
}

BeforeOpen::~BeforeOpen()
{
    stop.write("s");
    listener.join();
}

void BeforeOpen::listen() const
{
    std::array<pollfd, 2> waited{{{notifications.get(), POLLIN, 0}, {stop.read_end.get(), POLLIN, 0}}};
    alignas(fanotify_event_metadata) std::array<char, 4096> events;
    while (true)
    {
        if (::poll(waited.data(), waited.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // A stop request ends the listener even when events are waiting.
        if (waited[1].revents)
            return;
        ssize_t size = ::read(notifications.get(), events.data(), events.size());
        for (auto * event = reinterpret_cast<fanotify_event_metadata *>(events.data()); FAN_EVENT_OK(event, size);
             event = FAN_EVENT_NEXT(event, size))
        {
            if (event->mask & FAN_OPEN_PERM)
            {
                action();
                // Without this answer the opener would stay blocked.
                const fanotify_response allow{event->fd, FAN_ALLOW};
                [[maybe_unused]] const ssize_t written = ::write(notifications.get(), &allow, sizeof(allow));
            }
            ::close(event->fd);
        }
    }
}

std::string BeforeOpen::whyNot()
{
    try
    {
        const TempDirectory probe_dir;
        // Watches a fresh empty file with a do-nothing action; the probe is taken down at the end
        // of the try block.
        const BeforeOpen probe(probe_dir.write("probe", ""), [] {});
        return "";
    }
    catch (const std::runtime_error & e)
    {
        return e.what();
    }
}

}
