#pragma once
// Opens an acceptor of the test fakes on a free port of 127.0.0.1.
#include <boost/asio/ip/tcp.hpp>

namespace vantorel::testing {

/// Binds `acceptor` to 127.0.0.1 on a port the system picks, starts
/// listening and returns that port.
inline unsigned short listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using tcp = boost::asio::ip::tcp;
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace vantorel::testing
