#pragma once

#include <Common/Config/Stratifex.h>

#include <functional>
#include <string>
#include <vector>

/// Helpers of the tests of loading configurations and their preprocessed copies.

namespace load_test
{

/// Returns the node as the loader writes it (no declaration, no indentation).
std::string serialize(const Poco::XML::Node * node);

/// Returns the display text of what `action` throws ("std::exception: <what>" for a standard
/// exception), or "nothing".
std::string thrownBy(const std::function<void()> & action);

/// The paths listed in a generated comment under "ZooKeeper nodes used to generate this file:",
/// sorted: the loader lists them in no set order.
std::vector<std::string> listedNodes(const DB::XMLDocumentPtr & document);

}
