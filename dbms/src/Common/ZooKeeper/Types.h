#pragma once

#include <Poco/Event.h>

#include <memory>
#include <string>
#include <vector>

/// The small vocabulary of the facade shared with its callers: the kinds of a new node, the
/// one-shot watch notification and the list of child names. Plain values, no state.

namespace zkutil
{

using Strings = std::vector<std::string>;

/// Bit 0 means ephemeral, bit 1 sequential.
namespace CreateMode
{
    inline constexpr int Persistent = 0;
    inline constexpr int Ephemeral = 1;
    inline constexpr int PersistentSequential = 2;
    inline constexpr int EphemeralSequential = 3;
}

/// Set at most once per registration, by the first event of a one-shot watch. Null means no watch.
using EventPtr = std::shared_ptr<Poco::Event>;

}
