/*
 * Turns one configuration section into the facade's settings and opens a session with them. Each
 * child key is read in one pass: `node*` entries become "host:port" strings, the time-outs are
 * range-checked, and any unknown key throws ZBADARGUMENTS. The host strings are then shuffled and
 * joined with ',', and the root is validated. The facade's constructor from a configuration only
 * builds these settings and hands them to `init`.
 */
#include <Common/ZooKeeper/ZooKeeperArgs.h>

#include <Common/StringUtils/StringUtils.h>
#include <Common/ZooKeeper/ZooKeeper.h>
#include <Common/randomSeed.h>

#include <Poco/Util/AbstractConfiguration.h>

#include <pcg_random.hpp>

#include <algorithm>
#include <vector>

namespace zkutil
{

using Coordination::ZBADARGUMENTS;

namespace
{

/// Read in 64 bits, so that a value beyond int32 is refused instead of wrapping around.
int readTimeout(const Poco::Util::AbstractConfiguration & config, const std::string & full_key)
{
    const Poco::Int64 value = config.getInt64(full_key);
    checkTimeout(full_key, value);
    // The narrowing is exact because checkTimeout has already bounded the value to 1..int32 max;
    // 3000000000 throws instead of wrapping.
    return static_cast<int>(value);
}

}

ZooKeeperArgs::ZooKeeperArgs(const Poco::Util::AbstractConfiguration & config, const std::string & config_name)
    : session_timeout_ms(DEFAULT_SESSION_TIMEOUT), operation_timeout_ms(DEFAULT_OPERATION_TIMEOUT)
{
    Poco::Util::AbstractConfiguration::Keys keys;
    config.keys(config_name, keys);

    std::vector<std::string> hosts_strings;
    for (const auto & key : keys)
    {
        const std::string full_key = config_name + "." + key;
        // Matched by prefix, so "node", "node1" and "node_2" all count.
        if (startsWith(key, "node"))
        {
            // The port defaults to 2181, but the host does not, so a node without `host` throws.
            const std::string port = config.getString(full_key + ".port", "2181");
            const std::string host = config.getString(full_key + ".host");
            hosts_strings.push_back(host + ":" + port);
        }
        else if (key == "session_timeout_ms")
            session_timeout_ms = readTimeout(config, full_key);
        else if (key == "operation_timeout_ms")
            operation_timeout_ms = readTimeout(config, full_key);
        else if (key == "identity")
            identity = config.getString(full_key);
        else if (key == "root")
            chroot = config.getString(full_key);
        else if (key == "implementation")
            implementation = config.getString(full_key);
        else
            throw Coordination::Exception("Unknown key " + key + " in config file", ZBADARGUMENTS);
    }

    /// Each facade starts with its own server, so that many of them spread over the ensemble.
    pcg64 rng(randomSeed());
    std::shuffle(hosts_strings.begin(), hosts_strings.end(), rng);

    for (const auto & host : hosts_strings)
    {
        // Three nodes give, say, "b:2181,a:2181,c:2182"; with no node keys `hosts` stays empty.
        if (!hosts.empty())
            hosts += ',';
        hosts += host;
    }

    if (!chroot.empty())
    {
        if (chroot.front() != '/')
            throw Coordination::Exception("Root path in config file should start with '/', but got " + chroot, ZBADARGUMENTS);
        // "/zk/" becomes "/zk", and "/" alone becomes the empty root.
        if (chroot.back() == '/')
            chroot.pop_back();
    }
}

ZooKeeper::ZooKeeper(const Poco::Util::AbstractConfiguration & config, const std::string & config_name)
{
    const ZooKeeperArgs args(config, config_name);
    init(args.implementation, args.hosts, args.identity, args.session_timeout_ms, args.operation_timeout_ms, args.chroot);
}

}
