/*
 * Turns Asio's asynchronous operations into blocking calls with a deadline and builds an outgoing
 * connection from them. Connection::open goes in a fixed order, TCP connect, CONNECT tunnel if
 * needed, TLS handshake if secure, and the first step to fail returns its OpenFailure, which
 * describeOpenFailure can put into words. Their network I/O, like later reads and writes, passes
 * through Impl::run, which shares one I/O context, one timer and the timedOut flag, so a
 * connection carries one operation at a time. TLS sessions outlive their connection in a
 * process-wide cache behind a mutex: noteSession fills it, the handshake draws on it.
 */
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

#include "support/http_conn_stream.hpp"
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

/// TLS sessions by destination, so that the next connection to the same
/// place (a parallel upload, a redirect back) resumes instead of paying a
/// full handshake.
class SessionCache {
 public:
  ~SessionCache() {
    for (auto& [key, session] : sessions_) ::SSL_SESSION_free(session);
  }
  // Takes over the caller's reference to the session. If the key is already there, emplace changes
  // nothing, so the older session's reference is released before the new pointer replaces it; the
  // newest session wins.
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
    // The lock spans both the lookup and SSL_set_session, so that a put on another thread cannot
    // free the session in between. OpenSSL takes its own reference, so the entry stays available
    // to further connections.
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) ::SSL_set_session(ssl, it->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// Initialising a function-local static is thread-safe, so the first calls may come from several
// threads at once.
SessionCache& sessions() {
  static SessionCache* cache = new SessionCache;  // never destroyed: OpenSSL may be gone at exit
  return *cache;
}

// Codes from the operating system, under either category object, get the standard library's text
// for that errno value. Other categories, such as those of the resolver or of TLS, supply their
// own message.
std::string systemText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
    return std::system_category().message(ec.value());
  return ec.message();
}

}  // namespace

// The state behind one Connection. The I/O context is declared first so that it is destroyed last,
// after the sockets and the timer that refer to it.
struct Connection::Impl {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  // Empty until the handshake step, which moves the socket out of `sock` into this stream; from
  // then on `sock` no longer holds the connection.
  std::optional<ssl::stream<tcp::socket>> tls;
  std::shared_ptr<ssl::context> context;
  asio::steady_timer timer{ioc};
  std::string key;
  std::string sessionKey;
  bool viaProxy = false;
  bool timedOut = false;
  // Set once this connection's session is in the cache, so that repeated noteSession calls store
  // it once.
  bool sessionNoted = false;

  // The TCP socket wherever it lives at the moment, for cancelling, closing and probing beneath
  // TLS.
  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }

  /// Runs one asynchronous operation to its end, cancelling it at
  /// `deadline`. `start` receives the completion handler.
  template <class Start>
  error_code run(Clock::time_point deadline, Start&& start, std::size_t* transferred = nullptr,
                 const std::function<void()>& onTimeout = {}) {
    // The handlers below capture these locals by reference. That holds because ioc.run() returns
    // only when no work is left, hence after both the operation's handler and the timer's have
    // run.
    error_code result;
    bool finished = false;
    timedOut = false;
    // A deadline of time_point::max() means no limit, and then no timer is armed.
    const bool bounded = deadline != Clock::time_point::max();
    if (bounded) {
      timer.expires_at(deadline);
      timer.async_wait([this, &finished, &onTimeout](const error_code& ec) {
        // An error here means the timer was cancelled because the operation ended first. The
        // `finished` check covers the tie: the timer had already expired and its handler was
        // queued, too late for cancel() to reach it.
        if (ec || finished) return;
        timedOut = true;
        // For work that cancelling the socket does not stop, such as a name lookup.
        if (onTimeout) onTimeout();
        error_code ignored;
        lowest().cancel(ignored);
      });
    }
    start([&](const error_code& ec, std::size_t bytes) {
      finished = true;
      result = ec;
      if (transferred != nullptr) *transferred = bytes;
      // Without this, ioc.run() would stay until the deadline even though the operation has ended.
      if (bounded) timer.cancel();
    });
    // A context that ran out of work in an earlier call counts as stopped, and run() would return
    // at once without this restart.
    ioc.restart();
    ioc.run();
    // A cancelled operation usually reports operation_aborted, which is left in place, so callers
    // ask timedOut for the cause. If the operation succeeded just as the timer fired, it is still
    // reported as a time-out.
    if (timedOut && !result) result = asio::error::timed_out;
    return result;
  }

  /// What a failing step reports; the caller adds the step's own facts.
  OpenFailure failure(OpenFailure::Step step, Clock::time_point started, const error_code& ec = {}) const {
    // timedOut is that of the latest run(), so this has to be called before another operation
    // resets it.
    OpenFailure f;
    f.step = step;
    f.timedOut = timedOut;
    f.error = ec;
    f.elapsedMs = millisSince(started);
    return f;
  }

  std::optional<OpenFailure> connectTcp(const std::string& host, const std::string& port, bool toProxy,
                                        Clock::time_point deadline, Clock::time_point started) {
    auto unreached = [&](OpenFailure::Step step, const error_code& ec) {
      OpenFailure f = failure(step, started, ec);
      f.toProxy = toProxy;
      f.host = host;
      f.port = port;
      return f;
    };
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    // std::stoi throws on text without leading digits. A port from parseUrl is digits up to 65535,
    // so the narrowing cast keeps its value.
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
      // A lookup that succeeds with no addresses counts as host not found, since there is nothing
      // to connect to.
      if (timedOut || ec || results.empty())
        return unreached(OpenFailure::Step::Resolve, ec ? ec : asio::error::host_not_found);
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // Tries the endpoints in order until one accepts. The deadline covers the whole list, not each
    // address.
    ec = run(deadline, [&](auto done) {
      asio::async_connect(sock, endpoints, [done](const error_code& cec, const tcp::endpoint&) { done(cec, 0); });
    });
    if (timedOut || ec) return unreached(OpenFailure::Step::Connect, ec);
    error_code ignored;
    // Sends small writes at once instead of holding them back to be merged. Both options are
    // refinements, so an error in setting them does not fail the connection.
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    return std::nullopt;
  }

  std::optional<OpenFailure> tunnel(const Url& target, const proxy::Endpoint& proxy, Clock::time_point deadline,
                                    Clock::time_point started) {
    std::string request = "CONNECT " + target.hostPort() + " HTTP/1.1\r\nHost: " + target.hostPort() +
                          "\r\nUser-Agent: vantorel-cli/" VANTOREL_VERSION "\r\n";
    if (std::string auth = proxy.authorization(); !auth.empty()) request += "Proxy-Authorization: " + auth + "\r\n";
    request += "\r\n";
    // async_write completes when the whole request is sent or an error occurs, unlike the partial
    // writes of writeSome.
    error_code ec = run(deadline, [&](auto done) { asio::async_write(sock, asio::buffer(request), done); });
    if (timedOut || ec) return failure(OpenFailure::Step::ProxySend, started, ec);
    std::string answer;
    std::size_t headerBytes = 0;
    // headerBytes counts up to and including the blank line, while `answer` may hold more, as one
    // read can go past the delimiter. The difference between the two reveals trailing bytes
    // further down.
    ec = run(
        deadline,
        [&](auto done) {
          asio::async_read_until(sock, asio::dynamic_buffer(answer, kMaxProxyAnswer), "\r\n\r\n", done);
        },
        &headerBytes);
    auto refused = [&](OpenFailure::Answer why) {
      OpenFailure f = failure(OpenFailure::Step::ProxyAnswer, started);
      f.answer = why;
      return f;
    };
    // not_found is how async_read_until reports that the buffer reached its maximum size without
    // the blank line. It is tested before the general error check to keep its own wording.
    if (!timedOut && ec == asio::error::not_found) return refused(OpenFailure::Answer::TooLong);
    if (timedOut || ec) return failure(OpenFailure::Step::ProxyReceive, started, ec);
    // "HTTP/1.1 200 Connection established"; like Go, only 200 opens the tunnel.
    std::string_view line(answer);
    line = line.substr(0, line.find("\r\n"));
    // Twelve characters is the length of "HTTP/1.1 200", the shortest line accepted.
    bool wellFormed = line.starts_with("HTTP/") && line.size() >= 12 && line.find(' ') != std::string_view::npos;
    std::string_view code;
    if (wellFormed) {
      // "HTTP/1.1 407 Proxy Authentication Required" yields the code 407, which is well formed and
      // so reported as Refused. In "HTTP/1.1 2000" the fourth character after the space is a
      // digit, so the line is Malformed instead of being read as 200.
      std::string_view afterVersion = line.substr(line.find(' ') + 1);
      code = afterVersion.substr(0, 3);
      wellFormed = code.size() == 3 && std::isdigit(static_cast<unsigned char>(code[0])) &&
                   std::isdigit(static_cast<unsigned char>(code[1])) &&
                   std::isdigit(static_cast<unsigned char>(code[2])) &&
                   (afterVersion.size() == 3 || afterVersion[3] == ' ');
    }
    if (!wellFormed || code != "200") {
      OpenFailure f = refused(wellFormed ? OpenFailure::Answer::Refused : OpenFailure::Answer::Malformed);
      f.statusLine = std::string(line);
      if (wellFormed) f.statusCode = std::string(code);
      return f;
    }
    // The target speaks only when spoken to, so nothing may follow yet.
    if (answer.size() != headerBytes) return refused(OpenFailure::Answer::Trailing);
    return std::nullopt;
  }

  std::optional<OpenFailure> handshake(const Url& target, Clock::time_point deadline, Clock::time_point started) {
    auto made = tls::clientContext();
    if (!made) {
      OpenFailure f = failure(OpenFailure::Step::TlsSetup, started);
      f.context = made.error();
      return f;
    }
    context = *made;
    // The socket changes owner here, so all further I/O has to go through `tls`, and raw access
    // through lowest().
    tls.emplace(std::move(sock), *context);
    SSL* ssl = tls->native_handle();
    tls::prepare(ssl, target.host);
    sessionKey = key;
    // The session has to be set before the handshake starts, because it is offered in the client's
    // first message. With no cached entry the handshake is simply a full one.
    sessions().resume(sessionKey, ssl);
    error_code ec = run(deadline, [&](auto done) {
      tls->async_handshake(ssl::stream_base::client, [done](const error_code& hec) { done(hec, 0); });
    });
    if (timedOut || ec) {
      OpenFailure f = failure(OpenFailure::Step::TlsHandshake, started, ec);
      f.host = target.host;
      f.port = target.port;
      // After a time-out the handshake was cut short by this side, so the certificate is not asked
      // about.
      if (!timedOut) f.certificateProblem = tls::verifyFailure(ssl, target.host);
      return f;
    }
    return std::nullopt;
  }
};

std::string connectionKey(const Url& target, const std::optional<proxy::Endpoint>& proxy) {
  std::string key = (target.secure ? "https://" : "http://") + target.hostPort();
  if (proxy) key += " via " + proxy->hostPort() + (proxy->hasUser ? " as " + proxy->authorization() : "");
  return key;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the TCP socket directly, without TLS's closing exchange, so destroying a connection does
// not wait for the peer.
Connection::~Connection() {
  if (!impl_) return;
  error_code ignored;
  impl_->lowest().close(ignored);
}

std::expected<std::unique_ptr<Connection>, OpenFailure> Connection::open(const Url& target,
                                                                        const std::optional<proxy::Endpoint>& proxy,
                                                                        Clock::time_point deadline,
                                                                        Clock::time_point started,
                                                                        PlainThroughProxy plain) {
  // A plain target in absolute form needs no tunnel: the proxy reads the requests itself, and
  // viaProxy tells the client to word them so.
  const bool tunnel = proxy.has_value() && (target.secure || plain == PlainThroughProxy::Tunnel);
  auto impl = std::make_unique<Impl>();
  impl->key = connectionKey(target, proxy);
  impl->viaProxy = proxy.has_value() && !tunnel;
  // One time limit is shared by connect, tunnel and handshake, not renewed for each. A caller's
  // deadline 10 s away stays 10 s; one of time_point::max() becomes 30 s.
  const Clock::time_point connectBy = std::min(deadline, Clock::now() + kConnectLimit);
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  if (auto failed = impl->connectTcp(host, port, proxy.has_value(), connectBy, started))
    return std::unexpected(std::move(*failed));
  // The tunnel has to stand before TLS starts, since the handshake is with the target and the
  // proxy just relays its bytes.
  if (tunnel) {
    if (auto failed = impl->tunnel(target, *proxy, connectBy, started)) return std::unexpected(std::move(*failed));
  }
  if (target.secure) {
    if (auto failed = impl->handshake(target, connectBy, started)) return std::unexpected(std::move(*failed));
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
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
  // The end of the stream is turned into success with zero bytes, so callers tell a closed peer
  // from a failure by `got`, not by the error.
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
  // Looks at the raw socket without waiting and without consuming the byte, so a later read still
  // finds it. Zero means the peer closed; EAGAIN means open and silent, the normal idle state;
  // another errno means the connection is broken.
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
  // SSL_get1_session adds a reference, which put takes over. Under TLS 1.3 tickets arrive after
  // the handshake, so a call made once some data has been read is more likely to find a resumable
  // session. With none there, the flag stays unset and a later call tries again.
  if (SSL_SESSION* session = ::SSL_get1_session(i.tls->native_handle())) {
    sessions().put(i.sessionKey, session);
    i.sessionNoted = true;
  }
}

const std::string& Connection::key() const { return impl_->key; }
bool Connection::viaProxy() const { return impl_->viaProxy; }

std::string describeOpenFailure(const OpenFailure& f) {
  using Step = OpenFailure::Step;
  // Comes before the step is looked at, so a time-out reads the same whether it struck in the
  // lookup, the tunnel or the handshake.
  if (f.timedOut)
    return "Timeout was reached: Connection timed out after " + std::to_string(f.elapsedMs) + " milliseconds";
  const std::string received = "Failure when receiving data from the peer: ";
  switch (f.step) {
    case Step::Resolve:
      return f.toProxy ? "Couldn't resolve proxy name: Could not resolve proxy: " + f.host
                       : "Couldn't resolve host name: Could not resolve host: " + f.host;
    case Step::Connect:
      return "Couldn't connect to server: Failed to connect to " + f.host + " port " + f.port + " after " +
             std::to_string(f.elapsedMs) + " ms: " + systemText(f.error);
    case Step::ProxySend:
      return "Failure when sending data to the peer: " + describeSend(f.error);
    case Step::ProxyReceive:
      return received + "Proxy CONNECT aborted";
    case Step::ProxyAnswer:
      switch (f.answer) {
        case OpenFailure::Answer::TooLong:
          return received + "the proxy's answer is too long";
        case OpenFailure::Answer::Malformed:
          return received + "CONNECT tunnel failed, malformed answer";
        case OpenFailure::Answer::Refused:
          return received + "CONNECT tunnel failed, response " + f.statusCode;
        case OpenFailure::Answer::Trailing:
          return received + "unexpected data after the proxy's answer";
      }
      break;
    case Step::TlsSetup:
      switch (f.context.kind) {
        case tls::ContextFailure::Kind::CaFile:
          return "Problem with the SSL CA cert (path? access rights?): error setting certificate file: " +
                 f.context.path;
        case tls::ContextFailure::Kind::CaDir:
          return "Problem with the SSL CA cert (path? access rights?): error setting certificate verify "
                 "locations: CApath: " +
                 f.context.path;
        default:
          return "SSL connect error: " + f.context.reason;
      }
    case Step::TlsHandshake: {
      const std::string& why = f.certificateProblem;
      // A certificate refusal is more telling than the handshake's error code, so it goes first. A
      // reason starting with "no alternative" takes the prefix "SSL: ", the others "SSL
      // certificate problem: ".
      if (!why.empty())
        return "SSL peer certificate or SSH remote key was not OK: " +
               (why.starts_with("no alternative") ? "SSL: " + why : "SSL certificate problem: " + why);
      // A peer that hangs up may show as a plain end of stream or as a truncated TLS one; both get
      // the same words. Going through hostPort puts brackets around an IPv6 address.
      if (f.error == asio::error::eof || f.error == ssl::error::stream_truncated)
        return "SSL connect error: the connection closed during the TLS handshake with " +
               Url{.host = f.host, .port = f.port}.hostPort();
      return "SSL connect error: " + systemText(f.error);
    }
  }
  return "Couldn't connect to server";
}

Stream streamOf(Connection& connection) {
  auto& i = *connection.impl_;
  // Exactly one of the two pointers is set, and both point into the connection's Impl. The context
  // is left stopped by the last run(), so it needs restart() before it is run again.
  return Stream{i.ioc, i.tls ? nullptr : &i.sock, i.tls ? &*i.tls : nullptr};
}

std::string describeReceive(const error_code& ec) { return "Recv failure: " + systemText(ec); }
std::string describeSend(const error_code& ec) { return "Send failure: " + systemText(ec); }

}  // namespace vantorel::http
