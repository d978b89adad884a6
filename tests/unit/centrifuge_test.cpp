// The messaging client against the fake Centrifugo server, with shortened
// time-outs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/centrifuge.hpp"
#include "support/fake_centrifuge.hpp"
#include "support/websocket.hpp"

namespace vantorel::centrifuge {
namespace {

using testing::FakeCentrifuge;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Short limits keep the cases that run into a time-out quick; tests that need other limits change
// the returned copy.
Config fastConfig() {
  Config config;
  config.readTimeout = 500ms;
  config.writeTimeout = 500ms;
  config.handshakeTimeout = 300ms;
  return config;
}

// The port is read from the running server, so the server must exist before the URL is built.
std::string wsURL(const FakeCentrifuge& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/connection/websocket";
}

/// Records every event in arrival order; waits for a count of them.
class Events {
 public:
  // Called from the client's handlers. The mutex lets them run on another thread than the test
  // that waits or reads.
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Returns at once when `n` events are already there, and false when the limit passes first. It
  // accepts more than `n`, so tests compare all() afterwards to catch extra or misordered entries.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  // Returns a copy, so the caller compares it without holding the lock while handlers may still
  // add events.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The handlers keep a pointer to this object, so it must outlive the client. The tests declare
  // their Events before the client, which is therefore destroyed first.
  void attach(Client& client) {
    client.onConnect([this](Client&, const ConnectEvent& e) { add("connect " + e.clientID); });
    client.onDisconnect([this](Client&, const DisconnectEvent& e) { add("disconnect " + e.reason); });
    client.onError([this](Client&, const ErrorEvent& e) { add("error " + e.message); });
  }
  void attach(Subscription& sub) {
    sub.onSubscribeSuccess([this](Subscription& s, const SubscribeSuccessEvent&) { add("subscribed " + s.channel()); });
    sub.onSubscribeError([this](Subscription&, const SubscribeErrorEvent& e) { add("subscribe error " + e.error); });
    sub.onPublish([this](Subscription&, const PublishEvent& e) { add("publish " + e.data); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The order matters here: connecting yields the client ID, and subscribing to the "$" channel
// passes that ID to the token callback, whose result travels in the subscribe command.
TEST(Centrifuge, PrivateChannelGetsTokenForItsClientIdAndReceivesPublications) {
  FakeCentrifuge server({.connectToken = "conn-jwt", .subscribeTokens = {{"$region:detect:7", "sub-jwt"}}});
  Events events;
  std::vector<PrivateSubEvent> asked;
  auto client = Client::create(wsURL(server), fastConfig());
  ASSERT_TRUE(client) << client.error().text;
  events.attach(**client);
  (*client)->setToken("conn-jwt");
  (*client)->onPrivateSub([&](Client&, const PrivateSubEvent& e) -> Result<std::string> {
    // Kept for the checks below that the callback ran once, with the ID from the connect event and
    // the full channel name.
    asked.push_back(e);
    return "sub-jwt";
  });
  ASSERT_TRUE((*client)->connect());
  auto sub = (*client)->newSubscription("$region:detect:7");
  ASSERT_TRUE(sub);
  events.attach(**sub);
  ASSERT_TRUE((*sub)->subscribe());

  // Waits for both the connect and the subscribe event, so that the publication finds a confirmed
  // subscriber.
  ASSERT_TRUE(events.waitFor(2));
  // Raw bytes of the payload pass unchanged (spacing, number digits).
  server.publish("$region:detect:7", R"({"name": "detection", "n": 1.50})");
  ASSERT_TRUE(events.waitFor(3));
  // Parsing and dumping the payload again would turn 1.50 into 1.5 and drop the spaces; the
  // comparison as text catches that.
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connect client-1", "subscribed $region:detect:7",
                                                    R"(publish {"name": "detection", "n": 1.50})"}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].clientID, "client-1");
  EXPECT_EQ(asked[0].channel, "$region:detect:7");

  auto commands = server.commands();
  // Stops the test before the indexing below if a command is absent, and shows that getting the
  // token sent no command of its own.
  ASSERT_EQ(commands.size(), 2u);
  // The connect method is 0 and travels as an absent member.
  EXPECT_EQ(commands[0], nlohmann::json::parse(R"({"id":1,"params":{"token":"conn-jwt","name":"go"}})"));
  // Command ids count up from 1, so the subscribe command that follows connect has id 2.
  EXPECT_EQ(commands[1],
            nlohmann::json::parse(R"({"id":2,"method":1,"params":{"channel":"$region:detect:7","token":"sub-jwt"}})"));
  // The first subscription still exists, so a second one for the same channel is refused on
  // creation, before anything is subscribed.
  EXPECT_EQ((*client)->newSubscription("$region:detect:7").error().text, "duplicate subscription");
}

// One WebSocket message carries several JSON lines. Of the six sent here, the first and last are
// publications for the subscribed channel; the others name another channel, are empty, have a type
// member, or answer an id that was not used.
TEST(Centrifuge, SplitsBatchedMessagesAndDropsForeignAndNonPublicationPushes) {
  FakeCentrifuge server;
  Events events;
  auto client = Client::create(wsURL(server), fastConfig());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->connect());
  auto sub = (*client)->newSubscription("public");
  // Just the subscription is attached, not the client, so the first recorded event is "subscribed
  // public" and no connect event appears.
  events.attach(**sub);
  ASSERT_TRUE((*sub)->subscribe());
  ASSERT_TRUE(events.waitFor(1));
  server.sendRaw(
      "{\"result\":{\"channel\":\"public\",\"data\":{\"data\":{\"a\":1},\"offset\":3}}}\n"
      "{\"result\":{\"channel\":\"other\",\"data\":{\"data\":{\"b\":2}}}}\n"
      "\n"
      "{\"result\":{\"type\":1,\"channel\":\"public\",\"data\":{\"info\":{\"user\":\"u\"}}}}\n"
      "{\"id\":99,\"result\":{}}\n"
      "{\"result\":{\"channel\":\"public\",\"data\":{\"data\":[2]}}}");
  // The third event comes from the last line of the batch, so its arrival shows that the lines
  // dropped before it did not stop the reading.
  ASSERT_TRUE(events.waitFor(3));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"subscribed public", R"(publish {"a":1})", "publish [2]"}));
}

// connect() hands these failures back as its result, so no event handlers are attached. The table
// covers servers that stay silent or refuse; the single cases after it cover dialling, HTTP
// status, TLS and the URL scheme.
TEST(Centrifuge, ConnectFailuresAreReturned) {
  struct Case {
    const char* name;
    FakeCentrifuge::Options options;
    const char* token;
    const char* error;
  };
  std::vector<Case> cases = {
      {"handshake never answered", {.answerHandshake = false}, "", "websocket handshake: i/o timeout"},
      {"connect never answered", {.connect = FakeCentrifuge::ConnectMode::Ignore}, "", "timeout"},
      {"connect refused", {.connect = FakeCentrifuge::ConnectMode::ErrorReply}, "", "100: internal server error"},
      {"wrong token", {.connectToken = "good"}, "bad", "invalid token"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the options that make it fail are fixed when it is
    // constructed.
    FakeCentrifuge server(c.options);
    auto client = Client::create(wsURL(server), fastConfig());
    (*client)->setToken(c.token);
    auto started = std::chrono::steady_clock::now();
    auto connected = (*client)->connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text, c.error);
    // The configured limits are 300 and 500 ms. Three seconds leaves room for a slow machine and
    // still catches a connect that waits far beyond them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }

  // Nothing listening, a path the server does not serve, a scheme we do not speak.
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. Once the acceptor is closed nothing listens there, so
  // dialling it is refused.
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto freePort = probe.local_endpoint().port();
  probe.close();
  auto refused = Client::create("ws://127.0.0.1:" + std::to_string(freePort) + "/connection/websocket", fastConfig());
  EXPECT_EQ((*refused)->connect().error().text,
            "dial tcp 127.0.0.1:" + std::to_string(freePort) + ": connect: connection refused");
  // Serves the remaining dial cases: it is reachable, so the errors come from the path or from TLS
  // and not from the connection.
  FakeCentrifuge server;
  auto notFound = Client::create("ws://127.0.0.1:" + std::to_string(server.port()) + "/other", fastConfig());
  EXPECT_EQ((*notFound)->connect().error().text, "websocket: bad handshake (HTTP status 404)");
  // TLS: a plain server cannot complete the handshake; an unreadable CA file
  // is refused before dialling.
  auto tls = Client::create("wss://127.0.0.1:" + std::to_string(server.port()) + "/connection/websocket", fastConfig());
  // Matches the prefix alone, because the detail after it is not fixed by this test.
  EXPECT_THAT((*tls)->connect().error().text, StartsWith("tls handshake: "));
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  // The variable set above applies to the whole process, so it is unset again after this check to
  // keep it from later tests.
  auto noCA =
      Client::create("wss://127.0.0.1:" + std::to_string(server.port()) + "/connection/websocket", fastConfig());
  EXPECT_THAT((*noCA)->connect().error().text, StartsWith("tls: cannot load CA file /nonexistent/ca.pem: "));
  ::unsetenv("SSL_CERT_FILE");
  // The scheme is checked by create() itself, so the error is there without a call to connect().
  EXPECT_EQ(Client::create("http://127.0.0.1/connection/websocket").error().text,
            "unsupported connection endpoint: http://127.0.0.1/connection/websocket");
}

// Failures arrive in two ways: a refusal by the server comes later as an event, while a token that
// cannot be obtained is the direct result of subscribe().
TEST(Centrifuge, RefusedSubscriptionAndFailedTokenAreReported) {
  FakeCentrifuge server({.subscribeTokens = {{"$a", "right"}}});
  Events events;
  auto client = Client::create(wsURL(server), fastConfig());
  (*client)->onPrivateSub([](Client&, const PrivateSubEvent& e) -> Result<std::string> {
    // "$b" gets no token at all, whereas other channels get one that differs from the "right" the
    // server expects for "$a".
    if (e.channel == "$b") return fail("no token for $b");
    return "wrong";
  });
  ASSERT_TRUE((*client)->connect());
  auto a = (*client)->newSubscription("$a");
  events.attach(**a);
  // Succeeds even though the server will refuse: the refusal is known only when the reply arrives,
  // as the event awaited next.
  ASSERT_TRUE((*a)->subscribe());
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.all(), std::vector<std::string>{"subscribe error 103: permission denied"});

  auto b = (*client)->newSubscription("$b");
  // The callback's own text is kept at the end, behind a prefix that names the channel.
  EXPECT_EQ((*b)->subscribe().error().text, "error subscribing on channel $b: no token for $b");
  auto c = (*client)->newSubscription("$c");
  Client& raw = **client;
  // With the handler cleared, "$c" has no source for a token, and subscribe() must report that
  // instead of calling an empty function.
  raw.onPrivateSub(nullptr);
  EXPECT_EQ((*c)->subscribe().error().text,
            "error subscribing on channel $c: PrivateSubHandler must be set to handle private channel subscriptions");
}

TEST(Centrifuge, KeepsTheConnectionAliveWithPingsBothWays) {
  // Server pings every 40 ms and drops a client silent for 200 ms; the
  // client pings after 100 ms without traffic.
  FakeCentrifuge server({.pingEvery = 40ms, .pongWithin = 200ms});
  Config config = fastConfig();
  config.pingInterval = 100ms;
  Events events;
  auto client = Client::create(wsURL(server), config);
  events.attach(**client);
  ASSERT_TRUE((*client)->connect());
  auto sub = (*client)->newSubscription("ch");
  events.attach(**sub);
  ASSERT_TRUE((*sub)->subscribe());
  // Four times the 200 ms the server allows for a pong, so a client that did not answer would be
  // dropped before the publication below.
  std::this_thread::sleep_for(800ms);  // the scenario needs real idle time
  server.publish("ch", "{}");
  ASSERT_TRUE(events.waitFor(3));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connect client-1", "subscribed ch", "publish {}"}));
  EXPECT_EQ(server.pongTimeouts(), 0);
  // A ping every 40 ms makes about 20 in 800 ms; asking for 5 leaves a wide margin on a loaded
  // machine.
  EXPECT_GE(server.pongs(), 5);
  int pings = 0;
  // The connect command carries no method member, so value() falls back to 0 for it instead of
  // throwing.
  for (const auto& c : server.commands())
    if (c.value("method", 0) == 7) ++pings;
  EXPECT_GE(pings, 3);
}

// Every case must end in a disconnect event. Calling disconnect() twice afterwards checks that it
// can be repeated on a connection that has already ended.
TEST(Centrifuge, BadInputFromTheServerEndsTheConnectionWithoutHarm) {
  struct Case {
    const char* name;
    std::function<void(FakeCentrifuge&)> act;
    std::vector<std::string> events;
  };
  // A close reason is used when it parses as JSON with a "reason", as in "shutdown"; otherwise a
  // general text stands in. In "nope" the 'n' starts null, so the following 'o' is reported where
  // 'u' was expected.
  std::vector<Case> cases = {
      {"garbage",
       [](FakeCentrifuge& s) { s.sendRaw("{\"result\":nope}"); },
       {"error decode error: invalid character 'o' in literal null (expecting 'u')", "disconnect decode error"}},
      {"endless frame", [](FakeCentrifuge& s) { s.sendEndlessFrame(); }, {"disconnect message too big"}},
      {"close frame",
       [](FakeCentrifuge& s) { s.closeAll(3001, R"({"reason":"shutdown","reconnect":true})"); },
       {"disconnect shutdown"}},
      {"dropped socket", [](FakeCentrifuge& s) { s.dropAll(); }, {"disconnect EOF"}},
      {"close reason that is not JSON",
       [](FakeCentrifuge& s) { s.closeAll(3001, R"({"reason")"); },
       {"disconnect connection closed"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCentrifuge server;
    Config config = fastConfig();
    // Bounds what the client takes in for one message, so the endless frame ends with "message too
    // big" instead of growing without limit.
    config.maxMessageBytes = 64 * 1024;
    Events events;
    auto client = Client::create(wsURL(server), config);
    ASSERT_TRUE((*client)->connect());
    // Attached after connect() has succeeded, so that the expected lists hold what the server's
    // action causes and no connect event.
    events.attach(**client);
    c.act(server);
    ASSERT_TRUE(events.waitFor(c.events.size()));
    EXPECT_EQ(events.all(), c.events);
    (*client)->disconnect();
    (*client)->disconnect();
  }
}

TEST(Centrifuge, DisconnectFromAnotherThreadEndsEverything) {
  FakeCentrifuge server;
  Events events;
  auto client = Client::create(wsURL(server), fastConfig());
  events.attach(**client);
  ASSERT_TRUE((*client)->connect());
  std::thread other([&] { (*client)->disconnect(); });
  other.join();
  // The disconnect event is waited for even after the join, since disconnect() may return before
  // its handler has run.
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"connect client-1", "disconnect clean disconnect"}));
  // A disconnected client stays closed: connect() reports an error instead of dialling again.
  EXPECT_EQ((*client)->connect().error().text, "client closed");
}

}  // namespace
}  // namespace vantorel::centrifuge
