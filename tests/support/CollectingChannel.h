#pragma once

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <mutex>
#include <vector>

/// A Poco channel that keeps every message it is given, for tests of what is logged. Any thread
/// may log to it; the accessors return copies taken under the same lock.

namespace test_support
{

class CollectingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message & msg) override;

    /// Returns the messages logged since construction or the last take() or clear().
    std::vector<Poco::Message> messages() const;

    /// Returns the same as messages() and forgets them.
    std::vector<Poco::Message> take();

    void clear();

private:
    mutable std::mutex mutex;
    std::vector<Poco::Message> logged; /// guarded by mutex
};

}
