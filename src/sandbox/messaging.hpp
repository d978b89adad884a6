#pragma once
// The messaging service of the detection wait: a Centrifuge (generation 1,
// JSON) WebSocket endpoint at /connection/websocket on the sandbox's own
// port, with connection tokens, private-channel subscription tokens, pings
// both ways, and publications scheduled by the lab services.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/connection_table.hpp"
#include "sandbox/signing.hpp"

namespace vantorel::sandbox {

struct BrokerOptions {
  std::chrono::milliseconds idleTimeout{30000};      ///< no frame (nor pong to our pings) for this long: dropped
  std::chrono::milliseconds connectTimeout{25000};   ///< no connect command for this long: "stale", then cut
  std::size_t messageLimit = 64 * 1024;              ///< one client message
  std::chrono::milliseconds holdPublications{60000};  ///< published with no subscriber yet: kept this long
};

/// Whom a messaging credential was issued to: one user, for one business
/// (a classroom). Connections carry the grant of their connect token.
struct MessagingGrant {
  std::string userID;
  std::string businessType;
  int64_t businessID = 0;

  bool operator==(const MessagingGrant&) const = default;
  /// Compact JSON of the three members (what tokens carry and sign).
  std::string encode() const;
  static std::optional<MessagingGrant> decode(std::string_view text);
};

class Broker {
 public:
  explicit Broker(const Signer& signer, BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  static constexpr std::string_view kPath = "/connection/websocket";

  /// Takes over an upgraded connection when it asks for kPath.
  bool accept(boost::beast::tcp_stream& stream, boost::beast::http::request<boost::beast::http::empty_body>& request);

  /// The connection token the channel service hands out for a user of a
  /// business.
  std::string connectToken(const MessagingGrant& grant) const;
  /// The grant of a connected client (by the client ID its connect reply
  /// gave), or nullopt when no such client is connected.
  std::optional<MessagingGrant> grantOf(std::string_view clientID);
  /// The subscription token of a private channel for one connection.
  std::string subscriptionToken(std::string_view clientID, std::string_view channel) const;

  /// Publishes `data` on `channel` at `dueMs` (Unix milliseconds; at once
  /// when past). A publication that finds no subscriber is held for a while
  /// and delivered to the first one, since a waiter may still be subscribing
  /// when a quick verdict is due.
  void publishAt(int64_t dueMs, std::string channel, nlohmann::json data);

  /// A number later than every connection opened so far and earlier than
  /// every one opened after: what a run (a detection) is stamped with.
  uint64_t beginRun();
  /// Publishes the outcome of a run. It reaches only connections opened
  /// before the run began, live or held: a waiter that connected later
  /// belongs to a later run. A pending or held publication with the same
  /// `key` is replaced (a steered run announces its new outcome).
  void publishRun(uint64_t run, std::string key, int64_t dueMs, std::string channel, nlohmann::json data);

  /// Stops the scheduler and closes every connection.
  void stop();

  /// Messaging connections enter the server's table, so that the cap on
  /// connections counts them and may close an idle one for room.
  void setConnectionTable(std::shared_ptr<ConnectionTable> table);

  class Connection;

 private:
  friend class Connection;
  struct Held {
    std::string channel;
    std::string frame;
    int64_t expiresMs = 0;
    uint64_t run = 0;  ///< 0: for any subscriber
    std::string key;
  };
  struct Scheduled {
    std::string channel;
    std::string frame;
    uint64_t run = 0;
    std::string key;
  };
  void schedulerLoop();
  void deliver(const Scheduled& publication);
  bool subscribe(const std::shared_ptr<Connection>& connection, const std::string& channel);
  void forget(Connection* connection);
  void connected(const std::string& clientID, const MessagingGrant& grant, const std::shared_ptr<Connection>& connection);
  struct Client {
    std::weak_ptr<Connection> connection;
    MessagingGrant grant;
  };

  const Signer& signer_;
  BrokerOptions options_;
  std::shared_ptr<ConnectionTable> table_;

  std::mutex mutex_;
  std::map<std::string, std::vector<std::weak_ptr<Connection>>> subscribers_;
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections_;
  std::vector<Held> held_;

  std::condition_variable wake_;
  std::multimap<int64_t, Scheduled> due_;
  std::map<std::string, Client, std::less<>> clients_;
  std::atomic<uint64_t> runs_{0};
  bool stopping_ = false;
  std::thread scheduler_;
};

}  // namespace vantorel::sandbox
