#pragma once
// One client connection of the HTTP client: TCP, optionally through an HTTP
// proxy (a CONNECT tunnel for https:// targets), optionally TLS, with every
// operation bounded by a deadline. Each connection owns its I/O context, so
// an idle one can serve the next request from any thread; one thread uses
// it at a time. Failures to open read like the client's other errors.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "support/error.hpp"
#include "support/http_url.hpp"
#include "support/proxy_env.hpp"

namespace vantorel::http {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  /// Connects to `target` (through `proxy` when set) before `deadline`;
  /// `started` is when the request began, for the texts of failures.
  static Result<std::unique_ptr<Connection>> open(const Url& target, const std::optional<proxy::Endpoint>& proxy,
                                                  Clock::time_point deadline, Clock::time_point started);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Writes some of `data` (at least one byte); `written` tells how much.
  boost::system::error_code writeSome(std::string_view data, Clock::time_point deadline, std::size_t& written);
  /// Reads what is there (at least one byte); 0 bytes and no error: the
  /// peer closed.
  boost::system::error_code readSome(char* buffer, std::size_t size, Clock::time_point deadline, std::size_t& got);
  /// The last operation ended because its deadline passed.
  bool timedOut() const;

  /// An idle connection the peer has not closed (nothing to read yet).
  bool usable();
  /// Keeps the TLS session for the next connection to the same place.
  void noteSession();

  /// What the connection leads to: requests for the same key may share it.
  const std::string& key() const;
  /// Requests go out in absolute form (plain HTTP through a proxy).
  bool viaProxy() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The key of connections to `target` through `proxy`.
std::string connectionKey(const Url& target, const std::optional<proxy::Endpoint>& proxy);

/// Go-style error words for an I/O failure on an open connection, in the
/// client's wording ("Recv failure: Connection reset by peer").
std::string describeReceive(const boost::system::error_code& ec);
std::string describeSend(const boost::system::error_code& ec);

}  // namespace vantorel::http
