#include "support/http_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

#include "support/tls_client.hpp"

namespace vantorel::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// Go's dialer gives up connecting after 30 s, whatever the overall limit.
constexpr std::chrono::seconds kConnectLimit{30};
/// The proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kMaxProxyAnswer = 8 * 1024;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string connectTimeout(Clock::time_point started) {
  return "Timeout was reached: Connection timed out after " + std::to_string(millisSince(started)) + " milliseconds";
}

/// TLS sessions by destination, so that the next connection to the same
/// place (a parallel upload, a redirect back) resumes instead of paying a
/// full handshake.
class SessionCache {
 public:
  ~SessionCache() {
    for (auto& [key, session] : sessions_) ::SSL_SESSION_free(session);
  }
  void put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = sessions_.emplace(key, session);
    if (!inserted) {
      ::SSL_SESSION_free(it->second);
      it->second = session;
    }
  }
  /// Sets the cached session on `ssl`, if any.
  void resume(const std::string& key, SSL* ssl) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) ::SSL_set_session(ssl, it->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

SessionCache& sessions() {
  static SessionCache* cache = new SessionCache;  // never destroyed: OpenSSL may be gone at exit
  return *cache;
}

std::string systemText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
    return std::system_category().message(ec.value());
  return ec.message();
}

}  // namespace

struct Connection::Impl {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  std::optional<ssl::stream<tcp::socket>> tls;
  std::shared_ptr<ssl::context> context;
  asio::steady_timer timer{ioc};
  std::string key;
  std::string sessionKey;
  bool viaProxy = false;
  bool timedOut = false;
  bool sessionNoted = false;

  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }

  /// Runs one asynchronous operation to its end, cancelling it at
  /// `deadline`. `start` receives the completion handler.
  template <class Start>
  error_code run(Clock::time_point deadline, Start&& start, std::size_t* transferred = nullptr,
                 const std::function<void()>& onTimeout = {}) {
    error_code result;
    bool finished = false;
    timedOut = false;
    const bool bounded = deadline != Clock::time_point::max();
    if (bounded) {
      timer.expires_at(deadline);
      timer.async_wait([this, &finished, &onTimeout](const error_code& ec) {
        if (ec || finished) return;
        timedOut = true;
        if (onTimeout) onTimeout();
        error_code ignored;
        lowest().cancel(ignored);
      });
    }
    start([&](const error_code& ec, std::size_t bytes) {
      finished = true;
      result = ec;
      if (transferred != nullptr) *transferred = bytes;
      if (bounded) timer.cancel();
    });
    ioc.restart();
    ioc.run();
    if (timedOut && !result) result = asio::error::timed_out;
    return result;
  }

  Status connectTcp(const std::string& host, const std::string& port, bool toProxy, Clock::time_point deadline,
                    Clock::time_point started) {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    const auto portNumber = static_cast<unsigned short>(std::stoi(port));
    if (!ec) {
      endpoints.emplace_back(address, portNumber);
    } else {
      tcp::resolver resolver(ioc);
      tcp::resolver::results_type results;
      ec = run(
          deadline,
          [&](auto done) {
            resolver.async_resolve(host, port, [&results, done](const error_code& rec, tcp::resolver::results_type r) {
              results = std::move(r);
              done(rec, 0);
            });
          },
          nullptr, [&resolver] { resolver.cancel(); });
      if (timedOut) return fail(connectTimeout(started));
      if (ec || results.empty()) {
        return fail(toProxy ? "Couldn't resolve proxy name: Could not resolve proxy: " + host
                            : "Couldn't resolve host name: Could not resolve host: " + host);
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    ec = run(deadline, [&](auto done) {
      asio::async_connect(sock, endpoints, [done](const error_code& cec, const tcp::endpoint&) { done(cec, 0); });
    });
    if (timedOut) return fail(connectTimeout(started));
    if (ec) {
      return fail("Couldn't connect to server: Failed to connect to " + host + " port " + port + " after " +
                  std::to_string(millisSince(started)) + " ms: " + systemText(ec));
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    return {};
  }

  Status tunnel(const Url& target, const proxy::Endpoint& proxy, Clock::time_point deadline,
                Clock::time_point started) {
    std::string request = "CONNECT " + target.hostPort() + " HTTP/1.1\r\nHost: " + target.hostPort() +
                          "\r\nUser-Agent: vantorel-cli/" VANTOREL_VERSION "\r\n";
    if (std::string auth = proxy.authorization(); !auth.empty()) request += "Proxy-Authorization: " + auth + "\r\n";
    request += "\r\n";
    error_code ec = run(deadline, [&](auto done) { asio::async_write(sock, asio::buffer(request), done); });
    if (timedOut) return fail(connectTimeout(started));
    if (ec) return fail("Failure when sending data to the peer: " + describeSend(ec));
    std::string answer;
    std::size_t headerBytes = 0;
    ec = run(
        deadline,
        [&](auto done) {
          asio::async_read_until(sock, asio::dynamic_buffer(answer, kMaxProxyAnswer), "\r\n\r\n", done);
        },
        &headerBytes);
    if (timedOut) return fail(connectTimeout(started));
    if (ec == asio::error::not_found)
      return fail("Failure when receiving data from the peer: the proxy's answer is too long");
    if (ec) return fail("Failure when receiving data from the peer: Proxy CONNECT aborted");
    // "HTTP/1.1 200 Connection established"
    std::string_view line(answer);
    line = line.substr(0, line.find("\r\n"));
    std::string_view code;
    if (line.starts_with("HTTP/1.") && line.find(' ') != std::string_view::npos) {
      code = line.substr(line.find(' ') + 1, 3);
      if (code.size() != 3 || !std::isdigit(static_cast<unsigned char>(code[0])) ||
          !std::isdigit(static_cast<unsigned char>(code[1])) || !std::isdigit(static_cast<unsigned char>(code[2])))
        code = {};
    }
    if (code.empty()) return fail("Failure when receiving data from the peer: CONNECT tunnel failed, malformed answer");
    if (code[0] != '2')
      return fail("Failure when receiving data from the peer: CONNECT tunnel failed, response " + std::string(code));
    // The target speaks only when spoken to, so nothing may follow yet.
    if (answer.size() != headerBytes)
      return fail("Failure when receiving data from the peer: unexpected data after the proxy's answer");
    return {};
  }

  Status handshake(const Url& target, Clock::time_point deadline, Clock::time_point started) {
    auto made = tls::clientContext();
    if (!made) {
      const auto& why = made.error();
      switch (why.kind) {
        case tls::ContextFailure::Kind::CaFile:
          return fail("Problem with the SSL CA cert (path? access rights?): error setting certificate file: " +
                      why.path);
        case tls::ContextFailure::Kind::CaDir:
          return fail("Problem with the SSL CA cert (path? access rights?): error setting certificate verify "
                      "locations: CApath: " +
                      why.path);
        default:
          return fail("SSL connect error: " + why.reason);
      }
    }
    context = *made;
    tls.emplace(std::move(sock), *context);
    SSL* ssl = tls->native_handle();
    tls::prepare(ssl, target.host);
    sessionKey = key;
    sessions().resume(sessionKey, ssl);
    error_code ec = run(deadline, [&](auto done) {
      tls->async_handshake(ssl::stream_base::client, [done](const error_code& hec) { done(hec, 0); });
    });
    if (timedOut) return fail(connectTimeout(started));
    if (ec) {
      if (std::string why = tls::verifyFailure(ssl, target.host); !why.empty()) {
        return fail("SSL peer certificate or SSH remote key was not OK: " +
                    (why.starts_with("no alternative") ? "SSL: " + why : "SSL certificate problem: " + why));
      }
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        return fail("SSL connect error: the connection closed during the TLS handshake with " + target.hostPort());
      return fail("SSL connect error: " + systemText(ec));
    }
    return {};
  }
};

std::string connectionKey(const Url& target, const std::optional<proxy::Endpoint>& proxy) {
  std::string key = (target.secure ? "https://" : "http://") + target.hostPort();
  if (proxy) key += " via " + proxy->hostPort() + (proxy->hasUser ? " as " + proxy->authorization() : "");
  return key;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (!impl_) return;
  error_code ignored;
  impl_->lowest().close(ignored);
}

Result<std::unique_ptr<Connection>> Connection::open(const Url& target, const std::optional<proxy::Endpoint>& proxy,
                                                     Clock::time_point deadline, Clock::time_point started) {
  auto impl = std::make_unique<Impl>();
  impl->key = connectionKey(target, proxy);
  impl->viaProxy = proxy.has_value() && !target.secure;
  const Clock::time_point connectBy = std::min(deadline, Clock::now() + kConnectLimit);
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  if (auto ok = impl->connectTcp(host, port, proxy.has_value(), connectBy, started); !ok)
    return std::unexpected(ok.error());
  if (proxy && target.secure) {
    if (auto ok = impl->tunnel(target, *proxy, connectBy, started); !ok) return std::unexpected(ok.error());
  }
  if (target.secure) {
    if (auto ok = impl->handshake(target, connectBy, started); !ok) return std::unexpected(ok.error());
  }
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

error_code Connection::writeSome(std::string_view data, Clock::time_point deadline, std::size_t& written) {
  written = 0;
  auto& i = *impl_;
  const auto buffer = asio::buffer(data.data(), data.size());
  if (i.tls) return i.run(deadline, [&](auto done) { i.tls->async_write_some(buffer, done); }, &written);
  return i.run(deadline, [&](auto done) { i.sock.async_write_some(buffer, done); }, &written);
}

error_code Connection::readSome(char* buffer, std::size_t size, Clock::time_point deadline, std::size_t& got) {
  got = 0;
  auto& i = *impl_;
  error_code ec;
  if (i.tls) {
    ec = i.run(deadline, [&](auto done) { i.tls->async_read_some(asio::buffer(buffer, size), done); }, &got);
    // A peer that drops the connection without TLS's closing message ends
    // the stream all the same; the answer's framing decides if it was whole.
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  } else {
    ec = i.run(deadline, [&](auto done) { i.sock.async_read_some(asio::buffer(buffer, size), done); }, &got);
  }
  if (ec == asio::error::eof) {
    got = 0;
    return {};
  }
  return ec;
}

bool Connection::timedOut() const { return impl_->timedOut; }

bool Connection::usable() {
  auto& i = *impl_;
  char probe;
  const ssize_t n = ::recv(i.lowest().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // Unasked bytes on a plain connection are a broken answer; on TLS they
  // may be session tickets the next read takes care of.
  return i.tls.has_value();
}

void Connection::noteSession() {
  auto& i = *impl_;
  if (!i.tls || i.sessionNoted) return;
  if (SSL_SESSION* session = ::SSL_get1_session(i.tls->native_handle())) {
    sessions().put(i.sessionKey, session);
    i.sessionNoted = true;
  }
}

const std::string& Connection::key() const { return impl_->key; }
bool Connection::viaProxy() const { return impl_->viaProxy; }

std::string describeReceive(const error_code& ec) { return "Recv failure: " + systemText(ec); }
std::string describeSend(const error_code& ec) { return "Send failure: " + systemText(ec); }

}  // namespace vantorel::http
