#pragma once
// What the start-up says about where it listens: the address a client can
// use (never a wildcard), whether the port is reachable from beyond this
// machine, and how many connections the descriptor limit allows.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::sandbox {

/// The host for the ready line: the one the user named, except that a
/// wildcard (0.0.0.0, ::) becomes the loopback address of its family; IPv6
/// in brackets.
std::string readyHost(const std::string& named, const boost::asio::ip::address& bound);

/// Bound to something other than a loopback address: other machines may
/// reach the port.
bool reachableBeyondLoopback(const boost::asio::ip::address& bound);

/// Descriptors kept for everything but connections: the database and its
/// journal, logs, conversions.
inline constexpr std::uint64_t kReservedDescriptors = 64;

/// The connection cap under a descriptor limit: each connection may hold
/// two descriptors (its socket and an object file it streams), beside the
/// reserve. At least 1.
std::size_t connectionCap(std::size_t wanted, std::uint64_t descriptorLimit);

}  // namespace vantorel::sandbox
