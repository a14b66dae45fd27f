#pragma once

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

/// A Poco channel that keeps every message it is given, for tests of what is logged. Any thread
/// may log to it; the accessors return copies taken under the same lock.

namespace test_support
{

class CollectingChannel : public Poco::Channel
{
public:
    /// Called with every message as it is logged, before it is kept, on the logging thread and
    /// under no lock of the channel: for a test that acts at the moment something is logged.
    using OnMessage = std::function<void(const Poco::Message &)>;

    explicit CollectingChannel(OnMessage on_message_ = {}) : on_message(std::move(on_message_)) {}

    void log(const Poco::Message & msg) override;

    /// Returns the messages logged since construction or the last take() or clear().
    std::vector<Poco::Message> messages() const;

    /// Returns the same as messages() and forgets them.
    std::vector<Poco::Message> take();

    void clear();

private:
    const OnMessage on_message;
    mutable std::mutex mutex;
    std::vector<Poco::Message> logged; /// guarded by mutex
};

}
