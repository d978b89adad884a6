/*
 * Runs a publish/subscribe client over one WebSocket connection. The socket's callbacks merely
 * queue what arrives in the shared State; a worker thread running EventLoop takes it out, decodes
 * it through the Codec, matches replies to pending commands by id and calls the user's handlers.
 * connect() dials, starts that worker and blocks until a reply, a failure or the deadline settles
 * the outcome. One mutex guards the shared state and is released before handlers run, since they
 * may call back into the client. Once Disconnected or Closed, a client refuses a new connect().
 */
#include "support/centrifuge.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/websocket.hpp"

namespace vantorel::centrifuge {
namespace {

using Clock = std::chrono::steady_clock;

// ---- wire format --------------------------------------------------------------

struct ReplyError {
  uint32_t code = 0;
  std::string message;
};

/// One object the server sent: a reply to a command (id != 0) or a push.
struct Incoming {
  uint32_t id = 0;
  std::optional<ReplyError> error;
  std::string result;  ///< raw JSON of a reply's result; empty when absent
  // Pushes only.
  enum class Kind { Publication, Unsubscribe, Other } kind = Kind::Other;
  std::string channel;
  std::string pushData;  ///< raw Publication object
};

struct Publication {
  std::string data;
  uint64_t offset = 0;
};

/// The parts of the protocol that differ between generations.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string connectCommand(uint32_t id, const std::string& token, const Config& config) const = 0;
  virtual std::string subscribeCommand(uint32_t id, const std::string& channel, const std::string& token) const = 0;
  virtual std::string pingCommand(uint32_t id) const = 0;
  virtual Result<Incoming> decode(std::string_view object) const = 0;
  // A reply's result stays raw in Incoming because its shape depends on the command it answers.
  // onReply learns that from the pending entry and then picks connectResult or subscribeResult.
  virtual Result<ConnectEvent> connectResult(std::string_view result) const = 0;
  virtual Result<std::vector<Publication>> subscribeResult(std::string_view result) const = 0;
  virtual Result<Publication> publication(std::string_view raw) const = 0;
  virtual DisconnectEvent closeReason(const ws::CloseInfo& info) const = 0;
};

// Members of a raw object by name (a later duplicate wins); null reads as
// an empty object.
Result<std::map<std::string, std::string_view>> members(std::string_view raw) {
  // The values are views, so the text behind them must outlive the map; callers copy what they
  // keep.
  std::map<std::string, std::string_view> out;
  std::string_view trimmed = raw;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\r'))
    trimmed.remove_prefix(1);
  if (trimmed.starts_with("null")) return out;
  auto list = json::objectMembers(raw);
  if (!list) return fail("expected a JSON object");
  for (auto& m : *list) out[m.name] = m.value;
  return out;
}

// Absent and null both read as an empty string, so optional members need no separate check; a
// value of another type is an error.
Result<std::string> stringMember(const std::map<std::string, std::string_view>& m, const char* name) {
  auto it = m.find(name);
  if (it == m.end() || it->second == "null") return std::string();
  if (it->second.empty() || it->second.front() != '"')
    return fail(std::string("member \"") + name + "\" is not a string");
  return json::unquote(it->second);
}

Result<uint64_t> unsignedMember(const std::map<std::string, std::string_view>& m, const char* name, uint64_t max) {
  auto it = m.find(name);
  if (it == m.end() || it->second == "null") return uint64_t{0};
  std::string_view v = it->second;
  uint64_t out = 0;
  if (v.empty()) return fail(std::string("member \"") + name + "\" is not an unsigned integer");
  for (char c : v) {
    // The limit is tested before multiplying, so `out` cannot wrap. With max 4294967295 and out
    // 429496729, a next digit 5 gives (max - 5) / 10 = 429496729 and passes, while 6 gives
    // 429496728 and fails. Signs, fractions and exponents fail as non-digits.
    if (c < '0' || c > '9' || out > (max - static_cast<uint64_t>(c - '0')) / 10)
      return fail(std::string("member \"") + name + "\" is not an unsigned integer");
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

class V1Codec final : public Codec {
 public:
  std::string connectCommand(uint32_t id, const std::string& token, const Config& config) const override {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    if (!token.empty()) params["token"] = token;
    if (!config.name.empty()) params["name"] = config.name;
    if (!config.version.empty()) params["version"] = config.version;
    // The connect method is number 0, which the reference encoder omits.
    nlohmann::ordered_json command = {{"id", id}};
    // With token, name and version all empty, params is left out too and the command holds the id
    // alone.
    if (!params.empty()) command["params"] = std::move(params);
    return json::marshal(command);
  }

  std::string subscribeCommand(uint32_t id, const std::string& channel, const std::string& token) const override {
    nlohmann::ordered_json params = {{"channel", channel}};
    if (!token.empty()) params["token"] = token;
    return json::marshal(nlohmann::ordered_json{{"id", id}, {"method", 1}, {"params", std::move(params)}});
  }

  std::string pingCommand(uint32_t id) const override {
    return json::marshal(nlohmann::ordered_json{{"id", id}, {"method", 7}});
  }

  // Replies and pushes share one envelope, told apart by the id.
  // {"result":{"channel":"news","data":{"data":{"x":1},"offset":7}}} has no id, so it reads as 0
  // and the result is opened as a push: the missing type makes it a Publication on "news", and
  // pushData keeps {"data":{"x":1},"offset":7} for publication() to read.
  Result<Incoming> decode(std::string_view object) const override {
    if (auto valid = json::validate(object); !valid) return std::unexpected(valid.error());
    auto top = members(object);
    if (!top) return std::unexpected(top.error());
    Incoming in;
    auto id = unsignedMember(*top, "id", UINT32_MAX);
    if (!id) return std::unexpected(id.error());
    in.id = static_cast<uint32_t>(*id);
    if (auto it = top->find("error"); it != top->end() && it->second != "null") {
      auto err = members(it->second);
      if (!err) return fail("member \"error\" is not an object");
      auto code = unsignedMember(*err, "code", UINT32_MAX);
      if (!code) return std::unexpected(code.error());
      auto message = stringMember(*err, "message");
      if (!message) return std::unexpected(message.error());
      in.error = ReplyError{static_cast<uint32_t>(*code), std::move(*message)};
    }
    if (auto it = top->find("result"); it != top->end() && it->second != "null") in.result = std::string(it->second);
    if (in.id != 0) return in;

    // A push: {"type":T,"channel":C,"data":{...}}, type 0 omitted.
    auto push = members(in.result.empty() ? std::string_view("null") : std::string_view(in.result));
    if (!push) return fail("push is not an object");
    auto type = unsignedMember(*push, "type", UINT32_MAX);
    if (!type) return std::unexpected(type.error());
    auto channel = stringMember(*push, "channel");
    if (!channel) return std::unexpected(channel.error());
    in.channel = std::move(*channel);
    // Types other than 0 and 3 are not an error; they become Other, which onPush drops.
    in.kind = *type == 0   ? Incoming::Kind::Publication
              : *type == 3 ? Incoming::Kind::Unsubscribe
                           : Incoming::Kind::Other;
    if (auto it = push->find("data"); it != push->end()) in.pushData = std::string(it->second);
    return in;
  }

  Result<ConnectEvent> connectResult(std::string_view result) const override {
    auto m = members(result.empty() ? std::string_view("null") : result);
    if (!m) return fail("connect result is not an object");
    ConnectEvent event;
    auto client = stringMember(*m, "client");
    if (!client) return std::unexpected(client.error());
    auto version = stringMember(*m, "version");
    if (!version) return std::unexpected(version.error());
    event.clientID = std::move(*client);
    event.version = std::move(*version);
    if (auto it = m->find("data"); it != m->end() && it->second != "null") event.data = std::string(it->second);
    return event;
  }

  Result<std::vector<Publication>> subscribeResult(std::string_view result) const override {
    std::vector<Publication> out;
    if (result.empty()) return out;
    auto parsed = json::parse(result);
    if (!parsed || !parsed->is_object()) return fail("subscribe result is not an object");
    auto it = parsed->find("publications");
    if (it == parsed->end() || it->is_null()) return out;
    if (!it->is_array()) return fail("member \"publications\" is not an array");
    for (const auto& element : *it) {
      // publication() reads raw text, so each parsed element is written back to JSON first. One
      // bad element fails the whole list.
      auto pub = publication(json::marshal(element));
      if (!pub) return std::unexpected(pub.error());
      out.push_back(std::move(*pub));
    }
    return out;
  }

  Result<Publication> publication(std::string_view raw) const override {
    auto m = members(raw.empty() ? std::string_view("null") : raw);
    if (!m) return fail("publication is not an object");
    Publication pub;
    auto offset = unsignedMember(*m, "offset", UINT64_MAX);
    if (!offset) return std::unexpected(offset.error());
    pub.offset = *offset;
    // The payload stays raw JSON, so a string payload keeps its quotes. A missing offset has
    // already been read as 0.
    if (auto it = m->find("data"); it != m->end()) pub.data = std::string(it->second);
    return pub;
  }

  // Works out what to tell the user when the server closes.
  // {"reason":"shutdown","reconnect":false} gives "shutdown" and false; a missing reconnect counts
  // as true. Text that is not JSON, or has a member of the wrong type, falls back to "connection
  // closed" with reconnect true, as does a close that did not come from the peer.
  DisconnectEvent closeReason(const ws::CloseInfo& info) const override {
    if (info.byPeer) {
      // The reason is the peer's text: check it is JSON before reading it.
      auto m = json::validate(info.reason) ? members(info.reason)
                                           : Result<std::map<std::string, std::string_view>>(fail("not JSON"));
      if (m) {
        auto reason = stringMember(*m, "reason");
        bool reconnect = true;
        bool ok = static_cast<bool>(reason);
        if (auto it = m->find("reconnect"); ok && it != m->end()) {
          if (it->second == "true")
            reconnect = true;
          else if (it->second == "false")
            reconnect = false;
          else if (it->second != "null")
            ok = false;
        }
        if (ok) return {std::move(*reason), reconnect};
      }
    }
    return {"connection closed", true};
  }
};

std::unique_ptr<Codec> makeCodec(Protocol protocol) {
  switch (protocol) {
    case Protocol::V1:
      return std::make_unique<V1Codec>();
  }
  // Reached just for a value outside the enumerators; the switch has no default.
  return std::make_unique<V1Codec>();
}

std::string errorText(const ReplyError& e) {
  return std::to_string(e.code) + ": " + e.message;
}

}  // namespace

// ---- client state -------------------------------------------------------------

struct Client::State {
  std::string url;
  Config config;
  std::unique_ptr<Codec> codec;

  std::mutex mutex;
  std::condition_variable cv;         ///< wakes the event thread
  std::condition_variable connectCv;  ///< wakes connect()

  // Everything below is guarded by `mutex`.
  std::string token;
  ConnectHandler onConnect;
  DisconnectHandler onDisconnect;
  ErrorHandler onError;
  PrivateSubHandler onPrivateSub;

  enum class Phase { Idle, Connecting, Connected, Disconnected, Closed } phase = Phase::Idle;
  // Saved by disconnect() before it overwrites `phase`; the Stop item reads it to decide whether
  // onDisconnect is due.
  bool closedWhileActive = false;
  std::string clientID;
  uint32_t nextId = 0;

  struct Pending {
    enum class Kind { Connect, Subscribe, Ping } kind;
    Clock::time_point deadline;
    std::string channel;
  };
  // Commands awaiting a reply, keyed by command id. An entry leaves when its reply comes, its
  // deadline passes, its write fails (for Subscribe) or the connection ends. `channel` is filled
  // for Subscribe alone.
  std::map<uint32_t, Pending> pending;
  // Holds back a second ping while one is unanswered. Its own reply or the end of the connection
  // clears it; other traffic does not.
  bool pingPending = false;
  Clock::time_point lastActivity;

  std::map<std::string, std::shared_ptr<Subscription>> subs;

  struct Item {
    enum class Kind { Message, Closed, Stop } kind;
    std::string text;
    ws::CloseInfo close;
  };
  // Filled by the socket callbacks and disconnect(), emptied by the event thread. Message items
  // alone are held to maxQueuedMessages, so Closed and Stop still get in when it is full.
  std::deque<Item> inbox;
  bool overflowed = false;
  std::string ourCloseReason;  ///< why we ended the connection ourselves

  bool connectDone = false;
  Status connectStatus;

  std::unique_ptr<ws::Connection> conn;
  ws::Connection* connView = nullptr;  ///< usable under the lock from the I/O thread
  std::thread worker;
  std::atomic<std::thread::id> workerId{};

  // ---- helpers (called with the lock held unless stated) ----

  uint32_t newId() {
    // Id 0 marks a push on the wire, so the counter steps over it when it wraps past 4294967295.
    if (++nextId == 0) ++nextId;
    return nextId;
  }

  void finishConnect(Status status) {
    // The first outcome wins. A reply, a timeout, a failed write, a close and disconnect() can
    // each end up here, and a later one must not overwrite what connect() is about to return.
    if (connectDone) return;
    connectDone = true;
    connectStatus = std::move(status);
    connectCv.notify_all();
  }

  /// Ends the connection for `reason` (the first reason given is reported).
  void closeConnection(std::string reason) {
    if (ourCloseReason.empty()) ourCloseReason = std::move(reason);
    // The phase is left as it is; onClosed changes it once the end of the connection is reported.
    // 1000 is the WebSocket code for a normal closure.
    if (connView != nullptr) connView->close(1000);
  }

  // Earliest moment at which onTimers has something to do: a command's deadline or, on a quiet
  // connection, the next ping. With a reply due at 12 s, last activity at 0 s and a ping interval
  // of 10 s, the answer is 10 s. Nothing pending and not Connected gives nullopt, and run() then
  // waits without a limit.
  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, p] : pending)
      if (!next || p.deadline < *next) next = p.deadline;
    if (phase == Phase::Connected && !pingPending) {
      auto ping = lastActivity + config.pingInterval;
      if (!next || ping < *next) next = ping;
    }
    return next;
  }
};

// ---- the event thread ---------------------------------------------------------

class EventLoop {
 public:
  EventLoop(Client& client, Client::State& s) : client_(client), s_(s) {}

  void run() {
    std::unique_lock lock(s_.mutex);
    while (true) {
      // The waits take no predicate: a wake-up that finds the inbox still empty falls through to
      // onTimers, which acts just on what is due, and the loop then computes the deadline afresh.
      if (s_.inbox.empty()) {
        auto next = s_.nextDeadline();
        if (next)
          s_.cv.wait_until(lock, *next);
        else
          s_.cv.wait(lock);
      }
      if (!s_.inbox.empty()) {
        auto item = std::move(s_.inbox.front());
        s_.inbox.pop_front();
        // disconnect() sets phase Closed before queuing Stop, so the items ahead of it are dropped
        // by the check below and Stop itself must be tested first. Leaving here ends the event
        // thread.
        if (item.kind == Client::State::Item::Kind::Stop) {
          bool active = s_.closedWhileActive;
          auto handler = s_.onDisconnect;
          lock.unlock();
          if (active && handler) handler(client_, DisconnectEvent{"clean disconnect", false});
          return;
        }
        if (s_.phase == Client::State::Phase::Closed) continue;  // after disconnect() nothing is reported
        // Once we have decided to end the connection, what still arrives is noise.
        if (item.kind == Client::State::Item::Kind::Message && !s_.ourCloseReason.empty()) continue;
        // The item was moved out of the queue, so it can be handled unlocked. onMessage and
        // onClosed take the mutex themselves, and it is not recursive.
        lock.unlock();
        if (item.kind == Client::State::Item::Kind::Message)
          onMessage(item.text);
        else
          onClosed(item.close);
        lock.lock();
        continue;
      }
      onTimers(lock);
    }
  }

 private:
  using Phase = Client::State::Phase;
  using Pending = Client::State::Pending;

  // Expires overdue commands, then pings if the connection has been quiet. With a pingInterval of
  // 25 s and a readTimeout of 5 s, silence from 0 s sends a ping at 25 s and, if no reply comes,
  // closes with "no ping" at 30 s. The lock is held on entry and again on return, but dropped
  // around the write.
  void onTimers(std::unique_lock<std::mutex>& lock) {
    auto now = Clock::now();
    for (auto it = s_.pending.begin(); it != s_.pending.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      switch (it->second.kind) {
        case Pending::Kind::Connect:
          s_.finishConnect(fail("timeout"));
          s_.closeConnection("connect error");
          break;
        case Pending::Kind::Subscribe:
          s_.closeConnection("subscribe timeout");
          break;
        case Pending::Kind::Ping:
          s_.closeConnection("no ping");
          break;
      }
      it = s_.pending.erase(it);
    }
    if (s_.phase == Phase::Connected && !s_.pingPending && now >= s_.lastActivity + s_.config.pingInterval) {
      uint32_t id = s_.newId();
      // Recorded before the write, so that a quick reply finds its entry.
      s_.pending[id] = Pending{Pending::Kind::Ping, now + s_.config.readTimeout, {}};
      s_.pingPending = true;
      ws::Connection* conn = s_.connView;
      lock.unlock();
      // A failed write ends the connection; its end is reported then.
      if (conn != nullptr) (void)conn->write(s_.codec->pingCommand(id), s_.config.writeTimeout);
      lock.lock();
    }
  }

  void fireError(std::string message) {
    Client::ErrorHandler handler;
    {
      std::lock_guard lock(s_.mutex);
      // The handler is copied under the lock and called outside it: a handler may replace itself
      // or call the client, and both need the mutex.
      handler = s_.onError;
    }
    if (handler) handler(client_, ErrorEvent{std::move(message)});
  }

  void onMessage(const std::string& text) {
    {
      std::lock_guard lock(s_.mutex);
      // Whatever arrives counts as activity, not just ping replies, so a busy connection postpones
      // its pings.
      s_.lastActivity = Clock::now();
    }
    std::size_t start = 0;
    // One message may carry several objects, one per line. The text "A\nB\n" yields A and B; the
    // empty piece after the last newline is skipped as blank. `start` ends one past the size,
    // which stops the loop.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view piece(text.data() + start, end - start);
      start = end + 1;
      if (piece.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      auto in = s_.codec->decode(piece);
      if (!in) {
        // One undecodable object ends the connection: the rest of this message is not read, and
        // the recorded close reason makes run() skip messages still queued.
        fireError("decode error: " + in.error().text);
        std::lock_guard lock(s_.mutex);
        s_.closeConnection("decode error");
        return;
      }
      if (in->id != 0)
        onReply(*in);
      else
        onPush(*in);
    }
  }

  void onReply(const Incoming& in) {
    std::unique_lock lock(s_.mutex);
    auto it = s_.pending.find(in.id);
    if (it == s_.pending.end()) return;  // late answer to a command given up on
    Pending p = std::move(it->second);
    // Removed before the reply is acted on, so onTimers cannot later time out a command that was
    // answered.
    s_.pending.erase(it);
    switch (p.kind) {
      case Pending::Kind::Ping:
        s_.pingPending = false;
        return;
      case Pending::Kind::Connect: {
        if (in.error) {
          s_.finishConnect(fail(errorText(*in.error)));
          s_.closeConnection("connect error");
          return;
        }
        auto event = s_.codec->connectResult(in.result);
        if (!event) {
          s_.finishConnect(fail("decode error: " + event.error().text));
          s_.closeConnection("decode error");
          return;
        }
        s_.clientID = event->clientID;
        s_.phase = Phase::Connected;
        s_.lastActivity = Clock::now();
        auto handler = s_.onConnect;
        // Subscriptions asked for before the connection was up. They are gathered under the lock
        // as shared pointers, which keep them alive while the handlers run unlocked.
        std::vector<std::shared_ptr<Subscription>> wanted;
        for (auto& [name, sub] : s_.subs)
          if (sub->state_ == Subscription::State::Wanted) wanted.push_back(sub);
        // Releases connect() before onConnect is called, so the caller may already be running
        // again during the handler. The waiting subscriptions go out after it; one that the
        // handler sent itself is already Sending, and subscribeNow leaves it alone.
        s_.finishConnect({});
        lock.unlock();
        if (handler) handler(client_, *event);
        for (auto& sub : wanted) {
          auto status = subscribeNow(client_, s_, *sub);
          if (!status) fireSubscribeError(*sub, status.error().text);
        }
        return;
      }
      case Pending::Kind::Subscribe: {
        auto found = s_.subs.find(p.channel);
        if (found == s_.subs.end()) return;
        auto sub = found->second;
        if (in.error) {
          // Refused by the server, so it is not sent again by itself; a new subscribe() call may
          // retry from Idle.
          sub->state_ = Subscription::State::Idle;
          lock.unlock();
          fireSubscribeError(*sub, errorText(*in.error));
          return;
        }
        sub->state_ = Subscription::State::Subscribed;
        auto handler = sub->onSuccess_;
        lock.unlock();
        auto pubs = s_.codec->subscribeResult(in.result);
        // Success is reported before the publications that came with the reply, so the user sees
        // them in that order. If that list cannot be decoded, the subscription still stands and
        // just onError hears of it.
        if (handler) handler(*sub, SubscribeSuccessEvent{});
        if (!pubs) {
          fireError("decode error: " + pubs.error().text);
          return;
        }
        for (auto& pub : *pubs) firePublish(*sub, pub);
        return;
      }
    }
  }

  void onPush(const Incoming& in) {
    std::shared_ptr<Subscription> sub;
    {
      std::lock_guard lock(s_.mutex);
      auto found = s_.subs.find(in.channel);
      if (found != s_.subs.end()) sub = found->second;
      // Idle lets a later subscribe() send the command again; left at Subscribed, that call would
      // return at once and do nothing.
      if (sub && in.kind == Incoming::Kind::Unsubscribe) sub->state_ = Subscription::State::Idle;
    }
    if (!sub) return;  // not ours
    if (in.kind == Incoming::Kind::Unsubscribe) {
      fireError("server unsubscribed channel " + in.channel);
      return;
    }
    if (in.kind != Incoming::Kind::Publication) return;
    auto pub = s_.codec->publication(in.pushData);
    if (!pub) {
      fireError("decode error: " + pub.error().text);
      return;
    }
    firePublish(*sub, *pub);
  }

  void firePublish(Subscription& sub, const Publication& pub) {
    Subscription::PublishHandler handler;
    {
      std::lock_guard lock(s_.mutex);
      handler = sub.onPublish_;
    }
    if (handler) handler(sub, PublishEvent{pub.data, pub.offset});
  }

  void fireSubscribeError(Subscription& sub, std::string error) {
    Subscription::ErrorHandler handler;
    {
      std::lock_guard lock(s_.mutex);
      handler = sub.onError_;
    }
    if (handler) handler(sub, SubscribeErrorEvent{std::move(error)});
  }

  // Settles the end of the connection. A reason we recorded ourselves comes first and reports no
  // reconnect; next comes the peer's close reason, then the socket's own text with reconnect true.
  // The flag is just passed to the handler; nothing here dials again. onDisconnect fires just when
  // the phase was Connecting or Connected, so a repeated close stays silent.
  void onClosed(const ws::CloseInfo& info) {
    Client::DisconnectHandler handler;
    DisconnectEvent event;
    bool active = false;
    {
      std::lock_guard lock(s_.mutex);
      active = s_.phase == Phase::Connecting || s_.phase == Phase::Connected;
      if (s_.phase != Phase::Closed) s_.phase = Phase::Disconnected;
      s_.pending.clear();
      s_.pingPending = false;
      for (auto& [name, sub] : s_.subs)
        if (sub->state_ != Subscription::State::Idle) sub->state_ = Subscription::State::Wanted;
      if (!s_.ourCloseReason.empty())
        event = DisconnectEvent{s_.ourCloseReason, false};
      else if (info.byPeer)
        event = s_.codec->closeReason(info);
      else
        event = DisconnectEvent{info.reason.empty() ? "connection closed" : info.reason, true};
      // Frees a connect() still waiting for its reply; it has no effect once an outcome is set.
      s_.finishConnect(fail(event.reason));
      handler = s_.onDisconnect;
    }
    if (active && handler) handler(client_, event);
  }

 public:
  /// Sends the subscribe command for `sub` once connected (any thread).
  static Status subscribeNow(Client& client, Client::State& s, Subscription& sub) {
    // Claims the subscription under the lock, fetches a token unlocked if the channel is private,
    // then records the command and writes it. Without a connection it marks an Idle subscription
    // Wanted and returns success; onReply sends it after the connect reply. A good status
    // therefore does not mean the server accepted: that comes through the subscription's handlers.
    Client::PrivateSubHandler provider;
    std::string clientID;
    bool isPrivate = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.phase != Phase::Connected) {
        if (sub.state_ == Subscription::State::Idle) sub.state_ = Subscription::State::Wanted;
        return {};
      }
      if (sub.state_ == Subscription::State::Sending || sub.state_ == Subscription::State::Subscribed) return {};
      // Set before the lock is dropped, so a second call during the token request sees Sending and
      // does not send the command twice.
      sub.state_ = Subscription::State::Sending;
      provider = s.onPrivateSub;
      clientID = s.clientID;
      isPrivate = !s.config.privateChannelPrefix.empty() && sub.channel().starts_with(s.config.privateChannelPrefix);
    }
    auto giveUp = [&](std::string text) -> Status {
      std::lock_guard lock(s.mutex);
      // Reset just from Sending: if the connection ended meanwhile, onClosed has set Wanted, and
      // that request should stay.
      if (sub.state_ == Subscription::State::Sending) sub.state_ = Subscription::State::Idle;
      return fail(std::move(text));
    };
    std::string token;
    if (isPrivate) {
      if (!provider) return giveUp("PrivateSubHandler must be set to handle private channel subscriptions");
      // Called without the lock, since the provider is user code that may take its time or call
      // the client.
      auto got = provider(client, PrivateSubEvent{clientID, sub.channel()});
      if (!got) return giveUp(got.error().text);
      token = std::move(*got);
    }
    uint32_t id;
    ws::Connection* conn;
    {
      std::lock_guard lock(s.mutex);
      // Checked again because the connection may have ended while the provider ran.
      if (s.phase != Phase::Connected || s.connView == nullptr) {
        sub.state_ = Subscription::State::Wanted;
        return {};
      }
      id = s.newId();
      // The entry must exist before the write: a reply without one is dropped as late, and the
      // subscription would stay at Sending.
      s.pending[id] = Pending{Pending::Kind::Subscribe, Clock::now() + s.config.readTimeout, sub.channel()};
      conn = s.connView;
    }
    s.cv.notify_all();  // a new deadline
    if (auto written = conn->write(s.codec->subscribeCommand(id, sub.channel(), token), s.config.writeTimeout);
        !written) {
      {
        std::lock_guard lock(s.mutex);
        // Otherwise its deadline would later close the connection with "subscribe timeout" over a
        // command that was not sent.
        s.pending.erase(id);
      }
      return giveUp(written.error().text);
    }
    return {};
  }

 private:
  Client& client_;
  Client::State& s_;
};

// ---- public interface -------------------------------------------------------

void Subscription::onSubscribeSuccess(SuccessHandler handler) {
  // Handlers share the client's mutex because the event thread copies them under it; a replacement
  // takes effect from the next event on.
  std::lock_guard lock(client_->state_->mutex);
  onSuccess_ = std::move(handler);
}
void Subscription::onSubscribeError(ErrorHandler handler) {
  std::lock_guard lock(client_->state_->mutex);
  onError_ = std::move(handler);
}
void Subscription::onPublish(PublishHandler handler) {
  std::lock_guard lock(client_->state_->mutex);
  onPublish_ = std::move(handler);
}

Status Subscription::subscribe() {
  return client_->subscribe(*this);
}

Status Client::subscribe(Subscription& sub) {
  auto status = EventLoop::subscribeNow(*this, *state_, sub);
  // Adds the channel to the error, which subscribeNow leaves out.
  if (!status) return fail("error subscribing on channel " + sub.channel() + ": " + status.error().text);
  return {};
}

Client::Client(std::string url, Config config) : state_(std::make_unique<State>()) {
  state_->url = std::move(url);
  // Must come before the next line, which moves `config` away.
  state_->codec = makeCodec(config.protocol);
  state_->config = std::move(config);
}

Result<std::unique_ptr<Client>> Client::create(std::string url, Config config) {
  // Checks the scheme alone and opens nothing; other mistakes in the address show up when
  // connect() dials.
  if (!url.starts_with("ws://") && !url.starts_with("wss://")) return fail("unsupported connection endpoint: " + url);
  return std::unique_ptr<Client>(new Client(std::move(url), std::move(config)));
}

Client::~Client() {
  disconnect();
  std::unique_ptr<ws::Connection> conn;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out under the lock but destroyed after it: the destruction waits for the I/O thread,
    // whose callbacks need this mutex and would otherwise block for good.
    conn = std::move(state_->conn);
  }
  conn.reset();  // joins the I/O thread
  {
    std::lock_guard lock(state_->mutex);
    state_->connView = nullptr;
  }
  if (state_->worker.joinable()) {
    if (std::this_thread::get_id() == state_->workerId.load())
      state_->worker.detach();
    else
      state_->worker.join();
  }
}

void Client::setToken(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->token = std::move(token);
}
void Client::onConnect(ConnectHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->onConnect = std::move(handler);
}
void Client::onDisconnect(DisconnectHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->onDisconnect = std::move(handler);
}
void Client::onError(ErrorHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->onError = std::move(handler);
}
void Client::onPrivateSub(PrivateSubHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->onPrivateSub = std::move(handler);
}

Status Client::connect() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.phase == State::Phase::Connecting || s.phase == State::Phase::Connected) return {};
    // Just an Idle client may dial. One that was disconnected or has lost its connection cannot be
    // used again.
    if (s.phase != State::Phase::Idle) return fail("client closed");
    s.phase = State::Phase::Connecting;
  }

  ws::DialOptions options;
  options.handshakeTimeout = s.config.handshakeTimeout;
  options.maxMessageBytes = s.config.maxMessageBytes;
  // Runs on the I/O thread and does no more than queue, so slow user handlers do not hold up
  // reading. State lives on the heap behind state_, which gives the captured reference a fixed
  // address.
  options.onMessage = [&s](std::string message) {
    std::lock_guard lock(s.mutex);
    if (s.phase == State::Phase::Closed || s.overflowed) return;
    // With a limit of 2, a third message arriving while two wait is dropped and the connection
    // closed as "client slow". `overflowed` then keeps later messages out, so there is no gap in
    // the middle of what was queued.
    if (s.inbox.size() >= s.config.maxQueuedMessages) {
      s.overflowed = true;
      s.closeConnection("client slow");
      return;
    }
    s.inbox.push_back(State::Item{State::Item::Kind::Message, std::move(message), {}});
    s.cv.notify_all();
  };
  options.onClose = [&s](const ws::CloseInfo& info) {
    std::lock_guard lock(s.mutex);
    s.inbox.push_back(State::Item{State::Item::Kind::Closed, {}, info});
    s.cv.notify_all();
  };
  auto conn = ws::Connection::dial(s.url, std::move(options));
  if (!conn) {
    std::lock_guard lock(s.mutex);
    // A failed dial leaves the client usable for another attempt, unless disconnect() came in
    // meanwhile: Closed must stay.
    if (s.phase == State::Phase::Connecting) s.phase = State::Phase::Idle;
    return std::unexpected(conn.error());
  }

  uint32_t id;
  std::string token;
  Clock::time_point deadline;
  ws::Connection* view;
  {
    std::lock_guard lock(s.mutex);
    s.conn = std::move(*conn);
    s.connView = s.conn.get();
    view = s.connView;
    // disconnect() may have run during the dial, when connView was still null and it had nothing
    // to close, so the new connection is closed here.
    if (s.phase == State::Phase::Closed) {
      view->close(1000);
      return fail("client closed");
    }
    id = s.newId();
    deadline = Clock::now() + s.config.readTimeout;
    // Entered before the worker starts and before the command is written, so the worker's first
    // wait already respects the deadline and the reply finds its entry.
    s.pending[id] = State::Pending{State::Pending::Kind::Connect, deadline, {}};
    token = s.token;
    s.worker = std::thread([this] {
      state_->workerId.store(std::this_thread::get_id());
      EventLoop(*this, *state_).run();
    });
  }
  if (auto written = view->write(s.codec->connectCommand(id, token, s.config), s.config.writeTimeout); !written) {
    std::lock_guard lock(s.mutex);
    // With the outcome set here, the wait below returns at once with the write error.
    s.finishConnect(std::unexpected(written.error()));
    s.closeConnection("write error");
  }

  std::unique_lock lock(s.mutex);
  // The event thread settles the outcome by the deadline; the extra margin
  // only guards against a handler that never returns.
  if (!s.connectCv.wait_until(lock, deadline + s.config.writeTimeout + std::chrono::seconds(1),
                              [&] { return s.connectDone; })) {
    s.finishConnect(fail("timeout"));
    s.closeConnection("connect error");
  }
  return s.connectStatus;
}

Result<std::shared_ptr<Subscription>> Client::newSubscription(std::string channel) {
  std::lock_guard lock(state_->mutex);
  if (state_->subs.contains(channel)) return fail("duplicate subscription");
  // The name is copied into the subscription first; the next line moves it into the map as the
  // key.
  auto sub = std::shared_ptr<Subscription>(new Subscription(*this, channel));
  state_->subs.emplace(std::move(channel), sub);
  return sub;
}

void Client::disconnect() {
  ws::Connection* conn;
  {
    std::lock_guard lock(state_->mutex);
    // A second call does nothing, so the destructor may follow an explicit disconnect().
    if (state_->phase == State::Phase::Closed) return;
    state_->closedWhileActive = state_->phase == State::Phase::Connecting || state_->phase == State::Phase::Connected;
    state_->phase = State::Phase::Closed;
    state_->finishConnect(fail("client disconnected"));
    // Tells the event thread to report the disconnect and end. It is not waited for here, so a
    // handler running on that thread may call disconnect() without blocking on itself.
    state_->inbox.push_back(State::Item{State::Item::Kind::Stop, {}, {}});
    state_->cv.notify_all();
    conn = state_->connView;
    if (conn != nullptr) state_->ourCloseReason = "clean disconnect";
    if (conn != nullptr) conn->close(1000);
  }
}

}  // namespace vantorel::centrifuge
