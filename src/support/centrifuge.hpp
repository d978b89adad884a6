#pragma once
// A client of the Centrifugo real-time messaging protocol (JSON frames over
// WebSocket), first protocol generation: numbered methods with params,
// result/error replies, pushes without id, client-sent pings, private
// channels subscribed with a token bound to the connection's client id.
//
//   auto client = centrifuge::Client::create("wss://host/connection/websocket");
//   (*client)->setToken(jwt);
//   (*client)->onPrivateSub([&](auto&, const auto& e) { return tokenFor(e.channel, e.clientID); });
//   (*client)->connect();                       // dial, connect, await the reply
//   auto sub = (*client)->newSubscription("$ch");
//   (*sub)->onPublish([](auto&, const auto& e) { use(e.data); });
//   (*sub)->subscribe();                        // the reply arrives later
//   (*client)->disconnect();
//
// Events are delivered on the client's own thread, one at a time, in arrival
// order. The client never reconnects: after a dropped connection it only
// reports the disconnect.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/error.hpp"

namespace vantorel::centrifuge {

/// The wire generation spoken. Only the first exists today; the framing,
/// the ids and the WebSocket layer are shared by every generation, the
/// encoding of commands, replies and pushes is not.
enum class Protocol { V1 };

struct Config {
  Protocol protocol = Protocol::V1;
  /// Longest wait for the reply to one command (connect, subscribe, ping);
  /// a command left unanswered ends the connection.
  std::chrono::milliseconds readTimeout{5000};
  /// Longest wait for one frame to be written.
  std::chrono::milliseconds writeTimeout{1000};
  /// Idle time (nothing received) after which a ping command is sent.
  std::chrono::milliseconds pingInterval{25000};
  /// Bounds the whole dial: TCP, TLS and the WebSocket upgrade.
  std::chrono::milliseconds handshakeTimeout{1000};
  /// Channels whose name starts with this need a subscription token.
  std::string privateChannelPrefix = "$";
  /// Client name and version sent with the connect command.
  std::string name = "go";
  std::string version;
  /// Largest WebSocket message accepted.
  std::size_t maxMessageBytes = std::size_t{8} << 20;
  /// Received messages waiting for the event thread; more ends the
  /// connection as "client slow".
  std::size_t maxQueuedMessages = 1024;
};

struct ConnectEvent {
  std::string clientID;
  std::string version;
  std::string data;  ///< raw JSON, empty when absent
};
struct DisconnectEvent {
  std::string reason;
  bool reconnect = false;
};
struct ErrorEvent {
  std::string message;
};
struct PrivateSubEvent {
  std::string clientID;
  std::string channel;
};
struct SubscribeSuccessEvent {
  bool resubscribed = false;
  bool recovered = false;
};
struct SubscribeErrorEvent {
  std::string error;  ///< "<code>: <message>", or the cause of a failed token request
};
struct PublishEvent {
  std::string data;  ///< the published payload, raw JSON exactly as received
  uint64_t offset = 0;
};

class Client;
class EventLoop;  // the client's event thread (implementation)

class Subscription {
 public:
  using SuccessHandler = std::function<void(Subscription&, const SubscribeSuccessEvent&)>;
  using ErrorHandler = std::function<void(Subscription&, const SubscribeErrorEvent&)>;
  using PublishHandler = std::function<void(Subscription&, const PublishEvent&)>;

  const std::string& channel() const { return channel_; }
  void onSubscribeSuccess(SuccessHandler handler);
  void onSubscribeError(ErrorHandler handler);
  void onPublish(PublishHandler handler);

  /// Asks the server for the subscription. Before the connect reply it only
  /// records the wish (the subscribe follows the reply, on the event
  /// thread). Once connected, a private channel's token is requested on the
  /// caller's thread; its failure is returned as
  /// "error subscribing on channel <ch>: <cause>". The server's answer is
  /// reported later through the handlers.
  Status subscribe();

 private:
  friend class Client;
  friend class EventLoop;
  Subscription(Client& client, std::string channel) : client_(&client), channel_(std::move(channel)) {}
  Client* client_;
  std::string channel_;
  // Guarded by the client's mutex.
  SuccessHandler onSuccess_;
  ErrorHandler onError_;
  PublishHandler onPublish_;
  enum class State { Idle, Wanted, Sending, Subscribed } state_ = State::Idle;
};

class Client {
 public:
  using ConnectHandler = std::function<void(Client&, const ConnectEvent&)>;
  using DisconnectHandler = std::function<void(Client&, const DisconnectEvent&)>;
  using ErrorHandler = std::function<void(Client&, const ErrorEvent&)>;
  using PrivateSubHandler = std::function<Result<std::string>(Client&, const PrivateSubEvent&)>;

  /// Fails for a URL that does not begin with "ws://" or "wss://".
  static Result<std::unique_ptr<Client>> create(std::string url, Config config = {});
  /// Disconnects and waits for the client's threads.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void setToken(std::string token);
  void onConnect(ConnectHandler handler);
  void onDisconnect(DisconnectHandler handler);
  void onError(ErrorHandler handler);
  void onPrivateSub(PrivateSubHandler handler);

  /// Opens the WebSocket, sends the connect command and waits (at most the
  /// read time-out) for the server's reply. Fails when the connection
  /// cannot be opened or the server refuses or ignores the connect.
  Status connect();

  /// Registers a subscription; fails ("duplicate subscription") when one
  /// exists for that channel.
  Result<std::shared_ptr<Subscription>> newSubscription(std::string channel);

  /// Closes the connection for good (no reconnect). Safe from any thread,
  /// any number of times; events that arrive afterwards are dropped.
  void disconnect();

  struct State;

 private:
  friend class Subscription;
  Client(std::string url, Config config);
  Status subscribe(Subscription& sub);
  std::unique_ptr<State> state_;
};

}  // namespace vantorel::centrifuge
