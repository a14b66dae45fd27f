#pragma once

#include <support/Descriptors.h>

#include <functional>
#include <string>
#include <thread>

/// Holds each open of one file, by any thread of any process, until an action has run: what takes
/// place between an open's lookup of the name and its return cannot be timed otherwise. Built on
/// fanotify's permission events, which need CAP_SYS_ADMIN.

namespace test_support
{

class BeforeOpen
{
public:
    /// Runs `action` on a thread of its own at each open of the file that `path` names now (that
    /// file, not what takes its name later), while the opener waits; the open then goes on, on
    /// that file. `action` must neither open the file nor throw. Throws std::runtime_error saying
    /// why when the file cannot be watched so.
    BeforeOpen(const std::string & path, std::function<void()> action_);

    /// Lets every open still held go on.
    ~BeforeOpen();

    BeforeOpen(const BeforeOpen &) = delete;
    BeforeOpen & operator=(const BeforeOpen &) = delete;

    /// Returns why no BeforeOpen can be made here, or an empty text when one can.
    static std::string whyNot();

private:
    void listen() const;

    Fd notifications;
    /// Written to end the listener.
    Pipe stop;
    const std::function<void()> action;
    std::thread listener;
};

}
