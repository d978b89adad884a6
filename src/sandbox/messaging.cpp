/*
 * Serves a WebSocket protocol of JSON commands and delivers publications at set times.
 * Broker::accept() turns an upgrade request on its path into a Connection, which must present a
 * signed token before it may subscribe. publishAt() queues a finished frame by due time; a
 * scheduler thread takes it out when due, and deliver() sends it to the channel's subscribers or
 * holds it for one still to come. mutex_ guards the queue, the subscriber lists and the held
 * frames, while a connection's own state is worked on through its stream's executor. A connection
 * that ends leaves the broker's lists through finish().
 */
#include "sandbox/messaging.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <iterator>

#include "sandbox/jobs.hpp"
#include "sandbox/logger.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Disconnect codes of the protocol's first generation; the reason is a small
// JSON object the client parses.
constexpr uint16_t kInvalidToken = 3500;
constexpr uint16_t kBadRequest = 3501;
constexpr uint16_t kStale = 3502;
constexpr uint16_t kSlowReader = 3008;
// Frames that may wait for one connection; a further one closes it as a slow reader.
constexpr std::size_t kWriteQueueLimit = 1024;
// Publications kept for channels without a subscriber; past this the one held longest makes room.
constexpr std::size_t kHeldLimit = 1024;
/// How long a stale client has to answer our close before it is cut.
constexpr std::chrono::milliseconds kCloseGrace{1000};

// For "stale" this gives {"reason":"stale","reconnect":false}. A WebSocket close reason holds at
// most 123 bytes, so the reasons must stay short.
std::string reasonJson(std::string_view reason) {
  return json::marshal(nlohmann::ordered_json{{"reason", reason}, {"reconnect", false}});
}

std::string replyError(uint64_t id, int code, std::string_view message) {
  return json::marshal(
      nlohmann::ordered_json{{"id", id}, {"error", nlohmann::ordered_json{{"code", code}, {"message", message}}}});
}

}  // namespace

// One client's socket and protocol state. The flags and the queue have no mutex, so send() and
// shutdown() post to the stream's executor instead of touching them; a new entry point for other
// threads must do the same. Pending handlers hold a shared_ptr, which keeps the object alive until
// the last of them has run.
class Broker::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Broker& broker, beast::tcp_stream&& stream)
      : broker_(broker), ws_(std::move(stream)), staleTimer_(ws_.get_executor()) {}

  // Needs shared_from_this(), so it can run only once a shared_ptr owns the object, not from the
  // constructor.
  void start(http::request<http::empty_body> request) {
    ws_.read_message_max(broker_.options_.messageLimit);
    // The WebSocket layer has time-outs of its own; the TCP stream's timer is switched off so that
    // the two do not interfere.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = broker_.options_.idleTimeout;
    // Beast pings at half the idle time-out and drops a peer that neither
    // answers nor sends anything before it ends.
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "vantorel-sandbox"); }));
    auto self = shared_from_this();
    if (broker_.table_) {
      // The table gets a weak reference, so it does not keep a finished connection alive, and the
      // cut is posted to the connection's executor.
      slot_ = broker_.table_->enter([weak = weak_from_this()] {
        if (auto live = weak.lock()) net::post(live->ws_.get_executor(), [live] { live->cut(); });
      });
    }
    // The connect time-out runs from the upgrade request, so a client that
    // stalls in the handshake is bound by it too.
    staleTimer_.expires_after(broker_.options_.connectTimeout);
    staleTimer_.async_wait([self](beast::error_code timerError) {
      // Cancelling or re-arming the timer completes this wait with an error; only a real expiry
      // counts as stale.
      if (!timerError) self->onStale();
    });
    // Shared with the handler, so the request stays alive until the accept has completed.
    auto held = std::make_shared<http::request<http::empty_body>>(std::move(request));
    ws_.async_accept(*held, [self, held](beast::error_code ec) { self->onAccept(ec); });
  }

  /// Queues a text frame; callable from any thread.
  void send(std::string frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->enqueue(std::move(frame));
    });
  }

  void shutdown() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeWith(1001, "shutdown"); });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return finish();
    accepted_ = true;
    read();
  }

  // No connect in time: still in the handshake, cut; otherwise told why
  // (and cut after the grace every close gets).
  void onStale() {
    // An expiry already queued cannot be cancelled any more, so a connect that came just before it
    // is checked for here.
    if (connected_ || finished_) return;
    if (!accepted_) return cut();
    closeWith(kStale, "stale");
  }

  // Ends the connection at once; pending operations complete with errors.
  void cut() {
    // Errors are ignored because the peer may already be gone; finish() has to run either way.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    finish();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return finish();
    // Copied before the buffer is emptied. Without the consume the next message would be appended
    // to this one.
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (slot_) slot_->idle(connected_);
    if (!ws_.got_text()) return closeWith(kBadRequest, "bad request");
    handleMessage(text);
    // The next read starts only after this message is handled, so there is one at a time, and none
    // once a close has begun.
    if (!closing_) read();
  }

  // A message holds one or more commands separated by line feeds.
  void handleMessage(std::string_view text) {
    // Two commands with an empty line between them run as two, the blank piece being skipped. A
    // command that closes the connection also drops the ones after it.
    while (!text.empty() && !closing_) {
      const std::size_t eol = text.find('\n');
      const std::string_view piece = text.substr(0, eol);
      text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
      if (piece.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      handleCommand(piece);
    }
  }

  // A missing or null id or method counts as 0. Malformed input closes the connection, while an
  // unknown method only gets an error reply.
  void handleCommand(std::string_view piece) {
    auto command = json::parse(piece);
    if (!command || !command->is_object()) return closeWith(kBadRequest, "bad request");
    uint64_t id = 0;
    int64_t method = 0;
    const auto* idMember = json::find(*command, "id");
    const auto* methodMember = json::find(*command, "method");
    if (idMember != nullptr && !idMember->is_null()) {
      // The JSON reader keeps integers signed: any whole number from 0 up.
      const bool whole = idMember->is_number_unsigned() ||
                         (idMember->is_number_integer() && idMember->get<int64_t>() >= 0);
      if (!whole) return closeWith(kBadRequest, "bad request");
      id = idMember->get<uint64_t>();
    }
    if (methodMember != nullptr && !methodMember->is_null()) {
      if (!methodMember->is_number_integer()) return closeWith(kBadRequest, "bad request");
      method = methodMember->get<int64_t>();
    }
    nlohmann::json params = nlohmann::json::object();
    if (const auto* p = json::find(*command, "params"); p != nullptr && !p->is_null()) {
      if (!p->is_object()) return closeWith(kBadRequest, "bad request");
      params = *p;
    }
    // Id 0 leaves nothing to address a reply to, so it passes only for method 8, which gets none.
    if (id == 0 && method != 8) return closeWith(kBadRequest, "bad request");
    // The first command has to be a connect; even method 8 closes the connection before that.
    if (!connected_ && method != 0) return closeWith(kBadRequest, "bad request");

    switch (method) {
      case 0: return onConnect(id, params);
      case 1: return onSubscribe(id, params);
      case 7: return enqueue(json::marshal(nlohmann::ordered_json{{"id", id}}));
      case 8: return;
      default: return enqueue(replyError(id, 104, "method not found"));
    }
  }

  // A missing member and one that is not a string both come back empty; callers cannot tell them
  // apart.
  static std::string textParam(const nlohmann::json& params, std::string_view name) {
    const auto* member = json::find(params, name);
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
  }

  void onConnect(uint64_t id, const nlohmann::json& params) {
    if (connected_) return closeWith(kBadRequest, "bad request");
    const std::string token = textParam(params, "token");
    // Splits at the first dot: "SIG.user.7" has signature "SIG" and user id "user.7". The user id
    // may hold dots, the signature may not.
    const std::size_t dot = token.find('.');
    if (dot == std::string::npos ||
        !broker_.signer_.verify("messaging-connect", token.substr(dot + 1), token.substr(0, dot))) {
      return closeWith(kInvalidToken, "invalid token");
    }
    connected_ = true;
    staleTimer_.cancel();
    if (slot_) slot_->idle(true);
    // New for each connection and part of what subscriptionToken() signs, so a subscription token
    // is tied to this one connection.
    clientID_ = randomUuid();
    enqueue(json::marshal(nlohmann::ordered_json{
        {"id", id}, {"result", nlohmann::ordered_json{{"client", clientID_}, {"version", "vantorel-sandbox"}}}}));
  }

  void onSubscribe(uint64_t id, const nlohmann::json& params) {
    const std::string channel = textParam(params, "channel");
    if (channel.empty()) return enqueue(replyError(id, 107, "bad request"));
    if (channels_.contains(channel)) return enqueue(replyError(id, 105, "already subscribed"));
    // Only channels that start with '$' need a token; others are open to every connected client.
    if (channel.starts_with('$') &&
        textParam(params, "token") != broker_.subscriptionToken(clientID_, channel)) {
      return enqueue(replyError(id, 103, "permission denied"));
    }
    // This set only catches repeats on this connection; delivery goes by the broker's own lists.
    channels_.insert(channel);
    enqueue(json::marshal(nlohmann::ordered_json{{"id", id}, {"result", nlohmann::ordered_json::object()}}));
    // After the reply, so held publications follow the confirmation.
    broker_.subscribe(shared_from_this(), channel);
  }

  // Frames that arrive after a close has begun are dropped. With 1024 waiting, the next one is not
  // queued but closes the connection.
  void enqueue(std::string frame) {
    if (closing_) return;
    if (queue_.size() >= kWriteQueueLimit) return closeWith(kSlowReader, "slow");
    queue_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

  // Beast allows one write at a time, and net::buffer() does not copy. The frame therefore stays
  // at the front of the queue until the handler removes it and starts the next.
  void writeNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queue_.pop_front();
      self->writing_ = false;
      if (ec) return self->finish();
      if (!self->queue_.empty() && !self->closing_) return self->writeNext();
      if (self->closing_) self->doClose();
    });
  }

  // The first call decides the code and reason; later ones change nothing. The close itself waits
  // for a write in flight, so the close frame never overlaps a message.
  void closeWith(uint16_t code, std::string_view reason) {
    if (closing_) return;
    closing_ = true;
    closeCode_ = code;
    closeReason_ = reasonJson(reason);
    // The client has a moment to answer the close; then it is cut, so a
    // peer that never reads gives its descriptor back all the same.
    staleTimer_.expires_after(kCloseGrace);
    staleTimer_.async_wait([self = shared_from_this()](beast::error_code timerError) {
      if (!timerError) self->cut();
    });
    // A write in flight still reads the front frame: it stays until that
    // write completes, which then starts the close.
    if (writing_) {
      queue_.erase(std::next(queue_.begin()), queue_.end());
    } else {
      queue_.clear();
      doClose();
    }
  }

  void doClose() {
    // Both closeWith() and the write handler lead here, but the close may be sent only once.
    if (closeSent_) return;
    closeSent_ = true;
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(closeCode_), closeReason_),
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // Failed reads and writes, a completed close and cut() all end here, and only the first has an
  // effect. The object itself lives on until its remaining handlers let go of it.
  void finish() {
    if (finished_) return;
    finished_ = true;
    staleTimer_.cancel();
    slot_.reset();
    broker_.forget(this);
  }

  Broker& broker_;
  websocket::stream<beast::tcp_stream> ws_;
  // Serves two waits in turn: the connect time-out, then the grace after a close.
  net::steady_timer staleTimer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::set<std::string> channels_;
  std::string clientID_;
  std::string closeReason_;
  uint16_t closeCode_ = 1000;
  std::unique_ptr<ConnectionTable::Slot> slot_;
  bool accepted_ = false;
  bool connected_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
};

Broker::Broker(const Signer& signer, BrokerOptions options) : signer_(signer), options_(options) {
  // Started in the body, when all members exist, because the loop uses the mutex and the queue at
  // once.
  scheduler_ = std::thread([this] { schedulerLoop(); });
}

// Joins the scheduler; destroying a thread that is still joinable would terminate the process.
Broker::~Broker() { stop(); }

// Returning false leaves the stream and the request untouched for the caller; returning true means
// both have been moved into the connection. A query string does not count in the path comparison.
bool Broker::accept(beast::tcp_stream& stream, http::request<http::empty_body>& request) {
  std::string_view target(request.target().data(), request.target().size());
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target != kPath || !websocket::is_upgrade(request)) return false;
  auto connection = std::make_shared<Connection>(*this, std::move(stream));
  {
    std::lock_guard lock(mutex_);
    // Registered before it starts, so a finish() that follows finds the entry to remove.
    connections_.insert(connection);
  }
  connection->start(std::move(request));
  return true;
}

std::string Broker::connectToken(std::string_view userID) const {
  // Signature first, then a dot, then the user id in clear: the form onConnect() takes apart.
  return signer_.sign("messaging-connect", userID) + "." + std::string(userID);
}

std::string Broker::subscriptionToken(std::string_view clientID, std::string_view channel) const {
  std::string message(clientID);
  // The line feed keeps the parts distinct: without it "ab" with "c" and "a" with "bc" would sign
  // the same text.
  message.push_back('\n');
  message.append(channel);
  return signer_.sign("messaging-subscribe", message);
}

void Broker::publishAt(int64_t dueMs, std::string channel, nlohmann::json data) {
  // Built before the lock is taken, and before `channel` is moved into the queue below.
  std::string frame = json::marshal(nlohmann::ordered_json{
      {"result", nlohmann::ordered_json{{"channel", channel}, {"data", nlohmann::ordered_json{{"data", data}}}}}});
  {
    std::lock_guard lock(mutex_);
    due_.emplace(dueMs, std::make_pair(std::move(channel), std::move(frame)));
  }
  // The new entry may be due before the one the scheduler is sleeping for, so it has to look
  // again.
  wake_.notify_all();
}

void Broker::schedulerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const int64_t now = nowMs();
    auto first = due_.begin();
    // With the first entry due at 5000 and the clock at 4200, it sleeps for up to 800 ms. Each
    // wake-up goes back to the top, since a stop or an earlier entry may have come meanwhile.
    if (first->first > now) {
      wake_.wait_for(lock, std::chrono::milliseconds(first->first - now));
      continue;
    }
    auto [channel, frame] = std::move(first->second);
    due_.erase(first);
    // deliver() locks mutex_ itself, and a std::mutex cannot be locked twice by one thread. The
    // entry is already out of the queue by then.
    lock.unlock();
    deliver(channel, frame);
    lock.lock();
  }
}

void Broker::deliver(const std::string& channel, const std::string& frame) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : subscribers_[channel]) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    // With nobody subscribed the frame is held. Expired ones go first, and only if the list is
    // still full does the oldest go too. A hold of 5000 begun at 10000 is still good at 15000 and
    // gone at 15001.
    if (live.empty()) {
      const int64_t now = nowMs();
      std::erase_if(held_, [now](const Held& h) { return h.expiresMs < now; });
      if (held_.size() >= kHeldLimit) held_.erase(held_.begin());
      held_.push_back({channel, frame, now + options_.holdPublications.count()});
      return;
    }
  }
  // Sent outside the lock; the shared_ptrs in `live` keep the connections alive until then.
  for (auto& connection : live) connection->send(frame);
}

bool Broker::subscribe(const std::shared_ptr<Connection>& connection, const std::string& channel) {
  std::vector<std::string> frames;
  {
    // Joining the list and collecting held frames happen under one lock, so a publication either
    // finds this subscriber or is already held for it; none falls between.
    std::lock_guard lock(mutex_);
    subscribers_[channel].push_back(connection);
    const int64_t now = nowMs();
    std::erase_if(held_, [&](const Held& h) {
      if (h.expiresMs < now) return true;
      if (h.channel != channel) return false;
      // A held frame goes to the first subscriber that comes and is then removed, so later ones do
      // not get it.
      frames.push_back(h.frame);
      return true;
    });
  }
  for (auto& frame : frames) connection->send(std::move(frame));
  return true;
}

// Takes mutex_, so it must not be called with it held. References to connections already destroyed
// are swept out along the way, as are channels left without subscribers.
void Broker::forget(Connection* connection) {
  std::lock_guard lock(mutex_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    std::erase_if(it->second, [connection](const std::weak_ptr<Connection>& weak) {
      auto live = weak.lock();
      return !live || live.get() == connection;
    });
    it = it->second.empty() ? subscribers_.erase(it) : std::next(it);
  }
  std::erase_if(connections_, [connection](const std::weak_ptr<Connection>& weak) {
    auto live = weak.lock();
    return !live || live.get() == connection;
  });
}

void Broker::setConnectionTable(std::shared_ptr<ConnectionTable> table) { table_ = std::move(table); }

void Broker::stop() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    // Only the first call does the work, so an explicit stop followed by the destructor is fine.
    if (stopping_) return;
    stopping_ = true;
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  wake_.notify_all();
  // Joined without the lock, because the loop needs mutex_ to see the flag and leave. Publications
  // not yet due are dropped.
  if (scheduler_.joinable()) scheduler_.join();
  for (auto& connection : live) connection->shutdown();
}

}  // namespace vantorel::sandbox
