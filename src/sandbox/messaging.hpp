#pragma once
// The messaging service of the detection wait: a Centrifuge (generation 1,
// JSON) WebSocket endpoint at /connection/websocket on the sandbox's own
// port, with connection tokens, private-channel subscription tokens, pings
// both ways, and publications scheduled by the lab services.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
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

class Broker {
 public:
  explicit Broker(const Signer& signer, BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  static constexpr std::string_view kPath = "/connection/websocket";

  /// Takes over an upgraded connection when it asks for kPath.
  bool accept(boost::beast::tcp_stream& stream, boost::beast::http::request<boost::beast::http::empty_body>& request);

  /// The connection token the channel service hands out for a user.
  std::string connectToken(std::string_view userID) const;
  /// The subscription token of a private channel for one connection.
  std::string subscriptionToken(std::string_view clientID, std::string_view channel) const;

  /// Publishes `data` on `channel` at `dueMs` (Unix milliseconds; at once
  /// when past). A publication that finds no subscriber is held for a while
  /// and delivered to the first one, since a waiter may still be subscribing
  /// when a quick verdict is due.
  void publishAt(int64_t dueMs, std::string channel, nlohmann::json data);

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
  };
  void schedulerLoop();
  void deliver(const std::string& channel, const std::string& frame);
  bool subscribe(const std::shared_ptr<Connection>& connection, const std::string& channel);
  void forget(Connection* connection);

  const Signer& signer_;
  BrokerOptions options_;
  std::shared_ptr<ConnectionTable> table_;

  std::mutex mutex_;
  std::map<std::string, std::vector<std::weak_ptr<Connection>>> subscribers_;
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections_;
  std::vector<Held> held_;

  std::condition_variable wake_;
  std::multimap<int64_t, std::pair<std::string, std::string>> due_;
  bool stopping_ = false;
  std::thread scheduler_;
};

}  // namespace vantorel::sandbox
