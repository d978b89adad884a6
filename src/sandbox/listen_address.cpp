/*
 * Pure functions over a bound address or a descriptor limit: they open nothing and keep no state.
 */
#include "sandbox/listen_address.hpp"

#include <algorithm>

namespace vantorel::sandbox {

std::string readyHost(const std::string& named, const boost::asio::ip::address& bound) {
  if (bound.is_unspecified()) return bound.is_v6() ? "[::1]" : "127.0.0.1";
  return bound.is_v6() ? "[" + named + "]" : named;
}

bool reachableBeyondLoopback(const boost::asio::ip::address& bound) {
  if (bound.is_v6() && bound.to_v6().is_v4_mapped()) {
    return !boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, bound.to_v6()).is_loopback();
  }
  return !bound.is_loopback();
}

std::size_t connectionCap(std::size_t wanted, std::uint64_t descriptorLimit) {
  // A limit of 1024 gives (1024 - 64) / 2 = 480; 64 or less gives 1.
  const std::uint64_t usable = descriptorLimit > kReservedDescriptors ? (descriptorLimit - kReservedDescriptors) / 2 : 1;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, usable)));
}

}  // namespace vantorel::sandbox
