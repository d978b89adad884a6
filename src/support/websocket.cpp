#include "support/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "support/gofmt.hpp"
#include "support/oserror.hpp"
#include "support/proxy_env.hpp"
#include "support/tls_client.hpp"
#include "support/trace.hpp"

namespace vantorel::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Go-like wording: errno texts in lower case ("connection refused").
std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category() ||
      ec.category() == asio::error::get_netdb_category()) {
    if (ec == asio::error::eof) return "EOF";
    if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "EOF";
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct PendingWrite {
  std::string text;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  Status status;

  void complete(Status s) {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    status = std::move(s);
    cv.notify_all();
  }
};

}  // namespace

Result<Url> parseUrl(std::string_view url) {
  Url out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else {
    return fail("unsupported URL scheme: " + std::string(url));
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return fail("user information is not supported in a WebSocket URL");
  // The host goes into request lines and headers (Host, CONNECT).
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return fail("invalid host in URL: " + gofmt::quote(authority));
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid host in URL: " + std::string(authority));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid host in URL: " + std::string(authority));
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("missing host in URL: " + std::string(url));
  for (char c : port)
    if (c < '0' || c > '9') return fail("invalid port in URL: " + std::string(authority));
  out.host = std::string(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  out.hostHeader = std::string(authority);
  if (tail.empty()) {
    out.target = "/";
  } else if (tail[0] == '?') {
    out.target = "/" + std::string(tail);
  } else {
    out.target = std::string(tail);
  }
  return out;
}

// ---- the connection ---------------------------------------------------------

struct Connection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(std::shared_ptr<asio::ssl::context> tls = nullptr) : sslContext(std::move(tls)) {}
  virtual ~Impl() = default;

  asio::io_context ioc;
  std::shared_ptr<asio::ssl::context> sslContext;
  DialOptions options;
  std::thread thread;
  std::atomic<std::thread::id> threadId{};

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  bool finished = false;  ///< the end has been reported (or dial failed)
  bool closing = false;

  // I/O thread only.
  std::deque<std::shared_ptr<PendingWrite>> outbox;
  bool writing = false;
  beast::flat_buffer buffer;

  virtual void startRead() = 0;
  virtual void startWrite() = 0;
  virtual void startClose(int code) = 0;
  virtual void dropSocket() = 0;
  virtual void setLimits() = 0;
  virtual std::optional<CloseInfo> peerClose() = 0;

  // Runs on the I/O thread once the connection is over.
  void finish(CloseInfo info) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
    }
    dropSocket();
    for (auto& w : outbox) w->complete(fail("connection closed"));
    outbox.clear();
    if (options.onClose) options.onClose(info);
    options.onMessage = nullptr;
    options.onClose = nullptr;
  }

  void onRead(const error_code& ec) {
    if (ec) {
      CloseInfo info;
      if (ec == websocket::error::closed) {
        if (auto peer = peerClose()) info = *peer;
        if (!info.byPeer) info.reason = "closed";
      } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        info.reason = "message too big";
      } else {
        bool ourClose;
        {
          std::lock_guard lock(mutex);
          ourClose = closing;
        }
        info.reason = ourClose ? "closed" : errorText(ec);
      }
      finish(std::move(info));
      return;
    }
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    trace::frame(trace::Direction::Received, message);
    if (options.onMessage) options.onMessage(std::move(message));
    startRead();
  }

  void onWritten(const error_code& ec) {
    writing = false;
    if (outbox.empty()) return;
    auto done = outbox.front();
    outbox.pop_front();
    if (ec) {
      done->complete(fail("write: " + errorText(ec)));
      finish(CloseInfo{0, "write error: " + errorText(ec), false});
      return;
    }
    done->complete({});
    if (!outbox.empty()) startWrite();
  }

  void post(std::function<void(Impl&)> work) {
    std::lock_guard lock(mutex);
    if (finished) return;
    asio::post(ioc, [self = shared_from_this(), work = std::move(work)] { work(*self); });
  }
};

namespace {

template <class Next>
struct StreamImpl : Connection::Impl {
  websocket::stream<Next> ws;
  asio::steady_timer closeTimer;

  struct PlainTag {};
  explicit StreamImpl(PlainTag) : ws(ioc), closeTimer(ioc) {}
  explicit StreamImpl(std::shared_ptr<asio::ssl::context> tls)
      : Impl(std::move(tls)), ws(ioc, *sslContext), closeTimer(ioc) {}

  auto& socket() { return beast::get_lowest_layer(ws); }

  void startRead() override {
    ws.async_read(buffer, [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->onRead(ec); });
  }

  void startWrite() override {
    if (writing || outbox.empty()) return;
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front()->text),
                   [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  void startClose(int code) override {
    if (!ws.is_open()) {
      dropSocket();
      return;
    }
    // The peer gets a moment to answer the Close frame; then the socket goes.
    closeTimer.expires_after(std::chrono::seconds(1));
    closeTimer.async_wait([self = this->shared_from_this(), this](const error_code& ec) {
      if (!ec) dropSocket();
    });
    ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                   [self = this->shared_from_this(), this](const error_code&) {
                     closeTimer.cancel();
                     dropSocket();
                   });
  }

  void setLimits() override {
    ws.read_message_max(options.maxMessageBytes);
    ws.auto_fragment(false);
  }

  void dropSocket() override {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  std::optional<CloseInfo> peerClose() override {
    const auto& reason = ws.reason();
    bool ourClose;
    {
      std::lock_guard lock(mutex);
      ourClose = closing;
    }
    if (ourClose) return CloseInfo{static_cast<int>(reason.code), std::string(reason.reason.c_str()), false};
    return CloseInfo{static_cast<int>(reason.code), std::string(reason.reason.c_str()), true};
  }
};

using PlainImpl = StreamImpl<tcp::socket>;
using TlsImpl = StreamImpl<beast::ssl_stream<tcp::socket>>;

enum class Stage { Resolve, Connect, ProxyResolve, ProxyConnect, ProxyTunnel, Tls, Upgrade };

// The proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kMaxProxyAnswer = 8 * 1024;

// A status line from the proxy goes into an error text: one bounded line,
// control bytes replaced, and never the proxy password even if echoed.
std::string printableStatus(std::string_view line, const std::string& password) {
  std::string out(line);
  if (!password.empty())
    for (std::size_t at; (at = out.find(password)) != std::string::npos;) out.replace(at, password.size(), "xxxxx");
  if (out.size() > 200) out.resize(200);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  return out;
}

// The dial runs as a chain of asynchronous steps on the caller's thread (the
// I/O thread does not exist yet), bounded by one timer.
template <class S>
struct Dialer {
  std::shared_ptr<S> impl;
  Url url;
  tcp::resolver resolver;
  asio::steady_timer timer;
  websocket::response_type response;
  bool timedOut = false;
  bool done = false;
  Status result;
  Stage stage = Stage::Resolve;
  std::optional<proxy::Endpoint> proxy;
  std::string proxyRequest;
  std::string proxyAnswer;

  Dialer(std::shared_ptr<S> i, Url u, std::optional<proxy::Endpoint> p)
      : impl(std::move(i)), url(std::move(u)), resolver(impl->ioc), timer(impl->ioc), proxy(std::move(p)) {}

  std::string hostPort() const {
    return url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port : url.host + ":" + url.port;
  }

  void finishWith(Status status) {
    if (done) return;
    done = true;
    timer.cancel();
    result = std::move(status);
    if (!result) impl->dropSocket();
  }

  void failAt(const error_code& ec) {
    std::string cause = timedOut ? "i/o timeout" : errorText(ec);
    switch (stage) {
      case Stage::Resolve:
        finishWith(fail("dial tcp: lookup " + url.host + ": " + cause));
        break;
      case Stage::Connect:
        finishWith(fail("dial tcp " + hostPort() + ": " + (timedOut ? cause : "connect: " + cause)));
        break;
      case Stage::ProxyResolve:
        finishWith(fail("proxyconnect tcp: dial tcp: lookup " + proxy->host + ": " + cause));
        break;
      case Stage::ProxyConnect:
        finishWith(
            fail("proxyconnect tcp: dial tcp " + proxy->hostPort() + ": " + (timedOut ? cause : "connect: " + cause)));
        break;
      case Stage::ProxyTunnel:
        finishWith(fail("proxyconnect tcp: " + cause));
        break;
      case Stage::Tls:
        finishWith(fail("tls handshake: " + cause));
        break;
      case Stage::Upgrade:
        if (!timedOut && ec == websocket::error::upgrade_declined)
          finishWith(fail("websocket: bad handshake (HTTP status " + std::to_string(response.result_int()) + ")"));
        else
          finishWith(fail("websocket handshake: " + cause));
        break;
    }
  }

  void start(std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([this](const error_code& ec) {
      if (ec || done) return;
      timedOut = true;
      resolver.cancel();
      impl->dropSocket();
    });
    // Through a proxy only the proxy's name is looked up here: the target's
    // name may mean something only on the proxy's side.
    if (proxy) stage = Stage::ProxyResolve;
    resolver.async_resolve(proxy ? proxy->host : url.host, proxy ? proxy->port : url.port,
                           [this](const error_code& ec, const tcp::resolver::results_type& results) {
                             if (ec || timedOut) return failAt(ec ? ec : asio::error::timed_out);
                             stage = proxy ? Stage::ProxyConnect : Stage::Connect;
                             asio::async_connect(impl->socket(), results,
                                                 [this](const error_code& cec, const tcp::endpoint&) {
                                                   if (cec || timedOut)
                                                     return failAt(cec ? cec : asio::error::timed_out);
                                                   if (proxy) return openTunnel();
                                                   afterConnect();
                                                 });
                           });
  }

  void openTunnel() {
    stage = Stage::ProxyTunnel;
    proxyRequest = "CONNECT " + hostPort() + " HTTP/1.1\r\nHost: " + hostPort() +
                   "\r\nUser-Agent: vantorel-cli/" VANTOREL_VERSION "\r\n";
    if (std::string auth = proxy->authorization(); !auth.empty())
      proxyRequest += "Proxy-Authorization: " + auth + "\r\n";
    proxyRequest += "\r\n";
    asio::async_write(impl->socket(), asio::buffer(proxyRequest), [this](const error_code& ec, std::size_t) {
      if (ec || timedOut) return failAt(ec ? ec : asio::error::timed_out);
      asio::async_read_until(impl->socket(), asio::dynamic_buffer(proxyAnswer, kMaxProxyAnswer), "\r\n\r\n",
                             [this](const error_code& rec, std::size_t headerBytes) {
                               if (!timedOut && rec == asio::error::not_found)
                                 return finishWith(fail("proxyconnect tcp: the proxy's answer is too long"));
                               if (rec || timedOut) return failAt(rec ? rec : asio::error::timed_out);
                               onTunnelAnswer(headerBytes);
                             });
    });
  }

  void onTunnelAnswer(std::size_t headerBytes) {
    std::string_view answer(proxyAnswer);
    std::string_view line = answer.substr(0, answer.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    bool wellFormed = line.starts_with("HTTP/") && line.size() >= 12 && line.find(' ') != std::string_view::npos;
    std::string_view code;
    if (wellFormed) {
      std::string_view afterVersion = line.substr(line.find(' ') + 1);
      code = afterVersion.substr(0, 3);
      wellFormed = code.size() == 3 && std::isdigit(static_cast<unsigned char>(code[0])) &&
                   std::isdigit(static_cast<unsigned char>(code[1])) &&
                   std::isdigit(static_cast<unsigned char>(code[2])) &&
                   (afterVersion.size() == 3 || afterVersion[3] == ' ');
    }
    if (!wellFormed)
      return finishWith(
          fail("proxyconnect tcp: malformed HTTP response " + gofmt::quote(printableStatus(line, proxy->password))));
    if (code != "200")
      return finishWith(fail("proxyconnect tcp: proxy answered " + printableStatus(line, proxy->password)));
    // The target speaks only when spoken to, so nothing may follow yet.
    if (answer.size() != headerBytes)
      return finishWith(fail("proxyconnect tcp: unexpected data after the proxy's answer"));
    afterConnect();
  }

  void afterConnect();

  void upgrade() {
    stage = Stage::Upgrade;
    impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "vantorel-cli/" VANTOREL_VERSION);
    }));
    impl->ws.async_handshake(response, url.hostHeader, url.target, [this](const error_code& ec) {
      if (ec || timedOut) return failAt(ec ? ec : asio::error::timed_out);
      finishWith({});
    });
  }
};

template <>
void Dialer<PlainImpl>::afterConnect() {
  upgrade();
}

template <>
void Dialer<TlsImpl>::afterConnect() {
  stage = Stage::Tls;
  auto& tls = impl->ws.next_layer();
  tls::prepare(tls.native_handle(), url.host);
  tls.async_handshake(asio::ssl::stream_base::client, [this](const error_code& hec) {
    if (hec || timedOut) return failAt(hec ? hec : asio::error::timed_out);
    upgrade();
  });
}

/// The shared client context, with failures in this transport's words.
Result<std::shared_ptr<asio::ssl::context>> tlsContext() {
  auto ctx = tls::clientContext();
  if (ctx) return *ctx;
  const auto& why = ctx.error();
  switch (why.kind) {
    case tls::ContextFailure::Kind::CaFile:
      return fail("tls: cannot load CA file " + why.path + ": " + why.reason);
    case tls::ContextFailure::Kind::CaDir:
      return fail("tls: cannot use CA directory " + why.path + ": " + why.reason);
    case tls::ContextFailure::Kind::SystemStore:
      return fail("tls: cannot load the system's CA certificates: " + why.reason);
    case tls::ContextFailure::Kind::Library:
      break;
  }
  return fail("tls: " + why.reason);
}

template <class S>
Status runDial(const std::shared_ptr<S>& impl, const Url& url, std::optional<proxy::Endpoint> through,
               std::chrono::milliseconds limit) {
  Dialer<S> dialer(impl, url, std::move(through));
  dialer.start(limit);
  impl->ioc.run();
  impl->ioc.restart();
  if (!dialer.done) return fail("websocket handshake: interrupted");
  return dialer.result;
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Connection>> Connection::dial(std::string_view rawUrl, DialOptions options) {
  auto url = parseUrl(rawUrl);
  if (!url) return std::unexpected(url.error());
  auto through = proxy::select(proxy::fromEnvironment(), url->secure, url->host, url->port);
  if (!through) return std::unexpected(through.error());

  std::shared_ptr<Impl> impl;
  Status dialed;
  if (url->secure) {
    auto ctx = tlsContext();
    if (!ctx) return std::unexpected(ctx.error());
    auto tls = std::make_shared<TlsImpl>(std::move(*ctx));
    dialed = runDial(tls, *url, std::move(*through), options.handshakeTimeout);
    impl = tls;
  } else {
    auto plain = std::make_shared<PlainImpl>(PlainImpl::PlainTag{});
    dialed = runDial(plain, *url, std::move(*through), options.handshakeTimeout);
    impl = plain;
  }
  if (!dialed) return std::unexpected(dialed.error());

  impl->options = std::move(options);
  impl->setLimits();
  impl->startRead();
  impl->thread = std::thread([self = impl] {
    self->threadId.store(std::this_thread::get_id());
    self->ioc.run();
  });
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() {
  if (!impl_) return;
  close();
  if (impl_->thread.joinable()) {
    if (std::this_thread::get_id() == impl_->threadId.load())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

Status Connection::write(std::string text, std::chrono::milliseconds timeout) {
  trace::frame(trace::Direction::Sent, text);
  auto pending = std::make_shared<PendingWrite>();
  pending->text = std::move(text);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished || impl_->closing) return fail("write: connection closed");
    asio::post(impl_->ioc, [self = impl_->shared_from_this(), pending] {
      if (self->finished) {
        pending->complete(fail("write: connection closed"));
        return;
      }
      self->outbox.push_back(pending);
      self->startWrite();
    });
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->cv.wait_for(lock, timeout, [&] { return pending->finished; })) {
    lock.unlock();
    close();
    return fail("write: i/o timeout");
  }
  return pending->status;
}

void Connection::close(int code) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->finished || impl_->closing) return;
  impl_->closing = true;
  asio::post(impl_->ioc, [self = impl_->shared_from_this(), code] { self->startClose(code); });
}

bool Connection::open() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->finished;
}

}  // namespace vantorel::ws
