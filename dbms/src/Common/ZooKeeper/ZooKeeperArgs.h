#pragma once

#include <cstdint>
#include <string>

/// The facade's settings read from a configuration section, apart from the facade itself, so that
/// a program that never reads one does not link the configuration library.

namespace Poco::Util
{
class AbstractConfiguration;
}

namespace zkutil
{

/// Throws `Coordination::Exception` (ZBADARGUMENTS) unless `value_ms` is from 1 to the int32 maximum:
/// a zero or negative time-out would end every wait at once.
void checkTimeout(const std::string & name, int64_t value_ms);

/// The settings of the section `config_name`; see the facade's constructor from a configuration.
struct ZooKeeperArgs
{
    ZooKeeperArgs(const Poco::Util::AbstractConfiguration & config, const std::string & config_name);

    std::string hosts;
    std::string identity;
    int session_timeout_ms;
    int operation_timeout_ms;
    std::string chroot;
    std::string implementation = "zookeeper";
};

}
