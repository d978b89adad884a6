#pragma once
// HTTP/1.1 server on Boost.Beast: asynchronous, keep-alive, one strand per
// connection. A connection that does not finish a request header in time,
// sends a header over the limit, stalls in its body or sends garbage is
// answered (where that still makes sense) and dropped; it never holds up
// other connections, whose work runs on the same small thread pool.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sandbox/app.hpp"
#include "support/error.hpp"

namespace vantorel::sandbox {

class ObjectStore;
class ConnectionTable;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{10000};  ///< from the first read to the end of the header
  std::chrono::milliseconds bodyTimeout{60000};    ///< for the whole body
  std::chrono::milliseconds writeTimeout{60000};   ///< for the whole answer
  std::size_t headerLimit = 64 * 1024;
  std::uint64_t bodyLimit = 16 * 1024 * 1024;
  std::uint64_t objectLimit = std::uint64_t{5} << 30;  ///< one object-store upload
  /// Open connections (HTTP and WebSocket) at most; at the cap the one idle
  /// longest is closed for a newcomer (see ConnectionTable).
  std::size_t maxConnections = 1024;
};

/// Takes over a connection whose request asks for a protocol upgrade
/// (WebSocket). Return false to decline; the request is then answered as
/// an ordinary one.
using UpgradeHandler =
    std::function<bool(boost::beast::tcp_stream& stream, boost::beast::http::request<boost::beast::http::empty_body>& request)>;

class HttpServer {
 public:
  using Handler = std::function<void(Request, std::shared_ptr<Exchange>)>;

  HttpServer(boost::asio::io_context& ioc, ServerOptions options, Handler handler);
  ~HttpServer();

  /// Binds and listens; returns the bound endpoint (port 0 picks one).
  Result<boost::asio::ip::tcp::endpoint> listen(const std::string& host, uint16_t port);
  /// Stops accepting; open connections end with the io_context.
  void stop();
  void setUpgradeHandler(UpgradeHandler upgrade);
  /// Serves presigned GET/HEAD/PUT below /objects/ from this store, bodies
  /// streamed to and from disk.
  void setObjectStore(ObjectStore* objects);
  /// The table every connection enters; the messaging service shares it.
  std::shared_ptr<ConnectionTable> connections() const;

  struct Shared;

 private:
  void accept();
  void backOff(const boost::beast::error_code& ec);
  boost::asio::io_context& ioc_;
  std::shared_ptr<Shared> shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace vantorel::sandbox
