#pragma once
// The byte stream under an open connection, for a protocol that runs its own
// asynchronous I/O over it once the connection is made (the WebSocket
// client). Apart from http_conn.hpp so that only such code compiles Asio's
// TLS stream.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "support/http_conn.hpp"

namespace vantorel::http {

struct Stream {
  /// The connection's own I/O context: whoever runs it drives the stream.
  boost::asio::io_context& context;
  boost::asio::ip::tcp::socket* plain;                          ///< set without TLS
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>* tls;  ///< set with TLS
};

/// The stream of `connection`, which must outlive every use of it.
Stream streamOf(Connection& connection);

}  // namespace vantorel::http
