/*
 * Opens a WebSocket client connection and runs its protocol on one I/O thread. dial() parses the
 * URL, picks a proxy, opens the plain or TLS stream and performs the upgrade on the caller's
 * thread, then starts the first read and the I/O thread. From then on write() and close() do not
 * touch the stream themselves but post work to the connection's io_context. Each successful read
 * starts the next one, and a failed read or write leads to finish(), which drops the socket, fails
 * the queued writes and reports the end once.
 */
#include "support/websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "support/gofmt.hpp"
#include "support/http_conn_stream.hpp"
#include "support/http_url.hpp"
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
  // Only a lone capital is lowered: "Connection reset" becomes "connection reset", while a text
  // starting with an abbreviation such as "SSL" keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// One queued message and its outcome, shared by the waiting caller and the I/O thread. Shared
// ownership lets a caller whose wait timed out leave while the I/O thread still holds the message.
struct PendingWrite {
  std::string text;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  Status status;

  void complete(Status s) {
    std::lock_guard lock(mutex);
    // The first result stands; a later call changes nothing.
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
  // The fragment is dropped and never sent: the tail above becomes "/p?q=1".
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return fail("user information is not supported in a WebSocket URL");
  // The host goes into request lines and headers (Host, CONNECT).
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return fail("invalid host in URL: " + gofmt::quote(authority));
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal has colons of its own, so its port is looked for only after the
  // bracket: "[::1]:8080" gives host "::1" and port "8080".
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
  // Kept as written, with brackets and any explicit port, unlike host.
  out.hostHeader = std::string(authority);
  out.target = http::requestTarget(tail);
  return out;
}

// ---- the connection ---------------------------------------------------------

struct Connection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(std::unique_ptr<http::Connection> opened)
      : connection(std::move(opened)), ioc(http::streamOf(*connection).context) {}
  virtual ~Impl() = default;

  /// The open connection the protocol runs over; first, so that it outlives
  /// the WebSocket stream built on it.
  std::unique_ptr<http::Connection> connection;
  /// The connection's I/O context, run by the I/O thread once dialled.
  asio::io_context& ioc;
  // Filled in by dial() after the upgrade and before the I/O thread starts, so the callbacks need
  // no lock.
  DialOptions options;
  std::thread thread;
  // Set by the I/O thread itself and read by the destructor, possibly from another thread, hence
  // atomic.
  std::atomic<std::thread::id> threadId{};

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  bool finished = false;  ///< the end has been reported (or dial failed)
  // Set by the first close(). From then on new writes are refused, and the end is reported as our
  // own rather than as a failure.
  bool closing = false;

  // I/O thread only.
  std::deque<std::shared_ptr<PendingWrite>> outbox;
  // True while an async_write is in flight. Beast allows one at a time, so further messages wait
  // in the outbox.
  bool writing = false;
  beast::flat_buffer buffer;

  // The steps that depend on the stream type. They keep this base free of templates, so Connection
  // can hold a plain or a TLS connection alike.
  virtual void startRead() = 0;
  virtual void startWrite() = 0;
  virtual void startClose(int code) = 0;
  virtual void dropSocket() = 0;
  virtual void setLimits() = 0;
  virtual std::optional<CloseInfo> peerClose() = 0;

  // Runs on the I/O thread once the connection is over.
  void finish(CloseInfo info) {
    {
      // The lock covers just the flag. It must be released before onClose runs, because the
      // callback may call open() or close(), which take the same mutex.
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
    }
    // Closing the socket makes operations still pending on it complete with an error, so the
    // io_context can run out of work and the thread can end.
    dropSocket();
    // Callers blocked in write() wake up now instead of waiting for their timeout.
    for (auto& w : outbox) w->complete(fail("connection closed"));
    outbox.clear();
    if (options.onClose) options.onClose(info);
    // Dropping the callbacks releases whatever they captured, even if the Connection itself lives
    // on.
    options.onMessage = nullptr;
    options.onClose = nullptr;
  }

  void onRead(const error_code& ec) {
    if (ec) {
      CloseInfo info;
      if (ec == websocket::error::closed) {
        // After our own close() peerClose() leaves byPeer false, and the reason is then replaced
        // by "closed".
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
        // Once close() has been called, a read error is the expected result of dropping the
        // socket, so its text is not reported.
        info.reason = ourClose ? "closed" : errorText(ec);
      }
      finish(std::move(info));
      return;
    }
    std::string message = beast::buffers_to_string(buffer.data());
    // Reads append to the buffer, so it has to be emptied or the next message would begin with
    // this one.
    buffer.consume(buffer.size());
    trace::frame(trace::Direction::Received, message);
    // The message is moved away here, so tracing has to come first. The next read starts only when
    // the callback returns; Beast answers Pings while reading, so a slow callback delays those
    // answers too.
    if (options.onMessage) options.onMessage(std::move(message));
    startRead();
  }

  void onWritten(const error_code& ec) {
    writing = false;
    // finish() may have emptied the outbox while this write was in flight; its caller has then
    // already been told.
    if (outbox.empty()) return;
    auto done = outbox.front();
    // Taken off the queue before finish() can run, so this caller gets the write error and the
    // remaining ones get "connection closed".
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

/// The WebSocket protocol over the connection's plain or TLS stream.
template <class Next>
struct StreamImpl : Connection::Impl {
  // Holds a reference to the stream inside the base's connection, which is destroyed after this
  // member.
  websocket::stream<Next&> ws;
  tcp::socket& lowest;
  asio::steady_timer closeTimer;

  StreamImpl(std::unique_ptr<http::Connection> opened, Next& next, tcp::socket& socket)
      : Impl(std::move(opened)), ws(next), lowest(socket), closeTimer(ioc) {}

  /// The HTTP upgrade, run on the caller's thread (the I/O thread does not
  /// exist yet) and bounded by what is left of the dial's time.
  Status upgrade(const Url& url, http::Clock::time_point deadline) {
    websocket::response_type response;
    asio::steady_timer timer(ioc);
    bool done = false;
    bool timedOut = false;
    error_code result;
    timer.expires_at(deadline);
    // The handlers capture locals by reference. That works because run() below does not return
    // before they have been called, unless the context is stopped.
    timer.async_wait([&](const error_code& ec) {
      // Cancelling gives an error code; done covers a timer that had already expired when the
      // handshake finished.
      if (ec || done) return;
      timedOut = true;
      // Closing the socket is what makes the pending handshake complete, with an error; timedOut
      // records the real cause.
      dropSocket();
    });
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "vantorel-cli/" VANTOREL_VERSION);
    }));
    ws.async_handshake(response, url.hostHeader, url.target, [&](const error_code& ec) {
      done = true;
      result = ec;
      // Without this run() would stay until the deadline even after a quick handshake.
      timer.cancel();
    });
    // run() returns at once on a stopped context. It is therefore restarted before this run and
    // again afterwards, for the I/O thread.
    ioc.restart();
    ioc.run();
    ioc.restart();
    if (!done) return fail("websocket handshake: interrupted");
    // Tested before result, which after a timeout holds just the error caused by closing the
    // socket.
    if (timedOut) return fail("websocket handshake: i/o timeout");
    if (result == websocket::error::upgrade_declined)
      return fail("websocket: bad handshake (HTTP status " + std::to_string(response.result_int()) + ")");
    if (result) return fail("websocket handshake: " + errorText(result));
    return {};
  }

  void startRead() override {
    // The captured self keeps this object alive as long as the read is pending, even if the
    // Connection is gone.
    ws.async_read(buffer, [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->onRead(ec); });
  }

  void startWrite() override {
    // Called for each queued message, but only the first starts a write; onWritten() starts the
    // following ones, which keeps them in order.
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
    // If the peer has not answered after one second, closing the socket ends the pending close and
    // read. A cancelled timer arrives with an error and does nothing.
    closeTimer.async_wait([self = this->shared_from_this(), this](const error_code& ec) {
      if (!ec) dropSocket();
    });
    ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                   [self = this->shared_from_this(), this](const error_code&) {
                     // A timer left running would keep the I/O thread, and a destructor waiting to
                     // join it, busy for the rest of the second.
                     closeTimer.cancel();
                     dropSocket();
                   });
  }

  void setLimits() override {
    // Runs before the first read, so the size limit holds from the first message on.
    ws.read_message_max(options.maxMessageBytes);
    ws.auto_fragment(false);
  }

  void dropSocket() override {
    error_code ignored;
    // Acts on the TCP socket directly, below TLS, and so never waits for the peer. Errors are
    // ignored because several paths end here and the socket may already be closed.
    lowest.shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close(ignored);
  }

  std::optional<CloseInfo> peerClose() override {
    const auto& reason = ws.reason();
    bool ourClose;
    {
      // Takes the mutex, so the caller must not hold it; onRead() calls this before taking its own
      // lock.
      std::lock_guard lock(mutex);
      ourClose = closing;
    }
    if (ourClose) return CloseInfo{static_cast<int>(reason.code), std::string(reason.reason.c_str()), false};
    return CloseInfo{static_cast<int>(reason.code), std::string(reason.reason.c_str()), true};
  }
};

using PlainImpl = StreamImpl<tcp::socket>;
using TlsImpl = StreamImpl<asio::ssl::stream<tcp::socket>>;

// A status line from the proxy goes into an error text: one bounded line,
// control bytes replaced, and never the proxy password even if echoed.
std::string printableStatus(std::string_view line, const std::string& password) {
  std::string out(line);
  if (!password.empty())
    for (std::size_t at; (at = out.find(password)) != std::string::npos;) out.replace(at, password.size(), "xxxxx");
  // Shortened only after the password has been replaced: a cut through the middle of it would
  // leave a first part that no longer matches.
  if (out.size() > 200) out.resize(200);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  return out;
}

/// No client context, in this transport's words.
std::string contextFailureText(const tls::ContextFailure& why) {
  switch (why.kind) {
    case tls::ContextFailure::Kind::CaFile:
      return "tls: cannot load CA file " + why.path + ": " + why.reason;
    case tls::ContextFailure::Kind::CaDir:
      return "tls: cannot use CA directory " + why.path + ": " + why.reason;
    case tls::ContextFailure::Kind::SystemStore:
      return "tls: cannot load the system's CA certificates: " + why.reason;
    case tls::ContextFailure::Kind::Library:
      break;
  }
  return "tls: " + why.reason;
}

/// A connection that could not be opened, in the words of Go's dialer
/// ("dial tcp 127.0.0.1:9: connect: connection refused", "proxyconnect tcp: ...").
std::string openFailureText(const http::OpenFailure& f, const std::optional<proxy::Endpoint>& proxy) {
  using Step = http::OpenFailure::Step;
  using Answer = http::OpenFailure::Answer;
  // A timeout hides the underlying error, which would merely tell how the operation was ended.
  const std::string cause = f.timedOut ? "i/o timeout" : errorText(f.error);
  const std::string viaProxy = f.toProxy ? "proxyconnect tcp: " : "";
  const std::string password = proxy ? proxy->password : std::string();
  switch (f.step) {
    case Step::Resolve:
      return viaProxy + "dial tcp: lookup " + f.host + ": " + cause;
    case Step::Connect:
      return viaProxy + "dial tcp " + http::Url{.host = f.host, .port = f.port}.hostPort() + ": " +
             (f.timedOut ? cause : "connect: " + cause);
    case Step::ProxySend:
    case Step::ProxyReceive:
      return "proxyconnect tcp: " + cause;
    case Step::ProxyAnswer:
      switch (f.answer) {
        case Answer::TooLong:
          return "proxyconnect tcp: the proxy's answer is too long";
        case Answer::Malformed:
          return "proxyconnect tcp: malformed HTTP response " + gofmt::quote(printableStatus(f.statusLine, password));
        case Answer::Refused:
          return "proxyconnect tcp: proxy answered " + printableStatus(f.statusLine, password);
        case Answer::Trailing:
          return "proxyconnect tcp: unexpected data after the proxy's answer";
      }
      break;
    case Step::TlsSetup:
      return contextFailureText(f.context);
    case Step::TlsHandshake:
      return "tls handshake: " + cause;
  }
  return "dial tcp: " + cause;
}

/// Runs the upgrade over `opened` and makes the connection's state.
template <class S, class Next>
Result<std::shared_ptr<Connection::Impl>> upgradeOver(std::unique_ptr<http::Connection> opened, Next& next,
                                                      tcp::socket& lowest, const Url& url,
                                                      http::Clock::time_point deadline) {
  // next and lowest refer to objects owned by opened. Moving the unique_ptr leaves those objects
  // in place, so the references stay good.
  auto impl = std::make_shared<S>(std::move(opened), next, lowest);
  if (auto upgraded = impl->upgrade(url, deadline); !upgraded) {
    impl->dropSocket();
    return std::unexpected(upgraded.error());
  }
  return impl;
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Connection>> Connection::dial(std::string_view rawUrl, DialOptions options) {
  auto url = parseUrl(rawUrl);
  if (!url) return std::unexpected(url.error());
  auto through = proxy::select(proxy::fromEnvironment(), url->secure, url->host, url->port);
  if (!through) return std::unexpected(through.error());
  // Trust settings that cannot be used are refused before dialling.
  if (url->secure) {
    if (auto ctx = tls::clientContext(); !ctx) return fail(contextFailureText(ctx.error()));
  }

  // One deadline covers both opening and upgrade: with 1000 ms, an opening that takes 700 ms
  // leaves 300 ms for the handshake.
  const auto started = http::Clock::now();
  const auto deadline = started + options.handshakeTimeout;
  const http::Url target{.secure = url->secure,
                         .host = url->host,
                         .port = url->port,
                         .authority = url->hostHeader,
                         .target = url->target};
  auto opened =
      http::Connection::open(target, *through, deadline, started, http::Connection::PlainThroughProxy::Tunnel);
  if (!opened) return fail(openFailureText(opened.error(), *through));
  // Taken before the connection is moved from; it refers to the streams, which do not move.
  const http::Stream stream = http::streamOf(**opened);
  auto impl = stream.tls != nullptr
                  ? upgradeOver<TlsImpl>(std::move(*opened), *stream.tls, stream.tls->next_layer(), *url, deadline)
                  : upgradeOver<PlainImpl>(std::move(*opened), *stream.plain, *stream.plain, *url, deadline);
  if (!impl) return std::unexpected(impl.error());

  (*impl)->options = std::move(options);
  (*impl)->setLimits();
  (*impl)->startRead();
  (*impl)->thread = std::thread([self = *impl] {
    // Stored before run(), so a callback that destroys the Connection finds its own thread's id in
    // the destructor.
    self->threadId.store(std::this_thread::get_id());
    // The read started by dial() gives run() work from the beginning; without it run() would
    // return at once.
    self->ioc.run();
  });
  return std::unique_ptr<Connection>(new Connection(std::move(*impl)));
}

Connection::~Connection() {
  if (!impl_) return;
  close();
  if (impl_->thread.joinable()) {
    // A thread cannot join itself. When a callback destroys the Connection the thread is detached,
    // and its own self pointer keeps the state alive until run() returns.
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
    // Posted under the mutex: finish() sets finished under the same mutex from inside a running
    // handler, so work posted before that still gets its turn and the caller gets an answer.
    asio::post(impl_->ioc, [self = impl_->shared_from_this(), pending] {
      // The connection may have ended between the post and this handler. The queue has then been
      // emptied, so the message is failed here.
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
    // A message that may be partly sent cannot be taken back, so the whole connection is closed.
    close();
    return fail("write: i/o timeout");
  }
  return pending->status;
}

void Connection::close(int code) {
  std::lock_guard lock(impl_->mutex);
  // Makes repeated calls harmless: the first one decides the code, and nothing is posted after the
  // end.
  if (impl_->finished || impl_->closing) return;
  impl_->closing = true;
  asio::post(impl_->ioc, [self = impl_->shared_from_this(), code] { self->startClose(code); });
}

bool Connection::open() const {
  std::lock_guard lock(impl_->mutex);
  // Stays true after close() until finish() has run on the I/O thread.
  return !impl_->finished;
}

}  // namespace vantorel::ws
