#pragma once

#include <Common/ProfileEvents.h>

#include <vector>

/// How much each process-wide profile event has grown since construction. A thread without a
/// status counts into the process set alone, so a test on such a thread sees its own events there.

namespace test_support
{

class EventDeltas
{
public:
    EventDeltas();

    /// Returns the growth of `event` since construction.
    size_t operator[](ProfileEvents::Event event) const;

private:
    std::vector<size_t> start;
};

}
