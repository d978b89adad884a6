#pragma once
// One outgoing connection, for the HTTP client and the WebSocket client
// alike: TCP, optionally through an HTTP proxy (a CONNECT tunnel for
// secure targets and WebSocket ones), optionally TLS (SNI, the peer's name
// checked), with every operation bounded by a deadline. Each connection owns
// its I/O context, so an idle one can serve the next request from any
// thread; one thread uses it at a time. A failure to open is reported as
// facts (OpenFailure) that each client words in its own way.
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
#include "support/tls_client.hpp"

namespace vantorel::http {

using Clock = std::chrono::steady_clock;

/// Why a connection could not be opened: the step that failed and what is
/// known about it.
struct OpenFailure {
  enum class Step {
    Resolve,       ///< looking up `host`
    Connect,       ///< connecting to `host` on `port`
    ProxySend,     ///< sending CONNECT to the proxy
    ProxyReceive,  ///< reading the proxy's answer
    ProxyAnswer,   ///< the proxy's answer opened no tunnel (`answer`)
    TlsSetup,      ///< no TLS context (`context`)
    TlsHandshake,  ///< the TLS handshake with the target
  };
  enum class Answer {
    TooLong,    ///< no end of the header within the bound
    Malformed,  ///< not "HTTP/x.y NNN [reason]"
    Refused,    ///< a status other than 200 (`statusCode`)
    Trailing,   ///< bytes after the answer, before the target was spoken to
  };
  Step step = Step::Connect;
  bool toProxy = false;   ///< Resolve and Connect: the proxy was being reached
  bool timedOut = false;  ///< the deadline passed during this step
  boost::system::error_code error;
  std::string host, port;   ///< what was being reached (the proxy, or the target)
  long long elapsedMs = 0;  ///< since the request began
  Answer answer = Answer::Malformed;
  std::string statusLine;  ///< ProxyAnswer: the proxy's first line, raw (may hold anything)
  std::string statusCode;  ///< ProxyAnswer Refused: the three digits
  tls::ContextFailure context{};
  std::string certificateProblem;  ///< TlsHandshake: why the peer's certificate was refused, if it was
};

struct Stream;

class Connection {
 public:
  /// How a plain (http://, ws://) target is reached through a proxy.
  enum class PlainThroughProxy {
    AbsoluteForm,  ///< the proxy gets the requests themselves (HTTP)
    Tunnel,        ///< a CONNECT tunnel, for a protocol that needs the raw connection (WebSocket)
  };

  /// Connects to `target` (through `proxy` when set) before `deadline`,
  /// and never for longer than a dialer's 30 s; `started` is when the
  /// request began, for the times in failures. Secure targets always go
  /// through a tunnel.
  static std::expected<std::unique_ptr<Connection>, OpenFailure> open(
      const Url& target, const std::optional<proxy::Endpoint>& proxy, Clock::time_point deadline,
      Clock::time_point started, PlainThroughProxy plain = PlainThroughProxy::AbsoluteForm);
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
  friend Stream streamOf(Connection& connection);
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The key of connections to `target` through `proxy`.
std::string connectionKey(const Url& target, const std::optional<proxy::Endpoint>& proxy);

/// The HTTP client's words for a failure to open ("Couldn't connect to
/// server: ...", "Timeout was reached: ...").
std::string describeOpenFailure(const OpenFailure& failure);

/// Go-style error words for an I/O failure on an open connection, in the
/// client's wording ("Recv failure: Connection reset by peer").
std::string describeReceive(const boost::system::error_code& ec);
std::string describeSend(const boost::system::error_code& ec);

}  // namespace vantorel::http
