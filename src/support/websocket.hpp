#pragma once
// A WebSocket client connection (RFC 6455, ws:// and wss://). The protocol
// work runs on one I/O thread owned by the connection: a read is always
// pending while the connection is open, so the peer's Ping frames are
// answered promptly whatever the caller is doing. Messages and the end of
// the connection are reported through callbacks on that I/O thread; they
// must return quickly (hand the work to another thread).
//
// The implementation (Boost.Beast) stays in websocket.cpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel::ws {

/// How a connection ended.
struct CloseInfo {
  /// Close-frame status code; 0 when the peer sent no Close frame (the
  /// socket dropped or failed, or we closed it ourselves).
  int code = 0;
  /// Close-frame reason text (may be empty), or a description of the
  /// failure when there was no Close frame.
  std::string reason;
  /// True when the peer sent a Close frame.
  bool byPeer = false;
};

struct DialOptions {
  /// Bounds the whole dial: name lookup, TCP connect, the proxy's tunnel,
  /// TLS handshake and the HTTP upgrade.
  std::chrono::milliseconds handshakeTimeout{1000};
  /// Largest message accepted; a bigger one (or a frame announcing more)
  /// ends the connection.
  std::size_t maxMessageBytes = std::size_t{8} << 20;
  /// Called on the I/O thread for every complete text or binary message.
  std::function<void(std::string message)> onMessage;
  /// Called once on the I/O thread when the connection has ended, for
  /// whatever reason (also after close()).
  std::function<void(const CloseInfo&)> onClose;
};

class Connection {
 public:
  /// Opens a connection to a "ws://" or "wss://" URL through the HTTP
  /// client's connection layer (support/http_conn.hpp), then upgrades it.
  /// TLS peers are verified against the system's CA store, or SSL_CERT_FILE /
  /// SSL_CERT_DIR when set. The proxy environment (HTTP_PROXY, HTTPS_PROXY,
  /// NO_PROXY, see support/proxy_env.hpp) is honoured: the TCP connection
  /// then goes to the proxy, which opens a tunnel to the target (HTTP
  /// CONNECT); TLS and the upgrade run through it, verified against the
  /// target's name.
  /// Fails with a Go-like text: "dial tcp 127.0.0.1:9: connection refused",
  /// "websocket: bad handshake (HTTP status 404)", "... i/o timeout",
  /// "proxyconnect tcp: ..." when the proxy cannot be reached or refuses.
  static Result<std::unique_ptr<Connection>> dial(std::string_view url, DialOptions options);

  /// Closes the connection (if still open) and waits for the I/O thread,
  /// unless called on that thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Queues one text message and waits until it has been written or
  /// `timeout` passed; a write that does not finish in time ends the
  /// connection. Safe from any thread except the I/O thread.
  Status write(std::string text, std::chrono::milliseconds timeout);

  /// Sends a Close frame with `code` (bounded wait for the peer's answer),
  /// then drops the socket. Safe from any thread, any number of times.
  void close(int code = 1000);

  /// True while the connection has not ended.
  bool open() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

/// Splits "ws://host:port/path?q" (or wss://) into its parts; fails for any
/// other scheme, user information, or a malformed host or port.
struct Url {
  bool secure = false;
  std::string host;        ///< without brackets for IPv6 literals
  std::string port;        ///< explicit, or 80 / 443
  std::string target;      ///< path and query, at least "/"
  std::string hostHeader;  ///< as it goes into the Host header
};
Result<Url> parseUrl(std::string_view url);

}  // namespace vantorel::ws
