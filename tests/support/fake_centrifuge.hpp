#pragma once
// A scripted Centrifugo messaging server (client protocol v1, JSON over
// WebSocket) on 127.0.0.1 for tests.
//
//   FakeCentrifuge ws({.connectToken = "ct", .subscribeTokens = {{"$ch", "st"}}});
//   ... hand ws.url() out as `ws_server` ...
//   ws.publish("$ch", R"({"name":"detection","action":"judgement","data":{...}})");
//   EXPECT_EQ(ws.commands().at(0)["params"]["token"], "ct");
//
// Connect replies carry the client id "client-<n>" (n counts connections
// from 1). Everything runs on one I/O thread; the public methods are safe
// from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::testing {

class FakeCentrifuge {
 public:
  enum class ConnectMode {
    Reply,      ///< answer with a result (or close "invalid token" on a wrong token)
    Ignore,     ///< never answer the connect command
    ErrorReply  ///< answer with error 100
  };
  struct Options {
    /// Expected connect token; empty accepts any.
    std::string connectToken;
    ConnectMode connect = ConnectMode::Reply;
    /// false: accept the TCP connection but never answer the upgrade.
    bool answerHandshake = true;
    /// Private channel -> the only subscription token accepted for it.
    std::map<std::string, std::string> subscribeTokens;
    /// Send WebSocket Ping frames this often (0: never) and drop a client
    /// that has not answered one within `pongWithin`.
    std::chrono::milliseconds pingEvery{0};
    std::chrono::milliseconds pongWithin{0};
    /// Messages (raw text, one WebSocket message each) sent right after a
    /// successful subscribe reply.
    std::vector<std::string> afterSubscribe;
    /// When both are set (PEM), the server speaks TLS with this certificate
    /// and key, and url() starts with "https://".
    std::string tlsCertPem;
    std::string tlsKeyPem;
  };

  FakeCentrifuge() : FakeCentrifuge(Options{}) {}
  explicit FakeCentrifuge(Options options);
  ~FakeCentrifuge();
  FakeCentrifuge(const FakeCentrifuge&) = delete;
  FakeCentrifuge& operator=(const FakeCentrifuge&) = delete;

  /// "http://127.0.0.1:PORT" ("https://" with TLS), as a channel service
  /// hands it out.
  std::string url() const;
  int port() const;

  /// Waits (up to `limit`) until some connection is subscribed to
  /// `channel`; true when one is.
  bool waitForSubscriber(const std::string& channel, std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// Pushes a publication with `payload` (raw JSON) to every connection
  /// subscribed to `channel`, after waiting for one as above.
  void publish(const std::string& channel, const std::string& payload);
  /// Sends one raw WebSocket text message to every open connection.
  void sendRaw(const std::string& message);
  /// Starts a frame that announces 2^40 bytes on every open connection.
  void sendEndlessFrame();
  /// Close frame with `code` and `reason` on every open connection.
  void closeAll(int code, const std::string& reason);
  /// Drops every connection's socket without a Close frame.
  void dropAll();

  /// Every command received, in order, parsed.
  std::vector<nlohmann::json> commands() const;
  /// Pong frames received in answer to our Ping frames.
  int pongs() const;
  /// Connections dropped because a Pong did not come in time.
  int pongTimeouts() const;
  /// Connections accepted (TCP) so far.
  int connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::testing
