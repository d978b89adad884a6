#include "support/fake_centrifuge.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "support/loopback_listener.hpp"
#include "support/tls_front.hpp"

namespace vantorel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Text becomes one WebSocket message, Raw goes to the TCP socket with no framing added, and Close
// sends `code` with `bytes` as the reason.
struct Outgoing {
  enum class Kind { Text, Raw, Close } kind;
  std::string bytes;
  int code = 0;
};

}  // namespace

// `options`, `port` and `tls` are settled before the I/O thread starts; the members from `mutex`
// down are used by several threads and need the lock.
struct FakeCentrifuge::Impl {
  struct Session;

  Options options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;
  // With TLS, the public port decrypts and relays to the plain server on
  // `acceptor`, so the protocol code stays the same for both.
  std::unique_ptr<TlsFront> tls;
  std::list<std::shared_ptr<Session>> sessions;    // I/O thread only
  int nextClient = 0;                              // I/O thread only

  mutable std::mutex mutex;
  std::condition_variable cv;
  // Pieces that fail to parse are logged too, as discarded JSON values, so they count when a test
  // indexes the list.
  std::vector<nlohmann::json> commands;
  // A multiset, because several connections can hold the same channel: when one of two leaves,
  // waitForSubscriber() must still find the other.
  std::multiset<std::string> subscribed;
  int pongs = 0;
  int pongTimeouts = 0;
  int connections = 0;

  // One accepted connection. Handlers of its pending operations hold a shared_ptr to it, so it can
  // leave `sessions` and still exist until they are done.
  struct Session : std::enable_shared_from_this<Session> {
    Impl& server;
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    // The front entry is the one being written and its bytes must stay in place until then;
    // push_back on a deque keeps references to existing elements valid.
    std::deque<Outgoing> outbox;
    bool writing = false;
    // True from the finished WebSocket handshake until the session ends; send() discards messages
    // while it is false.
    bool open = false;
    bool ended = false;
    // Set by an accepted connect command; until then a command with any other method closes the
    // connection.
    bool connected = false;
    std::string clientID;
    std::set<std::string> channels;
    asio::steady_timer pingTimer;
    bool pingOutstanding = false;
    std::chrono::steady_clock::time_point pingSentAt;

    Session(Impl& s, tcp::socket sock) : server(s), socket(std::move(sock)), pingTimer(s.ioc) {}

    void start() {
      // With no read pending, the entry in `sessions` is what keeps this socket open.
      if (!server.options.answerHandshake) return;  // hold the socket, say nothing
      http::async_read(socket, buffer, request, [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (ec) return self->end();
        self->onUpgradeRequest();
      });
    }

    void onUpgradeRequest() {
      if (request.target() != "/connection/websocket" || !websocket::is_upgrade(request)) {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, request.version());
        res->body() = "not found";
        res->prepare_payload();
        // The handler captures `res` because the response must live until the write completes.
        http::async_write(socket, *res,
                          [self = shared_from_this(), res](const error_code&, std::size_t) { self->end(); });
        return;
      }
      // From here the stream owns the socket, so drop() and end() have to reach it through `ws`.
      ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
      // Beast calls this during a read, so pongs are noticed because read() keeps one pending. It
      // captures plain `this`: a shared_ptr stored inside `ws` would make the session own itself.
      ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        pingOutstanding = false;
        std::lock_guard lock(server.mutex);
        ++server.pongs;
      });
      // The upgrade request is already off the socket, so it is passed in rather than read again.
      ws->async_accept(request, [self = shared_from_this()](const error_code& ec) {
        if (ec) return self->end();
        self->open = true;
        self->read();
        self->schedulePing();
      });
    }

    // One timer both sends pings and checks for late pongs, so lateness is noticed at a tick. With
    // pingEvery 50 ms and pongWithin 120 ms, a ping sent at 50 is tolerated at 100 and 150; the
    // tick at 200 finds 150 ms elapsed and drops the client.
    void schedulePing() {
      if (server.options.pingEvery.count() <= 0) return;
      pingTimer.expires_after(server.options.pingEvery);
      pingTimer.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || !self->open) return;
        auto now = std::chrono::steady_clock::now();
        if (self->pingOutstanding && now - self->pingSentAt > self->server.options.pongWithin) {
          {
            std::lock_guard lock(self->server.mutex);
            ++self->server.pongTimeouts;
          }
          self->drop();
          return;
        }
        // No new ping while one is unanswered; it would move pingSentAt forward and the limit
        // might never be reached.
        if (!self->pingOutstanding) {
          self->pingOutstanding = true;
          self->pingSentAt = now;
          self->ws->async_ping({}, [self](const error_code&) {});
        }
        self->schedulePing();
      });
    }

    void read() {
      // async_read appends to the buffer, so the previous message has to go first.
      buffer.consume(buffer.size());
      ws->async_read(buffer, [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (ec) return self->end();
        std::string text = beast::buffers_to_string(self->buffer.data());
        self->onMessage(text);
        if (self->open) self->read();
      });
    }

    // A message may hold several commands separated by newlines. For "a\nb" the pieces end at 1
    // and 3, then `start` is 4, past the size of 3, and the loop stops. Empty pieces, as after a
    // trailing newline, are skipped.
    void onMessage(const std::string& text) {
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // With exceptions off, bad JSON yields a discarded value, which is logged first and then
        // fails the is_object() test.
        auto command = nlohmann::json::parse(piece, nullptr, false);
        {
          std::lock_guard lock(server.mutex);
          server.commands.push_back(command);
        }
        if (!command.is_object()) return closeWith(3501, R"({"reason":"bad request","reconnect":false})");
        onCommand(command);
        if (!open) return;
      }
    }

    void reply(const nlohmann::json& value) { send(Outgoing{Outgoing::Kind::Text, value.dump(), 0}); }

    // Absent fields take defaults: {"id":1} has method 0 and is handled as a connect, while a
    // command without an id gets 0 and closes the connection.
    void onCommand(const nlohmann::json& command) {
      uint32_t id = command.value("id", 0u);
      int method = command.value("method", 0);
      nlohmann::json params = command.value("params", nlohmann::json::object());
      if (id == 0 || (!connected && method != 0))
        return closeWith(3501, R"({"reason":"bad request","reconnect":false})");
      switch (method) {
        case 0: {
          switch (server.options.connect) {
            case ConnectMode::Ignore:
              return;
            case ConnectMode::ErrorReply:
              return reply({{"id", id}, {"error", {{"code", 100}, {"message", "internal server error"}}}});
            case ConnectMode::Reply:
              break;
          }
          // A missing token compares as an empty string, so it is refused whenever a token is
          // expected.
          if (!server.options.connectToken.empty() && params.value("token", "") != server.options.connectToken)
            return closeWith(3500, R"({"reason":"invalid token","reconnect":false})");
          connected = true;
          // The number is taken when a connect is accepted, so a refused client uses none up.
          clientID = "client-" + std::to_string(++server.nextClient);
          return reply({{"id", id}, {"result", {{"client", clientID}, {"version", "fake"}}}});
        }
        case 1: {
          std::string channel = params.value("channel", "");
          // Channels starting with '$' need their configured token; one that is not in the map is
          // denied whatever token comes with it. Other channels need none.
          if (!channel.empty() && channel[0] == '$') {
            auto it = server.options.subscribeTokens.find(channel);
            if (it == server.options.subscribeTokens.end() || params.value("token", "") != it->second)
              return reply({{"id", id}, {"error", {{"code", 103}, {"message", "permission denied"}}}});
          }
          // The reply is queued before waiters are woken, and a publish() they then post runs
          // after this handler. The client therefore sees the reply, the afterSubscribe messages
          // and then the publication.
          reply({{"id", id}, {"result", nlohmann::json::object()}});
          channels.insert(channel);
          {
            std::lock_guard lock(server.mutex);
            server.subscribed.insert(channel);
            server.cv.notify_all();
          }
          for (const auto& m : server.options.afterSubscribe) send(Outgoing{Outgoing::Kind::Text, m, 0});
          return;
        }
        case 7:
          return reply({{"id", id}});
        default:
          return reply({{"id", id}, {"error", {{"code", 104}, {"message", "method not found"}}}});
      }
    }

    void send(Outgoing out) {
      if (!open) return;
      outbox.push_back(std::move(out));
      if (!writing) writeNext();
    }

    void writeNext() {
      if (outbox.empty() || !open) {
        writing = false;
        return;
      }
      writing = true;
      Outgoing& out = outbox.front();
      // Shared by all three kinds; the size has a default because the close handler supplies just
      // an error code. The entry is popped only here, once its bytes are no longer needed.
      auto done = [self = shared_from_this()](const error_code& ec, std::size_t = 0) {
        if (!self->outbox.empty()) self->outbox.pop_front();
        if (ec) {
          self->writing = false;
          return self->end();
        }
        self->writeNext();
      };
      switch (out.kind) {
        case Outgoing::Kind::Text:
          ws->text(true);
          ws->async_write(asio::buffer(out.bytes), done);
          break;
        case Outgoing::Kind::Raw:
          asio::async_write(ws->next_layer(), asio::buffer(out.bytes), done);
          break;
        case Outgoing::Kind::Close:
          ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.bytes),
                          [done](const error_code& ec) { done(ec); });
          break;
      }
    }

    // Goes through the outbox, so messages queued earlier are written before the Close frame.
    void closeWith(int code, std::string reason) { send(Outgoing{Outgoing::Kind::Close, std::move(reason), code}); }

    void drop() {
      error_code ignored;
      if (ws) {
        beast::get_lowest_layer(*ws).close(ignored);
      } else {
        socket.close(ignored);
      }
      end();
    }

    // Several failing operations can each lead here, so `ended` lets the first call alone do the
    // clean-up.
    void end() {
      if (ended) return;
      ended = true;
      open = false;
      pingTimer.cancel();
      {
        std::lock_guard lock(server.mutex);
        for (const auto& c : channels) {
          // Erasing by iterator removes one entry; erasing by key would also remove those of other
          // connections.
          auto it = server.subscribed.find(c);
          if (it != server.subscribed.end()) server.subscribed.erase(it);
        }
      }
      channels.clear();
      error_code ignored;
      if (ws) beast::get_lowest_layer(*ws).close(ignored);
      socket.close(ignored);
      // Comes last because it gives up the list's reference; the caller's shared_ptr keeps the
      // session alive until this returns.
      server.forget(this);
    }
  };

  void forget(Session* s) {
    sessions.remove_if([s](const std::shared_ptr<Session>& p) { return p.get() == s; });
  }

  // Accepts one connection and then calls itself again; closing the acceptor makes the pending
  // accept fail, which ends the chain.
  void accept() {
    acceptor.async_accept([self = this](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(self->mutex);
        ++self->connections;
      }
      auto session = std::make_shared<Session>(*self, std::move(socket));
      self->sessions.push_back(session);
      session->start();
      self->accept();
    });
  }

  // Runs `f` later on the I/O thread, after the caller may have returned, so `f` must capture by
  // value. It walks a copy of the list because drop() removes sessions from the original.
  template <class F>
  void onEach(F f) {
    asio::post(ioc, [self = this, f] {
      auto copy = self->sessions;
      for (auto& s : copy)
        if (s->open) f(*s);
    });
  }
};

FakeCentrifuge::FakeCentrifuge(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->port = listenOnLoopback(impl_->acceptor);
  // An accept must be pending before the thread starts, or run() would find no work and return at
  // once.
  impl_->accept();
  if (!impl_->options.tlsCertPem.empty() && !impl_->options.tlsKeyPem.empty()) {
    // The front is given the plain port to relay to; after that `port` holds the front's own, the
    // one clients use.
    impl_->tls = std::make_unique<TlsFront>(impl_->options.tlsCertPem, impl_->options.tlsKeyPem, impl_->port);
    impl_->port = impl_->tls->port();
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeCentrifuge::~FakeCentrifuge() {
  impl_->tls.reset();
  // The session list belongs to the I/O thread, so it is emptied there; stop() then lets run()
  // return and join() finish.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    auto copy = impl->sessions;
    for (auto& s : copy) {
      s->open = false;
      s->pingTimer.cancel();
      if (s->ws) beast::get_lowest_layer(*s->ws).close(ignored);
      s->socket.close(ignored);
    }
    impl->sessions.clear();
    impl->ioc.stop();
  });
  impl_->thread.join();
}

std::string FakeCentrifuge::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}
int FakeCentrifuge::port() const {
  return impl_->port;
}

// Returns at once if the channel is already subscribed, and false when `limit` passes first.
bool FakeCentrifuge::waitForSubscriber(const std::string& channel, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->subscribed.contains(channel); });
}

// The payload is inserted as it is and must be valid JSON: channel "a" with {"x":1} gives
// {"result":{"channel":"a","data":{"data":{"x":1}}}}. If no subscriber appears in time, nobody
// receives the push and no error is raised.
void FakeCentrifuge::publish(const std::string& channel, const std::string& payload) {
  waitForSubscriber(channel);
  std::string push =
      R"({"result":{"channel":)" + nlohmann::json(channel).dump() + R"(,"data":{"data":)" + payload + "}}}";
  impl_->onEach([channel, push](Impl::Session& s) {
    if (s.channels.contains(channel)) s.send(Outgoing{Outgoing::Kind::Text, push, 0});
  });
}

void FakeCentrifuge::sendRaw(const std::string& message) {
  impl_->onEach([message](Impl::Session& s) { s.send(Outgoing{Outgoing::Kind::Text, message, 0}); });
}

// Sent as Raw because the WebSocket stream would write a header that matches the real size.
void FakeCentrifuge::sendEndlessFrame() {
  // FIN + text, 64-bit length 2^40, then a little of the promised payload.
  std::string frame = {static_cast<char>(0x81), 127, 0, 0, 1, 0, 0, 0, 0, 0};
  frame += std::string(4096, 'x');
  impl_->onEach([frame](Impl::Session& s) { s.send(Outgoing{Outgoing::Kind::Raw, frame, 0}); });
}

void FakeCentrifuge::closeAll(int code, const std::string& reason) {
  impl_->onEach([code, reason](Impl::Session& s) { s.closeWith(code, reason); });
}

void FakeCentrifuge::dropAll() {
  impl_->onEach([](Impl::Session& s) { s.drop(); });
}

std::vector<nlohmann::json> FakeCentrifuge::commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}
int FakeCentrifuge::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}
int FakeCentrifuge::pongTimeouts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongTimeouts;
}
int FakeCentrifuge::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace vantorel::testing
